/*
 * Reads fields out of H.264 and HEVC parameter sets and locates particular NAL units in packets
 * and records. The SPS parsers use one of two bit readers, BitIn over the media core's functions
 * or NALBitstream, which drops emulation prevention bytes itself. In both, an overlong exp-Golomb
 * code sets a failure flag that stays set, so the parsers can check it once after a run of reads.
 * The parsed fields then feed the size functions, which subtract the cropping. The unit searches
 * look at headers and lengths only, and the SEI search walks its record with the bytestream2
 * functions.
 */
#include "player/codec/NALParser.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <new>

#include "core/utils/AVBitReader.h"
#include "player/codec/NALConvert.h"

namespace com {
namespace xq {
namespace zvm {
namespace utils {

namespace {

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Maps the code numbers 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2. In 64 bits v + 1 cannot wrap to 0 for
// the largest uint32_t.
int64_t seFromUe(uint32_t k) {
    const int64_t v = k;
    return (v & 1) ? (v + 1) / 2 : -(v / 2);
}

// The media core's bit reader with exp-Golomb codes that cannot overflow:
// more than 31 leading zeros mark the read failed.
struct BitIn {
    GetBitCtx ctx;
    bool failed = false;

    BitIn(const uint8_t* data, size_t len) { bits_init(&ctx, data, len); }

