/*
 * Keeps pieces of resources in memory and limits how much memory they take. A block copies written
 * bytes into its buffer and merges their range into an ordered slice list, which reads consult to
 * stay within written bytes. The pool hands blocks out through getBlock and takes them back
 * through releaseBlock, keeping some full-size ones for reuse. Its counters decide when memory is
 * exhausted or available again, and observers hear of each change once. Depending on
 * mCountInUseOnly, mCurBlocksSize counts either the blocks handed out or every living block, free
 * ones included.
 */
#include "loader/storage/cache/MDLStoBlock.h"

#include <algorithm>
#include <cstring>

#include "loader/core/MDLLog.h"
#include "loader/storage/file/MDLStorageConfig.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

MDLStoBlock::~MDLStoBlock() = default;
MDLStoBlockPoolObserver::~MDLStoBlockPoolObserver() = default;

// The buffer is not cleared; the slice list alone tells which bytes are valid. A size of 0 still
// allocates one byte, but the capacity stays 0, so reads and writes return -1.
MDLStoBlockImp::MDLStoBlockImp(int size) : mBuf(new uint8_t[size > 0 ? size : 1]), mCapacity(size) {}

MDLStoBlockImp::~MDLStoBlockImp() {
    delete[] mBuf;
    MDLStoBlockPool::instance()->BlockDestruct(mCapacity);
}

// Only the last slice starting at or before off can contain it. With slices {0,100} and {200,50},
// off 220 steps back to the second and gives 1, while off 150 steps back to the first, which ends
// at 100, and gives -1.
int MDLStoBlockImp::locatedLocked(int off) const {
    auto it = std::upper_bound(mBufSlices.begin(), mBufSlices.end(), off,
                               [](int value, const RangePair& slice) { return value < slice.first; });
    if (it == mBufSlices.begin()) return -1;
    --it;
    return off < it->first + it->second ? static_cast<int>(it - mBufSlices.begin()) : -1;
}

// Finished means the bytes from the base offset to the block's end are all present; a gap before
// the base does not count. With capacity 1000 and base 400, the slice {400,600} is enough.
void MDLStoBlockImp::updateFinishedLocked() {
    const int base = mBaseOff.load();
    const int index = locatedLocked(base);
    mFinished = index >= 0 && mBufSlices[index].first + mBufSlices[index].second == mCapacity;
}

int MDLStoBlockImp::read(uint8_t* dst, int len, int off) {
    if (len <= 0 || !dst || off >= mCapacity || off < 0) return -1;
    std::lock_guard<std::mutex> lock(mMutex);
    const int index = locatedLocked(off);
    if (index < 0) return 0;
    const int n = std::min(len, mBufSlices[index].first + mBufSlices[index].second - off);
    std::memcpy(dst, mBuf + off, static_cast<size_t>(n));
    return n;
}

// The caller must set unflushed to false beforehand, since it is only ever set to true here.
// Rewriting bytes at or after the base of a finished block leaves the flushed state alone.
int MDLStoBlockImp::write(const uint8_t* src, int len, int off, bool& unflushed) {
    if (off < 0 || len <= 0 || !src || off >= mCapacity) return -1;
    const int n = std::min(len, mCapacity - off);
    std::lock_guard<std::mutex> lock(mMutex);
    std::memcpy(mBuf + off, src, static_cast<size_t>(n));
    const int base = mBaseOff.load();
    if (mFinished && off < base) mFinished = false;
    if (mFlushed && (off < base || !mFinished)) {
        mFlushed = false;
        unflushed = true;
    }
    if (off < base) mBaseOff = off;
    // Merge [off, end) with every slice it overlaps or touches.
    int start = off;
    int end = off + n;
    // Finds the first slice that ends at or after start, so one that merely touches is merged too.
    // With {0,100} and {200,50}, writing 100 bytes at 100 takes in both and leaves the single
    // slice {0,250}.
    auto first = std::lower_bound(mBufSlices.begin(), mBufSlices.end(), start,
                                  [](const RangePair& slice, int value) { return slice.first + slice.second < value; });
    auto last = first;
    while (last != mBufSlices.end() && last->first <= end) {
        start = std::min(start, last->first);
        end = std::max(end, last->first + last->second);
        ++last;
    }
    first = mBufSlices.erase(first, last);
    mBufSlices.insert(first, RangePair{start, end - start});
    updateFinishedLocked();
    return n;
}

// A slice that contains off but starts before it is skipped. The returned pointer is used without
// the lock, so the caller must keep its reference to the block meanwhile. On null, size and
// sliceOff are left untouched.
const uint8_t* MDLStoBlockImp::getFollowSlice(int off, int& size, int& sliceOff) {
    if (off >= mCapacity) return nullptr;
    std::lock_guard<std::mutex> lock(mMutex);
    for (const RangePair& slice : mBufSlices) {
        if (slice.first >= off) {
            size = slice.second;
            sliceOff = slice.first;
            return mBuf + slice.first;
        }
    }
    return nullptr;
}

