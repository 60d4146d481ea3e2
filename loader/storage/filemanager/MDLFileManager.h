#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "loader/core/MDLComponents.h"
#include "loader/core/MDLUtils.h"
#include "loader/storage/filemanager/MDLDirLRUInfo.h"

// The loader's on-disk media cache: the cache directories, one shared
// MDLFileReadWrite per file key for the storage layer, the most recently
// released objects kept open, moves between directories by delete mode,
// eviction by size and age, smooth-LRU segments of the main directory, a
// worker thread for the slow work, and the host's cache queries.
//
// Directories: 0 the main cache directory (setting 73), 1 "mdlManual" under
// it (files kept until deleted), 2 "mdlDownload" under it or setting 74
// (downloads, never scanned or evicted), 3 and above the custom directories
// of setting 108. A file of key K lives in DIR/K.mdl with its node file
// DIR/K.mdlnodeconf. A key is used in a path only when it is safe: not
// empty, no '/', not "." or "..", and DIR/K.mdlnodeconf shorter than the
// path buffer (1024 bytes); any other key is refused (null object or -1).
//
// Ownership: the manager owns every file object. getFileReadWrite hands out
// a retained object; each must be given back once with releaseFileReadWrite.
// close_l destroys what is still open (users must have released first).
//
// Locks: the main mutex guards the open state, the open-file and recent
// lists and the directory array. It may be held while taking the
// protected-key, memory-cache, request, flag, queue, directory or cache-file
// locks, never the reverse. Host notifications come from the cache files,
// after their own lock is released.
//
// Texts returned as char* are malloc'd; the caller frees them.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLFileReadWrite;
class MDLStorageStatistics;
class MDLDiskIoStatPersist;
class SFileCache;

class MDLFileManager : public IMDLFileManager {
public:
    static constexpr int kPathCapacity = 1024;
    static constexpr int kLargePathCapacity = 2048;
    static constexpr int64_t kMainLimitAtConstruction = 838860800;
    static constexpr int kDefaultMaxCacheAge = 1209600;

    // Worker message ids.
    enum MessageId : int {
        kMsgTruncate = 0,
        kMsgClearAll = 2,
        kMsgDeleteByTime = 3,
        kMsgClearAllByRequest = 4,
        kMsgClearOwnData = 5,
        kMsgCleanToSize = 6,
        kMsgCleanDir = 7,
        kMsgSaveStat = 12,
        kMsgAutoDeleteFlags = 13,
        kMsgRebuildSegments = 14,
    };

    struct SCleanDirInfo {
        std::string path;
        bool byRequest;
    };
    struct SAutoDelFileFlag {
        std::string key;
        int keep;
    };

    MDLFileManager();
    explicit MDLFileManager(const char* mainDir);
    ~MDLFileManager() override;
    MDLFileManager(const MDLFileManager&) = delete;
    MDLFileManager& operator=(const MDLFileManager&) = delete;

    // --- life cycle
    // Reads the settings; 0, or -1 when the main directory is not set.
    int open_l() override;
    int close_l() override;
    bool isOpen() const { return mOpen.load(std::memory_order_acquire) != 0; }

    // --- file objects
    virtual MDLFileReadWrite* getFileReadWrite(const char* fileKey, const char* dir, int taskType, bool create,
                                               int headVersion, int blockOption);
    virtual void releaseFileReadWrite(MDLFileReadWrite* file, bool keepRecent);

    // --- directories and limits (the setters that change directories are ignored while open)
    virtual void setCacheFileDirectory(const char* path);
    // The main directory's path (not a copy; null when unset).
    virtual const char* getCacheFileDirectory();
    virtual void setDownloadDir(const char* path);
    virtual void setMaxSumCacheFileSize(int64_t size);
    virtual void setMaxCacheAge_l(int seconds);
    virtual int getMaxCacheAge_l();
    virtual void setEnableMaxCacheForAllDir_l(int value);
    void setNotifyer_l(MDLNotifyer* notifyer) override;
    virtual void setCustomCacheDirs(std::vector<std::string>& dirs, std::vector<int64_t>& sizes);
    void setFileCacheMgrPtr(std::shared_ptr<CFileCacheMgr> registry) override;

