#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/ZVAVPlayerLifeCycle.h"
#include "platform/audiotoolbox/AUGraph.h"
#include "platform/audiotoolbox/AudioQueue.h"
#include "platform/audiotoolbox/OutputUnit.h"
#include "player/audio/AGVoice.h"
#include "player/audio/AQVoice.h"
#include "tests/audio/VoiceTestSupport.h"
#include "tests/core/TestUtil.h"
#include "tests/support/TestMedia.h"

namespace {

namespace at = zvplatform::audiotoolbox;
using com::xq::zvm::AVCtlPack0;
using com::xq::zvm::Light;
using com::xq::zvm::player::AGVoice;
using com::xq::zvm::player::AQVoice;
using com::xq::zvm::player::AudioGraphPool;
using com::xq::zvm::player::AVAudioGraph;
using com::xq::zvm::player::AVVoice;
using zvtest::Capture;
using zvtest::FakeOutlet;
using zvtest::TestPcm;
using zvtest::WavData;

// Sample frames per test buffer. As 16-bit stereo that is 1024 * 4 = 4096 bytes, the size many
// capture limits below are built from.
constexpr int kFrame = 1024;

// Cuts interleaved bytes into buffers of `frame` sample frames. The source is interleaved for
// planar buffers too; TestPcm splits it. Bytes that do not fill a whole sample frame at the end
// are left out by the division that gives `total`.
std::vector<std::unique_ptr<TestPcm>> pcmFrames(const std::vector<uint8_t>& data, int channels, int sampleBytes,
                                                int format, bool planar, int frame = kFrame) {
    std::vector<std::unique_ptr<TestPcm>> out;
    const size_t frameBytes = static_cast<size_t>(channels) * sampleBytes;
    const size_t total = data.size() / frameBytes;
    for (size_t at = 0, i = 0; at < total; at += frame, ++i) {
        // The last buffer may be short: 2500 frames give 1024, 1024 and 452.
        const int n = static_cast<int>(std::min<size_t>(frame, total - at));
        const uint8_t* p = data.data() + at * frameBytes;
        // Start time in milliseconds at a fixed 48 kHz, whatever rate the outlet has: buffer 3
        // gets 3 * 1024 * 1000 / 48000 = 64.
        const long long pts = static_cast<long long>(i) * frame * 1000 / 48000;
        out.push_back(planar ? TestPcm::planar(p, channels, n, sampleBytes, format, 0, pts)
                             : TestPcm::interleaved(p, n * static_cast<int>(frameBytes), channels, n, format, 0, pts));
    }
    return out;
}

// Gives both channels the same nonzero value, so a capture can be compared byte for byte with a
// second call: 1024 frames are 2048 samples, or 4096 bytes.
std::vector<uint8_t> constantStereo(int frameCount, int16_t value) {
    std::vector<int16_t> s(static_cast<size_t>(frameCount) * 2, value);
    std::vector<uint8_t> bytes(s.size() * 2);
    std::memcpy(bytes.data(), s.data(), bytes.size());
    return bytes;
}

// Interleaved frames of `frameBytes` without those that are all zero (what
// a device played while the writer was late is silence).
std::vector<uint8_t> audible(const std::vector<uint8_t>& bytes, size_t frameBytes) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + frameBytes <= bytes.size(); i += frameBytes) {
        // One nonzero byte on either channel keeps the whole frame, so the channels stay aligned:
        // left 0 with right 5 is kept, and only a frame silent on both sides goes.
        if (std::any_of(bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(i + frameBytes),
                        [](uint8_t b) { return b != 0; })) {
            out.insert(out.end(), bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(i + frameBytes));
        }
    }
    return out;
}

