/*
 * Stores one cached resource as a pair of files: a data file that holds each byte at its own
 * offset, and a node file that lists the ranges already present. Opening parses the node file into
 * mNodes. After that a write puts bytes on disk, extends a range and saves the node file, while a
 * read is served just where a range claims the bytes. mState goes from 0 (opening) to 1 (open), 2
 * (closing) and 3 (closed). Entry points such as read_l and write_l take mMutex and call helpers
 * that expect it held, so a helper must not call a locking method.
 */
#include "loader/storage/file/MDLFileReadWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "loader/core/MDLLog.h"
#include "loader/core/MDLUtils.h"
#include "loader/storage/MDLStorageFunctions.h"
#include "loader/storage/file/MDLFileCacheMgr.h"
#include "loader/storage/file/MDLNodeFile.h"
#include "loader/storage/file/MDLStorageConfig.h"
#include "loader/storage/file/MDLStorageStatistics.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

using namespace nodefile;

namespace {

// The largest node block read.
constexpr uint64_t kMaxNodeBlock = 64 << 20;
// Shortest time between two warnings of one object, applied by warnAllowed.
constexpr int64_t kWarnIntervalMs = 2000;
// copyTo reads in pieces of this size and gives up the mutex between them, so a long copy does not
// shut out other readers and writers.
constexpr int kCopyPiece = 32768;

// Monotonic time: intervals measured with it are not disturbed when the wall clock is set. The
// values mean nothing outside this process run.
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The copy belongs to the caller, who frees it with delete[]. Null stays null, and n + 1 bytes are
// copied so that the terminator comes along.
char* dupText(const char* text) {
    if (!text) return nullptr;
    const size_t n = std::strlen(text);
    char* copy = new char[n + 1];
    std::memcpy(copy, text, n + 1);
    return copy;
}

// Goes through c_str(), so the copy ends at the first NUL byte inside the string.
char* dupText(const std::string& text) { return dupText(text.c_str()); }

// Gives each task type a bit of its own so that addBuffer can OR several into one cache type: 1
// gives 1, 3 gives 4, anything else gives 2. openFile and openInternal treat bit 4 specially.
uint32_t cacheTypeBit(int taskType) { return taskType == 1 ? 1u : taskType == 3 ? 4u : 2u; }

// O_NOFOLLOW makes the open fail when the last path component is a symbolic link. errno is left as
// open set it, because openFile reads it to tell a missing file from one that cannot be opened.
int openNoFollow(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Sets the descriptor to -1, which makes a second call harmless and lets tests such as mNodeFd < 0
// tell that nothing is open.
void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Bytes read, stopping early only at the end of the file; -1 on an error.
ssize_t preadFull(int fd, uint8_t* dst, size_t n, int64_t offset) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = pread(fd, dst + done, n - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        // The short count returned here is how readInternal learns that the data file is shorter
        // than its ranges claim.
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

// A write that returns 0 counts as a failure, otherwise the loop could spin forever. On false,
// part of the data may already be in the file.
bool writeFull(int fd, const uint8_t* src, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = write(fd, src + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// Clamps to what a uint32_t holds: a negative difference becomes 0 and one above UINT32_MAX
// becomes UINT32_MAX, rather than wrapping round.
uint32_t elapsedMs(int64_t startMs) {
    const int64_t ms = steadyMs() - startMs;
    return ms < 0 ? 0 : ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

// The outermost collector alive on this thread, or null when notices go straight to the host.
thread_local MDLDeferredNotices* tCollector = nullptr;

} // namespace

// --- deferred notifications

MDLDeferredNotices::MDLDeferredNotices() : mOwner(tCollector == nullptr) {
    // A collector created while another one is active on the thread does not own the slot. Its
    // flush and destructor then do nothing, and the notices wait for the outer scope.
    if (mOwner) tCollector = this;
}

// Has to run on the thread that built the object, since tCollector is per thread. The pointer is
// cleared after flush because flush puts it back to this object.
MDLDeferredNotices::~MDLDeferredNotices() {
    if (!mOwner) return;
    flush();
    tCollector = nullptr;
}

void MDLDeferredNotices::flush() {
    if (!mOwner) return;
    std::vector<Entry> entries;
    // The entries are moved to a local vector first, so nothing a callback does can change the
    // list while the loop walks it.
    entries.swap(mEntries);
    // Whatever the host does from inside a notification notifies directly.
    tCollector = nullptr;
    for (const Entry& entry : entries) {
        entry.notifyer->onNotifyInfo(entry.what, entry.code, entry.value, entry.text.c_str());
    }
    // Collecting goes on after a flush in mid-scope, until the destructor ends it.
    tCollector = this;
}

bool MDLDeferredNotices::active() { return tCollector != nullptr; }

// While a collector is active the notice is queued with the bare notifyer pointer, so the notifyer
// must stay alive until the flush. Queued notices are delivered in the order they came. A null
// notifyer drops the notice.
void MDLDeferredNotices::notify(MDLNotifyer* notifyer, int what, int code, int value, const std::string& text) {
    if (!notifyer) return;
    if (tCollector) {
        tCollector->mEntries.push_back(Entry{notifyer, what, code, value, text});
        return;
    }
    notifyer->onNotifyInfo(what, code, value, text.c_str());
}

// Touches no file; that waits for open_l. The node path is built from the argument and not from
// mDataPath, so it does not depend on the order in which the members are initialised. It is null
// for a null or empty data path.
MDLFileReadWrite::MDLFileReadWrite(const char* dataPath, const char* fileKey, int encryptVersion,
                                   int wholeContentEnabled, bool customDir, int memCacheCapacity, int memoryOnly)
    : mDataPath(dupText(dataPath)),
      mFileKey(dupText(fileKey)),
      mNodePath(getNodeFilePath(dataPath)),
      mMemCacheCapacity(memCacheCapacity),
      mRequestedEncryptVersion(encryptVersion),
      mCustomDir(customDir),
      mWholeContentEnabled(wholeContentEnabled),
      mMemoryOnly(memoryOnly),
      mQuickCacheInfo(storageConfig().tmp_enable_quick_cache_info.get() > 0),
      mFreeSpaceQuery(&getDiskFreeSpace) {}

// closeInternal saves the node file if the object is still open. The descriptors are closed again
// afterwards because closeInternal returns early in states 2 and 3 and leaves descriptors alone in
// memory-only mode. The inner scope releases the mutex before it is destroyed.
MDLFileReadWrite::~MDLFileReadWrite() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        closeInternal();
        closeFd(mDataFd);
        closeFd(mNodeFd);
    }
    delete[] mDataPath;
    delete[] mFileKey;
    delete[] mNodePath;
}

// --- small helpers

bool MDLFileReadWrite::warnAllowed() {
    // Lock-free rate limit. If several threads read the same last time, the exchange succeeds for
    // one of them and the others stay quiet. After a warning at 10000 ms, one at 11999 is refused
    // and one at 12000 allowed. A negative last time means no warning yet.
    const int64_t now = steadyMs();
    int64_t last = mLastWarnMs.load(std::memory_order_relaxed);
    if (last >= 0 && now - last < kWarnIntervalMs) return false;
    return mLastWarnMs.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

// Keeps the latest code and not a history. Without a stat object, which open_l creates when
// statistics are enabled, the code is dropped.
void MDLFileReadWrite::setDiskError(int32_t code) {
    if (mFileStat) mFileStat->last_disk_err_code.store(code, std::memory_order_relaxed);
}

void MDLFileReadWrite::setMetaError(int32_t code) {
    if (mFileStat) mFileStat->last_meta_err_code.store(code, std::memory_order_relaxed);
}

// Takes a pointer to member so that the caller names the counter and the null test for the
// statistics object stays in one place.
void MDLFileReadWrite::countStorage(std::atomic<uint32_t> MDLStorageStatistics::*counter) {
    if (mStorageStat) ((*mStorageStat).*counter).fetch_add(1, std::memory_order_relaxed);
}

// The name under which the node file really lies on disk. openFile sets mLegacyNode when it found
// the file under the older name; removing or renaming must use this path and not mNodePath.
std::string MDLFileReadWrite::activeNodePath() const {
    if (!mNodePath) return std::string();
    if (mLegacyNode && mDataPath) return getLeagcyNodeFilePath(mDataPath);
    return mNodePath;
}

// The override counts when it is switched on and its type lies in 1 to 4. It changes just the type
// reported to the host; cache type bits and the free space check go on using mTaskType.
int MDLFileReadWrite::notifyTaskType() const {
    if (mNotifyTypeOverride && mNotifyTaskType >= 1 && mNotifyTaskType <= 4) return mNotifyTaskType;
    return mTaskType.load(std::memory_order_relaxed);
}

// Call it with mMutex released: the host may call back into this object from a notification, and
// the mutex cannot be locked twice by one thread.
void MDLFileReadWrite::notify(MDLNotifyer* notifyer, const std::vector<Notice>& notices) {
    if (!notifyer) return;
    for (const Notice& notice : notices) {
        MDLDeferredNotices::notify(notifyer, notice.what, notice.code, notice.value, notice.text);
    }
}

// Drops the bytes without writing them. mMemCacheCapacity is left alone, so openMemCache_l can
// open a new window as long as it is positive.
void MDLFileReadWrite::discardMemCache() {
    mMemCache.clear();
    mMemCache.shrink_to_fit();
    mMemCacheStart = -1;
    mMemCacheFilled = 0;
}

// Hands out a shared reference taken under the lock, so the caller can go on using the statistics
// after the mutex is released.
std::shared_ptr<StorageFileStat> MDLFileReadWrite::fileStat() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFileStat;
}

void MDLFileReadWrite::setFreeSpaceQuery(FreeSpaceQuery query) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Null brings back the default query, which lets write_l call the pointer without a test.
    mFreeSpaceQuery = query ? query : &getDiskFreeSpace;
}

// --- opening and closing

int MDLFileReadWrite::open_l() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStatEnabled && !mFileStat) mFileStat = std::make_shared<StorageFileStat>();
    // A starting value from the task type. openFile replaces it with the type recorded in the node
    // file if that one is not zero.
    if (mFileCacheType.load(std::memory_order_relaxed) == 0) {
        mFileCacheType.store(cacheTypeBit(mTaskType.load(std::memory_order_relaxed)), std::memory_order_relaxed);
    }
    const int result = openInternal();
    if (result == 0) {
        // Has to follow a successful open, since it needs the ranges and the original size that
        // the node file supplied.
        tryToLoadFileDataToMemLocked();
        mNotifyIntervalMs.store(storageConfig().cfg_file_notify_interval_ms.get(), std::memory_order_relaxed);
    }
    return result;
}

