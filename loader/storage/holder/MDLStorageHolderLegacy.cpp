/*
 * Carries a task's bytes from the receiver to the reader through a memory buffer and a cache file.
 * A play task gets a ring: writeAt puts bytes into ring and file together, while reserveWrite and
 * fillWrite put them into the ring first and commitWrites stores them in the file later. readAt
 * then picks ring or file for each offset by means of the hole list, which the sync methods
 * rebuild from the file. mMutex guards the state; mCommitMutex, where needed, is taken before it
 * and lets one drain of the ring run at a time. Listener calls are collected in a Pending and made
 * after the locks are released.
 */
#include "loader/storage/holder/MDLStorageHolderLegacy.h"

#include <algorithm>
#include <cstring>

#include "loader/core/MDLFFDemuxerHolder.h"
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
// The longest a writer waits in the ring for room before its holder looks
// whether it was stopped.
constexpr int kRoomWaitMs = 20;
// The most bytes of the ring written to the cache file at once: fewer,
// larger writes, and fewer wake-ups of a receiver waiting for their room.
constexpr uint64_t kWriteBlock = kOneMiB;
// How far the receiver may run ahead of the cache file beyond the ring's
// capacity, in bytes the reader has taken already: this many capacities.
constexpr uint64_t kWriteBehindRings = 3;
} // namespace

MDLStorageHolderLegacy::MDLStorageHolderLegacy(MDLFileManager* fileManager, MDLRingBufferPool* pool)
    : mFileManager(fileManager ? fileManager : processFileManager()), mPool(pool ? pool : getRingBufferPool()) {
    // The size, in KB, of the window ahead of the reader that writeAt may fill through the cache
    // file alone. A setting of zero or less gives 8192 KB, which is 8 MiB.
    const int kb = storageConfig().cfg_legacy_buffer_size.get();
    mNonBlockKb = kb > 0 ? kb : 8192;
}

MDLStorageHolderLegacy::~MDLStorageHolderLegacy() {
    // release() normally ran; whatever is left goes now.
    MDLDeferredNotices deferred;
    std::lock_guard<std::mutex> commit(mCommitMutex);
    std::unique_lock<std::mutex> lock(mMutex);
    // The ring is drained while the file is still held, then the buffer is given back, and the
    // file goes last. After release() both are null, and there is nothing left to write.
    writeAllUnwritten(lock);
    giveBackBuffer(mBuffer.exchange(nullptr), mPool);
    releaseFileLocked(lock);
}

// Builds the request from the fields init fills, so the key, path, type, encrypt version and block
// size must be set before the call. With an empty file key the holder works without a cache file.
MDLFileReadWrite* MDLStorageHolderLegacy::obtainFile(bool create) {
    if (mFileKey.empty() || !mFileManager) return nullptr;
    return mFileManager->getFileReadWrite(mFileKey.c_str(), mFilePath.empty() ? nullptr : mFilePath.c_str(),
                                          mTaskType.load(), create, mEncryptVersion, mBlockSize);
}

void MDLStorageHolderLegacy::init(const MDLTaskConfig& config) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFileKey = config.fileKey;
        mFilePath = config.filePath;
        mTaskType = config.requestPriority;
        mEncryptVersion = config.encryptVersion;
        mRequestType = config.requestType;
        mSrcType = config.srcType;
        if (!config.fileKey.empty()) {
            // Must come before obtainFile, which hands mBlockSize to the file manager. A srcType
            // of 1 selects the 64 KiB unit, other values the 256 KiB one; a configured size of 0
            // stays 0.
            mBlockSize = adjustBlockSize(config.diskBlockSize, config.srcType == 1);
            const bool useCache = isUseMdlFileCache(config);
            // With caching off the file is asked for without the create flag. If one comes back it
            // can still be read, but mNoFileCache keeps downloaded bytes out of it through
            // fileWritableLocked.
            mFile = obtainFile(useCache);
            if (useCache && !mFile) mNotCached = true;
            if (mLog && mFile) mLog->cache_type = mFile->getFileCacheType();
            if (!useCache) mNoFileCache = true;
        }
        mHoleScanStart = config.off;
        mReadOff = config.off;
        mCacheLimit = config.cacheSize;
        // The window path in writeAt does not look at mCacheLimit, so a task that comes with a
        // limit starts with the window switched off.
        mNonBlockSet = config.cacheSize > 0 ? 0 : config.centerPlayOption;
        mNoMemBuffer = config.requestPriority == 2 || config.requestPriority == 3;
        mPreloadTask = config.requestPriority == 2;
        mSyncDynamic = storageConfig().sto_sync_cache_state.get();
        mWaitDownload = storageConfig().sto_disk_no_data_wait_download.get();
    }
    // Locks mMutex itself, and a std::mutex cannot be locked twice by one thread, so the block
    // above ends first. It also needs the file and mHoleScanStart that the block has set.
    trySyncCacheState();
    std::lock_guard<std::mutex> lock(mMutex);
    if (mFile) {
        mFile->UpdateReadPos(mReadOff);
        mFile->setInt64Value_l(4, config.notifyEngine);
        mFile->setInt64Value_l(5, config.handlerValue);
        if (config.up_seed > 0) mFile->closeUnlinkStrategy();
    }
}

void MDLStorageHolderLegacy::setLog(std::shared_ptr<MDLTaskLog> log) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLog = std::move(log);
    if (!mLog) return;
    mLog->storage_mod = 0;
    if (mFile) mLog->cache_type = mFile->getFileCacheType();
}

