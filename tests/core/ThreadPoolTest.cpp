/*
 * Borrows threads from a ThreadPoolHelper and checks from outside how they are lent, taken back,
 * reused and closed. The tests read the pool's busy and free counts and compare the kernel thread
 * ids their blocks recorded, since an equal id shows that one thread served both tasks. Being
 * joined and being back in the pool are separate moments, so tests that need a returned thread
 * poll with waitUntil after join.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>

#include "core/yqbkit/ThreadPool.h"
#include "tests/core/TestUtil.h"

namespace {

using namespace com::xq::yqbkit;

RefPtr<Block> blockOf(const Function<void()>& fn) { return RefPtr<Block>::makeNew<FunBlock>(fn); }

TEST(ThreadPool, EmptyPoolAnswers) {
    ThreadPoolHelper helper(2);
    EXPECT_EQ(helper.getFreeCount(), 0u);
    EXPECT_EQ(helper.getBusyCount(), 0);
    EXPECT_EQ(helper.getFreeDelta(-1).nanoseconds(), 0);
    EXPECT_EQ(helper.getFreeDelta(0).nanoseconds(), 0);
}

// Atomic counters, because the test polls givebacks while the pool may still be taking the thread
// back.
struct CountingMgr : ThreadPoolMgr {
    std::atomic<int> gets{0}, givebacks{0};
    void onGetThread() override { ++gets; }
    void onGiveBack() override { ++givebacks; }
};

TEST(ThreadPoolConcurrency, GivenBackThreadIsNamedIdleAndReused) {
    ThreadPoolHelper helper(2);
    RefPtr<CountingMgr> mgr = RefPtr<CountingMgr>::makeNew();
    helper.setPoolMgr(mgr);
    int64_t firstTid = 0;
    std::string nameWhileRunning;
    RefPtr<Thread> thread;
    // The name has to be read inside the block: once the thread is back in the pool it carries the
    // idle name instead.
    ASSERT_EQ(helper.startThread(thread, blockOf([&] {
                                     firstTid = gettid();
                                     nameWhileRunning = zvtest::threadComm(gettid());
                                 }),
                                 ThreadAttr(0, "pool-worker"), RefPtr<ThreadEnv>()),
              0);
    thread->join();
    EXPECT_EQ(nameWhileRunning, "pool-worker");
    // The counts and the idle name are read below with no further wait, so the test depends on
    // onGiveBack coming after both are updated.
    ASSERT_TRUE(zvtest::waitUntil([&] { return mgr->givebacks.load() == 1; }));
    EXPECT_EQ(helper.getBusyCount(), 0);
    EXPECT_EQ(helper.getFreeCount(), 1u);
    EXPECT_EQ(zvtest::threadComm(firstTid), "yqb-idle");
    EXPECT_EQ(mgr->gets.load(), 1);

    // Nothing borrows the idle thread across the sleep, so its idle span may only grow.
    const TimeDelta idle1 = helper.getFreeDelta(-1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(helper.getFreeDelta(-1).nanoseconds(), idle1.nanoseconds());
    EXPECT_GE(idle1.nanoseconds(), 0);

    int64_t secondTid = 0;
    helper.startThread(thread, blockOf([&] { secondTid = gettid(); }));
    thread->join();
    EXPECT_EQ(secondTid, firstTid);
}

TEST(ThreadPoolConcurrency, KeepsAtMostMaxFreeAndClosesTheRest) {
    ThreadPoolHelper helper(1, 0, "kept");
    // Holds both blocks at once, so the second start cannot reuse the first thread and the pool
    // has to lend two, one more than it may keep.
    ManualWaitEvent gate;
    std::atomic<int64_t> tids[2] = {{0}, {0}};
    RefPtr<Thread> a, b;
    helper.startThread(a, blockOf([&] {
        tids[0] = gettid();
        gate.wait();
    }));
    helper.startThread(b, blockOf([&] {
        tids[1] = gettid();
        gate.wait();
    }));
    ASSERT_TRUE(zvtest::waitUntil([&] { return tids[0] != 0 && tids[1] != 0; }));
    EXPECT_EQ(helper.getBusyCount(), 2);
    gate.signalAll();
    a->join();
    b->join();
    ASSERT_TRUE(zvtest::waitUntil([&] { return helper.getBusyCount() == 0; }));
    EXPECT_EQ(helper.getFreeCount(), 1u);
    // The thread that was not kept ends; the kept one idles under the pool's name.
    ASSERT_TRUE(zvtest::waitUntil(
        [&] { return zvtest::threadExists(tids[0]) != zvtest::threadExists(tids[1]); }));
    // Either thread may be the one kept. The wait above ends when exactly one of the two ids still
    // exists, so this picks the survivor.
    const int64_t kept = zvtest::threadExists(tids[0]) ? tids[0] : tids[1];
    EXPECT_EQ(zvtest::threadComm(kept), "kept");

    int64_t third = 0;
    RefPtr<Thread> c;
    helper.startThread(c, blockOf([&] { third = gettid(); }));
    c->join();
    EXPECT_EQ(third, kept);
}

TEST(ThreadPoolConcurrency, FillAndShrink) {
    ThreadPoolHelper helper(4);
    helper.fillThreads(3);
    EXPECT_EQ(helper.getFreeCount(), 3u);
    EXPECT_EQ(helper.getBusyCount(), 0);
    helper.shrinkThreads(2);
    EXPECT_EQ(helper.getFreeCount(), 1u);
    // Asking for more than are free closes what there is: 3 filled, 2 closed leaves 1, and 5 more
    // stops at 0.
    helper.shrinkThreads(5);
    EXPECT_EQ(helper.getFreeCount(), 0u);

    // A closed idle thread ends.
    helper.fillThreads(1);
    // The pool does not hand out the id of a filled thread here, so a block runs on it to learn
    // the id.
    int64_t tid = 0;
    RefPtr<Thread> t;
    helper.startThread(t, blockOf([&] { tid = gettid(); }));
    t->join();
    // The thread must be free again before the shrink, which otherwise would have no idle thread
    // to close.
    ASSERT_TRUE(zvtest::waitUntil([&] { return helper.getFreeCount() == 1u && helper.getBusyCount() == 0; }));
    helper.shrinkThreads(1);
    EXPECT_TRUE(zvtest::waitUntil([&] { return !zvtest::threadExists(tid); }));
}

TEST(ThreadPoolConcurrency, FailedBorrowReturnsMinusOneAndJoinReturns) {
    ThreadPoolHelper helper(1, 1, "bad-stack"); // no thread can start with this stack
    RefPtr<Thread> t;
    bool ran = false;
    EXPECT_EQ(helper.startThread(t, blockOf([&ran] { ran = true; })), -1);
    // A failed start still leaves a thread object in t, and joining it must not wait for a block
    // that will not run.
    t->join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(helper.getBusyCount(), 0);
}

TEST(ThreadPoolConcurrency, ManyShortTasksShareFewThreads) {
    ThreadPoolHelper helper(4);
    std::atomic<int> runs{0};
    std::mutex mutex;
    std::set<int64_t> tids;
    for (int round = 0; round < 20; ++round) {
        RefPtr<Thread> threads[4];
        for (auto& t : threads) {
            helper.startThread(t, blockOf([&] {
                ++runs;
                // Up to four blocks insert at once, and std::set needs the lock; the atomic run
                // counter does not.
                std::lock_guard<std::mutex> lock(mutex);
                tids.insert(gettid());
            }));
        }
        for (auto& t : threads) t->join();
        // Without this wait a round could begin while threads are still on their way back, and the
        // pool would have to start extra ones.
        ASSERT_TRUE(zvtest::waitUntil([&] { return helper.getBusyCount() == 0; }));
    }
    EXPECT_EQ(runs.load(), 80);
    EXPECT_LE(tids.size(), 8u); // reused, not one thread per task
}

} // namespace
