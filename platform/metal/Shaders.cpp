#include "platform/metal/Shaders.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 headers warn of their own undefined vectors.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
#define ZV_METAL_AVX2 1
#endif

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

// ---------------------------------------------------------------- BGRA8 spans

namespace {

std::atomic<int> gSpanLanes{16}; // the widest vector code allowed

// What the pixels of a row read: the three planes' blended columns (texel
// values, 0 to 255), their taps and the colour of each channel as an affine
// function of them, scaled to 0..255 with the rounding half added:
// c = ((a0 Y' + a1 Cb) + a2 Cr) + a3, stored as c truncated and saturated.
struct SpanRow {
    const float* columns[3];
    const Bgra8Spans::Taps* taps[3];
    const float* colour; // 12 floats: R, G, B, 4 each
};

// What cvttps2dq and an unsigned saturating pack make of a value.
inline uint8_t saturate8(float v) {
    if (v >= 255.0f) return 255;
    return v >= 1.0f ? static_cast<uint8_t>(static_cast<int>(v)) : 0;
}

inline float tapSample(const float* columns, const Bgra8Spans::Taps& t, int x) {
    const float a = columns[t.k[static_cast<size_t>(x)]];
    const float b = columns[t.k[static_cast<size_t>(x)] + 1];
    return a + (b - a) * t.w[static_cast<size_t>(x)];
}

inline uint8_t channel(const float* c, float y, float cb, float cr) {
    return saturate8(((c[0] * y + c[1] * cb) + c[2] * cr) + c[3]);
}

void shadeScalar(const SpanRow& r, int x0, int count, uint8_t* out) {
    const float* c = r.colour;
    for (int x = x0; x < x0 + count; ++x, out += 4) {
        const float y = tapSample(r.columns[0], *r.taps[0], x);
        const float cb = tapSample(r.columns[1], *r.taps[1], x);
        const float cr = tapSample(r.columns[2], *r.taps[2], x);
        out[0] = channel(c + 8, y, cb, cr);
        out[1] = channel(c + 4, y, cb, cr);
        out[2] = channel(c, y, cb, cr);
        out[3] = 255;
    }
}

// Vertical blends of a row pair over `count` texels, `stride` bytes apart.
void blendScalar(const uint8_t* r0, const uint8_t* r1, int stride, float wy, int count, float* out) {
    for (int i = 0; i < count; ++i) {
        const float top = r0[i * stride];
        out[i] = top + (static_cast<float>(r1[i * stride]) - top) * wy;
    }
}

#ifdef ZV_METAL_AVX2

bool haveAvx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// One plane's taps as raw arrays, for the vector loops.
struct TapArrays {
    const int32_t* k;
    const float* w;
    const int32_t* base;
    const uint8_t* near;
    explicit TapArrays(const Bgra8Spans::Taps& t) : k(t.k.data()), w(t.w.data()), base(t.base.data()), near(t.near.data()) {}
};

// The same operations as the scalar code, eight lanes at a time: the taps'
// texel indexes relative to the block's lowest (or absolute when they are
// too far apart for a permute), then each plane's blend of its two texels.
struct Taps8 {
    __m256i index;
    __m256 w;
    int base;
    bool near;
};

__attribute__((target("avx2"))) inline Taps8 taps8(const TapArrays& t, int x) {
    Taps8 r;
    const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.k + x));
    r.w = _mm256_loadu_ps(t.w + x);
    r.near = t.near[x / 8] != 0;
    r.base = r.near ? t.base[x / 8] : 0;
    r.index = r.near ? _mm256_sub_epi32(k, _mm256_set1_epi32(r.base)) : k;
    return r;
}

__attribute__((target("avx2"))) inline __m256 sample8(const float* columns, const Taps8& t) {
    __m256 a, b;
    if (t.near) {
        a = _mm256_permutevar8x32_ps(_mm256_loadu_ps(columns + t.base), t.index);
        b = _mm256_permutevar8x32_ps(_mm256_loadu_ps(columns + t.base + 1), t.index);
    } else {
        a = _mm256_i32gather_ps(columns, t.index, 4);
        b = _mm256_i32gather_ps(columns + 1, t.index, 4);
    }
    return _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), t.w));
}

