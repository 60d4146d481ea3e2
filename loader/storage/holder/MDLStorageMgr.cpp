/*
 * Hands out storage holders for tasks and keeps at most one live shared cache per file key. The
 * key map holds weak references, so a cache lives as long as a holder, a recent-play or preload
 * list entry, or a running call refers to it. One worker thread drives the caches, passes them the
 * block pool's memory events, deletes released holders and runs posted actions; other threads only
 * queue such work and wake it. Queries ask the live cache first, then the file registry, then the
 * file on disk. Locks are held for short lookups and swaps, so calls into a found cache run
 * without the map mutex.
 */
#include "loader/storage/holder/MDLStorageMgr.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "loader/core/MDLLog.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLThreadPool.h"
#include "loader/storage/cache/MDLStoCacheSharedPD.h"
#include "loader/storage/file/MDLFileCacheMgr.h"
#include "loader/storage/file/MDLFileReadWrite.h"
#include "loader/storage/file/MDLStorageConfig.h"
#include "loader/storage/filemanager/MDLFileManager.h"
#include "loader/storage/holder/MDLStorageHolderNg.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

// The macro passes this to the tracer, so it works only inside member functions.
#define MGR_LOG(...) mdl_tracer_v2(this, "avmdl", "sto", __VA_ARGS__)

namespace {
// Turns a new[] string into a malloc one, because strdup allocates with malloc. It consumes its
// argument, so the caller must not touch the text afterwards; null stays null.
char* mallocCopy(char* text) {
    if (!text) return nullptr;
    char* copy = strdup(text);
    delete[] text;
    return copy;
}

// Gives the text as a new[] buffer with its terminator, the form mallocCopy expects to delete.
char* newCopy(const std::string& text) {
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}
} // namespace

namespace {
// Set once, after the singleton is fully set up, so that a caller can look for the manager without
// creating it.
std::atomic<MDLStorageMgr*> gMade{nullptr};
} // namespace

// Null until instance() has finished building the manager. The acquire load pairs with the release
// store there, so a non-null pointer comes with all the fields written before it.
MDLStorageMgr* MDLStorageMgr::instanceIfMade() { return gMade.load(std::memory_order_acquire); }

// The static initializer runs once even when threads race here. The manager is never deleted
// through this function, so its pointer stays usable late into process exit.
MDLStorageMgr* MDLStorageMgr::instance() {
    static MDLStorageMgr* manager = [] {
        auto* created = new MDLStorageMgr(nullptr);
        created->mUseLoaderFiles = true;
        // The constructor ran init() with no file manager and so could not look at the cache
        // directory; the check is made here, once mUseLoaderFiles lets files() find the loader's
        // one.
        if (MDLFileManager* files = created->files()) {
            const char* dir = files->getCacheFileDirectory();
            created->mHasCacheDir = dir && *dir;
        }
        gMade.store(created, std::memory_order_release);
        return created;
    }();
    return manager;
}

MDLStorageMgr::MDLStorageMgr(MDLFileManager* fileManager) : mFileManager(fileManager) { init(); }

// Looks the loader's file manager up on demand and remembers it. While the loader has none, or one
// of another type, the result is null and the next call tries again, so callers must check it. A
// manager built with its own file manager never asks the loader.
MDLFileManager* MDLStorageMgr::files() {
    MDLFileManager* files = mFileManager.load(std::memory_order_acquire);
    if (!files && mUseLoaderFiles) {
        files = dynamic_cast<MDLFileManager*>(MDLSingletonsHolder::getInstance()->getFileManager());
        if (files) mFileManager.store(files, std::memory_order_release);
    }
    return files;
}

// The worker is stopped first, since it uses the queues and lists taken apart below. The global
// entry is cleared only if it still points to this object, so another manager's registration
// survives.
MDLStorageMgr::~MDLStorageMgr() {
    stop();
    if (storageMgrEntry() == this) setStorageMgrEntry(nullptr);
    std::list<MDLStorageHolder*> released;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        released.swap(mReleased);
        mActions.clear();
    }
    // Holders are deleted after the queue mutex is let go, because dropping one may also destroy
    // its cache.
    for (MDLStorageHolder* holder : released) delete holder;
    clearAllCachedStorages();
}

