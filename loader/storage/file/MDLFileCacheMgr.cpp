/*
 * Keeps facts about cached files in memory, so that a question about one costs a map lookup
 * instead of a disk read. A lookup holds the registry mutex only long enough to copy a shared_ptr,
 * so an entry taken out of the map stays usable for whoever already has it. Inside an entry, one
 * mutex covers the ranges and hole numbers and another the info text, while the cache end and
 * original size are atomics. The registry also holds a separate index of key and path pairs under
 * its own mutex, where a key may have several paths.
 */
#include "loader/storage/file/MDLFileCacheMgr.h"

#include "loader/storage/MDLStorageFunctions.h"
#include "loader/storage/file/MDLStorageConfig.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {
// The size test rejects a path shorter than the prefix; an empty prefix matches every path.
bool startsWith(const std::string& path, const std::string& prefix) {
    return path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}
} // namespace

SFileCache::SFileCache(const std::string& fileKey, const std::string& filePath)
    : mFileKey(fileKey), mFilePath(filePath) {}

int64_t SFileCache::QuickGetCacheEnd(int64_t offset) {
    // This value comes from setCacheEnd and is not derived from mRanges, so the two agree only if
    // the caller updates both.
    if (offset == 0) return mCacheEnd.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> lock(mRangeMutex);
    // Ends are exclusive. With ranges (0,100), (100,250) and (300,400), offset 50 lands in the
    // first and the loop below extends the answer to 250, while offset 250 lies in no range and is
    // returned as it is.
    size_t i = 0;
    while (i < mRanges.size() && !(mRanges[i].first <= offset && offset < mRanges[i].second)) ++i;
    if (i == mRanges.size()) return offset;
    int64_t end = mRanges[i].second;
    for (++i; i < mRanges.size() && mRanges[i].first == end; ++i) end = mRanges[i].second;
    return end;
}

void SFileCache::UpdateDiskEmptyHoleInfo(int64_t holeBytes, int64_t diskEnd) {
    // Both numbers change under one lock, so a reader can't combine the values of two updates.
    std::lock_guard<std::mutex> lock(mRangeMutex);
    mHoleBytes = holeBytes;
    mDiskEnd = diskEnd;
}

int SFileCache::GetDiskEmptyHoleInfo(int64_t& holeBytes, int64_t& diskEnd) {
    std::lock_guard<std::mutex> lock(mRangeMutex);
    // Both start at -1, so this fails until an update has supplied them; the caller's variables
    // are then left untouched.
    if (mHoleBytes < 0 || mDiskEnd < 0) return -1;
    holeBytes = mHoleBytes;
    diskEnd = mDiskEnd;
    return 0;
}

std::vector<MDLPairValue> SFileCache::ranges() {
    std::lock_guard<std::mutex> lock(mRangeMutex);
    return mRanges;
}

void SFileCache::SetOriginalFileSize(int64_t size) {
    // The size starts at 0, so a first call with 0 stops here and leaves the suffix unbuilt;
    // GetCacheInfoStr then puts the text together itself.
    if (size < 0 || size == mOriginalSize.load(std::memory_order_acquire)) return;
    mOriginalSize.store(size, std::memory_order_release);
    if (mFileKey.empty() || mFilePath.empty()) return;
    std::lock_guard<std::mutex> lock(mInfoMutex);
    mInfoSuffix = std::to_string(size) + "," + mFileKey + "," + mFilePath;
}

std::string SFileCache::GetCacheInfoStr(int64_t& cacheEnd) {
    std::lock_guard<std::mutex> lock(mInfoMutex);
    cacheEnd = mCacheEnd.load(std::memory_order_acquire);
    MDLConfigCenter& config = storageConfig();
    // mInfoMutex is held during getBufferedSize and is not recursive, so nothing reached from that
    // call may ask this same entry for its info text or set its size.
    if (config.sto_fix_cache_size_miss.get() == 2 && config.sto_fix_cinfo_dead_lock.get() == 0) {
        cacheEnd += getBufferedSize(mFileKey.c_str(), cacheEnd);
    }
    // With cache end 200, size 1000, key k and path /d/f, the suffix is "1000,k,/d/f" and the
    // result "200,1000,k,/d/f".
    if (!mInfoSuffix.empty()) return std::to_string(cacheEnd) + "," + mInfoSuffix;
    if (mFileKey.empty() || mFilePath.empty()) return std::string();
    return std::to_string(cacheEnd) + "," + std::to_string(mOriginalSize.load(std::memory_order_acquire)) + "," +
           mFileKey + "," + mFilePath;
}

