/*
 * Checks mutexes, scoped guards, a reader-writer lock, deadline arithmetic, wait events and
 * clocks, first mostly on one thread and then under contention. Whether a lock is held is probed
 * from a second thread, since the question is what others can do. Timed waits return true when
 * they expire and false when signalled, so EXPECT_TRUE on one expects a time-out. Tests with
 * several waiters count them in, give them time to block, then signal and join before reading the
 * final results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/yqbkit/Lock.h"
#include "core/yqbkit/RefPtr.h"

namespace {

using namespace com::xq::yqbkit;

// The join makes the answer ready before it is read, so acquired needs no atomic. A successful try
// is undone by the thread that made it, so the mutex is left as it was found.
bool lockedElsewhere(Mutex& m) {
    bool acquired = false;
    std::thread([&] {
        acquired = m.tryLock();
        if (acquired) m.unlock();
    }).join();
    return !acquired;
}

TEST(Mutex, TryLockFreeAndHeld) {
    Mutex m;
    EXPECT_FALSE(lockedElsewhere(m));
    ASSERT_EQ(m.lock(), 0);
    EXPECT_TRUE(lockedElsewhere(m));
    EXPECT_EQ(m.unlock(), 0);
    EXPECT_TRUE(m.tryLock());
    m.unlock();
}

TEST(ScopedLock, DropUnlocksOnce) {
    Mutex m;
    {
        ScopedLock lock(m);
        EXPECT_TRUE(lockedElsewhere(m));
        // Unlocks early and also disarms the destructor.
        lock.drop();
        EXPECT_FALSE(lockedElsewhere(m));
        m.lock(); // held by us now: the destructor must not unlock it
    }
    EXPECT_TRUE(lockedElsewhere(m));
    m.unlock();
}

TEST(ScopedLock, ConditionalLock) {
    Mutex m;
    {
        // With false the guard neither locks here nor unlocks at the end of the scope.
        ScopedABLock no(m, false);
        EXPECT_FALSE(lockedElsewhere(m));
    }
    m.lock();
    { ScopedABLock no(m, false); } // must not unlock what it never locked
    EXPECT_TRUE(lockedElsewhere(m));
    m.unlock();
    {
        ScopedABLock yes(m, true);
        EXPECT_TRUE(lockedElsewhere(m));
    }
    EXPECT_FALSE(lockedElsewhere(m));
}

TEST(SharedMutex, ReadersShareWritersExclude) {
    SharedMutex rw;
    ASSERT_EQ(rw.lockShared(), 0);
    // Both start at the opposite of what is expected, so the checks cannot pass unless the thread
    // sets them.
    bool secondReader = false, writer = true;
    std::thread([&] {
        secondReader = rw.tryLockShared();
        if (secondReader) rw.unlockShared();
        writer = rw.tryLock();
        if (writer) rw.unlock();
    }).join();
    EXPECT_TRUE(secondReader);
    EXPECT_FALSE(writer);
    rw.unlockShared();
    // With the last reader gone a writer gets in, and it then shuts out readers.
    EXPECT_TRUE(rw.tryLock());
    EXPECT_FALSE(rw.tryLockShared());
    rw.unlock();
}

TEST(CondVar, DeadlineNormalisesNanoseconds) {
    struct Case {
        timespec now;
        int64_t deltaNs;
        timespec expected;
    };
    const Case cases[] = {
        {{5, 999999999}, 1, {6, 0}},                 // reaches exactly one second
        {{5, 500000000}, 1500000000, {7, 0}},        // whole seconds plus a carry
        {{5, 100}, 2000000000, {7, 100}},            // whole seconds only
        {{5, 100}, 0, {5, 100}},                     // zero delta
        {{5, 100}, -200, {4, 999999900}},            // negative delta borrows
    };
    for (const Case& c : cases) {
        // The result keeps tv_nsec between 0 and 999999999. In the second case 500000000 +
        // 1500000000 is 2000000000 ns, so 5 s becomes 7 s with 0 left. In the last, 100 - 200 is
        // -100, so one second is borrowed: 4 s and 999999900 ns.
        const timespec d = CondVar::deadlineAfter(c.now, TimeDelta(c.deltaNs));
        EXPECT_EQ(d.tv_sec, c.expected.tv_sec) << c.deltaNs;
        EXPECT_EQ(d.tv_nsec, c.expected.tv_nsec) << c.deltaNs;
    }
}

TEST(CondVar, ExpiredWaitReportsTimeout) {
    Mutex m;
    CondVar cv;
    // The wait needs the mutex held on entry.
    ScopedLock lock(m);
    const SteadyTime start = SteadyTime::now();
    EXPECT_TRUE(cv.waitTimeout(m, TimeDelta::fromMilliseconds(20)));
    // One millisecond of slack below the 20 requested.
    EXPECT_GE((SteadyTime::now() - start).milliseconds(), 19);
}

TEST(WaitEvent, SignalBeforeWait) {
    WaitEvent e;
    EXPECT_FALSE(e.value());
    e.signal();
    // The earlier signal is remembered, so neither wait blocks. Passing false leaves the flag set;
    // passing true clears it.
    e.wait(false);
    EXPECT_TRUE(e.value());
    e.wait(true);
    EXPECT_FALSE(e.value());
}

TEST(WaitEvent, ZeroTimeoutDoesNotBlock) {
    AutoWaitEvent autoEvent;
    ManualWaitEvent manualEvent;
    // A zero time-out is a poll: true means that the event was not signalled.
    EXPECT_TRUE(autoEvent.waitTimeout(TimeDelta(0)));
    EXPECT_TRUE(manualEvent.waitTimeout(TimeDelta(0)));

    autoEvent.signal();
    manualEvent.signal();
    EXPECT_FALSE(autoEvent.waitTimeout(TimeDelta(0)));
    EXPECT_TRUE(autoEvent.waitTimeout(TimeDelta(0))); // auto reset took the flag
    EXPECT_FALSE(manualEvent.waitTimeout(TimeDelta(0)));
    EXPECT_TRUE(manualEvent.isSignaled()); // manual keeps it
    manualEvent.reset();
    EXPECT_FALSE(manualEvent.isSignaled());
}

TEST(WaitEvent, SignalOnLockWhileHoldingTheEventMutex) {
    WaitEvent e;
    {
        // The event can be locked like a mutex, and signalOnLock is called with that lock held.
        ScopedLock lock(e);
        e.signalOnLock();
    }
    EXPECT_TRUE(e.value());
}

TEST(SerialWaitEvent, KeepsHighestSerial) {
    RefPtr<SerialWaitEvent> e = RefPtr<SerialWaitEvent>::makeNew();
    e->signal(5);
    // A lower serial does not pull the event back from 5. A serial counts as signalled when the
    // highest one seen is at least as large, so 3 and 5 pass and 6 does not.
    e->signal(3);
    EXPECT_TRUE(e->isSignaled(5));
    EXPECT_TRUE(e->isSignaled(3));
    EXPECT_FALSE(e->isSignaled(6));
    EXPECT_FALSE(e->waitTimeout(5, TimeDelta(0)));
    EXPECT_TRUE(e->waitTimeout(6, TimeDelta(0)));
    e->signalAll(6);
    EXPECT_FALSE(e->waitTimeout(6, TimeDelta(0)));
}

TEST(TimePoint, ClocksAdvanceAndSystemIsMicrosecondGrained) {
    // Repeated because a finer clock could land on a whole microsecond by chance.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(TimePoint<Clock::System>::now().nanoseconds() % 1000, 0);
    const SteadyTime a = SteadyTime::now();
    const SteadyTime b = SteadyTime::now();
    // Two readings in a row may be equal, so this does not ask for a strict increase.
    EXPECT_LE(a, b);
    const auto f1 = TimePoint<Clock::Fast1>::now();
    const auto f2 = TimePoint<Clock::Fast1>::now();
    EXPECT_LE(f1, f2);
    EXPECT_EQ(TimeDelta::fromMilliseconds(3).nanoseconds(), 3000000);
    EXPECT_EQ((a + TimeDelta(5)) - a, TimeDelta(5));
}

// Gives threads that announced themselves time to block in their wait.
void letWaitersBlock(const std::atomic<int>& entered, int count) {
    while (entered.load() < count) std::this_thread::yield();
    // Waiters announce themselves before they call wait, so the counter alone does not show that
    // they are blocked. The pause makes it likely.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(WaitEventConcurrency, WakesWaitersAcrossThreads) {
    ManualWaitEvent gate;
    std::atomic<int> entered{0}, released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            entered.fetch_add(1);
            gate.wait();
            released.fetch_add(1);
        });
    }
    letWaitersBlock(entered, 4);
    EXPECT_EQ(released.load(), 0);
    // A manual event stays signalled, so a waiter that comes late still gets through.
    gate.signalAll();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released.load(), 4);

    // A bounded wait that is woken reports no time-out, whatever the load.
    AutoWaitEvent e;
    // The signal may come before the wait starts; the event keeps it, so the result is the same.
    std::thread signaller([&] { e.signal(); });
    EXPECT_FALSE(e.waitTimeout(TimeDelta::fromSeconds(60)));
    signaller.join();
}

TEST(WaitEventConcurrency, SerialWaitersWakeAtTheirSerial) {
    RefPtr<SerialWaitEvent> e = RefPtr<SerialWaitEvent>::makeNew();
    std::atomic<int> entered{0}, done{0};
    std::vector<std::thread> waiters;
    for (int target = 1; target <= 4; ++target) {
        // target is captured by value, which gives the threads the serials 10, 20, 30 and 40.
        waiters.emplace_back([&, target] {
            entered.fetch_add(1);
            EXPECT_FALSE(e->waitTimeout(target * 10, TimeDelta::fromSeconds(60)));
            done.fetch_add(1);
        });
    }
    std::thread plain([&] {
        entered.fetch_add(1);
        e->wait(40);
    });
    // Four bounded waiters plus the plain one.
    letWaitersBlock(entered, 5);
    EXPECT_EQ(done.load(), 0);
    // Rising one at a time, this wakes the waiter for 10 at lower serials too, and it has to go
    // back to sleep until its own is reached.
    for (int serial = 1; serial <= 40; ++serial) e->signalAll(serial);
    for (auto& t : waiters) t.join();
    plain.join();
    EXPECT_EQ(done.load(), 4);
}

// Wake-ups that do not reach the serial send the waiter back to sleep for
// what is left of its time, and it still times out.
TEST(WaitEventConcurrency, LowSignalsDoNotEndABoundedWait) {
    RefPtr<SerialWaitEvent> e = RefPtr<SerialWaitEvent>::makeNew();
    std::atomic<bool> stop{false};
    std::thread noise([&] {
        while (!stop.load()) {
            e->signalAll(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const SteadyTime start = SteadyTime::now();
    // Serial 1 arrives about every millisecond and never reaches 5. If each wake-up restarted the
    // full 100 ms, this wait would not end while the noise goes on.
    EXPECT_TRUE(e->waitTimeout(5, TimeDelta::fromMilliseconds(100)));
    EXPECT_GE((SteadyTime::now() - start).milliseconds(), 99);
    stop = true;
    noise.join();

    AutoWaitEvent event;
    EXPECT_TRUE(event.waitTimeout(TimeDelta::fromMilliseconds(30)));
}

TEST(WaitEventConcurrency, MutexGuardsACounter) {
    Mutex m;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                // Taken anew for each increment, so the threads contend all the time. counter is a
                // plain int, and without the lock increments could be lost from the expected 8 *
                // 10000.
                ScopedLock lock(m);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}

} // namespace
