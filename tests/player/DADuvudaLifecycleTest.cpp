#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../core/LogCapture.h"
#include "../core/TestUtil.h"
#include "DADuvudaFakes.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMessageIds.h"
#include "player/AVPlayerHolder.h"
#include "player/DADuvudaConfig.h"
#include "player/PipelineLoader.h"
#include "player/video/ShellWindow.h"

namespace {

using namespace zvtest;
using com::xq::zvm::AVConfig;
using com::xq::zvm::AVLooper;
using com::xq::zvm::AVRefPtrPack1;
using com::xq::zvm::player::AVPlayerHolder;
using com::xq::zvm::player::AVWindow;
using com::xq::zvm::player::DADuvudaConfig;
using com::xq::zvm::player::FrameOutputSink;
using com::xq::zvm::player::PipelineLoadParams;
using com::xq::zvm::player::PipelineLoader;
using com::xq::zvm::player::ShellWindow;

// The base player: answers the formater's stage message as an assembled
// pipeline does (the setting's ready hook, on the looper thread) and records
// play requests.
class StageBasePlayer : public com::xq::zvm::player::AVPlayer {
public:
    StageBasePlayer(CallLog* log, com::xq::zvm::player::AVSetting* setting)
        : AVPlayer(-1, nullptr), mLog(log), mSetting(setting) {}
    int write(AVBuffer* buffer) override {
        if (buffer->getIntValue(100, -1) == com::xq::zvm::kMsgIsFormaterPrepared) mSetting->settingPlayReadied();
        return 0;
    }
    int getCurrentPosition() override { return 0; }
    bool isPause() override { return paused.load(); }
    bool isPreloaded() override { return preloaded.load(); }
    int play(bool autoPause) override {
        mLog->add(fmt("play %d", autoPause ? 1 : 0));
        return 0;
    }
    std::atomic<bool> paused{false};
    std::atomic<bool> preloaded{false};

private:
    CallLog* mLog;
    com::xq::zvm::player::AVSetting* mSetting;
};

// A video outlet that records the windows it is given.
class WindowOutlet : public com::xq::zvm::player::AVOutlet {
public:
    WindowOutlet() : AVOutlet(101, 6, -1, nullptr, RefPtr<com::xq::zvm::AVOptionStore>()) {}
    int process() override { return 0; }
    void setVideoWindow(const RefPtr<AVWindow>& window) override {
        std::lock_guard<std::mutex> lock(mMutex);
        windows.push_back(window.get());
    }
    std::mutex mMutex;
    std::vector<AVWindow*> windows;
};

// The player with its own lifecycle handlers over a wrapper that behaves as
// the real one does for states: open -> 2, start -> 2 (with a base player),
// stop -> 6, close -> 0.
class LifePlayer : public FakePlayerBase {
public:
    LifePlayer(const RefPtr<com::xq::zvm::AVOsWrapper>& wrapper, const RefPtr<AVConfig>& config)
        : FakePlayerBase(wrapper, config) {}

    StageBasePlayer* base = nullptr;

    int open() override {
        rec("open");
        attachFormater(new EchoSource(&log, com::xq::zvm::kModuleFormater));
        base = new StageBasePlayer(&log, this);
        attachBasePlayer(base);
        setState(2);
        return 0;
    }
    int wraperStart() override {
        rec("wraperStart");
        if (!mPlayer) return -1;
        setState(2);
        return 0;
    }
    int wraperFastStop(bool fast) override {
        rec(fmt("wraperFastStop %d", fast ? 1 : 0));
        const int state = getState();
        if (state != 0 && state != 6 && mPlayer) setState(6);
        return 0;
    }
    void wraperStop() override { wraperFastStop(false); }
    int setUrl(const char* url) override {
        if (url == nullptr) return -1;
        rec(std::string("setUrl ") + url);
        return 0;
    }
    // Every operation but the test marker, as "begin <code>" and "end <code>".
    int handleOperations(const AVMessage& msg) override {
        const bool marker = msg.code == kOpMarker;
        if (!marker) ops.add(fmt("begin %d", msg.code));
        const int ret = FakePlayerBase::handleOperations(msg);
        if (!marker) ops.add(fmt("end %d", msg.code));
        return ret;
    }
    CallLog ops;

