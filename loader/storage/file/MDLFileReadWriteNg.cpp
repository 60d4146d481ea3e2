/*
 * Keeps one cached resource on disk: a data file reached through a whole-file or block storage
 * object, plus a meta object recording which ranges exist, the original size and the encryption
 * version. Writes fill an optional memory window first, then pass through addBuffer to the
 * storage, after which the meta is saved and the registry entry refreshed; reads follow the same
 * memory-then-disk order. mMutex is not recursive, so public methods take it and the Locked and
 * Internal helpers, with addBuffer, emptyMeta, initEncryptInfo and chooseStorageType, expect it
 * held. mState is 0 while opening, 1 when open, 2 while closing and 3 when closed.
 */
#include "loader/storage/file/MDLFileReadWriteNg.h"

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
#include "loader/storage/file/MDLFileStorage.h"
#include "loader/storage/file/MDLNodeFile.h"
#include "loader/storage/file/MDLStorageConfig.h"
#include "loader/storage/file/MDLStorageStatistics.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

using namespace nodefile;

namespace {

// Recorded through setDiskError when an operation needs a storage object but mStorage is null.
constexpr int kErrNoStorage = 2110;
constexpr int64_t kMiB = 1048576;

// The steady clock never jumps with wall-clock changes, so differences between two calls are
// usable for intervals and open times.
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Maps a task type to one bit: 1 gives 1, 3 gives 4, anything else gives 2. The bits are ORed
// together in the meta, so a file used by types 1 and 3 ends up with 5. Bit 4 is the one that
// later forces whole-file storage.
uint32_t cacheTypeBit(int taskType) { return taskType == 1 ? 1u : taskType == 3 ? 4u : 2u; }

// Copies the terminator too, hence size + 1. The result comes from new[] and belongs to the
// caller, who must release it with delete[].
char* dupText(const std::string& text) {
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Null stays null, because building a std::string from a null pointer is undefined.
char* dupText(const char* text) { return text ? dupText(std::string(text)) : nullptr; }

} // namespace

// The meta is shared and may be null here; open_l then fails with kErrNoMeta. Everything else goes
// to the base class.
MDLFileReadWriteNg::MDLFileReadWriteNg(const char* dataPath, const char* fileKey, std::shared_ptr<MDLFileMeta> meta,
                                       int encryptVersion, int wholeContentEnabled, bool customDir,
                                       int memCacheCapacity, int memoryOnly)
    : MDLFileReadWrite(dataPath, fileKey, encryptVersion, wholeContentEnabled, customDir, memCacheCapacity,
                       memoryOnly),
      mFileMeta(std::move(meta)) {}

// closeInternal returns at once when the state is already 2 or 3, so a descriptor still held then
// is closed separately. The storage is dropped last because saving the meta during the close may
// still read or write through it.
MDLFileReadWriteNg::~MDLFileReadWriteNg() {
    std::lock_guard<std::mutex> lock(mMutex);
    closeInternal();
    if (mDataFd >= 0) close(mDataFd);
    mDataFd = -1;
    mStorage.reset();
}

// --- storage and meta

int MDLFileReadWriteNg::storageKind() {
    // Returns 0 when no storage exists yet, 2 for block storage and 1 for whole-file storage.
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mStorage) return 0;
    return dynamic_cast<MDLBlockFileStorage*>(mStorage.get()) ? 2 : 1;
}

// Keeps the pointer for a storage created later and hands it to one that already exists.
void MDLFileReadWriteNg::SetMsgNotifyI(MDLStoMsgNotifyI* notify) {
    std::lock_guard<std::mutex> lock(mMutex);
    mMsgNotify = notify;
    if (mStorage) mStorage->setMsgNotify(notify);
}

void MDLFileReadWriteNg::InitFileStorage() {
    std::lock_guard<std::mutex> lock(mMutex);
    initFileStorageLocked();
}

// Creates the storage matching the type in the meta. Repeated calls are harmless because an
// existing storage is kept. The current descriptor, statistics and notifier are handed over here
// once, so later changes to them must be passed on separately, as openInternal does with setFd.
void MDLFileReadWriteNg::initFileStorageLocked() {
    if (mStorage || !mFileMeta) return;
    switch (mFileMeta->GetFileStorageType()) {
    case kStorageWholeFile:
        mStorage.reset(new MDLWholeFileStorage(mFileMeta));
        av_logger_nprintf_v2(7, "pexaio", 0, "MDLFileReadWriteNg", "InitFileStorage", __LINE__,
                             "[sto] filestorage init succ, file_storage_type:whole");
        break;
    case kStorageBlockFile:
        mStorage.reset(new MDLBlockFileStorage(mFileMeta));
        if (mFileStat) mFileStat->disk_sto_type.store(1, std::memory_order_relaxed);
        av_logger_nprintf_v2(7, "pexaio", 0, "MDLFileReadWriteNg", "InitFileStorage", __LINE__,
                             "[sto] filestorage init succ, file_storage_type:block");
        break;
    // An undecided type leaves mStorage null; setOriginalFileSize, SetDiskTypeAndRang or addBuffer
    // settles it later and calls this method again.
    default:
        return;
    }
    mStorage->setFd(mDataFd);
    mStorage->setSlowIoMs(mSlowIoMs);
    mStorage->setFileStat(mFileStat);
    mStorage->setStorageStat(mStorageStat);
    mStorage->setMsgNotify(mMsgNotify);
}

void MDLFileReadWriteNg::flushNodeFile() {
    std::lock_guard<std::mutex> lock(mMutex);
    flushNodeFileLocked();
}

// Saves the meta and then refreshes the size counters. When the save does not succeed the counters
// keep their earlier values.
void MDLFileReadWriteNg::flushNodeFileLocked() {
    if (!mFileMeta || mMemoryOnly) return;
    // Must come before the save: it may move the head bytes between data file and meta, and the
    // saved meta has to describe the result.
    initEncryptInfo();
    if (!mFileMeta->SaveToDisk()) return;
    const int64_t dataSize = MDLWholeFileStorage::GetFileSize(dataPath());
    mDataFileSize.store(dataSize, std::memory_order_relaxed);
    mDiskSize = dataSize + mFileMeta->GetMetaFileSize();
}

// Forgets all recorded ranges, in memory and on disk, then restores the configured block geometry.
// Disk type 2 is left out because chooseStorageType computes the geometry itself there and treats
// values already present as a reason to use a whole file. Negative settings become 0 before the
// unsigned conversion.
void MDLFileReadWriteNg::emptyMeta() {
    mFileMeta->ResetFileMeta();
    mFileMeta->RemoveFile();
    if (mCfgDiskType != 2) {
        mFileMeta->SetBlockSize(static_cast<uint32_t>(std::max(0, mCfgBlockSize)));
        mFileMeta->SetMaxBlockCnt(static_cast<uint32_t>(std::max(0, mCfgMaxBlockCnt)));
    }
}

