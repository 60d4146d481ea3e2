#pragma once

#include <pthread.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>
#include <cstdint>

#include "core/utils/AVList.h"
#include "core/utils/AVQueue.h"
#include "core/yqbkit/Lock.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVProcessor.h"
#include "core/zvm/BaseRef.h"
#include "core/zvm/Light.h"
#include "core/zvm/Thread2.h"

namespace com {
namespace xq {
namespace zvm {

class AVSource;

// The receiving side of a looper (the player). Counted: a looper keeps one
// reference from open() until its loop ends.
class AVDispatcher : public virtual BaseRef {
public:
    // Handles one message; the looper ignores the result.
    virtual int dispatchMessage(const AVMessage& msg) = 0;
    ~AVDispatcher() override;
};

// An urgent and a normal queue read as one: urgent items first, each queue in
// arrival order. Producers call enqueue(), which signals the event.
template <class T>
class DoubleQueue {
public:
    DoubleQueue() = default;
    DoubleQueue(const DoubleQueue&) = delete;
    DoubleQueue& operator=(const DoubleQueue&) = delete;

    // Appends to the urgent or the normal queue, then signals the event.
    int enqueue(T item, bool urgent) {
        const int result = (urgent ? mUrgent : mNormal).enqueue_l(item);
        mEvent.signal();
        return result;
    }

    // Urgent item, else normal item; while running, waits for one. Null when
    // both are empty and the queue is not (or no longer) running.
    T dequeue() {
        T item = takeNoWait();
        if (item != nullptr || !mRunning.load(std::memory_order_acquire)) return item;
        for (;;) {
            item = takeNoWait();
            if (item != nullptr) return item;
            mEvent.wait();
            mEvent.reset();
            if (!mRunning.load(std::memory_order_acquire)) return nullptr;
        }
    }

    // Empties both queues, handing every item to dispose (urgent first).
    template <class F>
    void clear(F&& dispose) {
        T item;
        while ((item = mUrgent.dequeue_l(utils::kAVListNoWait)) != nullptr) dispose(item);
        while ((item = mNormal.dequeue_l(utils::kAVListNoWait)) != nullptr) dispose(item);
    }
    // Empties both queues; items are freed with their list disposal.
    void clear() {
        mUrgent.clear();
        mNormal.clear();
    }

    // clear(), closes both queues, stops running and wakes the reader.
    void close() {
        clear();
        mUrgent.close();
        mNormal.close();
        mRunning.store(false, std::memory_order_release);
        mEvent.signal();
    }

    // Caches, reopened queues, running set.
    void open(int urgentCache, int normalCache) {
        mUrgent.allocCaches(urgentCache);
        mNormal.allocCaches(normalCache);
        mUrgent.open();
        mNormal.open();
        mRunning.store(true, std::memory_order_release);
    }

    // Closes both queues and stops running without emptying them.
    void stop() {
        mUrgent.close();
        mNormal.close();
        mRunning.store(false, std::memory_order_release);
        mEvent.signal();
    }

    utils::AVQueue<T>& urgent() { return mUrgent; }
    utils::AVQueue<T>& normal() { return mNormal; }
    bool running() const { return mRunning.load(std::memory_order_acquire); }
    int count() const { return mUrgent.count() + mNormal.count(); }

private:
    T takeNoWait() {
        T item = mUrgent.dequeue_l(utils::kAVListNoWait);
        if (item == nullptr) item = mNormal.dequeue_l(utils::kAVListNoWait);
        return item;
    }

    utils::AVQueue<T> mUrgent;
    utils::AVQueue<T> mNormal;
    std::atomic<bool> mRunning{false};
    yqbkit::ManualWaitEvent mEvent;
};

// A player's message loop on a thread of its own. Posts and sends copy the
// sender's message into a record of the looper's free list (the payload moves
// with it); the loop thread hands each record to the dispatcher.
//
// Layouts (third constructor argument): one queue, where urgent messages
// (sends, posts with flag bit 0) go to the head and the last one is taken
// first; or two queues, urgent then normal, each in arrival order.
//
// Sends block until the loop has dispatched their own message (matched by
// sequence number in both layouts), the looper closes or drops it (-1), or
// one wait of `ms` passes without any wake-up (ETIMEDOUT; the message stays
// queued and runs later).
//
// A thread that is dispatching for the looper (the loop thread, or the
// thread inside a direct send) cannot wait for a send: the loop would wait
// for it, or it would take the send and dispatch locks it already holds. A
// send made on such a thread (typically a host calling the player back from
// a notification) is queued as an urgent post instead, so it runs after the
// current message, and the send returns the post's result.
//
// Ownership: counted (BaseRef, starting at 0). Hold it in a Light before
// open(): the loop thread holds a reference while it runs, so the looper is
// never destroyed under its loop. Opened once, closed once.
class AVLooper : private AVBaseProcessor, public virtual BaseRef {
public:
    // Player scenes: the kind of stream, which picks the send/wait tables.
    enum Scene : int32_t { IdLive = 0, IdVod = 1, IdRts = 2 };

