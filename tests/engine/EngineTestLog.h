#pragma once

// Captures the engine log sink's lines for the tests of this executable.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/BaseLog.h"

namespace zvtest {

class EngineLogCapture {
public:
    static EngineLogCapture& instance() {
        static EngineLogCapture capture;
        return capture;
    }
    // Routes the sink here (every level) for the rest of the process.
    static void install() {
        static std::once_flag once;
        std::call_once(once, [] { setEngineLogCallback(&EngineLogCapture::sink, 0); });
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }
    bool contains(const std::string& part) {
        std::lock_guard<std::mutex> lock(mMutex);
        return std::any_of(mLines.begin(), mLines.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.clear();
    }

private:
    static void sink(const char* text, int) {
        EngineLogCapture& c = instance();
        std::lock_guard<std::mutex> lock(c.mMutex);
        c.mLines.emplace_back(text != nullptr ? text : "");
    }
    std::mutex mMutex;
    std::vector<std::string> mLines;
};

} // namespace zvtest
