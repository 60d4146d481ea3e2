/*
 * Drives a timed event queue through ordering, erasing, ids, sending, stopping and teardown. Many
 * of the tests first post a closure that blocks the queue's thread at a gate, pile up further
 * events behind it and then open the gate, so that the outcome rests on due times and posting
 * order rather than on thread speed. Closures write into a trace under its lock, and the test's
 * thread waits for the trace to reach a size, or for a send to return, before it compares. The
 * numbers that sends give back carry results from the queue's thread to the sender.
 */
#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLThreadPool.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "tests/loader/LoaderTestUtil.h"

namespace {

using namespace com::xq::zvm::mdlv2;

// What the closures of a test ran, in order.
class Trace {
public:
    void add(const std::string& what) {
        std::lock_guard<std::mutex> lock(mMutex);
        mItems.push_back(what);
        mCond.notify_all();
    }
    // Hands out a copy, so the caller compares it without the lock while closures may still be
    // adding.
    std::vector<std::string> items() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mItems;
    }
    // Gives false if 30 s pass first. More than n items also count as reached, so a test has to
    // compare the items themselves to notice a surplus one.
    bool waitSize(size_t n) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, std::chrono::seconds(30), [&] { return mItems.size() >= n; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    std::vector<std::string> mItems;
};

MDLEvent event(std::function<int(void*)> fn, void* arg = nullptr) {
    MDLEvent e;
    e.func = std::move(fn);
    e.arg = arg;
    return e;
}

// The trace is captured by reference, the text and result by value. The result is what sendEvent
// gives back when this event is sent and run.
MDLEvent note(Trace& trace, const std::string& what, int result = 0) {
    return event([&trace, what, result](void*) {
        trace.add(what);
        return result;
    });
}

// A closed gate the queue's thread waits at. Declared before the queue, so that
// the queue's thread has left it before it goes.
struct Gate {
    std::mutex mutex;
    std::condition_variable cond;
    bool open = false;
    bool entered = false;
    // Sets entered under the lock before blocking; the wait then lets go of the mutex, so that
    // waitEntered and release can take it.
    MDLEvent waitHere() {
        return event([this](void*) {
            std::unique_lock<std::mutex> lock(mutex);
            entered = true;
            cond.notify_all();
            // The condition is tested before sleeping, so a release that came before the queue's
            // thread got here is not lost.
            cond.wait(lock, [this] { return open; });
            return 0;
        });
    }
    // On return the gate's event is running and no longer counted as pending, so later pending
    // counts start from zero.
    void waitEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [this] { return entered; });
    }
    // Nothing sets open back to false, so a gate serves for one hold.
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cond.notify_all();
    }
};

TEST(MDLTimedEventQueueConcurrency, DueTimeOrderTiesInPostingOrder) {
    Gate gate;
    MDLTimedEventQueue queue;
    Trace trace;
    queue.postEvent(gate.waitHere()); // the three are queued before any can run
    queue.postEventDelay(note(trace, "a50"), 50);
    queue.postEventDelay(note(trace, "b0"), 0);
    queue.postEventDelay(note(trace, "c50"), 50);
    // A negative delay gives a due time already past, so this event overtakes b0 although it is
    // posted last. a50 comes before c50 because it was posted first.
    queue.postEventDelay(note(trace, "d-10"), -10);
    gate.release();
    ASSERT_TRUE(trace.waitSize(4));
    EXPECT_EQ(trace.items(), (std::vector<std::string>{"d-10", "b0", "a50", "c50"}));
}

