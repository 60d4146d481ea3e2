/*
 * Runs the play, stop and catch-up steps of a base player against fake modules, a looper that
 * records messages, and clocks the tests can watch. The fixture builds a player with three open
 * stream queues; a test hands control buffers straight to the player's check methods, then reads
 * the effect from the queues, the shared play info, the posted messages and the fakes. Many tests
 * run a step directly on the test thread, so they must set the player state, clock and options by
 * hand first. The concurrency tests add threads for the outlets or the loop and release them
 * through a state change, a wakeup or a closed queue. Teardown unlinks the pads before the player
 * and then the modules are released.
 */
#include <gtest/gtest.h>

#include <json/json.h>

#include <chrono>
#include <climits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/TestUtil.h"
#include "tests/player/AVBasePlayerPlayFakes.h"

namespace {

using namespace zvtest::bpplay;
using com::xq::yqbkit::RefPtr;

constexpr int kStarted = AVState::kStarted;
constexpr int kStopped = AVState::kStopped;
constexpr int kEnded = AVState::kEnded;

// A stream parameter with an optional frame rate (key 39) and a stream type.
class RateParameter : public AVBuffer {
public:
    // The tests pass the stream index as the type as well: 0 for video, 1 for audio, 2 for the
    // third stream.
    RateParameter(int num, int den, int type) : AVBuffer(kBufferControl), mNum(num), mDen(den), mType(type) {}
    int getIntValue(int key, int defaultValue) const override {
        // Only the low 16 bits are compared, so a key that carries something in its upper half
        // still matches.
        switch (key & 0xFFFF) {
        case kCtlKeyCode:
            return kCtlNewStreamParameters;
        case kCtlKeyStreamType:
            return mType;
        default:
            return defaultValue;
        }
    }
    // A missing rate is still answered with 0 and a pair such as 0/0, so the player itself has to
    // cope with a zero numerator. Another key, or an output smaller than the pair, gives -1 and
    // leaves out untouched.
    int getValue(int key, void* out, unsigned long size) const override {
        if ((key & 0xFFFF) != 39 || size < sizeof(AVIntPair)) return -1;
        AVIntPair pair{mNum, mDen};
        std::memcpy(out, &pair, sizeof(pair));
        return 0;
    }

private:
    int mNum, mDen, mType;
};

// An end-of-stream control: stream (3), serial (96), stale flag (202),
// end code (191).
class EndControl : public AVBuffer {
public:
    // The optional vector receives the stream number when the control is destroyed. It is
    // borrowed, so it has to outlive the control, including any time the control spends in a
    // queue.
    EndControl(int stream, int serial, int stale, int reason, std::vector<int>* freed = nullptr)
        : AVBuffer(kBufferControl), mStream(stream), mSerial(serial), mStale(stale), mReason(reason),
          mFreed(freed) {}
    ~EndControl() override {
        // An entry written before the queues are drained means the player disposed of the control
        // instead of queueing it. Draining destroys queued controls and adds their entries too.
        if (mFreed) mFreed->push_back(mStream);
    }
    int getIntValue(int key, int defaultValue) const override {
        switch (key & 0xFFFF) {
        case kCtlKeyCode:
            return kCtlEndOfInput;
        case kCtlKeyStreamIndex:
            return mStream;
        case kCtlKeySerial:
            return mSerial;
        case 202:
            return mStale;
        case kCtlKeyReason:
            return mReason;
        default:
            return defaultValue;
        }
    }
    // The copy gets no log, so an entry stands for the original's destruction and a copy made for
    // the video queue cannot blur the count.
    AVBuffer* clone() override { return new EndControl(mStream, mSerial, mStale, mReason, nullptr); }

private:
    int mStream, mSerial, mStale, mReason;
    std::vector<int>* mFreed;
};

// The base player with its own play-loop steps; only what the stop paths
// and the motions need is supplied here.
class SyncPlayer : public AVBasePlayer {
public:
    SyncPlayer(AVSetting* setting, AVNotifyer* notifier, const RefPtr<AVInteractionPanel>& panel)
        : AVBasePlayer(800, setting, notifier, panel, nullptr) {}
    // All three factories return nothing, so a play loop started by these tests runs without
    // buffering or pre-render motions.
    Strong<AVStreamBufferingDetectMotion> newBufferingDetectMotion(AVMotionConfig&) override {
        return Strong<AVStreamBufferingDetectMotion>();
    }
    Strong<AVStreamBufferingMotion> newBufferingMotion(AVMotionConfig&) override {
        return Strong<AVStreamBufferingMotion>();
    }
    std::unique_ptr<AVStreamMotion> newPreRenderMotion(AVMotionConfig&) override { return nullptr; }
    // An injected system time when not negative.
    std::atomic<int64_t> now{-1};
    // The injected time is loaded once, so the value that is tested is the value returned even if
    // another thread changes it in between. Zero counts as an injected time; a negative value
    // falls through to the real clock.
    int64_t nowMs() const override {
        const int64_t n = now.load();
        return n >= 0 ? n : AVBasePlayer::nowMs();
    }
    // The sleeper's marks, read under its mutex.
    bool sleeperWaiting() {
        // The answer can be out of date as soon as the lock is released, so callers poll it rather
        // than treat it as a lasting fact.
        sleepLock();
        const bool waiting = mSleepWaiting;
        sleepUnlock();
        return waiting;
    }
    // Whether a thread waits and a buffer arrival was marked during its wait.
    std::pair<bool, bool> waitingAndMarked() {
        // Both marks are copied under one lock, so the pair describes a single moment. Two
        // separate calls could combine a wait that has ended with a mark set later.
        sleepLock();
        const std::pair<bool, bool> marks(mSleepWaiting, mBufferArrived);
        sleepUnlock();
        return marks;
    }

    using AVBasePlayer::mainClock;
    using AVBasePlayer::mAudioEndPad;
    using AVBasePlayer::mBufferDuration;
    using AVBasePlayer::mInteractionPad;
    using AVBasePlayer::mIsLive;
    using AVBasePlayer::mOutletSenseBuffering;
    using AVBasePlayer::mFormaterPad;
    using AVBasePlayer::mPlayerThread;
    using AVBasePlayer::mVideoInPad;
    using AVBasePlayer::mAudioInPad;
    using AVBasePlayer::mFrameSkipMode;
    using AVBasePlayer::mPcdn;
    using AVBasePlayer::mPlayState;
    using AVBasePlayer::mQueueEnqueued;
    using AVBasePlayer::mSerial;
    using AVBasePlayer::mSetted;
    using AVBasePlayer::mSkip;
    using AVBasePlayer::mSpeedCheckFactorDown;
    using AVBasePlayer::mSpeedCheckFactorUp;
    using AVBasePlayer::mSpeedCheckParam;
    using AVBasePlayer::mSpeedCheckThreshold1;
    using AVBasePlayer::mSpeedCheckThreshold2;
    using AVBasePlayer::mStreamEnabled;
    using AVBasePlayer::mStreamEnded;
    using AVBasePlayer::mSyncLimit;
    using AVBasePlayer::mVideoOutPad;
    using AVBasePlayer::mRenderStartRef;
    using AVBasePlayer::mRenderOutOfSync;
    using AVBasePlayer::setMainClock;
};

// Kept free of the gtest base class so that a test body can tear the player down and build it
// again, which the stop tests do to get another configuration.
class SyncFixture {
public:
    void setUpPlayer() {
        config = RefPtr<AVConfig>::makeNew();
        // Stored before the panel and the player are built, so it is in place for anything that
        // looks it up during construction. A negative member leaves the key unset.
        if (config49003 >= 0) config->setIntValue(49003, config49003);
        metrics = RefPtr<AVMetrics>::makeNew();
        panel = RefPtr<AVInteractionPanel>::makeNew(RefPtr<const AVConfig>(config), metrics, nullptr);
        RefPtr<AVLooper2> l = RefPtr<AVLooper2>::makeNew<RecordingLooper>();
        // A borrowed pointer: the local reference ends with this method, and from then on the
        // handler made from it has to keep the looper alive.
        looper = static_cast<RecordingLooper*>(l.get());
        handler = RefPtr<AVHandler>::makeNew(l);
        player = Strong<SyncPlayer>(new SyncPlayer(setting.get(), &notifier, panel));
        player->setHandler(handler);
        // This module sits on the player's interaction pad and answers its option queries. Tests
        // steer the player by filling its answers, for example 360 for radio mode.
        interaction = add(new FakeModule(800, 4), &player->mInteractionPad);
        // A read on a closed queue gives -1, so the queues have to be open before a test can pass
        // buffers through them.
        for (int s = 0; s < 3; ++s) player->streamQueue(s).open();
        // This is the player's own play info, not a copy: tests set starting conditions and read
        // results through the same pointer.
        info = player->playInfo();
        for (int s = 0; s < 3; ++s) {
            info->eof[s] = 0;
            info->lastPts[s] = 0;
        }
        info->looped = 0;
        // Controls and frames that should count as current carry serial 5 in these tests. An end
        // or a blank with serial 4 is treated as stale.
        player->mSerial.store(5);
    }
    // The order matters: links are undone on both sides first, then the player goes, then the
    // modules it was working with. The borrowed pointers info, interaction and looper may not be
    // used again until setUpPlayer has run. The null check lets this run without a player.
    void tearDownPlayer() {
        for (auto& m : modules) m->unlinkAllPads();
        if (player) player->unlinkAllPads();
        player.drop();
        modules.clear();
    }
    template <class M>
    M* add(M* m, RefPtr<AVStreamPad>* pad) {
        // The fixture takes ownership here and the caller gets a borrowed pointer that lasts until
        // teardown. With a null pad the module is merely stored; the stop tests then hand it to
        // the player through addSource.
        modules.emplace_back(m);
        if (pad != nullptr) {
            EXPECT_EQ(0, m->linkWith(*pad));
        }
        return m;
    }
    // Media times of a queue, controls as -100 - code.
    std::vector<long long> drain(int stream) {
        std::vector<long long> out;
        // The loop ends at the first null, so the queue is empty afterwards. Tests in a loop rely
        // on this to begin the next row without leftovers.
        while (AVBuffer* b = player->streamQueue(stream).dequeue_l(0x7fff)) {
            if (b->bufType() == kBufferControl) {
                // An end of input has code 0 and shows as -100, a completed seek has code 8 and
                // shows as -108. A control without a code would show as -99.
                out.push_back(-100 - b->getIntValue(kCtlKeyCode, -1));
            } else {
                out.push_back(static_cast<long long>(b->getInt64Value(kCtlKeyTime, 0)));
            }
            // The buffer's values are read before this call, because it may no longer exist
            // afterwards.
            b->giveBack();
        }
        return out;
    }
    // Returns copies in posting order. The looper keeps its messages, so a later call returns the
    // earlier ones again and tests compare counts or sizes.
    std::vector<RecordingLooper::Posted> posted(int what) {
        std::vector<RecordingLooper::Posted> out;
        for (const auto& p : looper->posted()) {
            if (p.what == what) out.push_back(p);
        }
        return out;
    }

