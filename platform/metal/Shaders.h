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
// of the per-fragment path with u evaluated at each pixel centre.
class Bgra8Spans {
public:
    // False when the function or its inputs have no such path. u at the centre
    // of column x is ua + (x + 0.5 - xa) * dudx; columns 0 to width - 1.
    bool prepare(const ShaderFunction& shader, const FragmentInputs& in, float ua, float xa, float dudx, int width);
    // Shades the `count` pixels from column x0 of a row whose v is `v` into
    // `row`, the row's first byte.
    void shade(float v, int x0, int count, uint8_t* row);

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
    bool mHaveTaps = false;
    TapsKey mTapsKey{};
    bool mBiPlanar = false;
    int mWidth = 0;
    Taps mLuma;
    Taps mChroma;
    // R, G and B as ((a0 Y' + a1 Cb) + a2 Cr) + a3 of texel values, scaled
    // to 0..255 with the rounding half added.
    float mColour[12] = {};
    // Each plane's current row pair blended (texel values), padded as the taps index it.
    std::vector<float> mColumns[3];
};

namespace detail {
// Test seam: the widest vector code Bgra8Spans may use where the CPU has it,
// in lanes (16, 8; 1 for none).
void setSpanLanes(int lanes);
} // namespace detail

} // namespace metal
} // namespace zvplatform
