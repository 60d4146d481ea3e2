#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/yqbkit/Thread.h"
#include "loader/core/AVThread.h"
#include "loader/storage/MDLStorageFunctions.h"
#include "loader/storage/cache/MDLStoBlock.h"
#include "loader/storage/cache/MDLStoCacheShared.h"

// The owner of the buffered storage path (storage-manager switch on): it
// creates the Ng holders with their caches, keeps one shared cache per file
// key while any task uses it (by weak reference) and recently used ones in
// two least-recently-used lists, runs the storage worker that drives every
// live shared cache every interval, relays block-pool events to the caches,
// runs the jobs they post, deletes released holders off the tasks' threads
// and answers the loader's cache queries by key.
//
// Locks (never nested): map (storage map, notifier), preload, play, queue
// (actions and released holders). Posters change the lists under the queue
// mutex before notifying and the worker checks them under it before it
// waits, so no wake-up is lost. Events and jobs run only on the worker.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLFileManager;
class MDLStorageHolder;

struct StoAction {
    StoEventType type = kStoEventNone;
    std::function<void()> fn;
};

// Bytes written to cache files since the worker started.
class MDLStoPersistRec {
public:
    void start() { mStarted = true; }
    void setFlushBytes(long long n) {
        if (n > 0 && mStarted.load()) mBytes += n;
    }
    long long getFlushBytes() const { return mBytes.load(); }
    void doRun() {}

private:
    std::atomic<long long> mBytes{0};
    std::atomic<bool> mStarted{false};
};

