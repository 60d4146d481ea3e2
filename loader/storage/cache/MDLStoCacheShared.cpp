/*
 * Holds the bytes of one resource in pieces of equal size, each backed by a pool block in
 * mBuffers, with an optional cache file behind them. Writers fill blocks and queue finished
 * pieces; the worker flushes those the owners let go, frees blocks nobody wants and reads ahead
 * from the file. Readers take memory first and then the file, and getNextHole merges both views to
 * tell what still has to be fetched. When the file cannot be opened or written, the cache goes on
 * in memory. mFileMutex guards the file, mBuffersMutex the block map, mFlushMutex the flush queue
 * and mOwnersMutex the owners not yet merged.
 */
#include "loader/storage/cache/MDLStoCacheShared.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

#include "loader/core/MDLLog.h"
#include "loader/storage/cache/MDLStoBlock.h"
#include "loader/storage/file/MDLFileReadWrite.h"
#include "loader/storage/file/MDLStorageConfig.h"
#include "loader/storage/file/MDLStorageStatistics.h"
#include "loader/storage/filemanager/MDLFileManager.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {
// Copies the terminating zero too, hence size plus one. The copy comes from new[], so whoever ends
// up with it has to use delete[].
char* copyText(const std::string& text) {
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// open may replace mFileStat while read and write look at it without mFileMutex, so the pointer is
// loaded atomically. The returned copy also keeps the statistics alive for as long as the caller
// uses them.
std::shared_ptr<StorageFileStat> loadStat(const std::shared_ptr<StorageFileStat>& stat) {
    return std::atomic_load(&stat);
}

// Without a statistics object the code is simply dropped. open creates one only when
// enablePointLog is set, so callers need not test for it themselves.
void setMemError(const std::shared_ptr<StorageFileStat>& stat, int32_t code) {
    if (std::shared_ptr<StorageFileStat> s = loadStat(stat)) s->last_mem_err_code = code;
}

// Expands to a call that passes this, so it works only inside member functions. The free helpers
// above cannot use it.
#define STO_LOG(...) mdl_tracer_v2(this, "avmdl", "sto", __VA_ARGS__)
} // namespace

MDLStoCacheHost::~MDLStoCacheHost() = default;

// The configuration is read once here, so a later change of these settings does not reach a cache
// that already exists. A block limit of zero or less becomes 16.
MDLStoCacheShared::MDLStoCacheShared(const char* fileKey, int /*taskType*/, MDLFileManager* manager, int maxBlockNum,
                                     bool ioLimitEnabled, MDLStoCacheHost* host)
    : mPieceSize(kStoPieceSize),
      mMaxBlockNum(maxBlockNum > 0 ? maxBlockNum : 16),
      mManager(manager),
      mIoLimitEnabled(ioLimitEnabled),
      mHost(host) {
    // With a null or empty key mFileKey is not set, which is why the log calls test it before
    // printing.
    if (fileKey && *fileKey) mFileKey = copyText(fileKey);
    MDLConfigCenter& config = storageConfig();
    const int preReadOnce = config.sto_max_pre_read_block_once.get();
    // At least one piece per window, so that a zero or negative setting does not lead to a
    // meaningless limit in the pre-read loop.
    mMaxPreReadOnce = preReadOnce > 0 ? preReadOnce : 1;
    enableDetailLog = config.sto_enable_detail_varn.get() == 1;
    enableIoWriteReq = config.sto_enable_io_write_req.get() == 1;
    enablePreReadReq = config.sto_enable_pre_read_req.get() == 1;
    enablePointLog = config.sto_enable_point_log.get() == 1;
}

// Nothing is flushed here: bytes that are only in memory are lost at this point. The flush that
// saves them happens earlier, in releaseOwner.
MDLStoCacheShared::~MDLStoCacheShared() {
    {
        std::lock_guard<std::mutex> lock(mFileMutex);
        if (mFileReadWriter && mManager) mManager->releaseFileReadWrite(mFileReadWriter, true);
        mFileReadWriter = nullptr;
    }
    // The map is swapped out under the lock and emptied afterwards, so the block pool is not
    // called while mBuffersMutex is held.
    std::map<int, std::shared_ptr<MDLStoBlock>> buffers;
    {
        std::lock_guard<std::mutex> lock(mBuffersMutex);
        buffers.swap(mBuffers);
    }
    if (static_cast<int>(buffers.size()) > 2 * mMaxBlockNum.load()) {
        STO_LOG("MDLStoCacheShared destruct with many buffers, fileKey:%s, curBufNum:%d", mFileKey ? mFileKey : "",
                static_cast<int>(buffers.size()));
    }
    for (auto& entry : buffers) MDLStoBlockPool::instance()->releaseBlock(std::move(entry.second));
    delete[] mFileKey;
}

// A steady clock does not jump when the wall clock is set, which the retry delay and the log
// interval rely on. The values are good only for differences, not as dates.
int64_t MDLStoCacheShared::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The last piece is shorter than the others. With a piece size P and a resource of 2P + 100 bytes,
// pieces 0 and 1 give P and piece 2 gives 100. While the size is unknown (0) the answer is the
// full piece size.
int MDLStoCacheShared::getPieceSize(int idx) const {
    const int64_t size = mOriginalFileSize.load();
    if (size > 0 && idx == size / mPieceSize) return static_cast<int>(size - static_cast<int64_t>(idx) * mPieceSize);
    return mPieceSize;
}

void MDLStoCacheShared::updateTaskState(int taskType) {
    // The types 1 and 2 are used as bits, so a cache opened for both holds 3. Other values are
    // ignored.
    if (taskType == 1 || taskType == 2) mTaskTypes |= taskType;
}

// The returned copy raises the block's use count, and the release passes skip a block whose count
// is above one. Holding the result therefore keeps the block in the map, so let go of it as soon
// as the work is done.
std::shared_ptr<MDLStoBlock> MDLStoCacheShared::findBuffer(int idx) {
    std::lock_guard<std::mutex> lock(mBuffersMutex);
    auto it = mBuffers.find(idx);
    return it == mBuffers.end() ? nullptr : it->second;
}

// Takes the block out whether or not somebody still uses it or it has been flushed; takeIdleBuffer
// is the variant that checks both. The caller receives the map's own reference.
std::shared_ptr<MDLStoBlock> MDLStoCacheShared::eraseBuffer(int idx) {
    std::lock_guard<std::mutex> lock(mBuffersMutex);
    auto it = mBuffers.find(idx);
    if (it == mBuffers.end()) return nullptr;
    std::shared_ptr<MDLStoBlock> block = std::move(it->second);
    mBuffers.erase(it);
    return block;
}

std::shared_ptr<MDLStoBlock> MDLStoCacheShared::takeIdleBuffer(int idx, bool flushedOnly) {
    std::lock_guard<std::mutex> lock(mBuffersMutex);
    auto it = mBuffers.find(idx);
    // A copy is taken only under this mutex: a count of one means that no
    // reader or writer is between finding the block and using it.
    if (it == mBuffers.end() || it->second.use_count() > 1) return nullptr;
    // With flushedOnly a block that holds bytes not yet on disk is refused, so freeing the result
    // loses nothing that the file was meant to have.
    if (flushedOnly && !it->second->getFlushed()) return nullptr;
    std::shared_ptr<MDLStoBlock> block = std::move(it->second);
    mBuffers.erase(it);
    return block;
}

int MDLStoCacheShared::curBufNum() {
    std::lock_guard<std::mutex> lock(mBuffersMutex);
    return static_cast<int>(mBuffers.size());
}

