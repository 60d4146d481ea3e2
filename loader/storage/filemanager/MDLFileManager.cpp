/*
 * Hands out one shared, reference-counted object per cached file and decides where that file lives
 * and when it leaves the disk. A lookup tries the open files, then the recently released ones,
 * then the cache directories; the last release moves the object into the recent list, and from
 * there it is closed or passed to the LRU segments. Slots 0, 1 and 2 of the directory list are the
 * main, manual and download directories, and custom ones start at 3. The main mutex guards the
 * file lists and the directory list and is not recursive, so methods that lock it must not be
 * called with it held. Smaller mutexes for protected keys, memory caches, shared objects and the
 * queue are taken after it. Settings must be read before the worker starts, since several
 * directory setters do nothing once the manager is open.
 */
#include "loader/storage/filemanager/MDLFileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include <json/json.h>

#include "loader/core/MDLLog.h"
#include "loader/core/MDLLogBase.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "loader/storage/file/MDLFileCacheMgr.h"
#include "loader/storage/file/MDLFileReadWrite.h"
#include "loader/storage/file/MDLStorageConfig.h"
#include "loader/storage/file/MDLStorageStatistics.h"
#include "loader/storage/filemanager/MDLCacheDirScan.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

using cachedir::pathExists;

namespace {

constexpr const char* kManualDir = "mdlManual";
constexpr const char* kDownloadDir = "mdlDownload";
constexpr size_t kNodeSuffixLength = 8; // "nodeconf" after ".mdl"

// A null or empty directory gives an empty string, so a subdirectory is never formed relative to
// nothing. A slash is added only when missing: "/c" and "/c/" both give "/c/mdlManual".
std::string joinDir(const char* dir, const char* name) {
    if (!dir || !*dir) return std::string();
    std::string out(dir);
    if (out.back() != '/') out += '/';
    return out + name;
}

// Mixes the clock with the object's address, so two managers built in the same clock tick still
// get different seeds.
unsigned seedOf(const void* self) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<unsigned>(static_cast<uint64_t>(now) ^ reinterpret_cast<uintptr_t>(self));
}

// Marks the data file as just used: atime now, mtime kept (the cache may sit
// on a relatime mount, where reads alone do not move atime).
void touchAccessTime(MDLFileReadWrite* file) {
    std::string path;
    file->getFilePath(path);
    if (path.empty()) return;
    const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
    // The result is ignored: a file that cannot be stamped only keeps its old place in the access
    // order. With AT_SYMLINK_NOFOLLOW a symbolic link is stamped itself, not its target.
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

} // namespace

// --- construction

MDLFileManager::MDLFileManager() : MDLFileManager(nullptr) {}

// The three fixed slots are created even without paths, because other methods use the indexes 0, 1
// and 2 directly. Their paths may be filled in later by setCacheFileDirectory and setDownloadDir.
MDLFileManager::MDLFileManager(const char* mainDir) : mRandom(seedOf(this)) {
    mDirs.push_back(new MDLDirLRUInfo(mainDir));
    mDirs.push_back(new MDLDirLRUInfo());
    mDirs.push_back(new MDLDirLRUInfo());
    mDirs[0]->sizeLimit.store(mMaxTotalSize.load());
    // The largest value means that no byte total can exceed the limit of the manual and download
    // directories.
    mDirs[1]->sizeLimit.store(INT64_MAX);
    mDirs[2]->sizeLimit.store(INT64_MAX);
    if (mainDir && *mainDir) {
        mDirs[1]->setPath(generateManualDeleteDir(mainDir).c_str());
        mDirs[2]->setPath(generateDownloadDir(mainDir).c_str());
    }
}

// The order matters: the files are closed first, then the worker ends, and only then are the
// directory records freed, because queued tasks may still use them. The queue is moved out under
// its mutex but destroyed outside it, so a finishing task can still take that mutex.
MDLFileManager::~MDLFileManager() {
    close_l();
    std::unique_ptr<MDLTimedEventQueue> queue;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        queue = std::move(mWorkerQueue);
    }
    queue.reset();
    for (MDLDirLRUInfo* dir : mDirs) delete dir;
    for (MDLDirLRUInfo* dir : mRetiredDirs) delete dir;
}

// --- names and paths

bool MDLFileManager::isSafeFileKey(const char* key) {
    // A key becomes a single file name below a cache directory, so a slash, "." or ".." is refused
    // because it would lead elsewhere. Dots inside a longer name are accepted, such as "a..b".
    if (!key || !*key) return false;
    if (std::strcmp(key, ".") == 0 || std::strcmp(key, "..") == 0) return false;
    return std::strchr(key, '/') == nullptr;
}

// Returns an empty string for a missing directory or name, or for a path that is too long; callers
// test for empty instead of an error code.
std::string MDLFileManager::generateFilePath(const char* dir, const char* name, const char* suffix) {
    if (!dir || !*dir || !name || !*name) return std::string();
    std::string path(dir);
    if (path.back() != '/') path += '/';
    path += name;
    if (suffix) path += suffix;
    const bool dataFile = suffix && std::strcmp(suffix, ".mdl") == 0;
    // A data path is accepted only if its longer ".mdlnodeconf" sibling fits as well, terminator
    // included. With a capacity of 100, the longest accepted ".mdl" path would have 91 characters,
    // since 91 + 8 = 99.
    if (path.size() + (dataFile ? kNodeSuffixLength : 0) >= static_cast<size_t>(kPathCapacity)) return std::string();
    return path;
}

int MDLFileManager::getFilePathFromName(char* buffer, const char* dir, int capacity, const char* name,
                                        const char* suffix) {
    // Fills the caller's buffer and returns 0, or returns -1. Once the buffer and capacity are
    // accepted, a failure leaves the buffer zeroed, so a stale or cut-off path cannot be used by
    // mistake.
    if (!buffer || capacity <= 0) return -1;
    std::memset(buffer, 0, static_cast<size_t>(capacity));
    if (!dir || !*dir || !name || !*name) return -1;
    const size_t dirLength = std::strlen(dir);
    const int n = snprintf(buffer, static_cast<size_t>(capacity), dir[dirLength - 1] == '/' ? "%s%s%s" : "%s/%s%s",
                           dir, name, suffix ? suffix : "");
    // snprintf returns the length it wanted to write, so a value equal to the capacity already
    // means that the last character was lost.
    if (n < 0 || n >= capacity) {
        std::memset(buffer, 0, static_cast<size_t>(capacity));
        return -1;
    }
    return 0;
}

// Cuts the last four characters without checking what they are, so the caller must pass a ".mdl"
// name. "abc.mdl" has 7 characters: 4 bytes are allocated, 3 copied, and the terminator goes to
// index 3. "abc.mdlnodeconf" would give "abc.mdlnode". Names of four characters or fewer give
// null. The caller frees the result with delete[].
char* MDLFileManager::getFileKeyFromName(const char* name) {
    if (!name) return nullptr;
    const size_t n = std::strlen(name);
    if (n <= 4) return nullptr;
    char* key = new char[n - 3];
    std::memcpy(key, name, n - 4);
    key[n - 4] = '\0';
    return key;
}

