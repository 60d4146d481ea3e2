#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "loader/storage/holder/MDLHoleList.h"
#include "loader/storage/holder/MDLStorageHolder.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLBuffer;
class MDLFileManager;
class MDLFileReadWrite;
class MDLRingBufferPool;

// The legacy holder with its file I/O outside the state mutex: the
// downloader's file writes and the reader's file reads never wait for each
// other, and with "tmp_sto_lock_ref" (the default) the memory ring's own
// lock is the only one around memory reads and writes. The offsets shared
// by the writer and the reader are atomic; the hole list has a mutex of its
// own. Once attached, the cache file stays attached until release (a
// corrupted or resized cache is disabled, not detached), so that a writer
// or reader that took it without a lock never meets a released object.
// There is no write-error flag (state key 5 answers -1).
//
// Locks: the state mutex (around memory access only without lock-free
// access, and for the task's range, seek, size and release calls), the
// hole-list mutex and the buffer's mutex; none is held while another of
// them is taken, except the buffer's inside the state mutex.
class MDLStorageHolderLegacyV4 : public MDLStorageHolder {
public:
    explicit MDLStorageHolderLegacyV4(MDLFileManager* fileManager = nullptr, MDLRingBufferPool* pool = nullptr);
    ~MDLStorageHolderLegacyV4() override;

    int64_t queryStorageStateI(MDLStorageStateKey key, const char* extra) override;
    char* queryStorageStateS(MDLStorageStateKey, const char*) override { return nullptr; }
    int64_t getResourceSize() override { return mResourceSize.load(); }
    void setResourceSize(long long size) override;
    int64_t findNextEmptyPosition(long long off) override;
    MDLPairValue findNextHoleFrom(long long off) override;
    int64_t getResourceDescription(long long) override { return 0; }
    char* queryResourceInfo(int what) override;
    int queryDiskRanges(std::vector<MDLPairValue>&) override { return -1; }

    int writeAt(unsigned char* buf, unsigned long len, long long off) override;
    int readAt(unsigned char* buf, unsigned long len, long long off) override;
    void init(const MDLTaskConfig& config) override;
    void release() override;
    void seek(long long off, int reset) override;
    void setListener(MDLStorageListener* listener) override { mListener.store(listener); }
    void startDownload(long long start, long long end) override;
    void stopDownload() override;
    void setFileSize(long long) override {}
    void disableFileCache() override;
    void enableFileCache() override;
    void setLog(std::shared_ptr<MDLTaskLog> log) override;
    void cacheCorrupted() override;
    bool getValidators(std::string& etag, std::string& lastModified) override;
    void setValidators(const std::string& etag, const std::string& lastModified) override;
    bool dropCachedResource() override;
    void tryNotifyCacheEnd() override;
    int getTaskType() override { return mTaskType.load(); }
    void trySyncCacheState() override;
    void setNonBlockRange(int ignored, int kb) override;

    // For tests and reports.
    bool lockFree() const { return mLockFree.load(); }
    int64_t extendStart() const { return mExtendStart.load(); }
    MDLFileReadWrite* cacheFile() const { return mFile.load(); }

private:
    struct Pending {
        bool error = false;
        int errorKind = 0;
        long long errorValue = 0;
        long long errorOff = 0;
        bool exhausted = false;
        bool update = false;
        long long updateBytes = 0;
        long long updateWriteOff = 0;
    };

    void allocBufferLocked();
    void syncCacheStateDynamic(MDLFileReadWrite* file, int64_t pos);
    void releaseFileLocked();
    void flushStats(const std::shared_ptr<MDLTaskLog>& log);
    void notify(const Pending& pending);
    MDLFileReadWrite* obtainFile(bool create);
    std::shared_ptr<MDLTaskLog> log();

    MDLFileManager* mFileManager;
    MDLRingBufferPool* mPool;
    std::mutex mMutex;     // the state mutex
    std::mutex mHoleMutex; // the hole list, its scan start and the synced size
    std::mutex mLogMutex;  // mLog

    std::atomic<bool> mLockFree{true};
    std::atomic<bool> mDownloading{false};
    std::atomic<int64_t> mReadOff{-1};
    std::atomic<int64_t> mWriteOff{-1};
    std::atomic<int64_t> mDownOff{-1};
    std::atomic<int64_t> mDownEndOff{-1};
    int64_t mHoleScanStart = 0;
    int64_t mSyncedSize = 0;
    std::atomic<int64_t> mResourceSize{0};
    std::atomic<int64_t> mCacheLimit{-1};
    std::atomic<MDLBuffer*> mBuffer{nullptr};
    std::atomic<MDLFileReadWrite*> mFile{nullptr};
    std::atomic<bool> mFileDisabled{false};
    std::atomic<bool> mNoFileCache{false};
    std::atomic<int> mTaskType{-1};
    int mEncryptVersion = -1;
    std::string mFileKey;
    std::string mFilePath;
    std::atomic<MDLStorageListener*> mListener{nullptr};
    std::shared_ptr<MDLTaskLog> mLog;
    std::atomic<int> mNonBlockSet{0};
    std::atomic<int> mNonBlockKb{8192};
    std::atomic<int> mOverflow{0};
    std::atomic<int64_t> mExtendStart{-1};
    std::atomic<int64_t> mExtendFailOff{-1};
    bool mNoMemBuffer = false;
    std::atomic<int64_t> mFileReadBytes{0};
    std::atomic<int64_t> mFileWriteBytes{0};
    std::atomic<bool> mFileCorrupted{false};
    MDLHoleList mHoles;
    std::atomic<int> mSyncDynamic{0};
    std::atomic<int> mWaitDownload{0};
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
