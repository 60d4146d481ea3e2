/*
 * Runs an AUVoice against an output unit whose calls can be counted or made to fail, and checks
 * what it queues, plays, logs and reports. PCM is cut into frames, queued by write() on the test's
 * thread and pulled by the unit's own thread into a Capture. Holding the Capture until the queue
 * is filled makes the played bytes predictable. A voice is opened, started, written to and closed,
 * in that order. Failure injection, player life cycle, output settings and the shared unit pool
 * outlast a single test, so they are reset around the tests that touch them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/utils/AVTime.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/ZVAVPlayerLifeCycle.h"
#include "platform/audiotoolbox/OutputUnit.h"
#include "player/audio/AUVoice.h"
#include "tests/audio/VoiceTestSupport.h"
#include "tests/core/LogCapture.h"
#include "tests/core/TestUtil.h"
#include "tests/support/TestMedia.h"

namespace {

namespace at = zvplatform::audiotoolbox;
using com::xq::zvm::AVCtlPack0;
using com::xq::zvm::AVCtlPack1;
using com::xq::zvm::Light;
using com::xq::zvm::player::AudioUnitPool;
using com::xq::zvm::player::AUVoice;
using zvtest::Capture;
using zvtest::FakeOutlet;
using zvtest::TestPcm;
using zvtest::WavData;

// Samples per channel in one frame, about 21 ms at 48 kHz; in interleaved stereo s16 that is 4096
// bytes.
constexpr int kFrame = 1024;

// The voice with the output unit's pull thread running.
class AUVoiceConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        // Injected failures and the terminated state live outside the fixture. They are reset here
        // as well as in TearDown, so a test that stops early at an ASSERT cannot make the next
        // open() fail.
        at::clearCallFailures();
        com::xq::zvm::detail::resetPlayerLifeCycle();
        outlet = Light<FakeOutlet>::makeNew();
        outlet->stream(48000, 2, kFrame, AV_SAMPLE_FMT_S16);
        at::OutputSettings none;
        none.sink = at::OutputSinkKind::kNone;
        at::setOutputSettings(none);
    }
    void TearDown() override {
        at::clearCallFailures();
        com::xq::zvm::detail::resetPlayerLifeCycle();
    }

    // The voice is bound to whatever outlet is current, so a test that replaces the outlet has to
    // do it, and set its keys, before calling this.
    Light<AUVoice> makeVoice() { return Light<AUVoice>::makeNew(outlet.get()); }

    // Frames of `kFrame` samples cut from interleaved data, planar or not.
    static std::vector<std::unique_ptr<TestPcm>> frames(const std::vector<uint8_t>& data, int channels,
                                                        int sampleBytes, int format, bool planar, int serial) {
        std::vector<std::unique_ptr<TestPcm>> out;
        const size_t frameBytes = static_cast<size_t>(channels) * sampleBytes;
        const size_t total = data.size() / frameBytes;
        // `at` counts sample frames, not bytes. The last piece is shorter when the total is no
        // multiple of kFrame: 2500 frames give 1024, 1024 and 452. The pts is in milliseconds and
        // always worked out at 48 kHz, truncated, so pieces 0 to 3 start at 0, 21, 42 and 64.
        for (size_t at = 0, i = 0; at < total; at += kFrame, ++i) {
            const int n = static_cast<int>(std::min<size_t>(kFrame, total - at));
            const uint8_t* p = data.data() + at * frameBytes;
            const long long pts = static_cast<long long>(i) * kFrame * 1000 / 48000;
            out.push_back(planar ? TestPcm::planar(p, channels, n, sampleBytes, format, serial, pts)
                                 : TestPcm::interleaved(p, n * static_cast<int>(frameBytes), channels, n, format,
                                                        serial, pts));
        }
        return out;
    }

    // Interleaved stereo s16 frames, every sample `value`.
    static std::vector<uint8_t> constantStereo(int frameCount, int16_t value) {
        std::vector<int16_t> s(static_cast<size_t>(frameCount) * 2, value);
        std::vector<uint8_t> bytes(s.size() * 2);
        std::memcpy(bytes.data(), s.data(), bytes.size());
        return bytes;
    }

    Light<FakeOutlet> outlet;
};

// Opens one voice per row and compares its queue layout with the row. The block duration is
// frameSamples * 1000 / rate, truncated: 1024 at 44.1 kHz gives 23 ms, 1024 at 8 kHz gives 128 and
// 1235 at 48 kHz gives 25. The HE-AAC v2 row halves its 21 ms to 10.
TEST_F(AUVoiceConcurrency, BlockCountsFollowTheStreamAndTheOptions) {
    struct Case {
        const char* what;
        int rate;
        std::vector<std::pair<int, int>> keys;
        int blocks, required, frameSamples, blockMs;
        bool keepDuration;
    };
    // With 21 ms blocks, 200 ms in key 61 gives 200 / 21 = 9 blocks, whereas 50 ms would give 2
    // and the row expects 3. The same 200 ms in key 62 raises the required blocks to 9 and leaves
    // the block count at 10.
    const Case cases[] = {
        {"44.1 kHz, key 58 set", 44100, {{58, 1}}, 10, 1, 1024, 23, false},
        {"8 kHz, key 58 set", 8000, {{58, 1}}, 3, 1, 1024, 128, false},
        {"48 kHz, key 58 set: 10, not 11", 48000, {{58, 1}}, 10, 1, 1024, 21, false},
        {"keys 58 and 61 unset", 8000, {}, 10, 1, 1024, 128, false},
        {"key 61 = 200 ms", 48000, {{61, 200}}, 9, 1, 1024, 21, false},
        {"key 61 = 50 ms", 48000, {{61, 50}}, 3, 1, 1024, 21, false},
        {"key 62 = 200 ms", 48000, {{62, 200}}, 10, 9, 1024, 21, false},
        {"resampled from 44.1 kHz", 48000, {{142, 44100}, {143, 1024}}, 10, 1, 1235, 25, false},
        {"HE-AAC v2", 48000, {{6, 2}, {38, 28}, {58, 1}}, 10, 1, 1024, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Keys stay set on an outlet, so each row gets a new one; otherwise key 58 of the first
        // rows would still apply to the row that needs it unset.
        outlet = Light<FakeOutlet>::makeNew();
        outlet->stream(c.rate, 2, kFrame, AV_SAMPLE_FMT_S16P);
        for (const auto& kv : c.keys) outlet->setInt(kv.first, kv.second);
        Light<AUVoice> v = makeVoice();
        ASSERT_EQ(v->open(), 0);
        EXPECT_EQ(v->blockNumber(), c.blocks);
        EXPECT_EQ(v->requiredBlocks(), c.required);
        EXPECT_EQ(v->frameSampleNB(), c.frameSamples);
        // Four bytes are one stereo s16 sample frame, so 1024 samples need 4096 bytes. When the
        // duration is kept the buffer is half of that, 2048.
        EXPECT_EQ(v->bufferSize(), c.frameSamples * 4 / (c.keepDuration ? 2 : 1));
        EXPECT_EQ(v->keepDuration(), c.keepDuration);
        EXPECT_EQ(v->getIntValue(392, -1), c.blockMs);
        EXPECT_EQ(v->getIntValue(385, -1), 1);
        v->close();
    }
}

// Makes one set-up call fail per row and expects open() to log that step, return -1 and leave no
// unit behind. The find-next row logs -50 although -66 is injected, because that call returns a
// component and has no status to pass on.
TEST_F(AUVoiceConcurrency, SetUpFailuresLogDisposeTheUnitAndFail) {
    struct Case {
        at::OutputUnitCall call;
        const char* line;
        bool fromPool;
    };
    const Case cases[] = {
        {at::OutputUnitCall::kFindNext, "open audio unit error, status:-50", false},
        {at::OutputUnitCall::kInstanceNew, "open audio unit error, status:-66", false},
        {at::OutputUnitCall::kSetStreamFormat, "set stream format error, status:-66", false},
        {at::OutputUnitCall::kSetRenderCallback, "set render callback error, status:-66", false},
        {at::OutputUnitCall::kInitialize, "initialize audio unit error, status:-66", false},
        {at::OutputUnitCall::kInstanceNew, "no audio unit got", true},
        {at::OutputUnitCall::kInitialize, "initialize audio unit error, status:-66", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        zvtest::LogCapture log(zvtest::LogCapture::kOutputOn);
        // The rows share one outlet, so the key is written in both directions. With 1 the unit
        // comes from the shared pool, which has to be empty for the failing kInstanceNew to be
        // reached at all.
        outlet->setInt(770, c.fromPool ? 1 : 0);
        const int live = at::liveUnitCount();
        at::setCallFailure(c.call, -66);
        Light<AUVoice> v = makeVoice();
        EXPECT_EQ(v->open(), -1);
        // Cleared before start() is tried, so that its -1 comes from the voice not being open and
        // not from a failure that is still armed.
        at::clearCallFailures();
        EXPECT_EQ(at::liveUnitCount(), live);
        bool logged = false;
        for (const std::string& line : log.take()) logged = logged || line.find(c.line) != std::string::npos;
        EXPECT_TRUE(logged);
        EXPECT_EQ(v->start(), -1);
    }
    AudioUnitPool::sharedPool().clearPool();
}

// Both refusals have to come before a unit is created, which the unchanged kInstanceNew count
// shows; a check made later would still return -1 but raise the count.
TEST_F(AUVoiceConcurrency, OpenNeedsAListedFormatAndALiveApplication) {
    const int made = at::callCount(at::OutputUnitCall::kInstanceNew);
    outlet->stream(48000, 2, kFrame, AV_SAMPLE_FMT_S32);
    EXPECT_EQ(makeVoice()->open(), -1);
    // Back to a format that opens, so the second -1 can only be due to the terminated application.
    outlet->stream(48000, 2, kFrame, AV_SAMPLE_FMT_S16);
    com::xq::zvm::ZVAVPlayerLifeCycle::willTerminate();
    EXPECT_EQ(makeVoice()->open(), -1);
    EXPECT_EQ(at::callCount(at::OutputUnitCall::kInstanceNew), made);
}

// A failed start must be repeatable: the same voice, without being opened again, starts once the
// failure is cleared. State 3 and key 1059 both tell that it runs, and neither may do so after the
// failure.
TEST_F(AUVoiceConcurrency, FailingStartLeavesTheVoiceNotStarted) {
    for (int bluetooth : {0, 1}) {
        SCOPED_TRACE(bluetooth);
        outlet->setInt(397, bluetooth);
        Light<AUVoice> v = makeVoice();
        ASSERT_EQ(v->open(), 0);
        // Armed after open(), so that the voice is fully set up and just the start call fails.
        at::setCallFailure(at::OutputUnitCall::kStart, -66);
        EXPECT_EQ(v->start(), -1);
        at::clearCallFailures();
        EXPECT_NE(v->getState(), 3);
        EXPECT_EQ(v->getIntValue(1059, -1), 0);
        ASSERT_EQ(v->start(), 0);
        EXPECT_EQ(v->getState(), 3);
        EXPECT_EQ(v->getIntValue(1059, -1), 1);
        v->close();
    }
}

// Counts the unit's stop calls around two stop() calls; the second must find the voice already
// stopped and not reach the unit. The states seen on the way are 6 when stopped and 0 when closed.
TEST_F(AUVoiceConcurrency, SecondStopLeavesTheUnitAlone) {
    Light<AUVoice> v = makeVoice();
    ASSERT_EQ(v->open(), 0);
    ASSERT_EQ(v->start(), 0);
    const int stops = at::callCount(at::OutputUnitCall::kStop);
    v->stop();
    EXPECT_EQ(at::callCount(at::OutputUnitCall::kStop), stops + 1);
    v->stop();
    EXPECT_EQ(at::callCount(at::OutputUnitCall::kStop), stops + 1);
    EXPECT_EQ(v->getState(), 6);
    ASSERT_EQ(v->start(), 0); // a stopped voice starts again
    v->close();
    EXPECT_EQ(v->getState(), 0);
}

// The whole clip is queued before the (held) device pulls, so what it gets
// is the clip, exactly, then silence.
TEST_F(AUVoiceConcurrency, PcmReachesTheDeviceExactly) {
    struct Case {
        const char* file;
        int format;
        int sampleBytes;
    };
    const Case cases[] = {{"stereo-48k-s16.wav", AV_SAMPLE_FMT_S16P, 2}, {"stereo-48k-flt.wav", AV_SAMPLE_FMT_FLTP, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        WavData wav;
        ASSERT_TRUE(zvtest::readWav(zvtest::mediaPath(c.file), wav));
        ASSERT_EQ(wav.sampleBytes, c.sampleBytes);
        Capture::Options options;
        options.held = true;
        // The extra 4096 bytes make the device pull beyond the clip, so that the silence after it
        // is captured too. That is 1024 stereo frames of s16, or 512 of float.
        options.limit = wav.bytes.size() + 4096;
        Capture capture(options);
        outlet->stream(48000, 2, kFrame, c.format);
        outlet->setInt(61, 2000); // room for the whole clip
        Light<AUVoice> v = makeVoice();
        ASSERT_EQ(v->open(), 0);
        ASSERT_EQ(v->start(), 0);
        // The clip is interleaved but handed over as planar frames, so the voice has to interleave
        // it again before the device's bytes can equal the file's.
        for (auto& pcm : frames(wav.bytes, 2, c.sampleBytes, c.format, true, 0)) ASSERT_EQ(v->write(pcm.get()), 0);
        capture.release();
        ASSERT_TRUE(zvtest::waitUntil([&] { return capture.size() >= options.limit; }));
        v->close();
        const std::vector<uint8_t> got = capture.bytes();
        // Has to be an ASSERT: the comparison and the iterator arithmetic below would run past the
        // end of a shorter capture.
        ASSERT_GE(got.size(), wav.bytes.size());
        EXPECT_TRUE(std::equal(wav.bytes.begin(), wav.bytes.end(), got.begin()));
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + static_cast<long>(wav.bytes.size()), got.end()),
                  std::vector<uint8_t>(got.size() - wav.bytes.size(), 0));
    }
}

// Queues four blocks of serial 0, sends a control carrying serial 1, then queues three blocks of
// serial 1. These seven fit the ten blocks of the default queue, so no write has to wait while the
// device is held.
TEST_F(AUVoiceConcurrency, StaleBlocksNeverReachTheDevice) {
    const std::vector<uint8_t> old = constantStereo(4 * kFrame, 1111);
    const std::vector<uint8_t> fresh = constantStereo(3 * kFrame, 2222);
    Capture::Options options;
    options.held = true;
    // The capture is as long as the fresh data, so one stale block, or silence put in its place,
    // would push fresh samples out and break the comparison.
    options.limit = fresh.size();
    Capture capture(options);
    Light<AUVoice> v = makeVoice();
    ASSERT_EQ(v->open(), 0);
    ASSERT_EQ(v->start(), 0);
    for (auto& pcm : frames(old, 2, 2, AV_SAMPLE_FMT_S16, false, 0)) ASSERT_EQ(v->write(pcm.get()), 0);
    AVCtlPack1 seek(1, 96, 1);
    v->write(&seek);
    for (auto& pcm : frames(fresh, 2, 2, AV_SAMPLE_FMT_S16, false, 1)) ASSERT_EQ(v->write(pcm.get()), 0);
    capture.release();
    ASSERT_TRUE(zvtest::waitUntil([&] { return capture.size() >= fresh.size(); }));
    v->close();
    EXPECT_EQ(capture.bytes(), fresh);
}

// A volume of 0.5 in key 147 turns each sample of 1000 into 500. The value halves exactly, so
// rounding plays no part in the byte comparison.
TEST_F(AUVoiceConcurrency, UnitVolumeScalesTheSamples) {
    const std::vector<uint8_t> loud = constantStereo(2 * kFrame, 1000);
    Capture::Options options;
    options.held = true;
    options.limit = loud.size();
    Capture capture(options);
    outlet->setFloat(147, 0.5f);
    Light<AUVoice> v = makeVoice();
    ASSERT_EQ(v->open(), 0);
    ASSERT_EQ(v->start(), 0);
    for (auto& pcm : frames(loud, 2, 2, AV_SAMPLE_FMT_S16, false, 0)) ASSERT_EQ(v->write(pcm.get()), 0);
    capture.release();
    ASSERT_TRUE(zvtest::waitUntil([&] { return capture.size() >= loud.size(); }));
    v->close();
    EXPECT_EQ(capture.bytes(), constantStereo(2 * kFrame, 500));
}

// A pause control only marks the voice: it stays in state 3, the unit keeps pulling and gets
// zeros. The next write carries the pause out by stopping the unit, and sets key 386 on the outlet
// at that point, not earlier.
TEST_F(AUVoiceConcurrency, LazyPausePlaysSilenceUntilTheNextWriteStopsTheUnit) {
    Capture::Options options;
    options.held = true;
    options.paced = true;
    Capture capture(options);
    Light<AUVoice> v = makeVoice();
    ASSERT_EQ(v->open(), 0);
    ASSERT_EQ(v->start(), 0);
    for (auto& pcm : frames(constantStereo(3 * kFrame, 77), 2, 2, AV_SAMPLE_FMT_S16, false, 0)) {
        ASSERT_EQ(v->write(pcm.get()), 0);
    }
    const int stops = at::callCount(at::OutputUnitCall::kStop);
    AVCtlPack0 pause(3);
    EXPECT_EQ(v->write(&pause), 0);
    EXPECT_EQ(v->getState(), 3);
    capture.release();
    ASSERT_TRUE(zvtest::waitUntil([&] { return capture.periods() >= 8; }));
    const std::vector<uint8_t> heard = capture.bytes();
    EXPECT_EQ(heard, std::vector<uint8_t>(heard.size(), 0));
    // The 3072 queued samples are still there after eight periods, so the silence was not made by
    // using up blocks; they remain for the time after the resume.
    EXPECT_EQ(v->queuedSamples(), 3 * kFrame);
    EXPECT_EQ(at::callCount(at::OutputUnitCall::kStop), stops);
    EXPECT_EQ(outlet->setCountOf(386), 0);

    // One frame is offered twice: the first write completes the pause, the second, after the
    // resume control, starts the unit again.
    std::vector<std::unique_ptr<TestPcm>> next = frames(constantStereo(kFrame, 88), 2, 2, AV_SAMPLE_FMT_S16, false, 0);
    EXPECT_EQ(v->write(next[0].get()), 0);
    EXPECT_EQ(at::callCount(at::OutputUnitCall::kStop), stops + 1);
    EXPECT_EQ(outlet->setValueOf(386), 1);
    EXPECT_EQ(v->getState(), 6);
    EXPECT_EQ(v->getIntValue(1059, -1), 0);

    // A lazy resume starts the unit at the next write.
    AVCtlPack0 resume(4);
    EXPECT_EQ(v->write(&resume), 0);
    EXPECT_EQ(v->getState(), 6);
    EXPECT_EQ(v->write(next[0].get()), 0);
    EXPECT_EQ(v->getState(), 3);
    EXPECT_EQ(v->getIntValue(1059, -1), 1);
    v->close();
}

// Fills the queue of a device that never pulls and looks at what one more write does. It gives up
// with -1 after a second, returns 6 after a shorter wait with keys 397 and 399 set, and returns 0
// when the voice is held or a lazy pause is pending.
TEST_F(AUVoiceConcurrency, WriteResultsWhenNoBlockIsFree) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> keys;
        int controlCode; // sent after the queue is full; -1 none
        int expected;
    };
    const Case cases[] = {
        {"a second without a free block", {}, -1, -1},
        {"the tuned wait of a wireless output", {{397, 1}, {399, 0}}, -1, 6},
        {"held", {}, 67, 0},
        {"lazy pause pending", {}, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Capture::Options options;
        options.held = true; // the device never pulls
        Capture capture(options);
        outlet = Light<FakeOutlet>::makeNew();
        outlet->stream(48000, 2, kFrame, AV_SAMPLE_FMT_S16);
        for (const auto& kv : c.keys) outlet->setInt(kv.first, kv.second);
        Light<AUVoice> v = makeVoice();
        ASSERT_EQ(v->open(), 0);
        ASSERT_EQ(v->start(), 0);
        // One frame more than there are blocks: with 10 blocks, 11 frames are cut, ten to fill the
        // queue and the last to find no room.
        auto pcm = frames(constantStereo((v->blockNumber() + 1) * kFrame, 5), 2, 2, AV_SAMPLE_FMT_S16, false, 0);
        for (int i = 0; i < v->blockNumber(); ++i) ASSERT_EQ(v->write(pcm[static_cast<size_t>(i)].get()), 0);
        // Sent after the queue is full, because either control would change what the filling
        // writes do.
        if (c.controlCode == 67) {
            AVCtlPack1 hold(67, 0, 1);
            v->write(&hold);
        } else if (c.controlCode == 3) {
            AVCtlPack0 pause(3);
            v->write(&pause);
        }
        const int64_t before = com::xq::zvm::utils::AVTime::getSystemTime();
        EXPECT_EQ(v->write(pcm.back().get()), c.expected);
        const int64_t waited = com::xq::zvm::utils::AVTime::getSystemTime() - before;
        // Just a lower bound is checked, since a busy machine can make the wait longer but not
        // shorter. The rows expecting 0 are not timed.
        if (c.expected == -1) {
            EXPECT_GE(waited, 1000);
        } else if (c.expected == 6) {
            EXPECT_GE(waited, 63);
        }
        v->close();
    }
}

// Before start() a write reports success yet takes nothing: the queue stays empty and the frame's
// offset stays 0, so the same frame can be written again later.
TEST_F(AUVoiceConcurrency, WriteIgnoresPcmUntilStarted) {
    Light<AUVoice> v = makeVoice();
    ASSERT_EQ(v->open(), 0);
    auto pcm = frames(constantStereo(kFrame, 5), 2, 2, AV_SAMPLE_FMT_S16, false, 0);
    EXPECT_EQ(v->write(pcm[0].get()), 0);
    EXPECT_EQ(v->queuedSamples(), 0);
    EXPECT_EQ(pcm[0]->getOffset(), 0u);
    EXPECT_EQ(v->write(nullptr), 0);
}

// The end position is given in key 960, once on the outlet and once on the voice itself, as key
// 1060 selects. When playback gets there, the outlet's key 961 becomes 1.
TEST_F(AUVoiceConcurrency, EndPositionIsReported) {
    for (int own : {0, 1}) {
        SCOPED_TRACE(own);
        Capture::Options options;
        options.held = true;
        Capture capture(options);
        outlet = Light<FakeOutlet>::makeNew();
        outlet->stream(48000, 2, kFrame, AV_SAMPLE_FMT_S16);
        outlet->setInt(1060, own);
        auto pcm = frames(constantStereo(4 * kFrame, 5), 2, 2, AV_SAMPLE_FMT_S16, false, 0);
        // The fourth frame starts at 3 * 1024 * 1000 / 48000 = 64 ms, while the first two blocks
        // end near 42 ms and so must not trigger the report.
        const long long lastPts = static_cast<long long>(pcm.back()->getInt64Value(67, 0));
        if (own == 0) outlet->setInt64(960, lastPts);
        Light<AUVoice> v = makeVoice();
        ASSERT_EQ(v->open(), 0);
        if (own != 0) v->setInt64Value(960, static_cast<unsigned long long>(lastPts));
        ASSERT_EQ(v->start(), 0);
        EXPECT_EQ(v->write(pcm[0].get()), 0);
        EXPECT_EQ(v->write(pcm[1].get()), 0);
        capture.release();
        // The first two blocks end far before the end: nothing yet.
        ASSERT_TRUE(zvtest::waitUntil([&] { return v->queuedSamples() == 0; }));
        EXPECT_EQ(outlet->setCountOf(961), 0);
        EXPECT_EQ(v->write(pcm[2].get()), 0);
        EXPECT_EQ(v->write(pcm[3].get()), 0);
        // Polled, because the report follows the device's progress and may come after write() has
        // returned.
        EXPECT_TRUE(zvtest::waitUntil([&] { return outlet->setValueOf(961) == 1; }));
        v->close();
    }
}

// Five units are given to a pool that keeps four. The fifth is disposed at once, which leaves live
// + 4, and the first one given is the first handed out.
TEST_F(AUVoiceConcurrency, UnitPoolKeepsFourUnits) {
    const int live = at::liveUnitCount();
    {
        AudioUnitPool pool;
        const at::AudioComponentDescription desc{at::kAudioUnitType_Output, at::kAudioUnitSubType_DefaultOutput,
                                                 at::kAudioUnitManufacturer_System, 0, 0};
        std::vector<at::AudioUnit> units(5);
        for (at::AudioUnit& u : units) {
            ASSERT_EQ(at::AudioComponentInstanceNew(at::AudioComponentFindNext(nullptr, &desc), &u), at::noErr);
        }
        for (at::AudioUnit u : units) pool.pushbackAudioUnit(u);
        EXPECT_EQ(pool.size(), 4u);
        EXPECT_EQ(at::liveUnitCount(), live + 4);
        EXPECT_EQ(pool.getAudioUnit(), units[0]);
        // Given back so that the pool owns it again when willTerminal() empties it; otherwise it
        // would stay live and the last count would be off by one.
        pool.pushbackAudioUnit(units[0]);
        pool.willTerminal();
        EXPECT_EQ(pool.size(), 0u);
        at::AudioUnit fresh = pool.getAudioUnit(); // none pooled: a new one
        ASSERT_NE(fresh, nullptr);
        pool.pushbackAudioUnit(fresh); // terminal: disposed
        EXPECT_EQ(pool.size(), 0u);
    }
    EXPECT_EQ(at::liveUnitCount(), live);
}

// With key 770 set, close() leaves the unit in the shared pool, and the second voice takes it from
// there without a new kInstanceNew call. The pool is process-wide, so it is emptied first for the
// size to be 1, and afterwards so no unit is left for other tests.
TEST_F(AUVoiceConcurrency, PooledUnitIsTakenAgain) {
    AudioUnitPool::sharedPool().clearPool();
    outlet->setInt(770, 1);
    Light<AUVoice> first = makeVoice();
    ASSERT_EQ(first->open(), 0);
    ASSERT_EQ(first->start(), 0);
    first->close();
    EXPECT_EQ(AudioUnitPool::sharedPool().size(), 1u);
    const int made = at::callCount(at::OutputUnitCall::kInstanceNew);
    Light<AUVoice> second = makeVoice();
    ASSERT_EQ(second->open(), 0);
    EXPECT_EQ(at::callCount(at::OutputUnitCall::kInstanceNew), made);
    EXPECT_EQ(AudioUnitPool::sharedPool().size(), 0u);
    ASSERT_EQ(second->start(), 0);
    second->close();
    AudioUnitPool::sharedPool().clearPool();
}

// The writer and the device's thread at full speed: every written frame is
// played once and in order (frames of silence are underruns and dropped).
TEST_F(AUVoiceConcurrency, WriterAndRenderThread) {
    constexpr int kFrames = 120;
    std::vector<int16_t> ramp(static_cast<size_t>(kFrames) * kFrame * 2);
    // Values run from 1 to 30000 and then start again at 1. They are never 0, so skipSilence
    // cannot drop written data, and a lost, repeated or swapped block shows up as a break in the
    // ramp.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(1 + i % 30000);
    std::vector<uint8_t> bytes(ramp.size() * 2);
    std::memcpy(bytes.data(), ramp.data(), bytes.size());

    Capture::Options options;
    options.skipSilence = true;
    // 300 does not divide 1024, so pulls regularly straddle two blocks: three pulls take 900
    // samples and the fourth needs 124 from one block and 176 from the next.
    options.periodFrames = 300;
    Capture capture(options);
    Light<AUVoice> v = makeVoice();
    ASSERT_EQ(v->open(), 0);
    ASSERT_EQ(v->start(), 0);
    std::thread writer([&] {
        for (size_t at = 0; at < ramp.size() / 2; at += kFrame) {
            auto pcm = TestPcm::interleaved(bytes.data() + at * 4, kFrame * 4, 2, kFrame, AV_SAMPLE_FMT_S16, 0,
                                            static_cast<long long>(at / 48));
            while (pcm->getOffset() < static_cast<unsigned long>(kFrame * 4)) ASSERT_EQ(v->write(pcm.get()), 0);
        }
    });
    writer.join();
    ASSERT_TRUE(zvtest::waitUntil([&] { return capture.size() >= bytes.size(); }));
    v->close();
    EXPECT_EQ(capture.bytes(), bytes);
}

} // namespace