std::string MDLFileManager::generateManualDeleteDir(const char* mainDir) { return joinDir(mainDir, kManualDir); }

std::string MDLFileManager::generateDownloadDir(const char* mainDir) { return joinDir(mainDir, kDownloadDir); }

// Reads "path$bytes" elements joined by "|": "/a$100|/b$200" gives the directories "/a" and "/b"
// with the sizes 100 and 200. Malformed elements are skipped in both vectors, which therefore stay
// parallel. Empty text returns before the clearing and leaves the caller's vectors as they were.
void MDLFileManager::parseDirListsStr(const char* text, std::vector<std::string>& dirs, std::vector<int64_t>& sizes) {
    if (!text || !*text) return;
    dirs.clear();
    sizes.clear();
    for (const std::string& element : split(std::string(text), "|")) {
        const std::vector<std::string> parts = split(element, "$");
        if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) continue;
        dirs.push_back(parts[0]);
        // strtoll gives 0 for text that does not start with a number, so such an element is kept
        // with size 0.
        sizes.push_back(strtoll(parts[1].c_str(), nullptr, 10));
    }
}

// --- settings and opening

bool MDLFileManager::drawTimerStatistics(int rate) {
    // The rate is a percentage. The remainder runs from 0 to 99, so a rate of 25 hits on 0 to 24
    // and a rate of 100 always hits; anything outside 1 to 100 switches the draw off.
    if (rate < 1 || rate > 100) return false;
    // The generator changes its state on each draw, so it is used only under the main mutex.
    std::lock_guard<std::timed_mutex> lock(mMutex);
    return static_cast<int>(mRandom() % 100) < rate;
}

void MDLFileManager::readCommonSettings() {
    MDLConfigCenter& config = storageConfig();
    mStatEnabled = config.sto_enable_point_log.get() > 0;
    mSlowIoMs = config.sto_disk_op_abnormal_time.get();
    mNodeFlushInterval = config.tmp_flush_node_interval_ms.get();
    const int rate = config.sto_timer_log_sample_rate.get();
    // The draw happens only when statistics are enabled. It takes the main mutex, so this method
    // must be called without it.
    if (mStatEnabled && drawTimerStatistics(rate)) {
        mTimerStatDrawn = true;
        auto stat = std::make_shared<MDLStorageStatistics>();
        mStatStartTime = getCurrentTime();
        if (config.sto_timer_log_cycle.get() > 0) mTimerCycle = config.sto_timer_log_cycle.get();
        // The three fixed directories are registered with the types 1 to 3; custom directories are
        // added later with type 4. The paths are those known now, and setCacheFileDirectory and
        // setDownloadDir report later changes.
        for (int i = 0; i < 3; ++i) stat->AddDiskDirStat(static_cast<uint32_t>(i + 1), mDirs[i]->path());
        // The object is filled before it is published under the shared mutex, so readers never see
        // it without its directories.
        std::lock_guard<std::mutex> lock(mSharedMutex);
        mStorageStat = std::move(stat);
    }
    mSizeMissFix = config.sto_fix_cache_size_miss.get();
    mProtectMapFix = config.tmp_enable_fix_protect_map.get() > 0;
    mQuickCacheInfo = config.tmp_enable_quick_cache_info.get() > 0;
    mQuickCacheSize = config.tmp_enable_quick_cache_size.get() > 0;
    mSkipEmptyDirs = config.sto_skip_empty_dir.get() > 0;
}

void MDLFileManager::readSmoothLruSettings() {
    MDLConfigCenter& config = storageConfig();
    mSmoothLru = config.enable_smooth_lru.get();
    mUnlinkStrategy = config.enable_unlink_file.get();
    mUnlinkMaxNum = config.unlink_max_num.get();
    mMinSysHandlesForUnlink = config.min_sys_hd_unlink.get();
    mBigFileInterval = config.del_big_file_interval.get();
    mUnlinkMaxSize = config.unlink_max_size.get();
    mBigFileSize = config.big_file_size.get();
    mBigFileMaxNum = config.big_file_max_num.get();
    mRecentFileLimit = config.max_recent_file_cnt.get();
    // Unlinking works only together with smooth LRU, positive count and byte limits, and enough
    // file handles for the process, since an unlinked file stays readable only through its open
    // handle. If one condition fails, the strategy is set to 0. All the values must therefore be
    // read before this check.
    if (mUnlinkStrategy.load() != 0) {
        const int64_t handles = getCurrentProcessMaxFileHandles();
        if (mUnlinkMaxSize.load() < 1 || mUnlinkMaxNum.load() < 1 || handles == 0 ||
            handles < mMinSysHandlesForUnlink.load() || mSmoothLru.load() == 0) {
            mUnlinkStrategy = 0;
        }
    }
}

// The order of the calls matters. The main path comes first because the manual and default
// download paths derive from it and setDownloadDir compares against it. Custom directories must
// exist before setProtectDirs, which turns paths into indexes.
void MDLFileManager::applyDirectorySettings() {
    MDLConfigCenter& config = storageConfig();
    setCacheFileDirectory(config.getStrValue(MDLConfigKey::cfg_cache_dir).c_str());
    setDownloadDir(config.getStrValue(MDLConfigKey::cfg_download_dir).c_str());
    setUploadDir();
    setMaxSumCacheFileSize(config.cfg_max_cache_size.get());
    setMaxCacheAge_l(config.cfg_max_cache_age_sec.get());
    std::vector<std::string> dirs;
    std::vector<int64_t> sizes;
    parseDirListsStr(config.getStrValue(MDLConfigKey::cfg_custom_cache_dirs).c_str(), dirs, sizes);
    setCustomCacheDirs(dirs, sizes);
    mMemCacheCapacity = config.cfg_file_manager_word_0.get();
    mMemCacheFileLimit = config.cfg_file_manager_word_1.get();
    mDefaultHeadVersion = config.cfg_file_manager_flag_28.get();
    setEnableMaxCacheForAllDir_l(config.cfg_max_cache_for_all_dirs.get());
    const int interval = config.cfg_file_manager_interval_ms.get();
    // A missing or non-positive interval falls back to 600000 ms, which is ten minutes.
    mRescanIntervalMs = interval < 1 ? 600000 : interval;
    setProtectDirs(config.getStrValue(MDLConfigKey::cfg_protect_dirs));
}

