#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace zvtest {

// Polls `done` until it holds or a generous limit passes; true when it held.
template <class Pred>
bool waitUntil(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The system's name of a thread of this process ("" once it is gone).
inline std::string threadComm(int64_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

inline bool threadExists(int64_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    return in.good();
}

} // namespace zvtest
