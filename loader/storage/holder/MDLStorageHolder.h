#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "loader/core/MDLValue.h"

// A download task's window onto stored bytes: downloaded data is written
// into its holder, the reader's requests are answered from it, and the
// task's strategies ask it about room, holes and sizes (through the
// MDLStorageState view).
//
// Threads: readAt runs on the reader's thread, writeAt on the downloader's
// delivery thread, everything else on the task's queue thread; each holder
// guards its state itself. A holder calls its listener from any of those
// threads, never while holding a lock of its own.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLTaskConfig;
class MDLTaskLog;

// Keys of queryStorageStateI.
enum MDLStorageStateKey : int {
    kStoStateFreeSize = 0,     // bytes the holder can accept now
    kStoStateBufferedSize = 1, // bytes held in the memory buffer
    kStoStateCapacity = 2,     // buffer capacity or non-block range, bytes
    kStoStateWriteOff = 3,     // write offset of the memory buffer
    kStoStateFileSize = 4,     // whole size recorded in the cache file
    kStoStateWriteError = 5,   // a cache write failed
    kStoStateNotCached = 16,   // the cache file meant for the resource is not written (any task type)
};

// Save-to-disk control from the strategies (used by buffered caches).
struct StoSaveDiskCtrl {
    int32_t mode = 0; // > 0: active
    int32_t param = 0;
    int64_t rangeStart = -1;  // < 0: no limit
    int64_t rangeLength = 0;  // < 1: no limit
};

// The task's callbacks.
class MDLStorageListener {
public:
    virtual ~MDLStorageListener();
    // Room was made or data consumed; kb is bytes / 1024.
    virtual void bufferUpdate(long long kb, long long bytes, long long writeOff) = 0;
    // The reader reached the end of what will arrive.
    virtual void bufferExhausted() = 0;
    // kind 0: a read found no data where data was expected (value: the read
    // result, or kCacheIndexCorrected); kind 1: a cache-file write stored
    // fewer bytes than asked (value: bytes written). off: the read or write
    // offset.
    virtual void cacheError(int kind, long long value, long long off) = 0;
};

// cacheError's value of kind 0 when the cache file no longer claims the
// bytes it was read for: its data file was shorter than its index, which was
// corrected. The file stays in use, so that the bytes fetched are stored.
constexpr long long kCacheIndexCorrected = -2103;

// The queries the strategies use.
class MDLStorageState {
public:
    virtual ~MDLStorageState();
    // -1 for a key the holder does not answer.
    virtual int64_t queryStorageStateI(MDLStorageStateKey key, const char* extra) = 0;
    // malloc'd; every holder answers null.
    virtual char* queryStorageStateS(MDLStorageStateKey key, const char* extra) = 0;
    virtual int64_t getResourceSize() = 0;
    virtual void setResourceSize(long long size) = 0;
    // The first offset at or after off whose byte is not stored.
    virtual int64_t findNextEmptyPosition(long long off) = 0;
    // The next missing range [start, end) at or after off.
    virtual MDLPairValue findNextHoleFrom(long long off) = 0;
    virtual int64_t getResourceDescription(long long value) = 0;
    // what 0: the cache file's information text (malloc'd); null otherwise.
    virtual char* queryResourceInfo(int what) = 0;
    // -1: not supported.
    virtual int queryDiskRanges(std::vector<MDLPairValue>& out) = 0;
};

// Room in a storage's memory, lent to a receiver that fills it in place
// (MDLStorageHolder::reserveWrite).
struct MDLWriteSpan {
    unsigned char* data = nullptr; // null: no room lent
    int len = 0;
    long long off = -1;
    uint64_t epoch = 0;
    const void* owner = nullptr;
    std::shared_ptr<void> keep; // keeps data valid while held
    // With no data: true when there is no room now (wait and ask again),
    // false when the bytes go through writeAt.
    bool wait = false;
};

class MDLStorageHolder : public MDLStorageState {
public:
    ~MDLStorageHolder() override;

    // In-place writing, for a storage that keeps bytes in memory: room for
    // the bytes at `off` (at most maxLen); the receiver fills it and hands it
    // back with fillWrite (the bytes taken, readable at once, or -1 when the
    // room was withdrawn meanwhile); commitWrites then stores a block of the
    // filled bytes in the cache file, as writeAt would have, and gives their
    // count (0: none left) and end offset. By default no room is lent.
    virtual MDLWriteSpan reserveWrite(long long off, int maxLen);
    virtual int fillWrite(const MDLWriteSpan& span, int len);
    virtual int commitWrites(long long* end);

    // Bytes accepted (0 when nothing fits); -1 when refused.
    virtual int writeAt(unsigned char* buf, unsigned long len, long long off) = 0;
    // Bytes read; 0 when none are available now. Never blocks.
    virtual int readAt(unsigned char* buf, unsigned long len, long long off) = 0;
    virtual void init(const MDLTaskConfig& config) = 0;
    // Flushes statistics into the task log and gives back buffers and files.
    virtual void release() = 0;
    virtual void seek(long long off, int reset) = 0;
    virtual void setListener(MDLStorageListener* listener) = 0;
    // end -1 or 0: an open end.
    virtual void startDownload(long long start, long long end) = 0;
    virtual void stopDownload() = 0;
    virtual void setFileSize(long long size) = 0;
    virtual void disableFileCache() = 0;
    virtual void enableFileCache() = 0;
    virtual void setLog(std::shared_ptr<MDLTaskLog> log) = 0;
    virtual void cacheCorrupted() = 0;
    virtual void tryNotifyCacheEnd() = 0;
    virtual int getTaskType() = 0;
    virtual void trySyncCacheState() = 0;
    virtual void setNonBlockRange(int ignored, int kb) = 0;
    virtual void configFileExtBuffer(long long) {}
    virtual void setStoSaveDiskCtrl(std::shared_ptr<StoSaveDiskCtrl>) {}
    virtual void getDownAdnWriteStat(long long&, long long&) {}
    // The validators kept with the cached resource (ETag, Last-Modified);
    // false when the holder keeps none.
    virtual bool getValidators(std::string& etag, std::string& lastModified);
    virtual void setValidators(const std::string& etag, const std::string& lastModified);
    // The server holds another resource now: every cached byte, the whole
    // size and the validators are dropped. False when the holder cannot.
    virtual bool dropCachedResource();
};

// --- selection and release

// With the storage-manager switch on, the storage manager's holder (null
// when it has none for the arguments); otherwise a new legacy holder, of
// the kind "tmp_new_sto" asks for (3 and 4: the variants).
MDLStorageHolder* storageGetStoHandler(const char* fileKey, int taskType, unsigned long long taskId);
// With the switch on, handed to the storage manager; otherwise deleted. Null is ignored.
void storageReleaseStoHandler(MDLStorageHolder* holder);

// --- helpers shared by the holders

// False when the loader URL asked for no disk cache ("nd" 1).
bool isUseMdlFileCache(const MDLTaskConfig& config);
// 0 for size <= 0; else the nearest multiple of 64 KiB (small) or 256 KiB,
// half a unit rounding up, at least one unit.
int adjustBlockSize(int size, bool small);
// Merges the range into the hole list (touching ranges coalesce); the list
// is left unchanged when the result would be empty.
void addHole(std::vector<MDLPairValue>& holes, MDLPairValue& range);
// " hole_cnt:N,[s:e]..." after the tag, for diagnostics.
std::string printHoles(const char* tag, const std::vector<MDLPairValue>& holes);

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
