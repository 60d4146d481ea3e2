/*
 * Keeps a stock of idle threads that callers borrow and give back, or, in helper mode, passes
 * start requests to a ThreadPoolHelper. open_l chooses the mode; in the first one, getThread takes
 * from the idle list and freeThread refills it, arming a timed check that closes threads left idle
 * too long. Borrowed threads are not tracked, so closing the pool reaches just the idle ones.
 * Separately, a running thread can register itself, bind one resource and have it released when it
 * ends. The pool mutex guards the idle list and size, the resource mutex the thread registrations
 * and resources.
 */
#include "loader/core/MDLThreadPool.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLTimedEventQueue.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

using yqbkit::ScopedLock;

namespace {

constexpr int kMinPoolSize = 2;
constexpr int kMaxPoolSize = 12;

int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void closeAndDelete(std::list<MDLThreadPool::AVThread*>& threads) {
    for (MDLThreadPool::AVThread* thread : threads) {
        thread->close();
        delete thread;
    }
    threads.clear();
}

} // namespace

MDLThreadPool::MDLThreadPool(MDLConfigCenter* config) : mConfig(config) {}

// In helper mode close_l returns early because the state was never open, so the helper lives until
// here. It is moved to a local declared outside the lock's scope and is thus destroyed after the
// mutex is released.
MDLThreadPool::~MDLThreadPool() {
    close_l();
    std::unique_ptr<yqbkit::ThreadPoolHelper> helper;
    {
        ScopedLock lock(mPoolMutex);
        helper = std::move(mHelper);
    }
}

MDLThreadPool::AVThread* MDLThreadPool::makeThread(const char* name) {
    AVThread* thread = new AVThread(this);
    thread->setName(name && *name ? name : kThreadName);
    if (thread->open(nullptr) != 0) {
        delete thread;
        return nullptr;
    }
    return thread;
}

int MDLThreadPool::open_l(bool threadPoolHelperMode) {
    const int configured = mConfig ? mConfig->cfg_thread_pool_size.get() : 0;
    ScopedLock lock(mPoolMutex);
    // A configured size outside 2 to 12 is ignored and mSize keeps its value: 12 is taken, 13 is
    // not.
    if (configured >= kMinPoolSize && configured <= kMaxPoolSize) mSize = configured;
    mHelperMode.store(threadPoolHelperMode, std::memory_order_release);
    if (mState.load(std::memory_order_acquire) == kOpen) return 0;
    if (threadPoolHelperMode) {
        // The state stays closed: threads are started through startThread2.
        if (!mHelper) mHelper.reset(new yqbkit::ThreadPoolHelper(mSize, 0, kHelperIdleName));
        return 0;
    }
    int made = 0;
    for (int i = 0; i < mSize; ++i) {
        AVThread* thread = makeThread(kThreadName);
        if (!thread) continue;
        mIdle.push_back(thread);
        triggerCheckTTL_l(thread);
        ++made;
    }
    // The pool opens even if no thread could be made; -1 reports that, and getThread can still try
    // to make one on demand.
    mState.store(kOpen, std::memory_order_release);
    return made > 0 ? 0 : -1;
}

int MDLThreadPool::close_l() {
    std::list<AVThread*> idle;
    {
        ScopedLock lock(mPoolMutex);
        if (mState.load(std::memory_order_acquire) == kClosed) return 0;
        // Swapping the list out under the lock lets the threads be closed after it is released,
        // without holding up other pool callers.
        idle.swap(mIdle);
        mState.store(kClosed, std::memory_order_release);
    }
    closeAndDelete(idle);
    return 0;
}

MDLThreadPool::AVThread* MDLThreadPool::getThread(bool forceNew, const char* name) {
    if (mState.load(std::memory_order_acquire) != kOpen) return nullptr;
    ScopedLock lock(mPoolMutex);
    // Checked again because close_l may have run between the first check and taking the lock.
    if (mState.load(std::memory_order_acquire) != kOpen) return nullptr;
    // The name is applied to a new thread only; a reused one keeps the name it had.
    if (forceNew || mIdle.empty()) return makeThread(name);
    AVThread* thread = mIdle.front();
    mIdle.pop_front();
    return thread;
}

int MDLThreadPool::freeThread(AVThread* thread) {
    if (!thread) return -1;
    std::list<AVThread*> surplus;
    {
        ScopedLock lock(mPoolMutex);
        if (mState.load(std::memory_order_acquire) != kOpen) return -1;
        // A second return of the same thread would list it twice and let two callers borrow it.
        if (isExist(mIdle, thread)) return -1;
        if (static_cast<int>(mIdle.size()) < mSize) {
            mIdle.push_back(thread);
            triggerCheckTTL_l(thread);
            return 0;
        }
        // With mSize 4 and four threads already idle, a fifth is closed and deleted instead of
        // kept.
        surplus.push_back(thread);
    }
    closeAndDelete(surplus);
    return 0;
}

