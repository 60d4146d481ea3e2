/*
 * Runs blocks of work on POSIX threads and lets others wait for them, name them and set their
 * priority. start() creates the system thread, whose entry() records its id, applies the stored
 * priority and calls run(); that runs the block, signals mDone and mFinished, and detaches. join()
 * waits on mDone, while tryJoin() goes through anyCall() to a timed wait on mFinished. The running
 * thread holds a reference to its own object, so callers may drop theirs at once. mPriorityMutex
 * keeps priority calls from using a system handle after the thread has let go of it.
 */
#include "core/yqbkit/Thread.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>

#include "core/yqbkit/UnExpected.h"
#include "core/yqbkit/YQBKitLog.h"

namespace com {
namespace xq {
namespace yqbkit {

namespace {

// A plain pointer without a reference; entry() keeps the object alive while run() has it set.
thread_local Thread* tlsThread = nullptr;
// One setting for the whole process, 10 seconds by default.
std::atomic<int64_t> gJoinHangWatchNs{TimeDelta::fromSeconds(10).nanoseconds()};

constexpr const char* kDefaultName = "yqb";
constexpr int kOsPriorities[] = {0, 4, 20, 31, 37, 43, 46};

int64_t systemThreadId() { return static_cast<int64_t>(gettid()); }

// Policies whose static priority Linux fixes at 0: levels map to nothing there.
bool hasFixedPriority(int policy) { return policy != SCHED_FIFO && policy != SCHED_RR; }

} // namespace

ThreadAttr::ThreadAttr() : mName(kDefaultName) {}

ThreadAttr::ThreadAttr(int64_t stackSize, const char* name)
    : mStackSize(stackSize), mName(name ? name : kDefaultName) {}

ThreadAttr::ThreadAttr(int64_t stackSize, const char* name, const ThreadFlags& flags)
    : mStackSize(stackSize), mFlags(flags), mName(name ? name : kDefaultName) {}

ThreadEnv::~ThreadEnv() = default;

Thread::~Thread() = default;

void Thread::setPriority(Priority priority) { anyCall(2, &priority, nullptr); }

bool Thread::tryJoin(const TimeDelta& delta) {
    TimeDelta wait = delta;
    // Starts as true, so an anyCall() that does not fill in the answer counts as not joined.
    bool timedOut = true;
    anyCall(1, &wait, &timedOut);
    return !timedOut;
}

// Returns an added reference, or an empty holder on a thread for which tlsThread was not set.
RefPtr<Thread> Thread::current() { return RefPtr<Thread>(tlsThread); }

int64_t Thread::This::getId() { return tlsThread ? tlsThread->getId() : systemThreadId(); }

ThreadBase::ThreadBase(const RefPtr<Block>& block, const ThreadAttr& attr, const RefPtr<ThreadEnv>& env)
    : mBlock(block), mEnv(env), mAttr(attr), mFlags(attr.flags().value()) {}

ThreadBase::~ThreadBase() = default;

void ThreadBase::storePriority(Priority priority) noexcept {
    uint32_t word = mFlags.load(std::memory_order_relaxed);
    ThreadFlags updated;
    // A failed exchange reloads word, so the priority is applied again on top of flag bits another
    // thread has just changed.
    do {
        updated = ThreadFlags(word);
        updated.setPriority(priority);
    } while (!mFlags.compare_exchange_weak(word, updated.value(), std::memory_order_acq_rel));
}

int ThreadBase::run() {
    setTlsThread(this);
    // The thread keeps no reference to its work after the run.
    RefPtr<Block> block(std::move(mBlock));
    RefPtr<ThreadEnv> env(std::move(mEnv));
    setName(mAttr.name());
    if (block) {
        ScopedLock lock(mDone);
        if (env) env->enter();
        block->run();
        // The block goes before leave(), so whatever its destruction runs still happens inside the
        // environment. Both references are gone before mDone is signalled.
        block.drop();
        if (env) {
            env->leave();
            env.drop();
        }
        mDone.signalOnLock();
    } else {
        mDone.signal();
    }
    // Signalled after mDone, and also when there was no block, so timed waiters are released too.
    mFinished.signalAll();
    release();
    setTlsThread(nullptr);
    return 0;
}

void ThreadBase::join() {
    if (flags().watchesJoin()) {
        RefPtr<Thread> self(this);
        UnExpected::reportIfTimeout(self, joinHangWatchDelay());
    }
    // A thread joining itself would wait for its own end, so it returns at once.
    if (isCurrent()) return;
    mDone.wait(false);
}

// Kind 1 reads a TimeDelta from in and writes whether the wait timed out to out, which may be
// null. Kind 2 reads a Priority from in. For both, in must be non-null, as it is dereferenced
// unchecked.
int ThreadBase::anyCall(int kind, void* in, void* out) {
    switch (kind) {
    case 1: {
        const bool timedOut = mFinished.waitTimeout(*static_cast<TimeDelta*>(in));
        if (out) *static_cast<bool*>(out) = timedOut;
        return 0;
    }
    case 2:
        setPriorityImpl(*static_cast<Priority*>(in));
        return 0;
    default:
        return AnyCall::anyCall(kind, in, out);
    }
}

void ThreadBase::setTlsThread(Thread* thread) { tlsThread = thread; }

// Acts on the calling thread, not on this object. The 0 for a failed query looks the same as a
// real static priority of 0.
int ThreadBase::getOsPriority() {
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return 0;
    return param.sched_priority;
}

void ThreadBase::setOsPriority(int priority) {
    // INT_MAX means leave the priority as it is.
    if (priority == INT_MAX) return;
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0 || hasFixedPriority(policy)) return;
    param.sched_priority = priority;
    pthread_setschedparam(pthread_self(), policy, &param);
}

// Levels 1 to 6 index the table, so 4 gives 37. Levels above 6 fall back to 31, which
// priorityOfOs() reads back as 3.
int ThreadBase::osPriorityOf(Priority priority) {
    if (priority <= 0) return 0;
    return priority <= 6 ? kOsPriorities[priority] : kOsPriorities[3];
}

Thread::Priority ThreadBase::priorityOfOs(int osPriority) {
    switch (osPriority) {
    case 4: return 1;
    case 20: return 2;
    case 31: return 3;
    case 37: return 4;
    case 43: return 5;
    case 46:
    case 47: return 6;
    default: return 0;
    }
}

PThread::PThread(const RefPtr<Block>& block, const ThreadAttr& attr, const RefPtr<ThreadEnv>& env)
    : ThreadBase(block, attr, env) {}

PThread::~PThread() = default;

// An id of 0 means the thread has not begun. The exit flag is checked as well because the system
// may give a finished thread's id to a new one.
bool PThread::isCurrent() const {
    const int64_t tid = getId();
    return tid != 0 && !mExited.load(std::memory_order_acquire) && tid == systemThreadId();
}

// Returns 0 on success, -1 when the attribute cannot be initialised, otherwise the pthread error
// code. The failure paths signal both conditions, since no run() will come to release the waiters.
int PThread::start() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        mDone.signal();
        mFinished.signalAll();
        return -1;
    }
    int result = 0;
    // A stack size of 0 keeps the system default; a size the system refuses ends in the failure
    // branch below.
    if (mAttr.stackSize() != 0) result = pthread_attr_setstacksize(&attr, static_cast<size_t>(mAttr.stackSize()));
    if (result == 0) {
        UnSafe::incRef(this); // the new thread's own reference
        result = pthread_create(&mHandle, &attr, &PThread::entry, this);
        if (result == 0) {
            // Set only after pthread_create() has returned, because mHandle is not sure to be
            // written before that, even if the new thread is already running.
            mStarted.store(true, std::memory_order_release);
        } else {
            mDone.signal();
            mFinished.signalAll();
            UnSafe::decRef(this);
        }
    } else {
        mDone.signal();
        mFinished.signalAll();
    }
    pthread_attr_destroy(&attr);
    return result;
}