    // Post flags.
    static constexpr unsigned kPostUrgent = 1;
    static constexpr unsigned kPostExit = 2;
    // Operations (what 500) map their code + 20 to the table index.
    static constexpr int kWhatOperation = 500;
    static constexpr int kTableSize = 40;

    using SendFn = int (AVLooper::*)(const AVMessage& msg, int ms);
    using WaitFn = int (AVLooper::*)(int ms);
    using MsgNameFn = const char* (*)(int what);

    // qosLooper: direct sends (send type 2) run on the sender's thread.
    // ignoreTimeout: stored and logged only. sendId: the double-queue layout.
    AVLooper(bool qosLooper, bool ignoreTimeout, bool sendId);
    ~AVLooper() override;
    AVLooper(const AVLooper&) = delete;
    AVLooper& operator=(const AVLooper&) = delete;

    // The source whose thread factory makes the loop thread (set before open).
    void setSource(AVSource* source) { mSource = source; }
    AVSource* source() const { return mSource; }

    // Opens and starts the loop thread (base name `name`, "Looper" for null):
    // 0, or the start error (-1 without source or factory), the looper then
    // staying closed.
    int open(AVDispatcher* dispatcher, const char* name);
    // Stops the loop, drops every pending message (their senders get -1) and,
    // with join, waits for the loop thread to end.
    void close(bool join);

    // Replaces the raw dispatcher used by dispatchMessage() and direct sends
    // (not the loop's counted reference). Null clears it.
    void setDispatcher(AVDispatcher* dispatcher);

    // Queues a copy (flags: kPostUrgent, kPostExit): 0, or -1 when not open,
    // the payload then staying in msg.
    int postMessage_l(const AVMessage& msg, unsigned flags);
    int postMessage(const AVMessage& msg, unsigned flags = 0) { return postMessage_l(msg, flags); }
    // The enqueue step of posts and sends: the copy's sequence number, or -1.
    int deliverMessage(const AVMessage& msg, int sendType, unsigned flags);
    // Drops every pending message; with an exit request posted, then queues
    // the quit marker.
    void removeAllMessage();
    // Hands msg to the dispatcher on the calling thread (shared dispatcher
    // lock only, so it may overlap a dispatch of the loop). 0 without one.
    int dispatchMessage(const AVMessage& msg);
    // True on the loop thread; false before open.
    bool isLooperThread() const;
    // True on the loop thread and on a thread inside a direct send of this
    // looper: the threads whose sends are queued behind the current message.
    bool isDispatchingThread() const;

    void setMsgNameHandler(MsgNameFn handler) { mMsgName.store(handler, std::memory_order_release); }
    // The handler's name, or "not set msg handler".
    const char* getMsgName(int what) const;

    // The entry of every send (flag has no effect): 0 dispatched, -1 refused
    // or dropped, ETIMEDOUT.
    int sendMessage_l(const AVMessage& msg, int ms, bool flag);
    // The send of the double-queue layout; same results.
    int sendMessage_new(const AVMessage& msg, int ms);
    // A queued send (whatever msg's send type) whose whole call, the wait for
    // its answer included, lasts at most ms (> 0): it takes no send lock and
    // every wait ends at that deadline. 0, -1 or ETIMEDOUT as above (a
    // timed-out message stays queued). ms <= 0 is sendMessage_l without limit.
    int sendMessageWithin(const AVMessage& msg, int ms);
    // While open: stores the stage (-1: derive from the current message) and
    // wakes waiting senders.
    void setStage(int stage);
    int stage() const { return mStage.load(std::memory_order_acquire); }
    void setScene(int scene) { mScene.store(scene, std::memory_order_release); }
    int scene() const { return mScene.load(std::memory_order_acquire); }

    // A record of the free list carrying msg's fields and payload (msg's
    // object field ends null); sequence number 0.
    AVMessage* obtainMessage(const AVMessage& from);

    // The table index a sender uses now: the stage when >= 0, else 0 idle,
    // code + 20 for an operation, 1 for any other message; negative gives 0.
    int sendIndex() const;
    // Built once per process; scene 1 Vod, 0 Live, anything else Rts.
    static void fillFnVector();
    static const SendFn* getSendMessage(int scene);
    static const WaitFn* getCondWait(int scene);

    // Snapshots for owners and tests.
    bool isOpen() const { return (mState.load(std::memory_order_acquire) & 1) != 0; }
    bool qosLooper() const { return mQosLooper; }
    bool ignoreTimeout() const { return mIgnoreTimeout; }
    bool doubleQueue() const { return mDoubleQueue; }
    bool exitRequested() const { return mExitRequest.load(std::memory_order_acquire); }
    int pendingCount() const { return mDoubleQueue ? mQueue2.count() : mQueue.count(); }
    int currentWhat() const { return mCurWhat.load(std::memory_order_acquire); }
    const AVMessageFreeList& freeList() const { return mFreeList; }

