/*
 * Forwards the kit's log calls to writer functions that a host class, looked up at run time, hands
 * over as plain pointers. yqbkit_init_logger_wrapper fills the message and format writers, and
 * VarnWrapper::loadVarnLib fills a separate one for VarnWrapper::log. Until the matching load has
 * succeeded, a log call finds a null pointer and drops its message. The pointers are atomics, so a
 * load may run while other threads log.
 */
#include "core/yqbkit/YQBKitLog.h"

#include <atomic>
#include <string>

namespace hc = zvplatform::hostclass;
using com::xq::yqbkit::LogVarWriter;
using com::xq::yqbkit::LogWriter;

namespace {

std::atomic<LogWriter> gMessageWriter{nullptr};
std::atomic<LogVarWriter> gFormatWriter{nullptr};
std::atomic<LogWriter> gWrapperWriter{nullptr};
std::atomic<int> gFailedLookups{0};

// The test is "greater than", so look-ups one to six may fail with -1; from the seventh call on,
// init returns 0 without looking.
constexpr int kMaxFailedLookups = 5;

std::shared_ptr<hc::VarnProtocolHelper> findHelper() {
    return hc::lookupClassAs<hc::VarnProtocolHelper>(hc::VarnProtocolHelper::kClassName);
}

// Hands the writer an empty argument list.
void writeWithoutArguments(LogVarWriter writer, const char* file, const char* function, const char* tag, int level,
                           int line, const char* format, ...) {
    // The writer expects a pointer to a va_list, and only a variadic function can start one;
    // callers pass nothing after format, so the list is empty.
    va_list args;
    va_start(args, format);
    writer(file, function, tag, level, line, format, &args);
    va_end(args);
}

} // namespace

extern "C" int yqbkit_init_logger_wrapper(void) {
    if ((gMessageWriter.load() && gFormatWriter.load()) || gFailedLookups.load() > kMaxFailedLookups) return 0;
    std::shared_ptr<hc::VarnProtocolHelper> helper = findHelper();
    if (!helper) {
        gFailedLookups.fetch_add(1);
        return -1;
    }
    // A selector the helper lacks leaves that writer unchanged; the call still returns 0 and does
    // not count as a failed look-up.
    if (helper->respondsToSelector(hc::VarnProtocolHelper::kWriteVarPtrSelector)) {
        helper->getYXVarnProtocolWriteVarPtr([](LogVarWriter writer) { gFormatWriter.store(writer); });
    }
    if (helper->respondsToSelector(hc::VarnProtocolHelper::kWritePtrSelector)) {
        helper->getYXVarnProtocolWritePtr([](LogWriter writer) { gMessageWriter.store(writer); });
    }
    return 0;
}

extern "C" void yqbkit_logm(int level, const char* tag, const char* file, const char* function, int line,
                            const char* message) {
    if (LogWriter writer = gMessageWriter.load()) writer(file, function, tag, level, line, message);
}

extern "C" void yqbkit_logf(int level, const char* tag, const char* file, const char* function, int line,
                            const char* format, ...) {
    // Loaded once into a local, so a reset between the check and the call cannot turn the pointer
    // null.
    LogVarWriter writer = gFormatWriter.load();
    if (!writer) return;
    va_list args;
    va_start(args, format);
    writer(file, function, tag, level, line, format, &args);
    va_end(args);
}

extern "C" void yqbkit_logs(int level, const char* tag, const char* file, const char* function, int line,
                            const char* text) {
    LogVarWriter writer = gFormatWriter.load();
    if (!writer) return;
    // The writer takes the text as a format with no arguments: a '%' in the
    // text must not make it read arguments that are not there.
    std::string escaped;
    // "50% done" becomes "50%% done", which a printf-style writer prints as the original; a null
    // text is sent as an empty format.
    if (text) {
        for (const char* p = text; *p; ++p) {
            escaped.push_back(*p);
            if (*p == '%') escaped.push_back('%');
        }
    }
    writeWithoutArguments(writer, file, function, tag, level, line, escaped.c_str());
}

namespace com {
namespace xq {
namespace yqbkit {

bool log_wrapper_enabled() { return gMessageWriter.load() && gFormatWriter.load(); }

// Neither reads nor raises the failed look-up count, so each call looks the class up again.
void VarnWrapper::loadVarnLib() {
    std::shared_ptr<hc::VarnProtocolHelper> helper = findHelper();
    if (helper && helper->respondsToSelector(hc::VarnProtocolHelper::kWritePtrSelector)) {
        helper->getYXVarnProtocolWritePtr([](LogWriter writer) { gWrapperWriter.store(writer); });
    }
}

void VarnWrapper::log(const char* file, int line, const char* function, unsigned level, const char* tag,
                      const char* message) {
    if (LogWriter writer = gWrapperWriter.load())
        writer(file, function, tag, static_cast<int>(level), line, message);
}

namespace detail {
void resetLogBridge() {
    gMessageWriter.store(nullptr);
    gFormatWriter.store(nullptr);
    gWrapperWriter.store(nullptr);
    gFailedLookups.store(0);
}
} // namespace detail

} // namespace yqbkit
} // namespace xq
} // namespace com