// Reads the settings first and starts the worker last, so that the first scan runs with the final
// limits and directories. Returns 0, also when the manager was already open, and -1 when there is
// no main directory.
int MDLFileManager::open_l() {
    MDLConfigCenter& config = storageConfig();
    readCommonSettings();
    mLockOption = config.cfg_file_manager_mutex.get();
    mDeferredDeleteFlags = config.tmp_enable_asyn_file_auot_del.get() > 0;
    mTaskTypeCheck = config.tmp_fix_notify_task_type.get() > 0;
    mDiskUsageStat = config.sto_enable_stat_disk_usage.get();
    mKeepSizeAccounting = config.sto_opt_calc_sum_size.get();
    av_logger_nprintf_v2(7, "pexaio", 0, "MDLFileManager", "open_l", __LINE__,
                         "[sto] sto_stat_cfg, en_log:%d, abnomaltime:%d, entimerlog:%d, timersamplrate:%d, "
                         "timercycle:%d, enablemutex:%d, fix_cache_size_miss:%d, quick_cacheinfo:%d, "
                         "quick_cachesize:%d, asyn_filea_autodelete:%d, skp_empty_dir:%d, fix_notify_type:%d",
                         config.sto_enable_point_log.get(), mSlowIoMs.load(), mTimerStatDrawn.load() ? 1 : 0,
                         config.sto_timer_log_sample_rate.get(), mTimerCycle.load(), mLockOption.load(),
                         mSizeMissFix.load(), mQuickCacheInfo.load() ? 1 : 0, mQuickCacheSize.load() ? 1 : 0,
                         mDeferredDeleteFlags.load() ? 1 : 0, mSkipEmptyDirs.load() ? 1 : 0,
                         mTaskTypeCheck.load() ? 1 : 0);
    readSmoothLruSettings();
    applyDirectorySettings();
    // Runs after the custom directories are in place, because each configured path is looked up
    // among the known directories and dropped if it is not found.
    parseBusinessControlDirConfig(config.getStrValue(MDLConfigKey::cfg_business_dir_config));
    return openDirectoriesAndWorker();
}

int MDLFileManager::openDirectoriesAndWorker() {
    std::lock_guard<std::timed_mutex> lock(mMutex);
    // A second opening succeeds without creating a second worker or posting a second first scan.
    if (isOpen()) return 0;
    const char* main = mDirs[0]->path();
    if (!main || !*main) return -1;
    for (MDLDirLRUInfo* dir : mDirs) {
        const char* path = dir->path();
        // Directories are created in slot order, so the main directory exists before the
        // subdirectories that are placed below it by default.
        if (path && !pathExists(path)) makeDir(path);
    }
    auto ioStat = std::make_shared<MDLDiskIoStatPersist>();
    ioStat->init(main, 60);
    {
        std::lock_guard<std::mutex> shared(mSharedMutex);
        mIoStat = std::move(ioStat);
    }
    mOpen = 1;
    {
        std::lock_guard<std::mutex> queueLock(mQueueMutex);
        mWorkerQueue.reset(new MDLTimedEventQueue(true, nullptr));
    }
    // The first scan is posted to the worker, so the caller of open_l does not wait for the
    // directories to be read.
    postClosure([this] { initialScan(); });
    return 0;
}

// Closes in two phases: first the manager is marked closed and its worker ended, then the file
// objects are destroyed under the main mutex again. Returns -1 when it is not open, which makes
// the destructor's call harmless after an explicit close.
int MDLFileManager::close_l() {
    std::unique_ptr<MDLTimedEventQueue> queue;
    {
        std::lock_guard<std::timed_mutex> lock(mMutex);
        if (!isOpen()) return -1;
        // Cleared before the worker ends, so lookups that start or wake up meanwhile return null
        // and releases do nothing.
        mOpen = 0;
        std::lock_guard<std::mutex> queueLock(mQueueMutex);
        // Only moved out here. Destroying the queue under the main mutex would deadlock with a
        // queued task that waits for that mutex.
        queue = std::move(mWorkerQueue);
    }
    // Queued tasks run to their end and take the main mutex themselves.
    queue.reset();

    std::lock_guard<std::timed_mutex> lock(mMutex);
    clearRecentFiles();
    for (MDLDirLRUInfo* dir : mDirs) dir->SLRU_Reset_l();
    std::list<MDLFileReadWrite*> open;
    open.swap(mOpenFiles);
    mOpenMap.clear();
    for (MDLFileReadWrite* file : open) {
        // One reference is dropped for each object. A count still above zero means that there are
        // further holders; this is logged and the object is deleted all the same, so no pointer
        // from a lookup may be used after closing.
        file->release();
        if (file->getRefCount() > 0) {
            mdl_tracer_v2(this, "avmdl", "sto", "file still in use at close: %s, refs: %ld",
                          file->fileKey() ? file->fileKey() : "", file->getRefCount());
        }
        file->close_l();
        // The last chance to move a file whose mode changed while it was in use into the directory
        // for that mode.
        tryRenameFile(file);
        removeFromMemCacheList(file);
        delete file;
    }
    clearProtectedKeyMap();
    return 0;
}

// --- directories

void MDLFileManager::setCacheFileDirectory(const char* path) {
    // The first test avoids the lock in the common case; the one under the lock decides, because
    // the manager may have been opened in between. An empty path clears the main path and, with
    // it, the derived manual path.
    if (!path || isOpen()) return;
    std::lock_guard<std::timed_mutex> lock(mMutex);
    if (isOpen()) return;
    mDirs[0]->setPath(path);
    const std::string manual = generateManualDeleteDir(mDirs[0]->path());
    mDirs[1]->setPath(manual.c_str());
    std::shared_ptr<MDLStorageStatistics> stat = statistics();
    if (stat) {
        stat->UpdateDiskDirPath(0, path);
        stat->UpdateDiskDirPath(1, manual.c_str());
    }
    // A download path that is already set stays as it is; the default below the main directory is
    // used only when there is none.
    if (!mDirs[2]->path()) {
        const std::string download = generateDownloadDir(mDirs[0]->path());
        mDirs[2]->setPath(download.c_str());
        if (stat) stat->UpdateDiskDirPath(2, download.c_str());
    }
}

const char* MDLFileManager::getCacheFileDirectory() {
    std::lock_guard<std::timed_mutex> lock(mMutex);
    // The pointer stays usable after the unlock, because a replaced path is kept allocated until
    // its directory record is destroyed.
    return mDirs[0]->path();
}

// The main directory is refused as download directory, since the download slot has no size limit
// while the main one is trimmed. Setting the current path again changes nothing.
void MDLFileManager::setDownloadDir(const char* path) {
    if (!path || !*path) return;
    const char* main = mDirs[0]->path();
    if (main && std::strcmp(main, path) == 0) return;
    const char* current = mDirs[2]->path();
    if (current && std::strcmp(current, path) == 0) return;
    mDirs[2]->setPath(path);
    if (std::shared_ptr<MDLStorageStatistics> stat = statistics()) stat->UpdateDiskDirPath(2, path);
}

void MDLFileManager::setMaxSumCacheFileSize(int64_t size) {
    if (size <= 0) return;
    std::lock_guard<std::timed_mutex> lock(mMutex);
    // The manager's total and the main directory's own limit are two copies of one value and must
    // change together.
    mMaxTotalSize = size;
    mDirs[0]->sizeLimit = size;
}

void MDLFileManager::setMaxCacheAge_l(int seconds) {
    if (seconds <= 0) return;
    std::lock_guard<std::timed_mutex> lock(mMutex);
    mMaxCacheAge = seconds;
}

int MDLFileManager::getMaxCacheAge_l() {
    std::lock_guard<std::timed_mutex> lock(mMutex);
    return mMaxCacheAge;
}

void MDLFileManager::setEnableMaxCacheForAllDir_l(int value) {
    std::lock_guard<std::timed_mutex> lock(mMutex);
    mMaxCacheForAllDirs = value;
}

void MDLFileManager::setNotifyer_l(MDLNotifyer* notifyer) {
    std::lock_guard<std::timed_mutex> lock(mMutex);
    mNotifyer = notifyer;
}

