/*
 * Packs range records, validators, a file key and optional head data into one meta block, and
 * takes such a block apart again. The writer appends to a single vector and patches in the sizes
 * and offsets that are known only later. The reader checks the header, checksum and record order
 * first, then walks the optional boxes, and follows the header's offset to the head data last. The
 * parsers assign their output only on success.
 */
#include "loader/storage/file/MDLNodeFile.h"

#include <zlib.h>

#include <limits>

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {
namespace nodefile {

uint32_t recordsCrc(const uint8_t* data, size_t length) {
    if (!length) return 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    while (length > 0) {
        // zlib takes the length as an unsigned int, so longer input goes in pieces of at most 1
        // GiB; passing the running crc back in gives the same value as one pass.
        const uInt piece = length > (1u << 30) ? (1u << 30) : static_cast<uInt>(length);
        crc = crc32(crc, data, piece);
        data += piece;
        length -= piece;
    }
    return static_cast<uint32_t>(crc);
}

bool recordsValid(const uint8_t* records, uint32_t count) {
    int64_t prevEnd = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* r = records + static_cast<size_t>(i) * kRecordSize;
        const int64_t offset = rdi64(r);
        const int64_t length = rdi64(r + 16);
        // prevEnd starts at 0, so the first test also rejects a negative offset. The length is
        // known to be non-negative before it is subtracted, so the overflow test cannot itself
        // overflow. Touching records pass: 0+100 then 100+50 is accepted, 0+100 then 99+10 is not.
        if (offset < prevEnd || length < 0 || offset > std::numeric_limits<int64_t>::max() - length) return false;
        prevEnd = offset + length;
    }
    return true;
}

bool parseHeadData(const uint8_t* buffer, uint64_t limit, uint64_t at, HeadData& out) {
    if (at > limit || limit - at < kHeadPayloadHeader) return false;
    const uint32_t version = rd32(buffer + at);
    const uint32_t length = rd32(buffer + at + 4);
    HeadData head;
    head.present = true;
    head.version = version;
    // Another version still counts as present, but only its number is kept and bytes stays empty.
    if (version == 1) {
        if (length != kHeadDataSize || limit - at - kHeadPayloadHeader < kHeadDataSize) return false;
        head.bytes.assign(buffer + at + kHeadPayloadHeader, buffer + at + kHeadPayloadHeader + kHeadDataSize);
    }
    out = std::move(head);
    return true;
}

bool parseValidators(const uint8_t* payload, uint64_t length, Validators& out) {
    Validators v;
    uint64_t pos = 0;
    for (std::string* text : {&v.etag, &v.lastModified}) {
        // pos never passes length, so the unsigned subtraction cannot wrap.
        if (length - pos < 4) return false;
        const uint32_t n = rd32(payload + pos);
        pos += 4;
        if (n > kMaxValidatorSize || n > length - pos) return false;
        text->assign(reinterpret_cast<const char*>(payload + pos), n);
        pos += n;
    }
    out = std::move(v);
    return true;
}

int parseNodeBlock(const uint8_t* block, uint64_t total, bool header40, const char* fileKey, NodeBlock& out) {
    const uint64_t headerSize = header40 ? kHeader40Size : kHeaderSize;
    // This minimum also keeps the subtraction in the record-size test below from wrapping.
    if (total < headerSize + kBoxHeaderSize + kTrailerSize) return kErrFormat;
    if (rd32(block) == 0 || rd32(block + 4) != kMagic) return kErrFormat;
    uint64_t crc;
    uint32_t count;
    NodeBlock result;
    uint32_t headOffset;
    // The 40-byte header has a 64-bit checksum, which shifts the later fields by four bytes; its
    // upper half must be zero to match the 32-bit crc computed below.
    if (header40) {
        crc = rd64(block + 8);
        count = rd32(block + 16);
        result.originalSize = rdi64(block + 20);
        result.flags = rd32(block + 28);
        headOffset = rd32(block + 32);
    } else {
        crc = rd32(block + 8);
        count = rd32(block + 12);
        result.originalSize = rdi64(block + 16);
        result.flags = rd32(block + 24);
        headOffset = rd32(block + 28);
    }
    if (count == 0) return kErrFormat;
    // The header, the "mfni" box with its records and the trailer must fit.
    const uint64_t recordBytes = static_cast<uint64_t>(count) * kRecordSize;
    if (recordBytes > total - headerSize - kBoxHeaderSize - kTrailerSize) return kErrFormat;
    const uint8_t* box = block + headerSize;
    if (rd32(box) != recordBytes + kBoxHeaderSize || rd32(box + 4) != kTagRanges) return kErrFormat;
    const uint8_t* records = box + kBoxHeaderSize;
    if (recordsCrc(records, recordBytes) != crc) return kErrFormat;
    if (!recordsValid(records, count)) return kErrFormat;
    result.count = count;
    // Points into block instead of copying, so the block must outlive the result.
    result.records = records;

    if (!fileKey || !*fileKey) return kErrNoKey;
    const size_t keyLength = std::strlen(fileKey);
    uint64_t pos = headerSize + kBoxHeaderSize + recordBytes;
    // Boxes up to the first one that claims more than remains (the trailer,
    // or the copy of the header after "fkey", end the walk that way).
    while (total - pos >= kBoxHeaderSize) {
        const uint32_t length = rd32(block + pos);
        // A box length includes its own 8-byte header; without this test a length of 0 would keep
        // the walk in place forever.
        if (length < kBoxHeaderSize) return kErrFormat;
        if (length > total - pos) break;
        if (rd32(block + pos + 4) == kTagFileKey) {
            if (length - kBoxHeaderSize != keyLength ||
                std::memcmp(block + pos + kBoxHeaderSize, fileKey, keyLength) != 0) {
                return kErrFormat;
            }
        } else if (rd32(block + pos + 4) == kTagValidators) {
            if (!parseValidators(block + pos + kBoxHeaderSize, length - kBoxHeaderSize, result.validators))
                return kErrFormat;
        }
        pos += length;
    }
    if (headOffset > 0 && !parseHeadData(block, total, headOffset, result.head)) return kErrFormat;
    out = std::move(result);
    return 0;
}

std::vector<uint8_t> buildNodeBlock(const uint8_t* records, uint32_t count, int64_t originalSize, uint32_t flags,
                                    const char* fileKey, const HeadData* head, const Validators* validators) {
    const size_t keyLength = fileKey ? std::strlen(fileKey) : 0;
    const uint32_t recordBytes = count * kRecordSize;
    // Head data parsed with a version other than 1 has no bytes, so it is not written back.
    const bool withHead = head && head->present && head->bytes.size() == kHeadDataSize;
    std::vector<uint8_t> out;
    out.reserve(kHeaderSize + kBoxHeaderSize + recordBytes + 2 * kBoxHeaderSize + keyLength + kHeadPayloadHeader +
                kHeadDataSize + kTrailerSize);
    put32(out, 0); // total, set below
    put32(out, kMagic);
    put32(out, recordsCrc(records, recordBytes));
    put32(out, count);
    put64(out, static_cast<uint64_t>(originalSize));
    put32(out, flags);
    put32(out, 0); // head-data offset, set below
    put32(out, recordBytes + kBoxHeaderSize);
    put32(out, kTagRanges);
    putBytes(out, records, recordBytes);
    // One text over the limit drops the whole box, because parseNodeBlock would reject the entire
    // block for it.
    if (validators && !validators->empty() && validators->etag.size() <= kMaxValidatorSize &&
        validators->lastModified.size() <= kMaxValidatorSize) {
        put32(out, static_cast<uint32_t>(kBoxHeaderSize + 8 + validators->etag.size() + validators->lastModified.size()));
        put32(out, kTagValidators);
        put32(out, static_cast<uint32_t>(validators->etag.size()));
        putBytes(out, validators->etag.data(), validators->etag.size());
        put32(out, static_cast<uint32_t>(validators->lastModified.size()));
        putBytes(out, validators->lastModified.data(), validators->lastModified.size());
    }
    if (keyLength) {
        put32(out, static_cast<uint32_t>(keyLength + kBoxHeaderSize));
        put32(out, kTagFileKey);
        putBytes(out, fileKey, keyLength);
    }
    size_t copyAt = 0;
    if (withHead) {
        // The copy's first word becomes the total, which exceeds what remains and so ends the
        // reader's box walk before the head data. With one record, a 10-byte key and no
        // validators, "fkey" ends at 32+56+18 = 106, the head data starts at 114 and the total is
        // 114+144+8 = 266; at 106 the reader sees 266 against 160 bytes left.
        if (keyLength) {
            copyAt = out.size();
            put32(out, 0);
            put32(out, kMagic);
        }
        set32(out, 28, static_cast<uint32_t>(out.size()));
        put32(out, head->version);
        put32(out, kHeadDataSize);
        put64(out, 0);
        putBytes(out, head->bytes.data(), kHeadDataSize);
    }
    put32(out, 0);
    put32(out, kMagic);
    const uint32_t total = static_cast<uint32_t>(out.size());
    set32(out, 0, total);
    // copyAt 0 stands for no copy, since offset 0 is the header itself.
    if (copyAt) set32(out, copyAt, total);
    set32(out, out.size() - kTrailerSize, total);
    return out;
}

} // namespace nodefile
} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
