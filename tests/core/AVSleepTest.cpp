/*
 * Checks deadline arithmetic, the pthread wait wrappers and AVSleep, first on one thread and then
 * with a second thread waking the first. Elapsed time is the main evidence: a wait that should
 * expire must last at least its timeout, while one that should be skipped or woken is given a
 * minute and must end well within kWokenLimitMs. The AVSleep tests turn on two flags, one for a
 * thread now waiting and one for a wake kept for later, which TestSleep exposes. In the threaded
 * tests the waker mostly polls until the other thread is known to wait, because some wakes are
 * lost if they come earlier.
 */
#include <gtest/gtest.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/utils/AVSleep.h"
#include "core/zvm/AVSource.h"
#include "tests/core/TestUtil.h"

namespace {

using namespace com::xq::zvm::utils;
using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point start) {
    // duration_cast drops the fraction, so 39.9 ms counts as 39, another reason for the slack in
    // atLeast().
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Lower bound for an expired wait of `ms`: the deadline is computed from a
// clock truncated to microseconds, so allow one millisecond of slack.
int64_t atLeast(int64_t ms) { return ms - 1; }

constexpr int64_t kWokenLimitMs = 20000; // a woken wait ends well before this

// A sleeper whose flags a test can read.
class TestSleep : public AVSleep {
public:
    bool waiting() {
        sleepLock();
        // Copied under the sleep lock and returned after its release, so the answer is a snapshot
        // that may already be out of date when another thread acts on it.
        const bool w = mSleepWaiting;
        sleepUnlock();
        return w;
    }
    bool pending() {
        sleepLock();
        const bool p = mSleepWakePending;
        sleepUnlock();
        return p;
    }
    int lockedWait(long long ms) {
        sleepLock();
        // wait() is called with the sleep lock held. It has to give the lock up while blocked, or
        // waiting(), which takes the same lock, could never report a waiter in the threaded tests.
        const int rc = wait(ms);
        sleepUnlock();
        return rc;
    }
};

// ---------------------------------------------------------------- deadlines

TEST(AVWaitDeadline, MillisecondsCarryIntoSeconds) {
    // 999500 us plus 1000 us is 1000500 us, so one second is carried and 500 us, or 500000 ns,
    // remain.
    timespec ts = av_wait_deadline_ms(10, 999500, 1);
    EXPECT_EQ(ts.tv_sec, 11);
    EXPECT_EQ(ts.tv_nsec, 500000);
    // The sum is exactly one second here. It must carry too, since tv_nsec has to stay below
    // 1000000000 for a timed wait to accept it.
    ts = av_wait_deadline_ms(10, 999000, 1);
    EXPECT_EQ(ts.tv_sec, 11);
    EXPECT_EQ(ts.tv_nsec, 0);
    ts = av_wait_deadline_ms(10, 998999, 1);
    EXPECT_EQ(ts.tv_sec, 10);
    EXPECT_EQ(ts.tv_nsec, 999999000);
}

TEST(AVWaitDeadline, MillisecondsTable) {
    struct Case {
        int64_t sec, us;
        long long ms;
        int64_t wantSec;
        long wantNs;
    };
    // Whole seconds are split off the timeout first, then the rest may carry once more: 5 s 600000
    // us plus 2500 ms is 7 s and 1100000 us, which becomes 8 s and 100000000 ns. From 400000 us
    // the sum stays at 900000 us and there is no carry.
    const Case cases[] = {
        {0, 0, 1, 0, 1000000},
        {5, 600000, 2500, 8, 100000000},
        {5, 400000, 2500, 7, 900000000},
        {100, 0, 1000, 101, 0},
        {100, 123, 60000, 160, 123000},
        {7, 999999, 999, 8, 998999000},
    };
    for (const Case& c : cases) {
        const timespec ts = av_wait_deadline_ms(c.sec, c.us, c.ms);
        EXPECT_EQ(ts.tv_sec, c.wantSec) << c.sec << "/" << c.us << "+" << c.ms;
        EXPECT_EQ(ts.tv_nsec, c.wantNs) << c.sec << "/" << c.us << "+" << c.ms;
    }
}

TEST(AVWaitDeadline, MicrosecondsTable) {
    struct Case {
        int64_t sec, us;
        long long add;
        int64_t wantSec;
        long wantNs;
    };
    // The same carry with the timeout in microseconds: 3 s 600000 us plus 1400000 us is 4 s and
    // 1000000 us, hence 5 s and 0 ns. The first two rows sit on either side of the carry, one
    // microsecond apart.
    const Case cases[] = {
        {10, 999500, 500, 11, 0},
        {10, 999500, 499, 10, 999999000},
        {3, 200, 2500000, 5, 500200000},
        {3, 600000, 1400000, 5, 0},
        {0, 0, 1, 0, 1000},
    };
    for (const Case& c : cases) {
        const timespec ts = av_wait_deadline_us(c.sec, c.us, c.add);
        EXPECT_EQ(ts.tv_sec, c.wantSec) << c.sec << "/" << c.us << "+" << c.add;
        EXPECT_EQ(ts.tv_nsec, c.wantNs) << c.sec << "/" << c.us << "+" << c.add;
    }
}

TEST(AVWaitDeadline, FromTheMonotonicClock) {
    timespec before;
    clock_gettime(CLOCK_MONOTONIC, &before);
    // The clock readings around the call bracket the one taken inside it, so the deadline must lie
    // between them once 1.5 s is added, however slowly the test runs.
    const timespec ts = av_wait_deadline_ms(1500);
    timespec after;
    clock_gettime(CLOCK_MONOTONIC, &after);
    const int64_t deadlineUs = int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    const int64_t beforeUs = int64_t(before.tv_sec) * 1000000 + before.tv_nsec / 1000;
    const int64_t afterUs = int64_t(after.tv_sec) * 1000000 + after.tv_nsec / 1000;
    EXPECT_GE(deadlineUs, beforeUs + 1500000);
    EXPECT_LE(deadlineUs, afterUs + 1500000);
    // The deadline is built from whole microseconds, so its nanoseconds are a multiple of 1000.
    EXPECT_EQ(ts.tv_nsec % 1000, 0);
    EXPECT_LT(ts.tv_nsec, 1000000000);
}

// ---------------------------------------------------------------- cond waits

TEST(AVCondWait, ExpiredWaitReturnsTimedOut) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c;
    ASSERT_EQ(av_cond_init_monotonic(&c), 0);
    pthread_mutex_lock(&m);
    auto start = Clock::now();
    EXPECT_EQ(av_cond_wait_for(&c, &m, 40), ETIMEDOUT);
    EXPECT_GE(msSince(start), atLeast(40));
    start = Clock::now();
    // This variant takes microseconds: 30000 is 30 ms. The mutex stays held between the two waits,
    // as a timed-out condition wait locks it again before returning.
    EXPECT_EQ(av_cond_wait_for_us(&c, &m, 30000), ETIMEDOUT);
    EXPECT_GE(msSince(start), atLeast(30));
    pthread_mutex_unlock(&m);
    pthread_cond_destroy(&c);
    pthread_mutex_destroy(&m);
}

