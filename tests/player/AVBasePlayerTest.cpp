#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/zvm/AVFmtParameter.h"
#include "core/zvm/Thread2.h"
#include "player/AVPlayerHolder.h"
#include "player/IPlayer.h"
#include "tests/player/AVBasePlayerFakes.h"

namespace {

using namespace zvtest::bp;
using com::xq::yqbkit::RefPtr;

class AVBasePlayerTest : public ::testing::Test {
public:
    void SetUp() override {
        config = RefPtr<AVConfig>::makeNew();
        config->setIntValue(49059, 2); // options straight from the store
        metrics = RefPtr<AVMetrics>::makeNew();
        panel = RefPtr<AVInteractionPanel>::makeNew(RefPtr<const AVConfig>(config), metrics, nullptr);
        RefPtr<AVLooper2> l = RefPtr<AVLooper2>::makeNew<RecordingLooper>();
        looper = static_cast<RecordingLooper*>(l.get());
        handler = RefPtr<AVHandler>::makeNew(l);
        build();
    }

    void build(AVSetting* s = nullptr, bool noSetting = false) {
        teardownPlayer();
        player = Strong<TestPlayer>(new TestPlayer(noSetting ? nullptr : (s ? s : &setting), &notifier, panel));
        player->setHandler(handler);
    }

    void teardownPlayer() {
        for (auto& m : modules) m->unlinkAllPads();
        if (player) player->unlinkAllPads();
        player.drop();
        modules.clear();
    }

    void TearDown() override { teardownPlayer(); }

    // A module linked to the given player pad and added to the module list.
    FakeModule* module(int id, int features, RefPtr<AVStreamPad>* pad, bool add = true) {
        modules.emplace_back(new FakeModule(id, features));
        FakeModule* m = modules.back().get();
        if (pad != nullptr) {
            EXPECT_EQ(0, m->linkWith(*pad));
        }
        if (add) player->addSource(m);
        return m;
    }

    // start() answers -1 without a formater; the tests that need one add it.
    void openAndStart() {
        ASSERT_EQ(0, player->open());
        player->start();
    }

    void message(int what, int code = 0, int parameter = 0) {
        AVMsgPack pack(what, 402, 700, code, parameter);
        player->write(&pack);
    }

    std::vector<int> errors() {
        std::vector<int> out;
        for (auto& e : notifier.all()) {
            if (e.first == 0) out.push_back(e.second);
        }
        return out;
    }

    RefPtr<AVConfig> config;
    RefPtr<AVMetrics> metrics;
    RefPtr<AVInteractionPanel> panel;
    RecordingLooper* looper = nullptr;
    RefPtr<AVHandler> handler;
    // Counted: a fast-stopping player keeps a reference to its setting.
    Strong<FakeSetting> settingHolder{new FakeSetting()};
    FakeSetting& setting = *settingHolder;
    FakeNotifier notifier;
    Strong<TestPlayer> player;
    std::vector<Strong<FakeModule>> modules;
};

// ---------------------------------------------------------------------------
// Structure, open and start

TEST_F(AVBasePlayerTest, ConstructionMakesNinePadsAndThePlayInformation) {
    EXPECT_EQ(700, player->sourceId());
    EXPECT_EQ(4, player->features());
    EXPECT_EQ(4u, player->inputPads().size());
    EXPECT_EQ(5u, player->outputPads().size());
    ASSERT_NE(nullptr, player->playInfo());
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(-1, player->playInfo()->lastPts[s]);
        EXPECT_EQ(1, player->playInfo()->eof[s]);
    }
    EXPECT_EQ(50, player->playInfo()->waitValue);
    EXPECT_EQ(1, player->playInfo()->looped);
    for (int s = 0; s < 4; ++s) EXPECT_FALSE(player->isEnable(s));
    EXPECT_FALSE(player->isEnable(7));
}

TEST_F(AVBasePlayerTest, LinksTheWrappersMiddlePadToTheInteractionPad) {
    struct Wrapper : AVSource, AVStreamResponder {
        Wrapper() : AVSource(800, 4, -1, nullptr) {
            RefPtr<AVStreamMiddlePad> middle = RefPtr<AVStreamMiddlePad>::makeNew(this, 0, 1);
            addMiddlePad(middle);
        }
        int queryIntReceived(const RefPtr<AVStreamPad>&, int key, int def) const override {
            return (key & 0xFFFF) == 25153 ? 1 : def;
        }
    };
    Strong<Wrapper> wrapper(new Wrapper());
    Strong<FakeSetting> s(new FakeSetting());
    RefPtr<AVConfig> plain = RefPtr<AVConfig>::makeNew();
    RefPtr<AVInteractionPanel> plainPanel =
        RefPtr<AVInteractionPanel>::makeNew(RefPtr<const AVConfig>(plain), metrics, nullptr);
    {
        Strong<TestPlayer> p(new TestPlayer(s.get(), &notifier, plainPanel, wrapper.get()));
        EXPECT_TRUE(wrapper->middlePads()[0]->hasTarget());
        EXPECT_TRUE(p->mInteractionPad->isLinked());
        // Options now travel through the pad.
        ASSERT_EQ(0, p->open());
        EXPECT_EQ(1, p->mFrameSkipMode);
        // A second player finds the middle pad taken and leaves it alone.
        Strong<TestPlayer> q(new TestPlayer(s.get(), &notifier, plainPanel, wrapper.get()));
        EXPECT_FALSE(q->mInteractionPad->isLinked());
        wrapper->middlePads()[0]->clearTarget();
        p->unlinkAllPads();
        q->unlinkAllPads();
    }
    wrapper->unlinkAllPads();
}

TEST_F(AVBasePlayerTest, OpenRunsTheInputHookOpensModulesAndReadsOptions) {
    FakeModule* a = module(402, 1, nullptr);
    a->openResult = 7; // the last module's result is returned
    panel->values().i152 = 3; // read-only through the store's setter
    panel->values().i25163 = 5000000; // 5e9 ms: clamped
    panel->setIntValue(25007, 100);     // below the first threshold: replaced
    panel->setIntValue(25059, 1);
    panel->setIntValue(25060, -5);
    panel->setIntValue(25166, 1);
    EXPECT_EQ(7, player->open());
    EXPECT_EQ(1, a->opened.load());
    EXPECT_EQ(AVState::kOpened, player->getState());
    EXPECT_EQ(3000, player->mSpeedCheckThreshold1);
    EXPECT_EQ(2147483647, player->mSpeedCheckThreshold2);
    EXPECT_EQ(1000, player->mSpeedCheckParam[0]);
    EXPECT_EQ(5000, player->mSpeedCheckParam[1]);
    EXPECT_EQ(3000, player->mSpeedCheckParam[2]);
    EXPECT_EQ(1000, player->mLiveCheckInterval);
    EXPECT_EQ(1, player->mIgnoreVideoStream);
    ASSERT_NE(nullptr, player->passEstimater());
    ASSERT_NE(nullptr, player->bufferEstimater());
    EXPECT_EQ(AVBasePlayer::kDropEndCacheCapacity, player->dropEndCache().cacheSize());

    // 25233 replaces 152 (already in ms).
    panel->values().i25233 = 1234;
    player->open();
    EXPECT_EQ(1234, player->mSpeedCheckThreshold1);
}

TEST_F(AVBasePlayerTest, OpenFailsWhenTheInputHookFails) {
    FakeModule* a = module(402, 1, nullptr);
    setting.results["inputer"] = 3;
    EXPECT_EQ(3, player->open());
    EXPECT_EQ(0, a->opened.load());
    EXPECT_NE(AVState::kOpened, player->getState());
}