void* PThread::entry(void* arg) {
    auto* thread = static_cast<PThread*>(arg);
    // The id must be stored before the priority call, which uses isCurrent() to recognise its own
    // thread.
    thread->mTid.store(systemThreadId(), std::memory_order_release);
    thread->setPriorityImpl(thread->flags().priority());
    // Takes the local reference before giving back the one from start(), so the count cannot reach
    // zero in between.
    RefPtr<PThread> self(thread);
    UnSafe::decRef(thread); // the reference start() took on our behalf
    self->run();
    self.drop();
    return nullptr;
}

void PThread::release() {
    // Only ever called on the thread itself, at the end of its run. From here
    // on priority calls leave the system thread alone: its handle may be reused.
    ScopedLock lock(mPriorityMutex);
    mExited.store(true, std::memory_order_release);
    // Nobody calls pthread_join() here, as join() waits on mDone; detaching lets the system
    // reclaim the thread when it ends.
    pthread_detach(pthread_self());
}

// Only stores the new values: a thread already running keeps its scheduling priority. The mutex
// keeps this from mixing with a priority change in progress.
void PThread::replaceAttr(const ThreadAttr& attr) {
    ScopedLock lock(mPriorityMutex);
    mAttr = attr;
    mFlags.store(attr.flags().value(), std::memory_order_release);
}

