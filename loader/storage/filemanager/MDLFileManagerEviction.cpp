// Eviction of the file manager: directory scans, truncation by size, forced
// truncation, expiry by age, deletion by last use, and the smooth-LRU
// segments of the main directory. Scans and deletions run on the worker.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "loader/core/MDLTimedEventQueue.h"
#include "loader/storage/file/MDLFileCacheMgr.h"
#include "loader/storage/file/MDLFileReadWrite.h"
#include "loader/storage/file/MDLStorageStatistics.h"
#include "loader/storage/filemanager/MDLCacheDirScan.h"
#include "loader/storage/filemanager/MDLFileManager.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

using cachedir::forEachEntry;
using cachedir::isDataFileName;

namespace {

// Counted in seconds, so it has to be compared with nowSeconds; the gates below are in
// milliseconds and are compared with getCurrentTime() values.
constexpr int64_t kEmptyFileAgeSeconds = 86400;
// Least gap between two passes of expireOrDeleteByTime over one directory: ten minutes.
constexpr int64_t kExpiryGateMs = 600000;
constexpr int64_t kAllDirExpiryGateMs = 60000;
constexpr int64_t kDeleteByTimeGateMs = 300000;
// Caps the work of one pass. Data files count towards it even when they are then skipped as
// protected or incomplete; other directory entries do not.
constexpr int kExpiryEntryLimit = 200;
constexpr int kDryRunEntryLimit = 300;

// (limit × 2) / 3 without overflow for the largest limits.
int64_t twoThirds(int64_t limit) { return limit / 3 * 2 + (limit % 3) * 2 / 3; }

// Cuts the four characters of ".mdl", so "abc.mdl" gives "abc". Call it only on names that passed
// isDataFileName: a name shorter than four characters would make the length wrap around.
std::string keyOf(const char* name) { return std::string(name, std::strlen(name) - 4); }

// dir must be non-null and not empty, because back() on an empty string is undefined.
std::string joinPath(const char* dir, const std::string& name) {
    std::string path(dir);
    if (path.back() != '/') path += '/';
    return path + name;
}

bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

} // namespace

// --- scans

void MDLFileManager::initFileList(MDLDirLRUInfo* dir, bool force, int dirIndex, bool addToRegistry) {
    if (!dir) return;
    const char* path = dir->path();
    if (!path) return;
    const int64_t now = getCurrentTime();
    const int64_t lastScan = dir->lastScanTime.load();
    // A recent scan is reused only if it found some bytes. A directory last counted as empty is
    // scanned again on each call, even inside the interval.
    if (lastScan != 0 && dir->currentSize.load() > 0 && !force && now - lastScan <= mRescanIntervalMs.load()) return;
    const int64_t nowSeconds = now / 1000;
    std::shared_ptr<CFileCacheMgr> registry = addToRegistry ? fileCacheMgr() : nullptr;
    int64_t total = 0;
    const bool opened = forEachEntry(path, [&](const char* name) {
        if (!isOpen()) return false;
        if (!isDataFileName(name)) return true; // not a cache file of ours
        const std::string key = keyOf(name);
        const std::string full = joinPath(path, name);
        const int64_t size = getFileSize(full.c_str());
        // Added before the key checks, so the total also covers files with unusable keys and files
        // already listed. An empty file removed below adds zero, so the total stays right.
        total += size;
        // A key already in the map keeps its old access time and size. Listing it twice would
        // leave two infos for one file; tryToTruncateFiles refreshes the old values before it
        // sorts.
        if (!isSafeFileKey(key.c_str()) || dir->countFileKeyListMap(key.c_str())) return true;
        const int64_t accessTime = getFileAccessTime(full.c_str());
        // An empty file is given a day since its last access before it is removed. If
        // removeFileByKey refuses, the file is listed like the others.
        if (size == 0 && nowSeconds - accessTime > kEmptyFileAgeSeconds) {
            char buffer[kPathCapacity];
            int64_t freed = 0;
            if (removeFileByKey(key.c_str(), path, freed, buffer, kPathCapacity, dirIndex, false, true) == 0) {
                return true;
            }
        }
        // The list owns the info and the key map points to the same object, so whoever erases the
        // list entry must also clear the map entry and delete the info.
        MDLFileAccessInfo* info = new MDLFileAccessInfo(key.c_str(), accessTime, size);
        TryLoadMeta(key.c_str(), full.c_str());
        if (registry) registry->AddDiskFile(key, full);
        dir->fileList.push_back(info);
        dir->setFileKeyWithInfo(info->fileKey, info);
        return true;
    });
    // Leaves the previous size and scan time in place, so a directory that could not be read does
    // not pass for an empty one.
    if (!opened) return;
    dir->fileList.sort(&MDLFileAccessInfo::compare);
    dir->currentSize = total;
    dir->lastScanTime = now;
    dir->empty = dir->fileList.empty();
}