// Replaces the directories from slot 3 on; the three fixed slots are never touched.
void MDLFileManager::setCustomCacheDirs(std::vector<std::string>& dirs, std::vector<int64_t>& sizes) {
    if (isOpen()) return;
    std::lock_guard<std::timed_mutex> lock(mMutex);
    if (isOpen()) return;
    // A reopened manager replaces the custom directories of its last opening.
    while (mDirs.size() > 3) {
        // Removed records are set aside, not deleted, because pointers from dirsSnapshot or
        // getDirInfo may still be in use. The destructor frees them.
        mRetiredDirs.push_back(mDirs.back());
        mDirs.pop_back();
    }
    std::shared_ptr<MDLStorageStatistics> stat = statistics();
    for (size_t i = 0; i < dirs.size(); ++i) {
        if (dirs[i].empty()) continue;
        MDLDirLRUInfo* dir = new MDLDirLRUInfo(dirs[i].c_str());
        // The size is found by the position in the input, the slot by the order of the accepted
        // names. For "/x", "" and "/y" the last one gets slot 4 and sizes[2]. Without a size the
        // record keeps its default limit.
        if (!sizes.empty() && i < sizes.size()) dir->sizeLimit = sizes[i];
        mDirs.push_back(dir);
        if (stat) stat->AddDiskDirStat(4, dirs[i].c_str());
    }
}

void MDLFileManager::setFileCacheMgrPtr(std::shared_ptr<CFileCacheMgr> registry) {
    std::lock_guard<std::mutex> lock(mSharedMutex);
    mFileCacheMgr = std::move(registry);
}

// Compares the text exactly, so "/a" and "/a/" are different directories. The first match wins,
// and -1 means unknown.
int MDLFileManager::CalcCacheDirIndex(const char* path) {
    if (!path) return -1;
    std::lock_guard<std::timed_mutex> lock(mMutex);
    for (size_t i = 0; i < mDirs.size(); ++i) {
        const char* dir = mDirs[i]->path();
        if (dir && std::strcmp(dir, path) == 0) return static_cast<int>(i);
    }
    return -1;
}

// The list holds paths separated by "|", but indexes are stored, so the directories must already
// be in their slots. Unknown paths are skipped.
void MDLFileManager::setProtectDirs(const std::string& text) {
    if (text.empty() || isOpen()) return;
    for (const std::string& part : split(text, "|")) {
        const int index = CalcCacheDirIndex(part.c_str());
        if (index < 0) continue;
        std::lock_guard<std::mutex> lock(mRequestMutex);
        mProtectedDirs.insert(index);
    }
}

// Expects text such as {"dirControl":[{"path":"/a","type":1}]}. An element counts only with a
// non-empty path of a known directory and an integer type above 0; a missing type is read as 0 and
// skips the element.
void MDLFileManager::parseBusinessControlDirConfig(const std::string& json) {
    if (json.empty()) return;
    Json::Value root;
    if (!mdlParseJson(json, root) || !root.isObject()) return;
    const Json::Value& controls = root["dirControl"];
    if (!controls.isArray()) return;
    for (const Json::Value& element : controls) {
        // Looking up a member by name is valid only on a JSON object, so other elements are
        // skipped before that.
        if (!element.isObject()) continue;
        const Json::Value& path = element["path"];
        const Json::Value& type = element["type"];
        if (!path.isString() || path.asString().empty()) continue;
        const int kind = type.isInt() ? type.asInt() : 0;
        if (kind <= 0) continue;
        const int index = CalcCacheDirIndex(path.asString().c_str());
        if (index < 0) continue;
        std::lock_guard<std::mutex> lock(mRequestMutex);
        mBusinessDirs.insert(index);
    }
}

bool MDLFileManager::DirProtected(int dirIndex) {
    std::lock_guard<std::mutex> lock(mRequestMutex);
    return mProtectedDirs.count(dirIndex) != 0;
}

bool MDLFileManager::DirFilesDeleteByManual(int dirIndex) {
    std::lock_guard<std::mutex> lock(mRequestMutex);
    return mBusinessDirs.count(dirIndex) != 0;
}

std::string MDLFileManager::dirPath(int dirIndex) {
    // Takes no lock: the caller holds the main mutex, as releaseFileReadWrite does. Other callers
    // use lockedDirPath.
    if (!validDirIndex(dirIndex)) return std::string();
    const char* path = mDirs[dirIndex]->path();
    return path ? std::string(path) : std::string();
}

std::string MDLFileManager::lockedDirPath(int dirIndex) {
    std::lock_guard<std::timed_mutex> lock(mMutex);
    return dirPath(dirIndex);
}

std::vector<MDLDirLRUInfo*> MDLFileManager::dirsSnapshot() {
    // Copies the pointers, so the caller can walk the directories without the main mutex. The
    // records stay valid because replaced ones are freed only in the destructor.
    std::lock_guard<std::timed_mutex> lock(mMutex);
    return mDirs;
}

// --- protected keys

bool MDLFileManager::addFileToProtectKeyMap(const char* key) {
    // Returns true only when this call added the key. getFileReadWriteWith uses that to take back
    // its own protection but not an earlier one.
    if (!key) return false;
    std::lock_guard<std::mutex> lock(mProtectMutex);
    return mProtectedKeys.insert(key).second;
}

void MDLFileManager::eraseProtectFileByKey(const char* key) {
    if (!key) return;
    std::lock_guard<std::mutex> lock(mProtectMutex);
    auto it = mProtectedKeys.find(key);
    if (it != mProtectedKeys.end()) mProtectedKeys.erase(it);
}

void MDLFileManager::clearProtectedKeyMap() {
    std::lock_guard<std::mutex> lock(mProtectMutex);
    mProtectedKeys.clear();
}

bool MDLFileManager::isKeyProtected(const char* key) {
    if (!key) return false;
    std::lock_guard<std::mutex> lock(mProtectMutex);
    return mProtectedKeys.find(key) != mProtectedKeys.end();
}

bool MDLFileManager::IsTaskTypeValid(int taskType) const {
    // With the check switched off every type passes; otherwise only 1 to 4 do, so 0 and 5 are
    // refused.
    return !mTaskTypeCheck.load() || (taskType >= 1 && taskType <= 4);
}

// --- shared objects

std::shared_ptr<MDLStorageStatistics> MDLFileManager::statistics() {
    // Returns a counted copy, so the object stays alive for the caller even if it is replaced
    // right after the unlock.
    std::lock_guard<std::mutex> lock(mSharedMutex);
    return mStorageStat;
}

std::shared_ptr<MDLStorageStatistics> MDLFileManager::storageStatistics() { return statistics(); }

std::shared_ptr<MDLDiskIoStatPersist> MDLFileManager::ioStatistics() {
    std::lock_guard<std::mutex> lock(mSharedMutex);
    return mIoStat;
}

std::shared_ptr<CFileCacheMgr> MDLFileManager::fileCacheMgr() {
    std::lock_guard<std::mutex> lock(mSharedMutex);
    return mFileCacheMgr;
}

