/*
 * Mediates between one task's downloader, its reader and the cache that holds the bytes. writeAt
 * takes data only up to the read offset plus the slide window; a short write marks the writer as
 * blocked, and a later read, forward seek or cache event tells the listener that there is room
 * again. readAt moves the read offset, and with it the window, and consumed() splits the bytes
 * into downloaded and cached ones. As a registered owner of the cache, the holder also answers
 * which buffers may go to disk and which stay in memory. init must come first, then startDownload
 * and stopDownload bracket each range.
 */
#include "loader/storage/holder/MDLStorageHolderNg.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "loader/core/MDLFFDemuxerHolder.h"
#include "loader/core/MDLLog.h"
#include "loader/core/MDLTaskConfig.h"
#include "loader/core/MDLTaskLog.h"
#include "loader/storage/file/MDLStorageConfig.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

// Expands to a call that passes this, so it can be used in non-static member functions only.
#define HOLDER_LOG(...) mdl_tracer_v2(this, "avmdl", "sto", __VA_ARGS__)

namespace {
// Both bounds are included. init uses this to ignore a setting outside its range, which leaves the
// member at the value it already had.
bool inRange(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }
// a + b for b >= 0, stopping at the largest value.
int64_t satAdd(int64_t a, int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }
} // namespace

MDLStorageHolderNg::MDLStorageHolderNg(std::shared_ptr<MDLStoCache> cache, int taskType, unsigned long long taskId)
    : mTaskId(taskId), mTaskType(taskType), mSto(std::move(cache)) {
    if (mSto) mSto->registerOwner(this);
}

// The owner registration ends here and not in release(), so the owner methods must keep working
// between the two, when mListener is already null.
MDLStorageHolderNg::~MDLStorageHolderNg() {
    if (mSto) mSto->releaseOwner(this);
}

// The steady clock does not jump when the wall clock is changed, so differences between two
// results are usable as durations. A single value has no calendar meaning.
int64_t MDLStorageHolderNg::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Returns true when the caller should stay quiet. A stored 0 means nothing was logged yet. With
// last = 10000, a call at 11500 is limited and one at 12000 passes. When two threads get here
// together, the compare-exchange lets one of them through, and the other sees a changed value and
// is limited too.
bool MDLStorageHolderNg::rateLimited(std::atomic<int64_t>& last) {
    const int64_t now = nowMs();
    int64_t previous = last.load();
    if (previous != 0 && now - previous < 2000) return true;
    return !last.compare_exchange_strong(previous, now);
}

// Stores the values as given, without the range checks that init applies.
void MDLStorageHolderNg::setWindowForTest(int64_t slideWin, int freeMode, int lowAt, int64_t urgencyRange) {
    mSlideWin = slideWin;
    mFreeMode = freeMode;
    mLowAt = lowAt;
    mUrgencyRange = urgencyRange;
}