// A steady clock: the values serve only for differences and are not wall time.
int64_t MDLStorageMgr::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void MDLStorageMgr::init() {
    MDLConfigCenter& config = storageConfig();
    const int64_t th1 = static_cast<int64_t>(config.sto_io_write_limit_kb_th1.get()) * 1024;
    const int64_t th2 = static_cast<int64_t>(config.sto_io_write_limit_kb_th2.get()) * 1024;
    // One positive threshold is enough to switch the limit on; the other bound then keeps its
    // initial value unless raised below.
    mWriteLimitOn = th1 > 0 || th2 > 0;
    if (th1 > 0) mLowerLimit = th1;
    // The upper bound is never set below the lower one. With th1 at 2048 KB and th2 at 1024 KB
    // both become 2097152 bytes, and the middle state shrinks to that single value.
    if (th2 > 0) mUpperLimit = std::max(th2, mLowerLimit);
    const int idle = config.sto_max_idle_time_sec.get();
    // 2147483 is the largest number of seconds whose milliseconds still fit a signed 32-bit
    // integer (2147483000 against 2147483647). Values outside the range leave the initial idle
    // time in place.
    if (idle >= 1 && idle <= 2147483) mIdleClearMs = static_cast<int64_t>(idle) * 1000;
    // Zero and negative settings both mean "not set". A fallback of 0 switches the list or feature
    // off, as the size and age checks in doLruCacheUpdate show.
    auto positive = [](int value, int fallback) { return value > 0 ? value : fallback; };
    mPlayLruSize = positive(config.sto_play_lru_size.get(), 0);
    mMinPlayLruSize = positive(config.sto_min_play_lru_size.get(), 1);
    mPreloadLruSize = positive(config.sto_preload_lru_size.get(), 0);
    mMinPreloadLruSize = positive(config.sto_min_preload_lru_size.get(), 0);
    mPreloadAgeLimit = positive(config.sto_preload_task_age.get(), 0);
    mCacheBlockMax = positive(config.sto_task_cache_block_max.get(), 16);
    mAutoCache = positive(config.sto_enable_task_auto_cache.get(), 0);
    mAsyncLruUpdate = config.sto_en_lru_update_async.get() > 0;
    // Despite the setting's name, this chooses the answer to an exhausted pool: trim the lists
    // entry by entry, or empty them at once.
    mPartialClear = config.sto_disable_disk.get() > 0;
    mWorkerInterval = positive(config.sto_worker_loop_interval.get(), 100);
    mSaveDiskMode = config.sto_save_disk_st_mode.get();
    if (MDLFileManager* manager = mFileManager.load()) {
        const char* dir = manager->getCacheFileDirectory();
        mHasCacheDir = dir && *dir;
    }
    const int freeNum = config.sto_free_buf_num_max.get();
    // The setting counts pieces while the pool takes bytes, hence the multiplication.
    if (freeNum > 0) MDLStoBlockPool::instance()->setMaxFreeBlocksSize(static_cast<int64_t>(freeNum) * kStoPieceSize);
}

// Starts the worker once; a second call while a thread exists returns 0 and changes nothing. The
// thread comes from the shared pool in helper mode and is owned here otherwise. Both run
// process().
int MDLStorageMgr::startWorker() {
    std::lock_guard<std::mutex> lock(mWorkerMutex);
    if (mThread || mKitThread) return 0;
    MDLThreadPool* pool = MDLSingletonsHolder::sharedThreadPool();
    // Must be cleared before the thread starts, or process() would leave its loop at once. This
    // also allows a new start after stop().
    mStop = false;
    MDLStoBlockPool::instance()->registerObserver(this);
    setStorageMemoryInfo(this);
    if (pool && pool->isHelperMode()) {
        mWorkerName = "mdl.storage";
        const yqbkit::RefPtr<yqbkit::Block> block =
            yqbkit::RefPtr<yqbkit::Block>::makeNew<yqbkit::mdl2_utils::BlockProcessor>(this);
        const int result = pool->startThread2(mKitThread, block, yqbkit::ThreadAttr(0, "mdl.storage"));
        // An empty reference lets a later call try again instead of taking the failed thread for a
        // running one.
        if (result != 0) mKitThread = yqbkit::RefPtr<yqbkit::Thread>();
        return result;
    }
    mWorkerName = "Storage";
    mThread = new yqbkit::mdl2_utils::AVThread(nullptr);
    mThread->setName("Storage");
    const int opened = mThread->open(this);
    if (opened != 0) {
        delete mThread;
        mThread = nullptr;
        return opened;
    }
    return mThread->start(false);
}

std::string MDLStorageMgr::workerName() const { return mWorkerName; }

// Sets the flag and wakes the worker before joining it, since the worker may be asleep for the
// rest of its interval. Calling it again is harmless: with no thread left there is nothing to
// join.
void MDLStorageMgr::stop() {
    mStop = true;
    wake();
    std::lock_guard<std::mutex> lock(mWorkerMutex);
    if (mThread) {
        mThread->stop();
        mThread->close();
        delete mThread;
        mThread = nullptr;
    } else if (mKitThread) {
        mKitThread->join();
        mKitThread->release();
        mKitThread = yqbkit::RefPtr<yqbkit::Thread>();
    }
    MDLStoBlockPool::instance()->unRegisterObserver(this);
    // The name is filled in only by startWorker(), so a manager that never started a worker does
    // not clear the memory info set by another one.
    if (mWorkerName.size()) setStorageMemoryInfo(nullptr);
}

