/*
 * Exercises a block-based audio voice with no audio device behind it: a test copies PCM into the
 * voice's blocks with fill() and reads the output back with pull(), so the test itself drives both
 * ends of the block queue. The fixture supplies a fake outlet, and its stream parameters have to
 * be set before a voice is opened on it. Many cases use constant-valued frames that fill one
 * block, so the value of a pulled sample tells which block it came from. The last test covers the
 * control buffer that carries a counted reference to a voice.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/zvm/AVControlBuffer.h"
#include "player/audio/AVVoice.h"
#include "player/audio/AVVoicePool.h"
#include "tests/audio/VoiceTestSupport.h"

namespace {

namespace at = zvplatform::audiotoolbox;
using com::xq::zvm::AVCtlPack0;
using com::xq::zvm::AVCtlPack1;
using com::xq::zvm::AVFloat2Pack;
using com::xq::zvm::Light;
using com::xq::zvm::Strong;
using com::xq::zvm::player::AVBLOCK;
using com::xq::zvm::player::AVBlockQueue;
using com::xq::zvm::player::AVBlockVoice;
using com::xq::zvm::player::AVVoice;
using com::xq::zvm::player::AVVoiceBuffer;
using zvtest::FakeOutlet;
using zvtest::TestPcm;

// A block voice without a device: the test pulls its blocks itself.
class TestBlockVoice : public AVBlockVoice {
public:
    // Small enough that a test can run out: four fills without a pull leave no block free, which
    // the forceWrite() test needs.
    static constexpr int kBlocks = 4;

    explicit TestBlockVoice(com::xq::zvm::AVSource* parent) : AVBlockVoice(399, parent) {}

    // The order matters. The base open() has to accept the stream first, then the block count and
    // size are set, because setMaximum() takes the count and the blocks are prepared after both
    // are known. A refused stream returns before any of this.
    int open() override {
        const int ret = AVVoice::open();
        if (ret != 0) return ret;
        setupVoiceSampleParameters();
        mFreeBlocks.setMaximum(mBlockNumber);
        prepareBlocks();
        return 0;
    }
    // The containers open before the base starts, and stop() runs the reverse order, so the voice
    // is not in its started state while they are closed.
    int start() override {
        openContainers();
        return AVVoice::start();
    }
    void stop() override {
        AVVoice::stop();
        closeContainers();
    }
    void setupVoiceSampleParameters() override {
        mBlockNumber = kBlocks;
        // Bytes in one block, which holds one frame: 100 mono s16 samples give 100 * 2 * 1 = 200.
        mBufferSize = mFrameSampleNB * mBytesPerSample * mChannels;
    }

    // Fills a free block from the buffer; false when none is free or nothing was copied.
    bool fill(com::xq::zvm::AVBuffer* buffer) {
        // Asking without waiting keeps a test from hanging when no block is free, since the pull
        // that would free one comes from the same test.
        AVBLOCK* block = mFreeBlocks.pop_l(com::xq::zvm::utils::kAVListNoWait);
        if (block == nullptr) return false;
        if (fillBlock(block, buffer, false, false)) return true;
        // A block that took no data is still held here and must go back, or the free count would
        // shrink by one with each refused buffer.
        freeBlock(block);
        return false;
    }
    // What the device would get for `frames` frames.
    std::vector<uint8_t> pull(int frames, int* status = nullptr) {
        // The 0xEE filling lets a test tell bytes that the pull left alone from silence, which is
        // written as zeros.
        std::vector<uint8_t> out(static_cast<size_t>(frames) * mChannels * mBytesPerSample, 0xEE);
        // One interleaved buffer that points straight into the vector; its size is in bytes, so
        // 100 mono s16 frames are passed as 200.
        at::AudioBufferList list{
            1, {{static_cast<at::UInt32>(mChannels), static_cast<at::UInt32>(out.size()), out.data()}}};
        const int s = pullBlocks(&list, static_cast<uint32_t>(frames), nullptr);
        if (status != nullptr) *status = s;
        return out;
    }
    void fadeMode(int mode) { updateVolumeFadeMode(mode); }
    void enableDropHeader(int on) { mEnableDropHeader = on; }
    int freeBlocks() const { return mFreeBlocks.count(); }
    int queuedBlocks() const { return mBlockQueue.count(); }
    int formatIndex() const { return mFormatIndex; }
};

std::vector<int16_t> samplesOf(const std::vector<uint8_t>& bytes) {
    // Copying into a vector of int16_t avoids reading the bytes through a cast pointer. An odd
    // last byte would be cut off by the division.
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

class VoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        outlet = Light<FakeOutlet>::makeNew();
        // Rate, channels, samples per frame and format. A test that needs another stream calls
        // stream() again before it makes its voice.
        outlet->stream(48000, 1, 100, AV_SAMPLE_FMT_S16);
    }

    Light<TestBlockVoice> openVoice() {
        Light<TestBlockVoice> v = Light<TestBlockVoice>::makeNew(outlet.get());
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one. After a failure the voice is still handed back and the test
        // goes on.
        EXPECT_EQ(v->open(), 0);
        EXPECT_EQ(v->start(), 0);
        return v;
    }

    // A mono s16 frame of `n` samples, all `value`.
    static std::unique_ptr<TestPcm> constant(int n, int16_t value, int serial, long long pts) {
        std::vector<int16_t> data(static_cast<size_t>(n), value);
        // The second argument is the size in bytes, two for each s16 sample. Tests often pass the
        // result of constant() as a temporary that dies with the fill() statement, so the samples
        // they pull later must have been copied by then.
        return TestPcm::interleaved(data.data(), n * 2, 1, n, AV_SAMPLE_FMT_S16, serial, pts);
    }

    Light<FakeOutlet> outlet;
};

// A refused row has one bad value in an otherwise ordinary stream, so a wrong result points at
// that value. The last two rows mark the channel limit from both sides: 8 opens and 9 does not.
TEST_F(VoiceTest, OpenRefusesStreamsItCannotPlay) {
    struct Case {
        const char* what;
        int rate, channels, frames, format;
        int result;
    };
    const Case cases[] = {
        {"playable", 48000, 2, 1024, AV_SAMPLE_FMT_FLTP, 0},
        {"zero rate", 0, 2, 1024, AV_SAMPLE_FMT_S16, -1},
        {"zero channels", 48000, 0, 1024, AV_SAMPLE_FMT_S16, -1},
        {"zero frame size", 48000, 2, 0, AV_SAMPLE_FMT_S16, -1},
        {"format 0 (u8), although listed", 48000, 2, 1024, AV_SAMPLE_FMT_U8, -1},
        {"no format", 48000, 2, 1024, AV_SAMPLE_FMT_NONE, -1},
        {"not a sample format", 48000, 2, 1024, 42, -1},
        {"negative channels", 48000, -2, 1024, AV_SAMPLE_FMT_S16, -1},
        {"8 channels", 48000, 8, 1024, AV_SAMPLE_FMT_S16P, 0},
        {"9 channels", 48000, 9, 1024, AV_SAMPLE_FMT_S16P, -1},
    };
    for (const Case& c : cases) {
        outlet->stream(c.rate, c.channels, c.frames, c.format);
        Light<TestBlockVoice> v = Light<TestBlockVoice>::makeNew(outlet.get());
        EXPECT_EQ(v->open(), c.result) << c.what;
        // Keys 65, 54, 53 and 52 read back the rate, channel count, samples per frame and format.
        // They are checked just for streams that opened.
        if (c.result == 0) {
            EXPECT_EQ(v->getIntValue(65, -1), c.rate) << c.what;
            EXPECT_EQ(v->getIntValue(54, -1), c.channels) << c.what;
            EXPECT_EQ(v->getIntValue(53, -1), c.frames) << c.what;
            EXPECT_EQ(v->getIntValue(52, -1), c.format) << c.what;
        }
    }
}

// A format missing from the table does not stop open(): s32 and dbl open with 0 and report index
// -1, while s16 sits at 2 and fltp at 5.
TEST_F(VoiceTest, FormatIndexIsThePositionInThePlayersTable) {
    const struct {
        int format;
        int index;
    } cases[] = {{AV_SAMPLE_FMT_S16, 2}, {AV_SAMPLE_FMT_FLTP, 5}, {AV_SAMPLE_FMT_S32, -1}, {AV_SAMPLE_FMT_DBL, -1}};
    for (const auto& c : cases) {
        outlet->stream(44100, 2, 1024, c.format);
        Light<TestBlockVoice> v = Light<TestBlockVoice>::makeNew(outlet.get());
        ASSERT_EQ(v->open(), 0);
        EXPECT_EQ(v->formatIndex(), c.index) << c.format;
    }
    // A record count beyond the table is cut to it.
    outlet->setInt(87, 1000);
    outlet->stream(44100, 2, 1024, AV_SAMPLE_FMT_S32);
    Light<TestBlockVoice> v = Light<TestBlockVoice>::makeNew(outlet.get());
    ASSERT_EQ(v->open(), 0);
    // s32 is not in the table, so the search has to run to its end. Taking the count of 1000 at
    // face value would carry it past the last record.
    EXPECT_EQ(v->formatIndex(), -1);
}

// Latency is the queued samples in milliseconds: 4410 samples at 44100 Hz are 100 ms, and after
// half of them are pulled the remaining 2205 are 50 ms. Keys 57 and 297 agree on the full block.
TEST_F(VoiceTest, LatencyCountsQueuedSamples) {
    outlet->stream(44100, 1, 4410, AV_SAMPLE_FMT_S16);
    Light<TestBlockVoice> v = openVoice();
    EXPECT_EQ(v->getIntValue(57, -1), 0);
    ASSERT_TRUE(v->fill(constant(4410, 100, 0, 0).get()));
    EXPECT_EQ(v->getIntValue(57, -1), 100);
    EXPECT_EQ(v->getIntValue(297, -1), 100);
    v->pull(2205);
    EXPECT_EQ(v->getIntValue(57, -1), 50);
}

// The gain follows the block's pts. With fades of 100 ms in a stream of 10000 ms, pts 9950 leaves
// 50 ms to the end and pts 50 lies 50 ms after the start, so both turn 10000 into 5000.
TEST_F(VoiceTest, EdgeFadesScaleByPositionInTheStream) {
    outlet->setInt(25029, 100);       // ms of the edge fades
    outlet->setInt64(51, 10000);      // stream duration
    Light<TestBlockVoice> v = openVoice();
    struct Case {
        int serial;
        long long pts;
        int16_t expected;
    };
    // The rows run on one voice and their order counts: the rows of serial 1 are measured from pts
    // 3000, where that serial first appears. At 3060 a plain ramp would give 6000, but the fade is
    // expected to be over by then.
    const Case cases[] = {
        {0, 9950, 5000},  // fade-out before the end
        {0, 50, 5000},    // fade-in at the start
        {0, 5000, 10000}, // untouched
        {1, 3000, 0},     // a new serial (a seek) restarts the fade-in
        {1, 3050, 5000},  // ... which ends close to its full length
        {1, 3060, 10000},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(v->fill(constant(100, 10000, c.serial, c.pts).get()));
        const std::vector<int16_t> out = samplesOf(v->pull(100));
        // First and last sample must match because one gain applies to the whole block.
        EXPECT_EQ(out.front(), c.expected) << c.pts;
        EXPECT_EQ(out.back(), c.expected) << c.pts;
    }
}

TEST_F(VoiceTest, VolumeFadeRampsOverTheConfiguredTime) {
    outlet->config->setIntValue(42018, 1);
    // The length of the ramp in ms, counted from the pts of the first block filled after the mode
    // is set: from 1000, pts 1300 is halfway and 1600 is the end.
    outlet->config->setIntValue(42019, 600);
    struct Step {
        long long pts;
        int16_t expected;
    };
    // The last step of the fade-in goes back to pts 1200 on purpose. A ramp still running would
    // give 10000 * 200 / 600 = 3333 there, so full volume shows that the fade has ended.
    const struct {
        int mode;
        std::vector<Step> steps;
    } cases[] = {
        // Fade out stays silent past its end.
        {2, {{1000, 10000}, {1300, 5000}, {1600, 0}, {2500, 0}}},
        // Fade in ends (and resets) after its length.
        {1, {{1000, 0}, {1300, 5000}, {1600, 10000}, {1200, 10000}}},
    };
    for (const auto& c : cases) {
        // A new voice for each mode, so that no ramp state carries over from the case before.
        Light<TestBlockVoice> v = openVoice();
        v->fadeMode(c.mode);
        for (const Step& s : c.steps) {
            ASSERT_TRUE(v->fill(constant(100, 10000, 0, s.pts).get()));
            EXPECT_EQ(samplesOf(v->pull(100)).front(), s.expected) << "mode " << c.mode << " pts " << s.pts;
        }
        // After the fade-out this reset is what brings the sound back, since that mode holds the
        // volume at zero past its end.
        v->fadeMode(0);
        ASSERT_TRUE(v->fill(constant(100, 10000, 0, 3000).get()));
        EXPECT_EQ(samplesOf(v->pull(100)).front(), 10000) << "after a reset, mode " << c.mode;
    }
}

// Asking for the state the voice is already in returns -1 and a real change returns 0. That is why
// unmuting a voice that was not muted is refused at the first call.
TEST_F(VoiceTest, PauseResumeAndMuteRefuseRepeats) {
    Light<TestBlockVoice> v = openVoice();
    EXPECT_EQ(v->pause(), 0);
    EXPECT_EQ(v->pause(), -1);
    EXPECT_EQ(v->resume(), 0);
    EXPECT_EQ(v->resume(), -1);
    EXPECT_EQ(v->setIsMute(0), -1);
    EXPECT_EQ(v->setIsMute(1), 0);
    EXPECT_EQ(v->getIntValue(145, -1), 1);
    EXPECT_EQ(v->setIsMute(1), -1);
}

TEST_F(VoiceTest, ControlBuffersAndValues) {
    Light<TestBlockVoice> v = openVoice();
    // One control buffer with two floats, stored by write() under keys 147 and 148.
    AVFloat2Pack volume(56, 147, 0.25f, 148, 0.75f);
    EXPECT_EQ(v->write(&volume), 0);
    float f = 0;
    ASSERT_EQ(v->getValue(147, &f, sizeof(f)), 0);
    EXPECT_FLOAT_EQ(f, 0.25f);
    ASSERT_EQ(v->getValue(148, &f, sizeof(f)), 0);
    EXPECT_FLOAT_EQ(f, 0.75f);
    // Key 149 is not in the pack, so it still reads its starting value of 100.
    ASSERT_EQ(v->getValue(149, &f, sizeof(f)), 0);
    EXPECT_FLOAT_EQ(f, 100.0f);
    double wide = 0;
    // The size must be that of a float. A double is refused instead of having half of its bytes
    // filled.
    EXPECT_EQ(v->getValue(147, &wide, sizeof(wide)), -1);
    EXPECT_EQ(v->getValue(147, nullptr, 4), -1);

    EXPECT_EQ(v->setIntValue(366, 7), 0);
    // The value is kept as a flag: 7 goes in and 1 comes out.
    EXPECT_EQ(v->getIntValue(366, -1), 1);
    EXPECT_EQ(v->setIntValue(25200, 3), 0);
    EXPECT_EQ(v->getIntValue(385, -1), 0);
    EXPECT_EQ(v->getIntValue(129, -1), 0);
    // Keys the voice does not hold go up to the outlet.
    outlet->setInt(4242, 17);
    EXPECT_EQ(v->getIntValue(4242, -1), 17);
    // PCM is not the base's business: 0 and nothing else.
    EXPECT_EQ(v->AVVoice::write(constant(10, 1, 0, 0).get()), 0);
}

// A block carries the serial of its buffer, and a pull passes over blocks whose serial is no
// longer the current one. The two skipped blocks must end up in the free list as well, so four are
// free at the end.
TEST_F(VoiceTest, StaleBlocksAreSkippedAndSilenceFillsUnderruns) {
    Light<TestBlockVoice> v = openVoice();
    ASSERT_TRUE(v->fill(constant(100, 111, 0, 0).get()));
    ASSERT_TRUE(v->fill(constant(100, 222, 0, 10).get()));
    // Control code 1 with key 96 set to 1 makes 1 the current serial, which leaves the two queued
    // blocks of serial 0 stale.
    AVCtlPack1 seek(1, 96, 1);
    v->write(&seek);
    ASSERT_TRUE(v->fill(constant(100, 333, 1, 500).get()));
    // The pull asks for 150 samples where 100 are valid. The last 50 must read 0 and not the 0xEE
    // filling, which proves that the silence was written.
    const std::vector<int16_t> out = samplesOf(v->pull(150));
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 100), std::vector<int16_t>(100, 333));
    EXPECT_EQ(std::vector<int16_t>(out.begin() + 100, out.end()), std::vector<int16_t>(50, 0));
    EXPECT_EQ(v->queuedSamples(), 0);
    EXPECT_EQ(v->freeBlocks(), TestBlockVoice::kBlocks);
}

TEST_F(VoiceTest, PartlyPlayedBlockGoesBackToTheHead) {
    Light<TestBlockVoice> v = openVoice();
    std::vector<int16_t> ramp(100);
    // The samples 1 to 100 all differ and none is 0, so a sample lost, repeated or replaced by
    // silence where the two pulls meet would show up.
    for (int i = 0; i < 100; ++i) ramp[static_cast<size_t>(i)] = static_cast<int16_t>(i + 1);
    ASSERT_TRUE(v->fill(TestPcm::interleaved(ramp.data(), 200, 1, 100, AV_SAMPLE_FMT_S16, 0, 0).get()));
    std::vector<int16_t> out = samplesOf(v->pull(30));
    const std::vector<int16_t> rest = samplesOf(v->pull(70));
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(out, ramp);
}

// Stopping does not throw away what is queued. The pull reports its own status, leaves the 200
// bytes as they were and keeps the block.
TEST_F(VoiceTest, PullOfAStoppedVoiceTouchesNothing) {
    Light<TestBlockVoice> v = openVoice();
    ASSERT_TRUE(v->fill(constant(100, 5, 0, 0).get()));
    v->stop();
    int status = 0;
    const std::vector<uint8_t> out = v->pull(100, &status);
    EXPECT_EQ(status, AVBlockVoice::kPullNotStarted);
    EXPECT_EQ(out, std::vector<uint8_t>(200, 0xEE));
    EXPECT_EQ(v->queuedBlocks(), 1);
}

// A hold differs from mute in what happens to the queue: a held voice puts out silence and keeps
// its block, so the same samples are heard once statusReset() has ended the hold.
TEST_F(VoiceTest, HoldPlaysSilenceAndKeepsTheBlocks) {
    Light<TestBlockVoice> v = openVoice();
    ASSERT_TRUE(v->fill(constant(100, 5, 0, 0).get()));
    AVCtlPack1 hold(67, 0, 1);
    v->write(&hold);
    EXPECT_EQ(samplesOf(v->pull(100)), std::vector<int16_t>(100, 0));
    EXPECT_EQ(v->queuedBlocks(), 1);
    EXPECT_EQ(v->statusReset(), 0);
    EXPECT_EQ(samplesOf(v->pull(100)), std::vector<int16_t>(100, 5));
}

TEST_F(VoiceTest, MutedPullConsumesAndPlaysSilence) {
    // Key 145 is set on the outlet before the voice is opened, so the voice starts out muted. Its
    // blocks are used up at the normal pace, which keeps the stream's position moving.
    outlet->setInt(145, 1);
    Light<TestBlockVoice> v = openVoice();
    ASSERT_TRUE(v->fill(constant(100, 5, 0, 0).get()));
    EXPECT_EQ(samplesOf(v->pull(100)), std::vector<int16_t>(100, 0));
    EXPECT_EQ(v->queuedBlocks(), 0);
    EXPECT_EQ(v->queuedSamples(), 0);
}

TEST_F(VoiceTest, PlanarFramesAreInterleavedAndMissingPlanesStaySilent) {
    outlet->stream(48000, 3, 4, AV_SAMPLE_FMT_S16P);
    Light<TestBlockVoice> v = openVoice();
    const int16_t interleaved[] = {1, -1, 100, 2, -2, 200, 3, -3, 300, 4, -4, 400};
    std::unique_ptr<TestPcm> pcm = TestPcm::planar(interleaved, 3, 4, 2, AV_SAMPLE_FMT_S16P, 0, 0);
    ASSERT_TRUE(v->fill(pcm.get()));
    EXPECT_EQ(samplesOf(v->pull(4)), std::vector<int16_t>(interleaved, interleaved + 12));
    // The offset counts the bytes taken over all planes: 4 samples * 3 channels * 2 bytes = 24.
    EXPECT_EQ(pcm->getOffset(), 24u);

    // Only the first plane present: never read past it.
    std::unique_ptr<TestPcm> partial = TestPcm::planar(interleaved, 3, 4, 2, AV_SAMPLE_FMT_S16P, 0, 0);
    partial->showPlanes(1);
    ASSERT_TRUE(v->fill(partial.get()));
    // The missing channels still take their places as zeros, so the first channel stays at every
    // third sample and does not slide into its neighbours' slots.
    EXPECT_EQ(samplesOf(v->pull(4)), (std::vector<int16_t>{1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0}));
}

// Three kinds of unusable input: no buffer, a buffer with no samples, and samples without planes.
// For each of them fill() takes a block and puts it back, so the free count must be complete at
// the end.
TEST_F(VoiceTest, EmptyOrNullPcmIsIgnored) {
    Light<TestBlockVoice> v = openVoice();
    EXPECT_FALSE(v->fill(nullptr));
    std::unique_ptr<TestPcm> empty = TestPcm::interleaved(nullptr, 0, 1, 0, AV_SAMPLE_FMT_S16, 0, 0);
    EXPECT_FALSE(v->fill(empty.get()));
    std::unique_ptr<TestPcm> noPlanes = constant(10, 1, 0, 0);
    noPlanes->showPlanes(0);
    EXPECT_FALSE(v->fill(noPlanes.get()));
    EXPECT_EQ(v->freeBlocks(), TestBlockVoice::kBlocks);
    EXPECT_EQ(v->queuedSamples(), 0);
}

TEST_F(VoiceTest, DrainCopiesTheQueueAndInstillTakesWhatFits) {
    Light<TestBlockVoice> first = openVoice();
    // Blocks of the values 1, 2 and 3, so the kept queue can be told apart by value later.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(first->fill(constant(100, static_cast<int16_t>(i + 1), 0, i * 10).get()));
    first->pull(40); // the first block is partly played
    AVBlockQueue kept;
    EXPECT_EQ(first->drainBlocks(&kept), 0);
    EXPECT_EQ(first->queuedBlocks(), 0);
    EXPECT_EQ(first->queuedSamples(), 0);
    EXPECT_EQ(first->freeBlocks(), TestBlockVoice::kBlocks);
    // The partly played block is among the kept ones, with 60 of its 100 samples left, while the
    // voice's own blocks have returned to its free list.
    ASSERT_EQ(kept.count(), 3);

    Light<TestBlockVoice> second = openVoice();
    ASSERT_TRUE(second->fill(constant(100, 9, 0, 0).get()));
    ASSERT_TRUE(second->fill(constant(100, 9, 0, 0).get()));
    // Without a target queue a drain just empties the voice. The two fills after it leave exactly
    // two of the four blocks free.
    EXPECT_EQ(second->drainBlocks(nullptr), 0);
    ASSERT_TRUE(second->fill(constant(100, 9, 0, 0).get()));
    ASSERT_TRUE(second->fill(constant(100, 9, 0, 0).get()));
    EXPECT_EQ(second->instillBlocks(nullptr), -1);
    EXPECT_EQ(second->instillBlocks(&kept), 0); // two free blocks: the third kept block is dropped
    // The kept queue is emptied even though one of its blocks found no room.
    EXPECT_EQ(kept.count(), 0);
    // Two own blocks of 100, the 60 samples left of the first kept block, and the second kept
    // block of 100.
    EXPECT_EQ(second->queuedSamples(), 200 + 60 + 100);
    // Plays the voice's own two blocks first, because the instilled ones were added behind them.
    second->pull(200);
    const std::vector<int16_t> out = samplesOf(second->pull(160));
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 60), std::vector<int16_t>(60, 1));
    EXPECT_EQ(std::vector<int16_t>(out.begin() + 60, out.end()), std::vector<int16_t>(100, 2));
}

TEST_F(VoiceTest, ForceWriteDropsTheOldestBlock) {
    Light<TestBlockVoice> v = openVoice();
    v->enableDropHeader(0);
    ASSERT_TRUE(v->fill(constant(100, 1, 0, 0).get()));
    // With dropping disabled the forced write is refused, even though three blocks are free.
    EXPECT_EQ(v->forceWrite(constant(100, 2, 0, 0).get()), -1);
    v->enableDropHeader(1);
    for (int i = 0; i < TestBlockVoice::kBlocks - 1; ++i) ASSERT_TRUE(v->fill(constant(100, 3, 0, 0).get()));
    EXPECT_EQ(v->freeBlocks(), 0);
    // The queue is full here, so the oldest block makes room and the count stays at four.
    EXPECT_EQ(v->forceWrite(constant(100, 4, 0, 0).get()), 0);
    EXPECT_EQ(v->queuedBlocks(), TestBlockVoice::kBlocks);
    EXPECT_EQ(samplesOf(v->pull(100)).front(), 3); // the block of 1 is gone
    v->drainBlocks(nullptr);
    EXPECT_EQ(v->forceWrite(constant(100, 5, 0, 0).get()), -1); // nothing queued
}

// Key 53 is the number of samples in a frame. A change throws out the queued audio, since the old
// blocks have the wrong size: 256 mono s16 samples need 512 bytes, not 200. Zero is refused and
// leaves the voice as it was.
TEST_F(VoiceTest, ResizeMakesBlocksAnew) {
    Light<TestBlockVoice> v = openVoice();
    ASSERT_TRUE(v->fill(constant(100, 1, 0, 0).get()));
    EXPECT_EQ(v->setIntValue(53, 0), -1);
    EXPECT_EQ(v->setIntValue(53, 256), 0);
    EXPECT_EQ(v->getIntValue(53, -1), 256);
    EXPECT_EQ(v->bufferSize(), 512);
    EXPECT_EQ(v->queuedBlocks(), 0);
    EXPECT_EQ(v->queuedSamples(), 0);
    EXPECT_EQ(v->freeBlocks(), TestBlockVoice::kBlocks);
    EXPECT_EQ(v->setIntValue(1058, 0), 0);
    EXPECT_EQ(v->getIntValue(1058, -1), 0);
    EXPECT_EQ(v->getIntValue(1059, -1), 0);
}

TEST(VoiceBufferTest, CarriesOneVoiceReference) {
    Light<FakeOutlet> outlet = Light<FakeOutlet>::makeNew();
    outlet->stream(44100, 2, 1024, AV_SAMPLE_FMT_S16);
    Light<TestBlockVoice> voice = Light<TestBlockVoice>::makeNew(outlet.get());
    ASSERT_EQ(voice->open(), 0);

    AVVoiceBuffer empty;
    EXPECT_EQ(empty.bufType(), 16);
    // Without a voice, key 215 answers -1 and ignores the caller's default of 5, while key 65
    // falls back to the default of 7.
    EXPECT_EQ(empty.getIntValue(215, 5), -1);
    EXPECT_EQ(empty.getIntValue(65, 7), 7);
    // Starts out holding the voice, so finding it empty afterwards shows that a failed getStrong()
    // clears its target.
    Strong<AVVoice> none(voice.get());
    EXPECT_EQ(empty.getStrong(1057, none), -1);
    EXPECT_FALSE(none);

    const int before = voice->refCount();
    {
        AVVoiceBuffer buffer;
        EXPECT_EQ(buffer.setStrong(1057, Strong<AVVoice>(voice.get())), 0);
        // The temporary Strong is gone by now, so the one extra reference is the buffer's own.
        EXPECT_EQ(voice->refCount(), before + 1);
        // 399 is the number that TestBlockVoice passes to its base constructor; the other keys are
        // answered from the voice's stream values.
        EXPECT_EQ(buffer.getIntValue(215, -1), 399);
        EXPECT_EQ(buffer.getIntValue(65, -1), 44100);
        EXPECT_EQ(buffer.getIntValue(54, -1), 2);
        EXPECT_EQ(buffer.getIntValue(53, -1), 1024);
        EXPECT_EQ(buffer.getIntValue(52, -1), AV_SAMPLE_FMT_S16);
        EXPECT_EQ(buffer.getIntValue(145, -1), 0);
        AVVoiceBuffer copy(&buffer);
        EXPECT_EQ(copy.voice(), voice.get());
        EXPECT_EQ(voice->refCount(), before + 2);
        // Copying from a buffer of another type must give an empty one and not misread that buffer
        // as a voice holder.
        AVCtlPack0 other(1);
        AVVoiceBuffer fromOther(&other);
        EXPECT_EQ(fromOther.voice(), nullptr);
    }
    // Both buffers that held the voice ended with the block above, so their two references must be
    // gone.
    EXPECT_EQ(voice->refCount(), before);
}

} // namespace
