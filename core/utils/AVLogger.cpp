/*
 * Filters log messages by level, formats them into fixed stack buffers and hands the finished line
 * to the sink, or to syslog when no sink is set. Level word, handle and sink are process-wide
 * atomics, so they can change while other threads log. The handle acts as a switch: the formatting
 * functions send lines only while it is non-null. ScopeTrackLog builds on this by gathering text
 * during a scope and printing it with a mark that tells start, step and end apart.
 */
#include "core/utils/AVLogger.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/zvm/AVOsWrapper.h"

namespace {

constexpr int kInitialLevelWord = 0x2000000;
constexpr int kTextSize = 512;  // message text: at most 511 characters
constexpr int kLineSize = 1024; // finished line: at most 1023 characters

std::atomic<int> gLevelWord{kInitialLevelWord};
std::atomic<av_logger_handle_t> gHandle{nullptr};
std::atomic<av_logger_sink_t> gSink{nullptr};

// The upper 16 bits of the word are the lowest level that passes, the lower 16 bits switch modules
// off. Word 0x2000004 lets level 0x2100000 through, stops 0x1000000 and disables a module whose
// bit is 4.
int threshold(int word) { return static_cast<int>(static_cast<unsigned>(word) & 0xFFFF0000u); }

bool levelPasses(int level) { return level >= threshold(gLevelWord.load(std::memory_order_relaxed)); }

const char* orEmpty(const char* s) { return s ? s : ""; }

void systemLog(const char* text) {
    if (av_logger_sink_t sink = gSink.load(std::memory_order_acquire)) {
        sink(text);
        return;
    }
    syslog(LOG_INFO, "%s", text);
}

void formatText(char (&text)[kTextSize], const char* format, va_list args) {
    // Keeps the text a valid empty string when format is null.
    text[0] = '\0';
    if (format) vsnprintf(text, sizeof(text), format, args);
}

void sendLine(const char* tag, const void* object, const char* file, const char* function, int line,
              const char* text) {
    char buffer[kLineSize];
    snprintf(buffer, sizeof(buffer), "<%llx,%s,%s,%d>%s",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(object)), orEmpty(file), orEmpty(function),
             line, text);
    av_logger_print_local(0, tag, buffer);
}

int levelForIndex(int index) {
    static const int kLevels[] = {0, 0x1000000, 0x2000000, 0x2100000, 0x2100000, 0x3000000, 0x4000000};
    // An index outside 0 to 6 gets the same level as index 2, which the initial level word lets
    // through.
    return (index >= 0 && index < 7) ? kLevels[index] : 0x2000000;
}

} // namespace

void av_set_logger_output(int) {}

void av_set_logger_handle(av_logger_handle_t handle) {
    // Null is ignored, so once a handle is set, output stays on until resetLogger().
    if (handle) gHandle.store(handle, std::memory_order_release);
}

void av_set_logger_level(int word) {
    // Refusing thresholds above AV_LOG_LEVEL_ERROR keeps errors from being filtered out; the old
    // word then stays in force.
    if (threshold(word) > AV_LOG_LEVEL_ERROR) return;
    gLevelWord.store(word, std::memory_order_relaxed);
    char line[32];
    snprintf(line, sizeof(line), "set_logger_level:%x", static_cast<unsigned>(word));
    av_logger_print_local(0, "zvmp", line);
}

int av_logger_get_level() { return gLevelWord.load(std::memory_order_relaxed); }

bool av_logger_get_module_enable(int module) {
    return (module & gLevelWord.load(std::memory_order_relaxed) & 0xFFFF) == 0;
}

bool av_logger_get_enable(int level, int module) { return levelPasses(level) && av_logger_get_module_enable(module); }

void av_logger_vcprintf(int level, const char* tag, const void* object, const char* file, const char* function,
                        int line, const char* format, va_list args) {
    // Tested before formatting, so a suppressed message costs little. Module bits are not looked
    // at here; a caller that wants them honoured asks av_logger_get_enable() first, as
    // ScopeTrackLog does.
    if (!levelPasses(level) || !gHandle.load(std::memory_order_acquire)) return;
    char text[kTextSize];
    formatText(text, format, args);
    sendLine(tag, object, file, function, line, text);
}

void av_logger_cprintf(int level, const char* tag, const void* object, const char* file, const char* function,
                       int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    av_logger_vcprintf(level, tag, object, file, function, line, format, args);
    va_end(args);
}

void av_logger_nprintf(int index, const char* tag, const void* object, const char* file, const char* function,
                       int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    av_logger_vcprintf(levelForIndex(index), tag, object, file, function, line, format, args);
    va_end(args);
}

