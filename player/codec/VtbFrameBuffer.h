#pragma once

#include <cstdint>

#include "core/zvm/AVFrameBuffer.h"
#include "platform/corevideo/PixelBuffer.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// A picture of the hardware decoder: a video buffer (type 1) whose data is
// a decoded pixel buffer, set with setRefData(pixelBuffer, 0x1ffffff1) (the
// tag becomes the size, as for FFmpeg frames) and answered as pointer key
// 221; a second pixel buffer under pointer key 1210. Keys besides
// YUVBuffer's: 75 flags, 284 format-change result. The pixel format (34)
// starts at 17 (bi-planar 8-bit 4:2:0).
//
// Ownership: the buffer holds one retain on each pixel buffer it carries:
// setRefData adopts the caller's retain (no new one), and giveBack(),
// setRefData(null, ...) and the destructor release them. giveBack() then
// hands the buffer to its recycler (the codecer's pool), or deletes it
// without one. Owned like any buffer: one owner at a time, no lock.
class VtbFrameBuffer : public YUVBuffer {
public:
    static constexpr unsigned long kPictureTag = 0x1ffffff1;

    VtbFrameBuffer();
    ~VtbFrameBuffer() override;

    int setIntValue(int key, int value) override;
    int getIntValue(int key, int defaultValue) const override;
    int setPtrValue(int key, long value) override;
    long getPtrValue(int key) const override;
    // Adopts block (a pixel buffer, or null) and n as the size; releases the
    // picture held before. Null also releases the second picture.
    int setRefData(unsigned char* block, unsigned long n) override;
    int giveBack() override;
    unsigned char* getMutData() override;
    const unsigned char* getData() const override;

    zvplatform::corevideo::PixelBuffer* pixelBuffer() const { return mPicture; }

private:
    void releasePictures();

    zvplatform::corevideo::PixelBuffer* mPicture = nullptr; // one retain
    int32_t mFormatChange = 0;                               // key 284
    int32_t mFlags = 0;                                      // key 75
    zvplatform::corevideo::PixelBuffer* mSecond = nullptr;  // key 1210, one retain
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
