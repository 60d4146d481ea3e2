#pragma once

#include "loader/storage/filemanager/MDLFileManager.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

// The file manager whose getFileReadWrite can give up: with lock option 2 a
// request that cannot take the main mutex within the lock timeout (whole
// seconds) returns null at once. It always opens files after releasing the
// main mutex, stores any task type, applies keep flags at once, keeps the
// directory sizes after clears until the next scan, has no
// business-controlled directories and answers no disk-usage report.
class MDLFileManagerV2 : public MDLFileManager {
public:
    MDLFileManagerV2();
    explicit MDLFileManagerV2(const char* mainDir);

    int open_l() override;
    MDLFileReadWrite* getFileReadWrite(const char* fileKey, const char* dir, int taskType, bool create,
                                       int headVersion, int blockOption) override;
    // Message 4 (recent objects closed and deleted too) when force is set, else 2.
    void clearAllCache_l(bool force) override;
    char* getDiskEmptyHoleInfo(const char*) override { return nullptr; }

    int lockTimeoutSeconds() const { return mLockTimeout.load(); }

private:
    std::atomic<int> mLockTimeout{8};
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
