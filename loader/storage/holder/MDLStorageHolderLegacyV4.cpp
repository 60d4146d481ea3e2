/*
 * Moves media bytes from a downloader to a reader through a memory ring, copying them to a cache
 * file and spilling into that file alone when the ring is full and the non-block range is set.
 * init attaches the file, startDownload sets the accepted range and positions the ring, then
 * writeAt and readAt run against each other until seek or release. mExtendStart is the hand-over
 * point: bytes before it may sit in the ring, bytes from it on are served from the file. mMutex
 * guards buffer and file attachment, mHoleMutex the hole list with its size, and the two are not
 * held together here. Listener calls are collected in a Pending and made once the locks are
 * released.
 */
#include "loader/storage/holder/MDLStorageHolderLegacyV4.h"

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
constexpr int64_t kOneMiB = 1048576;
} // namespace

MDLStorageHolderLegacyV4::MDLStorageHolderLegacyV4(MDLFileManager* fileManager, MDLRingBufferPool* pool)
    : mFileManager(fileManager ? fileManager : processFileManager()), mPool(pool ? pool : getRingBufferPool()) {
    // A non-positive setting falls back to 8192 KB, a window of 8192 * 1024 = 8388608 bytes.
    // mLockFree decides whether writeAt and readAt take mMutex around the ring.
    MDLConfigCenter& config = storageConfig();
    const int kb = config.cfg_legacy_buffer_size.get();
    mNonBlockKb = kb > 0 ? kb : 8192;
    mLockFree = config.tmp_sto_lock_ref.get() != 0;
}

// The buffer is swapped for null, so one already given back by release() is not given back twice.
// The file is protected the same way inside releaseFileLocked.
MDLStorageHolderLegacyV4::~MDLStorageHolderLegacyV4() {
    std::lock_guard<std::mutex> lock(mMutex);
    giveBackBuffer(mBuffer.exchange(nullptr), mPool);
    releaseFileLocked();
}

// Returns a copy of the shared pointer, so the log outlives the lock even if setLog replaces it
// meanwhile. It has its own mutex because init and allocBufferLocked call this while holding
// mMutex, which is not recursive.
std::shared_ptr<MDLTaskLog> MDLStorageHolderLegacyV4::log() {
    std::lock_guard<std::mutex> lock(mLogMutex);
    return mLog;
}

// Call with mMutex held, since the key and path strings are plain members that init rewrites.
// Returns null when there is no key or no manager, so every user of mFile has to cope with null.
MDLFileReadWrite* MDLStorageHolderLegacyV4::obtainFile(bool create) {
    if (mFileKey.empty() || !mFileManager) return nullptr;
    return mFileManager->getFileReadWrite(mFileKey.c_str(), mFilePath.empty() ? nullptr : mFilePath.c_str(),
                                          mTaskType.load(), create, mEncryptVersion, 0);
}

void MDLStorageHolderLegacyV4::init(const MDLTaskConfig& config) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFileKey = config.fileKey;
        mFilePath = config.filePath;
        mTaskType = config.requestPriority;
        mEncryptVersion = config.encryptVersion;
        if (!config.fileKey.empty()) {
            // Without cache use a file may still be attached and read from, but mNoFileCache keeps
            // writeAt from writing to it.
            const bool useCache = isUseMdlFileCache(config);
            mFile = obtainFile(useCache);
            std::shared_ptr<MDLTaskLog> taskLog = log();
            if (taskLog && mFile.load()) taskLog->cache_type = mFile.load()->getFileCacheType();
            if (!useCache) mNoFileCache = true;
        }
        mReadOff = config.off;
        mCacheLimit = config.cacheSize;
        // A positive cache limit switches the non-block range off, so the spill path in writeAt is
        // not taken for such tasks.
        mNonBlockSet = config.cacheSize > 0 ? 0 : config.centerPlayOption;
        mNoMemBuffer = config.requestPriority == 2 || config.requestPriority == 3;
        mSyncDynamic = storageConfig().sto_sync_cache_state.get();
        mWaitDownload = storageConfig().sto_disk_no_data_wait_download.get();
    }
    {
        std::lock_guard<std::mutex> lock(mHoleMutex);
        mHoleScanStart = config.off;
    }
    // Has to follow the block above: it starts the hole list at mHoleScanStart and locks
    // mHoleMutex itself.
    trySyncCacheState();
    if (MDLFileReadWrite* file = mFile.load()) file->UpdateReadPos(mReadOff.load());
}

