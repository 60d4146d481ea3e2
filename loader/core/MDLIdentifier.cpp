/*
 * Turns bytes, texts and URLs into the identifiers and small numbers the loader works with.
 * Hashing runs from CHash::add through the CMD5 block buffer into md5Transform; getHashID then
 * finishes the digest and widens it to an ID, whose toStr gives the printable form. makeTsFileKey
 * follows that whole path for the path part of a URL. Feed all data before asking for the hash,
 * because finishing appends padding to the message. The task counter is a process-wide atomic, and
 * the CRC table is built once on first use; the other helpers keep no state of their own here.
 */
#include "loader/core/MDLIdentifier.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "loader/core/MDLTimedEventQueue.h"
#include "network/libyqn/libutil/YQNUrlUtils.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

// Reads exactly kSize bytes when the pointer is not null; a null pointer leaves the zeros of the
// member initializer, which is an empty ID.
ID::ID(const uint8_t* bytes) {
    if (bytes) std::memcpy(mBytes, bytes, kSize);
}

// The result of parse is dropped, so a malformed text shows up only as an empty ID. Call parse
// directly to tell it from forty zeros.
ID::ID(const char* text) { parse(text); }

int ID::ctoi(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ID::parse(const char* text) {
    if (!text || std::strlen(text) != 2 * kSize) return false;
    // Decoding goes to a local array first, so mBytes never holds a half-parsed mixture of old and
    // new bytes.
    uint8_t bytes[kSize];
    for (int i = 0; i < kSize; ++i) {
        const int high = ctoi(text[2 * i]);
        const int low = ctoi(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            reset();
            return false;
        }
        // The first digit is the high half: "a3" gives 10 << 4 | 3 = 163.
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    std::memcpy(mBytes, bytes, kSize);
    return true;
}

void ID::BCDtoASCII(const uint8_t* bytes, int length, char* out) {
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < length; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    // The terminator index is clamped, so a negative length writes an empty string at out[0] and
    // not in front of the buffer.
    out[2 * (length > 0 ? length : 0)] = '\0';
}

std::string ID::toStr() const {
    char text[2 * kSize + 1];
    BCDtoASCII(mBytes, kSize, text);
    return text;
}

bool ID::isEmpty() const {
    for (uint8_t byte : mBytes) {
        if (byte) return false;
    }
    return true;
}

void ID::reset() { std::memset(mBytes, 0, kSize); }

bool ID::operator==(const ID& other) const { return std::memcmp(mBytes, other.mBytes, kSize) == 0; }

// This order equals the text order of toStr, since the digits 0-9 sort before a-f in ASCII.
bool ID::operator<(const ID& other) const { return std::memcmp(mBytes, other.mBytes, kSize) < 0; }

// RFC 1321.
namespace {

// The remaining 63 bytes are zero-initialized. finish takes between 1 and 64 bytes from here, so
// the array must not get shorter.
constexpr uint8_t kPadding[64] = {0x80};

// n must stay within 1 to 31, because shifting a 32-bit value by 32 is undefined; the rounds below
// use 4 to 23.
inline uint32_t rotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// The round function is a template argument, fixed at compile time. The sums rely on unsigned
// arithmetic wrapping modulo 2^32.
template <uint32_t (*Fn)(uint32_t, uint32_t, uint32_t)>
inline void step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
    a += Fn(b, c, d) + x + ac;
    a = rotateLeft(a, s) + b;
}

} // namespace

// Needed before a used object takes another message, since it restores the starting state and also
// clears mFinished.
void CMD5::reset() {
    mState[0] = 0x67452301;
    mState[1] = 0xefcdab89;
    mState[2] = 0x98badcfe;
    mState[3] = 0x10325476;
    mCount[0] = mCount[1] = 0;
    std::memset(mBuffer, 0, sizeof(mBuffer));
    mFinished = false;
}

// length counts bytes and must be a multiple of 4. Shifting fixes little-endian output whatever
// the byte order of the host.
void CMD5::encode(uint8_t* out, const uint32_t* in, size_t length) {
    for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
        out[j] = static_cast<uint8_t>(in[i]);
        out[j + 1] = static_cast<uint8_t>(in[i] >> 8);
        out[j + 2] = static_cast<uint8_t>(in[i] >> 16);
        out[j + 3] = static_cast<uint8_t>(in[i] >> 24);
    }
}

