#pragma once

#include <cstdarg>
#include <string>

namespace zvplatform {
namespace ffext {

// FFmpeg log lines of one thread go to that thread's own sink. One global
// FFmpeg log callback, installed on first use, hands each line to the sink
// of the thread that logs when the line's level is within the thread's
// level (FFmpeg's scale: smaller is more severe); its other lines are
// dropped. A thread without a sink keeps FFmpeg's default output.

// Error code passed with a line that carries none (stock FFmpeg lines never do).
constexpr int kLogNoCode = static_cast<int>(0x80000000u);

using TlsLogCallback = void (*)(void* avcl, int level, int code, const char* fmt, va_list args);

// The calling thread's sink; null removes it.
void av_log_set_tls_callback(TlsLogCallback callback);
// The calling thread's level; AV_LOG_INFO until set.
void av_log_set_tls_level(int level);
TlsLogCallback av_log_get_tls_callback();
int av_log_get_tls_level();

// A line with an error code. On a thread with a sink, a line with a code
// other than kLogNoCode reaches the sink whatever the thread's level (the
// sink decides); other lines take av_log's way.
void av_logc(void* avcl, int level, int code, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void av_vlogc(void* avcl, int level, int code, const char* fmt, va_list args) __attribute__((format(printf, 4, 0)));

// Collects, while it lives, why opens on the constructing thread fail: the
// lines of FFmpeg's protocols (warning level and above, whatever the
// thread's sink and level) that name a cause (an HTTP status, a connection
// that failed and why, a host name not resolved, a certificate that failed
// verification), and the causes our own protocols note. Captures nest: the
// innermost collects. Not shared between threads.
class OpenCauseCapture {
public:
    OpenCauseCapture();
    ~OpenCauseCapture();
    OpenCauseCapture(const OpenCauseCapture&) = delete;
    OpenCauseCapture& operator=(const OpenCauseCapture&) = delete;

    // The causes noted, in order, "; " between them; empty when none.
    std::string cause() const { return mCause; }
    void note(const std::string& cause);

private:
    OpenCauseCapture* mOuter;
    std::string mCause;
};

// Our protocols: the cause of the failure they are about to answer, for the
// calling thread's capture (nothing without one).
void zv_note_open_cause(const char* text);

} // namespace ffext
} // namespace zvplatform
