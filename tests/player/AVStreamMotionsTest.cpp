#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/zvm/AVBuffer.h"
#include "player/AVStreamMotions.h"
#include "player/AVStreamPreRenderMotion.h"

namespace {

using namespace com::xq::zvm;
using namespace com::xq::zvm::player;

// A buffer with a kind, a presentation and decoding time, and a control
// kind (key 98); records its return to the pool.
class MotionBuffer : public AVBuffer {
public:
    // The pool pointer is borrowed: the vector must outlive the buffer, and a null pointer turns
    // the recording off.
    MotionBuffer(int kind, long long pts, long long dts, int control, std::vector<std::string>* pool)
        : AVBuffer(kind), mPts(pts), mDts(dts), mControl(control), mPool(pool) {}
    // Only the low 16 bits of the key are compared, so a key that carries something in its upper
    // half still matches. Key 67 gives the presentation time and 68 the decoding time.
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override {
        if ((key & 0xFFFF) == 67) return static_cast<unsigned long long>(mPts);
        if ((key & 0xFFFF) == 68) return static_cast<unsigned long long>(mDts);
        return defaultValue;
    }
    // Audio and video buffers answer key 98 with the caller's default, so a motion can read a
    // control value from a control buffer alone.
    int getIntValue(int key, int defaultValue) const override {
        return (key & 0xFFFF) == 98 && bufType() == kBufferControl ? mControl : defaultValue;
    }
    // The name has to be recorded before the delete, because it is built from the members. The
    // caller must not touch the buffer after this call.
    int giveBack() override {
        if (mPool) mPool->push_back(name());
        delete this;
        return 0;
    }
    // Gives the short labels the expectations use: a control of kind 2 is "c2", video at 40 ms is
    // "v40". A kind that is neither control nor video gets the "a" prefix.
    std::string name() const {
        if (bufType() == kBufferControl) return "c" + std::to_string(mControl);
        return (bufType() == kBufferVideo ? "v" : "a") + std::to_string(mPts);
    }

private:
    long long mPts, mDts;
    int mControl;
    std::vector<std::string>* mPool;
};

// The player as the motions see it: scripted statuses, recorded events,
// per-slot buffers to pull, and the buffers handed back in order.
class ProxyDouble : public AVStreamMotionDataProxy {
public:
    // Keys are built by st(). A number that is not in the map reads as 0, so the tables list
    // little more than the statuses that are set.
    std::map<int, int> statuses;
    std::map<int, long long> statuses64;
    // 32-bit events are stored under their own number and 64-bit ones under 1000 plus the number,
    // so 1005 in an expectation is the 64-bit event 5.
    std::vector<std::pair<int, long long>> events;
    // The queues own their buffers until pullMotionData hands one out; the destructor frees what a
    // test leaves unread.
    std::deque<AVBuffer*> slots[3];
    std::vector<std::string> handedBack; // "slot:name"
    // Filled by MotionBuffer::giveBack; push() passes the address of this vector to the buffers it
    // makes.
    std::vector<std::string> pool;

