// The file manager's worker: one thread of its own running the requests
// posted by the manager's callers, in posting order.

#include <future>
#include <string>

#include "loader/core/MDLTimedEventQueue.h"
#include "loader/storage/file/MDLFileReadWrite.h"
#include "loader/storage/file/MDLStorageStatistics.h"
#include "loader/storage/filemanager/MDLCacheDirScan.h"
#include "loader/storage/filemanager/MDLFileManager.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

using cachedir::forEachEntry;
using cachedir::isDataFileName;

namespace {

std::string keyOf(const char* name) { return std::string(name, std::strlen(name) - 4); }

std::string joinPath(const std::string& dir, const char* name) {
    std::string path(dir);
    if (path.back() != '/') path += '/';
    return path + name;
}

} // namespace

void MDLFileManager::postClosure(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    if (!mWorkerQueue) return; // not open: nothing runs
    MDLEvent event;
    event.func = [fn](void*) {
        fn();
        return 0;
    };
    mWorkerQueue->postEvent(event);
}

void MDLFileManager::PostPipeMsg(MDLPipeMessage& message) {
    MDLPipeMessage copy = message;
    postClosure([this, copy]() mutable { processMessage(copy); });
}

bool MDLFileManager::runOnWorker(const std::function<void()>& fn) {
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> result = done->get_future();
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        if (!mWorkerQueue) return false;
        MDLEvent event;
        event.func = [fn, done](void*) {
            if (fn) fn();
            done->set_value(true);
            return 0;
        };
        mWorkerQueue->postEvent(event);
    }
    try {
        return result.get();
    } catch (const std::future_error&) {
        return false; // the queue ended before the closure ran
    }
}

void MDLFileManager::processMessage(MDLPipeMessage& message) {
    switch (static_cast<int>(message.what)) {
    case kMsgTruncate:
        doTryToTruncateFilesInernal(static_cast<int>(message.a), message.c);
        break;
    case kMsgClearAll:
        deleteAllFile(false);
        break;
    case kMsgDeleteByTime:
        tryTodeleteFilesByTime(message.c);
        break;
    case kMsgClearAllByRequest:
        deleteAllFile(true);
        break;
    case kMsgClearOwnData:
        ClearOwnVdpDiskDataInner();
        break;
    case kMsgCleanToSize:
        doTryToTruncateFilesForceInernal(message.a);
        break;
    case kMsgCleanDir:
        CleaCacheDirInner();
        break;
    case kMsgSaveStat:
        if (std::shared_ptr<MDLDiskIoStatPersist> stat = ioStatistics()) stat->flushFile();
        break;
    case kMsgAutoDeleteFlags:
        makeFileAutoDeleteFlagInner();
        break;
    case kMsgRebuildSegments:
        SLRU_Init(static_cast<int>(message.c));
        break;
    default:
        break;
    }
    mWorkerStarted = 1;
    tryToDeleteAllInternalExpiredFile();
}

void MDLFileManager::clearAllCache_l(bool /*force*/) {
    if (lockedDirPath(0).empty() || !workerStarted()) return;
    std::lock_guard<std::timed_mutex> lock(mMutex);
    MDLPipeMessage message(6, kMsgClearAll, 0, 0, 0, 0);
    PostPipeMsg(message);
}

void MDLFileManager::deleteAllFile(bool byRequest) {
    const std::vector<MDLDirLRUInfo*> dirs = dirsSnapshot();
    const int keepAccounting = mKeepSizeAccounting.load();
    for (int i = 0; i < static_cast<int>(dirs.size()); ++i) {
        if (i == 2 || DirProtected(i)) continue;
        const char* path = dirs[i]->path();
        if (!path) continue;
        int count = 0;
        int64_t kept = 0;
        int64_t freed = 0;
        const bool opened = forEachEntry(path, [&](const char* name) {
            if (!isDataFileName(name)) return true;
            char buffer[kLargePathCapacity];
            if (removeFileByKey(keyOf(name).c_str(), path, freed, buffer, kLargePathCapacity, i, byRequest, true) == 0) {
                ++count;
            } else if (keepAccounting > 0) {
                kept += getFileSize(joinPath(path, name).c_str());
            }
            TryImProcessRedReq(count);
            return true;
        });
        if (!opened) continue;
        dirs[i]->clearFileKeys();
        if (keepAccounting > 0) dirs[i]->currentSize = kept;
        if (i == 0 && mSmoothLru.load() != 0) {
            dirs[0]->SLRU_Reset_l();
            std::lock_guard<std::timed_mutex> lock(mMutex);
            dirs[0]->SLRU_SetRecentSize(recentSizeInDir0());
        }
    }
}

