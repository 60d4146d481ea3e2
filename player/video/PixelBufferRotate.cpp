/*
 * Turns pixel buffers by 90, 180 or 270 degrees clockwise, moving whole samples without filtering.
 * uprightForWindow reads the rotation from the outlet and hands over to uprightPixelBuffer, which
 * gets a destination of the turned size and calls rotatePixelBuffer; that one checks both buffers,
 * locks them and turns plane after plane. The kernels are templates over an integer as wide as one
 * sample, so a Cb/Cr pair moves like a single value. With SSE2 they work on whole registers and
 * leave the edges to scalar loops.
 */
#include "player/video/PixelBufferRotate.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/zvm/AVSource.h"
#include "platform/corevideo/PixelBufferAttachments.h"

namespace com {
namespace xq {
namespace zvm {
namespace utils {

namespace {

namespace cv = zvplatform::corevideo;

// The bytes of one sample of each plane (a Cb/Cr pair counts as one), as
// PixelBuffer.h describes the formats; 0 past the last plane.
bool sampleBytesOf(cv::PixelFormat format, size_t bytes[3]) {
    // Also serves as the list of formats that can be turned. Each size has to be 1, 2 or 4, since
    // rotatePixelBuffer treats whatever is neither 1 nor 2 as four bytes.
    switch (format) {
    case cv::kPixelFormat420v:
    case cv::kPixelFormat420f:
        bytes[0] = 1, bytes[1] = 2, bytes[2] = 0;
        return true;
    case cv::kPixelFormatx420:
    case cv::kPixelFormatxf20:
        bytes[0] = 2, bytes[1] = 4, bytes[2] = 0;
        return true;
    case cv::kPixelFormaty420:
    case cv::kPixelFormatf420:
        bytes[0] = 1, bytes[1] = 1, bytes[2] = 1;
        return true;
    case cv::kPixelFormatBGRA:
        bytes[0] = 4, bytes[1] = 0, bytes[2] = 0;
        return true;
    default:
        return false;
    }
}

// A plane seen as rows of samples of type T.
template <class T>
struct Plane {
    unsigned char* base;
    size_t stride; // bytes
    size_t width;  // samples
    size_t height;

