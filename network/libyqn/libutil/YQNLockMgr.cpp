/*
 * Guards one process-wide lock handle behind a replaceable manager callback. The lock and unlock
 * calls load the current manager and hand it the address of the handle; the default manager
 * creates the mutex behind it when it is first needed. Registering a callback tears the old handle
 * down before the new one is set up, so it must run while no thread holds or wants the lock.
 */
#include "network/libyqn/libutil/YQNLockMgr.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "network/libyqn/libutil/YQNLog.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace {

std::atomic<YQNLockMgrCallback> gManager{&yqn_default_lockmgr_cb};
// The global lock's handle; the default manager publishes it by compare-and-swap.
void* gMutex = nullptr;

// A failing pthread call ends the process.
void check(int err, const char* call) {
    if (!err) return;
    yqn_av_logx(nullptr, AV_LOG_FATAL, "%s failed with error: %s\n", call, strerror(err));
    abort();
}

} // namespace

extern "C" {

int yqn_default_lockmgr_cb(void** mutex, enum YQNLockOp op) {
    switch (op) {
    case YQN_LOCK_CREATE:
        return 0;
    case YQN_LOCK_OBTAIN: {
        void* current = __atomic_load_n(mutex, __ATOMIC_ACQUIRE);
        if (!current) {
            pthread_mutex_t* created = static_cast<pthread_mutex_t*>(av_malloc(sizeof(pthread_mutex_t)));
            if (!created) return AVERROR(ENOMEM);
            pthread_mutexattr_t attr;
            check(pthread_mutexattr_init(&attr), "pthread_mutexattr_init");
            // With an error-checking mutex, a second lock by the owner or an unlock by another
            // thread returns an error, and check then ends the process instead of leaving a
            // deadlock.
            check(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK),
                  "pthread_mutexattr_settype");
            check(pthread_mutex_init(created, &attr), "pthread_mutex_init");
            check(pthread_mutexattr_destroy(&attr), "pthread_mutexattr_destroy");
            void* expected = nullptr;
            if (__atomic_compare_exchange_n(mutex, &expected, static_cast<void*>(created), false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE)) {
                current = created;
            } else {
                // Another first user won the race: use its mutex.
                check(pthread_mutex_destroy(created), "pthread_mutex_destroy");
                av_free(created);
                // The failed exchange has written the winner's mutex into expected.
                current = expected;
            }
        }
        check(pthread_mutex_lock(static_cast<pthread_mutex_t*>(current)), "pthread_mutex_lock");
        return 0;
    }
    case YQN_LOCK_RELEASE:
        // Needs an earlier obtain: a release creates no mutex.
        check(pthread_mutex_unlock(static_cast<pthread_mutex_t*>(__atomic_load_n(mutex, __ATOMIC_ACQUIRE))),
              "pthread_mutex_unlock");
        return 0;
    case YQN_LOCK_DESTROY: {
        // The exchange takes the handle out, so two destroy calls cannot free it twice.
        void* current = __atomic_exchange_n(mutex, nullptr, __ATOMIC_ACQ_REL);
        if (current) {
            check(pthread_mutex_destroy(static_cast<pthread_mutex_t*>(current)),
                  "pthread_mutex_destroy");
            av_free(current);
        }
        return 0;
    }
    }
    return 1;
}

int yqn_av_lockmgr_register(YQNLockMgrCallback callback) {
    // While no manager is installed, obtain and release answer 0 without locking.
    const YQNLockMgrCallback old = gManager.exchange(nullptr);
    if (old) old(&gMutex, YQN_LOCK_DESTROY);
    __atomic_store_n(&gMutex, nullptr, __ATOMIC_RELEASE);
    if (callback) {
        void* created = nullptr;
        const int err = callback(&created, YQN_LOCK_CREATE);
        // A failed creation leaves no manager installed.
        if (err) return err > 0 ? AVERROR_UNKNOWN : err;
        // The handle is stored before the manager, so a thread that sees the new manager also
        // finds its handle.
        __atomic_store_n(&gMutex, created, __ATOMIC_RELEASE);
        gManager.store(callback);
    }
    return 0;
}

int yqn_avpriv_lock_avformat(void) {
    const YQNLockMgrCallback manager = gManager.load();
    if (manager && manager(&gMutex, YQN_LOCK_OBTAIN)) return -1;
    return 0;
}

int yqn_avpriv_unlock_avformat(void) {
    const YQNLockMgrCallback manager = gManager.load();
    if (manager && manager(&gMutex, YQN_LOCK_RELEASE)) return -1;
    return 0;
}

} // extern "C"