__attribute__((target("avx2"))) void shadeAvx2(const SpanRow& r, int x0, int count, uint8_t* out) {
    const float* c = r.colour;
    const __m256 r0 = _mm256_set1_ps(c[0]), r1 = _mm256_set1_ps(c[1]), r2 = _mm256_set1_ps(c[2]),
                 r3 = _mm256_set1_ps(c[3]);
    const __m256 g0 = _mm256_set1_ps(c[4]), g1 = _mm256_set1_ps(c[5]), g2 = _mm256_set1_ps(c[6]),
                 g3 = _mm256_set1_ps(c[7]);
    const __m256 b0 = _mm256_set1_ps(c[8]), b1 = _mm256_set1_ps(c[9]), b2 = _mm256_set1_ps(c[10]),
                 b3 = _mm256_set1_ps(c[11]);
    // Per 128-bit lane the packs leave B0-3 G0-3 R0-3 A0-3: interleaved to pixels.
    const __m256i order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9,
                                           13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m256i alpha = _mm256_set1_epi32(255);
    const TapArrays luma(*r.taps[0]);
    const TapArrays chroma(*r.taps[1]);
    const TapArrays chroma2(*r.taps[2]);
    const bool shared = r.taps[1] == r.taps[2];
    const float* cy = r.columns[0];
    const float* cb = r.columns[1];
    const float* cr = r.columns[2];
    const int end = x0 + count;
    for (int xb = x0 & ~7; xb < end; xb += 8) {
        const Taps8 lt = taps8(luma, xb);
        const Taps8 ct = taps8(chroma, xb);
        const __m256 y = sample8(cy, lt);
        const __m256 u = sample8(cb, ct);
        const __m256 v = shared ? sample8(cr, ct) : sample8(cr, taps8(chroma2, xb));
        const __m256i red = _mm256_cvttps_epi32(
            _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(r0, y), _mm256_mul_ps(r1, u)), _mm256_mul_ps(r2, v)), r3));
        const __m256i green = _mm256_cvttps_epi32(
            _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(g0, y), _mm256_mul_ps(g1, u)), _mm256_mul_ps(g2, v)), g3));
        const __m256i blue = _mm256_cvttps_epi32(
            _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(b0, y), _mm256_mul_ps(b1, u)), _mm256_mul_ps(b2, v)), b3));
        const __m256i px = _mm256_shuffle_epi8(
            _mm256_packus_epi16(_mm256_packus_epi32(blue, green), _mm256_packus_epi32(red, alpha)), order);
        if (xb >= x0 && xb + 8 <= end) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * static_cast<size_t>(xb - x0)), px);
        } else {
            const int first = std::max(xb, x0);
            const int last = std::min(xb + 8, end);
            alignas(32) uint8_t block[32];
            _mm256_store_si256(reinterpret_cast<__m256i*>(block), px);
            std::memcpy(out + 4 * static_cast<size_t>(first - x0), block + 4 * (first - xb),
                        4 * static_cast<size_t>(last - first));
        }
    }
}

__attribute__((target("avx2"))) void blendAvx2(const uint8_t* r0, const uint8_t* r1, int stride, float wy, int count,
                                              float* out) {
    int i = 0;
    const __m256 w = _mm256_set1_ps(wy);
    if (stride == 1) {
        for (; i + 8 <= count; i += 8) {
            const __m256 top = _mm256_cvtepi32_ps(
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r0 + i))));
            const __m256 bottom = _mm256_cvtepi32_ps(
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r1 + i))));
            _mm256_storeu_ps(out + i, _mm256_add_ps(top, _mm256_mul_ps(_mm256_sub_ps(bottom, top), w)));
        }
    } else if (stride == 2) {
        // One channel of two-byte texels: each 16-bit pair widened, the other byte masked off.
        const __m256i low = _mm256_set1_epi32(0xff);
        for (; i + 9 <= count; i += 8) {
            const __m256 top = _mm256_cvtepi32_ps(_mm256_and_si256(
                _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 2 * i))), low));
            const __m256 bottom = _mm256_cvtepi32_ps(_mm256_and_si256(
                _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 2 * i))), low));
            _mm256_storeu_ps(out + i, _mm256_add_ps(top, _mm256_mul_ps(_mm256_sub_ps(bottom, top), w)));
        }
    }
    blendScalar(r0 + static_cast<ptrdiff_t>(i) * stride, r1 + static_cast<ptrdiff_t>(i) * stride, stride, wy,
                count - i, out + i);
}

#define ZV_AVX512 __attribute__((target("avx512f,avx512bw")))

bool haveAvx512() {
    static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return yes;
}

// As the eight-lane code, sixteen lanes at a time.
struct Taps16 {
    __m512i index;
    __m512 w;
    int base;
    bool near;
};

ZV_AVX512 inline Taps16 taps16(const Bgra8Spans::Taps& t, int x) {
    Taps16 r;
    const __m512i k = _mm512_loadu_si512(t.k.data() + x);
    r.w = _mm512_loadu_ps(t.w.data() + x);
    r.near = t.near16[static_cast<size_t>(x / 16)] != 0;
    r.base = r.near ? t.base16[static_cast<size_t>(x / 16)] : 0;
    r.index = r.near ? _mm512_sub_epi32(k, _mm512_set1_epi32(r.base)) : k;
    return r;
}

ZV_AVX512 inline __m512 sample16(const float* columns, const Taps16& t) {
    __m512 a, b;
    if (t.near) {
        a = _mm512_permutexvar_ps(t.index, _mm512_loadu_ps(columns + t.base));
        b = _mm512_permutexvar_ps(t.index, _mm512_loadu_ps(columns + t.base + 1));
    } else {
        a = _mm512_i32gather_ps(t.index, columns, 4);
        b = _mm512_i32gather_ps(t.index, columns + 1, 4);
    }
    return _mm512_add_ps(a, _mm512_mul_ps(_mm512_sub_ps(b, a), t.w));
}

ZV_AVX512 inline __m512i channel16(const float* c, __m512 y, __m512 u, __m512 v) {
    return _mm512_cvttps_epi32(_mm512_add_ps(
        _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(c[0]), y), _mm512_mul_ps(_mm512_set1_ps(c[1]), u)),
                      _mm512_mul_ps(_mm512_set1_ps(c[2]), v)),
        _mm512_set1_ps(c[3])));
}

