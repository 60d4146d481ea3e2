// The host's cache queries through the file manager. A query that needs the
// file object takes it with create false and gives it back to the recent
// list, so that no query creates a file.

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <json/json.h>

#include "loader/core/MDLLogBase.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "loader/storage/MDLStorageFunctions.h"
#include "loader/storage/file/MDLFileCacheMgr.h"
#include "loader/storage/file/MDLFileReadWrite.h"
#include "loader/storage/file/MDLStorageConfig.h"
#include "loader/storage/file/MDLStorageStatistics.h"
#include "loader/storage/filemanager/MDLCacheDirScan.h"
#include "loader/storage/filemanager/MDLFileManager.h"
#include "loader/storage/holder/MDLStorageHolder.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

using cachedir::forEachEntry;
using cachedir::isDataFileName;
using cachedir::mallocText;
using cachedir::pathExists;

namespace {

// A malloc'd copy of a new[] text, which is deleted.
char* toMalloc(char* text) {
    if (!text) return nullptr;
    char* copy = mallocText(text);
    delete[] text;
    return copy;
}

std::string withSlash(const std::string& path) { return path.back() == '/' ? path : path + "/"; }

} // namespace

// --- sizes

long long MDLFileManager::getAllCacheSize_l() {
    std::lock_guard<std::timed_mutex> lock(mMutex);
    return mDirs[0]->path() ? mDirs[0]->currentSize.load() : -1;
}

long long MDLFileManager::getFileCacheSize(const char* key) {
    if (mQuickCacheSize.load()) {
        const long long quick = quickQueryCacheSize(key);
        if (quick > 0) return quick;
    }
    return getFileCacheSize(key, nullptr);
}

long long MDLFileManager::quickQueryCacheSize(const char* key) {
    if (!key || !*key) return -1;
    std::shared_ptr<CFileCacheMgr> registry = fileCacheMgr();
    if (!registry) return -1;
    std::shared_ptr<SFileCache> entry = registry->GetFileCache(key);
    if (!entry) return -1;
    int64_t size = entry->cacheEnd();
    if (mSizeMissFix.load() > 0 && size >= 0) size += getBufferedSize(key, size);
    return size;
}

long long MDLFileManager::getFileCacheSize(const char* key, const char* path) {
    if (!isSafeFileKey(key)) return -1;
    if (path && *path) return MDLFileReadWrite::getFileCacheSize(path);
    std::vector<std::string> dirs;
    {
        std::lock_guard<std::timed_mutex> lock(mMutex);
        for (size_t i = 0; i < mDirs.size(); ++i) dirs.push_back(dirPath(static_cast<int>(i)));
    }
    if (!dirs[0].empty() && generateFilePath(dirs[0].c_str(), key, ".mdl").empty()) return -1; // does not fit
    std::string candidate;
    if (!dirs[2].empty()) {
        const std::string download = generateFilePath(dirs[2].c_str(), key, ".mdl");
        const std::string manual = generateFilePath(dirs[1].c_str(), key, ".mdl");
        if (pathExists(download)) {
            candidate = download;
        } else if (pathExists(manual)) {
            candidate = manual;
        } else {
            candidate = generateFilePath(dirs[0].c_str(), key, ".mdl");
        }
    }
    if (mSmoothLru.load() != 0) {
        const int64_t size = getDirInfo(0)->SLRU_GetFileSizeByKey_l(key);
        if (size >= 0) return size;
    }
    if (!pathExists(candidate) && dirs.size() > 3) {
        std::string last;
        bool found = false;
        for (size_t i = 3; i < dirs.size() && !found; ++i) {
            last = generateFilePath(dirs[i].c_str(), key, ".mdl");
            found = pathExists(last);
        }
        candidate = last;
    }
    return MDLFileReadWrite::getFileCacheSize(candidate.c_str());
}

