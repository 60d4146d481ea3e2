#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "loader/core/MDLComponents.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLConfigCenter;
class MDLLogManager;
class MDLPlayInfoCache;
class MDLPreloadManager;
class MDLThreadPool;

// The loader's process-wide components, created on first use and never
// destroyed. Components of the download and storage subsystems come from the
// creators those subsystems hand over before the holder exists; a slot
// without a creator stays empty. Only the file manager waits for `init`.
class MDLSingletonsHolder {
public:
    // Created once, under a mutex; later calls read the published pointer.
    static MDLSingletonsHolder* getInstance();
    // Takes the creators that are set (the others stay as they are); false,
    // and nothing changes, once the holder exists.
    static bool setComponentCreators(const MDLComponentCreators& creators);
    // The holder's thread pool, also while the holder is being built (for
    // queues that its components create).
    static MDLThreadPool* sharedThreadPool();

    // Creates the file manager once, of the generation the configuration asks for.
    void init();

    IMDLTaskFactory* getTaskFactory() const { return mTaskFactory.get(); }
    MDLConfigCenter* getConfigCenter() const { return mConfigCenter.get(); }
    IMDLNetWorkManager* getNetWorkManager() const { return mNetWorkManager.get(); }
    // Null before init.
    IMDLFileManager* getFileManager() const { return mFileManager.load(std::memory_order_acquire); }
    MDLPlayInfoCache* getPlayInfoCache() const { return mPlayInfoCache.get(); }
    MDLThreadPool* getThreadPool() const { return mThreadPool.get(); }
    IMDLRingBufferPool* getBufferPool() const { return mBufferPool.get(); }
    // The host notifier and consumer of every log.
    MDLLogManager* getLogManager() const { return mLogManager.get(); }
    IMDLSocketTrainingCenter* getSocketTrainingCenter() const { return mSocketTrainingCenter.get(); }
    // Opened and closed by the loader manager.
    MDLPreloadManager* getPreloadManager() const { return mPreloadManager.get(); }
    // The storage module (the storage manager and its functions); not owned.
    IMDLStorageModule* getStorageModule() const { return mStorageModule; }

private:
    MDLSingletonsHolder();
    ~MDLSingletonsHolder() = delete;

    MDLComponentCreators mCreators;
    std::unique_ptr<IMDLTaskFactory> mTaskFactory;
    std::unique_ptr<MDLConfigCenter> mConfigCenter;
    std::unique_ptr<IMDLNetWorkManager> mNetWorkManager;
    std::atomic<IMDLFileManager*> mFileManager{nullptr};
    std::unique_ptr<MDLPlayInfoCache> mPlayInfoCache;
    std::unique_ptr<MDLThreadPool> mThreadPool;
    std::unique_ptr<IMDLRingBufferPool> mBufferPool;
    std::unique_ptr<MDLLogManager> mLogManager;
    std::unique_ptr<MDLPreloadManager> mPreloadManager;
    std::unique_ptr<IMDLSocketTrainingCenter> mSocketTrainingCenter;
    IMDLStorageModule* mStorageModule = nullptr;
    std::mutex mInitMutex;
};

// The time of the loader's first start and its cold-start window.
class MDLGlobalInfo {
public:
    static MDLGlobalInfo& Instance();
    // True while fewer than `seconds` have passed since the start; once a call
    // finds the window over, false for good.
    static bool IsColdStart(long long seconds);

    int64_t startTime() const { return mStartTime; } // wall-clock ms
    // Read and reset to -1 by the download task when it closes.
    std::atomic<int64_t> pending{-1};

private:
    MDLGlobalInfo();

    int64_t mStartTime;
    int64_t mStartMonotonicMs;
    std::atomic<bool> mColdStart{true};
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