// Order matters: the worker ends first, then the released holders and the lists give up their
// references, so that only caches still held by tasks remain to have their files closed.
void MDLStorageMgr::close() {
    stop();
    std::list<MDLStorageHolder*> released;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        released.swap(mReleased);
        mActions.clear(); // the caches' own requests: nothing is lost without them
    }
    deleteReleased(released);
    clearAllCachedStorages();
    std::vector<std::shared_ptr<MDLStoCache>> live;
    {
        std::lock_guard<std::mutex> lock(mMapMutex);
        // Strong references are gathered under the lock and used after it, so closeFile() runs
        // without the map mutex and no cache can vanish in between.
        for (auto& entry : mStorages) {
            if (std::shared_ptr<MDLStoCache> cache = entry.second.lock()) live.push_back(std::move(cache));
        }
    }
    for (const std::shared_ptr<MDLStoCache>& cache : live) cache->closeFile();
    MGR_LOG("[statlog] storage closed, released holders:%d, caches still held:%d", static_cast<int>(released.size()),
            static_cast<int>(live.size()));
}

// Callers pass a list already swapped out of the queue, so no queue lock is held during the
// deletes. When the last play holder goes (say the count runs 2, 1, 0), the current time is stored
// and the idle clearing in process() counts from there. The task type has to be read before the
// delete.
void MDLStorageMgr::deleteReleased(std::list<MDLStorageHolder*>& released) {
    for (MDLStorageHolder* holder : released) {
        if (holder->getTaskType() == 1 && --mCurPlayTasks <= 0) mLastIdleTime = nowMs();
        delete holder;
        ++mRelHds;
    }
}

void MDLStorageMgr::wake() {
    // Taking the mutex orders the notification after a waiter's check.
    { std::lock_guard<std::mutex> lock(mQueueMutex); }
    mWake.notify_all();
}

// Reaches only caches created later; createBufferedHandler() hands the notifyer over once, at
// creation.
void MDLStorageMgr::setNotifyer_l(com::xq::yqbkit::MDLNotifyer* notifyer) {
    std::lock_guard<std::mutex> lock(mMapMutex);
    mNotifyer = notifyer;
}

// Guarded by the map mutex because queries copy the pointer under it and then work on their copy,
// which keeps the old registry alive if it is replaced meanwhile.
void MDLStorageMgr::setFileCacheMgrPtr(std::shared_ptr<CFileCacheMgr> registry) {
    std::lock_guard<std::mutex> lock(mMapMutex);
    mRegistry = std::move(registry);
}

// Task type 1 (play) and type 2 (preload) share a cache by key, type 3 gets one of its own, and
// other types get null. The caller gives the holder back through releaseStoHandler().
MDLStorageHolder* MDLStorageMgr::getStoHandler(const char* fileKey, int taskType, unsigned long long taskId) {
    if (!fileKey) return nullptr;
    if (taskType == 1 || taskType == 2) return createBufferedHandler(fileKey, taskType, taskId);
    if (taskType == 3) return createDirectHandler(fileKey, taskType, taskId);
    return nullptr;
}

// This cache is not entered in the key map, so the worker does not drive it and key queries do not
// find it. It lives and dies with its holder.
MDLStorageHolder* MDLStorageMgr::createDirectHandler(const char* fileKey, int taskType, unsigned long long taskId) {
    auto cache = std::make_shared<MDLStoCacheDirect>(fileKey, taskType, files());
    ++mNewDirectHds;
    return new MDLStorageHolderNg(cache, taskType, taskId);
}

