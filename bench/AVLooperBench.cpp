// AVLooper hand-off costs against a minimal std::mutex + std::condition_variable
// + std::deque queue served by one worker thread.
//
// PostToDispatch: the caller posts one message and waits until the dispatcher
// has seen it. SendRoundTrip: sendMessage_l(msg, 0, false) returning after
// dispatch. Arg 0/1: single-queue / double-queue looper layout. For posts,
// range(1) picks how the caller waits for the dispatcher: 0 condition
// variable, 1 spinning on an atomic.
//
// PlayerRoutedPost: the path of a module report through a player: posted to
// the player's own looper, dispatched by DADuvuda::dispatchMessage (life
// filter, receiver walk) and written to the one receiver it targets among
// three. Arg 0/1: single-queue / double-queue looper layout.
//
// Heap allocations (all threads) are counted by the operator new replacement
// below and reported per message (allocs_per_msg) after a warm-up.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "core/zvm/AVLooper.h"
#include "tests/support/LooperPlayer.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVThread2Factory.h"
#include "core/zvm/Light.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/StrConfig.h"
#include "player/DADuvuda.h"

// ---- allocation counter (process-wide) ----

namespace {
std::atomic<long long> gAllocs{0};

void* countedAlloc(std::size_t size) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void* countedAlignedAlloc(std::size_t size, std::align_val_t align) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    void* p = nullptr;
    const std::size_t a = static_cast<std::size_t>(align) < sizeof(void*) ? sizeof(void*) : static_cast<std::size_t>(align);
    if (posix_memalign(&p, a, size == 0 ? 1 : size) != 0) return nullptr;
    return p;
}
} // namespace