    // Per-scene entries: the single-queue send body / one timed wait on the
    // answer condition. Distinct functions so that a stack names scene and index.
    template <int S, int N>
    int sendMessage_l_id(const AVMessage& msg, int ms);
    template <int S, int N>
    int cond_wait_for(int ms);

private:
    // The loop, run once by the loop thread.
    int process() override;

    int sendSingle(const AVMessage& msg, int ms);
    int directSend(const AVMessage& msg);
    // One wait through the scene's table; the caller holds the answer mutex.
    int waitAnswer(int ms);
    // Under the answer mutex: the outcome of sequence seq (0 ran, -1 dropped)
    // once known, else 1; ends the bookkeeping for seq when known.
    int takeOutcome(int32_t seq);
    // Waits (answer mutex held) until the send numbered seq ran or was
    // dropped: 0 ran, -1 dropped or closed, else the wait's error. With a
    // deadline (steady clock, ms since its epoch; 0 none) no wait passes it.
    int awaitAnswer(int32_t seq, int ms, bool logUnmatched, long long deadlineMs = 0);
    // A send made while dispatching: queued as an urgent post.
    int queueBehindCurrent(const AVMessage& msg);
    // Under the answer mutex: the sender of seq no longer waits.
    void abandon(int32_t seq);
    // A record of send type 0 that will never be dispatched.
    void noteDropped(const AVMessage& record);
    // Releases and deletes a queued record that is dropped.
    void dropRecord(AVMessage* record);
    void drainQueues();
    void wakeSenders();
    void setCurrent(int what, int code);

    const bool mQosLooper;
    const bool mIgnoreTimeout;
    const bool mDoubleQueue;
    AVSource* mSource = nullptr;
    std::atomic<MsgNameFn> mMsgName{nullptr};

    mutable yqbkit::Mutex mThreadLock;
    Light<Thread2> mThread; // guarded by mThreadLock
    std::atomic<pthread_t> mLoopThread{pthread_t()};
    std::atomic<bool> mLoopRunning{false};

    utils::AVQueue<AVMessage*> mQueue;
    DoubleQueue<AVMessage*> mQueue2;
    AVMessageFreeList mFreeList;

    yqbkit::SharedMutex mDispatcherLock;
    AVDispatcher* mDispatcher = nullptr;   // guarded by mDispatcherLock
    Light<AVDispatcher> mDispatcherRef;    // guarded by mDispatcherLock (exclusive)

    std::atomic<uint8_t> mState{0};
    std::atomic<bool> mExitRequest{false};
    std::atomic<int32_t> mNextSeq{0};

    // Send state.
    yqbkit::Mutex mSendLock;
    pthread_mutex_t mAnswerMutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t mAnswerCond;
    pthread_mutex_t mDispatchMutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t mDirectCond; // a direct send finished (with mDispatchMutex)
    bool mAnswered = false;              // guarded by mAnswerMutex
    int32_t mAnsweredSeq = -1;           // guarded by mAnswerMutex
    // Answers of sends by sequence number, guarded by mAnswerMutex. Only the
    // few sends in flight are held, in storage reserved up front, so the
    // send path does not allocate.
    struct SendOutcomes {
        SendOutcomes() {
            outcomes.reserve(32);
            abandoned.reserve(32);
        }
        void record(int32_t seq, int outcome) {
            for (auto it = abandoned.begin(); it != abandoned.end(); ++it) {
                if (*it == seq) { // nobody waits for it any more
                    *it = abandoned.back();
                    abandoned.pop_back();
                    return;
                }
            }
            outcomes.emplace_back(seq, outcome);
        }
        bool has(int32_t seq) const {
            for (const auto& o : outcomes) {
                if (o.first == seq) return true;
            }
            return false;
        }
        // The outcome (0 ran, -1 dropped) and forgets it; 1 when none yet.
        int take(int32_t seq) {
            for (auto it = outcomes.begin(); it != outcomes.end(); ++it) {
                if (it->first == seq) {
                    const int outcome = it->second;
                    *it = outcomes.back();
                    outcomes.pop_back();
                    return outcome;
                }
            }
            return 1;
        }
        void abandon(int32_t seq) { abandoned.push_back(seq); }
        std::vector<std::pair<int32_t, int>> outcomes;
        std::vector<int32_t> abandoned;
    };
    SendOutcomes mOutcomes;
    // The thread inside a direct send (empty id when none).
    std::atomic<std::thread::id> mDirectOwner{std::thread::id()};
    std::atomic<bool> mDirectMark{false};
    std::atomic<int32_t> mDirectCount{0};
    std::atomic<int32_t> mScene{IdVod};
    std::atomic<int32_t> mCurWhat{0};
    std::atomic<int32_t> mCurCode{0};
    std::atomic<int32_t> mStage{-1};
};

} // namespace zvm
} // namespace xq
} // namespace com
