#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zvplatform {
namespace runloop {

// Times are nanoseconds on the monotonic clock.
constexpr int64_t kNever = INT64_MAX;
int64_t monotonicNow();

class RunLoop;

// A one-shot timer: it fires once when its fire date passes and then waits
// for the next fire date. Any thread may re-arm it.
class Timer {
public:
    using Callback = void (*)(Timer* timer, void* info);

    Timer(int64_t fireDate, Callback callback, void* info);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void setNextFireDate(int64_t fireDate);
    int64_t nextFireDate() const { return mFireDate.load(std::memory_order_acquire); }

private:
    friend class RunLoop;
    std::atomic<int64_t> mFireDate;
    Callback mCallback;
    void* mInfo;
    std::mutex mLoopMutex;
    std::shared_ptr<RunLoop> mLoop; // the loop it is scheduled on, if any
};

// A thread's run loop: sleeps on one condition variable until a timer is due
// or it is stopped. It never wakes while idle.
class RunLoop : public std::enable_shared_from_this<RunLoop> {
public:
    enum Result {
        kFinished = 1,  // nothing scheduled
        kStopped = 2,   // stop() was called
        kTimedOut = 3,  // the time limit passed
    };

    // The calling thread's run loop, made on first use.
    static std::shared_ptr<RunLoop> current();

    // Runs timers on the calling thread until stopped or `timeout` ns passed.
    // A stop() that came while the loop was not running ends the next run at once.
    Result run(int64_t timeout);
    // Ends the current or next run; any thread.
    void stop();

    void addTimer(Timer* timer);
    void removeTimer(Timer* timer);

private:
    friend class Timer;
    void wake();

    std::mutex mMutex;
    std::condition_variable mCond; // waits on the steady clock
    uint64_t mGeneration = 0;
    bool mStopRequested = false;
    std::vector<Timer*> mTimers;
};

} // namespace runloop
} // namespace zvplatform
