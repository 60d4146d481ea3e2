#pragma once

#include <mutex>

#include "core/zvm/Strong.h"
#include "core/zvm/AVOutlet.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// Guards the player's outlet handles, which the looper sets once while the
// reader thread may already query values through them (a leaf lock: held
// only to copy or set a handle).
std::mutex& outletLock();

inline Strong<AVOutlet> lockedOutlet(const Strong<AVOutlet>& outlet) {
    std::lock_guard<std::mutex> lock(outletLock());
    return outlet;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
