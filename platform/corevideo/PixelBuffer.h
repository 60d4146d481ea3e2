#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ZVExport.h"

namespace zvplatform {
namespace corevideo {

// A four-character pixel-format code, first character in the high byte.
using PixelFormat = uint32_t;

constexpr PixelFormat makePixelFormat(char a, char b, char c, char d) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(a)) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b)) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(c)) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(d));
}

// "420f": 8-bit 4:2:0, full range, two planes: luma (width x height bytes),
// then interleaved Cb/Cr pairs (ceil(width/2) pairs per row, ceil(height/2)
// rows).
constexpr PixelFormat kPixelFormat420f = makePixelFormat('4', '2', '0', 'f');

// Results of the calls below.
enum PixelBufferResult : int {
    kPixelBufferSuccess = 0,
    kPixelBufferInvalidArgument = -1,
    kPixelBufferAllocationFailed = -2,
    kPixelBufferUnsupportedFormat = -3,
    kPixelBufferNotLocked = -4,
};

// What a pool's pixel buffers are made with.
struct PixelBufferAttributes {
    PixelFormat pixelFormat = kPixelFormat420f;
    int width = 0;
    int height = 0;
};

// Lock flags: read-only locks promise not to write.
enum : uint32_t { kPixelBufferLockReadOnly = 1 };

// A picture in memory: a format, a size and one to three planes, each with
// its width, height, bytes per row (a multiple of 64) and address.
//
// Ownership: counted. A new buffer holds one reference, its creator's; the
// last release returns a pooled buffer to its pool (or frees it once the
// pool is gone) and frees any other buffer. Retain and release may run on
// any thread; the pixels themselves are not guarded.
class PixelBuffer;

// A source of equal pixel buffers that reuses the released ones. Counted like
// a pixel buffer; buffers taken from a pool outlive its last release.
class PixelBufferPool;

// Pixel buffers. Every call takes null where it makes sense (retain and
// release do nothing, getters answer 0).
// A new buffer of positive size in a supported format (only "420f" so far).
ZV_EXPORT int PixelBufferCreate(int width, int height, PixelFormat format, PixelBuffer** out);
ZV_EXPORT PixelBuffer* PixelBufferRetain(PixelBuffer* buffer);
ZV_EXPORT void PixelBufferRelease(PixelBuffer* buffer);
ZV_EXPORT size_t PixelBufferGetWidth(const PixelBuffer* buffer);
ZV_EXPORT size_t PixelBufferGetHeight(const PixelBuffer* buffer);
ZV_EXPORT PixelFormat PixelBufferGetPixelFormatType(const PixelBuffer* buffer);
ZV_EXPORT size_t PixelBufferGetPlaneCount(const PixelBuffer* buffer);
ZV_EXPORT size_t PixelBufferGetWidthOfPlane(const PixelBuffer* buffer, size_t plane);
ZV_EXPORT size_t PixelBufferGetHeightOfPlane(const PixelBuffer* buffer, size_t plane);
ZV_EXPORT size_t PixelBufferGetBytesPerRowOfPlane(const PixelBuffer* buffer, size_t plane);
// The plane's first row; null for a plane the buffer does not have.
ZV_EXPORT void* PixelBufferGetBaseAddressOfPlane(const PixelBuffer* buffer, size_t plane);
// Locks nest; each lock needs its unlock with the same flags.
ZV_EXPORT int PixelBufferLockBaseAddress(PixelBuffer* buffer, uint32_t flags);
ZV_EXPORT int PixelBufferUnlockBaseAddress(PixelBuffer* buffer, uint32_t flags);
// A snapshot of the reference count, for diagnostics.
ZV_EXPORT int PixelBufferGetRetainCount(const PixelBuffer* buffer);
// Whether the buffer's base address is locked now (a snapshot).
bool PixelBufferIsLocked(const PixelBuffer* buffer);

// Pools. The pool's buffers all have the attributes given at creation.
ZV_EXPORT int PixelBufferPoolCreate(const PixelBufferAttributes& bufferAttributes, PixelBufferPool** out);
ZV_EXPORT PixelBufferPool* PixelBufferPoolRetain(PixelBufferPool* pool);
ZV_EXPORT void PixelBufferPoolRelease(PixelBufferPool* pool);
ZV_EXPORT int PixelBufferPoolCreatePixelBuffer(PixelBufferPool* pool, PixelBuffer** out);
// The attributes the pool was made with (all zero for null).
ZV_EXPORT PixelBufferAttributes PixelBufferPoolGetPixelBufferAttributes(const PixelBufferPool* pool);

namespace detail {
// Makes the next `count` allocations of pixel memory fail (tests).
void failNextAllocations(int count);
} // namespace detail

} // namespace corevideo
} // namespace zvplatform