// Assembling words byte by byte also permits unaligned input, which add passes when it hashes
// straight from the caller's buffer.
void CMD5::decode(uint32_t* out, const uint8_t* in, size_t length) {
    for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
        out[i] = static_cast<uint32_t>(in[j]) | static_cast<uint32_t>(in[j + 1]) << 8 |
                 static_cast<uint32_t>(in[j + 2]) << 16 | static_cast<uint32_t>(in[j + 3]) << 24;
    }
}

// Completes a partly filled buffer first, then hashes whole blocks directly from the input and
// keeps the rest. With 60 bytes pending and 100 new ones, 4 fill the buffer, bytes 4 to 67 form a
// block, and the last 32 are stored.
void CMD5::add(const uint8_t* bytes, size_t length) {
    if (!bytes || length == 0) return;
    // The bit count modulo 64 bytes is also the fill level of mBuffer, so no separate index is
    // kept.
    size_t index = (mCount[0] >> 3) & 0x3F;
    const uint64_t bits = (static_cast<uint64_t>(mCount[1]) << 32 | mCount[0]) + (static_cast<uint64_t>(length) << 3);
    mCount[0] = static_cast<uint32_t>(bits);
    mCount[1] = static_cast<uint32_t>(bits >> 32);
    const size_t partLength = 64 - index;
    size_t i = 0;
    if (length >= partLength) {
        std::memcpy(&mBuffer[index], bytes, partLength);
        md5Transform(mBuffer);
        for (i = partLength; i + 63 < length; i += 64) md5Transform(&bytes[i]);
        // The buffer has been consumed, so the remainder must start at its front; a short input
        // that skipped this branch is appended at the old index.
        index = 0;
    }
    std::memcpy(&mBuffer[index], &bytes[i], length - i);
}

void CMD5::finish() {
    if (mFinished) return;
    uint8_t bits[8];
    // The length has to be saved before the padding goes in, because add counts the padding too.
    encode(bits, mCount, 8);
    const size_t index = (mCount[0] >> 3) & 0x3F;
    // Pads to 56 modulo 64, leaving 8 bytes for the length. Three bytes of message need 53; at
    // index 56 a full 64 are added and an extra block results.
    const size_t padLength = index < 56 ? 56 - index : 120 - index;
    add(kPadding, padLength);
    add(bits, 8);
    mFinished = true;
}

// Repeated calls give the same digest, because finish does nothing the second time and the state
// is only read.
void CMD5::getHash(uint8_t out[16]) {
    finish();
    encode(out, mState, 16);
}

