// The reader stage without its reader thread: cache sizing, buffering
// thresholds and watermarks, the packet path into the queues, load progress,
// the end-of-input decision and the control input.

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/utils/AVTime.h"
#include "core/zvm/AVParameter.h"
#include "tests/core/LogCapture.h"
#include "tests/demux/FormaterTestSupport.h"

namespace {

using namespace zvtest::fmt;

// The formater is built with this number and puts it on its notifications as their target; the
// hexadecimal text test compares that target with a literal 800. The AVMsgPack messages further
// down carry the literal too, so a new value has to go into all of them.
constexpr int kWrapper = 800;

// A packet as the demuxer hands it out: type 3 with the keys the formater
// reads; given back to the counting pool.
class FakePacket : public AVBuffer {
public:
    // The slot is stored under keys 3 and 2 and the pts under 67 and 68, so the two times of a
    // fake packet agree. The payload has a fixed size of 100 bytes, which is what the byte figures
    // in the tests count: two queued video packets are 200 cached bytes, and one audio packet more
    // makes a loaded size of 300. No recycler is set here; the fixture's packet() adds it.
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
    // A key without an entry answers the caller's default, so leaving a key out of the map is how
    // a test hands over a packet that lacks a value. The constructor and the tests write to the
    // maps directly and must use keys in the form valueKey returns, or the entry is not found
    // here.
    int getIntValue(int key, int def) const override {
        const auto it = ints.find(valueKey(key));
        return it == ints.end() ? def : it->second;
    }
    int setIntValue(int key, int value) override {
        ints[valueKey(key)] = value;
        return 0;
    }
    // Values are kept signed and cast on the way out, so a negative time comes back unchanged once
    // the reader casts it to a signed type again.
    unsigned long long getInt64Value(int key, unsigned long long def) const override {
        const auto it = int64s.find(valueKey(key));
        return it == int64s.end() ? def : static_cast<unsigned long long>(it->second);
    }
    // Zero stands for no pointer. The seek tests store a 1 under key 80 to mark a packet that has
    // side data; the value is a flag there and must not be dereferenced.
    long getPtrValue(int key) const override {
        const auto it = ptrs.find(valueKey(key));
        return it == ptrs.end() ? 0 : it->second;
    }
    std::map<int, int> ints;
    std::map<int, int64_t> int64s;
    std::map<int, long> ptrs;
};

// Counts each buffer that comes back and then deletes it, so a packet must not be touched after
// giveBack and its contents have to be copied out before. The counter is how the tests tell a
// packet that was dropped from one that is still queued.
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
    // The slot bits 16 to 19 are put back after valueKey, so an entry belongs to one slot. An
    // entry under 156 answers the plain key 156, while 156 | (1 << 16) finds nothing and gets the
    // caller's default.
    int getIntValue(int key, int def) const override {
        const auto it = ints.find(valueKey(key) | (key & 0xf0000));
        return it == ints.end() ? def : it->second;
    }
    // A buffer passed in is a request to renew stream parameters: its codec (key 5) is overwritten
    // with renewedCodec and the request is counted. A null buffer would be a request for the next
    // packet, which this double does not have, hence -1. RefreshFailingDemuxer turns both answers
    // round.
    int read(AVBuffer*& buffer, int) override {
        if (!buffer) return -1;
        ++parameterReads;
        buffer->setIntValue(5, renewedCodec);
        return 0;
    }
    // Just the control's code (key 98) is kept, in the order of arrival. That is enough to see
    // whether the formater told the demuxer something and how often.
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

// Builds stream parameters with the frame rate under key 39, the time base under 41 and the
// duration in milliseconds under 51. The default time base {0, 0} stands for none and sends the
// formater to its frame rate calculations. The tests hand the result to giveStream and do not
// delete it; some go on using the raw pointer to read back what the formater stored there.
VideoParameter* videoWith(AVIntPair rate, int64_t durationMs, AVIntPair timeBase = {0, 0}) {
    auto* p = new VideoParameter();
    p->setValue(39, &rate, sizeof(rate));
    p->setValue(41, &timeBase, sizeof(timeBase));
    p->setInt64Value(51, static_cast<unsigned long long>(durationMs));
    return p;
}

// There is no frame rate here, just the sample rate under key 65, so packets a second have to come
// from the samples in a frame. Tests that need an audio packet rate set key 39 themselves before
// giveStream.
AudioParameter* audioWith(int sampleRate, int64_t durationMs, AVIntPair timeBase = {0, 0}) {
    auto* p = new AudioParameter();
    p->setIntValue(65, sampleRate);
    p->setValue(41, &timeBase, sizeof(timeBase));
    p->setInt64Value(51, static_cast<unsigned long long>(durationMs));
    return p;
}

// Holds one formater with its host, link and message looper. The queues and figures are reached
// directly, and each stage step is called by the test itself, so a step's effects can be checked
// as soon as it returns.
class FormaterUnitTest : public ::testing::Test {
protected:
    void SetUp() override { make(); }
    // Lets the formater go while the host, the looper and the handler it was given are still
    // there; the fixture's members are destroyed after TearDown.
    void TearDown() override { formater = Light<TestFormater>(); }

    // Options are set on the host's panel first and make() called afterwards, because part of them
    // is taken at construction. The former formater is released before its successor is built, so
    // buffers it held go back at this point. The new one has no streams and no demuxer, so both
    // must be given again. The panel and the looper are left alone: options and posted messages of
    // earlier rounds remain.
    void make() {
        host.panel->setPtr(909, 1); // a player holder: the link above takes the reports
        formater = Light<TestFormater>();
        formater = Light<TestFormater>::makeNew(402, 1, kWrapper, &host, host.panel, nullptr);
        formater->setHandler(handler);
    }
    // Counts every queued buffer, markers and controls as well as packets; a queue that holds
    // nothing but a flush marker answers 1.
    int queued(int slot) { return formater->mStreamQueues[slot].count(); }
    // Puts a buffer straight into the queue, past writePacket. No serial is stamped and the cached
    // figures are not raised, so a test that depends on them stores them by hand, as fill() does.
    void push(int slot, AVBuffer* buffer) { formater->mStreamQueues[slot].enqueue_l(buffer); }
    // Each buffer is described before it is given back, because giving back a pooled packet
    // deletes it. The cached figures are left as they were, so they can still be compared after
    // the queue has been emptied.
    std::vector<Pulled> drainQueue(int slot) {
        std::vector<Pulled> out;
        while (AVBuffer* b = formater->mStreamQueues[slot].dequeue_l(0x7fff)) {
            out.push_back(describe(b));
            b->giveBack();
        }
        return out;
    }
    // Picks the load percentages (code 3) out of the notifications. The looper outlives make(), so
    // the list also has the percentages of earlier formaters in the same test.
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
    // Bound to the object hostRef owns, so hostRef has to be declared, and with that initialised,
    // before it.
    FormaterHost& host = *hostRef;
    RefPtr<RecordingLooper> looper = RefPtr<RecordingLooper>::makeNew();
    // Built on looper, which therefore has to come first. A formater is given its handler in
    // make(); whoever replaces the looper must replace the handler too, and before make(), as
    // FormaterSeekTest does.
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
    // The packet count comes from the unrounded rate: 30000 / 1001 is 29.97, times 30 s is 899.1
    // and gives 899, where the whole 29 frames would give 870. For audio 44100 / 1024 times 30 is
    // 1291.99 and gives 1292. The clamped rows multiply the replaced rate: 120 fps gives 25 * 30 =
    // 750 and 2 fps gives 5 * 30 = 150. With no duration the packets cover key 529's 10 s or else
    // 2 s, while the seconds are 2 in both rows.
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
        // Stored after giveStream and before the update, so each row starts from the same 30 s
        // limit. What is left of it afterwards is the last column: 3 s for the 2.5 s stream and 2
        // s where the duration is unknown.
        formater->mParameter.mMaxCacheSeconds[slot].store(30);
        EXPECT_EQ(formater->updateStreamCache(slot), c.packets);
        EXPECT_EQ(formater->mParameter.mSecondOfFrames[slot].load(), c.secondOfFrames);
        EXPECT_EQ(formater->mParameter.mMaxBuffers[slot].load(), c.packets);
        EXPECT_EQ(formater->mParameter.mMaxCacheSeconds[slot].load(), c.maxSeconds);
        EXPECT_EQ(formater->getIntValue(174 | (slot << 16), -1), c.packets); // the demuxer sizes its pool by it
        // Taken after the last formater call of the round and dropped at its end, so the test does
        // not call into the formater while it holds the link's mutex.
        std::lock_guard<std::mutex> lock(link.mMutex);
        EXPECT_EQ(link.maxCache[slot], c.maxSeconds);
    }
}

