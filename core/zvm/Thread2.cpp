/*
 * Runs one processor once on a POSIX thread of its own and lets other threads wait for its end.
 * start() creates the thread and holds mPriorityLock until the handle is stored; entry() passes
 * through that lock, applies name and priority and calls process(). That runs the processor under
 * mRunLock, sets mFinished, wakes the waiters in waitFinished() and detaches the thread through
 * release(). The rest keeps a per-thread record and one process-wide flag.
 */
#include "core/zvm/Thread2.h"

#include <sched.h>

#include <utility>

#include "core/utils/AVLogger.h"
#include "core/utils/AVSleep.h"
#include "core/yqbkit/Thread.h"
#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/ZVGlobalConfig.h"

namespace com {
namespace xq {
namespace zvm {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "Thread2.cpp";
// Logger module whose switch gates the start and priority lines.
constexpr int kThreadLogModule = 1;
// A timed join tests the finished flag again after this many ms.
constexpr long long kJoinSliceMs = 100;

struct TlsRecord {
    void* env = nullptr;
    yqbkit::RefPtr<AVOsWrapper> wrapper;
};

thread_local TlsRecord tlsWrapper;
std::atomic<bool> gStackSizeOptimized{false};

bool hasPriorities(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

} // namespace

Thread2Env::~Thread2Env() = default;

// ---- Thread2 ----

Thread2::Thread2(const Light<AVBaseProcessor>& processor) {
    yqbkit::ScopedLock lock(mProcessorLock);
    mProcessor = processor;
}

Thread2::Thread2(const Light<AVBaseProcessor>& processor, Thread2Attr attr, const yqbkit::RefPtr<Thread2Env>& env)
    : mEnv(env), mAttr(std::move(attr)) {
    yqbkit::ScopedLock lock(mProcessorLock);
    mProcessor = processor;
}

// POSIX forbids destroying a condition that threads still wait on, so a joiner must hold a
// reference of its own.
Thread2::~Thread2() { pthread_cond_destroy(&mFinishedCond); }

int Thread2::process() {
    // The platform has no object runtime whose autorelease pool would wrap the run.
    Light<AVBaseProcessor> processor = takeProcessor();
    yqbkit::RefPtr<Thread2Env> env;
    Thread2Attr attr;
    {
        yqbkit::ScopedLock lock(mProcessorLock);
        env = std::move(mEnv);
        attr = mAttr;
    }

    mRunLock.lock();
    if (processor) {
        if (env) {
            env->setup(attr);
            processor->process();
            // Dropped before cleanup(), so that if this was the last reference the processor is
            // destroyed inside its environment.
            processor.reset();
            env->cleanup(attr);
            env = nullptr;
        } else {
            processor->process();
            processor.reset();
        }
    }
    // markFinished() takes this lock again. A joiner that gets in between finds mFinished still
    // false and waits on the condition.
    mRunLock.unlock();

    markFinished();
    // Joiners may already have returned by now: join() waits for the end of the processor, not of
    // the thread.
    release();
    return 0;
}

void Thread2::join() {
    const int options = ZVGlobalConfig::singleton()->getIntValue(30, 0);
    // Bit 1 has the value 2: options 2 and 3 wait untimed, 0 and 1 in slices.
    const bool untimed = (options & 2) != 0;
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "waitNoPolling:%d", untimed ? 1 : 0);
    waitFinished(untimed);
}

void Thread2::waitFinished(bool untimed) {
    // A loop cannot wait for itself: that would never return.
    if (isCurrent()) return;
    // During the run this lock call does the waiting, since process() holds the mutex throughout.
    // The condition covers the time before process() has locked it and the short gap before
    // markFinished().
    mRunLock.lock();
    if (mStarted) {
        while (!mFinished) utils::av_cond_wait_for(&mFinishedCond, mRunLock.native(), untimed ? 0 : kJoinSliceMs);
    }
    mRunLock.unlock();
}

// Never waits: the run lock is held for the whole loop.
bool Thread2::isFinished() const { return mFinished.load(std::memory_order_acquire); }

Thread2Attr Thread2::attributes() const {
    yqbkit::ScopedLock lock(mProcessorLock);
    return mAttr;
}

void Thread2::markStarted() {
    yqbkit::ScopedLock lock(mRunLock);
    mStarted = true;
}

void Thread2::markFinished() {
    // Flag and broadcast stay under the lock, so a joiner cannot test the flag, miss the wake and
    // then sleep.
    yqbkit::ScopedLock lock(mRunLock);
    mFinished = true;
    pthread_cond_broadcast(&mFinishedCond);
}

Light<AVBaseProcessor> Thread2::takeProcessor() {
    yqbkit::ScopedLock lock(mProcessorLock);
    return std::move(mProcessor);
}

void Thread2::setProcessor(const Light<AVBaseProcessor>& processor, const Thread2Attr& attr) {
    // Declared outside the locked block, so the old reference is dropped after unlocking and a
    // destructor it triggers does not run under mProcessorLock.
    Light<AVBaseProcessor> old;
    {
        yqbkit::ScopedLock lock(mProcessorLock);
        old = std::move(mProcessor);
        mProcessor = processor;
        mAttr = attr;
    }
}

bool Thread2::hasProcessor() const {
    yqbkit::ScopedLock lock(mProcessorLock);
    return static_cast<bool>(mProcessor);
}

// ---- PThread2 ----

PThread2::PThread2(const Light<AVBaseProcessor>& processor) : Thread2(processor) {}

PThread2::PThread2(const Light<AVBaseProcessor>& processor, Thread2Attr attr, const yqbkit::RefPtr<Thread2Env>& env)
    : Thread2(processor, std::move(attr), env) {}

PThread2::~PThread2() = default;

int PThread2::start() {
    // The first caller reads 0 and goes on, later ones read 1 or more. The count is not reset, so
    // a failed start cannot be tried again.
    if (mStartCount.fetch_add(1, std::memory_order_acq_rel) != 0) return -1;
    // Comes before the creation, so a join() arriving while the thread is still being created
    // waits instead of returning.
    markStarted();
    const Thread2Attr attr = attributes();
    const bool verbose = av_logger_get_module_enable(kThreadLogModule);

    pthread_attr_t threadAttr;
    if (pthread_attr_init(&threadAttr) != 0) {
        if (verbose) {
            av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "%s, open thread error.",
                              attr.name.c_str());
        }
        markFinished();
        return -1;
    }
    if (attr.stackSize > 0) {
        pthread_attr_setstacksize(&threadAttr, static_cast<size_t>(attr.stackSize));
        if (verbose) {
            av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "%s, stack size:%d.",
                              attr.name.c_str(), attr.stackSize);
        }
    }