void MDLFileManager::CleanCacheDir(long long size) {
    if (size < 0) return;
    MDLPipeMessage message(6, kMsgCleanToSize, 0, 0, 0, 0);
    message.a = size;
    PostPipeMsg(message);
}

void MDLFileManager::CleanCacheDir(const char* dir, bool byRequest) {
    if (!dir || !*dir) return;
    {
        std::lock_guard<std::mutex> lock(mRequestMutex);
        mCleanRequests.push_back(SCleanDirInfo{dir, byRequest});
    }
    MDLPipeMessage message(6, kMsgCleanDir, 0, 0, 0, 0);
    PostPipeMsg(message);
}

void MDLFileManager::CleaCacheDirInner() {
    const int keepAccounting = mKeepSizeAccounting.load();
    for (;;) {
        SCleanDirInfo request;
        {
            std::lock_guard<std::mutex> lock(mRequestMutex);
            if (mCleanRequests.empty()) return;
            request = mCleanRequests.front();
            mCleanRequests.pop_front();
        }
        if (request.path.empty()) continue;
        const int index = CalcCacheDirIndex(request.path.c_str());
        int count = 0;
        int64_t kept = 0;
        int64_t freed = 0;
        const bool opened = forEachEntry(request.path.c_str(), [&](const char* name) {
            if (!isDataFileName(name)) return true;
            char buffer[kLargePathCapacity];
            if (removeFileByKey(keyOf(name).c_str(), request.path.c_str(), freed, buffer, kLargePathCapacity, index,
                                request.byRequest, true) == 0) {
                ++count;
            } else if (keepAccounting > 0) {
                kept += getFileSize(joinPath(request.path, name).c_str());
            }
            TryImProcessRedReq(count);
            return true;
        });
        if (!opened) continue;
        MDLDirLRUInfo* dir = getDirInfo(index);
        if (!dir) continue;
        dir->clearFileKeys();
        if (keepAccounting > 0) dir->currentSize = kept;
        if (index == 0 && mSmoothLru.load() != 0) {
            dir->SLRU_Reset_l();
            std::lock_guard<std::timed_mutex> lock(mMutex);
            dir->SLRU_SetRecentSize(recentSizeInDir0());
        }
    }
}

void MDLFileManager::makeFileAutoDeleteFlagInner() {
    std::list<SAutoDelFileFlag> flags;
    {
        std::lock_guard<std::mutex> lock(mFlagMutex);
        flags.swap(mAutoDelFlags);
    }
    for (const SAutoDelFileFlag& flag : flags) {
        if (!flag.key.empty()) applyKeepFlag(flag.key, flag.keep);
    }
}

void MDLFileManager::ClearOwnVdpDiskData(const std::string& dir) {
    if (dir.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mRequestMutex);
        mOwnDataDir = dir;
    }
    MDLPipeMessage message(6, kMsgClearOwnData, 0, 0, 0, 0);
    PostPipeMsg(message);
}

void MDLFileManager::ClearOwnVdpDiskDataInner() {
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(mRequestMutex);
        dir.swap(mOwnDataDir);
    }
    if (dir.empty()) return;
    if (dir.back() != '/') dir += '/';
    forEachEntry(
        dir.c_str(),
        [&](const char* name) {
            if (std::strstr(name, ".data") || std::strstr(name, ".tdi")) ::remove((dir + name).c_str());
            return true;
        },
        false);
}

void MDLFileManager::CheckSaveStatInfo() {
    std::shared_ptr<MDLDiskIoStatPersist> stat = ioStatistics();
    if (!stat || !stat->needSave()) return;
    MDLPipeMessage message(6, kMsgSaveStat, 0, 0, 0, 0);
    PostPipeMsg(message);
}

void MDLFileManager::TrySaveStatInfo() {
    if (std::shared_ptr<MDLDiskIoStatPersist> stat = ioStatistics()) stat->flushFile();
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
