/*
 * Runs small lambdas as processors on PThread2 objects and checks what the caller and the system
 * can observe: name, stack, policy, join behaviour and lifetime. Gates hold a processor at a known
 * point while the test thread acts, and the helpers of zvtest read the state of a thread from the
 * system. The lambdas write to locals of the test by reference, so a test opens its gates and
 * waits for the run before it reads those locals or returns. Further tests cover the default
 * processor hooks, the attributes, the priority table and the per-thread slots of AVBaseThread.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/AVProcessor.h"
#include "core/zvm/Thread2.h"
#include "tests/core/TestUtil.h"

namespace {

using com::xq::yqbkit::RefPtr;
using namespace com::xq::zvm;

// A one-way latch.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        // Set under the mutex, so a waiter cannot find the flag false and then miss the
        // notification before it sleeps.
        mOpen = true;
        mCond.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate covers a gate that was opened before the call as well as spurious
        // wake-ups. The result is false only when the limit passes with the gate still closed, so
        // a caller that ignores it goes on after 30 seconds at the latest by default.
        return mCond.wait_for(lock, limit, [this] { return mOpen; });
    }
    bool isOpen() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mOpen;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mOpen = false;
};

// Turns a callable into a processor whose process() runs it once per call and reports 0. What the
// callable captures by reference must outlive the run, and the optional counter must outlive the
// processor, since the destructor writes to it.
class FnProcessor : public AVBaseProcessor {
public:
    explicit FnProcessor(std::function<void()> fn, std::atomic<int>* destroyed = nullptr)
        : mFn(std::move(fn)), mDestroyed(destroyed) {}
    ~FnProcessor() override {
        if (mDestroyed) mDestroyed->fetch_add(1);
    }
    int process() override {
        mFn();
        return 0;
    }

private:
    std::function<void()> mFn;
    std::atomic<int>* mDestroyed;
};

// Builds the derived FnProcessor but returns it as a holder of the base class, the form in which
// the thread constructors take it.
Light<AVBaseProcessor> processorOf(std::function<void()> fn, std::atomic<int>* destroyed = nullptr) {
    return Light<AVBaseProcessor>::makeNew<FnProcessor>(std::move(fn), destroyed);
}

// Counts the destruction of the thread object itself, which can happen at another moment than that
// of its processor. Unlike in FnProcessor, the counter is required: the destructor uses it without
// a null check.
class CountedThread : public PThread2 {
public:
    CountedThread(const Light<AVBaseProcessor>& processor, Thread2Attr attr, const RefPtr<Thread2Env>& env,
                  std::atomic<int>* destroyed)
        : PThread2(processor, std::move(attr), env), mDestroyed(destroyed) {}
    ~CountedThread() override { mDestroyed->fetch_add(1); }

private:
    std::atomic<int>* mDestroyed;
};

// Smallest concrete wrapper: it returns the caller's default for integers, has no objects to give
// and does nothing on registration. With a counter it shows when the last reference to it went
// away.
class Wrapper : public AVOsWrapper {
public:
    explicit Wrapper(std::atomic<int>* destroyed = nullptr) : mDestroyed(destroyed) {}
    ~Wrapper() override {
        if (mDestroyed) mDestroyed->fetch_add(1);
    }
    int getIntValue(int, int defaultValue) const override { return defaultValue; }
    int getStrong(int, Strong<com::xq::zvm::BaseRef>& out) const override {
        // Empties the output before reporting failure, so the caller is not left with an older
        // object next to the -1.
        out.drop();
        return -1;
    }
    void tls_register() const override {}

private:
    std::atomic<int>* mDestroyed;
};

// Records where and in which order the environment runs.
class RecordingEnv : public Thread2Env {
public:
    void setup(const Thread2Attr& attr) override { add("setup:" + attr.name); }
    void cleanup(const Thread2Attr& attr) override { add("cleanup:" + attr.name); }
    // Adds the id of the calling thread, so an entry reads like "setup:env@1234" and proves both
    // order and place. The processor adds its own entry through this method too, which puts all of
    // them in one sequence.
    void add(const std::string& what) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(what + "@" + std::to_string(gettid()));
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mMutex);
        // Returns a copy made under the lock, so the caller can compare it while other threads go
        // on adding.
        return mEvents;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mEvents;
};

size_t ownStackSize() {
    pthread_attr_t attr;
    size_t size = 0;
    // Asks for the attributes of the running thread, not the defaults for new ones. They are
    // destroyed only if the call filled them in; on failure the size stays 0.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

std::string ownComm() { return zvtest::threadComm(gettid()); }

// ---- processors ----

class BareModule : public AVBaseProcessor, public AVStreamProcessor {
public:
    // Only process() is overridden, so the hook tests below reach the default bodies of both
    // interfaces.
    int process() override { return 0; }
};

TEST(AVProcessor, StreamHooksDefaultToNotHandledAndLeaveBuffersAlone) {
    Light<BareModule> module = Light<BareModule>::makeNew();
    AVStreamProcessor* hooks = module.get();
    // A made-up address that the test only compares. If a default hook replaced the buffer
    // pointer, the comparison after the calls would show it.
    AVBuffer* buffer = reinterpret_cast<AVBuffer*>(0x1234);
    EXPECT_EQ(hooks->prepareModule(), -1);
    EXPECT_EQ(hooks->beforeProcessing(buffer, -1), -1);
    EXPECT_EQ(hooks->dataProcessing(buffer), -1);
    EXPECT_EQ(hooks->emplaceBuffer(buffer), -1);
    EXPECT_EQ(hooks->afterProcessing(), -1);
    EXPECT_EQ(hooks->stopModule(), -1);
    EXPECT_EQ(buffer, reinterpret_cast<AVBuffer*>(0x1234));
    AVBuffer* none = nullptr;
    EXPECT_EQ(hooks->dataProcessing(none), -1);
    EXPECT_EQ(none, nullptr);
}

TEST(AVProcessor, ModuleHooksDefaultToZero) {
    Light<BareModule> module = Light<BareModule>::makeNew();
    AVBaseProcessor* processor = module.get();
    int arg = 7;
    EXPECT_EQ(processor->moduleInit(nullptr), 0);
    EXPECT_EQ(processor->moduleInit(&arg), 0);
    EXPECT_EQ(processor->moduleDeinit(&arg), 0);
    EXPECT_EQ(processor->moduleFlush(nullptr), 0);
    EXPECT_EQ(arg, 7);
    EXPECT_EQ(module->refCount(), 1); // one count shared by both interfaces
}

// ---- attributes, priorities, thread-local record ----

TEST(Thread2Attr, Defaults) {
    const Thread2Attr attr;
    EXPECT_EQ(attr.stackSize, 0);
    EXPECT_EQ(attr.priority, -1);
    EXPECT_EQ(attr.name, "zvmp-t2");
    // A null name falls back to the default. A long name is kept whole here; the cut to what the
    // system accepts shows only on the running thread.
    EXPECT_EQ(Thread2Attr(4096, 2, nullptr).name, "zvmp-t2");
    EXPECT_EQ(Thread2Attr(0, -1, "a-very-long-module-thread-name").name, "a-very-long-module-thread-name");
}

TEST(Thread2Priority, LevelTable) {
    // Level 0 gives the minimum, 3 the maximum, and 4 the same as 1. This range does not follow
    // plain fractions: halfway between 15 and 47 is 31, yet level 1 is expected to give 37.
    const int vendor[] = {15, 37, 45, 47, 37};
    const int wide[] = {0, 50, 75, 100, 50};
    // Here the fractions fit: level 1 is 1 + 98 / 2 = 50, and level 2 is 1 + 98 * 3 / 4 = 74.5,
    // cut to 74.
    const int rr[] = {1, 50, 74, 99, 50};
    for (int level = 0; level <= 4; ++level) {
        EXPECT_EQ(PThread2::schedPriorityOf(level, 15, 47), vendor[level]) << level;
        EXPECT_EQ(PThread2::schedPriorityOf(level, 0, 100), wide[level]) << level;
        EXPECT_EQ(PThread2::schedPriorityOf(level, 1, 99), rr[level]) << level;
        // A range with no width gives 0 for each level, which is why the levels have no effect
        // under a policy whose minimum and maximum are both 0.
        EXPECT_EQ(PThread2::schedPriorityOf(level, 0, 0), 0) << level;
    }
}

TEST(Thread2Priority, NoLevelOrNoRunningThreadChangesNothing) {
    Light<Thread2> thread = Light<Thread2>::makeNew<PThread2>(processorOf([] {}));
    // Both values lie outside the levels 0 to 4 and are refused for that alone. Level 2 below is
    // valid, but there is no running thread to apply it to.
    EXPECT_FALSE(thread->setThreadPriority(-1));
    EXPECT_FALSE(thread->setThreadPriority(5));
    EXPECT_FALSE(thread->setThreadPriority(2)); // never started
    EXPECT_FALSE(thread->isCurrent());
}

TEST(Thread2Join, NeverStartedThreadReturnsAtOnce) {
    Light<Thread2> thread = Light<Thread2>::makeNew<PThread2>(processorOf([] {}));
    thread->join();
    thread->waitFinished(true);
    // Returning from join() is therefore no proof that the processor ran: on a thread that was
    // never started, it returns with isFinished() still false.
    EXPECT_FALSE(thread->isFinished());
}

TEST(AVBaseThread, SecondWrapperReleasesTheFirst) {
    std::atomic<int> destroyed{0};
    RefPtr<AVOsWrapper> first = RefPtr<AVOsWrapper>::makeNew<Wrapper>(&destroyed);
    RefPtr<AVOsWrapper> second = RefPtr<AVOsWrapper>::makeNew<Wrapper>(&destroyed);
    AVBaseThread::setTlsOsWrapper(first);
    // The slot of this thread takes its own reference, next to the one of the local variable.
    EXPECT_EQ(first->refCount(), 2);
    EXPECT_EQ(AVBaseThread::getTlsOsWrapper(), first);
    AVBaseThread::setTlsOsWrapper(second);
    EXPECT_EQ(first->refCount(), 1);
    EXPECT_EQ(second->refCount(), 2);
    // The slot already let go of first when second replaced it, so this is the last reference and
    // the wrapper is destroyed.
    first = nullptr;
    EXPECT_EQ(destroyed.load(), 1);
    // Clears the slot before the test ends. If it still held second, that wrapper's destructor
    // would later write to the local counter after it is gone.
    AVBaseThread::setTlsOsWrapper(RefPtr<AVOsWrapper>());
    EXPECT_FALSE(AVBaseThread::getTlsOsWrapper());
    EXPECT_EQ(second->refCount(), 1);
}

TEST(AVBaseThread, EnvironmentPointerAndStackFlag) {
    int marker = 0;
    // The test runs on a thread that other tests use too, and marker is a local, so the earlier
    // pointer has to be put back.
    void* before = AVBaseThread::getCurEnv();
    AVBaseThread::setCurEnv(&marker);
    EXPECT_EQ(AVBaseThread::getCurEnv(), &marker);
    AVBaseThread::setCurEnv(before);

    // Remembered and restored at the end, so the tests that follow see the setting they would have
    // had without this one.
    const bool was = AVBaseThread::getStackSizeOptimized();
    AVBaseThread::setStackSizeOptimized(true);
    EXPECT_TRUE(AVBaseThread::getStackSizeOptimized());
    AVBaseThread::setStackSizeOptimized(false);
    EXPECT_FALSE(AVBaseThread::getStackSizeOptimized());
    AVBaseThread::setStackSizeOptimized(was);
}

// ---- threads ----

TEST(Thread2Concurrency, DefaultAttributesNameStackAndPolicy) {
    size_t plainStack = 0;
    // A plain std::thread supplies the default stack size to compare with. The main thread would
    // not do, as its stack is set up differently from that of a created thread.
    std::thread([&] { plainStack = ownStackSize(); }).join();
    int mainPolicy = 0;
    sched_param mainParam{};
    // With default attributes the new thread is expected to run under the same policy and priority
    // as the thread that starts it.
    ASSERT_EQ(pthread_getschedparam(pthread_self(), &mainPolicy, &mainParam), 0);

    std::string comm;
    size_t stack = 0;
    int policy = -1;
    sched_param param{};
    Light<Thread2> thread = Light<Thread2>::makeNew<PThread2>(processorOf([&] {
        comm = ownComm();
        stack = ownStackSize();
        pthread_getschedparam(pthread_self(), &policy, &param);
    }));
    ASSERT_EQ(thread->start(), 0);
    // The processor writes comm, stack, policy and param without a lock, so they may be read only
    // after join() has returned.
    thread->join();
    EXPECT_TRUE(thread->isFinished());
    EXPECT_EQ(comm, "zvmp-t2");
    EXPECT_EQ(stack, plainStack);
    EXPECT_EQ(policy, mainPolicy);
    EXPECT_EQ(param.sched_priority, mainParam.sched_priority);
}

TEST(Thread2Concurrency, LongNameReachesTheSystemCutAndStaysWholeInTheRecord) {
    const std::string full = "VeryLongDecoderThreadName-V12ab";
    std::string comm;
    Light<Thread2> thread = Light<Thread2>::makeNew<PThread2>(processorOf([&] { comm = ownComm(); }),
                                                                Thread2Attr(0, -1, full.c_str()),
                                                                RefPtr<Thread2Env>());
    ASSERT_EQ(thread->start(), 0);
    thread->join();
    // Linux keeps 16 bytes for a thread name including the end mark, so the 31 characters are cut
    // to the first 15, "VeryLongDecoder".
    EXPECT_EQ(comm, full.substr(0, 15));
    EXPECT_EQ(thread->attributes().name, full);
}

TEST(Thread2Concurrency, RequestedStackSizeIsUsed) {
    constexpr int32_t kSize = 256 * 1024;
    size_t plainStack = 0;
    std::thread([&] { plainStack = ownStackSize(); }).join();
    size_t stack = 0;
    Light<Thread2> thread = Light<Thread2>::makeNew<PThread2>(processorOf([&] { stack = ownStackSize(); }),
                                                                Thread2Attr(kSize, -1, "stack"), RefPtr<Thread2Env>());
    ASSERT_EQ(thread->start(), 0);
    thread->join();
    // A sanitizer may enlarge it, but not to the default size.
    EXPECT_GE(stack, static_cast<size_t>(kSize));
    // Holds only where the default stack is larger than the 256 KiB asked for. It shows that the
    // request was not dropped in favour of the default.
    EXPECT_LT(stack, plainStack);
    EXPECT_EQ(thread->attributes().stackSize, kSize);
}

TEST(Thread2Concurrency, SecondStartFailsAndRunsNothing) {
    std::atomic<int> runs{0};
    Gate gate;
    Light<Thread2> thread = Light<Thread2>::makeNew<PThread2>(processorOf([&] {
        runs.fetch_add(1);
        // Keeps the first run from ending, so the second start() is made on a thread that has been
        // started and has not finished.
        gate.wait();
    }));
    ASSERT_EQ(thread->start(), 0);
    EXPECT_EQ(thread->start(), -1);
    gate.open();
    thread->join();
    // The refusal outlasts the run: a finished thread object cannot be started again, and a
    // further run needs a new one.
    EXPECT_EQ(thread->start(), -1);
    EXPECT_EQ(runs.load(), 1);
}

TEST(Thread2Concurrency, RacingStartsStartOneThread) {
    std::atomic<int> runs{0};
    Light<Thread2> thread = Light<Thread2>::makeNew<PThread2>(processorOf([&] { runs.fetch_add(1); }));
    std::atomic<int> zeros{0}, refused{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> starters;
    for (int i = 0; i < 4; ++i) {
        // The starters spin until go is set, so that their calls to start() fall close together
        // and not in the order of creation.
        starters.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            (thread->start() == 0 ? zeros : refused).fetch_add(1);
        });
    }
    go.store(true);
    // The starters must be finished before the join below. On a thread not yet started, join()
    // returns at once, and runs could then be read too early.
    for (std::thread& t : starters) t.join();
    thread->join();
    EXPECT_EQ(zeros.load(), 1);
    EXPECT_EQ(refused.load(), 3);
    EXPECT_EQ(runs.load(), 1);
}

// join() blocks until the processor's process() has returned, in both modes.
void expectJoinWaitsForTheLoop(const std::function<void(Thread2&)>& joinFn) {
    Gate running, release;
    std::atomic<bool> returned{false};
    Light<Thread2> thread = Light<Thread2>::makeNew<PThread2>(processorOf([&] {
        running.open();
        release.wait();
        // Set as the last act of the processor, so a joiner that finds it true has waited until
        // the body was through.
        returned.store(true);
    }));
    ASSERT_EQ(thread->start(), 0);
    ASSERT_TRUE(running.wait());

    std::atomic<bool> joined{false};
    std::atomic<bool> returnedAtJoin{false};
    std::atomic<int64_t> joinerTid{0};
    std::thread joiner([&] {
        // Published right before the blocking call, so the test thread knows which thread to watch
        // for going to sleep.
        joinerTid.store(gettid());
        joinFn(*thread);
        // Taken directly after joinFn returns, on the joiner itself. Read later from the test
        // thread, it could be true even if the join had come back too early.
        returnedAtJoin.store(returned.load());
        joined.store(true);
    });
    // From here until joiner.join() a failed check must not leave the function: destroying a
    // std::thread that is still joinable ends the process.
    EXPECT_TRUE(zvtest::waitUntil([&] { return joinerTid.load() != 0; }));
    EXPECT_TRUE(zvtest::waitUntilBlocked(joinerTid.load())); // inside the join
    EXPECT_FALSE(joined.load()); // the loop has not returned yet
    release.open();
    joiner.join();
    EXPECT_TRUE(returnedAtJoin.load());
    EXPECT_TRUE(thread->isFinished());
}

TEST(Thread2Concurrency, JoinWaitsForTheLoop) {
    expectJoinWaitsForTheLoop([](Thread2& t) { t.join(); });
}

TEST(Thread2Concurrency, TimedAndUntimedWaitsBothWaitForTheLoop) {
    // Both values of the flag must keep the caller waiting until the processor returns. Each call
    // builds a thread of its own, since one can be started only once.
    expectJoinWaitsForTheLoop([](Thread2& t) { t.waitFinished(false); });
    expectJoinWaitsForTheLoop([](Thread2& t) { t.waitFinished(true); });
}

TEST(Thread2Concurrency, SeveralJoinersAreAllReleased) {
    Gate release;
    Light<Thread2> thread = Light<Thread2>::makeNew<PThread2>(processorOf([&] { release.wait(); }));
    ASSERT_EQ(thread->start(), 0);
    std::atomic<int> joined{0};
    std::vector<std::thread> joiners;
    for (int i = 0; i < 3; ++i) {
        joiners.emplace_back([&] {
            thread->waitFinished(true);
            joined.fetch_add(1);
        });
    }
    // Opened without checking that the joiners are waiting, so some may call waitFinished() after
    // the end. Early and late callers alike have to come back.
    release.open();
    for (std::thread& t : joiners) t.join();
    EXPECT_EQ(joined.load(), 3);
}

TEST(Thread2Concurrency, JoinFromTheThreadItselfReturnsAtOnce) {
    // Declared before it is filled because the lambda refers to the variable itself. The
    // assignment is complete before start(), so the processor finds the finished holder.
    Light<Thread2> thread;
    Gate started;
    std::atomic<bool> selfJoined{false};
    std::atomic<bool> current{false};
    thread = Light<Thread2>::makeNew<PThread2>(processorOf([&] {
        // Holds the processor until the test thread has made its own isCurrent() check, which thus
        // happens during the run.
        started.wait();
        current.store(thread->isCurrent());
        // Waiting here for its own end would never finish, since process() cannot return before
        // this call does. Both ways of waiting must therefore come back at once.
        thread->join();
        thread->waitFinished(true);
        selfJoined.store(true);
    }));
    ASSERT_EQ(thread->start(), 0);
    EXPECT_FALSE(thread->isCurrent());
    started.open();
    thread->join();
    EXPECT_TRUE(selfJoined.load());
    EXPECT_TRUE(current.load());
}

TEST(Thread2Concurrency, EnvironmentWrapsTheProcessorOnTheNewThread) {
    RefPtr<RecordingEnv> env = RefPtr<RecordingEnv>::makeNew();
    std::atomic<int> processorsGone{0};
    // A plain variable is enough: the new thread writes it, and the test reads it only after
    // join().
    pid_t tid = 0;
    Light<Thread2> thread = Light<Thread2>::makeNew<PThread2>(
        processorOf(
            [&] {
                tid = gettid();
                env->add("process");
            },
            &processorsGone),
        Thread2Attr(0, -1, "env"), RefPtr<Thread2Env>(env.get()));
    // One reference belongs to the local env and one to the thread. The RefPtr made from the plain
    // pointer shares the count, because it is stored in the object.
    EXPECT_EQ(env->refCount(), 2);
    ASSERT_EQ(thread->start(), 0);
    thread->join();
    const std::string at = "@" + std::to_string(tid);
    EXPECT_EQ(env->events(), (std::vector<std::string>{"setup:env" + at, "process" + at, "cleanup:env" + at}));
    EXPECT_NE(tid, gettid());
    // The run let go of processor and environment.
    EXPECT_EQ(processorsGone.load(), 1);
    // Polled, because the reference to the environment may be released slightly after join()
    // returns. The processor, by contrast, must already be gone at that point, and its check does
    // not wait.
    EXPECT_TRUE(zvtest::waitUntil([&] { return env->refCount() == 1; }));
}

TEST(Thread2Concurrency, RunningThreadKeepsItselfAliveAndEndsAfterItsLoop) {
    std::atomic<int> threadsGone{0};
    Gate release;
    std::atomic<pid_t> tid{0};
    {
        // The holder lives only in this inner scope, while the gate, the id and the counter lie
        // outside it, because the run goes on using them after the holder is gone.
        Light<Thread2> thread = Light<Thread2>::makeNew<CountedThread>(processorOf([&] {
            tid.store(gettid());
            release.wait();
        }),
                                                                        Thread2Attr(), RefPtr<Thread2Env>(),
                                                                        &threadsGone);
        ASSERT_EQ(thread->start(), 0);
    } // the owner drops it while it runs
    ASSERT_TRUE(zvtest::waitUntil([&] { return tid.load() != 0; }));
    // The processor is still held at the gate, so a destruction counted here would mean that the
    // object went away under its own running thread.
    EXPECT_EQ(threadsGone.load(), 0);
    release.open();
    // With the holder dropped there is nothing left to call join() on, so the counter is the only
    // sign of the end and has to be polled.
    EXPECT_TRUE(zvtest::waitUntil([&] { return threadsGone.load() == 1; }));
    // Detached: the system thread goes away without a join.
    EXPECT_TRUE(zvtest::waitUntil([&] { return !zvtest::threadExists(tid.load()); }));
}

TEST(Thread2Concurrency, PriorityLevelsMapQuietlyUnderTheDefaultPolicy) {
    Gate release, running;
    int policy = -1;
    sched_param param{};
    Light<Thread2> thread = Light<Thread2>::makeNew<PThread2>(
        processorOf([&] {
            running.open();
            release.wait();
            // Read after the gate opens, so the values show the effect of the setThreadPriority()
            // calls and not just the level given at creation.
            pthread_getschedparam(pthread_self(), &policy, &param);
        }),
        Thread2Attr(0, 3, "prio"), RefPtr<Thread2Env>());
    ASSERT_EQ(thread->start(), 0);
    ASSERT_TRUE(running.wait());
    // On Linux the range of SCHED_OTHER is 0 to 0, so a valid level maps to priority 0. The call
    // succeeds and the policy stays as it was.
    EXPECT_TRUE(thread->setThreadPriority(0));
    EXPECT_TRUE(thread->setThreadPriority(4));
    EXPECT_FALSE(thread->setThreadPriority(-1));
    release.open();
    thread->join();
    EXPECT_EQ(policy, SCHED_OTHER);
    EXPECT_EQ(param.sched_priority, 0);
    // Finished and detached: nothing left to apply a level to.
    EXPECT_TRUE(zvtest::waitUntil([&] { return !thread->setThreadPriority(1); }));
}

TEST(Thread2Concurrency, PriorityLevelsApplyUnderRoundRobin) {
    Gate running, release;
    std::atomic<bool> realTime{false};
    pthread_t handle{};
    Light<Thread2> thread = Light<Thread2>::makeNew<PThread2>(processorOf([&] {
        // Written before running opens and read after the wait on it has returned, so the mutex of
        // the gate orders the two accesses.
        handle = pthread_self();
        sched_param p{};
        p.sched_priority = sched_get_priority_min(SCHED_RR);
        // The thread switches itself to round-robin, which commonly needs a privilege. The outcome
        // is passed on so that the test can skip where it is refused.
        realTime.store(pthread_setschedparam(pthread_self(), SCHED_RR, &p) == 0);
        running.open();
        release.wait();
    }));
    ASSERT_EQ(thread->start(), 0);
    ASSERT_TRUE(running.wait());
    if (!realTime.load()) {
        // The processor uses the gates on this stack, so it has to be let go and joined before the
        // skip leaves the function.
        release.open();
        thread->join();
        GTEST_SKIP() << "round-robin scheduling is not permitted here";
    }
    const int lo = sched_get_priority_min(SCHED_RR);
    const int hi = sched_get_priority_max(SCHED_RR);
    for (int level = 0; level <= 4; ++level) {
        EXPECT_TRUE(thread->setThreadPriority(level));
        int policy = 0;
        sched_param param{};
        // The processor is still waiting at release, so the handle refers to a live thread. With
        // the Linux range 1 to 99, levels 0 to 4 should read 1, 50, 74, 99 and 50.
        ASSERT_EQ(pthread_getschedparam(handle, &policy, &param), 0);
        EXPECT_EQ(policy, SCHED_RR);
        EXPECT_EQ(param.sched_priority, PThread2::schedPriorityOf(level, lo, hi)) << level;
    }
    EXPECT_TRUE(thread->setThreadPriority(0)); // back to the lowest before it runs on
    release.open();
    thread->join();
}

TEST(AVBaseThreadConcurrency, FreshThreadHasNoWrapperAndTheSlotIsReleasedAtExit) {
    std::atomic<int> destroyed{0};
    RefPtr<AVOsWrapper> wrapper = RefPtr<AVOsWrapper>::makeNew<Wrapper>(&destroyed);
    bool emptyAtStart = false;
    // Starts as a value that is not null, so the null expected below can only come from
    // getCurEnv() on the new thread.
    void* envAtStart = reinterpret_cast<void*>(1);
    std::thread([&] {
        emptyAtStart = !AVBaseThread::getTlsOsWrapper();
        envAtStart = AVBaseThread::getCurEnv();
        // The slot of the new thread adds a second reference, and nothing in the lambda clears it.
        // Only the end of the thread can bring the count back to 1.
        AVBaseThread::setTlsOsWrapper(wrapper);
    }).join();
    EXPECT_TRUE(emptyAtStart);
    EXPECT_EQ(envAtStart, nullptr);
    EXPECT_EQ(wrapper->refCount(), 1); // the ended thread's slot let go
    wrapper = nullptr;
    EXPECT_EQ(destroyed.load(), 1);
}

} // namespace