long long MDLFileManager::tryQuickGetFileCacheSize(const char* key) {
    if (!key || !*key) return 0;
    std::lock_guard<std::timed_mutex> lock(mMutex);
    auto open = mOpenMap.find(key);
    if (open != mOpenMap.end()) return open->second->getLocalFileSize();
    auto recent = mRecentMap.find(key);
    if (recent != mRecentMap.end()) return recent->second->getLocalFileSize();
    for (MDLDirLRUInfo* dir : mDirs) {
        const int64_t size = dir->getSizeByKey(key);
        if (size >= 0) return size;
    }
    return 0;
}

// --- end offsets and length

long long MDLFileManager::getCacheEndOff(const char* key, long long offset) {
    if (!isSafeFileKey(key) || offset < 0) return offset;
    MDLFileReadWrite* file = getFileReadWrite(key, nullptr, 0, false, 0, 0);
    if (!file) return offset;
    const long end = file->seek_l(offset, MDLFileReadWrite::kSeekCacheEnd);
    const int64_t fullSize = file->getOriginalFileSize();
    releaseFileReadWrite(file, true);
    if (end >= 0) offset = end;
    if (mSizeMissFix.load() > 0 && offset < fullSize) offset += getBufferedSize(key, offset);
    return offset;
}

long long MDLFileManager::quickQueryCacheEndOff(const char* key, long long offset) {
    if (!key || !*key || offset < 0) return offset;
    std::shared_ptr<CFileCacheMgr> registry = fileCacheMgr();
    if (!registry) return offset;
    std::shared_ptr<SFileCache> entry = registry->GetFileCache(key);
    if (!entry) return offset;
    offset = entry->QuickGetCacheEnd(offset);
    if (mSizeMissFix.load() > 0 && offset < entry->originalSize()) offset += getBufferedSize(key, offset);
    return offset;
}

int64_t MDLFileManager::getCacheContentLength(const char* key) {
    if (!isSafeFileKey(key)) return -1;
    MDLFileReadWrite* file = getFileReadWrite(key, nullptr, 0, false, 0, 0);
    if (!file) return -1;
    const int64_t size = file->getOriginalFileSize();
    releaseFileReadWrite(file, true);
    return size;
}

namespace {

// A borrowed cache file; given back with keepRecent when it goes.
class MDLBorrowedCacheFile : public IMDLCacheFileAccess {
public:
    MDLBorrowedCacheFile(MDLFileManager* manager, MDLFileReadWrite* file) : mManager(manager), mFile(file) {}
    ~MDLBorrowedCacheFile() override { mManager->releaseFileReadWrite(mFile, true); }
    long long getCacheFileSize() override { return mFile->getCacheFileSize(); }
    std::string getFilePath() override {
        std::string path;
        mFile->getFilePath(path);
        return path;
    }
    int getIntValue_l(int key) override { return mFile->getIntValue_l(key); }
    void decryptFile() override { mFile->decryptFile(); }
    void encryptFile(int version) override { mFile->encryptFile(version); }

private:
    MDLFileManager* mManager;
    MDLFileReadWrite* mFile;
};

} // namespace

std::unique_ptr<IMDLCacheFileAccess> MDLFileManager::borrowCacheFile(const char* fileKey) {
    if (!isSafeFileKey(fileKey)) return nullptr;
    MDLFileReadWrite* file = getFileReadWrite(fileKey, nullptr, 0, false, 0, 0);
    if (!file) return nullptr;
    return std::unique_ptr<IMDLCacheFileAccess>(new MDLBorrowedCacheFile(this, file));
}

// --- info, completeness, copies

