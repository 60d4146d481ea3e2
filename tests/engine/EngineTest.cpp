/*
 * Drives the engine through its host calls and through player notifications, and checks what
 * reaches the player, the loader and the listener, in which order and on which thread. The fixture
 * installs a player maker and a counting loader before it makes the engine. Notifications enter
 * through the engine's bridge on a thread of their own, pass its looper and end in a recording
 * listener; a marker sent last tells when a batch has arrived. Further tests cover the plain
 * records, the option store and the play clock, and the last ones mix threads and teardown.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../player/PlaybackFakes.h"
#include "EngineTestLog.h"
#include "base/EngineAppInfo.h"
#include "loader/AVMDLDataLoader.h"
#include "player/AVAbrTables.h"
#include "zvvideoengine/ZVMediaPlayer.h"
#include "zvvideoengine/ZVVideoConfigCenter.h"
#include "zvvideoengine/ZVVideoEngine.h"
#include "zvvideoengine/ZVVideoEngineOpaque.h"

namespace {

using namespace ondrix::zvvideoengine;
using com::xq::yqbkit::RefPtr;
using com::xq::zvm::dizozevaver::AVMDLDataLoader;
using ondrix::player::ClientOpaque;
using zvtest::EngineLogCapture;
using zvtest::fmt;
using zvtest::PlaybackPlayer;
using zvtest::waitUntil;

// ---- fakes ----

// The engine's player: the playback player recording the option keys that
// reach it (of the keys the tests set).
class EnginePlayer : public PlaybackPlayer {
public:
    using PlaybackPlayer::PlaybackPlayer;
    // Only the watched keys are logged, since tests compare the whole log; any other option the
    // engine sets would break those lists. Every key still goes on to the playback player.
    int setIntValue(int key, int value) override {
        static const std::set<int> kWatched = {981, 25237, 598, 554, 25002};
        if (kWatched.count(key) != 0) log.add(fmt("set %d=%d", key, value));
        return PlaybackPlayer::setIntValue(key, value);
    }
};

// The latest player made, not owned here. Tests read it after prepare or play and use it while the
// engine still has its media player.
std::atomic<EnginePlayer*> gPlayer{nullptr};
// Tells whether a new player was made, which the pointer alone cannot: a new object may get the
// address of an old one.
std::atomic<int> gPlayersMade{0};
std::mutex gWrapperMutex;
// A counted reference, so the wrapper of the last player stays alive even after its engine is
// gone.
RefPtr<com::xq::zvm::AVOsWrapper> gWrapper;

com::xq::zvm::player::DADuvuda* makeEnginePlayer(void* app, com::xq::zvm::AVOsWrapper* wrapper,
                                                 com::xq::zvm::AVConfig* config) {
    auto* p = new EnginePlayer(app, RefPtr<com::xq::zvm::AVOsWrapper>(wrapper),
                               RefPtr<com::xq::zvm::AVConfig>(config));
    gPlayer.store(p);
    gPlayersMade.fetch_add(1);
    std::lock_guard<std::mutex> lock(gWrapperMutex);
    gWrapper = RefPtr<com::xq::zvm::AVOsWrapper>(wrapper);
    return p;
}

// Copies the reference under the lock, so the caller holds one of its own whatever the maker
// stores next.
RefPtr<com::xq::zvm::AVOsWrapper> lastWrapper() {
    std::lock_guard<std::mutex> lock(gWrapperMutex);
    return gWrapper;
}

// A loader facade that counts what the engine asks of it.
class CountingLoader : public AVMDLDataLoader {
public:
    // Only counted, so a test can tell an engine that merely asks for the protocol handles from
    // one that starts the loader.
    void start() override { starts.fetch_add(1); }
    void close() override { closes.fetch_add(1); }
    std::pair<void*, void*> getMdlProtocolHandle() override {
        handles.fetch_add(1);
        return {nullptr, nullptr};
    }
    std::atomic<int> starts{0};
    std::atomic<int> closes{0};
    std::atomic<int> handles{0};
};

// Records every listener call as text, with the thread it came on.
class RecordingListener : public IZVVideoEngineListener {
public:
    struct Call {
        std::string text;
        std::thread::id thread;
    };

    void notifyPlaybackState(ZVVideoEngine* e, int s) override { add(e, fmt("playback %d", s)); }
    void notifyLoadState(ZVVideoEngine* e, int s) override { add(e, fmt("load %d", s)); }
    void notifyVideoSize(ZVVideoEngine* e, int w, int h) override { add(e, fmt("size %dx%d", w, h)); }
    void notifyBufferingProgress(ZVVideoEngine* e, int v) override { add(e, fmt("progress %d", v)); }
    void notifyWillPrepare(ZVVideoEngine* e) override { add(e, "willPrepare"); }
    void notifyPrepared(ZVVideoEngine* e) override {
        add(e, "prepared");
        // Runs after the call was recorded and with the listener's mutex free again, so the
        // callback may make the engine notify once more on the same thread.
        if (onPrepared) onPrepared(e);
    }
    void notifyRenderStart(ZVVideoEngine* e) override { add(e, "renderStart"); }
    void notifyReadyToPlay(ZVVideoEngine* e) override { add(e, "ready"); }
    void notifySeekStart(ZVVideoEngine* e) override { add(e, "seekStart"); }
    void notifySeekComplete(ZVVideoEngine* e, bool ok) override { add(e, fmt("seekComplete %d", ok ? 1 : 0)); }
    void notifyRenderSeekComplete(ZVVideoEngine* e, bool c) override { add(e, fmt("renderSeekComplete %d", c)); }
    void notifyCompletion(ZVVideoEngine* e) override { add(e, "completion"); }
    void notifyError(ZVVideoEngine* e, const char* domain, int code, const char* description) override {
        add(e, std::string("error ") + domain + fmt(" %d '", code) + description + "'");
    }
    void notifyBufferingStart(ZVVideoEngine* e, int v) override { add(e, fmt("bufferingStart %d", v)); }
    void notifyBufferingEnd(ZVVideoEngine* e, int v) override { add(e, fmt("bufferingEnd %d", v)); }
    void notifyFirstAVSyncFrame(ZVVideoEngine* e) override { add(e, "firstAVSync"); }
    void notifyPositionUpdate(ZVVideoEngine* e, int ms) override {
        add(e, fmt("position %d", ms));
        // Raised after the call is stored, so a count seen here stands for calls already in the
        // list.
        positions.fetch_add(1);
    }
    void notifyPlayerPaused(ZVVideoEngine* e) override { add(e, "paused"); }

    // Hands out a copy, so tests walk the calls without holding the lock while other threads keep
    // adding.
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& c : calls()) out.push_back(c.text);
        return out;
    }
    bool has(const std::string& text) {
        for (const auto& c : calls()) {
            if (c.text == text) return true;
        }
        return false;
    }
    size_t count(const std::string& text) {
        size_t n = 0;
        for (const auto& c : calls()) n += c.text == text ? 1 : 0;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.clear();
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls.size();
    }

    // Not guarded by the mutex: set it before the notifications start.
    std::function<void(ZVVideoEngine*)> onPrepared;
    std::atomic<int> positions{0};
    // While this is null the engine argument is not checked. Afterwards each call naming another
    // engine raises wrongEngine, which TearDown expects to be 0.
    std::atomic<ZVVideoEngine*> expectedEngine{nullptr};
    std::atomic<int> wrongEngine{0};

private:
    // Called on host threads as well as on the looper, hence the lock and the thread id kept with
    // each text.
    void add(ZVVideoEngine* e, std::string text) {
        if (expectedEngine.load() != nullptr && e != expectedEngine.load()) wrongEngine.fetch_add(1);
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(Call{std::move(text), std::this_thread::get_id()});
    }
    std::mutex mMutex;
    std::vector<Call> mCalls;
};

class EngineConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        EngineLogCapture::install();
        ZVMediaPlayer::setPlayerMaker(&makeEnginePlayer);
        AVMDLDataLoader::setShareInstanceForTesting(&loader);
        // The loader is closed when the last engine goes, so an engine left over from another test
        // would upset the counts.
        ASSERT_EQ(ZVVideoEngineOpaque::liveEngineCount(), 0);
        engine = std::make_unique<ZVVideoEngine>();
        // Stored before the listener is set, so that even the first call is checked against the
        // right engine.
        listener.expectedEngine.store(engine.get());
        engine->setListener(&listener);
    }
    void TearDown() override {
        // The engine goes while the counting loader is still set, because the last engine to go
        // closes the shared loader.
        engine.reset();
        AVMDLDataLoader::setShareInstanceForTesting(nullptr);
        EXPECT_EQ(listener.wrongEngine.load(), 0);
    }

    ZVVideoEngineOpaque* opaque() { return engine->opaque(); }

    // A player notification as the client delivers it, from a thread of its
    // own; returns once everything posted before it reached the listener.
    void inject(std::vector<std::pair<int, int>> notices) {
        ZVVideoPlayerListener* bridge = opaque()->playerListener();
        ASSERT_NE(bridge, nullptr);
        // Markers begin at 900001 and rise by one, so no wait can end on the marker of an earlier
        // batch.
        const int marker = ++mMarker + 900000;
        notices.emplace_back(14, marker);
        std::thread player([&] {
            for (const auto& n : notices) bridge->onInfo(n.first, n.second, 7, "text");
        });
        player.join();
        // The notices pass the looper in order: once the marker is recorded, those before it are
        // too. A failed assertion here leaves only inject, not the test that called it.
        ASSERT_TRUE(waitUntil([&] { return listener.has(fmt("position %d", marker)); }));
    }
    // The listener calls since the last clear, markers left out.
    std::vector<std::string> reported() {
        std::vector<std::string> out;
        for (const auto& t : listener.texts()) {
            // Drops each position whose number begins with 9, not just the markers: 900001 is left
            // out, 1234 stays, but 95 would be lost too. Tests should avoid such values.
            if (t.rfind("position 9", 0) != 0) out.push_back(t);
        }
        // Reading also clears the list, so each call returns only what came since the previous
        // one.
        listener.clear();
        return out;
    }
    void prepareOnce() {
        engine->setDirectUrl("file:///media/a.mp4");
        engine->prepare();
        // Drops the calls made by the prepare itself, such as willPrepare, so that a test starts
        // with an empty list.
        listener.clear();
    }

    CountingLoader loader;
    RecordingListener listener;
    std::unique_ptr<ZVVideoEngine> engine;
    int mMarker = 0;
};

// ---- host calls ----

TEST_F(EngineConcurrency, SeekBeforePrepareIsRefusedOnceOnTheCallersThread) {
    engine->seekTo(500);
    const auto calls = listener.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "seekComplete 0");
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(EngineLogCapture::instance().contains("seek complete, success:0"));
}

TEST_F(EngineConcurrency, PrepareBuildsThePlayerOnceAndPlaysOnlyWithOption22) {
    engine->setDirectUrl("file:///media/a.mp4");
    EXPECT_EQ(engine->prepare(), 0);
    EnginePlayer* p = gPlayer.load();
    // The player is made within the prepare call, so it can be read at once, without waiting.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->log.count("prepare"), 1u);
    EXPECT_EQ(p->log.count("start"), 0u);
    const auto calls = listener.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().text, "willPrepare");
    EXPECT_EQ(calls.back().thread, std::this_thread::get_id());
    EXPECT_EQ(opaque()->engineState(), ZVVideoEngineStateRunning);
    // The protocol handles are asked for even with the loader not enabled; only the start depends
    // on that.
    EXPECT_EQ(loader.handles.load(), 1);
    EXPECT_EQ(loader.starts.load(), 0); // loader not enabled

    const int made = gPlayersMade.load();
    // Option 22 reaches the player as key 554, and with it the second prepare also starts the
    // play.
    engine->setIntOption(22, 1);
    engine->prepare();
    EXPECT_EQ(gPlayersMade.load(), made); // the same media player
    EXPECT_EQ(p->log.count("set 554=1"), 1u);
    EXPECT_EQ(p->log.count("start"), 1u);
}

// A host may drop its bitrate strategy once it set another: the setter
// waits for a call of the old one that runs on a player thread.
TEST_F(EngineConcurrency, ReplacingTheBitrateStrategyWaitsForItsRunningCall) {
    struct Held : IZVVideoEngineAbrStrategy {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
        std::atomic<bool> returned{false};
        // Stays inside the call until the test sets released, and reports through entered that it
        // got there. Both flags are read under the mutex, so no wake-up is missed.
        int probeBitrate(const char*) override {
            std::unique_lock<std::mutex> lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            returned.store(true);
            return 800000;
        }
    } held;
    engine->setAbrStrategy(&held);
    prepareOnce();
    ASSERT_NE(gPlayer.load(), nullptr);
    // Key 507 holds the strategy object that the player asks. Fetching it lets the test make the
    // player's call itself, without a real play.
    auto* strategy = reinterpret_cast<com::xq::zvm::player::AbrStrategy*>(gPlayer.load()->getPtrValue_l(507));
    ASSERT_NE(strategy, nullptr);
    Json::Value answer;
    std::thread reader([&] { strategy->probeBitrateByJsonParams(Json::Value(Json::objectValue), answer); });
    {
        std::unique_lock<std::mutex> lock(held.mutex);
        // The old strategy must already be inside its call; a setter that came earlier would have
        // nothing to wait for.
        held.changed.wait(lock, [&] { return held.entered; });
    }
    std::atomic<bool> replaced{false};
    bool oldStillRunning = true;
    std::thread host([&] {
        engine->setAbrStrategy(nullptr);
        // Read right after the setter returns: had it not waited, returned would still be false
        // here.
        oldStillRunning = !held.returned.load();
        replaced.store(true);
    });
    // Gives a setter that does not wait the time to return and be caught. One that waits stays
    // blocked however long this takes, so a slow machine cannot fail the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(replaced.load()) << "returned while the old strategy still ran";
    {
        std::lock_guard<std::mutex> lock(held.mutex);
        held.released = true;
    }
    held.changed.notify_all();
    reader.join();
    host.join();
    // A plain bool is enough, as it is read only after the join of the thread that wrote it.
    EXPECT_FALSE(oldStillRunning);
    EXPECT_EQ(answer["bitrate"].asInt(), 800000);
}

TEST_F(EngineConcurrency, PlayAsTheFirstCallPreparesAndPlays) {
    engine->setEnableMdl(true);
    engine->setDirectUrl("file:///media/a.mp4");
    engine->play();
    EnginePlayer* p = gPlayer.load();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->log.count("prepare"), 2u); // prepare, and the client's play prepares again
    EXPECT_EQ(p->log.count("start"), 1u);
    // With the loader enabled the play starts it once, unlike the prepare without it in the test
    // above.
    EXPECT_EQ(loader.starts.load(), 1);
    EXPECT_EQ(opaque()->lastUserAction(), ZVVideoEngineLastUserActionPlay);
}

TEST_F(EngineConcurrency, PauseTwiceNotifiesPausedOnce) {
    prepareOnce();
    engine->pause();
    engine->pause();
    // The second pause finds the state already Paused (2) and reports nothing.
    EXPECT_EQ(listener.texts(), (std::vector<std::string>{"playback 2"}));
    EXPECT_EQ(opaque()->playbackState(), ZVVideoEnginePlaybackStatePaused);
}

TEST_F(EngineConcurrency, VolumeAndSpeedOutsideTheirRangesAreIgnored) {
    struct Case {
        float volume;
        bool taken;
    };
    for (const Case& c : {Case{0.5f, true}, Case{-0.1f, false}, Case{1.01f, false}, Case{0.0f, true},
                          Case{1.0f, true}}) {
        // Sets a known value before each case, so a refused one shows: after -0.1 the volume is
        // still 0.25. Both ends, 0 and 1, are accepted.
        engine->setVolume(0.25f);
        engine->setVolume(c.volume);
        EXPECT_EQ(engine->getVolume(), c.taken ? c.volume : 0.25f) << c.volume;
    }
    // The setter answers 0 for ignored speeds as well as for 2.0, so a host cannot tell from the
    // result whether a speed was taken.
    EXPECT_EQ(engine->setSpeed(0.05f), 0);
    EXPECT_EQ(engine->setSpeed(3.5f), 0);
    EXPECT_EQ(engine->setSpeed(2.0f), 0);
    engine->setMute(true);
    engine->setLoop(true);
    EXPECT_TRUE(engine->isMute());
    EXPECT_TRUE(engine->isLoop());
    // Without a media player the getters that need one answer 0 or false.
    EXPECT_EQ(engine->getCurrentPosition(), 0);
    EXPECT_FALSE(engine->isHardwareDecode());
    EXPECT_EQ(engine->getDuration(), 0);
    // Unlike the getters above, the width answers -1 when there is neither a media player nor a
    // reported size.
    EXPECT_EQ(engine->getVideoWidth(), -1);
}

TEST_F(EngineConcurrency, OptionsAreReplayedInKeyOrderIntoEveryNewMediaPlayer) {
    engine->setIntOption(27, 4);    // -> 598
    engine->setIntOption(5, 1);     // -> 981
    engine->setIntOption(2, 300);   // -> 25237
    engine->setIntOption(1000, 4096); // engine only
    engine->setIntOption(3, 1);     // -> 25002
    engine->setDirectUrl("file:///media/a.mp4");
    engine->prepare();
    EnginePlayer* first = gPlayer.load();
    // The host set keys 27, 5, 2, 1000 and 3; the player gets them sorted as 2, 3, 5 and 27 under
    // its own numbers. Key 1000 does not show, and all of them come before prepare.
    EXPECT_EQ(first->log.calls(),
              (std::vector<std::string>{"set 25237=300", "set 25002=1", "set 981=1", "set 598=4", "prepare"}));

    engine->close();
    EXPECT_FALSE(opaque()->hasMediaPlayer());
    engine->setStringOption(5, "abc"); // key 5 now replays as text
    const int made = gPlayersMade.load();
    engine->prepare();
    ASSERT_EQ(gPlayersMade.load(), made + 1);
    EnginePlayer* second = gPlayer.load();
    // The text replaced the integer under key 5, so 981 is no longer set; the other options came
    // through the close unchanged.
    EXPECT_EQ(second->log.calls(),
              (std::vector<std::string>{"set 25237=300", "set 25002=1", "set 598=4", "prepare"}));
    // The existing bridge reports for the new player.
    listener.clear();
    inject({{10, 0}});
    EXPECT_EQ(reported(), (std::vector<std::string>{"ready"}));
}

TEST_F(EngineConcurrency, SameUrlKeepsThePlayAndANewUrlMakesTheNextFrameTheFirst) {
    prepareOnce();
    // Code 5, the first frame, makes the play Playing, so the pause and the resume that follow
    // have a state to change.
    inject({{5, 0}});
    engine->pause();
    // The same address (or none) changes nothing: a resume is Playing at once.
    engine->setDirectUrl("file:///media/a.mp4");
    engine->setDirectUrl(nullptr);
    engine->setDirectUrl("");
    listener.clear();
    engine->play();
    EXPECT_EQ(listener.texts(), (std::vector<std::string>{"playback 1"}));
    engine->pause();
    // A new address: the next play waits for its first rendered frame.
    engine->setDirectUrl("file:///media/b.mp4");
    listener.clear();
    engine->play();
    EXPECT_TRUE(listener.texts().empty());
    // The play after a new address keeps the old state until code 5 arrives; only then come
    // playback 1 and renderStart.
    EXPECT_EQ(opaque()->playbackState(), ZVVideoEnginePlaybackStatePaused);
    inject({{5, 0}});
    EXPECT_EQ(reported(), (std::vector<std::string>{"playback 1", "renderStart"}));
}

TEST_F(EngineConcurrency, CloseThenPlayAloneAfterAPreparedPlayDoesNothing) {
    prepareOnce();
    // The prepared notice comes before the close. From then on play alone makes no new player,
    // although play as the very first call does prepare.
    inject({{1, 0}});
    engine->close();
    const int made = gPlayersMade.load();
    listener.clear();
    EngineLogCapture::instance().clear();
    EXPECT_EQ(engine->play(), 0);
    EXPECT_EQ(gPlayersMade.load(), made);
    EXPECT_FALSE(opaque()->hasMediaPlayer());
    EXPECT_TRUE(listener.texts().empty());
    // The host hears of it through the log.
    EXPECT_TRUE(EngineLogCapture::instance().contains("play after close does nothing: call prepare() before play()"));
    // stop then play resumes through the existing player.
    engine->prepare();
    inject({{1, 0}, {5, 0}});
    engine->stop();
    EnginePlayer* p = gPlayer.load();
    // Cleared so that only the play after the stop is counted; it may reach the player as start or
    // as resume, but just once.
    p->log.clear();
    listener.clear();
    engine->play();
    EXPECT_EQ(p->log.count("start") + p->log.count("resume"), 1u);
}

TEST_F(EngineConcurrency, StopAndCloseResetTheStatesOnTheCallersThread) {
    prepareOnce();
    // Code 3 stalls the load and code 5 starts the playback, so that the stop has both states to
    // reset.
    inject({{3, 0}, {5, 0}});
    listener.clear();
    engine->stop();
    auto calls = listener.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].text, "playback 0");
    EXPECT_EQ(calls[1].text, "load 0");
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(opaque()->engineState(), ZVVideoEngineStateInit);
    // A stop keeps the media player, and a later play can go on with it; only the close drops it.
    EXPECT_TRUE(opaque()->hasMediaPlayer());
    engine->close();
    EXPECT_FALSE(opaque()->hasMediaPlayer());
    EXPECT_EQ(opaque()->lastUserAction(), ZVVideoEngineLastUserActionClose);
    // After close a seek is refused.
    listener.clear();
    engine->seekTo(10);
    EXPECT_EQ(listener.texts(), (std::vector<std::string>{"seekComplete 0"}));
}

// ---- player notifications ----

TEST_F(EngineConcurrency, PlayerCodesBecomeListenerCallsOnTheLooperThread) {
    prepareOnce();
    struct Row {
        int code;
        int value;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {1, 0, {"prepared"}},
        {2, 55, {"progress 55"}},
        {3, 9, {"load 2", "bufferingStart 9"}},
        {4, 8, {"load 1", "bufferingEnd 8"}},
        {5, 0, {"playback 1", "renderStart"}},
        {7, 0, {"seekStart"}},
        {8, 0, {"seekComplete 1"}},
        {8, -3, {"seekComplete 0"}},
        {10, 0, {"ready"}},
        {11, 0, {"paused"}},
        {14, 1234, {"position 1234"}},
        {18, 0, {"firstAVSync"}},
        {20, (240 << 16) | 320, {"size 320x240"}},
        {24, 100, {}},
        {25, 200, {}},
        {6, 1, {}},
        {12, 1, {}},
        {13, 1, {}},
        {15, 1, {}},
        {19, 1, {}},
        {21, 1, {}},
        {26, 1, {}},
        {-1, 1, {}},
        {9, 0, {"playback 0", "completion"}},
        // The text the player gives with an error is its description.
        {0, -499999, {"playback 3", "load 3", "error kZVVideoErrorDomainVideoOwnPlayer -499999 'text'"}},
    };
    std::set<std::thread::id> threads;
    for (const Row& row : rows) {
        // The rows share one engine, so their order counts: code 9 reports playback 0 because code
        // 5 set Playing before it, and the error stands last as it leaves the engine in its Error
        // state.
        inject({{row.code, row.value}});
        // The threads are gathered before reported() clears the list.
        for (const auto& c : listener.calls()) threads.insert(c.thread);
        EXPECT_EQ(reported(), row.expected) << "code " << row.code;
    }
    // One id for all calls, and not that of the test, shows that the looper alone speaks to the
    // listener.
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    EXPECT_EQ(engine->getVideoWidth(), 320);
    EXPECT_EQ(engine->getVideoHeight(), 240);
    EXPECT_EQ(opaque()->engineState(), ZVVideoEngineStateError);
    EXPECT_EQ(opaque()->loadState(), ZVVideoEngineLoadStateError);
    // Codes 24 and 25 have no listener call; they show only in the log, with their value as the
    // position.
    EXPECT_TRUE(EngineLogCapture::instance().contains("av outsync start, pos:100"));
    EXPECT_TRUE(EngineLogCapture::instance().contains("av outsync end, pos:200"));
}

TEST_F(EngineConcurrency, ALoopingCompletionKeepsPlaying) {
    engine->setLoop(true);
    prepareOnce();
    inject({{5, 0}});
    listener.clear();
    inject({{9, 0}});
    // A looping play reports its completion but no playback 0, so the state stays Playing.
    EXPECT_EQ(reported(), (std::vector<std::string>{"completion"}));
    EXPECT_EQ(opaque()->playbackState(), ZVVideoEnginePlaybackStatePlaying);
}

TEST_F(EngineConcurrency, TheBridgePassesCodeAndValueUnchanged) {
    prepareOnce();
    const int value = (240 << 16) | 320;
    // Each half is read as a signed 16-bit number: 0xFFFF0010 has 0x0010 below, a width of 16, and
    // 0xFFFF above, a height of -1.
    inject({{20, value}, {20, static_cast<int>(0xFFFF0010u)}});
    EXPECT_EQ(reported(), (std::vector<std::string>{"size 320x240", "size 16x-1"}));
}

TEST_F(EngineConcurrency, PlayerLogTextsReachTheEngineLogAsText) {
    prepareOnce();
    EngineLogCapture::instance().clear();
    // The text holds format marks and must be written as it is; used as a format string it would
    // read arguments that nobody passed.
    opaque()->playerListener()->onLog(1, 2, "100%s%d of %n");
    EXPECT_TRUE(EngineLogCapture::instance().contains("100%s%d of %n"));
}

TEST_F(EngineConcurrency, NoUrlQueryOrTextOptionValueInTheLog) {
    EngineLogCapture::instance().clear();
    engine->setDirectUrl("https://user:pw@cdn.example/v.mp4?token=SECRET1");
    engine->setStringOption(23, "Authorization: SECRET2");
    engine->setStringOption(10, nullptr);
    engine->prepare();
    for (const auto& line : EngineLogCapture::instance().lines()) {
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
        EXPECT_EQ(line.find("pw@"), std::string::npos) << line;
    }
    // The log names the key and the length only: the text set under key 23 has 22 characters.
    EXPECT_TRUE(EngineLogCapture::instance().contains("set string option, key:23, length:22"));
}

TEST_F(EngineConcurrency, AListenerMayCallTheEngineBack) {
    std::atomic<int> duration{-1};
    // Runs on the looper thread and calls back into the engine from there. An engine that held a
    // plain lock during a listener call could block itself here.
    listener.onPrepared = [&](ZVVideoEngine* e) {
        duration.store(e->getDuration());
        e->pause();
        e->seekTo(0);
    };
    prepareOnce();
    inject({{1, 0}});
    // The value began as -1, so 0 also proves that the callback ran.
    EXPECT_EQ(duration.load(), 0);
    EXPECT_TRUE(listener.has("playback 2"));
}

TEST(EngineLoaderConcurrency, TheLastEngineClosesTheLoader) {
    CountingLoader loader;
    AVMDLDataLoader::setShareInstanceForTesting(&loader);
    ASSERT_EQ(ZVVideoEngineOpaque::liveEngineCount(), 0);
    auto a = std::make_unique<ZVVideoEngine>();
    auto b = std::make_unique<ZVVideoEngine>();
    EXPECT_EQ(ZVVideoEngineOpaque::liveEngineCount(), 2);
    a.reset();
    EXPECT_EQ(loader.closes.load(), 0);
    b.reset();
    // The first engine to go leaves the loader open for the second; only the count falling to 0
    // closes it.
    EXPECT_EQ(loader.closes.load(), 1);
    // The static calls go to the shared loader with no engine alive, so the closes rise from 1 to
    // 2.
    ZVVideoEngine::startDataLoader();
    ZVVideoEngine::closeDataLoader();
    EXPECT_EQ(loader.starts.load(), 1);
    EXPECT_EQ(loader.closes.load(), 2);
    AVMDLDataLoader::setShareInstanceForTesting(nullptr);
}

// ---- records, options, clock ----

TEST(EngineRecordsTest, AppInfoKeepsOldTextsAndFillsDefaults) {
    ZVVideoEngineAppInfo empty;
    ZVVideoEngine::setAppInfo(empty);
    EngineAppInfo info = appInfo();
    EXPECT_EQ(info.appVersion, "1.1.1.1");
    EXPECT_EQ(info.reservedText2, "default");

    ZVVideoEngineAppInfo full;
    full.appId = 7;
    full.channel = "beta";
    full.appVersion = "2.0";
    full.deviceId = "42";
    full.userId = "u";
    ZVVideoEngine::setAppInfo(full);
    // Leaves channel, version and device empty: those keep the texts set before, while the app id
    // is replaced, here 7 by 8.
    ZVVideoEngineAppInfo userOnly;
    userOnly.appId = 8;
    userOnly.userId = "v";
    ZVVideoEngine::setAppInfo(userOnly);
    info = appInfo();
    EXPECT_EQ(info.appId, 8);
    EXPECT_EQ(info.channel, "beta");
    EXPECT_EQ(info.appVersion, "2.0");
    EXPECT_EQ(info.deviceId, "42");
    EXPECT_EQ(info.userId, "v");

    bool called = false;
    // A static can be used in the lambda below without a capture, so the lambda still converts to
    // a plain function pointer.
    static bool* sCalled = &called;
    ZVVideoEngine::enableUploadPlayEventByEngine(true);
    ZVVideoEngine::enableGetDeviceIdByEngine([](unsigned long long) { *sCalled = true; });
    EXPECT_FALSE(called);
}

TEST(EngineRecordsTest, PreloadItemsCopyDeepAndMoveOut) {
    const char* urls[] = {"http://a/1", nullptr};
    ZVVideoEnginePreloadUrlItem item(nullptr, urls, 2, "/p", 10, 11, 12, "x");
    EXPECT_EQ(item.key, nullptr);
    ASSERT_NE(item.urls[0], nullptr);
    // Another address with the same text: the item has its own copy, and the host may free its
    // strings.
    EXPECT_NE(item.urls[0], urls[0]);
    EXPECT_STREQ(item.urls[0], "http://a/1");
    EXPECT_EQ(item.urls[1], nullptr);

    ZVVideoEnginePreloadUrlItem copy(item);
    EXPECT_NE(copy.urls[0], item.urls[0]);
    EXPECT_STREQ(copy.urls[0], "http://a/1");
    EXPECT_STREQ(copy.filePath, "/p");
    EXPECT_EQ(copy.preloadReserved, 11u);
    ZVVideoEnginePreloadUrlItem& self = copy;
    // Assigning an item to itself must leave its texts whole, so they may not be released before
    // they are copied.
    copy = self;
    EXPECT_STREQ(copy.urls[0], "http://a/1");

    ZVVideoEnginePreloadUrlItem moved(std::move(copy));
    EXPECT_STREQ(moved.extraInfo, "x");
    // The source is left with null pointers and a count of 0, so the texts have a single owner.
    EXPECT_EQ(copy.urls, nullptr);
    EXPECT_EQ(copy.urlCount, 0u);
    EXPECT_EQ(copy.extraInfo, nullptr);

    ZVVideoEnginePreloadUrlItem none(nullptr, nullptr, 0, nullptr, 0, 0, 0, nullptr);
    moved = none;
    EXPECT_EQ(moved.urlCount, 0u);
    EXPECT_EQ(moved.filePath, nullptr);
    ZVVideoEngine::requestDataPreload(item);
    ZVVideoEngine::cancelDataPreload(nullptr);
}

TEST(EngineRecordsTest, StateNames) {
    EXPECT_STREQ(engineStateToString(2), "Error");
    // One past the last state, 2, gives a name rather than a read beyond the known ones.
    EXPECT_STREQ(engineStateToString(3), "Undefine");
    EXPECT_STREQ(playbackStateToString(2), "Paused");
    EXPECT_STREQ(loadStateToString(2), "Stalled");
    EXPECT_STREQ(lastUserActionToString(5), "Close");
    EXPECT_STREQ(lastUserActionToString(-1), "Undefine");
    Error own(ERROR_DOMAIN_VIDEO_OWNPLAYER, -1);
    Error other("kOther", -2, "d");
    EXPECT_EQ(own.getType(), 1003);
    EXPECT_FALSE(own.isPlayerErrorDomain());
    EXPECT_EQ(other.getType(), 1002);
    EXPECT_TRUE(other.isPlayerErrorDomain());
    EXPECT_FALSE(Error().isPlayerErrorDomain());
}

TEST(EngineOptionStoreTest, LaterSetsReplaceAcrossKinds) {
    ZVVideoConfigCenter store;
    store.setIntOption(5, 1);
    store.setStringOption(5, "abc");
    store.setInt64Option(6, 1LL << 40);
    store.setStringOption(7, nullptr);
    store.setIntOption(1, 2);
    auto options = store.getSpecialOptions();
    // Keys 1, 5, 6 and 7: the text set for key 5 replaced the integer instead of adding a fifth
    // entry.
    ASSERT_EQ(options.size(), 4u);
    EXPECT_EQ(options.begin()->first, 1);
    ASSERT_NE(options[5].string(), nullptr);
    EXPECT_EQ(*options[5].string(), "abc");
    EXPECT_EQ(options[5].int32(), nullptr);
    // 1LL << 40 does not fit in 32 bits, so it has to keep its 64-bit kind.
    EXPECT_EQ(options[6].kind(), EngineConfig::kInt64);
    EXPECT_EQ(*options[7].string(), "");
    store.clear();
    EXPECT_TRUE(store.getSpecialOptions().empty());
}

int64_t gNow = 0;
// Passed to the clock as a plain function, which is why the time is a global; each test step sets
// it by hand.
int64_t fakeNow() { return gNow; }

TEST(PlayDurationTest, CountsOnlyRunningTimeOnTheGivenClock) {
    ZVVideoPlayDuration d(&fakeNow);
    gNow = 1000;
    d.stop(); // not running: nothing
    EXPECT_EQ(d.getPlayedDuration(), 0);
    d.start();
    gNow = 1300;
    d.start(); // running: nothing
    gNow = 1500;
    // 1500 - 1000 = 500: the second start, at 1300, did not move the beginning.
    EXPECT_EQ(d.getPlayedDuration(), 500);
    gNow = 1600;
    // Reading at 1500 had already taken in 500, so only the 100 up to 1600 are added; counting
    // again from 1000 would give 1100.
    EXPECT_EQ(d.getPlayedDuration(), 600); // only the time between the calls added
    d.stop();
    gNow = 5000;
    EXPECT_EQ(d.getPlayedDuration(), 600);
    d.start();
    // Started at 5000 and stopped at 4000: the difference of -1000 counts as 0, and the sum stays
    // 600.
    gNow = 4000; // a clock going back adds nothing
    d.stop();
    EXPECT_EQ(d.getPlayedDuration(), 600);
    d.start();
    gNow = 4100;
    // Sets the sum to 0 but keeps the clock running from 4100, so at 4150 it reads 50. A reset
    // also stops it, and the later stop adds nothing.
    d.clear();
    EXPECT_EQ(d.getPlayedDuration(), 0);
    gNow = 4150;
    EXPECT_EQ(d.getPlayedDuration(), 50);
    d.reset();
    EXPECT_FALSE(d.isRunning());
    gNow = 9000;
    d.stop();
    EXPECT_EQ(d.getPlayedDuration(), 0);
}

// ---- threads ----


TEST_F(EngineConcurrency, DestroyedWhileAPlayerThreadKeepsNotifying) {
    prepareOnce();
    // This reference keeps the wrapper alive after the engine is gone, so the thread below can go
    // on calling the client with it.
    RefPtr<com::xq::zvm::AVOsWrapper> wrapper = lastWrapper();
    ASSERT_NE(wrapper.get(), nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> afterTeardown{0};
    std::atomic<bool> tornDown{false};
    std::thread player([&] {
        int i = 0;
        while (!done.load()) {
            // 38 is the number the client receives for a position update; the bridge's own number
            // for it is 14.
            ClientOpaque::onNotifier(wrapper, 38, ++i % 1000, 0, nullptr); // position update
            if (tornDown.load()) afterTeardown.fetch_add(1);
        }
    });
    // Makes sure that notifications are flowing when the engine is destroyed.
    ASSERT_TRUE(waitUntil([&] { return listener.positions.load() > 20; }));
    engine.reset();
    // Taken once the destructor has returned: from here on the listener must stay silent, as a
    // host may free it then.
    const size_t seen = listener.size();
    tornDown.store(true);
    // Lets more than 200 further notifications go into the client before the count is compared, so
    // a late call has time to show.
    ASSERT_TRUE(waitUntil([&] { return afterTeardown.load() > 200; }));
    done.store(true);
    player.join();
    EXPECT_EQ(listener.size(), seen); // nothing after the engine went
}

TEST_F(EngineConcurrency, HostCallsOnSeveralThreadsWhileNotificationsArrive) {
    prepareOnce();
    ZVVideoPlayerListener* bridge = opaque()->playerListener();
    std::atomic<bool> done{false};
    std::thread notifier([&] {
        // No error or completion among them, so the play is not ended by the notices while the
        // hosts call.
        const int codes[] = {2, 3, 4, 5, 14, 20, 11, 10, 8, 7};
        int i = 0;
        while (!done.load()) {
            bridge->onInfo(codes[i % 10], i, 0, nullptr);
            ++i;
        }
    });
    std::vector<std::thread> hosts;
    for (int t = 0; t < 3; ++t) {
        hosts.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // The thread number shifts the sequence, so at the same i the three threads make
                // different calls: at i = 0 a pause, a seek and a volume change.
                switch ((i + t) % 6) {
                    case 0: engine->pause(); break;
                    case 1: engine->seekTo(i); break;
                    case 2: engine->setVolume(0.5f); break;
                    case 3: (void)engine->getCurrentPosition(); break;
                    case 4: engine->setIntOption(5, i); break;
                    case 5: (void)engine->getVideoWidth(); break;
                }
            }
        });
    }
    for (auto& h : hosts) h.join();
    done.store(true);
    notifier.join();
    // inject returns only when its marker came through, which shows that the looper still delivers
    // after the burst.
    inject({{10, 0}});
    EXPECT_TRUE(listener.has("ready"));
}

} // namespace
