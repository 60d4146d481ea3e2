#pragma once

#include <cstdint>
#include <string>

#include "core/ZVExport.h"

// The loader's log hooks. The host (or the configuration center on its
// behalf) installs up to three sinks: a levelled log handle, the host log
// facility's tracer and a notifier that receives trace text as host
// notification 14. The sinks are process-wide words read without locks; a
// new sink is picked up by the next call. No path allocates: each call
// formats into its own stack buffer.

extern "C" {

typedef void (*MDLLogHandle)(unsigned level, const char* tag, unsigned context, const char* file,
                             const char* function, unsigned line, const char* message);
typedef void (*MDLTracerFunc)(const char* file, const char* function, unsigned number, const char* tag,
                              unsigned level, const char* format, ...);
// The host's notify-info callback, which also receives every other loader notification.
typedef void (*MDLTraceNotifyer)(void* user, int code, int first, int second, const char* text);

ZV_EXPORT void set_log_handle(MDLLogHandle handle);
// The tracer's address as an integer (0 clears it).
ZV_EXPORT void set_varn_callback_v2(uint64_t tracer);
ZV_EXPORT void set_varn_notifyer_v2(void* user, MDLTraceNotifyer notifyer);
// Zero disables both tracer functions.
ZV_EXPORT void set_varn_enable_v2(int enable);
ZV_EXPORT bool log_enable(int level);
ZV_EXPORT void check_log_level(void);
ZV_EXPORT int log_p2p(void);
// Levels below 8 are dropped before formatting; the text is cut at 511 bytes.
ZV_EXPORT void av_logger_nprintf_v2(int level, const char* tag, unsigned context, const char* file,
                                    const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 7, 8)));
ZV_EXPORT void mdl_tracer(const char* file, const char* function, int line, const char* tag, unsigned level,
                          const char* message);
// "[tag-object]" and the message, cut at 1023 bytes (the prefix always survives).
ZV_EXPORT void mdl_tracer_v2(const void* object, const char* tracerTag, const char* tag, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

} // extern "C"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

// The form of a URL that may appear in a trace: the query (and fragment)
// become "?...", user information before the host is dropped; null gives "".
std::string mdlLogUrl(const char* url);

// The host notification code that carries trace text.
constexpr int kMdlTraceNotifyCode = 14;

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
