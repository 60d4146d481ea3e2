/*
 * Checks the byte and bit readers, the H.264 and HEVC SPS parsers, the avcC check and the NAL
 * searches against expected values. The table tests describe an SPS as a struct, let the bstest
 * builders turn it into bytes, and compare what the parsers read back; packets and records are
 * then put together around such units. The functions with pexa_vc1 in their names are given HEVC
 * SPS units here. The parameterised test at the end takes parameter sets from media files instead,
 * and compares the results with a stored probe and with values reported by a decode. The tests
 * share no state, so they can run in any order.
 */
#include "player/codec/NALParser.h"

#include <gtest/gtest.h>

#include <memory>

#include "player/codec/NALConvert.h"
#include "tests/codec/BitstreamTestUtil.h"

using namespace com::xq::zvm::utils;
using bstest::Bytes;

namespace {

// Builds an avcC record with one SPS and one PPS. The SPS must hold at least four bytes, since its
// bytes 1 to 3 are copied into the head as profile, compatibility flags and level. Both lengths
// are 16-bit big-endian.
Bytes avcc(const Bytes& sps, const Bytes& pps = {0x68, 0xEB, 0xE3, 0xCB}) {
    // The low five bits of 0xE1 give the SPS count, 1. With the two length bytes the head is 8
    // bytes long, so the SPS starts at offset 8 and its length sits at offsets 6 and 7;
    // AvccRecordChecks relies on these positions.
    Bytes out{1, sps[1], sps[2], sps[3], 0xFF, 0xE1, static_cast<uint8_t>(sps.size() >> 8),
              static_cast<uint8_t>(sps.size())};
    out.insert(out.end(), sps.begin(), sps.end());
    out.insert(out.end(), {1, static_cast<uint8_t>(pps.size() >> 8), static_cast<uint8_t>(pps.size())});
    out.insert(out.end(), pps.begin(), pps.end());
    return out;
}

// The SPS carries chroma_format_idc only for the high profiles. For the others the parser has to
// report the inferred value 1 (4:2:0), whatever the struct holds in chroma.
int h264HighProfileOrDefault(const bstest::H264Sps& s) { return bstest::h264HighProfile(s.profile) ? s.chroma : 1; }

// ---- byte and bit readers

TEST(NALReaders, ByteReaderStopsAtTheEnd) {
    const uint8_t data[] = {0x12, 0x34, 0x56};
    GetByteCtx gb;
    bytestream2_init(&gb, data, 3);
    EXPECT_EQ(bytestream2_get_be16(&gb), 0x1234u);
    EXPECT_EQ(bytestream2_get_bytes_left(&gb), 1);
    EXPECT_EQ(bytestream2_get_byte(&gb), 0x56u); // exactly one byte left
    EXPECT_EQ(bytestream2_get_byte(&gb), 0u);
    EXPECT_EQ(bytestream2_get_bytes_left(&gb), 0);

    bytestream2_init(&gb, data, 3);
    bytestream2_skip(&gb, 2);
    // A 16-bit read that does not fit returns 0 and also uses up the byte that was left, so the
    // reader ends at 0 bytes left and not at 1.
    EXPECT_EQ(bytestream2_get_be16(&gb), 0u); // one byte is not enough
    EXPECT_EQ(bytestream2_get_bytes_left(&gb), 0);
    bytestream2_init(&gb, data, 3);
    // A skip beyond the data stops at the end, so the count of bytes left cannot go negative or
    // wrap.
    bytestream2_skip(&gb, 1000);
    EXPECT_EQ(bytestream2_get_bytes_left(&gb), 0);
}

TEST(NALReaders, BitReaderDropsEmulationPrevention) {
    // Nine bytes carry seven bytes of payload: the 03 after each 00 00 pair is dropped, which
    // leaves 00 00 01 00 00 03 AB. The zero count has to start again after a dropped byte, or the
    // second 03 of the last group would be lost too.
    const uint8_t escaped[] = {0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x03, 0xAB};
    NALBitstream bs(escaped, sizeof(escaped));
    EXPECT_EQ(bs.GetBits(24), 0x000001u);
    EXPECT_EQ(bs.GetBits(24), 0x000003u); // the second 03 of 00 00 03 03 is data
    EXPECT_EQ(bs.GetBits(8), 0xABu);
    EXPECT_TRUE(bs.atEnd());
    EXPECT_EQ(bs.GetBits(8), 0u); // past the end: zeros
}

TEST(NALReaders, ExpGolombCodes) {
    struct Case {
        Bytes data;
        uint32_t value;
        bool failed;
    };
    // A code of n zeros, a one and n more bits has the value 2^n - 1 plus those bits. 0x28 starts
    // with 00101: two zeros, then the bits 01, so 3 + 1 = 4. With 31 zeros and 31 one bits the sum
    // is 0xFFFFFFFE, which still fits in 32 bits.
    const Case cases[] = {
        {{0x80}, 0, false},                         // "1"
        {{0x40}, 1, false},                         // "010"
        {{0x28}, 4, false},                         // "00101"
        {{0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE}, 0xFFFFFFFEu, false}, // 31 zeros
        {{0x00, 0x00, 0x00, 0x00, 0x80}, 0, true},  // 32 zeros: out of range
        {{0x00, 0x00}, 0, false},                   // the data ends while counting
    };
    for (const Case& c : cases) {
        NALBitstream bs(c.data.data(), c.data.size());
        // The value 0 can mean a real zero, a code out of range or data that ran out. Only the
        // out-of-range code sets failed(), so a caller cannot use it to detect a truncated unit.
        EXPECT_EQ(bs.GetUE(), c.value);
        EXPECT_EQ(bs.failed(), c.failed);
    }
}

// ---- H.264

struct H264Case {
    const char* name;
    bstest::H264Sps sps;
    int width, height;
    // Expected result of validate_avcC_spc only; the size and field parsers must succeed for every
    // case in the table.
    bool validates;
};

TEST(H264Sps, PictureSizeAndValidation) {
    using S = bstest::H264Sps;
    // Applies an edit to a default SPS, so a case shows just the fields in which it differs from
    // the plain 176x144 one.
    auto make = [](auto edit) {
        S s;
        edit(s);
        return s;
    };
    const H264Case cases[] = {
        {"main 176x144", S{}, 176, 144, true},
        {"1080p cropped", make([](S& s) {
             // 120 x 68 macroblocks give 1920x1088. In 4:2:0 with frame macroblocks only, the
             // vertical crop unit is 2 rows, so a crop of 4 removes 8 and leaves 1080.
             s.widthMbsMinus1 = 119;
             s.heightUnitsMinus1 = 67;
             s.crop = true;
             s.cropBottom = 4;
         }), 1920, 1080, true},
        {"MBAFF", make([](S& s) {
             // Without frame_mbs_only the height is coded in field units, so the default 144 rows
             // become 288. This is the one case the record check turns down.
             s.frameMbsOnly = false;
             s.mbaff = true;
         }), 176, 288, false},
        {"field pictures, cropped", make([](S& s) {
             // The doubled height is 288, and the vertical crop unit doubles as well: 2 x 2 = 4
             // rows, so a crop of 2 leaves 288 - 8 = 280. Coding fields without MBAFF does not
             // make the record check fail.
             s.frameMbsOnly = false;
             s.crop = true;
             s.cropBottom = 2;
         }), 176, 280, true},
        {"4:4:4 crop unit 1", make([](S& s) {
             s.profile = 244;
             s.chroma = 3;
             s.crop = true;
             s.cropRight = 4;
             s.cropBottom = 4;
         }), 172, 140, true},
        {"4:2:2 crop units 2x1", make([](S& s) {
             // 4:2:2 halves the chroma width only. One unit on the left is 2 columns (176 - 2 =
             // 174), while 4 units at the bottom are 4 rows (144 - 4 = 140).
             s.profile = 122;
             s.chroma = 2;
             s.crop = true;
             s.cropLeft = 1;
             s.cropBottom = 4;
         }), 174, 140, true},
        {"monochrome", make([](S& s) {
             // Without chroma the crop unit is one sample both ways, so odd sizes are possible:
             // 176 - 3 = 173 and 144 - 3 = 141.
             s.profile = 100;
             s.chroma = 0;
             s.crop = true;
             s.cropRight = 3;
             s.cropBottom = 3;
         }), 173, 141, true},
        {"separate colour planes", make([](S& s) {
             // Separately coded planes crop in single samples, as monochrome does: 176 - 5 = 171.
             // The flag is an extra bit that follows only chroma_format_idc 3; missing it would
             // shift every later field.
             s.profile = 244;
             s.chroma = 3;
             s.separatePlanes = true;
             s.crop = true;
             s.cropRight = 5;
         }), 171, 144, true},
        {"scaling lists and POC cycle", make([](S& s) {
             // Scaling lists and the type 1 picture order fields have variable length and come
             // before the reference count and the size. A parser that skips them by a wrong number
             // of bits gets those later values wrong.
             s.profile = 100;
             s.scalingMatrix = true;
             s.pocType = 1;
             s.pocCycle = 3;
         }), 176, 144, true},
        {"4:4:4 with twelve scaling lists", make([](S& s) {
             // For chroma_format_idc 3 the matrix has twelve lists where the other formats have
             // eight. Reading only eight would leave the parser in the middle of the lists.
             s.profile = 244;
             s.chroma = 3;
             s.scalingMatrix = true;
         }), 176, 144, true},
    };
    for (const H264Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes nal = bstest::h264Sps(c.sps);
        int w = -1, h = -1;
        ASSERT_TRUE(get_resolution_from_h264_sps(nal.data(), static_cast<int>(nal.size()), &w, &h));
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);

        h264_sps_info info{};
        ASSERT_TRUE(parse_h264_sps_info(nal.data(), static_cast<int>(nal.size()), &info));
        EXPECT_EQ(info.max_num_ref_frames, c.sps.refs); // read after the optional parts
        EXPECT_EQ(info.chroma_format_idc, h264HighProfileOrDefault(c.sps));

        const Bytes record = avcc(nal);
        int refs = -1, level = -1, profile = -1;
        EXPECT_EQ(validate_avcC_spc(record.data(), static_cast<int>(record.size()), &refs, &level, &profile),
                  c.validates);
        // The three outputs are checked for the refused MBAFF case too: that refusal still reports
        // references, level and profile.
        EXPECT_EQ(refs, c.sps.refs);
        EXPECT_EQ(level, c.sps.level);
        EXPECT_EQ(profile, c.sps.profile);
    }
}

