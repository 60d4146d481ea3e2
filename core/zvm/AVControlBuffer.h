#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVValue.h"
#include "core/zvm/Strong.h"

namespace com {
namespace xq {
namespace zvm {

// Control codes, carried under kCtlKeyCode by every control buffer. The
// receiving module decides what each one does.
enum AVCtlCode : int {
    kCtlEndOfInput = 0,           // end of input of a stream; payload of seek and switch
    kCtlSeek = 1,                 // seek request
    kCtlSwitchStream = 2,         // stream or subtitle switch
    kCtlPause = 3,
    kCtlResume = 4,
    kCtlSourceChoice = 5,
    kCtlFrameInfoChanged = 7,     // a stream's frame information changed
    kCtlSeekCompleted = 8,        // written into the stream after a seek
    kCtlBufferEndSeconds = 9,
    kCtlBlank = 11,               // a gap to fill (AVBlankBuffer)
    kCtlFlushCodec = 12,
    kCtlNewStreamParameters = 14, // also the default code of stream parameters
    kCtlBufferingEnded = 16,
    kCtlSei = 17,
    kCtlSpeed = 18,               // playback speed (player)
    kCtlRenderSpeed = 20,         // playback speed (render controller)
    kCtlWindowChange = 21,
    kCtlEndOfStreamCheck = 23,
    kCtlStartTime = 24,
    kCtlMotionEvent = 25,
    kCtlBufferingStarted = 26,
    kCtlBufferingEndTime = 27,
    kCtlSeekAttempt = 28,
    kCtlNewVideoWindow = 29,
    kCtlRadioMode = 31,           // audio-only mode
    kCtlAudioDeviceOpen = 32,     // audio device test and open
    kCtlSignalStop = 33,          // modules move to the leaving state
    kCtlContinue = 36,            // continue reading / play
    kCtlParameterSets = 43,
    kCtlStreamChange = 45,
    kCtlAudioOutletControl = 47,
    kCtlPacketTiming = 49,
    kCtlWrapperMessage = 50,
    kCtlWrapperMessage2 = 51,
    kCtlThreadPriority = 53,      // dynamic thread priority
    kCtlAudioDeviceChange = 54,
    kCtlAudioDeviceChange2 = 55,
    kCtlAudioPausing = 57,
    kCtlWindowSet = 58,
    kCtlPlay = 59,
    kCtlFormaterStop = 62,
    kCtlClose = 64,
    kCtlFirstSyncDone = 66,       // first audio-video sync done
    kCtlAudioOutletControl2 = 67,
    kCtlModuleEnded = 69,         // a module's stream processing ended
    kCtlModuleStarted = 70,       // a module's stream processing started
    kCtlLoudnessResult = 71,
    kCtlAudioEffectType = 72,
};

// Keys of the control buffers and of the message buffer.
enum AVCtlKey : int {
    kCtlKeyStreamType = 2,
    kCtlKeyStreamIndex = 3,
    kCtlKeyTime = 67,           // 64-bit, milliseconds
    kCtlKeyDuration = 76,       // 64-bit, milliseconds
    kCtlKeySerial = 96,
    kCtlKeyCode = 98,
    kCtlKeySeekTarget = 113,
    kCtlKeyReason = 191,
    kCtlKeyObject = 194,        // the object of a close
    kCtlKeyWindow = 212,        // the window object of a new video window
    kCtlKeySpeed = 262,         // float
    kCtlKeyFast = 410,          // fast stop
    kCtlKeyFrameTag = 452,      // the video outlet's extra frame value (AVBufferExPack1)
    kCtlKeyStartTime = 25001,   // 64-bit
    kMsgKeyWhat = 100,
    kMsgKeyTarget = 101,
    kMsgKeySource = 102,
    kMsgKeyCode = 103,
    kMsgKeyParameter = 104,
};

// Stands for another buffer, which it owns and gives back when it dies.
// Data and value operations go to the inner buffer; the object and text
// operations keep the AVValue defaults. A wrapper never goes to a pool:
// giveBack() gives the inner buffer back and deletes the wrapper.
class AVBufferEx : public AVBuffer {
public:
    // Takes over `inner` (null allowed) and copies its type, offset and size.
    explicit AVBufferEx(AVBuffer* inner);
    ~AVBufferEx() override;

