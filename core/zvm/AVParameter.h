#pragma once

#include <cstdint>

#include "core/zvm/AVBuffer.h"
#include "core/zvm/BaseRef.h"
#include "core/zvm/Strong.h"

namespace com {
namespace xq {
namespace zvm {

// Two 32-bit integers kept as one 8-byte value (time base, frame rate,
// aspect ratio): numerator first.
struct AVIntPair {
    int32_t num;
    int32_t den;
};
static_assert(sizeof(AVIntPair) == 8, "an int pair is read and written as 8 bytes");

// A counted stream description whose data block holds the codec's extra data.
//
// Ownership: a record has one owner at a time, and the count decides which.
//  - While no Strong holder has it (count 0) it is a plain buffer: whoever
//    received it ends it with giveBack() (back to its pool, or deleted).
//  - Once a holder has taken it (count > 0) the count owns it: giveBack()
//    does nothing, and the release of the last holder deletes it. The buffer pointer is then
//    borrowed: it is valid while a holder exists, and must not be used
//    (giveBack() included) after the last holder let go.
// A receiver that keeps a record takes its holder first and then gives the
// buffer back. Nobody deletes a record directly.
//
// Key 1179: the force flag (a decoder reopens its codec when it is set even
// if the extra data did not change).
class RefParameter : public AVBuffer, public BaseRef {
public:
    explicit RefParameter(int bufferType);
    ~RefParameter() override;

    int setIntValue(int key, int value) override;
    int getIntValue(int key, int defaultValue) const override;
    int giveBack() override;

    // True when both extra data blocks hold the same bytes (the keyed values
    // are not compared). False for a null `other` or when this record holds
    // no data block.
    bool isEqual(RefParameter* other);

private:
    int32_t mForce = 0;
};

// The description of one stream (key table in AVParameter.cpp). Keys are
// matched on their low 16 bits; keys it does not hold go to RefParameter.
class StreamParameter : public RefParameter {
public:
    StreamParameter(int bufferType, int streamType);
    ~StreamParameter() override;

    int setValue(int key, const void* data, unsigned long size) override;
    int setIntValue(int key, int value) override;
    int setInt64Value(int key, unsigned long long value) override;
    int setStrong(int key, const Strong<BaseRef>& object) override;
    int getValue(int key, void* out, unsigned long size) const override;
    int getIntValue(int key, int defaultValue) const override;
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    long getPtrValue(int key) const override;
    int getStrong(int key, Strong<BaseRef>& out) const override;

    AVBuffer* clone() override;
    void cloneFrom(AVBuffer* src) override;

protected:
    // The 8-byte value of a key of this class, or null.
    AVIntPair* pairField(int key);

private:
    int32_t mStreamType;
    int32_t mStreamIndex = 0;
    int32_t mCtlCode = 14; // new stream parameters
    int32_t mCodecId = -1; // the player's codec numbering
    int32_t mBitsPerRawSample = 0;
    int32_t mBitsPerCodedSample = 0;
    int32_t mProfile = 0;
    int32_t mLevel = 0;
    int32_t mFrameSize = 0;
    int32_t mBlockAlign = 0;
    uint64_t mFrameDurationMs = 0;
    uint64_t mDurationMs = 0;
    uint64_t mStartTimeMs = 0;
    uint64_t mBitRate = 0;
    int32_t mFrameCount = 0;
    AVIntPair mTimeBase{0, 0};
    AVIntPair mPairTwo{0, 0};
    Strong<RefStr> mCodecName;
    AVIntPair mFrameRate{0, 0};
};

// An audio stream: buffer type 0, stream type 1, frame rate 44100/1.
class AudioParameter : public StreamParameter {
public:
    AudioParameter();
    ~AudioParameter() override;

    int setIntValue(int key, int value) override;
    int getIntValue(int key, int defaultValue) const override;

    AVBuffer* clone() override;
    void cloneFrom(AVBuffer* src) override;

private:
    int32_t mSampleFormat;    // FFmpeg's sample formats
    int32_t mSampleRate = 0;
    int32_t mChannels = 0;
    int32_t mChannelValue = 0; // key 55, copied by the audio decoder
    int32_t mSamplesPerFrame = 0;
    int32_t mValue251 = 0;     // read and cloned only
    int32_t mFlag234 = 1;
};

// A video stream: buffer type 0, stream type 0, frame rate 25/1.
class VideoParameter : public StreamParameter {
public:
    VideoParameter();
    ~VideoParameter() override;

    int setValue(int key, const void* data, unsigned long size) override;
    int setIntValue(int key, int value) override;
    int setPtrValue(int key, long value) override;
    int getValue(int key, void* out, unsigned long size) const override;
    int getIntValue(int key, int defaultValue) const override;
    long getPtrValue(int key) const override;

    AVBuffer* clone() override;
    void cloneFrom(AVBuffer* src) override;

private:
    // The int field of a key of this class, or null.
    int32_t* intField(int key);
    const int32_t* intField(int key) const { return const_cast<VideoParameter*>(this)->intField(key); }

    AVIntPair mAspect{0, 0}; // key 241; 176 is num, 175 den
    int32_t mGeometry21 = 0;
    int32_t mGeometry22 = 0;
    int32_t mRotation = 0;
    int32_t mValue125 = 0;
    int32_t mSpherical = 0;
    int32_t mWidth = 0;
    int32_t mHeight = 0;
    int32_t mPixelFormat = 0; // the player's pixel-format code, not FFmpeg's
    int32_t mArea[4] = {0, 0, 0, 0}; // keys 70 to 73
    int32_t mColorSpace;
    int32_t mColorPrimaries;
    int32_t mColorTransfer;
    int32_t mValue1142 = 0;
    int32_t mFlag234 = 1;
    int32_t mValue27 = 0;
    int32_t mValue28 = 0;
    int32_t mValue905 = 0;
    int32_t mInterlaced = 0;
    long mSideData29 = 0; // key 799, not owned
    long mPointer223 = 0; // not owned
};

// The base player's summary of the latest stream parameters of one kind,
// refreshed with cloneFrom. A plain buffer of type 0.
class PlayerParameter : public AVBuffer {
public:
    PlayerParameter();
    ~PlayerParameter() override;

    int setIntValue(int key, int value) override;
    int getIntValue(int key, int defaultValue) const override;
    void cloneFrom(AVBuffer* src) override;

private:
    int32_t* intField(int key);
    const int32_t* intField(int key) const { return const_cast<PlayerParameter*>(this)->intField(key); }

    int32_t mGeometry21 = -1;
    int32_t mGeometry22 = -1;
    int32_t mValue125 = 0;
    int32_t mSpherical = 0;
    int32_t mSampleFormat;
    int32_t mSampleRate = 0;
    int32_t mChannels = 0;
    int32_t mSamplesPerFrame = 0;
};

} // namespace zvm
} // namespace xq
} // namespace com
