/*
 * Converts H.264 and HEVC parameter sets and packets between start-code and length-prefixed
 * layouts, and copies parameter sets back out of finished records. The Annex-B routes turn
 * start-code positions into Unit ranges, the length-prefixed route computes such ranges from the
 * lengths, and both end in writeAvcc or writeHvcc. Those writers work out the exact output size,
 * allocate once, fill the block through Writer and set the outputs last, so a refused input leaves
 * them untouched. The two getters walk a record by offsets instead. No state outlives a call.
 */
#include "player/codec/NALConvert.h"

#include <cstring>
#include <initializer_list>
#include <new>

namespace com {
namespace xq {
namespace zvm {
namespace utils {

namespace {

// The records store unit lengths in 16 bits and Writer::be16 drops higher bits, so a longer unit
// has to be refused before writing, not stored with a wrapped length.
constexpr int64_t kMaxRecordUnit = 0xFFFF;

// The fixed head of the hvcC records written here.
constexpr uint8_t kHvccHead[23] = {0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0x5A, 0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x0F, 0x03};

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Appends bytes to a block sized in advance.
class Writer {
public:
    // Borrows the block and checks no bounds, so the allocated size must cover the sum of all the
    // writes that follow.
    explicit Writer(uint8_t* out) : mOut(out) {}
    void byte(unsigned v) { mOut[mPos++] = static_cast<uint8_t>(v); }
    void be16(int64_t v) {
        byte(static_cast<unsigned>(v >> 8) & 0xFF);
        byte(static_cast<unsigned>(v) & 0xFF);
    }
    void be32(int64_t v) {
        be16((v >> 16) & 0xFFFF);
        be16(v & 0xFFFF);
    }
    void bytes(const uint8_t* src, int64_t n) {
        if (n > 0) std::memcpy(mOut + mPos, src, static_cast<size_t>(n));
        mPos += n;
    }
    int64_t pos() const { return mPos; }

private:
    uint8_t* mOut;
    int64_t mPos = 0;
};

// The upper limit is the largest int, so casting the size to an int outLen cannot truncate it.
// Null also stands for a failed allocation.
uint8_t* allocate(int64_t n) {
    if (n <= 0 || n > 0x7FFFFFFF) return nullptr;
    return new (std::nothrow) uint8_t[static_cast<size_t>(n)];
}

struct Unit {
    int64_t start;
    int64_t size;
};

// Bytes 1-3 of the record are those at data + sps.start + 1, which the
// caller made sure lie inside the data.
bool writeAvcc(const uint8_t* data, Unit sps, Unit pps, uint8_t** out, int* outLen) {
    if (sps.size < 0 || pps.size < 0 || sps.size > kMaxRecordUnit || pps.size > kMaxRecordUnit) return false;
    // The 11 fixed bytes are a six-byte head, the SPS length, the PPS count and the PPS length. A
    // 10-byte SPS and a 4-byte PPS make 25 bytes.
    const int64_t total = 11 + sps.size + pps.size;
    uint8_t* block = allocate(total);
    if (!block) return false;
    Writer w(block);
    w.byte(1);
    w.byte(data[sps.start + 1]);
    w.byte(data[sps.start + 2]);
    w.byte(data[sps.start + 3]);
    // The low two bits, 3, announce four-byte unit lengths, the size convertAnnexbPacketToAvcc
    // writes. The next byte holds the SPS count, 1, in its low five bits.
    w.byte(0xFF);
    w.byte(0xE1);
    w.be16(sps.size);
    w.bytes(data + sps.start, sps.size);
    w.byte(1);
    w.be16(pps.size);
    w.bytes(data + pps.start, pps.size);
    *out = block;
    *outLen = static_cast<int>(total);
    return true;
}

bool writeHvcc(const uint8_t* data, Unit vps, Unit sps, Unit pps, uint8_t** out, int* outLen) {
    for (const Unit& u : {vps, sps, pps}) {
        if (u.size < 0 || u.size > kMaxRecordUnit) return false;
    }
    // 38 is the 23-byte head plus five bytes for each of three arrays: type, two-byte unit count
    // and two-byte unit length.
    const int64_t total = 38 + vps.size + sps.size + pps.size;
    uint8_t* block = allocate(total);
    if (!block) return false;
    Writer w(block);
    w.bytes(kHvccHead, sizeof(kHvccHead));
    // NAL unit types 32, 33 and 34, in step with units below. getHevcSpsPps relies on this order
    // and on one unit per array for its offsets.
    const uint8_t types[3] = {0x20, 0x21, 0x22};
    const Unit units[3] = {vps, sps, pps};
    for (int i = 0; i < 3; ++i) {
        w.byte(types[i]);
        w.be16(1);
        w.be16(units[i].size);
        w.bytes(data + units[i].start, units[i].size);
    }
    *out = block;
    *outLen = static_cast<int>(total);
    return true;
}

// The unit that starts at `start` (just after a start code) and ends where
// the next start code begins; that code must end at `next`. False when it
// does not.
bool unitBefore(const uint8_t* data, int len, int start, int next, Unit* unit) {
    int codeLen = 0;
    // Scanning again from start proves that no other start code lies between the two positions.
    // With start 4 and a three-byte code ending at 11, the size is 11 - 3 - 4 = 4.
    const int found = findNextStartCodeInAnnexbStream(data, len, start, &codeLen);
    if (found != next || found < 0) return false;
    unit->start = start;
    unit->size = static_cast<int64_t>(found) - codeLen - start;
    return unit->size >= 0;
}

bool validStart(int pos, int len) { return pos >= 0 && pos <= len; }

} // namespace

int findNextStartCodeInAnnexbStream(const uint8_t* data, int len, int from, int* codeLen) {
    if (codeLen) *codeLen = 0;
    if (!data || len < 3) return -1;
    int64_t i = from < 0 ? 0 : from;
    // In 00 00 00 00 01 the match begins at index 1: the result is 5 with codeLen 4, and the first
    // zero stays with the preceding unit.
    for (; i + 3 <= len; ++i) {
        if (data[i] != 0 || data[i + 1] != 0) continue;
        if (data[i + 2] == 1) {
            if (codeLen) *codeLen = 3;
            return static_cast<int>(i + 3);
        }
        if (i + 4 <= len && data[i + 2] == 0 && data[i + 3] == 1) {
            if (codeLen) *codeLen = 4;
            return static_cast<int>(i + 4);
        }
    }
    return -1;
}

int convertH264AnnexbExtradataToAvcc(const uint8_t* data, int len, uint8_t** out, int* outLen, int spsStart,
                                     int ppsStart) {
    if (!data || !out || !outLen || !validStart(spsStart, len) || !validStart(ppsStart, len)) return -1;
    Unit sps{};
    if (!unitBefore(data, len, spsStart, ppsStart, &sps)) return -1;
    // writeAvcc copies the three bytes after the first one into the record head, so a shorter SPS
    // would take them from whatever follows it.
    if (sps.size < 4) return -1;
    const Unit pps{ppsStart, static_cast<int64_t>(len) - ppsStart};
    return writeAvcc(data, sps, pps, out, outLen) ? 0 : -1;
}

int convertH265AnnexbExtradataToAvcc(const uint8_t* data, int len, uint8_t** out, int* outLen, int vpsStart,
                                     int spsStart, int ppsStart) {
    if (!data || !out || !outLen || !validStart(vpsStart, len) || !validStart(spsStart, len) ||
        !validStart(ppsStart, len)) {
        return -1;
    }
    Unit vps{}, sps{};
    if (!unitBefore(data, len, vpsStart, spsStart, &vps) || !unitBefore(data, len, spsStart, ppsStart, &sps)) {
        return -1;
    }
    const Unit pps{ppsStart, static_cast<int64_t>(len) - ppsStart};
    return writeHvcc(data, vps, sps, pps, out, outLen) ? 0 : -1;
}

int convertAnnexbExtradataToAvcc(const uint8_t* data, int len, uint8_t** out, int* outLen, bool isH264) {
    if (!data || !out || !outLen) return -1;
    int code1 = 0;
    const int first = findNextStartCodeInAnnexbStream(data, len, 0, &code1);
    if (first < 0 || first != code1 || first >= len) return -1;

    int code2 = 0;
    const int second = findNextStartCodeInAnnexbStream(data, len, first, &code2);
    if (second < 0 || second == len || second - code2 == first) return -1;

    int code3 = 0;
    const int third = findNextStartCodeInAnnexbStream(data, len, second, &code3);
    if (third >= 0 && (third == len || third - code3 == second)) return -1;

    if (third >= 0 && !isH264) return convertH265AnnexbExtradataToAvcc(data, len, out, outLen, first, second, third);
    return convertH264AnnexbExtradataToAvcc(data, len, out, outLen, first, second);
}

int convertExtradataToAvcc(const uint8_t* data, int len, uint8_t** out, int* outLen, bool isH264) {
    if (!data || !out || !outLen || len <= 3) return -1;
    const int64_t total = len;
    if (data[0] & 0x80) return -1;
    const int64_t n = be32(data);
    // Keeps n at total - 8 or less, so the second length, read at 4 + n, lies inside the data.
    if (n == 0 || n >= total - 7) return -1;
    const int64_t m = be32(data + 4 + n);
    const int64_t end2 = n + 8 + m;

    // end2 is where the second unit ends. With n = 10 and m = 4 it is 22, so 22 bytes of input
    // make an avcC whatever isH264 says. With isH264 set, bytes beyond end2 stay in the PPS.
    if (total == end2 || isH264) {
        if (total < end2) return -1;
        const Unit sps{4, n};
        const Unit pps{n + 8, total - n - 8};
        return writeAvcc(data, sps, pps, out, outLen) ? 0 : -1;
    }
    if ((m & 0x80000000u) != 0 || m == 0) return -1;
    const int64_t rest = total - end2 - 4;
    if (rest <= 0) return -1;
    const Unit vps{4, n};
    const Unit sps{n + 8, m};
    const Unit pps{end2 + 4, rest};
    return writeHvcc(data, vps, sps, pps, out, outLen) ? 0 : -1;
}

int convertAnnexbPacketToAvcc(const uint8_t* data, int len, uint8_t** out, int* outLen) {
    if (!data || !out || !outLen) return -1;
    int codeLen = 0;
    int pos = findNextStartCodeInAnnexbStream(data, len, 0, &codeLen);
    if (pos < 0 || pos != codeLen) return -1;

    // Each three-byte code grows the output by one byte.
    int64_t total = len;
    // This first pass over the codes fixes the block size before anything is written. The bytes 00
    // 00 01 65 88 become 00 00 00 02 65 88, five in and six out.
    for (int p = pos, c = codeLen; p >= 0; p = findNextStartCodeInAnnexbStream(data, len, p, &c)) {
        if (c == 3) ++total;
    }
    uint8_t* block = allocate(total);
    if (!block) return -1;
    Writer w(block);
    while (pos >= 0) {
        int nextCode = 0;
        const int next = findNextStartCodeInAnnexbStream(data, len, pos, &nextCode);
        const int64_t end = next < 0 ? len : static_cast<int64_t>(next) - nextCode;
        w.be32(end - pos);
        w.bytes(data + pos, end - pos);
        pos = next;
    }
    *out = block;
    *outLen = static_cast<int>(w.pos());
    return 0;
}

void getH264SpsPps(const uint8_t* avcC, int len, uint8_t** sps, int* spsLen, uint8_t** pps, int* ppsLen) {
    if (!avcC || len < 9) return;
    const int64_t total = len;
    const int64_t s = (int64_t{avcC[6]} << 8) | avcC[7];
    if (spsLen) *spsLen = static_cast<int>(s);
    if (s == 0 || s >= total - 8) return;
    if (sps) {
        uint8_t* copy = allocate(s);
        if (!copy) return;
        std::memcpy(copy, avcC + 8, static_cast<size_t>(s));
        *sps = copy;
    }
    // Four bytes are the least that can follow: PPS count, two-byte length and one PPS byte. An
    // SPS copy handed out above stays with the caller when the PPS is refused.
    if (total - 8 - s < 4) return;
    const int64_t p = (int64_t{avcC[s + 9]} << 8) | avcC[s + 10];
    if (p == 0 || p > total - s - 11) return;
    if (pps) {
        uint8_t* copy = allocate(p);
        if (!copy) return;
        std::memcpy(copy, avcC + s + 11, static_cast<size_t>(p));
        *pps = copy;
    }
    if (ppsLen) *ppsLen = static_cast<int>(p);
}

void getHevcSpsPps(const uint8_t* hvcC, int len, uint8_t** sps, int* spsLen, uint8_t** pps, int* ppsLen,
                   uint8_t** vps, int* vpsLen, uint8_t** sei, int* seiLen, bool wantSei) {
    if (!hvcC || len < 28) return;
    const int64_t total = len;
    auto be16At = [hvcC](int64_t at) { return (int64_t{hvcC[at]} << 8) | hvcC[at + 1]; };
    // A missing pointer or a failed allocation drops only this unit. The walk goes on, because its
    // offsets come from the record and not from the copies.
    auto copyOut = [hvcC](int64_t at, int64_t n, uint8_t** dst, int* dstLen) {
        if (!dst || !dstLen) return;
        uint8_t* copy = allocate(n);
        if (!copy) return;
        std::memcpy(copy, hvcC + at, static_cast<size_t>(n));
        *dst = copy;
        *dstLen = static_cast<int>(n);
    };

    // The first array has its type at 23, count at 24, unit length at 26 and unit at 28. The check
    // keeps v + 32 below total, so both bytes of the next length, at v + 31, can be read.
    const int64_t v = be16At(26);
    if (v == 0 || v + 6 >= total - 26) return;
    copyOut(28, v, vps, vpsLen);

    const int64_t s = be16At(v + 31);
    if (s == 0 || s + 2 >= total - v - 31) return;
    const int64_t spsAt = v + 33;
    copyOut(spsAt, s, sps, spsLen);

    const int64_t afterSps = spsAt + s;
    if (total - afterSps < 6) return;
    const int64_t p = be16At(afterSps + 3);
    if (p == 0 || afterSps + 5 + p > total) return;
    copyOut(afterSps + 5, p, pps, ppsLen);

    const int64_t afterPps = afterSps + 5 + p;
    if (total - afterPps <= 5 || !wantSei || !sei || !seiLen) return;
    const int64_t e = be16At(afterPps + 3);
    if (e == 0 || afterPps + 5 + e > total) return;
    // 0x4E is type 39, prefix SEI, shifted left by one; the mask ignores the lowest bit, which
    // belongs to the layer id.
    if ((hvcC[afterPps + 5] & 0xFE) != 0x4E) return;
    copyOut(afterPps + 5, e, sei, seiLen);
}

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