const uint8_t* MDLStoBlockImp::getLocatedSlice(int off, int& size, int& sliceOff) {
    if (off >= mCapacity) return nullptr;
    std::lock_guard<std::mutex> lock(mMutex);
    const int index = locatedLocked(off);
    if (index < 0) return nullptr;
    size = mBufSlices[index].second;
    sliceOff = mBufSlices[index].first;
    return mBuf + sliceOff;
}

// Does not recompute mFinished; the next write does.
void MDLStoBlockImp::setBaseOff(int off) {
    std::lock_guard<std::mutex> lock(mMutex);
    mBaseOff = off;
}

// A write may land between copying the list with getAllSlice and this call. If {0,100} has grown
// to {0,150} by then, the lists differ and the block stays unflushed. Passing false changes
// nothing here; the one-argument form clears the flag.
void MDLStoBlockImp::setFlushed(bool flushed, const std::vector<RangePair>& slices) {
    if (!flushed || slices.empty()) return;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mBufSlices == slices) mFlushed = true;
}

// Declares a range as written without copying anything, so the bytes must be put into the buffer
// through getInternalBuf.
int MDLStoBlockImp::initSliceState(int off, int size) {
    std::lock_guard<std::mutex> lock(mMutex);
    mBaseOff = off;
    mBufSlices.clear();
    if (size > 0) mBufSlices.push_back(RangePair{off, size});
    mFinished = off + size == mCapacity;
    return 0;
}

// The old bytes stay in the buffer, but with no slices left read cannot reach them.
void MDLStoBlockImp::resetState() {
    std::lock_guard<std::mutex> lock(mMutex);
    mFinished = false;
    mFlushed = false;
    mBaseOff = 0;
    mBufSlices.clear();
}

int MDLStoBlockImp::getBufferLen(int off) {
    if (off >= mCapacity) return 0;
    std::lock_guard<std::mutex> lock(mMutex);
    const int index = locatedLocked(off);
    return index < 0 ? 0 : mBufSlices[index].first + mBufSlices[index].second - off;
}

// Appends to out, so start with an empty vector when the list is to be compared in setFlushed.
void MDLStoBlockImp::getAllSlice(std::vector<RangePair>& out) {
    std::lock_guard<std::mutex> lock(mMutex);
    out.insert(out.end(), mBufSlices.begin(), mBufSlices.end());
}

// --- pool

MDLStoBlockPool::MDLStoBlockPool() {
    MDLConfigCenter& config = storageConfig();
    mMaxBlocksSize = config.sto_max_blocks_size.get();
    mMaxFreeBlocksSize = config.sto_max_free_blocks_size.get();
    mCountInUseOnly = config.sto_fix_write_blocking_err.get() == 1;
    mDisableDisk = config.sto_disable_disk.get();
}

MDLStoBlockPool* MDLStoBlockPool::instance() {
    // Never deleted, so blocks destroyed late in the process can still report to the pool.
    static MDLStoBlockPool* pool = new MDLStoBlockPool();
    return pool;
}

void MDLStoBlockPool::configure(int64_t maxBlocksSize, int64_t maxFreeBlocksSize, bool countInUseOnly,
                                int disableDisk) {
    mMaxBlocksSize = maxBlocksSize;
    mMaxFreeBlocksSize = maxFreeBlocksSize;
    mCountInUseOnly = countInUseOnly;
    mDisableDisk = disableDisk;
}

std::shared_ptr<MDLStoBlock> MDLStoBlockPool::getBlock(int size) {
    if (size <= 0 || size > kStoPieceSize) {
        mdl_tracer_v2(this, "avmdl", "sto", "[warn] required block size is invalid, size:%d", size);
        return nullptr;
    }
    // Only full pieces are ever put on the free list, so smaller sizes go straight to allocation.
    // A recycled block is handed out without testing the memory limit.
    if (size == kStoPieceSize) {
        std::lock_guard<std::mutex> lock(mFreeMutex);
        auto it = mFreeBlocks.find(size);
        if (it != mFreeBlocks.end() && !it->second.empty()) {
            std::shared_ptr<MDLStoBlock> block = std::move(it->second.back());
            it->second.pop_back();
            mCurFreeBlocksSize -= block->getCapcity();
            if (mCountInUseOnly) mCurBlocksSize += block->getCapcity();
            return block;
        }
    }
    std::shared_ptr<MDLStoBlock> result;
    // The test comes before the addition, so the total may pass the limit: with a limit of 300000
    // and 262144 in use, another full piece is still granted.
    if (mCurBlocksSize.load() < mMaxBlocksSize.load()) {
        result = std::make_shared<MDLStoBlockImp>(size);
        mCurBlocksSize += size;
        // With mDisableDisk set, observers are warned while memory remains, and the new block is
        // still returned. At a limit of 104857600 the warning starts once use passes 99614720.
        if (mDisableDisk.load() == 0 || mMaxBlocksSize.load() - mCurBlocksSize.load() >= kStoEarlyExhaustMargin) {
            return result;
        }
    }
    notifyExhaust(size);
    return result;
}

