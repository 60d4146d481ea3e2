#pragma once

#include <cstdint>
#include <memory>

#include "loader/core/MDLNotifyer.h"

// The storage layer's answers about the bytes its storage manager holds in
// memory, asked by the registry, the cache files and the statistics. The
// storage manager installs its answers when it runs; without one (the
// storage-manager switch off) every answer is 0.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLStorageMemoryInfo {
public:
    virtual ~MDLStorageMemoryInfo();
    // Bytes of the key held contiguously in memory from `off`.
    virtual int64_t bufferedSize(const char* fileKey, int64_t off) = 0;
    // Memory held by the storage manager's block pool.
    virtual int64_t totalMemSize() = 0;
};

// Installs (or with null removes) the answers; the object outlives its use.
void setStorageMemoryInfo(MDLStorageMemoryInfo* info);

class CFileCacheMgr;
class MDLStorageHolder;

// The storage manager's entry points, used by the storage functions while
// the storage-manager switch (key 135) is on. The storage manager installs
// them when it exists; while none is installed the switched-on functions
// answer as if there were nothing (null holders, unchanged offsets, -1,
// null texts).
class MDLStorageMgrEntry {
public:
    virtual ~MDLStorageMgrEntry();
    virtual MDLStorageHolder* getStoHandler(const char* fileKey, int taskType, unsigned long long taskId) = 0;
    // Takes the holder; it is deleted later on the storage thread.
    virtual void releaseStoHandler(MDLStorageHolder* holder) = 0;
    virtual void start() = 0;
    // Before the loader's file manager closes: the storage thread stops, the
    // holders given back are deleted (their caches flushed) and every cache
    // gives its cache file back. A later start runs the thread again.
    virtual void close() {}
    virtual void setNotifyer(com::xq::yqbkit::MDLNotifyer* notifyer) = 0;
    virtual void setFileCacheMgrPtr(std::shared_ptr<CFileCacheMgr> registry) = 0;
    virtual int64_t getCacheEndOff(const char* fileKey, const char* dir, int64_t off, bool checkDisk) = 0;
    virtual int64_t getFileOriginalSize(const char* fileKey, const char* dir, bool checkDisk) = 0;
    // malloc'd texts; null when there is none.
    virtual char* getCacheInfo(const char* fileKey, const char* dir, bool checkDisk) = 0;
    virtual char* getLiveCacheInfo(const char* fileKey) = 0;
};

// Installs (or with null removes) the storage manager's entry points.
void setStorageMgrEntry(MDLStorageMgrEntry* entry);
MDLStorageMgrEntry* storageMgrEntry();
// The storage-manager switch (configuration key 135) is on.
bool isStorageManagerOn();

// The storage module's functions. Each answers from the storage manager
// while the switch is on, and as stated otherwise.
// Starts the storage manager; nothing while the switch is off.
void initStorageModule();
// The storage manager's close (above), when there is one.
void closeStorageModule();
// Gives the storage manager the host notifier; nothing while off.
void setStorageNotifyer(com::xq::yqbkit::MDLNotifyer* notifyer);
// Gives the storage manager the cache-file registry; nothing while off.
void setFileCacheMgrPtr(std::shared_ptr<CFileCacheMgr> registry);
// `off` unchanged when off or for an empty key.
int64_t stoGetCacheEndOff(const char* fileKey, const char* dir, int64_t off, bool checkDisk);
// -1 when off or for an empty key.
int64_t stoGetFileOriginalSize(const char* fileKey, const char* dir, bool checkDisk);
// malloc'd; null when off or for an empty key.
char* stoGetCacheInfo(const char* fileKey, const char* dir, bool checkDisk);
// The live storage cache's text (malloc'd); null when off.
char* storageGetCacheInfo(const char* fileKey);

// From offset 0; 0 for a null or empty key.
int64_t getBufferedSize(const char* fileKey);
// 0 for a null or empty key or a negative offset.
int64_t getBufferedSize(const char* fileKey, int64_t off);
int64_t getTotalMemSize();

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
