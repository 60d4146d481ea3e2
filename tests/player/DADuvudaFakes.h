#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/AVOsWrapper.h"
#include "player/DADuvuda.h"
#include "player/DADuvudaConfig.h"

namespace zvtest {

using com::xq::yqbkit::RefPtr;
using com::xq::zvm::AVBuffer;
using com::xq::zvm::AVMessage;
using com::xq::zvm::AVOsWrapper;
using com::xq::zvm::AVSource;
using com::xq::zvm::Strong;
using com::xq::zvm::player::DADuvuda;
using com::xq::zvm::player::SeekMode;

// Sets a process-wide player value for one test and restores it.
class GlobalValue {
public:
    // The old value is read in the initializer list, before the body overwrites it. A key without
    // a slot is remembered as 0, the default passed here. Nested objects for the same key unwind
    // correctly, because destructors run in reverse order.
    GlobalValue(int key, int value)
        : mKey(key), mOld(com::xq::zvm::player::DADuvudaConfig::globalIntValue(key, 0)) {
        com::xq::zvm::player::DADuvudaConfig::setGlobalInt(key, value);
    }
    ~GlobalValue() { com::xq::zvm::player::DADuvudaConfig::setGlobalInt(mKey, mOld); }
    // A copy would write the old value back a second time, possibly over a newer one.
    GlobalValue(const GlobalValue&) = delete;
    GlobalValue& operator=(const GlobalValue&) = delete;

private:
    int mKey;
    int mOld;
};

// Ordered record of calls, written from any thread.
class CallLog {
public:
    void add(std::string call) {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(std::move(call));
    }
    // Returns a copy, so the test can walk through it while other threads go on adding calls.
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    // Counts whole-string matches only: "seek1" does not count an entry "seek1 5".
    size_t count(const std::string& call) const {
        std::lock_guard<std::mutex> lock(mMutex);
        size_t n = 0;
        for (const auto& c : mCalls) n += c == call ? 1 : 0;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.clear();
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mCalls;
};

// Takes ints only, so the format may hold up to four %d and wider values must be cast by the
// caller. Arguments beyond those the format uses are ignored, which is why the defaults do no
// harm. Results longer than 127 characters are cut off.
inline std::string fmt(const char* format, int a, int b = 0, int c = 0, int d = 0) {
    char buf[128];
    std::snprintf(buf, sizeof(buf), format, a, b, c, d);
    return buf;
}

// A module that echoes its id: int and 64-bit queries and int sets answer the
// module id; writes are recorded as "w<what>/<source>/<target>" for message
// packs and "c<code>[/<key>=<value>]" for control packs.
template <class Base = AVSource>
class EchoModule : public Base {
public:
    // The log comes first and everything after it goes to the base constructor in the given order.
    // The log is not owned and has to outlive the module.
    template <class... Args>
    explicit EchoModule(CallLog* log, Args&&... args) : Base(std::forward<Args>(args)...), mLog(log) {}

