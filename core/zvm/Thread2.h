#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "core/yqbkit/BaseRef.h"
#include "core/yqbkit/Lock.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVProcessor.h"
#include "core/zvm/Light.h"

namespace com {
namespace xq {
namespace zvm {

class AVOsWrapper;

// A module thread's priority level: 0 to 4, or -1 for what the system gives.
using ThreadPriority = int32_t;
constexpr ThreadPriority kThreadPriorityNone = -1;
constexpr ThreadPriority kThreadPriorityMin = 0;
constexpr ThreadPriority kThreadPriorityMax = 4;

// The attributes of one module thread, passed by value. The name is kept
// whole here and in logs; the operating system takes its first 15 characters.
struct Thread2Attr {
    static constexpr const char* kDefaultName = "zvmp-t2";

    Thread2Attr() = default;
    Thread2Attr(int32_t size, ThreadPriority level, const char* threadName)
        : stackSize(size), priority(level), name(threadName ? threadName : kDefaultName) {}

    int32_t stackSize = 0;                    // bytes; 0 or less: the system's default
    ThreadPriority priority = kThreadPriorityNone;
    std::string name = kDefaultName;
};

// Run around a processor on its own thread: setup() before the processor's
// loop, cleanup() after it. The thread factory implements it.
class Thread2Env : public yqbkit::BaseRef {
public:
    ~Thread2Env() override;
    virtual void setup(const Thread2Attr& attr) = 0;
    virtual void cleanup(const Thread2Attr& attr) = 0;
};

// A named thread that runs one processor's process() once, marks itself
// finished and then releases its system resources. It is a processor itself,
// so that a pooled carrier thread can run it.
//
// Lifetime: the owner's Light<Thread2> and, from a successful start() until
// the end of its run, the running thread's own reference. Neither the
// destructor nor release() waits: an owner that needs the loop to have ended
// calls join() before dropping the thread.
class Thread2 : public AVBaseProcessor {
public:
    // The default attributes, no environment.
    explicit Thread2(const Light<AVBaseProcessor>& processor);
    Thread2(const Light<AVBaseProcessor>& processor, Thread2Attr attr, const yqbkit::RefPtr<Thread2Env>& env);
    ~Thread2() override;

    // Runs the held processor once on the calling thread (inside the
    // environment, when there is one), marks the thread finished, then
    // release(). Returns 0.
    int process() override;

    virtual bool isCurrent() const = 0;
    // Applies a level 0..4 to the running thread; true on success.
    virtual bool setThreadPriority(ThreadPriority level) = 0;
    // Gives the system resources back once the thread ends.
    virtual void release() = 0;
    // Starts the thread, at most once: 0, -1 or the system's error.
    virtual int start() = 0;

    // Returns once the processor's process() has returned, or at once when
    // the start failed, when the thread was never started, or when called on
    // the thread itself (it cannot wait for its own loop). Waits untimed with
    // ZVGlobalConfig key 30 bit 1, else in slices of 100 ms.
    void join();
    // join()'s wait with the mode given rather than read.
    void waitFinished(bool untimed);

    bool isFinished() const;
    // A copy of the attributes.
    Thread2Attr attributes() const;

protected:
    // Called by start() once it has won the start: join() waits from now on.
    void markStarted();
    // Sets the finished flag and wakes joiners.
    void markFinished();
    // Takes the processor out of its slot.
    Light<AVBaseProcessor> takeProcessor();
    // Replaces processor and attributes together.
    void setProcessor(const Light<AVBaseProcessor>& processor, const Thread2Attr& attr);
    bool hasProcessor() const;

private:
    Light<AVBaseProcessor> mProcessor;       // guarded by mProcessorLock
    mutable yqbkit::Mutex mProcessorLock;    // also guards mAttr, which a carrier's setArgs replaces
    yqbkit::RefPtr<Thread2Env> mEnv;         // taken out by process()
    Thread2Attr mAttr;
    mutable yqbkit::Mutex mRunLock;          // held for the whole of the processor's process()
    pthread_cond_t mFinishedCond = PTHREAD_COND_INITIALIZER;
    std::atomic<bool> mFinished{false};      // written under mRunLock, read anywhere
    bool mStarted = false;                   // guarded by mRunLock
};

// One POSIX thread per module thread.
class PThread2 : public Thread2 {
public:
    explicit PThread2(const Light<AVBaseProcessor>& processor);
    PThread2(const Light<AVBaseProcessor>& processor, Thread2Attr attr, const yqbkit::RefPtr<Thread2Env>& env);
    ~PThread2() override;

    bool isCurrent() const override;
    // Level -1 (or any level outside 0..4) does nothing and answers false, as
    // does a thread that is not running. Under a policy without priorities
    // (SCHED_OTHER and the like) the level maps to nothing and the call
    // answers true quietly.
    bool setThreadPriority(ThreadPriority level) override;
    // Detaches the POSIX thread (once); called last by the thread's run.
    void release() override;
    // 0 when created; -1 when started before or the attributes failed;
    // otherwise the error of the thread creation.
    int start() override;

    // The scheduling priority of a level within a policy's limits.
    static int schedPriorityOf(ThreadPriority level, int minPriority, int maxPriority);

private:
    static void* entry(void* self);

    std::atomic<pthread_t> mHandle{pthread_t()};
    yqbkit::Mutex mPriorityLock;
    std::atomic<int32_t> mStartCount{0};
    bool mRunning = false; // guarded by mPriorityLock: the handle may be used
    std::atomic<bool> mDetached{false};
};

// The calling thread's record: its environment pointer and its AVOsWrapper.
class AVBaseThread {
public:
    // Releases the calling thread's wrapper, if any, and keeps the given one
    // with a reference of its own; an empty argument clears the slot. The
    // reference is released at the latest when the thread ends.
    static void setTlsOsWrapper(const yqbkit::RefPtr<AVOsWrapper>& wrapper);
    // The calling thread's wrapper with an added reference, or empty.
    static yqbkit::RefPtr<AVOsWrapper> getTlsOsWrapper();

    static void* getCurEnv();
    static void setCurEnv(void* env);

    static void setStackSizeOptimized(bool optimized);
    static bool getStackSizeOptimized();
};

// Names the calling thread; the system takes the first 15 characters.
void set_thread_name(const char* name);

} // namespace zvm
} // namespace xq
} // namespace com
