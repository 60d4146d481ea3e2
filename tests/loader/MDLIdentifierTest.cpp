/*
 * Checks the loader's small building blocks for identity: MD5 digests, the 20-byte ids made from
 * them, a CRC-16, bit items read from a URL, track ids and a running number. Most expectations are
 * fixed vectors, so a change in byte order or padding shows at once. Track ids and the running
 * number depend on the clock, on chance or on earlier calls, so they are checked by range and by
 * step.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "loader/core/MDLIdentifier.h"

namespace {

using namespace com::xq::zvm::mdlv2;

// Feeds the text in pieces of the given size, or whole when chunk is 0. The last piece is cut to
// what is left: 80 characters in sevens make eleven full pieces and one of 3.
std::string md5Hex(const std::string& text, size_t chunk = 0) {
    CMD5 md5;
    if (chunk == 0) chunk = text.size() ? text.size() : 1;
    for (size_t at = 0; at < text.size(); at += chunk) {
        md5.add(reinterpret_cast<const uint8_t*>(text.data()) + at, std::min(chunk, text.size() - at));
    }
    uint8_t digest[16];
    md5.getHash(digest);
    // 16 bytes give 32 digits, and the last place is for the terminator that the conversion to
    // std::string relies on.
    char hex[33];
    ID::BCDtoASCII(digest, 16, hex);
    return hex;
}

TEST(MDLMd5, Rfc1321TestSuite) {
    const struct {
        std::string text;
        const char* digest;
    } rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(md5Hex(row.text), row.digest) << row.text;
        // Seven does not divide the 64-byte block, so with the longer texts a piece straddles the
        // block edge: the tenth covers bytes 63 to 69.
        EXPECT_EQ(md5Hex(row.text, 7), row.digest) << "in pieces: " << row.text;
    }
    // Lengths around the 56-byte padding boundary and several blocks.
    EXPECT_EQ(md5Hex(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
    // 55 bytes, the 0x80 mark and the 8-byte length fill one block of 64 exactly. One byte more
    // makes 65, so the padding spills into a second block.
    EXPECT_EQ(md5Hex(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
    EXPECT_EQ(md5Hex(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
    EXPECT_EQ(md5Hex(std::string(1000, 'a')), "cabe45dcc9ae5b66ba86600cca6b8ba8");
}

TEST(MDLHash, HashIdIsFourZeroBytesAndTheDigest) {
    CHash finished;
    finished.add(reinterpret_cast<const uint8_t*>("abc"), 3);
    finished.finish();
    // This hash is read without finish(), and the id has to be the same as after it.
    CHash unfinished;
    unfinished.add(reinterpret_cast<const uint8_t*>("abc"), 3);
    const ID id = unfinished.getHashID();
    EXPECT_EQ(finished.getHashID(), id);
    EXPECT_EQ(id.toStr(), "00000000900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(id.toLogStr(), id.toStr());
}

TEST(MDLId, ParsingAndOrdering) {
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
    ID id;
    ASSERT_TRUE(id.parse(upper.c_str()));
    EXPECT_EQ(id.toStr(), "0123456789abcdef0123456789abcdef01234567");
    EXPECT_FALSE(id.isEmpty());

    // A wrong length is refused and leaves the id as it was. A bad digit in a text of the right
    // length also fails, but clears the id.
    EXPECT_FALSE(id.parse(upper.substr(0, 39).c_str()));
    EXPECT_EQ(id.toStr(), "0123456789abcdef0123456789abcdef01234567");
    std::string bad = upper;
    bad[20] = 'g';
    EXPECT_FALSE(id.parse(bad.c_str()));
    EXPECT_TRUE(id.isEmpty());
    EXPECT_EQ(ID(upper.c_str()), ID(std::string(upper).c_str()));

    // Bytes have to compare as unsigned. As signed chars 0x80 would be -128 and sort before 0x7F.
    uint8_t low[ID::kSize] = {0x7F};
    uint8_t high[ID::kSize] = {0x80};
    EXPECT_TRUE(ID(low) < ID(high));
    EXPECT_FALSE(ID(high) < ID(low));
    EXPECT_NE(ID(low), ID(high));

    EXPECT_EQ(ID::ctoi('f'), 15);
    EXPECT_EQ(ID::ctoi('F'), 15);
    EXPECT_EQ(ID::ctoi('9'), 9);
    EXPECT_EQ(ID::ctoi('g'), -1);
}

TEST(MDLCrc16, CcittVariants) {
    // The digits 1 to 9 are the customary check message for CRCs; the first argument is the start
    // value that tells the variants apart.
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc16CCITT(0, check, 9), 0x31C3);      // CRC-16/XMODEM
    EXPECT_EQ(crc16CCITT(0xFFFF, check, 9), 0x29B1); // CRC-16/CCITT-FALSE
    EXPECT_EQ(crc16CCITT(0x1D0F, check, 9), 0xE5CC); // CRC-16/AUG-CCITT
    // A length of zero or less gives the start value back unchanged.
    EXPECT_EQ(crc16CCITT(0xABCD, check, 0), 0xABCD);
    EXPECT_EQ(crc16CCITT(0xABCD, check, -3), 0xABCD);
    // Feeding in two parts continues from the first part's value.
    EXPECT_EQ(crc16CCITT(crc16CCITT(0xFFFF, check, 4), check + 4, 5), 0x29B1);
}

TEST(MDLBtag, ThreeBitItems) {
    const std::string url = "http://h/p?a=1&btag=1C0000000&x=2";
    // The btag is read as hexadecimal and item n starts at bit 3n. Item 10 is 0x1C0000000 >> 30 =
    // 7, which needs more than 32 bits.
    EXPECT_EQ(getItemFromBtag(url, 10), 7);
    EXPECT_EQ(getItemFromBtag(url, 3), 0);
    EXPECT_EQ(getItemFromBtag("http://h/p?btag=abc", 0), 4);  // 0xabc & 7
    EXPECT_EQ(getItemFromBtag("http://h/p?btag=abc", 1), 7);  // (0xabc >> 3) & 7
    EXPECT_EQ(getItemFromBtag("http://h/p?btag=abc", 22), 7); // 66 mod 64 = 2: bits 2..4 of 0xabc
    // A btag of zero answers -1 like an unreadable or absent one, whereas a zero item inside a
    // non-zero btag answers 0.
    EXPECT_EQ(getItemFromBtag("http://h/p?btag=0", 0), -1);
    EXPECT_EQ(getItemFromBtag("http://h/p?btag=&x", 0), -1);
    EXPECT_EQ(getItemFromBtag("http://h/p?btag=zz", 0), -1);
    EXPECT_EQ(getItemFromBtag("http://h/p?x=1", 0), -1);
}

TEST(MDLTrackId, TimeAndRandomAfterAnOptionalPrefix) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string id = BuildTrackId("");
    const size_t t = id.find('T');
    ASSERT_NE(t, std::string::npos);
    const long long time = std::atoll(id.substr(0, t).c_str());
    // The digits before the T are milliseconds since the epoch, allowed to differ by one minute.
    EXPECT_NEAR(static_cast<double>(time), static_cast<double>(now), 60000.0);
    const int random = std::atoi(id.substr(t + 1).c_str());
    EXPECT_GE(random, 0);
    EXPECT_LE(random, 65535);
    EXPECT_EQ(id.find('T', t + 1), std::string::npos);

    const std::string prefixed = BuildTrackId("dev");
    EXPECT_EQ(prefixed.rfind("devT", 0), 0u);
}

TEST(MDLGlobalTid, CountsFromOne) {
    // The counter is shared by the process, so the first value is only bounded from below. The
    // steps of one hold as long as no other thread draws a number in between.
    const uint64_t first = getGlobalTid();
    EXPECT_GE(first, 1u);
    EXPECT_EQ(getGlobalTid(), first + 1);
    EXPECT_EQ(getGlobalTid(), first + 2);
}

} // namespace