ZV_AVX512 void shadeAvx512(const SpanRow& r, int x0, int count, uint8_t* out) {
    float c[12];
    std::memcpy(c, r.colour, sizeof(c));
    const __m512i order = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
    const __m512i alpha = _mm512_set1_epi32(255);
    const Bgra8Spans::Taps& luma = *r.taps[0];
    const Bgra8Spans::Taps& chroma = *r.taps[1];
    const bool shared = r.taps[1] == r.taps[2];
    const float* cy = r.columns[0];
    const float* cb = r.columns[1];
    const float* cr = r.columns[2];
    const int end = x0 + count;
    for (int xb = x0 & ~15; xb < end; xb += 16) {
        const Taps16 ct = taps16(chroma, xb);
        const __m512 y = sample16(cy, taps16(luma, xb));
        const __m512 u = sample16(cb, ct);
        const __m512 v = shared ? sample16(cr, ct) : sample16(cr, taps16(*r.taps[2], xb));
        const __m512i px = _mm512_shuffle_epi8(
            _mm512_packus_epi16(_mm512_packus_epi32(channel16(c + 8, y, u, v), channel16(c + 4, y, u, v)),
                                _mm512_packus_epi32(channel16(c, y, u, v), alpha)),
            order);
        if (xb >= x0 && xb + 16 <= end) {
            _mm512_storeu_si512(out + 4 * static_cast<size_t>(xb - x0), px);
        } else {
            const int first = std::max(xb, x0);
            const int last = std::min(xb + 16, end);
            alignas(64) uint8_t block[64];
            _mm512_store_si512(block, px);
            std::memcpy(out + 4 * static_cast<size_t>(first - x0), block + 4 * (first - xb),
                        4 * static_cast<size_t>(last - first));
        }
    }
}

ZV_AVX512 void blendAvx512(const uint8_t* r0, const uint8_t* r1, int stride, float wy, int count, float* out) {
    int i = 0;
    const __m512 w = _mm512_set1_ps(wy);
    if (stride == 1) {
        for (; i + 16 <= count; i += 16) {
            const __m512 top =
                _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + i))));
            const __m512 bottom =
                _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + i))));
            _mm512_storeu_ps(out + i, _mm512_add_ps(top, _mm512_mul_ps(_mm512_sub_ps(bottom, top), w)));
        }
    } else if (stride == 2) {
        const __m512i low = _mm512_set1_epi32(0xff);
        for (; i + 17 <= count; i += 16) {
            const __m512 top = _mm512_cvtepi32_ps(_mm512_and_si512(
                _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + 2 * i))), low));
            const __m512 bottom = _mm512_cvtepi32_ps(_mm512_and_si512(
                _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + 2 * i))), low));
            _mm512_storeu_ps(out + i, _mm512_add_ps(top, _mm512_mul_ps(_mm512_sub_ps(bottom, top), w)));
        }
    }
    blendAvx2(r0 + static_cast<ptrdiff_t>(i) * stride, r1 + static_cast<ptrdiff_t>(i) * stride, stride, wy, count - i,
              out + i);
}

// ---- Fixed point: texels in Q7 16-bit lanes, sixteen pixels at a time.

#define ZV_AVX2 __attribute__((target("avx2")))

// The vertical blend of a row pair in Q7: (top << 7) plus the rounded Q15
// product of (bottom - top) << 7 and the weight, as pmulhrsw has it.
inline int16_t blendQ7(int top, int bottom, int16_t wq) {
    return static_cast<int16_t>(top * 128 + (((bottom - top) * 128 * wq + 16384) >> 15));
}

ZV_AVX2 inline __m256i blendQ7(__m256i top, __m256i bottom, bool weighted, __m256i w) {
    top = _mm256_slli_epi16(top, 7);
    if (!weighted) return top;
    return _mm256_add_epi16(top, _mm256_mulhrs_epi16(_mm256_sub_epi16(_mm256_slli_epi16(bottom, 7), top), w));
}

ZV_AVX2 void blendFixedAvx2(const uint8_t* r0, const uint8_t* r1, int stride, int16_t wq, int count, int16_t* out) {
    int i = 0;
    const __m256i w = _mm256_set1_epi16(wq);
    const bool weighted = wq != 0;
    // Blocks of 16 texels, the last one ending at the last texel (it may
    // repeat a few: they come out the same).
    if (stride == 1 && count >= 16) {
        for (;; i += 16) {
            if (i + 16 > count) i = count - 16;
            const __m256i top = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + i)));
            const __m256i bottom = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + i)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), blendQ7(top, bottom, weighted, w));
            if (i + 16 == count) return;
        }
    } else if (stride == 2 && count >= 17) {
        // One channel of two-byte texels: the other byte masked off (a load reaches one byte past its last texel).
        const __m256i low = _mm256_set1_epi16(0xff);
        for (;; i += 16) {
            if (i + 17 > count) i = count - 17;
            const __m256i top =
                _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + 2 * i)), low);
            const __m256i bottom =
                _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + 2 * i)), low);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), blendQ7(top, bottom, weighted, w));
            if (i + 17 == count) break;
        }
        i = count - 1;
    }
    for (; i < count; ++i) out[i] = blendQ7(r0[i * stride], r1[i * stride], wq);
}

// One plane's fixed-point taps as raw pointers, kept in registers by the loop.
struct FixedTaps {
    const int16_t* columns;
    const int32_t* k;
    const int32_t* base;
    const int16_t* wq;
    const uint8_t* shuffle;
    const uint8_t* shuffle1;
    const uint8_t* flags16;
    FixedTaps(const int16_t* c, const Bgra8Spans::Taps& t)
        : columns(c), k(t.kq.data()), base(t.baseq.data()), wq(t.wq.data()), shuffle(t.shuffle.data()),
          shuffle1(t.shuffle1.data()), flags16(t.flags16.data()) {}
};