// Expects mMutex held. Tries the existing pair of files first and creates an empty pair if that
// fails. In state 0 or 1 it returns -1 and changes nothing, so an open object is not opened over
// itself.
int MDLFileReadWrite::openInternal() {
    if (!mDataPath && !mMemoryOnly) {
        setDiskError(kErrNoPath);
        countStorage(&MDLStorageStatistics::diskio_open_f_cnt);
        return -1;
    }
    if (mState == 0 || mState == 1) return -1;
    int64_t startMs = -1;
    // The time is taken while disk_open_time is still 0. A startMs of 0 or more therefore also
    // tells the code below that mFileStat exists.
    if (mFileStat && mFileStat->disk_open_time.load(std::memory_order_relaxed) == 0) startMs = steadyMs();
    mState = 0;
    bool ok = openFile();
    // The stored head form differs from the one asked for; the save runs initEncryptInfo, which
    // converts it. Files with cache type bit 4 keep the form they have.
    if (ok && !mMemoryOnly && mRequestedEncryptVersion.load() != mEncryptVersion.load() &&
        !(mFileCacheType.load(std::memory_order_relaxed) & 4)) {
        flushNodeFile();
    }
    // openFile may have found the data file shorter than its ranges. If the flush above already
    // saved the shortened list, this does nothing.
    if (ok) saveDroppedClaims();
    // Runs after a failed open too. dropFiles has then emptied the ranges and the size, and the
    // registry entry must stop reporting the old ones.
    updateFileCacheInfoLocked();
    // Creating truncates both files, so a rejected node file also costs the cached bytes: without
    // ranges nobody could tell which of them are valid.
    if (!ok) ok = creatFile();
    if (ok) {
        mState = 1;
        if (startMs >= 0) mFileStat->disk_open_time.store(elapsedMs(startMs), std::memory_order_relaxed);
        return 0;
    }
    mState = 3;
    countStorage(&MDLStorageStatistics::diskio_open_f_cnt);
    if (warnAllowed()) mdl_tracer_v2(this, "avmdl", "sto", "cache file open failed: %s", mFileKey ? mFileKey : "");
    return -1;
}

// Back to an empty resource without descriptors. The requested encrypt version is kept on purpose
// of the next content: initEncryptInfo applies it once enough bytes are stored.
void MDLFileReadWrite::dropFiles() {
    mNodes.FreeRangeList();
    mProtectedData.clear();
    mProtectedDataSize = 0;
    mEncryptVersion.store(0);
    mDataFileSize.store(0, std::memory_order_relaxed);
    mOriginalSize = 0;
    mDiskSize = 0;
    mEtag.clear();
    mLastModified.clear();
    closeFd(mDataFd);
    closeFd(mNodeFd);
}

