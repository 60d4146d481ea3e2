/*
 * Tests the audio codecer on real clips: decoded samples, the decoder chosen at open, timestamp
 * repair, the marking of frames after a flush, and the monitor that can hold a read back. A parent
 * object answers the codecer's numbered settings; a test loads a clip, adjusts the parent, opens
 * and starts the codecer, then feeds packets and takes frames. Settings go onto the parent before
 * open, because open and the first packets act on them. A frame read directly counts as out until
 * giveBack, which some tests count or wait for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/Light.h"
#include "player/codec/AudioDecoderMonitor.h"
#include "player/codec/FFACodecer.h"
#include "tests/codec/CodecTestUtil.h"

namespace {

using com::xq::zvm::AVBuffer;
using com::xq::zvm::AVCtlPack0;
using com::xq::zvm::AVCtlPack1;
using com::xq::zvm::AVIntPair;
using com::xq::zvm::kBufferAudio;
using com::xq::zvm::kBufferPacket;
using com::xq::zvm::kBufferVideo;
using com::xq::zvm::Light;
using com::xq::zvm::StreamParameter;
using com::xq::zvm::Strong;
using com::xq::zvm::VideoParameter;
namespace player = com::xq::zvm::player;
using com::xq::zvm::player::FFACodecer;
using com::xq::zvm::player::FFCodecer;
using zvtest::CodecParent;
using zvtest::LogCapture;
using zvtest::PacketFile;
using zvtest::PacketList;

// The using lines only widen access, so the tests run the real class with nothing overridden.
// mNextPts belongs to FFACodecer itself, the other members to the base it shares with the video
// codecer.
class TestACodecer : public FFACodecer {
public:
    using FFACodecer::FFACodecer;
    using FFCodecer::mContext;
    using FFCodecer::mFramePool;
    using FFCodecer::mMonitor;
    using FFACodecer::mNextPts;
};

// Player codec ids.
constexpr int kAac = 2;
constexpr int kOpus = 16;
constexpr int kPexavc2 = 33;

// Returned by open for every failing case below, whether no decoder was found or the one found
// refused to open.
constexpr int kFailure = FFACodecer::kOpenFailure;

class FFACodecerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Key 171 bounds the frame buffers that can be out at once. Four are enough here because
        // the tests give frames back quickly or hold two at most.
        parent.setInt(171, 4);
        codec->addSource(&parent);
    }

    // gtest runs this after a failed ASSERT as well, so the codecer is stopped and closed however
    // the test ended.
    void TearDown() override {
        codec->stop();
        codec->close();
    }

    // Must run before open, which takes the stream description from parent.parameter. It replaces
    // that whole object, so a test that changes single parameter keys does so after this call. The
    // return type is void because the ASSERT macros return without a value.
    void load(const std::string& name, int playerCodecId) {
        file = std::make_unique<PacketFile>(zvtest::mediaPath(name), AVMEDIA_TYPE_AUDIO);
        ASSERT_TRUE(file->ok()) << name;
        parent.parameter = file->parameter(playerCodecId);
        packets = file->readAll(true);
        ASSERT_FALSE(packets.empty());
    }

    void openAndStart() {
        ASSERT_EQ(codec->open(), 0);
        ASSERT_EQ(codec->start(), 0);
    }

    // Declared before codec and therefore destroyed after it: the codecer was given this object's
    // address in SetUp.
    CodecParent parent;
    Light<TestACodecer> codec{new TestACodecer()};
    std::unique_ptr<PacketFile> file;
    PacketList packets;
};

// ------------------------------------------------------------ decoding

struct SoundCase {
    const char* name;
    const char* media;
    // Raw interleaved 32-bit float samples, compared byte for byte with the decoded ones.
    const char* reference;
    int playerCodecId;
    // Expected under key 442 after open; 4096 also stands for the native AAC decoder in the open
    // cases below.
    int decoderKind;
    int sampleRate;
};

class FFACodecerSound : public FFACodecerTest, public ::testing::WithParamInterface<SoundCase> {};

// Joins the samples of all frames into one byte string and compares it with the reference, so a
// lost, repeated or reordered frame shows up as well as a wrong sample. The codecer's own keys are
// read after the last frame and must still describe the stream.
TEST_P(FFACodecerSound, InterleavedSamplesEqualTheFfmpegCommandsDecode) {
    const SoundCase& c = GetParam();
    ZV_REQUIRE_MEDIA(c.media);
    ZV_REQUIRE_MEDIA(c.reference);
    load(c.media, c.playerCodecId);
    openAndStart();
    EXPECT_EQ(codec->getIntValue(442, -1), c.decoderKind);
    std::vector<uint8_t> samples;
    std::vector<int> changes;
    const int last = zvtest::decodePackets(codec.get(), packets, [&](AVBuffer* b) {
        const AVFrame* frame = zvtest::frameOf(b);
        ASSERT_EQ(b->bufType(), kBufferAudio);
        // Both formats use four bytes a sample; planar frames are interleaved by the helper so
        // that they match the layout of the reference.
        ASSERT_TRUE(frame->format == AV_SAMPLE_FMT_FLTP || frame->format == AV_SAMPLE_FMT_FLT);
        zvtest::appendInterleavedFloat(frame, samples);
        changes.push_back(b->getIntValue(284, -1));
        // Key 74 is the frame's size in bytes over all channels: a stereo frame of 1024 samples
        // gives 2 * 1024 * 4 = 8192.
        EXPECT_EQ(b->getIntValue(74, 0), frame->ch_layout.nb_channels * frame->nb_samples * 4);
    });
    EXPECT_EQ(last, zvtest::kCodecEnd);
    const std::vector<uint8_t> reference = zvtest::readFile(zvtest::mediaPath(c.reference));
    ASSERT_FALSE(reference.empty());
    // The sizes are compared separately because the next check yields only true or false; a length
    // difference then appears as two numbers.
    EXPECT_EQ(samples.size(), reference.size());
    EXPECT_TRUE(samples == reference);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.front(), 3);
    EXPECT_EQ(codec->getIntValue(54, -1), 2);
    EXPECT_EQ(codec->getIntValue(65, -1), c.sampleRate);
    EXPECT_EQ(codec->getIntValue(52, -1), AV_SAMPLE_FMT_FLTP);
    // Ties key 74 to key 53, the samples per channel, for two channels of four-byte samples.
    EXPECT_EQ(codec->getIntValue(74, -1), 2 * 4 * codec->getIntValue(53, -1));
}

INSTANTIATE_TEST_SUITE_P(Media, FFACodecerSound,
                         ::testing::Values(SoundCase{"AacLc", "stereo-aac-1s.m4a", "codec-aac.f32le", kAac, 4096, 44100},
                                           SoundCase{"Opus", "codec-opus.ogg", "codec-opus.f32le", kOpus, 4100, 48000}),
                         [](const ::testing::TestParamInfo<SoundCase>& info) { return std::string(info.param.name); });

// --------------------------------------------------- choosing decoders

struct OpenCase {
    const char* name;
    int playerCodecId;
    int supportXHEAAC;  // 25321
    int allThroughFdk;  // 25322
    int profile;        // parameter key 36
    bool badExtradata;  // the native decoder refuses it
    // Zero for success, otherwise kFailure; it also selects which half of the checks runs.
    int result;
    int decoderKind;
    std::vector<const char*> lines;
    // Log texts that must not appear, which proves that a fallback was not even tried.
    std::vector<const char*> absent;
};

class FFACodecerOpen : public FFACodecerTest, public ::testing::WithParamInterface<OpenCase> {};

// Opens the same AAC clip under different settings and reads the decision from the result and the
// log. The expectations hold for an FFmpeg without libfdk_aac: wherever that decoder is required
// the open fails, and where it is merely preferred the native one takes over.
TEST_P(FFACodecerOpen, ChoosesTheDecoderOrFails) {
    const OpenCase& c = GetParam();
    ZV_REQUIRE_MEDIA("stereo-aac-1s.m4a");
    load("stereo-aac-1s.m4a", kAac);
    // Overrides the id that load has just set; the packets stay AAC, so only the stream
    // description varies between cases.
    parent.parameter->setIntValue(5, c.playerCodecId);
    parent.parameter->setIntValue(36, c.profile);
    if (c.badExtradata) {
        const uint8_t bad[2] = {0xf8, 0x10};
        parent.parameter->fill(bad, sizeof(bad), 0);
    }
    parent.setInt(25321, c.supportXHEAAC);
    parent.setInt(25322, c.allThroughFdk);
    // Capturing starts after the settings and just before open, so the lines taken belong to the
    // open alone.
    LogCapture log(LogCapture::kOutputOn);
    EXPECT_EQ(codec->open(), c.result);
    const auto lines = log.take();
    for (const char* line : c.lines) EXPECT_TRUE(zvtest::hasLine(lines, line)) << line;
    for (const char* line : c.absent) EXPECT_FALSE(zvtest::hasLine(lines, line)) << line;
    if (c.result == 0) {
        EXPECT_EQ(codec->getIntValue(442, -1), c.decoderKind);
        EXPECT_EQ(codec->getIntValue(37, -1), c.profile) << "the profile it opened with";
        ASSERT_EQ(codec->start(), 0);
        int frames = 0;
        zvtest::decodePackets(codec.get(), packets, [&](AVBuffer*) { ++frames; });
        // The clip holds about 44100 / 1024 = 43 frames for its one second, so more than 40 leaves
        // room for a few that the decoder may hold back.
        EXPECT_GT(frames, 40);
    } else {
        // A failed open must leave no half-built context behind.
        EXPECT_EQ(codec->mContext, nullptr);
    }
}

// Profile 30 shows the three-way choice: with only 25321 set, the missing libfdk_aac is an error;
// with 25322 set too, its absence is logged and the native decoder opens. After a native failure,
// 25321 decides whether libfdk_aac is looked for at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, FFACodecerOpen,
    ::testing::Values(
        OpenCase{"AllThroughFdkWithoutFdkKeepsTheNativeDecoder", kAac, 0, 1, FF_PROFILE_AAC_LOW, false, 0, 4096,
                 {"decode AAC through libfdkaac", "FDKAAC not found", "mAudioCodecName is aac;handle audio extradata:0"},
                 {}},
        OpenCase{"XHEProfileRequiresFdk", kAac, 1, 0, 30, false, kFailure, 0, {"libfdk_aac decoder not found"}, {}},
        OpenCase{"XHEProfileWithAllThroughFdkDecodesNatively", kAac, 1, 1, 30, false, 0, 4096, {"FDKAAC not found"},
                 {"libfdk_aac decoder not found"}},
        OpenCase{"NativeFailureRetriesWithFdk", kAac, 1, 0, FF_PROFILE_AAC_LOW, true, kFailure, 0,
                 {"ffmpeg avcodec_open2 failed", "libfdk_aac decoder not found"}, {}},
        OpenCase{"NativeFailureWithoutXHEFails", kAac, 0, 0, FF_PROFILE_AAC_LOW, true, kFailure, 0,
                 {"ffmpeg avcodec_open2 failed"}, {"libfdk_aac"}},
        OpenCase{"CodecWithoutDecoder", kPexavc2, 0, 0, 0, false, kFailure, 0, {"codec id 0 not found"}, {}}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------ timestamps

// Frames handed to processBuffer by hand: pts, the expected pts after it and
// the expected next pts.
struct PtsStep {
    int64_t pts;
    int64_t out;
    int64_t next;
};

struct PtsCase {
    const char* name;
    int profile;                 // parameter key 36, on LC data
    // Key and value pairs put on the parent before open; an empty list leaves the parent's
    // defaults in force.
    std::vector<std::pair<int, int>> keys;
    std::vector<PtsStep> steps;
};

class FFACodecerPts : public FFACodecerTest, public ::testing::WithParamInterface<PtsCase> {};

// Equal to FFmpeg's AV_NOPTS_VALUE, so it serves both as a frame without pts and as a codecer
// without an expected next pts.
constexpr int64_t kNone = INT64_MIN;

// Calls processBuffer with a hand-made frame instead of decoding, so each step controls the pts
// exactly. The steps of one case share the codecer, because mNextPts left by one step is what the
// next frame's pts is judged against.
TEST_P(FFACodecerPts, ProcessBufferRepairsTimestamps) {
    const PtsCase& c = GetParam();
    ZV_REQUIRE_MEDIA("stereo-aac-1s.m4a");
    load("stereo-aac-1s.m4a", kAac);
    parent.parameter->setIntValue(36, c.profile);
    for (const auto& kv : c.keys) parent.setInt(kv.first, kv.second);
    openAndStart();
    AVFrame* frame = av_frame_alloc();
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const PtsStep& s = c.steps[i];
        // All the fields are set again in each step, since processBuffer writes its corrected pts
        // into this same frame.
        frame->pts = s.pts;
        frame->nb_samples = 1024;
        frame->best_effort_timestamp = s.pts;
        frame->pkt_duration = 23;
        EXPECT_EQ(codec->processBuffer(frame), 0);
        EXPECT_EQ(frame->pts, s.out) << "step " << i;
        EXPECT_EQ(codec->mNextPts, s.next) << "step " << i;
    }
    av_frame_free(&frame);
}

// 1024 samples at 44100 Hz last 23.22 ms: the expected pts moves by 23 (truncated).
INSTANTIATE_TEST_SUITE_P(
    Cases, FFACodecerPts,
    ::testing::Values(
        PtsCase{"HeFramesOneTickAheadArePulledBack", FF_PROFILE_AAC_HE, {},
                {{100, 100, 123}, {124, 123, 146}, {147, 146, 169}, {200, 200, 223}}},
        PtsCase{"HeV2NeedsItsSwitch", FF_PROFILE_AAC_HE_V2, {{25261, 1}}, {{100, 100, 123}, {124, 123, 146}}},
        PtsCase{"HeV2WithoutTheSwitchKeepsPts", FF_PROFILE_AAC_HE_V2, {{25261, 0}}, {{100, 100, 123}, {124, 124, 147}}},
        PtsCase{"LcWithTheStreamSwitchIsRepaired", FF_PROFILE_AAC_LOW, {{25261, 1}, {25324, 1}},
                {{100, 100, 123}, {124, 123, 146}}},
        PtsCase{"LcKeepsPts", FF_PROFILE_AAC_LOW, {}, {{100, 100, 123}, {124, 124, 147}}},
        PtsCase{"NoPtsRightAfterOpenStaysWithout", FF_PROFILE_AAC_LOW, {},
                {{kNone, kNone, kNone}, {kNone, kNone, kNone}, {50, 50, 73}, {kNone, 73, 96}}},
        PtsCase{"LeftAloneWhenAsked", FF_PROFILE_AAC_HE, {{1140, 1}}, {{100, 100, kNone}, {124, 124, kNone}}},
        PtsCase{"HePreRollStartsAtZero", FF_PROFILE_AAC_HE, {}, {{100, 100, 123}, {-20, 0, 3}}}),
    [](const ::testing::TestParamInfo<PtsCase>& info) { return std::string(info.param.name); });

struct PrimingCase {
    const char* name;
    int profile;
    int heSwitch;   // 25105
    int hePreRoll;  // 25247
    // Whether frames right after a flush are to carry pts -1.
    bool marked;
};

class FFACodecerPriming : public FFACodecerTest, public ::testing::WithParamInterface<PrimingCase> {};

// Decodes twelve packets, flushes, and decodes the rest, then looks for frames whose pts was
// replaced by -1. Only HE v2 with the HE switch on and pre-roll off is expected to give such
// frames.
TEST_P(FFACodecerPriming, FirstFramesAfterAFlushAreMarked) {
    const PrimingCase& c = GetParam();
    ZV_REQUIRE_MEDIA("stereo-aac-1s.m4a");
    load("stereo-aac-1s.m4a", kAac);
    parent.parameter->setIntValue(36, c.profile);
    parent.setInt(25105, c.heSwitch);
    parent.setInt(25247, c.hePreRoll);
    openAndStart();
    PacketList head;
    PacketList tail;
    // Moves the packets out, so the fixture's own list holds only empty pointers from here on.
    for (size_t i = 0; i < packets.size(); ++i) (i < 12 ? head : tail).push_back(std::move(packets[i]));
    // The last argument keeps the stream open. Ending it here would drain the decoder, and the
    // second half tests a flush in mid-stream.
    zvtest::decodePackets(codec.get(), head, nullptr, false);
    const auto flags = parent.intWrites(837);
    ASSERT_FALSE(flags.empty()) << "the first format change sets the HE flag";
    // Profiles 28 and 4 are HE v2 and HE. The flag follows the switch and the profile but not the
    // pre-roll setting, so the pre-roll case still expects 1 although nothing is marked.
    EXPECT_EQ(flags.front(), c.marked ? 1 : (c.heSwitch != 0 && (c.profile == 28 || c.profile == 4) ? 1 : 0));

    AVCtlPack0 flush(12);
    EXPECT_EQ(codec->write(&flush), 0);
    std::vector<int64_t> pts;
    zvtest::decodePackets(codec.get(), tail, [&](AVBuffer* b) { pts.push_back(static_cast<int64_t>(b->getInt64Value(67, 0))); });
    ASSERT_GT(pts.size(), 10u);
    int marked = 0;
    for (size_t i = 0; i < pts.size(); ++i) {
        // Key 67 is the frame's pts; -1 is the mark, and every other frame after the flush must
        // have a time above zero.
        if (pts[i] == -1) {
            ++marked;
            EXPECT_LT(i, 4u) << "only frames of the first packets after the flush";
        } else {
            EXPECT_GT(pts[i], 0) << i;
        }
    }
    EXPECT_EQ(marked > 0, c.marked);
}

INSTANTIATE_TEST_SUITE_P(Cases, FFACodecerPriming,
                         ::testing::Values(PrimingCase{"HeV2WithoutPreRoll", FF_PROFILE_AAC_HE_V2, 1, 0, true},
                                           PrimingCase{"HeV2WithPreRoll", FF_PROFILE_AAC_HE_V2, 1, 1, false},
                                           PrimingCase{"HeFlagOff", FF_PROFILE_AAC_HE_V2, 0, 0, false},
                                           PrimingCase{"Lc", FF_PROFILE_AAC_LOW, 1, 0, false}),
                         [](const ::testing::TestParamInfo<PrimingCase>& info) { return std::string(info.param.name); });

// Key 837 set on the codecer is passed on to the parent, while 838 is refused with -1. The second
// half holds two frames back and watches key 1029 follow them.
TEST_F(FFACodecerTest, HeFlagGoesToTheParentAndFrameBuffersCountAsOut) {
    ZV_REQUIRE_MEDIA("stereo-aac-1s.m4a");
    load("stereo-aac-1s.m4a", kAac);
    openAndStart();
    EXPECT_EQ(codec->setIntValue(837, 1), 0);
    EXPECT_EQ(parent.getIntValue(837, -1), 1);
    EXPECT_EQ(codec->setIntValue(838, 1), -1);
    std::vector<AVBuffer*> held;
    // Several packets may be needed before the first frame, so writing and reading alternate until
    // two are held.
    for (size_t i = 0; i < packets.size() && held.size() < 2; ++i) {
        zvtest::writeOne(codec.get(), packets[i].get(), nullptr);
        AVBuffer* out = nullptr;
        while (held.size() < 2 && codec->read(out, 1) == 0) held.push_back(out);
    }
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(codec->getIntValue(1029, -1), 2);
    // Returned in the opposite order to the reads: the count depends on how many are out, not on
    // which.
    held.back()->giveBack();
    EXPECT_EQ(codec->getIntValue(1029, -1), 1);
    held.front()->giveBack();
    EXPECT_EQ(codec->getIntValue(1029, -1), 0);
}

// Turns the monitor on through the configuration with a limit no run here reaches, so only its
// bookkeeping is tested: a pts enters with each packet and leaves with a frame, and the signals
// must equal the frames.
TEST_F(FFACodecerTest, MonitorFollowsPacketsInAndFramesOut) {
    ZV_REQUIRE_MEDIA("stereo-aac-1s.m4a");
    load("stereo-aac-1s.m4a", kAac);
    parent.config->setIntValue(42861, 1);
    parent.config->setIntValue(42862, 100); // never waits here
    openAndStart();
    ASSERT_NE(codec->mMonitor, nullptr);
    EXPECT_TRUE(codec->mMonitor->isRunning());
    int frames = 0;
    zvtest::decodePackets(codec.get(), packets, [&](AVBuffer*) { ++frames; });
    EXPECT_GT(frames, 40);
    EXPECT_EQ(codec->mMonitor->size(), 0) << "every packet's pts was removed by a frame";
    EXPECT_EQ(codec->mMonitor->signalCount(), frames);
    codec->stop();
    EXPECT_FALSE(codec->mMonitor->isRunning());
}

// ------------------------------------------------------- concurrency

class FFACodecerConcurrency : public FFACodecerTest {};

// With a limit of one frame downstream, the held frame must block the next read until it is
// returned. The timeout of 600000 is so long that a read relying on it would hang the test instead
// of passing.
TEST_F(FFACodecerConcurrency, MonitorHoldsTheReadUntilAFrameComesBack) {
    ZV_REQUIRE_MEDIA("stereo-aac-1s.m4a");
    load("stereo-aac-1s.m4a", kAac);
    parent.config->setIntValue(42861, 1);
    parent.config->setIntValue(42862, 1);      // one decoded frame downstream is enough
    parent.config->setIntValue(42867, 600000); // only a returning frame wakes the read
    openAndStart();
    AVBuffer* held = nullptr;
    size_t next = 0;
    while (!held && next < packets.size()) {
        zvtest::writeOne(codec.get(), packets[next++].get(), nullptr);
        AVBuffer* out = nullptr;
        if (codec->read(out, 1) == 0) held = out;
    }
    ASSERT_NE(held, nullptr);
    // The limit is now reached, which is the condition under which the next read waits.
    ASSERT_EQ(codec->getIntValue(1029, -1), 1);
    // One more frame to come: reading it must wait for the held one.
    ASSERT_LT(next, packets.size());
    ASSERT_EQ(codec->write(packets[next].get()), 0);

    // -100 is none of the results expected from read, so a thread that never stored one cannot be
    // mistaken for success.
    std::atomic<int> result{-100};
    std::atomic<AVBuffer*> got{nullptr};
    std::thread reader([&] {
        AVBuffer* out = nullptr;
        result = codec->read(out, 1);
        got = out;
    });
    // The reader may or may not have reached its wait by now; both orders must end with a frame.
    held->giveBack();
    reader.join();
    EXPECT_EQ(result.load(), 0);
    ASSERT_NE(got.load(), nullptr);
    // The second frame goes back too, so that none is out when TearDown closes the codecer.
    got.load()->giveBack();
}

}  // namespace
