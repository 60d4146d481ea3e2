#pragma once

// Where the loader's networking components read their settings.

#include <cstdint>

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLConfigCenter;

// `given` when set, else the singletons holder's configuration centre. Never
// call it from a creator that the holder runs while it is being built.
MDLConfigCenter& netConfig(MDLConfigCenter* given);

// Wall-clock milliseconds (the loader's clock for expiry times and ages).
int64_t netNowMs();

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