void* operator new(std::size_t size) {
    void* p = countedAlloc(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) {
    void* p = countedAlloc(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAlloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedAlloc(size); }
void* operator new(std::size_t size, std::align_val_t align) {
    void* p = countedAlignedAlloc(size, align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size, std::align_val_t align) {
    void* p = countedAlignedAlloc(size, align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
// GCC sees new and free meet after inlining and warns; they match here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
using namespace com::xq::zvm;

constexpr int kWhat = 14;
constexpr int kWarmup = 1000;


// Counts dispatched messages; a caller waits for a count (condition or spin).
class Seen {
public:
    void note() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mCount.store(mCount.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        }
        mCond.notify_one();
    }
    void waitCond(long long n) {
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait(lock, [&] { return mCount.load(std::memory_order_relaxed) >= n; });
    }
    void waitSpin(long long n) const {
        while (mCount.load(std::memory_order_acquire) < n) {
        }
    }
    long long count() const { return mCount.load(std::memory_order_acquire); }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    std::atomic<long long> mCount{0};
};

class CountingDispatcher : public AVDispatcher {
public:
    int dispatchMessage(const AVMessage& msg) override {
        benchmark::DoNotOptimize(msg.code);
        seen.note();
        return 0;
    }
    Seen seen;
};

struct LooperRig {
    explicit LooperRig(bool doubleQueue)
        : looper(new AVLooper(false, false, doubleQueue)), dispatcher(new CountingDispatcher) {
        looper->setSource(&player);
        opened = looper->open(dispatcher.get(), "LooperBench");
    }
    ~LooperRig() { looper->close(true); }

    zvtest::LooperPlayer player;
    Light<AVLooper> looper;
    Light<CountingDispatcher> dispatcher;
    int opened = -1;
};

// ---- baseline: mutex + condition variable + deque, one worker ----

struct Reply {
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
};

struct Item {
    int what;
    int code;
    Reply* reply; // null for posts
};

class BaselineLoop {
public:
    BaselineLoop() : mWorker([this] { run(); }) {}
    ~BaselineLoop() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mCond.notify_one();
        mWorker.join();
    }
    void post(const Item& item) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mItems.push_back(item);
        }
        mCond.notify_one();
    }
    // Queues a request and waits on the caller's own condition for the answer.
    void send(int what, int code, Reply& reply) {
        {
            std::lock_guard<std::mutex> lock(reply.mutex);
            reply.done = false;
        }
        post(Item{what, code, &reply});
        std::unique_lock<std::mutex> lock(reply.mutex);
        reply.cond.wait(lock, [&] { return reply.done; });
    }
    Seen seen;

private:
    void run() {
        for (;;) {
            Item item;
            {
                std::unique_lock<std::mutex> lock(mMutex);
                mCond.wait(lock, [this] { return mStop || !mItems.empty(); });
                if (mItems.empty()) return;
                item = mItems.front();
                mItems.pop_front();
            }
            benchmark::DoNotOptimize(item.code);
            seen.note();
            if (item.reply != nullptr) {
                {
                    std::lock_guard<std::mutex> lock(item.reply->mutex);
                    item.reply->done = true;
                }
                item.reply->cond.notify_one();
            }
        }
    }

    std::mutex mMutex;
    std::condition_variable mCond;
    std::deque<Item> mItems;
    bool mStop = false;
    std::thread mWorker; // last: started after the rest is built
};

void reportAllocs(benchmark::State& state, long long before) {
    const long long allocs = gAllocs.load() - before;
    state.counters["allocs_per_msg"] =
        benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}

// ---- post to dispatch ----

void BM_Looper_PostToDispatch(benchmark::State& state) {
    LooperRig rig(state.range(0) != 0);
    if (rig.opened != 0) {
        state.SkipWithError("open failed");
        return;
    }
    const bool spin = state.range(1) != 0;
    AVLooper& looper = *rig.looper;
    Seen& seen = rig.dispatcher->seen;
    long long n = seen.count();
    for (int i = 0; i < kWarmup; ++i) {
        looper.postMessage_l(AVMessage(kWhat, 1, 2, i, 0), 0);
        seen.waitCond(++n);
    }
    const long long before = gAllocs.load();
    for (auto _ : state) {
        const AVMessage msg(kWhat, 1, 2, static_cast<int>(n), 0);
        if (looper.postMessage_l(msg, 0) != 0) {
            state.SkipWithError("post refused");
            break;
        }
        ++n;
        if (spin) {
            seen.waitSpin(n);
        } else {
            seen.waitCond(n);
        }
    }
    reportAllocs(state, before);
}
BENCHMARK(BM_Looper_PostToDispatch)
    ->ArgNames({"dq", "spin"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseRealTime();

void BM_Baseline_PostToDispatch(benchmark::State& state) {
    BaselineLoop loop;
    const bool spin = state.range(0) != 0;
    long long n = 0;
    for (int i = 0; i < kWarmup; ++i) {
        loop.post(Item{kWhat, i, nullptr});
        loop.seen.waitCond(++n);
    }
    const long long before = gAllocs.load();
    for (auto _ : state) {
        loop.post(Item{kWhat, static_cast<int>(n), nullptr});
        ++n;
        if (spin) {
            loop.seen.waitSpin(n);
        } else {
            loop.seen.waitCond(n);
        }
    }
    reportAllocs(state, before);
}
BENCHMARK(BM_Baseline_PostToDispatch)->ArgName("spin")->Arg(0)->Arg(1)->UseRealTime();

// ---- synchronous send round trip ----

void BM_Looper_SendRoundTrip(benchmark::State& state) {
    LooperRig rig(state.range(0) != 0);
    if (rig.opened != 0) {
        state.SkipWithError("open failed");
        return;
    }
    AVLooper& looper = *rig.looper;
    for (int i = 0; i < kWarmup; ++i) looper.sendMessage_l(AVMessage(kWhat, 1, 2, i, 0), 0, false);
    const long long before = gAllocs.load();
    int code = 0;
    for (auto _ : state) {
        const AVMessage msg(kWhat, 1, 2, ++code, 0);
        if (looper.sendMessage_l(msg, 0, false) != 0) {
            state.SkipWithError("send failed");
            break;
        }
    }
    reportAllocs(state, before);
}
BENCHMARK(BM_Looper_SendRoundTrip)->ArgName("dq")->Arg(0)->Arg(1)->UseRealTime();

void BM_Baseline_SendRoundTrip(benchmark::State& state) {
    BaselineLoop loop;
    Reply reply;
    for (int i = 0; i < kWarmup; ++i) loop.send(kWhat, i, reply);
    const long long before = gAllocs.load();
    int code = 0;
    for (auto _ : state) loop.send(kWhat, ++code, reply);
    reportAllocs(state, before);
}
BENCHMARK(BM_Baseline_SendRoundTrip)->UseRealTime();

// ---- a module report routed through the player ----

class BenchOsWrapper : public AVOsWrapper {
public:
    int getIntValue(int, int defaultValue) const override { return defaultValue; }
    int getStrong(int, Strong<com::xq::zvm::BaseRef>&) const override { return -1; }
    void tls_register() const override {}
};

// A pipeline module that counts what is written to it.
class ReceiverModule : public AVSource {
public:
    ReceiverModule(int id, Seen* seen) : AVSource(id, 0, 800, nullptr), mSeen(seen) {}
    int write(AVBuffer* buffer) override {
        benchmark::DoNotOptimize(buffer);
        mSeen->note();
        return 0;
    }

private:
    Seen* mSeen;
};

// The player with a fixed set of receivers; message routing is the
// player's own.
class RoutingPlayer : public player::DADuvuda {
public:
    RoutingPlayer(const RefPtr<AVOsWrapper>& wrapper, const RefPtr<AVConfig>& config)
        : DADuvuda(nullptr, wrapper, "bench", config, RefPtr<StrConfig>()) {}

    // Three modules in the receiver list, held as the assembly holds them.
    void attach(Seen* seen) {
        static const int kIds[] = {402, 2, 700};
        for (int i = 0; i < 3; ++i) {
            mModules[i].reset(new ReceiverModule(kIds[i], seen));
            mReceivers.push_back(mModules[i].get());
        }
        setState(3);
    }
    // After the loop has ended.
    void detach() {
        mReceivers.clear();
        for (auto& m : mModules) m.drop();
    }
    void stopRouting() { setState(0); }

private:
    Strong<AVSource> mModules[3];
};

void BM_Player_RoutedPost(benchmark::State& state) {
    RefPtr<AVOsWrapper> wrapper = RefPtr<AVOsWrapper>::makeNew<BenchOsWrapper>();
    RefPtr<AVConfig> cfg = RefPtr<AVConfig>::makeNew();
    cfg->setIntValue(49012, state.range(0) != 0 ? 3 : 0);
    cfg->setIntValue(49002, 2); // older lives are dropped: the filter runs
    RoutingPlayer* player = new RoutingPlayer(wrapper, cfg);
    Seen seen;
    player->attach(&seen);
    const RefPtr<AVHandler>& handler = player->playerHandler();
    // A report for the base player (700), as the outlets send them.
    auto post = [&](int code) {
        AVMessage msg(7, 101, 700, code, 0);
        msg.lifeId = player->playerLifeId();
        return handler->postMessage(msg, 0);
    };
    long long n = seen.count();
    for (int i = 0; i < kWarmup; ++i) {
        post(i);
        seen.waitCond(++n);
    }
    const long long before = gAllocs.load();
    for (auto _ : state) {
        if (post(static_cast<int>(n)) != 0) {
            state.SkipWithError("post refused");
            break;
        }
        seen.waitCond(++n);
    }
    reportAllocs(state, before);

    player->stopRouting();
    AVMessage quit = AVMessage::quit();
    handler->postMessage(quit, AVLooper::kPostExit);
    while (player->refCount() > 1) std::this_thread::yield(); // the loop holds the player
    player->detach();
    player->decRef();
}
BENCHMARK(BM_Player_RoutedPost)->ArgName("dq")->Arg(0)->Arg(1)->UseRealTime();

} // namespace
