/*
 * Gives networking code its settings and clock; a caller's own configuration wins, and the
 * singletons holder is touched only when none is given.
 */
#include "loader/download/net/MDLNetConfig.h"

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLTimedEventQueue.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

MDLConfigCenter& netConfig(MDLConfigCenter* given) {
    if (given) return *given;
    return *MDLSingletonsHolder::getInstance()->getConfigCenter();
}

int64_t netNowMs() { return getCurrentTime(); }

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
