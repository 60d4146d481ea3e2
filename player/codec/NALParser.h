#pragma once

#include <cstddef>
#include <cstdint>

// Readers of H.264 and HEVC parameter sets and of avcC/hvcC records. Every
// function is pure: it reads the given bytes (never past the given length),
// writes only its outputs, keeps no state, logs nothing and fails by its
// return value. Buffers handed out are new[] arrays the caller frees with
// delete[].

namespace com {
namespace xq {
namespace zvm {
namespace utils {

// Byte reader: current position, end, start.
struct GetByteCtx {
    const uint8_t* buffer;
    const uint8_t* buffer_end;
    const uint8_t* buffer_start;
};

// A negative len is taken as 0.
void bytestream2_init(GetByteCtx* ctx, const uint8_t* data, int len);
// The next byte; 0 (position at the end) when none is left.
unsigned bytestream2_get_byte(GetByteCtx* ctx);
// Big-endian 16 bits; 0 (position at the end) when fewer than 2 bytes are left.
unsigned bytestream2_get_be16(GetByteCtx* ctx);
// Skips n bytes, clamped at the end.
void bytestream2_skip(GetByteCtx* ctx, unsigned n);
int bytestream2_get_bytes_left(const GetByteCtx* ctx);

// MSB-first bit reader over one NAL unit payload that drops emulation-
// prevention bytes (a 0x03 after two zero bytes) as it takes bytes. Reads
// past the end give zero bits.
class NALBitstream {
public:
    NALBitstream(const uint8_t* data, size_t size);

    uint32_t GetBit();
    // n <= 32 bits.
    uint32_t GetBits(int n);
    void SkipBits(int n);
    // Unsigned exp-Golomb: 2^zeros - 1 + the next `zeros` bits. 0 when the
    // data ends while counting; more than 31 leading zeros give 0 and mark
    // the reader failed.
    uint32_t GetUE();
    int64_t GetSE();

    // A code was out of range (see GetUE).
    bool failed() const { return mFailed; }
    // Raw index of the next byte to load; with no bits pending in the current
    // byte this is where the next read starts.
    size_t byteIndex() const { return mIndex; }
    // Every byte loaded and every loaded bit consumed.
    bool atEnd() const { return mIndex >= mSize && mBitsLeft == 0; }

private:
    bool loadByte();