void MDLStorageHolderNg::init(const MDLTaskConfig& config) {
    MDLConfigCenter& settings = storageConfig();
    if (mSto) {
        // Task type 3 uses the file whatever the configuration says; the other types follow
        // isUseMdlFileCache.
        const int useFile = mTaskType == 3 ? 1 : (isUseMdlFileCache(config) ? 1 : 0);
        const int blockSize = adjustBlockSize(config.diskBlockSize, config.srcType == 1);
        mSto->open(config.filePath.c_str(), useFile != 0, mTaskType, config.encryptVersion, blockSize, config.up_seed,
                   config.rawKey, config.saveDisk, config.maxCacheBytes);
    }
    mSaveDiskMode = settings.sto_save_disk_st_mode.get();
    if (mSaveDiskMode.load() > 0) {
        mSaveCtrlMode = config.saveDisk;
        if (config.saveDisk > 0 && config.saveRangeStart >= 0 && config.saveRangeLength > 0) {
            // Start and length are only meaningful as a pair, so they change under the same mutex
            // that updateStoCtrlOfFlush holds while it reads both.
            std::lock_guard<std::mutex> lock(mOffsetMutex);
            mSaveStart = config.saveRangeStart;
            mSaveLen = config.saveRangeLength;
        }
    }
    mCfgOff = config.off;
    mCfgEndOff = config.endOff;
    // Only task type 1 gets a bounded window. The steps below depend on their order: the window
    // size is settled first, then the pre-read size and the low mark are checked against it.
    if (mTaskType == 1) {
        const int freeMode = settings.sto_slide_win_free_mode.get();
        if (inRange(freeMode, 1, 5)) mFreeMode = freeMode;
        const int keepPlayed = settings.sto_keep_cache_size_played.get();
        if (inRange(keepPlayed, 1, 10485760)) mKeepPlayed = keepPlayed;
        const int urgency = settings.sto_urgency_range_size.get();
        if (inRange(urgency, 1, 10485760)) mUrgencyRange = urgency;
        const int preReadKb = settings.sto_pre_read_win_size_kb.get();
        if (inRange(preReadKb, 1, 10240)) mPreReadWin = preReadKb * 1024;
        int windowKb = 0;
        if (config.ifType == 1) windowKb = settings.sto_play_dld_win_size_kb_ls.get();
        if (config.ifType == 2) windowKb = settings.sto_play_dld_win_size_kb_nm.get();
        if (inRange(windowKb, 1, 51200)) mSlideWin = static_cast<int64_t>(windowKb) * 1024;
        if (settings.sto_extend_buffer_mode.get() == 1) {
            if (config.centerPlayOption != 0) {
                const int extendKb = settings.cfg_legacy_buffer_size.get();
                if (inRange(extendKb, 1, 51200)) mSlideWin = static_cast<int64_t>(extendKb) * 1024;
                const int memoryKb = settings.cfg_mem_buffer_kb.get();
                if (inRange(memoryKb, 1, 10240)) mPreReadWin = memoryKb * 1024;
            }
            // In extend mode the window grows to hold the pre-read size; otherwise the next check
            // shrinks the pre-read size to fit the window. With a 1 MB window and a 2 MB pre-read
            // size, extend mode ends with 2 MB for both, the normal mode with 1 MB for both.
            mSlideWin = std::max<int64_t>(mSlideWin.load(), mPreReadWin.load());
        }
        if (mPreReadWin.load() > mSlideWin.load()) mPreReadWin = static_cast<int>(mSlideWin.load());
        const int lowAt = settings.sto_slide_win_low_at.get();
        // The low mark may be at most half the window, so a 4 MB window accepts up to 2 MB. A
        // larger one leaves mLowAt unchanged.
        if (lowAt > 0 && lowAt <= mSlideWin.load() / 2) mLowAt = lowAt;
        {
            std::lock_guard<std::mutex> lock(mOffsetMutex);
            mReadOff = std::max<int64_t>(0, config.off);
        }
        mCheckPos = -1;
        mWriteEnd = config.off;
        // Set before updateWriteOff, which never moves mWriteOff backwards. The call then moves
        // the offset past data the cache already holds, searching up to the window end, which is
        // why mReadOff has to be set by now.
        mWriteOff = config.off;
        updateWriteOff(mWriteOff.load());
        if (config.cacheSize != 0) {
            mCacheLimit = config.cacheSize;
            if (mSto) mSto->setFileFlushLimit(config.cacheSize);
        }
    } else {
        // An unbounded window: writeAt refuses nothing for lying too far ahead. Sums with it must
        // go through satAdd, since a plain addition to a positive read offset would overflow.
        mSlideWin = INT64_MAX;
    }
    const int keepHead = settings.sto_keep_cache_size_head.get();
    if (inRange(keepHead, 1, 10485760)) mKeepHead = keepHead;
    std::lock_guard<std::mutex> lock(mLogMutex);
    // cache_type is filled in only when a log is already set, so setLog has to be called before
    // init for the log to carry it.
    if (mLog && mSto) mLog->cache_type = mSto->getStoCacheType();
}

void MDLStorageHolderNg::setLog(std::shared_ptr<MDLTaskLog> log) {
    std::lock_guard<std::mutex> lock(mLogMutex);
    mLog = std::move(log);
    if (mLog) mLog->storage_mod = 1;
}

void MDLStorageHolderNg::setListener(MDLStorageListener* listener) {
    std::lock_guard<std::mutex> lock(mListenerMutex);
    mListener = listener;
}

// Remembers what the current range has downloaded, for consumed() to count later, and then clears
// the range. A range [0,1000) stopped at write offset 600 is stored as 0 -> 600. A range without
// progress stores nothing, and because both ends are reset to -1, a second call in a row has no
// effect. An entry with the same start is overwritten.
void MDLStorageHolderNg::updateDoneRanges() {
    const int64_t start = mRangeStart.load();
    const int64_t end = mRangeEnd.load();
    const int64_t writeOff = mWriteOff.load();
    if (start >= 0 && start < writeOff && (end == -1 || end >= writeOff)) {
        std::lock_guard<std::mutex> lock(mDoneMutex);
        mDoneRanges[start] = writeOff;
    }
    mRangeStart = -1;
    mRangeEnd = -1;
}

void MDLStorageHolderNg::startDownload(long long start, long long end) {
    HOLDER_LOG("[task-%llu] cur download: %lld, %lld", mTaskId, start, end);
    // Must run before the assignments below: it closes the previous range using the old mWriteOff
    // and the old range ends.
    updateDoneRanges();
    mSeeking = false;
    mWriteOff = start;
    mWriteEnd = start;
    mRangeStart = start;
    mRangeEnd = end;
    mCheckPos = -1;
    mDownloading = true;
}

