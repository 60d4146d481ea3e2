#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "../core/TestUtil.h"
#include "DADuvudaFakes.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVLooper.h"
#include "core/zvm/FFioCallback.h"

namespace zvtest {

// A module that answers the keys a test puts into it and records what it is
// told: "set<key>=<value>", "value<key>:<size>" and, for control buffers,
// "c<code>" followed by " <key>=<value>" for each of a few argument keys the
// buffer carries. Values are put before the module is shared.
template <class Base>
class KeyedModule : public Base {
public:
    // The log is borrowed and must outlive the module; the remaining arguments go unchanged to the
    // constructor of Base.
    template <class... Args>
    explicit KeyedModule(CallLog* log, Args&&... args) : Base(std::forward<Args>(args)...), mLog(log) {}

    // These maps have no lock, so filling them while the player's threads read them would be a
    // data race.
    std::map<int, int> ints;
    std::map<int, long long> int64s;
    std::map<int, long> ptrs;
    std::map<int, com::xq::zvm::Strong<com::xq::zvm::RefStr>> texts;
    int setValueResult = 7;

    int getIntValue(int key, int defaultValue) const override {
        // Forwarding marks aside, as the modules read keys.
        auto it = ints.find(key & ~(com::xq::zvm::kForwardStop | 7 * com::xq::zvm::kForwardHop));
        return it == ints.end() ? defaultValue : it->second;
    }
    // A negative entry comes out as its unsigned wrap, -1 as 2^64 - 1, and turns back into -1 when
    // the caller casts it to a signed type.
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override {
        auto it = int64s.find(key);
        return it == int64s.end() ? defaultValue : static_cast<unsigned long long>(it->second);
    }
    long getPtrValue(int key) const override {
        auto it = ptrs.find(key);
        // A missing key and a stored 0 give the same answer.
        return it == ptrs.end() ? 0 : it->second;
    }
    int getStrong(int key, com::xq::zvm::Strong<com::xq::zvm::BaseRef>& out) const override {
        auto it = texts.find(key);
        // Leaves `out` as it was when the key is missing, so the caller has to look at the result
        // first.
        if (it == texts.end()) return -1;
        out.reset(it->second);
        return 0;
    }
    int setIntValue(int key, int value) override {
        // Only recorded: `ints` does not change, so a later getIntValue(key) still gives what the
        // test put there. With a sourceId() of 402, setting key 109 to 1 gives "402.set109=1".
        mLog->add(tag() + "set" + std::to_string(key) + "=" + std::to_string(value));
        return 0;
    }
    // Logs the size but not the bytes, and returns setValueResult, so a test can choose what the
    // caller gets back.
    int setValue(int key, const void*, unsigned long size) override {
        mLog->add(tag() + "value" + std::to_string(key) + ":" + std::to_string(size));
        return setValueResult;
    }
    int write(com::xq::zvm::AVBuffer* buffer) override {
        std::string line = tag() + "c" + std::to_string(buffer->getIntValue(98, -1));
        // The fixed order makes the line predictable whatever order the arguments were put in;
        // code 5 with 931=1 and 109=3 gives "c5 109=3 931=1" after the tag. INT_MIN stands for a
        // missing key, so an argument with exactly that value is left out.
        for (int key : {109, 138, 289, 931, 1200}) {
            const int v = buffer->getIntValue(key, INT_MIN);
            if (v != INT_MIN) line += " " + std::to_string(key) + "=" + std::to_string(v);
        }
        mLog->add(line);
        return 0;
    }

private:
    // Puts the source id in front of each entry, so modules sharing a log can be told apart.
    // `this->` is required because Base is a template parameter and its members are not looked up
    // otherwise.
    std::string tag() const { return std::to_string(this->sourceId()) + "."; }
    CallLog* mLog;
};

class KeyedSource : public KeyedModule<com::xq::zvm::AVSource> {
public:
    KeyedSource(CallLog* log, int id) : KeyedModule<com::xq::zvm::AVSource>(log, id, 0, 800, nullptr) {}
};

class KeyedBasePlayer : public KeyedModule<com::xq::zvm::player::AVPlayer> {
public:
    explicit KeyedBasePlayer(CallLog* log) : KeyedModule<com::xq::zvm::player::AVPlayer>(log, 800, nullptr) {}
    int getCurrentPosition() override { return 0; }
    bool isPause() override { return false; }
};

class KeyedAudioOutlet : public KeyedModule<com::xq::zvm::player::AudioOutlet> {
public:
    explicit KeyedAudioOutlet(CallLog* log)
        : KeyedModule<com::xq::zvm::player::AudioOutlet>(log, 700, nullptr,
                                                         com::xq::yqbkit::RefPtr<com::xq::zvm::AVOptionStore>(), nullptr) {}
    void setVolume(float, float) override {}
    float getMaxVolume() override { return maxVolume; }
    // A test can change this to vary what getMaxVolume() reports.
    float maxVolume = 0.75f;
};

class KeyedVideoOutlet : public KeyedModule<com::xq::zvm::player::AVOutlet> {
public:
    explicit KeyedVideoOutlet(CallLog* log)
        : KeyedModule<com::xq::zvm::player::AVOutlet>(log, 101, 6, 700, nullptr,
                                                      com::xq::yqbkit::RefPtr<com::xq::zvm::AVOptionStore>()) {}
    int process() override { return 0; }
    // Differs from the original rate of 30.0 below, so a caller that asks for the wrong one of the
    // two gets a visibly different number.
    float getEstimateFps() override { return 29.5f; }
    float getOriginalFps() override { return 30.0f; }
};

// The player with its own value accessors and host callbacks (the fake's
// recorders put aside); operations of other code stay recorded. Notify
// messages the looper handles are recorded as "<code>/<parameter>:<text>".
class AccessorPlayer : public FakePlayer {
public:
    using FakePlayer::FakePlayer;

