/*
 * Defines the component interfaces' destructors out of line and the default answers of three
 * optional operations, so that an implementation may leave those out.
 */
#include "loader/core/MDLComponents.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

IMDLTaskFactory::~IMDLTaskFactory() = default;
IMDLNetWorkManager::~IMDLNetWorkManager() = default;
IMDLFileManager::~IMDLFileManager() = default;
IMDLStorageModule::~IMDLStorageModule() = default;
IMDLRingBufferPool::~IMDLRingBufferPool() = default;
IMDLSocketTrainingCenter::~IMDLSocketTrainingCenter() = default;
IMDLNetSpeedEngine::~IMDLNetSpeedEngine() = default;
IMDLCacheFileAccess::~IMDLCacheFileAccess() = default;

int64_t IMDLFileManager::getCacheContentLength(const char*) { return -1; }
// Null is the same answer as for a key without a cache file, so callers must check for it.
std::unique_ptr<IMDLCacheFileAccess> IMDLFileManager::borrowCacheFile(const char*) { return nullptr; }
int64_t IMDLStorageModule::stoGetFileOriginalSize(const char*, const char*, bool) { return -1; }
IMDLDownloadInstance::~IMDLDownloadInstance() = default;

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