    // --- removal and keep flags
    virtual int unlinkFile(const char* path, const char* key);
    virtual int removeFile(const char* path, const char* key, bool flag);
    void removeCacheFile(const char* key) override;
    void forceRemoveCacheFile(const char* key) override;
    void makeFileAutoDeleteFlag(const char* key, int keep) override;
    // 0, or -1 for an unsafe key, a bad buffer, or a key that is open
    // (byRequest) or protected (otherwise). `buffer` receives the paths.
    virtual int removeFileByKey(const char* key, const char* dir, int64_t& freed, char* buffer, int capacity,
                                int dirIndex, bool byRequest, bool dropRegistryEntry);

    // --- memory caches
    virtual void openMemCache_l(MDLFileReadWrite* file, int64_t offset);
    virtual void closeMemCache_l();
    void resumeFileWriteIO_l() override;

    // --- eviction
    void clearCacheByUsedTime(long long time) override;
    virtual void clearCacheByUsedTime(int64_t time, int64_t& size, int run);
    virtual void tryTodeleteFilesByTime(int64_t time);
    virtual void tryToDeleteExpiredFile(int dirIndex);
    virtual void tryTodeleteFilesByTimeInternal(int64_t time, int dirIndex, int64_t& deleted);
    virtual void doTryToTruncateFilesInernal(int dirIndex, int64_t amount);
    virtual void tryToDeleteAllInternalExpiredFile();
    virtual void tryToTruncateFiles(MDLDirLRUInfo* dir, int64_t amount, int dirIndex);
    void initFileList(MDLDirLRUInfo* dir, bool force, int dirIndex, bool addToRegistry);
    void tryToSendTruncateMsg(int dirIndex);
    void doTryToTruncateFilesForceInernal(int64_t size);
    void tryToTruncateFilesForce(MDLDirLRUInfo* dir, int64_t size, int dirIndex);
    int64_t getSumFileSizeByUsedTime(int dirIndex, int64_t time);

    // --- worker
    void clearAllCache_l(bool force) override;
    virtual void PostPipeMsg(MDLPipeMessage& message);
    void processMessage(MDLPipeMessage& message);
    void CleanCacheDir(long long size) override;
    void CleanCacheDir(const char* dir, bool byRequest) override;
    void CheckSaveStatInfo();
    void TrySaveStatInfo();
    void ClearOwnVdpDiskData(const std::string& dir);

    // --- queries
    long long getAllCacheSize_l() override;
    long long getFileCacheSize(const char* key) override;
    long long getFileCacheSize(const char* key, const char* path) override;
    long long tryQuickGetFileCacheSize(const char* key) override;
    long long quickQueryCacheSize(const char* key) override;
    long long getCacheEndOff(const char* key, long long offset) override;
    long long quickQueryCacheEndOff(const char* key, long long offset) override;
    int64_t getCacheContentLength(const char* key) override;
    std::unique_ptr<IMDLCacheFileAccess> borrowCacheFile(const char* fileKey) override;
    char* getCacheFileInfo(const char* key) override;
    char* getCacheFileInfo(const char* key, const char* dir) override;
    int isFileCacheComplete(const char* key) override;
    int copyFile(const char* key, const char* dir, const char* dstPath, int force) override;
    long long calcCleanSizeByCleanAll() override;
    char* getIoStatInfo() override;
    char* getExpiredFileStatInfo(const char* days) override;
    void getExpiredFileStatInfoInDir(int64_t nowSeconds, const std::string& dirPath, int64_t& total,
                                     std::map<int, int64_t>& buckets);
    char* getDiskEmptyHoleInfo(const char* key) override;
    virtual void getStatDirs(std::list<std::string>& out);

    // --- smooth LRU of the main directory
    virtual void SLRU_Init(int dirIndex);
    virtual bool SLRU_PushFileToLruFiles(MDLFileReadWrite* file);
    virtual bool SLRU_PushFileToUnlinkedFiles(MDLFileReadWrite* file);
    virtual bool SLRU_PushFileToClosedFiles(MDLFileReadWrite* file);
    virtual int64_t SLRU_DealEliminatedFile(MDLDirLRUInfo::NodeList& nodes, bool dropRegistryEntry, int dirIndex);

    // --- hooks without effect here
    virtual void setUploadDir() {}
    virtual void TryLoadMeta(const char*, const char*) {}
    virtual void TryImProcessRedReq(int) {}
    virtual void NotityDeleteInner(const char*) {}
    virtual void eraseMetaFromMetaMgr(const char*) {}
    virtual bool isDiskNg() { return false; }

    // --- helpers
    bool addFileToProtectKeyMap(const char* key);
    void eraseProtectFileByKey(const char* key);
    void clearProtectedKeyMap();
    bool isKeyProtected(const char* key);
    bool IsTaskTypeValid(int taskType) const;
    int CalcCacheDirIndex(const char* path);
    bool DirProtected(int dirIndex);
    bool DirFilesDeleteByManual(int dirIndex);
    std::shared_ptr<SFileCache> GetFileCachePtr(const char* key, const char* path);

