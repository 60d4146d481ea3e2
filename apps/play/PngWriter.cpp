/*
 * Turns the two planes of an NV12 picture into RGB, and stores RGB pixels as a PNG file without
 * compressing them. writePng puts a filter byte before each row, wraps the rows in a zlib stream
 * and wraps that in PNG chunks with their checksums. The file is put together in memory before it
 * is opened, which takes about three copies of the pixels besides the input.
 */
#include "apps/play/PngWriter.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace zvplay {

namespace {

const std::array<uint32_t, 256>& crcTable() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

// The result is not inverted yet: the caller XORs it with 0xffffffff at the end, as chunk does.
uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc = 0xffffffffu) {
    const auto& table = crcTable();
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return crc;
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// The length counts the body alone, while the checksum covers the type and the body. The empty
// IEND chunk is a length of 0, the four letters and ae 42 60 82.
void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& body) {
    put32(out, static_cast<uint32_t>(body.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    put32(out, crc32(out.data() + start, out.size() - start) ^ 0xffffffffu);
}

uint8_t clamp(int v) { return static_cast<uint8_t>(std::min(255, std::max(0, v))); }

} // namespace

bool writePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb) {
    if (width <= 0 || height <= 0 || rgb.size() < static_cast<size_t>(width) * height * 3) return false;
    std::vector<uint8_t> raw;
    const size_t row = static_cast<size_t>(width) * 3;
    raw.reserve((row + 1) * height);
    for (int y = 0; y < height; ++y) {
        raw.push_back(0); // filter: none
        raw.insert(raw.end(), rgb.begin() + static_cast<long>(y * row), rgb.begin() + static_cast<long>((y + 1) * row));
    }
    // zlib stream of stored blocks.
    std::vector<uint8_t> z = {0x78, 0x01};
    // Adler-32 of the rows with their filter bytes, not of the block headers. Both sums stay below
    // 65521, so each fits its 16 bits when they are packed into one word.
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    size_t at = 0;
    do {
        // A stored block has a 16-bit length: 70000 bytes make blocks of 65535 and 4465, the
        // second one flagged as last.
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        const bool last = at + n == raw.size();
        z.push_back(last ? 1 : 0);
        // The length goes low byte first, then its complement: 7 gives 07 00 f8 ff.
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + n));
        at += n;
    } while (at < raw.size());
    put32(z, (b << 16) | a);

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> header;
    put32(header, static_cast<uint32_t>(width));
    put32(header, static_cast<uint32_t>(height));
    header.insert(header.end(), {8, 2, 0, 0, 0}); // 8-bit RGB
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", {});
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool ok = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    // The file is closed even after a short write, and the result of closing counts too: buffered
    // bytes may fail to reach the disk only there.
    return std::fclose(file) == 0 && ok;
}

std::vector<uint8_t> nv12ToRgb(const uint8_t* y, size_t yStride, const uint8_t* uv, size_t uvStride, int width,
                               int height, bool fullRange) {
    // Fixed-point BT.601 factors (8 fractional bits) of each range.
    const int lumaScale = fullRange ? 256 : 298;
    const int lumaBase = fullRange ? 0 : 16;
    const int crR = fullRange ? 359 : 409;
    const int cbG = fullRange ? 88 : 100;
    const int crG = fullRange ? 183 : 208;
    const int cbB = fullRange ? 454 : 516;
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            const int c = lumaScale * (y[row * yStride + col] - lumaBase);
            // Four pixels, two by two, share one CbCr pair: column 5 reads the pair at byte 4 of
            // its row.
            const uint8_t* p = uv + (row / 2) * uvStride + (col / 2) * 2;
            const int d = p[0] - 128;
            const int e = p[1] - 128;
            uint8_t* out = &rgb[(static_cast<size_t>(row) * width + col) * 3];
            // Adding 128 rounds to the nearest before the 8 fractional bits go. In video range
            // with neutral chroma, luma 235 gives 255, and luma 255 gives 278, which clamp brings
            // back to 255.
            out[0] = clamp((c + crR * e + 128) >> 8);
            out[1] = clamp((c - cbG * d - crG * e + 128) >> 8);
            out[2] = clamp((c + cbB * d + 128) >> 8);
        }
    }
    return rgb;
}

} // namespace zvplay