// Reads the node file. Any failure leaves no ranges and no descriptors.
bool MDLFileReadWrite::openFile() {
    if (mMemoryOnly) return true;
    closeFd(mDataFd);
    closeFd(mNodeFd);
    mNodes.FreeRangeList();
    if (!mDataSizeKnown) mDataFileSize.store(getFileSize(mDataPath), std::memory_order_relaxed);
    countStorage(&MDLStorageStatistics::load_meta_cnt);

    mLegacyNode = false;
    // No O_CREAT here: a missing file has to show up as an error so that openInternal goes on to
    // creatFile.
    const int dataFd = openNoFollow(mDataPath, O_RDWR, 0);
    const int dataErrno = dataFd < 0 ? errno : 0;
    int nodeFd = openNoFollow(mNodePath, O_RDWR, 0);
    bool nodeMissing = false;
    if (nodeFd < 0) {
        // Saved because the next open overwrites errno.
        const int firstErrno = errno;
        nodeFd = openNoFollow(getLeagcyNodeFilePath(mDataPath).c_str(), O_RDWR, 0);
        if (nodeFd >= 0) {
            mLegacyNode = true;
        } else {
            // Missing means that both names gave ENOENT. That is the normal case of a new resource
            // and is no meta error; any other reason is recorded.
            nodeMissing = firstErrno == ENOENT && errno == ENOENT;
            if (!nodeMissing) setMetaError(kErrOpen);
        }
    }
    if (dataFd < 0 && dataErrno != ENOENT) setDiskError(kErrOpen);

    // -1 stands for a file that could not be opened, which was reported above where needed. The
    // later tests for error > 0 keep it from overwriting the code set there.
    int error = (dataFd < 0 || nodeFd < 0) ? -1 : 0;
    std::vector<uint8_t> block;
    NodeBlock parsed;
    int64_t nodeFileSize = -1;
    if (!error) {
        struct stat st;
        uint8_t tail[kTrailerSize];
        if (fstat(nodeFd, &st) != 0) {
            error = kErrRead;
        } else if (st.st_size < static_cast<off_t>(kTrailerSize)) {
            error = kErrFormat;
        } else if (preadFull(nodeFd, tail, kTrailerSize, st.st_size - kTrailerSize) != kTrailerSize) {
            error = kErrRead;
        } else {
            const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
            nodeFileSize = static_cast<int64_t>(st.st_size);
            // The block is located from the end of the file: the trailer holds its length and the
            // magic. With a file of 1000 bytes and a length of 300, the block is read from offset
            // 700. The limits are checked before the resize, so a damaged length cannot ask for a
            // huge buffer or a negative offset.
            const uint64_t total = rd32(tail);
            if (total < kHeaderSize + kBoxHeaderSize + kTrailerSize || total > fileSize || total > kMaxNodeBlock ||
                rd32(tail + 4) != kMagic) {
                error = kErrFormat;
            } else {
                block.resize(total);
                if (preadFull(nodeFd, block.data(), total, static_cast<int64_t>(fileSize - total)) !=
                    static_cast<ssize_t>(total)) {
                    error = kErrRead;
                } else {
                    error = parseNodeBlock(block.data(), total, false, mFileKey, parsed);
                    if (error) {
                        // The older header form; its error counts when the first was only a format error.
                        const int second = parseNodeBlock(block.data(), total, true, mFileKey, parsed);
                        if (second == 0 || error == kErrFormat) error = second;
                    }
                }
            }
        }
        if (error > 0) setMetaError(error);
    }
    if (error) {
        // These are still local descriptors; dropFiles closes the members and would miss them.
        if (dataFd >= 0) close(dataFd);
        if (nodeFd >= 0) close(nodeFd);
        dropFiles();
        if (nodeMissing) {
            // Takes back the count made at the start: a resource with no node file is neither a
            // load nor a failed load.
            if (mStorageStat) mStorageStat->load_meta_cnt.fetch_sub(1, std::memory_order_relaxed);
        } else {
            countStorage(&MDLStorageStatistics::load_meta_fail_cnt);
        }
        if (!nodeMissing && error > 0 && warnAllowed()) {
            mdl_tracer_v2(this, "avmdl", "sto", "node file rejected (%d), starting afresh: %s", error,
                          mFileKey ? mFileKey : "");
        }
        return false;
    }

    // From here the object owns the descriptors. Nothing was stored in the members before the
    // block had passed its checks.
    mDataFd = dataFd;
    mNodeFd = nodeFd;
    mOriginalSize = parsed.originalSize;
    mEtag = parsed.validators.etag;
    mLastModified = parsed.validators.lastModified;
    mCacheMode = cacheModeOf(parsed.flags);
    // The recorded type replaces the one in memory. A file without one gets the bit of the current
    // task type.
    uint32_t cacheType = cacheTypeOf(parsed.flags);
    if (cacheType == 0) cacheType = cacheTypeBit(mTaskType.load(std::memory_order_relaxed));
    mFileCacheType.store(cacheType, std::memory_order_relaxed);
    mNodes.ConstructRangeList(parsed.records, static_cast<int>(parsed.count));
    struct stat dataStat;
    // Compares the loaded ranges with the real length of the data file. If it has 5000 bytes and
    // the ranges reach 8192, everything from 5000 on is given up. openInternal then saves the
    // shorter list.
    if (fstat(mDataFd, &dataStat) == 0) dropClaimsBeyond(static_cast<int64_t>(dataStat.st_size));
    mProtectedData.clear();
    mProtectedDataSize = 0;
    mEncryptVersion.store(0);
    if (parsed.head.present) {
        mEncryptVersion.store(static_cast<int32_t>(parsed.head.version));
        if (parsed.head.version == 1) {
            mProtectedData = parsed.head.bytes;
            mProtectedDataSize = static_cast<int32_t>(kHeadDataSize);
        }
    }
    // For bit 4 the file decides: the request is set to what is stored, so neither openInternal
    // nor a later save converts the head.
    if ((cacheType & 4) && mEncryptVersion.load() != mRequestedEncryptVersion.load()) {
        mRequestedEncryptVersion.store(mEncryptVersion.load());
    }
    lseek(mNodeFd, 0, SEEK_SET);
    // flushNodeFile compares the next block with this length to decide whether the file must be
    // cut.
    mNodeFileSize = nodeFileSize;
    mDiskSize = mDataFileSize.load(std::memory_order_relaxed) + static_cast<int64_t>(block.size());
    return true;
}