// Fills in cache_type when the file is already attached. init does the same for a log set earlier,
// so either order of the two calls works.
void MDLStorageHolderLegacyV4::setLog(std::shared_ptr<MDLTaskLog> taskLog) {
    if (taskLog) {
        taskLog->storage_mod = 0;
        if (MDLFileReadWrite* file = mFile.load()) taskLog->cache_type = file->getFileCacheType();
    }
    std::lock_guard<std::mutex> lock(mLogMutex);
    mLog = std::move(taskLog);
}

// Call with mMutex held. Only task type 1 gets a real ring, from the pool if there is one; other
// types get the 1 MiB dummy.
void MDLStorageHolderLegacyV4::allocBufferLocked() {
    MDLBuffer* buffer;
    if (mTaskType.load() == 1) {
        const int kb = storageConfig().cfg_mem_buffer_kb.get();
        MDLRingBuffer* ring = mPool ? mPool->getRingBuffer(kb)
                                    : new MDLRingBuffer(kb > 0 ? static_cast<unsigned long>(kb) * 1024 : kOneMiB, 0);
        ring->close();
        ring->setMode(MDLBuffer::kModeStore);
        buffer = ring;
    } else {
        buffer = new MDLDummyRingBuffer(kOneMiB, 0);
    }
    // Published last, after the ring has its mode, because readAt and the state queries load this
    // pointer without the mutex.
    mBuffer = buffer;
    if (std::shared_ptr<MDLTaskLog> taskLog = log()) {
        taskLog->memBufCapacity = static_cast<int32_t>(buffer->getCapacity());
        taskLog->memBufFill = 0;
    }
}

// The range is half open, [start, end), and an end of zero or less leaves it without an upper
// bound in writeAt. A buffer is allocated on the first call only.
void MDLStorageHolderLegacyV4::startDownload(long long start, long long end) {
    std::lock_guard<std::mutex> lock(mMutex);
    mdl_tracer_v2(this, "avmdl", "sto", "cur download: %lld, %lld, mWriteOff: %lld, pre: %lld, %lld", start, end,
                  static_cast<long long>(mWriteOff.load()), static_cast<long long>(mDownOff.load()),
                  static_cast<long long>(mDownEndOff.load()));
    if (!mBuffer.load()) allocBufferLocked();
    MDLBuffer* buffer = mBuffer.load();
    // A range that begins where the last one ended continues it. For example, 0 to 1000 followed
    // by 1000 to 2000 keeps mDownOff at 0 and only moves the end to 2000, so the write position
    // carries on.
    if (start != mDownEndOff.load()) {
        mWriteOff = start;
        mDownOff = start;
    }
    mDownEndOff = end;
    // The ring is left alone while the file extension is in use, because it may still hold unread
    // bytes from before mExtendStart. It is also kept when the new range starts exactly at its
    // write position; otherwise it is restarted at start.
    if (mExtendStart.load() < 0 && (!buffer->available() || start != buffer->getWriteOff())) {
        buffer->reset(static_cast<unsigned long long>(start));
    }
    mExtendFailOff = -1;
    mDownloading = true;
}

// Bytes already buffered stay readable. Clearing the flag matters to readAt, which reports
// exhaustion once a read yields nothing and no download is running.
void MDLStorageHolderLegacyV4::stopDownload() {
    std::lock_guard<std::mutex> lock(mMutex);
    mDownloading = false;
}

