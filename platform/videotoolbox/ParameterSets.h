#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// What the format-description creators need of H.264 and HEVC parameter
// sets: the picture size an SPS gives and the decoder configuration records
// made from loose parameter sets. Internal to the stand-in.
namespace zvplatform {
namespace videotoolbox {
namespace detail {

struct SpsSummary {
    int width = 0;  // after cropping
    int height = 0;
    int chromaFormat = 1;
    int bitDepthLuma = 8;
    int bitDepthChroma = 8;
    int maxSubLayers = 1;         // HEVC
    bool temporalIdNesting = false; // HEVC
    uint8_t profileTierLevel[12] = {}; // HEVC general profile/tier/level bytes
};

// The payload of a NAL unit (header included) without its emulation-
// prevention bytes.
std::vector<uint8_t> unescapeNal(const uint8_t* nal, size_t size);

// An SPS NAL unit (header included); false when it does not parse or gives
// no positive size.
bool parseH264Sps(const uint8_t* nal, size_t size, SpsSummary* out);
bool parseHevcSps(const uint8_t* nal, size_t size, SpsSummary* out);

// An avcC record of the given SPS and PPS units with lengths of
// nalLengthSize bytes (1, 2 or 4); empty when an SPS is shorter than 4
// bytes or a unit is longer than 65535 bytes.
std::vector<uint8_t> makeAvcC(const std::vector<std::vector<uint8_t>>& sps,
                              const std::vector<std::vector<uint8_t>>& pps, int nalLengthSize);
// An hvcC record of one array per unit (VPS, SPS, PPS, then SEI), its header
// from the SPS; empty on a unit longer than 65535 bytes.
std::vector<uint8_t> makeHvcC(const std::vector<std::vector<uint8_t>>& units, const SpsSummary& sps,
                              int nalLengthSize);

} // namespace detail
} // namespace videotoolbox
} // namespace zvplatform
