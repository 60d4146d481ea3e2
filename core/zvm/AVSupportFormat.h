#pragma once

#include <algorithm>
#include <cstdint>

namespace com {
namespace xq {
namespace zvm {

// One record of the player's supported output formats (pointer key 86, its
// record count under key 87): an FFmpeg sample format, the bytes of one
// sample, 1 interleaved / 0 planar, and the output unit's format flags. The
// interleaved and planar members of a format stand in pairs, interleaved first.
struct AVSupportFormat {
    int32_t sampleFormat;
    int32_t bytesPerSample;
    int32_t interleaved;
    int32_t formatFlags;
};

// Records in the player's table.
constexpr int kSupportFormatCapacity = 6;

// A record count read from key 87, kept within the table.
inline int clampSupportFormatCount(int count) { return std::clamp(count, 0, kSupportFormatCapacity); }

// Rates in the player's sample-rate table (pointer key 85, its count under
// key 88), and a count kept within it.
constexpr int kSupportSampleRateCapacity = 19;
inline int clampSupportSampleRateCount(int count) { return std::clamp(count, 0, kSupportSampleRateCapacity); }

} // namespace zvm
} // namespace xq
} // namespace com
