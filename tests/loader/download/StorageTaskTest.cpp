// Download tasks with their real storage: a play and its replay through the
// storage manager's shared caches, a download task whose disk fails on the
// way, the storage holder's behaviours that the task's configuration drives
// (save range, extend windows, a precise preload's reads), and the task's
// own handling of its configuration, events, logs and reads.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loader/core/MDLFFDemuxerHolder.h"
#include "loader/core/MDLLogManager.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLTaskLog.h"
#include "loader/download/strategy/MDLStrategy.h"
#include "loader/download/task/MDLDownloadTask.h"
#include "loader/storage/MDLStorageFunctions.h"
#include "loader/storage/cache/MDLStoCacheShared.h"
#include "loader/storage/file/MDLFileReadWrite.h"
#include "loader/storage/filemanager/MDLFileManager.h"
#include "loader/storage/holder/MDLStorageHolderNg.h"
#include "loader/storage/holder/MDLStorageMgr.h"
#include "tests/loader/download/DownloadTaskTestUtil.h"
#include "tests/support/net/HttpTestServer.h"

using namespace dltest;
using yqntest::HttpReply;
using yqntest::HttpRequest;
using yqntest::HttpServer;

namespace {

constexpr int64_t kMiB = 1048576;

MDLFileManager* fileManager() {
    return dynamic_cast<MDLFileManager*>(MDLSingletonsHolder::getInstance()->getFileManager());
}

HttpServer::Script patternOf(int64_t size) {
    return [size](const HttpRequest&) {
        HttpReply r;
        r.patternSize = size;
        return r;
    };
}

// The end of the cached bytes from offset 0 of a task's cache file; 0 without one.
int64_t cachedEnd(const std::string& key, int taskType) {
    MDLFileReadWrite* file = fileManager()->getFileReadWrite(key.c_str(), nullptr, taskType, false, 0, 0);
    if (!file) return 0;
    const int64_t end = file->seek_l(0, MDLFileReadWrite::kSeekCacheEnd);
    fileManager()->releaseFileReadWrite(file, true);
    return end;
}

// The storage-manager switch on, with a storage manager of the test's own
// (it reads its settings when it is made) serving the loader's tasks.
class OwnStorageManager {
public:
    OwnStorageManager() : mManager(fileManager()), mPrevious(storageMgrEntry()) {
        mManager.startWorker();
        setStorageMgrEntry(&mManager);
    }
    ~OwnStorageManager() {
        EXPECT_TRUE(settled());
        setStorageMgrEntry(mPrevious);
    }
    OwnStorageManager(const OwnStorageManager&) = delete;
    OwnStorageManager& operator=(const OwnStorageManager&) = delete;
    // True once every holder handed out is given back and deleted by the
    // worker (which flushes its cache as the holder leaves).
    bool settled() {
        return eventually([this] { return mManager.relHds() >= mManager.handedOut(); });
    }
    MDLStorageMgr& manager() { return mManager; }

private:
    IntOverride mSwitch{Loader::get().config().cfg_enable_storage_manager, 1};
    MDLStorageMgr mManager;
    MDLStorageMgrEntry* mPrevious;
};

class StorageTaskConcurrency : public ::testing::Test {
protected:
    void SetUp() override { Loader::get(); }
    std::string key(const std::string& base = "k") { return testKey(base); }
};

// ------------------------------------------------------------------ through the storage manager

TEST_F(StorageTaskConcurrency, APlayIsCachedWholeAndItsReplayMakesNoRequest) {
    OwnStorageManager storage;
    const int64_t size = 3 * kMiB + 12345;
    HttpServer server(patternOf(size));
    ASSERT_TRUE(server.ok());
    const std::string k = key();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "play" : "replay");
        const int before = server.requests();
        {
            TaskScope t(k, makeConfig(k, {server.url("/play")}));
            ASSERT_NE(t.task, nullptr);
            ASSERT_EQ(t.task->open(1), 0);
            EXPECT_TRUE(readRange(t.task, t.listener, 0, size) == patternBytes(0, size));
        }
        ASSERT_TRUE(storage.settled());
        if (round == 0) EXPECT_GT(server.requests(), before);
        if (round == 1) EXPECT_EQ(server.requests(), before) << "the replay reads the cache only";
    }
    EXPECT_GT(storage.manager().newStos(), 0u) << "served by the shared caches";
}

