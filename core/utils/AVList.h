#pragma once

#include <pthread.h>

#include <atomic>
#include <vector>
#include <cstdint>
#include <functional>
#include <type_traits>

#include "core/utils/AVSleep.h"
#include "core/yqbkit/String.h"
#include "core/zvm/AVBuffer.h"

namespace com {
namespace xq {
namespace zvm {
namespace utils {

// How a container frees an item it still holds (clear(), destruction, a
// refused push with drop). The default is plain deletion; buffers are given
// back (to their pool, or deleted when they have none: see AVBuffer) and
// character arrays are array-deleted. An item type that needs another
// disposal specialises this next to its own definition, before any list of
// it is instantiated:
//   template <> struct AVListDisposal<player::AVBLOCK*> { static void dispose(player::AVBLOCK*); };
// Disposals run without the list's mutex; one must not call into a list
// that is being destroyed.
template <class T, class Enable = void>
struct AVListDisposal {
    static void dispose(T item) { delete item; }
};

template <class U>
struct AVListDisposal<U*, std::enable_if_t<std::is_base_of<AVBuffer, U>::value>> {
    static void dispose(U* buffer) { buffer->giveBack(); }
};

template <>
struct AVListDisposal<char*, void> {
    static void dispose(char* text) { delete[] text; }
};

// Waiting modes of the taking operations.
enum : int {
    kAVListNoWait = 0x7fff, // never waits
    kAVListWaitItem = 0,    // waits until an item is readable, close() or notify()
    // any other value: one wait of at most that many milliseconds
};

// A doubly linked list of owned pointers with a node cache, a mutex and a
// condition variable: the base of AVQueue, AVStack and AVSortQueue.
//
// Items: inserting operations take the item by reference and clear the
// caller's pointer once the list owns it; the list frees items it still
// holds with AVListDisposal<T>, after releasing its mutex.
// Readable: an item is readable when the count is above 0 and the freeze
// size is 0 or negative or lower than the count.
// Lifecycle: built closed, empty, without cache and without freeze. The
// owner sets the maximum and the cache while it is empty, opens it when its
// module starts and closes it when the module stops; close() releases every
// reader waiting without time limit. A closed list still hands out readable
// items.
// Threads: every operation takes the mutex except front(), headNode(),
// tailNode() and the taking operations named _r, which need the caller to
// hold it (lock()/unlock()). The plain words (count, state, maximum, freeze
// size, cache size) are also readable without the lock.
template <class T>
class AVList {
    static_assert(std::is_pointer<T>::value, "lists hold pointers");

public:
    struct Node {
        Node* prev;
        Node* next;
        T item;
    };

    enum : int32_t { kOpen = 0, kClosed = 1 };

    AVList() {
        // Adaptive: a thread that finds the mutex taken spins briefly before
        // sleeping, which halves the cost of a contended producer/consumer
        // hand-off.
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mMutex, &attr);
        pthread_mutexattr_destroy(&attr);
        av_cond_init_monotonic(&mCond);
    }
    explicit AVList(const char* name) : AVList() { mName = yqbkit::String::fromChars(name); }
    AVList(const AVList&) = delete;
    AVList& operator=(const AVList&) = delete;

    // Closes the list and frees every item left, then the nodes.
    virtual ~AVList() {
        pthread_mutex_lock(&mMutex);
        mState.store(kClosed, std::memory_order_relaxed);
        std::vector<T> items = detachAll();
        pthread_mutex_unlock(&mMutex);
        disposeItems(items);
        pthread_cond_destroy(&mCond);
        pthread_mutex_destroy(&mMutex);
        freeNodes();
    }

    // On an empty list, with n above the current cache size: replaces the
    // cache by an array of n nodes. Otherwise does nothing.
    void allocCaches(int n) {
        pthread_mutex_lock(&mMutex);
        if (n > 0 && n > mCacheSize.load(std::memory_order_relaxed) && mHead == nullptr &&
            mTail == nullptr) {
            freeNodes();
            mNodes = new Node[n]();
            mNodesEnd = mNodes + (n - 1);
            for (int i = n - 1; i >= 0; --i) {
                mNodes[i].next = mFree;
                mFree = &mNodes[i];
            }
            mCacheSize.store(n, std::memory_order_relaxed);
        }
        pthread_mutex_unlock(&mMutex);
    }

    // Frees every item and empties the list; state and freeze size stay.
    void clear() {
        pthread_mutex_lock(&mMutex);
        std::vector<T> items = detachAll();
        pthread_mutex_unlock(&mMutex);
        disposeItems(items);
    }

    // Puts the item at the head; -1 (nothing else) for a null item.
    int addFront_l(T& item) {
        if (item == nullptr) return -1;
        pthread_mutex_lock(&mMutex);
        insertHead(item);
        item = nullptr;
        countUp();
        if (isWaiting()) pthread_cond_signal(&mCond);
        pthread_mutex_unlock(&mMutex);
        return 0;
    }