    // The caller's default is ignored, so getting it back from a query means that the query did
    // not reach this module.
    int getIntValue(int, int) const override { return this->sourceId(); }
    unsigned long long getInt64Value(int, unsigned long long) const override {
        return static_cast<unsigned long long>(this->sourceId());
    }
    int setIntValue(int key, int value) override {
        mLog->add(fmt("%d.set%d=%d", this->sourceId(), key, value));
        return this->sourceId();
    }
    // Uses the size, not a terminator, so zero bytes in the data are recorded too. The data
    // pointer must be valid for that many bytes.
    int setValue(int key, const void* data, unsigned long size) override {
        mLog->add(fmt("%d.value%d:", this->sourceId(), key) +
                  std::string(static_cast<const char*>(data), size));
        return 0;
    }
    int write(AVBuffer* buffer) override {
        // Value 100 tells the two kinds of pack apart: present and not negative means a message
        // pack, otherwise a control pack. Every entry starts with the module's id, so module 200
        // receiving 100=5, 102=1 and 101=800 logs "200.w5/1/800". A missing value is logged as -1.
        const int what = buffer->getIntValue(100, -1);
        if (what >= 0) {
            mLog->add(fmt("%d.w%d/%d/%d", this->sourceId(), what, buffer->getIntValue(102, -1),
                          buffer->getIntValue(101, -1)));
        } else {
            mLog->add(fmt("%d.c%d/109=%d", this->sourceId(), buffer->getIntValue(98, -1),
                          buffer->getIntValue(109, -1)));
        }
        return 0;
    }

private:
    CallLog* mLog;
};

class EchoSource : public EchoModule<AVSource> {
public:
    EchoSource(CallLog* log, int id) : EchoModule<AVSource>(log, id, 0, 800, nullptr) {}
};

class EchoBasePlayer : public EchoModule<com::xq::zvm::player::AVPlayer> {
public:
    explicit EchoBasePlayer(CallLog* log) : EchoModule<com::xq::zvm::player::AVPlayer>(log, 800, nullptr) {}
    // Differs from the 4321 of the fake player's getCurrentPosition_l(), so a test can see which
    // of the two answered.
    int getCurrentPosition() override { return 1234; }
    bool isPause() override { return false; }
};

class EchoAudioOutlet : public EchoModule<com::xq::zvm::player::AudioOutlet> {
public:
    explicit EchoAudioOutlet(CallLog* log)
        : EchoModule<com::xq::zvm::player::AudioOutlet>(log, 700, nullptr,
                                                        com::xq::yqbkit::RefPtr<com::xq::zvm::AVOptionStore>(), nullptr) {}
    // Formats by itself because fmt() takes no floats: 0.5 and 1 give "volume 0.5 1.0". The entry
    // goes to this outlet's own log, not to the one shared by the modules, so tests must look in
    // recorded.
    void setVolume(float left, float right) override {
        char buf[64];
        std::snprintf(buf, sizeof(buf), "volume %.1f %.1f", left, right);
        recorded.add(buf);
    }
    CallLog recorded;
};

class EchoVideoOutlet : public EchoModule<com::xq::zvm::player::AVOutlet> {
public:
    explicit EchoVideoOutlet(CallLog* log)
        : EchoModule<com::xq::zvm::player::AVOutlet>(log, 101, 6, 700, nullptr,
                                                     com::xq::yqbkit::RefPtr<com::xq::zvm::AVOptionStore>()) {}
    int process() override { return 0; }
};

// The notification wrapper; each client notification is recorded as
// "n<code>,<value1>,<value2>".
class TestOsWrapper : public AVOsWrapper {
public:
    TestOsWrapper() {
        // The callback is a static function without an object, so the context set here is its only
        // way back to this wrapper's notes.
        setClientContext(this);
        setNotifyCallback(&onNotify);
    }
    int getIntValue(int, int defaultValue) const override { return defaultValue; }
    int getStrong(int, Strong<com::xq::zvm::BaseRef>&) const override { return -1; }
    void tls_register() const override {}

    CallLog notes;

private:
    static void onNotify(RefPtr<AVOsWrapper>& wrapper, int what, int value1, int value2, const char*) {
        // The cast holds only while the context is the TestOsWrapper set in the constructor. The
        // text argument is dropped; only the three numbers are logged.
        static_cast<TestOsWrapper*>(wrapper->clientContext())->notes.add(fmt("n%d,%d,%d", what, value1, value2));
    }
};

// The player with the operations of the pipeline-assembly, value-accessor,
// seek and playback-state code replaced by recorders (tests of those use
// PlaybackFakes.h); the lifecycle handlers are the player's own. Module helpers attach fakes as the pipeline assembly would
// (holder + receiver list).
class FakePlayerBase : public DADuvuda {
public:
    FakePlayerBase(const RefPtr<AVOsWrapper>& wrapper, const RefPtr<com::xq::zvm::AVConfig>& config)
        : DADuvuda(nullptr, wrapper, "fake", config, RefPtr<com::xq::zvm::StrConfig>()) {}

    CallLog log;