    // Test access.
    void setLooping(bool on) { mLooping.store(on); }
    int userPaused() const { return mUserPaused.load(); }
    void setCaptureValue(int value) { mCaptureValue.store(value); }
    void setRequestedWindow(const RefPtr<AVWindow>& window) {
        com::xq::yqbkit::ScopedLock lock(mWindowLock);
        mRequestedWindow = window;
    }
    RefPtr<AVWindow> currentWindow() {
        com::xq::yqbkit::ScopedLock lock(mWindowLock);
        return mWindow;
    }
    int viewWidth() const { return mViewWidth.load(); }
    int viewHeight() const { return mViewHeight.load(); }
    void forceState(int state) { setState(state); }
};

// The notification wrapper, also recording the player's state at each
// notification as "<code>@<state>".
class StateOsWrapper : public TestOsWrapper {
public:
    StateOsWrapper() { setNotifyCallback(&onNotify); }
    std::atomic<DADuvuda*> player{nullptr};
    CallLog states;
    // The host's reaction to a notification (on the notifying thread); set
    // before the player notifies.
    std::function<void(int code)> onCode;

private:
    static void onNotify(RefPtr<AVOsWrapper>& wrapper, int what, int value1, int value2, const char*) {
        auto* self = static_cast<StateOsWrapper*>(wrapper->clientContext());
        self->notes.add(fmt("n%d,%d,%d", what, value1, value2));
        DADuvuda* p = self->player.load();
        self->states.add(fmt("%d@%d", what, p != nullptr ? p->getState() : -1));
        if (self->onCode) self->onCode(what);
    }
};

class EventRecorder : public ondrix::zvplayer::IPlayerEvent {
public:
    void onPlayerEvent(ondrix::zvplayer::IPlayer*, int type, int64_t, int64_t, void*, const char*) override {
        events.add(std::to_string(type));
    }
    CallLog events;
};

struct Life {
    explicit Life(std::initializer_list<std::pair<int, int>> config = {}) {
        cfg = RefPtr<AVConfig>::makeNew();
        for (const auto& kv : config) cfg->setIntValue(kv.first, kv.second);
        wrapper = RefPtr<StateOsWrapper>::makeNew();
        player = new LifePlayer(RefPtr<com::xq::zvm::AVOsWrapper>(wrapper), cfg);
        wrapper->player.store(player);
        auto* holder = new AVPlayerHolder(player);
        holder->setPlayerEventListener(&recorder);
        player->panel()->container().setPlayerHolder(holder);
    }
    ~Life() {
        // A failed check may have left the looper held.
        player->release();
        // A close that timed out still runs: wait for it.
        if (player->getState() != 0 && player->close_l(false) != 0) {
            EXPECT_TRUE(waitUntil([&] { return player->getState() == 0; }));
        }
        // A dispatch-queue looper holds no reference to the player: closed
        // first, it finishes the dispatch in progress and drops the rest.
        if (player->gcdLooper() != nullptr) player->gcdLooper()->close();
        // The loop holds the player while it runs.
        AVMessage quit = AVMessage::quit();
        player->playerHandler()->postMessage(quit, AVLooper::kPostExit);
        quit.release();
        EXPECT_TRUE(waitUntil([&] { return player->refCount() == 1; }));
        player->decRef();
    }
    DADuvudaConfig& values() { return player->panel()->values(); }
    void post(int what, int source, int target, int code, int parameter, int lifeId,
              unsigned flags = 0, AVBuffer* object = nullptr) {
        AVMessage msg(what, source, target, code, parameter, object);
        msg.lifeId = lifeId;
        ASSERT_EQ(player->playerHandler()->postMessage(msg, flags), 0);
        msg.release();
    }
    // Returns once the looper handled every message queued before.
    void sync() {
        const int before = player->markers.load();
        post(com::xq::zvm::kMsgIsLoopBack, 800, 800, FakePlayer::kOpMarker, 0, player->playerLifeId());
        ASSERT_TRUE(waitUntil([&] { return player->markers.load() > before; }));
    }
    // Keeps the looper busy inside operation 19 until player->release().
    void blockLooper() {
        player->holdNextRadioMode();
        post(com::xq::zvm::kMsgIsLoopBack, 800, 800, 19, 0, player->playerLifeId());
        ASSERT_TRUE(waitUntil([&] { return player->isHeld(); }));
    }
    // The reader reports its first packets to the pipeline loader, as the
    // formater's thread does; the loader posts the formater's stage message
    // once prepareMix has loaded it.
    void readerPrepared() {
        RefPtr<PipelineLoader> loader = player->panel()->container().pipelineLoader();
        ASSERT_TRUE(loader);
        std::thread reader([&] { loader->onFormaterPrepared(); });
        reader.join();
    }
    // The formater reports that it is prepared (the pipeline loader's stage).
    void formaterPrepared() {
        post(com::xq::zvm::kMsgIsFormaterPrepared, com::xq::zvm::kModuleFormater, com::xq::zvm::kModuleBasePlayer, 0,
             0, player->playerLifeId());
    }
    std::vector<std::string> notes() const { return wrapper->notes.calls(); }

    std::vector<std::string> states() const { return wrapper->states.calls(); }