    T* row(size_t y) const { return reinterpret_cast<T*>(base + y * stride); }
};

// memcpy instead of a dereference, because base and stride need not leave a row aligned for T.
template <class T>
T load(const T* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <class T>
void store(T* p, T v) {
    std::memcpy(p, &v, sizeof(T));
}

// Source samples [x0, x1) x [y0, y1) turned a quarter: clockwise (dst(r, c)
// = src(h - 1 - c, r)) or counter-clockwise (dst(r, c) = src(c, w - 1 - r)).
template <class T>
void quarterScalar(const Plane<T>& src, const Plane<T>& dst, bool clockwise, size_t x0, size_t x1, size_t y0,
                   size_t y1) {
    // Each source row becomes one destination column. For a picture 3 wide and 2 high turned
    // clockwise, row y = 1 gives c = 2 - 1 - 1 = 0, so its sample x = 0, the bottom left, lands at
    // row 0, column 0. Counter-clockwise the top right sample (x = 2, y = 0) lands there.
    for (size_t y = y0; y < y1; ++y) {
        const T* in = src.row(y);
        if (clockwise) {
            const size_t c = src.height - 1 - y;
            for (size_t x = x0; x < x1; ++x) store(dst.row(x) + c, load(in + x));
        } else {
            for (size_t x = x0; x < x1; ++x) store(dst.row(src.width - 1 - x) + y, load(in + x));
        }
    }
}

#if defined(__SSE2__)

// The samples of one 16-byte register.
template <class T>
constexpr size_t kLanes = 16 / sizeof(T);

// Interleaves a and b lane by lane: the low halves, then the high halves.
template <class T>
void interleave(__m128i a, __m128i b, __m128i& lo, __m128i& hi) {
    if constexpr (sizeof(T) == 1) {
        lo = _mm_unpacklo_epi8(a, b), hi = _mm_unpackhi_epi8(a, b);
    } else if constexpr (sizeof(T) == 2) {
        lo = _mm_unpacklo_epi16(a, b), hi = _mm_unpackhi_epi16(a, b);
    } else {
        lo = _mm_unpacklo_epi32(a, b), hi = _mm_unpackhi_epi32(a, b);
    }
}

// Transposes an N x N block of lanes held one row a register (N = lanes):
// each round interleaves rows i and i + N/2 into rows 2i and 2i + 1, which
// rotates the bits of (row, column) left by one; log2(N) rounds exchange
// row and column.
template <class T>
void transpose(__m128i* r) {
    // With four lanes and rows a, b, c, d the first round makes a0 c0 a1 c1, a2 c2 a3 c3, b0 d0 b1
    // d1 and b2 d2 b3 d3; the second turns the first and third of these into a0 b0 c0 d0 and a1 b1
    // c1 d1. Sixteen lanes take four rounds.
    constexpr size_t n = kLanes<T>;
    __m128i t[n];
    for (size_t bit = 1; bit < n; bit <<= 1) {
        for (size_t i = 0; i < n / 2; ++i) interleave<T>(r[i], r[i + n / 2], t[2 * i], t[2 * i + 1]);
        for (size_t i = 0; i < n; ++i) r[i] = t[i];
    }
}

// The lanes of v in reverse order.
template <class T>
__m128i reverse(__m128i v) {
    // Reverses in halving steps: the four 32-bit groups, then the 16-bit halves inside each group,
    // then the bytes inside each half. A 4-byte sample is done after the first step and a 2-byte
    // one after the second; going further would swap bytes within a sample.
    v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
    if constexpr (sizeof(T) <= 2) {
        v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
        v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
    }
    if constexpr (sizeof(T) == 1) v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    return v;
}

template <class T>
void quarter(const Plane<T>& src, const Plane<T>& dst, bool clockwise) {
    constexpr size_t n = kLanes<T>;
    // The part that whole n x n blocks cover. For 8-bit luma of 1920 x 1080, n is 16, fullW is
    // 1920 and fullH is 1072, which leaves 8 rows to the scalar loop. A plane narrower or lower
    // than a block is turned entirely by the scalar calls.
    const size_t fullW = src.width / n * n;
    const size_t fullH = src.height / n * n;
    __m128i r[n];
    for (size_t y0 = 0; y0 < fullH; y0 += n) {
        for (size_t x0 = 0; x0 < fullW; x0 += n) {
            // Clockwise reads the rows bottom up, so that each transposed
            // row runs left to right in the destination.
            for (size_t i = 0; i < n; ++i) {
                const size_t y = clockwise ? y0 + n - 1 - i : y0 + i;
                r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src.row(y) + x0));
            }
            transpose<T>(r);
            for (size_t j = 0; j < n; ++j) {
                // Clockwise, source row y ends in column height - 1 - y, so the block's lowest
                // row, y0 + n - 1, sets its left edge at height - n - y0. Counter-clockwise,
                // source column x0 + j becomes row width - 1 - x0 - j and the block starts at
                // column y0.
                T* out = clockwise ? dst.row(x0 + j) + (src.height - n - y0) : dst.row(src.width - 1 - x0 - j) + y0;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), r[j]);
            }
        }
    }
    // The right strip beside the blocks, then the full width below them, so the corner where both
    // meet is written once.
    quarterScalar(src, dst, clockwise, fullW, src.width, 0, fullH);
    quarterScalar(src, dst, clockwise, 0, src.width, fullH, src.height);
}

template <class T>
void half(const Plane<T>& src, const Plane<T>& dst) {
    constexpr size_t n = kLanes<T>;
    const size_t w = src.width;
    for (size_t y = 0; y < src.height; ++y) {
        const T* in = src.row(src.height - 1 - y);
        T* out = dst.row(y);
        size_t x = 0;
        for (; x + n <= w; x += n) {
            // Loads the n samples that mirror out + x. With w = 20 and n = 16 this reads samples 4
            // to 19 and writes them reversed to 0 to 15; the loop below then puts samples 3, 2, 1,
            // 0 at 16 to 19.
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + (w - n - x)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), reverse<T>(v));
        }
        for (; x < w; ++x) store(out + x, load(in + (w - 1 - x)));
    }
}

#else

template <class T>
void quarter(const Plane<T>& src, const Plane<T>& dst, bool clockwise) {
    // Blocks small enough that the rows written stay in the cache.
    constexpr size_t kBlock = 32;
    for (size_t y0 = 0; y0 < src.height; y0 += kBlock) {
        const size_t y1 = y0 + kBlock < src.height ? y0 + kBlock : src.height;
        for (size_t x0 = 0; x0 < src.width; x0 += kBlock) {
            const size_t x1 = x0 + kBlock < src.width ? x0 + kBlock : src.width;
            quarterScalar(src, dst, clockwise, x0, x1, y0, y1);
        }
    }
}

template <class T>
void half(const Plane<T>& src, const Plane<T>& dst) {
    const size_t w = src.width;
    for (size_t y = 0; y < src.height; ++y) {
        const T* in = src.row(src.height - 1 - y);
        T* out = dst.row(y);
        for (size_t x = 0; x < w; ++x) store(out + x, load(in + (w - 1 - x)));
    }
}

#endif

template <class T>
void rotatePlane(PixelBuffer* from, PixelBuffer* to, size_t plane, int rotation) {
    const Plane<T> src{static_cast<unsigned char*>(cv::PixelBufferGetBaseAddressOfPlane(from, plane)),
                       cv::PixelBufferGetBytesPerRowOfPlane(from, plane), cv::PixelBufferGetWidthOfPlane(from, plane),
                       cv::PixelBufferGetHeightOfPlane(from, plane)};
    const Plane<T> dst{static_cast<unsigned char*>(cv::PixelBufferGetBaseAddressOfPlane(to, plane)),
                       cv::PixelBufferGetBytesPerRowOfPlane(to, plane), cv::PixelBufferGetWidthOfPlane(to, plane),
                       cv::PixelBufferGetHeightOfPlane(to, plane)};
    // rotatePixelBuffer has already limited rotation to the three turns, so what is neither 180
    // nor 90 here is 270, the counter-clockwise quarter.
    if (rotation == 180) {
        half(src, dst);
    } else {
        quarter(src, dst, rotation == 90);
    }
}

} // namespace

