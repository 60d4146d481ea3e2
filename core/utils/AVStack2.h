#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/utils/AVSlicePool.h"
#include "core/yqbkit/Lock.h"
#include "core/yqbkit/RefPtr.h"
#include "core/yqbkit/Time.h"

namespace com {
namespace xq {
namespace zvm {
namespace utils {

// A stack of idle reusable objects held in slices (AVSlice) instead of a
// linked list. The stack owns the objects it holds: clear() and the
// destructor delete them, or hand full slices with their objects to the
// attached pool. pop() hands an object over to the caller; push() takes one
// back (or deletes it when refused with drop set).
//
// Built closed, with only its embedded bottom slice (capacity 0, always the
// last slice), maximum 0 and slice capacity 0. The owner sets the maximum and
// the slice capacity, attaches a pool if the global option asks for it,
// fills the stack and opens it. Only an open stack makes pop() wait.
//
// Pushes and pops may come from any thread. Any number of readers may wait
// at once; each push wakes one of them, close() wakes all.
template <class T>
class AVStack2 {
public:
    // pop() time-outs: never wait; wait until an object arrives or close.
    static constexpr int kNoWait = 0x7fff;
    static constexpr int kWaitForever = 0;

    AVStack2() : mBottom(&mBottomSlice), mTop(&mBottomSlice) { mBottomSlice.init(0); }

    ~AVStack2() {
        clear();
        mBottom = nullptr;
        mTop = nullptr;
        mPool = nullptr;
        delete[] mBottomSlice.begin;
        mBottomSlice.begin = mBottomSlice.end = mBottomSlice.cursor = nullptr;
    }

    AVStack2(const AVStack2&) = delete;
    AVStack2& operator=(const AVStack2&) = delete;

    // Stores the object on top: 0. Refused (-1) when null or when the stack
    // already holds its maximum; a refused object is deleted when drop is set,
    // else it stays the caller's.
    int push(T* object, bool drop) {
        if (!object) return -1;
        yqbkit::ScopedLock lock(mMutex);
        if (mCount >= mMaxCount) {
            lock.drop();
            if (drop) delete object;
            return -1;
        }
        if (mTop->full()) linkTop(AVSlice<T>::create(sliceCapacity()));
        mTop->store(object);
        ++mCount;
        if (mWaiting > 0) mCond.signal();
        return 0;
    }

    // The most recently pushed object, or null. kNoWait never waits;
    // kWaitForever waits until an object arrives or the stack is closed; any
    // other value waits once, at most that many milliseconds. A closed stack
    // never waits (it still hands out what it holds).
    T* pop(int timeout) {
        yqbkit::ScopedLock lock(mMutex);
        for (;;) {
            if (mCount > 0) {
                T* const object = mTop->take();
                --mCount;
                if (mTop->empty()) AVSlice<T>::destroy(unlinkTop()); // emptied slices are not pooled
                return object;
            }
            if (timeout == kNoWait || !mOpen) return nullptr;
            ++mWaiting;
            if (timeout == kWaitForever) {
                mCond.wait(mMutex);
            } else {
                mCond.waitTimeout(mMutex, yqbkit::TimeDelta::fromMilliseconds(timeout));
                timeout = kNoWait;
            }
            --mWaiting;
        }
    }

    // Makes n more idle objects available: first the top slice's free room
    // gets new objects, then whole slices come from the pool while n is at
    // least one slice's worth, the rest is created in new slices. Wakes no
    // reader.
    void fill(unsigned long n) {
        if (n == 0) return;
        yqbkit::ScopedLock lock(mMutex);
        const uint64_t capacity = sliceCapacity();
        while (!mTop->full() && n > 0) {
            mTop->store(new T());
            ++mCount;
            --n;
        }
        while (n > 0) {
            if (n >= capacity && mPool) {
                if (AVSlice<T>* const pooled = mPool->getSlice()) {
                    const uint64_t held = pooled->size();
                    linkTop(pooled);
                    mCount += held;
                    n = held >= n ? 0 : n - held; // a slice of another stack may be larger
                    continue;
                }
            }
            AVSlice<T>* const slice = AVSlice<T>::create(capacity);
            const uint64_t want = std::min<uint64_t>(n, capacity);
            try {
                while (slice->size() < want) slice->store(new T());
            } catch (...) {
                AVSlice<T>::destroy(slice);
                throw;
            }
            linkTop(slice);
            mCount += want;
            n -= want;
        }
    }

    // Drops every held object: full slices go to the attached pool, the
    // others are freed with their objects.
    void clear() {
        yqbkit::ScopedLock lock(mMutex);
        while (mTop != mBottom) {
            AVSlice<T>* slice = unlinkTop();
            if (slice->full() && mPool) {
                mPool->putSlice(slice);
            } else {
                AVSlice<T>::destroy(slice);
            }
        }
        mCount = 0;
    }

    void open() {
        yqbkit::ScopedLock lock(mMutex);
        mOpen = true;
    }

    // Clears the open flag and wakes every waiting reader.
    void close() {
        yqbkit::ScopedLock lock(mMutex);
        mOpen = false;
        if (mWaiting > 0) mCond.signalAll();
    }

    // push() refuses objects once the stack holds this many.
    void setMaxCount(uint64_t n) {
        yqbkit::ScopedLock lock(mMutex);
        mMaxCount = n;
    }

    uint64_t maxCount() {
        yqbkit::ScopedLock lock(mMutex);
        return mMaxCount;
    }

    // The capacity of the slices the stack allocates from now on; set it to
    // at least 1 before the first push or fill (0 allocates slices of 1).
    void setSliceCapacity(uint64_t n) {
        yqbkit::ScopedLock lock(mMutex);
        mSliceCapacity = n;
    }

    // Attaches (or with null detaches) the pool that clear() feeds and
    // fill() draws from.
    void setSlicePool(const yqbkit::RefPtr<AVSlicePool<T>>& pool) {
        yqbkit::ScopedLock lock(mMutex);
        mPool = pool;
    }

    // Snapshots for owners and tests.
    uint64_t size() {
        yqbkit::ScopedLock lock(mMutex);
        return mCount;
    }
    bool isOpen() {
        yqbkit::ScopedLock lock(mMutex);
        return mOpen;
    }
    unsigned waitingReaders() {
        yqbkit::ScopedLock lock(mMutex);
        return mWaiting;
    }
    // Slices above the bottom slice.
    size_t sliceCount() {
        yqbkit::ScopedLock lock(mMutex);
        size_t n = 0;
        for (const AVSlice<T>* s = mTop; s != mBottom; s = s->next) ++n;
        return n;
    }

private:
    uint64_t sliceCapacity() const { return std::max<uint64_t>(mSliceCapacity, 1); }

    void linkTop(AVSlice<T>* slice) {
        slice->prev = nullptr;
        slice->next = mTop;
        mTop->prev = slice;
        mTop = slice;
    }

    // Only while the top is not the bottom slice.
    AVSlice<T>* unlinkTop() {
        AVSlice<T>* const slice = mTop;
        mTop = slice->next;
        mTop->prev = nullptr;
        slice->next = nullptr;
        return slice;
    }

    yqbkit::Mutex mMutex;
    yqbkit::CondVar mCond;
    unsigned mWaiting = 0; // readers waiting on mCond
    bool mOpen = false;
    uint64_t mCount = 0;
    uint64_t mMaxCount = 0;
    uint64_t mSliceCapacity = 0;
    AVSlice<T> mBottomSlice;
    AVSlice<T>* mBottom;
    AVSlice<T>* mTop;
    yqbkit::RefPtr<AVSlicePool<T>> mPool;
};

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
