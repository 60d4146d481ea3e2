/*
 * Lets a decoded pixel buffer travel through the pipeline as an ordinary video buffer, by keeping
 * its address where other buffers keep bytes. A picture comes in through setRefData or pointer key
 * 221 and goes out through getData, getMutData or getPtrValue, which share mPicture. Keys not
 * handled here fall through to YUVBuffer.
 */
#include "player/codec/VtbFrameBuffer.h"

#include <algorithm>

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace cv = zvplatform::corevideo;

namespace {

enum : int {
    kKeyPixelFormat = 34,
    kKeyFlags = 75,
    kKeyPixelBuffer = 221,
    kKeyFormatChange = 284,
    kKeySecondPixelBuffer = 1210,
};

constexpr int kPixelFormatNv12 = 17;

} // namespace

VtbFrameBuffer::VtbFrameBuffer() { YUVBuffer::setIntValue(kKeyPixelFormat, kPixelFormatNv12); }

VtbFrameBuffer::~VtbFrameBuffer() { releasePictures(); }

void VtbFrameBuffer::releasePictures() {
    cv::PixelBufferRelease(mPicture);
    // Cleared at once, because giveBack and the destructor may both run this and a retain must be
    // dropped a single time.
    mPicture = nullptr;
    cv::PixelBufferRelease(mSecond);
    mSecond = nullptr;
}

int VtbFrameBuffer::setIntValue(int key, int value) {
    switch (valueKey(key)) {
    case kKeyFlags:
        mFlags = value;
        return 0;
    case kKeyFormatChange:
        mFormatChange = value;
        return 0;
    default:
        return YUVBuffer::setIntValue(key, value);
    }
}

int VtbFrameBuffer::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
    case kKeyFlags:
        return mFlags;
    case kKeyFormatChange:
        return mFormatChange;
    default:
        return YUVBuffer::getIntValue(key, defaultValue);
    }
}

int VtbFrameBuffer::setPtrValue(int key, long value) {
    auto* picture = reinterpret_cast<cv::PixelBuffer*>(value);
    switch (valueKey(key)) {
    case kKeyPixelBuffer:
        // Setting the picture already held is a no-op: releasing it first could free the object
        // about to be stored. A new pointer's retain is taken over, as in setRefData.
        if (picture != mPicture) {
            cv::PixelBufferRelease(mPicture);
            mPicture = picture;
        }
        return 0;
    case kKeySecondPixelBuffer:
        if (picture != mSecond) {
            cv::PixelBufferRelease(mSecond);
            mSecond = picture;
        }
        return 0;
    default:
        return YUVBuffer::setPtrValue(key, value);
    }
}

long VtbFrameBuffer::getPtrValue(int key) const {
    switch (valueKey(key)) {
    case kKeyPixelBuffer:
        return reinterpret_cast<long>(mPicture);
    case kKeySecondPixelBuffer:
        return reinterpret_cast<long>(mSecond);
    default:
        return YUVBuffer::getPtrValue(key);
    }
}

int VtbFrameBuffer::setRefData(unsigned char* block, unsigned long n) {
    auto* picture = reinterpret_cast<cv::PixelBuffer*>(block);
    if (!picture) {
        releasePictures();
    } else if (picture != mPicture) {
        cv::PixelBufferRelease(mPicture);
        mPicture = picture;
    }
    mSize = n;
    mCapacity = n;
    // A smaller new size pulls the offset back, so mOffset stays at or below mSize.
    mOffset = std::min(mOffset, mSize);
    return 0;
}

int VtbFrameBuffer::giveBack() {
    // The pictures go before the base call, since that may recycle or delete this object and no
    // member may be touched afterwards.
    releasePictures();
    mSize = 0;
    mCapacity = 0;
    mOffset = 0;
    return YUVBuffer::giveBack();
}

unsigned char* VtbFrameBuffer::getMutData() { return reinterpret_cast<unsigned char*>(mPicture); }

const unsigned char* VtbFrameBuffer::getData() const { return reinterpret_cast<const unsigned char*>(mPicture); }

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
