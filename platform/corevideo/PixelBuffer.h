#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// The formats a buffer can have. Chroma planes of 4:2:0 formats have
// ceil(width/2) samples per row and ceil(height/2) rows.
// "420v" / "420f": 8-bit 4:2:0, video / full range, two planes: luma (one
// byte a sample), then interleaved Cb/Cr pairs.
constexpr PixelFormat kPixelFormat420v = makePixelFormat('4', '2', '0', 'v');
constexpr PixelFormat kPixelFormat420f = makePixelFormat('4', '2', '0', 'f');
// "x420" / "xf20": 10-bit 4:2:0, video / full range, two planes like "420v",
// each sample a little-endian 16-bit word holding the value in its top ten
// bits.
constexpr PixelFormat kPixelFormatx420 = makePixelFormat('x', '4', '2', '0');
constexpr PixelFormat kPixelFormatxf20 = makePixelFormat('x', 'f', '2', '0');
// "y420" / "f420": 8-bit 4:2:0, video / full range, three planes: Y, Cb, Cr.
constexpr PixelFormat kPixelFormaty420 = makePixelFormat('y', '4', '2', '0');
constexpr PixelFormat kPixelFormatf420 = makePixelFormat('f', '4', '2', '0');
// "BGRA": 32 bits a pixel (blue, green, red, alpha bytes) in one plane.
constexpr PixelFormat kPixelFormatBGRA = makePixelFormat('B', 'G', 'R', 'A');

// Attachments: text values under text keys, e.g. the colour description a
// decoder gives its pictures. The keys and values below are the ones this
// engine writes and compares (values compared without regard to case).
constexpr const char* kImageBufferYCbCrMatrixKey = "YCbCrMatrix";
constexpr const char* kImageBufferColorPrimariesKey = "ColorPrimaries";
constexpr const char* kImageBufferTransferFunctionKey = "TransferFunction";
// Matrices.
constexpr const char* kImageBufferYCbCrMatrix_ITU_R_709_2 = "ITU_R_709_2";
constexpr const char* kImageBufferYCbCrMatrix_ITU_R_601_4 = "ITU_R_601_4";
constexpr const char* kImageBufferYCbCrMatrix_SMPTE_240M_1995 = "SMPTE_240M_1995";
constexpr const char* kImageBufferYCbCrMatrix_ITU_R_2020 = "ITU_R_2020";
// Primaries.
constexpr const char* kImageBufferColorPrimaries_ITU_R_709_2 = "ITU_R_709_2";
constexpr const char* kImageBufferColorPrimaries_EBU_3213 = "EBU_3213";
constexpr const char* kImageBufferColorPrimaries_SMPTE_C = "SMPTE_C";
constexpr const char* kImageBufferColorPrimaries_P22 = "P22";
constexpr const char* kImageBufferColorPrimaries_DCI_P3 = "DCI_P3";
constexpr const char* kImageBufferColorPrimaries_P3_D65 = "P3_D65";
constexpr const char* kImageBufferColorPrimaries_ITU_R_2020 = "ITU_R_2020";
// Transfer functions.
constexpr const char* kImageBufferTransferFunction_ITU_R_709_2 = "ITU_R_709_2";
constexpr const char* kImageBufferTransferFunction_SMPTE_240M_1995 = "SMPTE_240M_1995";
constexpr const char* kImageBufferTransferFunction_UseGamma = "UseGamma";
constexpr const char* kImageBufferTransferFunction_sRGB = "IEC_sRGB";
constexpr const char* kImageBufferTransferFunction_ITU_R_2020 = "ITU_R_2020";
constexpr const char* kImageBufferTransferFunction_SMPTE_ST_2084_PQ = "SMPTE_ST_2084_PQ";
constexpr const char* kImageBufferTransferFunction_ITU_R_2100_HLG = "ITU_R_2100_HLG";
constexpr const char* kImageBufferTransferFunction_Linear = "Linear";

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
// its width, height (in samples; a "BGRA" plane in pixels), bytes per row
// (a multiple of 64) and address; and text attachments.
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
// A new buffer of positive size in one of the formats above.
ZV_EXPORT int PixelBufferCreate(int width, int height, PixelFormat format, PixelBuffer** out);
// Whether buffers of that format can be made.
ZV_EXPORT bool PixelBufferFormatIsSupported(PixelFormat format);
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
ZV_EXPORT bool PixelBufferIsLocked(const PixelBuffer* buffer);
// Attachments, guarded by the buffer's own lock (any thread). A null or
// empty value removes the key; a pooled buffer comes back from its pool
// without attachments.
ZV_EXPORT void PixelBufferSetAttachment(PixelBuffer* buffer, const char* key, const char* value);
// The value, or "" when the buffer has none under the key.
ZV_EXPORT std::string PixelBufferGetAttachment(const PixelBuffer* buffer, const char* key);
ZV_EXPORT void PixelBufferRemoveAllAttachments(PixelBuffer* buffer);

// Pools. The pool's buffers all have the attributes given at creation.
ZV_EXPORT int PixelBufferPoolCreate(const PixelBufferAttributes& bufferAttributes, PixelBufferPool** out);
ZV_EXPORT PixelBufferPool* PixelBufferPoolRetain(PixelBufferPool* pool);
ZV_EXPORT void PixelBufferPoolRelease(PixelBufferPool* pool);
ZV_EXPORT int PixelBufferPoolCreatePixelBuffer(PixelBufferPool* pool, PixelBuffer** out);
// The attributes the pool was made with (all zero for null).
ZV_EXPORT PixelBufferAttributes PixelBufferPoolGetPixelBufferAttributes(const PixelBufferPool* pool);

} // namespace corevideo
} // namespace zvplatform