    int setValue(int key, const void* data, unsigned long size) override;
    int setIntValue(int key, int value) override;
    int setInt64Value(int key, unsigned long long value) override;
    int setPtrValue(int key, long value) override;
    int getValue(int key, void* out, unsigned long size) const override;
    int getIntValue(int key, int defaultValue) const override;
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    long getPtrValue(int key) const override;

    int setRefData(unsigned char* block, unsigned long n) override;
    unsigned char* allocData(unsigned long n) override;
    void fill(const unsigned char* src, int len, int pad) override;
    void setSize(int n) override;
    void setOffset(int o) override;
    int giveBack() override;
    AVBuffer* clone() override;
    // dst must be an AVBufferEx.
    void cloneTo(AVBuffer* dst) override;
    unsigned char* getMutData() override;
    const unsigned char* getData() const override;
    unsigned long getSize() const override;
    unsigned long getOffset() const override;
    int bufType() const override;

    AVBuffer* inner() const { return mInner; }

protected:
    AVBuffer* mInner = nullptr; // owned: given back
};

// A wrapper that adds one int pair, set at construction.
class AVBufferExPack1 : public AVBufferEx {
public:
    AVBufferExPack1(AVBuffer* inner, int key, int value);
    ~AVBufferExPack1() override;

    // The pair for a key whose low 16 bits are its key, else the inner buffer.
    int getIntValue(int key, int defaultValue) const override;
    // The pair for exactly its key, else the inner buffer.
    int setIntValue(int key, int value) override;
    // As AVBufferEx, then the pair is set on dst.
    void cloneTo(AVBuffer* dst) override;

protected:
    int32_t mKey;
    int32_t mValue;
};

// Control buffers: type 0, a control code under kCtlKeyCode and a few pairs,
// stored in argument order after the code. Gets match the low 16 bits of the
// key, sets the whole key; pairs are searched from the last to the first, the
// code comes after the int pairs. The data block is normally empty. clone()
// makes a buffer of the same class with the same code, pairs and data (no
// pool link), so a copy answers every key the original does.
class AVCtlPack0 : public AVBuffer {
public:
    explicit AVCtlPack0(int code);
    ~AVCtlPack0() override;

    int getIntValue(int key, int defaultValue) const override;
    int setIntValue(int key, int value) override;
    AVBuffer* clone() override;

protected:
    int32_t mCode;
};

class AVCtlPack1 : public AVCtlPack0 {
public:
    AVCtlPack1(int code, int key1, int value1);
    ~AVCtlPack1() override;

    int getIntValue(int key, int defaultValue) const override;
    int setIntValue(int key, int value) override;
    AVBuffer* clone() override;

protected:
    int32_t mKey1;
    int32_t mValue1;
};

class AVCtlPack2 : public AVCtlPack1 {
public:
    AVCtlPack2(int code, int key1, int value1, int key2, int value2);
    ~AVCtlPack2() override;

    int getIntValue(int key, int defaultValue) const override;
    int setIntValue(int key, int value) override;
    AVBuffer* clone() override;

protected:
    int32_t mKey2;
    int32_t mValue2;
};

class AVCtlPack3 : public AVCtlPack2 {
public:
    AVCtlPack3(int code, int key1, int value1, int key2, int value2, int key3, int value3);
    ~AVCtlPack3() override;

    int getIntValue(int key, int defaultValue) const override;
    int setIntValue(int key, int value) override;
    AVBuffer* clone() override;

protected:
    int32_t mKey3;
    int32_t mValue3;
};

class AVCtlPack4 : public AVCtlPack3 {
public:
    AVCtlPack4(int code, int key1, int value1, int key2, int value2, int key3, int value3, int key4, int value4);
    ~AVCtlPack4() override;

    int getIntValue(int key, int defaultValue) const override;
    int setIntValue(int key, int value) override;
    AVBuffer* clone() override;

protected:
    int32_t mKey4;
    int32_t mValue4;
};

class AVCtlPack5 : public AVCtlPack4 {
public:
    AVCtlPack5(int code, int key1, int value1, int key2, int value2, int key3, int value3, int key4, int value4,
               int key5, int value5);
    ~AVCtlPack5() override;