// Returns a snapshot; pieces queued or flushed afterwards do not show in it.
std::set<int> MDLStoCacheShared::pendingFlush() {
    std::lock_guard<std::mutex> lock(mFlushMutex);
    return mPendingFlush;
}

// Finds the end of the last cached range in the file, not of the first. The 0x7000 seek gives the
// end of a cached run and the 0x8000 seek the start of the next one. With [0,100) and [300,400)
// cached, e goes 100, then 400, and 400 is returned. Call with mFileMutex held and mFileReadWriter
// set.
int64_t MDLStoCacheShared::fileCachedEndLocked() {
    int64_t e = std::max<int64_t>(0, mFileReadWriter->seek_l(0, 0x7000));
    int64_t n = mFileReadWriter->seek_l(e, 0x8000);
    while (n > e) {
        e = mFileReadWriter->seek_l(n + 1, 0x7000);
        n = mFileReadWriter->seek_l(e, 0x8000);
    }
    return e;
}

// Returns 0 in all cases: failing to get a file is no error for the caller, it only means that the
// cache works in memory. May be called again by further holders, which then share the file already
// opened.
int MDLStoCacheShared::open(const char* dir, bool enable, int taskType, int fileArg, int blockSize,
                            int unlinkStrategy, const std::string&, int, int) {
    updateTaskState(taskType);
    if (!enable) return 0;
    std::unique_lock<std::mutex> lock(mFileMutex);
    // After one failed attempt to get the file, mFileDisabled stops later opens from trying again.
    if (!mManager || mFileDisabled) return 0;
    const int state = ioLimitState();
    if (!mFileReadWriter) {
        mFileReadWriter = mManager->getFileReadWrite(mFileKey, dir, taskType, state != 2, fileArg, blockSize);
        if (!mFileReadWriter) {
            mFileDisabled = true;
            STO_LOG("[warn] get fileReadWrite failed, file mode is disabled for fileKey:%s", mFileKey ? mFileKey : "");
            mFileMode = false;
            // There is no file to supply statistics, so a separate object is made to carry the
            // error code. An object already in place is left alone.
            if (enablePointLog && !loadStat(mFileStat)) {
                auto stat = std::make_shared<StorageFileStat>();
                stat->last_mem_err_code = 2160;
                std::atomic_store(&mFileStat, stat);
            }
            return 0;
        }
    }
    if (unlinkStrategy > 0) mFileReadWriter->closeUnlinkStrategy();
    if (enablePointLog && !loadStat(mFileStat)) std::atomic_store(&mFileStat, mFileReadWriter->fileStat());
    if (std::shared_ptr<StorageFileStat> stat = loadStat(mFileStat)) stat->enable_mem_cache = true;
    if (mFileReadWriter->isStateValid()) {
        mFileMode = true;
        const int64_t size = mFileReadWriter->getOriginalFileSize();
        mOriginalFileSize = size;
        if (size > 0) {
            // An existing file may already hold data, and reads go to the file only below
            // mFileFlushMax, so it has to be set before anything cached on disk can be served.
            mFileFlushMax = fileCachedEndLocked();
            // Unlocked before posting, so that the host is not called with mFileMutex held.
            lock.unlock();
            trySendPreReadReq();
        }
        return 0;
    }
    STO_LOG("[warn] the file state is no valid, switch to momery mode, fileKey:%s, mFileReadWriter:%p",
            mFileKey ? mFileKey : "", static_cast<void*>(mFileReadWriter));
    // The file was obtained but is not usable. mFileDisabled stays unset on this path, so a later
    // open asks the manager for it again.
    mManager->releaseFileReadWrite(mFileReadWriter, true);
    mFileReadWriter = nullptr;
    mFileMode = false;
    setMemError(mFileStat, 2161);
    return 0;
}

// The size is taken over in memory first, even without a file, because read, write and getNextHole
// refuse every offset while it is 0.
void MDLStoCacheShared::setOriginalFileSize(int64_t size) {
    mOriginalFileSize = size;
    std::lock_guard<std::mutex> lock(mFileMutex);
    if (!mFileReadWriter) return;
    const int64_t known = mFileReadWriter->getOriginalFileSize();
    // 0 means that the file has no size recorded yet, so it learns it now. An equal size needs no
    // action.
    if (known == 0) {
        mFileReadWriter->setOriginalFileSize(size);
    } else if (known > 0 && known != size) {
        STO_LOG("file size doesn't match, newFileSize: %lld, oldFileSize: %lld, fileKey: %s",
                static_cast<long long>(size), static_cast<long long>(known), mFileKey ? mFileKey : "");
        // A file recorded with another size cannot back this resource. It is released with false,
        // where the other release paths pass true, and the blocks in memory stay.
        mFileMode = false;
        if (mManager) mManager->releaseFileReadWrite(mFileReadWriter, false);
        mFileReadWriter = nullptr;
    }
}

bool MDLStoCacheShared::getValidators(std::string& etag, std::string& lastModified) {
    std::lock_guard<std::mutex> lock(mFileMutex);
    if (!mFileReadWriter) return false;
    mFileReadWriter->getValidators(etag, lastModified);
    return true;
}

void MDLStoCacheShared::setValidators(const std::string& etag, const std::string& lastModified) {
    std::lock_guard<std::mutex> lock(mFileMutex);
    if (mFileReadWriter) mFileReadWriter->setValidators(etag, lastModified);
}

bool MDLStoCacheShared::dropResource() {
    // Declared before the other locals, so it is destroyed last, after the locks taken below have
    // been released.
    MDLDeferredNotices deferred;
    std::map<int, std::shared_ptr<MDLStoBlock>> old;
    bool ok = true;
    {
        // The pre-read holds the buffers and only tries the file: with both
        // held here, no piece of the old file comes back to memory.
        std::lock_guard<std::mutex> file(mFileMutex);
        {
            std::lock_guard<std::mutex> buffers(mBuffersMutex);
            old.swap(mBuffers);
        }
        // Raised under mFileMutex, where writeSlice compares it. A flush that began when the count
        // was 4 finds 5 and stops, so it cannot put bytes of the old resource into the emptied
        // file.
        ++mDrops;
        if (mFileReadWriter) ok = mFileReadWriter->dropContent_l();
        // With the limit of cached data and the size both at 0, reads and writes are refused until
        // setOriginalFileSize brings the new size.
        mFileFlushMax = 0;
        mOriginalFileSize = 0;
    }
    {
        // Indexes queued for the old content would otherwise make the next flush look at pieces of
        // the new one before they are finished.
        std::lock_guard<std::mutex> lock(mFlushMutex);
        mPendingFlush.clear();
    }
    // The worker's set of flushed pieces is left: a stale entry finds no
    // block, or a block not flushed, and goes.
    for (auto& entry : old) MDLStoBlockPool::instance()->releaseBlock(std::move(entry.second));
    STO_LOG("cached resource dropped: the server holds another one, fileKey:%s", mFileKey ? mFileKey : "");
    return ok;
}

// The file's own type wins while there is a file; otherwise the answer is the combined bits
// collected by updateTaskState.
int MDLStoCacheShared::getStoCacheType() {
    std::lock_guard<std::mutex> lock(mFileMutex);
    return mFileReadWriter ? mFileReadWriter->getFileCacheType() : mTaskTypes.load();
}

