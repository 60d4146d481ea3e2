/*
 * Lets a test play the world around a decoder: Rig wires the doubles together and makes the
 * decoder, packets go into FakeFormater's queues, and drain() turns what comes out into plain Out
 * records. The decoder pulls its input through dataRequested() and gets its codecers from
 * TestFactory, which it finds in the store under key 224. Buffers travel as raw pointers and
 * ownership moves with them until somebody calls giveBack(). Recorders that decoder threads may
 * write to are locked, and their getters return copies. Scripts and references held in plain
 * public fields have to be set before the decoder starts to use them.
 */
#pragma once

// Surroundings of a decoder module under test: an option store, a module
// factory, a reader double with output pads, a looper that records the
// posted messages, scripted codecers and frames, and helpers that feed
// packets of real media and collect what the decoder hands downstream.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
}

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVCodecer.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVFactory.h"
#include "core/zvm/AVHandler.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVOptionStore.h"
#include "core/zvm/AVParameter.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVStreamPad.h"
#include "core/zvm/AVStreamResponder.h"
#include "core/zvm/AVThread2Factory.h"
#include "core/zvm/GcdLooper.h"
#include "core/zvm/PipelineLoaderInterface.h"
#include "core/zvm/TraitObject.h"
#include "player/codec/AtbCodec.h"
#include "player/codec/AudioDecoder.h"
#include "player/codec/FFACodecer.h"
#include "player/codec/FFVCodecer.h"
#include "player/codec/VideoDecoder.h"
#include "player/codec/VtbCodec.h"
#include "player/demux/FFPktBuffer.h"
#include "tests/support/PacketFile.h"
#include "tests/support/TestMedia.h"

namespace zvtest {
namespace dec {

using namespace com::xq::zvm;
using namespace com::xq::zvm::player;
// FFmpeg has an AVBuffer of its own.
using com::xq::zvm::AVBuffer;
using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
using com::xq::yqbkit::Scoped;

// Owner id shared by the scripted codecers, the formater and the decoders that Rig makes;
// TestFactory passes the decoder's id on to the real codecers.
constexpr int kOwner = 700;

// Runs the predicate on the calling thread about every 2 ms. No lock is held around it, so it must
// read atomics or use locked getters.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        // The deadline is looked at after a failed try, so the predicate runs at least once, even
        // with a limit of zero, and once more after the last sleep.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// ------------------------------------------------------------------ store

class FakeStore : public AVOptionStore {
public:
    // Config and metrics exist from the start, so keys 179 and 180 can be answered at once;
    // factory, traits and loader stay null until a test assigns them.
    FakeStore() : config(RefPtr<AVConfig>::makeNew()), metrics(RefPtr<AVMetrics>::makeNew()) {}

    // Stores under the key exactly as given, whereas the getters search for valueKey(key). A key
    // that valueKey() would change is therefore not found again; the same goes for setInt64() and
    // setPtr().
    void setInt(int key, int value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mInts[key] = value;
    }
    void setInt64(int key, long long value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mInt64s[key] = value;
    }
    void setPtr(int key, long value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mPtrs[key] = value;
    }

    int getIntValue(int key, int defaultValue) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mInts.find(valueKey(key));
        return it == mInts.end() ? defaultValue : it->second;
    }
    // Changes a value that a test has seeded with setInt() before. An unknown key answers -1 and
    // is not added, so a write to it leaves no trace.
    int setIntValue(int key, int value) override {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mInts.find(valueKey(key));
        if (it == mInts.end()) return -1;
        it->second = value;
        return 0;
    }
    // Values are kept signed and cast on the way out: a stored -1 is returned as the largest
    // unsigned value and becomes -1 again when the caller casts it back.
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mInt64s.find(valueKey(key));
        return it == mInt64s.end() ? defaultValue : static_cast<unsigned long long>(it->second);
    }
    long getPtrValue(int key) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mPtrs.find(valueKey(key));
        return it == mPtrs.end() ? 0 : it->second;
    }
    // Maps a key to one of the public references below. A reference still null answers -1 like an
    // unknown key and leaves `out` as it was. No lock is taken here, so assign the references
    // before decoder threads can ask for them.
    int getRefDyn(int key, RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        switch (valueKey(key)) {
        case 179:
            out.reset(RefDyn<AVConfig>(config.get()));
            return 0;
        case 180:
            out.reset(RefDyn<AVMetrics>(metrics.get()));
            return 0;
        case 181:
            if (!traits) return -1;
            out.reset(RefDyn<ondrix::zvplayer::TraitContainer>(traits.get()));
            return 0;
        case 224:
            if (!factory) return -1;
            out.reset(RefDyn<AVFactory>(factory.get()));
            return 0;
        case 229:
            if (!loader) return -1;
            out.reset(RefDyn<PipelineLoaderInterface>(loader.get()));
            return 0;
        default:
            return -1;
        }
    }

    RefPtr<AVConfig> config;
    RefPtr<AVMetrics> metrics;
    RefPtr<AVFactory> factory;
    RefPtr<ondrix::zvplayer::TraitContainer> traits;
    RefPtr<PipelineLoaderInterface> loader;

private:
    mutable std::mutex mMutex;
    std::map<int, int> mInts;
    std::map<int, long long> mInt64s;
    std::map<int, long> mPtrs;
};