    // Wakes the waiting reader, which then takes the head item even when the
    // freeze size hides it (or gives null on an empty list). With lock
    // false the caller holds the mutex.
    void notify(bool lock) {
        if (lock) pthread_mutex_lock(&mMutex);
        if (isWaiting()) mNotified.store(true, std::memory_order_relaxed);
        pthread_cond_signal(&mCond);
        if (lock) pthread_mutex_unlock(&mMutex);
    }

    // While the count is not above n (n > 0), readers find nothing. Lowering
    // it (or setting 0) wakes a waiting reader when items are queued.
    void setFreezeSize(int n) {
        pthread_mutex_lock(&mMutex);
        const int old = mFreezeSize.exchange(n, std::memory_order_relaxed);
        if ((n == 0 || n < old) && isWaiting() && mCount.load(std::memory_order_relaxed) > 0) {
            pthread_cond_signal(&mCond);
        }
        pthread_mutex_unlock(&mMutex);
    }

    // The head item when readable, else null. Takes no lock.
    T front() const { return readable() ? mHead->item : nullptr; }

    // Opening and closing; with lock false the caller holds the mutex.
    void open(bool lock = true) {
        if (lock) pthread_mutex_lock(&mMutex);
        mState.store(kOpen, std::memory_order_relaxed);
        if (lock) pthread_mutex_unlock(&mMutex);
    }
    void close(bool lock = true) {
        if (lock) pthread_mutex_lock(&mMutex);
        mState.store(kClosed, std::memory_order_relaxed);
        pthread_cond_broadcast(&mCond);
        if (lock) pthread_mutex_unlock(&mMutex);
    }

    void lock() { pthread_mutex_lock(&mMutex); }
    void unlock() { pthread_mutex_unlock(&mMutex); }
    pthread_mutex_t* mutex() { return &mMutex; }
    pthread_cond_t* cond() { return &mCond; }

    // The nodes, head first, for a caller holding the mutex to walk.
    Node* headNode() const { return mHead; }
    Node* tailNode() const { return mTail; }

    // -1: none. Only AVStack::push_l consults it.
    void setMaximum(int n) { mMaximum.store(n, std::memory_order_relaxed); }
    int maximum() const { return mMaximum.load(std::memory_order_relaxed); }
    int count() const { return mCount.load(std::memory_order_relaxed); }
    int freezeSize() const { return mFreezeSize.load(std::memory_order_relaxed); }
    int cacheSize() const { return mCacheSize.load(std::memory_order_relaxed); }
    int state() const { return mState.load(std::memory_order_relaxed); }
    bool isClosed() const { return state() != kOpen; }
    // A reader is asleep on the condition.
    bool isWaiting() const { return mWaiting.load(std::memory_order_relaxed) > 0; }
    // How many readers are asleep on the condition.
    int waiters() const { return mWaiting.load(std::memory_order_relaxed); }
    // notify() woke the waiting reader, which has not returned yet.
    bool isNotified() const { return mNotified.load(std::memory_order_relaxed); }

    // Set by the owner before the list is shared.
    void setName(const char* name) { mName = yqbkit::String::fromChars(name); }
    const yqbkit::String& name() const { return mName; }

protected:
    // The caller holds the mutex from here on.

    bool readable() const {
        const int count = mCount.load(std::memory_order_relaxed);
        const int freeze = mFreezeSize.load(std::memory_order_relaxed);
        return mHead != nullptr && mTail != nullptr && count > 0 && (freeze <= 0 || freeze < count);
    }

    Node* takeNode(T item) {
        Node* node = mFree;
        if (node != nullptr) {
            mFree = node->next;
        } else {
            node = new Node();
        }
        node->prev = nullptr;
        node->next = nullptr;
        node->item = item;
        return node;
    }

    void giveNode(Node* node) {
        node->prev = nullptr;
        node->item = nullptr;
        node->next = mFree;
        mFree = node;
    }

    void insertHead(T item) {
        Node* node = takeNode(item);
        node->next = mHead;
        if (mHead != nullptr) {
            mHead->prev = node;
        } else {
            mTail = node;
        }
        mHead = node;
    }

    void insertTail(T item) {
        Node* node = takeNode(item);
        node->prev = mTail;
        if (mTail != nullptr) {
            mTail->next = node;
        } else {
            mHead = node;
        }
        mTail = node;
    }

    void insertAfter(Node* at, T item) {
        if (at == mTail) {
            insertTail(item);
            return;
        }
        Node* node = takeNode(item);
        node->prev = at;
        node->next = at->next;
        at->next->prev = node;
        at->next = node;
    }

    void insertBefore(Node* at, T item) {
        if (at == mHead) {
            insertHead(item);
            return;
        }
        Node* node = takeNode(item);
        node->next = at;
        node->prev = at->prev;
        at->prev->next = node;
        at->prev = node;
    }

