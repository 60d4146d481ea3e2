#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "core/yqbkit/BaseRef.h"

namespace com {
namespace xq {
namespace yqbkit {

// Owning intrusive pointer: holds one reference while non-null. Works for
// classes that take BaseRef as a direct or a virtual base. A holder is a
// plain value; two threads writing one holder must lock around it.
template <class T>
class RefPtr {
public:
    RefPtr() noexcept = default;
    RefPtr(std::nullptr_t) noexcept {}
    RefPtr(T* object) noexcept : mPtr(object) {
        if (mPtr) mPtr->incRef();
    }
    RefPtr(const RefPtr& other) noexcept : mPtr(other.mPtr) {
        if (mPtr) mPtr->incRef();
    }
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    RefPtr(const RefPtr<U>& other) noexcept : mPtr(other.get()) {
        if (mPtr) mPtr->incRef();
    }
    RefPtr(RefPtr&& other) noexcept : mPtr(other.mPtr) { other.mPtr = nullptr; }
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    RefPtr(RefPtr<U>&& other) noexcept : mPtr(other.release()) {}

    ~RefPtr() { drop(); }

    RefPtr& operator=(const RefPtr& other) noexcept {
        reset(other);
        return *this;
    }
    RefPtr& operator=(RefPtr&& other) noexcept {
        reset(std::move(other));
        return *this;
    }
    RefPtr& operator=(std::nullptr_t) noexcept {
        drop();
        return *this;
    }

    // Clears the pointer first, then releases, so a destructor running inside
    // the release never meets a holder still pointing at the dying object.
    void drop() noexcept {
        if (mPtr) {
            T* old = mPtr;
            mPtr = nullptr;
            old->decRef();
        }
    }

    // Takes the other's pointer without touching its count; the other ends empty.
    void reset(RefPtr&& other) noexcept {
        if (&other == this) return;
        T* old = mPtr;
        mPtr = other.mPtr;
        other.mPtr = nullptr;
        if (old) old->decRef();
    }

    // Shares the other's object. The new reference is taken before the old
    // one is released, which keeps an object alive that only the old one owned.
    void reset(const RefPtr& other) noexcept {
        if (&other == this) return;
        T* old = mPtr;
        mPtr = other.mPtr;
        if (mPtr) mPtr->incRef();
        if (old) old->decRef();
    }

    // Allocates a U and adopts its initial reference without adding one.
    template <class U = T, class... Args>
    static RefPtr makeNew(Args&&... args) {
        RefPtr result;
        result.mPtr = new U(std::forward<Args>(args)...);
        return result;
    }

    // Gives up ownership without releasing; the caller owns the reference.
    T* release() noexcept {
        T* p = mPtr;
        mPtr = nullptr;
        return p;
    }

    T* get() const noexcept { return mPtr; }
    T* operator->() const noexcept { return mPtr; }
    T& operator*() const noexcept { return *mPtr; }
    explicit operator bool() const noexcept { return mPtr != nullptr; }

private:
    T* mPtr = nullptr;
};

template <class T, class U>
bool operator==(const RefPtr<T>& a, const RefPtr<U>& b) noexcept { return a.get() == b.get(); }
template <class T, class U>
bool operator!=(const RefPtr<T>& a, const RefPtr<U>& b) noexcept { return a.get() != b.get(); }
template <class T>
bool operator==(const RefPtr<T>& a, std::nullptr_t) noexcept { return !a; }
template <class T>
bool operator!=(const RefPtr<T>& a, std::nullptr_t) noexcept { return static_cast<bool>(a); }

template <class T>
class RefDyn;

// The erased holder through which value interfaces hand counted objects
// across: the receiver's typed holder takes the pointer through the virtual
// reset(). The integer key decides which type travels; both sides agree on it.
template <>
class RefDyn<BaseRef> {
public:
    RefDyn() noexcept = default;
    RefDyn(const RefDyn&) = delete;
    RefDyn& operator=(const RefDyn&) = delete;
    virtual ~RefDyn();

    // Releases the held object, then takes the other's pointer and clears the other.
    virtual void reset(RefDyn<BaseRef>&& other) {
        if (&other == this) return;
        BaseRef* old = mObject;
        mObject = other.mObject;
        other.mObject = nullptr;
        if (old) old->decRef();
    }

    // Clears the pointer, then releases the object.
    void drop() noexcept {
        if (mObject) {
            BaseRef* old = mObject;
            mObject = nullptr;
            old->decRef();
        }
    }

    BaseRef* getBase() const noexcept { return mObject; }
    explicit operator bool() const noexcept { return mObject != nullptr; }

protected:
    explicit RefDyn(BaseRef* adopted) noexcept : mObject(adopted) {}

    BaseRef* mObject = nullptr;
};

template <class T>
class RefDyn : public RefDyn<BaseRef> {
    using Plain = std::remove_const_t<T>;

public:
    RefDyn() noexcept = default;
    // Holds an added reference to the object.
    explicit RefDyn(T* object) noexcept : RefDyn<BaseRef>(toBase(object)) {
        if (mObject) mObject->incRef();
    }
    explicit RefDyn(const RefPtr<T>& object) noexcept : RefDyn(object.get()) {}
    ~RefDyn() override = default;

    // The held object as a T; null when empty or when the sender handed over
    // an object of another class.
    T* get() const noexcept { return mObject ? dynamic_cast<T*>(mObject) : nullptr; }
    T* operator->() const noexcept { return get(); }

    // A counted copy of the held object.
    RefPtr<T> toRefPtr() const noexcept { return RefPtr<T>(get()); }

private:
    static BaseRef* toBase(T* object) noexcept {
        return object ? static_cast<BaseRef*>(const_cast<Plain*>(object)) : nullptr;
    }
};

// A borrowed pointer for the length of one call; it never touches the count.
template <class T>
class Scoped {
public:
    Scoped() noexcept = default;
    Scoped(T* object) noexcept : mPtr(object) {}
    Scoped(const RefPtr<T>& object) noexcept : mPtr(object.get()) {}

    T* get() const noexcept { return mPtr; }
    T* operator->() const noexcept { return mPtr; }
    T& operator*() const noexcept { return *mPtr; }
    explicit operator bool() const noexcept { return mPtr != nullptr; }

private:
    T* mPtr = nullptr;
};

} // namespace yqbkit
} // namespace xq
} // namespace com
