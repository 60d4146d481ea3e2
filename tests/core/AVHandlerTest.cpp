/*
 * Checks how AVHandler numbers and names itself and passes messages on to a thread looper or to a
 * dispatch queue looper. A Recorder stands at the receiving end and notes each message with the
 * thread it ran on; message 99 blocks it until the test opens a gate, which keeps a loop busy on
 * purpose. Tests wait for the Recorder's counters before they read its lists, since posted
 * messages arrive later. The fixture opens a real looper thread and takes it down in a fixed
 * order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVHandler.h"
#include "tests/support/LooperPlayer.h"
#include "core/zvm/AVLooper.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVThread2Factory.h"
#include "core/zvm/AVValue.h"
#include "core/zvm/GcdLooper.h"
#include "core/zvm/Light.h"
#include "core/zvm/Strong.h"
#include "tests/core/TestUtil.h"

namespace {

using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
using com::xq::zvm::AVDispatcher;
using com::xq::zvm::AVHandler;
using com::xq::zvm::AVLooper;
using com::xq::zvm::AVLooper2;
using com::xq::zvm::AVMessage;
using com::xq::zvm::AVSource;
using com::xq::zvm::AVThread2Factory;
using com::xq::zvm::AVThread2FactoryImpl;
using com::xq::zvm::AVThread2Pool;
using com::xq::zvm::GcdLooper;
using com::xq::zvm::Light;
using com::xq::zvm::Strong;
using com::xq::zvm::valueKey;
using zvtest::waitUntil;

AVMessage message(int what, int code = 0) {
    AVMessage msg;
    msg.what = what;
    msg.code = code;
    return msg;
}

// ---- naming and ids ----

TEST(AVHandler, IdsComeFromOneProcessWideCounter) {
    // Read before the handlers are made. The checks compare with greater-than instead of exact
    // numbers, because anything else in the process may draw ids from the same counter.
    const int next = AVHandler::peekNextHandlerId();
    RefPtr<AVHandler> a = RefPtr<AVHandler>::makeNew(Strong<AVLooper>());
    RefPtr<AVHandler> b = RefPtr<AVHandler>::makeNew(RefPtr<AVLooper2>());
    EXPECT_GE(a->handlerId(), next);
    EXPECT_GT(b->handlerId(), a->handlerId());
    EXPECT_GT(AVHandler::peekNextHandlerId(), b->handlerId());
    EXPECT_EQ(a->identity(), 0);
    EXPECT_FALSE(a->dispatchNotify());
    EXPECT_EQ(a->threadNamePad(0), 0);
    EXPECT_EQ(a->threadNamePad(1), 0);
}

TEST(AVHandler, SceneLetters) {
    EXPECT_EQ(AVHandler::sceneLetter(0), 'L');
    EXPECT_EQ(AVHandler::sceneLetter(1), 'V');
    EXPECT_EQ(AVHandler::sceneLetter(2), 'R');
    EXPECT_EQ(AVHandler::sceneLetter(5), 'N');
    EXPECT_EQ(AVHandler::sceneLetter(-1), 'N');
}

TEST(AVHandler, ThreadNameForms) {
    RefPtr<AVHandler> h = RefPtr<AVHandler>::makeNew(Strong<AVLooper>());
    const std::string id = std::to_string(h->handlerId());
    // Fifteen characters and the terminator, which is also the longest thread name Linux takes.
    char buf[16];

    h->setIdentity(1);
    std::string expected = "Reade2-V" + id;
    // The return value is the length of the uncut name, as with snprintf, so it can exceed what
    // the buffer holds. The expected text is cut to 15 in case the id has grown long.
    EXPECT_EQ(h->getIdentityThreadName(buf, "Reade2"), static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(buf), expected.substr(0, 15));

    h->setIdentity(5);
    h->getIdentityThreadName(buf, "A");
    EXPECT_EQ(std::string(buf), "A-N" + id);
    h->setIdentity(-1);
    h->getIdentityThreadName(buf, "A");
    EXPECT_EQ(std::string(buf), "A-N" + id);

    h->setIdentity(0);
    h->setThreadNamePad('\n', 'b'); // the first is not printable: only the second is set
    EXPECT_EQ(h->threadNamePad(0), 0);
    EXPECT_EQ(h->threadNamePad(1), 'b');
    h->getIdentityThreadName(buf, "A");
    EXPECT_EQ(std::string(buf), "A-L" + id); // one pad: short form

    // The second character, DEL, isn't printable and leaves the 'b' from before in place. Each pad
    // is thus set or skipped by itself, and with both present they are appended to the name.
    h->setThreadNamePad('a', '\x7f');
    EXPECT_EQ(h->threadNamePad(0), 'a');
    EXPECT_EQ(h->threadNamePad(1), 'b');
    h->getIdentityThreadName(buf, "A");
    EXPECT_EQ(std::string(buf), "A-L" + id + "ab");
}

TEST(AVHandler, LongNamesAreCutAtFifteenWithTheFullLengthReturned) {
    RefPtr<AVHandler> h = RefPtr<AVHandler>::makeNew(Strong<AVLooper>());
    h->setIdentity(2);
    h->setThreadNamePad('x', 'y');
    char buf[16];
    // Filling the buffer with '#' makes a missing terminator visible, because strlen would then
    // run past 15.
    std::memset(buf, '#', sizeof(buf));
    const std::string full = "VeryLongModuleName-R" + std::to_string(h->handlerId()) + "xy";
    EXPECT_EQ(h->getIdentityThreadName(buf, "VeryLongModuleName"), static_cast<int>(full.size()));
    EXPECT_EQ(std::strlen(buf), 15u);
    // What remains is "VeryLongModuleN": the scene letter, the id and the pads are all cut off, so
    // a long module name makes handlers indistinguishable by thread name.
    EXPECT_EQ(std::string(buf), full.substr(0, 15));
}

TEST(AVHandler, WithoutLooperEverySendAndPostFails) {
    RefPtr<AVHandler> h = RefPtr<AVHandler>::makeNew(Strong<AVLooper>());
    EXPECT_EQ(h->sendMessage_l(message(1)), -1);
    EXPECT_EQ(h->sendMessage_l(message(1), 10), -1);
    EXPECT_EQ(h->sendMessage_l(message(1), 10, true), -1);
    EXPECT_EQ(h->postMessage(message(1), 0), -1);
    h->enableDispatchNotify();
    // The notify shortcut needs a looper as well; turning it on doesn't make a post succeed
    // without one.
    EXPECT_EQ(h->postMessage(message(AVHandler::kMsgIsNotify), 0), -1);
    // Direct dispatch with no looper returns 0, unlike the sends and posts, so its result doesn't
    // tell whether anyone got the message.
    EXPECT_EQ(h->dispatchMessage(message(1)), 0);
    h->setStage(3); // nothing to reach
    EXPECT_EQ(h->looper(), nullptr);
    EXPECT_EQ(h->looper2(), nullptr);
}

// ---- forwarding ----

// Records what it is given and the thread; a message of what 99 holds the
// dispatching thread until the gate opens.
class Recorder : public AVDispatcher {
public:
    int dispatchMessage(const AVMessage& msg) override {
        {
            // This lock ends with its block, before the wait below, so a test can read the lists
            // while message 99 is still held.
            std::lock_guard<std::mutex> lock(mMutex);
            whats.push_back(msg.what);
            threads.push_back(std::this_thread::get_id());
        }
        if (msg.what == 99) {
            // Set after the message was recorded: a test that sees this flag can rely on 99 being
            // in the list and the loop being stuck.
            entered.store(true);
            std::unique_lock<std::mutex> lock(mMutex);
            // The wait gives up the mutex while it sleeps, and a gate opened earlier lets it pass
            // at once. The 30 seconds keep a failed test from hanging for good.
            mCond.wait_for(lock, std::chrono::seconds(30), [this] { return mOpen; });
        }
        // Counted last, so count == n means n messages have been handled to the end. A held
        // message 99 is recorded but not yet counted.
        count.fetch_add(1);
        return 0;
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mOpen = true;
        }
        mCond.notify_all();
    }
    std::vector<int> seenWhats() {
        std::lock_guard<std::mutex> lock(mMutex);
        return whats;
    }
    std::vector<std::thread::id> seenThreads() {
        std::lock_guard<std::mutex> lock(mMutex);
        return threads;
    }

    std::atomic<int> count{0};
    std::atomic<bool> entered{false};

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mOpen = false;
    std::vector<int> whats;
    std::vector<std::thread::id> threads;
};

TEST(AVHandler, BoundToDispatchQueueLooperForwardsAndIgnoresStage) {
    Recorder recorder;
    RefPtr<GcdLooper> looper = RefPtr<GcdLooper>::makeNew();
    RefPtr<AVHandler> h = RefPtr<AVHandler>::makeNew(RefPtr<AVLooper2>(looper.get()));
    // Binding the handler gives the looper the handler's id, and the identity set below is passed
    // on too.
    EXPECT_EQ(looper->handlerId(), h->handlerId());
    EXPECT_EQ(h->looper2(), looper.get());
    h->setIdentity(2);
    EXPECT_EQ(looper->identity(), 2);
    looper->setDispatcher(&recorder);
    ASSERT_EQ(looper->open(0), 0);
    h->setStage(12); // ignored
    EXPECT_EQ(h->sendMessage_l(message(1)), 0);
    EXPECT_EQ(h->sendMessage_l(message(2), 10), 0);
    EXPECT_EQ(h->sendMessage_l(message(3), 10, true), 0);
    EXPECT_EQ(h->dispatchMessage(message(4)), 0);
    EXPECT_EQ(h->postMessage(message(5), 0), 0);
    // The post returns before its message has run, so the list is read after the fifth one is
    // counted.
    ASSERT_TRUE(waitUntil([&] { return recorder.count.load() == 5; }));
    EXPECT_EQ(recorder.seenWhats(), (std::vector<int>{1, 2, 3, 4, 5}));
    looper->close();
    // Once the looper is closed the handler reports -1, the same as a handler that never had a
    // looper.
    EXPECT_EQ(h->sendMessage_l(message(6)), -1);
}


class ThreadLooperFixture : public ::testing::Test {
protected:
    void SetUp() override {
        looper = Light<AVLooper>(new AVLooper(false, false, false));
        looper->setSource(&player);
        recorder = Light<Recorder>(new Recorder());
        // The player and the recorder are in place before open(), since the loop thread may use
        // them as soon as it runs.
        ASSERT_EQ(looper->open(recorder.get(), "Looper"), 0);
        handler = RefPtr<AVHandler>::makeNew(Strong<AVLooper>(looper.get()));
    }
    void TearDown() override {
        // Opens the gate first. A test that failed while message 99 was held would otherwise leave
        // the loop thread stuck when the looper is closed.
        if (recorder) recorder->open();
        handler = nullptr;
        if (looper) looper->close(true);
        looper = Light<AVLooper>();
        // Goes after the looper, whose thread dispatches into the recorder by plain pointer.
        recorder = Light<Recorder>();
        player.factory = nullptr;
    }

    zvtest::LooperPlayer player;
    Light<AVLooper> looper;
    Light<Recorder> recorder;
    RefPtr<AVHandler> handler;
};

class AVHandlerConcurrency : public ThreadLooperFixture {};

TEST_F(AVHandlerConcurrency, ForwardsToTheThreadLooper) {
    EXPECT_EQ(handler->looper(), looper.get());
    handler->setIdentity(0);
    EXPECT_EQ(looper->scene(), 0);
    handler->setIdentity(1);
    EXPECT_EQ(looper->scene(), 1);

    EXPECT_EQ(handler->postMessage(message(5), 0), 0);
    ASSERT_TRUE(waitUntil([&] { return recorder->count.load() == 1; })); // sends jump the queue
    EXPECT_EQ(handler->sendMessage_l(message(6), 5000), 0);
    EXPECT_EQ(handler->sendMessage_l(message(7)), 0);
    EXPECT_EQ(handler->sendMessage_l(message(8), 5000, true), 0);
    ASSERT_TRUE(waitUntil([&] { return recorder->count.load() == 4; }));
    EXPECT_EQ(recorder->seenWhats(), (std::vector<int>{5, 6, 7, 8}));
    for (const auto& t : recorder->seenThreads()) EXPECT_NE(t, std::this_thread::get_id());

    // dispatchMessage skips the queue and runs the receiver before it returns, on the caller's
    // thread.
    EXPECT_EQ(handler->dispatchMessage(message(9)), 0); // on this thread
    EXPECT_EQ(recorder->seenThreads().back(), std::this_thread::get_id());

    handler->setStage(12);
    EXPECT_EQ(looper->stage(), 12);
}

TEST_F(AVHandlerConcurrency, SendThatTimesOutReturnsETIMEDOUT) {
    EXPECT_EQ(handler->postMessage(message(99), 0), 0); // holds the loop
    // The timed send must begin while the loop is certainly held; without this wait message 6
    // could be handled before 99 and not time out.
    ASSERT_TRUE(waitUntil([&] { return recorder->entered.load(); }));
    EXPECT_EQ(handler->sendMessage_l(message(6), 100), ETIMEDOUT);
    recorder->open();
    // The timed-out message stays queued and runs later.
    EXPECT_TRUE(waitUntil([&] { return recorder->count.load() == 2; }));
    EXPECT_EQ(recorder->seenWhats(), (std::vector<int>{99, 6}));
}

TEST_F(AVHandlerConcurrency, DispatchNotifyRunsOnThePostingThreadWhileTheLoopIsBusy) {
    handler->enableDispatchNotify();
    EXPECT_TRUE(handler->dispatchNotify());
    EXPECT_EQ(handler->postMessage(message(99), 0), 0); // holds the loop
    ASSERT_TRUE(waitUntil([&] { return recorder->entered.load(); }));
    // Both conditions are needed for the shortcut: notify dispatch turned on and this message
    // number. Message 15 below, posted on the same handler, is queued.
    EXPECT_EQ(handler->postMessage(message(AVHandler::kMsgIsNotify), 0), 0);
    std::vector<int> whats = recorder->seenWhats();
    ASSERT_EQ(whats.size(), 2u); // reached before postMessage returned
    EXPECT_EQ(whats[1], AVHandler::kMsgIsNotify);
    EXPECT_EQ(recorder->seenThreads()[1], std::this_thread::get_id());

    EXPECT_EQ(handler->postMessage(message(15), 0), 0); // queued as usual
    recorder->open();
    // Three are counted: the notify message already ran, then 99 finishes after the gate opens,
    // and 15 follows it on the loop thread.
    ASSERT_TRUE(waitUntil([&] { return recorder->count.load() == 3; }));
    EXPECT_EQ(recorder->seenWhats().back(), 15);
    EXPECT_NE(recorder->seenThreads().back(), std::this_thread::get_id());
}

} // namespace
