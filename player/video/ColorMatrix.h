#pragma once

#include <cstdint>

#include "platform/corevideo/PixelBuffer.h"
#include "platform/metal/Metal.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The Y'CbCr-to-RGB block the fragment functions read at fragment buffer 0:
// RGB = M x ((Y', Cb, Cr) - offset), samples normalized to [0, 1]. Each
// column holds the R, G, B coefficients of one component, then 0.
struct ColorMatrixBlock {
    float y[4];
    float cb[4];
    float cr[4];
    float offset[4];
};
static_assert(sizeof(ColorMatrixBlock) == 64, "the block is 64 bytes");

// Matrix types (outlet key 1187): standard x range x bit depth.
enum ColorMatrixType : int {
    kBt601Video8 = 0,
    kBt709Video8 = 1,
    kBt2020Video8 = 2,
    kBt601Full8 = 3,
    kBt709Full8 = 4,
    kBt2020Full8 = 5,
    kBt601Video10 = 6,
    kBt709Video10 = 7,
    kBt2020Video10 = 8,
    kBt601Full10 = 9,
    kBt709Full10 = 10,
    kBt2020Full10 = 11,
};

// The constant blocks, made once per process on first use.
const ColorMatrixBlock* getYUVtoRGBBt601VideoRange8bit();
const ColorMatrixBlock* getYUVtoRGBBt709VideoRange8bit();
const ColorMatrixBlock* getYUVtoRGBBt2020VideoRange8bit();
const ColorMatrixBlock* getYUVtoRGBBt601FullRange8bit();
const ColorMatrixBlock* getYUVtoRGBBt709FullRange8bit();
const ColorMatrixBlock* getYUVtoRGBBt2020FullRange8bit();
const ColorMatrixBlock* getYUVtoRGBBt601VideoRange10bit();
const ColorMatrixBlock* getYUVtoRGBBt709VideoRange10bit();
const ColorMatrixBlock* getYUVtoRGBBt2020VideoRange10bit();
const ColorMatrixBlock* getYUVtoRGBBt601FullRange10bit();
const ColorMatrixBlock* getYUVtoRGBBt709FullRange10bit();
const ColorMatrixBlock* getYUVtoRGBBt2020FullRange10bit();

// Copies the 64-byte block of type into out; a type outside 0..11 gives
// type 1 (BT.709, video range, 8 bits).
void getYUVTORGBColorConverMatrix(int type, void* out);

// The matrix type for a pixel buffer's format and YCbCr-matrix attachment;
// 1 for null.
int getColorMatrixType(const zvplatform::corevideo::PixelBuffer* pb);
// 1 for the full-range formats ("420f", "f420", "xf20"), else 0.
int getColorRange(const zvplatform::corevideo::PixelBuffer* pb);
// A BT.2020 matrix or primaries, or a PQ or HLG transfer function.
bool isHDR(const zvplatform::corevideo::PixelBuffer* pb);
bool isHLG(const zvplatform::corevideo::PixelBuffer* pb);

int getBitsCount(zvplatform::corevideo::PixelFormat pixelFormat);
int getBitsCount(zvplatform::metal::PixelFormat format);
// The colour-attachment format for a luma texture format: RGBA16Float for
// 16-bit and 10-bit textures, else BGRA8Unorm.
zvplatform::metal::PixelFormat getPiplineStateColorAttachmentFmt(zvplatform::metal::PixelFormat format);
zvplatform::metal::PixelFormat getYMTTextureFormatFromPixelBuffer(zvplatform::corevideo::PixelFormat pixelFormat);
zvplatform::metal::PixelFormat getUVMTTextureFormatFromPixelBuffer(zvplatform::corevideo::PixelFormat pixelFormat);

// Per-component scales (sY, sCb, sCr).
struct ComponentScales {
    double y;
    double cb;
    double cr;
};
// The three columns (for Y', Cb, Cr) of a Y'CbCr-to-RGB matrix: Y' column
// 1/sY; Cb column (0, -Kb(2-2Kb)/(Kg sCb), (2-2Kb)/sCb); Cr column
// ((2-2Kr)/sCr, -Kr(2-2Kr)/(Kg sCr), 0).
void getYUVtoRGBMatrix(double kr, double kg, double kb, const ComponentScales& scales, double columns[3][3]);
// The inverse, as columns for R, G, B: with L = Kr R + Kg G + Kb B,
// Y' = L sY, Cb = (B - L)/(2 - 2Kb) sCb, Cr = (R - L)/(2 - 2Kr) sCr.
void getRGBtoYUVMatrix(double kr, double kg, double kb, const ComponentScales& scales, double columns[3][3]);

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
