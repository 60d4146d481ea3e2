/*
 * Keeps one task's bytes in a memory buffer and, where a cache file is in use, in that file, and
 * serves sequential reads from whichever covers the read position. init obtains the file and maps
 * its holes, startDownload creates the buffer and points it at a range, writeAt appends to it and
 * copies the taken bytes to the file, and readAt picks its source from the hole map. A play task
 * with a non-block range gets a file window, a buffer that writes the file itself, so that buffer
 * is given back before its file. One mutex guards the state, and listener calls are collected in a
 * Pending record and made after it is released.
 */
#include "loader/storage/holder/MDLStorageHolderLegacyV3.h"

#include <algorithm>

#include "loader/core/MDLLog.h"
#include "loader/core/MDLTaskConfig.h"
#include "loader/core/MDLTaskLog.h"
#include "loader/storage/MDLStorageComponents.h"
#include "loader/storage/file/MDLFileReadWrite.h"
#include "loader/storage/file/MDLStorageConfig.h"
#include "loader/storage/filemanager/MDLFileManager.h"
#include "loader/storage/holder/MDLRingBuffer.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

using namespace legacyholder;

namespace {
// Serves as the ring size when neither a pool nor a positive setting exists, as the dummy buffer's
// size, and as the free room reported by queryStorageStateI.
constexpr int64_t kOneMiB = 1048576;
} // namespace

MDLStorageHolderLegacyV3::MDLStorageHolderLegacyV3(MDLFileManager* fileManager, MDLRingBufferPool* pool)
    : mFileManager(fileManager ? fileManager : processFileManager()), mPool(pool ? pool : getRingBufferPool()) {
    const int kb = storageConfig().cfg_legacy_buffer_size.get();
    // A setting of zero or less falls back to 8192 KB, which is 8 MiB; setNonBlockRange applies
    // the same rule.
    mNonBlockKb = kb > 0 ? kb : 8192;
}

// The buffer goes before the file because a file window writes through that file. After release()
// both pointers are already null, and releaseFileLocked then returns at once.
MDLStorageHolderLegacyV3::~MDLStorageHolderLegacyV3() {
    std::lock_guard<std::mutex> lock(mMutex);
    giveBackBuffer(mBuffer.exchange(nullptr), mPool);
    releaseFileLocked();
}

// Called with mMutex held, as it reads the key and path. The result is null without a key or a
// file manager, so callers must test it; an empty path is passed on as null.
MDLFileReadWrite* MDLStorageHolderLegacyV3::obtainFile(bool create) {
    if (mFileKey.empty() || !mFileManager) return nullptr;
    return mFileManager->getFileReadWrite(mFileKey.c_str(), mFilePath.empty() ? nullptr : mFilePath.c_str(),
                                          mTaskType.load(), create, mEncryptVersion, 0);
}

// Works in two locked steps because trySyncCacheState takes the same non-recursive mutex in
// between.
void MDLStorageHolderLegacyV3::init(const MDLTaskConfig& config) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFileKey = config.fileKey;
        mFilePath = config.filePath;
        mTaskType = config.requestPriority;
        mEncryptVersion = config.encryptVersion;
        if (!config.fileKey.empty()) {
            const bool useCache = isUseMdlFileCache(config);
            // A task that does not use the cache still asks for a file, but with create false.
            // mNoFileCache then keeps writeAt from copying ring bytes to it, while readAt may
            // still read what it holds.
            mFile = obtainFile(useCache);
            if (mLog && mFile) mLog->cache_type = mFile->getFileCacheType();
            if (!useCache) mNoFileCache = true;
        }
        mHoleScanStart = config.off;
        mReadOff = config.off;
        mCacheLimit = config.cacheSize;
        // A positive cache limit turns the non-block range off, so allocBufferLocked picks a plain
        // ring and writeAt can cut file writes at the limit.
        mNonBlockSet = config.cacheSize > 0 ? 0 : config.centerPlayOption;
        mNoMemBuffer = config.requestPriority == 2 || config.requestPriority == 3;
        mSyncDynamic = storageConfig().sto_sync_cache_state.get();
        mWaitDownload = storageConfig().sto_disk_no_data_wait_download.get();
    }
    trySyncCacheState();
    std::lock_guard<std::mutex> lock(mMutex);
    if (mFile) mFile->UpdateReadPos(mReadOff);
}

