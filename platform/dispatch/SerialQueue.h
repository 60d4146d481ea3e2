#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace zvplatform {
namespace dispatch {

// Quality-of-service classes. Accepted and ignored: every queue's worker
// runs at the default priority.
enum class QosClass : int {
    Default = 0,
    UserInteractive,
    UserInitiated,
    Utility,
    Background,
};

// A serial queue: one named worker thread running submitted closures one at
// a time, in submission order. The worker starts with the queue.
//
// Release: closures already queued when the queue is released still run.
// release() (and the destructor) stops taking new closures and waits until
// the worker has run them and ended, so no closure outlives its queue (none
// runs during static destruction after the queue's owner is gone). Called
// from one of the queue's own closures it cannot wait for itself: it
// returns at once and the worker drains the rest and then ends on its own.
// Never release a queue while holding a lock that a queued closure takes.
// Whatever a closure touches must be kept alive by the closure itself.
class SerialQueue {
public:
    // label: the full label; the thread gets its first 15 characters.
    explicit SerialQueue(const char* label, QosClass qos = QosClass::Default, int relativePriority = 0);
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Queues fn; returns false (fn dropped) once the queue is released.
    bool async(std::function<void()> fn);
    // Stops accepting and waits for the worker to drain and end (from the
    // worker itself: no wait). Safe to call twice.
    void release();

    const std::string& label() const { return mLabel; }
    QosClass qos() const { return mQos; }
    int relativePriority() const { return mRelativePriority; }
    // True on the queue's worker thread.
    bool isCurrent() const;

    struct State; // opaque, shared with the worker

private:

    std::string mLabel;
    QosClass mQos;
    int mRelativePriority;
    std::shared_ptr<State> mState;
    std::thread mThread;
};

// Creation and release in the calling code's shape.
SerialQueue* queue_create(const char* label, QosClass qos = QosClass::Default, int relativePriority = 0);
// Queues fn on q (null q: ignored).
void async(SerialQueue* q, std::function<void()> fn);
// Releases and deletes q (null: ignored); queued closures still run first.
void queue_release(SerialQueue* q);

} // namespace dispatch
} // namespace zvplatform
