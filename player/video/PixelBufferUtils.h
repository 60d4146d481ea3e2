#pragma once

#include "platform/corevideo/AffineTransform.h"
#include "platform/corevideo/PixelBuffer.h"

namespace com {
namespace xq {
namespace zvm {

class AVBuffer;
class AVSource;

namespace utils {

using zvplatform::corevideo::AffineTransform;
using zvplatform::corevideo::PixelBuffer;
using zvplatform::corevideo::PixelBufferPool;
using zvplatform::corevideo::PixelFormat;

// The player's pixel-format codes (frame key 34) these functions convert.
enum : int {
    kZVPixelYuv420p = 0,      // planar 4:2:0, video range
    kZVPixelYuv444p = 18,     // planar 4:4:4
    kZVPixelYuvj420p = 22,    // planar 4:2:0, full range
};

// Copies a software-decoded frame (keys 15/16 size, 70/71 line sizes,
// pointers 266/267/268 the Y, Cb and Cr planes) into the bi-planar buffer
// pb, locked for the copy. 4:2:0 formats copy the planes row by row; 4:4:4
// takes every second chroma row and sample (no filtering). Destination rows
// are zeroed first; a frame without chroma gets a zeroed chroma plane; other
// formats copy nothing. Rows beyond pb's planes are never written.
void buildPixelBuffer(AVBuffer* frame, int format, PixelBuffer* pb);

// An 8-bit bi-planar 4:2:0 copy of the frame taken from `pool`, which is
// (re)created for the frame's size and label; the caller owns the result
// (one reference) and the pool. Formats 0 and 22 are copied by
// buildPixelBuffer, and so is 18 for a frame without a decoder's picture;
// any other picture of a software decoder's frame (8-bit 4:4:4, 10 and 12
// bits, 4:2:2, ...) is converted with libswscale (bicubic, as FFmpeg's
// command line converts, so the result equals FFmpeg's NV12 decode). The samples keep their range: the buffer
// is "420f" when the picture is full range (its range says so, or its format
// is a full-range one), "420v" otherwise. The frame's colour numbers (keys
// 205, 206, 207) become the buffer's matrix, primaries and transfer
// attachments. Null when the frame cannot be converted (no picture, a
// format libswscale does not read) or the pool or the buffer cannot be had.
PixelBuffer* convertAVFrameToCVPixelBufferWithPool(AVBuffer* frame, PixelBufferPool*& pool);
// The same without a pool.
PixelBuffer* convertAVFrameToCVPixelBufferWithoutPool(AVBuffer* frame);
// A new pixel buffer, or null.
PixelBuffer* generateCVPixelBuffer(int width, int height, PixelFormat pixelFormat);

// The transform that turns pb upright by the source's rotation (key 35,
// degrees clockwise): a rotation by (360 - R) degrees counter-clockwise, then
// for 90, 180 and 270 the translation that brings the picture back to the
// origin. Identity without source or pb, or for rotation 0. `frame` is unused.
AffineTransform getTransformationMatrix(AVBuffer* frame, PixelBuffer* pb, AVSource* source);
// The same rotation and translation applied to `transform` for a picture of
// width x height; rotation 0 returns it unchanged.
AffineTransform rotationCTM(const AffineTransform& transform, int width, int height, int rotation);
// A buffer of pb's size and format, width and height swapped for rotations
// 90 and 270; null on failure. `frame` is unused.
PixelBuffer* getCVPixelBuffer(AVBuffer* frame, PixelBuffer* pb, AVSource* source);
// Replaces pb (releasing it) with an upright copy, with pb's colour
// attachments, when the source's rotation asks for one; leaves it alone
// otherwise or when the copy fails. Turns of 90, 180 and 270 degrees are
// uprightPixelBuffer's (pb's format and all its attachments); other angles
// are rendered through the image context.
void handleCVPixelBuffer(AVBuffer* frame, PixelBuffer*& pb, AVSource* source);

// Drops the process-wide image context. A conversion running on another
// thread keeps the context it took until it ends; the next conversion
// creates a new one.
void releaseRenderContextData();

namespace detail {
// Whether the process-wide image context exists now (tests).
bool renderContextExists();
} // namespace detail

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
