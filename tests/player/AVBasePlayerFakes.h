/*
 * Lets a test script what a base player is told and read back what it did. A test builds a
 * TestPlayer on a FakeSetting and a notifier, then links FakeModule pads to the player's pads with
 * linkWith, so that queries, events and pulls which reach a module are answered from its tables
 * and queue. TestPlayer replaces the steps of the play loop with stubs that log or consume, reads
 * its time from fields, and hands out clocks and motions that the test can inspect. Fields with
 * neither a lock nor an atomic type have to be set up before another thread uses them.
 */
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/GcdLooper.h"
#include "player/AVBasePlayer.h"
#include "tests/player/ClockFakes.h"

namespace zvtest {
namespace bp {

using namespace com::xq::zvm;
using namespace com::xq::zvm::player;
using com::xq::yqbkit::RefPtr;
using com::xq::zvm::utils::AVState;

// A looper that only records what is posted to it.
class RecordingLooper : public AVLooper2 {
public:
    // Four fields copied out of a message, so a record does not depend on the message object after
    // the post returns. The second argument of the post is not kept.
    struct Posted {
        int what, target, code, parameter;
    };
    int open(int) override { return 0; }
    void close() override {}
    int postMessage_l(const AVMessage& msg, unsigned) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mPosted.push_back({msg.what, msg.targetId, msg.code, msg.parameter});
        return 0;
    }
    // Sends are refused with -1 and leave no record, so posted() and count() speak of posts alone.
    int sendMessage_l(const AVMessage&, int) override { return -1; }
    int dispatchMessage(const AVMessage&) override { return 0; }

    // Returns a copy made under the lock, so a test can walk through it while another thread goes
    // on posting.
    std::vector<Posted> posted() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPosted;
    }
    int count(int what) {
        std::lock_guard<std::mutex> lock(mMutex);
        int n = 0;
        for (const Posted& p : mPosted) n += p.what == what ? 1 : 0;
        return n;
    }

private:
    std::mutex mMutex;
    std::vector<Posted> mPosted;
};

// The wrapper seen through its hooks: each hook answers its configured
// result and may run an action (creating modules) first.
class FakeSetting : public AVSetting {
public:
    FakeSetting() : AVSetting(800, 4, -1) {}
    // A name with no entry answers 0, as "update" and "readied" do unless a test adds them.
    // Changing an entry changes the answer from the next call of that hook on.
    std::map<std::string, int> results{{"inputer", 0},  {"codecs", 0}, {"graph", 0},   {"outlet", 0},
                                       {"masker", 6},   {"barrage", 6}, {"subtitle", 6}};
    std::map<std::string, std::function<void()>> actions;
    // Keyed by the low 16 bits of the key, so 0x10043 and 0x43 share the entry 67. A test can fill
    // it beforehand to configure the player, or read it afterwards to see what was written.
    std::map<int, int> values;
    std::vector<std::pair<int, int>> fails;
    std::vector<std::string> calls;

    // The order matters: the name is logged first, so hooks that an action triggers appear after
    // it in `calls`. The result is looked up last, so an action may still change the answer of the
    // very call it runs in. An empty function in `actions` is skipped.
    int hook(const std::string& name) {
        calls.push_back(name);
        auto a = actions.find(name);
        if (a != actions.end() && a->second) a->second();
        auto r = results.find(name);
        return r == results.end() ? 0 : r->second;
    }
    int settingInputer() override { return hook("inputer"); }
    int settingDefaultCodecs() override { return hook("codecs"); }
    int settingGraph() override { return hook("graph"); }
    int settingOutlet() override { return hook("outlet"); }
    int updateOutlet() override { return hook("update"); }
    int settingPlayReadied() override { return hook("readied"); }
    // Goes around hook(): a failure shows up in `fails` with both its numbers, not in `calls`, and
    // the answer is 0 whatever `results` holds.
    int settingPlayerFail(int what, int extra) override {
        fails.emplace_back(what, extra);
        return 0;
    }
    int settingMasker() override { return hook("masker"); }
    int settingAIBarrager() override { return hook("barrage"); }
    int settingSubtitle() override { return hook("subtitle"); }
    int setIntValue(int key, int value) override {
        values[key & 0xFFFF] = value;
        return 0;
    }
    // The caller's default comes back for a key that was not stored, so a test can tell an unset
    // key from a stored 0 by passing another default.
    int getIntValue(int key, int defaultValue) const override {
        auto it = values.find(key & 0xFFFF);
        return it == values.end() ? defaultValue : it->second;
    }
};