    // ---- pipeline helpers ----
    void attach(Strong<AVSource>& slot, AVSource* module) {
        // Fills both places where the player keeps a module: the slot and the receiver list. No
        // lock is taken, so attach modules before other threads use the pipeline.
        slot.reset(module);
        mReceivers.push_back(module);
    }
    void attachFormater(AVSource* m) { attach(mFormater, m); }
    // The index is not checked and must be within mDecoders.
    void attachDecoder(int index, AVSource* m) { attach(mDecoders[index], m); }
    void attachAudioGraph(AVSource* m) { attach(mAudioGraph, m); }
    void attachSubFormater(AVSource* m) { attach(mSubFormater, m); }
    void attachMaskFormater(AVSource* m) { attach(mMaskFormater, m); }
    void attachBasePlayer(com::xq::zvm::player::AVPlayer* p) {
        mPlayer.reset(p);
        mReceivers.push_back(p);
    }
    void attachAudioOutlet(com::xq::zvm::player::AudioOutlet* o) {
        mAudioOutlet.reset(o);
        mReceivers.push_back(o);
    }
    void attachVideoOutlet(com::xq::zvm::player::AVOutlet* o) {
        mVideoOutlet.reset(o);
        mReceivers.push_back(o);
    }
    void addSubtitleInfo(std::string text) {
        com::xq::yqbkit::ScopedLock lock(mSubInfoMutex);
        mSubInfos.push_back(std::move(text));
    }
    // Lets a test hold the pipeline lock itself. While it does, tearDown() waits, so the same
    // thread must not close the player then.
    com::xq::yqbkit::SharedMutex& pipelineLock() { return mSharedMutex; }
    // What the wrapper's close does to the pipeline: under the exclusive
    // lock, empty the receiver list and release every module.
    void tearDown() {
        // The exclusive lock keeps out readers during the whole teardown. The list is emptied
        // first, so it never refers to a module whose slot has already been dropped.
        mSharedMutex.lock();
        mReceivers.clear();
        mVideoOutlet.drop();
        mAudioOutlet.drop();
        mAudioGraph.drop();
        mMaskFormater.drop();
        mSubFormater.drop();
        for (auto& d : mDecoders) d.drop();
        mFormater.drop();
        mPlayer.drop();
        mSharedMutex.unlock();
    }
    // Blocks the next operation 19 until release() (the looper stays busy).
    void holdNextRadioMode() {
        // The order of use is: hold, post the operation, waitHeld(), do the test's work,
        // release(). mEntered is cleared because an earlier call that was not held has also set
        // it, and waitHeld() would then return too soon.
        std::lock_guard<std::mutex> lock(mHoldMutex);
        mHold = true;
        mEntered = false;
    }
    // Blocks until setRadioMode() has been entered, and without a time limit, so the operation
    // must already be on its way.
    void waitHeld() {
        std::unique_lock<std::mutex> lock(mHoldMutex);
        mHoldCond.wait(lock, [this] { return mEntered; });
    }
    // The looper is inside the held operation 19.
    bool isHeld() {
        // Both flags are needed: mEntered stays true after the release, and mHold is true before
        // the looper arrives.
        std::lock_guard<std::mutex> lock(mHoldMutex);
        return mHold && mEntered;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mHoldMutex);
        mHold = false;
        // Waiters in both directions share this one condition variable, so all are woken and each
        // checks its own predicate.
        mHoldCond.notify_all();
    }

    // Operation 99 is a marker for tests: counted, not recorded.
    static constexpr int kOpMarker = 99;
    // Atomic because the handler and the test that reads it may run on different threads.
    std::atomic<int> markers{0};
    int handleOperations(const AVMessage& msg) override {
        if (msg.code == kOpMarker) {
            markers.fetch_add(1);
            return 0;
        }
        // Everything but the marker takes the player's real dispatch, which then ends in the
        // recorders below.
        return DADuvuda::handleOperations(msg);
    }

