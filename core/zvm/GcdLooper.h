#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/yqbkit/BaseRef.h"
#include "core/zvm/AVMessage.h"
#include "platform/dispatch/SerialQueue.h"

namespace com {
namespace xq {
namespace zvm {

class AVDispatcher;

// The interface of a looper that runs the player's messages on a serial
// dispatch queue instead of a thread of its own. No urgent placement, no
// stages, no queued sends: posts run in arrival order on the queue and every
// send runs on the caller's thread.
//
// Ownership: counted through the base kit's BaseRef (starts at 1, owned by
// its creator). The dispatcher is a raw pointer the owner stores before
// open(); the looper holds no count on it and close() clears it, so the owner
// must close before the dispatcher goes away.
class AVLooper2 : public virtual yqbkit::BaseRef {
public:
    AVLooper2();
    ~AVLooper2() override;

    AVLooper2(const AVLooper2&) = delete;
    AVLooper2& operator=(const AVLooper2&) = delete;

    virtual int open(int qos) = 0;
    virtual void close() = 0;
    virtual int postMessage_l(const AVMessage& msg, unsigned flags) = 0;
    virtual int sendMessage_l(const AVMessage& msg, int ms) = 0;
    virtual int dispatchMessage(const AVMessage& msg) = 0;
    // True on a thread that is dispatching for this looper; a send made there
    // is queued behind the current message instead (see AVLooper). The base
    // answers false.
    virtual bool isDispatchingThread() const { return false; }
    // A send whose whole call lasts at most ms (> 0): 0 dispatched, -1 not
    // running or dropped, ETIMEDOUT (the message stays queued and runs
    // later). ms <= 0 is sendMessage_l; the base is sendMessage_l.
    virtual int sendMessageWithin(const AVMessage& msg, int ms) { return sendMessage_l(msg, ms); }

    // A record carrying msg's fields; msg's object moves into it.
    AVMessage* obtainMessage(const AVMessage& msg);

    void setDispatcher(AVDispatcher* dispatcher) { mDispatcher.store(dispatcher, std::memory_order_seq_cst); }
    AVDispatcher* dispatcher() const { return mDispatcher.load(std::memory_order_seq_cst); }
    // Written by AVHandler; both go into the queue label at open().
    void setHandlerId(int id) { mHandlerId.store(id, std::memory_order_relaxed); }
    int handlerId() const { return mHandlerId.load(std::memory_order_relaxed); }
    void setIdentity(int identity) { mIdentity.store(identity, std::memory_order_relaxed); }
    int identity() const { return mIdentity.load(std::memory_order_relaxed); }

protected:
    AVMessageFreeList mFreeList;
    std::atomic<int32_t> mNextSequence{0};
    std::atomic<int32_t> mHandlerId{0};
    std::atomic<int32_t> mIdentity{0};
    std::atomic<AVDispatcher*> mDispatcher{nullptr};
    // The queue; guarded by mQueueMutex so that a post never meets a queue
    // that close() is releasing.
    std::mutex mQueueMutex;
    std::unique_ptr<zvplatform::dispatch::SerialQueue> mQueue;
};

// The dispatch-queue looper.
//
// Threads: posts from any thread; queued messages are dispatched on the
// queue's worker, one at a time, in order; sends and immediate dispatches run
// on the callers' threads. The dispatch mutex serialises every call into the
// dispatcher; a pending send makes the queue's next dispatch wait (10 ms
// slices, woken early by the send's end). Lock order: send mutex, then
// dispatch mutex. A dispatch made from inside a dispatch on the same thread
// (the dispatcher posting a notification) calls the dispatcher directly
// instead of locking again; a send made there is queued as a post and runs
// after the current dispatch, as with the thread looper.
//
// Each queued block holds a reference to the looper, so blocks still queued
// at close() run later, find the looper closed, dispatch nothing and give
// their objects back.
class GcdLooper : public AVLooper2 {
public:
    GcdLooper();
    ~GcdLooper() override;

    // Creates the queue ("Looper-<scene letter><handler id>", cut to 15) and
    // the free list, and starts running; 0. qos: 1 user-interactive,
    // 2 user-initiated, 3 utility, 4 background, any other user-initiated.
    int open(int qos) override;
    // Stops: clears running and the dispatcher, empties the free list and
    // releases the queue.
    void close() override;
    // Queues msg; 0 in every case (not queued when closed or without a
    // dispatcher: the sender keeps its object). flags are ignored.
    int postMessage_l(const AVMessage& msg, unsigned flags) override;
    // Dispatches msg on the calling thread: 0, or -1 when not running or
    // without a dispatcher. ms is ignored. From inside a dispatch on this
    // thread: queued as a post (its result).
    int sendMessage_l(const AVMessage& msg, int ms) override;
    // Hands msg to the dispatcher under the dispatch mutex; returns 0.
    int dispatchMessage(const AVMessage& msg) override;
    bool isDispatchingThread() const override { return holdsDispatchLock(); }
    // Queues msg (send type 0) and waits at most ms for its dispatch on the
    // queue, so neither the send nor the dispatch mutex is waited for here.
    int sendMessageWithin(const AVMessage& msg, int ms) override;

    bool running() const { return mRunning.load(std::memory_order_seq_cst); }
    bool directSendMark() const { return mDirectSend.load(std::memory_order_seq_cst); }
    // The queue's label and class; empty / Default before open().
    std::string queueLabel();
    zvplatform::dispatch::QosClass queueQos();
    // The class open(qos) chooses.
    static zvplatform::dispatch::QosClass qosClassFor(int qos);

private:
    // Calls the dispatcher with the dispatch mutex held (or already held by
    // this thread); false when no dispatcher was set.
    bool callDispatcher(const AVMessage& msg);
    // dispatchMessage(): true when the dispatcher was called.
    bool dispatchIfRunning(const AVMessage& msg);
    bool holdsDispatchLock() const;
    void lockDispatch(bool waitForSend);
    void unlockDispatch();
    // Dispatches a fresh record of msg (send type 0) with the dispatch lock held.
    int sendLocked(const AVMessage& msg);

    pthread_mutex_t mSendMutex;
    pthread_mutex_t mDispatchMutex;
    pthread_cond_t mFinishCond; // with mDispatchMutex, monotonic clock
    std::atomic<bool> mDirectSend{false};
    std::atomic<bool> mRunning{false};
    std::atomic<std::thread::id> mDispatchOwner{std::thread::id()};
};

} // namespace zvm
} // namespace xq
} // namespace com
