/*
 * Counts the cache's disk and memory operations and reports them as JSON. Counters are separate
 * relaxed atomics, so a report is a set of single readings and not a snapshot of one instant.
 * Directory records sit in a vector behind a mutex and are addressed by the order in which they
 * were added. The daily byte totals work apart from these: init sets the file path, needSave tells
 * when the interval is over, and flushFile starts a new day if one has begun and rewrites the
 * file.
 */
#include "loader/storage/file/MDLStorageStatistics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>

#include <json/json.h>

#include "core/utils/AVJson.h"
#include "loader/core/MDLLogBase.h"
#include "loader/storage/MDLStorageFunctions.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

template <class T>
T load(const std::atomic<T>& value) {
    // Relaxed order is enough, since a counter is read for its own value and guards no other data.
    return value.load(std::memory_order_relaxed);
}

template <class T>
void zero(std::atomic<T>& value) {
    // T() is 0 for the integer counters and false for a flag, so one helper clears both kinds.
    value.store(T(), std::memory_order_relaxed);
}

// The path's last two components after a trailing "/" is dropped; the whole
// path when it has fewer than two "/".
std::string lastTwoComponents(std::string path) {
    if (!path.empty() && path.back() == '/') path.pop_back();
    const size_t last = path.rfind('/');
    // A slash at position 0 has to return here: last - 1 would wrap to npos and the second search
    // would find the same slash again.
    if (last == std::string::npos || last == 0) return path;
    const size_t before = path.rfind('/', last - 1);
    if (before == std::string::npos) return path;
    // "/data/cache/video/" loses its last slash, the remaining ones are found at 11 and 5, and
    // "cache/video" is returned.
    return path.substr(before + 1);
}

// Regular files directly in the directory whose names neither start with "."
// nor contain ".mdlnode".
void scanDir(const std::string& path, uint64_t& files, uint64_t& bytes) {
    // Cleared first, so a directory that is empty, unnamed or cannot be opened counts as 0 files
    // and 0 bytes.
    files = 0;
    bytes = 0;
    DIR* dir = path.empty() ? nullptr : opendir(path.c_str());
    if (!dir) return;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || std::strstr(entry->d_name, ".mdlnode")) continue;
        struct stat st;
        // Links are not followed, so a symbolic link fails S_ISREG, as a subdirectory does. A file
        // deleted since readdir fails fstatat and is skipped too.
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        ++files;
        bytes += static_cast<uint64_t>(st.st_size);
    }
    closedir(dir);
}

} // namespace

void StorageFileStat::Reset() {
    zero(disk_sto_type);
    zero(disk_open_time);
    zero(last_disk_err_code);
    zero(last_meta_err_code);
    zero(wr_disk_cnt);
    zero(wr_disk_fail_cnt);
    zero(plrd_disk_cnt);
    zero(plrd_disk_fail_cnt);
    zero(wr_disk_size);
    zero(rd_disk_size);
    zero(bf_blkfull_wr_f_size);
    zero(wr_time_sum);
    zero(wr_time_cnt);
    zero(wr_disk_etime_cnt);
    zero(rd_time_sum);
    zero(rd_time_cnt);
    zero(rd_disk_etime_cnt);
    zero(enable_mem_cache);
    zero(last_mem_err_code);
    zero(rd_mem_cnt);
    zero(rd_mem_miss_cnt);
    zero(rd_mem_size);
    zero(mem_prerd_cnt);
    zero(mem_prerd_f_cnt);
}

void StorageFileStat::addWriteTime(uint32_t ms, uint32_t slowMs) {
    wr_time_sum.fetch_add(ms, std::memory_order_relaxed);
    wr_time_cnt.fetch_add(1, std::memory_order_relaxed);
    // The limit itself is slow: with slowMs 50, writes of 30 and 50 ms give a sum of 80, a count
    // of 2 and one slow write.
    if (ms >= slowMs) wr_disk_etime_cnt.fetch_add(1, std::memory_order_relaxed);
}

