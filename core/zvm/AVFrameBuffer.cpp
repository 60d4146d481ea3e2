/*
 * Stores the properties of decoded audio and picture buffers in plain members and serves them by
 * numeric key. The setters and getters look the key up in a switch that yields a member; a key
 * without a case goes on to AVBuffer, so both levels act as one key space. Cloning reads the
 * source through its virtual getters, not its members, so the source may be another kind of
 * buffer. No lock is taken here, so threads sharing a buffer must order their accesses.
 */
#include "core/zvm/AVFrameBuffer.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "core/zvm/AVValue.h"

namespace com {
namespace xq {
namespace zvm {

namespace {
// The 64-bit counterpart of -1, passed as the default when a clone source has no such value; a
// real time of 0 stays distinct from it.
constexpr unsigned long long kMissing64 = static_cast<unsigned long long>(-1);
} // namespace

// ------------------------------------------------------------------- PCMBuffer

PCMBuffer::PCMBuffer() : AVBuffer(kBufferAudio), mSampleFormat(AV_SAMPLE_FMT_NONE) {}

PCMBuffer::~PCMBuffer() = default;

// The one place where integer keys meet members, shared by setter, getter and cloneFrom(). The
// pointer leads into this object; null means the key is not an integer key of this class.
int32_t* PCMBuffer::intField(int key) {
    switch (valueKey(key)) {
    case 284: return &mFrameChanged;
    case 2: return &mStreamType;
    case 3: return &mStreamIndex;
    case 65: return &mSampleRate;
    case 54: return &mChannels;
    case 53: return &mSamplesPerFrame;
    case 52: return &mSampleFormat;
    case 96: return &mSerial;
    case 251: return &mValue251;
    case 74: return &mFrameSize;
    default: return nullptr;
    }
}

int PCMBuffer::setIntValue(int key, int value) {
    if (int32_t* field = intField(key)) {
        *field = value;
        return 0;
    }
    return AVBuffer::setIntValue(key, value);
}

int PCMBuffer::getIntValue(int key, int defaultValue) const {
    if (const int32_t* field = intField(key)) return *field;
    // Readable as an int but not writable as one, since intField() has no case 67. A time of
    // 4294967301 (2^32 + 5) reads as 5 here.
    if (valueKey(key) == 67) return static_cast<int>(static_cast<uint32_t>(mPts));
    return AVBuffer::getIntValue(key, defaultValue);
}

int PCMBuffer::setInt64Value(int key, unsigned long long value) {
    switch (valueKey(key)) {
    case 67: mPts = value; return 0;
    case 76: mDuration = value; return 0;
    default: return AVBuffer::setInt64Value(key, value);
    }
}

unsigned long long PCMBuffer::getInt64Value(int key, unsigned long long defaultValue) const {
    switch (valueKey(key)) {
    case 67: return mPts;
    case 76: return mDuration;
    default: return AVBuffer::getInt64Value(key, defaultValue);
    }
}

long PCMBuffer::getPtrValue(int key) const {
    if (valueKey(key) == 266) return reinterpret_cast<long>(getData());
    return AVBuffer::getPtrValue(key);
}

void PCMBuffer::cloneFrom(AVBuffer* src) {
    if (!src || src == this) return;
    AVBuffer::cloneFrom(src);
    // The result of intField() is dereferenced unchecked, so a key may be added to this list only
    // if the switch has a case for it.
    for (int key : {2, 3, 65, 54, 53, 52, 96, 251}) *intField(key) = src->getIntValue(key, -1);
    mPts = src->getInt64Value(67, kMissing64);
    mDuration = src->getInt64Value(76, kMissing64);
    mFrameChanged = src->getIntValue(284, -1);
    mFrameSize = src->getIntValue(74, -1);
}

// ------------------------------------------------------------------- YUVBuffer

YUVBuffer::YUVBuffer() : AVBuffer(kBufferVideo) {}

YUVBuffer::~YUVBuffer() = default;

int32_t* YUVBuffer::intField(int key) {
    switch (valueKey(key)) {
    case 70: return &mArea[0];
    case 71: return &mArea[1];
    case 72: return &mArea[2];
    case 73: return &mArea[3];
    case 790: return &mValue790;
    case 15: return &mWidth;
    case 16: return &mHeight;
    case 35: return &mRotation;
    case 2: return &mStreamType;
    case 34: return &mPixelFormat;
    case 96: return &mSerial;
    case 3: return &mStreamIndex;
    case 251: return &mValue251;
    case 346: return &mValue346;
    case 934: return &mValue934;
    default: return nullptr;
    }
}

// Key 67 is found only through the 64-bit calls: unlike PCMBuffer, getIntValue(67) goes to the
// base class.
uint64_t* YUVBuffer::int64Field(int key) {
    switch (valueKey(key)) {
    case 67: return &mPts;
    case 900: return &mValue900;
    case 76: return &mDuration;
    default: return nullptr;
    }
}

int YUVBuffer::setIntValue(int key, int value) {
    if (int32_t* field = intField(key)) {
        *field = value;
        return 0;
    }
    return AVBuffer::setIntValue(key, value);
}

int YUVBuffer::getIntValue(int key, int defaultValue) const {
    if (const int32_t* field = intField(key)) return *field;
    return AVBuffer::getIntValue(key, defaultValue);
}

int YUVBuffer::setInt64Value(int key, unsigned long long value) {
    if (uint64_t* field = int64Field(key)) {
        *field = value;
        return 0;
    }
    return AVBuffer::setInt64Value(key, value);
}

unsigned long long YUVBuffer::getInt64Value(int key, unsigned long long defaultValue) const {
    if (const uint64_t* field = int64Field(key)) return *field;
    return AVBuffer::getInt64Value(key, defaultValue);
}

void YUVBuffer::cloneFrom(AVBuffer* src) {
    if (!src || src == this) return;
    // The keys below are copied whatever the base class did with the data block.
    AVBuffer::cloneFrom(src);
    for (int key : {70, 71, 72, 73, 15, 16, 35, 2, 3}) *intField(key) = src->getIntValue(key, -1);
    // The current value serves as the default and is read before the assignment, which is why this
    // key stands outside the list above.
    mPixelFormat = src->getIntValue(34, mPixelFormat);
    mSerial = src->getIntValue(96, -1);
    mValue251 = src->getIntValue(251, -1);
    mPts = src->getInt64Value(67, kMissing64);
    mDuration = src->getInt64Value(76, kMissing64);
    mValue346 = src->getIntValue(346, -1);
    mValue790 = src->getIntValue(790, -1);
    mValue900 = src->getInt64Value(900, kMissing64);
    mValue934 = src->getIntValue(934, -1);
}

} // namespace zvm
} // namespace xq
} // namespace com
