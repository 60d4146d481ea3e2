/*
 * Starts and stops the loader and passes the host's calls on to the modules kept by the singletons
 * holder. start wires those modules together in order of dependence and stores them in atomic
 * pointers; stop closes them, users before what they use. A query or control call loads one such
 * pointer and gives a neutral answer (0, -1, null or the offset it was given) when it is null. The
 * storage mode fixed by start decides whether cache queries go to the storage module or to the
 * file manager. Configuration calls go straight to the holder and do not depend on start.
 */
#include "loader/core/MDLManager.h"

#include "loader/core/MDLProtocolHandler.h"
#include "platform/ffext/FFExtensions.h"

#include <string>

#include "loader/core/MDLCacheTaskManager.h"
#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLFFDemuxerHolder.h"
#include "loader/core/MDLLog.h"
#include "loader/core/MDLLogManager.h"
#include "loader/core/MDLPreloadManager.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLThreadPool.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "loader/core/MDLUtils.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

// Becomes true in the last step of start and false before stop closes anything, so an acquire load
// that sees true also sees the module pointers that start has stored.
std::atomic<bool> G_MDL_START_FINISH{false};

namespace {

// The bound is exclusive: with 9 cached tasks checkTaskCache still allows reuse, with 10 it
// refuses.
constexpr int kMaxCachedTasksForReuse = 10;
// Keys with handling of their own. 176 and 30013 are caught in config() and never reach the
// configuration centre; 30001 is read only by setInt64ValueByStrKey.
constexpr int kKeyClientPortrait = 176;
constexpr int kKeyIgnored = 30013;
constexpr int kKeyCurrentTraceId = 30001;
// Taken from the enum so that the case in config() follows the configuration key. It must differ
// from the other case values there, or the switch does not compile.
constexpr int kKeyGlobalSpeedInterval = static_cast<int>(MDLConfigKey::cfg_global_speed_interval);

// Null and "" both count as missing.
bool isEmpty(const char* text) { return !text || !*text; }

// Turns a negative module result into 0 for callers that expect a size: -1 becomes 0, 4096 stays
// 4096.
long long positiveOrZero(long long value) { return value > 0 ? value : 0; }

} // namespace

// Opens no module; it only makes the queue and fills the two records, so that start can publish a
// finished record. Both records hold a plain pointer to this object and must not be used once it
// is gone.
MDLManager::MDLManager(void* caller) : mCaller(caller) {
    MDLSingletonsHolder::getInstance();
    // Made here and not in start because it has to outlive the cache task manager and the protocol
    // handler setting, which both keep a raw pointer to it.
    mEventQueue.reset(new MDLTimedEventQueue(false, nullptr));
    mInfoRecord.manager = this;
    mInfoRecord.callback = &mdl2_info_callback;
    mUrlGeneratorRecord.manager = this;
    mUrlGeneratorRecord.generateMdlUrl = &MDLManager::generateMdlUrl;
    mUrlGeneratorRecord.isSupportTaskReuse = &MDLManager::isSupportTaskReuse;
}

// Takes back what points into this object: the cache task manager on its queue, the published
// record and the protocol handler. Closing the modules that start opened is the work of stop.
MDLManager::~MDLManager() {
    // Its events run on this manager's queue, which goes with it.
    delete mCacheTaskManager.exchange(nullptr, std::memory_order_acq_rel);
    // Another manager may have published its own record in the meantime; only a record that is
    // still this one's is withdrawn.
    if (zvplatform::ffext::zv_published_mdl_info_record() == &mInfoRecord) {
        zvplatform::ffext::zv_publish_mdl_info_record(nullptr);
    }
    // Handlers released later must not be posted to the queue that goes with this manager.
    MDLProtocolManager* protocols = MDLProtocolManager::getInstance();
    // The same ownership test as for the record: a queue set by another manager's start stays in
    // place.
    if (protocols->getHandler() == mEventQueue.get()) {
        protocols->setHandler(nullptr);
        protocols->clear();
    }
}

