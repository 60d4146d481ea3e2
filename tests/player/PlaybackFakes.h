#pragma once

// A player whose seek, playback-state and client code is the player's own,
// over modules that record what reaches them. Shared by the playback and
// client tests.

#include <atomic>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../core/TestUtil.h"
#include "ClockFakes.h"
#include "DADuvudaFakes.h"
#include "core/zvm/AVMessageIds.h"
#include "player/AVInteractionContainer.h"
#include "player/DADuvuda.h"

namespace zvtest {

using com::xq::zvm::AVConfig;
using com::xq::zvm::AVLooper;
using com::xq::zvm::player::AudioOutlet;
using com::xq::zvm::player::AVOutlet;
using com::xq::zvm::player::AVPlayer;

// A module that records the buffers written to it and the values set on
// it, and answers the values a test gives it (any other key: the caller's
// default). A buffer is recorded as "<id>:t<type> c<code>" followed by the
// watched keys it carries (" key=value"; reals with one decimal).
template <class Base>
class ProbeModule : public Base {
public:
    template <class... Args>
    explicit ProbeModule(Args&&... args) : Base(std::forward<Args>(args)...) {}

    void answerInt(int key, int value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mInts[key] = value;
    }
    void answerInt64(int key, long long value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mInt64s[key] = value;
    }

    int getIntValue(int key, int defaultValue) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mInts.find(key);
        return it != mInts.end() ? it->second : defaultValue;
    }
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mInt64s.find(key);
        return it != mInt64s.end() ? static_cast<unsigned long long>(it->second) : defaultValue;
    }
    int setIntValue(int key, int value) override {
        log.add(fmt("%d:set%d=%d", this->sourceId(), key, value));
        return 0;
    }
    int setValue(int key, const void* data, unsigned long size) override {
        log.add(fmt("%d:value%d=", this->sourceId(), key) + std::string(static_cast<const char*>(data), size));
        return 0;
    }
    int write(com::xq::zvm::AVBuffer* buffer) override {
        std::string text = fmt("%d:t%d c%d", this->sourceId(), buffer->bufType(), buffer->getIntValue(98, -1));
        static const int kInts[] = {100, 109, 113, 122, 123, 124, 360};
        for (int key : kInts) {
            const int value = buffer->getIntValue(key, INT_MIN);
            if (value != INT_MIN) text += fmt(" %d=%d", key, value);
        }
        static const int kReals[] = {208, 209, 262};
        for (int key : kReals) {
            float real;
            if (buffer->getValue(key, &real, sizeof(real)) == 0) {
                char part[48];
                std::snprintf(part, sizeof(part), " %d=%.1f", key, static_cast<double>(real));
                text += part;
            }
        }
        log.add(text);
        return 0;
    }

    CallLog log;

private:
    mutable std::mutex mMutex;
    std::map<int, int> mInts;
    std::map<int, long long> mInt64s;
};

class ProbeSource : public ProbeModule<com::xq::zvm::AVSource> {
public:
    explicit ProbeSource(int id) : ProbeModule<com::xq::zvm::AVSource>(id, 0, 800, nullptr) {}
};

class ProbeBasePlayer : public ProbeModule<AVPlayer> {
public:
    ProbeBasePlayer() : ProbeModule<AVPlayer>(800, nullptr) {}
    int getCurrentPosition() override { return position.load(); }
    bool isPause() override { return false; }
    std::atomic<int> position{0};
};

class ProbeAudioOutlet : public ProbeModule<AudioOutlet> {
public:
    ProbeAudioOutlet()
        : ProbeModule<AudioOutlet>(700, nullptr, com::xq::yqbkit::RefPtr<com::xq::zvm::AVOptionStore>(), nullptr) {}
    void setVolume(float left, float right) override {
        char text[64];
        std::snprintf(text, sizeof(text), "volume %.1f %.1f", static_cast<double>(left), static_cast<double>(right));
        log.add(text);
    }
    void headsetStateChanged() override { log.add("headset"); }
};

class ProbeVideoOutlet : public ProbeModule<AVOutlet> {
public:
    ProbeVideoOutlet()
        : ProbeModule<AVOutlet>(101, 6, 700, nullptr, com::xq::yqbkit::RefPtr<com::xq::zvm::AVOptionStore>()) {}
    int process() override { return 0; }
};

// A main clock whose time, pending seek target and "has a time" flag a test
// sets.
class SetClock : public NullClock {
public:
    void set(bool hasTime, long long timestamp, long long pendingSeek) {
        mHasTimestamp.store(hasTime);
        mTime.store(timestamp);
        mPending.store(pendingSeek);
    }
    long long getTimestamp() const override { return mTime.load(); }
    long long getInt64Value(int key, long long defaultValue) override {
        return key == 46001 ? mPending.load() : defaultValue;
    }

private:
    std::atomic<long long> mTime{0};
    std::atomic<long long> mPending{-1};
};

// The player with the pipeline's own work replaced: the wrapper's seek and
// stream switch are recorded (a seek stays in flight until the test
// completes it), closing tears the attached modules down, and the looper
// handlers of prepare, start, pause and resume only record. Everything of
// the seek, playback-state, value and client code is the player's own.
class PlaybackPlayer : public com::xq::zvm::player::DADuvuda {
public:
    PlaybackPlayer(void* app, const RefPtr<AVOsWrapper>& wrapper, const RefPtr<AVConfig>& config)
        : DADuvuda(app, wrapper, "playback", config, RefPtr<com::xq::zvm::StrConfig>()) {}