// Returns how many bytes were accepted, which may be fewer than len, or -1 when off lies outside
// the download range or does not match the ring's write position. While the ring is in use, the
// caller therefore has to offer the remainder again at off + n. Bytes go to the ring first, then
// the same bytes to the file, and what the ring could not take may go to the file alone.
int MDLStorageHolderLegacyV4::writeAt(unsigned char* buf, unsigned long len, long long off) {
    Pending pending;
    const int64_t total = static_cast<int64_t>(len);
    int64_t n = 0;
    MDLBuffer* buffer;
    {
        std::unique_lock<std::mutex> lock(mMutex, std::defer_lock);
        if (!mLockFree.load()) lock.lock();
        buffer = mBuffer.load();
        const int64_t downEnd = mDownEndOff.load();
        if (!buffer || off < mDownOff.load() || (downEnd > 0 && off >= downEnd)) {
            mdl_tracer_v2(this, "avmdl", "sto", "data overflow, off: %lld, downOff: %lld, downEndOff: %lld", off,
                          static_cast<long long>(mDownOff.load()), static_cast<long long>(downEnd));
            return -1;
        }
        // Once the extension has started the ring takes nothing more. n stays 0 and the whole
        // buffer falls through to the file branch below, which keeps the ring's contents
        // contiguous up to mExtendStart.
        if (mExtendStart.load() < 0) {
            if (off != buffer->getWriteOff()) return -1;
            // Marked before the write: a read that takes bytes after it
            // reports room, even when it ran meanwhile without the mutex.
            if (buffer->getFreeSize() < total) mOverflow = 1;
            // The ring may take less than asked, and in lock-free mode a reader can free room
            // meanwhile, so the free size is asked again on each round.
            for (;;) {
                const int64_t chunk = std::min<int64_t>(buffer->getFreeSize(), total - n);
                if (chunk <= 0) break;
                const int64_t taken = buffer->write(buf + n, static_cast<unsigned long>(chunk));
                if (taken <= 0) break;
                n += taken;
            }
        }
    }
    MDLFileReadWrite* file = mFile.load();
    const bool fileWritable = file && !mFileDisabled.load() && !mNoFileCache.load();
    // Copies to the file exactly the bytes the ring accepted. A failure here does not lower n,
    // since the reader can still get them from the ring; only task types 2 and 3 report it to the
    // listener.
    if (n > 0 && fileWritable) {
        const int64_t limit = mCacheLimit.load();
        int64_t fileLen = n;
        // The limit is an offset in the resource, not a count for this call. With a limit of 1000,
        // a write of 400 bytes at 800 stores 200, and one at 1000 stores none.
        if (limit > 0) fileLen = off >= limit ? 0 : std::min<int64_t>(fileLen, limit - off);
        if (fileLen > 0) {
            const long written = file->write_l(buf, off, static_cast<long>(fileLen));
            if (written > 0) mFileWriteBytes += written;
            // A negative result from the file is clamped so that it cannot move the position
            // backwards.
            syncCacheStateDynamic(file, off + std::max<long>(written, 0));
            const int type = mTaskType.load();
            if (written < fileLen && (type == 2 || type == 3)) {
                pending.error = true;
                pending.errorKind = 1;
                pending.errorValue = written;
                pending.errorOff = off;
            }
        }
    }
    const int64_t unplacedAfterRing = total - n;
    if (n < total && !pending.error && mNonBlockSet.load() && fileWritable) {
        const int64_t pos = off + n;
        const int64_t window = static_cast<int64_t>(mNonBlockKb.load()) * 1024;
        const int64_t readOff = mReadOff.load();
        bool shortWrite = false;
        // The spill may run at most one window ahead of the reader. With a window of 8388608, the
        // reader at 0, pos at 8388000 and 1000 bytes left, k is 608 and the other 392 are refused.
        if (pos - readOff < window) {
            const int64_t k = std::min<int64_t>(readOff + window - pos, total - n);
            if (k > 0) {
                const long written = file->write_l(buf + n, pos, static_cast<long>(k));
                syncCacheStateDynamic(file, pos + std::max<long>(written, 0));
                // A short write counts as nothing: n stays put, so those bytes are not reported as
                // accepted. mExtendFailOff lets a reader arriving at pos tell a failed write from
                // data that has yet to come.
                if (written < k) {
                    mExtendFailOff = pos;
                    shortWrite = true;
                } else {
                    mFileWriteBytes += k;
                    n += k;
                    int64_t none = -1;
                    // Only the first successful spill sets the start. Later ones find it set and
                    // leave it, so it keeps marking the end of the ring's data.
                    if (mExtendStart.compare_exchange_strong(none, pos)) {
                        mdl_tracer_v2(this, "avmdl", "sto", "start use file extend buffer: %lld",
                                      static_cast<long long>(pos));
                    }
                }
            }
        }
        if (!shortWrite && n < total && n < unplacedAfterRing) mOverflow = 1;
    }
    if (std::shared_ptr<MDLTaskLog> taskLog = log()) taskLog->memBufFill = static_cast<int32_t>(buffer->getSize());
    mWriteOff += n;
    notify(pending);
    return static_cast<int>(n);
}

