#include "loader/core/MDLComponents.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

IMDLTaskFactory::~IMDLTaskFactory() = default;
MDLTask* IMDLTaskFactory::obtainTask(const std::string&, std::shared_ptr<MDLTaskConfig>, bool, int) { return nullptr; }
void IMDLTaskFactory::givebackTask(MDLTask*) {}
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