    EventRecorder recorder;
    RefPtr<AVConfig> cfg;
    RefPtr<StateOsWrapper> wrapper;
    LifePlayer* player = nullptr;
};

// ---- a typical play ----

TEST(DADuvudaLifecycleConcurrency, TypicalPlayGoesThroughItsStatesAndNotifications) {
    // Sent prepare (key 444 at 0) and posted prepare (key 444 set, state 1
    // until the looper takes it).
    for (const int posted : {0, 1}) {
        SCOPED_TRACE(posted);
        Life f;
        LifePlayer* p = f.player;
        f.values().i846.store(3);
        f.values().i444.store(posted);

        ASSERT_EQ(p->setDataSource("https://host/live.flv"), 0);
        EXPECT_EQ(p->getIntValue(188, -1), 2);
        EXPECT_EQ(p->getState(), 0);

        if (posted) {
            f.blockLooper();
            ASSERT_EQ(p->prepareMix(PipelineLoadParams{true, false}), 0); // posted: returns at once
            EXPECT_EQ(p->getState(), 1);
            p->release();
            ASSERT_TRUE(waitUntil([&] { return p->getState() == 2; }));
            f.sync();
        } else {
            ASSERT_EQ(p->prepareMix(PipelineLoadParams{true, false}), 0); // sent: handled when it returns
            EXPECT_EQ(p->getState(), 2);
        }
        EXPECT_EQ(p->log.count("open"), 1u);
        EXPECT_EQ(p->log.count("wraperStart"), 1u);
        EXPECT_EQ(f.notes(), (std::vector<std::string>{"n64,0,0"}));
        EXPECT_EQ(f.wrapper->playerBox().strong().get(), static_cast<com::xq::zvm::AVBaseClass*>(p));
        EXPECT_EQ(p->setIntValue_l(45000, 1), -1);   // the own configuration is gone
        EXPECT_EQ(f.cfg->setIntValue(45000, 1), -1); // and committed

        // The reader's report completes the loaded stage: the formater's
        // stage message reaches the base player, which reports ready.
        f.readerPrepared();
        ASSERT_TRUE(waitUntil([&] { return p->getState() == 4; }));

        ASSERT_EQ(p->start_l(false), 0);
        EXPECT_EQ(p->getState(), 3);
        EXPECT_EQ(p->log.count("play 0"), 1u);

        // A second start while playing only resumes a paused base player.
        p->base->paused.store(true);
        ASSERT_EQ(p->start_l(false), 0);
        EXPECT_EQ(p->log.count("wraperResume"), 1u);
        EXPECT_EQ(p->log.count("play 0"), 1u);

        ASSERT_EQ(p->pause_l(false), 0);
        EXPECT_EQ(p->log.count("wraperPause"), 1u);
        ASSERT_EQ(p->resume_l(), 0);
        EXPECT_EQ(p->log.count("wraperResume"), 2u);

        ASSERT_EQ(p->stop_l(false), 0);
        EXPECT_EQ(p->getState(), 6);
        EXPECT_EQ(p->getIntValue(353, -1), 1);
        EXPECT_EQ(p->stopInfo().rfind("{\"player_create_time\":", 0), 0u) << p->stopInfo();
        // With key 444 set the stop interrupts the formater's input at once.
        EXPECT_EQ(p->log.count(fmt("%d.c33/109=-1", com::xq::zvm::kModuleFormater)), posted ? 1u : 0u);

        const int lifeId = p->playerLifeId();
        ASSERT_EQ(p->close_l(false), 0);
        EXPECT_EQ(p->getState(), 0);
        EXPECT_EQ(p->playerLifeId(), lifeId + 1);
        EXPECT_FALSE(f.wrapper->playerBox().strong());
        EXPECT_EQ(p->log.count("wraperClose"), 1u);

        // 64 opened, 2 prepared, 76 started, 76 resumed (second start), 76
        // resumed, 79 stopped; each in the state it reports.
        EXPECT_EQ(f.notes(), (std::vector<std::string>{"n64,0,0", "n2,0,0", "n76,0,0", "n76,0,0", "n76,0,0",
                                                      "n79,0,0"}));
        EXPECT_EQ(f.states(), (std::vector<std::string>{"64@2", "2@4", "76@3", "76@3", "76@3", "79@6"}));
        // Holder events: 1 prepare, 12 prepared, 2 playing, 9 close.
        EXPECT_EQ(f.recorder.events.calls(), (std::vector<std::string>{"1", "12", "2", "9"}));
    }
}

TEST(DADuvudaLifecycleConcurrency, PostedPrepareShowsStateOneThenRuns) {
    Life f;
    LifePlayer* p = f.player;
    f.values().i444.store(1);
    ASSERT_EQ(p->setDataSource("rtmp://host/app/s"), 0);
    f.blockLooper();
    ASSERT_EQ(p->prepare_l(), 0); // posted: returns at once
    EXPECT_EQ(p->getState(), 1);
    p->release();
    ASSERT_TRUE(waitUntil([&] { return p->getState() == 2; }));
    f.sync();

    // A start before the pipeline is prepared is remembered and runs at the
    // prepared report.
    ASSERT_EQ(p->start_l(false), 0);
    EXPECT_EQ(p->getState(), 2);
    f.formaterPrepared();
    ASSERT_TRUE(waitUntil([&] { return p->getState() == 3; }));
    EXPECT_TRUE(waitUntil([&] { return p->log.count("play 0") == 1; }));

    // With key 444 set, prepare in a playing state sends nothing.
    const int markers = p->markers.load();
    const size_t opens = p->log.count("open");
    EXPECT_EQ(p->prepare_l(), 0);
    f.sync();
    EXPECT_EQ(p->log.count("open"), opens);
    EXPECT_EQ(p->markers.load(), markers + 1);
}

TEST(DADuvudaLifecycleConcurrency, RestartFromStoppedRaisesTheLifeAndTakesANewSource) {
    Life f;
    LifePlayer* p = f.player;
    ASSERT_EQ(p->setDataSource("file:///a.mp4"), 0);
    ASSERT_EQ(p->prepare_l(), 0);
    f.formaterPrepared();
    ASSERT_TRUE(waitUntil([&] { return p->getState() == 4; }));
    ASSERT_EQ(p->start_l(false), 0);
    ASSERT_EQ(p->stop_l(false), 0);
    ASSERT_EQ(p->getState(), 6);

    EXPECT_EQ(p->setDataSource("file:///b.mp4"), 0);
    EXPECT_EQ(p->getIntValue(353, -1), 0);
    const int lifeId = p->playerLifeId();
    ASSERT_EQ(p->start_l(false), 0);
    EXPECT_EQ(p->getState(), 3);
    EXPECT_EQ(p->playerLifeId(), lifeId + 1);

    // Busy states ignore a new source.
    EXPECT_EQ(p->setDataSource("file:///c.mp4"), 0);
    EXPECT_EQ(p->setDataSource(nullptr), 0);
    EXPECT_EQ(p->log.count("setUrl file:///c.mp4"), 0u);
}

// ---- sends that time out ----

bool logged(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// The looper is held inside another operation, so a queued send cannot be
// answered before its time runs out; the operation runs once it is let go.
TEST(DADuvudaLifecycleConcurrency, TimedOutSendReturnsEtimedoutAndRunsLater) {
    LogCapture capture(LogCapture::kOutputOn);
    {
        // Global value 3 at 0: prepare, start and stop are queued sends
        // (direct sends wait for the looper without limit).
        GlobalValue queued(3, 0);
        Life f({{49026, 100}});
        LifePlayer* p = f.player;
        ASSERT_EQ(p->setDataSource("http://host/a.m3u8"), 0);

        f.blockLooper();
        EXPECT_EQ(p->prepare_l(), ETIMEDOUT);
        EXPECT_EQ(p->getState(), 0); // not run yet
        p->release();
        ASSERT_TRUE(waitUntil([&] { return p->getState() == 2; })); // ran later
        EXPECT_TRUE(logged(capture.take(), "set prepare timeout 100"));

        f.formaterPrepared();
        ASSERT_TRUE(waitUntil([&] { return p->getState() == 4; }));
        f.blockLooper();
        EXPECT_EQ(p->start_l(false), ETIMEDOUT);
        EXPECT_EQ(p->getState(), 4);
        p->release();
        ASSERT_TRUE(waitUntil([&] { return p->getState() == 3; }));
        EXPECT_TRUE(logged(capture.take(), "set start timeout 100"));

        f.blockLooper();
        EXPECT_EQ(p->stop_l(false), ETIMEDOUT);
        EXPECT_EQ(p->getState(), 3);
        p->release();
        ASSERT_TRUE(waitUntil([&] { return p->getState() == 6; }));
        EXPECT_TRUE(waitUntil([&] { return f.notes().size() == 4; }));
        EXPECT_EQ(f.notes().back(), "n79,0," + std::to_string(p->playerLifeId()));
        EXPECT_TRUE(logged(capture.take(), "set stop timeout 100"));
    }
    {
        // Default global values: the close is a queued send even though the
        // other operations are direct.
        Life f({{49026, 100}});
        LifePlayer* p = f.player;
        ASSERT_EQ(p->setDataSource("http://host/a.flv"), 0);
        ASSERT_EQ(p->prepare_l(), 0);
        ASSERT_EQ(p->getState(), 2);
        const int lifeId = p->playerLifeId();

        f.blockLooper();
        EXPECT_EQ(p->close_l(false), ETIMEDOUT);
        EXPECT_EQ(p->getState(), 2);
        EXPECT_TRUE(p->isWillClosed()); // later notifications are dropped already
        p->release();
        ASSERT_TRUE(waitUntil([&] { return p->getState() == 0; }));
        EXPECT_TRUE(waitUntil([&] { return p->playerLifeId() == lifeId + 1; }));
        EXPECT_TRUE(logged(capture.take(), "set close timeout 100"));
    }
}

// ---- stop and close variants ----

TEST(DADuvudaLifecycleConcurrency, StopWithPausePausesBeforeTheStopRuns) {
    Life f;
    LifePlayer* p = f.player;
    ASSERT_EQ(p->setDataSource("http://host/a.flv"), 0);
    ASSERT_EQ(p->prepare_l(), 0);
    f.formaterPrepared();
    ASSERT_TRUE(waitUntil([&] { return p->getState() == 4; }));
    ASSERT_EQ(p->start_l(false), 0);
    ASSERT_EQ(p->stop_l(true), 0); // the stop is posted
    ASSERT_TRUE(waitUntil([&] { return p->getState() == 6; }));
    const auto calls = p->log.calls();
    const auto paused = std::find(calls.begin(), calls.end(), "wraperPause");
    const auto stopped = std::find(calls.begin(), calls.end(), "wraperFastStop 0");
    ASSERT_NE(paused, calls.end());
    ASSERT_NE(stopped, calls.end());
    EXPECT_LT(paused - calls.begin(), stopped - calls.begin());
}

TEST(DADuvudaLifecycleConcurrency, AsyncOrForcedCloseSilencesFirstAndDropsLaterNotifications) {
    const struct {
        bool async;
        int force; // AVConfig 49032
        int doMute; // AVConfig 42162
    } kCases[] = {{true, 0, 1}, {true, 0, 0}, {false, 2, 1}, {false, 2, 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(fmt("async:%d force:%d doMute:%d", c.async ? 1 : 0, c.force, c.doMute));
        Life f({{49032, c.force}, {42162, c.doMute}});
        LifePlayer* p = f.player;
        ASSERT_EQ(p->setDataSource("http://host/a.flv"), 0);
        ASSERT_EQ(p->prepare_l(), 0);
        auto* audio = new EchoAudioOutlet(&p->log);
        p->attachAudioOutlet(audio);
        const std::string muted = fmt("%d.set146=1", audio->sourceId());
        const size_t notes = f.notes().size();

        // Muting touches the outlet directly, so the looper may stay busy; a
        // pause is a direct send, which waits for the looper.
        if (c.doMute != 0) f.blockLooper();
        EXPECT_EQ(p->close_l(c.async), 0); // posted: returns at once
        EXPECT_TRUE(p->isWillClosed());
        // A module's report after the close request is dropped at once.
        p->onNotifyInfo(5, 1, 0, nullptr);
        EXPECT_EQ(f.notes().size(), notes);
        if (c.doMute != 0) {
            EXPECT_EQ(p->getState(), 2);
            p->release();
        }
        ASSERT_TRUE(waitUntil([&] { return p->getState() == 0; }));
        const auto calls = p->log.calls();
        if (c.doMute != 0) {
            EXPECT_EQ(std::count(calls.begin(), calls.end(), muted), 1);
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "wraperPause"), 0);
        } else {
            EXPECT_EQ(std::count(calls.begin(), calls.end(), muted), 0);
            const auto paused = std::find(calls.begin(), calls.end(), "wraperPause");
            const auto closed = std::find(calls.begin(), calls.end(), "wraperClose");
            ASSERT_NE(paused, calls.end());
            ASSERT_NE(closed, calls.end());
            EXPECT_LT(paused - calls.begin(), closed - calls.begin());
        }
        EXPECT_EQ(f.notes().size(), notes);
    }
}

// A host that stops or closes from inside a notification, which comes on the
// looper thread: the operation is queued behind the current message instead
// of waiting for the loop that is running the callback.
TEST(DADuvudaLifecycleConcurrency, OperationsCalledFromANotificationOnTheLooperRunAfterIt) {
    const struct {
        int global3; // 3: qos looper with direct sends; 0: queued sends
        bool close;  // close_l(true) (its pause is a direct send), else stop_l(false)
        int endState;
    } kCases[] = {{3, true, 0}, {3, false, 6}, {0, true, 0}, {0, false, 6}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(fmt("global3:%d close:%d", c.global3, c.close ? 1 : 0));
        GlobalValue sends(3, c.global3);
        Life f;
        LifePlayer* p = f.player;
        std::atomic<int> result{-2};
        std::atomic<bool> onLooper{false};
        f.wrapper->onCode = [&](int code) {
            if (code != 2) return;
            onLooper.store(p->looper()->isLooperThread());
            result.store(c.close ? p->close_l(true) : p->stop_l(false));
        };
        ASSERT_EQ(p->setDataSource("http://host/a.flv"), 0);
        ASSERT_EQ(p->prepare_l(), 0);
        f.formaterPrepared(); // prepared() notifies code 2 on the looper
        ASSERT_TRUE(waitUntil([&] { return result.load() != -2; }));
        EXPECT_TRUE(onLooper.load());
        EXPECT_EQ(result.load(), 0);
        ASSERT_TRUE(waitUntil([&] { return p->getState() == c.endState; }));
        f.sync();
        f.wrapper->onCode = nullptr;
        EXPECT_EQ(p->log.count(c.close ? "wraperClose" : "wraperFastStop 0"), 1u);
    }
}

TEST(DADuvudaLifecycleConcurrency, CloseOfAnIdlePlayerSendsNothing) {
    LogCapture capture(LogCapture::kOutputOn);
    Life f;
    LifePlayer* p = f.player;
    const int lifeId = p->playerLifeId();
    EXPECT_EQ(p->close_l(false), 0);
    f.sync();
    EXPECT_TRUE(logged(capture.take(), "already close"));
    EXPECT_FALSE(p->isWillClosed());
    EXPECT_EQ(p->log.count("wraperClose"), 0u);
    EXPECT_EQ(p->playerLifeId(), lifeId);
    EXPECT_TRUE(f.recorder.events.calls().empty()); // no holder event 9
}

// ---- stale reports and operations ----

TEST(DADuvudaLifecycleConcurrency, CaptureReportsFromAnOlderLifeDoNotNotify) {
    Life f;
    LifePlayer* p = f.player;
    ASSERT_EQ(p->setDataSource("http://host/a.flv"), 0);
    ASSERT_EQ(p->prepare_l(), 0);
    ASSERT_EQ(p->close_l(false), 0); // raises the life
    ASSERT_EQ(p->setDataSource("http://host/a.flv"), 0);
    ASSERT_EQ(p->prepare_l(), 0);
    const int life = p->playerLifeId();
    ASSERT_GT(life, 0);

    p->setCaptureValue(7);
    f.post(com::xq::zvm::kMsgCaptureDone, 101, 800, 0, 0, life - 1);
    f.post(com::xq::zvm::kMsgCaptureDone, 101, 800, 0, 1, life - 1);
    f.sync();
    p->setCaptureValue(9);
    f.post(com::xq::zvm::kMsgCaptureDone, 101, 800, 0, 1, life);
    f.sync();
    f.post(com::xq::zvm::kMsgCaptureDone, 101, 800, 0, 0, life);
    f.sync();
    int n15 = 0;
    for (const auto& n : f.notes()) {
        if (n.rfind("n15,", 0) == 0) {
            ++n15;
            EXPECT_EQ(n, "n15,9," + std::to_string(life));
        }
    }
    EXPECT_EQ(n15, 1);
}

TEST(DADuvudaLifecycleConcurrency, PauseOutsidePlayOnlyRemembersThePauseWhenLooping) {
    Life f;
    LifePlayer* p = f.player;
    EXPECT_EQ(p->pause_l(false), 0);
    EXPECT_EQ(p->userPaused(), 0);
    p->setLooping(true);
    EXPECT_EQ(p->pause_l(false), 0);
    EXPECT_EQ(p->userPaused(), 1);
    EXPECT_EQ(p->resume_l(), 0);
    EXPECT_EQ(p->userPaused(), 0);
    EXPECT_EQ(p->stop_l(false), 0);
    f.sync();
    EXPECT_EQ(p->log.count("wraperPause"), 0u);
    EXPECT_EQ(p->log.count("wraperFastStop 0"), 0u);
    EXPECT_TRUE(f.notes().empty());
}

TEST(DADuvudaLifecycleConcurrency, PrecisePauseWaitsForTheChosenStream) {
    Life f;
    LifePlayer* p = f.player;
    ASSERT_EQ(p->setDataSource("http://host/a.flv"), 0);
    ASSERT_EQ(p->prepare_l(), 0);
    auto* audio = new EchoAudioOutlet(&p->log);
    p->attachAudioOutlet(audio);
    f.values().precisePauseStreamMode.store(1);
    f.values().ll960.store(1234);

    f.post(com::xq::zvm::kMsgPrecisePause, 301, 800, 0, 0, p->playerLifeId()); // video: only marked
    f.sync();
    EXPECT_EQ(p->log.count("wraperPause"), 0u);
    EXPECT_EQ(f.values().ll960.load(), 1234);

    f.post(com::xq::zvm::kMsgPrecisePause, 301, 800, 0, 1, p->playerLifeId());
    ASSERT_TRUE(waitUntil([&] { return p->log.count("wraperPause") == 1; }));
    EXPECT_EQ(f.values().ll960.load(), 0);
    ASSERT_TRUE(waitUntil([&] { return p->log.count("handle 14/800/800") == 1; }));
    const auto notes = f.notes();
    EXPECT_NE(std::find(notes.begin(), notes.end(), "n65,0," + std::to_string(p->playerLifeId())), notes.end());
}

// ---- window switch ----

TEST(DADuvudaLifecycleConcurrency, WindowSwitchAcceptsOnlyTheRequestedView) {
    Life f({{42001, 3}});
    LifePlayer* p = f.player;
    auto* outlet = new WindowOutlet();
    p->attachVideoOutlet(outlet);
    int viewA = 0, viewB = 0;
    FrameOutputSink sinkA, sinkB;
    sinkA.view = &viewA;
    sinkB.view = &viewB;
    auto requested = RefPtr<ShellWindow>::makeNew(640, 360, 1, sinkA);
    auto same = RefPtr<ShellWindow>::makeNew(640, 360, 1, sinkA);
    auto other = RefPtr<ShellWindow>::makeNew(320, 240, 1, sinkB);
    p->setRequestedWindow(RefPtr<AVWindow>(requested.get()));
    f.values().i237.store(2);

    auto sendWindow = [&](const RefPtr<ShellWindow>& window) {
        auto* pack = new AVRefPtrPack1<AVWindow>(com::xq::zvm::kCtlNewVideoWindow, 212, RefPtr<AVWindow>(window.get()));
        f.post(com::xq::zvm::kMsgIsLoopBack, 800, 800, 3, 0, p->playerLifeId(), 0, pack);
        f.sync();
    };
    sendWindow(other);
    EXPECT_FALSE(p->currentWindow());
    sendWindow(same);
    EXPECT_EQ(p->currentWindow().get(), same.get());
    EXPECT_EQ(p->viewWidth(), 640);
    EXPECT_EQ(p->viewHeight(), 360);
    EXPECT_EQ(same->imageLayout(), 2);
    std::lock_guard<std::mutex> lock(outlet->mMutex);
    EXPECT_EQ(outlet->windows, (std::vector<AVWindow*>{same.get()}));
}

// A host window that counts the releases of its view.
class CountingWindow : public ShellWindow {
public:
    CountingWindow(int width, int height, FrameOutputSink sink) : ShellWindow(width, height, 1, sink) {}
    void releaseView() override {
        releases.fetch_add(1);
        ShellWindow::releaseView();
    }
    std::atomic<int> releases{0};
};

TEST(DADuvudaLifecycleConcurrency, WindowSwitchReleasesTheOldViewOnlyUpToModeTwo) {
    for (const int mode : {0, 2, 3}) {
        SCOPED_TRACE(mode);
        Life f({{42001, mode}});
        LifePlayer* p = f.player;
        int viewA = 0, viewB = 0;
        FrameOutputSink sinkA, sinkB;
        sinkA.view = &viewA;
        sinkB.view = &viewB;
        auto first = RefPtr<CountingWindow>::makeNew(640, 360, sinkA);
        auto sameView = RefPtr<CountingWindow>::makeNew(640, 360, sinkA);
        auto otherView = RefPtr<CountingWindow>::makeNew(320, 240, sinkB);
        auto sendWindow = [&](const RefPtr<CountingWindow>& window) {
            // Each is the requested window, so mode 3 accepts it too.
            p->setRequestedWindow(RefPtr<AVWindow>(window.get()));
            auto* pack =
                new AVRefPtrPack1<AVWindow>(com::xq::zvm::kCtlNewVideoWindow, 212, RefPtr<AVWindow>(window.get()));
            f.post(com::xq::zvm::kMsgIsLoopBack, 800, 800, 3, 0, p->playerLifeId(), 0, pack);
            f.sync();
        };
        sendWindow(first);
        sendWindow(sameView); // the same view: kept
        EXPECT_EQ(first->releases.load(), 0);
        sendWindow(otherView); // another view: released up to mode 2
        EXPECT_EQ(p->currentWindow().get(), otherView.get());
        EXPECT_EQ(sameView->releases.load(), mode <= 2 ? 1 : 0);
        EXPECT_EQ(first->releases.load(), 0);
        EXPECT_EQ(otherView->releases.load(), 0);
    }
}

// ---- data source ----

TEST(DADuvudaLifecycleTest, ProtocolTypes) {
    const struct {
        const char* url;
        int type;
    } kCases[] = {
        {"memory://x", 7},          {"https://h/a.m3u8", 5},     {"http://h/manifest.mpd", 6},
        {"HTTPS://h/a.flv", 2},     {"HTTPK://h/a.flv", 8},      {"http://h/a.flv", 1},
        {"file:///a.mp4", 0},       {"pipe:3", 0},               {"RTMPS://h/a", 4},
        {"rtmp://h/a", 3},          {"mdl://k", 9},              {"cfphs://h/a", 11},
        {"crph://h/a", 10},         {"live://h/a", 12},          {"xyz://h/a", 13},
        {"/local/a.mp4", 0},
    };
    for (const auto& c : kCases) EXPECT_EQ(com::xq::zvm::player::DADuvuda::getProtocolType(c.url), c.type) << c.url;
}

TEST(DADuvudaLifecycleTest, ShortOrNullSourcesAreRefusedWhileIdle) {
    Life f;
    EXPECT_EQ(f.player->setDataSource(nullptr), -1);
    EXPECT_EQ(f.player->setDataSource("a.mp4"), -1);
    EXPECT_EQ(f.player->setDataSource("ab.mp4"), 0);
}

bool isOpenFd(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A reader end that the player closed makes writes fail with EPIPE.
bool readerClosed(int writeFd) {
    const char c = 'x';
    return write(writeFd, &c, 1) == -1 && errno == EPIPE;
}

TEST(DADuvudaLifecycleTest, PipeSourceAdoptsOnlyAnOpenPipe) {
    signal(SIGPIPE, SIG_IGN);
    char path[] = "/tmp/zv_life_XXXXXX";
    const int fileFd = mkstemp(path);
    ASSERT_GE(fileFd, 0);
    unlink(path);
    const int sockFd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sockFd, 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);

    {
        Life f;
        LifePlayer* p = f.player;
        for (int fd : {fileFd, sockFd}) {
            EXPECT_EQ(p->setDataSource(("pipe:" + std::to_string(fd)).c_str()), -1) << fd;
            EXPECT_EQ(p->pipeFd(), 0);
        }
        for (const char* bad : {"pipe:", "pipe:0", "pipe:+5", "pipe:-5", "pipe: 5", "pipe:5x", "pipe:99999999999"}) {
            EXPECT_EQ(p->setDataSource(bad), -1) << bad;
        }
        ASSERT_EQ(p->setDataSource(("PIPE:" + std::to_string(fds[0])).c_str()), 0);
        EXPECT_EQ(p->pipeFd(), fds[0]);
        // The same pipe again stays open.
        ASSERT_EQ(p->setDataSource(("pipe:" + std::to_string(fds[0])).c_str()), 0);
        EXPECT_FALSE(readerClosed(fds[1]));
        // A refused source keeps the adopted pipe.
        EXPECT_EQ(p->setDataSource(("pipe:" + std::to_string(fileFd)).c_str()), -1);
        EXPECT_FALSE(readerClosed(fds[1]));
        // The next source closes it.
        ASSERT_EQ(p->setDataSource("http://host/a.flv"), 0);
        EXPECT_EQ(p->pipeFd(), 0);
        EXPECT_TRUE(readerClosed(fds[1]));
    }
    EXPECT_TRUE(isOpenFd(fileFd));
    EXPECT_TRUE(isOpenFd(sockFd));
    close(fds[1]);

    // A standard stream is never taken, even when it is a pipe.
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0); // output meanwhile never blocks
    std::fflush(stdout);
    const int savedOut = dup(STDOUT_FILENO);
    ASSERT_GE(savedOut, 0);
    ASSERT_EQ(dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
    struct stat st;
    const bool outIsPipe = fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
    int ret;
    {
        Life f;
        ret = f.player->setDataSource("pipe:1");
    }
    const bool outOpen = isOpenFd(STDOUT_FILENO);
    std::fflush(stdout);
    dup2(savedOut, STDOUT_FILENO);
    close(savedOut);
    close(fds[0]);
    close(fds[1]);
    EXPECT_TRUE(outIsPipe);
    EXPECT_EQ(ret, -1);
    EXPECT_TRUE(outOpen);

    // A pipe still held when the player goes is closed with it.
    ASSERT_EQ(pipe(fds), 0);
    {
        Life f;
        ASSERT_EQ(f.player->setDataSource(("pipe:" + std::to_string(fds[0])).c_str()), 0);
    }
    EXPECT_TRUE(readerClosed(fds[1]));
    close(fds[1]);
    close(fileFd);
    close(sockFd);
}

TEST(DADuvudaLifecycleConcurrency, PipeIsClosedByClose) {
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        Life f;
        ASSERT_EQ(f.player->setDataSource(("pipe:" + std::to_string(fds[0])).c_str()), 0);
        ASSERT_EQ(f.player->prepare_l(), 0);
        EXPECT_FALSE(readerClosed(fds[1]));
        ASSERT_EQ(f.player->close_l(false), 0);
        EXPECT_TRUE(readerClosed(fds[1]));
    }
    close(fds[1]);
}

