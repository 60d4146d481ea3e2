#pragma once

#include "core/yqbkit/BaseRef.h"

namespace com {
namespace xq {
namespace zvm {

// The counted sender through which a module reaches its player's looper.
// Its posting and sending operations come with the looper.
class AVHandler : public yqbkit::BaseRef {
public:
    ~AVHandler() override;
};

} // namespace zvm
} // namespace xq
} // namespace com
