#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loader/core/MDLNotifyer.h"
#include "loader/core/MDLValue.h"
#include "loader/storage/file/MDLRange.h"

// One cached resource: a data file holding the resource's bytes at their own
// offsets, a node file recording which ranges of it are valid, and the
// in-memory list of those ranges.
//
// Crash safety: bytes reach the data file before the node file claims them;
// a torn, empty or foreign node file fails its checks and the resource
// restarts empty, so data may be lost but is never served wrong. The range
// list never claims bytes that are not on disk.
//
// Locking: one mutex per object. Operations ending in "_l" take it (except
// getIntValue_l); the registry entry's mutexes are taken inside it (cache
// file, then entry). Host notifications are made after the mutex is released.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class SFileCache;
class CFileCacheMgr;
class MDLStorageStatistics;
class MDLDiskIoStatPersist;
struct StorageFileStat;

// A value below 16 chosen by the file manager; stored in the node file.
enum DeleteCacheFileMode : uint32_t {};

struct SUpReadInfo;
struct SUpReadResult;

// While one exists on a thread, the host notifications that cache files
// raise on that thread are kept and made by flush (or the destructor), so
// that a caller can write or query a cache file under a lock of its own and
// notify the host after releasing it. The first one on a thread collects;
// one made inside it passes everything to it.
class MDLDeferredNotices {
public:
    MDLDeferredNotices();
    ~MDLDeferredNotices();
    MDLDeferredNotices(const MDLDeferredNotices&) = delete;
    MDLDeferredNotices& operator=(const MDLDeferredNotices&) = delete;

    // Makes the kept notifications, in order; call it with no lock held.
    void flush();
    // True when a collector is active on this thread.
    static bool active();
    // Keeps the notification when a collector is active, else makes it now.
    static void notify(MDLNotifyer* notifyer, int what, int code, int value, const std::string& text);

private:
    struct Entry {
        MDLNotifyer* notifyer;
        int what;
        int code;
        int value;
        std::string text;
    };
    bool mOwner;
    std::vector<Entry> mEntries;
};

class MDLFileReadWrite {
public:
    // Result codes.
    static constexpr long kErrClosed = -50002;
    static constexpr long kErrNoSpace = -50003;
    // Position queries of seek_l.
    static constexpr int kSeekOriginalSize = 0x10000;
    static constexpr int kSeekCached = 0;
    static constexpr int kSeekOffset = 0x6000;
    static constexpr int kSeekCacheEnd = 0x7000;
    static constexpr int kSeekNextRange = 0x8000;
    // The memory cache and the whole-content buffer hold at most this much.
    static constexpr int64_t kMaxMemoryBytes = 3145728;

    MDLFileReadWrite(const char* dataPath, const char* fileKey, int encryptVersion, int wholeContentEnabled,
                     bool customDir, int memCacheCapacity, int memoryOnly);
    virtual ~MDLFileReadWrite();
    MDLFileReadWrite(const MDLFileReadWrite&) = delete;
    MDLFileReadWrite& operator=(const MDLFileReadWrite&) = delete;