// May come before or after init: whichever runs second finds both the log and the file and records
// the cache type.
void MDLStorageHolderLegacyV3::setLog(std::shared_ptr<MDLTaskLog> log) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLog = std::move(log);
    if (!mLog) return;
    mLog->storage_mod = 0;
    if (mFile) mLog->cache_type = mFile->getFileCacheType();
}

// Called with mMutex held and no buffer present, since the stored pointer is simply overwritten.
// The kind chosen here stays until the buffer is given back; later changes to the non-block
// settings do not convert it.
void MDLStorageHolderLegacyV3::allocBufferLocked() {
    MDLBuffer* buffer;
    if (mTaskType.load() == 1) {
        const int ringKb = storageConfig().cfg_mem_buffer_kb.get();
        // The window needs a file to write to, so without one even a non-block task gets the plain
        // ring.
        if (mNonBlockSet.load() && mFile) {
            MDLFileRingBuffer* window = new MDLFileRingBuffer(0, 0, storageConfig().file_buffer_err_check.get(),
                                                              MDLBuffer::kModeStore);
            window->init(mFile, mPool, mNonBlockKb.load(), ringKb);
            buffer = window;
        } else {
            buffer = mPool ? mPool->getRingBuffer(ringKb)
                           : new MDLRingBuffer(ringKb > 0 ? static_cast<unsigned long>(ringKb) * 1024 : kOneMiB, 0);
        }
        // The buffer starts closed, so startDownload resets it to the start of its range before
        // the first write.
        buffer->close();
        buffer->setMode(MDLBuffer::kModeStore);
    } else {
        buffer = new MDLDummyRingBuffer(kOneMiB, 0);
    }
    mBuffer = buffer;
    if (mLog) {
        mLog->memBufCapacity = static_cast<int32_t>(buffer->getCapacity());
        mLog->memBufFill = 0;
    }
}

// The end is exclusive, and zero or less leaves the range open: writeAt and readAt then skip their
// end checks.
void MDLStorageHolderLegacyV3::startDownload(long long start, long long end) {
    std::lock_guard<std::mutex> lock(mMutex);
    mdl_tracer_v2(this, "avmdl", "sto", "cur download: %lld, %lld, mWriteOff: %lld, pre: %lld, %lld", start, end,
                  static_cast<long long>(mWriteOff), static_cast<long long>(mDownOff),
                  static_cast<long long>(mDownEndOff));
    if (!mBuffer.load()) allocBufferLocked();
    MDLBuffer* buffer = mBuffer.load();
    // A range that starts where the last one ended extends it. After 0 to 1000, a start of 1000
    // with end 2000 keeps mDownOff at 0 and carries mWriteOff on; any other start begins a new
    // range with both set to it.
    if (start != mDownEndOff) {
        mWriteOff = start;
        mDownOff = start;
    }
    mDownEndOff = end;
    // An open buffer whose write offset already equals start keeps its unread bytes. In every
    // other case it restarts at start, because writeAt accepts data at the buffer's write offset
    // only.
    if (!(buffer->available() && start == buffer->getWriteOff())) buffer->reset(static_cast<unsigned long long>(start));
    mDownloading = true;
}

// Leaves the buffer and the range as they are, so buffered bytes can still be read. Once they run
// out, an empty memory read is reported as exhausted.
void MDLStorageHolderLegacyV3::stopDownload() {
    std::lock_guard<std::mutex> lock(mMutex);
    mDownloading = false;
}

