/*
 * Exercises the frame handler that replaces a caller's pixel buffer with an upright copy, along
 * with the transforms and the shared image context behind it. In most tests a fake source supplies
 * the angle, the original is retained once more and handed over, and the returned pointer is
 * adopted and compared with the known pattern. Quarter and half turns must match sample for
 * sample, while 45 and 315 degrees are drawn through the context. That context is shared between
 * threads, so its creation, use and release are tested both alone and under contention.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "core/zvm/BaseRef.h"
#include "core/zvm/Light.h"
#include "player/video/PixelBufferUtils.h"
#include "platform/corevideo/ImageContext.h"
#include "tests/core/FakeParentSource.h"
#include "tests/video/VideoTestUtil.h"

namespace {

using namespace com::xq::zvm::utils;
using com::xq::zvm::Light;
using zvtest::FakeParentSource;
using zvtest::makePixelBuffer;
using zvtest::PixelBufferPtr;
using zvtest::planeRow;
using zvtest::TestFrame;
namespace cv = zvplatform::corevideo;

// Three different formulas, each wrapping at 256, so that swapped Cb and Cr show up: at (1, 0)
// they are 7 and 6. Distant positions can share a value, as (x + 13, y) and (x, y + 7) do in luma.
unsigned char lumaAt(size_t x, size_t y) { return static_cast<unsigned char>(x * 7 + y * 13 + 1); }
unsigned char cbAt(size_t x, size_t y) { return static_cast<unsigned char>(x * 5 + y * 11 + 2); }
unsigned char crAt(size_t x, size_t y) { return static_cast<unsigned char>(x * 3 + y * 17 + 3); }

// A buffer whose every sample tells where it is.
PixelBufferPtr patterned(int width, int height) {
    PixelBufferPtr pb = makePixelBuffer(width, height);
    for (size_t y = 0; y < static_cast<size_t>(height); ++y) {
        for (size_t x = 0; x < static_cast<size_t>(width); ++x) planeRow(pb.get(), 0, y)[x] = lumaAt(x, y);
    }
    // The loop uses the chroma plane's own size, which rounds up: a 5x3 picture has 3x2 pairs.
    // Each pair is stored as Cb, then Cr.
    for (size_t y = 0; y < cv::PixelBufferGetHeightOfPlane(pb.get(), 1); ++y) {
        for (size_t x = 0; x < cv::PixelBufferGetWidthOfPlane(pb.get(), 1); ++x) {
            planeRow(pb.get(), 1, y)[2 * x] = cbAt(x, y);
            planeRow(pb.get(), 1, y)[2 * x + 1] = crAt(x, y);
        }
    }
    return pb;
}

// One expected turn: the angle, the mapping of positions and whether width and height trade
// places.
struct Rotation {
    int degrees;
    // Where source sample (x, y) of a w x h plane lands (rows counted from the top).
    std::function<void(size_t x, size_t y, size_t w, size_t h, size_t& ox, size_t& oy)> land;
    bool swapsSize;
};

// In a 5x3 plane, (0, 0) goes to (2, 0) at 90, to (4, 2) at 180 and to (0, 4) at 270.
const Rotation kQuarterTurns[] = {
    {90, [](size_t x, size_t y, size_t, size_t h, size_t& ox, size_t& oy) { ox = h - 1 - y, oy = x; }, true},
    {180, [](size_t x, size_t y, size_t w, size_t h, size_t& ox, size_t& oy) { ox = w - 1 - x, oy = h - 1 - y; },
     false},
    {270, [](size_t x, size_t y, size_t w, size_t, size_t& ox, size_t& oy) { ox = y, oy = w - 1 - x; }, true},
};

struct Size {
    int width;
    int height;
};

TEST(PixelBufferRotation, QuarterAndHalfTurnsAreExact) {
    // Besides a common video size, 5x3 is odd in both directions, and 34x18 is even but has a 17x9
    // chroma plane.
    const Size sizes[] = {{1280, 720}, {5, 3}, {34, 18}};
    for (const Size size : sizes) {
        for (const Rotation& rotation : kQuarterTurns) {
            SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height << " by " << rotation.degrees);
            Light<FakeParentSource> source = Light<FakeParentSource>::makeNew();
            // The handler reads the turn, in degrees, from the integer stored under key 35.
            source->ints[35] = rotation.degrees;
            TestFrame frame;
            PixelBufferPtr original = patterned(size.width, size.height);
            // The handler takes over this reference and may overwrite the pointer, so the test's
            // own hold on the original has to be a separate one.
            cv::PixelBuffer* pb = cv::PixelBufferRetain(original.get());

            handleCVPixelBuffer(&frame, pb, source.get());
            PixelBufferPtr turned(pb);
            ASSERT_NE(turned.get(), original.get());
            EXPECT_EQ(cv::PixelBufferGetRetainCount(original.get()), 1); // the caller's reference was released
            const size_t w = static_cast<size_t>(size.width);
            const size_t h = static_cast<size_t>(size.height);
            // The loops below index the result by these sizes, so a wrong size has to end the test
            // first.
            ASSERT_EQ(cv::PixelBufferGetWidth(turned.get()), rotation.swapsSize ? h : w);
            ASSERT_EQ(cv::PixelBufferGetHeight(turned.get()), rotation.swapsSize ? w : h);

            size_t ox = 0, oy = 0;
            for (size_t y = 0; y < h; ++y) {
                for (size_t x = 0; x < w; ++x) {
                    rotation.land(x, y, w, h, ox, oy);
                    ASSERT_EQ(planeRow(turned.get(), 0, oy)[ox], lumaAt(x, y)) << "luma " << x << "," << y;
                }
            }
            const size_t cw = (w + 1) / 2;
            const size_t ch = (h + 1) / 2;
            for (size_t y = 0; y < ch; ++y) {
                for (size_t x = 0; x < cw; ++x) {
                    // Chroma is turned as a picture of its own size. Halving the turned luma
                    // position would be wrong for odd sizes: in a 5-wide picture turned by 180,
                    // luma column 1 goes to 3, which halves to 1, yet its chroma column 0 belongs
                    // at 2.
                    rotation.land(x, y, cw, ch, ox, oy);
                    ASSERT_EQ(planeRow(turned.get(), 1, oy)[2 * ox], cbAt(x, y)) << "Cb " << x << "," << y;
                    ASSERT_EQ(planeRow(turned.get(), 1, oy)[2 * ox + 1], crAt(x, y)) << "Cr " << x << "," << y;
                }
            }
        }
    }
}

TEST(PixelBufferRotation, NinetyTurnsClockwise) {
    // The source's top-left pixel ends top-right, its bottom-left top-left.
    Light<FakeParentSource> source = Light<FakeParentSource>::makeNew();
    source->ints[35] = 90;
    TestFrame frame;
    PixelBufferPtr original = patterned(1280, 720);
    // Two of the three colour attachments are set; the third is left out to check that the copy
    // doesn't make one up.
    cv::PixelBufferSetAttachment(original.get(), cv::kImageBufferYCbCrMatrixKey,
                                 cv::kImageBufferYCbCrMatrix_ITU_R_709_2);
    cv::PixelBufferSetAttachment(original.get(), cv::kImageBufferTransferFunctionKey,
                                 cv::kImageBufferTransferFunction_ITU_R_2100_HLG);
    cv::PixelBuffer* pb = cv::PixelBufferRetain(original.get());
    handleCVPixelBuffer(&frame, pb, source.get());
    PixelBufferPtr turned(pb);
    ASSERT_NE(pb, original.get());
    // The upright copy keeps the picture's colour description.
    EXPECT_EQ(cv::PixelBufferGetAttachment(pb, cv::kImageBufferYCbCrMatrixKey), cv::kImageBufferYCbCrMatrix_ITU_R_709_2);
    EXPECT_EQ(cv::PixelBufferGetAttachment(pb, cv::kImageBufferTransferFunctionKey),
              cv::kImageBufferTransferFunction_ITU_R_2100_HLG);
    EXPECT_EQ(cv::PixelBufferGetAttachment(pb, cv::kImageBufferColorPrimariesKey), "");
    EXPECT_EQ(cv::PixelBufferGetWidth(pb), 720u);
    EXPECT_EQ(cv::PixelBufferGetHeight(pb), 1280u);
    // With 720 source rows, (0, 0) lands at column 719 of row 0, (0, 719) at column 0 of row 0 and
    // (1279, 0) at column 719 of row 1279. Their luma values are 1, 132 and 250, so a mixed-up
    // corner or a counter-clockwise turn fails.
    EXPECT_EQ(planeRow(pb, 0, 0)[719], lumaAt(0, 0));
    EXPECT_EQ(planeRow(pb, 0, 0)[0], lumaAt(0, 719));
    EXPECT_EQ(planeRow(pb, 0, 1279)[719], lumaAt(1279, 0));
}

TEST(PixelBufferRotation, NoRotationLeavesTheCallersBuffer) {
    TestFrame frame;
    PixelBufferPtr original = patterned(64, 32);
    Light<FakeParentSource> upright = Light<FakeParentSource>::makeNew();
    upright->ints[35] = 0;
    // No value is stored under key 35 here, unlike the source above, which answers with an
    // explicit 0.
    Light<FakeParentSource> unanswered = Light<FakeParentSource>::makeNew();
    struct Case {
        const char* name;
        TestFrame* frame;
        FakeParentSource* source;
    };
    const Case cases[] = {{"rotation 0", &frame, upright.get()},
                          {"no rotation key", &frame, unanswered.get()},
                          {"no source", &frame, nullptr},
                          {"no frame", nullptr, upright.get()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No extra reference is taken this time: when nothing is turned, the handler must leave
        // both the pointer and the count alone. A stray release would drop the only reference.
        cv::PixelBuffer* pb = original.get();
        handleCVPixelBuffer(c.frame, pb, c.source);
        EXPECT_EQ(pb, original.get());
        EXPECT_EQ(cv::PixelBufferGetRetainCount(original.get()), 1);
    }
    // A null buffer must stay null even with a valid frame and source.
    cv::PixelBuffer* none = nullptr;
    handleCVPixelBuffer(&frame, none, upright.get());
    EXPECT_EQ(none, nullptr);
}

TEST(PixelBufferRotation, FortyFiveTurnsAboutTheOriginAndKeepsTheSize) {
    Light<FakeParentSource> source = Light<FakeParentSource>::makeNew();
    // An angle that is no multiple of 90 has no exact rearrangement of samples, so the picture is
    // drawn and keeps its 1280x720 frame.
    source->ints[35] = 45;
    TestFrame frame;
    PixelBufferPtr original = patterned(1280, 720);
    cv::PixelBuffer* pb = cv::PixelBufferRetain(original.get());
    handleCVPixelBuffer(&frame, pb, source.get());
    PixelBufferPtr turned(pb);
    ASSERT_NE(pb, original.get());
    EXPECT_EQ(cv::PixelBufferGetWidth(pb), 1280u);
    EXPECT_EQ(cv::PixelBufferGetHeight(pb), 720u);
    // 315 degrees counter-clockwise about the bottom-left corner: the top-left
    // corner of the output lies outside the turned picture (black), and the
    // output point (600.5, 100.5) (y up) shows the source point turned back
    // by 45 degrees: (353.6, 495.7), i.e. column 353, row 719 - 495 = 224.
    EXPECT_EQ(planeRow(pb, 0, 0)[0], 0);
    // Zero luma alone isn't black; chroma has to sit at its neutral middle, 128.
    EXPECT_EQ(planeRow(pb, 1, 0)[0], 128);
    // Rows count from the top while the point above is y up, so y = 100 is row 619. The expected
    // value is 2471 + 2912 + 1 = 5384, which wraps to 8.
    EXPECT_EQ(planeRow(pb, 0, 719 - 100)[600], lumaAt(353, 224));
}

TEST(PixelBufferRotation, TransformsForEachRotation) {
    PixelBufferPtr pb = makePixelBuffer(40, 20);
    Light<FakeParentSource> source = Light<FakeParentSource>::makeNew();
    struct Case {
        int rotation;
        cv::Point corner; // where (0, 0) lands (y up)
        bool identity;
    };
    // The buffer is 40x20 and y points up. At 90 a point (x, y) goes to (y, 40 - x), so the origin
    // lands at (0, 40); at 270 it goes to (20 - y, x), which gives (20, 0). These offsets move the
    // turned picture back into positive coordinates.
    const Case cases[] = {{0, {0, 0}, true}, {90, {0, 40}, false}, {180, {40, 20}, false}, {270, {20, 0}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rotation);
        source->ints[35] = c.rotation;
        const cv::AffineTransform t = getTransformationMatrix(nullptr, pb.get(), source.get());
        EXPECT_EQ(cv::affineTransformIsIdentity(t), c.identity);
        const cv::Point p = cv::affineTransformApply(t, cv::Point{0, 0});
        EXPECT_NEAR(p.x, c.corner.x, 1e-9);
        EXPECT_NEAR(p.y, c.corner.y, 1e-9);
        // rotationCTM applies the same turn to a given transform.
        const cv::AffineTransform shifted = cv::affineTransformTranslate(cv::affineTransformIdentity(), 0, 0);
        // The size passed is that of the picture before the turn. Moving by (0, 0) leaves the
        // identity, so the offsets must equal those of the matrix above.
        const cv::AffineTransform viaCtm = rotationCTM(shifted, 40, 20, c.rotation);
        EXPECT_NEAR(viaCtm.tx, t.tx, 1e-9);
        EXPECT_NEAR(viaCtm.ty, t.ty, 1e-9);
    }
    EXPECT_TRUE(cv::affineTransformIsIdentity(getTransformationMatrix(nullptr, pb.get(), nullptr)));
    // The source still holds 270 from the last case, so the identity here can only come from the
    // missing buffer.
    EXPECT_TRUE(cv::affineTransformIsIdentity(getTransformationMatrix(nullptr, nullptr, source.get())));
}

// The planes of a 48x32 buffer, packed.
std::vector<unsigned char> packed(cv::PixelBuffer* pb) {
    std::vector<unsigned char> out;
    for (size_t p = 0; p < 2; ++p) {
        for (size_t y = 0; y < cv::PixelBufferGetHeightOfPlane(pb, p); ++y) {
            const unsigned char* row = planeRow(pb, p, y);
            // Both planes have 48 bytes per row, as 48 luma samples or 24 chroma pairs. Row
            // padding is left out, since its content could differ between equal pictures. The
            // result has 48 * 32 + 48 * 16 = 2304 bytes.
            out.insert(out.end(), row, row + 48);
        }
    }
    return out;
}

// Two outlets rotating frames by angles the image context renders, at once,
// while each also drops the shared context (as an outlet's destruction
// does): neither may find its context freed under it, and every turn equals
// the one made alone.
TEST(RenderContextConcurrency, TwoOutletsUseAndReleaseTheSharedContext) {
    constexpr int kIterations = 200;
    std::atomic<int> wrong{0};
    const PixelBufferPtr original = patterned(48, 32);
    // Runs on the main thread before the outlets start, so its results serve as the reference for
    // both.
    auto turnedAlone = [&](int rotation) {
        Light<FakeParentSource> source = Light<FakeParentSource>::makeNew();
        source->ints[35] = rotation;
        TestFrame frame;
        cv::PixelBuffer* pb = cv::PixelBufferRetain(original.get());
        handleCVPixelBuffer(&frame, pb, source.get());
        PixelBufferPtr turned(pb);
        return packed(pb);
    };
    const std::vector<unsigned char> expected45 = turnedAlone(45);
    const std::vector<unsigned char> expected315 = turnedAlone(315);
    // If either angle gave the original, or both gave the same picture, the comparison in the
    // threads would prove little.
    ASSERT_NE(expected45, packed(original.get()));
    ASSERT_NE(expected45, expected315);
    // Each thread has its own source and frame. What they share is the original, whose references
    // both take and drop, and the image context.
    auto outlet = [&](int rotation) {
        Light<FakeParentSource> source = Light<FakeParentSource>::makeNew();
        source->ints[35] = rotation;
        TestFrame frame;
        const std::vector<unsigned char>& expected = rotation == 45 ? expected45 : expected315;
        for (int i = 0; i < kIterations; ++i) {
            cv::PixelBuffer* pb = cv::PixelBufferRetain(original.get());
            handleCVPixelBuffer(&frame, pb, source.get());
            PixelBufferPtr turned(pb);
            // Mismatches are counted atomically and judged after the joins. An unchanged pointer
            // counts too, as it means no turn took place.
            if (pb == original.get() || packed(pb) != expected) ++wrong;
            // Happens at i = 0, 7, up to 196, so 29 times per thread, often enough for a release
            // to fall within the other thread's turn and for the context to be built again.
            if (i % 7 == 0) releaseRenderContextData();
        }
    };
    std::thread a(outlet, 45);
    std::thread b(outlet, 315);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    // The turns after the last release, 197 to 199, can bring the context back, so it has to be
    // dropped once more before the check.
    releaseRenderContextData();
    EXPECT_FALSE(detail::renderContextExists());
}

TEST(PixelBufferRotation, ContextIsCreatedOnFirstUseAndReleased) {
    // Earlier tests may have left a context behind; creation on first use can only be seen from a
    // clean start.
    releaseRenderContextData();
    EXPECT_FALSE(detail::renderContextExists());
    Light<FakeParentSource> source = Light<FakeParentSource>::makeNew();
    // The angle has to be one that is drawn: quarter turns are made without the context and would
    // not create it.
    source->ints[35] = 45;
    TestFrame frame;
    PixelBufferPtr original = patterned(8, 8);
    cv::PixelBuffer* pb = cv::PixelBufferRetain(original.get());
    handleCVPixelBuffer(&frame, pb, source.get());
    PixelBufferPtr turned(pb);
    EXPECT_TRUE(detail::renderContextExists());
    releaseRenderContextData();
    EXPECT_FALSE(detail::renderContextExists());
}

}  // namespace