// Forces a scan of the directories other than index 2 and cuts back those at or over their limit.
// With a limit of 300 and 320 found, the amount passed is 320 - 200 = 120.
void MDLFileManager::initialScan() {
    const std::vector<MDLDirLRUInfo*> dirs = dirsSnapshot();
    for (size_t i = 0; i < dirs.size(); ++i) {
        if (i == 2) continue;
        MDLDirLRUInfo* dir = dirs[i];
        initFileList(dir, true, static_cast<int>(i), false);
        const int64_t size = dir->currentSize.load();
        const int64_t limit = dir->sizeLimit.load();
        if (dir->path() && size >= limit) tryToTruncateFiles(dir, size - twoThirds(limit), static_cast<int>(i));
    }
}

// --- truncation

void MDLFileManager::tryToTruncateFiles(MDLDirLRUInfo* dir, int64_t amount, int dirIndex) {
    if (!dir || !dir->path()) return;
    const char* path = dir->path();
    // With smooth LRU on, directory 0 is measured by its segments, and nothing is removed while
    // they are within the size limit.
    if (dirIndex == 0 && mSmoothLru.load() != 0) {
        if (amount < 1) return;
        const int64_t segments = dir->SLRU_GetRecentAndClosedFileSize_l();
        if (segments <= dir->sizeLimit.load()) return;
        // The clamp keeps the target below from going negative. With 320 in the segments and an
        // amount of 120, closed files are popped until the rest is below 200; an amount of 500
        // becomes 320 and the target 0.
        amount = std::min(amount, segments);
        MDLDirLRUInfo::NodeList out;
        dir->SLRU_PopClosedFilesUntilBelowSize_l(segments - amount, out);
        SLRU_DealEliminatedFile(out, true, 0);
    }
    initFileList(dir, false, dirIndex, false);
    // Zero stands for half of the current size. For a directory with more than one byte this makes
    // the amount positive, so the limit check below applies to it as well.
    if (amount == 0) amount = dir->currentSize.load() / 2;
    tryToDeleteExpiredFile(1);
    const int64_t current = dir->currentSize.load();
    const int64_t limit = dir->sizeLimit.load();
    // On this path a positive amount only says that the limit is to be respected. The number of
    // bytes to free is worked out below from the limit itself.
    if (current < limit && amount > 0) return;
    // The scan may have been skipped, and it never updates keys it already knows, so the access
    // times and sizes are read again from disk before the sort relies on them.
    for (MDLFileAccessInfo* info : dir->fileList) {
        if (!isOpen()) break;
        const std::string data = joinPath(path, std::string(info->fileKey) + ".mdl");
        info->accessTime = getFileAccessTime(data.c_str());
        info->size = getFileSize(data.c_str());
    }
    if (!isOpen()) return;
    // Goes down to two thirds of the limit rather than just under it, so the next few writes do
    // not set off another round. With 320 used and a limit of 300, the target is 120 and about 200
    // stay.
    const int64_t target = current - twoThirds(limit);
    dir->fileList.sort(&MDLFileAccessInfo::compare);
    int64_t freed = 0;
    char buffer[kPathCapacity];
    // freed serves as a running total across the removeFileByKey calls. The loop ends once the
    // target is met, the list runs out or the manager is no longer open; a negative target removes
    // nothing.
    for (auto it = dir->fileList.begin(); it != dir->fileList.end() && isOpen() && freed < target;) {
        MDLFileAccessInfo* info = *it;
        if (removeFileByKey(info->fileKey, path, freed, buffer, kPathCapacity, dirIndex, false, true) == 0) {
            // The map entry must go while info is still alive, because the key passed in is read
            // from the info itself.
            dir->removeInfoByFileKey(info->fileKey);
            it = dir->fileList.erase(it);
            delete info;
        } else {
            ++it; // protected
        }
    }
    dir->currentSize = std::max<int64_t>(0, current - freed);
    // Bytes had to go but none did, so the recorded size may no longer match the disk. A forced
    // scan counts it again.
    if (target > 0 && freed == 0) initFileList(dir, true, dirIndex, false);
}