    incRef(true); // the new thread's own reference, released at the end of entry()
    int err;
    {
        // entry() waits for this section, so the handle is known before the thread runs.
        yqbkit::ScopedLock lock(mPriorityLock);
        pthread_t handle;
        err = pthread_create(&handle, &threadAttr, &PThread2::entry, this);
        if (err == 0) {
            // Stored only on success: after an error the content of handle is undefined, and
            // mHandle must keep the zero value that isCurrent() and release() take as no thread.
            mHandle.store(handle, std::memory_order_release);
            mRunning = true;
        }
    }
    pthread_attr_destroy(&threadAttr);
    if (err != 0) {
        // entry() will not run, so this path must wake joiners and give back the new thread's
        // reference. decRef() comes last because it may destroy the object.
        markFinished();
        decRef(true, false);
        return err;
    }
    return 0;
}

// The empty locked block waits until start() has published the handle and mRunning; without it the
// priority call could find mRunning false and be refused.
void* PThread2::entry(void* self) {
    PThread2* thread = static_cast<PThread2*>(self);
    { yqbkit::ScopedLock published(thread->mPriorityLock); }
    const Thread2Attr attr = thread->attributes();
    set_thread_name(attr.name.c_str());
    if (attr.priority != kThreadPriorityNone) thread->setThreadPriority(attr.priority);
    thread->process();
    // May destroy the object, so nothing may touch thread after it.
    thread->decRef(true, false);
    return nullptr;
}