MDLStorageHolder* MDLStorageMgr::createBufferedHandler(const char* fileKey, int taskType,
                                                       unsigned long long taskId) {
    if (!fileKey || !*fileKey) {
        MGR_LOG("[task-%lld][warn] get buffered handler failed for invalid fileKey, taskType:%d",
                static_cast<long long>(taskId), taskType);
        return nullptr;
    }
    std::shared_ptr<MDLStoCache> cache;
    {
        // Lookup and insertion share one lock, so two tasks opening the same key at once cannot
        // end up with two caches.
        std::lock_guard<std::mutex> lock(mMapMutex);
        auto it = mStorages.find(fileKey);
        if (it != mStorages.end()) {
            cache = it->second.lock();
            // The weak reference has expired: the last user is gone, and a fresh cache takes the
            // slot.
            if (!cache) mStorages.erase(it);
        }
        if (cache) {
            ++mReuseStos;
        } else {
            if (mSaveDiskMode > 0) {
                cache = std::make_shared<MDLStoCacheSharedPD>(fileKey, taskType, files(), mCacheBlockMax,
                                                              mWriteLimitOn, this);
            } else {
                cache = std::make_shared<MDLStoCacheShared>(fileKey, taskType, files(), mCacheBlockMax,
                                                            mWriteLimitOn, this);
            }
            cache->setNotifyer(mNotifyer);
            // Stored weakly. Until the holder below exists, only the local variable keeps the new
            // cache alive.
            mStorages[fileKey] = cache;
            ++mNewStos;
        }
    }
    if (!mAsyncLruUpdate) {
        // Updates the lists on the calling thread. The other branch leaves it to the worker, and
        // posts nothing when the update would have no list to change.
        doLruCacheUpdate(0, taskType, fileKey, cache);
    } else if (mPreloadLruSize > 0 || (taskType == 1 && mPlayLruSize > 0)) {
        // The key is copied because the caller's pointer may be gone when the worker runs the
        // action. Capturing the cache keeps it alive until then.
        const std::string key = fileKey;
        postDirectAction([this, taskType, key, cache]() { doLruCacheUpdate(0, taskType, key, cache); });
    }
    auto* holder = new MDLStorageHolderNg(cache, taskType, taskId);
    if (taskType == 1) ++mCurPlayTasks;
    ++mNewBufHds;
    return holder;
}

// The holder is only queued. The worker deletes it, or close() or the destructor does if the
// worker has already ended.
void MDLStorageMgr::releaseStoHandler(MDLStorageHolder* holder) {
    if (!holder) return;
    // Notified under the lock: once the worker has taken the holder, this
    // call no longer touches the manager (which may then go).
    std::lock_guard<std::mutex> lock(mQueueMutex);
    mReleased.push_back(holder);
    mWake.notify_all();
}

// Runs the function later on the worker, with no manager lock held. Actions still queued at
// close() are dropped unrun, so nothing that must happen may depend on them.
void MDLStorageMgr::postDirectAction(std::function<void()> fn) {
    if (!fn) return;
    auto action = std::make_shared<StoAction>();
    action->type = kStoEventDirectAction;
    action->fn = std::move(fn);
    std::lock_guard<std::mutex> lock(mQueueMutex);
    mActions.push_back(std::move(action));
    mWake.notify_all();
}

// Called by the block pool as its observer. It only queues the event; the caches hear of it from
// the worker, not on the thread that freed the blocks.
void MDLStorageMgr::onBlocksAvailable() {
    MGR_LOG("[statlog] on event bufferAvailable begin");
    auto action = std::make_shared<StoAction>();
    action->type = kStoEventBufferAvailable;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        mActions.push_back(std::move(action));
        mWake.notify_all();
    }
    MGR_LOG("[statlog] on event bufferAvailable end");
}

// As with available blocks, only a note to the worker, which first drops cached storages to win
// memory back.
void MDLStorageMgr::onBlocksExhaust() {
    MGR_LOG("[statlog] on event bufferExhaust begin");
    auto action = std::make_shared<StoAction>();
    action->type = kStoEventBufferExhaust;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        mActions.push_back(std::move(action));
        mWake.notify_all();
    }
    MGR_LOG("[statlog] on event bufferExhaust end");
}

// Returns 1 while the recorded flush volume is below the lower bound, 2 above the upper one, and 0
// in between or with the limit off. Both comparisons are strict: with bounds of 1048576 and
// 4194304 bytes, 1048575 gives 1, 4194304 gives 0 and 4194305 gives 2.
int MDLStorageMgr::getIoLimitState() {
    if (!mWriteLimitOn) return 0;
    const long long bytes = mPersistRec.getFlushBytes();
    if (bytes < mLowerLimit) return 1;
    if (bytes > mUpperLimit) return 2;
    return 0;
}

// --- lists

