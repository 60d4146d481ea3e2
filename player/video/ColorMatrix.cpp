/*
 * Builds the constant colour-conversion blocks for the fragment functions and picks the one that
 * suits a pixel buffer. getColorMatrixType turns a buffer's pixel format and matrix attachment
 * into a type from 0 to 11, and getYUVTORGBColorConverMatrix copies that type's block out. The
 * blocks come from makeBlock, which feeds a standard's luma weights and a range's scales to
 * getYUVtoRGBMatrix. The other functions read HDR signs or map pixel formats to texture formats
 * and bit depths. The only state kept is the blocks themselves.
 */
#include "player/video/ColorMatrix.h"

#include <cstring>
#include <string>
#include <strings.h>

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace cv = zvplatform::corevideo;
namespace mtl = zvplatform::metal;

namespace {

// The green weight is not stored because the three weights add up to 1: makeBlock derives it, for
// BT.601 as 1 - 0.299 - 0.114 = 0.587.
struct LumaWeights {
    double kr;
    double kb;
};
constexpr LumaWeights kBt601{0.299, 0.114};
constexpr LumaWeights kBt709{0.2126, 0.0722};
constexpr LumaWeights kBt2020{0.2627, 0.0593};

// For BT.601 in 8-bit video range the Y' column becomes 255/219 = 1.164, Cr adds 1.402 x 255/224 =
// 1.596 to red, and Cb adds 1.772 x 255/224 = 2.017 to blue.
ColorMatrixBlock makeBlock(LumaWeights w, bool fullRange, bool tenBit) {
    ComponentScales scales{1.0, 1.0, 1.0};
    double yOffset = 0.0;
    // Video-range luma runs from code 16 to 235 at 8 bits, which is 219 steps, and from 64 to 940
    // at 10 bits, which is 876. Full range keeps the scales at 1 and the luma offset at 0.
    if (!fullRange) {
        if (tenBit) {
            scales = {876.0 / 1023.0, 896.0 / 1023.0, 896.0 / 1023.0};
            yOffset = 64.0 / 1023.0;
        } else {
            scales = {219.0 / 255.0, 224.0 / 255.0, 224.0 / 255.0};
            yOffset = 16.0 / 255.0;
        }
    }
    double columns[3][3];
    getYUVtoRGBMatrix(w.kr, 1.0 - w.kr - w.kb, w.kb, scales, columns);
    ColorMatrixBlock block{};
    // These pointers alias the first three arrays of the block, so the loop fills it in place. The
    // fourth float stays 0 and pads each column to 16 bytes, the column stride of a Metal
    // float3x3.
    float* out[3] = {block.y, block.cb, block.cr};
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) out[c][r] = static_cast<float>(columns[c][r]);
        out[c][3] = 0.0f;
    }
    block.offset[0] = static_cast<float>(yOffset);
    // Chroma is stored around the middle of its range, so one half is taken off in both ranges.
    block.offset[1] = 0.5f;
    block.offset[2] = 0.5f;
    block.offset[3] = 0.0f;
    return block;
}

bool sameText(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

std::string attachment(const cv::PixelBuffer* pb, const char* key) { return cv::PixelBufferGetAttachment(pb, key); }

} // namespace

// The function-local static is initialised once even if several threads make the first call
// together. The returned pointer stays valid afterwards, and callers must not free it.
#define ZV_COLOR_BLOCK(name, weights, full, ten)                                                                    \
    const ColorMatrixBlock* name() {                                                                                \
        static const ColorMatrixBlock block = makeBlock(weights, full, ten);                                        \
        return &block;                                                                                              \
    }
ZV_COLOR_BLOCK(getYUVtoRGBBt601VideoRange8bit, kBt601, false, false)
ZV_COLOR_BLOCK(getYUVtoRGBBt709VideoRange8bit, kBt709, false, false)
ZV_COLOR_BLOCK(getYUVtoRGBBt2020VideoRange8bit, kBt2020, false, false)
ZV_COLOR_BLOCK(getYUVtoRGBBt601FullRange8bit, kBt601, true, false)
ZV_COLOR_BLOCK(getYUVtoRGBBt709FullRange8bit, kBt709, true, false)
ZV_COLOR_BLOCK(getYUVtoRGBBt2020FullRange8bit, kBt2020, true, false)
ZV_COLOR_BLOCK(getYUVtoRGBBt601VideoRange10bit, kBt601, false, true)
ZV_COLOR_BLOCK(getYUVtoRGBBt709VideoRange10bit, kBt709, false, true)
ZV_COLOR_BLOCK(getYUVtoRGBBt2020VideoRange10bit, kBt2020, false, true)
ZV_COLOR_BLOCK(getYUVtoRGBBt601FullRange10bit, kBt601, true, true)
ZV_COLOR_BLOCK(getYUVtoRGBBt709FullRange10bit, kBt709, true, true)
ZV_COLOR_BLOCK(getYUVtoRGBBt2020FullRange10bit, kBt2020, true, true)
#undef ZV_COLOR_BLOCK