// Returns the bytes the buffer took, which may be fewer than len when it is full; the caller
// offers the rest again at the next offset. The result is -1 when there is no buffer, when off
// lies outside the current range, or when off is not the buffer's write offset.
int MDLStorageHolderLegacyV3::writeAt(unsigned char* buf, unsigned long len, long long off) {
    Pending pending;
    int result;
    {
        // Declared before the lock so that it is destroyed after it: notices raised by the file
        // write go out with the mutex free. readAt, dropCachedResource and tryNotifyCacheEnd
        // depend on the same order.
        MDLDeferredNotices deferred;
        std::lock_guard<std::mutex> lock(mMutex);
        MDLBuffer* buffer = mBuffer.load();
        // With a range of 0 to 1000, offset 999 is accepted and 1000 is refused.
        if (!buffer || off < mDownOff || (mDownEndOff > 0 && off >= mDownEndOff)) {
            mdl_tracer_v2(this, "avmdl", "sto", "data overflow, off: %lld, downOff: %lld, downEndOff: %lld", off,
                          static_cast<long long>(mDownOff), static_cast<long long>(mDownEndOff));
            return -1;
        }
        if (off != buffer->getWriteOff()) return -1;
        const int64_t total = static_cast<int64_t>(len);
        int64_t n = 0;
        // One write may take less than it was offered, so the loop goes on until all bytes are in,
        // no room is left, or a write takes nothing.
        for (;;) {
            const int64_t chunk = std::min<int64_t>(buffer->getFreeSize(), total - n);
            if (chunk <= 0) break;
            const int64_t taken = buffer->write(buf + n, static_cast<unsigned long>(chunk));
            if (taken <= 0) break;
            n += taken;
        }
        // A file window wrote the file itself.
        if (buffer->type() != MDLBuffer::kFileRing && mFile && n > 0 && !mFileDisabled.load() &&
            !mNoFileCache.load()) {
            // Counts the bytes the buffer took, not len: the rest will be offered again and reach
            // the file then.
            int64_t fileLen = n;
            // With a limit of 1000, 200 bytes at offset 900 put 100 in the file, and a write at
            // 1000 or beyond puts none there.
            if (mCacheLimit > 0) fileLen = off >= mCacheLimit ? 0 : std::min<int64_t>(fileLen, mCacheLimit - off);
            if (fileLen > 0) {
                const long written = mFile->write_l(buf, off, static_cast<long>(fileLen));
                if (written > 0) mFileWriteBytes += written;
                // A negative result counts as nothing written, so the position passed on never
                // falls below off.
                syncCacheStateDynamicLocked(off + std::max<long>(written, 0));
                const int type = mTaskType.load();
                // A short file write is reported for task types 2 and 3, which have no ring to
                // read the bytes back from. The return value still counts what the buffer took.
                if (written < fileLen && (type == 2 || type == 3)) {
                    pending.error = true;
                    pending.errorKind = 1;
                    pending.errorValue = written;
                    pending.errorOff = off;
                }
            }
        }
        if (mLog) mLog->memBufFill = static_cast<int32_t>(buffer->getSize());
        mWriteOff += n;
        result = static_cast<int>(n);
    }
    // Made outside the locked block, because a listener that calls back into the holder would
    // otherwise block on its own mutex.
    notify(pending);
    return result;
}

