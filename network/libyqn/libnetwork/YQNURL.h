#pragma once

// The network transport's URL layer: a URL context bound to one protocol of
// the transport's list, opened, read, written, sought and closed on the
// caller's thread, with an interrupt and hook record copied into each context.

#include <stddef.h>
#include <stdint.h>

#include "core/ZVExport.h"
#include "network/libyqn/libutil/YQNLog.h"
#include "platform/ffext/ProtocolRegistry.h"

extern "C" {
#include <libavutil/dict.h>
}

// The URL context, the protocol descriptor and the interrupt and hook record
// are the ones of the process's protocol registry (platform/ffext), which the
// FFmpeg side shares; the transport's protocols are its network protocols.
typedef zvplatform::ffext::ZvURLContext YQNURLContext;
typedef zvplatform::ffext::ZvProtocol YQNURLProtocol;
// Fourteen pointer-sized words: interrupt (0, 1), reserved (2), TLS session
// store (3, 4; operation 0 fetches into a buffer from av_malloc that the
// caller frees, 1 stores and the callee copies what it keeps; key
// "host:port"), network events (5), socket created / destroyed (6, 7),
// wait-state hook (8), socket reset (9), asynchronous resolver start /
// result / free (10-12), reserved (13).
typedef zvplatform::ffext::ZvIOInterruptCB AVNetIOInterruptCB;

// Open flags (FFmpeg's AVIO values).
#define YQN_URL_RDONLY 1
#define YQN_URL_WRONLY 2
#define YQN_URL_RDWR 3
#define YQN_URL_NONBLOCK 8
#define YQN_URL_DIRECT 0x8000

// Seek extensions.
#define YQN_SEEK_SIZE 0x10000
#define YQN_SEEK_FORCE 0x20000

// Protocol flags.
#define YQN_URL_PROTOCOL_FLAG_NESTED_SCHEME zvplatform::ffext::ZV_URL_PROTOCOL_FLAG_NESTED_SCHEME
#define YQN_URL_PROTOCOL_FLAG_NETWORK zvplatform::ffext::ZV_URL_PROTOCOL_FLAG_NETWORK

static_assert(sizeof(AVNetIOInterruptCB) == 14 * sizeof(void*), "fourteen words");

extern "C" {

// Creates an unconnected context for the URL's protocol; `int_cb` may be null.
int yqn_url_alloc(YQNURLContext** puc, const char* filename, int flags, const AVNetIOInterruptCB* int_cb);
// Checks the white and black lists and opens through the protocol.
int yqn_url_connect(YQNURLContext* uc, AVDictionary** options);
// Allocate, configure and connect; on failure *puc is null.
ZV_EXPORT int yqn_url_open_whitelist(YQNURLContext** puc, const char* filename, int flags,
                                     const AVNetIOInterruptCB* int_cb, AVDictionary** options, const char* whitelist,
                                     const char* blacklist, YQNURLContext* parent);

ZV_EXPORT int yqn_url_read(YQNURLContext* h, unsigned char* buf, int size);
int yqn_url_read_complete(YQNURLContext* h, unsigned char* buf, int size);
ZV_EXPORT int yqn_url_write(YQNURLContext* h, const unsigned char* buf, int size);
ZV_EXPORT int64_t yqn_url_seek(YQNURLContext* h, int64_t pos, int whence);
ZV_EXPORT int yqn_url_close(YQNURLContext* h);
ZV_EXPORT int yqn_url_closep(YQNURLContext** hh);
ZV_EXPORT int yqn_url_accept(YQNURLContext* s, YQNURLContext** c);
ZV_EXPORT int yqn_url_handshake(YQNURLContext* c);
int yqn_url_shutdown(YQNURLContext* h, int flags);
ZV_EXPORT int yqn_url_get_file_handle(YQNURLContext* h);
ZV_EXPORT int yqn_url_get_short_seek(YQNURLContext* h);

// The listed protocols matching the whitelist and not the blacklist; a
// null-terminated array freed with av_free.
const YQNURLProtocol** yqn_url_get_protocols(const char* whitelist, const char* blacklist);
// The next listed protocol that can write (output set) or read; null and the
// cursor reset at the end.
const char* yqn_avio_enum_protocols(void** opaque, int output);

// The option class of URL contexts.
const AVClass* yqn_url_context_class(void);

// The interrupt callback's answer when it is set and nonzero; otherwise 0.
ZV_EXPORT int yqn_ff_check_interrupt(const AVNetIOInterruptCB* cb);

} // extern "C"
