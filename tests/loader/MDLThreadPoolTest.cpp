/*
 * Exercises a worker thread that runs a processor on request, and the pool that lends such threads
 * out. The thread tests hold a run open with a gated processor, so that a start or stop surely
 * arrives during it, and then follow the thread's state. The pool tests take and return threads
 * and watch the idle count, thread names and system thread ids to see which threads live on. A
 * thread has to go back before the pool closes, or the borrower must close and delete it. In
 * helper mode the pool lends nothing and runs blocks on kit threads instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLThreadPool.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "tests/loader/LoaderTestUtil.h"

namespace {

using namespace com::xq::zvm::mdlv2;
using com::xq::yqbkit::mdl2_utils::AVThread;
using zvtest::GatedProcessor;

bool waitState(AVThread& thread, int state) {
    return zvtest::waitUntil([&] { return thread.state() == state; });
}

// A longer name is cut, and a null or empty one leaves the earlier name in place. The name set
// before opening is also the one the system shows for the thread.
TEST(AVThreadConcurrency, NamesKeepElevenCharacters) {
    AVThread thread(nullptr);
    thread.setName("abcdefghijklmnopqrst");
    EXPECT_STREQ(thread.getName(), "abcdefghijk");
    thread.setName(nullptr);
    thread.setName("");
    EXPECT_STREQ(thread.getName(), "abcdefghijk");
    ASSERT_EQ(thread.open(nullptr), 0);
    EXPECT_EQ(zvtest::threadComm(zvtest::tidOf(thread)), "abcdefghijk");
    thread.close();
    EXPECT_EQ(thread.state(), AVThread::kClosed);
}

// Requests made during a run merge into one: two starts in the first run lead to 2 runs in total,
// not 3.
TEST(AVThreadConcurrency, StartsDuringARunQueueExactlyOneMore) {
    AVThread thread(nullptr);
    GatedProcessor processor;
    ASSERT_EQ(thread.open(&processor), 0);
    EXPECT_EQ(thread.state(), AVThread::kIdle);

    // Two starts from the running thread itself during its first run.
    bool firstRun = true;
    processor.setDuringRun([&] {
        // Without this check each run would ask for another, and the thread would never become
        // idle.
        if (!firstRun) return;
        firstRun = false;
        // These calls come from the run itself, so waiting for that run to end would never finish;
        // they have to return at once.
        thread.start(false);
        thread.start(false);
    });
    thread.start(true);
    ASSERT_TRUE(processor.waitRuns(2));
    ASSERT_TRUE(waitState(thread, AVThread::kIdle)); // idle only once nothing more is queued
    EXPECT_EQ(processor.runs(), 2);

    // A start from another thread during a held run returns once that run ended.
    processor.hold();
    thread.start(true);
    ASSERT_TRUE(processor.waitRuns(3));
    // Needs a thread of its own, because this start blocks until the held run ends and only the
    // test thread releases it.
    std::thread other([&] { thread.start(false); });
    // Seeing this state proves that the request arrived during the run. Releasing earlier could
    // let the run end first and turn it into an ordinary start.
    ASSERT_TRUE(waitState(thread, AVThread::kRunAgain));
    processor.release();
    other.join();
    ASSERT_TRUE(processor.waitRuns(4));
    ASSERT_TRUE(waitState(thread, AVThread::kIdle));
    EXPECT_EQ(processor.runs(), 4);
    thread.close();
}

TEST(AVThreadConcurrency, StopWaitsForTheRunAndKeepsTheThread) {
    AVThread thread(nullptr);
    GatedProcessor processor;
    ASSERT_EQ(thread.open(&processor), 0);
    processor.hold();
    thread.start(true);
    ASSERT_TRUE(processor.waitRuns(1));
    std::atomic<bool> stopped{false};
    // Stopping blocks until the run is over, so it cannot be called from the thread that has to
    // release that run.
    std::thread stopper([&] {
        thread.stop();
        stopped = true;
    });
    // Released only after the stop request is in: the thread must go idle, not run again.
    ASSERT_TRUE(waitState(thread, AVThread::kIdle));
    processor.release();
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(thread.state(), AVThread::kIdle);
    // A stopped thread takes new work without being opened again.
    thread.start(true);
    ASSERT_TRUE(processor.waitRuns(2));
    thread.close();
    EXPECT_EQ(processor.runs(), 2);
}

// A pool with its own configuration.
class MDLThreadPoolConcurrency : public ::testing::Test {
protected:
    MDLConfigCenter config;
};

// Sizes 2 and 12 are the accepted limits; 1 and 13 lie just outside and give the default of 3.
TEST_F(MDLThreadPoolConcurrency, SizeTakenOnlyWithinTwoToTwelve) {
    const struct {
        int configured;
        int threads;
    } rows[] = {{1, 3}, {13, 3}, {2, 2}, {12, 12}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.configured);
        config.config(MDLConfigKey::cfg_thread_pool_size, MDLValue(row.configured));
        MDLThreadPool pool(&config);
        ASSERT_EQ(pool.open_l(false), 0);
        EXPECT_EQ(pool.idleCount(), row.threads);
        std::vector<AVThread*> taken;
        // Taking as many threads as were counted empties the pool, which shows that each of them
        // can really be lent.
        for (int i = 0; i < row.threads; ++i) taken.push_back(pool.getThread(false, nullptr));
        EXPECT_EQ(pool.idleCount(), 0);
        for (AVThread* thread : taken) {
            ASSERT_NE(thread, nullptr);
            EXPECT_EQ(zvtest::threadComm(zvtest::tidOf(*thread)), "DizozEvav");
        }
        for (AVThread* thread : taken) EXPECT_EQ(pool.freeThread(thread), 0);
        EXPECT_EQ(pool.idleCount(), row.threads);
    }
}

TEST_F(MDLThreadPoolConcurrency, LendingAndReturning) {
    MDLThreadPool pool(&config);
    EXPECT_EQ(pool.getThread(false, nullptr), nullptr); // closed
    ASSERT_EQ(pool.open_l(false), 0);
    ASSERT_EQ(pool.idleCount(), 3);

    // Asking with true and a name gives an extra thread and leaves the idle ones alone, so the
    // count stays at 3.
    AVThread* named = pool.getThread(true, "x");
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(pool.idleCount(), 3);
    const int64_t namedTid = zvtest::tidOf(*named);
    EXPECT_EQ(zvtest::threadComm(namedTid), "x");
    // Three are idle already: the returned thread is closed.
    EXPECT_EQ(pool.freeThread(named), 0);
    EXPECT_EQ(pool.idleCount(), 3);
    // Checked by the system id noted earlier, since the thread object is the pool's again after
    // its return.
    EXPECT_TRUE(zvtest::waitUntil([&] { return !zvtest::threadExists(namedTid); }));

    AVThread* thread = pool.getThread(false, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(pool.idleCount(), 2);
    EXPECT_EQ(pool.freeThread(thread), 0);
    // A second return of the same thread is refused, so it cannot enter the idle list twice.
    EXPECT_EQ(pool.freeThread(thread), -1);
    EXPECT_EQ(pool.freeThread(nullptr), -1);
    EXPECT_EQ(pool.idleCount(), 3);

    AVThread* kept = pool.getThread(false, nullptr);
    EXPECT_EQ(pool.close_l(), 0);
    EXPECT_EQ(pool.idleCount(), 0);
    EXPECT_EQ(pool.freeThread(kept), -1); // refused: the caller keeps it
    kept->close();
    delete kept;
}

TEST_F(MDLThreadPoolConcurrency, IdleThreadsExpireUnlessTakenInTime) {
    // Declared before both pools, so it outlives the checks they post to it.
    MDLTimedEventQueue handler;
    {
        // No lifetime: no check is ever posted.
        MDLThreadPool pool(&config);
        pool.setEventHandler(&handler);
        ASSERT_EQ(pool.open_l(false), 0);
        EXPECT_EQ(handler.pendingCountForTesting(), 0u);
    }
    config.config(MDLConfigKey::cfg_thread_idle_ttl_sec, MDLValue(1));
    MDLThreadPool pool(&config);
    pool.setEventHandler(&handler);
    ASSERT_EQ(pool.open_l(false), 0);
    AVThread* taken = pool.getThread(false, nullptr);
    ASSERT_NE(taken, nullptr);
    const int64_t tid = zvtest::tidOf(*taken);
    // Only the two threads left in the pool expire; the lent one is not idle and keeps running.
    EXPECT_TRUE(zvtest::waitUntil([&] { return pool.idleCount() == 0; }));
    EXPECT_TRUE(zvtest::threadExists(tid)); // its check found it lent out
    EXPECT_EQ(zvtest::tidOf(*taken), tid);
    ASSERT_EQ(pool.freeThread(taken), 0);
    // Its return starts a new idle period, so the thread is back in the pool before it expires in
    // turn.
    EXPECT_EQ(pool.idleCount(), 1);
    EXPECT_TRUE(zvtest::waitUntil([&] { return pool.idleCount() == 0 && !zvtest::threadExists(tid); }));
    // Detaches the pool, so that it posts no further checks while the last one is waited for.
    pool.setEventHandler(nullptr);
    // The check that closed it has returned before the pool goes.
    handler.sendEvent(MDLEvent{[](void*) { return 0; }, nullptr});
}

// A resource belongs to the pool thread that binds it, one per thread, and is released when that
// thread ends.
TEST_F(MDLThreadPoolConcurrency, ResourcesBoundToPoolThreadsAreReleasedWhenTheyEnd) {
    MDLThreadPool pool(&config);
    ASSERT_EQ(pool.open_l(false), 0);
    // Static, so the release function can reach it without capturing anything. It is reset below
    // because the test may run more than once in one process.
    static std::atomic<int> released{0};
    released = 0;
    int data = 5;
    auto release = [](void* d) { released += *static_cast<int*>(d); };
    EXPECT_EQ(pool.bindResource(&data, release), -1); // not a pool thread
    AVThread* thread = pool.getThread(false, nullptr);
    GatedProcessor processor;
    int first = 0;
    int second = 0;
    void* found = nullptr;
    processor.setDuringRun([&] {
        first = pool.bindResource(&data, release);
        second = pool.bindResource(&data, release);
        found = pool.getThreadResource();
    });
    thread->setProcessor(&processor);
    thread->start(true);
    ASSERT_TRUE(processor.waitRuns(1));
    // Waits for the run to finish, so the results it wrote can be read below.
    thread->stop();
    // The processor is a local of this test, so the thread must not keep it when it goes back to
    // the pool.
    thread->setProcessor(nullptr);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(found, &data);
    EXPECT_EQ(pool.getThreadResource(), nullptr);
    EXPECT_EQ(pool.bindResource(&data, nullptr), -1);
    ASSERT_EQ(pool.freeThread(thread), 0);
    pool.close_l();
    // Each release adds 5, so this value means exactly one: the refused second binding left
    // nothing behind.
    EXPECT_EQ(released, 5);
}

TEST_F(MDLThreadPoolConcurrency, HelperModeRunsBlocksOnKitThreads) {
    MDLThreadPool pool(&config);
    ASSERT_EQ(pool.open_l(true), 0);
    EXPECT_TRUE(pool.isHelperMode());
    // Opening succeeded, yet this stays false: it speaks of the lending mode only, so callers have
    // to ask for helper mode separately.
    EXPECT_FALSE(pool.isOpen());
    EXPECT_EQ(pool.getThread(false, nullptr), nullptr);
    EXPECT_EQ(pool.bindResource(this, [](void*) {}), -1);
    EXPECT_EQ(pool.getThreadResource(), nullptr);

    GatedProcessor processor;
    processor.hold(); // named "mdl.eq" while it runs, "mdl-idle" once given back
    com::xq::yqbkit::RefPtr<com::xq::yqbkit::Thread> kitThread;
    const auto block = com::xq::yqbkit::RefPtr<com::xq::yqbkit::Block>::makeNew<
        com::xq::yqbkit::mdl2_utils::BlockProcessor>(&processor);
    ASSERT_EQ(pool.startThread2(kitThread, block, com::xq::yqbkit::ThreadAttr(0, "mdl.eq")), 0);
    ASSERT_TRUE(processor.waitRuns(1));
    EXPECT_EQ(zvtest::threadComm(processor.tid()), "mdl.eq");
    processor.release();
    kitThread->join();
    kitThread->release();

    MDLThreadPool normal(&config);
    com::xq::yqbkit::RefPtr<com::xq::yqbkit::Thread> none;
    // Starting a block needs helper mode, which this pool was never opened in.
    EXPECT_EQ(normal.startThread2(none, block, com::xq::yqbkit::ThreadAttr(0, "x")), -1);
}

} // namespace