void MDLStorageHolderNg::stopDownload() {
    {
        std::lock_guard<std::mutex> lock(mOffsetMutex);
        mDownloading = false;
    }
    // mDownloading is cleared first, so the free size is worked out for an idle writer.
    // updateDoneRanges comes last because it resets the range ends that the log line prints.
    const int64_t free = updateWriteOff(mWriteOff.load());
    HOLDER_LOG("[statlog][task-%llu] the range is stopped, range:[%lld,%lld), readOff:%lld, writeOff:%lld, "
               "freeSize:%lld, checkPos:%lld",
               mTaskId, static_cast<long long>(mRangeStart.load()), static_cast<long long>(mRangeEnd.load()),
               static_cast<long long>(mReadOff.load()), static_cast<long long>(mWriteOff.load()),
               static_cast<long long>(free), static_cast<long long>(mCheckPos.load()));
    updateDoneRanges();
}

// Tells how many bytes the downloader may fetch now; 0 means wait. Task types other than 1 get the
// whole window. Modes 1 and 2 answer all or nothing: mode 1 opens once the running range is
// written to its end, mode 2 only once the reader has got there too. Mode 3 gives the real room,
// mode 4 ignores the offsets, and other values give 0.
int64_t MDLStorageHolderNg::freeSize() {
    if (mTaskType != 1) return mSlideWin.load();
    const int64_t full = std::max<int64_t>(mSlideWin.load(), 0);
    const bool seeking = mSeeking.load();
    const bool downloading = mDownloading.load();
    const int64_t rangeStart = mRangeStart.load();
    const int64_t rangeEnd = mRangeEnd.load();
    const int64_t writeOff = mWriteOff.load();
    const int64_t readOff = mReadOff.load();
    switch (mFreeMode.load()) {
    case 1:
        if (seeking || !downloading || rangeStart < 0) return full;
        if (rangeEnd <= 0) return 0;
        return writeOff >= rangeEnd ? full : 0;
    case 2:
        if (seeking) return full;
        if (!downloading) return readOff >= mLastWriteEnd.load() ? full : 0;
        if (rangeStart < 0) return full;
        if (rangeEnd <= 0) return 0;
        return readOff >= rangeEnd ? full : 0;
    case 3: {
        if (seeking) return full;
        const int64_t size = mSto ? mSto->getOriginalFileSize() : 0;
        if (size > 0 && writeOff == size) return 0;
        // The limit is the window end or mUrgencyRange, whichever is larger, so the head of the
        // resource can be fetched beyond a small window. With window 1000, low mark 100, urgency 0
        // and read offset 200, write offset 900 gives 300 bytes. At 1150 only 50 are left, less
        // than the low mark, so the answer is 0.
        const int64_t room = std::max<int64_t>(readOff + mSlideWin.load(), mUrgencyRange.load()) - writeOff;
        if (room < mLowAt.load()) return 0;
        return std::max<int64_t>(0, std::min<int64_t>(mSlideWin.load(), room));
    }
    case 4:
        return full;
    default:
        return 0;
    }
}

// Advances mWriteOff over data already cached and returns the free size. If mode 3 has no room, it
// also sets mCheckPos, the read offset at which consumed() reports exhaustion to the listener.
int64_t MDLStorageHolderNg::updateWriteOff(int64_t pos) {
    mWriteOff = std::max<int64_t>(mWriteOff.load(), findNextEmptyPosition(pos));
    const int64_t free = freeSize();
    if (free <= 0 && mFreeMode.load() == 3) {
        const int64_t size = mSto ? mSto->getOriginalFileSize() : 0;
        const int64_t writeOff = mWriteOff.load();
        if (size > 0 && size == writeOff) {
            mCheckPos = -1;
        } else {
            // This is freeSize's mode 3 condition solved for the read offset. With write offset
            // 5000, window 4000 and low mark 1000 the position is 2000; a reader there leaves 2000
            // + 4000 - 5000 = 1000 bytes of room, just enough for the low mark.
            int64_t check = writeOff + mLowAt.load() - mSlideWin.load();
            const int64_t readOff = mReadOff.load();
            // The reader runs concurrently and may have passed the computed position since
            // freeSize looked. consumed() would not see it crossed again, so a position at or
            // beyond the write offset and the window end replaces it.
            if (check <= readOff) {
                HOLDER_LOG("[task-%llu][warn] check pos invalid, readOff:%lld, writeOff:%lld, checkPos:%lld", mTaskId,
                           static_cast<long long>(readOff), static_cast<long long>(writeOff),
                           static_cast<long long>(check));
                check = std::max<int64_t>(writeOff, readOff + mSlideWin.load());
            }
            mCheckPos = check;
        }
    }
    return free;
}