// A download task (nobody reads it) whose disk reports itself full after a
// while ends with its storage error on either storage path; it never waits
// for room that no reader or storage event would ever make.
TEST_F(StorageTaskConcurrency, ADownloadTaskWhoseDiskFailsEndsWithItsStorageError) {
    const int64_t size = 8 * kMiB;
    HttpServer server(patternOf(size));
    ASSERT_TRUE(server.ok());
    for (const bool manager : {false, true}) {
        SCOPED_TRACE(manager ? "storage manager" : "legacy holder");
        std::unique_ptr<OwnStorageManager> storage(manager ? new OwnStorageManager() : nullptr);
        const std::string k = key(manager ? "mgr" : "legacy");
        TaskScope t(k, makeConfig(k, {server.url("/dl")}, 3));
        ASSERT_NE(t.task, nullptr);
        MDLFileReadWrite* file = fileManager()->getFileReadWrite(k.c_str(), nullptr, 3, false, 0, 0);
        ASSERT_NE(file, nullptr);
        file->setFreeSpaceQuery([](const char*) -> int64_t { return 4096; });
        fileManager()->releaseFileReadWrite(file, true);
        ASSERT_EQ(t.task->open(1), 0);
        ASSERT_TRUE(t.listener.waitCode(2, 20000)) << "the task ended";
        EXPECT_EQ(t.listener.of(2).front().value, MDLDownloadTask::kErrStorage);
    }
}

// A save-to-disk range strategy that has not decided anything yet: until it
// does, the request's own save-to-disk values hold.
class UndecidedSaveDiskStrategy : public MDLRangeRequestStrategy {
public:
    static int id() {
        static const int registered = MDLStrategyFactory::getInstance()->registerStrategy(
            "test-undecided-save-disk", [](int) -> MDLStrategy* { return new UndecidedSaveDiskStrategy(); },
            [](MDLStrategy* s) { delete s; });
        return registered;
    }
    void init() override {}
    int updateDownloadContext(int, MDLMessage&) override { return 0; }
    void updateEvent(int, const MDLMessage&) override {}
    void interrupt() override {}
    void reset() override {}
    void setPreviousResult(long long, long long, int) override {}
    bool isSaveDiskStrategy() override { return true; }
};

// With save-to-disk control, the range a preload asks to save reaches the
// cache file while the preload runs; the pieces beyond it stay in memory.
TEST_F(StorageTaskConcurrency, APreloadsSaveRangeReachesTheDiskAsItsPiecesArrive) {
    ASSERT_GE(UndecidedSaveDiskStrategy::id(), 0);
    IntOverride mode(Loader::get().config().sto_save_disk_st_mode, 1);
    OwnStorageManager storage;
    const int64_t size = 3 * kMiB;
    HttpServer server(patternOf(size));
    ASSERT_TRUE(server.ok());
    const std::string k = key();
    auto config = makeConfig(k, {server.url("/preload")}, 2, 0, size);
    config->saveDisk = 1;
    config->saveRangeStart = 0;
    config->saveRangeLength = 300000;
    auto strategies = std::make_shared<MDLStrategyConfig>();
    strategies->range.push_back(UndecidedSaveDiskStrategy::id());
    TaskScope t(k, config, 0, strategies);
    ASSERT_NE(t.task, nullptr);
    ASSERT_EQ(t.task->open(1), 0);
    ASSERT_TRUE(t.listener.waitCode(4)) << "the preload completed";
    // The two pieces that overlap the range, whole.
    EXPECT_TRUE(eventually([&] { return cachedEnd(k, 2) >= 2 * 262144; }, std::chrono::seconds(10)));
    EXPECT_EQ(cachedEnd(k, 2), 2 * 262144);
}

