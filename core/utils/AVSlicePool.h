#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/utils/AVLogger.h"
#include "core/yqbkit/Function.h"
#include "core/yqbkit/Lock.h"
#include "core/yqbkit/MsgLoop.h"
#include "core/yqbkit/RefPtr.h"
#include "core/yqbkit/Time.h"
#include "core/zvm/ZVGlobalConfig.h"

namespace com {
namespace xq {
namespace zvm {
namespace utils {

// A fixed-size block of object pointers. Element 0 of the array is never
// used; objects sit in elements 1..capacity, the cursor points at the last
// stored one (begin when empty, end when full). A slice owns the objects it
// holds: destroy() deletes them.
template <class T>
struct AVSlice {
    AVSlice* prev = nullptr;
    AVSlice* next = nullptr;
    T** begin = nullptr;
    T** end = nullptr;
    uint64_t capacity = 0;
    T** cursor = nullptr;
    yqbkit::TimePoint<yqbkit::Clock::Steady> time; // when it entered a pool

    // Gives the slice a zeroed array of capacity + 1 pointers, empty.
    void init(uint64_t n) {
        begin = new T*[n + 1]();
        end = begin + n;
        capacity = n;
        cursor = begin;
    }

    // A new empty slice of capacity n (time 0).
    static AVSlice* create(uint64_t n) {
        std::unique_ptr<AVSlice> slice(new AVSlice);
        slice->init(n);
        return slice.release();
    }

    // Deletes the held objects from the cursor down, then frees the array
    // and the slice. Null is ignored.
    static void destroy(AVSlice* slice) {
        if (!slice) return;
        slice->deleteObjects();
        delete[] slice->begin;
        delete slice;
    }

    void deleteObjects() {
        while (cursor != begin) delete take();
    }

    bool full() const { return cursor == end; }
    bool empty() const { return cursor == begin; }
    uint64_t size() const { return static_cast<uint64_t>(cursor - begin); }

    // Only while not full.
    void store(T* object) { *++cursor = object; }
    // Only while not empty: the object at the cursor; its element is cleared.
    T* take() {
        T* object = *cursor;
        *cursor = nullptr;
        --cursor;
        return object;
    }
};

// The process-wide store of full idle slices of one object type. Stacks
// (AVStack2) hand it their full slices when they are cleared and take whole
// slices back when they are filled. It keeps at most its size in slices,
// newest first, and a task on the daemon loop frees those that have waited
// longer than the expiry interval (ZVGlobalConfig key 40, ms; 0 means 30000).
//
// Lifetime: the pool of getSlicePool() is never destroyed. A pool made
// directly is counted (it starts with one reference, its creator's) and frees
// the slices it still holds when the last reference goes; its expiry task
// reaches it through a shared link that the destructor clears, so a task
// that fires later does nothing and stops rescheduling.
//
// Lock order: a stack's mutex, then the pool's mutex; never the other way.
template <class T>
class AVSlicePool : public yqbkit::BaseRef {
public:
    static constexpr int kDefaultCheckIntervalMs = 30000;
    static constexpr int kCheckIntervalKey = 40;

    // The pool of this type, made at its first use; it lives until the
    // process ends. Owners take a counted reference to it and call
    // setPoolSize() with the configured size each time they attach.
    static AVSlicePool& getSlicePool() {
        static AVSlicePool* const pool = new AVSlicePool();
        return *pool;
    }

    // Reads the expiry interval from key 40 and schedules the first check
    // one interval from now on the daemon.
    AVSlicePool() : mHead(&mEnd), mLink(yqbkit::RefPtr<ExpiryLink>::makeNew()) {
        int ms = ZVGlobalConfig::singleton()->getIntValue(kCheckIntervalKey, 0);
        if (ms <= 0) ms = kDefaultCheckIntervalMs;
        log(__func__, __LINE__, "checkIntervalMs: %d", ms);
        mInterval = yqbkit::TimeDelta(static_cast<int64_t>(ms) * 1000000);
        mLink->pool = this;
        scheduleCheck();
    }

    ~AVSlicePool() override {
        {
            yqbkit::ScopedLock lock(mLink->mutex); // waits for a check in progress
            mLink->pool = nullptr;
        }
        AVSlice<T>* slice = mHead;
        while (slice != &mEnd) {
            AVSlice<T>* next = slice->next;
            AVSlice<T>::destroy(slice);
            slice = next;
        }
        mHead = &mEnd;
        mEnd.prev = nullptr;
        mCount = 0;
    }

    AVSlicePool(const AVSlicePool&) = delete;
    AVSlicePool& operator=(const AVSlicePool&) = delete;

    // Takes a full slice: stamps it and keeps it as the newest while the pool
    // holds fewer than its size, else frees it with its objects. Either way
    // the pool owns the slice afterwards and the caller's pointer is cleared.
    // A slice that is not full (or has capacity 0) is freed too.
    bool putSlice(AVSlice<T>*& slice) {
        AVSlice<T>* const s = slice;
        slice = nullptr;
        if (!s) return false;
        yqbkit::ScopedLock lock(mMutex);
        if (mCount < mSize && s->capacity > 0 && s->full()) {
            s->time = yqbkit::TimePoint<yqbkit::Clock::Steady>::now();
            s->prev = nullptr;
            s->next = mHead;
            mHead->prev = s;
            mHead = s;
            ++mCount;
            log(__func__, __LINE__, "putSlice:%p, current size:%zu", static_cast<void*>(s),
                static_cast<size_t>(mCount));
            return true;
        }
        AVSlice<T>::destroy(s);
        return false;
    }