// Gives task type 1 a ring and the other types a dummy buffer. The kRing checks in the other
// methods depend on this: in-place writing, commits and the unlocked copy in readAt work on a ring
// alone.
void MDLStorageHolderLegacy::allocBufferLocked() {
    MDLBuffer* buffer;
    if (mTaskType.load() == 1) {
        const int kb = playRingKb(mRequestType, mSrcType);
        MDLRingBuffer* ring = mPool ? mPool->getRingBuffer(kb)
                                    : new MDLRingBuffer(kb > 0 ? static_cast<unsigned long>(kb) * 1024 : kOneMiB, 0);
        ring->close(); // opens at the next reset
        ring->setMode(MDLBuffer::kModeStore);
        // The allowance grows with the ring: a capacity of 1 MiB gives 3 MiB.
        ring->setWriteBehind(kWriteBehindRings * static_cast<uint64_t>(ring->getCapacity()));
        buffer = ring;
    } else {
        buffer = new MDLDummyRingBuffer(kOneMiB, 0);
    }
    mBuffer = buffer;
    if (mLog) {
        mLog->memBufCapacity = static_cast<int32_t>(buffer->getCapacity());
        mLog->memBufFill = 0;
    }
}

void MDLStorageHolderLegacy::startDownload(long long start, long long end) {
    MDLDeferredNotices deferred;
    std::lock_guard<std::mutex> commit(mCommitMutex);
    std::unique_lock<std::mutex> lock(mMutex);
    // The reset further down abandons what the ring holds, so bytes filled in place are stored
    // first. The mutex stays held from the end of this drain to the reset, so no receiver can add
    // bytes in between.
    writeAllUnwritten(lock);
    mdl_tracer_v2(this, "avmdl", "sto", "cur download: %lld, %lld, mWriteOff: %lld, pre: %lld, %lld", start, end,
                  static_cast<long long>(mWriteOff), static_cast<long long>(mDownOff),
                  static_cast<long long>(mDownEndOff));
    if (!mBuffer.load()) allocBufferLocked();
    MDLBuffer* buffer = mBuffer.load();
    const int64_t previousEnd = mDownEndOff;
    // A range that starts where the previous one ended continues it and keeps mWriteOff and
    // mDownOff. After [0, 1000), a start of 1000 leaves mDownOff at 0, while a start of 5000 moves
    // both offsets to 5000.
    if (start != previousEnd) {
        mWriteOff = start;
        mDownOff = start;
    }
    mDownEndOff = end;
    // Once the extend buffer is in use, new bytes go to the file and no longer into the ring, so
    // the ring is left alone with whatever the reader still has to take from it.
    if (mExtendStart.load() < 0) {
        // An open ring is kept, with its unread bytes, when the new range follows on from it: at
        // the previous range's end with tmp_dl_reuse set, otherwise at the ring's own write
        // offset. With the setting at 0 and a write offset of 3000, a start of 3000 keeps the ring
        // and 4000 resets it to 4000.
        const int64_t expected = storageConfig().tmp_dl_reuse.get() != 0 ? previousEnd : buffer->getWriteOff();
        if (!buffer->available() || start != expected) buffer->reset(static_cast<unsigned long long>(start));
    }
    // readAt reports errors from this offset on, so a failure of the previous range must not carry
    // over into the new one.
    mExtendFailOff = -1;
    mDownloading = true;
}

// Changes the flag and nothing else: buffered bytes stay readable, and readAt reports the end once
// a read finds nothing while the flag is off.
void MDLStorageHolderLegacy::stopDownload() {
    std::lock_guard<std::mutex> lock(mMutex);
    mDownloading = false;
}

