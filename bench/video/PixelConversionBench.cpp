// One 1080p picture into the 8-bit bi-planar buffer a pixel-buffer window
// receives, through the outlet's conversion (pooled, as the outlet calls it):
// 8-bit 4:2:0 (the plane copy) and 10-bit 4:2:0, 4:2:2 and 4:4:4 (libswscale),
// against bare sws_scale into a plain NV12 picture of the same source.
extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "platform/corevideo/PixelBuffer.h"
#include "player/formats/FFFrameBuffer.h"
#include "player/video/PixelBufferUtils.h"

namespace {

namespace cv = zvplatform::corevideo;
using com::xq::zvm::ffmpeg::FFVideoBuffer;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A decoder's frame holding a patterned picture of the format.
FFVideoBuffer* makeFrame(AVPixelFormat format) {
    auto* buffer = new FFVideoBuffer();
    AVFrame* frame = reinterpret_cast<AVFrame*>(buffer->getMutData());
    frame->format = format;
    frame->width = kWidth;
    frame->height = kHeight;
    frame->color_range = AVCOL_RANGE_MPEG;
    if (av_frame_get_buffer(frame, 0) < 0) return buffer;
    // One block holds every plane; 10-bit samples stay within their range.
    AVBufferRef* block = frame->buf[0];
    if (format == AV_PIX_FMT_YUV420P) {
        for (size_t i = 0; i < block->size; ++i) block->data[i] = static_cast<uint8_t>(i * 7);
    } else {
        auto* samples = reinterpret_cast<uint16_t*>(block->data);
        for (size_t i = 0; i < block->size / 2; ++i) samples[i] = static_cast<uint16_t>(64 + i * 7 % 876);
    }
    return buffer;
}

void BM_OutletConversion(benchmark::State& state) {
    const auto format = static_cast<AVPixelFormat>(state.range(0));
    FFVideoBuffer* frame = makeFrame(format);
    cv::PixelBufferPool* pool = nullptr;
    for (auto _ : state) {
        cv::PixelBuffer* pb = com::xq::zvm::utils::convertAVFrameToCVPixelBufferWithPool(frame, pool);
        if (pb == nullptr) {
            state.SkipWithError("not converted");
            break;
        }
        cv::PixelBufferRelease(pb);
    }
    cv::PixelBufferPoolRelease(pool);
    frame->giveBack(); // frees it (no pool)
}

void BM_BareSwsScale(benchmark::State& state) {
    const auto format = static_cast<AVPixelFormat>(state.range(0));
    FFVideoBuffer* frame = makeFrame(format);
    const AVFrame* picture = reinterpret_cast<const AVFrame*>(frame->getData());
    SwsContext* sws = sws_getContext(kWidth, kHeight, format, kWidth, kHeight, AV_PIX_FMT_NV12, SWS_BICUBIC, nullptr,
                                     nullptr, nullptr);
    uint8_t* planes[4] = {};
    int strides[4] = {};
    av_image_alloc(planes, strides, kWidth, kHeight, AV_PIX_FMT_NV12, 64);
    for (auto _ : state) {
        sws_scale(sws, picture->data, picture->linesize, 0, kHeight, planes, strides);
        benchmark::ClobberMemory();
    }
    av_freep(&planes[0]);
    sws_freeContext(sws);
    frame->giveBack(); // frees it (no pool)
}

void formats(benchmark::internal::Benchmark* b) {
    for (AVPixelFormat f : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV444P10LE}) {
        b->Arg(f);
    }
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_OutletConversion)->Apply(formats);
BENCHMARK(BM_BareSwsScale)->Apply(formats);

} // namespace

BENCHMARK_MAIN();
