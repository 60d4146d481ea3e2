/*
 * Plays short media files through a real engine and compares what comes out with FFmpeg's own
 * decode of the same file. The fixture's listener, frame sink and audio capture fill up on other
 * threads during a play, so a test first waits for an event or a frame count and only then judges
 * order, digests or samples. Options, windows and player makers are put in place before the
 * prepare that is to see them. Tests that look inside the player swap in a recording subclass,
 * which publishes its values through globals at prepare. A second play on one engine clears the
 * listener first, so that old calls cannot satisfy new waits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <thread>
#include <ostream>
#include <string>
#include <vector>

#include "PlaybackHarness.h"
#include "core/utils/AVLogger.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TestMedia.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVOsWrapper.h"
#include "platform/corevideo/PixelBuffer.h"
#include "player/DADuvuda.h"
#include "zvvideoengine/ZVMediaPlayer.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace {

using namespace std::chrono_literals;
using ondrix::zvvideoengine::ZVVideoEngine;
using zve2e::AudioCapture;
using zve2e::FrameSink;
using zve2e::Listener;

using zve2e::expectFramesOf;
using zve2e::expectGoodOrder;
using zve2e::kPlayTimeout;

// TEST_F takes the suite's name from the class, so this gives the plays a name of their own
// without adding to the fixture.
class PlaybackTest : public zve2e::PlayFixture {};

// One row of the clip table. The two flags choose which checks run; a speed of 1.0 means that
// neither setSpeed nor the atempo filter is used.
struct Clip {
    const char* name;
    bool video;
    bool audio;
    float speed;
};

std::ostream& operator<<(std::ostream& out, const Clip& clip) { return out << clip.name << " x" << clip.speed; }

// PlayFixture is already a ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ClipPlaybackTest : public PlaybackTest, public ::testing::WithParamInterface<Clip> {};

TEST_P(ClipPlaybackTest, PlaysToCompletionWithFfmpegsPicturesAndSound) {
    const Clip& clip = GetParam();
    const std::string file = zvtest::mediaPath(clip.name);
    makeEngine();
    // Set before the play starts, so that the whole clip runs at this speed. The duration below is
    // still held to 1850 to 2150 ms at 1.5, so it counts media time and not the shorter time the
    // play takes.
    if (clip.speed != 1.0f) engine->setSpeed(clip.speed);
    playToEnd(file);
    expectGoodOrder(listener, clip.video);
    // Every clip lasts about 2 s.
    EXPECT_NEAR(engine->getDuration(), 2000, 150);
    if (clip.video) {
        expectFramesOf(frames, file);
    } else {
        EXPECT_EQ(frames.frames(), 0u);
    }
    // A clip without sound must leave here, because the assertions below demand a channel count
    // and a rate from the capture.
    if (!clip.audio) return;
    // The reference is made in the format the capture received, not the file's own. Two channels
    // at 44100 give "aformat=sample_fmts=flt:sample_rates=44100:channel_layouts=stereo"; a count
    // other than one or two asks for 5.1.
    const int channels = capture.channels();
    const int rate = capture.sampleRate();
    ASSERT_GT(channels, 0);
    ASSERT_GT(rate, 0);
    // What the graph makes of the stream: the voice's layout and rate, the tempo.
    std::string filter = "aformat=sample_fmts=flt:sample_rates=" + std::to_string(rate) +
                         ":channel_layouts=" + (channels == 1 ? "mono" : channels == 2 ? "stereo" : "5.1");
    // Comes after aformat, so the tempo change works on samples already in the voice's rate and
    // layout. For 1.5 the text added is ",atempo=1.500000".
    if (clip.speed != 1.0f) filter += ",atempo=" + std::to_string(clip.speed);
    const auto reference = zve2e::ffmpegAudio(file, filter);
    ASSERT_FALSE(reference.empty());
    // Sample values are floats, so 0.002 is an absolute difference. Sound that went through a
    // tempo change is allowed 25 times as much.
    const float tolerance = clip.speed != 1.0f ? 0.05f : 0.002f;
    // compareAudio answers text, so comparing it with the empty string puts the first mismatch
    // into the failure message.
    EXPECT_EQ(zve2e::compareAudio(capture.samples(), reference, channels, tolerance), "");
}

// Cases are named by index because GoogleTest wants unique names without '-' or '.', and one file
// appears twice. The 1.5 speed row is case 7; a row inserted before it would shift that number.
INSTANTIATE_TEST_SUITE_P(Clips, ClipPlaybackTest,
                         ::testing::Values(Clip{"h264-aac-2s.mp4", true, true, 1.0f},
                                           Clip{"e2e-stereo-44k.mp4", true, true, 1.0f},
                                           Clip{"e2e-51-48k.mp4", true, true, 1.0f},
                                           Clip{"e2e-stereo-22k.mp4", true, true, 1.0f},
                                           Clip{"e2e-hevc.mkv", true, true, 1.0f},
                                           Clip{"e2e-audio-only.m4a", false, true, 1.0f},
                                           Clip{"e2e-video-only.mp4", true, false, 1.0f},
                                           Clip{"e2e-stereo-44k.mp4", true, true, 1.5f}),
                         [](const ::testing::TestParamInfo<Clip>& info) { return std::to_string(info.index); });


// The server hands out the bytes of the local file, so FFmpeg's decode of that file can serve as
// the reference for the network play.
TEST_F(PlaybackTest, PlaysTheSameFileFromALoopbackHttpServer) {
    const std::string file = zvtest::mediaPath("e2e-stereo-44k.mp4");
    zvtest::LoopbackHttpServer server;
    ASSERT_TRUE(server.listening());
    ASSERT_TRUE(server.setBodyFromFile("/clip.mp4", file, "video/mp4"));
    makeEngine();
    playToEnd(server.url("/clip.mp4"));
    expectGoodOrder(listener, true);
    expectFramesOf(frames, file);
    // Shows that the play really went to the server. It is only a lower bound, so the player may
    // split its reading into several requests.
    EXPECT_GE(server.requestCount(), 1u);
}

// Bad input: one error, no completion, no hang; the same engine then plays a
// good file. A source the demuxer cannot open, a cut or corrupt file, a
// closed port, codecs no decoder opens (two streams: still one error), and
// pictures that never decode, live (the decoder's refusal ends the play) and
// on demand (the play ends without anything presented).
struct BadInput {
    // Either one of the keywords "missing" and "closed-port", which the test turns into an
    // address, or the name of a media file.
    const char* name;
    // Selects the on-demand play type; when false the option is left alone and the play is live.
    bool onDemand;
};

std::ostream& operator<<(std::ostream& out, const BadInput& input) { return out << input.name; }

class BadInputTest : public PlaybackTest, public ::testing::WithParamInterface<BadInput> {};

// The address is read while the server still holds its port and the server is stopped afterwards,
// so the URL names a real loopback port on which it no longer listens.
std::string closedLoopbackUrl() {
    zvtest::LoopbackHttpServer server;
    const std::string url = server.url("/gone.mp4");
    server.stop();
    return url;
}

TEST_P(BadInputTest, ReportsOneErrorAndThenPlaysTheNextFile) {
    // Held as a std::string so that == compares the text; on the bare const char* it would compare
    // pointers.
    const std::string which = GetParam().name;
    std::string url;
    if (which == "missing") {
        url = zvtest::mediaPath("e2e-no-such-file.mp4");
    } else if (which == "closed-port") {
        url = closedLoopbackUrl();
    } else {
        url = zvtest::mediaPath(which);
    }
    makeEngine();
    // Has to come before the play, since the player already holds its play type when it is
    // prepared. It is not set back, so the good file below is played with the same type.
    if (GetParam().onDemand) {
        engine->setIntOption(ondrix::zvvideoengine::ZVVideoEngineOptionPlayType,
                             ondrix::zvvideoengine::ZVVideoEnginePlayTypeOnDemand);
    }
    playToEnd(url);
    const std::string all = ::testing::PrintToString(listener.calls());
    EXPECT_EQ(listener.indexOf("completion"), -1) << all;
    ASSERT_GE(listener.indexOf("error"), 0) << all;
    // No second report of the same failure arrives later.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Counts on a fresh copy of the calls, taken after the pause. rfind with position 0 can match
    // only at the start, so this counts texts that begin with "error ".
    size_t errors = 0;
    for (const auto& c : listener.calls()) errors += c.rfind("error ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(errors, 1u) << ::testing::PrintToString(listener.calls());

    // A new address reaches the player at the next prepare.
    listener.clear();
    // The engine that has just failed is used again without close(), which is what this half of
    // the test is about.
    const std::string good = zvtest::mediaPath("e2e-stereo-44k.mp4");
    engine->setDirectUrl(good.c_str());
    engine->prepare();
    ASSERT_TRUE(listener.waitFor("prepared", kPlayTimeout)) << ::testing::PrintToString(listener.calls());
    engine->play();
    // Waits for completion alone, so a play that ends in an error instead fails here only after
    // the full kPlayTimeout of 120 s.
    ASSERT_TRUE(listener.waitFor("completion", kPlayTimeout)) << ::testing::PrintToString(listener.calls());
    EXPECT_EQ(listener.indexOf("error"), -1) << ::testing::PrintToString(listener.calls());
    EXPECT_GT(frames.frames(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Inputs, BadInputTest,
                         ::testing::Values(BadInput{"missing", false}, BadInput{"e2e-garbage.mp4", false},
                                           BadInput{"e2e-truncated.mp4", false}, BadInput{"closed-port", false},
                                           BadInput{"e2e-cinepak.avi", false}, BadInput{"e2e-undecodable.mp4", false},
                                           BadInput{"e2e-undecodable.mp4", true}),
                         [](const ::testing::TestParamInfo<BadInput>& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "e2e-garbage.mp4" becomes "e2e_garbage_mp4". The suffix keeps the
                             // two rows of e2e-undecodable.mp4 apart, as names must be unique. The
                             // cast is needed because isalnum is undefined for negative char
                             // values.
                             std::string name = info.param.name;
                             for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name + (info.param.onDemand ? "_on_demand" : "");
                         });

// A pixel-buffer window whose callback has no user data cannot show a
// frame: the play ends with the video device's error, not a completion
// without pictures. A good window then plays the next file.
TEST_F(PlaybackTest, AWindowWithoutUserDataEndsThePlayWithTheVideoDeviceError) {
    const std::string file = zvtest::mediaPath("e2e-video-only.mp4");
    makeEngine();
    // Captures nothing, so it converts to the plain function pointer the window takes. Should it
    // be called after all, it releases the buffer it is given.
    auto none = [](void*, void*, void* pixelBuffer, int, unsigned int, unsigned int, int,
                   ondrix::zvvideoengine::ZVVideoFrameReleaseCallback) {
        zvplatform::corevideo::PixelBufferRelease(static_cast<zvplatform::corevideo::PixelBuffer*>(pixelBuffer));
    };
    // Replaces the window that makeEngine attached, which is why the frame sink must still be
    // empty at the end of this play. The null before the callback is the user data.
    engine->setVideoWindow(nullptr, 320, 240, 5, nullptr, none);
    playToEnd(file);
    const std::string all = ::testing::PrintToString(listener.calls());
    EXPECT_EQ(listener.indexOf("completion"), -1) << all;
    EXPECT_EQ(listener.count("error kZVVideoErrorDomainVideoOwnPlayer -499989 "), 1u) << all;
    EXPECT_EQ(frames.frames(), 0u);

    // The close comes before the clear, so calls made while closing do not count towards the next
    // play. No address is set again: prepare() uses the one the engine already has.
    engine->close();
    listener.clear();
    frames.attach(*engine);
    engine->prepare();
    ASSERT_TRUE(listener.waitFor("prepared", kPlayTimeout)) << ::testing::PrintToString(listener.calls());
    engine->play();
    ASSERT_TRUE(listener.waitForEnd(kPlayTimeout));
    expectGoodOrder(listener, true);
    expectFramesOf(frames, file);
}

// No window at all is no failure: a host may play only the sound of a
// file with pictures, or give its window later. The sound plays to the end.
TEST_F(PlaybackTest, APlayWithoutAWindowPlaysItsSoundToTheEnd) {
    const std::string file = zvtest::mediaPath("e2e-stereo-44k.mp4");
    // Built by hand because makeEngine would attach a window.
    engine = std::make_unique<ZVVideoEngine>();
    engine->setListener(&listener);
    engine->setIntOption(0, 2);
    playToEnd(file);
    const std::string all = ::testing::PrintToString(listener.calls());
    EXPECT_EQ(listener.indexOf("error"), -1) << all;
    EXPECT_EQ(listener.count("completion"), 1u) << all;
    // Completion alone could also come from a play that put out nothing; a captured period shows
    // that sound reached the output.
    EXPECT_GT(capture.periods(), 0u);
}

// The host takes its window away in the middle of a play (an empty window
// of another size): the outlet is told through the player's queue, and the
// play goes on to its end.
TEST_F(PlaybackTest, AWindowTakenAwayMidPlayLetsThePlayEnd) {
    const std::string file = zvtest::mediaPath("e2e-seek-av.mp4");
    makeEngine();
    engine->setDirectUrl(file.c_str());
    engine->play();
    // Five delivered frames prove that the window was in use before it goes. Without this wait the
    // test could turn into a play that never had a window.
    ASSERT_TRUE(frames.waitForFrames(5, kPlayTimeout)) << ::testing::PrintToString(listener.calls());
    engine->setVideoWindow(nullptr, 640, 480, 5, nullptr, nullptr);
    ASSERT_TRUE(listener.waitForEnd(kPlayTimeout));
    const std::string all = ::testing::PrintToString(listener.calls());
    EXPECT_EQ(listener.indexOf("error"), -1) << all;
    EXPECT_EQ(listener.count("completion"), 1u) << all;
}

TEST_F(PlaybackTest, PauseAndResumeStillReachCompletion) {
    const std::string file = zvtest::mediaPath("e2e-stereo-44k.mp4");
    makeEngine();
    engine->setDirectUrl(file.c_str());
    engine->play();
    ASSERT_TRUE(frames.waitForFrames(5, kPlayTimeout));
    engine->pause();
    // Resuming before the pause has been reported could leave nothing to resume from, so the test
    // waits for the state call with value 2.
    ASSERT_TRUE(listener.waitFor("playback 2", kPlayTimeout)) << ::testing::PrintToString(listener.calls());
    // Proves that the pause fell inside the clip; after a completion the second play() would not
    // be a resume.
    EXPECT_EQ(listener.indexOf("completion"), -1);
    engine->play();
    ASSERT_TRUE(listener.waitForEnd(kPlayTimeout));
    expectGoodOrder(listener, true);
    // The sink holds the frames from both sides of the pause, so a picture shown again on resuming
    // would fail as a duplicate.
    expectFramesOf(frames, file);
}

TEST_F(PlaybackTest, LoopingPlaysTheClipAgain) {
    const std::string file = zvtest::mediaPath("e2e-video-only.mp4");
    const size_t clipFrames = zve2e::ffmpegFrameMd5s(file).size();
    makeEngine();
    engine->setLoop(true);
    engine->setDirectUrl(file.c_str());
    engine->play();
    // One pass can deliver at most clipFrames, so the five beyond that must come from a repeat.
    // With a clip of 60 frames the wait is for 65; frames dropped on the way only make it longer.
    ASSERT_TRUE(frames.waitForFrames(clipFrames + 5, kPlayTimeout)) << frames.frames();
    // A looping play does not end by itself, so it is stopped here instead of waiting for
    // completion.
    engine->stop();
    EXPECT_EQ(listener.indexOf("error"), -1) << ::testing::PrintToString(listener.calls());
}

TEST_F(PlaybackTest, CloseThenPrepareAndPlayAgain) {
    const std::string file = zvtest::mediaPath("e2e-video-only.mp4");
    makeEngine();
    playToEnd(file);
    expectGoodOrder(listener, true);
    engine->close();
    listener.clear();
    // The sink is not cleared and will hold both plays, whose digests together are no subsequence
    // of one decode. The second play is therefore judged by the growth of this count.
    const size_t before = frames.frames();
    engine->setDirectUrl(file.c_str());
    engine->prepare();
    ASSERT_TRUE(listener.waitFor("prepared", kPlayTimeout)) << ::testing::PrintToString(listener.calls());
    engine->play();
    ASSERT_TRUE(listener.waitForEnd(kPlayTimeout));
    expectGoodOrder(listener, true);
    EXPECT_GT(frames.frames(), before);
}

TEST_F(PlaybackTest, TwoEnginesPlayAtOnce) {
    const std::string a = zvtest::mediaPath("e2e-stereo-44k.mp4");
    const std::string b = zvtest::mediaPath("e2e-hevc.mkv");
    makeEngine();
    // Declared before the second engine, which is given pointers to both. Locals are destroyed in
    // reverse order, so the engine goes first even when an assertion leaves the test early.
    Listener otherListener;
    FrameSink otherFrames;
    auto other = std::make_unique<ZVVideoEngine>();
    other->setListener(&otherListener);
    otherFrames.attach(*other);
    other->setIntOption(0, 2);
    engine->setDirectUrl(a.c_str());
    other->setDirectUrl(b.c_str());
    engine->play();
    other->play();
    ASSERT_TRUE(listener.waitForEnd(kPlayTimeout));
    ASSERT_TRUE(otherListener.waitForEnd(kPlayTimeout));
    expectGoodOrder(listener, true);
    expectGoodOrder(otherListener, true);
    expectFramesOf(frames, a);
    expectFramesOf(otherFrames, b);
    other.reset();
}

// One whole play, run again under ThreadSanitizer.
class PlaybackConcurrencyTest : public PlaybackTest {};

TEST_F(PlaybackConcurrencyTest, OneFullPlay) {
    const std::string file = zvtest::mediaPath("e2e-stereo-44k.mp4");
    // Installed before makeEngine so that it is in place when the engine makes its player.
    ondrix::zvvideoengine::ZVMediaPlayer::setPlayerMaker(&zve2e::makeSingleThreadDecodingPlayer);
    makeEngine();
    playToEnd(file);
    // The maker is shared by all engines and would carry over into later tests. A fatal failure
    // inside playToEnd returns only from that function, so this line is still reached.
    ondrix::zvvideoengine::ZVMediaPlayer::setPlayerMaker(nullptr);
    expectGoodOrder(listener, true);
    expectFramesOf(frames, file);
    EXPECT_GT(capture.periods(), 0u);
}


// The real player, told that nothing waits for the clock and nothing is
// dropped (options 924 and 25239).
com::xq::zvm::player::DADuvuda* makeUnpacedPlayer(void* app, com::xq::zvm::AVOsWrapper* wrapper,
                                                  com::xq::zvm::AVConfig* config) {
    // Both values are set before the engine receives the player, so they already hold at its first
    // prepare.
    com::xq::zvm::player::DADuvuda* player = zve2e::newPlayer(app, wrapper, config);
    player->setIntValue_l(924, 1);
    player->setIntValue_l(25239, 1);
    return player;
}

TEST_F(PlaybackTest, UnpacedPlayDeliversEveryFrameOfFfmpeg) {
    const std::string file = zvtest::mediaPath("e2e-stereo-44k.mp4");
    ondrix::zvvideoengine::ZVMediaPlayer::setPlayerMaker(&makeUnpacedPlayer);
    makeEngine();
    playToEnd(file);
    ondrix::zvvideoengine::ZVMediaPlayer::setPlayerMaker(nullptr);
    expectGoodOrder(listener, true);
    // With nothing dropped the two lists must be equal, which is stricter than expectFramesOf,
    // where frames may be absent.
    EXPECT_EQ(frames.md5s(), zve2e::ffmpegFrameMd5s(file));
}

// Unpaced, the sound goes to a voice that does not pace and runs ahead of
// the pictures: the position never passes the duration, and stands at it
// once the play completed.
TEST_F(PlaybackTest, UnpacedPositionStopsAtTheDuration) {
    using namespace ondrix::zvvideoengine;
    const std::string file = zvtest::mediaPath("e2e-seek-av.mp4");
    makeEngine();
    engine->setIntOption(ZVVideoEngineOptionUnpaced, 1);
    engine->setDirectUrl(file.c_str());
    engine->play();
    int duration = 0;
    int furthest = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPlayTimeout;
    // The 1 ms wait also paces the loop, so the position is sampled about once a millisecond until
    // the play ends.
    while (!listener.waitForEnd(std::chrono::milliseconds(1))) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "neither completion nor error";
        const int position = engine->getCurrentPosition();
        // Asked again until it is positive, because the duration is not known before the file has
        // been opened.
        if (duration <= 0) duration = engine->getDuration();
        // Keeps the highest position seen, so that a brief overshoot is caught even if later
        // samples fall back below the duration.
        furthest = std::max(furthest, position);
    }
    expectGoodOrder(listener, true);
    EXPECT_EQ(frames.md5s(), zve2e::ffmpegFrameMd5s(file));
    const auto reference = zve2e::ffmpegFrames(file);
    ASSERT_FALSE(reference.empty());
    ASSERT_GT(duration, 0);
    EXPECT_GT(furthest, 0);
    // Equality is allowed: with a duration of 2000 a sample of 2000 passes and 2001 fails.
    EXPECT_LE(furthest, duration) << "the last frame's time is " << reference.back().ptsMs;
    EXPECT_EQ(engine->getCurrentPosition(), duration) << "the position at completion";
}

// ---- play type ----

// The real player, recording the play type it holds when the looper
// prepares it (before the medium is opened).
std::atomic<int> gPreparedPlayType{-100};

class PlayTypeRecordingPlayer : public com::xq::zvm::player::DADuvuda {
public:
    using DADuvuda::DADuvuda;
    int prepare() override {
        // Read before the base class runs, so a play type that arrived only while opening would
        // not be seen here.
        gPreparedPlayType.store(getIntValue(25202, -1));
        return DADuvuda::prepare();
    }
};

// The engine sees only a DADuvuda, so the test has no handle on the recording type and reads its
// value from the global.
com::xq::zvm::player::DADuvuda* makePlayTypeRecordingPlayer(void* app, com::xq::zvm::AVOsWrapper* wrapper,
                                                            com::xq::zvm::AVConfig* config) {
    using com::xq::yqbkit::RefPtr;
    return new PlayTypeRecordingPlayer(app, RefPtr<com::xq::zvm::AVOsWrapper>(wrapper), nullptr,
                                       RefPtr<com::xq::zvm::AVConfig>(config), RefPtr<com::xq::zvm::StrConfig>());
}

TEST_F(PlaybackTest, PlayTypeOptionReachesEveryPlayerBeforeItOpens) {
    using namespace ondrix::zvvideoengine;
    const std::string file = zvtest::mediaPath("e2e-video-only.mp4");
    ZVMediaPlayer::setPlayerMaker(&makePlayTypeRecordingPlayer);
    makeEngine();
    // Without the option a play is live.
    playToEnd(file);
    EXPECT_EQ(gPreparedPlayType.load(), ZVVideoEnginePlayTypeLive);
    expectGoodOrder(listener, true);
    // Set between plays, it reaches the next player (a new one after close).
    engine->setIntOption(ZVVideoEngineOptionPlayType, ZVVideoEnginePlayTypeOnDemand);
    // The option is set once, before the loop. The second round shows that the engine keeps it
    // across close() and hands it to yet another player.
    for (int round = 0; round < 2; ++round) {
        engine->close();
        listener.clear();
        // Reset before each prepare, otherwise the value from the previous round could pass for
        // the new player's.
        gPreparedPlayType.store(-100);
        engine->prepare();
        ASSERT_TRUE(listener.waitFor("prepared", kPlayTimeout)) << ::testing::PrintToString(listener.calls());
        EXPECT_EQ(gPreparedPlayType.load(), ZVVideoEnginePlayTypeOnDemand) << round;
        engine->play();
        ASSERT_TRUE(listener.waitForEnd(kPlayTimeout));
        expectGoodOrder(listener, true);
    }
    ZVMediaPlayer::setPlayerMaker(nullptr);
}

// The real player, recording its pacing values and itself when the looper
// prepares it.
struct PacingSeen {
    // Serves only to tell whether two plays used the same player; it is compared and not
    // dereferenced.
    const void* player = nullptr;
    int values[4] = {-100, -100, -100, -100}; // keys 924, 25239, 25075 and the voice, 214
};
// A mutex and not an atomic, because the pointer and the four values must be read as one
// consistent set.
std::mutex gPacingMutex;
PacingSeen gPacing;

class PacingRecordingPlayer : public com::xq::zvm::player::DADuvuda {
public:
    using DADuvuda::DADuvuda;
    int prepare() override {
        PacingSeen seen;
        seen.player = this;
        // The order here is the order of PacingSeen::values, on which the test relies when it
        // compares the first three or all four.
        const int keys[4] = {924, 25239, 25075, 214};
        for (int i = 0; i < 4; ++i) seen.values[i] = getIntValue_l(keys[i], -1);
        {
            // Held only for the copy and released before the base prepare, so a reader never waits
            // for a file to open.
            std::lock_guard<std::mutex> lock(gPacingMutex);
            gPacing = seen;
        }
        return DADuvuda::prepare();
    }
};

com::xq::zvm::player::DADuvuda* makePacingRecordingPlayer(void* app, com::xq::zvm::AVOsWrapper* wrapper,
                                                          com::xq::zvm::AVConfig* config) {
    using com::xq::yqbkit::RefPtr;
    return new PacingRecordingPlayer(app, RefPtr<com::xq::zvm::AVOsWrapper>(wrapper), nullptr,
                                     RefPtr<com::xq::zvm::AVConfig>(config), RefPtr<com::xq::zvm::StrConfig>());
}

// Unpaced play set on and off between plays of one kept player: off gives
// back the pacing and the voice the player had.
TEST_F(PlaybackTest, UnpacedOptionTurnsOffOnTheKeptPlayer) {
    using namespace ondrix::zvvideoengine;
    const std::string file = zvtest::mediaPath("e2e-video-only.mp4");
    ZVMediaPlayer::setPlayerMaker(&makePacingRecordingPlayer);
    makeEngine();
    const auto seen = [] {
        std::lock_guard<std::mutex> lock(gPacingMutex);
        return gPacing;
    };
    playToEnd(file);
    // The baseline, taken from a play in which the unpaced option was never touched.
    const PacingSeen paced = seen();
    ASSERT_NE(paced.player, nullptr);
    // Prepares again without close(), which is what keeps the player. An ASSERT in here leaves
    // only the lambda, not the test.
    const auto playAgain = [&](int unpaced) {
        engine->setIntOption(ZVVideoEngineOptionUnpaced, unpaced);
        listener.clear();
        engine->prepare();
        ASSERT_TRUE(listener.waitFor("prepared", kPlayTimeout)) << ::testing::PrintToString(listener.calls());
        engine->play();
        ASSERT_TRUE(listener.waitForEnd(kPlayTimeout));
        expectGoodOrder(listener, true);
    };
    playAgain(1);
    PacingSeen now = seen();
    EXPECT_EQ(now.player, paced.player) << "the player is kept between plays";
    // Only the three pacing keys are compared; the fourth value, the voice, is left out while
    // unpaced play is on.
    EXPECT_EQ(std::vector<int>(now.values, now.values + 3), (std::vector<int>{1, 1, 0}));
    playAgain(0);
    now = seen();
    // Needed for the next check to mean anything: a new player would show its initial values
    // without having given anything back.
    EXPECT_EQ(now.player, paced.player);
    EXPECT_EQ(std::vector<int>(now.values, now.values + 4),
              std::vector<int>(paced.values, paced.values + 4))
        << "the pacing and the voice before unpaced play";
    ZVMediaPlayer::setPlayerMaker(nullptr);
}

// A first audio packet that the decoder refuses: on demand, the pictures
// play to the end and the play completes.
TEST_F(PlaybackTest, OnDemandPlayOfACorruptFirstAudioPacketShowsEveryPicture) {
    using namespace ondrix::zvvideoengine;
    const std::string file = zvtest::mediaPath("e2e-ac3-bad-first.avi");
    makeEngine();
    // Set before playToEnd, because this outcome is expected of an on-demand play.
    engine->setIntOption(ZVVideoEngineOptionPlayType, ZVVideoEnginePlayTypeOnDemand);
    playToEnd(file);
    expectGoodOrder(listener, true);
    expectFramesOf(frames, file);
    // The refused first packet must not silence the whole play: some sound still has to reach the
    // output.
    EXPECT_GT(capture.periods(), 0u);
}

} // namespace
