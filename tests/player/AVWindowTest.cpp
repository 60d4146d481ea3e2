/*
 * Tests how one window passes between consumers. removeConsumer sets which consumer id may take
 * the window, asks a present holder to let go and can wait for that up to a time-out;
 * tryConsumerAcquire takes the window for that id; onConsumerRelease frees it and lets a waiter go
 * on. The single-threaded tests use a consumer that just counts requests, while the concurrent
 * ones add a consumer with a worker thread, or a fixture with a second acquirer blocked. The
 * active-map counters show whether an acquisition or release really took place. One separate test
 * checks the default answers of a setting module.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/yqbkit/RefPtr.h"
#include "core/yqbkit/Time.h"
#include "player/AVSetting.h"
#include "core/zvm/AVWindow.h"
#include "tests/core/LogCapture.h"
#include "tests/core/TestUtil.h"

namespace {

using com::xq::yqbkit::RefPtr;
using com::xq::yqbkit::TimeDelta;
using ondrix::zvplayer::AVWindow;
using ondrix::zvplayer::WindowConsumer;
using Clock = std::chrono::steady_clock;

// A window over the base that counts the active-map calls.
class CountingWindow : public AVWindow {
public:
    // The size fields belong to the base, so the -1 that a new window reports is the base's
    // initial value and not one chosen here.
    int getViewHeight(bool) override { return mHeight; }
    int getViewWidth(bool) override { return mWidth; }
    bool isValid() const override { return true; }
    bool sameViewAs(const RefPtr<AVWindow>& other) const override { return other.get() == this; }
    void releaseView() override {}
    bool addToActiveMap() const override {
        adds.fetch_add(1);
        return true;
    }
    void removeFromActiveMap() const override { removes.fetch_add(1); }

    // Mutable because the active-map hooks are const, and atomic because consumers call them from
    // several threads.
    mutable std::atomic<int> adds{0};
    mutable std::atomic<int> removes{0};
};

// A consumer that records release requests and never releases by itself.
class RecordingConsumer : public WindowConsumer {
public:
    // The id is stored before the count goes up, so a reader that sees the new count also sees the
    // id that came with it.
    void releaseWindow(int windowId) override {
        lastWindowId.store(windowId);
        releases.fetch_add(1);
    }
    std::atomic<int> releases{0};
    std::atomic<int> lastWindowId{0};
};

// A consumer with a thread of its own: it acquires there, and when asked to
// release it does so from that thread (never from inside releaseWindow).
class ThreadedConsumer : public WindowConsumer {
public:
    // The worker starts in the body, when every member that run() touches has been constructed.
    ThreadedConsumer(AVWindow* window, int consumerId) : mWindow(window), mConsumerId(consumerId) {
        mWorker = std::thread([this] { run(); });
    }
    // Sets the stop flag under the mutex, so the worker cannot miss it between testing its
    // condition and going to sleep. Tasks already queued still run before the join returns, and
    // they use mWindow, so the window has to outlive this object.
    ~ThreadedConsumer() override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopping = true;
        }
        mCond.notify_all();
        mWorker.join();
    }

    // Only queues the release and returns, so the caller can go on to its wait while the worker
    // does the work. The future from post() is dropped here; unlike one from std::async, it does
    // not block when destroyed.
    void releaseWindow(int windowId) override {
        lastWindowId.store(windowId);
        releases.fetch_add(1);
        post([this] {
            // Set before the window is told, so whoever is woken by the release already reads
            // true.
            released.store(true);
            mWindow->onConsumerRelease(mConsumerId, this);
            return 0;
        });
    }

    // Runs the acquire on the worker and gives its result through the future. Calling get() on it
    // from the worker itself would deadlock, since that thread has to run the task.
    std::future<int> acquire() {
        return post([this] { return mWindow->tryConsumerAcquire(mConsumerId, this); });
    }

    std::atomic<int> releases{0};
    std::atomic<int> lastWindowId{0};
    std::atomic<bool> released{false};

private:
    std::future<int> post(std::function<int()> task) {
        // A packaged_task can only be moved, but std::function needs a copyable callable; the
        // shared pointer bridges the two and keeps the task alive until it has run.
        auto packaged = std::make_shared<std::packaged_task<int()>>(std::move(task));
        std::future<int> result = packaged->get_future();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mTasks.emplace_back([packaged] { (*packaged)(); });
        }
        mCond.notify_all();
        return result;
    }

    void run() {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            mCond.wait(lock, [this] { return mStopping || !mTasks.empty(); });
            // The wait ends with an empty queue only when stopping, so this exit leaves no task
            // behind: with two tasks queued at the stop, both run first and the third pass
            // returns.
            if (mTasks.empty()) return;
            std::function<void()> task = std::move(mTasks.front());
            mTasks.pop_front();
            // The task runs without the mutex, because it may block inside the window for a while,
            // and post() and the destructor need the mutex meanwhile.
            lock.unlock();
            task();
            lock.lock();
        }
    }

    // Borrowed: the tests declare the window before its consumers, so the consumers are destroyed,
    // and their threads joined, first.
    AVWindow* mWindow;
    const int mConsumerId;
    std::mutex mMutex;
    std::condition_variable mCond;
    std::deque<std::function<void()>> mTasks;
    bool mStopping = false;
    std::thread mWorker;
};

// The text of %p depends on the C library, so expected log text is built with the same format
// instead of a fixed one. With 64-bit addresses the usual form takes 18 characters, "0x" and 16
// digits, which fits the 32 bytes.
std::string pointerText(const void* p) {
    char text[32];
    std::snprintf(text, sizeof(text), "%p", p);
    return text;
}

bool anyLineContains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(AVWindow, NewWindowDefaultsAndIncreasingIds) {
    RefPtr<CountingWindow> first = RefPtr<CountingWindow>::makeNew();
    RefPtr<CountingWindow> second = RefPtr<CountingWindow>::makeNew();
    EXPECT_EQ(first->refCount(), 1);
    EXPECT_GT(first->windowId(), 0);
    // Holds as long as nothing else creates a window between the two makeNew calls.
    EXPECT_EQ(second->windowId(), first->windowId() + 1);
    EXPECT_EQ(second->getViewWidth(false), -1);
    EXPECT_EQ(second->getViewHeight(true), -1);
    EXPECT_EQ(second->renderType(), -1);
    EXPECT_EQ(second->imageLayout(), -1);
    second->setImageLayout(2);
    EXPECT_EQ(second->imageLayout(), 2);

    // The allowed id starts at -1 and must match exactly; the list takes both ends of the int
    // range and the neighbours of -1, so a comparison by range or sign would show up.
    for (int id : {INT_MIN, -2, 0, 1, 5, 800, INT_MAX}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(first->testConsumer(id));
    }
    EXPECT_TRUE(first->testConsumer(-1));
}

TEST(AVWindow, RemoveConsumerOnAFreeWindowOnlySetsTheAllowedId) {
    RefPtr<CountingWindow> window = RefPtr<CountingWindow>::makeNew();
    // The result of removeConsumer tells whether the wait timed out, not whether anyone was
    // removed, so a free window gives false.
    EXPECT_FALSE(window->removeConsumer(TimeDelta(0), 5));
    EXPECT_TRUE(window->testConsumer(5));
    EXPECT_FALSE(window->testConsumer(-1));
    // No holder: nothing to wait for, whatever the time-out.
    EXPECT_FALSE(window->removeConsumer(TimeDelta::fromSeconds(10), 6));
    EXPECT_TRUE(window->testConsumer(6));
    // Nobody held the window, so changing the allowed id must leave the active map alone.
    EXPECT_EQ(window->removes.load(), 0);
}

TEST(AVWindow, AcquireNeedsTheAllowedId) {
    zvtest::LogCapture log(zvtest::LogCapture::kOutputOn);
    RefPtr<CountingWindow> window = RefPtr<CountingWindow>::makeNew();
    RecordingConsumer consumer;

    // Id 5 is refused because the allowed id is still -1, and a refused acquire must not reach
    // addToActiveMap.
    EXPECT_EQ(window->tryConsumerAcquire(5, &consumer), -1);
    EXPECT_EQ(window->adds.load(), 0);

    window->removeConsumer(TimeDelta(0), 5);
    EXPECT_EQ(window->tryConsumerAcquire(4, &consumer), -1);
    EXPECT_EQ(window->tryConsumerAcquire(5, &consumer), 0);
    EXPECT_EQ(window->adds.load(), 1);
    // The log prefix carries the window's address without the leading "0x", which substr(2) cuts
    // from the %p text.
    EXPECT_TRUE(anyLineContains(log.take(), "didi:<" + std::string(pointerText(window.get())).substr(2) +
                                                ",window_impl,tryConsumerAcquire,"));

    // Held now: the next removal asks the holder.
    EXPECT_FALSE(window->removeConsumer(TimeDelta(0), 7));
    EXPECT_EQ(consumer.releases.load(), 1);
    EXPECT_EQ(consumer.lastWindowId.load(), window->windowId());
}

TEST(AVWindow, AcquireLogsTheConsumerAndId) {
    zvtest::LogCapture log(zvtest::LogCapture::kOutputOn);
    RefPtr<CountingWindow> window = RefPtr<CountingWindow>::makeNew();
    RecordingConsumer consumer;
    window->removeConsumer(TimeDelta(0), 12);
    ASSERT_EQ(window->tryConsumerAcquire(12, &consumer), 0);
    // The closing newline pins the id to the end of the line, so an id such as 120 would not
    // match.
    const std::string expected = ">consumer:" + pointerText(&consumer) + ", id:12\n";
    EXPECT_TRUE(anyLineContains(log.take(), expected));
    window->onConsumerRelease(12, &consumer);
    EXPECT_TRUE(anyLineContains(log.take(), ",window_impl,onConsumerRelease,"));
}

TEST(AVWindow, HolderReacquiresWithoutWaiting) {
    RefPtr<CountingWindow> window = RefPtr<CountingWindow>::makeNew();
    RecordingConsumer consumer;
    window->removeConsumer(TimeDelta(0), 3);
    ASSERT_EQ(window->tryConsumerAcquire(3, &consumer), 0);

    // The acquire runs on another thread so that a hang can be noticed. It also shows that the
    // holder is known by its consumer pointer and not by the calling thread.
    auto again = std::async(std::launch::async, [&] { return window->tryConsumerAcquire(3, &consumer); });
    if (again.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Any signal ends the wait inside tryConsumerAcquire. Without this, get() below would
        // block for good instead of reporting the failure.
        window->signalConsumer(); // let the stuck call end before failing
        ADD_FAILURE() << "the holder waited for itself";
    }
    EXPECT_EQ(again.get(), 0);
    // A repeated acquire by the holder counts as a new one, so the active map is told a second
    // time.
    EXPECT_EQ(window->adds.load(), 2);
    EXPECT_EQ(consumer.releases.load(), 0);
}

TEST(AVWindow, ReleaseFreesTheWindowForTheNextConsumer) {
    RefPtr<CountingWindow> window = RefPtr<CountingWindow>::makeNew();
    RecordingConsumer first;
    RecordingConsumer second;
    window->removeConsumer(TimeDelta(0), 1);
    ASSERT_EQ(window->tryConsumerAcquire(1, &first), 0);
    window->onConsumerRelease(1, &first);
    EXPECT_EQ(window->removes.load(), 1);

    // Free again: changing the allowed id asks nobody.
    EXPECT_FALSE(window->removeConsumer(TimeDelta::fromSeconds(10), 2));
    EXPECT_EQ(first.releases.load(), 0);
    // The window is free, but the allowed id is now 2, so the old id is turned away.
    EXPECT_EQ(window->tryConsumerAcquire(1, &second), -1);
    EXPECT_EQ(window->tryConsumerAcquire(2, &second), 0);
    // The request must go to the present holder, hence the check that the count of `first` stays
    // at 0.
    EXPECT_FALSE(window->removeConsumer(TimeDelta(0), -1));
    EXPECT_EQ(second.releases.load(), 1);
    EXPECT_EQ(first.releases.load(), 0);
}

TEST(AVWindow, SurfaceDestroyOnAFreeWindowLogsAndResetsTheAllowedId) {
    zvtest::LogCapture log(zvtest::LogCapture::kOutputOn);
    RefPtr<CountingWindow> window = RefPtr<CountingWindow>::makeNew();
    window->removeConsumer(TimeDelta(0), 3);
    // Drops what the set-up logged, so that the count of two lines below covers onSurfaceDestroy
    // alone.
    log.take();
    window->onSurfaceDestroy();
    EXPECT_TRUE(window->testConsumer(-1));
    const std::vector<std::string> lines = log.take();
    // An ASSERT, because the checks below index both lines and would read past the end of a
    // shorter list.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(",window_impl,onSurfaceDestroy,"), std::string::npos);
    EXPECT_NE(lines[0].find(">begin\n"), std::string::npos);
    EXPECT_NE(lines[1].find(">end, timeout:0\n"), std::string::npos);
}

// A player-side setting module that handles nothing.
class PlainSetting : public com::xq::zvm::player::AVSetting {
public:
    PlainSetting() : AVSetting(800, 4, -1) {}
    // Takes two arguments and so does not fit the Hook type of the table below; its answer of 0 is
    // not part of that test.
    int settingPlayerFail(int, int) override { return 0; }
};

TEST(AVSetting, EveryHookAnswersMinusOne) {
    PlainSetting setting;
    EXPECT_EQ(setting.sourceId(), 800);
    EXPECT_EQ(setting.features(), 4);
    EXPECT_EQ(setting.ownerId(), -1);
    EXPECT_EQ(setting.parent(), nullptr);

    using Hook = int (com::xq::zvm::player::AVSetting::*)();
    // Pointers to members let one loop call all the argument-free hooks, and the name kept beside
    // each one tells which failed.
    const struct {
        const char* name;
        Hook hook;
    } kHooks[] = {
        {"settingInputer", &com::xq::zvm::player::AVSetting::settingInputer},
        {"settingDefaultCodecs", &com::xq::zvm::player::AVSetting::settingDefaultCodecs},
        {"settingGraph", &com::xq::zvm::player::AVSetting::settingGraph},
        {"settingOutlet", &com::xq::zvm::player::AVSetting::settingOutlet},
        {"updateOutlet", &com::xq::zvm::player::AVSetting::updateOutlet},
        {"settingPlayReadied", &com::xq::zvm::player::AVSetting::settingPlayReadied},
        {"settingMasker", &com::xq::zvm::player::AVSetting::settingMasker},
        {"settingAIBarrager", &com::xq::zvm::player::AVSetting::settingAIBarrager},
        {"settingSubtitle", &com::xq::zvm::player::AVSetting::settingSubtitle},
    };
    for (const auto& h : kHooks) {
        SCOPED_TRACE(h.name);
        EXPECT_EQ((setting.*h.hook)(), -1);
    }
}

// ---- Hand-over between threads ----

TEST(AVWindowConcurrency, HandOverToAConsumerThatReleasesWhenAsked) {
    RefPtr<CountingWindow> window = RefPtr<CountingWindow>::makeNew();
    ThreadedConsumer first(window.get(), 1);
    ThreadedConsumer second(window.get(), 2);
    window->removeConsumer(TimeDelta(0), 1);
    // Each get() waits for the worker to finish, so the steps of this test run one after another
    // although three threads take part.
    ASSERT_EQ(first.acquire().get(), 0);
    EXPECT_EQ(second.acquire().get(), -1);

    // The player hands the window on: the holder is asked and releases from its thread.
    EXPECT_FALSE(window->removeConsumer(TimeDelta::fromSeconds(30), 2));
    // No extra wait is needed: the worker sets the flag before it calls onConsumerRelease, and
    // that call is what lets removeConsumer return.
    EXPECT_TRUE(first.released.load());
    EXPECT_EQ(first.releases.load(), 1);
    EXPECT_EQ(first.lastWindowId.load(), window->windowId());
    EXPECT_EQ(window->removes.load(), 1);

    EXPECT_EQ(second.acquire().get(), 0);
    EXPECT_EQ(first.acquire().get(), -1);
    // One for each success, `first` and then `second`; the two refused attempts add nothing.
    EXPECT_EQ(window->adds.load(), 2);

    // And back to nobody.
    EXPECT_FALSE(window->removeConsumer(TimeDelta::fromSeconds(30), -1));
    EXPECT_TRUE(second.released.load());
}

// Consumer 4 holds the window while `next` waits in tryConsumerAcquire;
// `waiting` turns true once the waiter's log line is written.
class AVWindowConcurrencyWaiter : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before the second acquire starts, so its line cannot slip by. The callback may
        // run on the waiter's thread, which is why `waiting` is atomic.
        log.onLine([this](const std::string& line) {
            if (line.find("wait old consumer:") != std::string::npos) waiting.store(true);
        });
        window->removeConsumer(TimeDelta(0), 4);
        ASSERT_EQ(window->tryConsumerAcquire(4, &holder), 0);
        // Uses the same id 4 as the holder but another consumer, so it passes the id check and
        // then has to wait for the holder.
        acquired = std::async(std::launch::async, [this] { return window->tryConsumerAcquire(4, &next); });
    }
    void TearDown() override {
        // A test that reached acquired.get() leaves the future invalid and skips this. After a
        // failed ASSERT the acquirer may still be blocked, and the release lets it end; otherwise
        // destroying the std::async future would hang.
        if (acquired.valid()) {
            window->onConsumerRelease(4, &holder);
            acquired.wait();
        }
    }

    zvtest::LogCapture log{zvtest::LogCapture::kOutputOn};
    std::atomic<bool> waiting{false};
    RefPtr<CountingWindow> window = RefPtr<CountingWindow>::makeNew();
    RecordingConsumer holder;
    RecordingConsumer next;
    // Declared last and so destroyed first: its destructor joins the acquiring thread while the
    // window and both consumers still exist.
    std::future<int> acquired;
};

TEST_F(AVWindowConcurrencyWaiter, WaitingAcquireGoesOnOnceTheHolderReleases) {
    // The line is written under the window lock just before the wait, so a
    // release made after it is seen reaches a waiting acquirer.
    ASSERT_TRUE(zvtest::waitUntil([&] { return waiting.load(); }));
    window->onConsumerRelease(4, &holder);
    EXPECT_EQ(acquired.get(), 0);
    EXPECT_TRUE(anyLineContains(log.take(), "wait old consumer:" + pointerText(&holder)));

    // The new holder is the one asked next.
    EXPECT_FALSE(window->removeConsumer(TimeDelta(0), -1));
    EXPECT_EQ(next.releases.load(), 1);
    EXPECT_EQ(holder.releases.load(), 0);
}

TEST_F(AVWindowConcurrencyWaiter, AnyWakeUpEndsTheAcquireWait) {
    ASSERT_TRUE(zvtest::waitUntil([&] { return waiting.load(); }));
    window->signalConsumer();
    // Still held by the first consumer: the woken acquirer gives up.
    EXPECT_EQ(acquired.get(), -1);
    // Only the holder's own acquire from SetUp.
    EXPECT_EQ(window->adds.load(), 1);
    window->removeConsumer(TimeDelta(0), -1);
    EXPECT_EQ(holder.releases.load(), 1);
}

TEST_F(AVWindowConcurrencyWaiter, AllowedIdChangedWhileWaitingRefusesTheAcquirer) {
    ASSERT_TRUE(zvtest::waitUntil([&] { return waiting.load(); }));
    // With a time-out of 0 this changes the allowed id to 9 and returns while the holder is still
    // there. An acquirer that checked its id only before waiting could then take the freed window
    // with id 4.
    window->removeConsumer(TimeDelta(0), 9);
    window->onConsumerRelease(4, &holder);
    EXPECT_EQ(acquired.get(), -1);
    EXPECT_EQ(window->adds.load(), 1);
}

TEST(AVWindowConcurrency, HolderThatNeverReleasesTimesOut) {
    RefPtr<CountingWindow> window = RefPtr<CountingWindow>::makeNew();
    RecordingConsumer holder;
    window->removeConsumer(TimeDelta(0), 1);
    ASSERT_EQ(window->tryConsumerAcquire(1, &holder), 0);

    const auto start = Clock::now();
    EXPECT_TRUE(window->removeConsumer(TimeDelta::fromMilliseconds(100), -1));
    // Only the lower bound is checked, since a busy machine can stretch the wait by any amount.
    // The steady clock keeps changes of the system time out of the measurement.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(holder.releases.load(), 1);
    // The new allowed id stands even though the wait failed and the old consumer still holds the
    // window.
    EXPECT_TRUE(window->testConsumer(-1));
}

TEST(AVWindowConcurrency, EveryWakeUpRestartsTheFullTimeOut) {
    RefPtr<CountingWindow> window = RefPtr<CountingWindow>::makeNew();
    RecordingConsumer holder;
    window->removeConsumer(TimeDelta(0), 1);
    ASSERT_EQ(window->tryConsumerAcquire(1, &holder), 0);

    // Wake-ups every 100 ms for 3 s, then the release: longer in all than one
    // 2 s time-out, but no gap between wake-ups comes near it.
    std::atomic<bool> releasedFirst{false};
    std::thread waker([&] {
        const auto start = Clock::now();
        while (Clock::now() - start < std::chrono::seconds(3)) {
            window->signalConsumer();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Set before the release, so it reads true if the release is what ended removeConsumer.
        releasedFirst.store(true);
        window->onConsumerRelease(1, &holder);
    });
    // A single deadline for the whole wait would expire after 2 s and give true; a wait that ended
    // at the first signal would return with releasedFirst still false. Only a restarted time-out
    // lasts the 3 s.
    const bool timedOut = window->removeConsumer(TimeDelta::fromSeconds(2), -1);
    // Read before the join; after it the flag would be true in every case and prove nothing.
    const bool released = releasedFirst.load();
    waker.join();
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(released) << "removeConsumer returned before the holder released";
}

TEST(AVWindowConcurrency, SurfaceDestroyTakesTheWindowFromItsHolder) {
    zvtest::LogCapture log(zvtest::LogCapture::kOutputOn);
    RefPtr<CountingWindow> window = RefPtr<CountingWindow>::makeNew();
    ThreadedConsumer consumer(window.get(), 7);
    window->removeConsumer(TimeDelta(0), 7);
    ASSERT_EQ(consumer.acquire().get(), 0);
    log.take();

    window->onSurfaceDestroy();
    // onSurfaceDestroy comes back only after the holder's worker has begun its release, and
    // "timeout:0" in the closing line says that the wait did not run out.
    EXPECT_TRUE(consumer.released.load());
    EXPECT_EQ(consumer.releases.load(), 1);
    EXPECT_TRUE(window->testConsumer(-1));
    EXPECT_TRUE(anyLineContains(log.take(), ">end, timeout:0\n"));
}

TEST(AVWindowConcurrency, ConsumersContendingForOneWindowNeverHoldItTogether) {
    RefPtr<CountingWindow> window = RefPtr<CountingWindow>::makeNew();
    // All threads use the one allowed id, so the id check lets each of them through and only the
    // holder check keeps them apart.
    window->removeConsumer(TimeDelta(0), 1);
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> acquisitions{0};
    // Sized at once, because the atomics inside make the consumers impossible to copy or move, and
    // the window keeps track of them by address.
    std::vector<RecordingConsumer> consumers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // A refusal is normal here, as a woken acquirer may find the window taken again.
                // The 4 x 200 = 800 attempts can thus give fewer acquisitions, and the test asks
                // only for more than none.
                if (window->tryConsumerAcquire(1, &consumers[t]) != 0) continue;
                acquisitions.fetch_add(1);
                // fetch_add gives the value from before, so anything but 0 means that another
                // thread was between acquire and release.
                if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                std::this_thread::yield();
                // Must come before the release: once the window is free another thread may enter,
                // and a late decrement would be counted as an overlap.
                inside.fetch_sub(1);
                window->onConsumerRelease(1, &consumers[t]);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(acquisitions.load(), 0);
    EXPECT_EQ(window->adds.load(), acquisitions.load());
}

} // namespace