    uint32_t u(int n) { return bits_read_u(&ctx, n); }
    // Counts leading zeros, then adds that many further bits to 2^zeros - 1: the bits 00101 have
    // two zeros and the tail 01, giving 3 + 1 = 4. With at most 31 zeros the largest value, 2^32 -
    // 2, fits the return type.
    uint32_t ue() {
        int zeros = 0;
        for (;;) {
            if (bits_eos(&ctx)) return 0;
            if (bits_read_u(&ctx, 1) != 0) break;
            if (++zeros > 31) {
                failed = true;
                return 0;
            }
        }
        const uint64_t value = (uint64_t{1} << zeros) - 1 + bits_read_u(&ctx, zeros);
        return static_cast<uint32_t>(value);
    }
    int64_t se() { return seFromUe(ue()); }
    void skip(int n) {
        while (n > 0) {
            const int step = std::min(n, 32);
            bits_read_u(&ctx, step);
            n -= step;
        }
    }
};

// The list values are thrown away but must still be tracked, because once next is 0 the remaining
// entries have no code in the stream. A first delta of -8 gives 0, and nothing more is read.
void skipScalingList(BitIn& in, int size) {
    int64_t last = 8;
    int64_t next = 8;
    for (int j = 0; j < size && !in.failed; ++j) {
        if (next != 0) {
            const int64_t delta = in.se();
            // The second modulo folds negative remainders into 0-255: last 8 and delta -10 give
            // -2, then 254.
            next = ((last + delta) % 256 + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

// Profiles whose SPS carries the chroma format, bit depth and scaling matrix fields. A wrong
// answer would misplace every field read after the parameter set id.
bool highProfile(int64_t profile) {
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
        return true;
    default:
        return false;
    }
}

// H.264 SubWidthC and SubHeightC.
int subWidth(int64_t chroma) { return chroma == 1 || chroma == 2 ? 2 : 1; }
// Only format 1 (4:2:0) halves chroma vertically; format 2 (4:2:2) halves just the width. Crop
// offsets are counted in these units.
int subHeight(int64_t chroma) { return chroma == 1 ? 2 : 1; }

bool positiveInt(int64_t v) { return v > 0 && v <= INT_MAX; }
bool fitsInt32(uint32_t v) { return v <= static_cast<uint32_t>(INT32_MAX); }

// Skips profile_tier_level(1, maxSubLayersMinus1) (H.265 7.3.3); `skip`
// reads and drops n bits.
template <class Reader, class Skip, class Flag>
void skipProfileTierLevel(Reader& in, int maxSubLayersMinus1, Skip skip, Flag flag) {
    // The general part is 88 profile bits and 8 level bits. maxSubLayersMinus1 must not exceed the
    // eight entries of the flag arrays; both callers refuse 7 beforehand.
    skip(in, 96);
    bool profilePresent[8] = {};
    bool levelPresent[8] = {};
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = flag(in);
        levelPresent[i] = flag(in);
    }
    if (maxSubLayersMinus1 > 0) {
        // The flags are padded to eight pairs as soon as there is one sub-layer: two sub-layers
        // have 4 flag bits and 12 padding bits.
        for (int i = maxSubLayersMinus1; i < 8; ++i) skip(in, 2);
    }
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        if (profilePresent[i]) skip(in, 88);
        if (levelPresent[i]) skip(in, 8);
    }
}

bool parseHevcSps(const uint8_t* nal, int len, pexa_vc1_sps_info* out, bool withReorder) {
    if (!nal || !out || len <= 19) return false;
    NALBitstream in(nal + 2, static_cast<size_t>(len) - 2);
    pexa_vc1_sps_info info{};

    in.GetBits(4); // sps_video_parameter_set_id
    const int maxSubLayersMinus1 = static_cast<int>(in.GetBits(3));
    if (maxSubLayersMinus1 == 7) return false;
    in.GetBit(); // sps_temporal_id_nesting_flag
    skipProfileTierLevel(
        in, maxSubLayersMinus1, [](NALBitstream& b, int n) { b.SkipBits(n); },
        [](NALBitstream& b) { return b.GetBit() != 0; });

    if (in.GetUE() > 3) return false; // sps_seq_parameter_set_id
    const uint32_t chroma = in.GetUE();
    if (chroma == 3) info.separate_colour_plane_flag = static_cast<uint8_t>(in.GetBit());
    const uint32_t width = in.GetUE();
    const uint32_t height = in.GetUE();
    info.conformance_window_flag = static_cast<int32_t>(in.GetBit());
    uint32_t window[4] = {};
    if (info.conformance_window_flag) {
        for (uint32_t& w : window) w = in.GetUE();
    }
    const uint32_t depthLuma = in.GetUE();
    const uint32_t depthChroma = in.GetUE();
    // The output has a single bit depth field, so differing luma and chroma depths are refused.
    if (in.failed() || depthLuma != depthChroma) return false;
    for (uint32_t v : {chroma, width, height, window[0], window[1], window[2], window[3], depthLuma}) {
        // GetUE can return up to 2^32 - 2; without this check the casts below could turn large
        // codes into negative sizes.
        if (!fitsInt32(v)) return false;
    }
    info.chroma_format_idc = static_cast<int32_t>(chroma);
    info.pic_width_in_luma_samples = static_cast<int32_t>(width);
    info.pic_height_in_luma_samples = static_cast<int32_t>(height);
    info.conf_win_left_offset = static_cast<int32_t>(window[0]);
    info.conf_win_right_offset = static_cast<int32_t>(window[1]);
    info.conf_win_top_offset = static_cast<int32_t>(window[2]);
    info.conf_win_bottom_offset = static_cast<int32_t>(window[3]);
    info.bit_depth_minus8 = static_cast<int32_t>(depthLuma);

    if (withReorder) {
        in.GetUE(); // log2_max_pic_order_cnt_lsb_minus4
        const bool allLayers = in.GetBit() != 0;
        // Each pass overwrites reorder, so the value of the last entry remains. With
        // maxSubLayersMinus1 = 2 and the flag set, three entries are read and the third counts;
        // with the flag clear the stream holds just one.
        const int entries = allLayers ? maxSubLayersMinus1 + 1 : 1;
        uint32_t reorder = 0;
        for (int i = 0; i < entries; ++i) {
            in.GetUE(); // sps_max_dec_pic_buffering_minus1
            reorder = in.GetUE();
            in.GetUE(); // sps_max_latency_increase_plus1
        }
        if (in.failed() || !fitsInt32(reorder)) return false;
        info.sps_max_num_reorder_pics = static_cast<int32_t>(reorder);
    }
    *out = info;
    return true;
}

} // namespace

// ---- byte reader

void bytestream2_init(GetByteCtx* ctx, const uint8_t* data, int len) {
    const size_t n = data && len > 0 ? static_cast<size_t>(len) : 0;
    ctx->buffer = data;
    ctx->buffer_start = data;
    ctx->buffer_end = data ? data + n : data;
}

unsigned bytestream2_get_byte(GetByteCtx* ctx) {
    if (ctx->buffer_end - ctx->buffer < 1) {
        ctx->buffer = ctx->buffer_end;
        return 0;
    }
    return *ctx->buffer++;
}

unsigned bytestream2_get_be16(GetByteCtx* ctx) {
    // A single leftover byte is dropped too: the position moves to the end, so later reads also
    // return 0 instead of resuming in the middle of a field.
    if (ctx->buffer_end - ctx->buffer < 2) {
        ctx->buffer = ctx->buffer_end;
        return 0;
    }
    const unsigned v = (unsigned{ctx->buffer[0]} << 8) | ctx->buffer[1];
    ctx->buffer += 2;
    return v;
}

void bytestream2_skip(GetByteCtx* ctx, unsigned n) {
    const size_t left = static_cast<size_t>(ctx->buffer_end - ctx->buffer);
    ctx->buffer += std::min<size_t>(n, left);
}

int bytestream2_get_bytes_left(const GetByteCtx* ctx) { return static_cast<int>(ctx->buffer_end - ctx->buffer); }

// ---- bit reader

NALBitstream::NALBitstream(const uint8_t* data, size_t size) : mData(data), mSize(data ? size : 0) {}

// Loads the next payload byte and drops a 03 that follows two zero bytes: 00 00 03 01 is read as
// 00 00 01. The zero count restarts at the dropped byte, so the next 03 needs two new zeros before
// it. False means the data is used up.
bool NALBitstream::loadByte() {
    if (mIndex >= mSize) return false;
    uint8_t byte = mData[mIndex++];
    if (byte == 0x03 && mZeros >= 2) {
        mZeros = 0;
        if (mIndex >= mSize) return false;
        byte = mData[mIndex++];
    }
    mZeros = byte == 0 ? mZeros + 1 : 0;
    mCurrent = byte;
    mBitsLeft = 8;
    return true;
}

uint32_t NALBitstream::GetBit() {
    if (mBitsLeft == 0 && !loadByte()) return 0;
    --mBitsLeft;
    return (mCurrent >> mBitsLeft) & 1u;
}

uint32_t NALBitstream::GetBits(int n) {
    uint32_t value = 0;
    n = std::min(n, 32);
    while (n > 0) {
        // Missing bits count as zeros on the right: asking for 8 when only 101 is left gives
        // 10100000. A shift by 32 is undefined, hence the separate case.
        if (mBitsLeft == 0 && !loadByte()) return n >= 32 ? 0 : value << n;
        const int take = std::min(n, mBitsLeft);
        const uint32_t bits = (mCurrent >> (mBitsLeft - take)) & ((1u << take) - 1);
        value = take >= 32 ? bits : (value << take) | bits;
        mBitsLeft -= take;
        n -= take;
    }
    return value;
}

// Goes through GetBits instead of moving the index, so that emulation prevention bytes are dropped
// and not counted as skipped bits.
void NALBitstream::SkipBits(int n) {
    while (n > 0) {
        const int step = std::min(n, 32);
        GetBits(step);
        n -= step;
    }
}

// Decodes the same way as BitIn::ue. Reaching the end while counting zeros yields 0 and leaves
// mFailed alone; the flag marks overlong codes only.
uint32_t NALBitstream::GetUE() {
    int zeros = 0;
    for (;;) {
        if (atEnd()) return 0;
        if (GetBit() != 0) break;
        if (++zeros > 31) {
            mFailed = true;
            return 0;
        }
    }
    const uint64_t value = (uint64_t{1} << zeros) - 1 + GetBits(zeros);
    return static_cast<uint32_t>(value);
}

int64_t NALBitstream::GetSE() { return seFromUe(GetUE()); }

// ---- H.264

bool parse_h264_sps_internal(const uint8_t* data, int len, h264_sps_info* info) {
    if (!data || !info || len < 0) return false;
    BitIn in(data, static_cast<size_t>(len));
    // Starts from the caller's values, so a field this SPS does not carry keeps what was there.
    // The two callers below pass a zeroed struct.
    h264_sps_info s = *info;

    s.profile_idc = in.u(8);
    in.u(8); // constraint_set0..3 flags and the reserved bits
    s.level_idc = in.u(8);
    s.seq_parameter_set_id = in.ue();
    if (highProfile(s.profile_idc)) {
        s.chroma_format_idc = in.ue();
        if (s.chroma_format_idc == 3) s.separate_colour_plane_flag = in.u(1);
        s.bit_depth_luma_minus8 = in.ue();
        s.bit_depth_chroma_minus8 = in.ue();
        s.qpprime_y_zero_transform_bypass_flag = in.u(1);
        s.seq_scaling_matrix_present_flag = in.u(1);
        if (s.seq_scaling_matrix_present_flag) {
            // Six 4x4 lists of 16 entries come first, then the 8x8 lists of 64: two of them, or
            // six when chroma is 4:4:4.
            const int lists = s.chroma_format_idc == 3 ? 12 : 8;
            for (int i = 0; i < lists && !in.failed; ++i) {
                if (in.u(1)) skipScalingList(in, i < 6 ? 16 : 64);
            }
        }
    } else {
        // These profiles carry no chroma field and are 4:2:0. get_resolution_from_h264_sps needs
        // the 1 for its crop units.
        s.chroma_format_idc = 1;
    }
    s.log2_max_frame_num_minus4 = in.ue();
    s.pic_order_cnt_type = in.ue();
    if (s.pic_order_cnt_type == 0) {
        s.log2_max_pic_order_cnt_lsb_minus4 = in.ue();
    } else if (s.pic_order_cnt_type == 1) {
        in.u(1); // delta_pic_order_always_zero_flag
        in.se(); // offset_for_non_ref_pic
        in.se(); // offset_for_top_to_bottom_field
        const uint32_t cycle = in.ue();
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle && !in.failed; ++i) in.se();
    }
    s.max_num_ref_frames = in.ue();
    s.gaps_in_frame_num_value_allowed_flag = in.u(1);
    s.pic_width_in_mbs_minus1 = in.ue();
    s.pic_height_in_map_units_minus1 = in.ue();
    s.frame_mbs_only_flag = in.u(1);
    // The bit is in the stream only when frame_mbs_only_flag is 0; reading it regardless would
    // shift the fields after it.
    if (!s.frame_mbs_only_flag) s.mb_adaptive_frame_field_flag = in.u(1);
    s.direct_8x8_inference_flag = in.u(1);
    s.frame_cropping_flag = in.u(1);
    if (s.frame_cropping_flag) {
        s.frame_crop_left_offset = in.ue();
        s.frame_crop_right_offset = in.ue();
        s.frame_crop_top_offset = in.ue();
        s.frame_crop_bottom_offset = in.ue();
    }
    if (in.failed) return false;
    *info = s;
    return true;
}

bool parse_h264_sps_info(const uint8_t* nal, int len, h264_sps_info* info) {
    if (!nal || !info || len <= 6) return false;
    std::memset(info, 0, sizeof(*info));
    return parse_h264_sps_internal(nal + 1, len - 1, info);
}

bool validate_avcC_spc(const uint8_t* avcC, int len, int* maxRefFrames, int* level, int* profile) {
    if (!avcC || len < 9) return false;
    const int spsLen = (avcC[6] << 8) | avcC[7];
    if (spsLen == 0 || spsLen > len - 8) return false;
    h264_sps_info info{};
    // Byte 8 is the NAL header of the SPS; the parser expects to start at the profile byte behind
    // it.
    if (!parse_h264_sps_internal(avcC + 9, spsLen - 1, &info)) return false;
    if (maxRefFrames) *maxRefFrames = static_cast<int>(std::min<int64_t>(info.max_num_ref_frames, INT_MAX));
    if (level) *level = static_cast<int>(info.level_idc);
    if (profile) *profile = static_cast<int>(info.profile_idc);
    // The outputs are already set at this point, even when the answer is false because the SPS has
    // the macroblock-adaptive frame/field flag set.
    return !(info.frame_mbs_only_flag == 0 && info.mb_adaptive_frame_field_flag == 1);
}

bool get_resolution_from_h264_sps(const uint8_t* nal, int len, int* width, int* height) {
    h264_sps_info s{};
    if (!parse_h264_sps_info(nal, len, &s)) return false;
    int64_t cropX = 1;
    int64_t cropY = 2 - s.frame_mbs_only_flag;
    if (s.chroma_format_idc != 0 && !s.separate_colour_plane_flag) {
        cropX = subWidth(s.chroma_format_idc);
        cropY = subHeight(s.chroma_format_idc) * (2 - s.frame_mbs_only_flag);
    }
    // 120 by 68 macroblocks give 1920 x 1088; a bottom crop of 4 in 4:2:0 with frame_mbs_only_flag
    // 1 removes 2 * 4 = 8 lines and leaves 1080. With the flag at 0 a map unit spans two
    // macroblock rows, so the height and the vertical crop unit both double.
    const int64_t w = (s.pic_width_in_mbs_minus1 + 1) * 16 - cropX * (s.frame_crop_left_offset + s.frame_crop_right_offset);
    const int64_t h = (2 - s.frame_mbs_only_flag) * (s.pic_height_in_map_units_minus1 + 1) * 16 -
                      cropY * (s.frame_crop_top_offset + s.frame_crop_bottom_offset);
    if (!positiveInt(w) || !positiveInt(h)) return false;
    if (width) *width = static_cast<int>(w);
    if (height) *height = static_cast<int>(h);
    return true;
}

// ---- HEVC

bool parser_pexa_vc1_sps_info(const uint8_t* nal, int len, pexa_vc1_sps_info* info) {
    // Without the reorder part, sps_max_num_reorder_pics is left at 0.
    return parseHevcSps(nal, len, info, false);
}

bool parser_pexa_vc1_sps_info2(const uint8_t* nal, int len, pexa_vc1_sps_info* info) {
    return parseHevcSps(nal, len, info, true);
}

bool get_encoded_video_pic_size(const pexa_vc1_sps_info* info, int* width, int* height) {
    if (!info) return false;
    int64_t w = info->pic_width_in_luma_samples;
    int64_t h = info->pic_height_in_luma_samples;
    // The window is counted in chroma units: a height of 1088 with a bottom offset of 4 in 4:2:0
    // gives 1080. The sums are 64-bit because two int32_t offsets can overflow.
    if (info->conformance_window_flag) {
        const int64_t chroma = info->chroma_format_idc;
        w -= subWidth(chroma) * (int64_t{info->conf_win_left_offset} + info->conf_win_right_offset);
        h -= subHeight(chroma) * (int64_t{info->conf_win_top_offset} + info->conf_win_bottom_offset);
    }
    if (!positiveInt(w) || !positiveInt(h)) return false;
    if (width) *width = static_cast<int>(w);
    if (height) *height = static_cast<int>(h);
    return true;
}

bool parse_pexa_vc1_sps(const uint8_t* nal, int len, int* width, int* height) {
    if (!nal || len <= 2) return false;
    // Reading stops after the conformance window, so unlike parseHevcSps this does not refuse
    // differing bit depths. It also accepts parameter set ids up to 31 instead of 3.
    BitIn in(nal + 2, static_cast<size_t>(len) - 2);
    in.u(4);
    const int maxSubLayersMinus1 = static_cast<int>(in.u(3));
    if (maxSubLayersMinus1 > 6) return false;
    in.u(1);
    skipProfileTierLevel(
        in, maxSubLayersMinus1, [](BitIn& b, int n) { b.skip(n); }, [](BitIn& b) { return b.u(1) != 0; });
    if (in.ue() > 31) return false;
    pexa_vc1_sps_info info{};
    const uint32_t chroma = in.ue();
    if (chroma == 3) in.u(1);
    const uint32_t w = in.ue();
    const uint32_t h = in.ue();
    info.conformance_window_flag = static_cast<int32_t>(in.u(1));
    uint32_t window[4] = {};
    if (info.conformance_window_flag) {
        for (uint32_t& v : window) v = in.ue();
    }
    if (in.failed) return false;
    for (uint32_t v : {chroma, w, h, window[0], window[1], window[2], window[3]}) {
        if (!fitsInt32(v)) return false;
    }
    info.chroma_format_idc = static_cast<int32_t>(chroma);
    info.pic_width_in_luma_samples = static_cast<int32_t>(w);
    info.pic_height_in_luma_samples = static_cast<int32_t>(h);
    info.conf_win_left_offset = static_cast<int32_t>(window[0]);
    info.conf_win_right_offset = static_cast<int32_t>(window[1]);
    info.conf_win_top_offset = static_cast<int32_t>(window[2]);
    info.conf_win_bottom_offset = static_cast<int32_t>(window[3]);
    return get_encoded_video_pic_size(&info, width, height);
}

// ---- NAL unit types and search

int parse_nal_units_type(const uint8_t* unit, bool isHevc, bool isVvc) {
    // unit points at a four-byte prefix, so the header starts at index 4. The caller must supply 5
    // bytes, or 6 for VVC, whose type is in the top five bits of the second header byte. For HEVC
    // 0x42 gives 33, for H.264 0x67 gives 7.
    if (!unit) return -1;
    if (isVvc) return unit[5] >> 3;
    if (isHevc) return (unit[4] >> 1) & 0x3f;
    return unit[4] & 0x1f;
}

int parse_nal_units_type2(uint8_t header, bool isHevc) { return isHevc ? (header >> 1) & 0x3f : header & 0x1f; }

namespace {

// The HEVC mask drops the top bit and the lowest one, a layer id bit, so 0x42 and 0x43 both count
// as type 33.
bool isSpsHeader(uint8_t header, bool isHevc) { return isHevc ? (header & 0x7e) == 0x42 : (header & 0x1f) == 7; }

} // namespace

// offset is that of the SPS header byte, behind the start code or length, and size leaves that
// prefix out. Both outputs keep their old values when no SPS is found, so a caller has to preset
// them to notice.
void findSpsInfo(const uint8_t* data, int len, bool isHevc, int* offset, int* size, bool isAnnexB) {
    if (!data || len <= 0) return;
    if (isAnnexB) {
        int codeLen = 0;
        for (int pos = findNextStartCodeInAnnexbStream(data, len, 0, &codeLen); pos >= 0 && pos < len;
             pos = findNextStartCodeInAnnexbStream(data, len, pos, &codeLen)) {
            if (!isSpsHeader(data[pos], isHevc)) continue;
            int nextCode = 0;
            const int next = findNextStartCodeInAnnexbStream(data, len, pos, &nextCode);
            if (offset) *offset = pos;
            if (size) *size = next < 0 ? len - pos : next - nextCode - pos;
            return;
        }
        return;
    }
    const int64_t total = len;
    for (int64_t off = 0; off + 5 <= total;) {
        const int64_t unitLen = be32(data + off);
        if (isSpsHeader(data[off + 4], isHevc)) {
            // A unit that runs past the data is not handed out.
            if (off + 4 + unitLen > total) return;
            if (offset) *offset = static_cast<int>(off + 4);
            if (size) *size = static_cast<int>(unitLen);
            return;
        }
        // Moves on by at least four bytes even for a zero length, so the loop ends. A first unit
        // of 2 bytes puts the next header at 6 + 4 = 10.
        off += 4 + unitLen;
    }
}

int checkSkipForHVCC(const uint8_t* packet, int len) {
    if (len == 0) return 0;
    if (!packet || len < 5) return -1;
    const int64_t total = len;
    int64_t off = 0;
    uint8_t header = 0;
    // header ends up as that of the last unit visited. The lengths must land exactly on the end of
    // the packet: a twelfth unit or a length running past the end gives -1.
    for (int i = 0; i < 11 && off < total; ++i) {
        if (off + 5 > total) return -1;
        header = packet[off + 4];
        off += 4 + int64_t{be32(packet + off)};
    }
    if (off != total) return -1;
    const int type = (header >> 1) & 0x3f;
    if (type > 13) return 0;
    // Yields 1 for the even types 0 to 12 and for 13. In H.265 the even types in this range are
    // sub-layer non-reference pictures. Header 0x10 is type 8 and gives 1; 0x02 is type 1 and
    // gives 0.
    return (type % 2 == 0 || type == 13) ? 1 : 0;
}

bool find_ambient_h265_hdr(const uint8_t* hvcC, int len, uint8_t** payload, int* payloadSize) {
    if (!hvcC || len <= 21) return false;
    GetByteCtx gb;
    bytestream2_init(&gb, hvcC, len);
    // The array count is at byte 22. A record of exactly 22 bytes reads it as 0 and ends as not
    // found.
    bytestream2_skip(&gb, 22);
    const unsigned arrays = bytestream2_get_byte(&gb);
    for (unsigned a = 0; a < arrays; ++a) {
        if (bytestream2_get_bytes_left(&gb) < 3) return false;
        const unsigned type = bytestream2_get_byte(&gb) & 0x3f;
        const unsigned count = bytestream2_get_be16(&gb);
        for (unsigned u = 0; u < count; ++u) {
            if (bytestream2_get_bytes_left(&gb) < 2) return false;
            const unsigned unitLen = bytestream2_get_be16(&gb);
            if (static_cast<int>(unitLen) > bytestream2_get_bytes_left(&gb)) return false;
            // Type 39 is prefix SEI. A unit under 3 bytes cannot hold the two header bytes and a
            // payload type.
            if (type != 39 || unitLen < 3) {
                bytestream2_skip(&gb, unitLen);
                continue;
            }
            const uint8_t* unitEnd = gb.buffer + unitLen;
            bytestream2_skip(&gb, 2);
            if (bytestream2_get_byte(&gb) == 148) {
                const int s = static_cast<int>(bytestream2_get_byte(&gb));
                if (bytestream2_get_bytes_left(&gb) < s) return false;
                // The caller owns the array and frees it with delete[]. With a null payload the
                // copy is freed here and only the size is reported.
                uint8_t* copy = new (std::nothrow) uint8_t[s > 0 ? s : 1];
                if (!copy) return false;
                if (s > 0) std::memcpy(copy, gb.buffer, static_cast<size_t>(s));
                if (payload) *payload = copy; else delete[] copy;
                if (payloadSize) *payloadSize = s;
                return true;
            }
            // Only the first SEI message of a unit is examined; this jumps over the rest to the
            // length of the next unit.
            gb.buffer = std::max(gb.buffer, unitEnd);
        }
    }
    return false;
}

bool find_ambient_h264_hdr(const uint8_t*, int, uint8_t**, int*) { return false; }

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