// First the trait answers 8 s, which at 25 packets a second makes 200 packets. Then the trait is
// taken away and the load control answers 6 s for the audio stream. Both doubles record what they
// were asked, so the test also fixes the argument: the trait gets the slot, the load control the
// track.
TEST_F(FormaterUnitTest, HostCacheSecondsComeFromTheTraitElseTheLoadControl) {
    RefPtr<FixedCacheTrait> trait = RefPtr<FixedCacheTrait>::makeNew(8);
    host.panel->traits->setTrait(AVCacheSecondsTrait::kTraitType, trait);
    make(); // the trait is taken at construction
    formater->giveStream(0, videoWith({25, 1}, 600000), 0);
    EXPECT_EQ(formater->updateStreamCache(0), 200);
    EXPECT_EQ(formater->mParameter.mMaxCacheSeconds[0].load(), 8);
    EXPECT_EQ(trait->asked, std::vector<int>{0});

    // An empty trait object clears the entry. It has to go before the next make(), since the trait
    // has precedence and would otherwise answer for audio as well.
    host.panel->traits->setTrait(AVCacheSecondsTrait::kTraitType, RefPtr<ondrix::zvplayer::TraitObject>());
    FixedLoadControl control(6);
    // The address is converted to the interface type before it becomes a number. Whoever casts the
    // number back gets an interface pointer, and the address of the derived object need not be the
    // same one.
    host.panel->setPtr(368, reinterpret_cast<long>(static_cast<LoadControlInterface*>(&control)));
    make();
    formater->giveStream(1, audioWith(48000, 600000), 1);
    formater->updateStreamCache(1);
    EXPECT_EQ(formater->mParameter.mMaxCacheSeconds[1].load(), 6);
    EXPECT_EQ(control.tracks, std::vector<int>{2}); // track = slot + 1
    EXPECT_EQ(control.extra, 0);
    // The load control lives on this test's stack, while the formater and the panel live on until
    // after the body. The pointer is cleared so that nothing can reach the control once it is
    // gone.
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
    // Below a minute the rows fit the whole tens of seconds plus one: 15 s gives 1 + 1 = 2, 45 s
    // gives 4 + 1 = 5 and 59.999 s gives 5 + 1 = 6. From 60 s on, or with no duration, the slots
    // keep 30. A user cache of 8000 ms comes out as 7 s, one less than asked for, and like key 160
    // it sets the stage's own limit together with the slots'.
    const Case cases[] = {
        {"15 s", 15000, 0, 0, 30, 2},       {"45 s", 45000, 0, 0, 30, 5},
        {"90 s", 90000, 0, 0, 30, 30},      {"no duration", 0, 0, 0, 30, 30},
        {"19.999 s", 19999, 0, 0, 30, 2},   {"20 s", 20000, 0, 0, 30, 3},
        {"59.999 s", 59999, 0, 0, 30, 6},   {"60 s", 60000, 0, 0, 30, 30},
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

TEST_F(FormaterUnitTest, AStreamCacheSmallerThanTwiceTheBufferingEndBecomesTheEnd) {
    // The stream's cache: 30 s for a long stream, 3 s for a 2.5 s one. A
    // buffering end above half of it becomes the whole cache.
    struct Case {
        const char* name;
        bool milliseconds; // option 829
        int64_t durationMs;
        int end;
        int expected;
    };
    // Half of the cache is taken in whole seconds, so 3 s halve to 1 s and not to 1.5 s: an end of
    // 1000 ms stays and 1001 ms already becomes 3000. With 30 s the border lies at 15 s in the
    // same way, and 15001 ms becomes 30000.
    const Case cases[] = {
        {"ms, 30 s: half", true, 600000, 15000, 15000},    {"ms, 30 s: above half", true, 600000, 15001, 30000},
        {"ms, 3 s: half is 1 s", true, 2500, 1000, 1000},  {"ms, 3 s: above it", true, 2500, 1001, 3000},
        {"s, 30 s: half", false, 600000, 15, 15},          {"s, 30 s: above half", false, 600000, 16, 30},
        {"s, 3 s: half is 1 s", false, 2500, 1, 1},        {"s, 3 s: above it", false, 2500, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.panel->set(829, c.milliseconds ? 1 : 0);
        make();
        formater->giveStream(0, videoWith({25, 1}, c.durationMs), 0);
        formater->mParameter.mMaxCacheSeconds[0].store(30);
        if (c.milliseconds) {
            formater->mBufferingEndMilliSeconds.store(c.end);
            // In millisecond mode two ends are kept, the normal one and the one for a direct
            // buffering end. Both start from the same value here, because both have to be raised
            // together.
            formater->mDirectlyBufferingEndTimeMilliSeconds.store(c.end);
        } else {
            formater->mBufferingEndSeconds.store(c.end);
        }
        const int packets = formater->settingStreamCache(0);
        // The queue may hold twice the packets of the cache: 25 a second for 30 s are 750 packets
        // and a maximum of 1500, for 3 s they are 75 and 150.
        EXPECT_EQ(formater->mStreamQueues[0].maximum(), 2 * packets);
        if (c.milliseconds) {
            EXPECT_EQ(formater->mBufferingEndMilliSeconds.load(), c.expected);
            EXPECT_EQ(formater->mDirectlyBufferingEndTimeMilliSeconds.load(), c.expected);
        } else {
            EXPECT_EQ(formater->mBufferingEndSeconds.load(), c.expected);
        }
    }
    host.panel->set(829, 0);
}

// Key 25155 asks for an end of 7000 ms and 25157 limits it to 4000, so the smaller one has to win.
// The options are on the panel before make(), as millisecond mode and its figures may be read from
// construction on.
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
    // Takes the place of the base SetUp and does not call it, so the formater is built once, with
    // millisecond mode already on. The tests start from a 25 fps video whose time base is a
    // millisecond, a cache of 30 s and a ceiling of 5000 ms for the buffering end.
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
    // Traced: 2000 + 1000 = 3000. An end of 800 is lifted to 1000 first, and 1000 + 500 = 1500.
    // 4000 would become 6000 and is cut to the fixture's ceiling of 5000. At 1900 of 2000 the end
    // is not reached and stays.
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
        // The rows share one formater. The buffering state entered here has to be left again
        // further down, or the next row would be judged as still buffering.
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
    // A refused change also returns 0, so the result says nothing about it. The kept end of 2000
    // and the logged line are what show the refusal.
    EXPECT_EQ(formater->changeBufferEndSeconds(1500), 0);
    EXPECT_EQ(formater->mBufferingEndMilliSeconds.load(), 2000);
    bool warned = false;
    for (const std::string& line : capture.take()) {
        // The text is compared letter for letter with the formater's log line, spelling included.
        // A change of the message there has to be repeated here.
        warned = warned || line.find("buffer end sconds is to large.max:3000 or min:1500") != std::string::npos;
    }
    EXPECT_TRUE(warned);

    // With the clock back at 0 there are 10000 ms left, and the same 1500 that was refused above
    // is taken. That shows the remaining media, and not the value itself, was the reason.
    host.panel->clock->timestamp = 0;
    formater->changeBufferEndSeconds(1500);
    EXPECT_EQ(formater->mBufferingEndMilliSeconds.load(), 1500);
    formater->changeBufferEndSeconds(999); // below a second
    EXPECT_EQ(formater->mBufferingEndMilliSeconds.load(), 1500);
}

TEST_F(FormaterWatermarkTest, MillisecondBufferEndStaysTwoSecondsBelowTheCacheCap) {
    // The cap: the formater's cache (30 s), or the smallest stream cache
    // below it less 2 s, in ms; an end is taken up to 2 s below the cap.
    struct Case {
        int streamCacheSeconds;
        int end;
        bool taken;
    };
    // Traced: a stream cache of 6 s gives a cap of 4 s, so 2000 is the last end taken; 29 s gives
    // 27 s and 25000. A stream cache of 30 s is not below the formater's own 30 s, so the cap is
    // the full 30 and 28000 still fits. With 31 s the formater's 30 s decide again.
    const Case cases[] = {{6, 2000, true}, {6, 2001, false}, {29, 25000, true}, {29, 25001, false},
                          {30, 28000, true}, {30, 28001, false}, {31, 28000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.streamCacheSeconds << " s, end " << c.end);
        // The fixture's ceiling of 5000 ms would cut ends such as 25000 before the cache cap is
        // looked at, so it is switched off for these rows.
        formater->mMaxBufferingEndMilliSeconds.store(0); // no ceiling
        formater->mParameter.mMaxCacheSeconds[0].store(c.streamCacheSeconds);
        formater->mBufferingEndMilliSeconds.store(1000);
        formater->changeBufferEndSeconds(c.end);
        EXPECT_EQ(formater->mBufferingEndMilliSeconds.load(), c.taken ? c.end : 1000);
    }
}

// The decoder reports how many samples a frame has, or that the video rate may have changed. From
// that the formater works out new packet counts, resizes its queue and tells the demuxer with a
// control of code 7. The test counts these controls, so the order of its steps matters: each count
// includes the ones before.
TEST_F(FormaterUnitTest, FrameInfoOfTheDecodersResizesTheStreamCaches) {
    Light<FakeDemuxer> demuxer = Light<FakeDemuxer>::makeNew();
    // A second counted reference under the base type, which is what the setter takes. The test
    // keeps the derived one to script answers and read the records.
    Light<AVSource> installed(demuxer.get());
    formater->setDemuxerRefactor(installed);
    formater->giveStream(1, audioWith(48000, 600000), 1);
    AVFmtParameter& p = formater->mParameter;
    // The inputs of the calculation: 3 s for the full mark and 30 s for the maximum. At 46.875
    // packets a second they give 140.6 and 1406.25, so the test expects 140 and 1406, while the
    // packets a second are kept as the whole number 46.
    p.mFullCacheSeconds[1].store(3);
    p.mMaxCacheSeconds[1].store(30);
    p.mMinBuffers[1].store(1);

    // Audio: packets a second are the sample rate over the samples a frame.
    AVCtlPack1 none(7, 53, 0);
    EXPECT_EQ(formater->changeAudioStreamCache(&none), -1);
    EXPECT_TRUE(demuxer->writtenCodes.empty());
    AVCtlPack1 aac(7, 53, 1024); // 46.875 a second
    EXPECT_EQ(formater->changeAudioStreamCache(&aac), 0);
    EXPECT_EQ(p.mSecondOfFrames[1].load(), 46);
    EXPECT_EQ(p.mFullBuffers[1].load(), 140);
    EXPECT_EQ(formater->mStreamQueues[1].maximum(), 1406);
    EXPECT_EQ(demuxer->writtenCodes, std::vector<int>{7});
    demuxer->ints[156] = 1406; // the demuxer already holds as many: not told again
    // The value -1 works as a probe: if the formater set the maximum again it would be 1406. It is
    // still -1 afterwards, so the whole resize was skipped and not just the message to the
    // demuxer.
    formater->mStreamQueues[1].setMaximum(-1);
    EXPECT_EQ(formater->changeAudioStreamCache(&aac), 0);
    EXPECT_EQ(demuxer->writtenCodes.size(), 1u);
    EXPECT_EQ(formater->mStreamQueues[1].maximum(), -1);
    // At 48000 packets a second the count no longer matches the 1406 the demuxer reports, so a
    // second control goes out. The count of 2 in the video part relies on it.
    AVCtlPack1 one(7, 53, 1); // one sample a frame: 48000 a second
    EXPECT_EQ(formater->changeAudioStreamCache(&one), 0);
    EXPECT_EQ(p.mSecondOfFrames[1].load(), 48000);

    // Video: only a frame rate other than the one the cache was sized for.
    formater->giveStream(0, videoWith({50, 1}, 600000), 0);
    p.mMaxCacheSeconds[0].store(30);
    p.mSecondOfFrames[0].store(50);
    AVCtlPack1 video(7, 2, 0);
    EXPECT_EQ(formater->changeVideoStreamCache(&video), 0);
    EXPECT_EQ(demuxer->writtenCodes.size(), 2u) << "the same rate changes nothing";
    // The cache now counts as sized for 25 a second while the stream says 50. This difference
    // starts the resize: 50 * 30 s gives a maximum of 1500 and the third control.
    p.mSecondOfFrames[0].store(25);
    EXPECT_EQ(formater->changeVideoStreamCache(&video), 0);
    EXPECT_EQ(p.mSecondOfFrames[0].load(), 50);
    EXPECT_EQ(formater->mStreamQueues[0].maximum(), 1500);
    EXPECT_EQ(demuxer->writtenCodes.size(), 3u);
}

TEST_F(FormaterUnitTest, BufferedMillisecondsByFrameRate) {
    formater->giveStream(0, videoWith({30000, 1001}, 600000, {1, 1000}), 0);
    auto* audio = audioWith(48000, 600000);
    const AVIntPair none{0, 0};
    audio->setValue(39, &none, sizeof(none));
    formater->giveStream(1, audio, 1);
    // An empty queue of a stream with a known rate is 0 ms. The default 7 is kept for the case in
    // which no length can be worked out, as for the audio stream without a rate below.
    EXPECT_EQ(formater->getInt64Value(484, 7), 0u);
    // Plain controls serve as filling. The length goes by the number of queued buffers, so three
    // of them at 30000 / 1001 fps are 3 * 1001 / 30 = 100.1 ms, reported as 100.
    for (int i = 0; i < 3; ++i) push(0, new AVCtlPack0(99));
    EXPECT_EQ(formater->getInt64Value(484, 7), 100u); // 3 x 33.4 ms, whatever the time base
    push(1, new AVCtlPack0(99));
    EXPECT_EQ(formater->getInt64Value(486, 7), 7u) << "no frame rate";
    audio = audioWith(48000, 600000);
    const AVIntPair fifty{50, 1};
    audio->setValue(39, &fifty, sizeof(fifty));
    formater->giveStream(1, audio, 1);
    EXPECT_EQ(formater->getInt64Value(486, 7), 20u);
}

TEST_F(FormaterUnitTest, SecondModeBufferEndIsBoundByKey286) {
    formater->giveStream(0, videoWith({25, 1}, 600000), 0);
    formater->mBufferingEndSeconds.store(2);
    formater->changeBufferEndSeconds(3);
    EXPECT_EQ(formater->mBufferingEndSeconds.load(), 3);
    formater->changeBufferEndSeconds(5); // the store's default cap is 4
    EXPECT_EQ(formater->mBufferingEndSeconds.load(), 3);
    // Raises the cap from 4 to 6 for the rest of the test. The refusal of 4 s near the end of the
    // medium therefore comes from the remaining time and not from this key.
    host.panel->set(286, 6);
    formater->changeBufferEndSeconds(5);
    EXPECT_EQ(formater->mBufferingEndSeconds.load(), 5);

    // Near the end the cap is the remaining media in whole seconds: 3500 ms
    // left allow 3 s, not 4 (nor 3500).
    formater->mParameter.mDuration.store(10000);
    host.panel->clock->timestamp = 6500;
    formater->changeBufferEndSeconds(4);
    EXPECT_EQ(formater->mBufferingEndSeconds.load(), 5);
    formater->changeBufferEndSeconds(3);
    EXPECT_EQ(formater->mBufferingEndSeconds.load(), 3);
    host.panel->clock->timestamp = 0;
}

TEST_F(FormaterWatermarkTest, BufferEndByCachedDurationOrPacketCount) {
    formater->mParameter.mSecondOfFrames[0].store(25);
    formater->mBufferingEndMilliSeconds.store(2000);
    formater->mParameter.mCachedDuration[0].store(2000);
    // The slot travels in the upper half of the argument and the second argument is the default.
    // The answer is 0 for enough buffered, -1 for not yet and the default for a stream that is not
    // there.
    EXPECT_EQ(formater->isBufferEnd(0, 7), 0); // no packet queued, but the duration is there
    formater->mParameter.mCachedDuration[0].store(1999);
    EXPECT_EQ(formater->isBufferEnd(0, 7), -1);
    EXPECT_EQ(formater->isBufferEnd(1 << 16, 7), 7); // no audio stream

    host.panel->set(829, 0); // second mode: 25 packets a second for 2 s
    formater->mBufferingEndSeconds.store(2);
    // A whole minute of cached time must not count in second mode. With an empty queue the answer
    // stays -1 until 25 * 2 = 50 packets are queued.
    formater->mParameter.mCachedDuration[0].store(60000);
    EXPECT_EQ(formater->isBufferEnd(0, 7), -1);
    for (int i = 0; i < 50; ++i) push(0, new AVCtlPack0(99));
    EXPECT_EQ(formater->isBufferEnd(0, 7), 0);

    // Millisecond mode short of the duration: the same 50 packets decide,
    // 25 a second for the end in ms.
    host.panel->set(829, 1);
    formater->mParameter.mCachedDuration[0].store(1000);
    // 2040 ms at 25 packets a second need 51 packets, one more than the 50 queued above; 2000 ms
    // need exactly 50. The cached duration of 1000 is below both ends, so it cannot decide.
    formater->mBufferingEndMilliSeconds.store(2040); // 51 packets
    EXPECT_EQ(formater->isBufferEnd(0, 7), -1);
    formater->mBufferingEndMilliSeconds.store(2000); // 50 packets
    EXPECT_EQ(formater->isBufferEnd(0, 7), 0);
}

TEST_F(FormaterUnitTest, BufferedLengthByTimeBaseOrFrameRate) {
    formater->giveStream(0, videoWith({25, 1}, 600000, {1, 1000}), 0);
    auto* audio = audioWith(48000, 600000); // no time base
    // The length of a stream without a time base is its queued packets times the second number
    // over the first. {1, 40} therefore makes each packet 40 ms long, and two of them 80.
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
    // With this configuration an absent stream answers 0 for the mode 0xffff, while another mode
    // such as 5 is still handed back as it came.
    host.panel->config->setIntValue(42174, 1);
    EXPECT_EQ(formater->getStreamBufferLen(2, 0xffff), 0u);
    EXPECT_EQ(formater->getStreamBufferLen(2, 5), 5u);
    // The smallest length; a zero so far is replaced by the next value.
    EXPECT_EQ(formater->getMinBufferDuration(0xffff), 80u);
    // Slot 0 now reads 0. In the search for the minimum a zero counts as nothing found yet, so
    // audio's 80 replaces it; at 50 video is the smallest again.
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
        int mode = 0;    // option 371
        int gate = 0;    // option 917
        int written = 0; // video packets written
        int buffered = 200;
    };
    // The result 4 means the reader waited, 0 that it reads on. Key 25186 is the limit in
    // milliseconds, with 100 as its lower bound: asked for 50, a paused reader with 200 ms
    // buffered waits, as 200 reaches 100. The limit counts as reached on equality, so 200 waits
    // and 201 does not. In modes 1 and 2 sixteen written video packets are enough without the
    // time, unless option 917 asks for both.
    const Case cases[] = {
        {"paused, limit 100 (key 50 is too small)", 4, 50, 4},
        {"paused, limit 1000", 4, 1000, 0},
        {"prepared, limit 150", 2, 150, 4},
        {"playing", 3, 50, 0},
        {"stopped", 6, 50, 0},
        {"paused, limit 200: as much as is buffered", 4, 200, 4},
        {"paused, limit 201", 4, 201, 0},
        {"mode 1: 16 video packets written are enough", 4, 1000, 4, 1, 0, 16},
        {"mode 2: 16 video packets written are enough", 4, 1000, 4, 2, 0, 16},
        {"mode 1: 15 are not", 4, 1000, 0, 1, 0, 15},
        {"mode 3: packets do not count", 4, 1000, 0, 3, 0, 16},
        {"mode 1 with the gate: the buffered time must reach the limit too", 4, 1000, 0, 1, 1, 16},
        {"mode 1, playing", 3, 1000, 0, 1, 0, 16},
        {"paused, limit 100, as much buffered", 4, 100, 4, 0, 0, 0, 100},
        {"paused, limit 101, 1 ms short of it", 4, 101, 0, 0, 0, 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This is the state of the player above and not that of the formater. The panel and the
        // counters keep their values from row to row, so each row sets them all, the unused ones
        // to 0.
        host.setState(c.playerState);
        host.panel->set(25186, c.key25186);
        host.panel->set(371, c.mode);
        host.panel->set(917, c.gate);
        formater->mWrittenPackets[0].store(c.written);
        formater->mParameter.mCachedDuration[0].store(c.buffered);
        EXPECT_EQ(formater->testContinueRead(), c.expected);
    }
    host.setState(3);
}

// ---- the packet path ----

class FormaterPacketTest : public FormaterUnitTest {
protected:
    // Stream and packets share codec 27, so a default packet is no codec change. Key 76 holds the
    // duration used for packets that bring none, 40 ms for video and 23 ms for audio. The time
    // base of a millisecond lets pts be read as milliseconds. Serial 5 is set both on the stage
    // and in the reader's info; where the two differ, packets count as outdated.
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
        // SetUp may run again within a test. make() has released the former formater by now, so
        // whatever that one still held met its own pool before the pool is replaced.
        pool = Light<CountingPool>::makeNew();
    }
    // The duration is 40 ms unless given, for audio packets too, and the codec matches the
    // fixture's streams. The packet belongs to whoever it is handed to; the pool counts it when it
    // comes back.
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
    // The end of a packet, pts plus 40, is held against the target of 1000. Audio from 900 ends at
    // 940 and is dropped; with 837 it is kept for pre-roll, but 800 ends at 840 and is still too
    // early. 980 ends at 1020, so it is played and clears the target. Video is not dropped: before
    // the target it gets serial -2 and hint 3, to be decoded without being shown. A video target
    // is cleared by a key frame, not by another frame at the same time.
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
        // A row that reaches its target clears it, so both are set anew for each row.
        formater->mInfo->seekTargets[0] = 1000;
        formater->mInfo->seekTargets[1] = 1000;
        // The pool is shared by all rows, so what counts is the difference to this starting value.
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
    // Reads are answered with -1 unless the stage is started or has ended, so the state is set
    // before the decoder reads below.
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
    // The packet is written as if read under serial 4 while the stage is already at 5. It still
    // goes into the queue, which is why video needs three reads below, but the cached figures
    // leave it out.
    formater->mInfo->serial = 4;
    formater->writePacket(*formater->mInfo, old);
    formater->mInfo->serial = 5;
    EXPECT_EQ(formater->mParameter.mCachedDuration[0].load(), 80);

    // Reads the two counted video packets and the outdated one. If the outdated packet were
    // subtracted on reading, the cached duration would end at -40 and not at 0.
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

// The first packet matches the stream's codec 27 and passes alone. The second brings 173: a
// parameter control (code 14) is queued ahead of it and the stream itself is updated. The third
// has no codec change any more; its new extradata under key 81 forces the control, which then
// carries the flag 1179. That makes five buffers and two requests to the demuxer.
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
    // Emptied by hand and not by drainQueue, because key 1179 has to be read from the buffer
    // before it is given back.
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
    // A stream known to have a single frame is complete with its first packet. The end of stream
    // follows at once, with the packet's serial, and goes to this slot alone; the audio queue
    // stays empty.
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
    // Slot 1 is taken away and slot 2 was never given. Neither has a reader that would return the
    // packets, so they have to go straight back to the pool.
    formater->mParameter.mHasStream[1].store(0);
    formater->writePacket(*formater->mInfo, packet(1, 0, 1));
    formater->writePacket(*formater->mInfo, packet(2, 0, 1));
    EXPECT_EQ(pool->recycled, 2);
    EXPECT_EQ(queued(1) + queued(2), 0);
}

TEST_F(FormaterPacketTest, LazyStartBeginsAtTheFirstVideoKeyFrame) {
    // Target 10 s; the reader may start up to the inaccuracy rate before it.
    struct Case {
        const char* name;
        int rate;
        int slot;
        int flags;
        int64_t pts;
        bool starts;
        int64_t start;
    };
    // With rate 500 the earliest start is 10000 - 500 = 9500. The key frame at 9200 is older, so
    // the start is 9500; 9800 and 10400 are later and become the start themselves. Without a rate
    // the key frame's own time is taken, however early. Audio and frames that are not key frames
    // leave the lazy start open.
    const Case cases[] = {
        {"key frame 800 ms early, rate 500", 500, 0, 1, 9200, true, 9500},
        {"key frame 800 ms early, no rate", 0, 0, 1, 9200, true, 9200},
        {"key frame within the rate", 500, 0, 1, 9800, true, 9800},
        {"key frame after the target", 500, 0, 1, 10400, true, 10400},
        {"not a key frame", 500, 0, 0, 9200, false, 0},
        {"an audio packet", 500, 1, 1, 9200, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        formater->mInaccurateSeekRate = c.rate;
        formater->mInfo->isLazySeekTime = 1;
        formater->mInfo->seekTargets[0] = 10000;
        formater->mInfo->seekTargets[1] = 10000;
        EXPECT_EQ(formater->writePacket(*formater->mInfo, packet(c.slot, c.pts, c.flags)), 0);
        // Both queues are emptied in every row, before the branch, so that nothing is left over
        // for the next one.
        const std::vector<Pulled> video = drainQueue(0);
        drainQueue(1);
        if (!c.starts) {
            EXPECT_EQ(formater->mInfo->isLazySeekTime, 1);
            EXPECT_EQ(formater->mInfo->seekTargets[0], 10000);
            EXPECT_EQ(formater->mInfo->seekTargets[1], 10000);
            for (const Pulled& p : video) EXPECT_NE(p.code, 24);
            continue;
        }
        EXPECT_EQ(formater->mInfo->isLazySeekTime, 0);
        // The start-time control goes ahead of the key frame; every present
        // slot now waits for the new start.
        ASSERT_EQ(video.size(), 2u);
        EXPECT_EQ(video[0].code, 24);
        EXPECT_EQ(video[0].start, c.start);
        EXPECT_EQ(video[1].pts, c.pts);
        // A key frame that ends before the start is decoded hidden: 9200 + 40 = 9240 is below
        // 9500, which gives -2. In the row without a rate the start is 9200 itself and the same
        // frame plays with serial 5.
        EXPECT_EQ(video[1].serial, c.pts + 40 < c.start ? -2 : 5);
        const int64_t left = c.pts + 40 < c.start ? c.start : -1; // a key frame that reaches the start ends the wait
        EXPECT_EQ(formater->mInfo->seekTargets[0], left);
        // No audio packet has come yet, so audio goes on waiting, now for the new start and not
        // for the 10000 it was given.
        EXPECT_EQ(formater->mInfo->seekTargets[1], c.start);
    }
}

// After radio mode ends, the audio of the serial that played on is read once
// more with the video: those packets are dropped until another serial comes
// (or an end of stream is written).
TEST_F(FormaterPacketTest, LeavingRadioModeDropsTheRereadAudioOfItsSerial) {
    formater->mRadioDropSerial.store(5);
    EXPECT_EQ(formater->writePacket(*formater->mInfo, packet(1, 0, 1, 23)), 0);
    EXPECT_EQ(formater->writePacket(*formater->mInfo, packet(1, 23, 1, 23)), 0);
    EXPECT_EQ(pool->recycled, 2);
    EXPECT_EQ(queued(1), 0);
    EXPECT_EQ(formater->mParameter.mCachedDuration[1].load(), 0);
    // Video is not touched.
    EXPECT_EQ(formater->writePacket(*formater->mInfo, packet(0, 0, 1)), 0);
    EXPECT_EQ(queued(0), 1);
    EXPECT_EQ(formater->mRadioDropSerial.load(), 5);
    // A packet of another serial ends the drop for good.
    formater->mInfo->serial = 6;
    EXPECT_EQ(formater->writePacket(*formater->mInfo, packet(1, 5000, 1, 23)), 0);
    EXPECT_EQ(formater->mRadioDropSerial.load(), -2);
    // Back to the serial that was dropped before. The packet at 46 is queued this time, which
    // shows that a drop once ended does not come back; the 2 queued are this one and the packet at
    // 5000.
    formater->mInfo->serial = 5;
    EXPECT_EQ(formater->writePacket(*formater->mInfo, packet(1, 46, 1, 23)), 0);
    EXPECT_EQ(queued(1), 2);
    EXPECT_EQ(pool->recycled, 2);
    // An end of stream ends it too.
    formater->mRadioDropSerial.store(5);
    formater->writeEofBuffer(formater->mParameter, 5, 0, 1);
    EXPECT_EQ(formater->mRadioDropSerial.load(), -2);
}

// A demuxer whose packets change the codec and which cannot renew the
// stream parameter.
class RefreshFailingDemuxer : public FakeDemuxer {
public:
    explicit RefreshFailingDemuxer(CountingPool* pool) : mPool(pool) {}
    // A non-null buffer is the request for new parameters, which fails with -5. With a null buffer
    // a new video packet comes out whose codec 173 differs from the stream's 27, so a single
    // receive step runs into the failing request by itself.
    int read(AVBuffer*& buffer, int wait) override {
        if (buffer) {
            ++parameterReads;
            return -5;
        }
        (void)wait;
        auto* p = new FakePacket(0, 0, 1, 40, 173);
        p->setRecycle(mPool);
        buffer = p;
        return 0;
    }

private:
    CountingPool* mPool;
};

// The failed refresh is the step's result; the packet was queued behind the
// parameters all the same and belongs to the queue, not to the pool.
TEST_F(FormaterPacketTest, AFailedParameterRefreshEndsTheStepButKeepsThePacket) {
    Light<RefreshFailingDemuxer> demuxer = Light<RefreshFailingDemuxer>::makeNew(pool.get());
    Light<AVSource> installed(demuxer.get());
    formater->setDemuxerRefactor(installed);
    EXPECT_EQ(formater->recive(*formater->mInfo), -5);
    EXPECT_EQ(demuxer->parameterReads, 1);
    EXPECT_EQ(pool->recycled, 0);
    // Both buffers are there although the step reported -5: the parameter control first, then the
    // packet it belongs to. A caller must not give the packet back on this error, or it would go
    // back twice.
    const std::vector<Pulled> video = drainQueue(0);
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].code, 14);
    EXPECT_EQ(video[1].type, kBufferPacket);
    EXPECT_EQ(pool->recycled, 1); // given back once, by its reader
}

