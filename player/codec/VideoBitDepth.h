#pragma once

#include <cstdint>

namespace com {
namespace xq {
namespace zvm {

class AVBuffer;
class AVSource;

namespace player {

// The luma bit depth of the stream described by a stream parameter (its data
// is the codec's extra data: Annex-B parameter sets, an avcC or hvcC record,
// or length-prefixed units), read from its sequence parameter set. 0 unless
// the decoder's AVConfig 42116 is non-zero, the parameter holds data and its
// codec (key 5) is 0 (H.264) or 1 (pexavc1), or when no SPS parses. Logs
// as the video decoder: "parse h264 sps info failed" / "parse pexavc1 sps
// info failed", then "codecId:%d isAnnexB:%d bitDepth:%d".
int getBitDepth(AVSource* decoder, AVBuffer* parameter);
// A bit depth above 9, or the parameter's transfer characteristic (key 207)
// 16 (PQ) or 18 (HLG).
bool isHDR(AVSource* decoder, AVBuffer* parameter);

// The pure part of getBitDepth: the luma bit depth of the first SPS in
// `data`, or 0. isAnnexB tells whether the data began with a start code.
int spsBitDepth(const uint8_t* data, int len, int codecId, bool* isAnnexB, bool* parsed);

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
