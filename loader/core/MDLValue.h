#pragma once

#include <cstdint>

// The loader's loosely typed values: a tagged value and a bag of up to 64
// named values. Plain value types: no locking, no sharing; every copy owns its
// own texts and objects.

struct MDLPairValue {
    int64_t first = 0;
    int64_t second = 0;
};

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

// A polymorphic object a value may own. A value only clones and deletes it.
class MDLObject {
public:
    virtual ~MDLObject();
    // A new heap object equal to this one, owned by the caller.
    virtual MDLObject* clone() const = 0;
};

class MDLValue {
public:
    enum Type : int32_t {
        kEmpty = 0,
        kInt32 = 1,
        kInt64 = 2,
        kText = 3,
        kPair = 4,
        kObject = 5,
        kUInt64 = 6,
    };

    MDLValue() noexcept = default;
    MDLValue(int value) noexcept;
    MDLValue(long long value) noexcept;
    MDLValue(unsigned long long value) noexcept;
    // int64_t and uint64_t are long here: the same types 2 and 6.
    MDLValue(long value) noexcept : MDLValue(static_cast<long long>(value)) {}
    MDLValue(unsigned long value) noexcept : MDLValue(static_cast<unsigned long long>(value)) {}
    // A copy of the text; null gives a text value without text.
    MDLValue(const char* text);
    MDLValue(const MDLPairValue& pair) noexcept;
    // A clone of the object; null gives an object value without object.
    MDLValue(MDLObject* object);
    MDLValue(const MDLValue& other);
    ~MDLValue();

    MDLValue& operator=(const MDLValue& other);
    MDLValue& operator=(int value);
    MDLValue& operator=(long long value);
    MDLValue& operator=(unsigned long long value);
    MDLValue& operator=(long value) { return *this = static_cast<long long>(value); }
    MDLValue& operator=(unsigned long value) { return *this = static_cast<unsigned long long>(value); }
    MDLValue& operator=(const char* text);
    MDLValue& operator=(const MDLPairValue& pair);
    MDLValue& operator=(MDLObject* object);

    // Releases the owned text or object; the type number stays.
    void clear();

    int type() const noexcept { return mType; }
    // Readers never convert between types; a reader of another type gives its default.
    int getI32() const noexcept;           // -1
    long long getI64() const noexcept;     // -1
    unsigned long long getUI64() const noexcept; // 0
    // Never null: "" unless this is a text value with a text.
    const char* getCStr() const noexcept;
    // Writes both numbers for a pair value; otherwise leaves `out` alone.
    void getPairValue(MDLPairValue& out) const noexcept;
    // The owned object (still owned by the value) or null.
    MDLObject* getObjectValue() const noexcept;

private:
    void copyFrom(const MDLValue& other);

    int32_t mType = kEmpty;
    union {
        int32_t i32;
        int64_t i64;
        uint64_t u64;
        char* text;
        MDLObject* object;
    } mPayload{};
    int64_t mSecond = 0; // the pair's second number
};

// Up to 64 named values in the order their names were first set.
class MDLMessage {
public:
    static constexpr int kMaxEntries = 64;

    MDLMessage() noexcept = default;
    MDLMessage(const MDLMessage& other);
    MDLMessage& operator=(const MDLMessage& other);
    ~MDLMessage();

    // A null name or a full message stores nothing; these return null then,
    // else the stored value.
    MDLValue* setInt32(const char* name, int value);
    MDLValue* setInt64(const char* name, long long value);
    MDLValue* setString(const char* name, const char* text);
    MDLValue* setUInt64(const char* name, unsigned long long value);
    void setPair(const char* name, MDLPairValue pair);
    // Stores a clone of the object.
    void setObject(const char* name, MDLObject* object);

    // True when the name is present, whatever the stored type: the output then
    // takes the value's reader for the finder's type.
    bool findIntValue(const char* name, int& out) const;
    bool findLongValue(const char* name, long long& out) const;
    // A new heap copy made with malloc; the caller frees it.
    bool findCStringValue(const char* name, char*& out) const;
    // The stored text itself ("" for a non-text entry), valid while the entry is unchanged.
    bool findCStringValueRef(const char* name, const char*& out) const;
    bool findPairValue(const char* name, MDLPairValue& out) const;
    // The object the message owns, not a copy.
    bool findObjectValue(const char* name, MDLObject*& out) const;
    bool findUInt64Value(const char* name, unsigned long long& out) const;
    bool isMember(const char* name) const;

    int count() const noexcept { return mCount; }

private:
    struct Entry {
        int32_t type = MDLValue::kEmpty;
        char* name = nullptr;
        MDLValue value;
    };

    const MDLValue* find(const char* name) const;
    // The entry's value to assign, named and typed; null when refused.
    MDLValue* slotFor(const char* name, int type);
    void releaseAll();

    Entry mEntries[kMaxEntries];
    int32_t mCount = 0;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
