#pragma once

// The "tls" protocol: BoringSSL client (or server) connections over a "tcp"
// connection, with sessions kept by the caller's session store, TLS 1.3 early
// data, and the peer certificate checked by the process-wide verifier.

#include <stdint.h>

#include "core/ZVExport.h"
#include "network/libyqn/libnetwork/YQNURL.h"

extern "C" {
#include <libavutil/error.h>
}

// The repeated handshake after an early-data rejection succeeded: what was
// sent as early data is lost and must be sent again.
#define YQN_ERROR_EARLY_DATA_REJECTED FFERRTAG('E', 'D', 'R', 'J')
// The repeated handshake failed.
#define YQN_ERROR_EARLY_DATA_RESET FFERRTAG('R', 'S', 'E', 'R')

// Session-store operations (word 3 of the callback record).
#define YQN_TLS_SESSION_FETCH 0
#define YQN_TLS_SESSION_STORE 1

extern "C" {

extern const YQNURLProtocol yqn_tls_protocol;

// Take and release a reference on the TLS library (set up on the first,
// torn down with the last) under the transport's global lock.
int yqn_tls_init(void);
void yqn_tls_deinit(void);

// The peer address text of a "tls" context's TCP connection; null when unknown.
ZV_EXPORT const char* yqn_tls_get_ip_addr(YQNURLContext* h);
// Copies the context's log handle and callback record into its TCP
// connection (a pooled connection handed to a new owner).
ZV_EXPORT void yqn_tls_reset_interrupt_callback(YQNURLContext* h);

// Installs yqn_internal_custom_verify as the process-wide verifier.
ZV_EXPORT void init_custom_verify(void);
// Verifies the peer with the platform verifier; event 6010 with the result.
// 0 accepts, 1 rejects.
int yqn_internal_custom_verify(void* context, void* ssl, const char* host, int port);

} // extern "C"