// O_TRUNC empties a file that is already there, and a new one is readable and writable by its
// owner alone. If the setting allows it, a failed open is tried once more after making the
// directory.
int MDLFileReadWrite::openCreate(const char* path) {
    int fd = openNoFollow(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 && storageConfig().cfg_create_missing_dirs.get() != 0) {
        const std::string dir = getDirPath(path);
        if (!dir.empty() && makeDir(dir.c_str())) fd = openNoFollow(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    }
    return fd;
}

bool MDLFileReadWrite::creatFile() {
    if (!mDataPath || !mNodePath) return false;
    // The node file is emptied before the data file. Stopped in between, the process leaves data
    // that nobody claims, and not claims on data that is gone.
    const int nodeFd = openCreate(mNodePath);
    if (nodeFd < 0) {
        setMetaError(kErrCreate);
        return false;
    }
    if (mStorageStat) mStorageStat->IncreaseCreateFile(mCacheDirIndex.load(std::memory_order_relaxed));
    const int dataFd = openCreate(mDataPath);
    if (dataFd < 0) {
        close(nodeFd);
        setDiskError(kErrCreate);
        return false;
    }
    // The members are set once both files are open. creatFile uses the current name, so the legacy
    // flag no longer applies.
    mLegacyNode = false;
    mNodeFd = nodeFd;
    mNodeFileSize = 0;
    mDataFd = dataFd;
    mDataFileSize.store(0, std::memory_order_relaxed);
    mDiskSize = 0;
    return true;
}

int MDLFileReadWrite::close_l() {
    std::lock_guard<std::mutex> lock(mMutex);
    closeInternal();
    return 0;
}

// Expects mMutex held and does nothing when already closing or closed. The state is set to 2 first
// and to 3 at the end.
void MDLFileReadWrite::closeInternal() {
    if (mState == 2 || mState == 3) return;
    mState = 2;
    if (!mMemoryOnly) {
        // Must come before the descriptors are closed and before the ranges are freed: with an
        // empty range list flushNodeFile would cut the node file to nothing and the whole cache
        // would be lost.
        flushNodeFile();
        mNodeDirty = false;
        closeFd(mDataFd);
        closeFd(mNodeFd);
        mNodes.FreeRangeList();
    }
    // Bytes that lie just in the memory window are not written here; checkMemCache_l stores them,
    // and does so only in state 1.
    discardMemCache();
    // openMemCache_l refuses to open a window until a new capacity is set.
    mMemCacheCapacity = 0;
    mState = 3;
}

// --- node file

void MDLFileReadWrite::flushNodeFile() {
    if (mNodeFd < 0) return;
    // Cleared before the save and not after it: initEncryptInfo reads the data file during the
    // save and may drop claims again, and that mark must survive.
    mClaimsDropped = false;
    // The block is written over the previous one, and the file cut to it
    // when it got shorter: one write per save. A save cut short by a crash
    // leaves a block whose trailer or checksum fails the checks at the next
    // open, as an emptied file would. A file of unknown length is emptied first.
    if (mNodeFileSize < 0) {
        if (ftruncate(mNodeFd, 0) != 0) {
            setMetaError(kErrTruncate);
            return;
        }
        mNodeFileSize = 0;
    }
    const int64_t saved = saveFileForNode();
    if (saved < 0) {
        // Part of a block may have reached the disk. An unknown length makes the next save empty
        // the file before it writes.
        mNodeFileSize = -1;
        return;
    }
    if (saved == 0 && mNodes.GetRangeCnt() == 0 && mNodeFileSize != 0) {
        // No range left: an empty node file claims nothing.
        if (ftruncate(mNodeFd, 0) != 0) {
            setMetaError(kErrTruncate);
            mNodeFileSize = -1;
            return;
        }
        mNodeFileSize = 0;
        return;
    }
    // openFile looks for the trailer at the end of the file, so leftovers of a longer block must
    // go. With 400 bytes before and a new block of 360, the file is cut to 360.
    if (saved > 0 && saved < mNodeFileSize && ftruncate(mNodeFd, static_cast<off_t>(saved)) != 0) {
        setMetaError(kErrTruncate);
        mNodeFileSize = -1;
        return;
    }
    if (saved > 0) mNodeFileSize = saved;
}

// Returns the length of the block written, 0 when there was nothing to write, or -1 when the write
// stopped part way. The caller, flushNodeFile, keeps mNodeFileSize in step with it.
int64_t MDLFileReadWrite::saveFileForNode() {
    countStorage(&MDLStorageStatistics::save_meta_cnt);
    if (mNodeFd < 0) {
        setMetaError(kErrCreate);
        countStorage(&MDLStorageStatistics::save_mata_fail_cnt);
        return 0;
    }
    // Has to run before the ranges are counted and copied, because it may write to the data file
    // through addBuffer or lose claims while reading.
    initEncryptInfo();
    const int count = mNodes.GetRangeCnt();
    if (count == 0) {
        countStorage(&MDLStorageStatistics::save_mata_fail_cnt);
        return 0;
    }
    std::vector<uint8_t> records(static_cast<size_t>(count) * kRecordSize);
    mNodes.GetRangeBinaryMem(records.data(), static_cast<int>(records.size()));
    if (mDataFd >= 0) {
        struct stat st;
        if (fstat(mDataFd, &st) == 0) mDataFileSize.store(st.st_size, std::memory_order_relaxed);
    }
    HeadData head;
    // While a head version is active the data file has zeros in the place of the head bytes, so
    // the node file must carry them or they are lost at the next open.
    if (mEncryptVersion.load() > 0 && mProtectedDataSize == static_cast<int32_t>(kHeadDataSize)) {
        head.present = true;
        head.version = static_cast<uint32_t>(mRequestedEncryptVersion.load());
        head.bytes = mProtectedData;
    }
    Validators validators;
    validators.etag = mEtag;
    validators.lastModified = mLastModified;
    const std::vector<uint8_t> block =
        buildNodeBlock(records.data(), static_cast<uint32_t>(count), mOriginalSize,
                       makeFlags(mCacheMode, mFileCacheType.load(std::memory_order_relaxed)), mFileKey,
                       head.present ? &head : nullptr, &validators);
    // Written at offset 0 with pwrite, over the previous block. A short write continues where it
    // stopped.
    size_t done = 0;
    while (done < block.size()) {
        const ssize_t r = pwrite(mNodeFd, block.data() + done, block.size() - done, static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    if (done != block.size()) {
        setMetaError(kErrWrite);
        countStorage(&MDLStorageStatistics::save_mata_fail_cnt);
        return -1;
    }
    mDiskSize = mDataFileSize.load(std::memory_order_relaxed) + static_cast<int64_t>(block.size());
    return static_cast<int64_t>(block.size());
}

// Brings the head into the requested form as part of a save. Request 0 with an active version puts
// the bytes back into the data file; a positive request with none active moves them out of it.
// Otherwise nothing changes.
void MDLFileReadWrite::initEncryptInfo() {
    const int32_t requested = mRequestedEncryptVersion.load();
    if (requested == 0 && mEncryptVersion.load() != 0) {
        if (mProtectedDataSize == static_cast<int32_t>(kHeadDataSize)) {
            // false keeps addBuffer from saving the node file: this code already runs inside such
            // a save and would call itself again.
            addBuffer(mProtectedData.data(), 0, kHeadDataSize, false);
        }
        mProtectedData.clear();
        mProtectedDataSize = 0;
        mEncryptVersion.store(0);
        return;
    }
    if (requested <= 0 || mEncryptVersion.load() != 0 || mProtectedDataSize != 0) return;
    const MDLRangeNode* first = mNodes.head();
    if (!first || first->length < static_cast<int64_t>(kHeadDataSize)) return; // stays pending
    mEncryptVersion.store(requested);
    std::vector<uint8_t> head(kHeadDataSize);
    // The overlay in readInternal does not apply yet, as mProtectedDataSize is still 0, so these
    // bytes come from the data file. If fewer than the whole head can be read, the request is
    // cancelled.
    if (readInternal(head.data(), 0, kHeadDataSize) < static_cast<long>(kHeadDataSize)) {
        mRequestedEncryptVersion.store(0);
        mEncryptVersion.store(0);
        return;
    }
    mProtectedData = std::move(head);
    mProtectedDataSize = static_cast<int32_t>(kHeadDataSize);
    // The copy in mProtectedData is in place before the zeros go over the bytes on disk. From now
    // on readInternal lays that copy over what it reads there.
    const std::vector<uint8_t> zeros(kHeadDataSize, 0);
    addBuffer(zeros.data(), 0, kHeadDataSize, false);
}

// --- validators

void MDLFileReadWrite::getValidators(std::string& etag, std::string& lastModified) {
    // Both values are copied under one lock, so a caller does not get the etag of one answer with
    // the date of another.
    std::lock_guard<std::mutex> lock(mMutex);
    etag = mEtag;
    lastModified = mLastModified;
}

void MDLFileReadWrite::setValidators(const std::string& etag, const std::string& lastModified) {
    std::lock_guard<std::mutex> lock(mMutex);
    // One value that is too long refuses both, and the old pair stays.
    if (etag.size() > kMaxValidatorSize || lastModified.size() > kMaxValidatorSize) return;
    if (mEtag == etag && mLastModified == lastModified) return;
    mEtag = etag;
    mLastModified = lastModified;
    // Without a range there is no node block to save. The values then go to disk with the save
    // that follows a later write.
    if (mNodes.GetRangeCnt() > 0 && (mState == 0 || mState == 1)) {
        flushNodeFile();
        mNodeDirty = false;
    }
}

bool MDLFileReadWrite::dropContent_l() {
    // Empties the resource but leaves mState and the descriptors as they are, so new content can
    // be written at once without reopening.
    std::lock_guard<std::mutex> lock(mMutex);
    discardMemCache();
    mWholeContent.clear();
    mHasWholeContent = false;
    mWholeContentDirty = false;
    mNodes.FreeRangeList();
    mProtectedData.clear();
    mProtectedDataSize = 0;
    mEncryptVersion.store(0);
    // Back to 0 because setOriginalFileSize ignores a new size while a positive one is set.
    mOriginalSize = 0;
    mEtag.clear();
    mLastModified.clear();
    if (mFileCache) mFileCache->SetOriginalFileSize(0);
    if (mMemoryOnly) return true;
    bool ok = true;
    // The node file first: an empty one claims nothing.
    if (mNodeFd >= 0) {
        if (ftruncate(mNodeFd, 0) != 0) {
            setMetaError(kErrTruncate);
            // With the length unknown, the next save tries again to empty the file before writing.
            mNodeFileSize = -1;
            ok = false;
        } else {
            mNodeFileSize = 0;
        }
    }
    if (mDataFd >= 0 && ftruncate(mDataFd, 0) != 0) {
        setDiskError(kErrTruncate);
        ok = false;
    }
    mDataFileSize.store(0, std::memory_order_relaxed);
    mDiskSize = 0;
    mNodeDirty = false;
    updateFileCacheInfoLocked();
    return ok;
}

// --- reading

long MDLFileReadWrite::read_l(uint8_t* dst, int64_t offset, long len) {
    // Takes what it can from the memory window and the rest from disk. With a window of 500 bytes
    // at 1000, a read of 800 at 1200 gets 300 from memory and asks the disk for 500 at 1500. A
    // short or zero result means that the bytes after it are not available.
    std::lock_guard<std::mutex> lock(mMutex);
    if (mState == 2 || mState == 3) return kErrClosed;
    if (!dst || len <= 0 || offset < 0) return 0;
    long copied = 0;
    if (memCacheOpen() && mMemCacheStart <= offset && offset < mMemCacheStart + mMemCacheFilled) {
        copied = static_cast<long>(std::min<int64_t>(len, mMemCacheStart + mMemCacheFilled - offset));
        std::memcpy(dst, mMemCache.data() + (offset - mMemCacheStart), static_cast<size_t>(copied));
    }
    if (copied == len) return copied;
    const long n = readInternal(dst + copied, offset + copied, len - copied);
    saveDroppedClaims();
    return copied + n;
}

// Expects mMutex held. Returns 0 both when no range covers the offset and when the disk read
// fails; a failure shows up in the counters and the error code. It does not look at mState.
long MDLFileReadWrite::readInternal(uint8_t* dst, int64_t offset, long len) {
    if (mMemoryOnly) return 0;
    if (mFileStat) mFileStat->plrd_disk_cnt.fetch_add(1, std::memory_order_relaxed);
    const MDLRangeNode* node = mNodes.findNode(offset, false);
    if (!node || len <= 0) return 0;
    // One call does not go past the end of its range: with a range of 0 to 4096, a read of 1000 at
    // 4000 yields 96 bytes. Callers that need more loop.
    const size_t n = static_cast<size_t>(std::min<int64_t>(len, node->end() - offset));
    const int64_t startMs = steadyMs();
    const ssize_t r = preadFull(mDataFd, dst, n, offset);
    if (r < 0) {
        countStorage(&MDLStorageStatistics::diskio_read_f_cnt);
        setDiskError(kErrRead);
        if (mFileStat) mFileStat->plrd_disk_fail_cnt.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    if (static_cast<size_t>(r) < n) {
        // The data file ends there, or before the offset.
        struct stat st;
        int64_t end = offset + r;
        // When the offset lies behind the end of the file, offset + r is too high. At offset 6000
        // with r = 0 and a file of 5000 bytes, the claims must end at 5000.
        if (fstat(mDataFd, &st) == 0) end = std::min<int64_t>(end, st.st_size);
        dropClaimsBeyond(end);
    }
    // The data file holds zeros there, so the saved head replaces them. The overlap is limited by
    // the bytes really read and by what is left of the head after the offset.
    if (mEncryptVersion.load() > 0 && mProtectedDataSize == static_cast<int32_t>(kHeadDataSize) &&
        offset < static_cast<int64_t>(kHeadDataSize)) {
        const size_t overlap = std::min<size_t>(static_cast<size_t>(r), kHeadDataSize - static_cast<size_t>(offset));
        std::memcpy(dst, mProtectedData.data() + offset, overlap);
    }
    if (mIoStat) mIoStat->addReadBytes(static_cast<uint64_t>(r));
    if (mFileStat) {
        mFileStat->rd_disk_size.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
        mFileStat->addReadTime(elapsedMs(startMs), mSlowIoMs);
    }
    return static_cast<long>(r);
}

// The data file ends at `end` while the ranges claim bytes beyond it (it was
// cut short behind our back): those claims go, so that the bytes are fetched
// and stored again instead of being looked for on disk at every read.
bool MDLFileReadWrite::dropClaimsBeyond(int64_t end) {
    // The list is ordered by offset, so the last node is the one that reaches furthest.
    const MDLRangeNode* last = mNodes.head();
    while (last && last->next) last = last->next;
    if (!last || last->end() <= end) return false;
    if (warnAllowed()) {
        mdl_tracer_v2(this, "avmdl", "sto", "cache file ends at %lld, before its ranges (%lld): %s",
                      static_cast<long long>(end), static_cast<long long>(last->end()), mFileKey ? mFileKey : "");
    }
    // INT64_MAX - end is the longest length for which offset plus length does not overflow.
    mNodes.DelRange(end, INT64_MAX - end);
    mDataFileSize.store(end, std::memory_order_relaxed);
    setDiskError(kErrRead);
    mNodeDirty = true;
    // Sets a mark rather than saving here, because this can run in the middle of a save, when
    // initEncryptInfo reads the head.
    mClaimsDropped = true;
    updateFileCacheInfoLocked();
    return true;
}

// The node file follows at once: a new run of the application must not
// find the dropped claims again.
void MDLFileReadWrite::saveDroppedClaims() {
    if (!mClaimsDropped) return;
    flushNodeFile();
    mNodeDirty = false;
}

long MDLFileReadWrite::readWithMemCache_l(uint8_t* dst, int64_t offset, long len) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Stricter than read_l: a closed file gives 0 and not kErrClosed, and a length above the
    // original size is refused. While that size is unknown (0), every read is refused.
    if (!dst || len <= 0 || mState == 2 || mState == 3 || len > mOriginalSize || offset < 0) return 0;
    // Serves from mWholeContent, not from the window that read_l uses. With whole content loaded,
    // the disk is not touched.
    if (mHasWholeContent) {
        if (offset >= static_cast<int64_t>(mWholeContent.size())) return 0;
        const long n = static_cast<long>(std::min<int64_t>(len, static_cast<int64_t>(mWholeContent.size()) - offset));
        std::memcpy(dst, mWholeContent.data() + offset, static_cast<size_t>(n));
        return n;
    }
    const long n = readInternal(dst, offset, len);
    saveDroppedClaims();
    return n;
}

// --- writing

long MDLFileReadWrite::write_l(const uint8_t* src, int64_t offset, long len) {
    // Notices are collected while the mutex is held and delivered after the inner scope has
    // released it.
    std::vector<Notice> notices;
    MDLNotifyer* notifyer = nullptr;
    long result = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mState == 2 || mState == 3) return kErrClosed;
        if (!src || len <= 0 || offset < 0) return 0;
        long taken = 0;
        if (mMemCacheCapacity > 0 && memCacheOpen()) {
            const int64_t room = std::min<int64_t>(mMemCacheCapacity, static_cast<int64_t>(mMemCache.size())) -
                                 mMemCacheFilled;
            // The window takes just those bytes that continue it without a gap. With room for 300,
            // a write of 1000 at the fill end puts 300 in memory, and 700 go to disk at offset +
            // 300.
            if (room > 0 && offset == mMemCacheStart + mMemCacheFilled) {
                taken = static_cast<long>(std::min<int64_t>(len, room));
                std::memcpy(mMemCache.data() + mMemCacheFilled, src, static_cast<size_t>(taken));
                mMemCacheFilled += static_cast<int32_t>(taken);
                mMemWrittenBytes += static_cast<uint64_t>(taken);
                // Nothing went to disk, so no notices are sent for this write.
                if (taken == len) return len;
            }
        }
        if (mTaskType.load(std::memory_order_relaxed) == 3) {
            ++mWriteCalls;
            // The query is not made at each write. Above the upper limit it runs once in 1000
            // calls; below it, once in 20 for a resource of up to 2097152 bytes and once in 100
            // for a larger one.
            if (mWriteCalls % mSpaceCheckPeriod == 0) {
                const int64_t freeBytes = mFreeSpaceQuery(mDataPath);
                bool full = false;
                if (freeBytes > 1048576000LL) {
                    mSpaceCheckPeriod = 1000;
                } else {
                    mSpaceCheckPeriod = mOriginalSize <= 2097152 ? 20 : 100;
                    full = freeBytes <= 524288000LL;
                }
                // Fits the count to the new period. Going from 20 to 1000 leaves it at 20, so the
                // next check comes after 980 more calls.
                mWriteCalls %= mSpaceCheckPeriod;
                if (full) {
                    if (warnAllowed()) mdl_tracer_v2(this, "avmdl", "sto", "disk nearly full: %lld bytes free",
                                                     static_cast<long long>(freeBytes));
                    return kErrNoSpace;
                }
            }
        }
        const long disk = addBuffer(src + taken, offset + taken, len - taken, true);
        const long written = disk > 0 ? disk : 0;
        mDiskWrittenBytes += static_cast<uint64_t>(written);
        // A disk error is passed on when no byte was taken at all. If the window took some, their
        // number is returned, so the caller knows where to go on.
        result = disk < 0 && taken == 0 ? disk : taken + written;

        notifyer = mNotifyer;
        if (notifyer) {
            const int64_t end = offset + taken + written;
            const int type = notifyTaskType();
            // Says that this write stopped exactly at the end of the resource, not that everything
            // before it is cached.
            const bool atEnd = mOriginalSize > 0 && end == mOriginalSize;
            std::string info;
            bool infoBuilt = false;
            // The text is built on first use and at most once per write, as most writes fall
            // between two progress notices.
            auto infoText = [&]() -> const std::string& {
                if (!infoBuilt) {
                    info = getInfo();
                    infoBuilt = true;
                }
                return info;
            };
            const int64_t now = steadyMs();
            // Progress is limited to one notice per interval, except that the write reaching the
            // end sends one regardless. With an interval of 500 and the last notice at 5000 ms, a
            // write at 5300 is silent unless it is at the end.
            if (written > 0 &&
                (mLastProgressMs < 0 || now - mLastProgressMs >= mNotifyIntervalMs.load(std::memory_order_relaxed))) {
                mLastProgressMs = now;
                notices.push_back(Notice{3, 1, type, infoText()});
            } else if (atEnd) {
                notices.push_back(Notice{3, 1, type, infoText()});
            }
            if (mTaskType.load(std::memory_order_relaxed) == 1 && atEnd) notices.push_back(Notice{52, 2, type, infoText()});
            // Tells the host that the write was cut short, with the file key as text in place of
            // the info string.
            if (taken + written < len) notices.push_back(Notice{20, -5000, type, mFileKey ? mFileKey : ""});
        }
    }
    notify(notifyer, notices);
    return result;
}

// Expects mMutex held. Puts the bytes on disk first and claims them afterwards, so a failed write
// adds no claim. Returns the bytes written, which may be fewer than asked, or a negative errno
// value.
long MDLFileReadWrite::addBuffer(const uint8_t* data, int64_t offset, long len, bool nodeSaveAllowed) {
    if (mMemoryOnly || len <= 0) return 0;
    MDLRangeNode* node = mNodes.findNode(offset, true);
    if (!node) {
        node = mNodes.createNode(offset);
        if (!node) return -ENOMEM;
        mNodes.insertNode(node);
    }
    const int64_t startMs = steadyMs();
    ssize_t r;
    do {
        r = pwrite(mDataFd, data, static_cast<size_t>(len), static_cast<off_t>(offset));
    } while (r < 0 && errno == EINTR);
    const int error = r < 0 ? errno : r == 0 ? EIO : 0;
    if (mFileStat) mFileStat->wr_disk_cnt.fetch_add(1, std::memory_order_relaxed);
    if (error) {
        // Removes just the empty node made for this write; a node with a length describes bytes
        // stored earlier and stays.
        if (node->length == 0) mNodes.deleteNode(node);
        setDiskError(kErrWrite);
        countStorage(&MDLStorageStatistics::diskio_write_f_cnt);
        if (mFileStat) mFileStat->wr_disk_fail_cnt.fetch_add(1, std::memory_order_relaxed);
        if (warnAllowed()) {
            mdl_tracer_v2(this, "avmdl", "sto", "cache write failed at %lld: %s", static_cast<long long>(offset),
                          strerror(error));
        }
        return -error;
    }
    // Claim what is on disk, up to the next range, and join that range when touching.
    const int64_t written = static_cast<int64_t>(r);
    MDLRangeNode* next = node->next;
    // Example: node 0 to 1000, next range at 1200, 500 bytes written at 1000. The limit is 1200,
    // the node grows to 1200, touches the next range and is joined with it. A rewrite inside the
    // node leaves its length alone, since it can only grow here.
    const int64_t limit = next ? std::min(offset + written, next->offset) : offset + written;
    if (limit > node->end()) node->length = limit - node->offset;
    if (next && node->end() >= next->offset) mNodes.tryToMergerNextNode(node);
    mNodeDirty = true;
    int64_t size = mDataFileSize.load(std::memory_order_relaxed);
    // Raises the tracked size to the end of this write and never lowers it. A failed exchange
    // reloads size, so the loop body has nothing to do.
    while (offset + written > size &&
           !mDataFileSize.compare_exchange_weak(size, offset + written, std::memory_order_relaxed)) {
    }
    mFileCacheType.fetch_or(cacheTypeBit(mTaskType.load(std::memory_order_relaxed)), std::memory_order_relaxed);
    if (nodeSaveAllowed) {
        const int64_t now = steadyMs();
        // Without an interval the node file is saved after each write. With one, saves are spaced
        // out and mNodeDirty stays set, so that release or closing saves what is left.
        if (mNodeFlushIntervalMs <= 0 || mLastNodeFlushMs < 0 || now - mLastNodeFlushMs > mNodeFlushIntervalMs) {
            if (mNodeFlushIntervalMs > 0) mLastNodeFlushMs = now;
            flushNodeFile();
            mNodeDirty = false;
        }
    }
    updateFileCacheInfoLocked();
    if (mIoStat) mIoStat->addWriteBytes(static_cast<uint64_t>(written));
    if (mFileStat) {
        mFileStat->wr_disk_size.fetch_add(static_cast<uint64_t>(written), std::memory_order_relaxed);
        mFileStat->addWriteTime(elapsedMs(startMs), mSlowIoMs);
    }
    return static_cast<long>(written);
}

// --- queries

int64_t MDLFileReadWrite::queryCacheEnd(int64_t offset) {
    std::lock_guard<std::mutex> lock(mMutex);
    return cacheEndLocked(offset);
}

int64_t MDLFileReadWrite::cacheEndLocked(int64_t offset) {
    int64_t position = offset;
    // An offset inside the memory window jumps to the end of the filled part, and the search goes
    // on from there in the disk ranges. Bytes in memory and bytes on disk that adjoin count as one
    // run.
    if (offset >= 0 && memCacheOpen() && mMemCacheStart <= offset && offset < mMemCacheStart + mMemCacheFilled) {
        position = mMemCacheStart + mMemCacheFilled;
    }
    return mNodes.runEnd(position);
}

MDLRangeNode* MDLFileReadWrite::findNextNode(int64_t offset) {
    // Skips the run that covers the offset. With ranges 0 to 100 and 300 to 400, offset 50 moves
    // to 100 and finds the node at 300; offset 200 is in a gap and finds the same node.
    const int64_t from = mNodes.findNode(offset, false) ? mNodes.runEnd(offset) : offset;
    for (MDLRangeNode* node = mNodes.head(); node; node = node->next) {
        if (node->offset > from) return node;
    }
    return nullptr;
}

long MDLFileReadWrite::seek_l(int64_t offset, int whence) {
    // Moves no file position; whence chooses a question and the return value is the answer.
    std::lock_guard<std::mutex> lock(mMutex);
    if (mState == 2 || mState == 3) return -1;
    // Answered before the offset is checked, so the offset passed with it does not matter.
    if (whence == kSeekOriginalSize) return static_cast<long>(mOriginalSize);
    if (whence == 0x1000 || whence == 0x2000 || whence == 0x4000) return -1;
    if (offset < 0) return -22;
    switch (whence) {
    case kSeekCached:
        return mNodes.findNode(offset, false) ? static_cast<long>(offset) : -1;
    case kSeekOffset:
        return static_cast<long>(offset);
    case kSeekCacheEnd:
        return static_cast<long>(cacheEndLocked(offset));
    case kSeekNextRange: {
        const MDLRangeNode* node = findNextNode(offset);
        return node ? static_cast<long>(node->offset) : -1;
    }
    default:
        return -1;
    }
}

// 1 means one run from 0 up to the known original size, 0 that it is not complete yet, and -1 that
// a range lies beyond the first run, so there is a hole. Ranges 0 to 100 and 300 to 400 give -1.
int MDLFileReadWrite::isCacheCompleted() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mDataFd < 0 || mNodeFd < 0) return 0;
    const int64_t cacheEnd = (mState == 2 || mState == 3) ? -1 : cacheEndLocked(0);
    if (cacheEnd >= 0) {
        for (const MDLRangeNode* node = mNodes.head(); node; node = node->next) {
            if (node->offset > cacheEnd && node->offset > 0) return -1;
        }
    }
    return cacheEnd == mOriginalSize && mOriginalSize > 0 ? 1 : 0;
}

