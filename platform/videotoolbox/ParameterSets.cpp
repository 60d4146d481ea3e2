/*
 * Reads picture size, chroma format and bit depth out of H.264 and HEVC sequence parameter sets,
 * and builds avcC and hvcC records from loose units. A parser strips the escape bytes with
 * unescapeNal, then walks the payload with a bit reader: many fields vary in length, so the size
 * is reached only by stepping over what precedes it. A failed read sets a flag that stays set, so
 * one test before the sizes are used covers the earlier reads. makeHvcC takes its header from the
 * HEVC summary, so parsing comes before building there.
 */
#include "platform/videotoolbox/ParameterSets.h"

#include <algorithm>

namespace zvplatform {
namespace videotoolbox {
namespace detail {

namespace {

// MSB-first reader over an unescaped payload; reads past the end fail.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : mData(data), mBits(size * 8) {}

    bool ok() const { return mOk; }

    uint32_t bits(int n) {
        uint32_t value = 0;
        for (int i = 0; i < n; ++i) {
            if (mPos >= mBits) {
                mOk = false;
                return 0;
            }
            const uint8_t byte = mData[mPos >> 3];
            // Position 10, for example, is in byte 1 and is shifted right by 5, as bit 7 of a byte
            // comes first.
            value = (value << 1) | ((byte >> (7 - (mPos & 7))) & 1u);
            ++mPos;
        }
        return value;
    }

    void skip(size_t n) {
        // Compares with what is left instead of adding n to the position, so a large n cannot
        // wrap. A failed skip also moves to the end, which makes later reads fail too.
        if (mBits - std::min(mPos, mBits) < n) {
            mOk = false;
            mPos = mBits;
            return;
        }
        mPos += n;
    }

    // Exp-Golomb number: count the zeros before the first 1, then read that many bits more. The
    // bits 00101 give two zeros, then 01, so 3 + 1 = 4.
    uint32_t ue() {
        int zeros = 0;
        while (bits(1) == 0) {
            // bits() returns 0 past the end, so without the mOk test the loop would count on
            // there. With at most 31 zeros the result stays at or below 2^32 - 2, and callers may
            // add 1 without wrapping.
            if (!mOk || ++zeros > 31) {
                mOk = false;
                return 0;
            }
        }
        if (zeros == 0) return 0;
        return ((1u << zeros) - 1u) + bits(zeros);
    }

