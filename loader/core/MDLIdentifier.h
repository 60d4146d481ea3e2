#pragma once

#include <cstdint>
#include <string>

// Identifiers the loader names resources, tasks and plays with: a 20-byte ID
// printed as 40 hexadecimal digits, MD5 digests in that form, a process-wide
// task counter, track ids, segment file keys and the small integers packed
// into a CDN URL's "btag"; and CRC-16.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class ID {
public:
    static constexpr int kSize = 20;

    ID() = default;
    explicit ID(const uint8_t* bytes);
    explicit ID(const char* text);

    // Exactly 40 hexadecimal digits of either case. Another length leaves the
    // ID unchanged; a character that is no digit empties it. Both give false.
    bool parse(const char* text);
    // The value of a hexadecimal digit, -1 for any other character.
    static int ctoi(char c);
    // 40 lower-case digits, first byte first.
    std::string toStr() const;
    std::string toLogStr() const { return toStr(); }
    // Two lower-case digits per byte and a terminating zero (2 × length + 1 bytes).
    static void BCDtoASCII(const uint8_t* bytes, int length, char* out);
    bool isEmpty() const;
    void reset();
    const uint8_t* getBuf() const { return mBytes; }

    bool operator==(const ID& other) const;
    bool operator!=(const ID& other) const { return !(*this == other); }
    // Bytes compared unsigned, first byte most significant.
    bool operator<(const ID& other) const;

private:
    uint8_t mBytes[kSize] = {};
};

// The MD5 digest of RFC 1321.
class CMD5 {
public:
    CMD5() { reset(); }
    void reset();
    void add(const uint8_t* bytes, size_t length);
    void finish();
    // Finishes first when needed; writes the 16 digest bytes.
    void getHash(uint8_t out[16]);

private:
    void md5Transform(const uint8_t block[64]);
    static void encode(uint8_t* out, const uint32_t* in, size_t length);
    static void decode(uint32_t* out, const uint8_t* in, size_t length);

    uint32_t mState[4];
    uint32_t mCount[2]; // bits fed, low word first
    uint8_t mBuffer[64];
    bool mFinished;
};

class CHash {
public:
    void add(const uint8_t* bytes, size_t length) { mMd5.add(bytes, length); }
    void finish() { mMd5.finish(); }
    // Four zero bytes followed by the 16 digest bytes.
    ID getHashID();

private:
    CMD5 mMd5;
    ID mId;
};

// CRC-16 of the polynomial 0x1021, most significant bit first, from `seed`,
// without a final exclusive-or; the seed itself for a length of 0 or less.
uint16_t crc16CCITT(uint16_t seed, const uint8_t* bytes, int length);
// The next task id of the process: 1 for the first call. Any thread.
uint64_t getGlobalTid();
// [prefix "T"] wall-clock milliseconds "T" a random number 0..65535.
std::string BuildTrackId(const std::string& prefix);
// Item `index` (bits 3n to 3n+2) of the hexadecimal "btag=" value of a URL;
// -1 without a btag or for a btag of 0.
int getItemFromBtag(const std::string& url, int index);
// prefix "_" and the hash ID text of the URL's path (query and fragment cut);
// a new array (delete[]), null without a prefix, a URL or a path.
char* makeTsFileKey(const char* prefix, const char* url);

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
