#pragma once

#include <cstdint>
#include <list>

#include "core/zvm/AVControlBuffer.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// One SEI message for the host: control code 17 with the packet's pts
// (64-bit key 67) and the SEI payload type (64-bit key 1139). Its data is
// the payload followed by one terminating zero byte (counted in the size).
class SEIBuffer : public AVCtl64Pack2 {
public:
    SEIBuffer(int64_t pts, int payloadType);
    ~SEIBuffer() override;

    // The plain fill, then, when at least 4 bytes came and they begin with
    // "ALGO", removeEmulationPreventionBytes().
    void fill(const unsigned char* data, int size, int mode) override;
    // Drops, in place, the 0x03 of every 00 00 03 xx with xx <= 3 and
    // shortens the size; returns the new size.
    int removeEmulationPreventionBytes();
};

// Finds the SEI messages of payload types 5, 100 and 101 in one compressed
// video packet (H.264, the HEVC family or VVC; length-prefixed or Annex-B).
// At most 11 units are looked at, and only the first message of each SEI
// unit. Pure: nothing is read outside the packet, nothing is logged.
//
// Results: *out receives a new list of new SEIBuffers, or null when none was
// found; the caller owns the list and gives every buffer back. The return
// value is true when the packet holds nothing but the SEI units found.
class AVSEIParser {
public:
    static bool parse(const unsigned char* data, unsigned long size, int64_t pts, bool hevcFamily, bool vvc,
                      bool collectAll, bool annexB, std::list<AVBuffer*>** out);
    // The same on a packet's data, size and pts (64-bit key 67); false for a
    // null packet.
    static bool parse(AVBuffer* packet, std::list<AVBuffer*>** out, bool hevcFamily, bool collectAll, bool annexB,
                      bool vvc);
    // The walk over length-prefixed data.
    static bool parseInner(unsigned char* data, int size, int64_t pts, std::list<AVBuffer*>** out, bool hevcFamily,
                           bool collectAll, bool vvc);
};

// The packet's new-extradata side data (over 6 bytes) as upper-case hex text
// in a control buffer with code 43 and the packet's pts (64-bit key 67); the
// data ends with a zero byte, counted in the size. Null when the packet
// carries no FFmpeg packet (pointer key 79) or no such side data. The caller
// owns the buffer.
AVBuffer* get_spspps_info(AVBuffer* packet);

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