TEST_F(AVBasePlayerTest, StartOpensTheQueuesAndStartsTheFormater) {
    FakeModule* formater = module(402, 1, &player->mFormaterPad);
    setting.values[450] = 17;
    ASSERT_EQ(0, player->open());
    EXPECT_EQ(0, player->start());
    EXPECT_EQ(AVState::kStartedNotPlaying, player->getState());
    EXPECT_EQ(1, formater->started.load());
    EXPECT_EQ(17, player->lifeId());
    EXPECT_EQ(0, player->mSetted.load());
    for (int s = 0; s < 3; ++s) {
        EXPECT_FALSE(player->streamQueue(s).isClosed());
        EXPECT_EQ(AVBasePlayer::kQueueCapacity, player->streamQueue(s).maximum());
        EXPECT_EQ(AVBasePlayer::kQueueCapacity, player->streamQueue(s).cacheSize());
    }
    EXPECT_EQ(player->timeOfDay.load(), player->getMotionStatusInt64(7));
}

TEST_F(AVBasePlayerTest, SecondStartInPlayingStateTouchesNothingWhenConfigured) {
    config->setIntValue(49001, 2);
    setting.values[450] = 5;
    openAndStart();
    player->setState(AVState::kStarted);
    setting.values[450] = 99;
    EXPECT_EQ(0, player->start());
    EXPECT_EQ(5, player->lifeId());
    EXPECT_EQ(AVState::kStarted, player->getState());
}

TEST_F(AVBasePlayerTest, GroupOperationsOnMissingKinds) {
    EXPECT_EQ(0, player->open(11));
    EXPECT_EQ(-1, player->start(11));
    FakeModule* a = module(2, 3, nullptr);
    FakeModule* b = module(203, 3, nullptr);
    a->startResult = -1;
    EXPECT_EQ(0, player->start(3)); // one started
    b->startResult = -1;
    EXPECT_EQ(-1, player->start(3));
    EXPECT_EQ(b, player->findSource(3, kSourceAudio));
    EXPECT_EQ(a, player->findSource(2));
    EXPECT_EQ(nullptr, player->findSource(77));
    EXPECT_EQ(0, player->replaceSource(b, 2));
    EXPECT_EQ(-1, player->replaceSource(a, 77));
    EXPECT_EQ(nullptr, player->findSource(3, kSourceVideo));
    EXPECT_EQ(-1, player->addSource(nullptr));
}

// ---------------------------------------------------------------------------
// Staged assembly

TEST_F(AVBasePlayerTest, AssemblyWithOneDecoderRunsTheOutputStageOnItsReport) {
    module(402, 1, &player->mFormaterPad);
    FakeModule* decoder = module(2, 3, &player->mVideoInPad);
    FakeModule* outlet = nullptr;
    setting.actions["outlet"] = [&] { outlet = module(101, 6, &player->mVideoOutPad); };
    openAndStart();
    message(kMsgIsFormaterPrepared);
    EXPECT_EQ(1, player->mSetted.load());
    EXPECT_EQ(1, decoder->started.load());
    message(kMsgIsCodecPrepared);
    EXPECT_EQ(3, player->mSetted.load());
    ASSERT_NE(nullptr, outlet);
    EXPECT_EQ(1, outlet->opened.load());
    EXPECT_EQ(1, outlet->started.load());
    EXPECT_TRUE(player->isEnable(0));
    EXPECT_FALSE(player->isEnable(1));
    EXPECT_EQ((std::vector<std::string>{"clocks", "devices"}), player->calls);
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(AVState::kStartedNotPlaying, player->getState());
    // Audio has no decoder: message 5 for audio only.
    int enableMessages = 0;
    for (auto& p : looper->posted()) {
        if (p.what == kMsgIsEnableStream) {
            ++enableMessages;
            EXPECT_EQ(700, p.target);
            EXPECT_EQ(0x0FFFFFFF, p.code);
            EXPECT_EQ(1, p.parameter);
        }
    }
    EXPECT_EQ(1, enableMessages);
    std::vector<std::string> expected{"inputer", "graph", "outlet", "update", "readied", "masker", "barrage"};
    EXPECT_EQ(expected, setting.calls);
}

TEST_F(AVBasePlayerTest, AssemblyWithTwoDecodersWaitsForTheSecondReport) {
    module(402, 1, &player->mFormaterPad);
    module(2, 3, &player->mVideoInPad);
    module(203, 3, &player->mAudioInPad);
    setting.actions["outlet"] = [&] {
        module(101, 6, &player->mVideoOutPad);
        module(301, 6, &player->mAudioEndPad);
    };
    openAndStart();
    message(kMsgIsFormaterPrepared);
    message(kMsgIsCodecPrepared);
    EXPECT_EQ(2, player->mSetted.load());
    EXPECT_EQ(0, std::count(setting.calls.begin(), setting.calls.end(), std::string("outlet")));
    message(kMsgIsCodecPrepared);
    EXPECT_EQ(3, player->mSetted.load());
    EXPECT_EQ(1, std::count(setting.calls.begin(), setting.calls.end(), std::string("outlet")));
    EXPECT_TRUE(player->isEnable(0));
    EXPECT_TRUE(player->isEnable(1));
    EXPECT_EQ(0, looper->count(kMsgIsEnableStream));
    EXPECT_TRUE(errors().empty());
}

TEST_F(AVBasePlayerTest, AnOutletWithoutItsDecoderIsSwitchedOff) {
    module(2, 3, &player->mVideoInPad);
    FakeModule* audioOutlet = nullptr;
    setting.actions["outlet"] = [&] {
        module(101, 6, &player->mVideoOutPad);
        audioOutlet = module(301, 6, &player->mAudioEndPad);
    };
    openAndStart();
    message(kMsgIsFormaterPrepared);
    message(kMsgIsCodecPrepared);
    ASSERT_NE(nullptr, audioOutlet);
    EXPECT_EQ(0, audioOutlet->opened.load());
    EXPECT_EQ(0, audioOutlet->started.load());
    EXPECT_FALSE(player->isEnable(1));
    EXPECT_EQ(1, looper->count(kMsgIsEnableStream));
}

