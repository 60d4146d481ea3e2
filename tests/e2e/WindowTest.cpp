// What a play does with the host's window: without one the sound plays to
// its end and the pictures are counted as dropped; a reused engine hands
// each play's frames to the window given for that play.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "PlaybackHarness.h"
#include "platform/corevideo/PixelBuffer.h"
#include "player/DADuvuda.h"
#include "tests/support/TestMedia.h"
#include "zvvideoengine/ZVMediaPlayer.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace {

using namespace std::chrono_literals;
using ondrix::zvvideoengine::ZVMediaPlayer;
using ondrix::zvvideoengine::ZVVideoEngine;
using zve2e::FrameSink;
using zve2e::kPlayTimeout;

class WindowTest : public zve2e::PlayFixture {
protected:
    void TearDown() override {
        zve2e::PlayFixture::TearDown();
        ZVMediaPlayer::setPlayerMaker(nullptr);
        zve2e::forgetRememberedPlayer();
    }
};

struct NoWindowClip {
    const char* name;
    const char* file; // 8 s, longer than the outlet's reopen rule and the player's start-up checks
    bool video;
    bool audio;
};

std::ostream& operator<<(std::ostream& out, const NoWindowClip& clip) { return out << clip.name; }

class NoWindowTest : public WindowTest, public ::testing::WithParamInterface<NoWindowClip> {};