// Brings the first kHeadDataSize bytes in line with the requested version. For a positive version
// the head moves into the meta and the data file gets zeros in its place; for 0 it is written
// back. If both versions are nonzero but different, nothing changes: requested 2 with 1 in force
// stays at 1.
void MDLFileReadWriteNg::initEncryptInfo() {
    const int32_t requested = mRequestedEncryptVersion.load();
    const int32_t inForce = mFileMeta->GetBoxEncryptVersoin();
    if (requested == 0 && inForce != 0) {
        if (mFileMeta->GetProtectedDataSize() == static_cast<int>(kHeadDataSize)) {
            const std::vector<uint8_t> head(mFileMeta->GetProtectedData(),
                                            mFileMeta->GetProtectedData() + kHeadDataSize);
            // Saving must be disabled here. With it enabled, addBuffer would call
            // flushNodeFileLocked, which calls this method again while the old version is still in
            // force, and the recursion would not end.
            addBuffer(head.data(), 0, kHeadDataSize, false);
        }
        mFileMeta->ResetProtecedData();
        mFileMeta->SetBoxEncryptVersoin(0);
        return;
    }
    // The head can only be moved once it is cached without a gap from offset 0 and no copy is held
    // yet. Until then the request stays pending, and each later flush tests it again.
    if (requested <= 0 || inForce != 0 || mFileMeta->HasProtecedData() ||
        mFileMeta->GetContinueLength(0) < static_cast<int64_t>(kHeadDataSize)) {
        return;
    }
    // Clears the request as well as the meta fields, so later flushes do not try again.
    auto giveUp = [&]() {
        mRequestedEncryptVersion.store(0);
        mFileMeta->ResetProtecedData();
        mFileMeta->SetBoxEncryptVersoin(0);
    };
    if (!mStorage) {
        setDiskError(kErrNoStorage);
        giveUp();
        return;
    }
    std::vector<uint8_t> head(kHeadDataSize);
    int status = 0;
    if (mStorage->Read(head.data(), 0, kHeadDataSize, status) < static_cast<long>(kHeadDataSize)) {
        giveUp();
        return;
    }
    // The head is copied into the meta before its place in the file is zeroed, since afterwards
    // that copy is the only source of the real bytes. readInternal lays it over the zeros on each
    // read that touches the head.
    mFileMeta->SetBoxEncryptVersoin(requested);
    std::memcpy(mFileMeta->InitProtecedData(kHeadDataSize), head.data(), kHeadDataSize);
    const std::vector<uint8_t> zeros(kHeadDataSize, 0);
    bool eliminated = false;
    // Goes straight to the storage instead of through addBuffer, so the zeros count neither as
    // written bytes nor as a reason to save the meta again.
    mStorage->Write(zeros.data(), 0, kHeadDataSize, eliminated);
}

// Decides between whole-file and block storage. Traced for disk type 2 with a 1 MiB block size, a
// 10 MiB limit and a 3.5 MiB file: 3670016 is at least 3 * 1048576, so the block size is adopted;
// the window is min(10485760, 3670016) = 3670016; rounding up gives 4 slots, and block storage is
// chosen if kMaxBlockSlots allows 4.
void MDLFileReadWriteNg::chooseStorageType(int64_t size) {
    // Bit 4 wins over every block setting.
    if (mFileMeta->GetCacheType() & 4) {
        mFileMeta->SetFileStorageType(kStorageWholeFile);
        return;
    }
    const int64_t blockSize = mFileMeta->GetBlockSize();
    const int64_t blocks = mFileMeta->GetMaxBlockCnt();
    if (mCfgDiskType == 2) {
        // A block size not yet chosen is adopted only when the file spans at least three blocks. A
        // smaller file leaves it at 0 and ends up as a whole file below.
        if (mCfgChosenBlockSize == 0 && size >= 3LL * mCfgBlockSize) mCfgChosenBlockSize = mCfgBlockSize;
        if ((blockSize > 0 && blocks > 0) || mCfgChosenBlockSize <= 0) {
            mFileMeta->SetFileStorageType(kStorageWholeFile);
            return;
        }
        const int64_t limit = static_cast<int64_t>(std::max(0, mCfgLimitMiB)) * kMiB;
        // The window never exceeds the file, so a small file does not get slots it cannot fill.
        const int64_t window = size > 0 ? std::min(limit, size) : limit;
        const int64_t slots = (window + mCfgChosenBlockSize - 1) / mCfgChosenBlockSize;
        // A limit of 0 MiB makes the window 0, which yields 0 slots and falls back to a whole
        // file, as does a count above what the meta can describe.
        if (slots <= 0 || slots > MDLFileMeta::kMaxBlockSlots) {
            mFileMeta->SetFileStorageType(kStorageWholeFile);
            return;
        }
        mFileMeta->SetBlockSize(static_cast<uint32_t>(mCfgChosenBlockSize));
        mFileMeta->SetMaxBlockCnt(static_cast<uint32_t>(slots));
        mFileMeta->SetFileStorageType(kStorageBlockFile);
        return;
    }
    // For other disk types blocks are used only if they cannot hold the entire file. With 8 blocks
    // of 1 MiB, a file of exactly 8388608 bytes stays whole, and one byte more switches to blocks.
    if (blockSize > 0 && blocks > 0 && blockSize * blocks < size) {
        mFileMeta->SetFileStorageType(kStorageBlockFile);
    } else {
        mFileMeta->SetFileStorageType(kStorageWholeFile);
    }
}

// Only stores the settings. They take effect the next time chooseStorageType or emptyMeta runs; an
// existing storage is not rebuilt.
void MDLFileReadWriteNg::SetDiskBlockFileCfg(int blockSize, int maxBlockCnt, int diskType, int limitMiB,
                                             int chosenBlockSize) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCfgBlockSize = blockSize;
    mCfgMaxBlockCnt = maxBlockCnt;
    mCfgDiskType = diskType;
    mCfgLimitMiB = limitMiB;
    mCfgChosenBlockSize = chosenBlockSize;
}

int MDLFileReadWriteNg::SetDiskTypeAndRang(FileStorageType type, int64_t offset, int64_t length) {
    // A length of -1 is accepted, while 0 and anything below -1 are refused.
    if ((type != kStorageWholeFile && type != kStorageBlockFile) || length == 0 || length < -1 || offset < 0) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mFileMeta) return -1;
    int result = -1;
    switch (mFileMeta->GetFileStorageType()) {
    // An undecided file can only be fixed as a whole file here; asking for block storage returns
    // -1. Once a type is set, the call merely confirms it, returning 0 on a match and -1
    // otherwise.
    case kStorageUnknown:
        if (type == kStorageWholeFile) {
            mFileMeta->SetFileStorageType(kStorageWholeFile);
            initFileStorageLocked();
            result = 0;
        }
        break;
    case kStorageWholeFile:
        result = type == kStorageWholeFile ? 0 : -1;
        break;
    case kStorageBlockFile:
        result = type == kStorageBlockFile ? 0 : -1;
        break;
    }
    if (!mMemoryOnly) mFileMeta->SaveToDisk();
    return result;
}

// --- opening and closing

