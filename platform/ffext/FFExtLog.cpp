/*
 * Routes FFmpeg's log lines by thread and picks out of them the reasons why opens fail. The one
 * process-wide callback, forwardLine, first offers a line to the thread's innermost capture, then
 * to the thread's sink or FFmpeg's default output. Sink, level and capture are thread-local and
 * need no lock; only the installation is shared, and call_once guards it.
 */
#include "platform/ffext/FFExtLog.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace zvplatform {
namespace ffext {

namespace {

thread_local TlsLogCallback tlsCallback = nullptr;
thread_local int tlsLevel = AV_LOG_INFO;
thread_local OpenCauseCapture* tlsCapture = nullptr;

bool containsCase(const char* text, const char* part) {
    const size_t n = std::strlen(part);
    for (const char* p = text; *p; ++p) {
        if (strncasecmp(p, part, n) == 0) return true;
    }
    return false;
}

// The part of an FFmpeg line that names why an open failed; empty for
// other lines. A URL's query becomes "?...".
std::string causeOfLine(const char* line) {
    const char* start = nullptr;
    if ((start = std::strstr(line, "HTTP error ")) == nullptr &&
        (start = std::strstr(line, "Failed to resolve hostname")) == nullptr) {
        const char* connection = std::strstr(line, "Connection to ");
        if (connection && std::strstr(connection, " failed")) {
            start = connection;
        } else if (containsCase(line, "certificate")) {
            // A certificate line has no fixed wording to start from, so it is kept whole.
            start = line;
        }
    }
    if (!start) return std::string();
    std::string cause(start);
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r' || cause.back() == ' ')) cause.pop_back();
    for (size_t q = cause.find('?'); q != std::string::npos; q = cause.find('?', q + 4)) {
        const size_t end = cause.find_first_of(" ,)", q);
        cause.replace(q, end == std::string::npos ? std::string::npos : end - q, "?...");
    }
    return cause;
}

void captureLine(int level, const char* fmt, va_list args) {
    OpenCauseCapture* capture = tlsCapture;
    if (!capture || (level & 0xff) > AV_LOG_WARNING || !fmt) return;
    char line[512];
    va_list copy;
    // Formatting uses up a va_list, and forwardLine still passes args on afterwards, so this works
    // on a copy.
    va_copy(copy, args);
    std::vsnprintf(line, sizeof(line), fmt, copy);
    va_end(copy);
    const std::string cause = causeOfLine(line);
    if (!cause.empty()) capture->note(cause);
}

void forwardLine(void* avcl, int level, const char* fmt, va_list args) {
    // Comes before the level check, so a line the sink never gets can still supply a cause.
    captureLine(level, fmt, args);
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

OpenCauseCapture::OpenCauseCapture() : mOuter(tlsCapture) {
    installOnce();
    tlsCapture = this;
}

// Restores the enclosing capture, so captures must end in reverse order of construction, on the
// thread that made them.
OpenCauseCapture::~OpenCauseCapture() { tlsCapture = mOuter; }

void OpenCauseCapture::note(const std::string& cause) {
    // A substring test: after "HTTP error 404 Not Found", a bare "HTTP error 404" adds nothing.
    if (cause.empty() || mCause.find(cause) != std::string::npos) return;
    // Tested before appending, so the text can pass 1024 by one cause.
    if (mCause.size() > 1024) return; // a few causes say it; retries say them again
    if (!mCause.empty()) mCause += "; ";
    mCause += cause;
}

void zv_note_open_cause(const char* text) {
    if (tlsCapture && text && *text) tlsCapture->note(text);
}

void av_vlogc(void* avcl, int level, int code, const char* fmt, va_list args) {
    const TlsLogCallback callback = tlsCallback;
    // Calls the sink directly, bypassing forwardLine and with it both the level check and the
    // capture.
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
