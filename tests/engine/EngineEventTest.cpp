// The engine's plays as events: the engine over a scripted player, its
// logger enabled, events going to a recording uploader.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../player/PlaybackFakes.h"
#include "EngineTestLog.h"
#include "EventTestSupport.h"
#include "loader/AVMDLDataLoader.h"
#include "logger/ZVVideoEventUploadManager.h"
#include "zvvideoengine/ZVMediaPlayer.h"
#include "zvvideoengine/ZVVideoEngine.h"
#include "zvvideoengine/ZVVideoEngineOpaque.h"
#include "zvvideoengine/ZVVideoPlayerListener.h"

namespace {

using namespace ondrix::zvvideoengine;
using com::xq::yqbkit::RefPtr;
using com::xq::zvm::dizozevaver::AVMDLDataLoader;
using zvtest::drainPool;
using zvtest::EngineLogCapture;
using zvtest::RecordingUploader;

// A plain function, as setPlayerMaker takes its address. The raw pointers are wrapped in RefPtrs
// for the scripted player, and the caller receives the new player as a bare pointer.
com::xq::zvm::player::DADuvuda* makePlayer(void* app, com::xq::zvm::AVOsWrapper* wrapper,
                                           com::xq::zvm::AVConfig* config) {
    return new zvtest::PlaybackPlayer(app, RefPtr<com::xq::zvm::AVOsWrapper>(wrapper),
                                      RefPtr<com::xq::zvm::AVConfig>(config));
}

// Set as the shared loader, it keeps the engine from starting a real one; its protocol handles are
// null.
class IdleLoader : public AVMDLDataLoader {
public:
    void start() override {}
    void close() override {}
    std::pair<void*, void*> getMdlProtocolHandle() override { return {nullptr, nullptr}; }
};

// Counts position updates: the marker that a notification went through.
class MarkerListener : public IZVVideoEngineListener {
public:
    void notifyPlaybackState(ZVVideoEngine*, int) override {}
    void notifyLoadState(ZVVideoEngine*, int) override {}
    void notifyVideoSize(ZVVideoEngine*, int, int) override {}
    void notifyBufferingProgress(ZVVideoEngine*, int) override {}
    void notifyWillPrepare(ZVVideoEngine*) override {}
    void notifyPrepared(ZVVideoEngine*) override {}
    void notifyRenderStart(ZVVideoEngine*) override {}
    void notifyReadyToPlay(ZVVideoEngine*) override {}
    void notifySeekStart(ZVVideoEngine*) override {}
    void notifySeekComplete(ZVVideoEngine*, bool) override {}
    void notifyRenderSeekComplete(ZVVideoEngine*, bool) override {}
    void notifyCompletion(ZVVideoEngine*) override {}
    void notifyError(ZVVideoEngine*, const char*, int, const char*) override {}
    void notifyBufferingStart(ZVVideoEngine*, int) override {}
    void notifyBufferingEnd(ZVVideoEngine*, int) override {}
    void notifyFirstAVSyncFrame(ZVVideoEngine*) override {}
    // Keeps just the latest position. That is enough for inject, whose marker is the last notice
    // of its batch and differs from every earlier marker.
    void notifyPositionUpdate(ZVVideoEngine*, int ms) override { last.store(ms); }
    void notifyPlayerPaused(ZVVideoEngine*) override {}
    std::atomic<int> last{0};
};

// The static list owns the uploaders until the process ends, so an event that arrives after its
// test still finds a living object. Growth of the vector moves the unique_ptrs, not the uploaders,
// and the returned pointers stay valid.
RecordingUploader* keptUploader() {
    static std::vector<std::unique_ptr<RecordingUploader>> all; // outlive late events
    all.push_back(std::make_unique<RecordingUploader>());
    return all.back().get();
}

class EngineEventConcurrency : public ::testing::Test {
protected:
    // The player maker and the loader are in place before the engine is made, so that it meets the
    // fakes from its first call on.
    void SetUp() override {
        EngineLogCapture::install();
        ZVMediaPlayer::setPlayerMaker(&makePlayer);
        AVMDLDataLoader::setShareInstanceForTesting(&loader);
        engine = std::make_unique<ZVVideoEngine>();
        engine->setListener(&listener);
        engine->setEnableEventLogger(true);
        uploader = keptUploader();
        ZVVideoEventUploadManager::getInstance()->setUploadByEngine(false);
        ZVVideoEventUploadManager::getInstance()->setUploader(uploader);
    }
    void TearDown() override {
        // The engine goes first, then the pool is drained: an event sent by the teardown still
        // finds the uploader set. Only after that are the uploader, the maker and the loader taken
        // away.
        engine.reset();
        EXPECT_TRUE(drainPool());
        ZVVideoEventUploadManager::getInstance()->setUploader(nullptr);
        ZVMediaPlayer::setPlayerMaker(nullptr);
        AVMDLDataLoader::setShareInstanceForTesting(nullptr);
    }

