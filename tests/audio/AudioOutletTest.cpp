/*
 * Tests AudioOutlet, the stage that takes buffers from upstream, opens a voice for them and runs a
 * clock from what was written. AudioOutletTest works on the test's own thread: begin() opens the
 * outlet and hands it a stream parameter, then feed() takes a buffer through beforeProcessing and
 * dataProcessing. AudioOutletConcurrency starts the module thread and sends buffers through
 * FakeUpstream. VoiceScript joins the two sides: tests put the voice's answers in it and read back
 * the calls that RecordingVoice noted, under its mutex. TestFactory hands out recording voices, or
 * real ones when told to. Options go into the store before the step that needs them, mostly ahead
 * of begin() or startLoop().
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/AVParameter.h"
#include "core/zvm/ZVGlobalConfig.h"
#include "platform/audiotoolbox/OutputUnit.h"
#include "player/audio/ALVoice.h"
#include "player/audio/AUVoice.h"
#include "player/audio/AVDummyVoice.h"
#include "player/audio/AudioOutlet.h"
#include "tests/audio/VoiceTestSupport.h"
#include "tests/core/TestUtil.h"
#include "tests/support/OutletFakes.h"
#include "tests/support/TestMedia.h"

namespace {

namespace at = zvplatform::audiotoolbox;
namespace ids = com::xq::zvm;

using com::xq::yqbkit::RefPtr;
using com::xq::zvm::AudioParameter;
using com::xq::zvm::AVBuffer;
using com::xq::zvm::AVCtl64Pack2;
using com::xq::zvm::AVCtlPack0;
using com::xq::zvm::AVCtlPack1;
using com::xq::zvm::AVCtlPack2;
using com::xq::zvm::AVSource;
using com::xq::zvm::Light;
using com::xq::zvm::Strong;
using com::xq::zvm::ZVGlobalConfig;
using com::xq::zvm::player::ALVoice;
using com::xq::zvm::player::AudioOutlet;
using com::xq::zvm::player::AudioOutletInfo;
using com::xq::zvm::player::AUVoice;
using com::xq::zvm::player::AVClock;
using com::xq::zvm::player::AVDummyVoice;
using com::xq::zvm::player::AVFactory;
using com::xq::zvm::player::AVVoice;
using com::xq::zvm::player::AVVoicePool;
using com::xq::zvm::utils::AVSortQueue;
using com::xq::zvm::utils::AVState;
using zvtest::FakeOptionStore;
using zvtest::FakeUpstream;
using zvtest::MessageChannel;
using zvtest::PostedMessage;
using zvtest::TestPcm;
using zvtest::WavData;

constexpr int kRate = 48000;
constexpr int kSamples = 960; // 20 ms at 48 kHz
// 960 frames of 2 channels and 2 bytes are 3840 bytes. At 48000 * 4 = 192000 bytes per second that
// is the 20 ms which the clock expectations add to a buffer's pts.
constexpr int kBytes = kSamples * 4; // stereo 16-bit

// What the recording voices are told to do, and what they saw. Shared by
// every voice the test factory makes; any thread.
struct VoiceScript {
    // Guards the fields below. Tests without the module thread assign some of them directly; once
    // that thread runs, access goes through this mutex or read().
    std::mutex mutex;
    std::map<int, int> openResults; // by voice type; 0 when absent
    // One entry is used up by each PCM write; control and null writes leave the queue alone. With
    // {6} the first PCM write answers 6 and the next one is taken normally.
    std::deque<int> writeResults;   // PCM write results, consumed first (then 0)
    int untakenWrites = 0;          // PCM writes after those that answer 0 but take nothing
    bool checkFormat = true;        // the voice base's format checks at open
    int latency = 0;
    int eosDelay = 0;
    int eosDrainStep = 0;           // the end-of-stream delay drops by this at every read
    int playPosition = 0;
    int formatChanged = 0;
    int deviceRate = 0;
    int deviceChannels = 0;
    int opens = 0, starts = 0, stops = 0, closes = 0, forceWrites = 0, emptyWrites = 0, untaken = 0;
    std::vector<int> controls;
    std::vector<int> holds; // key 0 of each hold control (67)
    // The pts of the PCM buffers that write() took, in order. Refused and force-written buffers
    // are not listed, so tests use it to prove what would have been heard.
    std::vector<long long> pcm;
    std::vector<int> mutes;
    std::vector<std::pair<float, float>> volumes;
    std::vector<std::pair<int, int>> sets;
    std::vector<int> fades;

    // Returns a copy made under the mutex, so the caller can inspect it while voices go on
    // recording. The field has to belong to this script, and the caller must not hold the mutex
    // already, because std::mutex is not recursive.
    template <class T>
    T read(const T& field) {
        std::lock_guard<std::mutex> lock(mutex);
        return field;
    }
};

// A voice that records its calls and answers as the script says.
class RecordingVoice : public AVVoice {
public:
    RecordingVoice(int type, AVSource* parent, std::shared_ptr<VoiceScript> script)
        : AVVoice(type, parent), mScript(std::move(script)) {}

    // Counts the attempt, then looks up the scripted result for this voice's type; a non-zero
    // result returns before AVVoice::open() runs. With openResults {{304, -1}} a voice of type 304
    // fails here, while one of type 306 goes on to the base.
    int open() override {
        int result = 0;
        {
            std::lock_guard<std::mutex> lock(mScript->mutex);
            ++mScript->opens;
            auto it = mScript->openResults.find(voiceType());
            if (it != mScript->openResults.end()) result = it->second;
        }
        if (result != 0) return result;
        const int base = AVVoice::open();
        // The base's open() has run in either case; with checkFormat off only its result is
        // ignored, which lets a test open a voice with a zero rate or channel count.
        return mScript->read(mScript->checkFormat) ? base : 0;
    }
    // The lock ends before the base is called, here and in the other recording overrides. Several
    // overrides of this class take the same mutex, so a base method that reached one of them with
    // the lock held would deadlock.
    void close() override {
        {
            std::lock_guard<std::mutex> lock(mScript->mutex);
            ++mScript->closes;
        }
        AVVoice::close();
    }
    int start() override {
        {
            std::lock_guard<std::mutex> lock(mScript->mutex);
            ++mScript->starts;
        }
        return AVVoice::start();
    }
    void stop() override {
        {
            std::lock_guard<std::mutex> lock(mScript->mutex);
            ++mScript->stops;
        }
        AVVoice::stop();
    }
    // Handles four cases in order: a null buffer is counted, a control is noted and passed to the
    // base, a PCM write may be answered by the script, and otherwise the PCM is taken. The PCM
    // cases do not reach AVVoice::write().
    int write(AVBuffer* buffer) override {
        std::unique_lock<std::mutex> lock(mScript->mutex);
        if (buffer == nullptr) {
            ++mScript->emptyWrites;
            return 0;
        }
        if (buffer->bufType() == ids::kBufferControl) {
            // Key 98 gives the control's code. For code 67 the value under key 0 is kept as well,
            // since the code alone does not tell a hold (1) from a release (0).
            mScript->controls.push_back(buffer->getIntValue(98, -1));
            if (buffer->getIntValue(98, -1) == 67) mScript->holds.push_back(buffer->getIntValue(0, -1));
            lock.unlock();
            return AVVoice::write(buffer);
        }
        int result = 0;
        // Scripted results go first, and untakenWrites counts only once they are used up. A
        // scripted 0 counts as a taken buffer, whereas an untaken write returns 0 early and leaves
        // no pts.
        if (!mScript->writeResults.empty()) {
            result = mScript->writeResults.front();
            mScript->writeResults.pop_front();
        } else if (mScript->untakenWrites > 0) {
            --mScript->untakenWrites;
            ++mScript->untaken;
            return 0;
        }
        if (result == 0) {
            mScript->pcm.push_back(static_cast<long long>(buffer->getInt64Value(67, 0)));
            // Moving the offset to the end marks the buffer as consumed. An untaken write returns
            // the same 0 without this, and that difference makes the outlet offer the buffer
            // again.
            buffer->setOffset(static_cast<int>(buffer->getSize()));
        }
        return result;
    }
    // Consumes the buffer without recording its pts, so a skipped buffer shows up in forceWrites
    // and stays out of pcm.
    int forceWrite(AVBuffer* buffer) override {
        std::lock_guard<std::mutex> lock(mScript->mutex);
        ++mScript->forceWrites;
        buffer->setOffset(static_cast<int>(buffer->getSize()));
        return 0;
    }
    int getLatency(int) const override { return mScript->read(mScript->latency); }
    // A device playing slower than real time: its queue shrinks by the step
    // at every look, however long the outlet slept in between.
    int getEosDelay(int) const override {
        // Returns the value from before the drop: with a delay of 60 and a step of 5, successive
        // reads give 60, 55 and so on down to 0, where std::max holds it. A step of 0 repeats the
        // same delay at every read, like a device that has stopped playing.
        std::lock_guard<std::mutex> lock(mScript->mutex);
        const int delay = mScript->eosDelay;
        mScript->eosDelay = std::max(0, delay - mScript->eosDrainStep);
        return delay;
    }
    int getIntValue(int key, int defaultValue) const override {
        // The key is reduced with valueKey() before it is compared. Most of the cases read the
        // script at the moment of the call, so a test can change an answer while the voice is
        // open; the fixed 5 under 357 is the session id that tests expect back from the outlet.
        switch (ids::valueKey(key)) {
        case 298:
            return mScript->read(mScript->playPosition);
        case 69:
            return 0;
        case 357:
            return 5;
        case 363:
            return mScript->read(mScript->deviceRate);
        case 364:
            return mScript->read(mScript->deviceChannels);
        case 366:
            return mScript->read(mScript->formatChanged);
        case 1058:
        case 1059:
            return 1;
        default:
            return AVVoice::getIntValue(key, defaultValue);
        }
    }
    int setIntValue(int key, int value) override {
        {
            std::lock_guard<std::mutex> lock(mScript->mutex);
            // Records the reduced key, so that expectations can compare with plain key numbers,
            // and then lets the base apply the value.
            mScript->sets.emplace_back(ids::valueKey(key), value);
        }
        return AVVoice::setIntValue(key, value);
    }
    int setIsMute(int mute) override {
        {
            std::lock_guard<std::mutex> lock(mScript->mutex);
            mScript->mutes.push_back(mute);
        }
        return AVVoice::setIsMute(mute);
    }
    void setVolume(float left, float right) override {
        {
            std::lock_guard<std::mutex> lock(mScript->mutex);
            mScript->volumes.emplace_back(left, right);
        }
        AVVoice::setVolume(left, right);
    }

private:
    std::shared_ptr<VoiceScript> mScript;
};

// The player's factory: recording voices, or the real ones.
class TestFactory : public AVFactory {
public:
    explicit TestFactory(std::shared_ptr<VoiceScript> script) : mScript(std::move(script)) {}

    int init() override { return 0; }
    RefPtr<ids::AVLooper2> createLooper2() override { return RefPtr<ids::AVLooper2>(); }
    int createCodecer(int, AVSource*, Light<ids::AVCodecer>&, int, int) override { return -1; }
    // Logs the type as it was asked for, before -1 becomes 309 and before a failure is considered.
    // types() therefore counts attempts, failed ones included, and not voices made.
    int createVoicer(int type, AVSource* outlet, Light<AVVoice>& out) override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mTypes.push_back(type);
        }
        const int t = type == -1 ? 309 : type;
        // A failure returns with out untouched, so no voice exists whose open() could be counted.
        // That is a different path from openResults, where the voice is made and then fails to
        // open.
        if (failure != 0) return failure;
        if (!real) {
            // A recording voice is made for whatever type is asked for, so 304 and 306 are mere
            // labels here, which select the scripted open result and the outlet's own choices.
            out = Light<AVVoice>::makeNew<RecordingVoice>(t, outlet, mScript);
            return 0;
        }
        switch (t) {
        case 304:
            out = Light<AVVoice>::makeNew<ALVoice>(outlet);
            return 0;
        case 306:
            out = Light<AVVoice>::makeNew<AUVoice>(outlet);
            return 0;
        case 309:
            out = Light<AVVoice>::makeNew<AVDummyVoice>(outlet);
            return 0;
        default:
            return -1;
        }
    }
    int createRender(int, int, AVSource*, Light<ids::AVRender>&) override { return 0; }
    int createAudioEffect(int, AVSource*, Light<ids::AVFilter>&) override { return -1; }

    std::vector<int> types() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTypes;
    }

    // Atomic, like failure below, because createVoicer() can run on the outlet's thread while the
    // test thread owns the factory.
    std::atomic<bool> real{false};
    std::atomic<int> failure{0}; // non-zero: every call fails with it

private:
    std::shared_ptr<VoiceScript> mScript;
    std::mutex mMutex;
    std::vector<int> mTypes;
};

// The capture receiver: takes `limit` buffers, then says it is complete.
class CaptureReceiver : public AVSource {
public:
    explicit CaptureReceiver(int limit) : AVSource(0, 0, 0, nullptr), mLimit(limit) {}
    int setIntValue(int key, int value) override {
        std::lock_guard<std::mutex> lock(mMutex);
        // Notes the stream format the outlet announces, by reduced key, so a test can check that
        // it arrived.
        format[ids::valueKey(key)] = value;
        return 0;
    }
    int write(AVBuffer*) override {
        std::lock_guard<std::mutex> lock(mMutex);
        // The increment comes first, so with a limit of 3 the writes answer 0, 0 and 1: the buffer
        // that fills the receiver is itself counted.
        return ++writes >= mLimit ? 1 : 0;
    }
    std::mutex mMutex;
    std::map<int, int> format;
    int writes = 0;

private:
    const int mLimit;
};

// Sets a process-wide value for one test.
class GlobalInt {
public:
    // The old value is read in the initialiser list, before the body overwrites it. A key that was
    // not set is read as 0 and goes back as 0. Objects for the same key may be nested: the inner
    // one restores the outer one's value when its scope ends.
    GlobalInt(int key, int value) : mKey(key), mOld(ZVGlobalConfig::singleton()->getIntValue(key, 0)) {
        ZVGlobalConfig::singleton()->setIntValue(key, value);
    }
    ~GlobalInt() { ZVGlobalConfig::singleton()->setIntValue(mKey, mOld); }
    GlobalInt(const GlobalInt&) = delete;
    GlobalInt& operator=(const GlobalInt&) = delete;

private:
    int mKey;
    int mOld;
};

// Builds the buffer that describes a stream; the outlet opens its device when this passes through
// beforeProcessing. The object is on the heap and the caller hands the raw pointer on.
AudioParameter* audioParameter(int rate, int channels, int format, int samples) {
    auto* p = new AudioParameter();
    p->setIntValue(65, rate);
    p->setIntValue(54, channels);
    p->setIntValue(52, format);
    p->setIntValue(53, samples);
    return p;
}

// 20 ms of stereo 16-bit PCM, every sample `value`.
TestPcm* pcm16(long long pts, int16_t value = 1000, int serial = 0) {
    // One entry for each channel of each frame: 960 * 2 = 1920 values, which is kBytes in size. A
    // value of 0 makes a silent buffer, and a serial other than 0 makes one that belongs to
    // another serial than the tests' usual buffers.
    std::vector<int16_t> samples(static_cast<size_t>(kSamples) * 2, value);
    return TestPcm::interleaved(samples.data(), kBytes, 2, kSamples, AV_SAMPLE_FMT_S16, serial, pts).release();
}

// Stereo 16-bit PCM of given sample values (interleaved).
TestPcm* pcm16Of(const std::vector<int16_t>& samples, long long pts) {
    // The vector holds left and right in turn, so 1920 values are 960 frames and 1920 * 2 = 3840
    // bytes. An odd count would not form whole frames.
    const int frames = static_cast<int>(samples.size() / 2);
    return TestPcm::interleaved(samples.data(), static_cast<int>(samples.size() * 2), 2, frames, AV_SAMPLE_FMT_S16,
                                0, pts)
        .release();
}

// The code travels under key 191. Tests use 0 for an end that finishes the loop and 0xf000000 for
// a loop restart, after which the outlet stays started.
AVBuffer* endOfStream(int code) { return new AVCtlPack2(0, 191, code, 202, 0); }

// Interleaved frames of the clip, zero frames (silence before, between and
// after the audio) left out.
std::vector<uint8_t> audibleFrames(const std::vector<uint8_t>& bytes, size_t frameBytes) {
    // Drops a frame when all of its bytes are zero, so a frame with one silent channel stays
    // whole. Sent and received audio both go through this, which keeps silent frames in the clip
    // itself from counting as a difference. A partial frame at the end is left out, and frameBytes
    // must be above 0 for the loop to advance.
    std::vector<uint8_t> out;
    for (size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes) {
        const auto begin = bytes.begin() + static_cast<long>(at);
        if (std::all_of(begin, begin + static_cast<long>(frameBytes), [](uint8_t b) { return b == 0; })) continue;
        out.insert(out.end(), begin, begin + static_cast<long>(frameBytes));
    }
    return out;
}

// Fixture for an outlet without its thread. Tests with a table call SetUp() again for each case
// and release() at its end, so options, script and factory counts start afresh. The message
// channel is not replaced by SetUp(), so those tests clear its log or compare with an earlier
// count.
class AudioOutletTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = RefPtr<FakeOptionStore>::makeNew();
        store->setPtr(86, reinterpret_cast<long>(zvtest::testSupportFormats()));
        store->setInt(87, 6);
        store->setFloat(147, 1.0f);
        store->setFloat(148, 1.0f);
        // The default voice type; tests that need 304 or 306 overwrite it before the device opens.
        store->setInt(214, 309);
        script = std::make_shared<VoiceScript>();
        factory = RefPtr<TestFactory>::makeNew(script);
        store->factory = factory;
        // The output settings do not belong to the fixture object and would outlive a test that
        // chose another sink, so they are reset before each one.
        at::OutputSettings none;
        none.sink = at::OutputSinkKind::kNone;
        at::setOutputSettings(none);
    }
    void TearDown() override { release(); }

    // Makes the upstream first, because the outlet is built with a pointer to it, and attaches the
    // handler so that messages reach the channel. Nothing is opened yet, which lets a test apply
    // settings before there is a device.
    AudioOutlet* make() {
        upstream = Light<FakeUpstream>::makeNew(store, 1);
        outlet = Light<AudioOutlet>::makeNew(0, nullptr, store, upstream.get());
        outlet->setHandler(channel.handler);
        return outlet.get();
    }
    // Goes from the source downwards: the upstream is finished, the outlet is stopped, closed and
    // dropped, and the pads are unlinked after that. The checks let it run twice, as happens when
    // a test calls it itself and TearDown() follows.
    void release() {
        if (upstream) upstream->finish();
        if (outlet) {
            outlet->stop();
            outlet->close();
        }
        outlet = Light<AudioOutlet>();
        if (upstream) upstream->unlinkAllPads();
        upstream = Light<FakeUpstream>();
    }

    // Without the thread: opened, marked started, and given its stream
    // parameter (which opens the device). The result of that step.
    int begin(int rate = kRate, int channels = 2, int format = AV_SAMPLE_FMT_S16, int samples = kSamples,
              bool started = true) {
        // Keeps an outlet that the test has already made, so settings applied after make()
        // survive. The expected result is kSkip, since a parameter has no audio for the second
        // step. A failed device gives kSkip too, so tests look at deviceState(): 2 when open, 1
        // when opening failed.
        if (!outlet) make();
        EXPECT_EQ(outlet->open(), 0);
        if (started) outlet->setState(AVState::kStarted);
        AVBuffer* parameter = audioParameter(rate, channels, format, samples);
        return outlet->beforeProcessing(parameter, -1);
    }
    // One buffer through both steps, as the loop does.
    int feed(AVBuffer* buffer) {
        // The second step runs only when the first one returns 0, so a buffer that is dropped or
        // consumed early never gets to dataProcessing. The result does not tell which of the two
        // steps skipped it.
        int result = outlet->beforeProcessing(buffer, -1);
        if (result == 0) result = outlet->dataProcessing(buffer);
        return result;
    }
    long long clockPts() { return outlet->clock()->getPts(); }

    RefPtr<FakeOptionStore> store;
    std::shared_ptr<VoiceScript> script;
    RefPtr<TestFactory> factory;
    MessageChannel channel;
    Light<FakeUpstream> upstream;
    Light<AudioOutlet> outlet;
};

// ---- device ----

TEST_F(AudioOutletTest, OpensTheConfiguredVoiceAndPublishesItsClock) {
    make();
    // The clock is in the store as soon as the outlet exists, before any device is open.
    EXPECT_EQ(store->clockAt(94), outlet->clock().get());
    EXPECT_EQ(begin(), AudioOutlet::kSkip);
    EXPECT_EQ(outlet->deviceState(), 2);
    EXPECT_EQ(factory->types(), std::vector<int>{309});
    EXPECT_EQ(outlet->getIntValue(619, -1), 309);
    EXPECT_EQ(outlet->getIntValue(356, -1), 5); // the voice's session id
    EXPECT_EQ(outlet->bytesPerSecond(), kRate * 4);
    EXPECT_GT(static_cast<long long>(outlet->getInt64Value(434, 0)), 0);
    EXPECT_GT(static_cast<long long>(outlet->getInt64Value(435, 0)), 0);
    EXPECT_EQ(script->read(script->starts), 1);
    // Messages are waited for and not read at once, since the channel may deliver them later than
    // the call that caused them.
    ASSERT_TRUE(channel.waitFor(25));
    EXPECT_EQ(channel.log->messages(25)[0].code, 22);
    EXPECT_EQ(channel.log->messages(25)[0].parameter, 1);
    // The parameter's keys are the outlet's.
    EXPECT_EQ(outlet->getIntValue(65, -1), kRate);
    EXPECT_EQ(outlet->getIntValue(54, -1), 2);
    EXPECT_EQ(outlet->getIntValue(52, -1), AV_SAMPLE_FMT_S16);
    EXPECT_EQ(outlet->getIntValue(53, -1), kSamples);

    // The destructor withdraws the clock from the store.
    release();
    EXPECT_EQ(store->clockAt(94), nullptr);
    EXPECT_EQ(script->read(script->closes), 1);
}

// The voice reports 44100 Hz and 1 channel where 48000 and 2 were asked for, so the event can only
// have come from the device's answer. The outlet passes the pair upstream and notes the change in
// the store under 366.
TEST_F(AudioOutletTest, DeviceThatChangesTheFormatTellsUpstream) {
    script->formatChanged = 1;
    script->deviceRate = 44100;
    script->deviceChannels = 1;
    EXPECT_EQ(begin(), AudioOutlet::kSkip);
    EXPECT_EQ(upstream->formatEvents(), (std::vector<std::pair<int, int>>{{44100, 1}}));
    EXPECT_EQ(store->getIntValue(366, -1), 1);
}

TEST_F(AudioOutletTest, FailedVoiceGetsOneAudioUnitAttempt) {
    struct Case {
        const char* name;
        int type;
        std::map<int, int> failures;
        bool started;
        std::vector<int> types;
        int deviceState;
        int lowLatency; // option 365 afterwards (0 before)
    };
    // A type other than 306 that fails to open gets one more attempt as 306, provided the outlet
    // is started; a failing 306 is not tried again. Option 365 becomes 1 even in the case that is
    // not started, where no second attempt follows.
    const Case cases[] = {
        {"OpenAL fails, AudioUnit opens", 304, {{304, -1}}, true, {304, 306}, 2, 1},
        {"both fail", 304, {{304, -1}, {306, -1}}, true, {304, 306}, 1, 1},
        {"AudioUnit fails", 306, {{306, -1}}, true, {306}, 1, 0},
        {"not started", 304, {{304, -1}}, false, {304}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        store->setInt(214, c.type);
        store->setInt(365, 0);
        script->openResults = c.failures;
        EXPECT_EQ(begin(kRate, 2, AV_SAMPLE_FMT_S16, kSamples, c.started), AudioOutlet::kSkip);
        EXPECT_EQ(factory->types(), c.types);
        EXPECT_EQ(outlet->deviceState(), c.deviceState);
        EXPECT_EQ(static_cast<bool>(outlet->voice()), c.deviceState == 2);
        // Low latency is asked for before the AudioUnit attempt.
        EXPECT_EQ(store->getIntValue(365, -1), c.lowLatency);
        release();
    }
}

// The factory cannot make a voice: the open ends at once, without the
// AudioUnit attempt that a voice failing to open gets; pooled or not.
TEST_F(AudioOutletTest, AFactoryFailureEndsTheOpenAtOnce) {
    for (const bool pooled : {false, true}) {
        SCOPED_TRACE(pooled);
        SetUp();
        store->setInt(214, 304);
        store->setInt(365, 0);
        if (pooled) store->setInt(1060, 1);
        // This makes the factory fail and not the voice, so opens stays at 0 and the fallback to
        // 306 must not start.
        factory->failure = -7;
        EXPECT_EQ(begin(), AudioOutlet::kSkip);
        EXPECT_EQ(factory->types(), std::vector<int>{304});
        EXPECT_EQ(outlet->deviceState(), 1);
        EXPECT_FALSE(outlet->voice());
        EXPECT_EQ(store->getIntValue(365, -1), 0) << "no low-latency request";
        EXPECT_EQ(script->read(script->opens), 0);
        release();
    }
}

TEST_F(AudioOutletTest, FailedDeviceIsCountedUntilReported) {
    store->setInt(214, 306);
    script->openResults = {{306, -1}};
    ASSERT_EQ(begin(), AudioOutlet::kSkip);
    // State 1 means the open failed. Buffers fed in this state are answered with 0 and lost, and
    // key 1111 counts them: three after the loop below.
    ASSERT_EQ(outlet->deviceState(), 1);
    // Buffers that find no device do not reopen it: its test counts on.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(feed(pcm16(i * 20)), 0);
    EXPECT_EQ(outlet->deviceState(), 1);
    EXPECT_EQ(factory->types().size(), 1u);
    EXPECT_GT(outlet->tryOpenCount(), 32);
    EXPECT_EQ(outlet->getIntValue(1111, -1), 3);

    AudioOutletInfo info;
    outlet->testDevice(&info);
    EXPECT_EQ(info.mTryOpenCount, 32); // counted on without reopening
    outlet->testDevice(&info);
    EXPECT_EQ(info.mTryOpenCount, 33);
    // The bound on calls ends the loop if the count stops rising, so a fault shows in the
    // expectations that follow and not as a hang.
    for (int calls = 0; info.mTryOpenCount < 10000 && calls < 20000; ++calls) outlet->testDevice(&info);
    // The call that passed 9999 reported the failure; nothing was reopened.
    EXPECT_EQ(info.mTryOpenCount, 10000);
    EXPECT_EQ(factory->types().size(), 1u);
    ASSERT_TRUE(channel.waitFor(ids::kMsgIsOpenDeviceFail));
    // Flushes before counting, so that a second report still on its way would be seen: the failure
    // is told once.
    channel.flush();
    EXPECT_EQ(channel.log->count(ids::kMsgIsOpenDeviceFail), 1u);
    const PostedMessage m = channel.log->messages(ids::kMsgIsOpenDeviceFail)[0];
    EXPECT_EQ(m.parameter, 1);
    EXPECT_EQ(m.target, 0x0FFFFFFF);
}

TEST_F(AudioOutletTest, FailedDeviceIsReopenedWhileRunningWhenAsked) {
    store->config->setIntValue(49061, 2);
    store->setInt(214, 306);
    script->openResults = {{306, -1}};
    ASSERT_EQ(begin(), AudioOutlet::kSkip);
    AudioOutletInfo info;
    // Counts 1 to 31 have bit 5 clear and reopen the device; from 32 on it is set, so the last 9
    // of these 40 calls leave the device alone.
    for (int i = 0; i < 40; ++i) outlet->testDevice(&info);
    // 31 reopens, then 32 calls left alone (bit 5 of the count).
    EXPECT_EQ(factory->types().size(), 1u + 31u);
    // A working device again: opened and counted from zero.
    script->openResults.clear();
    // Of the 32 quiet calls 9 are used and 23 remain. The next call brings the count to 64, where
    // bit 5 is clear again, so the reopen comes at the 24th call, within the 30 allowed.
    for (int i = 0; i < 30 && outlet->deviceState() != 2; ++i) outlet->testDevice(&info);
    EXPECT_EQ(outlet->deviceState(), 2);
    EXPECT_EQ(info.mTryOpenCount, 0);
}

TEST_F(AudioOutletTest, NewStreamParameterReopensTheDevice) {
    ASSERT_EQ(begin(), AudioOutlet::kSkip);
    // A second parameter replaces the voice: two types asked for and one close. 44100 * 4 = 176400
    // bytes per second shows that the new rate is in force.
    AVBuffer* second = audioParameter(44100, 2, AV_SAMPLE_FMT_S16, kSamples);
    EXPECT_EQ(outlet->beforeProcessing(second, -1), AudioOutlet::kSkip);
    EXPECT_EQ(factory->types().size(), 2u);
    EXPECT_EQ(script->read(script->closes), 1);
    EXPECT_EQ(outlet->deviceState(), 2);
    EXPECT_EQ(outlet->bytesPerSecond(), 44100 * 4);
}

// ---- the clock ----

TEST_F(AudioOutletTest, ClockTakesTheWrittenTimeMinusTheLatency) {
    script->latency = 100;
    ASSERT_EQ(begin(), AudioOutlet::kSkip);
    // The clock is the buffer's end less what the device still has to play: for pts 0 that is 0 +
    // 20 - 100 = -80, so it may be negative. The jump from 40 to 1000 shows that it follows the
    // pts and not the amount written.
    for (long long pts : {0LL, 20LL, 40LL, 1000LL}) {
        ASSERT_EQ(feed(pcm16(pts)), 0);
        EXPECT_EQ(clockPts(), pts + 20 - 100);
    }
    EXPECT_EQ(outlet->getIntValue(57, -1), 100);
    EXPECT_EQ(static_cast<long long>(outlet->getInt64Value(1112, 0)), 0);
    EXPECT_GT(static_cast<long long>(outlet->getInt64Value(478, 0)), 0);
    ASSERT_TRUE(channel.waitFor(ids::kMsgIsAudioRenderStart));
    channel.flush();
    EXPECT_EQ(channel.log->count(ids::kMsgIsAudioRenderStart), 1u);
}

TEST_F(AudioOutletTest, LatencySmoothingOverTheFirstMedia) {
    // Over the first 500 ms of media the latency grows with the pts.
    store->config->setIntValue(42869, 1);
    store->config->setIntValue(42870, 500);
    script->latency = 200;
    ASSERT_EQ(begin(), AudioOutlet::kSkip);
    // Pairs of pts and the latency expected for it. Within the window the latency is 200 * pts /
    // 500, so 250 gives 100 and 499 gives 199.6, cut to 199; from 500 on it is the full 200. The
    // first clock value is therefore 250 + 20 - 100 = 170.
    const std::pair<long long, long long> cases[] = {{250, 100}, {499, 199}, {500, 200}, {501, 200}, {600, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        ASSERT_EQ(feed(pcm16(c.first)), 0);
        EXPECT_EQ(clockPts(), c.first + 20 - c.second);
    }
}

TEST_F(AudioOutletTest, StartCoefficientHoldsTheClockUntilTheDataCatchesUp) {
    store->config->setIntValue(42181, 50);
    script->latency = 100;
    ASSERT_EQ(begin(), AudioOutlet::kSkip);
    std::vector<long long> seen;
    std::vector<float> coefficients;
    // The written time less the latency runs -80, -60, -40, -20, 0, 20, 40. The clock begins at
    // the first pts, 0, so the first five results do not move it and it advances from the sixth
    // buffer on. The coefficient is still 0.5 at the fifth buffer and back at 1 by the last.
    for (long long pts = 0; pts <= 120; pts += 20) {
        ASSERT_EQ(feed(pcm16(pts)), 0);
        seen.push_back(clockPts());
        coefficients.push_back(outlet->clock()->getLinearCoefficientSpeed());
    }
    // Set to the first PTS; updates that would not move it forward are skipped.
    EXPECT_EQ(seen, (std::vector<long long>{0, 0, 0, 0, 0, 20, 40}));
    EXPECT_FLOAT_EQ(coefficients.front(), 0.5f);
    EXPECT_FLOAT_EQ(coefficients[4], 0.5f);
    EXPECT_FLOAT_EQ(coefficients.back(), 1.0f);
}

TEST_F(AudioOutletTest, PrecisePauseFollowsThePlayPosition) {
    store->setInt(25253, 1);
    script->playPosition = 777;
    script->latency = 100;
    ASSERT_EQ(begin(), AudioOutlet::kSkip);
    // By the usual rule the clock would read 5000 + 20 - 100 = 4920. With option 25253 it takes
    // the play position the voice reports, 777.
    ASSERT_EQ(feed(pcm16(5000)), 0);
    EXPECT_EQ(clockPts(), 777);
    // Started by hand, so that the pause set through key 961 has a running clock to act on.
    outlet->clock()->start();
    EXPECT_EQ(outlet->setIntValue(961, 1), 0);
    EXPECT_TRUE(outlet->paused());
    EXPECT_EQ(outlet->clock()->state(), AVClock::kPaused);
    ASSERT_TRUE(channel.waitFor(ids::kMsgPrecisePause));
    EXPECT_EQ(channel.log->messages(ids::kMsgPrecisePause)[0].parameter, 1);
}

TEST_F(AudioOutletTest, LoopRestartKeepsRunningAndReanchorsTheCalibratedClock) {
    store->setInt(1014, 1);
    script->latency = 100;
    ASSERT_EQ(begin(), AudioOutlet::kSkip);
    ASSERT_EQ(feed(pcm16(1000)), 0);
    // The anchor is the pts less the latency, 1000 - 100, without the 20 ms of the buffer itself.
    // The check after the second buffer is only an upper bound, 1000 + 40 - 100 = 940.
    EXPECT_EQ(clockPts(), 900); // anchored at the first buffer
    ASSERT_EQ(feed(pcm16(1020)), 0);
    EXPECT_LE(clockPts(), 1000 + 40 - 100);

    AVBuffer* restart = endOfStream(0xf000000);
    EXPECT_EQ(outlet->beforeProcessing(restart, -1), AudioOutlet::kSkip);
    EXPECT_EQ(outlet->getState(), AVState::kStarted);
    // The pts falls back to 0 after the restart. A clock that kept its old anchor would stay near
    // 900; a new anchor gives 0 - 100 = -100.
    ASSERT_EQ(feed(pcm16(0)), 0);
    EXPECT_EQ(clockPts(), -100);
    ASSERT_TRUE(channel.waitFor(ids::kMsgIsEofStream));
    EXPECT_EQ(channel.log->messages(ids::kMsgIsEofStream)[0].code, 0xf000000);
}

// Calibration type 1: after the anchor the clock moves only at buffers that
// carry a mark (1032 = 1): to the written time plus the mark's offset (1033).
TEST_F(AudioOutletTest, CalibratedClockTypeOneMovesOnlyAtMarkedBuffers) {
    store->setInt(1014, 1);
    store->setInt(1031, 1);
    script->latency = 100;
    ASSERT_EQ(begin(), AudioOutlet::kSkip);
    ASSERT_EQ(feed(pcm16(1000)), 0);
    EXPECT_EQ(clockPts(), 900); // anchored: pts - latency
    ASSERT_EQ(feed(pcm16(1020)), 0);
    EXPECT_EQ(clockPts(), 900);
    TestPcm* marked = pcm16(1040);
    marked->mark(1032, 1);
    marked->mark(1033, 50);
    ASSERT_EQ(feed(marked), 0);
    // 60 ms written since the anchor at 1000, less the latency, plus 50.
    EXPECT_EQ(clockPts(), 1000 + 60 - 100 + 50);
    // A buffer without a mark leaves the clock at the 1010 that the marked one set, although
    // another 20 ms have been written.
    ASSERT_EQ(feed(pcm16(1060)), 0);
    EXPECT_EQ(clockPts(), 1010);
}

TEST_F(AudioOutletTest, ZeroRateOrChannelsSkipTheDivisions) {
    for (int rate : {0, kRate}) {
        SCOPED_TRACE(rate);
        SetUp();
        script->checkFormat = false; // the voice takes what it gets
        script->latency = 100;
        store->config->setIntValue(42136, 1);
        // The two rounds cover different clocks: rate 0 with 2 channels runs the plain one, 48000
        // with 0 channels the calibrated one. Bytes per second is 0 in both, so no duration can be
        // worked out from it, and the clock is 500 - 100 = 400.
        store->setInt(1014, rate == 0 ? 0 : 1);
        ASSERT_EQ(begin(rate, rate == 0 ? 2 : 0), AudioOutlet::kSkip);
        EXPECT_EQ(outlet->bytesPerSecond(), 0);
        ASSERT_EQ(feed(pcm16(500)), 0);
        EXPECT_EQ(clockPts(), 400);
        release();
    }
}

// ---- dropping and write failures ----

TEST_F(AudioOutletTest, LateAudioIsDroppedUntilTheFirstBufferInTime) {
    store->config->setIntValue(42136, 1);
    script->latency = 100;
    ASSERT_EQ(begin(), AudioOutlet::kSkip);
    outlet->clock()->updateTimestamp(5000); // the clock is not started: it stays there
    EXPECT_TRUE(outlet->dropPhase());
    EXPECT_EQ(feed(pcm16(5070)), AudioOutlet::kSkip); // 5070 + 20 - 100 < 5000
    EXPECT_EQ(feed(pcm16(5090)), 0);                  // 5010: kept, the phase ends
    EXPECT_FALSE(outlet->dropPhase());
    EXPECT_EQ(feed(pcm16(1000)), 0); // late, but no longer dropped
    EXPECT_EQ(script->read(script->pcm), (std::vector<long long>{5090, 1000}));
    EXPECT_EQ(outlet->getIntValue(300, -1), 1);
}

// Audio late by the clock (not started: it stays at 5000): a buffer whose
// end less the latency (100) is before the clock.
struct LateCase {
    const char* name;
    int limit;                      // at most this many in a row
    std::vector<long long> pts;     // 20 ms buffers
    // The result feed() gives for the buffer at the same index. The number of kSkip entries is
    // also the number of dropped buffers expected.
    std::vector<int> results;
};

TEST_F(AudioOutletTest, TheDropPhaseDropsLateAudioUpToItsLimit) {
    // 5079 + 20 - 100 = 4999 is before the clock and is dropped; 5080 gives exactly 5000 and is
    // kept. With a limit of 2 the third buffer is just as late but is let through and ends the
    // phase, and a limit of 0 ends it without a drop.
    const LateCase cases[] = {
        {"ending 1 ms before the clock", 0x7fff, {5079, 5080}, {AudioOutlet::kSkip, 0}},
        {"a limit of 2", 2, {5000, 5000, 5000, 5000}, {AudioOutlet::kSkip, AudioOutlet::kSkip, 0, 0}},
        {"a limit of 0", 0, {5000}, {0}},
    };
    for (const LateCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        store->config->setIntValue(42136, 1);
        store->config->setIntValue(42149, c.limit);
        script->latency = 100;
        ASSERT_EQ(begin(), AudioOutlet::kSkip);
        outlet->clock()->updateTimestamp(5000);
        std::vector<int> results;
        for (long long pts : c.pts) results.push_back(feed(pcm16(pts)));
        EXPECT_EQ(results, c.results);
        EXPECT_FALSE(outlet->dropPhase());
        EXPECT_EQ(outlet->droppedFrames(),
                  static_cast<int>(std::count(c.results.begin(), c.results.end(), AudioOutlet::kSkip)));
        release();
    }
}

TEST_F(AudioOutletTest, AfterAWriteTimeoutLateAudioIsSkippedUpToOption402) {
    const LateCase cases[] = {
        {"ending 1 ms before the clock", 2, {5079, 5080}, {AudioOutlet::kSkip, 0}},
        {"a limit of 2", 2, {5000, 5000, 5000, 5000}, {AudioOutlet::kSkip, AudioOutlet::kSkip, 0, 0}},
        {"a limit of 0", 0, {5000}, {0}},
    };
    for (const LateCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        store->setInt(402, c.limit);
        script->latency = 100;
        ASSERT_EQ(begin(), AudioOutlet::kSkip);
        outlet->clock()->updateTimestamp(5000);
        // A result of 6 stands for a write timeout. Its buffer is skipped, goes to forceWrite()
        // and counts as dropped, which is the 1 in the sums below. Config 42136 is not set here,
        // so the skips that follow come from the timeout and not from the drop phase.
        script->writeResults = {6};
        EXPECT_EQ(feed(pcm16(4980)), AudioOutlet::kSkip) << "the timeout";
        std::vector<int> results;
        for (long long pts : c.pts) results.push_back(feed(pcm16(pts)));
        EXPECT_EQ(results, c.results);
        const int skipped = static_cast<int>(std::count(c.results.begin(), c.results.end(), AudioOutlet::kSkip));
        EXPECT_EQ(script->read(script->forceWrites), 1 + skipped) << "skipped audio goes to the voice unplayed";
        EXPECT_EQ(outlet->droppedFrames(), 1 + skipped);
        // The next timeout skips afresh.
        outlet->clock()->updateTimestamp(5000);
        script->writeResults = {6};
        EXPECT_EQ(feed(pcm16(4980)), AudioOutlet::kSkip);
        // Ends at 5000 + 20 - 100 = 4920 and so is late again. In the case with a limit of 2 the
        // first round has used both skips, so a count that was not reset by the new timeout would
        // let this buffer through.
        EXPECT_EQ(feed(pcm16(5000)), c.limit > 0 ? AudioOutlet::kSkip : 0);
        release();
    }
}

TEST_F(AudioOutletTest, FailedWriteShutsTheVoiceAndTheNextBufferReopensIt) {
    ASSERT_EQ(begin(), AudioOutlet::kSkip);
    // A hard write error loses the buffer but feed() still returns 0. The voice is closed and
    // dropped, and the state becomes 0 and not 1, so the next buffer opens a new voice. Key 1111
    // counts the lost buffer.
    script->writeResults = {-1};
    EXPECT_EQ(feed(pcm16(0)), 0);
    EXPECT_EQ(script->read(script->closes), 1);
    EXPECT_FALSE(outlet->voice());
    EXPECT_EQ(outlet->deviceState(), 0);
    EXPECT_EQ(outlet->getIntValue(1111, -1), 1);
    EXPECT_EQ(feed(pcm16(20)), 0);
    EXPECT_EQ(factory->types().size(), 2u);
    EXPECT_EQ(script->read(script->pcm), std::vector<long long>{20});

    // With the degrade option the voice is restarted instead.
    store->config->setIntValue(43001, 1);
    // Taken now because the reopen above has already added a start; the degrade path must add
    // exactly one more and ask the factory for nothing.
    const int starts = script->read(script->starts);
    script->writeResults = {-1};
    EXPECT_EQ(feed(pcm16(40)), 0);
    EXPECT_EQ(script->read(script->starts), starts + 1);
    EXPECT_EQ(factory->types().size(), 2u);
}

// A voice whose device plays late answers 0 and takes nothing: the same
// buffer goes to the same voice again, nothing is lost or reopened.
TEST_F(AudioOutletTest, WriteThatTakesNothingIsRepeatedOnTheSameVoice) {
    ASSERT_EQ(begin(), AudioOutlet::kSkip);
    // The repeats happen inside a single feed(): the first buffer is offered four times, three
    // times without being taken, before the second one is fed. That is why pcm still reads 0, 20.
    script->untakenWrites = 3;
    EXPECT_EQ(feed(pcm16(0)), 0);
    EXPECT_EQ(feed(pcm16(20)), 0);
    EXPECT_EQ(script->read(script->untaken), 3);
    EXPECT_EQ(script->read(script->pcm), (std::vector<long long>{0, 20}));
    EXPECT_EQ(script->read(script->closes), 0);
    EXPECT_EQ(factory->types().size(), 1u);
    EXPECT_EQ(outlet->deviceState(), 2);
    EXPECT_EQ(outlet->getIntValue(1111, -1), 0);
}

TEST_F(AudioOutletTest, ThirtyTimeoutsInARowAreADeviceFailure) {
    ASSERT_EQ(begin(), AudioOutlet::kSkip);
    // Twenty-nine timeouts are each skipped and force-written with the voice left open. The
    // thirtieth is handled like a write error: the voice is closed, the state is 0 and feed()
    // returns 0.
    script->writeResults = std::deque<int>(30, 6);
    for (int i = 0; i < 29; ++i) {
        ASSERT_EQ(feed(pcm16(i * 20)), AudioOutlet::kSkip) << i;
    }
    EXPECT_EQ(script->read(script->forceWrites), 29);
    EXPECT_EQ(outlet->droppedFrames(), 29);
    EXPECT_EQ(script->read(script->closes), 0);
    EXPECT_EQ(feed(pcm16(29 * 20)), 0);
    EXPECT_EQ(script->read(script->closes), 1);
    EXPECT_EQ(outlet->getIntValue(1111, -1), 1);
    EXPECT_EQ(outlet->deviceState(), 0);
}

// ---- settings ----

TEST_F(AudioOutletTest, SettingsWaitForTheDevice) {
    make();
    // The outlet keeps the value as given: getVolume() answers 0 for the right side, but the voice
    // later receives -0.25.
    outlet->setVolume(0.5f, -0.25f);
    float left = 0, right = 0;
    outlet->getVolume(left, right);
    EXPECT_FLOAT_EQ(left, 0.5f);
    EXPECT_FLOAT_EQ(right, 0.0f); // clamped below at 0
    // There is no voice yet, so this and the next settings are held by the outlet and must show up
    // at the voice once a device is open and written to: the mute, the value of 25200, and the
    // controls 54 and 55.
    EXPECT_EQ(outlet->setIntValue(145, 1), 0);
    EXPECT_EQ(outlet->setIntValue(356, 7), 0);
    EXPECT_EQ(outlet->setIntValue(25200, 5), 0);
    EXPECT_EQ(outlet->setIntValue(358, 1), 0);
    EXPECT_EQ(outlet->getIntValue(25200, -1), 5);
    ASSERT_EQ(begin(), AudioOutlet::kSkip);
    EXPECT_TRUE(script->read(script->volumes).empty()); // nothing before the first write
    ASSERT_EQ(feed(pcm16(0)), 0);
    EXPECT_EQ(script->read(script->volumes), (std::vector<std::pair<float, float>>{{0.5f, -0.25f}}));
    EXPECT_EQ(script->read(script->mutes), std::vector<int>{1});
    const auto controls = script->read(script->controls);
    EXPECT_NE(std::find(controls.begin(), controls.end(), 54), controls.end());
    EXPECT_NE(std::find(controls.begin(), controls.end(), 55), controls.end());
    const auto sets = script->read(script->sets);
    EXPECT_NE(std::find(sets.begin(), sets.end(), std::make_pair(25200, 5)), sets.end());

    // With the device open a volume goes at once, unless AVConfig 42183 defers it.
    outlet->setVolume(0.75f, 0.75f);
    EXPECT_EQ(script->read(script->volumes).size(), 2u);
    store->config->setIntValue(42183, 1);
    outlet->setVolume(0.25f, 0.25f);
    EXPECT_EQ(script->read(script->volumes).size(), 2u);
    ASSERT_EQ(feed(pcm16(20)), 0);
    EXPECT_EQ(script->read(script->volumes).back(), std::make_pair(0.25f, 0.25f));
}


// ---- monitors ----

TEST_F(AudioOutletTest, SilenceIsJudgedFromTheFirstSampleCountValues) {
    ASSERT_EQ(begin(), AudioOutlet::kSkip);
    struct Case {
        int16_t first;
        int16_t rest; // values after the first 960
        bool silent;
    };
    // Values up to 327 either way count as silence and 328 does not. -32768 is included because
    // its magnitude does not fit in 16 bits. The last case is loud only after the first 960 of
    // 1920 values, that is after 480 frames, and is judged silent because the check ends there.
    const Case cases[] = {{327, 327, true}, {-327, 0, true}, {328, 0, false}, {-32768, 0, false}, {0, 30000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        std::vector<int16_t> samples(static_cast<size_t>(kSamples) * 2, 0);
        samples[100] = c.first;
        for (size_t i = kSamples; i < samples.size(); ++i) samples[i] = c.rest;
        TestPcm* pcm = pcm16Of(samples, 0);
        EXPECT_EQ(outlet->isSilenceAudio(pcm), c.silent);
        // This buffer was only looked at and did not go through feed(), so the test gives it back
        // itself.
        pcm->giveBack();
    }
}

TEST_F(AudioOutletTest, SilenceIsReportedAtTheCheckInterval) {
    for (int interval : {2, -99}) {
        SCOPED_TRACE(interval);
        SetUp();
        store->setInt(25128, interval);
        ASSERT_EQ(begin(), AudioOutlet::kSkip);
        // Five silent buffers at an interval of 2 give two reports, after which one buffer is left
        // over. With -99 nothing is reported at all.
        for (int i = 0; i < 5; ++i) ASSERT_EQ(feed(pcm16(i * 20, 0)), 0);
        channel.flush();
        EXPECT_EQ(channel.log->count(ids::kMsgIsSilenceDetected), interval == 2 ? 2u : 0u);
        // The channel lives on through the next SetUp(), so its log is emptied to keep these
        // reports out of the next round's count.
        channel.log->clear();
        release();
    }
}

TEST_F(AudioOutletTest, OutputLevelOfTheLastBuffers) {
    store->setInt(941, 1);
    ASSERT_EQ(begin(), AudioOutlet::kSkip);
    EXPECT_EQ(outlet->getIntValue(940, -5), 0); // no ring yet
    std::vector<int16_t> square(static_cast<size_t>(kSamples) * 2);
    // Runs of ten values at full scale, first negative and then positive, so the level is that of
    // full scale, 0 dB, although the signed values average to nothing.
    for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 10) % 2 ? 32767 : -32767;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(feed(pcm16Of(square, i * 20)), 0);
    EXPECT_EQ(outlet->getIntValue(940, -5), 0);
    // Ten buffers are enough for the level before them to have no more share in the result. Each
    // stage below relies on this and feeds ten of one level.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(feed(pcm16(200 + i * 20, 0)), 0);
    EXPECT_EQ(outlet->getIntValue(940, -5), -91);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(feed(pcm16(400 + i * 20, 3276)), 0);
    EXPECT_EQ(outlet->getIntValue(940, -5), -20); // a tenth of full scale
    // The smallest non-zero value, 1 in 32767, is about -90.3 dB and reads -90, one step above the
    // -91 that stands for silence.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(feed(pcm16(600 + i * 20, 1)), 0);
    EXPECT_EQ(outlet->getIntValue(940, -5), -90) << "the quietest level that is not silence";
}

TEST_F(AudioOutletTest, FloatLevelIsScaledToSixteenBits) {
    store->setInt(941, 1);
    ASSERT_EQ(begin(kRate, 2, AV_SAMPLE_FMT_FLT), AudioOutlet::kSkip);
    std::vector<float> full(static_cast<size_t>(kSamples) * 2);
    // Left is -1 and right is 1 in every frame, so mixing the channels with their signs would
    // cancel to silence. The level of 0 below shows that the sign plays no part.
    for (size_t i = 0; i < full.size(); ++i) full[i] = i % 2 ? 1.0f : -1.0f;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(feed(TestPcm::interleaved(full.data(), kSamples * 8, 2, kSamples, AV_SAMPLE_FMT_FLT, 0, i * 20)
                           .release()),
                  0);
    }
    EXPECT_EQ(outlet->getIntValue(940, -5), 0);
}

TEST_F(AudioOutletTest, LoopEndAfterTheConfiguredPosition) {
    store->setInt(325, 1000);
    ASSERT_EQ(begin(), AudioOutlet::kSkip);
    ASSERT_EQ(feed(pcm16(900)), 0);
    // That a message did not come can only be judged once those already posted have been
    // delivered, hence the flush before a count of 0.
    channel.flush();
    EXPECT_EQ(channel.log->count(ids::kMsgIsLoopEnd), 0u);
    ASSERT_EQ(feed(pcm16(1100)), 0);
    ASSERT_TRUE(channel.waitFor(ids::kMsgIsLoopEnd));
    EXPECT_EQ(channel.log->messages(ids::kMsgIsLoopEnd)[0].target, 800);
    // With a loop count reached, no more ends.
    store->setInt(343, 2);
    store->setInt(344, 2);
    ASSERT_EQ(feed(pcm16(1200)), 0);
    channel.flush();
    EXPECT_EQ(channel.log->count(ids::kMsgIsLoopEnd), 1u);
}

TEST_F(AudioOutletTest, LoopEndCountsTheDeviceLatencyAndTheLoopsPlayed) {
    // Option 325: the end (1000 ms), heard once the buffer's pts is past it
    // by more than the latency (100 ms); 343: loops wanted (below 1: no
    // limit), 344: loops played.
    struct Case {
        const char* name;
        long long pts;
        int loops;
        int looped;
        bool told;
    };
    // With 100 ms of latency, pts 1100 puts the heard position at exactly 1000, which is not past
    // the end, while 1101 puts it at 1001, which is. The loops played must also be fewer than
    // those wanted, unless the number wanted is below 1.
    const Case cases[] = {
        {"end plus the latency", 1100, 0, 0, false}, {"1 ms past it", 1101, 0, 0, true},
        {"loops remain", 1101, 3, 2, true},          {"the last loop played", 1101, 3, 3, false},
        {"one wanted, none played", 1101, 1, 0, true}, {"one wanted and played", 1101, 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        store->setInt(325, 1000);
        store->setInt(343, c.loops);
        store->setInt(344, c.looped);
        script->latency = 100;
        ASSERT_EQ(begin(), AudioOutlet::kSkip);
        // The log keeps the messages of earlier cases, so each case compares with the count from
        // before its own buffer.
        const size_t before = channel.log->count(ids::kMsgIsLoopEnd);
        ASSERT_EQ(feed(pcm16(c.pts)), 0);
        channel.flush();
        EXPECT_EQ(channel.log->count(ids::kMsgIsLoopEnd) - before, c.told ? 1u : 0u);
        release();
    }
}

TEST_F(AudioOutletTest, CaptureEndsWhenTheReceiverIsComplete) {
    Light<CaptureReceiver> receiver = Light<CaptureReceiver>::makeNew(3);
    {
        std::lock_guard<std::mutex> lock(store->wrapper->mMutex);
        store->wrapper->captureReceiver = receiver.get();
    }
    make();
    // Capture is refused until there is a stream parameter, because starting it tells the receiver
    // the format, which is checked below.
    EXPECT_EQ(outlet->setIntValue(236, 1), -1); // no stream parameter yet
    ASSERT_EQ(begin(), AudioOutlet::kSkip);
    EXPECT_EQ(outlet->setIntValue(236, 1), 0);
    {
        std::lock_guard<std::mutex> lock(receiver->mMutex);
        EXPECT_EQ(receiver->format[65], kRate);
        EXPECT_EQ(receiver->format[53], kSamples);
    }
    // The receiver answers 1 at the third write, which ends the capture. The last two buffers
    // still go to the voice as usual but not to the receiver, so writes stays at 3.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(feed(pcm16(i * 20)), 0);
    ASSERT_TRUE(channel.waitFor(ids::kMsgCaptureDone));
    EXPECT_EQ(channel.log->messages(ids::kMsgCaptureDone)[0].parameter, 1);
    std::lock_guard<std::mutex> lock(receiver->mMutex);
    EXPECT_EQ(receiver->writes, 3);
    std::lock_guard<std::mutex> clear(store->wrapper->mMutex);
    // Withdrawn before the local receiver is destroyed, so the wrapper is not left pointing at it.
    store->wrapper->captureReceiver = nullptr;
}

TEST_F(AudioOutletTest, StaleSerialNeverReachesTheVoice) {
    store->config->setIntValue(42150, 1);
    store->config->setIntValue(42136, 1);
    script->latency = 100;
    ASSERT_EQ(begin(), AudioOutlet::kSkip);
    // Placed so that 100500 + 20 - 100 = 100420 is in time and ends the drop phase. The phase
    // reported after the buffer with serial 4 must therefore have been started again by that
    // buffer.
    outlet->clock()->updateTimestamp(100000);
    ASSERT_EQ(feed(pcm16(100500)), 0); // in time: the drop phase ends
    EXPECT_FALSE(outlet->dropPhase());
    EXPECT_EQ(feed(pcm16(0, 1000, 4)), AudioOutlet::kSkip); // another serial
    EXPECT_TRUE(outlet->dropPhase()); // restarted, as after a seek
    EXPECT_EQ(script->read(script->pcm), std::vector<long long>{100500});
}

TEST_F(AudioOutletTest, KeyTables) {
    ASSERT_EQ(begin(), AudioOutlet::kSkip);
    EXPECT_EQ(outlet->getIntValue(1143, 9), -1);
    EXPECT_EQ(outlet->getIntValue(300, -1), 0);
    EXPECT_EQ(outlet->getIntValue(357, -1), 5);
    EXPECT_EQ(outlet->getIntValue(1110, -1), 0);
    EXPECT_EQ(outlet->getIntValue(1111, -1), 0);
    EXPECT_EQ(outlet->getIntValue(25076, -1), 1); // the render-stall watch is on once a device opens
    EXPECT_EQ(outlet->setIntValue(25076, 0), 0);
    EXPECT_EQ(outlet->getIntValue(25076, -1), 0);
    EXPECT_EQ(outlet->setInt64Value(783, 1234), 0);
    EXPECT_EQ(outlet->getInt64Value(783, 0), 1234u);
    // getInt64Value() returns an unsigned value, so a -1 has to be converted the same way for the
    // comparison.
    EXPECT_EQ(outlet->getInt64Value(438, 0), static_cast<unsigned long long>(-1));
    EXPECT_EQ(outlet->getPtrValue(1146), 0);
    EXPECT_EQ(outlet->getIntValue(297, -1), 0);
    EXPECT_EQ(outlet->getIntValue(129, -1), 0); // waiting: the voice's queue state
    ASSERT_EQ(feed(pcm16(0)), 0);
    EXPECT_EQ(outlet->getIntValue(129, -1), -1); // a buffer is in hand
    // Device notifications.
    EXPECT_EQ(outlet->setIntValue(388, 4), 0);
    EXPECT_EQ(outlet->setIntValue(386, 1), 0);
    ASSERT_TRUE(channel.waitFor(ids::kMsgIsPaused));
    ASSERT_TRUE(channel.waitFor(ids::kMsgIsNotify));
    const PostedMessage interrupted = channel.log->messages(ids::kMsgIsNotify)[0];
    EXPECT_EQ(interrupted.code, 89);
    // The 4 that was set under key 388 comes back as the parameter of the notification.
    EXPECT_EQ(interrupted.parameter, 4);
    EXPECT_EQ(channel.log->messages(ids::kMsgIsPaused)[0].code, 48);
}

TEST_F(AudioOutletTest, PooledVoiceGoesToTheNextOutlet) {
    store->setInt(1060, 1);
    store->setInt(214, 306);
    RefPtr<AVVoicePool> pool = AVVoicePool::getVoicePool();
    // The pool is shared by the whole process and may hold voices of other tests, so the sizes are
    // compared with this starting value.
    const int pooledBefore = pool->size();
    ASSERT_EQ(begin(), AudioOutlet::kSkip);
    ASSERT_TRUE(outlet->voicePool());
    ASSERT_EQ(factory->types().size(), 1u);
    outlet->closeDevice(); // the AudioUnit voice goes back to the pool
    EXPECT_EQ(pool->size(), pooledBefore + 1);
    release();

    // A new outlet on the same store and factory, as SetUp() is not called again. types() staying
    // at one entry is thus proof that the voice came out of the pool, and key 1110 reads 1 for it.
    ASSERT_EQ(begin(), AudioOutlet::kSkip);
    EXPECT_EQ(factory->types().size(), 1u); // taken from the pool
    EXPECT_EQ(outlet->getIntValue(1110, -1), 1);
    EXPECT_EQ(pool->size(), pooledBefore);
    // The voice is closed when this outlet goes (no pool after the device is closed by it).
    outlet->setState(AVState::kClosed);
    // This reference keeps the voice alive past release(). The unchanged pool size afterwards
    // shows that the voice was not handed back this time.
    Strong<AVVoice> voice = outlet->voice();
    release();
    ASSERT_TRUE(voice);
    EXPECT_EQ(pool->size(), pooledBefore);
}

// ---- with the module thread ----

class AudioOutletConcurrency : public AudioOutletTest {
protected:
    // The player's current serial is 0, as the buffers'.
    void startLoop() {
        // Key 96 is filled in only if the test has not chosen a serial itself. start() launches
        // the thread, so options it reads must be in place by then. The device is still closed at
        // this point; tests push a stream parameter first to have it opened.
        if (!store->hasInt(96)) store->setInt(96, 0);
        if (!outlet) make();
        ASSERT_EQ(outlet->open(), 0);
        ASSERT_EQ(outlet->start(), 0);
    }
};

TEST_F(AudioOutletConcurrency, EndOfStreamEndsTheLoop) {
    startLoop();
    upstream->push(audioParameter(kRate, 2, AV_SAMPLE_FMT_S16, kSamples));
    for (int i = 0; i < 5; ++i) upstream->push(pcm16(i * 20));
    upstream->push(endOfStream(0));
    ASSERT_TRUE(channel.waitFor(ids::kMsgIsEofStream));
    const PostedMessage eos = channel.log->messages(ids::kMsgIsEofStream)[0];
    // An end pushed with code 0 is reported as 0xfffffff, unlike the loop restart, whose 0xf000000
    // is reported as it is.
    EXPECT_EQ(eos.code, 0xfffffff);
    EXPECT_EQ(eos.parameter, (1 << 16) + 7);
    // Waited for separately, because the message can arrive before the loop has closed its voice.
    ASSERT_TRUE(zvtest::waitUntil([&] { return script->read(script->closes) == 1; }));
    EXPECT_EQ(script->read(script->pcm).size(), 5u);
    // The loop told upstream it started and ended.
    const auto events = upstream->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), 70);
    EXPECT_EQ(events.back(), 69);
}

// The end waits until a lagging device has played its queue out, and comes
// all the same from a device that stopped taking anything.
TEST_F(AudioOutletConcurrency, EndOfStreamWaitsForALaggingDeviceToPlayOut) {
    struct Case {
        int delay;
        int step;
        int leftAtEnd;
    };
    // In the first case the delay falls 60, 55 and so on, and the end may come only when it has
    // reached 0. In the second it stays at 40 for good, so the outlet has to stop waiting by
    // itself, and 40 is what is left.
    for (const Case& c : {Case{60, 5, 0}, Case{40, 0, 40}}) {
        SCOPED_TRACE(c.step);
        SetUp();
        {
            std::lock_guard<std::mutex> lock(script->mutex);
            script->eosDelay = c.delay;
            script->eosDrainStep = c.step;
        }
        startLoop();
        upstream->push(audioParameter(kRate, 2, AV_SAMPLE_FMT_S16, kSamples));
        for (int i = 0; i < 3; ++i) upstream->push(pcm16(i * 20));
        upstream->push(endOfStream(0));
        ASSERT_TRUE(channel.waitFor(ids::kMsgIsEofStream));
        EXPECT_EQ(script->read(script->eosDelay), c.leftAtEnd);
        EXPECT_EQ(script->read(script->pcm).size(), 3u);
        release();
        channel.log->clear();
    }
}

TEST_F(AudioOutletConcurrency, GlobalMuteMutesUntilLifted) {
    // These two must be in place before the loop starts. Their destructors put the old values back
    // even when an ASSERT leaves the test early.
    GlobalInt feature(7, 1);
    GlobalInt muted(6, 1);
    store->config->setIntValue(42020, 1);
    // The outlet's own mute is off, so the 1 the voice receives must come from the process-wide
    // value.
    store->setInt(145, 0);
    startLoop();
    upstream->push(audioParameter(kRate, 2, AV_SAMPLE_FMT_S16, kSamples));
    upstream->push(pcm16(0));
    ASSERT_TRUE(zvtest::waitUntil([&] { return script->read(script->pcm).size() == 1; }));
    EXPECT_EQ(script->read(script->mutes).back(), 1);
    {
        GlobalInt lifted(6, 0);
        upstream->push(pcm16(20)); // the loop applies the status after each pull
        ASSERT_TRUE(zvtest::waitUntil([&] { return script->read(script->pcm).size() == 2; }));
        EXPECT_EQ(script->read(script->mutes).back(), 0);
        // Called while lifted is still in scope, so the loop has ended before key 6 goes back to
        // 1.
        release();
    }
}

TEST_F(AudioOutletConcurrency, SeekDuringPauseFlushesTheVoiceBeforeResuming) {
    startLoop();
    upstream->push(audioParameter(kRate, 2, AV_SAMPLE_FMT_S16, kSamples));
    upstream->push(pcm16(0));
    ASSERT_TRUE(zvtest::waitUntil([&] { return script->read(script->pcm).size() == 1; }));
    AVCtlPack0 pause(3);
    outlet->write(&pause);
    upstream->push(pcm16(20)); // arrives while paused: the loop waits with it
    auto pauses = [&] {
        const auto c = script->read(script->controls);
        return std::count(c.begin(), c.end(), 3);
    };
    // Waits for a second pause control, so that the seek is sent once the loop has paused with the
    // 20 ms buffer in hand and not merely after the write above.
    ASSERT_TRUE(zvtest::waitUntil([&] { return pauses() >= 2; }));
    // Carries the new serial 1 under key 96 and the position 5000 under 113. From here on the
    // buffer waiting with serial 0 is out of date.
    AVCtlPack2 seek(1, 96, 1, 113, 5000);
    outlet->write(&seek);
    AVCtlPack0 resume(4);
    outlet->write(&resume);
    ASSERT_TRUE(zvtest::waitUntil([&] {
        const auto c = script->read(script->controls);
        return std::find(c.begin(), c.end(), 57) != c.end();
    }));
    upstream->push(pcm16(5000, 1000, 1));
    ASSERT_TRUE(zvtest::waitUntil([&] { return script->read(script->pcm).size() == 2; }));
    const auto controls = script->read(script->controls);
    // Control 57, the flush, must come directly before the resume, 4. In the other order the voice
    // would play on with audio from before the seek.
    const auto flush = std::find(controls.begin(), controls.end(), 57);
    ASSERT_NE(flush, controls.end());
    ASSERT_NE(flush + 1, controls.end());
    EXPECT_EQ(*(flush + 1), 4);
    // The buffer of the old serial was never written.
    EXPECT_EQ(script->read(script->pcm), (std::vector<long long>{0, 5000}));
}

TEST_F(AudioOutletConcurrency, StopDuringABlockedPull) {
    startLoop();
    upstream->push(audioParameter(kRate, 2, AV_SAMPLE_FMT_S16, kSamples));
    upstream->push(pcm16(0));
    ASSERT_TRUE(zvtest::waitUntil([&] { return script->read(script->pcm).size() == 1 && upstream->pullWaiting(); }));
    // stop() runs on a thread of its own because the loop is blocked in a pull, and this thread
    // has to push the buffer that releases it. The state turns to kStopped before that push, which
    // is how the loop knows not to write the 20 ms buffer.
    std::thread stopper([&] { outlet->stop(); });
    ASSERT_TRUE(zvtest::waitUntil([&] { return outlet->getState() == AVState::kStopped; }));
    upstream->push(pcm16(20)); // released after the stop: never written
    stopper.join();
    EXPECT_EQ(script->read(script->pcm), std::vector<long long>{0});
    EXPECT_EQ(script->read(script->closes), 1);
    channel.flush();
    EXPECT_EQ(channel.log->count(ids::kMsgIsEofStream), 0u);
}

TEST_F(AudioOutletConcurrency, StopDuringThePauseWait) {
    store->config->setIntValue(49009, 2);
    startLoop();
    upstream->push(audioParameter(kRate, 2, AV_SAMPLE_FMT_S16, kSamples));
    upstream->push(pcm16(0));
    ASSERT_TRUE(zvtest::waitUntil([&] { return script->read(script->pcm).size() == 1; }));
    AVCtlPack0 pause(3);
    outlet->write(&pause);
    ASSERT_TRUE(channel.waitFor(ids::kMsgIsPaused)); // the loop waits in its pause
    std::thread stopper([&] { outlet->stop(); });
    // The join is itself the check: a stop that did not wake the loop from its pause would hang
    // here.
    stopper.join();
    EXPECT_EQ(outlet->getState(), AVState::kStopped);
    EXPECT_EQ(script->read(script->closes), 1);
}

// With a voice pool a pause gives the voice back to the pool (no pause
// control reaches it) and the resume takes one from the pool again, started.
TEST_F(AudioOutletConcurrency, APauseGivesThePooledVoiceBackAndTheResumeTakesItAgain) {
    store->setInt(1060, 1);
    store->setInt(214, 306);
    RefPtr<AVVoicePool> pool = AVVoicePool::getVoicePool();
    // A voice of this format that an earlier test left in the process-wide
    // pool would be taken in place of this test's own.
    for (Strong<AVVoice> left; pool->getReuseVoice(left, 306, AV_SAMPLE_FMT_S16, kRate, 2, kSamples, 0, 0, nullptr,
                                                   0) == 0 && left;
         left.drop()) {
        // Closed and dropped without being given back, so the pool has one matching voice fewer
        // each time. The loop ends when the pool finds no more.
        left->close();
    }
    startLoop();
    upstream->push(audioParameter(kRate, 2, AV_SAMPLE_FMT_S16, kSamples));
    upstream->push(pcm16(0));
    ASSERT_TRUE(zvtest::waitUntil([&] { return script->read(script->pcm).size() == 1; }));
    const Strong<AVVoice> first = outlet->voice();
    ASSERT_TRUE(first);
    // These counts are taken while the voice is in use and so outside the pool. The pause must
    // raise the pool by one, and the resume must bring it back to this number.
    const int pooled = pool->size();
    const size_t made = factory->types().size();
    const int starts = script->read(script->starts);

    AVCtlPack0 pause(3);
    outlet->write(&pause);
    upstream->push(pcm16(20)); // the loop pauses with it
    // Both halves are needed: the pool has received the voice and the outlet has let go of its own
    // reference.
    ASSERT_TRUE(zvtest::waitUntil([&] { return pool->size() == pooled + 1 && !outlet->voice(); }));
    AVCtlPack0 resume(4);
    outlet->write(&resume);
    ASSERT_TRUE(zvtest::waitUntil([&] { return script->read(script->pcm).size() == 2; }));
    EXPECT_EQ(pool->size(), pooled);
    // Comparing addresses is sound because first keeps the voice alive, so a new object cannot
    // have been given the same address.
    EXPECT_EQ(outlet->voice().get(), first.get());
    EXPECT_EQ(factory->types().size(), made) << "no new voice";
    EXPECT_EQ(script->read(script->starts), starts + 1);
    const std::vector<int> controls = script->read(script->controls);
    EXPECT_EQ(std::count(controls.begin(), controls.end(), 3), 0);
    ASSERT_FALSE(controls.empty());
    EXPECT_EQ(controls.back(), 4); // the resume after the voice came back
    EXPECT_EQ(script->read(script->pcm), (std::vector<long long>{0, 20}));
}

// The alternate mode (AVConfig 49009 = 2): a pause holds the voice (67 with
// 1), comes back from upstream in stream order (47) and pauses it once; the
// resume releases it (67 with 0) and resumes it.
TEST_F(AudioOutletConcurrency, TheAlternatePauseHoldsTheVoiceAndReleasesItOnResume) {
    store->config->setIntValue(49009, 2);
    startLoop();
    upstream->push(audioParameter(kRate, 2, AV_SAMPLE_FMT_S16, kSamples));
    upstream->push(pcm16(0));
    ASSERT_TRUE(zvtest::waitUntil([&] { return script->read(script->pcm).size() == 1; }));
    AVCtlPack0 pause(3);
    outlet->write(&pause);
    ASSERT_TRUE(channel.waitFor(ids::kMsgIsPaused));
    const std::vector<int> events = upstream->events();
    EXPECT_NE(std::find(events.begin(), events.end(), 47), events.end());
    AVCtlPack0 resume(4);
    outlet->write(&resume);
    upstream->push(pcm16(20));
    ASSERT_TRUE(zvtest::waitUntil([&] { return script->read(script->pcm).size() == 2; }));
    EXPECT_EQ(script->read(script->holds), (std::vector<int>{1, 0}));
    const std::vector<int> controls = script->read(script->controls);
    std::vector<int> pauseAndResume;
    for (int code : controls) {
        // Other controls may lie between these, so only the three codes of interest are kept. The
        // order 67, 3, 67, 4 then reads as hold, pause, release, resume.
        if (code == 3 || code == 4 || code == 67) pauseAndResume.push_back(code);
    }
    EXPECT_EQ(pauseAndResume, (std::vector<int>{67, 3, 67, 4}));
    EXPECT_EQ(script->read(script->closes), 0) << "the voice stays open across the pause";
}

TEST_F(AudioOutletConcurrency, AudioTimeDeliversSeiAndReportsAJumpBack) {
    AVSortQueue queue("sei");
    // The store gets a plain pointer to a local object. That is why the test finishes the upstream
    // and calls release() before it returns: TearDown() would come after the queue has been
    // destroyed.
    store->setPtr(828, reinterpret_cast<long>(&queue));
    store->setInt(25202, 0);
    startLoop();
    upstream->push(audioParameter(kRate, 2, AV_SAMPLE_FMT_S16, kSamples));
    auto sei = [](long long pts) {
        AVBuffer* b = new AVCtl64Pack2(17, 67, static_cast<unsigned long long>(pts), 1139, 5);
        const std::string text = "{\"pts\":" + std::to_string(pts) + "}";
        b->fill(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()), 0);
        return b;
    };
    upstream->push(sei(2000));
    upstream->push(sei(3500));
    upstream->push(sei(9000));
    upstream->push(pcm16(3000));
    ASSERT_TRUE(channel.waitFor(ids::kMsgIsNotify)); // the SEI up to 3000
    // 3000 back to 1500 is the jump of 1500 reported below. The entries for 3500 and 9000 are
    // still queued at that point, and the jump sends them out as well, which makes three
    // notifications and an empty queue.
    upstream->push(pcm16(1500));                     // 1500 ms back
    ASSERT_TRUE(channel.waitFor(ids::kMsgIsPtsBack));
    const PostedMessage back = channel.log->messages(ids::kMsgIsPtsBack)[0];
    EXPECT_EQ(back.code, 39);
    EXPECT_EQ(back.parameter, 1500);
    ASSERT_TRUE(channel.waitFor(ids::kMsgIsNotify, 3)); // the rest flushed
    EXPECT_EQ(queue.count(), 0);
    upstream->finish();
    release();
}

// PCM through the outlet into the AudioUnit stand-in's WAV sink: the device
// gets exactly what was written (silence between periods aside), and the
// clock ends at the written time minus the device latency.
TEST_F(AudioOutletConcurrency, PcmReachesTheAudioUnitExactly) {
    // An array and not a pointer to a literal, because mkdtemp() writes the final name into it.
    char pattern[] = "/tmp/zv-outlet-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    struct Case {
        const char* file;
        int format;
        bool planar;
    };
    const Case cases[] = {{"stereo-48k-s16.wav", AV_SAMPLE_FMT_S16, false},
                          {"stereo-48k-flt.wav", AV_SAMPLE_FMT_FLTP, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        SetUp();
        factory->real = true;
        store->setInt(214, 306);
        store->setInt(61, 2000); // room in the voice for the whole clip
        const std::string path = dir + "/unit.wav";
        at::OutputSettings settings;
        settings.sink = at::OutputSinkKind::kWavFile;
        settings.wavPath = path;
        at::setOutputSettings(settings);

        WavData wav;
        ASSERT_TRUE(zvtest::readWav(zvtest::mediaPath(c.file), wav));
        const int frameBytes = wav.channels * wav.sampleBytes;
        startLoop();
        upstream->push(audioParameter(kRate, 2, c.format, 1024));
        long long lastPts = 0;
        int pushed = 0;
        // Pushes whole blocks of 1024 frames; a shorter rest of the clip is not sent, and pushed
        // later cuts the expected bytes at the same place. The pts is rounded down to whole
        // milliseconds, so the second block has 1024 * 1000 / 48000 = 21.
        for (int at = 0; at + 1024 <= wav.frames(); at += 1024, ++pushed) {
            const uint8_t* p = wav.bytes.data() + static_cast<size_t>(at) * frameBytes;
            lastPts = static_cast<long long>(at) * 1000 / kRate;
            upstream->push(c.planar ? TestPcm::planar(p, 2, 1024, wav.sampleBytes, c.format, 0, lastPts).release()
                                    : TestPcm::interleaved(p, 1024 * frameBytes, 2, 1024, c.format, 0, lastPts)
                                          .release());
        }
        // The end goes once the device has played everything (however slow it is).
        ASSERT_TRUE(zvtest::waitUntil([&] {
            // Takes its own strong reference, since the loop thread may let go of the voice
            // between these checks. Nothing queued, the loop back in its pull and a 0 under key 57
            // together mean that everything was written and played.
            Strong<AVVoice> voice = outlet->voice();
            return upstream->queued() == 0 && upstream->pullWaiting() && voice && voice->getIntValue(57, -1) == 0;
        }));
        upstream->push(endOfStream(0));
        ASSERT_TRUE(channel.waitFor(ids::kMsgIsEofStream));
        // 1024 frames are 21.33 ms, cut to 21 by the integer division; the clock expectation below
        // depends on this rounding.
        const long long duration = 1024LL * frameBytes * 1000 / (kRate * frameBytes);
        const int latency = outlet->latency();
        EXPECT_GE(latency, 0);
        EXPECT_EQ(outlet->clock()->getPts(), lastPts + duration - latency);
        // Released before the file is read, so that the voice is closed and writes no more to it.
        release();
        channel.log->clear();

        WavData out;
        ASSERT_TRUE(zvtest::readWav(path, out));
        EXPECT_EQ(out.channels, 2);
        EXPECT_EQ(out.isFloat, wav.isFloat);
        const std::vector<uint8_t> sent(wav.bytes.begin(),
                                        wav.bytes.begin() + static_cast<long>(pushed) * 1024 * frameBytes);
        EXPECT_EQ(audibleFrames(out.bytes, static_cast<size_t>(frameBytes)),
                  audibleFrames(sent, static_cast<size_t>(frameBytes)));
    }
    // The settings outlive the test, so the sink is turned off before the directory it wrote to is
    // removed.
    at::OutputSettings none;
    none.sink = at::OutputSinkKind::kNone;
    at::setOutputSettings(none);
    std::error_code ec;
    // With the error code passed in, a directory that cannot be removed does not throw and fail
    // the test.
    std::filesystem::remove_all(dir, ec);
}

// PCM through the outlet into the OpenAL voice, whose wave backend writes
// 48 kHz stereo float: the output matches the source by cross-correlation.
} // namespace

// OpenAL Soft is not built for ThreadSanitizer: its mixer thread and its
// device calls meet through synchronisation the tool cannot see, and it
// reports their copies inside the library as races. Races of our code, the
// voices' own fields included, are still reported.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libopenal.so.1\n"; }

namespace {

// The looper writes controls (pause, resume, seek, a volume) while the
// outlet thread closes and reopens the OpenAL voice: a control never reaches
// a voice that is being closed (its source and context change there).
TEST_F(AudioOutletConcurrency, ControlsWhileTheDeviceReopens) {
    ASSERT_FALSE(zvtest::openALWaveFile().empty());
    factory->real = true;
    store->setInt(214, 304);
    // The module thread is not started: this thread takes its place and closes, opens and starts
    // the device while looper writes controls.
    begin();
    ASSERT_EQ(outlet->deviceState(), 2);
    std::atomic<bool> done{false};
    std::atomic<int> written{0};
    std::thread looper([&] {
        while (!done.load()) {
            for (int code : {3, 4, 1}) {
                AVCtlPack1 control(code, 96, 0);
                outlet->write(&control);
            }
            ids::AVFloat2Pack volume(56, 147, 0.5f, 148, 0.5f);
            outlet->write(&volume);
            written.fetch_add(1);
        }
    });
    // Before moving on, each round waits until looper has completed at least that many passes, so
    // the twenty reopens are spread over the writing and cannot all finish before it has begun.
    for (int i = 0; i < 20; ++i) {
        outlet->closeDevice();
        ASSERT_EQ(outlet->openDevice(), 0);
        ASSERT_EQ(outlet->startDevice(), 0);
        while (written.load() < i) std::this_thread::yield();
    }
    done.store(true);
    looper.join();
    ASSERT_TRUE(outlet->voice());
    EXPECT_EQ(outlet->voice()->voiceType(), 304);
    // One voice from begin() and one for each of the twenty reopens.
    EXPECT_EQ(factory->types().size(), 21u);
}

TEST_F(AudioOutletConcurrency, PcmReachesOpenAL) {
    ASSERT_FALSE(zvtest::openALWaveFile().empty());
    struct Case {
        const char* file;
        int format;
        bool planar;
    };
    const Case cases[] = {{"stereo-48k-s16.wav", AV_SAMPLE_FMT_S16, false},
                          {"stereo-48k-flt.wav", AV_SAMPLE_FMT_FLTP, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        SetUp();
        factory->real = true;
        store->setInt(214, 304);
        WavData wav;
        ASSERT_TRUE(zvtest::readWav(zvtest::mediaPath(c.file), wav));
        const int frameBytes = wav.channels * wav.sampleBytes;
        startLoop();
        upstream->push(audioParameter(kRate, 2, c.format, 1024));
        // Thirty blocks of 1024 frames are 30720 frames, or 640 ms, so both clips have to be at
        // least that long.
        for (int i = 0; i < 30; ++i) {
            const uint8_t* p = wav.bytes.data() + static_cast<size_t>(i) * 1024 * frameBytes;
            const long long pts = static_cast<long long>(i) * 1024 * 1000 / kRate;
            upstream->push(c.planar ? TestPcm::planar(p, 2, 1024, wav.sampleBytes, c.format, 0, pts).release()
                                    : TestPcm::interleaved(p, 1024 * frameBytes, 2, 1024, c.format, 0, pts).release());
        }
        upstream->push(endOfStream(0));
        ASSERT_TRUE(channel.waitFor(ids::kMsgIsEofStream));
        // A single entry means the whole stream went through one OpenAL voice, with no fallback to
        // 306 and no reopen after a failed write.
        EXPECT_EQ(factory->types(), std::vector<int>{304});
        release();
        channel.log->clear();
        WavData out;
        ASSERT_TRUE(zvtest::readWav(zvtest::openALWaveFile(), out));
        // The file is float for the 16-bit clip too, so the samples are compared as float by
        // correlation and not byte by byte as in the AudioUnit test.
        EXPECT_TRUE(out.isFloat);
        // Silence where the source ran dry (a slow machine) is no part of the comparison.
        EXPECT_GT(zvtest::bestCorrelation(zvtest::audibleSamples(zvtest::toFloat(wav)), zvtest::audibleSamples(zvtest::toFloat(out)),
                                          12000),
                  0.999);
    }
}

} // namespace