int MDLFileReadWrite::GetDiskStoInfo(int64_t& holeBytes, int64_t& end) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mNodes.GetDiskStoInfo(holeBytes, end) != 0) return -1;
    if (mFileCache) mFileCache->UpdateDiskEmptyHoleInfo(holeBytes, end);
    return 0;
}

int MDLFileReadWrite::queryDiskRanges(std::vector<MDLPairValue>& out) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Returns before touching the vector, so the caller finds it as it was.
    if (mNodes.GetRangeCnt() == 0) return -1;
    mNodes.GetRanges(out, true);
    return 0;
}

void MDLFileReadWrite::UpdateFileCacheInfo() {
    std::lock_guard<std::mutex> lock(mMutex);
    updateFileCacheInfoLocked();
}

// Expects mMutex held. The lambda walks mNodes, which that mutex guards, so the registry entry has
// to run it before this call returns.
void MDLFileReadWrite::updateFileCacheInfoLocked() {
    if (!mFileCache) return;
    mFileCache->setCacheEnd(cacheEndLocked(0));
    mFileCache->SetOriginalFileSize(mOriginalSize);
    mFileCache->updateRanges([this](std::vector<MDLPairValue>& ranges) { mNodes.AdjustRanges(ranges); });
}

// Expects mMutex held. The text is "cache end,original size,file key,data path", with -1 as the
// cache end when the file is closed. The registry entry's ready-made text is preferred when the
// quick setting is on and it is not empty.
std::string MDLFileReadWrite::getInfo() {
    if (mQuickCacheInfo && mFileCache) {
        int64_t cacheEnd = 0;
        std::string text = mFileCache->GetCacheInfoStr(cacheEnd);
        if (!text.empty()) return text;
    }
    int64_t cacheEnd = (mState == 2 || mState == 3) ? -1 : cacheEndLocked(0);
    MDLConfigCenter& config = storageConfig();
    if (config.sto_fix_cache_size_miss.get() == 2 && config.sto_fix_cinfo_dead_lock.get() == 0) {
        cacheEnd += getBufferedSize(mFileKey, cacheEnd);
    }
    // Two 64-bit numbers take at most 20 characters each, so with two commas and the terminator 43
    // bytes are enough.
    char head[64];
    snprintf(head, sizeof(head), "%lld,%lld,", static_cast<long long>(cacheEnd),
             static_cast<long long>(mOriginalSize));
    return std::string(head) + (mFileKey ? mFileKey : "") + "," + (mDataPath ? mDataPath : "");
}

