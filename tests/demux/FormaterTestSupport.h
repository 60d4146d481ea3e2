#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVClock.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVHandler.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVOptionStore.h"
#include "core/zvm/AVParameter.h"
#include "core/zvm/AVPlayerLink.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVThread2Factory.h"
#include "core/zvm/GcdLooper.h"
#include "core/zvm/Light.h"
#include "core/zvm/LoadControlInterface.h"
#include "core/zvm/PipelineLoaderInterface.h"
#include "core/zvm/TraitObject.h"
#include "player/demux/AVFormater.h"
#include "tests/support/OutletFakes.h"

namespace zvtest {
namespace fmt {

using namespace com::xq::zvm;
using namespace com::xq::zvm::player;
// Named here so that FFmpeg's own AVBuffer, when its headers are included
// too, does not make the name ambiguous.
using com::xq::zvm::AVBuffer;
using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
using YBaseRef = com::xq::yqbkit::BaseRef;

// Waits until pred() holds, polling; false when the (generous) time ran out.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The predicate is tested before the clock, so it runs at least once even with a zero timeout,
    // and a condition that came true during the last sleep still counts. It runs on the caller's
    // thread with no lock held, so it has to do its own locking for shared state.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// One message the formater posted.
struct Posted {
    int what;
    int source;
    int target;
    int code;
    int parameter;
    int lifeId;
    std::string text; // the payload's bytes up to the first zero
};

// A looper that records what is posted to it.
class RecordingLooper : public AVLooper2 {
public:
    int open(int) override { return 0; }
    void close() override {}
    int postMessage_l(const AVMessage& msg, unsigned) override {
        Posted p{msg.what, msg.sourceId, msg.targetId, msg.code, msg.parameter, msg.lifeId, std::string()};
        // The text is copied because the record is kept after the message is gone. strnlen stops
        // at the payload's size, so bytes without a terminator are not read past their end; a
        // 5-byte payload "ab\0cd" is kept as "ab".
        if (msg.object && msg.object->getData()) {
            const auto* data = reinterpret_cast<const char*>(msg.object->getData());
            p.text.assign(data, strnlen(data, msg.object->getSize()));
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mPosted.push_back(p);
        return 0;
    }
    // Fails and records nothing, so posted() shows only what came through postMessage_l().
    int sendMessage_l(const AVMessage&, int) override { return -1; }
    int dispatchMessage(const AVMessage&) override { return 0; }

    // Returns a copy, so a test can walk the list while other threads go on posting.
    std::vector<Posted> posted() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPosted;
    }
    std::vector<Posted> of(int what) const {
        std::vector<Posted> out;
        // posted() takes the mutex and releases it before the loop body runs. This method and
        // has() must not hold mMutex themselves, since a std::mutex cannot be locked twice by one
        // thread.
        for (const Posted& p : posted()) {
            if (p.what == what) out.push_back(p);
        }
        return out;
    }
    bool has(int what, int code) const {
        for (const Posted& p : posted()) {
            if (p.what == what && p.code == code) return true;
        }
        return false;
    }

private:
    mutable std::mutex mMutex;
    std::vector<Posted> mPosted;
};

// A playback clock as the option store hands it out (object 93).
class FakeClock : public AVClock {
public:
    // Time stands still here: the value changes only through seek(), updateTimestamp() or a test
    // storing it directly.
    long long getTimestamp() const override { return timestamp.load(); }
    long long getPlayDuration() const override { return playDuration.load(); }
    long long getDefaultFrameDuration() const override { return 0; }
    void updateDuration(long long) override {}
    void setFrameRate(int, int) override {}
    long long getUpdateTime() const override { return 0; }
    long long getDuration() const override { return 0; }
    void start() override {}
    void pause() override {}
    void resume() override {}
    void stop() override {}
    // Both this and updateTimestamp() move the timestamp, but each leaves its value in a field of
    // its own, so a test can tell which of the two moved the clock. That field is stored first, so
    // a thread that sees the new timestamp sees the record too.
    void seek(long long pts) override {
        seekedTo.store(pts);
        timestamp.store(pts);
    }
    void updateTimestamp(long long ts) override {
        updatedTo.store(ts);
        timestamp.store(ts);
    }
    long long setInt64Value(int key, unsigned long long value) override {
        // Other keys are dropped, yet still answered with 0. The cast brings negative values back:
        // -1 arrives as the largest unsigned value and is stored as -1 again.
        if (key == 46001) target.store(static_cast<long long>(value));
        return 0;
    }

