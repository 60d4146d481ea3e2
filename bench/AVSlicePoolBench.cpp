#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/utils/AVSlicePool.h"
#include "core/utils/AVStack2.h"
#include "core/yqbkit/RefPtr.h"

namespace {

using com::xq::yqbkit::RefPtr;
using com::xq::zvm::utils::AVSlicePool;
using com::xq::zvm::utils::AVStack2;

// About the size of a packet record: a few words and an inline header.
struct Packet {
    Packet() { std::memset(header, 0, sizeof(header)); }
    int64_t pts = 0;
    int64_t dts = 0;
    int32_t flags = 0;
    int32_t stream = -1;
    void* data = nullptr;
    uint8_t header[96];
};

constexpr uint64_t kSliceCapacity = 60; // the demuxer's stacks

void configure(AVStack2<Packet>& stack) {
    stack.setSliceCapacity(kSliceCapacity);
    stack.setMaxCount(1u << 20);
}

// One idle object taken and given back.
void BM_StackPopPush(benchmark::State& state) {
    AVStack2<Packet> stack;
    configure(stack);
    stack.fill(600);
    for (auto _ : state) {
        Packet* p = stack.pop(AVStack2<Packet>::kNoWait);
        benchmark::DoNotOptimize(p);
        stack.push(p, true);
    }
}
BENCHMARK(BM_StackPopPush);

void BM_NewDelete(benchmark::State& state) {
    for (auto _ : state) {
        Packet* p = new Packet();
        benchmark::DoNotOptimize(p);
        delete p;
    }
}
BENCHMARK(BM_NewDelete);

// A stack filled with n objects and cleared again, as a player opens and
// closes: with a pool, whole slices go back and forth.
void BM_StackFillClearPooled(benchmark::State& state) {
    const unsigned long n = static_cast<unsigned long>(state.range(0));
    RefPtr<AVSlicePool<Packet>> pool = RefPtr<AVSlicePool<Packet>>::makeNew();
    pool->setPoolSize(n / kSliceCapacity + 1);
    AVStack2<Packet> stack;
    configure(stack);
    stack.setSlicePool(pool);
    for (auto _ : state) {
        stack.fill(n);
        stack.clear();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_StackFillClearPooled)->Arg(60)->Arg(600);

void BM_StackFillClearUnpooled(benchmark::State& state) {
    const unsigned long n = static_cast<unsigned long>(state.range(0));
    AVStack2<Packet> stack;
    configure(stack);
    for (auto _ : state) {
        stack.fill(n);
        stack.clear();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_StackFillClearUnpooled)->Arg(60)->Arg(600);

// The same number of objects made with new and freed with delete.
void BM_NewDeleteBatch(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<Packet*> objects(n);
    for (auto _ : state) {
        for (Packet*& p : objects) p = new Packet();
        benchmark::DoNotOptimize(objects.data());
        for (Packet* p : objects) delete p;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_NewDeleteBatch)->Arg(60)->Arg(600);

} // namespace
