#pragma once

#include <cstdarg>
#include <cstdint>

namespace com {
namespace xq {
namespace zvm {
class AVOsWrapper;
}
} // namespace xq
} // namespace com

// The player's line logger. A line is printed when its level word reaches the
// threshold (the high 16 bits of the process-wide level word, signed) and a
// log handle has been set; the low 16 bits of the level word mask modules off.
// Lines read "<object,file,function,line>text" and go to the system log as
// "tag:line\n".

enum : int {
    AV_LOG_LEVEL_INFO = 0x2100000,
    AV_LOG_LEVEL_WARN = 0x3000000,
    AV_LOG_LEVEL_ERROR = 0x4000000,
};

using av_logger_handle_t = void (*)(const char* text, int level);
// Receives each finished system-log text ("tag:line\n").
using av_logger_sink_t = void (*)(const char* text);

void av_set_logger_output(int on);
// Switches output on; the handle itself is never called. Null is ignored.
void av_set_logger_handle(av_logger_handle_t handle);
// Takes a level word whose level part is at most AV_LOG_LEVEL_ERROR, mask included.
void av_set_logger_level(int word);
int av_logger_get_level();

bool av_logger_get_module_enable(int module);
bool av_logger_get_enable(int level, int module);

// The module mask is not consulted. A null format prints an empty text.
void av_logger_cprintf(int level, const char* tag, const void* object, const char* file, const char* function,
                       int line, const char* format, ...) __attribute__((format(printf, 7, 8)));
void av_logger_vcprintf(int level, const char* tag, const void* object, const char* file, const char* function,
                        int line, const char* format, va_list args) __attribute__((format(printf, 7, 0)));
// Also reports the text to the player's wrapper held in *slot (kind, value).
void av_logger_printf(int level, const char* tag, com::xq::zvm::AVOsWrapper* const* slot, int kind, int value,
                      const void* object, const char* file, const char* function, int line, const char* format,
                      ...) __attribute__((format(printf, 10, 11)));
// As av_logger_cprintf with the level taken from a small index (0..6).
void av_logger_nprintf(int index, const char* tag, const void* object, const char* file, const char* function,
                       int line, const char* format, ...) __attribute__((format(printf, 7, 8)));
// The system-log sink: "tag:line\n"; the level is not used.
void av_logger_print_local(int level, const char* tag, const char* line);

// Replaces the system-log sink (null restores syslog).
void av_logger_set_sink(av_logger_sink_t sink);

namespace com {
namespace xq {
namespace zvm {
namespace utils {

namespace detail {
// Back to the start-up state: level word 0x2000000, no handle, syslog; for tests.
void resetLogger();
} // namespace detail

// Logs entry and exit marks of a code region under tag "didi". Flags: bit 0
// logs at entry ('{' with bit 1, else '^'), bit 1 at exit ('}' with bit 0,
// else '$') with what was added meanwhile. Whether it is enabled is decided
// once, at construction.
class ScopeTrackLog {
public:
    ScopeTrackLog(unsigned char flags, int level, int module, unsigned long long object, const char* file,
                  const char* function, int line, const char* format, ...) __attribute__((format(printf, 9, 10)));
    ~ScopeTrackLog();
    ScopeTrackLog(const ScopeTrackLog&) = delete;
    ScopeTrackLog& operator=(const ScopeTrackLog&) = delete;

    void addMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void flushMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void printMessage(char mark);

private:
    void append(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    void emit(char mark);

    bool mDisabled;
    char mBuffer[512]; // the mark, then up to 510 characters of text and a NUL
    char* mText;
    unsigned char mFlags;
    int mLevel;
    unsigned long long mObject;
    const char* mFile;
    const char* mFunction;
    int mLine;
};

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