// ---- read-ahead: the cache ceiling and the receive rhythm ----

// Long enough to tell a wait from none: a wait that must happen, and one
// that must not (a call that took it would take 20 s).
constexpr int kWaitMs = 300;
constexpr int kNoWaitMs = 20000;

// Uses the steady clock, so a change of the system time cannot distort the result. The result is
// cut to whole milliseconds, and the callers allow 10 ms less than the wait they expect.
int64_t elapsedMs(const std::function<void()>& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(FormaterPacketTest, TheCacheCeilingHoldsTheReaderBackOnlyWhenReached) {
    struct Case {
        const char* name;
        int key25250;
        int ceiling[2]; // seconds per slot
        int64_t buffered[2];
        int result;
    };
    // The larger ceiling of the two slots counts for both, and the stream with less buffered has
    // to reach it. 1999 and 2500 fall short of 2 s although slot 0 is past its own 1 s; 2000 and
    // 2500 reach it. In the third row both streams hold 1500, enough for the ceiling of 1 s but
    // not for the 2 s that count.
    const Case cases[] = {
        {"a millisecond below", 1, {1, 2}, {1999, 2500}, 0},
        {"at the ceiling", 1, {1, 2}, {2000, 2500}, 4},
        {"the larger ceiling counts", 1, {2, 1}, {1500, 1500}, 0},
        {"above it, but not asked for", 0, {1, 2}, {5000, 5000}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.panel->set(25250, c.key25250);
        for (int slot = 0; slot < 2; ++slot) {
            formater->mParameter.mMaxCacheSeconds[slot].store(c.ceiling[slot]);
            formater->mParameter.mCachedDuration[slot].store(c.buffered[slot]);
        }
        // Where no wait is expected the sleep is set to 20 s. A wait taken by mistake then misses
        // the time limit by far and cannot be confused with a slow machine.
        formater->mMaxCacheSleepMs = c.result == 4 ? kWaitMs : kNoWaitMs;
        int result = -1;
        const int64_t took = elapsedMs([&] { result = formater->testShouldContinueLoading(); });
        EXPECT_EQ(result, c.result);
        if (c.result == 4) {
            EXPECT_GE(took, kWaitMs - 10);
        } else {
            EXPECT_LT(took, kNoWaitMs / 2);
        }
    }
    // A playing player's reader waits there too; so does a prepared one's
    // that has nothing else to wait for.
    host.panel->set(25250, 1);
    formater->mMaxCacheSleepMs = kWaitMs;
    formater->mParameter.mCachedDuration[0].store(2000);
    formater->mParameter.mCachedDuration[1].store(2000);
    // 3 is the playing and 2 the prepared player. Both hold 2000 ms here, exactly the larger
    // ceiling left by the last row, so the cache ceiling is the one reason to wait.
    for (const int state : {3, 2}) {
        SCOPED_TRACE(state);
        host.setState(state);
        host.panel->set(25186, 5000); // a paused or prepared reader would hold back only at 5 s
        int result = -1;
        EXPECT_GE(elapsedMs([&] { result = formater->testContinueRead(); }), kWaitMs - 10);
        EXPECT_EQ(result, 4);
    }
    host.setState(3);
}

TEST_F(FormaterPacketTest, ReceiveRhythmWaitsWhileEveryStreamHoldsItsThreshold) {
    formater->mRecBufferThreshMs.store(200);
    formater->mParameter.mSecondOfFrames[0].store(25);
    formater->mParameter.mSecondOfFrames[1].store(43);
    struct Case {
        const char* name;
        int64_t cached[2];
        int queuedVideo;
        int videoPerSecond;
        bool waits;
    };
    // The threshold is 200 ms and equality is enough. Video without a cached duration is judged by
    // its packets: at 25 a second 4 of them are 160 ms and too few, 5 are 200 ms and enough. A
    // video stream at 4 packets a second does not make the reader wait, even with 5 queued.
    const Case cases[] = {
        {"both above", {300, 300}, 0, 25, true},
        {"both at the threshold", {200, 200}, 0, 25, true},
        {"audio below", {300, 150}, 0, 25, false},
        {"video counted by packets: too few", {0, 300}, 4, 25, false},
        {"video counted by packets: enough", {0, 300}, 5, 25, true},
        {"video at under five packets a second", {0, 300}, 5, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drainQueue(0);
        for (int i = 0; i < c.queuedVideo; ++i) push(0, packet(0, i * 40, 1));
        formater->mParameter.mCachedDuration[0].store(c.cached[0]);
        formater->mParameter.mCachedDuration[1].store(c.cached[1]);
        formater->mParameter.mSecondOfFrames[0].store(c.videoPerSecond);
        formater->mReceiveBufferSleepMs = c.waits ? kWaitMs : kNoWaitMs;
        // The step answers 0 whether it waited or not, so the elapsed time is the only thing that
        // tells the two apart.
        const int64_t took = elapsedMs([&] { EXPECT_EQ(formater->receiveBufferControl(), 0); });
        if (c.waits) {
            EXPECT_GE(took, kWaitMs - 10);
        } else {
            EXPECT_LT(took, kNoWaitMs / 2);
        }
    }
    drainQueue(0);
}

// With type bit 2, a reader below its threshold still waits while the
// player has played less than the user-exit time of what it buffered.
TEST_F(FormaterPacketTest, ReceiveRhythmHoldsTheStartUntilTheUserExitTime) {
    formater->mRecBufferThreshMs.store(200);
    formater->mReceiveBufferType = 2;
    formater->mUserExitTimeMs = 1000;
    formater->mBufferingEndMilliSeconds.store(500);
    formater->mStartPlayTime.store(100);
    formater->mParameter.mCachedDuration[0].store(300);
    // Audio stays under the threshold of 200 in all rows. The ordinary rule would let the reader
    // go on, so a wait seen here comes from the user-exit rule.
    formater->mParameter.mCachedDuration[1].store(150); // below
    struct Case {
        const char* name;
        int64_t total[2];
        int64_t playDuration;
        bool waits;
        bool exited;
    };
    // Enough has been read once the smaller total reaches the exit time plus the buffering end,
    // 1000 + 500 = 1500; 1400 is too little. Playback began at 100, so 1099 means 999 ms played
    // and still waits, while 1100 is the full second and sets the exit flag. The last row goes
    // back to 500 played and does not wait, because the flag stays set. The rows therefore depend
    // on their order.
    const Case cases[] = {
        {"not enough read yet", {1400, 2000}, 500, false, false},
        {"enough read, played less than the exit time", {1500, 2000}, 1099, true, false},
        {"played the exit time", {1500, 2000}, 1100, false, true},
        {"exited: no more waits", {1500, 2000}, 500, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        formater->mParameter.mTotalDuration[0].store(c.total[0]);
        formater->mParameter.mTotalDuration[1].store(c.total[1]);
        host.panel->clock->playDuration.store(c.playDuration);
        formater->mReceiveBufferSleepMs = c.waits ? kWaitMs : kNoWaitMs;
        const int64_t took = elapsedMs([&] { formater->receiveBufferControl(); });
        if (c.waits) {
            EXPECT_GE(took, kWaitMs - 10);
        } else {
            EXPECT_LT(took, kNoWaitMs / 2);
        }
        EXPECT_EQ(formater->mUserExited.load() != 0, c.exited);
    }
}

// ---- network speed ----

TEST_F(FormaterUnitTest, NetworkSpeedFromTheBytesReadSinceTheLastSample) {
    Light<FakeDemuxer> demuxer = Light<FakeDemuxer>::makeNew();
    Light<AVSource> installed(demuxer.get());
    formater->setDemuxerRefactor(installed);
    constexpr int64_t kUnchanged = -2;
    constexpr int64_t kMax = INT64_MAX;
    struct Case {
        const char* name;
        int interval;        // key 25031
        int64_t before;      // the speed so far
        int64_t startAgo;    // ms since the last sample; -1: never started
        int64_t bytes;       // read so far (key 163)
        int queued;          // key 156
        bool final;
        int64_t speed;       // bytes per second (roughly), kUnchanged, or kMax
    };
    // A sample is the bytes read over the time passed: 1000000 in 20 s are 50000 a second, in 5 s
    // they are 200000. 5 s are below the minimum interval of 10 s and count just for the last
    // sample. An interval of 0 measures once and then keeps the speed it has, 123 here; -1
    // measures nothing. With 2 packets queued the speed is reported as the largest value and not
    // worked out.
    const Case cases[] = {
        {"never started", 1000, 0, -1, 1000000, 5, false, kUnchanged},
        {"switched off", -1, 0, 20000, 1000000, 5, false, kUnchanged},
        {"measured once already", 0, 123, 20000, 1000000, 5, false, kUnchanged},
        {"a sample", 1000, 0, 20000, 1000000, 5, false, 50000},
        {"first sample of a once-only measurement", 0, 0, 20000, 1000000, 5, false, 50000},
        {"too few packets queued", 1000, 0, 20000, 1000000, 2, false, kMax},
        {"nothing read, few queued", 1000, 0, 20000, 0, 2, false, kMax},
        {"nothing read, packets queued", 1000, 0, 20000, -1, 5, false, kUnchanged},
        {"too soon", 1000, 0, 5000, 1000000, 5, false, kUnchanged},
        {"too soon, but the last one", 1000, 0, 5000, 1000000, 5, true, 200000},
        {"too soon, the last one, few queued", 1000, 0, 5000, 1000000, 2, true, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        // make() has dropped the demuxer along with the former formater, and the sample takes both
        // the bytes read and the packets queued from it.
        formater->setDemuxerRefactor(installed);
        demuxer->int64s[163] = c.bytes;
        demuxer->ints[156] = c.queued;
        formater->mNetSpeedInterval.store(c.interval);
        formater->mNetSpeedMinIntervalMs.store(10000);
        formater->mNetSpeedLastBytes.store(0);
        formater->mNetSpeed.store(c.before);
        const int64_t now = com::xq::zvm::utils::AVTime::getSystemTime();
        // A start time of 0 stands for a measurement that was never begun. The other rows are
        // dated back from now, so no test has to sleep for 20 s.
        const int64_t start = c.startAgo < 0 ? 0 : now - c.startAgo;
        formater->mNetSpeedStartTime.store(start);
        formater->testNetSpeed(c.final);
        const auto speed = static_cast<int64_t>(formater->getInt64Value(275, 0));
        if (c.speed == kUnchanged) {
            EXPECT_EQ(speed, c.before);
            // Without a sample the start time stays too, so the waiting time goes on adding up and
            // does not begin again with each call.
            EXPECT_EQ(formater->mNetSpeedStartTime.load(), start);
        } else {
            if (c.speed == kMax) {
                EXPECT_EQ(speed, kMax);
            } else {
                // Some milliseconds pass between setting the start time and taking the sample,
                // which makes the divisor slightly larger; 5 % allows for that.
                EXPECT_NEAR(static_cast<double>(speed), static_cast<double>(c.speed), c.speed * 0.05);
            }
            // A sample is also the beginning of the next one: the time moves up to now and the
            // byte count is remembered, so that the next speed covers just the new bytes.
            EXPECT_GE(formater->mNetSpeedStartTime.load(), now);
            EXPECT_EQ(formater->mNetSpeedLastBytes.load(), c.bytes);
        }
    }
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
    // One percent is 10000 bytes and whole percents are posted when they change. 10001 and 15000
    // are still 1, 20002 is 2, 999999 is 99 and 1000000 is 100. The second 1000000 and the 1200000
    // beyond the file size post nothing more, but the load position follows up to 1200000.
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
    // The looper still holds the percentages of the first formater, so the test compares the count
    // before and after. A negative position must not be turned into a percentage.
    const size_t before = percents().size();
    formater->updatePercent(false);
    EXPECT_EQ(percents().size(), before);
}

TEST_F(FormaterUnitTest, TimePercentFromPlayedAndBufferedTime) {
    // Switches the progress from bytes to time. No byte position is scripted here, so a percentage
    // can come from the clock and the cached duration alone.
    host.panel->set(550, 1);
    Light<FakeDemuxer> demuxer = Light<FakeDemuxer>::makeNew();
    Light<AVSource> installed(demuxer.get());
    formater->setDemuxerRefactor(installed);
    formater->giveStream(1, audioWith(44100, 10000, {1, 1000}), 1);
    formater->mParameter.mDuration.store(10000);
    formater->mParameter.mCachedDuration[1].store(1000);
    // 2000 ms played and 1000 ms buffered out of 10000 are 30 percent. Later 12000 + 1000 would be
    // 130 percent and is reported as 100.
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
    // The count under 343 is the number of plays and 344 the number of restarts so far. With a
    // count of 2 the first end restarts and raises 344 to 1; at the second end both plays are done
    // and the answer is 0. A count of 0 has no limit: 344 goes from 7 to 8, or stays at 7 when key
    // 325 is set.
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
        // A restart leaves 2 here, which tells the next opening what it is for, so each row has to
        // begin at 0.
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
    // The table leaves a count of 0 behind, which would loop without end. With 250 off the answer
    // is 0 all the same, so this switch comes before the count.
    host.panel->set(250, 0);
    EXPECT_EQ(formater->testEnd(*formater->mInfo), 0);
}

TEST_F(FormaterUnitTest, PlayEndNeedsAnEndOfStreamAtTheTailOfEveryQueue) {
    formater->giveStream(0, videoWith({25, 1}, 2000), 0);
    formater->giveStream(1, audioWith(44100, 2000), 1);
    AVBuffer* found[3] = {nullptr, nullptr, nullptr};
    formater->writeEofBuffer(formater->mParameter, 0, 0, 0);
    // The answer is true while a present queue still lacks an end of stream at its tail, and false
    // once each of them has one. At that point the buffers found are handed out through the array.
    // The absent third stream is not waited for.
    EXPECT_TRUE(formater->isPlayEnd(found)); // the audio queue is empty
    formater->writeEofBuffer(formater->mParameter, 0, 0, 1);
    EXPECT_FALSE(formater->isPlayEnd(found));
    EXPECT_NE(found[0], nullptr);
    EXPECT_NE(found[1], nullptr);
    // A control behind the end of stream means the end is no longer the last buffer. What decides
    // is the tail of the queue, not whether an end is somewhere in it.
    push(1, new AVCtlPack0(12));
    EXPECT_TRUE(formater->isPlayEnd(found));
}

// ---- control input ----

TEST_F(FormaterUnitTest, StreamMessagesAndHeldBuffers) {
    formater->giveStream(0, videoWith({25, 1}, 2000), 0);
    formater->giveStream(1, audioWith(44100, 2000), 1);
    // Taking video away leaves the video queue empty and puts an end of stream with code -1 into
    // the audio queue, the stream that remains.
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
    // Slot 9 does not exist. The message is accepted with 0 and must not reach the per-slot
    // arrays, which it would overrun.
    AVMsgPack outside(5, 800, 402, 9, 1);
    EXPECT_EQ(formater->write(&outside), 0);

    // The formater keeps one media info buffer at a time and owns it. Writing a second one gives
    // back the first, and releasing the formater gives back the second, which is why make() is
    // called before this local pool goes.
    Light<CountingPool> pool = Light<CountingPool>::makeNew();
    auto* first = new AVBuffer(kBufferMediaInfo);
    first->setRecycle(pool.get());
    EXPECT_EQ(formater->write(first), 0);
    auto* second = new AVBuffer(kBufferMediaInfo);
    second->setRecycle(pool.get());
    formater->write(second);
    EXPECT_EQ(pool->recycled, 1); // the first one was replaced
    // Lives on the stack and has no recycler. The formater answers 0 and must not hold on to it.
    AVBuffer mouse(kBufferMouse);
    EXPECT_EQ(formater->write(&mouse), 0);
    make(); // the held buffer goes with the formater
    EXPECT_EQ(pool->recycled, 2);
}

TEST_F(FormaterUnitTest, PullsOutsideTheRunningStatesAnswerMinusOne) {
    formater->giveStream(1, audioWith(44100, 2000), 1);
    // A buffer is queued from the beginning, so the -1 of the closed and the opened stage comes
    // from the state and not from an empty queue. In the ended state the same buffer is handed
    // out.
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
    // Rotation by 90 or 270 swaps the sides first, then the height is divided by the pixel ratio:
    // rotated 270 with 2:1 turns 320 x 240 into 240 x 320 and then into 240 x 160. In the other
    // order it would be 120 x 320. An invalid ratio is ignored.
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
        // The last two arguments are the size known so far. With -1 for both, the result differs
        // from it and is posted in every row, even where a size repeats.
        formater->setDisplaySize(formater->mParameter, -1, -1);
        EXPECT_EQ(video->getIntValue(21, -1), c.width);
        EXPECT_EQ(video->getIntValue(22, -1), c.height);
        const std::vector<Posted> sizes = looper->of(kMsgIsVideoSizeChange);
        ASSERT_FALSE(sizes.empty());
        // Both sides travel in one number, the height above the lower 16 bits: 320 x 240 is 320 +
        // 240 * 65536.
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
    // The stream has no size, so the result is 0 x 0 and equals the size passed in; no message may
    // be posted for it.
    formater->setDisplaySize(formater->mParameter, 0, 0); // unchanged size
    EXPECT_EQ(looper->of(kMsgIsVideoSizeChange).size(), posted);
}

TEST_F(FormaterUnitTest, ParameterSetsAreNotifiedAsHexadecimalTextOnce) {
    // 511 bytes are the most that key 551 takes; 512 and 0 are refused. Each byte becomes two
    // upper-case digits, so the text has 1022 characters and begins with AB01. Only the first of
    // the two notify calls posts it.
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
    // A sixtieth of ten minutes is 10000 ms and is cut to 4000; a sixtieth of one minute is 1000
    // and is raised to 2000. The seek time has to be closer to the end than that: with exactly the
    // threshold left it is still an ordinary seek.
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
    // The stage is one serial ahead of the reader's info, which is how a step sees that a new seek
    // was asked for. There is no target time, so the step takes over the serial, remembers the old
    // one and reports completion with -1.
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

namespace {

// A demuxer that records the controls written to it (code and the keys the
// reader stage sends) and answers the keys a test sets; a seek may fail.
class ControlDemuxer : public AVSource {
public:
    struct Control {
        int code;
        int64_t time;   // 113
        int64_t slot;   // 109
        int64_t id;     // 933
        int64_t radio;  // 360
        int inCache;    // 115
    };
    ControlDemuxer() : AVSource(0, 10, 402, nullptr) {}
    // For key 2 the default argument is the index of the stream being asked about, so it serves as
    // the lookup key and not as the answer; an unknown index gives -1.
    int getIntValue(int key, int def) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (valueKey(key) == 2) {
            const auto it = mediaTypes.find(def); // the stream index travels as the default
            return it == mediaTypes.end() ? -1 : it->second;
        }
        const auto it = ints.find(valueKey(key));
        return it == ints.end() ? def : it->second;
    }
    // Every value set is recorded, and the answer for key 933, the choice of an audio track, can
    // be scripted so that a test can refuse it.
    int setIntValue(int key, int value) override {
        std::lock_guard<std::mutex> lock(mMutex);
        setInts.emplace_back(valueKey(key), value);
        return valueKey(key) == 933 ? switchResult : 0;
    }
    int setInt64Value(int key, unsigned long long value) override {
        std::lock_guard<std::mutex> lock(mMutex);
        setInt64s.emplace_back(valueKey(key), static_cast<int64_t>(value));
        return 0;
    }
    long getPtrValue(int key) const override { return valueKey(key) == 521 && trackInfo ? 1 : 0; }
    int write(AVBuffer* control) override {
        const int code = control->getIntValue(98, -1);
        // The answer -9 marks a key the control did not bring. It differs from -1, which the tests
        // expect as a real value, for instance for a switch without a switch point.
        const auto u = [control](int key) {
            return static_cast<int64_t>(control->getInt64Value(key, static_cast<unsigned long long>(-9)));
        };
        std::lock_guard<std::mutex> lock(mMutex);
        controls.push_back({code, u(113), u(109), u(933), u(360), control->getIntValue(115, -9)});
        // Code 1 is a seek and code 2 a switch; their results can be scripted. The control is
        // recorded before the answer, so a refused one is counted as well.
        return code == 1 ? seekResult : code == 2 ? switchWriteResult : 0;
    }
    std::vector<Control> of(int code) const {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<Control> out;
        for (const Control& c : controls) {
            if (c.code == code) out.push_back(c);
        }
        return out;
    }

    std::map<int, int> ints;
    std::map<int, int> mediaTypes;
    bool trackInfo = false;
    int seekResult = 0;
    int switchResult = 0;      // of key 933
    int switchWriteResult = 0; // of a switch control
    // Guards the scripted answers and the records. It is mutable because the const getters have to
    // lock it too.
    mutable std::mutex mMutex;
    std::vector<Control> controls;
    std::vector<std::pair<int, int>> setInts;
    std::vector<std::pair<int, int64_t>> setInt64s;
};

class FormaterSeekTest : public FormaterPacketTest {
protected:
    void SetUp() override {
        // Every case of a table starts over: messages, clock and formater.
        looper = RefPtr<RecordingLooper>::makeNew();
        handler = RefPtr<AVHandler>::makeNew(RefPtr<AVLooper2>(looper));
        host.panel->clock->seekedTo.store(-1);
        host.panel->clock->updatedTo.store(-1);
        // Starts at -2 and not at -1, because -1 is a target that tests expect to be recorded.
        // With -2 a target never written can be told from one that was cleared.
        host.panel->clock->target.store(-2);
        FormaterPacketTest::SetUp();
        demuxer = Light<ControlDemuxer>::makeNew();
        Light<AVSource> d(demuxer.get());
        // The base SetUp has built a new formater without a demuxer. The state comes last: seeks
        // and switches are refused unless the stage is started or has ended.
        formater->setDemuxer(d);
        formater->setState(3);
    }
    // Both streams of the current serial (5) up to `until`: video every
    // 40 ms with a key frame every `keyEvery` ms, audio every 23 ms.
    void fill(int64_t until = 2000, int64_t keyEvery = 1000) {
        // Both counters grow by one duration for each packet and end as the sum of the cached
        // time. Up to 2000 there are 51 video packets, 2040 ms, and 87 audio packets from 0 to
        // 1978, 2001 ms. push() does not raise the figures, so they are stored at the end.
        int64_t video = 0;
        int64_t audio = 0;
        for (int64_t t = 0; t <= until; t += 40, video += 40) push(0, current(packet(0, t, t % keyEvery == 0 ? 1 : 0)));
        for (int64_t t = 0; t <= until; t += 23, audio += 23) push(1, current(packet(1, t, 1, 23)));
        formater->mParameter.mCachedDuration[0].store(video);
        formater->mParameter.mCachedDuration[1].store(audio);
    }
    FakePacket* current(FakePacket* p) {
        // Stamps the fixture's serial by hand. writePacket would do it, but these packets go into
        // the queue past it, and a seek has to recognise them as packets of the current serial.
        p->ints[96] = 5;
        return p;
    }
    int seekTo(int time, int relative, int serial = 6, int mode = 0) {
        // Key 113 is the target, 96 the new serial, 114 the distance relative to the current
        // position and 557 the mode, where 1 asks for a key frame seek. The serial defaults to 6,
        // the one after the fixture's 5. Writing the control just records the request; testSeek
        // carries it out.
        AVCtlPack5 seek(1, 113, time, 96, serial, 114, relative, 556, 0, 557, mode);
        return formater->write(&seek);
    }
    std::vector<Posted> completions() { return looper->of(kMsgIsBufferSeekComplete); }

    Light<ControlDemuxer> demuxer;
};

// ---- seeking ----

TEST_F(FormaterSeekTest, ServedInTheQueuesWhenTheyHoldTheTargetElseThroughTheDemuxer) {
    struct Case {
        const char* name;
        int target;
        int relative;
        int64_t queuedUntil;
        bool sideData;
        bool switching;
        bool inCache;
        // The demuxer is told whether the queues hold the target, not whether they will serve it.
        // A backward seek finds its target there and reports 1, yet is still carried out by the
        // demuxer.
        bool queuesCould() const { return inCache || relative <= 0; }
    };
    const Case cases[] = {
        {"the queues hold the target between two packets", 1500, 500, 2000, false, false, true},
        // 1840 = 46 * 40 = 80 * 23: a video and an audio packet sit on the target.
        {"the queues hold packets exactly at the target", 1840, 500, 2000, false, false, true},
        {"a backward seek never uses the queues", 1500, 0, 2000, false, false, false},
        {"the newest packet 1 ms before the target", 1500, 500, 1460, false, false, false},
        {"side data in the queue", 1500, 500, 2000, true, false, false},
        {"a switch in progress", 1500, 500, 2000, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fill(c.queuedUntil);
        if (c.sideData) {
            // Any packet between the newest buffer and the last flush marker.
            auto* marked = current(packet(0, c.queuedUntil + 40, 0));
            marked->ptrs[80] = 1;
            push(0, marked);
        }
        formater->mSwitching.store(c.switching ? 1 : 0);
        // Filled up to 1460 the last video packet is at 1440. This one at 1499 becomes the newest,
        // so the queue misses the target of 1500 by a single millisecond.
        if (c.queuedUntil == 1460) push(0, current(packet(0, 1499, 0)));
        // The write raises the stage's serial to 6 and interrupts the demuxer at once, before the
        // reader's step. The reader's own serial follows in testSeek, which also clears the seek
        // time.
        ASSERT_EQ(seekTo(c.target, c.relative), 0);
        EXPECT_EQ(formater->mSerial.load(), 6);
        ASSERT_EQ(demuxer->of(28).size(), 1u); // the interrupt, with the answer of the queues
        EXPECT_EQ(demuxer->of(28)[0].inCache, c.queuesCould() ? 1 : 0);
        EXPECT_EQ(formater->testSeek(*formater->mInfo), 0);
        EXPECT_EQ(formater->mInfo->serial, 6);
        EXPECT_EQ(formater->mSeekTime.load(), -1);
        EXPECT_EQ(formater->mSeekInCache.load(), c.inCache ? 1 : 0);
        EXPECT_EQ(demuxer->of(1).size(), c.inCache ? 0u : 1u);
        const std::vector<Posted> done = completions();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].code, 0);
        EXPECT_EQ(done[0].parameter, c.target);

        const std::vector<Pulled> video = drainQueue(0);
        const std::vector<Pulled> audio = drainQueue(1);
        ASSERT_FALSE(video.empty());
        ASSERT_FALSE(audio.empty());
        // The seeked buffers lead; only video tells whether the queues served it.
        EXPECT_EQ(video[0].code, 8);
        EXPECT_EQ(video[0].serial, 6);
        EXPECT_EQ(video[0].seekTime, c.target);
        EXPECT_EQ(video[0].seekInCache, c.inCache ? 1 : 0);
        EXPECT_EQ(audio[0].code, 8);
        EXPECT_EQ(audio[0].seekInCache, -1);
        // The flush marker (code 12) separates what was queued under the old serial from what
        // belongs to the seek. All checks below are made relative to it.
        const auto flush = std::find_if(video.begin(), video.end(), [](const Pulled& p) { return p.code == 12; });
        ASSERT_NE(flush, video.end());
        if (c.inCache) {
            // The first packets at or after the target (video every 40 ms, audio every 23 ms).
            const int64_t videoFrom = (c.target + 39) / 40 * 40;
            // Rounds the target up to the packet grid. For 1500 video starts at 1539 / 40 * 40 =
            // 1520 and audio at 1522 / 23 * 23 = 1518. For 1840 both come out as 1840 itself, as a
            // packet exactly at the target is already served.
            const int64_t audioFrom = (c.target + 22) / 23 * 23;
            // Re-marked in place: the flush marker sits before the key frame at 1000,
            // what follows it is decoded hidden until the target.
            ASSERT_NE(flush + 1, video.end());
            EXPECT_EQ((flush + 1)->pts, 1000);
            EXPECT_EQ((flush + 1)->serial, -2);
            EXPECT_EQ((flush + 1)->hint, 0); // the start point itself
            EXPECT_EQ((flush + 2)->hint, 3); // over 6 before the target: drop level 3
            for (auto it = flush + 1; it != video.end(); ++it) {
                EXPECT_EQ(it->serial, it->pts >= c.target ? 6 : -2) << it->pts;
            }
            EXPECT_EQ((flush - 1)->pts, 960); // older packets keep their old serial
            EXPECT_EQ((flush - 1)->serial, 5);
            const Pulled& lastHidden = *std::find_if(video.rbegin(), video.rend(),
                                                     [](const Pulled& p) { return p.serial == -2; });
            EXPECT_EQ(lastHidden.pts, videoFrom - 40);
            EXPECT_EQ(lastHidden.hint, 0);
            // The level of dropping falls as the target comes closer: 3 for packets far before it,
            // 1 for the fifth before the first served one, at 1320 for the target 1500, and 0 for
            // the last hidden one at 1480.
            const auto fifthBefore = std::find_if(video.begin(), video.end(),
                                                  [&](const Pulled& p) { return p.pts == videoFrom - 5 * 40; });
            ASSERT_NE(fifthBefore, video.end());
            EXPECT_EQ(fifthBefore->hint, 1);
            // The search begins behind the flush marker, because the seeked buffer at the head of
            // the queue already has serial 6.
            const auto firstServed = std::find_if(flush + 1, video.end(), [](const Pulled& p) { return p.serial == 6; });
            ASSERT_NE(firstServed, video.end());
            EXPECT_EQ(firstServed->pts, videoFrom);
            // Only what is served counts: videoFrom to 2000.
            EXPECT_EQ(formater->mParameter.mCachedDuration[0].load(), (2000 - videoFrom + 40) / 40 * 40);

            // Audio starts at the one packet before the target, itself decoded hidden.
            const auto audioFlush =
                std::find_if(audio.begin(), audio.end(), [](const Pulled& p) { return p.code == 12; });
            ASSERT_NE(audioFlush, audio.end());
            ASSERT_NE(audioFlush + 1, audio.end());
            EXPECT_EQ((audioFlush + 1)->pts, audioFrom - 23);
            EXPECT_EQ((audioFlush + 1)->serial, -2);
            EXPECT_EQ((audioFlush - 1)->serial, 5);
            for (auto it = audioFlush + 1; it != audio.end(); ++it) {
                EXPECT_EQ(it->serial, it->pts >= c.target ? 6 : -2) << it->pts;
            }
            ASSERT_NE(audioFlush + 2, audio.end());
            EXPECT_EQ((audioFlush + 2)->pts, audioFrom);
            // Audio queued until 1978: audioFrom to 1978.
            EXPECT_EQ(formater->mParameter.mCachedDuration[1].load(), (1978 - audioFrom + 23) / 23 * 23);

        } else {
            // Closed off at the newest end; the reader hides what comes before the target.
            EXPECT_EQ(flush, video.end() - 1);
            EXPECT_EQ(formater->mInfo->seekTargets[0], c.target);
            EXPECT_EQ(formater->mInfo->seekTargets[1], c.target);
            EXPECT_EQ(formater->mParameter.mCachedDuration[0].load(), 0);
            EXPECT_EQ(demuxer->of(1)[0].time, c.target);
        }
    }
}

TEST_F(FormaterSeekTest, AudioPreRollKeepsTheLast160MsWithOption837) {
    // Without this option audio would start one packet before the target, at 1495. With it the
    // decoder gets 160 ms of packets to run in; they are decoded hidden, with serial -2.
    host.panel->set(837, 1);
    fill();
    ASSERT_EQ(seekTo(1500, 500), 0);
    formater->testSeek(*formater->mInfo);
    const std::vector<Pulled> audio = drainQueue(1);
    const auto flush = std::find_if(audio.begin(), audio.end(), [](const Pulled& p) { return p.code == 12; });
    ASSERT_NE(flush, audio.end());
    ASSERT_NE(flush + 1, audio.end());
    // The start point is the first packet before 1500 - 160 = 1340.
    EXPECT_EQ((flush + 1)->pts, 1334);
    EXPECT_EQ((flush + 2)->pts, 1357);
    EXPECT_EQ((flush + 2)->serial, -2);
}

TEST_F(FormaterSeekTest, RebuildingTheQueuesGivesBackWhatPrecedesTheStartPoint) {
    // In this mode the queue is really cut: packets before the start point go back to the pool,
    // whereas the ordinary seek leaves them queued in front of the flush marker.
    formater->mFlushSeek = 1;
    fill();
    const int recycled = pool->recycled;
    ASSERT_EQ(seekTo(1500, 500), 0);
    EXPECT_EQ(formater->testSeek(*formater->mInfo), 0);
    EXPECT_EQ(formater->mSeekInCache.load(), 1);
    // Video gives back the 25 packets before the key frame at 1000. Audio gives back 65, from 0 to
    // 64 * 23 = 1472, since its start point is the packet at 1495.
    EXPECT_EQ(pool->recycled - recycled, 25 + 65); // video 0 to 960, audio 0 to 1472
    const std::vector<Pulled> video = drainQueue(0);
    ASSERT_GE(video.size(), 3u);
    EXPECT_EQ(video[0].code, 8);
    EXPECT_EQ(video[1].code, 12);
    EXPECT_EQ(video[2].pts, 1000);
    EXPECT_EQ(formater->mParameter.mCachedDuration[0].load(), 13 * 40); // 1500 to 1980
}

TEST_F(FormaterSeekTest, KeyFrameSeeksInTheQueuesLandWithinTheInaccuracyRate) {
    const struct {
        int target;
        int64_t landing;
    } cases[] = {
        {3200, 2700}, // key frame 1200 ms before: target - 500
        {2300, 2000}, // key frame 300 ms before: the key frame
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        SetUp();
        formater->mInaccurateSeekRate = 500;
        // Key frames are 2000 ms apart here, at 0 and 2000, so the target 3200 lies further from
        // its key frame than the rate of 500 allows and 2300 does not.
        fill(3400, 2000);
        ASSERT_EQ(seekTo(c.target, 500, 6, 1), 0);
        formater->testSeek(*formater->mInfo);
        EXPECT_EQ(formater->mInfo->resolvedSeekTime, c.landing);
        // The clock is moved to where playback really lands, while the time the user asked for is
        // kept beside it as the target.
        EXPECT_EQ(host.panel->clock->seekedTo.load(), c.landing);
        EXPECT_EQ(host.panel->clock->target.load(), c.target);
        EXPECT_TRUE(looper->has(kMsgIsNotify, 38));
        const std::vector<Posted> done = completions();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].parameter, c.landing);
        EXPECT_EQ(drainQueue(0)[0].seekTime, c.landing);
    }
}

TEST_F(FormaterSeekTest, KeyFrameSeeksThroughTheDemuxerCompleteAtTheFirstKeyFrame) {
    struct Case {
        const char* name;
        int rate;
        int option1183;
        int64_t keyFrame;
        int64_t landing;
        long long recorded;
    };
    // With 1183 on, the landing is the key frame but at most 500 before the target: 1000 gives
    // 2500 - 500 = 2000, 2300 is close enough and stays, and 2600 is taken as it is. With 1183 off
    // the target is kept whatever the key frame. The last column is the target the clock
    // remembers, where -1 stands for none.
    const Case cases[] = {
        {"rate 0: the key frame", 0, 0, 1000, 1000, -1},
        {"rate 500, 1183 on: 500 before the target", 500, 1, 1000, 2000, 2500},
        {"rate 500, 1183 on, close key frame", 500, 1, 2300, 2300, 2500},
        {"rate 500, 1183 off: the target", 500, 0, 1000, 2500, 2500},
        {"rate 500, 1183 off, key frame after the target: the target", 500, 0, 2600, 2500, -1},
        {"rate 500, 1183 on, key frame after the target: the key frame", 500, 1, 2600, 2600, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        host.panel->set(1183, c.option1183);
        formater->mInaccurateSeekRate = c.rate;
        ASSERT_EQ(seekTo(2500, 0, 6, 1), 0);
        // The demuxer has moved, but the landing is unknown until a key frame arrives. The
        // completion and the seeked buffer are therefore held back and the seek stays pending in
        // the reader's info.
        formater->testSeek(*formater->mInfo);
        EXPECT_EQ(formater->mInfo->inaccurateSeekPending, 1);
        EXPECT_TRUE(completions().empty());
        EXPECT_EQ(queued(0), 1); // only the flush marker
        formater->writePacket(*formater->mInfo, packet(0, c.keyFrame - 40, 0)); // not a key frame: still open
        EXPECT_EQ(formater->mInfo->inaccurateSeekPending, 1);
        formater->writePacket(*formater->mInfo, packet(0, c.keyFrame, 1));
        EXPECT_EQ(formater->mInfo->inaccurateSeekPending, 0);
        const std::vector<Posted> done = completions();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].code, 0);
        EXPECT_EQ(done[0].parameter, c.landing);
        EXPECT_EQ(host.panel->clock->target.load(), c.recorded);
        // With a rate below 1 the landing reaches the clock through its update and otherwise
        // through its seek, so the test looks at a different record.
        EXPECT_EQ(c.rate < 1 ? host.panel->clock->updatedTo.load() : host.panel->clock->seekedTo.load(), c.landing);
        const std::vector<Pulled> video = drainQueue(0);
        ASSERT_FALSE(video.empty());
        // The seeked buffer is written last of all, after the flush marker and both packets, yet
        // it has to be the first one the decoder reads.
        EXPECT_EQ(video[0].code, 8);
        EXPECT_EQ(video[0].seekTime, c.landing);
    }
}

TEST_F(FormaterSeekTest, AudioStartingLaterGetsABlankAfterTheSeekedBuffer) {
    formater->mParameter.mStreams[1]->setInt64Value(48, 400);
    formater->mParameter.mStreams[0]->setInt64Value(48, 0);
    const struct {
        int seekTime;
        int64_t blank;
    } cases[] = {{100, 300}, {400, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seekTime);
        // Audio begins at 400 and video at 0 (key 48). A seek to 100 leaves 300 ms without audio,
        // so a blank (code 11) of that length follows the seeked buffer; at 400 there is no gap
        // and no blank.
        formater->writeSeekedBuffer(formater->mParameter, 6, c.seekTime, false, 0);
        const std::vector<Pulled> audio = drainQueue(1);
        drainQueue(0);
        ASSERT_EQ(audio.size(), c.blank < 0 ? 1u : 2u);
        EXPECT_EQ(audio[0].code, 8);
        if (c.blank >= 0) {
            EXPECT_EQ(audio[1].code, 11);
            EXPECT_EQ(audio[1].pts, c.seekTime);
            EXPECT_EQ(audio[1].blankDuration, c.blank);
            EXPECT_EQ(audio[1].serial, 6);
        }
    }
}

TEST_F(FormaterSeekTest, RefusedAndEmptySeeks) {
    formater->mParameter.mDuration.store(60000);
    host.panel->set(555, 0);
    // A refuse flag: -1 and nothing else.
    AVCtlPack2 refused(1, 113, 1000, 559, 1);
    EXPECT_EQ(formater->write(&refused), -1);
    // No seek at all.
    EXPECT_EQ(seekTo(2147483647, 0), 0);
    EXPECT_TRUE(looper->posted().empty());
    EXPECT_EQ(formater->mSerial.load(), 5);
    // At the end of the medium: end of stream, nothing changes.
    EXPECT_EQ(seekTo(59000, 0), -1);
    EXPECT_TRUE(looper->has(kMsgIsEofStream, 0x0fffffff));
    EXPECT_TRUE(completions().empty());
    EXPECT_EQ(formater->mSerial.load(), 5);
    // Neither started nor ended: refused with a failure completion.
    formater->setState(6);
    EXPECT_EQ(seekTo(1000, 0), -1);
    // From here on completions add up in the looper: the refusal in state 6 is the first, the one
    // of the ended stage with empty queues the second.
    const std::vector<Posted> done = completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].code, -1);
    EXPECT_EQ(done[0].parameter, -1);
    EXPECT_EQ(formater->mSeekTime.load(), -1);
    EXPECT_EQ(formater->mSerial.load(), 5);
    // Ended with drained queues: refused the same way.
    formater->setState(7);
    EXPECT_EQ(seekTo(1000, 0), -1);
    EXPECT_EQ(completions().size(), 2u);
    EXPECT_EQ(formater->getState(), 7);
}