int MDLFileReadWriteNg::open_l() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mFileMeta) {
        setDiskError(kErrNoMeta);
        return -1;
    }
    // Created once and shared with the meta; initFileStorageLocked later gives the same object to
    // the storage.
    if (mStatEnabled && !mFileStat) {
        mFileStat = std::make_shared<StorageFileStat>();
        mFileMeta->setFileStat(mFileStat);
    }
    // Filled before opening because openInternal tests bit 4 to decide how to treat the version in
    // the meta. When other bits are already set, the bit of the current task is added only after
    // the file has opened.
    if (mFileMeta->GetCacheType() == 0) mFileMeta->SetCacheType(cacheTypeBit(mTaskType.load()));
    // A value of -1 means the open is not timed. Timing runs only while no open time is recorded,
    // and the time spent loading the meta is added to it.
    int64_t startMs = -1;
    if (mFileStat && mFileStat->disk_open_time.load(std::memory_order_relaxed) == 0) startMs = steadyMs();
    const int result = openInternal();
    if (result == 0) {
        // Needs the open file and its storage, so it runs only after openInternal has succeeded.
        loadWholeContentLocked();
        mNotifyIntervalMs.store(storageConfig().cfg_file_notify_interval_ms.get(), std::memory_order_relaxed);
        if (startMs >= 0) {
            const int64_t ms = steadyMs() - startMs + mFileMeta->GetLoadTimeMs();
            mFileStat->disk_open_time.store(static_cast<uint32_t>(std::max<int64_t>(0, ms)), std::memory_order_relaxed);
        }
    }
    return result;
}

// Opens or creates the data file and makes it agree with the meta. A meta without data is emptied,
// and data without a loaded meta is cut to zero length. Failure leaves state 3, so opening can be
// tried again.
int MDLFileReadWriteNg::openInternal() {
    if (!mDataPath && !mMemoryOnly) {
        setDiskError(kErrNoPath);
        return -1;
    }
    // Only a closing or closed object can be opened; a second open without a close returns -1 and
    // leaves the state alone.
    if (mState != 2 && mState != 3) return -1;
    mState = 0;
    bool ok = true;
    if (!mMemoryOnly) {
        const std::string path = dataPath();
        int fd = MDLWholeFileStorage::OpenFile(path);
        // A missing file is the normal first-use case and is created below, so ENOENT is not
        // recorded as an error.
        if (fd < 0 && errno != ENOENT) setDiskError(kErrOpen);
        // When mDataSizeKnown is set, the size already held in mDataFileSize is used and the file
        // is not measured.
        if (!mDataSizeKnown) mDataFileSize.store(MDLWholeFileStorage::GetFileSize(path), std::memory_order_relaxed);
        const int64_t dataSize = mDataFileSize.load(std::memory_order_relaxed);
        mDiskSize = dataSize + mFileMeta->GetMetaFileSize();
        if (fd < 0) {
            // No data file: whatever the meta says is not on disk.
            if (mFileMeta->GetLoadSucc()) emptyMeta();
            fd = MDLWholeFileStorage::CreatFile(path);
            // Creating the parent directory depends on a setting and is followed by exactly one
            // more attempt to create the file.
            if (fd < 0 && storageConfig().cfg_create_missing_dirs.get() != 0 && tryCreateParentDir(path.c_str())) {
                fd = MDLWholeFileStorage::CreatFile(path);
            }
            if (fd < 0) {
                setDiskError(kErrCreate);
                ok = false;
            } else {
                if (mStorageStat) mStorageStat->IncreaseCreateFile(mCacheDirIndex.load(std::memory_order_relaxed));
                if (mMsgNotify) mMsgNotify->onStoEvent(mFileKey, 1);
                mDataFileSize.store(0, std::memory_order_relaxed);
                mDiskSize = mFileMeta->GetMetaFileSize();
            }
        }
        // The descriptor is stored and passed on before the version check, because moving the head
        // works through the storage.
        mDataFd = fd;
        if (mStorage) mStorage->setFd(fd);
        if (ok && mFileMeta->GetLoadSucc()) {
            // An empty data file cannot hold the ranges the meta lists, so the meta starts over.
            if (dataSize == 0 && mFileMeta->HaveValidRange()) emptyMeta();
            if (mFileMeta->GetCacheType() & 4) {
                // For files with bit 4 the version in the meta is taken over as the request, so
                // opening does not convert them.
                mRequestedEncryptVersion.store(mFileMeta->GetBoxEncryptVersoin());
            } else if (mRequestedEncryptVersion.load() != mFileMeta->GetBoxEncryptVersoin()) {
                // The storage has to exist before the flush, since the flush moves the head bytes
                // through it.
                initFileStorageLocked();
                flushNodeFileLocked();
            }
        } else if (ok && dataSize > 0) {
            // A data file without a meta: nothing in it can be trusted.
            if (ftruncate(fd, 0) != 0) setDiskError(kErrTruncate);
            mDataFileSize.store(0, std::memory_order_relaxed);
            mDiskSize = 0;
        }
    }
    // Runs after a failed open too, so the registry reflects a meta that was just emptied.
    updateFileCacheInfoLocked();
    if (ok) {
        mFileMeta->SetCacheType(mFileMeta->GetCacheType() | cacheTypeBit(mTaskType.load()));
        initFileStorageLocked();
        mState = 1;
        return 0;
    }
    // Back to closed, which is one of the two states openInternal accepts.
    mState = 3;
    countStorage(&MDLStorageStatistics::diskio_open_f_cnt);
    if (warnAllowed()) mdl_tracer_v2(this, "avmdl", "sto", "cache file open failed: %s", mFileKey ? mFileKey : "");
    return -1;
}

int MDLFileReadWriteNg::close_l() {
    std::lock_guard<std::mutex> lock(mMutex);
    closeInternal();
    return 0;
}

// Does nothing when already closing or closed, which lets the destructor, close_l and rewrite call
// it freely.
void MDLFileReadWriteNg::closeInternal() {
    if (mState == 2 || mState == 3) return;
    mState = 2;
    if (!mMemoryOnly) {
        // Comes before the descriptor is closed because the flush may still move the head bytes
        // through the storage.
        flushNodeFileLocked();
        if (mDataFd >= 0) close(mDataFd);
        mDataFd = -1;
        // The storage must forget the number: the system may give the same descriptor value to
        // another file.
        if (mStorage) mStorage->setFd(-1);
    }
    // Bytes still in the memory window are dropped, not written; checkMemCache_l is the method
    // that writes them out. With the capacity back at 0, a new window needs setInt64Value_l with
    // key 1 first.
    discardMemCache();
    mMemCacheCapacity = 0;
    mState = 3;
}

// --- reading