void PThread::setName(const char* name) {
    if (name) set_current_thread_name(name);
}

void PThread::setPriorityImpl(Priority priority) {
    // Level 0 means no request and leaves both the stored level and the system thread untouched.
    if (priority == 0) return;
    ScopedLock lock(mPriorityMutex);
    // Stored even when no system thread exists yet; entry() applies the level once the thread
    // runs.
    storePriority(priority);
    if (!systemThreadAlive()) return;
    // On the thread itself mHandle may not be filled in yet, so pthread_self() is used; other
    // threads get here only after mStarted is set.
    const pthread_t handle = isCurrent() ? pthread_self() : mHandle;
    int policy = 0;
    sched_param param{};
    const int err = pthread_getschedparam(handle, &policy, &param);
    if (err != 0) {
        yqbkit_logf(2, "PThread", "thread_impl_pthread", "setPriorityImpl", 117,
                    "failed to get pthread sched param, err: %d", err);
        return;
    }
    if (hasFixedPriority(policy)) return; // nothing to map to: quietly kept as a level only
    param.sched_priority = osPriorityOf(priority);
    if (pthread_setschedparam(handle, policy, &param) != 0) {
        yqbkit_logf(2, "PThread", "thread_impl_pthread", "setPriorityImpl", 144, "failed to set pthread priority");
        return;
    }
    yqbkit_logf(2, "PThread", "thread_impl_pthread", "setPriorityImpl", 146, "set thread priority %s success, level: %d",
                mAttr.name(), priority);
}

// Tells whether a usable handle exists. Callers hold mPriorityMutex, which release() also takes
// before setting mExited, so the answer stays true while they use the handle.
bool PThread::systemThreadAlive() const {
    if (mExited.load(std::memory_order_acquire)) return false;
    return isCurrent() || mStarted.load(std::memory_order_acquire);
}

// Asks the system instead of reading the stored level. Before the start, after the exit, or under
// a policy with static priority 0, the result is 0 even if a level was set.
Thread::Priority PThread::getPriorityImpl() const {
    ScopedLock lock(mPriorityMutex);
    if (!systemThreadAlive()) return 0;
    const pthread_t handle = isCurrent() ? pthread_self() : mHandle;
    int policy = 0;
    sched_param param{};
    const int err = pthread_getschedparam(handle, &policy, &param);
    if (err != 0) {
        yqbkit_logf(2, "PThread", "thread_impl_pthread", "getPriorityImpl", 186,
                    "failed to get pthread sched param, err: %d", err);
        return 0;
    }
    return priorityOfOs(param.sched_priority);
}

int ThreadHelper::startThread(RefPtr<Thread>& thread, const RefPtr<Block>& block) {
    return startThread(thread, block, ThreadAttr(), RefPtr<ThreadEnv>());
}

int ThreadHelper::startThread(RefPtr<Thread>& thread, const RefPtr<Block>& block, const ThreadAttr& attr,
                              const RefPtr<ThreadEnv>& env) {
    // A thread already in the holder is waited for before it is replaced, so this call can block
    // for as long as the earlier work runs.
    if (thread) thread->join();
    thread = RefPtr<Thread>::makeNew<PThread>(block, attr, env);
    // The holder keeps the new object even when the start fails; the returned code tells the two
    // cases apart.
    return thread->start();
}

void ThreadHelper::runBlk(const RefPtr<Block>& block) {
    // The local holder goes away on return without a join; the running thread lives on through its
    // own reference.
    RefPtr<Thread> thread;
    startThread(thread, block);
}

void ThreadHelper::runBlk(const Function<void()>& function) {
    runBlk(RefPtr<Block>::makeNew<FunBlock>(function));
}

void set_current_thread_name(const char* name) {
    if (!name) return;
    // The zeroed extra byte guarantees the final NUL, which strncpy() omits for long names.
    // Cutting matters because Linux rejects names over 15 characters instead of shortening them.
    char osName[ThreadAttr::kOsNameLength + 1] = {};
    std::strncpy(osName, name, ThreadAttr::kOsNameLength);
    pthread_setname_np(pthread_self(), osName);
}

// Relaxed order is enough, as the value stands alone and guards no other data.
TimeDelta joinHangWatchDelay() { return TimeDelta(gJoinHangWatchNs.load(std::memory_order_relaxed)); }

void setJoinHangWatchDelay(const TimeDelta& delay) {
    gJoinHangWatchNs.store(delay.nanoseconds(), std::memory_order_relaxed);
}

} // namespace yqbkit
} // namespace xq
} // namespace com