    // Cached bytes at the offset, from one range (after the memory cache);
    // -50002 while closing or closed.
    virtual long read_l(uint8_t* dst, int64_t offset, long len);
    virtual int read_by_upload_l(const SUpReadInfo&, SUpReadResult&) { return -1; }
    virtual long readWithMemCache_l(uint8_t* dst, int64_t offset, long len);
    // Bytes taken (memory cache plus disk); -50002 while closing or closed,
    // -50003 for a download task on a nearly full disk, a negative errno when
    // the disk write failed.
    virtual long write_l(const uint8_t* src, int64_t offset, long len);
    virtual long seek_l(int64_t offset, int whence);
    virtual int open_l();
    virtual int close_l();
    virtual int remove_l(bool unlink, bool ignored, bool dropRegistryEntry);
    virtual int getIntValue_l(int key);
    virtual void setInt64Value_l(int key, int64_t value);
    virtual void tryToLoadFileDataToMem();
    virtual long rewrite(const uint8_t* src, int64_t len);
    virtual long flushMemcache();
    virtual bool isNeedFlushIO();
    virtual int isCacheCompleted();
    // Copies the cached resource into a new file at a path the host chose.
    virtual long copyTo(const char* path);
    virtual void retain();
    virtual void release();
    virtual long getRefCount();
    virtual void setCacheFileMode(DeleteCacheFileMode mode);
    virtual DeleteCacheFileMode getCacheFileMode();
    virtual void setOriginalFileSize(int64_t size);
    virtual int64_t getOriginalFileSize();
    // Takes ownership of `info` (new[]; may be null).
    virtual int tryToNotifyIfCacheEnd_l(int code, char* info);
    // "cacheEnd,originalSize,key,path" (new[]; the caller deletes it).
    virtual char* getInfo_l();
    virtual long getCacheFileSize();
    virtual bool rename_l(const char* newDataPath);
    virtual void setTaskType(int type) { mTaskType.store(type, std::memory_order_relaxed); }
    virtual int getTaskType() { return mTaskType.load(std::memory_order_relaxed); }
    virtual void setNotifyIntervalMS(int ms) { mNotifyIntervalMs.store(ms, std::memory_order_relaxed); }
    virtual int getFileCacheType() { return static_cast<int>(mFileCacheType.load(std::memory_order_relaxed)); }
    virtual void setCacheDirIndex(int index) { mCacheDirIndex.store(index, std::memory_order_relaxed); }
    virtual int getCacheDirIndex() { return mCacheDirIndex.load(std::memory_order_relaxed); }
    virtual void checkMemCache_l();
    virtual bool isStateValid();
    virtual void getWriteSizeInfo(int64_t& diskBytes, int64_t& memBytes);
    virtual void resetWriteSizeInfo();
    // new[] copy of the data path; null when none.
    virtual char* getFilePath();
    virtual void getFilePath(std::string& out);
    virtual void decryptFile();
    virtual void encryptFile(int version);
    virtual int GetDiskStoInfo(int64_t& holeBytes, int64_t& end);
    // Appends (start, length) of every range; -1 when there is none.
    virtual int queryDiskRanges(std::vector<MDLPairValue>& out);
    virtual void SetBlockCrc(uint32_t, const uint32_t*) {}
    virtual void SetFileType(uint8_t) {}
    virtual void SetFid(const uint8_t*, uint32_t) {}
    virtual void SetRc(std::string&) {}
    virtual void SetTag(int) {}
    virtual void UpdateReadPos(int64_t) {}
    virtual void SetDiskBlockFileCfg(int /*blockSize*/, int /*maxBlockCnt*/, int /*diskType*/, int /*limitMiB*/,
                                     int /*chosenBlockSize*/) {}
    virtual bool HasDateEliminate() { return false; }
    virtual void GetEliminateEndRange(MDLPairValue&) {}
    virtual void UpdateFileCacheInfo();

    // The server's validators of the answer that filled the resource (ETag,
    // Last-Modified), kept in the node file; empty when none are known.
    void getValidators(std::string& etag, std::string& lastModified);
    // Saved with the next node save.
    void setValidators(const std::string& etag, const std::string& lastModified);
    // Drops every cached byte, the whole size and the validators: the data
    // and node files are emptied. False when the files could not be emptied.
    bool dropContent_l();

    int64_t getLocalFileSize();
    bool isUnlinked();
    bool canUseUnlinkStrategy();
    void closeUnlinkStrategy();
    void SetFileCache(std::shared_ptr<SFileCache> entry, std::shared_ptr<CFileCacheMgr> registry);
    virtual bool openMemCache_l(int64_t offset, int size);
    virtual bool closeMemCache_l();
    void getStoStatLog(std::string& out);
    void resetStoStat();
    virtual int64_t queryCacheEnd(int64_t offset);
    void notifyFileDelete() {}
    bool isRemoved() const { return mRemoved.load(std::memory_order_relaxed) != 0; }
    // The file key given at construction (may be null); it never changes.
    const char* fileKey() const { return mFileKey; }
    // Made for a directory the caller chose; such a file is never moved by its manager.
    bool isCustomDir() const { return mCustomDir; }

    // Set by the creator before the first open_l.
    void setStatEnabled(bool enabled) { mStatEnabled = enabled; }
    void setSlowIoMs(uint32_t ms) { mSlowIoMs = ms; }
    void setStorageStat(std::shared_ptr<MDLStorageStatistics> stat) { mStorageStat = std::move(stat); }
    void setIoStat(std::shared_ptr<MDLDiskIoStatPersist> stat) { mIoStat = std::move(stat); }
    void setNotifyer(MDLNotifyer* notifyer) { mNotifyer = notifyer; }
    void setKnownDataFileSize(int64_t size) {
        mDataFileSize.store(size, std::memory_order_relaxed);
        mDataSizeKnown = true;
    }
    std::shared_ptr<StorageFileStat> fileStat();
    // How free space is measured (getDiskFreeSpace unless replaced).
    using FreeSpaceQuery = int64_t (*)(const char* path);
    void setFreeSpaceQuery(FreeSpaceQuery query);