TEST(MDLTimedEventQueueConcurrency, ManyEventsInterleavedAndErasedKeepTheirOrder) {
    Gate gate;
    MDLTimedEventQueue queue;
    Trace trace;
    {
        // Move the storage's start first, so that later events wrap around it.
        for (int i = 0; i < 11; ++i) queue.postEvent(note(trace, "warm"));
        // The warm events must have run before the gate goes in, so the storage is drained but its
        // start has moved on.
        ASSERT_TRUE(trace.waitSize(11));
    }
    queue.postEvent(gate.waitHere());
    gate.waitEntered();
    // Five groups already due, 1000 s apart: a group runs before the next,
    // its events in posting order, however long posting takes (seconds under
    // a thread sanitizer on a loaded machine).
    const int kEvents = 3000;
    std::vector<std::vector<std::string>> groups(5);
    for (int i = 0; i < kEvents; ++i) {
        // Successive events go to groups 0, 2, 4, 1, 3 and round again, so nearly every post lands
        // between events already queued.
        const int group = (i * 7) % 5;
        const std::string name = std::to_string(i);
        // Group 0 is due 5,000,000 ms ago and group 4 1,000,000 ms ago, so the lower group runs
        // first.
        const int id = queue.postEventDelay(note(trace, name), -1000000 * (5 - group));
        // Takes out events 3, 10, 17 and so on up to 2999, 429 of the 3000, each right after its
        // posting and so often from the middle of the order.
        if (i % 7 == 3) {
            EXPECT_EQ(queue.eraseEvent(id), 0);
        } else {
            groups[group].push_back(name);
        }
    }
    std::vector<std::string> expected(11, "warm");
    for (const auto& group : groups) expected.insert(expected.end(), group.begin(), group.end());
    gate.release();
    ASSERT_TRUE(trace.waitSize(expected.size()));
    // A send returns after the events due before it, so an erased event that had survived would be
    // in the trace by now.
    queue.sendEvent(MDLEvent{[](void*) { return 0; }, nullptr});
    EXPECT_EQ(trace.items(), expected);
    EXPECT_EQ(queue.pendingCountForTesting(), 0u);
}

TEST(MDLTimedEventQueueConcurrency, DelayedEventsWaitTheirTime) {
    MDLTimedEventQueue queue;
    Trace trace;
    const auto posted = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ran;
    queue.postEventDelay(event([&](void*) {
                             // Written before trace.add, whose lock passes the value on to the
                             // thread coming back from waitSize.
                             ran = std::chrono::steady_clock::now();
                             trace.add("late");
                             return 0;
                         }),
                         80);
    ASSERT_TRUE(trace.waitSize(1));
    // The clock was read before posting, so the gap is at least the delay. There is no upper
    // bound, since a loaded machine may run the event late.
    EXPECT_GE(ran - posted, std::chrono::milliseconds(80));
}

TEST(MDLTimedEventQueueConcurrency, PostIfNotExistAndErase) {
    Gate gate;
    MDLTimedEventQueue queue;
    Trace trace;
    queue.postEvent(gate.waitHere());
    gate.waitEntered();
    const int id = queue.postEvent(note(trace, "first"));
    // While the event with this id is pending, a conditional post adds nothing and answers the
    // same id, so no "dup" reaches the trace.
    EXPECT_EQ(queue.postEventIfNotExist(note(trace, "dup"), id), id);
    EXPECT_EQ(queue.postEventDelayIfNotExist(note(trace, "dup"), 5, id), id);
    const int erased = queue.postEventDelay(note(trace, "erased"), 10);
    EXPECT_EQ(queue.eraseEvent(erased), 0);
    // An id that is not queued is no error; of the ids tried here, -1 alone is refused.
    EXPECT_EQ(queue.eraseEvent(987654), 0);
    EXPECT_EQ(queue.eraseEvent(-1), -1);
    // No event gets the id -1, so naming it makes the conditional post a plain one.
    const int withMinusOne = queue.postEventIfNotExist(note(trace, "plain"), -1);
    EXPECT_NE(withMinusOne, id);
    // Just "first" and "plain" are left: the gate's event is running, the duplicates were not
    // added and "erased" is gone.
    EXPECT_EQ(queue.pendingCountForTesting(), 2u);
    gate.release();
    // Runs after the erased event would have been due.
    queue.postEventDelay(note(trace, "after"), 30);
    ASSERT_TRUE(trace.waitSize(3));
    EXPECT_EQ(trace.items(), (std::vector<std::string>{"first", "plain", "after"}));
    // Once the first has run, its id no longer blocks a post.
    const int again = queue.postEventIfNotExist(note(trace, "again"), id);
    EXPECT_NE(again, id);
    ASSERT_TRUE(trace.waitSize(4));
}

