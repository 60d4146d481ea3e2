#include "core/zvm/AVOptionStore.h"

namespace com {
namespace xq {
namespace zvm {

AVOptionStore::~AVOptionStore() = default;

bool AVOptionStore::takePtrValue(int, long) { return false; }

} // namespace zvm
} // namespace xq
} // namespace com
