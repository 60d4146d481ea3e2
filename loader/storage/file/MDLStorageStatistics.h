#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// What the cache does with the disk: per cache file (StorageFileStat), per
// file manager (MDLStorageStatistics) and per day for the whole process
// (MDLDiskIoStatPersist). Counters are atomic: cache files on many threads
// update them without locks.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

// The I/O of one cache file; its JSON goes into the task logs.
struct StorageFileStat {
    std::atomic<uint32_t> disk_sto_type{0};
    std::atomic<uint32_t> disk_open_time{0};
    std::atomic<int32_t> last_disk_err_code{0};
    std::atomic<int32_t> last_meta_err_code{0};
    std::atomic<uint32_t> wr_disk_cnt{0};
    std::atomic<uint32_t> wr_disk_fail_cnt{0};
    std::atomic<uint32_t> plrd_disk_cnt{0};
    std::atomic<uint32_t> plrd_disk_fail_cnt{0};
    std::atomic<uint64_t> wr_disk_size{0};
    std::atomic<uint64_t> rd_disk_size{0};
    std::atomic<uint64_t> bf_blkfull_wr_f_size{0};
    std::atomic<uint32_t> wr_time_sum{0}; // ms
    std::atomic<uint32_t> wr_time_cnt{0};
    std::atomic<uint32_t> wr_disk_etime_cnt{0};
    std::atomic<uint32_t> rd_time_sum{0}; // ms
    std::atomic<uint32_t> rd_time_cnt{0};
    std::atomic<uint32_t> rd_disk_etime_cnt{0};
    std::atomic<bool> enable_mem_cache{false};
    std::atomic<int32_t> last_mem_err_code{0};
    std::atomic<uint32_t> rd_mem_cnt{0};
    std::atomic<uint32_t> rd_mem_miss_cnt{0};
    std::atomic<uint32_t> rd_mem_size{0};
    std::atomic<uint32_t> mem_prerd_cnt{0};
    std::atomic<uint32_t> mem_prerd_f_cnt{0};

    void Reset();
    // Compact JSON; the average times are sum / count (0 without timed operations).
    std::string GetStatisticsJson() const;
    // One timed write or read of `ms` milliseconds; slow at `slowMs` or more.
    void addWriteTime(uint32_t ms, uint32_t slowMs);
    void addReadTime(uint32_t ms, uint32_t slowMs);
};

// One cache directory's record.
struct StorageDirStat {
    uint32_t type = 0;
    uint32_t mode = 1;
    uint32_t created = 0;
    uint32_t deleted = 0;
    std::string path;
};

// A file manager's meta-file loads and saves, failed disk operations, and
// files created and deleted per cache directory.
class MDLStorageStatistics {
public:
    std::atomic<uint32_t> load_meta_cnt{0};
    std::atomic<uint32_t> load_meta_fail_cnt{0};
    std::atomic<uint32_t> save_meta_cnt{0};
    std::atomic<uint32_t> save_mata_fail_cnt{0};
    std::atomic<uint32_t> diskio_open_f_cnt{0};
    std::atomic<uint32_t> diskio_read_f_cnt{0};
    std::atomic<uint32_t> diskio_write_f_cnt{0};
    std::atomic<uint32_t> diskio_seek_f_cnt{0};

    // Appends a record with zero counts; a null path stays empty.
    void AddDiskDirStat(uint32_t type, const char* path);
    // Ignored for a null path or an index out of range.
    void UpdateDiskDirPath(int index, const char* path);
    // Ignored for an index out of range.
    void IncreaseCreateFile(int index);
    void IncreaseDeleteFile(int index);
    // The eight counters to 0.
    void Reset();
    // The directory report; the created and deleted counts start again from 0.
    std::string GetStatisticsJson();
    void GetDiskToalAndFreeSize(const char*, int64_t&, int64_t&) {}

    std::vector<StorageDirStat> dirStats();

private:
    std::mutex mMutex;
    std::vector<StorageDirStat> mDirs;
};

// Bytes read from and written to cache files per day, kept in
// "ioStatInfo.json" in the first cache directory. The file is written, never
// read back by the loader: counting starts from zero in every process.
class MDLDiskIoStatPersist {
public:
    // Days are counted in steps of 86400 s from this instant.
    static constexpr int64_t kDayOrigin = 1704038400;

    MDLDiskIoStatPersist();
    ~MDLDiskIoStatPersist();
    MDLDiskIoStatPersist(const MDLDiskIoStatPersist&) = delete;
    MDLDiskIoStatPersist& operator=(const MDLDiskIoStatPersist&) = delete;

    // Nothing for an empty directory; otherwise enabled, with the file in it
    // and the interval when above 0.
    void init(const char* cacheDir, int intervalSeconds);
    // True, and the check time set to now, when more than the interval has
    // passed since the last check; false when not enabled.
    bool needSave();
    // Starts a new day's counts when saveTime's day is over, then writes the file.
    void flushFile();
    // {"statInfo":{"readBytes":...,"writeBytes":...}}
    void getIoStatInfo(std::string& out) const;
    // Takes the stored counts of today; another day's file makes saveTime now.
    void loadFile();
    bool needReset(int64_t t1, int64_t t2) const;

    void addWriteBytes(uint64_t n) { mWriteBytes.fetch_add(n, std::memory_order_relaxed); }
    void addReadBytes(uint64_t n) { mReadBytes.fetch_add(n, std::memory_order_relaxed); }
    uint64_t writeBytes() const { return mWriteBytes.load(std::memory_order_relaxed); }
    uint64_t readBytes() const { return mReadBytes.load(std::memory_order_relaxed); }
    int64_t saveTime() const { return mSaveTime.load(std::memory_order_relaxed); }
    const std::string& path() const { return mPath; }
    bool enabled() const { return mEnabled.load(std::memory_order_relaxed); }

    // Wall-clock seconds; replaceable for tests. The day's counting starts again at the clock's now.
    using Clock = int64_t (*)();
    void setClock(Clock clock) {
        mClock.store(clock ? clock : &systemSeconds);
        mSaveTime.store(now());
    }
    static int64_t systemSeconds();

private:
    int64_t now() const { return mClock.load()(); }
    static int64_t day(int64_t t) { return (t - kDayOrigin) / 86400; }

    std::atomic<bool> mEnabled{false};
    int mIntervalSec = 60;
    std::atomic<int64_t> mSaveTime;
    std::string mPath;
    std::atomic<uint64_t> mWriteBytes{0};
    std::atomic<uint64_t> mReadBytes{0};
    std::atomic<int64_t> mLastCheck{0};
    std::atomic<Clock> mClock{&systemSeconds};
    std::mutex mFileMutex; // one flush or load at a time
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
