/*
 * Measures single reads and writes of AVInteractionPanel values by integer key, called through an
 * AVValue pointer. Each benchmark builds its own panel before the timed loop, so construction is
 * not counted and values set in one run do not reach another. Results go through DoNotOptimize,
 * which keeps the compiler from dropping a call whose value is unused.
 */
#include <benchmark/benchmark.h>

#include "core/zvm/AVConfig.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVValue.h"
#include "player/AVInteractionPanel.h"

namespace {

using com::xq::yqbkit::RefPtr;
using com::xq::zvm::AVConfig;
using com::xq::zvm::AVMetrics;
using com::xq::zvm::AVValue;
using com::xq::zvm::player::AVInteractionPanel;

// Keys that outlets and decoders read per frame, from the low, middle and high
// ranges of the table.
const int kHotKeys[] = {145, 343, 906, 25002, 25139, 25310};
// Settable keys: plain, one-byte flag, capped.
const int kSetKeys[] = {343, 906, 25029, 25002, 25139, 25310};
// A key the store does not hold.
constexpr int kUnknownKey = 7;

RefPtr<AVInteractionPanel> makePanel() {
    return RefPtr<AVInteractionPanel>::makeNew(RefPtr<const AVConfig>(RefPtr<AVConfig>::makeNew()),
                                               RefPtr<AVMetrics>::makeNew(), nullptr);
}

// Called through the AVValue interface, as modules do.
void BM_PanelGetInt(benchmark::State& state) {
    auto panel = makePanel();
    AVValue* value = panel.get();
    const int key = kHotKeys[state.range(0)];
    for (auto _ : state) {
        benchmark::DoNotOptimize(value->getIntValue(key, -1));
    }
}
// DenseRange includes both ends, so this makes six runs, one for each index of kHotKeys; a change
// in the array's length has to be matched here.
BENCHMARK(BM_PanelGetInt)->DenseRange(0, 5);

void BM_PanelGetIntRotating(benchmark::State& state) {
    auto panel = makePanel();
    AVValue* value = panel.get();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value->getIntValue(kHotKeys[i], -1));
        // Steps through indexes 0 to 5 and wraps with a compare, which keeps a division out of the
        // timed loop.
        i = i == 5 ? 0 : i + 1;
    }
}
BENCHMARK(BM_PanelGetIntRotating);

void BM_PanelGetIntUnknown(benchmark::State& state) {
    auto panel = makePanel();
    AVValue* value = panel.get();
    for (auto _ : state) {
        benchmark::DoNotOptimize(value->getIntValue(kUnknownKey, -1));
    }
}
BENCHMARK(BM_PanelGetIntUnknown);

void BM_PanelSetInt(benchmark::State& state) {
    auto panel = makePanel();
    AVValue* value = panel.get();
    const int key = kSetKeys[state.range(0)];
    int v = 0;
    for (auto _ : state) {
        // Counting up from 1 makes each write differ from the one before.
        benchmark::DoNotOptimize(value->setIntValue(key, ++v));
    }
}
BENCHMARK(BM_PanelSetInt)->DenseRange(0, 5);

void BM_PanelGetInt64(benchmark::State& state) {
    auto panel = makePanel();
    AVValue* value = panel.get();
    for (auto _ : state) {
        benchmark::DoNotOptimize(value->getInt64Value(34006, 0));
    }
}
BENCHMARK(BM_PanelGetInt64);

void BM_PanelGetReal(benchmark::State& state) {
    auto panel = makePanel();
    AVValue* value = panel.get();
    float out = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value->getValue(262, &out, sizeof(out)));
        // Marks the float filled in through the pointer as used, besides the call's return value.
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_PanelGetReal);

}  // namespace