int64_t MDLStorageHolderNg::queryStorageStateI(MDLStorageStateKey key, const char*) {
    switch (key) {
    case kStoStateFreeSize: {
        const int64_t free = freeSize();
        if (free <= 0) {
            HOLDER_LOG("[task-%llu] query freeSize, freeSize:%lld, readOff:%lld, writeOff:%lld, mode:%d", mTaskId,
                       static_cast<long long>(free), static_cast<long long>(mReadOff.load()),
                       static_cast<long long>(mWriteOff.load()), mFreeMode.load());
        }
        return free;
    }
    case kStoStateCapacity:
        return mSlideWin.load();
    case kStoStateWriteOff:
        // Answers the end of the last write and not mWriteOff, which updateWriteOff may have moved
        // over bytes that were cached before.
        return std::max<int64_t>(-1, mLastWriteEnd.load());
    case kStoStateWriteError:
    case kStoStateNotCached:
        return mSto && mSto->isFileInvalid() ? 1 : 0;
    default:
        return -1;
    }
}

int64_t MDLStorageHolderNg::getResourceSize() {
    const int64_t size = mSto ? mSto->getOriginalFileSize() : 0;
    return size < 1 ? -1 : size;
}

void MDLStorageHolderNg::setFileSize(long long size) {
    if (mSto) mSto->setOriginalFileSize(size);
    // Closes an open-ended range once the size is known. From then on writeAt and consumed() can
    // recognise the end of the range, as both test for an end above 0.
    if (mRangeStart.load() >= 0 && mRangeEnd.load() == -1) mRangeEnd = size;
}

int64_t MDLStorageHolderNg::findNextEmptyPosition(long long off) {
    int64_t start = off;
    int64_t end = 0;
    // The search limit is the end of the read window. Without a cache, off itself is returned as
    // the empty position.
    if (mSto) mSto->getNextHole(off, start, end, satAdd(mReadOff.load(), mSlideWin.load()));
    return start;
}

MDLPairValue MDLStorageHolderNg::findNextHoleFrom(long long off) {
    int64_t start = off;
    int64_t end = -1;
    if (mSto) mSto->getNextHole(off, start, end, satAdd(mReadOff.load(), mSlideWin.load()));
    MDLPairValue pair;
    pair.first = start;
    pair.second = end;
    return pair;
}

char* MDLStorageHolderNg::queryResourceInfo(int what) {
    if (what != 0 || !mSto) return nullptr;
    // The holder's texts are malloc'd; the cache's are new[].
    char* text = mSto->getCacheInfo();
    if (!text) return nullptr;
    char* copy = strdup(text);
    delete[] text;
    return copy;
}

int MDLStorageHolderNg::queryDiskRanges(std::vector<MDLPairValue>& out) {
    return mSto ? mSto->queryDiskRanges(out) : -1;
}

void MDLStorageHolderNg::cacheCorrupted() {
    if (mSto) mSto->setOriginalFileSize(0);
}

void MDLStorageHolderNg::tryNotifyCacheEnd() {
    if (mSto) mSto->tryToNotifyIfCacheEnd_l();
}

void MDLStorageHolderNg::setNonBlockRange(int, int kb) {
    if (kb > 0) mSlideWin = static_cast<int64_t>(kb) * 1024;
}

void MDLStorageHolderNg::setStoSaveDiskCtrl(std::shared_ptr<StoSaveDiskCtrl> ctrl) {
    if (!ctrl) return;
    mSaveCtrlMode = ctrl->mode;
    if (ctrl->mode > 0) {
        std::lock_guard<std::mutex> lock(mOffsetMutex);
        // An invalid range is stored as -1, which updateStoCtrlOfFlush takes as no range limit. A
        // mode of 0 or less leaves the old range in place, but then nothing is flushed while
        // mSaveDiskMode is positive.
        if (ctrl->rangeStart < 0 || ctrl->rangeLength < 1) {
            mSaveStart = -1;
            mSaveLen = -1;
        } else {
            mSaveStart = ctrl->rangeStart;
            mSaveLen = ctrl->rangeLength;
        }
    }
    if (mSto) mSto->setSaveDiskCtrlParam(mTaskType, ctrl->mode, ctrl->param);
}

void MDLStorageHolderNg::getDownAdnWriteStat(long long& down, long long& written) {
    // Each call takes the bytes counted since the previous one; exchange reads and clears in one
    // step, so a write that lands in between is not lost.
    down = mDownTotal.exchange(0);
    written = mDiskWritten.exchange(0);
}

bool MDLStorageHolderNg::getValidators(std::string& etag, std::string& lastModified) {
    return mSto && mSto->getValidators(etag, lastModified);
}

void MDLStorageHolderNg::setValidators(const std::string& etag, const std::string& lastModified) {
    if (mSto) mSto->setValidators(etag, lastModified);
}

bool MDLStorageHolderNg::dropCachedResource() {
    if (!mSto) return false;
    HOLDER_LOG("[task-%llu] cached resource dropped: the server holds another one", mTaskId);
    return mSto->dropResource();
}

