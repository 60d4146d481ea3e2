/*
 * Adds per-task control of saving to disk on top of the shared piece cache. open and
 * setSaveDiskCtrlParam store the wish of play and preload separately, then try to attach a cache
 * file through tryOpenDiskFile, which may create one when caching is enabled and saving() agrees.
 * The file handle and the arguments for opening it are guarded by mFileMutex. While saving() is
 * false, writes are reported to a notifier instead. forceWriteDisk copies unsaved pieces from
 * memory into the file, and the destructor uses it for preloaded data.
 */
#include "loader/storage/cache/MDLStoCacheSharedPD.h"

#include <algorithm>

#include "loader/core/MDLLog.h"
#include "loader/core/MDLNotifyer.h"
#include "loader/storage/cache/MDLStoBlock.h"
#include "loader/storage/file/MDLFileReadWrite.h"
#include "loader/storage/file/MDLStorageStatistics.h"
#include "loader/storage/filemanager/MDLFileManager.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

// Passes `this` to the tracer, so it works only inside non-static member functions.
#define STO_LOG(...) mdl_tracer_v2(this, "avmdl", "sto", __VA_ARGS__)

// The base gets false for its I/O limit whatever the caller asked for.
MDLStoCacheSharedPD::MDLStoCacheSharedPD(const char* fileKey, int taskType, MDLFileManager* manager,
                                         int maxBlockNum, bool /*ioLimitEnabled*/, MDLStoCacheHost* host)
    : MDLStoCacheShared(fileKey, taskType, manager, maxBlockNum, false, host) {}

// Has to happen here, not in the base destructor, because tryOpenDiskFile and forceWriteDisk
// belong to this class and its part of the object is gone by then.
MDLStoCacheSharedPD::~MDLStoCacheSharedPD() {
    // A preload's pieces that never reached the disk are saved before they go.
    if ((mTaskTypes.load() & 2) != 0 && hasBlockNoSaved()) {
        // Passes create as true directly, without the enabled and saving() test that open applies.
        if (!mFileMode.load()) tryOpenDiskFile(true);
        if (mFileMode.load()) forceWriteDisk(-1, -1);
    }
}

// Turns a byte budget into a piece count, rounded up and kept within 4 to 40. A budget one byte
// over 6 pieces gives 7, one of a single byte gives 4, and one worth 50 pieces gives 40. Zero or a
// negative budget leaves the current count alone.
void MDLStoCacheSharedPD::setBlockNumFromBytes(int maxCacheBytes) {
    if (maxCacheBytes <= 0) return;
    const int64_t q = (static_cast<int64_t>(maxCacheBytes) + kStoPieceSize - 1) / kStoPieceSize;
    const int n = static_cast<int>(std::min<int64_t>(q, 40));
    mMaxBlockNum = n < 5 ? 4 : n;
}

// Returns 0 even when no file could be attached; the cache then works from memory.
int MDLStoCacheSharedPD::open(const char* dir, bool enable, int taskType, int fileArg, int blockSize,
                              int /*unlinkStrategy*/, const std::string& extra, int saveDisk, int maxCacheBytes) {
    {
        // The scope must close before tryOpenDiskFile, which locks the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(mFileMutex);
        if (dir && *dir) mCacheDir = dir;
        mExtra = extra;
        mOpenTaskType = taskType;
        mFileArg = fileArg;
        mBlockSize = blockSize;
    }
    mFileEnabled = enable;
    updateTaskState(taskType);
    setBlockNumFromBytes(maxCacheBytes);
    if (taskType == 2) mSaveDiskPreload = saveDisk;
    if (taskType == 1) mSaveDiskPlay = saveDisk;
    // With create false a failed attempt is not final, so a later call may still attach a file.
    if (!mFileMode.load()) tryOpenDiskFile(mFileEnabled.load() && saving());
    if (mOriginalFileSize.load() > 0) trySendPreReadReq();
    return 0;
}

// Opens with the directory and arguments that the last open stored. A saveDisk below 1 is recorded
// but does not detach a file already in use.
void MDLStoCacheSharedPD::setSaveDiskCtrlParam(int taskType, int saveDisk, int maxCacheBytes) {
    setBlockNumFromBytes(maxCacheBytes);
    if (taskType == 2) mSaveDiskPreload = saveDisk;
    if (taskType == 1) mSaveDiskPlay = saveDisk;
    if (saveDisk >= 1 && !mFileMode.load()) tryOpenDiskFile(mFileEnabled.load() && saving());
}

