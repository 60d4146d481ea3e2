#pragma once

// FFmpeg I/O over the protocol registry: an AVIOContext over one of our
// protocols, nested opens of our format contexts routed to our protocols,
// and opening an input with our probes run before FFmpeg's own.
//
// The FFmpeg side serves the registry's protocols that are not network
// protocols (ZV_URL_PROTOCOL_FLAG_NETWORK marks the transport's own, which
// its URL layer opens); URLs of any other scheme stay with stock FFmpeg.
//
// Our connections share FFmpeg's URL-context layout in what its closing
// touches, so FFmpeg's avio_close closes an AVIOContext made here (the
// protocol's close, then everything allocated), and avformat_close_input
// closes the inputs of contexts opened here and through the hooks.

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
}

#include "platform/ffext/ProtocolRegistry.h"

namespace zvplatform {
namespace ffext {

// The scheme of a URL: its leading letters, digits, '+', '-' and '.' when a
// ':' follows them, cut at the first ','. False (and an empty `out`) when
// the URL has none or `out` is too small.
bool zv_url_scheme(const char* url, char* out, size_t size);
// The FFmpeg-side protocol of a URL, or null.
const ZvProtocol* zv_find_url_protocol(const char* url);

// Opens `url` through its protocol and wraps it in an AVIOContext
// (AVIO_FLAG_READ and/or AVIO_FLAG_WRITE in `flags`). `int_cb` (may be null)
// is copied into the connection. Options first set the connection's own
// ("rw_timeout" in microseconds, "protocol_whitelist", "protocol_blacklist")
// and the protocol's private options; the rest go to the protocol's open. Reads that get 0 or AVERROR(EAGAIN) are retried
// after a short sleep until data, an error, the end, the interrupt
// (AVERROR_EXIT) or an rw_timeout without data (AVERROR(EIO)); FFmpeg never
// sees either answer. Errors: AVERROR(EINVAL) for a null or empty URL or no
// direction, AVERROR_PROTOCOL_NOT_FOUND for a scheme we do not serve,
// AVERROR(EIO) for a direction the protocol lacks, AVERROR(EINVAL) when the
// lists refuse the protocol, the protocol's open error (nothing kept),
// AVERROR(ENOMEM). Closed with avio_close.
int zv_avio_open(AVIOContext** pb, const char* url, int flags, const AVIOInterruptCB* int_cb,
                 AVDictionary** options);
// Whether `pb` was made by zv_avio_open.
bool zv_avio_is_ours(const AVIOContext* pb);
// The connection under one of our contexts, or null.
ZvURLContext* zv_avio_url_context(AVIOContext* pb);
// An option of an input (av_opt_get with AV_OPT_SEARCH_CHILDREN): for one of
// our contexts the protocol's private options answer, for FFmpeg's its
// classes. 0 with *out (av_free it), or a negative error.
int zv_avio_opt_get(AVIOContext* pb, const char* name, uint8_t** out);
// The same for an integer option: 0 with *out, or a negative error (*out
// untouched).
int zv_avio_opt_get_int(AVIOContext* pb, const char* name, int64_t* out);
// A seek handed straight to the protocol (AVSEEK_SIZE and the protocols'
// special requests), leaving the context's buffer and position alone.
// AVERROR(EINVAL) for a context that is not ours, AVERROR(ENOSYS) when the
// protocol cannot seek.
int64_t zv_avio_seek_control(AVIOContext* pb, int64_t pos, int whence);

// Network reads. A connection that FFmpeg's own http or https protocol made
// for a player reports every read that got bytes to the network-read
// callback registered with zv_register_io_callback, as (report opaque,
// kZvNetworkReadType, bytes), one call per read, on the reading thread.
// Local files, mem:// and our own protocols report nothing.
constexpr int kZvNetworkReadType = 3;

// The report opaque that open options carry: "zv_opaque", else "aptr" (an
// address as a decimal number); 0 when neither names one.
intptr_t zv_report_opaque(AVDictionary* const* options);
// Makes `pb`, just opened by FFmpeg's avio_open2 or default nested open for
// `url` with the interrupt record `int_cb` (may be null), report its reads
// with `opaque`. False, with nothing changed, for a null opaque, a writing
// context, a scheme other than http and https, a context FFmpeg's URL layer
// did not make, or one whose interrupt record is not `int_cb`'s. The
// connection's interrupt record then carries the opaque and forwards to the
// opener's callback; the record is kept until zv_avio_release_reports of
// the callback's opaque.
bool zv_avio_report_reads(AVIOContext* pb, const char* url, intptr_t opaque, const AVIOInterruptCB* int_cb);
// The opaque a context reports its reads with; 0 when it reports none.
intptr_t zv_avio_report_opaque(const AVIOContext* pb);
// Frees the reporting records of the connections opened with the interrupt
// opaque `interruptOpaque`. Precondition: no connection opened with it is
// still open (each one's interrupt record would dangle); owners call it once
// they have closed all of their inputs. Null does nothing.
void zv_avio_release_reports(const void* interruptOpaque);
// How many reporting records are kept.
size_t zv_avio_report_record_count();
// Opens a byte reader for the engine's own demuxers: our protocols through
// zv_avio_open, other schemes through FFmpeg's avio_open2, an http(s)
// connection reporting its reads with the options' report opaque. Takes and
// answers as avio_open2.
int zv_io_open(AVIOContext** pb, const char* url, int flags, const AVIOInterruptCB* int_cb,
               AVDictionary** options);

// The http host that stands for mdl:// inside in-memory manifests: stock
// demuxers open only http(s) and file segments, so "mdl://X" is written
// kZvReservedMdlPrefix + "X" there, and a nested open of a context whose
// own URL is a mem:// URL maps it back.
constexpr const char* kZvReservedMdlPrefix = "http://zvmdl.invalid/";

// Routes the context's opens (s->io_open) to our protocols first and to
// FFmpeg's own otherwise; the context's protocol white and black lists
// apply to our schemes too (AVERROR(EINVAL)). FFmpeg's http(s) connections
// report their reads with the options' report opaque, nested ones without
// one with their context's input's; not those that stock hls keeps alive
// for further requests (it takes them for FFmpeg's own again). Stock
// demuxers hand the hook on to the contexts they nest; FFmpeg's own
// io_close2 closes either kind.
void zv_format_set_io_hooks(AVFormatContext* s);

// avformat_open_input with the I/O hooks set and, without a forced format,
// our input formats' probes run before FFmpeg's (the best positive score
// wins): on the first bytes of an input of ours, on the URL alone for
// other schemes. Takes and answers as avformat_open_input (on failure *ps
// is null and everything opened is closed); avformat_close_input closes.
int zv_avformat_open_input(AVFormatContext** ps, const char* url, const AVInputFormat* fmt,
                           AVDictionary** options);

} // namespace ffext
} // namespace zvplatform