// Holds a single trait, of type 4. Setting another type reports success but drops the object, and
// asking for it returns null.
class OneTrait : public ondrix::zvplayer::TraitContainer {
public:
    int setTrait(ondrix::zvplayer::TraitType type, const RefPtr<ondrix::zvplayer::TraitObject>& object) override {
        if (type == 4) trait = object;
        return 0;
    }
    RefPtr<ondrix::zvplayer::TraitObject> getTrait(ondrix::zvplayer::TraitType type) const override {
        return type == 4 ? trait : RefPtr<ondrix::zvplayer::TraitObject>();
    }
    RefPtr<ondrix::zvplayer::TraitObject> trait;
};

class RecordingLoader : public PipelineLoaderInterface {
public:
    void onFormaterPrepared() override {}
    // Keeps the indexes in call order, repeats included, so a test can tell a second preparation
    // from the first.
    void onDecoderPrepared(int index) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mPrepared.push_back(index);
    }
    std::vector<int> prepared() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPrepared;
    }

private:
    mutable std::mutex mMutex;
    std::vector<int> mPrepared;
};

// ----------------------------------------------------------------- looper

struct Posted {
    // Plain copies of the message's fields, so a record stays valid after the message is gone. A
    // payloadSize of 0 stands for no payload as well as for an empty one.
    int what, source, target, code, parameter, lifeId;
    unsigned long payloadSize;
};

// Records posts; refuses them while `refuse` is set (the payload then stays
// with the poster).
class RecordingLooper : public AVLooper2 {
public:
    int open(int) override { return 0; }
    void close() override {}
    // A refused post is not recorded, so posted() lists accepted messages alone. Nothing is
    // dispatched to a handler, and the second argument is ignored.
    int postMessage_l(const AVMessage& msg, unsigned) override {
        if (refuse.load()) return -1;
        std::lock_guard<std::mutex> lock(mMutex);
        mPosted.push_back({msg.what, msg.sourceId, msg.targetId, msg.code, msg.parameter, msg.lifeId,
                           msg.object ? msg.object->getSize() : 0});
        return 0;
    }
    int sendMessage_l(const AVMessage&, int) override { return -1; }
    int dispatchMessage(const AVMessage&) override { return 0; }

    std::vector<Posted> posted() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPosted;
    }
    // Filters a copy made by posted(), which has released the lock by then. Taking mMutex here as
    // well would deadlock, since std::mutex is not recursive.
    std::vector<Posted> posted(int what) const {
        std::vector<Posted> found;
        for (const Posted& p : posted()) {
            if (p.what == what) found.push_back(p);
        }
        return found;
    }
    std::vector<int> notifyCodes() const {
        std::vector<int> codes;
        for (const Posted& p : posted(kMsgIsNotify)) codes.push_back(p.code);
        return codes;
    }
    std::vector<int> errors() const {
        std::vector<int> codes;
        for (const Posted& p : posted(kMsgIsError)) codes.push_back(p.code);
        return codes;
    }
    // Forgets earlier posts so that a test can look at the messages of its next step by
    // themselves.
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mPosted.clear();
    }

    std::atomic<bool> refuse{false};

private:
    mutable std::mutex mMutex;
    std::vector<Posted> mPosted;
};

// ------------------------------------------------------------------ frames

// A decoded frame or packet double: keys kept in maps, counted while alive.
class KeyedBuffer : public AVBuffer {
public:
    // Clones pass through this constructor too, so sLive covers them. A test can compare the count
    // before and after a run to find buffers that nobody gave back.
    explicit KeyedBuffer(int type) : AVBuffer(type) { sLive.fetch_add(1); }
    ~KeyedBuffer() override { sLive.fetch_sub(1); }

    // Reduces the key with valueKey() as the getters do, while packet() and frame() write bare
    // keys straight into the maps. The maps have no lock: one thread at a time may use a buffer.
    int setIntValue(int key, int value) override {
        ints[valueKey(key)] = value;
        return 0;
    }
    int getIntValue(int key, int defaultValue) const override {
        auto it = ints.find(valueKey(key));
        return it == ints.end() ? defaultValue : it->second;
    }
    int setInt64Value(int key, unsigned long long value) override {
        int64s[valueKey(key)] = static_cast<long long>(value);
        return 0;
    }
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override {
        auto it = int64s.find(valueKey(key));
        return it == int64s.end() ? defaultValue : static_cast<unsigned long long>(it->second);
    }
    long getPtrValue(int key) const override {
        auto it = ptrs.find(valueKey(key));
        return it == ptrs.end() ? 0 : it->second;
    }
    // Copies the maps and the payload bytes, so the clone can outlive its source and has to be
    // given back separately. Pointer values are copied as they are, so both buffers refer to the
    // same objects.
    AVBuffer* clone() override {
        auto* copy = new KeyedBuffer(bufType());
        copy->ints = ints;
        copy->int64s = int64s;
        copy->ptrs = ptrs;
        if (getSize() > 0) copy->fill(getData(), static_cast<int>(getSize()), 0);
        return copy;
    }

    std::map<int, int> ints;
    std::map<int, long long> int64s;
    std::map<int, long> ptrs;
    static std::atomic<int> sLive;
};
// Inline, so that several test sources can include this header and still share one counter.
inline std::atomic<int> KeyedBuffer::sLive{0};

