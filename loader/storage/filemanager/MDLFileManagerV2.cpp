#include "loader/storage/filemanager/MDLFileManagerV2.h"

#include <algorithm>

#include "loader/core/MDLLog.h"
#include "loader/storage/file/MDLStorageConfig.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

MDLFileManagerV2::MDLFileManagerV2() : MDLFileManager() {}

MDLFileManagerV2::MDLFileManagerV2(const char* mainDir) : MDLFileManager(mainDir) {}

int MDLFileManagerV2::open_l() {
    MDLConfigCenter& config = storageConfig();
    readCommonSettings();
    mLockOption = std::max(config.cfg_file_manager_mutex.get(), config.tmp_filemanager_mutex_opt_type.get());
    mLockTimeout = config.tmp_filemanager_mutex_lick_timeout.get();
    mDeferredDeleteFlags = false;
    mTaskTypeCheck = false;
    mDiskUsageStat = 0;
    mKeepSizeAccounting = 0;
    av_logger_nprintf_v2(7, "pexaio", 0, "MDLFileManagerV2", "open_l", __LINE__,
                         "[sto] sto_stat_cfg, en_log:%d, abnomaltime:%d, entimerlog:%d, timersamplrate:%d, "
                         "timercycle:%d, mutexoption:%d, fix_cache_size_miss:%d, quick_cacheinfo:%d, "
                         "quick_cachesize:%d, mutex_lock_timeout:%d",
                         config.sto_enable_point_log.get(), mSlowIoMs.load(), mTimerStatDrawn.load() ? 1 : 0,
                         config.sto_timer_log_sample_rate.get(), mTimerCycle.load(), mLockOption.load(),
                         mSizeMissFix.load(), mQuickCacheInfo.load() ? 1 : 0, mQuickCacheSize.load() ? 1 : 0,
                         mLockTimeout.load());
    readSmoothLruSettings();
    applyDirectorySettings();
    return openDirectoriesAndWorker();
}

MDLFileReadWrite* MDLFileManagerV2::getFileReadWrite(const char* fileKey, const char* dir, int taskType, bool create,
                                                     int headVersion, int /*blockOption*/) {
    GetOptions options;
    options.lockLight = true;
    options.measureNewFile = true;
    options.timedLockSeconds = mLockOption.load() == 2 ? std::max(0, mLockTimeout.load()) : -1;
    options.validateTaskType = false;
    options.clearEmptyFlag = false;
    return getFileReadWriteWith(fileKey, dir, taskType, create, headVersion, options);
}

void MDLFileManagerV2::clearAllCache_l(bool force) {
    if (lockedDirPath(0).empty() || !workerStarted()) return;
    std::lock_guard<std::timed_mutex> lock(mMutex);
    MDLPipeMessage message(6, force ? kMsgClearAllByRequest : kMsgClearAll, 0, 0, 0, 0);
    PostPipeMsg(message);
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