    // Maps 1, 2, 3, 4 to 1, -1, 2, -2: odd codes are positive, even ones are zero or negative.
    int32_t se() {
        const uint32_t v = ue();
        return (v & 1u) ? static_cast<int32_t>((v + 1) / 2) : -static_cast<int32_t>(v / 2);
    }

private:
    const uint8_t* mData;
    size_t mBits;
    size_t mPos = 0;
    bool mOk = true;
};

// The values are thrown away, but they must be decoded because they decide how many deltas the
// stream holds. Once next is 0 no more deltas follow: a first delta of -8 gives (8 - 8 + 256) %
// 256 = 0 and ends the reading.
void skipScalingList(BitReader& r, int size) {
    int last = 8;
    int next = 8;
    for (int j = 0; j < size && r.ok(); ++j) {
        if (next != 0) {
            const int delta = r.se();
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

// Keeps the low 16 bits, so callers reject longer units first; 258 is written as 1, 2.
void putBe16(std::vector<uint8_t>& out, size_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

} // namespace

std::vector<uint8_t> unescapeNal(const uint8_t* nal, size_t size) {
    std::vector<uint8_t> out;
    out.reserve(size);
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = nal[i];
        // 00 00 03 01 becomes 00 00 01. The zero count restarts after a dropped byte, so in 00 00
        // 03 00 00 03 both threes go.
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

// Fields are read strictly in stream order, since each position depends on the ones before. *out
// is written only on success.
bool parseH264Sps(const uint8_t* nal, size_t size, SpsSummary* out) {
    if (!nal || size < 4 || (nal[0] & 0x1f) != 7) return false;
    const std::vector<uint8_t> rbsp = unescapeNal(nal + 1, size - 1);
    BitReader r(rbsp.data(), rbsp.size());
    const uint32_t profile = r.bits(8);
    r.skip(16); // constraint flags, level
    r.ue();     // seq_parameter_set_id
    int chroma = 1;
    bool separatePlanes = false;
    SpsSummary s;
    // These profiles carry chroma format, bit depths and scaling lists at this point; the others
    // keep the defaults of 4:2:0 and 8 bits.
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
        chroma = static_cast<int>(r.ue());
        if (chroma > 3) return false;
        if (chroma == 3) separatePlanes = r.bits(1) != 0;
        s.bitDepthLuma = 8 + static_cast<int>(r.ue());
        s.bitDepthChroma = 8 + static_cast<int>(r.ue());
        r.skip(1); // qpprime_y_zero_transform_bypass_flag
        if (r.bits(1)) {
            // The first six lists have 16 entries and the rest 64; 4:4:4 has four more of the
            // large ones.
            const int lists = chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists && r.ok(); ++i) {
                if (r.bits(1)) skipScalingList(r, i < 6 ? 16 : 64);
            }
        }
        break;
    default:
        break;
    }
    r.ue(); // log2_max_frame_num_minus4
    const uint32_t pocType = r.ue();
    // Which fields follow depends on this type; other values than 0 and 1 have none to step over.
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        r.skip(1);
        r.se();
        r.se();
        const uint32_t cycle = r.ue();
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle && r.ok(); ++i) r.se();
    }
    r.ue();    // max_num_ref_frames
    r.skip(1); // gaps
    const uint32_t widthMbs = r.ue() + 1;
    const uint32_t heightUnits = r.ue() + 1;
    const uint32_t frameMbsOnly = r.bits(1);
    if (!frameMbsOnly) r.skip(1);
    r.skip(1); // direct_8x8_inference_flag
    uint32_t crop[4] = {0, 0, 0, 0};
    if (r.bits(1)) {
        for (uint32_t& c : crop) c = r.ue();
    }
    // Failed reads returned 0, so the sizes mean nothing until ok() is checked. The limit of 1024
    // units keeps the products below small.
    if (!r.ok() || widthMbs > 1024 || heightUnits > 1024) return false;
    int cropX = 1;
    // Cropping counts in chroma samples, and in pairs of lines when the stream may hold fields.
    // For 4:2:0 frames with 68 units and a bottom crop of 4, the height is 68 * 16 - 2 * 4 = 1080.
    int cropY = 2 - static_cast<int>(frameMbsOnly);
    if (chroma != 0 && !separatePlanes) {
        cropX = chroma == 3 ? 1 : 2;
        cropY *= chroma == 1 ? 2 : 1;
    }
    const long long width = static_cast<long long>(widthMbs) * 16 - static_cast<long long>(cropX) * (crop[0] + crop[1]);
    const long long height = static_cast<long long>(2 - frameMbsOnly) * heightUnits * 16 -
                             static_cast<long long>(cropY) * (crop[2] + crop[3]);
    if (width <= 0 || height <= 0) return false;
    s.width = static_cast<int>(width);
    s.height = static_cast<int>(height);
    s.chromaFormat = chroma;
    *out = s;
    return true;
}

bool parseHevcSps(const uint8_t* nal, size_t size, SpsSummary* out) {
    if (!nal || size < 16 || ((nal[0] >> 1) & 0x3f) != 33) return false;
    const std::vector<uint8_t> rbsp = unescapeNal(nal + 2, size - 2);
    // Removing escape bytes can shorten the payload, and the copy of bytes 1 to 12 below does not
    // go through the checked reader.
    if (rbsp.size() < 13) return false;
    SpsSummary s;
    BitReader r(rbsp.data(), rbsp.size());
    r.skip(4); // sps_video_parameter_set_id
    const uint32_t maxSubLayersMinus1 = r.bits(3);
    if (maxSubLayersMinus1 > 6) return false;
    s.maxSubLayers = static_cast<int>(maxSubLayersMinus1) + 1;
    s.temporalIdNesting = r.bits(1) != 0;
    std::copy(rbsp.begin() + 1, rbsp.begin() + 13, s.profileTierLevel);
    // Steps the reader over the same 12 bytes that were just copied, keeping it in line with the
    // stream.
    r.skip(96);
    bool profilePresent[8] = {};
    bool levelPresent[8] = {};
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = r.bits(1) != 0;
        levelPresent[i] = r.bits(1) != 0;
    }
    // The flag pairs are padded to eight entries: with two sub-layers read, 2 * (8 - 2) = 12 bits
    // remain.
    if (maxSubLayersMinus1 > 0) r.skip(2 * (8 - maxSubLayersMinus1));
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        if (profilePresent[i]) r.skip(88);
        if (levelPresent[i]) r.skip(8);
    }
    if (r.ue() > 15) return false; // sps_seq_parameter_set_id
    const uint32_t chroma = r.ue();
    if (chroma > 3) return false;
    if (chroma == 3) r.skip(1);
    const uint32_t width = r.ue();
    const uint32_t height = r.ue();
    uint32_t window[4] = {0, 0, 0, 0};
    if (r.bits(1)) {
        for (uint32_t& w : window) w = r.ue();
    }
    const uint32_t depthLuma = r.ue();
    const uint32_t depthChroma = r.ue();
    if (!r.ok() || width == 0 || height == 0 || width > 16888 || height > 16888 || depthLuma > 8 || depthChroma > 8) {
        return false;
    }
    // Window offsets count in chroma samples: 4:2:0 with a coded height of 1088 and a bottom
    // offset of 4 gives 1088 - 2 * 4 = 1080.
    const long long subW = (chroma == 1 || chroma == 2) ? 2 : 1;
    const long long subH = chroma == 1 ? 2 : 1;
    const long long w = static_cast<long long>(width) - subW * (window[0] + window[1]);
    const long long h = static_cast<long long>(height) - subH * (window[2] + window[3]);
    if (w <= 0 || h <= 0) return false;
    s.width = static_cast<int>(w);
    s.height = static_cast<int>(h);
    s.chromaFormat = static_cast<int>(chroma);
    s.bitDepthLuma = 8 + static_cast<int>(depthLuma);
    s.bitDepthChroma = 8 + static_cast<int>(depthChroma);
    *out = s;
    return true;
}

std::vector<uint8_t> makeAvcC(const std::vector<std::vector<uint8_t>>& sps,
                              const std::vector<std::vector<uint8_t>>& pps, int nalLengthSize) {
    // The SPS count has five bits and the PPS count one byte. The header copies bytes 1 to 3 of
    // the first SPS, so that unit needs at least four.
    if (sps.empty() || sps.size() > 31 || pps.size() > 255 || sps[0].size() < 4) return {};
    std::vector<uint8_t> out = {1, sps[0][1], sps[0][2], sps[0][3],
                                static_cast<uint8_t>(0xFC | ((nalLengthSize - 1) & 3)),
                                static_cast<uint8_t>(0xE0 | sps.size())};
    for (const auto& unit : sps) {
        if (unit.size() > 0xFFFF) return {};
        putBe16(out, unit.size());
        out.insert(out.end(), unit.begin(), unit.end());
    }
    out.push_back(static_cast<uint8_t>(pps.size()));
    for (const auto& unit : pps) {
        if (unit.size() > 0xFFFF) return {};
        putBe16(out, unit.size());
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// Writes the units in the order given, each as an array of its own with a count of 1.
std::vector<uint8_t> makeHvcC(const std::vector<std::vector<uint8_t>>& units, const SpsSummary& sps,
                              int nalLengthSize) {
    std::vector<uint8_t> out;
    out.push_back(1);
    out.insert(out.end(), sps.profileTierLevel, sps.profileTierLevel + 12);
    out.push_back(0xF0); // min_spatial_segmentation_idc 0
    out.push_back(0x00);
    out.push_back(0xFC); // parallelismType 0
    out.push_back(static_cast<uint8_t>(0xFC | (sps.chromaFormat & 3)));
    out.push_back(static_cast<uint8_t>(0xF8 | ((sps.bitDepthLuma - 8) & 7)));
    out.push_back(static_cast<uint8_t>(0xF8 | ((sps.bitDepthChroma - 8) & 7)));
    out.push_back(0); // avgFrameRate
    out.push_back(0);
    // One sub-layer, nesting set and 4-byte lengths give 8 | 4 | 3 = 15.
    out.push_back(static_cast<uint8_t>(((sps.maxSubLayers & 7) << 3) | (sps.temporalIdNesting ? 4 : 0) |
                                       ((nalLengthSize - 1) & 3)));
    out.push_back(static_cast<uint8_t>(units.size()));
    for (const auto& unit : units) {
        if (unit.empty() || unit.size() > 0xFFFF) return {};
        // The unit type sits in bits 1 to 6 of the first byte: 0x42 is type 33 and gives 0xA1 with
        // the top bit set.
        out.push_back(static_cast<uint8_t>(0x80 | ((unit[0] >> 1) & 0x3f)));
        putBe16(out, 1);
        putBe16(out, unit.size());
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

} // namespace detail
} // namespace videotoolbox
} // namespace zvplatform
