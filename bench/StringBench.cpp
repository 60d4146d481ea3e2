/*
 * Compares String with std::string at copying a text and at building one up in small appends. Both
 * classes work on the same sample texts of 10, 40 and 200 characters, picked by the benchmark
 * argument. The source texts are prepared before the timed loops, while the copies and built
 * strings are made and destroyed inside them, so allocation and release are part of the figures.
 */
#include "core/yqbkit/String.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using com::xq::yqbkit::String;

// Short, medium and long texts: small, medium and large storage of String.
const std::string& sample(int64_t length) {
    static const std::string text =
        "The quick brown fox jumps over the lazy dog while the decoder drains its queue; "
        "bandwidth estimates settle, the loader fills its cache and the outlet keeps audio "
        "and video in step against the playback clock for every frame it is handed.";
    static const std::string t10 = text.substr(0, 10), t40 = text.substr(0, 40), t200 = text.substr(0, 200);
    // Any length other than 10 or 40 gets the 200-character text, so a new Arg needs its own case
    // here.
    return length == 10 ? t10 : length == 40 ? t40 : t200;
}

void BM_StringCopy(benchmark::State& state) {
    const std::string& t = sample(state.range(0));
    const String source(t.data(), t.size());
    for (auto _ : state) {
        String copy(source);
        benchmark::DoNotOptimize(copy);
    }
}

void BM_StdStringCopy(benchmark::State& state) {
    const std::string source = sample(state.range(0));
    for (auto _ : state) {
        std::string copy(source);
        benchmark::DoNotOptimize(copy);
    }
}

// Builds the text from an empty string, 5 characters per append.
void BM_StringAppend(benchmark::State& state) {
    const std::string& t = sample(state.range(0));
    for (auto _ : state) {
        String s;
        for (size_t i = 0; i < t.size(); i += 5) {
            // Always passes five characters, which stays within the text because the sample
            // lengths are multiples of 5: 10, 40 and 200 characters take 2, 8 and 40 appends.
            s.append(t.data() + i, 5);
        }
        benchmark::DoNotOptimize(s);
    }
}

void BM_StdStringAppend(benchmark::State& state) {
    const std::string& t = sample(state.range(0));
    for (auto _ : state) {
        std::string s;
        for (size_t i = 0; i < t.size(); i += 5) {
            s.append(t.data() + i, 5);
        }
        benchmark::DoNotOptimize(s);
    }
}

BENCHMARK(BM_StringCopy)->Arg(10)->Arg(40)->Arg(200);
BENCHMARK(BM_StdStringCopy)->Arg(10)->Arg(40)->Arg(200);
BENCHMARK(BM_StringAppend)->Arg(10)->Arg(40)->Arg(200);
BENCHMARK(BM_StdStringAppend)->Arg(10)->Arg(40)->Arg(200);

}  // namespace