bool isQuarterTurn(int rotation) { return rotation == 90 || rotation == 180 || rotation == 270; }

bool rotatePixelBuffer(PixelBuffer* from, PixelBuffer* to, int rotation) {
    size_t bytes[3];
    if (!from || !to || !isQuarterTurn(rotation)) return false;
    const cv::PixelFormat format = cv::PixelBufferGetPixelFormatType(from);
    if (format != cv::PixelBufferGetPixelFormatType(to) || !sampleBytesOf(format, bytes)) return false;
    const size_t planes = cv::PixelBufferGetPlaneCount(from);
    const bool swaps = rotation != 180;
    // Plane sizes are compared before either buffer is locked or written: the kernels take their
    // limits from the source alone, so a smaller destination would be overrun. Comparing per plane
    // also covers how odd sizes round in the chroma planes.
    for (size_t p = 0; p < planes; ++p) {
        const size_t w = cv::PixelBufferGetWidthOfPlane(from, p);
        const size_t h = cv::PixelBufferGetHeightOfPlane(from, p);
        if (cv::PixelBufferGetWidthOfPlane(to, p) != (swaps ? h : w) ||
            cv::PixelBufferGetHeightOfPlane(to, p) != (swaps ? w : h)) {
            return false;
        }
    }
    cv::PixelBufferLockBaseAddress(from, cv::kPixelBufferLockReadOnly);
    cv::PixelBufferLockBaseAddress(to, 0);
    for (size_t p = 0; p < planes; ++p) {
        switch (bytes[p]) {
        case 1:
            rotatePlane<uint8_t>(from, to, p, rotation);
            break;
        case 2:
            rotatePlane<uint16_t>(from, to, p, rotation);
            break;
        default:
            rotatePlane<uint32_t>(from, to, p, rotation);
            break;
        }
    }
    cv::PixelBufferUnlockBaseAddress(to, 0);
    cv::PixelBufferUnlockBaseAddress(from, cv::kPixelBufferLockReadOnly);
    return true;
}

PixelBuffer* uprightPixelBuffer(PixelBuffer* pb, int rotation, PixelBufferPool** pool) {
    size_t bytes[3];
    if (!pb || !isQuarterTurn(rotation)) return nullptr;
    const cv::PixelFormat format = cv::PixelBufferGetPixelFormatType(pb);
    // The sizes are not used; the call only rejects an unsupported format before a pool or buffer
    // is made.
    if (!sampleBytesOf(format, bytes)) return nullptr;
    int width = static_cast<int>(cv::PixelBufferGetWidth(pb));
    int height = static_cast<int>(cv::PixelBufferGetHeight(pb));
    if (rotation != 180) {
        const int w = width;
        width = height;
        height = w;
    }

    PixelBuffer* out = nullptr;
    if (pool) {
        if (*pool) {
            const cv::PixelBufferAttributes current = cv::PixelBufferPoolGetPixelBufferAttributes(*pool);
            // A pool serves one size and one format, so a change of either, or of the turn's
            // shape, replaces it.
            if (current.width != width || current.height != height || current.pixelFormat != format) {
                cv::PixelBufferPoolRelease(*pool);
                *pool = nullptr;
            }
        }
        if (!*pool) {
            cv::PixelBufferAttributes attributes;
            attributes.pixelFormat = format;
            attributes.width = width;
            attributes.height = height;
            if (cv::PixelBufferPoolCreate(attributes, pool) != cv::kPixelBufferSuccess) return nullptr;
        }
        if (cv::PixelBufferPoolCreatePixelBuffer(*pool, &out) != cv::kPixelBufferSuccess) return nullptr;
    } else if (cv::PixelBufferCreate(width, height, format, &out) != cv::kPixelBufferSuccess) {
        return nullptr;
    }
    if (!rotatePixelBuffer(pb, out, rotation)) {
        cv::PixelBufferRelease(out);
        return nullptr;
    }
    cv::PixelBufferPropagateAttachments(pb, out);
    return out;
}

PixelBuffer* uprightForWindow(PixelBuffer* pb, const AVSource* outlet, PixelBufferPool** pool) {
    constexpr int kKeyRotation = 35;
    constexpr int kKeyAutoRotation = 203;
    if (!pb || !outlet) return nullptr;
    const int rotation = outlet->getIntValue(kKeyRotation, 0);
    // A missing rotation reads as 0, which is no quarter turn; a missing auto rotation reads as 1,
    // so only a stored 0 switches it off.
    if (!isQuarterTurn(rotation) || outlet->getIntValue(kKeyAutoRotation, 1) == 0) return nullptr;
    return uprightPixelBuffer(pb, rotation, pool);
}

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
