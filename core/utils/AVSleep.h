#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>
#include <ctime>

namespace com {
namespace xq {
namespace zvm {
namespace utils {

class AVState;

// Timed waits on a POSIX condition variable. Deadlines are taken from the
// monotonic clock and the wait is made against that clock whatever clock the
// condition was initialised with, so a change of the system time neither
// lengthens nor shortens a pending wait.

// Initialises cond for waits against the monotonic clock
// (pthread_condattr_setclock(CLOCK_MONOTONIC)); returns pthread_cond_init's result.
int av_cond_init_monotonic(pthread_cond_t* cond);

// The absolute deadline of a wait of ms milliseconds (us microseconds)
// starting at the instant nowSec s + nowUs µs. Seconds = nowSec + ms / 1000,
// microseconds = (ms % 1000) * 1000 + nowUs, carried into the seconds when
// they reach 1,000,000; nanoseconds = microseconds * 1000.
timespec av_wait_deadline_ms(int64_t nowSec, int64_t nowUs, long long ms);
timespec av_wait_deadline_us(int64_t nowSec, int64_t nowUs, long long us);
// The same from the monotonic clock's current time (microsecond resolution).
timespec av_wait_deadline_ms(long long ms);
timespec av_wait_deadline_us(long long us);

// The caller holds mutex. ms <= 0: one untimed wait; otherwise one wait up to
// now + ms. Returns the wait's result: 0 when woken (or spuriously), ETIMEDOUT
// when the time ran out.
int av_cond_wait_for(pthread_cond_t* cond, pthread_mutex_t* mutex, long long ms);
// The same with a time-out in microseconds.
int av_cond_wait_for_us(pthread_cond_t* cond, pthread_mutex_t* mutex, long long us);

// ms <= 0: waits on the semaphore and returns sem_wait's result. A positive
// time-out is not supported: returns -1 at once without touching sem.
int av_sem_wait_for(sem_t* sem, long long ms);

// A plain, non-recursive mutex.
class PthreadMutex {
public:
    PthreadMutex() = default;
    PthreadMutex(const PthreadMutex&) = delete;
    PthreadMutex& operator=(const PthreadMutex&) = delete;
    ~PthreadMutex();

    // 0 on success, -1 on failure.
    int lock();
    int trylock();
    // pthread_mutex_unlock's result.
    int unlock();
    pthread_mutex_t* native() { return &mMutex; }

private:
    pthread_mutex_t mMutex = PTHREAD_MUTEX_INITIALIZER;
};

// A condition with a signalled flag, so that a wait returns only after a
// signal, and two guard words around it: when either no longer holds
// kGuard (the object was overwritten), it neither waits nor wakes anyone.
// Every operation is called with the mutex held.
class PthreadCond {
public:
    static constexpr uint32_t kGuard = 0x55555555u;
    // Result of a timed wait that ran out.
    static constexpr int kTimedOut = -241;

    PthreadCond() = default;
    PthreadCond(const PthreadCond&) = delete;
    PthreadCond& operator=(const PthreadCond&) = delete;
    ~PthreadCond();

    // Sets the signalled flag; wakes one waiter when intact.
    void signal(PthreadMutex& mutex);
    // Waits until signalled (ignoring wake-ups without a signal), then clears
    // the flag. Does not wait when not intact.
    void wait(PthreadMutex& mutex);
    // As wait(mutex), each single wait bounded by ms (ms <= 0: untimed); a
    // wake-up without a signal starts the full time-out again. Returns 0 after
    // a signal, kTimedOut (flag left as it is) when a wait ran out, -1 at once
    // when not intact.
    int wait(PthreadMutex& mutex, long long ms);

    bool intact() const { return mGuardHead == kGuard && mGuardTail == kGuard; }
    bool signalled() const { return mSignalled; }

private:
    uint32_t mGuardHead = kGuard;
    pthread_cond_t mCond = PTHREAD_COND_INITIALIZER;
    bool mSignalled = false;
    uint32_t mGuardTail = kGuard;
};

// The interruptible sleeper that module loops inherit (often as a virtual
// base). sleep() takes the sleeper's mutex itself; wait() expects the caller
// to hold it (lock it with sleepLock()), so the caller can test its own
// conditions and wait without a gap. The mutex guards both flags.
class AVSleep {
public:
    AVSleep();
    AVSleep(const AVSleep&) = delete;
    AVSleep& operator=(const AVSleep&) = delete;
    virtual ~AVSleep();

    // Sleeps up to ms milliseconds unless woken, only when state is null or
    // started (3); otherwise, or for ms <= 0, returns at once. Neither reads
    // nor clears a pending wake. Returns 0.
    virtual int sleep(long long ms, AVState* state);
    // Wakes a sleeper that waits; otherwise leaves a wake pending that makes
    // the next wait() return at once.
    virtual void wakeup2();

    // The same as sleep() in microseconds.
    int sleep_us(long long us, AVState* state);
    // The caller holds the sleeper's mutex. Waits up to ms unless a wake is
    // pending; in every case clears the pending wake. Returns 0.
    int wait(long long ms);
    // Wakes a sleeper that waits; a wake-up while nobody waits is lost.
    void wakeup();

    void sleepLock() { pthread_mutex_lock(&mSleepMutex); }
    void sleepUnlock() { pthread_mutex_unlock(&mSleepMutex); }

protected:
    pthread_mutex_t mSleepMutex;
    pthread_cond_t mSleepCond;
    bool mSleepWaiting = false;     // a thread is inside a wait
    bool mSleepWakePending = false; // a wakeup2() arrived while nobody waited

private:
    int sleepFor(long long amount, AVState* state, bool micro);
};

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