    // ---- AVSetting / wrapper ----
    int settingPlayerFail(int what, int extra) override { return rec(fmt("fail %d %d", what, extra)); }
    int settingInputer() override { return rec("settingInputer"); }
    int settingDefaultCodecs() override { return rec("settingDefaultCodecs"); }
    int open() override { return rec("open"); }
    int wraperStart() override { return rec("wraperStart"); }
    int wraperFastStop(bool fast) override { return rec(fmt("wraperFastStop %d", fast ? 1 : 0)); }
    void wraperStop() override { rec("wraperStop"); }
    void wraperClose() override {
        // Recorded before the teardown, so the entry is in the log even while tearDown() still
        // waits for the pipeline lock. The state goes to 0 only after the modules are released.
        rec("wraperClose");
        tearDown();
        setState(0);
    }
    int wraperPause() override { return rec("wraperPause"); }
    int wraperResume() override { return rec("wraperResume"); }
    int handleMessage(const AVMessage& msg) override {
        rec(fmt("handle %d/%d/%d", msg.what, msg.sourceId, msg.targetId));
        // Notification messages still go on to onNotifyInfo() with their code and parameter; the
        // second value is fixed at 0 and the text at null.
        if (msg.what == com::xq::zvm::kMsgIsNotify) onNotifyInfo(msg.code, msg.parameter, 0, nullptr);
        return 0;
    }
    int handleNotifyInfo(const AVMessage&) override { return rec("handleNotifyInfo"); }
    int handleSeekCompleted(int) override { return rec("handleSeekCompleted"); }
    int handleNextPlayCompleted(int) override { return rec("handleNextPlayCompleted"); }
    int handlePlayEnd(const AVMessage&) override { return rec("handlePlayEnd"); }
    int handleLoopEnd(const AVMessage&) override { return rec("handleLoopEnd"); }
    int handleVideoSizeChange(const AVMessage&) override { return rec("handleVideoSizeChange"); }
    int handleSeiNeedToNotify(const AVMessage&) override { return rec("handleSeiNeedToNotify"); }
    int performFrameWillRenderCallback(AVBuffer*, std::string&) override { return rec("frameWillRender"); }
    // The three seek overloads leave different entries, "seek1", "seek3" and "seek" followed by
    // four numbers, so a test can tell which one was chosen.
    int seek(int) override { return rec("seek1"); }
    int seek(int, int, SeekMode) override { return rec("seek3"); }
    int switchStream(int bitrate, int type, int cache, int info) override {
        return rec(fmt("switchStream %d %d %d %d", bitrate, type, cache, info));
    }
    int reset() override { return rec("reset"); }
    // Logs the query and answers false, since rec() returns 0.
    bool isPlayEnd() override { return rec("isPlayEnd") != 0; }
    int setUrl(const char*) override { return rec("setUrl"); }

