#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/utils/AVBitReader.h"

using namespace com::xq::zvm::utils;

namespace {

// Packs a string of '0'/'1' (other characters ignored) MSB first; the last
// byte is padded with one bits.
std::vector<uint8_t> packBits(const std::string& text) {
    std::vector<uint8_t> bytes;
    int used = 8;
    for (char c : text) {
        if (c != '0' && c != '1') continue;
        if (used == 8) {
            bytes.push_back(0xff);
            used = 0;
        }
        if (c == '0') bytes.back() &= static_cast<uint8_t>(~(0x80 >> used));
        ++used;
    }
    return bytes;
}

GetBitCtx reader(const std::vector<uint8_t>& data) {
    GetBitCtx ctx;
    bits_init(&ctx, data.data(), data.size());
    return ctx;
}

} // namespace

TEST(AVBitReader, InitStartsEmptyWithAllOnesCache) {
    const std::vector<uint8_t> data = {0x03, 0x01};
    GetBitCtx ctx = reader(data);
    EXPECT_EQ(ctx.ptr, data.data());
    EXPECT_EQ(ctx.end, data.data() + data.size());
    EXPECT_EQ(ctx.bits, 0);
    EXPECT_EQ(ctx.cache, ~uint64_t{0});
    EXPECT_FALSE(bits_eos(&ctx));
    // A leading 0x03 is data.
    EXPECT_EQ(bits_read_u(&ctx, 16), 0x0301u);
    EXPECT_TRUE(bits_eos(&ctx));
}

TEST(AVBitReader, DropsEmulationPreventionBytes) {
    struct Case {
        std::vector<uint8_t> raw;
        std::vector<uint32_t> bytes; // expected 8-bit reads
    };
    const std::vector<Case> cases = {
        {{0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
        // The byte after an emulation 0x03 is data even when it is 0x03.
        {{0x00, 0x00, 0x03, 0x03, 0x01}, {0x00, 0x00, 0x03, 0x01}},
        {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x02}, {0x00, 0x00, 0x00, 0x00, 0x02}},
        // The zeros before a dropped 0x03 do not count again: 00 03 after it is data.
        {{0x00, 0x00, 0x03, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x00, 0x03, 0x01}},
        // Only after two zero bytes.
        {{0x00, 0x01, 0x03, 0x00, 0x03}, {0x00, 0x01, 0x03, 0x00, 0x03}},
    };
    for (const Case& c : cases) {
        GetBitCtx ctx = reader(c.raw);
        for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(bits_read_u(&ctx, 8), c.bytes[i]) << "byte " << i;
        EXPECT_TRUE(bits_eos(&ctx));
    }

    // The emulation byte is dropped inside a wide read too.
    const std::vector<uint8_t> wide = {0xAB, 0x00, 0x00, 0x03, 0x01, 0xCD};
    GetBitCtx ctx = reader(wide);
    EXPECT_EQ(bits_read_u(&ctx, 32), 0xAB000001u);
    EXPECT_EQ(bits_read_u(&ctx, 8), 0xCDu);
}

TEST(AVBitReader, ReadsAndPeeksAnyWidth) {
    const std::vector<uint8_t> data = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
    GetBitCtx ctx = reader(data);
    EXPECT_EQ(bits_read_u(&ctx, 0), 0u);
    EXPECT_EQ(bits_next_bits(&ctx, 4), 0x1u);
    EXPECT_EQ(bits_next_bits(&ctx, 12), 0x123u);
    EXPECT_EQ(bits_read_u(&ctx, 4), 0x1u);
    EXPECT_EQ(bits_next_bits(&ctx, 32), 0x23456789u);
    EXPECT_EQ(bits_next_bits(&ctx, 32), 0x23456789u);
    EXPECT_EQ(bits_read_u(&ctx, 32), 0x23456789u);
    EXPECT_EQ(bits_read_u(&ctx, 1), 0x1u);
    EXPECT_EQ(bits_read_u(&ctx, 3), 0x2u);
    EXPECT_EQ(bits_read_u(&ctx, 8), 0xbcu);
    EXPECT_TRUE(bits_eos(&ctx));
}

TEST(AVBitReader, ReadingPastTheEndReturnsWhatIsLeft) {
    const std::vector<uint8_t> data = {0xF0};
    GetBitCtx ctx = reader(data);
    EXPECT_EQ(bits_read_u(&ctx, 3), 0x7u);
    EXPECT_FALSE(bits_eos(&ctx));
    EXPECT_EQ(bits_next_bits(&ctx, 8), 0x10u); // the 5 bits left: 10000
    EXPECT_EQ(bits_read_u(&ctx, 8), 0x10u);
    EXPECT_TRUE(bits_eos(&ctx));
    EXPECT_EQ(bits_read_u(&ctx, 8), 0u);
    EXPECT_TRUE(bits_eos(&ctx));

    // A trailing emulation byte carries no data.
    const std::vector<uint8_t> trailing = {0x00, 0x00, 0x03};
    ctx = reader(trailing);
    EXPECT_EQ(bits_read_u(&ctx, 16), 0u);
    EXPECT_FALSE(bits_eos(&ctx));
    EXPECT_EQ(bits_read_u(&ctx, 8), 0u);
    EXPECT_TRUE(bits_eos(&ctx));

    const std::vector<uint8_t> none;
    ctx = reader(none);
    EXPECT_TRUE(bits_eos(&ctx));
    EXPECT_EQ(bits_read_u(&ctx, 32), 0u);
}

TEST(AVBitReader, SkipsCachedBitsThenRawBytes) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        int peekFirst; // bits_next_bits before the read, to fill the cache
        int readFirst;
        int skip;
        int readAfter;
        uint32_t expected;
        bool eosAfter;
    };
    const std::vector<uint8_t> d = {0x12, 0x34, 0x56, 0x78};
    const std::vector<Case> cases = {
        {"within the cache", d, 0, 4, 2, 2, 0x2, false},
        {"whole cache", d, 0, 4, 4, 8, 0x34, false},
        {"cache then whole byte", d, 0, 4, 12, 8, 0x56, false},
        {"cache, byte and partial byte", d, 0, 4, 15, 5, 0x16, false},
        {"partial byte from the start", d, 0, 0, 3, 5, 0x12, false},
        {"wide cache then raw byte", d, 16, 4, 20, 8, 0x78, true},
        {"wide cache then partial", d, 16, 4, 22, 6, 0x38, true},
        {"past the end", d, 0, 4, 100, 8, 0, true},
        // Raw skipping is not emulation aware: the 0x03 is reached as data.
        {"raw bytes keep emulation bytes", {0x00, 0x00, 0x03, 0x01}, 0, 0, 16, 8, 0x03, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GetBitCtx ctx = reader(c.data);
        if (c.peekFirst) bits_next_bits(&ctx, c.peekFirst);
        bits_read_u(&ctx, c.readFirst);
        bits_skip_bits(&ctx, c.skip);
        EXPECT_EQ(bits_read_u(&ctx, c.readAfter), c.expected);
        EXPECT_EQ(bits_eos(&ctx), c.eosAfter);
    }
}

