// The label of a converted frame follows its picture's range ("420v" video,
// "420f" full), through the pool, the upright copy and the image context;
// pictures libswscale cannot read give no buffer.

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

#include <cstdint>
#include <cstring>

#include "core/zvm/Light.h"
#include "platform/corevideo/ImageContext.h"
#include "platform/corevideo/PixelBuffer.h"
#include "player/formats/FFFrameBuffer.h"
#include "player/video/PixelBufferUtils.h"
#include "tests/core/FakeParentSource.h"
#include "tests/video/VideoTestUtil.h"

namespace {

using namespace com::xq::zvm::utils;
using com::xq::zvm::Light;
using com::xq::zvm::ffmpeg::FFVideoBuffer;
using zvtest::FakeParentSource;
using zvtest::PixelBufferPtr;
using zvtest::planeRow;
namespace cv = zvplatform::corevideo;

// A software decoder's frame holding a mid-grey picture (every sample half
// its depth's scale).
struct Picture {
    // Format and size have to be set before av_frame_get_buffer, which works out the planes from
    // them. At 34x18 the 4:2:0 chroma is 17x9.
    Picture(AVPixelFormat format, AVColorRange range) {
        AVFrame* frame = reinterpret_cast<AVFrame*>(buffer->getMutData());
        frame->format = format;
        frame->width = 34;
        frame->height = 18;
        frame->color_range = range;
        // EXPECT is used because GoogleTest's ASSERT macros contain a return statement that
        // constructors do not allow.
        EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
        const int depth = av_pix_fmt_desc_get(format)->comp[0].depth;
        // Walks the allocated buffers rather than the visible rows, so padding is filled too. The
        // list ends at the first null entry.
        for (int plane = 0; plane < AV_NUM_DATA_POINTERS && frame->buf[plane] != nullptr; ++plane) {
            if (depth <= 8) {
                std::memset(frame->buf[plane]->data, 0x80, frame->buf[plane]->size);
                continue;
            }
            auto* samples = reinterpret_cast<uint16_t*>(frame->buf[plane]->data);
            // Half the scale is 512 for 10 bits and 2048 for 12 bits. Both reduce to 0x80 at 8
            // bits, so one expected value serves all depths.
            for (size_t i = 0; i < frame->buf[plane]->size / 2; ++i) samples[i] = static_cast<uint16_t>(1 << (depth - 1));
        }
    }
    ~Picture() { buffer->giveBack(); }
    // Initialised before the constructor body runs, although it is declared below it. The frame's
    // data belongs to this buffer, so a Picture has to live until its conversions are done.
    FFVideoBuffer* buffer = new FFVideoBuffer();
};

struct LabelCase {
    const char* name;
    AVPixelFormat format;
    AVColorRange range;
    cv::PixelFormat label;
};

TEST(PixelBufferRange, EachPictureIsLabelledByItsRange) {
    // Where the range is unsaid, the format decides: the YUVJ formats count as full range and the
    // others as video range. A stated range decides for the plain formats.
    const LabelCase cases[] = {
        {"8-bit 4:2:0, video range", AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, cv::kPixelFormat420v},
        {"8-bit 4:2:0, range unsaid", AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, cv::kPixelFormat420v},
        {"8-bit 4:2:0, full range", AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, cv::kPixelFormat420f},
        {"JPEG 4:2:0, range unsaid", AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_UNSPECIFIED, cv::kPixelFormat420f},
        {"JPEG 4:2:2, range unsaid", AV_PIX_FMT_YUVJ422P, AVCOL_RANGE_UNSPECIFIED, cv::kPixelFormat420f},
        {"10-bit 4:2:0, video range", AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_MPEG, cv::kPixelFormat420v},
        {"10-bit 4:2:0, full range", AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_JPEG, cv::kPixelFormat420f},
        {"12-bit 4:4:4, range unsaid", AV_PIX_FMT_YUV444P12LE, AVCOL_RANGE_UNSPECIFIED, cv::kPixelFormat420v},
        {"8-bit 4:4:4, full range", AV_PIX_FMT_YUV444P, AVCOL_RANGE_JPEG, cv::kPixelFormat420f},
    };
    for (const LabelCase& c : cases) {
        SCOPED_TRACE(c.name);
        Picture picture(c.format, c.range);
        PixelBufferPtr own(convertAVFrameToCVPixelBufferWithoutPool(picture.buffer));
        // A new pool for each case, so the label cannot be inherited from the case before.
        cv::PixelBufferPool* pool = nullptr;
        PixelBufferPtr pooled(convertAVFrameToCVPixelBufferWithPool(picture.buffer, pool));
        ASSERT_NE(own, nullptr);
        ASSERT_NE(pooled, nullptr);
        EXPECT_EQ(cv::PixelBufferGetPixelFormatType(own.get()), c.label);
        EXPECT_EQ(cv::PixelBufferGetPixelFormatType(pooled.get()), c.label);
        // Mid-grey stays mid-grey: the samples keep their levels.
        EXPECT_EQ(planeRow(own.get(), 0, 17)[33], 0x80);
        EXPECT_EQ(planeRow(own.get(), 1, 8)[32], 0x80);
        EXPECT_EQ(planeRow(own.get(), 1, 8)[33], 0x80);
        pooled.reset();
        cv::PixelBufferPoolRelease(pool);
    }
}

// The two pictures share size and pixel format and differ only in range, so a pool matched by size
// alone would give the second one the wrong label.
TEST(PixelBufferRange, ThePoolFollowsTheLabel) {
    Picture video(AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_MPEG);
    Picture full(AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_JPEG);
    cv::PixelBufferPool* pool = nullptr;
    PixelBufferPtr first(convertAVFrameToCVPixelBufferWithPool(video.buffer, pool));
    ASSERT_NE(first, nullptr);
    PixelBufferPtr second(convertAVFrameToCVPixelBufferWithPool(full.buffer, pool));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(cv::PixelBufferGetPixelFormatType(first.get()), cv::kPixelFormat420v);
    EXPECT_EQ(cv::PixelBufferGetPixelFormatType(second.get()), cv::kPixelFormat420f);
    // The variable now holds a full-range pool, while the first buffer, still held, keeps its
    // video-range label.
    EXPECT_EQ(cv::PixelBufferPoolGetPixelBufferAttributes(pool).pixelFormat, cv::kPixelFormat420f);
    first.reset();
    second.reset();
    cv::PixelBufferPoolRelease(pool);
}

TEST(PixelBufferRange, PicturesLibswscaleCannotReadGiveNoBuffer) {
    for (AVPixelFormat format : {AV_PIX_FMT_UYYVYY411, AV_PIX_FMT_NV16}) {
        SCOPED_TRACE(format);
        Picture picture(format, AVCOL_RANGE_MPEG);
        cv::PixelBufferPool* pool = nullptr;
        EXPECT_EQ(convertAVFrameToCVPixelBufferWithPool(picture.buffer, pool), nullptr);
        // The refusal comes without a pool being left behind, so there is nothing to release after
        // each format.
        EXPECT_EQ(pool, nullptr);
        EXPECT_EQ(convertAVFrameToCVPixelBufferWithoutPool(picture.buffer), nullptr);
    }
}

// The upright copy keeps the label, and fills what the picture does not
// cover with black of that range.
TEST(PixelBufferRange, TheUprightCopyKeepsTheLabel) {
    for (const cv::PixelFormat label : {cv::kPixelFormat420v, cv::kPixelFormat420f}) {
        Picture picture(AV_PIX_FMT_YUV420P, label == cv::kPixelFormat420f ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG);
        // Kept as a raw pointer because the next step may put another buffer in its place.
        // Ownership is taken only afterwards, for whichever buffer pb then names.
        cv::PixelBuffer* pb = convertAVFrameToCVPixelBufferWithoutPool(picture.buffer);
        ASSERT_NE(pb, nullptr);
        Light<FakeParentSource> source = Light<FakeParentSource>::makeNew();
        // Key 35 gives the rotation in degrees. A quarter turn swaps the sides, so the 34x18
        // picture must come out 18 wide and 34 high.
        source->ints[35] = 90;
        handleCVPixelBuffer(picture.buffer, pb, source.get());
        PixelBufferPtr turned(pb);
        EXPECT_EQ(cv::PixelBufferGetPixelFormatType(turned.get()), label);
        ASSERT_EQ(cv::PixelBufferGetWidth(turned.get()), 18u);
        ASSERT_EQ(cv::PixelBufferGetHeight(turned.get()), 34u);
        // The sample at the far corner, column 17 of row 33, must still be picture and not fill.
        EXPECT_EQ(planeRow(turned.get(), 0, 33)[17], 0x80);
    }
}

TEST(PixelBufferRange, TheImageContextRendersBothRangesWithTheirBlack) {
    cv::ImageContext context;
    for (const cv::PixelFormat label : {cv::kPixelFormat420v, cv::kPixelFormat420f}) {
        EXPECT_TRUE(cv::PixelBufferFormatIsSupported(label));
        cv::PixelBuffer* source = nullptr;
        cv::PixelBuffer* out = nullptr;
        // The source is half as high as the output, so four of the eight rows stay uncovered and
        // show the fill.
        ASSERT_EQ(cv::PixelBufferCreate(8, 4, label, &source), cv::kPixelBufferSuccess);
        ASSERT_EQ(cv::PixelBufferCreate(8, 8, label, &out), cv::kPixelBufferSuccess);
        PixelBufferPtr keepSource(source);
        PixelBufferPtr keepOut(out);
        // Fills all four luma rows at once, padding included. The value 0x70 differs from both
        // blacks, 16 and 0, so picture and fill cannot be confused.
        std::memset(planeRow(source, 0, 0), 0x70, cv::PixelBufferGetBytesPerRowOfPlane(source, 0) * 4);
        ASSERT_EQ(context.render(cv::Image::withPixelBuffer(source), out), cv::kPixelBufferSuccess);
        // The picture lands at the bottom (the origin is the lower left
        // corner); above it, black of the range.
        EXPECT_EQ(planeRow(out, 0, 7)[0], 0x70);
        EXPECT_EQ(planeRow(out, 0, 0)[0], label == cv::kPixelFormat420v ? 16 : 0);
        // Neutral chroma is 128 in both ranges; only the luma of black depends on the label.
        EXPECT_EQ(planeRow(out, 1, 0)[0], 128);
    }
    // Two labels in one render are refused.
    PixelBufferPtr video;
    // Each new buffer moves into its owner before raw is used again, so the second creation does
    // not lose the first buffer.
    PixelBufferPtr full;
    cv::PixelBuffer* raw = nullptr;
    ASSERT_EQ(cv::PixelBufferCreate(8, 4, cv::kPixelFormat420v, &raw), cv::kPixelBufferSuccess);
    video.reset(raw);
    ASSERT_EQ(cv::PixelBufferCreate(8, 4, cv::kPixelFormat420f, &raw), cv::kPixelBufferSuccess);
    full.reset(raw);
    // Both buffers are 8x4, so the differing labels are the only reason left for the refusal.
    EXPECT_EQ(context.render(cv::Image::withPixelBuffer(video.get()), full.get()), cv::kPixelBufferUnsupportedFormat);
}

} // namespace
