#include "player/formats/QashApi.h"

extern "C" {
#include <libavutil/avutil.h>
}

namespace com {
namespace xq {
namespace zvm {
namespace ffmpeg {

const AVInputFormat* qash_iformat() { return nullptr; }

int64_t qash_read_info(AVFormatContext*, int, int, int, int) { return -1; }

char* qash_get_offset_info(AVFormatContext*, int64_t) { return nullptr; }

int qash_set_download_thread_priority(AVFormatContext*, int) { return -1; }

int qash_async_open_representation(AVFormatContext*, const char*) { return -1; }

int qash_async_switch_stream(AVFormatContext*, const char*) { return -1; }

int64_t qash_get_switch_segment_time(AVFormatContext*, int, int, int, int, int64_t, int64_t) { return -1; }

int64_t qash_get_key_timestamp(AVFormatContext*, int64_t, int) { return AV_NOPTS_VALUE; }

} // namespace ffmpeg
} // namespace zvm
} // namespace xq
} // namespace com