// Serves only the current read position; any other offset gets 0 without a notification. The file
// is chosen when the hole list shows off as cached, when there is no buffer, or when off has
// reached mExtendStart; otherwise the ring is read. Errors reach the caller as 0, with the detail
// going to the listener.
int MDLStorageHolderLegacyV4::readAt(unsigned char* buf, unsigned long len, long long off) {
    if (off != mReadOff.load()) return 0;
    Pending pending;
    MDLBuffer* buffer = mBuffer.load();
    MDLFileReadWrite* file = mFile.load();
    MDLStorageListener* listener = mListener.load();
    std::shared_ptr<MDLTaskLog> taskLog = log();
    bool cachedInFile;
    {
        std::lock_guard<std::mutex> lock(mHoleMutex);
        cachedInFile = mHoles.known() && !mHoles.inHole(off);
    }
    bool fromFile;
    // With waiting enabled, a missing buffer no longer forces a file read. An offset that is not
    // cached then returns 0 quietly, so the caller can try again once a download has started.
    if (mWaitDownload.load() > 0) {
        fromFile = cachedInFile;
        if (!fromFile && !buffer) return 0;
    } else {
        fromFile = !buffer || cachedInFile;
    }
    const int64_t extendStart = mExtendStart.load();
    if (!fromFile && extendStart >= 0 && off >= extendStart) fromFile = true;

    int64_t result = 0;
    bool memoryRead = false;
    bool fullBefore = false;
    bool notYet = false;
    const int64_t downEnd = mDownEndOff.load();
    if (fromFile) {
        // Stops a file read where the ring's data begins. For off 1000, len 4096 and a ring read
        // position of 3000, n becomes 2000, so the next read starts level with the ring.
        int64_t n = static_cast<int64_t>(len);
        if (buffer && buffer->available()) {
            const int64_t bufferRead = buffer->getReadOff();
            if (off < bufferRead && bufferRead <= off + n) n = bufferRead - off;
        }
        if (file) {
            result = file->read_l(buf, off, static_cast<long>(n));
            if (result > 0) {
                mFileReadBytes += result;
                if (taskLog) taskLog->consum_size_cache += result;
            }
        }
        // With the extension in use, an empty file read normally means the writer has not got that
        // far, so it is an error only at or past a failed spill. Without the extension, a read
        // that yields nothing is reported, apart from the case below.
        const int64_t failOff = mExtendFailOff.load();
        if (result <= 0 && file && listener && (extendStart < 0 || (failOff >= 0 && off >= failOff))) {
            if (result == 0 && !buffer && !cachedInFile && !fileClaims(file, off)) {
                notYet = true; // before the first range: nothing is missing yet
            } else {
                pending.error = true;
                pending.errorValue = result;
                pending.errorOff = off;
            }
        }
        // Done only after errorValue has kept the negative code; below, result is added to offsets
        // and returned as a byte count.
        if (result < 0) result = 0;
    } else {
        memoryRead = true;
        std::unique_lock<std::mutex> lock(mMutex, std::defer_lock);
        if (!mLockFree.load()) lock.lock();
        if (buffer->available()) {
            if (off != buffer->getReadOff()) {
                if (listener) {
                    mdl_tracer_v2(this, "avmdl", "sto", "sto error, buffer off: %lld, read off: %lld",
                                  static_cast<long long>(buffer->getReadOff()), off);
                    pending.error = true;
                    pending.errorOff = off;
                }
                // The lock is dropped first because the listener may call back into this holder,
                // and locking mMutex twice on one thread would deadlock.
                if (lock.owns_lock()) lock.unlock();
                notify(pending);
                return 0;
            }
            // Sampled before the read, which itself makes room. It records that the writer may
            // have been stopped by a full ring and needs an update.
            fullBefore = buffer->getFreeSize() == 0;
            result = std::max<int64_t>(0, buffer->readWithFlush(buf, len));
            if (result > 0 && taskLog) {
                taskLog->consum_size_net += result;
                taskLog->memBufFill = static_cast<int32_t>(buffer->getSize());
            }
            // The ring is finished once the range end or the hand-over point is reached. With
            // mExtendStart at 5000, a read of 1000 bytes at 4000 closes it, and the read at 5000
            // goes to the file.
            if ((downEnd > 0 && off + result >= downEnd) || (extendStart > 0 && off + result >= extendStart)) {
                buffer->close();
            }
        }
    }
    // Exhausted means either that the range end was reached, or that nothing was read while no
    // download is running. An empty plain file read does not count by itself, as it is handled as
    // an error above.
    pending.exhausted = (downEnd > 0 && off + result >= downEnd) ||
                        ((memoryRead || extendStart >= 0 || notYet) && !mDownloading.load() && result == 0);
    if (result > 0) {
        // The exchange consumes the flag, so one overflow leads to one update. It is touched only
        // when bytes were taken, so an empty read leaves it for the next one.
        const bool overflow = mOverflow.exchange(0) != 0;
        pending.update = overflow || (memoryRead && fullBefore);
        mReadOff += result;
    }
    {
        // The hole list follows the new position, so this has to come after mReadOff has moved.
        std::lock_guard<std::mutex> lock(mHoleMutex);
        mHoles.advance(mReadOff.load());
        if (taskLog) taskLog->diskEnd = mHoles.nextHoleStart(mSyncedSize);
    }
    if (file) file->UpdateReadPos(mReadOff.load());
    pending.updateBytes = result;
    pending.updateWriteOff = mWriteOff.load();
    notify(pending);
    return static_cast<int>(result);
}

