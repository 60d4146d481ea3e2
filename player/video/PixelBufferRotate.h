#pragma once

#include "platform/corevideo/PixelBuffer.h"

namespace com {
namespace xq {
namespace zvm {

class AVSource;

namespace utils {

using zvplatform::corevideo::PixelBuffer;
using zvplatform::corevideo::PixelBufferPool;

// Whether `rotation` (degrees clockwise) is a turn rotatePixelBuffer makes:
// 90, 180 or 270.
bool isQuarterTurn(int rotation);

// Writes `from` turned clockwise by `rotation` (90, 180 or 270) into `to`,
// which has from's pixel format and the turned size (width and height
// exchanged for 90 and 270). Every plane is turned sample by sample (a
// Cb/Cr pair moves as one), exactly. False, writing nothing, for another
// rotation, a format PixelBuffer.h does not describe, or sizes that do not
// fit. Locks both buffers for the copy.
bool rotatePixelBuffer(PixelBuffer* from, PixelBuffer* to, int rotation);

// An upright copy of pb: pb turned clockwise by `rotation`, in pb's pixel
// format, carrying all of pb's attachments. Taken from *pool when pool is
// given, which is (re)created for the turned size and format (the caller
// owns the pool); a buffer of its own otherwise. The caller owns the result
// (one reference); null when the rotation or format is not one
// rotatePixelBuffer turns, or no buffer can be had.
PixelBuffer* uprightPixelBuffer(PixelBuffer* pb, int rotation, PixelBufferPool** pool);

// What a host's window gets instead of pb, when anything: pb's upright copy
// from *pool (the caller owns it) while the outlet's auto rotation (int key
// 203, on unless set) is on and its stream's rotation (int key 35,
// clockwise) is 90, 180 or 270. Null otherwise, or when no copy can be had
// (no memory): the window gets pb as it is stored.
PixelBuffer* uprightForWindow(PixelBuffer* pb, const AVSource* outlet, PixelBufferPool** pool);

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
