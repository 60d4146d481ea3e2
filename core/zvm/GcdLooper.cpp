/*
 * Runs messages either on a serial queue or on the sender's own thread, with one dispatch mutex
 * around the calls into the dispatcher. A post goes into a record that a queued block dispatches
 * and recycles; a plain send calls the dispatcher directly; a bounded send queues a block and
 * waits for its answer. mDispatchOwner tells a call nested in a dispatch from a fresh one, which
 * decides whether to lock. Nothing is dispatched until open() has run and a dispatcher is set.
 */
#include "core/zvm/GcdLooper.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include "core/utils/AVLogger.h"
#include "core/utils/AVSleep.h"
#include "core/yqbkit/Lock.h"
#include "core/zvm/AVHandler.h"
#include "core/zvm/AVLooper.h"

namespace com {
namespace xq {
namespace zvm {

namespace {
const char* const kTag = "GcdLooper";
const char* const kFile = "GcdLooper.cpp";
constexpr int kSendWaitSliceMs = 10;
} // namespace

using zvplatform::dispatch::QosClass;
using zvplatform::dispatch::SerialQueue;

AVLooper2::AVLooper2() : mFreeList(AVMessageFreeList::Options::plain()) {}

AVLooper2::~AVLooper2() = default;

AVMessage* AVLooper2::obtainMessage(const AVMessage& msg) { return mFreeList.obtain(msg); }

GcdLooper::GcdLooper() {
    pthread_mutex_init(&mSendMutex, nullptr);
    pthread_mutex_init(&mDispatchMutex, nullptr);
    utils::av_cond_init_monotonic(&mFinishCond);
}

// A message block drops its reference as it ends, so the last one can go on the queue's worker and
// this destructor may run there.
GcdLooper::~GcdLooper() {
    mRunning.store(false);
    mFreeList.close(); // releases and deletes every record
    std::unique_ptr<SerialQueue> queue;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        queue.swap(mQueue);
    }
    queue.reset();
    pthread_cond_destroy(&mFinishCond);
    pthread_mutex_destroy(&mDispatchMutex);
    pthread_mutex_destroy(&mSendMutex);
}

QosClass GcdLooper::qosClassFor(int qos) {
    switch (qos) {
    case 1: return QosClass::UserInteractive;
    case 2: return QosClass::UserInitiated;
    case 3: return QosClass::Utility;
    case 4: return QosClass::Background;
    default: return QosClass::UserInitiated;
    }
}

int GcdLooper::open(int qos) {
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "qos:%d", qos);
    char label[16];
    // "Looper-" and the letter take 8 of the 15 usable characters, leaving 7 for the id: 12345678
    // would lose its last digit.
    std::snprintf(label, sizeof(label), "Looper-%c%d", AVHandler::sceneLetter(identity()), handlerId());
    std::unique_ptr<SerialQueue> queue(new SerialQueue(label, qosClassFor(qos), -1));
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        queue.swap(mQueue); // the earlier queue, if any, goes below
    }
    // Must stay outside mQueueMutex: releasing waits for queued blocks, and a dispatcher that
    // posts from such a block needs that mutex.
    queue.reset();
    // Opening twice keeps the records already held.
    if (mFreeList.size() == 0) mFreeList.open();
    // Set only once the queue and the free list are ready, because sends and posts test this flag
    // before taking a record.
    mRunning.store(true);
    return 0;
}

void GcdLooper::close() {
    const bool nested = holdsDispatchLock(); // closed from inside a dispatch
    // Taking the dispatch mutex lets a dispatch running on another thread finish before the
    // dispatcher is cleared. A nested caller already holds it and would block on itself.
    if (!nested) lockDispatch(false);
    mRunning.store(false);
    mDispatcher.store(nullptr);
    if (!nested) unlockDispatch();
    std::unique_ptr<SerialQueue> queue;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        queue.swap(mQueue);
    }
    // Released outside our locks: the release waits for the blocks still
    // queued, which run and find us closed. Closed from inside a dispatch on
    // another thread, this thread holds the dispatch mutex that a running
    // block may wait for: the queue then releases itself after its blocks.
    if (nested && queue && !queue->isCurrent()) {
        SerialQueue* q = queue.release();
        q->async([q] { delete q; });
    }
    queue.reset();
    mFreeList.close();
}

int GcdLooper::postMessage_l(const AVMessage& msg, unsigned /*flags*/) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    // Tested before obtainMessage, which moves msg's object into the record; an early return
    // therefore leaves the object with the sender.
    if (!mRunning.load() || dispatcher() == nullptr || !mQueue) return 0;
    AVMessage* record = obtainMessage(msg);
    record->sendType = kAVMsgPost;
    record->sequence = mNextSequence.fetch_add(1);
    yqbkit::RefPtr<GcdLooper> self(this);
    mQueue->async([self, record]() mutable {
        self->dispatchMessage(*record);
        // The free list belongs to the looper, so the record goes back before the reference is
        // dropped.
        self->mFreeList.recycle(record);
        self = nullptr;
    });
    return 0;
}

// Reliable without the mutex: only this thread ever stores its own id, and it clears it before
// unlocking.
bool GcdLooper::holdsDispatchLock() const { return mDispatchOwner.load() == std::this_thread::get_id(); }