// Builds a packet without payload: key 67 holds the pts, 96 the serial, 75 the key-frame flag in
// bit 0 and 4 the stream index. The scripted codecers read the first three back. The caller owns
// the result until it hands it on, for instance to FakeFormater::push().
inline KeyedBuffer* packet(long long pts, int serial = 0, bool key = false, int streamIndex = 0) {
    auto* p = new KeyedBuffer(kBufferPacket);
    p->int64s[67] = pts;
    p->ints[96] = serial;
    p->ints[75] = key ? 1 : 0;
    p->ints[4] = streamIndex;
    return p;
}

// Uses the same keys for pts and serial as packet(), so describe() reads back what the packet
// carried in.
inline KeyedBuffer* frame(int type, long long pts, int serial) {
    auto* f = new KeyedBuffer(type);
    f->int64s[67] = pts;
    f->ints[96] = serial;
    return f;
}

// The arguments after the code are pairs of key and value: 191 carries the kind, which describe()
// reports as endKind, and 96 the serial.
inline AVBuffer* endOfStream(int kind, int serial = 0) {
    return new AVCtlPack4(kCtlEndOfInput, 3, 0, 191, kind, 96, serial, 97, 1);
}

// Carries the new serial under key 96, the key packets use for theirs, and the target under 113.
inline AVBuffer* seekControl(int serial, int target) { return new AVCtlPack2(kCtlSeekCompleted, 96, serial, 113, target); }

// A video stream parameter of the given frame rate (numerator, denominator).
inline VideoParameter* videoParameter(int num, int den, int codecId = 0, bool force = true) {
    auto* p = new VideoParameter();
    const AVIntPair rate{num, den};
    // The rate goes in as a fraction, not as a rounded number: 30000 and 1001 keep the exact value
    // of about 29.97 frames per second.
    p->setValue(39, &rate, sizeof(rate));
    p->setIntValue(5, codecId);
    // Filler bytes that give the parameter a payload; they do not depend on codecId.
    const unsigned char extra[4] = {1, 2, 3, 4};
    p->fill(extra, 4, 0);
    // Without `force` key 1179 is left untouched, which is not the same as setting it to 0.
    if (force) p->setIntValue(1179, 1);
    return p;
}

// The default codec id 2 is the one for which TestFactory can make an AtbCodec; other ids get an
// FFACodecer even with `hardware` set. The rate goes under key 65, the key for which
// ScriptedCodecer answers its sampleRate.
inline AudioParameter* audioParameter(int rate, int codecId = 2, bool force = true) {
    auto* p = new AudioParameter();
    p->setIntValue(65, rate);
    p->setIntValue(5, codecId);
    p->setIntValue(52, 8);
    const unsigned char extra[2] = {0x12, 0x10};
    p->fill(extra, 2, 0);
    if (force) p->setIntValue(1179, 1);
    return p;
}

// --------------------------------------------------------- scripted codecer

// A codecer that "decodes" each packet into one frame of the packet's pts
// and serial. Scripted: the result of a given packet write (104, 4...), the
// hardware flag (key 234), packets kept since the last key frame for
// read(out, 3), the last decoded pts (key 1092), the keys 382 and 544.
class ScriptedCodecer : public AVCodecer {
public:
    // The source id also selects the medium: below 200 the codecer makes video frames, above 200
    // audio frames with a sample count.
    ScriptedCodecer(int sourceId, bool hardware) : AVCodecer(sourceId, 3, kOwner), mHardware(hardware) {}
    ~ScriptedCodecer() override {
        // Packets handed out by read(out, 3) have left the list and belong to the reader; those
        // still here are given back.
        for (AVBuffer* b : mKept) b->giveBack();
    }

