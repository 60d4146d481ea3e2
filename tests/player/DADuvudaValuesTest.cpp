/*
 * Checks where a player sends integer-keyed reads and writes: to an attached module, to its own
 * stores or to the configuration. The echo modules answer with recognisable numbers, so a result
 * such as 203 tells which module was reached, and their shared call log shows what was written.
 * The key tables run against one player with modules and one without, which separates a module's
 * answer from the caller's default and from -1. Later tests use the `_l` calls with the pipeline
 * lock free, then held by another thread, then during tear-down and message dispatch.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../core/TestUtil.h"
#include "DADuvudaFakes.h"

namespace {

using namespace zvtest;
using com::xq::zvm::AVConfig;

struct Player {
    explicit Player(bool withModules) {
        cfg = RefPtr<AVConfig>::makeNew();
        // The locked-form tests read this entry back as 12, which proves that the answer came from
        // the configuration and not from their default of 7.
        cfg->setIntValue(45000, 12);
        wrapper = RefPtr<TestOsWrapper>::makeNew();
        p = new FakePlayer(RefPtr<AVOsWrapper>(wrapper), cfg);
        if (!withModules) return;
        basePlayer = new EchoBasePlayer(&modules);
        p->attachBasePlayer(basePlayer);
        p->attachFormater(new EchoSource(&modules, 402));
        p->attachDecoder(0, new EchoSource(&modules, 2));
        p->attachDecoder(1, new EchoSource(&modules, 203));
        p->attachAudioGraph(new EchoSource(&modules, 202));
        p->attachAudioOutlet(new EchoAudioOutlet(&modules));
        p->attachVideoOutlet(new EchoVideoOutlet(&modules));
        p->attachSubFormater(new EchoSource(&modules, 1400));
        p->attachMaskFormater(new EchoSource(&modules, 1300));
    }
    // The quit message ends the loop, and the wait lasts until the creator's reference is the only
    // one left. Dropping that one here, in the destructor body, lets the player go before the
    // members below are destroyed, so the call log outlives the modules that write to it.
    ~Player() {
        AVMessage quit = AVMessage::quit();
        p->playerHandler()->postMessage(quit, com::xq::zvm::AVLooper::kPostExit);
        quit.release();
        EXPECT_TRUE(waitUntil([&] { return p->refCount() == 1; }));
        p->decRef();
    }
    CallLog modules;
    RefPtr<AVConfig> cfg;
    RefPtr<TestOsWrapper> wrapper;
    FakePlayer* p = nullptr;
    EchoBasePlayer* basePlayer = nullptr;
};

// A key carries its stream index above the low 16 bits, so adding 0x10000 addresses stream 1 and
// 0x20000 stream 2.
constexpr int kAudio = 0x10000;
constexpr int kThird = 0x20000;

TEST(DADuvudaValuesTest, IntKeysRouteToTheirModules) {
    struct Case {
        int key;
        int withModules;    // answer with every module attached
        int withoutModules; // answer with none (default 5)
    };
    // A 5 in the last column is the caller's default coming back, while -1 replaces that default.
    // Equal numbers in both columns, as for 205, mean that no module is needed. Key 70 still
    // answers 2 with stream index 1, so it ignores the index.
    const Case cases[] = {
        {6, 402, 5},     {905, 402, 5},  {70, 2, 5},      {1149, 2, 5},    {38, 203, 5},   {1144, 203, 5},
        {57, 301, 5},    {1145, 301, 5}, {126, 101, 5},   {1192, 101, 5},  {131, 700, 5},  {1083, 700, 5},
        {144, 101, 5},   {1076, 202, 5}, {25028, 202, 5}, {1184, 1234, -1}, {205, 9205, 9205},
        {1142, 9142, 9142}, {7, 402, -1}, {70 + kAudio, 2, 5},
    };
    Player with(true);
    Player without(false);
    for (const Case& c : cases) {
        EXPECT_EQ(with.p->getIntValue(c.key, 5), c.withModules) << c.key;
        EXPECT_EQ(without.p->getIntValue(c.key, 5), c.withoutModules) << c.key;
    }
    // The base player answers keys 7 and 887 once its decoder stage ran.
    with.basePlayer->mSetted.store(2);
    EXPECT_EQ(with.p->getIntValue(7, 5), 700);
    EXPECT_EQ(static_cast<long long>(with.p->getInt64Value(887, 5)), 700);
    // This panel value moves key 1076 from the audio graph (202 in the table) to the second
    // decoder (203).
    with.p->panel()->values().i25310.store(1);
    EXPECT_EQ(with.p->getIntValue(1076, 5), 203);
}

TEST(DADuvudaValuesTest, Int64KeysRouteToTheirModules) {
    struct Case {
        int key;
        long long withModules;
        long long withoutModules;
    };
    // Key 479 follows the stream index: 0 gives decoder 2, 1 gives decoder 203, and 2 finds no
    // module and returns the default. Key 1064 instead goes to the formater for index 1. Key 163
    // without modules answers 0, not the caller's 5.
    const Case cases[] = {
        {44, 402, 5},  {1100, 402, 5}, {46, 2, 5},      {47, 203, 5},   {315, 101, 5}, {434, 301, 5},
        {470, 700, 5}, {482, 1400, 5}, {806, 1300, 5},  {163, 402, 0},  {479, 2, 5},   {479 + kAudio, 203, 5},
        {479 + kThird, 5, 5}, {1064 + kAudio, 402, 5}, {1064, 2, 5}, {461, 90461, 90461}, {887, 5, 5},
    };
    Player with(true);
    Player without(false);
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<long long>(with.p->getInt64Value(c.key, 5)), c.withModules) << c.key;
        EXPECT_EQ(static_cast<long long>(without.p->getInt64Value(c.key, 5)), c.withoutModules) << c.key;
    }
}

TEST(DADuvudaValuesTest, SetKeysRouteAndStore) {
    Player with(true);
    Player without(false);
    struct Case {
        int key, value;
        int withModules, withoutModules;
        const char* moduleCall; // expected on the modules, or null
    };
    // The module receives the key with its stream index intact: 1153 + 65536 is the 66689 in the
    // expected call. Keys 804 and 832 return 1 whether or not their module exists, and 1201 and
    // 1202 return 0 without one, so the return value alone does not show that a module was
    // reached.
    const Case cases[] = {
        {196, 1, 301, -1, "301.set196=1"},
        {1074, 3, 202, -1, "202.set1074=3"},
        {1153 + kAudio, 4, 203, -1, "203.set66689=4"},
        {804, 1, 1, 1, "1300.set804=1"},
        {832, 1, 1, 1, "1400.set832=1"},
        {1201, 6, 402, 0, "402.set1201=6"},
        {1202, 6, 2, 0, "2.set1202=6"},
        {359, 1, -1, -1, nullptr},
        {446, 1, -1, -1, nullptr},
        {795, 1, -1, -1, nullptr},
        {25033, 1, -1, -1, nullptr},
        {449, 1, -1, -1, nullptr},
        {12345, 1, -1, -1, nullptr},
    };
    for (const Case& c : cases) {
        // Without clearing, calls from earlier rows would stay in the log and the count of exactly
        // one would no longer belong to this row.
        with.modules.clear();
        EXPECT_EQ(with.p->setIntValue(c.key, c.value), c.withModules) << c.key;
        EXPECT_EQ(without.p->setIntValue(c.key, c.value), c.withoutModules) << c.key;
        if (c.moduleCall != nullptr) {
            EXPECT_EQ(with.modules.count(c.moduleCall), 1u) << c.key;
        }
    }

    FakePlayer* p = without.p;
    // Per-stream slot selected by the key's stream index.
    EXPECT_EQ(p->setIntValue(933 + kAudio, 42), 0);
    EXPECT_EQ(p->getIntValue(933 + kAudio, 0), 42);
    // Stream 0 was not written and answers -1 although the default passed is 0, so the write to
    // stream 1 stayed in its own slot.
    EXPECT_EQ(p->getIntValue(933, 0), -1);
    EXPECT_EQ(p->setIntValue(933 + 0x30000, 1), -1); // no fourth slot
    // Own values and counters.
    EXPECT_EQ(p->setIntValue(330, 17), 0);
    EXPECT_EQ(p->getIntValue(330, 0), 17);
    EXPECT_EQ(p->httpReqCallback(0), 0);
    EXPECT_EQ(p->setIntValue(449, 0), 0);
    // The count of 2 follows one httpReqCallback(0) and one write of 0 to key 449. The table above
    // already tried 449 with the value 1, which was refused with -1.
    EXPECT_EQ(p->getIntValue(412, 0), 2);
    EXPECT_EQ(p->setIntValue(19, 640), 0);
    EXPECT_EQ(p->getIntValue(19, 0), 640);
    EXPECT_EQ(p->setIntValue(450, 9), 0);
    EXPECT_EQ(p->getIntValue(450, 0), 9);
    // Stream enable bits.
    const int before = p->panel()->values().i280.load();
    // The value packs the stream number above the low eight bits and the on/off flag below. (3 <<
    // 8) | 0 is 768 and clears bit 3 of the mask; 769 sets it again. The other bits must keep what
    // they held before.
    EXPECT_EQ(p->setIntValue(280, (3 << 8) | 0), 1);
    EXPECT_EQ(p->panel()->values().i280.load(), before & ~(1 << 3));
    EXPECT_EQ(p->setIntValue(280, (3 << 8) | 1), 1);
    EXPECT_EQ(p->panel()->values().i280.load(), before | (1 << 3));
    // Process-wide counts, shared by every player and stored as given.
    {
        // Saves both counts when constructed and puts them back at the end of the block. They are
        // static, so a leftover 100 or -3 would break the test of the starting sizes if it ran
        // later in the same process.
        struct Restore {
            ~Restore() {
                DADuvuda::kSupportFormatNB.store(format);
                DADuvuda::kSupportSampeRateNB.store(rate);
            }
            int format = DADuvuda::kSupportFormatNB.load();
            int rate = DADuvuda::kSupportSampeRateNB.load();
        } restore;
        EXPECT_EQ(p->setIntValue(87, 4), 0);
        // Written through one player and read through the other, which shows the sharing. The
        // values 100 and -3 come back unclamped.
        EXPECT_EQ(with.p->getIntValue(87, 0), 4);
        EXPECT_EQ(p->setIntValue(87, 100), 0);
        EXPECT_EQ(with.p->getIntValue(87, 0), 100);
        EXPECT_EQ(p->setIntValue(88, -3), 0);
        EXPECT_EQ(with.p->getIntValue(88, 0), -3);
    }
    // Setters of the other player code receive their keys.
    EXPECT_EQ(p->setIntValue(25233, 8), 0);
    EXPECT_EQ(p->setIntValue(25176, 2), 0);
    EXPECT_EQ(p->log.count("adapt 25233 8"), 1u);
    EXPECT_EQ(p->log.count("cmaf 25176 2"), 1u);
}

// The counts start at the sizes of the tables they count.
TEST(DADuvudaValuesTest, SupportCountsStartAtTheTableSizes) {
    Player p(false);
    // Passing -1 as the default keeps a missing answer distinct from a real count.
    EXPECT_EQ(p.p->getIntValue(87, -1), 6);
    EXPECT_EQ(p.p->getIntValue(88, -1), 19);
}

TEST(DADuvudaValuesTest, ImageLayoutAndCacheSeconds) {
    Player p(false);
    EXPECT_EQ(p.p->setImageLayout(3), 0);
    EXPECT_EQ(p.p->panel()->values().i237.load(), 3);
    // Key 160: the store's value when set, else by scene and network.
    EXPECT_EQ(p.p->getIntValue(160, 0), 30);
    p.p->panel()->values().i160.store(45);
    EXPECT_EQ(p.p->getIntValue(160, 0), 45);
}

TEST(DADuvudaValuesTest, LockedFormsOutsideTheLock) {
    Player p(true);
    EXPECT_EQ(p.p->getIntValue_l(45000, 7), 12);   // configuration
    EXPECT_EQ(p.p->getIntValue_l(45001, 7), 7);    // configuration default
    EXPECT_EQ(p.p->getIntValue_l(70, 7), 2);       // video decoder
    // With the lock free, an unanswered key gives -1 rather than the default. The busy case below
    // returns the default for the same key, so the two outcomes can be told apart.
    EXPECT_EQ(p.p->getIntValue_l(12345, 7), -1);   // nobody answers
    EXPECT_EQ(p.p->setIntValue_l(45002, 3), 0);
    EXPECT_EQ(p.p->getIntValue_l(45002, 7), 3);
    EXPECT_EQ(p.p->setIntValue_l(330, 3), 0);
    EXPECT_EQ(static_cast<long long>(p.p->getInt64Value_l(44, 5)), 402);
    EXPECT_EQ(p.p->setInt64Value_l(456, 5), 0);
    EXPECT_EQ(p.p->setValue_l(262, "abcd", 4), 0);
    EXPECT_EQ(p.p->log.count("setValue 262"), 1u);
}

// While the looper side holds the pipeline lock, the locked forms answer at
// once: the caller's default for reads, -1 for writes. Configuration keys
// do not need the pipeline lock.
TEST(DADuvudaValuesConcurrency, LockedFormsAnswerAtOnceWhileThePipelineIsBusy) {
    Player p(true);
    std::atomic<bool> held{false};
    std::atomic<bool> done{false};
    // The lock is taken on a second thread so that the calls under test meet a foreign owner. It
    // stays held until `done` is set.
    std::thread holder([&] {
        p.p->pipelineLock().lock();
        held.store(true);
        while (!done.load()) std::this_thread::yield();
        p.p->pipelineLock().unlock();
    });
    // Reading before the lock is really held could let the calls succeed and return 2 instead of
    // 7.
    ASSERT_TRUE(waitUntil([&] { return held.load(); }));
    EXPECT_EQ(p.p->getIntValue_l(70, 7), 7);
    EXPECT_EQ(p.p->getIntValue_l(12345, 7), 7);
    EXPECT_EQ(p.p->getIntValue_l(45000, 7), 12);
    EXPECT_EQ(p.p->setIntValue_l(330, 1), -1);
    EXPECT_EQ(p.p->setIntValue_l(45003, 1), 0);
    EXPECT_EQ(static_cast<long long>(p.p->getInt64Value_l(44, 9)), 9);
    EXPECT_EQ(p.p->setInt64Value_l(456, 1), -1);
    EXPECT_EQ(p.p->setValue_l(262, "abcd", 4), -1);
    // Must come before the join, because the holder spins until it sees this flag.
    done.store(true);
    holder.join();
    // The refused writes were dropped, not queued for later: key 330 is still 0 and no setValue
    // call was logged.
    EXPECT_EQ(p.p->getIntValue(330, 0), 0);
    EXPECT_EQ(p.p->log.count("setValue 262"), 0u);
    EXPECT_EQ(p.p->getIntValue_l(70, 7), 2);
}

// A host thread reading module values through the locked form while the
// looper side tears the pipeline down: every answer is the module's, the
// default (busy) or -1 (module gone), and no module is used after release.
TEST(DADuvudaValuesConcurrency, LockedGetterRacesTearDown) {
    // Each round needs a fresh player because the tear-down removes its modules; repeating it
    // gives the two threads different interleavings.
    for (int round = 0; round < 20; ++round) {
        Player p(true);
        std::atomic<bool> stop{false};
        std::atomic<int> bad{0};
        std::thread reader([&] {
            while (!stop.load()) {
                const int v = p.p->getIntValue_l(70, 7);
                if (v != 2 && v != 7 && v != -1) bad.fetch_add(1);
                const long long w = static_cast<long long>(p.p->getInt64Value_l(44, 9));
                // No -1 is accepted here: key 44 without its module returns the caller's default,
                // so 9 covers both the busy and the torn-down case.
                if (w != 402 && w != 9) bad.fetch_add(1);
            }
        });
        std::this_thread::yield();
        p.p->tearDown();
        EXPECT_EQ(p.p->getIntValue_l(70, 7), -1);
        stop.store(true);
        reader.join();
        EXPECT_EQ(bad.load(), 0);
    }
}

// Configuration writes of host threads against the looper's reads of the
// same configuration while it dispatches.
TEST(DADuvudaValuesConcurrency, ConfigurationWritesRaceDispatch) {
    Player p(false);
    p.p->setState(3);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // The remainder keeps the keys within 46000 to 46499, so after 500 writes the same entries
        // are overwritten with new values.
        for (int i = 0; !stop.load(); ++i) p.p->setIntValue_l(46000 + (i % 500), i);
    });
    for (int i = 0; i < 300; ++i) {
        AVMessage msg(7, 101, 800);
        ASSERT_EQ(p.p->playerHandler()->postMessage(msg, 0), 0);
        msg.release();
    }
    // Posted after the 300 messages, so once it is counted they have been handled and the exact
    // count below can be checked.
    AVMessage marker(com::xq::zvm::kMsgIsLoopBack, 800, 800, FakePlayer::kOpMarker, 0);
    ASSERT_EQ(p.p->playerHandler()->postMessage(marker, 0), 0);
    marker.release();
    EXPECT_TRUE(waitUntil([&] { return p.p->markers.load() == 1; }));
    stop.store(true);
    writer.join();
    EXPECT_EQ(p.p->log.count("handle 7/101/800"), 300u);
    p.p->setState(0);
}

} // namespace
