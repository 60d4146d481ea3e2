/*
 * Describes a demuxer to FFmpeg and fills in its run-time settings. The option table gives names,
 * defaults and bounds for fields of QASHContext; the class wraps that table, and the format
 * descriptor ties the class to the demuxer's callbacks and to the size of its private data. FFmpeg
 * allocates that data, applies the defaults and then the caller's options. qash_load_config then
 * adds a second layer of settings, looked up by integer key, and some of these depend on option
 * values, so it has to run after the options are in place.
 */
#include <cerrno>
#include <climits>
#include <cstddef>

extern "C" {
#include <libavutil/version.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "platform/ffext/FFInputFormat.h"
#include "player/formats/qash/FmtContext.h"
#include "player/formats/qash/Qash.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

// Options are written straight into the context at this byte offset, with no type check. Each
// field must therefore have the width its row names: AV_OPT_TYPE_INT and AV_OPT_TYPE_BOOL both
// store an int, AV_OPT_TYPE_INT64 stores 64 bits, and AV_OPT_TYPE_STRING stores an allocated char
// pointer that the option code frees. Changing a field's type in QASHContext means changing its
// row too.
#define OFF(x) offsetof(QASHContext, x)
// Marks a row as a demuxing option, so searches that filter on decoding parameters find it. The
// table's last row has a null name, which is where libavutil stops scanning, so new rows go before
// it.
#define FLAGS AV_OPT_FLAG_DECODING_PARAM

// Table order as the demuxer lists its options.
const AVOption kQashOptions[] = {
    {"allowed_extensions", "kept, not consulted", OFF(allowed_extensions), AV_OPT_TYPE_STRING,
     {.str = "aac,m4a,m4s,m4v,mov,mp4"}, 0, 0, FLAGS, nullptr},
    {"cur_video_bitrate", "wanted video bitrate", OFF(cur_video_bitrate), AV_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX,
     FLAGS, nullptr},
    {"cur_audio_bitrate", "wanted audio bitrate", OFF(cur_audio_bitrate), AV_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX,
     FLAGS, nullptr},
    {"disable_short_seek", "", OFF(disable_short_seek), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"enable_video", "", OFF(enable_video), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, FLAGS, nullptr},
    {"enable_audio", "", OFF(enable_audio), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, FLAGS, nullptr},
    {"enable_index_cache", "", OFF(enable_index_cache), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"enable_range_optimize", "", OFF(enable_range_optimize), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"find_stream_info", "", OFF(find_stream_info), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"range_mode", "", OFF(range_mode), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 5, FLAGS, nullptr},
    {"video_range_size", "", OFF(video_range_size), AV_OPT_TYPE_INT, {.i64 = 1048576}, 0, INT_MAX, FLAGS, nullptr},
    {"audio_range_size", "", OFF(audio_range_size), AV_OPT_TYPE_INT, {.i64 = 409600}, 0, INT_MAX, FLAGS, nullptr},
    {"video_range_time", "", OFF(video_range_time), AV_OPT_TYPE_INT, {.i64 = 5000}, 0, INT_MAX, FLAGS, nullptr},
    {"audio_range_time", "", OFF(audio_range_time), AV_OPT_TYPE_INT, {.i64 = 10000}, 0, INT_MAX, FLAGS, nullptr},
    {"enable_async", "", OFF(enable_async), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"enable_async_download", "", OFF(enable_async_download), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"video_buffer_capacity", "", OFF(video_buffer_capacity), AV_OPT_TYPE_INT, {.i64 = 1048576}, 0, INT_MAX, FLAGS,
     nullptr},
    {"audio_buffer_capacity", "", OFF(audio_buffer_capacity), AV_OPT_TYPE_INT, {.i64 = 409600}, 0, INT_MAX, FLAGS,
     nullptr},
    {"segment_format", "", OFF(segment_format), AV_OPT_TYPE_INT, {.i64 = 1}, 0, 3, FLAGS, nullptr},
    {"hijack_exit", "", OFF(hijack_exit), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, FLAGS, nullptr},
    {"reuse_component", "", OFF(reuse_component), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, FLAGS, nullptr},
    {"io_open_reconnect", "", OFF(io_open_reconnect), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"io_open_reconnect_count", "", OFF(io_open_reconnect_count), AV_OPT_TYPE_INT, {.i64 = 3}, 0, 3, FLAGS, nullptr},
    {"io_open_timeout", "", OFF(io_open_timeout), AV_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, FLAGS, nullptr},
    {"radio_mode", "", OFF(radio_mode), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"enable_optimize_radio_mode", "", OFF(enable_optimize_radio_mode), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS,
     nullptr},
    {"radio_mode_seek", "", OFF(radio_mode_seek), AV_OPT_TYPE_INT64, {.i64 = -1}, static_cast<double>(INT64_MIN),
     static_cast<double>(INT64_MAX), FLAGS, nullptr},
    {"read_mode", "", OFF(read_mode), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 3, FLAGS, nullptr},
    {"update_timestamp_mode", "", OFF(update_timestamp_mode), AV_OPT_TYPE_INT, {.i64 = 1}, 0, 2, FLAGS, nullptr},
    // Held as 64 bits; the option writes the low 32.
    {"start_time", "", OFF(start_time), AV_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, FLAGS, nullptr},
    {"aptr", "", OFF(aptr), AV_OPT_TYPE_UINT64, {.i64 = 0}, 0, static_cast<double>(UINT64_MAX), FLAGS, nullptr},
    {"abr", "", OFF(abr), AV_OPT_TYPE_UINT64, {.i64 = 0}, 0, static_cast<double>(UINT64_MAX), FLAGS, nullptr},
    {"abr_probe_mode", "", OFF(abr_probe_mode), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"loudness", "", OFF(loudness), AV_OPT_TYPE_DOUBLE, {.dbl = 0}, -1e10, 1e10, FLAGS, nullptr},
    {"peak", "", OFF(peak), AV_OPT_TYPE_DOUBLE, {.dbl = 0}, -1e10, 1e10, FLAGS, nullptr},
    {"cur_video_infoid", "", OFF(cur_video_infoid), AV_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, FLAGS, nullptr},
    {"cur_audio_infoid", "", OFF(cur_audio_infoid), AV_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, FLAGS, nullptr},
    {"enable_opt_mp4_abr", "", OFF(enable_opt_mp4_abr), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"enable_opt_prerender", "", OFF(enable_opt_prerender), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"enable_async_probe", "", OFF(enable_async_probe), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"enable_opt_async_download", "", OFF(enable_opt_async_download), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS,
     nullptr},
    {"enable_cache_info", "", OFF(enable_cache_info), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"abr_state", "", OFF(abr_state), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 2, FLAGS, nullptr},
    {"enable_optimize_io", "", OFF(enable_optimize_io), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"optimize_init_block", "", OFF(optimize_init_block), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 4, FLAGS, nullptr},
    {"forbid_async_download", "", OFF(forbid_async_download), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"enable_seek_async_opt", "", OFF(enable_seek_async_opt), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"enable_async_init_audio_io", "", OFF(enable_async_init_audio_io), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS,
     nullptr},
    {"individually_interrupt", "", OFF(individually_interrupt), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"dash_enable_seek_interrupt", "", OFF(dash_enable_seek_interrupt), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS,
     nullptr},
    {"enable_media_data_range_early", "", OFF(enable_media_data_range_early), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1,
     FLAGS, nullptr},
    {"enable_header_data_range", "", OFF(enable_header_data_range), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS,
     nullptr},
    {"optimize_start_time_prerender", "", OFF(optimize_start_time_prerender), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1,
     FLAGS, nullptr},
    {"enable_quick_check_resource", "", OFF(enable_quick_check_resource), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS,
     nullptr},
    {"enable_async_seek_in_buffer", "", OFF(enable_async_seek_in_buffer), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS,
     nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

#undef OFF
#undef FLAGS

// Lets libavutil reach the options of any object whose first member points to this class. The
// values are positional and must follow the order of AVClass's declaration. The version tells
// libavutil which AVClass fields it may rely on. The two zeros after it mean that the context
// holds neither a log level offset nor a parent log context. Bounds from the table are enforced on
// writing: range_mode accepts 0 to 5, so setting it to 6 fails with a range error and leaves the
// field as it was.
const AVClass kQashClass = {
    "qash",                   // class_name
    av_default_item_name,     // item_name
    kQashOptions,             // option
    AV_VERSION_INT(56, 70, 100),
    0, 0, AV_CLASS_CATEGORY_DEMUXER, nullptr, nullptr, nullptr, nullptr,
};

// Builds the descriptor by assigning fields by name, so it does not depend on their order in
// AVInputFormat. The empty braces zero everything else, which FFmpeg reads as a callback or
// feature that is absent.
AVInputFormat makeFormat() {
    AVInputFormat f{};
    f.name = "qash";
    // A refused seek never falls back to FFmpeg's generic search, which
    // would read and drop packets of the old position.
    f.flags = AVFMT_NO_BYTE_SEEK | AVFMT_NOGENSEARCH | AVFMT_NOBINSEARCH;
    // With a private class set, FFmpeg stores its address at the start of the private data and
    // then applies the table's defaults. QASHContext must therefore begin with an AVClass pointer.
    f.priv_class = &kQashClass;
    // FFmpeg allocates this many zeroed bytes for each opened input and runs no C++ constructor on
    // them itself, so fields without an option start as zero.
    f.priv_data_size = sizeof(QASHContext);
    f.read_probe = qash_probe;
    f.read_header = qash_read_header;
    f.read_packet = qash_read_packet;
    // FFmpeg does not call this when read_header fails, because no internal cleanup flag is set
    // here. Releasing what was acquired up to that point rests with the header reader.
    f.read_close = qash_close;
    f.read_seek = qash_read_seek;
    return f;
}

// One descriptor serves every opened input; state that belongs to a single input lives in its
// QASHContext.
const AVInputFormat kQashFormat = makeFormat();

} // namespace

// Returns the same static descriptor on each call, so callers must not free it and may compare
// formats by pointer.
const AVInputFormat* qash_input_format() {
    // The comma expression calls qash_attach_extensions, drops its result and yields true. As the
    // initialiser of a local static it runs once, on the first call, and concurrent first callers
    // wait for it, so the extensions are attached before the pointer is handed out.
    static const bool attached = (qash_attach_extensions(&kQashFormat), true);
    (void)attached;
    return &kQashFormat;
}
const AVClass* qash_class() { return &kQashClass; }

// Needs s->priv_data to be allocated already and the options applied, because segment_format,
// range_mode and enable_async_download are read below to choose values. Calling it again
// overwrites all the fields set here, including any switch still pending.
void qash_load_config(AVFormatContext* s) {
    auto* c = static_cast<QASHContext*>(s->priv_data);
    FmtContext* fc = FmtContext::from(s);
    // Looks up one integer setting. When the input has no FmtContext the lookup is skipped and def
    // is the result, so the second argument at each call below is the value that applies then.
    auto key = [fc](int k, int def) { return fc ? fc->getIntValue(k, def) : def; };
    c->parent = s;
    // Points into s rather than copying, so a callback installed on s later is still seen here,
    // and s must outlive every use of this pointer.
    c->interrupt_callback = &s->interrupt_callback;
    c->prefetch_flag = key(42045, 0);
    // The key counts only when both options hold these values, which are also their defaults. With
    // range_mode at 2, for example, the field becomes -1 whatever the key holds.
    c->seek_reopen = (c->segment_format == 1 && c->range_mode == 0) ? key(42058, -1) : -1;
    c->min_range_size[0] = key(42068, -1);
    c->min_range_size[1] = key(42069, -1);
    c->prefetch_range_limit = key(42075, -1);
    c->seek_open_flag = key(42611, 0);
    c->seek_reinit_io = key(42612, 0);
    // Tied to segment_format 1 as well, but the value for other formats is 0, not -1. With
    // segment_format at 2 the key is not looked up.
    c->seek_snap = c->segment_format == 1 ? key(42157, 0) : 0;
    c->check_init_size = key(42613, 0);
    // The one setting here whose fallback is neither 0 nor -1: without a FmtContext the tolerance
    // is 2.
    c->align_tolerance = key(42159, 2);
    // The option gates the key. enable_async_download defaults to 0, so this stays 0 even if the
    // key holds 1, until the caller turns the option on.
    c->push_downloads = c->enable_async_download ? key(42616, 0) : 0;
    c->prefetch_by_next_range = key(42617, 0);
    c->download_gate = key(42618, 0);
    c->buffer_seek_reach = key(42619, 0);
    c->seek_snap_flag20 = c->segment_format == 1 ? key(42620, 0) : 0;
    c->align_on_video_switch = key(42101, 0);
    c->align_on_audio_switch = key(42173, 0);
    c->prefetch_play_limit = key(42625, -1);
    c->download_packet_threshold[0] = key(42622, 0);
    c->download_packet_threshold[1] = key(42623, 0);
    c->max_packet_size[0] = key(42614, 0);
    c->max_packet_size[1] = key(42615, 0);
    // Both slots are set explicitly because the zeroed allocation would leave 0 in them, a
    // different value from the -1 they must start with.
    c->pending_switch[0] = c->pending_switch[1] = -1;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
