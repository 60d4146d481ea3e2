#pragma once

#include <cstdint>

#include "core/yqbkit/RefPtr.h"
#include "core/yqbkit/String.h"
#include "core/zvm/Strong.h"

namespace com {
namespace xq {
namespace zvm {

// Value keys: the low 16 bits name the value; bits 20-23 count forwarding
// hops, and bit 0x800000 stops forwarding.
constexpr int kValueKeyMask = 0xFFFF;
constexpr int kForwardHop = 0x100000;
constexpr int kForwardStop = 0x800000;

inline int valueKey(int key) { return key & kValueKeyMask; }

// Get and set by integer key. Setters and blob getters answer 0 on success
// and -1 for a key that is not theirs; getters of a key nobody holds answer
// the caller's default.
class AVValue {
public:
    virtual ~AVValue();

    virtual int setValue(int key, const void* data, unsigned long size);
    virtual int setIntValue(int key, int value);
    virtual int setInt64Value(int key, unsigned long long value);
    virtual int setPtrValue(int key, long value);
    virtual int setStrong(int key, const Strong<BaseRef>& object);
    virtual int setRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object);
    virtual int getValue(int key, void* out, unsigned long size) const;
    virtual int getIntValue(int key, int defaultValue) const;
    virtual unsigned long long getInt64Value(int key, unsigned long long defaultValue) const;
    virtual long getPtrValue(int key) const;
    // The base drops whatever `out` held and answers -1.
    virtual int getStrong(int key, Strong<BaseRef>& out) const;
    // The base leaves `out` untouched and answers -1.
    virtual int getRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>& out) const;
    virtual yqbkit::String getString(int key) const;
};

} // namespace zvm
} // namespace xq
} // namespace com
