/*
 * Routes the loader's storage questions to two installed objects, one answering about bytes held
 * in memory and one running the storage manager, and gives a neutral answer when there is none.
 * Both are held as atomic pointers and are not owned here. Each call loads its pointer once and
 * uses that copy, so an uninstall on another thread cannot turn it null between the test and the
 * call. The memory answers ignore the storage-manager switch; the functions that forward to the
 * manager check it first, except closeStorageModule.
 */
#include "loader/storage/MDLStorageFunctions.h"

#include <atomic>

#include "loader/storage/file/MDLStorageConfig.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {
// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// object as it was built before the install.
std::atomic<MDLStorageMemoryInfo*> gInfo{nullptr};
std::atomic<MDLStorageMgrEntry*> gEntry{nullptr};

bool hasKey(const char* key) { return key && *key; }
} // namespace

MDLStorageMemoryInfo::~MDLStorageMemoryInfo() = default;

void setStorageMemoryInfo(MDLStorageMemoryInfo* info) { gInfo.store(info, std::memory_order_release); }

int64_t getBufferedSize(const char* fileKey) { return getBufferedSize(fileKey, 0); }

int64_t getBufferedSize(const char* fileKey, int64_t off) {
    if (!fileKey || !*fileKey || off < 0) return 0;
    MDLStorageMemoryInfo* info = gInfo.load(std::memory_order_acquire);
    return info ? info->bufferedSize(fileKey, off) : 0;
}

MDLStorageMgrEntry::~MDLStorageMgrEntry() = default;

void setStorageMgrEntry(MDLStorageMgrEntry* entry) { gEntry.store(entry, std::memory_order_release); }

MDLStorageMgrEntry* storageMgrEntry() { return gEntry.load(std::memory_order_acquire); }

bool isStorageManagerOn() { return storageConfig().cfg_enable_storage_manager.get() != 0; }

void initStorageModule() {
    if (!isStorageManagerOn()) return;
    if (MDLStorageMgrEntry* entry = storageMgrEntry()) entry->start();
}

// Skips the switch test its neighbours make, so an installed manager is closed even when the
// switch reads off by then.
void closeStorageModule() {
    if (MDLStorageMgrEntry* entry = storageMgrEntry()) entry->close();
}

void setStorageNotifyer(com::xq::yqbkit::MDLNotifyer* notifyer) {
    if (!isStorageManagerOn()) return;
    if (MDLStorageMgrEntry* entry = storageMgrEntry()) entry->setNotifyer(notifyer);
}

void setFileCacheMgrPtr(std::shared_ptr<CFileCacheMgr> registry) {
    if (!isStorageManagerOn()) return;
    if (MDLStorageMgrEntry* entry = storageMgrEntry()) entry->setFileCacheMgrPtr(std::move(registry));
}

// Getting off back means nothing is known to be cached from there: for off 4096 the answer 4096 is
// a cached length of 0.
int64_t stoGetCacheEndOff(const char* fileKey, const char* dir, int64_t off, bool checkDisk) {
    if (!hasKey(fileKey) || !isStorageManagerOn()) return off;
    MDLStorageMgrEntry* entry = storageMgrEntry();
    return entry ? entry->getCacheEndOff(fileKey, dir, off, checkDisk) : off;
}

int64_t stoGetFileOriginalSize(const char* fileKey, const char* dir, bool checkDisk) {
    if (!hasKey(fileKey) || !isStorageManagerOn()) return -1;
    MDLStorageMgrEntry* entry = storageMgrEntry();
    return entry ? entry->getFileOriginalSize(fileKey, dir, checkDisk) : -1;
}

char* stoGetCacheInfo(const char* fileKey, const char* dir, bool checkDisk) {
    if (!hasKey(fileKey) || !isStorageManagerOn()) return nullptr;
    MDLStorageMgrEntry* entry = storageMgrEntry();
    return entry ? entry->getCacheInfo(fileKey, dir, checkDisk) : nullptr;
}

char* storageGetCacheInfo(const char* fileKey) {
    if (!hasKey(fileKey) || !isStorageManagerOn()) return nullptr;
    MDLStorageMgrEntry* entry = storageMgrEntry();
    return entry ? entry->getLiveCacheInfo(fileKey) : nullptr;
}

int64_t getTotalMemSize() {
    MDLStorageMemoryInfo* info = gInfo.load(std::memory_order_acquire);
    return info ? info->totalMemSize() : 0;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