// Decides on the caller's side whether a truncation is worth posting, using only the sizes of the
// last scan. An index that is not valid skips these checks and posts an amount of 0, which
// tryToTruncateFiles reads as half of each directory.
void MDLFileManager::tryToSendTruncateMsg(int dirIndex) {
    if (!workerStarted()) return;
    int64_t amount = 0;
    if (validDirIndex(dirIndex)) {
        MDLDirLRUInfo* dir = mDirs[dirIndex];
        const int64_t lastScan = dir->lastScanTime.load();
        // Without a first scan there is no size to judge by.
        if (lastScan == 0) return;
        const int64_t current = dir->currentSize.load();
        amount = current / 2;
        // Under the limit, the message is dropped only while the scan is fresh. Once the interval
        // has passed it is posted anyway, so that the worker measures the directory again.
        if (getCurrentTime() - lastScan < mRescanIntervalMs.load() && current > 0 && current < dir->sizeLimit.load()) {
            return;
        }
    }
    MDLPipeMessage message(6, kMsgTruncate, dirIndex, 0, 0, 0);
    message.c = amount;
    // The message is captured by value because the local one is gone by the time the closure runs.
    postClosure([this, message]() mutable { processMessage(message); });
}

// Handles the requested directory first, then the others with the same amount. Directories marked
// for manual deletion are left alone, even when one of them was the one asked for.
void MDLFileManager::doTryToTruncateFilesInernal(int dirIndex, int64_t amount) {
    const std::vector<MDLDirLRUInfo*> dirs = dirsSnapshot();
    const int count = static_cast<int>(dirs.size());
    // The download directory is never truncated.
    if (dirIndex >= 0 && dirIndex < count && dirIndex != 1 && dirIndex != 2 && !DirFilesDeleteByManual(dirIndex)) {
        tryToTruncateFiles(dirs[dirIndex], amount, dirIndex);
    }
    for (int i = 0; i < count; ++i) {
        if (i == dirIndex || i == 1 || i == 2 || DirFilesDeleteByManual(i)) continue;
        tryToTruncateFiles(dirs[i], amount, i);
    }
    tryToDeleteExpiredFile(1);
}

// Here size is the total that may remain in directory 0, not the number of bytes to free. A
// negative size or one above the directory's limit removes nothing there, but the expiry pass on
// directory 1 still runs.
void MDLFileManager::doTryToTruncateFilesForceInernal(int64_t size) {
    const std::vector<MDLDirLRUInfo*> dirs = dirsSnapshot();
    if (size >= 0 && !dirs.empty() && dirs[0]->sizeLimit.load() >= size) {
        if (mSmoothLru.load() != 0) {
            MDLDirLRUInfo::NodeList out;
            dirs[0]->SLRU_PopClosedFilesUntilBelowSize_l(size, out);
            SLRU_DealEliminatedFile(out, true, 0);
        } else {
            tryToTruncateFilesForce(dirs[0], size, 0);
        }
    }
    tryToDeleteExpiredFile(1);
}