// Returns the registered entry when the path agrees or none was given, and otherwise registers a
// new one. Without a registry or a key the result is null.
std::shared_ptr<SFileCache> MDLFileManager::GetFileCachePtr(const char* key, const char* path) {
    std::shared_ptr<CFileCacheMgr> registry = fileCacheMgr();
    if (!registry || !key || !*key) return nullptr;
    const std::string dataPath = path ? path : "";
    std::shared_ptr<SFileCache> entry = registry->GetFileCache(key);
    if (entry) {
        if (dataPath.empty() || dataPath == entry->filePath()) return entry;
        // The key is registered for another path. The caller gets an entry of its own that is not
        // added, so the registered one keeps describing its own file.
        return std::make_shared<SFileCache>(key, dataPath);
    }
    entry = std::make_shared<SFileCache>(key, dataPath);
    registry->AddFileCache(key, entry);
    return entry;
}

// --- file objects

MDLFileReadWrite* MDLFileManager::makeFileObject(const std::string& path, const char* key, int headVersion,
                                                 bool custom, int /*taskType*/, int /*dirIndex*/,
                                                 const GetOptions& /*options*/) {
    return new MDLFileReadWrite(path.c_str(), key, headVersion, 0, custom, mMemCacheCapacity.load(), 0);
}

MDLFileReadWrite* MDLFileManager::getFileReadWrite(const char* fileKey, const char* dir, int taskType, bool create,
                                                   int headVersion, int /*blockOption*/) {
    GetOptions options;
    // One setting selects the light mode, in which the file is opened after the main mutex is
    // dropped, so slow disk work does not hold up other lookups. The size of a new file is then
    // measured beforehand.
    options.lockLight = mLockOption.load() > 0;
    options.measureNewFile = options.lockLight;
    return getFileReadWriteWith(fileKey, dir, taskType, create, headVersion, options);
}

MDLFileReadWrite* MDLFileManager::getFileReadWriteWith(const char* key, const char* dir, int taskType, bool create,
                                                       int headVersion, const GetOptions& options) {
    // Returns an object with one more reference, which the caller gives back through
    // releaseFileReadWrite. Null means a refused key, a closed manager, a lock that timed out, or
    // no such file while create is false.
    if (!isSafeFileKey(key) || !isOpen()) return nullptr;
    std::unique_lock<std::timed_mutex> lock(mMutex, std::defer_lock);
    if (options.timedLockSeconds >= 0) {
        if (!lock.try_lock_for(std::chrono::seconds(options.timedLockSeconds))) return nullptr;
    } else {
        lock.lock();
    }
    // Checked again because close_l may have run while this call waited for the mutex.
    if (!isOpen()) return nullptr;
    // The key is protected before any file is opened, so that no scan deletes
    // what is being opened; with the protect-map fix a lookup that finds
    // nothing takes its protection back.
    const bool protectedHere = addFileToProtectKeyMap(key);
    auto nothing = [&]() -> MDLFileReadWrite* {
        if (mProtectMapFix.load() && protectedHere) eraseProtectFileByKey(key);
        return nullptr;
    };
    // Type 3 sticks: once an object has it, a later lookup with another type does not change it.
    auto storeTaskType = [&](MDLFileReadWrite* file) {
        if (file->getTaskType() != 3 && (!options.validateTaskType || IsTaskTypeValid(taskType))) {
            file->setTaskType(taskType);
        }
    };
    const bool hasDir = dir && *dir;
    const bool smoothLru = mSmoothLru.load() != 0;

    auto open = mOpenMap.find(key);
    if (open != mOpenMap.end()) {
        MDLFileReadWrite* file = open->second;
        if (!options.lockLight) file->open_l();
        // The reference is taken before the mutex is dropped, so a release by another user cannot
        // destroy the object while it is opened below.
        file->retain();
        if (taskType == 3 && file->getCacheFileMode() != 2) {
            file->release(); // a download wants a file of its own
        } else {
            if (taskType == 3) {
                file->setTaskType(3);
            } else {
                storeTaskType(file);
            }
            lock.unlock();
            if (options.lockLight) file->open_l();
            // Internal calls such as removeCacheFile pass type 0 and so do not make a file look
            // freshly used.
            if (taskType > 0) touchAccessTime(file);
            return file;
        }
    }

    // Takes the object out of the recent list, so from here on it must either join the open files
    // or be destroyed.
    MDLFileReadWrite* file = tryToGetFileFromRecentFiles(key);
    std::string path;
    int dirIndex = 0;
    bool custom = false;
    bool reuse = false;
    if (file) {
        if (taskType != 3 || file->getCacheFileMode() == 2) {
            reuse = true;
        } else {
            // A download of a file kept for another purpose gets a file of its own.
            file->close_l();
            removeFromMemCacheList(file);
            delete file;
            file = nullptr;
            const bool useDir = hasDir && storageConfig().cfg_file_rw_by_name.get() != 0;
            path = generateFilePath(useDir ? dir : mDirs[2]->path(), key, ".mdl");
            dirIndex = 2;
        }
    } else if (taskType == 3) {
        // A download goes to the caller's directory only when cfg_file_rw_by_name is set, and
        // otherwise to the download directory.
        custom = hasDir && storageConfig().cfg_file_rw_by_name.get() != 0;
        path = generateFilePath(custom ? dir : mDirs[2]->path(), key, ".mdl");
        dirIndex = 2;
    } else if (hasDir) {
        path = generateFilePath(dir, key, ".mdl");
        // An explicit directory belongs to no slot, hence -1. The custom flag makes tryRenameFile
        // leave the file where the caller wanted it.
        dirIndex = -1;
        custom = true;
    } else {
        bool hit = false;
        // Searches from the last slot down, so custom directories come first and the main
        // directory last. For a key present in several, the highest slot wins.
        for (int i = static_cast<int>(mDirs.size()) - 1; i >= 0 && !hit && !reuse; --i) {
            MDLDirLRUInfo* candidate = mDirs[i];
            if (i == 0 && smoothLru) {
                MDLDirLRUInfo::SmoothLRUFileNode* node = candidate->SLRU_TryToGetFile_l(key);
                // With smooth LRU the segments decide what the main directory holds: without a
                // node the disk is not searched for the key, and the fallback below forms the main
                // path.
                if (!node) break;
                if (node->file) {
                    // Ownership of the object passes from the node to this call, so only the node
                    // is deleted.
                    file = node->file; // an unlinked object, still readable
                    delete node;
                    reuse = true;
                    break;
                }
                // A closed file is about to be used again, so its segment entry is dropped; the
                // file returns to a segment when it leaves the recent list.
                delete node;
            } else if (mSkipEmptyDirs.load() && !create && candidate->empty.load()) {
                continue;
            }
            const std::string candidatePath = generateFilePath(candidate->path(), key, ".mdl");
            if (candidatePath.empty()) continue;
            if (pathExists(candidatePath)) {
                path = candidatePath;
                dirIndex = i;
                hit = true;
            } else if (i == 0 && smoothLru) {
                // The segment listed a file that is not on disk, so the worker is asked to rebuild
                // the segments.
                MDLPipeMessage message(6, kMsgRebuildSegments, 0, 0, 0, 0);
                PostPipeMsg(message);
                break;
            }
        }
        if (!hit && !reuse) {
            // Nothing was found, so the path points to the main directory. With create set, a new
            // file starts there; without it, the existence test below decides.
            path = generateFilePath(mDirs[0]->path(), key, ".mdl");
            dirIndex = 0;
        }
    }

    bool isNew = false;
    if (!reuse) {
        // A path that cannot be formed gives no object.
        if (path.empty() || !(create || pathExists(path))) return nothing();
        file = makeFileObject(path, key, headVersion != 0 ? headVersion : mDefaultHeadVersion.load(), custom,
                              taskType, dirIndex, options);
        file->setCacheDirIndex(dirIndex);
        file->setStatEnabled(mStatEnabled.load());
        file->setStorageStat(statistics());
        file->setSlowIoMs(static_cast<uint32_t>(mSlowIoMs.load()));
        file->setInt64Value_l(3, mNodeFlushInterval.load());
        // The directory is about to receive a file. Were its flag left set, later lookups without
        // create could skip the directory and miss the file.
        if (options.clearEmptyFlag && validDirIndex(dirIndex)) mDirs[dirIndex]->empty = false;
        file->SetFileCache(GetFileCachePtr(key, path.c_str()), fileCacheMgr());
        file->setIoStat(ioStatistics());
        file->setNotifyer(mNotifyer.load());
        if (taskType == 3) file->setCacheFileMode(static_cast<DeleteCacheFileMode>(2));
        if (options.measureNewFile) file->setKnownDataFileSize(getFileSize(path.c_str()));
        isNew = true;
    }

    storeTaskType(file);
    // Repeated for reused objects, which did not pass through the setup above.
    if (file->getTaskType() == 3) file->setCacheFileMode(static_cast<DeleteCacheFileMode>(2));
    int opened = 0;
    if (!options.lockLight) opened = file->open_l();
    file->retain();
    // A key may already be open for another purpose when a download gets its own object. The first
    // object then stays registered and the new one is known only to its caller.
    if (mOpenMap.find(key) == mOpenMap.end()) {
        mOpenFiles.push_back(file);
        mOpenMap[key] = file;
    }
    if (options.lockLight) {
        // The object is retained and registered by now, so another lookup of the same key finds it
        // instead of building a second one while this one opens.
        lock.unlock();
        opened = file->open_l();
    }
    if (isNew && opened != 0) {
        // A failed first open removes the registry entry again. The object is still returned, so
        // the caller must release it in this case too.
        if (std::shared_ptr<CFileCacheMgr> registry = fileCacheMgr()) registry->DelFileCache(key, path.c_str());
    }
    if (lock.owns_lock()) lock.unlock();
    if (taskType > 0) touchAccessTime(file);
    return file;
}

