/*
 * Serves a resource's bytes straight from its cache file, without memory blocks in between. open
 * obtains a file reader-writer from the file manager, and the other calls forward to it under
 * mMutex until closeFile, a size mismatch or the destructor gives it back. Without one they answer
 * with neutral values such as 0, -1 or null. The original size must be known before bytes can be
 * read or written, so setOriginalFileSize comes first for a new file. Byte counters and statistics
 * outlive a closed file.
 */
#include "loader/storage/cache/MDLStoCache.h"

#include <algorithm>
#include <cstring>

#include "loader/storage/file/MDLFileReadWrite.h"
#include "loader/storage/file/MDLStorageStatistics.h"
#include "loader/storage/filemanager/MDLFileManager.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {
// The copy belongs to the caller and is freed with delete[]. An empty key becomes null.
char* copyKey(const char* key) {
    if (!key || !*key) return nullptr;
    const size_t n = std::strlen(key);
    char* copy = new char[n + 1];
    std::memcpy(copy, key, n + 1);
    return copy;
}
} // namespace

MDLStoCache::~MDLStoCache() = default;

void stoStatLog(const std::shared_ptr<StorageFileStat>& stat, std::string& out) {
    if (stat) out = stat->GetStatisticsJson();
}

void stoStatReset(const std::shared_ptr<StorageFileStat>& stat) {
    if (!stat) return;
    // Saved around Reset so that the flag keeps its value whatever Reset does to it.
    const bool memCache = stat->enable_mem_cache.load();
    stat->Reset();
    stat->enable_mem_cache = memCache;
}

MDLStoCacheDirect::MDLStoCacheDirect(const char* fileKey, int /*taskType*/, MDLFileManager* manager)
    : mFileKey(copyKey(fileKey)), mManager(manager) {}

MDLStoCacheDirect::~MDLStoCacheDirect() {
    if (mFileReadWriter && mManager) mManager->releaseFileReadWrite(mFileReadWriter, true);
    delete[] mFileKey;
}

int MDLStoCacheDirect::open(const char* dir, bool enable, int taskType, int fileArg, int blockSize,
                            int unlinkStrategy, const std::string&, int, int) {
    if (!enable || !mManager) return -1;
    std::lock_guard<std::mutex> lock(mMutex);
    // Opening again while a file is held keeps that file and ignores the new directory and file
    // arguments; only the unlink strategy is still applied.
    if (!mFileReadWriter) {
        mFileReadWriter = mManager->getFileReadWrite(mFileKey, dir, taskType, true, fileArg, blockSize);
        if (!mFileReadWriter) return -1;
    }
    if (unlinkStrategy > 0) mFileReadWriter->closeUnlinkStrategy();
    if (!mFileStat) mFileStat = mFileReadWriter->fileStat();
    return 0;
}

int MDLStoCacheDirect::read(uint8_t* buf, int len, int64_t off) {
    std::lock_guard<std::mutex> lock(mMutex);
    // An original size of 0 rejects every offset from 0 up, so nothing is read until the size is
    // set. Failures of read_l also come back as 0, not as a negative value.
    if (!buf || len <= 0 || !mFileReadWriter || off >= mFileReadWriter->getOriginalFileSize()) return 0;
    const long r = mFileReadWriter->read_l(buf, off, len);
    if (r > 0) mReadBytes += r;
    return static_cast<int>(std::max<long>(r, 0));
}

int MDLStoCacheDirect::write(const uint8_t* buf, int len, int64_t off) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!buf || len <= 0 || !mFileReadWriter || off >= mFileReadWriter->getOriginalFileSize()) return 0;
    const long r = mFileReadWriter->write_l(buf, off, len);
    if (r > 0) mWriteBytes += r;
    return static_cast<int>(std::max<long>(r, 0));
}

