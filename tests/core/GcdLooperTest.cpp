/*
 * Tests a serial closure queue and a message looper that runs posted messages on a queue of its
 * own, covering labels, QoS, ordering, thread identity and shutdown. Looper tests that move
 * messages attach a RecordingDispatcher, post or send, and compare its records with what went in.
 * Posted messages run later on the queue's thread, so results are polled with waitUntil, while a
 * plain send has run on the calling thread by the time it returns. The looper holds a raw pointer
 * to a dispatcher on the test's stack, which is declared first and so outlives the looper handle.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVHandler.h"
#include "core/zvm/AVLooper.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/GcdLooper.h"
#include "platform/dispatch/SerialQueue.h"
#include "tests/core/TestUtil.h"

namespace {

using com::xq::yqbkit::RefPtr;
using com::xq::zvm::AVBuffer;
using com::xq::zvm::AVDispatcher;
using com::xq::zvm::AVHandler;
using com::xq::zvm::AVLooper2;
using com::xq::zvm::AVMessage;
using com::xq::zvm::GcdLooper;
using zvplatform::dispatch::QosClass;
using zvplatform::dispatch::SerialQueue;
using zvtest::waitUntil;

std::string currentThreadName() {
    // Zero-filled, so the result is a terminated string even if the lookup fails.
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// A gate a test opens once.
class Gate {
public:
    // The flag changes under the mutex, so a waiter cannot test it, find it false and then miss
    // the notification before it sleeps. Notifying after the lock is gone lets a woken thread take
    // the mutex at once.
    void open() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mOpen = true;
        }
        mCond.notify_all();
    }
    // The predicate lets a wait on an already open gate return at once and ignores spurious
    // wake-ups. After 30 seconds it gives up and returns false, so a failed test ends instead of
    // hanging.
    bool wait() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, std::chrono::seconds(30), [this] { return mOpen; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mOpen = false;
};

// Records what it is given, the thread, and whether two calls overlapped.
class RecordingDispatcher : public AVDispatcher {
public:
    // Copies plain values instead of keeping the message, so a record does not depend on the
    // message's object, which is given back after the dispatch.
    struct Seen {
        int what;
        int sendType;
        std::thread::id thread;
        std::string threadName;
    };

    // fetch_add returns the old value, so a lone caller gets inside == 1 and a second one,
    // concurrent or nested, gets 2. The record is written before the callback, which puts an outer
    // message ahead of one nested in it. The count rises after the callback, so a test that waits
    // on count knows those callbacks have finished.
    int dispatchMessage(const AVMessage& msg) override {
        const int inside = mInside.fetch_add(1) + 1;
        if (inside > 1) overlapped.store(true);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mSeen.push_back({msg.what, msg.sendType, std::this_thread::get_id(), currentThreadName()});
        }
        // Runs without mMutex: a callback may dispatch again on this thread, and the nested call
        // has to take that non-recursive mutex.
        if (onDispatch) onDispatch(msg);
        mInside.fetch_sub(1);
        count.fetch_add(1);
        return 0;
    }

    // Returns a copy made under the lock, so a test can index it while other dispatches still
    // append.
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSeen;
    }

    // Read without a lock on the dispatching thread, so set it before the looper is opened.
    std::function<void(const AVMessage&)> onDispatch;
    std::atomic<int> count{0};
    // Stays true once set. A nested dispatch sets it as well, so it is a useful check only in
    // tests that do not nest.
    std::atomic<bool> overlapped{false};

private:
    std::mutex mMutex;
    std::vector<Seen> mSeen;
    std::atomic<int> mInside{0};
};

// Counts its give-backs instead of going to a pool.
class CountedBuffer : public AVBuffer {
public:
    // Does not delete the buffer: the test that made it reads the count afterwards and deletes it
    // itself.
    int giveBack() override {
        givenBack.fetch_add(1);
        return 0;
    }
    // Atomic because the give-back can happen on the queue's thread while the test polls the
    // value.
    std::atomic<int> givenBack{0};
};

AVMessage message(int what) {
    AVMessage msg;
    msg.what = what;
    return msg;
}

// ---- SerialQueue ----

TEST(SerialQueue, KeepsLabelAndAcceptsEveryQosClass) {
    // This label is longer than a thread name can be, yet the queue returns it whole.
    SerialQueue q("a-rather-long-queue-label", QosClass::Background, -1);
    EXPECT_EQ(q.label(), "a-rather-long-queue-label");
    EXPECT_EQ(q.qos(), QosClass::Background);
    EXPECT_EQ(q.relativePriority(), -1);
    // The test's thread only owns the queue and is not its worker.
    EXPECT_FALSE(q.isCurrent());
}

TEST(SerialQueueConcurrency, RunsClosuresInOrderOnOneNamedThread) {
    SerialQueue q("serial-queue-name-long");
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::string name;
    std::atomic<bool> current{false};
    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i) {
        // i is captured by value because the loop moves on before the closure runs; the rest is
        // shared by reference and guarded by m.
        ASSERT_TRUE(q.async([&, i] {
            std::lock_guard<std::mutex> lock(m);
            // Sampled once, in the first closure. The writes happen under m before the size grows,
            // so the test thread sees them once its wait ends.
            if (i == 0) {
                name = currentThreadName();
                current.store(q.isCurrent());
            }
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        }));
    }
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return order.size() == kCount;
    }));
    std::lock_guard<std::mutex> lock(m);
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(order[i], i);
    for (const auto& id : threads) EXPECT_EQ(id, threads[0]);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_EQ(name, "serial-queue-na"); // the OS keeps 15 characters
    EXPECT_TRUE(current.load());
}

// The release waits for the closures queued before it: when it returns
// every one of them has run, none later.
TEST(SerialQueueConcurrency, ClosuresQueuedAtReleaseRunBeforeItReturns) {
    // The closures share ownership of the gate and the counter, so neither depends on the life of
    // this stack frame.
    auto gate = std::make_shared<Gate>();
    auto ran = std::make_shared<std::atomic<int>>(0);
    SerialQueue* q = zvplatform::dispatch::queue_create("release-test");
    // Blocks the worker, so the 20 closures that follow are still queued when the release starts.
    zvplatform::dispatch::async(q, [gate, ran] {
        gate->wait();
        ran->fetch_add(1);
    });
    for (int i = 0; i < 20; ++i) zvplatform::dispatch::async(q, [ran] { ran->fetch_add(1); });
    std::atomic<int> atRelease{-1};
    // The release blocks until the queue has drained, so it needs its own thread: this one must
    // stay free to open the gate.
    std::thread releaser([&] {
        q->release();
        atRelease.store(ran->load());
    });
    // Refused once the release has begun; the first closure is still held.
    EXPECT_TRUE(waitUntil([&] { return !q->async([] {}); }));
    // Opened after a refusal was seen, which shows that the release had begun with work still
    // pending. Probes accepted before that were empty and add nothing to ran.
    gate->open();
    releaser.join();
    // One gated closure plus 20 plain ones makes 21.
    EXPECT_EQ(atRelease.load(), 21);
    zvplatform::dispatch::queue_release(q); // released already: returns at once
    EXPECT_EQ(ran->load(), 21);
}

TEST(SerialQueueConcurrency, ReleasedFromItsOwnClosure) {
    auto done = std::make_shared<std::atomic<int>>(0);
    SerialQueue* q = new SerialQueue("self-release");
    // Both captures are by value: the closure keeps its own copy of the pointer, so clearing q
    // below does not affect it, and the counter outlives the queue object.
    q->async([q, done] {
        delete q; // the worker goes on with what is queued
        done->fetch_add(1);
    });
    q = nullptr;
    EXPECT_TRUE(waitUntil([&] { return done->load() == 1; }));
}

// ---- GcdLooper ----

TEST(GcdLooper, QosLevelsMapToClasses) {
    EXPECT_EQ(GcdLooper::qosClassFor(1), QosClass::UserInteractive);
    EXPECT_EQ(GcdLooper::qosClassFor(2), QosClass::UserInitiated);
    EXPECT_EQ(GcdLooper::qosClassFor(3), QosClass::Utility);
    EXPECT_EQ(GcdLooper::qosClassFor(4), QosClass::Background);
    // Neither 0 nor 7 is one of the mapped levels 1 to 4, and both fall back to the class of level
    // 2.
    for (int qos : {0, 7}) {
        RefPtr<GcdLooper> looper = RefPtr<GcdLooper>::makeNew();
        EXPECT_EQ(looper->open(qos), 0);
        EXPECT_EQ(looper->queueQos(), QosClass::UserInitiated);
        looper->close();
    }
    RefPtr<GcdLooper> looper = RefPtr<GcdLooper>::makeNew();
    EXPECT_EQ(looper->open(4), 0);
    EXPECT_EQ(looper->queueQos(), QosClass::Background);
    looper->close();
}

TEST(GcdLooper, LabelCarriesSceneLetterAndHandlerId) {
    RefPtr<GcdLooper> looper = RefPtr<GcdLooper>::makeNew();
    RefPtr<AVLooper2> base(looper.get());
    // Building the handler on the looper passes its id on, and setIdentity passes the identity on.
    // Both must be in place before open, where the label is formed.
    RefPtr<AVHandler> handler = RefPtr<AVHandler>::makeNew(base);
    handler->setIdentity(1);
    EXPECT_EQ(looper->handlerId(), handler->handlerId());
    EXPECT_EQ(looper->identity(), 1);
    ASSERT_EQ(looper->open(2), 0);
    // Identity 1 gives the letter V.
    EXPECT_EQ(looper->queueLabel(), "Looper-V" + std::to_string(handler->handlerId()));
    looper->close();
    EXPECT_EQ(looper->queueLabel(), "");

    RefPtr<GcdLooper> other = RefPtr<GcdLooper>::makeNew();
    other->setHandlerId(123456789);
    other->setIdentity(-1);
    ASSERT_EQ(other->open(0), 0);
    // Identity -1 gives N. "Looper-N" takes 8 characters, so 7 of the 9 digits fit.
    EXPECT_EQ(other->queueLabel(), "Looper-N1234567"); // cut at 15
    other->close();
}

TEST(GcdLooper, PostWhenClosedQueuesNothingAndLeavesTheObject) {
    RecordingDispatcher dispatcher;
    RefPtr<GcdLooper> looper = RefPtr<GcdLooper>::makeNew();
    looper->setDispatcher(&dispatcher);
    CountedBuffer* buffer = new CountedBuffer();

    AVMessage before = message(1);
    before.object = buffer;
    // A refused post also returns 0, so the result does not tell whether the message was queued.
    // The object pointer does: it is left in place here and cleared when the looper takes the
    // message.
    EXPECT_EQ(looper->postMessage_l(before, 0), 0); // not open
    EXPECT_EQ(before.object, buffer);

    ASSERT_EQ(looper->open(0), 0);
    looper->close();
    EXPECT_EQ(looper->dispatcher(), nullptr);
    EXPECT_EQ(looper->postMessage_l(before, 0), 0); // closed
    EXPECT_EQ(before.object, buffer);
    // The caller still owns the object after both refusals, so this release accounts for the
    // single give-back.
    before.release();
    EXPECT_EQ(buffer->givenBack.load(), 1);
    EXPECT_EQ(dispatcher.count.load(), 0);
    delete buffer;
}

TEST(GcdLooper, SendOnClosedLooperFailsAndLeavesMarkClear) {
    RecordingDispatcher dispatcher;
    RefPtr<GcdLooper> looper = RefPtr<GcdLooper>::makeNew();
    looper->setDispatcher(&dispatcher);
    // Unlike a post, a send reports the refusal. This one has a dispatcher but no open looper; the
    // next has an open looper but no dispatcher, so each cause is tested alone.
    EXPECT_EQ(looper->sendMessage_l(message(3), 100), -1);
    EXPECT_FALSE(looper->directSendMark());
    ASSERT_EQ(looper->open(0), 0);
    looper->setDispatcher(nullptr);
    EXPECT_EQ(looper->sendMessage_l(message(3), 100), -1); // no dispatcher
    EXPECT_FALSE(looper->directSendMark());
    looper->close();
    EXPECT_EQ(dispatcher.count.load(), 0);
}

TEST(GcdLooperConcurrency, SendRunsOnTheCallersThread) {
    RecordingDispatcher dispatcher;
    RefPtr<GcdLooper> looper = RefPtr<GcdLooper>::makeNew();
    looper->setDispatcher(&dispatcher);
    ASSERT_EQ(looper->open(0), 0);
    AVMessage msg = message(7);
    msg.sendType = 1; // whatever the send type
    EXPECT_EQ(looper->sendMessage_l(msg, 0), 0);
    std::vector<RecordingDispatcher::Seen> seen = dispatcher.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].what, 7);
    // The looper overwrites the send type: 1 went in and 0 is seen, the value of a direct send.
    // Posted messages are seen with 1.
    EXPECT_EQ(seen[0].sendType, 0);
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
    EXPECT_FALSE(looper->directSendMark());

    // A second thread shows that the dispatch follows the caller and not the thread that opened
    // the looper. The join makes other readable here.
    std::thread::id other;
    std::thread t([&] {
        other = std::this_thread::get_id();
        EXPECT_EQ(looper->sendMessage_l(message(8), 0), 0);
    });
    t.join();
    seen = dispatcher.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].thread, other);
    looper->close();
}

TEST(GcdLooperConcurrency, PostsRunInArrivalOrderOnTheQueue) {
    RecordingDispatcher dispatcher;
    RefPtr<GcdLooper> looper = RefPtr<GcdLooper>::makeNew();
    looper->setDispatcher(&dispatcher);
    ASSERT_EQ(looper->open(3), 0);
    std::vector<CountedBuffer*> buffers;
    constexpr int kCount = 60;
    for (int i = 0; i < kCount; ++i) {
        CountedBuffer* buffer = new CountedBuffer();
        buffers.push_back(buffer);
        AVMessage msg = message(100 + i);
        msg.object = buffer;
        // The flags cycle through 0, 1 and 2.
        EXPECT_EQ(looper->postMessage_l(msg, static_cast<unsigned>(i % 3)), 0); // flags ignored
        EXPECT_EQ(msg.object, nullptr); // moved into the looper's record
        // The object has moved out, so this release must not add a give-back; the final counts of
        // 1 confirm it.
        msg.release();
    }
    ASSERT_TRUE(waitUntil([&] { return dispatcher.count.load() == kCount; }));
    std::vector<RecordingDispatcher::Seen> seen = dispatcher.seen();
    ASSERT_EQ(seen.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(seen[i].what, 100 + i);
        EXPECT_EQ(seen[i].sendType, 1);
        EXPECT_EQ(seen[i].thread, seen[0].thread);
    }
    EXPECT_NE(seen[0].thread, std::this_thread::get_id());
    // rfind from position 0 is a prefix test. The letter is L here, where no identity was set.
    EXPECT_EQ(seen[0].threadName.rfind("Looper-L", 0), 0u) << seen[0].threadName;
    // Every buffer goes back once, after its dispatch.
    EXPECT_TRUE(waitUntil([&] {
        // count rises inside the dispatch, before the looper returns the object, so the give-backs
        // need a wait of their own.
        for (CountedBuffer* b : buffers)
            if (b->givenBack.load() != 1) return false;
        return true;
    }));
    looper->close();
    // A count of 1 leaves just the test's handle, so no queued block still refers to the looper
    // when the buffers are deleted.
    EXPECT_TRUE(waitUntil([&] { return looper->refCount() == 1; }));
    for (CountedBuffer* b : buffers) {
        EXPECT_EQ(b->givenBack.load(), 1);
        delete b;
    }
}

TEST(GcdLooperConcurrency, SendsAndQueuedDispatchesNeverOverlap) {
    RecordingDispatcher dispatcher;
    // The pause makes each dispatch long enough for an overlapping one to be noticed.
    dispatcher.onDispatch = [](const AVMessage&) { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
    RefPtr<GcdLooper> looper = RefPtr<GcdLooper>::makeNew();
    looper->setDispatcher(&dispatcher);
    ASSERT_EQ(looper->open(0), 0);
    constexpr int kPosts = 100;
    constexpr int kSendsPerThread = 25;
    std::thread poster([&] {
        for (int i = 0; i < kPosts; ++i) looper->postMessage_l(message(1), 0);
    });
    std::vector<std::thread> senders;
    std::atomic<int> sendOk{0};
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < kSendsPerThread; ++i)
                if (looper->sendMessage_l(message(2), 0) == 0) sendOk.fetch_add(1);
        });
    }
    poster.join();
    for (auto& t : senders) t.join();
    EXPECT_EQ(sendOk.load(), 3 * kSendsPerThread);
    // The joined senders have finished their dispatches, but posts may still be queued. 100 posts
    // and 3 * 25 sends make 175.
    EXPECT_TRUE(waitUntil([&] { return dispatcher.count.load() == kPosts + 3 * kSendsPerThread; }));
    EXPECT_FALSE(dispatcher.overlapped.load());
    EXPECT_FALSE(looper->directSendMark());
    looper->close();
}

TEST(GcdLooperConcurrency, BlocksQueuedAtCloseDispatchNothingAndGiveObjectsBack) {
    RecordingDispatcher dispatcher;
    RefPtr<GcdLooper> looper = RefPtr<GcdLooper>::makeNew();
    Gate gate;
    // Message 1 holds the queue at the gate while ten more posts line up behind it, then closes
    // the looper. Those ten blocks therefore run against a closed looper.
    dispatcher.onDispatch = [&](const AVMessage& msg) {
        if (msg.what == 1) {
            gate.wait();
            looper->close(); // from inside a dispatch, on the queue
        }
    };
    looper->setDispatcher(&dispatcher);
    ASSERT_EQ(looper->open(0), 0);
    EXPECT_EQ(looper->postMessage_l(message(1), 0), 0);
    std::vector<CountedBuffer*> buffers;
    for (int i = 0; i < 10; ++i) {
        CountedBuffer* buffer = new CountedBuffer();
        buffers.push_back(buffer);
        AVMessage msg = message(2);
        msg.object = buffer;
        // Still accepted, since the close waits behind the gate; the looper now owns the object.
        EXPECT_EQ(looper->postMessage_l(msg, 0), 0);
        msg.release();
    }
    gate.open();
    // Every block ran and dropped its reference to the looper.
    ASSERT_TRUE(waitUntil([&] { return looper->refCount() == 1 && !looper->running(); }));
    std::vector<RecordingDispatcher::Seen> seen = dispatcher.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].what, 1);
    for (CountedBuffer* b : buffers) {
        // Not dispatched, yet given back exactly once.
        EXPECT_EQ(b->givenBack.load(), 1);
        delete b;
    }
}

// A notification from inside a dispatch is dispatched at once, nested; a
// send from inside a send cannot run nested (it would run inside the
// operation that raised it), so it is queued and runs after it.
TEST(GcdLooperConcurrency, DispatchNotifyNestsAndASendInsideASendRunsAfterIt) {
    RecordingDispatcher dispatcher;
    RefPtr<GcdLooper> looper = RefPtr<GcdLooper>::makeNew();
    RefPtr<AVLooper2> base(looper.get());
    RefPtr<AVHandler> handler = RefPtr<AVHandler>::makeNew(base);
    handler->enableDispatchNotify();
    // 0 means not reached yet. 1 and 2 record that the nested post and the nested send returned 0,
    // and the negative values that they failed.
    std::atomic<int> nested{0};
    std::atomic<bool> insideSend{false};
    dispatcher.onDispatch = [&](const AVMessage& msg) {
        if (msg.what == 1) nested.store(handler->postMessage(message(AVHandler::kMsgIsNotify), 0) == 0 ? 1 : -1);
        if (msg.what == 3) {
            insideSend.store(handler->isDispatchingThread());
            // A result of 0 here means that message 4 was accepted, not that it has run.
            nested.store(handler->sendMessage_l(message(4), 50) == 0 ? 2 : -2);
        }
    };
    looper->setDispatcher(&dispatcher);
    ASSERT_EQ(looper->open(0), 0);
    EXPECT_EQ(handler->postMessage(message(1), 0), 0);
    ASSERT_TRUE(waitUntil([&] { return nested.load() != 0; }));
    EXPECT_EQ(nested.load(), 1);
    EXPECT_FALSE(handler->isDispatchingThread());
    EXPECT_EQ(handler->sendMessage_l(message(3), 50), 0); // a send inside a send
    EXPECT_EQ(nested.load(), 2);
    EXPECT_TRUE(insideSend.load());
    // The four are 1, the notification nested in it, 3, and the queued 4, which may still be
    // pending when the outer send returns.
    EXPECT_TRUE(waitUntil([&] { return dispatcher.count.load() == 4; }));
    std::vector<RecordingDispatcher::Seen> seen = dispatcher.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].what, AVHandler::kMsgIsNotify);
    EXPECT_EQ(seen[1].thread, seen[0].thread); // on the queue, nested in what 1
    EXPECT_EQ(seen[2].what, 3);
    EXPECT_EQ(seen[2].thread, std::this_thread::get_id());
    EXPECT_EQ(seen[3].what, 4); // after 3, on the queue
    // Send type 1 shows that message 4 took the path of a post.
    EXPECT_EQ(seen[3].sendType, 1);
    EXPECT_EQ(seen[3].thread, seen[0].thread);
    looper->close();
}

} // namespace