// The 16 texels k + offset of columns xb to xb + 15.
ZV_AVX2 inline __m256i fixedTexels(const FixedTaps& t, int xb, uint8_t flags, int offset) {
    const int16_t* c = t.columns + offset;
    if (flags & Bgra8Spans::kTapsConsecutive) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + t.k[xb]));
    const int g = xb / 8;
    if (flags & Bgra8Spans::kTapsNear) {
        const __m256i raw = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(c + t.base[g + 1]),
                                                reinterpret_cast<const __m128i*>(c + t.base[g]));
        return _mm256_shuffle_epi8(raw, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.shuffle + 16 * g)));
    }
    alignas(32) int16_t v[16];
    for (int i = 0; i < 16; ++i) v[i] = c[t.k[xb + i]];
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(v));
}

// The samples of columns xb to xb + 15 in Q7: k's texel plus the Q15 weight's
// share of the step to the next, rounded.
ZV_AVX2 inline __m256i fixedSample(const FixedTaps& t, int xb) {
    const uint8_t flags = t.flags16[xb / 16];
    const __m256i a = fixedTexels(t, xb, flags, 0);
    if (flags & Bgra8Spans::kTapsUnweighted) return a;
    const __m256i b = fixedTexels(t, xb, flags, 1);
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.wq + xb));
    return _mm256_add_epi16(a, _mm256_mulhrs_epi16(_mm256_sub_epi16(b, a), w));
}

// Row length from which full blocks are stored past the cache.
constexpr int kStreamPixels = 512;

struct FixedRow {
    const int16_t* columns[3];
    const Bgra8Spans::Taps* taps[3];
    const int16_t* colour; // R, G, B: three Q(shift + 8) coefficients and a Q(shift) constant each
    int shift;
    // The luma texture's row when the row pair's weight is 0 and the luma
    // taps are consecutive, unweighted and in the plane up to the span's end:
    // read in place of blended columns.
    const uint8_t* lumaRow;
};

// How a loop reads a plane's blocks wholly inside the target: any way, as
// consecutive unweighted texels, or as near blocks whose k + 1 is near too.
enum class FixedKind { kAny, kDirect, kDirectRow, kNearPair };

// Sixteen pixels at a time. Standard: the three channels share the Y'
// coefficient, red has no Cb term and blue no Cr term (the usual matrices),
// so that the Y' product is made once and fewer constants stay live.
template <FixedKind Luma, FixedKind Chroma, bool Standard>
struct FixedShader {
    FixedTaps luma, cb, cr;
    const uint8_t* lumaRow; // texel k at k - 1
    int lumaInside, chromaInside;
    __m128i shift;
    __m256i alpha;
    __m256i k[12];

    ZV_AVX2 explicit FixedShader(const FixedRow& r)
        : luma(r.columns[0], *r.taps[0]), cb(r.columns[1], *r.taps[1]), cr(r.columns[2], *r.taps[2]),
          lumaRow(r.lumaRow ? r.lumaRow - 1 : nullptr), lumaInside(16 * r.taps[0]->fullBlocks),
          chromaInside(16 * std::min(r.taps[1]->fullBlocks, r.taps[2]->fullBlocks)),
          shift(_mm_cvtsi32_si128(r.shift)), alpha(_mm256_set1_epi16(255)) {
        for (int i = 0; i < 12; ++i) k[i] = _mm256_set1_epi16(r.colour[i]);
    }

    // The Cb and Cr samples: one set of taps serves both planes.
    ZV_AVX2 inline void chroma(int xb, __m256i& u, __m256i& v) const {
        if (Chroma == FixedKind::kNearPair && xb < chromaInside && cb.k == cr.k) {
            const int g = xb / 8;
            const int b0 = cb.base[g], b1 = cb.base[g + 1];
            const __m256i s0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb.shuffle + 16 * g));
            const __m256i s1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb.shuffle1 + 16 * g));
            const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb.wq + xb));
            const __m256i rawU = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(cb.columns + b1),
                                                     reinterpret_cast<const __m128i*>(cb.columns + b0));
            const __m256i rawV = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(cr.columns + b1),
                                                     reinterpret_cast<const __m128i*>(cr.columns + b0));
            const __m256i au = _mm256_shuffle_epi8(rawU, s0);
            const __m256i av = _mm256_shuffle_epi8(rawV, s0);
            u = _mm256_add_epi16(au, _mm256_mulhrs_epi16(_mm256_sub_epi16(_mm256_shuffle_epi8(rawU, s1), au), w));
            v = _mm256_add_epi16(av, _mm256_mulhrs_epi16(_mm256_sub_epi16(_mm256_shuffle_epi8(rawV, s1), av), w));
            return;
        }
        u = fixedSample(cb, xb);
        v = fixedSample(cr, xb);
    }

    // Pixels xb to xb + 15 as BGRA bytes, the first eight in `first`.
    ZV_AVX2 inline void pixels(int xb, __m256i& first, __m256i& second) const {
        __m256i y;
        if (Luma == FixedKind::kDirectRow) {
            y = _mm256_slli_epi16(
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lumaRow + luma.k[xb]))), 7);
        } else if (Luma == FixedKind::kDirect && xb < lumaInside) {
            y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(luma.columns + luma.k[xb]));
        } else {
            y = fixedSample(luma, xb);
        }
        __m256i u, v;
        chroma(xb, u, v);
        __m256i red, green, blue;
        if (Standard) {
            const __m256i yy = _mm256_mulhrs_epi16(y, k[0]);
            red = _mm256_adds_epi16(_mm256_adds_epi16(k[3], yy), _mm256_mulhrs_epi16(v, k[2]));
            green = _mm256_adds_epi16(_mm256_adds_epi16(_mm256_adds_epi16(k[7], yy), _mm256_mulhrs_epi16(u, k[5])),
                                      _mm256_mulhrs_epi16(v, k[6]));
            blue = _mm256_adds_epi16(_mm256_adds_epi16(k[11], yy), _mm256_mulhrs_epi16(u, k[9]));
        } else {
            red = channel(k, y, u, v);
            green = channel(k + 4, y, u, v);
            blue = channel(k + 8, y, u, v);
        }
        red = _mm256_sra_epi16(red, shift);
        green = _mm256_sra_epi16(green, shift);
        blue = _mm256_sra_epi16(blue, shift);
        // Per 128-bit lane: B0-7 G0-7 and R0-7 A0-7, interleaved to pixels 0-3 and 4-7.
        const __m256i bg = _mm256_packus_epi16(blue, green);
        const __m256i ra = _mm256_packus_epi16(red, alpha);
        const __m256i br = _mm256_unpacklo_epi8(bg, ra);
        const __m256i ga = _mm256_unpackhi_epi8(bg, ra);
        const __m256i p0 = _mm256_unpacklo_epi8(br, ga); // pixels 0-3 | 8-11
        const __m256i p1 = _mm256_unpackhi_epi8(br, ga); // pixels 4-7 | 12-15
        first = _mm256_permute2x128_si256(p0, p1, 0x20);
        second = _mm256_permute2x128_si256(p0, p1, 0x31);
    }

    // One channel in Q(shift) before the shift, saturated to 16 bits (the
    // coefficients were chosen so that no partial sum saturates).
    ZV_AVX2 static inline __m256i channel(const __m256i* c, __m256i y, __m256i u, __m256i v) {
        __m256i acc = _mm256_adds_epi16(c[3], _mm256_mulhrs_epi16(y, c[0]));
        acc = _mm256_adds_epi16(acc, _mm256_mulhrs_epi16(u, c[1]));
        return _mm256_adds_epi16(acc, _mm256_mulhrs_epi16(v, c[2]));
    }
};