    const uint8_t* mData;
    size_t mSize;
    size_t mIndex = 0;    // next raw byte
    int mBitsLeft = 0;    // bits left in mCurrent
    uint8_t mCurrent = 0;
    int mZeros = 0;       // consecutive zero bytes just loaded
    bool mFailed = false;
};

// Fields of an H.264 sequence parameter set (ITU-T H.264 7.3.2.1.1), up to
// the frame cropping offsets.
struct h264_sps_info {
    int64_t profile_idc;
    int64_t level_idc;
    int64_t seq_parameter_set_id;
    int64_t chroma_format_idc;
    int64_t separate_colour_plane_flag;
    int64_t bit_depth_luma_minus8;
    int64_t bit_depth_chroma_minus8;
    int64_t qpprime_y_zero_transform_bypass_flag;
    int64_t seq_scaling_matrix_present_flag;
    int64_t log2_max_frame_num_minus4;
    int64_t pic_order_cnt_type;
    int64_t log2_max_pic_order_cnt_lsb_minus4;
    int64_t max_num_ref_frames;
    int64_t gaps_in_frame_num_value_allowed_flag;
    int64_t pic_width_in_mbs_minus1;
    int64_t pic_height_in_map_units_minus1;
    int64_t frame_mbs_only_flag;
    int64_t mb_adaptive_frame_field_flag;
    int64_t direct_8x8_inference_flag;
    int64_t frame_cropping_flag;
    int64_t frame_crop_left_offset;
    int64_t frame_crop_right_offset;
    int64_t frame_crop_top_offset;
    int64_t frame_crop_bottom_offset;
};

// Fields of an HEVC sequence parameter set (ITU-T H.265 7.3.2.2) that the
// player needs; luma and chroma bit depths are equal.
struct pexa_vc1_sps_info {
    int32_t chroma_format_idc;
    int32_t pic_width_in_luma_samples;
    int32_t pic_height_in_luma_samples;
    int32_t conformance_window_flag;
    int32_t conf_win_left_offset;
    int32_t conf_win_right_offset;
    int32_t conf_win_top_offset;
    int32_t conf_win_bottom_offset;
    uint8_t separate_colour_plane_flag;
    int32_t bit_depth_minus8;
    int32_t sps_max_num_reorder_pics;
};

// ---- H.264

// Parses an SPS payload (the bytes after the one-byte NAL header) into info,
// which the caller zeroed; chroma_format_idc becomes 1 when absent. False
// for null data, an exp-Golomb code out of range or a POC cycle longer than
// 255 entries.
bool parse_h264_sps_internal(const uint8_t* data, int len, h264_sps_info* info);
// False for null data or len <= 6; otherwise zeroes info and parses the SPS
// NAL unit nal (header included).
bool parse_h264_sps_info(const uint8_t* nal, int len, h264_sps_info* info);
// Reads the first SPS of an avcC record: its max_num_ref_frames, level_idc
// and profile_idc. False (outputs untouched) when len < 9, the SPS length is
// 0 or runs past the record, or the SPS does not parse; otherwise true
// unless the stream uses macroblock-adaptive frame/field coding.
bool validate_avcC_spc(const uint8_t* avcC, int len, int* maxRefFrames, int* level, int* profile);
// The cropped picture size of an SPS NAL unit (header included). False, and
// the outputs untouched, when it does not parse or the size is not positive.
bool get_resolution_from_h264_sps(const uint8_t* nal, int len, int* width, int* height);

// ---- HEVC (pexavc1)

// Parses an SPS NAL unit (two-byte header included) up to the bit depths.
// False for null data, len <= 19, 8 sub-layers, an SPS id above 3, unequal
// luma and chroma bit depths, or a value that does not fit its field.
bool parser_pexa_vc1_sps_info(const uint8_t* nal, int len, pexa_vc1_sps_info* info);
// As parser_pexa_vc1_sps_info, then also sps_max_num_reorder_pics.
bool parser_pexa_vc1_sps_info2(const uint8_t* nal, int len, pexa_vc1_sps_info* info);
// The luma size less the conformance window. False (outputs untouched) when
// the result is not positive.
bool get_encoded_video_pic_size(const pexa_vc1_sps_info* info, int* width, int* height);
// A lighter parse of the same unit straight to the cropped size; the outputs
// are written only when the parse succeeds.
bool parse_pexa_vc1_sps(const uint8_t* nal, int len, int* width, int* height);

// ---- NAL unit types and search

// For a unit behind a four-byte start code or length field: VVC byte 5 >> 3,
// HEVC (byte 4 >> 1) & 0x3f, H.264 byte 4 & 0x1f. The unit must hold at
// least 5 bytes (6 for VVC).
int parse_nal_units_type(const uint8_t* unit, bool isHevc, bool isVvc);
// On the first header byte: HEVC (byte >> 1) & 0x3f, H.264 byte & 0x1f.
int parse_nal_units_type2(uint8_t header, bool isHevc);
// Locates the first SPS of an Annex-B or length-prefixed packet: offset of
// its header byte and its size. Outputs untouched when there is none.
void findSpsInfo(const uint8_t* data, int len, bool isHevc, int* offset, int* size, bool isAnnexB);
// For a length-prefixed HEVC packet: 1 when its last unit is a sub-layer
// non-reference picture (may be skipped), 0 when not or for an empty packet,
// -1 when the units do not end exactly at len.
int checkSkipForHVCC(const uint8_t* packet, int len);
// The ambient-viewing-environment SEI payload of an hvcC record's prefix-SEI
// array: a new[] copy and its size.
bool find_ambient_h265_hdr(const uint8_t* hvcC, int len, uint8_t** payload, int* payloadSize);
// avcC records carry none: always false, nothing written.
bool find_ambient_h264_hdr(const uint8_t* avcC, int len, uint8_t** payload, int* payloadSize);

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