CFileCacheMgr::CFileCacheMgr(int saveDiskStMode) : mSaveDiskStMode(saveDiskStMode) {
    mFileCaches.max_load_factor(1.0f);
}

std::shared_ptr<SFileCache> CFileCacheMgr::GetFileCache(const std::string& key) {
    if (key.empty()) return nullptr;
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mFileCaches.find(key);
    return it == mFileCaches.end() ? nullptr : it->second;
}

std::shared_ptr<SFileCache> CFileCacheMgr::GetFileCache(const std::string& key, const std::string& path) {
    if (key.empty() || path.empty()) return nullptr;
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mFileCaches.find(key);
    if (it == mFileCaches.end() || !it->second || it->second->filePath() != path) return nullptr;
    return it->second;
}

std::shared_ptr<SFileCache> CFileCacheMgr::GetFileCacheWithDirPath(const std::string& key, const std::string& dirPath) {
    if (key.empty()) return nullptr;
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mFileCaches.find(key);
    if (it == mFileCaches.end() || !it->second) return nullptr;
    if (!dirPath.empty() && !startsWith(it->second->filePath(), dirPath)) return nullptr;
    return it->second;
}

void CFileCacheMgr::AddFileCache(const std::string& key, std::shared_ptr<SFileCache> entry) {
    if (key.empty() || !entry) return;
    std::lock_guard<std::mutex> lock(mMutex);
    // An entry already stored under the key is replaced; its other holders keep the old object,
    // which no longer is what lookups return.
    mFileCaches[key] = std::move(entry);
}

void CFileCacheMgr::DelFileCache(const std::string& key) {
    if (key.empty()) return;
    std::lock_guard<std::mutex> lock(mMutex);
    mFileCaches.erase(key);
}

// With an empty path the key's entry goes. Otherwise the entry goes only when
// it is null, has no data path or has exactly this one; then, in save-disk
// mode, the first disk-index pair (key, path) goes as well.
int CFileCacheMgr::DelFileCache(const std::string& key, const std::string& path) {
    if (key.empty()) return 0;
    std::lock_guard<std::mutex> lock(mMutex);
    if (path.empty()) {
        mFileCaches.erase(key);
        return 0;
    }
    auto it = mFileCaches.find(key);
    if (it != mFileCaches.end() &&
        (!it->second || it->second->filePath().empty() || it->second->filePath() == path)) {
        mFileCaches.erase(it);
    }
    // This step does not depend on the one above: the pair goes even when the entry was kept
    // because its path differs.
    if (mSaveDiskStMode > 0) {
        auto range = mDiskFiles.equal_range(key);
        for (auto pair = range.first; pair != range.second; ++pair) {
            if (pair->second == path) {
                mDiskFiles.erase(pair);
                // The erase invalidates the iterator, so the loop must not go on to increment it.
                break;
            }
        }
    }
    return 0;
}

int CFileCacheMgr::DelFileCache(const char* key, const char* path) {
    // A std::string can't be built from a null pointer, so null becomes empty: a null key does
    // nothing, and a null path removes the key's entry whatever its path.
    return DelFileCache(std::string(key ? key : ""), std::string(path ? path : ""));
}

void CFileCacheMgr::AddDiskFile(const std::string& key, const std::string& path) {
    if (key.empty() || path.empty()) return;
    std::lock_guard<std::mutex> lock(mMutex);
    // A multimap keeps duplicates: a pair added twice is stored twice and needs two removals.
    mDiskFiles.emplace(key, path);
}

void CFileCacheMgr::AddDiskFile(const char* key, const char* path) {
    AddDiskFile(std::string(key ? key : ""), std::string(path ? path : ""));
}

bool CFileCacheMgr::DiskFileExist(const std::string& key, const std::string& dirPath) {
    if (key.empty()) return false;
    std::lock_guard<std::mutex> lock(mMutex);
    auto range = mDiskFiles.equal_range(key);
    for (auto pair = range.first; pair != range.second; ++pair) {
        // Only the index is consulted, not the file system.
        if (dirPath.empty() || startsWith(pair->second, dirPath)) return true;
    }
    return false;
}

void CFileCacheMgr::DelDiskFile(const std::string& key, const std::string& path) {
    if (key.empty() || path.empty()) return;
    std::lock_guard<std::mutex> lock(mMutex);
    auto range = mDiskFiles.equal_range(key);
    for (auto pair = range.first; pair != range.second; ++pair) {
        if (pair->second == path) {
            mDiskFiles.erase(pair);
            return;
        }
    }
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