void MDLFileManager::tryToTruncateFilesForce(MDLDirLRUInfo* dir, int64_t size, int dirIndex) {
    // size is the total to keep and must lie below the limit. With 500 on disk and a size of 200,
    // files are removed until at least 300 are freed.
    if (!dir || !dir->path() || size < 0 || size >= dir->sizeLimit.load()) return;
    const char* path = dir->path();
    int64_t total = 0;
    const bool opened = forEachEntry(path, [&](const char* name) {
        if (!isOpen()) return false;
        if (!isDataFileName(name)) return true;
        const std::string key = keyOf(name);
        const std::string full = joinPath(path, name);
        const int64_t fileSize = getFileSize(full.c_str());
        total += fileSize;
        if (!isSafeFileKey(key.c_str())) return true;
        // This scan has no freshness gate and reads each data file's size from disk. Known keys
        // get the new size but keep their recorded access time; new ones are added to both the
        // list and the map, as in initFileList.
        if (dir->countFileKeyListMap(key.c_str())) {
            dir->updateSizeByKey(key.c_str(), fileSize);
        } else {
            MDLFileAccessInfo* info = new MDLFileAccessInfo(key.c_str(), getFileAccessTime(full.c_str()), fileSize);
            dir->fileList.push_back(info);
            dir->setFileKeyWithInfo(info->fileKey, info);
        }
        return true;
    });
    if (!opened) return;
    dir->currentSize = total;
    if (size >= total) return;
    dir->fileList.sort(&MDLFileAccessInfo::compare);
    int64_t freed = 0;
    int count = 0;
    char buffer[kPathCapacity];
    for (auto it = dir->fileList.begin(); it != dir->fileList.end() && isOpen() && total - freed > size;) {
        MDLFileAccessInfo* info = *it;
        if (removeFileByKey(info->fileKey, path, freed, buffer, kPathCapacity, dirIndex, false, true) == 0) {
            dir->removeInfoByFileKey(info->fileKey);
            it = dir->fileList.erase(it);
            delete info;
            ++count;
        } else {
            ++it;
        }
        // Runs after each entry, removed or not, with the number of files removed so far.
        TryImProcessRedReq(count);
    }
    dir->currentSize = std::max<int64_t>(0, total - freed);
    // The walk above measured the whole directory, so it counts as a scan and initFileList need
    // not repeat it within the interval.
    dir->lastScanTime = getCurrentTime();
}

// --- expiry and deletion by last use

// One pass over a directory: by age (files whose data was modified more than
// the maximum age ago) or by last use (files last accessed before `time`).
// Only data files whose node file is there too are examined, and no file is
// opened or created: the names are removed as they are.
void MDLFileManager::expireOrDeleteByTime(int dirIndex, bool byAge, int64_t time, int64_t* deleted) {
    const std::vector<MDLDirLRUInfo*> dirs = dirsSnapshot();
    if (dirIndex < 0 || dirIndex >= static_cast<int>(dirs.size())) return;
    MDLDirLRUInfo* dir = dirs[dirIndex];
    const char* path = dir->path();
    if (!path) return;
    const int64_t now = getCurrentTime();
    const int64_t last = dir->lastExpiryTime.load();
    // Both modes share this stamp: a pass by age holds back one by last use on the same directory
    // for ten minutes, and the other way round.
    if (last > 0 && now - last < kExpiryGateMs) return;
    // Set before the walk begins; the old value is kept in last so that it can be put back if the
    // directory does not open.
    dir->lastExpiryTime = now;
    const int64_t nowSeconds = now / 1000;
    const int64_t maxAge = mMaxCacheAge.load();
    std::shared_ptr<CFileCacheMgr> registry = fileCacheMgr();
    std::shared_ptr<MDLStorageStatistics> stat = statistics();
    const bool segments = dirIndex == 0 && mSmoothLru.load() != 0;
    int examined = 0;
    const bool opened = forEachEntry(path, [&](const char* name) {
        if (examined >= kExpiryEntryLimit) return false;
        if (!isDataFileName(name)) return true;
        ++examined;
        const std::string key = keyOf(name);
        if (!isSafeFileKey(key.c_str())) return true;
        // Held from the check to the end of this entry, so that a key cannot become protected
        // between the lookup and the removal. The set is searched directly because the mutex is
        // already held here.
        std::lock_guard<std::mutex> protect(mProtectMutex);
        if (mProtectedKeys.find(key) != mProtectedKeys.end()) return true;
        const std::string data = joinPath(path, name);
        if (!readable(data) || !readable(data + "nodeconf")) return true;
        int64_t size = 0;
        if (byAge) {
            // The age is in seconds, and a file exactly at the maximum age stays. With a maximum
            // of 1000, an age of 1000 is kept and 1001 is removed.
            if (nowSeconds - getFileModifiyTime(data.c_str()) <= maxAge) return true;
        } else {
            // time is in the same unit as the file's access time, and a file last used exactly at
            // time is kept. The size is read now because it cannot be read after the removal.
            if (getFileAccessTime(data.c_str()) >= time) return true;
            size = getFileSize(data.c_str());
        }
        MDLFileReadWrite file(data.c_str(), key.c_str(), 0, 0, false, 0, 0);
        file.setStorageStat(stat);
        file.setSlowIoMs(static_cast<uint32_t>(mSlowIoMs.load()));
        file.setStatEnabled(mStatEnabled.load());
        const int removed = file.remove_l(false, true, true);
        if (!byAge) {
            // Only a removal that did not fail adds to deleted. That pointer is used in this mode
            // alone, which is why the pass by age may hand over null.
            if (removed < 0) return true;
            *deleted += size;
        }
        if (registry) registry->DelFileCache(key, data);
        if (segments) {
            // The node must leave the segments of directory 0, or they would go on counting a file
            // that is gone. Once taken out, the node and the file object it may hold belong to
            // this code, which deletes both.
            MDLDirLRUInfo::SmoothLRUFileNode* node = dir->SLRU_TryToGetFile_l(key.c_str());
            dir->SLRU_GetRecentAndClosedFileSize_l();
            if (node) {
                if (node->file) {
                    node->file->close_l();
                    delete node->file;
                }
                delete node;
            }
        }
        return true;
    });
    // Puts the old stamp back, so a directory that did not open can be tried again without waiting
    // ten minutes.
    if (!opened) dir->lastExpiryTime = last;
}

