/*
 * Gathers frame and sound times as running counts and sums, and derives frame rates and
 * picture-to-sound offsets from them. PulledSound pairs each video frame with the sample playing
 * at that moment, under one mutex for both inputs. Means need only the sums, so no single
 * measurement is kept.
 */
#include "apps/play/PlayStats.h"

#include <algorithm>
#include <cmath>

namespace zvplay {

// 48 frames at 24 fps from a start of 500 ms give 2500.
int64_t deliveredUntilMs(long frames, double fps, int64_t startMs) {
    if (frames <= 0 || fps <= 0) return 0;
    return startMs + static_cast<int64_t>(std::llround(frames * 1000.0 / fps));
}

long FrameTimes::add(Clock::time_point at) {
    const Clock::rep ticks = at.time_since_epoch().count();
    mLast.store(ticks);
    Clock::rep none = 0;
    mFirst.compare_exchange_strong(none, ticks);
    // Counted last, so a reader that sees a nonzero count finds the times already stored.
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
    // n frames span n - 1 intervals: 31 frames over one second make 30.
    return seconds > 0 ? (n - 1) / seconds : 0;
}

void AvOffset::setVideo(double fps, int64_t startMs) {
    mFrameMs = fps > 0 ? 1000.0 / fps : 0;
    mStartMs = static_cast<double>(startMs);
}

void AvOffset::sample(int positionMs, long frames, double sinceLastMs) {
    if (mFrameMs <= 0 || frames <= 0) return;
    // The time since the last frame adds at most one frame's length, so a stalled picture does not
    // seem to run on.
    const double shown = mStartMs + (frames - 1) * mFrameMs + std::min(std::max(sinceLastMs, 0.0), mFrameMs);
    mSum += positionMs - shown;
    ++mSamples;
}

void PulledSound::period(Clock::time_point at, long frames, int rate, long loudAt) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mRate != 0 && rate != mRate) mRateChanged = true;
    mRate = rate;
    // Adds the previous period, making mPulled the index of the new period's first sample.
    mPulled += mLatestFrames;
    mLatestFrames = frames;
    mLatestAt = at;
    if (mFirstLoud < 0 && loudAt >= 0) mFirstLoud = mPulled + loudAt;
}

void PulledSound::frame(Clock::time_point at, long number) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mFirstLoud < 0 || mRate <= 0) return;
    // The sample playing at `at`: the latest period plays from its pull on.
    const double played = std::chrono::duration<double>(at - mLatestAt).count() * mRate;
    const double index = mPulled + std::min(std::max(played, 0.0), static_cast<double>(mLatestFrames));
    if (index < mFirstLoud) return;
    ++mFrames;
    mSumNumber += static_cast<double>(number);
    mSumIndex += index;
}

long PulledSound::frames() const {
    std::lock_guard<std::mutex> lock(mMutex);
    // After a rate change, sample indexes no longer convert to time by one rate.
    return mRateChanged ? 0 : mFrames;
}

bool PulledSound::soundStarted() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFirstLoud >= 0;
}

double PulledSound::meanMs(double fps, int64_t videoStartMs, double firstSoundMs) const {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mFrames == 0 || mRateChanged || fps <= 0 || mRate <= 0) return 0;
    const double frameTime = static_cast<double>(videoStartMs) + (mSumNumber / mFrames - 1) * 1000.0 / fps;
    const double soundTime = firstSoundMs + (mSumIndex / mFrames - static_cast<double>(mFirstLoud)) * 1000.0 / mRate;
    // Positive when the picture is ahead of the sound.
    return frameTime - soundTime;
}

} // namespace zvplay