// Reads are strictly sequential: an offset other than mReadOff yields 0 without any notice, and
// only seek can move the position elsewhere. Failures reach the listener as cacheError while the
// caller sees 0; with no listener, a buffer's kErrNotReadable is returned as it is.
int MDLStorageHolderLegacyV3::readAt(unsigned char* buf, unsigned long len, long long off) {
    Pending pending;
    int64_t result = 0;
    {
        MDLDeferredNotices deferred;
        std::lock_guard<std::mutex> lock(mMutex);
        if (off != mReadOff) return 0;
        MDLBuffer* buffer = mBuffer.load();
        MDLStorageListener* listener = mListener.load();
        // An unknown hole map counts as not cached, so the buffer is used if there is one.
        const bool cachedInFile = mHoles.known() && !mHoles.inHole(off);
        bool fromFile;
        // With the wait setting on, a position that is not cached and has no buffer yet returns 0
        // quietly. With it off, the same read tries the file and may end in an error notice.
        if (mWaitDownload > 0) {
            fromFile = cachedInFile;
            if (!fromFile && !buffer) return 0;
        } else {
            fromFile = !buffer || cachedInFile;
        }
        bool memoryRead = false;
        bool fullBefore = false;
        bool stop = false;
        bool notYet = false;
        if (fromFile) {
            int64_t n = static_cast<int64_t>(len);
            if (buffer && buffer->available()) {
                const int64_t bufferRead = buffer->getReadOff();
                // Stops the file read where the buffer's data begins. With off 100, 500 bytes
                // wanted and the buffer's read offset at 300, 200 bytes come from the file and the
                // next read starts at 300, in step with the buffer.
                if (off < bufferRead && bufferRead <= off + n) n = bufferRead - off;
            }
            if (mFile) {
                result = mFile->read_l(buf, off, static_cast<long>(n));
                if (result > 0) {
                    mFileReadBytes += result;
                    if (mLog) mLog->consum_size_cache += result;
                }
                if (result == 0 && !buffer && !cachedInFile && !fileClaims(mFile, off)) {
                    notYet = true; // before the first range: nothing is missing yet
                } else if (result <= 0 && listener) {
                    pending.error = true;
                    pending.errorValue = result;
                    pending.errorOff = off;
                }
            }
            if (result < 0) result = 0;
        } else {
            memoryRead = true;
            if (buffer->available()) {
                // The buffer has a read position of its own. If it differs from the task's, its
                // bytes belong to another offset, so nothing is read and stop keeps the read
                // position and the exhausted and update notices untouched.
                if (off != buffer->getReadOff()) {
                    stop = true;
                    if (listener) {
                        mdl_tracer_v2(this, "avmdl", "sto", "sto error, buffer off: %lld, read off: %lld",
                                      static_cast<long long>(buffer->getReadOff()), off);
                        pending.error = true;
                        pending.errorOff = off;
                    }
                } else {
                    // Must be taken before the read, which frees room: a buffer that was full may
                    // have a writer waiting, and bufferUpdate tells it to go on.
                    fullBefore = buffer->getFreeSize() == 0;
                    result = buffer->readWithFlush(buf, len);
                    if (result == MDLFileRingBuffer::kErrNotReadable) {
                        // Data below the write offset could not be read.
                        if (!listener) return static_cast<int>(MDLFileRingBuffer::kErrNotReadable);
                        pending.error = true;
                        pending.errorValue = MDLFileRingBuffer::kErrNotReadable;
                        pending.errorOff = off;
                        result = 0;
                    }
                    if (result < 0) result = 0;
                    if (result > 0 && mLog) {
                        mLog->consum_size_net += result;
                        mLog->memBufFill = static_cast<int32_t>(buffer->getSize());
                    }
                    // The range is used up, for example with end 1000 after 100 bytes at offset
                    // 900. Closing the buffer makes the next startDownload reset it.
                    if (mDownEndOff > 0 && off + result >= mDownEndOff) buffer->close();
                }
            }
        }
        if (!stop) {
            // Exhausted means either that this read reached the end of the range or that it found
            // nothing in memory, or nothing yet, while no download runs. An empty read during a
            // download is just a wait for data.
            pending.exhausted = (mDownEndOff > 0 && off + result >= mDownEndOff) ||
                                ((memoryRead || notYet) && !mDownloading.load() && result == 0);
            pending.update = memoryRead && fullBefore && result > 0;
            if (result > 0) mReadOff += result;
            mHoles.advance(mReadOff);
            if (mLog) mLog->diskEnd = mHoles.nextHoleStart(mSyncedSize);
            if (mFile) mFile->UpdateReadPos(mReadOff);
            pending.updateBytes = result;
            pending.updateWriteOff = mWriteOff;
        }
    }
    notify(pending);
    return static_cast<int>(result);
}