void MDLStoBlockPool::notifyExhaust(int size) {
    if (mCurBlocksSize.load() <= 0) return;
    bool expected = false;
    // Only the thread that flips the flag notifies, so repeated failures give one notice until
    // memory is available again.
    if (!mExhausted.compare_exchange_strong(expected, true)) return;
    mdl_tracer_v2(this, "avmdl", "sto",
                  "[statlog][warn] too many buffers, size: %d, mCurBlocksSize: %lld, mMaxBlocksSize:%lld", size,
                  static_cast<long long>(mCurBlocksSize.load()), static_cast<long long>(mMaxBlocksSize.load()));
    std::lock_guard<std::mutex> lock(mObserverMutex);
    for (MDLStoBlockPoolObserver* observer : mObservers) observer->onBlocksExhaust();
}

void MDLStoBlockPool::releaseBlock(std::shared_ptr<MDLStoBlock> block) {
    // Only a block that nobody else holds any more is recycled: a reader or
    // writer that still has it would otherwise copy another piece's bytes,
    // or land its own in another piece. A block still held goes when its
    // last user lets it go.
    const bool lastUser = block && block.use_count() == 1;
    // With a free limit of 5242880, 20 full pieces are kept; a further one is dropped instead.
    if (lastUser && block->getCapcity() == kStoPieceSize &&
        mCurFreeBlocksSize.load() + kStoPieceSize <= mMaxFreeBlocksSize.load()) {
        block->resetState();
        std::lock_guard<std::mutex> lock(mFreeMutex);
        mFreeBlocks[kStoPieceSize].push_back(block);
        mCurFreeBlocksSize += kStoPieceSize;
        if (mCountInUseOnly) mCurBlocksSize -= kStoPieceSize;
        // Runs with mFreeMutex held, so an observer that asked for a full piece from its callback
        // would block on itself.
        notifyMemAvailable();
        return;
    }
    // When only blocks in use are counted, the size is taken off here and BlockDestruct leaves it
    // alone, so each block must be released exactly once.
    if (block && mCountInUseOnly) mCurBlocksSize -= block->getCapcity();
    if (block && mCountInUseOnly) notifyMemAvailable();
}

void MDLStoBlockPool::BlockDestruct(int size) {
    if (!mCountInUseOnly) mCurBlocksSize -= size;
    notifyMemAvailable();
}

void MDLStoBlockPool::releaseAllFreeBlocks() {
    std::vector<std::shared_ptr<MDLStoBlock>> dropped;
    {
        std::lock_guard<std::mutex> lock(mFreeMutex);
        for (auto& entry : mFreeBlocks) {
            for (auto& block : entry.second) dropped.push_back(std::move(block));
        }
        mFreeBlocks.clear();
        mCurFreeBlocksSize = 0;
    }
    // Destroyed outside the free-list lock: their destructors report to the pool.
}

void MDLStoBlockPool::registerObserver(MDLStoBlockPoolObserver* observer) {
    if (!observer) return;
    std::lock_guard<std::mutex> lock(mObserverMutex);
    if (std::find(mObservers.begin(), mObservers.end(), observer) == mObservers.end()) mObservers.push_back(observer);
}

// Waits for a notification running on another thread; after it returns, the observer gets no more
// calls. Calling it from inside a callback would lock mObserverMutex twice.
void MDLStoBlockPool::unRegisterObserver(MDLStoBlockPoolObserver* observer) {
    std::lock_guard<std::mutex> lock(mObserverMutex);
    mObservers.remove(observer);
}

int64_t MDLStoBlockPool::getTotaMemSize() const { return mCurBlocksSize.load() + mCurFreeBlocksSize.load(); }

bool MDLStoBlockPool::isMemSufficient() const { return mCurBlocksSize.load() < mMaxBlocksSize.load() / 2; }

void MDLStoBlockPool::notifyMemAvailable() {
    if (!mExhausted.load() || mCurBlocksSize.load() > mMaxBlocksSize.load()) return;
    bool expected = true;
    if (!mExhausted.compare_exchange_strong(expected, false)) return;
    mdl_tracer_v2(this, "avmdl", "sto", "notify buffer available event, mCurBlocksSize: %lld, mCurFreeBlocksSize: %lld",
                  static_cast<long long>(mCurBlocksSize.load()), static_cast<long long>(mCurFreeBlocksSize.load()));
    std::lock_guard<std::mutex> lock(mObserverMutex);
    for (MDLStoBlockPoolObserver* observer : mObservers) observer->onBlocksAvailable();
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