void MDLStorageMgr::doLruCacheUpdate(unsigned long long, int taskType, const std::string& key,
                                     const std::shared_ptr<MDLStoCache>& cache) {
    // The play map holds strong references, which keep recently played caches in memory after
    // their tasks end. The front of the list is the newest: with a size of 2 and the list B, A,
    // playing C gives C, B and lets A go.
    if (taskType == 1 && mPlayLruSize > 0) {
        std::lock_guard<std::mutex> lock(mPlayMutex);
        const bool present = mPlayMap.count(key) != 0;
        if (!present) {
            mPlayList.push_front(key);
            mPlayMap[key] = cache;
            if (static_cast<int>(mPlayList.size()) > mPlayLruSize) {
                mPlayMap.erase(mPlayList.back());
                mPlayList.pop_back();
            }
        } else {
            mPlayList.remove(key);
            mPlayList.push_front(key);
        }
        // List and map must name the same keys. If their sizes ever differ, both are emptied
        // rather than trusted.
        if (mPlayList.size() != mPlayMap.size()) {
            mPlayList.clear();
            mPlayMap.clear();
        }
        // Playing a key already in the list ends here, so repeated plays of one file do not age
        // the preload entries. The play mutex is released before the preload mutex is taken, so
        // the two are never nested.
        if (present) return;
    }
    if (mPreloadLruSize < 1) return;
    std::vector<std::shared_ptr<MDLStoCache>> dropped; // destroyed after the lock
    std::lock_guard<std::mutex> lock(mPreloadMutex);
    if (taskType == 2) {
        // A preload's cache is kept in memory only with auto cache on, with no cache directory, or
        // while flushes are over the upper limit. Otherwise the list is left as it is.
        if (mAutoCache > 0 || !mHasCacheDir || getIoLimitState() == 2) {
            // The number in the pair is the entry's age in plays. A key preloaded again moves to
            // the front but keeps its age.
            if (!mPreloadMap.count(key)) mPreloadMap[key] = std::make_pair(0, cache);
            mPreloadList.remove(key);
            mPreloadList.push_front(key);
            if (static_cast<int>(mPreloadList.size()) > mPreloadLruSize) {
                auto it = mPreloadMap.find(mPreloadList.back());
                if (it != mPreloadMap.end()) {
                    dropped.push_back(it->second.second);
                    mPreloadMap.erase(it);
                }
                mPreloadList.pop_back();
            }
        }
    } else if (taskType == 1) {
        // A play takes its own key out of the preload list, as the task's holder now keeps that
        // cache, and makes the other entries one older. With an age limit of 3 an entry goes at
        // the third such play; a limit of 0 turns ageing off.
        for (auto it = mPreloadMap.begin(); it != mPreloadMap.end();) {
            if (it->first == key) {
                mPreloadList.remove(it->first);
                dropped.push_back(it->second.second);
                it = mPreloadMap.erase(it);
                continue;
            }
            if (mPreloadAgeLimit > 0 && ++it->second.first >= mPreloadAgeLimit) {
                mPreloadList.remove(it->first);
                dropped.push_back(it->second.second);
                it = mPreloadMap.erase(it);
                continue;
            }
            ++it;
        }
    }
    if (mPreloadList.size() != mPreloadMap.size()) {
        mPreloadList.clear();
        mPreloadMap.clear();
    }
}

size_t MDLStorageMgr::playListSize() {
    std::lock_guard<std::mutex> lock(mPlayMutex);
    return mPlayList.size();
}

size_t MDLStorageMgr::preloadListSize() {
    std::lock_guard<std::mutex> lock(mPreloadMutex);
    return mPreloadList.size();
}

// Drops the oldest entries one at a time, preloads before recent plays, until the pool has enough
// memory or both lists are down to their minimum sizes. True means the pool reported enough. The
// pool is asked only after a drop, so lists already at their minimum give false.
bool MDLStorageMgr::clearPartialCachedStoreages() {
    MGR_LOG("[statlog] clear partial cached storages begin");
    std::vector<std::shared_ptr<MDLStoCache>> dropped;
    int preloadBefore = 0;
    int preloadAfter = 0;
    int playBefore = 0;
    int playAfter = 0;
    bool sufficient = false;
    {
        std::lock_guard<std::mutex> lock(mPreloadMutex);
        preloadBefore = static_cast<int>(mPreloadList.size());
        while (static_cast<int>(mPreloadList.size()) > mMinPreloadLruSize) {
            auto it = mPreloadMap.find(mPreloadList.back());
            if (it != mPreloadMap.end()) {
                dropped.push_back(std::move(it->second.second));
                mPreloadMap.erase(it);
            }
            mPreloadList.pop_back();
            dropped.clear(); // memory returns to the pool here
            // Asked after each drop, so no more caches are given up than needed. A cache still
            // used by a task frees nothing here.
            if (MDLStoBlockPool::instance()->isMemSufficient()) {
                sufficient = true;
                break;
            }
        }
        preloadAfter = static_cast<int>(mPreloadList.size());
    }
    if (!sufficient) {
        std::lock_guard<std::mutex> lock(mPlayMutex);
        playBefore = static_cast<int>(mPlayList.size());
        while (static_cast<int>(mPlayList.size()) > mMinPlayLruSize) {
            auto it = mPlayMap.find(mPlayList.back());
            if (it != mPlayMap.end()) {
                dropped.push_back(std::move(it->second));
                mPlayMap.erase(it);
            }
            mPlayList.pop_back();
            dropped.clear();
            if (MDLStoBlockPool::instance()->isMemSufficient()) {
                sufficient = true;
                break;
            }
        }
        playAfter = static_cast<int>(mPlayList.size());
    }
    MGR_LOG("[statlog] clear partial cached storages end, preloadTasks:%d->%d, recentPlayTasks:%d->%d", preloadBefore,
            preloadAfter, playBefore, playAfter);
    return sufficient;
}

