#pragma once

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLSingletonsHolder.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

// The loader's settings, as the storage layer reads them.
inline MDLConfigCenter& storageConfig() { return *MDLSingletonsHolder::getInstance()->getConfigCenter(); }

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