// Call without holding any of this holder's mutexes. Error goes first, then exhaustion, then the
// update. The update's first value is in whole KB, so 5000 bytes are passed as 4.
void MDLStorageHolderLegacyV4::notify(const Pending& pending) {
    MDLStorageListener* listener = mListener.load();
    if (!listener) return;
    if (pending.error) listener->cacheError(pending.errorKind, pending.errorValue, pending.errorOff);
    if (pending.exhausted) listener->bufferExhausted();
    if (pending.update) listener->bufferUpdate(pending.updateBytes / 1024, pending.updateBytes, pending.updateWriteOff);
}

// Exchanging with zero means bytes added by a concurrent read or write land in this flush or the
// next, never in both. With a null log the counts are discarded.
void MDLStorageHolderLegacyV4::flushStats(const std::shared_ptr<MDLTaskLog>& taskLog) {
    const int64_t read = mFileReadBytes.exchange(0);
    const int64_t written = mFileWriteBytes.exchange(0);
    if (taskLog) {
        taskLog->io_read_size += read;
        taskLog->io_write_size += written;
    }
}

// Moves the reader to off and rebuilds the hole list from there. With reset the ring and download
// range are dropped; without it, buffered data is kept where possible.
void MDLStorageHolderLegacyV4::seek(long long off, int reset) {
    Pending pending;
    flushStats(log());
    mReadOff = off;
    {
        std::lock_guard<std::mutex> lock(mHoleMutex);
        mHoleScanStart = off;
    }
    trySyncCacheState();
    MDLBuffer* buffer = mBuffer.load();
    mdl_tracer_v2(this, "avmdl", "sto", "seek storage: [%lld, %lld], reset: %d. available:%d",
                  buffer ? static_cast<long long>(buffer->getReadOff()) : -1LL,
                  buffer ? static_cast<long long>(buffer->getWriteOff()) : -1LL, reset,
                  buffer ? static_cast<int>(buffer->available()) : -1);
    // Clearing mExtendStart matters most here: while it is set, startDownload would not restart
    // the ring and writeAt would keep bypassing it.
    if (reset) {
        if (buffer) buffer->close();
        mWriteOff = -1;
        mDownOff = -1;
        mDownEndOff = -1;
        mExtendStart = -1;
        mExtendFailOff = -1;
        mDownloading = false;
    } else if (buffer && buffer->available()) {
        const int64_t bufferRead = buffer->getReadOff();
        // A forward seek discards the skipped bytes: from 1000 to 1500, 500 are flushed. If the
        // ring was full, the listener is told of the new room, because no read has announced it.
        if (bufferRead < off) {
            const bool fullBefore = buffer->getFreeSize() == 0;
            buffer->flushReadOff(static_cast<unsigned long>(off - bufferRead));
            if (fullBefore) {
                pending.update = true;
                pending.updateBytes = buffer->getFreeSize();
                pending.updateWriteOff = buffer->getWriteOff();
            }
        } else if (off < bufferRead) {
            // The ring cannot go back, so the gap from off to bufferRead can only be read from the
            // file. The lower bound for writes moves up to the ring's read position.
            mDownOff = bufferRead;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (MDLFileReadWrite* file = mFile.load()) file->UpdateReadPos(mReadOff.load());
    }
    notify(pending);
}

int64_t MDLStorageHolderLegacyV4::queryStorageStateI(MDLStorageStateKey key, const char*) {
    MDLBuffer* buffer = mBuffer.load();
    switch (key) {
    // Mostly a go or stop answer, not a measured amount: 1 MiB when a new download may start, 0
    // while one is running or unread bytes remain. With the extension in use it is the full window
    // size, regardless of how much of it is filled.
    case kStoStateFreeSize: {
        const int type = mTaskType.load();
        if (type == 2 || type == 3 || !buffer) return kOneMiB;
        if (mExtendStart.load() >= 0) return static_cast<int64_t>(mNonBlockKb.load()) * 1024;
        if (!buffer->available()) return kOneMiB;
        if (mDownloading.load()) return 0;
        return buffer->getReadOff() == buffer->getWriteOff() ? kOneMiB : 0;
    }
    case kStoStateBufferedSize:
        return buffer ? buffer->getSize() : -1;
    case kStoStateCapacity:
        if (mNonBlockSet.load()) return static_cast<int64_t>(mNonBlockKb.load()) * 1024;
        return buffer ? buffer->getCapacity() : -1;
    case kStoStateWriteOff:
        return buffer && buffer->available() ? buffer->getWriteOff() : -1;
    case kStoStateFileSize: {
        std::lock_guard<std::mutex> lock(mMutex);
        MDLFileReadWrite* file = mFile.load();
        return file ? file->getOriginalFileSize() : -1;
    }
    default:
        return -1;
    }
}

// Records the size and checks it against the one the file knows. A file without a size takes this
// one; a file with a different size holds another resource's bytes, so it is removed and disabled.
// A size of zero or less is stored without touching the file.
void MDLStorageHolderLegacyV4::setResourceSize(long long size) {
    bool resync = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        MDLFileReadWrite* file = mFile.load();
        if (size > 0 && file) {
            const int64_t known = file->getOriginalFileSize();
            if (known < 1) {
                file->setOriginalFileSize(size);
            } else if (known != size) {
                mdl_tracer_v2(this, "avmdl", "sto", "file size has changed, from: %lld, to: %lld",
                              static_cast<long long>(known), size);
                file->close_l();
                file->remove_l(false, true, true);
                // The writer and the reader may hold the file without a lock:
                // it stays attached, and unused.
                mFileDisabled = true;
                resync = true;
            }
        }
        mResourceSize = size;
    }
    // Runs after mMutex is released, so the two mutexes do not nest. As the file is now disabled,
    // this just resets the hole list and leaves the new mResourceSize in place.
    if (resync) trySyncCacheState();
}

