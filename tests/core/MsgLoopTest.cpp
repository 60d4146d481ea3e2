/*
 * Tests a loop that runs tasks by target time, first without a thread and then with one. In the
 * first group the test calls the run and dispose functions itself, so it can check exact queue
 * contents after each step. In the second group a spawned thread runs the tasks, and the test uses
 * events to hold the loop back or to learn that a task has run. Tasks capture the test's locals by
 * reference, so a test waits for the tasks it expects before it reads their results.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/yqbkit/MsgLoop.h"
#include "tests/core/TestUtil.h"

namespace {

using namespace com::xq::yqbkit;
using Steady = TimePoint<Clock::Steady>;

// Records task names in run order.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> order;
    // The task keeps a pointer to this recorder, so the recorder must outlive every run of it. The
    // lock lets a loop thread append while the test thread takes a snapshot.
    Function<void()> task(const std::string& name) {
        return Function<void()>([this, name] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(name);
        });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return order;
    }
};

// A loop that is never given a thread: tests drive its passes by hand.
RefPtr<MsgLoopImpl> idleLoop() { return MsgLoopImpl::create(); }

TEST(MessageTaskQueue, OrdersByTargetThenSequence) {
    RefPtr<MsgLoopImpl> loop = idleLoop();
    Recorder r;
    // Starting a second in the past makes every task but the last already due, so one pass can run
    // them all.
    const Steady base = Steady::now() - TimeDelta::fromSeconds(1);
    loop->postTask(r.task("late"), base + TimeDelta(20), 1);
    // This and the next task have equal targets, so posting order decides between them.
    loop->postTask(r.task("first-of-pair"), base + TimeDelta(10), 1);
    loop->postTask(r.task("second-of-pair"), base + TimeDelta(10), 1);
    loop->postTask(r.task("earliest"), base, 1);
    loop->postTask(r.task("future"), TimeDelta::fromSeconds(60));
    loop->runExpiredTasksNow(false);
    EXPECT_EQ(r.snapshot(), (std::vector<std::string>{"earliest", "first-of-pair", "second-of-pair", "late"}));
    EXPECT_EQ(loop->pendingTaskCount(), 1u);
    // What remains is the task a minute ahead, and the next wake-up time is taken from it.
    EXPECT_GT(loop->getNextTime(), Steady::now());
}

TEST(MessageTaskQueue, EmptyQueueTargetIsTheLargestTime) {
    MessageTaskQueue queue;
    // The largest time stands for "nothing to do", so an empty queue never looks due.
    EXPECT_EQ(queue.getTopTargetTime().nanoseconds(), INT64_MAX);
    EXPECT_FALSE(queue.hasPendingTask());
    EXPECT_FALSE(queue.popNextTaskToRun(Steady::now()));
}

TEST(MessageTaskQueue, TaskPostedByATaskRunsInTheNextPass) {
    RefPtr<MsgLoopImpl> loop = idleLoop();
    Recorder r;
    loop->postTask(Function<void()>([&] {
                       r.task("outer")();
                       // Later than the pass's one reading of the clock.
                       std::this_thread::sleep_for(std::chrono::milliseconds(2));
                       // A zero delay gives a target later than the time this pass compares
                       // against, so the inner task must wait. This keeps a task that reposts
                       // itself from holding one pass forever.
                       loop->postTask(r.task("inner"), TimeDelta(0));
                   }),
                   TimeDelta(0));
    // Lets the outer task's target fall behind the clock before the pass reads it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    loop->runExpiredTasksNow(false);
    EXPECT_EQ(r.snapshot(), std::vector<std::string>{"outer"});
    loop->runExpiredTasksNow(false);
    EXPECT_EQ(r.snapshot(), (std::vector<std::string>{"outer", "inner"}));
}

TEST(MessageTaskQueue, DisposeByCountAndByType) {
    RefPtr<MsgLoopImpl> loop = idleLoop();
    Recorder r;
    auto fill = [&](int ordinary, int kept) {
        for (int i = 0; i < ordinary; ++i) loop->postTask(r.task("o"), TimeDelta::fromSeconds(60), 1);
        for (int i = 0; i < kept; ++i) loop->postTask(r.task("k"), TimeDelta::fromSeconds(60), 2);
    };
    fill(3, 2);
    // The argument is a limit that must be exceeded: with exactly 5 pending, nothing is dropped.
    loop->disposeTasks(5);
    EXPECT_EQ(loop->pendingTaskCount(), 5u);
    fill(1, 0);
    // Six pending exceeds 5, and then all type-1 tasks go, not just enough to get back to the
    // limit.
    loop->disposeTasks(5);
    EXPECT_EQ(loop->pendingTaskCount(), 2u); // only the type-2 tasks stay
    fill(2, 0);
    // Disposal by type has no such exemption: it removes the type-2 tasks and leaves the two
    // ordinary ones.
    loop->disposeTaskByType(2);
    EXPECT_EQ(loop->pendingTaskCount(), 2u);
    loop->disposeTaskByType(1);
    EXPECT_EQ(loop->pendingTaskCount(), 0u);
}

// Posts to its loop when destroyed, as a capture may do.
struct PostsWhenDestroyed {
    RefPtr<MsgLoopImpl> loop;
    // Posting needs the queue's lock, so this destructor can finish only if the lock is not held
    // by the thread running it.
    ~PostsWhenDestroyed() { loop->postTask(Function<void()>([] {}), TimeDelta::fromSeconds(60)); }
};

TEST(MessageTaskQueue, DroppedClosuresAreDestroyedOutsideTheQueueLock) {
    RefPtr<MsgLoopImpl> loop = idleLoop();
    auto post = [&](int type) {
        // The local pointer goes away when this lambda returns, which leaves the queued closure as
        // the last owner. Dropping the task therefore runs the destructor above.
        auto capture = std::make_shared<PostsWhenDestroyed>();
        capture->loop = loop;
        loop->postTask(Function<void()>([capture] {}), TimeDelta::fromSeconds(60), type);
    };
    post(1);
    loop->disposeTaskByType(1); // would deadlock if the closure died under the lock
    EXPECT_EQ(loop->pendingTaskCount(), 1u);
    post(1);
    // Two tasks are pending and both are dropped; the closure among them then posts a new one,
    // which the same call must not remove.
    loop->disposeTasks(0);
    EXPECT_EQ(loop->pendingTaskCount(), 1u); // only the task posted while dropping
    // The destructor posts without naming a type, and removal by type 1 finds that task, so 1 is
    // the default.
    loop->disposeTaskByType(1);
    EXPECT_EQ(loop->pendingTaskCount(), 0u);
}

TEST(MessageTaskQueue, TerminalWithoutThreadClosesTheLoop) {
    RefPtr<MsgLoopImpl> loop = idleLoop();
    loop->postTask(Function<void()>([] {}), TimeDelta::fromSeconds(60));
    // With no thread to hand the work to, the loop closes within this call and drops what was
    // queued.
    loop->doTerminal();
    EXPECT_TRUE(loop->isTerminated());
    EXPECT_EQ(loop->pendingTaskCount(), 0u);
    // A closed loop discards new posts silently.
    loop->postTask(Function<void()>([] {}), TimeDelta(0));
    EXPECT_EQ(loop->pendingTaskCount(), 0u);
    // A leftover task holding the loop would show up here as a higher count.
    EXPECT_EQ(loop->refCount(), 1); // no task keeps it alive
}

TEST(MsgLoopConcurrency, RunsTasksInTargetOrderOnItsThread) {
    RefPtr<MsgLoop> loop = MsgLoop::spawn("order-loop");
    auto* impl = static_cast<MsgLoopImpl*>(loop.get());
    Recorder r;
    ManualWaitEvent gate, done;
    std::atomic<bool> onLoopThread{true};
    // Hold the loop until every task is queued.
    loop->postTask(Function<void()>([&] { gate.wait(); }), TimeDelta(0));
    const Steady base = Steady::now();
    impl->postTask(r.task("c"), base + TimeDelta::fromMilliseconds(30), 1);
    impl->postTask(r.task("a"), base + TimeDelta::fromMilliseconds(10), 1);
    impl->postTask(r.task("b"), base + TimeDelta::fromMilliseconds(10), 1);
    // Has the latest target, so by the time it signals, the three recorded tasks have run.
    impl->postTask(Function<void()>([&] {
                       onLoopThread = onLoopThread && impl->runOnCurrentThread();
                       done.signal();
                   }),
                   base + TimeDelta::fromMilliseconds(40), 1);
    EXPECT_FALSE(impl->runOnCurrentThread());
    gate.signal();
    // waitTimeout() returns true when time runs out, so false means the event was signalled.
    ASSERT_FALSE(done.waitTimeout(TimeDelta::fromSeconds(30)));
    EXPECT_EQ(r.snapshot(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(onLoopThread.load());
    loop->doTerminal();
}

TEST(MsgLoopConcurrency, IdleLoopRunsAFarTaskOnlyWhenDue) {
    RefPtr<MsgLoop> loop = MsgLoop::spawn("far-loop");
    std::atomic<bool> far{false};
    ManualWaitEvent near;
    // Posted first but due in an hour; it must neither run early nor delay the short task behind
    // it.
    loop->postTask(Function<void()>([&] { far = true; }), TimeDelta::fromSeconds(3600));
    loop->postTask(Function<void()>([&] { near.signal(); }), TimeDelta::fromMilliseconds(5));
    ASSERT_FALSE(near.waitTimeout(TimeDelta::fromSeconds(30)));
    EXPECT_FALSE(far.load());
    loop->doTerminal();
}

TEST(MsgLoopConcurrency, TerminalFromAnotherThreadRunsDueTasksThenDropsTheRest) {
    RefPtr<MsgLoop> loop = MsgLoop::spawn("term-loop");
    auto* impl = static_cast<MsgLoopImpl*>(loop.get());
    Recorder r;
    ManualWaitEvent gate;
    // Keeps the loop busy until the terminal request is queued, which makes the order of the
    // remaining work certain.
    loop->postTask(Function<void()>([&] { gate.wait(); }), TimeDelta(0));
    loop->postTask(r.task("due"), TimeDelta(0));
    loop->postTask(r.task("later"), TimeDelta::fromSeconds(3600));
    loop->doTerminal(); // queued behind the due task
    gate.signal();
    // Closing happens on the loop's thread, so the test polls until the loop is closed and its
    // queue is empty.
    ASSERT_TRUE(zvtest::waitUntil([&] { return impl->isTerminated() && impl->pendingTaskCount() == 0; }));
    loop->postTask(r.task("after"), TimeDelta(0));
    EXPECT_EQ(impl->pendingTaskCount(), 0u);
    EXPECT_EQ(r.snapshot(), std::vector<std::string>{"due"});
}

TEST(MsgLoopConcurrency, TerminalOnTheLoopThreadDropsLaterPosts) {
    RefPtr<MsgLoop> loop = MsgLoop::spawn("self-term");
    auto* impl = static_cast<MsgLoopImpl*>(loop.get());
    ManualWaitEvent terminated;
    std::atomic<bool> postedRan{false};
    loop->postTask(Function<void()>([&] {
                       // On the loop's own thread closing takes effect inside the call, so the
                       // checks that follow hold while this task is still running.
                       loop->doTerminal();
                       EXPECT_TRUE(impl->isTerminated());
                       loop->postTask(Function<void()>([&] { postedRan = true; }), TimeDelta(0));
                       EXPECT_EQ(impl->pendingTaskCount(), 0u);
                       terminated.signal();
                   }),
                   TimeDelta(0));
    ASSERT_FALSE(terminated.waitTimeout(TimeDelta::fromSeconds(30)));
    EXPECT_FALSE(impl->runOnCurrentThread());
    EXPECT_FALSE(postedRan.load());
}

TEST(MsgLoopConcurrency, ManyPostersEachTaskRunsOnceInPosterOrder) {
    RefPtr<MsgLoop> loop = MsgLoop::spawn("many-posters");
    constexpr int kPosters = 4, kTasks = 500;
    // Sized before any thread starts, so the outer vector never moves while inner ones are being
    // filled.
    std::vector<std::vector<int>> seen(kPosters);
    std::atomic<int> total{0};
    ManualWaitEvent done;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        // The poster number is captured by value because the loop variable changes while the
        // threads run.
        posters.emplace_back([&, p] {
            for (int i = 0; i < kTasks; ++i) {
                loop->postTask(Function<void()>([&, p, i] {
                                   seen[p].push_back(i); // only the loop thread writes
                                   // fetch_add() returns the old value, so the task that sees 1999
                                   // + 1 = 2000 is the last one and signals.
                                   if (total.fetch_add(1) + 1 == kPosters * kTasks) done.signal();
                               }),
                               TimeDelta(0));
            }
        });
    }
    for (auto& t : posters) t.join();
    ASSERT_FALSE(done.waitTimeout(TimeDelta::fromSeconds(60)));
    loop->doTerminal();
    for (int p = 0; p < kPosters; ++p) {
        // Stops the test on a wrong count before the loop below indexes the vector.
        ASSERT_EQ(seen[p].size(), static_cast<size_t>(kTasks));
        // One poster's targets never decrease and ties keep posting order, so its numbers come
        // back as 0 to 499.
        for (int i = 0; i < kTasks; ++i) EXPECT_EQ(seen[p][i], i);
    }
}

TEST(MsgLoopConcurrency, DaemonThreadNameAndStack) {
    std::string name;
    int64_t stackAttr = 0;
    size_t stackSize = 0;
    ManualWaitEvent done;
    // The values must be read on the daemon's own thread, so a task collects them and the test
    // checks them after the signal.
    Daemon::instance().postTask(Function<void()>([&] {
                                    name = zvtest::threadComm(gettid());
                                    // If the current thread is not a ThreadBase, the attribute
                                    // stays 0 and the check below fails.
                                    if (auto* t = dynamic_cast<ThreadBase*>(Thread::current().get()))
                                        stackAttr = t->attr().stackSize();
                                    pthread_attr_t attr;
                                    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                                        pthread_attr_getstacksize(&attr, &stackSize);
                                        // A successful pthread_getattr_np() fills in an attribute
                                        // object that has to be destroyed.
                                        pthread_attr_destroy(&attr);
                                    }
                                    done.signal();
                                }),
                                TimeDelta(0));
    ASSERT_FALSE(done.waitTimeout(TimeDelta::fromSeconds(30)));
    EXPECT_EQ(name, "yqbkit-daemon");
    EXPECT_EQ(stackAttr, 131072);
    EXPECT_GE(stackSize, 131072u); // sanitizers may enlarge thread stacks
}

} // namespace
