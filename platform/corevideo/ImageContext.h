#pragma once

#include <atomic>
#include <cstdint>

#include "platform/corevideo/AffineTransform.h"
#include "platform/corevideo/PixelBuffer.h"

namespace zvplatform {
namespace corevideo {

// A pixel buffer seen through an affine transform, in coordinates whose
// origin is the buffer's bottom-left corner and whose y axis points up; the
// buffer covers [0, width] x [0, height] before the transform. Holds one
// reference to the buffer.
class Image {
public:
    Image() = default;
    ~Image();
    Image(const Image& other);
    Image& operator=(const Image& other);

    static Image withPixelBuffer(PixelBuffer* buffer);
    // This image, then t.
    Image byApplyingTransform(const AffineTransform& t) const;

    PixelBuffer* pixelBuffer() const { return mBuffer; }
    const AffineTransform& transform() const { return mTransform; }

private:
    PixelBuffer* mBuffer = nullptr;
    AffineTransform mTransform;
};

// Renders images into pixel buffers. Rendering keeps no state between calls,
// so one context may render on several threads at once.
class ImageContext {
public:
    ImageContext() = default;
    ImageContext(const ImageContext&) = delete;
    ImageContext& operator=(const ImageContext&) = delete;

    // Fills `destination` with the image: each destination pixel takes the
    // nearest source sample under its centre (both planes alike), black of
    // the buffer's range where the image does not reach. Source and
    // destination must be different buffers of one format, "420v" or "420f".
    // 0, or a PixelBufferResult.
    int render(const Image& image, PixelBuffer* destination);

    // How many renders completed (diagnostics).
    uint64_t renderCount() const { return mRenders.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> mRenders{0};
};

} // namespace corevideo
} // namespace zvplatform
