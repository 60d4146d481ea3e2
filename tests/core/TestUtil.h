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

// The kernel's state of a thread of this process: 'R' running, 'S' waiting,
// ...; 0 once it is gone.
inline char threadState(int64_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')'); // the name may hold spaces and parentheses
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

// Waits until the thread waits in the kernel. A thread that announced itself
// right before a blocking call is then inside it: the positive sign that the
// moment to check that it has not got through yet has come.
inline bool waitUntilBlocked(int64_t tid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return waitUntil([tid] { return threadState(tid) == 'S'; }, limit);
}

} // namespace zvtest
