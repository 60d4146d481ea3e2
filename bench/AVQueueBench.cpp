// Blocking queue hand-off between two threads: a producer enqueues N items,
// a consumer takes them with waiting (AVQueue: dequeue_l(0)). AVQueue
// against a minimal std::mutex + std::condition_variable + std::deque queue.
//
// "Fresh": a new queue per iteration (its nodes are allocated as it grows,
// unless a cache of range(1) nodes is made first). "Warm": one queue for all
// iterations, the steady traffic of a player's long-lived queues.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/utils/AVQueue.h"

namespace {

using com::xq::zvm::utils::AVQueue;

struct Token {
    int value;
};

// The items belong to the benchmark; the queues only pass them along.
std::vector<Token>& tokens(size_t n) {
    static std::vector<Token> all;
    if (all.size() < n) all.resize(n);
    return all;
}

// notifyLocked: wake the consumer with the mutex held, as AVQueue does.
template <bool notifyLocked>
class StdQueue {
public:
    void push(Token* t) {
        std::unique_lock<std::mutex> lock(mMutex);
        mItems.push_back(t);
        if (!notifyLocked) lock.unlock();
        mCond.notify_one();
    }
    Token* pop() {
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait(lock, [this] { return !mItems.empty(); });
        Token* t = mItems.front();
        mItems.pop_front();
        return t;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    std::deque<Token*> mItems;
};

template <class Queue, class Push, class Pop>
void handOff(Queue& q, int n, Push push, Pop pop) {
    std::vector<Token>& items = tokens(n);
    std::thread consumer([&] {
        long long sum = 0;
        for (int i = 0; i < n; ++i) sum += pop(q)->value;
        benchmark::DoNotOptimize(sum);
    });
    for (int i = 0; i < n; ++i) push(q, &items[i]);
    consumer.join();
}

void avPush(AVQueue<Token*>& q, Token* t) { q.enqueue_l(t); }
Token* avPop(AVQueue<Token*>& q) { return q.dequeue_l(0); }

template <bool notifyLocked>
void stdPush(StdQueue<notifyLocked>& q, Token* t) {
    q.push(t);
}
template <bool notifyLocked>
Token* stdPop(StdQueue<notifyLocked>& q) {
    return q.pop();
}

void BM_AVQueueHandOffFresh(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        AVQueue<Token*> q("bench");
        q.allocCaches(static_cast<int>(state.range(1)));
        q.open();
        handOff(q, n, avPush, avPop);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AVQueueHandOffFresh)
    ->Args({1 << 16, 0})
    ->Args({1 << 16, 1024})
    ->Args({1 << 16, 1 << 16})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_AVQueueHandOffWarm(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    AVQueue<Token*> q("bench");
    q.allocCaches(static_cast<int>(state.range(1)));
    q.open();
    for (auto _ : state) handOff(q, n, avPush, avPop);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AVQueueHandOffWarm)
    ->Args({1 << 16, 0})
    ->Args({1 << 16, 1 << 16})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

template <bool notifyLocked>
void BM_StdQueueHandOffFresh(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        StdQueue<notifyLocked> q;
        handOff(q, n, stdPush<notifyLocked>, stdPop<notifyLocked>);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK_TEMPLATE(BM_StdQueueHandOffFresh, false)->Arg(1 << 16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_StdQueueHandOffFresh, true)->Arg(1 << 16)->UseRealTime()->Unit(benchmark::kMillisecond);

template <bool notifyLocked>
void BM_StdQueueHandOffWarm(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto q = std::make_unique<StdQueue<notifyLocked>>();
    for (auto _ : state) handOff(*q, n, stdPush<notifyLocked>, stdPop<notifyLocked>);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK_TEMPLATE(BM_StdQueueHandOffWarm, false)->Arg(1 << 16)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
