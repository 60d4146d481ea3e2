#pragma once

// The process-wide pool of two workers that build and hand over events, so
// that this never runs on the host's or the engine looper's thread.
//
// Tasks run in FIFO order of their start, two at a time. At process exit
// the pool stops taking tasks, runs every task already queued, and joins
// its workers; the upload manager is made before the pool, so it outlives
// the workers.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ondrix {
namespace zvvideoengine {

class ZVVideoEngineThreadPool {
public:
    static constexpr int kWorkerCount = 2;
    static constexpr size_t kMaxQueued = 2147483647;

    // The pool; the first call starts its workers. Any thread.
    static ZVVideoEngineThreadPool* getInstance();

    // Queues f(args...) unless the pool is stopping or the queue is full
    // (then the task is dropped). Any thread.
    template <class F, class... Args>
    void addTask(F&& f, Args&&... args) {
        enqueue(std::bind(std::forward<F>(f), std::forward<Args>(args)...));
    }

    // "ZVVideoEngineThreadPoolWorker<index + 1>", the name in logs; the OS
    // gets the short name "ZVVEngWorker<index + 1>".
    static std::string workerName(int index);
    static std::string workerOsName(int index);

    // A pool of its own, stopped by its destructor (for tests).
    ZVVideoEngineThreadPool();
    ~ZVVideoEngineThreadPool();
    ZVVideoEngineThreadPool(const ZVVideoEngineThreadPool&) = delete;
    ZVVideoEngineThreadPool& operator=(const ZVVideoEngineThreadPool&) = delete;

private:
    void enqueue(std::function<void()> task);
    void run(int index);

    std::vector<std::thread> mWorkers;
    std::deque<std::function<void()>> mTasks;
    std::mutex mMutex;
    std::condition_variable mCondition;
    bool mStop = false;
};

} // namespace zvvideoengine
} // namespace ondrix