// Starts each test with no injected failure and an empty graph pool, and afterwards checks that
// the numbers of live queues, graphs and units are back where they were. A voice that leaves one
// of them behind fails its test here even if the body passed.
class VoiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        at::clearCallFailures();
        at::clearQueueCallFailures();
        at::clearGraphCallFailures();
        com::xq::zvm::detail::resetPlayerLifeCycle();
        // Has to come before the counts are taken: a graph pooled by an earlier test would be part
        // of the baseline, then vanish when the pool is cleared, and the check in TearDown would
        // fail.
        AudioGraphPool::sharedPool().clearPool();
        outlet = Light<FakeOutlet>::makeNew();
        outlet->stream(48000, 2, kFrame, AV_SAMPLE_FMT_S16);
        at::OutputSettings none;
        none.sink = at::OutputSinkKind::kNone;
        at::setOutputSettings(none);
        // Baselines rather than an assumed zero, so objects that were alive before the test do not
        // count against it.
        queues = at::liveQueueCount();
        graphs = at::liveGraphCount();
        units = at::liveUnitCount();
    }
    void TearDown() override {
        // Pooled graphs outlive their voices by design, so they are dropped before counting;
        // otherwise they would look like leaks. Voices local to the test body are already gone at
        // this point.
        AudioGraphPool::sharedPool().clearPool();
        at::clearCallFailures();
        at::clearQueueCallFailures();
        at::clearGraphCallFailures();
        EXPECT_EQ(at::liveQueueCount(), queues);
        EXPECT_EQ(at::liveGraphCount(), graphs);
        EXPECT_EQ(at::liveUnitCount(), units);
    }

    // Plays the clip through the voice at the device's pace; the audible
    // part of what reached the device.
    std::vector<uint8_t> play(AVVoice* v, const WavData& wav, int format, size_t outFrameBytes, size_t want = 0) {
        Capture::Options options;
        options.paced = true;
        options.skipSilence = true;
        // Source frames times the size of an output frame, because the two can differ: 8000 bytes
        // of stereo float are 1000 frames, which become 4000 bytes at 16 bits.
        options.limit = wav.bytes.size() / (wav.sampleBytes * 2) * outFrameBytes;
        Capture capture(options);
        EXPECT_EQ(v->open(), 0);
        EXPECT_EQ(v->start(), 0);
        // Buffers are built planar here, so callers must pass a planar sample format and set the
        // same one on the outlet.
        for (auto& pcm : pcmFrames(wav.bytes, 2, wav.sampleBytes, format, true)) EXPECT_EQ(v->write(pcm.get()), 0);
        // By default the wait is for each source frame that is not silent, converted to output
        // size. Silent frames are left out because the capture skips them and would never reach a
        // count that included them. A caller passes `want` when conversion may turn quiet frames
        // into silence.
        if (want == 0) {
            want = audible(wav.bytes, static_cast<size_t>(wav.sampleBytes) * 2).size() / (wav.sampleBytes * 2) *
                   outFrameBytes;
        }
        // The wait comes before stop because stop takes back buffers that have not played, which
        // would cut the end off the capture.
        EXPECT_TRUE(zvtest::waitUntil([&] { return capture.size() >= want; })) << capture.size() << " of " << want;
        v->stop();
        v->close();
        return capture.bytes();
    }

    // Voices are given the plain pointer from get(); this reference keeps the outlet alive for the
    // whole test body.
    Light<FakeOutlet> outlet;
    int queues = 0;
    int graphs = 0;
    int units = 0;
};

// ------------------------------------------------------------------ AQVoice

class AQVoiceConcurrency : public VoiceFixture {};

// Runs the 16-bit and the float clip through planar buffers and expects the interleaved bytes of
// the file back, so a wrong channel order, sample size or lost buffer shows as a mismatch.
TEST_F(AQVoiceConcurrency, PcmReachesTheDeviceAsTheSource) {
    for (const char* file : {"stereo-48k-s16.wav", "stereo-48k-flt.wav"}) {
        SCOPED_TRACE(file);
        WavData wav;
        ASSERT_TRUE(zvtest::readWav(zvtest::mediaPath(file), wav));
        const int format = wav.isFloat ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16P;
        outlet->stream(48000, 2, kFrame, format);
        Light<AQVoice> v = Light<AQVoice>::makeNew(outlet.get());
        // The queue keeps the sample size of the source: 4 bytes per stereo frame for the 16-bit
        // clip, 8 for the float one.
        const size_t frameBytes = static_cast<size_t>(wav.sampleBytes) * 2;
        const std::vector<uint8_t> got = play(v.get(), wav, format, frameBytes);
        EXPECT_EQ(got, audible(wav.bytes, frameBytes));
        EXPECT_GT(outlet->setCountOf(783), 0) << "write time reported";
    }
}