// A condition made with default attributes (the wall clock) still waits
// against the monotonic deadline: neither at once nor without end.
TEST(AVCondWait, DefaultConditionUsesMonotonicDeadline) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    pthread_mutex_lock(&m);
    const auto start = Clock::now();
    // Measured against the wall clock, a monotonic deadline, which usually counts from boot, would
    // be long past and the wait would return at once; the lower bound below catches that.
    EXPECT_EQ(av_cond_wait_for(&c, &m, 30), ETIMEDOUT);
    const int64_t elapsed = msSince(start);
    EXPECT_GE(elapsed, atLeast(30));
    EXPECT_LT(elapsed, kWokenLimitMs);
    pthread_mutex_unlock(&m);
}

TEST(AVSemWait, PositiveTimeoutIsRefusedWithoutTouchingTheSemaphore) {
    sem_t sem;
    ASSERT_EQ(sem_init(&sem, 0, 1), 0);
    // The count starts at 1, so a wait that took the semaphore would succeed and leave 0. The
    // value read back shows that the refusal consumed nothing.
    EXPECT_EQ(av_sem_wait_for(&sem, 10), -1);
    int value = -1;
    sem_getvalue(&sem, &value);
    EXPECT_EQ(value, 1);
    // Zero or a negative timeout selects the untimed wait, which takes the available count
    // immediately.
    EXPECT_EQ(av_sem_wait_for(&sem, 0), 0);
    sem_getvalue(&sem, &value);
    EXPECT_EQ(value, 0);
    // Puts the count back to 1; without it the next untimed wait would block for good.
    sem_post(&sem);
    EXPECT_EQ(av_sem_wait_for(&sem, -3), 0);
    sem_getvalue(&sem, &value);
    EXPECT_EQ(value, 0);
    sem_destroy(&sem);
}

