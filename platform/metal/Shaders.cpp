#include "platform/metal/Shaders.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace zvplatform {
namespace metal {

namespace {

inline int clampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// Texel coordinates for a sample at u over n texels: the two neighbours and
// the weight of the second (nearest: one texel, weight 0).
inline void coordinates(bool linear, float u, int n, int& i0, int& i1, float& w) {
    if (linear) {
        const float x = u * static_cast<float>(n) - 0.5f;
        const float f = std::floor(x);
        w = x - f;
        i0 = clampIndex(static_cast<int>(f), n);
        i1 = clampIndex(static_cast<int>(f) + 1, n);
    } else {
        i0 = i1 = clampIndex(static_cast<int>(std::floor(u * static_cast<float>(n))), n);
        w = 0.0f;
    }
}

// Channel 0 of an R8 texture (the common plane).
inline float sampleR8(const Texture& t, bool linear, float u, float v) {
    int x0, x1, y0, y1;
    float wx, wy;
    coordinates(linear, u, t.width(), x0, x1, wx);
    coordinates(linear, v, t.height(), y0, y1, wy);
    const uint8_t* r0 = t.row(y0);
    if (!linear) return r0[x0] * (1.0f / 255.0f);
    const uint8_t* r1 = t.row(y1);
    const float top = r0[x0] + (r0[x1] - r0[x0]) * wx;
    const float bottom = r1[x0] + (r1[x1] - r1[x0]) * wx;
    return (top + (bottom - top) * wy) * (1.0f / 255.0f);
}

// A plane of 16-bit little-endian 10-bit samples read through an R8 texture
// (two texels a sample): (lo + 256 hi) / 1023.
inline float samplePairs(const Texture& t, bool linear, float u, float v) {
    const int n = std::max(1, t.width() / 2);
    int x0, x1, y0, y1;
    float wx, wy;
    coordinates(linear, u, n, x0, x1, wx);
    coordinates(linear, v, t.height(), y0, y1, wy);
    auto at = [&t](int x, int y) {
        const uint8_t* p = t.row(y) + 2 * x;
        return static_cast<float>(p[0] | (p[1] << 8));
    };
    const float top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * wx;
    const float bottom = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * wx;
    return (top + (bottom - top) * wy) / 1023.0f;
}

inline float sampleChannel(const Texture* t, bool linear, float u, float v, int channel) {
    if (!t) return 0.0f;
    if (channel == 0 && t->pixelFormat() == kPixelFormatR8Unorm) return sampleR8(*t, linear, u, v);
    float out[4];
    sampleTexture(*t, linear, u, v, out);
    return out[channel];
}

enum class Planes { kThree, kBiPlanar, kRgb };

// (Y', Cb, Cr) at (u, v); for kRgb the texture's RGBA.
inline void fetchSample(const FragmentInputs& in, Planes planes, float u, float v, float out[4]) {
    const Texture* t0 = in.textures[0];
    const Texture* t1 = in.textures[1];
    out[3] = 1.0f;
    switch (planes) {
    case Planes::kRgb:
        if (t0) {
            sampleTexture(*t0, in.linear, u, v, out);
        } else {
            out[0] = out[1] = out[2] = 0.0f;
        }
        return;
    case Planes::kThree:
        out[0] = sampleChannel(t0, in.linear, u, v, 0);
        out[1] = sampleChannel(t1, in.linear, u, v, 0);
        out[2] = sampleChannel(in.textures[2], in.linear, u, v, 0);
        return;
    case Planes::kBiPlanar:
        if (t1 && t1->pixelFormat() == kPixelFormatR8Unorm && t0 && t0->pixelFormat() == kPixelFormatR8Unorm) {
            // 10-bit planar samples uploaded into byte textures.
            out[0] = samplePairs(*t0, in.linear, u, v);
            out[1] = samplePairs(*t1, in.linear, u, v);
            out[2] = in.textures[2] ? samplePairs(*in.textures[2], in.linear, u, v) : 0.0f;
            return;
        }
        out[0] = sampleChannel(t0, in.linear, u, v, 0);
        if (t1) {
            float c[4];
            sampleTexture(*t1, in.linear, u, v, c);
            out[1] = c[0];
            out[2] = c[1];
        } else {
            out[1] = out[2] = 0.0f;
        }
        return;
    }
}

// RGB = M x (sample - offset); alpha 1.
inline void toRgb(const float* m, const float s[4], float* rgba) {
    if (!m) {
        rgba[0] = s[0];
        rgba[1] = s[1];
        rgba[2] = s[2];
        rgba[3] = 1.0f;
        return;
    }
    const float y = s[0] - m[12];
    const float cb = s[1] - m[13];
    const float cr = s[2] - m[14];
    rgba[0] = m[0] * y + m[4] * cb + m[8] * cr;
    rgba[1] = m[1] * y + m[5] * cb + m[9] * cr;
    rgba[2] = m[2] * y + m[6] * cb + m[10] * cr;
    rgba[3] = 1.0f;
}

// The texel pair and horizontal weight of each sample of a span over a
// plane of some width.
struct SpanTaps {
    std::vector<int> x0, x1;
    std::vector<float> wx;
};

// A plane's row pair at v blended vertically over the columns a span reads,
// normalized: each sample is then one lerp of two floats.
struct SpanColumns {
    std::vector<float> column; // from texel column `first` on
    int first = 0;
};

// As coordinates() for each sample, in loops free of branches (floor as a
// truncation stepped down where it rounded up) that the compiler vectorizes.
void spanTaps(bool linear, float u, float du, int count, int n, SpanTaps& t) {
    t.x0.resize(static_cast<size_t>(count));
    t.x1.resize(static_cast<size_t>(count));
    t.wx.resize(static_cast<size_t>(count));
    int* x0 = t.x0.data();
    int* x1 = t.x1.data();
    float* w = t.wx.data();
    for (int i = 0; i < count; ++i, u += du) w[i] = u;
    const float fn = static_cast<float>(n);
    const int last = n - 1;
    if (linear) {
        for (int i = 0; i < count; ++i) {
            const float x = w[i] * fn - 0.5f;
            int k = static_cast<int>(x);
            k -= static_cast<float>(k) > x ? 1 : 0;
            w[i] = x - static_cast<float>(k);
            x0[i] = std::min(std::max(k, 0), last);
            x1[i] = std::min(std::max(k + 1, 0), last);
        }
    } else {
        for (int i = 0; i < count; ++i) {
            const float x = w[i] * fn;
            int k = static_cast<int>(x);
            k -= static_cast<float>(k) > x ? 1 : 0;
            x0[i] = x1[i] = std::min(std::max(k, 0), last);
            w[i] = 0.0f;
        }
    }
}

void spanColumns(const Texture& t, bool linear, float v, const SpanTaps& taps, int count, SpanColumns& c) {
    int y0, y1;
    float wy;
    coordinates(linear, v, t.height(), y0, y1, wy);
    // Samples move one way along a span: its ends bound the columns read.
    const int lo = std::min(std::min(taps.x0[0], taps.x1[0]), std::min(taps.x0[count - 1], taps.x1[count - 1]));
    const int hi = std::max(std::max(taps.x0[0], taps.x1[0]), std::max(taps.x0[count - 1], taps.x1[count - 1]));
    c.first = lo;
    c.column.resize(static_cast<size_t>(hi - lo + 1));
    const uint8_t* r0 = t.row(y0) + lo;
    const uint8_t* r1 = t.row(y1) + lo;
    float* out = c.column.data();
    for (int x = 0; x <= hi - lo; ++x) {
        const float top = r0[x];
        out[x] = (top + (static_cast<float>(r1[x]) - top) * wy) * (1.0f / 255.0f);
    }
}

inline float spanSample(const SpanColumns& c, const SpanTaps& t, int i) {
    const float a = c.column[static_cast<size_t>(t.x0[i] - c.first)];
    const float b = c.column[static_cast<size_t>(t.x1[i] - c.first)];
    return a + (b - a) * t.wx[i];
}

// Three 8-bit planes along a row (v constant): the rows are blended once a
// texel, the chroma planes share their taps when their widths match.
void shadeThreeR8Row(const FragmentInputs& in, float u, float v, float du, int count, float* out) {
    if (count <= 0) return;
    thread_local SpanTaps lumaTaps, cbTaps, crOwnTaps;
    thread_local SpanColumns y, cb, cr;
    const Texture& ty = *in.textures[0];
    const Texture& tb = *in.textures[1];
    const Texture& tr = *in.textures[2];
    spanTaps(in.linear, u, du, count, ty.width(), lumaTaps);
    spanTaps(in.linear, u, du, count, tb.width(), cbTaps);
    const SpanTaps* crTaps = &cbTaps;
    if (tr.width() != tb.width()) {
        spanTaps(in.linear, u, du, count, tr.width(), crOwnTaps);
        crTaps = &crOwnTaps;
    }
    spanColumns(ty, in.linear, v, lumaTaps, count, y);
    spanColumns(tb, in.linear, v, cbTaps, count, cb);
    spanColumns(tr, in.linear, v, *crTaps, count, cr);
    static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    const float* m = in.matrix ? in.matrix : kIdentity;
    // Locals: stores to out must not make the compiler reload the matrix.
    const float m0 = m[0], m1 = m[1], m2 = m[2], m4 = m[4], m5 = m[5], m6 = m[6], m8 = m[8], m9 = m[9],
                m10 = m[10], o0 = m[12], o1 = m[13], o2 = m[14];
    for (int i = 0; i < count; ++i, out += 4) {
        const float sy = spanSample(y, lumaTaps, i) - o0;
        const float sb = spanSample(cb, cbTaps, i) - o1;
        const float sr = spanSample(cr, *crTaps, i) - o2;
        out[0] = m0 * sy + m4 * sb + m8 * sr;
        out[1] = m1 * sy + m5 * sb + m9 * sr;
        out[2] = m2 * sy + m6 * sb + m10 * sr;
        out[3] = 1.0f;
    }
}

template <Planes P>
void shadeColour(const FragmentInputs& in, float u, float v, float du, float dv, int count, float* out0, float*) {
    // The three-plane 8-bit case, the common software frame, read directly.
    const bool fastThree = P == Planes::kThree && in.textures[0] && in.textures[1] && in.textures[2] &&
                           in.textures[0]->pixelFormat() == kPixelFormatR8Unorm &&
                           in.textures[1]->pixelFormat() == kPixelFormatR8Unorm &&
                           in.textures[2]->pixelFormat() == kPixelFormatR8Unorm;
    if (fastThree && dv == 0.0f) {
        shadeThreeR8Row(in, u, v, du, count, out0);
        return;
    }
    for (int i = 0; i < count; ++i, u += du, v += dv, out0 += 4) {
        float s[4];
        if (fastThree) {
            s[0] = sampleR8(*in.textures[0], in.linear, u, v);
            s[1] = sampleR8(*in.textures[1], in.linear, u, v);
            s[2] = sampleR8(*in.textures[2], in.linear, u, v);
            s[3] = 1.0f;
        } else {
            fetchSample(in, P, u, v, s);
        }
        if (P == Planes::kRgb) {
            std::memcpy(out0, s, sizeof(s));
        } else {
            toRgb(in.matrix, s, out0);
        }
    }
}

inline float lumaOf(Planes planes, const float* m, const float s[4]) {
    if (planes == Planes::kRgb) return 0.2126f * s[0] + 0.7152f * s[1] + 0.0722f * s[2];
    // Luma of the Y' sample with the matrix's range removed.
    if (!m) return s[0];
    return std::min(1.0f, std::max(0.0f, (s[0] - m[12]) * m[0]));
}

// A side-by-side picture: the left half's colour to output 0, the right
// half's luma as alpha to output 1. The float at the parameter index is the
// visible u extent (1 without one).
template <Planes P, int ParamIndex>
void shadeAlpha3D(const FragmentInputs& in, float u, float v, float du, float dv, int count, float* out0,
                  float* out1) {
    const float extent = (ParamIndex >= 0 && in.bytes[ParamIndex]) ? *in.bytes[ParamIndex] : 1.0f;
    for (int i = 0; i < count; ++i, u += du, v += dv, out0 += 4, out1 += 4) {
        const float local = extent > 0.0f ? u / extent : u; // 0..1 over the visible picture
        float s[4];
        fetchSample(in, P, local * 0.5f * extent, v, s);
        if (P == Planes::kRgb) {
            std::memcpy(out0, s, sizeof(s));
            out0[3] = 1.0f;
        } else {
            toRgb(in.matrix, s, out0);
        }
        fetchSample(in, P, (0.5f + local * 0.5f) * extent, v, s);
        const float a = lumaOf(P, in.matrix, s);
        out1[0] = out1[1] = out1[2] = a;
        out1[3] = a;
    }
}

// The picture to both outputs.
template <Planes P>
void shadeDual(const FragmentInputs& in, float u, float v, float du, float dv, int count, float* out0, float* out1) {
    shadeColour<P>(in, u, v, du, dv, count, out0, nullptr);
    std::memcpy(out1, out0, sizeof(float) * 4 * static_cast<size_t>(count));
}

const ShaderFunction kShaders[] = {
    {"texture_vertex", true, 0, nullptr},
    {"yuv_rgb", false, 1, &shadeColour<Planes::kThree>},
    {"nv12_rgb", false, 1, &shadeColour<Planes::kBiPlanar>},
    {"rgb_render", false, 1, &shadeColour<Planes::kRgb>},
    {"yuv_rgb_alpha3D", false, 2, &shadeAlpha3D<Planes::kThree, 1>},
    {"nv12_rgb_alpha3D", false, 2, &shadeAlpha3D<Planes::kBiPlanar, -1>},
    {"rgb_render_alpha3D", false, 2, &shadeAlpha3D<Planes::kRgb, 0>},
    {"yuv_rgb_dualPic", false, 2, &shadeDual<Planes::kThree>},
    {"nv_rgb_dualPic", false, 2, &shadeDual<Planes::kBiPlanar>},
    {"rgb_render_dualPic", false, 2, &shadeDual<Planes::kRgb>},
};

} // namespace

const ShaderFunction* findShader(const std::string& name) {
    for (const ShaderFunction& s : kShaders) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

void sampleTexture(const Texture& t, bool linear, float u, float v, float out[4]) {
    int x0, x1, y0, y1;
    float wx, wy;
    coordinates(linear, u, t.width(), x0, x1, wx);
    coordinates(linear, v, t.height(), y0, y1, wy);
    if (!linear) {
        t.read(x0, y0, out);
        return;
    }
    float a[4], b[4], c[4], d[4];
    t.read(x0, y0, a);
    t.read(x1, y0, b);
    t.read(x0, y1, c);
    t.read(x1, y1, d);
    for (int i = 0; i < 4; ++i) {
        const float top = a[i] + (b[i] - a[i]) * wx;
        const float bottom = c[i] + (d[i] - c[i]) * wx;
        out[i] = top + (bottom - top) * wy;
    }
}

} // namespace metal
} // namespace zvplatform
