// The loader's actor loop against a minimal one: std::mutex +
// std::condition_variable + std::deque of closures run by one thread.
//
// Throughput: a producer posts N closures, the run ends when the last has run.
// Latency: post one closure and wait (spinning) until it has run, repeated.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "loader/core/MDLTimedEventQueue.h"

namespace {

using com::xq::zvm::mdlv2::MDLEvent;
using com::xq::zvm::mdlv2::MDLTimedEventQueue;

// The baseline: one lock, one condition variable and one thread that runs closures in the order
// they were posted.
class MinimalQueue {
public:
    MinimalQueue() : mThread([this] { loop(); }) {}
    // The empty closure joins the back of the queue, so everything posted earlier still runs
    // before join returns.
    ~MinimalQueue() {
        post(nullptr);
        mThread.join();
    }
    // An empty closure ends the loop.
    void post(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mItems.push_back(std::move(fn));
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // mutex still held here.
        mCond.notify_one();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mMutex);
                mCond.wait(lock, [this] { return !mItems.empty(); });
                // Moved out under the lock but run after it is released, so producers can post
                // while a closure runs, and a closure may post to its own queue.
                fn = std::move(mItems.front());
                mItems.pop_front();
            }
            if (!fn) return;
            fn();
        }
    }

    std::mutex mMutex;
    std::condition_variable mCond;
    std::deque<std::function<void()>> mItems;
    // Declared last, so that the mutex, the condition variable and the deque exist before the
    // thread starts using them.
    std::thread mThread;
};

// The acquire load pairs with the closures' release increments. Yielding instead of blocking keeps
// a second wake-up out of the measured time.
void waitFor(const std::atomic<long>& counter, long value) {
    while (counter.load(std::memory_order_acquire) < value) std::this_thread::yield();
}

void BM_MDLQueueThroughput(benchmark::State& state) {
    MDLTimedEventQueue queue;
    std::atomic<long> ran{0};
    long expected = 0;
    MDLEvent event;
    event.func = [&ran](void*) {
        ran.fetch_add(1, std::memory_order_release);
        return 0;
    };
    for (auto _ : state) {
        for (int i = 0; i < state.range(0); ++i) queue.postEvent(event);
        // ran is never reset, so the target grows with it: 1000 after the first iteration, 2000
        // after the second.
        expected += state.range(0);
        waitFor(ran, expected);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The closures run on another thread, so wall time is what counts; the CPU time of the posting
// thread would leave their work out.
BENCHMARK(BM_MDLQueueThroughput)->Arg(1000)->UseRealTime();

void BM_MinimalQueueThroughput(benchmark::State& state) {
    MinimalQueue queue;
    std::atomic<long> ran{0};
    long expected = 0;
    const std::function<void()> fn = [&ran] { ran.fetch_add(1, std::memory_order_release); };
    for (auto _ : state) {
        // post takes its closure by value, so each call copies fn, and that copy is part of the
        // measured cost.
        for (int i = 0; i < state.range(0); ++i) queue.post(fn);
        expected += state.range(0);
        waitFor(ran, expected);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MinimalQueueThroughput)->Arg(1000)->UseRealTime();

void BM_MDLQueuePostToRun(benchmark::State& state) {
    MDLTimedEventQueue queue;
    std::atomic<long> ran{0};
    long expected = 0;
    MDLEvent event;
    event.func = [&ran](void*) {
        ran.fetch_add(1, std::memory_order_release);
        return 0;
    };
    // One closure is in flight at a time, so each post meets a drained queue and the figure is the
    // cost of a single handover, not of a batch.
    for (auto _ : state) {
        queue.postEvent(event);
        waitFor(ran, ++expected);
    }
}
BENCHMARK(BM_MDLQueuePostToRun)->UseRealTime();

void BM_MinimalQueuePostToRun(benchmark::State& state) {
    MinimalQueue queue;
    std::atomic<long> ran{0};
    long expected = 0;
    const std::function<void()> fn = [&ran] { ran.fetch_add(1, std::memory_order_release); };
    for (auto _ : state) {
        // Same pattern as the MDL queue's latency run, so the two figures can be compared
        // directly.
        queue.post(fn);
        waitFor(ran, ++expected);
    }
}
BENCHMARK(BM_MinimalQueuePostToRun)->UseRealTime();

// The synchronous send: the closure runs on the queue's thread and its result comes back.
void BM_MDLQueueSend(benchmark::State& state) {
    MDLTimedEventQueue queue;
    MDLEvent event;
    event.func = [](void*) { return 1; };
    // No counter is needed, as the call itself waits for the result; DoNotOptimize keeps the
    // compiler from discarding that value.
    for (auto _ : state) benchmark::DoNotOptimize(queue.sendEvent(event));
}
BENCHMARK(BM_MDLQueueSend)->UseRealTime();

} // namespace
