/*
 * Carries log messages to a replaceable sink, and numeric events to a separate information
 * callback. The usual path runs through yqn_av_logx, which applies the object's level offset, to
 * yqn_av_vlog, which calls the installed sink. The default sink filters by level, formats four
 * parts, folds repeated lines and writes to stderr, with its state held under one mutex. Level,
 * flags, sink and callback are atomics, each read on its own, so they can be changed while other
 * threads log.
 */
#include "network/libyqn/libutil/YQNLog.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/bprint.h>
#include <libavutil/common.h>
#include <libavutil/version.h>
}

namespace {

std::atomic<int> gLevel{AV_LOG_INFO};
std::atomic<int> gFlags{0};
std::atomic<YQNLogSink> gSink{&yqn_av_log_default_callback};
std::atomic<YQNInfoCallback> gInfo{nullptr};

// State of the default sink, guarded by its mutex.
struct DefaultSinkState {
    std::mutex mutex;
    // Nonzero when the next message starts a new line and so gets its prefixes.
    int printPrefix = 1;
    int repeatCount = 0;
    char previous[1024] = {0};
    int colour = -1; // -1 undecided, 0 off, 1 sixteen colours, 256
    int isTerminal = -1;
};

DefaultSinkState& sinkState() {
    static DefaultSinkState* state = new DefaultSinkState; // outlives exit: threads may log late
    return *state;
}

const char* levelName(int level) {
    switch (level) {
    case AV_LOG_QUIET: return "quiet";
    case AV_LOG_PANIC: return "panic";
    case AV_LOG_FATAL: return "fatal";
    case AV_LOG_ERROR: return "error";
    case AV_LOG_WARNING: return "warning";
    case AV_LOG_INFO: return "info";
    case AV_LOG_VERBOSE: return "verbose";
    case AV_LOG_DEBUG: return "debug";
    case AV_LOG_TRACE: return "trace";
    default: return "";
    }
}

// The four parts of a line: parent prefix, object prefix, level name, message.
void formatParts(void* obj, int level, const char* fmt, va_list vl, AVBPrint part[4], int* printPrefix) {
    // A non-null object must begin with a pointer to its AVClass.
    const AVClass* cls = obj ? *static_cast<const AVClass**>(obj) : nullptr;
    av_bprint_init(&part[0], 0, AV_BPRINT_SIZE_AUTOMATIC);
    av_bprint_init(&part[1], 0, AV_BPRINT_SIZE_AUTOMATIC);
    av_bprint_init(&part[2], 0, AV_BPRINT_SIZE_AUTOMATIC);
    // Only the message part may grow, up to 65536 bytes; the prefixes stay in the fixed buffer
    // inside AVBPrint. The caller finalizes all four.
    av_bprint_init(&part[3], 0, 65536);
    if (*printPrefix && cls) {
        if (cls->parent_log_context_offset) {
            const AVClass** parent =
                *reinterpret_cast<const AVClass***>(static_cast<uint8_t*>(obj) + cls->parent_log_context_offset);
            if (parent && *parent) {
                av_bprintf(&part[0], "[%s @ %p] ", (*parent)->item_name(parent), static_cast<void*>(parent));
            }
        }
        av_bprintf(&part[1], "[%s @ %p] ", cls->item_name(obj), obj);
    }
    if (*printPrefix && level > AV_LOG_QUIET && (gFlags.load(std::memory_order_relaxed) & YQN_LOG_PRINT_LEVEL)) {
        av_bprintf(&part[2], "[%s] ", levelName(level));
    }
    av_vbprintf(&part[3], fmt, vl);
    // An entirely empty result leaves printPrefix as it was. Otherwise the message's last
    // character decides: after a line break the next message gets prefixes, after plain text it
    // continues the line. A truncated message has len beyond size and counts as unfinished.
    if (*part[0].str || *part[1].str || *part[2].str || *part[3].str) {
        const char last = part[3].len && part[3].len <= part[3].size ? part[3].str[part[3].len - 1] : 0;
        *printPrefix = last == '\n' || last == '\r';
    }
}

void sanitize(char* line) {
    for (; *line; ++line) {
        const unsigned char c = static_cast<unsigned char>(*line);
        // The controls from backspace to carriage return (0x08 to 0x0D) stay, and so do bytes from
        // 0x20 up, UTF-8 included; others, such as the escape byte 0x1B, become question marks.
        if (c < 0x08 || (c > 0x0D && c < 0x20)) *line = '?';
    }
}

void decideColour(DefaultSinkState& state) {
    const char* term = getenv("TERM");
    state.isTerminal = isatty(2) ? 1 : 0;
    // The variables that forbid colour win over those that force it; without either, colour needs
    // TERM and a terminal on stderr.
    if (getenv("AV_LOG_FORCE_NOCOLOR") || getenv("NO_COLOR")) {
        state.colour = 0;
    } else if (getenv("AV_LOG_FORCE_COLOR") || (term && state.isTerminal)) {
        state.colour = 1;
        if (getenv("AV_LOG_FORCE_256COLOR") || (term && strstr(term, "256color"))) state.colour = 256;
    } else {
        state.colour = 0;
    }
}

// Colour by level: panic, fatal, error, warning, info, verbose, debug, trace.
int levelColour(int level) {
    static const int table[] = {41, 31, 31, 33, 0, 32, 32, 36};
    // Levels step by eight: error, 16, gives index 2 and colour 31; info, 32, gives index 4 and 0,
    // meaning uncoloured. Negative levels clip to the first entry.
    const int index = av_clip(level >> 3, 0, 7);
    return table[index];
}

void writePart(DefaultSinkState& state, int level, const char* text) {
    if (!*text) return;
    const int colour = state.colour > 0 ? levelColour(level) : 0;
    if (colour) {
        fprintf(stderr, "\033[%dm%s\033[0m", colour, text);
    } else {
        fputs(text, stderr);
    }
}

} // namespace