    // new[] data path + "nodeconf"; null for a null or empty path.
    static char* getNodeFilePath(const char* path);
    static std::string getLeagcyNodeFilePath(const char* path);
    // Data file size plus node file size; 0 when that is not positive.
    static int64_t getFileCacheSize(const char* dataPath);

private:
    struct Notice {
        int what;
        int code;
        int value;
        std::string text;
    };

    int openInternal();
    void closeInternal();
    bool openFile();
    bool creatFile();
    int openCreate(const char* path);
    void dropFiles();
    void flushNodeFile();
    // The block's length, 0 when nothing was saved, -1 on a failed write.
    int64_t saveFileForNode();
    void initEncryptInfo();
    long readInternal(uint8_t* dst, int64_t offset, long len);
    bool dropClaimsBeyond(int64_t end);
    void saveDroppedClaims();
    long addBuffer(const uint8_t* data, int64_t offset, long len, bool nodeSaveAllowed);
    MDLRangeNode* findNextNode(int64_t offset);
    std::string getInfo();
    int notifyTaskType() const;
    void tryToLoadFileDataToMemLocked();
    void notify(MDLNotifyer* notifyer, const std::vector<Notice>& notices);
    std::string activeNodePath() const;
    int64_t cacheEndLocked(int64_t offset);
    void updateFileCacheInfoLocked();

protected:
    // Shared with the Ng cache file, which keeps the same state but its
    // ranges, sizes and modes in a meta object.
    bool memCacheOpen() const { return !mMemCache.empty(); }
    bool warnAllowed();
    void setDiskError(int32_t code);
    void setMetaError(int32_t code);
    void countStorage(std::atomic<uint32_t> MDLStorageStatistics::*counter);
    void discardMemCache();

    bool mStatEnabled = false;
    uint32_t mSlowIoMs = 10;
    std::shared_ptr<StorageFileStat> mFileStat;
    std::shared_ptr<MDLStorageStatistics> mStorageStat;
    std::shared_ptr<SFileCache> mFileCache;
    std::shared_ptr<CFileCacheMgr> mFileCacheMgr;
    bool mNotifyTypeOverride = false;
    int32_t mNotifyTaskType = 0;
    bool mDataSizeKnown = false;
    std::atomic<int64_t> mDataFileSize{0};
    std::shared_ptr<MDLDiskIoStatPersist> mIoStat;
    bool mUnlinked = false;
    bool mUnlinkAllowed = true;
    int mDataFd = -1;
    int64_t mOriginalSize = 0;
    int64_t mDiskSize = 0;
    int32_t mState = 3; // 0 opening, 1 open, 2 closing, 3 closed
    uint32_t mCacheMode = 0;
    char* mDataPath = nullptr;
    char* mFileKey = nullptr;
    char* mNodePath = nullptr;
    bool mLegacyNode = false; // the node file opened under its legacy name
    int mNodeFd = -1;
    int64_t mNodeFileSize = -1; // length of the node file, -1 when unknown
    int64_t mRefCount = 0;
    MDLFileRange mNodes;
    std::mutex mMutex;
    MDLNotifyer* mNotifyer = nullptr;
    std::vector<uint8_t> mMemCache;
    int64_t mMemCacheStart = -1;
    int32_t mMemCacheFilled = 0;
    int32_t mMemCacheCapacity = 0;
    std::atomic<int32_t> mRequestedEncryptVersion{0};
    std::atomic<int32_t> mEncryptVersion{0};
    int32_t mProtectedDataSize = 0;
    std::vector<uint8_t> mProtectedData;
    bool mCustomDir = false;
    int32_t mWriteCalls = 0;
    int32_t mSpaceCheckPeriod = 20;
    std::vector<uint8_t> mWholeContent;
    bool mHasWholeContent = false;
    int32_t mWholeContentEnabled = 0;
    bool mWholeContentDirty = false;
    int64_t mLastProgressMs = -1;
    std::atomic<int32_t> mNotifyIntervalMs{500};
    std::atomic<int32_t> mTaskType{0};
    std::atomic<uint32_t> mFileCacheType{0};
    int32_t mMemoryOnly = 0;
    std::atomic<int32_t> mCacheDirIndex{-1};
    std::atomic<uint32_t> mRemoved{0};
    uint64_t mMemWrittenBytes = 0;
    uint64_t mDiskWrittenBytes = 0;
    int64_t mLastNodeFlushMs = -1; // -1: no save yet
    int64_t mNodeFlushIntervalMs = 0;
    bool mNodeDirty = false;
    bool mClaimsDropped = false; // ranges dropped since the last node save
    bool mQuickCacheInfo = false;
    FreeSpaceQuery mFreeSpaceQuery;
    std::atomic<int64_t> mLastWarnMs{-1};
    std::string mEtag;
    std::string mLastModified;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
