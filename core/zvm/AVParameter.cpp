/*
 * Implements the parameter records that travel as control buffers, with their fields read and
 * written by integer key. A setter or getter matches the result of valueKey against its own
 * class's keys and hands what it does not know to its base class with the key exactly as received,
 * ending at AVBuffer. Copies run the other way round: cloneFrom lets the base copy first, then
 * asks the source for the class's own keys through its getters, so the source need not be of the
 * same class. The audio and video records add their fields to a shared stream record, while the
 * player's record builds on AVBuffer directly.
 */
#include "core/zvm/AVParameter.h"

#include "core/zvm/AVControlBuffer.h"

#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include "core/zvm/AVValue.h"

namespace com {
namespace xq {
namespace zvm {

namespace {

// Accepts exactly one pair: another size, null data or a null field gives -1 and leaves the field
// as it was. The bytes are copied with memcpy, so the caller's data needs no particular alignment.
int setPair(AVIntPair* field, const void* data, unsigned long size) {
    if (!field) return -1;
    if (!data || size != sizeof(AVIntPair)) return -1;
    std::memcpy(field, data, sizeof(AVIntPair));
    return 0;
}

// On -1 nothing is written to out. StreamParameter::cloneFrom relies on this, since it passes its
// own fields as out and ignores the result.
int getPair(const AVIntPair* field, void* out, unsigned long size) {
    if (!field) return -1;
    if (!out || size != sizeof(AVIntPair)) return -1;
    std::memcpy(out, field, sizeof(AVIntPair));
    return 0;
}

// The result points into the object itself, so it is good only while that object lives, and later
// changes to the pair show through it.
long addressOf(const void* p) { return reinterpret_cast<long>(p); }

} // namespace

// ---------------------------------------------------------------- RefParameter

RefParameter::RefParameter(int bufferType) : AVBuffer(bufferType) {}

RefParameter::~RefParameter() = default;

// Key 1179 is kept in the record itself; other keys go to AVBuffer.
int RefParameter::setIntValue(int key, int value) {
    if (valueKey(key) == 1179) {
        mForce = value;
        return 0;
    }
    return AVBuffer::setIntValue(key, value);
}

int RefParameter::getIntValue(int key, int defaultValue) const {
    if (valueKey(key) == 1179) return mForce;
    return AVBuffer::getIntValue(key, defaultValue);
}

int RefParameter::giveBack() {
    // A held record belongs to its holders; see the header.
    if (refCount() > 0) return 0;
    // Reached only when the count is not above zero, so no counted holder loses the record by it.
    return AVBuffer::giveBack();
}

// Compares the payload bytes only; fields reached by key, such as 1179, play no part. A record
// without a data block equals nothing, not even itself, because that test comes before the sizes
// are looked at.
bool RefParameter::isEqual(RefParameter* other) {
    if (!other) return false;
    const unsigned char* mine = getData();
    if (!mine) return false;
    const unsigned long size = getSize();
    if (other->getSize() != size) return false;
    // Two empty payloads are equal. This is decided before the other block is fetched, so an empty
    // record without a block still matches here.
    if (size == 0) return true;
    const unsigned char* theirs = other->getData();
    if (!theirs) return false;
    // Never compare past either allocated block.
    if (size > getCapacity() || size > other->getCapacity()) return false;
    return std::memcmp(mine, theirs, size) == 0;
}

// ------------------------------------------------------------- StreamParameter

StreamParameter::StreamParameter(int bufferType, int streamType)
    : RefParameter(bufferType), mStreamType(streamType) {}

StreamParameter::~StreamParameter() { mCodecName.drop(); }

// Null means that the key names no pair. The callers take it as the sign to ask the base class, so
// a new pair key needs a case here and nothing more for set, get and address; cloneFrom needs its
// own line.
AVIntPair* StreamParameter::pairField(int key) {
    switch (valueKey(key)) {
    case 41: return &mTimeBase;
    case 42: return &mPairTwo;
    case 39: return &mFrameRate;
    default: return nullptr;
    }
}

int StreamParameter::setValue(int key, const void* data, unsigned long size) {
    // Once the key matches, the result of setPair is final: a wrong size returns -1 and the base
    // class is not tried.
    if (AVIntPair* field = pairField(key)) return setPair(field, data, size);
    return RefParameter::setValue(key, data, size);
}

int StreamParameter::getValue(int key, void* out, unsigned long size) const {
    // The cast is there only because pairField is not const; the field is just read through the
    // const pointer.
    if (const AVIntPair* field = const_cast<StreamParameter*>(this)->pairField(key)) return getPair(field, out, size);
    return RefParameter::getValue(key, out, size);
}

// For keys 41, 42 and 39 this gives the address of the pair instead of a stored pointer value.
long StreamParameter::getPtrValue(int key) const {
    if (const AVIntPair* field = const_cast<StreamParameter*>(this)->pairField(key)) return addressOf(field);
    return RefParameter::getPtrValue(key);
}

// The switch only picks the field and the single assignment below does the write. A key without a
// case leaves through the default branch, so field is never null at that assignment.
int StreamParameter::setIntValue(int key, int value) {
    int32_t* field = nullptr;
    switch (valueKey(key)) {
    case 2: field = &mStreamType; break;
    case 3: field = &mStreamIndex; break;
    case 98: field = &mCtlCode; break;
    case 5: field = &mCodecId; break;
    case 139: field = &mBitsPerRawSample; break;
    case 140: field = &mBitsPerCodedSample; break;
    case 36: field = &mProfile; break;
    case 43: field = &mLevel; break;
    case 74: field = &mFrameSize; break;
    case 141: field = &mBlockAlign; break;
    case 265: field = &mFrameCount; break;
    default: return RefParameter::setIntValue(key, value);
    }
    *field = value;
    return 0;
}

int StreamParameter::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
    case 2: return mStreamType;
    case 3: return mStreamIndex;
    case 98: return mCtlCode;
    case 5: return mCodecId;
    case 139: return mBitsPerRawSample;
    case 140: return mBitsPerCodedSample;
    // Keys 36, 37 and 38 all read the same field, but setIntValue stores it under 36 only; a write
    // to 37 or 38 goes on to the base class.
    case 36:
    case 37:
    case 38: return mProfile;
    case 43: return mLevel;
    case 74: return mFrameSize;
    case 141: return mBlockAlign;
    case 265: return mFrameCount;
    default: return RefParameter::getIntValue(key, defaultValue);
    }
}

int StreamParameter::setInt64Value(int key, unsigned long long value) {
    switch (valueKey(key)) {
    case 76: mFrameDurationMs = value; return 0;
    case 51: mDurationMs = value; return 0;
    case 48: mStartTimeMs = value; return 0;
    case 44: mBitRate = value; return 0;
    default: return RefParameter::setInt64Value(key, value);
    }
}

unsigned long long StreamParameter::getInt64Value(int key, unsigned long long defaultValue) const {
    switch (valueKey(key)) {
    case 76: return mFrameDurationMs;
    case 51: return mDurationMs;
    case 48: return mStartTimeMs;
    case 44: return mBitRate;
    default: return RefParameter::getInt64Value(key, defaultValue);
    }
}

int StreamParameter::setStrong(int key, const Strong<BaseRef>& object) {
    if (valueKey(key) == 1085) {
        mCodecName.reset(object); // ignores its own holder
        return 0;
    }
    return RefParameter::setStrong(key, object);
}

int StreamParameter::getStrong(int key, Strong<BaseRef>& out) const {
    if (valueKey(key) == 1085) {
        out.reset(mCodecName);
        // The 0 says that the key is handled here, not that a name is present, so the caller has
        // to look at out.
        return 0;
    }
    return RefParameter::getStrong(key, out);
}

// Each stream class overrides this so that a copy made through a base pointer keeps its real
// class. The caller receives a raw pointer to a new object.
AVBuffer* StreamParameter::clone() {
    StreamParameter* copy = new StreamParameter(bufType(), mStreamType);
    copy->cloneFrom(this);
    return copy;
}

// Each integer is read with the field's present value as the default, so a source that answers
// with the default leaves the field unchanged. With a frame size of 1024 here and no key 74 in the
// source, the field stays 1024. A null source or the record itself changes nothing.
void StreamParameter::cloneFrom(AVBuffer* src) {
    if (!src || src == this) return;
    AVBuffer::cloneFrom(src);
    mDurationMs = src->getInt64Value(51, mDurationMs);
    mCodecId = src->getIntValue(5, mCodecId);
    mBitsPerRawSample = src->getIntValue(139, mBitsPerRawSample);
    mBitsPerCodedSample = src->getIntValue(140, mBitsPerCodedSample);
    mProfile = src->getIntValue(36, mProfile);
    mLevel = src->getIntValue(43, mLevel);
    mFrameSize = src->getIntValue(74, mFrameSize);
    mStartTimeMs = src->getInt64Value(48, mStartTimeMs);
    mBitRate = src->getInt64Value(44, mBitRate);
    // A source without the value answers -1 and leaves the field alone.
    src->getValue(41, &mTimeBase, sizeof(AVIntPair));
    src->getValue(42, &mPairTwo, sizeof(AVIntPair));
    src->getValue(39, &mFrameRate, sizeof(AVIntPair));
    mCtlCode = src->getIntValue(98, mCtlCode);
    mStreamIndex = src->getIntValue(3, mStreamIndex);
    // The type given at construction is replaced as well: an audio record starts with 1, but
    // reports 0 under key 2 after copying from a source that answers 0.
    mStreamType = src->getIntValue(2, mStreamType);
    mFrameDurationMs = src->getInt64Value(76, mFrameDurationMs);
    mFrameCount = src->getIntValue(265, mFrameCount);
    mBlockAlign = src->getIntValue(141, mBlockAlign);
    // A source without a name empties the holder. Packs that carry an object
    // answer every key with it, and carry no name.
    if (dynamic_cast<const AVCtlPack0*>(src)) {
        mCodecName.drop();
    } else {
        src->getStrong(1085, mCodecName);
    }
}

// -------------------------------------------------------------- AudioParameter

AudioParameter::AudioParameter() : StreamParameter(kBufferControl, 1), mSampleFormat(AV_SAMPLE_FMT_U8) {
    // For audio the rate pair starts at 44100/1. It is stored apart from the sample rate of key
    // 65, so setting that key leaves this pair alone.
    const AVIntPair rate{44100, 1};
    StreamParameter::setValue(39, &rate, sizeof(rate));
}

AudioParameter::~AudioParameter() = default;

int AudioParameter::setIntValue(int key, int value) {
    int32_t* field = nullptr;
    switch (valueKey(key)) {
    case 52: field = &mSampleFormat; break;
    case 65: field = &mSampleRate; break;
    case 54: field = &mChannels; break;
    case 55: field = &mChannelValue; break;
    case 53: field = &mSamplesPerFrame; break;
    case 234: field = &mFlag234; break;
    default: return StreamParameter::setIntValue(key, value);
    }
    *field = value;
    return 0;
}

int AudioParameter::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
    case 52: return mSampleFormat;
    case 65: return mSampleRate;
    case 54: return mChannels;
    case 55: return mChannelValue;
    case 53: return mSamplesPerFrame;
    // Key 251 can be read, but setIntValue has no case for it and passes it to the base class;
    // cloneFrom fills the field from the source.
    case 251: return mValue251;
    case 234: return mFlag234;
    default: return StreamParameter::getIntValue(key, defaultValue);
    }
}