TEST_F(FormaterSeekTest, QueuesTakenTogetherAreReleasedTogetherWhenAStreamGoesMeanwhile) {
    formater->lockStream(AVFormater::kAllSlots);
    // A stream message (or a reopen) while a seek holds the queues.
    formater->mParameter.mHasStream[1].store(0);
    // Must release what was locked and not what is present now. If it went by the present streams,
    // the mutex of slot 1 would stay locked and the next one to use that queue would wait for
    // good.
    formater->unlockStream(AVFormater::kAllSlots);
    for (int slot = 0; slot < AVFormater::kSlots; ++slot) {
        pthread_mutex_t* m = formater->mStreamQueues[slot].mutex();
        // Tries without blocking, so a slot that was left behind cannot hang the test.
        ASSERT_EQ(pthread_mutex_trylock(m), 0) << slot;
        pthread_mutex_unlock(m);
    }
}

TEST_F(FormaterSeekTest, AFailingDemuxerSeekCompletesWithItsErrorAndNoSeekedBuffer) {
    demuxer->seekResult = -5;
    host.panel->config->setIntValue(42113, 1); // the player holder hears the outcome (event 15)
    // The configuration was set just before, so the formater is built anew to take it in. Demuxer,
    // stream and state are lost with the old one and are given again.
    make();
    Light<AVSource> d(demuxer.get());
    formater->setDemuxer(d);
    formater->giveStream(0, videoWith({25, 1}, 600000, {1, 1000}), 0);
    formater->setState(3);
    ASSERT_EQ(seekTo(1500, 0), 0);
    // The step reports that the seek failed, while the demuxer's own error -5 is kept in the
    // reader's info and sent with the completion. The queue stays empty: neither a flush marker
    // nor a seeked buffer may announce a position that was not reached.
    EXPECT_EQ(formater->testSeek(*formater->mInfo), AVFormater::kStepSeekFailed);
    EXPECT_EQ(formater->mInfo->seekResult, -5);
    EXPECT_EQ(queued(0), 0);
    const std::vector<Posted> done = completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].code, -5);
    std::lock_guard<std::mutex> lock(link.mMutex);
    ASSERT_FALSE(link.events.empty());
    EXPECT_EQ(link.events.back().type, 15);
    EXPECT_EQ(link.events.back().b, -1);
}