// Offers the bytes to the memory buffer first and, for what does not fit, to the cache file within
// the window ahead of the reader. The result may be less than len; while the buffer is in use, the
// rest has to come at off plus the result.
int MDLStorageHolderLegacy::writeAt(unsigned char* buf, unsigned long len, long long off) {
    Pending pending;
    int result;
    {
        // Declared before the lock and therefore destroyed after it, so the file's notices go out
        // with mMutex released.
        MDLDeferredNotices deferred;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            MDLBuffer* buffer = mBuffer.load();
            if (!buffer || off < mDownOff || (mDownEndOff > 0 && off >= mDownEndOff)) {
                mdl_tracer_v2(this, "avmdl", "sto", "data overflow, off: %lld, downOff: %lld, downEndOff: %lld", off,
                              static_cast<long long>(mDownOff), static_cast<long long>(mDownEndOff));
                return -1;
            }
            const int64_t total = static_cast<int64_t>(len);
            int64_t n = 0;
            const bool fileWritable = fileWritableLocked();
            if (mExtendStart.load() < 0) {
                // The buffer holds one contiguous run of offsets, so it takes its next byte and
                // nothing else. A gap or a repeat would put every later byte at the wrong offset.
                if (off != buffer->getWriteOff()) return -1;
                for (;;) {
                    int64_t chunk = std::min<int64_t>(buffer->getFreeSize(), total - n);
                    if (chunk <= 0) break;
                    // Nothing is taken while bytes written in place wait.
                    chunk = buffer->write(buf + n, static_cast<unsigned long>(chunk));
                    if (chunk <= 0) break;
                    const int64_t pos = off + n;
                    int64_t fileLen = chunk;
                    // Bytes from mCacheLimit on stay in memory only. With a limit of 1000, a chunk
                    // of 300 at offset 900 sends 100 bytes to the file, and a chunk at 1000 sends
                    // none.
                    if (mCacheLimit > 0) fileLen = pos >= mCacheLimit ? 0 : std::min(fileLen, mCacheLimit - pos);
                    bool shortWrite = false;
                    long written = 0;
                    if (mFile && fileWritable && fileLen > 0) {
                        const int64_t started = steadyMs();
                        written = mFile->write_l(buf + n, pos, static_cast<long>(fileLen));
                        mFileWriteMs += steadyMs() - started;
                        if (written > 0) mFileWriteBytes += written;
                        syncCacheStateDynamicLocked(pos + std::max<long>(written, 0));
                        shortWrite = written < fileLen;
                    }
                    // The chunk counts as accepted even when the file took less of it, because the
                    // buffer has it already. For task types 2 and 3 a short file write is an error
                    // and ends the loop; other types go on and merely note that the resource is
                    // not fully cached.
                    n += chunk;
                    if (shortWrite) mNotCached = true;
                    if (shortWrite && (mTaskType.load() == 2 || mTaskType.load() == 3)) {
                        mWriteError = true;
                        pending.error = true;
                        pending.errorKind = 1;
                        pending.errorValue = written;
                        pending.errorOff = off;
                        break;
                    }
                }
            }
            if (n < total && !pending.error && mNonBlockSet.load() && fileWritable) {
                const int64_t pos = off + n;
                const int64_t window = static_cast<int64_t>(mNonBlockKb.load()) * 1024;
                if (pos - mReadOff < window) {
                    // Stops at the window's end, measured from the reader. With the reader at 0, a
                    // window of 8388608 and 1000 bytes left at 8388000, 608 bytes are written and
                    // the rest has to wait until the reader moves on.
                    const int64_t k = std::min(mReadOff + window - pos, total - n);
                    if (k > 0) {
                        const int64_t started = steadyMs();
                        const long written = mFile->write_l(buf + n, pos, static_cast<long>(k));
                        mFileWriteMs += steadyMs() - started;
                        syncCacheStateDynamicLocked(pos + std::max<long>(written, 0));
                        if (written < k) {
                            // A short write counts for nothing: n stays put, so the result ends
                            // before these bytes. The offset tells readAt from where an empty file
                            // read is an error and not merely early.
                            mExtendFailOff = pos;
                        } else {
                            mFileWriteBytes += k;
                            n += k;
                            // The first success fixes the border between the two stores. Later
                            // writes skip the ring, and readAt takes offsets from here on from the
                            // file, so the ring never has to hold bytes beyond a gap.
                            if (mExtendStart.load() < 0) {
                                mExtendStart = pos;
                                mdl_tracer_v2(this, "avmdl", "sto", "start use file extend buffer: %lld",
                                              static_cast<long long>(pos));
                            }
                        }
                    }
                }
            }
            // A writer left with bytes waits for room: the next read that
            // makes some wakes it.
            if (n < total && !pending.error) mRoomWanted = true;
            if (mLog) mLog->memBufFill = static_cast<int32_t>(buffer->getSize());
            mWriteOff += n;
            result = static_cast<int>(n);
        }
    }
    notify(pending);
    return result;
}

