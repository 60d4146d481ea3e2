/*
 * Hands the loader's diagnostic text to the sinks the host has installed. The setters swap
 * process-wide atomic words, and each later call loads them afresh. The levelled logger serves
 * only the log handle; the two trace functions first check the enable flag, then use the tracer if
 * there is one and the notifier otherwise, so one message reaches at most one of them. A separate
 * helper shortens a URL before it is put in a trace.
 */
#include "loader/core/MDLLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Set at configuration time and read on any thread; nothing orders them with
// other data, so relaxed accesses suffice.
std::atomic<MDLLogHandle> sLogHandle{nullptr};
std::atomic<MDLTracerFunc> sTracer{nullptr};
std::atomic<void*> pUser{nullptr};
std::atomic<MDLTraceNotifyer> sNotifyer{nullptr};
std::atomic<int> sTraceEnable{0};

constexpr int kMinLogLevel = 8;

} // namespace

extern "C" {

void set_log_handle(MDLLogHandle handle) { sLogHandle.store(handle, std::memory_order_relaxed); }

void set_varn_callback_v2(uint64_t tracer) {
    sTracer.store(reinterpret_cast<MDLTracerFunc>(static_cast<uintptr_t>(tracer)), std::memory_order_relaxed);
}

void set_varn_notifyer_v2(void* user, MDLTraceNotifyer notifyer) {
    pUser.store(user, std::memory_order_relaxed);
    sNotifyer.store(notifyer, std::memory_order_relaxed);
}

void set_varn_enable_v2(int enable) { sTraceEnable.store(enable, std::memory_order_relaxed); }

bool log_enable(int level) { return level >= kMinLogLevel; }

void check_log_level(void) {}

int log_p2p(void) { return 0; }

void av_logger_nprintf_v2(int level, const char* tag, unsigned context, const char* file, const char* function,
                          int line, const char* format, ...) {
    if (level < kMinLogLevel) return;
    // Zero filling makes the text an empty string when the format is null, so the handle still
    // gets a valid message.
    char buffer[512] = {};
    if (format) {
        va_list args;
        va_start(args, format);
        vsnprintf(buffer, sizeof(buffer), format, args);
        va_end(args);
    }
    MDLLogHandle handle = sLogHandle.load(std::memory_order_relaxed);
    if (handle) {
        handle(static_cast<unsigned>(level), tag, context, file, function, static_cast<unsigned>(line), buffer);
    }
}

void mdl_tracer(const char* file, const char* function, int line, const char* tag, unsigned level,
                const char* message) {
    if (!message || sTraceEnable.load(std::memory_order_relaxed) == 0) return;
    if (!tag) tag = "notag";
    if (MDLTracerFunc tracer = sTracer.load(std::memory_order_relaxed)) {
        // The message travels as an argument of "%s", so percent signs in it are not read as
        // conversions.
        tracer(file, function, static_cast<unsigned>(line), tag, level, "%s", message);
        return;
    }
    if (MDLTraceNotifyer notifyer = sNotifyer.load(std::memory_order_relaxed)) {
        char buffer[2048] = {};
        snprintf(buffer, sizeof(buffer), "<%s>%s,%s,%d:%s", tag, file ? file : "nf", function ? function : "nf",
                 line, message);
        notifyer(pUser.load(std::memory_order_relaxed), com::xq::zvm::mdlv2::kMdlTraceNotifyCode, 0, 0, buffer);
    }
}

void mdl_tracer_v2(const void* object, const char* tracerTag, const char* tag, const char* format, ...) {
    if (sTraceEnable.load(std::memory_order_relaxed) == 0) return;
    char buffer[1024] = {};
    int prefix = snprintf(buffer, sizeof(buffer), "[%s-%p]", tag ? tag : "notag", object);
    if (prefix < 0) prefix = 0;
    // snprintf returns the length it wanted, not the length it wrote. A 2000-character tag would
    // put the next write far outside the buffer; clamping to 1023 leaves one byte, just enough for
    // vsnprintf's terminator.
    if (prefix > static_cast<int>(sizeof(buffer)) - 1) prefix = static_cast<int>(sizeof(buffer)) - 1;
    if (format) {
        va_list args;
        va_start(args, format);
        vsnprintf(buffer + prefix, sizeof(buffer) - static_cast<size_t>(prefix), format, args);
        va_end(args);
    }
    if (MDLTracerFunc tracer = sTracer.load(std::memory_order_relaxed)) {
        tracer(nullptr, nullptr, 1, tracerTag ? tracerTag : "avmdl", 1, "%s", buffer);
        return;
    }
    if (MDLTraceNotifyer notifyer = sNotifyer.load(std::memory_order_relaxed)) {
        notifyer(pUser.load(std::memory_order_relaxed), com::xq::zvm::mdlv2::kMdlTraceNotifyCode, 0, 0, buffer);
    }
}

} // extern "C"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

std::string mdlLogUrl(const char* url) {
    if (!url) return std::string();
    std::string text(url);
    const size_t cut = text.find_first_of("?#");
    const bool hadQuery = cut != std::string::npos;
    if (hadQuery) text.resize(cut);
    // User information ("user:password@") before the host goes too.
    const size_t scheme = text.find("://");
    if (scheme != std::string::npos) {
        const size_t hostStart = scheme + 3;
        const size_t hostEnd = text.find('/', hostStart);
        // Searching backwards from the first slash after the host leaves an '@' in the path alone
        // and takes the last one before it, so a password that contains '@' goes whole. The search
        // can also run back past the scheme, hence the check against hostStart.
        const size_t at = text.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
        if (at != std::string::npos && at >= hostStart) text.erase(hostStart, at + 1 - hostStart);
    }
    if (hadQuery) text += "?...";
    return text;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