    std::atomic<long long> playDuration{0};
    std::atomic<long long> timestamp{-1};
    std::atomic<long long> seekedTo{-1};  // the last seek
    std::atomic<long long> updatedTo{-1}; // the last updateTimestamp
    // The initial -2 keeps "not written yet" apart from a written -1.
    std::atomic<long long> target{-2};    // the last value 46001
};

// The pipeline loader as the option store hands it out (object 229).
class FakeLoader : public PipelineLoaderInterface {
public:
    void onFormaterPrepared() override { ++formaterPrepared; }
    void onDecoderPrepared(int) override {}
    std::atomic<int> formaterPrepared{0};
};

// Gives the same number of seconds for any slot and lists the slots in the order they were asked
// for, repeats included.
class FixedCacheTrait : public AVCacheSecondsTrait {
public:
    explicit FixedCacheTrait(int seconds) : mSeconds(seconds) {}
    int getCacheSeconds(int slot) override {
        asked.push_back(slot);
        return mSeconds;
    }
    std::vector<int> asked;

private:
    int mSeconds;
};

// Gives the same number of seconds for any track, whatever the other arguments; those are only
// summed into extra, so a sum of 0 fits calls that passed zeros. Because release() does nothing,
// the object can be a plain fixture member whose address goes into the panel under key 368.
class FixedLoadControl : public LoadControlInterface {
public:
    explicit FixedLoadControl(int seconds) : mSeconds(seconds) {}
    int getCacheSeconds(int track, int arg1, int arg2) override {
        tracks.push_back(track);
        extra += arg1 + arg2;
        return mSeconds;
    }
    void release() override {}
    std::vector<int> tracks;
    int extra = 0;

private:
    int mSeconds;
};

// The option store: ints (matched on the low 16 bits plus the slot bits),
// 64-bit values, pointers, the URL, the configuration, metrics, traits, the
// main clock and the pipeline loader. Thread-safe.
class FormaterPanel : public AVOptionStore {
public:
    FormaterPanel()
        : config(RefPtr<AVConfig>::makeNew()), metrics(RefPtr<AVMetrics>::makeNew()),
          traits(RefPtr<FakeTraits>::makeNew()), clock(RefPtr<FakeClock>::makeNew()),
          loader(RefPtr<FakeLoader>::makeNew()) {}

    // Keeps bits 16 to 19 beside the value key, so each slot has its own int: (1 << 16) | 573 is
    // stored apart from plain 573. Bits above those do not take part in the match.
    static int norm(int key) { return valueKey(key) | (key & 0xf0000); }

    void set(int key, int value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mInts[norm(key)] = value;
    }
    int get(int key, int def) const {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = mInts.find(norm(key));
        // An option set to 0 is found and returned as 0; the caller's default serves only for keys
        // that were not set.
        return it == mInts.end() ? def : it->second;
    }
    void setUrl(const std::string& url) {
        std::lock_guard<std::mutex> lock(mMutex);
        mUrl = url;
    }

