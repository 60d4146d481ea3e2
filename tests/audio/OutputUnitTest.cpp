/*
 * Drives an output unit through its whole life: find the component, create an instance, set format
 * and callback, initialise, start, stop and dispose. The render source writes one constant value,
 * so a wrong sample stands out in whatever receives the audio: a capture, a WAV file, an observer
 * or OpenAL's wave output. Rendering goes on while the test waits, so tests poll atomic counters
 * or the capture's size and dispose the unit before they examine the sound. The sink is chosen
 * through shared settings placed before the unit is initialised, and tests that set them finish
 * with the silent sink.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/audiotoolbox/OutputUnit.h"
#include "tests/audio/VoiceTestSupport.h"
#include "tests/core/TestUtil.h"
#include "tests/support/TempDir.h"

namespace {

namespace at = zvplatform::audiotoolbox;

at::AudioStreamBasicDescription pcmFormat(double rate, at::UInt32 channels, at::UInt32 bits, bool isFloat,
                                          bool planar = false) {
    at::AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = at::kAudioFormatLinearPCM;
    f.mFormatFlags = (isFloat ? at::kAudioFormatFlagIsFloat : at::kAudioFormatFlagIsSignedInteger) |
                     at::kAudioFormatFlagIsPacked |
                     (planar ? at::UInt32{at::kAudioFormatFlagIsNonInterleaved} : at::UInt32{0});
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = bits;
    // An interleaved frame covers all channels, a planar one describes a single channel's buffer.
    // Stereo 16-bit gives 2 * 2 = 4 bytes; planar stereo float gives 4, not 8.
    f.mBytesPerFrame = bits / 8 * (planar ? 1 : channels);
    f.mBytesPerPacket = f.mBytesPerFrame;
    return f;
}

// A render callback that writes one 16-bit value everywhere and answers a set status.
struct Source {
    int16_t value = 1000;
    float floatValue = 0.25f;
    bool isFloat = false;
    at::OSStatus status = at::noErr;
    // Atomic because the test polls it while the unit is calling render. The other fields are
    // plain and must be set before the unit starts.
    std::atomic<int> calls{0};

    static at::OSStatus render(void* refCon, at::AudioUnitRenderActionFlags*, const at::AudioTimeStamp*, at::UInt32,
                               at::UInt32 frames, at::AudioBufferList* list) {
        Source* s = static_cast<Source*>(refCon);
        // A planar list has one buffer per channel and an interleaved list a single one. Taking
        // the sample count from the byte size suits both, where the frame count would miss the
        // other channels of an interleaved buffer.
        for (at::UInt32 b = 0; b < list->mNumberBuffers; ++b) {
            if (s->isFloat) {
                float* p = static_cast<float*>(list->mBuffers[b].mData);
                for (size_t i = 0; i < list->mBuffers[b].mDataByteSize / 4; ++i) p[i] = s->floatValue;
            } else {
                int16_t* p = static_cast<int16_t*>(list->mBuffers[b].mData);
                for (size_t i = 0; i < list->mBuffers[b].mDataByteSize / 2; ++i) p[i] = s->value;
            }
        }
        (void)frames;
        // Counted after the buffers are filled, so a count of n means n completed fills. The fill
        // also happens when a failing status is returned, so the silence test can tell discarded
        // samples from ones never written.
        s->calls.fetch_add(1);
        return s->status;
    }
};

class OutputUnitConcurrency : public ::testing::Test {
protected:
    // Clears recorded call failures so that none carry over from an earlier test.
    void SetUp() override { at::clearCallFailures(); }

    // Returns a unit that is set up but not initialised, since the format can no longer be changed
    // after that. The caller initialises and disposes it, and the source must outlive it because
    // the callback keeps its address. The checks here are EXPECTs because GoogleTest's ASSERT
    // macros need a function that returns void.
    at::AudioUnit make(const at::AudioStreamBasicDescription& f, Source* source) {
        const at::AudioComponentDescription desc{at::kAudioUnitType_Output, at::kAudioUnitSubType_DefaultOutput,
                                                 at::kAudioUnitManufacturer_System, 0, 0};
        at::AudioUnit unit = nullptr;
        EXPECT_EQ(at::AudioComponentInstanceNew(at::AudioComponentFindNext(nullptr, &desc), &unit), at::noErr);
        EXPECT_EQ(at::AudioUnitSetProperty(unit, at::kAudioUnitProperty_StreamFormat, at::kAudioUnitScope_Input, 0, &f,
                                           sizeof(f)),
                  at::noErr);
        if (source != nullptr) {
            const at::AURenderCallbackStruct cb{&Source::render, source};
            EXPECT_EQ(at::AudioUnitSetProperty(unit, at::kAudioUnitProperty_SetRenderCallback,
                                               at::kAudioUnitScope_Input, 0, &cb, sizeof(cb)),
                      at::noErr);
        }
        return unit;
    }
};

TEST_F(OutputUnitConcurrency, FindsOnlyTheDefaultOutput) {
    at::AudioComponentDescription desc{at::kAudioUnitType_Output, at::kAudioUnitSubType_DefaultOutput,
                                       at::kAudioUnitManufacturer_System, 0, 0};
    at::AudioComponent component = at::AudioComponentFindNext(nullptr, &desc);
    EXPECT_NE(component, nullptr);
    // Passing the found component continues the search behind it, so null means there is no second
    // match.
    EXPECT_EQ(at::AudioComponentFindNext(component, &desc), nullptr);
    desc.componentSubType = at::fourCharCode('s', 'y', 's', ' ');
    EXPECT_EQ(at::AudioComponentFindNext(nullptr, &desc), nullptr);
}

TEST_F(OutputUnitConcurrency, StreamFormatsItTakes) {
    struct Case {
        const char* what;
        at::AudioStreamBasicDescription format;
        at::OSStatus status;
    };
    // Each of these three starts from an accepted format and changes one thing, so a refusal can
    // only come from that change.
    at::AudioStreamBasicDescription bigEndian = pcmFormat(48000, 2, 16, false);
    bigEndian.mFormatFlags |= at::kAudioFormatFlagIsBigEndian;
    at::AudioStreamBasicDescription badFrame = pcmFormat(48000, 2, 16, false);
    // Two channels of 16 bits need 4 bytes.
    badFrame.mBytesPerFrame = 3;
    at::AudioStreamBasicDescription notPcm = pcmFormat(48000, 2, 16, false);
    notPcm.mFormatID = at::fourCharCode('a', 'a', 'c', ' ');
    const Case cases[] = {
        {"s16 stereo", pcmFormat(48000, 2, 16, false), at::noErr},
        {"float, 8 channels", pcmFormat(44100, 8, 32, true), at::noErr},
        {"u8-sized mono", pcmFormat(8000, 1, 8, false), at::noErr},
        {"planar float", pcmFormat(48000, 2, 32, true, true), at::noErr},
        {"9 channels", pcmFormat(48000, 9, 16, false), at::kAudioUnitErr_FormatNotSupported},
        {"16-bit float", pcmFormat(48000, 2, 16, true), at::kAudioUnitErr_FormatNotSupported},
        {"big endian", bigEndian, at::kAudioUnitErr_FormatNotSupported},
        {"frame size", badFrame, at::kAudioUnitErr_FormatNotSupported},
        {"not PCM", notPcm, at::kAudioUnitErr_FormatNotSupported},
        {"no rate", pcmFormat(0, 2, 16, false), at::kAudioUnitErr_FormatNotSupported},
    };
    // Compared again after the loop, to show that disposing frees the unit also when its format
    // was refused.
    const int live = at::liveUnitCount();
    for (const Case& c : cases) {
        const at::AudioComponentDescription desc{at::kAudioUnitType_Output, at::kAudioUnitSubType_DefaultOutput,
                                                 at::kAudioUnitManufacturer_System, 0, 0};
        // A new unit for each case, so a format accepted earlier cannot influence the next answer.
        at::AudioUnit unit = nullptr;
        ASSERT_EQ(at::AudioComponentInstanceNew(at::AudioComponentFindNext(nullptr, &desc), &unit), at::noErr);
        EXPECT_EQ(at::AudioUnitSetProperty(unit, at::kAudioUnitProperty_StreamFormat, at::kAudioUnitScope_Input, 0,
                                           &c.format, sizeof(c.format)),
                  c.status)
            << c.what;
        at::AudioComponentInstanceDispose(unit);
    }
    EXPECT_EQ(at::liveUnitCount(), live);
}

TEST_F(OutputUnitConcurrency, LifecycleOrder) {
    // The silent sink lets the callback be pulled without an audio device or a file.
    at::OutputSettings none;
    none.sink = at::OutputSinkKind::kNone;
    at::setOutputSettings(none);
    const at::AudioStreamBasicDescription f = pcmFormat(48000, 2, 16, false);
    Source source;
    at::AudioUnit unit = make(f, &source);
    EXPECT_EQ(at::AudioOutputUnitStart(unit), at::kAudioUnitErr_Uninitialized);
    ASSERT_EQ(at::AudioUnitInitialize(unit), at::noErr);
    // Even the identical format is refused now: initialising freezes it.
    EXPECT_EQ(at::AudioUnitSetProperty(unit, at::kAudioUnitProperty_StreamFormat, at::kAudioUnitScope_Input, 0, &f,
                                       sizeof(f)),
              at::kAudioUnitErr_CannotDoInCurrentContext);
    EXPECT_EQ(at::AudioUnitSetParameter(unit, 99, at::kAudioUnitScope_Input, 0, 1.0f, 0),
              at::kAudioUnitErr_InvalidParameter);
    ASSERT_EQ(at::AudioOutputUnitStart(unit), at::noErr);
    // Starting a running unit counts as success, and so does stopping a stopped one below.
    EXPECT_EQ(at::AudioOutputUnitStart(unit), at::noErr);
    // Two calls show that the unit keeps pulling and does not ask just once.
    ASSERT_TRUE(zvtest::waitUntil([&] { return source.calls.load() >= 2; }));
    EXPECT_EQ(at::AudioOutputUnitStop(unit), at::noErr);
    // Taken after the stop has returned. If a pull could still be under way, the count might grow
    // before the comparison.
    const int calls = source.calls.load();
    EXPECT_EQ(at::AudioOutputUnitStop(unit), at::noErr);
    EXPECT_EQ(source.calls.load(), calls); // no pull after the stop returned
    // Stopping does not undo the initialising, so the unit can start again directly.
    ASSERT_EQ(at::AudioOutputUnitStart(unit), at::noErr);
    EXPECT_EQ(at::AudioComponentInstanceDispose(unit), at::noErr); // running: stopped first
}

TEST_F(OutputUnitConcurrency, FailingCallbackPlaysSilenceAndVolumeScales) {
    struct Case {
        at::OSStatus status;
        float volume;
        bool isFloat;
        int16_t expected16;
        float expectedFloat;
    };
    // Only the expected value that fits the format is compared. The failing status must turn the
    // 1000 that render writes into 0. A volume of 0.5 makes 500 of 1000 and 0.125 of 0.25, and a
    // volume of 2 leaves 1000 as it is.
    const Case cases[] = {
        {at::noErr, 1.0f, false, 1000, 0},
        {-39, 1.0f, false, 0, 0},
        {at::noErr, 0.5f, false, 500, 0},
        {at::noErr, 2.0f, false, 1000, 0}, // clamped to 1
        {at::noErr, 0.5f, true, 0, 0.125f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        zvtest::Capture::Options options;
        // 4096 bytes: 1024 frames of 16-bit stereo or 512 frames of float stereo.
        options.limit = 256 * 4 * 4;
        zvtest::Capture capture(options);
        Source source;
        source.status = c.status;
        source.isFloat = c.isFloat;
        at::AudioUnit unit = make(pcmFormat(48000, 2, c.isFloat ? 32 : 16, c.isFloat), &source);
        ASSERT_EQ(
            at::AudioUnitSetParameter(unit, at::kHALOutputParam_Volume, at::kAudioUnitScope_Input, 0, c.volume, 0),
            at::noErr);
        ASSERT_EQ(at::AudioUnitInitialize(unit), at::noErr);
        ASSERT_EQ(at::AudioOutputUnitStart(unit), at::noErr);
        ASSERT_TRUE(zvtest::waitUntil([&] { return capture.size() >= options.limit; }));
        // Ends the rendering before the captured bytes are read.
        at::AudioComponentInstanceDispose(unit);
        const std::vector<uint8_t> got = capture.bytes();
        if (c.isFloat) {
            std::vector<float> v(got.size() / 4);
            std::memcpy(v.data(), got.data(), got.size());
            // Exact comparison works for floats here because 0.25, 0.5 and their product 0.125
            // have exact binary forms.
            EXPECT_EQ(v, std::vector<float>(v.size(), c.expectedFloat));
        } else {
            std::vector<int16_t> v(got.size() / 2);
            std::memcpy(v.data(), got.data(), got.size());
            EXPECT_EQ(v, std::vector<int16_t>(v.size(), c.expected16));
        }
    }
}

TEST_F(OutputUnitConcurrency, StopEndsAHeldCapture) {
    zvtest::Capture::Options options;
    // While the capture is held, the unit gets no period out and never reaches the callback, which
    // the zero count below confirms.
    options.held = true;
    zvtest::Capture capture(options);
    Source source;
    at::AudioUnit unit = make(pcmFormat(48000, 2, 16, false), &source);
    ASSERT_EQ(at::AudioUnitInitialize(unit), at::noErr);
    ASSERT_EQ(at::AudioOutputUnitStart(unit), at::noErr);
    // The point of the test: stop must return although the sink accepts nothing. A stop that
    // waited for the capture would hang here.
    EXPECT_EQ(at::AudioOutputUnitStop(unit), at::noErr);
    EXPECT_EQ(source.calls.load(), 0);
    at::AudioComponentInstanceDispose(unit);
}

TEST_F(OutputUnitConcurrency, WavFileGetsThePeriods) {
    // Takes the OpenAL wave file's path as a base and adds a suffix, so the two outputs do not
    // overwrite each other.
    const std::string path = zvtest::openALWaveFile() + ".unit.wav";
    at::OutputSettings wav;
    wav.sink = at::OutputSinkKind::kWavFile;
    wav.wavPath = path;
    // 480 frames at 48000 Hz are 10 ms.
    wav.periodFrames = 480;
    at::setOutputSettings(wav);
    Source source;
    source.value = -1234;
    at::AudioUnit unit = make(pcmFormat(48000, 2, 16, false), &source);
    ASSERT_EQ(at::AudioUnitInitialize(unit), at::noErr);
    ASSERT_EQ(at::AudioOutputUnitStart(unit), at::noErr);
    ASSERT_TRUE(zvtest::waitUntil([&] { return source.calls.load() >= 5; }));
    // Disposed before the file is read, so that nothing is still being written to it.
    at::AudioComponentInstanceDispose(unit);
    at::OutputSettings none;
    none.sink = at::OutputSinkKind::kNone;
    at::setOutputSettings(none);

    zvtest::WavData out;
    ASSERT_TRUE(zvtest::readWav(path, out));
    EXPECT_EQ(out.rate, 48000);
    EXPECT_EQ(out.channels, 2);
    EXPECT_EQ(out.sampleBytes, 2);
    EXPECT_FALSE(out.isFloat);
    // Five periods make 2400 frames. More may have been pulled between the end of the wait and the
    // dispose, so this is a lower bound, while the remainder check shows that only whole periods
    // were written.
    ASSERT_GE(out.frames(), 5 * 480);
    EXPECT_EQ(out.frames() % 480, 0);
    std::vector<int16_t> v(out.bytes.size() / 2);
    std::memcpy(v.data(), out.bytes.data(), out.bytes.size());
    EXPECT_EQ(v, std::vector<int16_t>(v.size(), -1234));
}

// The observer sees each period as pulled, after the volume, whatever the
// sink: every period that reached the file, and the periods of the silent sink.
TEST_F(OutputUnitConcurrency, ObserverSeesEveryPeriodWhateverTheSink) {
    zvtest::TempDir dir("observer");
    ASSERT_FALSE(dir.path().empty());
    for (const at::OutputSinkKind kind : {at::OutputSinkKind::kNone, at::OutputSinkKind::kWavFile}) {
        const bool wav = kind == at::OutputSinkKind::kWavFile;
        SCOPED_TRACE(wav ? "wav" : "none");
        // The observer updates these while the test polls, hence the atomics.
        std::atomic<int> periods{0};
        std::atomic<int> frames{0};
        std::atomic<int> wrongSamples{0};
        at::OutputSettings settings;
        settings.sink = kind;
        settings.wavPath = dir.file("observed.wav");
        settings.periodFrames = 480;
        // Captures the counters by reference, and they live for one pass of the loop only. The
        // unit therefore has to be disposed, and the settings replaced, before the pass ends.
        settings.observer = [&](const at::AudioStreamBasicDescription& format, const at::AudioBufferList& data,
                                at::UInt32 n) {
            const auto* p = static_cast<const int16_t*>(data.mBuffers[0].mData);
            // The data is interleaved in the first buffer, so a period of 480 stereo frames has
            // 960 samples.
            for (size_t i = 0; i < static_cast<size_t>(n) * format.mChannelsPerFrame; ++i) {
                // The source's 1000 at a volume of 0.5; seeing 1000 here would mean that the
                // observer ran before the volume was applied.
                if (p[i] != 500) wrongSamples.fetch_add(1);
            }
            frames.fetch_add(static_cast<int>(n));
            periods.fetch_add(1);
        };
        at::setOutputSettings(settings);
        Source source;
        at::AudioUnit unit = make(pcmFormat(48000, 2, 16, false), &source);
        ASSERT_EQ(
            at::AudioUnitSetParameter(unit, at::kHALOutputParam_Volume, at::kAudioUnitScope_Input, 0, 0.5f, 0),
            at::noErr);
        ASSERT_EQ(at::AudioUnitInitialize(unit), at::noErr);
        ASSERT_EQ(at::AudioOutputUnitStart(unit), at::noErr);
        ASSERT_TRUE(zvtest::waitUntil([&] { return periods.load() >= 5; }));
        at::AudioComponentInstanceDispose(unit);
        at::OutputSettings none;
        none.sink = at::OutputSinkKind::kNone;
        at::setOutputSettings(none);
        EXPECT_EQ(wrongSamples.load(), 0);
        EXPECT_EQ(frames.load(), periods.load() * 480);
        // One observation for each callback call. Both counts are final because the unit is gone
        // by now.
        EXPECT_EQ(periods.load(), source.calls.load());
        if (wav) {
            zvtest::WavData out;
            ASSERT_TRUE(zvtest::readWav(settings.wavPath, out));
            // The file holds exactly the frames observed, including periods pulled after the wait
            // was over.
            EXPECT_EQ(out.frames(), frames.load());
        }
    }
}

// A WAV file that cannot be opened for writing fails the initialise, as a
// device that does not open does; a unit that finds the file taken by another
// still plays (into nothing).
TEST_F(OutputUnitConcurrency, WavFileThatCannotBeWrittenFailsInitialise) {
    zvtest::TempDir dir("wav-sink");
    ASSERT_FALSE(dir.path().empty());
    struct Case {
        const char* name;
        std::string path;
    };
    // Three ways for the open to fail: the parent folder does not exist, the path itself is a
    // folder, or a regular file stands where a folder is needed.
    const Case cases[] = {
        {"missing folder", dir.file("missing/out.wav")},
        {"a folder", dir.path()},
        {"below a file", dir.write("file", "x") + "/out.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        at::OutputSettings wav;
        wav.sink = at::OutputSinkKind::kWavFile;
        wav.wavPath = c.path;
        at::setOutputSettings(wav);
        Source source;
        at::AudioUnit unit = make(pcmFormat(48000, 2, 16, false), &source);
        EXPECT_EQ(at::AudioUnitInitialize(unit), at::kAudioUnitErr_NoDevice);
        // A failed initialise leaves the instance alive, so it still has to be disposed.
        at::AudioComponentInstanceDispose(unit);
    }

    at::OutputSettings wav;
    wav.sink = at::OutputSinkKind::kWavFile;
    wav.wavPath = dir.file("out.wav");
    at::setOutputSettings(wav);
    Source first;
    Source second;
    at::AudioUnit holder = make(pcmFormat(48000, 2, 16, false), &first);
    at::AudioUnit other = make(pcmFormat(48000, 2, 16, false), &second);
    // The order matters: the first unit takes the file, and the second meets it taken and must
    // still report success.
    EXPECT_EQ(at::AudioUnitInitialize(holder), at::noErr);
    EXPECT_EQ(at::AudioUnitInitialize(other), at::noErr);
    // The second unit goes first, so the first one holds the file for as long as the second
    // exists.
    at::AudioComponentInstanceDispose(other);
    at::AudioComponentInstanceDispose(holder);
    at::OutputSettings none;
    none.sink = at::OutputSinkKind::kNone;
    at::setOutputSettings(none);
}

// While OpenAL holds every queued period the unit's thread sleeps until the
// device reports one played: at most about one wake-up per period (the
// device's mixing step may cover several periods per report, lock contention
// adds a few), where waking on a timer to look costs about four per period.
TEST_F(OutputUnitConcurrency, OpenALUnitSleepsUntilTheDeviceReports) {
    ASSERT_FALSE(zvtest::openALWaveFile().empty());
    at::OutputSettings openal;
    openal.sink = at::OutputSinkKind::kOpenAL;
    openal.periodFrames = 512;
    at::setOutputSettings(openal);
    // Thread ids that exist before the unit is made. A thread of the same name outside this set
    // must then belong to the new unit.
    const std::set<int64_t> before = zvtest::threadsNamed("AUOutput");
    Source source;
    at::AudioUnit unit = make(pcmFormat(48000, 2, 16, false), &source);
    ASSERT_EQ(at::AudioUnitInitialize(unit), at::noErr);
    ASSERT_EQ(at::AudioOutputUnitStart(unit), at::noErr);
    int64_t tid = -1;
    ASSERT_TRUE(zvtest::waitUntil([&] {
        for (int64_t t : zvtest::threadsNamed("AUOutput")) {
            if (before.count(t) == 0) tid = t;
        }
        // Waiting for ten calls as well lets the queue fill up first, so that the opening burst of
        // pulls stays out of the measurement.
        return tid >= 0 && source.calls.load() >= 10;
    }));
    // A thread that goes to sleep gives up the processor voluntarily, so the growth of this
    // counter stands for the number of wake-ups.
    const long wakesBefore = zvtest::voluntarySwitches(tid);
    const int callsBefore = source.calls.load();
    // 100 periods of 512 frames at 48000 Hz take about 1.07 s.
    ASSERT_TRUE(zvtest::waitUntil([&] { return source.calls.load() >= callsBefore + 100; })); // about 1 s
    const long wakes = zvtest::voluntarySwitches(tid) - wakesBefore;
    const int periods = source.calls.load() - callsBefore;
    at::AudioComponentInstanceDispose(unit);
    at::OutputSettings none;
    none.sink = at::OutputSinkKind::kNone;
    at::setOutputSettings(none);
    // A negative start value would make the difference meaningless.
    ASSERT_GE(wakesBefore, 0);
    // The limit lies between the two behaviours: for 100 periods, sleeping until a report costs
    // about 100 wake-ups and passes below 200, while a timer's 400 or so would fail.
    EXPECT_LT(wakes, 2 * periods) << wakes << " wake-ups for " << periods << " periods";
}

// OpenAL's default device (the wave backend here) plays every channel count
// the unit takes.
TEST_F(OutputUnitConcurrency, OpenALDevicePlaysUpToEightChannels) {
    for (at::UInt32 channels : {1u, 2u, 3u, 6u, 8u}) {
        SCOPED_TRACE(channels);
        ASSERT_FALSE(zvtest::openALWaveFile().empty());
        at::OutputSettings openal;
        openal.sink = at::OutputSinkKind::kOpenAL;
        openal.periodFrames = 1024;
        at::setOutputSettings(openal);
        Source source;
        source.value = 8000;
        // Three channels are sent planar and the other counts interleaved, so both layouts pass
        // through the OpenAL sink.
        at::AudioUnit unit = make(pcmFormat(48000, channels, 16, false, channels == 3), &source);
        ASSERT_EQ(at::AudioUnitInitialize(unit), at::noErr);
        ASSERT_EQ(at::AudioOutputUnitStart(unit), at::noErr);
        // Twelve periods of 1024 frames are about a quarter of a second of sound.
        ASSERT_TRUE(zvtest::waitUntil([&] { return source.calls.load() >= 12; }));
        at::AudioComponentInstanceDispose(unit);
        zvtest::WavData out;
        // The same wave file serves every channel count, so it is read within the pass, after the
        // unit is disposed.
        ASSERT_TRUE(zvtest::readWav(zvtest::openALWaveFile(), out));
        float loudest = 0;
        // Takes the file's bytes as 32-bit floats and copies each one out, since a byte array
        // cannot be read through a float pointer. An incomplete sample at the end is left out.
        for (size_t i = 0; i + 4 <= out.bytes.size(); i += 4) {
            float x;
            std::memcpy(&x, &out.bytes[i], 4);
            loudest = std::max(loudest, std::fabs(x));
        }
        // The source's 8000 is about 0.24 of full scale. The lower limit leaves room for level
        // changes in the device's mixing and still tells sound from silence.
        EXPECT_GT(loudest, 0.05f);
    }
    at::OutputSettings none;
    none.sink = at::OutputSinkKind::kNone;
    at::setOutputSettings(none);
}

} // namespace
