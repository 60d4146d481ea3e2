/*
 * Checks that a cache task manager starts no second task for a key that is still starting, and
 * that a key whose start failed can be asked for again. Requests go in on the test's thread and
 * are carried out on the queue's thread, where the fake factory hands out the StubTask a test has
 * offered. The factory is shared by the tests of the process, so the fixture counts from a
 * starting value and clears what it set.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "loader/core/MDLCacheTaskManager.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "tests/loader/FakeComponents.h"

using namespace com::xq::zvm::mdlv2;

namespace {

constexpr const char* kUrl = "mdl://id/?rk=cr&k=ck&u0=http://127.0.0.1:1/a";
// Must match the k value in kUrl, since the tests ask the manager about the download under this
// key.
constexpr const char* kKey = "ck";

// A download task that only counts how it is driven.
class StubTask : public MDLTask {
public:
    void setListener(MDLListener*) override {}
    void setTaskEventListener(MDLTaskEventListener*) override {}
    int open(int) override {
        ++opens;
        return 0;
    }
    int read(unsigned char*, int, long long) override { return 0; }
    int seek(long long, int, long long&) override { return -1; }
    int close() override {
        ++closes;
        return 0;
    }
    int init(const std::string&, std::shared_ptr<MDLTaskConfig>, std::shared_ptr<MDLStrategyConfig>) override {
        return 0;
    }
    int reset(int) override { return 0; }
    int query(int, MDLValue&) override { return -1; }
    int pause() override { return 0; }
    int resume() override { return 0; }

    // Atomic because the queue's thread drives the task while the test's thread reads the counts.
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
};

class CacheTaskManagerConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        // factory() dereferences a pointer that is filled in when the holder's parts are made, so
        // this has to come first.
        MDLSingletonsHolder::getInstance();
        std::lock_guard<std::mutex> lock(factory().taskMutex);
        mObtainedBefore = factory().obtained;
    }
    void TearDown() override {
        // Goes before the hook is cleared, because obtainTask reads onObtain without a lock and
        // work queued by the manager may still call it.
        manager.reset();
        factory().onObtain = nullptr;
        std::lock_guard<std::mutex> lock(factory().taskMutex);
        // task dies with this fixture, so an offer nobody took must not be handed out in a later
        // test.
        factory().nextTask = nullptr;
    }
    static zvtest::FakeTaskFactory& factory() { return *zvtest::fakes().taskFactory; }
    void offer(MDLTask* task) {
        std::lock_guard<std::mutex> lock(factory().taskMutex);
        factory().nextTask = task;
    }
    int obtained() {
        std::lock_guard<std::mutex> lock(factory().taskMutex);
        // With 3 calls before this test and 5 by now, the result is 2.
        return factory().obtained - mObtainedBefore;
    }
    // Runs everything posted so far on the queue.
    void sync() {
        MDLEvent event;
        event.func = [](void*) { return 0; };
        queue.sendEvent(event);
    }

    // Declared before task and manager so that it is built first and destroyed last; the manager
    // is given its address.
    MDLTimedEventQueue queue{true, "cachetest"};
    StubTask task;
    std::unique_ptr<MDLCacheTaskManager> manager{new MDLCacheTaskManager(&queue)};

private:
    int mObtainedBefore = 0;
};

TEST_F(CacheTaskManagerConcurrency, ARequestArrivingWhileItsKeyStartsStartsNoSecondTask) {
    std::mutex mutex;
    std::condition_variable cond;
    bool starting = false, go = false;
    factory().onObtain = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        starting = true;
        cond.notify_all();
        // Waiting releases the mutex, so the test can see starting and set go. The time limit
        // keeps a failed test from blocking the queue's thread for good.
        cond.wait_for(lock, std::chrono::seconds(30), [&] { return go; });
    };
    offer(&task);
    manager->downloadResource(kUrl);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(30), [&] { return starting; }));
    }
    // The first task is being obtained on the queue's thread right now.
    manager->downloadResource(kUrl);
    EXPECT_EQ(manager->pendingCountForTesting(), 0u) << "the starting key is not queued again";
    {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
        cond.notify_all();
    }
    sync();
    // A second attempt would get null from the factory and leave opens at 1, so this count is what
    // would reveal it.
    EXPECT_EQ(obtained(), 1);
    EXPECT_EQ(task.opens.load(), 1);
    EXPECT_EQ(task.closes.load(), 0);
    EXPECT_TRUE(manager->isWorkingForTesting(kKey));
    EXPECT_EQ(manager->workingCountForTesting(), 1u);
    manager.reset();
    EXPECT_EQ(task.closes.load(), 1) << "the manager stops its working task when it goes";
}

TEST_F(CacheTaskManagerConcurrency, AKeyWhoseTaskCannotStartMayBeAskedAgain) {
    manager->downloadResource(kUrl); // the factory has no task to give
    sync();
    // The attempt counts although it returned null, which is why the total further down is 2.
    EXPECT_EQ(obtained(), 1);
    EXPECT_EQ(manager->workingCountForTesting(), 0u);
    EXPECT_EQ(manager->pendingCountForTesting(), 0u);

    offer(&task);
    manager->downloadResource(kUrl);
    sync();
    EXPECT_EQ(obtained(), 2);
    EXPECT_EQ(task.opens.load(), 1);
    EXPECT_TRUE(manager->isWorkingForTesting(kKey));
}

} // namespace