    static void parseDirListsStr(const char* text, std::vector<std::string>& dirs, std::vector<int64_t>& sizes);
    // The path DIR/NAMESUFFIX ("%s%s%s" when dir ends in "/"); "" for an empty
    // dir or name, or a path of kPathCapacity bytes or more.
    static std::string generateFilePath(const char* dir, const char* name, const char* suffix);
    // Writes the same path into `buffer` (zeroed first); -1 for a bad
    // argument or a path that does not fit.
    static int getFilePathFromName(char* buffer, const char* dir, int capacity, const char* name,
                                   const char* suffix);
    // The name without its last four characters (new[]); null for four or fewer.
    static char* getFileKeyFromName(const char* name);
    // A key that may become part of a path (see the class comment).
    static bool isSafeFileKey(const char* key);
    static std::string generateManualDeleteDir(const char* mainDir);
    static std::string generateDownloadDir(const char* mainDir);

    // --- state for reports and tests
    MDLDirLRUInfo* getDirInfo(int dirIndex);
    int dirCount();
    int recentFileCount();
    std::vector<std::string> recentKeys();
    int openFileCount();
    bool workerStarted() const { return mWorkerStarted.load(std::memory_order_acquire) != 0; }
    // Runs `fn` on the worker after everything posted so far; false without a worker.
    bool runOnWorker(const std::function<void()>& fn);
    std::shared_ptr<MDLStorageStatistics> storageStatistics();
    std::shared_ptr<MDLDiskIoStatPersist> ioStatistics();
    std::shared_ptr<CFileCacheMgr> fileCacheMgr();
    int lockOption() const { return mLockOption.load(std::memory_order_relaxed); }

protected:
    // How a generation runs getFileReadWrite.
    struct GetOptions {
        bool lockLight = false;        // the file's open_l after the main mutex is released
        int timedLockSeconds = -1;     // >= 0: give up when the main mutex is not free in time
        bool validateTaskType = true;  // store only task types IsTaskTypeValid accepts
        bool clearEmptyFlag = true;    // a new object clears its directory's empty flag
        bool measureNewFile = false;   // a new object learns its data file size from the manager
        int blockOption = 0;           // passed on to the objects of generations that use it
    };
    // A new, unopened file object of this generation; the caller applies the
    // settings every generation shares.
    virtual MDLFileReadWrite* makeFileObject(const std::string& path, const char* key, int headVersion, bool custom,
                                             int taskType, int dirIndex, const GetOptions& options);
    MDLFileReadWrite* getFileReadWriteWith(const char* fileKey, const char* dir, int taskType, bool create,
                                           int headVersion, const GetOptions& options);

    // The settings shared by every generation (steps that read the loader's settings).
    void readCommonSettings();
    void readSmoothLruSettings();
    void applyDirectorySettings();
    // The final part of open_l under the main mutex; 0 or -1.
    int openDirectoriesAndWorker();
    void postClosure(std::function<void()> fn);
    void deleteAllFile(bool byRequest);
    void CleaCacheDirInner();
    void makeFileAutoDeleteFlagInner();
    void ClearOwnVdpDiskDataInner();
    void initialScan();
    void applyKeepFlag(const std::string& key, int keep);

    // Under the main mutex.
    void addFileToRecentFiles(MDLFileReadWrite* file);
    MDLFileReadWrite* tryToGetFileFromRecentFiles(const char* key);
    MDLFileReadWrite* tryToGetFileFromRecentFilesNotRemove(const char* key);
    void eraseRecentFileByKey(const char* key);
    void clearRecentFiles();
    void tryRenameFile(MDLFileReadWrite* file);
    bool isAutoManageDir(MDLFileReadWrite* file);
    void updateFileInfoInternal(MDLFileReadWrite* file);
    void removeOpenFile(MDLFileReadWrite* file);
    void removeFromMemCacheList(MDLFileReadWrite* file);
    void destroyFile(MDLFileReadWrite* file);
    void reduceRecentSize(MDLFileReadWrite* file);
    int64_t recentSizeInDir0();

