// The reader stage without its reader thread: cache sizing, buffering
// thresholds and watermarks, the packet path into the queues, load progress,
// the end-of-input decision and the control input.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/zvm/AVParameter.h"
#include "tests/core/LogCapture.h"
#include "tests/demux/FormaterTestSupport.h"

namespace {

using namespace zvtest::fmt;

constexpr int kWrapper = 800;

// A packet as the demuxer hands it out: type 3 with the keys the formater
// reads; given back to the counting pool.
class FakePacket : public AVBuffer {
public:
    FakePacket(int slot, int64_t pts, int flags, int64_t duration, int codec = 27) : AVBuffer(kBufferPacket) {
        ints[3] = slot;
        ints[2] = slot;
        ints[5] = codec;
        ints[75] = flags;
        int64s[67] = pts;
        int64s[68] = pts;
        int64s[76] = duration;
        int64s[77] = 1000 + pts;
        allocData(100);
        setSize(100);
    }
    int getIntValue(int key, int def) const override {
        const auto it = ints.find(valueKey(key));
        return it == ints.end() ? def : it->second;
    }
    int setIntValue(int key, int value) override {
        ints[valueKey(key)] = value;
        return 0;
    }
    unsigned long long getInt64Value(int key, unsigned long long def) const override {
        const auto it = int64s.find(valueKey(key));
        return it == int64s.end() ? def : static_cast<unsigned long long>(it->second);
    }
    std::map<int, int> ints;
    std::map<int, int64_t> int64s;
};

class CountingPool : public AVRecycle {
public:
    int recycle(AVBuffer* buffer) override {
        ++recycled;
        delete buffer;
        return 0;
    }
    std::atomic<int> recycled{0};
};

// A demuxer as the reader stage sees it: scripted byte position (162) and
// stack sizes (156); a stream-parameter request renews the codec id.
class FakeDemuxer : public AVSource {
public:
    FakeDemuxer() : AVSource(0, 10, 402, nullptr) {}
    unsigned long long getInt64Value(int key, unsigned long long def) const override {
        const auto it = int64s.find(valueKey(key));
        return it == int64s.end() ? def : static_cast<unsigned long long>(it->second);
    }
    int getIntValue(int key, int def) const override {
        const auto it = ints.find(valueKey(key) | (key & 0xf0000));
        return it == ints.end() ? def : it->second;
    }
    int read(AVBuffer*& buffer, int) override {
        if (!buffer) return -1;
        ++parameterReads;
        buffer->setIntValue(5, renewedCodec);
        return 0;
    }
    int write(AVBuffer* control) override {
        writtenCodes.push_back(control->getIntValue(98, -1));
        return 0;
    }
    std::map<int, long long> int64s;
    std::map<int, int> ints;
    int renewedCodec = 173;
    int parameterReads = 0;
    std::vector<int> writtenCodes;
};

VideoParameter* videoWith(AVIntPair rate, int64_t durationMs, AVIntPair timeBase = {0, 0}) {
    auto* p = new VideoParameter();
    p->setValue(39, &rate, sizeof(rate));
    p->setValue(41, &timeBase, sizeof(timeBase));
    p->setInt64Value(51, static_cast<unsigned long long>(durationMs));
    return p;
}

AudioParameter* audioWith(int sampleRate, int64_t durationMs, AVIntPair timeBase = {0, 0}) {
    auto* p = new AudioParameter();
    p->setIntValue(65, sampleRate);
    p->setValue(41, &timeBase, sizeof(timeBase));
    p->setInt64Value(51, static_cast<unsigned long long>(durationMs));
    return p;
}

class FormaterUnitTest : public ::testing::Test {
protected:
    void SetUp() override { make(); }
    void TearDown() override { formater = Light<TestFormater>(); }

    void make() {
        host.panel->setPtr(909, 1); // a player holder: the link above takes the reports
        formater = Light<TestFormater>();
        formater = Light<TestFormater>::makeNew(402, 1, kWrapper, &host, host.panel, nullptr);
        formater->setHandler(handler);
    }
    int queued(int slot) { return formater->mStreamQueues[slot].count(); }
    void push(int slot, AVBuffer* buffer) { formater->mStreamQueues[slot].enqueue_l(buffer); }
    std::vector<Pulled> drainQueue(int slot) {
        std::vector<Pulled> out;
        while (AVBuffer* b = formater->mStreamQueues[slot].dequeue_l(0x7fff)) {
            out.push_back(describe(b));
            b->giveBack();
        }
        return out;
    }
    std::vector<int> percents() {
        std::vector<int> out;
        for (const Posted& p : looper->of(kMsgIsNotify)) {
            if (p.code == 3) out.push_back(p.parameter);
        }
        return out;
    }

