#pragma once

#include <sys/types.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <string>

#include "core/yqbkit/Function.h"
#include "core/yqbkit/Lock.h"
#include "core/yqbkit/RefPtr.h"

namespace com {
namespace xq {
namespace yqbkit {

// Flags of a kit thread: bits 0-3 its priority, bit 5 a hang watch on join.
class ThreadFlags {
public:
    static constexpr uint32_t kPriorityMask = 0xF;
    static constexpr uint32_t kWatchJoin = 0x20;

    constexpr ThreadFlags() noexcept = default;
    constexpr explicit ThreadFlags(uint32_t value) noexcept : mValue(value) {}

    constexpr uint32_t value() const noexcept { return mValue; }
    constexpr int priority() const noexcept { return static_cast<int>(mValue & kPriorityMask); }
    void setPriority(int priority) noexcept {
        mValue = (mValue & ~kPriorityMask) | (static_cast<uint32_t>(priority) & kPriorityMask);
    }
    constexpr bool watchesJoin() const noexcept { return (mValue & kWatchJoin) != 0; }

private:
    uint32_t mValue = 0;
};

// Attributes of a new thread. The full name is kept here and in logs; the
// operating system takes only its first 15 characters.
class ThreadAttr {
public:
    static constexpr size_t kOsNameLength = 15;

    ThreadAttr();
    ThreadAttr(int64_t stackSize, const char* name);
    ThreadAttr(int64_t stackSize, const char* name, const ThreadFlags& flags);

    int64_t stackSize() const noexcept { return mStackSize; }
    const ThreadFlags& flags() const noexcept { return mFlags; }
    ThreadFlags& flags() noexcept { return mFlags; }
    const char* name() const noexcept { return mName.c_str(); }

private:
    int64_t mStackSize = 0; // 0: the system default
    ThreadFlags mFlags;
    std::string mName;
};

// An optional environment entered on the new thread just before its block
// runs and left just after.
class ThreadEnv : public BaseRef {
public:
    ~ThreadEnv() override;
    virtual void enter() = 0;
    virtual void leave() = 0;
};

// A kit thread runs one Block and can be joined, named and prioritised.
class Thread : public Block, public AnyCall {
public:
    // 0 leaves the priority alone; 1..6 map to rising scheduling priorities.
    using Priority = int;

    ~Thread() override;
    virtual bool isCurrent() const = 0;
    virtual void join() = 0;
    virtual int64_t getId() const = 0;
    // 0 on success, else the system's error or -1.
    virtual int start() = 0;
    virtual void release() = 0;

    void setPriority(Priority priority);
    // True when the thread's run ended within `delta`.
    bool tryJoin(const TimeDelta& delta);

    // The calling thread's kit thread, or empty.
    static RefPtr<Thread> current();

    struct This {
        // The current kit thread's id, else the calling thread's system id.
        static int64_t getId();
    };
};

// Behaviour shared by every kit thread.
class ThreadBase : public Thread {
public:
    ThreadBase(const RefPtr<Block>& block, const ThreadAttr& attr, const RefPtr<ThreadEnv>& env);
    ~ThreadBase() override;

    int run() override;
    void join() override;
    int anyCall(int kind, void* in, void* out) override;

    virtual void setName(const char* name) = 0;
    // The kernel's id for the thread (its tid here), used to name it in reports.
    virtual uint32_t getMachPortT() const = 0;
    virtual void setPriorityImpl(Priority priority) = 0;
    virtual Priority getPriorityImpl() const = 0;

    // Stack size and name as created; the live flags are flags().
    const ThreadAttr& attr() const noexcept { return mAttr; }
    ThreadFlags flags() const noexcept { return ThreadFlags(mFlags.load(std::memory_order_acquire)); }

    static void setTlsThread(Thread* thread);
    // The calling thread's scheduling priority, 0 when it cannot be read.
    static int getOsPriority();
    // Sets the calling thread's scheduling priority, policy kept; INT_MAX: no change.
    static void setOsPriority(int priority);

    // Scheduling priority of a kit priority, and back.
    static int osPriorityOf(Priority priority);
    static Priority priorityOfOs(int osPriority);

protected:
    // Keeps the priority level in the live flags.
    void storePriority(Priority priority) noexcept;

    ManualWaitEvent mFinished; // set when the run ended, for tryJoin
    RefPtr<Block> mBlock;
    RefPtr<ThreadEnv> mEnv;
    ThreadAttr mAttr;
    WaitEvent mDone; // held while the block runs, set when it ended
    std::atomic<uint32_t> mFlags; // the flags word; other threads read it while it changes
};

// A POSIX thread that ends with its block. It keeps itself alive while it runs.
class PThread : public ThreadBase {
public:
    PThread(const RefPtr<Block>& block, const ThreadAttr& attr, const RefPtr<ThreadEnv>& env);
    ~PThread() override;

    bool isCurrent() const override;
    int64_t getId() const override { return mTid.load(std::memory_order_acquire); }
    int start() override;
    void release() override;
    void setName(const char* name) override;
    uint32_t getMachPortT() const override { return static_cast<uint32_t>(getId()); }
    void setPriorityImpl(Priority priority) override;
    Priority getPriorityImpl() const override;

protected:
    // Replaces the attributes, serialised with priority changes.
    void replaceAttr(const ThreadAttr& attr);

private:
    static void* entry(void* self);
    // Started and not yet released; called under the priority lock.
    bool systemThreadAlive() const;

    pthread_t mHandle{};
    std::atomic<bool> mStarted{false};
    std::atomic<bool> mExited{false}; // released: its handle and id are no longer ours
    std::atomic<int64_t> mTid{0};
    mutable Mutex mPriorityMutex;
};

struct ThreadHelper {
    // Joins a thread still held, then starts a PThread for the block.
    static int startThread(RefPtr<Thread>& thread, const RefPtr<Block>& block);
    static int startThread(RefPtr<Thread>& thread, const RefPtr<Block>& block, const ThreadAttr& attr,
                           const RefPtr<ThreadEnv>& env);
    // Fire and forget.
    static void runBlk(const RefPtr<Block>& block);
    static void runBlk(const Function<void()>& function);
};

// Names the calling thread (the system keeps 15 characters).
void set_current_thread_name(const char* name);

// How long a join with the hang watch waits before it reports (10 s; tests shorten it).
TimeDelta joinHangWatchDelay();
void setJoinHangWatchDelay(const TimeDelta& delay);

} // namespace yqbkit
} // namespace xq
} // namespace com