// Copies what memory holds from off on, then tries the file once for the rest. The result can be
// shorter than len, and 0 means that nothing is cached at off or that the arguments were bad.
// Reads are cut at the resource size: 100 bytes asked at size minus 30 give at most 30.
int MDLStoCacheShared::read(uint8_t* buf, int len, int64_t off) {
    const int64_t size = mOriginalFileSize.load();
    if (!buf || len <= 0) {
        setMemError(mFileStat, 2162);
        return 0;
    }
    if (off >= size || off < 0) {
        STO_LOG("read exceed file size, off: %lld, fileSize: %lld, bytes: %d", static_cast<long long>(off),
                static_cast<long long>(size), len);
        setMemError(mFileStat, 2162);
        return 0;
    }
    std::shared_ptr<StorageFileStat> stat = loadStat(mFileStat);
    if (stat) ++stat->rd_mem_cnt;
    const int64_t start = off;
    int64_t n = std::min<int64_t>(len, size - off);
    int64_t sum = 0;
    while (n > 0) {
        // The loop goes piece by piece and stops at the first missing block or unreadable offset,
        // because the result has to be one unbroken run of bytes.
        std::shared_ptr<MDLStoBlock> block = findBuffer(toPieceIdx(off));
        if (!block) break;
        const int r = block->read(buf, static_cast<int>(n), toPieceOff(off));
        if (r <= 0) break;
        buf += r;
        off += r;
        sum += r;
        n -= r;
    }
    if (stat) {
        if (sum > 0) {
            stat->rd_mem_size += static_cast<uint32_t>(sum);
        } else {
            ++stat->rd_mem_miss_cnt;
        }
    }
    int64_t fromFile = 0;
    {
        std::lock_guard<std::mutex> lock(mFileMutex);
        // When memory served it all, the file is not read but still learns the new read position.
        // For a read of 50 bytes at 200 that is 250.
        if (n <= 0 && mFileReadWriter) {
            mFileReadWriter->UpdateReadPos(start + sum);
        } else if (n > 0 && mFileReadWriter && off < mFileFlushMax.load()) {
            const long d = mFileReadWriter->read_l(buf, off, static_cast<long>(n));
            if (d > 0) fromFile = d;
        }
    }
    ++rdCnt;
    rdBuf += sum;
    rdFile += fromFile;
    diskReadBytes += fromFile;
    if (sum + fromFile == 0) ++rdFailCnt;
    // A read that had to go to disk shows that the memory window is behind the reader, so a
    // pre-read is requested to catch up.
    if (fromFile > 0) trySendPreReadReq();
    return static_cast<int>(sum + fromFile);
}

// Tells whether finished pieces should go to disk now: in I/O limit state 1, when no flush limit
// is set, or while the flushed data ends below the limit. With a limit of 1000, a flushed end of
// 999 gives true and 1000 gives false.
bool MDLStoCacheShared::queueFinishedPiece() {
    const int64_t limit = mFileFlushLimit.load();
    return (mIoLimitEnabled && mHost && mHost->getIoLimitState() == 1) || limit <= 0 || mFileFlushMax.load() < limit;
}

// Stores bytes in memory only; the file is written later on the worker. Returns the count stored,
// which is less than len when the pool gives no block or a block refuses the data, and the caller
// then keeps the rest and tries again. Offsets outside the known size store nothing.
int MDLStoCacheShared::write(const uint8_t* buf, int len, int64_t off) {
    const int64_t size = mOriginalFileSize.load();
    if (!buf || len <= 0 || off < 0 || off >= size) {
        STO_LOG("write exceed file size, off:%lld, fileSize:%lld, bytes:%d", static_cast<long long>(off),
                static_cast<long long>(size), len);
        setMemError(mFileStat, 2163);
        return 0;
    }
    const int64_t start = off;
    int64_t n = std::min<int64_t>(len, size - off);
    int result = 0;
    bool flushDue = false;
    while (n > 0) {
        const int idx = toPieceIdx(off);
        const int pieceOff = toPieceOff(off);
        std::shared_ptr<MDLStoBlock> block;
        {
            // Lookup and creation share one lock, so two writers cannot make two blocks for the
            // same piece. The copy in block also keeps the release passes away from it until this
            // round ends.
            std::lock_guard<std::mutex> lock(mBuffersMutex);
            auto it = mBuffers.find(idx);
            if (it != mBuffers.end()) {
                block = it->second;
            } else {
                block = MDLStoBlockPool::instance()->getBlock(getPieceSize(idx));
                if (block) {
                    ++newBufCntByWr;
                    // The block is told where in the piece its data begins. getNextHole uses that
                    // to see that earlier offsets of the piece are not in memory.
                    block->setBaseOff(pieceOff);
                    mBuffers[idx] = block;
                } else {
                    STO_LOG("[warn] got new buffer failed, off:%lld, pieceIdx:%d, pieceOff:%d, pieceLen:%d, "
                            "curBufNum:%d",
                            static_cast<long long>(off), idx, pieceOff, getPieceSize(idx),
                            static_cast<int>(mBuffers.size()));
                }
            }
        }
        if (!block) {
            setMemError(mFileStat, 2164);
            break;
        }
        bool unflushed = false;
        const int w = block->write(buf, static_cast<int>(n), pieceOff, unflushed);
        if (w <= 0) {
            STO_LOG("fail to write buffer, off:%lld, bytes:%d, curBufNum:%d", static_cast<long long>(off),
                    static_cast<int>(n), curBufNum());
            setMemError(mFileStat, 2165);
            break;
        }
        if (unflushed) trySendErasePieceFromCachedReq(idx);
        // In memory mode there is nowhere to flush to, so finished pieces are not tracked.
        if (mFileMode.load() && block->getFinished()) {
            ++finishBCnt;
            // A piece that is not queued here stays in memory, and a flush that walks all the
            // blocks can still pick it up.
            if (queueFinishedPiece()) {
                std::lock_guard<std::mutex> lock(mFlushMutex);
                mPendingFlush.insert(idx);
            }
            flushDue = true;
        }
        buf += w;
        off += w;
        n -= w;
        result += w;
    }
    // Remembers that a writer was turned away, so that the next release of buffers sends
    // kStoEventBufferAvailable to the owners.
    if (n > 0) mWriteBlocking = true;
    ++wrCnt;
    if (result == 0) ++wrFailCnt;
    if (flushDue) {
        // Posted before the write request: a flush asks the merged owners, and one that has only
        // just registered would otherwise not be asked, provided the host runs its tasks in order.
        if (mHasPendingOwners.load()) trySendProcessPendingOwnersReq();
        trySendIoWriteReq();
    }
    afterWrite(start, result);
    return result;
}

// In memory mode, or with the I/O limit on, only a slice that starts below limit counts as
// present. In file mode without that limit every slice counts.
bool MDLStoCacheShared::memSliceCounts(int64_t sliceStart, int64_t limit, bool /*fileModeAtStart*/) {
    return sliceStart < limit || (mFileMode.load() && !mIoLimitEnabled);
}