// The caller frees the text with delete[].
char* MDLFileReadWrite::getInfo_l() {
    std::lock_guard<std::mutex> lock(mMutex);
    return dupText(getInfo());
}

int MDLFileReadWrite::tryToNotifyIfCacheEnd_l(int code, char* info) {
    // Takes ownership of info and frees it with delete[] on each return path, so it must come from
    // new[], as the result of getInfo_l does.
    std::unique_ptr<char[]> owned(info);
    std::string text;
    MDLNotifyer* notifyer;
    int type;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!info) {
            // Without a text the notice is sent only if the run from 0 reaches the original size.
            // A text passed in skips this check.
            if (!(mOriginalSize > 0 && mState != 2 && mState != 3 && cacheEndLocked(0) >= mOriginalSize)) return -1;
            text = getInfo();
        } else {
            text = info;
        }
        notifyer = mNotifyer;
        type = notifyTaskType();
    }
    if (notifyer) MDLDeferredNotices::notify(notifyer, 3, code, type, text);
    return 0;
}

// --- removal, renaming, copying

int MDLFileReadWrite::remove_l(bool unlinkMode, bool /*ignored*/, bool dropRegistryEntry) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Outside unlink mode the file must be closed first. In unlink mode the names disappear while
    // open descriptors keep working until they are closed.
    if (!unlinkMode && mState != 3) return -1;
    mRemoved.store(1, std::memory_order_relaxed);
    int result = -1;
    if (mDataPath) {
        result = unlink(mDataPath);
        if (result != 0) {
            setDiskError(kErrRemove);
        } else if (mStorageStat) {
            mStorageStat->IncreaseDeleteFile(mCacheDirIndex.load(std::memory_order_relaxed));
        }
        if (dropRegistryEntry && mFileKey && mFileCacheMgr) mFileCacheMgr->DelFileCache(mFileKey, mDataPath);
    }
    // The node file may still carry the older name, which mNodePath does not show.
    const std::string nodePath = activeNodePath();
    if (!nodePath.empty()) {
        result = unlink(nodePath.c_str());
        if (result != 0) setMetaError(kErrRemove);
    }
    if (unlinkMode) mUnlinked = true;
    return result;
}