    // The source is opened even when openResult reports a failure, so a test of a failing open
    // still meets an opened source.
    int open() override {
        AVSource::open();
        return openResult;
    }
    int start() override {
        // With failingStart = 2 the first start works, the second answers -9 without reaching the
        // base class, and the third works again.
        if (++starts == failingStart) return -9;
        return AVCodecer::start();
    }
    // Takes three kinds of input: controls are noted and passed to the base class, null marks the
    // end of input, and packets follow the script. A packet stays with the caller whatever the
    // result.
    int write(AVBuffer* buffer) override {
        if (buffer && buffer->bufType() != kBufferPacket) {
            {
                // The inner scope drops the lock before the base class handles the control. Base
                // code calling back into a locking method such as flush() would otherwise
                // deadlock.
                std::lock_guard<std::mutex> lock(mMutex);
                controls.push_back(buffer->getIntValue(kCtlKeyCode, -1));
            }
            return AVCodecer::checkBuffer(buffer);
        }
        std::lock_guard<std::mutex> lock(mMutex);
        if (!buffer) {
            // From here on read() ignores the lag, hands out the remaining frames and then reports
            // the end.
            mEnded = true;
            return 0;
        }
        // Counted before the script is consulted, so write numbers start at 1. Controls and the
        // null write are not counted.
        ++writes;
        dropLevels.push_back(buffer->getIntValue(260, -1));
        writtenPts.push_back(static_cast<long long>(buffer->getInt64Value(67, 0)));
        auto r = results.find(writes);
        // A scripted result comes before failFrom and skips the decoding, even when it is 0:
        // results[3] = 0 accepts the third packet but makes no frame of it. With failFrom = 5 and
        // results[7] = 0, writes 5 and 6 answer 104 and write 7 answers 0.
        if (r != results.end()) return r->second;
        if (failFrom > 0 && writes >= failFrom) return 104;
        if (keepPackets) {
            // A key packet throws away the packets before it and is then kept itself. Key, delta,
            // delta, key, delta leaves the last two. Before the first key packet, delta packets
            // are kept as well.
            if (buffer->getIntValue(75, 0) & 1) {
                for (AVBuffer* b : mKept) b->giveBack();
                mKept.clear();
            }
            // A clone is kept because the written packet remains the caller's and may be given
            // back right after this call.
            mKept.push_back(buffer->clone());
        }
        mOut.push_back({static_cast<long long>(buffer->getInt64Value(67, 0)), buffer->getIntValue(96, 0)});
        if (!freezeDecodedPts) lastDecodedPts = mOut.back().first;
        return 0;
    }
    // Kind 3 hands out the kept packets, oldest first, and answers -1 when none is left; other
    // kinds ask for a decoded frame. Either way the buffer becomes the reader's.
    int read(AVBuffer*& out, int kind) override {
        std::lock_guard<std::mutex> lock(mMutex);
        out = nullptr;
        if (kind == 3) {
            if (mKept.empty()) return -1;
            out = mKept.front();
            mKept.pop_front();
            return 0;
        }
        // With lag = 2 the first frame comes out once three are queued, since 3 > 2, and two stay
        // behind until the end of input releases them.
        if (!mOut.empty() && (mEnded || static_cast<int>(mOut.size()) > lag)) {
            KeyedBuffer* f = frame(sourceId() < 200 ? kBufferVideo : kBufferAudio, mOut.front().first,
                                   mOut.front().second);
            if (sourceId() > 200) f->ints[53] = samplesPerFrame;
            mOut.pop_front();
            out = f;
            return 0;
        }
        // 4 means that no frame is ready yet and more input is needed; 0x0FFFFFFF means that the
        // end was reached and the queue is empty.
        return mEnded ? 0x0FFFFFFF : 4;
    }
    // Drops the decoded frames and the end mark so that writing can go on. Kept packets survive
    // and can still be read with kind 3, and the write count continues, so scripted write numbers
    // span flushes.
    void flush() override {
        std::lock_guard<std::mutex> lock(mMutex);
        mOut.clear();
        mEnded = false;
        ++flushes;
    }
    // Answers from the script and leaves other keys to the base class. Keys 53 and 65 are audio
    // values, hence -1 for a video codecer. No lock is taken, so set hdr, failed and the audio
    // fields before the decoder asks.
    int getIntValue(int key, int defaultValue) const override {
        switch (valueKey(key)) {
        case 234: return mHardware ? 1 : 0;
        case 156: return 8;
        case 1039: return 0;
        case 382: return hdr;
        case 544: return failed;
        case 15: return 176;
        case 16: return 144;
        case 53: return sourceId() < 200 ? -1 : samplesPerFrame;
        case 65: return sourceId() < 200 ? -1 : sampleRate;
        case 54: return 2;
        case 52: return 8;
        default: return AVCodecer::getIntValue(key, defaultValue);
        }
    }
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override {
        if (valueKey(key) == 1092) return static_cast<unsigned long long>(lastDecodedPts.load());
        return AVCodecer::getInt64Value(key, defaultValue);
    }
    int keptCount() {
        std::lock_guard<std::mutex> lock(mMutex);
        return static_cast<int>(mKept.size());
    }

    // The script fields and counters below are plain members whose lock is private to the codecer.
    // Fill in the script before the decoder runs, and read the counters and lists once its thread
    // is at rest; lastDecodedPts is atomic and can be polled meanwhile.
    int openResult = 0;
    int failingStart = 0; // the start call (1, 2, ...) that answers -9; 0: none
    int starts = 0;
    bool freezeDecodedPts = false; // key 1092 keeps its first value
    int lag = 0;                  // frames held back until this many more are decoded
    int samplesPerFrame = 1024;   // audio: keys 53 and 65
    int sampleRate = 48000;
    bool keepPackets = false;
    int failFrom = 0;             // every write from this one on answers 104
    std::map<int, int> results;   // write number -> result
    int hdr = 0;
    int failed = 0;
    std::atomic<long long> lastDecodedPts{0};
    int writes = 0;
    int flushes = 0;
    std::vector<int> controls;
    // Key 260 of each packet, -1 where it was absent. Entry n - 1 belongs to write n, failed
    // writes included; writtenPts is indexed the same way.
    std::vector<int> dropLevels;
    std::vector<long long> writtenPts;

private:
    bool mHardware;
    std::mutex mMutex;
    std::deque<std::pair<long long, int>> mOut;
    std::deque<AVBuffer*> mKept;
    bool mEnded = false;
};

// A hardware codecer (key 234 = 1) that hands each decoded frame to its
// decoder from an output thread of its own, as a hardware session's
// callback does: write(packet) queues a frame of the packet's pts; the
// thread writes it into the parent. The end of input (a null write) waits
// until every frame was delivered; read(out, 1) then answers the end.
class PushingCodecer : public AVCodecer {
public:
    PushingCodecer() : AVCodecer(2, 3, kOwner) {}
    // The thread has to be joined before the members it uses are destroyed; destroying a joinable
    // std::thread would end the program.
    ~PushingCodecer() override { halt(); }