AVBuffer* AudioParameter::clone() {
    AudioParameter* copy = new AudioParameter();
    copy->cloneFrom(this);
    return copy;
}

void AudioParameter::cloneFrom(AVBuffer* src) {
    // The base repeats this test, but its return ends only the base's part. Without the test here
    // a null source would be dereferenced by the reads below.
    if (!src || src == this) return;
    StreamParameter::cloneFrom(src);
    mSampleFormat = src->getIntValue(52, mSampleFormat);
    mSampleRate = src->getIntValue(65, mSampleRate);
    mChannels = src->getIntValue(54, mChannels);
    mChannelValue = src->getIntValue(55, mChannelValue);
    mSamplesPerFrame = src->getIntValue(53, mSamplesPerFrame);
    mValue251 = src->getIntValue(251, mValue251);
    mFlag234 = src->getIntValue(234, mFlag234);
}

// -------------------------------------------------------------- VideoParameter

VideoParameter::VideoParameter()
    : StreamParameter(kBufferControl, 0),
      mColorSpace(AVCOL_SPC_RGB),
      mColorPrimaries(AVCOL_PRI_RESERVED0),
      mColorTransfer(AVCOL_TRC_RESERVED0) {
    // The default rate is 25/1, that is 25 frames per second, until key 39 is set or copied.
    const AVIntPair rate{25, 1};
    StreamParameter::setValue(39, &rate, sizeof(rate));
}

