#pragma once

#include <cstdint>
#include <functional>

#include "core/utils/AVTime.h"

namespace com {
namespace xq {
namespace zvm {
namespace utils {

// Sliding-window rate meter for bytes read from the network, one per player.
// Not locked: its owner serialises feeding and reading. Times are
// milliseconds of the clock given to the constructor (AVTime::getSystemTime
// by default; tests pass a manual clock). All arithmetic is 64-bit integer
// arithmetic with truncating division.
class SpeedSampler2 {
public:
    using Clock = std::function<int64_t()>;

    // Zeroed (window 0); an empty clock means the default one.
    explicit SpeedSampler2(Clock clock = &AVTime::getSystemTime);

    // Starts a new measurement with the given window (ms) at now.
    void reset(int window);
    // Accounts bytes read now and returns the new speed in bytes per second.
    // Negative amounts are ignored (answer 0, state unchanged). A window that
    // is not positive counts as 2000 ms here.
    int64_t add(int bytes);
    // The speed as of now without changing the state; 0 once the last sample
    // is a whole window old (always 0 while the window is not positive).
    int64_t getSpeed() const;

private:
    int64_t mWindow = 0;   // ms
    int64_t mLastTime = 0; // ms
    int64_t mDuration = 0; // ms accumulated
    int64_t mAmount = 0;   // bytes accumulated
    int64_t mSpeed = 0;    // bytes per second
    Clock mClock;
};

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
