/*
 * Worker threads share one task queue. enqueue appends under the mutex and signals; run pops under
 * the same mutex but calls the task after releasing it, so tasks run side by side and may queue
 * more work themselves. The destructor raises the stop flag, wakes the workers and joins them once
 * the queue is drained.
 */
#include "logger/ZVVideoEngineThreadPool.h"

#include <pthread.h>

#include "base/BaseLog.h"
#include "logger/ZVVideoEventUploadManager.h"

namespace ondrix {
namespace zvvideoengine {

ZVVideoEngineThreadPool* ZVVideoEngineThreadPool::getInstance() {
    // Made first, so it is destroyed after the pool's workers ended.
    ZVVideoEventUploadManager::getInstance();
    static ZVVideoEngineThreadPool pool;
    return &pool;
}

std::string ZVVideoEngineThreadPool::workerName(int index) {
    return "ZVVideoEngineThreadPoolWorker" + std::to_string(index + 1);
}

std::string ZVVideoEngineThreadPool::workerOsName(int index) { return "ZVVEngWorker" + std::to_string(index + 1); }

ZVVideoEngineThreadPool::ZVVideoEngineThreadPool() {
    // Started in the body, because mWorkers is declared before the queue, mutex and condition that
    // the threads use at once.
    for (int i = 0; i < kWorkerCount; ++i) mWorkers.emplace_back([this, i] { run(i); });
}

ZVVideoEngineThreadPool::~ZVVideoEngineThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStop = true;
    }
    mCondition.notify_all();
    for (std::thread& t : mWorkers) {
        if (t.joinable()) t.join();
    }
}

void ZVVideoEngineThreadPool::enqueue(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStop || mTasks.size() >= kMaxQueued) return;
        mTasks.push_back(std::move(task));
    }
    mCondition.notify_one();
}

void ZVVideoEngineThreadPool::run(int index) {
    const std::string name = workerName(index);
    // Linux rejects thread names above 15 characters: "ZVVEngWorker1" has 13, the log name far
    // more.
    pthread_setname_np(pthread_self(), workerOsName(index).c_str());
    ZVE_LOGI(this, "%s start", name.c_str());
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mCondition.wait(lock, [this] { return mStop || !mTasks.empty(); });
            if (mTasks.empty()) break; // stopping, nothing left
            task = std::move(mTasks.front());
            mTasks.pop_front();
        }
        task();
    }
}

} // namespace zvvideoengine
} // namespace ondrix