// Asks the file directly, whereas findNextHoleFrom answers from the hole list as last built and
// updated.
int64_t MDLStorageHolderLegacyV4::findNextEmptyPosition(long long off) {
    return nextEmptyPosition(mFile.load(), off);
}

MDLPairValue MDLStorageHolderLegacyV4::findNextHoleFrom(long long off) {
    std::lock_guard<std::mutex> lock(mHoleMutex);
    return mHoles.findFrom(off, mSyncedSize);
}

char* MDLStorageHolderLegacyV4::queryResourceInfo(int what) {
    if (what != 0) return nullptr;
    MDLFileReadWrite* file = mFile.load();
    return file ? toMalloc(file->getInfo_l()) : nullptr;
}

// Rebuilds the hole list from the file, starting at mHoleScanStart. A disabled file or an unknown
// size leaves it reset. Locks mHoleMutex, so callers must not hold it.
void MDLStorageHolderLegacyV4::trySyncCacheState() {
    MDLFileReadWrite* file = mFile.load();
    std::lock_guard<std::mutex> lock(mHoleMutex);
    mHoles.reset();
    if (mFileDisabled.load()) return;
    // The size is read from the file once and then kept. cacheCorrupted and dropCachedResource set
    // it to 0 so that an old size is not reused.
    if (mSyncedSize <= 0) mSyncedSize = file ? file->getOriginalFileSize() : 0;
    const int64_t size = mSyncedSize;
    if (size <= 0) return;
    mResourceSize = size;
    mHoles.build(file, mHoleScanStart, size, storageConfig().tmp_use_head_block.get() != 0);
}

