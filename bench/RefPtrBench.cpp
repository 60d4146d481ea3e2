#include <benchmark/benchmark.h>

#include <memory>
#include <thread>

#include "core/yqbkit/RefPtr.h"

namespace {

// libstdc++ counts shared_ptr without atomics while a process has one thread;
// the engine is always multi-threaded, so compare both with atomic counts.
const bool kMultiThreaded = [] {
    std::thread([] {}).join();
    return true;
}();

using com::xq::yqbkit::BaseRef;
using com::xq::yqbkit::RefPtr;

struct Counted : BaseRef {
    int value = 0;
};

struct VirtualCounted : virtual BaseRef {
    int value = 0;
};

template <class T>
void BM_RefPtrCopy(benchmark::State& state) {
    RefPtr<T> source = RefPtr<T>::makeNew();
    for (auto _ : state) {
        RefPtr<T> copy(source);
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK_TEMPLATE(BM_RefPtrCopy, Counted);
BENCHMARK_TEMPLATE(BM_RefPtrCopy, VirtualCounted);

void BM_SharedPtrCopy(benchmark::State& state) {
    auto source = std::make_shared<Counted>();
    for (auto _ : state) {
        std::shared_ptr<Counted> copy(source);
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK(BM_SharedPtrCopy);

} // namespace