// Finds the first range at or after off that is neither in the file nor in memory. Take a size of
// 500, the file holding [0,100) and [200,300), memory holding [100,200). From 0 the first round
// goes to 100 by file and 200 by memory, the second to 300 by file, and the hole is [300,500).
// Returns -1 for an offset outside the known size; a holeStart equal to the size means that all is
// cached.
int MDLStoCacheShared::getNextHole(int64_t off, int64_t& holeStart, int64_t& holeEnd, int64_t limit) {
    const int64_t size = mOriginalFileSize.load();
    if (off < 0 || off >= size) return -1;
    const bool fileModeAtStart = mFileMode.load();
    holeStart = off;
    holeEnd = size;
    int64_t previous = -1;
    for (;;) {
        holeEnd = size;
        {
            std::lock_guard<std::mutex> lock(mFileMutex);
            if (mFileReadWriter) {
                holeStart = std::max<int64_t>(holeStart, mFileReadWriter->seek_l(holeStart, 0x7000));
                // The file turned out to hold data beyond what was known, so mFileFlushMax is
                // raised and reads and the pre-read will look there. A hole found at 1000 raises
                // 400 to 999.
                if (holeStart > off && holeStart > mFileFlushMax.load()) mFileFlushMax = holeStart - 1;
                const int64_t f = mFileReadWriter->seek_l(holeStart, 0x8000);
                if (f > holeStart) holeEnd = f;
            }
        }
        if (holeStart < holeEnd) {
            std::lock_guard<std::mutex> lock(mBuffersMutex);
            // Walks forward through adjoining pieces as long as each is filled up to its capacity.
            // A slice that ends earlier leaves the hole inside that piece.
            while (!mBuffers.empty()) {
                const int idx = toPieceIdx(holeStart);
                const int p = toPieceOff(holeStart);
                auto it = mBuffers.find(idx);
                if (it == mBuffers.end()) break;
                MDLStoBlock* block = it->second.get();
                if (p < block->getBaseOff()) break;
                int sliceSize = 0;
                int sliceOff = 0;
                if (!block->getLocatedSlice(p, sliceSize, sliceOff)) break;
                const int64_t s = toFileOff(idx, sliceOff);
                if (!memSliceCounts(s, limit, fileModeAtStart)) break;
                holeStart = s + sliceSize;
                if (sliceOff + sliceSize < block->getCapcity() || holeStart >= holeEnd) break;
            }
        }
        // Memory reached the point where the file has data again, so another round is needed. Any
        // real gap, or the end of the resource, ends the search.
        if (holeStart >= size || holeStart < holeEnd) break;
        // Each round must move the start forward; without this check a file and memory that
        // disagree could keep the loop running forever.
        if (previous >= holeStart) {
            STO_LOG("[warn] after check buffers got invalid hole, hole:[%lld, %lld), %s:%lld",
                    static_cast<long long>(holeStart), static_cast<long long>(holeEnd), flushMaxName(),
                    static_cast<long long>(mFileFlushMax.load()));
            break;
        }
        previous = holeStart;
    }
    // In file mode the caller's limit no longer bounds the search for the end of the hole; blocks
    // up to the end of the resource are considered.
    if (mFileMode.load()) limit = size;
    if (holeEnd <= holeStart) {
        // Never report an end before the start.
        holeEnd = std::max(holeEnd, holeStart);
        return 0;
    }
    std::lock_guard<std::mutex> lock(mBuffersMutex);
    // Shortens the hole to where memory has data again, so that bytes already held are not fetched
    // twice. The search begins with the piece after the one that contains holeStart.
    for (auto it = mBuffers.upper_bound(toPieceIdx(holeStart)); it != mBuffers.end(); ++it) {
        const int64_t e = toFileOff(it->first, 0);
        if (e >= limit || e > holeEnd) break;
        if (it->second->getBufferLen(0) > 0) {
            holeEnd = e;
            break;
        }
        int sliceSize = 0;
        int sliceOff = 0;
        // This piece lacks its first bytes but has data further on, so the hole ends at that slice
        // instead of at the piece boundary.
        if (it->second->getFollowSlice(0, sliceSize, sliceOff)) {
            holeEnd = std::min(holeEnd, e + sliceOff);
            break;
        }
    }
    return 0;
}

// Counts the unbroken bytes in memory from offset 0; the file is not considered. With pieces 0 and
// 1 full, 10 bytes in piece 2 and some in piece 3, the result is 2P + 10, since that is not where
// piece 3 starts. The key is only tested for being non-empty, not compared.
int64_t MDLStoCacheShared::getBufferedSize(const char* fileKey) {
    if (!fileKey || !*fileKey) return 0;
    std::lock_guard<std::mutex> lock(mBuffersMutex);
    int64_t total = 0;
    int expected = 0;
    for (auto& entry : mBuffers) {
        if (entry.first != expected || total != toFileOff(expected, 0)) break;
        total += entry.second->getBufferLen(0);
        ++expected;
    }
    return total;
}

// Counts the unbroken bytes in memory from off on. For off = P + 10 and a full piece 1, r is P -
// 10, which equals the distance to piece 2, so piece 2 is added as well. A gap or a partly filled
// piece breaks the equality and ends the count.
int64_t MDLStoCacheShared::getBufferedSize(const char* fileKey, int64_t off) {
    if (!fileKey || !*fileKey || off < 0) return 0;
    std::lock_guard<std::mutex> lock(mBuffersMutex);
    const int idx = toPieceIdx(off);
    auto it = mBuffers.find(idx);
    if (it == mBuffers.end()) return 0;
    int64_t r = it->second->getBufferLen(toPieceOff(off));
    for (++it; it != mBuffers.end(); ++it) {
        if (r != toFileOff(it->first, 0) - off) break;
        r += it->second->getBufferLen(0);
    }
    return r;
}

// Builds "cacheEnd,size,key,path", where the path is empty without a file. It takes mFileMutex
// itself, so it must not be called with that lock held.
char* MDLStoCacheShared::packFileInfo(int64_t cacheEnd) {
    std::string text = std::to_string(cacheEnd) + "," + std::to_string(mOriginalFileSize.load()) + "," +
                       (mFileKey ? mFileKey : "") + ",";
    {
        std::lock_guard<std::mutex> lock(mFileMutex);
        if (mFileReadWriter) {
            if (char* path = mFileReadWriter->getFilePath()) {
                text += path;
                delete[] path;
            }
        }
    }
    return copyText(text);
}

// Reports the end of the run cached from offset 0. The result is null when the first byte is
// missing or the size is not known yet, so callers have to test it.
char* MDLStoCacheShared::getCacheInfo() {
    int64_t holeStart = 0;
    int64_t holeEnd = 0;
    if (getNextHole(0, holeStart, holeEnd, mOriginalFileSize.load()) == 0 && holeStart > 0) {
        return packFileInfo(holeStart);
    }
    return nullptr;
}

int MDLStoCacheShared::tryToNotifyIfCacheEnd_l() {
    const int64_t size = mOriginalFileSize.load();
    if (size <= 0) return 0;
    int64_t holeStart = 0;
    int64_t holeEnd = 0;
    if (getNextHole(0, holeStart, holeEnd, size) != 0 || holeStart < size) return 0;
    // Packed before the lock is taken, because packFileInfo locks the same non-recursive mutex.
    char* text = packFileInfo(holeStart);
    std::lock_guard<std::mutex> lock(mFileMutex);
    if (mFileReadWriter) return mFileReadWriter->tryToNotifyIfCacheEnd_l(2, text);
    // Without a file there is nobody to hand the text to, so it is freed here.
    delete[] text;
    return 0;
}

// The flush queue and the set of flushed pieces go as well, since both only make sense with a
// file. The blocks themselves stay and are handled by memory mode from now on.
void MDLStoCacheShared::closeFile() {
    {
        std::lock_guard<std::mutex> lock(mFileMutex);
        dropFileLocked(true);
    }
    clearFlushSets();
}

char* MDLStoCacheShared::getFilePath() {
    std::lock_guard<std::mutex> lock(mFileMutex);
    return mFileReadWriter ? mFileReadWriter->getFilePath() : nullptr;
}

int MDLStoCacheShared::getDiskStoInfo(int64_t& holeBytes, int64_t& end) {
    std::lock_guard<std::mutex> lock(mFileMutex);
    return mFileReadWriter ? mFileReadWriter->GetDiskStoInfo(holeBytes, end) : -1;
}

