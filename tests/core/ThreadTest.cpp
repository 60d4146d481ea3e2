/*
 * Starts threads through ThreadHelper and checks their names, ids, priorities, joining,
 * environment and lifetime. Blocks record what they see in locals of the test, which are read
 * after join or an event has ordered the accesses. ManualWaitEvent gates hold a thread at a known
 * point, so that a pending join or a priority change can be observed while it runs. The priority
 * test also routes the kit's log into gKitLines through a registered LogHelper, and removes that
 * route at its end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/yqbkit/Thread.h"
#include "core/yqbkit/YQBKitLog.h"
#include "platform/hostclass/VarnProtocolHelper.h"
#include "tests/core/TestUtil.h"

namespace {

using namespace com::xq::yqbkit;

// Wraps a closure as the ref-counted Block that startThread takes. The closures capture test
// locals by reference, so those locals must outlive the run.
RefPtr<Block> blockOf(const Function<void()>& fn) { return RefPtr<Block>::makeNew<FunBlock>(fn); }

TEST(ThreadAttr, DefaultsAndNames) {
    EXPECT_STREQ(ThreadAttr().name(), "yqb");
    EXPECT_EQ(ThreadAttr().stackSize(), 0);
    EXPECT_STREQ(ThreadAttr(0, nullptr).name(), "yqb");
    // One flags value carries both settings: 0x23 reads back as priority 3 with the join watch on.
    const ThreadAttr watched(4096 * 64, "w", ThreadFlags(0x23));
    EXPECT_EQ(watched.flags().priority(), 3);
    EXPECT_TRUE(watched.flags().watchesJoin());
    EXPECT_STREQ(ThreadAttr(0, "twenty-characters-xx").name(), "twenty-characters-xx");
}

TEST(ThreadPriority, LevelTable) {
    struct Case {
        int level;
        int os;
        int back;
    };
    // The two directions are not exact inverses: levels 7 and 15 share 31 with level 3, so 31 maps
    // back to 3.
    const Case cases[] = {{0, 0, 0}, {1, 4, 1}, {2, 20, 2}, {3, 31, 3}, {4, 37, 4},
                          {5, 43, 5}, {6, 46, 6}, {7, 31, 3}, {15, 31, 3}};
    for (const Case& c : cases) {
        EXPECT_EQ(ThreadBase::osPriorityOf(c.level), c.os) << c.level;
        EXPECT_EQ(ThreadBase::priorityOfOs(c.os), c.back) << c.level;
    }
    // Values outside the table: 47, above the top entry 46, still gives level 6, while 30, between
    // the entries 20 and 31, gives 0 and not the nearest lower level 2.
    EXPECT_EQ(ThreadBase::priorityOfOs(47), 6);
    EXPECT_EQ(ThreadBase::priorityOfOs(30), 0);
}

std::vector<std::string> gKitLines;
// Formats the line as "function:text". vsnprintf cuts the text at 255 characters plus the
// terminator, so a long message cannot overrun the buffer.
void captureKitLog(const char*, const char* function, const char*, int, int, const char* format, va_list* args) {
    char text[256];
    vsnprintf(text, sizeof(text), format, *args);
    gKitLines.push_back(std::string(function) + ":" + text);
}

// Supplies only the va_list writer; the getter for the plain writer leaves its callback uncalled.
class LogHelper : public zvplatform::hostclass::VarnProtocolHelper {
public:
    bool respondsToSelector(const char*) const override { return true; }
    void getYXVarnProtocolWritePtr(const std::function<void(zvplatform::hostclass::VarnWriteFn)>&) override {}
    void getYXVarnProtocolWriteVarPtr(const std::function<void(zvplatform::hostclass::VarnWriteVarFn)>& b) override {
        b(&captureKitLog);
    }
};

TEST(ThreadConcurrency, NamesAreCutForTheSystemOnly) {
    struct Case {
        const char* name;
        const char* os;
    };
    // Linux holds a thread name in 16 bytes with the terminator, so 15 characters pass whole and
    // the 20-character name loses its last five.
    const Case cases[] = {{nullptr, "yqb"}, {"short", "short"}, {"exactly-15-char", "exactly-15-char"},
                          {"twenty-characters-xx", "twenty-characte"}};
    for (const Case& c : cases) {
        std::string seen;
        RefPtr<Thread> thread;
        ASSERT_EQ(ThreadHelper::startThread(thread, blockOf([&seen] { seen = zvtest::threadComm(gettid()); }),
                                            ThreadAttr(0, c.name), RefPtr<ThreadEnv>()),
                  0);
        thread->join();
        EXPECT_EQ(seen, c.os);
        // The attribute keeps the full name; only the copy given to the system is cut.
        EXPECT_STREQ(static_cast<ThreadBase*>(thread.get())->attr().name(), c.name ? c.name : "yqb");
    }
}

TEST(ThreadConcurrency, CurrentThreadAndIds) {
    // The test's own thread was not started by the kit, so it has no Thread object, yet its id can
    // still be read.
    EXPECT_FALSE(Thread::current());
    EXPECT_EQ(Thread::This::getId(), static_cast<int64_t>(gettid()));
    RefPtr<Thread> thread;
    Thread* seen = nullptr;
    int64_t idInside = 0, sysId = 0;
    bool current = false;
    ThreadHelper::startThread(thread, blockOf([&] {
        seen = Thread::current().get();
        idInside = Thread::This::getId();
        sysId = gettid();
        current = seen && seen->isCurrent();
    }));
    thread->join();
    EXPECT_EQ(seen, thread.get());
    EXPECT_TRUE(current);
    EXPECT_EQ(idInside, sysId);
    EXPECT_EQ(thread->getId(), sysId);
    EXPECT_FALSE(thread->isCurrent());
}

TEST(ThreadConcurrency, JoinSelfAndFailedStartReturnAtOnce) {
    RefPtr<Thread> thread;
    std::atomic<bool> joinedSelf{false};
    ThreadHelper::startThread(thread, blockOf([&] {
        // A thread that waited for its own end would never get there, so this join has to return
        // at once for the flag to be set.
        Thread::current()->join();
        joinedSelf = true;
    }));
    thread->join();
    EXPECT_TRUE(joinedSelf.load());

    // A stack below the system minimum cannot be set: start fails, join returns.
    RefPtr<Thread> failed;
    bool ran = false;
    EXPECT_NE(ThreadHelper::startThread(failed, blockOf([&ran] { ran = true; }), ThreadAttr(1, "tiny"),
                                        RefPtr<ThreadEnv>()),
              0);
    failed->join();
    // With nothing running there is nothing to wait for, so even a zero timeout succeeds.
    EXPECT_TRUE(failed->tryJoin(TimeDelta(0)));
    EXPECT_FALSE(ran);
}

TEST(ThreadConcurrency, TryJoinAndStartWaitForTheHeldThread) {
    ManualWaitEvent gate;
    // Goes 0, 1, 2: 0 while the first block is held, 1 once the gate lets it pass, 2 from the
    // second block. The second block expects 1, which proves that it did not overlap the first.
    std::atomic<int> stage{0};
    RefPtr<Thread> holder;
    ThreadHelper::startThread(holder, blockOf([&] {
        gate.wait();
        stage = 1;
    }));
    // A zero timeout makes this a plain poll, false while the gate holds the thread.
    EXPECT_FALSE(holder->tryJoin(TimeDelta(0)));

    // Starting again on the same holder first joins the running thread.
    std::atomic<int64_t> starterTid{0};
    std::thread starter([&] {
        // Published before the blocking call, so the test can watch this very thread until it
        // sleeps.
        starterTid.store(gettid());
        ThreadHelper::startThread(holder, blockOf([&] {
            EXPECT_EQ(stage.load(), 1);
            stage = 2;
        }));
    });
    EXPECT_TRUE(zvtest::waitUntil([&] { return starterTid.load() != 0; }));
    EXPECT_TRUE(zvtest::waitUntilBlocked(starterTid.load())); // joining the running thread
    EXPECT_EQ(stage.load(), 0);
    gate.signal();
    // The starter writes to holder inside startThread, so it must be finished before holder is
    // used here.
    starter.join();
    holder->join();
    EXPECT_EQ(stage.load(), 2);
    // join returns at the done event; the finished event that tryJoin waits
    // for comes right after it.
    EXPECT_TRUE(holder->tryJoin(TimeDelta::fromSeconds(30)));
}

// Logs into a vector it does not own. The block writes to the same vector, and the test reads it
// after join.
struct Env : ThreadEnv {
    std::vector<std::string>* log;
    explicit Env(std::vector<std::string>* l) : log(l) {}
    void enter() override { log->push_back("enter"); }
    void leave() override { log->push_back("leave"); }
};

TEST(ThreadConcurrency, EnvironmentWrapsTheBlockAndWorkIsReleased) {
    std::vector<std::string> log;
    RefPtr<ThreadEnv> env = RefPtr<ThreadEnv>::makeNew<Env>(&log);
    RefPtr<Block> block = blockOf([&log] { log.push_back("run"); });
    RefPtr<Thread> thread;
    ThreadHelper::startThread(thread, block, ThreadAttr(), env);
    thread->join();
    EXPECT_EQ(log, (std::vector<std::string>{"enter", "run", "leave"}));
    // The thread keeps no reference to its work after the run.
    EXPECT_EQ(block->refCount(), 1);
    EXPECT_EQ(env->refCount(), 1);
}

TEST(ThreadConcurrency, FireAndForgetKeepsItselfAlive) {
    ManualWaitEvent done;
    std::atomic<int> runs{0};
    // No Thread reference is kept here, so each thread has to stay alive by itself until its block
    // is done. fetch_add returns the value before the addition, so the sixteenth run sees 15 and
    // signals.
    for (int i = 0; i < 16; ++i) ThreadHelper::runBlk(Function<void()>([&] {
            if (runs.fetch_add(1) == 15) done.signal();
        }));
    // waitTimeout returns false when the event was signalled in time.
    EXPECT_FALSE(done.waitTimeout(TimeDelta::fromSeconds(30)));
    EXPECT_EQ(runs.load(), 16);
}

TEST(ThreadConcurrency, PriorityLevelsAreQuietUnderTheDefaultPolicy) {
    namespace hc = zvplatform::hostclass;
    detail::resetLogBridge();
    // The helper is in place before the logger is initialised, so that lines the kit logs during
    // the test land in gKitLines.
    hc::registerClass(hc::VarnProtocolHelper::kClassName, std::make_shared<LogHelper>());
    ASSERT_EQ(yqbkit_init_logger_wrapper(), 0);
    gKitLines.clear();

    ManualWaitEvent gate;
    RefPtr<Thread> thread;
    // The gate keeps the thread alive while its priority is changed from outside.
    ThreadHelper::startThread(thread, blockOf([&gate] { gate.wait(); }), ThreadAttr(0, "prio", ThreadFlags(2)),
                              RefPtr<ThreadEnv>());
    auto* pthread = static_cast<PThread*>(thread.get());
    thread->setPriority(0);
    // Setting 0 leaves the level at 2, whereas 7 below replaces it.
    EXPECT_EQ(pthread->flags().priority(), 2);
    thread->setPriority(7);
    EXPECT_EQ(pthread->flags().priority(), 7);
    EXPECT_EQ(pthread->getPriorityImpl(), 0); // the default policy has no levels
    gate.signal();
    thread->join();
    // The streamed message is evaluated only on failure, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(gKitLines.empty()) << gKitLines.front();

    hc::unregisterClass(hc::VarnProtocolHelper::kClassName);
    detail::resetLogBridge();
}

} // namespace
