/*
 * Implements a tagged value that owns its text or object, and a fixed array of named values built
 * on it. Every assignment releases what the value held and then stores a private copy, so clear
 * and copyFrom carry the ownership rules. Message setters obtain their slot from slotFor and
 * assign through the value's operators; finders go through find and then the value's typed reader.
 * A type mismatch therefore shows up as the reader's default, not as a failed lookup.
 */
#include "loader/core/MDLValue.h"

#include <cstdlib>
#include <cstring>

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

// Allocates with new[] to match the delete[] in clear and releaseAll. Null stays null, which keeps
// a text value without text distinct from one holding "".
char* copyText(const char* text) {
    if (!text) return nullptr;
    const size_t size = std::strlen(text) + 1;
    char* copy = new char[size];
    std::memcpy(copy, text, size);
    return copy;
}

const char kEmptyText[] = "";

} // namespace

// Values delete their objects through this base class, so the destructor has to be virtual for the
// derived part to be destroyed.
MDLObject::~MDLObject() = default;

MDLValue::MDLValue(int value) noexcept : mType(kInt32) { mPayload.i32 = value; }
MDLValue::MDLValue(long long value) noexcept : mType(kInt64) { mPayload.i64 = value; }
MDLValue::MDLValue(unsigned long long value) noexcept : mType(kUInt64) { mPayload.u64 = value; }
MDLValue::MDLValue(const char* text) : mType(kText) { mPayload.text = copyText(text); }
MDLValue::MDLValue(const MDLPairValue& pair) noexcept : mType(kPair), mSecond(pair.second) {
    mPayload.i64 = pair.first;
}
MDLValue::MDLValue(MDLObject* object) : mType(kObject) { mPayload.object = object ? object->clone() : nullptr; }

MDLValue::MDLValue(const MDLValue& other) { copyFrom(other); }

MDLValue::~MDLValue() { clear(); }

// Overwrites the payload without releasing it, so it may run only on a new value or directly after
// clear.
void MDLValue::copyFrom(const MDLValue& other) {
    mType = other.mType;
    mSecond = other.mSecond;
    switch (mType) {
    case kText:
        mPayload.text = copyText(other.mPayload.text);
        break;
    case kObject:
        mPayload.object = other.mPayload.object ? other.mPayload.object->clone() : nullptr;
        break;
    default:
        // The numeric types own nothing, so the whole union is copied as it is; a pair's other
        // half went over with mSecond.
        mPayload = other.mPayload;
        break;
    }
}

MDLValue& MDLValue::operator=(const MDLValue& other) {
    // Without this check clear would free the very text or object that copyFrom is about to read.
    if (this == &other) return *this;
    clear();
    copyFrom(other);
    return *this;
}

MDLValue& MDLValue::operator=(int value) {
    clear();
    mType = kInt32;
    // Zeroes all eight bytes first, since the 32-bit store below covers only four and would leave
    // part of the former payload behind.
    mPayload.i64 = 0;
    mPayload.i32 = value;
    return *this;
}

MDLValue& MDLValue::operator=(long long value) {
    clear();
    mType = kInt64;
    mPayload.i64 = value;
    return *this;
}

MDLValue& MDLValue::operator=(unsigned long long value) {
    clear();
    mType = kUInt64;
    mPayload.u64 = value;
    return *this;
}

MDLValue& MDLValue::operator=(const char* text) {
    // Copied before releasing: the text may be our own.
    char* copy = copyText(text);
    clear();
    mType = kText;
    mPayload.text = copy;
    return *this;
}

MDLValue& MDLValue::operator=(const MDLPairValue& pair) {
    clear();
    mType = kPair;
    mPayload.i64 = pair.first;
    mSecond = pair.second;
    return *this;
}

MDLValue& MDLValue::operator=(MDLObject* object) {
    // Cloned before clear because the argument may be the object this value owns, as handed out by
    // getObjectValue.
    MDLObject* copy = object ? object->clone() : nullptr;
    clear();
    mType = kObject;
    mPayload.object = copy;
    return *this;
}

// Nulling the pointer makes a second clear harmless, which matters because the destructor runs it
// again. Numbers are left in place: after clear an int value still reads as before, while a text
// value reads as "".
void MDLValue::clear() {
    if (mType == kText) {
        delete[] mPayload.text;
        mPayload.text = nullptr;
    } else if (mType == kObject) {
        delete mPayload.object;
        mPayload.object = nullptr;
    }
}

// The defaults are also legal stored values, so -1 or 0 alone does not reveal a mismatch; type()
// does.
int MDLValue::getI32() const noexcept { return mType == kInt32 ? mPayload.i32 : -1; }
long long MDLValue::getI64() const noexcept { return mType == kInt64 ? mPayload.i64 : -1; }
unsigned long long MDLValue::getUI64() const noexcept { return mType == kUInt64 ? mPayload.u64 : 0; }

const char* MDLValue::getCStr() const noexcept {
    return mType == kText && mPayload.text ? mPayload.text : kEmptyText;
}

void MDLValue::getPairValue(MDLPairValue& out) const noexcept {
    if (mType != kPair) return;
    out.first = mPayload.i64;
    out.second = mSecond;
}

MDLObject* MDLValue::getObjectValue() const noexcept { return mType == kObject ? mPayload.object : nullptr; }

// Copies only the first mCount entries; the rest keep their empty defaults. Names are duplicated
// here, while the value's own assignment duplicates texts and clones objects.
MDLMessage::MDLMessage(const MDLMessage& other) : mCount(other.mCount) {
    for (int i = 0; i < mCount; ++i) {
        mEntries[i].type = other.mEntries[i].type;
        mEntries[i].name = copyText(other.mEntries[i].name);
        mEntries[i].value = other.mEntries[i].value;
    }
}