long MDLFileReadWriteNg::readInternal(uint8_t* dst, int64_t offset, long len, int& status) {
    // Memory-only mode is a normal case and records no error; a missing meta or storage does.
    // Callers get 0 bytes and the reason in status.
    if (mMemoryOnly || !mFileMeta || !mStorage) {
        if (!mMemoryOnly) setDiskError(!mFileMeta ? kErrNoMeta : kErrNoStorage);
        status = MDLWholeFileStorage::kNotOpen;
        return 0;
    }
    const long r = mStorage->Read(dst, offset, len, status);
    if (r <= 0) return 0;
    // When the head lives in the meta, the data file holds zeros there, so the bytes just read are
    // overlaid with the copy. Supposing a head of 1024 bytes, a read of 100 bytes at offset 1000
    // takes its first 24 bytes from the meta and keeps the other 76.
    if (mFileMeta->GetBoxEncryptVersoin() > 0 && mFileMeta->GetProtectedDataSize() == static_cast<int>(kHeadDataSize) &&
        offset < static_cast<int64_t>(kHeadDataSize)) {
        const size_t overlap = std::min<size_t>(static_cast<size_t>(r), kHeadDataSize - static_cast<size_t>(offset));
        std::memcpy(dst, mFileMeta->GetProtectedData() + offset, overlap);
    }
    if (mIoStat) mIoStat->addReadBytes(static_cast<uint64_t>(r));
    return r;
}

// Serves the start of the range from the memory window and the rest from disk. A closed object
// gives kErrClosed, whereas invalid arguments give 0.
long MDLFileReadWriteNg::read_l(uint8_t* dst, int64_t offset, long len) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mState == 2 || mState == 3) return kErrClosed;
    if (!dst || len <= 0 || offset < 0) return 0;
    long copied = 0;
    // The window counts only when the read starts inside its filled part; a read starting earlier
    // goes entirely to disk. With a window at 1000 holding 500 bytes, reading 300 at 1400 copies
    // 100 from memory and asks the disk for 200 at 1500.
    if (memCacheOpen() && mMemCacheStart <= offset && offset < mMemCacheStart + mMemCacheFilled) {
        copied = static_cast<long>(std::min<int64_t>(len, mMemCacheStart + mMemCacheFilled - offset));
        std::memcpy(dst, mMemCache.data() + (offset - mMemCacheStart), static_cast<size_t>(copied));
    }
    if (copied == len) return copied;
    int status = 0;
    return copied + readInternal(dst + copied, offset + copied, len - copied, status);
}

// Reads from the whole-content copy, not from the memory window that read_l uses, and goes to disk
// when there is no such copy.
long MDLFileReadWriteNg::readWithMemCache_l(uint8_t* dst, int64_t offset, long len) {
    std::lock_guard<std::mutex> lock(mMutex);
    const int64_t size = mFileMeta ? mFileMeta->GetOriginalFileSize() : 0;
    // A length above the original size is refused rather than shortened, so nothing can be read
    // while the size is still 0.
    if (!dst || len <= 0 || mState == 2 || mState == 3 || len > size || offset < 0) return 0;
    if (mHasWholeContent) {
        if (offset >= static_cast<int64_t>(mWholeContent.size())) return 0;
        const long n = static_cast<long>(std::min<int64_t>(len, static_cast<int64_t>(mWholeContent.size()) - offset));
        std::memcpy(dst, mWholeContent.data() + offset, static_cast<size_t>(n));
        return n;
    }
    int status = 0;
    return readInternal(dst, offset, len, status);
}

int MDLFileReadWriteNg::read_by_upload_l(const SUpReadInfo& info, SUpReadResult& result) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mState == 2 || mState == 3) return MDLWholeFileStorage::kNotOpen;
    if (mMemoryOnly || !mFileMeta) {
        if (!mFileMeta) setDiskError(kErrNoMeta);
        return MDLWholeFileStorage::kNotOpen;
    }
    if (!mStorage) {
        setDiskError(kErrNoStorage);
        return 0;
    }
    const int r = mStorage->UploadRead(info, result);
    // Only a result of 0 is counted, and then with the requested length.
    if (r == 0 && mIoStat && info.length > 0) mIoStat->addReadBytes(static_cast<uint64_t>(info.length));
    return r;
}

void MDLFileReadWriteNg::tryToLoadFileDataToMem() {
    std::lock_guard<std::mutex> lock(mMutex);
    loadWholeContentLocked();
}

// Loads the complete file into memory, if enabled and if its size is between 1 and
// kMaxMemoryBytes.
void MDLFileReadWriteNg::loadWholeContentLocked() {
    const int64_t size = mFileMeta ? mFileMeta->GetOriginalFileSize() : 0;
    if (mMemoryOnly || mWholeContentEnabled <= 0 || size < 1 || size > kMaxMemoryBytes) return;
    std::vector<uint8_t> content(static_cast<size_t>(size));
    int64_t done = 0;
    // A read may return fewer bytes than asked, so it is repeated from where the last one stopped.
    while (done < size) {
        int status = 0;
        const long n = readInternal(content.data() + done, done, static_cast<long>(size - done), status);
        if (n <= 0) break;
        done += n;
    }
    // Members are replaced only when every byte was read; a partly cached file leaves them as they
    // were.
    if (done != size) return;
    mWholeContent = std::move(content);
    mHasWholeContent = true;
}

// --- writing

long MDLFileReadWriteNg::addBuffer(const uint8_t* src, int64_t offset, int64_t len, bool nodeSaveAllowed) {
    // Common path for data going to disk. nodeSaveAllowed tells whether a successful write also
    // saves the meta; initEncryptInfo turns it off because it runs inside that save.
    if (mMemoryOnly || len <= 0) return 0;
    if (!mStorage && mFileMeta) {
        // Data can arrive before the size is known, and a storage is needed now, so an undecided
        // type becomes whole-file.
        if (mFileMeta->GetFileStorageType() == kStorageUnknown) mFileMeta->SetFileStorageType(kStorageWholeFile);
        initFileStorageLocked();
    }
    if (!mStorage) {
        setDiskError(kErrNoStorage);
        return 0;
    }
    bool eliminated = false;
    const int64_t written = mStorage->Write(src, offset, len, eliminated);
    if (written > 0) {
        if (nodeSaveAllowed) {
            flushNodeFileLocked();
        } else if (dynamic_cast<MDLBlockFileStorage*>(mStorage.get()) == nullptr) {
            // Without a flush the size counter must be raised by hand. The loop acts as an atomic
            // maximum: a failed exchange reloads size, and the loop ends once the stored value
            // covers the end of this write. Block storage is excluded because its blocks can be
            // smaller in total than the resource, so an offset does not tell the file length.
            int64_t size = mDataFileSize.load(std::memory_order_relaxed);
            while (offset + written > size &&
                   !mDataFileSize.compare_exchange_weak(size, offset + written, std::memory_order_relaxed)) {
            }
        }
        mFileMeta->SetCacheType(mFileMeta->GetCacheType() | cacheTypeBit(mTaskType.load()));
        if (mIoStat) mIoStat->addWriteBytes(static_cast<uint64_t>(written));
        updateFileCacheInfoLocked();
    }
    // The storage may have dropped older data even when it stored nothing new. The registry is
    // then refreshed here, and the flag waits for HasDateEliminate.
    if (eliminated) {
        if (written <= 0) updateFileCacheInfoLocked();
        mEliminated.store(true);
    }
    // Keeps the 64-bit count within long, which is 32 bits wide on some platforms; negative
    // results from the storage pass through.
    return static_cast<long>(std::max<int64_t>(std::min<int64_t>(written, LONG_MAX), LONG_MIN));
}

