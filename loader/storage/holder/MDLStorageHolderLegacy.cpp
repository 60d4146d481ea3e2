#include "loader/storage/holder/MDLStorageHolderLegacy.h"

#include <algorithm>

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
} // namespace

MDLStorageHolderLegacy::MDLStorageHolderLegacy(MDLFileManager* fileManager, MDLRingBufferPool* pool)
    : mFileManager(fileManager ? fileManager : processFileManager()), mPool(pool ? pool : getRingBufferPool()) {
    const int kb = storageConfig().cfg_legacy_buffer_size.get();
    mNonBlockKb = kb > 0 ? kb : 8192;
}

MDLStorageHolderLegacy::~MDLStorageHolderLegacy() {
    // release() normally ran; whatever is left goes now.
    std::lock_guard<std::mutex> lock(mMutex);
    giveBackBuffer(mBuffer.exchange(nullptr), mPool);
    releaseFileLocked();
}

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
            mBlockSize = adjustBlockSize(config.diskBlockSize, config.srcType == 1);
            const bool useCache = isUseMdlFileCache(config);
            mFile = obtainFile(useCache);
            if (mLog && mFile) mLog->cache_type = mFile->getFileCacheType();
            if (!useCache) mNoFileCache = true;
        }
        mHoleScanStart = config.off;
        mReadOff = config.off;
        mCacheLimit = config.cacheSize;
        mNonBlockSet = config.cacheSize > 0 ? 0 : config.centerPlayOption;
        mNoMemBuffer = config.requestPriority == 2 || config.requestPriority == 3;
        mPreloadTask = config.requestPriority == 2;
        mSyncDynamic = storageConfig().sto_sync_cache_state.get();
        mWaitDownload = storageConfig().sto_disk_no_data_wait_download.get();
    }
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