// Must be called with mMutex released. The listener is loaded here, so one that was cleared since
// the record was filled gets no call.
void MDLStorageHolderLegacyV3::notify(const Pending& pending) {
    MDLStorageListener* listener = mListener.load();
    if (!listener) return;
    if (pending.error) listener->cacheError(pending.errorKind, pending.errorValue, pending.errorOff);
    if (pending.exhausted) listener->bufferExhausted();
    // Passes the size in whole KB and in bytes: 1536 bytes give 1 and 1536.
    if (pending.update) listener->bufferUpdate(pending.updateBytes / 1024, pending.updateBytes, pending.updateWriteOff);
}

// Moves the counts into the log and zeroes them, so the calls from seek and release never add the
// same bytes twice. Without a log the counts are dropped.
void MDLStorageHolderLegacyV3::flushStatsLocked() {
    if (mLog) {
        mLog->io_read_size += mFileReadBytes;
        mLog->io_write_size += mFileWriteBytes;
    }
    mFileReadBytes = mFileWriteBytes = 0;
}

// A nonzero reset ends the current range and closes the buffer; zero keeps the download going and
// fits the buffer to the new position.
void MDLStorageHolderLegacyV3::seek(long long off, int reset) {
    Pending pending;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        flushStatsLocked();
        mReadOff = off;
        // Set before the sync below, which rebuilds the hole map from this offset.
        mHoleScanStart = off;
        syncCacheStateLocked();
        MDLBuffer* buffer = mBuffer.load();
        mdl_tracer_v2(this, "avmdl", "sto", "seek storage: [%lld, %lld], reset: %d. available:%d",
                      buffer ? static_cast<long long>(buffer->getReadOff()) : -1LL,
                      buffer ? static_cast<long long>(buffer->getWriteOff()) : -1LL, reset,
                      buffer ? static_cast<int>(buffer->available()) : -1);
        if (reset) {
            if (buffer) buffer->close();
            // Clearing the range makes the next startDownload with a real offset begin a new one
            // instead of extending the old.
            mWriteOff = mDownOff = mDownEndOff = -1;
            mDownloading = false;
        } else if (buffer && buffer->available()) {
            const int64_t bufferRead = buffer->getReadOff();
            // A seek forward drops the bytes it skips: with the buffer's read offset at 1000 and
            // off at 3000, 2000 bytes go. If the buffer was full, a writer may be waiting, so the
            // room is announced.
            if (bufferRead < off) {
                const bool fullBefore = buffer->getFreeSize() == 0;
                buffer->flushReadOff(static_cast<unsigned long>(off - bufferRead));
                if (fullBefore) {
                    pending.update = true;
                    pending.updateBytes = buffer->getFreeSize();
                    pending.updateWriteOff = buffer->getWriteOff();
                }
            } else if (off < bufferRead) {
                mDownOff = bufferRead;
            }
        }
        if (mFile) mFile->UpdateReadPos(mReadOff);
    }
    notify(pending);
}

int64_t MDLStorageHolderLegacyV3::queryStorageStateI(MDLStorageStateKey key, const char*) {
    MDLBuffer* buffer = mBuffer.load();
    switch (key) {
    // Answers all or nothing: 1 MiB for task types 2 and 3 or without an open buffer, 0 while a
    // download runs, and after it 1 MiB only once the buffer is drained. It is not the buffer's
    // real free room.
    case kStoStateFreeSize: {
        const int type = mTaskType.load();
        if (type == 2 || type == 3 || !buffer || !buffer->available()) return kOneMiB;
        if (mDownloading.load()) return 0;
        return buffer->getReadOff() == buffer->getWriteOff() ? kOneMiB : 0;
    }
    case kStoStateBufferedSize:
        return buffer ? buffer->getSize() : -1;
    case kStoStateCapacity:
        // Reports the non-block range instead of the buffer's own size: 8192 KB gives 8388608
        // bytes.
        if (mNonBlockSet.load()) return static_cast<int64_t>(mNonBlockKb.load()) * 1024;
        return buffer ? buffer->getCapacity() : -1;
    case kStoStateWriteOff:
        return buffer && buffer->available() ? buffer->getWriteOff() : -1;
    case kStoStateFileSize: {
        // This query alone takes the mutex, because mFile is a plain pointer while the other
        // answers start from atomics.
        std::lock_guard<std::mutex> lock(mMutex);
        return mFile ? mFile->getOriginalFileSize() : -1;
    }
    default:
        return -1;
    }
}