// A host that never sets a window (it plays only the sound of a file with
// pictures, or has no view yet): the play runs at its pace to completion,
// the whole sound is played, and every picture that found no window is
// counted as dropped.
TEST_P(NoWindowTest, PlaysToCompletionWithTheWholeSoundAndCountsThePicturesAsDropped) {
    const NoWindowClip& clip = GetParam();
    const std::string file = zvtest::mediaPath(clip.file);
    ZVMediaPlayer::setPlayerMaker(&zve2e::makeRememberedPlayer);
    engine = std::make_unique<ZVVideoEngine>();
    engine->setListener(&listener);
    engine->setIntOption(0, 2);

    // The outlet's drop count only grows during a play and is cleared at its
    // end: the largest value read is the play's count.
    // The position reached shows that the play moved on.
    std::atomic<bool> ended{false};
    std::atomic<int> dropped{0};
    std::atomic<int> position{0};
    std::thread poller([&] {
        while (!ended.load()) {
            if (com::xq::zvm::player::DADuvuda* player = zve2e::rememberedPlayer()) {
                const int n = player->getIntValue_l(316, 0);
                if (n > dropped.load()) dropped.store(n);
            }
            const int p = engine->getCurrentPosition();
            if (p > position.load()) position.store(p);
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    engine->setDirectUrl(file.c_str());
    engine->play();
    const bool end = listener.waitForEnd(kPlayTimeout);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ended.store(true);
    poller.join();
    ASSERT_TRUE(end) << "neither completion nor error";

    const std::string all = ::testing::PrintToString(listener.calls());
    EXPECT_EQ(listener.indexOf("error"), -1) << all;
    EXPECT_EQ(listener.count("completion"), 1u) << all;
    EXPECT_EQ(frames.frames(), 0u);
    // At the media's pace, not rushed through nor stuck.
    const int duration = engine->getDuration();
    EXPECT_NEAR(duration, 8000, 200);
    EXPECT_GE(elapsed.count(), duration * 3 / 4) << "the play ran ahead of its time";
    EXPECT_GE(position.load(), duration * 3 / 4) << "the position stopped at " << position.load();
    if (clip.video) {
        const size_t reference = zve2e::ffmpegFrameMd5s(file).size();
        ASSERT_GT(reference, 0u);
        EXPECT_GT(static_cast<size_t>(dropped.load()), reference / 2)
            << dropped.load() << " of " << reference << " pictures counted as dropped";
    }
    if (clip.audio) {
        const int channels = capture.channels();
        const int rate = capture.sampleRate();
        ASSERT_GT(channels, 0);
        ASSERT_GT(rate, 0);
        const auto reference = zve2e::ffmpegAudio(
            file, "aformat=sample_fmts=flt:sample_rates=" + std::to_string(rate) +
                      ":channel_layouts=" + (channels == 1 ? "mono" : "stereo"));
        ASSERT_FALSE(reference.empty());
        EXPECT_EQ(zve2e::compareAudio(capture.samples(), reference, channels, 0.002f), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, NoWindowTest,
                         ::testing::Values(NoWindowClip{"SoundOnly", "e2e-seek-audio.m4a", false, true},
                                           NoWindowClip{"SoundAndPictures", "e2e-seek-av.mp4", true, true},
                                           NoWindowClip{"PicturesOnly", "e2e-seek-video.mp4", true, false}),
                         [](const ::testing::TestParamInfo<NoWindowClip>& info) { return info.param.name; });

// A window given in the middle of a play that started without one (the
// host's view did not exist yet): the pictures from then on reach it and
// the play completes.
TEST_F(WindowTest, AWindowGivenDuringAPlayWithoutOneGetsThePictures) {
    const std::string file = zvtest::mediaPath("e2e-seek-av.mp4");
    ZVMediaPlayer::setPlayerMaker(&zve2e::makeRememberedPlayer);
    engine = std::make_unique<ZVVideoEngine>();
    engine->setListener(&listener);
    engine->setIntOption(0, 2);
    engine->setDirectUrl(file.c_str());
    engine->play();
    // Until a picture was dropped for want of a window (or the play ended).
    bool dropped = false;
    while (!dropped && !listener.waitForEnd(5ms)) {
        com::xq::zvm::player::DADuvuda* player = zve2e::rememberedPlayer();
        dropped = player != nullptr && player->getIntValue_l(316, 0) > 0;
    }
    ASSERT_TRUE(dropped) << "no picture dropped before the end: " << ::testing::PrintToString(listener.calls());
    frames.attach(*engine);
    ASSERT_TRUE(listener.waitForEnd(kPlayTimeout));
    const std::string all = ::testing::PrintToString(listener.calls());
    EXPECT_EQ(listener.indexOf("error"), -1) << all;
    EXPECT_EQ(listener.count("completion"), 1u) << all;
    EXPECT_GT(frames.frames(), 0u);
    EXPECT_TRUE(zve2e::inOrder(frames.md5s(), zve2e::ffmpegFrameMd5s(file)));
}

// Counts the frames it is given under its user data's address, whatever that
// user data is (a second callback over the same user data).
std::atomic<int> gCountedFrames{0};

void countFrame(void*, void*, void* pixelBuffer, int, unsigned int, unsigned int, int,
                ondrix::zvvideoengine::ZVVideoFrameReleaseCallback) {
    zvplatform::corevideo::PixelBufferRelease(static_cast<zvplatform::corevideo::PixelBuffer*>(pixelBuffer));
    gCountedFrames.fetch_add(1);
}

// One engine, several items: after stop() (no close()) the host gives the
// next item a window of the same view, size and kind but its own user data,
// or its own callback. Every frame of a play goes to the user data and
// callback given for it, none to an earlier item's.
TEST_F(WindowTest, AReusedEngineDeliversEachPlaysFramesToTheWindowGivenForIt) {
    const std::string file = zvtest::mediaPath("e2e-video-only.mp4");
    const size_t reference = zve2e::ffmpegFrameMd5s(file).size();
    ASSERT_GT(reference, 0u);
    engine = std::make_unique<ZVVideoEngine>();
    engine->setListener(&listener);
    engine->setIntOption(0, 2);
    engine->setIntOption(ondrix::zvvideoengine::ZVVideoEngineOptionPlayType,
                         ondrix::zvvideoengine::ZVVideoEnginePlayTypeOnDemand);
    FrameSink a;
    FrameSink b;
    gCountedFrames.store(0);
    enum Target { kA, kB, kCounter };
    const struct {
        const char* name;
        Target target;
    } kItems[] = {
        {"user data A", kA},
        {"user data B", kB},
        {"user data B, another callback", kCounter},
        {"user data A again", kA},
    };
    for (const auto& item : kItems) {
        SCOPED_TRACE(item.name);
        listener.clear();
        const size_t counts[] = {a.frames(), b.frames(), static_cast<size_t>(gCountedFrames.load())};
        switch (item.target) {
        case kA: a.attach(*engine, 640, 360); break;
        case kB: b.attach(*engine, 640, 360); break;
        case kCounter: engine->setVideoWindow(nullptr, 640, 360, 5, &b, &countFrame); break;
        }
        engine->setDirectUrl(file.c_str());
        engine->play();
        ASSERT_TRUE(listener.waitForEnd(kPlayTimeout));
        zve2e::expectGoodOrder(listener, true);
        engine->stop();
        const size_t after[] = {a.frames(), b.frames(), static_cast<size_t>(gCountedFrames.load())};
        for (int t = kA; t <= kCounter; ++t) {
            if (t == item.target) {
                EXPECT_GT(after[t] - counts[t], reference / 2) << "frames of this play at its window: "
                                                               << after[t] - counts[t] << " of " << reference;
            } else {
                EXPECT_EQ(after[t], counts[t]) << "frames of this play went to window " << t;
            }
        }
    }
}

} // namespace
