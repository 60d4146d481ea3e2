/*
 * Tests the numbered option store behind AVInteractionPanel, whose int, int64, raw value, pointer,
 * object and string calls each have their own set of keys. The declared key tables are expanded
 * from the store's own .def list and compared with key sets, defaults and access rules written out
 * by hand here, so a change to either side shows up. Other tests use logging fakes to follow
 * ownership: what is released on replacement, what is left to the host, and in which order the
 * container lets go. The last tests run readers beside writers to check that values and references
 * stay whole.
 */
#include "player/AVInteractionPanel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "core/zvm/AVConfig.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/StrConfig.h"
#include "player/AVPlayerHolder.h"
#include "tests/player/PanelTestFakes.h"

namespace {

using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
using com::xq::yqbkit::String;
using com::xq::zvm::AVConfig;
using com::xq::zvm::AVMetrics;
using com::xq::zvm::AVOsWrapper;
using com::xq::zvm::StrConfig;
using com::xq::zvm::Strong;
using com::xq::zvm::player::AVClock;
using com::xq::zvm::player::AVInteractionContainer;
using com::xq::zvm::player::AVInteractionPanel;
using com::xq::zvm::player::AVPlayerHolder;
using com::xq::zvm::player::DADuvudaConfig;
using namespace zvtest;

// Gives every test its own config, metrics and values, so writes in one test cannot leak into
// another. With the default null strings the panel still answers string calls, from a store of its
// own.
RefPtr<AVInteractionPanel> newPanel(RefPtr<StrConfig> strings = nullptr) {
    return RefPtr<AVInteractionPanel>::makeNew(RefPtr<const AVConfig>(RefPtr<AVConfig>::makeNew()),
                                               RefPtr<AVMetrics>::makeNew(), strings);
}

// ---- the key tables as the store declares them ----

enum class Access { RW, RO, WO, BYTE, CAP, I32, I32_RO, PTR, SET };

// One row of the int table. Tests loop over these rows and take the expected result from the row's
// access and default, so a new key in the .def file is exercised without a new test body.
struct IntKey {
    int key;
    // RO refuses writes with -1. WO accepts them but makes reads return the caller's default. BYTE
    // keeps any nonzero value as 1.
    Access access;
    int32_t def;
    // Reads the field straight from the record. That is the only way to confirm a write to a WO
    // key, whose getter falls back to the caller's default.
    int (*field)(const DADuvudaConfig&);
};

// Expands the .def list into rows: a member i8 would give the default kDef_i8 and a lambda that
// loads c.i8. The lambda captures nothing, so it converts to the plain function pointer in IntKey.
// The vector is static and is returned by const reference, which lets tests keep pointers to its
// rows.
const std::vector<IntKey>& intKeys() {
    static const std::vector<IntKey> keys = {
#define ZV_INT_KEY(k, m, a)                                        \
    {k, Access::a, static_cast<int32_t>(DADuvudaConfig::kDef_##m), \
     [](const DADuvudaConfig& c) { return static_cast<int>(c.m.load()); }},
#include "player/AVInteractionPanelKeys.def"
    };
    return keys;
}

// A row of the 64-bit table has no field reader, because the tests check these keys through
// getInt64Value alone.
struct Int64Key {
    int key;
    Access access;
    int64_t def;
};

// The cast widens the default of a 32-bit field with its sign, so -1 is still -1 when compared
// with the 64-bit result.
const std::vector<Int64Key>& int64Keys() {
    static const std::vector<Int64Key> keys = {
#define ZV_INT64_KEY(k, m, a) {k, Access::a, static_cast<int64_t>(DADuvudaConfig::kDef_##m)},
#include "player/AVInteractionPanelKeys.def"
    };
    return keys;
}

struct RealKey {
    int key;
    Access access;
    float def;
};

const std::vector<RealKey>& realKeys() {
    static const std::vector<RealKey> keys = {
#define ZV_REAL_KEY(k, m, a) {k, Access::a, DADuvudaConfig::kDef_##m},
#include "player/AVInteractionPanelKeys.def"
    };
    return keys;
}

// Pointer-like keys need no default in the row: on a fresh panel getPtrValue gives 0 for them.
struct PtrKey {
    int key;
    Access access;
};

// Texts are copied by the store, unlike the stored pointers in the next table, so the two lists
// are kept apart and tested under different ownership rules.
const std::vector<PtrKey>& textKeys() {
    static const std::vector<PtrKey> keys = {
#define ZV_TEXT_KEY(k, m, a) {k, Access::a},
#include "player/AVInteractionPanelKeys.def"
    };
    return keys;
}

const std::vector<PtrKey>& storedPtrKeys() {
    static const std::vector<PtrKey> keys = {
#define ZV_PTR_KEY(k, m, a) {k, Access::a},
#include "player/AVInteractionPanelKeys.def"
    };
    return keys;
}

// Bits above the 16-bit key that callers may add: stream index, forwarding
// hops and the stop bit, and the "store asked" marker.
const int kHighBits[] = {0x10000, 0x20000, 0x100000, 0x700000, 0x800000, 0x1000000, 0x1F10000};

// SET is the write-only kind of the text keys: a write succeeds, yet getPtrValue gives 0.
bool readable(Access a) { return a != Access::WO && a != Access::SET; }
// I32_RO is the read-only kind of the int64 table, so it counts with RO here.
bool settable(Access a) { return a != Access::RO && a != Access::I32_RO; }

// ---- int table ----

TEST(AVInteractionPanelInt, TableHasTheListedShape) {
    // These totals pin the size of the list: 360 + 314 makes 674 int keys. Adding or removing a
    // key in the .def file means updating them together with the ranges in the next test.
    int below = 0, above = 0, ro = 0, wo = 0, bytes = 0;
    std::set<int> seen;
    for (const IntKey& k : intKeys()) {
        // insert() reports false for a key already seen. Only this check catches a key declared
        // twice, since the set comparison in the next test would merge the duplicates.
        EXPECT_TRUE(seen.insert(k.key).second) << k.key;
        (k.key < 25000 ? below : above)++;
        // Each comparison adds 1 when true and 0 when false.
        ro += k.access == Access::RO;
        wo += k.access == Access::WO;
        bytes += k.access == Access::BYTE;
    }
    EXPECT_EQ(below, 360);
    EXPECT_EQ(above, 314);
    EXPECT_EQ(ro, 31);
    EXPECT_EQ(wo, 8);
    EXPECT_EQ(bytes, 5);
}

// The key sets restated from the option tables as ranges {first, last}, so a
// key dropped from or added to the store's lists shows up by number.
std::set<int> expand(std::initializer_list<std::pair<int, int>> ranges) {
    // Both ends belong to the range: {31, 32} gives 31 and 32, and {8, 8} gives the single key 8.
    // A range whose last is below its first adds nothing.
    std::set<int> keys;
    for (const auto& [first, last] : ranges) {
        for (int key = first; key <= last; ++key) keys.insert(key);
    }
    return keys;
}

TEST(AVInteractionPanelInt, KeysAreTheListedOnes) {
    const std::set<int> listed = expand({
        {8, 8},         {31, 32},       {56, 56},       {58, 58},       {61, 62},       {134, 137},
        {145, 145},     {150, 150},     {152, 152},     {154, 154},     {160, 160},     {185, 185},
        {190, 190},     {200, 201},     {203, 203},     {213, 214},     {230, 233},     {237, 238},
        {242, 242},     {249, 249},     {253, 253},     {258, 259},     {263, 263},     {280, 280},
        {286, 286},     {291, 291},     {294, 295},     {317, 317},     {324, 329},     {331, 331},
        {343, 343},     {345, 345},     {349, 351},     {355, 355},     {359, 359},     {361, 361},
        {371, 371},     {374, 374},     {376, 381},     {390, 391},     {393, 406},     {411, 411},
        {413, 419},     {422, 422},     {424, 427},     {443, 446},     {498, 498},     {529, 529},
        {532, 533},     {545, 545},     {550, 550},     {558, 558},     {560, 562},     {564, 565},
        {569, 579},     {598, 598},     {601, 601},     {607, 612},     {614, 614},     {616, 616},
        {620, 632},     {639, 642},     {645, 650},     {654, 654},     {665, 667},     {684, 684},
        {687, 700},     {706, 709},     {711, 712},     {716, 750},     {753, 756},     {761, 761},
        {769, 772},     {778, 780},     {787, 787},     {792, 798},     {804, 804},     {808, 808},
        {810, 810},     {816, 818},     {820, 821},     {824, 824},     {829, 829},     {832, 833},
        {837, 837},     {846, 846},     {883, 886},     {889, 889},     {906, 906},     {911, 912},
        {914, 915},     {917, 925},     {927, 927},     {929, 930},     {932, 932},     {936, 939},
        {941, 942},     {958, 959},     {963, 963},     {966, 975},     {980, 982},     {984, 985},
        {993, 994},     {998, 998},     {1000, 1008},   {1013, 1014},   {1016, 1016},   {1022, 1023},
        {1027, 1027},   {1031, 1031},   {1045, 1051},   {1053, 1053},   {1056, 1056},   {1060, 1062},
        {1066, 1070},   {1072, 1072},   {1078, 1080},   {1090, 1090},   {1099, 1099},   {1101, 1107},
        {1114, 1116},   {1120, 1122},   {1135, 1138},   {1140, 1140},   {1150, 1152},   {1161, 1161},
        {1165, 1165},   {1200, 1200},   {25001, 25023}, {25025, 25027}, {25029, 25083}, {25086, 25095},
        {25097, 25102}, {25105, 25175}, {25178, 25199}, {25201, 25276}, {25278, 25289}, {25291, 25292},
        {25294, 25327},
    });
    // Comparing whole sets finds errors in both directions: a key dropped from the .def file and a
    // key added there without being listed here.
    std::set<int> declared;
    for (const IntKey& k : intKeys()) declared.insert(k.key);
    EXPECT_EQ(declared, listed);

    // Keys 832 and 833 stand in the int ranges as well. Both tables answer them, as
    // ThirtyTwoBitFields shows.
    const std::set<int> listed64 = expand({{301, 302}, {499, 502}, {633, 638}, {760, 760}, {762, 767}, {773, 773},
                                           {832, 833}, {861, 861}, {863, 863}, {960, 960}, {34001, 34010}});
    std::set<int> declared64;
    for (const Int64Key& k : int64Keys()) declared64.insert(k.key);
    EXPECT_EQ(declared64, listed64);  // 909 is answered apart

    const std::set<int> realsReadOnly = {147, 148, 262, 1169, 1170, 1171, 37008, 37024};
    const std::set<int> realsSettable = expand({{613, 613}, {683, 683}, {976, 979}, {1163, 1164}, {1166, 1168},
                                                {37001, 37007}, {37009, 37023}, {37025, 37028}});
    // Inside this test the set named settable hides the function of the same name, so the split is
    // made on the access value itself. Anything other than RO lands in the settable set.
    std::set<int> readOnly, settable;
    for (const RealKey& k : realKeys()) (k.access == Access::RO ? readOnly : settable).insert(k.key);
    EXPECT_EQ(readOnly, realsReadOnly);
    EXPECT_EQ(settable, realsSettable);
}

// Every 16-bit key: table keys behave by their access, all others fall back.
TEST(AVInteractionPanelInt, EveryKeyDefaultRoundTripAndRefusal) {
    auto panel = newPanel();
    // Holds pointers into the static table, which stays in place for the whole run.
    std::map<int, const IntKey*> table;
    for (const IntKey& k : intKeys()) table[k.key] = &k;
    // A result equal to this value means the call took the fallback, so it must differ from the
    // stored defaults that the loop compares.
    constexpr int kDefault = -123456;
    for (int key = 0; key <= 0xFFFF; ++key) {
        auto it = table.find(key);
        if (it == table.end()) {
            // With 674 known keys, 64862 of the 65536 are unknown. ASSERT stops at the first wrong
            // one, where EXPECT could print tens of thousands of failures.
            ASSERT_EQ(panel->getIntValue(key, kDefault), kDefault) << key;
            ASSERT_EQ(panel->setIntValue(key, 5), -1) << key;
            continue;
        }
        const IntKey& k = *it->second;
        if (readable(k.access)) {
            EXPECT_EQ(panel->getIntValue(key, kDefault), k.def) << key;
        } else {
            EXPECT_EQ(panel->getIntValue(key, kDefault), kDefault) << key;
        }
    }
    // Round trips on a fresh panel, one key at a time.
    for (const IntKey& k : intKeys()) {
        auto p = newPanel();
        // A BYTE key gets 1 because another nonzero value would read back as 1 and fail the
        // comparison. The rest get a value from 700 to 899, which stays under the limit of 1000 on
        // key 25029: 25029 % 200 is 29, so it gets 729.
        const int value = k.access == Access::BYTE ? 1 : 700 + k.key % 200;
        if (k.access == Access::RO) {
            EXPECT_EQ(p->setIntValue(k.key, value), -1) << k.key;
            EXPECT_EQ(p->getIntValue(k.key, kDefault), k.def) << k.key;
            // Looks past the getter, so a refused write that still reached the record would be
            // noticed.
            EXPECT_EQ(k.field(p->values()), k.def) << k.key;
        } else {
            EXPECT_EQ(p->setIntValue(k.key, value), 0) << k.key;
            EXPECT_EQ(k.field(p->values()), value) << k.key;
            // A WO key has already been checked through its field, and its getter would only
            // return kDefault.
            if (k.access != Access::WO) {
                EXPECT_EQ(p->getIntValue(k.key, kDefault), value) << k.key;
            }
        }
    }
}

// One distinct value per settable key: no two keys share a field (except 200
// and 201, which do by design).
TEST(AVInteractionPanelInt, KeysHaveTheirOwnFields) {
    // All keys are written before any is read. If two shared a field, the later write would
    // overwrite the earlier one and the second loop would report the earlier key.
    auto panel = newPanel();
    for (const IntKey& k : intKeys()) {
        if (k.access == Access::RW || k.access == Access::CAP) {
            // The values are distinct and negative, for example -99992 for key 8 and -74673 for
            // key 25327. Staying below zero also means that an upper limit cannot change them.
            panel->setIntValue(k.key, k.key - 100000);
        }
    }
    for (const IntKey& k : intKeys()) {
        if (k.access == Access::RW || k.access == Access::CAP) {
            EXPECT_EQ(panel->getIntValue(k.key, 0), k.key - 100000) << k.key;
        }
    }
}

// Defaults restated from the option tables (not from the store's lists).
TEST(AVInteractionPanelInt, SpotDefaults) {
    // 424242 is passed as the caller's default and is absent from the expected values, so a key
    // that fell back cannot pass by chance.
    auto panel = newPanel();
    const std::vector<std::pair<int, int>> expected = {
        {8, 1},           {62, 100},        {134, 1},          {136, 9},          {137, -1},
        {190, 1},         {203, 1},         {253, 16},         {280, 268435455},  {286, 4},
        {359, 2},         {380, 1280},      {400, 6000},       {403, 30},         {529, 10},
        {573, 1048576},   {574, 409600},    {623, 2147483647}, {666, 10},         {692, 8388608},
        {693, 65535},     {730, 43},        {745, 33554432},   {748, 1200},       {787, 60},
        {793, 1},         {796, -14},       {797, 65535},      {798, -32},        {818, 32},
        {833, -1},        {885, 2000},      {929, 1},          {930, 5000000},    {938, 200},
        {1080, 16},       {1106, 300},      {1150, -1},        {25003, 5000000},  {25004, 30000},
        {25041, 100000},  {25056, 2000000}, {25063, 1000000},  {25088, 300},      {25157, 3000},
        {25165, 100},     {25187, 512000},  {25193, -3},       {25199, 200},      {25202, 1},
        {25212, 1200},    {25225, 50},      {25227, 39},       {25230, 33554432}, {25231, 16777216},
        {25258, 1048576}, {25284, 1000},    {25308, 20},       {25325, 4},        {25326, 1},
        {31, 0},          {56, 0},          {259, 0},          {394, 0},          {906, 0},
        {1200, 0},        {25001, 0},       {25029, 0},        {25141, 0},        {25201, 0},
        {25267, 0},       {25279, 0},       {25327, 0},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(panel->getIntValue(key, 424242), value) << key;
    // The voice type names a voice the factory makes (the AudioUnit voice),
    // so that sound has a device without the host choosing one.
    EXPECT_EQ(panel->getIntValue(214, 424242), 306);
    // Write-only keys keep their fields out of reach; their defaults live in the record.
    EXPECT_EQ(panel->values().i160.load(), -1);
    // Two more write-only keys. Their getters would return whatever the caller passed, so the
    // default can be seen only in the record.
    EXPECT_EQ(panel->values().i25136.load(), 1);
    EXPECT_EQ(panel->values().i25305.load(), 3);
    EXPECT_EQ(panel->getIntValue(136, 42), 9);
    EXPECT_EQ(panel->getIntValue(7, 42), 42);
}

// Access restated from the option tables.
TEST(AVInteractionPanelInt, ReadOnlyAndWriteOnlyKeys) {
    // These are 31 read-only and 8 write-only keys, matching the totals in TableHasTheListedShape.
    // Changing a key's access therefore means changing three places.
    const int readOnly[] = {145,  152,   185,   201,   203,   237,   280,   359,   361,  446, 793,
                            794,  795,   796,   797,   798,   804,   810,   832,   833,  846, 1072,
                            1200, 25033, 25101, 25155, 25163, 25202, 25233, 25234, 25237};
    const int writeOnly[] = {160, 200, 258, 419, 1027, 25136, 25304, 25305};
    auto panel = newPanel();
    for (int key : readOnly) {
        const int before = panel->getIntValue(key, 999);
        EXPECT_NE(before, 999) << key;
        // before + 1 is certain to differ from the stored value, so a write that was wrongly
        // applied would show in the next read.
        EXPECT_EQ(panel->setIntValue(key, before + 1), -1) << key;
        EXPECT_EQ(panel->getIntValue(key, 999), before) << key;
    }
    for (int key : writeOnly) {
        EXPECT_EQ(panel->setIntValue(key, 55), 0) << key;
        EXPECT_EQ(panel->getIntValue(key, 999), 999) << key;
    }
}

// Key 200 is the writing side and key 201 the reading side of the field i201. A 3 set through 200
// comes back through 201, while reading 200 returns the caller's 9 and writing 201 is refused.
TEST(AVInteractionPanelInt, Keys200And201ShareOneField) {
    auto panel = newPanel();
    EXPECT_EQ(panel->setIntValue(200, 3), 0);
    EXPECT_EQ(panel->getIntValue(201, 0), 3);
    EXPECT_EQ(panel->getIntValue(200, 9), 9);
    EXPECT_EQ(panel->setIntValue(201, 4), -1);
    EXPECT_EQ(panel->values().i201.load(), 3);
}

// Only the upper side is limited: 1001 and INT_MAX are stored as 1000, while -5 and INT_MIN pass
// unchanged.
TEST(AVInteractionPanelInt, Key25029StoresAtMost1000) {
    auto panel = newPanel();
    const std::pair<int, int> cases[] = {{5000, 1000}, {1001, 1000}, {1000, 1000},       {999, 999},
                                         {0, 0},       {-5, -5},     {INT_MIN, INT_MIN}, {INT_MAX, 1000}};
    for (const auto& [in, stored] : cases) {
        // The call returns 0 even when it lowers the value, so a caller learns about the limit
        // only by reading the key back.
        EXPECT_EQ(panel->setIntValue(25029, in), 0);
        EXPECT_EQ(panel->getIntValue(25029, 0), stored) << in;
    }
}

TEST(AVInteractionPanelInt, ByteFieldsHoldZeroOrOne) {
    auto panel = newPanel();
    for (int key : {394, 406, 906, 25141, 25201}) {
        // 256 is the telling case: its low byte is 0, so plain narrowing to a byte would store 0,
        // whereas the store compares with zero and keeps 1. The final 0 shows that the field can
        // be switched off again.
        for (const auto& [in, stored] : {std::pair<int, int>{7, 1}, {0, 0}, {-1, 1}, {256, 1}, {1, 1}, {0, 0}}) {
            EXPECT_EQ(panel->setIntValue(key, in), 0);
            EXPECT_EQ(panel->getIntValue(key, 5), stored) << key << " " << in;
        }
    }
}

TEST(AVInteractionPanelInt, HighBitsReachTheSameEntry) {
    auto panel = newPanel();
    // 8 + 65536 is 0x10008. Only the low 16 bits choose the entry, so this writes key 8.
    EXPECT_EQ(panel->setIntValue(8 + 65536, 4), 0);
    EXPECT_EQ(panel->getIntValue(8, 0), 4);
    for (int bits : kHighBits) {
        // The marker bits have zeros in their low 16 bits, so OR leaves 25186 intact. The value
        // changes with the marker: 0x20000 stores 131072, 0x1F10000 stores 65536 and 0x100000
        // stores 0.
        EXPECT_EQ(panel->setIntValue(25186 | bits, bits & 0xFFFFF), 0);
        EXPECT_EQ(panel->getIntValue(25186, 0), bits & 0xFFFFF);
        EXPECT_EQ(panel->getIntValue(25186 | bits, 0), bits & 0xFFFFF);
        // Access is decided after the high bits are removed, so a marker cannot open a read-only
        // key or make a write-only key readable.
        EXPECT_EQ(panel->setIntValue(280 | bits, 1), -1);   // still read-only
        EXPECT_EQ(panel->getIntValue(160 | bits, -8), -8);  // still write-only
        EXPECT_EQ(panel->getIntValue(7 | bits, -8), -8);    // still unknown
    }
}

// ---- int64 table ----

TEST(AVInteractionPanelInt64, EveryKey) {
    ASSERT_EQ(int64Keys().size(), 35u);  // plus 909, answered apart
    constexpr unsigned long long kDefault = 0xDEADBEEFull;
    auto panel = newPanel();
    std::map<int, const Int64Key*> table;
    for (const Int64Key& k : int64Keys()) table[k.key] = &k;
    for (int key = 0; key <= 0xFFFF; ++key) {
        auto it = table.find(key);
        // Key 909 answers with the player holder's address, which is 0 on a fresh panel, so it
        // fits neither the unknown nor the table branch.
        if (key == 909) continue;
        if (it == table.end()) {
            ASSERT_EQ(panel->getInt64Value(key, kDefault), kDefault) << key;
            ASSERT_EQ(panel->setInt64Value(key, 1), -1) << key;
        } else {
            // The getter returns an unsigned type; the cast back lets a default such as -1 compare
            // equal.
            EXPECT_EQ(static_cast<int64_t>(panel->getInt64Value(key, kDefault)), it->second->def) << key;
        }
    }
    for (const Int64Key& k : int64Keys()) {
        auto p = newPanel();
        // The upper half is a fixed pattern and the lower half is the key. A 64-bit field must
        // return both halves and a 32-bit field only the key: for 760 the value is
        // 0x12345678000002F8 and 0x2F8, which is 760, comes back.
        const unsigned long long value = 0x1234567800000000ull + static_cast<unsigned>(k.key);
        if (!settable(k.access)) {
            EXPECT_EQ(p->setInt64Value(k.key, value), -1) << k.key;
            EXPECT_EQ(static_cast<int64_t>(p->getInt64Value(k.key, kDefault)), k.def) << k.key;
        } else if (k.access == Access::I32) {
            EXPECT_EQ(p->setInt64Value(k.key, value), 0);
            EXPECT_EQ(p->getInt64Value(k.key, kDefault), static_cast<unsigned>(k.key)) << k.key;
        } else {
            // The write and the read carry different marker bits, so the round trip also proves
            // that both calls reach one entry.
            EXPECT_EQ(p->setInt64Value(k.key | 0x100000, value), 0) << k.key;
            EXPECT_EQ(p->getInt64Value(k.key | 0x20000, kDefault), value) << k.key;
        }
    }
}

TEST(AVInteractionPanelInt64, SpotDefaults) {
    auto panel = newPanel();
    const std::vector<std::pair<int, int64_t>> expected = {
        {301, 0},           {302, 0},    {499, -1},     {502, -1},  {633, -1},   {638, -1},     {760, 0},    {762, 0},
        {773, -1},          {832, 0},    {833, -1},     {861, 0},   {863, 0},    {960, 0},      {34001, -1}, {34002, 0},
        {34003, INT64_MIN}, {34004, -1}, {34006, 2000}, {34007, 0}, {34009, -1}, {34010, 1000},
    };
    for (const auto& [key, value] : expected)
        EXPECT_EQ(static_cast<int64_t>(panel->getInt64Value(key, 7)), value) << key;
    // 909 is refused here as well. The holder is set through the container, as
    // Key909IsThePlayerHolder does.
    for (int key : {832, 833, 861, 863, 909}) EXPECT_EQ(panel->setInt64Value(key, 1), -1) << key;
}

TEST(AVInteractionPanelInt64, ThirtyTwoBitFields) {
    auto panel = newPanel();
    // 4294967301 is 2^32 + 5. The field keeps the low 32 bits, so 5 is read back although the call
    // reported success.
    EXPECT_EQ(panel->setInt64Value(760, 4294967301ull), 0);  // bit 32 and 5
    EXPECT_EQ(panel->getInt64Value(760, 0), 5u);
    // The low 32 bits are all ones, which the field holds as -1. Reading widens it with its sign,
    // so the caller gets 64 one bits and not 0xFFFFFFFF.
    EXPECT_EQ(panel->setInt64Value(760, 0xFFFFFFFFull), 0);
    EXPECT_EQ(static_cast<int64_t>(panel->getInt64Value(760, 0)), -1);
    // 832 and 833 are the int fields of the same keys.
    EXPECT_EQ(static_cast<int64_t>(panel->getInt64Value(833, 0)), -1);
    // The setter refuses this key, so the test writes the record directly. Both getters must then
    // see -7, which shows that they read one field.
    panel->values().i832.store(-7);
    EXPECT_EQ(static_cast<int64_t>(panel->getInt64Value(832, 0)), -7);
    EXPECT_EQ(panel->getIntValue(832, 0), -7);
}

TEST(AVInteractionPanelInt64, Key909IsThePlayerHolder) {
    auto panel = newPanel();
    EXPECT_EQ(panel->getInt64Value(909, 3), 0u);
    EXPECT_EQ(panel->getPtrValue(909), 0);
    // Ownership passes to the container with setPlayerHolder, so the test does not delete the
    // holder. Setting the same pointer again must keep it alive, because the container would
    // otherwise be left with a freed object.
    auto* holder = new AVPlayerHolder(nullptr);
    panel->container().setPlayerHolder(holder);
    EXPECT_EQ(panel->getInt64Value(909 | 0x100000, 3), reinterpret_cast<uintptr_t>(holder));
    EXPECT_EQ(panel->getPtrValue(909), reinterpret_cast<long>(holder));
    panel->container().setPlayerHolder(holder);  // the same holder again stays
    EXPECT_EQ(panel->getPtrValue(909), reinterpret_cast<long>(holder));
    panel->container().setPlayerHolder(new AVPlayerHolder(nullptr));  // the first one is deleted
}

// ---- value table: 4-byte reals ----

TEST(AVInteractionPanelValue, EveryRealKey) {
    // This is the sum of the two real-key sets above: 8 read-only and 37 settable keys.
    ASSERT_EQ(realKeys().size(), 45u);
    auto panel = newPanel();
    std::map<int, const RealKey*> table;
    for (const RealKey& k : realKeys()) table[k.key] = &k;
    for (int key = 0; key <= 0xFFFF; ++key) {
        // A mark that a failed read must leave in place: getValue may write to the buffer only
        // when it returns 0.
        float out = 123.0f;
        auto it = table.find(key);
        if (it == table.end()) {
            ASSERT_EQ(panel->getValue(key, &out, 4), -1) << key;
            ASSERT_EQ(out, 123.0f);
        } else {
            ASSERT_EQ(panel->getValue(key, &out, 4), 0) << key;
            EXPECT_EQ(out, it->second->def) << key;
        }
    }
    for (const RealKey& k : realKeys()) {
        auto p = newPanel();
        // The sum is exact in a float, for example 976.5 for key 976, so comparing with == is
        // right. The half also exposes a store that rounds to whole numbers.
        const float value = 0.5f + static_cast<float>(k.key);
        float out = 0;
        if (k.access == Access::RO) {
            EXPECT_EQ(p->setValue(k.key, &value, 4), -1) << k.key;
            ASSERT_EQ(p->getValue(k.key, &out, 4), 0);
            EXPECT_EQ(out, k.def) << k.key;
        } else {
            // As in the int tables, the write and the read use different high bits and must meet
            // in the same entry.
            EXPECT_EQ(p->setValue(k.key | 0x10000, &value, 4), 0) << k.key;
            ASSERT_EQ(p->getValue(k.key | 0x800000, &out, 4), 0);
            EXPECT_EQ(out, value) << k.key;
        }
    }
}

TEST(AVInteractionPanelValue, SpotRealDefaults) {
    auto panel = newPanel();
    const std::vector<std::pair<int, float>> expected = {
        {147, -1.0f},    {148, -1.0f},  {262, 0.0f},     {613, 0.0f},    {683, 0.0f},     {976, 0.0f},   {1163, 0.67f},
        {1164, 2.5f},    {1166, 0.5f},  {1167, 1.0f},    {1168, 32.0f},  {1169, 0.0f},    {37001, 0.0f}, {37004, 0.25f},
        {37005, -18.0f}, {37006, 8.0f}, {37007, 0.007f}, {37008, 1.2f},  {37009, 8.6f},   {37010, 2.5f}, {37011, 0.75f},
        {37012, 0.5f},   {37013, 0.4f}, {37014, 0.1f},   {37015, 0.75f}, {37016, 200.0f}, {37017, 3.0f}, {37018, 0.0f},
        {37023, 10.0f},  {37024, 0.8f}, {37025, 50.0f},  {37026, 0.4f},  {37027, 0.4f},   {37028, 0.0f},
    };
    for (const auto& [key, value] : expected) {
        float out = 99.0f;
        ASSERT_EQ(panel->getValue(key, &out, 4), 0) << key;
        EXPECT_EQ(out, value) << key;
    }
}

TEST(AVInteractionPanelValue, RealsNeedExactlyFourBytesAndABuffer) {
    auto panel = newPanel();
    const float value = 2.0f;
    float out = 7.0f;
    // The size has to be exactly 4. A size of 8, as a caller passing a double would give, is
    // refused rather than cut down.
    for (unsigned long size : {0ul, 3ul, 5ul, 8ul}) {
        EXPECT_EQ(panel->setValue(976, &value, size), -1) << size;
        EXPECT_EQ(panel->getValue(976, &out, size), -1) << size;
    }
    EXPECT_EQ(panel->setValue(976, nullptr, 4), -1);
    EXPECT_EQ(panel->getValue(976, nullptr, 4), -1);
    EXPECT_EQ(out, 7.0f);
    // The default of 0 is still there, so none of the refused writes above changed the field.
    ASSERT_EQ(panel->getValue(976, &out, 4), 0);
    EXPECT_EQ(out, 0.0f);
    EXPECT_EQ(panel->setValue(147, &value, 4), -1);  // read only
}

TEST(AVInteractionPanelValue, RealsAreCopiedBitForBit) {
    auto panel = newPanel();
    // In IEEE 754 terms these are two NaNs with payload bits, negative zero and the smallest
    // subnormal. Arithmetic or a conversion on the way could alter such patterns.
    const uint32_t bits[] = {0x7FC12345u, 0xFF800001u, 0x80000000u, 0x00000001u};
    for (uint32_t in : bits) {
        ASSERT_EQ(panel->setValue(37001, &in, 4), 0);
        uint32_t out = 0;
        ASSERT_EQ(panel->getValue(37001, &out, 4), 0);
        // Compared as integers because a float comparison would mislead here: a NaN is unequal to
        // itself, and -0.0 equals 0.0.
        EXPECT_EQ(out, in);
    }
}

// ---- value table: owned texts ----

TEST(AVInteractionPanelValue, OwnedTexts) {
    ASSERT_EQ(textKeys().size(), 16u);
    for (const PtrKey& k : textKeys()) {
        auto panel = newPanel();
        // Three bytes with a zero in the middle and no terminator. The store has to go by the
        // given length, since a string copy would stop after the x.
        const char bytes[] = {'x', '\0', 'y'};
        EXPECT_EQ(panel->setValue(k.key | 0x30000, bytes, sizeof(bytes)), 0) << k.key;
        const long ptr = panel->getPtrValue(k.key);
        if (k.access == Access::PTR) {
            ASSERT_NE(ptr, 0) << k.key;
            EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(ptr), bytes, 3), 0);
            // The store adds its own terminator after the copied bytes, so index 3 is readable
            // although the caller passed only three bytes.
            EXPECT_EQ(reinterpret_cast<const char*>(ptr)[3], '\0');
        } else {
            // A SET key took the text but does not hand it out through this call.
            EXPECT_EQ(ptr, 0) << k.key;
        }
        // A zero length returns -1 and yet clears the text, so a caller must not read this -1 as
        // "nothing changed".
        EXPECT_EQ(panel->setValue(k.key, "abc", 0), -1) << k.key;
        EXPECT_EQ(panel->getPtrValue(k.key), 0) << k.key;
    }
    auto panel = newPanel();
    ASSERT_EQ(panel->setValue(186, "name", 4), 0);
    EXPECT_STREQ(panel->values().s186.load(), "name");
    ASSERT_EQ(panel->setValue(705, "abc", 3), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(panel->getPtrValue(705)), "abc");
    EXPECT_EQ(panel->setValue(705, "abc", 0), -1);
    EXPECT_EQ(panel->getPtrValue(705), 0);
    EXPECT_EQ(panel->setValue(705, nullptr, 3), -1);
}

TEST(AVInteractionPanelValue, ResetClearsTextsAndKeepsUnlistedValues) {
    auto panel = newPanel();
    ASSERT_EQ(panel->setValue(714, "a", 1), 0);
    ASSERT_EQ(panel->setValue(1009, "b", 1), 0);
    ASSERT_EQ(panel->setIntValue(8, 6), 0);
    ASSERT_EQ(panel->setIntValue(25227, 2), 0);
    panel->values().reset();
    EXPECT_EQ(panel->getPtrValue(714), 0);
    EXPECT_EQ(panel->getPtrValue(1009), 0);
    // The 6 written before reset() is still there: reset touches selected fields and is not a
    // return to the defaults.
    EXPECT_EQ(panel->getIntValue(8, 0), 6);
    // reset() writes 43, whereas a fresh panel starts this key at 39. Code that wants 39 after a
    // reset has to set it again, as the writer in StringsAndResetBesideReaders does.
    EXPECT_EQ(panel->getIntValue(25227, 0), 43);
    float speed = 1.0f;
    ASSERT_EQ(panel->getValue(262, &speed, 4), 0);
    EXPECT_EQ(speed, 0.0f);
}

// ---- value table: stored pointers ----

TEST(AVInteractionPanelValue, StoredPointers) {
    // 507 is stored like 957 (not listed among the stored pointers, but the
    // player hands out the on-demand strategy object from it).
    const int readable[] = {507, 511, 513, 568, 875, 876, 877, 878, 879, 888, 903, 957, 987, 1052, 1063};
    auto panel = newPanel();
    // Supplies distinct addresses; the contents do not matter. The loop uses elements 0 to 14, and
    // 18 and 19 are left for the two keys handled separately below.
    int dummy[20] = {};
    int i = 0;
    for (int key : readable) {
        EXPECT_EQ(panel->setValue(key, &dummy[i], 12345), 0) << key;  // the length is ignored
        EXPECT_EQ(panel->getPtrValue(key | 0x100000), reinterpret_cast<long>(&dummy[i])) << key;
        ++i;
    }
    EXPECT_EQ(panel->setValue(512, &dummy[19], 8), 0);
    EXPECT_EQ(panel->getPtrValue(512), 0);  // the player reads it directly
    EXPECT_EQ(panel->values().p512.load(), &dummy[19]);
    EXPECT_EQ(panel->setValue(506, &dummy[18], 0), 0);
    EXPECT_EQ(panel->getPtrValue(506), reinterpret_cast<long>(&dummy[18]));
    // Null with length 0 is accepted and empties the slot, whereas a text key answers -1 to a zero
    // length.
    EXPECT_EQ(panel->setValue(957, nullptr, 0), 0);
    EXPECT_EQ(panel->getPtrValue(957), 0);
    EXPECT_EQ(storedPtrKeys().size(), 16u);
}

// The option dictionary of key 568 passes to the demuxer: the store never
// frees it (a sanitizer build would report a double free at the end).
TEST(AVInteractionPanelValue, OptionDictionaryIsNeverFreed) {
    // The test owns this block for its whole life. Neither reset() nor the panel's end may free
    // it, so the free() after the scope is the only one.
    void* dictionary = std::malloc(16);
    {
        auto panel = newPanel();
        ASSERT_EQ(panel->setValue(568, dictionary, 8), 0);
        panel->values().reset();
        EXPECT_EQ(panel->getPtrValue(568), reinterpret_cast<long>(dictionary));
    }
    std::free(dictionary);
}

// ---- host interfaces ----

TEST(AVInteractionPanelHost, ReplacingReleasesTheOldObjectOnce) {
    // The log and the fakes are declared before the inner scope, so they outlive the panel, whose
    // destructor still calls release on the objects it holds.
    EventLog log;
    FakeMaskInfo first(&log, "mask1");
    FakeMaskInfo second(&log, "mask2");
    FakeLoadControl load(&log, "load");
    {
        auto panel = newPanel();
        using com::xq::zvm::player::MaskInfoInterface;
        // The slot takes an untyped pointer, so the caller has to convert to the interface type
        // first. In a class with several bases the interface part can lie at another address than
        // the object itself.
        EXPECT_EQ(panel->setValue(805, static_cast<MaskInfoInterface*>(&first), 8), 0);
        EXPECT_EQ(panel->getPtrValue(805), reinterpret_cast<long>(static_cast<MaskInfoInterface*>(&first)));
        EXPECT_EQ(panel->setValue(805, static_cast<MaskInfoInterface*>(&second), 8), 0);
        // Replacement releases the old object at once, not when the panel ends. The checks after
        // the scope confirm that this does not happen a second time.
        EXPECT_EQ(first.releases(), 1);
        EXPECT_EQ(second.releases(), 0);
        // Setting the held object again does not give it back.
        EXPECT_EQ(panel->setValue(805, static_cast<MaskInfoInterface*>(&second), 8), 0);
        EXPECT_EQ(second.releases(), 0);
        using com::xq::zvm::player::LoadControlInterface;
        EXPECT_EQ(panel->setValue(368, static_cast<LoadControlInterface*>(&load), 8), 0);
        // Null is a valid value for an interface slot: it releases the held object and leaves the
        // slot empty.
        EXPECT_EQ(panel->setValue(368, nullptr, 8), 0);
        EXPECT_EQ(load.releases(), 1);
        EXPECT_EQ(panel->getPtrValue(368), 0);
    }
    EXPECT_EQ(first.releases(), 1);
    EXPECT_EQ(second.releases(), 1);
    EXPECT_EQ(load.releases(), 1);
}

TEST(AVInteractionPanelHost, AudioProcessorIsOwnedFromTheStart) {
    EventLog log;
    FakeAudioProcessor first(&log, "proc1");
    FakeAudioProcessor second(&log, "proc2");
    {
        auto panel = newPanel();
        using com::xq::zvm::player::HostAudioProcessor;
        EXPECT_EQ(panel->setValue(505, static_cast<HostAudioProcessor*>(&first), 8), 0);
        EXPECT_EQ(panel->getPtrValue(505), reinterpret_cast<long>(static_cast<HostAudioProcessor*>(&first)));
        EXPECT_EQ(panel->setValue(505, static_cast<HostAudioProcessor*>(&second), 8), 0);
        // A replaced processor gets no call at all, unlike the mask and load control slots above,
        // which release the old object immediately.
        EXPECT_TRUE(log.events().empty());
    }
    // Only the processor still in the slot when the panel ends is told control 2 and then
    // released, in that order.
    EXPECT_EQ(log.events(), (std::vector<std::string>{"proc2 control 2", "release proc2"}));
    EXPECT_EQ(first.releases(), 0);
}

TEST(AVInteractionPanelHost, AProcessorTakenOutIsNotGivenBackAgain) {
    EventLog log;
    FakeAudioProcessor first(&log, "proc1");
    FakeAudioProcessor second(&log, "proc2");
    using com::xq::zvm::player::HostAudioProcessor;
    const long firstPtr = reinterpret_cast<long>(static_cast<HostAudioProcessor*>(&first));
    {
        auto panel = newPanel();
        EXPECT_EQ(panel->setValue(505, static_cast<HostAudioProcessor*>(&first), 8), 0);
        // takePtrValue empties the slot only if the key supports it and the given pointer is the
        // one held now. Key 504 and a null pointer both fail and leave the processor in place.
        EXPECT_FALSE(panel->takePtrValue(504, firstPtr));
        EXPECT_FALSE(panel->takePtrValue(505, 0));
        EXPECT_TRUE(panel->takePtrValue(505, firstPtr));
        EXPECT_EQ(panel->getPtrValue(505), 0);
        EXPECT_FALSE(panel->takePtrValue(505, firstPtr)); // only once
        // Replaced meanwhile: the old one is no longer there to take.
        EXPECT_EQ(panel->setValue(505, static_cast<HostAudioProcessor*>(&second), 8), 0);
        // Comparing the pointer matters here: a caller that still remembers the first processor
        // must not remove the second one.
        EXPECT_FALSE(panel->takePtrValue(505, firstPtr));
    }
    // After a successful take the panel has no more claim on the object, so its destructor
    // releases only the second processor.
    EXPECT_EQ(first.releases(), 0);
    EXPECT_EQ(log.events(), (std::vector<std::string>{"proc2 control 2", "release proc2"}));
}

// ---- pointer table ----

TEST(AVInteractionPanelPtr, UrlAndNameTexts) {
    auto panel = newPanel();
    for (int key : {151, 168}) {
        EXPECT_EQ(panel->getPtrValue(key), 0);
        std::string text = "http://host/a";
        EXPECT_EQ(panel->setPtrValue(key, reinterpret_cast<long>(text.c_str())), 0);
        text[0] = 'X';  // a copy was taken
        EXPECT_STREQ(reinterpret_cast<const char*>(panel->getPtrValue(key)), "http://host/a");
        EXPECT_EQ(panel->setPtrValue(key, 0), 0);  // null keeps the text
        EXPECT_STREQ(reinterpret_cast<const char*>(panel->getPtrValue(key | 0x100000)), "http://host/a");
        // The source is the store's own buffer. The text has to be copied before the old buffer is
        // freed, or the copy would read freed memory.
        EXPECT_EQ(panel->setPtrValue(key, panel->getPtrValue(key)), 0);  // its own text again
        EXPECT_STREQ(reinterpret_cast<const char*>(panel->getPtrValue(key)), "http://host/a");
        EXPECT_EQ(panel->setPtrValue(key, reinterpret_cast<long>("")), 0);  // empty clears
        EXPECT_EQ(panel->getPtrValue(key), 0);
    }
    EXPECT_EQ(panel->setPtrValue(152, 1), -1);
    // Key 505 can be written through setValue but not here; accepting a key in one call says
    // nothing about the others.
    EXPECT_EQ(panel->setPtrValue(505, 1), -1);
}

TEST(AVInteractionPanelPtr, SocketPoolIsOwned) {
    EventLog log;
    // These are allocated with new because the store deletes a pool itself. The host interface
    // fakes can live on the stack, since they only receive a release call.
    auto* first = new FakeSocketPool(&log, "pool1");
    auto* second = new FakeSocketPool(&log, "pool2");
    {
        auto panel = newPanel();
        using com::xq::zvm::AVSource;
        // The key stores an AVSource address as a number, so the conversion to that base has to
        // happen before the pointer becomes a long.
        EXPECT_EQ(panel->setPtrValue(187, reinterpret_cast<long>(static_cast<AVSource*>(first))), 0);
        EXPECT_EQ(panel->getPtrValue(187), reinterpret_cast<long>(static_cast<AVSource*>(first)));
        EXPECT_EQ(panel->setPtrValue(187, reinterpret_cast<long>(static_cast<AVSource*>(first))), 0);
        EXPECT_TRUE(log.events().empty());
        // The old pool is deleted during this call, so pointers to it obtained earlier from
        // getPtrValue are no longer valid.
        EXPECT_EQ(panel->setPtrValue(187, reinterpret_cast<long>(static_cast<AVSource*>(second))), 0);
        EXPECT_EQ(log.events(), std::vector<std::string>{"delete pool1"});
    }
    EXPECT_EQ(log.events(), (std::vector<std::string>{"delete pool1", "delete pool2"}));
}

TEST(AVInteractionPanelPtr, SupportTables) {
    auto panel = newPanel();
    const auto* rates = reinterpret_cast<const int32_t*>(panel->getPtrValue(85));
    ASSERT_NE(rates, nullptr);
    const int32_t expectedRates[] = {8000,  11025, 16000, 22050, 32000,  37800,  44056,  44100,   47250,  48000,
                                     50000, 50400, 88200, 96000, 176400, 192000, 352800, 2822400, 5644800};
    for (int i = 0; i < 19; ++i) EXPECT_EQ(rates[i], expectedRates[i]) << i;
    // Readers get a bare address without a length. The entry right after the last rate, index 19,
    // holds the count.
    EXPECT_EQ(rates[19], 19);  // the capacity follows the rates

    const auto* formats = reinterpret_cast<const int32_t*>(panel->getPtrValue(86));
    ASSERT_NE(formats, nullptr);
    // Each row starts with the libavutil sample format, then the bytes per sample, then 1 for
    // interleaved or 0 for planar samples.
    const int32_t expectedFormats[6][4] = {
        {AV_SAMPLE_FMT_U8, 1, 1, 12},   {AV_SAMPLE_FMT_U8P, 1, 0, 12}, {AV_SAMPLE_FMT_S16, 2, 1, 12},
        {AV_SAMPLE_FMT_S16P, 2, 0, 12}, {AV_SAMPLE_FMT_FLT, 4, 1, 9},  {AV_SAMPLE_FMT_FLTP, 4, 0, 9},
    };
    for (int i = 0; i < 6; ++i) {
        // The table is a flat array of four ints per row. Row 4, column 1 is element 17 and holds
        // 4, the byte size of a float sample.
        for (int j = 0; j < 4; ++j) EXPECT_EQ(formats[i * 4 + j], expectedFormats[i][j]) << i << "," << j;
    }
    // Counts set through the player may exceed the tables; indexing clamps them.
    EXPECT_EQ(AVInteractionContainer::clampSampleRateCount(25), 19);
    EXPECT_EQ(AVInteractionContainer::clampSampleRateCount(-3), 0);
    EXPECT_EQ(AVInteractionContainer::clampSampleRateCount(5), 5);
    EXPECT_EQ(AVInteractionContainer::clampFormatCount(7), 6);
    EXPECT_EQ(AVInteractionContainer::clampFormatCount(-1), 0);
    EXPECT_EQ(AVInteractionContainer::clampFormatCount(6), 6);
}

TEST(AVInteractionPanelPtr, RecordsAndTextsOfThePlayer) {
    auto panel = newPanel();
    const long name547 = panel->getPtrValue(547);
    const long name548 = panel->getPtrValue(548);
    // These keys return the address of arrays inside the record, so the pointer is not null even
    // before a name is written, and it lasts only as long as the panel.
    EXPECT_EQ(name547, reinterpret_cast<long>(panel->values().codecName547));
    EXPECT_EQ(name548, reinterpret_cast<long>(panel->values().codecName548));
    EXPECT_EQ(sizeof(panel->values().codecName547), 128u);

    // An empty text is reported as null and not as a pointer to an empty string, so readers have
    // to test for null before using it.
    for (int key : {496, 680, 681, 953}) EXPECT_EQ(panel->getPtrValue(key), 0) << key;
    panel->container().text680 = "5,6";
    panel->container().text953 = "x";
    EXPECT_STREQ(reinterpret_cast<const char*>(panel->getPtrValue(680)), "5,6");
    EXPECT_STREQ(reinterpret_cast<const char*>(panel->getPtrValue(953)), "x");
    EXPECT_EQ(panel->getPtrValue(681), 0);

    // The test hands the block to the container and does not free it afterwards.
    void* context = std::malloc(16);
    panel->container().setLogContext(context);
    EXPECT_EQ(panel->getPtrValue(177), reinterpret_cast<long>(context));
    panel->container().setLogContext(context);  // the same record again stays
    EXPECT_EQ(panel->getPtrValue(177), reinterpret_cast<long>(context));
}

TEST(AVInteractionPanelPtr, FreshPanelAnswersOnlyItsTablesAndRecords) {
    auto panel = newPanel();
    // Apart from the support tables and the name arrays, every key gives 0. The call has no
    // default argument, so a caller cannot tell an unknown key from an empty slot.
    const std::set<int> nonNull = {85, 86, 547, 548};
    for (int key = 0; key <= 0xFFFF; ++key) {
        ASSERT_EQ(panel->getPtrValue(key) != 0, nonNull.count(key) == 1) << key;
    }
}

// ---- objects ----

TEST(AVInteractionPanelObject, ClocksMoveInAndAreHandedOut) {
    EventLog log;
    auto panel = newPanel();
    for (int key : {93, 94, 95}) {
        // The key doubles as the clock's timestamp, so the value read back below tells which clock
        // came out of which slot.
        RefPtr<AVClock> clock = RefPtr<AVClock>::makeNew<FakeClock>(&log, "clock" + std::to_string(key), key);
        RefDyn<AVClock> in(clock);
        // One reference belongs to clock and one to in. Moving in into the store passes its
        // reference on, so the count stays at 2, and the later getRefDyn raises it to 3.
        ASSERT_EQ(clock->refCount(), 2);
        EXPECT_EQ(panel->setRefDyn(key | 0x10000, std::move(in)), 0);
        EXPECT_FALSE(in);  // moved into the store
        EXPECT_EQ(clock->refCount(), 2);

        RefDyn<AVClock> out;
        EXPECT_EQ(panel->getRefDyn(key, out), 0);
        ASSERT_EQ(out.get(), clock.get());
        EXPECT_EQ(out->getTimestamp(), key);
        EXPECT_EQ(clock->refCount(), 3);
    }
    // A replaced clock loses the store's reference.
    RefDyn<AVClock> replacement(RefPtr<AVClock>::makeNew<FakeClock>(&log, "clock93b").get());
    EXPECT_EQ(panel->setRefDyn(93, std::move(replacement)), 0);
    // The store held the last reference to the old clock, so it is deleted during the call. The
    // log has no other entry, so the remaining clocks are still alive.
    EXPECT_EQ(log.events(), std::vector<std::string>{"delete clock93"});
    // Emptying a slot.
    RefDyn<AVClock> empty;
    EXPECT_EQ(panel->setRefDyn(95, std::move(empty)), 0);
    // The holder starts out filled, so finding it empty shows that getRefDyn overwrote it. Reading
    // an empty slot still returns 0.
    RefDyn<AVClock> out(RefPtr<AVClock>::makeNew<FakeClock>(nullptr, "x").get());
    EXPECT_EQ(panel->getRefDyn(95, out), 0);
    EXPECT_FALSE(out);
}

TEST(AVInteractionPanelObject, AClockSlotRefusesAnotherClass) {
    EventLog log;
    auto panel = newPanel();
    RefPtr<AVOsWrapper> wrapper = RefPtr<AVOsWrapper>::makeNew<FakeOsWrapper>(&log);
    RefDyn<AVOsWrapper> in(wrapper);
    // std::move is only a cast. The store checks the class before it takes the reference, so after
    // a refusal the object stays with the caller.
    EXPECT_EQ(panel->setRefDyn(93, std::move(in)), -1);
    EXPECT_TRUE(in);  // still the caller's
    RefDyn<AVClock> out;
    EXPECT_EQ(panel->getRefDyn(93, out), 0);
    EXPECT_FALSE(out);
}

TEST(AVInteractionPanelObject, PlayerObjectsAreReadOnly) {
    EventLog log;
    auto config = RefPtr<AVConfig>::makeNew();
    auto metrics = RefPtr<AVMetrics>::makeNew();
    auto panel = RefPtr<AVInteractionPanel>::makeNew(RefPtr<const AVConfig>(config), metrics, nullptr);
    RefPtr<AVOsWrapper> wrapper = RefPtr<AVOsWrapper>::makeNew<FakeOsWrapper>(&log);
    // The container is the only way in for this object, because setRefDyn refuses key 178.
    panel->container().setOsWrapper(wrapper);

    RefDyn<AVConfig> configOut;
    EXPECT_EQ(panel->getRefDyn(179, configOut), 0);
    EXPECT_EQ(configOut.get(), config.get());
    RefDyn<AVMetrics> metricsOut;
    EXPECT_EQ(panel->getRefDyn(180 | 0x100000, metricsOut), 0);
    EXPECT_EQ(metricsOut.get(), metrics.get());
    RefDyn<AVOsWrapper> wrapperOut;
    EXPECT_EQ(panel->getRefDyn(178, wrapperOut), 0);
    EXPECT_EQ(wrapperOut.get(), wrapper.get());
    for (int key : {181, 224, 229}) {
        // The holder already points at the wrapper, so a call that returned 0 without touching it
        // would be caught.
        RefDyn<AVOsWrapper> out(wrapper);
        EXPECT_EQ(panel->getRefDyn(key, out), 0) << key;  // empty slots give empty holders
        EXPECT_FALSE(out) << key;
    }
    for (int key : {178, 179, 180, 181, 224, 229, 96}) {
        RefDyn<AVOsWrapper> in(wrapper);
        EXPECT_EQ(panel->setRefDyn(key, std::move(in)), -1) << key;
    }
    RefDyn<AVOsWrapper> unknown(wrapper);
    // An unknown key differs from an empty slot: it returns -1 and leaves the caller's holder as
    // it was, whereas an empty slot returns 0 and clears the holder.
    EXPECT_EQ(panel->getRefDyn(96, unknown), -1);
    EXPECT_TRUE(unknown);
}

TEST(AVInteractionPanelObject, NoStrongValues) {
    auto panel = newPanel();
    struct Counted : com::xq::zvm::BaseRef {};
    auto* object = new Counted;
    Strong<Counted> holder(object);
    EXPECT_EQ(panel->setStrong(93, holder), -1);
    // getStrong empties the holder although it fails, unlike getRefDyn on an unknown key, so a
    // caller must not count on keeping its old object.
    EXPECT_EQ(panel->getStrong(93, holder), -1);
    EXPECT_FALSE(holder);
}

// ---- strings ----

TEST(AVInteractionPanelString, StringsGoThroughTheStringStore) {
    auto strings = RefPtr<StrConfig>::makeNew();
    auto panel = newPanel(strings);
    // The panel keeps the given store itself and not a copy, so a text set through the panel can
    // be read directly from strings.
    EXPECT_EQ(panel->strings().get(), strings.get());
    EXPECT_TRUE(panel->getString(30003).empty());
    panel->setString(30003 | 0x10000, String::fromChars("a: b"));
    EXPECT_STREQ(panel->getString(30003).c_str(), "a: b");
    EXPECT_STREQ(strings->getString(30003).c_str(), "a: b");
    panel->setString(30003, String::fromChars("c: d"));
    EXPECT_STREQ(panel->getString(30003 | 0x800000).c_str(), "c: d");
    // A size of 1 proves that the write with a marker bit and the plain write went to one entry;
    // two entries would mean that the high bits were kept in the key.
    EXPECT_EQ(strings->size(), 1u);

    auto own = newPanel();
    ASSERT_TRUE(own->strings());
    own->setString(30013, String::fromChars("x"));
    EXPECT_STREQ(own->getString(30013).c_str(), "x");
}

// ---- lifetime ----

TEST(AVInteractionPanelLifetime, ContainerReleasesInItsFixedOrder) {
    // The fakes for host interfaces are named after their keys, so the expected list below reads
    // as a sequence of slots.
    EventLog log;
    FakeAudioProcessor processor(&log, "505");
    FakeLoadControl load(&log, "368");
    FakeMaskInfo mask(&log, "805");
    FakeMaskInfo barrage(&log, "811");
    FakeSubInfo sub(&log, "831");
    FakeMediaTransport transport(&log, "375");
    {
        auto panel = newPanel();
        using namespace com::xq::zvm::player;
        // Set in another order than the release order.
        panel->setValue(375, static_cast<MediaTransportInterface*>(&transport), 8);
        panel->setValue(831, static_cast<SubInfoInterface*>(&sub), 8);
        panel->setValue(811, static_cast<MaskInfoInterface*>(&barrage), 8);
        panel->setValue(805, static_cast<MaskInfoInterface*>(&mask), 8);
        panel->setValue(368, static_cast<LoadControlInterface*>(&load), 8);
        panel->setValue(505, static_cast<HostAudioProcessor*>(&processor), 8);
        panel->setPtrValue(
            187, reinterpret_cast<long>(static_cast<com::xq::zvm::AVSource*>(new FakeSocketPool(&log, "187"))));
        panel->setPtrValue(151, reinterpret_cast<long>("url"));
        panel->setPtrValue(168, reinterpret_cast<long>("name"));
        // The address of the log serves as a plain stored pointer. The log still works after the
        // panel has ended, so the store did not free it.
        panel->setValue(506, &log, 8);
        for (int key : {95, 94, 93}) {
            RefDyn<AVClock> clock(RefPtr<AVClock>::makeNew<FakeClock>(&log, std::to_string(key)).get());
            panel->setRefDyn(key, std::move(clock));
        }
        auto* holder = new AVPlayerHolder(nullptr);
        // The holder logs nothing itself. This clock hangs on it alone, so "delete 909" marks the
        // moment when the holder is destroyed.
        holder->setMainClock(RefPtr<AVClock>::makeNew<FakeClock>(&log, "909"));
        panel->container().setPlayerHolder(holder);
        panel->container().setTraits(RefPtr<ondrix::zvplayer::TraitContainer>::makeNew<FakeTraits>(&log));
        panel->container().setOsWrapper(RefPtr<AVOsWrapper>::makeNew<FakeOsWrapper>(&log));
        // This context, the long text and the blob leave no trace in the log. They make the
        // destructor handle filled members, where a wrong free would end in a crash or a sanitizer
        // report.
        panel->container().setLogContext(std::calloc(2, sizeof(void*)));
        panel->container().text496 = std::string(100, 'a');
        panel->container().blobs[1] = std::make_unique<com::xq::zvm::player::AVBlobRecord>();
        panel->container().blobs[1]->first = std::make_unique<uint8_t[]>(10);
        // Filling the slots releases nothing, so the events checked below come from the destructor
        // alone.
        EXPECT_TRUE(log.events().empty());
    }
    // The processor goes first, then the other host interfaces, the socket pool, the player
    // holder, the traits, the wrapper and finally the clocks. Reordering the container's teardown
    // breaks this comparison.
    const std::vector<std::string> expected = {
        "505 control 2", "release 505", "release 368",   "release 805",    "release 811", "release 831", "release 375",
        "delete 187",    "delete 909",  "delete traits", "delete wrapper", "delete 95",   "delete 94",   "delete 93",
    };
    EXPECT_EQ(log.events(), expected);
    for (const char* name :
         {"release 505", "release 368", "release 805", "release 811", "release 831", "release 375"}) {
        EXPECT_EQ(log.count(name), 1u) << name;
    }
}

TEST(AVInteractionPanelLifetime, ResetZeroesOnlyTheCounters) {
    EventLog log;
    FakeMaskInfo mask(&log, "805");
    auto panel = newPanel();
    panel->setValue(805, static_cast<com::xq::zvm::player::MaskInfoInterface*>(&mask), 8);
    panel->setPtrValue(151, reinterpret_cast<long>("url"));
    panel->container().counters[0] = 4;
    panel->container().counters[1] = -2;
    // Here reset() belongs to the container, not to the value record. It sets both counters to 0
    // and leaves the interface and the url where they are.
    panel->container().reset();
    EXPECT_EQ(panel->container().counters[0].load(), 0);
    EXPECT_EQ(panel->container().counters[1].load(), 0);
    EXPECT_NE(panel->getPtrValue(805), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(panel->getPtrValue(151)), "url");
    EXPECT_TRUE(log.events().empty());
}

// ---- threads ----

TEST(AVInteractionPanelConcurrency, IntValuesAreReadAndWrittenWhole) {
    auto panel = newPanel();
    // The keys cover different ways of storing a value: 25029 lowers it to 1000, 394 turns it into
    // 1, and the rest keep it as written.
    constexpr int kKeys[] = {8, 25029, 394, 25227, 1080};
    std::atomic<bool> stop{false};
    std::atomic<int> badReads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        // w is captured by value because the loop changes it while the threads run; the panel and
        // the atomics are shared by reference.
        threads.emplace_back([&, w] {
            for (int i = 0; i < 20000; ++i) {
                // The second writer adds 0x10000 to each key, so both threads hit the same fields.
                // The values are 0 and a pattern of four equal bytes, so a half-written read such
                // as 0x00005A5A would match nothing that is allowed below.
                for (int key : kKeys) panel->setIntValue(key + (w << 16), (i & 1) ? 0x5A5A5A5A : 0);
                // All ones or all zeros: a read that mixed two 32-bit halves would give neither.
                panel->setInt64Value(34006, (i & 1) ? ~0ull : 0ull);
                const float real = (i & 1) ? 2.0f : 1.0f;
                panel->setValue(262, &real, 4);  // refused: read only
                panel->setValue(37001, &real, 4);
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                for (int key : kKeys) {
                    const int v = panel->getIntValue(key, -1);
                    // Readers can run before the first write, so the starting defaults are allowed
                    // beside the written values: 39 for 25227, 16 for 1080 and, further down, 2000
                    // for 34006.
                    const bool ok = v == 0 || v == 0x5A5A5A5A || (key == 25029 && v == 1000) ||
                                    (key == 394 && v == 1) || v == panel->values().kDef_i8 ||
                                    (key == 25227 && v == 39) || (key == 1080 && v == 16);
                    if (!ok) badReads.fetch_add(1);
                }
                const unsigned long long wide = panel->getInt64Value(34006, 0);
                if (wide != 0 && wide != ~0ull && wide != 2000) badReads.fetch_add(1);
                float real = 0;
                panel->getValue(37001, &real, 4);
                if (real != 0.0f && real != 1.0f && real != 2.0f) badReads.fetch_add(1);
            }
        });
    }
    // The writers stop by themselves after 20000 rounds. The readers loop until stop is set, so
    // joining them first would wait forever.
    threads[0].join();
    threads[1].join();
    stop.store(true);
    threads[2].join();
    threads[3].join();
    EXPECT_EQ(badReads.load(), 0);
}