TEST(H264Sps, BitDepthsAndAbsentFields) {
    bstest::H264Sps s;
    s.profile = 110;
    s.depthLuma = 2;
    s.depthChroma = 2;
    const Bytes nal = bstest::h264Sps(s);
    h264_sps_info info{};
    ASSERT_TRUE(parse_h264_sps_info(nal.data(), static_cast<int>(nal.size()), &info));
    EXPECT_EQ(info.bit_depth_luma_minus8, 2);
    EXPECT_EQ(info.bit_depth_chroma_minus8, 2);
    EXPECT_EQ(info.profile_idc, 110);

    const Bytes main = bstest::h264Sps(bstest::H264Sps{});
    // The struct still holds the depths 2 and 2 from the first parse. The zeros expected below
    // therefore show that a parse replaces fields that are absent from the new SPS and leaves
    // nothing stale behind.
    ASSERT_TRUE(parse_h264_sps_info(main.data(), static_cast<int>(main.size()), &info));
    EXPECT_EQ(info.chroma_format_idc, 1); // absent: 4:2:0
    EXPECT_EQ(info.bit_depth_luma_minus8, 0);
    EXPECT_EQ(info.log2_max_pic_order_cnt_lsb_minus4, 2);
}

TEST(H264Sps, RefusedInput) {
    bstest::H264Sps longCycle;
    longCycle.pocType = 1;
    longCycle.pocCycle = 256; // above the H.264 limit of 255
    const Bytes cycle = bstest::h264Sps(longCycle);
    h264_sps_info info{};
    EXPECT_FALSE(parse_h264_sps_info(cycle.data(), static_cast<int>(cycle.size()), &info));
    // The same SPS with 255 entries has to parse, which ties the refusal above to the count and
    // not to the layout of the cycle.
    bstest::H264Sps limit = longCycle;
    limit.pocCycle = 255;
    const Bytes ok = bstest::h264Sps(limit);
    EXPECT_TRUE(parse_h264_sps_info(ok.data(), static_cast<int>(ok.size()), &info));

    // A run of 32 zero bits where an exp-Golomb code belongs.
    const Bytes zeros{0x67, 0x4D, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x80, 0x10};
    EXPECT_FALSE(parse_h264_sps_info(zeros.data(), static_cast<int>(zeros.size()), &info));

    const Bytes shortNal{0x67, 0x4D, 0x00, 0x28, 0xAC, 0x80};
    EXPECT_FALSE(parse_h264_sps_info(shortNal.data(), 6, &info)); // len <= 6
    // The length of 100 passes the length check, so the null pointer alone must cause the refusal.
    EXPECT_FALSE(parse_h264_sps_info(nullptr, 100, &info));
    int w = 0, h = 0;
    EXPECT_FALSE(get_resolution_from_h264_sps(zeros.data(), static_cast<int>(zeros.size()), &w, &h));

    // A crop larger than the picture gives no size.
    bstest::H264Sps crop;
    crop.crop = true;
    crop.cropRight = 100;
    const Bytes cropped = bstest::h264Sps(crop);
    // The crop takes 100 x 2 = 200 columns from a width of 176. The marker -7 shows that a refused
    // size leaves the width output as it was.
    w = h = -7;
    EXPECT_FALSE(get_resolution_from_h264_sps(cropped.data(), static_cast<int>(cropped.size()), &w, &h));
    EXPECT_EQ(w, -7);
}