    // Deletes directly instead of calling giveBack, so that leftovers do not show up as returns to
    // the pool.
    ~ProxyDouble() override {
        for (auto& q : slots) {
            for (AVBuffer* b : q) delete b;
        }
    }
    int getMotionStatusInt(int key) override {
        auto it = statuses.find(key);
        return it == statuses.end() ? 0 : it->second;
    }
    int64_t getMotionStatusInt64(int key) override {
        auto it = statuses64.find(key);
        return it == statuses64.end() ? 0 : it->second;
    }
    int sendMotionEventInt(int event, int value) override {
        events.emplace_back(event, value);
        return 0;
    }
    int sendMotionEventInt64(int event, long long value) override {
        events.emplace_back(1000 + event, value);
        return 0;
    }
    // An empty slot gives -1 and leaves out unchanged. The slot is used as an index without a
    // check, so it must be 0, 1 or 2.
    int pullMotionData(AVBuffer*& out, int slot, int) override {
        if (slots[slot].empty()) return -1;
        out = slots[slot].front();
        slots[slot].pop_front();
        return 0;
    }
    // The cast holds because the buffers in the slots are made by push(). The name is read before
    // the delete, and the caller's pointer is cleared so that it cannot be used or freed again.
    int writeMotionDataBack(AVBuffer*& buffer, int slot) override {
        handedBack.push_back(std::to_string(slot) + ":" + static_cast<MotionBuffer*>(buffer)->name());
        delete buffer;
        buffer = nullptr;
        return 0;
    }
    // The time arguments come first because most calls queue plain frames; control is left at -1
    // unless the test queues a control buffer.
    void push(int slot, int kind, long long pts, long long dts = 0, int control = -1) {
        slots[slot].push_back(new MotionBuffer(kind, pts, dts, control, &pool));
    }
    // For a 64-bit event pass the stored number, for example count(1005) for event 5.
    int count(int event) const {
        int n = 0;
        for (const auto& e : events) n += e.first == event ? 1 : 0;
        return n;
    }
};

// Puts the slot into the upper 16 bits: st(28, 1) is 28 + 65536 = 65564, while st(28) is plain 28
// for slot 0.
int st(int number, int slot = 0) { return number | (slot << 16); }

// Tests wrap the same raw pointer in further Strong handles for each motion and read the proxy
// afterwards, so the double must survive the release of those handles.
class MotionTest : public ::testing::Test {
protected:
    Strong<ProxyDouble> proxy{new ProxyDouble()};
};

// ---------------------------------------------------------------------------
// Configuration

TEST_F(MotionTest, ConfigurationReadsInsertMissingKeysAndKeepOtherWidths) {
    // The config starts empty, so the first read shows both effects of a missing key: the field
    // becomes 0 and a 32-bit entry appears in the map.
    AVMotionConfig config;
    int32_t field = 7;
    motionConfigInt(config, 13, field);
    EXPECT_EQ(0, field); // a missing 32-bit key reads as 0
    ASSERT_EQ(1u, config.count(13));
    EXPECT_TRUE(std::holds_alternative<int32_t>(config[13]));
    // Replaces the entry's type as well as its value; the 32-bit read that follows must then leave
    // the field at 7.
    config[13] = int64_t{5};
    field = 7;
    motionConfigInt(config, 13, field);
    EXPECT_EQ(7, field); // the wrong width leaves the field
    int64_t wide = 9;
    motionConfigInt64(config, 99, wide);
    EXPECT_EQ(9, wide); // inserted as 32-bit 0: a 64-bit field keeps its value
    // A value beyond 32 bits shows that the wide read does not truncate.
    config[99] = int64_t{1LL << 40};
    motionConfigInt64(config, 99, wide);
    EXPECT_EQ(1LL << 40, wide);
}

TEST_F(MotionTest, PreRenderPreparesAtMostThreeVideoFrames) {
    // Key 6 holds the wanted number of frames; 5 is cut to the limit of 3.
    AVMotionConfig config{{6, AVMotionValue(int32_t{5})}};
    AVStreamPreRenderMotion motion(Strong<AVStreamMotionDataProxy>(proxy.get()), config);
    EXPECT_EQ(3, motion.videoPreparedNum());
}

// ---------------------------------------------------------------------------
// Detect motion

TEST_F(MotionTest, DetectTable) {
    // result is what startMotion returns, while stall and sum are read afterwards through
    // getMotionInfoInt with keys 0 and 1.
    struct Case {
        const char* name;
        std::map<int, int> statuses;
        // In sum a dry video stream weighs 2 and dry audio 1, so both together give 3. The sum can
        // be non-zero while result stays 0.
        int result, stall, sum;
    };
    // A running player with video and audio decoders, empty player queues
    // and empty output sides, the reader in load state 3.
    const std::map<int, int> base = {{st(18), 1}, {st(20, 0), 1}, {st(20, 1), 1}, {st(23, 0), 1},
                                     {st(23, 1), 1}, {st(24, 1), 1}, {st(17), 1}, {st(32, 0), 1},
                                     {st(32, 1), 1}, {st(28, 0), 4}, {st(28, 1), 4}};
    // Lays extra entries over the base player. An entry of 0 switches a base status off, which is
    // how a row makes a queue run dry.
    auto with = [&](std::map<int, int> extra) {
        std::map<int, int> m = base;
        for (auto& e : extra) m[e.first] = e.second;
        return m;
    };
    // Neighbouring rows are best read as pairs. "video ran dry" gives 1, 0, 2; the next row adds
    // just three buffers queued in the player, st(22, 0), and falls back to 0, 0, 0.
    const Case cases[] = {
        {"paused", with({{st(18), 0}, {st(32, 0), 0}, {st(28, 0), 0}}), 0, 0, 0},
        {"reader idle", with({{st(19), 1}, {st(32, 0), 0}, {st(28, 0), 0}}), 0, 0, 0},
        {"local file", with({{st(11), 1}, {st(12), 1}, {st(32, 0), 0}, {st(28, 0), 0}}), 0, 0, 0},
        {"nothing dry", base, 0, 0, 0},
        {"video ran dry", with({{st(32, 0), 0}, {st(28, 0), 0}}), 1, 0, 2},
        {"video dry but queued in the player", with({{st(32, 0), 0}, {st(28, 0), 0}, {st(22, 0), 3}}), 0, 0, 0},
        {"measure 105 whatever the reader holds", with({{st(32, 1), 105}}), 1, 1, 1},
        {"media too short", with({{st(17), 0}, {st(32, 0), 0}, {st(28, 0), 0}, {st(32, 1), 0}, {st(28, 1), 0}}),
         0, 0, 3},
        {"audio only dry before the first frame",
         with({{st(39), 1}, {st(21), 1}, {st(36), 0}, {st(32, 1), 0}, {st(28, 1), 0}}), 0, 0, 1},
        {"video dry with an empty audio stack in stack mode",
         with({{st(42), 2}, {st(32, 0), 0}, {st(28, 0), 0}, {st(37, 1), 0}}), 0, 0, 2},
    };
    // A new motion is built for each row and the status map is replaced as a whole, so no row
    // depends on the one before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proxy->statuses = c.statuses;
        AVStreamBufferingDetectMotion motion{Strong<AVStreamMotionProxy>(proxy.get())};
        EXPECT_EQ(c.result, motion.startMotion());
        EXPECT_EQ(c.stall, motion.getMotionInfoInt(0));
        // Key 1 with 2 in the slot half asks for the sum over both streams; key 2, which the
        // detector does not answer, gives -1.
        EXPECT_EQ(c.sum, motion.getMotionInfoInt(1 | (2 << 16)));
        EXPECT_EQ(-1, motion.getMotionInfoInt(2));
    }
}

