#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "player/formats/drevo/Drevo.h"

namespace com {
namespace xq {
namespace zvm {
namespace ffmpeg {

constexpr int64_t kDrevoManifestCap = 16 * 1024 * 1024; // bytes a manifest may have

struct DrevoRepresentation {
    AVFormatContext* ctx; // nested context; its pb is the open byte input
    char* url;
    char* quality_type;
    char* codec;
    char* format;
    int bitrate;
    int id;
    int stream_index; // the outer video stream it feeds, -1 before
    int hidden;
    int adaptive;
    int default_select;
    bool opened; // its outer streams exist
    bool eof;
};

// The private data: options first (set through the option class), then the
// state. Zero-filled by FFmpeg; drevo_read_header sets the rest.
struct DREVOContext {
    const AVClass* av_class;

    // Options.
    char* cur_url;
    uint64_t aptr;
    uint64_t abr;
    uint64_t avio_opts;
    char* req_params;
    uint64_t check_dts_interval;
    int dts_connect_enable;
    int drevo_fast_open;
    int live_abr_check_enhance;
    int live_abr_method;
    int startup_abr_enabled;
    int64_t default_abr_pts;
    int close_io_immediately;
    int drevo_shutdown_in_stop;
    int close_input_after_reopen_demuxer_failed;
    int pre_switch_enabled;
    int pre_switch_pts_gap_upper_bound;

    // State.
    DrevoRepresentation** reps;
    int n_reps;
    int cur_index;
    int cur_bitrate;
    int gop_duration; // s
    int default_index;
    int cur_play_count;
    int audio_stream_index;
    AVIOInterruptCB* interrupt_callback;
    AVDictionary* nested_opts;
    int switching;
    int audio_side_pending;
    int video_side_pending;
    int audio_switch_pending;
    int video_switch_pending;
    int drop_check_state;    // 0 off, 1 starting, 2 checking, 3 rollback seen
    int key_frame_count;     // since the last switch
    int switch_check_state;  // 0 not started, 1 checking, 2 just switched
    bool audio_only;         // the nested context holds one audio stream
    int64_t last_audio_pts;  // ms
    int64_t last_video_pts;
    int64_t last_key_pts;
    int64_t first_pts_after_switch; // -1 unset
    int first_is_key;
    int64_t audio_drop_dur;
    int64_t video_drop_dur;
    int64_t highest_pts[2]; // [0] video, [1] audio
    int64_t cur_pts;
    int switch_count;
    int identifier;
    // A switch decided while reading.
    int64_t switch_start_ms;  // monotonic
    int64_t close_start_ms;   // monotonic, -1 when the old context was not closed at the decision
    // A pre-switch waiting for its first video packet.
    bool pre_switch_reporting;
    int64_t pre_switch_last_video_pts;
    DREVOSwitchInfo_t pre_switch_info;
};

// Manifest and nested opens (DrevoManifest.cpp).
// Reads the whole input (at most kDrevoManifestCap bytes) into a buffer the
// caller frees with av_free, zero-terminated; *size without the terminator.
int drevo_read_all(AVIOContext* pb, char** out, int64_t* size);
// Opens `url` for reading through our protocols or FFmpeg's, under the
// context's protocol lists.
int drevo_open_byte_input(AVFormatContext* s, const char* url, AVDictionary* opts, AVIOContext** pb);

} // namespace ffmpeg
} // namespace zvm
} // namespace xq
} // namespace com