// ---- switching ----

TEST_F(FormaterSeekTest, SwitchPointByCacheTimeAndTimeBase) {
    const struct {
        AVIntPair timeBase;
        int64_t switchTime;
    } cases[] = {
        {{1, 1000}, 2000}, // limit 2000: the key frame where 2000 ms of packets are reached
        {{1, 90000}, -1},  // limit 180000: never reached, nothing trimmed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeBase.den);
        SetUp();
        formater->mParameter.mStreams[0]->setValue(41, &c.timeBase, sizeof(c.timeBase));
        // Key frames at 0, 1000 and 2000 and a packet every 40 ms. With the millisecond time base
        // 50 packets, 0 to 1960, make up the 2000 asked for, and the next one is the key frame at
        // 2000. At 90000 units a second the limit is 180000, far more than the 2440 queued.
        fill(2400);
        // Key 108 is the value kept as the slot's pending request, 109 the slot, 110 the time in
        // milliseconds to keep buffered and 933 an audio track, with -1 for none. As with a seek,
        // the write records the request and testSwitchStream carries it out.
        AVCtlPack4 request(2, 108, 800000, 109, 0, 110, 2000, 933, -1);
        ASSERT_EQ(formater->write(&request), 0);
        EXPECT_EQ(formater->mSwitching.load(), 1);
        EXPECT_EQ(formater->testSwitchStream(*formater->mInfo), 0);
        const std::vector<ControlDemuxer::Control> sent = demuxer->of(2);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].time, c.switchTime);
        EXPECT_EQ(sent[0].slot, 0);
        EXPECT_EQ(formater->mSwitchRequest[0].load(), -1); // done
        const std::vector<Pulled> video = drainQueue(0);
        // What is queued from the switch point on is given back, because the new representation
        // delivers it again. Without a switch point all of it stays up to 2400.
        EXPECT_EQ(video.back().pts, c.switchTime < 0 ? 2400 : 1960);
        if (c.switchTime >= 0) {
            EXPECT_EQ(formater->mInfo->seekTargets[0], c.switchTime);
        }
    }
}

