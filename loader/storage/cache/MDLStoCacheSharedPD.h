#pragma once

#include <atomic>
#include <string>

#include "loader/storage/cache/MDLStoCacheShared.h"

// The shared cache whose disk use is decided per task type at run time: a
// cache file is created only when a task's save-to-disk value asks for it
// (an existing one is attached anyway), finished pieces are queued for the
// file only while a value is set, and while nothing is saved the host is
// told of the progress. A cache that served a preload task writes its
// unsaved pieces to disk before it goes.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLStoCacheSharedPD : public MDLStoCacheShared {
public:
    MDLStoCacheSharedPD(const char* fileKey, int taskType, MDLFileManager* manager, int maxBlockNum,
                        bool ioLimitEnabled, MDLStoCacheHost* host);
    ~MDLStoCacheSharedPD() override;

    int open(const char* dir, bool enable, int taskType, int fileArg, int blockSize, int unlinkStrategy,
             const std::string& extra, int saveDisk, int maxCacheBytes) override;
    void setSaveDiskCtrlParam(int taskType, int saveDisk, int maxCacheBytes) override;
    void setNotifyer(com::xq::yqbkit::MDLNotifyer* notifyer) override { mNotifyer.store(notifyer); }
    int queryDiskRanges(std::vector<MDLPairValue>& ranges) override;
    int64_t stoGetCacheEndOff(int64_t off) override;
    bool isFileInvalid() override;
    void dumpStatistic() override;

    bool tryOpenDiskFile(bool create);
    // Writes the unsaved slices overlapping [start, start + len) (-1: unbounded); 0 or -1.
    int forceWriteDisk(const int64_t& start, const int64_t& len);
    bool hasBlockNoSaved();
    void notifyWriteStatus(int64_t off, int bytes);

    int saveDiskPlay() const { return mSaveDiskPlay.load(); }
    int saveDiskPreload() const { return mSaveDiskPreload.load(); }

protected:
    int ioLimitState() override { return 0; }
    bool queueFinishedPiece() override { return saving(); }
    void afterWrite(int64_t off, int bytes) override;
    void onFlushRefused(int64_t fileOff, int bytes) override { notifyWriteStatus(fileOff, bytes); }
    bool forcedReleaseDue(int released) override;
    bool memSliceCounts(int64_t sliceStart, int64_t limit, bool fileModeAtStart) override {
        return fileModeAtStart || sliceStart < limit;
    }
    const char* flushMaxName() const override { return "mFileFlushMaxEnd"; }

private:
    bool saving() const { return mSaveDiskPlay.load() > 0 || mSaveDiskPreload.load() > 0; }
    void setBlockNumFromBytes(int maxCacheBytes);

    std::atomic<bool> mFileEnabled{true};
    int mOpenTaskType = 0;
    int mFileArg = 0;
    int mBlockSize = 0;
    std::string mCacheDir;       // under the file mutex
    std::string mExtra;
    std::atomic<int> mSaveDiskPlay{0};
    std::atomic<int> mSaveDiskPreload{0};
    std::atomic<com::xq::yqbkit::MDLNotifyer*> mNotifyer{nullptr};
    std::atomic<int64_t> mLastProgressMs{0};
    int mNotifyIntervalMs = 500;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