void MDLFileManager::releaseFileReadWrite(MDLFileReadWrite* file, bool keepRecent) {
    if (!file) return;
    std::lock_guard<std::timed_mutex> lock(mMutex);
    // Tested before the object is touched, because close_l may already have deleted it.
    if (!isOpen()) return;
    file->release();
    if (file->getRefCount() >= 1) return;
    removeOpenFile(file);
    // Done only after the last release, since moving the file closes it.
    tryRenameFile(file);
    if (keepRecent) {
        // The recent list now owns the object, which may already be destroyed on return. The key's
        // protection stays while the object is kept there.
        addFileToRecentFiles(file);
    } else {
        updateFileInfoInternal(file);
        // The key's text belongs to the object, so the object must be deleted after the last use
        // of the key below.
        const char* key = file->fileKey();
        eraseProtectFileByKey(key);
        removeFromMemCacheList(file);
        if (mSmoothLru.load() == 0) {
            file->close_l();
        } else if (file->isUnlinked()) {
            // The name is already gone from the disk; closing the last handle is what lets the
            // system free the space.
            file->close_l();
            std::string path;
            file->getFilePath(path);
            if (std::shared_ptr<CFileCacheMgr> registry = fileCacheMgr()) registry->DelFileCache(key, path.c_str());
        } else if (validDirIndex(file->getCacheDirIndex())) {
            const int index = file->getCacheDirIndex();
            char buffer[kPathCapacity];
            int64_t freed = 0;
            const std::string dir = dirPath(index);
            if (getFilePathFromName(buffer, dir.c_str(), kPathCapacity, key, ".mdl") == 0) {
                // With smooth LRU a file that is not kept is deleted from disk right here instead
                // of being left for a scan. Objects without a slot, index -1, reach neither branch
                // and only the object goes.
                removeFileByKeyCore(key, dir.c_str(), freed, buffer, kPathCapacity, index, true);
            }
        }
        delete file;
    }
    CheckSaveStatInfo();
}

void MDLFileManager::removeOpenFile(MDLFileReadWrite* file) {
    const char* key = file->fileKey();
    if (key) {
        auto it = mOpenMap.find(key);
        // The key may be registered for a different object, as with a separate download, and that
        // entry must survive.
        if (it != mOpenMap.end() && it->second == file) mOpenMap.erase(it);
    }
    mOpenFiles.remove(file);
}

void MDLFileManager::removeFromMemCacheList(MDLFileReadWrite* file) {
    std::lock_guard<std::mutex> lock(mMemCacheMutex);
    // Must run before an object is deleted, because closeMemCache_l and others walk this list.
    // Removing an object that is not in it does nothing.
    mMemCacheFiles.remove(file);
}

void MDLFileManager::destroyFile(MDLFileReadWrite* file) {
    removeFromMemCacheList(file);
    delete file;
}

void MDLFileManager::reduceRecentSize(MDLFileReadWrite* file) {
    if (mSmoothLru.load() != 0 && file->getCacheDirIndex() == 0) {
        // Takes back what addFileToRecentFiles added. The total stays right only if the file's
        // size does not change while it sits in the recent list.
        mDirs[0]->SLRU_AddRecentSize(-file->getLocalFileSize());
    }
}

int64_t MDLFileManager::recentSizeInDir0() {
    int64_t total = 0;
    // Sums the list afresh, independently of the running total kept in the directory record.
    for (MDLFileReadWrite* file : mRecentFiles) {
        if (file->getCacheDirIndex() == 0) total += file->getLocalFileSize();
    }
    return total;
}

MDLFileReadWrite* MDLFileManager::tryToGetFileFromRecentFiles(const char* key) {
    // The caller holds the main mutex and becomes the owner of the returned object.
    auto it = mRecentMap.find(key);
    if (it == mRecentMap.end()) return nullptr;
    MDLFileReadWrite* file = it->second;
    mRecentMap.erase(it);
    mRecentFiles.remove(file);
    reduceRecentSize(file);
    return file;
}

MDLFileReadWrite* MDLFileManager::tryToGetFileFromRecentFilesNotRemove(const char* key) {
    auto it = mRecentMap.find(key);
    // The object stays in the recent list, which keeps owning it.
    return it == mRecentMap.end() ? nullptr : it->second;
}

void MDLFileManager::eraseRecentFileByKey(const char* key) {
    // Destroys only the object; its files on disk remain.
    MDLFileReadWrite* file = tryToGetFileFromRecentFiles(key);
    if (!file) return;
    removeFromMemCacheList(file);
    file->close_l();
    delete file;
}

