#include <benchmark/benchmark.h>

#include <memory>

#include "core/yqbkit/RefPtr.h"

namespace {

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
