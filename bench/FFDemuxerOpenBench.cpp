// Opening and closing a local 1080p MP4 through FFDemuxer (options, format
// choice, open, stream-information probe, stream discovery) against bare
// FFmpeg (avformat_open_input + avformat_find_stream_info) on the same file.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/Light.h"
#include "player/demux/FFDemuxer.h"

namespace {

using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
using com::xq::zvm::AVConfig;
using com::xq::zvm::AVMetrics;
using com::xq::zvm::AVSource;
using com::xq::zvm::Light;
using com::xq::zvm::player::FFDemuxer;

// A 2 s 1080p H.264/AAC clip made once per run in a temporary directory.
class Clip {
public:
    // A failure at either step leaves mPath empty, which is how the benchmarks learn that there is
    // no clip and skip themselves.
    Clip() {
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array, not a pointer to a literal.
        char dir[] = "/tmp/zvbenchXXXXXX";
        if (!::mkdtemp(dir)) return;
        mDir = dir;
        const std::string path = mDir + "/clip-1080p.mp4";
        const std::string command =
            "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=2 "
            "-f lavfi -i sine=frequency=440:duration=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac "
            "-shortest '" +
            path + "'";
        // std::system returns 0 only when the shell ran and ffmpeg exited with 0, so a missing
        // ffmpeg command also leaves mPath empty.
        if (std::system(command.c_str()) == 0) mPath = path;
    }
    ~Clip() {
        // The clip goes first because rmdir removes only an empty directory.
        if (!mPath.empty()) std::remove(mPath.c_str());
        if (!mDir.empty()) ::rmdir(mDir.c_str());
    }
    const std::string& path() const { return mPath; }

private:
    // Set as soon as the directory exists, even if encoding then fails, so that the destructor can
    // still remove it.
    std::string mDir;
    std::string mPath;
};

// The function-local static encodes the clip on the first call and shares it afterwards. Each
// benchmark calls this before its timed loop, so the encoding is not measured. The files are
// removed when the static is destroyed at normal process exit.
const Clip& clip() {
    static const Clip instance;
    return instance;
}

// The reader stage as far as an open needs it: configuration, metrics, started.
class BenchParent : public AVSource {
public:
    BenchParent()
        : AVSource(402, 0, 800, nullptr), mConfig(RefPtr<AVConfig>::makeNew()), mMetrics(RefPtr<AVMetrics>::makeNew()) {
        start();
    }
    // Serves the two objects kept here, reduced to their key number by valueKey: 179 gives the
    // configuration and 180 the metrics. Any other key returns -1 and leaves out untouched.
    int getRefDyn(int key, RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        switch (com::xq::zvm::valueKey(key)) {
        case 179: out.reset(RefDyn<AVConfig>(mConfig.get())); return 0;
        case 180: out.reset(RefDyn<AVMetrics>(mMetrics.get())); return 0;
        default: return -1;
        }
    }
    // Only key 243 is remembered. Other keys also report success, but their values are dropped.
    int setIntValue(int key, int value) override {
        if (com::xq::zvm::valueKey(key) == 243) mFormatType = value;
        return 0;
    }
    // Key 243 reads back what setIntValue stored last, or 0 before the first store. Every other
    // key falls through to the caller's default.
    int getIntValue(int key, int defaultValue) const override {
        return com::xq::zvm::valueKey(key) == 243 ? mFormatType : defaultValue;
    }

private:
    RefPtr<AVConfig> mConfig;
    RefPtr<AVMetrics> mMetrics;
    int mFormatType = 0;
};

// One open and close through the demuxer; false when it failed.
bool demuxerOpenClose(BenchParent& parent, const std::string& path) {
    // A new demuxer per call keeps its construction and setup inside the measured cost. The parent
    // is passed in, so its own construction is not counted.
    auto demuxer = Light<FFDemuxer>::makeNew(800, &parent);
    demuxer->setValue(151, path.data(), path.size());
    const bool opened = demuxer->open() == 0;
    // Close runs after a failed open too. The outcome was saved beforehand, so closing cannot
    // change what is returned.
    demuxer->close();
    return opened;
}

// The same with bare FFmpeg.
bool bareOpenClose(const std::string& path) {
    // Must start as null: avformat_open_input then allocates the context itself, and on failure
    // leaves the pointer null. The && below skips the probe in that case, and avformat_close_input
    // accepts a null context.
    AVFormatContext* ctx = nullptr;
    const bool opened =
        avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) >= 0 && avformat_find_stream_info(ctx, nullptr) >= 0;
    avformat_close_input(&ctx);
    return opened;
}

// Reads the CPU time used by the calling thread alone, so waiting and work done on other threads
// do not count. Seconds and nanoseconds are joined into milliseconds: 2 s and 500000000 ns give
// 2500.
double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Both ways in every iteration, alternating which goes first, timed with
// this thread's CPU clock: the ratio holds up on a busy machine, where the
// wall-clock figures of the two benchmarks below drift apart.
void BM_OpenCloseRatio(benchmark::State& state) {
    const std::string& path = clip().path();
    if (path.empty()) {
        state.SkipWithError("could not make the clip (ffmpeg command)");
        return;
    }
    BenchParent parent;
    double demuxerMs = 0;
    double bareMs = 0;
    bool demuxerFirst = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            // With demuxerFirst true, turn 0 compares true with true and runs the demuxer, and
            // turn 1 runs bare FFmpeg. With demuxerFirst false the results swap, so each iteration
            // still runs both ways exactly once.
            const bool demuxerTurn = (turn == 0) == demuxerFirst;
            const double start = threadCpuMs();
            const bool opened = demuxerTurn ? demuxerOpenClose(parent, path) : bareOpenClose(path);
            (demuxerTurn ? demuxerMs : bareMs) += threadCpuMs() - start;
            if (!opened) {
                state.SkipWithError("open failed");
                // Leaves before the counters are set, so a failed run reports no averages taken
                // from part of its iterations.
                return;
            }
        }
        demuxerFirst = !demuxerFirst;
    }
    // The sums cover all iterations, so dividing by their number gives the mean CPU time of one
    // open and close.
    const double n = static_cast<double>(state.iterations());
    state.counters["demuxer_cpu_ms"] = demuxerMs / n;
    state.counters["bare_cpu_ms"] = bareMs / n;
    state.counters["ratio"] = bareMs > 0 ? demuxerMs / bareMs : 0;
}
BENCHMARK(BM_OpenCloseRatio)->Unit(benchmark::kMillisecond);

void BM_FFDemuxerOpenClose(benchmark::State& state) {
    const std::string& path = clip().path();
    if (path.empty()) {
        state.SkipWithError("could not make the clip (ffmpeg command)");
        return;
    }
    BenchParent parent;
    for (auto _ : state) {
        if (!demuxerOpenClose(parent, path)) {
            // The break is needed because SkipWithError only marks the run as failed and does not
            // leave the loop body by itself.
            state.SkipWithError("open failed");
            break;
        }
    }
}
BENCHMARK(BM_FFDemuxerOpenClose)->Unit(benchmark::kMillisecond);

void BM_BareFFmpegOpenClose(benchmark::State& state) {
    const std::string& path = clip().path();
    if (path.empty()) {
        state.SkipWithError("could not make the clip (ffmpeg command)");
        return;
    }
    for (auto _ : state) {
        if (!bareOpenClose(path)) {
            state.SkipWithError("open failed");
            break;
        }
    }
}
BENCHMARK(BM_BareFFmpegOpenClose)->Unit(benchmark::kMillisecond);

} // namespace
