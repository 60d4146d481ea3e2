#pragma once

// The one registry of the engine's own URL protocols, by scheme. The FFmpeg
// side opens them as AVIOContexts and routes nested opens of our format
// contexts to them (FFAvio.h); the network transport's URL layer keeps its
// protocol list here too. A protocol is a constant descriptor in FFmpeg's
// URL-protocol shape whose operations work on a ZvURLContext; the registry
// keeps the descriptor's address, so a descriptor outlives its registration.

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

struct AVIODirEntry;

namespace zvplatform {
namespace ffext {

struct ZvURLContext;

// The interrupt record as FFmpeg-side users pass it around by value:
// FFmpeg's two members and one int of the build's own (an owner may publish
// a wake-up descriptor there; 0 when unused). A non-zero answer of the
// callback asks every wait and transfer to stop.
struct ZvInterruptCB {
    int (*callback)(void* opaque) = nullptr;
    void* opaque = nullptr;
    int extra = 0;
};

// The interrupt and hook record that every URL context carries: fourteen
// pointer-sized words, copied by value when the context is made. Words 0-2
// are ZvInterruptCB's members (word 2 is never read by transfers); the
// others are hooks of the network transport, null where unused.
struct ZvIOInterruptCB {
    int (*callback)(void* opaque) = nullptr; // 0
    void* opaque = nullptr;                  // 1
    intptr_t extra = 0;                      // 2
    // 3, 4: TLS session store (operation, opaque, "host:port", data, size).
    int (*session_callback)(int operation, void* opaque, const char* key, uint8_t** data, size_t* size) = nullptr;
    void* session_opaque = nullptr;
    // 5: network events (code, value, text).
    void (*net_info)(ZvURLContext* h, int code, int64_t value, const char* text) = nullptr;
    // 6, 7: connection created / destroyed (context, socket, -1).
    void (*socket_create)(ZvURLContext* h, int fd, int extra) = nullptr;
    void (*socket_destroy)(ZvURLContext* h, int fd, int extra) = nullptr;
    // 8: consulted on every wait for readiness.
    int (*wait_state)(ZvURLContext* h) = nullptr;
    // 9: connection reset.
    void (*socket_reset)(ZvURLContext* h, int fd, int extra) = nullptr;
    // 10-12: asynchronous resolver (start: 0 could not start; result: 0
    // pending, positive written, negative failed; free ends the request).
    int64_t (*resolver_start)(int64_t handle, const char* host) = nullptr;
    int (*resolver_result)(int64_t request, char* host, int size) = nullptr;
    void (*resolver_free)(int64_t request) = nullptr;
    void* reserved13 = nullptr; // 13
};

// The record of FFmpeg-side users inside a context record, other words null.
inline ZvIOInterruptCB zv_io_interrupt_of(const ZvInterruptCB& cb) {
    ZvIOInterruptCB out;
    out.callback = cb.callback;
    out.opaque = cb.opaque;
    out.extra = cb.extra;
    return out;
}
// The first three words of a context record.
inline ZvInterruptCB zv_interrupt_of(const ZvIOInterruptCB& cb) {
    ZvInterruptCB out;
    out.callback = cb.callback;
    out.opaque = cb.opaque;
    out.extra = static_cast<int>(cb.extra);
    return out;
}

// Protocol flags.
constexpr int ZV_URL_PROTOCOL_FLAG_NESTED_SCHEME = 1;
constexpr int ZV_URL_PROTOCOL_FLAG_NETWORK = 2;

struct ZvProtocol;

// One open (or opening) connection of a protocol.
struct ZvURLContext {
    const AVClass* av_class;  // the opener's class (options of the context)
    const ZvProtocol* prot;   // the protocol it was made for
    void* priv_data;          // the protocol's context, zero-filled; null for size 0
    char* filename;           // the URL
    int flags;                // AVIO_FLAG_* open flags
    int max_packet_size;      // 0: unlimited
    int is_streamed;          // 1: cannot seek
    int is_connected;         // 1 once open succeeded: only then is close called
    ZvIOInterruptCB interrupt_callback;
    int64_t rw_timeout;       // microseconds a transfer may keep getting no data; 0: no limit
    char* protocol_whitelist;
    char* protocol_blacklist;
    uint64_t log_handle;      // log routing of the network transport
};

// A protocol descriptor: FFmpeg's URL-protocol members in their order.
// Absent entries are null. priv_data_class, when set, heads the private
// context (FFmpeg's option convention) and its options apply there.
struct ZvProtocol {
    const char* name; // the scheme
    int (*url_open)(ZvURLContext* h, const char* url, int flags);
    int (*url_open2)(ZvURLContext* h, const char* url, int flags, AVDictionary** options);
    int (*url_accept)(ZvURLContext* s, ZvURLContext** c);
    int (*url_handshake)(ZvURLContext* c);
    int (*url_read)(ZvURLContext* h, unsigned char* buf, int size);
    int (*url_write)(ZvURLContext* h, const unsigned char* buf, int size);
    int64_t (*url_seek)(ZvURLContext* h, int64_t pos, int whence);
    int (*url_close)(ZvURLContext* h);
    int (*url_read_pause)(ZvURLContext* h, int pause);
    int64_t (*url_read_seek)(ZvURLContext* h, int stream_index, int64_t timestamp, int flags);
    int (*url_get_file_handle)(ZvURLContext* h);
    int (*url_get_multi_file_handle)(ZvURLContext* h, int** handles, int* numhandles);
    int (*url_get_short_seek)(ZvURLContext* h);
    int (*url_shutdown)(ZvURLContext* h, int flags);
    const AVClass* priv_data_class;
    int priv_data_size;
    int flags; // ZV_URL_PROTOCOL_FLAG_*
    int (*url_check)(ZvURLContext* h, int mask);
    int (*url_open_dir)(ZvURLContext* h);
    int (*url_read_dir)(ZvURLContext* h, AVIODirEntry** next);
    int (*url_close_dir)(ZvURLContext* h);
    int (*url_delete)(ZvURLContext* h);
    int (*url_move)(ZvURLContext* h_src, ZvURLContext* h_dst);
    const char* default_whitelist;
};

// The descriptor size registrations name (the build checks it): 192, as
// FFmpeg's URL-protocol layout on 64-bit targets.
constexpr int kZvProtocolSize = static_cast<int>(sizeof(ZvProtocol));
static_assert(sizeof(void*) != 8 || kZvProtocolSize == 192, "FFmpeg's URL-protocol layout");

// Makes URLs of the descriptor's scheme reach its operations. 0 when
// registered, also when the same descriptor is registered again;
// AVERROR(EINVAL) for a null descriptor, a size other than kZvProtocolSize
// or an empty name; AVERROR(EEXIST) when another descriptor holds the name.
int zv_register_protocol(const ZvProtocol* desc, int size);
// The host's own protocol: one at a time, each registration replacing the
// host's previous one. 0 when registered; errors as zv_register_protocol,
// AVERROR(EEXIST) also when one of the engine's protocols holds the name.
int zv_register_3rd_protocol(const ZvProtocol* desc, int size);
// The protocol of a scheme (compared exactly), or null.
const ZvProtocol* zv_find_protocol(const char* scheme);
// Every registered protocol, in the order of registration.
std::vector<const ZvProtocol*> zv_protocol_list();

} // namespace ffext
} // namespace zvplatform