// Picks file or ring for the offset, reads, then moves the read position and collects the
// callbacks. The result may be shorter than asked for, as where file and ring meet, and the reader
// goes on from the new position.
int MDLStorageHolderLegacy::readAt(unsigned char* buf, unsigned long len, long long off) {
    Pending pending;
    int64_t result = 0;
    {
        MDLDeferredNotices deferred;
        std::unique_lock<std::mutex> lock(mMutex);
        // Reads are sequential: the position moves with each successful read, and a jump has to go
        // through seek first. A read at another offset gets 0 and changes nothing.
        if (off != mReadOff) return 0;
        MDLBuffer* buffer = mBuffer.load();
        MDLStorageListener* listener = mListener.load();
        // Needs a built hole list; as long as the list is unknown, no byte counts as cached.
        const bool cachedInFile = mHoles.known() && !mHoles.inHole(off);
        bool fromFile;
        // With the waiting mode on, the file is used just for bytes the hole list vouches for, and
        // a missing byte without a buffer yields 0 with no callback. With it off, a holder without
        // a buffer tries the file regardless, and an empty read is sorted out below.
        if (mWaitDownload > 0) {
            fromFile = cachedInFile;
            if (!fromFile && !buffer) return 0;
        } else {
            fromFile = !buffer || cachedInFile;
        }
        const int64_t extendStart = mExtendStart.load();
        if (!fromFile && extendStart >= 0 && off >= extendStart) fromFile = true;
        // A precise preload's demuxer reads the downloaded header from the file.
        if (!fromFile && mPreloadTask && mFile) {
            MDLFFDemuxerHolder* demuxer = MDLFFDemuxerHolder::getInstance();
            if (demuxer->isPrecisePreloadEnable() && demuxer->getReadDataType() == 1) fromFile = true;
        }

        bool memoryRead = false;
        bool fullBefore = false;
        bool mismatch = false;
        bool notYet = false;
        if (fromFile) {
            int64_t n = static_cast<int64_t>(len);
            if (buffer && buffer->available()) {
                const int64_t bufferRead = buffer->getReadOff();
                // Ends the file read where the ring begins, so that the next read can go on from
                // the ring. With off 1000, len 500 and a ring read offset of 1200, 200 bytes come
                // from the file. Reading past 1200 would leave the ring behind the reader, and the
                // offset check below would refuse it.
                if (off < bufferRead && bufferRead <= off + n) n = bufferRead - off;
            }
            if (mFile) {
                const int64_t started = steadyMs();
                result = mFile->read_l(buf, off, static_cast<long>(n));
                mFileReadMs += steadyMs() - started;
                if (result > 0) {
                    mFileReadBytes += result;
                    if (mLog) mLog->consum_size_cache += result;
                }
            }
            // An empty or failed file read is examined when no extend buffer is in use, or from
            // the offset where an extend write failed. Otherwise an empty read past the border
            // just means that the writer has not got there yet.
            if (result <= 0 && mFile && listener &&
                (extendStart < 0 || (mExtendFailOff >= 0 && off >= mExtendFailOff))) {
                // Asked after the read, because the read itself may have corrected the file's
                // index while mHoles still shows the earlier state.
                const bool claimed = fileClaims(mFile, off);
                if (result == 0 && !buffer && !cachedInFile && !claimed) {
                    // Before the first range: nothing is missing, the task is told to fetch it.
                    notYet = true;
                } else {
                    pending.error = true;
                    pending.errorValue = result;
                    pending.errorOff = off;
                    if (result == 0 && cachedInFile && !claimed && off < mSyncedSize) {
                        // The file dropped what its data file no longer holds:
                        // the bytes are fetched again into it.
                        pending.errorValue = kCacheIndexCorrected;
                        // Rebuilds the hole list so that the lost bytes show up as a hole and
                        // findNextHoleFrom can lead a download to them.
                        syncCacheStateLocked();
                    }
                }
            }
            if (result < 0) result = 0;
        } else {
            memoryRead = true;
            // A ring read to its range's end waits only for the cache file
            // before it closes: nothing is left to read in it, and a reader
            // gone on through the file past that end finds no data yet, not
            // bytes at another offset.
            const bool closing =
                buffer->type() == MDLBuffer::kRing && static_cast<MDLRingBuffer*>(buffer)->closing();
            if (buffer->available() && !closing) {
                if (off != buffer->getReadOff()) {
                    // Bytes at another offset are never handed out as these.
                    mismatch = true;
                    if (listener) {
                        mdl_tracer_v2(this, "avmdl", "sto", "sto error, buffer off: %lld, read off: %lld",
                                      static_cast<long long>(buffer->getReadOff()), off);
                        pending.error = true;
                        pending.errorOff = off;
                    }
                } else {
                    // Noted before the read, which itself makes room; afterwards it could no
                    // longer be seen that the ring had been full.
                    fullBefore = buffer->getFreeSize() == 0;
                    if (buffer->type() == MDLBuffer::kRing) {
                        // The copy runs with the mutex released: writers and
                        // commits go on meanwhile. A seek first voids it.
                        auto* ring = static_cast<MDLRingBuffer*>(buffer);
                        MDLRingBuffer::Piece pieces[2];
                        uint64_t at = 0;
                        uint64_t epoch = 0;
                        std::shared_ptr<std::vector<unsigned char>> keep;
                        // There are two pieces because the bytes may wrap around the end of the
                        // ring's storage. keep holds that storage while the mutex is released, and
                        // at and epoch let consumeRead tell whether the ring still stands where it
                        // was peeked.
                        const uint64_t count = ring->peek(len, pieces, &at, &epoch, &keep);
                        if (count > 0) {
                            lock.unlock();
                            std::memcpy(buf, pieces[0].data, pieces[0].len);
                            if (pieces[1].len) std::memcpy(buf + pieces[0].len, pieces[1].data, pieces[1].len);
                            if (mReadCopyHook) mReadCopyHook();
                            lock.lock();
                            // While unlocked, the position may have moved, or the ring may have
                            // been reset or given back. The ring has not been advanced yet, so
                            // nothing needs undoing: the reader gets 0 and the copied bytes do not
                            // count.
                            if (mReadOff != off || mBuffer.load() != ring || !ring->consumeRead(epoch, at, count))
                                return 0;
                            result = static_cast<int64_t>(count);
                        }
                    } else {
                        result = std::max<int64_t>(0, buffer->readWithFlush(buf, len));
                    }
                    if (result > 0 && mLog) {
                        mLog->consum_size_net += result;
                        mLog->memBufFill = static_cast<int32_t>(buffer->getSize());
                    }
                    // The ring has served its purpose when the read reaches the range's end or the
                    // border to the extend buffer. With mDownEndOff at 5000, reading 1000 bytes at
                    // 4000 closes it. For an open end the first test does not apply.
                    if ((mDownEndOff > 0 && off + result >= mDownEndOff) ||
                        (extendStart > 0 && off + result >= extendStart)) {
                        // Bytes still on their way to the file are stored first.
                        if (buffer->type() == MDLBuffer::kRing) static_cast<MDLRingBuffer*>(buffer)->closeWhenWritten();
                        else buffer->close();
                    }
                }
            }
        }
        // After a mismatch the read position, the hole list and the file's position stay as they
        // were, and no end or room is reported.
        if (!mismatch) {
            // The end is reported in two cases: the read reached mDownEndOff, or the download is
            // stopped and nothing was found. The second also covers a first read that came before
            // any range was started, which is how the task learns that it has to fetch.
            pending.exhausted = (mDownEndOff > 0 && off + result >= mDownEndOff) ||
                                ((memoryRead || extendStart >= 0 || notYet) && !mDownloading.load() && result == 0);
            // Looked at after the copy: a writer may have found no room
            // while the mutex was released for it.
            if (result > 0 && (mRoomWanted || (memoryRead && fullBefore))) {
                pending.update = true;
                mRoomWanted = false;
            }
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

// Runs after its callers have dropped their locks, so a callback can call into the holder without
// deadlocking on mMutex. An error goes out before the end of data, so the task knows of the
// failure when it hears of the end.
void MDLStorageHolderLegacy::notify(const Pending& pending) {
    MDLStorageListener* listener = mListener.load();
    if (!listener) return;
    if (pending.error) listener->cacheError(pending.errorKind, pending.errorValue, pending.errorOff);
    if (pending.exhausted) listener->bufferExhausted();
    if (pending.update) listener->bufferUpdate(pending.updateBytes / 1024, pending.updateBytes, pending.updateWriteOff);
}

// Moves the counts into the log and clears them, so that the flushes at each seek and at release
// do not add the same bytes twice. Without a log the counts are dropped.
void MDLStorageHolderLegacy::flushStatsLocked() {
    if (mLog) {
        mLog->io_read_size += mFileReadBytes;
        mLog->io_write_size += mFileWriteBytes;
    }
    mFileReadBytes = mFileReadMs = mFileWriteBytes = mFileWriteMs = 0;
}

void MDLStorageHolderLegacy::seek(long long off, int reset) {
    Pending pending;
    {
        MDLDeferredNotices deferred;
        std::lock_guard<std::mutex> commit(mCommitMutex);
        std::unique_lock<std::mutex> lock(mMutex);
        // Comes before any change of position, since a reset closes the ring and bytes filled in
        // place would not reach the file.
        writeAllUnwritten(lock);
        flushStatsLocked();
        mReadOff = off;
        // The hole list is built from this offset, so it has to be set before the sync below.
        mHoleScanStart = off;
        syncCacheStateLocked();
        MDLBuffer* buffer = mBuffer.load();
        mdl_tracer_v2(this, "avmdl", "sto", "seek storage: [%lld, %lld], reset: %d. available:%d",
                      buffer ? static_cast<long long>(buffer->getReadOff()) : -1LL,
                      buffer ? static_cast<long long>(buffer->getWriteOff()) : -1LL, reset,
                      buffer ? static_cast<int>(buffer->available()) : -1);
        if (reset) {
            if (buffer) buffer->close();
            // Forgets the range. With the end at -1, the next startDownload takes its start as a
            // new range, and the closed buffer makes it reset the ring there.
            mWriteOff = mDownOff = mDownEndOff = -1;
            mExtendStart = -1;
            mExtendFailOff = -1;
            mDownloading = false;
        } else if (buffer && buffer->available()) {
            const int64_t bufferRead = buffer->getReadOff();
            if (bufferRead < off) {
                const bool fullBefore = buffer->getFreeSize() == 0;
                // A seek forward drops the skipped bytes and keeps the rest: with a ring from 1000
                // to 5000, a seek to 3000 discards 2000 bytes. If the ring was full or a writer
                // was waiting, the listener is told about the new room.
                buffer->flushReadOff(static_cast<unsigned long>(off - bufferRead));
                if (fullBefore || mRoomWanted) {
                    mRoomWanted = false;
                    pending.update = true;
                    pending.updateBytes = buffer->getFreeSize();
                    pending.updateWriteOff = buffer->getWriteOff();
                }
            } else if (off < bufferRead) {
                // A seek back leaves the ring's bytes in place. Raising mDownOff makes writeAt and
                // reserveWrite turn away offsets below the ring's read position.
                mDownOff = bufferRead;
            }
        }
        if (mFile) mFile->UpdateReadPos(mReadOff);
    }
    notify(pending);
}

int64_t MDLStorageHolderLegacy::queryStorageStateI(MDLStorageStateKey key, const char*) {
    MDLBuffer* buffer = mBuffer.load();
    switch (key) {
    // A coarse answer, not the ring's exact free size: 1 MiB where nothing holds a new download
    // back, the whole window once the extend buffer is in use, and 0 while a download runs or
    // unread bytes remain in the ring.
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
    // mFile is replaced under mMutex, so this key takes the lock that the keys above do without.
    case kStoStateFileSize: {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFile ? mFile->getOriginalFileSize() : -1;
    }
    case kStoStateWriteError:
        return mWriteError.load() ? 1 : 0;
    case kStoStateNotCached: {
        if (mNotCached.load() || mWriteError.load()) return 1;
        // A file whose open failed keeps what it is given in memory only.
        std::lock_guard<std::mutex> lock(mMutex);
        return mFile && !mFileDisabled.load() && !mNoFileCache.load() && !mFile->isStateValid() ? 1 : 0;
    }
    default:
        return -1;
    }
}

// The first size learned is recorded in the file, and the same size again changes nothing there. A
// different size means that the cached bytes belong to another resource, so the file is closed,
// removed and let go.
void MDLStorageHolderLegacy::setResourceSize(long long size) {
    bool resync = false;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (size > 0 && mFile) {
            const int64_t known = mFile->getOriginalFileSize();
            if (known < 1) {
                mFile->setOriginalFileSize(size);
            } else if (known != size) {
                mdl_tracer_v2(this, "avmdl", "sto", "file size has changed, from: %lld, to: %lld",
                              static_cast<long long>(known), size);
                mFile->close_l();
                mFile->remove_l(false, true, true);
                // The task goes on without a cache file.
                releaseFileLocked(lock);
                // Without a file the sync cannot look the size up and would keep the old one, so
                // the new size is set here for the rebuilt hole list. The sync itself waits until
                // after this block, because it locks mMutex again.
                mSyncedSize = size;
                resync = true;
            }
        }
        mResourceSize = size;
    }
    if (resync) trySyncCacheState();
}

int64_t MDLStorageHolderLegacy::findNextEmptyPosition(long long off) { return nextEmptyPosition(mFile, off); }

int64_t MDLStorageHolderLegacy::findNextCachePosition(int64_t off) { return nextCachePosition(mFile, off); }

// Answers from the hole list as last synced, up to mSyncedSize. A caller that needs recent writes
// taken into account has to call trySyncCacheState first.
MDLPairValue MDLStorageHolderLegacy::findNextHoleFrom(long long off) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHoles.findFrom(off, mSyncedSize);
}

char* MDLStorageHolderLegacy::queryResourceInfo(int what) {
    if (what != 0) return nullptr;
    std::lock_guard<std::mutex> lock(mMutex);
    return mFile ? toMalloc(mFile->getInfo_l()) : nullptr;
}

void MDLStorageHolderLegacy::trySyncCacheState() {
    std::lock_guard<std::mutex> lock(mMutex);
    syncCacheStateLocked();
}

// Clears the list first, so that a disabled file or an unknown size leaves it reset and not out of
// date. The caller holds mMutex.
void MDLStorageHolderLegacy::syncCacheStateLocked() {
    mHoles.reset();
    if (mFileDisabled.load()) return;
    // Once known, the size is kept and not looked up again. While it is 0, as after
    // dropCachedResource, the next sync picks up whatever setResourceSize has recorded in the file
    // meanwhile.
    if (mSyncedSize <= 0) mSyncedSize = mFile ? mFile->getOriginalFileSize() : 0;
    const int64_t size = mSyncedSize;
    if (size <= 0) return;
    mResourceSize = size;
    mHoles.build(mFile, mHoleScanStart, size, storageConfig().tmp_use_head_block.get() != 0);
}

// Called after a file write with the offset where the stored bytes end. Merges ranges evicted from
// the file into the existing list, which spares a full rebuild for each write; without a built
// list or a known size there is nothing to merge into.
void MDLStorageHolderLegacy::syncCacheStateDynamicLocked(int64_t pos) {
    if (mSyncDynamic == 0 || mFileDisabled.load() || !mHoles.known() || mSyncedSize <= 0) return;
    if (storageConfig().tmp_use_head_block.get() != 0) return;
    if (mHoles.mergeEvicted(mFile, pos, mReadOff) && mLog) mLog->diskEnd = mHoles.nextHoleStart(mSyncedSize);
}

// Keeps hold of the file, so enableFileCache can simply clear the flag again. Meanwhile
// fileWritableLocked stops writes, and the sync leaves the hole list reset, so no byte counts as
// cached.
void MDLStorageHolderLegacy::disableFileCache() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFileDisabled = true;
    }
    trySyncCacheState();
}

