/*
 * Puts a player between recording neighbour modules, a recording wrapper and an option panel, then
 * checks who answers or receives a given key. The fixture links one echo module to each of the
 * player's pads under test and one to an upstream relay pad; the answers encode the module's tag
 * and the key, so a returned number reveals its route. Tests vary the configuration, the links or
 * the relay flag and compare results with the modules' and the wrapper's logs. A final test runs
 * setters on one thread against reads on another. Calling build() again replaces the player, panel
 * and modules, while the wrapper and its log last for the whole test.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/player/AVBasePlayerFakes.h"

namespace {

using namespace zvtest::bp;
using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
using com::xq::yqbkit::String;

// Who answers: each module behind a pad answers with its tag.
enum Tag : int {
    // Marks table rows that expect no delivery. Module tags start at 1, so a tag returned as a
    // setter's result cannot be taken for 0 (done) or -1 (refused).
    kNone = 0,
    kFormater = 1,
    kVideoIn = 2,
    kAudioIn = 3,
    kInteraction = 4,
    kAudioEnd = 5,
    kRelay = 6,
    kAudioOut = 7,
};

// Key 129 asked of tag 2 gives 200129. The low 16 bits never exceed 65535, so they cannot spill
// into the tag's digits, and the mask drops marks carried in higher bits.
int echo(int tag, int key) { return tag * 100000 + (key & 0xFFFF); }

// A neighbour module that answers every query with its tag and the key's
// low 16 bits, and records what it is asked and sent.
class EchoModule : public AVSource, public AVStreamResponder {
public:
    explicit EchoModule(int tag) : AVSource(900 + tag, 0, 700, nullptr), tag(tag) {}

    const int tag;
    std::map<int, int> overrides; // low 16 bits -> int answer
    mutable std::vector<std::pair<int, long long>> asked; // (key, default) of int and int64 queries
    std::vector<std::pair<int, long long>> received;      // (key, value) of deliveries
    float lastReal = 0.0f;
    // Null until linkWith() runs. Tests also use it to send and query from the neighbour's side.
    RefPtr<AVStreamPad> pad; // its pad towards the player

    int queryIntReceived(const RefPtr<AVStreamPad>&, int key, int def) const override {
        // The log keeps the full key with its marks, while the override lookup below uses the low
        // 16 bits, so a test can check the marks and still override by plain key.
        asked.emplace_back(key, def);
        auto it = overrides.find(key & 0xFFFF);
        return it != overrides.end() ? it->second : echo(tag, key);
    }
    unsigned long long queryInt64Received(const RefPtr<AVStreamPad>&, int key, unsigned long long def) const override {
        asked.emplace_back(key, static_cast<long long>(def));
        // Overrides do not apply here; they belong to the int query alone.
        return static_cast<unsigned long long>(echo(tag, key));
    }
    long queryPtrReceived(const RefPtr<AVStreamPad>&, int key) const override { return echo(tag, key); }
    int queryValueReceived(const RefPtr<AVStreamPad>&, int key, void* out, unsigned long size) const override {
        const int v = echo(tag, key);
        // Mimics a real value query: a null or too small buffer is refused and left unwritten.
        if (out == nullptr || size < sizeof(v)) return -1;
        std::memcpy(out, &v, sizeof(v));
        return 0;
    }
    // Returns the tag and leaves the holder untouched, so these queries can be checked by result
    // but not by content.
    int queryStrongReceived(const RefPtr<AVStreamPad>&, int, Strong<BaseRef>&) const override { return tag; }
    int queryRefDynReceived(const RefPtr<AVStreamPad>&, int, RefDyn<com::xq::yqbkit::BaseRef>&) const override {
        return tag;
    }
    String queryStringReceived(const RefPtr<AVStreamPad>&, int key) const override {
        return String::fromChars(std::to_string(echo(tag, key)).c_str());
    }
    int receiveValue(RefPtr<AVStreamPad>&, int key, const void* data, unsigned long size) override {
        // For blobs the size is logged in place of a value; a payload of float size is also copied
        // to lastReal so that a test can check the bytes arrived.
        received.emplace_back(key, static_cast<long long>(size));
        if (data != nullptr && size == sizeof(float)) std::memcpy(&lastReal, data, sizeof(float));
        // Setters answer with the tag, so the result the player passes back names the module that
        // took the delivery.
        return tag;
    }
    int receiveIntValue(RefPtr<AVStreamPad>&, int key, int value) override {
        received.emplace_back(key, value);
        return tag;
    }
    int receiveInt64Value(RefPtr<AVStreamPad>&, int key, unsigned long long value) override {
        received.emplace_back(key, static_cast<long long>(value));
        return tag;
    }
    int receivePtrValue(RefPtr<AVStreamPad>&, int key, long value) override {
        received.emplace_back(key, value);
        return tag;
    }
    int receiveStrong(RefPtr<AVStreamPad>&, int key, const Strong<BaseRef>&) override {
        received.emplace_back(key, 0);
        return tag;
    }

    // Links a new pad of this module with the player's pad, both ways.
    int linkWith(RefPtr<AVStreamPad>& playerPad) {
        // A link joins opposite directions: a player input pad needs an output pad on this side,
        // and the other way round. The type is copied from the player's pad so that both ends
        // agree.
        if (playerPad->direction() == kPadInput) {
            pad = RefPtr<AVStreamPad>::makeNew<AVStreamOutputPad>(this, playerPad->type(), -1);
            addOutputPad(pad);
        } else {
            pad = RefPtr<AVStreamPad>::makeNew<AVStreamInputPad>(this, playerPad->type(), -1);
            addInputPad(pad);
        }
        // The result is 0 on success, which link() asserts.
        return AVStreamPad::linkPads(pad, playerPad);
    }
};

// The wrapper as parent and assembly hooks, recording the values it gets.
class RecordingSetting : public FakeSetting {
public:
    std::vector<std::pair<int, long long>> sets;
    std::vector<int> asked;
    // Returned by the wrapper's setters. kAudioIn has the same number, so tests that expect 3 also
    // look at sets to prove the call came here.
    int setResult = 3;
    int setIntValue(int key, int value) override {
        sets.emplace_back(key, value);
        return setResult;
    }
    int setValue(int key, const void*, unsigned long size) override {
        sets.emplace_back(key, static_cast<long long>(size));
        return setResult;
    }
    int setPtrValue(int key, long value) override {
        sets.emplace_back(key, value);
        return setResult;
    }
    int getIntValue(int key, int def) const override {
        // The getter is const in the interface and asked is not mutable, hence the cast; the
        // object itself is created non-const.
        const_cast<RecordingSetting*>(this)->asked.push_back(key);
        return FakeSetting::getIntValue(key, def);
    }
};

// The using-declarations turn inherited members public, so tests can preset them and read them
// back without going through the key accessors.
class ValuesPlayer : public TestPlayer {
public:
    using TestPlayer::TestPlayer;
    using AVBasePlayer::mBufferDuration;
    using AVBasePlayer::mDecoderCreateTime;
    using AVBasePlayer::mFormaterCreateTime;
    using AVBasePlayer::mOutletCreateTime;
    using AVBasePlayer::mParameterA;
    using AVBasePlayer::mParameterB;
    using AVBasePlayer::mPositionInterval;
    using AVBasePlayer::mQueueEnqueued;
    using AVBasePlayer::mSpeedCheckFactorDown;
    using AVBasePlayer::mSpeedCheckFactorUp;
    using AVPlayer::mRelay;
    using AVPlayer::mSortQueue;
    using AVStreamResponder::mUpstreamRelayPad;
};

// A frame that reports its destruction.
class CountedFrame : public AVBuffer {
public:
    // The counter is written from the destructor, so the int must outlive the frame.
    explicit CountedFrame(int* gone) : AVBuffer(kBufferVideo), mGone(gone) {}
    ~CountedFrame() override { ++*mGone; }

private:
    int* mGone;
};

class AVPlayerValuesTest : public ::testing::Test {
public:
    struct Options {
        bool storeFirst = false; // AVConfig 49060 == 2
        bool directOptions = true; // AVConfig 49059 == 2
        bool withSetting = true;
        bool link = true;
    };

    void SetUp() override { build(Options()); }
    void TearDown() override { teardown(); }

    void build(const Options& o) {
        // Starting from a clean slate lets a test call build() once per table row; each call
        // creates new modules, so their logs start empty.
        teardown();
        config = RefPtr<AVConfig>::makeNew();
        // The configuration is filled before the panel and the player are constructed, so anything
        // they read from it during construction is already final.
        if (o.storeFirst) config->setIntValue(49060, 2);
        if (o.directOptions) config->setIntValue(49059, 2);
        metrics = RefPtr<AVMetrics>::makeNew();
        panel = RefPtr<AVInteractionPanel>::makeNew(RefPtr<const AVConfig>(config), metrics, nullptr);
        // Without the wrapper the player gets a null parent, and the keys that belong to the
        // wrapper fall back to the caller's default or -1.
        player = Strong<ValuesPlayer>(new ValuesPlayer(o.withSetting ? &*setting : nullptr, &notifier, panel));
        if (!o.link) return;
        link(kFormater, player->mFormaterPad);
        link(kVideoIn, player->mVideoInPad);
        link(kAudioIn, player->mAudioInPad);
        link(kInteraction, player->mInteractionPad);
        link(kAudioEnd, player->mAudioEndPad);
        link(kAudioOut, player->mAudioOutPad);
        // Relayed requests leave through the upstream relay pad.
        RefPtr<AVStreamPad> up = RefPtr<AVStreamPad>::makeNew<AVStreamInputPad>(player.get(), 0, 7);
        // The pad is added to the player and named as its relay pad before the module is linked to
        // it, so the kRelay module sits on the pad that relayed requests use.
        player->addInputPad(up);
        player->mUpstreamRelayPad = up;
        link(kRelay, up);
    }

    void link(int tag, RefPtr<AVStreamPad>& playerPad) {
        Strong<EchoModule> m(new EchoModule(tag));
        // ASSERT leaves only this helper, not the test. After a failed link the tag is missing
        // from modules and mod() throws on it.
        ASSERT_EQ(0, m->linkWith(playerPad));
        modules[tag] = m;
    }

    void teardown() {
        // Both sides give up their links before the player is dropped and the modules are
        // released, so no pad stays joined to a peer whose owner is gone. On the first call, from
        // SetUp, there are no modules and no player yet.
        for (auto& m : modules) m.second->unlinkAllPads();
        if (player) player->unlinkAllPads();
        player.drop();
        modules.clear();
    }

    // at() throws for a tag that was not linked, where operator[] would insert an empty holder and
    // then dereference it.
    EchoModule& mod(int tag) { return *modules.at(tag); }
    // The module stays in the map, so its logs can still be read after the link is cut.
    void unlink(int tag) { modules.at(tag)->unlinkAllPads(); }

    RefPtr<AVConfig> config;
    RefPtr<AVMetrics> metrics;
    RefPtr<AVInteractionPanel> panel;
    Strong<RecordingSetting> setting{new RecordingSetting()};
    FakeNotifier notifier;
    Strong<ValuesPlayer> player;
    std::map<int, Strong<EchoModule>> modules;
};

// ---------------------------------------------------------------------------
// getIntValue of the base player

TEST_F(AVPlayerValuesTest, ModuleIntKeysTakeTheRecordThenTheirPadThenTheDefault) {
    // Names the parameter record that may hold the key: mParameterA, mParameterB, or neither.
    enum Record { kA, kB, kNoRecord };
    struct Row {
        int key;
        Record record;
        int pad;
    };
    const Row rows[] = {
        {21, kA, kFormater},  {22, kA, kFormater},  {144, kA, kFormater}, {175, kA, kFormater},
        {176, kA, kFormater}, {34, kA, kVideoIn},   {35, kA, kVideoIn},   {70, kA, kVideoIn},
        {71, kA, kVideoIn},   {72, kA, kVideoIn},   {73, kA, kVideoIn},   {234, kA, kVideoIn},
        {52, kB, kFormater},  {54, kB, kFormater},  {65, kB, kFormater},  {53, kB, kAudioIn},
        {1149, kNoRecord, kVideoIn},
    };
    // Differs from 77, 66 and the echoes, so each possible source of an answer can be told apart.
    constexpr int kDefault = 5;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key);
        // Each row needs empty records and logs; values left by the previous key would hide where
        // the answer came from.
        build(Options());
        PlayerParameter* rec = r.record == kA ? &player->mParameterA : r.record == kB ? &player->mParameterB : nullptr;
        // A record that holds the key answers when it differs from the default.
        const bool held = rec != nullptr && rec->setIntValue(r.key, 77) == 0;
        // The other record never answers for this key.
        PlayerParameter* other = r.record == kA ? &player->mParameterB : &player->mParameterA;
        // The result is ignored because this record may refuse the key. If it does take it, an
        // answer of 66 would expose a lookup in the wrong record.
        other->setIntValue(r.key, 66);
        // With key 21 held by record A the answer is 77; were it not held, the formater would give
        // 100021. Key 1149 has no record, so the answer is 201149 from the video-in module.
        EXPECT_EQ(held ? 77 : echo(r.pad, r.key), player->getIntValue(r.key, kDefault));
        // The extra bits lie above the low 16 and must not change which key is matched.
        EXPECT_EQ(held ? 77 : echo(r.pad, r.key), player->getIntValue(r.key | 0x300000, kDefault));

        // A record value equal to the default is not taken.
        if (held) rec->setIntValue(r.key, kDefault);
        EXPECT_EQ(echo(r.pad, r.key), player->getIntValue(r.key, kDefault));
        ASSERT_FALSE(mod(r.pad).asked.empty());
        // The caller's default travels along with the query, so the module knows what to answer
        // for a key it does not hold.
        EXPECT_EQ(kDefault, mod(r.pad).asked.back().second);

        unlink(r.pad);
        // With the pad unlinked nobody is left to ask. A held record was set to the default above,
        // so it cannot supply another value either.
        EXPECT_EQ(kDefault, player->getIntValue(r.key, kDefault));
        EXPECT_TRUE(mod(kRelay).asked.empty()) << "answered locally, never relayed";
    }
}

TEST_F(AVPlayerValuesTest, PlayerIntKeys) {
    setting->values[25152] = 41;
    player->mMinCache = 60;
    EXPECT_EQ(41, player->getIntValue(25152, 9));
    EXPECT_EQ(60, player->getIntValue(1083, 9));
    EXPECT_EQ(0, player->getIntValue(1021, 9));
    // Key 1182 follows mRelay: 1 here, and 0 once the flag is cleared in
    // WithoutRelayKeysClimbTheParentChain.
    EXPECT_EQ(1, player->getIntValue(1182, 9));
    // Keys the player does not hold go through the relay, marked as asked.
    EXPECT_EQ(echo(kRelay, 4444), player->getIntValue(4444, 9));
    // A count of one also proves that the four keys above were answered without the relay.
    ASSERT_EQ(1u, mod(kRelay).asked.size());
    EXPECT_EQ(4444 | AVPlayer::kStoreAsked | kForwardHop, mod(kRelay).asked[0].first);
    EXPECT_EQ(9, mod(kRelay).asked[0].second);

    Options noSetting;
    noSetting.withSetting = false;
    build(noSetting);
    // The wrapper answered 41 above; with no wrapper the caller's default comes back.
    EXPECT_EQ(9, player->getIntValue(25152, 9));
}

// ---------------------------------------------------------------------------
// Queue and sample questions

TEST_F(AVPlayerValuesTest, QueueQuestionsByStream) {
    struct Row {
        int stream;
        int queued;
        bool inLinked;
        int enough, empty, size;
    };
    // Key 128 gives -1 on an empty queue and otherwise asks the in source; key 129 is the reverse.
    // Two video buffers give 200128, -1 and 2. When the source has to be asked but is unlinked,
    // the answer is 0. Streams other than 0 and 1 get -1 for all three keys, even with buffers
    // queued.
    const Row rows[] = {
        {0, 0, true, -1, echo(kVideoIn, 129), 0},
        {0, 2, true, echo(kVideoIn, 128), -1, 2},
        {1, 0, true, -1, echo(kAudioIn, 129), 0},
        {1, 3, true, echo(kAudioIn, 128), -1, 3},
        {1, 1, false, 0, -1, 1},
        {1, 0, false, -1, 0, 0},
        {2, 2, true, -1, -1, -1},
        {-1, 0, true, -1, -1, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "stream " << r.stream << " queued " << r.queued);
        // Rebuilding also empties the stream queues filled by the previous row.
        build(Options());
        for (int i = 0; i < r.queued; ++i) {
            AVBuffer* b = new AVBuffer(kBufferVideo);
            player->streamQueue(r.stream).enqueue_l(b);
        }
        const int in = r.stream == 0 ? kVideoIn : kAudioIn;
        if (!r.inLinked) unlink(in);
        // The caller's default names the stream.
        EXPECT_EQ(r.enough, player->getIntValue(128, r.stream));
        EXPECT_EQ(r.empty, player->getIntValue(129, r.stream));
        EXPECT_EQ(r.size, player->getIntValue(131, r.stream));
        if (r.inLinked && r.stream >= 0 && r.stream <= 1) {
            // The in source is asked with the stream as default.
            ASSERT_FALSE(mod(in).asked.empty());
            // Each linked row of stream 0 or 1 asks its source through one of the two keys, 128 or
            // 129, depending on whether the queue is empty.
            EXPECT_EQ(r.stream, mod(in).asked.back().second);
        }
    }
}

TEST_F(AVPlayerValuesTest, AudioQueueSizeCountsTheGraphOnlyWhenOption846Is3) {
    struct Row {
        int option846;
        bool graph;
        int size;
    };
    // With option 846 at 3 and a graph present, the two queued buffers are added to the audio-out
    // module's own answer: 2 + 700131 = 700133. If either condition fails, the result is just the
    // 2.
    const Row rows[] = {{3, true, 2 + echo(kAudioOut, 131)}, {3, false, 2}, {0, true, 2}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.option846 << " " << r.graph);
        build(Options());
        // Written straight into the panel's values, because setting 846 by key is refused, as
        // StoreFirstSetters shows.
        panel->values().i846.store(r.option846);
        // The graph is recognised by the answer 202 to key 1181. Without the override the module
        // echoes 701181, which counts as no graph although the pad is linked.
        if (r.graph) mod(kAudioOut).overrides[1181] = 202;
        for (int i = 0; i < 2; ++i) {
            AVBuffer* b = new AVBuffer(kBufferAudio);
            player->streamQueue(1).enqueue_l(b);
        }
        EXPECT_EQ(r.size, player->getIntValue(131, 1));
    }
}

TEST_F(AVPlayerValuesTest, SampleQuestionsFollowOption25310) {
    struct Row {
        int option25310;
        bool linked;
        int rate, samples;
    };
    // The option moves only key 142: 100142 from the formater at 0, 300142 from the audio-in
    // module at 1. Key 143 goes to the audio-in module in both cases. Unlinked, both keys return
    // the default 7.
    const Row rows[] = {
        {0, true, echo(kFormater, 142), echo(kAudioIn, 143)},
        {0, false, 7, 7},
        {1, true, echo(kAudioIn, 142), echo(kAudioIn, 143)},
        {1, false, 7, 7},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.option25310 << " " << r.linked);
        build(Options());
        panel->setIntValue(25310, r.option25310);
        if (!r.linked) {
            unlink(kFormater);
            unlink(kAudioIn);
        }
        EXPECT_EQ(r.rate, player->getIntValue(142, 7));
        EXPECT_EQ(r.samples, player->getIntValue(143, 7));
    }
}

// ---------------------------------------------------------------------------
// int64, holders and pointers

TEST_F(AVPlayerValuesTest, Int64Keys) {
    player->mFormaterCreateTime = 111;
    player->mDecoderCreateTime = 222;
    player->mOutletCreateTime = 333;
    player->mQueueEnqueued[0] = 4;  // video: 33 ms per buffer until a parameter says otherwise
    // Here the duration per buffer is set explicitly, so the length for stream 1 is 10 * 23 = 230;
    // stream 0 gives 4 * 33 = 132.
    player->mQueueEnqueued[1] = 10;
    player->mBufferDuration[1] = 23;
    struct Row {
        int key;
        long long expected;
    };
    // The default passed is 99, so the zeros are real answers and not fallbacks. Keys 847 and 858
    // leave through the relay while 848, 850 and 857 between them are answered by the player.
    const Row rows[] = {
        {470, 111}, {476, 222}, {477, 333}, {491, 132}, {492, 230}, {615, 0},
        {1178, echo(kVideoIn, 1178)},
        {848, 0}, {850, 0}, {857, 0}, {892, 0},
        {847, echo(kRelay, 847)}, {858, echo(kRelay, 858)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(r.expected, static_cast<long long>(player->getInt64Value(r.key, 99)));
    }
    unlink(kVideoIn);
    EXPECT_EQ(99u, player->getInt64Value(1178, 99));

    // Stream 2 is valid and has nothing enqueued, hence 0; 3 and -1 are out of range and return
    // the default.
    EXPECT_EQ(0, player->getCachedBufferLen(2, 7));
    EXPECT_EQ(7, player->getCachedBufferLen(3, 7));
    EXPECT_EQ(7, player->getCachedBufferLen(-1, 7));
    // Key 492 selects stream 1, the same 230 as above; 493 names no stream and yields the default.
    EXPECT_EQ(230, player->getCachedBufferLenWithKey(492, 7));
    EXPECT_EQ(7, player->getCachedBufferLenWithKey(493, 7));
}

TEST_F(AVPlayerValuesTest, RefDynHandsOutTheConfigurationAndTheMetrics) {
    RefDyn<const AVConfig> cfg;
    RefDyn<AVMetrics> met;
    EXPECT_EQ(0, player->getRefDyn(179, cfg));
    // The high bit is ignored in matching, as it is for int keys.
    EXPECT_EQ(0, player->getRefDyn(180 | 0x200000, met));
    EXPECT_EQ(config.get(), cfg.get());
    EXPECT_EQ(metrics.get(), met.get());
    // Other keys go through the relay.
    RefDyn<AVMetrics> other;
    // The number is the relay module's tag, passed back as the result of the query.
    EXPECT_EQ(kRelay, player->getRefDyn(181, other));
}

TEST_F(AVPlayerValuesTest, PointerKeys) {
    // The queue is handed out as a raw address and stays the player's; it is valid only as long as
    // the player lives.
    const long queue = player->getPtrValue(828);
    ASSERT_NE(0, queue);
    EXPECT_EQ(reinterpret_cast<long>(player->mSortQueue.get()), queue);
    // These are answered with null by the player itself although the relay is linked, whereas 866,
    // in their midst, is relayed.
    for (int key : {865, 867, 868, 869}) EXPECT_EQ(0, player->getPtrValue(key)) << key;
    EXPECT_EQ(echo(kRelay, 866), player->getPtrValue(866));
}

TEST_F(AVPlayerValuesTest, TheSortQueueGivesBackItsBuffersWithThePlayer) {
    int gone = 0;
    auto* queue = reinterpret_cast<com::xq::zvm::utils::AVSortQueue*>(player->getPtrValue(828));
    AVBuffer* b = new CountedFrame(&gone);
    // After a successful enqueue the test must not delete the buffer: the queue destroys it
    // together with the player. The count has to be 0 before teardown and exactly 1 after it; 2
    // would mean a double release.
    ASSERT_EQ(0, queue->enqueue_l(b));
    EXPECT_EQ(0, gone);
    // Both queue and b dangle from here on; only the counter may be read.
    teardown();
    EXPECT_EQ(1, gone);
}

// ---------------------------------------------------------------------------
// Setters of the base player

TEST_F(AVPlayerValuesTest, IntSettersByKey) {
    // A known start value that differs from all values set below, so the first row shows a real
    // change.
    player->mSpeedCheckThreshold1 = 700;
    struct Row {
        int key;
        int value;
        int result;
        int to;            // module that receives the key, or kNone
        long long sent;    // value it receives
    };
    // The rows share one player and depend on their order. Key 152 takes seconds (3 becomes 3000)
    // and 25233 milliseconds, both for threshold 1; 25163 and 25234 do the same for threshold 2.
    // Thus 25163 with 4 stores 4000 but delivers 2500, the first threshold left by the row before.
    const Row rows[] = {
        {152, 3, 0, kFormater, 3000},      // threshold 1 := 3000
        {25233, 2500, 0, kFormater, 2500}, // threshold 1 := 2500
        {25163, 4, 0, kFormater, 2500},    // threshold 2 := 4000; the first threshold is sent
        {25234, 4500, 0, kFormater, 2500}, // threshold 2 := 4500
        {196, 8, kAudioEnd, kAudioEnd, 8},
        {1023, 9, kInteraction, kInteraction, 9},
        {25237, 250, 0, kNone, 0},
        {21, 640, 0, kNone, 0},
        {22, 360, 0, kNone, 0},
    };
    // Expected thresholds 1 and 2 after each of the first four rows. A 0 in the second column
    // means that threshold 2 has not been set yet and is not checked.
    const int thresholds[][2] = {{3000, 0}, {2500, 0}, {2500, 4000}, {2500, 4500}};
    int step = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(r.result, player->setIntValue(r.key, r.value));
        if (r.to != kNone) {
            ASSERT_FALSE(mod(r.to).received.empty());
            EXPECT_EQ(r.key, mod(r.to).received.back().first);
            EXPECT_EQ(r.sent, mod(r.to).received.back().second);
        }
        // Later rows do not concern the thresholds.
        if (step < 4) {
            EXPECT_EQ(thresholds[step][0], player->mSpeedCheckThreshold1);
            if (thresholds[step][1] != 0) {
                EXPECT_EQ(thresholds[step][1], player->mSpeedCheckThreshold2);
            }
        }
        ++step;
    }
    EXPECT_EQ(250, player->mPositionInterval);
    EXPECT_EQ(640, player->mParameterA.getIntValue(21, 0));
    EXPECT_EQ(360, player->mParameterA.getIntValue(22, 0));
    // Keys with kNone are kept in the player, and no key of the table may reach the relay.
    EXPECT_TRUE(mod(kRelay).received.empty());

    // The wrapper's keys.
    EXPECT_EQ(3, player->setIntValue(19, 1));
    EXPECT_EQ(3, player->setIntValue(20, 0));
    ASSERT_EQ(2u, setting->sets.size());
    EXPECT_EQ(std::make_pair(19, 1LL), setting->sets[0]);

    // Seconds that overflow ms saturate.
    player->setIntValue(152, INT_MAX / 10);
    EXPECT_EQ(INT_MAX, player->mSpeedCheckThreshold1);
    player->setIntValue(25163, INT_MIN / 10);
    EXPECT_EQ(INT_MIN, player->mSpeedCheckThreshold2);
}

TEST_F(AVPlayerValuesTest, IntSettersWithoutTheirTarget) {
    Options o;
    o.withSetting = false;
    build(o);
    unlink(kAudioEnd);
    unlink(kInteraction);
    unlink(kFormater);
    // These setters only pass the value on, so a missing target is reported as -1.
    for (int key : {19, 20, 196, 1023}) EXPECT_EQ(-1, player->setIntValue(key, 1)) << key;
    // Threshold setters succeed even with the formater unlinked, because the value is stored in
    // the player; the delivery is an extra.
    EXPECT_EQ(0, player->setIntValue(152, 2));
    EXPECT_EQ(2000, player->mSpeedCheckThreshold1);
}

TEST_F(AVPlayerValuesTest, NetworkAdaptParamsSendAnyKeyWithTheFirstThreshold) {
    player->mSpeedCheckThreshold1 = 1500;
    // The 7 is dropped: a key that names no threshold changes nothing, yet the formater still
    // receives that key with the current first threshold, 1500.
    EXPECT_EQ(0, player->setNetworkAdaptParams(999, 7));
    ASSERT_EQ(1u, mod(kFormater).received.size());
    EXPECT_EQ(std::make_pair(999, 1500LL), mod(kFormater).received[0]);
    EXPECT_EQ(1500, player->mSpeedCheckThreshold1);
}

TEST_F(AVPlayerValuesTest, BlobSettersByKey) {
    const float up = 1.5f, down = 0.5f;
    EXPECT_EQ(0, player->setValue(37008, &up, sizeof(up)));
    EXPECT_EQ(0, player->setValue(37024, &down, sizeof(down)));
    EXPECT_FLOAT_EQ(1.5f, player->mSpeedCheckFactorUp);
    EXPECT_FLOAT_EQ(0.5f, player->mSpeedCheckFactorDown);
    // Unusable factors are refused and change nothing.
    const short small = 1;
    // A null pointer is refused even with a valid size, and a two-byte short is too small for a
    // float.
    EXPECT_EQ(-1, player->setValue(37008, nullptr, 4));
    EXPECT_EQ(-1, player->setValue(37024, &small, sizeof(small)));
    // 37009 is not a factor key, so it is refused even though its payload is valid.
    EXPECT_EQ(-1, player->setNetworkAdaptParams(37009, &up, sizeof(up)));
    EXPECT_FLOAT_EQ(1.5f, player->mSpeedCheckFactorUp);
    EXPECT_FLOAT_EQ(0.5f, player->mSpeedCheckFactorDown);

    EXPECT_EQ(3, player->setValue(262, &up, sizeof(up)));
    ASSERT_EQ(1u, setting->sets.size());
    EXPECT_EQ(262, setting->sets[0].first);

    for (int key : {37002, 37003}) {
        EXPECT_EQ(kInteraction, player->setValue(key, &up, sizeof(up))) << key;
        EXPECT_EQ(key, mod(kInteraction).received.back().first);
        // Checks that the blob itself was forwarded, since the log holds only its size.
        EXPECT_FLOAT_EQ(1.5f, mod(kInteraction).lastReal);
    }
    unlink(kInteraction);
    EXPECT_EQ(-1, player->setValue(37002, &up, sizeof(up)));

    Options o;
    o.withSetting = false;
    build(o);
    EXPECT_EQ(-1, player->setValue(262, &up, sizeof(up)));
}

// ---------------------------------------------------------------------------
// AVPlayer: the option store first, the relay, the parent chain

TEST_F(AVPlayerValuesTest, StoreFirstGettersHitByType) {
    Options o;
    o.storeFirst = true;
    build(o);
    // The values go directly into the panel, which is the store the player consults first under
    // this configuration.
    ASSERT_EQ(0, panel->setIntValue(25153, 9));
    ASSERT_EQ(0, panel->setInt64Value(34007, 500));
    const float real = 2.5f;
    ASSERT_EQ(0, panel->setValue(613, &real, sizeof(real)));
    const char* url = "http://127.0.0.1/a";
    ASSERT_EQ(0, panel->setPtrValue(151, reinterpret_cast<long>(url)));

    // int and int64: a hit differs from the caller's default.
    EXPECT_EQ(9, player->getIntValue(25153, 0));
    // The store returns 9, which equals the caller's default, so it is taken for a miss and the
    // relay answers 625153. The int64 pair below behaves the same way with 500.
    EXPECT_EQ(echo(kRelay, 25153), player->getIntValue(25153, 9));
    EXPECT_EQ(500u, player->getInt64Value(34007, 0));
    EXPECT_EQ(static_cast<unsigned long long>(echo(kRelay, 34007)), player->getInt64Value(34007, 500));
    // A key marked as asked skips the store.
    EXPECT_EQ(echo(kRelay, 25153), player->getIntValue(25153 | AVPlayer::kStoreAsked, 0));

    // value: a result other than -1.
    float got = 0;
    EXPECT_EQ(0, player->getValue(613, &got, sizeof(got)));
    EXPECT_FLOAT_EQ(2.5f, got);
    int relayed = 0;
    // The 0 here is the relay module's own success; the content, 600614, shows that the value did
    // not come from the store.
    EXPECT_EQ(0, player->getValue(614, &relayed, sizeof(relayed)));
    EXPECT_EQ(echo(kRelay, 614), relayed);

    // pointer: non-null; 828 is the player's own queue when the store knows nothing.
    EXPECT_NE(0, player->getPtrValue(151));
    EXPECT_EQ(reinterpret_cast<long>(player->mSortQueue.get()), player->getPtrValue(828));
    EXPECT_EQ(echo(kRelay, 4321), player->getPtrValue(4321));

    // holders: a result other than -1 (the store answers the main clock
    // slot even when it is empty).
    RefDyn<AVClock> clock;
    EXPECT_EQ(0, player->getRefDyn(93, clock));
    RefDyn<AVClock> none;
    EXPECT_EQ(kRelay, player->getRefDyn(4321, none));
    Strong<AVSource> strong;
    EXPECT_EQ(kRelay, player->getStrong(4321, strong));

    // Texts never come from the store.
    panel->setString(25, String::fromChars("stored"));
    // The panel holds a text for key 25, yet the answer is "600025" from the relay.
    EXPECT_EQ(std::to_string(echo(kRelay, 25)), std::string(player->getString(25).c_str()));
}

TEST_F(AVPlayerValuesTest, WithoutStoreFirstTheStoreIsNotAsked) {
    ASSERT_EQ(0, panel->setIntValue(25153, 9));
    // The panel holds 9, but the relay's 625153 comes back.
    EXPECT_EQ(echo(kRelay, 25153), player->getIntValue(25153, 0));
    // An int set that nobody in the player claims is refused rather than relayed, and the panel
    // keeps its 9.
    EXPECT_EQ(-1, player->setIntValue(25153, 4));
    EXPECT_EQ(9, panel->getIntValue(25153, 0));
}

TEST_F(AVPlayerValuesTest, StoreFirstSetters) {
    Options o;
    o.storeFirst = true;
    build(o);
    struct Row {
        const char* what;
        // Deferred so that each call runs inside the loop, after the relay's log size has been
        // taken for its row.
        std::function<int()> set;
        int result;
        bool relayed; // the relay module received it
    };
    const float real = 1.25f;
    // Read beforehand, because the marked set must leave whatever value the panel starts with.
    const int kept25154 = panel->getIntValue(25154, 0);
    // With the store first, a held key ends there with 0. Read-only, marked and unknown int, int64
    // and value keys end with -1 and are not relayed. Pointers and strong holders are passed on
    // when the store does not take them, so their result is the relay's tag.
    const Row rows[] = {
        {"int held", [&] { return player->setIntValue(25153, 4); }, 0, false},
        {"int read-only", [&] { return player->setIntValue(846, 4); }, -1, false},
        {"int marked", [&] { return player->setIntValue(25154 | AVPlayer::kStoreAsked, 4); }, -1, false},
        {"int64 held", [&] { return player->setInt64Value(34007, 5); }, 0, false},
        {"int64 unknown", [&] { return player->setInt64Value(4321, 5); }, -1, false},
        {"value held", [&] { return player->setValue(613, &real, sizeof(real)); }, 0, false},
        {"value unknown", [&] { return player->setValue(4321, &real, sizeof(real)); }, -1, false},
        {"pointer unknown", [&] { return player->setPtrValue(4321, 77); }, kRelay, true},
        {"strong", [&] { return player->setStrong(4321, Strong<AVSource>()); }, kRelay, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const size_t before = mod(kRelay).received.size();
        EXPECT_EQ(r.result, r.set());
        EXPECT_EQ(r.relayed ? before + 1 : before, mod(kRelay).received.size());
    }
    EXPECT_EQ(4, panel->getIntValue(25153, 0));
    EXPECT_EQ(kept25154, panel->getIntValue(25154, 0));
    EXPECT_EQ(5u, panel->getInt64Value(34007, 0));
    // Relayed deliveries carry the asked mark and no hop.
    EXPECT_EQ(std::make_pair(4321 | AVPlayer::kStoreAsked, 77LL), mod(kRelay).received.front());
}

TEST_F(AVPlayerValuesTest, WithoutRelayKeysClimbTheParentChain) {
    // With the flag off, requests go to the wrapper as parent and leave the relay module alone,
    // although it is still linked.
    player->mRelay = false;
    setting->values[4444] = 13;
    EXPECT_EQ(13, player->getIntValue(4444, 0));
    ASSERT_FALSE(setting->asked.empty());
    // The climbing key carries the same two marks as a relayed one.
    EXPECT_EQ(4444 | AVPlayer::kStoreAsked | kForwardHop, setting->asked.back());
    EXPECT_EQ(0, player->getIntValue(1182, 9));
    // setIntValue is not forwarded; pointers are.
    EXPECT_EQ(-1, player->setIntValue(4444, 5));
    // Only the pointer reaches the wrapper, so sets below holds one entry, marked as asked and
    // without a hop.
    EXPECT_EQ(3, player->setPtrValue(4444, 5));
    ASSERT_EQ(1u, setting->sets.size());
    EXPECT_EQ(std::make_pair(4444 | AVPlayer::kStoreAsked, 5LL), setting->sets[0]);
    EXPECT_TRUE(mod(kRelay).asked.empty());
    EXPECT_TRUE(mod(kRelay).received.empty());
}

TEST_F(AVPlayerValuesTest, OptionReadsFollowTheDirectSwitch) {
    ASSERT_EQ(0, panel->setIntValue(25153, 9));
    // Direct reads come straight from the panel.
    EXPECT_EQ(9, player->sourceGetIntValueOptimized(25153, 0));
    Options o;
    o.directOptions = false;
    build(o);
    // build() made a new panel, so the option has to be stored again. The answer 425153 instead of
    // 9 then proves that the read went through the interaction pad.
    ASSERT_EQ(0, panel->setIntValue(25153, 9));
    EXPECT_EQ(echo(kInteraction, 25153), player->sourceGetIntValueOptimized(25153, 0));
    unlink(kInteraction);
    EXPECT_EQ(3, player->sourceGetIntValueOptimized(25153, 3));
}

// ---------------------------------------------------------------------------
// What arrives on the player's pads

TEST_F(AVPlayerValuesTest, PadDeliveriesAndQueriesReachTheAccessors) {
    EchoModule& formater = mod(kFormater);
    // Sent from the neighbour's end, the value runs through the player's setter: 0 comes back and
    // the record changes, just as with a direct setIntValue.
    EXPECT_EQ(0, formater.pad->sendIntValue(21, 8));
    EXPECT_EQ(8, player->mParameterA.getIntValue(21, 0));
    const float up = 1.75f;
    EXPECT_EQ(0, formater.pad->sendValue(37008, &up, sizeof(up)));
    EXPECT_FLOAT_EQ(1.75f, player->mSpeedCheckFactorUp);

    // Queries arrive with one hop added and are answered by the getters.
    EXPECT_EQ(8, formater.pad->queryIntValue(21, 0));
    EXPECT_EQ(0u, formater.pad->queryInt64Value(850, 99));
    EXPECT_EQ(reinterpret_cast<long>(player->mSortQueue.get()), formater.pad->queryPtrValue(828));
    // A neighbour's question that the player cannot answer is passed on to the relay, giving
    // 604444.
    EXPECT_EQ(echo(kRelay, 4444), mod(kVideoIn).pad->queryIntValue(4444, 0));
    // 1180: the module state.
    player->setState(AVState::kStartedNotPlaying);
    // Asked from two different pads with an impossible default of -5, so a fallback cannot be
    // mistaken for the state.
    EXPECT_EQ(AVState::kStartedNotPlaying, formater.pad->queryIntValue(1180, -5));
    EXPECT_EQ(AVState::kStartedNotPlaying, mod(kAudioEnd).pad->queryIntValue(1180, -5));
}

// ---------------------------------------------------------------------------
// Setters on one thread, the play loop's and the modules' reads on another

class AVPlayerValuesConcurrency : public AVPlayerValuesTest {};

TEST_F(AVPlayerValuesConcurrency, SettersRaceWithReaders) {
    unlink(kFormater); // the thresholds' deliveries stay on the setter's side
    constexpr int kRounds = 2000;
    std::atomic<bool> done{false};
    std::thread setter([&] {
        // Values start at 1 and only rise, so any drop seen by the reader is a real error. The
        // millisecond keys are used for the thresholds, so each stores i unscaled.
        for (int i = 1; i <= kRounds; ++i) {
            player->setIntValue(21, i);
            player->setIntValue(22, i);
            player->setIntValue(25233, i);
            player->setIntValue(25234, i);
            player->setIntValue(25237, i);
            const float factor = static_cast<float>(i);
            player->setValue(37008, &factor, sizeof(factor));
            player->setValue(37024, &factor, sizeof(factor));
        }
        // Set last, after all writes, to end the reader's loop.
        done.store(true);
    });
    // One writer per value: a reader never sees one go back.
    int last[6] = {-1, -1, 0, 0, 0, 0};
    int backwards = 0;
    auto check = [&](int slot, int value) {
        // Drops are counted and checked once after the loop, so a failure does not flood the
        // output from thousands of passes.
        if (value < last[slot]) ++backwards;
        last[slot] = value;
    };
    while (!done.load()) {
        // Until the first write is visible this returns the default 0. With the formater linked, a
        // record equal to the default would be answered by its echo, 100021, and the following 1
        // would look like a step back.
        check(0, player->getIntValue(21, 0));
        check(1, player->getIntValue(22, 0));
        // Relaxed order is enough: successive loads of one atomic by one thread never go back to
        // an older value. Nothing is assumed between different slots.
        check(2, player->mSpeedCheckThreshold1.load(std::memory_order_relaxed));
        check(3, player->mSpeedCheckThreshold2.load(std::memory_order_relaxed));
        check(4, player->mPositionInterval.load(std::memory_order_relaxed));
        // Whole numbers up to 2000 are exact in a float, so the cast loses nothing.
        check(5, static_cast<int>(player->mSpeedCheckFactorDown.load(std::memory_order_relaxed)));
    }
    // The loop may have run few times or not at all if the setter was quick; after the join the
    // final values are certain to be visible and are checked in any case.
    setter.join();
    EXPECT_EQ(0, backwards);
    EXPECT_EQ(kRounds, player->getIntValue(21, 0));
    EXPECT_EQ(kRounds, player->getIntValue(22, 0));
    EXPECT_EQ(kRounds, player->mSpeedCheckThreshold1.load());
    EXPECT_EQ(kRounds, player->mSpeedCheckThreshold2.load());
    EXPECT_EQ(kRounds, player->mPositionInterval.load());
    // The up factor is checked only here, the down factor only in the loop.
    EXPECT_FLOAT_EQ(static_cast<float>(kRounds), player->mSpeedCheckFactorUp.load());
}

} // namespace
