/*
 * Checks that a picture turned by 90, 180 or 270 degrees is an exact rearrangement of its samples,
 * in six pixel formats. The tests fill a source with bytes derived from position, run the turn,
 * then walk the source and look up where each sample should have landed. The direct turn into a
 * caller's buffer is covered first, then the copying call with and without a pool, then the frame
 * handler that swaps the buffer in place. The format table is shared, and several tests pick its
 * entries by index.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/zvm/Light.h"
#include "player/video/PixelBufferRotate.h"
#include "player/video/PixelBufferUtils.h"
#include "platform/corevideo/PixelBufferTesting.h"
#include "tests/core/FakeParentSource.h"
#include "tests/video/VideoTestUtil.h"

namespace {

using namespace com::xq::zvm::utils;
using zvtest::PixelBufferPtr;
using zvtest::planeRow;
namespace cv = zvplatform::corevideo;

struct Format {
    const char* name;
    cv::PixelFormat format;
    // Zero marks a plane the format lacks. Loops stop at the buffer's own plane count, so the
    // zeros are not used as sizes.
    size_t sampleBytes[3]; // per plane; a Cb/Cr pair is one sample
};

// Order matters: tests take entry 0 as 420v and entry 1 as 420f, so new formats belong at the end.
const Format kFormats[] = {
    {"420v", cv::kPixelFormat420v, {1, 2, 0}}, {"420f", cv::kPixelFormat420f, {1, 2, 0}},
    {"x420", cv::kPixelFormatx420, {2, 4, 0}}, {"xf20", cv::kPixelFormatxf20, {2, 4, 0}},
    {"y420", cv::kPixelFormaty420, {1, 1, 1}}, {"BGRA", cv::kPixelFormatBGRA, {4, 0, 0}},
};

PixelBufferPtr make(int width, int height, cv::PixelFormat format) {
    // EXPECT rather than ASSERT, because a gtest ASSERT can't be used in a function that returns a
    // value.
    cv::PixelBuffer* pb = nullptr;
    EXPECT_EQ(cv::PixelBufferCreate(width, height, format, &pb), cv::kPixelBufferSuccess);
    return PixelBufferPtr(pb);
}

// Byte b of sample (x, y) of plane p: different for nearly every sample.
unsigned char valueAt(size_t p, size_t x, size_t y, size_t b) {
    // The sum wraps at 256. Sample (2, 3) of plane 1, byte 1, gives 14 + 39 + 61 + 101 + 1 + 1 =
    // 217. Without the x * y term, (x + 13, y) and (x, y + 7) would hold the same byte, and a turn
    // that mixed them up could pass.
    return static_cast<unsigned char>(x * 7 + y * 13 + p * 61 + b * 101 + (x * y) / 5 + 1);
}

PixelBufferPtr patterned(int width, int height, const Format& f) {
    PixelBufferPtr pb = make(width, height, f.format);
    for (size_t p = 0; p < cv::PixelBufferGetPlaneCount(pb.get()); ++p) {
        // Samples are addressed in bytes: in x420, chroma sample 3 starts at byte 12 of its row.
        // Padding after the last sample is not written.
        const size_t e = f.sampleBytes[p];
        for (size_t y = 0; y < cv::PixelBufferGetHeightOfPlane(pb.get(), p); ++y) {
            for (size_t x = 0; x < cv::PixelBufferGetWidthOfPlane(pb.get(), p); ++x) {
                for (size_t b = 0; b < e; ++b) planeRow(pb.get(), p, y)[x * e + b] = valueAt(p, x, y, b);
            }
        }
    }
    return pb;
}

// Where sample (x, y) of a w x h plane lands when the picture turns
// clockwise (rows counted from the top).
void land(int rotation, size_t x, size_t y, size_t w, size_t h, size_t& ox, size_t& oy) {
    // For a 4x3 plane, (0, 0) goes to (2, 0) at 90, to (3, 2) at 180 and to (0, 3) at 270.
    // Anything other than 90 or 180 is treated as 270, so callers must pass one of the three
    // turns.
    switch (rotation) {
    case 90: ox = h - 1 - y, oy = x; break;
    case 180: ox = w - 1 - x, oy = h - 1 - y; break;
    default: ox = y, oy = w - 1 - x; break;
    }
}

// Every sample of every plane of `from` at its turned place in `to`; the
// first one that is not, or "".
std::string turnedMismatch(cv::PixelBuffer* from, cv::PixelBuffer* to, int rotation, const Format& f) {
    // The mapping is one to one, so visiting each source sample also covers each destination
    // sample. The destination must already have the turned size, since it is indexed without a
    // check here.
    for (size_t p = 0; p < cv::PixelBufferGetPlaneCount(from); ++p) {
        const size_t w = cv::PixelBufferGetWidthOfPlane(from, p);
        const size_t h = cv::PixelBufferGetHeightOfPlane(from, p);
        const size_t e = f.sampleBytes[p];
        for (size_t y = 0; y < h; ++y) {
            for (size_t x = 0; x < w; ++x) {
                size_t ox = 0, oy = 0;
                land(rotation, x, y, w, h, ox, oy);
                // Whole samples are compared, so a Cb/Cr pair or a two-byte value with its bytes
                // swapped counts as a mismatch.
                if (std::memcmp(planeRow(to, p, oy) + ox * e, planeRow(from, p, y) + x * e, e) != 0) {
                    return "plane " + std::to_string(p) + " sample " + std::to_string(x) + "," + std::to_string(y);
                }
            }
        }
    }
    return "";
}

struct Size {
    int width;
    int height;
};

// Sizes around the 16-, 8- and 4-sample blocks, odd chroma planes, one row
// or column.
const Size kSizes[] = {{1, 1}, {2, 34}, {35, 19}, {150, 86}, {64, 32}, {33, 65}, {270, 94}};
const int kTurns[] = {90, 180, 270};

TEST(PixelBufferRotate, EverySampleOfEveryFormatLandsWhereTheTurnPutsIt) {
    for (const Format& f : kFormats) {
        for (const Size s : kSizes) {
            PixelBufferPtr from = patterned(s.width, s.height, f);
            for (const int rotation : kTurns) {
                SCOPED_TRACE(::testing::Message() << f.name << " " << s.width << "x" << s.height << " by " << rotation);
                // The destination is allocated by the caller, so its shape has to be worked out
                // first: 150x86 needs 86x150 for a quarter turn but stays 150x86 for a half turn.
                const bool swaps = rotation != 180;
                PixelBufferPtr to = make(swaps ? s.height : s.width, swaps ? s.width : s.height, f.format);
                ASSERT_TRUE(rotatePixelBuffer(from.get(), to.get(), rotation));
                EXPECT_EQ(turnedMismatch(from.get(), to.get(), rotation, f), "");
                // The turn has to undo its own locks on both buffers; a leftover lock would stay
                // with the caller.
                EXPECT_FALSE(cv::PixelBufferIsLocked(from.get()));
                EXPECT_FALSE(cv::PixelBufferIsLocked(to.get()));
            }
        }
    }
}

TEST(PixelBufferRotate, RefusesWhatItCannotTurn) {
    // The source is 40x20 in 420v, so a valid quarter turn needs a 20x40 destination in 420v and a
    // valid half turn a 40x20 one.
    PixelBufferPtr from = patterned(40, 20, kFormats[0]);
    PixelBufferPtr turned = make(20, 40, cv::kPixelFormat420v);
    PixelBufferPtr sameSize = make(40, 20, cv::kPixelFormat420v);
    PixelBufferPtr otherFormat = make(20, 40, cv::kPixelFormat420f);
    struct Case {
        const char* name;
        cv::PixelBuffer* to;
        int rotation;
    };
    // Each row has a single reason to be refused. For -90 the destination does have the
    // quarter-turn shape, so only the angle can be at fault; for "another format" size and angle
    // both fit.
    const Case cases[] = {
        {"no turn", sameSize.get(), 0},        {"45 degrees", sameSize.get(), 45},
        {"-90 degrees", turned.get(), -90},    {"360 degrees", sameSize.get(), 360},
        {"90 into the stored size", sameSize.get(), 90}, {"180 into the turned size", turned.get(), 180},
        {"another format", otherFormat.get(), 90},       {"no destination", nullptr, 90},
    };
    // Snapshot of the bytes from the start of row 0 to the start of row 1, taken before the
    // refused calls and compared after them.
    const std::vector<unsigned char> untouched(planeRow(turned.get(), 0, 0), planeRow(turned.get(), 0, 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(rotatePixelBuffer(from.get(), c.to, c.rotation));
    }
    EXPECT_FALSE(rotatePixelBuffer(nullptr, turned.get(), 90));
    // Angles are not reduced: 450 is refused although it equals 90 modulo 360. Zero gives null as
    // well, so null here means no copy was made.
    for (const int rotation : {0, 45, -90, 360, 450}) {
        SCOPED_TRACE(rotation);
        EXPECT_EQ(uprightPixelBuffer(from.get(), rotation, nullptr), nullptr);
    }
    EXPECT_EQ(uprightPixelBuffer(nullptr, 90, nullptr), nullptr);
    // Nothing was written into the refused destination.
    EXPECT_EQ(std::vector<unsigned char>(planeRow(turned.get(), 0, 0), planeRow(turned.get(), 0, 1)), untouched);
}

TEST(PixelBufferRotate, UprightCopyKeepsFormatAndAttachments) {
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.name);
        PixelBufferPtr from = patterned(48, 30, f);
        cv::PixelBufferSetAttachment(from.get(), cv::kImageBufferYCbCrMatrixKey, cv::kImageBufferYCbCrMatrix_ITU_R_2020);
        cv::PixelBufferSetAttachment(from.get(), cv::kImageBufferTransferFunctionKey,
                                     cv::kImageBufferTransferFunction_SMPTE_ST_2084_PQ);
        // An arbitrary key shows that attachments are copied as a set, not picked from a list of
        // colour keys.
        cv::PixelBufferSetAttachment(from.get(), "SomeOtherKey", "kept too");
        PixelBufferPtr upright(uprightPixelBuffer(from.get(), 270, nullptr));
        ASSERT_NE(upright, nullptr);
        EXPECT_EQ(cv::PixelBufferGetPixelFormatType(upright.get()), f.format);
        EXPECT_EQ(cv::PixelBufferGetWidth(upright.get()), 30u);
        EXPECT_EQ(cv::PixelBufferGetHeight(upright.get()), 48u);
        // The caller owns the copy's single reference, and the source's count is unchanged, so
        // this call neither consumes nor keeps the source.
        EXPECT_EQ(cv::PixelBufferGetRetainCount(upright.get()), 1);
        EXPECT_EQ(cv::PixelBufferGetRetainCount(from.get()), 1);
        EXPECT_EQ(turnedMismatch(from.get(), upright.get(), 270, f), "");
        EXPECT_EQ(cv::PixelBufferGetAttachment(upright.get(), cv::kImageBufferYCbCrMatrixKey),
                  cv::kImageBufferYCbCrMatrix_ITU_R_2020);
        EXPECT_EQ(cv::PixelBufferGetAttachment(upright.get(), cv::kImageBufferTransferFunctionKey),
                  cv::kImageBufferTransferFunction_SMPTE_ST_2084_PQ);
        // The source was given no primaries, so the copy must not gain any.
        EXPECT_EQ(cv::PixelBufferGetAttachment(upright.get(), cv::kImageBufferColorPrimariesKey), "");
        EXPECT_EQ(cv::PixelBufferGetAttachment(upright.get(), "SomeOtherKey"), "kept too");
    }
}

TEST(PixelBufferRotate, PoolFollowsTheTurnedSizeAndFormat) {
    cv::PixelBufferPool* raw = nullptr;
    struct Step {
        int width, height;
        cv::PixelFormat format;
        int rotation;
        bool newPool; // the pool is made again for this frame
    };
    // The steps depend on their order, as each one meets the pool left by the one before. 64x36 by
    // 90 and 36x64 by 180 both come out as 36x64, so the pool stays. 80x36 comes out as 36x80 by
    // 90 and as 80x36 by 180, so the last step needs a new pool though the source size is the
    // same.
    const Step steps[] = {
        {64, 36, cv::kPixelFormat420v, 90, true},   {64, 36, cv::kPixelFormat420v, 90, false},
        {36, 64, cv::kPixelFormat420v, 180, false}, // the same turned size
        {64, 36, cv::kPixelFormat420f, 90, true},   {80, 36, cv::kPixelFormat420f, 90, true},
        {80, 36, cv::kPixelFormat420f, 180, true},
    };
    const Format* formats[] = {&kFormats[0], &kFormats[1]};
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::Message() << s.width << "x" << s.height << " by " << s.rotation);
        const Format& f = *formats[s.format == cv::kPixelFormat420v ? 0 : 1];
        PixelBufferPtr from = patterned(s.width, s.height, f);
        cv::PixelBufferPool* before = raw;
        // The extra reference keeps the old pool alive across the call. Otherwise a new pool could
        // be given the freed address, and the pointer comparison below would miss the change.
        if (before) cv::PixelBufferPoolRetain(before);
        PixelBufferPtr upright(uprightPixelBuffer(from.get(), s.rotation, &raw));
        ASSERT_NE(upright, nullptr);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw != before, s.newPool);
        cv::PixelBufferPoolRelease(before);
        const cv::PixelBufferAttributes a = cv::PixelBufferPoolGetPixelBufferAttributes(raw);
        EXPECT_EQ(a.pixelFormat, s.format);
        EXPECT_EQ(static_cast<size_t>(a.width), cv::PixelBufferGetWidth(upright.get()));
        EXPECT_EQ(static_cast<size_t>(a.height), cv::PixelBufferGetHeight(upright.get()));
        EXPECT_EQ(turnedMismatch(from.get(), upright.get(), s.rotation, f), "");
    }
    // The pool kept through the pointer belongs to the caller, who releases it after the last
    // frame.
    cv::PixelBufferPoolRelease(raw);
}

// The frame taps' upright copy: the same exact turn, without the image
// context, keeping the frame's own format label and attachments.
TEST(PixelBufferRotate, FrameTapCopyTurnsQuarterTurnsItself) {
    // Drops any context left by an earlier test, so the check at the end speaks only for the turns
    // made here.
    releaseRenderContextData();
    for (const int rotation : kTurns) {
        SCOPED_TRACE(rotation);
        com::xq::zvm::Light<zvtest::FakeParentSource> source = com::xq::zvm::Light<zvtest::FakeParentSource>::makeNew();
        source->ints[35] = rotation;
        zvtest::TestFrame frame;
        PixelBufferPtr original = patterned(70, 40, kFormats[0]);
        cv::PixelBufferSetAttachment(original.get(), "SomeOtherKey", "kept");
        // The handler gives up the reference it is passed when it replaces the buffer, so it gets
        // one of its own while the test keeps the original for comparison.
        cv::PixelBuffer* pb = cv::PixelBufferRetain(original.get());
        handleCVPixelBuffer(&frame, pb, source.get());
        PixelBufferPtr turned(pb);
        ASSERT_NE(pb, original.get());
        EXPECT_EQ(cv::PixelBufferGetRetainCount(original.get()), 1);
        EXPECT_EQ(cv::PixelBufferGetPixelFormatType(pb), cv::kPixelFormat420v);
        EXPECT_EQ(cv::PixelBufferGetAttachment(pb, "SomeOtherKey"), "kept");
        EXPECT_EQ(turnedMismatch(original.get(), pb, rotation, kFormats[0]), "");
    }
    EXPECT_FALSE(detail::renderContextExists());
}

TEST(PixelBufferRotate, NoMemoryGivesNoCopy) {
    PixelBufferPtr from = patterned(32, 16, kFormats[0]);
    cv::PixelBufferPool* pool = nullptr;
    // One failure is armed before each of the first two calls, with and without a pool. The third
    // call, with the same pool pointer, shows that the earlier failure left it usable.
    cv::detail::failNextAllocations(1);
    EXPECT_EQ(uprightPixelBuffer(from.get(), 90, &pool), nullptr);
    cv::detail::failNextAllocations(1);
    EXPECT_EQ(uprightPixelBuffer(from.get(), 90, nullptr), nullptr);
    PixelBufferPtr upright(uprightPixelBuffer(from.get(), 90, &pool));
    EXPECT_NE(upright, nullptr);
    cv::PixelBufferPoolRelease(pool);
}

} // namespace