    int open() override {
        AVSource::open();
        // The source is opened first, so the thread starts on an open codecer. Since mHalt is not
        // cleared again, an instance serves one open() and close().
        mThread = std::thread([this] { run(); });
        return 0;
    }
    void close() override {
        // Stops the thread before the source closes, so that no frame is delivered from a closed
        // codecer.
        halt();
        AVSource::close();
    }
    int write(AVBuffer* buffer) override {
        if (buffer && buffer->bufType() != kBufferPacket) return AVCodecer::checkBuffer(buffer);
        std::unique_lock<std::mutex> lock(mMutex);
        if (!buffer) {
            mEnded = true;
            // An empty queue is not enough: run() removes a frame before delivering it, and
            // mDelivering covers that gap. Without it the end could overtake the last frame. mHalt
            // frees the waiter when the thread stops. The caller must not hold a lock that the
            // parent's write() needs, or neither side gets on.
            mCond.wait(lock, [&] { return (mPending.empty() && !mDelivering) || mHalt; });
            return 0;
        }
        const auto pts = static_cast<long long>(buffer->getInt64Value(67, 0));
        mPending.push_back({pts, buffer->getIntValue(96, 0)});
        // Set when the packet is queued, so key 1092 can run ahead of delivered().
        lastDecodedPts.store(pts);
        ++writes;
        // The output thread and a waiting null write share this condition variable, so all waiters
        // are woken and test their own condition.
        mCond.notify_all();
        return 0;
    }
    // Hands out no frames, since they reach the parent through the thread; the result just tells
    // whether the end has been reached.
    int read(AVBuffer*& out, int) override {
        out = nullptr;
        std::lock_guard<std::mutex> lock(mMutex);
        return mEnded && mPending.empty() && !mDelivering ? 0x0FFFFFFF : 4;
    }
    // Clears the end mark alone; frames already queued are still delivered.
    void flush() override {
        std::lock_guard<std::mutex> lock(mMutex);
        mEnded = false;
    }
    int getIntValue(int key, int defaultValue) const override {
        switch (valueKey(key)) {
        case 234: return 1;
        case 156: return 8;
        case 1039: return 0;
        case 15: return 176;
        case 16: return 144;
        default: return AVCodecer::getIntValue(key, defaultValue);
        }
    }
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override {
        if (valueKey(key) == 1092) return static_cast<unsigned long long>(lastDecodedPts.load());
        return AVCodecer::getInt64Value(key, defaultValue);
    }
    // Frames handed to the decoder so far.
    int delivered() const { return mDelivered.load(); }

    std::atomic<long long> lastDecodedPts{-1};
    std::atomic<int> writes{0};

private:
    // Holds the lock except during the delivery itself, so the queue and its two flags change
    // together.
    void run() {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            mCond.wait(lock, [&] { return !mPending.empty() || mHalt; });
            // Halting wins over queued work. Entries left behind are plain pairs without a buffer,
            // so there is nothing to give back.
            if (mHalt) return;
            const auto next = mPending.front();
            mPending.pop_front();
            // Set under the same lock as the removal, so a null write cannot see an empty queue
            // without also seeing the delivery in progress.
            mDelivering = true;
            // The parent's write() may block or call back into this codecer, which would deadlock
            // if the lock were still held.
            lock.unlock();
            AVBuffer* f = frame(kBufferVideo, next.first, next.second);
            AVSource* target = parent();
            if (target) {
                target->write(f); // the decoder takes it
            } else {
                // Without a parent nobody takes the frame, so it is given back here; it still
                // counts as delivered.
                f->giveBack();
            }
            mDelivered.fetch_add(1);
            lock.lock();
            mDelivering = false;
            mCond.notify_all();
        }
    }
    // Can be called repeatedly, as close() and the destructor both do, because the join is skipped
    // once done. Do not call it from the output thread, which would then join itself.
    void halt() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Changed under the lock: otherwise the thread could test its condition, miss the
            // notification and sleep on.
            mHalt = true;
        }
        // Sent and joined after the lock is released, since the thread needs the lock to wake up
        // and leave.
        mCond.notify_all();
        if (mThread.joinable()) mThread.join();
    }

    std::mutex mMutex;
    std::condition_variable mCond;
    std::deque<std::pair<long long, int>> mPending;
    bool mEnded = false;
    bool mDelivering = false;
    bool mHalt = false;
    std::atomic<int> mDelivered{0};
    std::thread mThread;
};

// ----------------------------------------------------------------- factory

// Makes the real FFmpeg codecers, or what `make` returns; records each call
// (kind, codec id, flags) and each codecer made.
class TestFactory : public AVFactory {
public:
    struct Call {
        int kind, codecId, flags;
    };
    using Maker = std::function<Light<AVCodecer>(int kind, int flags, int call)>;

