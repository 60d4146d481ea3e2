/*
 * Drives an output module without a real device: buffers go in through its stream path or its
 * event path, and the results are read from its state, its clock and the messages it posts. A test
 * subclass supplies the loop and exposes protected members, while fakes provide the upstream
 * buffers and the options. Options are set before the step that reads them, such as construction,
 * open or start. The last three tests run the module thread; the others call the paths directly on
 * the test thread. The fixture ends the upstreams before it stops and closes the outlets.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/utils/AVQueue.h"
#include "core/utils/AVTime.h"
#include "core/zvm/AVClock.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVHostCallbacks.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/AVOutlet.h"
#include "core/zvm/AVParameter.h"
#include "tests/core/TestUtil.h"
#include "tests/support/OutletFakes.h"

namespace {

using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
using com::xq::zvm::AudioParameter;
using com::xq::zvm::AVBlankBuffer;
using com::xq::zvm::AVBuffer;
using com::xq::zvm::AVCtl64Pack2;
using com::xq::zvm::AVCtlPack0;
using com::xq::zvm::AVCtlPack1;
using com::xq::zvm::AVCtlPack2;
using com::xq::zvm::AVCtlPack4;
using com::xq::zvm::AVIntPair;
using com::xq::zvm::AVOsWrapper;
using com::xq::zvm::AVStreamPad;
using com::xq::zvm::Light;
using com::xq::zvm::VideoParameter;
using com::xq::zvm::player::AlgoSeiTrait;
using com::xq::zvm::player::AVClock;
using com::xq::zvm::player::AVOutlet;
using com::xq::zvm::player::NormalClock;
using com::xq::zvm::utils::AVSortQueue;
using com::xq::zvm::utils::AVState;
using zvtest::FakeOptionStore;
using zvtest::FakeUpstream;
using zvtest::MessageChannel;
using zvtest::PostedMessage;

// Source ids below 200 get stream type 0 and the others type 1, so 101 and 301 select the two
// branches used throughout the fakes.
constexpr int kAudio = 301;
constexpr int kVideo = 101;

// A clock that records every timestamp it is given.
class RecordingClock : public NormalClock {
public:
    RecordingClock() : NormalClock(true, false, false) {}
    void updateTimestamp(long long ts) override {
        {
            // The lock covers only the list and is released before the base class runs, so the
            // clock's own work never happens under this mutex.
            std::lock_guard<std::mutex> lock(mMutex);
            stamps.push_back(ts);
        }
        NormalClock::updateTimestamp(ts);
    }
    std::vector<long long> recorded() {
        // Returns a copy made under the lock, so the caller can compare it while another thread
        // goes on stamping.
        std::lock_guard<std::mutex> lock(mMutex);
        return stamps;
    }

private:
    std::mutex mMutex;
    std::vector<long long> stamps;
};

// An outlet whose loop passes every pulled buffer to the base's stream path.
class TestOutlet : public AVOutlet {
public:
    TestOutlet(int sourceId, const RefPtr<FakeOptionStore>& store, FakeUpstream* upstream, bool recordingClock = false,
               int noJoin = 0)
        : AVOutlet(sourceId, 6, 0, nullptr, store), mRecordingClock(recordingClock) {
        // Read once, here, so a test that wants this mode must set config value 49060 to 2 before
        // it makes the outlet.
        mSubmoduleInterctOptimization = configInt(49060, 0) == 2 ? 1 : 0;
        RefPtr<AVStreamPad> in =
            RefPtr<AVStreamPad>::makeNew<com::xq::zvm::AVStreamInputPad>(this, sourceId < 200 ? 0 : 1, -1);
        addInputPad(in);
        mUpstreamRelayPad = in;
        // A null upstream is allowed and leaves the outlet unlinked.
        if (upstream != nullptr) linkTargetResponder(upstream);
        mThread2NoJoin = noJoin;
        initCommonOptions();
    }

    void initClock() override {
        // The choice depends on a member of this class, and the override can take effect only
        // after the base constructor is done, since virtual calls made from there do not reach a
        // derived class.
        if (!mRecordingClock) return AVOutlet::initClock();
        mClock = RefPtr<AVClock>::makeNew<RecordingClock>();
    }
    int process() override {
        // Counted on entry, so a test can tell whether a second start launched the loop again.
        runs.fetch_add(1);
        while (getState() == AVState::kStarted) {
            AVBuffer* buffer = nullptr;
            // The loop ends in three ways: the state is no longer started, the pull fails, for
            // instance once the upstream is finished, or the buffer was an end of stream. The
            // pulled buffer is not given back here because checkBuffer deals with it.
            if (relayPad()->pull(buffer, 0x10000) != 0) break;
            if (checkBuffer(buffer) == kCheckEndOfStream) break;
        }
        // Set as the last step, so a test that sees it knows the loop handles no more buffers.
        finished.store(true);
        return 0;
    }
    int updateDevice(bool, AVBuffer*) override {
        deviceUpdates.fetch_add(1);
        // The failure is deliberate: stream code 21 is still expected to answer 0, with only the
        // call being counted.
        return -1;
    }

    // The cast is unchecked and holds only for an outlet made with recordingClock set to true.
    RecordingClock* recording() { return static_cast<RecordingClock*>(mClock.get()); }
    int control45() const { return mControl45Value.load(); }
    bool ptsSyncedSei() const { return mEnablePtsSyncedSei.load(); }
    void setPtsSyncedSei(bool on) { mEnablePtsSyncedSei.store(on); }
    void setBinarySeiCallback(com::xq::zvm::player::AlgoSeiFunction f) { mBinarySeiCallback.store(f); }
    void setRenderInfoCallback(com::xq::zvm::FrameWillRenderFunction f) { mRenderInfoCallback.store(f); }
    void setSeiQueue(AVSortQueue* q) { mSeiQueue.store(q); }
    float speed() const { return mSpeed.load(); }
    int threadId() const { return mThreadId.load(); }

    // Written by the module thread and read by the test thread, hence atomic.
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    std::atomic<int> deviceUpdates{0};

private:
    bool mRecordingClock;
};

// An SEI sink of trait type 4.
class SeiSink : public AlgoSeiTrait {
public:
    void onAlgoSei(AVBuffer* buffer) override {
        std::lock_guard<std::mutex> lock(mMutex);
        // Copies the bytes with their size, because the sender may give the buffer back as soon as
        // the call returns.
        got.emplace_back(reinterpret_cast<const char*>(buffer->getData()), buffer->getSize());
    }
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> lock(mMutex);
        return got;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> got;
};

std::atomic<int> gBinaryCalls{0};
void binarySei(RefPtr<AVOsWrapper>& wrapper, AVBuffer*) {
    // Calls without a wrapper are not counted, so the counter also proves that the notification
    // bridge was passed along.
    if (wrapper) gBinaryCalls.fetch_add(1);
}

std::mutex gRenderInfoMutex;
std::vector<std::string> gRenderInfo;
void renderInfo(RefPtr<AVOsWrapper>& wrapper, AVBuffer* buffer, std::string& text) {
    std::lock_guard<std::mutex> lock(gRenderInfoMutex);
    // Adds the text of each call that has both a wrapper and a buffer. An empty text is recorded
    // too and is significant to the test.
    if (wrapper && buffer != nullptr) gRenderInfo.push_back(text);
}

AVBuffer* sei(long long pts, long long type, const std::string& payload) {
    // The buffer has code 17, with the time stamp under key 67 and the SEI type under key 1139. It
    // is on the heap: the caller either hands it to a call that takes it over or gives it back
    // itself.
    AVBuffer* b = new AVCtl64Pack2(17, 67, static_cast<unsigned long long>(pts), 1139, static_cast<unsigned long long>(type));
    b->fill(reinterpret_cast<const unsigned char*>(payload.data()), static_cast<int>(payload.size()), 0);
    return b;
}

// Code 0 marks the end of the stream; the end code goes under key 191 and the dropped mark under
// key 202.
AVBuffer* endOfStream(int code, int dropped = 0) { return new AVCtlPack2(0, 191, code, 202, dropped); }

class AVOutletTest : public ::testing::Test {
protected:
    void SetUp() override { store = RefPtr<FakeOptionStore>::makeNew(); }
    void TearDown() override {
        // The order matters. Finishing the upstreams first lets a loop that waits in a pull
        // return, so that stopping and closing can join its thread. The upstreams are released
        // last because the outlets were linked to them through raw pointers.
        for (auto& up : upstreams) up->finish();
        for (auto& o : outlets) {
            o->stop();
            o->close();
            o->unlinkAllPads();
        }
        outlets.clear();
        for (auto& up : upstreams) up->unlinkAllPads();
        upstreams.clear();
    }

    // Each outlet gets a module of its own upstream; `upstream` is the last one.
    Light<TestOutlet> make(int sourceId = kAudio, bool recordingClock = false, int noJoin = 0) {
        // Replaces the member, so after a second call `upstream` refers to the newer outlet's
        // module. The earlier one lives on in the vector for the teardown.
        upstream = Light<FakeUpstream>::makeNew(store, sourceId < 200 ? 0 : 1);
        upstreams.push_back(upstream);
        Light<TestOutlet> o = Light<TestOutlet>::makeNew(sourceId, store, upstream.get(), recordingClock, noJoin);
        o->setHandler(channel.handler);
        outlets.push_back(o);
        return o;
    }

    RefPtr<FakeOptionStore> store;
    Light<FakeUpstream> upstream;
    std::vector<Light<FakeUpstream>> upstreams;
    MessageChannel channel;
    std::vector<Light<TestOutlet>> outlets;
};

TEST_F(AVOutletTest, ClockFollowsTheOptions) {
    struct Case {
        int kind;
        bool noBack;
    };
    for (const Case& c : {Case{1, false}, Case{2, true}}) {
        // Set before the outlet is made, since its clock is chosen by then: kind 1 gives the
        // normal clock and kind 2 the one that does not go back.
        store->setInt(377, c.kind);
        Light<TestOutlet> o = make();
        ASSERT_TRUE(o->clock());
        const bool isNoBack = dynamic_cast<com::xq::zvm::player::NoBackClock*>(o->clock().get()) != nullptr;
        EXPECT_EQ(isNoBack, c.noBack);
    }
    // Kind 1 is restored because the loop left 2 behind, and the cast below expects a normal
    // clock.
    store->setInt(377, 1);
    store->config->setIntValue(42853, 3);
    Light<TestOutlet> o = make();
    EXPECT_TRUE(static_cast<NormalClock*>(o->clock().get())->speedWorkaround());
}

TEST_F(AVOutletTest, BlankAdvancesTheClockAtTheFramePace) {
    Light<TestOutlet> o = make(kAudio, true);
    // 25 frames over 1 second make 1000 / 25 = 40 ms a frame, which the clock takes as its
    // duration.
    const AVIntPair rate{25, 1};
    ASSERT_EQ(o->setValue(39, &rate, sizeof(rate)), 0); // 40 ms frames
    EXPECT_EQ(o->clock()->getDuration(), 40);
    o->setState(AVState::kStarted);

    // Another serial, or no duration: nothing.
    EXPECT_EQ(o->checkBuffer(new AVBlankBuffer(11, 67, 1000, 76, 200, 96, 5)), 0);
    // The serial matches here, but the duration is 0, so there is no frame to step over. The
    // buffer before it has a duration but carries serial 5.
    EXPECT_EQ(o->checkBuffer(new AVBlankBuffer(11, 67, 1000, 76, 0, 96, 0)), 0);
    EXPECT_TRUE(o->recording()->recorded().empty());

    EXPECT_EQ(o->checkBuffer(new AVBlankBuffer(11, 67, 1000, 76, 200, 96, 0)), 0);
    // Starting at 1000, a blank of 200 ms gives 200 / 40 = 5 steps. The first stamp is 1040, one
    // frame after the start, and the last is 1200, its end.
    EXPECT_EQ(o->recording()->recorded(), (std::vector<long long>{1040, 1080, 1120, 1160, 1200}));
    o->setState(AVState::kClosed);
}

TEST_F(AVOutletTest, EndOfStreamCodes) {
    struct Case {
        int sourceId;
        int endCode;
        int dropped;
        int result;
        int state;
        int reportedCode; // -1: no message
    };
    // A plain end, code 0, is reported as 0xfffffff, while code 3 is passed on as it is. Code
    // 0xf000000 is reported too, but the outlet stays started and answers 101. With the dropped
    // mark nothing is reported and the state does not change.
    const Case cases[] = {
        {kAudio, 0, 0, -1, AVState::kEnded, 0xfffffff},
        {kAudio, 3, 0, -1, AVState::kEnded, 3},
        {kAudio, 0xf000000, 0, 101, AVState::kStarted, 0xf000000},
        {kAudio, 0, 1, 0, AVState::kStarted, -1},
        {kVideo, 0, 0, -1, AVState::kEnded, 0xfffffff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sourceId << " code " << c.endCode << " dropped " << c.dropped);
        // The log belongs to the fixture and is shared by the cases, so it is emptied to make the
        // count of one message refer to this case.
        channel.log->clear();
        Light<TestOutlet> o = make(c.sourceId);
        o->setState(AVState::kStarted);
        EXPECT_EQ(o->checkBuffer(endOfStream(c.endCode, c.dropped)), c.result);
        EXPECT_EQ(o->getState(), c.state);
        // One case expects no message at all, which cannot be waited for, so the queue is flushed
        // before the log is read.
        channel.flush();
        const auto eos = channel.log->messages(com::xq::zvm::kMsgIsEofStream);
        if (c.reportedCode == -1) {
            EXPECT_TRUE(eos.empty());
        } else {
            ASSERT_EQ(eos.size(), 1u);
            EXPECT_EQ(eos[0].code, c.reportedCode);
            EXPECT_EQ(eos[0].target, 800);
            EXPECT_EQ(eos[0].source, c.sourceId);
            // The stream type sits in the upper half and 7 in the lower: (1 << 16) + 7 = 65543 for
            // audio and 7 for video.
            EXPECT_EQ(eos[0].parameter, ((c.sourceId == kAudio ? 1 : 0) << 16) + 7);
            EXPECT_EQ(o->clock()->isEof(), true);
        }
        o->setState(AVState::kClosed);
    }
}

TEST_F(AVOutletTest, EndOfStreamWithPrecisePauseAndRadioMode) {
    // With this option set, the end of the audio stream also leads to a precise-pause message.
    store->setInt64(960, 4000);
    Light<TestOutlet> audio = make(kAudio);
    audio->setState(AVState::kStarted);
    EXPECT_EQ(audio->checkBuffer(endOfStream(0)), -1);
    ASSERT_TRUE(channel.waitFor(com::xq::zvm::kMsgPrecisePause));
    EXPECT_EQ(channel.log->messages(com::xq::zvm::kMsgPrecisePause)[0].parameter, 1);
    EXPECT_EQ(channel.log->messages(com::xq::zvm::kMsgPrecisePause)[0].target, 0x0FFFFFFF);

    // A video outlet in radio mode drops the end.
    store->setInt(360, 1);
    Light<TestOutlet> video = make(kVideo);
    video->setState(AVState::kStarted);
    // Without option 360 the same buffer gives -1 and the ended state for a video outlet; here it
    // answers 0 and playback goes on.
    EXPECT_EQ(video->checkBuffer(endOfStream(0)), 0);
    EXPECT_EQ(video->getState(), AVState::kStarted);
    audio->setState(AVState::kClosed);
    video->setState(AVState::kClosed);
}

TEST_F(AVOutletTest, StreamParameterFirstThenReplaced) {
    Light<TestOutlet> o = make();
    EXPECT_FALSE(o->haveParameter());
    EXPECT_EQ(o->openDevice(), -1); // no parameter yet
    AudioParameter* first = new AudioParameter();
    first->setIntValue(65, 48000);
    // The first parameter answers 102 and a later one 3, so the caller can tell a first setup from
    // a change. In both cases the newest values are the ones read back.
    EXPECT_EQ(o->checkBuffer(first), 102);
    EXPECT_TRUE(o->haveParameter());
    EXPECT_EQ(o->parameter()->getIntValue(65, 0), 48000);
    AudioParameter* second = new AudioParameter();
    second->setIntValue(65, 32000);
    EXPECT_EQ(o->checkBuffer(second), 3);
    EXPECT_EQ(o->parameter()->getIntValue(65, 0), 32000);
    // A plain control buffer of code 14 is kept as a parameter record of its own.
    EXPECT_EQ(o->checkBuffer(new AVCtlPack1(14, 54, 2)), 3);
    // The value 2 given under key 54 is now found in the outlet's parameter, although the buffer
    // was not a parameter object.
    EXPECT_EQ(o->parameter()->getIntValue(54, 0), 2);

    // The video parameter's frame rate gives the clock its frame duration.
    Light<TestOutlet> v = make(kVideo);
    VideoParameter* video = new VideoParameter();
    // No frame rate is set on this parameter, so the 40 ms checked below, or 25 frames a second,
    // come from defaults.
    EXPECT_EQ(v->checkBuffer(video), 102);
    EXPECT_EQ(v->openDevice(), 0);
    EXPECT_EQ(v->clock()->getDuration(), 40);
}

TEST_F(AVOutletTest, SeekInformationAndSeekComplete) {
    store->setInt(450, 77);
    Light<TestOutlet> o = make();
    auto info = [](int inCache) {
        // Only the value under key 115 varies. A 5 there leaves no seek in cache pending and the
        // flag at -1, while a 1 marks it as pending.
        AVBuffer* b = new AVCtlPack4(8, 113, 5000, 2, 1, 96, 3, 115, inCache);
        return b;
    };
    EXPECT_EQ(o->checkBuffer(info(5)), 101);
    EXPECT_FALSE(o->seekInCachePending());
    EXPECT_EQ(o->seekInCache(), -1);
    EXPECT_EQ(o->checkBuffer(info(1)), 101);
    EXPECT_TRUE(o->seekInCachePending());
    EXPECT_EQ(o->seekInCache(), 1);
    // Taken before the call, so the completion time stored under key 1133 cannot be earlier than
    // this.
    const long long before = com::xq::zvm::utils::AVTime::getCurrentTimeOfDay();
    o->seekComplete();
    ASSERT_TRUE(channel.waitFor(com::xq::zvm::kMsgIsRenderSeekComplete));
    const PostedMessage m = channel.log->messages(com::xq::zvm::kMsgIsRenderSeekComplete)[0];
    EXPECT_EQ(m.code, 25);
    EXPECT_EQ(m.parameter, 1);
    EXPECT_EQ(m.target, 800);
    EXPECT_GE(static_cast<long long>(o->getInt64Value(1133, 0)), before);
}

TEST_F(AVOutletTest, OtherStreamControls) {
    Light<TestOutlet> o = make();
    // Seek to zero moves a clock that is not the main clock only.
    o->clock()->updateTimestamp(900);
    // Both calls answer 0xf000000, but only the first moves the clock: once it is marked as the
    // main clock it keeps 900.
    EXPECT_EQ(o->checkBuffer(new AVCtlPack0(23)), 0xf000000);
    EXPECT_EQ(o->clock()->getTimestamp(), 0);
    o->clock()->updateTimestamp(900);
    o->clock()->setMain(true);
    EXPECT_EQ(o->checkBuffer(new AVCtlPack0(23)), 0xf000000);
    EXPECT_EQ(o->clock()->getTimestamp(), 900);

    EXPECT_EQ(o->checkBuffer(new AVCtlPack1(45, 44, 12)), 0);
    EXPECT_EQ(o->control45(), 12);
    // Code 21 asks for a device update. The test's override answers -1, yet the stream path still
    // answers 0.
    EXPECT_EQ(o->checkBuffer(new AVCtlPack0(21)), 0);
    EXPECT_EQ(o->deviceUpdates.load(), 1);
    EXPECT_EQ(o->checkBuffer(new AVCtlPack0(99)), 0);
    AVBuffer* media = new AVBuffer(1);
    EXPECT_EQ(o->checkBuffer(media), 0);

    // A signal on the stream path is not given back (the sender owns it).
    o->setState(AVState::kStarted);
    // The signal is a stack object, so the outlet must not release it. The 1 under key 410 sets
    // the fast mark, and the outlet goes to the leaving state instead of closing at once.
    AVCtlPack1 signal(33, 410, 1);
    EXPECT_EQ(o->checkBuffer(&signal), 0);
    EXPECT_EQ(o->getState(), AVState::kLeaving);
    EXPECT_TRUE(o->fastSignal());
    o->setState(AVState::kClosed);
}

TEST_F(AVOutletTest, EventPathControls) {
    Light<TestOutlet> o = make();
    o->clock()->start();
    o->clock()->setMain(true);
    // The event path gets stack buffers, which stay with the caller. This one sets the serial to 7
    // through key 96 and the clock to 3000 through key 113.
    AVCtlPack2 seek(1, 96, 7, 113, 3000);
    EXPECT_EQ(o->write(&seek), 0);
    EXPECT_EQ(o->serial(), 7);
    EXPECT_EQ(o->getIntValue(96, -1), 7);
    EXPECT_EQ(o->clock()->getTimestamp(), 3000);

    // Pause and resume have to change the outlet's flag and its clock together, otherwise time
    // would run on while the output stands still.
    AVCtlPack0 pause(3);
    EXPECT_EQ(o->write(&pause), 0);
    EXPECT_TRUE(o->paused());
    EXPECT_EQ(o->clock()->state(), AVClock::kPaused);
    AVCtlPack0 resume(4);
    EXPECT_EQ(o->write(&resume), 0);
    EXPECT_FALSE(o->paused());
    EXPECT_EQ(o->clock()->state(), AVClock::kRunning);

    // Without a thread the priority control changes nothing; others are ignored.
    AVCtlPack1 priority(53, 931, 2);
    EXPECT_EQ(o->write(&priority), 0);
    AVBuffer media(2);
    EXPECT_EQ(o->write(&media), 0);

    // The same signal with 0 under key 410 also leads to the leaving state, but without the fast
    // mark.
    AVCtlPack1 signal(33, 410, 0);
    EXPECT_EQ(o->write(&signal), 0);
    EXPECT_EQ(o->getState(), AVState::kLeaving);
    EXPECT_FALSE(o->fastSignal());
    o->setState(AVState::kClosed);
}

TEST_F(AVOutletTest, SeiWithoutSyncIsPostedWithItsPayload) {
    Light<TestOutlet> o = make();
    // With the synchronisation off, the SEI is posted at once instead of waiting in a queue for a
    // picture.
    o->setPtsSyncedSei(false);
    EXPECT_EQ(o->checkBuffer(sei(100, 5, "{\"a\":1}")), 0);
    ASSERT_TRUE(channel.waitFor(com::xq::zvm::kMsgIsNotify));
    const PostedMessage m = channel.log->messages(com::xq::zvm::kMsgIsNotify)[0];
    EXPECT_EQ(m.code, 19);
    EXPECT_EQ(m.parameter, 5);
    EXPECT_EQ(m.target, 800);
    EXPECT_EQ(m.payload, "{\"a\":1}");
}

TEST_F(AVOutletTest, SyncedSeiWaitsForItsPicture) {
    AVSortQueue queue("sei");
    Light<TestOutlet> o = make();
    o->setSeiQueue(&queue);
    o->setPtsSyncedSei(true);
    // The later SEI goes in first, so taking the right one depends on the queue sorting by time
    // stamp and not by arrival.
    EXPECT_EQ(o->checkBuffer(sei(300, 6, "late")), 0);
    EXPECT_EQ(o->checkBuffer(sei(100, 5, "early")), 0);
    EXPECT_EQ(queue.count(), 2);

    // A picture at 150 releases the SEI at 100 and leaves the one at 300 waiting.
    AVCtl64Pack2 picture(0, 67, 150, 0, 0);
    EXPECT_EQ(o->notifySyncSeiIfNeeded(&picture), 0);
    channel.flush();
    auto posted = channel.log->messages(com::xq::zvm::kMsgIsNotify);
    ASSERT_EQ(posted.size(), 1u);
    // Only the first five characters are compared, so the payload may carry further text after the
    // SEI's own.
    EXPECT_EQ(posted[0].payload.substr(0, 5), "early");
    EXPECT_EQ(posted[0].parameter, 5);
    EXPECT_EQ(queue.count(), 1);

    // Without PTS sync nothing is taken; notifyAllSei flushes the rest.
    o->setPtsSyncedSei(false);
    // The time 1000 is past the waiting 300, so the queue would be emptied if the switched-off
    // synchronisation did not prevent it.
    AVCtl64Pack2 later(0, 67, 1000, 0, 0);
    o->notifySyncSeiIfNeeded(&later);
    EXPECT_EQ(queue.count(), 1);
    o->notifyAllSei(0);
    EXPECT_EQ(queue.count(), 0);
    // Waits for two messages in total: the early one from before and the late one released by the
    // flush.
    ASSERT_TRUE(channel.waitFor(com::xq::zvm::kMsgIsNotify, 2));
}

TEST_F(AVOutletTest, BinarySeiRules) {
    RefPtr<SeiSink> sink = RefPtr<SeiSink>::makeNew();
    store->traits->setTrait(4, RefPtr<ondrix::zvplayer::TraitObject>(sink.get()));
    struct Case {
        const char* payload;
        int source243;
        int config42510;
        int result;
    };
    // A payload starting with ALGO is taken only while option 243 is -1 and config 42510 is 0; a
    // value of 9 or 1 makes it fail. MATN is taken even with both changed. "MAT" is too short to
    // match the prefix.
    const Case cases[] = {
        {"ALGO-data", -1, 0, 0}, {"ALGO-data", 9, 0, -1}, {"ALGO-data", -1, 1, -1},
        {"MATN-data", 9, 1, 0},  {"MAT", -1, 0, -1},      {"other", -1, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        store->setInt(243, c.source243);
        store->config->setIntValue(42510, c.config42510);
        // Each case makes and opens a new outlet after setting its options, so no earlier setting
        // carries over.
        Light<TestOutlet> o = make();
        ASSERT_EQ(o->open(), 0);
        AVBuffer* b = sei(1, 5, c.payload);
        EXPECT_EQ(o->notifyBinarySei(b), c.result);
        // notifyBinarySei does not take the buffer over, whatever it answers, so the test gives it
        // back. The same buffer can also be offered twice, as done further down.
        b->giveBack();
    }
    EXPECT_EQ(sink->received(), (std::vector<std::string>{"ALGO-data", "MATN-data"}));

    // Without a trait the host function takes it, with the notification bridge.
    store->traits->setTrait(4, RefPtr<ondrix::zvplayer::TraitObject>());
    store->setInt(243, -1);
    store->config->setIntValue(42510, 0);
    Light<TestOutlet> o = make();
    ASSERT_EQ(o->open(), 0);
    AVBuffer* b = sei(1, 5, "MATN");
    // With neither a sink nor a function there is nobody to take it, so the answer is -1 even
    // though the prefix matches.
    EXPECT_EQ(o->notifyBinarySei(b), -1); // no function yet
    o->setBinarySeiCallback(&binarySei);
    gBinaryCalls.store(0);
    EXPECT_EQ(o->notifyBinarySei(b), 0);
    EXPECT_EQ(gBinaryCalls.load(), 1);
    b->giveBack();

    // A binary SEI taken by the sink is not posted; another one is.
    o->notifySei(1, sei(1, 5, "MATN-x"));
    o->notifySei(2, sei(2, 6, "plain"));
    channel.flush();
    auto posted = channel.log->messages(com::xq::zvm::kMsgIsNotify);
    // The log is not cleared in this test, so a single message also proves that the direct calls
    // above posted nothing.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].parameter, 6);
}

TEST_F(AVOutletTest, SeiDelayFromPushTime) {
    store->setInt(25016, 5);
    Light<TestOutlet> o = make();
    ASSERT_EQ(o->open(), 0);
    // A malformed text only logs; the SEI is still posted.
    o->notifySei(1, sei(1, 5, "{not json"));
    EXPECT_EQ(o->firstSeiDelay(), 0);
    // Neither do texts nested past the reader's limit or push times out of range.
    for (const std::string& bad : {"{\"ts\":" + std::string(1000, '[') + std::string(1000, ']') + "}",
                                   std::string("{\"ts\":18446744073709551615}"), std::string("{\"ts\":1e300}"),
                                   std::string("{\"ts\":-9223372036854775808}")}) {
        // The unsigned maximum and 1e300 do not fit a signed 64-bit time, and subtracting the
        // lowest signed value from the current time would overflow. Such texts must leave the
        // delay at 0.
        o->notifySei(1, sei(1, 5, bad));
        EXPECT_EQ(o->firstSeiDelay(), 0) << bad.substr(0, 40);
    }
    // A push time 250 ms in the past makes the delay at least 250. The upper limit leaves a minute
    // for a slow machine but still catches a delay taken from a wrong time base.
    const long long pushed = com::xq::zvm::utils::AVTime::getCurrentTimeOfDay() - 250;
    o->notifySei(2, sei(2, 5, "{\"ts\":" + std::to_string(pushed) + "}"));
    EXPECT_GE(o->currentSeiDelay(), 250);
    EXPECT_LT(o->currentSeiDelay(), 250 + 60000);
    EXPECT_EQ(o->firstSeiDelay(), o->currentSeiDelay());
    o->notifySei(3, sei(3, 5, "{\"ts\":" + std::to_string(pushed - 1000) + "}"));
    // A push time 1000 ms earlier makes the current delay at least that much longer. This holds
    // only if the first delay is kept and not overwritten.
    EXPECT_GE(o->currentSeiDelay(), o->firstSeiDelay() + 1000);
    EXPECT_TRUE(channel.waitFor(com::xq::zvm::kMsgIsNotify, 3));
}

TEST_F(AVOutletTest, OriginalPtsUndoesTheWrap) {
    Light<TestOutlet> o = make();
    auto& m = *store->metrics;
    // A time stamp of 33 bits wraps at 2^33 = 8589934592, the amount added or subtracted below.
    const long long w33 = 1LL << 33;
    struct Case {
        int stream;
        int bits;
        int behaviour;
        long long reference;
        long long offsetUs;
        unsigned long long pts;
        long long expected;
    };
    // The first row reads 500 with a reference of 1000: 500 is not below 1000 - 2^33, so 2^33 is
    // added back. In the second the reference is 2^33 + 2000, the limit becomes 2000, and 500
    // stays as it is. In the third, 2^33 + 10 lies below 2^33 + 1000 and is reduced to 10.
    const Case cases[] = {
        {1, 33, -1, 1000, 0, 500, 500 + w33},            // an offset was subtracted: add it back
        {1, 33, -1, w33 + 2000, 0, 500, 500},            // below reference - 2^33: nothing
        {0, 33, 1, 1000, 0, static_cast<unsigned long long>(w33 + 10), 10}, // above 2^33 and below ref + 2^33
        {0, 33, 1, 1000, 0, static_cast<unsigned long long>(w33 + 5000), w33 + 5000}, // not below ref + 2^33
        {0, 33, 1, LLONG_MIN, 0, static_cast<unsigned long long>(w33 + 10), w33 + 10}, // reference unset
        {1, 64, -1, 1000, 0, 500, 500},                  // 2^64 does not exist
        {1, 0, -1, 1000, 2000000, 500, 2500},            // no wrap: the start offset only
        {2, 33, -1, 1000, 1000000, 500, 1500},           // another stream type
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stream << " bits " << c.bits << " behaviour " << c.behaviour);
        // The start offset is in microseconds and the result in milliseconds, so 2000000 adds 2000
        // and 500 becomes 2500.
        m.value1193.store(c.offsetUs);
        (c.stream == 0 ? m.value1194 : m.value1195).store(c.bits);
        (c.stream == 0 ? m.value1196 : m.value1197).store(c.behaviour);
        (c.stream == 0 ? m.value1198 : m.value1199).store(c.reference);
        // One outlet serves all the rows, so the values are read on each call. Stream 2 ignores
        // the wrap fields just stored and only gets the offset: 500 + 1000 = 1500.
        EXPECT_EQ(o->getOriginalPts(c.stream, c.pts), c.expected);
    }
}

TEST_F(AVOutletTest, RenderInformationCarriesTheOriginalPts) {
    {
        // The lock is held in a block of its own, because the callback locks the same
        // non-recursive mutex on this thread further down.
        std::lock_guard<std::mutex> lock(gRenderInfoMutex);
        gRenderInfo.clear();
    }
    store->metrics->value1193.store(2000000);
    Light<TestOutlet> o = make();
    AVCtl64Pack2 frame(0, 67, 1000, 0, 0);
    o->notifyRenderInfo(&frame); // no callback: nothing
    o->setRenderInfoCallback(&renderInfo);
    o->notifyRenderInfo(&frame);
    // Changed after the outlet was made, so the setting is read per call: the first text is empty,
    // and the second holds 1000 + 2000 = 3000.
    store->config->setIntValue(42710, 1);
    o->notifyRenderInfo(&frame);
    std::lock_guard<std::mutex> lock(gRenderInfoMutex);
    EXPECT_EQ(gRenderInfo, (std::vector<std::string>{"", "{\"OriginalPts\":3000}"}));
}

TEST_F(AVOutletTest, ValueRouting) {
    store->setInt(12345, 9);
    Light<TestOutlet> o = make();
    EXPECT_EQ(o->getIntValue(12345, -1), 9); // relayed upstream
    // The outlet answers these keys itself, so the default of 5 is not returned.
    EXPECT_EQ(o->getIntValue(128, 5), -1);
    EXPECT_EQ(o->getIntValue(129, 5), 0); // waiting for data
    EXPECT_EQ(o->getIntValue(197, 5), 0);
    EXPECT_EQ(o->setIntValue(950, 33), 0);
    EXPECT_EQ(o->getIntValue(950, 5), 33);
    EXPECT_EQ(o->setIntValue(23456, 4), 0); // relayed upstream
    EXPECT_EQ(store->getIntValue(23456, -1), 4);
    RefDyn<com::xq::zvm::AVConfig> config;
    EXPECT_EQ(o->getRefDyn(179, config), 0);
    // The pointers are compared to show that the outlet hands out the store's own object and not a
    // copy.
    EXPECT_EQ(config.get(), store->config.get());
    RefDyn<com::xq::zvm::AVMetrics> metrics;
    EXPECT_EQ(o->getRefDyn(180, metrics), 0);
    EXPECT_EQ(metrics.get(), store->metrics.get());
    // The upstream module's questions reach the outlet's own keys and its state.
    RefPtr<AVStreamPad> pad = upstream->outputPads().front();
    // Here the question travels the other way, from the upstream's output pad down to the outlet,
    // which answers with the 33 set above.
    EXPECT_EQ(pad->queryIntValue(950, -1), 33);
    o->setState(AVState::kStarted);
    EXPECT_EQ(pad->queryIntValue(1180, -1), AVState::kStarted);
    o->setState(AVState::kClosed);

    // Submodule interaction optimisation: the store answers first unless the key says it was asked.
    store->config->setIntValue(49060, 2);
    store->setInt(96, 55);
    // Made after the config change, because the mode is read in the constructor.
    Light<TestOutlet> fast = make();
    EXPECT_EQ(fast->getIntValue(96, -1), 55);
    // The store holds 55 for key 96 while the outlet's own serial is 0. The added flag says that
    // the store was already asked, so the outlet answers for itself.
    EXPECT_EQ(fast->getIntValue(96 | AVOutlet::kKeyAskedStore, -1), 0);
    EXPECT_EQ(fast->setIntValue(777, 8), 0);
    EXPECT_EQ(store->getIntValue(777, -1), 8);
}

TEST_F(AVOutletTest, Notifications) {
    Light<TestOutlet> audio = make(kAudio);
    Light<TestOutlet> video = make(kVideo);
    audio->openDeviceFail(13, 1);
    audio->notifyCaptured();
    video->notifyCaptured();
    audio->notifyDeviceOpened();
    audio->notifyLoopEnd();
    audio->notifyPaused();
    audio->notifyRenderStall(1, 300);
    video->notifyRenderStall(0, 250);
    audio->setPtsSyncedSei(false);
    // Posts nothing because the synchronisation is off, so the table holds only the later call
    // with 1600.
    audio->notifyPtsBack(1, 1500); // only with PTS-synced SEI
    audio->setPtsSyncedSei(true);
    audio->notifyPtsBack(1, 1600);
    channel.flush();
    struct Expected {
        int what, source, target, code, parameter;
    };
    // The rows follow the order of the calls above. A stall is reported with code 27 for stream
    // type 1 and 28 for type 0, and the loop end is the one message sent to target 800.
    const Expected expected[] = {
        {13, kAudio, 0x0FFFFFFF, 0, 1},  {20, kAudio, 0x0FFFFFFF, 0, 1},  {20, kVideo, 0x0FFFFFFF, 0, 0},
        {25, kAudio, 0x0FFFFFFF, 22, 1}, {27, kAudio, 800, 0, 1},         {15, kAudio, 0x0FFFFFFF, 48, 1},
        {30, kAudio, 0x0FFFFFFF, 27, 300}, {30, kVideo, 0x0FFFFFFF, 28, 250}, {37, kAudio, 0x0FFFFFFF, 39, 1600},
    };
    std::vector<PostedMessage> got;
    for (const PostedMessage& m : channel.log->messages()) {
        if (m.what != 9999) got.push_back(m);
    }
    // Stops the test on a wrong count, since the loop below uses the same index for both lists and
    // could run past the table.
    ASSERT_EQ(got.size(), sizeof(expected) / sizeof(expected[0]));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].what, expected[i].what);
        EXPECT_EQ(got[i].source, expected[i].source);
        EXPECT_EQ(got[i].target, expected[i].target);
        EXPECT_EQ(got[i].code, expected[i].code);
        EXPECT_EQ(got[i].parameter, expected[i].parameter);
    }
}

// ---- with the module thread ----

class AVOutletConcurrency : public AVOutletTest {};

TEST_F(AVOutletConcurrency, StartReadsThePlayerValuesAndRunsTheLoop) {
    // These values are read at start: 450 becomes the life id, 96 the serial, 189 the paused flag,
    // 25110 the SEI synchronisation and 262 the speed of both the outlet and its clock.
    store->setInt(450, 42);
    store->setInt(96, 3);
    store->setInt(189, 1);
    store->setInt(25110, 0);
    store->setFloat(262, 1.5f);
    Light<TestOutlet> o = make();
    ASSERT_EQ(o->open(), 0);
    EXPECT_EQ(store->metrics->playbackStage.load(), 8);
    ASSERT_EQ(o->start(), 0);
    EXPECT_EQ(o->lifeId(), 42);
    EXPECT_EQ(o->serial(), 3);
    EXPECT_TRUE(o->paused());
    EXPECT_FALSE(o->ptsSyncedSei());
    EXPECT_FLOAT_EQ(o->speed(), 1.5f);
    EXPECT_FLOAT_EQ(o->clock()->getSpeed(), 1.5f);
    EXPECT_EQ(o->clock()->state(), AVClock::kRunning);
    // Once the upstream sees a waiting pull, the module thread is known to be running inside its
    // loop.
    ASSERT_TRUE(zvtest::waitUntil([&] { return upstream->pullWaiting(); }));

    // The loop hands stream controls to the base; messages carry the life id.
    upstream->push(endOfStream(0));
    ASSERT_TRUE(channel.waitFor(com::xq::zvm::kMsgIsEofStream));
    EXPECT_EQ(channel.log->messages(com::xq::zvm::kMsgIsEofStream)[0].lifeId, 42);
    ASSERT_TRUE(zvtest::waitUntil([&] { return o->finished.load(); }));
    o->stop();
    EXPECT_EQ(o->threadId(), -1);
    EXPECT_EQ(o->clock()->state(), AVClock::kStopped);
    EXPECT_EQ(o->runs.load(), 1);
}

TEST_F(AVOutletConcurrency, AlreadyStartedKeepsItsThread) {
    // With this option at 2, a start on an outlet that is already started returns 0 without
    // reading the options again.
    store->config->setIntValue(49001, 2);
    store->setInt(450, 1);
    Light<TestOutlet> o = make();
    ASSERT_EQ(o->open(), 0);
    ASSERT_EQ(o->start(), 0);
    ASSERT_TRUE(zvtest::waitUntil([&] { return upstream->pullWaiting(); }));
    // Changed between the two starts, so the life id tells whether the second one read the
    // options.
    store->setInt(450, 2);
    EXPECT_EQ(o->start(), 0);
    EXPECT_EQ(o->lifeId(), 1); // nothing was read again
    upstream->finish();
    ASSERT_TRUE(zvtest::waitUntil([&] { return o->finished.load(); }));
    EXPECT_EQ(o->runs.load(), 1);

    // Without the option a second start reads the values again, still on one thread.
    store->config->setIntValue(49001, 0);
    Light<TestOutlet> again = make();
    ASSERT_EQ(again->open(), 0);
    ASSERT_EQ(again->start(), 0);
    store->setInt(450, 3);
    EXPECT_EQ(again->start(), 0);
    EXPECT_EQ(again->lifeId(), 3);
    // `upstream` now refers to the module of the second outlet. Finishing it ends that loop, and a
    // run count of 1 shows that the second start did not launch another.
    upstream->finish();
    ASSERT_TRUE(zvtest::waitUntil([&] { return again->finished.load(); }));
    EXPECT_EQ(again->runs.load(), 1);
}

TEST_F(AVOutletConcurrency, CloseJoinsAThreadThatStopLeftRunning) {
    // The last argument makes stop return without joining the thread, which leaves the join to
    // close.
    Light<TestOutlet> o = make(kAudio, false, 1);
    ASSERT_EQ(o->open(), 0);
    ASSERT_EQ(o->start(), 0);
    ASSERT_TRUE(zvtest::waitUntil([&] { return upstream->pullWaiting(); }));
    o->stop(); // returns while the loop still waits upstream
    EXPECT_FALSE(o->finished.load());
    // Lets the waiting pull return first, because close joins the thread and the loop cannot end
    // while it is still waiting for a buffer.
    upstream->finish();
    o->close();
    EXPECT_TRUE(o->finished.load());
}

} // namespace
