/*
 * Exercises AVLooper first with no loop running and then with a live loop thread, where each test
 * body runs twice, once per queue layout. The threaded tests mostly build a Rig, park its loop
 * inside a blocker message, arrange the queue while nothing can drain it, then release the
 * dispatcher and check what it recorded. Posting before the loop is parked would make the outcome
 * depend on timing. Waits on recorded state are bounded at ten seconds, so a message that never
 * arrives fails the test instead of hanging it there.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVLooper.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVThread2Factory.h"
#include "tests/support/LooperPlayer.h"

namespace {

using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
using namespace com::xq::zvm;

// Kept apart from kTestWhat because hasCode() looks only at kTestWhat messages, so a blocker never
// counts as a test message there.
constexpr int kBlockWhat = 77;
constexpr int kTestWhat = 14;


// A pool that keeps what it is given back.
class CountingPool : public AVRecycle {
public:
    // Buffers stay alive until the pool dies, so a test can count returns without an address being
    // reused. Each buffer may come back once at most, since a duplicate entry would be deleted
    // twice here.
    ~CountingPool() override {
        for (AVBuffer* b : mKept) delete b;
    }
    int recycle(AVBuffer* buffer) override {
        // Buffers can come back on the loop thread while the test thread polls recycled().
        std::lock_guard<std::mutex> lock(mMutex);
        mKept.push_back(buffer);
        return 0;
    }
    int recycled() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return static_cast<int>(mKept.size());
    }

private:
    // Mutable so that the const recycled() can lock it.
    mutable std::mutex mMutex;
    std::vector<AVBuffer*> mKept;
};

// A copy of plain fields plus the dispatching thread, because the message itself is only lent by
// reference for the length of the dispatch.
struct Seen {
    int what;
    int code;
    int sendType;
    pthread_t thread;
};

// Records every message; blocks in messages of kBlockWhat until released.
class RecordingDispatcher : public AVDispatcher {
public:
    // The hook runs before mMutex is taken, so it can send to the looper or call the locking
    // methods here without deadlocking. Recording comes before blocking, so a blocker already
    // counts in waitCount() and shows up in codes() while it is still parked.
    int dispatchMessage(const AVMessage& msg) override {
        if (onDispatch) onDispatch(msg);
        std::unique_lock<std::mutex> lock(mMutex);
        mSeen.push_back(Seen{msg.what, msg.code, msg.sendType, pthread_self()});
        if (msg.object != nullptr) ++mWithObject;
        mCond.notify_all();
        if (msg.what == kBlockWhat) {
            mBlocked = true;
            mCond.notify_all();
            // The wait gives up mMutex while parked, which lets the test thread go on calling
            // release(), hasCode() and seen(). Nothing sets mReleased back to false, so blockers
            // arriving after a release pass straight through.
            mCond.wait(lock, [this] { return mReleased; });
            mBlocked = false;
        }
        return 0;
    }
    // May be called early or more than once: the flag stays set. The Rig destructor depends on
    // this, since many tests have already released by then.
    void release() {
        std::lock_guard<std::mutex> lock(mMutex);
        mReleased = true;
        mCond.notify_all();
    }
    // Generous bounds: true once the predicate holds, false after 10 s.
    bool waitUntil(const std::function<bool()>& pred) {
        // The predicate runs with mMutex held, so it must read the members directly. Calling
        // hasCode() or seen() from it would lock the same non-recursive mutex twice; tests that
        // need those use eventually() instead.
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, std::chrono::seconds(10), pred);
    }
    bool waitBlocked() {
        return waitUntil([this] { return mBlocked; });
    }
    bool waitCount(size_t n) {
        // Passes with more than n messages too, so a test that needs an exact number checks the
        // size of seen() afterwards.
        return waitUntil([this, n] { return mSeen.size() >= n; });
    }
    bool hasCode(int code) {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const Seen& s : mSeen) {
            if (s.what == kTestWhat && s.code == code) return true;
        }
        return false;
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(mMutex);
        // Returns a copy, so callers can walk it unlocked while the loop keeps recording.
        return mSeen;
    }
    std::vector<int> codes() {
        std::vector<int> out;
        // seen() takes the lock itself, so this method must not hold it.
        for (const Seen& s : seen()) out.push_back(s.code);
        return out;
    }
    int withObject() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWithObject;
    }
    // Runs before each message is recorded (set before the loop runs).
    std::function<void(const AVMessage&)> onDispatch;

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    std::vector<Seen> mSeen;
    bool mBlocked = false;
    bool mReleased = false;
    int mWithObject = 0;
};

// Polls conditions that have no condition variable to wait on, such as isOpen() or pendingCount().
// Unlike in waitUntil(), no lock is held while the predicate runs, so it may call methods that
// lock. The steady clock keeps the limit independent of wall clock changes.
bool eventually(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Source 1, target 2 and parameter 0 are fixed fillers; the tests tell messages apart by what and
// code.
AVMessage message(int what, int code) { return AVMessage(what, 1, 2, code, 0); }

// An opened looper with its dispatcher; closed and joined at the end.
struct Rig {
    explicit Rig(bool doubleQueue, bool qos = false)
        : looper(new AVLooper(qos, false, doubleQueue)), dispatcher(new RecordingDispatcher) {
        // The source must be in place before open(): a looper without one is expected to refuse to
        // open. A constructor cannot return the result, so it is kept in opened, which tests
        // assert to be 0 first.
        looper->setSource(&player);
        opened = looper->open(dispatcher.get(), "LooperTest");
    }
    ~Rig() {
        // Release has to come first. A loop still parked in a blocker would never finish, and the
        // joining close would wait for it forever.
        dispatcher->release();
        looper->close(true);
    }
    // Posts a blocker and waits until the loop is inside it.
    bool block() {
        // Code -1 makes the blocker easy to spot as the first entry of codes(). Once this returns
        // true the blocker has left the queue, so pendingCount() counts only what is posted later.
        const AVMessage blocker = message(kBlockWhat, -1);
        return looper->postMessage_l(blocker, 0) == 0 && dispatcher->waitBlocked();
    }

    // Declared first and therefore destroyed last, because the looper was given its address.
    zvtest::LooperPlayer player;
    Light<AVLooper> looper;
    Light<RecordingDispatcher> dispatcher;
    int opened = -1;
};

// ---- without a loop thread ----

TEST(AVLooperTest, PostToUnopenedLooperLeavesPayloadWithSender) {
    Light<CountingPool> pool(new CountingPool);
    Light<AVLooper> looper(new AVLooper(false, false, false));
    AVBuffer* buffer = new AVBuffer();
    buffer->setRecycle(pool.get());
    AVMessage msg(kTestWhat, 1, 2, 3, 4, buffer);
    EXPECT_EQ(-1, looper->postMessage_l(msg, 0));
    EXPECT_EQ(buffer, msg.object);
    EXPECT_EQ(0, pool->recycled());
    // After the refusal the buffer still belongs to the sender, so this release gives it to the
    // pool and nulls object. That null turns the second release into a no-op, and the count stays
    // at 1.
    msg.release();
    EXPECT_EQ(nullptr, msg.object);
    EXPECT_EQ(1, pool->recycled());
    msg.release();
    EXPECT_EQ(1, pool->recycled());
}

TEST(AVLooperTest, SendToUnopenedLooperIsRefusedInBothLayouts) {
    for (bool doubleQueue : {false, true}) {
        Light<AVLooper> looper(new AVLooper(false, false, doubleQueue));
        const AVMessage msg = message(kTestWhat, 1);
        // The result is -1 and not ETIMEDOUT: a closed looper is refused at once rather than
        // waited for.
        EXPECT_EQ(-1, looper->sendMessage_l(msg, 50, false));
        EXPECT_EQ(-1, looper->deliverMessage(msg, kAVMsgPost, 0));
        EXPECT_FALSE(looper->isLooperThread());
        EXPECT_FALSE(looper->isOpen());
    }
}

TEST(AVLooperTest, OpenWithoutThreadFactoryFailsAndStaysClosed) {
    Light<AVLooper> looper(new AVLooper(false, false, false));
    Light<RecordingDispatcher> dispatcher(new RecordingDispatcher);
    // No source was set on this looper, unlike in Rig, so it has nothing to get a thread from.
    EXPECT_EQ(-1, looper->open(dispatcher.get(), nullptr));
    EXPECT_FALSE(looper->isOpen());
    const AVMessage msg = message(kTestWhat, 1);
    EXPECT_EQ(-1, looper->postMessage_l(msg, 0));
    // The raw dispatcher is cleared too.
    EXPECT_EQ(0, looper->dispatchMessage(msg));
    // The 0 above would also be RecordingDispatcher's own return value, so only the empty record
    // proves that the failed open let go of the dispatcher.
    EXPECT_TRUE(dispatcher->seen().empty());
}

TEST(AVLooperTest, MessageNameFallsBackWithoutHandler) {
    Light<AVLooper> looper(new AVLooper(false, false, false));
    EXPECT_STREQ("not set msg handler", looper->getMsgName(5));
    looper->setMsgNameHandler([](int what) { return what == 5 ? "five" : "other"; });
    EXPECT_STREQ("five", looper->getMsgName(5));
}

TEST(AVLooperTest, StageIsIgnoredWhileClosed) {
    Light<AVLooper> looper(new AVLooper(false, false, false));
    EXPECT_EQ(-1, looper->stage());
    EXPECT_EQ(1, looper->sendIndex()); // current what starts at 0, not -1
    // A stage set while closed is dropped, not remembered: stage() still reads -1 afterwards.
    looper->setStage(12);
    EXPECT_EQ(-1, looper->stage());
    EXPECT_EQ(AVLooper::IdVod, looper->scene());
}

TEST(AVLooperTest, TablesHoldDistinctEntriesPerSceneAndIndex) {
    const AVLooper::SendFn* vod = AVLooper::getSendMessage(AVLooper::IdVod);
    const AVLooper::SendFn* live = AVLooper::getSendMessage(AVLooper::IdLive);
    const AVLooper::SendFn* rts = AVLooper::getSendMessage(AVLooper::IdRts);
    // Scene 7 gets the very same table as IdRts, compared by pointer.
    EXPECT_EQ(rts, AVLooper::getSendMessage(7));
    // The extra parentheses keep the comma between the template arguments from splitting the macro
    // argument in two.
    EXPECT_TRUE((vod[25] == &AVLooper::sendMessage_l_id<AVLooper::IdVod, 25>));
    EXPECT_TRUE((live[25] == &AVLooper::sendMessage_l_id<AVLooper::IdLive, 25>));
    EXPECT_TRUE((rts[39] == &AVLooper::sendMessage_l_id<AVLooper::IdRts, 39>));
    // Each scene has its own instantiation with its own address. A linker option that folds
    // functions with identical bodies could merge them and fail this check.
    EXPECT_FALSE(vod[25] == live[25]);
    // Indices 2 to 9 share the entry of index 0, while index 1 has its own. The wait table follows
    // the same idea below: slot 9 holds the function for index 0, slot 12 its own.
    for (int i = 2; i < 10; ++i) EXPECT_TRUE(vod[i] == vod[0]);
    EXPECT_FALSE(vod[1] == vod[0]);
    const AVLooper::WaitFn* waits = AVLooper::getCondWait(AVLooper::IdVod);
    EXPECT_TRUE((waits[12] == &AVLooper::cond_wait_for<AVLooper::IdVod, 12>));
    EXPECT_TRUE((waits[9] == &AVLooper::cond_wait_for<AVLooper::IdVod, 0>));
}

// ---- with a loop thread ----

class AVLooperConcurrencyTest : public ::testing::TestWithParam<bool> {};

TEST_P(AVLooperConcurrencyTest, UrgentMessagesFollowTheLayout) {
    Rig rig(GetParam());
    ASSERT_EQ(0, rig.opened);
    // With the loop parked, all three posts are queued before any of them can run.
    ASSERT_TRUE(rig.block());
    const AVMessage normal = message(kTestWhat, 1);
    const AVMessage a = message(kTestWhat, 2);
    const AVMessage b = message(kTestWhat, 3);
    ASSERT_EQ(0, rig.looper->postMessage_l(normal, 0));
    ASSERT_EQ(0, rig.looper->postMessage_l(a, AVLooper::kPostUrgent));
    ASSERT_EQ(0, rig.looper->postMessage_l(b, AVLooper::kPostUrgent));
    rig.dispatcher->release();
    // Four messages: the blocker and the three posts.
    ASSERT_TRUE(rig.dispatcher->waitCount(4));
    // A single queue puts each urgent message at the front, so 1 becomes 2, 1 and then 3, 2, 1.
    // With the double layout urgent messages run ahead of normal ones but keep their own order: 2,
    // 3, then 1. The blocker's -1 comes first either way.
    const std::vector<int> expected = GetParam() ? std::vector<int>{-1, 2, 3, 1} : std::vector<int>{-1, 3, 2, 1};
    EXPECT_EQ(expected, rig.dispatcher->codes());
    for (const Seen& s : rig.dispatcher->seen()) EXPECT_EQ(kAVMsgPost, s.sendType);
}

TEST_P(AVLooperConcurrencyTest, LoopRunsOnItsOwnThread) {
    Rig rig(GetParam());
    ASSERT_EQ(0, rig.opened);
    EXPECT_FALSE(rig.looper->isLooperThread());
    // Starts at -1 to tell a probe that never ran from one that ran on the wrong thread, which
    // stores 0.
    std::atomic<int> onLoop{-1};
    struct Probe : public AVDispatcher {
        AVLooper* looper = nullptr;
        std::atomic<int>* out = nullptr;
        int dispatchMessage(const AVMessage&) override {
            out->store(looper->isLooperThread() ? 1 : 0);
            return 0;
        }
    };
    Light<Probe> probe(new Probe);
    probe->out = &onLoop;
    // A second looper carries the probe. It borrows the player of rig, which is declared earlier
    // and so outlives it.
    Light<AVLooper> looper(new AVLooper(false, false, GetParam()));
    looper->setSource(&rig.player);
    // Set before open(), so the loop thread cannot dispatch with a null looper.
    probe->looper = looper.get();
    ASSERT_EQ(0, looper->open(probe.get(), nullptr));
    const AVMessage msg = message(kTestWhat, 1);
    // The send returns after the dispatch, so onLoop can be read without polling.
    ASSERT_EQ(0, looper->sendMessage_l(msg, 10000, false));
    EXPECT_EQ(1, onLoop.load());
    looper->close(true);
}

TEST_P(AVLooperConcurrencyTest, ExitRequestThenClearEndsTheLoop) {
    Rig rig(GetParam());
    ASSERT_EQ(0, rig.opened);
    ASSERT_TRUE(rig.block());
    const AVMessage exit = message(kTestWhat, 9);
    // The exit flag is visible at once, although the loop is still parked and has not reached this
    // message.
    ASSERT_EQ(0, rig.looper->postMessage_l(exit, AVLooper::kPostExit));
    EXPECT_TRUE(rig.looper->exitRequested());
    // Clearing drops the queued message 9 but must not cancel the exit request. The loop then ends
    // by itself, with no close() from the test.
    rig.looper->removeAllMessage();
    rig.dispatcher->release();
    EXPECT_TRUE(eventually([&] { return !rig.looper->isOpen(); }));
    EXPECT_FALSE(rig.dispatcher->hasCode(9)); // dropped by the clear
    const AVMessage late = message(kTestWhat, 10);
    EXPECT_EQ(-1, rig.looper->postMessage_l(late, 0));
}

TEST_P(AVLooperConcurrencyTest, ClearWithoutExitKeepsLooping) {
    Rig rig(GetParam());
    ASSERT_EQ(0, rig.opened);
    ASSERT_TRUE(rig.block());
    const AVMessage dropped = message(kTestWhat, 1);
    ASSERT_EQ(0, rig.looper->postMessage_l(dropped, 0));
    // The counterpart of the exit test: with no exit requested, an emptied queue must leave the
    // loop running.
    rig.looper->removeAllMessage();
    EXPECT_EQ(0, rig.looper->pendingCount());
    rig.dispatcher->release();
    const AVMessage next = message(kTestWhat, 2);
    ASSERT_EQ(0, rig.looper->sendMessage_l(next, 10000, false));
    EXPECT_EQ((std::vector<int>{-1, 2}), rig.dispatcher->codes());
    EXPECT_TRUE(rig.looper->isOpen());
}

TEST_P(AVLooperConcurrencyTest, PayloadMovesOnAcceptAndStaysAfterClose) {
    // Created before the rig so that it outlives the looper, which gives buffers back to it.
    Light<CountingPool> pool(new CountingPool);
    Rig rig(GetParam());
    ASSERT_EQ(0, rig.opened);

    AVBuffer* accepted = new AVBuffer();
    accepted->setRecycle(pool.get());
    AVMessage first(kTestWhat, 1, 2, 1, 0, accepted);
    ASSERT_EQ(0, rig.looper->sendMessage_l(first, 10000, false));
    EXPECT_EQ(nullptr, first.object);
    // The payload has moved into the looper, so this release does nothing. Were it still shared,
    // the pool count would reach 2 instead of 1.
    first.release();
    EXPECT_EQ(1, rig.dispatcher->withObject());
    EXPECT_TRUE(eventually([&] { return pool->recycled() == 1; })); // given back by the looper

    // The Rig destructor closes again later, so close() has to accept a second call.
    rig.looper->close(true);
    AVBuffer* refused = new AVBuffer();
    refused->setRecycle(pool.get());
    AVMessage second(kTestWhat, 1, 2, 2, 0, refused);
    EXPECT_EQ(-1, rig.looper->postMessage_l(second, 0));
    EXPECT_EQ(refused, second.object);
    second.release();
    EXPECT_EQ(2, pool->recycled());
    EXPECT_FALSE(rig.dispatcher->hasCode(2));
}

TEST_P(AVLooperConcurrencyTest, TimedOutSendStaysQueuedAndRunsLater) {
    Rig rig(GetParam());
    ASSERT_EQ(0, rig.opened);
    ASSERT_TRUE(rig.block());
    const AVMessage msg = message(kTestWhat, 5);
    // The parked loop cannot answer, so the wait runs out. Giving up does not withdraw the
    // message: code 5 still runs after the release.
    EXPECT_EQ(ETIMEDOUT, rig.looper->sendMessage_l(msg, 50, false));
    EXPECT_FALSE(rig.dispatcher->hasCode(5));
    rig.dispatcher->release();
    EXPECT_TRUE(eventually([&] { return rig.dispatcher->hasCode(5); }));
    // A later send waits for its own answer, not the late one.
    const AVMessage next = message(kTestWhat, 6);
    EXPECT_EQ(0, rig.looper->sendMessage_l(next, 10000, false));
    // Checked without polling: the 0 must come from the dispatch of message 6 itself.
    EXPECT_TRUE(rig.dispatcher->hasCode(6));
}

TEST_P(AVLooperConcurrencyTest, SendDroppedByClearReturnsMinusOne) {
    Rig rig(GetParam());
    ASSERT_EQ(0, rig.opened);
    ASSERT_TRUE(rig.block());
    // Starts at 1, which is neither success nor the expected -1, so a result that was never stored
    // shows up.
    std::atomic<int> result{1};
    std::thread sender([&] {
        const AVMessage msg = message(kTestWhat, 7);
        result.store(rig.looper->sendMessage_l(msg, 0, false));
    });
    // The message must be queued before the clear. Clearing too early would remove nothing and
    // leave the sender waiting on a parked loop, and the join would hang.
    ASSERT_TRUE(eventually([&] { return rig.looper->pendingCount() == 1; }));
    rig.looper->removeAllMessage();
    // Joined before the release, so it is the clear and not a dispatch that ends the send.
    sender.join();
    EXPECT_EQ(-1, result.load());
    rig.dispatcher->release();
    EXPECT_FALSE(rig.dispatcher->hasCode(7));
}

TEST_P(AVLooperConcurrencyTest, PendingSendGivesUpWhenClosed) {
    Rig rig(GetParam());
    ASSERT_EQ(0, rig.opened);
    ASSERT_TRUE(rig.block());
    std::atomic<int> result{1};
    std::thread sender([&] {
        const AVMessage msg = message(kTestWhat, 8);
        result.store(rig.looper->sendMessage_l(msg, 0, false));
    });
    ASSERT_TRUE(eventually([&] { return rig.looper->pendingCount() == 1; }));
    // Must not join here: the loop stays parked until the Rig destructor releases it.
    rig.looper->close(false);
    sender.join();
    EXPECT_EQ(-1, result.load());
}

TEST_P(AVLooperConcurrencyTest, ConcurrentSendersGetTheirOwnAnswers) {
    Rig rig(GetParam());
    ASSERT_EQ(0, rig.opened);
    constexpr int kRounds = 100;
    std::atomic<int> failures{0};
    auto run = [&](int base) {
        for (int i = 0; i < kRounds; ++i) {
            const AVMessage msg = message(kTestWhat, base + i);
            // The senders use codes 1000 to 1099 and 2000 to 2099, which do not overlap, so
            // hasCode() cannot mistake one sender's message for the other's.
            const int r = rig.looper->sendMessage_l(msg, 10000, false);
            // Success only once its own message ran.
            if (r != 0 || !rig.dispatcher->hasCode(base + i)) failures.fetch_add(1);
        }
    };
    std::thread first(run, 1000);
    std::thread second(run, 2000);
    // Posts interleave to wake the senders with other messages' answers.
    for (int i = 0; i < kRounds; ++i) {
        // These posts use another what, so hasCode() skips them.
        const AVMessage post = message(kTestWhat + 1, i);
        rig.looper->postMessage_l(post, 0);
    }
    first.join();
    second.join();
    EXPECT_EQ(0, failures.load());
}

TEST_P(AVLooperConcurrencyTest, DirectSendRunsOnTheSenderThreadWithQos) {
    Rig rig(GetParam(), true);
    ASSERT_EQ(0, rig.opened);
    AVMessage msg = message(kTestWhat, 4);
    msg.sendType = kAVMsgDirectSend;
    EXPECT_EQ(0, rig.looper->sendMessage_l(msg, 10000, false));
    const std::vector<Seen> seen = rig.dispatcher->seen();
    // The send has already run its dispatch when it returns, so exactly one entry is there without
    // waiting.
    ASSERT_EQ(1u, seen.size());
    EXPECT_TRUE(pthread_equal(seen[0].thread, pthread_self()));
    // The dispatcher sees an ordinary send; the direct type only decides where the message runs.
    EXPECT_EQ(kAVMsgSend, seen[0].sendType);
    // Without qosLooper the same message is queued and runs on the loop thread.
    Rig plain(GetParam(), false);
    ASSERT_EQ(0, plain.opened);
    EXPECT_EQ(0, plain.looper->sendMessage_l(msg, 10000, false));
    const std::vector<Seen> queued = plain.dispatcher->seen();
    ASSERT_EQ(1u, queued.size());
    EXPECT_FALSE(pthread_equal(queued[0].thread, pthread_self()));
}

// A send made by a thread that is dispatching (the loop thread, or the
// sender of a direct send) would wait for itself: it is queued urgently and
// runs right after the current message, on the loop thread.
TEST_P(AVLooperConcurrencyTest, SendsWhileDispatchingRunAfterTheCurrentMessage) {
    constexpr int kOuter = 1, kInner = 2;
    const struct {
        const char* name;
        int outerSendType; // direct: dispatched on this thread; else on the loop
        int innerSendType;
    } kCases[] = {
        {"queued in the loop", kAVMsgSend, kAVMsgSend},
        {"direct in the loop", kAVMsgSend, kAVMsgDirectSend},
        {"queued in a direct send", kAVMsgDirectSend, kAVMsgSend},
        {"direct in a direct send", kAVMsgDirectSend, kAVMsgDirectSend},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Rig rig(GetParam(), true);
        ASSERT_EQ(0, rig.opened);
        AVLooper* looper = rig.looper.get();
        std::atomic<int> innerResult{-100};
        std::atomic<bool> dispatching{false};
        // Must be set before the first send, since dispatchMessage() reads the hook without a
        // lock.
        rig.dispatcher->onDispatch = [&](const AVMessage& msg) {
            // The inner message passes through this hook as well. Without the check it would send
            // another one each time, without end.
            if (msg.code != kOuter) return;
            dispatching.store(looper->isDispatchingThread());
            AVMessage inner = message(kTestWhat, kInner);
            inner.sendType = c.innerSendType;
            // With timeout 0 a send normally waits for its answer without a limit, which could
            // never come here. The expected 0 therefore means queued, not yet run.
            innerResult.store(looper->sendMessage_l(inner, 0, false));
        };
        EXPECT_FALSE(looper->isDispatchingThread());
        AVMessage outer = message(kTestWhat, kOuter);
        outer.sendType = c.outerSendType;
        ASSERT_EQ(0, looper->sendMessage_l(outer, 0, false));
        EXPECT_FALSE(looper->isDispatchingThread());
        EXPECT_TRUE(dispatching.load());
        EXPECT_EQ(0, innerResult.load());
        // The outer send returns without waiting for the inner message, so the second entry has to
        // be awaited.
        ASSERT_TRUE(rig.dispatcher->waitCount(2));
        const std::vector<Seen> seen = rig.dispatcher->seen();
        ASSERT_EQ(2u, seen.size());
        // The hook runs before the outer message is recorded, so an inner message dispatched in
        // place would have landed in slot 0.
        EXPECT_EQ(kOuter, seen[0].code);
        EXPECT_EQ(pthread_equal(seen[0].thread, pthread_self()) != 0, c.outerSendType == kAVMsgDirectSend);
        EXPECT_EQ(kInner, seen[1].code);
        // Whatever type it was sent with, the deferred message arrives as a post.
        EXPECT_EQ(kAVMsgPost, seen[1].sendType);
        EXPECT_FALSE(pthread_equal(seen[1].thread, pthread_self()));
    }
}

// A bounded send waits neither for the send lock that another sender holds
// nor past its deadline for a loop that is busy; its message runs later.
TEST_P(AVLooperConcurrencyTest, BoundedSendEndsByItsDeadline) {
    Rig rig(GetParam());
    ASSERT_EQ(0, rig.opened);
    ASSERT_TRUE(rig.block());
    std::atomic<int> other{1};
    std::thread sender([&] { other.store(rig.looper->sendMessage_l(message(kTestWhat, 1), 0, false)); });
    ASSERT_TRUE(eventually([&] { return rig.looper->pendingCount() == 1; })); // inside its send
    std::atomic<int> bounded{1};
    std::thread network([&] { bounded.store(rig.looper->sendMessageWithin(message(kTestWhat, 2), 50)); });
    // Evaluated while the loop is still parked, then kept until both threads are joined. If the
    // bounded send were stuck, the release could still free it, and the test would fail instead of
    // hanging.
    const bool returned = eventually([&] { return bounded.load() != 1; });
    rig.dispatcher->release();
    network.join();
    sender.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(ETIMEDOUT, bounded.load());
    // The unbounded sender was merely waiting, so it gets its normal answer after the release.
    EXPECT_EQ(0, other.load());
    EXPECT_TRUE(eventually([&] { return rig.dispatcher->hasCode(2); }));
    // With a loop that answers, the bounded send is an ordinary one.
    EXPECT_EQ(0, rig.looper->sendMessageWithin(message(kTestWhat, 3), 10000));
    EXPECT_TRUE(rig.dispatcher->hasCode(3));
}

TEST_P(AVLooperConcurrencyTest, StagePicksTheIndex) {
    Rig rig(GetParam());
    ASSERT_EQ(0, rig.opened);
    ASSERT_TRUE(rig.block());
    EXPECT_EQ(1, rig.looper->sendIndex()); // dispatching a plain message
    // A set stage wins over the current message: index 12 instead of 1. With no stage the index is
    // 1 while a message is current and 0 when the loop is idle.
    rig.looper->setStage(12);
    EXPECT_EQ(12, rig.looper->sendIndex());
    rig.looper->setStage(-1);
    rig.dispatcher->release();
    // The release only lets the blocker finish; the looper resets its current what some time
    // later, so this is polled.
    EXPECT_TRUE(eventually([&] { return rig.looper->currentWhat() == -1; }));
    EXPECT_EQ(0, rig.looper->sendIndex());
}

// Bool() yields false and true, which the tests pass on as the double-queue flag. The names below
// become the suffix of each test name.
INSTANTIATE_TEST_SUITE_P(Layouts, AVLooperConcurrencyTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Double") : std::string("Single");
                         });

} // namespace