// Moves the reader. With reset the current range is closed and writing starts over at off; without
// it the download goes on and only the window moves. mSeeking stays set until startDownload, and
// meanwhile freeSize reports the full window in modes 1 to 3.
void MDLStorageHolderNg::seek(long long off, int reset) {
    HOLDER_LOG("[task-%llu] seek storage: %lld, reset: %d", mTaskId, off, reset);
    mSeeking = true;
    int64_t previous = 0;
    {
        std::lock_guard<std::mutex> lock(mOffsetMutex);
        previous = mReadOff.exchange(std::max<long long>(0, off));
    }
    if (reset) {
        // Records the old range before mWriteOff is replaced by the new position.
        updateDoneRanges();
        mWriteOff = off;
        mWriteEnd = off;
        mCheckPos = -1;
        mDownloading = false;
        mWriteBlocked = false;
        return;
    }
    // Only a forward seek frees room in the window. The offsets are compared first, so a backward
    // seek leaves the blocked flag set for a later read to act on.
    if (previous < off && mWriteBlocked.exchange(false)) {
        std::lock_guard<std::mutex> lock(mListenerMutex);
        if (mListener) mListener->bufferUpdate((off - previous) / 1024, off - previous, mWriteOff.load());
    }
}

// Returns how many bytes the downloader may count as delivered, including those dropped because
// the reader is already past them. With read offset 100 and window 1000, 200 bytes at 50 drop 50
// and store 150 at 100, and the result is 200. A smaller result than len means the rest has to be
// offered again.
int MDLStorageHolderNg::writeAt(unsigned char* buf, unsigned long len, long long off) {
    if (!buf || len == 0 || off < 0) {
        HOLDER_LOG("[statlog][task-%llu][warn] write failed, buf:%p, bytes:%d, off:%lld", mTaskId,
                   static_cast<void*>(buf), static_cast<int>(len), off);
        return 0;
    }
    // The result is an int, so a single call handles at most INT32_MAX bytes.
    const int64_t n = static_cast<int64_t>(std::min<unsigned long>(len, INT32_MAX));
    mWriteBlocked = false;
    mWriteOff = off;
    mWriteEnd = off + n;
    const int64_t readOff = mReadOff.load();
    // The reader has passed the whole block, so it is reported as taken without being stored;
    // answering 0 would make the downloader stall on data nobody needs.
    if (off + n <= readOff) {
        mDownTotal += n;
        mWriteOff = off + n;
        mLastWriteEnd = mWriteOff.load();
        return static_cast<int>(n);
    }
    const int64_t edge = satAdd(readOff, mSlideWin.load());
    // The block starts at or beyond the window end, so nothing is taken. mWriteBlocked is what
    // later makes consumed(), seek() and onEvent() call bufferUpdate.
    if (off >= edge) {
        mWriteBlocked = true;
        mWriteEnd = off;
        if (mReadFailed.load()) {
            HOLDER_LOG("[task-%llu][warn] refuse data while reading fail, off %lld, reqBytes:%d, readOff:%lld, "
                       "slideWinEnd:%lld, downloadTotal: %lld, readTotal:%lld",
                       mTaskId, off, static_cast<int>(n), static_cast<long long>(readOff),
                       static_cast<long long>(edge), static_cast<long long>(mDownTotal.load()),
                       static_cast<long long>(mReadTotal.load()));
        }
        return 0;
    }
    const int64_t drop = off >= readOff ? 0 : readOff - off;
    mDownTotal += drop;
    const int64_t from = off + drop;
    const int64_t to = std::min<int64_t>(off + n, edge);
    const int64_t began = nowMs();
    const int written = mSto ? mSto->write(buf + drop, static_cast<int>(to - from), from) : 0;
    mWriteTimeMs += nowMs() - began;
    if (mTaskType == 3 && written < to - from) {
        // A download task's cache is its file: what it cannot take is a disk
        // failure, and with no reader and no storage event nothing would
        // ever wake the writer. The task ends with its storage error.
        HOLDER_LOG("[task-%llu][warn] cache write failed, off:%lld, bytes:%d, written:%d", mTaskId,
                   static_cast<long long>(from), static_cast<int>(to - from), written);
        std::lock_guard<std::mutex> lock(mListenerMutex);
        if (mListener) mListener->cacheError(1, written, from + std::max(written, 0));
    }
    mDownTotal += written;
    mWriteOff = off + drop + written;
    mWriteEnd = mWriteOff.load();
    mLastWriteEnd = mWriteOff.load();
    // Part of the block was refused, by the window end or by the cache. The count goes into the
    // task log in release().
    if (drop + written < n) {
        mWriteBlocked = true;
        ++mRefusedCount;
        if (mReadFailed.load()) {
            HOLDER_LOG("[task-%llu][warn] refuse data partially while reading fail, off %lld, reqBytes:%d, "
                       "overlapBeg:%lld, slideWinEnd:%lld, byteToWrite:%d, writeBytes:%d, dropBytes:%d, "
                       "downloadTotal: %lld, readTotal:%lld",
                       mTaskId, off, static_cast<int>(n), static_cast<long long>(from), static_cast<long long>(edge),
                       static_cast<int>(to - from), written, static_cast<int>(drop),
                       static_cast<long long>(mDownTotal.load()), static_cast<long long>(mReadTotal.load()));
            std::lock_guard<std::mutex> lock(mLogMutex);
            if (mLog) mLog->err_code = -100;
        }
    }
    const int64_t rangeEnd = mRangeEnd.load();
    // True for the write that reaches the end of the range. updateWriteOff then skips cached data
    // that follows, so mWriteOff can end up beyond rangeEnd.
    if (mDownloading.load() && rangeEnd > 0 && off < rangeEnd && rangeEnd <= mWriteOff.load()) {
        updateWriteOff(mWriteOff.load());
    }
    return static_cast<int>(drop + written);
}