TEST(MDLTimedEventQueueConcurrency, IdsWrapAndSkipMinusOne) {
    Gate gate;
    MDLTimedEventQueue queue;
    queue.postEvent(gate.waitHere());
    gate.waitEntered();
    queue.setNextIdForTesting(INT_MAX);
    EXPECT_EQ(queue.postEvent(MDLEvent()), INT_MAX);
    // The id after INT_MAX is INT_MIN, so ids may be negative and a test for "id < 0" would not
    // tell a failure.
    EXPECT_EQ(queue.postEvent(MDLEvent()), INT_MIN);
    queue.setNextIdForTesting(-2);
    EXPECT_EQ(queue.postEvent(MDLEvent()), -2);
    // The next number after -2 would be -1, which stands for no event, so it is passed over and 0
    // follows.
    EXPECT_EQ(queue.postEvent(MDLEvent()), 0);
    EXPECT_EQ(queue.postEvent(MDLEvent()), 1);
    gate.release();
}

TEST(MDLTimedEventQueueConcurrency, SendRunsInlineOnItsOwnThread) {
    MDLTimedEventQueue queue;
    Trace trace;
    int inner = 0;
    // The outer closure runs on the queue's thread. A send from there has to run at once, since
    // waiting for the queue would mean waiting for itself.
    const int outer = queue.sendEvent(event([&](void*) {
        EXPECT_TRUE(queue.isCurrentThread());
        // A post is queued even on the queue's own thread, so it runs after the outer closure has
        // returned, behind "after send".
        queue.postEvent(note(trace, "posted"));
        inner = queue.sendEvent(note(trace, "sent", 41));
        trace.add("after send");
        return inner + 1;
    }));
    EXPECT_EQ(inner, 41);
    EXPECT_EQ(outer, 42);
    ASSERT_TRUE(trace.waitSize(3));
    EXPECT_EQ(trace.items(), (std::vector<std::string>{"sent", "after send", "posted"}));
    // An event without a function is answered with 0.
    EXPECT_EQ(queue.sendEvent(MDLEvent()), 0);
    int seen = 0;
    // The assignment yields seen itself, so its address goes in as the argument and the closure
    // answers 21 * 2 = 42.
    EXPECT_EQ(queue.sendEvent(event([](void* arg) { return *static_cast<int*>(arg) * 2; }, &(seen = 21))), 42);
}

TEST(MDLTimedEventQueueConcurrency, SendFromAnotherThreadWaitsForEarlierEvents) {
    Gate gate;
    MDLTimedEventQueue queue;
    Trace trace;
    queue.postEvent(gate.waitHere());
    for (int i = 0; i < 3; ++i) queue.postEvent(note(trace, "e" + std::to_string(i)));
    // Due in 60 s, so it lies behind the send below, which must not wait for it.
    queue.postEventDelay(note(trace, "later"), 60000);
    // The send below blocks this thread until the gate opens, so another thread has to open it.
    std::thread opener([&] {
        gate.waitEntered();
        gate.release();
    });
    const int seenBefore = queue.sendEvent(event([&](void*) { return static_cast<int>(trace.items().size()); }));
    opener.join();
    EXPECT_EQ(seenBefore, 3);
    EXPECT_EQ(trace.items().size(), 3u);
}