    int init() override { return 0; }
    RefPtr<AVLooper2> createLooper2() override { return RefPtr<AVLooper2>(); }
    // Numbers and records the call, makes a codecer, attaches the decoder to it and returns it
    // with 0; if there is no codecer the answer is -1 and `out` stays empty. Kind 0 is video,
    // other kinds are treated as audio.
    int createCodecer(int kind, AVSource* decoder, Light<AVCodecer>& out, int codecId, int flags) override {
        out.reset();
        int index;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // The number is the position in mCalls, starting at 0. Taking it and adding the entry
            // under one lock keeps numbers distinct when two decoders ask at once. Failed calls
            // are recorded too.
            index = static_cast<int>(mCalls.size());
            mCalls.push_back({kind, codecId, flags});
        }
        Light<AVCodecer> made;
        // Runs outside the lock, so the maker may itself call calls() or made().
        if (make) made = make(kind, flags, index);
        // A maker that returns null means failure; there is no falling back to the real codecers.
        // That is how a test scripts a codecer that cannot be made.
        if (!made && !make) {
            if (kind == 0) {
                // Bit 0 of the flags forces software: with `hardware` set, flags 0 makes a
                // VtbCodec and flags 1 an FFVCodecer.
                made = hardware && !(flags & 1) ? Light<AVCodecer>::makeNew<VtbCodec>(decoder->ownerId())
                                                : Light<AVCodecer>::makeNew<FFVCodecer>(decoder->ownerId());
            } else {
                made = hardware && !(flags & 1) && codecId == 2
                           ? Light<AVCodecer>::makeNew<AtbCodec>(decoder->ownerId())
                           : Light<AVCodecer>::makeNew<FFACodecer>(decoder->ownerId());
            }
        }
        if (!made) return -1;
        made->addSource(decoder);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // The factory keeps a reference of its own, so a test can still inspect a codecer
            // after the decoder has dropped it. Its destructor then runs no earlier than the
            // factory's.
            mMade.push_back(made);
        }
        out = made;
        return 0;
    }
    int createVoicer(int, AVSource*, Light<AVVoice>&) override { return -1; }
    int createRender(int, int, AVSource*, Light<AVRender>&) override { return 0; }
    int createAudioEffect(int, AVSource*, Light<AVFilter>&) override { return -1; }

    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    std::vector<int> flags() {
        std::vector<int> f;
        for (const Call& c : calls()) f.push_back(c.flags);
        return f;
    }
    std::vector<Light<AVCodecer>> made() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mMade;
    }

    bool hardware = false; // unforced calls make the hardware codecers
    // Read without the lock, so set it before a decoder can ask for a codecer. When it is empty,
    // the real codecers are made.
    Maker make;

private:
    std::mutex mMutex;
    std::vector<Call> mCalls;
    std::vector<Light<AVCodecer>> mMade;
};

// ------------------------------------------------------------------ reader

// The reader as the decoder sees it: a video (type 0) and an audio (type 1)
// output pad serving queued buffers; pulls wait as the request word says
// (low 16 bits: 0x7fff no wait, 0 until a buffer or finish()). Answers the
// player's values (by key without the hop bits), the thread factory (226),
// and records the events and values sent up to it.
class FakeFormater : public AVSource, public AVStreamResponder {
public:
    FakeFormater()
        : AVSource(402, 1, kOwner, nullptr),
          threads(RefPtr<AVThread2FactoryImpl>::makeNew(this, false, RefPtr<com::xq::zvm::AVThread2Pool>())) {
        // The loop index is the pad type and also the index into mQueues, so pad 0 serves video
        // and pad 1 audio.
        for (int type = 0; type < 2; ++type) {
            RefPtr<AVStreamPad> out = RefPtr<AVStreamPad>::makeNew<AVStreamOutputPad>(this, type, -1);
            addOutputPad(out);
        }
    }
    ~FakeFormater() override {
        // Buffers that were pushed but not pulled still belong to the formater.
        for (auto& q : mQueues) {
            for (AVBuffer* b : q) b->giveBack();
        }
    }