extern "C" {

void yqn_av_log_set_level(int level) { gLevel.store(level, std::memory_order_relaxed); }
int yqn_av_log_get_level(void) { return gLevel.load(std::memory_order_relaxed); }
void yqn_av_log_set_flags(int flags) { gFlags.store(flags, std::memory_order_relaxed); }
int yqn_av_log_get_flags(void) { return gFlags.load(std::memory_order_relaxed); }
void yqn_av_log_set_callback(YQNLogSink sink) { gSink.store(sink, std::memory_order_relaxed); }

void yqn_av_log_default_callback(void* obj, int level, const char* fmt, va_list vl) {
    // Bits above the low byte are dropped from a nonnegative level, so 0x118 counts as 0x18, a
    // warning. Negative levels are kept whole.
    const int plain = level >= 0 ? (level & 0xff) : level;
    if (plain > yqn_av_log_get_level()) return;
    DefaultSinkState& state = sinkState();
    std::lock_guard<std::mutex> lock(state.mutex);
    AVBPrint part[4];
    char line[1024];
    formatParts(obj, plain, fmt, vl, part, &state.printPrefix);
    // This joined copy, cut at 1023 characters, serves the repeat check; the parts themselves are
    // printed below.
    snprintf(line, sizeof(line), "%s%s%s%s", part[0].str, part[1].str, part[2].str, part[3].str);
    if (state.isTerminal < 0) decideColour(state);
    const size_t len = strlen(line);
    // A repeat needs the flag and a nonempty line that does not end in a carriage return. It is
    // counted, not printed; on a terminal the count is redrawn in place.
    if ((yqn_av_log_get_flags() & YQN_LOG_SKIP_REPEATED) && !strcmp(line, state.previous) && len &&
        line[len - 1] != '\r') {
        ++state.repeatCount;
        if (state.isTerminal) fprintf(stderr, "    Last message repeated %d times\r", state.repeatCount);
    } else {
        // A different line first ends the count with a newline, so the total stays visible.
        if (state.repeatCount > 0) {
            fprintf(stderr, "    Last message repeated %d times\n", state.repeatCount);
            state.repeatCount = 0;
        }
        memcpy(state.previous, line, len + 1);
        for (AVBPrint& p : part) {
            if (av_bprint_is_complete(&p)) sanitize(p.str);
            writePart(state, plain, p.str);
        }
    }
    for (AVBPrint& p : part) av_bprint_finalize(&p, nullptr);
}

void yqn_av_vlog(void* obj, int level, const char* fmt, va_list vl) {
    // Loaded once, so the pointer tested is the one called even if another thread changes the
    // sink. A null sink drops the message.
    const YQNLogSink sink = gSink.load(std::memory_order_relaxed);
    if (sink) sink(obj, level, fmt, vl);
}

void yqn_av_logx(void* obj, int level, const char* fmt, ...) {
    const AVClass* cls = obj ? *static_cast<const AVClass**>(obj) : nullptr;
    // The offset field is read only from classes of version 50.15.2 or later, and levels below
    // fatal are not shifted. With an offset of 8 an error, 16, is logged as a warning, 24.
    if (cls && cls->version >= (50 << 16 | 15 << 8 | 2) && cls->log_level_offset_offset && level >= AV_LOG_FATAL) {
        level += *reinterpret_cast<int*>(static_cast<uint8_t*>(obj) + cls->log_level_offset_offset);
    }
    va_list vl;
    va_start(vl, fmt);
    yqn_av_vlog(obj, level, fmt, vl);
    va_end(vl);
}

void yqn_av_ll(void* obj, int level, const char* file, const char* function, int line, const char* fmt, ...) {
    // This test sees the level before the object's offset is added, so an offset cannot bring back
    // a message refused here.
    if (level > yqn_av_log_get_level()) return;
    char message[YQN_LOG_LINE_MAX];
    va_list vl;
    va_start(vl, fmt);
    vsnprintf(message, sizeof(message), fmt, vl);
    va_end(vl);
    yqn_av_logx(obj, level, "<%s %s %d> %s", file, function, line, message);
}

void yqn_av_log_extern(YQNURLContext* h, YQNNetInfoCallback callback, int level, int code, const char* file,
                       const char* function, int line, const char* fmt, ...) {
    char message[YQN_LOG_LINE_MAX];
    char report[YQN_LOG_LINE_MAX];
    va_list vl;
    va_start(vl, fmt);
    vsnprintf(message, sizeof(message), fmt, vl);
    va_end(vl);
    // Errors go to the callback alone and not to the sink; other levels go to the sink alone.
    if (level == AV_LOG_ERROR) {
        if (callback) {
            if (snprintf(report, sizeof(report), "<%s,%s,%d>%s\n", file, function, line, message) < 0) return;
            // report lives on this stack frame, so a callback that keeps the text must copy it.
            callback(h, code, AV_LOG_ERROR, report);
        }
        return;
    }
    yqn_av_logx(h, level, "<%s %s %d> %s\n", file, function, line, message);
}

// print_prefix carries the line state between calls and belongs to the caller. The result is the
// full length, so a value of line_size or more means the line was cut.
int yqn_av_log_format_line(void* obj, int level, const char* fmt, va_list vl, char* line, int line_size,
                           int* print_prefix) {
    AVBPrint part[4];
    formatParts(obj, level, fmt, vl, part, print_prefix);
    const int ret = snprintf(line, line_size, "%s%s%s%s", part[0].str, part[1].str, part[2].str, part[3].str);
    for (AVBPrint& p : part) av_bprint_finalize(&p, nullptr);
    return ret;
}

const char* yqn_av_default_item_name(void* obj) { return (*static_cast<const AVClass**>(obj))->class_name; }

uint64_t yqn_av_log_handle(void* obj) {
    if (!obj) return 0;
    // The cast is unchecked: the object's class must be a YQNAVClass.
    const YQNAVClass* cls = *static_cast<const YQNAVClass**>(obj);
    return cls && cls->log_handle ? cls->log_handle(obj) : 0;
}

static void missingFeature(void* obj, const char* fmt, va_list vl, int wantSample) {
    // This uses up vl, so the texts that follow take no arguments from it.
    yqn_av_vlog(obj, AV_LOG_WARNING, fmt, vl);
    YQN_LL(obj, AV_LOG_WARNING, "YQNLog",
           " is not implemented; a newer FFmpeg may support it.\n");
    if (wantSample) {
        YQN_LL(obj, AV_LOG_WARNING, "YQNLog",
               "If you want to help, send a sample of this file to the FFmpeg developers.\n");
    }
}

void yqn_avpriv_request_sample(void* obj, const char* fmt, ...) {
    va_list vl;
    va_start(vl, fmt);
    missingFeature(obj, fmt, vl, 1);
    va_end(vl);
}

void yqn_avpriv_report_missing_feature(void* obj, const char* fmt, ...) {
    va_list vl;
    va_start(vl, fmt);
    missingFeature(obj, fmt, vl, 0);
    va_end(vl);
}

void yqn_av_info_set_callback(YQNInfoCallback callback) { gInfo.store(callback, std::memory_order_relaxed); }

void yqn_av_info(uint64_t handle, int code, int64_t value, const char* text, int64_t extra1, int64_t extra2) {
    const YQNInfoCallback callback = gInfo.load(std::memory_order_relaxed);
    if (callback) callback(handle, code, value, text, extra1, extra2);
}

// Writes straight to stdout: level, flags and sink play no part, and the first two arguments are
// ignored.
void yqn_logger_nprintf(int, const char*, const void* obj, const char* file, const char* function, int line,
                        const char* fmt, ...) {
    char message[YQN_LOG_LINE_MAX];
    va_list vl;
    va_start(vl, fmt);
    vsnprintf(message, sizeof(message), fmt, vl);
    va_end(vl);
    fprintf(stdout, "<%p,%s,%s,%d>%s\n", obj, file, function, line, message);
}

} // extern "C"
