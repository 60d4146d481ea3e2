#pragma once

#include <cstdint>

#include "core/zvm/AVBuffer.h"

namespace com {
namespace xq {
namespace zvm {

// A decoded audio frame: a buffer of type 2 whose data block holds the
// samples. Keys (low 16 bits), values at construction:
//   ints   2 stream type -1, 3 stream index -1, 65 sample rate 0,
//          54 channels 0, 53 samples per frame 0, 52 sample format none,
//          96 serial -1, 251 0, 284 frame changed 0, 74 frame size -1
//   64-bit 67 presentation time 0 (getIntValue(67): its low 32 bits),
//          76 duration 0
//   ptr    266 the data block, read only
// clone() and cloneTo() are AVBuffer's: they carry the data, not the keys.
// Owned like any buffer: its holder ends it with giveBack().
class PCMBuffer : public AVBuffer {
public:
    PCMBuffer();
    ~PCMBuffer() override;

    int setIntValue(int key, int value) override;
    int setInt64Value(int key, unsigned long long value) override;
    int getIntValue(int key, int defaultValue) const override;
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    long getPtrValue(int key) const override;

    // Copies the data (same buffer type only) and then every key, a key
    // that `src` does not answer becoming -1.
    void cloneFrom(AVBuffer* src) override;

private:
    int32_t* intField(int key);
    const int32_t* intField(int key) const { return const_cast<PCMBuffer*>(this)->intField(key); }

    uint64_t mPts = 0;
    int32_t mFrameChanged = 0;
    uint64_t mDuration = 0;
    int32_t mStreamType = -1;
    int32_t mStreamIndex = -1;
    int32_t mSampleRate = 0;
    int32_t mChannels = 0;
    int32_t mSamplesPerFrame = 0;
    int32_t mSampleFormat; // FFmpeg's sample formats
    int32_t mSerial = -1;
    int32_t mValue251 = 0;
    int32_t mFrameSize = -1;
};

// A decoded picture: a buffer of type 1 whose data block holds the planes as
// their producer laid them out. Keys (low 16 bits), all 0 at construction
// except 900 and 934 (-1):
//   ints   70-73 picture area, 790, 15 width, 16 height, 35 rotation,
//          2 stream type, 34 pixel format (the player's code), 96 serial,
//          3 stream index, 251, 346, 934
//   64-bit 67 presentation time, 900, 76 duration
// clone() and cloneTo() are AVBuffer's: they carry the data, not the keys.
// Owned like any buffer: its holder ends it with giveBack().
class YUVBuffer : public AVBuffer {
public:
    YUVBuffer();
    ~YUVBuffer() override;

    int setIntValue(int key, int value) override;
    int setInt64Value(int key, unsigned long long value) override;
    int getIntValue(int key, int defaultValue) const override;
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;

    // Copies the data (same buffer type only) and then every key, a key
    // that `src` does not answer becoming -1; a missing pixel format keeps
    // this buffer's own.
    void cloneFrom(AVBuffer* src) override;

private:
    int32_t* intField(int key);
    const int32_t* intField(int key) const { return const_cast<YUVBuffer*>(this)->intField(key); }
    uint64_t* int64Field(int key);
    const uint64_t* int64Field(int key) const { return const_cast<YUVBuffer*>(this)->int64Field(key); }

    int32_t mArea[4] = {0, 0, 0, 0}; // keys 70 to 73
    uint64_t mPts = 0;
    int32_t mValue790 = 0;
    uint64_t mValue900 = static_cast<uint64_t>(-1);
    uint64_t mDuration = 0;
    int32_t mWidth = 0;
    int32_t mHeight = 0;
    int32_t mRotation = 0;
    int32_t mStreamType = 0;
    int32_t mPixelFormat = 0; // the player's pixel-format code, not FFmpeg's
    int32_t mSerial = 0;
    int32_t mStreamIndex = 0;
    int32_t mValue251 = 0;
    int32_t mValue346 = 0;
    int32_t mValue934 = -1;
};

} // namespace zvm
} // namespace xq
} // namespace com