// A detector whose system time the test sets.
class TimedDetect : public AVStreamBufferingDetectMotion {
public:
    using AVStreamBufferingDetectMotion::AVStreamBufferingDetectMotion;
    // Starts well above zero so that tests can subtract request ages and still have a positive
    // time.
    long long now = 1000000;

protected:
    int64_t nowMs() const override { return now; }
};

TEST_F(MotionTest, DetectCountsAStaleSeekRequest) {
    // Video is the one stream here and neither its queue nor its reader is empty, so nothing is
    // dry and a result of 1 can come from the seek request alone.
    proxy->statuses = {{st(18), 1}, {st(20, 0), 1}, {st(23, 0), 1}, {st(17), 1}, {st(32, 0), 3}, {st(28, 0), 2}};
    TimedDetect motion{Strong<AVStreamMotionProxy>(proxy.get())};
    const long long now = motion.now;
    // Status 34 holds the time of the request, so its age is now minus this value: 200 ms here,
    // which is too young to count.
    proxy->statuses64[34] = now - 200;
    EXPECT_EQ(0, motion.startMotion());
    proxy->statuses64[34] = now - 5000;
    EXPECT_EQ(1, motion.startMotion());
    EXPECT_EQ(1, motion.getMotionInfoInt(0));
    // Key 1 without a slot reads 2, the weight of video.
    EXPECT_EQ(2, motion.getMotionInfoInt(1));
    // The request counts from 301 ms on.
    proxy->statuses64[34] = now - 300;
    // Exactly 300 ms is still inside the limit; the comparison turns at 301.
    EXPECT_EQ(0, motion.startMotion());
    proxy->statuses64[34] = now - 301;
    EXPECT_EQ(1, motion.startMotion());
}