class FakeNotifier : public AVNotifyer {
public:
    // Keeps the first two numbers and drops the third and the text. The lock lets notifications
    // arrive from one thread while the test reads from another.
    void onNotifyInfo(int what, int value1, int, const char*) override {
        std::lock_guard<std::mutex> lock(mMutex);
        events.emplace_back(what, value1);
    }
    std::vector<std::pair<int, int>> all() {
        std::lock_guard<std::mutex> lock(mMutex);
        return events;
    }
    std::mutex mMutex;
    // Reading this field directly bypasses the lock; use all() as long as another thread may still
    // notify.
    std::vector<std::pair<int, int>> events;
};

// A pipeline module with one pad towards the base player. Queries are
// answered from `answers` (by low 16 bits plus stream bits), events are
// recorded by control code, pulls are served from `buffers`.
class FakeModule : public AVSource, public AVStreamResponder {
public:
    FakeModule(int id, int features) : AVSource(id, features, 700, nullptr) {}
    int openResult = 0;
    int startResult = 0;
    std::atomic<int> opened{0};
    std::atomic<int> started{0};
    // The mask keeps 20 bits, so an answer belongs to one stream: key 67 with stream bits 1 is
    // 0x10043, or 65603, and an entry at plain 67 does not answer it. The lookups take no lock, so
    // fill the tables before the player runs on another thread.
    std::map<int, int> answers;
    std::map<int, long long> answers64;
    std::vector<int> events;
    std::vector<std::pair<int, int>> eventValues; // (code, key 285)
    // Buffers wait here in pull order and belong to the module until a pull takes them out.
    std::deque<AVBuffer*> buffers;
    int eventResult = 0;
    int transforms = 0;
    std::vector<int> transformResults;
    std::mutex mutex;

    // Gives back what was not pulled, so a test that stops early does not leak its buffers. A
    // pulled buffer has left the queue and is the puller's to give back.
    ~FakeModule() override {
        for (AVBuffer* b : buffers) b->giveBack();
    }
    // The base class is opened even if openResult is a failure, and its own result is ignored. The
    // player therefore sees exactly openResult, while the module underneath has been through its
    // open.
    int open() override {
        ++opened;
        AVSource::open();
        return openResult;
    }
    int start() override {
        ++started;
        // A scripted failure skips the base start, so the module does not enter the started state
        // on that path, although the attempt is counted.
        if (startResult == 0) AVSource::start();
        return startResult;
    }
    int queryIntReceived(const RefPtr<AVStreamPad>&, int key, int defaultValue) const override {
        auto it = answers.find(key & 0xFFFFF);
        return it == answers.end() ? defaultValue : it->second;
    }
    unsigned long long queryInt64Received(const RefPtr<AVStreamPad>&, int key,
                                          unsigned long long defaultValue) const override {
        auto it = answers64.find(key & 0xFFFFF);
        return it == answers64.end() ? defaultValue : static_cast<unsigned long long>(it->second);
    }
    // Masked to 16 bits, unlike `answers`: the stream bits are dropped and one entry serves the
    // key for whichever stream asks. A missing entry answers 0.
    std::map<int, long> pointers;
    long queryPtrReceived(const RefPtr<AVStreamPad>&, int key) const override {
        auto it = pointers.find(key & 0xFFFF);
        return it == pointers.end() ? 0 : it->second;
    }
    std::map<int, long long> received64; // int64 values sent to this module
    // A later value for the same key replaces the earlier one, and the stream bits are dropped, so
    // the map shows the last value per key and not the history.
    int receiveInt64Value(RefPtr<AVStreamPad>&, int key, unsigned long long value) override {
        std::lock_guard<std::mutex> lock(mutex);
        received64[key & 0xFFFF] = static_cast<long long>(value);
        return 0;
    }
    // Reads what it needs during the call and neither keeps the buffer nor gives it back, so
    // ownership stays with the sender. A -1 in the records means the buffer had no such key. Both
    // lists grow together, so the same index in each describes the same event.
    int eventReceived(RefPtr<AVStreamPad>&, AVBuffer* buffer) override {
        std::lock_guard<std::mutex> lock(mutex);
        const int code = buffer->getIntValue(kCtlKeyCode, -1);
        events.push_back(code);
        eventValues.emplace_back(code, buffer->getIntValue(285, -1));
        return eventResult;
    }
    // Clears `out` before the empty check, so a failed pull leaves null instead of a stale
    // pointer. On success the buffer leaves the queue and passes to the caller.
    int dataRequested(com::xq::yqbkit::Scoped<AVStreamPad>&, AVBuffer*& out, int) override {
        std::lock_guard<std::mutex> lock(mutex);
        out = nullptr;
        if (buffers.empty()) return -1;
        out = buffers.front();
        buffers.pop_front();
        return 0;
    }
    // The n-th call takes the n-th scripted result, and calls past the end get -1. With {0, 3} the
    // answers run 0, 3, -1, -1, while `transforms` goes on counting.
    int dataflowTransformRequested(RefPtr<AVStreamPad>&) override {
        const int i = transforms++;
        return i < static_cast<int>(transformResults.size()) ? transformResults[i] : -1;
    }
    int count(int code) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (int c : events) n += c == code ? 1 : 0;
        return n;
    }

    // Links a new pad of this module with the player's pad (output towards
    // the player's input, input towards its output).
    int linkWith(RefPtr<AVStreamPad>& playerPad) {
        // The new pad takes the opposite direction and the same type as the player's pad, because
        // a link joins an output with an input. An input pad on the player's side thus gets an
        // output pad here.
        RefPtr<AVStreamPad> mine = playerPad->direction() == kPadInput
                                       ? RefPtr<AVStreamPad>::makeNew<AVStreamOutputPad>(this, playerPad->type(), -1)
                                       : RefPtr<AVStreamPad>::makeNew<AVStreamInputPad>(this, playerPad->type(), -1);
        // The pad is added to this module before it is linked, on the side that matches its
        // direction. The return value is that of linkPads, so a test can check that the link was
        // accepted.
        if (mine->direction() == kPadInput) {
            addInputPad(mine);
        } else {
            addOutputPad(mine);
        }
        return AVStreamPad::linkPads(mine, playerPad);
    }
};

