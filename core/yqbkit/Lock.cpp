/*
 * Wraps the pthread primitives and builds two events on them, one holding a flag and one holding a
 * rising serial. The state of an event is guarded by its own mutex and outlives the signal, so a
 * waiter that arrives late still sees it. Waiters read the state again after a wake-up, because a
 * condition variable may wake without cause.
 */
#include "core/yqbkit/Lock.h"

#include <cstring>

namespace com {
namespace xq {
namespace yqbkit {

namespace {
constexpr int64_t kNanosPerSecond = 1000000000;

// Shared loop of the bounded event waits: re-reads the condition after every
// wake-up and waits again for what is left of the delta on the steady clock.
template <class Ready>
bool boundedWait(CondVar& cond, Mutex& mutex, const TimeDelta& delta, Ready ready) {
    // The caller holds the mutex. True means time-out, as in CondVar::waitTimeout.
    const SteadyTime start = SteadyTime::now();
    TimeDelta remaining = delta;
    for (;;) {
        // Tested before the first wait, so an event that is already set succeeds even with a zero
        // delta.
        if (ready()) return false;
        // A signal can arrive just as the wait expires, so the condition decides the answer, not
        // the wait's result.
        if (cond.waitTimeout(mutex, remaining)) return !ready();
        // Woken after 30 ms of a 100 ms delta with the condition still false, it waits for the
        // remaining 70 ms.
        const TimeDelta elapsed = SteadyTime::now() - start;
        if (elapsed >= delta) return !ready();
        remaining = delta - elapsed;
    }
}
} // namespace

Mutex::Mutex() noexcept {
    std::memset(&mMutex, 0, sizeof(mMutex));
    pthread_mutex_init(&mMutex, nullptr);
}

Mutex::~Mutex() { pthread_mutex_destroy(&mMutex); }

CondVar::CondVar() noexcept {
    std::memset(&mCond, 0, sizeof(mCond));
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must be the clock that waitTimeout reads; by default the deadline would be compared with
    // wall-clock time.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&mCond, &attr);
    pthread_condattr_destroy(&attr);
}

CondVar::~CondVar() { pthread_cond_destroy(&mCond); }

struct timespec CondVar::deadlineAfter(const struct timespec& now, const TimeDelta& delta) noexcept {
    struct timespec deadline = now;
    const int64_t ns = delta.nanoseconds();
    deadline.tv_sec += static_cast<time_t>(ns / kNanosPerSecond);
    deadline.tv_nsec += static_cast<long>(ns % kNanosPerSecond);
    // pthread_cond_timedwait rejects nanoseconds outside 0 to 999999999. 5.8 s plus 1.5 s first
    // gives 6 s and 1300000000 ns, then 7 s and 300000000 ns. Division truncates towards zero, so
    // a negative delta can leave negative nanoseconds, which borrow a second.
    if (deadline.tv_nsec >= kNanosPerSecond) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= kNanosPerSecond;
    } else if (deadline.tv_nsec < 0) {
        deadline.tv_sec -= 1;
        deadline.tv_nsec += kNanosPerSecond;
    }
    return deadline;
}

bool CondVar::waitTimeout(Mutex& mutex, const TimeDelta& delta) noexcept {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const struct timespec deadline = deadlineAfter(now, delta);
    return pthread_cond_timedwait(&mCond, mutex.native(), &deadline) != 0;
}

SharedMutex::SharedMutex() noexcept {
    std::memset(&mLock, 0, sizeof(mLock));
    pthread_rwlock_init(&mLock, nullptr);
}

SharedMutex::~SharedMutex() { pthread_rwlock_destroy(&mLock); }

void WaitEvent::signal() noexcept {
    ScopedLock lock(mMutex);
    mSignaled = true;
    mCond.signal();
}

void WaitEvent::signalAll() noexcept {
    ScopedLock lock(mMutex);
    mSignaled = true;
    mCond.signalAll();
}

bool WaitEvent::value() noexcept {
    ScopedLock lock(mMutex);
    return mSignaled;
}

void WaitEvent::reset() noexcept {
    ScopedLock lock(mMutex);
    mSignaled = false;
}

void WaitEvent::wait(bool autoReset) noexcept {
    ScopedLock lock(mMutex);
    while (!mSignaled) mCond.wait(mMutex);
    // Cleared under the lock that saw it set, so when signalAll wakes several auto-reset waiters,
    // one takes the flag and the others wait again.
    if (autoReset) mSignaled = false;
}

bool WaitEvent::waitTimeout(bool autoReset, const TimeDelta& delta) noexcept {
    ScopedLock lock(mMutex);
    const bool timedOut = boundedWait(mCond, mMutex, delta, [this] { return mSignaled; });
    if (!timedOut && autoReset) mSignaled = false;
    return timedOut;
}

SerialWaitEvent::~SerialWaitEvent() = default;

void SerialWaitEvent::signal(int serial) noexcept {
    ScopedLock lock(mMutex);
    // The serial never falls: signal(3) after signal(5) leaves it at 5.
    if (serial > mSerial) mSerial = serial;
    mCond.signal();
}

void SerialWaitEvent::signalAll(int serial) noexcept {
    ScopedLock lock(mMutex);
    if (serial > mSerial) mSerial = serial;
    mCond.signalAll();
}

bool SerialWaitEvent::isSignaled(int serial) noexcept {
    ScopedLock lock(mMutex);
    return mSerial >= serial;
}

void SerialWaitEvent::wait(int serial) noexcept {
    ScopedLock lock(mMutex);
    while (mSerial < serial) mCond.wait(mMutex);
}

bool SerialWaitEvent::waitTimeout(int serial, const TimeDelta& delta) noexcept {
    ScopedLock lock(mMutex);
    return boundedWait(mCond, mMutex, delta, [this, serial] { return mSerial >= serial; });
}

} // namespace yqbkit
} // namespace xq
} // namespace com