    // ---- value accessors and lifecycle ----
    int setValue(int key, const void*, unsigned long) override { return rec(fmt("setValue %d", key)); }
    // Only the key is recorded; the value does not appear in the log.
    int setInt64Value(int key, unsigned long long) override { return rec(fmt("setInt64Value %d", key)); }
    int getValue(int, void*, unsigned long) const override { return -1; }
    long getPtrValue(int) const override { return 0; }
    char* getStringValue_l(int) override { return nullptr; }
    int getMetricInt(int, int defaultValue) override { return defaultValue; }
    int seek(long long seekId, long long position, int loopEnd, SeekMode mode) override {
        // Id and position are narrowed to int for fmt(), so tests should use values that fit. Id
        // 7, position 1500 and loopEnd 0 give "seek 7 1500 0" and then the mode's number.
        return rec(fmt("seek %d %d %d %d", static_cast<int>(seekId), static_cast<int>(position), loopEnd,
                       static_cast<int>(mode)));
    }
    void closeAsyncCodec() override { rec("closeAsyncCodec"); }
    void setAsyncCodecWindow() override { rec("setAsyncCodecWindow"); }
    int setRadioMode(int on) override {
        // Announces the entry first, then waits until mHold is false; with no hold set it passes
        // straight through. The wait gives up the mutex, which is what lets waitHeld(), isHeld()
        // and release() run meanwhile. The call is recorded only after the release, so its absence
        // from the log shows that the operation is still held.
        std::unique_lock<std::mutex> lock(mHoldMutex);
        mEntered = true;
        mHoldCond.notify_all();
        mHoldCond.wait(lock, [this] { return !mHold; });
        lock.unlock();
        return rec(fmt("setRadioMode %d", on));
    }
    bool isRadioMode(int) const override { return false; }
    int setPlaySpeed(const void*, unsigned long size) override {
        return rec(fmt("setPlaySpeed %d", static_cast<int>(size)));
    }
    int setSubtitlePath(const void* text) override {
        // Null is spelled out because building a std::string from a null pointer is undefined.
        // Other input must be zero-terminated.
        return rec("setSubtitlePath " + std::string(text != nullptr ? static_cast<const char*>(text) : "(null)"));
    }
    int setAddtionSubtitleInfo(const void* text) override {
        return rec("setAddtionSubtitleInfo " +
                   std::string(text != nullptr ? static_cast<const char*>(text) : "(null)"));
    }
    const char* getSeekTimeCostInfo() override { return "seek cost"; }
    int getCurrentPosition_l() override { return 4321; }
    // The key is part of the answer, so key 140 gives 9140 and a test can check both the route and
    // the key. getInt64ValueSpecific() does the same from 90000.
    int getColorInfo(int key, int) const override { return 9000 + key; }
    int getDataSpaceInfo(int, int) const override { return 9142; }
    long long getInt64ValueSpecific(int key, long long) const override { return 90000 + key; }
    int setNetworkAdaptParams(int key, int value) override { return rec(fmt("adapt %d %d", key, value)); }
    int setCapturing(int v) override { return rec(fmt("capturing %d", v)); }
    int setAudioTrackSessionId(int v) override { return rec(fmt("session %d", v)); }
    int switchSubtitle_l(int v) override { return rec(fmt("switchSubtitle %d", v)); }
    int setDynamicThreadPriority(int v) override { return rec(fmt("priority %d", v)); }
    int setAudioVolumeFadeMode(int v) override { return rec(fmt("fade %d", v)); }
    int setUseMachTime(int v) override { return rec(fmt("machTime %d", v)); }
    int setPlayerZVApEffectType(int v) override { return rec(fmt("effect %d", v)); }
    int setOptimizeLivePtsRollback(int v) override { return rec(fmt("rollback %d", v)); }
    int setBufferingEndMilliseconds(int v) override { return rec(fmt("bufferingEnd %d", v)); }
    int resetCmafReqSeqNo(int k, int v) override { return rec(fmt("cmaf %d %d", k, v)); }
    int setAudioStreamType(int v) override { return rec(fmt("streamType %d", v)); }
    int setPlayType(int v) override { return rec(fmt("playType %d", v)); }
    int setPositionUpdateInterval(int v) override { return rec(fmt("interval %d", v)); }

protected:
    // Returning 0 lets an override record and report success in one expression. It is not const,
    // so the const getters above answer without leaving an entry.
    int rec(std::string call) {
        log.add(std::move(call));
        return 0;
    }

private:
    std::mutex mHoldMutex;
    std::condition_variable mHoldCond;
    // Both flags are read and written only under mHoldMutex.
    bool mHold = false;
    bool mEntered = false;
};

// FakePlayerBase with the lifecycle handlers replaced by recorders too.
class FakePlayer : public FakePlayerBase {
public:
    FakePlayer(const RefPtr<AVOsWrapper>& wrapper, const RefPtr<com::xq::zvm::AVConfig>& config)
        : FakePlayerBase(wrapper, config) {}

    // With this class a test sees just "prepare" or "start" when the dispatch picks a handler.
    // With FakePlayerBase the real handler runs and what shows up is the calls it makes, such as
    // "wraperStart".
    int prepare() override { return rec("prepare"); }
    int start() override { return rec("start"); }
    void stop() override { rec("stop"); }
    // The flag is not recorded here, unlike in wraperFastStop().
    int fastStop(bool) override { return rec("fastStop"); }
    int pause() override { return rec("pause"); }
    int resume() override { return rec("resume"); }
    // Does the same teardown as wraperClose() but logs "close", and no "wraperClose" entry
    // follows, because the real close() is not run.
    void close() override {
        rec("close");
        tearDown();
        setState(0);
    }
    // Only the message's parameter is recorded, not whatever else it carries.
    int setVideoWindow(const AVMessage& msg) override { return rec(fmt("setVideoWindow %d", msg.parameter)); }
    void precisePause(int stream) override { rec(fmt("precisePause %d", stream)); }
    void onCapturerCompleted(int kind, int bit) override { rec(fmt("capture %d %d", kind, bit)); }
};

} // namespace zvtest
