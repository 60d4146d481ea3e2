/*
 * Checks the player's configuration record: its starting values, what its restore calls put back,
 * how its texts are owned, and its access to the process-wide settings. Two helpers expand the
 * record's own .def lists into data, so the sweeping tests cover a member as soon as it is listed.
 * Other tests repeat chosen values by hand, which catches a wrong list entry that the sweeps would
 * simply agree with. The record tests each build fresh records, while the global-value test
 * changes state shared by the whole process and has to put it back.
 */
#include "player/DADuvudaConfig.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/zvm/ZVGlobalConfig.h"

namespace {

using com::xq::zvm::ZVGlobalConfig;
using com::xq::zvm::player::DADuvudaConfig;

// Every numeric member of the record, by name, read and written as a double
// (exact for every default and for the sentinel below).
struct Member {
    std::string name;
    double def;
    std::function<double(const DADuvudaConfig&)> get;
    // Narrows the double to the member's own type before storing, so a value given to every member
    // must also fit the smallest type, uint8_t.
    std::function<void(DADuvudaConfig&, double)> set;
};

// Pastes prefix and key into the member's name, its default constant and both accessors:
// ZV_MEMBER(i, 8, int32_t) yields the name "i8", reads kDef_i8 and works on c.i8. The lambdas
// capture nothing, so they work on whichever record is passed in. A local vector called members
// must be in scope.
#define ZV_MEMBER(prefix, key, type)                                                                      \
    members.push_back({#prefix #key, static_cast<double>(DADuvudaConfig::kDef_##prefix##key),             \
                       [](const DADuvudaConfig& c) { return static_cast<double>(c.prefix##key.load()); }, \
                       [](DADuvudaConfig& c, double v) { c.prefix##key.store(static_cast<type>(v)); }});

// Expands the field list with one macro per numeric kind. The listed default d goes unused because
// ZV_MEMBER reads the kDef_ constant. No macro for texts is given here, so the list holds numbers
// only.
std::vector<Member> allMembers() {
    std::vector<Member> members;
#define ZV_CFG_INT(key, d) ZV_MEMBER(i, key, int32_t)
#define ZV_CFG_BYTE(key, d) ZV_MEMBER(b, key, uint8_t)
#define ZV_CFG_REAL(key, d) ZV_MEMBER(f, key, float)
#define ZV_CFG_I64(key, d) ZV_MEMBER(ll, key, int64_t)
#include "player/DADuvudaConfigFields.def"
    return members;
}

// Reads the reset list with one of two macros: ZV_QUIC picks the transport group, ZV_RESET the
// other members that reset() restores. The names are spelled as ZV_MEMBER spells them, such as
// "i693", which lets a test look up one in the other.
std::set<std::string> membersOf(bool quic) {
    std::set<std::string> names;
    if (quic) {
#define ZV_QUIC(member) names.insert(#member);
#include "player/DADuvudaConfigReset.def"
    } else {
#define ZV_RESET(member) names.insert(#member);
#include "player/DADuvudaConfigReset.def"
    }
    return names;
}

// A value no member holds by default.
constexpr double kSentinel = 77;

// Exact comparison works even for floats, because both sides are the same float widened to double.
// The pause mode and the two character arrays are checked by hand, as the member list does not
// produce them.
TEST(DADuvudaConfig, EveryMemberStartsAtItsDefault) {
    DADuvudaConfig config;
    for (const Member& m : allMembers()) EXPECT_EQ(m.get(config), m.def) << m.name;
    EXPECT_EQ(config.precisePauseStreamMode.load(), 1);
    EXPECT_EQ(config.codecName547[0], '\0');
    EXPECT_EQ(config.codecName548[0], '\0');
}

// Defaults restated from the option tables, independent of the member list.
TEST(DADuvudaConfig, DefaultsMatchTheOptionTables) {
    DADuvudaConfig c;
#define EXPECT_DEFAULT(member, value) EXPECT_EQ(c.member.load(), value) << #member
    EXPECT_DEFAULT(i8, 1);
    EXPECT_DEFAULT(i62, 100);
    EXPECT_DEFAULT(i136, 9);
    EXPECT_DEFAULT(i137, -1);
    EXPECT_DEFAULT(i160, -1);
    EXPECT_DEFAULT(i280, 0x0FFFFFFF);
    EXPECT_DEFAULT(i359, 2);
    EXPECT_DEFAULT(i380, 1280);
    EXPECT_DEFAULT(i400, 6000);
    EXPECT_DEFAULT(i573, 1048576);
    EXPECT_DEFAULT(i574, 409600);
    EXPECT_DEFAULT(i623, INT32_MAX);
    EXPECT_DEFAULT(i626, INT32_MAX);
    EXPECT_DEFAULT(i692, 8388608);
    EXPECT_DEFAULT(i693, 65535);
    EXPECT_DEFAULT(i730, 43);
    EXPECT_DEFAULT(i745, 33554432);
    EXPECT_DEFAULT(i746, 16777216);
    EXPECT_DEFAULT(i796, -14);
    EXPECT_DEFAULT(i798, -32);
    EXPECT_DEFAULT(i833, -1);
    EXPECT_DEFAULT(i930, 5000000);
    EXPECT_DEFAULT(i1150, -1);
    EXPECT_DEFAULT(i25003, 5000000);
    EXPECT_DEFAULT(i25004, 30000);
    EXPECT_DEFAULT(i25056, 2000000);
    EXPECT_DEFAULT(i25136, 1);
    EXPECT_DEFAULT(i25187, 512000);
    EXPECT_DEFAULT(i25193, -3);
    EXPECT_DEFAULT(i25212, 1200);
    EXPECT_DEFAULT(i25227, 39);
    EXPECT_DEFAULT(i25230, 33554432);
    EXPECT_DEFAULT(i25258, 1048576);
    EXPECT_DEFAULT(i25326, 1);
    EXPECT_DEFAULT(i31, 0);
    EXPECT_DEFAULT(i201, 0);
    EXPECT_DEFAULT(i1200, 0);
    EXPECT_DEFAULT(i25327, 0);
    EXPECT_DEFAULT(i445, 0);
    EXPECT_DEFAULT(i550, 0);
    EXPECT_DEFAULT(i1186, 0);
    EXPECT_DEFAULT(i1201, -1);
    EXPECT_DEFAULT(i1202, -1);
    EXPECT_DEFAULT(i666, 10);
    EXPECT_DEFAULT(i25088, 300);
    EXPECT_DEFAULT(i760, 0);
    EXPECT_DEFAULT(i832, 0);
#undef EXPECT_DEFAULT
    EXPECT_EQ(c.b394.load(), 0);
    EXPECT_EQ(c.b25201.load(), 0);

    EXPECT_EQ(c.ll301.load(), 0);
    EXPECT_EQ(c.ll499.load(), -1);
    EXPECT_EQ(c.ll638.load(), -1);
    EXPECT_EQ(c.ll773.load(), -1);
    EXPECT_EQ(c.ll34001.load(), -1);
    EXPECT_EQ(c.ll34002.load(), 0);
    EXPECT_EQ(c.ll34003.load(), INT64_MIN);
    EXPECT_EQ(c.ll34006.load(), 2000);
    EXPECT_EQ(c.ll34009.load(), -1);
    EXPECT_EQ(c.ll34010.load(), 1000);

    EXPECT_FLOAT_EQ(c.f147.load(), -1.0f);
    EXPECT_FLOAT_EQ(c.f148.load(), -1.0f);
    EXPECT_FLOAT_EQ(c.f262.load(), 0.0f);
    EXPECT_FLOAT_EQ(c.f1163.load(), 0.67f);
    EXPECT_FLOAT_EQ(c.f1164.load(), 2.5f);
    EXPECT_FLOAT_EQ(c.f1168.load(), 32.0f);
    EXPECT_FLOAT_EQ(c.f37005.load(), -18.0f);
    EXPECT_FLOAT_EQ(c.f37007.load(), 0.007f);
    EXPECT_FLOAT_EQ(c.f37008.load(), 1.2f);
    EXPECT_FLOAT_EQ(c.f37016.load(), 200.0f);
    EXPECT_FLOAT_EQ(c.f37024.load(), 0.8f);
    EXPECT_FLOAT_EQ(c.f37027.load(), 0.4f);
    EXPECT_FLOAT_EQ(c.f37028.load(), 0.0f);

    // An unset text is a null pointer, not an empty string.
    EXPECT_EQ(c.s186.load(), nullptr);
    EXPECT_EQ(c.s1088.load(), nullptr);
    EXPECT_EQ(c.p568.load(), nullptr);
}

// For this member the starting value and the reset value differ. Storing 5 before the second call
// proves that reset() writes 43 itself instead of leaving the 43 from the first call.
TEST(DADuvudaConfig, QuicVersionIs39UntilAResetMakesIt43) {
    DADuvudaConfig config;
    EXPECT_EQ(config.i25227.load(), 39);
    config.resetQuicConfig();
    EXPECT_EQ(config.i25227.load(), 43);
    config.i25227.store(5);
    config.reset();
    EXPECT_EQ(config.i25227.load(), 43);
}

// Members restated from the reset lists: restored ones and ones left alone.
TEST(DADuvudaConfig, ResetRestoresItsGroupsOnly) {
    DADuvudaConfig c;
    // None of the restored members expects 5 below, so one that reset() skipped would still read 5
    // and fail.
    c.i154 = 5;
    c.i280 = 5;
    c.i626 = 5;
    c.i645 = 5;
    c.i728 = 5;
    c.i750 = 5;
    c.i25005 = 5;
    c.i25016 = 5;
    c.i25232 = 5;
    c.ll633 = 5;
    c.i760 = 5;
    c.ll34003 = 5;
    c.ll34009 = 5;
    c.f262 = 5;
    c.f683 = 5;
    c.i411 = 5;     // transport
    c.i693 = 5;     // transport
    c.i25231 = 5;   // transport
    c.i8 = 5;       // not reset
    c.i25004 = 5;   // not reset
    c.ll34006 = 5;  // not reset
    c.ll499 = 5;    // not reset
    c.f147 = 5;     // not reset
    c.i25017 = 5;   // not reset
    c.reset();
    EXPECT_EQ(c.i154.load(), 0);
    EXPECT_EQ(c.i280.load(), 0x0FFFFFFF);
    EXPECT_EQ(c.i626.load(), INT32_MAX);
    EXPECT_EQ(c.i645.load(), -1);
    EXPECT_EQ(c.i728.load(), 2);
    EXPECT_EQ(c.i750.load(), -1);
    EXPECT_EQ(c.i25005.load(), 1000);
    EXPECT_EQ(c.i25016.load(), 0);
    EXPECT_EQ(c.i25232.load(), 1);
    EXPECT_EQ(c.ll633.load(), -1);
    EXPECT_EQ(c.i760.load(), 0);
    EXPECT_EQ(c.ll34003.load(), INT64_MIN);
    EXPECT_EQ(c.ll34009.load(), -1);
    EXPECT_FLOAT_EQ(c.f262.load(), 0.0f);
    EXPECT_FLOAT_EQ(c.f683.load(), 0.0f);
    EXPECT_EQ(c.i411.load(), 0);
    EXPECT_EQ(c.i693.load(), 65535);
    EXPECT_EQ(c.i25231.load(), 16777216);
    EXPECT_EQ(c.i8.load(), 5);
    EXPECT_EQ(c.i25004.load(), 5);
    EXPECT_EQ(c.ll34006.load(), 5);
    EXPECT_EQ(c.ll499.load(), 5);
    EXPECT_FLOAT_EQ(c.f147.load(), 5.0f);
    EXPECT_EQ(c.i25017.load(), 5);
}

// Over every member: reset restores exactly the reset and transport groups,
// resetQuicConfig exactly the transport group.
TEST(DADuvudaConfig, ResetGroupsOverEveryMember) {
    const std::set<std::string> resetGroup = membersOf(false);
    const std::set<std::string> quicGroup = membersOf(true);
    // The counts catch an entry lost from a list. The loop below could not, since it takes its
    // expectations from the same lists.
    EXPECT_EQ(resetGroup.size(), 80u + 18u + 2u);
    EXPECT_EQ(quicGroup.size(), 55u);  // 56 transport keys; 25227 is set apart

    for (const bool full : {false, true}) {
        DADuvudaConfig c;
        const std::vector<Member> members = allMembers();
        // Overwriting everything first separates the two outcomes: a restored member reads its
        // default, one left alone reads 77.
        for (const Member& m : members) m.set(c, kSentinel);
        full ? c.reset() : c.resetQuicConfig();
        for (const Member& m : members) {
            // Transport members come back in both rounds because reset() covers that group too;
            // the reset group counts only in the full round. So i693 returns to 65535 both times,
            // while i8 keeps 77 both times.
            const bool restored = quicGroup.count(m.name) || (full && resetGroup.count(m.name));
            // Handled before the group lookup because its reset value, 43, is not its default, 39.
            if (m.name == "i25227") {
                EXPECT_EQ(m.get(c), 43);
            } else if (restored) {
                EXPECT_EQ(m.get(c), m.def) << m.name;
            } else {
                EXPECT_EQ(m.get(c), kSentinel) << m.name;
            }
        }
    }
}

TEST(DADuvudaConfig, PlatformDefaultRestoresItsFiveValuesOnly) {
    DADuvudaConfig c;
    c.i445 = 3;
    c.i550 = 3;
    c.i25136 = 3;
    c.i25187 = 3;
    c.ll34002 = 3;
    // The control value: platformDefault() leaves it alone, so it has to keep its 3.
    c.i25186 = 3;
    c.platformDefault();
    EXPECT_EQ(c.i445.load(), 0);
    EXPECT_EQ(c.i550.load(), 0);
    EXPECT_EQ(c.i25136.load(), 1);
    EXPECT_EQ(c.i25187.load(), 512000);
    EXPECT_EQ(c.ll34002.load(), 0);
    EXPECT_EQ(c.i25186.load(), 3);
}

TEST(DADuvudaConfig, TextsAreCopiesWithATerminatingZero) {
    DADuvudaConfig c;
    // The zero in the middle shows that the length argument decides how much is copied, not the
    // first zero byte.
    const char bytes[] = {'a', '\0', 'b'};
    EXPECT_EQ(DADuvudaConfig::setText(c.s714, bytes, sizeof(bytes)), 0);
    const char* text = c.s714.load();
    ASSERT_NE(text, nullptr);
    EXPECT_NE(text, bytes);
    EXPECT_EQ(std::memcmp(text, bytes, sizeof(bytes)), 0);
    // Index 3 lies just past the three copied bytes: setText adds a terminator that the given
    // length does not count.
    EXPECT_EQ(text[3], '\0');

    // Replacing a text with a copy of itself.
    EXPECT_EQ(DADuvudaConfig::setText(c.s714, c.s714.load(), 1), 0);
    // The source was the stored buffer itself, so setText must copy from it before freeing it.
    // Length 1 cuts the old a, 0, b down to "a".
    EXPECT_STREQ(c.s714.load(), "a");
}

TEST(DADuvudaConfig, EmptyOrNullTextLeavesTheTextEmpty) {
    DADuvudaConfig c;
    ASSERT_EQ(DADuvudaConfig::setText(c.s705, "abc", 3), 0);
    // Length 0 reports -1 and still drops the old text, so a failed call does not keep the earlier
    // value.
    EXPECT_EQ(DADuvudaConfig::setText(c.s705, "abc", 0), -1);
    EXPECT_EQ(c.s705.load(), nullptr);
    ASSERT_EQ(DADuvudaConfig::setText(c.s705, "abc", 3), 0);
    EXPECT_EQ(DADuvudaConfig::setText(c.s705, nullptr, 3), -1);
    EXPECT_EQ(c.s705.load(), nullptr);
    DADuvudaConfig::freeText(c.s705);  // an empty text stays empty
    EXPECT_EQ(c.s705.load(), nullptr);
}

// Texts are freed once each: a double free or a leak fails the sanitizer build.
TEST(DADuvudaConfig, ResetFreesEveryTextAndTheDestructorTheRest) {
    auto c = std::make_unique<DADuvudaConfig>();
    // These point into the record and are valid only while it lives, so none may be used after the
    // final c.reset().
    std::vector<std::atomic<char*>*> texts;
#define ZV_CFG_TEXT(key) texts.push_back(&c->s##key);
#include "player/DADuvudaConfigFields.def"
    ASSERT_EQ(texts.size(), 16u);
    for (auto* t : texts) ASSERT_EQ(DADuvudaConfig::setText(*t, "text", 4), 0);
    // A member outside the reset groups: its 4 must survive, which shows that c->reset() works in
    // place and does not rebuild the record.
    c->i8 = 4;
    c->reset();
    for (auto* t : texts) EXPECT_EQ(t->load(), nullptr);
    EXPECT_EQ(c->i8.load(), 4);
    c->reset();  // nothing left to free

    for (auto* t : texts) ASSERT_EQ(DADuvudaConfig::setText(*t, "again", 5), 0);
    c->resetQuicConfig();
    EXPECT_EQ(c->s1009.load(), nullptr);
    EXPECT_EQ(c->s1010.load(), nullptr);
    EXPECT_EQ(c->s1011.load(), nullptr);
    EXPECT_EQ(c->s1012.load(), nullptr);
    EXPECT_EQ(c->s1088.load(), nullptr);
    EXPECT_STREQ(c->s714.load(), "again");
    EXPECT_STREQ(c->s186.load(), "again");
    c.reset();  // the destructor frees the eleven left
}

TEST(DADuvudaConfig, GlobalValuesGoThroughTheProcessSettings) {
    constexpr int kKey = 5;
    // The settings outlive this test, so the old value is kept and written back below. EXPECT
    // checks do not end the test when they fail, so the write-back is still reached.
    const int before = ZVGlobalConfig::singleton()->getIntValue(kKey, -1);
    DADuvudaConfig::setGlobalInt(kKey, before + 17);
    EXPECT_EQ(ZVGlobalConfig::singleton()->getIntValue(kKey, -1), before + 17);
    EXPECT_EQ(DADuvudaConfig::globalIntValue(kKey, -1), before + 17);
    DADuvudaConfig::setGlobalInt(kKey, before);
    EXPECT_EQ(DADuvudaConfig::globalIntValue(kKey, -1), before);
    // A key without a slot answers the caller's default.
    EXPECT_EQ(DADuvudaConfig::globalIntValue(10, 99), 99);
}

}  // namespace