// With the extend switch (the protocol handler's play option) and the
// extend mode, the play window is loader setting 21.
TEST_F(StorageTaskConcurrency, ThePlayOptionExtendsTheWindow) {
    IntOverride mode(Loader::get().config().sto_extend_buffer_mode, 1);
    IntOverride window(Loader::get().config().cfg_legacy_buffer_size, 3072);
    OwnStorageManager storage;
    HttpServer server(patternOf(kMiB));
    ASSERT_TRUE(server.ok());
    for (const int option : {0, 1}) {
        SCOPED_TRACE(option);
        const std::string k = key("w" + std::to_string(option));
        auto config = makeConfig(k, {server.url("/w")});
        config->centerPlayOption = option;
        TaskScope t(k, config);
        ASSERT_NE(t.task, nullptr);
        ASSERT_EQ(t.task->open(1), 0);
        MDLValue out;
        ASSERT_EQ(t.task->query(9, out), 0);
        EXPECT_EQ(out.getI64(), option ? 3 * kMiB : kMiB);
    }
}

// A precise preload's demuxer reads the header it preloads from memory
// through the preload task.
TEST_F(StorageTaskConcurrency, APrecisePreloadReadsThePreloadTask) {
    OwnStorageManager storage;
    const int64_t size = kMiB;
    HttpServer server(patternOf(size));
    ASSERT_TRUE(server.ok());
    MDLFFDemuxerHolder* demuxer = MDLFFDemuxerHolder::getInstance();
    ASSERT_TRUE(demuxer->parseConfig("{\"enable\":1,\"read_data_type\":1}"));
    const std::string k = key();
    {
        TaskScope t(k, makeConfig(k, {server.url("/header")}, 2, 0, 200000));
        ASSERT_NE(t.task, nullptr);
        ASSERT_EQ(t.task->open(1), 0);
        EXPECT_TRUE(readRange(t.task, t.listener, 0, 200000, 10000) == patternBytes(0, 200000));
    }
    demuxer->resetForTesting();
}

// ------------------------------------------------------------------ the task's reads

// A cache whose reads wait at a gate the test opens.
class GatedCache : public MDLStoCacheShared {
public:
    explicit GatedCache(const char* key) : MDLStoCacheShared(key, 1, nullptr, 64, false, nullptr) {}
    int read(uint8_t* buf, int len, int64_t off) override {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            ++mEntered;
            mCond.notify_all();
            mCond.wait(lock, [this] { return mOpen; });
        }
        return MDLStoCacheShared::read(buf, len, off);
    }
    void setOpen(bool open) {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = open;
        mCond.notify_all();
    }
    bool waitEntered(int count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, std::chrono::seconds(30), [&] { return mEntered >= count; });
    }
    int entered() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEntered;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mOpen = true;
    int mEntered = 0;
};

// Hands the tasks holders over gated caches.
class GatedStorage : public MDLStorageMgrEntry {
public:
    MDLStorageHolder* getStoHandler(const char* key, int type, unsigned long long taskId) override {
        cache = std::make_shared<GatedCache>(key);
        return new MDLStorageHolderNg(cache, type, taskId);
    }
    void releaseStoHandler(MDLStorageHolder* holder) override { delete holder; }
    void start() override {}
    void setNotifyer(com::xq::yqbkit::MDLNotifyer*) override {}
    void setFileCacheMgrPtr(std::shared_ptr<CFileCacheMgr>) override {}
    int64_t getCacheEndOff(const char*, const char*, int64_t off, bool) override { return off; }
    int64_t getFileOriginalSize(const char*, const char*, bool) override { return -1; }
    char* getCacheInfo(const char*, const char*, bool) override { return nullptr; }
    char* getLiveCacheInfo(const char*) override { return nullptr; }

    std::shared_ptr<GatedCache> cache;
};