int MDLStorageHolderNg::readAt(unsigned char* buf, unsigned long len, long long off) {
    if (mTaskType == 2) {
        // Only a precise preload's demuxer, reading the downloaded header from memory, reads a preload.
        MDLFFDemuxerHolder* demuxer = MDLFFDemuxerHolder::getInstance();
        if (!demuxer->isPrecisePreloadEnable() || demuxer->getReadDataType() != 1) {
            HOLDER_LOG("[task-%llu][warn] read preload task unexpectedly", mTaskId);
            return 0;
        }
    }
    if (!buf || len == 0 || off < 0 || !mSto) return 0;
    mReadFailed = false;
    const int64_t want = static_cast<int64_t>(std::min<unsigned long>(len, INT32_MAX));
    const int64_t began = nowMs();
    int64_t total = 0;
    int64_t noted = mWriteOff.load();
    // A short read is repeated only if mWriteOff changed during the pass, because new data may
    // have arrived meanwhile. If the writer stood still, another pass would find nothing new. Four
    // passes bound the time spent here with a fast writer.
    for (int attempt = 0; attempt < 4 && total < want; ++attempt) {
        const int r = mSto->read(buf + total, static_cast<int>(want - total), off + total);
        if (r > 0) total += r;
        const int64_t now = mWriteOff.load();
        if (total >= want || now == noted) break;
        noted = now;
    }
    mReadTimeMs += nowMs() - began;
    if (total > 0) {
        {
            std::lock_guard<std::mutex> lock(mOffsetMutex);
            mReadTotal += total;
            // Set to the end of this read even if that lies below the old value, so a reader that
            // jumps back takes the window with it.
            mReadOff = off + total;
        }
        consumed(off, off + total);
        return static_cast<int>(total);
    }
    mReadFailed = true;
    if (mWriteBlocked.load()) {
        if (!rateLimited(mLastReadFailLog)) {
            HOLDER_LOG("[task-%llu][warn] read fail while write blocking, off:%lld, writeOff:%lld, lastReadOff:%lld",
                       mTaskId, off, static_cast<long long>(mWriteOff.load()), static_cast<long long>(mReadOff.load()));
        }
        std::lock_guard<std::mutex> lock(mLogMutex);
        if (mLog) mLog->err_code = -100;
    }
    // The position lies below the write offset, yet the cache returned nothing. Waiting for the
    // downloader would not help, so this is reported as a cache error and not as exhaustion.
    if (off < noted) {
        HOLDER_LOG("[task-%llu][warn] read data fail unexpectedly, off:%lld, writeOff:%lld", mTaskId, off,
                   static_cast<long long>(noted));
        std::lock_guard<std::mutex> lock(mListenerMutex);
        if (mListener) mListener->cacheError(0, 0, mReadOff.load());
        return 0;
    }
    const int64_t rangeEnd = mRangeEnd.load();
    const bool runningToward = mDownloading.load() && mRangeStart.load() >= 0 &&
                               (rangeEnd == -1 || mWriteOff.load() < rangeEnd);
    // Exhaustion is reported only when no data is on its way: during a seek or while a range is
    // still being filled, the reader just gets 0 and can try again.
    if (!mSeeking.load() && !runningToward) {
        std::lock_guard<std::mutex> lock(mListenerMutex);
        if (mListener) mListener->bufferExhausted();
    }
    return 0;
}

