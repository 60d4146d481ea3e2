/*
 * Holds the three values of one mouse event in a pipeline buffer; reads and writes both find their
 * slot through one key lookup.
 */
#include "core/zvm/AVMouse.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

AVMouse::AVMouse(int value122, int value123, int value124)
    : AVBuffer(kBufferMouse), mValues{value122, value123, value124} {}

AVMouse::~AVMouse() = default;

int32_t* AVMouse::field(int key) {
    const int k = valueKey(key);
    // Key 123 gives slot 1. Null means the key is not held here, and each caller then applies its
    // own fallback.
    return k >= 122 && k <= 124 ? &mValues[k - 122] : nullptr;
}

int AVMouse::getIntValue(int key, int defaultValue) const {
    const int32_t* f = const_cast<AVMouse*>(this)->field(key);
    return f != nullptr ? *f : defaultValue;
}

int AVMouse::setIntValue(int key, int value) {
    if (int32_t* f = field(key)) {
        *f = value;
        return 0;
    }
    return AVValue::setIntValue(key, value);
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
