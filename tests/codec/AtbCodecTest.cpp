/*
 * Checks the AAC codecer that decodes through an AudioToolbox converter. A test loads a short
 * clip, sets options on the parent, opens and starts the codecer and writes packets; finished
 * frames are pushed into SoundParent::write from within the codecer's own write, while read()
 * reports just whether the end has come. Frames come from a fixed pool, so tests follow key 156,
 * the number of free buffers, to see that none is lost. The parent either gives a frame back at
 * once or holds it for a test or a consumer thread. The fixture also compares the number of live
 * converters before and after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/intreadwrite.h>
}

#include "core/zvm/Light.h"
#include "platform/audiotoolbox/AudioConverter.h"
#include "player/codec/AtbCodec.h"
#include "tests/codec/CodecTestUtil.h"

namespace {

using com::xq::zvm::AVBuffer;
using com::xq::zvm::kBufferAudio;
using com::xq::zvm::Light;
using com::xq::zvm::player::AtbCodec;
using com::xq::zvm::player::AtbFRameBuffer;
using zvtest::CodecParent;
using zvtest::LogCapture;
using zvtest::PacketBuffer;
using zvtest::PacketFile;
using zvtest::PacketList;
namespace at = zvplatform::audiotoolbox;

constexpr int kAac = 2;
// What write() returns for data the converter refuses, as in the noise test.
constexpr int kSoftware = 104;
// read() gives this value as long as the end of input has not come, and kEnd after that.
constexpr int kAgain = 4;
constexpr int kEnd = 0x0FFFFFFF;
constexpr int kProfileHe = FF_PROFILE_AAC_HE;
constexpr int kProfileHeV2 = FF_PROFILE_AAC_HE_V2;

// What a decoded frame carried when it reached the parent.
struct SeenSound {
    int64_t pts = 0;
    int formatChange = -1; // key 284
    int samples = 0;       // key 53
    int bytes = 0;         // key 74
    int sampleFormat = -1; // key 52
    int channels = 0;      // key 54
    int rate = 0;          // key 65
    int serial = 0;        // key 96
    int64_t duration = 0;  // key 76
    const AVBuffer* buffer = nullptr;
    std::thread::id thread;
};

// The audio decoder module as the codecer sees it: records each frame and
// its samples and gives it back at once, or hands it to a consumer thread
// (see Consumer) when one is attached.
class SoundParent : public CodecParent {
public:
    // Runs on the thread that writes to the codecer. The values and samples are copied before the
    // frame is given back, because giving it back takes its data view away.
    int write(AVBuffer* buffer) override {
        std::unique_lock<std::mutex> lock(mMutex);
        if (buffer->bufType() == kBufferAudio) {
            SeenSound s;
            s.pts = static_cast<int64_t>(buffer->getInt64Value(67, 0));
            s.formatChange = buffer->getIntValue(284, -1);
            s.samples = buffer->getIntValue(53, 0);
            s.bytes = buffer->getIntValue(74, 0);
            s.sampleFormat = buffer->getIntValue(52, -1);
            s.channels = buffer->getIntValue(54, 0);
            s.rate = buffer->getIntValue(65, 0);
            s.serial = buffer->getIntValue(96, 0);
            s.duration = static_cast<int64_t>(buffer->getInt64Value(76, 0));
            s.buffer = buffer;
            s.thread = std::this_thread::get_id();
            frames.push_back(s);
            const auto* data = buffer->getData();
            if (data) samples.insert(samples.end(), data, data + buffer->getSize());
            EXPECT_EQ(buffer->getIntValue(2, 0), 1);
            EXPECT_NE(buffer->getPtrValue(278), 0);
        }
        if (holding) {
            held.push_back(buffer);
            mCond.notify_all();
            return 0;
        }
        // The lock is dropped first, so the code behind giveBack() does not run while mMutex is
        // held.
        lock.unlock();
        buffer->giveBack();
        return 0;
    }

    bool waitHeld(size_t n) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, std::chrono::seconds(30), [&] { return held.size() >= n; });
    }

    // Waits up to 30 seconds for a frame. After finish() it still hands out what is left in the
    // queue, and returns null once the queue is empty, which ends a consumer loop.
    AVBuffer* takeHeld() {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mCond.wait_for(lock, std::chrono::seconds(30), [&] { return !held.empty() || done; })) return nullptr;
        if (held.empty()) return nullptr;
        AVBuffer* b = held.front();
        held.pop_front();
        return b;
    }

    void finish() {
        std::lock_guard<std::mutex> lock(mMutex);
        done = true;
        mCond.notify_all();
    }

    void releaseHeld() {
        std::deque<AVBuffer*> buffers;
        {
            // The queue is swapped out under the lock and its buffers are given back after the
            // lock is gone. A second call finds an empty queue and does nothing.
            std::lock_guard<std::mutex> lock(mMutex);
            buffers.swap(held);
        }
        for (AVBuffer* b : buffers) b->giveBack();
    }

    std::vector<SeenSound> frames;
    std::vector<uint8_t> samples;
    // Set this before the first write, since it decides whether a frame stays out of the pool.
    bool holding = false;

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    std::deque<AVBuffer*> held;
    bool done = false;
};

// Opens the protected pending buffer to the tests, which need to see whether a half-filled frame
// is waiting.
class TestAtb : public AtbCodec {
public:
    using AtbCodec::AtbCodec;
    using AtbCodec::mPendingFrame;
};

// The encoder delay the container tells on the first packet, in samples.
int64_t skipSamples(const PacketBuffer& first) {
    // The side data starts with the number of samples to skip at the front, as a little-endian
    // 32-bit value. Missing or short data counts as no delay.
    size_t size = 0;
    const uint8_t* side = av_packet_get_side_data(first.packet(), AV_PKT_DATA_SKIP_SAMPLES, &size);
    return side && size >= 4 ? AV_RL32(side) : 0;
}

class AtbCodecTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Taken before any open, so the check in TearDown() measures just the converters of this
        // test.
        converters = at::detail::liveConverterCount();
        parent.setInt(171, 4);
        codec->addSource(&parent);
    }

    void TearDown() override {
        codec->stop();
        codec->close();
        // Held frames belong to the codecer's pool, so they go back before the codecer is
        // destroyed by reset() below.
        parent.releaseHeld();
        codec.reset();
        EXPECT_EQ(at::detail::liveConverterCount(), converters) << "a converter was left";
    }

    // The clip's stream, with the frame size under key 74 as a demuxer
    // gives it to this decoder.
    void load(int sampleFormat = AV_SAMPLE_FMT_FLTP, int samplesPerFrame = 1024) {
        ZV_REQUIRE_MEDIA("stereo-aac-1s.m4a");
        file = std::make_unique<PacketFile>(zvtest::mediaPath("stereo-aac-1s.m4a"), AVMEDIA_TYPE_AUDIO);
        ASSERT_TRUE(file->ok());
        parent.parameter = file->parameter(kAac);
        parent.parameter->setIntValue(52, sampleFormat);
        // In the stream parameter key 74 is a number of samples; on a decoded frame and on the
        // open codecer the same key is a size in bytes.
        parent.parameter->setIntValue(74, samplesPerFrame);
        packets = file->readAll(true);
        ASSERT_FALSE(packets.empty());
    }

    // An ASSERT that fails in here ends this helper alone; the calling test goes on.
    void openAndStart() {
        ASSERT_EQ(codec->open(), 0);
        ASSERT_EQ(codec->start(), 0);
    }

    SoundParent parent;
    // Declared after the parent, so it is destroyed before the parent it points to.
    Light<TestAtb> codec{new TestAtb(0)};
    std::unique_ptr<PacketFile> file;
    PacketList packets;
    int converters = 0;
};

// ------------------------------------------------------------ decoding

struct SoundCase {
    const char* name;
    int parameterFormat; // stream parameter key 52
    const char* reference;
    int sampleFormat; // what comes out
    int bytesPerSample;
};

class AtbCodecSound : public AtbCodecTest, public ::testing::WithParamInterface<SoundCase> {};

TEST_P(AtbCodecSound, InterleavedSamplesEqualTheFfmpegCommandsDecode) {
    const SoundCase& c = GetParam();
    ZV_REQUIRE_MEDIA(c.reference);
    load(c.parameterFormat);
    openAndStart();
    EXPECT_EQ(codec->getIntValue(52, -1), c.sampleFormat);
    EXPECT_EQ(codec->getIntValue(442, -1), 1);
    AVBuffer* none = nullptr;
    // Frames leave through the parent, so read() never fills the pointer and it is still null at
    // the end.
    EXPECT_EQ(codec->read(none, 1), kAgain);
    for (const auto& p : packets) ASSERT_EQ(codec->write(p.get()), 0);
    EXPECT_EQ(codec->read(none, 1), kAgain) << "the end is told only after it came";
    // A null write is the end of input; it adds no frame, so there are as many frames as packets.
    ASSERT_EQ(codec->write(nullptr), 0);
    EXPECT_EQ(codec->read(none, 1), kEnd);
    EXPECT_EQ(codec->read(none, 2), -1);
    EXPECT_EQ(none, nullptr);

    ASSERT_EQ(parent.frames.size(), packets.size());
    // 1024 samples of 2 channels take 8192 bytes as float and 4096 bytes as 16-bit integers.
    const int frameBytes = 1024 * 2 * c.bytesPerSample;
    for (size_t i = 0; i < parent.frames.size(); ++i) {
        SCOPED_TRACE(i);
        const SeenSound& f = parent.frames[i];
        EXPECT_EQ(f.pts, static_cast<int64_t>(packets[i]->getInt64Value(67, 0)));
        // The first frame carries 3 as its format change and the later ones 0.
        EXPECT_EQ(f.formatChange, i == 0 ? 3 : 0);
        EXPECT_EQ(f.samples, 1024);
        EXPECT_EQ(f.bytes, frameBytes);
        EXPECT_EQ(f.sampleFormat, c.sampleFormat);
        EXPECT_EQ(f.channels, 2);
        EXPECT_EQ(f.rate, 44100);
        EXPECT_EQ(f.thread, std::this_thread::get_id()) << "frames leave on the decode thread";
    }
    EXPECT_EQ(codec->getIntValue(74, -1), frameBytes);
    EXPECT_EQ(codec->getIntValue(53, -1), 1024);

    // The command drops the encoder delay the container tells; the codecer
    // hands it on (its frames keep the packets' timestamps).
    const std::vector<uint8_t> reference = zvtest::readFile(zvtest::mediaPath(c.reference));
    ASSERT_FALSE(reference.empty());
    // Turns the delay into bytes of interleaved sound: a delay of 1024 samples would be 1024 * 2 *
    // 4, or 8192 bytes, of float.
    const size_t skip = static_cast<size_t>(skipSamples(*packets[0])) * 2 * static_cast<size_t>(c.bytesPerSample);
    // std::equal takes no end for the second range, so this size check keeps it inside the
    // collected samples.
    ASSERT_GE(parent.samples.size(), skip + reference.size());
    EXPECT_TRUE(std::equal(reference.begin(), reference.end(), parent.samples.begin() + static_cast<long>(skip)));
}

// A planar float parameter comes out as interleaved float. The double case shows that a format
// other than the planar float one falls to 16-bit integers and matches the same reference as the
// integer case.
INSTANTIATE_TEST_SUITE_P(Formats, AtbCodecSound,
                         ::testing::Values(SoundCase{"Float", AV_SAMPLE_FMT_FLTP, "codec-aac.f32le", AV_SAMPLE_FMT_FLT, 4},
                                           SoundCase{"Integer", AV_SAMPLE_FMT_S16, "codec-aac.s16le", AV_SAMPLE_FMT_S16, 2},
                                           SoundCase{"OtherFormatAsInteger", AV_SAMPLE_FMT_DBL, "codec-aac.s16le",
                                                     AV_SAMPLE_FMT_S16, 2}),
                         [](const ::testing::TestParamInfo<SoundCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ opening

TEST_F(AtbCodecTest, OpenRefusesWhatTheConverterCannotTake) {
    load();
    struct Case {
        const char* name;
        int key;
        int value;
        int result;
    };
    const Case cases[] = {
        {"HE-AAC v1 goes to software", 36, kProfileHe, -1},
        {"main profile", 36, FF_PROFILE_AAC_MAIN, -1},
        {"no frame size", 74, 0, -1},
        {"0 Hz", 65, 0, at::kAudioConverterErr_FormatNotSupported},
        {"no channels", 54, 0, at::kAudioConverterErr_FormatNotSupported},
        {"nine channels", 54, 9, at::kAudioConverterErr_FormatNotSupported},
    };
    // The first three cases give -1, while a bad rate or channel count gives the converter's own
    // format error. Both kinds must write the log line with the code and leave no converter alive.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoundParent local;
        local.setInt(171, 2);
        local.parameter = file->parameter(kAac);
        local.parameter->setIntValue(74, 1024);
        // Set after the default frame size, so the case for key 74 can replace 1024 with 0.
        local.parameter->setIntValue(c.key, c.value);
        Light<AtbCodec> atb(new AtbCodec(0));
        atb->addSource(&local);
        LogCapture log(LogCapture::kOutputOn);
        EXPECT_EQ(atb->open(), c.result);
        EXPECT_TRUE(zvtest::hasLine(log.take(), "open convert fail! ret:" + std::to_string(c.result)));
        EXPECT_EQ(at::detail::liveConverterCount(), converters);
        atb->close();
    }
    Light<AtbCodec> orphan(new AtbCodec(0));
    EXPECT_EQ(orphan->open(), -1) << "no parent";
}

TEST_F(AtbCodecTest, OpenSizesThePoolAndTellsTheProfile) {
    load();
    parent.setInt(171, 3);
    // This profile is accepted at open, unlike plain HE-AAC, which the test above sees refused.
    parent.parameter->setIntValue(36, kProfileHeV2);
    openAndStart();
    // Key 171 asked for 3 buffers, and right after the start all of them are free.
    EXPECT_EQ(codec->getIntValue(156, -1), 3);
    EXPECT_EQ(codec->getIntValue(174, -1), 3);
    EXPECT_EQ(codec->getIntValue(157, -1), 0);
    EXPECT_EQ(codec->getIntValue(37, -1), kProfileHeV2);
    for (int key : {234, 323, 442}) EXPECT_EQ(codec->getIntValue(key, -1), 1) << key;
    EXPECT_EQ(codec->getIntValue(155, 0), -1);
}

// ------------------------------------------------------------ timestamps

// HE paths, driven by the parameter's profile on LC data.
TEST_F(AtbCodecTest, HePrimingFramesHaveNoTimeAndLaterOnesAreCounted) {
    load();
    parent.parameter->setIntValue(36, kProfileHeV2);
    struct Case {
        const char* name;
        int heFlag; // option 25105
        std::vector<int64_t> priming; // frames of the first four packets
        std::vector<int64_t> later;   // frames of the packets after them
    };
    // 1024 samples at 44100 Hz: 23.219... ms a frame. (The resampler of
    // the HE path may hold back the first packet's output.)
    const Case cases[] = {
        {"HE flag on", 1, {-1}, {0, 23, 46}},
        {"HE flag off", 0, {INT64_MIN}, {INT64_MIN}},
    };
    // With the flag on, frames of the first four packets get -1 and the later ones are counted
    // from 0: frame k lies at k * 1024 / 44100 seconds, so 23.2 and 46.4 ms become 23 and 46. With
    // the flag off, the missing time of the packets is passed on as it is.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoundParent local;
        local.setInt(171, 2);
        local.setInt(25105, c.heFlag);
        local.parameter = parent.parameter;
        Light<AtbCodec> atb(new AtbCodec(0));
        atb->addSource(&local);
        ASSERT_EQ(atb->open(), 0);
        ASSERT_EQ(atb->start(), 0);
        size_t primingFrames = 0;
        for (size_t i = 0; i < 10; ++i) {
            PacketBuffer untimed(packets[i]->getData(), static_cast<int>(packets[i]->getSize()), true);
            // INT64_MIN is FFmpeg's value for no timestamp, so the codecer has no packet time to
            // lean on.
            untimed.setInt64Value(67, static_cast<unsigned long long>(INT64_MIN));
            ASSERT_EQ(atb->write(&untimed), 0);
            // Index 3 is the fourth packet; frames that came out up to here belong to the priming.
            if (i == 3) primingFrames = local.frames.size();
        }
        // Three frames are enough for four packets, since the first output may be held back.
        ASSERT_GE(primingFrames, 3u);
        ASSERT_GE(local.frames.size(), primingFrames + 5);
        for (size_t i = 0; i < local.frames.size(); ++i) {
            SCOPED_TRACE(i);
            if (i < primingFrames) {
                EXPECT_EQ(local.frames[i].pts, c.priming[0]);
            } else if (c.later.size() > 1) {
                if (i - primingFrames < c.later.size()) {
                    EXPECT_EQ(local.frames[i].pts, c.later[i - primingFrames]);
                }
            } else {
                EXPECT_EQ(local.frames[i].pts, c.later[0]);
            }
        }
        atb->stop();
        atb->close();
    }

    // With the HE flag, a timed packet after the priming sets the clock.
    parent.setInt(25105, 1);
    openAndStart();
    for (size_t i = 0; i < 8; ++i) {
        const size_t before = parent.frames.size();
        ASSERT_EQ(codec->write(packets[i].get()), 0);
        // A packet whose output was held back made no frame, so there is no timestamp to compare.
        if (parent.frames.size() == before) continue;
        const int64_t pts = static_cast<int64_t>(packets[i]->getInt64Value(67, 0));
        // Among the first four packets a pts of 0 or less turns into -1, while a positive one is
        // kept. From the fifth packet on, the frame has the packet's own pts.
        EXPECT_EQ(parent.frames.back().pts, i < 4 && pts <= 0 ? -1 : pts) << i;
    }
    EXPECT_GE(parent.frames.size(), 6u);
}

TEST_F(AtbCodecTest, PacketValuesCarryOntoTheFrame) {
    load();
    openAndStart();
    packets[0]->setIntValue(96, 7);
    packets[0]->setInt64Value(76, 23);
    ASSERT_EQ(codec->write(packets[0].get()), 0);
    // One packet makes one frame here, so frames[0] must carry the values set on packets[0].
    ASSERT_EQ(parent.frames.size(), 1u);
    EXPECT_EQ(parent.frames[0].serial, 7);
    EXPECT_EQ(parent.frames[0].duration, 23);
}

// ------------------------------------------------------------ buffers

// A frame twice as long as a packet: the first write leaves its output
// buffer pending, the second fills that same buffer, grown to the size.
TEST_F(AtbCodecTest, AFillThatNeedsMoreInputKeepsItsBufferForTheNextPacket) {
    load(AV_SAMPLE_FMT_FLTP, 2048);
    parent.setInt(171, 2);
    openAndStart();
    ASSERT_EQ(codec->write(packets[0].get()), 0);
    EXPECT_TRUE(parent.frames.empty());
    ASSERT_NE(codec->mPendingFrame, nullptr);
    const AVBuffer* pending = codec->mPendingFrame;
    // One of the two buffers waits half-filled in the codecer, so just one is free.
    EXPECT_EQ(codec->getIntValue(156, -1), 1);
    ASSERT_EQ(codec->write(packets[1].get()), 0);
    ASSERT_EQ(parent.frames.size(), 1u);
    EXPECT_EQ(parent.frames[0].buffer, pending) << "the pending buffer was filled";
    EXPECT_EQ(parent.frames[0].samples, 2048);
    // 2048 samples * 2 channels * 4 bytes is 16384 bytes, twice the frame of the other tests.
    EXPECT_EQ(parent.frames[0].bytes, 2048 * 2 * 4);
    EXPECT_EQ(parent.frames[0].formatChange, 3);
    EXPECT_EQ(codec->mPendingFrame, nullptr);
    // The filled frame went back to the pool inside the parent's write and nothing is pending, so
    // both buffers are free.
    EXPECT_EQ(codec->getIntValue(156, -1), 2);

    // The samples are the packets' in order.
    ZV_REQUIRE_MEDIA("codec-aac.f32le");
    const std::vector<uint8_t> reference = zvtest::readFile(zvtest::mediaPath("codec-aac.f32le"));
    const size_t skip = static_cast<size_t>(skipSamples(*packets[0])) * 2 * 4;
    ASSERT_EQ(parent.samples.size(), 2048u * 2 * 4);
    ASSERT_GT(skip, 0u);
    // The reference starts after the encoder delay, so the comparison begins skip bytes into the
    // decoded sound and runs to its end.
    EXPECT_TRUE(std::equal(parent.samples.begin() + static_cast<long>(skip), parent.samples.end(), reference.begin()));

    // Start drops a pending buffer.
    ASSERT_EQ(codec->write(packets[2].get()), 0);
    ASSERT_NE(codec->mPendingFrame, nullptr);
    codec->stop();
    ASSERT_EQ(codec->start(), 0);
    EXPECT_EQ(codec->mPendingFrame, nullptr);
    EXPECT_EQ(codec->getIntValue(156, -1), 2);
}

TEST_F(AtbCodecTest, AGivenBackFrameLosesItsViewAndReturnsToThePool) {
    load();
    parent.setInt(171, 2);
    parent.holding = true;
    openAndStart();
    ASSERT_EQ(codec->write(packets[0].get()), 0);
    ASSERT_TRUE(parent.waitHeld(1));
    AVBuffer* frame = parent.takeHeld();
    ASSERT_NE(frame, nullptr);
    // The frame is held by the test, so one of two buffers is missing from the pool.
    EXPECT_EQ(codec->getIntValue(156, -1), 1);
    EXPECT_NE(frame->getData(), nullptr);
    auto* list = reinterpret_cast<at::AudioBufferList*>(frame->getPtrValue(278));
    ASSERT_NE(list, nullptr);
    // Interleaved sound needs one buffer for both channels, and its data pointer is the frame's
    // own, not a copy.
    EXPECT_EQ(list->mNumberBuffers, 1u);
    EXPECT_EQ(list->mBuffers[0].mNumberChannels, 2u);
    EXPECT_EQ(list->mBuffers[0].mData, frame->getData());
    frame->giveBack();
    // The frame may still be asked after giveBack() because the pool keeps the object; it has just
    // lost its view of the data.
    EXPECT_EQ(frame->getData(), nullptr);
    EXPECT_EQ(frame->getSize(), 0u);
    EXPECT_EQ(codec->getIntValue(156, -1), 2);
}

TEST_F(AtbCodecTest, FlushResetsTheConverterAndTheEnd) {
    load();
    openAndStart();
    for (size_t i = 0; i < 5; ++i) ASSERT_EQ(codec->write(packets[i].get()), 0);
    ASSERT_EQ(codec->write(nullptr), 0);
    AVBuffer* none = nullptr;
    ASSERT_EQ(codec->read(none, 1), kEnd);
    LogCapture log(LogCapture::kOutputOn);
    codec->flush();
    EXPECT_TRUE(zvtest::hasLine(log.take(), "reset audio convert"));
    // The flush clears the end as well, so read() reports that more may come.
    EXPECT_EQ(codec->read(none, 1), kAgain);
    // Decoding goes on from anywhere after the reset.
    for (size_t i = 20; i < 25; ++i) ASSERT_EQ(codec->write(packets[i].get()), 0);
    // Five frames before the flush and five after it: the jump from packet 4 to packet 20 loses
    // none.
    EXPECT_EQ(parent.frames.size(), 10u);
}

// ------------------------------------------------------------ bad input

TEST_F(AtbCodecTest, NoiseIsRefusedWithoutACrash) {
    load();
    openAndStart();
    // The fixed seed makes each run use the same bytes, so a failure can be repeated.
    std::mt19937 random(5);
    int refused = 0;
    for (int i = 0; i < 60; ++i) {
        std::vector<uint8_t> bytes(static_cast<size_t>(random() % 800 + 1));
        for (auto& b : bytes) b = static_cast<uint8_t>(random());
        PacketBuffer noise(bytes.data(), static_cast<int>(bytes.size()), true);
        noise.setInt64Value(67, static_cast<unsigned long long>(23 * i));
        const int r = codec->write(&noise);
        // Noise may happen to pass as a packet, so 0 is allowed as well; the check after the loop
        // makes sure that some packets were refused.
        ASSERT_TRUE(r == 0 || r == kSoftware) << r;
        refused += r == kSoftware ? 1 : 0;
    }
    EXPECT_GT(refused, 0);
    // SetUp() asks for 4 buffers. A refused packet may leave one pending, so the free ones and the
    // pending one together must make 4.
    EXPECT_EQ(codec->getIntValue(156, -1) + (codec->mPendingFrame ? 1 : 0), 4) << "every buffer came back";
    // Real packets decode again after the noise.
    codec->flush();
    const size_t before = parent.frames.size();
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(codec->write(packets[i].get()), 0);
    EXPECT_GT(parent.frames.size(), before);
}

// ------------------------------------------------------------ threads

using AtbCodecConcurrency = AtbCodecTest;

TEST_F(AtbCodecConcurrency, StopEndsTheWaitForAFrameBuffer) {
    load();
    parent.setInt(171, 1);
    parent.holding = true;
    openAndStart();
    // The pool has one buffer and the parent holds it, so the next write finds none and waits.
    ASSERT_EQ(codec->write(packets[0].get()), 0);
    ASSERT_TRUE(parent.waitHeld(1));
    // Starts at 1, which is neither success nor the expected -1, so a write that never set it
    // would show.
    std::atomic<int> result{1};
    std::thread decode([&] { result = codec->write(packets[1].get()); });
    // The write waits for the pool until stop ends it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    codec->stop();
    // The join comes before the result is read and before the held frame goes back, so it is
    // stop() and not a freed buffer that ends the wait.
    decode.join();
    EXPECT_EQ(result.load(), -1);
    parent.releaseHeld();
}

TEST_F(AtbCodecConcurrency, AConsumerGivesFramesBackWhileTheDecoderWrites) {
    load();
    parent.setInt(171, 2);
    parent.holding = true;
    openAndStart();
    std::atomic<int> given{0};
    std::thread consumer([&] {
        while (AVBuffer* frame = parent.takeHeld()) {
            frame->giveBack();
            ++given;
        }
    });
    // With two buffers the writes depend on the consumer: once both are out, a write waits until a
    // frame is given back.
    for (const auto& p : packets) ASSERT_EQ(codec->write(p.get()), 0);
    // Called after the last write, so the consumer empties the queue and then gets null, and no
    // frame is missed in the count.
    parent.finish();
    consumer.join();
    EXPECT_EQ(given.load(), static_cast<int>(packets.size()));
    EXPECT_EQ(codec->getIntValue(156, -1), 2);
}

} // namespace