// Counts the read bytes as downloaded by this task or found in the cache, then tells the listener
// about room and exhaustion. With a done range 0 -> 500 and a current range written from 800 to
// 1000, reading [400,900) gives 100 + 100 = 200 downloaded and 300 cached bytes.
void MDLStorageHolderNg::consumed(int64_t off, int64_t end) {
    int64_t own = 0;
    {
        std::lock_guard<std::mutex> lock(mDoneMutex);
        auto overlap = [&](int64_t a, int64_t b) { return std::max<int64_t>(0, std::min(end, b) - std::max(off, a)); };
        for (auto& range : mDoneRanges) own += overlap(range.first, range.second);
        const int64_t rangeStart = mRangeStart.load();
        if (rangeStart >= 0) own += overlap(rangeStart, mWriteEnd.load());
        for (auto it = mDoneRanges.begin(); it != mDoneRanges.end();) {
            // Ranges that end at or before the read position are dropped, which keeps the map
            // small during sequential reading. Bytes read again after a backward seek may then
            // count as cached.
            it = it->second <= end ? mDoneRanges.erase(it) : std::next(it);
        }
    }
    // Done ranges and the current one can overlap, for example after a repeated download, so the
    // sum is capped at the bytes read.
    own = std::min(own, end - off);
    mOwnBytes += own;
    mCacheBytes += end - off - own;
    {
        std::lock_guard<std::mutex> lock(mLogMutex);
        if (mLog) {
            mLog->consum_size_net = mOwnBytes.load();
            mLog->consum_size_cache = mCacheBytes.load();
        }
    }
    std::lock_guard<std::mutex> lock(mListenerMutex);
    if (!mListener) return;
    const int64_t bytes = end - off;
    // The listener is called with mListenerMutex held. That mutex is not recursive, so a callback
    // must not call setListener or release on the same thread.
    if (mWriteBlocked.load()) mListener->bufferUpdate(bytes / 1024, bytes, mWriteOff.load());
    int64_t point = -1;
    const int64_t rangeEnd = mRangeEnd.load();
    if (mDownloading.load() && rangeEnd > 0) {
        point = rangeEnd;
    } else if (!mDownloading.load()) {
        point = mWriteOff.load();
    } else if (mCheckPos.load() > 0) {
        point = mCheckPos.load();
    }
    // Reports when this read crosses the point: the end of a bounded range, the write offset when
    // idle, or mCheckPos for an open-ended range. With point 2000, reading [1500,2000) reports it
    // and the next read from 2000 does not.
    if (point >= 0 && off < point && point <= end) mListener->bufferExhausted();
}

void MDLStorageHolderNg::release() {
    std::shared_ptr<MDLTaskLog> log;
    {
        std::lock_guard<std::mutex> lock(mLogMutex);
        // The shared pointer is copied so that gathering the cache's figures below runs without
        // mLogMutex.
        log = mLog;
    }
    if (log) {
        if (mReadFailed.load() && mWriteBlocked.load()) log->err_code = -100;
        if (mSto) {
            if (storageConfig().sto_enable_stat_disk_usage.get() > 0) {
                int64_t holes = 0;
                int64_t end = 0;
                if (mSto->getDiskStoInfo(holes, end) == 0) {
                    log->disk_empty_hole_size = holes;
                    log->disk_used_size = end;
                }
            }
            int64_t readBytes = 0;
            int64_t writeBytes = 0;
            mSto->getIoRwInfo(readBytes, writeBytes, true);
            log->io_read_size += readBytes;
            log->io_write_size += writeBytes;
            log->wr_mem_blocking_cnt += mRefusedCount.load();
            std::string stat;
            mSto->getStoStatLog(stat);
            if (!stat.empty()) log->updateStrValue(45, stat);
            mSto->resetStoStat();
        }
    }
    std::lock_guard<std::mutex> lock(mListenerMutex);
    // Callbacks run under this mutex, so once release() returns none is in progress and no later
    // one reaches the old listener.
    mListener = nullptr;
}

// --- owner

void MDLStorageHolderNg::onEvent(StoEventType event) {
    HOLDER_LOG("[task-%lld][warn] receive io event, event:%d", static_cast<long long>(mTaskId), static_cast<int>(event));
    if (event != kStoEventBufferAvailable) return;
    std::lock_guard<std::mutex> lock(mListenerMutex);
    // The event carries no byte count, so the whole window is reported as available. A writer that
    // is not blocked needs no wake-up.
    if (mWriteBlocked.load() && mListener) {
        const int64_t win = mSlideWin.load();
        mListener->bufferUpdate(win / 1024, win, mWriteOff.load());
    }
}

int MDLStorageHolderNg::getPreReadWin(int64_t& start, int& len) {
    if (mTaskType != 1) return -1;
    start = mReadOff.load();
    len = mPreReadWin.load();
    return 0;
}

