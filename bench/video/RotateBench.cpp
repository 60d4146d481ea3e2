// The upright copy of one 1080p NV12 frame ("420v") that a pixel-buffer
// window gets from a rotated stream, by 90, 180 and 270 degrees, from the
// render's pool; against a plain copy of the same frame into a pooled
// buffer (the bytes alone, no turn) and against the image-context render
// that frame taps used for the turn.
#include <benchmark/benchmark.h>

#include <cstring>

#include "platform/corevideo/AffineTransform.h"
#include "platform/corevideo/ImageContext.h"
#include "platform/corevideo/PixelBuffer.h"
#include "player/video/PixelBufferRotate.h"
#include "player/video/PixelBufferUtils.h"

namespace {

using namespace com::xq::zvm;
namespace cv = zvplatform::corevideo;

constexpr int kW = 1920;
constexpr int kH = 1080;

cv::PixelBuffer* frame1080p(cv::PixelFormat format = cv::kPixelFormat420v) {
    cv::PixelBuffer* pb = nullptr;
    if (cv::PixelBufferCreate(kW, kH, format, &pb) != cv::kPixelBufferSuccess) return nullptr;
    for (size_t p = 0; p < 2; ++p) {
        auto* base = static_cast<unsigned char*>(cv::PixelBufferGetBaseAddressOfPlane(pb, p));
        const size_t stride = cv::PixelBufferGetBytesPerRowOfPlane(pb, p);
        for (size_t y = 0; y < cv::PixelBufferGetHeightOfPlane(pb, p); ++y) {
            for (size_t x = 0; x < stride; ++x) base[y * stride + x] = static_cast<unsigned char>(x * 3 + y * 5 + p);
        }
    }
    cv::PixelBufferSetAttachment(pb, cv::kImageBufferYCbCrMatrixKey, cv::kImageBufferYCbCrMatrix_ITU_R_709_2);
    return pb;
}

void BM_UprightCopy(benchmark::State& state) {
    const int rotation = static_cast<int>(state.range(0));
    cv::PixelBuffer* pb = frame1080p();
    cv::PixelBufferPool* pool = nullptr;
    for (auto _ : state) {
        cv::PixelBuffer* out = utils::uprightPixelBuffer(pb, rotation, &pool);
        if (!out) {
            state.SkipWithError("no upright copy");
            break;
        }
        benchmark::DoNotOptimize(out);
        cv::PixelBufferRelease(out);
    }
    cv::PixelBufferPoolRelease(pool);
    cv::PixelBufferRelease(pb);
}
BENCHMARK(BM_UprightCopy)->Arg(90)->Arg(180)->Arg(270)->Unit(benchmark::kMillisecond);

void BM_PlainCopy(benchmark::State& state) {
    cv::PixelBuffer* pb = frame1080p();
    cv::PixelBufferPool* pool = nullptr;
    cv::PixelBufferPoolCreate(cv::PixelBufferAttributes{cv::kPixelFormat420v, kW, kH}, &pool);
    for (auto _ : state) {
        cv::PixelBuffer* out = nullptr;
        cv::PixelBufferPoolCreatePixelBuffer(pool, &out);
        for (size_t p = 0; p < 2; ++p) {
            std::memcpy(cv::PixelBufferGetBaseAddressOfPlane(out, p), cv::PixelBufferGetBaseAddressOfPlane(pb, p),
                        cv::PixelBufferGetBytesPerRowOfPlane(pb, p) * cv::PixelBufferGetHeightOfPlane(pb, p));
        }
        benchmark::DoNotOptimize(out);
        cv::PixelBufferRelease(out);
    }
    cv::PixelBufferPoolRelease(pool);
    cv::PixelBufferRelease(pb);
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

// The image-context render of the same turn, as frame taps made it before
// (it renders "420f" only).
void BM_ImageContextTurn(benchmark::State& state) {
    cv::PixelBuffer* pb = frame1080p(cv::kPixelFormat420f);
    const int rotation = static_cast<int>(state.range(0));
    const bool swaps = rotation != 180;
    const cv::AffineTransform turn = utils::rotationCTM(cv::affineTransformIdentity(), kW, kH, rotation);
    cv::ImageContext context;
    for (auto _ : state) {
        cv::PixelBuffer* out = nullptr;
        cv::PixelBufferCreate(swaps ? kH : kW, swaps ? kW : kH, cv::kPixelFormat420f, &out);
        if (context.render(cv::Image::withPixelBuffer(pb).byApplyingTransform(turn), out) != cv::kPixelBufferSuccess) {
            state.SkipWithError("render failed");
            cv::PixelBufferRelease(out);
            break;
        }
        benchmark::DoNotOptimize(out);
        cv::PixelBufferRelease(out);
    }
    cv::PixelBufferRelease(pb);
}
BENCHMARK(BM_ImageContextTurn)->Arg(90)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
