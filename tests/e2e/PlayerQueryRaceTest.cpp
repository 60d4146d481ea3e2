// Value queries from another thread while the real player builds and tears
// down its pipeline: the player's module holders are set and cleared by its
// looper, and every query reaches a module through them (as the reader's
// bitrate probe and the host do). Meant for ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "PlaybackHarness.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/Strong.h"
#include "player/DADuvuda.h"
#include "tests/support/TestMedia.h"
#include "zvvideoengine/ZVMediaPlayer.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace {

using namespace std::chrono_literals;
using com::xq::zvm::Strong;
using com::xq::zvm::player::DADuvuda;
using ondrix::zvvideoengine::ZVVideoEngine;

constexpr auto kTimeout = 120s;
constexpr int kCycles = 3;

// The player the engine made last, kept referenced for the query thread.
std::mutex gPlayerMutex;
Strong<DADuvuda> gPlayer;

DADuvuda* makeWatchedPlayer(void* app, com::xq::zvm::AVOsWrapper* wrapper, com::xq::zvm::AVConfig* config) {
    DADuvuda* player = zve2e::makeSingleThreadDecodingPlayer(app, wrapper, config);
    std::lock_guard<std::mutex> lock(gPlayerMutex);
    gPlayer = Strong<DADuvuda>(player);
    return player;
}

Strong<DADuvuda> watchedPlayer() {
    std::lock_guard<std::mutex> lock(gPlayerMutex);
    return gPlayer;
}

// One round of queries, each reaching another module holder: the reader,
// both decoders, the base player, the audio graph, both outlets and the
// side stages. Answers the video width the reader gave (-1: none yet).
int queryEveryModule(DADuvuda& p) {
    for (int key : {6, 7, 37, 38, 57, 126, 131, 144, 360, 1076, 1142, 1184, 207}) p.getIntValue(key, -1);
    for (int key : {44, 46, 47, 315, 434, 470, 479 | (1 << 16), 482, 806, 887, 1064, 463}) {
        p.getInt64Value(key, 0);
    }
    // (The reader's pointer keys hand out its own fields, which its thread
    // replaces: not asked here.)
    for (int key : {515, 539, 867, 1134, 1146}) p.getPtrValue(key);
    float real = 0.0f;
    for (int key : {149, 299, 314}) p.getValue(key, &real, sizeof(real));
    p.getVideoType(-1);
    p.getCodecId(0);
    p.getNetworkDownloadSize();
    int64_t info[4];
    p.GetPlayerInfo(0, 0, info);
    p.getIntValue_l(126, -1);
    p.getInt64Value_l(434, 0);
    p.getPtrValue_l(867);
    p.getValue_l(299, &real, sizeof(real));
    p.getCurrentPosition_l();
    p.getVideoHeight_l();
    return p.getVideoWidth_l();
}

TEST(PlayerQueryConcurrency, QueriesRaceThePipelineSetUpAndTeardown) {
    const std::string file = zvtest::mediaPath("e2e-stereo-44k.mp4");
    ondrix::zvvideoengine::ZVMediaPlayer::setPlayerMaker(&makeWatchedPlayer);
    zve2e::Listener listener;
    auto engine = std::make_unique<ZVVideoEngine>();
    engine->setListener(&listener);
    engine->setIntOption(0, 2);

    std::atomic<bool> stop{false};
    // The player whose reader last answered the width 320 to the query thread.
    std::atomic<DADuvuda*> sized{nullptr};
    std::atomic<long> rounds{0};
    std::thread queries([&] {
        while (!stop.load()) {
            const Strong<DADuvuda> player = watchedPlayer();
            if (!player) {
                std::this_thread::yield();
                continue;
            }
            const int width = queryEveryModule(*player);
            if (width == 320) sized.store(player.get());
            rounds.fetch_add(1);
        }
    });

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        listener.clear();
        engine->setDirectUrl(file.c_str());
        engine->prepare();
        const bool prepared = listener.waitFor("prepared", kTimeout);
        EXPECT_TRUE(prepared) << ::testing::PrintToString(listener.calls());
        // The pipeline stands: the reader answers the picture size, also to
        // the query thread before the teardown begins.
        if (prepared) {
            const Strong<DADuvuda> player = watchedPlayer();
            ASSERT_TRUE(player);
            EXPECT_EQ(player->getVideoWidth_l(), 320);
            const auto until = std::chrono::steady_clock::now() + kTimeout;
            while (sized.load() != player.get() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(5ms);
            }
            EXPECT_EQ(sized.load(), player.get());
        }
        engine->close();
        EXPECT_EQ(listener.indexOf("error"), -1) << ::testing::PrintToString(listener.calls());
    }
    stop.store(true);
    queries.join();
    engine.reset();
    ondrix::zvvideoengine::ZVMediaPlayer::setPlayerMaker(nullptr);
    {
        std::lock_guard<std::mutex> lock(gPlayerMutex);
        gPlayer.drop();
    }
    EXPECT_GT(rounds.load(), 0);
}

} // namespace
