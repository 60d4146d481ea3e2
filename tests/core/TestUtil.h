#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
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

// The threads of this process that the system knows by that name.
inline std::set<int64_t> threadsNamed(const std::string& name) {
    std::set<int64_t> tids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return tids;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int64_t tid = std::strtoll(entry->d_name, nullptr, 10);
        if (threadComm(tid) == name) tids.insert(tid);
    }
    closedir(dir);
    return tids;
}

// How often a thread of this process went to sleep of its own accord (its
// wake-ups); -1 once it is gone.
inline long voluntarySwitches(int64_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::strtol(line.c_str() + 24, nullptr, 10);
    }
    return -1;
}

// Waits until the thread waits in the kernel. A thread that announced itself
// right before a blocking call is then inside it: the positive sign that the
// moment to check that it has not got through yet has come.
inline bool waitUntilBlocked(int64_t tid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return waitUntil([tid] { return threadState(tid) == 'S'; }, limit);
}

} // namespace zvtest
