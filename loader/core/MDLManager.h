#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "loader/core/MDLComponents.h"
#include "loader/core/MDLValue.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLCacheTaskManager;
class MDLLogManager;
class MDLPreloadManager;
class MDLTimedEventQueue;

// Whether a manager has finished starting; the last start or stop of any manager decides.
extern std::atomic<bool> G_MDL_START_FINISH;

// The same function type as the player's record declares: a call through it is well typed.
using MDLInfoCallback = int64_t (*)(void* manager, const char* key, int op, int64_t arg);

// Handed to the player (configuration key cfg_mdl_info_handle and the reply
// header "X-Loader-MDLInfoHandle"): with it the player asks cache end offsets
// (op 0) and resumes tasks (op 2).
struct MDLInfoRecord {
    int32_t version = 1;
    void* manager = nullptr;
    MDLInfoCallback callback = nullptr;
};

struct MDLUrlGeneratorRecord {
    int32_t version = 2;
    void* manager = nullptr;
    char* (*generateMdlUrl)(void*, int, const char*, const char*, const char*, const char*) = nullptr;
    bool (*isSupportTaskReuse)(void* manager) = nullptr;
};

int64_t mdl2_info_callback(void* manager, const char* key, int op, int64_t arg);

// The object behind one loader handle. It starts and stops the loader's
// process-wide components (MDLSingletonsHolder) in a fixed order, routes
// configuration to the configuration center and forwards each operation to
// the component that owns it; an operation whose component is not there
// (before start, or never provided) gives its empty result.
//
// start and stop are called by one thread at a time; the forwards run on the
// caller's thread. Texts returned as `char*` are malloc'd; the caller frees them.
class MDLManager {
public:
    explicit MDLManager(void* caller);
    // Does not stop the manager: the components belong to the holder.
    virtual ~MDLManager();
    MDLManager(const MDLManager&) = delete;
    MDLManager& operator=(const MDLManager&) = delete;

    // 0, also when already started.
    int start();
    void stop();
    void close() {}
    bool isStarted() const { return mStarted.load(std::memory_order_acquire); }

    void config(int key, const MDLValue& value);
    void setStringValue(int key, const char* text);
    void setIntValue(int key, int value);
    void setInt64Value(int key, long long value);
    // The host's functions. The log manager takes them at start (a later
    // change reaches the log hooks only). They run on loader threads, some
    // while a loader lock is held: never call the loader's log queries
    // (getPlayLog, getDownloadCountByVid) from inside them (MDLNotifyer.h).
    void setUserCallback(void* userData, void (*logInfo)(void*, int, int, const char*),
                         void (*notifyInfo)(void*, int, int, int, const char*),
                         long (*int64Getter)(void*, int, long, const char*),
                         char* (*stringGetter)(void*, int, long, const char*));
    void setTaskEventListener(MDLTaskEventListener* listener);
    void getMsgNotifyerConfig(int& mode, int& cacheSize);

    void* getCaller() const { return mCaller; }
    MDLUrlGeneratorRecord* getUrlGeneratorMethod() { return &mUrlGeneratorRecord; }
    MDLInfoRecord* getInfoRecord() { return &mInfoRecord; }
    // The loader protocol table (MDLProtocolHandler.h), also before start.
    void* getProtocalHandle();
    MDLTimedEventQueue* getEventQueue() const { return mEventQueue.get(); }
    // Returns null: a caller of the record gets no URL from it.
    static char* generateMdlUrl(void* manager, int type, const char* a, const char* b, const char* c,
                                const char* d);
    // True when the manager has a task factory keeping fewer than 10 reusable tasks.
    static bool isSupportTaskReuse(void* manager);
    bool checkTaskCache();

    // Task factory.
    int haveRunningPlayTask(const char* key);
    void resumeTask(const char* key, long long off);

    // File manager.
    void clearAllCaches(bool force);
    void clearCachesByUsedTime(long long usedTime);
    void removeCacheFile(const char* key);
    void forceRemoveCacheFile(const char* key);
    void makeFileAutoDeleteFlag(const char* key, int flag);
    long long calcCleanSizeByCleanAll();
    long long getAllCacheSize();
    int isFileCacheComplete(const char* key);
    int copyFile(const char* key, const char* a, const char* b, int flag);
    void resumeFileWriteIO();
    void cleanCacheDir(long long size);
    void cleanCacheDir(const char* dir, int n);
    char* getIoStatInfo();
    char* getExpiredFileStatInfo(const char* dir);
    char* getDiskEmptyHoleInfo(const char* key);