    int removeFileByKeyCore(const char* key, const char* dir, int64_t& freed, char* buffer, int capacity,
                            int dirIndex, bool dropRegistryEntry);
    bool validDirIndex(int dirIndex) const { return dirIndex >= 0 && dirIndex < static_cast<int>(mDirs.size()); }
    std::string dirPath(int dirIndex);
    std::string lockedDirPath(int dirIndex);
    std::vector<MDLDirLRUInfo*> dirsSnapshot();
    void setProtectDirs(const std::string& text);
    void parseBusinessControlDirConfig(const std::string& json);
    // Expiry and delete-by-time over one directory.
    void expireOrDeleteByTime(int dirIndex, bool byAge, int64_t time, int64_t* deleted);
    std::shared_ptr<MDLStorageStatistics> statistics();
    bool drawTimerStatistics(int rate);

    // Settings (read at open; read by the worker without the main mutex).
    std::atomic<int64_t> mMaxTotalSize{kMainLimitAtConstruction};
    std::atomic<int> mOpen{0};
    std::atomic<int> mDefaultHeadVersion{0};
    std::atomic<int> mMemCacheCapacity{0};
    std::atomic<int> mMemCacheFileLimit{0};
    std::atomic<int> mMaxCacheAge{kDefaultMaxCacheAge};
    std::atomic<int> mMaxCacheForAllDirs{0};
    std::atomic<int64_t> mLastAllDirExpiry{0};
    std::atomic<int64_t> mLastDeleteByTime{0};
    std::atomic<int64_t> mNodeFlushInterval{0};
    std::atomic<bool> mStatEnabled{false};
    std::atomic<bool> mTimerStatDrawn{false};
    std::atomic<int> mSizeMissFix{0};
    std::atomic<int> mLockOption{0};
    std::atomic<bool> mProtectMapFix{false};
    std::atomic<bool> mQuickCacheInfo{false};
    std::atomic<bool> mQuickCacheSize{false};
    std::atomic<bool> mSkipEmptyDirs{false};
    std::atomic<int> mKeepSizeAccounting{0};
    std::atomic<int> mSlowIoMs{10};
    std::atomic<int64_t> mStatStartTime{0};
    std::atomic<int> mTimerCycle{300};
    std::atomic<int> mRescanIntervalMs{600000};
    std::atomic<bool> mDeferredDeleteFlags{false};
    std::atomic<int> mDiskUsageStat{0};
    std::atomic<bool> mTaskTypeCheck{false};
    std::atomic<int> mRecentFileLimit{10};
    std::atomic<int> mSmoothLru{0};
    std::atomic<int> mUnlinkStrategy{0};
    std::atomic<int> mUnlinkMaxNum{0};
    std::atomic<int> mMinSysHandlesForUnlink{4096};
    std::atomic<int> mBigFileInterval{20};
    std::atomic<int64_t> mUnlinkMaxSize{0};
    std::atomic<int64_t> mBigFileSize{10485760};
    std::atomic<int> mBigFileMaxNum{5};
    std::atomic<int> mWorkerStarted{0};
    std::atomic<MDLNotifyer*> mNotifyer{nullptr};

    std::timed_mutex mMutex; // the main mutex

    // Under the main mutex.
    std::list<MDLFileReadWrite*> mOpenFiles;
    std::map<std::string, MDLFileReadWrite*, std::less<>> mOpenMap;
    std::list<MDLFileReadWrite*> mRecentFiles; // newest first
    std::map<std::string, MDLFileReadWrite*, std::less<>> mRecentMap;
    std::vector<MDLDirLRUInfo*> mDirs; // changed only while closed
    std::vector<MDLDirLRUInfo*> mRetiredDirs;

    std::mutex mMemCacheMutex;
    std::list<MDLFileReadWrite*> mMemCacheFiles; // newest first

    std::mutex mProtectMutex;
    std::set<std::string, std::less<>> mProtectedKeys;

    std::mutex mQueueMutex;
    std::unique_ptr<MDLTimedEventQueue> mWorkerQueue;

    std::mutex mSharedMutex; // the shared objects below
    std::shared_ptr<MDLStorageStatistics> mStorageStat;
    std::shared_ptr<CFileCacheMgr> mFileCacheMgr;
    std::shared_ptr<MDLDiskIoStatPersist> mIoStat;

    std::mutex mRequestMutex;
    std::string mOwnDataDir;
    std::list<SCleanDirInfo> mCleanRequests;
    std::set<int> mProtectedDirs;
    std::set<int> mBusinessDirs;

    std::mutex mFlagMutex;
    std::list<SAutoDelFileFlag> mAutoDelFlags;

    std::minstd_rand mRandom; // the timer-statistics draw; under the main mutex
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
