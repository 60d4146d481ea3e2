/*
 * Runs closures one at a time on a single thread, in order of due time. Posting and sending both
 * go through enqueue, which places an event in the sorted ring under mMutex. The loop in process
 * takes it out through waitNext, runs it outside that lock and, for a send, hands the result back
 * through finish. Clearing mRunning ends the loop, after which clearQueue drops what is left and
 * releases blocked senders with 0. Closures run and are destroyed with mMutex free, so they may
 * call back into the queue.
 */
#include "loader/core/MDLTimedEventQueue.h"

#include <sys/time.h>

#include <chrono>
#include <climits>
#include <vector>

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

// Moves the events in logical order while operator[] still masks with the old size, so a wrapped
// ring comes out starting at slot 0. The capacity must be a power of two and hold at least mSize
// events.
void MDLTimedEventQueue::EventList::resize(size_t capacity) {
    std::vector<MDLEventWrapper> slots(capacity);
    for (size_t i = 0; i < mSize; ++i) slots[i] = std::move((*this)[i]);
    mSlots.swap(slots);
    mHead = 0;
}

// The mask wraps the head: with 16 slots, 15 is followed by 0. Storage halves only above 1024
// slots and below one eighth full, so 2048 slots shrink to 1024 when 255 events are left.
void MDLTimedEventQueue::EventList::popFront(MDLEventWrapper& out) {
    out = std::move(front());
    mHead = (mHead + 1) & (mSlots.size() - 1);
    --mSize;
    // A burst's storage is given back once the queue is mostly empty again.
    if (mSlots.size() > 1024 && mSize < mSlots.size() / 8) resize(mSlots.size() / 2);
}

void MDLTimedEventQueue::EventList::insert(size_t index, MDLEventWrapper&& event) {
    // Growth comes before the count rises, because resize moves exactly mSize existing events.
    // Doubling from 16 keeps the power of two that the index mask relies on.
    if (mSize == mSlots.size()) resize(mSlots.empty() ? 16 : mSlots.size() * 2);
    ++mSize;
    for (size_t i = mSize - 1; i > index; --i) (*this)[i] = std::move((*this)[i - 1]);
    (*this)[index] = std::move(event);
}

void MDLTimedEventQueue::EventList::erase(size_t index, MDLEventWrapper& out) {
    out = std::move((*this)[index]);
    for (size_t i = index; i + 1 < mSize; ++i) (*this)[i] = std::move((*this)[i + 1]);
    --mSize;
}

void MDLTimedEventQueue::EventList::swap(EventList& other) noexcept {
    mSlots.swap(other.mSlots);
    std::swap(mHead, other.mHead);
    std::swap(mSize, other.mSize);
}