TEST(H264Sps, AvccRecordChecks) {
    const Bytes nal = bstest::h264Sps(bstest::H264Sps{});
    const Bytes record = avcc(nal);
    int refs = -1, level = -1, profile = -1;

    // Shorter than the record head, a zero SPS length, an SPS length past the record.
    EXPECT_FALSE(validate_avcC_spc(record.data(), 8, &refs, &level, &profile));
    Bytes zero = record;
    zero[6] = zero[7] = 0;
    EXPECT_FALSE(validate_avcC_spc(zero.data(), static_cast<int>(zero.size()), &refs, &level, &profile));
    Bytes tooLong = record;
    tooLong[6] = 0x01; // 256 + n bytes in a record of a few dozen
    EXPECT_FALSE(validate_avcC_spc(tooLong.data(), static_cast<int>(tooLong.size()), &refs, &level, &profile));
    // The record is cut before the PPS count, so the check needs a complete SPS but no PPS. An SPS
    // length that reaches exactly to the end of the data is accepted.
    const int exact = 8 + static_cast<int>(nal.size()); // the SPS ends the data exactly
    EXPECT_TRUE(validate_avcC_spc(record.data(), exact, &refs, &level, &profile));
    EXPECT_EQ(refs, 4);
}

// ---- HEVC