// ---------------------------------------------------------------------------
// Buffering motion

// A buffering motion whose system time the test sets.
class TimedBuffering : public AVStreamBufferingMotion {
public:
    using AVStreamBufferingMotion::AVStreamBufferingMotion;
    long long now = 1000000;

protected:
    int64_t nowMs() const override { return now; }
};

class BufferingEndTest : public MotionTest {
protected:
    // Builds a fresh motion for each call, so whatever carries over between two calls in a test
    // lives in the proxy and not in the motion.
    bool ends() {
        TimedBuffering motion{Strong<AVStreamMotionDataProxy>(proxy.get())};
        // The time must be set before isBufferingEnd, which compares it with the start time the
        // test put into statuses64.
        motion.now = now;
        return motion.isBufferingEnd();
    }
    long long now = 1000000;
};

TEST_F(BufferingEndTest, Table) {
    // end is the expected answer of isBufferingEnd for a motion without any configuration.
    struct Case {
        const char* name;
        std::map<int, int> statuses;
        bool end;
    };
    // Status 52 puts a load controller in charge and 53 is its answer. The rows "says go" and
    // "says wait" differ in 53 alone, and neither stream is ready by itself, so the controller
    // decides. In the short-audio row 1 frame is queued against a need of 2, and the answer in 53
    // goes unused.
    const Case cases[] = {
        {"no streams", {}, true},
        {"only audio left and ready",
         {{st(20, 0), 1}, {st(4, 0), 1}, {st(20, 1), 1}, {st(17), 1}, {st(46, 1), 1}, {st(47, 1), 1}},
         true},
        {"audio not ready yet",
         {{st(20, 0), 1}, {st(4, 0), 1}, {st(20, 1), 1}, {st(17), 1}, {st(28, 1), 5}},
         false},
        {"audio blocked on the reader's stack with an empty audio queue",
         {{st(20, 0), 1}, {st(46, 0), 1}, {st(47, 0), 1}, {st(20, 1), 1}, {st(17), 1}, {st(51, 0), 1},
          {st(28, 1), 0}},
         true},
        {"load controller says go before the streams",
         {{st(20, 0), 1}, {st(22, 0), 5}, {st(45, 0), 2}, {st(28, 0), 5}, {st(20, 1), 1}, {st(22, 1), 5},
          {st(45, 1), 2}, {st(28, 1), 5}, {st(17), 1}, {st(52), 1}, {st(53), 1}},
         true},
        {"load controller says wait",
         {{st(20, 0), 1}, {st(22, 0), 5}, {st(45, 0), 2}, {st(28, 0), 5}, {st(20, 1), 1}, {st(22, 1), 5},
          {st(45, 1), 2}, {st(28, 1), 5}, {st(17), 1}, {st(52), 1}, {st(53), 0}},
         false},
        // The controller is asked once every stream holds its need: a queue
        // equal to it is enough, one frame short is not (nor is the answer asked).
        {"load controller asked with exactly the needed frames queued",
         {{st(20, 0), 1}, {st(22, 0), 2}, {st(45, 0), 2}, {st(28, 0), 5}, {st(20, 1), 1}, {st(22, 1), 2},
          {st(45, 1), 2}, {st(28, 1), 5}, {st(17), 1}, {st(52), 1}, {st(53), 1}},
         true},
        {"audio one frame short of its need: the controller is not asked",
         {{st(20, 0), 1}, {st(22, 0), 2}, {st(45, 0), 2}, {st(28, 0), 5}, {st(20, 1), 1}, {st(22, 1), 1},
          {st(45, 1), 2}, {st(28, 1), 5}, {st(17), 1}, {st(52), 1}, {st(53), 1}},
         false},
        {"no duration, video ignored",
         {{st(20, 0), 1}, {st(40), 1}, {st(17), 1}, {st(28, 0), 5}, {st(20, 1), 1}, {st(46, 1), 1},
          {st(47, 1), 1}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proxy->statuses = c.statuses;
        EXPECT_EQ(c.end, ends());
    }
    // With the ignore-video flag the last case ends.
    proxy->statuses = std::end(cases)[-1].statuses;
    // Built by hand because ends() passes no configuration. The status line above picks the
    // table's last row, so a row added at the end would change what is tested here.
    AVMotionConfig config{{13, AVMotionValue(int32_t{1})}};
    AVStreamBufferingMotion motion(Strong<AVStreamMotionDataProxy>(proxy.get()), config);
    EXPECT_TRUE(motion.isBufferingEnd());
}

// Each row turns on one rule of a stream's readiness (or of the sum), with
// both streams present and the stall guard off unless the row says so.
TEST_F(BufferingEndTest, StreamRules) {
    using M = std::map<int, int>;
    // Rows hold just the statuses that differ from the common base that with() supplies.
    struct Case {
        const char* name;
        std::map<int, int> statuses;
        bool end;
    };
    // Readiness needs both halves: 46 says the stream holds enough and 47 that the reader's end
    // for it is reached. A row below sets 46 alone for audio and expects false.
    const std::map<int, int> videoReady = {{st(46, 0), 1}, {st(47, 0), 1}};
    const std::map<int, int> audioReady = {{st(46, 1), 1}, {st(47, 1), 1}};
    auto with = [](std::initializer_list<std::map<int, int>> parts) {
        // Both streams present, reader queues not empty, guard off (17 set, 19 not).
        std::map<int, int> m = {{st(20, 0), 1}, {st(20, 1), 1}, {st(28, 0), 5}, {st(28, 1), 5}, {st(17), 1}};
        // Later parts win over earlier ones and over the base, so a part such as {st(28, 0), 0}
        // empties a reader queue that the base holds at 5.
        for (const auto& part : parts) {
            for (const auto& e : part) m[e.first] = e.second;
        }
        return m;
    };
    // Most rules have a counter-row that takes one condition away. For example, ready audio with
    // blocked video ends buffering while video's reader queue is empty, but not with 5 queued
    // there, nor with the queue empty and video unblocked. In the last two rows 53 is missing and
    // reads as 0, the answer "wait", so the expected true proves that the controller was not
    // asked.
    const Case cases[] = {
        {"neither stream ready", with({}), false},
        {"both ready", with({videoReady, audioReady}), true},
        {"video in radio mode counts as ready", with({audioReady, M{{st(25), 1}}}), true},
        {"video in hurried radio mode counts as ready", with({audioReady, M{{st(26), 1}}}), true},
        {"audio's output side enough", with({videoReady, M{{st(29, 1), 1}, {st(44, 1), 1}, {st(47, 1), 1}}}), true},
        {"audio's output side not enough", with({videoReady, M{{st(29, 1), 1}, {st(47, 1), 1}}}), false},
        {"audio with an output side is not ready for a missing duration",
         with({videoReady, M{{st(40), 1}, {st(29, 1), 1}, {st(47, 1), 1}}}), false},
        {"a missing duration makes audio without an output side ready", with({videoReady, M{{st(40), 1}, {st(47, 1), 1}}}),
         true},
        {"enough but the reader's end for the stream not reached", with({videoReady, M{{st(46, 1), 1}}}), false},
        {"guard on: empty reader queues", with({M{{st(17), 0}, {st(28, 0), 0}, {st(28, 1), 0}}}), true},
        {"guard from status 19: empty reader queues", with({M{{st(19), 1}, {st(28, 0), 0}, {st(28, 1), 0}}}), true},
        {"guard off: empty reader queues are not enough", with({M{{st(28, 0), 0}, {st(28, 1), 0}}}), false},
        {"guard on: decoders enough with full reader queues", with({M{{st(17), 0}, {st(46, 0), 1}, {st(46, 1), 1}}}),
         true},
        {"guard on: full reader queues, decoders short", with({M{{st(17), 0}}}), false},
        {"audio before the first frame counts its weight", with({videoReady, M{{st(39), 1}}}), true},
        {"audio after the first frame does not", with({videoReady, M{{st(39), 1}, {st(35), 1}}}), false},
        {"audio ready, video blocked with an empty reader queue",
         with({audioReady, M{{st(51, 1), 1}, {st(28, 0), 0}}}), true},
        {"audio ready, video blocked with a queued reader", with({audioReady, M{{st(51, 1), 1}}}), false},
        {"audio ready, video not blocked with an empty reader queue", with({audioReady, M{{st(28, 0), 0}}}), false},
        {"the controller is not asked while the stall guard holds",
         with({M{{st(17), 0}, {st(28, 0), 0}, {st(28, 1), 0}, {st(52), 1}}}), true},
        {"nor once the reader holds enough", with({videoReady, audioReady, M{{st(50), 1}, {st(52), 1}}}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proxy->statuses = c.statuses;
        EXPECT_EQ(c.end, ends());
    }
}

// Starting directly in buffering, one video buffer is pulled and handed
// straight back (a control too); any other kind goes back to its pool.
TEST_F(BufferingEndTest, DirectBufferingHandsTheFirstVideoBufferBack) {
    // The video stream is already ready through 46 and 47, so ends() stays true and the test can
    // look at the buffer handling alone.
    proxy->statuses = {{st(20, 0), 1}, {st(5), 1}, {st(43), 1}, {st(46, 0), 1}, {st(47, 0), 1}, {st(17), 1}};
    proxy->push(0, kBufferVideo, 40);
    proxy->push(0, kBufferControl, 0, 0, 2);
    proxy->push(0, kBufferAudio, 23);
    // Each call pulls one buffer, so three calls empty the slot: the video frame, the control and
    // the audio buffer.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ends());
    EXPECT_EQ((std::vector<std::string>{"0:v40", "0:c2"}), proxy->handedBack);
    EXPECT_EQ((std::vector<std::string>{"a23"}), proxy->pool);
    EXPECT_TRUE(ends()) << "nothing to pull";
    // Without status 43 nothing is pulled.
    proxy->push(0, kBufferVideo, 80);
    // Status 43 stands for the direct start; with it cleared the queue must stay as it is. The
    // frame left in slot 0 is freed by the proxy's destructor.
    proxy->statuses[st(43)] = 0;
    EXPECT_TRUE(ends());
    EXPECT_EQ(1u, proxy->slots[0].size());
}

TEST_F(BufferingEndTest, TimesOutAfterThirtySeconds) {
    // The two ages lie on either side of the limit of 30000 ms: 29000 and 31001.
    for (long long elapsed : {29000LL, 30001LL + 1000}) {
        SCOPED_TRACE(elapsed);
        proxy->events.clear();
        // Video holds none of the 3 frames it needs, so buffering cannot end by itself. Status 54
        // is the limit in ms and the 64-bit status 56 the start time.
        proxy->statuses = {{st(20, 0), 1}, {st(28, 0), 5}, {st(45, 0), 3}, {st(17), 1}, {st(54), 30000}};
        proxy->statuses64[56] = now - elapsed;
        EXPECT_FALSE(ends());
        // The time-out shows as event 12; the answer of isBufferingEnd stays false even when it is
        // sent.
        EXPECT_EQ(elapsed > 30000 ? 1 : 0, proxy->count(12));
    }
    // A load controller takes the time-out away unless status 55 keeps it.
    proxy->events.clear();
    proxy->statuses[st(52)] = 1;
    // 40000 ms is well past the limit, so a missing event can be put down to the load controller.
    proxy->statuses64[56] = now - 40000;
    EXPECT_FALSE(ends());
    EXPECT_EQ(0, proxy->count(12));
    proxy->statuses[st(55)] = 1;
    EXPECT_FALSE(ends());
    EXPECT_EQ(1, proxy->count(12));
}

TEST_F(BufferingEndTest, StartMotionRunsPassesAndResumes) {
    // Buffering already enough: pass 0, then the end event.
    proxy->statuses = {{st(1), 1}, {st(62), 1}};
    // One motion serves all three runs. Status 62 says the player is buffering, and with no stream
    // present buffering is over at the first check.
    AVStreamBufferingMotion motion{Strong<AVStreamMotionDataProxy>(proxy.get())};
    EXPECT_EQ(0, motion.startMotion());
    std::vector<int> kinds;
    for (const auto& e : proxy->events) kinds.push_back(e.first);
    EXPECT_EQ((std::vector<int>{14, 16}), kinds);
    // Pass by pass: one waiting pass, then the end.
    proxy->events.clear();
    // Status 61 selects the pass-by-pass way, seen as event 13 where the first run sent 14. Event
    // 16 closes both.
    proxy->statuses[st(61)] = 1;
    EXPECT_EQ(0, motion.startMotion());
    kinds.clear();
    for (const auto& e : proxy->events) kinds.push_back(e.first);
    EXPECT_EQ((std::vector<int>{13, 16}), kinds);
    // Not buffering: only the end.
    proxy->events.clear();
    proxy->statuses[st(62)] = 0;
    motion.startMotion();
    // The assertion stops the test here if the list is empty, since the next line indexes it.
    ASSERT_EQ(1u, proxy->events.size());
    EXPECT_EQ(16, proxy->events[0].first);
}

// ---------------------------------------------------------------------------
// Pre-render motion

class PreRenderTest : public MotionTest {
protected:
    // Tests in this fixture add single keys to the map; replacing the whole map would lose status
    // 1, which is set here for all of them.
    void SetUp() override { proxy->statuses[st(1)] = 1; }
    // The motion is destroyed on return, so the lists are compared after it has let go of whatever
    // it held.
    void run(AVMotionConfig config) {
        AVStreamPreRenderMotion motion(Strong<AVStreamMotionDataProxy>(proxy.get()), config);
        motion.startMotion();
    }
    static AVMotionConfig frames(int n) { return AVMotionConfig{{6, AVMotionValue(int32_t{n})}}; }
};

// With one frame wanted, v0 is handed back and v40 stays queued. Three audio buffers follow in
// order, and a69 is left in its slot.
TEST_F(PreRenderTest, OneFramePassesOnThenAudioIsHeldAndHandedBack) {
    for (long long pts : {0LL, 40LL}) proxy->push(0, kBufferVideo, pts);
    for (long long pts : {0LL, 23LL, 46LL, 69LL}) proxy->push(1, kBufferAudio, pts);
    run(frames(1));
    EXPECT_EQ((std::vector<std::string>{"0:v0", "1:a0", "1:a23", "1:a46"}), proxy->handedBack);
    EXPECT_EQ(1u, proxy->slots[0].size()); // the second frame was not read
    // Event 2 must be sent once, not once per frame.
    EXPECT_EQ(1, proxy->count(2));
}

TEST_F(PreRenderTest, FiveFramesConfiguredPrepareThree) {
    // Four frames are queued so that the limit of three shows: v120 must still be in the slot at
    // the end.
    for (long long pts : {0LL, 40LL, 80LL, 120LL}) proxy->push(0, kBufferVideo, pts);
    proxy->push(1, kBufferAudio, 0);
    run(frames(5));
    EXPECT_EQ((std::vector<std::string>{"0:v0", "0:v40", "0:v80", "1:a0"}), proxy->handedBack);
    EXPECT_EQ(1u, proxy->slots[0].size());
}

TEST_F(PreRenderTest, EndControlStopsReadingAndGoesBackLast) {
    proxy->push(0, kBufferVideo, 0);
    proxy->push(0, kBufferVideo, 40);
    // Control kind 0 is the end marker. It arrives where the third wanted frame would be, so the
    // motion gives up reading before it turns to audio.
    proxy->push(0, kBufferControl, 0, 0, 0);
    proxy->push(1, kBufferAudio, 0);
    run(frames(3));
    EXPECT_EQ((std::vector<std::string>{"0:v0", "0:v40", "0:c0"}), proxy->handedBack);
    EXPECT_EQ(1u, proxy->slots[1].size()); // audio was never read
}

TEST_F(PreRenderTest, FramesBeforeTheTargetAreDroppedOnlyWithinTheRange) {
    // The target is 3000 and the first buffer lies 2000 ms before it: inside a range of 3000, so
    // early buffers are dropped, but outside a range of 1000, so nothing is dropped, not even
    // a2000.
    for (long long range : {3000LL, 1000LL}) {
        SCOPED_TRACE(range);
        proxy->handedBack.clear();
        proxy->pool.clear();
        proxy->statuses[st(14)] = 1; // audio only
        for (long long dts : {1000LL, 2000LL, 3000LL, 4000LL}) proxy->push(1, kBufferAudio, dts, dts);
        AVMotionConfig config = frames(1);
        // Keys 1 and 2 are stored as 64-bit values because a 64-bit read ignores an entry of the
        // other width.
        config[1] = int64_t{3000};
        config[2] = int64_t{range};
        run(config);
        if (range == 3000) {
            EXPECT_EQ((std::vector<std::string>{"a1000", "a2000"}), proxy->pool);
            EXPECT_EQ((std::vector<std::string>{"1:a3000", "1:a4000"}), proxy->handedBack);
        } else {
            EXPECT_TRUE(proxy->pool.empty());
            EXPECT_EQ(3u, proxy->handedBack.size());
            // Three of the four buffers were handed back and one is left. After the delete the
            // slot must be cleared, or the proxy's destructor would free the same buffer again.
            for (auto& q : proxy->slots[1]) delete q;
            proxy->slots[1].clear();
        }
    }
}

TEST_F(PreRenderTest, AudioBeforeTheFirstFrameIsDroppedWhenAligned) {
    proxy->statuses[st(3)] = 1;
    // The first frame at 5000 is what audio is aligned to: 4000 and 4500 come before it and go to
    // the pool, 5000 and later are kept.
    proxy->push(0, kBufferVideo, 5000);
    for (long long pts : {4000LL, 4500LL, 5000LL, 5023LL, 5046LL}) proxy->push(1, kBufferAudio, pts);
    AVMotionConfig config = frames(1);
    config[5] = int32_t{1};
    run(config);
    EXPECT_EQ((std::vector<std::string>{"a4000", "a4500"}), proxy->pool);
    EXPECT_EQ(1, proxy->count(1005));
    // The value sent is the distance from the first audio buffer to the first frame, 5000 - 4000 =
    // 1000.
    for (const auto& e : proxy->events) {
        if (e.first == 1005) {
            EXPECT_EQ(1000, e.second);
        }
    }
    // 2001 ms or more before the first frame: not aligned, nothing dropped.
    proxy->pool.clear();
    proxy->events.clear();
    // The first run has emptied both slots, so the new buffers start from a known state. Audio at
    // 2999 is 2001 ms early.
    proxy->push(0, kBufferVideo, 5000);
    for (long long pts : {2999LL, 4000LL, 5000LL}) proxy->push(1, kBufferAudio, pts);
    run(config);
    EXPECT_TRUE(proxy->pool.empty());
    EXPECT_EQ(0, proxy->count(1005));
}

// A motion whose system time the test sets.
class TimedPreRender : public AVStreamPreRenderMotion {
public:
    using AVStreamPreRenderMotion::AVStreamPreRenderMotion;
    long long now = 0;

protected:
    int64_t nowMs() const override { return now; }
};

TEST_F(PreRenderTest, BufferingStartIsReportedAfter1500Ms) {
    struct Case {
        const char* name;
        long long elapsed;
        bool local;
        int sent;
    };
    const Case cases[] = {
        {"1500 ms", 1500, false, 0}, {"1501 ms", 1501, false, 1}, {"local file at 1501 ms", 1501, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proxy->events.clear();
        // The status map carries over between rows, so both local-file statuses are written each
        // time, with 0 as well as 1.
        proxy->statuses[st(11)] = c.local ? 1 : 0;
        proxy->statuses[st(12)] = c.local ? 1 : 0;
        TimedPreRender motion(Strong<AVStreamMotionDataProxy>(proxy.get()), frames(1));
        motion.now = 10000;
        // Must come before the check: the elapsed time is counted from the moment of
        // prepareMotion, here 10000.
        motion.prepareMotion();
        motion.now = 10000 + c.elapsed;
        // Called twice on purpose: the row at 1501 ms expects one event, so the second check must
        // not report again.
        motion.checkBufferingState();
        motion.checkBufferingState();
        EXPECT_EQ(c.sent, proxy->count(0));
    }
}

} // namespace
