#pragma once

#include <atomic>
#include <cstdint>

namespace com {
namespace xq {
namespace zvm {

// The media core's counted base. Unlike the base kit's, a new object starts
// at count 0: the first holder adds the first reference, and the release
// that brings the count back to 0 deletes it. An object that no holder ever
// took belongs to whoever made it and is deleted explicitly. Most classes
// take it as a virtual base so that one object has exactly one count.
class BaseRef {
public:
    BaseRef() noexcept : mRefCount(0) {}
    BaseRef(const BaseRef&) noexcept : mRefCount(0) {}
    BaseRef& operator=(const BaseRef&) noexcept { return *this; }
    virtual ~BaseRef();

    // Adds one reference; returns the new count.
    int incRef(bool = true) const noexcept { return mRefCount.fetch_add(1, std::memory_order_seq_cst) + 1; }
    // Drops one reference; returns the new count. With deleteAtZero, the
    // object deletes itself when the count reaches 0.
    int decRef(bool deleteAtZero = true, bool = false) const noexcept {
        const int32_t now = mRefCount.fetch_sub(1, std::memory_order_seq_cst) - 1;
        if (now == 0 && deleteAtZero) delete this;
        return now;
    }
    int refCount() const noexcept { return mRefCount.load(std::memory_order_seq_cst); }

private:
    mutable std::atomic<int32_t> mRefCount;
};

} // namespace zvm
} // namespace xq
} // namespace com
