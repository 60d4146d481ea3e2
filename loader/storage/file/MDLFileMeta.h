#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "loader/storage/file/MDLRange.h"

// The in-memory meta data of a cached resource, saved as the meta file (the
// node-file layout with "ecdt", "bfei" and "sbfi" boxes): ranges on disk,
// sizes, modes, the file key, head data and, for files kept in blocks, the
// block slots of the data file. Not locked: the cache file that owns it uses
// it under its own mutex.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

struct StorageFileStat;
class MDLStorageStatistics;

enum FileStorageType : uint32_t { kStorageUnknown = 0, kStorageWholeFile = 1, kStorageBlockFile = 2 };
enum StorageTagType : int { kStorageTagNone = 0 };

// One block slot of the data file. A free slot has the header -1, -1, 0, 0.
struct BlockMeta {
    int32_t blockIndex = -1; // resource block held by the slot
    int32_t slotIndex = -1;
    int32_t third = 0; // kept as read
    int32_t rangeCount = 0;
    MDLBlockRange ranges; // offsets relative to the block start

    bool isFree() const { return ranges.GetRangeCnt() == 0; }
    void reset();
};

class MDLFileMeta {
public:
    // Most block slots a meta file may declare.
    static constexpr uint32_t kMaxBlockSlots = 65536;
    // Largest meta file read.
    static constexpr int64_t kMaxMetaFileSize = 64 << 20;

    explicit MDLFileMeta(const std::string& dataPath = std::string(), const std::string& fileKey = std::string());
    virtual ~MDLFileMeta();
    MDLFileMeta(const MDLFileMeta&) = delete;
    MDLFileMeta& operator=(const MDLFileMeta&) = delete;

    // Writes the meta file (truncated first); false and the file removed on a
    // failure after it was opened; refused once unlinked.
    virtual bool SaveToDisk();
    virtual void ResetFileMeta();
    virtual bool GetLoadSucc() const { return mLoadSucc; }
    virtual bool HaveValidRange() const { return mRange.HaveValidRange(); }
    virtual void SetBlockCrc(uint32_t count, const uint32_t* crcs);
    virtual void SetFid(const uint8_t* fid, uint32_t length);
    virtual void SetTag(StorageTagType) {}
    virtual int GetTag() const { return 0; }
    virtual bool HaveCrc() const { return !mBlockCrc.empty(); }
    virtual void SetRc(std::string&) {}
    virtual int IsBlockDateVerified(int) const { return 0; }
    virtual void SetBlockDateVerified(int) {}
    virtual int VerifyBlockDate(int, uint32_t) { return 0; }
    virtual int GetBlockCrc(int, uint32_t&) { return 0; }
    virtual void NeedFileBitmap() {}
    virtual int GetFileBitmapLen() const { return 0; }
    virtual int GetFileBitmap(int, uint8_t*) { return 0; }
    virtual void SetDiskCanSaveRange(int64_t, int64_t) {}
    virtual int ChangeFileStorageType(FileStorageType) { return 0; }
    virtual int CanChangeBlockFileToWholeFile() const { return 0; }
    virtual std::pair<std::string, std::string> GetFileInfo(const std::string&) const { return {}; }
    virtual void SetDwonloadComplete(bool) {}
    virtual int IsFileComplete() const { return -1; }
    virtual int IsHasRc() const { return -1; }
    virtual int IsHasRid() const { return -1; }
    // The whole "bfei" box, box header included, into the buffer (at least
    // 52 + 4 × n bytes); its length.
    virtual int SaveMetaInfoExtBox(uint8_t* buffer);
    // Reads a "bfei" payload; the bytes used (44 + 4 × n), or -1.
    virtual int ParseMetaInfoExtBox(const uint8_t* payload, int length);
    virtual void CalcFileComplete() {}

    // Loads the meta file of the data path (or its legacy name); on a
    // failure the meta is left empty. A missing file leaves it untouched.
    bool LoadFromDisk(const std::string& dataPath);
    static std::string GenerateMetaPath(const std::string& dataPath) { return dataPath + "nodeconf"; }
    static std::string GenerateLeagcyMetaPath(const std::string& dataPath) { return dataPath + ".nodeconf"; }
    const std::string& GetMetaFilePath() const { return mMetaPath; }
    uint32_t GetMetaFileSize() const { return mMetaFileSize; }
    int GetLoadTimeMs() const { return mLoadTimeMs; }

    int ReName(const std::string& newDataPath);
    int RemoveFile();
    int UnLinkFile();
    bool IsUnlinked() const { return mUnlinked; }
    void ResetMetaFileZero();