void MDLStoCacheShared::getIoRwInfo(int64_t& readBytes, int64_t& writeBytes, bool reset) {
    // exchange reads and clears in one step, so bytes added by another thread at the same moment
    // land in this result or in the next. A reset also clears the write count that dumpStatistic
    // prints.
    readBytes = reset ? diskReadBytes.exchange(0) : diskReadBytes.load();
    writeBytes = reset ? ioWr.exchange(0) : ioWr.load();
}

// --- requests

void MDLStoCacheShared::post(void (MDLStoCacheShared::*step)()) {
    if (!mHost) return;
    // The task holds only a weak reference, so a waiting request does not keep the cache alive,
    // and one that runs after its end does nothing. This needs a cache that is owned by a
    // shared_ptr.
    std::weak_ptr<MDLStoCacheShared> weak = weak_from_this();
    mHost->postDirectAction([weak, step]() {
        if (std::shared_ptr<MDLStoCacheShared> self = weak.lock()) ((*self).*step)();
    });
}

void MDLStoCacheShared::trySendPreReadReq() {
    if (enablePreReadReq && mFileMode.load()) post(&MDLStoCacheShared::preReadBufInFileMode);
}

void MDLStoCacheShared::trySendIoWriteReq() {
    if (!enableIoWriteReq || !mFileMode.load() || !mHost) return;
    std::weak_ptr<MDLStoCacheShared> weak = weak_from_this();
    mHost->postDirectAction([weak]() {
        if (std::shared_ptr<MDLStoCacheShared> self = weak.lock()) self->writeBufsToFile(false);
    });
}

void MDLStoCacheShared::trySendProcessPendingOwnersReq() { post(&MDLStoCacheShared::processPendingOwners); }

void MDLStoCacheShared::trySendErasePieceFromCachedReq(int idx) {
    if (!mHost) return;
    std::weak_ptr<MDLStoCacheShared> weak = weak_from_this();
    mHost->postDirectAction([weak, idx]() {
        if (std::shared_ptr<MDLStoCacheShared> self = weak.lock()) self->erasePieceFromCached(idx);
    });
}

// --- owners

void MDLStoCacheShared::registerOwner(MDLStoCacheOwner* owner) {
    // New owners only wait in mPendingOwners, because the worker walks mOwners without a lock.
    // processPendingOwners moves them over.
    if (!owner) return;
    if (enableDetailLog) STO_LOG("register owner, sto:%p, owner:%p", static_cast<void*>(this), static_cast<void*>(owner));
    ++ownerReg;
    std::lock_guard<std::mutex> lock(mOwnersMutex);
    mPendingOwners.insert(owner);
    mHasPendingOwners = true;
}

void MDLStoCacheShared::processPendingOwners() {
    std::set<MDLStoCacheOwner*> taken;
    {
        std::lock_guard<std::mutex> lock(mOwnersMutex);
        if (!mPendingOwners.empty() && enableDetailLog) {
            STO_LOG("process pending owners, sto:%p, curOwners:%d, pendingOwners:%d", static_cast<void*>(this),
                    static_cast<int>(mOwners.size()), static_cast<int>(mPendingOwners.size()));
        }
        taken.swap(mPendingOwners);
        // While this flag is set, the release passes stop before freeing a block, since an owner
        // that has not been asked yet may want it.
        mHasPendingOwners = false;
    }
    mOwners.insert(taken.begin(), taken.end());
}

// The order matters. Merging first makes sure that an owner still pending is found and erased.
// Flushing before the erase lets this owner still decide what goes to disk, unfinished pieces
// included. mOwners has no lock, so this must not overlap with the worker's walks over it.
void MDLStoCacheShared::releaseOwner(MDLStoCacheOwner* owner) {
    if (!owner) return;
    if (enableDetailLog) STO_LOG("release owner, sto:%p, owner:%p", static_cast<void*>(this), static_cast<void*>(owner));
    processPendingOwners();
    if (mFileMode.load()) writeBufsToFile(true);
    mOwners.erase(owner);
    ++ownerRel;
}

// One owner's yes is enough and ends the round. An empty owner set gives no, so nothing is flushed
// on the owners' word when there are none. The caller fills in the range and the state flags
// first.
bool MDLStoCacheShared::askFlush(MDLStoCacheCtrlCtx& ctx) {
    ctx.flushYes = false;
    for (MDLStoCacheOwner* owner : mOwners) {
        if (owner->updateStoCtrlOfFlush(ctx) == 0 && ctx.flushYes) break;
    }
    return ctx.flushYes;
}

// Works like askFlush, but yes here means that the range has to stay in memory. With no owners the
// answer is no, and the block may be freed.
bool MDLStoCacheShared::askCache(MDLStoCacheCtrlCtx& ctx) {
    ctx.cacheYes = false;
    for (MDLStoCacheOwner* owner : mOwners) {
        if (owner->updateStoCtrlOfCache(ctx) == 0 && ctx.cacheYes) break;
    }
    return ctx.cacheYes;
}

void MDLStoCacheShared::notifyOwners(StoEventType event) {
    for (MDLStoCacheOwner* owner : mOwners) owner->onEvent(event);
}

// --- worker

void MDLStoCacheShared::doRun() {
    const int64_t now = nowMs();
    // Detailed logging is on only while memory is well over its limit, for instance above 32
    // blocks with a limit of 16, at least two seconds after the last dump, and until the dump
    // count passes 30.
    mDetailLogOn = enableDetailLog && mDetailLogCount <= 30 && now - mLastDetailLogTime >= 2000 &&
                   curBufNum() > 2 * mMaxBlockNum.load();
    ++doRunCnt;
    processPendingOwners();
    const int64_t begin = nowMs();
    if (!mOwners.empty()) {
        if (mFileMode.load()) writeBufsToFile(false);
        // Asked again, because a failed write in the flush just above gives up the file and
        // changes to memory mode.
        if (mFileMode.load()) {
            releaseBufInFileMode(false);
            preReadBufInFileMode();
        } else {
            releaseBufInMemMode();
        }
    }
    lastDoRunCost = nowMs() - begin;
    if (mDetailLogged) {
        dumpStatistic();
        ++mDetailLogCount;
        mLastDetailLogTime = nowMs();
        mDetailLogged = false;
    }
}

void MDLStoCacheShared::onEvent(StoEventType event) {
    processPendingOwners();
    if (event == kStoEventBufferExhaust) {
        if (mFileMode.load()) {
            // Buffers have run out, so the release is forced: flushed pieces go without asking the
            // owners.
            releaseBufInFileMode(true);
        } else {
            releaseBufInMemMode();
        }
    } else if (event == kStoEventBufferAvailable) {
        // The exchange clears the flag as it is read, so a blocked write leads to one notice and
        // not to one for every event.
        if (mWriteBlocking.exchange(false)) notifyOwners(kStoEventBufferAvailable);
    }
}

// Without the limit or a host the state is 0. flushBufs treats 0 as "ask the owners", 1 as "write
// without asking" and 2 as "do not write now".
int MDLStoCacheShared::ioLimitState() { return mIoLimitEnabled && mHost ? mHost->getIoLimitState() : 0; }

void MDLStoCacheShared::clearFlushSets() {
    {
        std::lock_guard<std::mutex> lock(mFlushMutex);
        mPendingFlush.clear();
    }
    mFlushedPieces.clear();
}