void av_logger_printf(int level, const char* tag, com::xq::zvm::AVOsWrapper* const* slot, int kind, int value,
                      const void* object, const char* file, const char* function, int line, const char* format,
                      ...) {
    if (!levelPasses(level)) return;
    const bool output = gHandle.load(std::memory_order_acquire) != nullptr;
    // A slot gets the message even without a handle; only when both are absent is the formatting
    // skipped.
    if (!slot && !output) return;
    char text[kTextSize];
    va_list args;
    va_start(args, format);
    formatText(text, format, args);
    va_end(args);
    // The text lives in this stack frame, so the pointer is valid only during the call.
    if (slot && *slot) (*slot)->reportLog(kind, value, text);
    if (output) sendLine(tag, object, file, function, line, text);
}

void av_logger_print_local(int, const char* tag, const char* line) {
    // The extra 64 bytes leave room for the tag: beside a full line of 1023 characters, the colon
    // and the line feed, 62 tag characters fit before the end is cut.
    char buffer[kLineSize + 64];
    snprintf(buffer, sizeof(buffer), "%s:%s\n", orEmpty(tag), orEmpty(line));
    systemLog(buffer);
}

void av_logger_set_sink(av_logger_sink_t sink) { gSink.store(sink, std::memory_order_release); }

namespace com {
namespace xq {
namespace zvm {
namespace utils {

namespace detail {
void resetLogger() {
    gLevelWord.store(kInitialLevelWord);
    gHandle.store(nullptr);
    gSink.store(nullptr);
}
} // namespace detail

namespace {
constexpr size_t kTextCapacity = 511; // text bytes after the mark, NUL included
}

// Decides once whether the object logs at all; a level lowered later does not revive it. Flag 1
// prints at construction and flag 2 at destruction: both give '{' and '}', 1 alone '^', 2 alone
// '$'.
ScopeTrackLog::ScopeTrackLog(unsigned char flags, int level, int module, unsigned long long object,
                             const char* file, const char* function, int line, const char* format, ...)
    : mDisabled(!av_logger_get_enable(level, module)),
      mText(mBuffer + 1),
      mFlags(flags),
      mLevel(level),
      mObject(object),
      mFile(file),
      mFunction(function),
      mLine(line) {
    std::memset(mBuffer, 0, sizeof(mBuffer));
    if (mDisabled) return;
    if (format) {
        va_list args;
        va_start(args, format);
        vsnprintf(mText, kTextCapacity, format, args); // at most 510 characters
        va_end(args);
    }
    if (mFlags & 1) emit((mFlags & 2) ? '{' : '^');
}

ScopeTrackLog::~ScopeTrackLog() {
    if (!mDisabled && (mFlags & 2)) emit((mFlags & 1) ? '}' : '$');
}

void ScopeTrackLog::append(const char* format, va_list args) {
    if (!format) return;
    size_t length = std::strlen(mText);
    // Separates messages with a dot, so "open" and "ok" become "open.ok". The bounds keep the dot
    // and the terminating zero inside the capacity; a full text drops further messages.
    if (length >= 1 && length <= kTextCapacity - 2) mText[length++] = '.';
    if (length < kTextCapacity - 1) vsnprintf(mText + length, kTextCapacity - length, format, args);
    mText[kTextCapacity - 1] = '\0';
}

void ScopeTrackLog::addMessage(const char* format, ...) {
    // Without flag 2 the destructor prints nothing, so the text is not gathered.
    if (mDisabled || !(mFlags & 2)) return;
    va_list args;
    va_start(args, format);
    append(format, args);
    va_end(args);
}

void ScopeTrackLog::flushMessage(const char* format, ...) {
    if (mDisabled) return;
    va_list args;
    va_start(args, format);
    append(format, args);
    va_end(args);
    // Also prints whatever was still pending, such as the constructor's text when flag 1 is not
    // set.
    emit('+');
}

void ScopeTrackLog::printMessage(char mark) {
    if (mDisabled) return;
    emit(mark);
}

void ScopeTrackLog::emit(char mark) {
    mBuffer[0] = mark;
    // The mark sits directly before mText, so one string carries both. Passing it through "%s"
    // keeps percent signs in the text from being formatted again.
    av_logger_cprintf(mLevel, "didi", reinterpret_cast<const void*>(static_cast<uintptr_t>(mObject)), mFile,
                      mFunction, mLine, "%s", mBuffer);
    // Empties the text so that the next mark prints only what was added since.
    std::memset(mBuffer, 0, sizeof(mBuffer));
}

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