void StorageFileStat::addReadTime(uint32_t ms, uint32_t slowMs) {
    rd_time_sum.fetch_add(ms, std::memory_order_relaxed);
    rd_time_cnt.fetch_add(1, std::memory_order_relaxed);
    if (ms >= slowMs) rd_disk_etime_cnt.fetch_add(1, std::memory_order_relaxed);
}

std::string StorageFileStat::GetStatisticsJson() const {
    // Each count is read once, so the zero test and the division below see the same number even if
    // Reset runs in between.
    const uint32_t wrCount = load(wr_time_cnt);
    const uint32_t rdCount = load(rd_time_cnt);
    Json::Value root(Json::objectValue);
    root["disk_sto_type"] = Json::UInt(load(disk_sto_type));
    root["disk_open_time"] = Json::UInt(load(disk_open_time));
    root["last_disk_err_code"] = Json::Int(load(last_disk_err_code));
    root["last_meta_err_code"] = Json::Int(load(last_meta_err_code));
    root["wr_disk_cnt"] = Json::UInt(load(wr_disk_cnt));
    root["wr_disk_fail_cnt"] = Json::UInt(load(wr_disk_fail_cnt));
    root["plrd_disk_cnt"] = Json::UInt(load(plrd_disk_cnt));
    root["plrd_disk_fail_cnt"] = Json::UInt(load(plrd_disk_fail_cnt));
    root["wr_disk_size"] = Json::UInt64(load(wr_disk_size));
    root["rd_disk_size"] = Json::UInt64(load(rd_disk_size));
    root["bf_blkfull_wr_f_size"] = Json::UInt64(load(bf_blkfull_wr_f_size));
    // Whole milliseconds, rounded down: 100 ms over 3 writes gives 33.
    root["wr_disk_avg_time"] = Json::UInt(wrCount ? load(wr_time_sum) / wrCount : 0);
    root["wr_disk_etime_cnt"] = Json::UInt(load(wr_disk_etime_cnt));
    root["rd_disk_avg_time"] = Json::UInt(rdCount ? load(rd_time_sum) / rdCount : 0);
    root["rd_disk_etime_cnt"] = Json::UInt(load(rd_disk_etime_cnt));
    root["enable_mem_cache"] = Json::Int(load(enable_mem_cache) ? 1 : 0);
    root["last_mem_err_code"] = Json::Int(load(last_mem_err_code));
    root["rd_mem_cnt"] = Json::UInt(load(rd_mem_cnt));
    root["rd_mem_miss_cnt"] = Json::UInt(load(rd_mem_miss_cnt));
    root["mem_prerd_cnt"] = Json::UInt(load(mem_prerd_cnt));
    root["mem_prerd_f_cnt"] = Json::UInt(load(mem_prerd_f_cnt));
    root["rd_mem_size"] = Json::UInt(load(rd_mem_size));
    return utils::compactJsonText(root);
}

void MDLStorageStatistics::AddDiskDirStat(uint32_t type, const char* path) {
    // The record is filled before the lock is taken. Its position in mDirs is the index the other
    // methods expect, which stays valid because records are only appended.
    StorageDirStat stat;
    stat.type = type;
    if (path) stat.path = path;
    std::lock_guard<std::mutex> lock(mMutex);
    mDirs.push_back(std::move(stat));
}

void MDLStorageStatistics::UpdateDiskDirPath(int index, const char* path) {
    if (!path) return;
    std::lock_guard<std::mutex> lock(mMutex);
    // Tested under the lock because an append may change the size; the negative test must come
    // before the cast to size_t.
    if (index < 0 || static_cast<size_t>(index) >= mDirs.size()) return;
    mDirs[static_cast<size_t>(index)].path = path;
}

void MDLStorageStatistics::IncreaseCreateFile(int index) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (index < 0 || static_cast<size_t>(index) >= mDirs.size()) return;
    ++mDirs[static_cast<size_t>(index)].created;
}