// Swaps the maps out under their locks and lets the caches go when the function returns, so their
// destructors run with neither mutex held. Caches that tasks still hold survive and can still be
// found by key.
void MDLStorageMgr::clearAllCachedStorages() {
    MGR_LOG("[statlog] clear all cached storages begin");
    std::map<std::string, std::pair<int, std::shared_ptr<MDLStoCache>>> preload;
    std::map<std::string, std::shared_ptr<MDLStoCache>> play;
    {
        std::lock_guard<std::mutex> lock(mPreloadMutex);
        preload.swap(mPreloadMap);
        mPreloadList.clear();
    }
    {
        std::lock_guard<std::mutex> lock(mPlayMutex);
        play.swap(mPlayMap);
        mPlayList.clear();
    }
    MGR_LOG("[statlog] cleare all cached storages end, preloadTasks:%d, recentPlayTasks:%d",
            static_cast<int>(preload.size()), static_cast<int>(play.size()));
}

// --- queries

std::shared_ptr<MDLStoCache> MDLStorageMgr::findStorage(const std::string& key, const std::string& dir) {
    // Returns a strong reference, so the cache stays valid for the caller after the lock is gone.
    // An expired entry is removed on the way.
    std::shared_ptr<MDLStoCache> cache;
    {
        std::lock_guard<std::mutex> lock(mMapMutex);
        auto it = mStorages.find(key);
        if (it == mStorages.end()) return nullptr;
        cache = it->second.lock();
        if (!cache) {
            mStorages.erase(it);
            return nullptr;
        }
    }
    if (dir.empty()) return cache;
    char* path = cache->getFilePath();
    // The directory is compared as a prefix of the cache's path. A cache without a path therefore
    // does not match a given directory, and the query goes on to the registry or the disk.
    const bool match = path && *path && std::strncmp(path, dir.c_str(), dir.size()) == 0;
    delete[] path;
    return match ? cache : nullptr;
}

// Covers live caches only. The text goes back as a new[] buffer, unlike the three-argument
// overload, whose result comes from malloc.
char* MDLStorageMgr::getCacheInfo(const char* fileKey) {
    if (!fileKey || !*fileKey) return nullptr;
    std::shared_ptr<MDLStoCache> cache = findStorage(fileKey, "");
    return cache ? cache->getCacheInfo() : nullptr;
}

// Zero stands both for an unknown key and for a cache with nothing buffered; the disk is not
// consulted.
int64_t MDLStorageMgr::getBufferedSize(const char* fileKey) {
    if (!fileKey || !*fileKey) return 0;
    std::shared_ptr<MDLStoCache> cache = findStorage(fileKey, "");
    return cache ? cache->getBufferedSize(fileKey) : 0;
}

int64_t MDLStorageMgr::getBufferedSize(const char* fileKey, long long off) {
    if (!fileKey || !*fileKey || off < 0) return 0;
    std::shared_ptr<MDLStoCache> cache = findStorage(fileKey, "");
    return cache ? cache->getBufferedSize(fileKey, off) : 0;
}

// Returns where the cached data running on from off ends. Any dead end, such as a bad key, no file
// manager or no file, returns off itself, meaning nothing is cached there.
int64_t MDLStorageMgr::stoGetCacheEndOff(const char* fileKey, const char* dir, long long off, bool checkDisk) {
    if (!fileKey || !*fileKey || off < 0) return off;
    const std::string path = dir ? dir : "";
    if (std::shared_ptr<MDLStoCache> cache = findStorage(fileKey, path)) return cache->stoGetCacheEndOff(off);
    std::shared_ptr<CFileCacheMgr> registry;
    {
        std::lock_guard<std::mutex> lock(mMapMutex);
        registry = mRegistry;
    }
    if (registry) {
        if (std::shared_ptr<SFileCache> entry = registry->GetFileCacheWithDirPath(fileKey, path)) {
            return entry->QuickGetCacheEnd(off);
        }
        // With checkDisk set, the registry's word that no file exists spares opening one.
        if (checkDisk && !registry->DiskFileExist(fileKey, path)) return off;
    }
    MDLFileManager* manager = files();
    if (!manager) return off;
    MDLFileReadWrite* file = manager->getFileReadWrite(fileKey, dir, 0, false, 0, 0);
    if (!file) return off;
    // A failed seek gives a value below off, such as -1, and is turned into off.
    const int64_t end = std::max<int64_t>(off, file->seek_l(off, 0x7000));
    if (checkDisk && registry) {
        std::string dataPath;
        file->getFilePath(dataPath);
        registry->DelDiskFile(fileKey, dataPath);
    }
    manager->releaseFileReadWrite(file, true);
    return end;
}

