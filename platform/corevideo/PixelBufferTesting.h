#pragma once

// Test controls of the pixel buffers; not part of what the engine library
// exports.

namespace zvplatform {
namespace corevideo {
namespace detail {
// Makes the next `count` allocations of pixel memory fail.
void failNextAllocations(int count);
// Pixel buffers that exist now, pooled idle ones included.
int livePixelBufferCount();
} // namespace detail
} // namespace corevideo
} // namespace zvplatform
