#pragma once

// Figures of a play as the host sees it: when frames arrive, how far the
// engine's position (its main clock) is from the frame on screen, and how far
// the sound the output unit pulls is from the picture, apart from the
// engine's clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace zvplay {

// Where the delivered frames end in the stream: the end of the last one,
// `frames` frames of a constant `fps` from `startMs`; 0 without frames or rate.
int64_t deliveredUntilMs(long frames, double fps, int64_t startMs);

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

// The sound as the output unit pulls it against the pictures as they are
// handed over, apart from the engine's clock. The unit tells each period it
// pulls; the samples of a period play from its pull on, one after another.
// The sound's media time is known from its first loud sample, whose time in
// the file FFmpeg's own decode tells: a sample pulled k samples after it is k
// samples later in the file (the sound flows without gaps once it started).
// A frame's time comes from its number, as for AvOffset.
class PulledSound {
public:
    using Clock = std::chrono::steady_clock;

    // On the unit's thread: a period of `frames` frames at `rate` Hz pulled
    // at `at`; `loudAt` is the index in it of its first loud sample, -1 none.
    void period(Clock::time_point at, long frames, int rate, long loudAt);
    // At the hand-off of frame `number` (from 1) at `at`: counted once the
    // first loud sample has been pulled.
    void frame(Clock::time_point at, long number);
    // Frames counted.
    long frames() const;
    // Whether the unit pulled a loud sample.
    bool soundStarted() const;
    // The mean of (a frame's time - the time of the sound pulled at its
    // hand-off), in ms: positive, the sound comes after its picture. The
    // video's frame rate and start, and the first loud sample's time in the
    // file. 0 without frames.
    double meanMs(double fps, int64_t videoStartMs, double firstSoundMs) const;

private:
    mutable std::mutex mMutex;
    long mPulled = 0;        // samples pulled before the latest period
    long mLatestFrames = 0;  // the latest period's samples
    Clock::time_point mLatestAt;
    int mRate = 0;
    bool mRateChanged = false;
    long mFirstLoud = -1;    // its index among all samples pulled
    long mFrames = 0;
    double mSumNumber = 0;   // of the frames counted
    double mSumIndex = 0;    // of the samples pulled at their hand-offs
};

} // namespace zvplay