MDLMessage& MDLMessage::operator=(const MDLMessage& other) {
    if (this == &other) return *this;
    // The old names must go first, since the loop overwrites the name pointers without releasing
    // them.
    releaseAll();
    mCount = other.mCount;
    for (int i = 0; i < mCount; ++i) {
        mEntries[i].type = other.mEntries[i].type;
        mEntries[i].name = copyText(other.mEntries[i].name);
        mEntries[i].value = other.mEntries[i].value;
    }
    return *this;
}

MDLMessage::~MDLMessage() { releaseAll(); }

void MDLMessage::releaseAll() {
    for (int i = 0; i < kMaxEntries; ++i) {
        delete[] mEntries[i].name;
        mEntries[i].name = nullptr;
        mEntries[i].type = MDLValue::kEmpty;
        // Assigning an empty value both frees the content and resets the type, which clear alone
        // would keep.
        mEntries[i].value = MDLValue();
    }
    mCount = 0;
}

// Keeps names unique: setting "a", "b" and "a" again leaves two entries, with "a" still first. The
// capacity test precedes the search, so a message with 64 entries also refuses a new value for a
// name it already holds. The former value stays in the slot until the calling setter assigns over
// it.
MDLValue* MDLMessage::slotFor(const char* name, int type) {
    if (!name || mCount >= kMaxEntries) return nullptr;
    for (int i = 0; i < mCount; ++i) {
        if (std::strcmp(mEntries[i].name, name) == 0) {
            mEntries[i].type = type;
            return &mEntries[i].value;
        }
    }
    Entry& entry = mEntries[mCount++];
    // The name is copied, so the caller's text need not outlive the call. Entries below mCount
    // thus never have a null name, which the strcmp loops rely on.
    entry.name = copyText(name);
    entry.type = type;
    return &entry.value;
}

MDLValue* MDLMessage::setInt32(const char* name, int value) {
    MDLValue* slot = slotFor(name, MDLValue::kInt32);
    if (slot) *slot = value;
    return slot;
}

MDLValue* MDLMessage::setInt64(const char* name, long long value) {
    MDLValue* slot = slotFor(name, MDLValue::kInt64);
    if (slot) *slot = value;
    return slot;
}

MDLValue* MDLMessage::setString(const char* name, const char* text) {
    MDLValue* slot = slotFor(name, MDLValue::kText);
    // The value copies the text before releasing its old one, so a pointer obtained from
    // findCStringValueRef for the same name may be passed in.
    if (slot) *slot = text;
    return slot;
}

MDLValue* MDLMessage::setUInt64(const char* name, unsigned long long value) {
    MDLValue* slot = slotFor(name, MDLValue::kUInt64);
    if (slot) *slot = value;
    return slot;
}

void MDLMessage::setPair(const char* name, MDLPairValue pair) {
    MDLValue* slot = slotFor(name, MDLValue::kPair);
    if (slot) *slot = pair;
}

void MDLMessage::setObject(const char* name, MDLObject* object) {
    MDLValue* slot = slotFor(name, MDLValue::kObject);
    if (slot) *slot = object;
}

// A linear search by content; at most 64 names are compared. The pointer leads into the message's
// own array and must not outlive it.
const MDLValue* MDLMessage::find(const char* name) const {
    if (!name) return nullptr;
    for (int i = 0; i < mCount; ++i) {
        if (std::strcmp(mEntries[i].name, name) == 0) return &mEntries[i].value;
    }
    return nullptr;
}

// After setInt64("n", 5) this returns true and writes -1, because the reader does not convert.
// Only a missing or null name gives false and leaves the output alone.
bool MDLMessage::findIntValue(const char* name, int& out) const {
    const MDLValue* value = find(name);
    if (!value) return false;
    out = value->getI32();
    return true;
}

bool MDLMessage::findLongValue(const char* name, long long& out) const {
    const MDLValue* value = find(name);
    if (!value) return false;
    out = value->getI64();
    return true;
}

bool MDLMessage::findCStringValue(const char* name, char*& out) const {
    const MDLValue* value = find(name);
    if (!value) return false;
    // strdup allocates with malloc, unlike the new[] used for stored texts, so this copy must go
    // to free and not delete[]. A non-text entry still yields an allocated "".
    out = strdup(value->getCStr());
    return true;
}

bool MDLMessage::findCStringValueRef(const char* name, const char*& out) const {
    const MDLValue* value = find(name);
    if (!value) return false;
    out = value->getCStr();
    return true;
}

bool MDLMessage::findPairValue(const char* name, MDLPairValue& out) const {
    const MDLValue* value = find(name);
    if (!value) return false;
    // For an entry of another type nothing is written although true is returned, so the caller
    // should initialise the pair beforehand.
    value->getPairValue(out);
    return true;
}

bool MDLMessage::findObjectValue(const char* name, MDLObject*& out) const {
    const MDLValue* value = find(name);
    if (!value) return false;
    // Null when the entry is not an object or holds none. The message keeps ownership: the caller
    // must not delete the result, and replacing the entry destroys it.
    out = value->getObjectValue();
    return true;
}

bool MDLMessage::findUInt64Value(const char* name, unsigned long long& out) const {
    const MDLValue* value = find(name);
    if (!value) return false;
    out = value->getUI64();
    return true;
}

bool MDLMessage::isMember(const char* name) const { return find(name) != nullptr; }

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