TEST(AVBitReader, ReadsExpGolombCodes) {
    struct Case {
        std::string bits;
        std::vector<int64_t> ue; // expected bits_read_ue values, in order
        std::vector<int> se;     // or bits_read_se values when ue is empty
    };
    const std::vector<Case> cases = {
        {"1", {0}, {}},
        {"010", {1}, {}},
        {"00111", {6}, {}},
        {"1 010 011 00100 00101 00111 0001000", {0, 1, 2, 3, 4, 6, 7}, {}},
        {"000000001 11111111", {510}, {}},
        {"00101", {}, {-2}},
        {"010 011 00100 1", {}, {1, -1, 2, 0}},
        {"0000000000000000 1 0000000000000001", {}, {-32768}}, // k = 65536
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        const std::vector<uint8_t> data = packBits(c.bits);
        GetBitCtx ctx = reader(data);
        for (int64_t v : c.ue) EXPECT_EQ(bits_read_ue(&ctx), v);
        for (int v : c.se) EXPECT_EQ(bits_read_se(&ctx), v);
    }
}

TEST(AVBitReader, ExpGolombStopsAtTheEndOfData) {
    // Eight zeros and nothing else: the prefix ends with the data, the suffix
    // is empty, so the value is 2^8 - 1.
    const std::vector<uint8_t> data = {0x00};
    GetBitCtx ctx = reader(data);
    EXPECT_EQ(bits_read_ue(&ctx), 255u);
    EXPECT_TRUE(bits_eos(&ctx));
}
