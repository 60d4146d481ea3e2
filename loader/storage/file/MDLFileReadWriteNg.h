#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "loader/storage/file/MDLFileMeta.h"
#include "loader/storage/file/MDLFileReadWrite.h"

// The cache file the Ng file manager hands out. It keeps the contract of
// MDLFileReadWrite, but its ranges, sizes, modes and head data live in a
// shared MDLFileMeta saved as the meta file (after every successful write),
// and its disk I/O goes through a whole-file or block-file storage chosen
// per file. A block file keeps only a window of the resource and reports the
// blocks it evicted (HasDateEliminate, GetEliminateEndRange).
//
// A data file without a usable meta is truncated at open, and a meta that
// claims ranges of a missing or empty data file is emptied: the resource
// starts afresh rather than trusting either.
//
// Locking: the base object's mutex guards this object, its meta and its
// storage; the storage and the meta do not lock. Cache file, then registry
// entry. Host notifications are made after the mutex is released.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLWholeFileStorage;
class MDLStoMsgNotifyI;

class MDLFileReadWriteNg : public MDLFileReadWrite {
public:
    MDLFileReadWriteNg(const char* dataPath, const char* fileKey, std::shared_ptr<MDLFileMeta> meta,
                       int encryptVersion, int wholeContentEnabled, bool customDir, int memCacheCapacity,
                       int memoryOnly);
    ~MDLFileReadWriteNg() override;

    long read_l(uint8_t* dst, int64_t offset, long len) override;
    int read_by_upload_l(const SUpReadInfo& info, SUpReadResult& result) override;
    long readWithMemCache_l(uint8_t* dst, int64_t offset, long len) override;
    long write_l(const uint8_t* src, int64_t offset, long len) override;
    long seek_l(int64_t offset, int whence) override;
    int open_l() override;
    int close_l() override;
    int remove_l(bool unlink, bool ignored, bool dropRegistryEntry) override;
    int getIntValue_l(int key) override;
    void setInt64Value_l(int key, int64_t value) override;
    void tryToLoadFileDataToMem() override;
    long rewrite(const uint8_t* src, int64_t len) override;
    long flushMemcache() override;
    bool isNeedFlushIO() override;
    int isCacheCompleted() override;
    long copyTo(const char* path) override;
    void release() override;
    void setCacheFileMode(DeleteCacheFileMode mode) override;
    DeleteCacheFileMode getCacheFileMode() override;
    void setOriginalFileSize(int64_t size) override;
    int64_t getOriginalFileSize() override;
    int tryToNotifyIfCacheEnd_l(int code, char* info) override;
    char* getInfo_l() override;
    long getCacheFileSize() override;
    bool rename_l(const char* newDataPath) override;
    int getFileCacheType() override;
    void checkMemCache_l() override;
    void decryptFile() override;
    void encryptFile(int version) override;
    int GetDiskStoInfo(int64_t& holeBytes, int64_t& end) override;
    int queryDiskRanges(std::vector<MDLPairValue>& out) override;
    void SetBlockCrc(uint32_t count, const uint32_t* crcs) override;
    void SetFileType(uint8_t type) override;
    void SetFid(const uint8_t* fid, uint32_t length) override;
    void SetRc(std::string& rc) override;
    void SetTag(int tag) override;
    void UpdateReadPos(int64_t position) override;
    void SetDiskBlockFileCfg(int blockSize, int maxBlockCnt, int diskType, int limitMiB,
                             int chosenBlockSize) override;
    bool HasDateEliminate() override;
    void GetEliminateEndRange(MDLPairValue& range) override;
    void UpdateFileCacheInfo() override;
    bool openMemCache_l(int64_t offset, int size) override;
    int64_t queryCacheEnd(int64_t offset) override;

    // Disk bytes at the offset, without the memory cache; status as the storage's.
    virtual long readInternal(uint8_t* dst, int64_t offset, long len, int& status);
    // Bytes written through the storage; the meta is saved when allowed.
    virtual long addBuffer(const uint8_t* src, int64_t offset, int64_t len, bool nodeSaveAllowed);

    std::shared_ptr<MDLFileMeta> GetFileMeta() { return mFileMeta; }
    void SetMsgNotifyI(MDLStoMsgNotifyI* notify);
    // Fixes the storage type (1 whole, 2 block) when the meta has none; 0, or
    // -1 when refused (a block file never becomes a whole file).
    int SetDiskTypeAndRang(FileStorageType type, int64_t offset, int64_t length);
    // Moves the data file and its meta into another directory; 0 or -1.
    int TryChangePath(const std::string& newDir, int dirIndex);
    void InitFileStorage();
    void flushNodeFile();
    // The information text (new[]) and its cache end.
    char* getInfo(int64_t& cacheEnd);
    // The storage kind in use: 0 none, 1 whole, 2 block.
    int storageKind();

private:
    int openInternal();
    void closeInternal();
    void initFileStorageLocked();
    void flushNodeFileLocked();
    void initEncryptInfo();
    void emptyMeta();
    void chooseStorageType(int64_t size);
    int64_t cacheEndLocked(int64_t offset);
    std::string infoLocked(int64_t& cacheEnd);
    void updateFileCacheInfoLocked();
    void loadWholeContentLocked();
    long writeLocked(const uint8_t* src, int64_t offset, long len, bool& completed, std::string& info,
                     std::vector<std::pair<int, std::string>>& notices);
    std::string dataPath() const { return mDataPath ? mDataPath : ""; }

    std::shared_ptr<MDLFileMeta> mFileMeta;
    std::unique_ptr<MDLWholeFileStorage> mStorage;
    MDLStoMsgNotifyI* mMsgNotify = nullptr;
    std::atomic<bool> mEliminated{false};
    int32_t mCfgBlockSize = 2097152;
    int32_t mCfgMaxBlockCnt = 5;
    int32_t mCfgDiskType = 0;
    int32_t mCfgLimitMiB = 50;
    int32_t mCfgChosenBlockSize = 0;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
