/*
 * Implements buffers that carry small keyed values: a wrapper that forwards to an inner buffer it
 * owns, a variant that lays one int over it, control packs and a message. A derived pack adds its
 * pairs and hands keys it does not match to its base class, so an int lookup runs from the last
 * pair back to the control code in AVCtlPack0. Pair keys are fixed at construction; setters change
 * only values. A pack's clone() builds the same class from the fields, then has cloneTo() copy the
 * rest. controlValue() reads a number without knowing which integer getter holds it.
 */
#include "core/zvm/AVControlBuffer.h"

#include <cstring>
#include <iterator>

namespace com {
namespace xq {
namespace zvm {

namespace {

constexpr int kNoMatch = -1;

// A get matches the low 16 bits of the key; a set the whole key.
inline bool getMatches(int key, int32_t own) { return valueKey(key) == own; }
// For a pair under key 20, a get with 0x10014 finds it, but a set with 0x10014 does not match and
// goes on to the base class.
inline bool setMatches(int key, int32_t own) { return key == own; }

// Accepts a larger output, writes only sizeof(V) bytes and leaves the rest as it was. A null or
// short output is refused before anything is written. memcpy puts no alignment demand on the
// caller's memory.
template <class V>
int readBlob(const V& value, void* out, unsigned long size) {
    if (!out || size < sizeof(V)) return kNoMatch;
    std::memcpy(out, &value, sizeof(V));
    return 0;
}

// Unlike readBlob() it wants the exact size, so a value of another width is refused instead of
// being cut or half filled. On -1 the stored value is unchanged.
template <class V>
int writeBlob(V& value, const void* data, unsigned long size) {
    if (!data || size != sizeof(V)) return kNoMatch;
    std::memcpy(&value, data, sizeof(V));
    return 0;
}

} // namespace

// ---- AVBufferEx ----

AVBufferEx::AVBufferEx(AVBuffer* inner) : AVBuffer(inner ? inner->bufType() : kBufferUntyped), mInner(inner) {
    // A snapshot from the moment of wrapping. getSize() and getOffset() ask the inner buffer
    // instead, so they follow its later changes while these fields do not.
    if (mInner) {
        mOffset = mInner->getOffset();
        mSize = mInner->getSize();
    }
}

AVBufferEx::~AVBufferEx() {
    AVBuffer* inner = mInner;
    mInner = nullptr;
    if (inner) inner->giveBack();
}

// Value calls go to the inner buffer when there is one, and its result is passed on unchanged. An
// empty wrapper falls back to the AVValue version or, in the int and 64-bit getters, to the
// caller's default.
int AVBufferEx::setValue(int key, const void* data, unsigned long size) {
    return mInner ? mInner->setValue(key, data, size) : AVValue::setValue(key, data, size);
}
int AVBufferEx::setIntValue(int key, int value) {
    return mInner ? mInner->setIntValue(key, value) : AVValue::setIntValue(key, value);
}
int AVBufferEx::setInt64Value(int key, unsigned long long value) {
    return mInner ? mInner->setInt64Value(key, value) : AVValue::setInt64Value(key, value);
}
int AVBufferEx::setPtrValue(int key, long value) {
    return mInner ? mInner->setPtrValue(key, value) : AVValue::setPtrValue(key, value);
}
int AVBufferEx::getValue(int key, void* out, unsigned long size) const {
    return mInner ? mInner->getValue(key, out, size) : AVValue::getValue(key, out, size);
}
int AVBufferEx::getIntValue(int key, int defaultValue) const {
    return mInner ? mInner->getIntValue(key, defaultValue) : defaultValue;
}
unsigned long long AVBufferEx::getInt64Value(int key, unsigned long long defaultValue) const {
    return mInner ? mInner->getInt64Value(key, defaultValue) : defaultValue;
}
long AVBufferEx::getPtrValue(int key) const { return mInner ? mInner->getPtrValue(key) : AVValue::getPtrValue(key); }

int AVBufferEx::setRefData(unsigned char* block, unsigned long n) {
    // Without an inner buffer there is nothing to adopt the block.
    return mInner ? mInner->setRefData(block, n) : -1;
}
unsigned char* AVBufferEx::allocData(unsigned long n) { return mInner ? mInner->allocData(n) : nullptr; }
// An empty wrapper drops the data without a sign to the caller.
void AVBufferEx::fill(const unsigned char* src, int len, int pad) {
    if (mInner) mInner->fill(src, len, pad);
}
void AVBufferEx::setSize(int n) {
    if (mInner) mInner->setSize(n);
}
void AVBufferEx::setOffset(int o) {
    if (mInner) mInner->setOffset(o);
}

// Ends the wrapper's life: it deletes itself, so it must come from new and must not be touched
// after the call. The member is cleared first because the destructor would otherwise give the
// inner buffer back a second time.
int AVBufferEx::giveBack() {
    AVBuffer* inner = mInner;
    mInner = nullptr;
    if (inner) inner->giveBack();
    delete this;
    return 0;
}

// Clones the inner buffer as well, so that both wrappers own one and can be given back separately.
// An empty wrapper gives an empty copy.
AVBuffer* AVBufferEx::clone() {
    AVBufferEx* copy = new AVBufferEx(mInner ? mInner->clone() : nullptr);
    copy->mType = mType;
    copy->mSize = mSize;
    copy->mCapacity = mCapacity;
    return copy;
}

void AVBufferEx::cloneTo(AVBuffer* dst) {
    if (!dst) return;
    // The target must be a wrapper: this check exists only in builds with assertions on, and the
    // cast below relies on it.
    assert(dynamic_cast<AVBufferEx*>(dst) && "cloneTo of a wrapper needs a wrapper");
    AVBufferEx* to = static_cast<AVBufferEx*>(dst);
    if (mInner) {
        // An inner buffer the target already has is filled in place; a target without one gets a
        // clone to own. When this wrapper is empty, the target keeps what it has.
        if (to->mInner) {
            mInner->cloneTo(to->mInner);
        } else {
            to->mInner = mInner->clone();
        }
    }
    to->mType = mType;
    to->mSize = mSize;
    to->mCapacity = mCapacity;
}

unsigned char* AVBufferEx::getMutData() { return mInner ? mInner->getMutData() : nullptr; }
const unsigned char* AVBufferEx::getData() const { return mInner ? mInner->getData() : nullptr; }
unsigned long AVBufferEx::getSize() const { return mInner ? mInner->getSize() : 0; }
unsigned long AVBufferEx::getOffset() const { return mInner ? mInner->getOffset() : 0; }
int AVBufferEx::bufType() const { return mInner ? mInner->bufType() : mType; }

// ---- AVBufferExPack1 ----

AVBufferExPack1::AVBufferExPack1(AVBuffer* inner, int key, int value) : AVBufferEx(inner), mKey(key), mValue(value) {}
AVBufferExPack1::~AVBufferExPack1() = default;

// The wrapper's pair hides the same key in the inner buffer. With 1 inside and 7 here a get
// answers 7, and the inner 1 stays as it was, since a set on this key stops here too.
int AVBufferExPack1::getIntValue(int key, int defaultValue) const {
    if (getMatches(key, mKey)) return mValue;
    return AVBufferEx::getIntValue(key, defaultValue);
}

int AVBufferExPack1::setIntValue(int key, int value) {
    if (setMatches(key, mKey)) {
        mValue = value;
        return 0;
    }
    return AVBufferEx::setIntValue(key, value);
}

void AVBufferExPack1::cloneTo(AVBuffer* dst) {
    // Needed although the base method checks too: its early return would not stop the setter call
    // below.
    if (!dst) return;
    AVBufferEx::cloneTo(dst);
    // Goes through the target's setter: a target with the same key takes the value into its own
    // pair, another wrapper passes it to its inner buffer.
    dst->setIntValue(mKey, mValue);
}

// ---- int packs ----

namespace {

// The data block and type of a control's copy (the pool link stays behind).
AVBuffer* withData(AVBuffer* original, AVBuffer* copy) {
    // The copy arrives with its code and pairs already set by the constructor, so cloneTo() only
    // has to add what the base class holds.
    original->cloneTo(copy);
    return copy;
}

} // namespace

int64_t controlValue(const AVValue& control, int key, int64_t defaultValue) {
    // A pair answers the same value whatever default is asked with.
    const unsigned long long wide = control.getInt64Value(key, 0);
    // Asking with 0 and again with 1 shows whether the key is held. A stored 7 comes back as 7
    // twice and is returned; an echoed default gives 0 and 1, so the int getter is tried the same
    // way. The 64-bit value wins if both getters hold the key.
    if (wide == control.getInt64Value(key, 1)) return static_cast<int64_t>(wide);
    const int narrow = control.getIntValue(key, 0);
    if (narrow == control.getIntValue(key, 1)) return narrow;
    return defaultValue;
}

AVCtlPack0::AVCtlPack0(int code) : AVBuffer(kBufferControl), mCode(code) {}
AVCtlPack0::~AVCtlPack0() = default;

// The end of the int lookup for the packs: a key that no pair matched and that is not the code's
// gets the caller's default, without asking AVBuffer.
int AVCtlPack0::getIntValue(int key, int defaultValue) const {
    return getMatches(key, kCtlKeyCode) ? mCode : defaultValue;
}

int AVCtlPack0::setIntValue(int key, int value) {
    if (!setMatches(key, kCtlKeyCode)) return kNoMatch;
    mCode = value;
    return 0;
}

AVBuffer* AVCtlPack0::clone() { return withData(this, new AVCtlPack0(mCode)); }

AVCtlPack1::AVCtlPack1(int code, int key1, int value1) : AVCtlPack0(code), mKey1(key1), mValue1(value1) {}
AVCtlPack1::~AVCtlPack1() = default;

// The pair is tested before the base class, so a pair built with the code's own key would hide the
// code.
int AVCtlPack1::getIntValue(int key, int defaultValue) const {
    return getMatches(key, mKey1) ? mValue1 : AVCtlPack0::getIntValue(key, defaultValue);
}

int AVCtlPack1::setIntValue(int key, int value) {
    if (!setMatches(key, mKey1)) return AVCtlPack0::setIntValue(key, value);
    mValue1 = value;
    return 0;
}

// Each larger pack overrides this again, since the inherited version would build a smaller pack
// without the added pair.
AVBuffer* AVCtlPack1::clone() { return withData(this, new AVCtlPack1(mCode, mKey1, mValue1)); }

AVCtlPack2::AVCtlPack2(int code, int key1, int value1, int key2, int value2)
    : AVCtlPack1(code, key1, value1), mKey2(key2), mValue2(value2) {}
AVCtlPack2::~AVCtlPack2() = default;

// With pairs (10, 1) and (20, 2), key 20 answers 2 at once, key 10 passes to AVCtlPack1 and
// answers 1, and key 30 runs down to AVCtlPack0 and gives the default. If both pairs had key 10,
// the second would answer.
int AVCtlPack2::getIntValue(int key, int defaultValue) const {
    return getMatches(key, mKey2) ? mValue2 : AVCtlPack1::getIntValue(key, defaultValue);
}

int AVCtlPack2::setIntValue(int key, int value) {
    if (!setMatches(key, mKey2)) return AVCtlPack1::setIntValue(key, value);
    mValue2 = value;
    return 0;
}

AVBuffer* AVCtlPack2::clone() {
    return withData(this, new AVCtlPack2(mCode, mKey1, mValue1, mKey2, mValue2));
}

AVCtlPack3::AVCtlPack3(int code, int key1, int value1, int key2, int value2, int key3, int value3)
    : AVCtlPack2(code, key1, value1, key2, value2), mKey3(key3), mValue3(value3) {}
AVCtlPack3::~AVCtlPack3() = default;

int AVCtlPack3::getIntValue(int key, int defaultValue) const {
    return getMatches(key, mKey3) ? mValue3 : AVCtlPack2::getIntValue(key, defaultValue);
}

// Tests in the same order as the getter, so with duplicate keys a set changes the pair that a get
// reads.
int AVCtlPack3::setIntValue(int key, int value) {
    if (!setMatches(key, mKey3)) return AVCtlPack2::setIntValue(key, value);
    mValue3 = value;
    return 0;
}

AVBuffer* AVCtlPack3::clone() {
    return withData(this, new AVCtlPack3(mCode, mKey1, mValue1, mKey2, mValue2, mKey3, mValue3));
}

AVCtlPack4::AVCtlPack4(int code, int key1, int value1, int key2, int value2, int key3, int value3, int key4,
                       int value4)
    : AVCtlPack3(code, key1, value1, key2, value2, key3, value3), mKey4(key4), mValue4(value4) {}
AVCtlPack4::~AVCtlPack4() = default;

int AVCtlPack4::getIntValue(int key, int defaultValue) const {
    return getMatches(key, mKey4) ? mValue4 : AVCtlPack3::getIntValue(key, defaultValue);
}

int AVCtlPack4::setIntValue(int key, int value) {
    if (!setMatches(key, mKey4)) return AVCtlPack3::setIntValue(key, value);
    mValue4 = value;
    return 0;
}

AVBuffer* AVCtlPack4::clone() {
    return withData(this, new AVCtlPack4(mCode, mKey1, mValue1, mKey2, mValue2, mKey3, mValue3, mKey4, mValue4));
}

AVCtlPack5::AVCtlPack5(int code, int key1, int value1, int key2, int value2, int key3, int value3, int key4,
                       int value4, int key5, int value5)
    : AVCtlPack4(code, key1, value1, key2, value2, key3, value3, key4, value4), mKey5(key5), mValue5(value5) {}
AVCtlPack5::~AVCtlPack5() = default;

int AVCtlPack5::getIntValue(int key, int defaultValue) const {
    return getMatches(key, mKey5) ? mValue5 : AVCtlPack4::getIntValue(key, defaultValue);
}

int AVCtlPack5::setIntValue(int key, int value) {
    if (!setMatches(key, mKey5)) return AVCtlPack4::setIntValue(key, value);
    mValue5 = value;
    return 0;
}

AVBuffer* AVCtlPack5::clone() {
    return withData(this, new AVCtlPack5(mCode, mKey1, mValue1, mKey2, mValue2, mKey3, mValue3, mKey4, mValue4, mKey5,
                                         mValue5));
}

// ---- 64-bit packs ----

AVCtl64Pack1::AVCtl64Pack1(int code, int key1, unsigned long long value1)
    : AVCtlPack0(code), mKey1(key1), mValue1(value1) {}
AVCtl64Pack1::~AVCtl64Pack1() = default;

// 64-bit pairs answer here only: getIntValue() still comes from AVCtlPack0 and knows just the
// code, so asking it for mKey1 gives the default.
unsigned long long AVCtl64Pack1::getInt64Value(int key, unsigned long long defaultValue) const {
    return getMatches(key, mKey1) ? mValue1 : AVCtlPack0::getInt64Value(key, defaultValue);
}

int AVCtl64Pack1::setInt64Value(int key, unsigned long long value) {
    if (!setMatches(key, mKey1)) return AVCtlPack0::setInt64Value(key, value);
    mValue1 = value;
    return 0;
}

AVBuffer* AVCtl64Pack1::clone() { return withData(this, new AVCtl64Pack1(mCode, mKey1, mValue1)); }

AVCtl64Pack2::AVCtl64Pack2(int code, int key1, unsigned long long value1, int key2, unsigned long long value2)
    : AVCtl64Pack1(code, key1, value1), mKey2(key2), mValue2(value2) {}
AVCtl64Pack2::~AVCtl64Pack2() = default;

unsigned long long AVCtl64Pack2::getInt64Value(int key, unsigned long long defaultValue) const {
    return getMatches(key, mKey2) ? mValue2 : AVCtl64Pack1::getInt64Value(key, defaultValue);
}

int AVCtl64Pack2::setInt64Value(int key, unsigned long long value) {
    if (!setMatches(key, mKey2)) return AVCtl64Pack1::setInt64Value(key, value);
    mValue2 = value;
    return 0;
}

AVBuffer* AVCtl64Pack2::clone() {
    return withData(this, new AVCtl64Pack2(mCode, mKey1, mValue1, mKey2, mValue2));
}

AVCtl64Pack3::AVCtl64Pack3(int code, int key1, unsigned long long value1, int key2, unsigned long long value2,
                           int key3, unsigned long long value3)
    : AVCtl64Pack2(code, key1, value1, key2, value2), mKey3(key3), mValue3(value3) {}
AVCtl64Pack3::~AVCtl64Pack3() = default;

unsigned long long AVCtl64Pack3::getInt64Value(int key, unsigned long long defaultValue) const {
    return getMatches(key, mKey3) ? mValue3 : AVCtl64Pack2::getInt64Value(key, defaultValue);
}

int AVCtl64Pack3::setInt64Value(int key, unsigned long long value) {
    if (!setMatches(key, mKey3)) return AVCtl64Pack2::setInt64Value(key, value);
    mValue3 = value;
    return 0;
}

AVBuffer* AVCtl64Pack3::clone() {
    return withData(this, new AVCtl64Pack3(mCode, mKey1, mValue1, mKey2, mValue2, mKey3, mValue3));
}

AVCtl64Pack4::AVCtl64Pack4(int code, int key1, unsigned long long value1, int key2, unsigned long long value2,
                           int key3, unsigned long long value3, int key4, unsigned long long value4)
    : AVCtl64Pack3(code, key1, value1, key2, value2, key3, value3), mKey4(key4), mValue4(value4) {}
AVCtl64Pack4::~AVCtl64Pack4() = default;

unsigned long long AVCtl64Pack4::getInt64Value(int key, unsigned long long defaultValue) const {
    return getMatches(key, mKey4) ? mValue4 : AVCtl64Pack3::getInt64Value(key, defaultValue);
}

int AVCtl64Pack4::setInt64Value(int key, unsigned long long value) {
    if (!setMatches(key, mKey4)) return AVCtl64Pack3::setInt64Value(key, value);
    mValue4 = value;
    return 0;
}

AVBuffer* AVCtl64Pack4::clone() {
    return withData(this, new AVCtl64Pack4(mCode, mKey1, mValue1, mKey2, mValue2, mKey3, mValue3, mKey4, mValue4));
}

// ---- blank ----

AVBlankBuffer::AVBlankBuffer(int code, int key1, unsigned long long value1, int key2, unsigned long long value2,
                             int key3, int value3)
    : AVCtl64Pack2(code, key1, value1, key2, value2), mKey3(key3), mValue3(value3) {}
AVBlankBuffer::~AVBlankBuffer() = default;

// The third value is an int beside the 64-bit pairs: were mKey3 equal to mKey1, this getter would
// give the int and getInt64Value() the 64-bit value. Other keys pass on to the control code.
int AVBlankBuffer::getIntValue(int key, int defaultValue) const {
    return getMatches(key, mKey3) ? mValue3 : AVCtl64Pack2::getIntValue(key, defaultValue);
}

int AVBlankBuffer::setIntValue(int key, int value) {
    if (!setMatches(key, mKey3)) return AVCtl64Pack2::setIntValue(key, value);
    mValue3 = value;
    return 0;
}

AVBuffer* AVBlankBuffer::clone() {
    return withData(this, new AVBlankBuffer(mCode, mKey1, mValue1, mKey2, mValue2, mKey3, mValue3));
}

// ---- float packs ----

AVFloat1Pack::AVFloat1Pack(int code, int key1, float value1) : AVCtlPack0(code), mKey1(key1), mValue1(value1) {}
AVFloat1Pack::~AVFloat1Pack() = default;

// Floats travel as raw bytes, and getIntValue() does not find them. On a key match the result of
// readBlob() is final: an output that is too small gives -1 and the base class is not asked.
int AVFloat1Pack::getValue(int key, void* out, unsigned long size) const {
    if (getMatches(key, mKey1)) return readBlob(mValue1, out, size);
    return AVCtlPack0::getValue(key, out, size);
}

int AVFloat1Pack::setValue(int key, const void* data, unsigned long size) {
    if (setMatches(key, mKey1)) return writeBlob(mValue1, data, size);
    return AVCtlPack0::setValue(key, data, size);
}

AVBuffer* AVFloat1Pack::clone() { return withData(this, new AVFloat1Pack(mCode, mKey1, mValue1)); }

AVFloat2Pack::AVFloat2Pack(int code, int key1, float value1, int key2, float value2)
    : AVFloat1Pack(code, key1, value1), mKey2(key2), mValue2(value2) {}
AVFloat2Pack::~AVFloat2Pack() = default;

int AVFloat2Pack::getValue(int key, void* out, unsigned long size) const {
    if (getMatches(key, mKey2)) return readBlob(mValue2, out, size);
    return AVFloat1Pack::getValue(key, out, size);
}

int AVFloat2Pack::setValue(int key, const void* data, unsigned long size) {
    if (setMatches(key, mKey2)) return writeBlob(mValue2, data, size);
    return AVFloat1Pack::setValue(key, data, size);
}

AVBuffer* AVFloat2Pack::clone() {
    return withData(this, new AVFloat2Pack(mCode, mKey1, mValue1, mKey2, mValue2));
}

AVFloat2Ctl64Pack1::AVFloat2Ctl64Pack1(int code, int key1, float value1, int key2, float value2, int key3,
                                       int64_t value3)
    : AVFloat2Pack(code, key1, value1, key2, value2), mKey3(key3), mValue3(value3) {}
AVFloat2Ctl64Pack1::~AVFloat2Ctl64Pack1() = default;

// This value is an integer but is read as bytes like the floats beside it. It needs room for 8
// bytes, where the float pairs need sizeof(float).
int AVFloat2Ctl64Pack1::getValue(int key, void* out, unsigned long size) const {
    if (getMatches(key, mKey3)) return readBlob(mValue3, out, size);
    return AVFloat2Pack::getValue(key, out, size);
}

int AVFloat2Ctl64Pack1::setValue(int key, const void* data, unsigned long size) {
    if (setMatches(key, mKey3)) return writeBlob(mValue3, data, size);
    return AVFloat2Pack::setValue(key, data, size);
}

AVBuffer* AVFloat2Ctl64Pack1::clone() {
    return withData(this, new AVFloat2Ctl64Pack1(mCode, mKey1, mValue1, mKey2, mValue2, mKey3, mValue3));
}

// ---- message ----

AVMsgPack::AVMsgPack(int what, int sourceId, int targetId, int code, int parameter)
    : AVBuffer(kBufferMessage), mWhat(what), mTargetId(targetId), mSourceId(sourceId), mCode(code),
      mParameter(parameter) {}
AVMsgPack::~AVMsgPack() = default;

// The lookup ends here: an unknown key gives the caller's default and the base class is not asked.
int AVMsgPack::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
    case kMsgKeyWhat: return mWhat;
    case kMsgKeyTarget: return mTargetId;
    case kMsgKeySource: return mSourceId;
    case kMsgKeyCode: return mCode;
    case kMsgKeyParameter: return mParameter;
    default: return defaultValue;
    }
}

// Reduces the key as the getter does, unlike the packs, whose setters compare the whole key. A key
// that a get finds can therefore be set as well.
int AVMsgPack::setIntValue(int key, int value) {
    int32_t* field = nullptr;
    switch (valueKey(key)) {
    case kMsgKeyWhat: field = &mWhat; break;
    case kMsgKeyTarget: field = &mTargetId; break;
    case kMsgKeySource: field = &mSourceId; break;
    case kMsgKeyCode: field = &mCode; break;
    case kMsgKeyParameter: field = &mParameter; break;
    default: return kNoMatch;
    }
    *field = value;
    return 0;
}

AVBuffer* AVMsgPack::clone() {
    // The argument order follows the constructor, source before target. All five are integers, so
    // a swap would compile and quietly reverse the two ids.
    return withData(this, new AVMsgPack(mWhat, mSourceId, mTargetId, mCode, mParameter));
}

} // namespace zvm
} // namespace xq
} // namespace com