// Follows buffer ownership with a device that never plays: writes use up the free buffers, and
// only stop can bring them back.
TEST_F(AQVoiceConcurrency, SixBuffersKey129AndStopHandsEveryBufferBack) {
    Capture::Options options;
    options.held = true; // the device never pulls
    Capture capture(options);
    Light<AQVoice> v = Light<AQVoice>::makeNew(outlet.get());
    ASSERT_EQ(v->open(), 0);
    EXPECT_EQ(v->bufferSize(), kFrame * 2 * 2);
    EXPECT_EQ(v->freeBuffers(), AQVoice::kQueueBuffers);
    ASSERT_EQ(v->start(), 0);
    // Key 129 reads 0 while all buffers are free and -1 once none is. The 7 is neither of these,
    // so an answer that merely echoed the argument would fail.
    EXPECT_EQ(v->getIntValue(129, 7), 0);
    // Eight buffers: six fill the queue, number 6 is the write that has to wait, and number 7 is
    // written after the stop.
    const auto frames = pcmFrames(constantStereo(8 * kFrame, 900), 2, 2, AV_SAMPLE_FMT_S16, false);
    for (int i = 0; i < AQVoice::kQueueBuffers; ++i) ASSERT_EQ(v->write(frames[i].get()), 0);
    EXPECT_EQ(v->freeBuffers(), 0);
    EXPECT_EQ(v->getIntValue(129, 7), -1);

    // A write finds no buffer and waits; stop ends the wait and returns them all.
    std::atomic<int> result{99};
    // The result starts at 99, which write is not expected to return, so reading 99 after the
    // pause below means the call has not come back yet.
    std::thread writer([&] { result = v->write(frames[6].get()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(result.load(), 99);
    v->stop();
    // Joining first makes the result final; it is 0 because a wait ended by stop does not count as
    // a failure.
    writer.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(v->freeBuffers(), AQVoice::kQueueBuffers);
    EXPECT_EQ(v->getIntValue(129, 7), 0);
    // Writing while stopped queues nothing.
    EXPECT_EQ(v->write(frames[7].get()), 0);
    EXPECT_EQ(v->freeBuffers(), AQVoice::kQueueBuffers);
    v->close();
}

// Checks by the number of free buffers what each control code does to the queue. Three writes take
// the count from 6 to 3; a code that hands buffers back returns it to 6.
TEST_F(AQVoiceConcurrency, ControlsStopAndStartTheQueue) {
    Capture::Options options;
    options.held = true;
    Capture capture(options);
    Light<AQVoice> v = Light<AQVoice>::makeNew(outlet.get());
    ASSERT_EQ(v->open(), 0);
    ASSERT_EQ(v->start(), 0);
    const auto frames = pcmFrames(constantStereo(4 * kFrame, 900), 2, 2, AV_SAMPLE_FMT_S16, false);
    struct Step {
        int code;
        int freeAfter;
    };
    // 3 pauses (buffers back), 4 resumes, 16 restarts (buffers back, running).
    for (const Step& s : {Step{3, 6}, Step{4, 3}, Step{16, 6}}) {
        for (int i = 0; i < 3; ++i) ASSERT_EQ(v->write(frames[static_cast<size_t>(i)].get()), 0);
        // Resume needs a paused queue first. The pause returns the first three buffers, and the
        // three writes made while paused take buffers again, so 3 are free after the resume. Had
        // paused writes queued nothing, as stopped ones do, 6 would be free.
        if (s.code == 4) {
            AVCtlPack0 pause(3);
            v->write(&pause);
            for (int i = 0; i < 3; ++i) ASSERT_EQ(v->write(frames[static_cast<size_t>(i)].get()), 0);
        }
        AVCtlPack0 control(s.code);
        EXPECT_EQ(v->write(&control), 0);
        EXPECT_EQ(v->freeBuffers(), s.freeAfter) << "control " << s.code;
        // Pausing and resuming after each step hands back what is still queued and leaves the
        // queue running, so the next step starts with six free buffers again.
        AVCtlPack0 pause(3);
        v->write(&pause);
        AVCtlPack0 resume(4);
        v->write(&resume);
    }
    // After the restart the queue plays.
    ASSERT_EQ(v->write(frames[3].get()), 0);
    // The device was held until now, so the buffer written above can come back only by being
    // played.
    capture.release();
    EXPECT_TRUE(zvtest::waitUntil([&] { return v->freeBuffers() == AQVoice::kQueueBuffers; }));
    v->close();
}

// Writes 3 * 1024 frames (12288 bytes) into a voice whose queue buffers hold 4096 bytes. The first
// 4096 are played and the rest is dropped, yet the offset covers the whole input, so a caller does
// not offer the remainder again.
TEST_F(AQVoiceConcurrency, OversizedPlanarBufferIsCutToOneQueueBuffer) {
    Capture::Options options;
    options.held = true;
    options.limit = static_cast<size_t>(kFrame) * 4;
    Capture capture(options);
    outlet->stream(48000, 2, kFrame, AV_SAMPLE_FMT_S16P);
    Light<AQVoice> v = Light<AQVoice>::makeNew(outlet.get());
    ASSERT_EQ(v->open(), 0);
    ASSERT_EQ(v->start(), 0);
    std::vector<int16_t> samples(static_cast<size_t>(3 * kFrame) * 2);
    // Values run from 1 to 6144, which fits in 16 bits, without a zero or a repeat. A cut at the
    // wrong place or swapped channels therefore changes the captured bytes.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i + 1);
    std::vector<uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    auto big = TestPcm::planar(bytes.data(), 2, 3 * kFrame, 2, AV_SAMPLE_FMT_S16P, 0, 0);
    ASSERT_EQ(v->write(big.get()), 0);
    EXPECT_EQ(big->getOffset(), bytes.size()) << "consumed whole";
    EXPECT_EQ(v->freeBuffers(), AQVoice::kQueueBuffers - 1);
    capture.release();
    ASSERT_TRUE(zvtest::waitUntil([&] { return capture.size() >= options.limit; }));
    v->close();
    EXPECT_EQ(capture.bytes(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + kFrame * 4));
}

TEST_F(AQVoiceConcurrency, OpenFailuresAndALostEnqueue) {
    for (at::AudioQueueCall call : {at::AudioQueueCall::kNewOutput, at::AudioQueueCall::kAllocateBuffer}) {
        at::setQueueCallFailure(call, -50);
        Light<AQVoice> v = Light<AQVoice>::makeNew(outlet.get());
        EXPECT_EQ(v->open(), -1);
        at::clearQueueCallFailures();
        // The voice still exists and has not been closed here, so the count proves that the failed
        // open cleaned up after itself rather than leaving it to the destructor.
        EXPECT_EQ(at::liveQueueCount(), queues) << "nothing left behind";
    }
    Capture::Options options;
    options.held = true;
    Capture capture(options);
    Light<AQVoice> v = Light<AQVoice>::makeNew(outlet.get());
    ASSERT_EQ(v->open(), 0);
    ASSERT_EQ(v->start(), 0);
    const auto frames = pcmFrames(constantStereo(2 * kFrame, 900), 2, 2, AV_SAMPLE_FMT_S16, false);
    // The loop below makes twelve refused writes, twice the number of buffers. A voice that lost
    // one buffer per refusal would run out halfway and start waiting.
    at::setQueueCallFailure(at::AudioQueueCall::kEnqueue, -50);
    // The refused buffer stays the voice's and the outlet learns of it.
    for (int i = 0; i < 2 * AQVoice::kQueueBuffers; ++i) EXPECT_EQ(v->write(frames[0].get()), -1);
    EXPECT_EQ(v->freeBuffers(), AQVoice::kQueueBuffers);
    at::clearQueueCallFailures();
    // The same voice takes a buffer as soon as the queue accepts again, without being reopened.
    EXPECT_EQ(v->write(frames[1].get()), 0);
    EXPECT_EQ(v->freeBuffers(), AQVoice::kQueueBuffers - 1);
    EXPECT_EQ(v->write(nullptr), -1);
    v->close();
}

// Sets the mute state between open and start, so it has to be applied by the time the first buffer
// plays. The unmuted round shows that the zeros come from muting and not from samples that never
// arrived.
TEST_F(AQVoiceConcurrency, MutedStartSilencesTheQueue) {
    for (const int mute : {1, 0}) {
        Capture::Options options;
        options.held = true;
        options.limit = static_cast<size_t>(kFrame) * 4;
        Capture capture(options);
        Light<AQVoice> v = Light<AQVoice>::makeNew(outlet.get());
        ASSERT_EQ(v->open(), 0);
        v->setIsMute(mute);
        ASSERT_EQ(v->start(), 0);
        auto frames = pcmFrames(constantStereo(kFrame, 1000), 2, 2, AV_SAMPLE_FMT_S16, false);
        ASSERT_EQ(v->write(frames[0].get()), 0);
        capture.release();
        ASSERT_TRUE(zvtest::waitUntil([&] { return capture.size() >= options.limit; }));
        v->close();
        // Muted playback still delivers a full 4096 bytes, all zero; the samples are silenced, not
        // withheld.
        EXPECT_EQ(capture.bytes(), mute ? std::vector<uint8_t>(options.limit, 0) : constantStereo(kFrame, 1000))
            << "mute " << mute;
    }
}

// ------------------------------------------------------------------ AGVoice

class AGVoiceConcurrency : public VoiceFixture {};

// This voice delivers 16-bit samples whatever the source format, so both clips are compared with
// the 16-bit one: exactly for 16-bit input, within one step for float.
TEST_F(AGVoiceConcurrency, PcmReachesTheDeviceAs16BitSamples) {
    WavData s16;
    WavData flt;
    ASSERT_TRUE(zvtest::readWav(zvtest::mediaPath("stereo-48k-s16.wav"), s16));
    ASSERT_TRUE(zvtest::readWav(zvtest::mediaPath("stereo-48k-flt.wav"), flt));
    const std::vector<uint8_t> expected = audible(s16.bytes, 4);
    {
        outlet->stream(48000, 2, kFrame, AV_SAMPLE_FMT_S16P);
        Light<AGVoice> v = Light<AGVoice>::makeNew(outlet.get());
        EXPECT_EQ(play(v.get(), s16, AV_SAMPLE_FMT_S16P, 4), expected);
    }
    {
        // Float blocks are converted to 16 bits: within one step of FFmpeg's
        // own (so a few frames near silence may round to zero in one of them).
        outlet->stream(48000, 2, kFrame, AV_SAMPLE_FMT_FLTP);
        Light<AGVoice> v = Light<AGVoice>::makeNew(outlet.get());
        // 64 stereo frames of 4 bytes, or 256 bytes. Quiet frames that round to zero are skipped
        // by the capture, so waiting for the full expected size might never end.
        const size_t slack = 64 * 4;
        const std::vector<uint8_t> got = play(v.get(), flt, AV_SAMPLE_FMT_FLTP, 4, expected.size() - slack);
        // Stereo frames louder than one step on either channel.
        auto loud = [](const std::vector<uint8_t>& bytes) {
            std::vector<int16_t> all(bytes.size() / 2);
            std::memcpy(all.data(), bytes.data(), all.size() * 2);
            std::vector<int16_t> out;
            for (size_t i = 0; i + 1 < all.size(); i += 2) {
                // Either channel above one step keeps both samples: (1, -1) is dropped, (0, 2) is
                // kept whole.
                if (std::abs(all[i]) > 1 || std::abs(all[i + 1]) > 1) out.insert(out.end(), {all[i], all[i + 1]});
            }
            return out;
        };
        const std::vector<int16_t> a = loud(got);
        const std::vector<int16_t> b = loud(expected);
        // Must stop the test on a mismatch, since the loop below indexes both lists by the length
        // of the first.
        ASSERT_EQ(a.size(), b.size());
        int worst = 0;
        for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
        EXPECT_LE(worst, 1);
    }
}

// Checks the number of blocks and the largest slice for several streams, then that the converter
// respects the slice when the device asks for more.
TEST_F(AGVoiceConcurrency, BlocksAndSlicesFollowTheStream) {
    struct Case {
        int rate;
        int frame;
        int key58;
        int blocks;
        int maxFrames;
    };
    // The block count depends on rate and frame size together; the listed ones hold about 213 to
    // 279 ms, for example 10 * 1024 / 48000 = 213 ms and 3 * 4096 / 44100 = 279 ms. The slice is
    // 4460 frames at 48 kHz with key 58 at 0 or 1, and 4096 at the lower rates.
    const Case cases[] = {
        {48000, 1024, 0, 10, 4460}, {48000, 1024, 1, 10, 4460}, {44100, 1024, 1, 10, 4096},
        {44100, 4096, 1, 3, 4096},  {22050, 1024, 1, 5, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << "/" << c.frame << "/" << c.key58);
        outlet->stream(c.rate, 2, c.frame, AV_SAMPLE_FMT_S16);
        outlet->setInt(58, c.key58);
        Light<AGVoice> v = Light<AGVoice>::makeNew(outlet.get());
        ASSERT_EQ(v->open(), 0);
        EXPECT_EQ(v->blockNumber(), c.blocks);
        ASSERT_NE(v->graph(), nullptr);
        EXPECT_EQ(v->graph()->getIntValue(1015, 0), c.maxFrames);
        v->close();
    }
    // The device asks for more than a slice: the converter never pulls more.
    Capture::Options options;
    options.paced = false;
    // A period of 8192 frames exceeds the 4460-frame slice, so each request has to be split.
    options.periodFrames = 8192;
    options.limit = 8192 * 4 * 3;
    Capture capture(options);
    outlet->stream(48000, 2, kFrame, AV_SAMPLE_FMT_S16);
    // The maximum is kept across voices, so an older value is cleared before this voice starts
    // pulling.
    at::resetLargestConverterPull();
    Light<AGVoice> v = Light<AGVoice>::makeNew(outlet.get());
    ASSERT_EQ(v->open(), 0);
    ASSERT_EQ(v->start(), 0);
    // Nothing is written to this voice: the device keeps asking and getting periods even with no
    // block queued.
    ASSERT_TRUE(zvtest::waitUntil([&] { return capture.periods() >= 3; }));
    v->close();
    EXPECT_EQ(at::largestConverterPull(), 4460u);
}

TEST_F(AGVoiceConcurrency, PooledGraphsAreReusedRebuiltAndEvicted) {
    // A unit takes the sink when it is initialised: before the first graph.
    Capture::Options options;
    options.held = true;
    options.limit = kFrame * 4;
    Capture capture(options);
    outlet->setInt(771, 1);
    AudioGraphPool& pool = AudioGraphPool::sharedPool();
    // The call counter is not reset between tests, so later checks compare against this value.
    const int built = at::graphCallCount(at::AUGraphCall::kNew);
    // Kept only to recognise the same graph later; the pool keeps it alive after its voice has
    // closed.
    AVAudioGraph* first = nullptr;
    {
        Light<AGVoice> v = Light<AGVoice>::makeNew(outlet.get());
        ASSERT_EQ(v->open(), 0);
        first = v->graph();
        ASSERT_EQ(v->start(), 0);
        v->stop();
        v->close();
    }
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(at::graphCallCount(at::AUGraphCall::kNew), built + 1);
    {
        // Same formats: the pooled graph, callback back, no rebuild; it plays.
        Light<AGVoice> v = Light<AGVoice>::makeNew(outlet.get());
        ASSERT_EQ(v->open(), 0);
        EXPECT_EQ(v->graph(), first);
        // Reuse is checked from both sides: the graph has not been built a second time, and no new
        // graph was requested from the system.
        EXPECT_EQ(first->builds(), 1);
        EXPECT_EQ(at::graphCallCount(at::AUGraphCall::kNew), built + 1);
        ASSERT_EQ(v->start(), 0);
        auto frames = pcmFrames(constantStereo(kFrame, 700), 2, 2, AV_SAMPLE_FMT_S16, false);
        ASSERT_EQ(v->write(frames[0].get()), 0);
        capture.release();
        ASSERT_TRUE(zvtest::waitUntil([&] { return capture.size() >= options.limit; }));
        EXPECT_EQ(capture.bytes(), constantStereo(kFrame, 700));
        v->close();
    }
    {
        // A pooled graph whose callback cannot be installed again is rebuilt.
        at::setGraphCallFailure(at::AUGraphCall::kSetInputCallback, -50, 1);
        Light<AGVoice> v = Light<AGVoice>::makeNew(outlet.get());
        // The callback failure is injected for one call only. A rebuild installs the callback as
        // well, so a lasting failure would make open fail instead of reaching the second build.
        ASSERT_EQ(v->open(), 0);
        EXPECT_EQ(v->graph(), first);
        EXPECT_EQ(first->builds(), 2);
        v->close();
    }
    // Three pooled graphs of other rates; a fourth given back evicts the oldest.
    std::vector<Light<AGVoice>> voices;
    for (int rate : {8000, 16000, 32000, 44100}) {
        outlet->stream(rate, 2, kFrame, AV_SAMPLE_FMT_S16);
        voices.push_back(Light<AGVoice>::makeNew(outlet.get()));
        ASSERT_EQ(voices.back()->open(), 0);
    }
    EXPECT_EQ(pool.size(), 1u) << "other formats with one pooled: new graphs";
    // All four voices were open at once, so four graphs come back to a pool that already holds
    // one. Five graphs compete for the places, and the size stops at kMaxGraphs.
    for (auto& v : voices) v->close();
    EXPECT_EQ(pool.size(), AudioGraphPool::kMaxGraphs);
    // A format nobody has, with three pooled: the oldest, rebuilt for it.
    outlet->stream(96000, 2, kFrame, AV_SAMPLE_FMT_S16);
    Light<AGVoice> v = Light<AGVoice>::makeNew(outlet.get());
    ASSERT_EQ(v->open(), 0);
    // A graph in use is not counted by the pool, hence one fewer while this voice is open. Its
    // second build is the one for 96000 Hz.
    EXPECT_EQ(pool.size(), AudioGraphPool::kMaxGraphs - 1);
    EXPECT_EQ(v->graph()->builds(), 2);
    v->close();
}

// Fails each step of building a graph in turn. The counts are read while the voice still exists
// and without a close, so open itself must dispose of a half-built graph and forget its pointer.
TEST_F(AGVoiceConcurrency, AnyFailingGraphCallFailsOpenAndDisposesTheGraph) {
    for (at::AUGraphCall call : {at::AUGraphCall::kNew, at::AUGraphCall::kOpen, at::AUGraphCall::kAddNode,
                                 at::AUGraphCall::kConnect, at::AUGraphCall::kNodeInfo,
                                 at::AUGraphCall::kSetInputCallback, at::AUGraphCall::kInitialize}) {
        at::setGraphCallFailure(call, -50);
        Light<AGVoice> v = Light<AGVoice>::makeNew(outlet.get());
        EXPECT_EQ(v->open(), -1) << static_cast<int>(call);
        EXPECT_EQ(v->graph(), nullptr);
        at::clearGraphCallFailures();
        EXPECT_EQ(at::liveGraphCount(), graphs);
        EXPECT_EQ(at::liveUnitCount(), units);
    }
    // Starting is not part of open, so this failure appears only in start. TearDown clears it.
    at::setGraphCallFailure(at::AUGraphCall::kStart, -50);
    Light<AGVoice> v = Light<AGVoice>::makeNew(outlet.get());
    ASSERT_EQ(v->open(), 0);
    EXPECT_EQ(v->start(), -1);
    v->close();
}

TEST_F(AGVoiceConcurrency, WritesWaitAtMostOneSecondAndStopEndsTheWait) {
    Capture::Options options;
    options.held = true;
    Capture capture(options);
    Light<AGVoice> v = Light<AGVoice>::makeNew(outlet.get());
    ASSERT_EQ(v->open(), 0);
    ASSERT_EQ(v->start(), 0);
    EXPECT_EQ(v->getIntValue(129, 7), 0);
    // Twelve buffers: ten fill the blocks of a 48 kHz stream with 1024 frames, number 10 runs into
    // the timeout, and number 11 is interrupted by stop.
    auto frames = pcmFrames(constantStereo(12 * kFrame, 300), 2, 2, AV_SAMPLE_FMT_S16, false);
    for (int i = 0; i < v->blockNumber(); ++i) ASSERT_EQ(v->write(frames[static_cast<size_t>(i)].get()), 0);
    EXPECT_EQ(v->getIntValue(129, 7), -1);
    const auto t0 = std::chrono::steady_clock::now();
    // With the device held no block comes free, so the wait runs out and write reports -1. The
    // check allows 100 ms less than the full second.
    EXPECT_EQ(v->write(frames[10].get()), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));

    std::atomic<int> result{99};
    std::thread writer([&] { result = v->write(frames[11].get()); });
    // 30 ms is far below the one-second limit, so it is the stop that ends this wait; a timeout
    // would have given -1 instead of 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    v->stop();
    writer.join();
    EXPECT_EQ(result.load(), 0) << "a stop is not a device failure";
    // Started again, the device takes every block: key 129 reads 0 again.
    ASSERT_EQ(v->start(), 0);
    capture.release();
    EXPECT_TRUE(zvtest::waitUntil([&] { return v->getIntValue(129, 7) == 0; }));
    v->close();
}

} // namespace