    // The words below change only under the mutex: plain read-modify-write
    // (no locked instruction); the atomics are for readers without the lock.
    void countUp() { mCount.store(mCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

    // Removes a node holding an item and returns the item.
    T removeNode(Node* node) {
        if (node->prev != nullptr) {
            node->prev->next = node->next;
        } else {
            mHead = node->next;
        }
        if (node->next != nullptr) {
            node->next->prev = node->prev;
        } else {
            mTail = node->prev;
        }
        T item = node->item;
        giveNode(node);
        mCount.store(mCount.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        return item;
    }

    // A reader goes to sleep on the condition / comes back. A reader that
    // went to sleep also ends a notify() meant for it when it returns.
    void beginWait() { mWaiting.store(mWaiting.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    void endWait() {
        mWaiting.store(mWaiting.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        mNotified.store(false, std::memory_order_relaxed);
    }

    // The taking operation with a waiting mode, from the head (the oldest
    // item of a queue, the newest of a stack). Takes the mutex.
    T takeHead(int timeout) {
        T result = nullptr;
        bool waited = false;
        pthread_mutex_lock(&mMutex);
        if (readable()) {
            result = removeNode(mHead);
        } else if (timeout == kAVListNoWait) {
            // nothing
        } else if (timeout == kAVListWaitItem) {
            while (!isClosed()) {
                if (!waited) {
                    beginWait();
                    waited = true;
                }
                pthread_cond_wait(&mCond, &mMutex);
                if (readable()) {
                    result = removeNode(mHead);
                    break;
                }
                if (mNotified.load(std::memory_order_relaxed)) {
                    if (mHead != nullptr) result = removeNode(mHead);
                    break;
                }
            }
        } else if (!isClosed()) {
            beginWait();
            waited = true;
            av_cond_wait_for(&mCond, &mMutex, timeout);
            if (readable()) result = removeNode(mHead);
        }
        if (waited) endWait();
        pthread_mutex_unlock(&mMutex);
        return result;
    }

    // The taking operation from the tail for a caller holding the mutex:
    // 0x7fff does not wait, any other mode waits once without time limit.
    T takeTail_r(int timeout) {
        if (readable()) return removeNode(mTail);
        if (timeout == kAVListNoWait || isClosed()) return nullptr;
        beginWait();
        pthread_cond_wait(&mCond, &mMutex);
        endWait();
        return readable() ? removeNode(mTail) : nullptr;
    }

    // Empties the list under the mutex: the nodes go back to the free list at
    // once and the items are returned for disposeItems, which runs without
    // the mutex (a disposal may block or touch the list).
    std::vector<T> detachAll() {
        std::vector<T> items;
        items.reserve(static_cast<size_t>(mCount.load(std::memory_order_relaxed)));
        Node* chain = mHead;
        mHead = nullptr;
        mTail = nullptr;
        mCount.store(0, std::memory_order_relaxed);
        while (chain != nullptr) {
            Node* next = chain->next;
            if (chain->item != nullptr) items.push_back(chain->item);
            chain->item = nullptr;
            chain->prev = nullptr;
            chain->next = mFree;
            mFree = chain;
            chain = next;
        }
        return items;
    }

private:
    static void disposeItems(std::vector<T>& items) {
        for (T& item : items) AVListDisposal<T>::dispose(item);
        items.clear();
    }

    bool inArray(const Node* node) const {
        if (mNodes == nullptr) return false;
        std::less_equal<const Node*> le;
        return le(mNodes, node) && le(node, mNodesEnd);
    }

    // Frees the free list's single nodes and the array (the list is empty).
    void freeNodes() {
        Node* n = mFree;
        while (n != nullptr) {
            Node* next = n->next;
            if (!inArray(n)) delete n;
            n = next;
        }
        mFree = nullptr;
        delete[] mNodes;
        mNodes = nullptr;
        mNodesEnd = nullptr;
        mCacheSize.store(0, std::memory_order_relaxed);
    }

    // Readers inside a wait (a count, so that a reader that returns without
    // having waited, or one of several waiting readers, leaves the others'
    // wake-ups intact).
    std::atomic<int32_t> mWaiting{0};
    std::atomic<bool> mNotified{false};
    Node* mNodes = nullptr;
    Node* mNodesEnd = nullptr;
    Node* mFree = nullptr;
    Node* mHead = nullptr;
    Node* mTail = nullptr;

protected:
    pthread_mutex_t mMutex;
    pthread_cond_t mCond;

private:
    std::atomic<int32_t> mMaximum{-1};
    std::atomic<int32_t> mCacheSize{0};
    std::atomic<int32_t> mFreezeSize{0};
    std::atomic<int32_t> mState{kClosed};
    std::atomic<int32_t> mCount{0};
    yqbkit::String mName;
};

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