    int getIntValue(int key, int defaultValue) const override;
    int setIntValue(int key, int value) override;
    AVBuffer* clone() override;

protected:
    int32_t mKey5;
    int32_t mValue5;
};

// 64-bit pairs, answered by getInt64Value/setInt64Value; the int operations
// answer the code only.
class AVCtl64Pack1 : public AVCtlPack0 {
public:
    AVCtl64Pack1(int code, int key1, unsigned long long value1);
    ~AVCtl64Pack1() override;

    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    int setInt64Value(int key, unsigned long long value) override;
    AVBuffer* clone() override;

protected:
    int32_t mKey1;
    unsigned long long mValue1;
};

class AVCtl64Pack2 : public AVCtl64Pack1 {
public:
    AVCtl64Pack2(int code, int key1, unsigned long long value1, int key2, unsigned long long value2);
    ~AVCtl64Pack2() override;

    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    int setInt64Value(int key, unsigned long long value) override;
    AVBuffer* clone() override;

protected:
    int32_t mKey2;
    unsigned long long mValue2;
};

class AVCtl64Pack3 : public AVCtl64Pack2 {
public:
    AVCtl64Pack3(int code, int key1, unsigned long long value1, int key2, unsigned long long value2, int key3,
                 unsigned long long value3);
    ~AVCtl64Pack3() override;

    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    int setInt64Value(int key, unsigned long long value) override;
    AVBuffer* clone() override;

protected:
    int32_t mKey3;
    unsigned long long mValue3;
};

class AVCtl64Pack4 : public AVCtl64Pack3 {
public:
    AVCtl64Pack4(int code, int key1, unsigned long long value1, int key2, unsigned long long value2, int key3,
                 unsigned long long value3, int key4, unsigned long long value4);
    ~AVCtl64Pack4() override;

    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    int setInt64Value(int key, unsigned long long value) override;
    AVBuffer* clone() override;

protected:
    int32_t mKey4;
    unsigned long long mValue4;
};

// A gap to fill (code kCtlBlank): time and duration as 64-bit pairs, plus one
// int pair answered before the code.
class AVBlankBuffer : public AVCtl64Pack2 {
public:
    AVBlankBuffer(int code, int key1, unsigned long long value1, int key2, unsigned long long value2, int key3,
                  int value3);
    ~AVBlankBuffer() override;

    int getIntValue(int key, int defaultValue) const override;
    int setIntValue(int key, int value) override;
    AVBuffer* clone() override;

protected:
    int32_t mKey3;
    int32_t mValue3;
};

// Float pairs, answered by getValue/setValue as 4 bytes.
class AVFloat1Pack : public AVCtlPack0 {
public:
    AVFloat1Pack(int code, int key1, float value1);
    ~AVFloat1Pack() override;

    // Writes the float to `out`; -1 when `out` is null or smaller than 4 bytes.
    int getValue(int key, void* out, unsigned long size) const override;
    // Takes exactly 4 bytes; anything else answers -1 and keeps the value.
    int setValue(int key, const void* data, unsigned long size) override;
    AVBuffer* clone() override;

protected:
    int32_t mKey1;
    float mValue1;
};

class AVFloat2Pack : public AVFloat1Pack {
public:
    AVFloat2Pack(int code, int key1, float value1, int key2, float value2);
    ~AVFloat2Pack() override;

    int getValue(int key, void* out, unsigned long size) const override;
    int setValue(int key, const void* data, unsigned long size) override;
    AVBuffer* clone() override;

protected:
    int32_t mKey2;
    float mValue2;
};

// Two float pairs and a 64-bit pair; all three through getValue/setValue
// (the 64-bit one as 8 bytes). getInt64Value keeps the AVValue default.
class AVFloat2Ctl64Pack1 : public AVFloat2Pack {
public:
    AVFloat2Ctl64Pack1(int code, int key1, float value1, int key2, float value2, int key3, int64_t value3);
    ~AVFloat2Ctl64Pack1() override;

