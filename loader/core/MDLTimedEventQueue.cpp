#include "loader/core/MDLTimedEventQueue.h"

#include <sys/time.h>

#include <chrono>
#include <climits>

#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLThreadPool.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

using yqbkit::ScopedLock;
using yqbkit::mdl2_utils::AVThread;

namespace {

int64_t monotonicNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

int64_t getCurrentTime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t getCurrentTimeMicroSec() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

MDLTimedEventQueue::MDLTimedEventQueue(bool forceNewThread, const char* name) {
    mPool = MDLSingletonsHolder::sharedThreadPool();
    if (mPool && mPool->isHelperMode()) {
        const yqbkit::RefPtr<yqbkit::Block> block =
            yqbkit::RefPtr<yqbkit::Block>::makeNew<yqbkit::mdl2_utils::BlockProcessor>(this);
        if (mPool->startThread2(mKitThread, block, yqbkit::ThreadAttr(0, kPrivateThreadName)) != 0) {
            mKitThread = yqbkit::RefPtr<yqbkit::Thread>();
        }
        return;
    }
    mThread = mPool ? mPool->getThread(forceNewThread, name) : nullptr;
    if (!mThread) {
        mThread = new AVThread(nullptr);
        mThread->setName(kPrivateThreadName);
        if (mThread->open(nullptr) != 0) {
            delete mThread;
            mThread = nullptr;
            return;
        }
        mPrivateThread = true;
    }
    mThread->setProcessor(this);
    mThread->start(false);
}

MDLTimedEventQueue::~MDLTimedEventQueue() {
    stop();
    if (mThread) {
        // A loop that endQueue ended from outside may still wait for an event: wake it.
        postEvent(MDLEvent());
        mThread->stop();
        mThread->setProcessor(nullptr);
        if (mPrivateThread || !mPool || mPool->freeThread(mThread) != 0) {
            mThread->close();
            delete mThread;
        }
        mThread = nullptr;
    } else if (mKitThread) {
        postEvent(MDLEvent());
        mKitThread->join();
        mKitThread->release();
        mKitThread = yqbkit::RefPtr<yqbkit::Thread>();
    }
    // Events queued after the end are destroyed without running.
    EventList left;
    {
        ScopedLock lock(mMutex);
        left.splice(left.end(), mEvents);
    }
    for (MDLEventWrapper& event : left) {
        if (event.sync) finish(*event.sync, 0);
    }
}

void MDLTimedEventQueue::setNextIdForTesting(int id) {
    ScopedLock lock(mMutex);
    mNextId = id == kNoId ? 0 : id;
}

size_t MDLTimedEventQueue::pendingCountForTesting() {
    ScopedLock lock(mMutex);
    return mEvents.size();
}

int MDLTimedEventQueue::nextId_l() {
    const int id = mNextId;
    if (mNextId == INT_MAX) {
        mNextId = INT_MIN;
    } else if (mNextId == -2) {
        mNextId = 0; // -1 stands for no id
    } else {
        ++mNextId;
    }
    return id;
}

bool MDLTimedEventQueue::enqueue(EventList& node, int64_t due, int checkId, int& idOut, bool requireRunning) {
    ScopedLock lock(mMutex);
    if (requireRunning && !mRunning.load(std::memory_order_acquire)) return false;
    if (checkId != kNoId) {
        for (const MDLEventWrapper& event : mEvents) {
            if (event.id == checkId) {
                idOut = checkId;
                return false;
            }
        }
    }
    MDLEventWrapper& event = node.front();
    event.due = due;
    event.id = nextId_l();
    idOut = event.id;
    // After the last event due no later: equal due times keep posting order.
    auto position = mEvents.end();
    while (position != mEvents.begin()) {
        auto previous = std::prev(position);
        if (previous->due <= due) break;
        position = previous;
    }
    mEvents.splice(position, node);
    mCond.signal();
    return true;
}

int MDLTimedEventQueue::post(const MDLEvent& event, int64_t delayNs, int id) {
    EventList node;
    node.emplace_back();
    node.front().func = event.func;
    node.front().arg = event.arg;
    int result = kNoId;
    enqueue(node, monotonicNow() + delayNs, id, result, false);
    return result; // a refused copy is destroyed with `node`, outside the lock
}

int MDLTimedEventQueue::postEvent(const MDLEvent& event) { return post(event, 0, kNoId); }

int MDLTimedEventQueue::postEventDelay(const MDLEvent& event, int delayMs) {
    return post(event, static_cast<int64_t>(delayMs) * 1000000, kNoId);
}

int MDLTimedEventQueue::postEventIfNotExist(const MDLEvent& event, int id) { return post(event, 0, id); }

int MDLTimedEventQueue::postEventDelayIfNotExist(const MDLEvent& event, int delayMs, int id) {
    return post(event, static_cast<int64_t>(delayMs) * 1000000, id);
}

bool MDLTimedEventQueue::isCurrentThread() const {
    if (mThread) return mThread->isCurrent();
    return mKitThread && mKitThread->isCurrent();
}

int MDLTimedEventQueue::sendEvent(const MDLEvent& event) {
    if (!mRunning.load(std::memory_order_acquire) || (!mThread && !mKitThread)) return 0;
    if (isCurrentThread()) return event.func ? event.func(event.arg) : 0;
    if (!event.func) return 0;
    const std::shared_ptr<MDLEventSync> sync = std::make_shared<MDLEventSync>();
    EventList node;
    node.emplace_back();
    node.front().func = event.func;
    node.front().arg = event.arg;
    node.front().sync = sync;
    int id = kNoId;
    // Refused once the loop has ended: nothing would run or clear it.
    if (!enqueue(node, monotonicNow(), kNoId, id, true)) return 0;
    ScopedLock lock(sync->mutex);
    while (!sync->done) sync->cond.wait(sync->mutex);
    return sync->result;
}

int MDLTimedEventQueue::eraseEvent(int id) {
    if (id == kNoId) return -1;
    EventList erased;
    {
        ScopedLock lock(mMutex);
        for (auto it = mEvents.begin(); it != mEvents.end(); ++it) {
            if (it->id == id) {
                erased.splice(erased.end(), mEvents, it);
                break;
            }
        }
    }
    return 0; // the closure is destroyed here, outside the lock
}

void MDLTimedEventQueue::stop() {
    MDLEvent end;
    end.func = [this](void*) {
        mRunning.store(false, std::memory_order_release);
        return 0;
    };
    sendEvent(end);
}

bool MDLTimedEventQueue::endQueue() { return mRunning.exchange(false, std::memory_order_acq_rel); }

void MDLTimedEventQueue::finish(MDLEventSync& sync, int result) {
    ScopedLock lock(sync.mutex);
    sync.result = result;
    sync.done = true;
    sync.cond.signalAll();
}

void MDLTimedEventQueue::waitNext(EventList& out) {
    ScopedLock lock(mMutex);
    for (;;) {
        if (mEvents.empty()) {
            mCond.wait(mMutex);
            continue;
        }
        const int64_t wait = mEvents.front().due - monotonicNow();
        if (wait <= 0) {
            out.splice(out.end(), mEvents, mEvents.begin());
            return;
        }
        mCond.waitTimeout(mMutex, yqbkit::TimeDelta(wait));
    }
}

void MDLTimedEventQueue::clearQueue() {
    EventList cleared;
    {
        ScopedLock lock(mMutex);
        cleared.splice(cleared.end(), mEvents);
    }
    for (MDLEventWrapper& event : cleared) {
        if (event.sync) finish(*event.sync, 0);
    }
}

int MDLTimedEventQueue::process() {
    while (mRunning.load(std::memory_order_acquire)) {
        EventList next;
        waitNext(next);
        MDLEventWrapper& event = next.front();
        int result = 0;
        if (event.func) result = event.func(event.arg);
        if (event.sync) finish(*event.sync, result);
    }
    clearQueue();
    return 0;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
