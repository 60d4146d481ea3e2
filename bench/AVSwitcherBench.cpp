// One model-predictive decision of the bitrate switcher (method 3), which
// scores levels^5 five-segment plans: 3125 with 5 levels, 100000 with 10.
// Each iteration is a whole switchAlgorithm call on a stream that is past its
// settling time, with a falling buffer so that the plans are scored against
// the bandwidth prediction.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "player/AVSwitcher.h"

namespace {

using com::xq::zvm::player::AVSwitcher;

constexpr int64_t kOpen = 1700000000000LL;

void BM_SwitcherMpcDecision(benchmark::State& state) {
    const int levels = static_cast<int>(state.range(0));
    AVSwitcher& sw = AVSwitcher::getInstance();
    sw.resetForTesting();
    std::atomic<int64_t> now{kOpen + 10000};
    sw.setClock([&now] { return now.fetch_add(1000) + 1000; });

    AVSwitcher::MediaInfo info;
    info.count = levels;
    info.segmentDurationMs = 4000;
    for (int i = 0; i < levels; ++i) info.bitrates.push_back(300000 * (i + 1));
    sw.updateMediaInfo(info);
    AVSwitcher::SwitchParameter param;
    param.openTime = kOpen;
    param.maxCacheTime = 10000;
    sw.updateParameters(param);

    const int current = info.bitrates.back();
    int64_t audio = 400; // packets at 50 per second: 8 s
    int64_t plansScored = 0;
    for (auto _ : state) {
        AVSwitcher::BufferInfo buffer;
        buffer.audioBuffer = audio;
        buffer.videoBuffer = audio;
        buffer.audioRate = 50;
        buffer.videoRate = 50;
        buffer.downloadSpeed = 150000; // 1.2 Mbit/s
        buffer.bufferingState = 0;
        sw.updateBufferInfo(buffer);
        audio = audio > 100 ? audio - 25 : 400;
        const AVSwitcher::SwitchResult r = sw.switchAlgorithm(current, 3, 1, 0, 0, 0);
        benchmark::DoNotOptimize(r);
        int64_t plans = 1;
        for (int i = 0; i < 5; ++i) plans *= levels;
        plansScored += plans;
    }
    state.counters["plans/s"] = benchmark::Counter(static_cast<double>(plansScored), benchmark::Counter::kIsRate);
    sw.resetForTesting();
}
BENCHMARK(BM_SwitcherMpcDecision)->Arg(5)->Arg(10)->Unit(benchmark::kMicrosecond);

} // namespace
