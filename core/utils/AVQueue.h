#pragma once

#include <atomic>
#include <type_traits>

#include "core/utils/AVList.h"
#include "core/zvm/AVBuffer.h"

namespace com {
namespace xq {
namespace zvm {
namespace utils {

// The first-in first-out list, with a one-shot wake-up callback for readers
// that do not block (buffer queues).
//
// The callback: dequeue_l(callback, value, hold) on a queue with nothing
// readable registers the callback; the next enqueue_l that finds no waiting
// reader calls callback->onBufferEvent(kBufferArrived, value) on the
// producer's thread with the queue's mutex held and drops the registration.
// Lock order: queue mutex, then whatever the callback takes. A callback must
// not call back into this queue, nor take a lock that its reader holds around
// dequeue_l(callback, ...) (such as the mutex of the AVSleep it wakes): the
// reader registers first, releases nothing it shares with the callback, and
// only then sleeps. Once a caller has passed a
// non-zero hold, the queue keeps a counted reference on every callback it
// registers from then on and releases it (after unlocking) when the
// registration ends or the queue dies; a registration made without that
// reference is never released by the queue.
template <class T>
class AVQueue : public AVList<T> {
    using Base = AVList<T>;

public:
    AVQueue() = default;
    explicit AVQueue(const char* name) : Base(name) {}

    ~AVQueue() override {
        if (mCallback != nullptr && mCallbackHeld) mCallback->decRef(true, false);
        mCallback = nullptr;
    }

    // Appends the item (the caller's pointer is cleared): 0, or -1 for a null
    // item. Wakes a waiting reader, or else fires a registered callback;
    // both also for a null item.
    int enqueue_l(T& item) {
        AVBufferCallback* release = nullptr;
        int result = -1;
        pthread_mutex_lock(&this->mMutex);
        if (item != nullptr) {
            this->insertTail(item);
            item = nullptr;
            this->countUp();
            result = 0;
        }
        if (this->isWaiting()) {
            pthread_cond_signal(&this->mCond);
        } else if (mCallback != nullptr) {
            mCallback->onBufferEvent(AVBufferCallback::kBufferArrived, mCallbackValue);
            if (mCallbackHeld) release = mCallback;
            mCallback = nullptr;
            mCallbackHeld = false;
        }
        pthread_mutex_unlock(&this->mMutex);
        if (release != nullptr) release->decRef(true, false);
        return result;
    }

    // Appends the item as enqueue_l does but wakes nobody: for a producer that
    // has more to add right away and then wakes the reader once (enqueue_l
    // of a null item; any later enqueue_l wakes it too). 0, or -1 for a null
    // item.
    int enqueueQuiet_l(T& item) {
        if (item == nullptr) return -1;
        pthread_mutex_lock(&this->mMutex);
        this->insertTail(item);
        item = nullptr;
        this->countUp();
        pthread_mutex_unlock(&this->mMutex);
        return 0;
    }

    // The head item, or null: timeout 0x7fff does not wait, 0 waits until an
    // item is readable, the queue is closed or notify() is called, any other
    // value waits once at most that many milliseconds.
    T dequeue_l(int timeout) { return this->takeHead(timeout); }

    // Buffer queues: the head item when readable (the registration stays as
    // it was); otherwise replaces the registration by callback and value (a
    // null callback leaves none) and returns null. See the class comment.
    T dequeue_l(AVBufferCallback* callback, int value, int hold) {
        static_assert(std::is_convertible<T, AVBuffer*>::value, "buffer queues only");
        AVBufferCallback* release = nullptr;
        T result = nullptr;
        pthread_mutex_lock(&this->mMutex);
        if (hold != 0) mHold = true;
        if (this->readable()) {
            result = this->removeNode(this->headNode());
        } else {
            if (mCallback != nullptr && mCallbackHeld) release = mCallback;
            mCallback = nullptr;
            mCallbackHeld = false;
            if (callback != nullptr) {
                if (mHold) {
                    callback->incRef(true);
                    mCallbackHeld = true;
                }
                mCallback = callback;
                mCallbackValue = value;
            }
        }
        pthread_mutex_unlock(&this->mMutex);
        if (release != nullptr) release->decRef(true, false);
        return result;
    }

    // Ends the registration and releases the reference the queue held on it
    // (none for a registration made without one); queued items stay. For an
    // owner's close, once no reader can register again: a reader that
    // registered after the owner's last pass would otherwise stay counted
    // until the queue dies, and a reader that holds the owner never lets it die.
    void dropCallback() {
        AVBufferCallback* release = nullptr;
        pthread_mutex_lock(&this->mMutex);
        if (mCallback != nullptr && mCallbackHeld) release = mCallback;
        mCallback = nullptr;
        mCallbackHeld = false;
        pthread_mutex_unlock(&this->mMutex);
        if (release != nullptr) release->decRef(true, false);
    }

    // Buffer queues; the caller holds the mutex. The tail item when readable;
    // otherwise null for 0x7fff or a closed queue, else one wait without time
    // limit, after which the tail item is taken when readable.
    T dequeue_r(int timeout) {
        static_assert(std::is_convertible<T, AVBuffer*>::value, "buffer queues only");
        return this->takeTail_r(timeout);
    }

    // The registered callback (null when none); the caller holds the mutex.
    AVBufferCallback* callback() const { return mCallback; }
    int callbackValue() const { return mCallbackValue; }
    bool holdsCallbacks() const { return mHold; }

private:
    AVBufferCallback* mCallback = nullptr;
    int32_t mCallbackValue = 0;
    bool mHold = false;         // once set, registrations take a reference
    bool mCallbackHeld = false; // the current registration holds a reference
};

// A buffer queue kept in time order: enqueue_l inserts by the buffers'
// 64-bit key 67 (their time, default 0) compared unsigned, so a time of -1
// sorts last; equal keys keep their order of arrival. It is read with the
// AVQueue operations. Insertion into a sort queue wakes no waiting reader
// and fires no callback: a reader finds a sorted buffer on its next take.
class AVSortQueue : public AVQueue<AVBuffer*> {
public:
    static constexpr int kKeyTime = 67;

    AVSortQueue() = default;
    explicit AVSortQueue(const char* name) : AVQueue<AVBuffer*>(name) {}

    // 0 (the caller's pointer cleared), or -1 for a null buffer.
    int enqueue_l(AVBuffer*& buffer);

    // Whether the insertion point is searched from the tail (false at first).
    // Set by the owner before the queue is shared.
    void setScanFromTail(bool on) { mScanFromTail.store(on, std::memory_order_relaxed); }
    bool scanFromTail() const { return mScanFromTail.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> mScanFromTail{false};
};

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
