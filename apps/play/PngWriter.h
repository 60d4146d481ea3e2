#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zvplay {

// Writes 8-bit RGB pixels (rows of width * 3 bytes) as a PNG file with stored
// (uncompressed) deflate blocks. False when the file cannot be written.
bool writePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);

// BT.601 NV12 (Y plane, interleaved CbCr plane) to RGB: video range
// ("420v", luma 16-235) or, with fullRange, full range ("420f", 0-255).
std::vector<uint8_t> nv12ToRgb(const uint8_t* y, size_t yStride, const uint8_t* uv, size_t uvStride, int width,
                               int height, bool fullRange = false);

} // namespace zvplay