TEST_F(FormaterSeekTest, AudioReferenceDelayIsCapped) {
    const struct {
        bool trackMode;
        int64_t switchTime;
    } cases[] = {{false, 6000}, {true, 1500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trackMode);
        SetUp();
        formater->mParameter.mHasStream[0].store(0); // audio is the reference
        demuxer->trackInfo = c.trackMode;
        // The oldest packet has no key flag, unlike the ones from 1000 on. Packets are 500 ms long
        // from there, so the last one kept lies exactly 500 before the switch point.
        push(1, current(packet(1, 500, 0, 23)));
        for (int64_t t = 1000; t <= 9000; t += 500) push(1, current(packet(1, t, 1, 500)));
        AVCtlPack4 request(2, 108, 64000, 109, 1, 110, 0, 933, -1);
        ASSERT_EQ(formater->write(&request), 0);
        formater->testSwitchStream(*formater->mInfo);
        const std::vector<ControlDemuxer::Control> sent = demuxer->of(2);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].time, c.switchTime);
        // Trimmed from the newest end back to the switch point.
        const std::vector<Pulled> audio = drainQueue(1);
        ASSERT_FALSE(audio.empty());
        EXPECT_LT(audio.back().pts, c.switchTime);
        EXPECT_EQ(audio.back().pts, c.switchTime - 500);
    }
}