// Pixels lo to hi - 1 of the block from xb.
inline void storePart(uint8_t* row, int xb, int lo, int hi, const uint8_t* block) {
    std::memcpy(row + 4 * static_cast<size_t>(lo), block + 4 * (lo - xb), 4 * static_cast<size_t>(hi - lo));
}

template <FixedKind Luma, FixedKind Chroma, bool Standard>
ZV_AVX2 void shadeFixedLoop(const FixedRow& r, int x0, int count, uint8_t* out) {
    const FixedShader<Luma, Chroma, Standard> shader(r);
    uint8_t* row = out - 4 * static_cast<size_t>(x0); // the row's first pixel
    const int end = x0 + count;
    alignas(32) uint8_t block[64];
    __m256i first, second;
    int xb = x0 & ~15;
    if (xb < x0) {
        shader.pixels(xb, first, second);
        _mm256_store_si256(reinterpret_cast<__m256i*>(block), first);
        _mm256_store_si256(reinterpret_cast<__m256i*>(block + 32), second);
        storePart(row, xb, x0, std::min(xb + 16, end), block);
        xb += 16;
    }
    const int fullEnd = end & ~15;
    // Long rows (a large picture, not read back soon) bypass the cache.
    if (count >= kStreamPixels && (reinterpret_cast<uintptr_t>(row) & 31) == 0) {
        for (; xb < fullEnd; xb += 16) {
            shader.pixels(xb, first, second);
            _mm256_stream_si256(reinterpret_cast<__m256i*>(row + 4 * static_cast<size_t>(xb)), first);
            _mm256_stream_si256(reinterpret_cast<__m256i*>(row + 4 * static_cast<size_t>(xb) + 32), second);
        }
        _mm_sfence();
    } else {
        for (; xb < fullEnd; xb += 16) {
            shader.pixels(xb, first, second);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + 4 * static_cast<size_t>(xb)), first);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + 4 * static_cast<size_t>(xb) + 32), second);
        }
    }
    if (xb < end) {
        shader.pixels(xb, first, second);
        _mm256_store_si256(reinterpret_cast<__m256i*>(block), first);
        _mm256_store_si256(reinterpret_cast<__m256i*>(block + 32), second);
        storePart(row, xb, xb, end, block);
    }
}

template <FixedKind Luma, FixedKind Chroma>
void shadeFixedWith(const FixedRow& r, bool standard, int x0, int count, uint8_t* out) {
    if (standard) {
        shadeFixedLoop<Luma, Chroma, true>(r, x0, count, out);
    } else {
        shadeFixedLoop<Luma, Chroma, false>(r, x0, count, out);
    }
}

void shadeFixedAvx2(const FixedRow& r, int x0, int count, uint8_t* out) {
    const int16_t* c = r.colour;
    const bool standard = c[0] == c[4] && c[0] == c[8] && c[1] == 0 && c[10] == 0;
    constexpr uint8_t direct = Bgra8Spans::kTapsConsecutive | Bgra8Spans::kTapsUnweighted;
    const bool lumaDirect = (r.taps[0]->flagsAll & direct) == direct;
    const bool chromaPairs = (r.taps[1]->flagsAll & r.taps[2]->flagsAll & Bgra8Spans::kTapsNearPair) != 0;
    if (r.lumaRow) {
        if (chromaPairs) {
            shadeFixedWith<FixedKind::kDirectRow, FixedKind::kNearPair>(r, standard, x0, count, out);
        } else {
            shadeFixedWith<FixedKind::kDirectRow, FixedKind::kAny>(r, standard, x0, count, out);
        }
    } else if (lumaDirect) {
        if (chromaPairs) {
            shadeFixedWith<FixedKind::kDirect, FixedKind::kNearPair>(r, standard, x0, count, out);
        } else {
            shadeFixedWith<FixedKind::kDirect, FixedKind::kAny>(r, standard, x0, count, out);
        }
    } else if (chromaPairs) {
        shadeFixedWith<FixedKind::kAny, FixedKind::kNearPair>(r, standard, x0, count, out);
    } else {
        shadeFixedWith<FixedKind::kAny, FixedKind::kAny>(r, standard, x0, count, out);
    }
}