void MDLStorageHolderLegacy::enableFileCache() {
    // A file reported corrupted is not taken into use again: the flag set by cacheCorrupted
    // outlasts this call.
    if (mFileCorrupted.load()) return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFileDisabled = false;
        if (!mFile) {
            mdl_tracer_v2(this, "avmdl", "sto", "enable file cache");
            // Asks with the create flag even where init had asked without it, which is why
            // mNoFileCache is lifted as well.
            mFile = obtainFile(true);
            if (mLog && mFile) mLog->cache_type = mFile->getFileCacheType();
            mNoFileCache = false;
        }
    }
    trySyncCacheState();
}

void MDLStorageHolderLegacy::configFileExtBuffer(long long bytes) {
    if (mNonBlockSet.load() && bytes > static_cast<long long>(mNonBlockKb.load()) * 1024) {
        // Rounds down to whole KB: 10000000 bytes give 9765. The test above means that the window
        // can grow here but not shrink.
        mNonBlockKb = static_cast<int>((bytes - 1024) / 1024 + 1);
    }
}

// Switches the window on even for a task whose cache limit had made init leave it off.
void MDLStorageHolderLegacy::setNonBlockRange(int, int kb) {
    mNonBlockSet = 1;
    mNonBlockKb = kb > 0 ? kb : 8192;
}