TEST_F(FormaterSeekTest, SwitchesThatWaitOrAreRefused) {
    fill();
    // A pending seek target holds the switch back.
    formater->mInfo->seekTargets[1] = 1500;
    AVCtlPack4 request(2, 108, 800000, 109, 0, 110, 0, 933, -1);
    ASSERT_EQ(formater->write(&request), 0);
    formater->testSwitchStream(*formater->mInfo);
    EXPECT_TRUE(demuxer->of(2).empty());
    EXPECT_EQ(formater->mSwitchRequest[0].load(), 800000);
    // The demuxer refuses: nothing is trimmed and the request stays.
    formater->mInfo->seekTargets[1] = -1;
    demuxer->switchWriteResult = -1;
    // The count is taken before the refused switch. The demuxer is asked first and the queue
    // trimmed afterwards, so a refusal costs none of the buffered packets.
    const int queuedVideo = queued(0);
    EXPECT_EQ(formater->testSwitchStream(*formater->mInfo), 0);
    EXPECT_EQ(demuxer->of(2).size(), 1u);
    EXPECT_EQ(queued(0), queuedVideo);
    EXPECT_EQ(formater->mSwitchRequest[0].load(), 800000);
    // An absent slot: -1, the request stays.
    formater->mParameter.mHasStream[0].store(0);
    EXPECT_EQ(formater->testSwitchStream(*formater->mInfo), -1);
    EXPECT_EQ(formater->mSwitchRequest[0].load(), 800000);
    // A stage that is neither started nor ended refuses and clears both.
    formater->setState(6);
    // The same request is written again in state 6. It is refused, and the one still pending from
    // before is cleared along with the switching flag.
    EXPECT_EQ(formater->write(&request), -1);
    EXPECT_EQ(formater->mSwitchRequest[0].load(), -1);
    EXPECT_EQ(formater->mSwitching.load(), 0);
    // New stream parameters reaching the player end the switch.
    formater->mSwitching.store(1);
    AVCtlPack0 parameters(14);
    formater->write(&parameters);
    EXPECT_EQ(formater->mSwitching.load(), 0);
}

TEST_F(FormaterSeekTest, AudioTrackChangeUnderMultiAudioEmptiesTheAudioQueue) {
    formater->mEnableMultiAudio.store(1);
    // Maps stream index to media type, 1 for audio and 0 for video. Index 0 is therefore no valid
    // audio track, and index 2 is one the formater may change to.
    demuxer->mediaTypes = {{1, 1}, {2, 1}, {0, 0}};
    fill();
    formater->mLastReadPts[1].store(460);
    // A non-audio index: warning, the representation way is taken.
    AVCtlPack4 video(2, 108, -1, 109, 0, 110, 0, 933, 0);
    EXPECT_EQ(formater->write(&video), 0);
    EXPECT_EQ(formater->mSwitching.load(), 1);
    // The first request went the ordinary way and left the flag set. It is cleared so that the
    // next check shows what the track change alone does.
    formater->mSwitching.store(0);

    AVCtlPack4 track(2, 108, -1, 109, 1, 110, 0, 933, 2);
    EXPECT_EQ(formater->write(&track), 0);
    EXPECT_EQ(formater->mSwitching.load(), 0); // an accepted track change is no switch
    EXPECT_EQ(formater->testSwitchStream(*formater->mInfo), 0);
    EXPECT_EQ(queued(1), 0);
    EXPECT_GT(queued(0), 0);
    // 88 * 23 is 2024, so the expected figure is 0: with the audio queue emptied no cached audio
    // time may be left over.
    EXPECT_EQ(formater->mParameter.mCachedDuration[1].load(), 2024 - 88 * 23);
    EXPECT_EQ(formater->mSwitchRequest[3].load(), -1);
    ASSERT_FALSE(demuxer->setInts.empty());
    EXPECT_EQ(demuxer->setInts.back(), std::make_pair(933, 2));
    // The demuxer is told to go on reading from 460, the last audio time the decoder took. The
    // discarded packets had not been played, so reading on from the newest one would leave a gap.
    const std::pair<int, int64_t> readFrom(111, 460);
    EXPECT_NE(std::find(demuxer->setInt64s.begin(), demuxer->setInt64s.end(), readFrom), demuxer->setInt64s.end());
    EXPECT_TRUE(demuxer->of(2).empty());
}

TEST_F(FormaterSeekTest, SplitWhenDecodingTimesRunBackwards) {
    struct Case {
        const char* name;
        int slot;
        int flags;
        int withFlush;
        int option25202;
        int code; // what closes the stream: 0 end of stream, 12 flush marker, -1 nothing
    };
    const Case cases[] = {
        {"audio", 1, 0, 0, 0, 0},
        {"audio with flush markers", 1, 0, 1, 0, 12},
        {"flush markers overruled by 25202", 1, 0, 1, 1, 0},
        {"video key frames", 0, 1, 0, 0, 0},
        {"video with other flags is not examined", 0, 3, 0, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        formater->mSplitWithFlush.store(c.withFlush);
        host.panel->set(25202, c.option25202);
        // Two rising times set the value to compare with and must not close anything. The 10 that
        // follows is below 1040 and is taken for the start of another piece of media.
        for (int64_t dts : {1000, 1040}) formater->testSplit(*formater->mInfo, c.flags, c.slot, dts);
        EXPECT_EQ(queued(c.slot), 0);
        formater->testSplit(*formater->mInfo, c.flags, c.slot, 10);
        const std::vector<Pulled> q = drainQueue(c.slot);
        if (c.code < 0) {
            EXPECT_TRUE(q.empty());
            continue;
        }
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].code, c.code);
        if (c.code == 0) {
            EXPECT_EQ(q[0].endCode, 0x0F000000);
        }
    }
}

// MPEG-PS leaves some packets without times: one without a dts is no time
// running backwards, and the last dts stays the one to compare with.
TEST_F(FormaterSeekTest, APacketWithoutDtsIsNoSplit) {
    // Compared as a number this is lower than any real time, so it would look like a jump back if
    // it were not singled out.
    constexpr int64_t kNoDts = INT64_MIN;
    for (const int slot : {0, 1}) {
        SCOPED_TRACE(slot);
        SetUp();
        for (int64_t dts : {int64_t{1000}, kNoDts, int64_t{1040}, kNoDts}) {
            formater->testSplit(*formater->mInfo, 1, slot, dts);
        }
        EXPECT_EQ(queued(slot), 0);
        // 1020 is below 1040 and has to split. If the missing time just before had replaced 1040
        // as the last one, 1020 would look like a step forward and nothing would be queued.
        formater->testSplit(*formater->mInfo, 1, slot, 1020);
        const std::vector<Pulled> q = drainQueue(slot);
        ASSERT_EQ(q.size(), 1u) << "1020 after 1040 runs backwards";
        EXPECT_EQ(q[0].endCode, 0x0F000000);
    }
}

// A medium that loops: what follows the end of the first pass was read in
// the next one. A switch point found in the first pass drops that end and
// everything after it before trimming back to the point.
TEST_F(FormaterSeekTest, ASwitchInThePassBeforeALoopDropsTheNextPass) {
    fill(1960);
    // Closes the first pass in both queues (slot -1) before the packets of the second pass are
    // pushed, so the times behind it begin at 0 again.
    formater->writeEofBuffer(formater->mParameter, 5, AVFormater::kEndRestart, -1);
    for (int64_t t = 0; t <= 800; t += 40) {
        FakePacket* p = current(packet(0, t, t % 1000 == 0 ? 1 : 0));
        p->ints[344] = 1; // read in the second pass
        push(0, p);
    }
    for (int64_t t = 0; t <= 800; t += 23) {
        FakePacket* p = current(packet(1, t, 1, 23));
        p->ints[344] = 1;
        push(1, p);
    }
    // fill() stored the figures of the first pass. The second adds 21 video packets, 0 to 800, and
    // 35 audio packets, 0 to 782.
    formater->mParameter.mCachedDuration[0].fetch_add(21 * 40);
    formater->mParameter.mCachedDuration[1].fetch_add(35 * 23);
    // 1000 ms of packets up to a key frame: the one at 1000 of the first pass.
    AVCtlPack4 request(2, 108, 800000, 109, 0, 110, 1000, 933, -1);
    ASSERT_EQ(formater->write(&request), 0);
    EXPECT_EQ(formater->testSwitchStream(*formater->mInfo), 0);
    const std::vector<ControlDemuxer::Control> sent = demuxer->of(2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].time, 1000);

    const std::vector<Pulled> video = drainQueue(0);
    const std::vector<Pulled> audio = drainQueue(1);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    for (const std::vector<Pulled>* q : {&video, &audio}) {
        for (const Pulled& p : *q) EXPECT_FALSE(p.isEof()) << "the end of the pass is dropped";
        // Both queues end before the switch point at 1000: video at 960, and audio at 43 * 23 =
        // 989. A packet of the second pass at the tail would pass this check on its own, which is
        // why the exact last times are compared as well.
        EXPECT_LT(q->back().pts, 1000);
    }
    EXPECT_EQ(video.size(), 25u); // 0 to 960 of the first pass
    EXPECT_EQ(video.back().pts, 960);
    EXPECT_EQ(audio.back().pts, 989);
    // What was given back left the cached figures.
    EXPECT_EQ(formater->mParameter.mCachedDuration[0].load(), 25 * 40);
    EXPECT_EQ(formater->mParameter.mCachedDuration[1].load(), static_cast<int64_t>(audio.size()) * 23);
}

// A demuxer that aligns switch times to its segments (value 582).
class SegmentDemuxer : public ControlDemuxer {
public:
    // The buffer passed in carries the switch time under key 113, and the segment's time is the
    // return value; nothing is written to the buffer. The answer -1 stands for no segment time.
    // All other keys go to the base class.
    int getValue(int key, void* out, unsigned long size) const override {
        if (valueKey(key) != 582) return ControlDemuxer::getValue(key, out, size);
        std::lock_guard<std::mutex> lock(mMutex);
        asked.push_back(static_cast<int64_t>(static_cast<AVBuffer*>(out)->getInt64Value(113, 0)));
        return segmentTime;
    }
    int segmentTime = 2000;
    mutable std::vector<int64_t> asked;
};

TEST_F(FormaterSeekTest, SwitchTimeAlignedToASegmentWhenConfigured) {
    struct Case {
        const char* name;
        int config42173;
        int slot;
        int segmentTime; // the demuxer's answer
        bool asked;
        int64_t target;
    };
    const Case cases[] = {
        {"aligned to the segment", 1, 0, 2000, true, 2000},
        {"not configured", 0, 0, 2000, false, 1000},
        {"no segment time", 1, 0, -1, true, 1000},
        {"an audio switch", 1, 1, 2000, false, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Light<SegmentDemuxer> segments = Light<SegmentDemuxer>::makeNew();
        segments->segmentTime = c.segmentTime;
        Light<AVSource> installed(segments.get());
        // Replaces the demuxer that SetUp installed, so the controls of this row have to be read
        // from segments and not from the fixture's demuxer.
        formater->setDemuxer(installed);
        host.panel->config->setIntValue(42173, c.config42173);
        fill(2400);
        AVCtlPack4 request(2, 108, 800000, 109, c.slot, 110, 1000, 933, -1);
        ASSERT_EQ(formater->write(&request), 0);
        EXPECT_EQ(formater->testSwitchStream(*formater->mInfo), 0);
        const std::vector<ControlDemuxer::Control> sent = segments->of(2);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].time, 1000) << "the switch buffer keeps the queues' time";
        EXPECT_EQ(segments->asked, c.asked ? std::vector<int64_t>{1000} : std::vector<int64_t>{});
        // The reader hides the new representation's packets before the target.
        EXPECT_EQ(formater->mInfo->seekTargets[0], c.target);
        // Both slots wait for the same target, including the one that is not being switched. In
        // the aligned row that is 2000, although the demuxer was sent 1000.
        EXPECT_EQ(formater->mInfo->seekTargets[1], c.target);
        // The queues end before the queues' switch point, whatever the target.
        EXPECT_EQ(drainQueue(0).back().pts, 960);
        drainQueue(1);
    }
    host.panel->config->setIntValue(42173, 0);
}