TEST(HevcSps, FieldsSizeAndReorder) {
    using S = bstest::HevcSps;
    struct Case {
        const char* name;
        S sps;
        int width, height, depth, reorder;
    };
    // Edits a default HEVC SPS in the same way as the H.264 table. The window offsets in the cases
    // count chroma units: in 4:2:0 a right offset of 3 removes 6 columns (176 - 6 = 170) and a
    // bottom offset of 1 removes 2 rows (144 - 2 = 142).
    auto make = [](auto edit) {
        S s;
        edit(s);
        return s;
    };
    const Case cases[] = {
        {"main", S{}, 176, 144, 0, 2},
        {"main 10 with a window", make([](S& s) {
             s.depthLuma = s.depthChroma = 2;
             s.window = true;
             s.winRight = 3;
             s.winBottom = 1;
         }), 170, 142, 2, 2},
        {"4:4:4 window units 1", make([](S& s) {
             s.chroma = 3;
             s.window = true;
             s.winLeft = 1;
             s.winTop = 3;
         }), 175, 141, 0, 2},
        {"4:2:2 window units 2x1", make([](S& s) {
             s.chroma = 2;
             s.window = true;
             s.winLeft = 1;
             s.winBottom = 2;
         }), 174, 142, 0, 2},
        {"three sub-layers, last ordering entry", make([](S& s) {
             // Three sub-layers write three ordering entries, and the one for the highest
             // sub-layer has to win: 3, not 0 or 1.
             s.maxSubLayersMinus1 = 2;
             s.reorder = {0, 1, 3};
         }), 176, 144, 0, 3},
        {"sub-layers, one ordering entry", make([](S& s) {
             // With the ordering flag off, a single entry is written for all six sub-layers.
             // Looking for six would read the fields that follow as ordering data.
             s.maxSubLayersMinus1 = 5;
             s.orderingInfo = false;
             s.reorder = {4};
         }), 176, 144, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes nal = bstest::hevcSps(c.sps);
        pexa_vc1_sps_info info{};
        // The size is reached in two ways: this full parse fills info, from which
        // get_encoded_video_pic_size computes it, and the light parse further down returns it
        // directly. Both must apply the conformance window alike.
        ASSERT_TRUE(parser_pexa_vc1_sps_info2(nal.data(), static_cast<int>(nal.size()), &info));
        EXPECT_EQ(info.bit_depth_minus8, c.depth);
        EXPECT_EQ(info.sps_max_num_reorder_pics, c.reorder);
        EXPECT_EQ(info.chroma_format_idc, c.sps.chroma);
        int w = -1, h = -1;
        ASSERT_TRUE(get_encoded_video_pic_size(&info, &w, &h));
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);

        int lw = -1, lh = -1;
        ASSERT_TRUE(parse_pexa_vc1_sps(nal.data(), static_cast<int>(nal.size()), &lw, &lh));
        EXPECT_EQ(lw, c.width);
        EXPECT_EQ(lh, c.height);
    }
}

