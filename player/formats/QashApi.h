#pragma once

// The calls the demuxer makes into the qash adaptive demuxer. A context
// that is not qash answers the not-qash value (null, -1 or the unset time).
// The demuxer makes them under its read lock on the format context.

#include <cstdint>

struct AVFormatContext;
struct AVInputFormat;

namespace com {
namespace xq {
namespace zvm {
namespace player {
struct QASHContext;
struct representation;
struct AVSidxInfo;
} // namespace player
namespace ffmpeg {

// The packet mark (platform/ffext/FFPacketMarks.h) of the first packet of a
// representation with a new loudness and peak (the demuxer's options
// "loudness" and "peak").
constexpr const char kQashLoudnessKey[] = "zv_qash_loudness";

// The qash demuxer's input format.
const AVInputFormat* qash_iformat();
// A fact of the qash demuxer (`what`): 0 the fragment index the loader
// reached, 1 the number of representations of the media, 2 bitrate, 3 file
// key address, 4 segment format, 5 switch cost, 6 presence, 7 cold switch,
// 8 range start of the selected representation (-1 when none or never
// opened); -1 for a context that is not qash. A bitrate above 0 selects by
// bitrate, else `index` (the current one when out of range).
int64_t qash_read_info(AVFormatContext* ctx, int media, int index, int bitrate, int what);
// The last fragment of `media` starting at or before the loader's cached
// end (segment format 1); -1 for a missing or never-opened representation.
int64_t get_current_download_index(player::QASHContext* c, player::representation* rep, int media);
// A new compact JSON text of per-representation offsets at `timeMs`,
// ending in a line feed, or null. Allocated with av_malloc: the caller
// frees it with av_free (never delete[] or free).
char* qash_get_offset_info(AVFormatContext* ctx, int64_t timeMs);
int qash_set_download_thread_priority(AVFormatContext* ctx, int priority);
// The JSON texts {"infoId"} and {"infoId", "segmentIndex"}; a text that is
// not JSON counts as one without members (-1, logged).
int qash_async_open_representation(AVFormatContext* ctx, const char* json);
int qash_async_switch_stream(AVFormatContext* ctx, const char* json);
// The segment-aligned time at which a switch of `media` takes effect (to
// info id `toInfoId`, else to bitrate `toBitrate`), or -1.
int64_t qash_get_switch_segment_time(AVFormatContext* ctx, int media, int fromInfoId, int toInfoId, int fromBitrate,
                                     int toBitrate, int64_t timeMs);
// The key (segment start) time nearest `timeMs`, backward (flags 1) or
// forward (flags 64); AV_NOPTS_VALUE when none.
int64_t qash_get_key_timestamp(AVFormatContext* ctx, int64_t timeMs, int flags);
// The loader's segment window (see the qash demuxer's header): first
// fragment index, -1 or AVERROR(ENOMEM); *out freed with av_sidx_info_free.
int qash_read_fragment_window(AVFormatContext* ctx, int media, int index, int count, int64_t timeMs,
                              player::AVSidxInfo** out);

} // namespace ffmpeg
} // namespace zvm
} // namespace xq
} // namespace com
