#pragma once

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVOsWrapper.h"

namespace com {
namespace xq {
namespace zvm {
namespace utils {

// The player's network-type queries. This platform reports a fixed answer,
// whatever the wrapper.
class AVNetwork {
public:
    AVNetwork() = delete;

    // Always true.
    static bool isWifi(const yqbkit::RefPtr<AVOsWrapper>& wrapper);
    // Always 3.
    static int getNetworkType(const yqbkit::RefPtr<AVOsWrapper>& wrapper);
};

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
