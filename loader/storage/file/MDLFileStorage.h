#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

// The disk I/O of an Ng cache file. MDLWholeFileStorage keeps the resource
// in the data file at its own offsets; MDLBlockFileStorage keeps a window of
// fixed-size blocks, each in any of a fixed number of slots of the data file,
// and evicts a block when every slot is taken. Both record a write in the
// meta's ranges before the bytes reach the disk and take the range back
// when the write fails or stores less than asked, so the meta never claims
// bytes that are not on disk.
//
// Not locked: the owning cache file calls a storage only under its own mutex.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLFileMeta;
class MDLStorageStatistics;
struct StorageFileStat;

struct SUpReadInfo {
    uint8_t* dst = nullptr;
    int64_t offset = 0;
    int32_t length = 0;
    bool flag = false;
};

struct SUpReadResult {
    uint32_t crc = 0;
    bool verified = false;
};

// Optional listener for storage events; nothing in the loader installs one.
class MDLStoMsgNotifyI {
public:
    virtual ~MDLStoMsgNotifyI();
    // 1 data file created, 2 removed, 4 resource completed.
    virtual void onStoEvent(const char* fileKey, int event) = 0;
    // A block whose check failed.
    virtual void onBlockVerifyFail(const char* fileKey, int blockIndex) = 0;
};

class MDLWholeFileStorage {
public:
    // Status values of Read and UploadRead.
    enum Status : int { kOk = 0, kVerifyFail = 1, kNoData = 3, kNotOpen = 5, kNoCrc = 6 };

    explicit MDLWholeFileStorage(std::shared_ptr<MDLFileMeta> meta);
    virtual ~MDLWholeFileStorage();
    MDLWholeFileStorage(const MDLWholeFileStorage&) = delete;
    MDLWholeFileStorage& operator=(const MDLWholeFileStorage&) = delete;

    // Bytes read from the data file (one cached run at most).
    virtual long Read(uint8_t* dst, int64_t offset, long len, int& status);
    virtual int UploadRead(const SUpReadInfo& info, SUpReadResult& result);
    // Bytes written; negative on failure; 0 when a block file dropped the piece.
    virtual int64_t Write(const uint8_t* src, int64_t offset, int64_t len, bool& eliminated);
    virtual void UpdateReadPos(int64_t position) { (void)position; }
    virtual bool TransToWholeFile(int64_t dataFileSize) {
        (void)dataFileSize;
        return true;
    }
    virtual long ReadBlockFromDisk(uint8_t* dst, int blockIndex, uint32_t blockSize, int64_t len);

    void setFd(int fd) { mFd = fd; }
    int fd() const { return mFd; }
    void setSlowIoMs(uint32_t ms) { mSlowIoMs = ms; }
    void setFileStat(std::shared_ptr<StorageFileStat> stat) { mFileStat = std::move(stat); }
    void setStorageStat(std::shared_ptr<MDLStorageStatistics> stat) { mStorageStat = std::move(stat); }
    void setMsgNotify(MDLStoMsgNotifyI* notify) { mMsgNotify = notify; }
    // The range most recently evicted (block files); -1, -1 when none.
    int64_t eliminateStart() const { return mEliminateStart; }
    int64_t eliminateEnd() const { return mEliminateEnd; }

    // File operations on paths. Created files are 0600, opened without
    // following a symbolic link.
    static int OpenFile(const std::string& path);
    static int CreatFile(const std::string& path);
    static int RemoveFile(const std::string& path);
    static int UnlinkFile(const std::string& path);
    static void CloseFile(int fd);
    static int64_t GetFileSize(const std::string& path);
    static int ReName(const std::string& from, const std::string& to);
    static int Truncate(const std::string& path, int64_t length);

protected:
    void setDiskError(int32_t code);
    void countSeekFailure();
    void countReadFailure();
    void countWriteFailure();
    // Counts one disk read of `bytes` (negative: failed) that began at startMs.
    void countRead(long bytes, int64_t startMs);
    void countWrite(int64_t bytes, int64_t startMs);
    // Positioned transfer through lseek and one read or write call; the
    // bytes moved, or -1 with `seekFailed` telling where it failed.
    long readAt(uint8_t* dst, int64_t position, long len, bool& seekFailed);
    long writeAt(const uint8_t* src, int64_t position, long len, bool& seekFailed);

    int mFd = -1;
    std::shared_ptr<MDLFileMeta> mFileMeta;
    uint32_t mSlowIoMs = 10;
    std::shared_ptr<StorageFileStat> mFileStat;
    std::shared_ptr<MDLStorageStatistics> mStorageStat;
    std::set<int> mVerifyFailBlocks;
    MDLStoMsgNotifyI* mMsgNotify = nullptr;
    int64_t mEliminateStart = -1;
    int64_t mEliminateEnd = -1;
};

class MDLBlockFileStorage : public MDLWholeFileStorage {
public:
    explicit MDLBlockFileStorage(std::shared_ptr<MDLFileMeta> meta);

    long Read(uint8_t* dst, int64_t offset, long len, int& status) override;
    int64_t Write(const uint8_t* src, int64_t offset, int64_t len, bool& eliminated) override;
    void UpdateReadPos(int64_t position) override;
    // Refused: a block file never becomes a whole file here.
    bool TransToWholeFile(int64_t dataFileSize) override;
    long ReadBlockFromDisk(uint8_t* dst, int blockIndex, uint32_t blockSize, int64_t len) override;

    int64_t readPos() const { return mReadPos; }

private:
    long ReadFromDisk(uint8_t* dst, int blockIndex, uint32_t blockSize, int64_t offsetInBlock, int64_t size);
    int64_t WriteToDisk(const uint8_t* src, int blockIndex, uint32_t blockSize, int64_t offsetInBlock, int64_t size,
                        bool& eliminated);
    bool EliminateBlock(int newBlock);

    int64_t mReadPos = 0;
};

// A small process-wide pool of 2 MiB buffers for block-sized work.
class StoBlockCachePool {
public:
    static constexpr size_t kBufferSize = 2097152;
    static constexpr size_t kMaxFree = 3;

    static StoBlockCachePool* GetInstance();
    StoBlockCachePool() = default;
    ~StoBlockCachePool();
    StoBlockCachePool(const StoBlockCachePool&) = delete;
    StoBlockCachePool& operator=(const StoBlockCachePool&) = delete;

    // kBufferSize bytes (new[]), from the free list or new.
    uint8_t* GetBlockBuffer();
    // Kept while fewer than kMaxFree are free, else freed; null is ignored.
    void RecycleBlockBuffer(uint8_t* buffer);
    void FreeAll();
    size_t freeCount();

private:
    std::mutex mMutex;
    std::list<uint8_t*> mFree;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
