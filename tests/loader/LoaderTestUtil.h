#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "loader/core/AVThread.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "tests/core/TestUtil.h"

namespace zvtest {

// A processor that counts its runs, remembers the thread that ran it and can
// hold a run at a gate until released.
class GatedProcessor : public com::xq::yqbkit::mdl2_utils::AVProcessor {
public:
    int process() override {
        std::function<void()> duringRun;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            ++mRuns;
            mTid = gettid();
            duringRun = mDuringRun;
            mCond.notify_all();
        }
        if (duringRun) duringRun();
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait(lock, [this] { return mOpen; });
        return 0;
    }
    void hold() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = false;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mCond.notify_all();
    }
    // Runs on the thread at the start of each run.
    void setDuringRun(std::function<void()> fn) {
        std::lock_guard<std::mutex> lock(mMutex);
        mDuringRun = std::move(fn);
    }
    bool waitRuns(int n) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, std::chrono::seconds(30), [&] { return mRuns >= n; });
    }
    int runs() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRuns;
    }
    int64_t tid() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTid;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mOpen = true;
    int mRuns = 0;
    int64_t mTid = 0;
    std::function<void()> mDuringRun;
};

// Holds a queue's thread in a closure from construction to destruction, so
// that no timer runs meanwhile.
class QueueGate {
public:
    explicit QueueGate(com::xq::zvm::mdlv2::MDLTimedEventQueue& queue) {
        com::xq::zvm::mdlv2::MDLEvent event;
        event.func = [this](void*) {
            std::unique_lock<std::mutex> lock(mMutex);
            mRunning = true;
            mCond.notify_all();
            mCond.wait(lock, [this] { return mReleased; });
            mLeft = true;
            mCond.notify_all();
            return 0;
        };
        queue.postEvent(event);
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait(lock, [this] { return mRunning; });
    }
    // Returns once the closure is done with this object.
    ~QueueGate() {
        std::unique_lock<std::mutex> lock(mMutex);
        mReleased = true;
        mCond.notify_all();
        mCond.wait(lock, [this] { return mLeft; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mRunning = false;
    bool mReleased = false;
    bool mLeft = false;
};

// The system id of a thread, found by running a processor on it once.
inline int64_t tidOf(com::xq::yqbkit::mdl2_utils::AVThread& thread) {
    GatedProcessor probe;
    thread.setProcessor(&probe);
    thread.start(true);
    probe.waitRuns(1);
    thread.stop();
    thread.setProcessor(nullptr);
    return probe.tid();
}

} // namespace zvtest
