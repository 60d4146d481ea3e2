// What the header promises a host about its notifications, through the
// public API: position updates come with the interval the host sets (while
// the player reads) and never without one; notifyWillPrepare comes once for play() alone and once for a
// play() after notifyPrepared; a looping play completes at every pass.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PlaybackHarness.h"
#include "tests/support/TestMedia.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace {

using namespace std::chrono_literals;
using ondrix::zvvideoengine::ZVVideoEngine;

constexpr const char* kClip = "e2e-stereo-44k.mp4"; // 2 s

// The harness's listener that also keeps the positions it is told.
class PositionListener : public zve2e::Listener {
public:
    void notifyPositionUpdate(ZVVideoEngine*, int positionMs) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mPositions.push_back(positionMs);
    }
    std::vector<int> positions() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPositions;
    }

private:
    mutable std::mutex mMutex;
    std::vector<int> mPositions;
};

class HostNotices : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zvtest::mediaReady(kClip)) GTEST_SKIP() << "test media missing";
        capture.install(false);
        engine.setListener(&listener);
        frames.attach(engine);
        engine.setIntOption(ondrix::zvvideoengine::ZVVideoEngineOptionPlayType,
                            ondrix::zvvideoengine::ZVVideoEnginePlayTypeOnDemand);
        engine.setDirectUrl(zvtest::mediaPath(kClip).c_str());
    }
    void TearDown() override {
        engine.stop();
        engine.close();
        zve2e::AudioCapture::uninstall();
    }

    PositionListener listener;
    zve2e::FrameSink frames;
    zve2e::AudioCapture capture;
    ZVVideoEngine engine;
};

TEST_F(HostNotices, PositionUpdatesComeAtTheIntervalSetAndNeverWithoutOne) {
    struct Row {
        int intervalMs; // 0: not set
        bool updates;
    };
    for (const Row row : {Row{0, false}, Row{200, true}}) {
        SCOPED_TRACE(row.intervalMs);
        listener.clear();
        if (row.intervalMs > 0) {
            engine.setIntOption(ondrix::zvvideoengine::ZVVideoEngineOptionPositionUpdateInterval, row.intervalMs);
        }
        engine.prepare();
        ASSERT_TRUE(listener.waitFor("prepared", zve2e::kPlayTimeout)) << ::testing::PrintToString(listener.calls());
        const size_t before = listener.positions().size();
        engine.play();
        ASSERT_TRUE(listener.waitForEnd(zve2e::kPlayTimeout)) << ::testing::PrintToString(listener.calls());
        EXPECT_EQ(listener.indexOf("error"), -1) << ::testing::PrintToString(listener.calls());
        const std::vector<int> positions = listener.positions();
        const std::vector<int> mine(positions.begin() + static_cast<long>(before), positions.end());
        if (!row.updates) {
            EXPECT_TRUE(mine.empty()) << ::testing::PrintToString(mine);
        } else {
            // While the player reads: this short medium is read whole in its
            // first second, so only the first few come; never more than one
            // per interval of the play (2 s) and its opening.
            EXPECT_GE(mine.size(), 1u) << ::testing::PrintToString(mine);
            EXPECT_LE(mine.size(), 40u) << ::testing::PrintToString(mine);
            for (const int position : mine) {
                EXPECT_GE(position, 0);
                EXPECT_LE(position, 3000) << "within the play (2 s) and its last read ahead";
            }
        }
        engine.stop();
        engine.close();
    }
}

TEST_F(HostNotices, WillPrepareComesOncePerPreparation) {
    // play() alone prepares once.
    engine.play();
    ASSERT_TRUE(listener.waitForEnd(zve2e::kPlayTimeout)) << ::testing::PrintToString(listener.calls());
    EXPECT_EQ(listener.count("willPrepare"), 1u) << ::testing::PrintToString(listener.calls());
    EXPECT_EQ(listener.count("completion"), 1u);
    engine.stop();
    engine.close();

    // prepare(), then play() once prepared: the play prepares nothing more.
    listener.clear();
    engine.prepare();
    ASSERT_TRUE(listener.waitFor("prepared", zve2e::kPlayTimeout)) << ::testing::PrintToString(listener.calls());
    engine.play();
    ASSERT_TRUE(listener.waitForEnd(zve2e::kPlayTimeout)) << ::testing::PrintToString(listener.calls());
    EXPECT_EQ(listener.count("willPrepare"), 1u) << ::testing::PrintToString(listener.calls());
    EXPECT_EQ(listener.count("completion"), 1u);
}

TEST_F(HostNotices, LoopingPlayCompletesAtEveryPass) {
    engine.setLoop(true);
    const auto start = std::chrono::steady_clock::now();
    engine.play();
    const auto deadline = start + zve2e::kPlayTimeout;
    std::vector<double> at; // seconds from play() to each completion
    while (at.size() < 3 && listener.indexOf("error") < 0 && std::chrono::steady_clock::now() < deadline) {
        if (listener.count("completion") > at.size()) {
            at.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::this_thread::sleep_for(10ms);
    }
    SCOPED_TRACE("completions at " + ::testing::PrintToString(at) + " s");
    const std::string all = ::testing::PrintToString(listener.calls());
    EXPECT_EQ(listener.indexOf("error"), -1) << all;
    EXPECT_GE(listener.count("completion"), 3u) << all;
    // Still playing: a looping completion stops nothing.
    EXPECT_GT(engine.getCurrentPosition(), -1);
    EXPECT_EQ(listener.count("playback 0"), 0u) << all;
}

} // namespace
