// A qash manifest played by the engine: the ladder from the loopback
// server, switched at segment boundaries by a scripted bitrate strategy,
// every frame compared with FFmpeg's decode of the rendition current at its
// time.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "PlaybackHarness.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVOsWrapper.h"
#include "player/AVAbrTables.h"
#include "player/DADuvuda.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TestMedia.h"
#include "tests/support/qash_ladder/QashLadder.h"
#include "zvvideoengine/ZVMediaPlayer.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace {

using namespace std::chrono_literals;
using ondrix::zvvideoengine::ZVVideoEngine;
using zve2e::AudioCapture;
using zve2e::FrameSink;
using zve2e::Listener;

constexpr auto kPlayTimeout = 180s;

// The bitrate strategy the player asks at every video segment boundary:
// answers in order, then "no change".
class ScriptedStrategy : public com::xq::zvm::player::AbrStrategy {
public:
    void probeBitrateByJsonParams(const Json::Value& in, Json::Value& out) override {
        std::lock_guard<std::mutex> lock(mMutex);
        asked.push_back(in);
        out["bitrate"] = asked.size() <= answers.size() ? answers[asked.size() - 1] : -1;
    }
    std::vector<int> answers;
    std::vector<Json::Value> asked;
    std::mutex mMutex;
};

ScriptedStrategy gStrategy;
bool gSingleThread = false;

// The real player with the scripted strategy, unpaced (nothing waits for
// the clock, nothing is dropped) so that every frame arrives.
com::xq::zvm::player::DADuvuda* makeQashPlayer(void* app, com::xq::zvm::AVOsWrapper* wrapper,
                                               com::xq::zvm::AVConfig* config) {
    using com::xq::yqbkit::RefPtr;
    com::xq::zvm::player::DADuvuda* player =
        gSingleThread ? zve2e::makeSingleThreadDecodingPlayer(app, wrapper, config)
                      : new com::xq::zvm::player::DADuvuda(app, RefPtr<com::xq::zvm::AVOsWrapper>(wrapper), nullptr,
                                                           RefPtr<com::xq::zvm::AVConfig>(config),
                                                           RefPtr<com::xq::zvm::StrConfig>());
    player->setIntValue_l(924, 1);
    player->setIntValue_l(25239, 1);
    player->setIntValue_l(327, 1);   // adaptive playback on
    player->setIntValue_l(25202, 1); // on-demand play: the demuxer gets the bitrate table
    player->setPtrValue(507, reinterpret_cast<long>(&gStrategy));
    return player;
}

class QashPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        ladder = zvtest::qash::ladder();
        if (ladder.empty()) GTEST_SKIP() << "test media missing";
        ASSERT_TRUE(server.listening());
        for (const auto& r : ladder) server.setBody("/" + r.name, r.bytes, "video/mp4");
        capture.install();
        ondrix::zvvideoengine::ZVMediaPlayer::setPlayerMaker(&makeQashPlayer);
        engine = std::make_unique<ZVVideoEngine>();
        engine->setListener(&listener);
        frames.attach(*engine);
        engine->setIntOption(0, 2);
    }
    void TearDown() override {
        engine.reset();
        ondrix::zvvideoengine::ZVMediaPlayer::setPlayerMaker(nullptr);
        AudioCapture::uninstall();
        gSingleThread = false;
    }
    std::string manifestUrl() {
        return "mem://qash" + zvtest::qash::manifestFormat1(ladder, [this](const zvtest::qash::Rendition& r) {
                   return server.url("/" + r.name);
               });
    }
    void playToEnd() {
        engine->setDirectUrl(manifestUrl().c_str());
        engine->play();
        ASSERT_TRUE(listener.waitForEnd(kPlayTimeout)) << "neither completion nor error";
        const std::string all = ::testing::PrintToString(listener.calls());
        EXPECT_EQ(listener.indexOf("error"), -1) << all;
        EXPECT_EQ(listener.count("completion"), 1u) << all;
    }
    zvtest::LoopbackHttpServer server;
    std::vector<zvtest::qash::Rendition> ladder;
    Listener listener;
    FrameSink frames;
    AudioCapture capture;
    std::unique_ptr<ZVVideoEngine> engine;
};

TEST_F(QashPlayback, PlaysTheManifestToItsEndWithTheRenditionsFrames) {
    // The strategy keeps the first choice: every frame is the 300k rendition's.
    gStrategy.asked.clear();
    gStrategy.answers = {};
    playToEnd();
    const auto expected = zve2e::ffmpegFrameMd5s(zvtest::mediaPath("qash-v300.mp4"));
    ASSERT_EQ(expected.size(), 200u);
    EXPECT_FALSE(frames.sawOtherFormat());
    EXPECT_EQ(frames.md5s(), expected);
    EXPECT_GT(capture.periods(), 0u);
    // Only the chosen renditions were read.
    for (const auto& q : server.requests()) {
        EXPECT_TRUE(q.path == "/qash-v300.mp4" || q.path == "/qash-a64.mp4") << q.path;
    }
}

// The same play, run again under ThreadSanitizer.
class QashPlaybackConcurrency : public QashPlayback {};

TEST_F(QashPlaybackConcurrency, OneFullPlay) {
    gSingleThread = true;
    gStrategy.asked.clear();
    gStrategy.answers = {};
    playToEnd();
    EXPECT_EQ(frames.md5s(), zve2e::ffmpegFrameMd5s(zvtest::mediaPath("qash-v300.mp4")));
}

} // namespace