void MDLFileManager::clearRecentFiles() {
    std::list<MDLFileReadWrite*> recent;
    recent.swap(mRecentFiles);
    mRecentMap.clear();
    for (MDLFileReadWrite* file : recent) {
        reduceRecentSize(file);
        removeFromMemCacheList(file);
        file->close_l();
        delete file;
    }
}

// Takes ownership of the object and may destroy it at once, so the caller must not use it
// afterwards.
void MDLFileManager::addFileToRecentFiles(MDLFileReadWrite* file) {
    if (!file) return;
    const char* key = file->fileKey();
    const bool smoothLru = mSmoothLru.load() != 0;
    // A removed file has nothing to keep, except an unlinked one under smooth LRU, whose data is
    // still readable through its handle. The key loses its protection only if no other object has
    // it open.
    if (!key || !*key || (file->isRemoved() && !(smoothLru && file->isUnlinked()))) {
        // Nothing left to keep: its names are gone.
        if (key && mOpenMap.find(key) == mOpenMap.end()) eraseProtectFileByKey(key);
        destroyFile(file);
        return;
    }
    auto existing = mRecentMap.find(key);
    if (existing != mRecentMap.end()) {
        MDLFileReadWrite* old = existing->second;
        mRecentMap.erase(existing);
        mRecentFiles.remove(old);
        reduceRecentSize(old);
        // If the same object comes in again, it only moves to the front; a different object with
        // the same key is closed and replaced.
        if (old != file) {
            old->close_l();
            destroyFile(old);
        }
    }
    // The test comes before the insertion, so the list settles at one above the limit: with a
    // limit of 10, the 11th file evicts nothing, and the 12th evicts one before it is added.
    if (static_cast<int>(mRecentFiles.size()) > mRecentFileLimit.load()) {
        MDLFileReadWrite* oldest = mRecentFiles.back();
        mRecentFiles.pop_back();
        mRecentMap.erase(oldest->fileKey());
        reduceRecentSize(oldest);
        updateFileInfoInternal(oldest);
        if (smoothLru && oldest->getCacheDirIndex() == 0) {
            // The object passes to the LRU segments, which decide how long the file survives in
            // the main directory.
            SLRU_PushFileToLruFiles(oldest);
        } else {
            oldest->close_l();
            {
                std::lock_guard<std::mutex> protect(mProtectMutex);
                auto it = mProtectedKeys.find(oldest->fileKey());
                if (it != mProtectedKeys.end()) {
                    mProtectedKeys.erase(it);
                    // Dropping the protection makes the file deletable, so this is the moment to
                    // ask for a truncation. A key that was not protected sends nothing.
                    tryToSendTruncateMsg(oldest->getCacheDirIndex());
                }
            }
            destroyFile(oldest);
        }
    }
    mRecentFiles.push_front(file);
    mRecentMap[key] = file;
    if (smoothLru && file->getCacheDirIndex() == 0) {
        MDLDirLRUInfo* main = mDirs[0];
        main->SLRU_AddRecentSize(file->getLocalFileSize());
        MDLDirLRUInfo::NodeList out;
        // The added bytes may push the main directory over its limit, so small closed files are
        // taken out of their segment and then dealt with as evicted.
        main->SLRU_PopSmallClosedFilesUntilBelowSize_l(main->sizeLimit.load(), out);
        SLRU_DealEliminatedFile(out, true, 0);
    }
}

bool MDLFileManager::isAutoManageDir(MDLFileReadWrite* file) {
    const int index = file->getCacheDirIndex();
    // True for the main directory and the custom ones, so 0 and 3 upwards; the manual and download
    // slots and -1 give false.
    return validDirIndex(index) && index != 1 && index != 2;
}

void MDLFileManager::tryRenameFile(MDLFileReadWrite* file) {
    // The caller holds the main mutex and no one else uses the object. Modes 0, 1 and 2 ask for
    // the main, manual and download directory.
    if (!file || file->isCustomDir() || file->isUnlinked()) return;
    const char* key = file->fileKey();
    int index;
    switch (static_cast<int>(file->getCacheFileMode())) {
    case 0:
        // Mode 0 accepts any automatically managed directory, so a file in custom slot 3 stays
        // there; only files outside these are moved to the main one.
        if (isAutoManageDir(file)) return;
        index = 0;
        break;
    case 1:
        index = 1;
        break;
    case 2:
        index = 2;
        break;
    default:
        return;
    }
    const std::string target = generateFilePath(mDirs[index]->path(), key, ".mdl");
    if (target.empty()) return;
    if (index != 0) mDirs[index]->empty = false;
    // Usually the file is already in its place. If another file has that name, it is not
    // overwritten and this one stays where it is.
    if (pathExists(target)) return;
    file->close_l();
    file->rename_l(target.c_str());
    // The object follows its file, so that a later mode change moves it back.
    file->setCacheDirIndex(index);
}

void MDLFileManager::updateFileInfoInternal(MDLFileReadWrite* file) {
    const char* key = file ? file->fileKey() : nullptr;
    if (!key) return;
    const int64_t size = file->getLocalFileSize();
    // The key is offered to every directory; one that does not list it changes nothing.
    for (MDLDirLRUInfo* dir : mDirs) dir->updateSizeByKey(key, size);
}

// --- removal

int MDLFileManager::removeFile(const char* path, const char* /*key*/, bool /*flag*/) {
    return path ? ::remove(path) : -1;
}

int MDLFileManager::unlinkFile(const char* path, const char* /*key*/) { return path ? ::unlink(path) : -1; }

int MDLFileManager::removeFileByKey(const char* key, const char* dir, int64_t& freed, char* buffer, int capacity,
                                    int dirIndex, bool byRequest, bool dropRegistryEntry) {
    // A removal by request is refused only while the key is open, and it first drops the recent
    // object and the protection. Any other removal is refused while the key is protected. A
    // request takes the main mutex, so it must come from a caller that does not hold it.
    if (!isSafeFileKey(key) || capacity <= 0 || !buffer) return -1;
    if (getFilePathFromName(buffer, dir, capacity, key, ".mdl") != 0) return -1;
    // The node file's path is 8 characters longer. Checking it now avoids deleting the data file
    // and then failing to form the second name.
    if (std::strlen(buffer) + kNodeSuffixLength >= static_cast<size_t>(capacity)) return -1;
    if (byRequest) {
        std::lock_guard<std::timed_mutex> lock(mMutex);
        if (mOpenMap.find(key) != mOpenMap.end()) return -1;
        eraseRecentFileByKey(key);
        eraseProtectFileByKey(key);
        removeFileByKeyCore(key, dir, freed, buffer, capacity, dirIndex, dropRegistryEntry);
        // 0 means that the removal was attempted; the bytes gained are reported through freed.
        return 0;
    }
    // Held across the removal: an open that protects the key waits for it.
    std::lock_guard<std::mutex> protect(mProtectMutex);
    if (mProtectedKeys.find(key) != mProtectedKeys.end()) return -1;
    removeFileByKeyCore(key, dir, freed, buffer, capacity, dirIndex, dropRegistryEntry);
    return 0;
}

