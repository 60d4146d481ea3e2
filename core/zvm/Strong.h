#pragma once

#include <cassert>
#include <cstddef>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/yqbkit/Lock.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/BaseRef.h"
#include "core/zvm/Light.h"

namespace com {
namespace xq {
namespace zvm {

template <class T>
class Strong;

// The erased holder in which value interfaces hand media-core objects
// across: the destination holder's virtual reset() takes the object, and the
// key decides its type. Never made on its own.
template <>
class Strong<BaseRef> {
public:
    virtual ~Strong();
    virtual void drop() = 0;
    // Shares the other's object (a reference is added before the old object is released).
    virtual void reset(const Strong<BaseRef>& other) = 0;
    // Takes the other's object and reference; the other ends empty.
    virtual void reset(Strong<BaseRef>&& other) = 0;
    // The held object's counted base, or null.
    virtual BaseRef* base() const = 0;
    explicit operator bool() const { return base() != nullptr; }

protected:
    Strong() = default;
    Strong(const Strong&) = default;
    Strong& operator=(const Strong&) = default;
    // Gives up the held object without releasing it.
    virtual BaseRef* detach() = 0;

    template <class U>
    friend class Strong;
};

// Owns one reference to a T while non-null. An erased object of another
// class than T is refused (asserted in debug builds; held as empty otherwise).
template <class T>
class Strong : public Strong<BaseRef> {
    using Plain = std::remove_const_t<T>;

public:
    Strong() = default;
    explicit Strong(T* object) : mPtr(object) {
        if (mPtr) mPtr->incRef(true);
    }
    Strong(const Strong& other) : Strong(other.mPtr) {}
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    Strong(const Strong<U>& other) : Strong(other.get()) {}
    Strong(Strong&& other) noexcept : mPtr(other.mPtr) { other.mPtr = nullptr; }
    Strong& operator=(const Strong& other) {
        reset(static_cast<const Strong<BaseRef>&>(other));
        return *this;
    }
    Strong& operator=(Strong&& other) {
        reset(static_cast<Strong<BaseRef>&&>(other));
        return *this;
    }
    ~Strong() override { drop(); }

    void drop() override {
        if (mPtr) {
            T* old = mPtr;
            mPtr = nullptr;
            old->decRef(true, false);
        }
    }

    void reset(const Strong<BaseRef>& other) override {
        if (&other == this) return;
        T* object = cast(other.base());
        if (object) object->incRef(true);
        replace(object);
    }

    void reset(Strong<BaseRef>&& other) override {
        if (&other == this) return;
        BaseRef* taken = other.detach();
        T* object = cast(taken);
        if (taken && !object) taken->decRef(true, false); // refused: its reference goes
        replace(object);
    }

    void reset(T* object) {
        if (object) object->incRef(true);
        replace(object);
    }

    BaseRef* base() const override { return mPtr ? static_cast<BaseRef*>(const_cast<Plain*>(mPtr)) : nullptr; }
    T* get() const { return mPtr; }
    T* operator->() const { return mPtr; }
    T& operator*() const { return *mPtr; }
    explicit operator bool() const { return mPtr != nullptr; }

protected:
    BaseRef* detach() override {
        BaseRef* b = base();
        mPtr = nullptr;
        return b;
    }

private:
    static T* cast(BaseRef* object) {
        if (!object) return nullptr;
        T* typed = dynamic_cast<T*>(object);
        assert(typed && "object of another class handed over for this key");
        return typed;
    }
    // Clears the field before the old object is released.
    void replace(T* object) {
        T* old = mPtr;
        mPtr = object;
        if (old) old->decRef(true, false);
    }

    T* mPtr = nullptr;
};

// A guarded slot holding one reference.
template <class T>
class Box {
public:
    Box() = default;
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;
    // Takes the object out under the lock and releases it after unlocking.
    ~Box() { exchange(nullptr); }

    Strong<T> strong() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return Strong<T>(mPtr);
    }
    Light<T> light() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return Light<T>(mPtr);
    }
    // Holds s's object (or nothing); the old one is released after unlocking.
    void reset(const Strong<BaseRef>& s) {
        T* object = s.base() ? dynamic_cast<T*>(s.base()) : nullptr;
        assert((object || !s.base()) && "object of another class handed to a Box");
        if (object) object->incRef(true);
        exchange(object);
    }
    void reset(T* object) {
        if (object) object->incRef(true);
        exchange(object);
    }

private:
    void exchange(T* object) {
        T* old;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            old = mPtr;
            mPtr = object;
        }
        if (old) old->decRef(true, false);
    }

    T* mPtr = nullptr;
    mutable std::mutex mMutex;
};

// A guarded slot for an object counted by the base kit.
template <class T>
class Box2 {
public:
    Box2() = default;
    Box2(const Box2&) = delete;
    Box2& operator=(const Box2&) = delete;
    ~Box2() { reset(yqbkit::RefPtr<T>()); }

    yqbkit::RefPtr<T> refPtr() const {
        yqbkit::ScopedLock lock(mMutex);
        return mPtr;
    }
    void reset(const yqbkit::RefPtr<T>& object) {
        yqbkit::RefPtr<T> old;
        {
            yqbkit::ScopedLock lock(mMutex);
            old = std::move(mPtr);
            mPtr = object;
        }
    }

private:
    yqbkit::RefPtr<T> mPtr;
    mutable yqbkit::Mutex mMutex;
};

// A guarded slot that mirrors its object into an outside slot (read there
// without locking, owning nothing) and keeps the object it replaced alive
// until the next change, so a reader holding the mirrored pointer from just
// before a change still finds a live object.
template <class T>
class CachedBox {
public:
    explicit CachedBox(T** mirror = nullptr) : mMirror(mirror) {}
    CachedBox(const CachedBox&) = delete;
    CachedBox& operator=(const CachedBox&) = delete;

    ~CachedBox() {
        T* previous;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            T* current = mCurrent;
            mCurrent = nullptr;
            if (mMirror) *mMirror = nullptr;
            previous = mPrevious;
            mPrevious = nullptr;
            if (current) {
                if (previous) previous->decRef(true, false);
                previous = current;
            }
        }
        if (previous) previous->decRef(true, false);
    }

    void reset(T* object) {
        if (object) object->incRef(true);
        T* old;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            old = mCurrent;
            mCurrent = object;
            if (mMirror) *mMirror = object;
        }
        if (!old) return;
        std::lock_guard<std::mutex> lock(mMutex);
        T* older = mPrevious;
        mPrevious = old;
        if (older) older->decRef(true, false);
    }

    Light<T> light() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return Light<T>(mCurrent);
    }
    // The object kept alive since the last change; for diagnostics and tests.
    T* previous() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPrevious;
    }

private:
    T* mCurrent = nullptr;
    T* mPrevious = nullptr;
    T** mMirror;
    mutable std::mutex mMutex;
};

// A counted text; an empty or null text holds no array.
class RefStr : public BaseRef {
public:
    explicit RefStr(const char* text);
    ~RefStr() override;
    RefStr(const RefStr&) = delete;
    RefStr& operator=(const RefStr&) = delete;

    // The text, or null when empty.
    const char* text() const { return mText; }

private:
    char* mText = nullptr;
};

} // namespace zvm
} // namespace xq
} // namespace com
