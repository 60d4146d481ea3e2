/*
 * Checks the sample-format lookups and the gain functions for 16-bit, unsigned 8-bit and float
 * samples. The gain functions share one signature: plane pointers, a length in bytes, an output
 * pointer that may be null for in-place work, and the gain. Small tables run through gainOne()
 * first fix the arithmetic for single samples. The later tests then take that one-sample behaviour
 * as the reference, built by perSample(), and compare long buffers with it under different output
 * placements. Samples travel as raw bytes, so one set of test bodies serves the three sample
 * types.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "core/utils/AVSampleUtils.h"

using namespace com::xq::zvm::utils;

namespace {

using GainFn = void (*)(uint8_t* const*, size_t, uint8_t*, float);

template <typename S>
std::vector<uint8_t> toBytes(const std::vector<S>& samples) {
    std::vector<uint8_t> bytes(samples.size() * sizeof(S));
    // An empty vector may return a null data(), and memcpy must not be given null even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

template <typename S>
S sampleAt(const uint8_t* bytes, size_t i) {
    S s;
    // Copying instead of casting the pointer keeps this valid at byte addresses that are not
    // aligned for S.
    std::memcpy(&s, bytes + i * sizeof(S), sizeof s);
    return s;
}

// Applies gain to one sample, in place and into a separate output; both
// must agree.
template <typename S>
S gainOne(GainFn fn, S in, float gain) {
    uint8_t buf[sizeof(S)];
    uint8_t out[sizeof(S)];
    std::memcpy(buf, &in, sizeof in);
    uint8_t* planes[1] = {buf};
    // The separate-output call has to come first: the in-place call below overwrites buf, and a
    // later call would then apply the gain twice. The length is in bytes, so sizeof buf means
    // exactly one sample.
    fn(planes, sizeof buf, out, gain);
    fn(planes, sizeof buf, nullptr, gain);
    // A non-fatal check is needed here, because gtest's ASSERT macros only work in functions that
    // return void.
    EXPECT_EQ(std::memcmp(buf, out, sizeof buf), 0);
    return sampleAt<S>(buf, 0);
}

} // namespace

TEST(AVSampleUtils, SampleSizesPerFormat) {
    struct Case {
        int format;
        int bytes;
        int bits;
    };
    // NONE is a known format of size 0, while values outside the handled range give -1. Planar
    // formats report the same size as their packed forms, since the size is that of one sample of
    // one channel.
    const std::vector<Case> cases = {
        {AV_SAMPLE_FMT_NONE, 0, 0},
        {AV_SAMPLE_FMT_U8, 1, 8},
        {AV_SAMPLE_FMT_S16, 2, 16},
        {AV_SAMPLE_FMT_S32, 4, 32},
        {AV_SAMPLE_FMT_FLT, 4, 32},
        {AV_SAMPLE_FMT_DBL, 8, 64},
        {AV_SAMPLE_FMT_U8P, 1, 8},
        {AV_SAMPLE_FMT_S16P, 2, 16},
        {AV_SAMPLE_FMT_S32P, 4, 32},
        {AV_SAMPLE_FMT_FLTP, 4, 32},
        {AV_SAMPLE_FMT_DBLP, 8, 64},
        // Outside NONE..DBLP.
        {AV_SAMPLE_FMT_S64, -1, -1},
        {AV_SAMPLE_FMT_S64P, -1, -1},
        {AV_SAMPLE_FMT_NB, -1, -1},
        {AV_SAMPLE_FMT_NONE - 1, -1, -1},
        {1000, -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AVSampleUtils::getSamplePerBytes(c.format), c.bytes) << "format " << c.format;
        EXPECT_EQ(AVSampleUtils::getSamplePerBits(c.format), c.bits) << "format " << c.format;
    }
}

TEST(AVSampleUtils, FormatByBits) {
    // Only 8, 16, 32 and 64 have a format. 32 gives the integer S32, not FLT, although both are 32
    // bits wide, and 64 gives DBL. Other multiples of 8, zero and negative counts give NONE.
    const std::vector<std::pair<int, int>> cases = {
        {8, AV_SAMPLE_FMT_U8},    {16, AV_SAMPLE_FMT_S16},  {32, AV_SAMPLE_FMT_S32},
        {64, AV_SAMPLE_FMT_DBL},  {24, AV_SAMPLE_FMT_NONE}, {40, AV_SAMPLE_FMT_NONE},
        {48, AV_SAMPLE_FMT_NONE}, {56, AV_SAMPLE_FMT_NONE}, {0, AV_SAMPLE_FMT_NONE},
        {-8, AV_SAMPLE_FMT_NONE}, {128, AV_SAMPLE_FMT_NONE},
    };
    for (const auto& c : cases) EXPECT_EQ(AVSampleUtils::getSampleFMTByBits(c.first), c.second) << c.first << " bits";
}

TEST(AVSampleUtils, S16GainClipsAndTruncates) {
    struct Case {
        int16_t in;
        float gain;
        int16_t expected;
    };
    // Fractions are cut toward zero: 3 * 0.5 = 1.5 gives 1 and -3 * 0.5 = -1.5 gives -1, where
    // rounding down would give -2. The range is lopsided, so -32768 * -1 = 32768 has to be clipped
    // to 32767 instead of wrapping back to -32768.
    const std::vector<Case> cases = {
        {30000, 2, 32767}, {-30000, 2, -32768}, {3, 0.5f, 1},          {-3, 0.5f, -1},
        {32767, 1, 32767}, {-32768, 1, -32768}, {-32768, -1, 32767},   {1000, -1, -1000},
        {1000, 0, 0},      {12345, 1.5f, 18517}, {-12345, 1.5f, -18517},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gainOne<int16_t>(&AVSampleUtils::embellisheS16Sample, c.in, c.gain), c.expected)
            << c.in << " * " << c.gain;
    }
}

TEST(AVSampleUtils, U8GainAppliesAroundTheMidpoint) {
    // Silence stays silence at any gain.
    for (float gain : {0.0f, 0.5f, 1.0f, 2.0f, 4.0f, -1.0f}) {
        EXPECT_EQ(gainOne<uint8_t>(&AVSampleUtils::embellisheU8Sample, 128, gain), 128) << gain;
    }
    // Gain 1 is the identity.
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(gainOne<uint8_t>(&AVSampleUtils::embellisheU8Sample, static_cast<uint8_t>(b), 1.0f), b);
    }
    struct Case {
        uint8_t in;
        float gain;
        uint8_t expected;
    };
    // The gain scales the distance from 128: 192 at 0.5 is 64 * 0.5 + 128 = 160. That distance is
    // cut toward zero before 128 is added back, so 127 gives -0.5, then 0, then 128; cutting after
    // the addition would turn 127.5 into 127. Clipping comes last: 60 at 2 is -136 + 128 = -8,
    // stored as 0, and 0 at -1 is 256, stored as 255.
    const std::vector<Case> cases = {
        {192, 0.5f, 160}, {64, 0.5f, 96}, {129, 0.5f, 128}, {127, 0.5f, 128}, {200, 2, 255},
        {255, 2, 255},    {0, 2, 0},      {60, 2, 0},       {0, 0, 128},      {255, -1, 1},
        {0, -1, 255},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gainOne<uint8_t>(&AVSampleUtils::embellisheU8Sample, c.in, c.gain), c.expected)
            << int(c.in) << " * " << c.gain;
    }
}

TEST(AVSampleUtils, FloatGainClipsToUnitRange) {
    struct Case {
        float in;
        float gain;
        float expected;
    };
    // Clipping also applies at gain 1, as 1.5 becomes 1.0. Inputs, gains and results are exact
    // binary fractions, so comparing for equality is sound.
    const std::vector<Case> cases = {
        {0.75f, 2, 1.0f}, {-0.75f, 2, -1.0f}, {0.25f, 2, 0.5f}, {0.5f, 0.5f, 0.25f}, {1.5f, 1, 1.0f},
        {-0.5f, -1, 0.5f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gainOne<float>(&AVSampleUtils::embellisheFLTSample, c.in, c.gain), c.expected)
            << c.in << " * " << c.gain;
    }
}

namespace {

// One gain function with its input. The functions count in bytes, so sampleSize is what the tests
// use to step through source and to build partial samples.
struct PathCase {
    const char* name;
    GainFn fn;
    size_t sampleSize;
    std::vector<uint8_t> source;
};

std::vector<PathCase> pathCases() {
    constexpr size_t kCount = 1000; // several vector blocks and a tail
    std::vector<int16_t> s16(kCount);
    std::vector<uint8_t> u8(kCount);
    std::vector<float> flt(kCount);
    for (size_t i = 0; i < kCount; ++i) {
        // The remainder is cast to int before the subtraction because size_t is unsigned and would
        // wrap below zero. As 7919 is odd, the 1000 values are all different; they start at
        // -32768, -24849.
        s16[i] = static_cast<int16_t>(static_cast<int>((i * 7919) % 65536) - 32768);
        // Multiplying by the odd number 37 modulo 256 visits each byte value once in any 256
        // consecutive samples.
        u8[i] = static_cast<uint8_t>(i * 37);
        // Values run from -1.5 to 1.5 in steps of 0.001, so some need clipping even at gain 1.
        // Sample 1 is 7919 % 3001 = 1917, minus 1500, giving 0.417.
        flt[i] = static_cast<float>(static_cast<int>((i * 7919) % 3001) - 1500) / 1000.0f;
    }
    return {
        {"S16", &AVSampleUtils::embellisheS16Sample, sizeof(int16_t), toBytes(s16)},
        {"U8", &AVSampleUtils::embellisheU8Sample, sizeof(uint8_t), toBytes(u8)},
        {"FLT", &AVSampleUtils::embellisheFLTSample, sizeof(float), toBytes(flt)},
    };
}

// Reference: every sample processed on its own.
std::vector<uint8_t> perSample(const PathCase& c, float gain) {
    std::vector<uint8_t> result = c.source;
    // Each call gets a single sample, so block processing of neighbours cannot influence the
    // result.
    for (size_t off = 0; off < result.size(); off += c.sampleSize) {
        uint8_t* planes[1] = {result.data() + off};
        c.fn(planes, c.sampleSize, nullptr, gain);
    }
    return result;
}

} // namespace

TEST(AVSampleUtils, AllPathsGiveTheSameResult) {
    for (const PathCase& c : pathCases()) {
        for (float gain : {0.0f, 0.5f, 1.0f, 1.7f, 2.0f, -1.3f}) {
            SCOPED_TRACE(testing::Message() << c.name << " gain " << gain);
            const std::vector<uint8_t> expected = perSample(c, gain);
            const size_t n = c.source.size();

            // Disjoint output, aligned and misaligned.
            for (size_t misalign : {size_t{0}, size_t{1}}) {
                std::vector<uint8_t> src = c.source;
                // The 0xAA fill makes bytes that were never written show up in the comparison.
                // With misalign 1 the output starts one byte into the allocation.
                std::vector<uint8_t> out(n + misalign, 0xAA);
                uint8_t* planes[1] = {src.data()};
                c.fn(planes, n, out.data() + misalign, gain);
                EXPECT_EQ(std::vector<uint8_t>(out.begin() + misalign, out.end()), expected) << "misalign " << misalign;
                EXPECT_EQ(src, c.source) << "source modified";
            }

            // In place, with a null output and with output == input.
            for (bool nullOut : {true, false}) {
                std::vector<uint8_t> buf = c.source;
                uint8_t* planes[1] = {buf.data()};
                c.fn(planes, n, nullOut ? nullptr : buf.data(), gain);
                EXPECT_EQ(buf, expected) << "in place, null out " << nullOut;
            }

            // Output overlapping the source, before and after it, by whole
            // samples and by single bytes.
            const long s = static_cast<long>(c.sampleSize);
            // With a positive shift the output starts inside the source, so a plain front-to-back
            // pass would overwrite input it has not read yet. Shifts that are not a multiple of
            // the sample size make an output sample straddle two input samples.
            for (long shift : {-s, s, -3 * s, 5 * s, -1L, 1L, 7L}) {
                // The largest shift is 5 * 4 = 20 bytes for floats, so 64 bytes on either side
                // keep the output inside buf.
                const size_t pad = 64;
                std::vector<uint8_t> buf(n + 2 * pad, 0xAA);
                std::memcpy(buf.data() + pad, c.source.data(), n);
                uint8_t* planes[1] = {buf.data() + pad};
                uint8_t* out = buf.data() + pad + shift;
                c.fn(planes, n, out, gain);
                // Only the output range is compared; the overlapped part of the source is
                // overwritten by design.
                EXPECT_EQ(std::vector<uint8_t>(out, out + n), expected) << "shift " << shift;
            }
        }
    }
}

TEST(AVSampleUtils, OnlyWholeSamplesAreTouched) {
    for (const PathCase& c : pathCases()) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> src = c.source;
        std::vector<uint8_t> out(src.size(), 0xAA);
        uint8_t* planes[1] = {src.data()};

        // A length of zero must write nothing, with a separate output and in place.
        c.fn(planes, 0, out.data(), 2.0f);
        c.fn(planes, 0, nullptr, 2.0f);
        EXPECT_EQ(src, c.source);
        EXPECT_EQ(out, std::vector<uint8_t>(src.size(), 0xAA));

        if (c.sampleSize == 1) continue;
        // Two samples and a partial one: the partial bytes stay as they were.
        const size_t bytes = 2 * c.sampleSize + c.sampleSize - 1;
        c.fn(planes, bytes, out.data(), 2.0f);
        const std::vector<uint8_t> expected = perSample(c, 2.0f);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 2 * c.sampleSize, expected.begin()));
        for (size_t i = 2 * c.sampleSize; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAA) << i;
        // The in-place call runs after the separate-output one, which still needed the unscaled
        // src.
        c.fn(planes, bytes, nullptr, 2.0f);
        EXPECT_TRUE(std::equal(src.begin(), src.begin() + 2 * c.sampleSize, expected.begin()));
        EXPECT_TRUE(std::equal(src.begin() + 2 * c.sampleSize, src.end(), c.source.begin() + 2 * c.sampleSize));
    }
}