int64_t MDLStorageMgr::stoGetFileOriginalSize(const char* fileKey, const char* dir, bool checkDisk) {
    if (!fileKey || !*fileKey) return -1;
    const std::string path = dir ? dir : "";
    int64_t fallback = -1;
    if (std::shared_ptr<MDLStoCache> cache = findStorage(fileKey, path)) {
        const int64_t size = cache->getOriginalFileSize();
        // A live cache that does not know its size yet is not the last word unless it is in file
        // mode. Its answer is kept as the fallback: if it said 0 and no file turns up, the result
        // is 0 and not -1.
        if (size >= 1 || cache->isFileMode()) return size;
        fallback = size;
    }
    std::shared_ptr<CFileCacheMgr> registry;
    {
        std::lock_guard<std::mutex> lock(mMapMutex);
        registry = mRegistry;
    }
    if (registry) {
        if (std::shared_ptr<SFileCache> entry = registry->GetFileCacheWithDirPath(fileKey, path)) {
            return entry->originalSize();
        }
        if (checkDisk && !registry->DiskFileExist(fileKey, path)) return fallback;
    }
    MDLFileManager* manager = files();
    if (!manager) return fallback;
    MDLFileReadWrite* file = manager->getFileReadWrite(fileKey, dir, 0, false, 0, 0);
    if (!file) return fallback;
    const int64_t size = file->getOriginalFileSize();
    if (checkDisk && registry) {
        std::string dataPath;
        file->getFilePath(dataPath);
        registry->DelDiskFile(fileKey, dataPath);
    }
    manager->releaseFileReadWrite(file, true);
    return size;
}

// Returns a new[] text or null, from the same three sources in the same order as the other
// queries.
char* MDLStorageMgr::stoGetCacheInfo(const char* fileKey, const char* dir, bool checkDisk) {
    if (!fileKey || !*fileKey) return nullptr;
    const std::string path = dir ? dir : "";
    if (std::shared_ptr<MDLStoCache> cache = findStorage(fileKey, path)) return cache->getCacheInfo();
    std::shared_ptr<CFileCacheMgr> registry;
    {
        std::lock_guard<std::mutex> lock(mMapMutex);
        registry = mRegistry;
    }
    bool diskCheck = checkDisk;
    if (registry) {
        if (std::shared_ptr<SFileCache> entry = registry->GetFileCacheWithDirPath(fileKey, path)) {
            int64_t cacheEnd = 0;
            const std::string text = entry->GetCacheInfoStr(cacheEnd);
            if (!text.empty()) return newCopy(text);
            // The registry has an entry but no text for it, so the file is still opened and read,
            // while the registry's disk record is left alone afterwards.
            diskCheck = false;
        } else if (checkDisk && !registry->DiskFileExist(fileKey, path)) {
            return nullptr;
        }
    }
    MDLFileManager* manager = files();
    if (!manager) return nullptr;
    MDLFileReadWrite* file = manager->getFileReadWrite(fileKey, dir, 0, false, 0, 0);
    if (!file) return nullptr;
    char* text = file->getInfo_l();
    if (diskCheck && registry) {
        std::string dataPath;
        file->getFilePath(dataPath);
        registry->DelDiskFile(fileKey, dataPath);
    }
    manager->releaseFileReadWrite(file, true);
    return text;
}

// Public form of the query: the caller releases the result with free(), not delete[].
char* MDLStorageMgr::getCacheInfo(const char* fileKey, const char* dir, bool checkDisk) {
    return mallocCopy(stoGetCacheInfo(fileKey, dir, checkDisk));
}

char* MDLStorageMgr::getLiveCacheInfo(const char* fileKey) { return mallocCopy(getCacheInfo(fileKey)); }

// --- worker

