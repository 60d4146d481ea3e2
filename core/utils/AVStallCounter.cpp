/*
 * Measures the gaps between calls of onFrame() and packs those that reach the threshold into one
 * number. onFrame() and getStats() both hold the lock while they move the shared last-frame mark,
 * so no stretch of time is counted twice.
 */
#include "core/utils/AVStallCounter.h"

#include "core/utils/AVTime.h"

namespace com {
namespace xq {
namespace zvm {
namespace utils {

namespace {

// The totals wrap like the 32-bit words they are reported in.
int wrappingAdd(int a, int64_t b) {
    return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

} // namespace

AVStallCounter::AVStallCounter(int thresholdMs) : mThresholdMs(thresholdMs) {}

AVStallCounter::~AVStallCounter() = default;

int64_t AVStallCounter::time_ms() {
    return AVTime::getSystemTime();
}

void AVStallCounter::onFrame() {
    std::lock_guard<std::mutex> lock(mLock);
    const int64_t now = time_ms();
    const int64_t last = mLastFrameMs;
    mLastFrameMs = now;
    // The first frame has no predecessor, so it just sets the mark.
    if (last < 0) return;
    const int64_t gap = now - last;
    if (!mGapCounted && gap < mThresholdMs) return;
    mStallTotalMs = wrappingAdd(mStallTotalMs, gap);
    if (!mGapCounted) mStallCount = wrappingAdd(mStallCount, 1);
    mGapCounted = 0;
}

int AVStallCounter::getStats() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mLastFrameMs >= 0) {
        const int64_t now = time_ms();
        const int64_t gap = now - mLastFrameMs;
        if (gap >= mThresholdMs) {
            // Moving the mark leaves the rest of the gap to the next call. With threshold 200, a
            // frame at 1000 and a poll at 1500 give 500 ms and one stall, returned as 500001; a
            // frame at 1600 then adds 100 ms and no stall.
            mLastFrameMs = now;
            if (!mGapCounted) mStallCount = wrappingAdd(mStallCount, 1);
            mStallTotalMs = wrappingAdd(mStallTotalMs, gap);
            mGapCounted = 1;
        }
    }
    const uint32_t stats =
        static_cast<uint32_t>(mStallTotalMs) * 1000u + static_cast<uint32_t>(mStallCount);
    mStallCount = 0;
    mStallTotalMs = 0;
    return static_cast<int>(stats);
}

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