// Called after file writes to bring the hole list up to date without a full rebuild. It does
// nothing when the option is off, in head-block mode, or before a list has been built. It takes
// mHoleMutex itself.
void MDLStorageHolderLegacyV4::syncCacheStateDynamic(MDLFileReadWrite* file, int64_t pos) {
    if (mSyncDynamic.load() == 0 || mFileDisabled.load()) return;
    if (storageConfig().tmp_use_head_block.get() != 0) return;
    std::lock_guard<std::mutex> lock(mHoleMutex);
    if (!mHoles.known() || mSyncedSize <= 0) return;
    if (mHoles.mergeEvicted(file, pos, mReadOff.load())) {
        if (std::shared_ptr<MDLTaskLog> taskLog = log()) taskLog->diskEnd = mHoles.nextHoleStart(mSyncedSize);
    }
}

// The file stays attached, since a reader or writer may be using it. Writes stop through the flag,
// and the reset hole list turns reads back to the ring where there is one.
void MDLStorageHolderLegacyV4::disableFileCache() {
    mFileDisabled = true;
    trySyncCacheState();
}

void MDLStorageHolderLegacyV4::enableFileCache() {
    // Corruption outlasts a later enable: the flag set by cacheCorrupted keeps the file disabled.
    if (mFileCorrupted.load()) return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFileDisabled = false;
        // A file is obtained only when none is attached, so the single release in
        // releaseFileLocked matches a single obtain.
        if (!mFile.load()) {
            mdl_tracer_v2(this, "avmdl", "sto", "enable file cache");
            MDLFileReadWrite* file = obtainFile(true);
            mFile = file;
            std::shared_ptr<MDLTaskLog> taskLog = log();
            if (taskLog && file) taskLog->cache_type = file->getFileCacheType();
            mNoFileCache = false;
        }
    }
    trySyncCacheState();
}