void getYUVTORGBColorConverMatrix(int type, void* out) {
    if (!out) return;
    using Getter = const ColorMatrixBlock* (*)();
    // The order must follow ColorMatrixType: the standard (0 to 2), plus 3 for full range, plus 6
    // for 10 bits. BT.709 in full range at 10 bits is therefore 1 + 3 + 6 = 10.
    static const Getter kGetters[12] = {
        getYUVtoRGBBt601VideoRange8bit,  getYUVtoRGBBt709VideoRange8bit,  getYUVtoRGBBt2020VideoRange8bit,
        getYUVtoRGBBt601FullRange8bit,   getYUVtoRGBBt709FullRange8bit,   getYUVtoRGBBt2020FullRange8bit,
        getYUVtoRGBBt601VideoRange10bit, getYUVtoRGBBt709VideoRange10bit, getYUVtoRGBBt2020VideoRange10bit,
        getYUVtoRGBBt601FullRange10bit,  getYUVtoRGBBt709FullRange10bit,  getYUVtoRGBBt2020FullRange10bit,
    };
    const Getter getter = (type >= 0 && type < 12) ? kGetters[type] : getYUVtoRGBBt709VideoRange8bit;
    std::memcpy(out, getter(), sizeof(ColorMatrixBlock));
}

int getColorMatrixType(const cv::PixelBuffer* pb) {
    if (!pb) return kBt709Video8;
    const cv::PixelFormat f = cv::PixelBufferGetPixelFormatType(pb);
    // Types for: no attachment, BT.601, BT.709, BT.2020, another attachment.
    int row[5];
    switch (f) {
    case cv::kPixelFormat420v:
    case cv::kPixelFormaty420: {
        const int r[5] = {1, 0, 1, 2, 1};
        std::memcpy(row, r, sizeof(row));
        break;
    }
    case cv::kPixelFormat420f:
    case cv::kPixelFormatf420: {
        const int r[5] = {4, 3, 4, 5, 1};
        std::memcpy(row, r, sizeof(row));
        break;
    }
    case cv::kPixelFormatx420: {
        const int r[5] = {7, 6, 7, 8, 7};
        std::memcpy(row, r, sizeof(row));
        break;
    }
    case cv::kPixelFormatxf20: {
        const int r[5] = {10, 9, 10, 11, 10};
        std::memcpy(row, r, sizeof(row));
        break;
    }
    default:
        return kBt709Video8;
    }
    const std::string m = attachment(pb, cv::kImageBufferYCbCrMatrixKey);
    if (m.empty()) return row[0];
    if (sameText(m, cv::kImageBufferYCbCrMatrix_ITU_R_601_4)) return row[1];
    if (sameText(m, cv::kImageBufferYCbCrMatrix_ITU_R_709_2)) return row[2];
    if (sameText(m, cv::kImageBufferYCbCrMatrix_ITU_R_2020)) return row[3];
    return row[4];
}

int getColorRange(const cv::PixelBuffer* pb) {
    if (!pb) return 0;
    switch (cv::PixelBufferGetPixelFormatType(pb)) {
    case cv::kPixelFormat420f:
    case cv::kPixelFormatf420:
    case cv::kPixelFormatxf20:
        return 1;
    default:
        return 0;
    }
}

// One sign is enough and the pixel format plays no part, so an 8-bit buffer with BT.2020 primaries
// counts as HDR too.
bool isHDR(const cv::PixelBuffer* pb) {
    if (!pb) return false;
    const std::string transfer = attachment(pb, cv::kImageBufferTransferFunctionKey);
    return sameText(attachment(pb, cv::kImageBufferYCbCrMatrixKey), cv::kImageBufferYCbCrMatrix_ITU_R_2020) ||
           sameText(attachment(pb, cv::kImageBufferColorPrimariesKey), cv::kImageBufferColorPrimaries_ITU_R_2020) ||
           sameText(transfer, cv::kImageBufferTransferFunction_SMPTE_ST_2084_PQ) ||
           sameText(transfer, cv::kImageBufferTransferFunction_ITU_R_2100_HLG);
}

