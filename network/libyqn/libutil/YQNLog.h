#pragma once

// The network transport's own levelled log (FFmpeg's level scale and sink
// shape, separate from FFmpeg's global log) and the process-wide info hook.

#include <stdarg.h>
#include <stdint.h>

#include "core/ZVExport.h"

extern "C" {
#include <libavutil/log.h>
}

namespace zvplatform {
namespace ffext {
struct ZvURLContext;
}
} // namespace zvplatform
// A connection of the transport (network/libyqn/libnetwork/YQNURL.h).
typedef zvplatform::ffext::ZvURLContext YQNURLContext;

extern "C" {

// Every option class of the transport: FFmpeg's class members followed by a
// function that returns the owning object's log handle (null when the class
// does not route its lines).
typedef struct YQNAVClass {
    AVClass av;
    uint64_t (*log_handle)(void* obj);
} YQNAVClass;

// A log sink: (object, level, format, arguments).
typedef void (*YQNLogSink)(void* obj, int level, const char* fmt, va_list vl);

// The net-info callback of a connection's callback record.
typedef void (*YQNNetInfoCallback)(YQNURLContext* h, int code, int64_t value, const char* text);

// The process-wide info hook: (handle, code, value, text, two further values).
typedef void (*YQNInfoCallback)(uint64_t handle, int code, int64_t value, const char* text, int64_t extra1,
                                int64_t extra2);

// Flag bits.
#define YQN_LOG_SKIP_REPEATED 1
#define YQN_LOG_PRINT_LEVEL 2

// The longest message a log call formats.
#define YQN_LOG_LINE_MAX 512

ZV_EXPORT void yqn_av_log_set_level(int level);
ZV_EXPORT int yqn_av_log_get_level(void);
ZV_EXPORT void yqn_av_log_set_flags(int flags);
ZV_EXPORT int yqn_av_log_get_flags(void);
// Replaces the sink; null silences the layer. The default sink writes to stderr.
ZV_EXPORT void yqn_av_log_set_callback(YQNLogSink sink);
ZV_EXPORT void yqn_av_log_default_callback(void* obj, int level, const char* fmt, va_list vl);

ZV_EXPORT void yqn_av_vlog(void* obj, int level, const char* fmt, va_list vl);
ZV_EXPORT void yqn_av_logx(void* obj, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// "<file function line> message" when the level is at most the current level.
ZV_EXPORT void yqn_av_ll(void* obj, int level, const char* file, const char* function, int line, const char* fmt,
                         ...) __attribute__((format(printf, 6, 7)));
// An error report: at level AV_LOG_ERROR the line "<file,function,line>message\n"
// goes only to `callback` (code, value 16); other levels go to the log.
ZV_EXPORT void yqn_av_log_extern(YQNURLContext* h, YQNNetInfoCallback callback, int level, int code,
                                 const char* file, const char* function, int line, const char* fmt, ...)
    __attribute__((format(printf, 8, 9)));
// Formats a line as the default sink does; the length written (snprintf's answer).
ZV_EXPORT int yqn_av_log_format_line(void* obj, int level, const char* fmt, va_list vl, char* line, int line_size,
                                     int* print_prefix);
ZV_EXPORT const char* yqn_av_default_item_name(void* obj);
// The log handle of an object of one of the transport's classes; 0 without one.
ZV_EXPORT uint64_t yqn_av_log_handle(void* obj);

void yqn_avpriv_request_sample(void* obj, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void yqn_avpriv_report_missing_feature(void* obj, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

ZV_EXPORT void yqn_av_info_set_callback(YQNInfoCallback callback);
ZV_EXPORT void yqn_av_info(uint64_t handle, int code, int64_t value, const char* text, int64_t extra1,
                           int64_t extra2);

// The HTTP client's log: "<object,file,function,line>message\n" on stdout at
// every level; level and tag are unused.
ZV_EXPORT void yqn_logger_nprintf(int level, const char* tag, const void* obj, const char* file, const char* function,
                                  int line, const char* fmt, ...) __attribute__((format(printf, 7, 8)));

} // extern "C"

// A log call that names its unit (the source file without extension) and site.
#define YQN_LL(obj, level, unit, ...) yqn_av_ll((obj), (level), (unit), __func__, __LINE__, __VA_ARGS__)
