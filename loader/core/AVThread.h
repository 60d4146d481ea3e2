#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/yqbkit/Function.h"
#include "core/yqbkit/Lock.h"

namespace com {
namespace xq {
namespace yqbkit {
namespace mdl2_utils {

// Work that a loader thread runs; `process` runs until it decides to return.
class AVProcessor {
public:
    virtual int process() = 0;
    virtual ~AVProcessor();
};

// Told on the thread itself when it begins and when it ends.
class AVThreadListener {
public:
    virtual ~AVThreadListener();
    virtual void threadStart() = 0;
    virtual void threadEnd() = 0;
};

// A joinable thread that runs its processor's `process` once per `start` and
// otherwise sleeps. The owner opens, names, stops and closes it; `start` and
// `stop` may come from any thread. A start during a run queues exactly one
// further run.
class AVThread {
public:
    enum State : int {
        kRunning = 0,
        kRunAgain = 1,
        kIdle = 2,
        kExitRequested = 3,
        kExited = 4,
        kClosed = 5,
    };
    // Longest name kept (the system would take 15).
    static constexpr int kMaxNameLength = 11;

    explicit AVThread(AVThreadListener* listener);
    // Closes the thread when the owner has not.
    ~AVThread();
    AVThread(const AVThread&) = delete;
    AVThread& operator=(const AVThread&) = delete;

    // Keeps at most 11 characters; null or "" leaves the name.
    void setName(const char* name);
    const char* getName() const { return mName; }
    // Creates the thread and waits until it is idle; 0, or -1 when it cannot be created.
    int open(AVProcessor* processor);
    void setProcessor(AVProcessor* processor) { mProcessor.store(processor, std::memory_order_release); }
    // Asks for one more run. On a running thread it returns once the current
    // run has ended; with `wait`, once the new run has begun. 0.
    int start(bool wait);
    // Sends a running thread idle after its current run and waits until it is;
    // called on the thread itself it only asks.
    void stop();
    // Ends the loop and joins the thread; nothing when closed.
    void close();
    pthread_t getId() const { return mThread; }
    bool isCurrent() const;
    int state();

    void setIdleExpiredTime(int64_t ms) { mIdleExpiredTime.store(ms, std::memory_order_relaxed); }
    int64_t getIdleExpiredTime() const { return mIdleExpiredTime.load(std::memory_order_relaxed); }

private:
    static void* entry(void* self);
    void loop();

    int mState = kClosed;         // guarded by mStateMutex
    bool mInRun = false;          // the processor runs; guarded by mStateMutex
    char mName[kMaxNameLength + 1] = {};
    pthread_t mThread{};
    std::atomic<bool> mHasThread{false};
    Mutex mStateMutex;
    CondVar mStateCond;
    uint64_t mRunCount = 0;       // runs begun; guarded by mStateMutex
    std::atomic<AVProcessor*> mProcessor{nullptr};
    AVThreadListener* mListener;
    std::atomic<int64_t> mIdleExpiredTime{0}; // monotonic ms
};

// Runs a processor as a base-kit Block, so that a kit pool thread can carry it.
class BlockProcessor : public Block {
public:
    explicit BlockProcessor(AVProcessor* processor) : mProcessor(processor) {}
    ~BlockProcessor() override;
    int run() override { return mProcessor ? mProcessor->process() : 0; }

private:
    AVProcessor* mProcessor;
};

} // namespace mdl2_utils
} // namespace yqbkit
} // namespace xq
} // namespace com