void MDLFileManager::tryToDeleteExpiredFile(int dirIndex) { expireOrDeleteByTime(dirIndex, true, 0, nullptr); }

void MDLFileManager::tryTodeleteFilesByTimeInternal(int64_t time, int dirIndex, int64_t& deleted) {
    expireOrDeleteByTime(dirIndex, false, time, &deleted);
}

// Works only when the setting is exactly 1, and at most once a minute. Each directory still
// applies its own ten-minute gate, so many of these rounds find little to do.
void MDLFileManager::tryToDeleteAllInternalExpiredFile() {
    if (mMaxCacheForAllDirs.load() != 1) return;
    const int64_t now = getCurrentTime();
    const int64_t last = mLastAllDirExpiry.load();
    if (last > 0 && now - last < kAllDirExpiryGateMs) return;
    mLastAllDirExpiry = now;
    const int count = static_cast<int>(dirsSnapshot().size());
    for (int i = 0; i < count; ++i) {
        if (i != 1 && i != 2) tryToDeleteExpiredFile(i);
    }
}

void MDLFileManager::clearCacheByUsedTime(long long time) {
    if (lockedDirPath(0).empty() || !workerStarted()) return;
    const int64_t last = mLastDeleteByTime.load();
    // Only reads the stamp; tryTodeleteFilesByTime sets it when it runs. Several requests can
    // therefore be queued in the meantime, and the check there drops the later ones.
    if (last > 0 && getCurrentTime() - last < kDeleteByTimeGateMs) return;
    MDLPipeMessage message(6, kMsgDeleteByTime, 0, 0, 0, 0);
    message.c = time;
    postClosure([this, message]() mutable { processMessage(message); });
}

void MDLFileManager::tryTodeleteFilesByTime(int64_t time) {
    const int64_t now = getCurrentTime();
    const int64_t last = mLastDeleteByTime.load();
    // For whole milliseconds this is the same as "less than the gate": a gap of 299999 is refused
    // and 300000 goes ahead.
    if (last >= 1 && now - last <= kDeleteByTimeGateMs - 1) return;
    mLastDeleteByTime = now;
    int64_t deleted = 0;
    const int count = static_cast<int>(dirsSnapshot().size());
    for (int i = 0; i < count; ++i) {
        if (i != 1 && i != 2) tryTodeleteFilesByTimeInternal(time, i, deleted);
    }
    // Sent even when nothing was deleted, so a zero tells the receiver that the pass took place.
    if (MDLNotifyer* notifyer = mNotifyer.load()) {
        notifyer->onNotifyInfo(902, 0, static_cast<int>(deleted), nullptr);
    }
}

// Adds the estimate to whatever size already holds, so the caller must set it first; inside the
// five-minute gate it is left untouched. Only run == 1 also posts the real deletion, any other
// value just measures.
void MDLFileManager::clearCacheByUsedTime(int64_t time, int64_t& size, int run) {
    const int64_t last = mLastDeleteByTime.load();
    if (last >= 1 && getCurrentTime() - last < kDeleteByTimeGateMs) return;
    const int count = static_cast<int>(dirsSnapshot().size());
    for (int i = 0; i < count; ++i) {
        if (i != 1 && i != 2) size += getSumFileSizeByUsedTime(i, time);
    }
    if (run == 1) clearCacheByUsedTime(static_cast<long long>(time));
}

