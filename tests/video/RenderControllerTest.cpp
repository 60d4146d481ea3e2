/*
 * Checks how a RenderController drops frames when the display is slower than the source, and how
 * it wakes the video outlet from a wait that the audio position no longer justifies. For pacing, a
 * picture goes through updateFramePts and then maybeAdjustFPS, which returns the skip decision and
 * may rewrite the pts. For waits, maybeAbnormalClock starts the watch, then video time, audio pts
 * and audio time are reported, with 0 as the video stream and 1 as the audio stream. Results are
 * read from FakeOutlet and from captured log lines. The last test makes the same calls from three
 * threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVOutlet.h"
#include "core/zvm/Light.h"
#include "player/video/RenderController.h"
#include "tests/core/FakeParentSource.h"
#include "tests/core/LogCapture.h"

namespace {

using namespace com::xq::zvm;
using com::xq::yqbkit::RefPtr;
using com::xq::zvm::player::AVOutlet;
using com::xq::zvm::player::IRenderController;
using com::xq::zvm::player::RenderController;
using zvtest::FakeParentSource;
using zvtest::LogCapture;

// A video outlet that counts wake-ups and records the control buffers written to it.
class FakeOutlet : public AVOutlet {
public:
    FakeOutlet() : AVOutlet(101, 6, 800, nullptr, com::xq::yqbkit::RefPtr<com::xq::zvm::AVOptionStore>()) {}
    int process() override { return 0; }
    void wakeup2() override { ++wakeups; }
    int write(AVBuffer* buffer) override {
        float value = 0.0f;
        buffer->getValue(262, &value, sizeof(value));
        std::lock_guard<std::mutex> lock(mutex);
        writes.push_back({buffer->bufType(), buffer->getIntValue(98, -1), value});
        return 0;
    }
    struct Write {
        int type;
        int code;
        float speed;
    };
    // Atomic because the concurrency test drives the controller from several threads and the tests
    // read the count without taking the mutex.
    std::atomic<int> wakeups{0};
    std::mutex mutex;
    std::vector<Write> writes;
};

bool anyLineHas(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

class RenderControllerTest : public ::testing::Test {
protected:
    RenderControllerTest() {
        player->config = config;
        controller = RefPtr<RenderController>::makeNew(outlet.get(), player.get());
    }

    // The display-rate set-up that lets maybeAdjustFPS skip: a 29.97 fps
    // source on a display of `displayFps`, render difference seen.
    void pace(float displayFps) {
        // 30000/1001 is 29.97 fps. The maybeAdjustFPS call below only announces the display rate,
        // so its result is dropped; updateFramePts has not run yet, and a test's frame 0 is still
        // the first one paced.
        controller->setVideoFrameRate(30000, 1001);
        long long unused = 0;
        controller->maybeAdjustFPS(unused, displayFps);
        controller->updateVideoRenderDiff();
    }

    // Presents a video frame; true when it is to be skipped. pts may be rewritten.
    bool frame(long long& pts, int serial = 0, float displayFps = 20.0f) {
        // Goes first because it alone carries the serial: a change of serial must be known before
        // the skip decision for the same frame.
        controller->updateFramePts(pts, serial, 0);
        return controller->maybeAdjustFPS(pts, displayFps);
    }

    // Millisecond pts of a 29.97 fps source, rounded to the nearest: 0, 33, 67, 100, 133, 167.
    static long long ptsOf(int index) { return std::llround(index * 1001.0 / 30.0); }

    // Declared first, so it is constructed before the controller and destroyed after it.
    LogCapture logs{LogCapture::kOutputOn};
    RefPtr<AVConfig> config = RefPtr<AVConfig>::makeNew();
    Light<FakeParentSource> player = Light<FakeParentSource>::makeNew();
    Light<FakeOutlet> outlet = Light<FakeOutlet>::makeNew();
    RefPtr<RenderController> controller;
};

TEST_F(RenderControllerTest, ThirtyFpsOnTwentyFpsDisplayShowsTwoFramesInThree) {
    pace(20.0f);
    std::vector<bool> skips;
    for (int i = 0; i < 10; ++i) {
        long long pts = ptsOf(i);
        skips.push_back(frame(pts));
    }
    // Frames come about 33 ms apart for display slots of 50 ms, so three frames compete for two
    // slots and one of them goes: frames 1, 4 and 7.
    EXPECT_EQ(skips, (std::vector<bool>{false, true, false, false, true, false, false, true, false, false}));

    int shown = 0;
    // Continues with the same pacing state. 300 frames last about 10010 ms, or 200 slots of 50 ms;
    // the margin of 5 allows for rounding and for where the cycle starts.
    for (int i = 10; i < 310; ++i) {
        long long pts = ptsOf(i);
        if (!frame(pts)) ++shown;
    }
    EXPECT_GE(shown, 195);
    EXPECT_LE(shown, 205);
}

TEST_F(RenderControllerTest, NoSkipUnlessAThirtyFpsSourceOutrunsTheDisplay) {
    // Each row breaks one condition for skipping: a source of about 30 fps, a display slower than
    // it, a render difference seen, and a usable frame rate.
    struct Case {
        const char* name;
        int num;
        int den;
        float display;
        bool renderDiff;
    };
    const Case cases[] = {
        {"25 fps source", 25, 1, 20.0f, true},
        {"60 fps source", 60, 1, 20.0f, true},
        {"display as fast as the source", 30, 1, 30.0f, true},
        {"no render difference seen", 30000, 1001, 20.0f, false},
        {"rate with a zero denominator", 30, 0, 20.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new controller for each row, so that no rate or render difference from an earlier row
        // can decide the result of this one.
        RefPtr<RenderController> fresh = RefPtr<RenderController>::makeNew(outlet.get(), player.get());
        fresh->setVideoFrameRate(c.num, c.den);
        long long unused = 0;
        fresh->maybeAdjustFPS(unused, c.display);
        if (c.renderDiff) fresh->updateVideoRenderDiff();
        for (int i = 0; i < 60; ++i) {
            long long pts = ptsOf(i);
            fresh->updateFramePts(pts, 0, 0);
            ASSERT_FALSE(fresh->maybeAdjustFPS(pts, c.display)) << "frame " << i;
            // A frame that is not skipped keeps its pts here, as option 42851 is not set.
            ASSERT_EQ(pts, ptsOf(i));
        }
    }
    const std::vector<std::string> lines = logs.take();
    EXPECT_TRUE(anyLineHas(lines, "originFps: 25.00"));
    // The duration is the display slot in ms, 1000 / 20 = 50.
    EXPECT_TRUE(anyLineHas(lines, "change expectedFps:20.000000, duration:50"));
}

TEST_F(RenderControllerTest, ASerialChangeStartsThePacingOver) {
    pace(20.0f);
    std::vector<bool> skips;
    for (int i = 0; i < 6; ++i) {
        long long pts = ptsOf(i);
        // Serial 8 begins at frame 4. That frame counts as a first one again and is shown, and
        // frame 5 is skipped as frame 1 was.
        skips.push_back(frame(pts, i < 4 ? 7 : 8));
    }
    // Unchanged serial would give false, true, false, false, true, false.
    EXPECT_EQ(skips, (std::vector<bool>{false, true, false, false, false, true}));
    const std::vector<std::string> lines = logs.take();
    int seeks = 0;
    for (const std::string& line : lines) seeks += line.find("happened to seek behavior") != std::string::npos;
    EXPECT_EQ(seeks, 1); // the first serial only records itself
}

TEST_F(RenderControllerTest, AdjustedPtsFollowTheDisplayGrid) {
    // Set before pace(), which is early enough for the option to be picked up: this test makes no
    // reset() call of its own.
    config->setIntValue(42851, 1);
    pace(20.0f);
    std::vector<long long> written;
    std::vector<bool> skips;
    for (int i = 0; i < 6; ++i) {
        long long pts = ptsOf(i);
        skips.push_back(frame(pts));
        // Stored after frame(), which takes pts by reference and may have moved it: 67 becomes 50,
        // and 167 becomes 150.
        written.push_back(pts);
    }
    EXPECT_EQ(skips, (std::vector<bool>{false, true, false, false, true, false}));
    // A skipped frame takes the previous pts; shown frames then step by 50 ms.
    EXPECT_EQ(written, (std::vector<long long>{0, 0, 50, 100, 100, 150}));
    EXPECT_TRUE(anyLineHas(logs.take(), "reset info, isAdjustPts:1"));
}

TEST_F(RenderControllerTest, ABackwardIntervalIsIgnoredAndKeepsThePreviousPts) {
    config->setIntValue(42851, 1);
    pace(20.0f);
    // The step from 33 to 20 is the backward interval of -13. That frame counts as skipped and
    // takes 33, the previous source pts, although the frame before it was itself written as 0.
    const long long sequence[] = {0, 33, 20, 40};
    std::vector<bool> skips;
    std::vector<long long> written;
    for (const long long p : sequence) {
        long long pts = p;
        skips.push_back(frame(pts));
        written.push_back(pts);
    }
    // 40 is measured from 33, not from the backward 20: a 7 ms interval, skipped.
    EXPECT_EQ(skips, (std::vector<bool>{false, true, true, true}));
    EXPECT_EQ(written, (std::vector<long long>{0, 0, 33, 33}));
    EXPECT_TRUE(anyLineHas(logs.take(), "[warning] dur:-13 is abnormal"));
}

// One watched wait and the reports that follow it. The diff is the video clock carried forward to
// the audio report, less the audio pts, divided by the video speed. In the first row that is (1000
// + (5020 - 5000) * 1 - 1010) / 1 = 10, and a wake is due only below the threshold.
struct ClockCase {
    const char* name;
    int abnormalClockSwitch;
    long long videoTime;
    float videoSpeed;
    long long audioTime;
    long long audioPts;
    long long threshold;
    bool wakes;
};

// At speed 2 the clock gains 40 in 20 ms, and (1040 - 1030) / 2 = 5 passes the threshold of 6,
// which an undivided 10 would miss.
TEST_F(RenderControllerTest, AudioPositionEndsAnUnjustifiedWait) {
    // The wait starts at video clock 1000; the audio side reports later.
    const ClockCase cases[] = {
        {"diff 10 below 40", 1, 5000, 1.0f, 5020, 1010, 40, true},
        {"diff 120 not below 40", 1, 5000, 1.0f, 5020, 900, 40, false},
        {"diff equal to the threshold", 1, 5000, 1.0f, 5020, 980, 40, false},
        {"speed 2: diff (1040 - 1030) / 2", 1, 5000, 2.0f, 5020, 1030, 6, true},
        {"video speed 0", 1, 5000, 0.0f, 5020, 1010, 40, false},
        {"no video time yet", 1, 0, 1.0f, 5020, 1010, 40, false},
        {"switch off", 0, 5000, 1.0f, 5020, 1010, 40, false},
    };
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored before reset(), because that call is what makes the controller read the switch.
        config->setIntValue(42854, c.abnormalClockSwitch);
        controller->reset();
        // The outlet is shared by all rows, so each row compares with its own starting count.
        const int before = outlet->wakeups;
        controller->maybeAbnormalClock(1000, 990, c.threshold);
        controller->updateSystemTime(c.videoTime, c.videoSpeed, 0);
        controller->updateFramePts(c.audioPts, -1, 1);
        controller->updateSystemTime(c.audioTime, 1.0f, 1);
        EXPECT_EQ(outlet->wakeups - before, c.wakes ? 1 : 0);
        // One wake per watched wait.
        controller->updateSystemTime(c.audioTime + 1, 1.0f, 1);
        EXPECT_EQ(outlet->wakeups - before, c.wakes ? 1 : 0);
    }
    const std::vector<std::string> lines = logs.take();
    EXPECT_TRUE(anyLineHas(lines, "diff:10, wake up video outlet thread"));
    EXPECT_TRUE(anyLineHas(lines, "mCurSystemTimeMs[VideoStream]:5000, mPlaybackSpeed[VideoStream]:0.00"));
}

// One wait is carried through three audio reports: first with no usable video speed, then with
// 1020 - 900 = 120, then with 1030 - 1000 = 30, the first diff below 40. Starting the wait again
// in between would hide whether the watch was kept.
TEST_F(RenderControllerTest, AWaitStaysWatchedUntilTheAudioSideEndsIt) {
    config->setIntValue(42854, 1);
    controller->reset();
    controller->maybeAbnormalClock(1000, 990, 40);
    controller->updateSystemTime(5000, 0.0f, 0); // speed 0: logged, still watched
    controller->updateFramePts(1010, -1, 1);
    controller->updateSystemTime(5020, 1.0f, 1);
    EXPECT_EQ(outlet->wakeups, 0);
    controller->updateSystemTime(5000, 1.0f, 0);
    controller->updateFramePts(900, -1, 1); // still justified
    controller->updateSystemTime(5020, 1.0f, 1);
    EXPECT_EQ(outlet->wakeups, 0);
    controller->updateFramePts(1000, -1, 1);
    controller->updateSystemTime(5030, 1.0f, 1);
    EXPECT_EQ(outlet->wakeups, 1);
}

TEST_F(RenderControllerTest, OptionsAreReadByReset) {
    config->setIntValue(42854, 1); // set, but not read until reset()
    // Same numbers as the first clock row, diff 10 below 40, so only the unread option can hold
    // the wake back.
    controller->maybeAbnormalClock(1000, 990, 40);
    controller->updateSystemTime(5000, 1.0f, 0);
    controller->updateFramePts(1010, -1, 1);
    controller->updateSystemTime(5020, 1.0f, 1);
    EXPECT_EQ(outlet->wakeups, 0);
    EXPECT_FALSE(anyLineHas(logs.take(), "videoclock:"));
}

TEST_F(RenderControllerTest, SpeedReachesTheVideoOutletAsAControlBuffer) {
    controller->updateSpeed(1.5f);
    {
        // The lock ends with this block. write() takes the same non-recursive mutex, so holding it
        // across a later updateSpeed could hang this thread.
        std::lock_guard<std::mutex> lock(outlet->mutex);
        ASSERT_EQ(outlet->writes.size(), 1u);
        EXPECT_EQ(outlet->writes[0].type, kBufferControl);
        EXPECT_EQ(outlet->writes[0].code, 20);
        EXPECT_EQ(outlet->writes[0].speed, 1.5f);
    }
    EXPECT_TRUE(anyLineHas(logs.take(), "updateSpeed: 1.50"));

    // Rebound without video outlet, or to a module that is no outlet: nothing written.
    controller->updateModuleAndPlayer(nullptr, player.get());
    controller->updateSpeed(2.0f);
    Light<FakeParentSource> notAnOutlet = Light<FakeParentSource>::makeNew();
    controller->updateModuleAndPlayer(notAnOutlet.get(), player.get());
    controller->updateSpeed(2.0f);
    std::lock_guard<std::mutex> lock(outlet->mutex);
    // Still the single write of 1.5: neither call with 2.0 reached the outlet.
    EXPECT_EQ(outlet->writes.size(), 1u);
}

TEST_F(RenderControllerTest, AClosedOutputStageIsNotWoken) {
    config->setIntValue(42854, 1);
    controller->reset();
    controller->maybeAbnormalClock(1000, 990, 40);
    // The outlet is taken away after the wait began but before the audio report that would end it
    // with a diff of 10. A pointer kept from the start of the wait would show up as a wake.
    controller->updateModuleAndPlayer(nullptr, player.get());
    controller->updateSystemTime(5000, 1.0f, 0);
    controller->updateFramePts(1010, -1, 1);
    controller->updateSystemTime(5020, 1.0f, 1);
    EXPECT_EQ(outlet->wakeups, 0);
}

TEST_F(RenderControllerTest, LifecycleLinesAndTheNeutralBase) {
    // The base class can be created on its own. It gets the same outlet, so a call that was not
    // neutral would show in the wake-ups or writes.
    RefPtr<IRenderController> base = RefPtr<IRenderController>::makeNew(outlet.get(), player.get());
    long long pts = 5;
    EXPECT_FALSE(base->maybeAdjustFPS(pts, 20.0f));
    base->updateSpeed(1.0f);
    base->updateSystemTime(1, 1.0f, 1);
    EXPECT_EQ(pts, 5);
    EXPECT_EQ(outlet->wakeups, 0);
    EXPECT_TRUE(outlet->writes.empty());
    // Gives up the fixture's reference before the log is taken, since the deleted line is expected
    // from the controller's destruction.
    controller.drop();
    const std::vector<std::string> lines = logs.take();
    EXPECT_TRUE(anyLineHas(lines, "render_controller create"));
    EXPECT_TRUE(anyLineHas(lines, "render_controller deleted"));
}

// The video outlet's thread paces and watches while the audio outlet's
// thread resets, reports positions and speeds and the player rebinds.
TEST(RenderControllerConcurrency, OutletThreadsAndRebindingShareTheController) {
    RefPtr<AVConfig> config = RefPtr<AVConfig>::makeNew();
    config->setIntValue(42854, 1);
    config->setIntValue(42851, 1);
    Light<FakeParentSource> player = Light<FakeParentSource>::makeNew();
    player->config = config;
    Light<FakeOutlet> outlet = Light<FakeOutlet>::makeNew();
    RefPtr<RenderController> controller = RefPtr<RenderController>::makeNew(outlet.get(), player.get());
    controller->reset();
    controller->setVideoFrameRate(30000, 1001);

    constexpr int kRounds = 2000;
    std::thread video([&] {
        for (int i = 0; i < kRounds; ++i) {
            long long pts = i * 33;
            // The serial runs from 0 to 3, so it changes three times while the other threads reset
            // and rebind.
            controller->updateFramePts(pts, i / 500, 0);
            controller->updateVideoRenderDiff();
            controller->maybeAdjustFPS(pts, 20.0f);
            controller->updateSystemTime(10000 + i, 1.0f, 0);
            controller->maybeAbnormalClock(pts, pts - 10, 40);
        }
    });
    std::thread audio([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (i % 100 == 0) controller->reset();
            controller->updateFramePts(i * 33, -1, 1);
            controller->updateSystemTime(10000 + i, 1.0f, 1);
            if (i % 50 == 0) controller->updateSpeed(1.0f);
        }
    });
    std::thread rebind([&] {
        for (int i = 0; i < kRounds / 10; ++i) {
            // Even rounds bind the outlet and odd rounds bind none, so a wake or a speed write on
            // another thread may meet either state.
            controller->updateModuleAndPlayer(i % 2 ? nullptr : outlet.get(), player.get());
        }
        // The loop ends on round 199, which leaves no outlet bound. Without this call the wake
        // checked after the joins could not arrive.
        controller->updateModuleAndPlayer(outlet.get(), player.get());
    });
    video.join();
    audio.join();
    rebind.join();

    // Quiet again: a watched wait is still ended by the audio side.
    const int before = outlet->wakeups;
    // The threads may have caused any number of wakes, so the count just taken is the base. The
    // wait below has a diff of 10 under a threshold of 40 and must add exactly one.
    controller->reset();
    controller->maybeAbnormalClock(1000, 990, 40);
    controller->updateSystemTime(5000, 1.0f, 0);
    controller->updateFramePts(1010, -1, 1);
    controller->updateSystemTime(5020, 1.0f, 1);
    EXPECT_EQ(outlet->wakeups, before + 1);
}

}  // namespace