    // The qualified name calls DADuvuda's own version and passes over FakePlayer's. A plain
    // setValue(...) would dispatch back to this override and recurse without end; the same goes
    // for the forwarders below.
    int setValue(int key, const void* data, unsigned long size) override {
        return DADuvuda::setValue(key, data, size);
    }
    int setInt64Value(int key, unsigned long long value) override { return DADuvuda::setInt64Value(key, value); }
    int getValue(int key, void* out, unsigned long size) const override {
        return DADuvuda::getValue(key, out, size);
    }
    long getPtrValue(int key) const override { return DADuvuda::getPtrValue(key); }
    char* getStringValue_l(int key) override { return DADuvuda::getStringValue_l(key); }
    int getMetricInt(int key, int defaultValue) override { return DADuvuda::getMetricInt(key, defaultValue); }
    int getColorInfo(int key, int defaultValue) const override { return DADuvuda::getColorInfo(key, defaultValue); }
    int getDataSpaceInfo(int unused, int defaultValue) const override {
        return DADuvuda::getDataSpaceInfo(unused, defaultValue);
    }
    long long getInt64ValueSpecific(int key, long long defaultValue) const override {
        return DADuvuda::getInt64ValueSpecific(key, defaultValue);
    }
    int setNetworkAdaptParams(int key, int value) override { return DADuvuda::setNetworkAdaptParams(key, value); }
    int setCapturing(int v) override { return DADuvuda::setCapturing(v); }
    int setAudioTrackSessionId(int v) override { return DADuvuda::setAudioTrackSessionId(v); }
    int setDynamicThreadPriority(int v) override { return DADuvuda::setDynamicThreadPriority(v); }
    int setAudioVolumeFadeMode(int v) override { return DADuvuda::setAudioVolumeFadeMode(v); }
    int setUseMachTime(int v) override { return DADuvuda::setUseMachTime(v); }
    int setPlayerZVApEffectType(int v) override { return DADuvuda::setPlayerZVApEffectType(v); }
    int setOptimizeLivePtsRollback(int v) override { return DADuvuda::setOptimizeLivePtsRollback(v); }
    int setBufferingEndMilliseconds(int v) override { return DADuvuda::setBufferingEndMilliseconds(v); }
    int resetCmafReqSeqNo(int k, int v) override { return DADuvuda::resetCmafReqSeqNo(k, v); }
    int setAudioStreamType(int v) override { return DADuvuda::setAudioStreamType(v); }
    int setPlayType(int v) override { return DADuvuda::setPlayType(v); }
    int setPositionUpdateInterval(int v) override { return DADuvuda::setPositionUpdateInterval(v); }
    int performFrameWillRenderCallback(AVBuffer* buffer, std::string& text) override {
        return DADuvuda::performFrameWillRenderCallback(buffer, text);
    }

    CallLog notifies;
    // Records the notify first and then hands every message on, so the normal handling still takes
    // place.
    int handleMessage(const AVMessage& msg) override {
        if (msg.what == com::xq::zvm::kMsgIsNotify) {
            std::string text;
            if (msg.object != nullptr && msg.object->getData() != nullptr) {
                // Built from pointer and size, as the data need not end in a zero byte. A message
                // without an object or data gives an empty text, for instance "5/0:".
                text.assign(reinterpret_cast<const char*>(msg.object->getData()), msg.object->getSize());
            }
            notifies.add(std::to_string(msg.code) + "/" + std::to_string(msg.parameter) + ":" + text);
        }
        return FakePlayer::handleMessage(msg);
    }

