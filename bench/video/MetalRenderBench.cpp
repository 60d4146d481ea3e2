// One 1080p yuv420p frame drawn by the Metal render into a 1920x1080 BGRA
// drawable on one thread, against sws_scale converting it to BGRA on one
// thread. The device's band threads are off for the one-thread figure
// (BM_MetalRenderDraw/threads:1) and on as the player runs it
// (BM_MetalRenderDraw/threads:bands).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/Light.h"
#include "platform/metal/MetalView.h"
#include "player/video/MetalRender.h"
#include "player/video/ShellWindow.h"

namespace {

using namespace com::xq::zvm;
using namespace com::xq::zvm::player;
namespace mtl = zvplatform::metal;

// Both sides are even, so the halved chroma planes below come out exact at 960x540.
constexpr int kW = 1920;
constexpr int kH = 1080;

// A source answering integer queries from a map that the benchmark fills. A key not in the map
// gives the caller's default, and the setters store nothing and return 0.
class Outlet : public AVSource {
public:
    Outlet() : AVSource(101, 6, 800, nullptr) {}
    int getIntValue(int key, int defaultValue) const override {
        const auto it = ints.find(valueKey(key));
        return it == ints.end() ? defaultValue : it->second;
    }
    int setIntValue(int, int) override { return 0; }
    int setInt64Value(int, unsigned long long) override { return 0; }
    std::map<int, int> ints;
};

// A video buffer that hands out plane addresses without owning the planes, so whatever ptrs points
// at must outlive it. A missing pointer key reads as 0.
class Frame : public com::xq::zvm::AVBuffer {
public:
    Frame() : com::xq::zvm::AVBuffer(kBufferVideo) {}
    int getIntValue(int key, int defaultValue) const override {
        const auto it = ints.find(valueKey(key));
        return it == ints.end() ? defaultValue : it->second;
    }
    long getPtrValue(int key) const override {
        const auto it = ptrs.find(valueKey(key));
        return it == ptrs.end() ? 0 : it->second;
    }
    std::map<int, int> ints;
    std::map<int, long> ptrs;
};

// A picture with gradients in all three planes.
struct Picture {
    // Rows are packed without padding: 2,073,600 luma bytes here and 518,400 in each chroma plane,
    // so a plane's stride equals its width.
    std::vector<uint8_t> y = std::vector<uint8_t>(static_cast<size_t>(kW) * kH);
    std::vector<uint8_t> u = std::vector<uint8_t>(static_cast<size_t>(kW / 2) * (kH / 2));
    std::vector<uint8_t> v = std::vector<uint8_t>(static_cast<size_t>(kW / 2) * (kH / 2));
    Picture() {
        for (int r = 0; r < kH; ++r) {
            // The modulo keeps luma within 16..235, the limited video range. At c=200, r=30 the
            // sum 230 wraps to 10 and gives 26.
            for (int c = 0; c < kW; ++c) y[static_cast<size_t>(r) * kW + c] = static_cast<uint8_t>(16 + (c + r) % 220);
        }
        for (int r = 0; r < kH / 2; ++r) {
            for (int c = 0; c < kW / 2; ++c) {
                // U changes along the columns and V along the rows, both within 16..239. Column
                // 300 gives 300 % 224 = 76, stored as 92.
                u[static_cast<size_t>(r) * (kW / 2) + c] = static_cast<uint8_t>(16 + c % 224);
                v[static_cast<size_t>(r) * (kW / 2) + c] = static_cast<uint8_t>(16 + r % 224);
            }
        }
    }
};

// Built on the first call and then shared, so both benchmarks convert the same bytes and no timed
// loop pays for the fill.
const Picture& picture() {
    static const Picture p;
    return p;
}

std::string libraryDirectory() {
    static const std::string dir = [] {
        // mkdtemp rewrites the X characters in place, which needs a writable array rather than a
        // string literal.
        char pattern[] = "/tmp/zv-metal-bench-XXXXXX";
        const std::string d = mkdtemp(pattern);
        std::ofstream out(d + "/daduvuda_macos.metallib");
        // The library here is a plain text list of function names. The stream closes when the
        // lambda returns, so the file is complete before any caller gets the directory.
        out << "texture_vertex\nyuv_rgb\nnv12_rgb\nrgb_render\n";
        return d;
    }();
    return dir;
}

void BM_MetalRenderDraw(benchmark::State& state, bool bands) {
    mtl::detail::setBundleDirectories(libraryDirectory(), libraryDirectory());
    mtl::detail::setBandThreads(bands);
    Outlet outlet;
    outlet.incRef(true);
    outlet.ints = {{15, kW}, {16, kH}, {34, 0}, {70, kW}, {71, kW / 2}, {72, kW / 2}};
    // Declared before the sink, window and render, so it is destroyed after them and the sink's
    // pointer to it stays valid while they exist.
    mtl::OffscreenView view(kW, kH);
    FrameOutputSink sink;
    sink.view = &view;
    com::xq::yqbkit::RefPtr<ondrix::zvplayer::AVWindow> window(
        com::xq::yqbkit::RefPtr<ShellWindow>::makeNew(kW, kH, 3, sink));
    Light<MetalRender> render = Light<MetalRender>::makeNew(&outlet);
    render->setVideoWindow(window);
    if (render->open() != 0) {
        state.SkipWithError("open failed");
        return;
    }
    render->start();
    const Picture& p = picture();
    Frame frame;
    // The same keys and values as in the outlet, so stream and frame describe one geometry. Change
    // both together.
    frame.ints = {{34, 0}, {15, kW}, {16, kH}, {70, kW}, {71, kW / 2}, {72, kW / 2}};
    frame.ptrs = {{266, reinterpret_cast<long>(p.y.data())}, {267, reinterpret_cast<long>(p.u.data())},
                  {268, reinterpret_cast<long>(p.v.data())}};
    // Only this loop is timed, and one iteration is the hand-over of the frame plus its draw.
    // Opening and starting the render stay outside the figure.
    for (auto _ : state) {
        render->write(&frame);
        if (render->render(nullptr) != 0) state.SkipWithError("draw failed");
    }
    render->stop();
    render->close();
    mtl::detail::setBandThreads(true);
    // One item is one frame, so the reported items per second read as frames per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_MetalRenderDraw, threads:1, false)->Unit(benchmark::kMillisecond);
// Work on the band threads does not show in the main thread's CPU time, so this case is measured
// by wall clock.
BENCHMARK_CAPTURE(BM_MetalRenderDraw, threads:bands, true)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SwsScaleToBgra(benchmark::State& state) {
    const Picture& p = picture();
    // Source and destination have the same size, so the work is the pixel format conversion, with
    // no change of picture size.
    SwsContext* sws = sws_getContext(kW, kH, AV_PIX_FMT_YUV420P, kW, kH, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                                     nullptr, nullptr);
    std::vector<uint8_t> out(static_cast<size_t>(kW) * kH * 4);
    const uint8_t* src[4] = {p.y.data(), p.u.data(), p.v.data(), nullptr};
    const int srcLines[4] = {kW, kW / 2, kW / 2, 0};
    uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    // BGRA is one packed plane of 4 bytes per pixel, 7680 bytes a row. The unused plane entries
    // stay null with stride 0.
    const int dstLines[4] = {kW * 4, 0, 0, 0};
    for (auto _ : state) {
        sws_scale(sws, src, srcLines, 0, kH, dst, dstLines);
        benchmark::DoNotOptimize(out.data());
    }
    sws_freeContext(sws);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SwsScaleToBgra)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
