/*
 * Measures a byte rate from one running pair, bytes and milliseconds, instead of a list of
 * samples. add() grows the pair and, once it spans more than a window, shrinks it in proportion;
 * getSpeed() projects the same pair to the present and stores nothing.
 */
#include "core/utils/SpeedSampler2.h"

#include <utility>

namespace com {
namespace xq {
namespace zvm {
namespace utils {

namespace {

constexpr int64_t kDefaultWindow = 2000;

// Absolute, so a clock that steps back counts as elapsed time and never makes a duration negative.
int64_t distance(int64_t a, int64_t b) { return a >= b ? a - b : b - a; }

} // namespace

SpeedSampler2::SpeedSampler2(Clock clock) : mClock(clock ? std::move(clock) : Clock(&AVTime::getSystemTime)) {}

void SpeedSampler2::reset(int window) {
    mWindow = window;
    mLastTime = mClock();
    mDuration = 0;
    mAmount = 0;
    mSpeed = 0;
}

int64_t SpeedSampler2::add(int bytes) {
    if (bytes < 0) return 0;
    const int64_t window = mWindow > 0 ? mWindow : kDefaultWindow;
    const int64_t now = mClock();
    const int64_t dt = distance(now, mLastTime);
    // After a gap of a whole window the history is discarded: 500 bytes with window 2000 give 250.
    if (dt >= window) {
        mLastTime = now;
        mDuration = window;
        mAmount = bytes;
        mSpeed = static_cast<int64_t>(bytes) * 1000 / window;
        return mSpeed;
    }
    mAmount += bytes;
    mDuration += dt;
    mLastTime = now;
    // With window 2000, 3000 bytes over 2500 ms become 2400 over 2000 ms; the rate stays 1200.
    if (mDuration > window) {
        // Scale the accumulated bytes down to one window.
        mAmount = mAmount * window / mDuration;
        mDuration = window;
    }
    if (mDuration > 0) mSpeed = mAmount * 1000 / mDuration;
    return mSpeed;
}

int64_t SpeedSampler2::getSpeed() const {
    const int64_t dt = distance(mClock(), mLastTime);
    if (dt >= mWindow) return 0;
    int64_t duration = mDuration + dt;
    if (duration <= 0) return 0;
    int64_t amount = mAmount;
    if (duration > mWindow) {
        amount = amount * mWindow / duration;
        duration = mWindow;
    }
    return amount * 1000 / duration;
}

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