// A clock that counts what is asked of it.
class CountingClock : public NullClock {
public:
    std::atomic<int> starts{0}, pauses{0}, resumes{0};
    // Both time getters read this one value. Starting, pausing or resuming bumps a counter and
    // does not move the time; it changes when the test writes it.
    std::atomic<long long> timestamp{0};
    long long getTimestamp() const override { return timestamp; }
    long long getPlayDuration() const override { return timestamp; }
    void start() override { ++starts; }
    void pause() override { ++pauses; }
    void resume() override { ++resumes; }
};

class FakeDetectMotion : public AVStreamBufferingDetectMotion {
public:
    int decision = 1;
    int reports[2] = {0, 0};
    int runs = 0;
    int startMotion() override {
        ++runs;
        return decision;
    }
    // Two reports exist, at low-16-bit keys 0 and 1; the range check keeps other keys out of the
    // array and answers them with -1. Key 0x10001 reads reports[1].
    int getMotionInfoInt(int key) override { return (key & 0xFFFF) < 2 ? reports[key & 0xFFFF] : -1; }
};

// Sends a scripted list of events to the player, as a buffering pass does.
class ScriptedBufferingMotion : public AVStreamBufferingMotion {
public:
    // Borrows the proxy without owning it, so the proxy has to outlive this motion.
    explicit ScriptedBufferingMotion(AVStreamMotionProxy* proxy) : mProxy(proxy) {}
    std::vector<std::pair<int, int>> script;
    int startMotion() override {
        // The events go out in script order on the calling thread, and all are sent before
        // startMotion returns. Results of the sends are ignored.
        for (const auto& e : script) mProxy->sendMotionEventInt(e.first, e.second);
        return 0;
    }

private:
    AVStreamMotionProxy* mProxy;
};

// A pre-render motion that records its run and its end.
class RecordingMotion : public AVStreamMotion {
public:
    // The log is borrowed and is written to even by the destructor, so it has to outlive the
    // motion.
    explicit RecordingMotion(std::vector<std::string>* log) : mLog(log) {}
    // Logging the destruction shows a test when the player let go of the motion, and whether that
    // came before or after "run".
    ~RecordingMotion() override { mLog->push_back("destroyed"); }
    int startMotion() override {
        mLog->push_back("run");
        return 0;
    }

private:
    std::vector<std::string>* mLog;
};