// The storage read of a task runs without the task's state lock: a host's
// query or seek never waits for a slow disk.
TEST_F(StorageTaskConcurrency, AQueryOrSeekDoesNotWaitForAStorageRead) {
    IntOverride on(Loader::get().config().cfg_enable_storage_manager, 1);
    GatedStorage storage;
    MDLStorageMgrEntry* previous = storageMgrEntry();
    setStorageMgrEntry(&storage);
    HttpServer server(patternOf(kMiB));
    ASSERT_TRUE(server.ok());
    const std::string k = key();
    {
        TaskScope t(k, makeConfig(k, {server.url("/gated")}));
        ASSERT_NE(t.task, nullptr);
        ASSERT_NE(storage.cache, nullptr);
        ASSERT_EQ(t.task->open(1), 0);
        ASSERT_TRUE(readRange(t.task, t.listener, 0, 1000) == patternBytes(0, 1000));
        storage.cache->setOpen(false);
        const int before = storage.cache->entered();
        std::thread reader([&] {
            unsigned char buf[1000];
            t.task->read(buf, sizeof(buf), 1000);
        });
        ASSERT_TRUE(storage.cache->waitEntered(before + 1));
        auto host = std::async(std::launch::async, [&] {
            MDLValue out;
            t.task->query(5, out);
            long long stamp = 0;
            return t.task->seek(5000, 0, stamp);
        });
        const bool prompt = host.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        storage.cache->setOpen(true);
        reader.join();
        EXPECT_TRUE(prompt) << "the host's calls waited for the storage read";
        EXPECT_EQ(host.get(), 0);
    }
    setStorageMgrEntry(previous);
}

// ------------------------------------------------------------------ the task's configuration

// Records the strategy events of the tasks that use it, with their
// "preload_header" value (-1 without one).
class RecordingStrategy : public MDLStrategy {
public:
    struct Event {
        int type;
        int preloadHeader;
    };
    static int id() {
        static const int registered = MDLStrategyFactory::getInstance()->registerStrategy(
            "test-recorder", [](int) -> MDLStrategy* { return new RecordingStrategy(); },
            [](MDLStrategy* s) { delete s; });
        return registered;
    }
    static std::vector<Event> take() {
        std::lock_guard<std::mutex> lock(sMutex);
        std::vector<Event> out;
        out.swap(sEvents);
        return out;
    }
    void init() override {}
    int updateDownloadContext(int, MDLMessage&) override { return 0; }
    void updateEvent(int type, const MDLMessage& event) override {
        int header = -1;
        if (!event.findIntValue("preload_header", header)) header = -1;
        std::lock_guard<std::mutex> lock(sMutex);
        sEvents.push_back(Event{type, header});
    }
    void interrupt() override {}
    void reset() override {}

private:
    static std::mutex sMutex;
    static std::vector<Event> sEvents;
};

std::mutex RecordingStrategy::sMutex;
std::vector<RecordingStrategy::Event> RecordingStrategy::sEvents;

// A cached preload that is the header task of a precise preload reports so;
// its use of the cache is reported only when its configuration asks for it.
TEST_F(StorageTaskConcurrency, ACachedPreloadReportsItsHeaderMarkAndItsCacheUse) {
    ASSERT_GE(RecordingStrategy::id(), 0);
    IntOverride report(Loader::get().config().tmp_sc_ev_preload_use_cache, 1);
    const int64_t size = 300000;
    HttpServer server(patternOf(size));
    ASSERT_TRUE(server.ok());
    const std::string k = key();
    {
        TaskScope t(k, makeConfig(k, {server.url("/cached")}));
        ASSERT_EQ(t.task->open(1), 0);
        ASSERT_TRUE(readRange(t.task, t.listener, 0, size) == patternBytes(0, size));
    }
    for (const int useCache : {1, 0}) {
        SCOPED_TRACE(useCache);
        auto config = makeConfig(k, {server.url("/cached")}, 2, 0, size);
        config->headerTask = 1;
        config->preloadUseCache = useCache;
        auto strategies = std::make_shared<MDLStrategyConfig>();
        strategies->network = RecordingStrategy::id();
        RecordingStrategy::take();
        {
            TaskScope t(k, config, 0, strategies);
            ASSERT_NE(t.task, nullptr);
            ASSERT_EQ(t.task->open(1), 0);
            ASSERT_TRUE(t.listener.waitCode(4));
            t.download()->waitQueued();
        }
        bool usedCache = false;
        bool completed = false;
        for (const RecordingStrategy::Event& e : RecordingStrategy::take()) {
            if (e.type == 19) {
                usedCache = true;
                EXPECT_EQ(e.preloadHeader, 1);
            }
            if (e.type == 9) {
                completed = true;
                EXPECT_EQ(e.preloadHeader, 1);
            }
        }
        EXPECT_EQ(usedCache, useCache == 1);
        EXPECT_EQ(completed, useCache == 0);
    }
}

