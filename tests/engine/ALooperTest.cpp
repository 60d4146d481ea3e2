/*
 * Tests the engine's message loop and its messages: delivery order and delays, starting and
 * stopping from different threads, handler ids, targets that have gone, and the typed value a
 * message carries. Most looper cases build a rig with one registered handler, post ints to it and
 * poll with waitUntil until the loop has delivered them. The handler notes values and thread under
 * a mutex, because the loop writes them while the test thread reads. The rig does not start its
 * looper, so a case can fill the queue first, and its destructor stops the loop before the handler
 * goes.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../core/TestUtil.h"
#include "EngineTestLog.h"
#include "base/ALooper.h"

namespace {

using namespace ondrix::zvvideoengine;
using zvtest::EngineLogCapture;
using zvtest::waitUntil;

// Records the int value of every message it receives, with the thread.
class RecordingHandler : public AHandler {
public:
    // Runs on whichever thread runs the loop, so the name and tid taken here identify the
    // delivering thread. A message that holds no int32 is recorded as -1.
    void onMessageReceived(const std::shared_ptr<AMessage>& msg) override {
        int32_t v = -1;
        msg->getInt32(&v);
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        std::lock_guard<std::mutex> lock(mMutex);
        mValues.push_back(v);
        mThreadName = name;
        mTid = static_cast<int64_t>(syscall(SYS_gettid));
        // The hook runs after the value is stored and with mMutex still held. A hook that called
        // values(), count(), threadName() or tid() would block on its own lock, and a reader on
        // another thread waits until the hook returns.
        if (onReceive) onReceive(v);
    }
    std::vector<int> values() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mValues;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mValues.size();
    }
    std::string threadName() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mThreadName;
    }
    int64_t tid() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTid;
    }
    // Not guarded by the mutex when it is assigned, so the tests set or clear it only while no
    // message is queued or being delivered.
    std::function<void(int)> onReceive;

private:
    std::mutex mMutex;
    std::vector<int> mValues;
    std::string mThreadName;
    // Stays 0 until the first message arrives, so read it only after a delivery.
    int64_t mTid = 0;
};

struct LooperRig {
    explicit LooperRig(const char* name = "TestLooper") {
        EngineLogCapture::install();
        looper = ALooper::create();
        looper->setName(name);
        handler = std::make_shared<RecordingHandler>();
        looper->registerHandler(handler);
    }
    // Also fine for a looper that is not running: stop() then just returns -ENOSYS, which is
    // ignored here.
    ~LooperRig() { looper->stop(); }
    // Returns once the message is queued, not when it is delivered. Delivery has to be awaited
    // through the handler's count or hook.
    void post(int value, int64_t delayMs) {
        auto msg = AMessage::create(0, handler);
        msg->setInt32(value);
        EXPECT_EQ(msg->post(delayMs), 0);
    }

    std::shared_ptr<ALooper> looper;
    // The rig has to own the handler, since registering one does not keep it alive. Without this
    // reference the messages would find their target gone.
    std::shared_ptr<RecordingHandler> handler;
};

// The due times are about now+1000 for 1, 2 and 5, and now for 3 and 4. If the delay of -50 were
// simply added, 4 would come before 3 and the result would be 4, 3, 1, 2, 5. Treated as no delay,
// it keeps its place behind 3.
TEST(ALooperConcurrency, DueTimeOrderKeepsPostingOrderForEqualTimes) {
    LooperRig rig;
    // Queued before the loop runs, so that every due time is compared.
    rig.post(1, 1000);
    rig.post(2, 1000);
    rig.post(3, 0);
    rig.post(4, -50); // due at once, after 3
    rig.post(5, 1000);
    ASSERT_EQ(rig.looper->start(), 0);
    ASSERT_TRUE(waitUntil([&] { return rig.handler->count() == 5; }));
    EXPECT_EQ(rig.handler->values(), (std::vector<int>{3, 4, 1, 2, 5}));
}

TEST(ALooperConcurrency, DelayedMessageWaitsForItsDueTimeOnTheMonotonicClock) {
    LooperRig rig;
    ASSERT_EQ(rig.looper->start(), 0);
    // Zero means not delivered yet, which is what the wait below tests for.
    std::atomic<int64_t> deliveredAt{0};
    rig.handler->onReceive = [&](int) { deliveredAt.store(ALooper::GetNowMs()); };
    // Read before posting, so the measured span can only be longer than the real delay, never
    // shorter. Only the lower bound is checked, as a busy machine may deliver late.
    const int64_t postedAt = ALooper::GetNowMs();
    rig.post(7, 120);
    ASSERT_TRUE(waitUntil([&] { return deliveredAt.load() != 0; }));
    EXPECT_GE(deliveredAt.load() - postedAt, 120);
}

TEST(ALooperConcurrency, StartAndStopReportTheirStateAndStopJoins) {
    LooperRig rig;
    // Stopping a looper that does not run and starting one that already runs both give -ENOSYS.
    EXPECT_EQ(rig.looper->stop(), -ENOSYS);
    ASSERT_EQ(rig.looper->start(), 0);
    EXPECT_EQ(rig.looper->start(), -ENOSYS);
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    rig.handler->onReceive = [&](int) {
        inside.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished.store(true);
    };
    rig.post(1, 0);
    ASSERT_TRUE(waitUntil([&] { return inside.load(); }));
    const int64_t tid = rig.handler->tid();
    EXPECT_EQ(rig.looper->stop(), 0);
    EXPECT_TRUE(finished.load()); // the message being delivered ended first
    // Polled instead of checked once, because the system may still list a thread for a moment
    // after it was joined.
    EXPECT_TRUE(waitUntil([&] { return !zvtest::threadExists(tid); }));
    EXPECT_EQ(rig.looper->stop(), -ENOSYS);

    // A stopped looper starts again and delivers what is queued.
    rig.handler->onReceive = nullptr;
    // Posting to a stopped looper succeeds and the message stays queued until the next start. The
    // count expected below is 2 because the handler still holds the value from the first run.
    rig.post(2, 0);
    ASSERT_EQ(rig.looper->start(), 0);
    EXPECT_TRUE(waitUntil([&] { return rig.handler->count() == 2; }));
}

TEST(ALooperConcurrency, StopOnTheLooperThreadEndsTheLoopWithoutJoiningItself) {
    LooperRig rig;
    ASSERT_EQ(rig.looper->start(), 0);
    // Starts at 1, which is neither success nor a negative error code, so a change shows that
    // stop() has returned inside the handler.
    std::atomic<int> result{1};
    rig.handler->onReceive = [&](int) { result.store(rig.looper->stop()); };
    rig.post(1, 0);
    ASSERT_TRUE(waitUntil([&] { return result.load() != 1; }));
    // A thread that joined itself would wait forever, so stop() reports -EDEADLK. The loop still
    // ends, as the vanished thread and the -ENOSYS of the next stop() show.
    EXPECT_EQ(result.load(), -EDEADLK);
    const int64_t tid = rig.handler->tid();
    EXPECT_TRUE(waitUntil([&] { return !zvtest::threadExists(tid); }));
    EXPECT_EQ(rig.looper->stop(), -ENOSYS);
    ASSERT_EQ(rig.looper->start(), 0); // starts again on a new thread
    rig.handler->onReceive = nullptr;
    rig.post(2, 0);
    EXPECT_TRUE(waitUntil([&] { return rig.handler->count() == 2; }));
}

// start(true) returns only after the loop has ended, so both messages must be queued beforehand
// and the second one has to stop it. Here stop() gives 0 and not -EDEADLK, although it is called
// on the loop's own thread, because there is no separate thread to join.
TEST(ALooperConcurrency, RunsOnTheCallingThreadUntilAHandlerStopsIt) {
    LooperRig rig;
    rig.handler->onReceive = [&](int v) {
        if (v == 2) {
            EXPECT_EQ(rig.looper->stop(), 0);
        }
    };
    rig.post(1, 0);
    rig.post(2, 0);
    const auto caller = static_cast<int64_t>(syscall(SYS_gettid));
    EXPECT_EQ(rig.looper->start(true), 0);
    EXPECT_EQ(rig.handler->values(), (std::vector<int>{1, 2}));
    EXPECT_EQ(rig.handler->tid(), caller);
}

// Linux keeps at most 15 characters of a thread name. Cutting this 25-character name there would
// give "ZVVideoEngineLo" for both loopers, so the test wants a common start and a difference
// within the 15.
TEST(ALooperConcurrency, ThreadNamesAreShortDistinctAndLogsKeepTheFullName) {
    EngineLogCapture::install();
    LooperRig a("ZVVideoEngineLooperThread");
    LooperRig b("ZVVideoEngineLooperThread");
    ASSERT_EQ(a.looper->start(), 0);
    ASSERT_EQ(b.looper->start(), 0);
    a.post(1, 0);
    b.post(1, 0);
    // The name is recorded when a message is delivered, so each looper needs one message before
    // its name can be read.
    ASSERT_TRUE(waitUntil([&] { return a.handler->count() == 1 && b.handler->count() == 1; }));
    const std::string na = a.handler->threadName();
    const std::string nb = b.handler->threadName();
    EXPECT_LE(na.size(), 15u);
    EXPECT_EQ(na.rfind("ZVVideoEng", 0), 0u) << na;
    EXPECT_NE(na, nb);
    EXPECT_TRUE(EngineLogCapture::instance().contains("ZVVideoEngineLooperThread process start."));
}

TEST(ALooperConcurrency, HandlerIdsComeFromTheRosterOnceAndGoOnUnregister) {
    auto looper = ALooper::create();
    auto h1 = std::make_shared<RecordingHandler>();
    auto h2 = std::make_shared<RecordingHandler>();
    EXPECT_EQ(h1->id(), INVALID_HANDLER_ID);
    const int id1 = looper->registerHandler(h1);
    const int id2 = looper->registerHandler(h2);
    EXPECT_GT(id1, 0);
    // Ids are handed out in sequence. This holds because nothing else registers a handler between
    // the two calls.
    EXPECT_EQ(id2, id1 + 1);
    EXPECT_EQ(h1->id(), id1);
    EXPECT_EQ(h1->getLooper().lock(), looper);

    EngineLogCapture::install();
    // The refusal is reported as 0, which is no valid id, and the handler keeps the id and looper
    // of its first registration.
    EXPECT_EQ(looper->registerHandler(h1), 0); // a second registration is refused
    EXPECT_EQ(h1->id(), id1);
    EXPECT_TRUE(EngineLogCapture::instance().contains("A handler must only be registered once."));

    looper->unregisterHandler(id1);
    EXPECT_EQ(h1->id(), INVALID_HANDLER_ID);
    EXPECT_EQ(h1->getLooper().lock(), nullptr);
    looper->unregisterHandler(12345678); // unknown: nothing

    // The looper's destruction unregisters the rest.
    looper.reset();
    EXPECT_EQ(h2->id(), INVALID_HANDLER_ID);
}

TEST(ALooperConcurrency, MessagesToGoneTargetsAreDroppedWithAWarning) {
    EngineLogCapture::install();
    LooperRig rig;
    ASSERT_EQ(rig.looper->start(), 0);

    // The handler goes between posting and delivery.
    auto other = std::make_shared<RecordingHandler>();
    const int otherId = rig.looper->registerHandler(other);
    auto late = AMessage::create(0, other);
    ASSERT_EQ(late->post(30), 0);
    // Drops the last reference, as neither the looper nor the queued message owns the handler. The
    // post above already returned 0, so the loss only shows up at delivery, as a log line.
    other.reset();
    rig.post(1, 60); // marks that the first one's time has passed
    ASSERT_TRUE(waitUntil([&] { return rig.handler->count() == 1; }));
    EXPECT_TRUE(EngineLogCapture::instance().contains("failed to deliver message as target handler " +
                                                      std::to_string(otherId) + " is gone."));

    // The looper goes before posting.
    auto lone = ALooper::create();
    auto h = std::make_shared<RecordingHandler>();
    const int id = lone->registerHandler(h);
    auto msg = AMessage::create(0, h);
    lone.reset();
    // With the looper gone there is no queue to put the message in, so the post itself fails,
    // unlike the case above.
    EXPECT_EQ(msg->post(0), -2);
    EXPECT_TRUE(EngineLogCapture::instance().contains("failed to post message as target looper for handler " +
                                                      std::to_string(id) + " is gone."));
}

TEST(AMessageTest, EachValueTypeReadsBackOnlyAsItself) {
    auto msg = AMessage::create();
    int32_t i = 0;
    int64_t l = 0;
    size_t s = 0;
    float f = 0;
    double d = 0;
    void* p = nullptr;
    std::string text;
    EXPECT_TRUE(msg->getInt32(&i)); // a new message holds the int 0
    EXPECT_EQ(i, 0);

    msg->setInt64(1LL << 40);
    // Getters do not convert: a value stored as int64 is not readable as int32, and below a float
    // is not readable as a double.
    EXPECT_FALSE(msg->getInt32(&i));
    EXPECT_TRUE(msg->getInt64(&l));
    EXPECT_EQ(l, 1LL << 40);
    msg->setSize(77);
    EXPECT_TRUE(msg->getSize(&s));
    EXPECT_EQ(s, 77u);
    msg->setFloat(1.5f);
    EXPECT_FALSE(msg->getDouble(&d));
    EXPECT_TRUE(msg->getFloat(&f));
    EXPECT_EQ(f, 1.5f);
    msg->setDouble(2.25);
    EXPECT_TRUE(msg->getDouble(&d));
    EXPECT_EQ(d, 2.25);
    msg->setPointer(&i);
    EXPECT_TRUE(msg->getPointer(&p));
    EXPECT_EQ(p, &i);
    // A length of 5 takes only "hello", while a length of 0 in the next call means the whole
    // string.
    msg->setString("hello world", 5);
    EXPECT_TRUE(msg->getString(&text));
    EXPECT_EQ(text, "hello");
    msg->setString("whole", 0);
    EXPECT_TRUE(msg->getString(&text));
    EXPECT_EQ(text, "whole");
    EXPECT_FALSE(msg->getPointer(&p));

    auto object = std::make_shared<int>(42);
    msg->setObject(object);
    // One reference is the local variable and the other is the message's, so the message shares
    // ownership of the object.
    EXPECT_EQ(object.use_count(), 2);
    EXPECT_FALSE(msg->getString(&text));
    EXPECT_EQ(msg->getObject(), object);
    // Clearing releases the object at once and makes the message readable as an int again, like a
    // new one.
    msg->clear();
    EXPECT_EQ(object.use_count(), 1); // released
    EXPECT_TRUE(msg->getInt32(&i));
}

TEST(AMessageTest, DupCopiesWhatTargetAndValue) {
    auto looper = ALooper::create();
    auto handler = std::make_shared<RecordingHandler>();
    looper->registerHandler(handler);
    auto msg = AMessage::create(9, handler);
    msg->setString(std::string("text"));
    auto copy = msg->dup();
    msg->setString(std::string("changed"));
    std::string text;
    EXPECT_EQ(copy->what(), 9u);
    EXPECT_EQ(copy->targetId(), handler->id());
    EXPECT_TRUE(copy->getString(&text));
    EXPECT_EQ(text, "text");

    auto object = std::make_shared<int>(1);
    msg->setObject(object);
    auto copy2 = msg->dup();
    EXPECT_EQ(copy2->getObject(), object);
    // The three owners are the local variable, msg and copy2. The duplicate shares the object and
    // does not clone it, whereas the string above was copied and did not follow the later change.
    EXPECT_EQ(object.use_count(), 3);
}

TEST(ALooperConcurrency, PostsFromManyThreadsArriveOnceAndInEachThreadsOrder) {
    LooperRig rig;
    ASSERT_EQ(rig.looper->start(), 0);
    constexpr int kThreads = 8;
    constexpr int kEach = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Packs the thread and its counter into one int: post 25 of thread 3 is 300025, which
            // the check below splits into 3 and 25. This needs kEach to stay below 100000.
            for (int i = 0; i < kEach; ++i) rig.post(t * 100000 + i, 0);
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(waitUntil([&] { return rig.handler->count() == kThreads * kEach; }));
    std::vector<int> last(kThreads, -1);
    for (int v : rig.handler->values()) {
        const int t = v / 100000;
        const int i = v % 100000;
        // Each value must be exactly one above the last from the same thread, so a lost, repeated
        // or swapped message fails. Starting from -1 makes 0 the first one expected.
        EXPECT_EQ(i, last[t] + 1);
        last[t] = i;
    }
}

// Mainly a stress run: posting, registering and restarting overlap, and the case must neither
// crash nor hang.
TEST(ALooperConcurrency, RegisteringAndPostingWhileTheLooperStopsAndStarts) {
    LooperRig rig;
    ASSERT_EQ(rig.looper->start(), 0);
    std::atomic<bool> done{false};
    std::thread poster([&] {
        int i = 0;
        while (!done.load()) rig.post(i++, 0);
    });
    std::thread registrar([&] {
        while (!done.load()) {
            auto h = std::make_shared<RecordingHandler>();
            const int id = rig.looper->registerHandler(h);
            rig.looper->unregisterHandler(id);
        }
    });
    for (int i = 0; i < 20; ++i) {
        rig.looper->stop();
        rig.looper->start();
    }
    done.store(true);
    poster.join();
    registrar.join();
    // The last round of the loop above ends with a start, so the looper is running and can drain
    // what the poster left behind.
    EXPECT_TRUE(waitUntil([&] { return rig.looper->queuedCount() == 0; }));
}

} // namespace
