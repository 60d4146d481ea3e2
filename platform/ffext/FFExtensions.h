#pragma once

// The FFmpeg build's extension entry points that are not about protocols or
// input formats: interrupt checks, the resolver and network-event slots
// (kept here for the network transport; stock FFmpeg's own protocols never
// call them), the loader's info bridge, and the demuxer's queries. Over
// stock FFmpeg the queries answer their defaults where only the build
// could know more. Every slot is published as an immutable record by an
// atomic pointer swap; replaced records stay valid until exit.

#include <cstdint>

#include "platform/ffext/ProtocolRegistry.h"

// FFmpeg's types by tag: users of these calls need not see libavformat.
struct AVFormatContext;
struct AVIOContext;
struct AVIOInterruptCB;
struct AVStream;

namespace zvplatform {
namespace ffext {

// Non-zero when the record's callback is set and asks to stop; 0 for null.
int zv_check_interrupt(const AVIOInterruptCB* cb);
int zv_check_interrupt(const ZvInterruptCB* cb);
int zv_check_interrupt(const ZvIOInterruptCB* cb);

// The resolver: a look-up is started with `start` (null: could not start),
// polled with `result` (0 pending, 1 address written, -1 failed) and ended
// with `free`.
using DnsStartFn = void* (*)(long opaque, const char* host, int flags);
using DnsResultFn = int (*)(void* handle, char* out, int size);
using DnsFreeFn = void (*)(void* handle);
struct ZvDnsParser {
    DnsStartFn start = nullptr;
    DnsResultFn result = nullptr;
    DnsFreeFn free = nullptr;
};
void zv_register_dnsparser(DnsStartFn start, DnsResultFn result, DnsFreeFn free);
// The registered resolver; all null until one is registered.
ZvDnsParser zv_dnsparser();

// Network events, each with the opaque of the open options.
using SaveIpFn = void (*)(long opaque, const char* ip, int);
using SocketLogFn = void (*)(long opaque, int, int);
using IoReadFn = void (*)(long opaque, int, int);
using NetworkInfoFn = void (*)(long opaque, int kind, int64_t value, const char* text);
struct ZvIoCallbacks {
    SaveIpFn saveIp = nullptr;
    SocketLogFn socketLog = nullptr;
    IoReadFn ioRead = nullptr;
    NetworkInfoFn networkInfo = nullptr;
};
void zv_register_io_callback(SaveIpFn saveIp, SocketLogFn socketLog, IoReadFn ioRead, NetworkInfoFn networkInfo);
// The registered callbacks; all null until registered.
ZvIoCallbacks zv_io_callbacks();

// The loader's info bridge as the player hands it over: `registerHandle`
// takes the address of a loader record, `mdlInfoCallback` answers queries.
struct ZvMdlInfoContext {
    void (*registerHandle)(const void* record);
    int64_t (*mdlInfoCallback)(const char* fileKey, int code, int64_t value);
};
// Keeps the table (by address; null removes it).
void zv_register_mdlctx(const ZvMdlInfoContext* ctx);
const ZvMdlInfoContext* zv_mdlctx();
// The info record the in-process loader publishes while it runs (null:
// none). Readers accept a record address from a loader reply only when it
// equals this one.
void zv_publish_mdl_info_record(const void* record);
const void* zv_published_mdl_info_record();
// Hands the loader record at address `value` to registerHandle; nothing
// without a table.
void mdl_info_register_handle(int64_t value);
// The loader's answer (code 0: the cached end offset of the file key from
// `value`); -1 without a table.
int64_t mdl_info_get_int64_value(const char* fileKey, int code, int64_t value);

// Special seeks that our protocols answer besides moving (whence values
// above 4095, handed to the protocol by zv_avio_seek_control): the bytes read
// since open, closing the automatic range reading, and how far the source has
// fetched the resource (a file offset; negative when it cannot tell).
constexpr int kZvSeekBytesRead = 4096;
constexpr int kZvSeekCloseAutoRange = 0x7000;
constexpr int kZvSeekDownloadOffset = 0x7001;

// Bytes received on the context so far; 0 for null.
int64_t avio_recved(const AVIOContext* pb);
// How far the input's source has fetched the resource, as a file offset: an
// input of ours asks its protocol (kZvSeekDownloadOffset); FFmpeg's own
// connection has fetched what it handed over. Never below what the input has
// handed over; negative for null or a writing context.
int64_t avio_get_download_offset(AVIOContext* pb);
// Flag of avio_shutdown: the transfer ends for good (the input is closed
// next). Without it (16 alone, a demuxer's stop that may start again on
// the same input) the input stays usable.
constexpr int kZvShutdownTransfer = 32;
// Stops a transfer. With kZvShutdownTransfer, an input of ours through its
// protocol's shutdown: its reads, also one blocked on another thread, end
// at once and answer AVERROR_EXIT from then on. Without it, and over stock
// FFmpeg, a blocked read returns through the owner's interrupt callback
// alone, which the owner raises before calling this. Answers 0, or the
// protocol's error.
int avio_shutdown(AVIOContext* pb, int flags);
// The timestamp of the stream's index entry `entry` (stream units), or
// AV_NOPTS_VALUE for no such stream or entry.
int64_t av_read_timestamp2(AVFormatContext* s, int stream_index, int entry);
// Fragment records in file order: byte offset and timestamp (stream units).
struct ZvFragmentInfo {
    int64_t offset;
    int64_t timestamp;
};
// Stock inputs keep no fragment records: *infos null, *count 0, answer 0.
// AVERROR(EINVAL) for null arguments or no such stream.
int av_read_fragment_info(AVFormatContext* s, int stream_index, ZvFragmentInfo** infos, int* count);

// Copies the protocol white and black lists of `src` to `dst`.
// AVERROR(EINVAL) for null contexts, AVERROR(ENOMEM).
int zv_copy_whiteblacklists(AVFormatContext* dst, const AVFormatContext* src);
// Copies the codec parameters of `src` to `dst`; a negative error on failure.
int zv_stream_encode_params_copy(AVStream* dst, const AVStream* src);
// Drops the packets the context buffers (avformat_flush).
void zv_read_frame_flush(AVFormatContext* s);
// The stream's timestamp wrap bits and time base (reduced); a base with a
// zero part leaves the time base unchanged.
void zv_set_pts_info(AVStream* st, int pts_wrap_bits, unsigned int pts_num, unsigned int pts_den);

} // namespace ffext
} // namespace zvplatform