// Puts bytes in the memory window first and the remainder on disk, and only collects notices,
// which write_l sends once the lock is released.
long MDLFileReadWriteNg::writeLocked(const uint8_t* src, int64_t offset, long len, bool& completed,
                                     std::string& info, std::vector<std::pair<int, std::string>>& notices) {
    (void)info;
    long taken = 0;
    if (mMemCacheCapacity > 0 && memCacheOpen()) {
        // The smaller of the two is used because setInt64Value_l can change the capacity after the
        // window was allocated.
        const int64_t room =
            std::min<int64_t>(mMemCacheCapacity, static_cast<int64_t>(mMemCache.size())) - mMemCacheFilled;
        // Only bytes that continue the filled part are taken. With room for 100, a write of 300
        // keeps 100 in memory and sends 200 to disk at offset + 100. A write at any other position
        // goes to disk whole.
        if (room > 0 && offset == mMemCacheStart + mMemCacheFilled) {
            taken = static_cast<long>(std::min<int64_t>(len, room));
            std::memcpy(mMemCache.data() + mMemCacheFilled, src, static_cast<size_t>(taken));
            mMemCacheFilled += static_cast<int32_t>(taken);
            mMemWrittenBytes += static_cast<uint64_t>(taken);
            // A write held entirely in memory skips the space check and produces no notice.
            if (taken == len) return len;
        }
    }
    const int64_t size = mFileMeta->GetOriginalFileSize();
    // Only task type 3 checks free space, and only on every mSpaceCheckPeriod-th call. Above
    // 1048576000 bytes the next check is 1000 calls away; at or below that it is 20 calls for
    // sizes up to 2097152 bytes, else 100. Writes are refused at 524288000 bytes or less, so the
    // range between only raises the frequency.
    if (mTaskType.load() == 3) {
        ++mWriteCalls;
        if (mWriteCalls % mSpaceCheckPeriod == 0) {
            const int64_t freeBytes = mFreeSpaceQuery(mDataPath);
            bool full = false;
            if (freeBytes > 1048576000LL) {
                mSpaceCheckPeriod = 1000;
            } else {
                mSpaceCheckPeriod = size <= 2097152 ? 20 : 100;
                full = freeBytes <= 524288000LL;
            }
            // Keeps the counter below the new period. A check at call 100 that raises the period
            // to 1000 leaves 100, so the next check comes 900 calls later.
            mWriteCalls %= mSpaceCheckPeriod;
            if (full) {
                if (warnAllowed()) {
                    mdl_tracer_v2(this, "avmdl", "sto", "disk nearly full: %lld bytes free",
                                  static_cast<long long>(freeBytes));
                }
                return kErrNoSpace;
            }
        }
    }
    const long disk = addBuffer(src + taken, offset + taken, len - taken, true);
    const long written = disk > 0 ? disk : 0;
    mDiskWrittenBytes += static_cast<uint64_t>(written);
    // A storage error is returned only if memory took nothing; otherwise the caller learns how
    // many bytes were accepted.
    const long result = disk < 0 && taken == 0 ? disk : taken + written;
    if (mNotifyer) {
        const int64_t end = offset + taken + written;
        const int type = mTaskType.load();
        const bool atEnd = size > 0 && end == size;
        std::string text;
        int64_t cacheEnd = -1;
        bool built = false;
        // Builds the text at most once and only when a notice needs it. As a side effect it sets
        // cacheEnd, which the completion test below relies on.
        auto infoText = [&]() -> const std::string& {
            if (!built) {
                text = infoLocked(cacheEnd);
                built = true;
            }
            return text;
        };
        const int64_t now = steadyMs();
        // Progress is limited to one notice per interval, with the first sent at once. A write
        // that ends exactly at the known size is reported even inside the interval, through the
        // else branch.
        if (written > 0 &&
            (mLastProgressMs < 0 || now - mLastProgressMs >= mNotifyIntervalMs.load(std::memory_order_relaxed))) {
            mLastProgressMs = now;
            notices.emplace_back(type, infoText());
            // The packed value 3 << 8 | 1 is 769, which write_l splits back into what 3 and code
            // 1.
            notices.back().first = 3 << 8 | 1;
        } else if (atEnd) {
            notices.emplace_back(3 << 8 | 1, infoText());
        }
        if (type == 1 && atEnd) notices.emplace_back(52 << 8 | 2, infoText());
        // A short write is reported as what 20. Its low byte 0xFF is turned into -5000 by write_l,
        // since a negative code does not fit in eight bits.
        if (taken + written < len) notices.emplace_back(20 << 8 | 0xFF, mFileKey ? mFileKey : "");
        // Reaching the last byte is not enough: the data must run without a gap from offset 0 to
        // the size. The test needs a built text, because cacheEnd stays -1 otherwise.
        if (built && size > 0 && cacheEnd == size) {
            mFileMeta->SetDwonloadComplete(true);
            completed = true;
        }
    }
    return result;
}

// Pointers and task type are copied under the lock and used after it is released, so a receiver
// that calls back into this object does not block on mMutex.
long MDLFileReadWriteNg::write_l(const uint8_t* src, int64_t offset, long len) {
    std::vector<std::pair<int, std::string>> notices;
    MDLNotifyer* notifyer = nullptr;
    MDLStoMsgNotifyI* msgNotify = nullptr;
    bool completed = false;
    int type = 0;
    long result;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mState == 2 || mState == 3) return kErrClosed;
        if (!src || len <= 0 || offset < 0) return 0;
        if (!mFileMeta) {
            setDiskError(kErrNoMeta);
            return 0;
        }
        std::string info;
        result = writeLocked(src, offset, len, completed, info, notices);
        notifyer = mNotifyer;
        msgNotify = mMsgNotify;
        type = mTaskType.load();
    }
    // Notices carry (what << 8 | code) with code 0xFF standing for -5000.
    for (const auto& notice : notices) {
        const int what = notice.first >> 8;
        const int code = (notice.first & 0xFF) == 0xFF ? -5000 : (notice.first & 0xFF);
        MDLDeferredNotices::notify(notifyer, what, code, type, notice.second);
    }
    if (completed && msgNotify) msgNotify->onStoEvent(mFileKey, 4);
    return result;
}

