#include "core/zvm/PipelineLoaderInterface.h"

namespace com {
namespace xq {
namespace zvm {

PipelineLoaderInterface::~PipelineLoaderInterface() = default;

} // namespace zvm
} // namespace xq
} // namespace com
