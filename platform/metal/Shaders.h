#pragma once

#include <string>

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

} // namespace metal
} // namespace zvplatform