    RefPtr<AVConfig> config;
    RefPtr<AVMetrics> metrics;
    RefPtr<AVInteractionPanel> panel;
    RefPtr<AVHandler> handler;
    // The player is given the raw pointer, so this has to outlive it. Being declared earlier, it
    // is also destroyed later.
    Strong<PlaySetting> setting{new PlaySetting()};
    // Frames are created with a pointer to this pool, so it has to last until the queues holding
    // them are gone.
    Strong<FramePool> pool{new FramePool()};
    FakeNotifier notifier;
    Strong<SyncPlayer> player;
    FakeModule* interaction = nullptr;
    RecordingLooper* looper = nullptr;
    std::vector<Strong<FakeModule>> modules;
    AV_PLAY_INFO* info = nullptr;
    // Negative means not configured. It has no effect on a player that already exists, so it must
    // be set before setUpPlayer.
    int config49003 = -1;
};

class AVBasePlayerSyncTest : public ::testing::Test, public SyncFixture {
public:
    void SetUp() override { setUpPlayer(); }
    void TearDown() override { tearDownPlayer(); }
};

// ---------------------------------------------------------------------------
// Stream parameters

TEST_F(AVBasePlayerSyncTest, ParameterSetsFrameDurationAndSyncLimit) {
    struct Case {
        const char* name;
        int stream, num, den;
        long long duration, limit;
    };
    // With a rate, the duration is 1000 * den / num in whole milliseconds: 1000 * 1 / 25 = 40, and
    // 1000 * 1024 / 48000 = 21.33, cut to 21. A zero numerator falls back to 33 for video, 23 for
    // audio and 0 for the third stream. The sync limit is ten times the duration in each row.
    const Case cases[] = {
        {"video without a rate", 0, 0, 0, 33, 330},
        {"audio without a rate", 1, 0, 1, 23, 230},
        {"third stream without a rate", 2, 0, 0, 0, 0},
        {"video at 25 fps", 0, 25, 1, 40, 400},
        {"audio at 48000/1024", 1, 48000, 1024, 21, 210},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer is passed by reference and is null afterwards, because the buffer has moved
        // on into its stream's queue, where drain finds it.
        AVBuffer* p = new RateParameter(c.num, c.den, c.stream);
        EXPECT_EQ(0, player->checkParameter(*info, p, c.stream));
        EXPECT_EQ(nullptr, p);
        EXPECT_EQ(c.duration, player->mBufferDuration[c.stream].load());
        EXPECT_EQ(c.limit, player->mSyncLimit[c.stream].load());
        EXPECT_EQ(std::vector<long long>{-100 - kCtlNewStreamParameters}, drain(c.stream));
    }
    // The smallest duration seen so far (the third stream's 0 does not count).
    EXPECT_EQ(21, info->minFrameDuration);
    // An audio parameter arrived (the pre-render motion's status 3); a stop clears it.
    EXPECT_EQ(1, player->getMotionStatusInt(3));
    player->stop();
    EXPECT_EQ(0, player->getMotionStatusInt(3));
    // Each parameter is announced to the player (message 14, code 21).
    int announced = 0;
    // Five rows give five notices, so the parameters without a rate are announced as well.
    for (const auto& p : posted(kMsgIsNotify)) announced += p.code == 21 ? 1 : 0;
    EXPECT_EQ(5, announced);
}

TEST_F(AVBasePlayerSyncTest, FirstVideoParameterStartsThePausedRealClockAtTheStartTime) {
    // Option 150 marks the real clock as the main clock; the tests further down show that the
    // clock is left alone without it.
    setting->values[150] = 1;
    interaction->answers64[25001] = 7000;
    RefPtr<SpeedClock> clock = RefPtr<SpeedClock>::makeNew();
    player->setMainClock(RefPtr<AVClock>(clock.get()));
    // The second parameter must change nothing: after two of them the clock has still been started
    // and paused once.
    for (int i = 0; i < 2; ++i) {
        AVBuffer* p = new RateParameter(25, 1, 0);
        player->checkParameter(*info, p, 0);
    }
    EXPECT_EQ(1, clock->starts.load());
    EXPECT_EQ(1, clock->pauses.load()); // the control pad did not ask to keep it running
    drain(0);
}

// The reader's seek information is an int pack, a qash seek's a 64-bit one:
// either way the real clock goes to the target.
TEST_F(AVBasePlayerSyncTest, SeekInformationSeeksTheRealClockToItsTarget) {
    struct SeekClock : CountingClock {
        // -1 stands for no seek yet, so a missing seek cannot be mistaken for a seek to 0.
        std::atomic<long long> sought{-1};
        void seek(long long pts) override { sought = pts; }
    };
    setting->values[150] = 1;
    RefPtr<SeekClock> clock = RefPtr<SeekClock>::makeNew();
    player->setMainClock(RefPtr<AVClock>(clock.get()));
    // After the code, the arguments are pairs of key and value: target 6000, stream 0, serial 5.
    // The wide pack further down holds the same keys for stream 1 as 64-bit values.
    AVBuffer* narrow = new AVCtlPack3(kCtlSeekCompleted, kCtlKeySeekTarget, 6000, 2, 0, kCtlKeySerial, 5);
    EXPECT_EQ(0, player->checkSeekInfoBuffer(*info, narrow, 0));
    EXPECT_EQ(6000, clock->sought.load());
    AVBuffer* wide = new AVCtl64Pack3(kCtlSeekCompleted, kCtlKeySeekTarget, 7000, 2, 1, kCtlKeySerial, 5);
    EXPECT_EQ(0, player->checkSeekInfoBuffer(*info, wide, 1));
    EXPECT_EQ(7000, clock->sought.load());
    EXPECT_EQ(std::vector<long long>{-108}, drain(0));
    EXPECT_EQ(std::vector<long long>{-108}, drain(1));
}

// ---------------------------------------------------------------------------
// Choosing the stream

TEST_F(AVBasePlayerSyncTest, SyncStreamTable) {
    // These are the values a video and an audio parameter without a rate would leave behind, set
    // by hand so the table does not depend on checkParameter.
    player->mBufferDuration[0] = 33;
    player->mSyncLimit[0] = 330;
    player->mBufferDuration[1] = 23;
    player->mSyncLimit[1] = 230;
    struct Case {
        const char* name;
        long long videoPts, audioPts;
        int eofVideo, eofAudio, looped, radio;
        int streamIn;
        int result, streamOut;
        bool hurry;
    };
    // The figures of the stream that lags decide. Audio at 1034 against video at 1000 leads by 34,
    // more than the video's 33, so video is read; a lead of exactly 33 keeps audio. A lead of 331
    // passes the video's limit of 330 and also asks to hurry. With video ahead the audio's 23 and
    // 230 apply: 24 switches to audio, 231 hurries as well.
    const Case cases[] = {
        {"nothing read: video first", 0, 0, 0, 0, 0, 0, 1, 0, 0, false},
        {"audio ahead by a frame", 1000, 1034, 0, 0, 0, 0, 1, 0, 0, false},
        {"audio ahead within a frame", 1000, 1033, 0, 0, 0, 0, 1, 0, 1, false},
        {"audio ahead past the sync limit", 1000, 1331, 0, 0, 0, 0, 1, 0, 0, true},
        {"video ahead by a frame", 1024, 1000, 0, 0, 0, 0, 0, 0, 1, false},
        {"video ahead past the sync limit", 1231, 1000, 0, 0, 0, 0, 0, 0, 1, true},
        {"both ended, no loop", 5, 5, 1, 1, 0, 0, 0, -1, 0, false},
        {"audio ended in radio mode", 5, 5, 0, 1, 0, 1, 0, -1, 0, false},
        {"video ended: read audio", 5, 5, 1, 0, 0, 0, 0, 0, 1, false},
        {"audio ended: keep reading video", 5, 5, 0, 1, 0, 0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row sets all of its inputs again, since syncStream works on the same play info and
        // could otherwise see what an earlier row left.
        info->lastPts[0] = c.videoPts;
        info->lastPts[1] = c.audioPts;
        info->eof[0] = static_cast<uint8_t>(c.eofVideo);
        info->eof[1] = static_cast<uint8_t>(c.eofAudio);
        info->looped = static_cast<uint8_t>(c.looped);
        interaction->answers[360] = c.radio;
        int32_t serials[3] = {5, 5, 5};
        int stream = c.streamIn;
        bool hurry = false;
        EXPECT_EQ(c.result, player->syncStream(*info, serials, stream, hurry));
        // The stream means something only when a stream was chosen; for a result of -1 it is not
        // compared.
        if (c.result == 0) {
            EXPECT_EQ(c.streamOut, stream);
        }
        EXPECT_EQ(c.hurry, hurry);
    }
}

TEST_F(AVBasePlayerSyncTest, LoopedEndRestartsBothStreams) {
    // Both streams have ended and a loop is pending. Without looped, the same two ends make
    // syncStream answer -1, as the table above shows.
    info->eof[0] = info->eof[1] = 1;
    info->looped = 1;
    info->lastPts[0] = 900;
    player->mStreamEnded[0] = 1;
    player->mStreamEnabled[0] = 1;
    player->mStreamEnabled[1] = 1;
    // Not playing: playStreamsEof answers at once.
    int32_t serials[3] = {5, 5, 5};
    int stream = 1;
    bool hurry = false;
    EXPECT_EQ(0, player->syncStream(*info, serials, stream, hurry));
    EXPECT_EQ(0, info->looped);
    EXPECT_EQ(0, info->eof[0]);
    EXPECT_EQ(0, info->eof[1]);
    // The next round's times start over, so the old 900 must go; otherwise video would seem far
    // ahead of audio at the start of the new round.
    EXPECT_EQ(0, info->lastPts[0]);
    EXPECT_EQ(0, player->mStreamEnded[0].load());
}

// ---------------------------------------------------------------------------
// End of stream

TEST_F(AVBasePlayerSyncTest, EndOfStreamControls) {
    // The controls hold a pointer to this local vector, while TearDown runs after the body has
    // ended. The accepted end must therefore be drained from its queue within the test.
    std::vector<int> freed;
    interaction->answers[360] = 1;
    // Stale ends are given back: another serial, or the stale flag.
    AVBuffer* stale = new EndControl(1, 4, 0, 0, &freed);
    EXPECT_EQ(0, player->checkEofBuffer(*info, stale));
    AVBuffer* flagged = new EndControl(1, 5, 1, 0, &freed);
    EXPECT_EQ(0, player->checkEofBuffer(*info, flagged));
    EXPECT_EQ((std::vector<int>{1, 1}), freed);
    EXPECT_EQ(0, info->eof[1]);

    // An audio end in radio mode ends video too; both ended: -1, state 7.
    player->setState(kStarted);
    AVBuffer* end = new EndControl(1, 5, 0, 0, &freed);
    EXPECT_EQ(-1, player->checkEofBuffer(*info, end));
    EXPECT_EQ(kEnded, player->getState());
    EXPECT_EQ(1, player->mStreamEnded[0].load());
    EXPECT_EQ(1, player->mStreamEnded[1].load());

    // A second end of the same stream is given back.
    AVBuffer* again = new EndControl(1, -2, 0, 0, &freed);
    EXPECT_EQ(0, player->checkEofBuffer(*info, again));
    // Three entries: the two stale ends and the repeated one. The accepted end still waits in
    // queue 1 and its copy in queue 0, so this has to be checked before the queues are drained.
    EXPECT_EQ(3u, freed.size());
    EXPECT_EQ(std::vector<long long>{-100}, drain(0));
    EXPECT_EQ(std::vector<long long>{-100}, drain(1));
}

// Outside radio mode one stream's end leaves the player running; the other's
// ends it.
TEST_F(AVBasePlayerSyncTest, OneStreamsEndWaitsForTheOther) {
    std::vector<int> freed;
    player->setState(kStarted);
    // Both orders are run, so that neither stream's end is enough by itself to finish the player.
    for (int first : {1, 0}) {
        SCOPED_TRACE(first == 1 ? "audio first" : "video first");
        // The previous pass left both streams ended and the player in its ended state. Without
        // this reset the first end of the new pass would count as a repeat and be given back.
        info->eof[0] = info->eof[1] = 0;
        player->mStreamEnded[0].store(0);
        player->mStreamEnded[1].store(0);
        player->setState(kStarted);
        AVBuffer* end = new EndControl(first, 5, 0, 0, &freed);
        EXPECT_EQ(0, player->checkEofBuffer(*info, end));
        EXPECT_EQ(kStarted, player->getState());
        EXPECT_EQ(1, player->mStreamEnded[first].load());
        EXPECT_EQ(0, player->mStreamEnded[1 - first].load());
        AVBuffer* other = new EndControl(1 - first, 5, 0, 0, &freed);
        EXPECT_EQ(-1, player->checkEofBuffer(*info, other));
        EXPECT_EQ(kEnded, player->getState());
        EXPECT_TRUE(freed.empty()) << "both ends are queued";
        EXPECT_EQ(std::vector<long long>{-100}, drain(0));
        EXPECT_EQ(std::vector<long long>{-100}, drain(1));
        // Draining destroyed both controls, which logged themselves; the log must be empty again
        // before the next pass checks it.
        freed.clear();
    }
}

// The reader's end of stream (an int pack): in radio mode the video queue
// gets a whole copy, so the video outlet sees an end with its code and end
// code.
TEST_F(AVBasePlayerSyncTest, RadioModeCopiesTheWholeAudioEndIntoTheVideoQueue) {
    interaction->answers[360] = 1;
    player->setState(kStarted);
    AVBuffer* end = new AVCtlPack4(kCtlEndOfInput, kCtlKeyStreamIndex, 1, 202, 0, kCtlKeyReason, 0xfffffff,
                                   kCtlKeySerial, 5);
    EXPECT_EQ(-1, player->checkEofBuffer(*info, end));
    // Each queue's reader gives back what it gets, so the two queues cannot share one buffer. The
    // copy's fields are checked one by one because a copy without its code, reason or serial would
    // not read as an end.
    AVBuffer* copy = player->streamQueue(0).dequeue_l(0x7fff);
    ASSERT_NE(nullptr, copy);
    EXPECT_NE(end, copy);
    EXPECT_EQ(kCtlEndOfInput, copy->getIntValue(kCtlKeyCode, -1));
    EXPECT_EQ(0xfffffff, copy->getIntValue(kCtlKeyReason, -1));
    EXPECT_EQ(5, copy->getIntValue(kCtlKeySerial, -1));
    EXPECT_EQ(0, copy->getIntValue(202, -1));
    copy->giveBack();
    EXPECT_EQ(std::vector<long long>{-100}, drain(1));
}

TEST_F(AVBasePlayerSyncTest, LoopEndQueuesAPlayedOutControlThatComesBack) {
    // This end code makes the end a loop: checkEofBuffer returns 0, sets looped and marks the
    // stream as ended in the play info. Contrast the ordinary ends above, where the second
    // stream's end gives -1.
    AVBuffer* end = new EndControl(0, 5, 0, 251658240);
    EXPECT_EQ(0, player->checkEofBuffer(*info, end));
    EXPECT_EQ(1, info->looped);
    EXPECT_EQ(1, info->eof[0]);
    // read hands out queued buffers while the player is started, so the state has to be set before
    // the outlet's side is played through.
    player->setState(kStarted);
    AVBuffer* out = nullptr;
    ASSERT_EQ(0, player->read(out, 0x7fff));
    EXPECT_EQ(kCtlEndOfInput, out->getIntValue(kCtlKeyCode, -1));
    out->giveBack();
    // The check control is queued behind the end itself, so it reaches the outlet after everything
    // else of that round.
    ASSERT_EQ(0, player->read(out, 0x7fff));
    EXPECT_EQ(kCtlEndOfStreamCheck, out->getIntValue(kCtlKeyCode, -1));
    // The outlet gives it back: the stream is played out.
    out->giveBack();
    // 2 means played out by the outlet, while 1 means merely that the end was queued.
    // playStreamsEof waits for this step.
    EXPECT_EQ(2, player->mStreamEnded[0].load());
}

// ---------------------------------------------------------------------------
// Seek information, blank and start-time controls

// A clock that records where it was sent.
class SeekRecordingClock : public CountingClock {
public:
    // Seeks are kept in order rather than as a last value, so a doubled seek would show up as
    // well.
    std::vector<long long> seeks;
    void seek(long long t) override { seeks.push_back(t); }
};

// The seeked control as the reader puts it at the front of a queue after a
// seek (int pairs: seek time, stream, serial, served in the queues); the
// play loop's buffer check hands it on to the stream's queue and, when the
// real clock is the main clock (option 150), moves that clock to the seek.
TEST_F(AVBasePlayerSyncTest, SeekInformationMovesTheRealClockAndGoesToItsStream) {
    for (const int realClock : {1, 0}) {
        SCOPED_TRACE(realClock);
        setting->values[150] = realClock;
        RefPtr<SeekRecordingClock> clock = RefPtr<SeekRecordingClock>::makeNew();
        player->setMainClock(RefPtr<AVClock>(clock.get()));
        // The control carries serial 6 while the player is at 5, and it is passed on all the same.
        // Unlike an end or a blank, it is not dropped for a differing serial.
        AVBuffer* seeked = new AVCtlPack4(kCtlSeekCompleted, kCtlKeySeekTarget, 4200, 2, 1, kCtlKeySerial, 6, 115, 1);
        EXPECT_EQ(0, player->checkBuffer(*info, seeked, 1));
        EXPECT_EQ(nullptr, seeked);
        // Without option 150 the clock receives no seek, but the control still goes to its
        // stream's queue, as the next check shows in both passes.
        EXPECT_EQ(realClock ? std::vector<long long>{4200} : std::vector<long long>{}, clock->seeks);
        EXPECT_EQ(std::vector<long long>{-100 - kCtlSeekCompleted}, drain(1));
        EXPECT_TRUE(drain(0).empty());
    }
}

// The blank of a seek tells the audio side where its silence starts; a blank
// of an older serial is given back.
TEST_F(AVBasePlayerSyncTest, BlankOfTheCurrentSerialSetsItsStreamsTime) {
    AVBuffer* blank = new AVBlankBuffer(kCtlBlank, kCtlKeyTime, 900, 76, 300, kCtlKeySerial, 5);
    EXPECT_EQ(0, player->checkBuffer(*info, blank, 1));
    // The blank's time becomes the last time of stream 1 alone, so the choice between the streams
    // continues from 900 for audio while video stays at 0.
    EXPECT_EQ(900, info->lastPts[1]);
    EXPECT_EQ(0, info->lastPts[0]);
    EXPECT_EQ(std::vector<long long>{-100 - kCtlBlank}, drain(1));

    AVBuffer* stale = new AVBlankBuffer(kCtlBlank, kCtlKeyTime, 1500, 76, 300, kCtlKeySerial, 4);
    // Serial 4 is not the player's 5: the time stays at 900 and the queue stays empty. Taking 1500
    // here would make audio look further ahead than it is.
    EXPECT_EQ(0, player->checkBuffer(*info, stale, 1));
    EXPECT_EQ(nullptr, stale);
    EXPECT_EQ(900, info->lastPts[1]);
    EXPECT_TRUE(drain(1).empty());
}

// The start time of a play (or a loop) moves the real clock; the control
// itself goes no further.
TEST_F(AVBasePlayerSyncTest, StartTimeMovesTheRealClockAndIsGivenBack) {
    for (const int realClock : {1, 0}) {
        SCOPED_TRACE(realClock);
        setting->values[150] = realClock;
        RefPtr<SeekRecordingClock> clock = RefPtr<SeekRecordingClock>::makeNew();
        player->setMainClock(RefPtr<AVClock>(clock.get()));
        AVBuffer* start = new AVCtl64Pack1(kCtlStartTime, kCtlKeyStartTime, 7000);
        EXPECT_EQ(0, player->checkBuffer(*info, start, 0));
        EXPECT_EQ(nullptr, start);
        EXPECT_EQ(realClock ? std::vector<long long>{7000} : std::vector<long long>{}, clock->seeks);
        // All three queues are checked, as the control must not turn up in another stream's queue
        // either.
        for (int s = 0; s < 3; ++s) EXPECT_TRUE(drain(s).empty()) << s;
    }
}

// ---------------------------------------------------------------------------
// The outlets' reads and the wait

TEST_F(AVBasePlayerSyncTest, ReadFollowsTheStateAndCountsMedia) {
    // Two frames follow but the count says 1, so the second read would take it to -1 if it were
    // not held at 0.
    player->mQueueEnqueued[1] = 1;
    for (long long pts : {10LL, 20LL}) {
        AVBuffer* f = new PlayFrame(kBufferAudio, pts, pts, 5, pool.get());
        player->streamQueue(1).enqueue_l(f);
    }
    AVBuffer* out = nullptr;
    // Not playing and the stream has not ended: nothing, without waiting.
    player->setState(kStopped);
    // The argument holds the stream in its upper 16 bits and the wait in the lower ones; 0 there
    // waits without limit. A player that still waited here would hang the test.
    EXPECT_EQ(-1, player->read(out, (1 << 16) | 0));
    EXPECT_EQ(nullptr, out);
    // Once a stream has ended, its remaining buffers are still handed out although the player is
    // not running, so the tail can be played.
    player->mStreamEnded[1] = 1;
    ASSERT_EQ(0, player->read(out, 1 << 16));
    EXPECT_EQ(10, static_cast<long long>(out->getInt64Value(kCtlKeyTime, 0)));
    out->giveBack();
    player->setState(kStarted);
    ASSERT_EQ(0, player->read(out, (1 << 16) | 0x7fff));
    out->giveBack();
    EXPECT_EQ(0, player->mQueueEnqueued[1].load()); // never below 0
    EXPECT_EQ(-1, player->read(out, (1 << 16) | 0x7fff));
    // Stream 3 is outside the three queues 0 to 2 and has to be refused.
    EXPECT_EQ(-1, player->read(out, (3 << 16) | 0x7fff));
}

TEST_F(AVBasePlayerSyncTest, WaitDurationTable) {
    struct Case {
        const char* name;
        int paused;
        bool live;
        long long minFrame, wait;
    };
    // The wait follows the smallest frame duration, with 300 as its upper bound: 40 stays 40 and
    // 500 becomes 300. An unknown duration of 0 gives 10, a live medium gives 10 even at 40, and a
    // paused player waits the full 300.
    const Case cases[] = {
        {"paused", 1, false, 40, 300},      {"live", 0, true, 40, 10},
        {"no frame duration", 0, false, 0, 10}, {"a frame duration", 0, false, 40, 40},
        {"long frames", 0, false, 500, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        player->mPlayState = c.paused;
        player->mIsLive = c.live;
        info->minFrameDuration = c.minFrame;
        EXPECT_EQ(c.wait, player->bufferWaitMs(*info));
    }
}

// ---------------------------------------------------------------------------
// play

TEST_F(AVBasePlayerSyncTest, PlayBeforeAssemblyFails) {
    // Nothing has set mSetted in this test, so play refuses and leaves the state alone. The next
    // test sets it to 3 and succeeds.
    EXPECT_EQ(-1, player->play(false));
    EXPECT_NE(kStarted, player->getState());
}

TEST_F(AVBasePlayerSyncTest, PlayMakesARealClockOnlyWithoutAMainClock) {
    player->mSetted = 3;
    auto* decoder = add(new FakeModule(2, 3), &player->mVideoInPad);
    ASSERT_EQ(0, player->play(true));
    EXPECT_EQ(kStarted, player->getState());
    ASSERT_TRUE(player->mainClock());
    EXPECT_EQ(1, setting->getIntValue(150, 0));
    // The clock is also published on the panel under key 93. Comparing the pointers shows that it
    // is the same object, not a second clock running beside it.
    com::xq::yqbkit::RefDyn<AVClock> published;
    panel->getRefDyn(93, published);
    EXPECT_EQ(player->mainClock().get(), published.get());
    // Paused start: the decoders are not told to play.
    EXPECT_EQ(0, decoder->count(kCtlPlay));
    // The address is kept so that the second play can be shown to reuse the clock. A replacement
    // would leave holders of the published one on a different time.
    const AVClock* first = player->mainClock().get();
    EXPECT_EQ(0, player->play(false));
    EXPECT_EQ(first, player->mainClock().get());
    EXPECT_EQ(1, decoder->count(kCtlPlay));
    // play has started the play thread. The state is changed before the wakeup, so a woken loop
    // finds the stop; the other order could let it go back to waiting.
    player->setState(kStopped);
    player->wakeup2();
}

// ---------------------------------------------------------------------------
// Render-gap monitor

TEST_F(AVBasePlayerSyncTest, RenderGapPostsOutOfSyncAndBack) {
    auto* video = add(new FakeModule(101, 6), &player->mVideoOutPad);
    auto* audio = add(new FakeModule(301, 6), &player->mAudioEndPad);
    // The allowed gap is 100 ms. Audio at 1200 against video at 1000 is 200 apart and gets posted;
    // the later 1050 is 50 apart and ends the out-of-sync state.
    interaction->answers64[34010] = 100;
    video->answers64[784] = 1000;
    audio->answers64[783] = 1200;
    player->checkAVRenderTime(*info);
    ASSERT_EQ(1u, posted(kMsgRenderTimeCheck).size());
    EXPECT_EQ(57, posted(kMsgRenderTimeCheck)[0].code);
    EXPECT_EQ(0, posted(kMsgRenderTimeCheck)[0].parameter); // audio ahead
    // The gap is the same as before and the player already counts as out of sync, so a second
    // check posts nothing. Without this the looper would get a message at every check.
    player->checkAVRenderTime(*info);
    EXPECT_EQ(1u, posted(kMsgRenderTimeCheck).size());
    audio->answers64[783] = 1050;
    player->checkAVRenderTime(*info);
    ASSERT_EQ(1u, posted(kMsgIsNotify).size());
    EXPECT_EQ(58, posted(kMsgIsNotify)[0].code);
    // Paused: nothing is measured.
    player->mPlayState = 1;
    // A gap of 4000 ms would be reported at once if the player were running, so the unchanged
    // count shows that the pause suppresses the check.
    audio->answers64[783] = 5000;
    player->checkAVRenderTime(*info);
    EXPECT_EQ(1u, posted(kMsgRenderTimeCheck).size());
}

TEST_F(AVBasePlayerSyncTest, FirstRenderGapIsReportedOnce) {
    auto* video = add(new FakeModule(101, 6), &player->mVideoOutPad);
    add(new FakeModule(301, 6), &player->mAudioEndPad);
    interaction->answers64[34010] = 100;
    interaction->answers[25202] = 0;
    player->mRenderStartRef = 1000;
    // The difference is -500, well past the allowed 100, and its sign leads to parameter 0 in the
    // message.
    video->answers64[784] = 1500; // audio not rendered: d = 1000 - 1500
    player->checkAVRenderTime(*info);
    ASSERT_EQ(1u, posted(kMsgIsNotify).size());
    EXPECT_EQ(60, posted(kMsgIsNotify)[0].code);
    EXPECT_EQ(0, posted(kMsgIsNotify)[0].parameter);
    // The reference goes back to 0 after the report, which marks the first gap as dealt with.
    EXPECT_EQ(0, player->mRenderStartRef);
}

// ---------------------------------------------------------------------------
// Live catch-up

class AVBasePlayerSpeedTest : public AVBasePlayerSyncTest {
public:
    void SetUp() override {
        AVBasePlayerSyncTest::SetUp();
        // In the notes below, B is what is buffered: cached end minus play position, the last two
        // arguments of checkSpeedBuffer. C is the first threshold, above which the player hurries,
        // and D the second, at or below which it slows down. M, the longest skip, is
        // mSpeedCheckParam[1], and R is mSpeedCheckParam[2]; mSpeedCheckParam[3] selects the
        // variant.
        player->mSpeedCheckThreshold1 = 2000;
        player->mSpeedCheckThreshold2 = 1000;
        player->mSpeedCheckParam[1] = 5000;
        player->mSpeedCheckParam[2] = 2000;
        player->mSpeedCheckParam[3] = 0;
    }
    // Speeds are posted as thousandths, so 1200 means 1.2. The list covers the whole test so far,
    // which is why callers compare its size or its last entry.
    std::vector<int> speedsSent() {
        std::vector<int> out;
        for (const auto& p : posted(kMsgSpeedChange)) {
            EXPECT_EQ(24, p.code);
            out.push_back(p.parameter);
        }
        return out;
    }
    // Takes one buffer off the audio queue, where the player puts its speed controls, so each call
    // looks at a new one. -1 means that the queue was empty or that the control held no speed.
    float frontSpeed() {
        AVBuffer* b = player->streamQueue(1).dequeue_l(0x7fff);
        if (b == nullptr) return -1.0f;
        EXPECT_EQ(kCtlSpeed, b->getIntValue(kCtlKeyCode, -1));
        float v = -1.0f;
        b->getValue(262, &v, sizeof(v));
        delete b;
        return v;
    }
};

TEST_F(AVBasePlayerSpeedTest, HurrySpeedIsClampedToOnePointTwoTimesTheCurrentSpeed) {
    player->mSpeedCheckFactorUp = 1.5f;
    // B is 10000, far above C, so the player wants 1.5. One change may go no further than 1.2
    // times the current 1.0, so 1.2 is sent.
    player->checkSpeedBuffer(*info, 20000, 10000);
    EXPECT_EQ(std::vector<int>{1200}, speedsSent());
    EXPECT_FLOAT_EQ(1.2f, frontSpeed());
}

TEST_F(AVBasePlayerSpeedTest, SlowRuleBelowTheSlowThreshold) {
    player->checkSpeedBuffer(*info, 10500, 10000); // B = 500 <= D
    EXPECT_EQ(std::vector<int>{800}, speedsSent());
    EXPECT_FLOAT_EQ(0.8f, frontSpeed());
    // Between the thresholds the speed stays 1.0: nothing is sent.
    player->checkSpeedBuffer(*info, 11500, 10000);
    // B is 1500, between D at 1000 and C at 2000. The size of 1 is the message from the first
    // check.
    EXPECT_EQ(1u, speedsSent().size());
}

TEST_F(AVBasePlayerSpeedTest, SlowStartChangesOnlyWithAFiniteChangeTime) {
    // Mode 2, watch 10 s, target cache 4 s, buffered 1.5 s (between D and C).
    player->mPcdn[0] = 1;
    // The watch time is in mPcdn[1], the target cache in mPcdn[2] and the mode in mPcdn[3]. The
    // change time is watch - (target - B) / (1 - slow speed), in milliseconds.
    player->mPcdn[1] = 10000;
    player->mPcdn[2] = 4000;
    player->mPcdn[3] = 2;
    // Slow speed 1.0: the change time is not finite, nothing changes.
    player->mSpeedCheckFactorDown = 1.0f;
    player->checkSpeedBuffer(*info, 11500, 10000);
    EXPECT_TRUE(speedsSent().empty());
    // Slow speed 0.8: change time 10000 - 2500 / 0.2 = -2500: not positive.
    player->mSpeedCheckFactorDown = 0.8f;
    player->checkSpeedBuffer(*info, 11500, 10000);
    EXPECT_TRUE(speedsSent().empty());
    // Buffered 3.5 s: change time 10000 - 500 / 0.2 = 7500, long passed.
    player->mSpeedCheckThreshold1 = 5000;
    player->mSpeedCheckParam[2] = 5000;
    player->checkSpeedBuffer(*info, 13500, 10000);
    EXPECT_EQ(std::vector<int>{800}, speedsSent());
    // Takes the queued control off again and, through the check inside frontSpeed, confirms that
    // it is a speed control.
    frontSpeed();
}

TEST_F(AVBasePlayerSpeedTest, SkipModeStartsASkipFromTheAudioPosition) {
    auto* skip = new FakeSkipManager();
    // The player owns the fake from here on; the raw pointer is kept to read what Start was given.
    player->mSkip.reset(skip);
    info->lastPts[1] = 40000;
    // Skip mode: span = min(B - C, M).
    player->mFrameSkipMode = 1;
    // B - C = 10000 - 2000 = 8000 is cut to M = 5000. The stretch starts at the audio's last time,
    // so it runs from 40000 to 45000. No speed is sent, since the skip takes the place of the
    // hurry.
    player->checkSpeedBuffer(*info, 20000, 10000);
    ASSERT_TRUE(skip->active);
    EXPECT_EQ(40000, skip->lastStart);
    EXPECT_EQ(45000, skip->lastEnd);
    EXPECT_TRUE(speedsSent().empty());
}

// The option store's speed (float option 262): the speed the player sends is
// the one it reads at the next check.
class SpeedOptions : public FakeModule {
public:
    // Built with the same arguments as the fixture's interaction module, because it takes over
    // that module's place on the pad.
    SpeedOptions() : FakeModule(800, 4) {}
    std::atomic<float> speed{1.0f};
    int queryValueReceived(const RefPtr<AVStreamPad>&, int key, void* out, unsigned long size) const override {
        // The size must match a float exactly, so a query of another type under the same key is
        // refused instead of being half filled.
        if ((key & 0xFFFF) != 262 || size != sizeof(float)) return -1;
        const float v = speed.load();
        std::memcpy(out, &v, sizeof(v));
        return 0;
    }
    // Storing what the player sends closes the loop: the next check reads it as the current speed
    // and limits its change from there. After 1.2, for instance, a slowdown reaches 0.8 * 1.2 =
    // 0.96.
    int receiveValue(RefPtr<AVStreamPad>&, int key, const void* data, unsigned long size) override {
        if ((key & 0xFFFF) != 262 || size != sizeof(float)) return -1;
        float v = 0.0f;
        std::memcpy(&v, data, sizeof(v));
        speed.store(v);
        return 0;
    }
};

// Hurrying at the hurry speed (1.2): C = 2 s, D = 1 s, R = C.
class AVBasePlayerHurryTest : public AVBasePlayerSpeedTest {
public:
    void SetUp() override {
        AVBasePlayerSpeedTest::SetUp();
        // The old module has to leave the pad before the new one is linked to it. It stays in
        // modules and is released at teardown.
        interaction->unlinkAllPads();
        options = add(new SpeedOptions(), &player->mInteractionPad);
        // The integer answers set so far are carried over, and interaction is pointed at the new
        // module, so tests that change options through it still reach the player.
        options->answers = interaction->answers;
        interaction = options;
        player->mSpeedCheckFactorUp = 1.2f;
        player->mSpeedCheckFactorDown = 0.8f;
    }
    struct Step {
        const char* name;
        int64_t now;
        long long cachedEnd, playPos;
        int sent; // thousandths; 0: nothing sent
    };
    // The steps run on one player and build on each other: the current speed, the start of a hurry
    // and the time of leaving it carry over. Reordering the rows changes what is expected of each.
    void play(const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            // The messages pile up over the steps, so each step is judged by the growth of the
            // list and by its last entry.
            const size_t before = speedsSent().size();
            player->now = step.now;
            player->checkSpeedBuffer(*info, step.cachedEnd, step.playPos);
            const std::vector<int> sent = speedsSent();
            if (step.sent == 0) {
                EXPECT_EQ(before, sent.size());
                EXPECT_LT(frontSpeed(), 0.0f) << "no speed control queued";
            } else {
                ASSERT_EQ(before + 1, sent.size());
                EXPECT_EQ(step.sent, sent.back());
                EXPECT_FLOAT_EQ(step.sent / 1000.0f, frontSpeed());
                // The message, the queued control and the option store must agree. If the store
                // lagged behind, the next step would start from the wrong speed.
                EXPECT_FLOAT_EQ(step.sent / 1000.0f, options->speed.load());
            }
        }
    }
    SpeedOptions* options = nullptr;
};

// A hurry holds for a second; it ends when the play position runs ahead of
// what arrives, and no new hurry starts within a second of that.
TEST_F(AVBasePlayerHurryTest, AHurryHoldsThenEndsWhenThePlayCatchesUp) {
    // B is 3000 at the first step, above C, so the hurry starts. 1500 ms later 1000 ms have
    // arrived while 1600 were played; the hurry ends although B is still 2400. At 12000 B is 3000
    // again, but leaving was 500 ms ago, so nothing happens; at 12600 it was 1100 ms ago and a new
    // hurry starts.
    play({
        {"3 s buffered: hurry", 10000, 13000, 10000, 1200},
        {"within a second of the hurry start", 10500, 13400, 11000, 0},
        {"the play ran ahead of the arrivals: leave", 11500, 14000, 11600, 1000},
        {"3 s buffered, but within a second of leaving", 12000, 15000, 12000, 0},
        {"a second after leaving: hurry again", 12600, 15600, 12600, 1200},
    });
}

TEST_F(AVBasePlayerHurryTest, WhileHurryingWhatArrivesDecides) {
    // At 11500 the cached end has grown by 3000 in 1500 ms and B is 2400, so the hurry goes on. At
    // 12000 it has grown by 6000 in 2000 ms, yet B is 19000 - 17100 = 1900, below C, which brings
    // the speed back to 1.0.
    play({
        {"hurry", 10000, 13000, 10000, 1200},
        {"still 2.5 s buffered: keep hurrying", 11100, 14300, 11300, 0},
        {"arrivals keep up, above C: keep hurrying", 11500, 16000, 13600, 0},
        {"arrivals keep up, below C: normal speed", 12000, 19000, 17100, 1000},
    });
}

TEST_F(AVBasePlayerHurryTest, NothingArrivedSinceTheHurryStartSlowsDown) {
    // The cached end stays at 23000 while the play position moves to 22200, so B = 800 is below D.
    // The slow speed 0.8 is too big a step from 1.2; the limit is 0.8 * 1.2 = 0.96, sent as 960.
    play({
        {"hurry", 20000, 23000, 20000, 1200},
        {"nothing arrived, 0.8 s left: slow (clamped)", 21200, 23000, 22200, 960},
    });
}

// Variant 1: below C the hurry ends at once, to the slow speed below D.
TEST_F(AVBasePlayerHurryTest, VariantOneLeavesAtOnceBelowTheCacheLength) {
    player->mSpeedCheckParam[3] = 1;
    // The last step comes 400 ms after the start, within the second for which the other variant
    // holds a hurry. B = 12300 - 10400 = 1900 is below C but above D, hence normal speed and not
    // the slow one.
    play({
        {"hurry", 10000, 13000, 10000, 1200},
        {"above C: keep hurrying", 10200, 13200, 10200, 0},
        {"below C: normal speed", 10400, 12300, 10400, 1000},
    });
}

TEST_F(AVBasePlayerHurryTest, VariantOneSlowsBelowTheSlowThreshold) {
    player->mSpeedCheckParam[3] = 1;
    // B is 900, below D, so the player goes from hurrying straight to slowing, again limited to
    // 0.8 * 1.2 = 0.96.
    play({
        {"hurry", 10000, 13000, 10000, 1200},
        {"below D: slow (clamped)", 10400, 11300, 10400, 960},
    });
}

// ---------------------------------------------------------------------------
// Skip manager

TEST(AVBasePlayerSkipManagerTest, StartNeedsAStretch) {
    struct Case {
        long long start, end;
        bool started;
    };
    // A start of 0 is refused although the stretch would be 100 ms long, and so are an empty and a
    // backward stretch. A single millisecond is enough.
    const Case cases[] = {{100, 100, false}, {0, 100, false}, {200, 100, false}, {100, 101, true}};
    for (const Case& c : cases) {
        // A new manager for each row, so that a skip started in one row cannot make isActive true
        // in another.
        AVBasePlayer::LiveSkipManager skip;
        EXPECT_EQ(c.started, skip.Start(c.start, c.end, 0, 1000, 0)) << c.start << "-" << c.end;
        EXPECT_EQ(c.started, skip.isActive());
    }
}

TEST(AVBasePlayerSkipManagerTest, ReportWithoutAudioDropsOmitsTheDifferences) {
    AVBasePlayer::LiveSkipManager skip;
    // The audio marks stay unset while the video ones give 30 - 10 = 20 ms. The start and end
    // differences need both streams, so the report leaves them out rather than show a number made
    // from one.
    skip.mNeedDropDuration = 700;
    skip.mVideoDropStart = 10;
    skip.mVideoDropEnd = 30;
    Json::Value root;
    ASSERT_TRUE(Json::Reader().parse(skip.endReport(), root));
    // The keys are compared in the spelling the report uses; whoever reads the report depends on
    // exactly these strings.
    EXPECT_EQ(700, root["need_drop_duation"].asInt());
    EXPECT_EQ(0, root["skip_duraion"].asInt());
    EXPECT_EQ(0, root["skip_audio_time"].asInt());
    EXPECT_EQ(20, root["skip_video_time"].asInt());
    EXPECT_FALSE(root.isMember("av_skip_start_diff"));
    EXPECT_FALSE(root.isMember("av_skip_end_pts_diff"));
    // The report has to stay on one line, so a writer that formats with line breaks would fail
    // here.
    EXPECT_EQ(std::string::npos, skip.endReport().find('\n'));
}

TEST_F(AVBasePlayerSyncTest, SkipDropsTheStretchAndReportsOnceBothStreamsPassedIt) {
    AVBasePlayer::LiveSkipManager skip;
    ASSERT_TRUE(skip.Start(1000, 2000, 0, 100000, 1000));
    // The frame lives on the stack and has no pool, which works because Update merely looks at it
    // and answers whether the caller should drop it.
    auto offer = [&](int type, long long pts) {
        PlayFrame f(type, pts, pts, 5, nullptr);
        return skip.Update(player.get(), &f, 0, 0, 0, true, true);
    };
    EXPECT_FALSE(offer(kBufferAudio, 900)); // before the stretch
    // The start belongs to the stretch and the end does not: 1000 is dropped, 2000 is kept.
    EXPECT_TRUE(offer(kBufferAudio, 1000));
    EXPECT_TRUE(offer(kBufferVideo, 1040));
    EXPECT_TRUE(offer(kBufferAudio, 1980));
    EXPECT_FALSE(offer(kBufferAudio, 2000)); // audio passed the end
    EXPECT_TRUE(skip.isActive());
    // Audio has passed the end, but the skip stays active for video, which is still inside at
    // 1990. The skip ends, and the report goes out, only when video passes as well.
    EXPECT_TRUE(offer(kBufferVideo, 1990));
    EXPECT_FALSE(offer(kBufferVideo, 2010));
    EXPECT_FALSE(skip.isActive());
    int reports = 0;
    for (const auto& p : posted(kMsgIsNotify)) reports += p.code == 68 ? 1 : 0;
    EXPECT_EQ(1, reports);
}

// ---------------------------------------------------------------------------
// Threads

class AVBasePlayerSyncConcurrencyTest : public AVBasePlayerSyncTest {};

TEST_F(AVBasePlayerSyncConcurrencyTest, PlayStreamsEofWaitsForTheOutletOrAStop) {
    // The stream has to be enabled for playStreamsEof to wait for it, and the player started; when
    // it is not playing the answer comes at once.
    player->mStreamEnabled[1] = 1;
    player->setState(kStarted);
    // The outlet gives back the played-out control on its own thread.
    AVBuffer* end = new EndControl(1, 5, 0, 251658240);
    player->checkEofBuffer(*info, end);
    std::thread outlet([&] {
        AVBuffer* out = nullptr;
        while (player->read(out, (1 << 16) | 50) == 0) {
            // The code is read before the buffer is given back, because giving back the check
            // control is what marks the stream as played out and the buffer may be gone
            // afterwards.
            const bool last = out->getIntValue(kCtlKeyCode, -1) == kCtlEndOfStreamCheck;
            out->giveBack();
            if (last) break;
        }
    });
    // The wait ends whether the outlet thread gives back the check control before this call or
    // during it, so the two threads need no further ordering.
    EXPECT_EQ(1, player->playStreamsEof());
    outlet.join();

    // An outlet that never gives the control back: a stop ends the wait.
    player->mStreamEnded[1] = 1;
    std::atomic<int> result{-100};
    std::thread loop([&] { result = player->playStreamsEof(); });
    // Gives the thread time to enter the wait. If it has not got there yet, it finds the stopped
    // state instead, so the test does not depend on this length.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The state is changed before the wakeup, so the woken thread sees the stop. If the wait did
    // not end, the join would hang; the -100 shows whether a result was written at all.
    player->setState(kStopped);
    player->wakeup2();
    loop.join();
    EXPECT_NE(-100, result.load());
}

TEST_F(AVBasePlayerSyncConcurrencyTest, StoppedQueueReleasesABlockedRead) {
    player->setState(kStarted);
    std::atomic<int> result{-100};
    std::thread outlet([&] {
        AVBuffer* out = nullptr;
        result = player->read(out, 0); // waits without limit
    });
    // The queue is closed only once the reader is blocked. Closing it earlier would test a read on
    // a closed queue and not the release of a waiting one.
    ASSERT_TRUE(zvtest::waitUntil([&] { return player->streamQueue(0).isWaiting(); }));
    player->streamQueue(0).close();
    outlet.join();
    EXPECT_EQ(-1, result.load());
}

// A buffer arriving for the play loop ends its wait at once while the real
// clock runs; while it is paused only the mark is set; any other event
// clears the mark.
TEST_F(AVBasePlayerSyncConcurrencyTest, ABufferArrivalEndsTheWaitWhileTheClockRuns) {
    player->setState(kStarted);
    player->mPlayState = 0;
    player->mIsLive = false;
    info->minFrameDuration = 300; // each wait lasts 300 ms
    RefPtr<AVClock> clock = RefPtr<AVClock>::makeNew<NormalClock>(false, false, false);
    player->setMainClock(clock);
    clock->start();

    // Running: twenty waits, each ended by an arrival (6 s without).
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread loop([&] {
        for (int i = 0; i < 20; ++i) player->waitBuffer(*info, 0);
        done = true;
    });
    while (!done.load()) {
        // An arrival is sent only while the loop thread is waiting, since one that falls between
        // two waits would have no waiter to wake.
        if (player->sleeperWaiting()) player->onBufferEvent(AVBufferCallback::kBufferArrived, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    loop.join();
    // Twenty full waits would take 20 * 300 = 6000 ms. Half of that leaves room for a slow machine
    // and still shows that the waits were cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));

    // Paused: the mark is set, the wait runs its time; another event clears it.
    clock->pause();
    std::atomic<bool> waited{false};
    // A plain integer is enough, because it is read after the join, when the thread's write is
    // complete.
    int64_t took = 0;
    std::thread paused([&] {
        const auto t0 = std::chrono::steady_clock::now();
        player->waitBuffer(*info, 0);
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        waited = true;
    });
    // The second condition ends the polling when the wait has already passed unnoticed; otherwise
    // a slow test thread would run into the timeout.
    ASSERT_TRUE(zvtest::waitUntil([&] { return player->sleeperWaiting() || waited.load(); }));
    player->onBufferEvent(AVBufferCallback::kBufferArrived, 0);
    const std::pair<bool, bool> marked = player->waitingAndMarked();
    player->onBufferEvent(static_cast<AVBufferCallback::BufferEvent>(2), 0);
    const std::pair<bool, bool> cleared = player->waitingAndMarked();
    paused.join();
    // The 10 ms of slack allow for rounding to whole milliseconds and for the grain of the timer.
    EXPECT_GE(took, 290) << "not woken while the clock is paused";
    // The marks are judged only if the thread was still waiting when they were read, because the
    // 300 ms may have run out in between.
    if (marked.first) {
        EXPECT_TRUE(marked.second);
    }
    if (cleared.first) {
        EXPECT_FALSE(cleared.second);
    }
}

// ---------------------------------------------------------------------------
// Stop, pause, resume, radio mode, close

// A module that records its stops and closes in a shared log and the
// stop-directly controls written to it.
class StopModule : public FakeModule {
public:
    StopModule(int id, int features, std::vector<std::string>* log, const char* name)
        : FakeModule(id, features), mLog(log), mName(name) {}
    std::vector<int> fastValues; // key 410 of each control 33
    std::vector<int> written;
    bool enabled = true;
    void disable() { enabled = false; }
    // Overriding one isEnable hides the base's other overloads, so the using line below brings
    // them back into view.
    bool isEnable() const override { return enabled; }
    using AVSource::isEnable;
    void stop() override {
        // Logged before the base call and whatever state the module is in, so stopping an already
        // stopped module shows up a second time.
        mLog->push_back(std::string("stop ") + mName);
        AVSource::stop();
    }
    void close() override {
        mLog->push_back(std::string("close ") + mName);
        AVSource::close();
    }
    int write(AVBuffer* b) override {
        const int code = b->getIntValue(kCtlKeyCode, -1);
        written.push_back(code);
        // A control that lacks the key would be recorded as -1, which differs from both values the
        // tests expect, 0 and 1.
        if (code == kCtlSignalStop) fastValues.push_back(b->getIntValue(kCtlKeyFast, -1));
        return 0;
    }

private:
    std::vector<std::string>* mLog;
    const char* mName;
};

class AVBasePlayerStopTest : public AVBasePlayerSyncTest {
public:
    void build(int config49003) {
        if (config49003 >= 0) {
            // SetUp has already built a player without this value, so it is torn down and built
            // again with the configuration in place. Pointers taken before build, interaction
            // among them, are replaced.
            tearDownPlayer();
            // Qualified because the parameter of the same name hides the member.
            SyncFixture::config49003 = config49003;
            setUpPlayer();
        }
        struct Spec {
            int id, features;
            const char* name;
        };
        const Spec specs[] = {
            {401, 0, "inputer"},     {402, 1, "reader"},       {2, 3, "vdecoder"},
            {203, 3, "adecoder"},    {202, 5, "graph"},        {101, 6, "voutlet"},
            {301, 6, "aoutlet"},     {302, 6, "aoutlet2"},     {1300, 11, "mask"},
            {1500, 13, "barrage"},   {1400, 12, "subtitle"},
        };
        for (const Spec& sp : specs) {
            auto* m = add(new StopModule(sp.id, sp.features, &log, sp.name), nullptr);
            // Modules are opened and started before the player gets them, so that a stop has
            // something to do and a module left running can be told apart by its state.
            m->open();
            m->start();
            player->addSource(m);
            byName[sp.name] = m;
        }
    }
    std::vector<std::string> stops() {
        std::vector<std::string> out;
        for (const auto& l : log) {
            // Keeps the entries that begin with the prefix and cuts off its five characters,
            // leaving the module name in call order.
            if (l.rfind("stop ", 0) == 0) out.push_back(l.substr(5));
        }
        return out;
    }
    // The modules write into this vector but belong to the base fixture, whose members are
    // destroyed later than these. TearDown releases the modules first, so none of them logs into a
    // vector that is gone.
    std::vector<std::string> log;
    std::map<std::string, StopModule*> byName;
};

TEST_F(AVBasePlayerStopTest, StopRunsFromTheSourceToTheSink) {
    build(-1);
    player->setState(kStarted);
    player->stop();
    EXPECT_EQ(kStopped, player->getState());
    // Single modules first, then their groups (already stopped ones again).
    const std::vector<std::string> expected = {
        "inputer",  "reader",  "vdecoder", "adecoder", "vdecoder", "adecoder", "graph",    "graph",
        "voutlet",  "aoutlet", "voutlet",  "aoutlet",  "aoutlet2", "mask",     "barrage",  "subtitle"};
    // The second audio outlet appears once because it is reached through its group alone, while
    // the first is stopped by itself and then again with the group.
    EXPECT_EQ(expected, stops());
    // A plain stop works through the stop calls and sends no control to the modules.
    for (auto& entry : byName) EXPECT_TRUE(entry.second->written.empty()) << entry.first;
    // The queues are aborted: a read no longer waits.
    player->setState(kStarted);
    AVBuffer* out = nullptr;
    EXPECT_EQ(-1, player->read(out, 0));
}

TEST_F(AVBasePlayerStopTest, FastStopSignalsOnlyTheConfiguredModules) {
    // The bit 0x20 selects the audio outlet, which is the one module to get the stop control here,
    // with the value 1.
    build(0x1000 | 0x20);
    player->setState(kStarted);
    player->fastStop(true);
    for (auto& entry : byName) {
        SCOPED_TRACE(entry.first);
        if (entry.first == "aoutlet") {
            EXPECT_EQ(std::vector<int>{1}, entry.second->fastValues);
        } else {
            EXPECT_TRUE(entry.second->fastValues.empty());
        }
    }
    // No group stops of decoders, graph and outlets: the second audio
    // outlet keeps running.
    const std::vector<std::string> expected = {"inputer", "reader",  "vdecoder", "adecoder", "graph",
                                               "voutlet", "aoutlet", "mask",     "barrage",  "subtitle"};
    EXPECT_EQ(expected, stops());
    EXPECT_EQ(kStarted, byName["aoutlet2"]->getState());
}

TEST_F(AVBasePlayerStopTest, StopDirectlyOptionSignalsEveryEnabledModuleWithZero) {
    build(0x1000 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400);
    // Has to come after build, which replaces the interaction module when it is given a
    // configuration. The same goes for the disabled mask, which exists only since build.
    interaction->answers[445] = 1;
    byName["mask"]->disable();
    player->setState(kStarted);
    // With false the signal carries 0 even though the module bits are set, so the argument
    // outranks the configuration.
    player->fastStop(false);
    for (auto& entry : byName) {
        SCOPED_TRACE(entry.first);
        if (entry.first == "mask") {
            EXPECT_TRUE(entry.second->fastValues.empty());
        } else {
            EXPECT_EQ(std::vector<int>{0}, entry.second->fastValues);
        }
    }
}

TEST_F(AVBasePlayerStopTest, FastStopValuesFollowTheConfigurationBits) {
    build(0x1000 | 0x40 | 0x100 | 0x400);
    // This option sends the signal to the modules whose bits are not set too, with 0 instead of 1.
    // Three module bits are set here, and three modules get a 1.
    interaction->answers[445] = 1;
    player->setState(kStarted);
    player->fastStop(true);
    const std::map<std::string, int> expected = {
        {"voutlet", 1}, {"adecoder", 1}, {"reader", 1}, {"aoutlet", 0}, {"vdecoder", 0}, {"graph", 0},
        {"inputer", 0}, {"aoutlet2", 0}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.first);
        EXPECT_EQ(std::vector<int>{e.second}, byName[e.first]->fastValues);
    }
}

TEST_F(AVBasePlayerStopTest, PauseAndResume) {
    RefPtr<SpeedClock> clock = RefPtr<SpeedClock>::makeNew();
    player->setMainClock(RefPtr<AVClock>(clock.get()));
    setting->values[150] = 1;
    auto* outlet = add(new FakeModule(101, 6), &player->mVideoOutPad);
    // Makes a resume during buffering skip the outlets, so playback does not restart before there
    // is data. The clock is started regardless.
    player->mOutletSenseBuffering = true;
    player->setState(kStarted);
    EXPECT_EQ(0, player->pause());
    EXPECT_EQ(0, player->pause()); // the second changes nothing
    EXPECT_EQ(1, player->mPlayState.load());
    EXPECT_EQ(1, clock->pauses.load());

    // While buffering the clock restarts but the outlets are not told.
    info->bufferingReason = 1;
    // The control lives on the stack and is used for three resumes, so resume may neither keep it
    // nor give it back.
    AVCtlPack0 control(kCtlResume);
    player->resume(&control);
    EXPECT_EQ(0, player->mPlayState.load());
    EXPECT_EQ(1, clock->starts.load());
    EXPECT_EQ(0, outlet->count(kCtlResume));
    // Not buffering: the outlet gets the control.
    player->pause();
    info->bufferingReason = 0;
    player->resume(&control);
    EXPECT_EQ(1, outlet->count(kCtlResume));
    // Not paused: nothing happens.
    player->resume(&control);
    // Two starts for two real resumes; the third call found the player running and added none.
    EXPECT_EQ(2, clock->starts.load());

    player->setState(kStopped);
    EXPECT_EQ(-1, player->pause());
    player->setState(kEnded);
    EXPECT_EQ(-1, player->pause());
}

TEST_F(AVBasePlayerStopTest, RadioModeEndsVideoWithAudio) {
    auto* video = add(new FakeModule(2, 3), &player->mVideoInPad);
    auto* audio = add(new FakeModule(203, 3), &player->mAudioInPad);
    struct Case {
        int radioKey, ao, vo;
        bool ends;
    };
    // Video is ended only when the control's key is 0, audio answers 7 and video does not. With
    // both at 7 there is nothing left to end, and the other two rows miss one of the conditions.
    const Case cases[] = {{0, 7, 3, true}, {0, 7, 7, false}, {0, 3, 3, false}, {1, 7, 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.radioKey << " " << c.ao << " " << c.vo);
        player->mStreamEnded[0] = 0;
        audio->answers[1180] = c.ao;
        video->answers[1180] = c.vo;
        AVCtlPack1 control(kCtlRadioMode, 360, c.radioKey);
        player->handleRadioMode(&control);
        EXPECT_EQ(c.ends ? 1 : 0, player->mStreamEnded[0].load());
        // The drain also takes the queued end out, so that the next row starts with an empty video
        // queue.
        EXPECT_EQ(c.ends ? std::vector<long long>{-100} : std::vector<long long>{}, drain(0));
    }
}

TEST_F(AVBasePlayerStopTest, CloseClosesEveryGroupOnce) {
    build(-1);
    RefPtr<SpeedClock> clock = RefPtr<SpeedClock>::makeNew();
    player->setMainClock(RefPtr<AVClock>(clock.get()));
    AVBuffer* f = new PlayFrame(kBufferVideo, 1, 1, 5, pool.get());
    player->streamQueue(0).enqueue_l(f);
    player->setState(kStarted);
    player->stop();
    // The stops are dropped from the log, so the comparison below covers just what close does,
    // including that it does not stop the modules again.
    log.clear();
    player->close();
    EXPECT_EQ(AVState::kClosed, player->getState());
    EXPECT_FALSE(player->mainClock());
    // The frame put in before the stop is still owned by the queue; close has to release it while
    // its pool exists.
    EXPECT_EQ(0, player->streamQueue(0).count());
    const std::vector<std::string> expected = {
        "close inputer", "close reader",  "close vdecoder", "close adecoder", "close graph", "close voutlet",
        "close aoutlet", "close aoutlet2", "close mask",    "close barrage",  "close subtitle"};
    EXPECT_EQ(expected, log);
    log.clear();
    player->close();
    // Closing twice must be harmless: the second call reaches no module.
    EXPECT_TRUE(log.empty());
}

TEST_F(AVBasePlayerStopTest, SettingDevicesMarksAMediumWithoutDurationLive) {
    add(new FakeModule(402, 1), &player->mFormaterPad);
    // A duration of 0 from the metrics makes the medium live, which motions can see as status 40.
    // The wait then drops to 10 although a frame lasts 40.
    metrics->value10000 = 0;
    player->settingDevices();
    EXPECT_TRUE(player->mIsLive.load());
    EXPECT_EQ(1, player->getMotionStatusInt(40));
    info->minFrameDuration = 40;
    EXPECT_EQ(10, player->bufferWaitMs(*info));
    metrics->value10000 = 60000;
    // Calling it again with a real duration clears the live mark, so the mark follows the latest
    // medium and does not stick.
    player->settingDevices();
    EXPECT_FALSE(player->mIsLive.load());
}

class AVBasePlayerStopConcurrencyTest : public AVBasePlayerStopTest {};

TEST_F(AVBasePlayerStopConcurrencyTest, StopReleasesOutletsBlockedInRead) {
    build(-1);
    player->setState(kStarted);
    std::atomic<int> done{0};
    std::vector<std::thread> outlets;
    for (int s = 0; s < 3; ++s) {
        // The stream number is captured by value, since the loop variable changes and ends while
        // the threads still run.
        outlets.emplace_back([&, s] {
            AVBuffer* out = nullptr;
            player->read(out, s << 16); // waits without limit
            ++done;
        });
    }
    // The stop must come when all three reads are blocked; otherwise a late thread would find the
    // player stopped and return without having waited.
    ASSERT_TRUE(zvtest::waitUntil([&] {
        return player->streamQueue(0).isWaiting() && player->streamQueue(1).isWaiting() &&
               player->streamQueue(2).isWaiting();
    }));
    player->stop();
    // If the stop left one of the reads blocked, this join would never return.
    for (auto& t : outlets) t.join();
    EXPECT_EQ(3, done.load());
}

TEST_F(AVBasePlayerStopConcurrencyTest, StopJoinsThePlayThreadUnlessConfiguredAndCloseJoinsItThen) {
    for (int config : {0, 4}) {
        SCOPED_TRACE(config);
        tearDownPlayer();
        setUpPlayer();
        // Written to the config object that setUpPlayer has just made, and before play starts the
        // thread. The this is needed because the loop variable hides the member.
        this->config->setIntValue(49016, config);
        player->mSetted = 3;
        add(new FakeModule(2, 3), &player->mVideoInPad);
        ASSERT_EQ(0, player->play(false));
        ASSERT_TRUE(player->mPlayerThread);
        // Whichever of the two calls joins the thread, it has to be finished before teardown
        // destroys the player that it runs on.
        player->stop();
        player->close();
        EXPECT_EQ(AVState::kClosed, player->getState());
    }
}

} // namespace
