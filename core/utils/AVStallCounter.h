#pragma once

#include <cstdint>
#include <mutex>

namespace com {
namespace xq {
namespace zvm {
namespace utils {

// Counts gaps between frames that reach a threshold ("stalls") and their
// total length. getStats() reports and clears them; a gap still open at that
// moment is counted then, and the frame that ends it only adds the remainder
// of its length.
class AVStallCounter {
public:
    explicit AVStallCounter(int thresholdMs);
    virtual ~AVStallCounter();

    AVStallCounter(const AVStallCounter&) = delete;
    AVStallCounter& operator=(const AVStallCounter&) = delete;

    void onFrame();
    // total stall time (ms) * 1000 + stall count, in 32-bit arithmetic;
    // clears both.
    int getStats();

    // The clock of the counter (monotonic ms); virtual so tests can drive it.
    virtual int64_t time_ms();

private:
    std::mutex mLock;
    const int mThresholdMs;
    int64_t mLastFrameMs = -1; // -1: no frame yet
    int mGapCounted = 0;       // the running gap is already in mStallCount
    int mStallCount = 0;
    int mStallTotalMs = 0;
};

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
