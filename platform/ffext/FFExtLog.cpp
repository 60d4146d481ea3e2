#include "platform/ffext/FFExtLog.h"

#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace zvplatform {
namespace ffext {

namespace {

thread_local TlsLogCallback tlsCallback = nullptr;
thread_local int tlsLevel = AV_LOG_INFO;

void forwardLine(void* avcl, int level, const char* fmt, va_list args) {
    const TlsLogCallback callback = tlsCallback;
    if (!callback) {
        av_log_default_callback(avcl, level, fmt, args);
        return;
    }
    if ((level & 0xff) <= tlsLevel) callback(avcl, level, kLogNoCode, fmt, args); // high bits: colour
}

void installOnce() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(&forwardLine); });
}

} // namespace

void av_log_set_tls_callback(TlsLogCallback callback) {
    installOnce();
    tlsCallback = callback;
}

void av_log_set_tls_level(int level) {
    installOnce();
    tlsLevel = level;
}

TlsLogCallback av_log_get_tls_callback() { return tlsCallback; }

int av_log_get_tls_level() { return tlsLevel; }

void av_vlogc(void* avcl, int level, int code, const char* fmt, va_list args) {
    const TlsLogCallback callback = tlsCallback;
    if (callback && code != kLogNoCode) {
        callback(avcl, level, code, fmt, args);
        return;
    }
    av_vlog(avcl, level, fmt, args);
}

void av_logc(void* avcl, int level, int code, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    av_vlogc(avcl, level, code, fmt, args);
    va_end(args);
}

} // namespace ffext
} // namespace zvplatform