void MDLStorageStatistics::IncreaseDeleteFile(int index) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (index < 0 || static_cast<size_t>(index) >= mDirs.size()) return;
    ++mDirs[static_cast<size_t>(index)].deleted;
}

// Leaves the directory records alone; their created and deleted counts restart in
// GetStatisticsJson.
void MDLStorageStatistics::Reset() {
    zero(load_meta_cnt);
    zero(load_meta_fail_cnt);
    zero(save_meta_cnt);
    zero(save_mata_fail_cnt);
    zero(diskio_open_f_cnt);
    zero(diskio_read_f_cnt);
    zero(diskio_write_f_cnt);
    zero(diskio_seek_f_cnt);
}

std::vector<StorageDirStat> MDLStorageStatistics::dirStats() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDirs;
}

std::string MDLStorageStatistics::GetStatisticsJson() {
    std::vector<StorageDirStat> dirs;
    {
        // Copying and clearing under one lock puts each created or deleted file into exactly one
        // report. The directory walks below use the copy without the lock, so they do not hold up
        // IncreaseCreateFile and the others.
        std::lock_guard<std::mutex> lock(mMutex);
        dirs = mDirs;
        for (StorageDirStat& dir : mDirs) {
            dir.created = 0;
            dir.deleted = 0;
        }
    }
    Json::Value root(Json::objectValue);
    Json::Value list(Json::arrayValue);
    for (const StorageDirStat& dir : dirs) {
        uint64_t files = 0;
        uint64_t bytes = 0;
        scanDir(dir.path, files, bytes);
        Json::Value item(Json::objectValue);
        item["disk_dir_type"] = Json::UInt(dir.type);
        item["disk_dir"] = lastTwoComponents(dir.path);
        item["disk_mode"] = Json::UInt(dir.mode);
        // In units of 1024 bytes, rounded down: 1535 bytes are reported as 1.
        item["disk_size"] = Json::UInt64(bytes / 1024);
        item["disk_file_cnt"] = Json::UInt64(files);
        item["disk_creat_file_cnt"] = Json::UInt(dir.created);
        item["disk_del_file_cnt"] = Json::UInt(dir.deleted);
        list.append(item);
    }
    root["dir_stat"] = list;
    root["free_disk_size"] = 0;
    root["total_disk_size"] = 0;
    root["mem_size"] = Json::Int64(getTotalMemSize() / 1024);
    root["load_meta_cnt"] = Json::UInt(load(load_meta_cnt));
    root["load_meta_fail_cnt"] = Json::UInt(load(load_meta_fail_cnt));
    root["save_meta_cnt"] = Json::UInt(load(save_meta_cnt));
    root["save_mata_fail_cnt"] = Json::UInt(load(save_mata_fail_cnt));
    root["diskio_open_f_cnt"] = Json::UInt(load(diskio_open_f_cnt));
    root["diskio_read_f_cnt"] = Json::UInt(load(diskio_read_f_cnt));
    root["diskio_write_f_cnt"] = Json::UInt(load(diskio_write_f_cnt));
    root["diskio_seek_f_cnt"] = Json::UInt(load(diskio_seek_f_cnt));
    root["sdk_version"] = "2.0.0.18800-localbuild";
    root["log_type"] = "bb_storage";
    root["sto_stat_id"] = "1";
    return utils::compactJsonText(root);
}

int64_t MDLDiskIoStatPersist::systemSeconds() { return static_cast<int64_t>(time(nullptr)); }

// Starting at the present time keeps the first flush from taking the day as over and clearing the
// counts. It calls systemSeconds directly because mClock is declared after mSaveTime and is not
// yet constructed here.
MDLDiskIoStatPersist::MDLDiskIoStatPersist() : mSaveTime(systemSeconds()) {}

// Saves the last totals; without a successful init the path is empty and nothing is written.
MDLDiskIoStatPersist::~MDLDiskIoStatPersist() { flushFile(); }