// ---- stop information ----

TEST(DADuvudaLifecycleTest, StopInformationJson) {
    Life f;
    LifePlayer* p = f.player;
    auto& t = f.values().playTimes;
    t[DADuvudaConfig::kPlayerCreateTime].store(1700000000123LL);
    t[DADuvudaConfig::kStartTime].store(5);
    t[DADuvudaConfig::kFirstVideoFrameDecodedTime].store(77); // present: kept
    // Echo modules answer every 64-bit key with their module id.
    p->attachDecoder(0, new EchoSource(&p->log, 2));
    p->attachDecoder(1, new EchoSource(&p->log, 203));
    p->attachVideoOutlet(new EchoVideoOutlet(&p->log));
    p->attachAudioOutlet(new EchoAudioOutlet(&p->log));

    p->generateStopInfo(); // key 846 is not 3: nothing
    EXPECT_EQ(p->stopInfo(), "");

    f.values().i846.store(3);
    p->generateStopInfo();
    EXPECT_EQ(p->stopInfo(),
              "{\"player_create_time\":1700000000123,\"inited_time\":0,\"prepared_time\":0,\"start_time\":5,"
              "\"dns_solved_time\":0,\"offer_send_time\":0,\"answer_recv_time\":0,\"ice_connected_time\":0,"
              "\"first_audio_packet_time\":0,\"first_audio_frame_time\":0,"
              "\"first_audio_frame_todecode_time\":203,\"first_audio_frame_decoded_time\":203,"
              "\"first_video_packet_time\":0,\"first_video_frame_time\":0,"
              "\"first_video_frame_todecode_time\":2,\"first_video_frame_decoded_time\":77,"
              "\"video_device_opended_time\":101,\"first_video_frame_rendered_time\":101,"
              "\"audio_device_opened_time\":301}");

    const std::string before = p->stopInfo();
    f.values().i846.store(2);
    t[DADuvudaConfig::kStartTime].store(6);
    p->generateStopInfo();
    EXPECT_EQ(p->stopInfo(), before);
}

