#pragma once

// Test helpers of the network transport: captured log lines and recorded
// network events.

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "network/libyqn/libnetwork/YQNURL.h"
#include "network/libyqn/libutil/YQNLog.h"

namespace yqntest {

// Captures the transport's log lines while alive (every level), then restores
// the default sink and level.
class LogCapture {
public:
    explicit LogCapture(int level = AV_LOG_TRACE) {
        std::lock_guard<std::mutex> lock(mutex());
        current() = this;
        yqn_av_log_set_level(level);
        yqn_av_log_set_callback(&LogCapture::sink);
    }
    ~LogCapture() {
        yqn_av_log_set_callback(&yqn_av_log_default_callback);
        yqn_av_log_set_level(AV_LOG_INFO);
        std::lock_guard<std::mutex> lock(mutex());
        current() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex());
        return lines_;
    }
    bool contains(const std::string& text) const {
        for (const std::string& line : lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::string all() const {
        std::string out;
        for (const std::string& line : lines()) out += line;
        return out;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static LogCapture*& current() {
        static LogCapture* c = nullptr;
        return c;
    }
    static void sink(void*, int level, const char* fmt, va_list vl) {
        char line[2048];
        vsnprintf(line, sizeof(line), fmt, vl);
        std::lock_guard<std::mutex> lock(mutex());
        if (current()) current()->lines_.push_back(std::to_string(level) + ":" + line);
    }
    std::vector<std::string> lines_;
};

struct NetEvent {
    int code;
    int64_t value;
    std::string text;
    bool hasText;
};

// Records the network events of the contexts whose log handle names it.
class EventRecorder {
public:
    uint64_t handle() { return reinterpret_cast<uint64_t>(this); }

    // A callback record whose net-info word reports here; set the context's
    // "log_handle" option to handle().
    static void callback(YQNURLContext* h, int code, int64_t value, const char* text) {
        EventRecorder* self = reinterpret_cast<EventRecorder*>(h->log_handle);
        if (!self) return;
        // 6017 carries the address of an int socket descriptor, not a text.
        const std::string copy = !text ? "" : code == 6017 ? std::to_string(*reinterpret_cast<const int*>(text)) : text;
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->events_.push_back(NetEvent{code, value, copy, text != nullptr});
    }

    std::vector<NetEvent> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<int> codes() const {
        std::vector<int> out;
        for (const NetEvent& e : events()) out.push_back(e.code);
        return out;
    }
    int count(int code) const {
        int n = 0;
        for (const NetEvent& e : events()) n += e.code == code;
        return n;
    }
    // The first event of a code; its code is 0 when absent.
    NetEvent first(int code) const {
        for (const NetEvent& e : events()) {
            if (e.code == code) return e;
        }
        return NetEvent{0, 0, "", false};
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<NetEvent> events_;
};

} // namespace yqntest