// A file without a known size adopts this one. A different known size means the cached bytes
// belong to other content, so the file is removed and released; the holder then has none until
// enableFileCache obtains one.
void MDLStorageHolderLegacyV3::setResourceSize(long long size) {
    bool resync = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (size > 0 && mFile) {
            const int64_t known = mFile->getOriginalFileSize();
            if (known < 1) {
                mFile->setOriginalFileSize(size);
            } else if (known != size) {
                mdl_tracer_v2(this, "avmdl", "sto", "file size has changed, from: %lld, to: %lld",
                              static_cast<long long>(known), size);
                MDLBuffer* buffer = mBuffer.load();
                if (buffer && buffer->type() == MDLBuffer::kFileRing) {
                    // The window writes the file: it goes with it.
                    giveBackBuffer(mBuffer.exchange(nullptr), mPool);
                }
                mFile->close_l();
                mFile->remove_l(false, true, true);
                releaseFileLocked();
                // syncCacheStateLocked keeps a positive mSyncedSize and copies it to
                // mResourceSize, so without this line the old size would come back.
                mSyncedSize = size;
                resync = true;
            }
        }
        mResourceSize = size;
    }
    // Waits until the lock is gone, because trySyncCacheState takes it again.
    if (resync) trySyncCacheState();
}

int64_t MDLStorageHolderLegacyV3::findNextEmptyPosition(long long off) { return nextEmptyPosition(mFile, off); }

MDLPairValue MDLStorageHolderLegacyV3::findNextHoleFrom(long long off) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHoles.findFrom(off, mSyncedSize);
}

char* MDLStorageHolderLegacyV3::queryResourceInfo(int what) {
    if (what != 0) return nullptr;
    std::lock_guard<std::mutex> lock(mMutex);
    return mFile ? toMalloc(mFile->getInfo_l()) : nullptr;
}

void MDLStorageHolderLegacyV3::trySyncCacheState() {
    std::lock_guard<std::mutex> lock(mMutex);
    syncCacheStateLocked();
}

// Rebuilds the hole map from mHoleScanStart. The map is cleared first, so with the file disabled
// or the size unknown it stays unknown and readAt prefers the buffer.
void MDLStorageHolderLegacyV3::syncCacheStateLocked() {
    mHoles.reset();
    if (mFileDisabled.load()) return;
    // The size is taken from the file once and then kept; code that changes or drops the content
    // must set mSyncedSize itself.
    if (mSyncedSize <= 0) mSyncedSize = mFile ? mFile->getOriginalFileSize() : 0;
    const int64_t size = mSyncedSize;
    if (size <= 0) return;
    mResourceSize = size;
    mHoles.build(mFile, mHoleScanStart, size, storageConfig().tmp_use_head_block.get() != 0);
}

// Runs after a file write and adjusts the existing map in place instead of rebuilding it, so it
// needs a known map and size.
void MDLStorageHolderLegacyV3::syncCacheStateDynamicLocked(int64_t pos) {
    if (mSyncDynamic == 0 || mFileDisabled.load() || !mHoles.known() || mSyncedSize <= 0) return;
    if (storageConfig().tmp_use_head_block.get() != 0) return;
    if (mHoles.mergeEvicted(mFile, pos, mReadOff) && mLog) mLog->diskEnd = mHoles.nextHoleStart(mSyncedSize);
}

// Keeps the file open but stops ring bytes from being copied to it, and the resync clears the hole
// map. The flag also lets releaseFileLocked delete a file that holds nothing.
void MDLStorageHolderLegacyV3::disableFileCache() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFileDisabled = true;
    }
    trySyncCacheState();
}