bool MDLFileReadWrite::rename_l(const char* newDataPath) {
    if (!newDataPath || !*newDataPath) return false;
    std::lock_guard<std::mutex> lock(mMutex);
    const std::string newNodePath = std::string(newDataPath) + "nodeconf";
    if (mDataPath) rename(mDataPath, newDataPath);
    // Has to be taken before mDataPath is freed and replaced, since the legacy name is derived
    // from it. The file gets the current suffix at its new place, which is why mLegacyNode is
    // cleared below.
    const std::string oldNodePath = activeNodePath();
    const bool ok = !oldNodePath.empty() && rename(oldNodePath.c_str(), newNodePath.c_str()) == 0;
    delete[] mDataPath;
    delete[] mNodePath;
    mDataPath = dupText(newDataPath);
    mNodePath = dupText(newNodePath);
    mLegacyNode = false;
    return ok;
}

// Does not take mMutex itself: getOriginalFileSize and read_l lock it, and a second lock would
// hang. Returns -1 for a null path, -2 when the target cannot be opened, -3 when it cannot be
// emptied, else the bytes copied.
long MDLFileReadWrite::copyTo(const char* path) {
    if (!path) return -1;
    int fd;
    do {
        fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -2;
    if (ftruncate(fd, 0) != 0) {
        close(fd);
        return -3;
    }
    const int64_t size = getOriginalFileSize();
    std::vector<uint8_t> buffer(kCopyPiece);
    int64_t copied = 0;
    while (copied < size) {
        // A size of 70000 is copied as 32768, 32768 and 4464 bytes. The first byte that is not
        // cached ends the copy, so the result can be smaller than the original size.
        const long n = read_l(buffer.data(), copied, static_cast<long>(std::min<int64_t>(kCopyPiece, size - copied)));
        if (n <= 0 || !writeFull(fd, buffer.data(), static_cast<size_t>(n))) break;
        copied += n;
    }
    close(fd);
    return static_cast<long>(copied);
}

// --- whole content and memory cache

void MDLFileReadWrite::tryToLoadFileDataToMem() {
    std::lock_guard<std::mutex> lock(mMutex);
    tryToLoadFileDataToMemLocked();
}

// Loads all or nothing: the member is replaced after the last byte has been read, and a hole or a
// read error leaves it as it was. The loop is needed because readInternal stops at the end of a
// range.
void MDLFileReadWrite::tryToLoadFileDataToMemLocked() {
    if (mMemoryOnly || mWholeContentEnabled <= 0 || mOriginalSize < 1 || mOriginalSize > kMaxMemoryBytes) return;
    std::vector<uint8_t> content(static_cast<size_t>(mOriginalSize));
    int64_t done = 0;
    while (done < mOriginalSize) {
        const long n = readInternal(content.data() + done, done, static_cast<long>(mOriginalSize - done));
        if (n <= 0) break;
        done += n;
    }
    saveDroppedClaims();
    if (done != mOriginalSize) return;
    mWholeContent = std::move(content);
    mHasWholeContent = true;
}

long MDLFileReadWrite::rewrite(const uint8_t* src, int64_t len) {
    if (!src || len <= 0) return -1;
    std::lock_guard<std::mutex> lock(mMutex);
    // A known size that changes means that the old ranges are worthless, so both files are emptied
    // and opened anew. Sizes of 0 or INT64_MAX do not count as known.
    if (!mMemoryOnly && mOriginalSize > 0 && mOriginalSize != INT64_MAX && mOriginalSize != len) {
        closeInternal();
        bool truncated = true;
        const char* paths[] = {mDataPath, mNodePath};
        for (int i = 0; i < 2; ++i) {
            if (!paths[i]) continue;
            const int fd = openNoFollow(paths[i], O_WRONLY | O_TRUNC, 0);
            if (fd >= 0) {
                close(fd);
            } else if (errno != ENOENT) {
                truncated = false;
                if (i == 0) {
                    setDiskError(kErrTruncate);
                } else {
                    setMetaError(kErrTruncate);
                }
            }
        }
        if (!truncated || openInternal() != 0) {
            mWholeContent.clear();
            mHasWholeContent = false;
            mWholeContentDirty = false;
            return -1;
        }
    }
    mOriginalSize = len;
    if (mFileCache) mFileCache->SetOriginalFileSize(len);
    if (len <= kMaxMemoryBytes && mWholeContentEnabled > 0) {
        mWholeContent.assign(src, src + len);
        mHasWholeContent = true;
        // The new content stays in memory and is marked dirty; the full length is returned
        // although flushMemcache has yet to write it to disk.
        mWholeContentDirty = true;
        return static_cast<long>(len);
    }
    mWholeContent.clear();
    mHasWholeContent = false;
    mWholeContentDirty = false;
    return addBuffer(src, 0, static_cast<long>(len), true);
}

// Writes the whole content set by rewrite, not the window of openMemCache_l. The content stays
// loaded afterwards and goes on serving readWithMemCache_l.
long MDLFileReadWrite::flushMemcache() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mWholeContentDirty || mOriginalSize <= 0 || !mHasWholeContent) return 0;
    mWholeContentDirty = false;
    return addBuffer(mWholeContent.data(), 0, static_cast<long>(mWholeContent.size()), true);
}