// ---------------------------------------------------------------- PthreadMutex / PthreadCond

TEST(PthreadMutexTest, LockTrylockUnlock) {
    PthreadMutex m;
    EXPECT_EQ(m.lock(), 0);
    // A mutex already held, even by this same thread, makes trylock() fail with -1 instead of
    // blocking or nesting.
    EXPECT_EQ(m.trylock(), -1);
    EXPECT_EQ(m.unlock(), 0);
    EXPECT_EQ(m.trylock(), 0);
    EXPECT_EQ(m.unlock(), 0);
}

TEST(PthreadCondTest, TimedWaitWithoutSignalTimesOut) {
    PthreadMutex m;
    PthreadCond c;
    m.lock();
    const auto start = Clock::now();
    // The class reports a timeout with its own constant, not with ETIMEDOUT as av_cond_wait_for()
    // does.
    EXPECT_EQ(c.wait(m, 50), PthreadCond::kTimedOut);
    EXPECT_EQ(PthreadCond::kTimedOut, -241);
    EXPECT_GE(msSince(start), atLeast(50));
    EXPECT_FALSE(c.signalled());
    m.unlock();
}

TEST(PthreadCondTest, SignalBeforeWaitReturnsAtOnceAndClears) {
    PthreadMutex m;
    PthreadCond c;
    m.lock();
    // signal() is called with the mutex held and leaves a flag behind, so a signal sent before the
    // wait is not lost as it would be with a bare pthread condition.
    c.signal(m);
    EXPECT_TRUE(c.signalled());
    // Without the signal this would wait a minute.
    const auto start = Clock::now();
    EXPECT_EQ(c.wait(m, 60000), 0);
    EXPECT_LT(msSince(start), kWokenLimitMs);
    EXPECT_FALSE(c.signalled());
    // The flag is consumed: the next timed wait runs out.
    EXPECT_EQ(c.wait(m, 20), PthreadCond::kTimedOut);
    c.signal(m);
    c.wait(m); // untimed form, already signalled
    EXPECT_FALSE(c.signalled());
    c.signal(m);
    EXPECT_EQ(c.wait(m, 0), 0); // 0 or less: untimed
    EXPECT_FALSE(c.signalled());
    m.unlock();
}

TEST(PthreadCondTest, BrokenHeadGuardNeitherWaitsNorSignals) {
    // For a standard-layout class the object's address is also that of its first member, which is
    // what lets the cast below reach the leading guard word.
    static_assert(std::is_standard_layout<PthreadCond>::value, "guard word first");
    PthreadMutex m;
    PthreadCond c;
    EXPECT_TRUE(c.intact());
    auto* head = reinterpret_cast<uint32_t*>(&c);
    ASSERT_EQ(*head, PthreadCond::kGuard);
    *head = 0;
    EXPECT_FALSE(c.intact());
    m.lock();
    const auto start = Clock::now();
    // A broken guard gives -1 at once, distinct from 0 for a signal and kTimedOut for expiry.
    EXPECT_EQ(c.wait(m, 60000), -1);
    c.wait(m); // returns without a signal
    EXPECT_LT(msSince(start), kWokenLimitMs);
    c.signal(m); // sets the flag only
    EXPECT_TRUE(c.signalled());
    // The wait is still refused, yet it clears the flag that signal() set.
    c.wait(m);
    EXPECT_FALSE(c.signalled());
    m.unlock();
    *head = PthreadCond::kGuard;
    // intact() looks at the guard words afresh, so putting the value back is enough to make the
    // object usable again.
    EXPECT_TRUE(c.intact());
}

