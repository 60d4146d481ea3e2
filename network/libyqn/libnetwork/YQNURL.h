#pragma once

// The network transport's URL layer: a URL context bound to one protocol of
// the transport's list, opened, read, written, sought and closed on the
// caller's thread, with an interrupt and hook record copied into each context.

#include <stddef.h>
#include <stdint.h>

#include "core/ZVExport.h"
#include "network/libyqn/libutil/YQNLog.h"

extern "C" {
#include <libavutil/dict.h>
}

extern "C" {

struct YQNURLContext;

// The interrupt and hook record: fourteen pointer-sized words, copied by value
// into every context. Words 2 and 13 are reserved.
typedef struct AVNetIOInterruptCB {
    // 0, 1: nonzero asks every wait and transfer to stop.
    int (*callback)(void* opaque);
    void* opaque;
    void* reserved2;
    // 3, 4: TLS session store. Operation 0 fetches (the callee hands out a
    // buffer from av_malloc, which the caller frees), 1 stores (the callee
    // copies what it keeps). The key is "host:port".
    int (*session_callback)(int operation, void* opaque, const char* key, uint8_t** data, size_t* size);
    void* session_opaque;
    // 5: network events (code, value, text).
    YQNNetInfoCallback net_info;
    // 6, 7: connection created / destroyed (context, socket, -1).
    void (*socket_create)(struct YQNURLContext* h, int fd, int extra);
    void (*socket_destroy)(struct YQNURLContext* h, int fd, int extra);
    // 8: wait-state hook consulted on every wait for readiness.
    int (*wait_state)(struct YQNURLContext* h);
    // 9: connection reset.
    void (*socket_reset)(struct YQNURLContext* h, int fd, int extra);
    // 10-12: asynchronous resolver. Start answers a request (0: could not
    // start); result answers 0 pending, positive when the address text was
    // written, negative on failure; free ends the request.
    int64_t (*resolver_start)(int64_t handle, const char* host);
    int (*resolver_result)(int64_t request, char* host, int size);
    void (*resolver_free)(int64_t request);
    void* reserved13;
} AVNetIOInterruptCB;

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
#define YQN_URL_PROTOCOL_FLAG_NESTED_SCHEME 1
#define YQN_URL_PROTOCOL_FLAG_NETWORK 2

typedef struct YQNURLContext {
    const YQNAVClass* av_class;
    const struct YQNURLProtocol* prot;
    void* priv_data;
    char* filename;
    int flags;
    int max_packet_size;
    int is_streamed;
    int is_connected;
    AVNetIOInterruptCB interrupt_callback;
    int64_t rw_timeout;
    char* protocol_whitelist;
    char* protocol_blacklist;
    uint64_t log_handle;
} YQNURLContext;

typedef struct YQNURLProtocol {
    const char* name;
    int (*url_open)(YQNURLContext* h, const char* url, int flags);
    int (*url_open2)(YQNURLContext* h, const char* url, int flags, AVDictionary** options);
    int (*url_accept)(YQNURLContext* s, YQNURLContext** c);
    int (*url_handshake)(YQNURLContext* c);
    int (*url_read)(YQNURLContext* h, unsigned char* buf, int size);
    int (*url_write)(YQNURLContext* h, const unsigned char* buf, int size);
    int64_t (*url_seek)(YQNURLContext* h, int64_t pos, int whence);
    int (*url_close)(YQNURLContext* h);
    int (*url_read_pause)(YQNURLContext* h, int pause);
    int64_t (*url_read_seek)(YQNURLContext* h, int stream_index, int64_t timestamp, int flags);
    int (*url_get_file_handle)(YQNURLContext* h);
    int (*url_get_multiple_file_handle)(YQNURLContext* h, int** handles, int* numhandles);
    int (*url_get_short_seek)(YQNURLContext* h);
    int (*url_shutdown)(YQNURLContext* h, int flags);
    int priv_data_size;
    const YQNAVClass* priv_data_class;
    int flags;
    int (*url_check)(YQNURLContext* h, int mask);
    int (*url_open_dir)(YQNURLContext* h);
    int (*url_read_dir)(YQNURLContext* h, void** next);
    int (*url_close_dir)(YQNURLContext* h);
    int (*url_delete)(YQNURLContext* h);
    int (*url_move)(YQNURLContext* h_src, YQNURLContext* h_dst);
    const char* default_whitelist;
} YQNURLProtocol;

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

// The interrupt callback's answer when it is set and nonzero; otherwise 0.
ZV_EXPORT int yqn_ff_check_interrupt(const AVNetIOInterruptCB* cb);

} // extern "C"
