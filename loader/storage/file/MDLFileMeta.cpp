/*
 * Records which byte ranges of a data file are on disk and keeps that record in a side file whose
 * path is made from the data path. mRange holds the ranges in resource offsets; a block file also
 * has slots holding them in block offsets, with a map from block number to slot, and the add and
 * delete methods change these together. LoadFromDisk reads the whole side file, checks its frame
 * and lets ParseFileMeta fill the object, while SaveToDisk builds a full image in memory and
 * rewrites the file. No lock is taken here, so callers must serialise their calls.
 */
#include "loader/storage/file/MDLFileMeta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "loader/core/MDLUtils.h"
#include "loader/storage/file/MDLNodeFile.h"
#include "loader/storage/file/MDLStorageStatistics.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

using namespace nodefile;

namespace {

// Five 32-bit fields take 20 bytes, the file id runs up to byte 36, and one more field and the CRC
// count end at 44; the CRCs follow.
constexpr uint32_t kBlockInfoPayload = 44;
// Four 32-bit values, followed by 8 bytes for each (offset, size) pair.
constexpr uint32_t kBlockSlotPayload = 16;

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int openFile(const std::string& path, int flags) {
    int fd;
    do {
        // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The mode
        // matters only when the flags include O_CREAT. On failure errno is left for the caller,
        // and LoadFromDisk reads it.
        fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool readAll(int fd, uint8_t* dst, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = pread(fd, dst + done, n - done, static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        // A return of 0 means the file ended before n bytes, for instance because it shrank after
        // fstat, and counts as failure.
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const uint8_t* src, size_t n) {
    size_t done = 0;
    while (done < n) {
        // Writes at the descriptor's own position, so the descriptor must be at the start. A short
        // write is continued: if 60 of 100 bytes went out, the next call sends the 40 from src +
        // 60.
        const ssize_t r = write(fd, src + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

template <class T>
void bump(const std::shared_ptr<T>& stat, std::atomic<uint32_t> T::*counter) {
    // Statistics are optional, so a null pointer is skipped; relaxed order is enough because no
    // other data is published through the counters.
    if (stat) ((*stat).*counter).fetch_add(1, std::memory_order_relaxed);
}

} // namespace

void BlockMeta::reset() {
    // Both indexes become -1 because 0 is a valid block and a valid slot number.
    blockIndex = -1;
    slotIndex = -1;
    third = 0;
    rangeCount = 0;
    ranges.FreeRangeList();
}

MDLFileMeta::MDLFileMeta(const std::string& dataPath, const std::string& fileKey) : mFileKey(fileKey) {
    // With an empty data path the meta path stays empty, and saving and removing fail until
    // LoadFromDisk is given a path.
    if (!dataPath.empty()) mMetaPath = GenerateMetaPath(dataPath);
}

MDLFileMeta::~MDLFileMeta() = default;

void MDLFileMeta::setMetaError(int32_t code) {
    if (mFileStat) mFileStat->last_meta_err_code.store(code, std::memory_order_relaxed);
}

// The file key, the meta path and the unlinked mark survive. LoadFromDisk resets between two parse
// attempts, and the second still has to compare the stored key with mFileKey.
void MDLFileMeta::ResetFileMeta() {
    mLoadSucc = false;
    mMetaFileSize = 0;
    mOriginalSize = 0;
    mBoxEncryptVersion = 0;
    mCacheType = 0;
    mCacheMode = 0;
    mReserved0 = 0;
    mFileType = 0;
    mFileStorageType = kStorageUnknown;
    mBlockSize = 0;
    mMaxBlockCnt = 0;
    std::memset(mFid, 0, sizeof(mFid));
    mReserved9 = 0;
    mRange.FreeRangeList();
    ResetBlockMeta();
    ResetProtecedData();
    mBlockCrc.clear();
}

// Forgets what is on disk but keeps the block size, slot count, id and sizes, so the next
// AddBlockRange can create the slots again.
void MDLFileMeta::ResetRangeInfo() {
    mLoadSucc = false;
    mMetaFileSize = 0;
    mRange.FreeRangeList();
    ResetBlockMeta();
}

void MDLFileMeta::ResetBlockMeta() {
    mBlocks.clear();
    mOriIndex2StoIndex.clear();
}

void MDLFileMeta::SetBlockCrc(uint32_t count, const uint32_t* crcs) {
    if (count == 0 || !crcs) return;
    mBlockCrc.assign(crcs, crcs + count);
}

void MDLFileMeta::SetFid(const uint8_t* fid, uint32_t length) {
    if (!fid) return;
    // A longer id is cut to the size of mFid; a shorter one replaces just the leading bytes.
    std::memcpy(mFid, fid, length < sizeof(mFid) ? length : sizeof(mFid));
}

void MDLFileMeta::SetFileStorageType(FileStorageType type) {
    // Slots have no meaning in a whole file. mRange can stay, since its offsets are resource
    // offsets in both layouts.
    if (mFileStorageType == kStorageBlockFile && type == kStorageWholeFile) ResetBlockMeta();
    mFileStorageType = type;
}

int MDLFileMeta::queryDiskRanges(std::vector<MDLPairValue>& out) const {
    mRange.GetRanges(out, true);
    return out.empty() ? -1 : 0;
}

uint8_t* MDLFileMeta::InitProtecedData(int size) {
    if (size <= 0) {
        ResetProtecedData();
        return nullptr;
    }
    // The buffer is zeroed, and the returned pointer holds only until the next InitProtecedData or
    // ResetProtecedData.
    mProtectedData.assign(static_cast<size_t>(size), 0);
    mProtectedDataSize = size;
    return mProtectedData.data();
}

int MDLFileMeta::ReadProtecedData(uint8_t* dst, int offset, int n) const {
    // The sum is made in 64 bits so that a large offset plus n can't wrap past the check. With 100
    // bytes stored, offset 90 allows n = 10 but not 11.
    if (mProtectedDataSize <= 0 || offset < 0 || n < 0 || static_cast<int64_t>(offset) + n > mProtectedDataSize) {
        return -1;
    }
    std::memcpy(dst, mProtectedData.data() + offset, static_cast<size_t>(n));
    return n;
}

void MDLFileMeta::ResetProtecedData() {
    mProtectedData.clear();
    mProtectedDataSize = 0;
}

// --- block slots

void MDLFileMeta::ensureSlots() {
    // Slots are created on first need, and a later change of mMaxBlockCnt has no effect while the
    // list is filled. With a count of 0 the list stays empty and AddBlockRange finds no slot.
    if (!mBlocks.empty()) return;
    for (uint32_t i = 0; i < mMaxBlockCnt; ++i) mBlocks.emplace_back(new BlockMeta());
}

int MDLFileMeta::GetBlockIndexSto(int blockIndex) const {
    auto it = mOriIndex2StoIndex.find(blockIndex);
    return it == mOriIndex2StoIndex.end() ? -1 : it->second;
}

// Takes the lowest free slot. When all are taken it returns -1; no block is pushed out to make
// room.
int MDLFileMeta::GetAvailableBlock() const {
    for (size_t i = 0; i < mBlocks.size(); ++i) {
        if (mBlocks[i]->isFree()) return static_cast<int>(i);
    }
    return -1;
}

// Returns the slot that holds the block, which need not equal the block number. With a block size
// of 1000, block 7, offset 200 and length 100 give resource range 7200 to 7300; if slot 2 is the
// first free one, it stores 200 to 300 and the map gets 7 -> 2.
int MDLFileMeta::AddBlockRange(int blockIndex, int offsetInBlock, int length) {
    ensureSlots();
    // The cast comes before the multiplication because the product can pass 32 bits: block 5000 of
    // 1048576 bytes starts at 5242880000.
    const int64_t resourceOffset = static_cast<int64_t>(blockIndex) * mBlockSize + offsetInBlock;
    int slot = GetBlockIndexSto(blockIndex);
    if (slot >= 0 && static_cast<size_t>(slot) < mBlocks.size()) {
        BlockMeta& block = *mBlocks[static_cast<size_t>(slot)];
        if (!block.ranges.AddRange(offsetInBlock, length)) return -1;
        block.rangeCount = block.ranges.GetRangeCnt();
        return mRange.AddRange(resourceOffset, length) ? slot : -1;
    }
    slot = GetAvailableBlock();
    if (slot < 0) return -1;
    BlockMeta& block = *mBlocks[static_cast<size_t>(slot)];
    block.blockIndex = blockIndex;
    block.slotIndex = slot;
    if (!block.ranges.AddRange(offsetInBlock, length)) return -1;
    mOriIndex2StoIndex[blockIndex] = slot;
    block.rangeCount = block.ranges.GetRangeCnt();
    return mRange.AddRange(resourceOffset, length) ? slot : -1;
}

// The block keeps its slot and map entry even when its last range is gone; DelBlock is what gives
// the slot up.
int MDLFileMeta::DelBlockRange(int blockIndex, int offsetInBlock, int length) {
    const int slot = GetBlockIndexSto(blockIndex);
    if (slot < 0 || static_cast<size_t>(slot) >= mBlocks.size()) return -1;
    BlockMeta& block = *mBlocks[static_cast<size_t>(slot)];
    block.ranges.DelRange(offsetInBlock, length);
    block.rangeCount = block.ranges.GetRangeCnt();
    mRange.DelRange(static_cast<int64_t>(blockIndex) * mBlockSize + offsetInBlock, length);
    return slot;
}

int MDLFileMeta::DelBlock(int blockIndex) {
    const int slot = GetBlockIndexSto(blockIndex);
    if (slot < 0 || static_cast<size_t>(slot) >= mBlocks.size()) return -1;
    BlockMeta& block = *mBlocks[static_cast<size_t>(slot)];
    const int64_t base = static_cast<int64_t>(blockIndex) * mBlockSize;
    // This walk has to precede block.reset(), which frees the nodes it follows and clears the
    // ranges that tell what to take out of mRange.
    for (const MDLRangeNode* node = block.ranges.head(); node; node = node->next) {
        mRange.DelRange(base + node->offset, node->length);
    }
    block.reset();
    mOriIndex2StoIndex.erase(blockIndex);
    return slot;
}

// For a block file the results are added to what the caller passes in, so both variables should
// start at 0. Slots for which the range list reports nothing are skipped.
int MDLFileMeta::GetDiskStoInfo(const std::string& dataPath, int64_t& holeBytes, int64_t& end) const {
    if (mFileStorageType == kStorageWholeFile) return mRange.GetDiskStoInfo(holeBytes, end);
    if (mFileStorageType != kStorageBlockFile || mBlocks.empty()) return -1;
    for (size_t i = 0; i < mBlocks.size(); ++i) {
        const BlockMeta& block = *mBlocks[i];
        int64_t holes = 0;
        int64_t blockEnd = 0;
        if (block.ranges.GetDiskStoInfo(holes, blockEnd) != 0) continue;
        if (i + 1 == mBlocks.size()) {
            if (mMaxBlockCnt == mBlocks.size() && mBlockSize != 0) {
                // The last slot may be only partly present in the file, so its length is the
                // remainder. With blocks of 1000 and a size of 3700 it has 700 bytes, and ranges
                // ending at 500 leave 200 more hole bytes. A remainder of 0 means a full block.
                int64_t slotSize = getFileSize(dataPath.c_str()) % mBlockSize;
                if (slotSize == 0) slotSize = mBlockSize;
                if (slotSize > blockEnd) holes += slotSize - blockEnd;
            }
        } else if (blockEnd < mBlockSize && !mBlocks[i + 1]->isFree()) {
            // When the next slot is in use, this one spans its full size. With blocks of 1000 and
            // ranges ending at 600, the 400 bytes up to the next slot are a hole and the end
            // counts as 1000; with a free slot behind it, the end stays 600.
            holes += mBlockSize - blockEnd;
            blockEnd = mBlockSize;
        }
        holeBytes += holes;
        end += blockEnd;
    }
    return 0;
}

// --- files

int MDLFileMeta::ReName(const std::string& newDataPath) {
    if (newDataPath.empty()) return -1;
    const std::string target = GenerateMetaPath(newDataPath);
    const int result = rename(mMetaPath.c_str(), target.c_str());
    // The path changes only after a successful rename, so on failure the object still points at
    // the existing file.
    if (result == 0) mMetaPath = target;
    return result;
}

int MDLFileMeta::RemoveFile() { return mMetaPath.empty() ? -1 : unlink(mMetaPath.c_str()); }

int MDLFileMeta::UnLinkFile() {
    // Set before the removal and whatever its result, so that a later SaveToDisk can't bring the
    // file back.
    mUnlinked = true;
    return RemoveFile();
}

void MDLFileMeta::ResetMetaFileZero() {
    ResetFileMeta();
    if (mMetaPath.empty()) return;
    // Without O_CREAT a missing file stays missing. An emptied one is later refused by
    // LoadFromDisk as too short.
    const int fd = openFile(mMetaPath, O_WRONLY);
    if (fd < 0) return;
    const bool truncated = ftruncate(fd, 0) == 0;
    close(fd);
    // If the content can't be cut off, the file itself goes, so that the old ranges aren't loaded
    // again.
    if (!truncated) unlink(mMetaPath.c_str());
}

// The buffer must already have room for the whole box, as SaveToDisk arranges. The length written
// first is a placeholder, patched once the size is known, and includes the box header: three CRCs
// give 8 + 44 + 12 = 64 bytes.
int MDLFileMeta::SaveMetaInfoExtBox(uint8_t* buffer) {
    std::vector<uint8_t> box;
    put32(box, 0);
    put32(box, kTagBlockInfo);
    put32(box, mReserved0);
    put32(box, mFileType);
    put32(box, mFileStorageType);
    put32(box, mBlockSize);
    put32(box, mMaxBlockCnt);
    putBytes(box, mFid, sizeof(mFid));
    put32(box, mReserved9);
    put32(box, static_cast<uint32_t>(mBlockCrc.size()));
    for (uint32_t crc : mBlockCrc) put32(box, crc);
    set32(box, 0, static_cast<uint32_t>(box.size()));
    std::memcpy(buffer, box.data(), box.size());
    return static_cast<int>(box.size());
}

int MDLFileMeta::ParseMetaInfoExtBox(const uint8_t* payload, int length) {
    if (!payload || length < static_cast<int>(kBlockInfoPayload)) return -1;
    const uint32_t count = rd32(payload + 40);
    // Computed in 64 bits: a count of 0x40000000 times 4 would be 0 in 32 bits and pass the length
    // check.
    const uint64_t used = kBlockInfoPayload + 4ULL * count;
    if (used > static_cast<uint64_t>(length)) return -1;
    const uint32_t maxBlocks = rd32(payload + 16);
    // Checked before any field is assigned, because ensureSlots allocates one object per slot and
    // this count comes from the file.
    if (maxBlocks > kMaxBlockSlots) return -1;
    mReserved0 = rd32(payload);
    mFileType = rd32(payload + 4);
    mFileStorageType = static_cast<FileStorageType>(rd32(payload + 8));
    mBlockSize = rd32(payload + 12);
    mMaxBlockCnt = maxBlocks;
    std::memcpy(mFid, payload + 20, sizeof(mFid));
    mReserved9 = rd32(payload + 36);
    mBlockCrc.resize(count);
    for (uint32_t i = 0; i < count; ++i) mBlockCrc[i] = rd32(payload + kBlockInfoPayload + 4ULL * i);
    // The slots must exist before parseBlockSlot runs, as it rejects an index outside mBlocks and
    // needs mBlockSize. The block info box therefore has to precede the slot boxes, the order in
    // which SaveToDisk writes them.
    if (mMaxBlockCnt != 0) {
        mBlocks.clear();
        ensureSlots();
    }
    return static_cast<int>(used);
}

bool MDLFileMeta::parseBlockSlot(const uint8_t* payload, uint64_t length) {
    if (length < kBlockSlotPayload) return false;
    const int32_t blockIndex = rdi32(payload);
    const int32_t slotIndex = rdi32(payload + 4);
    const int32_t third = rdi32(payload + 8);
    const int32_t count = rdi32(payload + 12);
    // Three ranges need 16 + 24 = 40 bytes. The sum is 64-bit, so a huge count can't wrap to a
    // small one.
    if (count < 0 || kBlockSlotPayload + 8ULL * static_cast<uint32_t>(count) > length) return false;
    if (blockIndex < 0 || slotIndex < 0 || static_cast<size_t>(slotIndex) >= mBlocks.size()) return false;
    // All pairs are checked before the slot is touched, so a bad box leaves the slot as it was.
    for (int32_t i = 0; i < count; ++i) {
        const int32_t offset = rdi32(payload + kBlockSlotPayload + 8ULL * i);
        const int32_t size = rdi32(payload + kBlockSlotPayload + 8ULL * i + 4);
        if (offset < 0 || size < 0) return false;
    }
    BlockMeta& block = *mBlocks[static_cast<size_t>(slotIndex)];
    block.reset();
    block.blockIndex = blockIndex;
    block.slotIndex = slotIndex;
    block.third = third;
    block.ranges.ConstructRangeList(payload + kBlockSlotPayload, count);
    block.rangeCount = block.ranges.GetRangeCnt();
    const int64_t base = static_cast<int64_t>(blockIndex) * mBlockSize;
    for (const MDLRangeNode* node = block.ranges.head(); node; node = node->next) {
        // For a block file SaveToDisk writes no records into the main range box, so mRange is
        // rebuilt from the slots here.
        mRange.AddRange(base + node->offset, node->length);
    }
    mOriIndex2StoIndex[blockIndex] = slotIndex;
    return true;
}

// Expects the caller to have checked the sizes and magic words at both ends. On failure some
// fields may already be filled, so the caller must reset the object. Both header layouts start
// alike; the 64-bit CRC of the second moves the fields behind it by 4 bytes, for example the count
// from 12 to 16.
bool MDLFileMeta::ParseFileMeta(const uint8_t* buffer, uint64_t size, bool header40) {
    const uint64_t headerSize = header40 ? kHeader40Size : kHeaderSize;
    if (size < headerSize + kTrailerSize) return false;
    uint64_t crc;
    uint32_t count;
    uint32_t flags;
    uint32_t headOffset;
    if (header40) {
        crc = rd64(buffer + 8);
        count = rd32(buffer + 16);
        mOriginalSize = rdi64(buffer + 20);
        flags = rd32(buffer + 28);
        headOffset = rd32(buffer + 32);
    } else {
        crc = rd32(buffer + 8);
        count = rd32(buffer + 12);
        mOriginalSize = rdi64(buffer + 16);
        flags = rd32(buffer + 24);
        headOffset = rd32(buffer + 28);
    }
    mCacheMode = cacheModeOf(flags);
    mCacheType = cacheTypeOf(flags);
    // The default for a file without a block info box; such a box overwrites it further down.
    mFileStorageType = kStorageWholeFile;

    const uint64_t limit = size - kTrailerSize; // boxes end before the trailer
    const uint64_t recordBytes = static_cast<uint64_t>(count) * kRecordSize;
    // The room is tested by subtracting on the right, which can't go below zero: the first check
    // has made limit at least headerSize, and the left half of this condition covers the box
    // header.
    if (limit - headerSize < kBoxHeaderSize || recordBytes > limit - headerSize - kBoxHeaderSize) return false;
    const uint8_t* box = buffer + headerSize;
    if (rd32(box) != recordBytes + kBoxHeaderSize || rd32(box + 4) != kTagRanges) return false;
    if (count > 0) {
        const uint8_t* records = box + kBoxHeaderSize;
        if (recordsCrc(records, recordBytes) != crc || !recordsValid(records, count)) return false;
        mRange.ConstructRangeList(records, static_cast<int>(count));
    }

    bool headFromBox = false;
    uint64_t pos = headerSize + kBoxHeaderSize + recordBytes;
    while (limit - pos >= kBoxHeaderSize + 1) {
        const uint32_t length = rd32(buffer + pos);
        // A length below the header size would let pos stand still or land inside the same header,
        // so the file is refused. A length past the limit just ends the walk and keeps what was
        // read.
        if (length < kBoxHeaderSize) return false;
        if (length > limit - pos) break;
        const uint32_t type = rd32(buffer + pos + 4);
        const uint8_t* payload = buffer + pos + kBoxHeaderSize;
        const uint32_t payloadLength = length - kBoxHeaderSize;
        if (type == kTagBlockSlot) {
            if (!parseBlockSlot(payload, payloadLength)) return false;
        } else if (type == kTagBlockInfo) {
            if (ParseMetaInfoExtBox(payload, static_cast<int>(payloadLength)) < 0) return false;
        } else if (type == kTagHeadData) {
            HeadData head;
            if (!parseHeadData(payload, payloadLength, 0, head)) return false;
            mBoxEncryptVersion = static_cast<int32_t>(head.version);
            if (!head.bytes.empty()) std::memcpy(InitProtecedData(kHeadDataSize), head.bytes.data(), kHeadDataSize);
            headFromBox = true;
        } else if (type == kTagFileKey) {
            // A stored key that differs means the ranges belong to another resource. A file
            // without this box is accepted.
            if (payloadLength != mFileKey.size() || std::memcmp(payload, mFileKey.data(), payloadLength) != 0) {
                return false;
            }
        }
        // Boxes of an unknown type are stepped over by their length.
        pos += length;
    }
    // The header's offset is needed only when the walk met no such box. It counts from the start
    // of the file, and SaveToDisk makes it point past the box header.
    if (headOffset != 0 && !headFromBox) {
        HeadData head;
        if (!parseHeadData(buffer, limit, headOffset, head)) return false;
        mBoxEncryptVersion = static_cast<int32_t>(head.version);
        if (!head.bytes.empty()) std::memcpy(InitProtecedData(kHeadDataSize), head.bytes.data(), kHeadDataSize);
    }
    return true;
}

bool MDLFileMeta::LoadFromDisk(const std::string& dataPath) {
    const int64_t startMs = steadyMs();
    if (!dataPath.empty()) mMetaPath = GenerateMetaPath(dataPath);
    if (mMetaPath.empty()) return false;
    int fd = openFile(mMetaPath, O_RDWR);
    if (fd < 0) {
        // Saved because the second open overwrites errno.
        const int firstErrno = errno;
        // Relies on the meta path ending in these 8 characters. mMetaPath itself keeps the first
        // name, so data loaded from the second file is saved under the first, which the next load
        // tries first.
        const std::string base = mMetaPath.substr(0, mMetaPath.size() - std::strlen("nodeconf"));
        fd = openFile(GenerateLeagcyMetaPath(base), O_RDWR);
        if (fd < 0) {
            // When neither file exists, nothing has been saved yet; that is no error and isn't
            // counted as a load.
            if (firstErrno != ENOENT || errno != ENOENT) {
                setMetaError(kErrOpen);
                bump(mStorageStat, &MDLStorageStatistics::load_meta_cnt);
                bump(mStorageStat, &MDLStorageStatistics::load_meta_fail_cnt);
            }
            mLoadTimeMs = static_cast<int>(steadyMs() - startMs);
            return false;
        }
    }
    bump(mStorageStat, &MDLStorageStatistics::load_meta_cnt);
    int32_t error = 0;
    std::vector<uint8_t> buffer;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error = kErrRead;
    } else if (st.st_size <= 7) {
        // The trailer is a size and a magic word, 8 bytes together, so a shorter file would put
        // tail before the start of the buffer.
        error = kErrTooShort;
    } else if (st.st_size > kMaxMetaFileSize) {
        error = kErrFormat;
    } else {
        buffer.resize(static_cast<size_t>(st.st_size));
        if (!readAll(fd, buffer.data(), buffer.size())) error = kErrRead;
    }
    close(fd);
    if (!error) {
        const uint64_t size = buffer.size();
        const uint8_t* tail = buffer.data() + size - kTrailerSize;
        // Size and magic stand at both ends, which exposes an incomplete write: a file that
        // stopped at 300 of 500 bytes says 500 at its head and fails.
        if (rd32(buffer.data()) != size || rd32(buffer.data() + 4) != kMagic || rd32(tail) != size ||
            rd32(tail + 4) != kMagic) {
            error = kErrFormat;
        } else {
            ResetFileMeta();
            // Nothing in the frame tells the two header layouts apart, so the shorter is tried
            // first and then the longer. The reset in between drops whatever the failed attempt
            // had filled in.
            if (!ParseFileMeta(buffer.data(), size, false)) {
                ResetFileMeta();
                if (!ParseFileMeta(buffer.data(), size, true)) error = kErrFormat;
            }
        }
    }
    if (error) {
        setMetaError(error);
        // A failed load leaves the object empty, not half filled.
        ResetFileMeta();
        bump(mStorageStat, &MDLStorageStatistics::load_meta_fail_cnt);
    } else {
        mLoadSucc = true;
        mMetaFileSize = static_cast<uint32_t>(buffer.size());
    }
    mLoadTimeMs = static_cast<int>(steadyMs() - startMs);
    return error == 0;
}

bool MDLFileMeta::SaveToDisk() {
    if (mUnlinked || mMetaPath.empty()) return false;
    bump(mStorageStat, &MDLStorageStatistics::save_meta_cnt);
    int fd = openFile(mMetaPath, O_RDWR);
    if (fd < 0) fd = openFile(mMetaPath, O_RDWR | O_CREAT | O_TRUNC);
    if (fd < 0) {
        bump(mStorageStat, &MDLStorageStatistics::save_mata_fail_cnt);
        bump(mStorageStat, &MDLStorageStatistics::diskio_open_f_cnt);
        setMetaError(kErrCreate);
        return false;
    }
    // Cut to zero first, so a shorter image doesn't leave the end of a longer old one behind it.
    // From here on the previous content is gone.
    if (ftruncate(fd, 0) != 0) {
        bump(mStorageStat, &MDLStorageStatistics::save_mata_fail_cnt);
        setMetaError(kErrTruncate);
        close(fd);
        return false;
    }
    int32_t error = 0;
    std::vector<uint8_t> block;
    std::vector<uint8_t> records;
    uint32_t count = 0;
    // A block file gets a count of 0 here and puts its ranges into the slot boxes below.
    if (mFileStorageType != kStorageBlockFile) {
        count = static_cast<uint32_t>(mRange.GetRangeCnt());
        records.resize(static_cast<size_t>(count) * kRecordSize);
        if (mRange.GetRangeBinaryMem(records.data(), static_cast<int>(records.size())) != 0) error = kErrSerialise;
    }
    if (!error) {
        // The total size isn't known yet, so 0 holds its place until the image is complete.
        put32(block, 0);
        put32(block, kMagic);
        put32(block, recordsCrc(records.data(), records.size()));
        put32(block, count);
        put64(block, static_cast<uint64_t>(mOriginalSize));
        put32(block, makeFlags(mCacheMode, mCacheType));
        // This field is at byte 28 and stays 0 unless a head data box is written; ParseFileMeta
        // takes 0 as having no offset.
        put32(block, 0);
        put32(block, static_cast<uint32_t>(records.size() + kBoxHeaderSize));
        put32(block, kTagRanges);
        putBytes(block, records.data(), records.size());
        if (!mFileKey.empty()) {
            put32(block, static_cast<uint32_t>(mFileKey.size() + kBoxHeaderSize));
            put32(block, kTagFileKey);
            putBytes(block, mFileKey.data(), mFileKey.size());
        }
        if (mBoxEncryptVersion > 0 && mProtectedDataSize > 0) {
            // Has to be computed before the box is appended. With no ranges and a 10-byte key, the
            // image is 32 + 8 + 18 = 58 bytes long, so the stored offset is 66.
            set32(block, 28, static_cast<uint32_t>(block.size() + kBoxHeaderSize));
            // The 24 bytes are the box header (8), the version (4), the size (4) and a zero 64-bit
            // field (8).
            put32(block, static_cast<uint32_t>(mProtectedDataSize) + 24);
            put32(block, kTagHeadData);
            put32(block, static_cast<uint32_t>(mBoxEncryptVersion));
            put32(block, static_cast<uint32_t>(mProtectedDataSize));
            put64(block, 0);
            putBytes(block, mProtectedData.data(), mProtectedData.size());
        }
        const size_t infoAt = block.size();
        // The room is made first because SaveMetaInfoExtBox writes through a raw pointer and can't
        // grow the vector.
        block.resize(infoAt + kBoxHeaderSize + kBlockInfoPayload + 4 * mBlockCrc.size());
        SaveMetaInfoExtBox(block.data() + infoAt);
        if (mFileStorageType == kStorageBlockFile) {
            for (const std::unique_ptr<BlockMeta>& slot : mBlocks) {
                // Free slots are left out. Each box carries its slot index, so on loading a block
                // returns to the same slot despite the gaps.
                if (slot->isFree()) continue;
                const int n = slot->ranges.GetRangeCnt();
                put32(block, kBoxHeaderSize + kBlockSlotPayload + 8 * static_cast<uint32_t>(n));
                put32(block, kTagBlockSlot);
                put32(block, static_cast<uint32_t>(slot->blockIndex));
                put32(block, static_cast<uint32_t>(slot->slotIndex));
                put32(block, static_cast<uint32_t>(slot->third));
                put32(block, static_cast<uint32_t>(n));
                // The position is kept as an offset because the resize may move the buffer; data()
                // is read only afterwards. Two ranges make a box of 8 + 16 + 16 = 40 bytes.
                const size_t at = block.size();
                block.resize(at + 8 * static_cast<size_t>(n));
                slot->ranges.GetRangeBinaryMem(block.data() + at, 8 * n);
            }
        }
        put32(block, 0);
        put32(block, kMagic);
        // Done last, when the image has its final length; LoadFromDisk requires both copies to
        // equal the file size.
        set32(block, 0, static_cast<uint32_t>(block.size()));
        set32(block, block.size() - kTrailerSize, static_cast<uint32_t>(block.size()));
        if (!writeAll(fd, block.data(), block.size())) error = kErrWrite;
    }
    close(fd);
    if (error) {
        // The old content was already cut off, so the file is removed rather than left empty or
        // half written.
        unlink(mMetaPath.c_str());
        mMetaFileSize = 0;
        setMetaError(error);
        bump(mStorageStat, &MDLStorageStatistics::save_mata_fail_cnt);
        return false;
    }
    mMetaFileSize = static_cast<uint32_t>(block.size());
    return true;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
