#pragma once

// Network events of a connection, the process-wide certificate-verification
// callback, and the dispatchers of the callback record's resolver and socket
// words.

#include <stdint.h>

#include "core/ZVExport.h"
#include "network/libyqn/libnetwork/YQNURL.h"

extern "C" {

// Net-info event codes.
enum {
    YQN_NET_INFO_PARALLEL_CONNECT = -1,
    YQN_NET_INFO_DNS_START = 6000,
    YQN_NET_INFO_DNS_END = 6001,
    YQN_NET_INFO_TCP_CONNECT_START = 6002,
    YQN_NET_INFO_TCP_CONNECT_END = 6003,
    YQN_NET_INFO_IP_LIST = 6005,
    YQN_NET_INFO_TCP_FIRST_PACKET = 6006,
    YQN_NET_INFO_TLS_VERSION = 6007,
    YQN_NET_INFO_ERROR_REPORT = 6008,
    YQN_NET_INFO_DNS_ASYNC_ADDRESS = 6009,
    YQN_NET_INFO_CERT_VERIFY = 6010,
    YQN_NET_INFO_TLS_HANDSHAKE_START = 6011,
    YQN_NET_INFO_TLS_HANDSHAKE_END = 6012,
    YQN_NET_INFO_TLS_SESSION_SET = 6013,
    YQN_NET_INFO_TLS_ERROR = 6014,
    YQN_NET_INFO_TLS_EARLY_DATA_REJECTED = 6015,
    YQN_NET_INFO_TLS_SESSION_REUSED = 6016,
    YQN_NET_INFO_BIND_NETWORK = 6017,
};

// Results reported with event 6010 when no verification could run.
enum {
    YQN_VERIFY_NO_CALLBACK = -99999,
    YQN_VERIFY_NO_VERIFIER = -99998,
    YQN_VERIFY_NO_PARAMS = -99997,
};

// Calls the net-info word of the context's record when both exist.
ZV_EXPORT void yqn_av_net_info(YQNURLContext* h, int code, int64_t value, const char* text);

// The process-wide verifier: (context, TLS connection, host, port), 0 accepts,
// 1 rejects.
typedef int (*YQNCustomVerifyCallback)(void* context, void* ssl, const char* host, int port);
ZV_EXPORT void set_yqn_custom_verify_callback(YQNCustomVerifyCallback callback);
ZV_EXPORT int is_has_yqn_custom_verify_callback(void);
// The stored verifier's answer; without one, event 6010 with -99999 and 1.
int do_yqn_custom_verify_callback(void* context, void* ssl, const char* host, int port);
ZV_EXPORT int yqnDoCustomVerify(void* context, void* tlsConnection, const char* host, int port);

// Dispatchers of the record's words; a null context or word gives the default.
int yqn_support_getaddrinfo_a(YQNURLContext* h);
int64_t yqn_getaddrinfo_a_start(YQNURLContext* h, int64_t handle, const char* host); // 0
int yqn_getaddrinfo_a_result(YQNURLContext* h, int64_t request, char* host, int size); // -1
void yqn_getaddrinfo_a_free(YQNURLContext* h, int64_t request);
void yqn_socket_event_create(YQNURLContext* h, int fd, int extra);
void yqn_socket_event_destroy(YQNURLContext* h, int fd, int extra);
int yqn_socket_event_status(YQNURLContext* h); // -1
void yqn_socket_event_reset(YQNURLContext* h, int fd, int extra);

} // extern "C"
