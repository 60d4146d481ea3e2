/*
 * Runs posted closures on a loop's thread at their target times, from a heap of tasks and a single
 * run-loop timer. postTask queues a closure and sets the timer to the earliest target; when the
 * timer fires, the due tasks run and it is set again. doTerminal stops the run loop, after which
 * doRun makes one last pass over the due tasks and closes the queue. The queue has its own mutex,
 * which is not held while a task runs.
 */
#include "core/yqbkit/MsgLoop.h"

#include <algorithm>
#include <functional>

#include "core/yqbkit/YQBKitLog.h"
#include "platform/runloop/RunLoop.h"

namespace com {
namespace xq {
namespace yqbkit {

namespace {
constexpr int64_t kLoopStackSize = 131072;
constexpr int kLogLevelError = 4;
// The standard heap functions keep the largest element in front; comparing with greater puts the
// earliest task there.
constexpr auto kLater = std::greater<MessageTask>();
} // namespace

template <class Drop>
std::vector<MessageTask> MessageTaskQueue::takeLocked(Drop drop) {
    std::vector<MessageTask> kept, dropped;
    for (MessageTask& t : mHeap) (drop(t) ? dropped : kept).push_back(std::move(t));
    mHeap.swap(kept);
    // Filtering can break the heap order, so it is rebuilt.
    std::make_heap(mHeap.begin(), mHeap.end(), kLater);
    return dropped;
}

bool MessageTaskQueue::registerTask(const Function<void()>& fn, TimePoint<Clock::Steady> target, int type) {
    ScopedLock lock(mMutex);
    // Checked under the lock that close() takes, so no task can slip in after the queue was
    // emptied for good.
    if (mClosed) return false;
    MessageTask task;
    task.work = fn.callable();
    // Drawn under the lock, so tasks with equal targets run in the order they were queued.
    task.sequence = mSequence.fetch_add(1);
    task.target = target;
    task.type = type;
    mHeap.push_back(std::move(task));
    std::push_heap(mHeap.begin(), mHeap.end(), kLater);
    return true;
}

bool MessageTaskQueue::hasPendingTask() {
    ScopedLock lock(mMutex);
    return !mHeap.empty();
}

void MessageTaskQueue::disposeTasks(size_t max) {
    // Declared before the lock and so destroyed after it. A closure's destructor may post to this
    // queue, and the mutex is not recursive.
    std::vector<MessageTask> dropped;
    ScopedLock lock(mMutex);
    if (mHeap.size() <= max) return;
    // This does not trim to `max`: with a max of 10 and 11 tasks queued, 3 of them of type 2, just
    // those 3 remain.
    dropped = takeLocked([](const MessageTask& t) { return t.type != 2; });
    lock.drop();
}

void MessageTaskQueue::disposeTaskByType(int type) {
    std::vector<MessageTask> dropped;
    ScopedLock lock(mMutex);
    dropped = takeLocked([type](const MessageTask& t) { return t.type == type; });
    lock.drop();
}

void MessageTaskQueue::clearTasks() {
    std::vector<MessageTask> dropped;
    ScopedLock lock(mMutex);
    dropped.swap(mHeap);
    lock.drop();
}

void MessageTaskQueue::close() {
    std::vector<MessageTask> dropped;
    ScopedLock lock(mMutex);
    mClosed = true;
    dropped.swap(mHeap);
    lock.drop();
}

size_t MessageTaskQueue::size() {
    ScopedLock lock(mMutex);
    return mHeap.size();
}

TimePoint<Clock::Steady> MessageTaskQueue::topTargetTimeLocked() const {
    return mHeap.empty() ? TimePoint<Clock::Steady>(INT64_MAX) : mHeap.front().target;
}

TimePoint<Clock::Steady> MessageTaskQueue::getTopTargetTime() {
    ScopedLock lock(mMutex);
    return topTargetTimeLocked();
}

RefPtr<Callable> MessageTaskQueue::popNextTaskToRun(TimePoint<Clock::Steady> now) {
    ScopedLock lock(mMutex);
    if (mHeap.empty() || mHeap.front().target > now) return RefPtr<Callable>();
    // Moves the earliest task to the back of the vector, where its work can be moved out before
    // the slot is removed.
    std::pop_heap(mHeap.begin(), mHeap.end(), kLater);
    RefPtr<Callable> work(std::move(mHeap.back().work));
    mHeap.pop_back();
    return work;
}

MsgLoop::~MsgLoop() = default;

RefPtr<MsgLoop> MsgLoop::spawn(const char* name) { return spawn(0, name); }

RefPtr<MsgLoop> MsgLoop::spawn(MessageLoopType type, const char* name) {
    RefPtr<MsgLoopImpl> loop = MsgLoopImpl::create(type);
    // The block holds its own reference, so the loop lives at least as long as the block, even if
    // the caller drops its pointer.
    RefPtr<Block> block = RefPtr<Block>::makeNew<LoopBlock>(loop);
    RefPtr<Thread> thread;
    const int result = ThreadHelper::startThread(thread, block, ThreadAttr(kLoopStackSize, name), RefPtr<ThreadEnv>());
    if (result != 0) {
        // The loop still takes tasks but will never run them.
        yqbkit_logf(kLogLevelError, "MsgLoop", "msg_loop", "spawn", __LINE__, "loop %s: thread not started, err: %d",
                    name ? name : "", result);
    }
    loop->bindThread(thread);
    return RefPtr<MsgLoop>(std::move(loop));
}

RefPtr<MsgLoopImpl> MsgLoopImpl::create() { return create(0); }

// The type is ignored; each value gives the same kind of loop.
RefPtr<MsgLoopImpl> MsgLoopImpl::create(MessageLoopType) { return RefPtr<MsgLoopImpl>::makeNew<MsgLoopDarwin>(); }

MsgLoopImpl::~MsgLoopImpl() = default;

void MsgLoopImpl::postTask(const Function<void()>& fn, TimeDelta delay, MessageTaskType type) {
    postTask(fn, TimePoint<Clock::Steady>::now() + delay, type);
}

void MsgLoopImpl::postTask(const Function<void()>& fn, TimePoint<Clock::Steady> target, MessageTaskType type) {
    if (mTerminated.load() || !mQueue.registerTask(fn, target, type)) return;
    rearm();
}

void MsgLoopImpl::rearm() {
    // Reading the earliest target and setting the timer must be one step. Otherwise one thread
    // could read 500, another set the timer to 200, and the first then put it back to 500, waking
    // too late for the earlier task.
    ScopedLock lock(mQueue.mutex());
    wakeUp(mQueue.topTargetTimeLocked());
}

void MsgLoopImpl::doTerminal() {
    if (runOnCurrentThread()) {
        // Set before the run loop is stopped, so that later posts are refused.
        mTerminated.exchange(true);
        terminal();
        RefPtr<Thread> thread;
        {
            ScopedLock lock(mThreadMutex);
            // Moved into a local that outlives the inner scope, so the thread reference is
            // released after mThreadMutex is unlocked.
            thread.reset(std::move(mThread));
        }
        return;
    }
    // A loop whose thread never started or already ended is closed here: a
    // task posted to it would never run and would keep the loop alive.
    RefPtr<Thread> thread = boundThread();
    if (!thread || thread->tryJoin(TimeDelta(0))) {
        mTerminated.exchange(true);
        mQueue.close();
        return;
    }
    // The closure's reference keeps the loop alive until the task has run or been dropped. On the
    // loop's thread the call takes the first branch.
    RefPtr<MsgLoopImpl> self(this);
    postTask([self] { self->doTerminal(); }, TimeDelta(0), kTaskTypeNormal);
}

void MsgLoopImpl::disposeTasks(size_t max) { mQueue.disposeTasks(max); }

void MsgLoopImpl::disposeTaskByType(MessageTaskType type) { mQueue.disposeTaskByType(type); }

bool MsgLoopImpl::runOnCurrentThread() {
    ScopedLock lock(mThreadMutex);
    return mThread && mThread->isCurrent();
}

void MsgLoopImpl::bindThread(const RefPtr<Thread>& thread) {
    ScopedLock lock(mThreadMutex);
    mThread = thread;
}

RefPtr<Thread> MsgLoopImpl::boundThread() {
    ScopedLock lock(mThreadMutex);
    return mThread;
}

TimePoint<Clock::Steady> MsgLoopImpl::getNextTime() { return mQueue.getTopTargetTime(); }

void MsgLoopImpl::doRun() {
    run();
    mTerminated.exchange(true);
    // The timer has left the run loop by now, so setting it again would be pointless.
    runExpiredTasksNow(false);
    mQueue.close(); // a post that raced the flag is dropped here, not stranded
}

void MsgLoopImpl::runExpiredTasksNow(bool rearmAfter) {
    // The clock is read once, so a task that posts itself again with a positive delay lands after
    // `now` and cannot hold this pass open.
    const TimePoint<Clock::Steady> now = TimePoint<Clock::Steady>::now();
    while (RefPtr<Callable> work = mQueue.popNextTaskToRun(now)) work->invoke();
    if (rearmAfter) rearm();
}

MsgLoopDarwin::MsgLoopDarwin()
    : mTimer(new zvplatform::runloop::Timer(zvplatform::runloop::kNever, &MsgLoopDarwin::onTimerFire, this)) {}

MsgLoopDarwin::~MsgLoopDarwin() = default;

void MsgLoopDarwin::run() {
    std::shared_ptr<zvplatform::runloop::RunLoop> runLoop = zvplatform::runloop::RunLoop::current();
    {
        ScopedLock lock(mRunLoopMutex);
        mRunLoop = runLoop;
    }
    runLoop->addTimer(mTimer.get());
    // Set before the first pass: if a task in that pass ends the loop, terminal() clears the flag
    // and the run loop is not entered.
    mRunning.exchange(true);
    // Runs what fell due before the thread got here and sets the timer for the rest.
    runExpiredTasksNow(true);
    while (mRunning.load()) {
        // The run loop has no sources: it returns only when stopped.
        runLoop->run(zvplatform::runloop::kNever);
        runExpiredTasksNow(false);
        // Ends the loop after one round, since a return from the run loop means it was stopped.
        mRunning.exchange(false);
    }
    runLoop->removeTimer(mTimer.get());
}

void MsgLoopDarwin::terminal() {
    mRunning.exchange(false);
    ScopedLock lock(mRunLoopMutex);
    // Null until run() has stored the thread's run loop; then there is nothing to stop.
    if (mRunLoop) mRunLoop->stop();
}

void MsgLoopDarwin::wakeUp(TimePoint<Clock::Steady> target) { mTimer->setNextFireDate(target.nanoseconds()); }

void MsgLoopDarwin::onTimerFire(zvplatform::runloop::Timer*, void* loop) {
    static_cast<MsgLoopDarwin*>(loop)->runExpiredTasksNow(true);
}

int LoopBlock::run() {
    mLoop->doRun();
    return 0;
}

Daemon::Daemon() : mLoop(MsgLoop::spawn("yqbkit-daemon")) {}

Daemon& Daemon::instance() {
    // Never destroyed: its thread and late callers outlive static destruction.
    static Daemon* daemon = new Daemon;
    return *daemon;
}

// Type 1, so disposeTasks on this loop can drop these tasks.
void Daemon::postTask(const Function<void()>& fn, TimeDelta delay) { mLoop->postTask(fn, delay, 1); }

} // namespace yqbkit
} // namespace xq
} // namespace com
