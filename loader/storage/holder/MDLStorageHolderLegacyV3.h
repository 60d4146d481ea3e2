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

// The legacy holder whose play buffer is itself a window onto the cache
// file (an MDLFileRingBuffer of the non-block range with a small memory
// ring in front) when the non-block range is set and there is a cache file;
// a plain memory ring otherwise. There is no extend buffer and no
// write-error flag (state key 5 answers -1).
//
// One state mutex serialises everything; host notifications of the cache
// file and listener calls are made after it is released.
class MDLStorageHolderLegacyV3 : public MDLStorageHolder {
public:
    explicit MDLStorageHolderLegacyV3(MDLFileManager* fileManager = nullptr, MDLRingBufferPool* pool = nullptr);
    ~MDLStorageHolderLegacyV3() override;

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
    MDLFileReadWrite* cacheFile();
    int bufferType();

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
    void syncCacheStateLocked();
    void syncCacheStateDynamicLocked(int64_t pos);
    void releaseFileLocked();
    void flushStatsLocked();
    void notify(const Pending& pending);
    MDLFileReadWrite* obtainFile(bool create);

    MDLFileManager* mFileManager;
    MDLRingBufferPool* mPool;
    std::mutex mMutex;

    std::atomic<bool> mDownloading{false};
    int64_t mReadOff = -1;
    int64_t mWriteOff = -1;
    int64_t mDownOff = -1;
    int64_t mDownEndOff = -1;
    int64_t mHoleScanStart = 0;
    int64_t mSyncedSize = 0;
    std::atomic<int64_t> mResourceSize{0};
    int64_t mCacheLimit = -1;
    std::atomic<MDLBuffer*> mBuffer{nullptr};
    MDLFileReadWrite* mFile = nullptr;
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
    bool mNoMemBuffer = false;
    int64_t mFileReadBytes = 0;
    int64_t mFileWriteBytes = 0;
    std::atomic<bool> mFileCorrupted{false};
    MDLHoleList mHoles;
    int mSyncDynamic = 0;
    int mWaitDownload = 0;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
