/*
 * Connects the concrete storage classes to the loader core, which receives them as creator
 * functions and abstract interfaces. installStorageComponents is the way in: it registers a
 * forwarder for the storage manager, then hands MDLSingletonsHolder the functions that build ring
 * buffer pools and file managers and return the storage module. The module passes its calls on to
 * the free storage functions, while the forwarder passes its own to the MDLStorageMgr singleton.
 * Neither adapter has state of its own. Installing builds only the forwarder; pools, file managers
 * and the module wait until their creator is called.
 */
#include "loader/storage/MDLStorageComponents.h"

#include "loader/core/MDLSingletonsHolder.h"
#include "loader/storage/MDLStorageFunctions.h"
#include "loader/storage/file/MDLFileCacheMgr.h"
#include "loader/storage/filemanager/MDLFileManager.h"
#include "loader/storage/filemanager/MDLFileManagerNg.h"
#include "loader/storage/filemanager/MDLFileManagerV2.h"
#include "loader/storage/holder/MDLRingBuffer.h"
#include "loader/storage/holder/MDLStorageMgr.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

// The storage module the loader core drives: the registry it makes and the
// storage functions.
class MDLStorageModule : public IMDLStorageModule {
public:
    std::shared_ptr<CFileCacheMgr> createFileCacheMgr(int mode) override {
        return std::make_shared<CFileCacheMgr>(mode);
    }
    // The mdlv2:: prefix is required here and in the methods below that share a name with a free
    // function: unqualified, the call would find the member itself and recurse without end.
    void initStorageModule() override { mdlv2::initStorageModule(); }
    void closeStorageModule() override { mdlv2::closeStorageModule(); }
    void setFileCacheMgrPtr(std::shared_ptr<CFileCacheMgr> registry) override {
        mdlv2::setFileCacheMgrPtr(std::move(registry));
    }
    void setNotifyer_l(MDLNotifyer* notifyer) override { setStorageNotifyer(notifyer); }
    long long stoGetCacheEndOff(const char* fileKey, const char* filePath, long long off, bool quick) override {
        return mdlv2::stoGetCacheEndOff(fileKey, filePath, off, quick);
    }
    char* stoGetCacheInfo(const char* fileKey, const char* filePath, bool quick) override {
        return mdlv2::stoGetCacheInfo(fileKey, filePath, quick);
    }
    long long getBufferedSize(const char* key) override { return mdlv2::getBufferedSize(key); }
    int64_t stoGetFileOriginalSize(const char* fileKey, const char* filePath, bool quick) override {
        return mdlv2::stoGetFileOriginalSize(fileKey, filePath, quick);
    }
};

// The storage manager's entry points; the manager is made on first use,
// when the loader (and its file manager) exists.
class MDLStorageMgrForward : public MDLStorageMgrEntry {
public:
    MDLStorageHolder* getStoHandler(const char* fileKey, int taskType, unsigned long long taskId) override {
        return MDLStorageMgr::instance()->getStoHandler(fileKey, taskType, taskId);
    }
    void releaseStoHandler(MDLStorageHolder* holder) override { MDLStorageMgr::instance()->releaseStoHandler(holder); }
    void start() override { MDLStorageMgr::instance()->start(); }
    void close() override {
        // Unlike the other methods, this one does not go through instance(), so closing a loader
        // that never used storage does not build a manager just to shut it down.
        if (MDLStorageMgr* manager = MDLStorageMgr::instanceIfMade()) manager->close();
    }
    void setNotifyer(MDLNotifyer* notifyer) override { MDLStorageMgr::instance()->setNotifyer(notifyer); }
    void setFileCacheMgrPtr(std::shared_ptr<CFileCacheMgr> registry) override {
        MDLStorageMgr::instance()->setFileCacheMgrPtr(std::move(registry));
    }
    int64_t getCacheEndOff(const char* fileKey, const char* dir, int64_t off, bool checkDisk) override {
        return MDLStorageMgr::instance()->getCacheEndOff(fileKey, dir, off, checkDisk);
    }
    int64_t getFileOriginalSize(const char* fileKey, const char* dir, bool checkDisk) override {
        return MDLStorageMgr::instance()->getFileOriginalSize(fileKey, dir, checkDisk);
    }
    char* getCacheInfo(const char* fileKey, const char* dir, bool checkDisk) override {
        return MDLStorageMgr::instance()->getCacheInfo(fileKey, dir, checkDisk);
    }
    char* getLiveCacheInfo(const char* fileKey) override { return MDLStorageMgr::instance()->getLiveCacheInfo(fileKey); }
};

IMDLRingBufferPool* createRingBufferPool(int limit) { return new MDLRingBufferPool(limit); }

IMDLStorageModule* storageModule() {
    // Built on the first call and never deleted, so the pointer stays valid even while other
    // statics are destroyed at exit. Every call returns the same module.
    static MDLStorageModule* module = new MDLStorageModule();
    return module;
}

} // namespace

IMDLFileManager* createFileManager(IMDLFileManager::Generation generation) {
    switch (generation) {
    case IMDLFileManager::kV2:
        return new MDLFileManagerV2();
    case IMDLFileManager::kNg:
        return new MDLFileManagerNg();
    // Any value other than kV2 or kNg gets the base manager, so an unknown generation still yields
    // an object, not null.
    default:
        return new MDLFileManager();
    }
}

bool installStorageComponents() {
    MDLComponentCreators creators;
    creators.createRingBufferPool = &createRingBufferPool;
    creators.createFileManager = &createFileManager;
    creators.storageModule = &storageModule;
    static MDLStorageMgrForward* forward = new MDLStorageMgrForward();
    // An entry that is already registered stays in place, so a repeated install does not replace
    // it. This happens before the creators are set and whatever that call returns.
    if (!storageMgrEntry()) setStorageMgrEntry(forward);
    return MDLSingletonsHolder::setComponentCreators(creators);
}

MDLRingBufferPool* getRingBufferPool() {
    // The cast gives null when the holder has no pool or has one of another implementation, so
    // check the result before use.
    return dynamic_cast<MDLRingBufferPool*>(MDLSingletonsHolder::getInstance()->getBufferPool());
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
