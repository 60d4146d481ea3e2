// zvplay's offset apart from the engine's clock, with the times given: where
// the sound stands at a frame's hand-off, from the periods the output unit
// pulled and the first loud sample.

#include <gtest/gtest.h>

#include <chrono>

#include "apps/play/PlayStats.h"

namespace {

using zvplay::PulledSound;
using Clock = PulledSound::Clock;
using std::chrono::milliseconds;

// 480-frame periods at 48 kHz, one every 10 ms from t0; the first loud
// sample is the 100th of the third period (sample 1060, 22.08 ms of sound).
struct Pulls {
    Clock::time_point t0 = Clock::now();
    PulledSound sound;
    // Periods from..to-1.
    void pull(int from, int to) {
        for (int k = from; k < to; ++k) sound.period(t0 + milliseconds(10 * k), 480, 48000, k == 2 ? 100 : -1);
    }
};

TEST(ZvplayPulledSound, FramesCountOnceTheLoudSampleIsPulled) {
    Pulls p;
    p.pull(0, 2);
    EXPECT_FALSE(p.sound.soundStarted());
    p.sound.frame(p.t0 + milliseconds(15), 1); // before the sound: not counted
    EXPECT_EQ(p.sound.frames(), 0);
    p.pull(2, 4);
    EXPECT_TRUE(p.sound.soundStarted());
    // At 33 ms the fourth period (samples 1440...) has played 3 ms: sample 1584,
    // 524 samples (10.917 ms) after the first loud one.
    p.sound.frame(p.t0 + milliseconds(33), 5);
    EXPECT_EQ(p.sound.frames(), 1);
    // Frame 5 at 25 fps from 0 is at 160 ms; the sound started at 500 ms in the file.
    EXPECT_NEAR(p.sound.meanMs(25, 0, 500), 160 - (500 + 524 / 48.0), 1e-6);
    // Sound and picture in step: the same frame with the sound at 149.083 ms.
    EXPECT_NEAR(p.sound.meanMs(25, 0, 160 - 524 / 48.0), 0, 1e-6);
    // Positive when the sound comes late: the file's sound starts earlier.
    EXPECT_GT(p.sound.meanMs(25, 40, 100), 0);
}

TEST(ZvplayPulledSound, AStalledUnitPlaysNoFurtherThanItsLastPeriod) {
    Pulls p;
    p.pull(0, 4);
    // Long after the last pull (30 ms): the sound stands at the end of it,
    // sample 1920, 860 samples after the first loud one.
    p.sound.frame(p.t0 + milliseconds(500), 1);
    EXPECT_NEAR(p.sound.meanMs(25, 0, 0), -(860 / 48.0), 1e-6);
}

TEST(ZvplayPulledSound, AMeanOverFramesAndNoFigureAfterARateChange) {
    Pulls p;
    p.pull(0, 4);
    p.sound.frame(p.t0 + milliseconds(31), 2); // sample 1488
    p.sound.frame(p.t0 + milliseconds(35), 3); // sample 1680
    ASSERT_EQ(p.sound.frames(), 2);
    // Frames 2 and 3 at 25 fps: 40 and 80 ms, mean 60; samples 428 and 620
    // after the loud one, mean 524: 10.917 ms.
    EXPECT_NEAR(p.sound.meanMs(25, 0, 0), 60 - 524 / 48.0, 1e-6);
    p.sound.period(p.t0 + milliseconds(40), 441, 44100, -1);
    EXPECT_EQ(p.sound.frames(), 0);
    EXPECT_EQ(p.sound.meanMs(25, 0, 0), 0);
}

} // namespace