TEST(MDLTimedEventQueueConcurrency, StopRunsWhatWasDueAndClearsTheRest) {
    auto queue = std::make_unique<MDLTimedEventQueue>();
    Trace trace;
    Gate gate;
    queue->postEvent(gate.waitHere());
    gate.waitEntered();

    int before = -1;
    std::thread sendBefore([&] { before = queue->sendEvent(note(trace, "before", 7)); });
    // Each step waits until the one before it is in the queue; this fixes the order as send, stop,
    // send.
    ASSERT_TRUE(zvtest::waitUntil([&] { return queue->pendingCountForTesting() == 1; }));
    std::thread stopper([&] { queue->stop(); });
    // The stop counts as a pending event itself, which takes the number from 1 to 2.
    ASSERT_TRUE(zvtest::waitUntil([&] { return queue->pendingCountForTesting() == 2; }));
    int after = -1;
    std::thread sendAfter([&] { after = queue->sendEvent(note(trace, "after", 9)); });
    ASSERT_TRUE(zvtest::waitUntil([&] { return queue->pendingCountForTesting() == 3; }));
    auto dropped = std::make_shared<int>(0);
    std::weak_ptr<int> droppedWatch = dropped;
    queue->postEventDelay(event([dropped, &trace](void*) {
                              trace.add("delayed");
                              return 0;
                          }),
                          60000);
    // The queued closure now holds the last reference, so the weak pointer expires exactly when
    // that closure is destroyed.
    dropped.reset();

    gate.release();
    sendBefore.join();
    stopper.join();
    sendAfter.join();
    EXPECT_EQ(before, 7);
    // Queued behind the stop, this send's closure does not run, but its sender is let go with 0
    // rather than left waiting.
    EXPECT_EQ(after, 0);
    EXPECT_FALSE(queue->isRunning());
    EXPECT_TRUE(droppedWatch.expired()); // cleared with its closure
    EXPECT_EQ(trace.items(), (std::vector<std::string>{"before"}));

    // After the end: posting still gives an id, sends answer 0 at once, nothing runs.
    auto kept = std::make_shared<int>(0);
    std::weak_ptr<int> keptWatch = kept;
    const int id = queue->postEvent(event([kept, &trace](void*) {
        trace.add("never");
        return 0;
    }));
    kept.reset();
    EXPECT_NE(id, -1);
    EXPECT_EQ(queue->sendEvent(note(trace, "never", 5)), 0);
    // A closure posted after the end stays stored unrun until the queue itself is destroyed.
    EXPECT_FALSE(keptWatch.expired());
    queue.reset();
    EXPECT_TRUE(keptWatch.expired());
    EXPECT_EQ(trace.items(), (std::vector<std::string>{"before"}));
}

TEST(MDLTimedEventQueueConcurrency, EndQueueFromAClosureEndsAfterIt) {
    Gate gate;
    MDLTimedEventQueue queue;
    Trace trace;
    queue.postEvent(gate.waitHere());
    queue.postEvent(event([&](void*) {
        trace.add("ending");
        // The first call ends the queue and the second finds it ended. The closure that called
        // still runs to its return.
        EXPECT_TRUE(queue.endQueue());
        EXPECT_FALSE(queue.endQueue());
        return 0;
    }));
    queue.postEvent(note(trace, "dropped"));
    gate.release();
    ASSERT_TRUE(zvtest::waitUntil([&] { return !queue.isRunning() && queue.pendingCountForTesting() == 0; }));
    EXPECT_EQ(trace.items(), (std::vector<std::string>{"ending"}));
}

TEST(MDLTimedEventQueueConcurrency, EndQueueFromOutsideStillLetsTheQueueGo) {
    Trace trace;
    {
        MDLTimedEventQueue queue;
        queue.postEventDelay(note(trace, "far"), 60000);
        EXPECT_TRUE(queue.endQueue());
        EXPECT_EQ(queue.sendEvent(note(trace, "refused")), 0);
    } // the destructor must not wait for the far event
    EXPECT_TRUE(trace.items().empty());
}

TEST(MDLTimedEventQueueConcurrency, PrivateThreadWhileThePoolIsClosed) {
    // With the pool closed the queue cannot borrow a thread and has to run one of its own.
    ASSERT_FALSE(MDLSingletonsHolder::getInstance()->getThreadPool()->isOpen());
    int64_t tid = 0;
    {
        MDLTimedEventQueue queue(true, "ignored");
        queue.sendEvent(event([&](void*) {
            tid = gettid();
            return 0;
        }));
        // The thread carries this fixed name, not the one given to the constructor.
        EXPECT_EQ(zvtest::threadComm(tid), "mdl.eq");
    }
    EXPECT_TRUE(zvtest::waitUntil([&] { return !zvtest::threadExists(tid); })); // closed and freed
}

} // namespace