    void SetFileKey(const std::string& key) { mFileKey = key; }
    const std::string& GetFileKey() const { return mFileKey; }
    void SetOriginalFileSize(int64_t size) {
        if (mOriginalSize <= 0) mOriginalSize = size;
    }
    int64_t GetOriginalFileSize() const { return mOriginalSize; }
    void SetBoxEncryptVersoin(int32_t version) { mBoxEncryptVersion = version; }
    int32_t GetBoxEncryptVersoin() const { return mBoxEncryptVersion; }
    void SetCacheType(uint32_t type) { mCacheType = type; }
    uint32_t GetCacheType() const { return mCacheType; }
    void SetCacheMode(uint32_t mode) { mCacheMode = mode; }
    uint32_t GetCacheMode() const { return mCacheMode; }
    void SetBlockSize(uint32_t size) {
        if (size != 0 && mBlockSize == 0) mBlockSize = size;
    }
    uint32_t GetBlockSize() const { return mBlockSize; }
    void SetMaxBlockCnt(uint32_t count) {
        if (count != 0 && mMaxBlockCnt == 0) mMaxBlockCnt = count;
    }
    uint32_t GetMaxBlockCnt() const { return mMaxBlockCnt; }
    void SetFileType(uint8_t type) { mFileType = type; }
    uint32_t GetFileType() const { return mFileType; }
    const uint8_t* GetFid() const { return mFid; }
    const std::vector<uint32_t>& GetBlockCrcs() const { return mBlockCrc; }
    void SetFileStorageType(FileStorageType type);
    FileStorageType GetFileStorageType() const { return mFileStorageType; }

    bool AddRange(int64_t offset, int64_t length) { return mRange.AddRange(offset, length); }
    bool DelRange(int64_t offset, int64_t length) { return mRange.DelRange(offset, length); }
    bool DelAllRanges() {
        mRange.FreeRangeList();
        return true;
    }
    int64_t GetContinueLength(int64_t offset) const { return mRange.GetContinueLength(offset); }
    int64_t GetNextUnConnRangePos(int64_t offset) const { return mRange.GetNextUnConnRangePos(offset); }
    void AdjustRanges(std::vector<MDLPairValue>& out) const { mRange.AdjustRanges(out); }
    // Appends (offset, length) pairs; -1 when the vector is then empty.
    int queryDiskRanges(std::vector<MDLPairValue>& out) const;
    int GetDiskStoInfo(const std::string& dataPath, int64_t& holeBytes, int64_t& end) const;
    const MDLFileRange& ranges() const { return mRange; }

    // Block slots; slot index or -1.
    int AddBlockRange(int blockIndex, int offsetInBlock, int length);
    int DelBlockRange(int blockIndex, int offsetInBlock, int length);
    int DelBlock(int blockIndex);
    int GetBlockIndexSto(int blockIndex) const;
    bool BlockExist(int blockIndex) const { return mOriIndex2StoIndex.count(blockIndex) != 0; }
    bool HasAvailableBlock() const { return mOriIndex2StoIndex.size() < mMaxBlockCnt; }
    int GetAvailableBlock() const;
    const std::map<int, int>& GetOriIndex2StoIndex() const { return mOriIndex2StoIndex; }
    const std::vector<std::unique_ptr<BlockMeta>>& GetBlocks() const { return mBlocks; }
    void ResetBlockMeta();

    // Head data.
    uint8_t* InitProtecedData(int size);
    int ReadProtecedData(uint8_t* dst, int offset, int n) const;
    bool NeedReadProtecedData(int64_t offset) const { return offset >= 0 && offset < mProtectedDataSize; }
    bool HasProtecedData() const { return mProtectedDataSize > 0; }
    int GetProtectedDataSize() const { return mProtectedDataSize; }
    const uint8_t* GetProtectedData() const { return mProtectedData.empty() ? nullptr : mProtectedData.data(); }
    void ResetProtecedData();

    void ResetRangeInfo();

    void setFileStat(std::shared_ptr<StorageFileStat> stat) { mFileStat = std::move(stat); }
    void setStorageStat(std::shared_ptr<MDLStorageStatistics> stat) { mStorageStat = std::move(stat); }

private:
    bool ParseFileMeta(const uint8_t* buffer, uint64_t size, bool header40);
    bool parseBlockSlot(const uint8_t* payload, uint64_t length);
    void setMetaError(int32_t code);
    void ensureSlots();

    bool mLoadSucc = false;
    bool mUnlinked = false;
    std::string mMetaPath;
    uint32_t mMetaFileSize = 0;
    std::string mFileKey;
    int64_t mOriginalSize = 0;
    int32_t mBoxEncryptVersion = 0;
    uint32_t mCacheType = 0;
    uint32_t mCacheMode = 0;
    uint32_t mReserved0 = 0;
    uint32_t mFileType = 0;
    FileStorageType mFileStorageType = kStorageUnknown;
    uint32_t mBlockSize = 0;
    uint32_t mMaxBlockCnt = 0;
    uint8_t mFid[16] = {};
    uint32_t mReserved9 = 0;
    MDLFileRange mRange;
    std::vector<std::unique_ptr<BlockMeta>> mBlocks;
    std::map<int, int> mOriIndex2StoIndex;
    int32_t mProtectedDataSize = 0;
    std::vector<uint8_t> mProtectedData;
    std::vector<uint32_t> mBlockCrc;
    int mLoadTimeMs = 0;
    std::shared_ptr<StorageFileStat> mFileStat;
    std::shared_ptr<MDLStorageStatistics> mStorageStat;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