int MDLStoCacheDirect::getNextHole(int64_t off, int64_t& holeStart, int64_t& holeEnd, int64_t) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (off < 0 || !mFileReadWriter) return -1;
    const int64_t size = mFileReadWriter->getOriginalFileSize();
    if (size <= 0) return -1;
    // The first seek gives the hole's start, never before off even if the seek fails with a
    // negative result. The second gives its end, or the file size when it finds nothing further.
    // With size 1000 and off 100, results 300 and 600 give 300 to 600, and 300 and -1 give 300 to
    // 1000.
    holeStart = std::max<int64_t>(off, mFileReadWriter->seek_l(off, 0x7000));
    const int64_t next = mFileReadWriter->seek_l(holeStart, 0x8000);
    holeEnd = next > holeStart ? next : size;
    return 0;
}

void MDLStoCacheDirect::closeFile() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mFileReadWriter && mManager) mManager->releaseFileReadWrite(mFileReadWriter, true);
    // Cleared so that the destructor does not release it a second time; open may fetch a new one
    // later.
    mFileReadWriter = nullptr;
}

bool MDLStoCacheDirect::getValidators(std::string& etag, std::string& lastModified) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mFileReadWriter) return false;
    mFileReadWriter->getValidators(etag, lastModified);
    return true;
}

void MDLStoCacheDirect::setValidators(const std::string& etag, const std::string& lastModified) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mFileReadWriter) mFileReadWriter->setValidators(etag, lastModified);
}

bool MDLStoCacheDirect::dropResource() {
    // Declared before the lock so that it is destroyed after mMutex is released; swapping the two
    // lines would run its destructor under the mutex.
    MDLDeferredNotices deferred;
    std::lock_guard<std::mutex> lock(mMutex);
    return mFileReadWriter && mFileReadWriter->dropContent_l();
}

bool MDLStoCacheDirect::isFileInvalid() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFileReadWriter == nullptr;
}

void MDLStoCacheDirect::setOriginalFileSize(int64_t size) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mFileReadWriter) return;
    const int64_t known = mFileReadWriter->getOriginalFileSize();
    if (known == 0) {
        // A size still at 0 is filled in. A different known size, say 1000 against a new 1200,
        // means the file does not match the resource, so it is given up and isFileInvalid turns
        // true.
        mFileReadWriter->setOriginalFileSize(size);
    } else if (known > 0 && known != size) {
        if (mManager) mManager->releaseFileReadWrite(mFileReadWriter, false);
        mFileReadWriter = nullptr;
    }
}

int64_t MDLStoCacheDirect::getOriginalFileSize() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFileReadWriter ? mFileReadWriter->getOriginalFileSize() : 0;
}

int MDLStoCacheDirect::getStoCacheType() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFileReadWriter ? mFileReadWriter->getFileCacheType() : 0;
}

int MDLStoCacheDirect::tryToNotifyIfCacheEnd_l() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFileReadWriter ? mFileReadWriter->tryToNotifyIfCacheEnd_l(2, nullptr) : 0;
}

char* MDLStoCacheDirect::getCacheInfo() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFileReadWriter ? mFileReadWriter->getInfo_l() : nullptr;
}

char* MDLStoCacheDirect::getFilePath() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFileReadWriter ? mFileReadWriter->getFilePath() : nullptr;
}

// Leaves out unchanged when no file was ever opened.
void MDLStoCacheDirect::getStoStatLog(std::string& out) { stoStatLog(mFileStat, out); }

void MDLStoCacheDirect::resetStoStat() { stoStatReset(mFileStat); }

int MDLStoCacheDirect::getDiskStoInfo(int64_t& holeBytes, int64_t& end) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFileReadWriter ? mFileReadWriter->GetDiskStoInfo(holeBytes, end) : -1;
}

void MDLStoCacheDirect::getIoRwInfo(int64_t& readBytes, int64_t& writeBytes, bool reset) {
    // exchange reads and clears in one step, so bytes added by a concurrent read fall into exactly
    // one report.
    readBytes = reset ? mReadBytes.exchange(0) : mReadBytes.load();
    writeBytes = reset ? mWriteBytes.exchange(0) : mWriteBytes.load();
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
