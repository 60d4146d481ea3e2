#include "apps/play/PlayStats.h"

#include <algorithm>

namespace zvplay {

long FrameTimes::add(Clock::time_point at) {
    const Clock::rep ticks = at.time_since_epoch().count();
    mLast.store(ticks);
    Clock::rep none = 0;
    mFirst.compare_exchange_strong(none, ticks);
    return mCount.fetch_add(1) + 1;
}

double FrameTimes::sinceLastMs(Clock::time_point now) const {
    if (mCount.load() == 0) return 0;
    return std::chrono::duration<double, std::milli>(now - Clock::time_point(Clock::duration(mLast.load()))).count();
}

double FrameTimes::ratePerSecond() const {
    const long n = mCount.load();
    if (n < 2) return 0;
    const double seconds = std::chrono::duration<double>(Clock::duration(mLast.load() - mFirst.load())).count();
    return seconds > 0 ? (n - 1) / seconds : 0;
}

void AvOffset::setVideo(double fps, int64_t startMs) {
    mFrameMs = fps > 0 ? 1000.0 / fps : 0;
    mStartMs = static_cast<double>(startMs);
}

void AvOffset::sample(int positionMs, long frames, double sinceLastMs) {
    if (mFrameMs <= 0 || frames <= 0) return;
    const double shown = mStartMs + (frames - 1) * mFrameMs + std::min(std::max(sinceLastMs, 0.0), mFrameMs);
    mSum += positionMs - shown;
    ++mSamples;
}

} // namespace zvplay
