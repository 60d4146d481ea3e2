/*
 * Drives a player through its play loop against fakes and checks what reaches the stream queues,
 * the pool, the clocks and the player's state. Frames and controls pushed into scripted decoders
 * are pulled by the player, which queues them by stream or gives them back; tests then drain the
 * queues or read them through outlet pads. A test opens and starts the player, sets the started
 * state, and then runs process() or calls prepareModule(), afterProcessing() and stopModule() by
 * hand. The last group runs the loop or the outlet pulls on threads of their own and uses blocking
 * checks and atomics to fix the order of events.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/TestUtil.h"
#include "tests/player/AVBasePlayerPlayFakes.h"

namespace {

using namespace zvtest::bpplay;
using com::xq::yqbkit::RefPtr;
using com::xq::yqbkit::Scoped;

constexpr int kStarted = AVState::kStarted;
constexpr int kStopped = AVState::kStopped;
constexpr int kEnded = AVState::kEnded;

// Waits up to 20 s for the condition (generous: loaded CI machine).
template <class F>
bool eventually(F condition) {
    // The steady clock keeps the deadline right even if the wall clock is set while a test runs.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One more look after the deadline, so that a condition that came true during the last sleep
    // still counts.
    return condition();
}

// State and helpers shared by both fixtures below. It does not derive from the gtest class, so one
// fixture can build the player in SetUp() while the other lets each test pass its own arguments.
class PlayFixture {
public:
    // Builds a new player around the current setting and pool. A nonzero threadOmitted stores 2
    // under 49041. A negative config49003 leaves that key unset, so its default applies, whereas 0
    // is stored as a real value. A test that calls this again calls tearDownPlayer() first.
    void setUpPlayer(int threadOmitted = 0, int config49003 = -1) {
        config = RefPtr<AVConfig>::makeNew();
        config->setIntValue(49059, 2); // options straight from the store
        if (threadOmitted) config->setIntValue(49041, 2);
        if (config49003 >= 0) config->setIntValue(49003, config49003);
        metrics = RefPtr<AVMetrics>::makeNew();
        panel = RefPtr<AVInteractionPanel>::makeNew(RefPtr<const AVConfig>(config), metrics, nullptr);
        RefPtr<AVLooper2> l = RefPtr<AVLooper2>::makeNew<RecordingLooper>();
        looper = static_cast<RecordingLooper*>(l.get());
        handler = RefPtr<AVHandler>::makeNew(l);
        // The setting goes in as a raw pointer here, so a test that wants another one swaps it
        // between tearDownPlayer() and this call.
        player = Strong<PlayPlayer>(new PlayPlayer(setting.get(), &notifier, panel));
        player->setHandler(handler);
        // Linked to the player but kept out of its source list. Tests steer the player through
        // this module's answers, such as those for 188 and 360.
        interaction = add(new FakeModule(800, 4), &player->mInteractionPad, false);
    }

    // Undoes the links while the modules and the player all still exist, and lets go of the
    // references afterwards. The null check covers a call with no player built. After
    // modules.clear() the interaction pointer must not be used until setUpPlayer() sets it again.
    void tearDownPlayer() {
        for (auto& m : modules) m->unlinkAllPads();
        if (player) player->unlinkAllPads();
        player.drop();
        modules.clear();
    }

    // Takes over a module fresh from new: the modules list adopts its first reference, and the
    // returned raw pointer is good until tearDownPlayer(). With a null pad the module is not
    // linked, which is enough where it merely has to be in the player's source list.
    template <class M>
    M* add(M* m, RefPtr<AVStreamPad>* pad, bool addToList = true) {
        modules.emplace_back(m);
        if (pad != nullptr) {
            EXPECT_EQ(0, m->linkWith(*pad));
        }
        if (addToList) player->addSource(m);
        return m;
    }
    ScriptedDecoder* videoDecoder() { return add(new ScriptedDecoder(1), &player->mVideoInPad); }
    ScriptedDecoder* audioDecoder() { return add(new ScriptedDecoder(201), &player->mAudioInPad); }

    // ASSERT_EQ leaves just this helper when open() fails: start() is skipped, but the calling
    // test goes on with the failure recorded.
    void openAndStart() {
        ASSERT_EQ(0, player->open());
        player->start();
    }

    // The constructor takes dts before serial, the other way round from this helper. A frame given
    // back goes to the pool, whose back() then lists its pts.
    PlayFrame* frame(int type, long long pts, int serial, long long dts = LLONG_MIN) {
        return new PlayFrame(type, pts, dts, serial, pool.get());
    }

    // The presentation times of the media buffers in a stream queue, and
    // the control codes (as -100 - code) in their places.
    std::vector<long long> drain(int stream) {
        std::vector<long long> out;
        while (AVBuffer* b = player->streamQueue(stream).dequeue_l(0x7fff)) {
            if (b->bufType() == kBufferControl) {
                // A control with code 13 shows up as -113 and the end of input as -100. A control
                // without a code would read as -1 and give -99.
                out.push_back(-100 - b->getIntValue(kCtlKeyCode, -1));
            } else {
                out.push_back(static_cast<long long>(b->getInt64Value(kCtlKeyTime, 0)));
            }
            // Drained frames go back to the pool too, so a test that uses pool->back() to see
            // which frames the player dropped has to look before it drains.
            b->giveBack();
        }
        return out;
    }

    RefPtr<AVConfig> config;
    RefPtr<AVMetrics> metrics;
    RefPtr<AVInteractionPanel> panel;
    RefPtr<AVHandler> handler;
    // The setting, pool and notifier are declared before the player. Members are destroyed in
    // reverse order, so these outlive it even if a test ends without tearDownPlayer(). The setting
    // and the pool also survive a rebuild of the player, and a test that needs them empty replaces
    // them itself.
    Strong<PlaySetting> setting{new PlaySetting()};
    Strong<FramePool> pool{new FramePool()};
    FakeNotifier notifier;
    Strong<PlayPlayer> player;
    FakeModule* interaction = nullptr;
    RecordingLooper* looper = nullptr; // owned by the handler
    std::vector<Strong<FakeModule>> modules;
};

// For tests that mostly run on the test's own thread. A default player already exists when the
// test body begins, so a test that needs other arguments tears it down and builds again.
class AVBasePlayerPlayTest : public ::testing::Test, public PlayFixture {
public:
    void SetUp() override { setUpPlayer(); }
    void TearDown() override { tearDownPlayer(); }
};

// ---------------------------------------------------------------------------
// Main clock

TEST_F(AVBasePlayerPlayTest, ClockChoiceFollowsKey150AndTheOutlets) {
    // One setup and its outcome: which outlets are in the source list, whether panel key 94 holds
    // an audio clock, and setting 150 before and after. For example, an audio outlet without a
    // published clock starts with 150 at 0, gets the real clock and leaves 150 at 1. With result
    // -1 the remaining expectations are not looked at.
    struct Case {
        const char* name;
        bool video, audio, audioClockPublished;
        int key150;
        int result;
        bool expectAudioClock;
        int key150After;
    };
    const Case cases[] = {
        {"no outlet", false, false, true, 0, -1, false, 0},
        {"audio outlet with its clock", true, true, true, 0, 0, true, 0},
        {"real clock asked for", true, true, true, 1, 0, false, 1},
        {"video outlet only", true, false, false, 0, 0, false, 1},
        {"audio outlet without a clock", false, true, false, 0, 0, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Outlets from the previous case would still count, and settingClocks() can write setting
        // 150, so both the player and the setting are made anew.
        tearDownPlayer();
        setting = Strong<PlaySetting>(new PlaySetting());
        setting->values[150] = c.key150;
        setUpPlayer();
        if (c.video) add(new FakeModule(101, 6), nullptr);
        if (c.audio) add(new FakeModule(301, 6), nullptr);
        RefPtr<CountingClock> audioClock = RefPtr<CountingClock>::makeNew();
        if (c.audioClockPublished) panel->setRefDyn(94, com::xq::yqbkit::RefDyn<AVClock>(audioClock.get()));

        ASSERT_EQ(c.result, player->settingClocks());
        if (c.result != 0) {
            // A published audio clock is not enough by itself: without an outlet in the list no
            // main clock is set.
            EXPECT_FALSE(player->mainClock());
            continue;
        }
        RefPtr<AVClock> main = player->mainClock();
        ASSERT_TRUE(main);
        EXPECT_TRUE(main->isMain());
        EXPECT_EQ(c.key150After, setting->getIntValue(150, -1));
        if (c.expectAudioClock) {
            EXPECT_EQ(static_cast<AVClock*>(audioClock.get()), main.get());
        } else {
            EXPECT_EQ(static_cast<AVClock*>(player->lastRealClock.get()), main.get());
        }
        // The chosen clock must also be found under panel key 93, as the same object.
        com::xq::yqbkit::RefDyn<AVClock> stored;
        panel->getRefDyn(93, stored);
        EXPECT_EQ(main.get(), stored.get());
    }
}

TEST_F(AVBasePlayerPlayTest, RealClockTakesTheSettingsSpeedWhenPositive) {
    config->setIntValue(42004, 1);
    // has tells whether the setting holds a speed at all. Without one the clock is set to 1.0
    // once, and 1.5 is passed on as it is. For 0 and -2 no speed call is made, so the expected 0.0
    // is just the fake clock's untouched value.
    struct Case {
        bool has;
        float speed;
        int sets;
        float applied;
    };
    for (const Case& c : {Case{false, 0.0f, 1, 1.0f}, Case{true, 1.5f, 1, 1.5f}, Case{true, 0.0f, 0, 0.0f},
                          Case{true, -2.0f, 0, 0.0f}}) {
        setting->hasSpeed = c.has;
        setting->speed = c.speed;
        RefPtr<AVClock> clock = player->createRealClock();
        ASSERT_TRUE(clock);
        EXPECT_EQ(1, player->realClockArg.load());
        EXPECT_EQ(c.sets, player->lastRealClock->speedSets.load());
        EXPECT_FLOAT_EQ(c.applied, player->lastRealClock->speed);
    }
}

TEST_F(AVBasePlayerPlayTest, CurrentPositionIsTheMainClocksPlayDuration) {
    // There is no main clock yet, and the position is then 0.
    EXPECT_EQ(0, player->getCurrentPosition());
    add(new FakeModule(101, 6), nullptr);
    ASSERT_EQ(0, player->settingClocks());
    player->lastRealClock->timestamp = 12345;
    EXPECT_EQ(12345, player->getCurrentPosition());

    // Unpaced (option 25239), the sound runs ahead: the last frame's time
    // on the video clock, once a frame has set it.
    RefPtr<AVClock> video = RefPtr<com::xq::zvm::player::NormalClock>::makeNew(false, false, false);
    panel->setRefDyn(95, com::xq::yqbkit::RefDyn<AVClock>(video.get()));
    video->updateTimestamp(7960);
    EXPECT_EQ(12345, player->getCurrentPosition()) << "paced";
    // From here the clock under key 95 is asked first: 7960 instead of the main clock's 12345. A
    // video clock that has not been updated, or none at all, makes the position fall back to the
    // main clock.
    panel->values().i25239.store(1);
    EXPECT_EQ(7960, player->getCurrentPosition());
    panel->setRefDyn(95, com::xq::yqbkit::RefDyn<AVClock>(
                             RefPtr<com::xq::zvm::player::NormalClock>::makeNew(false, false, false).get()));
    EXPECT_EQ(12345, player->getCurrentPosition()) << "before the first frame";
    panel->setRefDyn(95, com::xq::yqbkit::RefDyn<AVClock>());
    EXPECT_EQ(12345, player->getCurrentPosition()) << "without pictures";
}

// ---------------------------------------------------------------------------
// Preparation

TEST_F(AVBasePlayerPlayTest, WithoutDecodersPreparationFailsAndTheLoopStops) {
    openAndStart();
    EXPECT_EQ(-1, player->prepareModule());
    EXPECT_EQ(0, player->stopModule());

    player->setState(kStarted);
    // process() returns 0 even though its preparation fails; the failure shows in the state, which
    // goes from started to stopped.
    EXPECT_EQ(0, player->process());
    EXPECT_EQ(kStopped, player->getState());
}

TEST_F(AVBasePlayerPlayTest, WithoutVideoDecoderTheFirstReadIsAudioAndOption317IsSet) {
    ScriptedDecoder* audio = audioDecoder();
    openAndStart();
    EXPECT_EQ(0, panel->getIntValue(317, 0));
    // The result names the stream to read first, 1 for audio and 0 for video. A call on a module
    // that is already prepared also returns 0, so 0 alone does not prove that preparation took
    // place.
    EXPECT_EQ(1, player->prepareModule());
    EXPECT_EQ(1, panel->getIntValue(317, 0));
    EXPECT_EQ(1, player->mStreamCount);
    // The missing video stream is marked as ended from the start, while audio is still open.
    EXPECT_EQ(1, player->mStreamEnded[0].load());
    EXPECT_EQ(0, player->mStreamEnded[1].load());
    EXPECT_EQ(1, audio->count(kCtlModuleStarted));
    EXPECT_EQ(1, player->preRenders.load());
    // Prepared already.
    EXPECT_EQ(0, player->prepareModule());
    // The repeated call must not send the decoder a second start event.
    EXPECT_EQ(1, audio->count(kCtlModuleStarted));
    EXPECT_EQ(0, player->stopModule());
    EXPECT_EQ(1, audio->count(kCtlModuleEnded));
    // After stopModule() the module can be prepared again, with the same result as the first time.
    EXPECT_EQ(1, player->prepareModule());
    player->stopModule();

    // The loop reads audio from the start.
    audio->push(frame(kBufferAudio, 5, player->serial()));
    audio->push(new HeapControl(kCtlEndOfInput, player->serial(), 1));
    player->setState(kStarted);
    player->process();
    // One pull for the frame and one for the end control; the loop does not read on after the end.
    EXPECT_EQ(2, audio->pulls.load());
    ASSERT_FALSE(player->syncOrder.empty());
    EXPECT_EQ(1, player->syncOrder.front());
    EXPECT_EQ((std::vector<long long>{5, -100}), drain(1));
}

TEST_F(AVBasePlayerPlayTest, WithBothDecodersTheFirstReadIsVideo) {
    videoDecoder();
    audioDecoder();
    openAndStart();
    EXPECT_EQ(0, player->prepareModule());
    EXPECT_EQ(0, panel->getIntValue(317, 0));
    EXPECT_EQ(2, player->mStreamCount);
    player->stopModule();
}

TEST_F(AVBasePlayerPlayTest, BufferingDirectlyUnlessAFileOrTheUserSaysOtherwise) {
    // Result 13 means that play begins with buffering, 1 that audio is read at once. Setting 25245
    // turns the buffering off unless the interaction module answers 188 with 1, as in the third
    // case. Setting 25255 turns it off here with both other values at 0.
    struct Case {
        int key25245, pad188, key25255, result;
    };
    for (const Case& c : {Case{0, 0, 0, 13}, Case{1, 0, 0, 1}, Case{1, 1, 0, 13}, Case{0, 0, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.key25245 << "/" << c.pad188 << "/" << c.key25255);
        tearDownPlayer();
        setUpPlayer();
        audioDecoder();
        // Asks for a start with buffering; the other two keys and the answer to 188 then decide
        // whether it happens.
        panel->setIntValue(25139, 1);
        panel->setIntValue(25245, c.key25245);
        panel->setIntValue(25255, c.key25255);
        interaction->answers[188] = c.pad188;
        openAndStart();
        player->setState(kStarted);
        EXPECT_EQ(c.result, player->prepareModule());
        // The buffering reason is set exactly when preparation chose to buffer.
        EXPECT_EQ(c.result == 13 ? 1 : 0, player->playInfo()->bufferingReason.load());
        player->stopModule();
    }
}

// ---------------------------------------------------------------------------
// The play loop

TEST_F(AVBasePlayerPlayTest, OldSerialsAreGivenBackAndTheEndGivesState7) {
    ScriptedDecoder* audio = audioDecoder();
    openAndStart();
    // Puts the process serial at 7, so the first two frames, with serial 3, are old on arrival.
    // The control 13 then moves the serial to 9, which makes frame 50 old as well, although frames
    // 30 and 40 with the same serial 7 were queued just before it.
    player->mSerial.store(7);
    audio->push(frame(kBufferAudio, 10, 3));
    audio->push(frame(kBufferAudio, 20, 3));
    audio->push(frame(kBufferAudio, 30, 7));
    audio->push(frame(kBufferAudio, 40, 7));
    audio->push(new HeapControl(13, 9, 1)); // the serial changes to 9
    audio->push(frame(kBufferAudio, 50, 7));
    audio->push(frame(kBufferAudio, 60, 9));
    audio->push(new HeapControl(kCtlEndOfInput, 9, 1));
    player->setState(kStarted);
    EXPECT_EQ(0, player->process());

    EXPECT_EQ(kEnded, player->getState());
    EXPECT_EQ(9, player->serial());
    EXPECT_EQ((std::vector<long long>{10, 20, 50}), pool->back());
    EXPECT_EQ((std::vector<long long>{30, 40, -113, 60, -100}), drain(1));
    // Frames 30, 40 and 60 count; the two controls in the same queue do not.
    EXPECT_EQ(3, player->mQueueEnqueued[1].load());
    EXPECT_TRUE(drain(0).empty());
}

TEST_F(AVBasePlayerPlayTest, TheStreamChoiceReportingTheEndGivesState7) {
    ScriptedDecoder* audio = audioDecoder();
    openAndStart();
    // With this off, the end control does not end playback by itself, so the ended state has to
    // come from the stream choice.
    player->eofEndsPlayback = false;
    audio->push(frame(kBufferAudio, 1, player->serial()));
    audio->push(new HeapControl(kCtlEndOfInput, player->serial(), 1));
    player->setState(kStarted);
    player->process();
    EXPECT_EQ(kEnded, player->getState());
    EXPECT_EQ((std::vector<long long>{1, -100}), drain(1));
    EXPECT_EQ(1, audio->count(kCtlModuleEnded));
}

TEST_F(AVBasePlayerPlayTest, BothStreamsAreReadUntilBothEnd) {
    ScriptedDecoder* video = videoDecoder();
    ScriptedDecoder* audio = audioDecoder();
    openAndStart();
    const int s = player->serial();
    // Video has two frames and audio four, so video ends first. The loop has to go on reading
    // audio until its own end control.
    for (int i = 0; i < 2; ++i) video->push(frame(kBufferVideo, 100 + i, s));
    video->push(new HeapControl(kCtlEndOfInput, s, 0));
    for (int i = 0; i < 4; ++i) audio->push(frame(kBufferAudio, 200 + i, s));
    audio->push(new HeapControl(kCtlEndOfInput, s, 1));
    player->setState(kStarted);
    player->process();

    EXPECT_EQ(kEnded, player->getState());
    // Nothing was dropped. This has to come before drain(), which gives the frames back itself.
    EXPECT_TRUE(pool->back().empty());
    EXPECT_EQ((std::vector<long long>{100, 101, -100}), drain(0));
    EXPECT_EQ((std::vector<long long>{200, 201, 202, 203, -100}), drain(1));
    // Decoders were told that the loop started and ended.
    EXPECT_EQ(1, video->count(kCtlModuleStarted));
    EXPECT_EQ(1, audio->count(kCtlModuleEnded));
}

TEST_F(AVBasePlayerPlayTest, BackwardDecodingTimesInsideTheDropWindowAreDropped) {
    struct Case {
        const char* name;
        int check;
        long long window;
        std::vector<long long> dts;
        std::vector<long long> kept; // by dts (pts = dts here)
    };
    // In the first case 1000 lies 80 behind 1080 and 1060 lies 20 behind, so both are dropped;
    // 1080 equals the last kept time and passes. In the second, 900 is 180 back, beyond the window
    // of 100, and becomes the new reference, so 920 after 940 is dropped. In the third, 1000 is
    // exactly 100 behind 1100 and is dropped, while 999 is 101 behind and passes.
    const Case cases[] = {
        {"inside the window dropped until caught up", 1, 100,
         {1000, 1040, 1080, 1000, 1060, 1080, 1100}, {1000, 1040, 1080, 1080, 1100}},
        {"a jump back beyond the window passes", 1, 100, {1000, 1080, 900, 940, 920}, {1000, 1080, 900, 940}},
        {"exactly the window back is dropped", 1, 100, {1000, 1100, 1000, 999, 1101}, {1000, 1100, 999, 1101}},
        {"check off", 0, 100, {1000, 1080, 1000, 1100}, {1000, 1080, 1000, 1100}},
        {"no window", 1, -1, {1000, 1080, 1000, 1100}, {1000, 1080, 1000, 1100}},
        // Far apart times: last - d overflows 64 bits; nothing is backward here.
        {"far forward jump", 1, 100, {LLONG_MIN + 10, LLONG_MAX - 20, LLONG_MAX - 10},
         {LLONG_MIN + 10, LLONG_MAX - 20, LLONG_MAX - 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tearDownPlayer();
        // With a new pool, back() counts the drops of this case alone.
        pool = Strong<FramePool>(new FramePool());
        setUpPlayer();
        ScriptedDecoder* audio = audioDecoder();
        panel->setIntValue(25034, c.check);
        // The setter takes the value as unsigned; the cast keeps the bits, so a window of -1 is
        // stored as all ones.
        panel->setInt64Value(34002, static_cast<unsigned long long>(c.window));
        openAndStart();
        const int s = player->serial();
        for (long long d : c.dts) audio->push(frame(kBufferAudio, d, s, d));
        audio->push(new HeapControl(kCtlEndOfInput, s, 1));
        player->setState(kStarted);
        player->process();
        // The first case pushes 7 frames and keeps 5, so 2 must have been given back. The end
        // control is in neither count.
        EXPECT_EQ(c.dts.size() - c.kept.size(), pool->back().size());
        std::vector<long long> kept = drain(1);
        // Stops the test if the queue is empty, because pop_back() on an empty vector is
        // undefined.
        ASSERT_FALSE(kept.empty());
        kept.pop_back(); // the end control
        EXPECT_EQ(c.kept, kept);
    }
}

TEST_F(AVBasePlayerPlayTest, RenderTimeCheckArmsAfterOption34010AndRunsPastTheIdleValue) {
    audioDecoder();
    panel->setInt64Value(34010, 50);
    openAndStart();
    player->now = 1000;
    ASSERT_EQ(1, player->prepareModule()); // the idle reset: start 1000, value 300
    // With option 34010 at 50 and the idle start at 1000, 1040 is too early to arm. 1051 arms but
    // does not check yet. 1300 is exactly 300 ms after the start and still does not check; 1301
    // and 1302 give one check each.
    struct Step {
        int64_t now;
        int checks;
    };
    // Arming takes a pass of its own; then the check runs on every pass
    // more than 300 ms after the idle start.
    for (const Step& st : {Step{1040, 0}, Step{1051, 0}, Step{1300, 0}, Step{1301, 1}, Step{1302, 2}}) {
        player->now = st.now;
        player->afterProcessing();
        EXPECT_EQ(st.checks, player->renderChecks.load()) << st.now;
    }
    // The idle reset disarms it.
    player->idleReset();
    // The reset took place at 1302, so 48 ms have passed and the check stays disarmed. At 1700 the
    // pass is far beyond 300 ms but is used up by arming, which is why the count stays at 2 until
    // the pass after it.
    player->now = 1350;
    player->afterProcessing();
    player->now = 1700;
    player->afterProcessing();
    EXPECT_EQ(2, player->renderChecks.load());
    player->afterProcessing();
    EXPECT_EQ(3, player->renderChecks.load());
    player->stopModule();
}

TEST_F(AVBasePlayerPlayTest, RenderTimeCheckNeverArmsWithANegativeOption34010) {
    audioDecoder();
    panel->setInt64Value(34010, static_cast<unsigned long long>(-1LL));
    openAndStart();
    player->now = 1000;
    player->prepareModule();
    // Two passes for each time, since the first could at most arm the check and the second would
    // run it.
    for (int64_t t : {2000, 100000, 10000000}) {
        player->now = t;
        player->afterProcessing();
        player->afterProcessing();
    }
    EXPECT_EQ(0, player->renderChecks.load());
    player->stopModule();
}

TEST_F(AVBasePlayerPlayTest, StartingWithBufferingChoosesTheStreamBeforeTheFirstRead) {
    ScriptedDecoder* audio = audioDecoder();
    panel->setIntValue(25139, 1);
    openAndStart();
    audio->push(frame(kBufferAudio, 5, player->serial()));
    audio->push(new HeapControl(kCtlEndOfInput, player->serial(), 1));
    player->setState(kStarted);
    player->process();
    EXPECT_EQ(kEnded, player->getState());
    // No read before the first stream choice, which starts from video.
    ASSERT_FALSE(player->syncOrder.empty());
    EXPECT_EQ(0, player->syncOrder.front());
    EXPECT_EQ((std::vector<long long>{5, -100}), drain(1));
}

TEST_F(AVBasePlayerPlayTest, PreparationGivesTheSkipManagerTheFormatersFlags) {
    FakeModule* formater = add(new FakeModule(402, 1), &player->mFormaterPad);
    audioDecoder();
    auto* skip = new FakeSkipManager();
    // The player takes ownership; the raw pointer is kept to read the flags and is good as long as
    // the player holds this skip manager.
    player->mSkip.reset(skip);
    openAndStart();
    // A flag is set when the formater answers exactly 1. The answers 0, 2 and -1 all leave it off,
    // so it is not a test for nonzero.
    struct Case {
        int q65800, q264;
        bool flag65800, flag264;
    };
    for (const Case& c : {Case{1, 1, true, true}, Case{0, 1, false, true}, Case{2, 0, false, false},
                          Case{1, -1, true, false}}) {
        SCOPED_TRACE(testing::Message() << c.q65800 << "/" << c.q264);
        formater->answers[65800] = c.q65800;
        formater->answers[264] = c.q264;
        // The formater is asked again at each preparation. Without the stopModule() at the end of
        // the loop body the next call would find the module prepared and return 0.
        ASSERT_EQ(1, player->prepareModule());
        EXPECT_EQ(c.flag65800, skip->formaterFlag65800());
        EXPECT_EQ(c.flag264, skip->formaterFlag264());
        player->stopModule();
    }
}

TEST_F(AVBasePlayerPlayTest, ASerialChangeReopensEndedStreamsAndClearsStaleTimes) {
    audioDecoder();
    videoDecoder();
    openAndStart();
    ASSERT_EQ(0, player->prepareModule());
    const int old = player->serial();
    AV_PLAY_INFO* info = player->playInfo();
    // The two streams start with different end states, 1 and 2, and both must be cleared by the
    // serial change. The times 500 and 501 tell the streams apart afterwards.
    for (int i = 0; i < 2; ++i) {
        player->mStreamEnabled[i].store(1);
        player->mStreamEnded[i].store(i == 0 ? 1 : 2);
        info->eof[i] = 1;
        info->lastPts[i] = 500 + i;
    }
    // Same serial: nothing changes.
    EXPECT_EQ(0, player->dataFlowPreCheck());
    EXPECT_EQ(1, player->mStreamEnded[0].load());
    EXPECT_EQ(500, info->lastPts[0]);

    // A seek moves the process serial on; video has already read a buffer of it.
    player->mSerial.store(old + 1);
    player->mStreamSerial[0].store(old + 1);
    EXPECT_EQ(0, player->dataFlowPreCheck());
    EXPECT_EQ(old + 1, info->serial);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(0, player->mStreamEnded[i].load()) << i;
        EXPECT_EQ(0, info->eof[i]) << i;
    }
    // Video's stream serial already matches the new process serial, so its last time belongs to
    // the new position and stays. Audio is still on the old serial, so its 501 is stale and
    // becomes 0.
    EXPECT_EQ(500, info->lastPts[0]);
    EXPECT_EQ(0, info->lastPts[1]);
    player->stopModule();
}

// A frame whose packet had neither pts nor dts comes without a time: the
// stream keeps the last time it had, from which the streams' gap is taken.
TEST_F(AVBasePlayerPlayTest, AFrameWithoutATimeKeepsTheStreamsLastTime) {
    audioDecoder();
    videoDecoder();
    openAndStart();
    ASSERT_EQ(0, player->prepareModule());
    AV_PLAY_INFO* info = player->playInfo();
    for (const int stream : {0, 1}) {
        SCOPED_TRACE(stream);
        // A real time comes first and INT64_MIN, the mark for no time, second. If the mark were
        // stored, the last time would no longer be 400 or 401.
        for (const long long time : {400LL + stream, static_cast<long long>(INT64_MIN)}) {
            AVBuffer* frame = new TimedFrame(stream == 0 ? kBufferVideo : kBufferAudio, time);
            // The stream number goes into both halves of the argument: 0 for video and 65537 for
            // audio.
            EXPECT_EQ(0, player->beforeProcessing(frame, stream | stream << 16));
            // beforeProcessing() leaves the frame with its caller, so the test gives it back.
            frame->giveBack();
        }
        EXPECT_EQ(400 + stream, info->lastPts[stream]);
    }
    player->stopModule();
}

TEST_F(AVBasePlayerPlayTest, PositionMessagesFollowOption25237) {
    audioDecoder();
    // Having a video outlet in the source list lets settingClocks() find a main clock further
    // down.
    add(new FakeModule(101, 6), nullptr);
    panel->values().i25237.store(100); // read-only through the setter
    openAndStart();
    player->now = 1000;
    ASSERT_EQ(1, player->prepareModule());
    auto positions = [&] {
        std::vector<int> out;
        // Goes through the whole history of the looper, so the counts below add up from step to
        // step.
        for (const RecordingLooper::Posted& p : looper->posted()) {
            if (p.what == 14 && p.code == 38) {
                EXPECT_EQ(800, p.target);
                out.push_back(p.parameter);
            }
        }
        return out;
    };
    // Without a main clock nothing is posted, but the time is noted.
    player->afterProcessing();
    EXPECT_TRUE(positions().empty());
    ASSERT_EQ(0, player->settingClocks());
    player->lastRealClock->timestamp = 4321;
    // The pass at 1000 noted the time without posting. 1099 is 99 ms later and too early, while
    // 1100 is exactly the interval and posts. From there 1150 is 50 ms on and stays silent, and
    // 1250 is 150 ms on and posts again.
    struct Step {
        int64_t now;
        size_t posts;
    };
    for (const Step& st : {Step{1099, 0}, Step{1100, 1}, Step{1150, 1}, Step{1250, 2}}) {
        player->now = st.now;
        player->afterProcessing();
        EXPECT_EQ(st.posts, positions().size()) << st.now;
    }
    EXPECT_EQ((std::vector<int>{4321, 4321}), positions());
    player->stopModule();

    // Interval 0: no position messages.
    panel->values().i25237.store(0);
    ASSERT_EQ(1, player->prepareModule());
    player->now = 100000;
    player->afterProcessing();
    // Still the two messages from before, although 99 seconds have passed on the player's clock.
    EXPECT_EQ(2u, positions().size());
    player->stopModule();
}

TEST_F(AVBasePlayerPlayTest, AStreamWithoutAQueueIsNeitherReadNorQueued) {
    ScriptedDecoder* audio = audioDecoder();
    openAndStart();
    audio->push(frame(kBufferAudio, 1, player->serial()));
    AVBuffer* b = nullptr;
    // The read fails before any decoder is pulled and leaves the buffer pointer null.
    EXPECT_EQ(-1, player->streamRead(b, 2, 0x7fff, nullptr));
    EXPECT_EQ(nullptr, b);
    EXPECT_EQ(0, audio->pulls.load());
    // A direct read hands the buffer to the caller and does not queue it, so the caller has to
    // give it back.
    EXPECT_EQ(0, player->streamRead(b, 1, 0x7fff, nullptr));
    ASSERT_NE(nullptr, b);
    b->giveBack();
    ASSERT_EQ(1u, pool->back().size());
    // Without a video decoder there is no pad to read.
    EXPECT_EQ(-1, player->streamRead(b, 0, 0, player.get()));

    // A control for a stream outside the three queues goes back to its pool.
    auto* control = new HeapControl(5, player->serial(), 3);
    // Attaching the pool makes the return visible as a second entry in back().
    control->setRecycle(pool.get());
    AVBuffer* c = control;
    EXPECT_EQ(0, player->checkBuffer(*player->playInfo(), c, 3));
    // The pointer is cleared because the buffer is gone; the call still returns 0, so a caller has
    // to look at the pointer and not just at the result.
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ(2u, pool->back().size());
    for (int s = 0; s < 3; ++s) EXPECT_EQ(0, player->streamQueue(s).count()) << s;
}

TEST_F(AVBasePlayerPlayTest, WithFastStopTheQueuesLetGoOfTheOutletsCallbacks) {
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast stop" : "plain stop");
        tearDownPlayer();
        setUpPlayer(0, fast ? 0x1000 : 0); // the default has the fast-stop bit
        audioDecoder();
        openAndStart();
        ASSERT_EQ(1, player->prepareModule());
        // Each Strong holds one reference, so a count of 2 means that a queue holds the other.
        Strong<OutletCallback> video(new OutletCallback());
        Strong<OutletCallback> audio(new OutletCallback());
        // The video outlet waits on an empty queue; the audio queue has a buffer.
        EXPECT_EQ(nullptr, player->streamQueue(0).dequeue_l(video.get(), 0, 1));
        EXPECT_EQ(2, video->refCount());
        EXPECT_EQ(nullptr, player->streamQueue(1).dequeue_l(audio.get(), 0, 1));
        AVBuffer* f = frame(kBufferAudio, 7, player->serial());
        player->streamQueue(1).enqueue_l(f);
        // The arrival calls the callback once and ends its registration, which brings the count
        // back to 1.
        EXPECT_EQ(1, audio->arrivals.load());
        EXPECT_EQ(1, audio->refCount());

        player->stopModule();
        // Nothing arrived for video, so its registration is still there when the loop stops. With
        // fast stop the queue lets go of it; otherwise both the reference and the callback stay in
        // place.
        EXPECT_EQ(fast ? 1 : 2, video->refCount());
        EXPECT_EQ(fast ? nullptr : video.get(), player->streamQueue(0).callback());
        // The stop removes registrations at most: the buffer already queued is still there in both
        // cases.
        EXPECT_EQ((std::vector<long long>{7}), drain(1));
    }
}

// An outlet whose read passed the state check before the stop registers on
// an empty queue after the loop's stopModule() let go of the registrations;
// the close lets go of it. The outlet holds the player: a registration left
// behind kept the two alive.
TEST_F(AVBasePlayerPlayTest, CloseLetsGoOfAnOutletThatReadAfterTheLoopStopped) {
    tearDownPlayer();
    setUpPlayer(0, 0x1000);
    audioDecoder();
    openAndStart();
    ASSERT_EQ(1, player->prepareModule());
    player->stopModule();
    Strong<OutletCallback> video(new OutletCallback());
    // The queue still accepts a registration after stopModule(), and this is the late one that
    // close() has to remove.
    EXPECT_EQ(nullptr, player->streamQueue(0).dequeue_l(video.get(), 0, 1));
    EXPECT_EQ(2, video->refCount());
    player->stop();
    player->close();
    EXPECT_EQ(1, video->refCount());
    EXPECT_EQ(nullptr, player->streamQueue(0).callback());
    // The callback is let go of without being called, so the outlet sees no arrival that did not
    // happen.
    EXPECT_EQ(0, video->arrivals.load());
}

// ---------------------------------------------------------------------------
// End of stream and looping

TEST_F(AVBasePlayerPlayTest, EndCheckLoopsOnlyOnceTheDrivingStreamReachedEndState2) {
    // Result 0 means play on, 1 the end and 11 the looping path. A loop is counted only when audio
    // is in end state 2. In state 1 the check returns 11 all the same but sleeps and sets the end
    // wait: 10 when both streams have ended or in radio mode, 40 when audio ended ahead of video.
    struct Case {
        const char* name;
        int video, audio, radio, looped;
        int result;
        int loops;
        long long slept; // -1: none
        bool endWait;
    };
    const Case cases[] = {
        {"both ended, no loop", 1, 1, 0, 0, 1, 0, -1, false},
        {"both ended, looping, audio not played out", 1, 1, 0, 1, 11, 0, 10, true},
        {"both ended, looping, audio played out", 1, 2, 0, 1, 11, 1, -1, false},
        {"audio ended alone, looping", 0, 1, 0, 1, 11, 0, 40, true},
        {"audio ended alone, no loop", 0, 1, 0, 0, 0, 0, -1, false},
        {"radio: audio ended, no loop", 0, 1, 1, 0, 1, 0, -1, false},
        {"radio: audio played out, looping", 0, 2, 1, 1, 11, 1, -1, false},
        {"radio: audio ended, looping", 0, 1, 1, 1, 11, 0, 10, true},
        {"playing", 0, 0, 0, 1, 0, 0, -1, false},
    };
    audioDecoder();
    openAndStart();
    player->setState(kStarted);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A nonzero answer to 360 makes the case a radio one, in which the end of audio is enough
        // and the state of video does not matter.
        interaction->answers[360] = c.radio;
        player->mStreamEnded[0].store(c.video);
        player->mStreamEnded[1].store(c.audio);
        player->playInfo()->looped = static_cast<uint8_t>(c.looped);
        // Starts from the opposite of the expected value, so a check that forgets to write the
        // flag is caught.
        player->mEndWait.store(!c.endWait);
        // One player serves all the cases, and its loop and sleep records keep growing, so the
        // comparisons below use the difference.
        const int loopsBefore = player->loops.load();
        const size_t sleepsBefore = player->sleepsSoFar().size();

        EXPECT_EQ(c.result, player->checkEofOfBothStream());
        EXPECT_EQ(c.loops, player->loops.load() - loopsBefore);
        const std::vector<long long> sleeps = player->sleepsSoFar();
        if (c.slept < 0) {
            EXPECT_EQ(sleepsBefore, sleeps.size());
        } else {
            ASSERT_EQ(sleepsBefore + 1, sleeps.size());
            EXPECT_EQ(c.slept, sleeps.back());
        }
        // With result 1 the end-wait flag is left out of the comparison.
        if (c.result != 1) {
            EXPECT_EQ(c.endWait, player->mEndWait.load());
        }
    }
}

// ---------------------------------------------------------------------------
// Threads

class AVBasePlayerPlayConcurrency : public ::testing::Test, public PlayFixture {
public:
    void TearDown() override { tearDownPlayer(); }
};

TEST_F(AVBasePlayerPlayConcurrency, ThePlayerThreadWaitsForLateDataAndOutletsReadTheQueues) {
    setUpPlayer();
    ScriptedDecoder* audio = audioDecoder();
    FakeModule* outlet = add(new FakeModule(301, 6), &player->mAudioOutPad);
    openAndStart();
    const int s = player->serial();
    player->setState(kStarted);

    // Up to join() the checks are EXPECTs. An ASSERT that failed would return with the thread
    // still joinable, and the destructor of std::thread would then end the whole process.
    std::thread loop([this] {
        pthread_setname_np(pthread_self(), "Playe2");
        player->process();
    });
    // Nothing to read yet: the loop waits (bounded) and tries again.
    EXPECT_TRUE(eventually([&] { return player->waits.load() >= 3; }));
    for (int i = 0; i < 5; ++i) audio->push(frame(kBufferAudio, 10 * i, s));

    // The outlet reads through its pad; without thread omission the queue serves it.
    std::vector<long long> got;
    RefPtr<AVStreamPad> outletPad = outlet->inputPads()[0];
    EXPECT_TRUE(eventually([&] {
        AVBuffer* b = nullptr;
        // A pull may come back without a buffer; eventually() then simply tries again, until five
        // frames have been collected.
        outletPad->pull(b, 1 << 16);
        if (b != nullptr) {
            got.push_back(static_cast<long long>(b->getInt64Value(kCtlKeyTime, 0)));
            b->giveBack();
        }
        return got.size() == 5;
    }));
    // The loop waits for more data as long as it has seen no end, so without this control join()
    // would not return.
    audio->push(new HeapControl(kCtlEndOfInput, s, 1));
    loop.join();
    EXPECT_EQ(kEnded, player->getState());
    EXPECT_EQ((std::vector<long long>{0, 10, 20, 30, 40}), got);
}

TEST_F(AVBasePlayerPlayConcurrency, ASeekWrittenOnTheLooperWhilePlayingGivesBackLateOldBuffers) {
    setUpPlayer();
    ScriptedDecoder* audio = audioDecoder();
    openAndStart();
    const int s = player->serial();
    for (int i = 0; i < 3; ++i) audio->push(frame(kBufferAudio, 10 + i, s));
    player->setState(kStarted);
    std::thread loop([this] { player->process(); });
    // All three frames have to be in the queue before the seek; one still in the decoder would
    // become old and be given back.
    EXPECT_TRUE(eventually([&] { return player->streamQueue(1).count() == 3; }));

    // The looper takes the seek while the loop waits for data.
    std::thread looperThread([&] {
        // The seek carries the next serial, which makes whatever was decoded under s old.
        AVCtlPack1 seek(kCtlSeek, kCtlKeySerial, s + 1);
        player->write(&seek);
    });
    // Joining here makes sure the new serial is in place before the next frames are pushed.
    // Otherwise 20 and 21 could be read under the old serial and end up in the queue.
    looperThread.join();
    for (int i = 0; i < 2; ++i) audio->push(frame(kBufferAudio, 20 + i, s)); // decoded before the flush
    for (int i = 0; i < 2; ++i) audio->push(frame(kBufferAudio, 30 + i, s + 1));
    audio->push(new HeapControl(kCtlEndOfInput, s + 1, 1));
    loop.join();

    EXPECT_EQ(kEnded, player->getState());
    EXPECT_EQ((std::vector<long long>{20, 21}), pool->back());
    // The three frames queued before the seek are still there: late buffers are sorted out as they
    // are read, and what is already queued stays.
    EXPECT_EQ((std::vector<long long>{10, 11, 12, 30, 31, -100}), drain(1));
}

TEST_F(AVBasePlayerPlayConcurrency, ThreadOmittedPullsReadOnTheOutletThreads) {
    setUpPlayer(1);
    ScriptedDecoder* video = videoDecoder();
    ScriptedDecoder* audio = audioDecoder();
    FakeModule* videoOutlet = add(new FakeModule(101, 6), &player->mVideoOutPad);
    FakeModule* audioOutlet = add(new FakeModule(301, 6), &player->mAudioOutPad);
    openAndStart();
    // process() is not called in this test. The two outlet threads do the reading through their
    // pulls, so the loop is prepared by the start event below.
    ASSERT_TRUE(player->threadOmitted());
    const int s = player->serial();
    constexpr int kVideo = 6, kAudio = 10;
    for (int i = 0; i < kVideo; ++i) video->push(frame(kBufferVideo, 100 + i, s));
    video->push(new HeapControl(kCtlEndOfInput, s, 0));
    for (int i = 0; i < kAudio; ++i) audio->push(frame(kBufferAudio, 200 + i, s));
    audio->push(new HeapControl(kCtlEndOfInput, s, 1));

    player->setState(kStarted);
    // The audio outlet's start event prepares the loop.
    {
        AVCtlPack0 started(kCtlModuleStarted);
        RefPtr<AVStreamPad> pad = player->mAudioOutPad;
        player->eventReceived(pad, &started);
    }
    // Turns looping off after the preparation, so that the end leads to the ended state and not
    // back to the beginning.
    player->playInfo()->looped = 0;

    // Run by each outlet thread with a vector and an id of its own. The test reads them after
    // join(), so they need no lock.
    auto pullAll = [&](FakeModule* outlet, const char* name, std::vector<long long>& got, std::thread::id& self) {
        pthread_setname_np(pthread_self(), name);
        self = std::this_thread::get_id();
        RefPtr<AVStreamPad> pad = outlet->inputPads()[0];
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            AVBuffer* b = nullptr;
            pad->pull(b, 0);
            if (b == nullptr) continue;
            const bool control = b->bufType() == kBufferControl;
            // A control is noted as -1, which cannot be mistaken for one of the frame times from
            // 100 up. The thread stops at the first one, the end of its stream.
            got.push_back(control ? -1 : static_cast<long long>(b->getInt64Value(kCtlKeyTime, 0)));
            b->giveBack();
            if (control) return;
        }
    };
    std::vector<long long> videoGot, audioGot;
    std::thread::id videoThread, audioThread;
    std::thread v([&] { pullAll(videoOutlet, "VOutle2", videoGot, videoThread); });
    std::thread a([&] { pullAll(audioOutlet, "AOutle2", audioGot, audioThread); });
    v.join();
    a.join();

    std::vector<long long> wantVideo, wantAudio;
    for (int i = 0; i < kVideo; ++i) wantVideo.push_back(100 + i);
    wantVideo.push_back(-1);
    for (int i = 0; i < kAudio; ++i) wantAudio.push_back(200 + i);
    wantAudio.push_back(-1);
    EXPECT_EQ(wantVideo, videoGot);
    EXPECT_EQ(wantAudio, audioGot);
    // Each decoder was pulled only by its own outlet's thread.
    for (auto id : video->threads()) EXPECT_EQ(videoThread, id);
    for (auto id : audio->threads()) EXPECT_EQ(audioThread, id);
    EXPECT_TRUE(eventually([&] { return player->getState() == kEnded; }));
    player->stopModule();
}

TEST_F(AVBasePlayerPlayConcurrency, StartingWithBufferingHoldsTheOtherPullUntilTheDrivingPullRan) {
    setUpPlayer(1);
    ScriptedDecoder* video = videoDecoder();
    ScriptedDecoder* audio = audioDecoder();
    FakeModule* videoOutlet = add(new FakeModule(101, 6), &player->mVideoOutPad);
    FakeModule* audioOutlet = add(new FakeModule(301, 6), &player->mAudioOutPad);
    panel->setIntValue(25139, 1);
    openAndStart();
    ASSERT_TRUE(player->threadOmitted());
    const int s = player->serial();
    video->push(frame(kBufferVideo, 100, s));
    audio->push(frame(kBufferAudio, 200, s));
    player->setState(kStarted);
    {
        AVCtlPack0 started(kCtlModuleStarted);
        RefPtr<AVStreamPad> pad = player->mAudioOutPad;
        player->eventReceived(pad, &started);
    }
    EXPECT_EQ(1, player->playInfo()->bufferingReason.load());

    // Atomic because the test reads it while the video thread may be writing; -1 means that
    // nothing has arrived.
    std::atomic<long long> videoGot{-1};
    std::atomic<int64_t> videoTid{0};
    std::thread v([&] {
        RefPtr<AVStreamPad> pad = videoOutlet->inputPads()[0];
        AVBuffer* b = nullptr;
        // The id is stored right before the pull. Waiting for it to be nonzero gives
        // waitUntilBlocked() a real thread to watch.
        videoTid.store(gettid());
        pad->pull(b, 0);
        if (b != nullptr) {
            videoGot = static_cast<long long>(b->getInt64Value(kCtlKeyTime, 0));
            b->giveBack();
        }
    });
    // Reading stays disabled: the video pull waits on the reading condition.
    EXPECT_TRUE(eventually([&] { return videoTid.load() != 0; }));
    EXPECT_TRUE(zvtest::waitUntilBlocked(videoTid.load()));
    EXPECT_EQ(0, video->pulls.load());
    EXPECT_EQ(-1, videoGot.load());

    // The driving pull runs the buffering end check, re-enables reading and reads.
    AVBuffer* b = nullptr;
    RefPtr<AVStreamPad> audioPad = audioOutlet->inputPads()[0];
    // The test's own thread plays the audio outlet here, so its pull is the driving one.
    EXPECT_EQ(0, audioPad->pull(b, 0));
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(200, static_cast<long long>(b->getInt64Value(kCtlKeyTime, 0)));
    b->giveBack();
    EXPECT_TRUE(eventually([&] { return videoGot.load() == 100; }));

    player->setState(kStopped);
    player->stopModule(); // releases the video pull if it is still waiting
    v.join();
}

TEST_F(AVBasePlayerPlayConcurrency, AnUndrivenPullWaitsUntilReadingIsEnabledOrSignalled) {
    setUpPlayer(1);
    ScriptedDecoder* video = videoDecoder();
    audioDecoder();
    FakeModule* videoOutlet = add(new FakeModule(101, 6), &player->mVideoOutPad);
    openAndStart(); // reading control on, stream reading disabled
    const int s = player->serial();
    for (int i = 0; i < 3; ++i) video->push(frame(kBufferVideo, 10 + i, s));
    player->setState(kStarted);

    std::atomic<int> got{0};
    // Ends the pulling loop below; the thread looks at it between pulls, so a pull that is blocked
    // has to be released separately.
    std::atomic<bool> stop{false};
    std::atomic<int64_t> videoTid{0};
    std::thread v([&] {
        RefPtr<AVStreamPad> pad = videoOutlet->inputPads()[0];
        videoTid.store(gettid());
        while (!stop.load()) {
            AVBuffer* b = nullptr;
            pad->pull(b, 0);
            if (b != nullptr) {
                ++got;
                b->giveBack();
            }
        }
    });
    // Blocked on the reading condition: the decoder is not pulled.
    EXPECT_TRUE(eventually([&] { return videoTid.load() != 0; }));
    EXPECT_TRUE(zvtest::waitUntilBlocked(videoTid.load()));
    EXPECT_EQ(0, video->pulls.load());
    EXPECT_EQ(0, got.load());

    // One signal lets one read through.
    player->signalReadingOnce();
    EXPECT_TRUE(eventually([&] { return got.load() == 1; }));
    // The decoder was pulled once, although the thread went straight on to its next pull: the
    // signal is used up by a single read.
    EXPECT_EQ(1, video->pulls.load());

    // Enabled reading lets the rest through.
    player->enableStreamReading();
    EXPECT_TRUE(eventually([&] { return got.load() == 3; }));

    // The stop releases a pull waiting on the condition for good.
    player->disableStreamReading();
    player->setState(kStopped);
    // Set before the release below. In the other order the freed thread could find stop still
    // false and go into another pull.
    stop = true;
    player->disableReadingControl();
    v.join();
}

} // namespace
