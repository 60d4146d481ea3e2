#pragma once

#include <cstdint>

// Conversions between the two layouts of H.264 and HEVC data: Annex-B (units
// behind 00 00 01 or 00 00 00 01 start codes) and length-prefixed (units
// behind 4-byte big-endian lengths, parameter sets in an avcC or hvcC
// record). Pure functions: nothing is read past `len`, nothing is logged,
// failures return -1 (or leave the outputs unset) and allocate nothing.
// Results are new[] arrays the caller frees with delete[].

namespace com {
namespace xq {
namespace zvm {
namespace utils {

// Scans from `from` (a negative start is stepped over) for a start code,
// testing 00 00 01 before 00 00 00 01 at each position. Returns the index
// just after the code and its length (3 or 4) in codeLen; -1 and 0 when
// none follows.
int findNextStartCodeInAnnexbStream(const uint8_t* data, int len, int from, int* codeLen);

// Annex-B parameter sets to a record: VPS, SPS, PPS to an hvcC when a third
// start code exists and isH264 is false; otherwise SPS (at least 4 bytes)
// plus everything after the second start code as the PPS to an avcC. 0 or -1.
int convertAnnexbExtradataToAvcc(const uint8_t* data, int len, uint8_t** out, int* outLen, bool isH264);
// The record writers behind it; positions are those of the first byte after
// each start code, and each unit ends where the next start code begins. The
// last unit runs to the end of the data. -1 for positions that are not
// start-code boundaries or a unit longer than 65535 bytes.
int convertH264AnnexbExtradataToAvcc(const uint8_t* data, int len, uint8_t** out, int* outLen, int spsStart,
                                     int ppsStart);
int convertH265AnnexbExtradataToAvcc(const uint8_t* data, int len, uint8_t** out, int* outLen, int vpsStart,
                                     int spsStart, int ppsStart);

// Length-prefixed parameter sets to an avcC (two units, or isH264) or an
// hvcC (VPS, SPS, then everything after the third length as the PPS).
// 0 or -1; -1 also for a unit longer than the record's 16-bit lengths hold.
int convertExtradataToAvcc(const uint8_t* data, int len, uint8_t** out, int* outLen, bool isH264);

// One Annex-B packet (beginning with a start code) to the length-prefixed
// layout: len + the number of three-byte start codes bytes. 0 or -1.
int convertAnnexbPacketToAvcc(const uint8_t* data, int len, uint8_t** out, int* outLen);

// Copies the first SPS and PPS out of an avcC record. spsLen is written once
// read, also when the SPS is then refused; sps and pps are set only to
// copies.
void getH264SpsPps(const uint8_t* avcC, int len, uint8_t** sps, int* spsLen, uint8_t** pps, int* ppsLen);
// Copies the VPS, SPS, PPS and (with wantSei) a prefix-SEI unit out of an
// hvcC record holding one unit per array in that order. Null output
// pointers are skipped.
void getHevcSpsPps(const uint8_t* hvcC, int len, uint8_t** sps, int* spsLen, uint8_t** pps, int* ppsLen,
                   uint8_t** vps, int* vpsLen, uint8_t** sei, int* seiLen, bool wantSei);

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
