/*
 * Replaces the loader core's download and storage components with versions a test can steer and
 * inspect. A test sets answers in public fields, lets the loader run, then looks at the call log
 * or at the arguments a fake has kept. Most state shared between loader threads and tests is
 * atomic or behind a mutex; the few plain members may be read only when no call can be changing
 * them. Several methods with a fixed answer bypass the log, so a missing entry does not prove that
 * such a method was not called.
 */
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loader/core/MDLComponents.h"
#include "loader/core/MDLTask.h"
#include "loader/core/MDLTimedEventQueue.h"

// Fakes of the download and storage components the loader core drives. They
// are handed to the singletons holder before main (FakeComponents.cpp), so
// every holder of the test process is made of them. Each records its calls,
// in order, in one shared log.
namespace zvtest {

using namespace com::xq::zvm::mdlv2;

// One mutex puts the entries of all threads in a single order. take empties the log while snapshot
// leaves it as it was, so a test can call take to drop what its own set-up logged.
class CallLog {
public:
    void add(const std::string& call);
    std::vector<std::string> take();
    std::vector<std::string> snapshot();

private:
    std::mutex mMutex;
    std::vector<std::string> mCalls;
};

CallLog& callLog();

class FakeTaskFactory : public IMDLTaskFactory {
public:
    void open(bool sync) override;
    void close() override;
    // Null before open and after close; the factory keeps ownership of the queue.
    MDLTimedEventQueue* getEventQueue() override { return mQueue.get(); }
    void resumeTask(const char* key, long long off) override;
    int getTaskCacheSize() override { return cachedTasks.load(); }
    int getWorkingTaskNum(int kind, const std::string& key) override;
    void setTaskEventListener(MDLTaskEventListener* listener) override;
    // Hands out nextTask once (null afterwards) and keeps the configuration.
    MDLTask* obtainTask(const std::string& fileKey, std::shared_ptr<MDLTaskConfig> config,
                        std::shared_ptr<MDLStrategyConfig>, int cacheTaskFlag) override {
        // Called before taskMutex is taken, so a hook may block without stopping the test from
        // reading or setting the guarded members meanwhile.
        if (onObtain) onObtain();
        std::lock_guard<std::mutex> lock(taskMutex);
        // Counts attempts, including those that get null.
        ++obtained;
        lastCacheTaskFlag = cacheTaskFlag;
        lastFileKey = fileKey;
        lastConfig = std::move(config);
        // Reading and clearing under one lock means that an offered task goes to a single caller:
        // after one offer, two calls return the task and then null.
        MDLTask* task = nextTask;
        nextTask = nullptr;
        return task;
    }
    void givebackTask(MDLTask* task) override {
        std::lock_guard<std::mutex> lock(taskMutex);
        // Only the pointer is noted; the task is neither closed nor deleted here.
        givenBack.push_back(task);
    }
    void startListen(MDLListener*) override {}
    void stopListen(MDLListener*) override {}
    int getDownloadState(int) override { return 0; }

    // Atomic, so a test can change the answers while loader threads ask for them.
    std::atomic<int> cachedTasks{0};
    std::atomic<int> workingTasks{0};

    // Runs first in every obtainTask, outside the lock; set while no task is obtained.
    std::function<void()> onObtain;

    std::mutex taskMutex; // guards the members below
    MDLTask* nextTask = nullptr;
    int obtained = 0;
    std::string lastFileKey;
    int lastCacheTaskFlag = -1;
    std::shared_ptr<MDLTaskConfig> lastConfig;
    std::vector<MDLTask*> givenBack;

private:
    std::unique_ptr<MDLTimedEventQueue> mQueue;
};

class FakeNetWorkManager : public IMDLNetWorkManager {
public:
    void setNotifyer_l(MDLNotifyer* n) override {
        // Set before the entry is logged, so a test that has seen the entry finds the pointer in
        // place.
        notifyer = n;
        callLog().add("network.setNotifyer_l");
    }
    void start_l() override { callLog().add("network.start_l"); }
    void close_l() override { callLog().add("network.close_l"); }
    void clearNetinfoCache() override { callLog().add("network.clearNetinfoCache"); }
    void clearDNSAndSocketCache_l() override { callLog().add("network.clearDNSAndSocketCache_l"); }
    void preConnectByHost(const char* host, int port, int a, int b, PreConnectTyep type, const char* text) override;
    void setDNSInfo(const char* host, const char* ips, long long expire, int type) override;
    int onCellularUp(long long netId, int value) override;
    int initCellularEnv(int) override { return 0; }
    void suspendPreConnect() override { callLog().add("network.suspendPreConnect"); }
    void resumePreConnect() override { callLog().add("network.resumePreConnect"); }
    void updateAccessType(int accessType) override;
    void updateNetReachStatus(int reachability) override;
    void onRecvedDataWithType(const SpeedSampleItem&, MDLNetworkType, MDLDownloaderId) override {
        // The sample itself is not logged: entries show only that data was reported, and how
        // often.
        callLog().add("network.onRecvedDataWithType");
    }
    double updateCDNNodeScore(const SpeedRecordItem&) override { return -1.0; }
    int getMDLIPListSortInfo(const std::string&, const std::string&, MDLIPListSortInfo&) override { return -1; }
    IMDLNetSpeedEngine* getSpeedEngine() override { return nullptr; }

