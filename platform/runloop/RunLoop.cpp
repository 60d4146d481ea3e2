/*
 * Runs one-shot timers on the calling thread: run() claims a due timer by swapping its fire date
 * for kNever, calls it unlocked and scans again, or sleeps until the earliest date. Other threads
 * end that sleep by raising a generation counter under the loop's mutex. A timer owns a reference
 * to its loop, but the loop holds plain pointers, so a timer must be removed before it is
 * destroyed.
 */
#include "platform/runloop/RunLoop.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace zvplatform {
namespace runloop {

int64_t monotonicNow() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Timer::Timer(int64_t fireDate, Callback callback, void* info)
    : mFireDate(fireDate), mCallback(callback), mInfo(info) {}

Timer::~Timer() = default;

void Timer::setNextFireDate(int64_t fireDate) {
    // Stored before wake(), so the scan that follows sees the new date.
    mFireDate.store(fireDate, std::memory_order_release);
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard<std::mutex> lock(mLoopMutex);
        loop = mLoop;
    }
    if (loop) loop->wake();
}

std::shared_ptr<RunLoop> RunLoop::current() {
    thread_local std::shared_ptr<RunLoop> loop = std::make_shared<RunLoop>();
    return loop;
}

void RunLoop::wake() {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mGeneration;
    mCond.notify_all();
}

void RunLoop::stop() {
    std::lock_guard<std::mutex> lock(mMutex);
    mStopRequested = true;
    ++mGeneration;
    mCond.notify_all();
}

void RunLoop::addTimer(Timer* timer) {
    {
        std::lock_guard<std::mutex> lock(timer->mLoopMutex);
        timer->mLoop = shared_from_this();
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (std::find(mTimers.begin(), mTimers.end(), timer) == mTimers.end()) mTimers.push_back(timer);
    ++mGeneration;
    mCond.notify_all();
}

void RunLoop::removeTimer(Timer* timer) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mTimers.erase(std::remove(mTimers.begin(), mTimers.end(), timer), mTimers.end());
    }
    std::lock_guard<std::mutex> lock(timer->mLoopMutex);
    timer->mLoop.reset();
}

RunLoop::Result RunLoop::run(int64_t timeout) {
    const int64_t start = monotonicNow();
    // Compares before adding, so a huge timeout becomes kNever instead of overflowing.
    const int64_t deadline = timeout >= kNever - start ? kNever : start + timeout;
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        if (mStopRequested) {
            // Consumed here: one request ends one run.
            mStopRequested = false;
            return kStopped;
        }
        if (mTimers.empty()) return kFinished;
        const int64_t now = monotonicNow();
        // Fire the first due timer outside the lock; a re-arm that races with
        // the firing wins over it.
        Timer* due = nullptr;
        int64_t earliest = kNever;
        for (Timer* t : mTimers) {
            int64_t fire = t->nextFireDate();
            // If the date changed since it was read, the exchange fails and loads the current date
            // into `fire`, which then counts towards `earliest`.
            if (fire <= now && t->mFireDate.compare_exchange_strong(fire, kNever)) {
                due = t;
                break;
            }
            earliest = std::min(earliest, fire);
        }
        if (due) {
            lock.unlock();
            due->mCallback(due, due->mInfo);
            lock.lock();
            // Rescans from the top, because the callback may have changed the timers or requested
            // a stop.
            continue;
        }
        // Checked after the due timers, so run(0) still fires those before returning.
        if (now >= deadline) return kTimedOut;
        const int64_t wakeAt = std::min(earliest, deadline);
        // Read under the lock that wake() needs, so no change can slip in between the scan and the
        // wait.
        const uint64_t generation = mGeneration;
        auto changed = [&] { return mGeneration != generation; };
        if (wakeAt == kNever) {
            mCond.wait(lock, changed);
        } else {
            const auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(wakeAt));
            mCond.wait_until(lock, until, changed);
        }
    }
}

} // namespace runloop
} // namespace zvplatform