#endif

std::atomic<bool> gSpanFixed{true};

bool fixedPointAvailable() {
#ifdef ZV_METAL_AVX2
    return haveAvx2();
#else
    return false;
#endif
}

// The lanes of the vector code in use: 16, 8 or 1 (scalar).
int spanLanes() {
#ifdef ZV_METAL_AVX2
    const int allowed = gSpanLanes.load(std::memory_order_relaxed);
    if (allowed >= 16 && haveAvx512()) return 16;
    if (allowed >= 8 && haveAvx2()) return 8;
#endif
    return 1;
}

// Weights within this many 2^-15 of a texel (the rounding of u over a few
// thousand texels) are taken as that texel in the fixed-point code.
constexpr int kSnapQ15 = 16;

void makeTaps(bool linear, float ua, float xa, float dudx, int width, int n, Bgra8Spans::Taps& t) {
    const size_t columns = static_cast<size_t>((width + 15) & ~15);
    t.planeWidth = n;
    t.k.resize(columns);
    t.w.resize(columns);
    t.base.resize(columns / 8);
    t.near.resize(columns / 8);
    t.base16.resize(columns / 16);
    t.near16.resize(columns / 16);
    const float fn = static_cast<float>(n);
    for (size_t x = 0; x < columns; ++x) {
        const float u = ua + ((static_cast<float>(x) + 0.5f) - xa) * dudx;
        // Texel k and k + 1 clamped to the plane, as coordinates() has them; a
        // clamped pair reads one texel twice, whatever its weight.
        int k;
        float w = 0.0f;
        if (linear) {
            const float f = u * fn - 0.5f;
            const float fl = std::floor(f);
            if (!(fl >= -1.0f)) {
                k = -1;
            } else if (fl > fn - 1.0f) {
                k = n - 1;
            } else {
                k = static_cast<int>(fl);
                w = f - fl;
            }
        } else {
            const float fl = std::floor(u * fn);
            k = !(fl >= 0.0f) ? 0 : (fl >= fn - 1.0f ? n - 1 : static_cast<int>(fl));
        }
        t.k[x] = k + 1; // one replicated texel before the plane
        t.w[x] = w;
    }
    for (size_t b = 0; b < columns / 8; ++b) {
        const auto lowHigh = std::minmax_element(t.k.begin() + static_cast<ptrdiff_t>(8 * b),
                                                 t.k.begin() + static_cast<ptrdiff_t>(8 * b + 8));
        t.base[b] = *lowHigh.first;
        t.near[b] = *lowHigh.second - *lowHigh.first <= 7 ? 1 : 0;
    }
    for (size_t b = 0; b < columns / 16; ++b) {
        const auto lowHigh = std::minmax_element(t.k.begin() + static_cast<ptrdiff_t>(16 * b),
                                                 t.k.begin() + static_cast<ptrdiff_t>(16 * b + 16));
        t.base16[b] = *lowHigh.first;
        t.near16[b] = *lowHigh.second - *lowHigh.first <= 15 ? 1 : 0;
    }
    // The fixed-point code's form of the same taps.
    t.kq.resize(columns);
    t.wq.resize(columns);
    t.baseq.resize(columns / 8);
    t.shuffle.resize(2 * columns);
    t.shuffle1.resize(2 * columns);
    t.flags16.resize(columns / 16);
    for (size_t x = 0; x < columns; ++x) {
        // w is within [0, 1) (0 where k is clamped).
        const int wq = static_cast<int>(t.w[x] * 32768.0f + 0.5f);
        t.kq[x] = t.k[x] + (wq > 32768 - kSnapQ15 ? 1 : 0);
        t.wq[x] = static_cast<int16_t>(wq < kSnapQ15 || wq > 32768 - kSnapQ15 ? 0 : wq);
    }
    std::vector<uint8_t> nearq(columns / 8), pair(columns / 8, 1);
    for (size_t b = 0; b < columns / 8; ++b) {
        const auto lowHigh = std::minmax_element(t.kq.begin() + static_cast<ptrdiff_t>(8 * b),
                                                 t.kq.begin() + static_cast<ptrdiff_t>(8 * b + 8));
        t.baseq[b] = *lowHigh.first;
        nearq[b] = *lowHigh.second - *lowHigh.first <= 7 ? 1 : 0;
    }
    for (size_t x = 0; x < columns; ++x) {
        const int d = nearq[x / 8] ? t.kq[x] - t.baseq[x / 8] : 0;
        const int d1 = std::min(d + 1, 7);
        if (!nearq[x / 8] || d + 1 > 7) pair[x / 8] = 0;
        t.shuffle[2 * x] = static_cast<uint8_t>(2 * d);
        t.shuffle[2 * x + 1] = static_cast<uint8_t>(2 * d + 1);
        t.shuffle1[2 * x] = static_cast<uint8_t>(2 * d1);
        t.shuffle1[2 * x + 1] = static_cast<uint8_t>(2 * d1 + 1);
    }
    t.fullBlocks = width / 16;
    t.flagsAll = 0xff;
    for (size_t b = 0; b < columns / 16; ++b) {
        uint8_t flags = Bgra8Spans::kTapsConsecutive | Bgra8Spans::kTapsUnweighted;
        for (size_t i = 0; i < 16; ++i) {
            if (t.kq[16 * b + i] != t.kq[16 * b] + static_cast<int32_t>(i)) flags &= ~Bgra8Spans::kTapsConsecutive;
            if (t.wq[16 * b + i] != 0) flags &= ~Bgra8Spans::kTapsUnweighted;
        }
        if (nearq[2 * b] && nearq[2 * b + 1]) flags |= Bgra8Spans::kTapsNear;
        if (pair[2 * b] && pair[2 * b + 1]) flags |= Bgra8Spans::kTapsNearPair;
        const auto lowHigh = std::minmax_element(t.kq.begin() + static_cast<ptrdiff_t>(16 * b),
                                                 t.kq.begin() + static_cast<ptrdiff_t>(16 * b + 16));
        if (*lowHigh.first >= 1 && *lowHigh.second <= n) flags |= Bgra8Spans::kTapsInPlane;
        t.flags16[b] = flags;
        if (static_cast<int>(b) < t.fullBlocks) t.flagsAll &= flags;
    }
}

} // namespace

