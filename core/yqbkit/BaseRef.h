#pragma once

#include <atomic>
#include <cstdint>

namespace com {
namespace xq {
namespace yqbkit {

// Intrusive, atomically counted base. A new object starts at count 1, owned by
// its creator; the release that brings the count to 0 deletes it. There are no
// weak references: once at 0, nothing may add to the count again.
class BaseRef {
public:
    BaseRef() noexcept : mRefCount(1) {}
    // A copy is a new object with its own count.
    BaseRef(const BaseRef&) noexcept : mRefCount(1) {}
    BaseRef& operator=(const BaseRef&) noexcept { return *this; }
    virtual ~BaseRef();

    void incRef() const noexcept { mRefCount.fetch_add(1, std::memory_order_seq_cst); }
    void decRef() const noexcept {
        if (mRefCount.fetch_sub(1, std::memory_order_seq_cst) == 1) delete this;
    }
    // Releases one reference and returns the count left (0 once deleted).
    int decRefAndFetch() const noexcept {
        const int32_t before = mRefCount.fetch_sub(1, std::memory_order_seq_cst);
        if (before == 1) {
            delete this;
            return 0;
        }
        return before - 1;
    }
    // The current count; a snapshot only, for diagnostics and tests.
    int refCount() const noexcept { return mRefCount.load(std::memory_order_seq_cst); }

private:
    mutable std::atomic<int32_t> mRefCount;
};

// Count operations on raw pointers that tolerate null.
struct UnSafe {
    static void incRef(const BaseRef* object) noexcept {
        if (object) object->incRef();
    }
    static void decRef(const BaseRef* object) noexcept {
        if (object) object->decRef();
    }
    static int decRefAndFetch(const BaseRef* object) noexcept {
        return object ? object->decRefAndFetch() : 0;
    }
};

} // namespace yqbkit
} // namespace xq
} // namespace com
