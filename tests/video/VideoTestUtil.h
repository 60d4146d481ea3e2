/*
 * Helpers for video tests: owning pointers that release pixel buffers and pools, a buffer factory,
 * access to plane rows, and a fake frame. A test makes a buffer, fills it through its row
 * pointers, and attaches it to a TestFrame, which hands the address back through getPtrValue. The
 * frame only borrows the buffer, so the owning pointer must outlive its use.
 */
#pragma once

#include <map>
#include <memory>

#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVValue.h"
#include "platform/corevideo/PixelBuffer.h"

namespace zvtest {

namespace cv = zvplatform::corevideo;

struct PixelBufferReleaser {
    void operator()(cv::PixelBuffer* pb) const { cv::PixelBufferRelease(pb); }
};
// Owns one reference to a pixel buffer.
using PixelBufferPtr = std::unique_ptr<cv::PixelBuffer, PixelBufferReleaser>;

struct PoolReleaser {
    void operator()(cv::PixelBufferPool* pool) const { cv::PixelBufferPoolRelease(pool); }
};
using PixelBufferPoolPtr = std::unique_ptr<cv::PixelBufferPool, PoolReleaser>;

inline PixelBufferPtr makePixelBuffer(int width, int height) {
    cv::PixelBuffer* pb = nullptr;
    cv::PixelBufferCreate(width, height, cv::kPixelFormat420f, &pb);
    return PixelBufferPtr(pb);
}

inline unsigned char* planeRow(cv::PixelBuffer* pb, size_t plane, size_t row) {
    // Steps by the plane's own bytes per row, not its width, since rows may end in padding.
    return static_cast<unsigned char*>(cv::PixelBufferGetBaseAddressOfPlane(pb, plane)) +
           row * cv::PixelBufferGetBytesPerRowOfPlane(pb, plane);
}

// A buffer that answers the integer and pointer keys a test gives it.
class TestFrame : public com::xq::zvm::AVBuffer {
public:
    explicit TestFrame(int type = com::xq::zvm::kBufferVideo) : AVBuffer(type) {}

    int getIntValue(int key, int defaultValue) const override {
        // Lookup uses the result of valueKey(key), so a test must fill the maps under that result.
        const auto it = ints.find(com::xq::zvm::valueKey(key));
        return it == ints.end() ? defaultValue : it->second;
    }
    long getPtrValue(int key) const override {
        const auto it = ptrs.find(com::xq::zvm::valueKey(key));
        return it == ptrs.end() ? 0 : it->second;
    }

    std::map<int, int> ints;
    std::map<int, long> ptrs;
};

// A video frame carrying a pixel buffer at key 221 (not owned).
inline void attachPixelBuffer(TestFrame& frame, cv::PixelBuffer* pb) {
    // A second call replaces the earlier address without releasing it.
    frame.ptrs[221] = reinterpret_cast<long>(pb);
}

}  // namespace zvtest
