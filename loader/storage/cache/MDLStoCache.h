#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loader/core/MDLValue.h"

// The byte store of one resource behind the storage manager's holders.
// A direct cache (task type 3) reads and writes its cache file; the shared
// caches (task types 1 and 2, one per file key) keep pieces in pool blocks
// and write them to the cache file on the storage worker. Holders register
// as owners and decide which ranges go to disk and which stay in memory.
//
// Texts returned by getCacheInfo and getFilePath are new[] copies that the
// caller frees with delete[].

namespace com {
namespace xq {
namespace yqbkit {
class MDLNotifyer;
}
namespace zvm {
namespace mdlv2 {

class MDLFileManager;
class MDLFileReadWrite;
struct StorageFileStat;

enum StoEventType : int {
    kStoEventNone = 0,
    kStoEventIoError = 1,
    kStoEventBufferAvailable = 2,
    kStoEventBufferExhaust = 3,
    kStoEventDirectAction = 4,
};

struct MDLStoCacheCtrlCtx {
    int64_t off = 0;
    int64_t end = 0;
    bool fileMode = false;
    bool finished = false;
    bool flushed = false;
    bool flushYes = false;
    bool cacheYes = false;
    bool detailLog = false;
};

// Implemented by the holders. Called on the storage worker.
class MDLStoCacheOwner {
public:
    virtual void onEvent(StoEventType event) = 0;
    // 0 with the window the owner wants in memory soon.
    virtual int getPreReadWin(int64_t& start, int& len) = 0;
    virtual int updateStoCtrlOfFlush(MDLStoCacheCtrlCtx& ctx) = 0;
    virtual int updateStoCtrlOfCache(MDLStoCacheCtrlCtx& ctx) = 0;
    virtual void updateWriteDiskSize(int64_t off, int64_t bytes) = 0;

protected:
    ~MDLStoCacheOwner() = default;
};

class MDLStoCache {
public:
    virtual ~MDLStoCache();
    virtual int open(const char* dir, bool enable, int taskType, int fileArg, int blockSize, int unlinkStrategy,
                     const std::string& extra, int saveDisk, int maxCacheBytes) = 0;
    virtual int read(uint8_t* buf, int len, int64_t off) = 0;
    virtual int write(const uint8_t* buf, int len, int64_t off) = 0;
    virtual int getNextHole(int64_t off, int64_t& holeStart, int64_t& holeEnd, int64_t limit) = 0;
    virtual bool isFileMode() = 0;
    virtual bool isFileInvalid() = 0;
    virtual void setOriginalFileSize(int64_t size) = 0;
    virtual int64_t getOriginalFileSize() = 0;
    virtual int getStoCacheType() = 0;
    virtual int tryToNotifyIfCacheEnd_l() = 0;
    virtual char* getCacheInfo() = 0;
    virtual void setFileFlushLimit(int64_t off) = 0;
    virtual void registerOwner(MDLStoCacheOwner* owner) = 0;
    virtual void releaseOwner(MDLStoCacheOwner* owner) = 0;
    virtual void getStoStatLog(std::string& out) = 0;
    virtual void resetStoStat() = 0;
    virtual int getDiskStoInfo(int64_t& holeBytes, int64_t& end) = 0;
    virtual void getIoRwInfo(int64_t& readBytes, int64_t& writeBytes, bool reset) = 0;
    virtual void doRun() {}
    virtual void onEvent(StoEventType) {}
    virtual int64_t getBufferedSize(const char*) { return 0; }
    virtual int64_t getBufferedSize(const char*, int64_t) { return 0; }
    virtual void setNotifyer(com::xq::yqbkit::MDLNotifyer*) {}
    virtual int queryDiskRanges(std::vector<MDLPairValue>&) { return -1; }
    virtual void setSaveDiskCtrlParam(int, int, int) {}
    virtual int64_t stoGetCacheEndOff(int64_t off) { return off; }
    // Gives the cache file back to the file manager (it closes next); the
    // cache goes on in memory.
    virtual void closeFile() {}
    virtual char* getFilePath() = 0;
    // The validators kept with the resource in its cache file (ETag,
    // Last-Modified); false when there is no file to keep them.
    virtual bool getValidators(std::string&, std::string&) { return false; }
    virtual void setValidators(const std::string&, const std::string&) {}
    // The server holds another resource now: every byte in memory and in
    // the file, the whole size and the validators go. False when the file
    // could not be emptied.
    virtual bool dropResource() { return false; }
};

// Statistics helpers shared by the kinds.
void stoStatLog(const std::shared_ptr<StorageFileStat>& stat, std::string& out);
void stoStatReset(const std::shared_ptr<StorageFileStat>& stat);

// Task type 3: straight through to the cache file, one per holder.
class MDLStoCacheDirect : public MDLStoCache {
public:
    MDLStoCacheDirect(const char* fileKey, int taskType, MDLFileManager* manager);
    ~MDLStoCacheDirect() override;
    MDLStoCacheDirect(const MDLStoCacheDirect&) = delete;
    MDLStoCacheDirect& operator=(const MDLStoCacheDirect&) = delete;

    int open(const char* dir, bool enable, int taskType, int fileArg, int blockSize, int unlinkStrategy,
             const std::string& extra, int saveDisk, int maxCacheBytes) override;
    int read(uint8_t* buf, int len, int64_t off) override;
    int write(const uint8_t* buf, int len, int64_t off) override;
    int getNextHole(int64_t off, int64_t& holeStart, int64_t& holeEnd, int64_t limit) override;
    bool isFileMode() override { return true; }
    bool isFileInvalid() override;
    void setOriginalFileSize(int64_t size) override;
    int64_t getOriginalFileSize() override;
    int getStoCacheType() override;
    int tryToNotifyIfCacheEnd_l() override;
    char* getCacheInfo() override;
    void setFileFlushLimit(int64_t) override {}
    void registerOwner(MDLStoCacheOwner*) override {}
    void releaseOwner(MDLStoCacheOwner*) override {}
    void getStoStatLog(std::string& out) override;
    void resetStoStat() override;
    int getDiskStoInfo(int64_t& holeBytes, int64_t& end) override;
    void getIoRwInfo(int64_t& readBytes, int64_t& writeBytes, bool reset) override;
    char* getFilePath() override;
    void closeFile() override;
    bool getValidators(std::string& etag, std::string& lastModified) override;
    void setValidators(const std::string& etag, const std::string& lastModified) override;
    bool dropResource() override;

private:
    char* mFileKey = nullptr;
    std::mutex mMutex;
    MDLFileManager* mManager = nullptr;
    MDLFileReadWrite* mFileReadWriter = nullptr;
    std::shared_ptr<StorageFileStat> mFileStat; // set at open, before the holder's other calls
    std::atomic<int64_t> mReadBytes{0};
    std::atomic<int64_t> mWriteBytes{0};
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
