/*
 * Registers creator functions with MDLSingletonsHolder, which ties its component interfaces to the
 * concrete classes named here. The two installers differ only in whether a task factory creator is
 * included.
 */
#include "loader/download/MDLDownloadComponents.h"

#include "loader/core/MDLSingletonsHolder.h"
#include "loader/download/net/MDLNetWorkManager.h"
#include "loader/download/net/MDLSocketTrainingCenter.h"
#include "loader/download/task/MDLTaskFactory.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {
// Each call builds a new heap object and hands over its ownership.
IMDLSocketTrainingCenter* createSocketTrainingCenter() { return new MDLSocketTrainingCenter(); }
IMDLTaskFactory* createTaskFactory() { return new MDLTaskFactory(); }
} // namespace

// Leaves createTaskFactory at its default. The result is the holder's own answer, passed on
// unchanged.
bool installNetworkComponents() {
    MDLComponentCreators creators;
    creators.createNetWorkManager = createNetWorkManager;
    creators.createSocketTrainingCenter = createSocketTrainingCenter;
    return MDLSingletonsHolder::setComponentCreators(creators);
}

bool installDownloadComponents() {
    MDLComponentCreators creators;
    creators.createNetWorkManager = createNetWorkManager;
    creators.createSocketTrainingCenter = createSocketTrainingCenter;
    creators.createTaskFactory = createTaskFactory;
    return MDLSingletonsHolder::setComponentCreators(creators);
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