// Each step overwrites one of the four variables and the next step reads it, so the calls cannot
// be reordered. The argument rotation a, d, c, b replaces moving the values around.
void CMD5::md5Transform(const uint8_t block[64]) {
    uint32_t a = mState[0], b = mState[1], c = mState[2], d = mState[3];
    uint32_t x[16];
    decode(x, block, 64);

    step<F>(a, b, c, d, x[0], 7, 0xd76aa478);
    step<F>(d, a, b, c, x[1], 12, 0xe8c7b756);
    step<F>(c, d, a, b, x[2], 17, 0x242070db);
    step<F>(b, c, d, a, x[3], 22, 0xc1bdceee);
    step<F>(a, b, c, d, x[4], 7, 0xf57c0faf);
    step<F>(d, a, b, c, x[5], 12, 0x4787c62a);
    step<F>(c, d, a, b, x[6], 17, 0xa8304613);
    step<F>(b, c, d, a, x[7], 22, 0xfd469501);
    step<F>(a, b, c, d, x[8], 7, 0x698098d8);
    step<F>(d, a, b, c, x[9], 12, 0x8b44f7af);
    step<F>(c, d, a, b, x[10], 17, 0xffff5bb1);
    step<F>(b, c, d, a, x[11], 22, 0x895cd7be);
    step<F>(a, b, c, d, x[12], 7, 0x6b901122);
    step<F>(d, a, b, c, x[13], 12, 0xfd987193);
    step<F>(c, d, a, b, x[14], 17, 0xa679438e);
    step<F>(b, c, d, a, x[15], 22, 0x49b40821);

    // From here each round visits the sixteen words in another order; this one advances by 5
    // modulo 16, from 1 to 6, 11, 0.
    step<G>(a, b, c, d, x[1], 5, 0xf61e2562);
    step<G>(d, a, b, c, x[6], 9, 0xc040b340);
    step<G>(c, d, a, b, x[11], 14, 0x265e5a51);
    step<G>(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    step<G>(a, b, c, d, x[5], 5, 0xd62f105d);
    step<G>(d, a, b, c, x[10], 9, 0x02441453);
    step<G>(c, d, a, b, x[15], 14, 0xd8a1e681);
    step<G>(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    step<G>(a, b, c, d, x[9], 5, 0x21e1cde6);
    step<G>(d, a, b, c, x[14], 9, 0xc33707d6);
    step<G>(c, d, a, b, x[3], 14, 0xf4d50d87);
    step<G>(b, c, d, a, x[8], 20, 0x455a14ed);
    step<G>(a, b, c, d, x[13], 5, 0xa9e3e905);
    step<G>(d, a, b, c, x[2], 9, 0xfcefa3f8);
    step<G>(c, d, a, b, x[7], 14, 0x676f02d9);
    step<G>(b, c, d, a, x[12], 20, 0x8d2a4c8a);

    step<H>(a, b, c, d, x[5], 4, 0xfffa3942);
    step<H>(d, a, b, c, x[8], 11, 0x8771f681);
    step<H>(c, d, a, b, x[11], 16, 0x6d9d6122);
    step<H>(b, c, d, a, x[14], 23, 0xfde5380c);
    step<H>(a, b, c, d, x[1], 4, 0xa4beea44);
    step<H>(d, a, b, c, x[4], 11, 0x4bdecfa9);
    step<H>(c, d, a, b, x[7], 16, 0xf6bb4b60);
    step<H>(b, c, d, a, x[10], 23, 0xbebfbc70);
    step<H>(a, b, c, d, x[13], 4, 0x289b7ec6);
    step<H>(d, a, b, c, x[0], 11, 0xeaa127fa);
    step<H>(c, d, a, b, x[3], 16, 0xd4ef3085);
    step<H>(b, c, d, a, x[6], 23, 0x04881d05);
    step<H>(a, b, c, d, x[9], 4, 0xd9d4d039);
    step<H>(d, a, b, c, x[12], 11, 0xe6db99e5);
    step<H>(c, d, a, b, x[15], 16, 0x1fa27cf8);
    step<H>(b, c, d, a, x[2], 23, 0xc4ac5665);

    step<I>(a, b, c, d, x[0], 6, 0xf4292244);
    step<I>(d, a, b, c, x[7], 10, 0x432aff97);
    step<I>(c, d, a, b, x[14], 15, 0xab9423a7);
    step<I>(b, c, d, a, x[5], 21, 0xfc93a039);
    step<I>(a, b, c, d, x[12], 6, 0x655b59c3);
    step<I>(d, a, b, c, x[3], 10, 0x8f0ccc92);
    step<I>(c, d, a, b, x[10], 15, 0xffeff47d);
    step<I>(b, c, d, a, x[1], 21, 0x85845dd1);
    step<I>(a, b, c, d, x[8], 6, 0x6fa87e4f);
    step<I>(d, a, b, c, x[15], 10, 0xfe2ce6e0);
    step<I>(c, d, a, b, x[6], 15, 0xa3014314);
    step<I>(b, c, d, a, x[13], 21, 0x4e0811a1);
    step<I>(a, b, c, d, x[4], 6, 0xf7537e82);
    step<I>(d, a, b, c, x[11], 10, 0xbd3af235);
    step<I>(c, d, a, b, x[2], 15, 0x2ad7d2bb);
    step<I>(b, c, d, a, x[9], 21, 0xeb86d391);

    // The old state is added, not replaced, which chains this block to the ones before it.
    mState[0] += a;
    mState[1] += b;
    mState[2] += c;
    mState[3] += d;
}

ID CHash::getHashID() {
    uint8_t bytes[ID::kSize] = {};
    // Offset 4 leaves the leading zeros, so the text form is eight "0" characters followed by the
    // 32 digest digits.
    mMd5.getHash(bytes + 4);
    mId = ID(bytes);
    return mId;
}

namespace {

// Holds the effect of eight shift steps for each possible top byte. For i = 1, seven shifts give
// 0x8000 and the eighth pushes the bit out, leaving 0x1021.
struct Crc16Table {
    uint16_t entries[256];
    Crc16Table() {
        for (int i = 0; i < 256; ++i) {
            uint16_t crc = static_cast<uint16_t>(i << 8);
            for (int bit = 0; bit < 8; ++bit) {
                crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
            }
            entries[i] = crc;
        }
    }
};

std::atomic<uint64_t> gGlobalTid{0};

} // namespace

// The result for one piece can serve as the seed for the next, giving the same value as one call
// over both. From seed 0 the single byte 1 picks entry 1 and yields 0x1021.
uint16_t crc16CCITT(uint16_t seed, const uint8_t* bytes, int length) {
    static const Crc16Table table;
    uint16_t crc = seed;
    for (int i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>((crc << 8) ^ table.entries[((crc >> 8) ^ bytes[i]) & 0xFF]);
    }
    return crc;
}

// fetch_add returns the old value, hence the + 1. Relaxed order suffices for distinct numbers but
// orders no other memory between threads.
uint64_t getGlobalTid() { return gGlobalTid.fetch_add(1, std::memory_order_relaxed) + 1; }

std::string BuildTrackId(const std::string& prefix) {
    std::string id;
    if (!prefix.empty()) id = prefix + "T";
    // Each step in single precision: the 64 largest values of rand() give 65535.
    float random = static_cast<float>(rand());
    // A rand() of 1073741824 becomes 0.5, then 32767.5, and the cast cuts it to 32767.
    random *= 4.656612873077392578125e-10f; // 2^-31
    random *= 65535.0f;
    id += std::to_string(getCurrentTime());
    id += "T";
    id += std::to_string(static_cast<int>(random));
    return id;
}

// The value is read as one number of 3-bit items, lowest first. "btag=1a3" is 0x1a3, in bits 110
// 100 011, so index 0 gives 3, index 1 gives 4 and index 2 gives 6.
int getItemFromBtag(const std::string& url, int index) {
    static const char kKey[] = "btag=";
    const size_t at = url.find(kKey);
    if (at == std::string::npos) return -1;
    const size_t start = at + sizeof(kKey) - 1;
    const size_t end = url.find('&', start);
    const std::string value = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (value.empty()) return -1;
    uint64_t number = 0;
    for (char c : value) {
        const int digit = ID::ctoi(c);
        // Parsing stops at the first character that is no digit and keeps what it has; with no
        // leading digit the number stays 0 and the result is -1.
        if (digit < 0) break;
        // A value too long for 64 bits sticks at the maximum and does not lose its upper digits
        // silently.
        number = number > (UINT64_MAX >> 4) ? UINT64_MAX : number << 4 | static_cast<uint64_t>(digit);
    }
    if (number == 0) return -1;
    // Multiplying in 64 bits avoids int overflow and the mask keeps the shift defined. Index 20 is
    // the last with three bits, 21 has one, and 22 wraps round to shift 2.
    const unsigned shift = static_cast<unsigned>(static_cast<int64_t>(index) * 3) & 63u;
    return static_cast<int>((number >> shift) & 7);
}

char* makeTsFileKey(const char* prefix, const char* url) {
    if (!prefix || !*prefix || !url || !*url) return nullptr;
    std::string path;
    // Just the path is requested, so URLs that differ only in host, port or query get the same key
    // under one prefix.
    yqnUrlSplit(nullptr, nullptr, nullptr, nullptr, &path, nullptr, nullptr, url);
    // Every URL without a path would share one key: none is made.
    if (path.empty()) return nullptr;
    CHash hash;
    hash.add(reinterpret_cast<const uint8_t*>(path.data()), path.size());
    const std::string key = std::string(prefix) + "_" + hash.getHashID().toStr();
    // The extra byte holds the terminator: a two-letter prefix gives 2 + 1 + 40 characters in 44
    // bytes.
    char* copy = new char[key.size() + 1];
    std::memcpy(copy, key.c_str(), key.size() + 1);
    return copy;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
