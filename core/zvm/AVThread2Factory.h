#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "core/yqbkit/BaseRef.h"
#include "core/yqbkit/Lock.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVProcessor.h"
#include "core/zvm/Light.h"
#include "core/zvm/Thread2.h"

namespace com {
namespace xq {
namespace zvm {

class AVOsWrapper;
class AVSource;
class AVThread2Pool;

// Makes the module threads of one player. A module calls startThread() with
// its own source; the player hands its factory out under key 226. Stack size
// comes from the module's source id, the priority from its features value,
// and the name carries the player's scene letter and index. The factory is
// the environment of every thread it makes: on the new thread it registers
// the player's wrapper (tls_register(): the wrapper's per-thread state, such
// as its FFmpeg log sink) and makes it the thread's AVOsWrapper.
class AVThread2Factory : public Thread2Env {
public:
    ~AVThread2Factory() override;

    // A new thread, not started; empty when none could be made.
    virtual Light<Thread2> createThread(const Light<AVBaseProcessor>& processor, AVSource* source,
                                        const char* name) = 0;
    virtual Light<Thread2> createThread(const Light<AVBaseProcessor>& processor, const char* name) = 0;

    // Joins the module's previous thread, then makes and starts the next one
    // with the player's factory. The new thread's start() result, or -1 with
    // no source, no factory (the previous thread stays) or no thread made.
    static int startThread(Light<Thread2>& thread, AVSource* source, const Light<AVBaseProcessor>& processor,
                           const char* name);
    // Applies getThreadPriority(source, word, 0): 1 applied, 0 the thread
    // refused, -1 no source, no thread or no level.
    static int setThreadPriority(Light<Thread2>& thread, AVSource* source, int word);
    // The module's level 0..4 from a priority word, or -1.
    static ThreadPriority getThreadPriority(AVSource* source, int word, int lite);
    // Stack size in bytes for the module (null: no module), 0 for the system's.
    static int threadStackSize(AVSource* source);
    // A PThread2 with the default stack size, no priority and no environment;
    // replaces what `thread` held without joining it.
    static int startGlobalThread(Light<Thread2>& thread, const Light<AVBaseProcessor>& processor, const char* name);
    // Has the process-wide pool park idle carriers up to `count` or its maximum.
    static void fillThreadPoolToSize(int count);
};

// The player's factory.
class AVThread2FactoryImpl : public AVThread2Factory {
public:
    // Takes the wrapper under key 178 and the pool switch (ZVGlobalConfig key
    // 30 bit 0); pooled threads use the process-wide pool.
    explicit AVThread2FactoryImpl(AVSource* source);
    // The same with the pool switch given, and a pool of its own (empty: the
    // process-wide one).
    AVThread2FactoryImpl(AVSource* source, bool enableThreadPool, const yqbkit::RefPtr<AVThread2Pool>& pool);
    ~AVThread2FactoryImpl() override;

    void setup(const Thread2Attr& attr) override;
    void cleanup(const Thread2Attr& attr) override;
    Light<Thread2> createThread(const Light<AVBaseProcessor>& processor, AVSource* source,
                                const char* name) override;
    Light<Thread2> createThread(const Light<AVBaseProcessor>& processor, const char* name) override;

    // The name a thread gets: the given name, then, with a wrapper, "-", the
    // scene letter (L, V, R, N), the player index and the wrapper's two pad
    // characters when both are set. No length limit here.
    std::string threadName(const char* name) const;
    const yqbkit::RefPtr<AVOsWrapper>& osWrapper() const { return mOsWrapper; }
    bool threadPoolEnabled() const { return mEnableThreadPool; }

private:
    yqbkit::RefPtr<AVOsWrapper> mOsWrapper;
    bool mEnableThreadPool;
    yqbkit::RefPtr<AVThread2Pool> mPool;
};

// A carrier thread of the pool. Its loop runs whatever processor it is
// handed, then waits idle ("zvmp-idle") for the next, until closed.
// Held by its own running thread and, while parked, by its pool buffer; a
// closed carrier ends once it holds no processor.
class PThread2Ext : public PThread2 {
public:
    // No environment; the processor may be empty.
    PThread2Ext(const Light<AVBaseProcessor>& processor, Thread2Attr attr);
    ~PThread2Ext() override;

    // The carrier loop.
    int process() override;

    // Hands the carrier its next processor and attributes and wakes it.
    void setArgs(const Light<AVBaseProcessor>& processor, Thread2Attr attr);
    // On the carrier's own thread: takes the idle name and clears the wake flag.
    void reset();
    // Ends the carrier once it holds no processor.
    void close();
    // Names the calling thread after the attributes and applies their priority.
    void updateAttr();

private:
    yqbkit::Mutex mWakeLock;
    yqbkit::CondVar mWakeCond;
    bool mWake = false;  // guarded by mWakeLock
    bool mAlive = true;  // guarded by mWakeLock
};

// A module thread that runs on a carrier borrowed from the pool and gives
// the carrier back when the module's loop returns. While it runs, it and its
// carrier hold each other (the carrier holds it as its processor); release()
// at the end of the run takes the carrier out, which ends that cycle, so a
// finished PoolThread no longer reaches a carrier that may serve another
// module.
class PoolThread : public Thread2 {
public:
    PoolThread(const Light<AVBaseProcessor>& processor, Thread2Attr attr, const yqbkit::RefPtr<Thread2Env>& env,
               const yqbkit::RefPtr<AVThread2Pool>& pool);
    ~PoolThread() override;

