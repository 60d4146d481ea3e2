#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVClock.h"

namespace {

using com::xq::yqbkit::RefPtr;
using com::xq::zvm::player::AVClock;
using com::xq::zvm::player::CamRotationBuffer;
using com::xq::zvm::player::NoBackClock;
using com::xq::zvm::player::NormalClock;
using com::xq::zvm::player::RealClock;

// The injected "now" of every clock these tests make.
std::atomic<int64_t> gNow{0};
int64_t testNow() { return gNow.load(); }

enum class Kind { kNormal, kNoBack, kReal, kRealElapsed };

RefPtr<AVClock> make(Kind kind, bool resumeSetsUpdate = true, bool resumeClearsEof = false, bool seekQuiet = false) {
    RefPtr<AVClock> clock;
    switch (kind) {
    case Kind::kNormal:
        clock = RefPtr<AVClock>::makeNew<NormalClock>(resumeSetsUpdate, resumeClearsEof, seekQuiet);
        break;
    case Kind::kNoBack:
        clock = RefPtr<AVClock>::makeNew<NoBackClock>(resumeSetsUpdate, resumeClearsEof, seekQuiet);
        break;
    case Kind::kReal:
        clock = RefPtr<AVClock>::makeNew<RealClock>(0);
        break;
    case Kind::kRealElapsed:
        clock = RefPtr<AVClock>::makeNew<RealClock>(1);
        break;
    }
    clock->setTimeSource(&testNow);
    return clock;
}

class AVClockTest : public ::testing::Test {
protected:
    void SetUp() override { gNow.store(5000); }
};

TEST_F(AVClockTest, RunningClockInterpolatesAndPauseFallsBackOrFreezes) {
    struct Case {
        Kind kind;
        long long afterPause;
    };
    // The normal clock drops the interpolated part at a pause; the never-back one keeps it.
    const Case cases[] = {{Kind::kNormal, 1000}, {Kind::kNoBack, 1200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        gNow.store(5000);
        RefPtr<AVClock> clock = make(c.kind);
        clock->start();
        clock->updateTimestamp(1000);
        EXPECT_EQ(clock->getUpdateTime(), 5000);
        gNow.store(5200);
        EXPECT_EQ(clock->getTimestamp(), 1200);
        clock->pause();
        EXPECT_EQ(clock->getTimestamp(), c.afterPause);
        gNow.store(6000);
        EXPECT_EQ(clock->getTimestamp(), c.afterPause);
        // Resumed with the update time set: time runs on from where the pause left it.
        clock->resume();
        gNow.store(6100);
        EXPECT_EQ(clock->getTimestamp(), c.afterPause + 100);
    }
}

TEST_F(AVClockTest, UpdatesWhileStoppedDoNotRun) {
    RefPtr<AVClock> clock = make(Kind::kNormal);
    clock->updateTimestamp(700);
    gNow.store(9000);
    EXPECT_EQ(clock->getTimestamp(), 700);
    EXPECT_EQ(clock->getUpdateTime(), 0);
    EXPECT_TRUE(clock->hasTimestamp());
    clock->start(); // a start clears the time
    EXPECT_EQ(clock->getTimestamp(), 0);
    EXPECT_FALSE(clock->hasTimestamp());
}

TEST_F(AVClockTest, FrameRateGivesTheFrameDuration) {
    struct Case {
        Kind kind;
        int num, den;
        long long duration;
    };
    const Case cases[] = {
        {Kind::kNormal, 25, 1, 40},  {Kind::kNoBack, 25, 1, 40},  {Kind::kReal, 25, 1, 40},
        {Kind::kNormal, 5, 1, 60},   {Kind::kNoBack, 5, 1, 60},   {Kind::kReal, 5, 1, 200},
        {Kind::kNormal, 0, 1, 50},   {Kind::kNoBack, 25, 0, 50},  {Kind::kReal, 0, 1, 1000},
        {Kind::kNormal, 30000, 1001, 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " " << c.num << "/" << c.den);
        RefPtr<AVClock> clock = make(c.kind);
        clock->setFrameRate(c.num, c.den);
        EXPECT_EQ(clock->getDuration(), c.duration);
    }
    // A negative duration goes back to the frame rate's.
    RefPtr<AVClock> clock = make(Kind::kNormal);
    clock->setFrameRate(25, 1);
    clock->updateDuration(21);
    EXPECT_EQ(clock->getDuration(), 21);
    EXPECT_EQ(clock->getDefaultFrameDuration(), 40);
    clock->updateDuration(-1);
    EXPECT_EQ(clock->getDuration(), 40);
}

TEST_F(AVClockTest, EndOfStreamRunsOnInWallTime) {
    // Normal: from the position at eof().
    RefPtr<AVClock> normal = make(Kind::kNormal);
    normal->start();
    normal->updateTimestamp(8900);
    gNow.store(5100);
    normal->eof();
    EXPECT_TRUE(normal->isEof());
    EXPECT_EQ(normal->getTimestamp(), 9000);
    gNow.store(5400);
    EXPECT_EQ(normal->getTimestamp(), 9300);
    normal->pause();
    gNow.store(6000);
    EXPECT_EQ(normal->getTimestamp(), 9300);
    normal->resume();
    gNow.store(6050);
    EXPECT_EQ(normal->getTimestamp(), 9350);

    // Never-back: from its last update, only the flag changes.
    gNow.store(5000);
    RefPtr<AVClock> noBack = make(Kind::kNoBack);
    noBack->start();
    noBack->updateTimestamp(8900);
    gNow.store(5100);
    noBack->eof();
    gNow.store(5400);
    EXPECT_EQ(noBack->getTimestamp(), 9300);
    EXPECT_EQ(noBack->getPlayDuration(), 9300);
}

TEST_F(AVClockTest, ResumeAndSeekOptions) {
    // Without the update time set at resume, the clock waits for the next update.
    RefPtr<AVClock> quiet = make(Kind::kNormal, false, true, true);
    quiet->start();
    quiet->updateTimestamp(100);
    quiet->eof();
    quiet->pause();
    quiet->resume();
    EXPECT_FALSE(quiet->isEof()); // resume clears the end of stream
    gNow.store(5500);
    EXPECT_EQ(quiet->getTimestamp(), 100);
    RefPtr<AVClock> fresh = make(Kind::kNormal, false, true, true);
    fresh->start();
    fresh->seek(3000);
    EXPECT_FALSE(fresh->hasTimestamp()); // a seek that does not count as a timestamp
    EXPECT_EQ(fresh->getTimestamp(), 3000);

    RefPtr<AVClock> clock = make(Kind::kNormal);
    clock->start();
    clock->updateTimestamp(100);
    clock->eof();
    clock->seek(2000);
    EXPECT_FALSE(clock->isEof());
    EXPECT_TRUE(clock->hasTimestamp());
    gNow.store(7000);
    EXPECT_EQ(clock->getTimestamp(), 2000); // frozen until the next update
}

TEST_F(AVClockTest, StopKeepsThePlayDuration) {
    RefPtr<AVClock> normal = make(Kind::kNormal);
    normal->start();
    normal->updateTimestamp(4000);
    normal->stop();
    EXPECT_EQ(normal->getPlayDuration(), 4000);
    EXPECT_EQ(normal->getTimestamp(), 4000);

    // Resumed after a pause, the stopped clock adds the time since the resume.
    RefPtr<AVClock> resumed = make(Kind::kNormal);
    resumed->start();
    resumed->pause();
    resumed->resume();
    resumed->updateTimestamp(4000);
    gNow.store(5250);
    resumed->stop();
    EXPECT_EQ(resumed->getPlayDuration(), 4250);
}

TEST_F(AVClockTest, SpeedWorkaroundOption) {
    RefPtr<AVClock> clock = make(Kind::kNormal);
    auto* normal = static_cast<NormalClock*>(clock.get());
    EXPECT_FALSE(normal->speedWorkaround());
    clock->setIntOption(42853, 1);
    EXPECT_TRUE(normal->speedWorkaround());
    clock->setIntOption(42853, 0);
    EXPECT_FALSE(normal->speedWorkaround());
    // The speed does not enter the outlets' clocks.
    clock->start();
    clock->setSpeed(2.0f);
    clock->updateTimestamp(1000);
    gNow.store(5100);
    EXPECT_EQ(clock->getTimestamp(), 1100);
}

TEST_F(AVClockTest, RealClockRunsInWallTimeScaledBySpeed) {
    for (Kind kind : {Kind::kReal, Kind::kRealElapsed}) {
        SCOPED_TRACE(static_cast<int>(kind));
        gNow.store(5000);
        RefPtr<AVClock> clock = make(kind);
        EXPECT_TRUE(clock->hasTimestamp());
        EXPECT_EQ(clock->getTimestamp(), 0); // stopped
        clock->start();
        gNow.store(6000);
        EXPECT_EQ(clock->getTimestamp(), 1000);
        EXPECT_EQ(clock->getPts(), 1000);
        EXPECT_EQ(clock->getUpdateTime(), 6000);
        // Changes of 0.01 or less and non-positive speeds are ignored.
        for (float ignored : {1.005f, 0.0f, -2.0f}) {
            clock->setSpeed(ignored);
            EXPECT_FLOAT_EQ(clock->getSpeed(), 1.0f);
        }
        // A speed change keeps the time unbroken and runs on at the new speed.
        clock->setSpeed(2.0f);
        EXPECT_EQ(clock->getTimestamp(), 1000);
        gNow.store(6500);
        EXPECT_EQ(clock->getTimestamp(), 2000);
        clock->setSpeed(0.5f);
        EXPECT_EQ(clock->getTimestamp(), 2000);
        gNow.store(7500);
        EXPECT_EQ(clock->getTimestamp(), 2500);
        EXPECT_EQ(clock->getDuration(), 500); // the 1000 ms frame duration scaled
        // Paused it stands still; resumed it runs on.
        clock->pause();
        gNow.store(9000);
        EXPECT_EQ(clock->getTimestamp(), 2500);
        clock->resume();
        gNow.store(9200);
        EXPECT_EQ(clock->getTimestamp(), 2600);
        // A seek moves it to the target, at any speed.
        clock->seek(10000);
        EXPECT_EQ(clock->getTimestamp(), 10000);
        gNow.store(9400);
        EXPECT_EQ(clock->getTimestamp(), 10100);
        clock->stop();
        EXPECT_EQ(clock->getTimestamp(), 0);
        EXPECT_EQ(clock->getPlayDuration(), 10100);
        // A start from paused resumes instead of restarting.
        clock->start();
        clock->pause();
        clock->start();
        EXPECT_EQ(clock->state(), AVClock::kRunning);
    }
}

TEST_F(AVClockTest, PendingSeekTargetClearsOnceReached) {
    for (Kind kind : {Kind::kNormal, Kind::kNoBack, Kind::kReal}) {
        RefPtr<AVClock> clock = make(kind);
        clock->start();
        EXPECT_EQ(clock->getInt64Value(46001, -7), -1);
        EXPECT_EQ(clock->getInt64Value(46002, -7), -7);
        EXPECT_EQ(clock->setInt64Value(46001, 5000), 5000);
        clock->updateTimestamp(4990);
        EXPECT_EQ(clock->getInt64Value(46001, -7), 5000);
        clock->updateTimestamp(5000);
        EXPECT_EQ(clock->getInt64Value(46001, -7), -1);
    }
}

TEST_F(AVClockTest, MainMarkAndCoefficient) {
    RefPtr<AVClock> clock = make(Kind::kNormal);
    EXPECT_FALSE(clock->isMain());
    clock->setMain(true);
    EXPECT_TRUE(clock->isMain());
    EXPECT_FLOAT_EQ(clock->getLinearCoefficientSpeed(), 1.0f);
    clock->setLinearCoefficientSpeed(0.5f);
    EXPECT_FLOAT_EQ(clock->getLinearCoefficientSpeed(), 0.5f);
}

TEST(CamRotationBuffer, AnswersBothValuesAsFloats) {
    CamRotationBuffer buffer(1.5f, -0.25f);
    EXPECT_EQ(buffer.bufType(), 8);
    float v = 0.0f;
    EXPECT_EQ(buffer.getValue(208, &v, sizeof(v)), 0);
    EXPECT_FLOAT_EQ(v, 1.5f);
    EXPECT_EQ(buffer.getValue(209, &v, 8), 0);
    EXPECT_FLOAT_EQ(v, -0.25f);
    char small[2] = {7, 7};
    EXPECT_EQ(buffer.getValue(208, small, sizeof(small)), -1);
    EXPECT_EQ(small[0], 7);
    EXPECT_EQ(buffer.getValue(208, nullptr, 4), -1);
    EXPECT_EQ(buffer.getValue(210, &v, sizeof(v)), -1);
}

// The reader thread sets seek targets while the outlet thread updates and
// another thread reads: every word stays whole and a target newer than the
// update that reached an older one survives.
TEST(AVClockConcurrency, UpdatesReadsAndSeekTargetsFromThreeThreads) {
    RefPtr<AVClock> clock = RefPtr<AVClock>::makeNew<NormalClock>(true, false, false);
    clock->start();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) clock->updateTimestamp(i);
        done.store(true);
    });
    std::thread reader([&] {
        long long sum = 0;
        while (!done.load()) sum += clock->getTimestamp() + clock->getUpdateTime() + clock->getDuration();
        EXPECT_GE(sum, 0);
    });
    std::thread seeker([&] {
        for (int i = 0; i < 2000; ++i) clock->setInt64Value(46001, 1000000 + i);
    });
    writer.join();
    reader.join();
    seeker.join();
    // Every target set was beyond every update: the last one is still pending.
    EXPECT_GE(clock->getInt64Value(46001, -7), 1000000);
}

} // namespace
