#pragma once

#include <pthread.h>

#include <atomic>
#include <list>
#include <memory>

#include "core/yqbkit/Lock.h"
#include "core/yqbkit/Thread.h"
#include "core/yqbkit/ThreadPool.h"
#include "loader/core/AVThread.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLConfigCenter;
class MDLTimedEventQueue;

// The loader's process-wide pool of AVThreads named "DizozEvav". Event queues
// borrow a thread with getThread and give it back with freeThread. Opening
// reads the size (cfg_thread_pool_size, taken within 2..12) and the idle
// lifetime (cfg_thread_idle_ttl_sec; 0 keeps idle threads for ever). In
// thread-pool-helper mode the threads are base-kit pool threads instead:
// getThread and freeThread refuse and queues start through startThread2.
class MDLThreadPool : public yqbkit::mdl2_utils::AVThreadListener {
public:
    using AVThread = yqbkit::mdl2_utils::AVThread;
    static constexpr const char* kThreadName = "DizozEvav";
    static constexpr const char* kHelperIdleName = "mdl-idle";
    enum State : int { kOpen = 1, kClosed = 2 };

    struct ThreadResourInfo {
        pthread_t thread;
        void* data;
        void (*release)(void* data);
    };

    // Settings are read from `config` when the pool opens; without one the
    // defaults hold (3 threads, no idle lifetime).
    explicit MDLThreadPool(MDLConfigCenter* config = nullptr);
    ~MDLThreadPool() override;
    MDLThreadPool(const MDLThreadPool&) = delete;
    MDLThreadPool& operator=(const MDLThreadPool&) = delete;

    // 0, or -1 when not a single thread could be made.
    int open_l(bool threadPoolHelperMode);
    // Closes and deletes every idle thread; threads lent out are not touched. 0.
    int close_l();
    // An idle thread, or a new one with force or when none is idle (named
    // `name` or "DizozEvav"); null when closed or when it cannot be made.
    AVThread* getThread(bool forceNew, const char* name);
    // 0, or -1 for null, a closed pool or a thread already idle here (the caller keeps it then).
    int freeThread(AVThread* thread);
    void setMinThreadSize(int n);
    // Queue on which idle-lifetime checks are posted; null stops new checks.
    void setEventHandler(MDLTimedEventQueue* queue) { mEventHandler.store(queue, std::memory_order_release); }
    void checkIdleThread(AVThread* thread);
    void tryTriggerCheckTTL(AVThread* thread);
    bool isExist(const std::list<AVThread*>& list, AVThread* thread) const;

    // Binds data to the calling pool thread; `release` runs with it when the thread ends.
    int bindResource(void* data, void (*release)(void* data));
    void* getThreadResource();

    void threadStart() override;
    void threadEnd() override;

    // Helper mode only: runs the block on a base-kit pool thread.
    int startThread2(yqbkit::RefPtr<yqbkit::Thread>& thread, const yqbkit::RefPtr<yqbkit::Block>& block,
                     const yqbkit::ThreadAttr& attributes);
    bool isHelperMode() const { return mHelperMode.load(std::memory_order_acquire); }
    bool isOpen() const { return mState.load(std::memory_order_acquire) == kOpen; }
    int idleCount();

private:
    // Under mPoolMutex.
    void triggerCheckTTL_l(AVThread* thread);
    AVThread* makeThread(const char* name);

    MDLConfigCenter* mConfig;
    int mSize = 3; // guarded by mPoolMutex
    yqbkit::Mutex mPoolMutex;
    std::atomic<int> mState{kClosed};
    std::list<AVThread*> mIdle;
    yqbkit::Mutex mResourceMutex;
    std::list<ThreadResourInfo> mResources;
    std::list<pthread_t> mLiveThreads;
    std::atomic<MDLTimedEventQueue*> mEventHandler{nullptr};
    std::atomic<bool> mHelperMode{false};
    std::unique_ptr<yqbkit::ThreadPoolHelper> mHelper; // guarded by mPoolMutex
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