// ---- host calls from notifications raised inside direct sends ----

// With global value 3 at its default, prepare, start and stop are direct
// sends: the operation runs on the host's own thread, which holds the
// looper's send and dispatch locks, and raises notifications 64, 76 and 79
// there. A host that calls the player back from such a notification must not
// wait for the dispatch its own thread is in: the call returns and its
// operation runs once, right after the current one. The same holds for the
// double-queue layout and for the dispatch-queue looper, whose sends always
// run on the caller's thread.
TEST(DADuvudaLifecycleConcurrency, HostCallsFromNotificationsOfDirectSendsRunOnceAfterTheCurrentOperation) {
    enum Layout { kSingleQueue, kDoubleQueue, kDispatchQueue };
    enum Call { kPause, kStop, kClose, kPrepare };
    static const char* const kLayoutNames[] = {"single queue", "double queue", "dispatch queue"};
    static const char* const kCallNames[] = {"pause_l", "stop_l", "close_l", "prepare_l"};
    static const int kCallOps[] = {DADuvuda::kOpPause, DADuvuda::kOpStop, DADuvuda::kOpClose, DADuvuda::kOpPrepare};
    const struct {
        int notification; // raised by the operation the host runs directly
        Call call;
        bool runs;        // false: the call does nothing in that state
    } kCases[] = {
        {64, kPause, true},  {64, kStop, true},  {64, kClose, true},  {64, kPrepare, true},
        {76, kPause, true},  {76, kStop, true},  {76, kClose, true},  {76, kPrepare, true},
        // Stopped: pause and stop have nothing to do.
        {79, kPause, false}, {79, kStop, false}, {79, kClose, true},  {79, kPrepare, true},
    };
    for (const Layout layout : {kSingleQueue, kDoubleQueue, kDispatchQueue}) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(kLayoutNames[layout]) + ", " + kCallNames[c.call] + " from " +
                         std::to_string(c.notification));
            GlobalValue queue(14, layout == kDispatchQueue ? 2 : 0);
            auto* f = new Life({{49012, layout == kDoubleQueue ? 3 : 0}});
            LifePlayer* p = f->player;
            ASSERT_EQ(p->setDataSource("http://host/a.flv"), 0);
            if (c.notification != 64) {
                ASSERT_EQ(p->prepare_l(), 0);
                f->formaterPrepared();
                ASSERT_TRUE(waitUntil([&] { return p->getState() == 4; }));
                f->sync(); // the looper is done with its notifications
                if (c.notification == 79) {
                    ASSERT_EQ(p->start_l(false), 0);
                }
            }

            std::atomic<bool> fired{false};
            std::atomic<int> callResult{-100};
            std::thread::id callThread;
            f->wrapper->onCode = [&](int code) {
                if (code != c.notification || fired.exchange(true)) return;
                callThread = std::this_thread::get_id();
                switch (c.call) {
                case kPause: callResult.store(p->pause_l(false)); break;
                case kStop: callResult.store(p->stop_l(false)); break;
                case kClose: callResult.store(p->close_l(false)); break;
                case kPrepare: callResult.store(p->prepare_l()); break;
                }
            };
            const size_t opsBefore = p->ops.calls().size();
            const int trigger = c.notification == 64 ? DADuvuda::kOpPrepare
                                : c.notification == 76 ? DADuvuda::kOpStart
                                                       : DADuvuda::kOpStop;
            std::atomic<int> triggerResult{-100};
            std::thread::id hostThread;
            std::thread host([&] {
                hostThread = std::this_thread::get_id();
                triggerResult.store(trigger == DADuvuda::kOpPrepare ? p->prepare_l()
                                    : trigger == DADuvuda::kOpStart ? p->start_l(false)
                                                                    : p->stop_l(false));
            });
            if (!waitUntil([&] { return triggerResult.load() != -100; })) {
                // Deadlocked: the player cannot be torn down.
                host.detach();
                ADD_FAILURE() << "the host's call did not return";
                return;
            }
            host.join();
            EXPECT_EQ(triggerResult.load(), 0);
            ASSERT_TRUE(fired.load());
            EXPECT_EQ(callThread, hostThread); // raised on the host's thread
            EXPECT_EQ(callResult.load(), 0);

            f->sync(); // behind whatever the call queued
            f->wrapper->onCode = nullptr;
            const auto ops = p->ops.calls();
            std::vector<std::string> expected = {fmt("begin %d", trigger), fmt("end %d", trigger)};
            if (c.runs) {
                expected.push_back(fmt("begin %d", kCallOps[c.call]));
                expected.push_back(fmt("end %d", kCallOps[c.call]));
            }
            EXPECT_EQ(std::vector<std::string>(ops.begin() + static_cast<long>(opsBefore), ops.end()), expected);
            delete f;
        }
    }
}

} // namespace