    // Player notifications from a thread of their own; returns once they
    // went through the engine looper.
    void inject(std::vector<std::pair<int, int>> notices) {
        ZVVideoPlayerListener* bridge = engine->opaque()->playerListener();
        ASSERT_NE(bridge, nullptr);
        // The counter makes each marker new: the first is 900001, the next 900002. With a repeated
        // number the wait below could end on the marker of an earlier batch.
        const int marker = ++mMarker + 900000;
        // Code 14 is the position update. Placed last, it reaches the listener after the notices
        // before it.
        notices.emplace_back(14, marker);
        std::thread player([&] {
            for (const auto& n : notices) bridge->onInfo(n.first, n.second, 0, "");
        });
        // The lambda holds references to locals of this call, so the thread has to end before
        // inject returns.
        player.join();
        ASSERT_TRUE(zvtest::waitUntil([&] { return listener.last.load() == marker; }));
    }
    // The play events so far, in the order of the plays.
    std::vector<Json::Value> plays() {
        // Events are handed over on the pool; without the drain a play that has just ended could
        // still be absent from the list.
        EXPECT_TRUE(drainPool());
        std::vector<Json::Value> out;
        for (const auto& e : uploader->events()) {
            if (e.name == "videoplayerpc_oneplay") out.push_back(e.json);
        }
        return out;
    }