// Deletes nothing and only estimates. It looks at up to 300 data files, against 200 for a real
// pass, and does not ask for a node file, so the sum can be larger than what a deletion then
// frees.
int64_t MDLFileManager::getSumFileSizeByUsedTime(int dirIndex, int64_t time) {
    const std::string path = lockedDirPath(dirIndex);
    if (path.empty()) return 0;
    int64_t sum = 0;
    int examined = 0;
    forEachEntry(path.c_str(), [&](const char* name) {
        if (examined >= kDryRunEntryLimit) return false;
        if (!isDataFileName(name)) return true;
        ++examined;
        if (isKeyProtected(keyOf(name).c_str())) return true;
        const std::string data = joinPath(path.c_str(), name);
        if (getFileAccessTime(data.c_str()) < time) {
            const int64_t size = getFileSize(data.c_str());
            if (size > 0) sum += size;
        }
        return true;
    });
    return sum;
}

// --- smooth LRU

bool MDLFileManager::SLRU_PushFileToLruFiles(MDLFileReadWrite* file) {
    // A file refused on this line stays with the caller. Past it the file is no longer the
    // caller's, whatever the result: a segment keeps it, or it is closed and deleted.
    if (!file || !file->fileKey() || !validDirIndex(file->getCacheDirIndex())) return false;
    if (SLRU_PushFileToUnlinkedFiles(file) || SLRU_PushFileToClosedFiles(file)) return true;
    const std::string key = file->fileKey();
    const int index = file->getCacheDirIndex();
    eraseProtectFileByKey(key.c_str());
    removeFromMemCacheList(file);
    // An unlinked file has no names left on disk, so closing it and dropping its registry entry is
    // enough. Otherwise the files on disk must be removed too, because no segment tracks them.
    if (file->isUnlinked()) {
        file->close_l();
        std::string path;
        file->getFilePath(path);
        if (std::shared_ptr<CFileCacheMgr> registry = fileCacheMgr()) registry->DelFileCache(key, path);
    } else {
        char buffer[kPathCapacity];
        int64_t freed = 0;
        const char* dir = mDirs[index]->path();
        if (getFilePathFromName(buffer, dir, kPathCapacity, key.c_str(), ".mdl") == 0) {
            removeFileByKeyCore(key.c_str(), dir, freed, buffer, kPathCapacity, index, true);
        }
    }
    delete file;
    return false;
}

bool MDLFileManager::SLRU_PushFileToUnlinkedFiles(MDLFileReadWrite* file) {
    // Only files of directory 0 with cache file mode 0 may stay open without a name. For others
    // false sends SLRU_PushFileToLruFiles on to the closed segments.
    if (!file || mUnlinkStrategy.load() == 0 || !file->fileKey() || file->getCacheDirIndex() != 0 ||
        static_cast<int>(file->getCacheFileMode()) != 0) {
        return false;
    }
    const std::string key = file->fileKey();
    MDLDirLRUInfo::NodeList out;
    const bool pushed = mDirs[0]->SLRU_PushUnlinkedFile_l(key.c_str(), file, file->getLocalFileSize(), out);
    // Done whether or not the push worked, because out hands over ownership of the nodes that were
    // pushed out.
    SLRU_DealEliminatedFile(out, true, 0);
    if (pushed) {
        eraseProtectFileByKey(key.c_str());
        removeFromMemCacheList(file); // the segment owns it now
    }
    return pushed;
}

bool MDLFileManager::SLRU_PushFileToClosedFiles(MDLFileReadWrite* file) {
    // A closed node finds its file again by key and directory, so a file whose names are gone
    // cannot be kept this way.
    if (!file || !file->fileKey() || file->isUnlinked() || !validDirIndex(file->getCacheDirIndex())) return false;
    const std::string key = file->fileKey();
    const int index = file->getCacheDirIndex();
    const int64_t size = file->getLocalFileSize();
    MDLDirLRUInfo* dir = mDirs[index];
    MDLDirLRUInfo::NodeList out;
    // A size equal to the threshold counts as big. The null file pointer marks the node as closed,
    // and SLRU_DealEliminatedFile relies on that to remove such a file from disk by its key.
    const bool pushed = size < mBigFileSize.load() ? dir->SLRU_PushClosedSmallFile_l(key.c_str(), nullptr, size, out)
                                                   : dir->SLRU_PushClosedBigFile_l(key.c_str(), nullptr, size, out);
    SLRU_DealEliminatedFile(out, true, index);
    if (pushed) {
        eraseProtectFileByKey(key.c_str());
        removeFromMemCacheList(file);
        file->close_l();
        delete file; // its files stay, represented by the node
    }
    return pushed;
}