    // Ask the carrier; false while there is none (before start, after the loop).
    bool isCurrent() const override;
    bool setThreadPriority(ThreadPriority level) override;
    // On the carrier, at the end of the run: gives the carrier back.
    void release() override;
    // At most once: 0, or -1 / the carrier's start error (the thread is then finished).
    int start() override;

private:
    mutable yqbkit::Mutex mCarrierLock;
    Light<PThread2Ext> mCarrier; // guarded by mCarrierLock
    yqbkit::RefPtr<AVThread2Pool> mPool;
    std::atomic<int32_t> mStartCount{0};
};

// One parked carrier and the steady time at which it was parked.
class AVThread2Buffer {
public:
    AVThread2Buffer() = default;
    // Closes a carrier still held.
    ~AVThread2Buffer();
    AVThread2Buffer(const AVThread2Buffer&) = delete;
    AVThread2Buffer& operator=(const AVThread2Buffer&) = delete;

    // Takes the carrier over (the argument ends empty); -1 for an empty one.
    int setThread(Light<PThread2Ext>& carrier);
    // Moves the carrier out.
    void getThread(Light<PThread2Ext>& carrier);
    // Parked now (steady clock), or at the given steady nanoseconds.
    void resetFreeTimePoint();
    void resetFreeTimePoint(int64_t steadyNs);
    int64_t getFreePoint() const { return mFreePoint; }

private:
    Light<PThread2Ext> mThread;
    int64_t mFreePoint = 0;
};

// Idle carriers by stack size. A carrier is reused only for its own stack
// size, last parked first. The maximum bounds the parked carriers only.
//
// Lifetime: the process-wide pool is made on first use and never destroyed.
// A pool of one's own (tests) lives while held; its periodic expiry task
// holds it too, and lets it go at the first tick after everyone else has.
class AVThread2Pool : public yqbkit::BaseRef {
public:
    // Steady nanoseconds.
    using Clock = int64_t (*)();

    struct Options {
        int32_t maximumSize = 3;
        int64_t checkIntervalMs = 30000;
        bool checkExpire = false;
        Clock clock = nullptr; // null: the steady clock
    };

    // From ZVGlobalConfig: key 31 (0: 3), key 40 (0: 30000 ms), key 30 bit 3.
    static Options configuredOptions();
    // The process-wide pool, with an added reference.
    static yqbkit::RefPtr<AVThread2Pool> getThread2Pool();

    AVThread2Pool();
    // With checkExpire, posts checkExpireThreadPeriod() to the daemon every
    // checkIntervalMs (0 or less: 30000).
    explicit AVThread2Pool(const Options& options);
    ~AVThread2Pool() override;
    AVThread2Pool(const AVThread2Pool&) = delete;
    AVThread2Pool& operator=(const AVThread2Pool&) = delete;

    // Hands the processor to a parked carrier of attr's stack size, or to a
    // new one. The carrier ends up in `carrier`. 0, or the start error (then
    // `carrier` is empty and holds nothing of the processor).
    int getReusedThread(Light<PThread2Ext>& carrier, const Light<AVBaseProcessor>& processor, Thread2Attr attr);
    // Parks the carrier (the argument ends empty), or closes it when the pool
    // is full. -1 for an empty carrier, else 0.
    int pushThreadBack(Light<PThread2Ext>& carrier, const Thread2Attr& attr);
    // Starts idle carriers until min(count, maximum) are parked.
    void fillThreadsToSize(int count, const Thread2Attr& attr);
    // One expiry pass, then posts itself again.
    void checkExpireThreadPeriod();
    // One expiry pass: ends every carrier parked longer than the interval.
    // Returns how many ended.
    int expireThreads();

    int32_t maximumSize() const { return mMaximumSize; }
    int64_t checkIntervalMs() const { return mIntervalNs / 1000000; }
    bool checksExpiry() const { return mCheckExpire; }
    int32_t parkedCount() const { return mCount.load(std::memory_order_acquire); }
    int32_t parkedCount(int32_t stackSize) const;

private:
    using Parked = std::list<std::unique_ptr<AVThread2Buffer>>; // oldest first

    int64_t now() const;
    void postExpireCheck();

    const int32_t mMaximumSize;
    std::atomic<int32_t> mCount{0}; // written under mLock; the fill loop peeks without it
    mutable yqbkit::Mutex mLock;
    std::map<int32_t, Parked> mParked; // guarded by mLock
    const int64_t mIntervalNs;
    const bool mCheckExpire;
    const Clock mClock;
};

} // namespace zvm
} // namespace xq
} // namespace com
