#include "loader/storage/MDLStorageComponents.h"

#include "loader/core/MDLSingletonsHolder.h"
#include "loader/storage/MDLStorageFunctions.h"
#include "loader/storage/file/MDLFileCacheMgr.h"
#include "loader/storage/filemanager/MDLFileManager.h"
#include "loader/storage/filemanager/MDLFileManagerV2.h"
#include "loader/storage/holder/MDLRingBuffer.h"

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
    void initStorageModule() override { mdlv2::initStorageModule(); }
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
};

IMDLRingBufferPool* createRingBufferPool(int limit) { return new MDLRingBufferPool(limit); }

IMDLStorageModule* storageModule() {
    static MDLStorageModule* module = new MDLStorageModule();
    return module;
}

} // namespace

IMDLFileManager* createFileManager(IMDLFileManager::Generation generation) {
    switch (generation) {
    case IMDLFileManager::kV2:
        return new MDLFileManagerV2();
    case IMDLFileManager::kNg:
        // Asked for by "sto_disk_ng"; whole-file storage is what this build has.
        return new MDLFileManager();
    default:
        return new MDLFileManager();
    }
}

bool installStorageComponents() {
    MDLComponentCreators creators;
    creators.createRingBufferPool = &createRingBufferPool;
    creators.createFileManager = &createFileManager;
    creators.storageModule = &storageModule;
    return MDLSingletonsHolder::setComponentCreators(creators);
}

MDLRingBufferPool* getRingBufferPool() {
    return dynamic_cast<MDLRingBufferPool*>(MDLSingletonsHolder::getInstance()->getBufferPool());
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
