/*
 * Draws a bi-planar 4:2:0 pixel buffer into another through an affine transform. An Image pairs a
 * counted reference to a buffer with a transform and does no pixel work itself; transforms
 * accumulate until ImageContext::render runs. Render resamples luma and chroma separately, walking
 * the destination and mapping each sample back to the source, so every destination sample is
 * written, with black where the source has nothing.
 */
#include "platform/corevideo/ImageContext.h"

#include <cmath>
#include <cstring>

namespace zvplatform {
namespace corevideo {

namespace {

// Sizes are signed so that the row flips and index arithmetic below do not mix in unsigned values.
// The address is borrowed from the pixel buffer.
struct PlaneView {
    long width;
    long height;
    size_t bytesPerRow;
    unsigned char* address;
};

PlaneView planeView(const PixelBuffer* buffer, size_t plane) {
    return PlaneView{static_cast<long>(PixelBufferGetWidthOfPlane(buffer, plane)),
                     static_cast<long>(PixelBufferGetHeightOfPlane(buffer, plane)),
                     PixelBufferGetBytesPerRowOfPlane(buffer, plane),
                     static_cast<unsigned char*>(PixelBufferGetBaseAddressOfPlane(buffer, plane))};
}

// Maps destination points back to source points; false when t cannot be inverted.
bool invert(const AffineTransform& t, AffineTransform& out) {
    const double det = t.a * t.d - t.b * t.c;
    // A zero determinant flattens the plane, so no single source point exists; a non-finite one
    // would spread through every coefficient.
    if (det == 0.0 || !std::isfinite(det)) return false;
    out.a = t.d / det;
    out.b = -t.b / det;
    out.c = -t.c / det;
    out.d = t.a / det;
    // Chosen so that the forward translation maps back to the origin: for scale 2 and tx 10, a is
    // 0.5 and tx is -(0.5 * 10) = -5, so 10 goes to 0.
    out.tx = -(out.a * t.tx + out.c * t.ty);
    out.ty = -(out.b * t.tx + out.d * t.ty);
    return true;
}

// Nearest-sample resampling of one plane; `forward` maps source plane
// coordinates to destination plane coordinates (y up, origin bottom-left).
void renderPlane(const PlaneView& src, const PlaneView& dst, size_t sampleBytes, const AffineTransform& forward,
                 const unsigned char* fill) {
    AffineTransform inverse;
    const bool invertible = invert(forward, inverse);
    for (long row = 0; row < dst.height; ++row) {
        unsigned char* out = dst.address + static_cast<size_t>(row) * dst.bytesPerRow;
        // Rows are stored top first while y points up, and samples sit at pixel centres: with
        // height 4, row 0 has y = 3.5 and row 3 has y = 0.5.
        const double y = static_cast<double>(dst.height - row) - 0.5;
        for (long col = 0; col < dst.width; ++col, out += sampleBytes) {
            if (invertible) {
                const Point s = affineTransformApply(inverse, Point{static_cast<double>(col) + 0.5, y});
                const double fx = std::floor(s.x);
                const double fy = std::floor(s.y);
                // The range test is done on doubles, before any conversion to an integer, so huge
                // values are rejected while still representable. NaN fails the comparisons too and
                // ends in the fill.
                if (fx >= 0.0 && fy >= 0.0 && fx < static_cast<double>(src.width) &&
                    fy < static_cast<double>(src.height)) {
                    // Flips back to storage order: with height 4, fy = 3 is row 0.
                    const size_t srcRow = static_cast<size_t>(src.height - 1 - static_cast<long>(fy));
                    const unsigned char* in =
                        src.address + srcRow * src.bytesPerRow + static_cast<size_t>(fx) * sampleBytes;
                    std::memcpy(out, in, sampleBytes);
                    continue;
                }
            }
            // Reached for points outside the source, and for the whole plane when the transform
            // has no inverse.
            std::memcpy(out, fill, sampleBytes);
        }
    }
}

} // namespace

Image::~Image() { PixelBufferRelease(mBuffer); }

// Copies share the pixels: only the reference is retained, so writes to the buffer show in every
// copy.
Image::Image(const Image& other) : mBuffer(PixelBufferRetain(other.mBuffer)), mTransform(other.mTransform) {}

Image& Image::operator=(const Image& other) {
    if (this != &other) {
        PixelBuffer* old = mBuffer;
        // The new buffer is retained before the old one is released, so a buffer held by both
        // images keeps a reference throughout.
        mBuffer = PixelBufferRetain(other.mBuffer);
        mTransform = other.mTransform;
        PixelBufferRelease(old);
    }
    return *this;
}

Image Image::withPixelBuffer(PixelBuffer* buffer) {
    Image image;
    image.mBuffer = PixelBufferRetain(buffer);
    return image;
}

Image Image::byApplyingTransform(const AffineTransform& t) const {
    Image image(*this);
    // The new transform applies after those already collected, so the order of calls matters.
    image.mTransform = affineTransformConcat(mTransform, t);
    return image;
}

int ImageContext::render(const Image& image, PixelBuffer* destination) {
    PixelBuffer* source = image.pixelBuffer();
    // Rendering in place is refused because samples still to be read would already be overwritten.
    if (!source || !destination || source == destination) return kPixelBufferInvalidArgument;
    const PixelFormat format = PixelBufferGetPixelFormatType(source);
    // Samples are copied without range conversion, so both buffers must have the same one of the
    // two formats.
    if ((format != kPixelFormat420f && format != kPixelFormat420v) ||
        PixelBufferGetPixelFormatType(destination) != format) {
        return kPixelBufferUnsupportedFormat;
    }

    const AffineTransform& t = image.transform();
    // Black at the buffer's range: 0 full, 16 video.
    static const unsigned char kBlackFullLuma[1] = {0};
    static const unsigned char kBlackVideoLuma[1] = {16};
    static const unsigned char kBlackChroma[2] = {128, 128};
    const PlaneView srcLuma = planeView(source, 0);
    const PlaneView dstLuma = planeView(destination, 0);
    renderPlane(srcLuma, dstLuma, 1, t, format == kPixelFormat420v ? kBlackVideoLuma : kBlackFullLuma);

    // The chroma plane is the same picture at its own resolution: the same
    // linear part, the translation scaled to the destination's chroma size
    // (so whole turns land exactly on chroma samples, odd sizes included).
    const PlaneView srcChroma = planeView(source, 1);
    const PlaneView dstChroma = planeView(destination, 1);
    AffineTransform chroma = t;
    // For a half turn of a 5-wide picture tx is 5; if its chroma plane is 3 wide, this gives 5 * 3
    // / 5 = 3, whereas plain halving would give 2.5 and shift the colour.
    chroma.tx = t.tx * static_cast<double>(dstChroma.width) / static_cast<double>(dstLuma.width);
    chroma.ty = t.ty * static_cast<double>(dstChroma.height) / static_cast<double>(dstLuma.height);
    renderPlane(srcChroma, dstChroma, 2, chroma, kBlackChroma);

    // Counts completed renders only; relaxed order is enough for a count that publishes no other
    // data.
    mRenders.fetch_add(1, std::memory_order_relaxed);
    return kPixelBufferSuccess;
}

} // namespace corevideo
} // namespace zvplatform
