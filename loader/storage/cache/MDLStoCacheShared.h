#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "loader/storage/cache/MDLStoCache.h"

// The byte store of one resource shared by every play and preload task of
// its file key. The resource is cut into kStoPieceSize pieces, each held in
// a pool block while in memory. With a cache file attached (file mode)
// finished pieces are written to it on the storage worker, with their
// owners' consent, and may then leave memory; without one the pieces are the
// only copy. Readers get memory first, then the file below the flushed end.
//
// Threads: read, write, getNextHole and the queries run on the tasks'
// threads; doRun, onEvent, releaseOwner and the posted requests on the
// storage worker. Locks (never nested except buffers -> pool and, by
// trying only, buffers + file in the pre-read): owners, buffers, flush, file.
// A failed disk write ends file mode (event 1 to the owners, code 2166) and
// the cache goes on in memory; only bytes that reached the file are ever
// read from it.
//
// A piece leaves memory only while no reader or writer holds its block (they
// take their copy under the buffers mutex), and in file mode a piece that the
// owners would let go to disk is written before it is dropped.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLStoBlock;
struct RangePair;

// What a shared cache needs of the storage manager.
class MDLStoCacheHost {
public:
    virtual ~MDLStoCacheHost();
    // Runs fn on the storage worker later.
    virtual void postDirectAction(std::function<void()> fn) = 0;
    // 0 free, 1 below the lower write limit, 2 write budget used up.
    virtual int getIoLimitState() = 0;
    virtual void addIoWriteBytes(long long bytes) = 0;
};

class MDLStoCacheShared : public MDLStoCache, public std::enable_shared_from_this<MDLStoCacheShared> {
public:
    MDLStoCacheShared(const char* fileKey, int taskType, MDLFileManager* manager, int maxBlockNum,
                      bool ioLimitEnabled, MDLStoCacheHost* host);
    ~MDLStoCacheShared() override;
    MDLStoCacheShared(const MDLStoCacheShared&) = delete;
    MDLStoCacheShared& operator=(const MDLStoCacheShared&) = delete;

    int open(const char* dir, bool enable, int taskType, int fileArg, int blockSize, int unlinkStrategy,
             const std::string& extra, int saveDisk, int maxCacheBytes) override;
    int read(uint8_t* buf, int len, int64_t off) override;
    int write(const uint8_t* buf, int len, int64_t off) override;
    int getNextHole(int64_t off, int64_t& holeStart, int64_t& holeEnd, int64_t limit) override;
    bool isFileMode() override { return mFileMode.load(); }
    bool isFileInvalid() override { return !mFileMode.load(); }
    void setOriginalFileSize(int64_t size) override;
    int64_t getOriginalFileSize() override { return mOriginalFileSize.load(); }
    int getStoCacheType() override;
    int tryToNotifyIfCacheEnd_l() override;
    char* getCacheInfo() override;
    void setFileFlushLimit(int64_t off) override { mFileFlushLimit = off; }
    void registerOwner(MDLStoCacheOwner* owner) override;
    void releaseOwner(MDLStoCacheOwner* owner) override;
    void getStoStatLog(std::string& out) override { stoStatLog(std::atomic_load(&mFileStat), out); }
    void resetStoStat() override { stoStatReset(std::atomic_load(&mFileStat)); }
    int getDiskStoInfo(int64_t& holeBytes, int64_t& end) override;
    void getIoRwInfo(int64_t& readBytes, int64_t& writeBytes, bool reset) override;
    void doRun() override;
    void onEvent(StoEventType event) override;
    int64_t getBufferedSize(const char* fileKey) override;
    int64_t getBufferedSize(const char* fileKey, int64_t off) override;
    char* getFilePath() override;
    // With the storage thread stopped.
    void closeFile() override;
    bool getValidators(std::string& etag, std::string& lastModified) override;
    void setValidators(const std::string& etag, const std::string& lastModified) override;
    // A flush that took bytes of the dropped resource writes none of them.
    bool dropResource() override;

    char* packFileInfo(int64_t cacheEnd);
    int toPieceIdx(int64_t off) const { return static_cast<int>(off / mPieceSize); }
    int toPieceOff(int64_t off) const { return static_cast<int>(off % mPieceSize); }
    int64_t toFileOff(int idx, int pieceOff) const { return static_cast<int64_t>(idx) * mPieceSize + pieceOff; }
    int getPieceSize(int idx) const;
    std::shared_ptr<MDLStoBlock> findBuffer(int idx);
    std::shared_ptr<MDLStoBlock> eraseBuffer(int idx);
    // Removes piece idx when no reader or writer holds its block (and, with
    // flushedOnly, when its content is on disk); empty otherwise.
    std::shared_ptr<MDLStoBlock> takeIdleBuffer(int idx, bool flushedOnly);
    void erasePieceFromCached(int idx) { mFlushedPieces.erase(idx); }
    void updateTaskState(int taskType);

    // Worker steps.
    void processPendingOwners();
    void writeBufsToFile(bool all);
    void releaseBufInFileMode(bool force);
    void releaseBufInMemMode();
    void preReadBufInFileMode();
    virtual void dumpStatistic();