    int getIntValue(int key, int def) const override { return get(key, def); }
    int setIntValue(int key, int value) override {
        set(key, value);
        return 0;
    }
    unsigned long long getInt64Value(int key, unsigned long long def) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        // Unlike the ints, 64-bit values are looked up without the slot bits, so the slots share
        // one value. The maps are separate as well: a key written through setIntValue() is not
        // found here.
        const auto it = mInt64s.find(valueKey(key));
        return it == mInt64s.end() ? def : static_cast<unsigned long long>(it->second);
    }
    int setInt64Value(int key, unsigned long long value) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mInt64s[valueKey(key)] = static_cast<long long>(value);
        return 0;
    }
    long getPtrValue(int key) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        // Hands out a pointer into mUrl itself, which is used after the lock is released. A later
        // setUrl() may invalidate it, so set the URL before the formater starts. An empty URL is
        // answered like a pointer that was not set.
        if (valueKey(key) == 151) return mUrl.empty() ? 0 : reinterpret_cast<long>(mUrl.c_str());
        const auto it = mPtrs.find(valueKey(key));
        return it == mPtrs.end() ? 0 : it->second;
    }
    void setPtr(int key, long value) {
        std::lock_guard<std::mutex> lock(mMutex);
        // Stored under the key exactly as given, while getPtrValue() searches by valueKey(key), so
        // pass bare keys such as 368 with no slot bits. The panel does not own what the value
        // points to.
        mPtrs[key] = value;
    }
    int setValue(int key, const void* data, unsigned long size) override {
        std::lock_guard<std::mutex> lock(mMutex);
        // Copies exactly size bytes, so zeros inside the data survive and the caller may reuse its
        // buffer. The data pointer must not be null; FormaterHost::setValue() filters that case
        // out before calling here.
        mValues[valueKey(key)] = std::string(static_cast<const char*>(data), size);
        return 0;
    }
    std::string value(int key) const {
        std::lock_guard<std::mutex> lock(mMutex);
        // Takes the bare key, since setValue() stored the bytes under valueKey(key).
        const auto it = mValues.find(key);
        return it == mValues.end() ? std::string() : it->second;
    }
    // Each object is made in the constructor, so the known keys have something to hand out from
    // the start. An unknown key returns -1 and leaves out as it was. No lock is taken, so replace
    // these objects only before the formater runs.
    int getRefDyn(int key, RefDyn<YBaseRef>& out) const override {
        switch (valueKey(key)) {
        case 93:
            if (!clockEnabled) return -1;
            out.reset(RefDyn<FakeClock>(clock.get()));
            return 0;
        case 179: out.reset(RefDyn<AVConfig>(config.get())); return 0;
        case 180: out.reset(RefDyn<AVMetrics>(metrics.get())); return 0;
        case 181: out.reset(RefDyn<ondrix::zvplayer::TraitContainer>(traits.get())); return 0;
        case 229: out.reset(RefDyn<FakeLoader>(loader.get())); return 0;
        default: return -1;
        }
    }

    RefPtr<AVConfig> config;
    RefPtr<AVMetrics> metrics;
    RefPtr<FakeTraits> traits;
    RefPtr<FakeClock> clock;
    RefPtr<FakeLoader> loader;
    // When false, key 93 fails as if the player had no main clock. It is a plain bool, so set it
    // before other threads ask for the clock.
    bool clockEnabled = true;

private:
    mutable std::mutex mMutex;
    std::map<int, int> mInts;
    std::map<int, long long> mInt64s;
    std::map<int, long> mPtrs;
    std::map<int, std::string> mValues;
    std::string mUrl;
};

// The player as the formater sees it (its parent): options from the panel,
// the thread factory, and a state of its own (started unless a test says).
class FormaterHost : public AVSource {
public:
    FormaterHost()
        : AVSource(800, 4, -1, nullptr), panel(RefPtr<FormaterPanel>::makeNew()),
          factory(RefPtr<AVThread2FactoryImpl>::makeNew(this, false, RefPtr<AVThread2Pool>())) {
        setState(3);
    }
    // The factory was built with a pointer to this host, so the host lets go of it first, while
    // the panel is still there to answer lookups.
    ~FormaterHost() override { factory = nullptr; }

    int getIntValue(int key, int def) const override { return panel->getIntValue(key, def); }
    int setIntValue(int key, int value) override { return panel->setIntValue(key, value); }
    unsigned long long getInt64Value(int key, unsigned long long def) const override {
        return panel->getInt64Value(key, def);
    }
    int setInt64Value(int key, unsigned long long value) override { return panel->setInt64Value(key, value); }
    long getPtrValue(int key) const override { return panel->getPtrValue(key); }
    int setValue(int key, const void* data, unsigned long size) override {
        // Null data counts as success and goes no further, because the panel builds a string from
        // the pointer.
        if (!data) return 0;
        return panel->setValue(key, data, size);
    }
    int getRefDyn(int key, RefDyn<YBaseRef>& out) const override {
        // The factory lives in the host and not in the panel, so this key is caught before the
        // rest are passed on.
        if (valueKey(key) == 226) {
            if (!factory) return -1;
            out.reset(RefDyn<AVThread2Factory>(factory.get()));
            return 0;
        }
        return panel->getRefDyn(key, out);
    }

    RefPtr<FormaterPanel> panel;
    RefPtr<AVThread2FactoryImpl> factory;
};

// Player control's side as the formater reaches it: the player holder's
// events and cache reports. Installed while it lives.
class FormaterLink : public AVPlayerLink {
public:
    FormaterLink() { install(this); }
    // Clears the installed link without checking which one it is, so keep only one FormaterLink
    // alive at a time.
    ~FormaterLink() override { install(nullptr); }