void MDLStorageHolderLegacy::allocBufferLocked() {
    MDLBuffer* buffer;
    if (mTaskType.load() == 1) {
        const int kb = playRingKb(mRequestType, mSrcType);
        MDLRingBuffer* ring = mPool ? mPool->getRingBuffer(kb)
                                    : new MDLRingBuffer(kb > 0 ? static_cast<unsigned long>(kb) * 1024 : kOneMiB, 0);
        ring->close(); // opens at the next reset
        ring->setMode(MDLBuffer::kModeStore);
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
    std::lock_guard<std::mutex> lock(mMutex);
    mdl_tracer_v2(this, "avmdl", "sto", "cur download: %lld, %lld, mWriteOff: %lld, pre: %lld, %lld", start, end,
                  static_cast<long long>(mWriteOff), static_cast<long long>(mDownOff),
                  static_cast<long long>(mDownEndOff));
    if (!mBuffer.load()) allocBufferLocked();
    MDLBuffer* buffer = mBuffer.load();
    const int64_t previousEnd = mDownEndOff;
    if (start != previousEnd) {
        mWriteOff = start;
        mDownOff = start;
    }
    mDownEndOff = end;
    if (mExtendStart.load() < 0) {
        const int64_t expected = storageConfig().tmp_dl_reuse.get() != 0 ? previousEnd : buffer->getWriteOff();
        if (!buffer->available() || start != expected) buffer->reset(static_cast<unsigned long long>(start));
    }
    mExtendFailOff = -1;
    mDownloading = true;
}

void MDLStorageHolderLegacy::stopDownload() {
    std::lock_guard<std::mutex> lock(mMutex);
    mDownloading = false;
}

int MDLStorageHolderLegacy::writeAt(unsigned char* buf, unsigned long len, long long off) {
    Pending pending;
    int result;
    {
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
            const bool fileWritable = mFile && !mFileDisabled.load() && !mNoFileCache.load();
            if (mExtendStart.load() < 0) {
                if (off != buffer->getWriteOff()) return -1;
                for (;;) {
                    const int64_t chunk = std::min<int64_t>(buffer->getFreeSize(), total - n);
                    if (chunk <= 0) break;
                    buffer->write(buf + n, static_cast<unsigned long>(chunk));
                    const int64_t pos = off + n;
                    int64_t fileLen = chunk;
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
                    n += chunk;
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
            const int64_t unplacedAfterRing = total - n;
            if (n < total && !pending.error && mNonBlockSet.load() && fileWritable) {
                const int64_t pos = off + n;
                const int64_t window = static_cast<int64_t>(mNonBlockKb.load()) * 1024;
                bool shortWrite = false;
                if (pos - mReadOff < window) {
                    const int64_t k = std::min(mReadOff + window - pos, total - n);
                    if (k > 0) {
                        const int64_t started = steadyMs();
                        const long written = mFile->write_l(buf + n, pos, static_cast<long>(k));
                        mFileWriteMs += steadyMs() - started;
                        syncCacheStateDynamicLocked(pos + std::max<long>(written, 0));
                        if (written < k) {
                            mExtendFailOff = pos;
                            shortWrite = true;
                        } else {
                            mFileWriteBytes += k;
                            n += k;
                            if (mExtendStart.load() < 0) {
                                mExtendStart = pos;
                                mdl_tracer_v2(this, "avmdl", "sto", "start use file extend buffer: %lld",
                                              static_cast<long long>(pos));
                            }
                        }
                    }
                }
                // A writer waiting for room must be woken by the next read.
                if (!shortWrite && n < total && n < unplacedAfterRing) mOverflow = 1;
            }
            if (mLog) mLog->memBufFill = static_cast<int32_t>(buffer->getSize());
            mWriteOff += n;
            result = static_cast<int>(n);
        }
    }
    notify(pending);
    return result;
}

int MDLStorageHolderLegacy::readAt(unsigned char* buf, unsigned long len, long long off) {
    Pending pending;
    int64_t result = 0;
    {
        MDLDeferredNotices deferred;
        std::lock_guard<std::mutex> lock(mMutex);
        if (off != mReadOff) return 0;
        MDLBuffer* buffer = mBuffer.load();
        MDLStorageListener* listener = mListener.load();
        const bool cachedInFile = mHoles.known() && !mHoles.inHole(off);
        bool fromFile;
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
        const bool overflowBefore = mOverflow != 0;
        if (fromFile) {
            int64_t n = static_cast<int64_t>(len);
            if (buffer && buffer->available()) {
                const int64_t bufferRead = buffer->getReadOff();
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
            if (result <= 0 && mFile && listener &&
                (extendStart < 0 || (mExtendFailOff >= 0 && off >= mExtendFailOff))) {
                if (result == 0 && !buffer && !cachedInFile && !fileClaims(mFile, off)) {
                    // Before the first range: nothing is missing, the task is told to fetch it.
                    notYet = true;
                } else {
                    pending.error = true;
                    pending.errorValue = result;
                    pending.errorOff = off;
                }
            }
            if (result < 0) result = 0;
        } else {
            memoryRead = true;
            if (buffer->available()) {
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
                    fullBefore = buffer->getFreeSize() == 0;
                    result = std::max<int64_t>(0, buffer->readWithFlush(buf, len));
                    if (result > 0 && mLog) {
                        mLog->consum_size_net += result;
                        mLog->memBufFill = static_cast<int32_t>(buffer->getSize());
                    }
                    if ((mDownEndOff > 0 && off + result >= mDownEndOff) ||
                        (extendStart > 0 && off + result >= extendStart)) {
                        buffer->close();
                    }
                }
            }
        }
        if (!mismatch) {
            pending.exhausted = (mDownEndOff > 0 && off + result >= mDownEndOff) ||
                                ((memoryRead || extendStart >= 0 || notYet) && !mDownloading.load() && result == 0);
            if (result > 0 && (overflowBefore || (memoryRead && fullBefore))) {
                pending.update = true;
                mOverflow = 0;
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

void MDLStorageHolderLegacy::notify(const Pending& pending) {
    MDLStorageListener* listener = mListener.load();
    if (!listener) return;
    if (pending.error) listener->cacheError(pending.errorKind, pending.errorValue, pending.errorOff);
    if (pending.exhausted) listener->bufferExhausted();
    if (pending.update) listener->bufferUpdate(pending.updateBytes / 1024, pending.updateBytes, pending.updateWriteOff);
}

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
        std::lock_guard<std::mutex> lock(mMutex);
        flushStatsLocked();
        mReadOff = off;
        mHoleScanStart = off;
        syncCacheStateLocked();
        MDLBuffer* buffer = mBuffer.load();
        mdl_tracer_v2(this, "avmdl", "sto", "seek storage: [%lld, %lld], reset: %d. available:%d",
                      buffer ? static_cast<long long>(buffer->getReadOff()) : -1LL,
                      buffer ? static_cast<long long>(buffer->getWriteOff()) : -1LL, reset,
                      buffer ? static_cast<int>(buffer->available()) : -1);
        if (reset) {
            if (buffer) buffer->close();
            mWriteOff = mDownOff = mDownEndOff = -1;
            mExtendStart = -1;
            mExtendFailOff = -1;
            mDownloading = false;
        } else if (buffer && buffer->available()) {
            const int64_t bufferRead = buffer->getReadOff();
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

int64_t MDLStorageHolderLegacy::queryStorageStateI(MDLStorageStateKey key, const char*) {
    MDLBuffer* buffer = mBuffer.load();
    switch (key) {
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
        return mFile ? mFile->getOriginalFileSize() : -1;
    }
    case kStoStateWriteError:
        return mWriteError.load() ? 1 : 0;
    default:
        return -1;
    }
}

void MDLStorageHolderLegacy::setResourceSize(long long size) {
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
                mFile->close_l();
                mFile->remove_l(false, true, true);
                // The task goes on without a cache file.
                releaseFileLocked();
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

void MDLStorageHolderLegacy::syncCacheStateLocked() {
    mHoles.reset();
    if (mFileDisabled.load()) return;
    if (mSyncedSize <= 0) mSyncedSize = mFile ? mFile->getOriginalFileSize() : 0;
    const int64_t size = mSyncedSize;
    if (size <= 0) return;
    mResourceSize = size;
    mHoles.build(mFile, mHoleScanStart, size, storageConfig().tmp_use_head_block.get() != 0);
}

void MDLStorageHolderLegacy::syncCacheStateDynamicLocked(int64_t pos) {
    if (mSyncDynamic == 0 || mFileDisabled.load() || !mHoles.known() || mSyncedSize <= 0) return;
    if (storageConfig().tmp_use_head_block.get() != 0) return;
    if (mHoles.mergeEvicted(mFile, pos, mReadOff) && mLog) mLog->diskEnd = mHoles.nextHoleStart(mSyncedSize);
}

void MDLStorageHolderLegacy::disableFileCache() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFileDisabled = true;
    }
    trySyncCacheState();
}

void MDLStorageHolderLegacy::enableFileCache() {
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

void MDLStorageHolderLegacy::configFileExtBuffer(long long bytes) {
    if (mNonBlockSet.load() && bytes > static_cast<long long>(mNonBlockKb.load()) * 1024) {
        mNonBlockKb = static_cast<int>((bytes - 1024) / 1024 + 1);
    }
}

void MDLStorageHolderLegacy::setNonBlockRange(int, int kb) {
    mNonBlockSet = 1;
    mNonBlockKb = kb > 0 ? kb : 8192;
}

void MDLStorageHolderLegacy::cacheCorrupted() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFileCorrupted = true;
        mFileDisabled = true;
        releaseFileLocked();
        mSyncedSize = 0;
        mResourceSize = 0;
        mExtendStart = -1;
        mExtendFailOff = -1;
        mNonBlockSet = 0;
    }
    trySyncCacheState();
}

void MDLStorageHolderLegacy::tryNotifyCacheEnd() {
    MDLDeferredNotices deferred;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mFile) mFile->tryToNotifyIfCacheEnd_l(2, nullptr);
}

void MDLStorageHolderLegacy::releaseFileLocked() {
    if (!mFile) return;
    if (mFileDisabled.load() && mFile->getCacheFileSize() < 1) {
        mFile->setCacheFileMode(static_cast<DeleteCacheFileMode>(0));
        mFile->close_l();
        mFile->remove_l(false, true, true);
    }
    mFile->setInt64Value_l(4, 0);
    if (mFileManager) mFileManager->releaseFileReadWrite(mFile, true);
    mFile = nullptr;
}

void MDLStorageHolderLegacy::release() {
    std::lock_guard<std::mutex> lock(mMutex);
    giveBackBuffer(mBuffer.exchange(nullptr), mPool);
    if (mLog) {
        flushStatsLocked();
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
    releaseFileLocked();
}

MDLFileReadWrite* MDLStorageHolderLegacy::cacheFile() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFile;
}

std::vector<MDLPairValue> MDLStorageHolderLegacy::holes() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHoles.holes();
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
