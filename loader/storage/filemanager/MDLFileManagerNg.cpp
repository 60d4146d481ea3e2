/*
 * Builds block-based file objects for the file manager, using block and file type settings read
 * once at construction. A request goes through getFileReadWrite, which only fills in options, to
 * the base class's shared lookup. makeFileObject then loads the metadata, completes it and wraps
 * it in a new file object. Settings already stored with a file take priority over the configured
 * ones.
 */
#include "loader/storage/filemanager/MDLFileManagerNg.h"

#include "loader/core/MDLLog.h"
#include "loader/storage/file/MDLFileMeta.h"
#include "loader/storage/file/MDLFileReadWriteNg.h"
#include "loader/storage/file/MDLStorageConfig.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

MDLFileManagerNg::MDLFileManagerNg() : MDLFileManager() { InitConfig(); }

MDLFileManagerNg::MDLFileManagerNg(const char* mainDir) : MDLFileManager(mainDir) { InitConfig(); }

void MDLFileManagerNg::InitConfig() {
    MDLConfigCenter& config = storageConfig();
    const int blockSize = config.sto_disk_block_size.get();
    const int maxBlockCnt = config.sto_max_disk_block_cnt.get();
    const int wholeFileType = config.sto_disk_whole_file_type.get();
    const int priorityFileType = config.sto_disk_priority_file_type.get();
    const int limitSize = config.sto_disk_limit_size.get();
    // Values that are not positive keep the member's default; the size limit must even be above 1.
    // The log below prints what the configuration returned, which can differ from what is kept.
    if (blockSize > 0) mBlockSize = blockSize;
    if (maxBlockCnt > 0) mMaxBlockCnt = maxBlockCnt;
    if (wholeFileType > 0) mWholeFileType = wholeFileType;
    if (priorityFileType > 0) mPriorityFileType = priorityFileType;
    if (limitSize > 1) mLimitSize = limitSize;
    av_logger_nprintf_v2(7, "pexaio", 0, "MDLFileManagerNg", "InitConfig", __LINE__,
                         "[sto] disk storage config, block_size:%d, max_block_cnt:%d, whole_file_type:%d, "
                         "priority_file_type:%d, limit_size:%d MB",
                         blockSize, maxBlockCnt, wholeFileType, priorityFileType, limitSize);
}

MDLFileReadWrite* MDLFileManagerNg::getFileReadWrite(const char* fileKey, const char* dir, int taskType,
                                                     bool create, int headVersion, int blockOption) {
    GetOptions options;
    // Read once, so the lookup and the log label in makeFileObject follow the same choice even if
    // the setting changes.
    options.lockLight = lockOption() != 0;
    options.measureNewFile = options.lockLight;
    options.blockOption = blockOption;
    return getFileReadWriteWith(fileKey, dir, taskType, create, headVersion, options);
}

int MDLFileManagerNg::setDiskFileType(const std::shared_ptr<MDLFileMeta>& meta, int taskType, int /*unused*/) {
    if (!meta) return 0;
    // Only a file without a type is made a whole file, so a type loaded from disk is never
    // replaced.
    if (meta->GetFileStorageType() == kStorageUnknown &&
        (taskType == 3 || mWholeFileType == 1 || mPriorityFileType == 1)) {
        meta->SetFileStorageType(kStorageWholeFile);
    }
    // The two block values are set as a pair: if either is zero, both are replaced. A block size
    // of 0 with a stored count of 64 takes the configured count too.
    if (mPriorityFileType != 2 && (meta->GetBlockSize() == 0 || meta->GetMaxBlockCnt() == 0)) {
        meta->SetBlockSize(static_cast<uint32_t>(mBlockSize));
        meta->SetMaxBlockCnt(static_cast<uint32_t>(mMaxBlockCnt));
    }
    return 0;
}

int MDLFileManagerNg::setFileReadWriteInfo(MDLFileReadWriteNg* file, int taskType, int dirIndex, int blockOption) {
    if (!file) return 0;
    // A non-zero priority type wins; otherwise a positive whole file type becomes 1. Priority 2
    // with whole 1 gives 2, priority 0 with whole 3 gives 1.
    const int diskType = mPriorityFileType != 0 ? mPriorityFileType : (mWholeFileType > 0 ? 1 : 0);
    file->SetDiskBlockFileCfg(mBlockSize, mMaxBlockCnt, diskType, mLimitSize, blockOption);
    file->setCacheDirIndex(dirIndex);
    // SLRU_PushFileToUnlinkedFiles accepts only mode 0, so files of this task type are not kept
    // open there.
    if (taskType == 3) file->setCacheFileMode(static_cast<DeleteCacheFileMode>(2));
    return 0;
}

MDLFileReadWrite* MDLFileManagerNg::makeFileObject(const std::string& path, const char* key, int headVersion,
                                                   bool custom, int taskType, int dirIndex,
                                                   const GetOptions& options) {
    auto meta = std::make_shared<MDLFileMeta>();
    meta->SetFileKey(key ? key : "");
    meta->setStorageStat(storageStatistics());
    // Must come before setDiskFileType, which fills only what is still unset. If nothing loads,
    // the fresh metadata gets the configured values.
    if (meta->LoadFromDisk(path)) {
        av_logger_nprintf_v2(7, "pexaio", 0, "MDLFileManagerNg",
                             options.lockLight ? "getFileReadWriteMutexOptimize" : "getFileReadWriteMutexOriginal",
                             __LINE__, "[sto] load file meta succ, stotype:%d, filekey:%s filepath:%s",
                             static_cast<int>(meta->GetFileStorageType()), key ? key : "", path.c_str());
    }
    setDiskFileType(meta, taskType);
    // The caller receives a raw pointer and owns the object.
    auto* file = new MDLFileReadWriteNg(path.c_str(), key, meta, headVersion, 0, custom, mMemCacheCapacity.load(), 0);
    setFileReadWriteInfo(file, taskType, dirIndex, options.blockOption);
    return file;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