// Replaces the entire content. Small content is kept in memory and marked for flushMemcache;
// larger content goes to disk at once.
long MDLFileReadWriteNg::rewrite(const uint8_t* src, int64_t len) {
    if (!src || len <= 0) return -1;
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mFileMeta) {
        setDiskError(kErrNoMeta);
        return -1;
    }
    const int64_t size = mFileMeta->GetOriginalFileSize();
    // Only a known size that differs from the new one forces a reset. If the size matches, is 0 or
    // is INT64_MAX, the existing file and meta are reused.
    if (!mMemoryOnly && size > 0 && size != INT64_MAX && size != len) {
        closeInternal();
        // Both values are saved across the reset, because they describe how the file is managed
        // rather than its content.
        const uint32_t cacheMode = mFileMeta->GetCacheMode();
        const uint32_t cacheType = mFileMeta->GetCacheType();
        // Without this the reopened file would have its head moved into the meta again;
        // encryptFile has to be called anew for that.
        mRequestedEncryptVersion.store(0);
        mFileMeta->ResetMetaFileZero();
        mFileMeta->SetCacheMode(cacheMode);
        mFileMeta->SetCacheType(cacheType);
        // The old storage was built for the old type and size. openInternal creates a new one if
        // the meta names a type, otherwise addBuffer does.
        mStorage.reset();
        // Truncates by path since closeInternal has already closed the descriptor. A missing file
        // is as good as an empty one.
        if (MDLWholeFileStorage::Truncate(dataPath(), 0) != 0 && errno != ENOENT) {
            setDiskError(kErrTruncate);
            return -1;
        }
        if (openInternal() != 0) {
            mWholeContent.clear();
            mHasWholeContent = false;
            mWholeContentDirty = false;
            return -1;
        }
    }
    mFileMeta->SetOriginalFileSize(len);
    if (mFileCache) mFileCache->SetOriginalFileSize(mFileMeta->GetOriginalFileSize());
    if (len <= kMaxMemoryBytes && mWholeContentEnabled > 0) {
        mWholeContent.assign(src, src + len);
        mHasWholeContent = true;
        // Marks content that is not on disk yet, which is what isNeedFlushIO reports.
        mWholeContentDirty = true;
        return static_cast<long>(len);
    }
    mWholeContent.clear();
    mHasWholeContent = false;
    mWholeContentDirty = false;
    return addBuffer(src, 0, len, true);
}

// Writes out what rewrite left in memory. Returns 0 when there is nothing pending.
long MDLFileReadWriteNg::flushMemcache() {
    std::lock_guard<std::mutex> lock(mMutex);
    const int64_t size = mFileMeta ? mFileMeta->GetOriginalFileSize() : 0;
    if (!mWholeContentDirty || size <= 0 || !mHasWholeContent) return 0;
    mWholeContentDirty = false;
    return addBuffer(mWholeContent.data(), 0, static_cast<int64_t>(mWholeContent.size()), true);
}

bool MDLFileReadWriteNg::isNeedFlushIO() {
    std::lock_guard<std::mutex> lock(mMutex);
    const int64_t size = mFileMeta ? mFileMeta->GetOriginalFileSize() : 0;
    return mWholeContentDirty && mHasWholeContent && !mWholeContent.empty() && size > 0;
}

// Writes the memory window to disk and frees it, but only when at most one reference remains and
// the capacity has been set to 0 or less. In any state other than open the bytes are discarded
// without a write.
void MDLFileReadWriteNg::checkMemCache_l() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mRefCount > 1) return;
    if (mMemCacheCapacity > 0 || mMemCacheFilled <= 0 || !memCacheOpen()) return;
    if (mState == 1) addBuffer(mMemCache.data(), mMemCacheStart, mMemCacheFilled, true);
    discardMemCache();
}

// Needs a positive capacity set beforehand through setInt64Value_l and no window already open. The
// capacity is then overwritten with the size actually allocated.
bool MDLFileReadWriteNg::openMemCache_l(int64_t offset, int size) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (offset < 0 || mMemCacheCapacity <= 0 || memCacheOpen()) return false;
    int64_t n = size;
    const int64_t total = mFileMeta ? mFileMeta->GetOriginalFileSize() : 0;
    // Stops the window at the end of the resource. With a total of 1000, asking for 300 at offset
    // 900 gives 100; an offset at or past the end gives no window.
    if (total > 0) n = std::min<int64_t>(n, total - offset);
    n = std::min<int64_t>(n, kMaxMemoryBytes);
    if (n <= 0) return false;
    mMemCache.assign(static_cast<size_t>(n), 0);
    mMemCacheCapacity = static_cast<int32_t>(n);
    mMemCacheStart = offset;
    mMemCacheFilled = 0;
    return true;
}

// --- queries

int64_t MDLFileReadWriteNg::cacheEndLocked(int64_t offset) {
    // Finds where contiguous data from offset ends: first the memory window, then the disk ranges
    // from there. A window filled from 0 to 500 with disk data from 500 to 800 gives 800. The
    // window is consulted only if it contains the starting offset, so one that begins where a disk
    // range ends does not extend the result.
    int64_t position = offset;
    if (offset >= 0 && memCacheOpen() && mMemCacheStart <= offset && offset < mMemCacheStart + mMemCacheFilled) {
        position = mMemCacheStart + mMemCacheFilled;
    }
    return mFileMeta ? position + mFileMeta->GetContinueLength(position) : position;
}

int64_t MDLFileReadWriteNg::queryCacheEnd(int64_t offset) {
    std::lock_guard<std::mutex> lock(mMutex);
    return cacheEndLocked(offset);
}

long MDLFileReadWriteNg::seek_l(int64_t offset, int whence) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mFileMeta) {
        setDiskError(kErrNoMeta);
        return -1;
    }
    if (mState == 2 || mState == 3) return -1;
    // Answers a size query before the offset is examined, so offset is ignored here.
    if (whence == kSeekOriginalSize) return static_cast<long>(mFileMeta->GetOriginalFileSize());
    // Refused before the sign check, so these values give -1 even with a negative offset.
    if (whence == 0x1000 || whence == 0x2000 || whence == 0x4000) return -1;
    if (offset < 0) return -22;
    switch (whence) {
    case kSeekCached:
        // Succeeds only if data is on disk at that offset; the memory window is not considered.
        return mFileMeta->GetContinueLength(offset) > 0 ? static_cast<long>(offset) : -1;
    case kSeekOffset:
        return static_cast<long>(offset);
    case kSeekCacheEnd:
        return static_cast<long>(cacheEndLocked(offset));
    case kSeekNextRange:
        return static_cast<long>(mFileMeta->GetNextUnConnRangePos(offset));
    default:
        return -1;
    }
}

int MDLFileReadWriteNg::isCacheCompleted() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mFileMeta || mDataFd < 0) return 0;
    const int64_t cacheEnd = cacheEndLocked(0);
    // Any range starting beyond the contiguous end means a gap, reported as -1. With ranges 0 to
    // 400 and 600 to 1000, the end is 400 and the node at 600 triggers it. Without gaps the result
    // is 1 when the end equals a known size, else 0.
    for (const MDLRangeNode* node = mFileMeta->ranges().head(); node; node = node->next) {
        if (node->offset > cacheEnd) return -1;
    }
    const int64_t size = mFileMeta->GetOriginalFileSize();
    return size > 0 && cacheEnd == size ? 1 : 0;
}