    const void* abrTable() const override { return nullptr; }
    const void* liveAbrDummyTable() const override { return nullptr; }
    void holderSendEvent(long, int type, int64_t a, int64_t b, void*, const char*) const override {
        // The holder argument is ignored, so events for different holders land in one list in
        // order of arrival; the pointer and text arguments are not kept.
        std::lock_guard<std::mutex> lock(mMutex);
        events.push_back({type, a, b});
    }
    void holderSetVideoFrameRate(long, float) const override {}
    void holderUpdatePlaybackState(long, int) const override {}
    void holderSetBitrate(long, int, int) const override {}
    void holderSetFormat(long, const char*) const override {}
    void holderSetMaxCacheDurationSecs(long, int slot, int64_t seconds) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        maxCache[slot] = seconds;
    }
    void holderSetCurCache(long, int slot, int64_t duration, int64_t bytes, int64_t) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        // Only the latest report for a slot remains; the counter below shows how many came in over
        // all slots.
        curCache[slot] = {duration, bytes};
        ++curCacheReports;
    }

    struct Event {
        int type;
        int64_t a;
        int64_t b;
    };
    // Mutable, like the records under it, because the link's callbacks are const. It is public so
    // that a test can hold it while reading the records of a running formater.
    mutable std::mutex mMutex;
    mutable std::vector<Event> events;
    mutable std::map<int, int64_t> maxCache;
    mutable std::map<int, std::pair<int64_t, int64_t>> curCache;
    mutable int curCacheReports = 0;
};

// The formater with its inner state reachable by the tests.
class TestFormater : public AVFormater {
public:
    using AVFormater::AVFormater;
    using AVFormater::mAvGapTooLarge;
    using AVFormater::mEnableMultiAudio;
    using AVFormater::mFlushSeek;
    using AVFormater::mInaccurateSeekRate;
    using AVFormater::mLastReadPts;
    using AVFormater::mLastWritePts;
    using AVFormater::mRadioMode;
    using AVFormater::mRadioModePts;
    using AVFormater::mSeekInCache;
    using AVFormater::mSeekRelativeTime;
    using AVFormater::mSplitWithFlush;
    using AVFormater::mStopDirectlyFast;
    using AVFormater::mSwitchRequest;
    using AVFormater::mSwitching;
    using AVFormater::mBufferingEndMilliSeconds;
    using AVFormater::mBufferingEndSeconds;
    using AVFormater::mDirectlyBufferingEndTimeMilliSeconds;
    using AVFormater::mFrameCount;
    using AVFormater::mInfo;
    using AVFormater::mKeepAlive;
    using AVFormater::mMaxBufferingEndMilliSeconds;
    using AVFormater::mMaxCacheSeconds;
    using AVFormater::mParameter;
    using AVFormater::mSeekTime;
    using AVFormater::mSerial;
    using AVFormater::mStreamQueues;
    using AVFormater::mThread;
    using AVFormater::mUserCacheMilliSeconds;
    using AVFormater::mWrittenPackets;
    using AVFormater::mMaxCacheSleepMs;
    using AVFormater::mContinueReadSleepMs;
    using AVFormater::mReceiveBufferSleepMs;
    using AVFormater::mReceiveMutex;
    using AVFormater::mReceiveCond;
    using AVFormater::mRecBufferThreshMs;
    using AVFormater::mReceiveBufferType;
    using AVFormater::mUserExitTimeMs;
    using AVFormater::mUserExited;
    using AVFormater::mStartPlayTime;
    using AVFormater::mNetSpeedStartTime;
    using AVFormater::mNetSpeed;
    using AVFormater::mNetSpeedLastBytes;
    using AVFormater::mNetSpeedMinIntervalMs;
    using AVFormater::mNetSpeedInterval;
    using AVFormater::mRadioDropSerial;

    // Reads the flag under the formater's own idle mutex, so it can be polled from the test
    // thread, for instance through waitUntil().
    bool idleWaiting() {
        com::xq::yqbkit::ScopedLock lock(mIdleMutex);
        return mIdleWaiting;
    }
    // mThread is also reachable directly, but this check takes the thread mutex and so suits a
    // formater that other threads are using.
    bool hasThread() {
        com::xq::yqbkit::ScopedLock lock(mThreadMutex);
        return static_cast<bool>(mThread);
    }
    Light<AVSource> installedDemuxer() const { return demuxer(); }
    // Puts a stream record into a slot and marks it present.
    void giveStream(int slot, StreamParameter* parameter, int mediaType) {
        mParameter.mStreams[slot] = Strong<StreamParameter>(parameter);
        mParameter.mMediaType[slot] = mediaType;
        // The presence flag goes last, so whoever sees the slot as present finds its record and
        // media type already in place.
        mParameter.mHasStream[slot].store(1);
    }
};