void MDLStorageHolderLegacyV3::enableFileCache() {
    // Corruption is final for this holder: nothing clears the flag, so the file cache stays off.
    if (mFileCorrupted.load()) return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFileDisabled = false;
        if (!mFile) {
            mdl_tracer_v2(this, "avmdl", "sto", "enable file cache");
            mFile = obtainFile(true);
            if (mLog && mFile) mLog->cache_type = mFile->getFileCacheType();
            mNoFileCache = false;
        }
    }
    trySyncCacheState();
}

// Takes effect on the next buffer that allocBufferLocked creates, though the capacity query
// reports the new range at once.
void MDLStorageHolderLegacyV3::setNonBlockRange(int, int kb) {
    mNonBlockSet = 1;
    mNonBlockKb = kb > 0 ? kb : 8192;
}

void MDLStorageHolderLegacyV3::cacheCorrupted() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFileCorrupted = true;
        // Set before the release below, so that a file with no cached bytes is deleted and not
        // just handed back.
        mFileDisabled = true;
        // The buffer first: a file window must not outlive its file.
        giveBackBuffer(mBuffer.exchange(nullptr), mPool);
        releaseFileLocked();
        mSyncedSize = 0;
        mResourceSize = 0;
    }
    trySyncCacheState();
}

// False means there is no usable file and leaves both strings untouched.
bool MDLStorageHolderLegacyV3::getValidators(std::string& etag, std::string& lastModified) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mFile || mFileDisabled.load()) return false;
    mFile->getValidators(etag, lastModified);
    return true;
}

void MDLStorageHolderLegacyV3::setValidators(const std::string& etag, const std::string& lastModified) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mFile && !mFileDisabled.load()) mFile->setValidators(etag, lastModified);
}

// Empties the file but keeps hold of it, unlike a size change in setResourceSize. A plain ring
// survives; if a file window was given back, writeAt returns -1 until the next startDownload
// creates a buffer.
bool MDLStorageHolderLegacyV3::dropCachedResource() {
    MDLDeferredNotices deferred;
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mFile) return false;
    MDLBuffer* buffer = mBuffer.load();
    // A file window would read back the bytes it wrote: it goes with them.
    if (buffer && buffer->type() == MDLBuffer::kFileRing) giveBackBuffer(mBuffer.exchange(nullptr), mPool);
    const bool ok = mFile->dropContent_l();
    // Both sizes go back to 0 so that the next sync asks the file again instead of keeping the old
    // content's size.
    mSyncedSize = 0;
    mResourceSize = 0;
    mHoles.reset();
    mdl_tracer_v2(this, "avmdl", "sto", "cached resource dropped: the server holds another one");
    return ok;
}

void MDLStorageHolderLegacyV3::tryNotifyCacheEnd() {
    MDLDeferredNotices deferred;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mFile) mFile->tryToNotifyIfCacheEnd_l(2, nullptr);
}

// Called with mMutex held, after any file window has been given back. Calling it again does
// nothing, since mFile is null by then.
void MDLStorageHolderLegacyV3::releaseFileLocked() {
    if (!mFile) return;
    // A disabled cache with no bytes in its file leaves nothing worth keeping, so the file is
    // removed before it is handed back.
    if (mFileDisabled.load() && mFile->getCacheFileSize() < 1) {
        mFile->setCacheFileMode(static_cast<DeleteCacheFileMode>(0));
        mFile->close_l();
        mFile->remove_l(false, true, true);
    }
    if (mFileManager) mFileManager->releaseFileReadWrite(mFile, true);
    mFile = nullptr;
}

// Gives back the buffer first, for the same reason as the destructor, and then moves the last byte
// counts into the log.
void MDLStorageHolderLegacyV3::release() {
    std::lock_guard<std::mutex> lock(mMutex);
    giveBackBuffer(mBuffer.exchange(nullptr), mPool);
    releaseFileLocked();
    flushStatsLocked();
}

// The pointer is lent: the holder still owns the file and may release it after this returns.
MDLFileReadWrite* MDLStorageHolderLegacyV3::cacheFile() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFile;
}

int MDLStorageHolderLegacyV3::bufferType() {
    MDLBuffer* buffer = mBuffer.load();
    return buffer ? buffer->type() : -1;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