class FakeSkipManager : public AVBasePlayer::SkipManager {
public:
    bool startResult = true;
    bool active = false;
    std::deque<bool> drops; // answers of Update, in order; false when empty
    int starts = 0;
    int updates = 0;
    int64_t lastStart = 0, lastEnd = 0;
    // Start and end are recorded even when startResult refuses the skip, so a test can check the
    // requested range in both cases. The remaining arguments are ignored.
    bool Start(int64_t start, int64_t end, int64_t, int64_t, int64_t) override {
        ++starts;
        lastStart = start;
        lastEnd = end;
        active = startResult;
        return startResult;
    }
    bool finishNext = false; // the next Update ends the skip (nothing dropped)
    bool lastFlags[2] = {false, false};
    // finishNext comes first: it ends the skip and answers false without using up an entry of
    // `drops`. Otherwise the entries are handed out in turn, so {true, false} answers true, then
    // false, then false for as long as the script stays empty. `active` is not consulted.
    bool Update(AVBasePlayer*, AVBuffer*, int, int, int64_t, bool flag65800, bool flag264) override {
        ++updates;
        lastFlags[0] = flag65800;
        lastFlags[1] = flag264;
        if (finishNext) {
            finishNext = false;
            active = false;
            return false;
        }
        if (drops.empty()) return false;
        const bool d = drops.front();
        drops.pop_front();
        return d;
    }
    // Ends the skip but leaves the counters, the recorded range and the scripted drops as they
    // were.
    void Reset() override { active = false; }
    bool isActive() const override { return active; }
};

// A media frame with a presentation time (key 67).
class TimedFrame : public AVBuffer {
public:
    TimedFrame(int type, long long pts) : AVBuffer(type), mPts(pts) {}
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override {
        return (key & 0xFFFF) == kCtlKeyTime ? static_cast<unsigned long long>(mPts) : defaultValue;
    }

private:
    long long mPts;
};

// The base player with the play loop's operations recorded, clocks injected
// and the protected state reachable.
class TestPlayer : public AVBasePlayer {
public:
    TestPlayer(AVSetting* setting, AVNotifyer* notifier, const RefPtr<AVInteractionPanel>& panel,
               AVStreamResponder* responder = nullptr)
        : AVBasePlayer(800, setting, notifier, panel, responder) {}

    // Time stands still unless the test moves it, which makes waits and timeouts repeatable. The
    // two values are independent, so moving one leaves the other alone.
    std::atomic<int64_t> now{1000000};
    std::atomic<int64_t> timeOfDay{5000000};
    int pauseResult = 0;
    std::vector<std::string> calls;
    std::vector<int> checked; // stream of each buffer handed to checkBuffer

    void onBufferEvent(BufferEvent, int) override {}
    // Buffers whose recycler is this player end here and are freed, so they must have been
    // allocated with new.
    int recycle(AVBuffer* buffer) override {
        delete buffer;
        return 0;
    }
    // The call is logged before the scripted result is returned, so a refused pause is visible
    // too.
    int pause() override {
        calls.push_back("pause");
        return pauseResult;
    }
    int resume(AVBuffer*) override {
        calls.push_back("resume");
        return 0;
    }
    int changePlaySpeed() override {
        calls.push_back("speed");
        return 0;
    }
    int handleRadioMode(AVBuffer*) override {
        calls.push_back("radio");
        return 0;
    }
    int settingClocks() override {
        calls.push_back("clocks");
        return 0;
    }
    int settingDevices() override {
        calls.push_back("devices");
        return 0;
    }
    int checkSpeedBuffer(AV_PLAY_INFO&, long long, long long) override {
        calls.push_back("speedcheck");
        return 0;
    }
    // The play loop's steps are exercised by the play loop tests; here
    // they give everything back and end playback.
    int syncStream(AV_PLAY_INFO&, int32_t*, int&, bool&) override { return -1; }
    int waitBuffer(AV_PLAY_INFO&, int) override { return 0; }
    int playLoop(AV_PLAY_INFO&) override { return 0; }
    int checkEofBuffer(AV_PLAY_INFO& info, AVBuffer*& buffer) override { return giveBack(info, buffer, 0); }
    int checkSeekInfoBuffer(AV_PLAY_INFO& info, AVBuffer*& buffer, int s) override { return giveBack(info, buffer, s); }
    int checkBlankBuffer(AV_PLAY_INFO& info, AVBuffer*& buffer, int s) override { return giveBack(info, buffer, s); }
    int checkParameter(AV_PLAY_INFO& info, AVBuffer*& buffer, int s) override { return giveBack(info, buffer, s); }
    int checkStartTimeBuffer(AV_PLAY_INFO& info, AVBuffer*& buffer, int s) override {
        return giveBack(info, buffer, s);
    }
    int checkAVRenderTime(AV_PLAY_INFO&) override { return 0; }
    int read(AVBuffer*& out, int) override {
        out = nullptr;
        return -1;
    }
    int read(AVBuffer*& out, AVBufferCallback*, int) override {
        out = nullptr;
        return -1;
    }
    // Accepts null, and clears the caller's pointer after giving the buffer back so that it cannot
    // be used or given back a second time. The stream argument is not used.
    int giveBack(AV_PLAY_INFO&, AVBuffer*& buffer, int) {
        if (buffer != nullptr) buffer->giveBack();
        buffer = nullptr;
        return 0;
    }
    // Consumes the buffer after noting its stream. `checked` therefore lists the streams in the
    // order in which buffers came through, one entry per buffer.
    int checkBuffer(AV_PLAY_INFO&, AVBuffer*& buffer, int stream) override {
        checked.push_back(stream);
        buffer->giveBack();
        buffer = nullptr;
        return 0;
    }

