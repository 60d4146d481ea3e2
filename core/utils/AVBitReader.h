#pragma once

#include <cstddef>
#include <cstdint>

namespace com {
namespace xq {
namespace zvm {
namespace utils {

// MSB-first reader over an H.264/HEVC NAL payload that drops emulation-
// prevention bytes (a 0x03 after two zero bytes) while reading. A reader
// belongs to one caller.
struct GetBitCtx {
    const uint8_t* ptr; // next raw byte
    const uint8_t* end;
    int bits;           // unread bits, held in the low end of cache
    uint64_t cache;     // last loaded bytes; all ones at start so the first
                        // bytes are never taken for emulation prevention
    int sinceEscape;    // bytes loaded since the last dropped 0x03, up to 2:
                        // the zeros before a dropped 0x03 start no new escape
};

void bits_init(GetBitCtx* ctx, const uint8_t* data, size_t len);
// Reads n (<= 32) bits; fewer when the data ends first. 0 for n <= 0.
uint32_t bits_read_u(GetBitCtx* ctx, int n);
// What bits_read_u(ctx, n) would return, without consuming it.
uint32_t bits_next_bits(GetBitCtx* ctx, int n);
// Skips n bits: cached bits first, then whole raw bytes (no emulation
// handling) and, for a partial byte, one more byte into the cache.
void bits_skip_bits(GetBitCtx* ctx, int n);
// True once every byte is loaded and every cached bit consumed.
bool bits_eos(GetBitCtx* ctx);
// Unsigned and signed Exp-Golomb codes, ue(v) and se(v).
uint32_t bits_read_ue(GetBitCtx* ctx);
int bits_read_se(GetBitCtx* ctx);

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