int MDLStorageMgr::process() {
    // Each round delivers pending pool events, drives the caches if the interval has passed, then
    // waits in the inner loop while serving the queues.
    mPersistRec.start();
    const int64_t interval = mWorkerInterval;
    int64_t lastDrive = 0;
    int64_t lastCountLog = nowMs();
    unsigned long long rounds = 0;
    std::list<StoEventType> events;
    while (!mStop.load()) {
        // The keys are copied so that the map mutex is not held while caches run, as they may take
        // long or call back into the manager.
        std::vector<std::string> keys;
        {
            std::lock_guard<std::mutex> lock(mMapMutex);
            for (auto& entry : mStorages) keys.push_back(entry.first);
        }
        // Looks each key up again right before use, since its cache may have gone after the keys
        // were copied. The strong reference keeps it alive for the length of the call.
        auto live = [&](const std::string& key) -> std::shared_ptr<MDLStoCache> {
            std::lock_guard<std::mutex> lock(mMapMutex);
            auto it = mStorages.find(key);
            return it == mStorages.end() ? nullptr : it->second.lock();
        };
        bool partialCleared = false;
        for (StoEventType event : events) {
            if (event == kStoEventNone) continue;
            if (event == kStoEventBufferExhaust) {
                if (mPartialClear) {
                    partialCleared = clearPartialCachedStoreages();
                } else {
                    clearAllCachedStorages();
                }
            }
            // When trimming brought enough memory back, the caches are not told of the shortage.
            // The flag also holds for later events of this round, until another exhaust event sets
            // it anew.
            if (partialCleared) continue;
            for (const std::string& key : keys) {
                if (std::shared_ptr<MDLStoCache> cache = live(key)) {
                    MGR_LOG("notify sto event, key:%s, sto:%p, event:%d", key.c_str(), static_cast<void*>(cache.get()),
                            static_cast<int>(event));
                    cache->onEvent(event);
                }
            }
        }
        events.clear();
        const int64_t now = nowMs();
        // Events can start a round early, but the caches are still driven at most once per
        // interval. At 100 ms, an event 40 ms after the last drive is delivered at once, and the
        // loop then waits the other 60.
        if (now - lastDrive >= interval) {
            lastDrive = now;
            bool ran = false;
            for (const std::string& key : keys) {
                if (std::shared_ptr<MDLStoCache> cache = live(key)) {
                    cache->doRun();
                    ran = true;
                }
            }
            if (ran) ++rounds;
        }
        if (nowMs() - lastCountLog > 2000) {
            lastCountLog = nowMs();
            MGR_LOG("[statlog] sto doRun count, keyNum:%d, stoNum:%d, round:%llu, newDirectHds:%llu, newBufHds:%llu, "
                    "relHds:%llu, newStos:%llu, reuseStos:%llu, curPlayTasks:%d",
                    static_cast<int>(keys.size()), static_cast<int>(keys.size()), rounds, mNewDirectHds.load(),
                    mNewBufHds.load(), mRelHds.load(), mNewStos.load(), mReuseStos.load(), mCurPlayTasks.load());
        }
        while (!mStop.load()) {
            const int64_t passed = nowMs() - lastDrive;
            if (passed >= interval) break;
            if (passed < 0) {
                MGR_LOG("system time changed, timePassed:%lld, lastWorkerLoopTm:%lld", static_cast<long long>(passed),
                        static_cast<long long>(lastDrive));
                // Zero makes the next round's check succeed, so the caches are driven at once.
                lastDrive = 0;
                break;
            }
            mPersistRec.doRun();
            std::list<std::shared_ptr<StoAction>> actions;
            std::list<MDLStorageHolder*> released;
            {
                std::unique_lock<std::mutex> lock(mQueueMutex);
                // The queues and the stop flag are checked under the mutex that posters hold, so a
                // wake-up cannot slip in between check and wait. The wait lasts at most the rest
                // of the interval, and a spurious wake just goes round again.
                if (mActions.empty() && mReleased.empty() && !mStop.load()) {
                    mWake.wait_for(lock, std::chrono::milliseconds(interval - passed));
                }
                // Taking both queues whole lets the work below run unlocked, so an action may
                // itself post another; that one is picked up on the next pass.
                actions.swap(mActions);
                released.swap(mReleased);
            }
            const int64_t idleSince = mLastIdleTime.load();
            // With no play task for longer than the idle time, the cached storages are dropped.
            // INT64_MAX as the idle time turns the check off.
            if (mCurPlayTasks.load() == 0 && idleSince != INT64_MAX && nowMs() - idleSince > mIdleClearMs) {
                // Restarting the clock keeps this from repeating on every pass; the next clearing
                // comes a full idle period later.
                mLastIdleTime = nowMs();
                clearAllCachedStorages();
                // Comes after the lists are cleared, so that blocks those caches just gave back
                // are released too.
                MDLStoBlockPool::instance()->releaseAllFreeBlocks();
            }
            deleteReleased(released);
            bool queued = false;
            for (const std::shared_ptr<StoAction>& action : actions) {
                if (action->type == kStoEventDirectAction) {
                    if (action->fn) action->fn();
                } else if (action->type == kStoEventBufferAvailable || action->type == kStoEventBufferExhaust) {
                    // Only neighbouring repeats are merged, which keeps the order: exhaust,
                    // exhaust, available becomes exhaust, available, while available, exhaust,
                    // available stays three events.
                    if (events.empty() || events.back() != action->type) events.push_back(action->type);
                    queued = true;
                }
            }
            // Leaves the wait early so the outer loop delivers the events now instead of at the
            // end of the interval.
            if (queued) break;
        }
    }
    events.clear();
    return 0;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
