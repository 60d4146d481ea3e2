/*
 * Runs kit threads on system threads that are kept and reused. PoolThread::start takes a
 * ReuseThread from ThreadPool, gives it the attributes and then itself as the next block; the
 * ReuseThread's loop runs it, and PoolThread::release puts the worker back on the free list or
 * closes it. The free list and the observer are shared under the pool's mMutex, while each worker
 * guards its next block with its own mPendingMutex. Where both are needed, the pool's lock is
 * taken first.
 */
#include "core/yqbkit/ThreadPool.h"

namespace com {
namespace xq {
namespace yqbkit {

ReuseThread::ReuseThread(const ThreadAttr& attr) : PThread(RefPtr<Block>(), attr, RefPtr<ThreadEnv>()) {}

ReuseThread::~ReuseThread() = default;

// Each pass sets the priority afresh before looking for a block, so a level left by the previous
// block does not stay with the worker. With no override, kit priority 5 is applied as 5, and 0
// (unset) as 3. An empty pass sleeps on mDone, and a wake-up goes back to the loop test, which is
// how close() gets through.
int ReuseThread::run() {
    while (mRunning.load()) {
        const int override = mOsPriorityOverride.load();
        if (override != INT_MAX) {
            setOsPriority(override);
        } else {
            const Priority priority = flags().priority();
            setPriorityImpl(priority != 0 ? priority : 3);
        }
        RefPtr<Block> block;
        {
            ScopedLock lock(mPendingMutex);
            block.reset(std::move(mPending));
        }
        if (block) {
            block->run();
        } else {
            mDone.wait(true); // here the event announces new work
        }
        block.drop();
    }
    release();
    return 0;
}

// There is one slot, not a queue: a block still waiting here is replaced and not run. It is moved
// to a local so that its last reference, and with it its destructor, goes after the lock is
// released.
void ReuseThread::update(const RefPtr<Block>& block) {
    RefPtr<Block> old;
    {
        ScopedLock lock(mPendingMutex);
        old.reset(std::move(mPending));
        mPending = block;
    }
    mDone.signal();
}

void ReuseThread::update(const ThreadAttr& attr) {
    replaceAttr(attr);
    mOsPriorityOverride.store(INT_MAX);
}

// The flag must be cleared before the signal, or the woken thread could test it too early and go
// back to sleep.
void ReuseThread::close() {
    mRunning.store(false);
    mDone.signal();
}

void ReuseThread::resetTime() {
    ScopedLock lock(mPendingMutex);
    mIdleSince = TimePoint<Clock::Steady>::now();
}

TimeDelta ReuseThread::getFreeDelta() {
    ScopedLock lock(mPendingMutex);
    return TimePoint<Clock::Steady>::now() - mIdleSince;
}

ThreadPoolMgr::~ThreadPoolMgr() = default;

ThreadPool::ThreadPool(int maxFree, int stackSize, const char* idleName)
    : mMaxFree(maxFree), mAttr(stackSize, idleName ? idleName : kDefaultIdleName, ThreadFlags()) {}

ThreadPool::~ThreadPool() {
    std::vector<RefPtr<ReuseThread>> free;
    {
        ScopedLock lock(mMutex);
        // The list is swapped into a local so that the references are dropped after the lock is
        // released. Threads on loan are not in the list; their PoolThread holds a reference to the
        // pool.
        free.swap(mFree);
        for (RefPtr<ReuseThread>& t : free) t->close();
    }
    mMgr.drop();
}

// Returns a counted copy, so callers notify the observer without holding mMutex and it may call
// back into the pool.
RefPtr<ThreadPoolMgr> ThreadPool::poolMgr() {
    ScopedLock lock(mMutex);
    return mMgr;
}

void ThreadPool::setPoolMgr(const RefPtr<ThreadPoolMgr>& mgr) {
    ScopedLock lock(mMutex);
    mMgr = mgr;
}

// The newest idle thread is taken from the back; a new one is created and started outside the
// lock, so a slow start does not block other callers. A failed start leaves mBusy unchanged,
// although onGetThread has already been called.
RefPtr<ReuseThread> ThreadPool::getThread() {
    if (RefPtr<ThreadPoolMgr> mgr = poolMgr()) mgr->onGetThread();
    RefPtr<ReuseThread> thread;
    {
        ScopedLock lock(mMutex);
        if (!mFree.empty()) {
            thread.reset(std::move(mFree.back()));
            mFree.pop_back();
        }
    }
    if (!thread) {
        thread = RefPtr<ReuseThread>::makeNew(mAttr);
        if (thread->start() != 0) return RefPtr<ReuseThread>();
    }
    mBusy.fetch_add(1);
    return thread;
}

// A kept thread is moved into the list, which leaves the caller's reference empty; that is how the
// later test tells the two cases apart. Must run on the worker itself, since the idle name is
// given to the calling thread.
void ThreadPool::giveBack(RefPtr<ReuseThread>& thread) {
    {
        ScopedLock lock(mMutex);
        if (static_cast<int64_t>(mFree.size()) < mMaxFree) {
            set_current_thread_name(mAttr.name());
            thread->resetTime();
            mFree.push_back(std::move(thread));
        }
        // Trims what fillThreads added beyond the limit: with mMaxFree 2 and 5 idle threads, the
        // returning one is not kept and 3 more are closed.
        while (static_cast<int64_t>(mFree.size()) > mMaxFree) {
            mFree.back()->close();
            mFree.pop_back();
        }
        mFree.shrink_to_fit();
    }
    if (thread) thread->close(); // not kept: its loop ends after this run
    mBusy.fetch_sub(1);
    if (RefPtr<ThreadPoolMgr> mgr = poolMgr()) mgr->onGiveBack();
}

// Does not look at mMaxFree; a surplus stays until the next giveBack trims it.
void ThreadPool::fillThreads(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        RefPtr<ReuseThread> thread = RefPtr<ReuseThread>::makeNew(mAttr);
        if (thread->start() == 0) {
            ScopedLock lock(mMutex);
            mFree.push_back(std::move(thread));
        } else {
            thread->close();
        }
    }
}

void ThreadPool::shrinkThreads(size_t count) {
    ScopedLock lock(mMutex);
    for (size_t i = 0; i < count && !mFree.empty(); ++i) {
        mFree.back()->close();
        mFree.pop_back();
    }
}

size_t ThreadPool::getFreeCount() {
    ScopedLock lock(mMutex);
    return mFree.size();
}

TimeDelta ThreadPool::getFreeDelta(int index) {
    ScopedLock lock(mMutex);
    const int64_t size = static_cast<int64_t>(mFree.size());
    // A negative index counts from the end: with 3 entries, -1 gives 2 (the newest) and -3 gives
    // 0, while -4 gives -1 and so a zero delta.
    const int64_t i = index < 0 ? size + index : index;
    if (i < 0 || i >= size) return TimeDelta(0);
    return mFree[static_cast<size_t>(i)]->getFreeDelta();
}

PoolThread::PoolThread(const RefPtr<Block>& block, const ThreadAttr& attr, const RefPtr<ThreadEnv>& env,
                       const RefPtr<ThreadPool>& pool)
    : ThreadBase(block, attr, env), mPool(pool) {}

PoolThread::~PoolThread() = default;

// The copy keeps the worker alive for the caller's use even if release() runs meanwhile. It is
// empty before start and after release, when the getters below return 0 or false and the setters
// do nothing.
RefPtr<ReuseThread> PoolThread::borrowed() const {
    ScopedLock lock(mBorrowedMutex);
    return mBorrowed;
}

int PoolThread::start() {
    RefPtr<ReuseThread> thread = mPool->getThread();
    if (!thread) {
        // No run will follow, so both events are set here; otherwise a waiter would wait for an
        // end that never comes.
        mDone.signal();
        mFinished.signalAll();
        return -1;
    }
    // Takes the live flags() rather than those in mAttr, so a priority changed since creation
    // reaches the worker.
    thread->update(ThreadAttr(mAttr.stackSize(), mAttr.name(), flags()));
    {
        ScopedLock lock(mBorrowedMutex);
        // Must be stored before the block is handed over: the run may begin at once, and getId(),
        // isCurrent() or release() would find no worker.
        mBorrowed = thread;
    }
    // This object is itself the block, and the reference held by the worker keeps it alive when
    // the starter drops its own.
    thread->update(RefPtr<Block>(this));
    return 0;
}

void PoolThread::release() {
    RefPtr<ReuseThread> thread;
    {
        ScopedLock lock(mBorrowedMutex);
        // Moving the reference out under the lock makes a second call find nothing, so a worker is
        // given back once.
        thread.reset(std::move(mBorrowed));
    }
    if (thread) mPool->giveBack(thread);
}

bool PoolThread::isCurrent() const {
    RefPtr<ReuseThread> thread = borrowed();
    return thread && thread->isCurrent();
}

int64_t PoolThread::getId() const {
    RefPtr<ReuseThread> thread = borrowed();
    return thread ? thread->getId() : 0;
}

uint32_t PoolThread::getMachPortT() const {
    RefPtr<ReuseThread> thread = borrowed();
    return thread ? thread->getMachPortT() : 0;
}

void PoolThread::setName(const char* name) {
    if (RefPtr<ReuseThread> thread = borrowed()) thread->setName(name);
}

void PoolThread::setPriorityImpl(Priority priority) {
    if (RefPtr<ReuseThread> thread = borrowed()) thread->setPriorityImpl(priority);
}

Thread::Priority PoolThread::getPriorityImpl() const {
    RefPtr<ReuseThread> thread = borrowed();
    return thread ? thread->getPriorityImpl() : 0;
}

ThreadPoolHelper::ThreadPoolHelper(int maxFree) : ThreadPoolHelper(maxFree, 0, nullptr) {}

ThreadPoolHelper::ThreadPoolHelper(int maxFree, int stackSize, const char* idleName)
    : mPool(RefPtr<ThreadPool>::makeNew(maxFree, stackSize, idleName)) {}

int ThreadPoolHelper::startThread(RefPtr<Thread>& thread, const RefPtr<Block>& block) {
    return startThread(thread, block, ThreadAttr(), RefPtr<ThreadEnv>());
}

int ThreadPoolHelper::startThread(RefPtr<Thread>& thread, const RefPtr<Block>& block, const ThreadAttr& attr,
                                  const RefPtr<ThreadEnv>& env) {
    // Blocks the caller until the earlier run is over. The handle is then replaced even if the new
    // start fails, so the result must be read from the return value.
    if (thread) thread->join();
    thread = RefPtr<Thread>::makeNew<PoolThread>(block, attr, env, mPool);
    return thread->start();
}

void ThreadPoolHelper::runBlk(const RefPtr<Block>& block) {
    RefPtr<Thread> thread;
    startThread(thread, block);
}

void ThreadPoolHelper::runBlk(const Function<void()>& function) {
    runBlk(RefPtr<Block>::makeNew<FunBlock>(function));
}

} // namespace yqbkit
} // namespace xq
} // namespace com
