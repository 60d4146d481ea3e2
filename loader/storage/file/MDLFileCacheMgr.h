#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "loader/core/MDLValue.h"

// The registry of cached files: answers sizes, cache ends and info texts
// without opening the files. Lock order: a cache file's mutex, then its
// entry's mutexes; nothing takes a cache file's mutex while holding an
// entry's.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

// One file key's entry, shared by the registry, the file manager that made it
// and every open cache file of the key.
class SFileCache {
public:
    SFileCache(const std::string& fileKey, const std::string& filePath);

    const std::string& fileKey() const { return mFileKey; }
    const std::string& filePath() const { return mFilePath; }

    // For offset 0 the stored cache end (no lock); otherwise the end of the
    // run of touching ranges from the one holding the offset, or the offset.
    int64_t QuickGetCacheEnd(int64_t offset);
    void UpdateDiskEmptyHoleInfo(int64_t holeBytes, int64_t diskEnd);
    // 0 and both values when both are known (0 or more); -1 otherwise.
    int GetDiskEmptyHoleInfo(int64_t& holeBytes, int64_t& diskEnd);
    // Nothing for a negative size or the stored one.
    void SetOriginalFileSize(int64_t size);
    int64_t originalSize() const { return mOriginalSize.load(std::memory_order_acquire); }
    void setCacheEnd(int64_t end) { mCacheEnd.store(end, std::memory_order_release); }
    int64_t cacheEnd() const { return mCacheEnd.load(std::memory_order_acquire); }
    // "cacheEnd,originalSize,key,path"; cacheEnd is set to the value used.
    std::string GetCacheInfoStr(int64_t& cacheEnd);
    // Overwrites the (offset, end) pairs.
    template <class Fill>
    void updateRanges(Fill fill) {
        std::lock_guard<std::mutex> lock(mRangeMutex);
        fill(mRanges);
    }
    std::vector<MDLPairValue> ranges();

private:
    const std::string mFileKey;
    const std::string mFilePath;
    std::atomic<int64_t> mCacheEnd{0};
    std::atomic<int64_t> mOriginalSize{0};
    std::mutex mRangeMutex;
    std::vector<MDLPairValue> mRanges; // (offset, end), ascending
    int64_t mHoleBytes = -1;
    int64_t mDiskEnd = -1;
    std::mutex mInfoMutex;
    std::string mInfoSuffix; // "size,key,path"
};

class CFileCacheMgr {
public:
    // Above 0, removing an entry by path also removes its disk-index pair.
    explicit CFileCacheMgr(int saveDiskStMode = 0);

    std::shared_ptr<SFileCache> GetFileCache(const std::string& key);
    // Only when the entry's data path is exactly `path`.
    std::shared_ptr<SFileCache> GetFileCache(const std::string& key, const std::string& path);
    // When dirPath is empty or the entry's data path begins with it.
    std::shared_ptr<SFileCache> GetFileCacheWithDirPath(const std::string& key, const std::string& dirPath);
    void AddFileCache(const std::string& key, std::shared_ptr<SFileCache> entry);
    void DelFileCache(const std::string& key);
    // See the implementation for the rule. 0.
    int DelFileCache(const std::string& key, const std::string& path);
    int DelFileCache(const char* key, const char* path);
    void AddDiskFile(const std::string& key, const std::string& path);
    void AddDiskFile(const char* key, const char* path);
    bool DiskFileExist(const std::string& key, const std::string& dirPath);
    void DelDiskFile(const std::string& key, const std::string& path);
    void PrintLog() {}

private:
    const int mSaveDiskStMode;
    std::mutex mMutex;
    std::unordered_map<std::string, std::shared_ptr<SFileCache>> mFileCaches;
    std::multimap<std::string, std::string> mDiskFiles;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