    FormaterLink link;
    // Counted: with the fast-stop flag of the default configuration a started
    // formater holds a reference to its parent.
    Light<FormaterHost> hostRef = Light<FormaterHost>::makeNew();
    FormaterHost& host = *hostRef;
    RefPtr<RecordingLooper> looper = RefPtr<RecordingLooper>::makeNew();
    RefPtr<AVHandler> handler = RefPtr<AVHandler>::makeNew(RefPtr<AVLooper2>(looper));
    Light<TestFormater> formater;
};

// ---- cache sizing ----

TEST_F(FormaterUnitTest, StreamCacheFiguresFollowRateDurationAndSlot) {
    struct Case {
        const char* name;
        bool audio;
        AVIntPair rate;
        int sampleRate;
        int64_t durationMs;
        int key529;
        int secondOfFrames;
        int packets;
        int maxSeconds;
    };
    const Case cases[] = {
        {"29.97 fps", false, {30000, 1001}, 0, 600000, 0, 29, 899, 30},
        {"120 fps counts as 25", false, {120, 1}, 0, 600000, 0, 25, 750, 30},
        {"AAC at 44.1 kHz", true, {0, 0}, 44100, 600000, 0, 43, 1292, 30},
        {"2.5 s stream: at most 3 s", false, {25, 1}, 0, 2500, 0, 25, 75, 3},
        {"no duration, key 529 = 10", false, {25, 1}, 0, 0, 10, 25, 250, 2},
        {"no duration, no key 529", false, {25, 1}, 0, 0, 0, 25, 50, 2},
        {"a slow rate is lifted to 5", false, {2, 1}, 0, 600000, 0, 5, 150, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.panel->set(529, c.key529);
        make();
        const int slot = c.audio ? 1 : 0;
        if (c.audio) {
            formater->giveStream(1, audioWith(c.sampleRate, c.durationMs), 1);
        } else {
            formater->giveStream(0, videoWith(c.rate, c.durationMs), 0);
        }
        formater->mParameter.mMaxCacheSeconds[slot].store(30);
        EXPECT_EQ(formater->updateStreamCache(slot), c.packets);
        EXPECT_EQ(formater->mParameter.mSecondOfFrames[slot].load(), c.secondOfFrames);
        EXPECT_EQ(formater->mParameter.mMaxBuffers[slot].load(), c.packets);
        EXPECT_EQ(formater->mParameter.mMaxCacheSeconds[slot].load(), c.maxSeconds);
        EXPECT_EQ(formater->getIntValue(174 | (slot << 16), -1), c.packets); // the demuxer sizes its pool by it
        std::lock_guard<std::mutex> lock(link.mMutex);
        EXPECT_EQ(link.maxCache[slot], c.maxSeconds);
    }
}

TEST_F(FormaterUnitTest, HostCacheSecondsComeFromTheTraitElseTheLoadControl) {
    RefPtr<FixedCacheTrait> trait = RefPtr<FixedCacheTrait>::makeNew(8);
    host.panel->traits->setTrait(AVCacheSecondsTrait::kTraitType, trait);
    make(); // the trait is taken at construction
    formater->giveStream(0, videoWith({25, 1}, 600000), 0);
    EXPECT_EQ(formater->updateStreamCache(0), 200);
    EXPECT_EQ(formater->mParameter.mMaxCacheSeconds[0].load(), 8);
    EXPECT_EQ(trait->asked, std::vector<int>{0});

    host.panel->traits->setTrait(AVCacheSecondsTrait::kTraitType, RefPtr<ondrix::zvplayer::TraitObject>());
    FixedLoadControl control(6);
    host.panel->setPtr(368, reinterpret_cast<long>(static_cast<LoadControlInterface*>(&control)));
    make();
    formater->giveStream(1, audioWith(48000, 600000), 1);
    formater->updateStreamCache(1);
    EXPECT_EQ(formater->mParameter.mMaxCacheSeconds[1].load(), 6);
    EXPECT_EQ(control.tracks, std::vector<int>{2}); // track = slot + 1
    EXPECT_EQ(control.extra, 0);
    host.panel->setPtr(368, 0);
}

TEST_F(FormaterUnitTest, CacheSecondsFromDurationOrTheUserCache) {
    struct Case {
        const char* name;
        int durationMs;
        int userCacheMs;
        int key160; // 0: not set (the player answers -1)
        int stage;
        int slot;
    };
    const Case cases[] = {
        {"15 s", 15000, 0, 0, 30, 2},       {"45 s", 45000, 0, 0, 30, 5},
        {"90 s", 90000, 0, 0, 30, 30},      {"no duration", 0, 0, 0, 30, 30},
        {"user 8 s", 15000, 8000, 0, 7, 7}, {"key 160 = 2", 90000, 0, 2, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.panel->set(160, c.key160 != 0 ? c.key160 : -1);
        make();
        formater->mParameter.mDuration.store(c.durationMs);
        formater->mUserCacheMilliSeconds.store(c.userCacheMs);
        formater->settingCacheSeconds(formater->mParameter);
        EXPECT_EQ(formater->mMaxCacheSeconds.load(), c.stage);
        for (int slot = 0; slot < 3; ++slot) EXPECT_EQ(formater->mParameter.mMaxCacheSeconds[slot].load(), c.slot);
        EXPECT_EQ(formater->mBufferingEndSeconds.load(), 2);
    }
}

TEST_F(FormaterUnitTest, MillisecondModeBufferingEndAndItsCeiling) {
    host.panel->set(829, 1);
    host.panel->set(25155, 7000);
    host.panel->set(25157, 4000);
    make();
    formater->settingCacheSeconds(formater->mParameter);
    EXPECT_EQ(formater->mMaxBufferingEndMilliSeconds.load(), 4000);
    EXPECT_EQ(formater->mBufferingEndMilliSeconds.load(), 4000); // lowered to the ceiling
}

// ---- buffering thresholds and the watermark ----

class FormaterWatermarkTest : public FormaterUnitTest {
protected:
    void SetUp() override {
        host.panel->set(829, 1);
        make();
        formater->giveStream(0, videoWith({25, 1}, 600000, {1, 1000}), 0);
        formater->mMaxCacheSeconds.store(30);
        formater->mMaxBufferingEndMilliSeconds.store(5000);
    }
};

TEST_F(FormaterWatermarkTest, TheEndRisesByHalfWhenTheBufferReachesIt) {
    struct Case {
        const char* name;
        int end;
        int64_t buffered;
        bool buffering;
        int expected;
    };
    const Case cases[] = {
        {"reached: raised by half", 2000, 2100, false, 3000},
        {"below 1000: lifted first", 800, 900, false, 1500},
        {"not reached", 2000, 1900, false, 2000},
        {"while buffering: unchanged", 2000, 2100, true, 2000},
        {"near the ceiling", 4000, 4100, false, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        formater->mBufferingEndMilliSeconds.store(c.end);
        formater->mParameter.mCachedDuration[0].store(c.buffered);
        if (c.buffering) formater->updateBuffering(true);
        formater->updateBufferingEndWatermark(true);
        EXPECT_EQ(formater->mBufferingEndMilliSeconds.load(), c.expected);
        if (c.buffering) {
            formater->updateBuffering(false); // leaving buffering moves the watermark at once
            EXPECT_EQ(formater->mBufferingEndMilliSeconds.load(), 3000);
        }
    }
}

TEST_F(FormaterWatermarkTest, BufferEndBeyondTheRemainingMediaIsRefused) {
    zvtest::LogCapture capture(zvtest::LogCapture::kOutputOn);
    formater->mBufferingEndMilliSeconds.store(2000);
    formater->mParameter.mDuration.store(10000);
    host.panel->clock->timestamp = 7000; // 3000 ms left: at most 1000
    EXPECT_EQ(formater->changeBufferEndSeconds(1500), 0);
    EXPECT_EQ(formater->mBufferingEndMilliSeconds.load(), 2000);
    bool warned = false;
    for (const std::string& line : capture.take()) {
        warned = warned || line.find("buffer end sconds is to large.max:3000 or min:1500") != std::string::npos;
    }
    EXPECT_TRUE(warned);

    host.panel->clock->timestamp = 0;
    formater->changeBufferEndSeconds(1500);
    EXPECT_EQ(formater->mBufferingEndMilliSeconds.load(), 1500);
    formater->changeBufferEndSeconds(999); // below a second
    EXPECT_EQ(formater->mBufferingEndMilliSeconds.load(), 1500);
}

TEST_F(FormaterUnitTest, SecondModeBufferEndIsBoundByKey286) {
    formater->giveStream(0, videoWith({25, 1}, 600000), 0);
    formater->mBufferingEndSeconds.store(2);
    formater->changeBufferEndSeconds(3);
    EXPECT_EQ(formater->mBufferingEndSeconds.load(), 3);
    formater->changeBufferEndSeconds(5); // the store's default cap is 4
    EXPECT_EQ(formater->mBufferingEndSeconds.load(), 3);
    host.panel->set(286, 6);
    formater->changeBufferEndSeconds(5);
    EXPECT_EQ(formater->mBufferingEndSeconds.load(), 5);
}

TEST_F(FormaterWatermarkTest, BufferEndByCachedDurationOrPacketCount) {
    formater->mParameter.mSecondOfFrames[0].store(25);
    formater->mBufferingEndMilliSeconds.store(2000);
    formater->mParameter.mCachedDuration[0].store(2000);
    EXPECT_EQ(formater->isBufferEnd(0, 7), 0); // no packet queued, but the duration is there
    formater->mParameter.mCachedDuration[0].store(1999);
    EXPECT_EQ(formater->isBufferEnd(0, 7), -1);
    EXPECT_EQ(formater->isBufferEnd(1 << 16, 7), 7); // no audio stream

    host.panel->set(829, 0); // second mode: 25 packets a second for 2 s
    formater->mBufferingEndSeconds.store(2);
    formater->mParameter.mCachedDuration[0].store(60000);
    EXPECT_EQ(formater->isBufferEnd(0, 7), -1);
    for (int i = 0; i < 50; ++i) push(0, new AVCtlPack0(99));
    EXPECT_EQ(formater->isBufferEnd(0, 7), 0);
}

TEST_F(FormaterUnitTest, BufferedLengthByTimeBaseOrFrameRate) {
    formater->giveStream(0, videoWith({25, 1}, 600000, {1, 1000}), 0);
    auto* audio = audioWith(48000, 600000); // no time base
    const AVIntPair rate{1, 40};
    audio->setValue(39, &rate, sizeof(rate));
    formater->giveStream(1, audio, 1);
    formater->mParameter.mCachedDuration[0].store(1234);
    EXPECT_EQ(formater->getStreamBufferLen(0, 0xffff), 1234u);
    EXPECT_EQ(formater->getStreamBufferLen(1, 0xffff), 0u); // empty queue
    push(1, new AVCtlPack0(99));
    push(1, new AVCtlPack0(99));
    EXPECT_EQ(formater->getStreamBufferLen(1, 0xffff), 80u); // 2 x 40 / 1
    EXPECT_EQ(formater->getStreamBufferLen(2, 0xffff), 0xffffu); // no stream: the mode
    host.panel->config->setIntValue(42174, 1);
    EXPECT_EQ(formater->getStreamBufferLen(2, 0xffff), 0u);
    EXPECT_EQ(formater->getStreamBufferLen(2, 5), 5u);
    // The smallest length; a zero so far is replaced by the next value.
    EXPECT_EQ(formater->getMinBufferDuration(0xffff), 80u);
    formater->mParameter.mCachedDuration[0].store(0);
    EXPECT_EQ(formater->getMinBufferDuration(0xffff), 80u);
    formater->mParameter.mCachedDuration[0].store(50);
    EXPECT_EQ(formater->getMinBufferDuration(0xffff), 50u);
}

// ---- read-ahead ----

TEST_F(FormaterUnitTest, PausedReaderWaitsWhenEnoughIsBuffered) {
    formater->giveStream(0, videoWith({25, 1}, 600000, {1, 1000}), 0);
    formater->mParameter.mCachedDuration[0].store(200);
    struct Case {
        const char* name;
        int playerState;
        int key25186; // 0: not set
        int expected;
    };
    const Case cases[] = {
        {"paused, limit 100 (key 50 is too small)", 4, 50, 4},
        {"paused, limit 1000", 4, 1000, 0},
        {"prepared, limit 150", 2, 150, 4},
        {"playing", 3, 50, 0},
        {"stopped", 6, 50, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.setState(c.playerState);
        host.panel->set(25186, c.key25186);
        EXPECT_EQ(formater->testContinueRead(), c.expected);
    }
    host.setState(3);
}

// ---- the packet path ----

class FormaterPacketTest : public FormaterUnitTest {
protected:
    void SetUp() override {
        make();
        auto* video = videoWith({25, 1}, 600000, {1, 1000});
        video->setInt64Value(76, 40);
        video->setIntValue(5, 27);
        auto* audio = audioWith(44100, 600000, {1, 1000});
        audio->setInt64Value(76, 23);
        audio->setIntValue(5, 27);
        formater->giveStream(0, video, 0);
        formater->giveStream(1, audio, 1);
        formater->mSerial.store(5);
        formater->mInfo->serial = 5;
        pool = Light<CountingPool>::makeNew();
    }
    FakePacket* packet(int slot, int64_t pts, int flags, int64_t duration = 40, int codec = 27) {
        auto* p = new FakePacket(slot, pts, flags, duration, codec);
        p->setRecycle(pool.get());
        return p;
    }
    Light<CountingPool> pool;
};

TEST_F(FormaterPacketTest, PacketsBeforeTheSeekTargetAreDroppedOrDecodedHidden) {
    struct Case {
        const char* name;
        int slot;
        int64_t pts;
        int flags;
        int key837;
        bool dropped;
        int serial;
        int hint;
        bool targetCleared;
    };
    const Case cases[] = {
        {"audio ending before the target", 1, 900, 1, 0, true, 0, 0, false},
        {"audio pre-roll with 837", 1, 900, 1, 1, false, -2, 3, false},
        {"audio pre-roll too early even with 837", 1, 800, 1, 1, true, 0, 0, false},
        {"audio reaching the target", 1, 980, 1, 0, false, 5, 0, true},
        {"video before the target", 0, 920, 0, 0, false, -2, 3, false},
        {"video key frame before the target", 0, 900, 1, 0, false, -2, 3, false},
        {"video at the target, not a key frame", 0, 1000, 0, 0, false, 5, 0, false},
        {"video key frame at the target", 0, 1000, 1, 0, false, 5, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.panel->set(837, c.key837);
        formater->mInfo->seekTargets[0] = 1000;
        formater->mInfo->seekTargets[1] = 1000;
        const int recycled = pool->recycled;
        EXPECT_EQ(formater->writePacket(*formater->mInfo, packet(c.slot, c.pts, c.flags)), 0);
        if (c.dropped) {
            EXPECT_EQ(pool->recycled, recycled + 1);
            EXPECT_EQ(queued(c.slot), 0);
        } else {
            const std::vector<Pulled> q = drainQueue(c.slot);
            ASSERT_EQ(q.size(), 1u);
            EXPECT_EQ(q[0].serial, c.serial);
            EXPECT_EQ(q[0].hint, c.hint);
        }
        EXPECT_EQ(formater->mInfo->seekTargets[c.slot] == -1, c.targetCleared);
    }
}

TEST_F(FormaterPacketTest, CachedFiguresRiseOnQueueingAndFallOnDecoderReads) {
    formater->setState(3);
    formater->writePacket(*formater->mInfo, packet(0, 0, 1, 40));
    formater->writePacket(*formater->mInfo, packet(0, 40, 0, 0)); // no duration: the stream's 40
    formater->writePacket(*formater->mInfo, packet(1, 0, 1, 23));
    EXPECT_EQ(formater->mParameter.mCachedDuration[0].load(), 80);
    EXPECT_EQ(formater->mParameter.mCachedBytes[0].load(), 200);
    EXPECT_EQ(formater->mParameter.mCachedDuration[1].load(), 23);
    EXPECT_EQ(formater->mParameter.mTotalDuration[0].load(), 80);
    EXPECT_EQ(formater->mWrittenPackets[0].load(), 2);
    EXPECT_EQ(formater->mParameter.mLoadedSize.load(), 300);

    // A packet of an older serial (read after a newer seek) changes nothing.
    auto* old = packet(0, 80, 0, 40);
    formater->mInfo->serial = 4;
    formater->writePacket(*formater->mInfo, old);
    formater->mInfo->serial = 5;
    EXPECT_EQ(formater->mParameter.mCachedDuration[0].load(), 80);

    for (int i = 0; i < 3; ++i) {
        AVBuffer* b = nullptr;
        ASSERT_EQ(formater->read(b, 0x7fff), 0);
        b->giveBack();
    }
    AVBuffer* b = nullptr;
    ASSERT_EQ(formater->read(b, (1 << 16) | 0x7fff), 0);
    b->giveBack();
    EXPECT_EQ(formater->mParameter.mCachedDuration[0].load(), 0);
    EXPECT_EQ(formater->mParameter.mCachedBytes[0].load(), 0);
    EXPECT_EQ(formater->mParameter.mCachedDuration[1].load(), 0);
    EXPECT_EQ(formater->mParameter.mPlayedSize[0].load(), 200); // the old serial's packet is not played
    std::lock_guard<std::mutex> lock(link.mMutex);
    EXPECT_GT(link.curCacheReports, 0);
}

TEST_F(FormaterPacketTest, AChangedCodecIsPrecededByItsNewParameters) {
    Light<FakeDemuxer> demuxer = Light<FakeDemuxer>::makeNew();
    Light<AVSource> installed(demuxer.get());
    formater->setDemuxerRefactor(installed);
    formater->writePacket(*formater->mInfo, packet(0, 0, 1, 40, 27));
    formater->writePacket(*formater->mInfo, packet(0, 40, 1, 40, 173));
    host.panel->config->setIntValue(42511, 1);
    auto* forced = packet(0, 80, 1, 40, 173);
    forced->ints[81] = 12; // new extradata at this packet
    formater->writePacket(*formater->mInfo, forced);

    std::vector<Pulled> q;
    std::vector<int> forceFlags;
    while (AVBuffer* b = formater->mStreamQueues[0].dequeue_l(0x7fff)) {
        q.push_back(describe(b));
        forceFlags.push_back(b->getIntValue(1179, 0));
        b->giveBack();
    }
    ASSERT_EQ(q.size(), 5u);
    EXPECT_EQ(q[0].type, kBufferPacket);
    EXPECT_EQ(q[1].code, 14);
    EXPECT_EQ(forceFlags[1], 0);
    EXPECT_EQ(q[2].type, kBufferPacket);
    EXPECT_EQ(q[3].code, 14);
    EXPECT_EQ(forceFlags[3], 1);
    EXPECT_EQ(q[4].type, kBufferPacket);
    EXPECT_EQ(demuxer->parameterReads, 2);
    EXPECT_EQ(formater->mParameter.mStreams[0]->getIntValue(5, -1), 173);
}

TEST_F(FormaterPacketTest, ASinglePictureIsFollowedByItsEndOfStream) {
    formater->mParameter.mStreamFrames[0].store(1);
    formater->writePacket(*formater->mInfo, packet(0, 0, 1));
    const std::vector<Pulled> q = drainQueue(0);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].type, kBufferPacket);
    EXPECT_TRUE(q[1].isEof());
    EXPECT_EQ(q[1].endCode, 0);
    EXPECT_EQ(q[1].serial, 5);
    EXPECT_EQ(q[1].slot, 0);
    EXPECT_EQ(drainQueue(1).size(), 0u);
}

TEST_F(FormaterPacketTest, PacketsOfAnAbsentSlotAreGivenBack) {
    formater->mParameter.mHasStream[1].store(0);
    formater->writePacket(*formater->mInfo, packet(1, 0, 1));
    formater->writePacket(*formater->mInfo, packet(2, 0, 1));
    EXPECT_EQ(pool->recycled, 2);
    EXPECT_EQ(queued(1) + queued(2), 0);
}

// ---- load progress ----

TEST_F(FormaterUnitTest, BytePercentStepsByWholePercentsAndEndsOnce) {
    // The real demuxer answers -22 for the position (its I/O refuses the
    // query), so a double stands in for it.
    Light<FakeDemuxer> demuxer = Light<FakeDemuxer>::makeNew();
    Light<AVSource> installed(demuxer.get());
    formater->setDemuxerRefactor(installed);
    formater->mParameter.mFileSize.store(1000000);
    formater->mParameter.mOnePercentSize.store(10000);
    for (long long position : {10000LL, 10001LL, 15000LL, 20002LL, 999999LL, 1000000LL, 1000000LL, 1200000LL}) {
        demuxer->int64s[162] = position;
        formater->updatePercent(false);
    }
    EXPECT_EQ(percents(), (std::vector<int>{1, 2, 99, 100}));
    EXPECT_EQ(formater->mParameter.mLoadPosition.load(), 1200000);

    demuxer->int64s[162] = -22;
    make();
    formater->setDemuxerRefactor(installed);
    formater->mParameter.mFileSize.store(1000000);
    formater->mParameter.mOnePercentSize.store(10000);
    const size_t before = percents().size();
    formater->updatePercent(false);
    EXPECT_EQ(percents().size(), before);
}

TEST_F(FormaterUnitTest, TimePercentFromPlayedAndBufferedTime) {
    host.panel->set(550, 1);
    Light<FakeDemuxer> demuxer = Light<FakeDemuxer>::makeNew();
    Light<AVSource> installed(demuxer.get());
    formater->setDemuxerRefactor(installed);
    formater->giveStream(1, audioWith(44100, 10000, {1, 1000}), 1);
    formater->mParameter.mDuration.store(10000);
    formater->mParameter.mCachedDuration[1].store(1000);
    host.panel->clock->playDuration = 2000;
    formater->updatePercent(false);
    formater->updatePercent(false); // unchanged: not posted again
    host.panel->clock->playDuration = 12000;
    formater->updatePercent(false);
    EXPECT_EQ(percents(), (std::vector<int>{30, 100}));
}

// ---- end of input ----

TEST_F(FormaterUnitTest, LoopDecisionCountsPlays) {
    formater->giveStream(0, videoWith({25, 1}, 2000), 0);
    formater->setState(3);
    host.panel->set(250, 1);
    struct Case {
        const char* name;
        int count;
        int looped;
        int key325;
        int result;
        int loopedAfter;
    };
    const Case cases[] = {
        {"count 2, first end", 2, 0, 0, AVFormater::kEndRestart, 1},
        {"count 2, second end", 2, 1, 0, 0, 1},
        {"endless", 0, 7, 0, AVFormater::kEndRestart, 8},
        {"endless, key 325 keeps the count", 0, 7, 1, AVFormater::kEndRestart, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.panel->set(343, c.count);
        host.panel->set(344, c.looped);
        host.panel->set(325, c.key325);
        formater->mInfo->open_type = 0;
        EXPECT_EQ(formater->testEnd(*formater->mInfo), c.result);
        EXPECT_EQ(host.panel->get(344, -1), c.loopedAfter);
        const std::vector<Pulled> q = drainQueue(0);
        if (c.result == AVFormater::kEndRestart) {
            EXPECT_EQ(formater->mInfo->open_type, 2);
            ASSERT_EQ(q.size(), 1u);
            EXPECT_TRUE(q[0].isEof());
            EXPECT_EQ(q[0].endCode, AVFormater::kEndRestart);
        } else {
            EXPECT_TRUE(q.empty());
        }
    }
    host.panel->set(250, 0);
    EXPECT_EQ(formater->testEnd(*formater->mInfo), 0);
}

TEST_F(FormaterUnitTest, PlayEndNeedsAnEndOfStreamAtTheTailOfEveryQueue) {
    formater->giveStream(0, videoWith({25, 1}, 2000), 0);
    formater->giveStream(1, audioWith(44100, 2000), 1);
    AVBuffer* found[3] = {nullptr, nullptr, nullptr};
    formater->writeEofBuffer(formater->mParameter, 0, 0, 0);
    EXPECT_TRUE(formater->isPlayEnd(found)); // the audio queue is empty
    formater->writeEofBuffer(formater->mParameter, 0, 0, 1);
    EXPECT_FALSE(formater->isPlayEnd(found));
    EXPECT_NE(found[0], nullptr);
    EXPECT_NE(found[1], nullptr);
    push(1, new AVCtlPack0(12));
    EXPECT_TRUE(formater->isPlayEnd(found));
}

// ---- control input ----

TEST_F(FormaterUnitTest, StreamMessagesAndHeldBuffers) {
    formater->giveStream(0, videoWith({25, 1}, 2000), 0);
    formater->giveStream(1, audioWith(44100, 2000), 1);
    AVMsgPack disable(13, 800, 402, 0, 0); // slot 0 (key 104) goes
    EXPECT_EQ(formater->write(&disable), 0);
    EXPECT_EQ(formater->mParameter.mHasStream[0].load(), 0);
    const std::vector<Pulled> audio = drainQueue(1);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_TRUE(audio[0].isEof());
    EXPECT_EQ(audio[0].endCode, -1);
    EXPECT_EQ(audio[0].serial, 0); // the disabled slot's number
    EXPECT_EQ(queued(0), 0);

    AVMsgPack enable(5, 800, 402, 0, 1); // key 103 slot 0, key 104 on
    formater->write(&enable);
    EXPECT_EQ(formater->mParameter.mHasStream[0].load(), 1);
    AVMsgPack outside(5, 800, 402, 9, 1);
    EXPECT_EQ(formater->write(&outside), 0);

    Light<CountingPool> pool = Light<CountingPool>::makeNew();
    auto* first = new AVBuffer(kBufferMediaInfo);
    first->setRecycle(pool.get());
    EXPECT_EQ(formater->write(first), 0);
    auto* second = new AVBuffer(kBufferMediaInfo);
    second->setRecycle(pool.get());
    formater->write(second);
    EXPECT_EQ(pool->recycled, 1); // the first one was replaced
    AVBuffer mouse(kBufferMouse);
    EXPECT_EQ(formater->write(&mouse), 0);
    make(); // the held buffer goes with the formater
    EXPECT_EQ(pool->recycled, 2);
}

TEST_F(FormaterUnitTest, PullsOutsideTheRunningStatesAnswerMinusOne) {
    formater->giveStream(1, audioWith(44100, 2000), 1);
    push(1, new AVCtlPack0(12));
    AVBuffer* b = nullptr;
    EXPECT_EQ(formater->read(b, 1 << 16), -1); // closed
    formater->open();
    EXPECT_EQ(formater->read(b, 1 << 16), -1); // opened
    formater->setState(7);
    ASSERT_EQ(formater->read(b, 1 << 16), 0); // ended: what is queued still comes
    b->giveBack();
    // Ended and empty: the wait until a packet becomes no wait at all.
    EXPECT_EQ(formater->read(b, 1 << 16), -1);
    EXPECT_EQ(formater->read(b, 0), -1);
    EXPECT_EQ(formater->read(b, 3 << 16), -1); // not a slot
}

TEST_F(FormaterUnitTest, DisplaySizeFollowsRotationAndAspectRatio) {
    struct Case {
        const char* name;
        int rotation;
        AVIntPair aspect;
        int width, height;
    };
    const Case cases[] = {
        {"plain", 0, {0, 0}, 320, 240},          {"rotated", 90, {0, 0}, 240, 320},
        {"wide pixels", 0, {2, 1}, 320, 120},    {"square pixels", 0, {1, 1}, 320, 240},
        {"invalid ratio", 0, {-1, 2}, 320, 240}, {"rotated wide", 270, {2, 1}, 240, 160},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* video = videoWith({25, 1}, 2000);
        video->setIntValue(15, 320);
        video->setIntValue(16, 240);
        video->setIntValue(35, c.rotation);
        video->setValue(241, &c.aspect, sizeof(c.aspect));
        formater->giveStream(0, video, 0);
        formater->setDisplaySize(formater->mParameter, -1, -1);
        EXPECT_EQ(video->getIntValue(21, -1), c.width);
        EXPECT_EQ(video->getIntValue(22, -1), c.height);
        const std::vector<Posted> sizes = looper->of(kMsgIsVideoSizeChange);
        ASSERT_FALSE(sizes.empty());
        EXPECT_EQ(sizes.back().parameter, c.width + c.height * 65536);
        EXPECT_EQ(sizes.back().code, 6);
    }
    auto* empty = videoWith({25, 1}, 2000); // no size: nothing to divide
    AVIntPair wide{2, 1};
    empty->setValue(241, &wide, sizeof(wide));
    formater->giveStream(0, empty, 0);
    formater->setDisplaySize(formater->mParameter, -1, -1);
    EXPECT_EQ(empty->getIntValue(22, -1), 0);
    const size_t posted = looper->of(kMsgIsVideoSizeChange).size();
    formater->setDisplaySize(formater->mParameter, 0, 0); // unchanged size
    EXPECT_EQ(looper->of(kMsgIsVideoSizeChange).size(), posted);
}

TEST_F(FormaterUnitTest, ParameterSetsAreNotifiedAsHexadecimalTextOnce) {
    std::string bytes(511, '\x01');
    bytes[0] = '\xab';
    EXPECT_EQ(formater->setValue(551, bytes.data(), 512), -1);
    EXPECT_EQ(formater->setValue(551, bytes.data(), 0), -1);
    EXPECT_EQ(formater->setValue(551, bytes.data(), 511), 0);
    formater->notifyVideoCodecParameterSetReceived();
    formater->notifyVideoCodecParameterSetReceived();
    const std::vector<Posted> notes = looper->of(kMsgIsNotify);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].code, 33);
    EXPECT_EQ(notes[0].target, 800);
    EXPECT_EQ(notes[0].source, 402);
    ASSERT_EQ(notes[0].text.size(), 1022u);
    EXPECT_EQ(notes[0].text.substr(0, 4), "AB01");
}

} // namespace

// ---- seeking ----

TEST_F(FormaterUnitTest, SeekEndThresholdIsASixtiethOfTheDurationWithinTwoToFourSeconds) {
    const struct {
        int duration, seekTime, option555;
        bool end;
    } cases[] = {
        {600000, 596001, 0, true},   // ten minutes: threshold 4000
        {600000, 596000, 0, false},  // exactly 4000 before the end
        {600000, 600000, 0, true},
        {60000, 58001, 0, true},     // one minute: threshold raised to 2000
        {60000, 58000, 0, false},
        {60000, 59999, 1, false},    // option 555 not 0: never the end
        {60000, 59999, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.duration << " " << c.seekTime << " " << c.option555);
        host.panel->set(555, c.option555);
        formater->mParameter.mDuration.store(c.duration);
        EXPECT_EQ(formater->isSeekEnd(c.seekTime), c.end);
    }
}

TEST_F(FormaterUnitTest, ANewSerialWithoutATargetCompletesAtOnceWithMinusOne) {
    AVFormaterInfo info;
    info.serial = 3;
    formater->mSerial.store(4);
    formater->mSeekTime.store(-1);
    EXPECT_EQ(formater->testSeek(info), 0);
    EXPECT_EQ(info.serial, 4);
    EXPECT_EQ(info.prevSerial, 3);
    const std::vector<Posted> done = looper->of(kMsgIsBufferSeekComplete);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].code, -1);
    EXPECT_EQ(done[0].parameter, -1);
}