bool isHLG(const cv::PixelBuffer* pb) {
    return pb && sameText(attachment(pb, cv::kImageBufferTransferFunctionKey),
                          cv::kImageBufferTransferFunction_ITU_R_2100_HLG);
}

int getBitsCount(cv::PixelFormat pixelFormat) {
    switch (pixelFormat) {
    case cv::makePixelFormat('R', 'G', 'h', 'A'):
    case cv::makePixelFormat('l', '1', '0', 'r'):
    case cv::kPixelFormatx420:
    case cv::kPixelFormatxf20:
        return 10;
    default:
        return 8;
    }
}

int getBitsCount(mtl::PixelFormat format) {
    switch (format) {
    case mtl::kPixelFormatR16Unorm:
    case mtl::kPixelFormatRG16Unorm:
        return 16;
    case mtl::kPixelFormatRGB10A2Unorm:
        return 10;
    default:
        return 8;
    }
}

mtl::PixelFormat getPiplineStateColorAttachmentFmt(mtl::PixelFormat format) {
    switch (format) {
    case mtl::kPixelFormatR16Unorm:
    case mtl::kPixelFormatRG16Unorm:
    case mtl::kPixelFormatRGB10A2Unorm:
    case mtl::kPixelFormatRGBA16Float:
        return mtl::kPixelFormatRGBA16Float;
    default:
        return mtl::kPixelFormatBGRA8Unorm;
    }
}

// The 10-bit formats keep each sample in a 16-bit word, so their luma plane needs a 16-bit
// channel.
mtl::PixelFormat getYMTTextureFormatFromPixelBuffer(cv::PixelFormat pixelFormat) {
    return (pixelFormat == cv::kPixelFormatx420 || pixelFormat == cv::kPixelFormatxf20) ? mtl::kPixelFormatR16Unorm
                                                                                          : mtl::kPixelFormatR8Unorm;
}

// "f420" and "y420" hold Cb and Cr in separate planes, so one chroma plane has a single channel.
// The two-plane formats interleave them and need a two-channel texture.
mtl::PixelFormat getUVMTTextureFormatFromPixelBuffer(cv::PixelFormat pixelFormat) {
    switch (pixelFormat) {
    case cv::kPixelFormatf420:
    case cv::kPixelFormaty420:
        return mtl::kPixelFormatR8Unorm;
    case cv::kPixelFormatx420:
    case cv::kPixelFormatxf20:
        return mtl::kPixelFormatRG16Unorm;
    default:
        return mtl::kPixelFormatRG8Unorm;
    }
}

// The green terms come from solving L = Kr R + Kg G + Kb B for G. That makes kg and the three
// scales divisors, which must not be 0.
void getYUVtoRGBMatrix(double kr, double kg, double kb, const ComponentScales& s, double columns[3][3]) {
    columns[0][0] = columns[0][1] = columns[0][2] = 1.0 / s.y;
    columns[1][0] = 0.0;
    columns[1][1] = -kb * (2.0 - 2.0 * kb) / (kg * s.cb);
    columns[1][2] = (2.0 - 2.0 * kb) / s.cb;
    columns[2][0] = (2.0 - 2.0 * kr) / s.cr;
    columns[2][1] = -kr * (2.0 - 2.0 * kr) / (kg * s.cr);
    columns[2][2] = 0.0;
}

void getRGBtoYUVMatrix(double kr, double kg, double kb, const ComponentScales& s, double columns[3][3]) {
    // Rows: Y', Cb, Cr as functions of (R, G, B); stored as the columns for R, G, B.
    const double rows[3][3] = {
        {kr * s.y, kg * s.y, kb * s.y},
        {-kr / (2.0 - 2.0 * kb) * s.cb, -kg / (2.0 - 2.0 * kb) * s.cb, (1.0 - kb) / (2.0 - 2.0 * kb) * s.cb},
        {(1.0 - kr) / (2.0 - 2.0 * kr) * s.cr, -kg / (2.0 - 2.0 * kr) * s.cr, -kb / (2.0 - 2.0 * kr) * s.cr},
    };
    // Transposes the rows into columns[c][r], the layout getYUVtoRGBMatrix uses as well.
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) columns[c][r] = rows[r][c];
    }
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
