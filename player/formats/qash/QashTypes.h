#pragma once

// The qash demuxer's records: the private context, representations, byte
// ranges and fragment-index entries. Plain records in FFmpeg's style: the
// framework zero-fills the context, representations are zero-filled heap
// records freed by free_representation.

#include <cstdint>
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace Json {
class Value;
}

namespace com {
namespace xq {
namespace zvm {
namespace player {

// A byte range of a file: [start, end), end -1 = to the end; URL owned.
struct fragment {
    int64_t start_offset;
    int64_t end_offset;
    char* url;
};

// A fragment-index entry: file offset of a fragment and its timestamp in
// the stream time base, in file order. Entry 0 is the leading entry.
struct AVFragmentInfo {
    int64_t offset;
    int64_t timestamp;
};

struct AVSidxItem {
    int index;
    int64_t offset;
    int64_t timestamp;
    int64_t duration;
    int64_t size;
};

struct AVSidxInfo {
    int media_type;
    int item_count;
    int first_index;
    int last_index;
    int bitrate;
    char* file_id;
    AVSidxItem* items;
};

struct IOCacheTimeInfo {
    int64_t cache;
    int64_t start;
    int64_t end;
};

struct AsyncDownloadInfo {
    int64_t info_id;
    int64_t offset;
};

enum AsyncTaskMode { kAsyncTaskSync = 0, kAsyncTaskDownload = 1, kAsyncTaskSwitch = 2 };
enum ReadFromURLMode { kReadFull = 0, kReadFullLogged = 1, kReadPartial = 2, kReadPartialFlagged = 3 };

// The player's on-demand adaptation table as the option "abr" carries it
// (the first argument of each slot is the option "aptr").
struct QashAbrTable {
    int (*probeBitrate)(uint64_t handle, int bitrate);
    void (*updateInfo)(int* values, int count);
    void (*bitratePredicted)(uint64_t handle, int bitrate);
    void (*probeBitrateByJsonParams)(uint64_t handle, const Json::Value& in, Json::Value& out);
};

struct PrerenderList {
    int64_t count;
    int64_t end;
    fragment* frag;
};

struct representation {
    AVIOContext* pb;       // the byte reader the child reads through (avio_alloc_context)
    AVIOContext* input;    // the open range of the file
    AVFormatContext* parent;
    AVFormatContext* ctx;  // the child demuxer
    int type;              // 0 video, 1 audio
    char* file_key;
    char* file_hash;
    char* segment_size_info;
    char* pcdn_key;
    int info_id;
    int bitrate;
    int stream_count;
    int stream_base;
    int stream_index[2];
    int width, height;
    double loudness, peak;
    int64_t duration;      // us
    int64_t resource_size;
    int64_t file_size;
    int64_t sample_duration[2];
    int64_t frame_duration[2];
    int64_t stream_duration[2];
    AVRational frame_rate[2];
    AVRational time_base[2];
    int64_t auto_range_offset;
    PrerenderList* prerender;
    char* check_info;
    int hijack_exit;
    AVFragmentInfo* fragment_info[2];
    int n_fragment_infos[2];
    int cur_seg;
    fragment** fragments;
    int n_fragments;
    fragment* init_section;
    uint8_t* init_sec_buf;
    uint32_t init_sec_buf_size;
    uint32_t init_sec_data_len;
    uint32_t init_sec_buf_read_offset;
    int init_done;
    int init_holds_first_fragment;
    int next_range_handed;
    fragment* read_fragment;
    int64_t range_start;
    int64_t cur_offset;    // request offset
    int64_t range_end;
    int64_t data_read_at_open;
    int64_t first_seq_no, last_seq_no, cur_seq_no;
    int seeking, seek_flags;
    int short_seek_threshold;
    int64_t cache_start;
    int64_t seek_pos;
    int64_t switch_pos;
    int64_t audio_seek_timestamp, audio_switch_timestamp;
    int64_t* range_offsets;
    int n_range_offsets;
    int range_index;
    int switch_hint;
    int start_range_index;
    char* location;
    char* headers;
    int64_t last_pos;
    int64_t last_timestamp;
    int opened;
    int eof;
    int reopen;
    int cold_switch;
    int64_t switch_start;
    int64_t switch_cost;
    // Bytes [0, head_len) of the file as read (at most 64 KiB): the index is
    // looked for there before a request of its own.
    uint8_t* head_buf;
    int head_len;
    // The open-ended input set aside while the file's last bytes are read
    // (a demuxer probing the end), with what reading from it needs back.
    AVIOContext* parked;
    int64_t parked_offset;
    int64_t parked_range_start;
    int64_t parked_frag_start;
    // The file's last four bytes as the reader answers them from the index
    // (seek_data): where they start, 0 while no look at them is read.
    int64_t trailer_at;
    uint8_t trailer[4];
};

struct QASHContext {
    const AVClass* cls;
    representation** videos;
    int n_videos;
    representation** audios;
    int n_audios;
    representation* align_ref[2];
    AVFormatContext* parent;
    int stream_count;
    int cur_video, cur_audio;
    int next_video, next_audio;
    AVIOInterruptCB* interrupt_callback;
    int header_read;
    int switch_mask;
    int common_init_video, common_init_audio;
    int64_t read_timestamp[2];
    AVDictionary* avio_opts;
    char* allowed_extensions;
    int cur_video_infoid;
    int cur_audio_infoid;
    int cur_video_bitrate;
    int cur_audio_bitrate;
    int disable_short_seek;
    int find_stream_info;
    int enable_video;
    int enable_audio;
    int enable_index_cache;
    int enable_range_optimize;
    int range_mode;
    int video_range_size;
    int audio_range_size;
    int video_range_time;
    int audio_range_time;
    int enable_async;
    int enable_async_download;
    int video_buffer_capacity;
    int audio_buffer_capacity;
    int segment_format;
    int hijack_exit;
    int reuse_component;
    int io_open_reconnect;
    int io_open_reconnect_count;
    int io_open_timeout;
    int radio_mode;
    int enable_optimize_radio_mode;
    int read_mode;
    int update_timestamp_mode;
    double loudness;
    double peak;
    int64_t start_time;
    int64_t radio_mode_seek;
    int enable_opt_mp4_abr;
    int enable_opt_prerender;
    int enable_async_probe;
    int enable_opt_async_download;
    int enable_cache_info;
    int others_opened;
    int opening;
    // While the header opens the audio child beside the video one: reads
    // hand no ranges to the download thread (they look at both types).
    int opening_aside;
    int enable_optimize_io;
    int enable_seek_async_opt;
    int optimize_init_block;
    int forbid_async_download;
    int enable_async_init_audio_io;
    int prefetch_flag;             // 42045
    int individually_interrupt;
    int dash_enable_seek_interrupt;
    int seek_reopen;               // 42058 or -1
    int enable_media_data_range_early;
    int enable_header_data_range;
    int optimize_start_time_prerender;
    int enable_quick_check_resource;
    int enable_async_seek_in_buffer;
    int min_range_size[2];         // 42068, 42069
    int prefetch_range_limit;      // 42075
    int seek_open_flag;            // 42611
    int seek_reinit_io;            // 42612
    int seek_snap;                 // 42157
    int check_init_size;           // 42613
    int align_tolerance;           // 42159
    int push_downloads;            // 42616
    int prefetch_by_next_range;    // 42617
    int download_gate;             // 42618
    int buffer_seek_reach;         // 42619
    int seek_snap_flag20;          // 42620
    int align_on_video_switch, align_on_audio_switch; // 42101, 42173
    int prefetch_play_limit;       // 42625
    int url_index;
    int check_hijack;
    int list_format;
    uint64_t aptr;
    uint64_t abr;
    int abr_probe_mode;
    int abr_state;
    int pending_switch[2];
    int async_seek_issued[2];
    int interleave_keys[3];
    int download_packet_threshold[2]; // 42622, 42623
    int64_t packets_read[2];
    uint8_t first_packet[2];
    int max_packet_size[2];        // 42614, 42615
    uint8_t any_auto_range;
    int cache_info_opened;         // the cache information opened the cached videos
    // The records lock (QashRecordsGuard), made by the header and freed by
    // the close; null in a context that was never opened.
    std::mutex* records_lock;
    // Guards the IO options while representations open side by side
    // (QashIoOptionsGuard); made and freed with the records lock.
    std::mutex* io_options_lock;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
