/*
 * Tests the functions that choose a YUV-to-RGB matrix for a pixel buffer and derive texture
 * formats, bit depths, range and HDR flags. The matrices are checked against fixed numbers and by
 * undoing a forward conversion; the selection functions are checked through tables of inputs and
 * expected results. The type numbers link both halves: getColorMatrixType yields them from a
 * buffer and getYUVTORGBColorConverMatrix turns them into a block.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/corevideo/PixelBuffer.h"
#include "player/video/ColorMatrix.h"
#include "tests/video/VideoTestUtil.h"

namespace {

using namespace com::xq::zvm::player;
namespace cv = zvplatform::corevideo;
namespace mtl = zvplatform::metal;
using zvtest::PixelBufferPtr;

// The 0xAB fill makes a field that the call leaves unwritten show up as a wrong value, where
// zeroed memory could pass as a correct 0.
ColorMatrixBlock blockOf(int type) {
    ColorMatrixBlock b;
    std::memset(&b, 0xAB, sizeof(b));
    getYUVTORGBColorConverMatrix(type, &b);
    return b;
}

bool sameBlock(const ColorMatrixBlock& a, const ColorMatrixBlock& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

TEST(ColorMatrix, Bt709VideoRangeBlockMatchesThePublishedCoefficients) {
    const ColorMatrixBlock b = blockOf(kBt709Video8);
    const float expected[16] = {1.164384f, 1.164384f, 1.164384f, 0.0f, 0.0f, -0.213249f, 2.112402f, 0.0f,
                                1.792741f, -0.532909f, 0.0f,     0.0f, 0.062745f, 0.5f, 0.5f,      0.0f};
    // Reads the block as 16 consecutive floats: four each for y, cb, cr and offset. The 1.164384
    // is 255/219 and the 0.062745 is 16/255.
    const float* got = &b.y[0];
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(got[i], expected[i], 2e-6) << "float " << i;
}

// Each block inverts its standard's RGB-to-Y'CbCr conversion at its range
// and depth: colours quantized as a decoder would deliver them come back.
TEST(ColorMatrix, EveryBlockInvertsItsStandardsForwardConversion) {
    struct Standard {
        double kr, kb;
    };
    // In the order of type % 3: BT.601, BT.709, BT.2020. The green weight is whatever remains of
    // 1.
    const Standard standards[3] = {{0.299, 0.114}, {0.2126, 0.0722}, {0.2627, 0.0593}};
    const double colours[][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}, {0, 0, 0}, {0.25, 0.5, 0.75}};
    for (int type = 0; type < 12; ++type) {
        SCOPED_TRACE(type);
        // Types run in steps of three: 0-2 video and 3-5 full range at 8 bits, then 6-11 the same
        // at 10 bits. Type 7 gives 7 % 3 = 1 and 7 % 6 = 1, so BT.709 video range at 10 bits.
        const Standard s = standards[type % 3];
        const bool full = (type % 6) >= 3;
        const bool ten = type >= 6;
        const double max = ten ? 1023.0 : 255.0;
        ComponentScales scales{1.0, 1.0, 1.0};
        double yOff = 0.0;
        if (!full) {
            // Video range luma spans codes 16 to 235 at 8 bits and 64 to 940 at 10, so 219 and 876
            // steps; chroma spans 224 and 896.
            scales = ten ? ComponentScales{876 / 1023.0, 896 / 1023.0, 896 / 1023.0}
                         : ComponentScales{219 / 255.0, 224 / 255.0, 224 / 255.0};
            yOff = ten ? 64 / 1023.0 : 16 / 255.0;
        }
        double fwd[3][3];
        getRGBtoYUVMatrix(s.kr, 1 - s.kr - s.kb, s.kb, scales, fwd);
        const ColorMatrixBlock b = blockOf(type);
        for (const auto& rgb : colours) {
            double yuv[3];
            // fwd is indexed by input channel first and output component second, so fwd[0] holds
            // what red adds to Y, Cb and Cr.
            for (int r = 0; r < 3; ++r) yuv[r] = fwd[0][r] * rgb[0] + fwd[1][r] * rgb[1] + fwd[2][r] * rgb[2];
            // Shifts, then rounds to whole codes: video range white at 8 bits has yuv[0] = 219/255
            // and lands on 235/255. Chroma is centred on 0.5.
            const double sample[3] = {std::round((yuv[0] + yOff) * max) / max, std::round((yuv[1] + 0.5) * max) / max,
                                      std::round((yuv[2] + 0.5) * max) / max};
            const double d[3] = {sample[0] - b.offset[0], sample[1] - b.offset[1], sample[2] - b.offset[2]};
            for (int c = 0; c < 3; ++c) {
                const double out = b.y[c] * d[0] + b.cb[c] * d[1] + b.cr[c] * d[2];
                // Rounding loses up to half a code per component, which the matrix can enlarge;
                // the allowance of 2.5 codes is about 0.0098 at 8 bits and 0.0024 at 10.
                EXPECT_NEAR(out, rgb[c], 2.5 / max) << "channel " << c;
            }
        }
    }
}

TEST(ColorMatrix, FullRangeBlocksAreTheSameAtBothDepthsAndUnknownTypesGiveBt709Video) {
    EXPECT_TRUE(sameBlock(*getYUVtoRGBBt601FullRange8bit(), *getYUVtoRGBBt601FullRange10bit()));
    EXPECT_TRUE(sameBlock(*getYUVtoRGBBt709FullRange8bit(), *getYUVtoRGBBt709FullRange10bit()));
    EXPECT_TRUE(sameBlock(*getYUVtoRGBBt2020FullRange8bit(), *getYUVtoRGBBt2020FullRange10bit()));
    EXPECT_FALSE(sameBlock(*getYUVtoRGBBt709VideoRange8bit(), *getYUVtoRGBBt709VideoRange10bit()));
    for (int type : {12, -1, 1000}) {
        EXPECT_TRUE(sameBlock(blockOf(type), *getYUVtoRGBBt709VideoRange8bit())) << type;
    }
    EXPECT_TRUE(sameBlock(blockOf(kBt2020Full10), *getYUVtoRGBBt2020FullRange10bit()));
}

PixelBufferPtr buffer(cv::PixelFormat format) {
    cv::PixelBuffer* pb = nullptr;
    EXPECT_EQ(cv::PixelBufferCreate(16, 16, format, &pb), 0);
    return PixelBufferPtr(pb);
}

TEST(ColorMatrix, MatrixTypeByFormatAndMatrixAttachment) {
    const char* kNone = nullptr;
    const char* attachments[5] = {kNone, cv::kImageBufferYCbCrMatrix_ITU_R_601_4, cv::kImageBufferYCbCrMatrix_ITU_R_709_2,
                                  cv::kImageBufferYCbCrMatrix_ITU_R_2020, cv::kImageBufferYCbCrMatrix_SMPTE_240M_1995};
    struct Row {
        cv::PixelFormat format;
        int types[5];
    };
    // Columns follow attachments. No attachment gives the BT.709 type of the format's range and
    // depth. SMPTE 240M does too, except for the 8-bit full range formats, where type 1 is
    // expected instead of 4. BGRA gives 1 throughout.
    const Row rows[] = {
        {cv::kPixelFormat420v, {1, 0, 1, 2, 1}}, {cv::kPixelFormaty420, {1, 0, 1, 2, 1}},
        {cv::kPixelFormat420f, {4, 3, 4, 5, 1}}, {cv::kPixelFormatf420, {4, 3, 4, 5, 1}},
        {cv::kPixelFormatx420, {7, 6, 7, 8, 7}}, {cv::kPixelFormatxf20, {10, 9, 10, 11, 10}},
        {cv::kPixelFormatBGRA, {1, 1, 1, 1, 1}},
    };
    for (const Row& row : rows) {
        PixelBufferPtr pb = buffer(row.format);
        for (int i = 0; i < 5; ++i) {
            // The buffer is reused across columns, so each call has to replace the previous value;
            // the null column comes first, while nothing is attached.
            cv::PixelBufferSetAttachment(pb.get(), cv::kImageBufferYCbCrMatrixKey, attachments[i]);
            EXPECT_EQ(getColorMatrixType(pb.get()), row.types[i]) << std::hex << row.format << " column " << i;
        }
    }
    EXPECT_EQ(getColorMatrixType(nullptr), 1);
}

TEST(ColorMatrix, RangeAndHdrDetection) {
    EXPECT_EQ(getColorRange(nullptr), 0);
    for (cv::PixelFormat f : {cv::kPixelFormat420f, cv::kPixelFormatf420, cv::kPixelFormatxf20}) {
        EXPECT_EQ(getColorRange(buffer(f).get()), 1);
    }
    for (cv::PixelFormat f : {cv::kPixelFormat420v, cv::kPixelFormaty420, cv::kPixelFormatx420, cv::kPixelFormatBGRA}) {
        EXPECT_EQ(getColorRange(buffer(f).get()), 0);
    }

    struct Case {
        const char* key;
        const char* value;
        bool hdr;
        bool hlg;
    };
    const Case cases[] = {
        {cv::kImageBufferYCbCrMatrixKey, cv::kImageBufferYCbCrMatrix_ITU_R_709_2, false, false},
        {cv::kImageBufferYCbCrMatrixKey, cv::kImageBufferYCbCrMatrix_ITU_R_2020, true, false},
        {cv::kImageBufferColorPrimariesKey, cv::kImageBufferColorPrimaries_ITU_R_2020, true, false},
        {cv::kImageBufferColorPrimariesKey, cv::kImageBufferColorPrimaries_P3_D65, false, false},
        {cv::kImageBufferTransferFunctionKey, cv::kImageBufferTransferFunction_SMPTE_ST_2084_PQ, true, false},
        {cv::kImageBufferTransferFunctionKey, cv::kImageBufferTransferFunction_ITU_R_2100_HLG, true, true},
    };
    for (const Case& c : cases) {
        PixelBufferPtr pb = buffer(cv::kPixelFormat420v);
        // Starts from a BT.709 matrix. The matrix cases overwrite it, while the others leave it in
        // place, so their HDR result must come from primaries or transfer function alone.
        cv::PixelBufferSetAttachment(pb.get(), cv::kImageBufferYCbCrMatrixKey, cv::kImageBufferYCbCrMatrix_ITU_R_709_2);
        cv::PixelBufferSetAttachment(pb.get(), c.key, c.value);
        EXPECT_EQ(isHDR(pb.get()), c.hdr) << c.value;
        EXPECT_EQ(isHLG(pb.get()), c.hlg) << c.value;
    }
    EXPECT_FALSE(isHDR(nullptr));
    EXPECT_FALSE(isHLG(nullptr));
}

TEST(ColorMatrix, TextureAndAttachmentFormats) {
    struct Row {
        cv::PixelFormat format;
        mtl::PixelFormat luma;
        mtl::PixelFormat chroma;
        int bits;
    };
    // Planar formats keep Cb and Cr in separate planes, so their chroma texture has one channel
    // where the biplanar ones need two. The 10-bit formats use 16-bit textures yet count as 10
    // bits.
    const Row rows[] = {
        {cv::kPixelFormat420v, mtl::kPixelFormatR8Unorm, mtl::kPixelFormatRG8Unorm, 8},
        {cv::kPixelFormat420f, mtl::kPixelFormatR8Unorm, mtl::kPixelFormatRG8Unorm, 8},
        {cv::kPixelFormaty420, mtl::kPixelFormatR8Unorm, mtl::kPixelFormatR8Unorm, 8},
        {cv::kPixelFormatf420, mtl::kPixelFormatR8Unorm, mtl::kPixelFormatR8Unorm, 8},
        {cv::kPixelFormatx420, mtl::kPixelFormatR16Unorm, mtl::kPixelFormatRG16Unorm, 10},
        {cv::kPixelFormatxf20, mtl::kPixelFormatR16Unorm, mtl::kPixelFormatRG16Unorm, 10},
        {cv::kPixelFormatBGRA, mtl::kPixelFormatR8Unorm, mtl::kPixelFormatRG8Unorm, 8},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(getYMTTextureFormatFromPixelBuffer(r.format), r.luma);
        EXPECT_EQ(getUVMTTextureFormatFromPixelBuffer(r.format), r.chroma);
        EXPECT_EQ(getBitsCount(r.format), r.bits);
    }
    EXPECT_EQ(getBitsCount(cv::makePixelFormat('R', 'G', 'h', 'A')), 10);
    EXPECT_EQ(getBitsCount(cv::makePixelFormat('l', '1', '0', 'r')), 10);

    struct Metal {
        mtl::PixelFormat f;
        int bits;
        mtl::PixelFormat attachment;
    };
    // The attachment does not follow from the bit count alone: RGBA16Float counts as 8 here and
    // still keeps a float attachment.
    const Metal metals[] = {
        {mtl::kPixelFormatR8Unorm, 8, mtl::kPixelFormatBGRA8Unorm},
        {mtl::kPixelFormatR16Unorm, 16, mtl::kPixelFormatRGBA16Float},
        {mtl::kPixelFormatRG8Unorm, 8, mtl::kPixelFormatBGRA8Unorm},
        {mtl::kPixelFormatRG16Unorm, 16, mtl::kPixelFormatRGBA16Float},
        {mtl::kPixelFormatBGRA8Unorm, 8, mtl::kPixelFormatBGRA8Unorm},
        {mtl::kPixelFormatRGB10A2Unorm, 10, mtl::kPixelFormatRGBA16Float},
        {mtl::kPixelFormatRGBA16Float, 8, mtl::kPixelFormatRGBA16Float},
    };
    for (const Metal& m : metals) {
        EXPECT_EQ(getBitsCount(m.f), m.bits) << m.f;
        EXPECT_EQ(getPiplineStateColorAttachmentFmt(m.f), m.attachment) << m.f;
    }
}

} // namespace
