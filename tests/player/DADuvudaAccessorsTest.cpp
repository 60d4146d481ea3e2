/*
 * Checks the player's accessors by key: reals, ints, 64-bit values, pointers, strings and objects,
 * read and written with and without modules attached. A test builds a Rig, attaches the fake
 * modules it needs, calls the player and compares the results, the values the player stored and
 * the calls logged in rig.modules. A key may carry an index above its low 16 bits. For a busy
 * pipeline the tests take the pipeline lock by hand, call on the same thread and unlock again, so
 * the accessors under test must give up and not wait. Tables use a fresh Rig for each row where
 * leftovers would matter, and a shared one where later rows build on earlier ones.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "AccessorFakes.h"
#include "core/utils/BandwidthEstimator.h"
#include "player/AVPlayerHolder.h"
#include "player/LoadControlInterface.h"
#include "player/MediaTransportInterface.h"
#include "player/PlayerTraits.h"

namespace {

using namespace zvtest;
using com::xq::zvm::RefStr;
using com::xq::zvm::player::AVPlayerHolder;

// The index sits above the 16 bits of the key: 459 | kIndex2 is 459 + 131072 = 131531. A key
// without one of these means index 0.
constexpr int kIndex1 = 1 << 16;
constexpr int kIndex2 = 2 << 16;
constexpr int kIndex3 = 3 << 16;

float realOf(AccessorPlayer* p, int key, unsigned long size = 4, int* result = nullptr) {
    // The filling of -1234 shows whether the getter wrote at all. Two floats make room for the
    // calls that pass a size of 8.
    float value[2] = {-1234.0f, -1234.0f};
    const int r = p->getValue(key, value, size);
    if (result != nullptr) *result = r;
    return value[0];
}

// The size passed is that of a float, 4 bytes, which the stored reals insist on.
int setReal(AccessorPlayer* p, int key, float value) { return p->setValue(key, &value, sizeof(value)); }

// Building a std::string from a null pointer is undefined, so null gets a visible text of its own.
std::string text(const char* s) { return s == nullptr ? std::string("(null)") : std::string(s); }

// ---- getValue ----

TEST(DADuvudaAccessors, RealGettersWithAndWithoutModules) {
    struct Case {
        int key;
        unsigned long size;
        bool modules;
        int result;
        float value; // -1234 when nothing is written
    };
    // Key 149 takes sizes 4 and 8 but not 3, while 335 takes 4 and refuses 8. A missing outlet is
    // no error: the result is 0 with a neutral value, 0.0 or for key 299 -1.0.
    const Case cases[] = {
        {149, 4, false, 0, 0.0f},      {149, 4, true, 0, 0.75f},      {149, 8, true, 0, 0.75f},
        {149, 3, true, -1, -1234.0f},  {299, 4, false, 0, -1.0f},     {299, 8, true, 0, 29.5f},
        {314, 4, false, 0, 0.0f},      {314, 4, true, 0, 30.0f},      {335, 8, false, -1, -1234.0f},
        {335, 4, false, 0, 0.0f},      {4242, 4, true, -1, -1234.0f},
    };
    for (const Case& c : cases) {
        // A rig for each row, since outlets attached for one row would change the answers of the
        // next.
        Rig rig;
        if (c.modules) {
            rig.audioOutlet();
            rig.videoOutlet();
        }
        int result = 99;
        const float value = realOf(rig.p, c.key, c.size, &result);
        EXPECT_EQ(result, c.result) << c.key << " size " << c.size;
        EXPECT_FLOAT_EQ(value, c.value) << c.key << " size " << c.size;
    }
    Rig rig;
    // A null destination is refused even with a fitting size.
    EXPECT_EQ(rig.p->getValue(149, nullptr, 4), -1);
}

TEST(DADuvudaAccessors, StoredRealsNeedFourBytes) {
    Rig rig;
    EXPECT_EQ(setReal(rig.p, 335, 1.5f), 0);
    // Written with index 1 and read below without one: the index makes no difference for key 342.
    EXPECT_EQ(setReal(rig.p, 342 | kIndex1, 2.5f), 0);
    const double wide = 9.0;
    // A double has 8 bytes and is refused; the reads below show that neither failed call touched
    // the stored values.
    EXPECT_EQ(rig.p->setValue(335, &wide, sizeof(wide)), -1);
    EXPECT_EQ(rig.p->setValue(342, nullptr, 4), -1);
    EXPECT_FLOAT_EQ(realOf(rig.p, 335), 1.5f);
    EXPECT_FLOAT_EQ(realOf(rig.p, 342), 2.5f);
}

TEST(DADuvudaAccessors, BandwidthByMode) {
    Rig rig;
    // Key 25179 selects where the bandwidth comes from. The test walks through modes 1, 3 and 2 on
    // one player.
    ASSERT_EQ(rig.p->panel()->setIntValue(25179, 1), 0);
    ASSERT_EQ(setReal(rig.p, 683, 2.0f), 0);
    // Mode 1 serves the value stored under 683 times 1000, so 2.0 comes back as 2000.0, by the
    // method and by key 1123 alike.
    EXPECT_FLOAT_EQ(rig.p->getEstimatedBandwidthInBitsPerSecond(), 2000.0f);
    EXPECT_FLOAT_EQ(realOf(rig.p, 1123), 2000.0f);
    // Mode 1 serves no average or deviations.
    EXPECT_FLOAT_EQ(rig.p->getEstimatedBandwidthAverage(), -1.0f);
    EXPECT_FLOAT_EQ(realOf(rig.p, 1126), -1.0f);

    ASSERT_EQ(rig.p->panel()->setIntValue(25179, 3), 0);
    // Mode 3 has no estimate here, and the value stored for mode 1 does not leak into it.
    EXPECT_FLOAT_EQ(rig.p->getEstimatedBandwidthInBitsPerSecond(), -1.0f);

    ASSERT_EQ(rig.p->panel()->setIntValue(25179, 2), 0);
    // Mode 2 must answer with the estimate of the shared instance, narrowed to float as the getter
    // returns it.
    const float shared =
        static_cast<float>(com::xq::zvm::utils::BandwidthEstimator::SharedInstance()->getEstimatedBandwidth());
    EXPECT_FLOAT_EQ(rig.p->getEstimatedBandwidthInBitsPerSecond(), shared);

    // Busy pipeline: -1 whatever the mode.
    ASSERT_EQ(rig.p->panel()->setIntValue(25179, 1), 0);
    // The call is made by the thread that holds the lock, so a getter that waited for it would
    // hang the test. The answer is kept and checked after the unlock.
    rig.p->pipelineLock().lock();
    const float busy = rig.p->getEstimatedBandwidthInBitsPerSecond();
    rig.p->pipelineLock().unlock();
    EXPECT_FLOAT_EQ(busy, -1.0f);
}

// ---- setValue ----

TEST(DADuvudaAccessors, SetValueRoutes) {
    Rig rig;
    const char sdk[] = "{\"a\":1}";
    const char path[] = "/tmp/subs.json";
    int data = 0;
    EXPECT_EQ(rig.p->setValue(262, &data, 4), 0);
    EXPECT_EQ(rig.p->log.count("setPlaySpeed 4"), 1u);
    // The size is 0, yet the whole path arrives: this text is read up to its terminator.
    EXPECT_EQ(rig.p->setValue(830, path, 0), 0);
    EXPECT_EQ(rig.p->log.count("setSubtitlePath /tmp/subs.json"), 1u);
    EXPECT_EQ(rig.p->setValue(835, path, 0), 0);
    EXPECT_EQ(rig.p->log.count("setAddtionSubtitleInfo /tmp/subs.json"), 1u);
    EXPECT_EQ(rig.p->setValue(701, sdk, std::strlen(sdk)), 0);
    // A null text is refused even when a size is given.
    EXPECT_EQ(rig.p->setValue(701, nullptr, 5), -1);

    // Outside protocols: a table of another version and a host protocol
    // without a name are refused (-22: EINVAL from the registry); unknown keys too.
    unsigned char zeros[192] = {};
    EXPECT_EQ(rig.p->setValue(563, zeros, sizeof zeros), -3);
    EXPECT_EQ(rig.p->setValue(566, zeros, sizeof zeros), -22);
    EXPECT_STREQ(reinterpret_cast<const char*>(rig.p->getPtrValue(567)), "thirdparty");
    EXPECT_EQ(rig.p->setValue(4242, &data, 4), -1);

    // 580/581 belong to the formater.
    EXPECT_EQ(rig.p->setValue(580, &data, 4), -1);
    rig.formater();
    EXPECT_EQ(rig.p->setValue(581, &data, 4), 7);
    EXPECT_EQ(rig.modules.count("402.value581:4"), 1u);

    // 1119: the pointer itself, read back as a 64-bit value.
    EXPECT_EQ(rig.p->setValue(1119, &data, 0), 0);
    EXPECT_EQ(rig.p->getInt64Value(1119, 0), reinterpret_cast<uintptr_t>(&data));
}

TEST(DADuvudaAccessors, AudioEffectAndAdaptationReals) {
    Rig rig;
    // Stored even without an audio graph, which answers the result.
    EXPECT_EQ(setReal(rig.p, 1170, 0.5f), -1);
    EXPECT_FLOAT_EQ(rig.p->values().f1170.load(), 0.5f);
    rig.audioGraph();
    // With a graph attached its own answer, 7, becomes the result, and the value is stored all the
    // same.
    EXPECT_EQ(setReal(rig.p, 1169, 0.25f), 7);
    EXPECT_EQ(rig.modules.count("202.value1169:4"), 1u);
    EXPECT_FLOAT_EQ(realOf(rig.p, 1169), 0.25f);
    // Two bytes are too short for a real.
    const short half = 1;
    EXPECT_EQ(rig.p->setValue(1171, &half, sizeof(half)), -1);

    // Here a missing module is no failure: without a base player the value is stored and the
    // result is 0, unlike for 1169 and 1170.
    EXPECT_EQ(setReal(rig.p, 37008, 1.5f), 0);
    EXPECT_FLOAT_EQ(rig.p->values().f37008.load(), 1.5f);
    rig.basePlayer();
    EXPECT_EQ(setReal(rig.p, 37024, 0.5f), 0);
    EXPECT_EQ(rig.modules.count("700.value37024:4"), 1u);
    // The refused null leaves the 0.5 from the call before in place.
    EXPECT_EQ(rig.p->setValue(37024, nullptr, 4), -1);
    EXPECT_FLOAT_EQ(rig.p->values().f37024.load(), 0.5f);
}

TEST(DADuvudaAccessors, SupportedCodecNames) {
    struct Step {
        const char* text;
        unsigned long size; // 0: strlen
        int result;
        const char* name547;
        const char* name548;
    };
    // Two characters of prefix and 300 of name, longer than what the player keeps.
    const std::string longName = "1:" + std::string(300, 'x');
    // The rows run in order on one player, as the point is which text counts as the first. In the
    // fourth row 7 characters minus the prefix "0:" leave the 5 of "h264a".
    const Step steps[] = {
        {"1:hevc", 0, 0, "", "hevc"},
        {"1:avc", 0, 0, "", "hevc"},           // the second text for "1" is ignored
        {"2:vp9", 0, 0, "", "hevc"},           // another first character changes nothing
        {"0:h264abcdef", 7, 0, "h264a", "hevc"}, // bounded by the size
        {"0:other", 0, 0, "h264a", "hevc"},
    };
    Rig rig;
    for (const Step& s : steps) {
        const unsigned long size = s.size != 0 ? s.size : std::strlen(s.text);
        EXPECT_EQ(rig.p->setValue(546, s.text, size), s.result) << s.text;
        EXPECT_EQ(text(reinterpret_cast<const char*>(rig.p->getPtrValue(547))), s.name547) << s.text;
        EXPECT_EQ(text(reinterpret_cast<const char*>(rig.p->getPtrValue(548))), s.name548) << s.text;
    }
    // A size of 0 is refused, whereas a null text with a size is accepted and changes nothing the
    // test can see as an error.
    EXPECT_EQ(rig.p->setValue(546, "0:x", 0), -1);
    EXPECT_EQ(rig.p->setValue(546, nullptr, 3), 0);

    // A new player, because the name behind 548 is already taken on the first one. The two empty
    // attempts do not use up the slot: the long name after them is still accepted.
    Rig fresh;
    EXPECT_EQ(fresh.p->setValue(546, "1", 1), 0); // nothing after the prefix: stays empty
    EXPECT_EQ(fresh.p->setValue(546, "1:", 2), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(fresh.p->getPtrValue(548)), "");
    EXPECT_EQ(fresh.p->setValue(546, longName.data(), longName.size()), 0);
    // Of the 300 characters 127 are kept.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fresh.p->getPtrValue(548))), std::string(127, 'x'));
}

TEST(DADuvudaAccessors, MediaIdMakesTheHolderOnce) {
    Rig rig;
    // A size of 0 and a null text are both refused, and neither may leave a holder behind.
    EXPECT_EQ(rig.p->setValue(908, "abc", 0), -1);
    EXPECT_EQ(rig.p->setValue(908, nullptr, 3), -1);
    EXPECT_EQ(rig.p->panel()->container().playerHolder(), nullptr);

    // At most size bytes: the id need not end in a terminator.
    const char unterminated[6] = {'m', 'e', 'd', 'i', 'a', '9'};
    // Five of the six characters are passed, so the id is "media" and the 9 stays out.
    EXPECT_EQ(rig.p->setValue(908, unterminated, 5), 0);
    AVPlayerHolder* holder = rig.p->panel()->container().playerHolder();
    ASSERT_NE(holder, nullptr);
    EXPECT_STREQ(holder->getCStringValue(3002, nullptr, 0), "media");
    EXPECT_EQ(rig.p->setValue(908, "next", 4), 0);
    // The second id goes into the existing holder. Making a new one would leave earlier users of
    // the pointer with the wrong object.
    EXPECT_EQ(rig.p->panel()->container().playerHolder(), holder);
    EXPECT_STREQ(holder->getCStringValue(3002, nullptr, 0), "next");
}

// ---- setInt64Value ----

TEST(DADuvudaAccessors, StatisticSlots) {
    struct Case {
        int key;
        unsigned long long value;
        int result;
        int readKey;
        // Rows that expect -7 show that the key had no value to give, as this is the default
        // passed in.
        long long read; // read back with default -7
    };
    // All rows share one player: the refused write to 472 with index 3 must still read the 9 from
    // the row before. 473 cannot be written yet answers 0, not the default. 0xFFFFFFFF comes back
    // from 679 as -1, since the low 32 bits are read as a signed int.
    const Case cases[] = {
        {459 | kIndex2, 77, 0, 459 | kIndex2, 77},
        {459 | kIndex3, 78, -1, 459 | kIndex3, -7},   // no fourth slot
        {644, 5, 0, 644, 5},
        {759 | kIndex1, 6, 0, 759 | kIndex1, 6},
        {472 | kIndex1, 9, 0, 472, 9},
        {472 | kIndex3, 10, -1, 472, 9},
        {456 | kIndex2, 11, 0, 456, 11},              // one slot: the index does not matter
        {992, 12, 0, 992, 12},
        {678, 0x100000005ULL, 0, 678, 5},             // the low 32 bits
        {679, 0xFFFFFFFFULL, 0, 679, -1},
        {473, 13, -1, 473, 0},
        {4242, 14, -1, 4242, -7},
    };
    Rig rig;
    for (const Case& c : cases) {
        EXPECT_EQ(rig.p->setInt64Value(c.key, c.value), c.result) << c.key;
        // The default is cast to unsigned for the call and the answer back to signed, which brings
        // -7 through unchanged.
        EXPECT_EQ(static_cast<long long>(rig.p->getInt64Value(c.readKey, static_cast<unsigned long long>(-7LL))),
                  c.read)
            << c.key;
    }
    // The other slots of 459 stay untouched.
    EXPECT_EQ(rig.p->getInt64Value(459, 0), 0u);
    EXPECT_EQ(rig.p->getInt64Value(459 | kIndex1, 0), 0u);
}

TEST(DADuvudaAccessors, CmafRequestLists) {
    Rig rig;
    // An empty list is handed out as a null pointer, which text() turns into "(null)".
    auto list = [&](int key) { return text(reinterpret_cast<const char*>(rig.p->getPtrValue(key))); };
    EXPECT_EQ(rig.p->setInt64Value(680, 5), 0);
    EXPECT_EQ(rig.p->setInt64Value(680, 6), 0);
    EXPECT_EQ(list(680), "5,6");
    EXPECT_EQ(list(681), "(null)");
    // The value counts characters, not requests: with "5,6" a 1 removes the 5, and the comma now
    // in front goes with it.
    EXPECT_EQ(rig.p->setIntValue(25176, 1), 0); // the comma at 1 goes too
    EXPECT_EQ(list(680), "6");
    EXPECT_EQ(rig.p->setInt64Value(680, 70), 0);
    EXPECT_EQ(rig.p->setIntValue(25176, 2), 0); // "6,70": the first two characters go
    EXPECT_EQ(list(680), "70");
    // A negative position empties the whole list.
    EXPECT_EQ(rig.p->setIntValue(25176, -1), 0);
    EXPECT_EQ(list(680), "(null)");

    EXPECT_EQ(rig.p->setInt64Value(681, 12345), 0);
    // "12345" has 5 characters, so position 5 lies just behind the last one.
    EXPECT_EQ(rig.p->setIntValue(25177, 5), 0); // position at the end empties
    EXPECT_EQ(list(681), "(null)");

    // A list longer than 1024 characters starts over.
    int appended = 0;
    // Each append adds 5 characters, except the first, which adds 4: 205 of them make exactly
    // 1024, and the 206th makes 1029 and ends the loop. The limit of 1000 stops it if the list
    // should not grow.
    while (list(681).size() <= 1024 && appended < 1000) {
        rig.p->setInt64Value(681, 1000);
        ++appended;
    }
    ASSERT_GT(list(681).size(), 1024u);
    // The append finds 1029 characters, drops them and keeps only the new number.
    EXPECT_EQ(rig.p->setInt64Value(681, 4321), 0);
    EXPECT_EQ(list(681), "4321");
}

// ---- per-key setters ----

TEST(DADuvudaAccessors, PositionUpdateInterval) {
    // Only values from 1 to 199 are raised to 200; zero, negative values and values from 200 up
    // pass unchanged.
    const std::pair<int, int> cases[] = {{50, 200}, {1, 200}, {200, 200}, {0, 0}, {300, 300}, {-5, -5}};
    Rig rig;
    rig.basePlayer();
    for (const auto& c : cases) {
        rig.modules.clear();
        EXPECT_EQ(rig.p->setIntValue(25237, c.first), 0);
        EXPECT_EQ(rig.p->values().i25237.load(), c.second) << c.first;
        // The module gets the adjusted value and not the one passed in: 50 arrives as 200.
        EXPECT_EQ(rig.modules.calls(), std::vector<std::string>{"700.set25237=" + std::to_string(c.second)});
    }
}

TEST(DADuvudaAccessors, CaptureStateByOutlets) {
    struct Case {
        int value;
        bool video;
        bool audio;
        int bits;
    };
    // In these rows bit 0 is set when there is no video outlet, and bit 1 when there is no audio
    // outlet or the value is 1. For {1, true, true} bit 0 is clear and bit 1 set, which gives 2.
    const Case cases[] = {
        {1, false, false, 3}, {3, true, false, 2}, {1, true, true, 2}, {2, true, true, 0},
        {2, false, true, 1},  {0, true, false, 2},
    };
    for (const Case& c : cases) {
        Rig rig;
        if (c.video) rig.videoOutlet();
        if (c.audio) rig.audioOutlet();
        EXPECT_EQ(rig.p->setIntValue(236, c.value), 0);
        EXPECT_EQ(rig.p->captureBits(), c.bits) << c.value << c.video << c.audio;
        EXPECT_EQ(rig.p->captureValue(), c.value);
        // An attached outlet gets the value as it was passed; a missing one must leave no line.
        EXPECT_EQ(rig.modules.count("101.set236=" + std::to_string(c.value)), c.video ? 1u : 0u);
        EXPECT_EQ(rig.modules.count("301.set236=" + std::to_string(c.value)), c.audio ? 1u : 0u);
    }
}

TEST(DADuvudaAccessors, ControlsToModules) {
    // Without the setting 49052 the buffering-end write to the formater further down would not
    // happen; the next test shows that case.
    Rig rig({{49052, 2}});
    rig.basePlayer();
    rig.formater();
    rig.decoder(0);
    rig.decoder(1);
    rig.audioGraph();
    rig.videoOutlet();
    rig.audioOutlet();

    // One key that goes to all seven modules, from the base player down to the audio outlet; the
    // comparison checks the order as well.
    rig.p->setIntValue(931, 5);
    EXPECT_EQ(rig.modules.calls(),
              (std::vector<std::string>{"700.c53 931=5", "402.c53 931=5", "2.c53 931=5", "203.c53 931=5",
                                        "202.c53 931=5", "101.c53 931=5", "301.c53 931=5"}));
    rig.modules.clear();
    rig.p->setIntValue(1200, 4);
    rig.p->setIntValue(25155, 800);
    rig.p->setOriSource(2);
    rig.p->setIntValue(25101, 1);
    rig.p->setIntValue(25200, 3);
    rig.p->setIntValue(356, 17);
    rig.p->setIntValue(1108, 2);
    rig.p->setIntValue(25233, 8);
    // Each of these keys reaches a single module, some as a control with a code, others as a plain
    // int. Two change their key on the way: 25155 arrives as 289 in control 27, and the source
    // value as 138 in control 5.
    EXPECT_EQ(rig.modules.calls(),
              (std::vector<std::string>{"202.c72 1200=4", "402.c27 289=800", "101.c5 138=2", "402.set25101=1",
                                        "301.set25200=3", "301.set356=17", "301.set1108=2", "700.set25233=8"}));
    // The player keeps the values as well as passing them on.
    const auto& v = rig.p->values();
    EXPECT_EQ(v.i1200.load(), 4);
    EXPECT_EQ(v.i25155.load(), 800);
    EXPECT_EQ(v.i25101.load(), 1);
    EXPECT_EQ(v.i25200.load(), 3);
    EXPECT_EQ(v.i356.load(), 17);
    EXPECT_EQ(v.i25233.load(), 8);

    // A busy pipeline skips the tried module writes.
    rig.modules.clear();
    // The lock is held by this very thread, so both calls have to give up their module writes at
    // once instead of waiting.
    rig.p->pipelineLock().lock();
    rig.p->setIntValue(1108, 1);
    rig.p->setOriSource(1);
    rig.p->pipelineLock().unlock();
    EXPECT_TRUE(rig.modules.calls().empty());
}

TEST(DADuvudaAccessors, BufferingEndNeedsItsConfiguration) {
    Rig rig;
    rig.formater();
    // Same call as in the test above, but without 49052: the value is stored and the attached
    // formater hears nothing.
    EXPECT_EQ(rig.p->setIntValue(25155, 300), 0);
    EXPECT_EQ(rig.p->values().i25155.load(), 300);
    EXPECT_TRUE(rig.modules.calls().empty());
}

TEST(DADuvudaAccessors, PlayTypeSetsTheSceneOnlyForNonRealTime) {
    Rig rig;
    ASSERT_EQ(rig.p->playerHandler()->identity(), 0);
    EXPECT_EQ(rig.p->setIntValue(25202, 1), 0);
    EXPECT_EQ(rig.p->values().i25202.load(), 1);
    // For a non-real-time player the play type also becomes the identity of the looper and the
    // scene of the wrapper.
    EXPECT_EQ(rig.p->playerHandler()->identity(), 1);
    EXPECT_EQ(rig.wrapper->scene(), 1);
    // A value other than 0 here makes the player a real-time one. The play type 0 is then stored,
    // but identity and scene keep their 1.
    rig.p->values().i846.store(1);
    EXPECT_EQ(rig.p->setIntValue(25202, 0), 0);
    EXPECT_EQ(rig.p->values().i25202.load(), 0);
    EXPECT_EQ(rig.p->playerHandler()->identity(), 1);
    EXPECT_EQ(rig.wrapper->scene(), 1);
}

// ---- getPtrValue ----

TEST(DADuvudaAccessors, PointerKeys) {
    Rig rig;
    // Without modules every module key is null.
    for (int key : {515, 546, 520, 1071, 539, 540, 867, 1146, 865, 866, 869, 901, 4242}) {
        EXPECT_EQ(rig.p->getPtrValue(key), 0) << key;
    }
    EXPECT_EQ(rig.p->getPtrValue(512), reinterpret_cast<long>(&DADuvuda::handleFrameWillRender));
    EXPECT_EQ(rig.p->getPtrValue(1174), reinterpret_cast<long>(&DADuvuda::handleAudioMetricBuffer));
    EXPECT_STREQ(reinterpret_cast<const char*>(rig.p->getPtrValue(1134)), "seek cost");
    // The address is not known in advance, so the test asks twice: it must exist and stay the
    // same.
    const long mutex = rig.p->getPtrValue(682);
    EXPECT_NE(mutex, 0);
    EXPECT_EQ(rig.p->getPtrValue(682), mutex);

    // Each fake answers its key plus 1000, so an answer from the wrong key or module stands out.
    rig.decoder(0)->ptrs = {{515, 1515}, {546, 1546}};
    rig.formater()->ptrs = {{520, 1520}, {1071, 2071}};
    rig.videoOutlet()->ptrs = {{539, 1539}};
    rig.basePlayer()->ptrs = {{867, 1867}, {865, 1865}};
    rig.audioOutlet()->ptrs = {{1146, 2146}};
    // Key 865 stays 0 although the base player would answer 1865: that key is not passed on to it.
    const std::pair<int, long> cases[] = {{515, 1515}, {546, 1546}, {520, 1520}, {1071, 2071}, {539, 1539},
                                          {867, 1867}, {865, 0},     {1146, 2146}};
    for (const auto& c : cases) EXPECT_EQ(rig.p->getPtrValue(c.first), c.second) << c.first;

    // The option store answers first: the host's 1052 is its own.
    int hostFunction = 0;
    // The address itself is the value, so the size is that of a pointer, 8 bytes.
    ASSERT_EQ(rig.p->setValue(1052, &hostFunction, 8), 0);
    EXPECT_EQ(rig.p->getPtrValue(1052), reinterpret_cast<long>(&hostFunction));
}

TEST(DADuvudaAccessors, FrameTimeTextOnlyForRealTime) {
    Rig rig;
    // With i846 at its initial value the player is not real-time and has no such text.
    EXPECT_EQ(rig.p->getPtrValue(868), 0);
    rig.p->values().i846.store(3);
    EXPECT_EQ(rig.p->getFrameTimeInfo(), nullptr); // no stop information yet
    // The first play time is what turns up in the text as player_create_time.
    rig.p->values().playTimes[0].store(1111);
    rig.p->generateStopInfo();
    // This pointer is kept across the next generateStopInfo() call, to show that a host may still
    // read it afterwards.
    const char* first = reinterpret_cast<const char*>(rig.p->getPtrValue(868));
    ASSERT_NE(first, nullptr);
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ASSERT_TRUE(reader->parse(first, first + std::strlen(first), &root, nullptr));
    EXPECT_EQ(root["player_create_time"].asInt64(), 1111);

    // A later text does not invalidate the one handed out.
    rig.p->values().playTimes[0].store(2222);
    rig.p->generateStopInfo();
    const char* second = rig.p->getFrameTimeInfo();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(std::string(first), std::string(second));
    EXPECT_NE(std::string(first).find("1111"), std::string::npos);
    // Back to non-real-time the answer is null again, although a text has been generated.
    rig.p->values().i846.store(0);
    EXPECT_EQ(rig.p->getFrameTimeInfo(), nullptr);
}

// ---- objects ----

TEST(DADuvudaAccessors, StrongKeys) {
    Rig rig;
    com::xq::zvm::Strong<DADuvuda> self;
    EXPECT_EQ(rig.p->getStrong(194, self), 0);
    EXPECT_EQ(self.get(), rig.p);
    // Given up here, because the extra reference would keep the player alive beyond its rig.
    self.drop();

    // Starts with a text in it, which makes "unchanged" and "emptied" two different outcomes.
    com::xq::zvm::Strong<RefStr> out(new RefStr("kept"));
    EXPECT_EQ(rig.p->getStrong(1086, out), 0); // no formater: unchanged
    EXPECT_STREQ(out->text(), "kept");
    EXPECT_EQ(rig.p->getStrong(1175, out), 0); // no audio graph: unchanged
    EXPECT_STREQ(out->text(), "kept");
    // Also a result of 0, but this key empties the reference, while 1086 and 1175 without their
    // modules left it alone.
    EXPECT_EQ(rig.p->getStrong(354, out), 0);
    EXPECT_FALSE(out);

    rig.formater()->texts[1086] = com::xq::zvm::Strong<RefStr>(new RefStr("from formater"));
    EXPECT_EQ(rig.p->getStrong(1086, out), 0);
    ASSERT_TRUE(out);
    EXPECT_STREQ(out->text(), "from formater");
    EXPECT_EQ(rig.p->getStrong(4242, out), -1);

    // Nobody takes objects by key.
    EXPECT_EQ(rig.p->setStrong(30013, out), -1);
    EXPECT_EQ(rig.p->setStrong_l(30013, out), -1);
}

TEST(DADuvudaAccessors, LockedFormsGiveUpWhenBusy) {
    Rig rig;
    const char kText[] = "lyrics.json";
    ASSERT_EQ(rig.p->setValue(457, kText, std::strlen(kText)), 0);
    rig.formater()->texts[1087] = com::xq::zvm::Strong<RefStr>(new RefStr("text"));

    char* copy = rig.p->getStringValue_l(457);
    ASSERT_NE(copy, nullptr);
    // The returned text belongs to the caller and has to be freed with delete[].
    EXPECT_STREQ(copy, kText);
    // It must be a copy: the stored text can change once the lock is released.
    EXPECT_NE(reinterpret_cast<long>(copy), rig.p->getPtrValue(457));
    delete[] copy;
    // An empty text gives null and not an empty copy, so there is nothing to free.
    EXPECT_EQ(rig.p->getStringValue_l(680), nullptr); // an empty text
    EXPECT_EQ(rig.p->getStringValue_l(4242), nullptr);
    com::xq::zvm::Strong<RefStr> out;
    EXPECT_EQ(rig.p->getStrong_l(1087, out), 0);
    EXPECT_TRUE(out);

    // From here on the lock is held by the calling thread; the locked forms must fail at once or
    // the test would hang.
    rig.p->pipelineLock().lock();
    EXPECT_EQ(rig.p->getStringValue_l(457), nullptr);
    // Emptied first, so the text from the earlier successful call cannot pass for an answer.
    out.drop();
    EXPECT_EQ(rig.p->getStrong_l(1087, out), -1);
    EXPECT_FALSE(out);
    EXPECT_EQ(rig.p->setStrong_l(1087, out), -1);
    EXPECT_EQ(rig.p->retrieveI64(0), 0);
    rig.p->pipelineLock().unlock();

    // Once the lock is free the locked setter works, and the plain getter sees its value.
    EXPECT_EQ(rig.p->setString_l(30012, com::xq::yqbkit::String("key", 3)), 0);
    EXPECT_EQ(std::string(rig.p->getString(30012).c_str()), "key");
}

// ---- module reads ----

TEST(DADuvudaAccessors, Int64ValueSpecific) {
    // Setting 42174 decides what a key missing in its module answers: the caller's default, or 0
    // without it.
    Rig rig({{42174, 1}});
    auto& v = rig.p->values();
    v.ll461.store(461);
    v.ll892.store(892);
    // The numbers cross over: for a real-time player ll863 is the answer to key 463 and ll861 the
    // one to 464.
    v.ll863.store(8630);
    v.ll861.store(8610);
    v.ll465.store(4650);
    const long long kDef = -9;
    auto read = [&](int key) { return rig.p->getInt64ValueSpecific(key, kDef); };

    EXPECT_EQ(read(461), 461);
    EXPECT_EQ(read(892), 892);
    // A missing module gives 0 and not the caller's -9, even with 42174 set.
    EXPECT_EQ(read(463), 0); // no formater
    EXPECT_EQ(read(465), 0); // not real-time
    EXPECT_EQ(read(467), 0);
    EXPECT_EQ(read(483), 0);
    EXPECT_EQ(read(852), 0);

    // The fakes answer ten times the key, so a mix-up between formater, video decoder and audio
    // decoder shows in the number.
    rig.formater()->int64s = {{463, 4630}, {464, 4640}, {526, 5260}};
    rig.decoder(0)->int64s = {{467, 4670}};
    rig.decoder(1)->int64s = {{468, 4680}};
    EXPECT_EQ(read(463), 4630);
    EXPECT_EQ(read(464), 4640);
    EXPECT_EQ(read(467), 4670);
    EXPECT_EQ(read(468), 4680);
    EXPECT_EQ(read(526), 5260);
    EXPECT_EQ(read(483), kDef); // the formater lacks it: the caller's default with 42174 set
    // Now real-time: 463 changes from the formater's 4630 to the player's own 8630, and 465, which
    // was 0 before, gets its answer.
    v.i846.store(3);
    EXPECT_EQ(read(463), 8630);
    EXPECT_EQ(read(464), 8610);
    EXPECT_EQ(read(465), 4650);
    // Reached through getInt64Value as well.
    EXPECT_EQ(rig.p->getInt64Value(463, 0), 8630u);

    Rig plain;
    plain.formater();
    EXPECT_EQ(plain.p->getInt64ValueSpecific(485, kDef), 0); // 42174 unset: 0
}

TEST(DADuvudaAccessors, ColorInfo) {
    Rig rig;
    // Without a formater, 205 and 207 answer a fixed 2 and ignore the default, while 208 returns
    // the default.
    EXPECT_EQ(rig.p->getColorInfo(205, 7), 2);
    EXPECT_EQ(rig.p->getColorInfo(207, 7), 2);
    EXPECT_EQ(rig.p->getColorInfo(208, 7), 7);
    EXPECT_EQ(rig.p->getIntValue(1142, 5), 5);
    KeyedSource* formater = rig.formater();
    formater->ints = {{205, 1}, {206, 6}, {207, 2}, {1142, 9}};
    KeyedSource* video = rig.decoder(0);
    // While 234 is 1 and the formater says 2 for key 207, the decoder's 9 is the answer. Clearing
    // 234 below brings back the formater's 2.
    video->ints = {{234, 1}, {207, 9}};
    EXPECT_EQ(rig.p->getIntValue(205, 0), 1);
    EXPECT_EQ(rig.p->getColorInfo(206, 0), 6);
    EXPECT_EQ(rig.p->getColorInfo(207, 0), 9); // the formater says 2: the hardware decoder's
    EXPECT_EQ(rig.p->getDataSpaceInfo(0, 5), 9);
    video->ints[234] = 0;
    EXPECT_EQ(rig.p->getColorInfo(207, 0), 2);
    formater->ints[207] = 4;
    EXPECT_EQ(rig.p->getColorInfo(207, 0), 4);
}

// A formater that hands the keys it does not answer up to its parent, the
// player, as the reader stage does.
class UpwardFormater : public com::xq::zvm::AVSource {
public:
    // Its parent is the player, so a question the player passes down to it could come straight
    // back.
    explicit UpwardFormater(AVSource* player) : AVSource(402, 0, 800, player) {}
};

TEST(DADuvudaAccessors, TheDataSpaceQuestionStaysWithTheFormater) {
    Rig rig;
    // Attached directly and not through rig.formater(), whose module answers from its own tables.
    // A mistake here would show as endless recursion, not as a failed comparison.
    rig.p->attachFormater(new UpwardFormater(rig.p));
    // Handed back up, it would come down again for ever.
    EXPECT_EQ(rig.p->getIntValue(1142, 5), 5);
    EXPECT_EQ(rig.p->getDataSpaceInfo(0, 6), 6);
    // Keys sent down with their hop count end their round trip as well.
    EXPECT_EQ(rig.p->getIntValue(6, 5), 5);
}

TEST(DADuvudaAccessors, OtherReads) {
    Rig rig;
    rig.p->values().i160.store(-1);
    rig.p->values().i25202.store(0);
    // With i160 at -1 and play type 0 the answer is 30 seconds; a value of its own, such as 12, is
    // used as it is.
    EXPECT_EQ(rig.p->getMaxCacheSeconds(0), 30);
    rig.p->values().i160.store(12);
    EXPECT_EQ(rig.p->getMaxCacheSeconds(0), 12);
    EXPECT_EQ(rig.p->getCodecId(0), -1);
    EXPECT_EQ(rig.p->retrieveI64(1), 4321);
    EXPECT_EQ(rig.p->retrieveI64(0), 0); // no formater
    EXPECT_EQ(rig.p->retrieveI64(5), 0);
    EXPECT_EQ(rig.p->getRtsPreloadResult(77), 77u);
    EXPECT_FALSE(rig.p->useRtsPlayer());

    rig.p->metrics().value10000.store(90000);
    KeyedSource* formater = rig.formater();
    formater->ints = {{7, 27}};
    formater->int64s = {{163, 5000}};
    // With a formater attached, selector 0 answers the metric set above. The codec id is read from
    // the formater's key 7 and the download size from its 163.
    EXPECT_EQ(rig.p->retrieveI64(0), 90000);
    EXPECT_EQ(rig.p->getCodecId(0), 27);
    EXPECT_EQ(rig.p->getNetworkDownloadSize(), 5000);

    rig.p->metrics().flag313.store(1);
    EXPECT_EQ(rig.p->getMetricInt(313, -1), 1);
    // A metric nobody has set reads as 0; the default of -1 is not used for it.
    EXPECT_EQ(rig.p->getMetricInt64(14000, -1), 0);
    // Compares addresses: the player hands out its own metrics object, not a copy.
    EXPECT_EQ(rig.p->getMetrics().get(), &rig.p->metrics());
    EXPECT_EQ(rig.p->getOsWrapper().get(), rig.wrapper.get());
}

// ---- host interfaces, traits, pad responder ----

class Transport final : public com::xq::zvm::player::MediaTransportInterface {
public:
    explicit Transport(std::atomic<int>* released) : mReleased(released) {}
    int transportMask() override { return 3; }
    void onDecoderInput(const com::xq::zvm::player::DecoderInputBuffer&) override {}
    // The object ends itself. The counter belongs to the test, so it can still be read after the
    // deletion.
    void release() override {
        mReleased->fetch_add(1);
        delete this;
    }

private:
    // Private, so that release() is the only way to end the object and a direct delete elsewhere
    // does not compile.
    ~Transport() = default;
    std::atomic<int>* mReleased;
};

class LoadControl final : public com::xq::zvm::player::LoadControlInterface {
public:
    int getCacheSeconds(int, int, int) override { return 4; }
    // Heap objects only: release() deletes the object, so it must come from new.
    void release() override { delete this; }

private:
    ~LoadControl() = default;
};

TEST(DADuvudaAccessors, HostInterfacesGoToTheOptionStore) {
    // Declared outside the inner block, because the transports still count on it while the rig is
    // being destroyed.
    std::atomic<int> released{0};
    {
        Rig rig;
        auto* first = new Transport(&released);
        EXPECT_EQ(rig.p->setMediaTransportInterface(first), 0);
        EXPECT_EQ(rig.p->getPtrValue(375), reinterpret_cast<long>(first));
        EXPECT_EQ(rig.p->setMediaTransportInterface(new Transport(&released)), 0);
        // Replacing must release the first transport at once, exactly one time. The second goes
        // when the rig ends, which makes 2 after the block.
        EXPECT_EQ(released.load(), 1); // the replaced one was given back
        auto* control = new LoadControl();
        EXPECT_EQ(rig.p->setLoadControlInterface(control), 0);
        EXPECT_EQ(rig.p->getPtrValue(368), reinterpret_cast<long>(control));
    }
    EXPECT_EQ(released.load(), 2);
}

// Adds nothing of its own; the tests only compare the address that is stored with the one that
// comes back.
class CountingTrait : public ondrix::zvplayer::TraitObject {};

TEST(DADuvudaAccessors, TraitsMarkTheirModules) {
    struct Case {
        int type;
        bool bypass;
        const char* mark; // null: no module is told
    };
    // Types 2 and 1001 mark the video outlet under different keys. Type 3 marks the audio graph,
    // or the audio decoder when the bypass is on. Type 4 is stored without telling a module.
    const Case cases[] = {
        {2, false, "101.set508=1"}, {1001, false, "101.set509=1"}, {3, false, "202.set510=1"},
        {3, true, "203.set510=1"},  {4, false, nullptr},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.videoOutlet();
        rig.audioGraph();
        rig.decoder(1);
        // Set before the trait, because setTraitObject chooses the module to mark when it is
        // called.
        rig.p->values().i25310.store(c.bypass ? 1 : 0);
        RefPtr<ondrix::zvplayer::TraitObject> trait(RefPtr<CountingTrait>::makeNew());
        rig.p->setTraitObject(c.type, trait);
        EXPECT_EQ(rig.p->getTraitObject(c.type).get(), trait.get());
        const std::vector<std::string> expected =
            c.mark == nullptr ? std::vector<std::string>{} : std::vector<std::string>{c.mark};
        EXPECT_EQ(rig.modules.calls(), expected) << c.type;
    }
    Rig bare;
    RefPtr<ondrix::zvplayer::TraitObject> trait(RefPtr<CountingTrait>::makeNew());
    bare.p->setTraitObject(3, trait); // no module: stored only
    EXPECT_EQ(bare.p->getTraitObject(3).get(), trait.get());
}

TEST(DADuvudaAccessors, PadResponderAnswersWithThePlayerValues) {
    Rig rig;
    // Left empty on purpose: the calls below are answered from the player's values, whichever pad
    // asks.
    RefPtr<com::xq::zvm::AVStreamPad> pad;
    const float real = 3.5f;
    EXPECT_EQ(rig.p->receiveValue(pad, 335, &real, sizeof(real)), 0);
    float out = 0;
    // Reads back what came in through the pad, so both directions must end at the same stored
    // value.
    EXPECT_EQ(rig.p->queryValueReceived(pad, 335, &out, sizeof(out)), 0);
    EXPECT_FLOAT_EQ(out, 3.5f);
    EXPECT_EQ(rig.p->receiveInt64Value(pad, 459 | kIndex1, 44), 0);
    EXPECT_EQ(rig.p->queryInt64Received(pad, 459 | kIndex1, 0), 44u);
    EXPECT_EQ(rig.p->receiveIntValue(pad, 19, 640), 0);
    EXPECT_EQ(rig.p->queryIntReceived(pad, 19, 0), 640);
    EXPECT_EQ(rig.p->queryIntReceived(pad, 1180, -1), com::xq::zvm::utils::AVState::kOpened);
    EXPECT_EQ(rig.p->queryPtrReceived(pad, 512), reinterpret_cast<long>(&DADuvuda::handleFrameWillRender));
    // A key that takes no pointer is refused with -1.
    EXPECT_EQ(rig.p->receivePtrValue(pad, 4242, 1), -1);
    rig.p->panel()->setString(30012, com::xq::yqbkit::String("abc", 3));
    EXPECT_EQ(std::string(rig.p->queryStringReceived(pad, 30012).c_str()), "abc");

    // Only a flush-codec control reaches the video outlet.
    rig.videoOutlet();
    com::xq::zvm::AVCtlPack0 flush(com::xq::zvm::kCtlFlushCodec);
    com::xq::zvm::AVCtlPack0 other(com::xq::zvm::kCtlPause);
    EXPECT_EQ(rig.p->eventReceived(pad, &flush), 0);
    EXPECT_EQ(rig.p->eventReceived(pad, &other), 0);
    EXPECT_EQ(rig.p->write(&flush), 0);
    EXPECT_EQ(rig.p->write(&other), 0);
    EXPECT_EQ(rig.p->write(nullptr), 0);
    // The flush control reaches the outlet twice, once through eventReceived and once through
    // write. The pause control and the null buffer also got 0 as their result but leave no line.
    EXPECT_EQ(rig.modules.calls(), (std::vector<std::string>{"101.c12", "101.c12"}));
}

} // namespace