void MDLStorageHolderLegacy::cacheCorrupted() {
    {
        MDLDeferredNotices deferred;
        std::lock_guard<std::mutex> commit(mCommitMutex);
        std::unique_lock<std::mutex> lock(mMutex);
        // Must come before the flags, which would keep the remaining bytes of the ring from being
        // written.
        writeAllUnwritten(lock);
        mFileCorrupted = true;
        // Set before releaseFileLocked, which deletes a file that holds no bytes when it finds the
        // cache disabled.
        mFileDisabled = true;
        releaseFileLocked(lock);
        mSyncedSize = 0;
        mResourceSize = 0;
        // Bytes past the border existed only in the file just given up. Ending the extend mode
        // sends later writes to the ring again.
        mExtendStart = -1;
        mExtendFailOff = -1;
        mNonBlockSet = 0;
    }
    trySyncCacheState();
}

bool MDLStorageHolderLegacy::getValidators(std::string& etag, std::string& lastModified) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mFile || mFileDisabled.load()) return false;
    mFile->getValidators(etag, lastModified);
    return true;
}

void MDLStorageHolderLegacy::setValidators(const std::string& etag, const std::string& lastModified) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mFile && !mFileDisabled.load()) mFile->setValidators(etag, lastModified);
}

bool MDLStorageHolderLegacy::dropCachedResource() {
    MDLDeferredNotices deferred;
    std::lock_guard<std::mutex> commit(mCommitMutex);
    std::unique_lock<std::mutex> lock(mMutex);
    // The old resource's bytes leave the ring before the content is dropped; a later commit would
    // otherwise write them into the emptied file.
    writeAllUnwritten(lock);
    if (!mFile) return false;
    const bool ok = mFile->dropContent_l();
    // The file stays in use for the new resource. With the size at 0, the hole list remains
    // unknown until a new size arrives.
    mSyncedSize = 0;
    mResourceSize = 0;
    mHoles.reset();
    mdl_tracer_v2(this, "avmdl", "sto", "cached resource dropped: the server holds another one");
    return ok;
}

