/*
 * Works out the luma bit depth of a stream from the first sequence parameter set in its extra
 * data, and from that depth and the transfer characteristic decides whether the stream counts as
 * HDR. spsBitDepth tells Annex-B data from the other layouts, has annexbSps or scanSps locate the
 * unit as a Span, and passes that range to the parser for the codec. getBitDepth wraps it with the
 * configuration switch, parameter checks and logging, and isHDR builds on getBitDepth. No state is
 * kept between calls.
 */
#include "player/codec/VideoBitDepth.h"

#include <climits>

#include "core/utils/AVLogger.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVSource.h"
#include "player/codec/NALConvert.h"
#include "player/codec/NALParser.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr int kKeyCodecId = 5;
constexpr int kKeyConfig = 179;
constexpr int kKeyTransfer = 207;
constexpr int kCfgBitDepthProbe = 42116;
constexpr int kCodecH264 = 0;
constexpr int kCodecPexavc1 = 1;
constexpr int kMaxDepthMinus8 = 8; // 16-bit samples

// Range of one SPS unit within the caller's data. The offset points at the NAL header byte, behind
// any start code or length field; -1 means nothing was found, and size then has no meaning.
struct Span {
    int offset = -1;
    int size = 0;
};

// H.264 keeps the type in the low five bits, so 0x67 gives 7. HEVC keeps it in bits 1 to 6, so
// type 33 shows up as 0x42; the second byte below 8 means the low five bits of the layer id are
// zero, which leaves out SPS units of such higher layers.
bool spsHeaderAt(const uint8_t* data, int len, int at, bool hevc) {
    if (at < 0 || at >= len) return false;
    if (!hevc) return (data[at] & 0x1f) == 7;
    return (data[at] & 0x7e) == 0x42 && at + 1 < len && data[at + 1] < 8;
}

// The SPS of an avcC record: its first unit.
Span avccSps(const uint8_t* data, int len) {
    Span s;
    // Nine bytes are the least that hold the length in bytes 6 and 7 and the NAL header in byte 8,
    // so the reads below stay inside the data.
    if (len < 9 || data[0] != 1) return s;
    const int size = (data[6] << 8) | data[7];
    if (size == 0 || size > len - 8 || (data[8] & 0x1f) != 7) return s;
    s.offset = 8;
    s.size = size;
    return s;
}

// The first unit of an hvcC record's SPS array.
Span hvccSps(const uint8_t* data, int len) {
    Span s;
    // The fixed part of the record is 22 bytes and the array count is byte 22, hence at least 23.
    if (len < 23 || data[0] != 1) return s;
    utils::GetByteCtx gb;
    utils::bytestream2_init(&gb, data, len);
    utils::bytestream2_skip(&gb, 22);
    const unsigned arrays = utils::bytestream2_get_byte(&gb);
    for (unsigned a = 0; a < arrays; ++a) {
        if (utils::bytestream2_get_bytes_left(&gb) < 3) return s;
        // The top two bits of this byte are not part of the NAL type.
        const unsigned type = utils::bytestream2_get_byte(&gb) & 0x3f;
        const unsigned count = utils::bytestream2_get_be16(&gb);
        for (unsigned u = 0; u < count; ++u) {
            if (utils::bytestream2_get_bytes_left(&gb) < 2) return s;
            const int size = static_cast<int>(utils::bytestream2_get_be16(&gb));
            if (size > utils::bytestream2_get_bytes_left(&gb)) return s;
            // An SPS entry of length 0 is passed over and the search goes on. The length field has
            // been read by now, so the reader stands on the header byte.
            if (type == 33 && size > 0) {
                s.offset = static_cast<int>(gb.buffer - gb.buffer_start);
                s.size = size;
                return s;
            }
            utils::bytestream2_skip(&gb, static_cast<unsigned>(size));
        }
    }
    return s;
}

// The SPS of data that does not begin with a start code: a configuration
// record's own SPS, else the first SPS of length-prefixed units, else the
// first byte that looks like an SPS header.
Span scanSps(const uint8_t* data, int len, bool hevc) {
    Span s = hevc ? hvccSps(data, len) : avccSps(data, len);
    if (s.offset >= 0) return s;
    // A miss leaves both outputs untouched, so the offset is still -1 for the next test.
    utils::findSpsInfo(data, len, hevc, &s.offset, &s.size, false);
    if (s.offset >= 0) return s;
    for (int i = 0; i < len; ++i) {
        if (spsHeaderAt(data, len, i, hevc)) {
            s.offset = i;
            // No length is known on this path, so the range runs to the end of the data and the
            // parser reads only as far as its fields go.
            s.size = len - i;
            return s;
        }
    }
    return s;
}

