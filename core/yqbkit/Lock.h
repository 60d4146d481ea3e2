#pragma once

#include <pthread.h>

#include <ctime>

#include "core/yqbkit/BaseRef.h"
#include "core/yqbkit/Time.h"

namespace com {
namespace xq {
namespace yqbkit {

// Non-recursive mutex with default attributes.
class Mutex {
public:
    Mutex() noexcept;
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    int lock() noexcept { return pthread_mutex_lock(&mMutex); }
    int unlock() noexcept { return pthread_mutex_unlock(&mMutex); }
    bool tryLock() noexcept { return pthread_mutex_trylock(&mMutex) == 0; }
    pthread_mutex_t* native() noexcept { return &mMutex; }

private:
    pthread_mutex_t mMutex;
};

// Condition variable. Timed waits run on the monotonic clock, so changes of
// the wall clock neither stretch nor cut them.
class CondVar {
public:
    CondVar() noexcept;
    ~CondVar();
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    void wait(Mutex& mutex) noexcept { pthread_cond_wait(&mCond, mutex.native()); }
    // True when the wait ended by time-out (ETIMEDOUT) or any failure, false when woken.
    bool waitTimeout(Mutex& mutex, const TimeDelta& delta) noexcept;
    void signal() noexcept { pthread_cond_signal(&mCond); }
    void signalAll() noexcept { pthread_cond_broadcast(&mCond); }

    // The absolute deadline `delta` after `now`, normalised to whole nanoseconds.
    static struct timespec deadlineAfter(const struct timespec& now, const TimeDelta& delta) noexcept;

private:
    pthread_cond_t mCond;
};

// Read/write lock with default attributes.
class SharedMutex {
public:
    SharedMutex() noexcept;
    ~SharedMutex();
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    int lock() noexcept { return pthread_rwlock_wrlock(&mLock); }
    int unlock() noexcept { return pthread_rwlock_unlock(&mLock); }
    bool tryLock() noexcept { return pthread_rwlock_trywrlock(&mLock) == 0; }
    int lockShared() noexcept { return pthread_rwlock_rdlock(&mLock); }
    int unlockShared() noexcept { return pthread_rwlock_unlock(&mLock); }
    bool tryLockShared() noexcept { return pthread_rwlock_tryrdlock(&mLock) == 0; }

private:
    pthread_rwlock_t mLock;
};

class WaitEvent;

// Holds a mutex until dropped or destroyed.
class ScopedLock {
public:
    explicit ScopedLock(Mutex& mutex) noexcept : mMutex(&mutex) { mMutex->lock(); }
    // Locks the event's own mutex so the holder may call signalOnLock().
    explicit ScopedLock(WaitEvent& event) noexcept;
    ~ScopedLock() { drop(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    void drop() noexcept {
        if (mMutex) {
            Mutex* m = mMutex;
            mMutex = nullptr;
            m->unlock();
        }
    }

private:
    Mutex* mMutex;
};

// A ScopedLock that locks only when asked at construction.
class ScopedABLock {
public:
    ScopedABLock(Mutex& mutex, bool lock) noexcept : mMutex(lock ? &mutex : nullptr) {
        if (mMutex) mMutex->lock();
    }
    ~ScopedABLock() { drop(); }
    ScopedABLock(const ScopedABLock&) = delete;
    ScopedABLock& operator=(const ScopedABLock&) = delete;

    void drop() noexcept {
        if (mMutex) {
            Mutex* m = mMutex;
            mMutex = nullptr;
            m->unlock();
        }
    }

private:
    Mutex* mMutex;
};

// A one-flag event.
class WaitEvent {
public:
    WaitEvent() noexcept = default;
    WaitEvent(const WaitEvent&) = delete;
    WaitEvent& operator=(const WaitEvent&) = delete;

    void signal() noexcept;
    void signalAll() noexcept;
    // Only while the caller holds the event's mutex through ScopedLock(WaitEvent&).
    void signalOnLock() noexcept {
        mSignaled = true;
        mCond.signal();
    }
    bool value() noexcept;
    void wait(bool autoReset) noexcept;
    // True when it timed out: the flag was still clear at its last reading.
    bool waitTimeout(bool autoReset, const TimeDelta& delta) noexcept;

protected:
    void reset() noexcept;

private:
    friend class ScopedLock;
    CondVar mCond;
    Mutex mMutex;
    bool mSignaled = false;
};

inline ScopedLock::ScopedLock(WaitEvent& event) noexcept : mMutex(&event.mMutex) { mMutex->lock(); }

// An event that clears itself when a waiter takes it.
class AutoWaitEvent : public WaitEvent {
public:
    void wait() noexcept { WaitEvent::wait(true); }
    bool waitTimeout(const TimeDelta& delta) noexcept { return WaitEvent::waitTimeout(true, delta); }
};

// An event that stays set until reset.
class ManualWaitEvent : public WaitEvent {
public:
    using WaitEvent::reset;
    bool isSignaled() noexcept { return value(); }
    void wait() noexcept { WaitEvent::wait(false); }
    bool waitTimeout(const TimeDelta& delta) noexcept { return WaitEvent::waitTimeout(false, delta); }
};

// A counted event that keeps the highest serial signalled so far; waiters
// wait for a serial to be reached.
class SerialWaitEvent : public BaseRef {
public:
    explicit SerialWaitEvent(int initialSerial = 0) noexcept : mSerial(initialSerial) {}
    ~SerialWaitEvent() override;

    void signal(int serial) noexcept;
    void signalAll(int serial) noexcept;
    bool isSignaled(int serial) noexcept;
    void wait(int serial) noexcept;
    // True when it timed out: the serial was still below `serial` at its last reading.
    bool waitTimeout(int serial, const TimeDelta& delta) noexcept;

private:
    CondVar mCond;
    Mutex mMutex;
    int mSerial;
};

} // namespace yqbkit
} // namespace xq
} // namespace com
