#pragma once

#include <cstddef>
#include <cstdint>

namespace com {
namespace xq {
namespace zvm {
namespace utils {

// Sample-format facts and gain for PCM. Formats are FFmpeg's
// AVSampleFormat values, passed as int.
class AVSampleUtils {
public:
    AVSampleUtils() = delete;

    // 8 -> U8, 16 -> S16, 32 -> S32, 64 -> DBL; anything else -> NONE (-1).
    static int getSampleFMTByBits(int bits);
    // Bytes / bits of one sample for NONE (0) and U8..DBLP; -1 for any other
    // value (including the 64-bit integer formats).
    static int getSamplePerBytes(int format);
    static int getSamplePerBits(int format);

    // Multiply the samples of planes[0] (bytes long) by gain, clip, and store
    // them into out, or back into planes[0] when out is null. out may overlap
    // the source in any way. Trailing bytes that do not fill a sample are left
    // alone; bytes == 0 changes nothing.
    //   S16: single-precision product clipped to -32768..32767, truncated.
    //   U8:  offset binary, so the gain applies around 128:
    //        128 + (int)((byte - 128) * gain), clipped to 0..255.
    //   FLT: product clipped to -1..1.
    static void embellisheS16Sample(uint8_t* const* planes, size_t bytes, uint8_t* out, float gain);
    static void embellisheU8Sample(uint8_t* const* planes, size_t bytes, uint8_t* out, float gain);
    static void embellisheFLTSample(uint8_t* const* planes, size_t bytes, uint8_t* out, float gain);
};

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