void MDLStorageHolderLegacy::tryNotifyCacheEnd() {
    MDLDeferredNotices deferred;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mFile) mFile->tryToNotifyIfCacheEnd_l(2, nullptr);
}

// Needs the caller's unique_lock because the wait gives up mMutex until the running write has
// ended. Another thread may have released the file by then, hence the second null test.
void MDLStorageHolderLegacy::releaseFileLocked(std::unique_lock<std::mutex>& lock) {
    if (!mFile) return;
    // A commit may be writing to it.
    mFileIdle.wait(lock, [this] { return mFileBusy == 0; });
    if (!mFile) return;
    // A disabled cache file with no bytes in it is removed, so that no empty file stays behind.
    if (mFileDisabled.load() && mFile->getCacheFileSize() < 1) {
        mFile->setCacheFileMode(static_cast<DeleteCacheFileMode>(0));
        mFile->close_l();
        mFile->remove_l(false, true, true);
    }
    // Clears the value init stored from config.notifyEngine before the file goes back to the
    // manager.
    mFile->setInt64Value_l(4, 0);
    if (mFileManager) mFileManager->releaseFileReadWrite(mFile, true);
    mFile = nullptr;
}

void MDLStorageHolderLegacy::release() {
    MDLDeferredNotices deferred;
    std::lock_guard<std::mutex> commit(mCommitMutex);
    std::unique_lock<std::mutex> lock(mMutex);
    writeAllUnwritten(lock);
    // With the buffer pointer null, writeAt refuses further bytes, reserveWrite lends no room and
    // a late fillWrite gets -1. The drain has to come first, as it finds its bytes through this
    // pointer.
    giveBackBuffer(mBuffer.exchange(nullptr), mPool);
    if (mLog) {
        flushStatsLocked();
        // The disk and storage statistics come from the file, so they are collected before it is
        // released below.
        if (mFile) {
            if (storageConfig().sto_enable_stat_disk_usage.get() > 0) {
                int64_t holes = 0, end = 0;
                if (mFile->GetDiskStoInfo(holes, end) == 0) {
                    mLog->disk_empty_hole_size = holes;
                    mLog->disk_used_size = end;
                }
            }
            std::string stat;
            mFile->getStoStatLog(stat);
            if (!stat.empty()) mLog->updateStrValue(45, stat);
            mFile->resetStoStat();
        }
    }
    releaseFileLocked(lock);
}

bool MDLStorageHolderLegacy::fileWritableLocked() const {
    return mFile && !mFileDisabled.load() && !mNoFileCache.load();
}

MDLWriteSpan MDLStorageHolderLegacy::reserveWrite(long long off, int maxLen) {
    MDLWriteSpan span = reserveWriteOnce(off, maxLen);
    if (span.data || !span.wait) return span;
    // A full ring: its reader's next read wakes this writer at once. The
    // ring lives until the task's downloads have ended.
    MDLBuffer* buffer = mBuffer.load();
    // Waits without mMutex, which readAt needs to take bytes out and make the room. One more try
    // follows a wake-up; after a timeout the receiver gets the span with wait set and asks again.
    if (buffer && buffer->type() == MDLBuffer::kRing && static_cast<MDLRingBuffer*>(buffer)->waitForRoom(kRoomWaitMs)) {
        return reserveWriteOnce(off, maxLen);
    }
    return span;
}

MDLWriteSpan MDLStorageHolderLegacy::reserveWriteOnce(long long off, int maxLen) {
    MDLWriteSpan span;
    std::lock_guard<std::mutex> lock(mMutex);
    MDLBuffer* buffer = mBuffer.load();
    // Anything but a play task's ring within the download range goes through writeAt.
    if (!buffer || buffer->type() != MDLBuffer::kRing || mExtendStart.load() >= 0 || maxLen <= 0 || off < mDownOff ||
        (mDownEndOff > 0 && off >= mDownEndOff)) {
        return span;
    }
    auto* ring = static_cast<MDLRingBuffer*>(buffer);
    // With wait left false, the bytes go to writeAt, which refuses an offset that is not the
    // ring's next.
    if (off != ring->getWriteOff()) return span;
    // Keeps the lent room inside the range: with an end of 5000, off 4900 and maxLen 1000, 100
    // bytes are lent.
    if (mDownEndOff > 0) maxLen = static_cast<int>(std::min<int64_t>(maxLen, mDownEndOff - off));
    MDLRingBuffer::Span lent;
    if (!ring->reserve(static_cast<uint64_t>(maxLen), &lent)) {
        // A full ring: wait for the reader and the cache file, unless the
        // extend buffer takes the bytes (through writeAt). The next read that
        // makes room wakes the receiver (the cache file's commit does anyway).
        span.wait = ring->available() && ring->getFreeSize() == 0 && !(mNonBlockSet.load() && fileWritableLocked());
        if (span.wait) mRoomWanted = true;
        return span;
    }
    span.data = lent.data;
    span.len = static_cast<int>(lent.len);
    span.off = static_cast<long long>(lent.off);
    span.epoch = lent.epoch;
    span.owner = ring;
    span.keep = std::move(lent.keep);
    return span;
}

