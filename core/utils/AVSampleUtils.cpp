#include "core/utils/AVSampleUtils.h"

#include <cstring>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace com {
namespace xq {
namespace zvm {
namespace utils {

namespace {

// Samples per block of the vector paths. A fixed inner trip count lets the
// compiler vectorise without a scalar epilogue per block.
constexpr size_t kBlock = 32;

// Unaligned-safe sample access; compiles to plain loads and stores.
template <typename S>
inline S loadSample(const uint8_t* p) {
    S s;
    std::memcpy(&s, p, sizeof s);
    return s;
}

template <typename S>
inline void storeSample(uint8_t* p, S s) {
    std::memcpy(p, &s, sizeof s);
}

// Source and destination are disjoint.
template <typename S, typename Op>
void gainDisjoint(const uint8_t* __restrict src, uint8_t* __restrict dst, size_t count, Op op) {
    size_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        const uint8_t* __restrict s = src + i * sizeof(S);
        uint8_t* __restrict d = dst + i * sizeof(S);
        for (size_t k = 0; k < kBlock; ++k) storeSample<S>(d + k * sizeof(S), op(loadSample<S>(s + k * sizeof(S))));
    }
    for (; i < count; ++i) storeSample<S>(dst + i * sizeof(S), op(loadSample<S>(src + i * sizeof(S))));
}

// Every sample is written back where it was read.
template <typename S, typename Op>
void gainInPlace(uint8_t* p, size_t count, Op op) {
    size_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        uint8_t* b = p + i * sizeof(S);
        for (size_t k = 0; k < kBlock; ++k) storeSample<S>(b + k * sizeof(S), op(loadSample<S>(b + k * sizeof(S))));
    }
    for (; i < count; ++i) storeSample<S>(p + i * sizeof(S), op(loadSample<S>(p + i * sizeof(S))));
}

// Partial overlap: one sample at a time, in the direction that reads every
// source sample before anything is written over it.
template <typename S, typename Op>
void gainOverlapping(const uint8_t* src, uint8_t* dst, size_t count, Op op) {
    if (dst < src) {
        for (size_t i = 0; i < count; ++i) storeSample<S>(dst + i * sizeof(S), op(loadSample<S>(src + i * sizeof(S))));
    } else {
        for (size_t i = count; i-- > 0;) storeSample<S>(dst + i * sizeof(S), op(loadSample<S>(src + i * sizeof(S))));
    }
}

template <typename S, typename Op>
void applyGain(uint8_t* const* planes, size_t bytes, uint8_t* out, Op op) {
    if (!planes || !planes[0]) return;
    const size_t count = bytes / sizeof(S);
    if (count == 0) return;
    uint8_t* src = planes[0];
    uint8_t* dst = out ? out : src;
    const size_t len = count * sizeof(S);
    const auto s = reinterpret_cast<uintptr_t>(src);
    const auto d = reinterpret_cast<uintptr_t>(dst);
    if (d == s) {
        gainInPlace<S>(dst, count, op);
    } else if (d + len <= s || s + len <= d) {
        gainDisjoint<S>(src, dst, count, op);
    } else {
        gainOverlapping<S>(src, dst, count, op);
    }
}

// lo <= v <= hi; a NaN becomes lo. Written as selects so it vectorises.
inline float clampf(float v, float lo, float hi) {
    v = v > lo ? v : lo;
    return v < hi ? v : hi;
}

} // namespace

int AVSampleUtils::getSampleFMTByBits(int bits) {
    switch (bits) {
    case 8: return AV_SAMPLE_FMT_U8;
    case 16: return AV_SAMPLE_FMT_S16;
    case 32: return AV_SAMPLE_FMT_S32;
    case 64: return AV_SAMPLE_FMT_DBL;
    default: return AV_SAMPLE_FMT_NONE;
    }
}

int AVSampleUtils::getSamplePerBytes(int format) {
    switch (format) {
    case AV_SAMPLE_FMT_NONE: return 0;
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P: return 1;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P: return 2;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP: return 4;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP: return 8;
    default: return -1;
    }
}

int AVSampleUtils::getSamplePerBits(int format) {
    const int bytes = getSamplePerBytes(format);
    return bytes < 0 ? -1 : bytes * 8;
}

void AVSampleUtils::embellisheS16Sample(uint8_t* const* planes, size_t bytes, uint8_t* out, float gain) {
    applyGain<int16_t>(planes, bytes, out, [gain](int16_t s) {
        return static_cast<int16_t>(clampf(static_cast<float>(s) * gain, -32768.0f, 32767.0f));
    });
}

void AVSampleUtils::embellisheU8Sample(uint8_t* const* planes, size_t bytes, uint8_t* out, float gain) {
    applyGain<uint8_t>(planes, bytes, out, [gain](uint8_t b) {
        const float v = clampf(static_cast<float>(b - 128) * gain, -128.0f, 127.0f);
        return static_cast<uint8_t>(128 + static_cast<int>(v));
    });
}

void AVSampleUtils::embellisheFLTSample(uint8_t* const* planes, size_t bytes, uint8_t* out, float gain) {
    applyGain<float>(planes, bytes, out, [gain](float f) { return clampf(f * gain, -1.0f, 1.0f); });
}

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
