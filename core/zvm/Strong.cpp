/*
 * Anchors the destructors of the counted base and the erased holder, and gives RefStr its private
 * copy of a text.
 */
#include "core/zvm/Strong.h"

#include <cstring>

namespace com {
namespace xq {
namespace zvm {

BaseRef::~BaseRef() = default;
Strong<BaseRef>::~Strong() = default;

RefStr::RefStr(const char* text) {
    if (text && *text) {
        // Room for the terminator: "abc" takes 4 bytes.
        const size_t size = std::strlen(text) + 1;
        mText = new char[size];
        std::memcpy(mText, text, size);
    }
}

RefStr::~RefStr() {
    char* text = mText;
    mText = nullptr;
    delete[] text;
}

} // namespace zvm
} // namespace xq
} // namespace com