namespace detail {
void setSpanLanes(int lanes) { gSpanLanes.store(lanes); }
void setSpanFixedPoint(bool allowed) { gSpanFixed.store(allowed); }
bool spanFixedPointAvailable() { return fixedPointAvailable(); }
} // namespace detail

bool Bgra8Spans::fixedColour() {
    // Q(shift) output: the largest shift for which every coefficient fits
    // Q(shift + 8) in 16 bits and every partial sum stays clear of saturation.
    constexpr double kLimit = 32000.0;
    for (int shift = 6; shift >= 2; --shift) {
        bool fits = true;
        int16_t fixed[12];
        for (int c = 0; c < 3 && fits; ++c) {
            const double constant = std::round(static_cast<double>(mColour[4 * c + 3]) * (1 << shift));
            fits = std::isfinite(constant) && std::abs(constant) <= kLimit;
            if (!fits) break;
            fixed[4 * c + 3] = static_cast<int16_t>(constant);
            double lo = constant, hi = constant;
            for (int i = 0; i < 3 && fits; ++i) {
                const double k = std::round(static_cast<double>(mColour[4 * c + i]) * (1 << (shift + 8)));
                fits = std::isfinite(k) && std::abs(k) <= 32767.0;
                if (!fits) break;
                fixed[4 * c + i] = static_cast<int16_t>(k);
                // A texel t (Q7, 0 to 255 << 7) adds t k / 2^15, within one of 255 k / 2^8.
                const double term = 255.0 * k / 256.0;
                lo += std::min(0.0, term) - 1.0;
                hi += std::max(0.0, term) + 1.0;
                fits = lo >= -kLimit && hi <= kLimit;
            }
        }
        if (fits) {
            std::memcpy(mFixedColour, fixed, sizeof(fixed));
            mShift = shift;
            return true;
        }
    }
    return false;
}

bool Bgra8Spans::prepare(const ShaderFunction& shader, const FragmentInputs& in, float ua, float xa, float dudx,
                         int width) {
    const Texture* t0 = in.textures[0];
    const Texture* t1 = in.textures[1];
    const Texture* t2 = in.textures[2];
    if (width <= 0 || !t0 || !t1 || t0->pixelFormat() != kPixelFormatR8Unorm) return false;
    if (shader.shade == &shadeColour<Planes::kThree>) {
        if (!t2 || t1->pixelFormat() != kPixelFormatR8Unorm || t2->pixelFormat() != kPixelFormatR8Unorm ||
            t1->width() != t2->width() || t1->height() != t2->height()) {
            return false;
        }
        mBiPlanar = false;
    } else if (shader.shade == &shadeColour<Planes::kBiPlanar>) {
        if (t1->pixelFormat() != kPixelFormatRG8Unorm) return false;
        mBiPlanar = true;
    } else {
        return false;
    }
    if (!std::isfinite(ua) || !std::isfinite(xa) || !std::isfinite(dudx)) return false;
    mIn = in;
    mWidth = width;
    // The taps of the last triangle serve again for the same mapping and plane widths.
    const TapsKey key{in.linear, ua, xa, dudx, width, t0->width(), t1->width()};
    if (!(mTaps[mCurrent].valid && mTaps[mCurrent].key == key)) {
        mCurrent = 1 - mCurrent;
        TapsEntry& e = mTaps[mCurrent];
        if (!(e.valid && e.key == key)) {
            makeTaps(in.linear, ua, xa, dudx, width, t0->width(), e.luma);
            makeTaps(in.linear, ua, xa, dudx, width, t1->width(), e.chroma);
            e.key = key;
            e.valid = true;
        }
    }
    static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    const float* m = in.matrix ? in.matrix : kIdentity;
    // 255 (M x (s / 255 - offset)) + 0.5 = M x s + (0.5 - 255 M x offset), per channel.
    for (int c = 0; c < 3; ++c) {
        double offset = 0.0;
        for (int i = 0; i < 3; ++i) {
            mColour[4 * c + i] = m[4 * i + c];
            offset += static_cast<double>(m[4 * i + c]) * m[12 + i];
        }
        mColour[4 * c + 3] = static_cast<float>(0.5 - 255.0 * offset);
    }
    mFixed = gSpanFixed.load(std::memory_order_relaxed) && fixedPointAvailable() && fixedColour();
    // Room for the replicated texels and a block's reads past the last.
    if (mFixed) {
        mColumns16[0].resize(static_cast<size_t>(t0->width()) + 34);
        mColumns16[1].resize(static_cast<size_t>(t1->width()) + 34);
        mColumns16[2].resize(static_cast<size_t>(t1->width()) + 34);
        return true;
    }
    mColumns[0].resize(static_cast<size_t>(t0->width()) + 34);
    mColumns[1].resize(static_cast<size_t>(t1->width()) + 34);
    mColumns[2].resize(static_cast<size_t>(t1->width()) + 34);
    return true;
}