VideoParameter::~VideoParameter() = default;

// One table serves setter, getter and cloneFrom, so they cannot disagree about which field a key
// means. Keys 176 and 175 reach the two halves of the aspect pair singly, while key 241 moves both
// in one call.
int32_t* VideoParameter::intField(int key) {
    switch (valueKey(key)) {
    case 176: return &mAspect.num;
    case 175: return &mAspect.den;
    case 21: return &mGeometry21;
    case 22: return &mGeometry22;
    case 35: return &mRotation;
    case 125: return &mValue125;
    case 144: return &mSpherical;
    case 15: return &mWidth;
    case 16: return &mHeight;
    case 34: return &mPixelFormat;
    case 70: return &mArea[0];
    case 71: return &mArea[1];
    case 72: return &mArea[2];
    case 73: return &mArea[3];
    case 205: return &mColorSpace;
    case 206: return &mColorPrimaries;
    case 207: return &mColorTransfer;
    case 1142: return &mValue1142;
    case 234: return &mFlag234;
    case 27: return &mValue27;
    case 28: return &mValue28;
    case 905: return &mValue905;
    case 25270: return &mInterlaced;
    default: return nullptr;
    }
}

// The player's looper updates fields (the size on a size change) while
// module threads read them: single words, each read and written atomically.
int VideoParameter::setIntValue(int key, int value) {
    if (int32_t* field = intField(key)) {
        // Relaxed order keeps each word whole but does not tie fields together. While a size goes
        // from 1280x720 to 1920x1080 in two calls, a reader may see 1920 with 720.
        __atomic_store_n(field, value, __ATOMIC_RELAXED);
        return 0;
    }
    return StreamParameter::setIntValue(key, value);
}