TEST(HevcSps, RefusedInput) {
    using S = bstest::HevcSps;
    pexa_vc1_sps_info info{};
    int w = -1, h = -1;
    auto parses = [&](const S& s) {
        const Bytes nal = bstest::hevcSps(s);
        return parser_pexa_vc1_sps_info(nal.data(), static_cast<int>(nal.size()), &info);
    };
    auto lightParses = [&](const S& s) {
        const Bytes nal = bstest::hevcSps(s);
        return parse_pexa_vc1_sps(nal.data(), static_cast<int>(nal.size()), &w, &h);
    };

    S depths;
    // Luma of 10 bits with chroma of 8 bits: the full parse accepts only equal depths.
    depths.depthLuma = 2;
    depths.depthChroma = 0;
    EXPECT_FALSE(parses(depths));

    S id5;
    id5.spsId = 5;
    EXPECT_FALSE(parses(id5));
    EXPECT_TRUE(lightParses(id5)); // the light parse allows ids up to 31
    S id32;
    id32.spsId = 32;
    // The successful light parse of id 5 has written a size, so the markers must be set again
    // before the next check means anything.
    w = h = -1;
    EXPECT_FALSE(lightParses(id32));
    EXPECT_EQ(w, -1); // outputs untouched

    S layers;
    // The value 7 means eight sub-layers, one more than HEVC allows. Eight ordering entries are
    // supplied to match, and both parsers must still refuse.
    layers.maxSubLayersMinus1 = 7;
    layers.reorder = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_FALSE(parses(layers));
    EXPECT_FALSE(lightParses(layers));

    const Bytes nal = bstest::hevcSps(S{});
    EXPECT_FALSE(parser_pexa_vc1_sps_info(nal.data(), 19, &info)); // len <= 19
    EXPECT_FALSE(parser_pexa_vc1_sps_info(nullptr, 100, &info));

    S window;
    window.window = true;
    // 1000 units are 2000 columns. The parse only stores the window and succeeds; the size
    // function detects that nothing is left. Callers therefore have to test the result of both
    // calls.
    window.winRight = 1000; // wider than the picture
    const Bytes wide = bstest::hevcSps(window);
    ASSERT_TRUE(parser_pexa_vc1_sps_info(wide.data(), static_cast<int>(wide.size()), &info));
    EXPECT_FALSE(get_encoded_video_pic_size(&info, &w, &h));
}

// ---- NAL types and searches

TEST(NALSearch, UnitTypes) {
    // The three codecs keep the type in different bits. H.264 uses the low five of the first byte
    // (0x65 gives 5), HEVC the six above the lowest (0x4E >> 1 = 39), VVC the top five of the
    // second byte (0xB8 >> 3 = 23).
    const uint8_t h264[] = {0, 0, 0, 1, 0x65, 0x88};
    const uint8_t hevc[] = {0, 0, 0, 1, 0x4E, 0x01};
    const uint8_t vvc[] = {0, 0, 0, 1, 0x00, 0xB8};
    EXPECT_EQ(parse_nal_units_type(h264, false, false), 5);
    EXPECT_EQ(parse_nal_units_type(hevc, true, false), 39);
    EXPECT_EQ(parse_nal_units_type(vvc, false, true), 23);
    // This variant takes the header byte itself, where the one above takes a pointer to a unit
    // behind its four-byte prefix.
    EXPECT_EQ(parse_nal_units_type2(0x67, false), 7);
    EXPECT_EQ(parse_nal_units_type2(0x42, true), 33);
}