void MDLDiskIoStatPersist::init(const char* cacheDir, int intervalSeconds) {
    if (!cacheDir || !*cacheDir) return;
    std::lock_guard<std::mutex> lock(mFileMutex);
    mPath = cacheDir;
    if (mPath.back() != '/') mPath += '/';
    mPath += "ioStatInfo.json";
    if (intervalSeconds > 0) mIntervalSec = intervalSeconds;
    // The first save becomes due one interval after init, not at once.
    mLastCheck.store(now());
    // Set last, so a thread that first sees true here also sees the interval and the check time.
    mEnabled.store(true);
}

bool MDLDiskIoStatPersist::needSave() {
    if (!mEnabled.load()) return false;
    const int64_t t = now();
    // Strictly more than the interval: with 60, a check after 60 s is false and one after 61 s is
    // true.
    if (t - mLastCheck.load() <= mIntervalSec) return false;
    // Stored before the caller saves, so the next true waits for another interval whether or not
    // that save works.
    mLastCheck.store(t);
    return true;
}

// From kDayOrigin, second 86399 is still day 0 and second 86400 is day 1. A clock set back to an
// earlier day also counts as a change.
bool MDLDiskIoStatPersist::needReset(int64_t t1, int64_t t2) const { return day(t1) != day(t2); }

void MDLDiskIoStatPersist::flushFile() {
    std::lock_guard<std::mutex> lock(mFileMutex);
    if (mPath.empty()) return;
    const int64_t t = now();
    // Done before the text is built, so the first file of a new day does not carry the old day's
    // bytes.
    if (needReset(mSaveTime.load(), t)) {
        mSaveTime.store(t);
        mWriteBytes.store(0);
        mReadBytes.store(0);
    }
    Json::Value info(Json::objectValue);
    info["readBytes"] = Json::UInt64(readBytes());
    info["saveTime"] = Json::Int64(mSaveTime.load());
    info["writeBytes"] = Json::UInt64(writeBytes());
    Json::Value root(Json::objectValue);
    root["statInfo"] = info;
    const std::string text = mdlCompactJson(root);
    // Opened only once the text is ready, because O_TRUNC empties the old file at once. O_NOFOLLOW
    // refuses a symbolic link as the file, and 0600 keeps it to the owner.
    const int fd = open(mPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        // A signal may interrupt the write before any byte is taken; that is retried, while
        // another error ends the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
}

void MDLDiskIoStatPersist::getIoStatInfo(std::string& out) const {
    // Does not check the day: past its end, the old totals are returned until flushFile runs.
    Json::Value info(Json::objectValue);
    info["readBytes"] = Json::UInt64(readBytes());
    info["writeBytes"] = Json::UInt64(writeBytes());
    Json::Value root(Json::objectValue);
    root["statInfo"] = info;
    out = utils::compactJsonText(root);
}

void MDLDiskIoStatPersist::loadFile() {
    std::lock_guard<std::mutex> lock(mFileMutex);
    if (mPath.empty()) return;
    const int fd = open(mPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // No file yet, as on a first run: the counters stay as they are.
    if (fd < 0) return;
    std::string text;
    char buffer[4096];
    // Reading stops once 65536 bytes are held, so a huge file cannot fill memory.
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0 && text.size() < 65536) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    Json::Value root;
    if (!mdlParseJson(text, root) || !root.isObject()) return;
    const Json::Value& info = root["statInfo"];
    // isObject comes first because jsoncpp allows lookup by key only on an object or null.
    if (!info.isObject() || !info["saveTime"].isInt64()) return;
    const int64_t t = now();
    const int64_t saved = info["saveTime"].asInt64();
    if (needReset(saved, t)) {
        mSaveTime.store(t);
        return;
    }
    mSaveTime.store(saved);
    // Added and not stored, so bytes counted before the load are kept; a second load would add the
    // file's totals again.
    if (info["writeBytes"].isUInt64()) mWriteBytes.fetch_add(info["writeBytes"].asUInt64());
    if (info["readBytes"].isUInt64()) mReadBytes.fetch_add(info["readBytes"].asUInt64());
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