// The bytes are in the ring's memory already, so this only makes them count. Of a span of 100, a
// len of 60 takes 60 and a len of 150 takes 100.
int MDLStorageHolderLegacy::fillWrite(const MDLWriteSpan& span, int len) {
    std::lock_guard<std::mutex> lock(mMutex);
    MDLBuffer* buffer = mBuffer.load();
    // The ring that lent the room must still be the current one. A reset of the same ring shows in
    // the epoch, which fill checks.
    if (!buffer || buffer != span.owner || len < 0) return -1;
    auto* ring = static_cast<MDLRingBuffer*>(buffer);
    MDLRingBuffer::Span lent;
    lent.len = static_cast<uint64_t>(span.len);
    lent.epoch = span.epoch;
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(len), lent.len);
    if (!ring->fill(lent, n)) return -1;
    mWriteOff += static_cast<int64_t>(n);
    if (mLog) mLog->memBufFill = static_cast<int32_t>(ring->getSize());
    return static_cast<int>(n);
}

int MDLStorageHolderLegacy::commitWrites(long long* end) {
    // Notices of the cache file reach the host after every lock is released.
    MDLDeferredNotices deferred;
    std::lock_guard<std::mutex> commit(mCommitMutex);
    std::unique_lock<std::mutex> lock(mMutex);
    // Stores one block per call with mMutex released during the file write, so reads and further
    // fills go on. The receiver calls again until it gets 0.
    return writeUnwritten(lock, true, end);
}

// The caller holds mCommitMutex, so no commitWrites can take the same bytes while the mutex is
// released.
void MDLStorageHolderLegacy::writeAllUnwritten(std::unique_lock<std::mutex>& lock) {
    // The bulk with the mutex released; a receiver may fill more meanwhile,
    // so the rest, bounded by the ring, with the mutex held until the caller
    // has reset or dropped the ring.
    for (int i = 0; i < 16 && writeUnwritten(lock, true, nullptr) > 0; ++i) {
    }
    while (writeUnwritten(lock, false, nullptr) > 0) {
    }
}

// Takes the oldest unwritten block, writes it to the file and marks it written, which lets the
// ring reuse its room. The caller holds both mutexes; with unlockForWrite, mMutex is released for
// the file write and held again on return.
int MDLStorageHolderLegacy::writeUnwritten(std::unique_lock<std::mutex>& lock, bool unlockForWrite, long long* end) {
    MDLBuffer* buffer = mBuffer.load();
    if (!buffer || buffer->type() != MDLBuffer::kRing) return 0;
    auto* ring = static_cast<MDLRingBuffer*>(buffer);
    MDLRingBuffer::Piece pieces[2];
    uint64_t first = 0;
    uint64_t epoch = 0;
    std::shared_ptr<std::vector<unsigned char>> keep;
    // A block at a time, so that room comes back while the next is written.
    const uint64_t count = ring->unwritten(kWriteBlock, pieces, &first, &epoch, &keep);
    if (count == 0) return 0;
    // Without a writable file the block is still marked written below; otherwise the ring would
    // stay full and the download would stall.
    MDLFileReadWrite* file = fileWritableLocked() ? mFile : nullptr;
    // Keeps releaseFileLocked waiting, so the file cannot go back to the manager while it is
    // written without the mutex.
    if (file) ++mFileBusy;
    const int64_t limit = mCacheLimit;
    if (unlockForWrite) lock.unlock();

    // Nothing overwrites these bytes before they are marked written.
    int64_t writtenBytes = 0;
    int64_t ms = 0;
    int64_t ends[2] = {-1, -1};
    int64_t pos = static_cast<int64_t>(first);
    for (int i = 0; i < 2 && file; ++i) {
        const int64_t len = static_cast<int64_t>(pieces[i].len);
        int64_t fileLen = len;
        if (limit > 0) fileLen = pos >= limit ? 0 : std::min(fileLen, limit - pos);
        if (fileLen > 0) {
            const int64_t started = steadyMs();
            const long written = file->write_l(pieces[i].data, pos, static_cast<long>(fileLen));
            ms += steadyMs() - started;
            if (written > 0) writtenBytes += written;
            ends[i] = pos + std::max<long>(written, 0);
        }
        // The second piece follows the first in the resource, so the position moves by the piece's
        // full length, even if the file took less or the limit cut it short.
        pos += len;
    }

    if (unlockForWrite) lock.lock();
    if (file && --mFileBusy == 0) mFileIdle.notify_all();
    mFileWriteMs += ms;
    mFileWriteBytes += writtenBytes;
    // Hole-list updates wait until the mutex is held again, since readAt uses the same list.
    for (int64_t e : ends) {
        if (e >= 0 && file == mFile) syncCacheStateDynamicLocked(e);
    }
    // If the ring was replaced or reset during the write, the block no longer belongs to it. The
    // result is then 0, as if nothing had been left, and end stays untouched.
    if (mBuffer.load() != ring || !ring->markWritten(epoch, count)) return 0;
    if (end) *end = static_cast<long long>(first + count);
    return static_cast<int>(count);
}

MDLFileReadWrite* MDLStorageHolderLegacy::cacheFile() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFile;
}

// Returns a copy made under the mutex, so the caller can walk it while reads and syncs change the
// list.
std::vector<MDLPairValue> MDLStorageHolderLegacy::holes() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHoles.holes();
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
