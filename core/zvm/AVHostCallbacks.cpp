#include "core/zvm/AVHostCallbacks.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

AlgoSeiTrait::~AlgoSeiTrait() = default;

void AlgoSeiTrait::onFrameWillRender(AVBuffer* /*buffer*/, std::string& /*text*/) {}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
