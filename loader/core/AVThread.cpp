/*
 * Drives one pthread through a small state machine guarded by a single mutex and condition
 * variable. Callers change the state and signal; the loop answers by running the processor once
 * outside the lock, then goes idle or takes up a queued run. States from kExitRequested upward
 * make the loop leave, so the order of their values matters. A start in one of those states
 * returns 0 without any effect.
 */
#include "loader/core/AVThread.h"

#include <cstring>

#include "core/yqbkit/Thread.h"

namespace com {
namespace xq {
namespace yqbkit {
namespace mdl2_utils {

AVProcessor::~AVProcessor() = default;
AVThreadListener::~AVThreadListener() = default;
BlockProcessor::~BlockProcessor() = default;

AVThread::AVThread(AVThreadListener* listener) : mListener(listener) {}

AVThread::~AVThread() { close(); }

void AVThread::setName(const char* name) {
    if (!name || !*name) return;
    // strncpy writes no terminator when the name has 11 characters or more, so the next line adds
    // it.
    std::strncpy(mName, name, kMaxNameLength);
    mName[kMaxNameLength] = '\0';
}

int AVThread::state() {
    ScopedLock lock(mStateMutex);
    return mState;
}

bool AVThread::isCurrent() const {
    return mHasThread.load(std::memory_order_acquire) && pthread_equal(pthread_self(), mThread);
}

void* AVThread::entry(void* self) {
    static_cast<AVThread*>(self)->loop();
    return nullptr;
}

int AVThread::open(AVProcessor* processor) {
    setProcessor(processor);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return -1;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    {
        ScopedLock lock(mStateMutex);
        // Set before the thread exists, because a loop that found kClosed would leave at once.
        mState = kRunning; // the loop turns it idle first
    }
    const int err = pthread_create(&mThread, &attr, &AVThread::entry, this);
    pthread_attr_destroy(&attr);
    ScopedLock lock(mStateMutex);
    if (err != 0) {
        mState = kClosed;
        return -1;
    }
    // Published after pthread_create has filled mThread, so isCurrent reads the id only once it is
    // valid.
    mHasThread.store(true, std::memory_order_release);
    while (mState != kIdle) mStateCond.wait(mStateMutex);
    return 0;
}

void AVThread::loop() {
    if (mName[0]) set_current_thread_name(mName);
    if (mListener) mListener->threadStart();
    for (;;) {
        int state;
        {
            ScopedLock lock(mStateMutex);
            mInRun = false;
            if (mState == kRunAgain) {
                mState = kRunning;
                mStateCond.signalAll();
            } else if (mState < kExitRequested) {
                mState = kIdle;
                mStateCond.signalAll();
                while (mState == kIdle) mStateCond.wait(mStateMutex);
            }
            state = mState;
            if (state == kRunning) {
                mInRun = true;
                ++mRunCount; // a start waiting for this run may return
                mStateCond.signalAll();
            }
        }
        if (state >= kExitRequested) break;
        // Two starts before the loop wakes leave kRunAgain here; the next pass turns it into
        // kRunning and runs once.
        if (state != kRunning) continue;
        if (AVProcessor* processor = mProcessor.load(std::memory_order_acquire)) processor->process();
    }
    {
        ScopedLock lock(mStateMutex);
        mInRun = false;
        mState = kExited;
        mStateCond.signalAll();
    }
    if (mListener) mListener->threadEnd();
}

int AVThread::start(bool wait) {
    ScopedLock lock(mStateMutex);
    // With 3 runs begun the target is 4. A start during run 3 queues run 4 and returns when the
    // count reaches 4; a second start during run 3 has the same target and shares that run.
    const uint64_t target = mRunCount + 1;
    bool acknowledge = false;
    if (mState == kRunning || mState == kRunAgain) {
        mState = kRunAgain;
        acknowledge = true; // returns once the current run has ended
    } else if (mState == kIdle) {
        mState = kRunning;
    } else {
        return 0;
    }
    mStateCond.signalAll();
    if (isCurrent() || !(acknowledge || wait)) return 0;
    // Ends when the run has begun, or when a stop or close took the request back.
    while (mRunCount < target && mState < kExitRequested && !(mState == kIdle && !mInRun)) {
        mStateCond.wait(mStateMutex);
    }
    return 0;
}

void AVThread::stop() {
    ScopedLock lock(mStateMutex);
    if (mState == kRunning || mState == kRunAgain) {
        // This also drops a queued run, since kRunAgain becomes kIdle too.
        mState = kIdle;
        mStateCond.signalAll();
    }
    if (isCurrent()) return;
    while (mInRun) mStateCond.wait(mStateMutex);
}

void AVThread::close() {
    {
        ScopedLock lock(mStateMutex);
        if (mState == kClosed) return;
        if (mState < kExitRequested) mState = kExitRequested;
        mStateCond.signalAll();
    }
    // Joined with the mutex released, because the loop needs it to leave. The thread itself skips
    // the join, as it cannot wait for its own end.
    if (mHasThread.load(std::memory_order_acquire) && !isCurrent()) pthread_join(mThread, nullptr);
    mHasThread.store(false, std::memory_order_release);
    ScopedLock lock(mStateMutex);
    mState = kClosed;
}

} // namespace mdl2_utils
} // namespace yqbkit
} // namespace xq
} // namespace com
