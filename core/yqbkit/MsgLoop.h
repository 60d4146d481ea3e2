#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/yqbkit/Function.h"
#include "core/yqbkit/Lock.h"
#include "core/yqbkit/RefPtr.h"
#include "core/yqbkit/Thread.h"

namespace zvplatform {
namespace runloop {
class RunLoop;
class Timer;
} // namespace runloop
} // namespace zvplatform

namespace com {
namespace xq {
namespace yqbkit {

// One posted closure with its target time. Tasks order by target time, then
// by sequence (first posted first).
struct MessageTask {
    RefPtr<Callable> work;
    int32_t sequence = 0;
    TimePoint<Clock::Steady> target;
    int type = 1;

    bool operator>(const MessageTask& o) const {
        return target != o.target ? target > o.target : sequence > o.sequence;
    }
};

// The time-ordered tasks of one loop. Its mutex guards only the queue, so a
// running task may post to its own loop.
class MessageTaskQueue {
public:
    // False once the queue is closed: the task is dropped.
    bool registerTask(const Function<void()>& fn, TimePoint<Clock::Steady> target, int type);
    bool hasPendingTask();
    // With more than `max` tasks queued, keeps only the tasks of type 2.
    void disposeTasks(size_t max);
    void disposeTaskByType(int type);
    void clearTasks();
    // Clears the queue and refuses every later task.
    void close();
    size_t size();
    // The earliest target, or the largest time when empty.
    TimePoint<Clock::Steady> getTopTargetTime();
    // The earliest task's work when it is due at `now`, else empty.
    RefPtr<Callable> popNextTaskToRun(TimePoint<Clock::Steady> now);

    Mutex& mutex() { return mMutex; }
    TimePoint<Clock::Steady> topTargetTimeLocked() const;

private:
    // Takes the tasks that `drop` selects out of the heap; they are destroyed
    // by the caller after unlocking, since a closure's captures may post.
    template <class Drop>
    std::vector<MessageTask> takeLocked(Drop drop);

    Mutex mMutex;
    std::atomic<int32_t> mSequence{0};
    bool mClosed = false;
    std::vector<MessageTask> mHeap; // min-heap on (target, sequence)
};

// A named thread that runs posted closures at their times, earliest first.
class MsgLoop : public BaseRef, public AnyCall {
public:
    using MessageTaskType = int;    // 1 ordinary; 2 survives disposeTasks
    using MessageLoopType = int;

    static constexpr MessageTaskType kTaskTypeNormal = 1;
    static constexpr MessageTaskType kTaskTypeKeep = 2;

    // A loop whose thread (128 KiB stack) is already started.
    static RefPtr<MsgLoop> spawn(MessageLoopType type, const char* name);
    static RefPtr<MsgLoop> spawn(const char* name);

    ~MsgLoop() override;

    void postTask(const Function<void()>& fn, TimeDelta delay) { postTask(fn, delay, kTaskTypeNormal); }
    void postTask(const Function<void()>& fn, MessageTaskType type, TimeDelta delay) { postTask(fn, delay, type); }
    virtual void postTask(const Function<void()>& fn, TimeDelta delay, MessageTaskType type) = 0;
    // Ends the loop: at once on its own thread, else through a task posted to it.
    virtual void doTerminal() = 0;
    virtual void disposeTasks(size_t max) = 0;
    virtual void disposeTaskByType(MessageTaskType type) = 0;
    virtual bool runOnCurrentThread() = 0;
    virtual void run() = 0;
    virtual void terminal() = 0;
    virtual void wakeUp(TimePoint<Clock::Steady> target) = 0;
};

class MsgLoopImpl : public MsgLoop {
public:
    static RefPtr<MsgLoopImpl> create();
    static RefPtr<MsgLoopImpl> create(MessageLoopType type);

    ~MsgLoopImpl() override;

    using MsgLoop::postTask;
    void postTask(const Function<void()>& fn, TimeDelta delay, MessageTaskType type) override;
    void postTask(const Function<void()>& fn, TimePoint<Clock::Steady> target, MessageTaskType type);
    void doTerminal() override;
    void disposeTasks(size_t max) override;
    void disposeTaskByType(MessageTaskType type) override;
    bool runOnCurrentThread() override;

    void bindThread(const RefPtr<Thread>& thread);
    RefPtr<Thread> boundThread();
    TimePoint<Clock::Steady> getNextTime();
    // The loop thread's block: run(), then the due tasks once more; the rest is dropped.
    void doRun();
    // Runs the tasks due at one reading of the clock.
    void runExpiredTasksNow(bool rearm);
    bool isTerminated() const { return mTerminated.load(); }
    size_t pendingTaskCount() { return mQueue.size(); }

protected:
    // Arms the wake-up for the earliest task. The queue lock makes concurrent
    // re-arms agree on the latest earliest task.
    void rearm();

private:
    Mutex mThreadMutex;
    RefPtr<Thread> mThread;
    std::atomic<bool> mTerminated{false};
    MessageTaskQueue mQueue;
};

// The message loop over the thread's run loop, woken by one timer.
class MsgLoopDarwin : public MsgLoopImpl {
public:
    MsgLoopDarwin();
    ~MsgLoopDarwin() override;

    void run() override;
    void terminal() override;
    void wakeUp(TimePoint<Clock::Steady> target) override;

    static void onTimerFire(zvplatform::runloop::Timer* timer, void* loop);

private:
    std::atomic<bool> mRunning{false};
    Mutex mRunLoopMutex;
    std::shared_ptr<zvplatform::runloop::RunLoop> mRunLoop;
    std::unique_ptr<zvplatform::runloop::Timer> mTimer;
};

// Runs a loop on its thread.
class LoopBlock : public Block {
public:
    explicit LoopBlock(const RefPtr<MsgLoopImpl>& loop) : mLoop(loop) {}
    int run() override;

private:
    RefPtr<MsgLoopImpl> mLoop;
};

// The process-wide timer thread "yqbkit-daemon". Its tasks must be short.
class Daemon {
public:
    static Daemon& instance();
    void postTask(const Function<void()>& fn, TimeDelta delay);
    const RefPtr<MsgLoop>& loop() const { return mLoop; }

private:
    Daemon();
    RefPtr<MsgLoop> mLoop;
};

} // namespace yqbkit
} // namespace xq
} // namespace com