// Gets the file handle if there is none yet, checks its state and length against what is known in
// memory, and turns file mode on when they agree. Takes mFileMutex itself, so callers must not
// hold it.
bool MDLStoCacheSharedPD::tryOpenDiskFile(bool create) {
    std::lock_guard<std::mutex> lock(mFileMutex);
    if (!mManager || mFileDisabled) return false;
    if (!mFileReadWriter) {
        mFileReadWriter = mManager->getFileReadWrite(mFileKey, mCacheDir.c_str(), mOpenTaskType, create, mFileArg,
                                                     mBlockSize);
        if (!mFileReadWriter) {
            if (create) {
                // Failing to create is final: the check at the top refuses further attempts.
                mFileDisabled = true;
                mFileMode = false;
                STO_LOG("[warn] get fileReadWrite failed, file mode is disabled for fileKey:%s",
                        mFileKey ? mFileKey : "");
            }
            return false;
        }
    }
    if (!mFileReadWriter->isStateValid()) {
        STO_LOG("[warn] the file state is no valid, switch to momery mode, fileKey:%s, mFileReadWriter:%p",
                mFileKey ? mFileKey : "", static_cast<void*>(mFileReadWriter));
        dropFileLocked(true);
        return false;
    }
    const int64_t d = mFileReadWriter->getOriginalFileSize();
    const int64_t known = mOriginalFileSize.load();
    // The file has no length yet. A length known in memory is handed to it when it reports exactly
    // 0; a negative report is left as it is.
    if (d <= 0) {
        mFileMode = true;
        if (d == 0 && known > 0) mFileReadWriter->setOriginalFileSize(known);
        return true;
    }
    // With 5000 in the file and 4000 in memory, the file describes another resource length, so its
    // bytes must not be mixed with those in memory.
    if (known > 0 && d != known) {
        STO_LOG("[warn] the disk file filelen:%lld !=  mem filelen:%lld ,switch to momery mode, fileKey:%s, "
                "mFileReadWriter:%p",
                static_cast<long long>(d), static_cast<long long>(known), mFileKey ? mFileKey : "",
                static_cast<void*>(mFileReadWriter));
        dropFileLocked(true);
        return false;
    }
    mFileMode = true;
    // The length comes from the file, so the flushed end is taken from its cached ranges too.
    // fileCachedEndLocked relies on the mutex held here.
    if (known == 0) {
        mOriginalFileSize = d;
        mFileFlushMax = fileCachedEndLocked();
    }
    return true;
}

// Unlike the base, running without a file counts as invalid only while saving is wanted.
bool MDLStoCacheSharedPD::isFileInvalid() { return saving() && !mFileMode.load(); }

// Gives -1 when no file handle is attached.
int MDLStoCacheSharedPD::queryDiskRanges(std::vector<MDLPairValue>& ranges) {
    std::lock_guard<std::mutex> lock(mFileMutex);
    return mFileReadWriter ? mFileReadWriter->queryDiskRanges(ranges) : -1;
}

// The start of the next hole is the end of the data cached from off. When getNextHole returns
// non-zero or reports a start below 1, off itself comes back.
int64_t MDLStoCacheSharedPD::stoGetCacheEndOff(int64_t off) {
    int64_t holeStart = 0;
    int64_t holeEnd = 0;
    if (getNextHole(off, holeStart, holeEnd, mOriginalFileSize.load()) == 0 && holeStart >= 1) return holeStart;
    return off;
}

// Reads mFlushedPieces, which belongs to the storage worker, so call it there only.
bool MDLStoCacheSharedPD::forcedReleaseDue(int released) {
    return curBufNum() > mMaxBlockNum.load() || (released == 0 && mFlushedPieces.empty());
}

void MDLStoCacheSharedPD::afterWrite(int64_t off, int bytes) {
    if (!saving()) notifyWriteStatus(off, bytes);
}

bool MDLStoCacheSharedPD::hasBlockNoSaved() {
    std::lock_guard<std::mutex> lock(mBuffersMutex);
    for (auto& entry : mBuffers) {
        if (!entry.second->getFlushed()) return true;
    }
    return false;
}

// Writes the unsaved pieces on the calling thread, without asking the owners. Returns -1 as soon
// as the file is gone or fails, leaving the remaining pieces unwritten, and 0 otherwise.
int MDLStoCacheSharedPD::forceWriteDisk(const int64_t& start, const int64_t& len) {
    std::vector<int> pieces;
    {
        // Only the indexes are collected under the lock, so it is not held during file writes. A
        // piece may leave memory meanwhile, hence the null check after findBuffer.
        std::lock_guard<std::mutex> lock(mBuffersMutex);
        for (auto& entry : mBuffers) pieces.push_back(entry.first);
    }
    // Either argument being -1 lifts the bounds. A slice that overlaps them is written whole: for
    // start 100 and len 50, 20 bytes at offset 90 end at 110 and all go out.
    const bool bounded = start != -1 && len != -1;
    for (int idx : pieces) {
        std::shared_ptr<MDLStoBlock> block = findBuffer(idx);
        if (!block || block->getFlushed()) continue;
        std::vector<RangePair> slices;
        block->getAllSlice(slices);
        if (slices.empty()) continue;
        bool complete = true;
        for (const RangePair& slice : slices) {
            const int64_t fileOff = toFileOff(idx, slice.first);
            if (bounded && (fileOff + slice.second <= start || fileOff >= start + len)) continue;
            std::vector<uint8_t> copy(static_cast<size_t>(slice.second));
            int copied = 0;
            // A block read may return fewer bytes than asked, so it repeats until the slice is
            // full. If it stops early, the slice is skipped and the piece stays unsaved.
            while (copied < slice.second) {
                const int r = block->read(copy.data() + copied, slice.second - copied, slice.first + copied);
                if (r <= 0) break;
                copied += r;
            }
            if (copied < slice.second) {
                complete = false;
                continue;
            }
            int64_t written = 0;
            if (!writeSlice(copy.data(), fileOff, copied, written, false)) return -1;
            if (written > 0 && written < slice.second) complete = false; // stays unsaved
            if (written == 0) ++ioWrDropCnt; // the file took none of it: given up
        }
        if (complete) block->setFlushed(true, slices);
    }
    return 0;
}