struct OpenReport {
    std::mutex mutex;
    std::vector<int> taskTypes;
    static void notify(void* user, int what, int, int second, const char*) {
        if (what != 24) return;
        auto* self = static_cast<OpenReport*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->taskTypes.push_back(second);
    }
};

// The task-open report names the task type the protocol handler gave, else
// the request priority; a play's disk-save switch is cleared in save-to-disk
// mode; the value of event 30 moves to the log of a seek; the first closing
// task takes the process's start-up value.
TEST_F(StorageTaskConcurrency, TheTaskCarriesItsConfigurationIntoItsReportsAndLogs) {
    MDLLogManager* logs = MDLSingletonsHolder::getInstance()->getLogManager();
    ASSERT_NE(logs, nullptr);
    OpenReport report;
    logs->setUserCallback(&report, nullptr, &OpenReport::notify, nullptr, nullptr, nullptr);
    HttpServer server(patternOf(kMiB));
    ASSERT_TRUE(server.ok());
    for (const int handlerType : {0, 5}) {
        SCOPED_TRACE(handlerType);
        const std::string k = key("r" + std::to_string(handlerType));
        auto config = makeConfig(k, {server.url("/r")});
        config->notifyEngine = 1;
        config->handlerValue = handlerType;
        TaskScope t(k, config);
        ASSERT_EQ(t.task->open(0), 0);
        std::lock_guard<std::mutex> lock(report.mutex);
        EXPECT_EQ(report.taskTypes, std::vector<int>{handlerType > 0 ? handlerType : 1});
        report.taskTypes.clear();
    }
    logs->setUserCallback(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);

    {
        IntOverride mode(Loader::get().config().sto_save_disk_st_mode, 1);
        OwnStorageManager storage;
        for (const int priority : {1, 2}) {
            const std::string k = key("d" + std::to_string(priority));
            TaskScope t(k, makeConfig(k, {server.url("/d")}, priority, 0, priority == 2 ? 1000 : 0));
            ASSERT_NE(t.task, nullptr);
            EXPECT_EQ(t.download()->taskConfig()->saveDisk, priority == 1 ? 0 : 1) << priority;
        }
    }

    MDLGlobalInfo::Instance().pending = 4321;
    for (int i = 0; i < 2; ++i) {
        const std::string k = key("e" + std::to_string(i));
        TaskScope t(k, makeConfig(k, {server.url("/e")}));
        ASSERT_EQ(t.task->open(1), 0);
        if (i == 0) {
            t.download()->postEvent(30, MDLValue(7));
            long long stamp = 0;
            ASSERT_EQ(t.task->seek(1000, 0, stamp), 0);
            ASSERT_TRUE(t.listener.waitCode(3));
            EXPECT_EQ(t.download()->taskLog()->taskEvent30.get(), 7) << "carried to the seek's log";
        }
        ASSERT_EQ(t.task->close(), 0);
        t.download()->waitQueued();
        EXPECT_EQ(t.download()->taskLog()->startUpValue.get(), i == 0 ? 4321 : -1) << i;
    }
    EXPECT_EQ(MDLGlobalInfo::Instance().pending.load(), -1);
}

} // namespace