// The first argument is ignored, and a size of zero or less means 8192 KB.
void MDLStorageHolderLegacyV4::setNonBlockRange(int, int kb) {
    mNonBlockSet = 1;
    mNonBlockKb = kb > 0 ? kb : 8192;
}

// The disabled flag is set before the resync, so trySyncCacheState stops early and does not take
// the size back from the corrupted file. Dropping the non-block range and extension sends later
// writes through the ring alone.
void MDLStorageHolderLegacyV4::cacheCorrupted() {
    mFileCorrupted = true;
    mFileDisabled = true;
    {
        std::lock_guard<std::mutex> lock(mHoleMutex);
        mSyncedSize = 0;
    }
    mResourceSize = 0;
    mExtendStart = -1;
    mExtendFailOff = -1;
    mNonBlockSet = 0;
    trySyncCacheState();
}

// When this returns false, both strings are left as the caller passed them.
bool MDLStorageHolderLegacyV4::getValidators(std::string& etag, std::string& lastModified) {
    MDLFileReadWrite* file = mFile.load();
    if (!file || mFileDisabled.load()) return false;
    file->getValidators(etag, lastModified);
    return true;
}

void MDLStorageHolderLegacyV4::setValidators(const std::string& etag, const std::string& lastModified) {
    MDLFileReadWrite* file = mFile.load();
    if (file && !mFileDisabled.load()) file->setValidators(etag, lastModified);
}

bool MDLStorageHolderLegacyV4::dropCachedResource() {
    // The file stays attached (a writer or reader may hold it without a
    // lock); it drops its bytes under its own mutex.
    MDLDeferredNotices deferred;
    MDLFileReadWrite* file = mFile.load();
    if (!file) return false;
    const bool ok = file->dropContent_l();
    {
        std::lock_guard<std::mutex> holes(mHoleMutex);
        // Cleared whether or not the drop succeeded, so the next sync reads the size from the file
        // again and does not describe bytes of the old resource.
        mSyncedSize = 0;
        mHoles.reset();
    }
    mResourceSize = 0;
    mdl_tracer_v2(this, "avmdl", "sto", "cached resource dropped: the server holds another one");
    return ok;
}

void MDLStorageHolderLegacyV4::tryNotifyCacheEnd() {
    if (MDLFileReadWrite* file = mFile.load()) file->tryToNotifyIfCacheEnd_l(2, nullptr);
}

// Call with mMutex held. A disabled file with nothing cached is removed before it goes back to the
// manager; one that still has bytes is only released.
void MDLStorageHolderLegacyV4::releaseFileLocked() {
    MDLFileReadWrite* file = mFile.exchange(nullptr);
    if (!file) return;
    if (mFileDisabled.load() && file->getCacheFileSize() < 1) {
        file->setCacheFileMode(static_cast<DeleteCacheFileMode>(0));
        file->close_l();
        file->remove_l(false, true, true);
    }
    if (mFileManager) mFileManager->releaseFileReadWrite(file, true);
}

// The file's statistics are collected before releaseFileLocked, after which the pointer must not
// be used. Calling this again is harmless for the file, because mFile is null by then.
void MDLStorageHolderLegacyV4::release() {
    std::shared_ptr<MDLTaskLog> taskLog = log();
    std::lock_guard<std::mutex> lock(mMutex);
    giveBackBuffer(mBuffer.exchange(nullptr), mPool);
    if (taskLog) {
        flushStats(taskLog);
        if (MDLFileReadWrite* file = mFile.load()) {
            std::string stat;
            file->getStoStatLog(stat);
            if (!stat.empty()) taskLog->updateStrValue(45, stat);
            file->resetStoStat();
        }
    }
    releaseFileLocked();
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