    // Takes over the buffer. The type indexes the queue array directly and must be 0 or 1.
    void push(int type, AVBuffer* buffer) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mQueues[type].push_back(buffer);
        }
        mCond.notify_all();
    }
    // Cannot be undone. Buffers already queued are still served; after that a pull answers -1 at
    // once instead of waiting.
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mFinished = true;
        }
        mCond.notify_all();
    }
    size_t queued(int type) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mQueues[type].size();
    }
    // Lets a test wait until the decoder is really blocked for input, for example with waitFor()
    // on a count above 0.
    int waitingPulls() const { return mWaiting.load(); }

    // Serves the oldest buffer of the pad's queue and passes its ownership to the caller. The
    // answer -1 does not tell apart a timeout, a no-wait pull on an empty queue and a finished
    // stream.
    int dataRequested(Scoped<AVStreamPad>& pad, AVBuffer*& out, int arg) override {
        out = nullptr;
        const int type = pad->type() == 1 ? 1 : 0;
        // For example, 0x10032 waits up to 0x32 = 50 ms; the upper bits do not affect the wait.
        const int wait = arg & 0xFFFF;
        // The full word is recorded before waiting, so a test can see a request that is still
        // blocked.
        pullWords.push(arg);
        std::unique_lock<std::mutex> lock(mMutex);
        auto& q = mQueues[type];
        if (q.empty() && wait != 0x7fff && !mFinished) {
            mWaiting.fetch_add(1);
            if (wait == 0) {
                // Both queues share one condition variable, so a push for the other pad wakes this
                // pull too; the predicate sends it back to sleep until its own queue has
                // something.
                mCond.wait(lock, [&] { return !q.empty() || mFinished; });
            } else {
                mCond.wait_for(lock, std::chrono::milliseconds(wait), [&] { return !q.empty() || mFinished; });
            }
            mWaiting.fetch_sub(1);
        }
        if (q.empty()) return -1;
        out = q.front();
        q.pop_front();
        return 0;
    }
    int queryIntReceived(const RefPtr<AVStreamPad>&, int key, int defaultValue) const override {
        std::lock_guard<std::mutex> lock(mValueMutex);
        // Counts queries whether or not a value is set, which lets a test check that the decoder
        // asked. The mask keeps the low 20 bits, so queries() expects a key in that form.
        ++mQueries[key & 0xFFFFF];
        auto it = ints.find(key & 0xFFFFF);
        return it == ints.end() ? defaultValue : it->second;
    }
    unsigned long long queryInt64Received(const RefPtr<AVStreamPad>&, int key,
                                          unsigned long long defaultValue) const override {
        std::lock_guard<std::mutex> lock(mValueMutex);
        auto it = int64s.find(key & 0xFFFFF);
        return it == int64s.end() ? defaultValue : static_cast<unsigned long long>(it->second);
    }
    long queryPtrReceived(const RefPtr<AVStreamPad>&, int key) const override {
        std::lock_guard<std::mutex> lock(mValueMutex);
        // Pointer keys keep 16 bits, not 20 as the integer keys do, so a key given to setPtr() has
        // to fit into them.
        auto it = ptrs.find(key & 0xFFFF);
        return it == ptrs.end() ? 0 : it->second;
    }
    int queryRefDynReceived(const RefPtr<AVStreamPad>&, int key, RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        if (valueKey(key) != 226 || !threads) return -1;
        out.reset(RefDyn<AVThread2Factory>(threads.get()));
        return 0;
    }
    int receiveIntValue(RefPtr<AVStreamPad>&, int key, int value) override {
        std::lock_guard<std::mutex> lock(mValueMutex);
        received.emplace_back(valueKey(key), value);
        return 0;
    }
    struct Event {
        int code, streamKind, samples, flushMode;
    };
    // Copies the interesting values out of the control, so a record does not depend on the
    // buffer's lifetime. Fields the event does not carry read as -1.
    int eventReceived(RefPtr<AVStreamPad>&, AVBuffer* buffer) override {
        std::lock_guard<std::mutex> lock(mValueMutex);
        mEvents.push_back({buffer->getIntValue(kCtlKeyCode, -1), buffer->getIntValue(2, -1),
                           buffer->getIntValue(53, -1), buffer->getIntValue(322, -1)});
        return 0;
    }

    // The key is stored unchanged while queries are masked, so pass it without hop bits.
    void setInt(int key, int value) {
        std::lock_guard<std::mutex> lock(mValueMutex);
        ints[key] = value;
    }
    void setInt64(int key, long long value) {
        std::lock_guard<std::mutex> lock(mValueMutex);
        int64s[key] = value;
    }
    void setPtr(int key, long value) {
        std::lock_guard<std::mutex> lock(mValueMutex);
        ptrs[key] = value;
    }
    int queries(int key) const {
        std::lock_guard<std::mutex> lock(mValueMutex);
        auto it = mQueries.find(key);
        return it == mQueries.end() ? 0 : it->second;
    }
    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(mValueMutex);
        return mEvents;
    }

    struct Words {
        // Has a mutex of its own, so a pull can record its word without holding a lock of the
        // formater.
        void push(int w) {
            std::lock_guard<std::mutex> lock(m);
            words.push_back(w);
        }
        std::vector<int> all() {
            std::lock_guard<std::mutex> lock(m);
            return words;
        }
        std::mutex m;
        std::vector<int> words;
    } pullWords;

    RefPtr<AVThread2FactoryImpl> threads;
    // Filled under mValueMutex but read directly by tests, so look at it when the decoder no
    // longer sends values.
    std::vector<std::pair<int, int>> received;

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    std::deque<AVBuffer*> mQueues[2];
    bool mFinished = false;
    std::atomic<int> mWaiting{0};
    // Guards the value maps, the query counts and the events, while mMutex guards the queues. No
    // method here takes both, so there is no lock order to respect.
    mutable std::mutex mValueMutex;
    std::map<int, int> ints;
    std::map<int, long long> int64s;
    std::map<int, long> ptrs;
    mutable std::map<int, int> mQueries;
    std::vector<Event> mEvents;
};

// --------------------------------------------------------------- the rig

// A decoder class D with a clock of its own and access to its protected
// members for the tests.
template <class D>
class Exposed : public D {
public:
    using D::D;
    using D::checkSerial;
    using D::flushCodec;
    using D::mSwitchPoint;
    using D::switchVideoDecoder;
    using D::mFirstFrameTime;
    using D::mLastOutputPts;
    using D::mSecondDecoderState;
    using D::mThread;
    using D::monitorAudio;
    using D::openCodec;
    using D::resetCodec;
    using D::updateParameter;

    // A negative clock means real time. From 0 upwards time stands still at the given value until
    // the test moves it, which makes time-based decisions repeatable.
    int64_t nowMs() const override { return clock.load() >= 0 ? clock.load() : D::nowMs(); }
    // Replaces the decoder's own startGraph(), which does not run here. With secondAfterPrepare
    // the second decoder's state becomes 1 at this point instead.
    void startGraph() override {
        if (secondAfterPrepare) this->mSecondDecoderState.store(1);
    }

    std::atomic<long long> clock{-1};
    bool secondAfterPrepare = false;
};
using TestVideoDecoder = Exposed<VideoDecoder>;
using TestAudioDecoder = Exposed<AudioDecoder>;

