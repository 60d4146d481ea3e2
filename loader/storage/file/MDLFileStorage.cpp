/*
 * Keeps the bytes of a cached resource in a data file, with the shared meta deciding which bytes
 * count as present. A whole file stores each byte at its own resource offset, while a block file
 * places resource blocks in slots that the meta maps, and evicts a block when no slot is free.
 * Both write paths claim the range in the meta first, then write, then take back what did not
 * reach the disk. Reads are cut to the length the meta reports as continuous, so holes are not
 * handed out as data. An open descriptor and a meta must be set before either path does any work.
 */
#include "loader/storage/file/MDLFileStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <utility>
#include <vector>

#include "loader/storage/file/MDLFileMeta.h"
#include "loader/storage/file/MDLNodeFile.h"
#include "loader/storage/file/MDLStorageStatistics.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

using namespace nodefile;

namespace {

// Monotonic time, so a change of the wall clock cannot distort a measured duration. The value
// means something only as a difference from another call.
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Saturates instead of wrapping: a negative difference gives 0, and anything past UINT32_MAX
// milliseconds (about 49.7 days) stays at that maximum.
uint32_t elapsedMs(int64_t startMs) {
    const int64_t ms = steadyMs() - startMs;
    return ms < 0 ? 0 : ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

// O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_CLOEXEC
// keeps the descriptor out of programs started by exec. The mode matters only when the flags
// contain O_CREAT.
int openNoFollow(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The parts of [start, end) that no range of the list holds.
std::vector<std::pair<int64_t, int64_t>> uncovered(const MDLRangeBase& ranges, int64_t start, int64_t end) {
    // Relies on the list being sorted by offset, since the walk stops at the first range past the
    // end. With ranges [0,100) and [150,200), asking for [50,180) moves pos to 100, records the
    // gap [100,150), moves pos to 200 and ends.
    std::vector<std::pair<int64_t, int64_t>> gaps;
    int64_t pos = start;
    for (const MDLRangeNode* node = ranges.head(); node && pos < end; node = node->next) {
        if (node->end() <= pos) continue;
        if (node->offset >= end) break;
        if (node->offset > pos) gaps.emplace_back(pos, node->offset);
        pos = std::max(pos, node->end());
    }
    // The tail behind the last range, or the full span when the list is empty.
    if (pos < end) gaps.emplace_back(pos, end);
    return gaps;
}

} // namespace

MDLStoMsgNotifyI::~MDLStoMsgNotifyI() = default;

MDLWholeFileStorage::MDLWholeFileStorage(std::shared_ptr<MDLFileMeta> meta) : mFileMeta(std::move(meta)) {}

MDLWholeFileStorage::~MDLWholeFileStorage() = default;

// --- statistics

void MDLWholeFileStorage::setDiskError(int32_t code) {
    // Relaxed order is enough throughout the statistics: each counter stands alone and publishes
    // no other data. A null statistics object simply drops the update.
    if (mFileStat) mFileStat->last_disk_err_code.store(code, std::memory_order_relaxed);
}

void MDLWholeFileStorage::countSeekFailure() {
    if (mStorageStat) mStorageStat->diskio_seek_f_cnt.fetch_add(1, std::memory_order_relaxed);
    setDiskError(kErrSeek);
}

void MDLWholeFileStorage::countReadFailure() {
    if (mStorageStat) mStorageStat->diskio_read_f_cnt.fetch_add(1, std::memory_order_relaxed);
    setDiskError(kErrRead);
}

void MDLWholeFileStorage::countWriteFailure() {
    if (mStorageStat) mStorageStat->diskio_write_f_cnt.fetch_add(1, std::memory_order_relaxed);
    setDiskError(kErrWrite);
}

// A negative byte count marks a failure, which counts as an attempt but adds neither size nor
// time. Zero bytes count as a success.
void MDLWholeFileStorage::countRead(long bytes, int64_t startMs) {
    if (!mFileStat) return;
    mFileStat->plrd_disk_cnt.fetch_add(1, std::memory_order_relaxed);
    if (bytes < 0) {
        mFileStat->plrd_disk_fail_cnt.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    mFileStat->rd_disk_size.fetch_add(static_cast<uint64_t>(bytes), std::memory_order_relaxed);
    mFileStat->addReadTime(elapsedMs(startMs), mSlowIoMs);
}

void MDLWholeFileStorage::countWrite(int64_t bytes, int64_t startMs) {
    if (!mFileStat) return;
    mFileStat->wr_disk_cnt.fetch_add(1, std::memory_order_relaxed);
    if (bytes < 0) {
        mFileStat->wr_disk_fail_cnt.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    mFileStat->wr_disk_size.fetch_add(static_cast<uint64_t>(bytes), std::memory_order_relaxed);
    mFileStat->addWriteTime(elapsedMs(startMs), mSlowIoMs);
}

// Loops until len bytes or the end of the file, so a short result means the file ended. An error
// gives -1 even if earlier rounds had read something. Seek and read share the descriptor's
// position, so two calls on one descriptor must not overlap.
long MDLWholeFileStorage::readAt(uint8_t* dst, int64_t position, long len, bool& seekFailed) {
    seekFailed = false;
    if (lseek(mFd, static_cast<off_t>(position), SEEK_SET) < 0) {
        seekFailed = true;
        return -1;
    }
    size_t done = 0;
    while (done < static_cast<size_t>(len)) {
        const ssize_t r = read(mFd, dst + done, static_cast<size_t>(len) - done);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<long>(done);
}

// Issues a single write and does not loop as readAt does; a short count goes back to the caller,
// which then withdraws the claim on the rest.
long MDLWholeFileStorage::writeAt(const uint8_t* src, int64_t position, long len, bool& seekFailed) {
    seekFailed = false;
    if (lseek(mFd, static_cast<off_t>(position), SEEK_SET) < 0) {
        seekFailed = true;
        return -1;
    }
    ssize_t r;
    do {
        r = write(mFd, src, static_cast<size_t>(len));
    } while (r < 0 && errno == EINTR);
    // A write that returns zero does not set errno, yet callers read errno after -1, so a definite
    // error is supplied here.
    if (r == 0 && len > 0) {
        errno = EIO;
        return -1;
    }
    return static_cast<long>(r);
}

// --- whole file

long MDLWholeFileStorage::Read(uint8_t* dst, int64_t offset, long len, int& status) {
    if (mFd < 0) {
        status = kNotOpen;
        setDiskError(kErrCreate);
        return 0;
    }
    if (!mFileMeta) {
        status = kNoData;
        setDiskError(kErrNoMeta);
        return 0;
    }
    // Bytes in a hole would read back as zeros, so the request is cut to what the meta vouches
    // for: asking for 1000 bytes where 300 are continuous reads 300. A null buffer, an empty
    // length or a negative offset ends up as no data.
    const int64_t n = dst && len > 0 && offset >= 0 ? std::min<int64_t>(len, mFileMeta->GetContinueLength(offset)) : 0;
    if (n <= 0) {
        status = kNoData;
        return 0;
    }
    const int64_t startMs = steadyMs();
    bool seekFailed = false;
    const long r = readAt(dst, offset, static_cast<long>(n), seekFailed);
    if (r < 0) {
        if (seekFailed) {
            countSeekFailure();
        } else {
            countReadFailure();
        }
        // The caller sees a failed read as zero bytes with kNoData, the same as absent data; only
        // the statistics tell the two apart.
        countRead(-1, startMs);
        status = kNoData;
        return 0;
    }
    countRead(r, startMs);
    status = r > 0 ? kOk : kNoData;
    return r;
}

int64_t MDLWholeFileStorage::Write(const uint8_t* src, int64_t offset, int64_t len, bool& /*eliminated*/) {
    if (mFd < 0) {
        setDiskError(kErrCreate);
        return -1;
    }
    if (!mFileMeta) {
        setDiskError(kErrNoMeta);
        return -1;
    }
    if (!src || len <= 0 || offset < 0) return 0;
    // The length is later cast to long, which may be narrower than 64 bits. Clipping first keeps
    // that cast exact, and the caller gets a short count.
    len = std::min<int64_t>(len, LONG_MAX);
    const int64_t startMs = steadyMs();
    // Must be taken before AddRange, because afterwards the full span looks covered and a failed
    // write could no longer tell its own claim from older data.
    const std::vector<std::pair<int64_t, int64_t>> gaps = uncovered(mFileMeta->ranges(), offset, offset + len);
    // A refused range returns before the file is touched.
    if (!mFileMeta->AddRange(offset, len)) {
        setDiskError(kErrRangeRecord);
        return -1;
    }
    bool seekFailed = false;
    const long r = writeAt(src, offset, static_cast<long>(len), seekFailed);
    // Saved at once, since the meta calls below may change errno.
    const int error = r < 0 ? errno : 0;
    // What this write claimed but did not store goes again; what was on disk before stays.
    const int64_t stored = std::max<long>(r, 0);
    // Say [100,130) was held and [100,200) is written, leaving the gap [130,200). If 50 bytes are
    // stored, [150,200) is withdrawn; if the write fails, [130,200) is, and [100,130) survives.
    for (const auto& gap : gaps) {
        const int64_t from = std::max(gap.first, offset + stored);
        if (from < gap.second) mFileMeta->DelRange(from, gap.second - from);
    }
    if (r < 0) {
        if (seekFailed) {
            countSeekFailure();
        } else {
            countWriteFailure();
        }
        countWrite(-1, startMs);
        // The caller gets the negated errno, such as -ENOSPC on a full disk, or -1 when no code is
        // known.
        return error > 0 ? -error : -1;
    }
    countWrite(r, startMs);
    return r;
}

int MDLWholeFileStorage::UploadRead(const SUpReadInfo& info, SUpReadResult& result) {
    result.verified = false;
    if (mFileStat) mFileStat->plrd_disk_cnt.fetch_add(1, std::memory_order_relaxed);
    if (mFd < 0) {
        if (mFileStat) mFileStat->plrd_disk_fail_cnt.fetch_add(1, std::memory_order_relaxed);
        setDiskError(kErrCreate);
        return kNotOpen;
    }
    const uint32_t blockSize = mFileMeta ? mFileMeta->GetBlockSize() : 0;
    // Rules out a zero block size before the division below.
    if (!mFileMeta || blockSize == 0 || mFileMeta->GetOriginalFileSize() <= 0) {
        if (mFileStat) mFileStat->plrd_disk_fail_cnt.fetch_add(1, std::memory_order_relaxed);
        return kNoData;
    }
    const int block = static_cast<int>(info.offset / blockSize);
    if (mVerifyFailBlocks.count(block)) return kVerifyFail;
    if (info.length <= 0 || mFileMeta->GetContinueLength(info.offset) < info.length) return kNoData;
    uint32_t crc = 0;
    if (mFileMeta->GetBlockCrc(block, crc) <= 0) return kNoCrc;
    result.crc = crc;
    return kNoCrc;
}

// The block index is widened before multiplying so that large files do not overflow int: block 3
// of size 1024 starts at 3072. The ranges are not consulted here, and a failed read comes back as
// 0.
long MDLWholeFileStorage::ReadBlockFromDisk(uint8_t* dst, int blockIndex, uint32_t blockSize, int64_t len) {
    if (mFd < 0 || !dst || len <= 0 || blockIndex < 0) return 0;
    bool seekFailed = false;
    const long r = readAt(dst, static_cast<int64_t>(blockIndex) * blockSize, static_cast<long>(len), seekFailed);
    return r < 0 ? 0 : r;
}

// --- file operations

int MDLWholeFileStorage::OpenFile(const std::string& path) {
    if (path.empty()) return -1;
    return openNoFollow(path, O_RDWR, 0);
}

// O_TRUNC discards the contents of an existing file, and a new one is readable and writable by its
// owner only.
int MDLWholeFileStorage::CreatFile(const std::string& path) {
    if (path.empty()) return -1;
    return openNoFollow(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
}

int MDLWholeFileStorage::RemoveFile(const std::string& path) { return path.empty() ? -1 : ::remove(path.c_str()); }

int MDLWholeFileStorage::UnlinkFile(const std::string& path) { return path.empty() ? -1 : ::unlink(path.c_str()); }

void MDLWholeFileStorage::CloseFile(int fd) {
    if (fd > 0) close(fd);
}

// A missing file and an empty one both give 0.
int64_t MDLWholeFileStorage::GetFileSize(const std::string& path) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

// On POSIX systems the rename replaces an existing target in one step and fails when the two paths
// are on different file systems.
int MDLWholeFileStorage::ReName(const std::string& from, const std::string& to) {
    if (to.empty() || from.empty()) return -1;
    return ::rename(from.c_str(), to.c_str());
}

// Works through its own descriptor so the no-link rule of openNoFollow applies here too. A length
// beyond the current size extends the file with zeros.
int MDLWholeFileStorage::Truncate(const std::string& path, int64_t length) {
    if (path.empty()) return -1;
    const int fd = openNoFollow(path, O_WRONLY, 0);
    if (fd < 0) return -1;
    const int r = ftruncate(fd, static_cast<off_t>(length));
    close(fd);
    return r;
}

// --- block file

MDLBlockFileStorage::MDLBlockFileStorage(std::shared_ptr<MDLFileMeta> meta) : MDLWholeFileStorage(std::move(meta)) {}

long MDLBlockFileStorage::Read(uint8_t* dst, int64_t offset, long len, int& status) {
    if (mFd < 0) {
        status = kNotOpen;
        setDiskError(kErrCreate);
        return 0;
    }
    if (!mFileMeta) {
        status = kNoData;
        setDiskError(kErrNoMeta);
        return 0;
    }
    const uint32_t blockSize = mFileMeta->GetBlockSize();
    // Every position below is divided by the block size, so zero has to stop here.
    if (blockSize == 0) {
        status = kNoData;
        setDiskError(kErrNoBlockSize);
        return 0;
    }
    const int64_t n = dst && len > 0 && offset >= 0 ? std::min<int64_t>(len, mFileMeta->GetContinueLength(offset)) : 0;
    if (n <= 0) {
        status = kNoData;
        return 0;
    }
    int64_t done = 0;
    status = kOk;
    // Neighbouring resource blocks may sit in unrelated slots, so each piece ends at a block
    // boundary. With block size 1000, reading 700 bytes at 1800 takes 200 bytes from block 1 at
    // 800, then 500 from block 2 at 0.
    while (done < n) {
        const int64_t pos = offset + done;
        const int block = static_cast<int>(pos / blockSize);
        const int64_t inBlock = pos % blockSize;
        const int64_t size = std::min<int64_t>(n - done, blockSize - inBlock);
        const long r = ReadFromDisk(dst + done, block, blockSize, inBlock, size);
        if (r > 0) done += r;
        // The bytes gathered so far are still returned beside kNoData, so a caller has to look at
        // the count as well as the status.
        if (r < size) {
            status = kNoData;
            break;
        }
    }
    return static_cast<long>(done);
}

long MDLBlockFileStorage::ReadFromDisk(uint8_t* dst, int blockIndex, uint32_t blockSize, int64_t offsetInBlock,
                                       int64_t size) {
    // The slot gives the place in the file: if block 7 sits in slot 2 and blocks are 1000 bytes,
    // resource byte 7300 is at file position 2300. A negative slot means the block is not mapped,
    // which counts as a failed read.
    const int slot = mFileMeta->GetBlockIndexSto(blockIndex);
    const int64_t startMs = steadyMs();
    if (slot < 0) {
        countRead(-1, startMs);
        return 0;
    }
    bool seekFailed = false;
    const long r =
        readAt(dst, static_cast<int64_t>(slot) * blockSize + offsetInBlock, static_cast<long>(size), seekFailed);
    if (r < 0) {
        if (seekFailed) {
            countSeekFailure();
        } else {
            countReadFailure();
        }
        countRead(-1, startMs);
        return 0;
    }
    countRead(r, startMs);
    return r;
}

// The eliminated flag is only ever raised on this path, so the caller clears it beforehand.
int64_t MDLBlockFileStorage::Write(const uint8_t* src, int64_t offset, int64_t len, bool& eliminated) {
    if (mFd < 0) {
        setDiskError(kErrCreate);
        return -1;
    }
    if (!mFileMeta) {
        setDiskError(kErrNoMeta);
        return -1;
    }
    const uint32_t blockSize = mFileMeta->GetBlockSize();
    if (blockSize == 0) {
        setDiskError(kErrNoBlockSize);
        return -1;
    }
    if (!src || len <= 0 || offset < 0) return 0;
    int64_t done = 0;
    while (done < len) {
        const int64_t pos = offset + done;
        const int64_t block = pos / blockSize;
        // The index is passed on as an int; stopping here keeps the cast from wrapping.
        if (block > INT_MAX) break;
        const int64_t inBlock = pos % blockSize;
        const int64_t size = std::min<int64_t>(len - done, blockSize - inBlock);
        const int64_t w = WriteToDisk(src + done, static_cast<int>(block), blockSize, inBlock, size, eliminated);
        // Progress wins over the error: the code is returned only when nothing was stored,
        // otherwise the caller sees a short count.
        if (w < 0) return done > 0 ? done : w;
        done += w;
        if (w < size) break;
    }
    return done;
}

int64_t MDLBlockFileStorage::WriteToDisk(const uint8_t* src, int blockIndex, uint32_t blockSize, int64_t offsetInBlock,
                                         int64_t size, bool& eliminated) {
    // Remembered before anything changes, so a failed claim releases the block only if this call
    // was the one to introduce it.
    const bool mapped = mFileMeta->BlockExist(blockIndex);
    if (!mapped && !mFileMeta->HasAvailableBlock()) {
        if (EliminateBlock(blockIndex)) {
            eliminated = true;
        } else {
            // With no slot free and nothing evictable the data is declined with 0 rather than an
            // error, and the caller's loop stops there.
            if (mFileStat) mFileStat->bf_blkfull_wr_f_size.fetch_add(static_cast<uint64_t>(size));
            return 0;
        }
    }
    // The range list speaks in resource offsets, while the disk position comes from the slot. The
    // base converts between offsets in the block and offsets in the resource.
    const int64_t base = static_cast<int64_t>(blockIndex) * blockSize;
    const std::vector<std::pair<int64_t, int64_t>> gaps =
        uncovered(mFileMeta->ranges(), base + offsetInBlock, base + offsetInBlock + size);
    const int slot = mFileMeta->AddBlockRange(blockIndex, static_cast<int>(offsetInBlock), static_cast<int>(size));
    if (slot < 0) {
        if (!mapped) mFileMeta->DelBlock(blockIndex);
        setDiskError(kErrRangeRecord);
        return -1;
    }
    const int64_t startMs = steadyMs();
    bool seekFailed = false;
    const long r = writeAt(src, static_cast<int64_t>(slot) * blockSize + offsetInBlock, static_cast<long>(size),
                           seekFailed);
    const int error = r < 0 ? errno : 0;
    const int64_t stored = std::max<long>(r, 0);
    if (stored < size) {
        // Take back what this write claimed and did not store; a block left empty frees its slot.
        for (const auto& gap : gaps) {
            const int64_t from = std::max(gap.first, base + offsetInBlock + stored);
            if (from < gap.second) {
                mFileMeta->DelBlockRange(blockIndex, static_cast<int>(from - base), static_cast<int>(gap.second - from));
            }
        }
        // The block list is indexed by slot, not by resource block.
        const auto& blocks = mFileMeta->GetBlocks();
        if (static_cast<size_t>(slot) < blocks.size() && blocks[static_cast<size_t>(slot)]->isFree()) {
            mFileMeta->DelBlock(blockIndex);
        }
    }
    if (r < 0) {
        if (seekFailed) {
            countSeekFailure();
        } else {
            countWriteFailure();
        }
        countWrite(-1, startMs);
        return error > 0 ? -error : -1;
    }
    countWrite(r, startMs);
    return r;
}

// The map is in ascending order, so the first choice is the lowest block behind the reader.
// Failing that, the highest block goes, provided it lies beyond both the reader and the new block.
// With 0, 5, 6, 7, 9 mapped and the reader in 5, new block 8 evicts 9, but new block 10 evicts
// nothing.
bool MDLBlockFileStorage::EliminateBlock(int newBlock) {
    const uint32_t blockSize = mFileMeta->GetBlockSize();
    const std::map<int, int>& mapped = mFileMeta->GetOriIndex2StoIndex();
    if (blockSize == 0 || mapped.empty()) return false;
    const int64_t readBlock = mReadPos / blockSize;
    int victim = -1;
    for (const auto& entry : mapped) {
        // Block 0 is passed over here and refused below, so it is never evicted.
        if (entry.first != 0 && entry.first < readBlock) {
            victim = entry.first;
            break;
        }
    }
    if (victim < 0) {
        const int highest = mapped.rbegin()->first;
        if (highest == 0 || newBlock >= highest || readBlock >= highest) return false;
        victim = highest;
    }
    mFileMeta->DelBlock(victim);
    mEliminateStart = static_cast<int64_t>(victim) * blockSize;
    const int64_t size = mFileMeta->GetOriginalFileSize();
    // The last block is clipped to the resource size: with size 2500 and blocks of 1000, evicting
    // block 2 reports [2000,2500). An unknown size gives the full block.
    mEliminateEnd = size > 0 ? std::min(size, mEliminateStart + blockSize) : mEliminateStart + blockSize;
    return true;
}

// This position steers EliminateBlock. Values outside the resource are ignored, which includes
// every value while the size is still zero.
void MDLBlockFileStorage::UpdateReadPos(int64_t position) {
    if (mFileMeta && position >= 0 && position < mFileMeta->GetOriginalFileSize()) mReadPos = position;
}

// The answer comes from the meta alone; the data file's size plays no part.
bool MDLBlockFileStorage::TransToWholeFile(int64_t /*dataFileSize*/) {
    return mFileMeta && mFileMeta->CanChangeBlockFileToWholeFile() != 0;
}

long MDLBlockFileStorage::ReadBlockFromDisk(uint8_t* dst, int blockIndex, uint32_t blockSize, int64_t len) {
    if (mFd < 0 || !mFileMeta || !dst || len <= 0 || blockIndex < 0) return 0;
    // All of the requested length must be continuous from the start of the block, otherwise
    // nothing is read.
    if (mFileMeta->GetContinueLength(static_cast<int64_t>(blockIndex) * blockSize) < len) return 0;
    const int slot = mFileMeta->GetBlockIndexSto(blockIndex);
    if (slot < 0) return 0;
    bool seekFailed = false;
    const long r = readAt(dst, static_cast<int64_t>(slot) * blockSize, static_cast<long>(len), seekFailed);
    return r < 0 ? 0 : r;
}

// --- buffer pool

StoBlockCachePool* StoBlockCachePool::GetInstance() {
    // Allocated once and never deleted, so the pool stays usable while other static objects are
    // destroyed at exit. The language makes this first initialisation thread-safe.
    static StoBlockCachePool* pool = new StoBlockCachePool();
    return pool;
}

StoBlockCachePool::~StoBlockCachePool() { FreeAll(); }

uint8_t* StoBlockCachePool::GetBlockBuffer() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mFree.empty()) {
            uint8_t* buffer = mFree.back();
            mFree.pop_back();
            return buffer;
        }
    }
    // Allocation happens outside the lock so it does not hold up other threads. The contents are
    // not initialised, and a recycled buffer still carries its old bytes.
    return new uint8_t[kBufferSize];
}

// The buffer must come from new[] and hold kBufferSize bytes, since it may be handed out again as
// a full one. The caller must not touch it after this call. Once kMaxFree buffers are waiting, it
// is deleted instead.
void StoBlockCachePool::RecycleBlockBuffer(uint8_t* buffer) {
    if (!buffer) return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mFree.size() < kMaxFree) {
            mFree.push_back(buffer);
            return;
        }
    }
    delete[] buffer;
}

void StoBlockCachePool::FreeAll() {
    std::list<uint8_t*> buffers;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Swapping the list out keeps the lock short, with the deletes done after it is released.
        // Buffers still on loan are not affected.
        buffers.swap(mFree);
    }
    for (uint8_t* buffer : buffers) delete[] buffer;
}

size_t StoBlockCachePool::freeCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFree.size();
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
