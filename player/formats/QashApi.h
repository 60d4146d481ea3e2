#pragma once

// The calls the demuxer makes into the qash adaptive demuxer. Until that
// demuxer is registered every context is "not qash": each call answers its
// not-qash value (null, -1 or the unset time).

#include <cstdint>

struct AVFormatContext;
struct AVInputFormat;

namespace com {
namespace xq {
namespace zvm {
namespace ffmpeg {

// The qash demuxer's input format, or null.
const AVInputFormat* qash_iformat();
// A value of the qash demuxer: item 4 the manifest's format value, item 8 a
// request offset of `row`; -1 for a context that is not qash.
int64_t qash_read_info(AVFormatContext* ctx, int row, int index, int flag, int item);
// A new JSON text of per-stream offsets at `timeMs` that the caller frees
// with av_free, or null.
char* qash_get_offset_info(AVFormatContext* ctx, int64_t timeMs);
int qash_set_download_thread_priority(AVFormatContext* ctx, int priority);
int qash_async_open_representation(AVFormatContext* ctx, const char* json);
int qash_async_switch_stream(AVFormatContext* ctx, const char* json);
// The segment-aligned time at which a switch to the representation takes effect.
int64_t qash_get_switch_segment_time(AVFormatContext* ctx, int a, int b, int representationId, int c, int64_t bitrate,
                                     int64_t timeMs);
// The key (segment start) time nearest `timeMs`, backward (flags 1) or
// forward (flags 64); AV_NOPTS_VALUE when none.
int64_t qash_get_key_timestamp(AVFormatContext* ctx, int64_t timeMs, int flags);

} // namespace ffmpeg
} // namespace zvm
} // namespace xq
} // namespace com