// The caller holds mFileMutex. File mode ends together with the file, so later rounds take the
// memory path; blocks are left untouched.
void MDLStoCacheShared::dropFileLocked(bool keepRecent) {
    mFileMode = false;
    if (mFileReadWriter && mManager) mManager->releaseFileReadWrite(mFileReadWriter, keepRecent);
    mFileReadWriter = nullptr;
}

// Writes one slice and reports how much the file took. True means only that the file did not fail:
// written can still be short or 0, and the caller has to look at it. False means that the file is
// gone, has failed or was emptied meanwhile, and the caller should stop flushing. A negative drops
// skips the last of these checks.
bool MDLStoCacheShared::writeSlice(const uint8_t* data, int64_t fileOff, int bytes, int64_t& written,
                                   bool tellOwners, int64_t drops) {
    written = 0;
    bool missing = false;
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(mFileMutex);
        if (drops >= 0 && drops != mDrops.load()) return false;
        if (!mFileReadWriter) {
            STO_LOG("[warn] the file is disabled, off:%lld, bytes:%d, fileKey:%s", static_cast<long long>(fileOff),
                    bytes, mFileKey ? mFileKey : "");
            missing = true;
        } else {
            const long ret = mFileReadWriter->write_l(data, fileOff, bytes);
            if (ret < 0) {
                STO_LOG("fail to write file, ret:%lld, off:%lld, bytes:%d, fileKey:%s", static_cast<long long>(ret),
                        static_cast<long long>(fileOff), bytes, mFileKey ? mFileKey : "");
                dropFileLocked(true);
                failed = true;
            } else {
                // Only ever moves up here, so writing an earlier piece after a later one does not
                // hide the later one from readers.
                mFileFlushMax = std::max<int64_t>(mFileFlushMax.load(), fileOff + ret);
                written = ret;
            }
        }
    }
    // The sets are cleared and the owners called after mFileMutex is released, so an owner may
    // call back into methods that take it. Only a failed write sends the error event; a file
    // already gone was reported or closed before.
    if (missing || failed) {
        clearFlushSets();
        if (failed) {
            notifyOwners(kStoEventIoError);
            setMemError(mFileStat, 2166);
        }
        return false;
    }
    ioWr += written;
    if (mIoLimitEnabled && written > 0 && mHost) mHost->addIoWriteBytes(written);
    if (tellOwners && written > 0) {
        for (MDLStoCacheOwner* owner : mOwners) owner->updateWriteDiskSize(fileOff, written);
    }
    ++ioWrCnt;
    return true;
}

void MDLStoCacheShared::writeBufsToFile(bool all) { flushBufs(all, all); }

// Writes the queued pieces, or with everyPiece all blocks in memory. With all set, unfinished
// pieces are presented to the owners as finished. A piece ends up flushed, back in the queue, or
// forgotten when its block is gone, already flushed or empty.
void MDLStoCacheShared::flushBufs(bool all, bool everyPiece) {
    if (!mFileMode.load()) return;
    // Read before any block is looked up, so that a dropResource at any later moment is noticed by
    // writeSlice.
    const int64_t drops = mDrops.load();
    std::set<int> pieces;
    {
        std::lock_guard<std::mutex> lock(mFlushMutex);
        // Swapping empties the queue at once, and pieces that writers finish during this flush are
        // collected for the next one.
        pieces.swap(mPendingFlush);
    }
    if (everyPiece) {
        std::lock_guard<std::mutex> lock(mBuffersMutex);
        for (auto& entry : mBuffers) pieces.insert(entry.first);
    }
    if (pieces.empty()) return;
    std::set<int> flushed;
    std::set<int> waiting;
    MDLStoCacheCtrlCtx ctx;
    ctx.fileMode = true;
    ctx.flushed = false;
    for (int idx : pieces) {
        std::shared_ptr<MDLStoBlock> block = findBuffer(idx);
        if (!block || block->getFlushed()) continue;
        std::vector<RangePair> slices;
        block->getAllSlice(slices);
        if (slices.empty()) continue;
        const int state = ioLimitState();
        bool complete = true;
        for (const RangePair& slice : slices) {
            const int64_t fileOff = toFileOff(idx, slice.first);
            // Disk writes are held back for now; the piece is put back in the queue for a later
            // round.
            if (state == 2) {
                complete = false;
                break;
            }
            if (state == 0) {
                ctx.off = fileOff;
                ctx.end = fileOff + slice.second;
                ctx.finished = all || block->getFinished();
                ctx.detailLog = mDetailLogOn;
                // One refused slice leaves the whole piece waiting, even if earlier slices were
                // written. They are offered again next time.
                if (!askFlush(ctx)) {
                    onFlushRefused(fileOff, slice.second);
                    complete = false;
                    break;
                }
            }
            // The slice's bytes are copied under the block's lock, so that a
            // concurrent write into the same block cannot tear them.
            if (mFlushScratch.size() < static_cast<size_t>(slice.second)) mFlushScratch.resize(kStoPieceSize);
            int copied = 0;
            // A block read may give fewer bytes than asked, so it is repeated until the slice is
            // complete. If it stops early, the piece waits instead of being written in part.
            while (copied < slice.second) {
                const int r = block->read(mFlushScratch.data() + copied, slice.second - copied, slice.first + copied);
                if (r <= 0) break;
                copied += r;
            }
            int64_t written = 0;
            if (copied < slice.second || !writeSlice(mFlushScratch.data(), fileOff, copied, written, true, drops)) {
                if (copied < slice.second) {
                    complete = false;
                    break;
                }
                // The file is gone or now belongs to another resource, and the flush queue was
                // cleared with it. Putting the waiting pieces back would bring stale indexes into
                // the new queue.
                return;
            }
            if (written > 0 && written < slice.second) {
                // A short write is not a flush: the piece stays queued and
                // unflushed, and the next attempt meets the file's error.
                complete = false;
                break;
            }
            if (written == 0) {
                // The file took nothing (a full block file that cannot
                // evict): the piece is given up, and counted.
                ++ioWrDropCnt;
                STO_LOG("[warn] the file took none of a piece, dropped, off:%lld, bytes:%d, dropped:%d, fileKey:%s",
                        static_cast<long long>(fileOff), slice.second, ioWrDropCnt.load(), mFileKey ? mFileKey : "");
            }
        }
        if (!complete) {
            waiting.insert(idx);
            continue;
        }
        // The slices that were written are passed along and the state is then asked for, because a
        // writer may have added bytes meanwhile. Only a block that reports itself flushed may be
        // freed as a copy of the file's data.
        block->setFlushed(true, slices);
        if (block->getFlushed()) flushed.insert(idx);
    }
    if (!waiting.empty()) {
        std::lock_guard<std::mutex> lock(mFlushMutex);
        // Inserted rather than swapped back, so that pieces queued during this flush are kept.
        mPendingFlush.insert(waiting.begin(), waiting.end());
    }
    mFlushedPieces.insert(flushed.begin(), flushed.end());
}

// Decides whether a block with unflushed data is worth keeping during a forced release. It is when
// writing is possible and, in state 0, an owner lets each slice go to disk. It runs with
// mBuffersMutex held, so the owners asked here must not call back into methods that take that
// lock.
bool MDLStoCacheShared::flushableLater(int idx, MDLStoBlock& block, const std::vector<RangePair>& slices) {
    const int state = ioLimitState();
    if (!mFileMode.load() || state == 2 || slices.empty() || !queueFinishedPiece()) return false;
    if (state == 1) return true;
    MDLStoCacheCtrlCtx ctx;
    ctx.fileMode = true;
    ctx.finished = block.getFinished();
    for (const RangePair& slice : slices) {
        ctx.off = toFileOff(idx, slice.first);
        ctx.end = ctx.off + slice.second;
        if (!askFlush(ctx)) return false;
    }
    return true;
}