TEST(PthreadCondTest, BrokenTailGuardNeitherWaitsNorSignals) {
    PthreadMutex m;
    PthreadCond c;
    // The last four bytes of the object are taken as the trailing guard. This holds only while the
    // guard is the final member with no padding after it, which the next assertion confirms before
    // anything is overwritten.
    auto* tail = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(&c) + sizeof(PthreadCond) -
                                             sizeof(uint32_t));
    ASSERT_EQ(*tail, PthreadCond::kGuard);
    *tail = 0x12345678;
    EXPECT_FALSE(c.intact());
    m.lock();
    EXPECT_EQ(c.wait(m, 60000), -1);
    // No signal was sent, so an untimed wait that ignored the broken guard would hang the test
    // here.
    c.wait(m);
    m.unlock();
    *tail = PthreadCond::kGuard;
    EXPECT_TRUE(c.intact());
}

// ---------------------------------------------------------------- AVSleep

TEST(AVSleepTest, NonPositiveSleepsReturnAtOnce) {
    TestSleep s;
    // An untimed wait would never end: these must not wait at all.
    const auto start = Clock::now();
    EXPECT_EQ(s.sleep(0, nullptr), 0);
    EXPECT_EQ(s.sleep(-5, nullptr), 0);
    EXPECT_EQ(s.sleep_us(0, nullptr), 0);
    EXPECT_EQ(s.sleep_us(-1, nullptr), 0);
    EXPECT_LT(msSince(start), kWokenLimitMs);
    EXPECT_FALSE(s.waiting());
}

TEST(AVSleepTest, SleepsOnlyForStartedOrNullState) {
    TestSleep s;
    AVState state;
    for (int st : {AVState::kClosed, AVState::kOpened, AVState::kStartedNotPlaying, AVState::kLeaving,
                   AVState::kStopped, AVState::kEnded}) {
        state.setState(st);
        const auto start = Clock::now();
        // sleep() returns 0 whether it was skipped or ran its full time, so only the elapsed time
        // tells the cases apart. Both calls ask for one minute, in milliseconds and in
        // microseconds.
        EXPECT_EQ(s.sleep(60000, &state), 0);
        EXPECT_EQ(s.sleep_us(60000000, &state), 0);
        EXPECT_LT(msSince(start), kWokenLimitMs) << st;
    }
    state.setState(AVState::kStarted);
    auto start = Clock::now();
    EXPECT_EQ(s.sleep(60, &state), 0);
    EXPECT_GE(msSince(start), atLeast(60));
    start = Clock::now();
    // A null state means there is nothing to check, and the sleep runs its full time as it does
    // for kStarted.
    EXPECT_EQ(s.sleep(40, nullptr), 0);
    EXPECT_GE(msSince(start), atLeast(40));
    start = Clock::now();
    EXPECT_EQ(s.sleep_us(30000, nullptr), 0);
    EXPECT_GE(msSince(start), atLeast(30));
    EXPECT_FALSE(s.waiting());
}

TEST(AVSleepTest, WakeupBeforeSleepIsLost) {
    TestSleep s;
    // With nobody waiting, wakeup() leaves no trace, so the full 80 ms must pass. The second half
    // shows the same for wait().
    s.wakeup();
    EXPECT_FALSE(s.pending());
    const auto start = Clock::now();
    s.sleep(80, nullptr);
    EXPECT_GE(msSince(start), atLeast(80));
    s.wakeup();
    EXPECT_FALSE(s.pending());
    const auto start2 = Clock::now();
    s.lockedWait(50);
    EXPECT_GE(msSince(start2), atLeast(50));
}

TEST(AVSleepTest, Wakeup2BeforeWaitIsKeptOnce) {
    TestSleep s;
    s.wakeup2();
    EXPECT_TRUE(s.pending());
    auto start = Clock::now();
    // wait() returns 0 both when a kept wake ends it and when it expires, so the two calls differ
    // only in how long they take.
    EXPECT_EQ(s.lockedWait(60000), 0); // the pending wake ends it at once
    EXPECT_LT(msSince(start), kWokenLimitMs);
    EXPECT_FALSE(s.pending());
    start = Clock::now();
    EXPECT_EQ(s.lockedWait(80), 0); // nothing pending any more
    EXPECT_GE(msSince(start), atLeast(80));
}

