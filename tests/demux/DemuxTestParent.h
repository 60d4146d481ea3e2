#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVPlayerLink.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/Light.h"
#include "player/demux/FFDemuxer.h"

namespace zvtest {

// The reader stage as a demuxer sees it: answers the keys a test sets
// (matched on their low 16 bits), keeps what the demuxer writes back (ints,
// byte values, the cover picture), hands out a configuration and metrics,
// and is started.
class DemuxTestParent : public com::xq::zvm::AVSource {
public:
    DemuxTestParent()
        : AVSource(402, 0, 800, nullptr),
          config(com::xq::yqbkit::RefPtr<com::xq::zvm::AVConfig>::makeNew()),
          metrics(com::xq::yqbkit::RefPtr<com::xq::zvm::AVMetrics>::makeNew()) {
        // Started here so that a demuxer can be made and opened without further setup of the
        // parent.
        start();
    }
    ~DemuxTestParent() override {
        // Buffers taken by write() are held until now, so a test can examine them during the
        // parent's whole life.
        for (com::xq::zvm::AVBuffer* buffer : written) buffer->giveBack();
    }

    int getIntValue(int key, int defaultValue) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        // Bits 16 to 19 stay in the lookup key, so each slot has its own value: 174 | (1 << 16)
        // finds the entry 65710, not 174. There is no fallback to the entry without slot bits.
        const auto it = ints.find(com::xq::zvm::valueKey(key) | (key & 0xf0000));
        return it == ints.end() ? defaultValue : it->second;
    }
    int setIntValue(int key, int value) override {
        std::lock_guard<std::mutex> lock(mMutex);
        ints[com::xq::zvm::valueKey(key) | (key & 0xf0000)] = value;
        return 0;
    }
    // Slot bits are dropped here, unlike for ints, so all slots share one answer. The map is read
    // without the lock and should be filled before another thread queries it.
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override {
        const auto it = int64s.find(com::xq::zvm::valueKey(key));
        return it == int64s.end() ? defaultValue : static_cast<unsigned long long>(it->second);
    }
    long getPtrValue(int key) const override {
        const auto it = ptrs.find(com::xq::zvm::valueKey(key));
        return it == ptrs.end() ? 0 : it->second;
    }
    com::xq::yqbkit::String getString(int key) const override {
        const auto it = strings.find(com::xq::zvm::valueKey(key));
        return it == strings.end() ? com::xq::yqbkit::String() : com::xq::yqbkit::String::fromChars(it->second.c_str());
    }
    int setValue(int key, const void* data, unsigned long size) override {
        const int k = com::xq::zvm::valueKey(key);
        // A null value of size 0 for 568 means clear: the pointer answer goes away and the count
        // lets a test see that it happened.
        if (k == 568 && !data && size == 0) {
            ptrs.erase(568);
            ++cleared568;
            return 0;
        }
        // Copies exactly size bytes, so the data needs no terminator and may contain zero bytes.
        values[k] = std::string(static_cast<const char*>(data), size);
        return 0;
    }
    // Hands out the parent's own two objects, which a test can reach through the public fields as
    // well. Other keys fail and leave out unchanged.
    int getRefDyn(int key, com::xq::yqbkit::RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        using com::xq::yqbkit::RefDyn;
        switch (com::xq::zvm::valueKey(key)) {
        case 179:
            out.reset(RefDyn<com::xq::zvm::AVConfig>(config.get()));
            return 0;
        case 180:
            out.reset(RefDyn<com::xq::zvm::AVMetrics>(metrics.get()));
            return 0;
        default:
            return -1;
        }
    }
    // Takes the buffer (the cover picture).
    int write(com::xq::zvm::AVBuffer* buffer) override {
        written.push_back(buffer);
        return 0;
    }

    // A demuxer of this parent, counted like the reader stage holds it.
    com::xq::zvm::Light<com::xq::zvm::player::FFDemuxer> makeDemuxer(const std::string& url) {
        // The demuxer receives a plain pointer to this parent. Declare the parent before the
        // demuxer, so that it is destroyed after it.
        auto demuxer = com::xq::zvm::Light<com::xq::zvm::player::FFDemuxer>::makeNew(800, this);
        // An empty url leaves 151 unset, which gives a demuxer that was never told its address.
        if (!url.empty()) demuxer->setValue(151, url.data(), url.size());
        return demuxer;
    }

    // Direct access bypasses mMutex, so tests set entries before other threads start using the
    // parent.
    std::map<int, int> ints; // keys with their slot bits
    std::map<int, long long> int64s;
    std::map<int, long> ptrs;
    std::map<int, std::string> strings;
    std::map<int, std::string> values;
    std::vector<com::xq::zvm::AVBuffer*> written;
    int cleared568 = 0;
    com::xq::yqbkit::RefPtr<com::xq::zvm::AVConfig> config;
    com::xq::yqbkit::RefPtr<com::xq::zvm::AVMetrics> metrics;

private:
    mutable std::mutex mMutex; // ints are also read by FFmpeg's interrupt checks
};

// A player link that records what reaches the player holder; installed for
// the lifetime of the object.
class RecordingPlayerLink : public com::xq::zvm::AVPlayerLink {
public:
    RecordingPlayerLink() { install(this); }
    // Installs null instead of an earlier link, so the lifetimes of two such objects should not
    // overlap.
    ~RecordingPlayerLink() override { install(nullptr); }

    // Only the address matters: it is non-null, stays the same for the life of the link and
    // differs from the live one.
    const void* abrTable() const override { return &abr; }
    const void* liveAbrDummyTable() const override { return &liveAbr; }
    void holderSendEvent(long, int type, int64_t a, int64_t b, void*, const char*) const override {
        // Events may be appended from several threads; take the same mutex to read them while a
        // demuxer is running. The pointer and text arguments are not kept.
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({type, a, b});
    }
    void holderSetVideoFrameRate(long, float rate) const override { frameRate = rate; }
    void holderUpdatePlaybackState(long, int state) const override { playbackState = state; }
    void holderSetBitrate(long, int stream, int bitrate) const override {
        // The array has two entries, so reports for other stream numbers are ignored.
        if (stream == 0 || stream == 1) bitrates[stream] = bitrate;
    }
    void holderSetFormat(long, const char* name) const override { format = name ? name : ""; }
    const void* socketPoolTable() const override { return socketPool; }

    struct Event {
        int type;
        int64_t a;
        int64_t b;
    };
    int abr = 0;
    int liveAbr = 0;
    const void* socketPool = nullptr; // the socket pool table offered, if any
    mutable std::mutex mutex;
    mutable std::vector<Event> events;
    // The callbacks are const, so everything they record has to be mutable. Starting values such
    // as -1 show that nothing has been reported yet.
    mutable float frameRate = 0.0f;
    mutable int playbackState = -1;
    mutable int bitrates[2] = {-1, -1};
    mutable std::string format;
};

} // namespace zvtest