// Tests the same state as flushMemcache, so a caller can find out whether a flush has work without
// starting one.
bool MDLFileReadWrite::isNeedFlushIO() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mWholeContentDirty && mHasWholeContent && !mWholeContent.empty() && mOriginalSize > 0;
}

bool MDLFileReadWrite::openMemCache_l(int64_t offset, int size) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (offset < 0 || mMemCacheCapacity <= 0 || memCacheOpen()) return false;
    int64_t n = size;
    // The window does not reach past the end of the resource. With an original size of 10000, a
    // request for 4096 at 8000 gives 2000 bytes, and the capacity is set to that as well.
    if (mOriginalSize > 0) n = std::min<int64_t>(n, mOriginalSize - offset);
    n = std::min<int64_t>(n, kMaxMemoryBytes);
    if (n <= 0) return false;
    mMemCache.assign(static_cast<size_t>(n), 0);
    mMemCacheCapacity = static_cast<int32_t>(n);
    mMemCacheStart = offset;
    mMemCacheFilled = 0;
    return true;
}

bool MDLFileReadWrite::closeMemCache_l() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Refused while somebody still holds a reference. The window is dropped without being written.
    if (mRefCount >= 1) return false;
    discardMemCache();
    return true;
}

void MDLFileReadWrite::checkMemCache_l() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mRefCount > 1) return;
    // Works on a window whose capacity has since been set to 0 or less, for instance through key 1
    // of setInt64Value_l. With a positive capacity the window may still be filling and is left
    // alone.
    if (mMemCacheCapacity > 0 || mMemCacheFilled <= 0 || !memCacheOpen()) return;
    if (mState == 1) addBuffer(mMemCache.data(), mMemCacheStart, mMemCacheFilled, true);
    discardMemCache();
}

// --- plain state

int MDLFileReadWrite::getIntValue_l(int key) {
    // Needs no lock, since both values are atomics.
    if (key == 0) return mEncryptVersion.load();
    if (key == 2) return mRequestedEncryptVersion.load();
    return -1;
}

void MDLFileReadWrite::setInt64Value_l(int key, int64_t value) {
    std::lock_guard<std::mutex> lock(mMutex);
    switch (key) {
    case 1:
        // Clamped so that the cast cannot wrap: 5000000000 becomes 2147483647.
        mMemCacheCapacity = static_cast<int32_t>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, value)));
        break;
    case 3:
        mNodeFlushIntervalMs = value;
        break;
    case 4:
        mNotifyTypeOverride = value > 0;
        break;
    case 5:
        mNotifyTaskType = static_cast<int32_t>(value);
        break;
    default:
        break;
    }
}

// Counts users but does not control the lifetime of the object. The count decides whether the
// memory window may be dropped.
void MDLFileReadWrite::retain() {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mRefCount;
}

void MDLFileReadWrite::release() {
    std::lock_guard<std::mutex> lock(mMutex);
    --mRefCount;
    // Saves ranges that addBuffer held back because of the flush interval. This happens at each
    // release, not just at the last one.
    if (mNodeFlushIntervalMs > 0 && mNodeDirty) {
        flushNodeFile();
        mNodeDirty = false;
    }
}

long MDLFileReadWrite::getRefCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<long>(mRefCount);
}

void MDLFileReadWrite::setCacheFileMode(DeleteCacheFileMode mode) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Keeps the low four bits, so 0x13 is stored as 3. The mode is part of the flags in the node
    // file, hence the save right after it.
    mCacheMode = static_cast<uint32_t>(mode) & 0xF;
    flushNodeFile();
}

DeleteCacheFileMode MDLFileReadWrite::getCacheFileMode() {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<DeleteCacheFileMode>(mCacheMode);
}

void MDLFileReadWrite::setOriginalFileSize(int64_t size) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The first positive size stays. dropContent_l and rewrite are the ways to replace it.
    if (mOriginalSize > 0) return;
    mOriginalSize = size;
    if (mFileCache) mFileCache->SetOriginalFileSize(size);
}

int64_t MDLFileReadWrite::getOriginalFileSize() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOriginalSize;
}

long MDLFileReadWrite::getCacheFileSize() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mDataPath) return -1;
    struct stat st;
    // Asks the open descriptor first, which still answers when the name has been removed.
    // getLocalFileSize returns the tracked size instead and does no file access.
    if (mDataFd >= 0 && fstat(mDataFd, &st) == 0) return static_cast<long>(st.st_size);
    return static_cast<long>(getFileSize(mDataPath));
}

int64_t MDLFileReadWrite::getLocalFileSize() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDataFileSize.load(std::memory_order_relaxed);
}

bool MDLFileReadWrite::isStateValid() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mState == 0 || mState == 1;
}

void MDLFileReadWrite::getWriteSizeInfo(int64_t& diskBytes, int64_t& memBytes) {
    std::lock_guard<std::mutex> lock(mMutex);
    // write_l adds to both counters, split by where the bytes went; writes made by other methods
    // do not show up here.
    diskBytes = static_cast<int64_t>(mDiskWrittenBytes);
    memBytes = static_cast<int64_t>(mMemWrittenBytes);
}

void MDLFileReadWrite::resetWriteSizeInfo() {
    std::lock_guard<std::mutex> lock(mMutex);
    mDiskWrittenBytes = 0;
    mMemWrittenBytes = 0;
}

char* MDLFileReadWrite::getFilePath() {
    std::lock_guard<std::mutex> lock(mMutex);
    // The caller frees the copy with delete[]. An empty path gives null, like a missing one.
    return mDataPath && *mDataPath ? dupText(mDataPath) : nullptr;
}

void MDLFileReadWrite::getFilePath(std::string& out) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mDataPath) out = mDataPath;
}

void MDLFileReadWrite::decryptFile() {
    std::lock_guard<std::mutex> lock(mMutex);
    // The save does the work: initEncryptInfo sees request 0 and writes the head back into the
    // data file. Without an open node file just the request is recorded.
    mRequestedEncryptVersion.store(0);
    flushNodeFile();
}

void MDLFileReadWrite::encryptFile(int version) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Takes effect at once if the first range is long enough for the head. If not, the request
    // stays pending and each later save tries again.
    mRequestedEncryptVersion.store(version);
    flushNodeFile();
}

bool MDLFileReadWrite::isUnlinked() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mUnlinked;
}

bool MDLFileReadWrite::canUseUnlinkStrategy() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mUnlinkAllowed;
}

void MDLFileReadWrite::closeUnlinkStrategy() {
    std::lock_guard<std::mutex> lock(mMutex);
    mUnlinkAllowed = false;
}

void MDLFileReadWrite::SetFileCache(std::shared_ptr<SFileCache> entry, std::shared_ptr<CFileCacheMgr> registry) {
    std::lock_guard<std::mutex> lock(mMutex);
    // A null argument leaves the present entry or registry in place, so either can be set without
    // the other.
    if (entry) mFileCache = std::move(entry);
    if (registry) mFileCacheMgr = std::move(registry);
}

void MDLFileReadWrite::getStoStatLog(std::string& out) {
    // fileStat locks mMutex itself, so this must not be called with it held. The JSON text is
    // built after the lock is gone, and out is untouched when there are no statistics.
    std::shared_ptr<StorageFileStat> stat = fileStat();
    if (stat) out = stat->GetStatisticsJson();
}

void MDLFileReadWrite::resetStoStat() {
    std::shared_ptr<StorageFileStat> stat = fileStat();
    if (stat) stat->Reset();
}

// Appends the suffix without a dot: "a.bin" gives "a.binnodeconf", while the legacy form is
// "a.bin.nodeconf". The caller frees the result with delete[].
char* MDLFileReadWrite::getNodeFilePath(const char* path) {
    if (!path || !*path) return nullptr;
    return dupText(std::string(path) + "nodeconf");
}

std::string MDLFileReadWrite::getLeagcyNodeFilePath(const char* path) { return std::string(path ? path : "") + ".nodeconf"; }

int64_t MDLFileReadWrite::getFileCacheSize(const char* dataPath) {
    if (!dataPath || !*dataPath) return 0;
    // Adds the two files under their current names. A total that is not positive is returned as 0.
    const int64_t total = getFileSize(dataPath) + getFileSize((std::string(dataPath) + "nodeconf").c_str());
    return total > 0 ? total : 0;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