TEST(AVInteractionPanelConcurrency, ClockSlotSwapsWhileOthersTakeReferences) {
    auto panel = newPanel();
    std::atomic<bool> stop{false};
    std::atomic<long> seen{0};
    std::thread writer([&] {
        for (int i = 0; i < 3000; ++i) {
            // Each round replaces the clock in the slot, which drops the store's reference to the
            // previous one while a reader may be fetching it.
            RefDyn<AVClock> clock(RefPtr<AVClock>::makeNew<FakeClock>(nullptr, "c", i).get());
            panel->setRefDyn(93, std::move(clock));
        }
        stop.store(true);
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                RefDyn<AVClock> out;
                // The store has to read the slot and add the reference as one step. Otherwise the
                // writer could delete the clock in between and the reader would hold a freed
                // object.
                panel->getRefDyn(93, out);
                // A reader can arrive before the first clock is stored, so an empty result is
                // normal. Reading the timestamp touches the object and would expose a freed one.
                if (out) seen.fetch_add(out->getTimestamp() >= 0 ? 1 : 0);
            }
        });
    }
    writer.join();
    for (auto& t : readers) t.join();
    RefDyn<AVClock> last;
    ASSERT_EQ(panel->getRefDyn(93, last), 0);
    ASSERT_TRUE(last);
    // There is a single writer and its last round has i = 2999, so that clock must be the one left
    // in the slot.
    EXPECT_EQ(last->getTimestamp(), 2999);
}

TEST(AVInteractionPanelConcurrency, StringsAndResetBesideReaders) {
    auto panel = newPanel();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            panel->setString(30003, String::fromChars(i & 1 ? "odd" : "even"));
            // reset() puts 43 into key 25227 and the next line sets it back to 39, so a reader may
            // find either value but no third one.
            panel->values().reset();
            panel->setIntValue(25227, 39);
        }
        stop.store(true);
    });
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // Keeping the String by value means that c_str() stays usable while the writer
            // replaces the text in the store.
            const String s = panel->getString(30003);
            // An empty text is allowed because the reader may start before the first setString.
            if (!s.empty() && std::strcmp(s.c_str(), "odd") != 0 && std::strcmp(s.c_str(), "even") != 0) bad++;
            const int v = panel->getIntValue(25227, 0);
            if (v != 39 && v != 43) bad++;
            const int mask = panel->getIntValue(280, 0);
            // Key 280 is read-only and reset() leaves it alone, so it must read 268435455
            // throughout.
            if (mask != 0x0FFFFFFF) bad++;
        }
    });
    writer.join();
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