// Decides whether a buffer may be written to disk; the answer is in ctx.flushYes, while the return
// value is -1 only outside file mode. Task type 1 flushes buffers that are finished or outside the
// pre-read window, unless they start at or beyond the cache limit. Type 2 flushes finished buffers
// that touch its window. Other types get no here.
int MDLStorageHolderNg::updateStoCtrlOfFlush(MDLStoCacheCtrlCtx& ctx) {
    if (!ctx.fileMode) return -1;
    ctx.flushYes = false;
    ++mFlushQueryCnt;
    const int64_t readOff = mReadOff.load();
    const int64_t windowEnd = mTaskType == 1 ? readOff + mPreReadWin.load() : mWriteOff.load();
    const bool hit = ctx.off <= windowEnd && ctx.end >= readOff;
    bool may = false;
    if (mTaskType == 1) {
        const int64_t limit = mCacheLimit.load();
        if (limit > 0 && ctx.off >= limit) {
            may = false;
        } else {
            may = ctx.finished || !hit;
        }
    } else if (mTaskType == 2) {
        may = ctx.finished && hit;
    }
    if (may) {
        bool yes = true;
        if (mSaveDiskMode.load() > 0) {
            if (mSaveCtrlMode.load() < 1) {
                yes = false;
            } else {
                std::lock_guard<std::mutex> lock(mOffsetMutex);
                // A partial overlap is enough. With start 1000 and length 500, a buffer
                // [1400,2000) is flushed and [1500,2000) is not. A negative start means no range
                // limit.
                yes = mSaveStart < 0 || (ctx.off < mSaveStart + mSaveLen && ctx.end > mSaveStart);
            }
        }
        ctx.flushYes = yes;
    }
    if (ctx.flushYes) {
        ++mFlushYesCnt;
    } else if (mWriteBlocked.load() && mReadFailed.load() && !rateLimited(mLastFlushLog)) {
        HOLDER_LOG("[task-%llu] refuse flush buffer while write blocking, off:%lld, end:%lld, taskType:%d, "
                   "finished:%d, slideBeg:%lld, slideEnd:%lld, hitSlideWin:%d, flushQueryCnt:%d, flushYesCnt:%d",
                   mTaskId, static_cast<long long>(ctx.off), static_cast<long long>(ctx.end), mTaskType,
                   ctx.finished ? 1 : 0, static_cast<long long>(readOff), static_cast<long long>(windowEnd),
                   hit ? 1 : 0, mFlushQueryCnt.load(), mFlushYesCnt.load());
    }
    return 0;
}

// Decides whether a buffer stays in memory, with the answer in ctx.cacheYes. In file mode type 1
// protects only the pre-read window, as later data can be on disk; in memory mode the whole slide
// window must stay, because there is no other copy.
int MDLStorageHolderNg::updateStoCtrlOfCache(MDLStoCacheCtrlCtx& ctx) {
    ctx.cacheYes = false;
    ++mCacheQueryCnt;
    const int64_t readOff = mReadOff.load();
    const int64_t windowEnd = mTaskType == 1 ? satAdd(readOff, ctx.fileMode ? mPreReadWin.load() : mSlideWin.load())
                                             : mWriteOff.load();
    const bool strictBehind = storageConfig().sto_fix_write_blocking_err.get() == 1;
    // Matters for a buffer that ends exactly at the read offset: with both at 4096, the strict
    // setting counts it as played, otherwise it still counts as inside the window.
    const bool behind = strictBehind ? ctx.end <= readOff : ctx.end < readOff;
    const bool inside = !(ctx.off > windowEnd || behind);
    bool keep = false;
    const int keepHead = mKeepHead.load();
    const int keepPlayed = mKeepPlayed.load();
    // Unflushed buffers at the head, or played a short while ago, stay wherever the window is,
    // which serves a small step back. With read offset 10000 and mKeepPlayed 3000, a buffer ending
    // at 7500 is kept and one ending at 7000 is not.
    if (!ctx.flushed && ((keepHead > 0 && ctx.off <= keepHead) ||
                         (readOff - ctx.end >= 0 && readOff - ctx.end < keepPlayed))) {
        keep = true;
    } else if (!ctx.fileMode) {
        keep = (mTaskType == 1 || mTaskType == 2) && inside;
    } else if (mTaskType == 1) {
        keep = inside;
    } else {
        // Unlike type 1, these tasks give up a buffer as soon as it is on disk, even inside the
        // window.
        keep = inside && !ctx.flushed;
    }
    ctx.cacheYes = keep;
    if (keep) {
        ++mCacheYesCnt;
        if (ctx.detailLog || (mWriteBlocked.load() && mReadFailed.load() && !rateLimited(mLastCacheLog))) {
            HOLDER_LOG("[statlog][task-%llu] cache buffer, fileMode:%d, off:%lld, end:%lld, taskType:%d, flushed:%d, "
                       "slideBeg:%lld, slideEnd:%lld, hitSlideWin:%d, cacheQueryCnt:%d, cacheYesCnt:%d",
                       mTaskId, ctx.fileMode ? 1 : 0, static_cast<long long>(ctx.off), static_cast<long long>(ctx.end),
                       mTaskType, ctx.flushed ? 1 : 0, static_cast<long long>(readOff),
                       static_cast<long long>(windowEnd), inside ? 1 : 0, mCacheQueryCnt.load(), mCacheYesCnt.load());
        }
    }
    return 0;
}

void MDLStorageHolderNg::updateWriteDiskSize(int64_t off, int64_t bytes) {
    if (bytes <= 0) return;
    if (mTaskType == 2) {
        const int64_t endOff = mCfgEndOff.load();
        if (endOff == 0) return;
        // For type 2 only the overlap with the configured range counts. With a range from 100 to
        // 600, 300 bytes written at 500 add 100. A write outside it gives zero or a negative
        // number and adds nothing.
        const int64_t counted = std::min(off + bytes, endOff) - std::max(off, mCfgOff.load());
        if (counted > 0) mDiskWritten += counted;
        return;
    }
    mDiskWritten += bytes;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