void MDLThreadPool::setMinThreadSize(int n) {
    if (n <= 0) return;
    ScopedLock lock(mPoolMutex);
    // Takes effect at the next freeThread or open_l; threads already idle beyond the new size are
    // not trimmed here.
    mSize = n;
}

int MDLThreadPool::idleCount() {
    ScopedLock lock(mPoolMutex);
    return static_cast<int>(mIdle.size());
}

bool MDLThreadPool::isExist(const std::list<AVThread*>& list, AVThread* thread) const {
    if (mHelperMode.load(std::memory_order_acquire)) return false;
    return std::find(list.begin(), list.end(), thread) != list.end();
}

void MDLThreadPool::checkIdleThread(AVThread* thread) {
    std::list<AVThread*> expired;
    {
        ScopedLock lock(mPoolMutex);
        auto it = std::find(mIdle.begin(), mIdle.end(), thread);
        // The list search must come first: the pointer may belong to a thread deleted since the
        // check was posted, so it is only compared until found. A thread borrowed and parked again
        // has a later expiry, so the earlier check leaves it alone.
        if (it == mIdle.end() || monotonicMs() < thread->getIdleExpiredTime()) return;
        expired.splice(expired.end(), mIdle, it);
    }
    closeAndDelete(expired);
}

void MDLThreadPool::tryTriggerCheckTTL(AVThread* thread) {
    ScopedLock lock(mPoolMutex);
    triggerCheckTTL_l(thread);
}

void MDLThreadPool::triggerCheckTTL_l(AVThread* thread) {
    if (!thread || mHelperMode.load(std::memory_order_acquire)) return;
    MDLTimedEventQueue* handler = mEventHandler.load(std::memory_order_acquire);
    const int ttlSec = mConfig ? mConfig->cfg_thread_idle_ttl_sec.get() : 0;
    if (!handler || ttlSec <= 0) return;
    // Caps the product within int: 2147483 s gives 2147483000 ms, while 2147484 s would overflow
    // and becomes INT_MAX.
    const int delayMs = ttlSec > INT_MAX / 1000 ? INT_MAX : ttlSec * 1000;
    thread->setIdleExpiredTime(monotonicMs() + delayMs);
    MDLEvent check;
    check.func = [this, thread](void*) {
        checkIdleThread(thread);
        return 0;
    };
    handler->postEventDelay(check, delayMs);
}

int MDLThreadPool::bindResource(void* data, void (*release)(void* data)) {
    if (!release || mHelperMode.load(std::memory_order_acquire)) return -1;
    const pthread_t self = pthread_self();
    ScopedLock lock(mResourceMutex);
    const bool live = std::any_of(mLiveThreads.begin(), mLiveThreads.end(),
                                  [&](pthread_t t) { return pthread_equal(t, self); });
    // Only threads registered by threadStart may bind, since threadEnd is what releases the
    // resource.
    if (!live) return -1;
    for (const ThreadResourInfo& info : mResources) {
        if (pthread_equal(info.thread, self)) return -1;
    }
    mResources.push_back(ThreadResourInfo{self, data, release});
    return 0;
}

void* MDLThreadPool::getThreadResource() {
    if (mHelperMode.load(std::memory_order_acquire)) return nullptr;
    const pthread_t self = pthread_self();
    ScopedLock lock(mResourceMutex);
    for (const ThreadResourInfo& info : mResources) {
        if (pthread_equal(info.thread, self)) return info.data;
    }
    return nullptr;
}

void MDLThreadPool::threadStart() {
    if (mHelperMode.load(std::memory_order_acquire)) return;
    ScopedLock lock(mResourceMutex);
    mLiveThreads.push_back(pthread_self());
}

void MDLThreadPool::threadEnd() {
    if (mHelperMode.load(std::memory_order_acquire)) return;
    const pthread_t self = pthread_self();
    std::list<ThreadResourInfo> released;
    {
        ScopedLock lock(mResourceMutex);
        for (auto it = mResources.begin(); it != mResources.end(); ++it) {
            if (pthread_equal(it->thread, self)) {
                released.splice(released.end(), mResources, it);
                // After the splice the iterator belongs to the other list, so the loop must stop;
                // bindResource allows one entry per thread anyway.
                break;
            }
        }
        // Thread ids can be reused by the system, so a stale one would make an unregistered thread
        // look live.
        mLiveThreads.remove_if([&](pthread_t t) { return pthread_equal(t, self); });
    }
    // Runs on the ending thread with the mutex released, so a callback may call getThreadResource
    // without deadlocking; it gets null, as the entry is already gone.
    for (const ThreadResourInfo& info : released) info.release(info.data);
}

int MDLThreadPool::startThread2(yqbkit::RefPtr<yqbkit::Thread>& thread, const yqbkit::RefPtr<yqbkit::Block>& block,
                                const yqbkit::ThreadAttr& attributes) {
    ScopedLock lock(mPoolMutex);
    if (!mHelperMode.load(std::memory_order_acquire) || !mHelper) return -1;
    return mHelper->startThread(thread, block, attributes, yqbkit::RefPtr<yqbkit::ThreadEnv>());
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