    // Inspection.
    int curBufNum();
    std::set<int> pendingFlush();
    const std::set<int>& flushedPieces() const { return mFlushedPieces; }
    int64_t fileFlushMax() const { return mFileFlushMax.load(); }
    bool writeBlocking() const { return mWriteBlocking.load(); }
    // Pieces given up because the file took none of their bytes.
    int droppedPieces() const { return ioWrDropCnt.load(); }
    int maxBlockNum() const { return mMaxBlockNum.load(); }
    std::shared_ptr<StorageFileStat> fileStat() const { return std::atomic_load(&mFileStat); }
    size_t ownerCount() const { return mOwners.size(); }

protected:
    // Variation points of the kind with save-to-disk control.
    virtual int ioLimitState();
    virtual bool queueFinishedPiece();
    virtual void afterWrite(int64_t off, int bytes) {
        (void)off;
        (void)bytes;
    }
    virtual void onFlushRefused(int64_t fileOff, int bytes) {
        (void)fileOff;
        (void)bytes;
    }
    virtual bool forcedReleaseDue(int released);
    virtual bool memSliceCounts(int64_t sliceStart, int64_t limit, bool fileModeAtStart);
    virtual const char* flushMaxName() const { return "mFileFlushMax"; }

    // Asking the owners; yes when one sets the flag.
    bool askFlush(MDLStoCacheCtrlCtx& ctx);
    bool askCache(MDLStoCacheCtrlCtx& ctx);
    void notifyOwners(StoEventType event);
    // Flushes the queued pieces, or every piece in memory.
    void flushBufs(bool all, bool everyPiece);
    // True when a piece not yet on disk would be written by a later flush.
    bool flushableLater(int idx, MDLStoBlock& block, const std::vector<RangePair>& slices);
    // Writes one slice to the file under the file mutex; false when the file
    // is gone or failed (file mode then ended). `written` gets the count.
    // `drops`: the count of dropResource calls when the bytes were taken; a
    // slice taken before a drop is not written (false). -1: not checked.
    bool writeSlice(const uint8_t* data, int64_t fileOff, int bytes, int64_t& written, bool tellOwners,
                    int64_t drops = -1);
    // Ends file mode after a failed write; with the file mutex held.
    void dropFileLocked(bool keepRecent);
    void clearFlushSets();
    // The end of the data cached in the file (walk of its ranges).
    int64_t fileCachedEndLocked();
    void post(void (MDLStoCacheShared::*step)());
    void trySendPreReadReq();
    void trySendIoWriteReq();
    void trySendProcessPendingOwnersReq();
    void trySendErasePieceFromCachedReq(int idx);
    static int64_t nowMs();

    char* mFileKey = nullptr;
    std::atomic<int> mTaskTypes{0};
    const int mPieceSize;
    std::atomic<int> mMaxBlockNum;
    std::mutex mBuffersMutex;
    std::map<int, std::shared_ptr<MDLStoBlock>> mBuffers;
    std::atomic<bool> mWriteBlocking{false};
    std::set<MDLStoCacheOwner*> mOwners; // worker only
    std::set<MDLStoCacheOwner*> mPendingOwners;
    std::atomic<bool> mHasPendingOwners{false};
    std::mutex mOwnersMutex;
    std::atomic<int64_t> mOriginalFileSize{0};
    std::atomic<bool> mFileMode{false};
    std::atomic<int64_t> mFileFlushMax{0};
    std::atomic<int64_t> mFileFlushLimit{0};
    std::mutex mFlushMutex;
    std::set<int> mPendingFlush;
    std::set<int> mFlushedPieces; // worker only
    std::mutex mFileMutex;
    std::atomic<int64_t> mDrops{0}; // dropResource calls, changed under mFileMutex
    MDLFileManager* mManager = nullptr;
    MDLFileReadWrite* mFileReadWriter = nullptr;
    std::atomic<bool> mFileDisabled{false};
    const bool mIoLimitEnabled;
    MDLStoCacheHost* mHost = nullptr;
    int64_t mPreReadFailTime = -1;
    int mPreReadFailIdx = -1;

    std::atomic<int64_t> rdFile{0}, rdBuf{0}, ioWr{0}, ioPreRd{0}, lastDoRunCost{0};
    std::atomic<int> rdCnt{0}, rdFailCnt{0}, wrCnt{0}, wrFailCnt{0}, preRdCnt{0}, preRdFailCnt{0}, finishBCnt{0},
        ioWrCnt{0}, newBufCntByWr{0}, newBufCntByPreRd{0}, relBufCnt{0}, doRunCnt{0}, ownerReg{0}, ownerRel{0},
        ioWrDropCnt{0};
    int mMaxPreReadOnce = 1;
    std::atomic<int64_t> diskReadBytes{0};
    int64_t mLastDetailLogTime = 0;
    int mDetailLogCount = 0;
    bool mDetailLogOn = false;
    bool mDetailLogged = false;
    bool enableDetailLog = false;
    bool enableIoWriteReq = false;
    bool enablePreReadReq = false;
    bool enablePointLog = false;
    std::shared_ptr<StorageFileStat> mFileStat; // changed only under the file mutex
    std::vector<uint8_t> mFlushScratch;        // worker only: slice bytes copied under the block's lock
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
