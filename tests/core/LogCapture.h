#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/utils/AVLogger.h"

namespace zvtest {

// Captures the player logger's system-log lines for the duration of a test.
// Construction resets the logger and routes its sink here; destruction resets
// it again, back to syslog. Lines may come from any thread. The sink is a plain
// function, so the storage is shared: keep one instance alive at a time.
class LogCapture {
public:
    enum Output { kOutputOff, kOutputOn };

    explicit LogCapture(Output output = kOutputOff) {
        com::xq::zvm::utils::detail::resetLogger();
        take();
        av_logger_set_sink(&sink);
        if (output == kOutputOn) outputOn();
    }

    ~LogCapture() {
        com::xq::zvm::utils::detail::resetLogger();
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.lines.clear();
        s.onLine = nullptr;
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Sets a log handle, which is what switches line output on.
    void outputOn() { av_set_logger_handle(&dummyHandle); }

    // The lines captured since the last call, oldest first; clears them.
    std::vector<std::string> take() {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        return std::exchange(s.lines, {});
    }

    // Runs for each line just after it is stored, on the logging thread and
    // under the capture lock; what it records is safe to read after take().
    void onLine(std::function<void(const std::string&)> hook) {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.onLine = std::move(hook);
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> lines;
        std::function<void(const std::string&)> onLine;
    };

    static State& state() {
        static State s;
        return s;
    }

    static void sink(const char* text) {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.lines.emplace_back(text);
        if (s.onLine) s.onLine(s.lines.back());
    }

    static void dummyHandle(const char*, int) {}
};

} // namespace zvtest