TEST(AVSleepTest, PendingWakeDoesNotShortenSleep) {
    TestSleep s;
    s.wakeup2();
    const auto start = Clock::now();
    s.sleep(80, nullptr);
    EXPECT_GE(msSince(start), atLeast(80));
    EXPECT_TRUE(s.pending()); // sleep neither reads nor clears it
    const auto start2 = Clock::now();
    s.lockedWait(60000);
    EXPECT_LT(msSince(start2), kWokenLimitMs);
    EXPECT_FALSE(s.pending());
}

TEST(AVSleepTest, NonPositiveWaitOnlyClearsThePendingWake) {
    TestSleep s;
    s.wakeup2();
    // Zero does not mean an untimed wait here, unlike PthreadCond::wait(): the call returns at
    // once but still uses up the pending wake.
    EXPECT_EQ(s.lockedWait(0), 0);
    EXPECT_FALSE(s.pending());
    EXPECT_EQ(s.lockedWait(-1), 0);
    EXPECT_FALSE(s.waiting());
}

// Wakes that find nobody waiting: only wakeup2() leaves a pending wake;
// wait() consumes it, sleep() does not.
TEST(AVSleepTest, PendingWakeTable) {
    enum Op { kWakeup, kWakeup2, kWait0, kSleep10 };
    struct Case {
        std::vector<Op> ops;
        bool pending;
    };
    // The pending wake is a flag that wakeup() neither sets nor clears. For example, wakeup2,
    // wait, wakeup ends with false, because the wait consumed the flag and the late wakeup() found
    // no waiter. Each row starts from a new TestSleep.
    const std::vector<Case> cases = {
        {{}, false},
        {{kWakeup}, false},
        {{kWakeup2}, true},
        {{kWakeup2, kWakeup}, true},
        {{kWakeup2, kWakeup2}, true},
        {{kWakeup2, kWait0}, false},
        {{kWakeup2, kSleep10}, true},
        {{kWakeup2, kWait0, kWakeup}, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        TestSleep s;
        for (Op op : cases[i].ops) {
            switch (op) {
            case kWakeup: s.wakeup(); break;
            case kWakeup2: s.wakeup2(); break;
            // A zero wait consumes the flag without spending time, which keeps the table quick.
            case kWait0: s.lockedWait(0); break;
            case kSleep10: s.sleep(10, nullptr); break;
            }
        }
        EXPECT_EQ(s.pending(), cases[i].pending) << "case " << i;
        EXPECT_FALSE(s.waiting()) << "case " << i;
    }
}

// ---------------------------------------------------------------- across threads

TEST(AVSleepConcurrency, WakeupEndsARunningSleep) {
    TestSleep s;
    // Starts at -1 so the later check can tell that the thread really stored its time.
    std::atomic<int64_t> elapsed{-1};
    std::thread t([&] {
        const auto start = Clock::now();
        s.sleep(60000, nullptr);
        elapsed = msSince(start);
    });
    // wakeup() is lost when nobody waits, so calling it before the thread is asleep would leave
    // the sleep running for its full minute.
    ASSERT_TRUE(zvtest::waitUntil([&] { return s.waiting(); }));
    s.wakeup();
    t.join();
    EXPECT_GE(elapsed.load(), 0);
    EXPECT_LT(elapsed.load(), kWokenLimitMs);
    EXPECT_FALSE(s.pending());
}

TEST(AVSleepConcurrency, Wakeup2EndsARunningWaitWithoutLeavingAPendingWake) {
    TestSleep s;
    std::atomic<int64_t> elapsed{-1};
    std::thread t([&] {
        const auto start = Clock::now();
        s.lockedWait(60000);
        elapsed = msSince(start);
    });
    ASSERT_TRUE(zvtest::waitUntil([&] { return s.waiting(); }));
    s.wakeup2();
    t.join();
    EXPECT_LT(elapsed.load(), kWokenLimitMs);
    // A wake delivered to a waiting thread is used up by it; leaving the flag set would cut the
    // next wait short.
    EXPECT_FALSE(s.pending());
}

TEST(AVSleepConcurrency, SleepOfStartedModuleIsWoken) {
    TestSleep s;
    AVState state;
    state.setState(AVState::kStarted);
    std::atomic<bool> done{false};
    std::thread t([&] {
        s.sleep_us(60000000, &state);
        done = true;
    });
    // The sleeper must get past the state check while the state is still kStarted. If kStopped
    // were set earlier, sleep_us() would return immediately and no wake would be tested.
    ASSERT_TRUE(zvtest::waitUntil([&] { return s.waiting(); }));
    state.setState(AVState::kStopped);
    s.wakeup2();
    t.join();
    EXPECT_TRUE(done.load());
}

// A waker that keeps calling wakeup2() until the waiter is through: no wait
// of the waiter can outlast it, whether the wake finds it waiting or not.
TEST(AVSleepConcurrency, Wakeup2NeverLosesAWake) {
    TestSleep s;
    constexpr int kRounds = 200;
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    std::thread waiter([&] {
        // Each round either finds a kept wake or blocks until the next one.
        for (int i = 0; i < kRounds; ++i) s.lockedWait(60000);
        done = true;
    });
    std::thread waker([&] {
        while (!done.load()) {
            s.wakeup2();
            // Yielding gives the waiter a chance to run between wakes.
            std::this_thread::yield();
        }
    });
    waiter.join();
    waker.join();
    // A single round that ran to its timeout would already take 60000 ms, so staying below that
    // shows each wait was ended by a wake.
    EXPECT_LT(msSince(start), 60000);
    EXPECT_TRUE(done.load());
}

TEST(AVCondWaitConcurrency, SignalEndsAWait) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c;
    ASSERT_EQ(av_cond_init_monotonic(&c), 0);
    // A plain bool is enough because, once the thread runs, both sides touch it only with m held.
    bool ready = false;
    std::atomic<bool> waiting{false};
    int rcTimed = -1;
    int rcUntimed = -1;
    std::thread t([&] {
        pthread_mutex_lock(&m);
        // Set with m already locked, so the main thread cannot lock m and set ready until the
        // waiter has released it by entering its wait. The first loop therefore waits at least
        // once and assigns rcTimed.
        waiting = true;
        while (!ready) rcTimed = av_cond_wait_for(&c, &m, 60000);
        // Clearing ready tells the main thread that the first round is over and makes the second
        // loop wait, this time untimed because its timeout is 0.
        ready = false;
        while (!ready) rcUntimed = av_cond_wait_for_us(&c, &m, 0);
        pthread_mutex_unlock(&m);
    });
    ASSERT_TRUE(zvtest::waitUntil([&] { return waiting.load(); }));
    for (int i = 0; i < 2; ++i) {
        pthread_mutex_lock(&m);
        ready = true;
        pthread_cond_signal(&c);
        pthread_mutex_unlock(&m);
        // The second signal must not be sent before the first was taken, or the waiter would clear
        // ready after both and wait forever. In the last round ready stays true, so the i == 1
        // test ends the poll.
        ASSERT_TRUE(zvtest::waitUntil([&] {
            pthread_mutex_lock(&m);
            const bool taken = !ready;
            pthread_mutex_unlock(&m);
            return taken || i == 1;
        }));
    }
    t.join();
    EXPECT_EQ(rcTimed, 0);
    EXPECT_EQ(rcUntimed, 0);
    pthread_cond_destroy(&c);
}

