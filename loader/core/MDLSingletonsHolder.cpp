/*
 * Builds the loader's shared components once per process and keeps them in one holder. Subsystems
 * register their creator functions first; the first request for the holder copies them and
 * constructs the components in dependency order, passing earlier ones to those that need them. The
 * file manager is left to a separate init() call, which picks its generation from the
 * configuration. A second singleton records when it was first used and answers whether the process
 * still counts as freshly started.
 */
#include "loader/core/MDLSingletonsHolder.h"

#include <chrono>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLLogManager.h"
#include "loader/core/MDLPlayInfoCache.h"
#include "loader/core/MDLPreloadManager.h"
#include "loader/core/MDLThreadPool.h"
#include "loader/core/MDLTimedEventQueue.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

// Held for the whole construction of the holder and not recursive, so a component's constructor
// must not call getInstance().
std::mutex gHolderMutex;
std::atomic<MDLSingletonsHolder*> gHolder{nullptr};
MDLComponentCreators gCreators; // guarded by gHolderMutex
// Published as soon as the holder has made it.
std::atomic<MDLThreadPool*> gThreadPool{nullptr};

// A null creator gives a null pointer, so a component nobody registered is simply absent.
template <class T, class... Args>
std::unique_ptr<T> create(T* (*creator)(Args...), Args... args) {
    return std::unique_ptr<T>(creator ? creator(args...) : nullptr);
}

int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

MDLSingletonsHolder* MDLSingletonsHolder::getInstance() {
    // The acquire pairs with the release store below: a thread that sees the pointer also sees the
    // finished components.
    MDLSingletonsHolder* holder = gHolder.load(std::memory_order_acquire);
    if (holder) return holder;
    std::lock_guard<std::mutex> lock(gHolderMutex);
    holder = gHolder.load(std::memory_order_relaxed);
    if (!holder) {
        holder = new MDLSingletonsHolder();
        gHolder.store(holder, std::memory_order_release);
    }
    return holder;
}

bool MDLSingletonsHolder::setComponentCreators(const MDLComponentCreators& creators) {
    std::lock_guard<std::mutex> lock(gHolderMutex);
    // The holder has already copied the creators, so a late registration changes nothing and
    // returns false.
    if (gHolder.load(std::memory_order_relaxed)) return false;
    // Each subsystem hands over its own creators; the others' stay.
    if (creators.createTaskFactory) gCreators.createTaskFactory = creators.createTaskFactory;
    if (creators.createNetWorkManager) gCreators.createNetWorkManager = creators.createNetWorkManager;
    if (creators.createFileManager) gCreators.createFileManager = creators.createFileManager;
    if (creators.createRingBufferPool) gCreators.createRingBufferPool = creators.createRingBufferPool;
    if (creators.createSocketTrainingCenter) {
        gCreators.createSocketTrainingCenter = creators.createSocketTrainingCenter;
    }
    if (creators.storageModule) gCreators.storageModule = creators.storageModule;
    return true;
}

MDLThreadPool* MDLSingletonsHolder::sharedThreadPool() {
    // Works without the holder's lock once the pool is published, even while the rest of the
    // holder is still being constructed.
    if (MDLThreadPool* pool = gThreadPool.load(std::memory_order_acquire)) return pool;
    return getInstance()->getThreadPool();
}

// Called under gHolderMutex. The order is the order the components depend on
// each other.
MDLSingletonsHolder::MDLSingletonsHolder() : mCreators(gCreators) {
    mTaskFactory = create(mCreators.createTaskFactory);
    mConfigCenter.reset(new MDLConfigCenter());
    mNetWorkManager = create(mCreators.createNetWorkManager);
    mConfigCenter->setNetWorkManager(mNetWorkManager.get());
    mPlayInfoCache.reset(new MDLPlayInfoCache());
    mThreadPool.reset(new MDLThreadPool(mConfigCenter.get()));
    gThreadPool.store(mThreadPool.get(), std::memory_order_release);
    mBufferPool = create(mCreators.createRingBufferPool, 0);
    mLogManager.reset(new MDLLogManager(mConfigCenter.get()));
    mLogManager->setTaskFactory(mTaskFactory.get());
    mLogManager->setNetWorkManager(mNetWorkManager.get());
    mPreloadManager.reset(new MDLPreloadManager(mConfigCenter.get()));
    mLogManager->setPreloadLogSource(mPreloadManager.get());
    mSocketTrainingCenter = create(mCreators.createSocketTrainingCenter);
    mStorageModule = mCreators.storageModule ? mCreators.storageModule() : nullptr;
}

void MDLSingletonsHolder::init() {
    std::lock_guard<std::mutex> lock(mInitMutex);
    // Repeated calls keep the first file manager. Without a creator it stays null.
    if (mFileManager.load(std::memory_order_relaxed) || !mCreators.createFileManager) return;
    IMDLFileManager::Generation generation = IMDLFileManager::kFirst;
    // sto_disk_ng takes precedence: with it at 1 and a mutex option at 2 the result is kNg; at 0
    // and 2, kV2; at 0 and 1, kFirst.
    if (mConfigCenter->sto_disk_ng.get() > 0) {
        generation = IMDLFileManager::kNg;
    } else if (mConfigCenter->cfg_file_manager_mutex.get() > 1 ||
               mConfigCenter->tmp_filemanager_mutex_opt_type.get() > 1) {
        generation = IMDLFileManager::kV2;
    }
    mFileManager.store(mCreators.createFileManager(generation), std::memory_order_release);
}

MDLGlobalInfo::MDLGlobalInfo() : mStartTime(getCurrentTime()), mStartMonotonicMs(monotonicMs()) {}

MDLGlobalInfo& MDLGlobalInfo::Instance() {
    // Never deleted, so it stays usable while other statics are destroyed at exit.
    static MDLGlobalInfo* info = new MDLGlobalInfo();
    return *info;
}

// The first call past its window ends the cold start for good: after IsColdStart(5) fails at 6 s,
// IsColdStart(60) at 7 s is false too.
bool MDLGlobalInfo::IsColdStart(long long seconds) {
    MDLGlobalInfo& info = Instance();
    if (!info.mColdStart.load(std::memory_order_acquire)) return false;
    const long long kLimit = 1000000000000LL; // seconds; keeps the product in range
    const long long window = (seconds > kLimit ? kLimit : seconds < -kLimit ? -kLimit : seconds) * 1000;
    if (monotonicMs() - info.mStartMonotonicMs < window) return true;
    info.mColdStart.store(false, std::memory_order_release);
    return false;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