    // Cache sizes and information: from the storage manager when the storage
    // mode is above 0, else from the file manager.
    long long getFileCacheSize(const char* key);
    long long tryQuickGetCacheSize(const char* key);
    long long quickQueryCacheSize(const char* key);
    long long getFileCacheSizeByPath(const char* key, const char* path);
    char* getFileCacheInfo(const char* key);
    char* getFileCacheInfoByPath(const char* key, const char* path);
    long long getCacheEndoff(const char* key, long long off);

    // Network manager.
    void clearNetinfoCache();
    void clearDNSAndSocketCache();
    void preConnectByHost(const char* host, int a, int b);
    void updateDNSInfo(const char* host, const char* ips, long long expire, const char* text, int type);
    int onCellularUp(long long netId, int value);
    int initCellularEnv(int value);
    void setPreconnectState(int state);

    // Log manager: the play log of a trace id (malloc'd) and the download
    // count of a video; null and -1 for an empty argument or before start.
    char* getPlayLog(const char* traceId);
    int getDownloadCountByVid(const char* vid);

    // Preload manager (taken at start, dropped at stop), cache task manager
    // (made at start on this manager's queue, deleted at stop) and demuxer
    // holder. Without their component (before start) they do nothing or
    // give 0 or null.
    void cancelAllPreloadTask();
    void cancel(const char* key);
    void preloadResource(const char* key, long long size);
    void preloadResourceWithOffset(const char* key, long long off, long long size);
    void cancelAllPreloadWaitReqs();
    void cancelAllIdlePreload();
    // malloc'd; null for a null or empty key.
    char* getPreloadTraceId(const char* key);
    void resetPreloadTraceId(const char* key);
    // The preload manager's miss reason of (key b, file key a).
    long long getMissReason(const char* a, const char* b);
    void downloadResource(const char* key);
    void suspendedDownload(const char* key);
    // Key 30001: the preload manager's current trace id becomes `text`.
    void setInt64ValueByStrKey(int key, const char* text, long long value);
    void setDemuxerHandle(unsigned long long handle);
    int getDemuxerVersion();
    MDLPreloadManager* getPreloadManager() const { return mPreloadManager.load(std::memory_order_acquire); }
    MDLCacheTaskManager* getCacheTaskManager() const { return mCacheTaskManager.load(std::memory_order_acquire); }

    // Operations without effect in this design, and fixed answers.
    void addDataSource(int, const char*) {}
    void configP2P() {}
    void pauseTask(const char*, long long) {}
    void p2pPredown(const char*) {}
    long long getLongValue(int) { return -1; }
    long long getLongValueByStr(const char*, int) { return -1; }
    long long getLongValueByStrStr(const char*, const char*, int) { return -1; }
    char* getStringValue(int) { return nullptr; }
    char* getStringValueByStr(const char*, int) { return nullptr; }
    char* getStringValueByStrStr(const char*, const char*, int) { return nullptr; }
    char* getAuth(const char*) { return nullptr; }
    char* getCDNLog(const char*) { return nullptr; }
    char* getCostLog() { return nullptr; }
    char* getLocalAddr() { return nullptr; }
    void* getIOManager() { return nullptr; }
    int getIOManagerInterfaceVersion() { return -1; }

private:
    // The storage module when cache queries go to it, else null.
    IMDLStorageModule* storageForQueries() const;

    std::atomic<bool> mStarted{false};
    std::unique_ptr<MDLTimedEventQueue> mEventQueue;
    std::atomic<IMDLFileManager*> mFileManager{nullptr};
    std::atomic<IMDLNetWorkManager*> mNetWorkManager{nullptr};
    std::atomic<IMDLTaskFactory*> mTaskFactory{nullptr};
    std::atomic<IMDLStorageModule*> mStorageManager{nullptr};
    std::atomic<MDLLogManager*> mLogManager{nullptr};
    std::atomic<MDLPreloadManager*> mPreloadManager{nullptr};
    std::atomic<MDLCacheTaskManager*> mCacheTaskManager{nullptr};
    void* mCaller;
    void* mUserData = nullptr;
    void (*mLogInfoCallback)(void*, int, int, const char*) = nullptr;
    void (*mNotifyInfoCallback)(void*, int, int, int, const char*) = nullptr;
    long (*mInt64Getter)(void*, int, long, const char*) = nullptr;
    char* (*mStringGetter)(void*, int, long, const char*) = nullptr;
    MDLInfoRecord mInfoRecord;
    MDLUrlGeneratorRecord mUrlGeneratorRecord;
    std::atomic<bool> mQuickQuery{false};
    std::atomic<int> mStorageMode{0};
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