// The search returns the position behind a start code, which is both the header byte and the place
// to resume from. The length of the following start code has to come off the size: an SPS at 4
// with the next unit at 33 behind a four-byte code has 33 - 4 - 4 = 25 bytes.
Span annexbSps(const uint8_t* data, int len, bool hevc) {
    Span s;
    int codeLen = 0;
    for (int pos = utils::findNextStartCodeInAnnexbStream(data, len, 0, &codeLen); pos >= 0 && pos < len;
         pos = utils::findNextStartCodeInAnnexbStream(data, len, pos, &codeLen)) {
        if (!spsHeaderAt(data, len, pos, hevc)) continue;
        int nextCode = 0;
        const int next = utils::findNextStartCodeInAnnexbStream(data, len, pos, &nextCode);
        s.offset = pos;
        s.size = next < 0 ? len - pos : next - nextCode - pos;
        return s;
    }
    return s;
}

} // namespace

int spsBitDepth(const uint8_t* data, int len, int codecId, bool* isAnnexB, bool* parsed) {
    // Both outputs are set before the first return, so the caller can read them after a failure
    // too.
    if (parsed) *parsed = false;
    if (isAnnexB) *isAnnexB = false;
    if (!data || len <= 0 || (codecId != kCodecH264 && codecId != kCodecPexavc1)) return 0;
    const bool hevc = codecId == kCodecPexavc1;
    const bool annexB = (len >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) ||
                        (len >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1);
    if (isAnnexB) *isAnnexB = annexB;
    const Span sps = annexB ? annexbSps(data, len, hevc) : scanSps(data, len, hevc);
    if (sps.offset < 0) return 0;
    if (hevc) {
        utils::pexa_vc1_sps_info info{};
        if (!utils::parser_pexa_vc1_sps_info(data + sps.offset, sps.size, &info)) return 0;
        // A depth above 16 bits counts as a failed parse: 0 is returned and parsed stays false. A
        // value of 2 here gives 10 bits.
        if (info.bit_depth_minus8 > kMaxDepthMinus8) return 0;
        if (parsed) *parsed = true;
        return info.bit_depth_minus8 + 8;
    }
    utils::h264_sps_info info{};
    if (!utils::parse_h264_sps_info(data + sps.offset, sps.size, &info)) return 0;
    if (info.bit_depth_luma_minus8 > kMaxDepthMinus8) return 0;
    if (parsed) *parsed = true;
    return static_cast<int>(info.bit_depth_luma_minus8) + 8;
}

int getBitDepth(AVSource* decoder, AVBuffer* parameter) {
    if (!decoder || !parameter) return 0;
    yqbkit::RefDyn<AVConfig> config;
    decoder->getRefDyn(kKeyConfig, config);
    if (!config || config->getIntValue(kCfgBitDepthProbe, 0) == 0) return 0;
    const uint8_t* data = parameter->getData();
    const unsigned long size = parameter->getSize();
    // The size is narrowed to int for the parser further down, so larger data is refused here.
    if (!data || size == 0 || size > static_cast<unsigned long>(INT_MAX)) return 0;
    const int codecId = parameter->getIntValue(kKeyCodecId, -1);
    // Checked here as well as in spsBitDepth, so that another codec returns 0 quietly instead of
    // being logged as a failed parse.
    if (codecId != kCodecH264 && codecId != kCodecPexavc1) return 0;

    bool annexB = false;
    bool parsed = false;
    int depth = spsBitDepth(data, static_cast<int>(size), codecId, &annexB, &parsed);
    if (!parsed) {
        av_logger_cprintf(AV_LOG_LEVEL_ERROR, "didi", decoder, "VideoBitDepth.cpp", __func__, __LINE__,
                          codecId == kCodecH264 ? "parse h264 sps info failed" : "parse pexavc1 sps info failed");
        depth = 0;
    }
    av_logger_cprintf(AV_LOG_LEVEL_INFO, "didi", decoder, "VideoBitDepth.cpp", __func__, __LINE__,
                      "codecId:%d isAnnexB:%d bitDepth:%d", codecId, annexB ? 1 : 0, depth);
    return depth;
}

bool isHDR(AVSource* decoder, AVBuffer* parameter) {
    if (!parameter) return false;
    // Any depth of 10 or more is enough, whatever the transfer. When the depth is 0 because the
    // probe is switched off, the decoder is null or no SPS parsed, the transfer alone decides.
    if (getBitDepth(decoder, parameter) > 9) return true;
    const int transfer = parameter->getIntValue(kKeyTransfer, 0);
    return transfer == 16 || transfer == 18;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