    // Loader and listener are declared before the engine, which uses them by pointer, so they also
    // outlive it by the order of destruction.
    IdleLoader loader;
    MarkerListener listener;
    std::unique_ptr<ZVVideoEngine> engine;
    RecordingUploader* uploader = nullptr;
    int mMarker = 0;
};

TEST_F(EngineEventConcurrency, EachPlayBecomesOneEventWithHowItEnded) {
    // The query carries a secret on purpose: the event may show the address only up to the
    // question mark, as the initial_url check expects.
    engine->setDirectUrl("http://127.0.0.1:1/clip.mp4?token=SECRET");
    engine->setTag("tagX");

    // 1: stopped after its first frame.
    engine->play();
    // Code 20 packs the size into one number, height in the upper 16 bits and width in the lower:
    // (240 << 16) | 320 is 15728960, read back as 320x240. Code 24 opens an out-of-sync span that
    // no code 25 closes, so the stop has to end it.
    inject({{5, 0}, {20, (240 << 16) | 320}, {24, 100}});
    engine->stop();
    ASSERT_EQ(plays().size(), 1u);

    // 2: completed.
    engine->play();
    // Completion (code 9) ends the play and sends its event without a host call.
    inject({{5, 0}, {9, 0}});
    ASSERT_EQ(plays().size(), 2u);

    // 3: closed before its first frame.
    engine->play();
    engine->close();
    ASSERT_EQ(plays().size(), 3u);

    // 4: ended by the player's error.
    engine->play();
    // Code 0 is the player's error and its value the error code, found again as errc.
    inject({{5, 0}, {0, -5}});
    const auto all = plays();
    ASSERT_EQ(all.size(), 4u);

    // One value per ending, in the order of the plays: 0 stopped after the first frame, 3
    // completed, 1 closed before the first frame, 4 ended by an error.
    const int lvMethods[] = {0, 3, 1, 4};
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        const Json::Value& json = all[i];
        EXPECT_EQ(json["lv_method"].asInt(), lvMethods[i]);
        EXPECT_EQ(json["initial_url"].asString(), "http://127.0.0.1:1/clip.mp4?...");
        EXPECT_TRUE(json.isMember("pt"));
        EXPECT_TRUE(json.isMember("ps_t"));
        EXPECT_EQ(json["tag"].asString(), "tagX");
        EXPECT_EQ(json["hw"].asInt(), 0);
        // Only the third play (index 2) ended with no frame shown: it alone has lt, and it lacks
        // et and vt, which the three others carry.
        EXPECT_EQ(json.isMember("lt"), i == 2);
        EXPECT_EQ(json.isMember("et"), i != 2);
        EXPECT_EQ(json.isMember("vt"), i != 2);
        EXPECT_EQ(json.isMember("video_device_start_t"), i == 0); // times frozen after the first frame
        EXPECT_EQ(json["br"].asInt(), 0);                         // the engine's own errors
        EXPECT_NE(json.toStyledString().find("\"trace_id\""), std::string::npos);
    }
    EXPECT_EQ(all[0]["width"].asInt(), 320);
    EXPECT_EQ(all[0]["height"].asInt(), 240);
    EXPECT_EQ(all[0]["av_outsync_count"].asInt(), 0); // ended at once by the stop
    EXPECT_EQ(all[1]["finish"].asInt(), 1);
    EXPECT_EQ(all[3]["errc"].asInt(), -5);
    EXPECT_EQ(all[3]["errt"].asInt(), ERROR_TYPE_CDN);
    // A missing member of a const value reads as null, so this also fails if neither play has a
    // trace id.
    EXPECT_NE(all[0]["trace_id"], all[1]["trace_id"]);
}

TEST_F(EngineEventConcurrency, AStopBeforePrepareOrWithTheLoggerOffSendsNothing) {
    // Nothing was prepared yet, so there is no play to report.
    engine->stop();
    engine->close();
    EXPECT_TRUE(plays().empty());
    engine->setEnableEventLogger(false);
    ZVVideoEventUploadManager::getInstance()->setUploadByEngine(false);
    engine->setDirectUrl("http://127.0.0.1:1/clip.mp4");
    engine->play();
    // Waits until the first frame went through the looper; the stop then ends a play that was
    // really under way, and still no event may come.
    inject({{5, 0}});
    engine->stop();
    EXPECT_TRUE(plays().empty());
}

TEST_F(EngineEventConcurrency, HostCallsAndNotificationsOnSeveralThreads) {
    engine->setDirectUrl("http://127.0.0.1:1/clip.mp4");
    std::atomic<bool> done{false};
    // Sets options without pause while the main thread plays, stops and closes, so that setters
    // and event building overlap.
    std::thread options([&] {
        while (!done.load()) {
            engine->setTag("t");
            engine->setLoop(true);
            engine->setLoop(false);
            engine->setSubTag("s");
        }
    });
    for (int i = 0; i < 20; ++i) {
        engine->play();
        // A first frame, an out-of-sync span opened and closed, and a 2x2 size. The prepared
        // notice (code 1) is not among them: after it, a close followed by play alone does
        // nothing, and the next round would bring no event.
        inject({{5, 0}, {24, 1}, {25, 2}, {20, (2 << 16) | 2}});
        // Both ways end the play, so the 20 rounds must give exactly 20 events.
        if (i % 2 == 0) engine->stop();
        else engine->close();
    }
    done.store(true);
    options.join();
    EXPECT_EQ(plays().size(), 20u);
}

} // namespace
