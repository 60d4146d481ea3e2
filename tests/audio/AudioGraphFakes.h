/*
 * Provides the neighbours an audio graph talks to, so that it can run in a test without a player.
 * A test puts settings, device formats and objects into GraphStore, where the graph looks them up
 * by key, and queues buffers in FakeDecoder, which hands them out when pulled; the helpers at the
 * end build such buffers. The decoder's queue is shared between the pulling thread and the test,
 * so a pull can sleep until push() or finish() wakes it. The looper and the processors record
 * their calls, which lets a test check afterwards what the graph did.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "core/zvm/AVConfig.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVFactory.h"
#include "core/zvm/AVFilter.h"
#include "core/zvm/AVHandler.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVOptionStore.h"
#include "core/zvm/AVParameter.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVStreamPad.h"
#include "core/zvm/AVStreamResponder.h"
#include "core/zvm/AVSupportFormat.h"
#include "core/zvm/AVThread2Factory.h"
#include "core/zvm/GcdLooper.h"
#include "core/zvm/TraitObject.h"
#include "player/audio/AudioGraph.h"
#include "player/audio/AudioProcessorTrait.h"
#include "player/audio/HostAudioProcessor.h"
#include "player/audio/LoudnessFilter.h"
#include "player/formats/FFFrameBuffer.h"
#include "player/formats/FFSampleFilter.h"

// Surroundings of the audio graph for tests: the player's option store, a
// decoder upstream that serves pulls from a queue, a module factory that
// makes loudness effects, host processors and a looper that records posts.
namespace zvtest {

namespace agz = com::xq::zvm;
using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;

// The trait container under option-store object 181.
class GraphTraits : public ondrix::zvplayer::TraitContainer {
public:
    int setTrait(ondrix::zvplayer::TraitType type, const RefPtr<ondrix::zvplayer::TraitObject>& object) override {
        std::lock_guard<std::mutex> lock(mutex);
        // One object per type: setting a type again replaces the earlier object.
        traits[type] = object;
        return 0;
    }
    RefPtr<ondrix::zvplayer::TraitObject> getTrait(ondrix::zvplayer::TraitType type) const override {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = traits.find(type);
        // A type that was not set gives an empty reference, not an error.
        return it == traits.end() ? RefPtr<ondrix::zvplayer::TraitObject>() : it->second;
    }
    // Mutable so that the const getTrait() can lock it too.
    mutable std::mutex mutex;
    std::map<int, RefPtr<ondrix::zvplayer::TraitObject>> traits;
};

// Effects as the player's factory makes them: loudness filters from the
// registry by the effect type's factory type.
class EffectFactory : public agz::player::AVFactory {
public:
    // Maps effect types 0 to 10 to the number the registry expects, for example 4 to 5, 7 to 3 and
    // 8 to 4. Several effect types share one factory type, which is why createAudioEffect() passes
    // the effect type along as well. A number outside the range gives 0.
    static int factoryType(int effectType) {
        static const int kTypes[] = {1, 2, 2, 2, 5, 2, 2, 3, 4, 4, 4};
        return effectType >= 0 && effectType <= 10 ? kTypes[effectType] : 0;
    }
    int init() override { return 0; }
    // Effects are the one thing this factory makes. A looper comes back empty and the other
    // requests are refused with -1.
    RefPtr<agz::AVLooper2> createLooper2() override { return RefPtr<agz::AVLooper2>(); }
    int createCodecer(int, agz::AVSource*, agz::Light<agz::AVCodecer>&, int, int) override { return -1; }
    int createVoicer(int, agz::AVSource*, agz::Light<agz::player::AVVoice>&) override { return -1; }
    int createRender(int, int, agz::AVSource*, agz::Light<agz::AVRender>&) override { return -1; }
    int createAudioEffect(int effectType, agz::AVSource* graph, agz::Light<agz::AVFilter>& out) override {
        {
            // The lock covers just the list and is released before the filter is made. The request
            // is noted first, so types that cannot be made appear in the list too.
            std::lock_guard<std::mutex> lock(mutex);
            asked.push_back(effectType);
        }
        agz::Light<agz::player::LoudnessFilter> filter = agz::player::LoudnessRegistry::createLoudness(
            static_cast<agz::player::LoudnessFactory::Type>(factoryType(effectType)), graph, effectType);
        // The target is overwritten in both cases; an effect that the registry could not make
        // leaves it empty and returns -1.
        out = agz::Light<agz::AVFilter>(filter.get());
        return filter ? 0 : -1;
    }
    std::mutex mutex;
    std::vector<int> asked;
};

// The player's option store as the graph sees it.
class GraphStore : public agz::AVOptionStore {
public:
    // The config exists from the start, while factory and traits stay empty until a test sets
    // them.
    GraphStore() : config(RefPtr<agz::AVConfig>::makeNew()) {}
    // Like the player's store: a processor still held at the end gets
    // control(2) and release().
    ~GraphStore() override {
        // takePtrValue() sets this slot to 0, so a processor that was taken out is not released a
        // second time here.
        auto* held = reinterpret_cast<agz::player::HostAudioProcessor*>(processor.load());
        if (held) {
            held->control(2);
            held->release();
        }
    }

    // Rates and formats the device takes.
    void setRates(std::vector<int32_t> list) {
        // To be called before the graph runs. Key 85 gives out a raw pointer into this vector, so
        // a second call would leave a pointer read earlier dangling.
        rates = std::move(list);
        ptrs[85] = reinterpret_cast<long>(rates.data());
    }
    void setFormats(const std::vector<int>& list) {
        formats.clear();
        // Each record starts with the format and its bytes per sample: s16 gives 2 and fltp gives
        // 4.
        for (int f : list) formats.push_back({f, av_get_bytes_per_sample(static_cast<AVSampleFormat>(f)), 1, 0});
        // Taken after the loop, because push_back may move the records while the list grows.
        ptrs[86] = reinterpret_cast<long>(formats.data());
    }

    int getIntValue(int key, int defaultValue) const override {
        std::lock_guard<std::mutex> lock(mutex);
        // The lookup uses what valueKey() makes of the key, so a test has to fill the map under
        // that value. A key that was not set gives the caller's default.
        auto it = ints.find(agz::valueKey(key));
        return it == ints.end() ? defaultValue : it->second;
    }
    int getValue(int key, void* out, unsigned long size) const override {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = floats.find(agz::valueKey(key));
        // Values here are floats, so another size is refused and the target is left untouched.
        if (it == floats.end() || size != sizeof(float)) return -1;
        std::memcpy(out, &it->second, sizeof(float));
        return 0;
    }
    int setValue(int key, const void* data, unsigned long size) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Data of another size is dropped, yet the call still returns 0.
        if (size == sizeof(float)) std::memcpy(&floats[agz::valueKey(key)], data, sizeof(float));
        return 0;
    }
    long getPtrValue(int key) const override {
        // The processor lives in an atomic outside the map, so that reading it and taking it need
        // no lock.
        if (agz::valueKey(key) == 505) return processor.load();
        std::lock_guard<std::mutex> lock(mutex);
        auto it = ptrs.find(agz::valueKey(key));
        return it == ptrs.end() ? 0 : it->second;
    }
    // Hands the processor to one taker: the slot is cleared only if it still holds the pointer the
    // caller saw, so of two callers racing for it one gets true. Without the test for 0, taking
    // from an empty slot would swap 0 for 0 and count as a success.
    bool takePtrValue(int key, long expected) override {
        return agz::valueKey(key) == 505 && expected != 0 && processor.compare_exchange_strong(expected, 0);
    }
    com::xq::yqbkit::String getString(int key) const override {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = strings.find(agz::valueKey(key));
        return it == strings.end() ? com::xq::yqbkit::String()
                                   : com::xq::yqbkit::String::fromChars(it->second.c_str());
    }
    // Objects are looked up by key. On -1 the target is not touched.
    int getRefDyn(int key, RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        switch (agz::valueKey(key)) {
        case 179: out.reset(RefDyn<agz::AVConfig>(config.get())); return 0;
        case 224:
            // An unset object answers like an unknown key, so a graph can also be tested without a
            // factory or traits.
            if (!factory) return -1;
            out.reset(RefDyn<agz::player::AVFactory>(factory.get()));
            return 0;
        case 181:
            if (!traits) return -1;
            out.reset(RefDyn<ondrix::zvplayer::TraitContainer>(traits.get()));
            return 0;
        default: return -1;
        }
    }

    RefPtr<agz::AVConfig> config;
    RefPtr<EffectFactory> factory;
    RefPtr<GraphTraits> traits;
    // The host processor's address as a number, with 0 for none. The destructor calls the
    // processor, so it has to outlive the store unless it was taken out before.
    std::atomic<long> processor{0};
    mutable std::mutex mutex;
    std::map<int, int> ints;
    std::map<int, float> floats;
    std::map<int, long> ptrs;
    std::map<int, std::string> strings;
    // Storage behind the pointers given out for keys 85 and 86; those pointers are good only while
    // the store lives.
    std::vector<int32_t> rates;
    std::vector<agz::AVSupportFormat> formats;
};

// The audio decoder upstream of the graph: answers option queries, serves
// pulls from its queue (a pull waits until a buffer or the end is there,
// unless it asks not to wait, as the decoder module's do), records values
// and events sent up to it.
class FakeDecoder : public agz::AVSource, public agz::AVStreamResponder {
public:
    FakeDecoder()
        : AVSource(102, 1, 0, nullptr),
          threads(RefPtr<agz::AVThread2FactoryImpl>::makeNew(this, false, RefPtr<agz::AVThread2Pool>())) {
        // The output pad is added during construction, so a graph can be linked to the decoder as
        // soon as it exists.
        RefPtr<agz::AVStreamPad> out = RefPtr<agz::AVStreamPad>::makeNew<agz::AVStreamOutputPad>(this, 1, -1);
        addOutputPad(out);
        // Key 96 is the serial, the same key that decodedBuffer() stamps on its frames. A test
        // that simulates a seek has to change both.
        ints[96] = 0;
        ints[450] = 7;
    }
    ~FakeDecoder() override {
        // The queue owns what was pushed, so buffers that were not pulled are given back here.
        for (agz::AVBuffer* b : queue) b->giveBack();
    }

    // Takes over the buffer. It belongs to the queue until a pull hands it on, and from then on to
    // the puller.
    void push(agz::AVBuffer* buffer) {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(buffer);
        cond.notify_all();
    }
    // Pulls find no more once the queue is empty.
    void finish() {
        std::lock_guard<std::mutex> lock(mutex);
        // Buffers still queued are delivered first; after them a pull gets -1 instead of waiting.
        // The flag is not taken back, so finish() comes last.
        finished = true;
        cond.notify_all();
    }
    void setInt(int key, int value) {
        std::lock_guard<std::mutex> lock(mutex);
        // Stored under the key as given, while queries look it up through valueKey().
        ints[key] = value;
    }
    void setFloat(int key, float value) {
        std::lock_guard<std::mutex> lock(mutex);
        floats[key] = value;
    }
    std::vector<int> eventCodes() {
        std::lock_guard<std::mutex> lock(mutex);
        // Returns a copy made under the lock, so the test can go through it while further events
        // arrive.
        return events;
    }
    std::vector<std::pair<int, float>> sentFloats() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    int pulls() const { return pullCount.load(); }

    int dataRequested(com::xq::yqbkit::Scoped<agz::AVStreamPad>&, agz::AVBuffer*& out, int arg) override {
        std::unique_lock<std::mutex> lock(mutex);
        out = nullptr;
        // Counted before the wait, so a test can see that a pull has arrived even while it is
        // still blocked. Pulls that end with -1 count too.
        ++pullCount;
        // The low 16 bits of the argument hold the wait mode and the bits above them are ignored
        // here. The mode matters only for an empty queue; a queued buffer is handed out either
        // way.
        if ((arg & 0xFFFF) == agz::utils::kAVListNoWait && queue.empty()) return -1;
        // The condition is checked again after each wake-up, so a spurious one does no harm, and a
        // push made before the wait is not missed. The lock is released during the sleep, which
        // lets push() in.
        cond.wait(lock, [this] { return !queue.empty() || finished; });
        // An empty queue after the wait means that finish() was called.
        if (queue.empty()) return -1;
        out = queue.front();
        queue.pop_front();
        return 0;
    }
    int queryIntReceived(const RefPtr<agz::AVStreamPad>&, int key, int defaultValue) const override {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = ints.find(agz::valueKey(key));
        return it == ints.end() ? defaultValue : it->second;
    }
    int queryValueReceived(const RefPtr<agz::AVStreamPad>&, int key, void* out, unsigned long size) const override {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = floats.find(agz::valueKey(key));
        // Answers floats set with setFloat(); an unknown key or another size gives -1 and leaves
        // the target alone.
        if (it == floats.end() || size != sizeof(float)) return -1;
        std::memcpy(out, &it->second, sizeof(float));
        return 0;
    }
    // The player's thread factory (226), which module threads need.
    int queryRefDynReceived(const RefPtr<agz::AVStreamPad>&, int key,
                            RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        if (agz::valueKey(key) != 226) return -1;
        out.reset(RefDyn<agz::AVThread2Factory>(threads.get()));
        return 0;
    }
    int receiveValue(RefPtr<agz::AVStreamPad>&, int key, const void* data, unsigned long size) override {
        std::lock_guard<std::mutex> lock(mutex);
        // A value that is not the size of a float is recorded as 0, so its key still shows up in
        // the list.
        float value = 0.0f;
        if (size == sizeof(float)) std::memcpy(&value, data, sizeof(float));
        received.emplace_back(agz::valueKey(key), value);
        return 0;
    }
    int eventReceived(RefPtr<agz::AVStreamPad>&, agz::AVBuffer* buffer) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Keeps the control code and no pointer to the buffer; a buffer without a code is recorded
        // as -1.
        events.push_back(buffer->getIntValue(agz::kCtlKeyCode, -1));
        return 0;
    }

    RefPtr<agz::AVThread2FactoryImpl> threads;
    mutable std::mutex mutex;
    std::condition_variable cond;
    std::deque<agz::AVBuffer*> queue;
    bool finished = false;
    std::map<int, int> ints;
    std::map<int, float> floats;
    std::vector<int> events;
    std::vector<std::pair<int, float>> received;
    // Atomic so that pulls() can read it without the mutex, for instance while a test polls for a
    // pull to arrive.
    std::atomic<int> pullCount{0};
};

// A looper that records what is posted to it.
class PostRecorder : public agz::AVLooper2 {
public:
    // Plain copies of the numbers in a message, so they stay readable after the message is gone.
    struct Posted {
        int what, code, parameter, source;
    };
    int open(int) override { return 0; }
    void close() override {}
    // The message is noted and reported as accepted, but it is not delivered to a handler.
    int postMessage_l(const agz::AVMessage& msg, unsigned) override {
        std::lock_guard<std::mutex> lock(mutex);
        posted.push_back({msg.what, msg.code, msg.parameter, msg.sourceId});
        return 0;
    }
    // Nothing handles messages here, so a send that expects an answer fails.
    int sendMessage_l(const agz::AVMessage&, int) override { return -1; }
    int dispatchMessage(const agz::AVMessage&) override { return 0; }
    std::vector<Posted> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return posted;
    }
    std::mutex mutex;
    std::vector<Posted> posted;
};

// The host's processor: scales every sample by its gain; counts its calls.
class ScalingHostProcessor : public agz::player::HostAudioProcessor {
public:
    int open(int sampleRate, int channels, int streamValue, int format) override {
        ++opens;
        // Kept in the order of the parameters: rate, channels, stream value, format. The call is
        // recorded even if openResult makes it fail.
        openArgs = {sampleRate, channels, streamValue, format};
        return openResult;
    }
    int process(float* planes[8], int samples, int64_t) override {
        ++processed;
        int n = 0;
        // The planes end at the first null pointer or after eight, so stereo sets lastPlanes to 2.
        for (int c = 0; c < 8 && planes[c]; ++c, ++n) {
            // Scales in place, so the caller finds the result in its own planes: 0.8 becomes 0.4
            // at the default gain. This happens even when processResult reports a failure.
            for (int i = 0; i < samples; ++i) planes[c][i] *= gain;
        }
        lastPlanes = n;
        return processResult;
    }
    int close() override {
        ++closes;
        return 0;
    }
    int control(int value) override {
        // Kept in order, so a test can find the 2 that GraphStore sends before its release().
        controls.push_back(value);
        return 0;
    }
    // Counts without deleting. The object stays with the test, which can still read the counters
    // after the store is gone.
    void release() override { ++releases; }

    // Plain fields, not atomics: gain and the two results are meant to be set before the graph
    // uses the processor.
    float gain = 0.5f;
    int openResult = 0;
    int processResult = 0;
    std::atomic<int> opens{0};
    std::atomic<int> processed{0};
    std::atomic<int> closes{0};
    std::atomic<int> releases{0};
    std::atomic<int> lastPlanes{0};
    std::vector<int> openArgs;
    std::vector<int> controls;
};

// The player trait's processor: counts what it is given.
class CountingTraitProcessor : public agz::player::AudioProcessorTrait {
public:
    int open(const agz::player::AudioProcessorOpenRecord* record) override {
        ++opens;
        // Copies the whole record, so the test can read it after the caller's record is gone.
        lastOpen = *record;
        return 0;
    }
    // Leaves the audio as it is and notes only the sample count of the latest frame.
    int process(const agz::player::AudioProcessorFrame* frame) override {
        ++processed;
        lastSamples = frame->samples;
        return 0;
    }
    int close() override {
        ++closes;
        return 0;
    }
    std::atomic<int> opens{0};
    std::atomic<int> processed{0};
    std::atomic<int> closes{0};
    int lastSamples = 0;
    // The braces zero the record, so its fields have defined values even if open() was not called.
    agz::player::AudioProcessorOpenRecord lastOpen{};
};

// A decoded frame as the decoder hands it on.
inline agz::AVBuffer* decodedBuffer(const AVFrame* frame, int serial, int64_t pts) {
    auto* buffer = new agz::ffmpeg::FFAudioBuffer();
    // Takes a reference of its own, so the caller still owns its frame and has to free it.
    av_frame_ref(buffer->frame(), frame);
    // The data pointer goes back in unchanged; the call is made for the mark that is set beside
    // it.
    buffer->setRefData(buffer->getMutData(), agz::ffmpeg::FFSampleFilter::kFrameMark);
    buffer->setIntValue(96, serial);
    // The cast keeps the bits, so a negative pts comes back intact when it is read as signed
    // again.
    buffer->setInt64Value(67, static_cast<unsigned long long>(pts));
    return buffer;
}

// The decoder's announcement of a stream's format (code 14).
inline agz::AVBuffer* parameterBuffer(const AVFrame* frame) {
    // Copies four numbers and holds no reference to the frame. The new buffer belongs to the
    // caller, who usually passes it on with push().
    auto* p = new agz::AudioParameter();
    p->setIntValue(52, frame->format);
    p->setIntValue(53, frame->nb_samples);
    p->setIntValue(54, frame->ch_layout.nb_channels);
    p->setIntValue(65, frame->sample_rate);
    return p;
}

// The final end of a stream.
inline agz::AVBuffer* endBuffer() { return new agz::AVCtlPack1(agz::kCtlEndOfInput, 191, 0); }

}  // namespace zvtest