// Sends progress at most once per mNotifyIntervalMs, except that the write reaching the end of the
// resource is reported regardless. Does nothing without a notifier.
void MDLStoCacheSharedPD::notifyWriteStatus(int64_t off, int bytes) {
    com::xq::yqbkit::MDLNotifyer* notifyer = mNotifyer.load();
    if (!notifyer) return;
    const int64_t size = mOriginalFileSize.load();
    const int types = mTaskTypes.load();
    char* text = nullptr;
    bool textMade = false;
    // Builds the text on first use and shares it between the notices of this call. textMade, not
    // the pointer, marks it as built, so a null result is not requested again.
    auto info = [&]() -> const char* {
        if (!textMade) {
            text = getCacheInfo();
            textMade = true;
        }
        return text;
    };
    const int64_t now = nowMs();
    const int64_t last = mLastProgressMs.load();
    // For a size of 1000, a write of 100 bytes at 900 reaches the end. An unknown size of 0 never
    // does.
    const bool atEnd = size > 0 && off + bytes == size;
    if (bytes > 0 && (last <= 0 || now - last >= mNotifyIntervalMs)) {
        mLastProgressMs = now;
        notifyer->onNotifyInfo(3, 1, types, info());
    } else if (atEnd) {
        notifyer->onNotifyInfo(3, 1, types, info());
    }
    int openType = 0;
    {
        // open changes this field under the same mutex, which is released before the notifier is
        // called.
        std::lock_guard<std::mutex> lock(mFileMutex);
        openType = mOpenTaskType;
    }
    if (openType == 1 && atEnd) notifyer->onNotifyInfo(52, 2, types, info());
    if (bytes == 0) notifyer->onNotifyInfo(20, -5000, types, mFileKey);
    // The text is owned here, so it must outlive the last notice above; deleting null is harmless.
    delete[] text;
}

// Arguments must keep the order and types of the format string. Atomics are loaded explicitly
// because they cannot pass through variadic arguments, and 64-bit values are cast to match %lld.
// Reading mOwners ties it to the storage worker.
void MDLStoCacheSharedPD::dumpStatistic() {
    mdl_tracer_v2(this, "avmdl", "sto",
                  "[statlog] sto doRun, fkey:%s, ctype:%d, mode:%d, iohMax:%lld, ioLimit:%lld, ioErr:%d, rdFile:%lld, "
                  "rdBuf:%lld, ioWr:%lld, ioPreRd:%lld, rdCnt:%d, rdFailCnt:%d, wrCnt:%d, wrFailCnt:%d, "
                  "preRdCnt:%d, preRdFailCnt:%d, finishBCnt:%d, ioWrCnt:%d, newBufCntByWr:%d, newBufCntByPreRd:%d, "
                  "relBufCnt:%d, doRunCnt:%d, ownerReg:%d, ownerRel:%d, wrBlocking:%d, fSize:%lld, os:%d, dac:%d, "
                  "lastDoRunCost:%lld",
                  mFileKey ? mFileKey : "", mTaskTypes.load(), mFileMode.load() ? 1 : 0,
                  static_cast<long long>(mFileFlushMax.load()), static_cast<long long>(mFileFlushLimit.load()),
                  mFileDisabled ? 1 : 0, static_cast<long long>(rdFile.load()), static_cast<long long>(rdBuf.load()),
                  static_cast<long long>(ioWr.load()), static_cast<long long>(ioPreRd.load()), rdCnt.load(),
                  rdFailCnt.load(), wrCnt.load(), wrFailCnt.load(), preRdCnt.load(), preRdFailCnt.load(),
                  finishBCnt.load(), ioWrCnt.load(), newBufCntByWr.load(), newBufCntByPreRd.load(), relBufCnt.load(),
                  doRunCnt.load(), ownerReg.load(), ownerRel.load(), mWriteBlocking.load() ? 1 : 0,
                  static_cast<long long>(mOriginalFileSize.load()), static_cast<int>(mOwners.size()), mDetailLogCount,
                  static_cast<long long>(lastDoRunCost.load()));
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