// One buffer as a decoder received it.
struct Pulled {
    // Fields that do not apply to a buffer's kind keep their defaults, so check type and code
    // before trusting the rest; a pts of 0 on a seeked buffer, for example, is not a time.
    int type = -1;
    int code = -1;     // control code (98)
    int endCode = 0;   // 191 of an end-of-stream buffer
    int serial = 0;    // 96
    int slot = -1;     // 3 of an end-of-stream buffer
    // Also filled for a blank buffer (control code 11).
    int64_t pts = 0;   // 67 of a packet
    int hint = 0;      // 260 of a packet
    // Bit 0 is the one the seek tests read as the key-picture mark.
    int flags = 0;     // 75 of a packet
    int64_t start = 0; // 25001 of a start-time buffer
    int stream = -1;   // 4 of a packet (the demuxer's stream index)
    int64_t seekTime = -1; // 113 of a seeked buffer
    int seekInCache = -1;  // 115 of a seeked buffer
    int64_t blankDuration = -1; // 76 of a blank buffer
    bool stale = false;         // 202 of an end-of-stream buffer
    // Needs the control type as well as code 0. A buffer without a control code reads as -1, so it
    // is not mistaken for the end of the stream.
    bool isEof() const { return type == kBufferControl && code == 0; }
};

// Only reads from the buffer, which must not be null; giving it back stays with the caller. The
// result holds plain values, so it remains usable after giveBack().
inline Pulled describe(AVBuffer* b) {
    Pulled p;
    p.type = b->bufType();
    p.code = b->getIntValue(98, -1);
    p.serial = b->getIntValue(96, 0);
    if (p.type == kBufferPacket) {
        // The getter returns an unsigned value; the cast restores negative times, so a stored -80
        // reads as -80 and not as a huge number.
        p.pts = static_cast<int64_t>(b->getInt64Value(67, 0));
        p.hint = b->getIntValue(260, 0);
        p.flags = b->getIntValue(75, 0);
        p.stream = b->getIntValue(4, -1);
    } else if (p.code == 8) {
        p.seekTime = b->getIntValue(113, -1);
        p.seekInCache = b->getIntValue(115, -1);
    } else if (p.code == 11) {
        p.pts = static_cast<int64_t>(b->getInt64Value(67, 0));
        p.blankDuration = static_cast<int64_t>(b->getInt64Value(76, 0));
    } else if (p.code == 0) {
        p.endCode = b->getIntValue(191, 0);
        p.slot = b->getIntValue(3, -1);
        p.stale = b->getIntValue(202, 0) != 0;
    } else if (p.code == 24) {
        p.start = static_cast<int64_t>(b->getInt64Value(25001, 0));
    }
    return p;
}

// Pulls one slot as a decoder does (waits of 20 ms) until `stop` says so for
// a pulled buffer, the formater answers -1 in state 7 with nothing queued,
// or the time runs out. Every buffer is given back at once.
inline std::vector<Pulled> pullUntil(TestFormater& formater, int slot, const std::function<bool(const Pulled&)>& stop,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::vector<Pulled> pulled;
    const auto until = std::chrono::steady_clock::now() + timeout;
    // Running out of time is not reported in any special way: the caller gets what was pulled so
    // far and has to check that the buffer it wanted is among it.
    while (std::chrono::steady_clock::now() < until) {
        AVBuffer* b = nullptr;
        // The slot goes in the upper 16 bits and the wait in milliseconds in the lower ones, so
        // slot 1 gives 65536 + 20 = 65556.
        if (formater.read(b, (slot << 16) | 20) == 0 && b) {
            // Described before it is given back, because the buffer must not be touched
            // afterwards. The stop test below therefore works on the stored record, and the buffer
            // that ends the loop is the last one in the result.
            pulled.push_back(describe(b));
            b->giveBack();
            if (stop(pulled.back())) break;
            continue;
        }
        // State 7 alone does not end the loop: packets may still wait in the slot's queue, and
        // they are pulled until its count is 0.
        if (formater.getState() == 7 && formater.mStreamQueues[slot].count() == 0) break;
    }
    return pulled;
}

} // namespace fmt
} // namespace zvtest