// Returns the text "cacheEnd,size,key,path", for example "4096,10000,k,/d/k", preferring the
// registry's ready-made text when that is enabled and not empty.
std::string MDLFileReadWriteNg::infoLocked(int64_t& cacheEnd) {
    if (mQuickCacheInfo && mFileCache) {
        int64_t end = 0;
        std::string text = mFileCache->GetCacheInfoStr(end);
        if (!text.empty()) {
            cacheEnd = end;
            return text;
        }
    }
    // A closed object has no meaningful end, so -1 stands in for it.
    cacheEnd = (mState == 2 || mState == 3) ? -1 : cacheEndLocked(0);
    MDLConfigCenter& config = storageConfig();
    if (config.sto_fix_cache_size_miss.get() == 2 && config.sto_fix_cinfo_dead_lock.get() == 0) {
        cacheEnd += getBufferedSize(mFileKey, cacheEnd);
    }
    // Two 64-bit numbers of up to 20 characters, two commas and the terminator need 43 bytes, so
    // the text always fits.
    char head[64];
    snprintf(head, sizeof(head), "%lld,%lld,", static_cast<long long>(cacheEnd),
             static_cast<long long>(mFileMeta ? mFileMeta->GetOriginalFileSize() : 0));
    return std::string(head) + (mFileKey ? mFileKey : "") + "," + dataPath();
}

char* MDLFileReadWriteNg::getInfo(int64_t& cacheEnd) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The caller owns the returned buffer and must free it with delete[].
    return dupText(infoLocked(cacheEnd));
}

char* MDLFileReadWriteNg::getInfo_l() {
    int64_t cacheEnd = 0;
    return getInfo(cacheEnd);
}

int MDLFileReadWriteNg::tryToNotifyIfCacheEnd_l(int code, char* info) {
    // Takes ownership of info, which must come from new[], and frees it on each return path.
    std::unique_ptr<char[]> owned(info);
    std::string text;
    MDLNotifyer* notifyer;
    int type;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Without a supplied text the notice is sent only if the file is open and complete,
        // otherwise -1 is returned. A supplied text is sent without that check.
        if (!info) {
            const int64_t size = mFileMeta ? mFileMeta->GetOriginalFileSize() : 0;
            if (!(size > 0 && mState != 2 && mState != 3 && cacheEndLocked(0) >= size)) return -1;
            int64_t cacheEnd = 0;
            text = infoLocked(cacheEnd);
        } else {
            text = info;
        }
        notifyer = mNotifyer;
        type = mTaskType.load();
    }
    // Sent after the lock is released, for the same reason as in write_l.
    if (notifyer) MDLDeferredNotices::notify(notifyer, 3, code, type, text);
    return 0;
}

void MDLFileReadWriteNg::setOriginalFileSize(int64_t size) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mFileMeta) return;
    mFileMeta->SetOriginalFileSize(size);
    if (mFileCache) mFileCache->SetOriginalFileSize(mFileMeta->GetOriginalFileSize());
    // The first positive size is what allows a storage type to be chosen. A type already set is
    // kept, even if the size changes later.
    if (!mStorage && mFileMeta->GetFileStorageType() == kStorageUnknown && size > 0) {
        chooseStorageType(size);
        initFileStorageLocked();
    }
}

int64_t MDLFileReadWriteNg::getOriginalFileSize() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFileMeta ? mFileMeta->GetOriginalFileSize() : 0;
}

void MDLFileReadWriteNg::setCacheFileMode(DeleteCacheFileMode mode) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mFileMeta) return;
    // Only the low four bits of the mode are kept.
    mFileMeta->SetCacheMode(static_cast<uint32_t>(mode) & 0xF);
    if (!mMemoryOnly) mFileMeta->SaveToDisk();
}

DeleteCacheFileMode MDLFileReadWriteNg::getCacheFileMode() {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<DeleteCacheFileMode>(mFileMeta ? mFileMeta->GetCacheMode() : 0);
}

int MDLFileReadWriteNg::getFileCacheType() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFileMeta ? static_cast<int>(mFileMeta->GetCacheType()) : 0;
}

int MDLFileReadWriteNg::getIntValue_l(int key) {
    // The requested version is atomic and is read without the lock; key 0 gives the version in
    // force, which may still differ while the head is not fully cached.
    if (key == 2) return mRequestedEncryptVersion.load();
    if (key != 0) return -1;
    std::lock_guard<std::mutex> lock(mMutex);
    return mFileMeta ? mFileMeta->GetBoxEncryptVersoin() : 0;
}

void MDLFileReadWriteNg::setInt64Value_l(int key, int64_t value) {
    if (key != 1) return;
    std::lock_guard<std::mutex> lock(mMutex);
    // Clamped so that large values do not wrap when narrowed. An existing window is not resized;
    // writeLocked takes the smaller of both sizes.
    mMemCacheCapacity = static_cast<int32_t>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, value)));
}

void MDLFileReadWriteNg::release() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Only lowers the count; checkMemCache_l looks at it later, and nothing is freed here.
    --mRefCount;
}

long MDLFileReadWriteNg::copyTo(const char* path) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The lock covers just this check and is released before the base class runs, so that code
        // is free to take mMutex. Other storage types return -4.
        if (!mFileMeta || mFileMeta->GetFileStorageType() != kStorageWholeFile) return -4;
    }
    return MDLFileReadWrite::copyTo(path);
}

long MDLFileReadWriteNg::getCacheFileSize() {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<long>(MDLWholeFileStorage::GetFileSize(dataPath()));
}

void MDLFileReadWriteNg::decryptFile() {
    std::lock_guard<std::mutex> lock(mMutex);
    // The change happens inside the flush, where initEncryptInfo writes the head back to the data
    // file.
    mRequestedEncryptVersion.store(0);
    flushNodeFileLocked();
}

void MDLFileReadWriteNg::encryptFile(int version) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Takes effect in this flush if the head is already cached, otherwise in a later one.
    mRequestedEncryptVersion.store(version);
    flushNodeFileLocked();
}

int MDLFileReadWriteNg::GetDiskStoInfo(int64_t& holeBytes, int64_t& end) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mFileMeta || mFileMeta->GetDiskStoInfo(dataPath(), holeBytes, end) != 0) return -1;
    // The registry is updated only after the query succeeded, so a failure leaves its old numbers.
    if (mFileCache) mFileCache->UpdateDiskEmptyHoleInfo(holeBytes, end);
    return 0;
}

int MDLFileReadWriteNg::queryDiskRanges(std::vector<MDLPairValue>& out) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFileMeta ? mFileMeta->queryDiskRanges(out) : -1;
}

void MDLFileReadWriteNg::UpdateFileCacheInfo() {
    std::lock_guard<std::mutex> lock(mMutex);
    updateFileCacheInfoLocked();
}

// Pushes the contiguous end, the size and the ranges to the registry entry, if there is one. The
// callback runs with mMutex held and must not call a public method of this object.
void MDLFileReadWriteNg::updateFileCacheInfoLocked() {
    if (!mFileCache || !mFileMeta) return;
    mFileCache->setCacheEnd(cacheEndLocked(0));
    mFileCache->SetOriginalFileSize(mFileMeta->GetOriginalFileSize());
    mFileCache->updateRanges([this](std::vector<MDLPairValue>& ranges) { mFileMeta->AdjustRanges(ranges); });
}