// With waitForSend the caller gives way to a direct send: the condition wait releases the dispatch
// mutex, so the sender can get in, and the flag is tested again after each slice.
void GcdLooper::lockDispatch(bool waitForSend) {
    pthread_mutex_lock(&mDispatchMutex);
    while (waitForSend && mDirectSend.load()) utils::av_cond_wait_for(&mFinishCond, &mDispatchMutex, kSendWaitSliceMs);
    mDispatchOwner.store(std::this_thread::get_id());
}

void GcdLooper::unlockDispatch() {
    // Cleared while the mutex is still held; done after unlocking, it could wipe the id the next
    // holder has just stored.
    mDispatchOwner.store(std::thread::id());
    pthread_mutex_unlock(&mDispatchMutex);
}

bool GcdLooper::callDispatcher(const AVMessage& msg) {
    // Loaded once, so the pointer tested is the pointer called.
    AVDispatcher* d = dispatcher();
    if (d == nullptr) return false;
    d->dispatchMessage(msg);
    return true;
}

int GcdLooper::sendLocked(const AVMessage& msg) {
    // Tested under the dispatch lock, since a close() may have taken it first while this send was
    // waiting.
    if (!mRunning.load() || dispatcher() == nullptr) return -1;
    AVMessage* record = obtainMessage(msg);
    record->sendType = kAVMsgSend;
    record->sequence = mNextSequence.fetch_add(1);
    callDispatcher(*record);
    mFreeList.recycle(record);
    return 0;
}

int GcdLooper::sendMessage_l(const AVMessage& msg, int /*ms*/) {
    if (holdsDispatchLock()) { // a send from inside a dispatch: after it
        av_logger_cprintf(AV_LOG_LEVEL_WARN, kTag, this, kFile, __func__, __LINE__,
                          "send while dispatching, queued what:%d,code:%d", msg.what, msg.code);
        return postMessage_l(msg, 0);
    }
    // One direct send at a time; otherwise the first to finish would clear mDirectSend while
    // another still relies on it.
    pthread_mutex_lock(&mSendMutex);
    // Raised before waiting for the dispatch mutex, so that a queued dispatch which gets the mutex
    // first steps back.
    mDirectSend.store(true);
    lockDispatch(false);
    const int result = sendLocked(msg);
    // Cleared under the dispatch mutex, so a waiter cannot miss the broadcast between testing the
    // flag and starting to wait.
    mDirectSend.store(false);
    pthread_cond_broadcast(&mFinishCond);
    unlockDispatch();
    pthread_mutex_unlock(&mSendMutex);
    return result;
}

int GcdLooper::dispatchMessage(const AVMessage& msg) {
    dispatchIfRunning(msg);
    return 0;
}

bool GcdLooper::dispatchIfRunning(const AVMessage& msg) {
    // Only an early exit: if close() gets the dispatch mutex after this test, it clears the
    // dispatcher and callDispatcher returns false.
    if (dispatcher() == nullptr || !mRunning.load()) return false;
    if (holdsDispatchLock()) return callDispatcher(msg); // nested on this thread
    lockDispatch(true);
    const bool called = callDispatcher(msg);
    unlockDispatch();
    return called;
}

namespace {
// The answer of one bounded send, shared by the sender and its block.
struct SendAnswer {
    yqbkit::Mutex mutex;
    yqbkit::CondVar cond;
    int outcome = 1; // 1 pending, 0 dispatched, -1 not dispatched
};
} // namespace

int GcdLooper::sendMessageWithin(const AVMessage& msg, int ms) {
    // Waiting from inside a dispatch would hold the mutex the queued block needs, so that case
    // goes to sendMessage_l, which posts.
    if (ms <= 0 || holdsDispatchLock()) return sendMessage_l(msg, ms);
    // Shared ownership, because after a timeout the sender returns while the block still has to
    // write its outcome.
    auto answer = std::make_shared<SendAnswer>();
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        if (!mRunning.load() || dispatcher() == nullptr || !mQueue) return -1;
        AVMessage* record = obtainMessage(msg);
        record->sendType = kAVMsgSend;
        record->sequence = mNextSequence.fetch_add(1);
        yqbkit::RefPtr<GcdLooper> self(this);
        mQueue->async([self, record, answer]() mutable {
            const bool called = self->dispatchIfRunning(*record);
            self->mFreeList.recycle(record);
            // Dropped before signalling, so a woken sender finds this block no longer holding the
            // looper.
            self = nullptr;
            yqbkit::ScopedLock lock(answer->mutex);
            answer->outcome = called ? 0 : -1;
            answer->cond.signalAll();
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    yqbkit::ScopedLock lock(answer->mutex);
    // The outcome is tested before the clock, so an answer arriving as the wait expires still
    // counts. The time left is worked out anew each round: with ms 100, a wake-up after 30 ms
    // without an answer waits about 70 more.
    while (answer->outcome == 1) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        answer->cond.waitTimeout(answer->mutex,
                                 yqbkit::TimeDelta(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count()));
    }
    if (answer->outcome != 1) return answer->outcome;
    av_logger_cprintf(AV_LOG_LEVEL_WARN, kTag, this, kFile, __func__, __LINE__, "message is time out: %d", msg.code);
    return ETIMEDOUT;
}

std::string GcdLooper::queueLabel() {
    // open() and close() swap mQueue on other threads; the lock keeps the queue alive while it is
    // read.
    std::lock_guard<std::mutex> lock(mQueueMutex);
    return mQueue ? mQueue->label() : std::string();
}

QosClass GcdLooper::queueQos() {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    return mQueue ? mQueue->qos() : QosClass::Default;
}

} // namespace zvm
} // namespace xq
} // namespace com
