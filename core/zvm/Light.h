/*
 * Keeps an object alive through the count stored in the object itself: copies add a reference,
 * moves hand over the existing one, and destruction or replacement gives one back. Replacing
 * operations update the pointer before releasing the old object, so code run by that release sees
 * the new state.
 */
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "core/zvm/BaseRef.h"

namespace com {
namespace xq {
namespace zvm {

// The media core's plain intrusive pointer: owns one reference while non-null.
template <class T>
class Light {
public:
    Light() noexcept = default;
    Light(std::nullptr_t) noexcept {}
    // Adds a reference of its own rather than adopting the caller's, which the caller must still
    // release.
    explicit Light(T* object) noexcept : mPtr(object) {
        if (mPtr) mPtr->incRef(true);
    }
    Light(const Light& other) noexcept : Light(other.mPtr) {}
    // There is no converting move, so even a temporary Light<U> is copied: a reference is added
    // and the source releases its own.
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    Light(const Light<U>& other) noexcept : Light(other.get()) {}
    Light(Light&& other) noexcept : mPtr(other.mPtr) { other.mPtr = nullptr; }
    ~Light() { reset(); }

    // Adds a reference to the new object before releasing the old one.
    Light& operator=(const Light& other) noexcept {
        if (&other != this) assign(other.mPtr);
        return *this;
    }
    Light& operator=(Light&& other) noexcept {
        // Without this test a self-move would null the pointer and release the object.
        if (&other != this) {
            T* old = mPtr;
            mPtr = other.mPtr;
            other.mPtr = nullptr;
            if (old) old->decRef(true, false);
        }
        return *this;
    }

    // Clears the pointer, then releases.
    void reset() noexcept {
        if (mPtr) {
            T* old = mPtr;
            mPtr = nullptr;
            old->decRef(true, false);
        }
    }
    void reset(T* object) noexcept { assign(object); }

    // A new U, held with count 1.
    template <class U = T, class... Args>
    static Light makeNew(Args&&... args) {
        return Light(static_cast<T*>(new U(std::forward<Args>(args)...)));
    }

    T* get() const noexcept { return mPtr; }
    T* operator->() const noexcept { return mPtr; }
    T& operator*() const noexcept { return *mPtr; }
    explicit operator bool() const noexcept { return mPtr != nullptr; }

private:
    void assign(T* object) noexcept {
        // Adding first keeps a reset to the object already held harmless: a count of 1 goes to 2
        // and back, never to 0.
        if (object) object->incRef(true);
        T* old = mPtr;
        mPtr = object;
        if (old) old->decRef(true, false);
    }

    T* mPtr = nullptr;
};

template <class T, class U>
bool operator==(const Light<T>& a, const Light<U>& b) noexcept { return a.get() == b.get(); }
template <class T, class U>
bool operator!=(const Light<T>& a, const Light<U>& b) noexcept { return a.get() != b.get(); }

} // namespace zvm
} // namespace xq
} // namespace com
