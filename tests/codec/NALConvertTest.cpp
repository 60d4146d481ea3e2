/*
 * Tests the conversion of H.264 and HEVC parameter sets and packets, from Annex B start codes or
 * four-byte lengths, into avcC and hvcC records and length-prefixed packets, and the extraction of
 * the units from such records. Most tests build units with seq, wrap them with the bstest helpers,
 * convert them and compare the bytes with a record laid out by expectedAvcc or expectedHvcc.
 * Refused input must give -1, and where the output pointer is checked it must still be null. The
 * two tests at the end use ffmpeg-made streams, compare the parameter sets with those of an MP4
 * file and require the converted packets to decode to the same MD5 list as the raw ones.
 */
#include "player/codec/NALConvert.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/codec/BitstreamTestUtil.h"

using namespace com::xq::zvm::utils;
using bstest::Bytes;

namespace {

// A conversion result, owned.
struct Out {
    // Receives the array a converter allocates with new[], hence the delete[] in the destructor.
    // Copying a filled Out would free the array twice, so each one stays in the scope that made
    // it.
    uint8_t* data = nullptr;
    int len = -1;
    ~Out() { delete[] data; }
    Bytes bytes() const { return data ? Bytes(data, data + len) : Bytes{}; }
};

// Values count up from first and wrap after 0xFF, so two neighbouring bytes are never both zero.
// Even a 70000-byte unit therefore contains no start code that would split it.
Bytes seq(uint8_t first, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// The fixed 23 bytes before the first unit array of an hvcC record. The last one, index 22, is the
// number of arrays: 3 here, and the Hevc extraction test raises it to 4 when it appends another.
const Bytes kHvccHead{0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x5A, 0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x0F, 0x03};

// Lays out 8 bytes up to and including the SPS length, the SPS, a count byte, a two-byte PPS
// length and the PPS, so the total is 11 plus both units. Bytes 1 to 3 of the SPS are copied into
// the head, so the SPS needs at least 4 bytes. Lengths are big-endian and keep only 16 bits.
Bytes expectedAvcc(const Bytes& sps, const Bytes& pps) {
    Bytes out{1, sps[1], sps[2], sps[3], 0xFF, 0xE1, static_cast<uint8_t>(sps.size() >> 8),
              static_cast<uint8_t>(sps.size())};
    out.insert(out.end(), sps.begin(), sps.end());
    out.insert(out.end(), {1, static_cast<uint8_t>(pps.size() >> 8), static_cast<uint8_t>(pps.size())});
    out.insert(out.end(), pps.begin(), pps.end());
    return out;
}

// Each unit gets its own array with a 5-byte header: type, a two-byte count of 1 and a two-byte
// length. With the 23-byte head that makes 23 + 3 * 5 = 38 bytes plus the units.
Bytes expectedHvcc(const Bytes& vps, const Bytes& sps, const Bytes& pps) {
    Bytes out = kHvccHead;
    const uint8_t types[] = {0x20, 0x21, 0x22};
    const Bytes* units[] = {&vps, &sps, &pps};
    for (int i = 0; i < 3; ++i) {
        out.insert(out.end(), {types[i], 0, 1, static_cast<uint8_t>(units[i]->size() >> 8),
                               static_cast<uint8_t>(units[i]->size())});
        out.insert(out.end(), units[i]->begin(), units[i]->end());
    }
    return out;
}

TEST(StartCodes, FindNext) {
    const Bytes data{0xAA, 0, 0, 1, 0xBB, 0, 0, 0, 1, 0xCC, 0, 0};
    struct Case {
        int from;
        int pos;
        int codeLen;
    };
    // The result is the offset just after the code, not where the code begins: the first code sits
    // at 1 to 3 and gives 4, the second at 5 to 8 gives 9. A negative start counts as 0. The two
    // zeros at the end are no code, so a search from 9 gives -1 and a code length of 0.
    const Case cases[] = {{0, 4, 3}, {-5, 4, 3}, {4, 9, 4}, {9, -1, 0}, {100, -1, 0}};
    for (const Case& c : cases) {
        // Starts at -1 so that the 0 expected on a miss shows the function wrote it.
        int codeLen = -1;
        EXPECT_EQ(findNextStartCodeInAnnexbStream(data.data(), static_cast<int>(data.size()), c.from, &codeLen), c.pos)
            << "from " << c.from;
        EXPECT_EQ(codeLen, c.codeLen);
    }
    int codeLen = -1;
    EXPECT_EQ(findNextStartCodeInAnnexbStream(nullptr, 10, 0, &codeLen), -1);
    // A code that ends the data is still found, and the offset returned equals the data length. A
    // caller must compare it with the length before it reads a unit there.
    const Bytes atEnd{0xAA, 0, 0, 1};
    EXPECT_EQ(findNextStartCodeInAnnexbStream(atEnd.data(), 4, 0, &codeLen), 4);
}

TEST(AnnexbExtradata, H264Records) {
    Bytes sps = seq(0x67, 20);
    const Bytes pps{0x68, 0xEE, 0x3C, 0x80};
    const Bytes expected = expectedAvcc(sps, pps);
    // 11 fixed bytes + 20 of SPS + 4 of PPS.
    ASSERT_EQ(expected.size(), 35u);
    // The second start code is tried with four bytes and with three. Its length must leave no
    // trace in the record, for instance as a stray zero at the end of the SPS.
    for (bool shortSecond : {false, true}) {
        Bytes data = bstest::annexB({sps});
        const Bytes second = bstest::annexB({pps}, shortSecond);
        data.insert(data.end(), second.begin(), second.end());
        Out out;
        ASSERT_EQ(convertAnnexbExtradataToAvcc(data.data(), static_cast<int>(data.size()), &out.data, &out.len, true), 0);
        EXPECT_EQ(out.bytes(), expected);
    }

    // Three units with isH264: everything after the second start code is the PPS.
    const Bytes three = bstest::annexB({sps, pps, {0x06, 0x05}});
    // The PPS begins at 4 + 20 + 4 = 28 and keeps the third start code inside it: 4 + 4 + 2 = 10
    // bytes.
    Out out;
    ASSERT_EQ(convertAnnexbExtradataToAvcc(three.data(), static_cast<int>(three.size()), &out.data, &out.len, true), 0);
    EXPECT_EQ(out.bytes(), expectedAvcc(sps, Bytes(three.begin() + 28, three.end())));
}

TEST(AnnexbExtradata, HevcRecords) {
    // The first bytes 0x40, 0x42 and 0x44 carry the HEVC types 32, 33 and 34 in the bits above the
    // lowest, the same values as the array types 0x20, 0x21 and 0x22.
    const Bytes vps = seq(0x40, 12), sps = seq(0x42, 30), pps = seq(0x44, 6);
    const Bytes data = bstest::annexB({vps, sps, pps});
    Out out;
    ASSERT_EQ(convertAnnexbExtradataToAvcc(data.data(), static_cast<int>(data.size()), &out.data, &out.len, false), 0);
    EXPECT_EQ(out.bytes(), expectedHvcc(vps, sps, pps));
    EXPECT_EQ(out.len, 38 + 12 + 30 + 6);

    // Only two units: the avcC way.
    const Bytes two = bstest::annexB({sps, pps});
    // The flag alone does not select hvcC: with isH264 false, the absence of a third unit still
    // leads to an avcC record.
    Out avc;
    ASSERT_EQ(convertAnnexbExtradataToAvcc(two.data(), static_cast<int>(two.size()), &avc.data, &avc.len, false), 0);
    EXPECT_EQ(avc.bytes(), expectedAvcc(sps, pps));
}

TEST(AnnexbExtradata, Refused) {
    const Bytes sps = seq(0x67, 8), pps{0x68, 1};
    struct Case {
        const char* name;
        Bytes data;
    };
    Bytes noStart = bstest::annexB({sps, pps});
    // Moves the first start code to offset 1; the data must begin with a code.
    noStart.insert(noStart.begin(), 0x09);
    Bytes endsOnCode = bstest::annexB({sps});
    endsOnCode.insert(endsOnCode.end(), {0, 0, 1});
    // Although isH264 would take everything after the second code as the PPS, a third code with
    // nothing behind it is refused.
    Bytes thirdAtEnd = bstest::annexB({sps, pps});
    thirdAtEnd.insert(thirdAtEnd.end(), {0, 0, 0, 1});
    const Case cases[] = {
        {"no start code at offset 0", noStart},
        {"one unit", bstest::annexB({sps})},
        {"a start code alone", Bytes{0, 0, 0, 1}},
        {"second code ends the data", endsOnCode},
        {"empty first unit", bstest::annexB({{}, sps, pps})},
        {"empty second unit", bstest::annexB({sps, {}, pps})},
        {"third code ends the data", thirdAtEnd},
        {"SPS under 4 bytes", bstest::annexB({{0x67, 1, 2}, pps})},
    };
    for (const Case& c : cases) {
        Out out;
        EXPECT_EQ(convertAnnexbExtradataToAvcc(c.data.data(), static_cast<int>(c.data.size()), &out.data, &out.len, true),
                  -1)
            << c.name;
        // A refusal must not hand out an array, so a caller has nothing to free after -1.
        EXPECT_EQ(out.data, nullptr) << c.name;
    }
    Out out;
    EXPECT_EQ(convertAnnexbExtradataToAvcc(nullptr, 10, &out.data, &out.len, true), -1);
    // A unit the record's 16-bit length cannot hold.
    const Bytes huge = bstest::annexB({seq(0x67, 70000), pps});
    EXPECT_EQ(convertAnnexbExtradataToAvcc(huge.data(), static_cast<int>(huge.size()), &out.data, &out.len, true), -1);
    // Writer positions that are not where the next unit starts.
    const Bytes ok = bstest::annexB({sps, pps});
    // The SPS occupies offsets 4 to 11 and the second code 12 to 15, so the PPS starts at 16.
    // Position 9 lies inside the SPS and 999 beyond the 18 bytes; only 16 is accepted.
    EXPECT_EQ(convertH264AnnexbExtradataToAvcc(ok.data(), static_cast<int>(ok.size()), &out.data, &out.len, 4, 9), -1);
    EXPECT_EQ(convertH264AnnexbExtradataToAvcc(ok.data(), static_cast<int>(ok.size()), &out.data, &out.len, 4, 999), -1);
    EXPECT_EQ(convertH264AnnexbExtradataToAvcc(ok.data(), static_cast<int>(ok.size()), &out.data, &out.len, 4, 16), 0);
    delete[] out.data;
    // The array was just freed by hand, so the pointer must be cleared or the destructor of out
    // would free it again.
    out.data = nullptr;
}

TEST(LengthPrefixedExtradata, Records) {
    const Bytes vps = seq(0x40, 10), sps = seq(0x67, 16), pps = seq(0x68, 5), sei = seq(0x4E, 7);
    {
        const Bytes data = bstest::lengthPrefixed({sps, pps});
        Out out;
        ASSERT_EQ(convertExtradataToAvcc(data.data(), static_cast<int>(data.size()), &out.data, &out.len, false), 0);
        EXPECT_EQ(out.bytes(), expectedAvcc(sps, pps));
        // Two four-byte lengths, 8 bytes, give way to the 11 fixed bytes of avcC: 29 bytes become
        // 32.
        EXPECT_EQ(out.len, static_cast<int>(data.size()) + 3);
    }
    {
        // isH264 with three units: the PPS is everything after the second length field.
        const Bytes data = bstest::lengthPrefixed({sps, pps, sei});
        Out out;
        ASSERT_EQ(convertExtradataToAvcc(data.data(), static_cast<int>(data.size()), &out.data, &out.len, true), 0);
        // 24 is 4 + 16 + 4, the first byte after the second length. The PPS then holds its own 5
        // bytes, the third length field and the 7 bytes after it, 16 in total.
        EXPECT_EQ(out.bytes(), expectedAvcc(sps, Bytes(data.begin() + 24, data.end())));
    }
    {
        // The SPS and PPS here start with 0x67 and 0x68, which are not HEVC parameter set headers,
        // yet arrays 0x21 and 0x22 are expected. The array type follows from a unit's position, so
        // the input order must be VPS, SPS, PPS.
        const Bytes data = bstest::lengthPrefixed({vps, sps, pps});
        Out out;
        ASSERT_EQ(convertExtradataToAvcc(data.data(), static_cast<int>(data.size()), &out.data, &out.len, false), 0);
        EXPECT_EQ(out.bytes(), expectedHvcc(vps, sps, pps));
        // Three four-byte lengths, 12 bytes, give way to 38 fixed ones: 43 bytes become 69.
        EXPECT_EQ(out.len, static_cast<int>(data.size()) + 26);
    }
}

TEST(LengthPrefixedExtradata, Refused) {
    const Bytes sps = seq(0x67, 16), pps = seq(0x68, 5);
    const Bytes good = bstest::lengthPrefixed({sps, pps});
    // Changes one byte in a copy of the 29-byte good input. The lengths are big-endian, so index 0
    // is the top byte of the first length and index 3 its lowest.
    auto with = [&](size_t at, uint8_t v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    Bytes secondTop = bstest::lengthPrefixed({sps, pps, pps});
    // Index 20 is 4 + 16, the top byte of the second length.
    secondTop[20] = 0x80;
    Bytes noThird = bstest::lengthPrefixed({sps, pps});
    noThird.insert(noThird.end(), {0, 0, 0, 0});
    const Bytes shortSecond(good.begin(), good.end() - 2); // second unit runs past the end, avcC way
    struct Case {
        const char* name;
        Bytes data;
        bool isH264;
    };
    // For the third case the first length becomes 29 - 7 = 22. The first unit would then end at 26
    // and leave 3 bytes, too few for another four-byte length.
    const Case cases[] = {
        {"top bit of the first length", with(0, 0x80), false},
        {"first length 0", with(3, 0), false},
        {"first length reaches len - 7", with(3, static_cast<uint8_t>(good.size() - 7)), false},
        {"second length with the top bit (hvcC way)", secondTop, false},
        {"nothing after the third length", noThird, false},
        {"second unit past the end", shortSecond, true},
        {"three bytes", Bytes{0, 0, 1}, true},
    };
    for (const Case& c : cases) {
        Out out;
        EXPECT_EQ(convertExtradataToAvcc(c.data.data(), static_cast<int>(c.data.size()), &out.data, &out.len, c.isH264),
                  -1)
            << c.name;
        EXPECT_EQ(out.data, nullptr) << c.name;
    }
    const Bytes huge = bstest::lengthPrefixed({seq(0x67, 70000), pps});
    Out out;
    EXPECT_EQ(convertExtradataToAvcc(huge.data(), static_cast<int>(huge.size()), &out.data, &out.len, true), -1);
}

TEST(AnnexbPacket, ToLengthPrefixed) {
    const Bytes a = seq(0x65, 10), b = seq(0x41, 5);
    Bytes data = bstest::annexB({a}, true);
    const Bytes second = bstest::annexB({b});
    data.insert(data.end(), second.begin(), second.end());
    Out out;
    ASSERT_EQ(convertAnnexbPacketToAvcc(data.data(), static_cast<int>(data.size()), &out.data, &out.len), 0);
    EXPECT_EQ(out.bytes(), bstest::lengthPrefixed({a, b}));
    // The three-byte code grows to a four-byte length and the four-byte code keeps its size: 3 +
    // 10 + 4 + 5 = 22 bytes become 23.
    EXPECT_EQ(out.len, static_cast<int>(data.size()) + 1);

    // Many three-byte codes: each adds a byte (a fixed margin would not hold them).
    Bytes many;
    Bytes expect;
    // 300 units of 2 bytes behind three-byte codes take 1500 bytes and convert to 1800.
    for (int i = 0; i < 300; ++i) {
        const Bytes u{0x41, static_cast<uint8_t>(1 + i % 200)}; // no trailing zero: it would join the next code
        const Bytes code = bstest::annexB({u}, true);
        many.insert(many.end(), code.begin(), code.end());
        const Bytes lp = bstest::lengthPrefixed({u});
        expect.insert(expect.end(), lp.begin(), lp.end());
    }
    Out manyOut;
    ASSERT_EQ(convertAnnexbPacketToAvcc(many.data(), static_cast<int>(many.size()), &manyOut.data, &manyOut.len), 0);
    EXPECT_EQ(manyOut.bytes(), expect);

    Out bad;
    // A start code is present, but at offset 1; a packet must begin with one.
    const Bytes noCode{0x65, 0, 0, 1, 0x41};
    EXPECT_EQ(convertAnnexbPacketToAvcc(noCode.data(), 5, &bad.data, &bad.len), -1);
    EXPECT_EQ(convertAnnexbPacketToAvcc(nullptr, 5, &bad.data, &bad.len), -1);
    EXPECT_EQ(bad.data, nullptr);
}

TEST(RecordExtraction, H264) {
    const Bytes sps = seq(0x67, 20), pps = seq(0x68, 4);
    const Bytes record = expectedAvcc(sps, pps);
    uint8_t *s = nullptr, *p = nullptr;
    int sLen = -1, pLen = -1;
    getH264SpsPps(record.data(), static_cast<int>(record.size()), &s, &sLen, &p, &pLen);
    // Ownership is taken before the assertions, since a failing ASSERT leaves the test at once and
    // would leak the arrays.
    std::unique_ptr<uint8_t[]> a(s), b(p);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Bytes(s, s + sLen), sps);
    EXPECT_EQ(Bytes(p, p + pLen), pps);

    // An SPS length past the record: no copy, but the length is written.
    Bytes bad = record;
    // Byte 6 is the high byte of the SPS length; with the low byte 20 (0x14) the length reads
    // 0x1014, far beyond the 35-byte record.
    bad[6] = 0x10;
    uint8_t* none = nullptr;
    int badLen = -1;
    getH264SpsPps(bad.data(), static_cast<int>(bad.size()), &none, &badLen, &p, &pLen);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(badLen, 0x1014);

    // A PPS length past the record: the SPS alone.
    Bytes badPps = record;
    // Index 30 is the low byte of the PPS length, after 8 head bytes, 20 of SPS, the count and the
    // high byte. It now claims 80 bytes where 4 follow.
    badPps[8 + 20 + 2] = 0x50;
    uint8_t *s2 = nullptr, *p2 = nullptr;
    getH264SpsPps(badPps.data(), static_cast<int>(badPps.size()), &s2, &sLen, &p2, &pLen);
    std::unique_ptr<uint8_t[]> c(s2);
    EXPECT_NE(s2, nullptr);
    EXPECT_EQ(p2, nullptr);
    // A length of 8 ends the record right after the SPS length field, with no SPS byte left to
    // copy.
    getH264SpsPps(record.data(), 8, &none, &badLen, &p2, &pLen);
    EXPECT_EQ(none, nullptr);
}

// The PPS length against the bytes that follow it. Each record lives in a
// block of exactly its size, so a copy past its end reads outside the block.
TEST(RecordExtraction, H264PpsLengthAtTheEndOfTheRecord) {
    const Bytes sps = seq(0x67, 20), pps = seq(0x68, 4);
    struct Case {
        const char* name;
        int ppsLength;   // written into the record
        size_t trailing; // bytes after the PPS
        bool copied;
    };
    // The unchanged record has 4 bytes after the PPS length. A length may reach the end exactly, 5
    // with one trailing byte being the limit again, but not go one further. Zero gives no copy
    // either.
    const Case cases[] = {
        {"exactly the bytes left", 4, 0, true},
        {"one byte past the record", 5, 0, false},
        {"one byte past, one trailing byte", 6, 1, false},
        {"one byte short of the trailing byte", 5, 1, true},
        {"zero", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes record = expectedAvcc(sps, pps);
        record[8 + sps.size() + 1] = static_cast<uint8_t>(c.ppsLength >> 8);
        record[8 + sps.size() + 2] = static_cast<uint8_t>(c.ppsLength);
        record.insert(record.end(), c.trailing, 0x99);
        // The vector may own spare capacity after the insert, where a read past the end could go
        // unnoticed; a fresh array has none.
        std::unique_ptr<uint8_t[]> block(new uint8_t[record.size()]);
        std::copy(record.begin(), record.end(), block.get());

        uint8_t *s = nullptr, *p = nullptr;
        int sLen = -1, pLen = -1;
        getH264SpsPps(block.get(), static_cast<int>(record.size()), &s, &sLen, &p, &pLen);
        std::unique_ptr<uint8_t[]> ownS(s), ownP(p);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(Bytes(s, s + sLen), sps);
        if (c.copied) {
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(pLen, c.ppsLength);
            // The expected bytes come from the record and not from pps, because in the case with
            // length 5 the copy includes the trailing 0x99.
            const Bytes expected(record.begin() + 11 + static_cast<long>(sps.size()),
                                 record.begin() + 11 + static_cast<long>(sps.size()) + c.ppsLength);
            EXPECT_EQ(Bytes(p, p + pLen), expected);
        } else {
            EXPECT_EQ(p, nullptr);
            // A refused PPS leaves its length unwritten, unlike a refused SPS, whose length is
            // written without a copy. Callers have to test the pointer.
            EXPECT_EQ(pLen, -1);
        }
    }
}

TEST(RecordExtraction, Hevc) {
    const Bytes vps = seq(0x40, 10), sps = seq(0x42, 25), pps = seq(0x44, 6);
    Bytes record = expectedHvcc(vps, sps, pps);
    const Bytes sei{0x4E, 0x01, 0x89, 0x02, 0x11, 0x22};
    // The array count must grow along with the appended array. Its type 0x27 is 39, prefix SEI,
    // which the unit's first byte 0x4E also carries (0x4E >> 1).
    record[22] = 4;
    record.insert(record.end(), {0x27, 0, 1, 0, static_cast<uint8_t>(sei.size())});
    record.insert(record.end(), sei.begin(), sei.end());

    uint8_t *s = nullptr, *p = nullptr, *v = nullptr, *e = nullptr;
    int sLen = -1, pLen = -1, vLen = -1, eLen = -1;
    getHevcSpsPps(record.data(), static_cast<int>(record.size()), &s, &sLen, &p, &pLen, &v, &vLen, &e, &eLen, true);
    std::unique_ptr<uint8_t[]> a(s), b(p), c(v), d(e);
    EXPECT_EQ(Bytes(v, v + vLen), vps);
    EXPECT_EQ(Bytes(s, s + sLen), sps);
    EXPECT_EQ(Bytes(p, p + pLen), pps);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Bytes(e, e + eLen), sei);

    // Without the SEI wish, or with a suffix SEI (type 40) in its place.
    uint8_t *s2 = nullptr, *p2 = nullptr, *e2 = nullptr;
    // The VPS outputs may be null when the caller does not want that unit; the SPS and PPS are
    // still delivered.
    getHevcSpsPps(record.data(), static_cast<int>(record.size()), &s2, &sLen, &p2, &pLen, nullptr, nullptr, &e2, &eLen,
                  false);
    std::unique_ptr<uint8_t[]> f(s2), g(p2);
    EXPECT_EQ(e2, nullptr);
    Bytes suffix = record;
    // Overwrites the first byte of the SEI unit: 0x50 >> 1 is 40. The array header still says
    // 0x27, so the choice rests on the unit's own header and not on the array type.
    suffix[suffix.size() - sei.size()] = 0x50;
    uint8_t *s3 = nullptr, *p3 = nullptr;
    getHevcSpsPps(suffix.data(), static_cast<int>(suffix.size()), &s3, &sLen, &p3, &pLen, nullptr, nullptr, &e2, &eLen,
                  true);
    std::unique_ptr<uint8_t[]> h(s3), i(p3);
    EXPECT_EQ(e2, nullptr);

    // Cut inside the SPS: the VPS only.
    uint8_t *s4 = nullptr, *v4 = nullptr;
    // 53 bytes: the head, the VPS with its header, the SPS header and the first 10 of the 25 SPS
    // bytes. A unit that lies whole before the cut is still delivered.
    getHevcSpsPps(record.data(), 23 + 5 + 10 + 5 + 10, &s4, &sLen, nullptr, nullptr, &v4, &vLen, nullptr, nullptr,
                  false);
    std::unique_ptr<uint8_t[]> j(v4);
    EXPECT_EQ(s4, nullptr);
    EXPECT_NE(v4, nullptr);
}

// ---- ffmpeg-made streams

TEST(MediaConversion, H264AnnexbToAvccMatchesMp4AndDecodesAlike) {
    const bstest::Stream raw = bstest::readStream("bs-h264-main.h264");
    const bstest::Stream mp4 = bstest::readStream("bs-h264-main.mp4");
    ASSERT_TRUE(raw.ok);
    ASSERT_TRUE(mp4.ok);
    ASSERT_FALSE(raw.extradata.empty());
    Out record;
    ASSERT_EQ(convertAnnexbExtradataToAvcc(raw.extradata.data(), static_cast<int>(raw.extradata.size()), &record.data,
                                           &record.len, true),
              0);
    EXPECT_EQ(record.bytes(), mp4.extradata); // main profile: the MP4 record has no extension

    std::vector<Bytes> converted;
    for (const Bytes& p : raw.packets) {
        Out out;
        ASSERT_EQ(convertAnnexbPacketToAvcc(p.data(), static_cast<int>(p.size()), &out.data, &out.len), 0);
        converted.push_back(out.bytes());
    }
    // The raw packets decode with empty extradata, so they bring their own parameter sets. The
    // converted ones are decoded with the new record, which checks record and packets together.
    const auto original = bstest::decodeMd5(AV_CODEC_ID_H264, {}, raw.packets);
    const auto ours = bstest::decodeMd5(AV_CODEC_ID_H264, record.bytes(), converted);
    // Without the fixed count of 25, two decodes that both yield nothing would compare equal.
    ASSERT_EQ(original.size(), 25u);
    EXPECT_EQ(ours, original);
}

TEST(MediaConversion, HevcAnnexbToHvccMatchesMp4AndDecodesAlike) {
    const bstest::Stream raw = bstest::readStream("bs-hevc-main.hevc");
    const bstest::Stream mp4 = bstest::readStream("bs-hevc-annexb.mp4");
    ASSERT_TRUE(raw.ok);
    ASSERT_TRUE(mp4.ok);
    // The encoder's extradata may carry SEI units after the PPS; the record
    // takes VPS, SPS and PPS: cut before a fourth start code.
    Bytes params = raw.extradata;
    int codeLen = 0;
    int pos = 0;
    for (int i = 0; i < 4 && pos >= 0; ++i) {
        // Each search starts at the unit found before, so the fourth round finds the fourth code,
        // if there is one. pos is the offset after that code, and subtracting codeLen gives the
        // end of the third unit. With only three units the search returns -1 and the data stays
        // whole.
        pos = findNextStartCodeInAnnexbStream(params.data(), static_cast<int>(params.size()), pos, &codeLen);
        if (i == 3 && pos >= 0) params.resize(static_cast<size_t>(pos - codeLen));
    }
    Out record;
    ASSERT_EQ(convertAnnexbExtradataToAvcc(params.data(), static_cast<int>(params.size()), &record.data, &record.len,
                                           false),
              0);
    // The head is the same constant as for the made-up units, so it does not depend on the stream.
    // That is why the units are compared with the MP4 record below, and not the whole record.
    EXPECT_EQ(Bytes(record.data, record.data + 23), kHvccHead);

    // The parameter sets equal the MP4 record's.
    auto units = [](const Bytes& rec) {
        uint8_t *s = nullptr, *p = nullptr, *v = nullptr;
        int sl = 0, pl = 0, vl = 0;
        getHevcSpsPps(rec.data(), static_cast<int>(rec.size()), &s, &sl, &p, &pl, &v, &vl, nullptr, nullptr, false);
        std::unique_ptr<uint8_t[]> a(s), b(p), c(v);
        return std::vector<Bytes>{v ? Bytes(v, v + vl) : Bytes{}, s ? Bytes(s, s + sl) : Bytes{},
                                  p ? Bytes(p, p + pl) : Bytes{}};
    };
    const auto ourUnits = units(record.bytes());
    // Two records that yield no units would also compare equal, so the SPS, index 1, must be
    // present.
    EXPECT_FALSE(ourUnits[1].empty());
    EXPECT_EQ(ourUnits, units(mp4.extradata));

    std::vector<Bytes> converted;
    for (const Bytes& p : raw.packets) {
        Out out;
        ASSERT_EQ(convertAnnexbPacketToAvcc(p.data(), static_cast<int>(p.size()), &out.data, &out.len), 0);
        converted.push_back(out.bytes());
    }
    const auto original = bstest::decodeMd5(AV_CODEC_ID_HEVC, {}, raw.packets);
    const auto ours = bstest::decodeMd5(AV_CODEC_ID_HEVC, record.bytes(), converted);
    ASSERT_EQ(original.size(), 25u);
    EXPECT_EQ(ours, original);
}

} // namespace
