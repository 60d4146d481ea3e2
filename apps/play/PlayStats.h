#pragma once

// Figures of a play as the host sees it: when frames arrive, and how far the
// engine's position (its main clock) is from the frame on screen.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zvplay {

// Arrival times of delivered frames. `add` on the outlet's thread, the rest
// on any thread.
class FrameTimes {
public:
    using Clock = std::chrono::steady_clock;

    // Counts a frame that arrived at `at`; answers the count, this one included.
    long add(Clock::time_point at);
    long count() const { return mCount.load(); }
    Clock::time_point first() const { return Clock::time_point(Clock::duration(mFirst.load())); }
    // Milliseconds from the last frame to `now`; 0 before the first frame.
    double sinceLastMs(Clock::time_point now) const;
    // Frames per second from the first frame to the last (not from the start
    // of the play, which includes opening and buffering); 0 below two frames.
    double ratePerSecond() const;

private:
    std::atomic<long> mCount{0};
    std::atomic<Clock::rep> mFirst{0};
    std::atomic<Clock::rep> mLast{0};
};

// The A/V offset: the engine's position (its main clock, the sound when
// there is sound) minus the presentation time of the frame on screen. The
// public API gives frames without their times: a frame's time is taken from
// the stream's frame rate and start and the frame's number, so the figure
// holds for streams of a constant frame rate.
class AvOffset {
public:
    // The video stream's frame rate and first timestamp; without a rate the
    // offset is not measured.
    void setVideo(double fps, int64_t startMs);
    // One observation: the position, the frames delivered so far and the
    // time since the last one arrived.
    void sample(int positionMs, long frames, double sinceLastMs);
    long samples() const { return mSamples; }
    // Frames the engine dropped are not numbered: the mean holds for a play
    // without drops.
    double meanMs() const { return mSamples > 0 ? mSum / mSamples : 0; }

private:
    double mFrameMs = 0;
    double mStartMs = 0;
    double mSum = 0;
    long mSamples = 0;
};

} // namespace zvplay