bool PThread2::isCurrent() const {
    const pthread_t handle = mHandle.load(std::memory_order_acquire);
    return handle != pthread_t() && pthread_equal(handle, pthread_self());
}

// Within limits 1 to 99 the span is 98: level 0 gives 1, levels 1 and 4 give 1 + 49 = 50, level 2
// gives 1 + 49 + 24 = 74 and level 3 gives 99. Limits 15 to 47 use fixed values, 45 where the
// formula would give 39 and 37 where it would give 31.
int PThread2::schedPriorityOf(ThreadPriority level, int minPriority, int maxPriority) {
    const bool vendorRange = minPriority == 15 && maxPriority == 47;
    const int span = maxPriority - minPriority;
    switch (level) {
    case 0:
        return minPriority;
    case 3:
        return maxPriority;
    case 2:
        return vendorRange ? 45 : minPriority + span / 2 + span / 4;
    case 1:
    case 4:
        return vendorRange ? 37 : minPriority + span / 2;
    default:
        return minPriority;
    }
}

bool PThread2::setThreadPriority(ThreadPriority level) {
    if (level < kThreadPriorityMin || level > kThreadPriorityMax) return false;
    // Held to the end, so release() cannot detach the thread while its handle is in use.
    yqbkit::ScopedLock lock(mPriorityLock);
    if (!mRunning) return false; // not started, or already on its way out
    const pthread_t handle = mHandle.load(std::memory_order_acquire);
    const bool verbose = av_logger_get_module_enable(kThreadLogModule);

    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(handle, &policy, &param) != 0) {
        if (verbose) {
            av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                              "failed to get pthread sched param");
        }
        return false;
    }
    // Linux's time-sharing policies have the single priority 0: the level maps to nothing.
    if (!hasPriorities(policy)) return true;

    param.sched_priority = schedPriorityOf(level, sched_get_priority_min(policy), sched_get_priority_max(policy));
    if (pthread_setschedparam(handle, policy, &param) != 0) {
        if (verbose) {
            av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                              "failed to set pthread priority");
        }
        return false;
    }
    if (verbose) {
        // attributes() takes mProcessorLock while mPriorityLock is held, so no code may take the
        // two in the reverse order.
        av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                          "set thread priority %s success, level: %d", attributes().name.c_str(), level);
    }
    return true;
}

void PThread2::release() {
    {
        // Waits for a priority change in progress and makes later ones fail before the detach,
        // after which the handle may go stale.
        yqbkit::ScopedLock lock(mPriorityLock);
        mRunning = false;
    }
    const pthread_t handle = mHandle.load(std::memory_order_acquire);
    if (handle == pthread_t() || mDetached.exchange(true, std::memory_order_acq_rel)) return;
    pthread_detach(handle);
}

// ---- AVBaseThread ----

void AVBaseThread::setTlsOsWrapper(const yqbkit::RefPtr<AVOsWrapper>& wrapper) { tlsWrapper.wrapper = wrapper; }

yqbkit::RefPtr<AVOsWrapper> AVBaseThread::getTlsOsWrapper() { return tlsWrapper.wrapper; }

void* AVBaseThread::getCurEnv() { return tlsWrapper.env; }

void AVBaseThread::setCurEnv(void* env) { tlsWrapper.env = env; }

void AVBaseThread::setStackSizeOptimized(bool optimized) {
    // Relaxed order is enough for a lone flag that publishes no other data.
    gStackSizeOptimized.store(optimized, std::memory_order_relaxed);
}

bool AVBaseThread::getStackSizeOptimized() { return gStackSizeOptimized.load(std::memory_order_relaxed); }

void set_thread_name(const char* name) { yqbkit::set_current_thread_name(name); }

} // namespace zvm
} // namespace xq
} // namespace com