    CallLog log;

private:
    template <class Slot, class M>
    M* hold(Strong<Slot>& slot, M* module) {
        slot.reset(static_cast<Slot*>(module));
        mReceivers.push_back(module);
        return module;
    }

public:
    // ---- pipeline: modules held and listed as the assembly holds them ----
    ProbeSource* attachFormater() { return hold(mFormater, new ProbeSource(402)); }
    ProbeSource* attachDecoder(int index) { return hold(mDecoders[index], new ProbeSource(index == 0 ? 2 : 203)); }
    ProbeSource* attachAudioGraph() { return hold(mAudioGraph, new ProbeSource(202)); }
    ProbeSource* attachSubFormater() { return hold(mSubFormater, new ProbeSource(1400)); }
    ProbeBasePlayer* attachBasePlayer() { return hold(mPlayer, new ProbeBasePlayer); }
    ProbeAudioOutlet* attachAudioOutlet() { return hold(mAudioOutlet, new ProbeAudioOutlet); }
    ProbeVideoOutlet* attachVideoOutlet() { return hold(mVideoOutlet, new ProbeVideoOutlet); }
    // Any module as the reader stage.
    void attachFormaterModule(com::xq::zvm::AVSource* module) { hold(mFormater, module); }
    void setDuration(int ms) { mMetrics->value10000.store(ms); }
    void setMainClock(const RefPtr<com::xq::zvm::player::AVClock>& clock) {
        mPanel->container().setClock(com::xq::zvm::player::AVInteractionContainer::kMainClock, clock);
    }
    void setClockPosition(bool on) { mInaccRateSeek.store(on); }
    com::xq::yqbkit::SharedMutex& pipelineLock() { return mSharedMutex; }
    std::string subtitleList() const { return subtitlePath(); }
    bool closing() const { return mIsWillClosed.load(); }

    // Operation 99 marks a point in the queue for sync().
    static constexpr int kOpMarker = 99;
    std::atomic<int> markers{0};
    int handleOperations(const com::xq::zvm::AVMessage& msg) override {
        if (msg.code == kOpMarker) {
            markers.fetch_add(1);
            return 0;
        }
        return DADuvuda::handleOperations(msg);
    }

    // ---- the pipeline's own work, recorded ----
    int seek(int msec, int seekLoopEnd, SeekMode mode) override {
        log.add(fmt("wseek %d %d %d", msec, seekLoopEnd, static_cast<int>(mode)));
        return 0;
    }
    using DADuvuda::seek;
    int switchStream(int bitrate, int type, int cache, int info) override {
        log.add(fmt("switchStream %d %d %d %d", bitrate, type, cache, info));
        return 0;
    }
    void wraperClose() override {
        log.add("wraperClose");
        mSharedMutex.lock();
        mReceivers.clear();
        mVideoOutlet.drop();
        mAudioOutlet.drop();
        mAudioGraph.drop();
        mSubFormater.drop();
        for (auto& d : mDecoders) d.drop();
        mFormater.drop();
        mPlayer.drop();
        mSharedMutex.unlock();
        setState(0);
    }
    int prepare() override {
        log.add("prepare");
        return 0;
    }
    int start() override {
        log.add("start");
        return 0;
    }
    int pause() override {
        log.add("pause");
        return 0;
    }
    int resume() override {
        log.add("resume");
        return 0;
    }
};

// A playback player on its own looper with a recording wrapper. The
// destructor ends the loop and drops the creator's reference.
struct PlaybackFixture {
    explicit PlaybackFixture(std::initializer_list<std::pair<int, int>> config = {}) {
        cfg = RefPtr<AVConfig>::makeNew();
        for (const auto& kv : config) cfg->setIntValue(kv.first, kv.second);
        wrapper = RefPtr<TestOsWrapper>::makeNew();
        player = new PlaybackPlayer(nullptr, RefPtr<AVOsWrapper>(wrapper), cfg);
    }
    ~PlaybackFixture() {
        player->setState(0);
        if (player->looper() != nullptr && player->looper()->isOpen()) {
            AVMessage quit = AVMessage::quit();
            player->playerHandler()->postMessage(quit, AVLooper::kPostExit);
            quit.release();
            waitUntil([&] { return player->refCount() == 1; });
        }
        player->decRef();
    }
    // Returns once the looper handled everything queued before, and what those
    // messages posted in turn (a seek completion posts the waiting seek: it may
    // land behind a first marker posted meanwhile, never behind a second one).
    void sync() {
        for (int round = 0; round < 2; ++round) {
            const int before = player->markers.load();
            AVMessage msg(com::xq::zvm::kMsgIsLoopBack, 800, 800, PlaybackPlayer::kOpMarker, 0);
            player->playerHandler()->postMessage(msg, 0);
            msg.release();
            EXPECT_TRUE(waitUntil([&] { return player->markers.load() > before; }));
        }
    }
    // A module report to the player, as the reader stage posts them.
    void report(int what, int code, int parameter = 0) {
        AVMessage msg(what, 402, 800, code, parameter);
        msg.lifeId = player->playerLifeId();
        player->playerHandler()->postMessage(msg, 0);
        msg.release();
    }
    // Operation 4 with its payload, as seek_l posts it.
    void postSeek(int seekId, int msec, int loopEnd, int mode) {
        AVMessage msg(com::xq::zvm::kMsgIsLoopBack, 800, 800, 4, 0,
                      new com::xq::zvm::AVCtlPack4(1, 217, seekId, 218, msec, 219, loopEnd, 220, mode));
        player->playerHandler()->postMessage(msg, 0);
        msg.release();
    }

    RefPtr<AVConfig> cfg;
    RefPtr<TestOsWrapper> wrapper;
    PlaybackPlayer* player = nullptr;
};

} // namespace zvtest
