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
IMDLDownloadInstance::~IMDLDownloadInstance() = default;

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
