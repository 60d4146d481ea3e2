/*
 * Runs a message loop on its own thread and lets other threads post to it or send and wait. A
 * message is copied into a record, numbered and queued; process() takes records out one at a time,
 * dispatches them under mDispatchMutex and publishes the outcome of a send under mAnswerMutex,
 * where the sender waits for its number. On a QoS looper a direct send skips the queue and runs on
 * the caller's thread, with the loop giving way. open() must come before any delivery, and close()
 * answers what is still queued with -1 and wakes the waiting senders.
 */
#include "core/zvm/AVLooper.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

#include "core/utils/AVLogger.h"
#include "core/utils/AVSleep.h"
#include "core/zvm/AVThread2Factory.h"
#include "core/zvm/ZVGlobalConfig.h"

namespace com {
namespace xq {
namespace zvm {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AVLooper.cpp";
constexpr int kThreadPoolKey = 30;
constexpr int kUrgentCache = 1;
constexpr int kNormalCache = 100;
// Longest single wait of the loop while it gives way to direct sends; after it the conditions are
// checked again.
constexpr int kDirectYieldMs = 10;
constexpr int kIndexIdle = 0;
constexpr int kIndexMessage = 1;
constexpr int kIndexOperationBase = 20;

// Milliseconds on the monotonic clock (deadlines of bounded sends).
long long steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Uses `this`, so it works only inside member functions.
#define LOOPER_LOG(level, ...) av_logger_cprintf((level), kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

// One row per scene, one column per index from sendIndex(). Written once under tablesOnce() and
// only read afterwards, so lookups need no lock.
struct FnTables {
    AVLooper::SendFn send[3][AVLooper::kTableSize];
    AVLooper::WaitFn wait[3][AVLooper::kTableSize];
};

FnTables& tables() {
    static FnTables t{};
    return t;
}

std::once_flag& tablesOnce() {
    static std::once_flag once;
    return once;
}

// Row of a scene in the tables.
int sceneRow(int scene) {
    switch (scene) {
    case AVLooper::IdLive:
        return 0;
    case AVLooper::IdVod:
        return 1;
    // Unknown scenes share the last row, which keeps the row index within 0 to 2.
    default:
        return 2;
    }
}

template <int S, int N>
void fillEntry(FnTables& t) {
    t.send[sceneRow(S)][N] = &AVLooper::sendMessage_l_id<S, N>;
    t.wait[sceneRow(S)][N] = &AVLooper::cond_wait_for<S, N>;
}

// The sequence 0 to 29 is shifted by 10 and fills entries 10 to 39, so kTableSize must be at least
// 40.
template <int S, int... N>
void fillRow(FnTables& t, std::integer_sequence<int, N...>) {
    (fillEntry<S, N + 10>(t), ...);
}

template <int S>
void fillScene(FnTables& t) {
    fillEntry<S, 0>(t);
    fillEntry<S, 1>(t);
    // Indices 2 to 9 share entry 0.
    for (int i = 2; i < 10; ++i) {
        t.send[sceneRow(S)][i] = t.send[sceneRow(S)][0];
        t.wait[sceneRow(S)][i] = t.wait[sceneRow(S)][0];
    }
    fillRow<S>(t, std::make_integer_sequence<int, 30>());
}

} // namespace

AVDispatcher::~AVDispatcher() = default;

// ---- tables ----

template <int S, int N>
__attribute__((noinline)) int AVLooper::sendMessage_l_id(const AVMessage& msg, int ms) {
    // S and N do not affect the behaviour; they only make a separate function for each scene and
    // index.
    return sendSingle(msg, ms);
}

template <int S, int N>
__attribute__((noinline)) int AVLooper::cond_wait_for(int ms) {
    // The wait constant tells the entries apart: 60 for 0, 59 for 1, 60 - N from 10 on.
    constexpr int kConstant = N == 1 ? 59 : (N >= 10 ? 60 - N : 60);
    // For the filled indices the constant lies between 21 (N = 39) and 60, so the loop waits
    // exactly once. From N = 60 on it would match nothing and return 0 without waiting.
    for (int i = 60; i >= 1; --i) {
        if (i == kConstant) return utils::av_cond_wait_for(&mAnswerCond, &mAnswerMutex, ms);
    }
    return 0;
}

void AVLooper::fillFnVector() {
    std::call_once(tablesOnce(), [] {
        FnTables& t = tables();
        fillScene<IdLive>(t);
        fillScene<IdVod>(t);
        fillScene<IdRts>(t);
    });
}

const AVLooper::SendFn* AVLooper::getSendMessage(int scene) {
    fillFnVector();
    return tables().send[sceneRow(scene)];
}

const AVLooper::WaitFn* AVLooper::getCondWait(int scene) {
    fillFnVector();
    return tables().wait[sceneRow(scene)];
}

// ---- construction ----

AVLooper::AVLooper(bool qosLooper, bool ignoreTimeout, bool sendId)
    : mQosLooper(qosLooper), mIgnoreTimeout(ignoreTimeout), mDoubleQueue(sendId),
      mFreeList(AVMessageFreeList::Options::fromGlobalConfig()) {
    utils::av_cond_init_monotonic(&mAnswerCond);
    utils::av_cond_init_monotonic(&mDirectCond);
    LOOPER_LOG(AV_LOG_LEVEL_INFO, "ignore timeout:%d, sendId:%d, thread2:true", ignoreTimeout ? 1 : 0,
               sendId ? 1 : 0);
    fillFnVector();
    LOOPER_LOG(AV_LOG_LEVEL_INFO, "mEnableStack2:%d, enableSlicePool:%d, poolSize:%d", mFreeList.sliced() ? 1 : 0,
               mFreeList.slicePool() ? 1 : 0, mFreeList.poolSize());
}

AVLooper::~AVLooper() {
    // Queued records: the queues' disposal releases and deletes them.
    if (mDoubleQueue) {
        mQueue2.clear();
    } else {
        mQueue.clear();
    }
    {
        yqbkit::ScopedLock lock(mThreadLock);
        mThread.reset();
    }
    // The reference is moved out under the lock but released after it. If it is the last one, the
    // dispatcher's destructor then runs without mDispatcherLock held. open() and close() follow
    // the same pattern.
    Light<AVDispatcher> ref;
    mDispatcherLock.lock();
    ref = std::move(mDispatcherRef);
    mDispatcher = nullptr;
    mDispatcherLock.unlock();
    ref.reset();
    pthread_cond_destroy(&mAnswerCond);
    pthread_cond_destroy(&mDirectCond);
    pthread_mutex_destroy(&mAnswerMutex);
    pthread_mutex_destroy(&mDispatchMutex);
}

// ---- open / close ----

int AVLooper::open(AVDispatcher* dispatcher, const char* name) {
    LOOPER_LOG(AV_LOG_LEVEL_INFO, "state:%d", static_cast<int>(mState.load()));
    mFreeList.open();

    // Two ways lead to the dispatcher: this plain pointer serves dispatches on a caller's thread,
    // while the counted mDispatcherRef set below is handed over to the loop.
    mDispatcherLock.lock();
    mDispatcher = dispatcher;
    mDispatcherLock.unlock();

    if (mDoubleQueue) {
        mQueue2.open(kUrgentCache, kNormalCache);
    } else {
        mQueue.allocCaches(kNormalCache);
        mQueue.open();
    }
    // Set after the queues are open, because deliverMessage() accepts messages from here on, and
    // before the thread starts, because process() returns at once when the looper is not open.
    mState.exchange(1);

    Light<AVDispatcher> old;
    mDispatcherLock.lock();
    old = std::move(mDispatcherRef);
    mDispatcherRef = Light<AVDispatcher>(dispatcher);
    mDispatcherLock.unlock();
    old.reset();

    // Started outside mThreadLock: the thread's run lock is taken inside start().
    Light<Thread2> thread;
    {
        yqbkit::ScopedLock lock(mThreadLock);
        thread = mThread;
    }
    const Light<AVBaseProcessor> self(static_cast<AVBaseProcessor*>(this));
    const int result = AVThread2Factory::startThread(thread, mSource, self, name != nullptr ? name : "Looper");
    {
        yqbkit::ScopedLock lock(mThreadLock);
        mThread = thread;
    }
    // A failed start is undone so that later posts are refused instead of waiting for a loop that
    // does not exist.
    if (result != 0) {
        mState.exchange(0);
        Light<AVDispatcher> dropped;
        mDispatcherLock.lock();
        dropped = std::move(mDispatcherRef);
        mDispatcher = nullptr;
        mDispatcherLock.unlock();
        dropped.reset();
        LOOPER_LOG(AV_LOG_LEVEL_ERROR, "start thread failed:%d", result);
    }
    return result;
}

void AVLooper::close(bool join) {
    LOOPER_LOG(AV_LOG_LEVEL_INFO, "state:%d", static_cast<int>(mState.load()));
    // Comes first, so new messages are refused before the queues are emptied and the loop sees the
    // closed state at its next check.
    mState.exchange(0);

    if (mDoubleQueue) {
        mQueue2.stop();
    } else {
        mQueue.close();
    }

    Light<Thread2> thread;
    {
        yqbkit::ScopedLock lock(mThreadLock);
        thread = mThread;
    }
    // A running loop is not affected by this: process() has moved the reference into a local of
    // its own, so a dispatch in progress keeps its dispatcher.
    if (thread) {
        Light<AVDispatcher> ref;
        mDispatcherLock.lock();
        mDispatcher = nullptr;
        ref = std::move(mDispatcherRef);
        mDispatcherLock.unlock();
        ref.reset();
    }

    drainQueues();
    mFreeList.close();
    mNextSeq.store(0);

    // The quit marker, for a loop that has not ended yet.
    const AVMessage quit = AVMessage::quit();
    // Queued directly, since deliverMessage() refuses everything once the state is 0.
    AVMessage* marker = obtainMessage(quit);
    marker->sendType = kAVMsgPost;
    if (mDoubleQueue) {
        mQueue2.enqueue(marker, false);
    } else {
        mQueue.enqueue_l(marker);
    }

    // Senders still waiting give up (their messages were dropped or will not run).
    wakeSenders();

    // No lock taken here is still held during the join, so the ending loop can take mAnswerMutex
    // in wakeSenders().
    if (join && thread) thread->join();
}

// Affects dispatchMessage() and direct sends only; a running loop stays with the dispatcher it
// took at its start. The pointer is not counted, so the object must outlive its use here.
void AVLooper::setDispatcher(AVDispatcher* dispatcher) {
    mDispatcherLock.lock();
    mDispatcher = dispatcher;
    mDispatcherLock.unlock();
}

// ---- delivery ----

AVMessage* AVLooper::obtainMessage(const AVMessage& from) { return mFreeList.obtain(from); }

// Returns the record's sequence number, or -1 when the looper is closed. The first number is 0, so
// success is tested with >= 0.
int AVLooper::deliverMessage(const AVMessage& msg, int sendType, unsigned flags) {
    if (!isOpen()) {
        LOOPER_LOG(AV_LOG_LEVEL_INFO, "drop message %s.what:%d,code:%d,parameter:%d", getMsgName(msg.what), msg.what,
                   msg.code, msg.parameter);
        return -1;
    }
    AVMessage* record = obtainMessage(msg);
    record->sendType = sendType;
    // Kept in a local because the record belongs to the queue once enqueued, and the loop may
    // already have recycled it by the return. Posts and sends share the counter.
    const int32_t seq = mNextSeq.fetch_add(1);
    record->sequence = seq;
    // A send counts as urgent whatever its flags, since a thread is waiting for it.
    const bool urgent = sendType == kAVMsgSend || (flags & kPostUrgent) != 0;
    if (mDoubleQueue) {
        mQueue2.enqueue(record, urgent);
    } else if (urgent) {
        mQueue.addFront_l(record);
    } else {
        mQueue.enqueue_l(record);
    }
    return seq;
}

int AVLooper::postMessage_l(const AVMessage& msg, unsigned flags) {
    // Remembered apart from the message itself, so that removeAllMessage() still knows of the exit
    // after emptying the queue.
    if ((flags & kPostExit) != 0) mExitRequest.store(true);
    return deliverMessage(msg, kAVMsgPost, flags) >= 0 ? 0 : -1;
}

void AVLooper::removeAllMessage() {
    LOOPER_LOG(AV_LOG_LEVEL_INFO, "start clear message");
    drainQueues();
    const bool exit = mExitRequest.load();
    LOOPER_LOG(AV_LOG_LEVEL_INFO, "end clear message, exit:%d", exit ? 1 : 0);
    // The drain also discards a queued exit message; a new quit message replaces it so the loop
    // still ends.
    if (exit) {
        const AVMessage quit = AVMessage::quit();
        deliverMessage(quit, kAVMsgPost, 0);
    }
}

int AVLooper::dispatchMessage(const AVMessage& msg) {
    int result = 0;
    // Held for the whole dispatch, so setDispatcher() and close() wait until the dispatcher has
    // returned. The dispatcher must therefore not call them from within this path.
    mDispatcherLock.lockShared();
    if (mDispatcher != nullptr) result = mDispatcher->dispatchMessage(msg);
    mDispatcherLock.unlockShared();
    return result;
}

bool AVLooper::isLooperThread() const {
    Light<Thread2> thread;
    {
        yqbkit::ScopedLock lock(mThreadLock);
        thread = mThread;
    }
    if (thread && thread->isCurrent()) return true;
    // The loop may run before open() has stored its thread object.
    return mLoopRunning.load(std::memory_order_acquire) && pthread_equal(mLoopThread.load(), pthread_self()) != 0;
}

bool AVLooper::isDispatchingThread() const {
    // A thread inside a direct send counts as dispatching too: it holds mDispatchMutex, which a
    // nested direct send would try to lock again.
    if (mDirectOwner.load(std::memory_order_acquire) == std::this_thread::get_id()) return true;
    return isLooperThread();
}

const char* AVLooper::getMsgName(int what) const {
    const MsgNameFn fn = mMsgName.load(std::memory_order_acquire);
    return fn != nullptr ? fn(what) : "not set msg handler";
}

void AVLooper::dropRecord(AVMessage* record) {
    // Must come before the delete, as it reads the record; a waiting sender gets -1.
    noteDropped(*record);
    record->release();
    delete record;
}

void AVLooper::drainQueues() {
    if (mDoubleQueue) {
        mQueue2.clear([this](AVMessage* record) { dropRecord(record); });
    } else {
        AVMessage* record;
        while ((record = mQueue.dequeue_l(utils::kAVListNoWait)) != nullptr) dropRecord(record);
    }
}

// ---- the loop ----

void AVLooper::setCurrent(int what, int code) {
    mCurWhat.store(what, std::memory_order_release);
    mCurCode.store(code, std::memory_order_release);
}

int AVLooper::process() {
    LOOPER_LOG(AV_LOG_LEVEL_INFO, "start");
    // The thread id is stored before the flag is released. isLooperThread() reads the flag first,
    // so it does not compare against an unset id.
    mLoopThread.store(pthread_self());
    mLoopRunning.store(true, std::memory_order_release);
    struct LoopMark {
        std::atomic<bool>& running;
        ~LoopMark() { running.store(false, std::memory_order_release); }
    } mark{mLoopRunning};
    Light<AVDispatcher> dispatcher;
    mDispatcherLock.lock();
    // Taken over for the life of the loop. A second run without a new open() finds no reference
    // and ends at once.
    dispatcher = std::move(mDispatcherRef);
    mDispatcherLock.unlock();
    if (!dispatcher) return 0;
    if (!isOpen()) return 0;

    // Only the bit of value 4 counts: a setting of 6 fills the pool, 3 does not.
    const bool fillPool = (ZVGlobalConfig::singleton()->getIntValue(kThreadPoolKey, 0) & 4) != 0;
    if (fillPool) AVThread2Factory::fillThreadPoolToSize(8);
    LOOPER_LOG(AV_LOG_LEVEL_INFO, "fillThreadPoolToSize: %d", fillPool ? 1 : 0);

    while (isOpen()) {
        // Marks the loop idle while it blocks in dequeue, which sendIndex() turns into index 0
        // unless a stage is set.
        setCurrent(-1, -1);
        AVMessage* msg = mDoubleQueue ? mQueue2.dequeue() : mQueue.dequeue_l(utils::kAVListWaitItem);
        if (msg == nullptr) break;
        // The state is checked again because close() may have run while the loop was waiting. The
        // message is then not dispatched, and if it was a send its sender gets -1.
        if (msg->isQuit() || !isOpen()) {
            noteDropped(*msg);
            mFreeList.recycle(msg);
            break;
        }

        // Keeps the loop and direct senders from dispatching at the same time.
        pthread_mutex_lock(&mDispatchMutex);
        if (mQosLooper) {
            // The loop lets announced direct sends go first even though it already holds a
            // message. The wait releases mDispatchMutex, which the direct sender needs.
            // mDirectCount is used by the two-queue path, mDirectMark by the single-queue path.
            while (mDirectCount.load() > 0 || mDirectMark.load()) {
                utils::av_cond_wait_for(&mDirectCond, &mDispatchMutex, kDirectYieldMs);
            }
        }
        setCurrent(msg->what, msg->code);
        dispatcher->dispatchMessage(*msg);

        pthread_mutex_lock(&mAnswerMutex);
        if (msg->sendType == kAVMsgSend) {
            mAnswered = true;
            // Kept as a maximum because urgent records can be answered out of numerical order.
            if (msg->sequence > mAnsweredSeq) mAnsweredSeq = msg->sequence;
            // 0 means dispatched; the dispatcher's own result is not passed to the sender.
            mOutcomes.record(msg->sequence, 0);
            // Several senders may share this condition, each looking for its own number, so waking
            // just one could wake the wrong one.
            pthread_cond_broadcast(&mAnswerCond);
        } else if (scene() != IdRts) {
            // Senders still waiting wake up, find no outcome and wait again through the table
            // entry for the idle state.
            setCurrent(-1, -1);
            pthread_cond_broadcast(&mAnswerCond);
        }
        pthread_mutex_unlock(&mAnswerMutex);
        pthread_mutex_unlock(&mDispatchMutex);

        mFreeList.recycle(msg);
    }

    // The loop can also end through a quit message without close(). Marking it closed before
    // waking the senders makes awaitAnswer() return -1 to them.
    mState.exchange(0);
    LOOPER_LOG(AV_LOG_LEVEL_INFO, "end");
    wakeSenders();
    dispatcher.reset();
    return 0;
}

// ---- sends ----

int AVLooper::sendIndex() const {
    // A stage of 0 or more wins over the current message. Otherwise an operation with code 5 gives
    // 25, and a code of -25 gives -5, which is raised to 0.
    int index = mStage.load(std::memory_order_acquire);
    if (index < 0) {
        const int what = mCurWhat.load(std::memory_order_acquire);
        if (what == -1) {
            index = kIndexIdle;
        } else if (what == kWhatOperation) {
            index = mCurCode.load(std::memory_order_acquire) + kIndexOperationBase;
        } else {
            index = kIndexMessage;
        }
    }
    return index < 0 ? 0 : index;
}

int AVLooper::sendMessage_l(const AVMessage& msg, int ms, bool /*flag*/) {
    const int index = sendIndex();
    // An index beyond the table falls back to entry 0 of the VOD scene, which behaves the same.
    if (index < kTableSize) return (this->*getSendMessage(scene())[index])(msg, ms);
    return sendMessage_l_id<IdVod, 0>(msg, ms);
}

int AVLooper::waitAnswer(int ms) {
    const int index = sendIndex();
    if (index < kTableSize) return (this->*getCondWait(scene())[index])(ms);
    return utils::av_cond_wait_for(&mAnswerCond, &mAnswerMutex, ms);
}

int AVLooper::takeOutcome(int32_t seq) { return mOutcomes.take(seq); }

// Called with mAnswerMutex held; the wait gives it up only while sleeping, so an outcome published
// after the check still wakes this thread.
int AVLooper::awaitAnswer(int32_t seq, int ms, bool logUnmatched, long long deadlineMs) {
    for (;;) {
        // 1 stands for no outcome yet. This comes before the open check, so a send that was
        // dispatched just before the looper closed still returns 0.
        const int outcome = takeOutcome(seq);
        if (outcome != 1) return outcome;
        if (!isOpen()) {
            abandon(seq);
            return -1;
        }
        // Without a deadline, ms limits each single wait and starts anew after every wake-up, so
        // the whole call may last longer.
        int waitMs = ms;
        if (deadlineMs > 0) {
            const long long left = deadlineMs - steadyMs();
            if (left <= 0) {
                abandon(seq);
                return ETIMEDOUT;
            }
            // With 30 ms left, an ms of 50 or of 0 both become 30, while an ms of 20 stays 20.
            if (waitMs <= 0 || left < waitMs) waitMs = static_cast<int>(left);
        }
        const int waited = waitAnswer(waitMs);
        if (waited != 0) {
            // A last look: the answer may have come with the time-out.
            const int late = takeOutcome(seq);
            if (late != 1) return late;
            abandon(seq);
            return waited;
        }
        // Reached when the wake-up was for another sender's answer or a change of state; the loop
        // then waits again.
        if (logUnmatched && !mOutcomes.has(seq)) {
            LOOPER_LOG(AV_LOG_LEVEL_WARN, "unmatched send message id:%d, %d", mAnsweredSeq, seq);
        }
    }
}

void AVLooper::abandon(int32_t seq) { mOutcomes.abandon(seq); }

void AVLooper::noteDropped(const AVMessage& record) {
    // Nobody waits for a post, so only sends get an outcome. The callers come without
    // mAnswerMutex, which is taken below.
    if (record.sendType != kAVMsgSend) return;
    pthread_mutex_lock(&mAnswerMutex);
    mOutcomes.record(record.sequence, -1);
    pthread_cond_broadcast(&mAnswerCond);
    pthread_mutex_unlock(&mAnswerMutex);
}

void AVLooper::wakeSenders() {
    // Taking the mutex means a sender is either before its check or already asleep, so the
    // broadcast cannot fall between the two.
    pthread_mutex_lock(&mAnswerMutex);
    pthread_cond_broadcast(&mAnswerCond);
    pthread_mutex_unlock(&mAnswerMutex);
}

// Waiting here would block the very thread that has to finish first. A result of 0 therefore means
// queued, not handled.
int AVLooper::queueBehindCurrent(const AVMessage& msg) {
    LOOPER_LOG(AV_LOG_LEVEL_WARN, "send while dispatching, queued %s.what:%d,code:%d", getMsgName(msg.what), msg.what,
               msg.code);
    return postMessage_l(msg, kPostUrgent);
}

// The caller holds mDispatchMutex. No outcome is recorded, as the dispatch has finished on return
// and nobody waits for the number.
int AVLooper::directSend(const AVMessage& msg) {
    AVMessage* record = obtainMessage(msg);
    record->sendType = kAVMsgSend;
    record->sequence = mNextSeq.fetch_add(1);
    dispatchMessage(*record);
    mFreeList.recycle(record);
    return 0;
}

int AVLooper::sendSingle(const AVMessage& msg, int ms) {
    if (mDoubleQueue) return sendMessage_new(msg, ms);
    // Tested before mSendLock, which may be held by the sender whose message is being dispatched
    // right now; taking it here would block both.
    if (isDispatchingThread()) return queueBehindCurrent(msg);
    yqbkit::ScopedLock sendLock(mSendLock);
    int result;
    if (msg.sendType == kAVMsgDirectSend && mQosLooper) {
        // Set before asking for mDispatchMutex, so the loop gives way even if it gets the mutex
        // first.
        mDirectMark.store(true);
        pthread_mutex_lock(&mDispatchMutex);
        mDirectOwner.store(std::this_thread::get_id(), std::memory_order_release);
        pthread_mutex_lock(&mAnswerMutex);
        mAnswered = false;
        pthread_mutex_unlock(&mAnswerMutex);
        if (!isOpen()) {
            mDirectMark.store(false);
            result = -1;
        } else {
            result = directSend(msg);
            mDirectMark.store(false);
            pthread_cond_signal(&mDirectCond);
        }
        // Cleared while the mutex is still held; later, it could wipe out the id of the next
        // direct sender.
        mDirectOwner.store(std::thread::id(), std::memory_order_release);
        pthread_mutex_unlock(&mDispatchMutex);
    } else {
        pthread_mutex_lock(&mAnswerMutex);
        mAnswered = false;
        const int seq = deliverMessage(msg, kAVMsgSend, 0);
        result = seq < 0 ? -1 : awaitAnswer(seq, ms, false);
        mAnswered = false;
        pthread_mutex_unlock(&mAnswerMutex);
    }
    return result;
}

int AVLooper::sendMessage_new(const AVMessage& msg, int ms) {
    if (isDispatchingThread()) return queueBehindCurrent(msg);
    if (msg.sendType == kAVMsgDirectSend && mQosLooper) {
        if (!isOpen()) return -1;
        // A count, not a flag, because this path takes no mSendLock: with two direct senders
        // waiting, the loop resumes only after both have finished.
        mDirectCount.fetch_add(1);
        pthread_mutex_lock(&mDispatchMutex);
        mDirectOwner.store(std::this_thread::get_id(), std::memory_order_release);
        directSend(msg);
        mDirectCount.fetch_sub(1);
        pthread_cond_signal(&mDirectCond);
        mDirectOwner.store(std::thread::id(), std::memory_order_release);
        pthread_mutex_unlock(&mDispatchMutex);
        return 0;
    }

    const int seq = deliverMessage(msg, kAVMsgSend, 0);
    if (seq < 0) return -1;

    // The loop may have answered before this lock is taken. The outcome is stored under its
    // number, so the first check in awaitAnswer() finds it.
    pthread_mutex_lock(&mAnswerMutex);
    const int result = awaitAnswer(seq, ms, true);
    pthread_mutex_unlock(&mAnswerMutex);
    if (result == ETIMEDOUT) LOOPER_LOG(AV_LOG_LEVEL_WARN, "message is time out: %d", msg.code);
    return result;
}

int AVLooper::sendMessageWithin(const AVMessage& msg, int ms) {
    if (ms <= 0) return sendMessage_l(msg, 0, false);
    if (isDispatchingThread()) return queueBehindCurrent(msg);
    // Taken before delivery, so time spent queueing counts too. Even a direct send goes through
    // the queue here, and mSendLock is not taken, because waiting for either mutex would have no
    // time limit.
    const long long deadline = steadyMs() + ms;
    const int seq = deliverMessage(msg, kAVMsgSend, 0);
    if (seq < 0) return -1;
    pthread_mutex_lock(&mAnswerMutex);
    const int result = awaitAnswer(seq, ms, false, deadline);
    pthread_mutex_unlock(&mAnswerMutex);
    if (result == ETIMEDOUT) LOOPER_LOG(AV_LOG_LEVEL_WARN, "message is time out: %d", msg.code);
    return result;
}

void AVLooper::setStage(int stage) {
    if (!isOpen()) return;
    pthread_mutex_lock(&mAnswerMutex);
    mStage.store(stage, std::memory_order_release);
    // Waiting senders wake and wait again through the entry for the new stage. A negative stage
    // returns the choice to the current message.
    pthread_cond_broadcast(&mAnswerCond);
    pthread_mutex_unlock(&mAnswerMutex);
}

} // namespace zvm
} // namespace xq
} // namespace com