// True with too many blocks, such as 17 for a limit of 16. Also true when the flush limit is
// reached and the gentle pass freed nothing, since then no further flushing would make blocks
// releasable.
bool MDLStoCacheShared::forcedReleaseDue(int released) {
    const int64_t limit = mFileFlushLimit.load();
    return curBufNum() > mMaxBlockNum.load() || (released == 0 && limit > 0 && mFileFlushMax.load() >= limit);
}

// Works in two passes. The first frees flushed pieces, whose bytes the file has, after asking the
// owners unless force is set. The second runs only when forced or when forcedReleaseDue says so,
// and goes through every block, including those never flushed.
void MDLStoCacheShared::releaseBufInFileMode(bool force) {
    if (!mFileMode.load()) return;
    if (mDetailLogOn) {
        STO_LOG("[statlog] releaseBufInFileMode, cachedNum:%d", static_cast<int>(mFlushedPieces.size()));
        if (!mFlushedPieces.empty()) mDetailLogged = true;
    }
    int released = 0;
    for (auto it = mFlushedPieces.begin(); it != mFlushedPieces.end();) {
        const int idx = *it;
        std::shared_ptr<MDLStoBlock> block = findBuffer(idx);
        // The second pass and dropResource remove blocks without touching this set, so stale
        // entries are cleared here.
        if (!block) {
            it = mFlushedPieces.erase(it);
            continue;
        }
        if (!force) {
            MDLStoCacheCtrlCtx ctx;
            ctx.off = toFileOff(idx, 0);
            ctx.end = ctx.off + block->getCapcity();
            ctx.fileMode = true;
            ctx.finished = true;
            ctx.flushed = true;
            ctx.detailLog = mDetailLogOn;
            if (askCache(ctx)) {
                if (mDetailLogOn) {
                    STO_LOG("[statlog] confirm cache buffer 1, idx:%d", idx);
                    mDetailLogged = true;
                }
                ++it;
                continue;
            }
        }
        // Ends the pass instead of skipping the piece: the newcomer could want any of the
        // remaining ones as well.
        if (mHasPendingOwners.load()) {
            if (mDetailLogOn) {
                STO_LOG("[statlog] has pending owners 1, skip release buffers, idx:%d", idx);
                mDetailLogged = true;
            }
            break;
        }
        // Saved for the log, because the reference is given up next. Keeping it would make the use
        // count 2, and takeIdleBuffer would refuse the block.
        const int capacity = block->getCapcity();
        block.reset();
        // A piece in use, or written again since its flush, stays for now.
        std::shared_ptr<MDLStoBlock> idle = takeIdleBuffer(idx, true);
        if (!idle) {
            ++it;
            continue;
        }
        if (mDetailLogOn) {
            STO_LOG("[statlog] release a buffer in file mode, off:%lld, pieceIdx:%d, buf:%p, size:%d",
                    static_cast<long long>(toFileOff(idx, 0)), idx, static_cast<void*>(idle.get()), capacity);
            mDetailLogged = true;
        }
        MDLStoBlockPool::instance()->releaseBlock(std::move(idle));
        it = mFlushedPieces.erase(it);
        ++released;
        ++relBufCnt;
    }
    const bool forced = force || forcedReleaseDue(released);
    // What the owners let go to disk reaches it before memory is freed.
    if (forced && queueFinishedPiece()) flushBufs(false, true);
    {
        std::lock_guard<std::mutex> lock(mBuffersMutex);
        if (mDetailLogOn) {
            STO_LOG("[statlog] check force release in filemode, releasedBuf:%d, curBufNum:%d", released,
                    static_cast<int>(mBuffers.size()));
        }
        if (forced) {
            for (auto it = mBuffers.begin(); it != mBuffers.end();) {
                const int idx = it->first;
                // A plain pointer on purpose: a shared copy would raise the use count that is
                // tested next.
                MDLStoBlock* block = it->second.get();
                if (it->second.use_count() > 1) {
                    // A reader or writer is using it: never dropped under them.
                    ++it;
                    continue;
                }
                std::vector<RangePair> slices;
                block->getAllSlice(slices);
                bool keep = false;
                MDLStoCacheCtrlCtx ctx;
                ctx.fileMode = true;
                ctx.detailLog = mDetailLogOn;
                if (slices.empty()) {
                    // An empty block has no slice to ask about, so the owners are asked with a
                    // zero-length range at the start of the piece.
                    ctx.off = ctx.end = toFileOff(idx, 0);
                    keep = askCache(ctx);
                }
                for (const RangePair& slice : slices) {
                    ctx.off = toFileOff(idx, slice.first);
                    ctx.end = ctx.off + slice.second;
                    // One wanted slice keeps the whole block, since memory is freed by block and
                    // not by slice.
                    if (askCache(ctx)) {
                        keep = true;
                        break;
                    }
                }
                // Data that came after the flush above and that the owners
                // let go to disk waits for the next flush instead of being lost.
                if (!keep && !block->getFlushed() && flushableLater(idx, *block, slices)) keep = true;
                if (keep) {
                    if (mDetailLogOn) {
                        STO_LOG("[statlog] confirm cache buffer 2, idx:%d", idx);
                        mDetailLogged = true;
                    }
                    ++it;
                    continue;
                }
                if (mHasPendingOwners.load()) {
                    if (mDetailLogOn) {
                        STO_LOG("[statlog] has pending owners 2, skip release buffers, idx:%d", idx);
                        mDetailLogged = true;
                    }
                    break;
                }
                if (mDetailLogOn) {
                    STO_LOG("[statlog] force release a buffer in file mode, pieceIdx:%d, buf:%p, size:%d", idx,
                            static_cast<void*>(block), block->getCapcity());
                    mDetailLogged = true;
                }
                // Moved out before the erase, so the pool gets the block itself and the map entry
                // can go.
                std::shared_ptr<MDLStoBlock> dropped = std::move(it->second);
                it = mBuffers.erase(it);
                MDLStoBlockPool::instance()->releaseBlock(std::move(dropped));
                ++released;
                ++relBufCnt;
            }
        }
    }
    // Done after mBuffersMutex is released, because an owner may answer the event by writing, and
    // write takes that lock.
    if (mWriteBlocking.load() && released > 0) {
        if (mDetailLogOn) STO_LOG("[statlog] write blocking end by release cached buffers");
        mWriteBlocking = false;
        notifyOwners(kStoEventBufferAvailable);
    }
    if (released > 0 && mDetailLogOn) STO_LOG("[statlog] released %d buffers in file mode", released);
}