int VideoParameter::getIntValue(int key, int defaultValue) const {
    if (const int32_t* field = intField(key)) return __atomic_load_n(field, __ATOMIC_RELAXED);
    return StreamParameter::getIntValue(key, defaultValue);
}

int VideoParameter::setValue(int key, const void* data, unsigned long size) {
    if (valueKey(key) == 241) return setPair(&mAspect, data, size);
    return StreamParameter::setValue(key, data, size);
}

int VideoParameter::getValue(int key, void* out, unsigned long size) const {
    if (valueKey(key) == 241) return getPair(&mAspect, out, size);
    return StreamParameter::getValue(key, out, size);
}

// Both values are kept as plain numbers. The record does not own what they point to: its
// destructor releases nothing for them, and a clone carries the same addresses.
int VideoParameter::setPtrValue(int key, long value) {
    switch (valueKey(key)) {
    case 799: mSideData29 = value; return 0;
    case 223: mPointer223 = value; return 0;
    default: return StreamParameter::setPtrValue(key, value);
    }
}

long VideoParameter::getPtrValue(int key) const {
    switch (valueKey(key)) {
    case 799: return mSideData29;
    case 223: return mPointer223;
    case 241: return addressOf(&mAspect);
    default: return StreamParameter::getPtrValue(key);
    }
}

AVBuffer* VideoParameter::clone() {
    VideoParameter* copy = new VideoParameter();
    copy->cloneFrom(this);
    return copy;
}

void VideoParameter::cloneFrom(AVBuffer* src) {
    if (!src || src == this) return;
    StreamParameter::cloneFrom(src);
    // Every key listed here must have a case in intField, because the pointer is dereferenced
    // without a test. In turn, a field added to intField is copied only if its key is added to
    // this list.
    for (int key : {35, 144, 125, 15, 16, 34, 176, 175, 21, 22, 205, 206, 207, 1142, 70, 71, 72, 73, 234, 27, 28,
                    905, 25270}) {
        int32_t* field = intField(key);
        *field = src->getIntValue(key, *field);
    }
    // Pointer reads take no default, so unlike the integers above these two are overwritten with
    // whatever the source answers.
    mPointer223 = src->getPtrValue(223);
    mSideData29 = src->getPtrValue(799);
}

// ------------------------------------------------------------- PlayerParameter

PlayerParameter::PlayerParameter() : AVBuffer(kBufferControl), mSampleFormat(AV_SAMPLE_FMT_NONE) {}

PlayerParameter::~PlayerParameter() = default;

// The numbers match those of the stream records: 21, 22, 125 and 144 are also video keys, and 52,
// 65, 54 and 53 are also audio keys. This is what lets cloneFrom read from either kind.
int32_t* PlayerParameter::intField(int key) {
    switch (valueKey(key)) {
    case 21: return &mGeometry21;
    case 22: return &mGeometry22;
    case 125: return &mValue125;
    case 144: return &mSpherical;
    case 52: return &mSampleFormat;
    case 65: return &mSampleRate;
    case 54: return &mChannels;
    case 53: return &mSamplesPerFrame;
    default: return nullptr;
    }
}

int PlayerParameter::setIntValue(int key, int value) {
    if (int32_t* field = intField(key)) {
        *field = value;
        return 0;
    }
    return AVBuffer::setIntValue(key, value);
}

int PlayerParameter::getIntValue(int key, int defaultValue) const {
    if (const int32_t* field = intField(key)) return *field;
    return AVBuffer::getIntValue(key, defaultValue);
}

void PlayerParameter::cloneFrom(AVBuffer* src) {
    if (!src || src == this) return;
    AVBuffer::cloneFrom(src);
    // Copying from a video record and then from an audio record gathers both halves, as long as
    // each source returns the default for keys it lacks. The list must stay within the cases of
    // intField, whose result is used unchecked.
    for (int key : {21, 22, 125, 144, 52, 65, 54, 53}) {
        int32_t* field = intField(key);
        *field = src->getIntValue(key, *field);
    }
}

} // namespace zvm
} // namespace xq
} // namespace com