    int getValue(int key, void* out, unsigned long size) const override;
    int setValue(int key, const void* data, unsigned long size) override;
    AVBuffer* clone() override;

protected:
    int32_t mKey3;
    int64_t mValue3;
};

// A control's value under key whatever the width of its pair: the 64-bit
// pair, else the int pair, else defaultValue. Some controls (seek, seek
// completed) come as 64-bit packs from one module and as int packs from
// another; a reader that takes one width would miss the other.
int64_t controlValue(const AVValue& control, int key, int64_t defaultValue);

// A player message for the modules it is addressed to (type 4): what,
// target, source, code and parameter under keys 100 to 104.
class AVMsgPack : public AVBuffer {
public:
    AVMsgPack(int what, int sourceId, int targetId, int code, int parameter);
    ~AVMsgPack() override;

    int getIntValue(int key, int defaultValue) const override;
    int setIntValue(int key, int value) override;
    AVBuffer* clone() override;

protected:
    int32_t mWhat;
    int32_t mTargetId;
    int32_t mSourceId;
    int32_t mCode;
    int32_t mParameter;
};

// A control buffer that carries one media-core object (e.g. the module to
// close). The pack holds one reference to it for its own life.
template <class T>
class AVStrongPack1 : public AVCtlPack0 {
public:
    AVStrongPack1(int code, int objectKey, const Strong<T>& object)
        : AVCtlPack0(code), mObjectKey(objectKey), mObject(object) {}
    // Releases the object (holder cleared first), then the buffer part goes.
    ~AVStrongPack1() override { mObject.drop(); }

    AVBuffer* clone() override {
        auto* copy = new AVStrongPack1(mCode, mObjectKey, mObject);
        cloneTo(copy);
        return copy;
    }

    // Shares the object with `out` (copying reset), whatever the key.
    int getStrong(int, Strong<BaseRef>& out) const override {
        out.reset(static_cast<const Strong<BaseRef>&>(mObject));
        return 0;
    }

    int objectKey() const { return mObjectKey; }
    T* object() const { return mObject.get(); }

protected:
    int32_t mObjectKey;
    Strong<T> mObject;
};

// Adds one object counted by the base kit (e.g. a window) to a control
// buffer Base. The pack holds one reference to it for its own life.
template <class T, class Base>
class AVRefPtrCarrier : public Base {
public:
    template <class... BaseArgs>
    AVRefPtrCarrier(int objectKey, const yqbkit::RefPtr<T>& object, BaseArgs... baseArgs)
        : Base(baseArgs...), mObjectKey(objectKey), mObject(object) {}
    ~AVRefPtrCarrier() override { mObject.drop(); }

    // Moves a new reference into `out`, whatever the key.
    int getRefDyn(int, yqbkit::RefDyn<yqbkit::BaseRef>& out) const override {
        yqbkit::RefDyn<T> local(mObject.get());
        out.reset(std::move(local));
        return 0;
    }

    int objectKey() const { return mObjectKey; }
    T* object() const { return mObject.get(); }

protected:
    int32_t mObjectKey;
    yqbkit::RefPtr<T> mObject;
};

// A control code and one kit-counted object.
template <class T>
class AVRefPtrPack1 : public AVRefPtrCarrier<T, AVCtlPack0> {
public:
    AVRefPtrPack1(int code, int objectKey, const yqbkit::RefPtr<T>& object)
        : AVRefPtrCarrier<T, AVCtlPack0>(objectKey, object, code) {}
    AVBuffer* clone() override {
        auto* copy = new AVRefPtrPack1(this->mCode, this->mObjectKey, this->mObject);
        this->cloneTo(copy);
        return copy;
    }
};

// As AVRefPtrPack1, with the code's int pair in front.
template <class T>
class AVRefPtrCtlPack2 : public AVRefPtrCarrier<T, AVCtlPack1> {
public:
    AVRefPtrCtlPack2(int code, int key1, int value1, int objectKey, const yqbkit::RefPtr<T>& object)
        : AVRefPtrCarrier<T, AVCtlPack1>(objectKey, object, code, key1, value1) {}
    AVBuffer* clone() override {
        auto* copy = new AVRefPtrCtlPack2(this->mCode, this->mKey1, this->mValue1, this->mObjectKey, this->mObject);
        this->cloneTo(copy);
        return copy;
    }
};

} // namespace zvm
} // namespace xq
} // namespace com
