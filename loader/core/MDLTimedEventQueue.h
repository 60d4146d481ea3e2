#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>
#include <memory>

#include "core/yqbkit/Lock.h"
#include "core/yqbkit/Thread.h"
#include "loader/core/AVThread.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLThreadPool;

// The loader's clock for log times: wall-clock milliseconds and microseconds.
int64_t getCurrentTime();
int64_t getCurrentTimeMicroSec();

// A closure and the argument it receives. An empty closure is allowed.
struct MDLEvent {
    std::function<int(void*)> func;
    void* arg = nullptr;
};

// The loader's actor loop: one thread runs the posted closures one at a time
// in order of due time (ties in posting order). Posting returns an id with
// which an event can be erased, or kept from being posted twice; a send runs
// a closure on the queue's thread and returns its result (inline when called
// there). Due times and waits run on the monotonic clock.
//
// The thread is borrowed from the loader's thread pool, or is a private
// "mdl.eq" thread while the pool is closed, or a base-kit pool thread in
// thread-pool-helper mode. Never delete a queue from one of its own closures.
class MDLTimedEventQueue : public yqbkit::mdl2_utils::AVProcessor {
public:
    static constexpr int kNoId = -1;
    static constexpr const char* kPrivateThreadName = "mdl.eq";

    explicit MDLTimedEventQueue(bool forceNewThread = false, const char* name = nullptr);
    // Stops the loop and gives the thread back (a thread the pool refuses is closed).
    ~MDLTimedEventQueue() override;
    MDLTimedEventQueue(const MDLTimedEventQueue&) = delete;
    MDLTimedEventQueue& operator=(const MDLTimedEventQueue&) = delete;

    int process() override;
    virtual int postEvent(const MDLEvent& event);
    // Due `delayMs` from now; a negative delay makes it due before the present.
    virtual int postEventDelay(const MDLEvent& event, int delayMs);
    // With the id of a queued event: queues nothing and returns that id.
    virtual int postEventIfNotExist(const MDLEvent& event, int id);
    virtual int postEventDelayIfNotExist(const MDLEvent& event, int delayMs, int id);
    // The closure's result; 0 when the queue is not running, has no thread, the
    // closure is empty or the event was cleared before it ran.
    virtual int sendEvent(const MDLEvent& event);
    // Removes a queued event without running it; 0 whether found or not, -1 for -1.
    virtual int eraseEvent(int id);

    // Ends the loop: from another thread, once every event already due has run;
    // on the queue's thread, after the current closure.
    void stop();
    // Clears running and returns its previous value.
    bool endQueue();
    bool isRunning() const { return mRunning.load(std::memory_order_acquire); }
    // True on the queue's own thread.
    bool isCurrentThread() const;

    // Test seams: the id the next event receives; the number of queued events.
    void setNextIdForTesting(int id);
    size_t pendingCountForTesting();

private:
    struct MDLEventSync {
        int result = 0;
        bool done = false;
        yqbkit::Mutex mutex;
        yqbkit::CondVar cond;
    };
    struct MDLEventWrapper {
        int id = kNoId;
        int64_t due = 0; // monotonic nanoseconds
        void* arg = nullptr;
        std::function<int(void*)> func;
        // A synchronous sender's record; it lives until the sender has seen it done.
        MDLEventSync* sync = nullptr;
    };
    // The queued events in due order, in a ring that keeps its storage, so
    // that steady traffic allocates nothing.
    class EventList {
    public:
        bool empty() const { return mSize == 0; }
        size_t size() const { return mSize; }
        MDLEventWrapper& operator[](size_t index) { return mSlots[(mHead + index) & (mSlots.size() - 1)]; }
        MDLEventWrapper& front() { return (*this)[0]; }
        void popFront(MDLEventWrapper& out);
        void insert(size_t index, MDLEventWrapper&& event);
        void erase(size_t index, MDLEventWrapper& out);
        void swap(EventList& other) noexcept;

    private:
        void resize(size_t capacity);

        std::vector<MDLEventWrapper> mSlots; // a power of two in size
        size_t mHead = 0;
        size_t mSize = 0;
    };

    // Queues the event; `requireRunning` refuses (returns false) once the loop
    // has ended. A refused event stays in `event` (destroyed by the caller,
    // outside the lock).
    bool enqueue(MDLEventWrapper& event, int64_t due, int checkId, int& idOut, bool requireRunning);
    int post(const MDLEvent& event, int64_t delayNs, int id);
    // Blocks until an event is due and moves it into `out`.
    void waitNext(MDLEventWrapper& out);
    void clearQueue();
    int nextId_l();
    static void finish(MDLEventSync& sync, int result);

    int mNextId = 0; // guarded by mMutex
    yqbkit::mdl2_utils::AVThread* mThread = nullptr;
    bool mPrivateThread = false;
    MDLThreadPool* mPool = nullptr;
    yqbkit::RefPtr<yqbkit::Thread> mKitThread;
    std::atomic<bool> mRunning{true};
    yqbkit::Mutex mMutex;
    yqbkit::CondVar mCond;
    EventList mEvents; // sorted by due time
    int64_t mLastNow = 0; // the loop's last clock reading; the loop's thread only
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