TEST_F(AVBasePlayerTest, EveryFailingStageReportsItsCode) {
    // Each case builds a fresh pipeline: formater, default decoders made by
    // the hook, outlets made by the hook; one step fails.
    struct Case {
        const char* name;
        int error;
        bool failsState;
        std::function<void(AVBasePlayerTest&, FakeSetting&, std::vector<FakeModule*>&)> setup;
    };
    auto defaultPipeline = [](AVBasePlayerTest& t, FakeSetting& s, std::vector<FakeModule*>& made) {
        s.actions["codecs"] = [&t, &made] { made.push_back(t.module(2, 3, nullptr)); };
        s.actions["outlet"] = [&t, &made] { made.push_back(t.module(101, 6, nullptr)); };
    };
    const std::vector<Case> cases = {
        {"default codecs", AVBasePlayer::kErrDefaultCodecs, true,
         [](AVBasePlayerTest&, FakeSetting& s, std::vector<FakeModule*>&) { s.results["codecs"] = -1; }},
        {"codec open", AVBasePlayer::kErrCodecOpen, true,
         [](AVBasePlayerTest& t, FakeSetting& s, std::vector<FakeModule*>&) {
             s.actions["codecs"] = [&t] { t.module(2, 3, nullptr)->openResult = -1; };
         }},
        {"codec start", AVBasePlayer::kErrCodecStart, true,
         [](AVBasePlayerTest& t, FakeSetting& s, std::vector<FakeModule*>&) {
             s.actions["codecs"] = [&t] { t.module(2, 3, nullptr)->startResult = -1; };
         }},
        {"graph create", AVBasePlayer::kErrGraphCreate, true,
         [&](AVBasePlayerTest& t, FakeSetting& s, std::vector<FakeModule*>& m) {
             defaultPipeline(t, s, m);
             s.results["graph"] = 5;
         }},
        {"outlet create", AVBasePlayer::kErrOutletCreate, true,
         [&](AVBasePlayerTest& t, FakeSetting& s, std::vector<FakeModule*>& m) {
             defaultPipeline(t, s, m);
             s.results["outlet"] = -1;
         }},
        {"graph open", AVBasePlayer::kErrGraphOpen, true,
         [&](AVBasePlayerTest& t, FakeSetting& s, std::vector<FakeModule*>& m) {
             defaultPipeline(t, s, m);
             s.actions["graph"] = [&t] { t.module(202, 5, nullptr)->openResult = -1; };
         }},
        {"outlet open", AVBasePlayer::kErrOutletOpen, true,
         [&](AVBasePlayerTest& t, FakeSetting& s, std::vector<FakeModule*>&) {
             s.actions["codecs"] = [&t] { t.module(2, 3, nullptr); };
             s.actions["outlet"] = [&t] { t.module(101, 6, nullptr)->openResult = -1; };
         }},
        {"graph start", AVBasePlayer::kErrGraphStart, true,
         [&](AVBasePlayerTest& t, FakeSetting& s, std::vector<FakeModule*>& m) {
             defaultPipeline(t, s, m);
             s.actions["graph"] = [&t] { t.module(202, 5, nullptr)->startResult = -1; };
         }},
        {"outlet start", AVBasePlayer::kErrOutletStart, true,
         [&](AVBasePlayerTest& t, FakeSetting& s, std::vector<FakeModule*>&) {
             s.actions["codecs"] = [&t] { t.module(2, 3, nullptr); };
             s.actions["outlet"] = [&t] { t.module(101, 6, nullptr)->startResult = -1; };
         }},
        {"masker hook", AVBasePlayer::kErrMaskerHook, false,
         [&](AVBasePlayerTest& t, FakeSetting& s, std::vector<FakeModule*>& m) {
             defaultPipeline(t, s, m);
             s.results["masker"] = 2;
         }},
        {"masker open", AVBasePlayer::kErrMaskerOpen, false,
         [&](AVBasePlayerTest& t, FakeSetting& s, std::vector<FakeModule*>& m) {
             defaultPipeline(t, s, m);
             s.results["masker"] = 0;
             s.actions["masker"] = [&t] { t.module(1300, 11, nullptr)->openResult = -1; };
         }},
        {"masker start", AVBasePlayer::kErrMaskerStart, false,
         [&](AVBasePlayerTest& t, FakeSetting& s, std::vector<FakeModule*>& m) {
             defaultPipeline(t, s, m);
             s.results["masker"] = 0;
             s.actions["masker"] = [&t] { t.module(1300, 11, nullptr)->startResult = -1; };
         }},
        {"barrage hook", AVBasePlayer::kErrBarrageHook, false,
         [&](AVBasePlayerTest& t, FakeSetting& s, std::vector<FakeModule*>& m) {
             defaultPipeline(t, s, m);
             s.results["barrage"] = 1;
         }},
        {"barrage open", AVBasePlayer::kErrBarrageOpen, false,
         [&](AVBasePlayerTest& t, FakeSetting& s, std::vector<FakeModule*>& m) {
             defaultPipeline(t, s, m);
             s.results["barrage"] = 0;
             s.actions["barrage"] = [&t] { t.module(1500, 13, nullptr)->openResult = -1; };
         }},
        {"barrage start", AVBasePlayer::kErrBarrageStart, false,
         [&](AVBasePlayerTest& t, FakeSetting& s, std::vector<FakeModule*>& m) {
             defaultPipeline(t, s, m);
             s.results["barrage"] = 0;
             s.actions["barrage"] = [&t] { t.module(1500, 13, nullptr)->startResult = -1; };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Strong<FakeSetting> sh(new FakeSetting());
        FakeSetting& s = *sh;
        FakeNotifier n;
        teardownPlayer();
        player = Strong<TestPlayer>(new TestPlayer(&s, &n, panel));
        player->setHandler(handler);
        std::vector<FakeModule*> made;
        c.setup(*this, s, made);
        ASSERT_EQ(0, player->open());
        player->start();
        message(kMsgIsFormaterPrepared);
        if (player->getState() != AVState::kStopped) message(kMsgIsCodecPrepared);
        std::vector<int> got;
        for (auto& e : n.all()) got.push_back(e.second);
        EXPECT_EQ(std::vector<int>{c.error}, got);
        EXPECT_EQ(c.failsState, player->getState() == AVState::kStopped);
        teardownPlayer(); // before the setting goes
    }
}

TEST_F(AVBasePlayerTest, StagesWithoutSettingOrInWrongStateDoNothing) {
    build(nullptr, true);
    player->setState(AVState::kStartedNotPlaying);
    EXPECT_EQ(-1, player->settingCodecs());
    EXPECT_EQ(std::vector<int>{AVBasePlayer::kErrNoSetting}, errors());
    EXPECT_EQ(AVState::kStopped, player->getState());
    // Stopped: later stages are dropped.
    EXPECT_EQ(-1, player->settingOuter());
    EXPECT_EQ(1u, errors().size());
}

TEST_F(AVBasePlayerTest, InputStageFailureGoesToTheSetting) {
    openAndStart();
    setting.results["inputer"] = 1;
    message(kMsgIsInputerPrepared);
    ASSERT_EQ(1u, setting.fails.size());
    EXPECT_EQ(AVBasePlayer::kErrInputer, setting.fails[0].first);
    EXPECT_EQ(0, setting.fails[0].second);
    EXPECT_TRUE(errors().empty());
}

TEST_F(AVBasePlayerTest, SubtitleStage) {
    struct Case {
        int hook;
        int openResult, startResult;
        bool linkedPad;
        int error; // 0: none
    };
    const Case cases[] = {
        {6, 0, 0, false, 0},
        {3, 0, 0, false, AVBasePlayer::kErrSubtitleHook},
        {0, -1, 0, false, AVBasePlayer::kErrSubtitleOpen},
        {0, 0, -1, false, AVBasePlayer::kErrSubtitleStart},
        {0, 0, -1, true, AVBasePlayer::kErrSubtitleStart},
        {0, 0, 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Strong<FakeSetting> sh(new FakeSetting());
        FakeSetting& s = *sh;
        FakeNotifier n;
        teardownPlayer();
        player = Strong<TestPlayer>(new TestPlayer(&s, &n, panel));
        s.results["subtitle"] = c.hook;
        auto makeSubtitle = [&](bool linkPad) {
            FakeModule* sub = module(1400, 12, linkPad ? &player->mSubtitlePad : nullptr);
            sub->openResult = c.openResult;
            sub->startResult = c.startResult;
        };
        if (c.linkedPad) {
            makeSubtitle(true);
        } else {
            s.actions["subtitle"] = [&] { makeSubtitle(false); };
        }
        player->setState(AVState::kStartedNotPlaying);
        AVMsgPack pack(kMsgIsSubInfo, 800, 700, 0, 0);
        player->write(&pack);
        std::vector<int> got;
        for (auto& e : n.all()) got.push_back(e.second);
        EXPECT_EQ(c.error ? std::vector<int>{c.error} : std::vector<int>{}, got);
        EXPECT_EQ(AVState::kStartedNotPlaying, player->getState());
        EXPECT_EQ(c.linkedPad ? 0 : 1,
                  static_cast<int>(std::count(s.calls.begin(), s.calls.end(), std::string("subtitle"))));
        teardownPlayer();
    }
}

// ---------------------------------------------------------------------------
// write

TEST_F(AVBasePlayerTest, WriteDispatchesControlCodes) {
    openAndStart();
    player->pauseResult = -1;
    AVCtlPack0 pause(kCtlPause);
    EXPECT_EQ(-1, player->write(&pause));
    AVCtlPack0 resume(kCtlResume), speed(kCtlSpeed), radio(kCtlRadioMode), other(99);
    EXPECT_EQ(0, player->write(&resume));
    EXPECT_EQ(0, player->write(&speed));
    EXPECT_EQ(0, player->write(&radio));
    EXPECT_EQ(0, player->write(&other));
    EXPECT_EQ((std::vector<std::string>{"pause", "resume", "speed", "radio"}), player->calls);

    // Code 21 queues the buffer itself on the stream named by key 3.
    AVBuffer* queued = new AVCtlPack1(kCtlWindowChange, kCtlKeyStreamIndex, 1);
    EXPECT_EQ(0, player->write(queued));
    EXPECT_EQ(1, player->streamQueue(1).count());
    // A stream outside the three queues is given back instead.
    EXPECT_EQ(0, player->write(new AVCtlPack1(kCtlWindowChange, kCtlKeyStreamIndex, 9)));
    EXPECT_EQ(0, player->streamQueue(0).count() + player->streamQueue(2).count());

    // A media buffer is given back (ASan would report a leak otherwise).
    EXPECT_EQ(0, player->write(new AVBuffer(kBufferVideo)));
}

TEST_F(AVBasePlayerTest, SeekSerialChangeStartsSeekBufferingWhenEnabled) {
    panel->setIntValue(981, 1);
    openAndStart();
    AVCtlPack1 seek(kCtlSeek, kCtlKeySerial, 42);
    EXPECT_EQ(0, player->write(&seek));
    EXPECT_EQ(42, player->serial());
    EXPECT_EQ(1, player->playInfo()->bufferingReason.load());
    EXPECT_EQ(player->now.load(), player->mBufferingStartTime.load());
    EXPECT_EQ(1, looper->count(kMsgIsBufferingStart));
    // Already in buffering: a second change sends nothing more.
    player->write(&seek);
    EXPECT_EQ(1, looper->count(kMsgIsBufferingStart));
    // The buffering-threshold latch is cleared by a seek.
    player->mNearFull = true;
    player->write(&seek);
    EXPECT_FALSE(player->mNearFull.load());
}

TEST_F(AVBasePlayerTest, AnAudioDeviceFailureReplacesAnAudioMainClock) {
    RefPtr<AVClock> audioClock = RefPtr<AVClock>::makeNew<CountingClock>();
    {
        com::xq::yqbkit::RefDyn<AVClock> in(audioClock);
        ASSERT_EQ(0, panel->setRefDyn(94, std::move(in)));
    }
    audioClock->setMain(true);
    player->setMainClock(audioClock);
    player->mStreamEnabled[0] = 1;
    player->mStreamEnabled[1] = 1;

    // A video device: nothing here.
    message(kMsgIsOpenDeviceFail, 0, 0);
    EXPECT_EQ(audioClock.get(), player->mainClock().get());
    EXPECT_TRUE(player->isEnable(1));
    EXPECT_EQ(0, looper->count(kMsgIsEnableStream));

    // Audio while the audio clock leads: a started real clock takes over.
    message(kMsgIsOpenDeviceFail, 0, 1);
    RefPtr<AVClock> real = player->mainClock();
    ASSERT_TRUE(real);
    EXPECT_NE(audioClock.get(), real.get());
    EXPECT_EQ(1, player->realClocks.load());
    EXPECT_EQ(1, static_cast<CountingClock*>(real.get())->starts.load());
    EXPECT_TRUE(real->isMain());
    EXPECT_FALSE(audioClock->isMain());
    EXPECT_EQ(1, setting.values[150]);
    com::xq::yqbkit::RefDyn<AVClock> stored;
    ASSERT_EQ(0, panel->getRefDyn(93, stored));
    EXPECT_EQ(real.get(), stored.get());
    EXPECT_FALSE(player->isEnable(1));
    EXPECT_TRUE(player->isEnable(0));
    ASSERT_EQ(1, looper->count(kMsgIsEnableStream));
    for (auto& p : looper->posted()) {
        if (p.what == kMsgIsEnableStream) {
            EXPECT_EQ(1, p.parameter);
        }
    }

    // Again, now that a real clock leads: audio is only disabled.
    message(kMsgIsOpenDeviceFail, 0, 1);
    EXPECT_EQ(real.get(), player->mainClock().get());
    EXPECT_EQ(1, player->realClocks.load());
    EXPECT_EQ(2, looper->count(kMsgIsEnableStream));
}

// A thread that records the levels given to it; it never runs.
class PriorityThread : public Thread2 {
public:
    PriorityThread() : Thread2(Light<AVBaseProcessor>()) {}
    std::vector<int> levels;
    bool isCurrent() const override { return false; }
    bool setThreadPriority(ThreadPriority level) override {
        levels.push_back(level);
        return true;
    }
    void release() override {}
    int start() override { return -1; }
};

// A setting that hands out the player's configuration (key 179), as the
// wrapper does.
class ConfigSetting : public FakeSetting {
public:
    RefPtr<AVConfig> config;
    int getRefDyn(int key, com::xq::yqbkit::RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        if ((key & 0xFFFF) != 179 || !config) return -1;
        com::xq::yqbkit::RefDyn<AVConfig> in(config.get());
        out.reset(std::move(in));
        return 0;
    }
};

TEST_F(AVBasePlayerTest, ControlFiftyThreeSetsThePlayerThreadsPriority) {
    Strong<ConfigSetting> s(new ConfigSetting());
    s->config = config;
    config->setIntValue(49019, 4); // dynamic priorities on
    build(s.get());
    const int word = 3 << 20;      // the player's field: level 2
    AVCtlPack1 control(kCtlThreadPriority, 931, word);
    // No player thread yet: nothing to set.
    EXPECT_EQ(0, player->write(&control));
    auto* thread = new PriorityThread();
    player->mPlayerThread.reset(thread);
    EXPECT_EQ(0, player->write(&control));
    EXPECT_EQ(std::vector<int>{2}, thread->levels);
    // A word without the player's field sets nothing.
    AVCtlPack1 other(kCtlThreadPriority, 931, 3 << 24);
    player->write(&other);
    EXPECT_EQ(1u, thread->levels.size());
    teardownPlayer();
}

TEST_F(AVBasePlayerTest, StreamProcessingEventsDriveTheOmittedThread) {
    config->setIntValue(49041, 2); // the player thread is omitted
    FakeModule* audioOutlet = module(301, 6, &player->mAudioEndPad);
    FakeModule* videoOutlet = module(101, 6, &player->mVideoOutPad);
    ASSERT_EQ(0, player->open());
    ASSERT_TRUE(player->threadOmitted());
    auto send = [](FakeModule* m, int code) {
        AVCtlPack0 ctl(code);
        return m->inputPads()[0]->sendEvent(&ctl);
    };
    // Through a pad of the other stream: ignored.
    player->setState(AVState::kStartedNotPlaying);
    send(videoOutlet, kCtlModuleStarted);
    EXPECT_EQ(AVState::kStartedNotPlaying, player->getState());
    // Through the driving stream's pad without decoders: the preparation fails.
    send(audioOutlet, kCtlModuleStarted);
    EXPECT_EQ(AVState::kStopped, player->getState());
}

TEST_F(AVBasePlayerTest, StreamProcessingStartCanAskForBufferingFirst) {
    config->setIntValue(49041, 2);
    panel->setIntValue(25139, 1); // enter buffering directly
    FakeModule* video = module(2, 3, &player->mVideoInPad);
    FakeModule* audio = module(203, 3, &player->mAudioInPad);
    FakeModule* audioOutlet = module(301, 6, &player->mAudioEndPad);
    ASSERT_EQ(0, player->open());
    player->setState(AVState::kStarted);
    AVCtlPack0 started(kCtlModuleStarted);
    audioOutlet->inputPads()[0]->sendEvent(&started);
    EXPECT_TRUE(player->mStartBufferingPending.load());
    EXPECT_EQ(1, video->count(kCtlModuleStarted));
    EXPECT_EQ(1, audio->count(kCtlModuleStarted));
    AVCtlPack0 ended(kCtlModuleEnded);
    audioOutlet->inputPads()[0]->sendEvent(&ended);
    EXPECT_EQ(1, video->count(kCtlModuleEnded));
    EXPECT_EQ(1, audio->count(kCtlModuleEnded));
    player->stopModule();
}

TEST_F(AVBasePlayerTest, TheThreadStaysOmittedOnlyWithAnAudioStream) {
    struct Case {
        const char* name;
        bool description;
        int audioSlot; // -1: no audio stream
        bool omitted;
    };
    const Case cases[] = {
        {"no description", false, -1, false},
        {"video only", true, -1, false},
        {"audio in slot 1", true, 1, true},
        {"audio in slot 2", true, 2, true},
    };
    config->setIntValue(49041, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AVFmtParameter description;
        description.mStreams[0] = Strong<StreamParameter>(new VideoParameter());
        if (c.audioSlot >= 0) {
            description.mStreams[c.audioSlot] = Strong<StreamParameter>(new AudioParameter());
            description.mMediaType[c.audioSlot] = 1;
        }
        build();
        FakeModule* formater = module(402, 1, &player->mFormaterPad);
        if (c.description) formater->pointers[1044] = reinterpret_cast<long>(&description);
        setting.actions["codecs"] = [&] { module(203, 3, nullptr); };
        ASSERT_EQ(0, player->open());
        ASSERT_TRUE(player->threadOmitted());
        player->start();
        message(kMsgIsFormaterPrepared);
        EXPECT_EQ(c.omitted, player->threadOmitted());
        EXPECT_TRUE(errors().empty());
        setting.actions.erase("codecs");
        teardownPlayer();
    }
}

// ---------------------------------------------------------------------------
// Motion configuration and status

TEST_F(AVBasePlayerTest, BufferingConfigurationCarriesIgnoreVideoUnderKey13) {
    panel->setIntValue(25166, 1);
    ASSERT_EQ(0, player->open());
    AVMotionConfig c;
    player->settingBufferingConfig(c);
    ASSERT_EQ(2u, c.size());
    EXPECT_EQ(1, std::get<int32_t>(c.at(13)));
    EXPECT_EQ(0, std::get<int32_t>(c.at(14)));
    AVMotionConfig d;
    player->settingBufferingDetectConfig(d);
    ASSERT_EQ(1u, d.size());
    EXPECT_EQ(0, std::get<int32_t>(d.at(12)));
}

TEST_F(AVBasePlayerTest, PreRenderConfiguration) {
    config->setIntValue(42700, 1);
    config->setIntValue(42073, 70);
    panel->setIntValue(612, 4);
    panel->setIntValue(942, 1);
    panel->setInt64Value(34007, 800);
    panel->setInt64Value(34003, 11);
    ASSERT_EQ(0, player->open());
    AVMotionConfig c;
    player->settingPreRenderConfig(c);
    EXPECT_EQ(1, std::get<int32_t>(c.at(11)));
    EXPECT_EQ(800, std::get<int64_t>(c.at(7)));
    EXPECT_EQ(1, std::get<int32_t>(c.at(6))); // no formater: 1
    EXPECT_EQ(1, std::get<int32_t>(c.at(4)));
    EXPECT_EQ(70, std::get<int32_t>(c.at(8)));
    EXPECT_EQ(70, std::get<int32_t>(c.at(9)));
    EXPECT_EQ(10, std::get<int32_t>(c.at(10)));
    EXPECT_EQ(11, std::get<int64_t>(c.at(1)));
    EXPECT_EQ(0, std::get<int64_t>(c.at(2))); // the store's default
    // With a formater and a known duration, option 612 counts.
    module(402, 1, &player->mFormaterPad);
    metrics->value10000 = 5;
    player->settingPreRenderConfig(c);
    EXPECT_EQ(4, std::get<int32_t>(c.at(6)));
}

TEST_F(AVBasePlayerTest, PreRenderRunsItsMotionOnceAndReportsTheEnd) {
    FakeModule* wrapper = module(800, 4, &player->mInteractionPad, false);
    config->setIntValue(42700, 1);
    ASSERT_EQ(0, player->open());
    player->timeOfDay = 7777;
    EXPECT_EQ(0, player->checkPreRenderIfNeeded());
    EXPECT_EQ((std::vector<std::string>{"run", "destroyed"}), player->preRenderLog);
    ASSERT_EQ(1u, player->madeConfigs.size());
    EXPECT_EQ(1, std::get<int32_t>(player->madeConfigs[0].at(11)));
    EXPECT_EQ(7777, player->mPreRenderEndTime);
    EXPECT_EQ(7777, wrapper->received64[599]);
}

TEST_F(AVBasePlayerTest, MotionStatusAnswersFromModulesAndOptions) {
    FakeModule* formater = module(402, 1, &player->mFormaterPad);
    FakeModule* audioDecoder = module(203, 3, &player->mAudioInPad);
    FakeModule* videoOutlet = module(101, 6, &player->mVideoOutPad);
    formater->answers = {{1180, 3}, {155 + (1 << 16), 700}, {281 + (1 << 16), 0}, {128, 1}, {447, 1}};
    formater->answers64 = {{485, 321}};
    audioDecoder->answers = {{276, 9}, {323, 4}, {128, 0}};
    videoOutlet->answers = {{296, 5}, {129, 1}};
    panel->setIntValue(25245, 2);
    ASSERT_EQ(0, player->open());
    ASSERT_EQ(0, player->start());
    const int audio = 1 << 16;
    struct Case {
        int key, expected;
    };
    const Case cases[] = {
        {1, 0},           {17, 1},          {19, 1},         {20, 0},         {20 | audio, 1}, {21, 1},
        {21 | audio, 0},  {22 | audio, 0},  {24, 0},         {24 | audio, 1}, {28 | audio, 700},
        {32 | audio, 9},  {35, 5},          {36, 5},         {45 | audio, 4}, {45, 1},         {46 | audio, 1},
        {47 | audio, 1},  {47, 0},          {50, 0},         {12, 1},         {13, 0},         {8, 1500},
        {54, 30000},      {60, 0},          {63, 0},         {62, 0},         {18, 1},         {4, 1},
        {64, 0},          {0x10040, 0},     {52, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, player->getMotionStatusInt(c.key)) << "key " << c.key;
    EXPECT_EQ(321, player->getMotionStatusInt64(15));
    EXPECT_EQ(-1, player->getMotionStatusInt64(34));
    EXPECT_EQ(0, player->getMotionStatusInt64(99));
    // Without a video outlet statuses 35/36 answer 1.
    videoOutlet->unlinkAllPads();
    EXPECT_EQ(1, player->getMotionStatusInt(35));
}

TEST_F(AVBasePlayerTest, Status63WaitsForTheIdleTimeOfAPass) {
    panel->setIntValue(25192, 0);
    ASSERT_EQ(0, player->open());
    EXPECT_EQ(0, player->getMotionStatusInt(63));
    player->mBufferingStartTime = player->now.load();
    EXPECT_EQ(0, player->getMotionStatusInt(63));
    player->now += 299;
    EXPECT_EQ(0, player->getMotionStatusInt(63));
    player->now += 1;
    EXPECT_EQ(1, player->getMotionStatusInt(63));
}

// ---------------------------------------------------------------------------
// Buffering passes

class AVBasePlayerBufferingTest : public AVBasePlayerTest {
protected:
    void SetUp() override {
        AVBasePlayerTest::SetUp();
        formater = module(402, 1, &player->mFormaterPad);
        video = module(2, 3, &player->mVideoInPad);
        audio = module(203, 3, &player->mAudioInPad);
        clock = RefPtr<CountingClock>::makeNew();
        player->mMainClock = RefPtr<AVClock>(clock);
        detect = Strong<FakeDetectMotion>(new FakeDetectMotion());
        player->mBufferingDetectMotion = Strong<AVStreamBufferingDetectMotion>(detect.get());
        motion = Strong<ScriptedBufferingMotion>(new ScriptedBufferingMotion(player.get()));
        player->mBufferingMotion = Strong<AVStreamBufferingMotion>(motion.get());
        openAndStart();
    }

    FakeModule* formater = nullptr;
    FakeModule* video = nullptr;
    FakeModule* audio = nullptr;
    RefPtr<CountingClock> clock;
    Strong<FakeDetectMotion> detect;
    Strong<ScriptedBufferingMotion> motion;
};

TEST_F(AVBasePlayerBufferingTest, APassPausesTheClockAndNotifiesOnceEach) {
    EXPECT_EQ(1, player->checkBufferingNeeded(0));
    EXPECT_EQ(1, clock->pauses.load());
    EXPECT_EQ(1, player->playInfo()->bufferingReason.load());
    EXPECT_EQ(player->now.load(), player->mBufferingStartTime.load());
    EXPECT_EQ(1, video->count(kCtlBufferingStarted));
    EXPECT_EQ(1, audio->count(kCtlBufferingStarted));
    EXPECT_EQ(1, looper->count(kMsgBufferingPass));

    // The pass: start notified (15, then a repeated 0), then the end (16, and a repeated 1).
    motion->script = {{15, 0}, {0, 0}, {14, 0}, {17, 0}, {16, 0}, {1, 0}};
    player->checkBufferingEnd();
    EXPECT_EQ(1, looper->count(kMsgIsBufferingStart));
    EXPECT_EQ(1, looper->count(kMsgIsBufferingEnd));
    EXPECT_EQ(1, clock->resumes.load());
    EXPECT_EQ(0, player->playInfo()->bufferingReason.load());
    EXPECT_FALSE(player->playInfo()->inBuffering.load());
    EXPECT_EQ(1, formater->count(kCtlBufferingEnded));
    EXPECT_EQ(1, video->count(kCtlBufferingEnded));
    EXPECT_EQ(0, player->mBufferingStartTime.load());
    for (auto& p : looper->posted()) {
        if (p.what == kMsgIsBufferingStart) {
            EXPECT_EQ(4, p.code);
        }
        if (p.what == kMsgIsBufferingEnd) {
            EXPECT_EQ(5, p.code);
        }
        if (p.what == kMsgIsBufferingStart || p.what == kMsgIsBufferingEnd) {
            EXPECT_EQ(0, p.parameter);
        }
    }
    // Reason 0: nothing more to end.
    player->checkBufferingEnd();
    EXPECT_EQ(1, looper->count(kMsgIsBufferingEnd));
}

TEST_F(AVBasePlayerBufferingTest, ADetectedStallGivesReasonTwoAndNoPreBufferingMessage) {
    detect->reports[0] = 1;
    detect->reports[1] = 2;
    EXPECT_EQ(1, player->checkBufferingNeeded(1));
    EXPECT_EQ(2, player->playInfo()->bufferingReason.load());
    EXPECT_EQ(0, looper->count(kMsgBufferingPass));
    player->sendMotionEventInt(0, 0);
    auto posted = looper->posted();
    ASSERT_EQ(1, looper->count(kMsgIsBufferingStart));
    for (auto& p : posted) {
        if (p.what == kMsgIsBufferingStart) {
            EXPECT_EQ(1, p.parameter);
        }
    }
}

TEST_F(AVBasePlayerBufferingTest, NoPassWithoutDetectionOrMotionControl) {
    detect->decision = 0;
    EXPECT_EQ(0, player->checkBufferingNeeded(0));
    EXPECT_EQ(0, clock->pauses.load());
    detect->decision = 1;
    player->mMotionControl = false;
    EXPECT_EQ(0, player->checkBufferingNeeded(0));
    EXPECT_EQ(1, detect->runs);
    // Nor an in-advance wait or a buffering pass.
    player->mStartPlayBufferThreshold = 5000;
    player->mStartPlayBufferWaitTime = 2000;
    player->mInAdvanceArmed = true;
    player->mPrepareTime = player->timeOfDay.load();
    EXPECT_EQ(0, player->checkStartBufferingInAdvanceIfNeeded());
    player->sendMotionEventInt(3, 1);
    motion->script = {{15, 0}};
    player->checkBufferingEnd();
    EXPECT_EQ(0, looper->count(kMsgIsBufferingStart));
}

TEST_F(AVBasePlayerBufferingTest, AnEndWithoutAStartSendsNothing) {
    player->sendMotionEventInt(1, 0);
    player->sendMotionEventInt(3, 1);
    player->sendMotionEventInt(16, 0);
    EXPECT_EQ(0, looper->count(kMsgIsBufferingEnd));
    EXPECT_EQ(0, looper->count(kMsgIsBufferingStart));
}

TEST_F(AVBasePlayerBufferingTest, TheTimeOutIsReportedOncePerPass) {
    player->checkBufferingNeeded(0);
    player->sendMotionEventInt(12, 0);
    player->sendMotionEventInt(12, 0);
    ASSERT_EQ(1u, setting.fails.size());
    EXPECT_EQ(std::make_pair(static_cast<int>(AVBasePlayer::kErrBufferingTimeout), 6), setting.fails[0]);
    player->sendMotionEventInt(16, 0); // the pass ends
    player->checkBufferingNeeded(0);
    player->sendMotionEventInt(12, 0);
    EXPECT_EQ(2u, setting.fails.size());
}

TEST_F(AVBasePlayerBufferingTest, PassesCloseTogetherDoubleTheFormatersEndSeconds) {
    setting.values[611] = 1;
    formater->answers[285] = 0;
    player->now = 1000; // even early on the system clock the first pass has no earlier one
    player->checkBufferingNeeded(0);
    EXPECT_EQ(0, formater->count(kCtlBufferEndSeconds));
    player->now += 59999;
    player->checkBufferingNeeded(0);
    ASSERT_EQ(1, formater->count(kCtlBufferEndSeconds));
    EXPECT_EQ(2, formater->eventValues.back().second); // 0 raised to 1, then doubled
    formater->answers[285] = 3;
    player->now += 1000;
    player->checkBufferingNeeded(0);
    EXPECT_EQ(6, formater->eventValues.back().second);
    player->now += 60000;
    player->checkBufferingNeeded(0);
    EXPECT_EQ(2, formater->count(kCtlBufferEndSeconds));
}

TEST_F(AVBasePlayerBufferingTest, OutletsAndSubtitleSenseBufferingWhenAsked) {
    teardownPlayer();
    panel->setIntValue(398, 1);
    build();
    motion = Strong<ScriptedBufferingMotion>(new ScriptedBufferingMotion(player.get()));
    FakeModule* outlet = module(101, 6, &player->mVideoOutPad);
    FakeModule* audioOutlet = module(301, 6, &player->mAudioEndPad);
    player->mBufferingDetectMotion = Strong<AVStreamBufferingDetectMotion>(detect.get());
    player->mBufferingMotion = Strong<AVStreamBufferingMotion>(motion.get());
    openAndStart();
    player->checkBufferingNeeded(0);
    EXPECT_EQ(1, outlet->count(kCtlPause));
    EXPECT_EQ(1, audioOutlet->count(kCtlPause));
    player->sendMotionEventInt(16, 0);
    EXPECT_EQ(1, outlet->count(kCtlResume));
    EXPECT_EQ(1, outlet->count(kCtlBufferingEnded));
}

TEST_F(AVBasePlayerBufferingTest, InAdvanceBufferingWaitsThenEnds) {
    player->mStartPlayBufferThreshold = 5000;
    player->mStartPlayBufferWaitTime = 2000;
    player->mInAdvanceArmed = true;
    player->mPrepareTime = player->timeOfDay.load();
    formater->answers64[485] = 100;
    EXPECT_EQ(11, player->checkStartBufferingInAdvanceIfNeeded());
    const int64_t started = player->mInAdvanceStart;
    EXPECT_EQ(player->timeOfDay.load(), started);
    player->timeOfDay += 500;
    EXPECT_EQ(11, player->checkStartBufferingInAdvanceIfNeeded());
    EXPECT_EQ(started, player->mInAdvanceStart);
    player->timeOfDay += 1500; // the wait time has passed
    EXPECT_EQ(0, player->checkStartBufferingInAdvanceIfNeeded());
    EXPECT_EQ(player->timeOfDay.load(), player->mInAdvanceEnd);
    EXPECT_FALSE(player->mInAdvanceArmed);
    EXPECT_EQ(0, player->checkStartBufferingInAdvanceIfNeeded());
}

TEST_F(AVBasePlayerBufferingTest, WaitedTimeIsNeverNegativeWhileTheWaitRuns) {
    FakeModule* outlet = module(101, 6, &player->mVideoOutPad);
    panel->setInt64Value(34007, 100);
    outlet->answers64[436] = player->timeOfDay.load() - 40;
    player->mInAdvanceStart = player->timeOfDay.load() - 100;
    EXPECT_EQ(40, player->getWaitedTime());
    player->mInAdvanceEnd = player->timeOfDay.load() + 10;
    EXPECT_EQ(50, player->getWaitedTime());
}

TEST_F(AVBasePlayerBufferingTest, EventsAdjustStateAndRelayValues) {
    player->sendMotionEventInt(3, 2);
    EXPECT_EQ(2, player->getMotionStatusInt(62));
    player->sendMotionEventInt(8, 1);
    EXPECT_EQ(1, player->getMotionStatusInt(14));
    player->sendMotionEventInt(4, 0);
    ASSERT_EQ(1u, notifier.all().size());
    EXPECT_EQ(std::make_pair(45, static_cast<int>(AVBasePlayer::kErrFirstFrameTimeout)), notifier.all()[0]);
    EXPECT_EQ(0, player->sendMotionEventInt(77, 0));
}

TEST_F(AVBasePlayerBufferingTest, ManualBufferingRunsTransformsUntilEnoughOrStopped) {
    audio->answers[1041] = 1;
    audio->answers[128] = 0;
    audio->transformResults = {0, 0, 12, 0};
    player->sendMotionEventInt(11, 1);
    EXPECT_EQ(3, audio->transforms);
    video->answers[1041] = 0;
    player->sendMotionEventInt(11, 0);
    EXPECT_EQ(0, video->transforms);
}

TEST_F(AVBasePlayerBufferingTest, PullAndWriteBackMoveBuffers) {
    AVBuffer* frame = new AVBuffer(kBufferAudio);
    audio->buffers.push_back(frame);
    AVBuffer* out = nullptr;
    EXPECT_EQ(0, player->pullMotionData(out, 1, 0));
    EXPECT_EQ(frame, out);
    EXPECT_EQ(-1, player->pullMotionData(out, 1, 0));
    EXPECT_EQ(frame, out); // untouched when nothing came
    EXPECT_EQ(0, player->writeMotionDataBack(out, 1));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(1, player->streamQueue(1).count());
    AVBuffer* control = new AVCtlPack0(kCtlEndOfInput);
    EXPECT_EQ(0, player->writeMotionDataBack(control, 0));
    EXPECT_EQ(std::vector<int>{0}, player->checked);
}

TEST_F(AVBasePlayerBufferingTest, BufferingThresholdTracksTheCacheNearItsMaximum) {
    player->playInfo()->eof[0] = 0;
    player->playInfo()->eof[1] = 0;
    formater->answers[174] = 100;
    player->sendMotionEventInt(10, 0); // learns the maximum
    formater->answers[155] = 95;
    player->sendMotionEventInt(10, 0); // near full: last 95
    formater->answers[155] = 60;
    player->sendMotionEventInt(10, 0); // fell by 35: minimum 60
    EXPECT_EQ(60, player->mMinCache);
    formater->answers[155] = 0;
    player->sendMotionEventInt(10, 0);
    EXPECT_EQ(0, player->mMinCache);
}

// ---------------------------------------------------------------------------
// Frame skipping after a delayed buffering end

TEST_F(AVBasePlayerBufferingTest, DelayedEndWaitsForTheSkipManager) {
    auto* skip = new FakeSkipManager();
    player->mSkip.reset(skip);
    skip->setFormaterFlags(true, false);
    player->mEnableSkipOnBufferingEnd = 1;
    player->checkBufferingNeeded(0);
    motion->script = {{15, 0}, {16, 0}};
    player->checkBufferingEnd();
    EXPECT_TRUE(player->mDelayedBufferingEnd);
    EXPECT_EQ(1, looper->count(kMsgIsBufferingStart));
    EXPECT_EQ(0, looper->count(kMsgIsBufferingEnd));

    // The first media buffer starts the skip; the manager drops it.
    skip->drops = {true};
    AVBuffer* v1 = new TimedFrame(kBufferVideo, 5000);
    EXPECT_EQ(6, player->skipManagerCheckIfNeeded(v1, 0));
    EXPECT_EQ(nullptr, v1);
    EXPECT_EQ(1, skip->starts);
    EXPECT_EQ(5000, skip->lastStart);
    // The manager hears the formater's two flags.
    EXPECT_TRUE(skip->lastFlags[0]);
    EXPECT_FALSE(skip->lastFlags[1]);
    // Video's drop is over: its buffers wait in the cache; audio is refused.
    AVBuffer* v2 = new AVBuffer(kBufferVideo);
    EXPECT_EQ(6, player->skipManagerCheckIfNeeded(v2, 0));
    EXPECT_EQ(nullptr, v2);
    EXPECT_EQ(1, player->dropEndCache().count());
    // The refused buffer is given back: the loop takes nothing back on 6.
    AVBuffer* a1 = new AVBuffer(kBufferAudio);
    EXPECT_EQ(6, player->skipManagerCheckIfNeeded(a1, 1));
    EXPECT_EQ(nullptr, a1);
    EXPECT_EQ(0, player->streamQueue(1).count());
    EXPECT_EQ(0, looper->count(kMsgIsBufferingEnd));
    // The manager finishes: the cache flushes into the video queue, the end goes out.
    a1 = new AVBuffer(kBufferAudio);
    skip->finishNext = true;
    EXPECT_EQ(0, player->skipManagerCheckIfNeeded(a1, 1));
    EXPECT_EQ(0, player->dropEndCache().count());
    EXPECT_EQ(1, player->streamQueue(0).count());
    EXPECT_EQ(1, looper->count(kMsgIsBufferingEnd));
    EXPECT_FALSE(player->mDelayedBufferingEnd);
    a1->giveBack();
}

TEST_F(AVBasePlayerBufferingTest, AFailedSkipStartSendsTheEndAtOnce) {
    auto* skip = new FakeSkipManager();
    skip->startResult = false;
    player->mSkip.reset(skip);
    skip->setFormaterFlags(true, false);
    player->mEnableSkipOnBufferingEnd = 1;
    player->checkBufferingNeeded(0);
    motion->script = {{15, 0}, {16, 0}};
    player->checkBufferingEnd();
    AVBuffer* v = new AVBuffer(kBufferVideo);
    EXPECT_EQ(0, player->skipManagerCheckIfNeeded(v, 0));
    EXPECT_EQ(1, looper->count(kMsgIsBufferingEnd));
    EXPECT_FALSE(player->mDelayedBufferingEnd);
    // A later buffer does not try again.
    EXPECT_EQ(0, player->skipManagerCheckIfNeeded(v, 0));
    EXPECT_EQ(1, skip->starts);
    v->giveBack();
}

TEST_F(AVBasePlayerBufferingTest, AudioBuffersFeedTheRebufferEstimate) {
    player->mFrameSkipMode = 0;
    player->mPrepareTime = player->timeOfDay.load() - 10;
    clock->timestamp = 1000;
    formater->answers64[526] = 4000;
    AVBuffer* a = new TimedFrame(kBufferAudio, 900);
    EXPECT_EQ(0, player->skipManagerCheckIfNeeded(a, 1));
    EXPECT_EQ(900, player->playInfo()->lastPts[1]);
    EXPECT_EQ(1u, player->bufferEstimater()->size());
    EXPECT_EQ(std::vector<std::string>{"speedcheck"}, player->calls);
    a->giveBack();
}

// A listener that asks for the end while the start is being reported, as a
// host reacting on the same thread may.
class ReentrantListener : public ondrix::zvplayer::IPlayerEvent {
public:
    TestPlayer* player = nullptr;
    std::vector<int> types;
    void onPlayerEvent(ondrix::zvplayer::IPlayer*, ondrix::zvplayer::PlayerEventType type, int64_t, int64_t, void*,
                       const char*) override {
        types.push_back(static_cast<int>(type));
        if (type == 6) player->sendMotionEventInt(1, 0);
    }
};

TEST_F(AVBasePlayerBufferingTest, TheHoldersListenerIsCalledWithoutLocksHeld) {
    ReentrantListener listener;
    listener.player = player.get();
    auto* holder = new AVPlayerHolder(nullptr);
    holder->setPlayerEventListener(&listener);
    panel->container().setPlayerHolder(holder);
    player->sendMotionEventInt(3, 2);
    player->sendMotionEventInt(0, 0);
    EXPECT_EQ((std::vector<int>{6, 7}), listener.types);
    std::vector<int> order;
    for (auto& p : looper->posted()) {
        if (p.what == kMsgIsBufferingStart || p.what == kMsgIsBufferingEnd) order.push_back(p.what);
    }
    EXPECT_EQ((std::vector<int>{kMsgIsBufferingStart, kMsgIsBufferingEnd}), order);
    EXPECT_FALSE(player->playInfo()->inBuffering.load());
    panel->container().setPlayerHolder(nullptr);
}

// ---------------------------------------------------------------------------
// Threads

TEST(AVBasePlayerConcurrency, RacingStartAndEndNotificationsAlternate) {
    RefPtr<AVConfig> config = RefPtr<AVConfig>::makeNew();
    config->setIntValue(49059, 2);
    RefPtr<AVInteractionPanel> panel = RefPtr<AVInteractionPanel>::makeNew(
        RefPtr<const AVConfig>(config), RefPtr<AVMetrics>::makeNew(), nullptr);
    RefPtr<AVLooper2> l = RefPtr<AVLooper2>::makeNew<RecordingLooper>();
    auto* looper = static_cast<RecordingLooper*>(l.get());
    Strong<FakeSetting> setting(new FakeSetting());
    FakeNotifier notifier;
    Strong<TestPlayer> player(new TestPlayer(setting.get(), &notifier, panel));
    player->setHandler(RefPtr<AVHandler>::makeNew(l));

    // Two threads notify starts and ends as the looper and the play loop do;
    // the in-buffering flag lets exactly alternating notifications through.
    constexpr int kRounds = 2000;
    auto worker = [&](int event) {
        for (int i = 0; i < kRounds; ++i) player->sendMotionEventInt(event, 0);
    };
    std::thread starts(worker, 0), ends(worker, 1), starts2(worker, 0);
    starts.join();
    ends.join();
    starts2.join();
    const auto posted = looper->posted();
    bool inBuffering = false;
    for (const auto& p : posted) {
        if (p.what == kMsgIsBufferingStart) {
            EXPECT_FALSE(inBuffering);
            inBuffering = true;
        } else if (p.what == kMsgIsBufferingEnd) {
            EXPECT_TRUE(inBuffering);
            inBuffering = false;
        }
    }
    EXPECT_EQ(inBuffering, player->playInfo()->inBuffering.load());
    player->unlinkAllPads();
}

TEST(AVBasePlayerConcurrency, PulledBuffersReachAnOutletThreadInOrder) {
    RefPtr<AVConfig> config = RefPtr<AVConfig>::makeNew();
    config->setIntValue(49059, 2);
    RefPtr<AVInteractionPanel> panel = RefPtr<AVInteractionPanel>::makeNew(
        RefPtr<const AVConfig>(config), RefPtr<AVMetrics>::makeNew(), nullptr);
    Strong<FakeSetting> setting(new FakeSetting());
    FakeNotifier notifier;
    Strong<TestPlayer> player(new TestPlayer(setting.get(), &notifier, panel));
    // The decoder holds timestamped audio frames with a control buffer
    // after every tenth.
    Strong<FakeModule> decoder(new FakeModule(203, 3));
    ASSERT_EQ(0, decoder->linkWith(player->mAudioInPad));
    constexpr int kFrames = 100;
    for (int i = 0; i < kFrames; ++i) {
        decoder->buffers.push_back(new TimedFrame(kBufferAudio, i * 10));
        if (i % 10 == 9) decoder->buffers.push_back(new AVCtlPack0(kCtlEndOfInput));
    }
    ASSERT_EQ(0, player->open());
    player->start();

    // The outlet takes frames from the audio queue as they arrive.
    std::vector<long long> pts;
    std::thread outlet([&] {
        while (static_cast<int>(pts.size()) < kFrames) {
            AVBuffer* b = player->streamQueue(1).dequeue_l(0);
            if (b == nullptr) continue;
            pts.push_back(static_cast<long long>(b->getInt64Value(kCtlKeyTime, 0)));
            b->giveBack();
        }
    });
    // A motion pulls each buffer and writes it back for the stream.
    AVBuffer* b = nullptr;
    while (player->pullMotionData(b, 1, 0x7fff) == 0) {
        ASSERT_EQ(0, player->writeMotionDataBack(b, 1));
        EXPECT_EQ(nullptr, b);
        b = nullptr;
    }
    outlet.join();
    ASSERT_EQ(static_cast<size_t>(kFrames), pts.size());
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(i * 10, pts[i]);
    EXPECT_EQ(std::vector<int>(kFrames / 10, 1), player->checked);
    decoder->unlinkAllPads();
    player->unlinkAllPads();
}

TEST(AVBasePlayerConcurrency, QueuedControlsReachAReaderOnAnotherThread) {
    RefPtr<AVConfig> config = RefPtr<AVConfig>::makeNew();
    RefPtr<AVInteractionPanel> panel = RefPtr<AVInteractionPanel>::makeNew(
        RefPtr<const AVConfig>(config), RefPtr<AVMetrics>::makeNew(), nullptr);
    Strong<FakeSetting> setting(new FakeSetting());
    FakeNotifier notifier;
    Strong<TestPlayer> player(new TestPlayer(setting.get(), &notifier, panel));
    ASSERT_EQ(0, player->open());
    player->start(); // -1: no formater; the queues are open all the same
    constexpr int kCount = 200;
    std::thread reader([&] {
        int got = 0;
        while (got < kCount) {
            AVBuffer* b = player->streamQueue(1).dequeue_l(0);
            if (b != nullptr) {
                ++got;
                b->giveBack();
            }
        }
    });
    for (int i = 0; i < kCount; ++i) player->write(new AVCtlPack1(kCtlWindowChange, kCtlKeyStreamIndex, 1));
    reader.join();
    EXPECT_EQ(0, player->streamQueue(1).count());
    player->unlinkAllPads();
}

} // namespace
