/*
 * Turns relative time-outs into absolute monotonic deadlines and builds a condition wrapper and an
 * interruptible sleeper on them. A clock reading is split into seconds and microseconds, the
 * time-out is added, and the resulting deadline goes to pthread_cond_clockwait. Both classes pair
 * their condition with flags guarded by a mutex: PthreadCond and AVSleep::wait() expect the caller
 * to hold it, while sleepFor() and the two wake-ups lock it themselves.
 */
#include "core/utils/AVSleep.h"

#include <cerrno>

#include "core/zvm/AVSource.h"

namespace com {
namespace xq {
namespace zvm {
namespace utils {

namespace {

constexpr int64_t kUsPerSecond = 1000000;

void monotonicNow(int64_t& sec, int64_t& us) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    sec = ts.tv_sec;
    us = ts.tv_nsec / 1000;
}

timespec makeDeadline(int64_t sec, int64_t us) {
    // One carry is enough while nowUs is below 1,000,000, since the sum then stays below
    // 2,000,000. Example: 10 s 700000 µs plus 1500 ms gives 11 s 1200000 µs, carried to 12 s
    // 200000 µs. Uncarried, tv_nsec would reach 1e9 and the wait would fail with EINVAL.
    if (us >= kUsPerSecond) {
        sec += 1;
        us -= kUsPerSecond;
    }
    timespec ts;
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(us * 1000);
    return ts;
}

int waitUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec& deadline) {
    // Measured against the monotonic clock whatever clock cond was made with.
    return pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &deadline);
}

} // namespace

int av_cond_init_monotonic(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    const int rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

timespec av_wait_deadline_ms(int64_t nowSec, int64_t nowUs, long long ms) {
    return makeDeadline(nowSec + ms / 1000, (ms % 1000) * 1000 + nowUs);
}

timespec av_wait_deadline_us(int64_t nowSec, int64_t nowUs, long long us) {
    return makeDeadline(nowSec + us / kUsPerSecond, us % kUsPerSecond + nowUs);
}

timespec av_wait_deadline_ms(long long ms) {
    int64_t sec, us;
    monotonicNow(sec, us);
    return av_wait_deadline_ms(sec, us, ms);
}

timespec av_wait_deadline_us(long long us) {
    int64_t sec, nowUs;
    monotonicNow(sec, nowUs);
    return av_wait_deadline_us(sec, nowUs, us);
}

int av_cond_wait_for(pthread_cond_t* cond, pthread_mutex_t* mutex, long long ms) {
    if (ms <= 0) return pthread_cond_wait(cond, mutex);
    return waitUntil(cond, mutex, av_wait_deadline_ms(ms));
}

int av_cond_wait_for_us(pthread_cond_t* cond, pthread_mutex_t* mutex, long long us) {
    if (us <= 0) return pthread_cond_wait(cond, mutex);
    return waitUntil(cond, mutex, av_wait_deadline_us(us));
}

int av_sem_wait_for(sem_t* sem, long long ms) {
    if (ms > 0) return -1;
    return sem_wait(sem);
}

// PthreadMutex

PthreadMutex::~PthreadMutex() { pthread_mutex_destroy(&mMutex); }

int PthreadMutex::lock() { return pthread_mutex_lock(&mMutex) == 0 ? 0 : -1; }

// A mutex that is merely busy also gives -1, the same as an error.
int PthreadMutex::trylock() { return pthread_mutex_trylock(&mMutex) == 0 ? 0 : -1; }

int PthreadMutex::unlock() { return pthread_mutex_unlock(&mMutex); }

// PthreadCond

PthreadCond::~PthreadCond() { pthread_cond_destroy(&mCond); }

void PthreadCond::signal(PthreadMutex&) {
    // The flag is no counter: two signals before a wait release one wait.
    mSignalled = true;
    if (intact()) pthread_cond_signal(&mCond);
}

void PthreadCond::wait(PthreadMutex& mutex) {
    while (!mSignalled && intact()) pthread_cond_wait(&mCond, mutex.native());
    // The first waiter to leave consumes the signal; another one woken with it finds the flag
    // clear and waits on.
    mSignalled = false;
}

int PthreadCond::wait(PthreadMutex& mutex, long long ms) {
    if (!intact()) return -1;
    if (ms <= 0) {
        wait(mutex);
        return 0;
    }
    int rc = 0;
    while (!mSignalled) {
        // A fresh deadline per wait: a wake-up without a signal starts the
        // full time-out again.
        rc = av_cond_wait_for(&mCond, mutex.native(), ms);
        // Leaves before the flag is cleared, so a signal that came just as the time ran out still
        // satisfies the next wait.
        if (rc == ETIMEDOUT) return kTimedOut;
        if (rc != 0 || !intact()) break;
    }
    mSignalled = false;
    return rc;
}

// AVSleep

AVSleep::AVSleep() {
    pthread_mutex_init(&mSleepMutex, nullptr);
    av_cond_init_monotonic(&mSleepCond);
}

AVSleep::~AVSleep() {
    pthread_cond_destroy(&mSleepCond);
    pthread_mutex_destroy(&mSleepMutex);
}

int AVSleep::sleepFor(long long amount, AVState* state, bool micro) {
    // Zero must stop here, because av_cond_wait_for would take it as a wait without limit.
    if (amount <= 0) return 0;
    pthread_mutex_lock(&mSleepMutex);
    // Tested under the mutex: a thread that changes the state and then calls wakeup() either is
    // seen here or finds the sleeper already waiting.
    if (state == nullptr || state->getState() == AVState::kStarted) {
        mSleepWaiting = true;
        if (micro) {
            av_cond_wait_for_us(&mSleepCond, &mSleepMutex, amount);
        } else {
            av_cond_wait_for(&mSleepCond, &mSleepMutex, amount);
        }
        mSleepWaiting = false;
    }
    pthread_mutex_unlock(&mSleepMutex);
    return 0;
}

int AVSleep::sleep(long long ms, AVState* state) { return sleepFor(ms, state, false); }

int AVSleep::sleep_us(long long us, AVState* state) { return sleepFor(us, state, true); }

int AVSleep::wait(long long ms) {
    if (ms > 0 && !mSleepWakePending) {
        mSleepWaiting = true;
        av_cond_wait_for(&mSleepCond, &mSleepMutex, ms);
        mSleepWaiting = false;
    }
    mSleepWakePending = false;
    return 0;
}

void AVSleep::wakeup() {
    pthread_mutex_lock(&mSleepMutex);
    if (mSleepWaiting) pthread_cond_signal(&mSleepCond);
    pthread_mutex_unlock(&mSleepMutex);
}

void AVSleep::wakeup2() {
    pthread_mutex_lock(&mSleepMutex);
    if (mSleepWaiting) {
        pthread_cond_signal(&mSleepCond);
    } else {
        // Repeated calls collapse into one pending wake, which outlasts any sleep() until a wait()
        // clears it.
        mSleepWakePending = true;
    }
    pthread_mutex_unlock(&mSleepMutex);
}

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
