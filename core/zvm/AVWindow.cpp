/*
 * Passes a window from one consumer to the next under one mutex and condition variable.
 * removeConsumer() changes the allowed id and asks the holder to let go. The holder answers
 * through onConsumerRelease(), whose signal lets a waiter in tryConsumerAcquire() check again and
 * take the window.
 */
#include "core/zvm/AVWindow.h"

#include "core/utils/AVLogger.h"

namespace ondrix {
namespace zvplayer {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "window_impl";

#define WINDOW_LOG(...) av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

// The first id is 1; relaxed order is enough because only uniqueness matters.
int nextWindowId() {
    static std::atomic<int> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace

using com::xq::yqbkit::ScopedLock;
using com::xq::yqbkit::TimeDelta;

WindowConsumer::~WindowConsumer() = default;

AVWindow::AVWindow() : mWindowId(nextWindowId()) {}

bool AVWindow::testConsumer(int id) {
    ScopedLock lock(mLock);
    return id == mAllowedConsumerId;
}

int AVWindow::tryConsumerAcquire(int id, WindowConsumer* consumer) {
    ScopedLock lock(mLock);
    if (id != mAllowedConsumerId) return -1;
    if (mConsumer && mConsumer != consumer) {
        WINDOW_LOG("wait old consumer:%p", static_cast<void*>(mConsumer));
        // One wait: whatever woke it, the checks below decide.
        mCond.wait(mLock);
    }
    // The wait gave up the lock, so removeConsumer() may have changed the allowed id meanwhile;
    // both conditions are tested anew.
    if ((mConsumer == nullptr || mConsumer == consumer) && id == mAllowedConsumerId) {
        addToActiveMap();
        mConsumer = consumer;
        lock.drop();
        WINDOW_LOG("consumer:%p, id:%d", static_cast<void*>(consumer), id);
        return 0;
    }
    return -1;
}

void AVWindow::onConsumerRelease(int id, WindowConsumer* consumer) {
    {
        ScopedLock lock(mLock);
        mConsumer = nullptr;
        removeFromActiveMap();
        mCond.signalAll();
    }
    WINDOW_LOG("consumer:%p, id:%d", static_cast<void*>(consumer), id);
}

bool AVWindow::removeConsumer(const TimeDelta& timeout, int newId) {
    bool held;
    {
        ScopedLock lock(mLock);
        mAllowedConsumerId = newId;
        held = mConsumer != nullptr;
        // Called under the lock so that onConsumerRelease() cannot clear the pointer between the
        // test and the call.
        if (held) mConsumer->releaseWindow(mWindowId);
    }
    if (!held || timeout.nanoseconds() <= 0) return false;

    ScopedLock lock(mLock);
    bool timedOut = false;
    // The holder may already have released between the two locked blocks; then no wait happens and
    // the result is false. A wake-up at 10 s of a 30 s time-out with the holder still there starts
    // another full 30 s.
    while (mConsumer != nullptr) {
        timedOut = mCond.waitTimeout(mLock, timeout);
        if (timedOut) break;
    }
    return timedOut;
}

void AVWindow::signalConsumer() {
    ScopedLock lock(mLock);
    mCond.signalAll();
}

void AVWindow::onSurfaceDestroy() {
    WINDOW_LOG("begin");
    const bool timedOut = removeConsumer(TimeDelta::fromSeconds(30), -1);
    WINDOW_LOG("end, timeout:%d", timedOut ? 1 : 0);
}

} // namespace zvplayer
} // namespace ondrix
