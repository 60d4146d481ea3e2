/*
 * Runs closures one after another on a dedicated thread. async() appends to a deque in the shared
 * State and wakes the worker, which loops in drain() until the queue is released and the deque is
 * empty. Queue and worker each hold the State, so the worker can finish even after the queue
 * object is deleted.
 */
#include "platform/dispatch/SerialQueue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace zvplatform {
namespace dispatch {

struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<std::function<void()>> items;
    bool released = false;
    std::thread::id worker;
};

namespace {

// Linux thread names hold at most 15 characters and a terminator; a longer name would be rejected,
// not shortened.
void nameThread(const std::string& label) {
    char name[16];
    const size_t n = label.size() < 15 ? label.size() : 15;
    label.copy(name, n);
    name[n] = '\0';
    pthread_setname_np(pthread_self(), name);
}

void drain(const std::shared_ptr<SerialQueue::State>& state, const std::string& label) {
    nameThread(label);
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->cond.wait(lock, [&] { return !state->items.empty() || state->released; });
        if (state->items.empty()) return; // released and drained
        std::function<void()> fn = std::move(state->items.front());
        state->items.pop_front();
        // Closures run unlocked, so they may call async(), isCurrent() or release() on their own
        // queue without deadlock.
        lock.unlock();
        fn();
        fn = nullptr; // captures die outside the lock, on the worker
        lock.lock();
    }
}

} // namespace

SerialQueue::SerialQueue(const char* label, QosClass qos, int relativePriority)
    : mLabel(label ? label : ""), mQos(qos), mRelativePriority(relativePriority), mState(std::make_shared<State>()) {
    std::shared_ptr<State> state = mState;
    std::string name = mLabel;
    // Held until worker is set. drain() must take the same mutex before running a closure, so
    // isCurrent() is already right in the first one.
    std::lock_guard<std::mutex> lock(mState->mutex);
    mThread = std::thread([state, name] { drain(state, name); });
    mState->worker = mThread.get_id();
}

SerialQueue::~SerialQueue() { release(); }

bool SerialQueue::async(std::function<void()> fn) {
    if (!fn) return false;
    // A queued closure may release this queue at once: after the push only
    // the local reference to the state is touched.
    const std::shared_ptr<State> state = mState;
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->released) return false;
    state->items.push_back(std::move(fn));
    state->cond.notify_one();
    return true;
}

void SerialQueue::release() {
    {
        std::lock_guard<std::mutex> lock(mState->mutex);
        mState->released = true;
    }
    mState->cond.notify_one();
    if (!mThread.joinable()) return;
    // Joining itself would deadlock. After the detach mThread is no longer joinable, so a later
    // release() or the destructor returns early.
    if (mThread.get_id() == std::this_thread::get_id()) {
        // From a closure of this queue: the worker finishes on its own.
        mThread.detach();
        return;
    }
    mThread.join();
}

bool SerialQueue::isCurrent() const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->worker == std::this_thread::get_id();
}

SerialQueue* queue_create(const char* label, QosClass qos, int relativePriority) {
    return new SerialQueue(label, qos, relativePriority);
}

void async(SerialQueue* q, std::function<void()> fn) {
    if (q) q->async(std::move(fn));
}

void queue_release(SerialQueue* q) { delete q; }

} // namespace dispatch
} // namespace zvplatform
