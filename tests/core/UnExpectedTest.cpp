/*
 * Registers fake host classes and checks which reports the kit hands them for unreachable code,
 * custom data, hung joins and event timeouts. FakeParameterClass builds a FakeParameter holding a
 * Report, the kit may add keys to it, and FakeTracker copies the result into the fixture's Store,
 * where the test reads it. The class registry and the reporter's own state are global, so the
 * fixture clears both before and after each test. Hang and timeout checks run later on the Daemon,
 * so tests drain it before they count reports.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/yqbkit/MsgLoop.h"
#include "core/yqbkit/Thread.h"
#include "core/yqbkit/UnExpected.h"
#include "platform/hostclass/ExceptionTracker.h"
#include "tests/core/TestUtil.h"

namespace {

using namespace com::xq::yqbkit;
namespace hc = zvplatform::hostclass;

// What the fake host tracker received.
struct Report {
    std::string kind; // "thread-all", "thread-current" or "base"
    std::string type;
    std::string title;
    hc::Dictionary data;
    // Tells a null dictionary from an empty one, which look the same in data.
    bool hasData = false;
    // Integer values the reporter set by name after the parameter was created.
    std::map<std::string, int64_t> keys;
};

// Collects reports from whichever thread sends them. The mutex guards the vector, and the event
// tells a waiting test that a report is in.
struct Store {
    std::mutex mutex;
    std::vector<Report> reports;
    ManualWaitEvent arrived;
    int lookups = 0;
    // Returns a copy and removes nothing, so a second call also holds the reports seen by the
    // first.
    std::vector<Report> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }
};

class FakeParameter : public hc::ExceptionParameter {
public:
    Report report;
    void setValueForKey(const std::string& key, int64_t value) override { report.keys[key] = value; }
};

class FakeParameterClass : public hc::ExceptionParameterClass {
public:
    explicit FakeParameterClass(bool base) : mBase(base) {}
    // With mBase false only the base selector is denied, which imitates a host that lacks that one
    // initialiser.
    bool respondsToSelector(const char* selector) const override {
        return mBase || std::string(selector) != kBaseSelector;
    }
    std::shared_ptr<hc::ExceptionParameter> initAllThreadParameter(const std::string& type,
                                                                   const hc::Dictionary* data) override {
        return make("thread-all", type, "", data);
    }
    std::shared_ptr<hc::ExceptionParameter> initCurrentThreadParameter(const std::string& type,
                                                                       const hc::Dictionary* data) override {
        return make("thread-current", type, "", data);
    }
    std::shared_ptr<hc::ExceptionParameter> initBaseParameter(const std::string& type, const std::string& title,
                                                              const char* subTitle,
                                                              const hc::Dictionary* data) override {
        // The reporter is expected to pass no subtitle.
        EXPECT_EQ(subTitle, nullptr);
        return make("base", type, title, data);
    }

private:
    // Shared by the three initialisers. The dictionary is copied because the pointer need not stay
    // valid after the call.
    static std::shared_ptr<hc::ExceptionParameter> make(const char* kind, const std::string& type,
                                                        const std::string& title, const hc::Dictionary* data) {
        auto p = std::make_shared<FakeParameter>();
        p->report.kind = kind;
        p->report.type = type;
        p->report.title = title;
        p->report.hasData = data != nullptr;
        if (data) p->report.data = *data;
        return p;
    }
    bool mBase;
};

// Borrows the fixture's Store and does not own it. TearDown unregisters the tracker class before
// the Store is destroyed.
class FakeTracker : public hc::ExceptionTracker {
public:
    explicit FakeTracker(Store* store) : mStore(store) {}
    bool respondsToSelector(const char*) const override { return true; }
    void trackThreadLog(const std::shared_ptr<hc::ExceptionParameter>& p, const Callback& cb) override {
        record(p, cb);
    }
    void trackBaseException(const std::shared_ptr<hc::ExceptionParameter>& p, const Callback& cb) override {
        record(p, cb);
    }

private:
    void record(const std::shared_ptr<hc::ExceptionParameter>& p, const Callback& cb) {
        // Reports are sent without a completion callback.
        EXPECT_FALSE(cb);
        std::lock_guard<std::mutex> lock(mStore->mutex);
        // The cast holds because FakeParameterClass creates nothing but FakeParameter objects. The
        // report is copied out, with the keys set so far.
        mStore->reports.push_back(static_cast<FakeParameter*>(p.get())->report);
        // Signalled after the push, so a test woken by it finds the report in the vector.
        mStore->arrived.signal();
    }
    Store* mStore;
};

class FakeTrackerClass : public hc::ExceptionTrackerClass {
public:
    explicit FakeTrackerClass(Store* store) : mStore(store) {}
    bool respondsToSelector(const char*) const override { return true; }
    std::shared_ptr<hc::ExceptionTracker> sharedTracker() override {
        // Counts how often the reporter asks for the tracker. A new FakeTracker each time does no
        // harm, as the state lives in the Store.
        ++mStore->lookups;
        return std::make_shared<FakeTracker>(mStore);
    }

private:
    Store* mStore;
};

class Reporter : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override {
        clear();
        // The hang tests shorten this global delay, which would otherwise carry over into later
        // tests.
        setJoinHangWatchDelay(TimeDelta::fromSeconds(10));
    }
    // Passing false registers a parameter class without the base initialiser.
    void install(bool base = true) {
        hc::registerClass(hc::ExceptionParameterClass::kClassName, std::make_shared<FakeParameterClass>(base));
        hc::registerClass(hc::ExceptionTrackerClass::kClassName, std::make_shared<FakeTrackerClass>(&store));
    }
    static void clear() {
        hc::unregisterClass(hc::ExceptionParameterClass::kClassName);
        hc::unregisterClass(hc::ExceptionTrackerClass::kClassName);
        // The reporter remembers the result of its class lookup, even a failed one. Without this
        // reset a test would go on with what an earlier one found.
        detail::resetUnExpected();
    }
    // Waits until the daemon has run everything due within `delay` from now.
    static void drainDaemon(TimeDelta delay) {
        // The task refers to this local event, so the function waits for it to run before
        // returning. Callers pass a delay longer than the one they test, so that a pending check
        // falls due first.
        ManualWaitEvent drained;
        Daemon::instance().postTask(Function<void()>([&drained] { drained.signal(); }), delay);
        ASSERT_FALSE(drained.waitTimeout(TimeDelta::fromSeconds(60)));
    }
    Store store;
};

// Tests that cross threads run under ThreadSanitizer too.
class ReporterConcurrency : public Reporter {};

TEST_F(Reporter, SilentWithoutHostClassesAndLooksUpOnce) {
    // This call finds no host classes and settles the lookup. Installing them afterwards changes
    // nothing: both later reports stay silent and the tracker is not asked for once.
    yqbkit_unexpected_reach("first", 1);
    install();
    yqbkit_unexpected_reach("second", 1);
    const Pair<StringView, StringView> item{StringView("k", 1), StringView("v", 1)};
    UnExpected::reportCustomData(nullptr, "title", &item, 1);
    EXPECT_TRUE(store.take().empty());
    EXPECT_EQ(store.lookups, 0);
}

TEST_F(Reporter, UnreachableCodeReportsTheCurrentThread) {
    install();
    yqbkit_unexpected_reach("close-probe", 2); // other kinds do nothing
    yqbkit_unexpected_reach("close-probe", 1);
    const auto reports = store.take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "thread-current");
    EXPECT_EQ(reports[0].type, "close-probe");
    EXPECT_FALSE(reports[0].hasData);
    // Comparing the whole map also shows that no keyThread was set.
    EXPECT_EQ(reports[0].keys, (std::map<std::string, int64_t>{{"skippedDepth", 4}}));

    YQBKitUnExpected::notReachHere("all", YQBKitUnExpected::kAllThreads, nullptr);
    // A thread number other than kAllThreads gives a current-thread report that carries the number
    // as keyThread.
    YQBKitUnExpected::notReachHere("port", 4242, nullptr);
    const auto more = store.take();
    // The first report is still in the Store, so the new ones sit at indexes 1 and 2. All three
    // together needed a single tracker lookup.
    ASSERT_EQ(more.size(), 3u);
    EXPECT_EQ(more[1].kind, "thread-all");
    EXPECT_EQ(more[2].kind, "thread-current");
    EXPECT_EQ(more[2].keys.at("keyThread"), 4242);
    EXPECT_EQ(store.lookups, 1);
}

TEST_F(Reporter, CustomDataBuildsADictionary) {
    install();
    const char key[] = {'k', 'e', 'y', '\0', 'x'};
    const Pair<StringView, StringView> items[] = {
        {StringView(key, sizeof(key)), StringView("one", 3)}, // the key ends at its NUL
        {StringView("other", 5), StringView("two", 3)},
        {StringView("key", 3), StringView("three", 5)}, // a later duplicate wins
    };
    // The first argument does not reach the report: type and title both come from the second. Of
    // the three calls here, the one with a null title sends nothing, which leaves two reports.
    UnExpected::reportCustomData("ignored", "custom", items, 3);
    UnExpected::reportCustomData(nullptr, "empty", items, 0);
    UnExpected::reportCustomData(nullptr, nullptr, items, 3);
    const auto reports = store.take();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].kind, "base");
    EXPECT_EQ(reports[0].type, "custom");
    EXPECT_EQ(reports[0].title, "custom");
    // The first key is 5 bytes long but ends at its NUL as "key", so it meets the third item and
    // "one" gives way to "three". Three items become two entries.
    EXPECT_EQ(reports[0].data, (hc::Dictionary{{"key", "three"}, {"other", "two"}}));
    // Zero items still give a dictionary, an empty one rather than null.
    EXPECT_TRUE(reports[1].hasData);
    EXPECT_TRUE(reports[1].data.empty());
}

TEST_F(Reporter, CustomDataNeedsTheBaseParameter) {
    install(false);
    UnExpected::reportCustomData(nullptr, "custom", nullptr, 0);
    EXPECT_TRUE(store.take().empty());
}

TEST_F(ReporterConcurrency, ReportAboutTheCallingThreadUsesMinusTwo) {
    install();
    RefPtr<Thread> thread;
    ThreadHelper::startThread(thread, RefPtr<Block>::makeNew<FunBlock>(Function<void()>(
                                          [] { UnExpected::reportStack("self", Thread::current()); })));
    thread->join();
    // An empty thread reference is not reported, so only the report from inside the thread is
    // counted.
    UnExpected::reportStack("nobody", RefPtr<Thread>());
    const auto reports = store.take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "thread-current");
    // A thread reporting on itself is already the current one, so no keyThread is set.
    EXPECT_EQ(reports[0].keys.count("keyThread"), 0u);
}

TEST_F(ReporterConcurrency, HungJoinIsReportedOnce) {
    install();
    setJoinHangWatchDelay(TimeDelta::fromMilliseconds(50));
    ManualWaitEvent gate;
    RefPtr<Thread> thread;
    ThreadHelper::startThread(thread, RefPtr<Block>::makeNew<FunBlock>(Function<void()>([&gate] { gate.wait(); })),
                              ThreadAttr(0, "hanging", ThreadFlags(ThreadFlags::kWatchJoin)), RefPtr<ThreadEnv>());
    // The join needs a thread of its own: the test thread has to wait for the report and then open
    // the gate, and would block for good if it joined here.
    std::thread joiner([&] { thread->join(); });
    ASSERT_FALSE(store.arrived.waitTimeout(TimeDelta::fromSeconds(60)));
    gate.signal();
    joiner.join();
    // 100 ms is beyond the 50 ms watch delay, so a repeated report would have arrived by the time
    // they are counted.
    drainDaemon(TimeDelta::fromMilliseconds(100));
    const auto reports = store.take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].type, "SubThreadHangs");
    // The report names the thread that hangs, not the one stuck joining it.
    EXPECT_EQ(reports[0].keys.at("keyThread"), thread->getId());
}

TEST_F(ReporterConcurrency, PromptJoinIsNotReported) {
    install();
    setJoinHangWatchDelay(TimeDelta::fromMilliseconds(20));
    RefPtr<Thread> thread;
    ThreadHelper::startThread(thread, RefPtr<Block>::makeNew<FunBlock>(Function<void()>([] {})),
                              ThreadAttr(0, "prompt", ThreadFlags(ThreadFlags::kWatchJoin)), RefPtr<ThreadEnv>());
    // If join had to wait for a slowly scheduled thread, the 20 ms could run out and cause a
    // report that says nothing about the code under test.
    ASSERT_TRUE(thread->tryJoin(TimeDelta::fromSeconds(30))); // ended before the watch starts
    thread->join();
    drainDaemon(TimeDelta::fromMilliseconds(100));
    EXPECT_TRUE(store.take().empty());
}

TEST_F(ReporterConcurrency, EventTimeoutNamesTheWaiter) {
    install();
    // Nothing in the test signals this event.
    RefPtr<SerialWaitEvent> event = RefPtr<SerialWaitEvent>::makeNew();
    int64_t waiter = 0;
    RefPtr<Thread> thread;
    ThreadHelper::startThread(thread, RefPtr<Block>::makeNew<FunBlock>(Function<void()>([&] {
                                          waiter = gettid();
                                          // Only the call with 1 leads to a report; the one with 0
                                          // sends none. The thread may have ended before the 10 ms
                                          // are up, yet the report still carries its id.
                                          UnExpected::reportIfTimeout(event, 1, TimeDelta::fromMilliseconds(10));
                                          UnExpected::reportIfTimeout(event, 0, TimeDelta::fromMilliseconds(10));
                                      })));
    thread->join();
    // Not a kit thread: nothing is watched.
    UnExpected::reportIfTimeout(event, 5, TimeDelta::fromMilliseconds(10));
    drainDaemon(TimeDelta::fromMilliseconds(100));
    const auto reports = store.take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].type, "EventTimeout");
    EXPECT_EQ(reports[0].keys.at("keyThread"), waiter);
}

} // namespace