class MDLStorageMgr : public yqbkit::mdl2_utils::AVProcessor,
                      public MDLStoBlockPoolObserver,
                      public MDLStoCacheHost,
                      public MDLStorageMgrEntry,
                      public MDLStorageMemoryInfo {
public:
    // The process-wide manager over the loader's file manager.
    static MDLStorageMgr* instance();
    // The process-wide manager when it was made; null otherwise.
    static MDLStorageMgr* instanceIfMade();
    // A manager of its own (tests); the file manager is not owned.
    explicit MDLStorageMgr(MDLFileManager* fileManager);
    ~MDLStorageMgr() override;
    MDLStorageMgr(const MDLStorageMgr&) = delete;
    MDLStorageMgr& operator=(const MDLStorageMgr&) = delete;

    int process() override;
    void onBlocksAvailable() override;
    void onBlocksExhaust() override;

    // MDLStorageMgrEntry
    void start() override { startWorker(); }
    void close() override;
    MDLStorageHolder* getStoHandler(const char* fileKey, int taskType, unsigned long long taskId) override;
    void releaseStoHandler(MDLStorageHolder* holder) override;
    void setNotifyer(com::xq::yqbkit::MDLNotifyer* notifyer) override { setNotifyer_l(notifyer); }
    void setFileCacheMgrPtr(std::shared_ptr<CFileCacheMgr> registry) override;
    int64_t getCacheEndOff(const char* fileKey, const char* dir, int64_t off, bool checkDisk) override {
        return stoGetCacheEndOff(fileKey, dir, off, checkDisk);
    }
    int64_t getFileOriginalSize(const char* fileKey, const char* dir, bool checkDisk) override {
        return stoGetFileOriginalSize(fileKey, dir, checkDisk);
    }
    // malloc'd copies for the storage functions.
    char* getCacheInfo(const char* fileKey, const char* dir, bool checkDisk) override;
    char* getLiveCacheInfo(const char* fileKey) override;

    // MDLStorageMemoryInfo
    int64_t bufferedSize(const char* fileKey, int64_t off) override { return getBufferedSize(fileKey, off); }
    int64_t totalMemSize() override { return MDLStoBlockPool::instance()->getTotaMemSize(); }

    // MDLStoCacheHost
    void postDirectAction(std::function<void()> fn) override;
    int getIoLimitState() override;
    void addIoWriteBytes(long long n) override { mPersistRec.setFlushBytes(n); }

    // 0, or the thread's start failure.
    int startWorker();
    void stop();
    void setNotifyer_l(com::xq::yqbkit::MDLNotifyer* notifyer);
    // new[] text of the live cache; null without one.
    char* getCacheInfo(const char* fileKey);
    int64_t getBufferedSize(const char* fileKey);
    int64_t getBufferedSize(const char* fileKey, long long off);
    int64_t stoGetCacheEndOff(const char* fileKey, const char* dir, long long off, bool checkDisk);
    int64_t stoGetFileOriginalSize(const char* fileKey, const char* dir, bool checkDisk);
    // new[] text; null when there is none.
    char* stoGetCacheInfo(const char* fileKey, const char* dir, bool checkDisk);

    bool clearPartialCachedStoreages();
    void clearAllCachedStorages();
    void doLruCacheUpdate(unsigned long long taskId, int taskType, const std::string& fileKey,
                          const std::shared_ptr<MDLStoCache>& cache);
    std::shared_ptr<MDLStoCache> findStorage(const std::string& fileKey, const std::string& dir);

    // Inspection.
    int curPlayTasks() const { return mCurPlayTasks.load(); }
    size_t playListSize();
    size_t preloadListSize();
    unsigned long long reuseStos() const { return mReuseStos.load(); }
    unsigned long long newStos() const { return mNewStos.load(); }
    unsigned long long relHds() const { return mRelHds.load(); }
    unsigned long long handedOut() const { return mNewDirectHds.load() + mNewBufHds.load(); }
    std::string workerName() const;

private:
    void init();
    MDLStorageHolder* createBufferedHandler(const char* fileKey, int taskType, unsigned long long taskId);
    MDLStorageHolder* createDirectHandler(const char* fileKey, int taskType, unsigned long long taskId);
    void wake();
    // Deletes holders given back (each flushes its cache as it leaves).
    void deleteReleased(std::list<MDLStorageHolder*>& released);
    static int64_t nowMs();

    std::atomic<bool> mStop{true};
    // The loader's file manager, found on first need when the manager serves the loader.
    MDLFileManager* files();
    std::atomic<MDLFileManager*> mFileManager{nullptr};
    bool mUseLoaderFiles = false;
    std::mutex mMapMutex;
    std::map<std::string, std::weak_ptr<MDLStoCache>> mStorages;
    com::xq::yqbkit::MDLNotifyer* mNotifyer = nullptr; // under the map mutex
    std::mutex mPreloadMutex;
    std::list<std::string> mPreloadList;
    std::map<std::string, std::pair<int, std::shared_ptr<MDLStoCache>>> mPreloadMap;
    std::mutex mPlayMutex;
    std::list<std::string> mPlayList;
    std::map<std::string, std::shared_ptr<MDLStoCache>> mPlayMap;
    std::mutex mWorkerMutex; // guards the worker thread's creation
    yqbkit::mdl2_utils::AVThread* mThread = nullptr;
    yqbkit::RefPtr<yqbkit::Thread> mKitThread;
    std::string mWorkerName;
    std::mutex mQueueMutex;
    std::condition_variable mWake;
    std::list<MDLStorageHolder*> mReleased;
    std::list<std::shared_ptr<StoAction>> mActions;
    MDLStoPersistRec mPersistRec;
    std::atomic<int> mCurPlayTasks{0};
    std::atomic<int64_t> mLastIdleTime{INT64_MAX};
    bool mWriteLimitOn = false;
    int64_t mLowerLimit = 0;
    int64_t mUpperLimit = INT64_MAX;
    int64_t mIdleClearMs = 300000;
    int mPlayLruSize = 0;
    int mMinPlayLruSize = 1;
    int mPreloadLruSize = 0;
    int mMinPreloadLruSize = 0;
    int mPreloadAgeLimit = 0;
    int mCacheBlockMax = 16;
    int mAutoCache = 0;
    bool mHasCacheDir = false;
    bool mAsyncLruUpdate = false;
    bool mPartialClear = false;
    int mWorkerInterval = 100;
    int mSaveDiskMode = 0;
    std::shared_ptr<CFileCacheMgr> mRegistry; // under the map mutex
    std::atomic<unsigned long long> mNewDirectHds{0}, mNewBufHds{0}, mRelHds{0}, mNewStos{0}, mReuseStos{0};
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
