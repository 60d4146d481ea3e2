#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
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

// The default storage holder: the task's cache file, a memory ring in front
// of it for play tasks (a dummy buffer for the others) and, for play tasks,
// a "file extend buffer": bytes that do not fit the ring go to the cache
// file up to the non-block range beyond the read position. Reads come from
// the file where it holds the data, from the ring otherwise, and from the
// file again beyond the start of the extend buffer.
//
// One state mutex serialises the writer, the reader and the task's calls;
// cache-file writes of writeAt happen under it, and the host notifications
// they raise are made after it is released. The flags and sizes that the
// queries read without the mutex are atomic. Listener calls come after the
// mutex is released.
//
// A play task's ring also lends room to a receiver (reserveWrite): filled
// bytes are readable at once and reach the cache file when commitWrites
// writes them, in blocks of 1 MiB with the mutex released; their room is
// free only after both. Read bytes may wait for the file up to 3 MiB beyond
// the ring's capacity (its write-behind depth), so a file writer that lags
// holds the receiver back only past that. Every reset or close of the
// ring, and the release, writes them first, so the file gets every byte the
// holder took. The file stays with the holder while such a write runs.
class MDLStorageHolderLegacy : public MDLStorageHolder {
public:
    // Null arguments: the process's file manager and ring-buffer pool.
    explicit MDLStorageHolderLegacy(MDLFileManager* fileManager = nullptr, MDLRingBufferPool* pool = nullptr);
    ~MDLStorageHolderLegacy() override;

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
    void configFileExtBuffer(long long bytes) override;
    MDLWriteSpan reserveWrite(long long off, int maxLen) override;
    int fillWrite(const MDLWriteSpan& span, int len) override;
    int commitWrites(long long* end) override;

    // For tests and reports.
    int64_t extendStart() const { return mExtendStart.load(); }
    int nonBlockKb() const { return mNonBlockKb.load(); }
    MDLFileReadWrite* cacheFile();
    std::vector<MDLPairValue> holes();
    // Tests: called by a ring read while it copies its bytes with the mutex
    // released (writers may go on meanwhile). Set before reads start.
    void setReadCopyHook(std::function<void()> hook) { mReadCopyHook = std::move(hook); }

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

    int64_t findNextCachePosition(int64_t off);
    void allocBufferLocked();
    void syncCacheStateLocked();
    void syncCacheStateDynamicLocked(int64_t pos);
    void releaseFileLocked(std::unique_lock<std::mutex>& lock);
    bool fileWritableLocked() const;
    MDLWriteSpan reserveWriteOnce(long long off, int maxLen);
    // Writes a block of the ring's unwritten bytes to the cache file, with
    // `lock` (on mMutex) released meanwhile when unlockForWrite; the count.
    // Called with mCommitMutex and `lock` held.
    int writeUnwritten(std::unique_lock<std::mutex>& lock, bool unlockForWrite, long long* end);
    // Writes them all; on return none is left and `lock` is held.
    void writeAllUnwritten(std::unique_lock<std::mutex>& lock);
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
    // A writer found no room (a short writeAt or a refused reserveWrite)
    // since the last read that reported room: the next read that takes
    // bytes reports it (bufferUpdate), whenever the writer looked.
    bool mRoomWanted = false;
    std::function<void()> mReadCopyHook;
    std::atomic<int64_t> mExtendStart{-1};
    int64_t mExtendFailOff = -1;
    bool mNoMemBuffer = false;
    bool mPreloadTask = false; // a preload's task: a precise preload's demuxer may read its header
    int64_t mFileReadBytes = 0;
    int64_t mFileReadMs = 0;
    int64_t mFileWriteBytes = 0;
    int64_t mFileWriteMs = 0;
    std::atomic<bool> mFileCorrupted{false};
    MDLHoleList mHoles;
    int mSyncDynamic = 0;
    int mWaitDownload = 0;
    int mRequestType = 0;
    int mSrcType = -1;
    int mBlockSize = 0;
    std::atomic<bool> mWriteError{false};
    std::atomic<bool> mNotCached{false}; // a cache file was wanted and could not be had or written
    // Serialises the writers of unwritten ring bytes; taken before mMutex.
    std::mutex mCommitMutex;
    // Writes to the file with the mutex released.
    int mFileBusy = 0;
    std::condition_variable mFileIdle;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
