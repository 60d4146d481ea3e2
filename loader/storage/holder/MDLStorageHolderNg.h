#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "loader/storage/cache/MDLStoCache.h"
#include "loader/storage/holder/MDLStorageHolder.h"

// The holder of the storage manager's path: a per-task view onto a storage
// cache that may be shared by every task of the same file key. It owns no
// bytes; it keeps the task's positions and download ranges, lets a play task
// download only a sliding window beyond its read offset, and answers the
// cache's questions (flush, keep, pre-read) as an owner.
//
// Threads: writeAt on the downloader's thread, readAt on the reader's, the
// rest on the task's queue thread, the owner callbacks on the storage worker.
// Positions and flags are atomics; no holder lock is held while calling the
// cache, except the listener mutex around listener calls.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLTaskLog;

class MDLStorageHolderNg : public MDLStorageHolder, public MDLStoCacheOwner {
public:
    MDLStorageHolderNg(std::shared_ptr<MDLStoCache> cache, int taskType, unsigned long long taskId);
    ~MDLStorageHolderNg() override;
    MDLStorageHolderNg(const MDLStorageHolderNg&) = delete;
    MDLStorageHolderNg& operator=(const MDLStorageHolderNg&) = delete;

    // MDLStorageState
    int64_t queryStorageStateI(MDLStorageStateKey key, const char* extra) override;
    char* queryStorageStateS(MDLStorageStateKey, const char*) override { return nullptr; }
    int64_t getResourceSize() override;
    void setResourceSize(long long size) override { setFileSize(size); }
    int64_t findNextEmptyPosition(long long off) override;
    MDLPairValue findNextHoleFrom(long long off) override;
    int64_t getResourceDescription(long long) override { return 0; }
    char* queryResourceInfo(int what) override;
    int queryDiskRanges(std::vector<MDLPairValue>& out) override;

    // MDLStorageHolder
    int writeAt(unsigned char* buf, unsigned long len, long long off) override;
    int readAt(unsigned char* buf, unsigned long len, long long off) override;
    void init(const MDLTaskConfig& config) override;
    void release() override;
    void seek(long long off, int reset) override;
    void setListener(MDLStorageListener* listener) override;
    void startDownload(long long start, long long end) override;
    void stopDownload() override;
    void setFileSize(long long size) override;
    void disableFileCache() override {}
    void enableFileCache() override {}
    void setLog(std::shared_ptr<MDLTaskLog> log) override;
    void cacheCorrupted() override;
    void tryNotifyCacheEnd() override;
    int getTaskType() override { return mTaskType; }
    void trySyncCacheState() override {}
    void setNonBlockRange(int ignored, int kb) override;
    void configFileExtBuffer(long long) override {}
    void setStoSaveDiskCtrl(std::shared_ptr<StoSaveDiskCtrl> ctrl) override;
    void getDownAdnWriteStat(long long& down, long long& written) override;
    bool getValidators(std::string& etag, std::string& lastModified) override;
    void setValidators(const std::string& etag, const std::string& lastModified) override;
    bool dropCachedResource() override;

    // MDLStoCacheOwner
    void onEvent(StoEventType event) override;
    int getPreReadWin(int64_t& start, int& len) override;
    int updateStoCtrlOfFlush(MDLStoCacheCtrlCtx& ctx) override;
    int updateStoCtrlOfCache(MDLStoCacheCtrlCtx& ctx) override;
    void updateWriteDiskSize(int64_t off, int64_t bytes) override;

    // Inspection.
    int64_t slideWin() const { return mSlideWin.load(); }
    int64_t readOff() const { return mReadOff.load(); }
    int64_t writeOff() const { return mWriteOff.load(); }
    int64_t checkPos() const { return mCheckPos.load(); }
    bool writeBlocked() const { return mWriteBlocked.load(); }
    int preReadWin() const { return mPreReadWin.load(); }
    const std::shared_ptr<MDLStoCache>& cache() const { return mSto; }
    // For tests: the play window's settings.
    void setWindowForTest(int64_t slideWin, int freeMode, int lowAt, int64_t urgencyRange);

private:
    int64_t freeSize();
    int64_t updateWriteOff(int64_t pos);
    void updateDoneRanges();
    void consumed(int64_t off, int64_t end);
    bool rateLimited(std::atomic<int64_t>& last);
    static int64_t nowMs();

    const unsigned long long mTaskId;
    const int mTaskType;
    std::atomic<int64_t> mSlideWin{1048576};
    std::atomic<int> mPreReadWin{1048576};
    std::atomic<int> mKeepHead{0};
    std::atomic<int> mKeepPlayed{0};
    std::atomic<int64_t> mCacheLimit{0};
    std::atomic<int64_t> mReadOff{0};
    std::atomic<int64_t> mReadTotal{0};
    std::atomic<int64_t> mDownTotal{0};
    std::shared_ptr<MDLStoCache> mSto;
    std::mutex mOffsetMutex;
    std::mutex mListenerMutex;
    MDLStorageListener* mListener = nullptr;
    std::mutex mLogMutex;
    std::shared_ptr<MDLTaskLog> mLog;
    std::atomic<int64_t> mWriteOff{0};
    std::atomic<int64_t> mWriteEnd{0};
    std::atomic<bool> mWriteBlocked{false};
    std::atomic<bool> mReadFailed{false};
    std::atomic<int64_t> mWriteTimeMs{0};
    std::atomic<int64_t> mReadTimeMs{0};
    std::mutex mDoneMutex;
    std::map<int64_t, int64_t> mDoneRanges;
    std::atomic<int64_t> mRangeStart{-1};
    std::atomic<int64_t> mRangeEnd{-1};
    std::atomic<int64_t> mCheckPos{-1};
    std::atomic<int64_t> mLastWriteEnd{-1};
    std::atomic<bool> mSeeking{true};
    std::atomic<bool> mDownloading{false};
    std::atomic<int> mCacheQueryCnt{0}, mCacheYesCnt{0}, mFlushQueryCnt{0}, mFlushYesCnt{0};
    std::atomic<int64_t> mRefusedCount{0};
    std::atomic<int> mFreeMode{3};
    std::atomic<int> mLowAt{1};
    std::atomic<int64_t> mUrgencyRange{4194304};
    std::atomic<int> mSaveDiskMode{0};
    std::atomic<int> mSaveCtrlMode{0};
    int64_t mSaveStart = -1; // under the offset mutex
    int64_t mSaveLen = -1;
    std::atomic<int64_t> mDiskWritten{0};
    std::atomic<int64_t> mCfgOff{0};
    std::atomic<int64_t> mCfgEndOff{0};
    std::atomic<int64_t> mLastReadFailLog{0};
    std::atomic<int64_t> mLastFlushLog{0};
    std::atomic<int64_t> mLastCacheLog{0};
    std::atomic<int64_t> mOwnBytes{0};
    std::atomic<int64_t> mCacheBytes{0};
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