int MDLFileManager::removeFileByKeyCore(const char* key, const char* dir, int64_t& freed, char* buffer, int capacity,
                                        int dirIndex, bool dropRegistryEntry) {
    // On entry the buffer holds the data path and on return the node path. The size must be read
    // before the file is deleted.
    const int64_t size = getFileSize(buffer);
    // Cleared so that an ENOENT left by an earlier call is not taken for the result of this
    // removal.
    errno = 0;
    const int dataResult = removeFile(buffer, key, dropRegistryEntry);
    if (dataResult == 0 || errno == ENOENT) freed += size;
    if (dataResult >= 0) {
        if (std::shared_ptr<MDLStorageStatistics> stat = statistics()) stat->IncreaseDeleteFile(dirIndex);
    }
    // Must come before the buffer is refilled, because the entry is dropped by its data path.
    if (std::shared_ptr<CFileCacheMgr> registry = fileCacheMgr()) registry->DelFileCache(key, buffer);
    if (getFilePathFromName(buffer, dir, capacity, key, ".mdlnodeconf") != 0) return -1;
    const int result = removeFile(buffer, key, dropRegistryEntry);
    // The calls below may change errno, so the node file's error is kept and restored for the
    // caller. The returned result also concerns the node file alone.
    const int error = errno;
    eraseMetaFromMetaMgr(key);
    NotityDeleteInner(key);
    errno = error;
    return result;
}

void MDLFileManager::removeCacheFile(const char* key) {
    // Goes through the normal lookup, so a file in use is removed through the object its users
    // share. A key without a file ends here, since create is false.
    MDLFileReadWrite* file = getFileReadWrite(key, nullptr, 0, false, 0, 0);
    if (!file) return;
    file->setCacheFileMode(static_cast<DeleteCacheFileMode>(0));
    file->setTaskType(0);
    file->remove_l(true, true, true);
    releaseFileReadWrite(file, true);
    eraseMetaFromMetaMgr(key);
}

void MDLFileManager::forceRemoveCacheFile(const char* key) {
    MDLFileReadWrite* file = getFileReadWrite(key, nullptr, 0, false, 0, 0);
    if (!file) return;
    file->setCacheFileMode(static_cast<DeleteCacheFileMode>(0));
    file->setTaskType(0);
    // Unlike removeCacheFile, this closes the object before the removal, even if others still hold
    // it.
    file->close_l();
    file->remove_l(false, true, true);
    releaseFileReadWrite(file, true);
    eraseMetaFromMetaMgr(key);
}

void MDLFileManager::applyKeepFlag(const std::string& key, int keep) {
    // With create set, a key without a file also gets an object that can carry the flag.
    MDLFileReadWrite* file = getFileReadWrite(key.c_str(), nullptr, 0, true, 0, 0);
    if (!file) return;
    // Downloads keep their mode whatever the flag says.
    if (static_cast<int>(file->getCacheFileMode()) != 2) {
        file->setCacheFileMode(static_cast<DeleteCacheFileMode>(keep != 0 ? 1 : 0));
    }
    // The move happens here: a non-zero flag set mode 1, so the last release renames the file into
    // the manual directory. While others hold the file, the move waits for them.
    releaseFileReadWrite(file, true);
}

void MDLFileManager::makeFileAutoDeleteFlag(const char* key, int keep) {
    if (!mDeferredDeleteFlags.load()) {
        if (key) applyKeepFlag(key, keep);
        return;
    }
    if (!key || !*key) return;
    {
        std::lock_guard<std::mutex> lock(mFlagMutex);
        // Queued before the message is posted, so the worker finds the entry when it handles the
        // message. The caller does not wait for the main mutex here.
        mAutoDelFlags.push_back(SAutoDelFileFlag{key, keep});
    }
    MDLPipeMessage message(6, kMsgAutoDeleteFlags, 0, 0, 0, 0);
    PostPipeMsg(message);
}

// --- memory caches

void MDLFileManager::openMemCache_l(MDLFileReadWrite* file, int64_t offset) {
    if (!file) return;
    std::lock_guard<std::timed_mutex> lock(mMutex);
    const int limit = mMemCacheFileLimit.load();
    const int capacity = mMemCacheCapacity.load();
    if (limit == 0 || capacity == 0) return;
    std::lock_guard<std::mutex> memLock(mMemCacheMutex);
    // When the list exceeds the limit, entries that agree to close are dropped first. With a limit
    // of 4, the fifth cache still opens, and the sixth needs room to be made.
    if (static_cast<int>(mMemCacheFiles.size()) > limit) {
        mMemCacheFiles.remove_if([](MDLFileReadWrite* f) { return f->closeMemCache_l(); });
        if (static_cast<int>(mMemCacheFiles.size()) > limit) return;
    }
    if (file->openMemCache_l(offset, capacity)) {
        // Removed before it is added, so a file that opens its cache again moves to the front
        // instead of being listed twice.
        mMemCacheFiles.remove(file);
        mMemCacheFiles.push_front(file);
    }
}

void MDLFileManager::closeMemCache_l() {
    std::lock_guard<std::timed_mutex> lock(mMutex);
    if (mMemCacheCapacity.load() <= 0) return;
    // A capacity of 0 makes openMemCache_l refuse from now on and turns a second call of this
    // method into a no-op.
    mMemCacheCapacity = 0;
    std::lock_guard<std::mutex> memLock(mMemCacheMutex);
    for (MDLFileReadWrite* file : mMemCacheFiles) {
        file->setInt64Value_l(1, 0);
        file->closeMemCache_l();
    }
    mMemCacheFiles.clear();
}

void MDLFileManager::resumeFileWriteIO_l() {
    std::lock_guard<std::timed_mutex> lock(mMutex);
    mMemCacheCapacity = 0;
    std::lock_guard<std::mutex> memLock(mMemCacheMutex);
    // The files stay in the list with their caches, in contrast to closeMemCache_l; only new
    // caches are refused, through the zero capacity.
    for (MDLFileReadWrite* file : mMemCacheFiles) file->setInt64Value_l(1, 0);
}

// --- reports and tests

MDLDirLRUInfo* MDLFileManager::getDirInfo(int dirIndex) {
    std::lock_guard<std::timed_mutex> lock(mMutex);
    // The record may be used after the unlock, since it lives until the manager is destroyed. An
    // unknown index gives null.
    return validDirIndex(dirIndex) ? mDirs[dirIndex] : nullptr;
}

int MDLFileManager::dirCount() {
    std::lock_guard<std::timed_mutex> lock(mMutex);
    return static_cast<int>(mDirs.size());
}

int MDLFileManager::recentFileCount() {
    std::lock_guard<std::timed_mutex> lock(mMutex);
    return static_cast<int>(mRecentFiles.size());
}

std::vector<std::string> MDLFileManager::recentKeys() {
    std::lock_guard<std::timed_mutex> lock(mMutex);
    std::vector<std::string> keys;
    // Newest first, because files are added at the front.
    for (MDLFileReadWrite* file : mRecentFiles) keys.push_back(file->fileKey());
    return keys;
}

int MDLFileManager::openFileCount() {
    std::lock_guard<std::timed_mutex> lock(mMutex);
    return static_cast<int>(mOpenFiles.size());
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
