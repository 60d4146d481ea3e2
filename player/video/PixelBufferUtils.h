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
// pointers 266/267/268 the Y, Cb and Cr planes) into the "420f" buffer pb,
// locked for the copy. 4:2:0 formats copy the planes row by row; 4:4:4 takes
// every second chroma row and sample (no filtering). Destination rows are
// zeroed first; a frame without chroma gets a zeroed chroma plane; other
// formats copy nothing. Rows beyond pb's planes are never written.
void buildPixelBuffer(AVBuffer* frame, int format, PixelBuffer* pb);

// A "420f" copy of the frame taken from `pool`, which is (re)created for the
// frame's size; null for formats other than 0, 18 and 22, or when the pool
// or the buffer cannot be had. The caller owns the result (one reference)
// and the pool. The frame's colour numbers (keys 205, 206, 207) become the
// buffer's matrix, primaries and transfer attachments.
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
// A "420f" buffer of pb's size, width and height swapped for rotations 90
// and 270; null on failure. `frame` is unused.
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
