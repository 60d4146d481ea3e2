#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "PlaybackHarness.h"
#include "core/utils/AVLogger.h"
#include "tests/support/TestMedia.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace {

using namespace std::chrono_literals;
using ondrix::zvvideoengine::ZVVideoEngine;
using zve2e::AudioCapture;
using zve2e::FrameSink;
using zve2e::Listener;

// Generous: CI runs this under sanitizers on a loaded machine.
constexpr auto kPlayTimeout = 120s;

void printLog(const char* text, int) { std::fprintf(stderr, "%s\n", text); }

// ZV_E2E_LOG=1 shows the engine's and the player's log lines.
struct LogSwitch {
    LogSwitch() {
        if (std::getenv("ZV_E2E_LOG") == nullptr) return;
        ZVVideoEngine::setLogCallback(&printLog, 0);
        av_logger_set_sink([](const char* line) { std::fputs(line, stderr); });
    }
};
const LogSwitch gLogSwitch;

class PlaybackTest : public ::testing::Test {
protected:
    void SetUp() override { capture.install(); }
    void TearDown() override {
        engine.reset();
        AudioCapture::uninstall();
    }
    // An engine as a host makes it: listener, kind-5 window, AudioUnit voice.
    void makeEngine() {
        engine = std::make_unique<ZVVideoEngine>();
        engine->setListener(&listener);
        frames.attach(*engine);
        engine->setIntOption(0, 2);
    }
    void playToEnd(const std::string& url) {
        engine->setDirectUrl(url.c_str());
        engine->play();
        ASSERT_TRUE(listener.waitForEnd(kPlayTimeout)) << "neither completion nor error";
    }

    Listener listener;
    FrameSink frames;
    AudioCapture capture;
    std::unique_ptr<ZVVideoEngine> engine;
};

TEST_F(PlaybackTest, PlaysAFileToCompletionThroughTheRenderCallback) {
    const std::string file = zvtest::mediaPath("h264-aac-2s.mp4");
    makeEngine();
    playToEnd(file);
    const auto calls = listener.calls();
    EXPECT_EQ(listener.indexOf("error"), -1) << ::testing::PrintToString(calls);
    EXPECT_EQ(listener.count("completion"), 1u);
    const int prepared = listener.indexOf("prepared");
    const int renderStart = listener.indexOf("renderStart");
    const int completion = listener.indexOf("completion");
    ASSERT_GE(prepared, 0) << ::testing::PrintToString(calls);
    ASSERT_GT(renderStart, prepared) << ::testing::PrintToString(calls);
    EXPECT_GT(completion, renderStart) << ::testing::PrintToString(calls);

    const auto delivered = frames.md5s();
    const auto reference = zve2e::ffmpegFrameMd5s(file);
    ASSERT_FALSE(reference.empty());
    EXPECT_FALSE(frames.sawOtherFormat());
    EXPECT_GT(delivered.size(), reference.size() / 2);
    EXPECT_TRUE(zve2e::inOrder(delivered, reference));
}

} // namespace
