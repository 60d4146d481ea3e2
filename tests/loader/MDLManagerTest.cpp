/*
 * Checks how a manager drives the singletons holder, the thread pool, the configuration and the
 * log manager, with fake components standing behind the holder. The fakes write each call they
 * receive to a shared call log, and taking that log returns the calls in order and empties it, so
 * a test compares exactly what happened since the last take. Holder and configuration are shared
 * by the whole process. Tests that depend on the first creation therefore run in a child process,
 * while the others use a fixture that puts the settings back.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLLog.h"
#include "loader/core/MDLLogManager.h"
#include "loader/core/MDLManager.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLThreadPool.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "tests/loader/FakeComponents.h"
#include "tests/loader/LoaderTestUtil.h"
#include "tests/loader/RecordingHost.h"

namespace {

using namespace com::xq::zvm::mdlv2;
using zvtest::callLog;
using zvtest::fakes;
using Calls = std::vector<std::string>;

// Returns the one configuration shared by the process, so a value set through it stays for later
// tests until somebody resets it.
MDLConfigCenter& center() { return *MDLSingletonsHolder::getInstance()->getConfigCenter(); }

// Checks made in a child process, reported on its standard error.
struct ChildChecks {
    // Stays false once a check has failed. The macro below turns it into exit code 1, which is how
    // the parent process learns of a failure, since expectations recorded in the child do not
    // reach it.
    bool ok = true;
    void expect(bool condition, const char* what) {
        if (condition) return;
        fprintf(stderr, "check failed: %s\n", what);
        ok = false;
    }
};

// Runs `body` in a new process of this test binary that runs only the current
// test, so that it meets a singletons holder nobody has made yet.
#define EXPECT_IN_FRESH_PROCESS(body)                                                                                  \
    do {                                                                                                               \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                                               \
        EXPECT_EXIT(                                                                                                   \
            {                                                                                                          \
                ChildChecks checks;                                                                                    \
                body(checks);                                                                                          \
                std::_Exit(checks.ok ? 0 : 1);                                                                         \
            },                                                                                                         \
            ::testing::ExitedWithCode(0), "");                                                                        \
    } while (0)

// The components must appear with the first manager, while the file manager has to wait for the
// first start, because its generation is chosen from configuration given in between.
TEST(MDLSingletonsHolder, FirstManagerMakesEveryComponentButTheFileManager) {
    EXPECT_IN_FRESH_PROCESS([](ChildChecks& c) {
        c.expect(fakes().taskFactory == nullptr, "nothing before the first manager");
        MDLManager manager(nullptr);
        MDLSingletonsHolder* holder = MDLSingletonsHolder::getInstance();
        c.expect(fakes().taskFactory && holder->getTaskFactory() == fakes().taskFactory, "task factory");
        c.expect(fakes().network && holder->getNetWorkManager() == fakes().network, "network manager");
        c.expect(fakes().buffers && fakes().buffers->constructedWith == 0, "ring buffer pool made with 0");
        c.expect(fakes().training != nullptr, "socket training centre");
        c.expect(holder->getStorageModule() == fakes().storage, "storage module");
        c.expect(holder->getConfigCenter() && holder->getPlayInfoCache() && holder->getThreadPool(), "own parts");
        c.expect(holder->getFileManager() == nullptr && fakes().files == nullptr, "no file manager yet");
        // The holder exists by now, so a new set of creators must be turned down; it could no
        // longer affect the components already made.
        c.expect(!MDLSingletonsHolder::setComponentCreators(MDLComponentCreators()), "creators refused later");
        manager.start();
        IMDLFileManager* files = holder->getFileManager();
        c.expect(files && files == fakes().files, "file manager at the first start");
        c.expect(fakes().files && fakes().files->generation == IMDLFileManager::kFirst, "first generation");
        manager.stop();
        // A second manager must reuse the holder and the file manager that the first one left
        // behind, even though the first has been stopped.
        MDLManager second(nullptr);
        second.start();
        c.expect(holder->getFileManager() == files, "the same file manager later");
        c.expect(MDLSingletonsHolder::getInstance() == holder, "one holder");
        second.stop();
    });
}

// The rows fix the precedence: sto_disk_ng wins over the mutex option, and a mutex value of 2
// selects kV2 whether it comes from the temporary options or from the integer key. A value of 1 in
// both still gives kFirst.
TEST(MDLSingletonsHolder, FileManagerGenerationFromTheFirstStartsConfiguration) {
    const struct {
        const char* storage;
        const char* temporary;
        int mutexKey;
        IMDLFileManager::Generation generation;
    } rows[] = {
        {"{\"sto_disk_ng\":1}", "{\"tmp_filemanager_mutex_opt_type\":2}", 0, IMDLFileManager::kNg},
        {"{}", "{\"tmp_filemanager_mutex_opt_type\":2}", 0, IMDLFileManager::kV2},
        {"{}", "{}", 2, IMDLFileManager::kV2},
        {"{}", "{\"tmp_filemanager_mutex_opt_type\":1}", 1, IMDLFileManager::kFirst},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.temporary);
        // Each row needs its own process because the generation is settled once, at the first
        // start in a process.
        EXPECT_IN_FRESH_PROCESS([&row](ChildChecks& c) {
            MDLManager manager(nullptr);
            manager.config(static_cast<int>(MDLConfigKey::cfg_storage_strategy), MDLValue(row.storage));
            manager.config(static_cast<int>(MDLConfigKey::cfg_temporary_options), MDLValue(row.temporary));
            // These settings have to be in place before start(), which is when the file manager is
            // made.
            manager.setIntValue(static_cast<int>(MDLConfigKey::cfg_file_manager_mutex), row.mutexKey);
            manager.start();
            c.expect(fakes().files && fakes().files->generation == row.generation, "generation");
            manager.stop();
            // The settings change between two starts, and both the pointer and the generation must
            // stay as they were. A restart does not choose again.
            manager.config(static_cast<int>(MDLConfigKey::cfg_storage_strategy), MDLValue("{\"sto_disk_ng\":0}"));
            manager.setIntValue(static_cast<int>(MDLConfigKey::cfg_file_manager_mutex), 5);
            IMDLFileManager* first = fakes().files;
            manager.start();
            c.expect(fakes().files == first && fakes().files->generation == row.generation, "kept after restart");
            manager.stop();
        });
    }
}

// With tmp_thread2 set, start() leaves the pool in helper mode and not open, and a queue then runs
// on a thread named mdl.eq.
TEST(MDLSingletonsHolder, QueuesUseKitThreadsInHelperMode) {
    EXPECT_IN_FRESH_PROCESS([](ChildChecks& c) {
        MDLManager manager(nullptr);
        manager.config(static_cast<int>(MDLConfigKey::cfg_temporary_options), MDLValue("{\"tmp_thread2\":1}"));
        manager.start();
        MDLThreadPool* pool = MDLSingletonsHolder::getInstance()->getThreadPool();
        c.expect(pool->isHelperMode() && !pool->isOpen(), "helper mode");
        {
            // The inner scope destroys the queue, and with it its use of a thread, before the
            // manager is stopped.
            MDLTimedEventQueue queue;
            std::string name;
            bool current = false;
            MDLEvent probe;
            // The event runs on the queue's thread, so the thread name and isCurrentThread() are
            // taken from there. Capturing locals by reference works because sendEvent() waits for
            // the handler, as its returned 5 shows.
            probe.func = [&](void*) {
                name = zvtest::threadComm(gettid());
                current = queue.isCurrentThread();
                return 5;
            };
            c.expect(queue.sendEvent(probe) == 5, "send answered");
            c.expect(name == "mdl.eq", "named mdl.eq");
            c.expect(current, "the queue knows its kit thread");
        }
        manager.stop();
    });
}

// Tests on the process-wide holder restore what they change.
class MDLManagerTest : public ::testing::Test {
protected:
    // Getting the holder first makes sure the components exist, and taking the log drops calls
    // left by earlier work, so a test starts from an empty record.
    void SetUp() override {
        MDLSingletonsHolder::getInstance();
        callLog().take();
    }
    // Hooks, configuration and fake answers outlive the test. Whatever a test changes beyond the
    // values listed here it has to restore itself.
    void TearDown() override {
        set_varn_notifyer_v2(nullptr, nullptr);
        set_varn_enable_v2(0);
        center().config(MDLConfigKey::cfg_temporary_options,
                        MDLValue("{\"tmp_quick_query_cache\":0,\"tmp_tf_sync_add_task\":0}"));
        center().config(MDLConfigKey::cfg_storage_strategy, MDLValue("{\"sto_save_disk_st_mode\":0}"));
        center().config(MDLConfigKey::cfg_enable_storage_manager, MDLValue(0));
        center().config(MDLConfigKey::cfg_thread_idle_ttl_sec, MDLValue(0));
        center().config(MDLConfigKey::cfg_global_speed_interval, MDLValue(0));
        center().config(MDLConfigKey::cfg_cache_dir, MDLValue(""));
        // The file manager is made at the first start, so it can still be null when the tests run
        // so far have not started a manager.
        if (fakes().files) {
            fakes().files->allCacheSize = -1;
            fakes().files->fileCacheSize = 0;
        }
        if (fakes().storage) fakes().storage->bufferedSize = 0;
        // The resets above may themselves reach the fakes, so the log is emptied last.
        callLog().take();
    }
};
using MDLManagerConcurrency = MDLManagerTest;

TEST_F(MDLManagerConcurrency, StartStopStartInOrder) {
    // An idle lifetime makes the pool post checks to the task factory's queue,
    // which the factory deletes at stop.
    center().config(MDLConfigKey::cfg_thread_idle_ttl_sec, MDLValue(1));
    MDLThreadPool* pool = MDLSingletonsHolder::getInstance()->getThreadPool();
    // The order matters: notifyers are set before the components are opened or started, so early
    // events have a receiver, and the file manager gets its cache manager before files.open_l.
    const Calls startCalls = {"storage.createFileCacheMgr(0)", "buffers.preAllocBuffers(0)",
                              "files.setNotifyer_l",           "storage.setNotifyer_l",
                              "training.start",                "taskFactory.open(async)",
                              "network.setNotifyer_l",         "network.start_l",
                              "files.setFileCacheMgrPtr(0)",   "files.open_l"};
    // Tasks are closed before the storage they read.
    const Calls stopCalls = {"taskFactory.close", "files.close_l", "network.close_l"};
    // Only the address is used, as an opaque value that getCaller() must hand back.
    int caller = 0;
    MDLManager manager(&caller);
    EXPECT_EQ(manager.getCaller(), &caller);
    EXPECT_FALSE(G_MDL_START_FINISH);
    manager.stop(); // before start: nothing
    EXPECT_TRUE(callLog().take().empty());

    // The second round proves that stop() returns the manager to a state from which start() makes
    // the same calls again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(manager.start(), 0);
        EXPECT_EQ(callLog().take(), startCalls);
        EXPECT_TRUE(G_MDL_START_FINISH);
        EXPECT_TRUE(pool->isOpen());
        const MDLInfoRecord* record = manager.getInfoRecord();
        // The configuration carries the record's address as a 64-bit integer. It is set while the
        // manager runs and must be 0 after stop(), so nobody follows it later.
        EXPECT_EQ(center().cfg_mdl_info_handle, static_cast<int64_t>(reinterpret_cast<intptr_t>(record)));
        EXPECT_EQ(record->version, 1);
        EXPECT_EQ(record->manager, &manager);
        EXPECT_EQ(record->callback, &mdl2_info_callback);
        // A repeated start() reports success but must not touch the components, as the empty log
        // shows.
        EXPECT_EQ(manager.start(), 0); // already started: nothing
        EXPECT_TRUE(callLog().take().empty());
        {
            // Queues now borrow pool threads.
            MDLTimedEventQueue queue;
            std::string name;
            MDLEvent probe;
            // The name is read inside the handler, because it is the queue's thread that matters
            // and not the test's. It differs from the mdl.eq seen in helper mode.
            probe.func = [&](void*) {
                name = zvtest::threadComm(gettid());
                return 0;
            };
            queue.sendEvent(probe);
            EXPECT_EQ(name, "DizozEvav");
        }
        manager.stop();
        EXPECT_EQ(callLog().take(), stopCalls);
        EXPECT_FALSE(G_MDL_START_FINISH);
        EXPECT_FALSE(pool->isOpen());
        EXPECT_EQ(center().cfg_mdl_info_handle, 0);
        // A second stop() must do nothing, just like the one before the first start.
        manager.stop();
        EXPECT_TRUE(callLog().take().empty());
    }
}

// Both settings are read at start: the storage manager is enabled, and mode 2 is the number that
// appears in the cache manager calls in place of 0.
TEST_F(MDLManagerConcurrency, StorageModeSendsCacheQueriesToTheStorageManager) {
    center().config(MDLConfigKey::cfg_enable_storage_manager, MDLValue(1));
    center().config(MDLConfigKey::cfg_storage_strategy, MDLValue("{\"sto_save_disk_st_mode\":2}"));
    MDLManager manager(nullptr);
    manager.start();
    const Calls calls = callLog().take();
    // Just the first three calls are compared in full. The later ones are checked by position from
    // the end, which leaves the middle of the start order to the test above.
    const Calls storageStart(calls.begin(), calls.begin() + 3);
    EXPECT_EQ(storageStart, (Calls{"storage.createFileCacheMgr(2)", "storage.initStorageModule",
                                   "storage.setFileCacheMgrPtr(2)"}));
    EXPECT_EQ(calls.back(), "files.open_l");
    EXPECT_EQ(calls[calls.size() - 2], "files.setFileCacheMgrPtr(2)");
    // The ring buffers must not be allocated ahead in this mode, so the call that came second in
    // the plain start order may not appear anywhere.
    for (const std::string& call : calls) EXPECT_NE(call, "buffers.preAllocBuffers(0)");

    // The fake's answers show an end offset of 1000 past the requested one, so a query from 0
    // gives 1000 and one from 5 gives 1005.
    EXPECT_EQ(manager.getFileCacheSize("k"), 1000);
    EXPECT_EQ(manager.tryQuickGetCacheSize("k"), 1000);
    EXPECT_EQ(manager.getFileCacheSizeByPath("k", "/a/b/c.mdl"), 1000);
    // A path without a directory part gives 0 and does not reach the storage module, which is why
    // five queries leave four log entries. For "/a/b/c.mdl" the directory passed on is "/a/b".
    EXPECT_EQ(manager.getFileCacheSizeByPath("k", "c.mdl"), 0);
    EXPECT_EQ(manager.getCacheEndoff("k", 5), 1005);
    EXPECT_EQ(callLog().take(), (Calls{"storage.stoGetCacheEndOff(k,null,0,full)",
                                       "storage.stoGetCacheEndOff(k,null,0,quick)",
                                       "storage.stoGetCacheEndOff(k,/a/b,0,full)",
                                       "storage.stoGetCacheEndOff(k,null,5,full)"}));
    // The text belongs to the caller and is released with free(). Without a directory in the path
    // the result is null.
    char* info = manager.getFileCacheInfoByPath("k", "/d/e.mdl");
    EXPECT_STREQ(info, "storage:k@/d");
    free(info);
    EXPECT_EQ(manager.getFileCacheInfoByPath("k", "e.mdl"), nullptr);
    manager.stop();
}

TEST_F(MDLManagerConcurrency, ForwardsAndTheirResultRules) {
    center().config(MDLConfigKey::cfg_temporary_options, MDLValue("{\"tmp_tf_sync_add_task\":1}"));
    MDLManager manager(nullptr);
    manager.start();
    // Index 5 is the place of the task factory's open in the start order. The option
    // tmp_tf_sync_add_task must be set before start() to turn "async" into "sync".
    EXPECT_EQ(callLog().take()[5], "taskFactory.open(sync)");

    // A negative total from the file manager is reported as 0, so callers do not see the -1.
    fakes().files->allCacheSize = -1;
    EXPECT_EQ(manager.getAllCacheSize(), 0);
    fakes().files->allCacheSize = 5;
    EXPECT_EQ(manager.getAllCacheSize(), 5);
    EXPECT_EQ(manager.calcCleanSizeByCleanAll(), 0);
    // With 0 bytes on disk the size falls back to the 7 bytes held in memory. The quick query has
    // no such fallback and stays at 0.
    fakes().files->fileCacheSize = 0;
    fakes().storage->bufferedSize = 7;
    EXPECT_EQ(manager.getFileCacheSize("k"), 7); // nothing on disk: what memory holds
    EXPECT_EQ(manager.quickQueryCacheSize("k"), 0);

    // An empty or null key is answered with 0 before the task factory is asked, so the log stays
    // empty.
    EXPECT_EQ(manager.haveRunningPlayTask(""), 0);
    EXPECT_EQ(manager.haveRunningPlayTask(nullptr), 0);
    EXPECT_TRUE(callLog().take().empty());
    fakes().taskFactory->workingTasks = 2;
    EXPECT_EQ(manager.haveRunningPlayTask("k"), 2);
    // Nine cached tasks still allow reuse and ten do not, so the limit is below 10. A null manager
    // counts as no support.
    fakes().taskFactory->cachedTasks = 9;
    EXPECT_TRUE(MDLManager::isSupportTaskReuse(&manager));
    fakes().taskFactory->cachedTasks = 10;
    EXPECT_FALSE(manager.checkTaskCache());
    EXPECT_FALSE(MDLManager::isSupportTaskReuse(nullptr));

    // Kind 0 asks for the cache end from offset 10 and gets 110. Kinds 1 and 2, a null key and a
    // null manager give -1.
    EXPECT_EQ(mdl2_info_callback(&manager, "k", 0, 10), 110);
    EXPECT_EQ(mdl2_info_callback(&manager, nullptr, 0, 10), -1);
    EXPECT_EQ(mdl2_info_callback(&manager, "k", 1, 10), -1);
    EXPECT_EQ(mdl2_info_callback(&manager, "k", 2, 10), -1);
    EXPECT_EQ(mdl2_info_callback(nullptr, "k", 0, 10), -1);

    manager.preConnectByHost("h", 443, 1);
    // An empty address is not passed on, so the list below holds one setDNSInfo call for these two
    // lines.
    manager.updateDNSInfo("h", "", 5, "x", 1);
    manager.updateDNSInfo("h", "1.2.3.4", 5, "x", 1);
    // State 1 suspends preconnecting and state 0 resumes it, as the order of the two entries in
    // the expected log shows.
    manager.setPreconnectState(1);
    manager.setPreconnectState(0);
    EXPECT_EQ(manager.onCellularUp(9, 0), 7);
    manager.config(static_cast<int>(MDLConfigKey::cfg_net_reach_status), MDLValue(1));
    // The log has not been taken since the checks on empty keys, so it also holds the task factory
    // calls made further up.
    EXPECT_EQ(callLog().take(),
              (Calls{"taskFactory.getWorkingTaskNum(0,k)", "taskFactory.resumeTask(k,10)",
                     "network.preConnectByHost(h,443,1,2,0,null)", "network.setDNSInfo(h,1.2.3.4,5,1)",
                     "network.suspendPreConnect", "network.resumePreConnect", "network.onCellularUp(9)",
                     "network.updateNetReachStatus(1)"}));
    manager.stop();

    // The quick cache query is chosen at start.
    center().config(MDLConfigKey::cfg_temporary_options, MDLValue("{\"tmp_quick_query_cache\":1}"));
    // The option takes effect with this restart. The same query for offset 10 now gives 60 instead
    // of 110, which shows that the quick path answered.
    manager.start();
    EXPECT_EQ(mdl2_info_callback(&manager, "k", 0, 10), 60);
    manager.stop();
}

TEST_F(MDLManagerConcurrency, TheLogManagerServesTheHostFromStart) {
    // The host is a local, while the log manager keeps pointers to it and lives as long as the
    // process. That is why the callbacks are cleared at the end of the test.
    zvtest::RecordingHost host;
    MDLLogManager* logs = MDLSingletonsHolder::getInstance()->getLogManager();
    ASSERT_NE(logs, nullptr);
    MDLManager manager(nullptr);
    // The log manager already exists at this point, yet the manager gives null and -1 until it has
    // been started.
    EXPECT_EQ(manager.getPlayLog("T"), nullptr); // before start
    EXPECT_EQ(manager.getDownloadCountByVid("v"), -1);
    manager.setUserCallback(&host, &zvtest::RecordingHost::logInfo, &zvtest::RecordingHost::notifyInfo,
                            &zvtest::RecordingHost::int64Getter, &zvtest::RecordingHost::stringGetter);
    // The answer is put in place before start(), so it is there for a query made during the start
    // as well as for the one below.
    host.int64Answers[3] = 33;
    manager.start();
    // The log manager is the notifier of the network, file and storage managers.
    EXPECT_EQ(fakes().network->notifyer.load(), logs);
    EXPECT_EQ(fakes().files->notifyer.load(), logs);
    EXPECT_EQ(fakes().storage->notifyer.load(), logs);
    // The record goes in at the log manager and must come out at the host, which proves that the
    // callbacks given to the manager were handed on.
    logs->onNotifyInfo(1001, 1, 2, "record");
    const auto calls = host.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "record");
    EXPECT_EQ(logs->getInt64Value(3, -1, nullptr), 33);

    char* playLog = manager.getPlayLog("T");
    // A successful play log is text that the caller frees. An empty trace id gives null instead.
    ASSERT_NE(playLog, nullptr);
    EXPECT_TRUE(zvtest::parseRecord(playLog).isMember("conc_count"));
    free(playLog);
    EXPECT_EQ(manager.getPlayLog(""), nullptr);
    logs->updateActiveVid("vid-x");
    logs->newDownload();
    EXPECT_EQ(manager.getDownloadCountByVid("vid-x"), 1);
    EXPECT_EQ(manager.getDownloadCountByVid(nullptr), -1);

    // Key 91 adds a global sampler of that interval and is stored as well.
    const size_t samplers = logs->globalSamplerCountForTesting();
    manager.config(91, MDLValue(777));
    EXPECT_EQ(logs->globalSamplerCountForTesting(), samplers + 1);
    EXPECT_EQ(center().cfg_global_speed_interval, 777);
    manager.stop();
    // Must run before the host goes out of scope, otherwise the shared log manager would keep
    // calling into a dead object.
    logs->setUserCallback(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Each call must return its neutral value without reaching a component; the empty call log
// confirms this for the forwards in the first part.
TEST_F(MDLManagerTest, WithoutStartEveryForwardGivesItsEmptyResult) {
    MDLManager manager(nullptr);
    EXPECT_EQ(manager.getAllCacheSize(), 0);
    EXPECT_EQ(manager.getFileCacheSize("k"), 0);
    EXPECT_EQ(manager.isFileCacheComplete("k"), 0);
    EXPECT_EQ(manager.copyFile("k", "a", "b", 0), -1);
    EXPECT_EQ(manager.getFileCacheInfo("k"), nullptr);
    EXPECT_EQ(manager.getIoStatInfo(), nullptr);
    // Without a cache to ask, the end offset equals the offset passed in: 12 gives 12, meaning
    // nothing is cached beyond that point.
    EXPECT_EQ(manager.getCacheEndoff("k", 12), 12);
    EXPECT_EQ(mdl2_info_callback(&manager, "k", 0, 12), 12);
    EXPECT_EQ(manager.onCellularUp(1, 0), -1);
    EXPECT_EQ(manager.initCellularEnv(0), -1);
    EXPECT_EQ(manager.haveRunningPlayTask("k"), 0);
    EXPECT_FALSE(manager.checkTaskCache());
    manager.clearAllCaches(true);
    manager.clearNetinfoCache();
    manager.resumeTask("k", 1);
    EXPECT_TRUE(callLog().take().empty());

    EXPECT_EQ(manager.getLongValue(1), -1);
    EXPECT_EQ(manager.getLongValueByStrStr("a", "b", 1), -1);
    EXPECT_EQ(manager.getStringValue(1), nullptr);
    EXPECT_EQ(manager.getCostLog(), nullptr);
    EXPECT_EQ(manager.getIOManagerInterfaceVersion(), -1);
    EXPECT_EQ(MDLManager::generateMdlUrl(&manager, 0, "a", "b", "c", "d"), nullptr);
    // The record is filled even without a start. It carries the manager and a static function, so
    // its user can call back through plain pointers.
    const MDLUrlGeneratorRecord* generator = manager.getUrlGeneratorMethod();
    EXPECT_EQ(generator->version, 2);
    EXPECT_EQ(generator->manager, &manager);
    EXPECT_EQ(generator->isSupportTaskReuse, &MDLManager::isSupportTaskReuse);
}

// Shows which keys are stored, which go to a component and how values are converted on the way.
TEST_F(MDLManagerTest, ConfigurationRouting) {
    MDLManager manager(nullptr);
    manager.config(91, MDLValue(500));
    EXPECT_EQ(center().cfg_global_speed_interval, 500);
    // Key 176 is handed to the training centre and not stored, so the configuration still gives an
    // empty string for it.
    manager.config(176, MDLValue("{\"portrait\":1}"));
    EXPECT_EQ(callLog().take(), (Calls{"training.updatePortrait({\"portrait\":1})"}));
    EXPECT_EQ(center().getStrValue(MDLConfigKey::cfg_socket_training_portrait), "");
    // No expectation follows directly, but the next look at the log finds no entry from this key.
    manager.config(30013, MDLValue(1));
    // A null text is stored as an empty string, so readers of the key do not meet a null.
    manager.setStringValue(73, nullptr);
    EXPECT_EQ(center().getStrValue(73), "");
    manager.setStringValue(73, "/cache");
    EXPECT_EQ(center().getStrValue(73), "/cache");
    // The value is 2^32 + 3 and the setting keeps the low 32 bits, which leaves 3.
    manager.setInt64Value(static_cast<int>(MDLConfigKey::cfg_thread_idle_ttl_sec), 4294967299LL);
    EXPECT_EQ(center().cfg_thread_idle_ttl_sec, 3);
    int mode = -1;
    int size = -1;
    manager.config(132, MDLValue("{\"tmp_rep_mode\":2}"));
    // The mode comes from the options just set, while the size was not given and keeps its default
    // of 100.
    manager.getMsgNotifyerConfig(mode, size);
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(size, 100);
    // The fixture does not reset tmp_rep_mode, so the test puts it back itself.
    manager.config(132, MDLValue("{\"tmp_rep_mode\":0}"));
    manager.setTaskEventListener(nullptr);
    EXPECT_EQ(callLog().take(), (Calls{"taskFactory.setTaskEventListener"}));
}

struct Notified {
    void* user = nullptr;
    int code = 0;
    std::string text;
};
// Global because the callback below is a lambda without captures, which is what allows it to
// become a plain function pointer. It has no other place to leave its findings.
Notified gNotified;

TEST_F(MDLManagerTest, HostNotifyCallbackReceivesTraces) {
    MDLManager manager(nullptr);
    int user = 0;
    // Setting the host callback also installs it as the notifyer for traces, so no separate
    // set_varn_notifyer_v2 call is needed here.
    manager.setUserCallback(&user, nullptr,
                            [](void* u, int code, int, int, const char* text) {
                                gNotified.user = u;
                                gNotified.code = code;
                                gNotified.text = text;
                            },
                            nullptr, nullptr);
    // Traces stay silent until the switch is on. The fixture turns it off again and removes the
    // notifyer, whose user pointer refers to a local of this test.
    set_varn_enable_v2(1);
    mdl_tracer_v2(&manager, "t", "mgr", "hello %s", "host");
    EXPECT_EQ(gNotified.user, &user);
    EXPECT_EQ(gNotified.code, 14);
    EXPECT_NE(gNotified.text.find("hello host"), std::string::npos);
}

// The order of the calls is the point: a window of 0 has already passed, so the second call closes
// the cold start, and the large window that was accepted before is then refused. The state belongs
// to the process, so a second run in the same process would fail at the first check.
TEST(MDLGlobalInfo, ColdStartWindowClosesForGood) {
    EXPECT_TRUE(MDLGlobalInfo::IsColdStart(1000000));
    EXPECT_GT(MDLGlobalInfo::Instance().startTime(), 0);
    EXPECT_FALSE(MDLGlobalInfo::IsColdStart(0));
    EXPECT_FALSE(MDLGlobalInfo::IsColdStart(1000000));
    EXPECT_EQ(MDLGlobalInfo::Instance().pending.load(), -1);
}

} // namespace
