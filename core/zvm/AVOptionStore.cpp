#include "core/zvm/AVOptionStore.h"

namespace com {
namespace xq {
namespace zvm {

AVOptionStore::~AVOptionStore() = default;

} // namespace zvm
} // namespace xq
} // namespace com