TEST(NALSearch, FindSpsInfo) {
    const Bytes sps = bstest::h264Sps(bstest::H264Sps{});
    const Bytes sei{0x06, 0x05, 0x01, 0xAA, 0x80};
    const Bytes pps{0x68, 0xEB, 0xE3, 0xCB};
    struct Case {
        const char* name;
        Bytes data;
        bool annexB;
        int offset, size; // -1: none
    };
    const int n = static_cast<int>(sps.size());
    // Offsets point at the NAL header, past the prefix or start code. With the 5-byte SEI in
    // front, length prefixes give 4 + 5 + 4 = 13 and three-byte start codes give 3 + 5 + 3 = 11.
    // The size n leaves out the start code of the unit that follows.
    const Case cases[] = {
        {"length-prefixed, SPS first", bstest::lengthPrefixed({sps, pps}), false, 4, n},
        {"length-prefixed, SPS second", bstest::lengthPrefixed({sei, sps, pps}), false, 13, n},
        {"length-prefixed, none", bstest::lengthPrefixed({sei, pps}), false, -1, -1},
        {"Annex-B, SPS before PPS", bstest::annexB({sps, pps}), true, 4, n},
        {"Annex-B, short codes, SPS last", bstest::annexB({sei, sps}, true), true, 11, n},
        {"Annex-B, none", bstest::annexB({sei, pps}), true, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int offset = -1, size = -1;
        findSpsInfo(c.data.data(), static_cast<int>(c.data.size()), false, &offset, &size, c.annexB);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(size, c.size);
    }

    // A unit whose length runs past the data is not handed out.
    Bytes truncated = bstest::lengthPrefixed({sps});
    truncated.resize(truncated.size() - 3);
    int offset = -1, size = -1;
    findSpsInfo(truncated.data(), static_cast<int>(truncated.size()), false, &offset, &size, false);
    EXPECT_EQ(offset, -1);

    const Bytes hevc = bstest::lengthPrefixed({{0x40, 0x01, 0x0C}, bstest::hevcSps(bstest::HevcSps{})});
    findSpsInfo(hevc.data(), static_cast<int>(hevc.size()), true, &offset, &size, false);
    // The prefix, the 3-byte VPS and the next prefix give 4 + 3 + 4 = 11.
    EXPECT_EQ(offset, 11);
}

TEST(NALSearch, CheckSkipForHvcc) {
    // Makes an HEVC unit of the given type: the type sits above the lowest bit of the first byte,
    // and the 1 in the second byte is the temporal id plus one. The filler 0xAB is never zero, so
    // it cannot look like a start code.
    auto unit = [](int type, size_t size = 6) {
        Bytes u(size, 0xAB);
        u[0] = static_cast<uint8_t>(type << 1);
        u[1] = 0x01;
        return u;
    };
    struct Case {
        const char* name;
        Bytes packet;
        int result;
    };
    Bytes runsPast = bstest::lengthPrefixed({unit(0)});
    // The prefix still announces 6 bytes while 5 remain.
    runsPast.pop_back();
    // Twelve well-formed TRAIL_R units. One alone gives 0, so the -1 expected for the packet comes
    // from the number of units.
    Bytes twelve;
    for (int i = 0; i < 12; ++i) {
        const Bytes u = bstest::lengthPrefixed({unit(1)});
        twelve.insert(twelve.end(), u.begin(), u.end());
    }
    // The result 1 is given for a packet that ends in a unit such as TRAIL_N or RASL_N, which
    // other pictures of the same sub-layer do not reference; 0 is given for the others, and -1
    // when the units cannot be walked. An empty packet counts as 0, not as an error.
    const Case cases[] = {
        {"TRAIL_N", bstest::lengthPrefixed({unit(0)}), 1},
        {"TRAIL_R", bstest::lengthPrefixed({unit(1)}), 0},
        {"RASL_N", bstest::lengthPrefixed({unit(8)}), 1},
        {"reserved 13", bstest::lengthPrefixed({unit(13)}), 1},
        {"IDR", bstest::lengthPrefixed({unit(19)}), 0},
        {"SEI then TRAIL_N: the last unit counts", bstest::lengthPrefixed({unit(39), unit(0)}), 1},
        {"TRAIL_N then SEI", bstest::lengthPrefixed({unit(0), unit(39)}), 0},
        {"last length runs past the end", runsPast, -1},
        {"twelve units", twelve, -1},
        {"four bytes", Bytes{0, 0, 0, 1}, -1},
        {"empty", Bytes{}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checkSkipForHVCC(c.packet.data(), static_cast<int>(c.packet.size())), c.result);
    }
}

TEST(NALSearch, AmbientViewingEnvironment) {
    // hvcC head (22 bytes), then: a VPS array, a prefix-SEI array with a
    // mastering-display message and an ambient-viewing message.
    Bytes record(22, 0);
    record[0] = 1;
    record.push_back(2); // arrays
    record.insert(record.end(), {0x20, 0x00, 0x01, 0x00, 0x04, 0x40, 0x01, 0x0C, 0x01});
    record.insert(record.end(), {0x27, 0x00, 0x02});
    record.insert(record.end(), {0x00, 0x06, 0x4E, 0x01, 137, 0x02, 0x11, 0x22});
    // The unit length 10 covers the 2-byte header, the type 148, the size 4, four payload bytes
    // and two trailing bytes. Only the four payload bytes may come back.
    record.insert(record.end(), {0x00, 0x0A, 0x4E, 0x01, 148, 0x04, 0xDE, 0xAD, 0xBE, 0xEF, 0x80, 0x00});
    uint8_t* payload = nullptr;
    int size = 0;
    ASSERT_TRUE(find_ambient_h265_hdr(record.data(), static_cast<int>(record.size()), &payload, &size));
    // The found payload is an array owned by the caller, to be released with delete[]; the
    // unique_ptr does that even if a later assertion ends the test.
    std::unique_ptr<uint8_t[]> owned(payload);
    ASSERT_EQ(size, 4);
    EXPECT_EQ(Bytes(payload, payload + 4), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));

    // Cut inside the ambient payload; a unit length past the data; too short.
    uint8_t* none = nullptr;
    // The record has 55 bytes and the payload starts at offset 49, so 50 bytes keep only 0xDE of
    // it.
    EXPECT_FALSE(find_ambient_h265_hdr(record.data(), static_cast<int>(record.size()) - 5, &none, &size));
    Bytes badLength = record;
    // Arrays start at offset 23, the VPS array takes 9 bytes and the head of the SEI array 3.
    // Offset 35 is thus the high length byte of the first SEI unit, whose length becomes 0x7F06.
    // The walk must stop there, although the ambient message behind it is intact.
    badLength[23 + 9 + 3] = 0x7F;
    EXPECT_FALSE(find_ambient_h265_hdr(badLength.data(), static_cast<int>(badLength.size()), &none, &size));
    EXPECT_FALSE(find_ambient_h265_hdr(record.data(), 21, &none, &size));
    EXPECT_EQ(none, nullptr);
    EXPECT_FALSE(find_ambient_h264_hdr(record.data(), static_cast<int>(record.size()), &none, &size));
    EXPECT_EQ(none, nullptr);
}

