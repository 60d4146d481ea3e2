#pragma once

#include <memory>
#include <string>

#include "loader/storage/filemanager/MDLFileManager.h"

// The file manager whose cache files keep their ranges in a meta file and
// store a resource whole or as a window of fixed-size blocks
// (MDLFileReadWriteNg). It decides each new object's storage type and block
// configuration; everything else is the base manager's.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLFileMeta;
class MDLFileReadWriteNg;

class MDLFileManagerNg : public MDLFileManager {
public:
    MDLFileManagerNg();
    explicit MDLFileManagerNg(const char* mainDir);

    MDLFileReadWrite* getFileReadWrite(const char* fileKey, const char* dir, int taskType, bool create,
                                       int headVersion, int blockOption) override;
    bool isDiskNg() override { return true; }

    // Reads the block settings (once, at construction).
    void InitConfig();
    // Fixes a new meta's storage type and block configuration; 0.
    int setDiskFileType(const std::shared_ptr<MDLFileMeta>& meta, int taskType, int unused = 0);
    // Hands the block configuration and the manager's settings to the object; 0.
    int setFileReadWriteInfo(MDLFileReadWriteNg* file, int taskType, int dirIndex, int blockOption);

    int blockSize() const { return mBlockSize; }
    int maxBlockCnt() const { return mMaxBlockCnt; }
    int wholeFileType() const { return mWholeFileType; }
    int priorityFileType() const { return mPriorityFileType; }
    int limitSizeMiB() const { return mLimitSize; }

protected:
    MDLFileReadWrite* makeFileObject(const std::string& path, const char* key, int headVersion, bool custom,
                                     int taskType, int dirIndex, const GetOptions& options) override;

private:
    int mBlockSize = 2097152;
    int mMaxBlockCnt = 5;
    int mWholeFileType = 0;
    int mPriorityFileType = 0;
    int mLimitSize = 50;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