// --- meta setters

void MDLFileReadWriteNg::SetBlockCrc(uint32_t count, const uint32_t* crcs) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mFileMeta) return;
    mFileMeta->SetBlockCrc(count, crcs);
    // Saves the meta directly instead of through flushNodeFileLocked, so no head bytes are moved
    // and the size counters stay as they are. The setters below do the same.
    if (!mMemoryOnly) mFileMeta->SaveToDisk();
}

void MDLFileReadWriteNg::SetFid(const uint8_t* fid, uint32_t length) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mFileMeta) return;
    mFileMeta->SetFid(fid, length);
    if (!mMemoryOnly) mFileMeta->SaveToDisk();
}

void MDLFileReadWriteNg::SetRc(std::string& rc) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mFileMeta) return;
    mFileMeta->SetRc(rc);
    if (!mMemoryOnly) mFileMeta->SaveToDisk();
}

void MDLFileReadWriteNg::SetTag(int tag) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mFileMeta) return;
    mFileMeta->SetTag(static_cast<StorageTagType>(tag));
    if (!mMemoryOnly) mFileMeta->SaveToDisk();
}

void MDLFileReadWriteNg::SetFileType(uint8_t type) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Changes the meta in memory only; the value reaches disk with the next save.
    if (mFileMeta) mFileMeta->SetFileType(type);
}

void MDLFileReadWriteNg::UpdateReadPos(int64_t position) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStorage) mStorage->UpdateReadPos(position);
}

// Reading the flag clears it, so evictions since the last call are reported once. The exchange is
// atomic and needs no lock.
bool MDLFileReadWriteNg::HasDateEliminate() { return mEliminated.exchange(false); }

void MDLFileReadWriteNg::GetEliminateEndRange(MDLPairValue& range) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Leaves range untouched unless the file is open, so callers should initialise it.
    if (mState != 1 || !mStorage) return;
    range.first = mStorage->eliminateStart();
    range.second = mStorage->eliminateEnd();
}

// --- removal and moving

int MDLFileReadWriteNg::remove_l(bool unlinkMode, bool /*ignored*/, bool dropRegistryEntry) {
    MDLStoMsgNotifyI* msgNotify;
    int result = -1;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A plain removal requires a closed file, while unlink mode is accepted in any state.
        if (!unlinkMode && mState != 3) return -1;
        if (!mFileMeta) {
            setDiskError(kErrNoMeta);
            return -1;
        }
        mRemoved.store(1, std::memory_order_relaxed);
        const std::string path = dataPath();
        if (!path.empty()) {
            // A repeated unlink reports success without touching the path, where another file may
            // have been created since.
            if (unlinkMode && mUnlinked) {
                result = 0;
            } else {
                result = unlinkMode ? MDLWholeFileStorage::UnlinkFile(path) : MDLWholeFileStorage::RemoveFile(path);
                if (result != 0) {
                    setDiskError(kErrRemove);
                } else if (mStorageStat) {
                    mStorageStat->IncreaseDeleteFile(mCacheDirIndex.load(std::memory_order_relaxed));
                }
            }
            // The registry entry is dropped even if removing the data file failed.
            if (dropRegistryEntry && mFileKey && mFileCacheMgr) mFileCacheMgr->DelFileCache(mFileKey, path.c_str());
        }
        // The meta file is handled in either case. Its failure is recorded with setMetaError and
        // does not change the result, which speaks for the data file alone.
        const int metaResult = unlinkMode ? mFileMeta->UnLinkFile() : mFileMeta->RemoveFile();
        if (metaResult != 0) setMetaError(kErrRemove);
        if (unlinkMode) mUnlinked = true;
        msgNotify = mMsgNotify;
    }
    // Sent after the lock is released, so the receiver may call back into this object.
    if (msgNotify) msgNotify->onStoEvent(mFileKey, 2);
    return result;
}

// The result reports only whether the meta was renamed. The stored paths switch to the new name
// either way.
bool MDLFileReadWriteNg::rename_l(const char* newDataPath) {
    if (!newDataPath || !*newDataPath) return false;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mDataPath) MDLWholeFileStorage::ReName(mDataPath, newDataPath);
    const bool ok = mFileMeta && mFileMeta->ReName(newDataPath) == 0;
    delete[] mDataPath;
    delete[] mNodePath;
    mDataPath = dupText(newDataPath);
    mNodePath = getNodeFilePath(newDataPath);
    return ok;
}

// Moves the open data file to another directory under the same file name: "/a/x" with newDir "/b"
// becomes "/b/x". The descriptor is closed for the move and reopened afterwards, at the old path
// if the rename failed.
int MDLFileReadWriteNg::TryChangePath(const std::string& newDir, int dirIndex) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (newDir.empty() || !mFileMeta || !mDataPath) return -1;
    const std::string oldPath = dataPath();
    const size_t slash = oldPath.rfind('/');
    if (slash == std::string::npos) return -1;
    const std::string newPath = newDir + (newDir.back() == '/' ? "" : "/") + oldPath.substr(slash + 1);
    struct stat st;
    // An existing target is refused because a rename would replace it; lstat makes a dangling link
    // count as existing too. The file must also be open.
    if (lstat(newPath.c_str(), &st) == 0 || mDataFd < 0) return -1;
    close(mDataFd);
    mDataFd = -1;
    // Used when the file cannot be reopened at either place: the storage gets -1 and the meta
    // drops its ranges and its own file, so no data is claimed that cannot be read.
    auto lose = [&]() {
        mDataFd = -1;
        if (mStorage) mStorage->setFd(-1);
        mFileMeta->ResetRangeInfo();
        mFileMeta->RemoveFile();
    };
    int result = -1;
    if (MDLWholeFileStorage::ReName(oldPath, newPath) != 0) {
        const int fd = MDLWholeFileStorage::OpenFile(oldPath);
        if (fd < 0) {
            lose();
        } else {
            mDataFd = fd;
            if (mStorage) mStorage->setFd(fd);
        }
    } else {
        // Paths change only after the rename succeeded, so a failed move keeps pointing at the old
        // file.
        delete[] mDataPath;
        delete[] mNodePath;
        mDataPath = dupText(newPath);
        mNodePath = getNodeFilePath(newPath.c_str());
        const int fd = MDLWholeFileStorage::OpenFile(newPath);
        if (fd < 0) {
            lose();
        } else {
            mDataFd = fd;
            if (mStorage) mStorage->setFd(fd);
            // If the meta file cannot follow, it is removed rather than left describing a path
            // without data. The move still counts as done.
            if (mFileMeta->ReName(newPath) != 0) mFileMeta->RemoveFile();
            result = 0;
        }
    }
    mCacheDirIndex.store(dirIndex, std::memory_order_relaxed);
    return result;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