// Empties the list and deletes its nodes, so the caller must not use them afterwards. The result
// adds up the recorded sizes of nodes that held an open file and of closed ones whose removal
// freed bytes.
int64_t MDLFileManager::SLRU_DealEliminatedFile(MDLDirLRUInfo::NodeList& nodes, bool dropRegistryEntry,
                                                int dirIndex) {
    int64_t result = 0;
    const char* dir = validDirIndex(dirIndex) ? mDirs[dirIndex]->path() : nullptr;
    while (!nodes.empty()) {
        MDLDirLRUInfo::SmoothLRUFileNode* node = nodes.front();
        nodes.pop_front();
        if (node->file) {
            result += node->size;
            node->file->close_l(); // its names are already gone
            delete node->file;
        } else {
            char buffer[kPathCapacity];
            int64_t freed = 0;
            if (getFilePathFromName(buffer, dir, kPathCapacity, node->key.c_str(), ".mdl") == 0) {
                const int removed =
                    removeFileByKeyCore(node->key.c_str(), dir, freed, buffer, kPathCapacity, dirIndex, dropRegistryEntry);
                // The node stood for a file that is no longer on disk, so the segments and the
                // directory disagree. A rebuild of the segments is requested for that directory.
                if (removed != 0 && errno == ENOENT) {
                    MDLPipeMessage message(6, kMsgRebuildSegments, 0, 0, dirIndex, 0);
                    PostPipeMsg(message);
                }
                if (freed > 0) result += node->size;
            }
        }
        delete node;
    }
    return result;
}

// Rebuilds a directory's segments from its files on disk, with mMutex held throughout, so it must
// not be called by code that already holds that lock.
void MDLFileManager::SLRU_Init(int dirIndex) {
    std::lock_guard<std::timed_mutex> lock(mMutex);
    if (!validDirIndex(dirIndex)) return;
    MDLDirLRUInfo* dir = mDirs[dirIndex];
    const char* path = dir->path();
    if (!path) return;
    dir->SLRU_Reset_l();
    const bool unlink = mUnlinkStrategy.load() != 0;
    // The limits must be in place before the pushes below, since they decide what is pushed out.
    // With the unlink strategy off, both unlinked limits are zero.
    dir->SLRU_SetConfig_l(unlink ? mUnlinkMaxNum.load() : 0, unlink ? mUnlinkMaxSize.load() : 0,
                          mBigFileInterval.load(), mBigFileSize.load(), mBigFileMaxNum.load());
    const int64_t bigSize = mBigFileSize.load();
    forEachEntry(path, [&](const char* name) {
        if (!isDataFileName(name)) return true;
        const std::string key = keyOf(name);
        // Files in the open or recent map are live objects and come to the segments through
        // SLRU_PushFileToLruFiles. A closed node for one of them would describe the same file
        // twice.
        if (!isSafeFileKey(key.c_str()) || mOpenMap.count(key) || mRecentMap.count(key)) return true;
        char buffer[kPathCapacity];
        if (getFilePathFromName(buffer, path, kPathCapacity, key.c_str(), ".mdl") != 0) return true;
        int64_t freed = 0;
        const int64_t size = getFileSize(buffer);
        // An empty file adds nothing to a segment's size, so it is removed instead of tracked.
        if (size == 0) {
            removeFileByKeyCore(key.c_str(), path, freed, buffer, kPathCapacity, dirIndex, false);
            return true;
        }
        MDLDirLRUInfo::NodeList out;
        const bool pushed = size < bigSize ? dir->SLRU_PushClosedSmallFile_l(key.c_str(), nullptr, size, out)
                                           : dir->SLRU_PushClosedBigFile_l(key.c_str(), nullptr, size, out);
        SLRU_DealEliminatedFile(out, false, dirIndex);
        // A file the segments refuse is deleted, since it would otherwise take up space that no
        // segment counts.
        if (!pushed && getFilePathFromName(buffer, path, kPathCapacity, key.c_str(), ".mdl") == 0) {
            removeFileByKeyCore(key.c_str(), path, freed, buffer, kPathCapacity, dirIndex, false);
        }
        return true;
    });
    const int64_t size = dir->SLRU_GetRecentAndClosedFileSize_l();
    dir->empty = size < 1;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