// There is no copy on disk in this mode, so a freed block means that its bytes must be fetched
// again. Only the owners' wish to keep a range, or a block in use, protects it.
void MDLStoCacheShared::releaseBufInMemMode() {
    if (mFileMode.load()) return;
    int released = 0;
    {
        std::lock_guard<std::mutex> lock(mBuffersMutex);
        if (mDetailLogOn) STO_LOG("[statlog] releaseBufInMemMode, curBufNum:%d", static_cast<int>(mBuffers.size()));
        for (auto it = mBuffers.begin(); it != mBuffers.end();) {
            const int idx = it->first;
            if (it->second.use_count() > 1) {
                ++it; // in use by a reader or writer
                continue;
            }
            MDLStoCacheCtrlCtx ctx;
            ctx.off = toFileOff(idx, 0);
            // The whole piece is asked about, filled or not, so an owner can also hold on to a
            // piece that is still being written.
            ctx.end = ctx.off + it->second->getCapcity();
            ctx.detailLog = mDetailLogOn;
            if (askCache(ctx)) {
                if (mDetailLogOn) {
                    STO_LOG("[statlog] confirm cache buffer in memmode, idx:%d", idx);
                    mDetailLogged = true;
                }
                ++it;
                continue;
            }
            if (mHasPendingOwners.load()) {
                if (mDetailLogOn) {
                    STO_LOG("[statlog] has pending owners, skip release buffers");
                    mDetailLogged = true;
                }
                break;
            }
            if (mDetailLogOn) {
                STO_LOG("[statlog] release a buffer in memory mode, pieceIdx:%d, buf:%p, size:%d", idx,
                        static_cast<void*>(it->second.get()), it->second->getCapcity());
                mDetailLogged = true;
            }
            std::shared_ptr<MDLStoBlock> dropped = std::move(it->second);
            it = mBuffers.erase(it);
            MDLStoBlockPool::instance()->releaseBlock(std::move(dropped));
            ++released;
            ++relBufCnt;
        }
    }
    if (mWriteBlocking.load() && released > 0) {
        if (mDetailLogOn) STO_LOG("[statlog] write blocking end by release cached buffers, releasedBuf:%d", released);
        mWriteBlocking = false;
        notifyOwners(kStoEventBufferAvailable);
    }
    if (released > 0 && mDetailLogOn) STO_LOG("[statlog] released %d buffers in memory mode", released);
}

// Fills memory from the file for the window that each owner will need soon. It stops quietly when
// the block limit is reached, so it does not undo what the release pass has just freed.
void MDLStoCacheShared::preReadBufInFileMode() {
    if (!mFileMode.load() || curBufNum() >= mMaxBlockNum.load() || mOwners.empty()) return;
    for (MDLStoCacheOwner* owner : mOwners) {
        int64_t start = 0;
        int len = 0;
        // Owners without a window are passed over, and so are those whose window starts beyond the
        // data known to be in the file.
        if (owner->getPreReadWin(start, len) != 0 || start < 0 || len <= 0 || start >= mFileFlushMax.load()) continue;
        int64_t pos = start;
        const int64_t end = start + len;
        int count = 0;
        while (pos < end) {
            const int idx = toPieceIdx(pos);
            if (findBuffer(idx)) {
                pos = toFileOff(idx + 1, 0);
                continue;
            }
            // A piece that could not be read is not tried again for 500 ms, so a bad spot in the
            // file does not cost a read in every round. Reaching another piece clears the mark.
            if (idx == mPreReadFailIdx && nowMs() - mPreReadFailTime < 500) break;
            mPreReadFailIdx = -1;
            mPreReadFailTime = -1;
            std::unique_lock<std::mutex> buffers(mBuffersMutex, std::defer_lock);
            std::unique_lock<std::mutex> file(mFileMutex, std::defer_lock);
            // std::try_lock returns -1 when it got both locks. Anything else gives up this owner's
            // window for now, so the worker does not wait for readers or writers. Not waiting also
            // avoids a deadlock with dropResource, which takes the two locks in the other order.
            if (std::try_lock(buffers, file) != -1) break;
            // Checked again under the lock, as the file may have been closed or emptied since the
            // test above.
            if (!mFileReadWriter || pos >= mFileFlushMax.load()) break;
            if (mBuffers.count(idx)) {
                // A writer made the piece meanwhile: its block stays.
                pos = toFileOff(idx + 1, 0);
                continue;
            }
            std::shared_ptr<MDLStoBlock> block = MDLStoBlockPool::instance()->getBlock(getPieceSize(idx));
            std::shared_ptr<StorageFileStat> stat = loadStat(mFileStat);
            if (!block) {
                if (stat) stat->last_mem_err_code = 2167;
                break;
            }
            ++newBufCntByPreRd;
            const int p = toPieceOff(pos);
            // Reading straight into the block is possible because no other thread can see it
            // before it is put into mBuffers.
            const long r = mFileReadWriter->read_l(block->getInternalBuf() + p, pos, block->getCapcity() - p);
            ++preRdCnt;
            if (stat) ++stat->mem_prerd_cnt;
            if (r < 1) {
                ++preRdFailCnt;
                mPreReadFailIdx = idx;
                mPreReadFailTime = nowMs();
                MDLStoBlockPool::instance()->releaseBlock(std::move(block));
                ++relBufCnt;
                if (stat) ++stat->mem_prerd_f_cnt;
                break;
            }
            ioPreRd += r;
            diskReadBytes += r;
            // The window may start inside a piece, so the block is told which part is valid.
            // Starting at offset 50 of a piece with 200 bytes read, that is [50,250).
            block->initSliceState(p, static_cast<int>(r));
            // The bytes came from the file, so a complete piece counts as flushed and can be freed
            // later without being written again.
            if (block->getFinished()) block->setFlushed(true);
            mBuffers[idx] = block;
            mFlushedPieces.insert(idx);
            ++count;
            // The count starts anew for each owner, so the limit holds per window and not for the
            // whole round.
            if (count >= mMaxPreReadOnce) break;
            // After a short read pos is still inside the same piece. The next turn finds the new
            // block and moves on to the next piece, so the rest is not read here.
            pos += r;
        }
    }
}

// The arguments follow the order of the format string, and 64-bit values are cast to long long to
// match %lld. A new counter has to be added in both places. It reads mOwners without a lock and so
// belongs on the worker.
void MDLStoCacheShared::dumpStatistic() {
    mdl_tracer_v2(this, "avmdl", "sto",
                  "[statlog] sto doRun, fkey:%s, ctype:%d, mode:%d, iohMax:%lld, ioLimit:%lld, ioErr:%d, "
                  "ioLimitEn:%d, rdFile:%lld, rdBuf:%lld, ioWr:%lld, ioPreRd:%lld, rdCnt:%d, rdFailCnt:%d, wrCnt:%d, "
                  "wrFailCnt:%d, preRdCnt:%d, preRdFailCnt:%d, finishBCnt:%d, ioWrCnt:%d, newBufCntByWr:%d, "
                  "newBufCntByPreRd:%d, relBufCnt:%d, doRunCnt:%d, ownerReg:%d, ownerRel:%d, wrBlocking:%d, "
                  "fSize:%lld, os:%d, dac:%d, lastDoRunCost:%lld",
                  mFileKey ? mFileKey : "", mTaskTypes.load(), mFileMode.load() ? 1 : 0,
                  static_cast<long long>(mFileFlushMax.load()), static_cast<long long>(mFileFlushLimit.load()),
                  mFileDisabled ? 1 : 0, mIoLimitEnabled ? 1 : 0, static_cast<long long>(rdFile.load()),
                  static_cast<long long>(rdBuf.load()), static_cast<long long>(ioWr.load()),
                  static_cast<long long>(ioPreRd.load()), rdCnt.load(), rdFailCnt.load(), wrCnt.load(),
                  wrFailCnt.load(), preRdCnt.load(), preRdFailCnt.load(), finishBCnt.load(), ioWrCnt.load(),
                  newBufCntByWr.load(), newBufCntByPreRd.load(), relBufCnt.load(), doRunCnt.load(), ownerReg.load(),
                  ownerRel.load(), mWriteBlocking.load() ? 1 : 0, static_cast<long long>(mOriginalFileSize.load()),
                  static_cast<int>(mOwners.size()), mDetailLogCount, static_cast<long long>(lastDoRunCost.load()));
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