char* MDLFileManager::getCacheFileInfo(const char* key) {
    if (!isSafeFileKey(key)) return nullptr;
    if (mQuickCacheInfo.load()) {
        if (std::shared_ptr<CFileCacheMgr> registry = fileCacheMgr()) {
            if (std::shared_ptr<SFileCache> entry = registry->GetFileCache(key)) {
                int64_t end = 0;
                if (char* text = mallocText(entry->GetCacheInfoStr(end))) return text;
            }
        }
    }
    MDLConfigCenter& config = storageConfig();
    if (config.cfg_enable_storage_manager.get() != 0 && config.sto_fix_cinfo_dead_lock.get() != 0) {
        if (char* text = storageGetCacheInfo(key)) {
            if (*text) return text;
            std::free(text);
        }
    }
    MDLFileReadWrite* file = getFileReadWrite(key, nullptr, 0, false, 0, 0);
    if (!file) return nullptr;
    char* info = file->getInfo_l();
    releaseFileReadWrite(file, true);
    return toMalloc(info);
}

char* MDLFileManager::getCacheFileInfo(const char* key, const char* dir) {
    if (!isSafeFileKey(key) || !dir || !*dir) return nullptr;
    if (mQuickCacheInfo.load()) {
        if (std::shared_ptr<CFileCacheMgr> registry = fileCacheMgr()) {
            if (std::shared_ptr<SFileCache> entry = registry->GetFileCacheWithDirPath(key, dir)) {
                int64_t end = 0;
                if (char* text = mallocText(entry->GetCacheInfoStr(end))) return text;
            }
        }
    }
    MDLConfigCenter& config = storageConfig();
    if (config.cfg_enable_storage_manager.get() != 0 && config.sto_fix_cinfo_dead_lock.get() != 0) {
        if (char* text = storageGetCacheInfo(key)) {
            if (*text) return text;
            std::free(text);
        }
    }
    MDLFileReadWrite* file = getFileReadWrite(key, dir, 0, false, 0, 0);
    if (!file) return nullptr;
    char* info = file->getInfo_l();
    releaseFileReadWrite(file, true);
    return toMalloc(info);
}

int MDLFileManager::isFileCacheComplete(const char* key) {
    if (!isSafeFileKey(key)) return 0;
    MDLFileReadWrite* file = getFileReadWrite(key, nullptr, 0, false, 0, 0);
    if (!file) return 0;
    const int complete = file->isCacheCompleted();
    releaseFileReadWrite(file, true);
    return complete;
}

int MDLFileManager::copyFile(const char* key, const char* dir, const char* dstPath, int force) {
    if (!isSafeFileKey(key) || !dstPath || !*dstPath) return -1;
    MDLFileReadWrite* file = getFileReadWrite(key, dir, 0, false, 0, 0);
    if (!file) return -1;
    int result = -1;
    if (file->isCacheCompleted() == 1 || force == 1) result = static_cast<int>(file->copyTo(dstPath));
    releaseFileReadWrite(file, true);
    return result;
}

// --- clean-size estimate

long long MDLFileManager::calcCleanSizeByCleanAll() {
    std::set<std::string> protectedKeys;
    {
        std::lock_guard<std::mutex> lock(mProtectMutex);
        protectedKeys.insert(mProtectedKeys.begin(), mProtectedKeys.end());
    }
    std::vector<std::string> dirs;
    {
        std::lock_guard<std::timed_mutex> lock(mMutex);
        for (int i = 0; i < static_cast<int>(mDirs.size()); ++i) {
            if (i == 2 || DirProtected(i)) continue;
            const std::string path = dirPath(i);
            if (!path.empty()) dirs.push_back(withSlash(path));
        }
    }
    int64_t total = 0;
    for (const std::string& dir : dirs) {
        forEachEntry(dir.c_str(), [&](const char* name) {
            if (!isDataFileName(name)) return true;
            const std::string key(name, std::strlen(name) - 4);
            if (protectedKeys.count(key)) return true;
            total += getFileSize((dir + key + ".mdl").c_str());
            total += getFileSize((dir + key + ".mdlnodeconf").c_str());
            return true;
        });
    }
    return total;
}

// --- reports

