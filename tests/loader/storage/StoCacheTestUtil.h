/*
 * Stands in for the surroundings of the storage cache so that a test decides when work runs and
 * how it ends. Posted actions wait in a queue until the test drains it, the owner answers from
 * plain fields, and file writes can be made to fail or fall short. The fakes also count what they
 * are asked, for the test to check afterwards. The block pool is one shared instance, so its
 * limits are changed only for the lifetime of a scope object.
 */
#pragma once

#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "StorageTestUtil.h"
#include "loader/storage/cache/MDLStoBlock.h"
#include "loader/storage/cache/MDLStoCacheShared.h"
#include "loader/storage/file/MDLFileReadWrite.h"
#include "loader/storage/filemanager/MDLFileManager.h"

namespace zvtest {

using namespace com::xq::zvm::mdlv2;

// The storage worker's part, run by the test when it wants.
class FakeStoHost : public MDLStoCacheHost {
public:
    void postDirectAction(std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mActions.push_back(std::move(fn));
    }
    int getIoLimitState() override { return ioLimitState; }
    void addIoWriteBytes(long long bytes) override { written += bytes; }
    // Runs actions in posting order, including those posted by an action while this loop runs; it
    // returns once the queue is empty.
    void runAll() {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                if (mActions.empty()) return;
                fn = std::move(mActions.front());
                mActions.pop_front();
            }
            // Called with the mutex released, because an action that posts another would otherwise
            // lock it twice and deadlock.
            fn();
        }
    }

    int ioLimitState = 0;
    long long written = 0;

private:
    std::mutex mMutex;
    std::deque<std::function<void()>> mActions;
};

// An owner whose answers the test sets.
class FakeOwner : public MDLStoCacheOwner {
public:
    void onEvent(StoEventType event) override { events.push_back(event); }
    int getPreReadWin(int64_t& start, int& len) override {
        // With the default length of 0 there is no window: the result is -1 and both outputs stay
        // untouched.
        if (preReadLen <= 0) return -1;
        start = preReadStart;
        len = preReadLen;
        return 0;
    }
    int updateStoCtrlOfFlush(MDLStoCacheCtrlCtx& ctx) override {
        ++flushQuestions;
        ctx.flushYes = flush;
        return 0;
    }
    int updateStoCtrlOfCache(MDLStoCacheCtrlCtx& ctx) override {
        ctx.cacheYes = keep;
        return 0;
    }
    void updateWriteDiskSize(int64_t, int64_t bytes) override { diskBytes += bytes; }

    bool flush = true;
    bool keep = false;
    int64_t preReadStart = 0;
    int preReadLen = 0;
    int flushQuestions = 0;
    int64_t diskBytes = 0;
    std::vector<StoEventType> events;
};

// A cache file whose writes the test can make fail or come back short.
class SeamFile : public MDLFileReadWrite {
public:
    enum Mode { kNormal, kFail, kShort, kNothing };
    SeamFile(const std::string& path, const char* key) : MDLFileReadWrite(path.c_str(), key, 0, 0, false, 0, 0) {}
    // Counts every attempt, also those that write nothing. In kShort a 5-byte write stores 2 bytes
    // and returns the base class's result for them; a 1-byte write goes through whole, since half
    // of it would be 0.
    long write_l(const uint8_t* src, int64_t offset, long len) override {
        ++writes;
        if (mode == kFail) return -EIO;
        if (mode == kShort && len > 1) return MDLFileReadWrite::write_l(src, offset, len / 2);
        if (mode == kNothing) return 0;
        return MDLFileReadWrite::write_l(src, offset, len);
    }
    Mode mode = kNormal;
    int writes = 0;
};

// Hands out one seam file per key (created on request) and keeps them.
class SeamFileManager : public MDLFileManager {
public:
    explicit SeamFileManager(const std::string& dir) : mDir(dir) {}
    ~SeamFileManager() override {
        for (auto& file : files) file->close_l();
    }
    MDLFileReadWrite* getFileReadWrite(const char* key, const char*, int, bool create, int, int) override {
        // A known key gives back the same object, even after a release. The pointers stay valid
        // while the vector grows because it holds unique_ptrs.
        for (auto& file : files) {
            if (file->fileKey() && std::string(file->fileKey()) == key) return file.get();
        }
        const std::string path = mDir + "/" + key + ".mdl";
        // Without create, a file already on disk is still opened; only a missing one gives null.
        if (!create && !fileExists(path)) return nullptr;
        files.emplace_back(new SeamFile(path, key));
        files.back()->open_l();
        return files.back().get();
    }
    // Only counts. The manager goes on owning the file until its own destructor closes it.
    void releaseFileReadWrite(MDLFileReadWrite*, bool) override { ++released; }

    std::vector<std::unique_ptr<SeamFile>> files;
    int released = 0;

private:
    std::string mDir;
};

// Gives the block pool room for the test and puts its limits back after.
class PoolScope {
public:
    explicit PoolScope(int64_t maxBlocks = 104857600, bool countInUseOnly = false, int disableDisk = 0) {
        MDLStoBlockPool* pool = MDLStoBlockPool::instance();
        pool->releaseAllFreeBlocks();
        // The limit is set on top of what the pool holds now, so blocks left over from earlier
        // tests do not use up this test's room.
        pool->configure(pool->curBlocksSize() + maxBlocks, 5242880, countInUseOnly, disableDisk);
    }
    ~PoolScope() {
        MDLStoBlockPool* pool = MDLStoBlockPool::instance();
        pool->releaseAllFreeBlocks();
        // These are fixed values and not the ones found on entry, so scopes must not be nested:
        // the inner one would end the outer one's limits. The notification follows, when the new
        // limits already hold.
        pool->configure(104857600, 5242880, false, 0);
        pool->notifyMemAvailable();
    }
};

} // namespace zvtest