MDLTimedEventQueue::MDLTimedEventQueue(bool forceNewThread, const char* name) {
    mPool = MDLSingletonsHolder::sharedThreadPool();
    if (mPool && mPool->isHelperMode()) {
        const yqbkit::RefPtr<yqbkit::Block> block =
            yqbkit::RefPtr<yqbkit::Block>::makeNew<yqbkit::mdl2_utils::BlockProcessor>(this);
        // A failed start leaves the queue without a thread: posts still pile up, while sendEvent
        // returns 0 instead of waiting for a loop that does not exist.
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
        left.swap(mEvents);
    }
    for (size_t i = 0; i < left.size(); ++i) {
        if (left[i].sync) finish(*left[i].sync, 0);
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


// The caller holds mMutex. After INT_MAX the ids go on from INT_MIN, avoiding signed overflow, and
// climb to -2, from where the step to 0 leaves out kNoId.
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

bool MDLTimedEventQueue::enqueue(MDLEventWrapper& event, int64_t due, int checkId, int& idOut,
                                 bool requireRunning) {
    bool first = false;
    {
        ScopedLock lock(mMutex);
        // Tested under mMutex, as clearQueue takes that lock only after the flag has been cleared:
        // a send either sees the flag down and is refused, or its event is queued in time for
        // clearQueue to find it.
        if (requireRunning && !mRunning.load(std::memory_order_acquire)) return false;
        // Only events still waiting count as duplicates; one that the loop has taken out may be
        // posted again. A newly queued event gets a fresh id, not checkId.
        if (checkId != kNoId) {
            for (size_t i = 0; i < mEvents.size(); ++i) {
                if (mEvents[i].id == checkId) {
                    idOut = checkId;
                    return false;
                }
            }
        }
        event.due = due;
        event.id = nextId_l();
        idOut = event.id;
        // After the last event due no later: equal due times keep posting order.
        size_t position = mEvents.size();
        while (position > 0 && mEvents[position - 1].due > due) --position;
        // With due times 10, 20, 20 and 30, a new 20 lands at position 3 and the loop is left
        // asleep.
        first = position == 0;
        mEvents.insert(position, std::move(event));
    }
    // Behind the first event the loop's wait is unchanged: only a new first one wakes it.
    if (first) mCond.signal();
    return true;
}

int MDLTimedEventQueue::post(const MDLEvent& event, int64_t delayNs, int id) {
    MDLEventWrapper wrapper;
    wrapper.func = event.func;
    wrapper.arg = event.arg;
    int result = kNoId;
    enqueue(wrapper, monotonicNow() + delayNs, id, result, false);
    return result; // a refused copy is destroyed with `wrapper`, outside the lock
}

int MDLTimedEventQueue::postEvent(const MDLEvent& event) { return post(event, 0, kNoId); }

int MDLTimedEventQueue::postEventDelay(const MDLEvent& event, int delayMs) {
    // Widened before multiplying: 3000 ms is 3000000000 ns, beyond a 32-bit int.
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
    // Run inline, ahead of anything queued, since waiting here would block the very thread that
    // has to run the event.
    if (isCurrentThread()) return event.func ? event.func(event.arg) : 0;
    if (!event.func) return 0;
    MDLEventSync sync;
    MDLEventWrapper wrapper;
    wrapper.func = event.func;
    wrapper.arg = event.arg;
    wrapper.sync = &sync;
    int id = kNoId;
    // Refused once the loop has ended: nothing would run or clear it.
    if (!enqueue(wrapper, monotonicNow(), kNoId, id, true)) return 0;
    // The record lives on this stack, so the sender may not leave before done is set. Testing done
    // under the mutex also covers a closure that finished before the wait began.
    ScopedLock lock(sync.mutex);
    while (!sync.done) sync.cond.wait(sync.mutex);
    return sync.result;
}

// An event already taken by the loop is not found and still runs. Removing the first event needs
// no signal: the loop wakes at the old due time and looks again.
int MDLTimedEventQueue::eraseEvent(int id) {
    if (id == kNoId) return -1;
    MDLEventWrapper erased;
    {
        ScopedLock lock(mMutex);
        for (size_t i = 0; i < mEvents.size(); ++i) {
            if (mEvents[i].id == id) {
                mEvents.erase(i, erased);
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
    // Signalled under the lock: the sender cannot return and destroy sync until signalAll is
    // through.
    sync.cond.signalAll();
}

void MDLTimedEventQueue::waitNext(MDLEventWrapper& out) {
    ScopedLock lock(mMutex);
    for (;;) {
        if (mEvents.empty()) {
            mCond.wait(mMutex);
            continue;
        }
        // The clock only moves on: an event due by the last reading is due now.
        // Otherwise the clock is read again, outside the lock.
        if (mEvents.front().due > mLastNow) {
            // Events may be added or erased while the lock is free, so the front is looked up
            // again afterwards, and a signal sent in this gap is not missed.
            mMutex.unlock();
            mLastNow = monotonicNow();
            mMutex.lock();
            if (mEvents.empty()) continue;
        }
        const int64_t wait = mEvents.front().due - mLastNow;
        if (wait <= 0) {
            mEvents.popFront(out);
            return;
        }
        mCond.waitTimeout(mMutex, yqbkit::TimeDelta(wait));
    }
}

void MDLTimedEventQueue::clearQueue() {
    // The closures go before any sender wakes: a sender that returns finds
    // what they held released.
    std::vector<MDLEventSync*> waiting;
    {
        EventList cleared;
        {
            ScopedLock lock(mMutex);
            cleared.swap(mEvents);
        }
        for (size_t i = 0; i < cleared.size(); ++i) {
            if (cleared[i].sync) waiting.push_back(cleared[i].sync);
        }
    }
    for (MDLEventSync* sync : waiting) finish(*sync, 0);
}

int MDLTimedEventQueue::process() {
    while (mRunning.load(std::memory_order_acquire)) {
        // Declared inside the loop so that the closure and what it holds are released before the
        // next wait.
        MDLEventWrapper event;
        waitNext(event);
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