// Owns the doubles a decoder needs. The members are initialised in the order of their declaration,
// so looper has to stay ahead of handler, which is built from it.
struct Rig {
    Rig()
        : looper(RefPtr<RecordingLooper>::makeNew()),
          handler(RefPtr<AVHandler>::makeNew(RefPtr<AVLooper2>(looper))),
          store(RefPtr<FakeStore>::makeNew()),
          factory(RefPtr<TestFactory>::makeNew()),
          formater(new FakeFormater()) {
        // Makes key 224 answerable. Traits and loader stay null, so their keys answer -1 until a
        // test sets them.
        store->factory = factory;
        // The player's defaults: software decoding, no dynamic frame dropping.
        formater->setInt(25002, 0);
        formater->setInt(25086, 0);
    }
    ~Rig() {
        // Ends a pull that waits without limit, which would otherwise keep a decoder thread
        // blocked while the pads are being unlinked.
        formater->finish();
        formater->unlinkAllPads();
    }

    // Writes into the AVConfig object behind key 179, not into the store's own integers; use
    // store->setInt() for those.
    void config(int key, int value) { store->config->setIntValue(key, value); }

    template <class D>
    Strong<D> make() {
        // The decoder is given the formater as a raw pointer, so keep the Rig alive for as long as
        // the decoder is used.
        Strong<D> decoder(new D(kOwner, formater.get(), store, formater.get()));
        // Routes the decoder's messages to the recording looper; set before the decoder is
        // returned, so messages from opening it are recorded too.
        decoder->setHandler(handler);
        return decoder;
    }

    RefPtr<RecordingLooper> looper;
    RefPtr<AVHandler> handler;
    RefPtr<FakeStore> store;
    RefPtr<TestFactory> factory;
    Strong<FakeFormater> formater;
};

// What came out of a decoder, in order.
struct Out {
    int type;      // buffer type
    int code;      // control code (type 0)
    long long pts; // frames
    int serial;
    int endKind;   // end-of-stream controls
};

// Copies plain values, so the result stays usable after giveBack(). A control keeps pts -1 and
// serial 0 even if it carries a serial; a frame without a pts reads as 0.
inline Out describe(AVBuffer* b) {
    Out o{b->bufType(), -1, -1, 0, -1};
    if (o.type == kBufferControl) {
        o.code = b->getIntValue(kCtlKeyCode, -1);
        if (o.code == kCtlEndOfInput) o.endKind = b->getIntValue(191, -1);
    } else {
        o.pts = static_cast<long long>(b->getInt64Value(67, 0));
        o.serial = b->getIntValue(96, 0);
    }
    return o;
}

inline bool isEnd(const Out& o) { return o.type == kBufferControl && o.code == kCtlEndOfInput; }

// Reads (wait ms per read) until an end-of-stream control of a kind other
// than 0xf000000 came, `count` buffers came, or nothing came for `idle`.
// Each buffer goes to `sink` (when given) before it is given back.
inline std::vector<Out> drain(AVDecoder* d, size_t count = SIZE_MAX,
                              const std::function<void(AVBuffer*)>& sink = nullptr,
                              std::chrono::milliseconds idle = std::chrono::seconds(20)) {
    std::vector<Out> out;
    auto last = std::chrono::steady_clock::now();
    // Reaching `count` stops before another read, so later buffers stay in the decoder for the
    // next drain().
    while (out.size() < count) {
        AVBuffer* b = nullptr;
        if (d->read(b, 50) != 0 || !b) {
            // A finished (or stopped) loop queues nothing more: what it
            // queued before it left is taken without waiting.
            if (d->getState() != 3) {
                // The loop may have queued something between the timed-out read and the state
                // check. A buffer found here falls through and is recorded like the others; if
                // there is none, the collection is complete.
                if (d->read(b, 0x7fff) != 0 || !b) break;
            } else {
                // The idle time runs from the last buffer received, so a slow but steady decoder
                // is not cut off.
                if (std::chrono::steady_clock::now() - last > idle) break;
                continue;
            }
        }
        last = std::chrono::steady_clock::now();
        out.push_back(describe(b));
        // The sink may look at the buffer during the call but must not keep the pointer, as the
        // buffer is given back right after.
        if (sink) sink(b);
        b->giveBack();
        // An end of kind 0xf000000 is recorded and reading goes on; an end of kind 0 is recorded
        // and stops the loop, so it is the last entry.
        if (isEnd(out.back()) && out.back().endKind != 0xf000000) break;
    }
    return out;
}

// Leaves out controls, so the result compares directly with the pts values a test expects, in
// output order.
inline std::vector<long long> framePts(const std::vector<Out>& out) {
    std::vector<long long> pts;
    for (const Out& o : out) {
        if (o.type == kBufferVideo || o.type == kBufferAudio) pts.push_back(o.pts);
    }
    return pts;
}

// The counterpart of framePts(): the codes in output order, including that of the closing
// end-of-stream control.
inline std::vector<int> controlCodes(const std::vector<Out>& out) {
    std::vector<int> codes;
    for (const Out& o : out) {
        if (o.type == kBufferControl) codes.push_back(o.code);
    }
    return codes;
}

// A demuxer packet over a reference to the test packet's data.
inline AVBuffer* demuxerPacket(const PacketBuffer& source, int serial = 0) {
    auto* p = new FFPktBuffer();
    // Takes a reference to the packet data and copies its properties such as the timestamps, so
    // the same test packet can be fed repeatedly and the copy does not depend on its lifetime.
    av_packet_ref(p->packet(), source.packet());
    p->setIntValue(96, serial);
    return p;
}

} // namespace dec
} // namespace zvtest