// A switch of the third stream: the demuxer gets it without a switch point
// and nothing queued is touched.
TEST_F(FormaterSeekTest, AThirdStreamSwitchGoesOnWithoutASwitchPoint) {
    fill(2400);
    const int queuedVideo = queued(0);
    const int queuedAudio = queued(1);
    // The same 1000 ms that cut the queues in a video switch. For slot 2 no switch point is looked
    // for, so the demuxer gets -1 and the seek targets stay unset.
    AVCtlPack4 request(2, 108, 800000, 109, 2, 110, 1000, 933, -1);
    ASSERT_EQ(formater->write(&request), 0);
    EXPECT_EQ(formater->testSwitchStream(*formater->mInfo), 0);
    const std::vector<ControlDemuxer::Control> sent = demuxer->of(2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].slot, 2);
    EXPECT_EQ(sent[0].time, -1);
    EXPECT_EQ(formater->mSwitchRequest[0].load(), -1); // done
    EXPECT_EQ(queued(0), queuedVideo);
    EXPECT_EQ(queued(1), queuedAudio);
    EXPECT_EQ(formater->mInfo->seekTargets[0], -1);
    EXPECT_EQ(formater->mInfo->seekTargets[1], -1);
}

// ---- controls and radio mode ----

class FormaterRadioTest : public FormaterSeekTest {
protected:
    void SetUp() override {
        FormaterSeekTest::SetUp();
        // Set after the base SetUp, which creates a new demuxer. Without this answer the formater
        // would change its mode but send nothing to the demuxer.
        demuxer->ints[107] = 1; // audio and video kept apart
    }
    void radio(int code) {
        // Control 31 with the mode under key 360, 1 to enter and 0 to leave. The result is not
        // looked at; the tests read the mode and the controls that reached the demuxer.
        AVCtlPack1 ctl(31, 360, code);
        formater->write(&ctl);
    }
};

TEST_F(FormaterRadioTest, EnteringIsToldOnceAndLeavingResumesFromTheClock) {
    radio(1);
    radio(1);
    std::vector<ControlDemuxer::Control> sent = demuxer->of(31);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].radio, 1);
    EXPECT_EQ(formater->getIntValue(360, -1), 1);

    // Leaving with video still queued and no radio seek pending: resume -1.
    host.panel->setInt64Value(478, 1);
    push(0, packet(0, 0, 1));
    // A time that occurs nowhere else, so its presence in a control shows that it was taken from
    // the clock. It must not appear in the first leaving, where -1 tells the demuxer that there is
    // no time to resume from.
    host.panel->clock->timestamp.store(754321);
    radio(0);
    sent = demuxer->of(31);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].radio, 0);
    EXPECT_EQ(sent[1].time, -1);
    EXPECT_EQ(queued(0), 1);

    // A radio seek pending: the clock's time.
    radio(1);
    // A stored time marks a seek made in radio mode. Its value is not what is sent: the demuxer
    // gets the clock's 754321 and not 5000.
    formater->mRadioModePts.store(5000);
    radio(0);
    sent = demuxer->of(31);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3].time, 754321);
}

TEST_F(FormaterRadioTest, LeavingWithoutAudioValueRestartsVideoAtItsParameters) {
    radio(1);
    host.panel->setInt64Value(478, 0);
    host.panel->set(25001, 4200);
    push(0, packet(0, 0, 1));
    // A copy of the stream's parameters becomes a queued parameter control once key 98 holds 14.
    // Two of them are put between packets to see which one survives.
    auto* parameters = formater->mParameter.mStreams[0]->clone();
    parameters->setIntValue(98, 14);
    push(0, parameters);
    push(0, packet(0, 40, 0));
    auto* second = formater->mParameter.mStreams[0]->clone();
    second->setIntValue(98, 14);
    push(0, second);
    radio(0);
    const std::vector<ControlDemuxer::Control> sent = demuxer->of(31);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].time, 4200);
    const std::vector<Pulled> video = drainQueue(0);
    // The packets go, since video is read again from the 4200 of key 25001, but the decoder still
    // needs parameters to start with. The second copy would be superfluous.
    ASSERT_EQ(video.size(), 1u); // only the oldest stream parameters are kept
    EXPECT_EQ(video[0].code, 14);
}

TEST_F(FormaterRadioTest, NothingIsSentWithoutAudioOrWhenTheMediumMixesTheStreams) {
    demuxer->ints[107] = 0;
    radio(1);
    EXPECT_EQ(formater->mRadioMode.load(), 1); // only the mode changes
    formater->mParameter.mHasStream[1].store(0);
    // Without an audio stream the request is ignored altogether: the mode stays 1 and does not
    // become 2.
    radio(2);
    EXPECT_EQ(formater->mRadioMode.load(), 1);
    EXPECT_TRUE(demuxer->of(31).empty());
}

TEST_F(FormaterSeekTest, StopDirectlyAndTheBufferingFlag) {
    AVCtlPack1 stop(33, 410, 1);
    formater->write(&stop);
    // The state changes within the write itself, with no reader step in between, and the flag for
    // the fast way is taken from key 410.
    EXPECT_EQ(formater->getState(), 5);
    EXPECT_EQ(formater->mStopDirectlyFast.load(), 1);
    // Frame information of an unknown kind and a buffer end without time.
    AVCtlPack1 frameInfo(7, 2, 5);
    EXPECT_EQ(formater->write(&frameInfo), -1);
    AVCtlPack1 bufferEnd(9, 285, 0);
    EXPECT_EQ(formater->write(&bufferEnd), -1);
    // A code the formater does not know is accepted with 0. The -1 above is for known controls
    // whose contents make no sense.
    AVCtlPack0 unknown(99);
    EXPECT_EQ(formater->write(&unknown), 0);
}

// ---- value keys ----

TEST_F(FormaterSeekTest, ValueKeysOfSlotsQueuesAndStore) {
    fill(400);
    struct Case {
        const char* name;
        int key;
        int expected;
    };
    // fill(400) queues 11 video packets, 0 to 400, and 18 audio packets, 0 to 391. The slot sits
    // above bit 16, so 65691 is 65536 + 155, the count of slot 1. For key 129 an empty queue
    // answers 0, and slot 3 there stands for all present streams together.
    const Case ints[] = {
        {"audio queue count (65691)", 65691, 18},
        {"video queue count", 155, 11},
        {"a slot above 2 answers the default", 155 | (3 << 16), -7},
        {"media type of slot 1", 2 | (1 << 16), 1},
        {"media type of slot 4", 2 | (4 << 16), -7},
        {"the third queue is empty (129 slot 2)", 129 | (2 << 16), 0},
        {"no present queue is empty (129 slot 3)", 129 | (3 << 16), -1},
        {"video codec", 7, 27},
        {"minimum duration", 133, 600000},
        {"the fixed zero of 1203", 1203, 0},
    };
    for (const Case& c : ints) {
        SCOPED_TRACE(c.name);
        // The default -7 is no regular answer of these keys, so a row expecting -7 shows that the
        // key fell through, which -1 or 0 would not.
        EXPECT_EQ(formater->getIntValue(c.key, -7), c.expected);
    }
    // getMinDuration with no known durations.
    make();
    EXPECT_EQ(formater->getIntValue(133, -7), 268435455);

    // 551: 1 to 511 bytes.
    const std::string bytes(512, 'x');
    EXPECT_EQ(formater->setValue(551, bytes.data(), 511), 0);
    EXPECT_EQ(formater->setValue(551, bytes.data(), 512), -1);
    EXPECT_EQ(formater->setValue(551, nullptr, 4), -1);

    // Own setters and their getters.
    EXPECT_EQ(formater->setIntValue(943, 12), 0);
    EXPECT_EQ(formater->getIntValue(943, -1), 12);
    EXPECT_EQ(formater->setInt64Value(1128, 1LL << 40), 0);
    EXPECT_EQ(formater->getInt64Value(1128, 0), 1ULL << 40);
    EXPECT_EQ(formater->setIntValue(25156, 1), 0);
    EXPECT_EQ(formater->getIntValue(25156, -1), 1);
    EXPECT_EQ(formater->setIntValue(42017, 1), 0);
    EXPECT_TRUE(formater->mKeepAlive.load());
    // make() above has removed the streams, and this key is stored in the video stream's
    // parameters, so there is nowhere to put it.
    EXPECT_EQ(formater->setIntValue(21, 3), -1); // no video stream
    // Keys it does not hold: setting is refused, reading reaches the player.
    EXPECT_EQ(formater->setIntValue(25163, 5), -1);
    EXPECT_EQ(host.panel->get(25163, -1), -1);
    host.panel->set(4321, 77);
    EXPECT_EQ(formater->getIntValue(4321, -1), 77);
    host.panel->setPtr(4322, 99);
    EXPECT_EQ(formater->getPtrValue(4322), 99);
    // Hands out the address of the formater's own parameter set and not a copy, so it is valid no
    // longer than the formater.
    EXPECT_EQ(formater->getPtrValue(240), reinterpret_cast<long>(&formater->mParameter));
}

TEST_F(FormaterSeekTest, AnAudioEndInRadioModeEndsTheLoopingUntilTheNextSeek) {
    struct Case {
        const char* name;
        int radio;
        int code;
        int slot;
        bool loops;
    };
    const Case cases[] = {
        {"audio ended in radio mode", 1, 0, 1, false}, {"audio ended", 0, 0, 1, true},
        {"audio restarted in radio mode", 1, 5, 1, true}, {"video ended in radio mode", 1, 0, 0, true},
        {"both ended in radio mode", 1, 0, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        host.panel->set(250, 1);
        host.panel->set(343, 0);
        formater->mRadioMode.store(c.radio);
        // Slot -1 writes the end to both streams, and the audio part of it counts. What matters is
        // code 0 for audio in radio mode; code 5 announces a restart and lets the looping go on.
        formater->writeEofBuffer(formater->mParameter, 5, c.code, c.slot);
        // testEnd may queue its own end of stream, and the drained queues keep this row's buffers
        // from mixing with it.
        drainQueue(0);
        drainQueue(1);
        EXPECT_EQ(formater->testEnd(*formater->mInfo), c.loops ? AVFormater::kEndRestart : 0);
        if (!c.loops) {
            // The seek clears the mark the audio end left behind, so the same end decision
            // restarts again with unchanged options.
            ASSERT_EQ(seekTo(1000, 0), 0);
            EXPECT_EQ(formater->testEnd(*formater->mInfo), AVFormater::kEndRestart) << "a seek plays on";
        }
        drainQueue(0);
        drainQueue(1);
        host.panel->set(250, 0);
    }
}

TEST_F(FormaterSeekTest, StreamTimesAndFullnessAcrossTheStreams) {
    // 526: the earlier of the last written video and audio, whichever it is.
    formater->mLastWritePts[0].store(500);
    formater->mLastWritePts[1].store(300);
    EXPECT_EQ(formater->getInt64Value(526, 0), 300u);
    formater->mLastWritePts[0].store(200);
    EXPECT_EQ(formater->getInt64Value(526, 0), 200u);
    EXPECT_EQ(formater->getInt64Value(527, 0), 300u) << "audio's";
    EXPECT_EQ(formater->getInt64Value(528, 0), 200u) << "video's";
    formater->mParameter.mHasStream[1].store(0);
    EXPECT_EQ(formater->getInt64Value(526, 0), 200u) << "video alone";
    EXPECT_EQ(formater->getInt64Value(527, 0), 200u) << "video's when there is no audio";
    formater->mParameter.mHasStream[1].store(1);

    // 128 of slot 3: enough once every present queue holds its full mark.
    fill(400); // 11 video and 18 audio packets
    // The marks equal the queued counts, and equality is enough for 0. With 19 for audio one
    // packet is missing, which turns both audio's own answer and the answer for all streams to -1.
    formater->mParameter.mFullBuffers[0].store(11);
    formater->mParameter.mFullBuffers[1].store(18);
    EXPECT_EQ(formater->getIntValue(128 | (3 << 16), -7), 0);
    EXPECT_EQ(formater->getIntValue(128 | (1 << 16), -7), 0);
    formater->mParameter.mFullBuffers[1].store(19);
    EXPECT_EQ(formater->getIntValue(128 | (3 << 16), -7), -1);
    EXPECT_EQ(formater->getIntValue(128 | (1 << 16), -7), -1);
    EXPECT_EQ(formater->getIntValue(128, -7), 0) << "video holds its mark";
    formater->mParameter.mHasStream[1].store(0);
    EXPECT_EQ(formater->getIntValue(128 | (3 << 16), -7), 0) << "an absent stream does not count";
    formater->mParameter.mHasStream[1].store(1);

    // 170: the largest full-cache seconds of the present streams.
    formater->mParameter.mFullCacheSeconds[0].store(3);
    formater->mParameter.mFullCacheSeconds[1].store(5);
    formater->mParameter.mFullCacheSeconds[2].store(9); // no third stream
    EXPECT_EQ(formater->getIntValue(170, -7), 5);
    formater->mParameter.mFullCacheSeconds[0].store(6);
    EXPECT_EQ(formater->getIntValue(170, -7), 6);
}

TEST_F(FormaterSeekTest, DemuxerKeysAreForwardedWhileOneIsInstalled) {
    demuxer->ints[156] = 33;
    EXPECT_EQ(formater->getIntValue(156, -1), 33);
    EXPECT_EQ(formater->setIntValue(1201, 4), 0);
    // make() leaves the formater without a demuxer. The getter then falls back to the caller's
    // default, and the setter refuses with -1 because nobody can take the value.
    make();
    EXPECT_EQ(formater->getIntValue(156, -1), -1);
    EXPECT_EQ(formater->setIntValue(1201, 4), -1);
}

} // namespace

namespace {

TEST_F(FormaterSeekTest, ContinueReadingReachesTheDemuxerUnlessItIsToldOnWake) {
    host.panel->set(376, 1);
    AVCtlPack0 wake(36);
    EXPECT_EQ(formater->write(&wake), 0);
    EXPECT_EQ(demuxer->of(36).size(), 1u);

    host.panel->config->setIntValue(42083, 1); // the demuxer hears of it at the reader's next turn
    // Runs the set-up again so that the formater is built with the new configuration. It also
    // brings a new demuxer, so the single control counted at the end is the deferred one; option
    // 376 stays set, as the panel is kept.
    SetUp();
    EXPECT_EQ(formater->write(&wake), 0);
    EXPECT_TRUE(demuxer->of(36).empty());
    formater->testContinueRead();
    EXPECT_EQ(demuxer->of(36).size(), 1u);
}

} // namespace