TEST(PthreadCondConcurrency, SignalWakesTimedAndUntimedWaiters) {
    PthreadMutex m;
    PthreadCond c;
    std::atomic<int> stage{0};
    // Starts at 1, a value the tests never expect from wait(), so the final check needs a real
    // result.
    int timedResult = 1;
    std::thread t([&] {
        m.lock();
        // Stored with m held, so the main thread can only lock m and signal once the wait below
        // has released it.
        stage = 1;
        c.wait(m); // only a signal ends it
        stage = 2;
        timedResult = c.wait(m, 60000);
        stage = 3;
        m.unlock();
    });
    ASSERT_TRUE(zvtest::waitUntil([&] { return stage.load() == 1; }));
    m.lock();
    c.signal(m);
    m.unlock();
    // Waiting for stage 2 keeps the two signals apart: the condition holds one flag, so a second
    // signal sent before the first was consumed would merge with it and leave the timed wait to
    // expire.
    ASSERT_TRUE(zvtest::waitUntil([&] { return stage.load() >= 2; }));
    m.lock();
    c.signal(m);
    m.unlock();
    t.join();
    EXPECT_EQ(stage.load(), 3);
    EXPECT_EQ(timedResult, 0);
    EXPECT_FALSE(c.signalled());
}

} // namespace
