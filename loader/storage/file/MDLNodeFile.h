#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// The node file: one meta block that says which ranges of a data file are
// valid. Layout (little-endian): a 32-byte header (a 40-byte form is still
// read), an "mfni" box of 48-byte range records, optional boxes, and an
// 8-byte trailer {total, "zvmd"}. Both cache-file kinds write and read it;
// each reader accepts the other writer's blocks. Readers trust no length
// read from disk.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {
namespace nodefile {

// Error codes kept as a file's last disk or meta error.
enum : int32_t {
    kErrCreate = 2100,
    kErrOpen = 2101,
    kErrWrite = 2102,
    kErrRead = 2103,
    kErrSeek = 2104,
    kErrTruncate = 2105,
    kErrRemove = 2106,
    kErrNoBlockSize = 2107,
    kErrNoPath = 2108,
    kErrNoKey = 2109,
    kErrTooShort = 2130,
    kErrFormat = 2131,
    kErrSerialise = 2132,
    kErrRangeRecord = 2133,
    kErrNoMeta = 2134,
};

constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kHeader40Size = 40;
constexpr uint32_t kBoxHeaderSize = 8;
constexpr uint32_t kTrailerSize = 8;
constexpr uint32_t kRecordSize = 48;
constexpr uint32_t kHeadDataSize = 128;      // bytes of head data of version 1
constexpr uint32_t kHeadPayloadHeader = 16;  // version, length, 8 zero bytes

// Four-character tags in reading order.
constexpr uint32_t tag(const char (&t)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(t[0])) | static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(t[3])) << 24;
}
constexpr uint32_t kMagic = tag("zvmd");
constexpr uint32_t kTagRanges = tag("mfni");
constexpr uint32_t kTagFileKey = tag("fkey");
constexpr uint32_t kTagHeadData = tag("ecdt");
constexpr uint32_t kTagBlockInfo = tag("bfei");
constexpr uint32_t kTagBlockSlot = tag("sbfi");
// The validators of the answer that filled the resource: u32 n, the ETag's
// n bytes, u32 m, the Last-Modified's m bytes. Readers that predate it skip
// it as an unknown box; a block without it has no validators.
constexpr uint32_t kTagValidators = tag("vald");
constexpr uint32_t kMaxValidatorSize = 1024;

inline uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline int32_t rdi32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t rd64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline int64_t rdi64(const uint8_t* p) {
    int64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void put32(std::vector<uint8_t>& out, uint32_t v) {
    const size_t at = out.size();
    out.resize(at + 4);
    std::memcpy(out.data() + at, &v, 4);
}
inline void put64(std::vector<uint8_t>& out, uint64_t v) {
    const size_t at = out.size();
    out.resize(at + 8);
    std::memcpy(out.data() + at, &v, 8);
}
inline void putBytes(std::vector<uint8_t>& out, const void* data, size_t n) {
    if (n) out.insert(out.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
}
inline void set32(std::vector<uint8_t>& out, size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); }

// zlib's crc32 of the bytes from its initial value; 0 for none.
uint32_t recordsCrc(const uint8_t* data, size_t length);

// Range records are ascending and do not overlap; offsets and lengths are
// not negative.
bool recordsValid(const uint8_t* records, uint32_t count);

// Head data: version 1 carries the resource's first 128 bytes.
struct HeadData {
    bool present = false;
    uint32_t version = 0;
    std::vector<uint8_t> bytes;
};

// Parses head data at `at` inside a buffer of `limit` bytes: at least 16
// bytes; version 1 needs length 128 and its bytes inside the limit.
bool parseHeadData(const uint8_t* buffer, uint64_t limit, uint64_t at, HeadData& out);

// A server's validators of one resource; empty when it sent none.
struct Validators {
    std::string etag;
    std::string lastModified;
    bool empty() const { return etag.empty() && lastModified.empty(); }
};

// Parses a "vald" payload; false when it does not fit or a text is too long.
bool parseValidators(const uint8_t* payload, uint64_t length, Validators& out);

// What the cache-file reader takes from one block.
struct NodeBlock {
    int64_t originalSize = 0;
    uint32_t flags = 0;
    uint32_t count = 0;
    const uint8_t* records = nullptr; // inside the parsed block
    HeadData head;
    Validators validators;
};

// The cache-file reader over one whole block of `total` bytes (header to
// trailer), with the 32-byte header or the 40-byte one. `fileKey` is the
// object's key (null or empty: 2109). 0, or the error code.
int parseNodeBlock(const uint8_t* block, uint64_t total, bool header40, const char* fileKey, NodeBlock& out);

// The cache-file writer's block: header, "mfni" with the records, "vald"
// when there are validators, "fkey" when the key is not empty, and the
// trailer. With head data, the "fkey" box
// is followed by a copy of the header's first eight bytes and the head-data
// payload sits before the trailer, reached through the header's offset.
std::vector<uint8_t> buildNodeBlock(const uint8_t* records, uint32_t count, int64_t originalSize, uint32_t flags,
                                    const char* fileKey, const HeadData* head,
                                    const Validators* validators = nullptr);

// Flags: bits 0-3 cache mode, bits 4-11 file cache type.
inline uint32_t makeFlags(uint32_t cacheMode, uint32_t cacheType) { return ((cacheType * 16) & 0xFFF) | (cacheMode & 0xF); }
inline uint32_t cacheModeOf(uint32_t flags) { return flags & 0xF; }
inline uint32_t cacheTypeOf(uint32_t flags) { return (flags >> 4) & 0xFF; }

} // namespace nodefile
} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