char* MDLFileManager::getIoStatInfo() {
    std::shared_ptr<MDLDiskIoStatPersist> stat = ioStatistics();
    if (!stat) return nullptr;
    std::string text;
    stat->getIoStatInfo(text);
    return mallocText(text);
}

void MDLFileManager::getStatDirs(std::list<std::string>& out) {
    std::lock_guard<std::timed_mutex> lock(mMutex);
    for (int i = 0; i < static_cast<int>(mDirs.size()); ++i) {
        const std::string path = dirPath(i);
        if (!path.empty()) out.push_back(withSlash(path));
    }
}

void MDLFileManager::getExpiredFileStatInfoInDir(int64_t nowSeconds, const std::string& dirPath, int64_t& total,
                                                 std::map<int, int64_t>& buckets) {
    if (dirPath.empty()) return;
    forEachEntry(dirPath.c_str(), [&](const char* name) {
        if (!isDataFileName(name)) return true;
        const std::string key(name, std::strlen(name) - 4);
        const std::string data = dirPath + key + ".mdl";
        const int64_t bytes = getFileSize(data.c_str()) + getFileSize((dirPath + key + ".mdlnodeconf").c_str());
        const int64_t access = getFileAccessTime(data.c_str());
        total += bytes;
        for (auto& bucket : buckets) {
            if (nowSeconds - access < static_cast<int64_t>(bucket.first) * 86400) bucket.second += bytes;
        }
        return true;
    });
}

char* MDLFileManager::getExpiredFileStatInfo(const char* days) {
    if (!days || !*days) return nullptr;
    std::map<int, int64_t> buckets;
    for (const std::string& part : split(std::string(days), "|")) {
        const int d = atoi(part.c_str());
        if (d >= 1 && d <= 99999) buckets[d] = 0;
    }
    if (buckets.empty()) return nullptr;
    std::list<std::string> dirs;
    getStatDirs(dirs);
    if (dirs.empty()) return nullptr;
    const int64_t nowSeconds = getCurrentTime() / 1000;
    Json::Value list(Json::arrayValue);
    for (const std::string& dir : dirs) {
        int64_t total = 0;
        getExpiredFileStatInfoInDir(nowSeconds, dir, total, buckets);
        if (total >= 1) {
            Json::Value entry(Json::objectValue);
            entry["dirPath"] = dir;
            entry["totalSize"] = Json::Int64(total);
            for (const auto& bucket : buckets) entry[std::to_string(bucket.first)] = Json::Int64(bucket.second);
            list.append(entry);
        }
        for (auto& bucket : buckets) bucket.second = 0;
    }
    Json::Value root(Json::objectValue);
    root["distStat"] = list.empty() ? Json::Value(Json::nullValue) : list;
    return mallocText(mdlStyledJson(root));
}

char* MDLFileManager::getDiskEmptyHoleInfo(const char* key) {
    if (!isSafeFileKey(key) || mDiskUsageStat.load() == 0) return nullptr;
    int64_t holes = -1;
    int64_t end = -1;
    bool answered = false;
    if (std::shared_ptr<CFileCacheMgr> registry = fileCacheMgr()) {
        if (std::shared_ptr<SFileCache> entry = registry->GetFileCache(key)) {
            answered = entry->GetDiskEmptyHoleInfo(holes, end) == 0;
        }
    }
    if (!answered) {
        MDLFileReadWrite* file = getFileReadWrite(key, nullptr, 0, false, 0, 0);
        if (!file) return nullptr;
        const int result = file->GetDiskStoInfo(holes, end);
        releaseFileReadWrite(file, true);
        if (result != 0) return nullptr;
    }
    Json::Value info(Json::objectValue);
    info["fileDiskSize"] = Json::Int64(end);
    info["emptyHoleSize"] = Json::Int64(holes);
    Json::Value root(Json::objectValue);
    root["diskEmptyInfo"] = info;
    return mallocText(mdlStyledJson(root));
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