    std::atomic<MDLNotifyer*> notifyer{nullptr};
};

class FakeFileManager : public IMDLFileManager {
public:
    explicit FakeFileManager(Generation generation) : generation(generation) {}
    int open_l() override {
        callLog().add("files.open_l");
        return 0;
    }
    int close_l() override {
        callLog().add("files.close_l");
        return 0;
    }
    void setNotifyer_l(MDLNotifyer* n) override {
        notifyer = n;
        callLog().add("files.setNotifyer_l");
    }
    void setFileCacheMgrPtr(std::shared_ptr<CFileCacheMgr> registry) override;
    void clearAllCache_l(bool force) override;
    void clearCacheByUsedTime(long long) override {}
    void removeCacheFile(const char* key) override;
    void forceRemoveCacheFile(const char*) override {}
    void makeFileAutoDeleteFlag(const char*, int) override {}
    // The fixed -5 here and the 33 below differ from the defaults of the settable sizes, -1 and 0,
    // so a result shows which query it came from.
    long long calcCleanSizeByCleanAll() override { return -5; }
    long long getAllCacheSize_l() override { return allCacheSize.load(); }
    long long getFileCacheSize(const char*) override { return fileCacheSize.load(); }
    long long getFileCacheSize(const char*, const char*) override { return fileCacheSize.load(); }
    long long tryQuickGetFileCacheSize(const char*) override { return 33; }
    long long quickQueryCacheSize(const char*) override { return -1; }
    char* getCacheFileInfo(const char* key) override;
    char* getCacheFileInfo(const char* key, const char* path) override;
    int isFileCacheComplete(const char*) override { return 1; }
    int copyFile(const char*, const char*, const char*, int) override { return 0; }
    void resumeFileWriteIO_l() override {}
    // The cached run ends 100 bytes on; the quick form answers 50.
    long long getCacheEndOff(const char*, long long off) override { return off + 100; }
    long long quickQueryCacheEndOff(const char*, long long off) override { return off + 50; }
    void CleanCacheDir(long long) override {}
    void CleanCacheDir(const char*, bool) override {}
    // This and the next two answer null, whereas getCacheFileInfo returns an allocated string.
    char* getIoStatInfo() override { return nullptr; }
    char* getExpiredFileStatInfo(const char*) override { return nullptr; }
    char* getDiskEmptyHoleInfo(const char*) override { return nullptr; }

    // Fixed at construction from the creator's argument, so a test can check which generation was
    // asked for.
    const Generation generation;
    std::atomic<MDLNotifyer*> notifyer{nullptr};
    std::atomic<long long> allCacheSize{-1};
    std::atomic<long long> fileCacheSize{0};
    // Not atomic: read it only when no setFileCacheMgrPtr can be running. It also keeps the
    // registry alive after the loader has dropped its own reference.
    std::shared_ptr<CFileCacheMgr> registry;
};

// A single instance lives for the whole process, so a size or registry left by one test is still
// there for the next unless it is set again.
class FakeStorageModule : public IMDLStorageModule {
public:
    std::shared_ptr<CFileCacheMgr> createFileCacheMgr(int mode) override;
    void initStorageModule() override { callLog().add("storage.initStorageModule"); }
    void setFileCacheMgrPtr(std::shared_ptr<CFileCacheMgr> registry) override;
    void setNotifyer_l(MDLNotifyer* n) override {
        notifyer = n;
        callLog().add("storage.setNotifyer_l");
    }
    long long stoGetCacheEndOff(const char* key, const char* path, long long off, bool quick) override;
    char* stoGetCacheInfo(const char* key, const char* path, bool quick) override;
    long long getBufferedSize(const char*) override { return bufferedSize.load(); }

    std::atomic<long long> bufferedSize{0};
    std::atomic<MDLNotifyer*> notifyer{nullptr};
    // Replaced by each createFileCacheMgr together with lastMode. Comparing it with
    // FakeFileManager::registry shows whether the same registry was passed on.
    std::shared_ptr<CFileCacheMgr> lastRegistry;
    int lastMode = -1;
};

class FakeRingBufferPool : public IMDLRingBufferPool {
public:
    explicit FakeRingBufferPool(int size) : constructedWith(size) {}
    void preAllocBuffers(int n) override;
    // The size given to the creator, kept for a test to check.
    const int constructedWith;
};

class FakeSocketTrainingCenter : public IMDLSocketTrainingCenter {
public:
    void start() override { callLog().add("training.start"); }
    void updatePortrait(const char* json) override;
};

// The fakes the holder of this process was made of (file manager: null until made).
struct Fakes {
    // Borrowed raw pointers, null until the matching creator runs, so a test must have the holder
    // made before it dereferences one. A creator that runs again overwrites its pointer with the
    // newer fake.
    FakeTaskFactory* taskFactory = nullptr;
    FakeNetWorkManager* network = nullptr;
    FakeFileManager* files = nullptr;
    FakeRingBufferPool* buffers = nullptr;
    FakeSocketTrainingCenter* training = nullptr;
    FakeStorageModule* storage = nullptr;
};
Fakes& fakes();

// The identity a registry made by the fake storage module carries: its mode.
int registryMode(const std::shared_ptr<CFileCacheMgr>& registry);

} // namespace zvtest
