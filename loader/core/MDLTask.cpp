#include "loader/core/MDLTask.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

MDLListener::~MDLListener() = default;
MDLTaskEventListener::~MDLTaskEventListener() = default;
MDLTask::~MDLTask() = default;

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
