#pragma once

#include <climits>
#include <vector>

#include "core/yqbkit/Thread.h"

namespace com {
namespace xq {
namespace yqbkit {

// A PThread that stays alive and runs one block after another until closed.
class ReuseThread : public PThread {
public:
    explicit ReuseThread(const ThreadAttr& attr);
    ~ReuseThread() override;

    int run() override;
    // Hands over the next block and wakes the thread.
    void update(const RefPtr<Block>& block);
    // Takes new attributes and clears the priority override.
    void update(const ThreadAttr& attr);
    // Ends the thread's loop once its current block is done.
    void close();
    void resetTime();
    TimeDelta getFreeDelta();

private:
    std::atomic<bool> mRunning{true};
    Mutex mPendingMutex; // guards the pending block and the idle time
    RefPtr<Block> mPending;
    TimePoint<Clock::Steady> mIdleSince;
    std::atomic<int> mOsPriorityOverride{INT_MAX}; // INT_MAX: none
};

// Optional observer of a pool.
class ThreadPoolMgr : public BaseRef {
public:
    ~ThreadPoolMgr() override;
    virtual void onGetThread() = 0;
    virtual void onGiveBack() = 0;
};

// A bounded stack of idle ReuseThreads: last given back, first taken.
class ThreadPool : public BaseRef {
public:
    static constexpr const char* kDefaultIdleName = "yqb-idle";

    ThreadPool(int maxFree, int stackSize, const char* idleName);
    ~ThreadPool() override;

    // An idle thread, or a new started one; empty when none could start.
    RefPtr<ReuseThread> getThread();
    // Runs on the thread given back: keeps it while there is room, else closes it.
    void giveBack(RefPtr<ReuseThread>& thread);
    void fillThreads(size_t count);
    void shrinkThreads(size_t count);
    size_t getFreeCount();
    int64_t getBusyCount() const { return mBusy.load(); }
    // Idle time of free entry i (negative counts from the end); 0 outside the list.
    TimeDelta getFreeDelta(int index);
    void setPoolMgr(const RefPtr<ThreadPoolMgr>& mgr);

private:
    RefPtr<ThreadPoolMgr> poolMgr();

    std::vector<RefPtr<ReuseThread>> mFree;
    Mutex mMutex;
    int64_t mMaxFree;
    std::atomic<int64_t> mBusy{0};
    ThreadAttr mAttr;
    RefPtr<ThreadPoolMgr> mMgr;
};

// A kit thread whose block runs on a ReuseThread borrowed from a pool.
class PoolThread : public ThreadBase {
public:
    PoolThread(const RefPtr<Block>& block, const ThreadAttr& attr, const RefPtr<ThreadEnv>& env,
               const RefPtr<ThreadPool>& pool);
    ~PoolThread() override;

    bool isCurrent() const override;
    int64_t getId() const override;
    int start() override;
    // Gives the borrowed thread back to the pool.
    void release() override;
    void setName(const char* name) override;
    uint32_t getMachPortT() const override;
    void setPriorityImpl(Priority priority) override;
    Priority getPriorityImpl() const override;

private:
    RefPtr<ReuseThread> borrowed() const;

    mutable Mutex mBorrowedMutex;
    RefPtr<ReuseThread> mBorrowed;
    RefPtr<ThreadPool> mPool;
};

class ThreadPoolHelper {
public:
    explicit ThreadPoolHelper(int maxFree);
    ThreadPoolHelper(int maxFree, int stackSize, const char* idleName);

    // Joins a thread still held, then starts a PoolThread for the block.
    int startThread(RefPtr<Thread>& thread, const RefPtr<Block>& block);
    int startThread(RefPtr<Thread>& thread, const RefPtr<Block>& block, const ThreadAttr& attr,
                    const RefPtr<ThreadEnv>& env);
    void runBlk(const RefPtr<Block>& block);
    void runBlk(const Function<void()>& function);

    void setPoolMgr(const RefPtr<ThreadPoolMgr>& mgr) { mPool->setPoolMgr(mgr); }
    size_t getFreeCount() { return mPool->getFreeCount(); }
    int64_t getBusyCount() { return mPool->getBusyCount(); }
    TimeDelta getFreeDelta(int index) { return mPool->getFreeDelta(index); }
    void fillThreads(size_t count) { mPool->fillThreads(count); }
    void shrinkThreads(size_t count) { mPool->shrinkThreads(count); }
    const RefPtr<ThreadPool>& pool() const { return mPool; }

private:
    RefPtr<ThreadPool> mPool;
};

} // namespace yqbkit
} // namespace xq
} // namespace com