// ---- parameter sets of ffmpeg-made streams, against ffprobe and libavcodec

struct MediaCase {
    // Base name: the test adds ".mp4" for the stream and ".probe" for the expected values, so both
    // files must exist.
    const char* file;
    bool hevc;
    bool interlaced;
};

class MediaParameterSets : public ::testing::TestWithParam<MediaCase> {};

TEST_P(MediaParameterSets, AgreeWithFFmpeg) {
    const MediaCase& c = GetParam();
    const std::string base = std::string(c.file);
    const bstest::Stream stream = bstest::readStream(base + ".mp4", 30);
    ASSERT_TRUE(stream.ok);
    const auto probe = bstest::probe(base + ".probe");
    ASSERT_FALSE(probe.empty());
    const int probeWidth = std::stoi(probe.at("width"));
    const int probeHeight = std::stoi(probe.at("height"));
    const int probeDepth = probe.at("pix_fmt").find("10") != std::string::npos ? 10 : 8;
    int refs = -1, reorder = -1;
    // Run for its two outputs only; the returned value is dropped. They start at -1, so a decode
    // that does not fill them makes the comparisons below fail.
    bstest::decodeMd5(stream.codec, stream.extradata, stream.packets, &refs, &reorder);
    const uint8_t* rec = stream.extradata.data();
    const int recLen = static_cast<int>(stream.extradata.size());

    if (!c.hevc) {
        uint8_t *sps = nullptr, *pps = nullptr;
        int spsLen = 0, ppsLen = 0;
        getH264SpsPps(rec, recLen, &sps, &spsLen, &pps, &ppsLen);
        // Takes over both arrays before the first assertion, because a failing ASSERT returns from
        // the test at once and would leak them.
        std::unique_ptr<uint8_t[]> a(sps), b(pps);
        ASSERT_NE(sps, nullptr);
        ASSERT_NE(pps, nullptr);
        int w = 0, h = 0;
        ASSERT_TRUE(get_resolution_from_h264_sps(sps, spsLen, &w, &h));
        EXPECT_EQ(w, probeWidth);
        EXPECT_EQ(h, probeHeight);
        h264_sps_info info{};
        ASSERT_TRUE(parse_h264_sps_info(sps, spsLen, &info));
        EXPECT_EQ(info.bit_depth_luma_minus8 + 8, probeDepth);
        EXPECT_EQ(info.max_num_ref_frames, refs);
        int vRefs = 0, level = 0, profile = 0;
        // The interlaced stream is refused here just like the synthetic MBAFF case, yet its
        // profile and level are still reported and must equal bytes 1 and 3 of the avcC head.
        EXPECT_EQ(validate_avcC_spc(rec, recLen, &vRefs, &level, &profile), !c.interlaced);
        EXPECT_EQ(profile, rec[1]);
        EXPECT_EQ(level, rec[3]);
        EXPECT_EQ(info.frame_mbs_only_flag, c.interlaced ? 0 : 1);
        return;
    }
    uint8_t *sps = nullptr, *pps = nullptr, *vps = nullptr;
    int spsLen = 0, ppsLen = 0, vpsLen = 0;
    getHevcSpsPps(rec, recLen, &sps, &spsLen, &pps, &ppsLen, &vps, &vpsLen, nullptr, nullptr, false);
    std::unique_ptr<uint8_t[]> a(sps), b(pps), d(vps);
    ASSERT_NE(sps, nullptr);
    pexa_vc1_sps_info info{};
    ASSERT_TRUE(parser_pexa_vc1_sps_info2(sps, spsLen, &info));
    EXPECT_EQ(info.bit_depth_minus8 + 8, probeDepth);
    // The reorder depth is compared with two sources, the probe's has_b_frames and the value from
    // the decode, so that an error in one of them shows up.
    EXPECT_EQ(info.sps_max_num_reorder_pics, std::stoi(probe.at("has_b_frames")));
    EXPECT_EQ(info.sps_max_num_reorder_pics, reorder);
    EXPECT_EQ(info.conformance_window_flag, 1); // 170x98 is padded to whole coding blocks
    int w = 0, h = 0;
    ASSERT_TRUE(get_encoded_video_pic_size(&info, &w, &h));
    EXPECT_EQ(w, probeWidth);
    EXPECT_EQ(h, probeHeight);
    ASSERT_TRUE(parse_pexa_vc1_sps(sps, spsLen, &w, &h));
    EXPECT_EQ(w, probeWidth);
    EXPECT_EQ(h, probeHeight);
}

// The interlaced flag is read only in the H.264 branch. A new HEVC stream has to need a
// conformance window, since that branch expects the flag to be 1.
INSTANTIATE_TEST_SUITE_P(Streams, MediaParameterSets,
                         ::testing::Values(MediaCase{"bs-h264-baseline", false, false},
                                           MediaCase{"bs-h264-high", false, false},
                                           MediaCase{"bs-h264-high10", false, false},
                                           MediaCase{"bs-h264-444", false, false},
                                           MediaCase{"bs-h264-interlaced", false, true},
                                           MediaCase{"bs-h264-1080p", false, false},
                                           MediaCase{"bs-hevc-main", true, false},
                                           MediaCase{"bs-hevc-main10", true, false}));

} // namespace