    // Sets just the flag, without running any part of a close, so a test can look at this state by
    // itself.
    void setWillClose(bool on) { mIsWillClosed.store(on); }
    int captureBits() const { return mCaptureBits.load(); }
    int captureValue() const { return mCaptureValue.load(); }
    // The reference points into the player and must not be used after the player is gone.
    com::xq::zvm::AVMetrics& metrics() { return *mMetrics; }
    com::xq::zvm::player::DADuvudaConfig& values() { return panel()->values(); }
};

// A player on its looper with the context record the FFmpeg layer's events
// carry (wrapper first), modules attached on request. The player is open
// until close() and destroyed with the rig.
struct Rig {
    explicit Rig(std::initializer_list<std::pair<int, int>> config = {}) {
        cfg = RefPtr<com::xq::zvm::AVConfig>::makeNew();
        // The values go in before the player is constructed with this config, so its constructor
        // can already see them.
        for (const auto& kv : config) cfg->setIntValue(kv.first, kv.second);
        wrapper = RefPtr<TestOsWrapper>::makeNew();
        // The rig keeps the reference that comes with `new`; the last line of the destructor gives
        // it back.
        p = new AccessorPlayer(RefPtr<AVOsWrapper>(wrapper), cfg);
        p->setState(com::xq::zvm::utils::AVState::kOpened);
        wrapper->playerBox().reset(static_cast<com::xq::zvm::AVBaseClass*>(p));
        // A plain pointer; the rig's own `wrapper` member keeps the object alive for as long as
        // `io` can be used.
        io.wrapper = wrapper.get();
        io.callback = nullptr;
    }
    ~Rig() {
        close();
        AVMessage quit = AVMessage::quit();
        p->playerHandler()->postMessage(quit, com::xq::zvm::AVLooper::kPostExit);
        quit.release();
        // Waits until only the rig's reference is left, which means that the looper and the
        // wrapper have let go. The decRef below then destroys the player on this thread.
        EXPECT_TRUE(waitUntil([&] { return p->refCount() == 1; }));
        p->decRef();
    }
    // What the client's close does: the player is closed, the modules go,
    // the player leaves the wrapper.
    void close() {
        // A test may call close() early and the destructor calls it again, so each step here has
        // to stand a second run.
        p->setState(com::xq::zvm::utils::AVState::kClosed);
        p->tearDown();
        wrapper->playerBox().reset(static_cast<com::xq::zvm::AVBaseClass*>(nullptr));
    }
    // The address of `io` as an integer, valid only while this rig exists at the same place; a
    // copied rig would have another one.
    intptr_t opaque() { return reinterpret_cast<intptr_t>(&io); }

    // Like the other attach helpers, it returns a borrowed pointer for filling in answers, which
    // must not be used after close().
    KeyedSource* formater() {
        auto* m = new KeyedSource(&modules, 402);
        p->attachFormater(m);
        return m;
    }
    KeyedSource* decoder(int index) {
        // Index 0 gets id 2 and every other index 203, so the log prefixes "2." and "203." show
        // which decoder was reached.
        auto* m = new KeyedSource(&modules, index == 0 ? 2 : 203);
        p->attachDecoder(index, m);
        return m;
    }
    KeyedSource* audioGraph() {
        auto* m = new KeyedSource(&modules, 202);
        p->attachAudioGraph(m);
        return m;
    }
    KeyedBasePlayer* basePlayer() {
        auto* m = new KeyedBasePlayer(&modules);
        p->attachBasePlayer(m);
        return m;
    }
    KeyedAudioOutlet* audioOutlet() {
        auto* m = new KeyedAudioOutlet(&modules);
        p->attachAudioOutlet(m);
        return m;
    }
    KeyedVideoOutlet* videoOutlet() {
        auto* m = new KeyedVideoOutlet(&modules);
        p->attachVideoOutlet(m);
        return m;
    }

    // Shared by all modules attached through the helpers, so one log shows the order of calls
    // across them. The destructor body lets go of the player before any member is destroyed, so
    // the log is still there for calls made while closing.
    CallLog modules;
    RefPtr<com::xq::zvm::AVConfig> cfg;
    RefPtr<TestOsWrapper> wrapper;
    AccessorPlayer* p = nullptr;
    com::xq::zvm::IoOpaque io{};
};

} // namespace zvtest
