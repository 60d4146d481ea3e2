#pragma once

// Attachment calls the engine uses inside; not part of what the engine
// library exports.

#include "platform/corevideo/PixelBuffer.h"

namespace zvplatform {
namespace corevideo {

// Sets every attachment of `source` on `destination` (a key both have takes
// source's value; destination's other keys stay). Nothing when either is
// null or they are the same buffer.
void PixelBufferPropagateAttachments(const PixelBuffer* source, PixelBuffer* destination);

} // namespace corevideo
} // namespace zvplatform