void Bgra8Spans::blendRows(int plane, float v, int lo, int hi) {
    const Texture& t = *mIn.textures[plane == 0 ? 0 : (mBiPlanar ? 1 : plane)];
    int y0, y1;
    float wy;
    coordinates(mIn.linear, v, t.height(), y0, y1, wy);
    const int n = t.width();
    const bool pairs = plane > 0 && mBiPlanar;
    const int stride = pairs ? 2 : 1;
    const int channel = plane == 2 && pairs ? 1 : 0;
    const int first = std::max(lo, 1);
    const int last = std::min(hi, n);
#ifdef ZV_METAL_AVX2
    if (mFixed) {
        int16_t* fixed = mColumns16[plane].data();
        if (last >= first) {
            // A weight within kSnapQ15 of either row is taken as that row, as for columns.
            int wq = static_cast<int>(wy * 32768.0f + 0.5f);
            if (wq > 32768 - kSnapQ15) y0 = y1;
            if (wq < kSnapQ15 || wq > 32768 - kSnapQ15) wq = 0;
            blendFixedAvx2(t.row(y0) + static_cast<size_t>(first - 1) * stride + channel,
                           t.row(y1) + static_cast<size_t>(first - 1) * stride + channel, stride,
                           static_cast<int16_t>(wq), last - first + 1, fixed + first);
        }
        if (lo == 0) fixed[0] = fixed[1];
        if (hi >= n + 1) fixed[n + 1] = fixed[n];
        return;
    }
#endif
    float* columns = mColumns[plane].data();
    if (last >= first) {
        const uint8_t* r0 = t.row(y0) + static_cast<size_t>(first - 1) * stride + channel;
        const uint8_t* r1 = t.row(y1) + static_cast<size_t>(first - 1) * stride + channel;
#ifdef ZV_METAL_AVX2
        const int lanes = spanLanes();
        if (lanes == 16) {
            blendAvx512(r0, r1, stride, wy, last - first + 1, columns + first);
        } else if (lanes == 8) {
            blendAvx2(r0, r1, stride, wy, last - first + 1, columns + first);
        } else {
            blendScalar(r0, r1, stride, wy, last - first + 1, columns + first);
        }
#else
        blendScalar(r0, r1, stride, wy, last - first + 1, columns + first);
#endif
    }
    if (lo == 0) columns[0] = columns[1];
    if (hi == n + 1) columns[n + 1] = columns[n];
}

void Bgra8Spans::shade(float v, int x0, int count, uint8_t* row) {
    if (count <= 0 || x0 < 0 || x0 + count > mWidth) return;
    const int xl = x0 + count - 1;
    const Taps* taps[3] = {&mTaps[mCurrent].luma, &mTaps[mCurrent].chroma, &mTaps[mCurrent].chroma};
    const uint8_t* lumaRow = nullptr;
    constexpr uint8_t inPlace = kTapsConsecutive | kTapsUnweighted | kTapsInPlane;
    if (mFixed && (taps[0]->flagsAll & inPlace) == inPlace && x0 + count <= 16 * taps[0]->fullBlocks) {
        const Texture& t = *mIn.textures[0];
        int y0, y1;
        float wy;
        coordinates(mIn.linear, v, t.height(), y0, y1, wy);
        const int wq = static_cast<int>(wy * 32768.0f + 0.5f);
        if (wq < kSnapQ15) lumaRow = t.row(y0);
        if (wq > 32768 - kSnapQ15) lumaRow = t.row(y1);
    }
    for (int p = lumaRow ? 1 : 0; p < 3; ++p) {
        // u is monotonic along the row: the span's ends bound the texels read.
        const std::vector<int32_t>& k = mFixed ? taps[p]->kq : taps[p]->k;
        const int a = k[static_cast<size_t>(x0)];
        const int b = k[static_cast<size_t>(xl)];
        blendRows(p, v, std::min(a, b), std::max(a, b) + 1);
    }
#ifdef ZV_METAL_AVX2
    if (mFixed) {
        const FixedRow f{{mColumns16[0].data(), mColumns16[1].data(), mColumns16[2].data()},
                         {taps[0], taps[1], taps[2]},
                         mFixedColour,
                         mShift,
                         lumaRow};
        shadeFixedAvx2(f, x0, count, row + 4 * static_cast<size_t>(x0));
        return;
    }
#endif
    const SpanRow r{{mColumns[0].data(), mColumns[1].data(), mColumns[2].data()}, {taps[0], taps[1], taps[2]}, mColour};
#ifdef ZV_METAL_AVX2
    const int lanes = spanLanes();
    if (lanes == 16) {
        shadeAvx512(r, x0, count, row + 4 * static_cast<size_t>(x0));
        return;
    }
    if (lanes == 8) {
        shadeAvx2(r, x0, count, row + 4 * static_cast<size_t>(x0));
        return;
    }
#endif
    shadeScalar(r, x0, count, row + 4 * static_cast<size_t>(x0));
}

} // namespace metal
} // namespace zvplatform
