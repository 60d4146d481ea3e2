#include "core/utils/AVBitReader.h"

#include <algorithm>

namespace com {
namespace xq {
namespace zvm {
namespace utils {

namespace {

// Loads bytes until n bits are cached or the data ends. A 0x03 that follows
// two zero bytes is dropped and the byte after it is loaded instead.
void fill(GetBitCtx* ctx, int n) {
    while (ctx->bits < n && ctx->ptr < ctx->end) {
        uint8_t byte = *ctx->ptr++;
        if (byte == 0x03 && (ctx->cache & 0xffff) == 0 && ctx->sinceEscape >= 2) {
            ctx->sinceEscape = 0;
            if (ctx->ptr >= ctx->end) break;
            byte = *ctx->ptr++;
        }
        ctx->cache = (ctx->cache << 8) | byte;
        ctx->bits += 8;
        if (ctx->sinceEscape < 2) ++ctx->sinceEscape;
    }
}

// The next n bits (n clamped to 32, then to what the data still holds);
// n returns the number of bits actually available.
uint32_t peek(GetBitCtx* ctx, int& n) {
    if (n <= 0) {
        n = 0;
        return 0;
    }
    n = std::min(n, 32);
    fill(ctx, n);
    n = std::min(n, ctx->bits);
    if (n == 0) return 0;
    const uint64_t mask = (uint64_t{1} << n) - 1;
    return static_cast<uint32_t>((ctx->cache >> (ctx->bits - n)) & mask);
}

} // namespace

void bits_init(GetBitCtx* ctx, const uint8_t* data, size_t len) {
    ctx->ptr = data;
    ctx->end = data + len;
    ctx->bits = 0;
    ctx->cache = ~uint64_t{0};
    ctx->sinceEscape = 2;
}

uint32_t bits_read_u(GetBitCtx* ctx, int n) {
    const uint32_t value = peek(ctx, n);
    ctx->bits -= n;
    return value;
}

uint32_t bits_next_bits(GetBitCtx* ctx, int n) {
    return peek(ctx, n);
}

void bits_skip_bits(GetBitCtx* ctx, int n) {
    if (n <= 0) return;
    if (n <= ctx->bits) {
        ctx->bits -= n;
        return;
    }
    const int rest = n - ctx->bits;
    ctx->bits = 0;
    const size_t whole = static_cast<size_t>(rest / 8);
    ctx->ptr += std::min(whole, static_cast<size_t>(ctx->end - ctx->ptr));
    if (rest % 8 > 0 && ctx->ptr < ctx->end) {
        ctx->cache = (ctx->cache << 8) | *ctx->ptr++;
        ctx->bits = 8 - rest % 8;
        if (ctx->sinceEscape < 2) ++ctx->sinceEscape;
    }
}

bool bits_eos(GetBitCtx* ctx) {
    return ctx->ptr >= ctx->end && ctx->bits == 0;
}

uint32_t bits_read_ue(GetBitCtx* ctx) {
    int zeros = 0;
    while (zeros < 32) {
        int n = 1;
        const uint32_t bit = peek(ctx, n);
        if (n == 0) break; // end of data
        ctx->bits -= 1;
        if (bit) break;
        ++zeros;
    }
    // 2^zeros - 1 + suffix; wraps for the degenerate 32-zero prefix.
    const uint64_t value = (uint64_t{1} << zeros) - 1 + bits_read_u(ctx, zeros);
    return static_cast<uint32_t>(value);
}

int bits_read_se(GetBitCtx* ctx) {
    const int64_t k = bits_read_ue(ctx);
    const int64_t value = (k & 1) ? (k + 1) / 2 : -(k / 2);
    return static_cast<int>(value);
}

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
