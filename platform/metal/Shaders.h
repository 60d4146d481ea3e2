#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/metal/Metal.h"

namespace zvplatform {
namespace metal {

// What a fragment function reads: fragment buffer 0 (the 64-byte colour
// matrix: three float4 columns for Y', Cb, Cr and a float4 offset), the
// first float of the fragment bytes at indexes 0 and 1, sampler 0 and
// textures 0 to 2 (null when not bound).
struct FragmentInputs {
    const float* matrix = nullptr;
    const float* bytes[2] = {nullptr, nullptr};
    bool linear = false;
    const Texture* textures[3] = {nullptr, nullptr, nullptr};
};

// One of our shader functions. A fragment function shades `count`
// fragments of one row, the first at texture coordinate (u, v), each next
// one (du, dv) further, writing RGBA floats to out0 and, for functions with
// two outputs, to out1.
struct ShaderFunction {
    const char* name;
    bool isVertex;
    int outputs;
    void (*shade)(const FragmentInputs& in, float u, float v, float du, float dv, int count, float* out0,
                  float* out1);
};

// The shader named so, or null.
const ShaderFunction* findShader(const std::string& name);

// The sample of texture t at (u, v), clamped to the edge (texel centres at
// half-integers), nearest or bilinear.
void sampleTexture(const Texture& t, bool linear, float u, float v, float out[4]);

// The colour functions over 8-bit planes ("yuv_rgb" with three R8 planes,
// "nv12_rgb" with R8 and RG8) into a BGRA8 target, for triangles whose u
// depends on x alone and v on y alone: the texel columns and weights of each
// target column are found once a triangle, each row's plane rows blended once
// a texel, and whole blocks of pixels converted at a time. The result is that
// of the per-fragment path with u evaluated at each pixel centre; where the
// CPU has AVX2 and the matrix fits, 16-bit fixed-point code gives it within 1
// per channel (the floating-point code stays for the rest).
class Bgra8Spans {
public:
    // False when the function or its inputs have no such path. u at the centre
    // of column x is ua + (x + 0.5 - xa) * dudx; columns 0 to width - 1.
    bool prepare(const ShaderFunction& shader, const FragmentInputs& in, float ua, float xa, float dudx, int width);
    // Shades the `count` pixels from column x0 of a row whose v is `v` into
    // `row`, the row's first byte.
    void shade(float v, int x0, int count, uint8_t* row);
    // Whether the last prepare() chose the fixed-point code.
    bool fixedPoint() const { return mFixed; }

    // The taps of one plane along the target row, one entry a column (a
    // multiple of 16 of them): the left texel k (with one replicated texel
    // before and after the plane, so k + 1 is the right one) and its weight;
    // per block of 8 columns the lowest k and whether all lie within 8 of it.
    struct Taps {
        int planeWidth = 0;
        std::vector<int32_t> k;
        std::vector<float> w;
        std::vector<int32_t> base;
        std::vector<uint8_t> near;
        std::vector<int32_t> base16; // the same per block of 16 columns, within 16
        std::vector<uint8_t> near16;
        // For the fixed-point code: k and the weight as Q15, a weight within
        // 2^-11 of either texel snapped to it; per block of 8 columns the lowest
        // k and the byte shuffle picking each column's 16-bit texel k - base;
        // per block of 16 columns the kTaps* flags.
        std::vector<int32_t> kq;
        std::vector<int16_t> wq;
        std::vector<int32_t> baseq;
        std::vector<uint8_t> shuffle;
        std::vector<uint8_t> shuffle1; // the same for texel k + 1 (blocks flagged kTapsNearPair)
        std::vector<uint8_t> flags16;
        int fullBlocks = 0;    // the blocks of 16 wholly inside the target's width
        uint8_t flagsAll = 0;  // the flags all of them have
    };
    enum : uint8_t {
        kTapsConsecutive = 1, // k = base + i for the block's 16 columns
        kTapsUnweighted = 2,  // every weight 0 in Q15
        kTapsNear = 4,        // both blocks of 8 near
        kTapsNearPair = 8,    // both blocks of 8 within 7 of their base for k + 1 as well
        kTapsInPlane = 16,    // every k within the plane (1 to its width)
    };

private:
    void blendRows(int plane, float v, int lo, int hi);

    struct TapsKey {
        bool linear;
        float ua, xa, dudx;
        int width, lumaWidth, chromaWidth;
        bool operator==(const TapsKey& o) const {
            return linear == o.linear && ua == o.ua && xa == o.xa && dudx == o.dudx && width == o.width &&
                   lumaWidth == o.lumaWidth && chromaWidth == o.chromaWidth;
        }
    };

    FragmentInputs mIn;
    // The taps of the last two mappings (the two triangles of a quad), the
    // one in use at mCurrent.
    struct TapsEntry {
        bool valid = false;
        TapsKey key{};
        Taps luma;
        Taps chroma;
    };
    TapsEntry mTaps[2];
    int mCurrent = 0;
    bool mBiPlanar = false;
    int mWidth = 0;
    // R, G and B as ((a0 Y' + a1 Cb) + a2 Cr) + a3 of texel values, scaled
    // to 0..255 with the rounding half added.
    float mColour[12] = {};
    // Each plane's current row pair blended (texel values), padded as the taps index it.
    std::vector<float> mColumns[3];

    // The fixed-point form, used where the CPU has the vector code and the
    // colour fits 16 bits: texels blended in Q7, each channel's three
    // coefficients as Q(mShift + 8) and its constant as Q(mShift).
    bool fixedColour();
    bool mFixed = false;
    int mShift = 0;
    int16_t mFixedColour[12] = {};
    std::vector<int16_t> mColumns16[3];
};

namespace detail {
// Test seam: the widest vector code Bgra8Spans may use where the CPU has it,
// in lanes (16, 8; 1 for none).
void setSpanLanes(int lanes);
// Test seam: whether the 8-bit draws may take the fixed-point code (the
// default) or keep to the floating-point code; and whether this CPU has it.
void setSpanFixedPoint(bool allowed);
bool spanFixedPointAvailable();
} // namespace detail

} // namespace metal
} // namespace zvplatform