    int64_t nowMs() const override { return now; }
    int64_t timeOfDayMs() const override { return timeOfDay; }

    // Made objects: real clocks count, motions come from the test.
    std::atomic<int> realClocks{0};
    // Makes a new clock per call and ignores the argument; realClocks tells a test whether, and
    // how often, the player asked for one.
    RefPtr<AVClock> newRealClock(int) override {
        ++realClocks;
        return RefPtr<AVClock>::makeNew<CountingClock>();
    }
    // The test fills these two before the player asks. The factories below return them as they
    // stand, so repeated requests get the same motion.
    Strong<AVStreamBufferingDetectMotion> detectToMake;
    Strong<AVStreamBufferingMotion> bufferingToMake;
    std::vector<AVMotionConfig> madeConfigs; // detect, buffering, pre-render, as asked
    std::vector<std::string> preRenderLog;
    Strong<AVStreamBufferingDetectMotion> newBufferingDetectMotion(AVMotionConfig& config) override {
        // Stores a copy, so changes the player makes to its configuration after this call do not
        // show in the record.
        madeConfigs.push_back(config);
        return detectToMake;
    }
    Strong<AVStreamBufferingMotion> newBufferingMotion(AVMotionConfig& config) override {
        madeConfigs.push_back(config);
        return bufferingToMake;
    }
    std::unique_ptr<AVStreamMotion> newPreRenderMotion(AVMotionConfig& config) override {
        madeConfigs.push_back(config);
        // Motions made here share preRenderLog, so the entries of successive pre-renders follow
        // one another in a single list.
        return std::unique_ptr<AVStreamMotion>(new RecordingMotion(&preRenderLog));
    }

    using AVBasePlayer::mAudioEndPad;
    using AVBasePlayer::mAudioInPad;
    using AVBasePlayer::mAudioOutPad;
    using AVBasePlayer::mBufferingDetectMotion;
    using AVBasePlayer::mBufferingMotion;
    using AVBasePlayer::mBufferingStartTime;
    using AVBasePlayer::mDelayedBufferingEnd;
    using AVBasePlayer::mEnableSkipOnBufferingEnd;
    using AVBasePlayer::mFormaterPad;
    using AVBasePlayer::mFrameSkipMode;
    using AVBasePlayer::mIgnoreVideoStream;
    using AVBasePlayer::mInAdvanceArmed;
    using AVBasePlayer::mInAdvanceEnd;
    using AVBasePlayer::mInAdvanceStart;
    using AVBasePlayer::mInteractionPad;
    using AVBasePlayer::mLiveCheckInterval;
    using AVBasePlayer::mainClock;
    using AVBasePlayer::mMainClock;
    using AVBasePlayer::mMotionControl;
    using AVBasePlayer::mNearFull;
    using AVBasePlayer::mPlayerThread;
    using AVBasePlayer::mPreRenderEndTime;
    using AVBasePlayer::mStartBufferingPending;
    using AVBasePlayer::mStreamEnabled;
    using AVBasePlayer::setMainClock;
    using AVBasePlayer::mThreadOmitted;
    using AVBasePlayer::mMinCache;
    using AVBasePlayer::mModeWord;
    using AVBasePlayer::mPrepareTime;
    using AVBasePlayer::mSkip;
    using AVBasePlayer::mSpeedCheckParam;
    using AVBasePlayer::mSpeedCheckThreshold1;
    using AVBasePlayer::mSpeedCheckThreshold2;
    using AVBasePlayer::mStartPlayBufferThreshold;
    using AVBasePlayer::mStartPlayBufferWaitTime;
    using AVBasePlayer::mSubtitlePad;
    using AVBasePlayer::mVideoInPad;
    using AVBasePlayer::mVideoOutPad;
};

} // namespace bp
} // namespace zvtest