// Of several concurrent callers, the compare-exchange lets one do the wiring. The others get 0 at
// once, possibly before the wiring is done, so 0 does not mean ready; G_MDL_START_FINISH does.
// stop resets the flag, after which start can run again.
int MDLManager::start() {
    bool expected = false;
    if (!mStarted.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return 0;
    MDLSingletonsHolder* holder = MDLSingletonsHolder::getInstance();
    holder->init();
    MDLConfigCenter& config = *holder->getConfigCenter();
    MDLThreadPool* pool = holder->getThreadPool();

    // Read once because it is needed twice, here and near the end where the pool may get an event
    // handler. Both uses must agree even if the configuration changes in between.
    const bool thread2 = config.tmp_thread2.get() != 0;
    pool->open_l(thread2);

    IMDLStorageModule* storage = holder->getStorageModule();
    std::shared_ptr<CFileCacheMgr> registry;
    int storageMode = 0;
    // The mode stays 0 unless the storage manager is switched on. Enabled with a configured mode
    // of 2, storageMode is 2 and queries go to the storage module; disabled, the configured mode
    // is not read and queries go to the file manager. Enabled with mode 0 also leaves the queries
    // with the file manager.
    if (config.cfg_enable_storage_manager.get() != 0) {
        storageMode = config.sto_save_disk_st_mode.get();
        if (storage) {
            // The registry is shared: the storage module gets it here and the file manager gets
            // the same one further down, before it opens.
            registry = storage->createFileCacheMgr(storageMode);
            storage->initStorageModule();
            storage->setFileCacheMgrPtr(registry);
        }
    } else {
        if (storage) registry = storage->createFileCacheMgr(0);
        if (IMDLRingBufferPool* buffers = holder->getBufferPool()) buffers->preAllocBuffers(0);
    }
    mStorageMode.store(storageMode, std::memory_order_release);
    // Owned through a raw atomic pointer. stop and the destructor both take it out with exchange,
    // so whichever runs first deletes it and the other deletes null, which does nothing.
    mCacheTaskManager.store(new MDLCacheTaskManager(mEventQueue.get()), std::memory_order_release);

    IMDLFileManager* fileManager = holder->getFileManager();
    IMDLNetWorkManager* netWorkManager = holder->getNetWorkManager();
    IMDLTaskFactory* taskFactory = holder->getTaskFactory();
    MDLLogManager* logManager = holder->getLogManager();
    mFileManager.store(fileManager, std::memory_order_release);
    mStorageManager.store(storage, std::memory_order_release);
    mNetWorkManager.store(netWorkManager, std::memory_order_release);
    mTaskFactory.store(taskFactory, std::memory_order_release);
    mLogManager.store(logManager, std::memory_order_release);

    // The log manager takes the host callbacks set so far; a later change
    // reaches the log hooks but not the log manager.
    logManager->setUserCallback(mUserData, mLogInfoCallback, mNotifyInfoCallback, mInt64Getter, mStringGetter,
                                nullptr);
    logManager->start();
    // Has to follow the log manager's start, before which an interval is ignored. An interval
    // given to config() earlier was stored in the configuration centre and takes effect here.
    logManager->setGlobalSpeedInterval(config.cfg_global_speed_interval.get());
    // The file manager here and the network manager below get the log manager as notifyer before
    // they are opened, so anything they report while opening has a receiver.
    if (fileManager) fileManager->setNotifyer_l(logManager);
    if (storage) storage->setNotifyer_l(logManager);

    if (IMDLSocketTrainingCenter* training = holder->getSocketTrainingCenter()) training->start();
    MDLPreloadManager* preloads = holder->getPreloadManager();
    preloads->setUserCallback(mUserData, mLogInfoCallback, mNotifyInfoCallback, mInt64Getter, mStringGetter, nullptr);
    mPreloadManager.store(preloads, std::memory_order_release);
    // Only the value 1 turns this on, unlike tmp_thread2 above, where any value but 0 counts.
    if (taskFactory) taskFactory->open(config.tmp_tf_sync_add_task.get() == 1);
    if (netWorkManager) {
        netWorkManager->setNotifyer_l(logManager);
        netWorkManager->start_l();
    }
    if (fileManager) {
        // Empty when there is no storage module, since that module creates the registry.
        fileManager->setFileCacheMgrPtr(registry);
        fileManager->open_l();
    }
    // Preloads run as download tasks, so they open after the task factory, the network manager and
    // the file manager; stop closes them ahead of those for the same reason.
    preloads->open();
    MDLProtocolManager::getInstance()->setHandler(mEventQueue.get());
    // With tmp_thread2 on, the pool gets no handler here. Otherwise it posts to the task factory's
    // queue, which is why stop clears the handler before closing the factory.
    if (!thread2 && taskFactory) pool->setEventHandler(taskFactory->getEventQueue());

    // The record's address travels as an integer configuration value. The record is a member, so
    // the address holds only as long as this manager; stop sets the value back to 0.
    config.config(MDLConfigKey::cfg_mdl_info_handle,
                  MDLValue(static_cast<long long>(reinterpret_cast<intptr_t>(&mInfoRecord))));
    // Taken once per start: a later change of the key does not affect getCacheEndoff until the
    // next start.
    mQuickQuery.store(config.tmp_quick_query_cache.get() > 0, std::memory_order_release);
    MDLGlobalInfo::Instance();
    // Published only after the wiring, because the callback may be used from this moment and goes
    // straight to the module pointers.
    zvplatform::ffext::zv_publish_mdl_info_record(&mInfoRecord);
    G_MDL_START_FINISH.store(true, std::memory_order_release);
    return 0;
}

// Does nothing unless started. It goes roughly backwards through start: first the parts that hand
// out download tasks, then the task factory, the caches and files, the network, and last the
// thread pool, which start opened first.
void MDLManager::stop() {
    if (!mStarted.load(std::memory_order_acquire)) return;
    G_MDL_START_FINISH.store(false, std::memory_order_release);
    mStarted.store(false, std::memory_order_release);
    MDLSingletonsHolder* holder = MDLSingletonsHolder::getInstance();
    MDLThreadPool* pool = holder->getThreadPool();
    // Preloads and cache downloads give their download tasks back before the task factory closes.
    if (MDLPreloadManager* preloads = mPreloadManager.exchange(nullptr, std::memory_order_acq_rel)) preloads->close();
    delete mCacheTaskManager.exchange(nullptr, std::memory_order_acq_rel);
    // The task factory's queue goes with it: no idle-lifetime check may be posted there afterwards.
    pool->setEventHandler(nullptr);
    // Tasks read their cache files until their close has run: readers
    // released so far are let go, and the task factory closes before the
    // file manager frees those files. It waits for the closes it hands out,
    // and tasks that readers still hold give their storage back first (a
    // reader's later calls on them fail; its give-back frees them).
    MDLEvent released;
    // The event does no work itself. Sending it through the queue lets the reader releases posted
    // before it run first.
    released.func = [](void*) { return 0; };
    mEventQueue->sendEvent(released);
    if (IMDLTaskFactory* factory = mTaskFactory.load(std::memory_order_acquire)) factory->close();
    // The storage manager's caches give their files back before the file manager frees them.
    if (IMDLStorageModule* storage = mStorageManager.load(std::memory_order_acquire)) storage->closeStorageModule();
    if (IMDLFileManager* fileManager = mFileManager.load(std::memory_order_acquire)) fileManager->close_l();
    if (IMDLNetWorkManager* network = mNetWorkManager.load(std::memory_order_acquire)) network->close_l();
    pool->close_l();
    // The record can be found in two places, as a configured address and as the published pointer,
    // and both have to be cleared. The published one is withdrawn only if it is still this
    // manager's.
    holder->getConfigCenter()->config(MDLConfigKey::cfg_mdl_info_handle, MDLValue(0));
    if (zvplatform::ffext::zv_published_mdl_info_record() == &mInfoRecord) {
        zvplatform::ffext::zv_publish_mdl_info_record(nullptr);
    }
}

// Sorts keys by receiver: the portrait goes to the socket training centre alone, 30013 is dropped,
// the speed interval goes to two places, and everything else is stored in the configuration
// centre. The modules come from the holder, not from the pointers stored by start, so the call
// works before start too.
void MDLManager::config(int key, const MDLValue& value) {
    MDLConfigCenter* center = MDLSingletonsHolder::getInstance()->getConfigCenter();
    switch (key) {
    case kKeyClientPortrait:
        if (IMDLSocketTrainingCenter* training = MDLSingletonsHolder::getInstance()->getSocketTrainingCenter()) {
            training->updatePortrait(value.getCStr());
        }
        return;
    case kKeyIgnored:
        return;
    // Passed to the log manager for immediate use and also stored, because the log manager ignores
    // it before its own start; start reads the stored value again.
    case kKeyGlobalSpeedInterval:
        if (MDLLogManager* logs = MDLSingletonsHolder::getInstance()->getLogManager()) {
            logs->setGlobalSpeedInterval(value.getI32());
        }
        center->config(key, value);
        return;
    default:
        center->config(key, value);
        return;
    }
}

// Null is ignored, while an empty text is passed on. This setter and the two below write straight
// to the configuration centre and skip the special keys of config(): an interval set through
// setIntValue is only stored and reaches the log manager at the next start.
void MDLManager::setStringValue(int key, const char* text) {
    if (!text) return;
    MDLSingletonsHolder::getInstance()->getConfigCenter()->config(key, MDLValue(text));
}

void MDLManager::setIntValue(int key, int value) {
    MDLSingletonsHolder::getInstance()->getConfigCenter()->config(key, MDLValue(value));
}

void MDLManager::setInt64Value(int key, long long value) {
    MDLSingletonsHolder::getInstance()->getConfigCenter()->config(key, MDLValue(value));
}

// Keeps the callbacks for start to hand out. If the preload manager is already published it gets
// the new set at once; otherwise it gets them from start.
void MDLManager::setUserCallback(void* userData, void (*logInfo)(void*, int, int, const char*),
                                 void (*notifyInfo)(void*, int, int, int, const char*),
                                 long (*int64Getter)(void*, int, long, const char*),
                                 char* (*stringGetter)(void*, int, long, const char*)) {
    mUserData = userData;
    mLogInfoCallback = logInfo;
    mNotifyInfoCallback = notifyInfo;
    mInt64Getter = int64Getter;
    mStringGetter = stringGetter;
    if (MDLPreloadManager* preloads = mPreloadManager.load(std::memory_order_acquire)) {
        preloads->setUserCallback(userData, logInfo, notifyInfo, int64Getter, stringGetter, nullptr);
    }
    set_varn_notifyer_v2(userData, notifyInfo);
}

// Set on the holder's task factory directly, so a listener can be registered before start.
void MDLManager::setTaskEventListener(MDLTaskEventListener* listener) {
    if (IMDLTaskFactory* factory = MDLSingletonsHolder::getInstance()->getTaskFactory()) {
        factory->setTaskEventListener(listener);
    }
}

void MDLManager::getMsgNotifyerConfig(int& mode, int& cacheSize) {
    MDLConfigCenter* center = MDLSingletonsHolder::getInstance()->getConfigCenter();
    mode = center->tmp_rep_mode.get();
    cacheSize = center->tmp_rep_cache_size.get();
}

void* MDLManager::getProtocalHandle() { return MDLProtocolManager::getProtocolHandler(); }

// Fills the slot that the record's layout requires; no URL is built, and the result is null for
// every input.
char* MDLManager::generateMdlUrl(void*, int, const char*, const char*, const char*, const char*) { return nullptr; }

// Static because the record stores a plain function pointer; the manager comes back as an untyped
// pointer, and null gives false.
bool MDLManager::isSupportTaskReuse(void* manager) {
    return manager && static_cast<MDLManager*>(manager)->checkTaskCache();
}

bool MDLManager::checkTaskCache() {
    IMDLTaskFactory* factory = mTaskFactory.load(std::memory_order_acquire);
    return factory && factory->getTaskCacheSize() < kMaxCachedTasksForReuse;
}

// A null or empty key counts as no running task and is not passed to the factory.
int MDLManager::haveRunningPlayTask(const char* key) {
    if (isEmpty(key)) return 0;
    IMDLTaskFactory* factory = mTaskFactory.load(std::memory_order_acquire);
    return factory ? factory->getWorkingTaskNum(0, key) : 0;
}

void MDLManager::resumeTask(const char* key, long long off) {
    if (IMDLTaskFactory* factory = mTaskFactory.load(std::memory_order_acquire)) factory->resumeTask(key, off);
}

// This and the file calls below, up to getDiskEmptyHoleInfo, go to the file manager whatever the
// storage mode is; only the queries from getFileCacheSize on switch to the storage module.
void MDLManager::clearAllCaches(bool force) {
    if (IMDLFileManager* files = mFileManager.load(std::memory_order_acquire)) files->clearAllCache_l(force);
}

void MDLManager::clearCachesByUsedTime(long long usedTime) {
    if (IMDLFileManager* files = mFileManager.load(std::memory_order_acquire)) files->clearCacheByUsedTime(usedTime);
}

void MDLManager::removeCacheFile(const char* key) {
    if (IMDLFileManager* files = mFileManager.load(std::memory_order_acquire)) files->removeCacheFile(key);
}

void MDLManager::forceRemoveCacheFile(const char* key) {
    if (IMDLFileManager* files = mFileManager.load(std::memory_order_acquire)) files->forceRemoveCacheFile(key);
}

void MDLManager::makeFileAutoDeleteFlag(const char* key, int flag) {
    if (IMDLFileManager* files = mFileManager.load(std::memory_order_acquire)) files->makeFileAutoDeleteFlag(key, flag);
}

long long MDLManager::calcCleanSizeByCleanAll() {
    IMDLFileManager* files = mFileManager.load(std::memory_order_acquire);
    return files ? positiveOrZero(files->calcCleanSizeByCleanAll()) : 0;
}

long long MDLManager::getAllCacheSize() {
    IMDLFileManager* files = mFileManager.load(std::memory_order_acquire);
    return files ? positiveOrZero(files->getAllCacheSize_l()) : 0;
}

int MDLManager::isFileCacheComplete(const char* key) {
    IMDLFileManager* files = mFileManager.load(std::memory_order_acquire);
    return files ? files->isFileCacheComplete(key) : 0;
}

int MDLManager::copyFile(const char* key, const char* a, const char* b, int flag) {
    IMDLFileManager* files = mFileManager.load(std::memory_order_acquire);
    return files ? files->copyFile(key, a, b, flag) : -1;
}

void MDLManager::resumeFileWriteIO() {
    if (IMDLFileManager* files = mFileManager.load(std::memory_order_acquire)) files->resumeFileWriteIO_l();
}

void MDLManager::cleanCacheDir(long long size) {
    if (IMDLFileManager* files = mFileManager.load(std::memory_order_acquire)) files->CleanCacheDir(size);
}

// The number serves as a flag: 1 and 7 both pass true, 0 and -1 pass false.
void MDLManager::cleanCacheDir(const char* dir, int n) {
    if (IMDLFileManager* files = mFileManager.load(std::memory_order_acquire)) files->CleanCacheDir(dir, n > 0);
}

// The text is handed through uncopied, here and in the two calls below, so the file manager's
// rules for freeing it apply.
char* MDLManager::getIoStatInfo() {
    IMDLFileManager* files = mFileManager.load(std::memory_order_acquire);
    return files ? files->getIoStatInfo() : nullptr;
}

char* MDLManager::getExpiredFileStatInfo(const char* dir) {
    IMDLFileManager* files = mFileManager.load(std::memory_order_acquire);
    return files ? files->getExpiredFileStatInfo(dir) : nullptr;
}

char* MDLManager::getDiskEmptyHoleInfo(const char* key) {
    IMDLFileManager* files = mFileManager.load(std::memory_order_acquire);
    return files ? files->getDiskEmptyHoleInfo(key) : nullptr;
}

// Null can mean mode 0 or a missing storage module. Callers therefore test the mode themselves
// first: in mode 0 they use the file manager, but with a missing module in a higher mode they
// return their neutral result and do not fall back to it.
IMDLStorageModule* MDLManager::storageForQueries() const {
    if (mStorageMode.load(std::memory_order_acquire) <= 0) return nullptr;
    return mStorageManager.load(std::memory_order_acquire);
}

// In storage mode the size is the cache end offset counted from 0. In mode 0 the file manager is
// asked first and the storage module's buffered bytes only when that gives nothing: a file size of
// 4096 is returned as it is, 0 with 65536 buffered gives 65536, and negative answers from both
// give 0.
long long MDLManager::getFileCacheSize(const char* key) {
    if (mStorageMode.load(std::memory_order_acquire) > 0) {
        IMDLStorageModule* storage = storageForQueries();
        return storage ? storage->stoGetCacheEndOff(key, nullptr, 0, false) : 0;
    }
    IMDLFileManager* files = mFileManager.load(std::memory_order_acquire);
    long long size = files ? files->getFileCacheSize(key) : 0;
    IMDLStorageModule* storage = mStorageManager.load(std::memory_order_acquire);
    if (size <= 0 && storage) size = storage->getBufferedSize(key);
    return positiveOrZero(size);
}

// Differs from getFileCacheSize in two ways: the last storage argument is true, the position where
// getCacheEndoff passes its quick switch, and in mode 0 buffered bytes are not looked up, so data
// held only in buffers counts as 0.
long long MDLManager::tryQuickGetCacheSize(const char* key) {
    if (mStorageMode.load(std::memory_order_acquire) > 0) {
        IMDLStorageModule* storage = storageForQueries();
        return storage ? storage->stoGetCacheEndOff(key, nullptr, 0, true) : 0;
    }
    IMDLFileManager* files = mFileManager.load(std::memory_order_acquire);
    return files ? positiveOrZero(files->tryQuickGetFileCacheSize(key)) : 0;
}

// Makes the same storage call as tryQuickGetCacheSize; the two differ only in the file manager
// method used in mode 0.
long long MDLManager::quickQueryCacheSize(const char* key) {
    if (mStorageMode.load(std::memory_order_acquire) > 0) {
        IMDLStorageModule* storage = storageForQueries();
        return storage ? storage->stoGetCacheEndOff(key, nullptr, 0, true) : 0;
    }
    IMDLFileManager* files = mFileManager.load(std::memory_order_acquire);
    return files ? positiveOrZero(files->quickQueryCacheSize(key)) : 0;
}

// The storage module is given a directory, so the path is reduced to one first; the file manager
// takes the path as it is. Without a path the storage lookup is the same as in getFileCacheSize. A
// path from which no directory can be taken gives 0, because a null directory would widen the
// lookup to the key alone.
long long MDLManager::getFileCacheSizeByPath(const char* key, const char* path) {
    if (mStorageMode.load(std::memory_order_acquire) > 0) {
        IMDLStorageModule* storage = storageForQueries();
        if (!storage) return 0;
        if (isEmpty(path)) return storage->stoGetCacheEndOff(key, nullptr, 0, false);
        const std::string dir = getDirPath(path);
        return dir.empty() ? 0 : storage->stoGetCacheEndOff(key, dir.c_str(), 0, false);
    }
    IMDLFileManager* files = mFileManager.load(std::memory_order_acquire);
    long long size = files ? files->getFileCacheSize(key, path) : 0;
    IMDLStorageModule* storage = mStorageManager.load(std::memory_order_acquire);
    // The buffered lookup goes by key only, so the path plays no part in this fallback.
    if (size <= 0 && storage) size = storage->getBufferedSize(key);
    return positiveOrZero(size);
}

char* MDLManager::getFileCacheInfo(const char* key) {
    if (mStorageMode.load(std::memory_order_acquire) > 0) {
        IMDLStorageModule* storage = storageForQueries();
        return storage ? storage->stoGetCacheInfo(key, nullptr, false) : nullptr;
    }
    IMDLFileManager* files = mFileManager.load(std::memory_order_acquire);
    return files ? files->getCacheFileInfo(key) : nullptr;
}

// Treats the path as getFileCacheSizeByPath does, with null where that returns 0. There is no
// fallback to buffered data.
char* MDLManager::getFileCacheInfoByPath(const char* key, const char* path) {
    if (mStorageMode.load(std::memory_order_acquire) > 0) {
        IMDLStorageModule* storage = storageForQueries();
        if (!storage) return nullptr;
        if (isEmpty(path)) return storage->stoGetCacheInfo(key, nullptr, false);
        const std::string dir = getDirPath(path);
        return dir.empty() ? nullptr : storage->stoGetCacheInfo(key, dir.c_str(), false);
    }
    IMDLFileManager* files = mFileManager.load(std::memory_order_acquire);
    return files ? files->getCacheFileInfo(key, path) : nullptr;
}

// When there is no module to ask, the offset itself comes back, meaning nothing is cached past it:
// for 1000 the answer is 1000, and a caller that subtracts gets 0 bytes. Module results are passed
// on without clamping.
long long MDLManager::getCacheEndoff(const char* key, long long off) {
    const bool quick = mQuickQuery.load(std::memory_order_acquire);
    if (mStorageMode.load(std::memory_order_acquire) > 0) {
        IMDLStorageModule* storage = storageForQueries();
        return storage ? storage->stoGetCacheEndOff(key, nullptr, off, quick) : off;
    }
    IMDLFileManager* files = mFileManager.load(std::memory_order_acquire);
    if (!files) return off;
    return quick ? files->quickQueryCacheEndOff(key, off) : files->getCacheEndOff(key, off);
}

void MDLManager::clearNetinfoCache() {
    if (IMDLNetWorkManager* network = mNetWorkManager.load(std::memory_order_acquire)) network->clearNetinfoCache();
}

void MDLManager::clearDNSAndSocketCache() {
    if (IMDLNetWorkManager* network = mNetWorkManager.load(std::memory_order_acquire)) {
        network->clearDNSAndSocketCache_l();
    }
}

void MDLManager::preConnectByHost(const char* host, int a, int b) {
    if (IMDLNetWorkManager* network = mNetWorkManager.load(std::memory_order_acquire)) {
        network->preConnectByHost(host, a, b, 2, PreConnectTyep(0), nullptr);
    }
}

// Host and address list are both required, so an empty list cannot be used to clear a host's
// entry. The text argument is accepted but not used.
void MDLManager::updateDNSInfo(const char* host, const char* ips, long long expire, const char* /*text*/, int type) {
    if (isEmpty(host) || isEmpty(ips)) return;
    if (IMDLNetWorkManager* network = mNetWorkManager.load(std::memory_order_acquire)) {
        network->setDNSInfo(host, ips, expire, type);
    }
}

// Here and in initCellularEnv, -1 is the answer when there is no network manager; otherwise its
// own result is returned unchanged.
int MDLManager::onCellularUp(long long netId, int value) {
    IMDLNetWorkManager* network = mNetWorkManager.load(std::memory_order_acquire);
    return network ? network->onCellularUp(netId, value) : -1;
}

int MDLManager::initCellularEnv(int value) {
    IMDLNetWorkManager* network = mNetWorkManager.load(std::memory_order_acquire);
    return network ? network->initCellularEnv(value) : -1;
}

// Only 1 suspends; any other value, such as 0, 2 or -1, resumes.
void MDLManager::setPreconnectState(int state) {
    IMDLNetWorkManager* network = mNetWorkManager.load(std::memory_order_acquire);
    if (!network) return;
    if (state == 1) {
        network->suspendPreConnect();
    } else {
        network->resumePreConnect();
    }
}

// The log manager takes a std::string, which must not be built from null, so the check has to come
// before the call. The same holds for getDownloadCountByVid.
char* MDLManager::getPlayLog(const char* traceId) {
    if (isEmpty(traceId)) return nullptr;
    MDLLogManager* logs = mLogManager.load(std::memory_order_acquire);
    return logs ? logs->getPlayLog(traceId) : nullptr;
}

int MDLManager::getDownloadCountByVid(const char* vid) {
    if (isEmpty(vid)) return -1;
    MDLLogManager* logs = mLogManager.load(std::memory_order_acquire);
    return logs ? logs->getDownloadCount(vid) : -1;
}

// Without a preload manager, this and the other preload calls below do nothing or return null or
// 0.
void MDLManager::cancelAllPreloadTask() {
    if (MDLPreloadManager* preloads = getPreloadManager()) preloads->cancelAllPreloadTask();
}

void MDLManager::cancel(const char* key) {
    if (MDLPreloadManager* preloads = getPreloadManager()) preloads->cancel(key);
}

void MDLManager::preloadResource(const char* key, long long size) {
    if (MDLPreloadManager* preloads = getPreloadManager()) preloads->preloadResource(key, size);
}

void MDLManager::preloadResourceWithOffset(const char* key, long long off, long long size) {
    if (MDLPreloadManager* preloads = getPreloadManager()) preloads->preloadResourceWithOffset(key, off, size);
}

void MDLManager::cancelAllPreloadWaitReqs() {
    if (MDLPreloadManager* preloads = getPreloadManager()) preloads->cancelAllPreloadWaitTasks();
}

void MDLManager::cancelAllIdlePreload() {
    if (MDLPreloadManager* preloads = getPreloadManager()) preloads->cancelAllIdlePreload();
}

char* MDLManager::getPreloadTraceId(const char* key) {
    if (isEmpty(key)) return nullptr;
    MDLPreloadManager* preloads = getPreloadManager();
    return preloads ? preloads->getPreloadTraceId(key) : nullptr;
}

void MDLManager::resetPreloadTraceId(const char* key) {
    if (isEmpty(key)) return;
    if (MDLPreloadManager* preloads = getPreloadManager()) preloads->resetPreloadTraceId(key);
}

// The preload manager takes the two texts in the opposite order, and null becomes an empty text:
// ("x", null) is passed on as ("", "x"). Keep the swap when changing either side.
long long MDLManager::getMissReason(const char* a, const char* b) {
    MDLPreloadManager* preloads = getPreloadManager();
    if (!preloads) return 0;
    return preloads->getMissReason(b ? b : "", a ? a : "");
}

void MDLManager::downloadResource(const char* key) {
    if (MDLCacheTaskManager* cache = getCacheTaskManager()) cache->downloadResource(key);
}

void MDLManager::suspendedDownload(const char* key) {
    if (MDLCacheTaskManager* cache = getCacheTaskManager()) cache->suspendedDownload(key);
}

// Accepts the key 30001 only and takes the trace id from the text; the number is ignored. So
// (30001, "abc", 5) sets the current trace id to "abc".
void MDLManager::setInt64ValueByStrKey(int key, const char* text, long long /*value*/) {
    if (key != kKeyCurrentTraceId || !text) return;
    if (MDLPreloadManager* preloads = getPreloadManager()) preloads->setCurrentTraceId(text);
}

// The demuxer holder is a singleton of its own, so this call and the version query need no started
// manager.
void MDLManager::setDemuxerHandle(unsigned long long handle) { MDLFFDemuxerHolder::getInstance()->setDemuxerHandle(handle); }

int MDLManager::getDemuxerVersion() { return MDLFFDemuxerHolder::getInstance()->getVersion(); }

// Entry point stored in the info record. Operation 0 returns the cache end offset from arg on:
// with data cached from 1000 to 5000, arg 1000 gives 5000; a null key gives -1. Operation 2
// resumes the key's task at arg and returns -1 even though the request was passed on, so -1 is not
// an error there. Unknown operations also return -1.
int64_t mdl2_info_callback(void* manager, const char* key, int op, int64_t arg) {
    if (!manager) return -1;
    MDLManager* self = static_cast<MDLManager*>(manager);
    switch (op) {
    case 0:
        return key ? self->getCacheEndoff(key, arg) : -1;
    case 2:
        self->resumeTask(key, arg);
        return -1;
    default:
        return -1;
    }
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