    // The newest pooled slice, unlinked, or null when the pool is empty.
    AVSlice<T>* getSlice() {
        yqbkit::ScopedLock lock(mMutex);
        if (mCount == 0) return nullptr;
        AVSlice<T>* const s = mHead;
        mHead = s->next;
        mHead->prev = nullptr;
        s->next = nullptr;
        --mCount;
        log(__func__, __LINE__, "getSlice:%p, current size:%zu", static_cast<void*>(s), static_cast<size_t>(mCount));
        return s;
    }

    // Sets how many slices the pool may hold; frees the oldest beyond it.
    void setPoolSize(unsigned long n) {
        AVSlice<T>* detached = nullptr; // oldest first, chained through next
        AVSlice<T>* last = nullptr;
        uint64_t before;
        {
            yqbkit::ScopedLock lock(mMutex);
            before = mCount;
            mSize = n;
            while (mCount > n) {
                AVSlice<T>* const s = detachOldest();
                append(detached, last, s);
                --mCount;
            }
        }
        log(__func__, __LINE__, "setPoolSize, current size:%d, pool size:%zu", static_cast<int>(before),
            static_cast<size_t>(n));
        while (detached) {
            AVSlice<T>* const next = detached->next;
            log(__func__, __LINE__, "shrink slice:%p", static_cast<void*>(detached));
            AVSlice<T>::destroy(detached);
            detached = next;
        }
    }

    // One expiry pass (checkExpireSlices at the steady clock's now), then the
    // next pass is scheduled one interval later on the daemon.
    void checkExpireSlicePeriod() {
        checkExpireSlices(yqbkit::TimePoint<yqbkit::Clock::Steady>::now());
        scheduleCheck();
    }

    // Frees, oldest first, the slices that had waited longer than the
    // interval at `now`, stopping at the first younger one. Returns how many
    // were freed. Does not reschedule.
    size_t checkExpireSlices(yqbkit::TimePoint<yqbkit::Clock::Steady> now) {
        AVSlice<T>* detached = nullptr;
        AVSlice<T>* last = nullptr;
        size_t freed = 0;
        uint64_t remaining;
        {
            yqbkit::ScopedLock lock(mMutex);
            while (mEnd.prev && now - mEnd.prev->time > mInterval) {
                append(detached, last, detachOldest());
                --mCount;
                ++freed;
            }
            remaining = mCount;
        }
        log(__func__, __LINE__, "exist slices after check expire:%d", static_cast<int>(remaining));
        while (detached) {
            AVSlice<T>* const next = detached->next;
            log(__func__, __LINE__, "expire slice:%p", static_cast<void*>(detached));
            AVSlice<T>::destroy(detached);
            detached = next;
        }
        return freed;
    }

    // Slices held now.
    uint64_t count() {
        yqbkit::ScopedLock lock(mMutex);
        return mCount;
    }
    // Slices the pool may hold.
    uint64_t poolSize() {
        yqbkit::ScopedLock lock(mMutex);
        return mSize;
    }
    yqbkit::TimeDelta checkInterval() const { return mInterval; }

private:
    // What the daemon's expiry task holds: the pool's address, cleared by
    // the pool's destructor. The mutex is held for a whole pass.
    struct ExpiryLink : yqbkit::BaseRef {
        yqbkit::Mutex mutex;
        AVSlicePool* pool = nullptr;
    };

    void scheduleCheck() {
        yqbkit::RefPtr<ExpiryLink> link = mLink;
        yqbkit::Daemon::instance().postTask(yqbkit::Function<void()>([link] {
                                                yqbkit::ScopedLock lock(link->mutex);
                                                if (link->pool) link->pool->checkExpireSlicePeriod();
                                            }),
                                            mInterval);
    }

    // Under mMutex, with at least one slice.
    AVSlice<T>* detachOldest() {
        AVSlice<T>* const s = mEnd.prev;
        mEnd.prev = s->prev;
        if (s->prev) {
            s->prev->next = &mEnd;
        } else {
            mHead = &mEnd;
        }
        s->prev = nullptr;
        s->next = nullptr;
        return s;
    }

    static void append(AVSlice<T>*& first, AVSlice<T>*& last, AVSlice<T>* s) {
        if (last) {
            last->next = s;
        } else {
            first = s;
        }
        last = s;
    }

    [[gnu::format(printf, 4, 5)]] void log(const char* function, int line, const char* format, ...) const {
        va_list args;
        va_start(args, format);
        av_logger_vcprintf(AV_LOG_LEVEL_INFO, "didi", this, "AVSlicePool.h", function, line, format, args);
        va_end(args);
    }

    yqbkit::Mutex mMutex;
    yqbkit::TimeDelta mInterval;
    uint64_t mSize = 0;
    AVSlice<T> mEnd; // capacity 0; closes the list, its prev is the oldest slice
    AVSlice<T>* mHead; // the newest slice, or &mEnd when empty
    uint64_t mCount = 0;
    yqbkit::RefPtr<ExpiryLink> mLink;
};

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
