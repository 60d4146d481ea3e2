/*
 * Checks an integer key-value configuration whose lookups fall back from a child to its parents,
 * and the process-wide table that seeds configurations built without a parent. Building a child
 * commits its parent, which from then on refuses writes, so the tests fill each layer before
 * adding the next one. Certain flagged writes also reach the process table, and tests that cause
 * them run in a fixture that restores it. The remaining tests cover copying, folding parents into
 * a child with flat, and the log line written for each write.
 */
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/utils/AVLogger.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVConfig.h"
#include "tests/core/LogCapture.h"

namespace {

using com::xq::zvm::AVConfig;
using com::xq::yqbkit::RefPtr;
using com::xq::yqbkit::Scoped;

// Passed as the default on lookups. No test stores this value, so getting it back means that the
// key was not found anywhere in the chain.
constexpr int kMissing = -777;

RefPtr<AVConfig> makeConfig() { return RefPtr<AVConfig>::makeNew(); }
// Building the child has a lasting effect on the parent: it becomes read-only and gains a
// reference.
RefPtr<AVConfig> makeChild(const RefPtr<AVConfig>& parent) { return RefPtr<AVConfig>::makeNew(parent); }

using Table = std::array<int32_t, AVConfig::kGlobalSlots>;

// Slots are loaded one after another, so the copy is consistent only while nothing else writes to
// the table.
Table snapshotTable() {
    Table table{};
    for (int i = 0; i < AVConfig::kGlobalSlots; ++i) table[i] = AVConfig::gCfg[i].load();
    return table;
}

// Every test that writes to the process table puts back what it found there.
class AVConfigGlobal : public ::testing::Test {
protected:
    void SetUp() override { mSaved = snapshotTable(); }
    // Slot i belongs to key kGlobalKeyBase + i, so slot 6 is restored through key 49006. Without
    // this step a leftover value would seed later configurations and break tests that expect plain
    // defaults, such as 4096 for 49003.
    void TearDown() override {
        for (int i = 0; i < AVConfig::kGlobalSlots; ++i) AVConfig::setGIntVale(AVConfig::kGlobalKeyBase + i, mSaved[i]);
    }
    Table mSaved{};
};

TEST(AVConfig, FreshConfigHoldsTheDefaults) {
    const RefPtr<AVConfig> config = makeConfig();
    const std::pair<int, int> defaults[] = {{42024, 99}, {42019, 600}, {49001, 2}, {49003, 4096}};
    for (const auto& entry : defaults)
        EXPECT_EQ(config->getIntValue(entry.first, kMissing), entry.second) << entry.first;
    // 42000 has no default, which is why many tests here use it as a free key.
    EXPECT_EQ(config->getIntValue(42000, kMissing), kMissing);
    EXPECT_EQ(config->depth(), 1);
    EXPECT_EQ(config->refCount(), 1);

    EXPECT_EQ(config->setIntValue(42024, 5), 0);
    EXPECT_EQ(config->setIntValue(42000, -3), 0);
    EXPECT_EQ(config->getIntValue(42024, kMissing), 5);
    EXPECT_EQ(config->getIntValue(42000, kMissing), -3);
}

TEST_F(AVConfigGlobal, GlobalRangeRule) {
    struct Case {
        int key;
        int value;
        int stored;       // what this configuration answers afterwards
        int slotAfter;    // gCfg slot of the key afterwards; kMissing: the table is unchanged
        int laterAnswer;  // what a configuration built afterwards answers
    };
    // A write goes global when its key is 49001 to 49099 and its value is at least 0x1000000. The
    // value is then cut to its low 24 bits, both in the configuration and in the slot: 0x1000003
    // becomes 3 and 0x7F000001 becomes 1. Other writes keep the full value and stay local,
    // including those to 49000, even though that key has a slot.
    const Case cases[] = {
        {49001, 0x1000000 + 3, 3, 3, 3},
        {49001, 0x1000000, 0, 0, 2}, // a slot holding 0 is not applied: the default stays
        {49099, INT_MAX, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF},
        {49050, 0x7F000001, 1, 1, 1},
        {49001, 0xFFFFFF, 0xFFFFFF, kMissing, 2},      // below the flag: local only
        {49000, 0x1000005, 0x1000005, kMissing, kMissing}, // below the range
        {49100, 0x1000005, 0x1000005, kMissing, kMissing}, // above the range
        {49050, -5, -5, kMissing, kMissing},
        {49050, INT_MIN, INT_MIN, kMissing, kMissing}, // negative never qualifies
        {42024, 0x1000001, 0x1000001, kMissing, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.key << " value " << c.value);
        // Start each case from a table where the key's slot is clear.
        if (c.key >= 49001 && c.key <= 49099) AVConfig::setGIntVale(c.key, 0);
        const Table before = snapshotTable();

        const RefPtr<AVConfig> config = makeConfig();
        EXPECT_EQ(config->setIntValue(c.key, c.value), 0);
        EXPECT_EQ(config->getIntValue(c.key, kMissing), c.stored);

        // Comparing the whole table, with at most one slot changed, also catches a write that
        // lands in the wrong slot.
        Table expected = before;
        if (c.slotAfter != kMissing) expected[c.key - AVConfig::kGlobalKeyBase] = c.slotAfter;
        EXPECT_EQ(snapshotTable(), expected);

        // This configuration is built after the write, so it shows what the table passes on: for
        // 49001 with 0xFFFFFF the slot stays clear and the default 2 appears.
        EXPECT_EQ(makeConfig()->getIntValue(c.key, kMissing), c.laterAnswer);
        if (c.slotAfter != kMissing) AVConfig::setGIntVale(c.key, 0);
    }
}

TEST_F(AVConfigGlobal, ProcessTableSeedsConfigsBuiltAfterwards) {
    // Built before the table changes, to show below that the table is read at construction and not
    // on lookup.
    const RefPtr<AVConfig> earlier = makeConfig();
    EXPECT_EQ(AVConfig::setGIntVale(49003, 7), 0);     // replaces a default
    EXPECT_EQ(AVConfig::setGIntVale(49000, 11), 0);    // slot 0 is applied too
    EXPECT_EQ(AVConfig::setGIntVale(49005, -4), 0);    // negative: never applied
    EXPECT_EQ(AVConfig::setGIntVale(49006, 0x1000009), 0); // applied as a global write: masked
    // The negative value does sit in the slot; it is skipped when a configuration is built.
    EXPECT_EQ(AVConfig::gCfg[5].load(), -4);

    const RefPtr<AVConfig> later = makeConfig();
    EXPECT_EQ(later->getIntValue(49003, kMissing), 7);
    EXPECT_EQ(later->getIntValue(49000, kMissing), 11);
    EXPECT_EQ(later->getIntValue(49005, kMissing), kMissing);
    EXPECT_EQ(later->getIntValue(49006, kMissing), 9);
    // setGIntVale stored 0x1000009 unmasked. Building the later configuration applied it as a
    // flagged write, which stored 0x1000009 & 0xFFFFFF = 9 in the slot too, so this check depends
    // on that construction coming first.
    EXPECT_EQ(AVConfig::gCfg[6].load(), 9);
    EXPECT_EQ(earlier->getIntValue(49003, kMissing), 4096);
    EXPECT_EQ(earlier->getIntValue(49000, kMissing), kMissing);

    // A child gets no table values of its own; it reads them through its parent.
    const RefPtr<AVConfig> child = makeChild(earlier);
    EXPECT_EQ(child->getIntValue(49003, kMissing), 4096);
    EXPECT_EQ(child->getIntValue(49000, kMissing), kMissing);
}

TEST_F(AVConfigGlobal, SetGIntValeTakesOnlyTableKeys) {
    const Table before = snapshotTable();
    // 48999 and 49100 are the nearest keys outside the table's range of 49000 to 49099.
    for (int key : {48999, 49100, 0, -1, INT_MAX}) {
        EXPECT_EQ(AVConfig::setGIntVale(key, 5), -1) << key;
    }
    EXPECT_EQ(snapshotTable(), before);
    // Unlike a flagged setIntValue, this call does not mask: the slot keeps 0x7FFFFFFF and not
    // 0xFFFFFF.
    EXPECT_EQ(AVConfig::setGIntVale(49099, 0x7FFFFFFF), 0); // stored unchanged
    EXPECT_EQ(AVConfig::gCfg[99].load(), 0x7FFFFFFF);
}

TEST(AVConfig, LooksUpTheLow16BitsOfTheKey) {
    const RefPtr<AVConfig> config = makeConfig();
    // Writes keep the full key while lookups cut it to 16 bits. This entry is stored under 65636,
    // but asking for 65636 searches for 100 and finds nothing.
    ASSERT_EQ(config->setIntValue(0x10000 + 100, 5), 0);    // stored, but never found
    ASSERT_EQ(config->setIntValue(-1, 6), 0);               // likewise
    ASSERT_EQ(config->setIntValue(65535, 8), 0);
    // The key -1 has low bits 0xFFFF, so it finds the 8 stored under 65535 and not the 6 stored
    // under -1.
    const std::pair<int, int> lookups[] = {
        {0x10000 + 42024, 99},
        {0x7FFF0000 | 42024, 99},
        {static_cast<int>(0xFFFF0000u | 42024u), 99},
        {0x10000 + 100, kMissing},
        {100, kMissing},
        {-1, 8}, // low bits 65535
        {65535, 8},
        {0x10000, kMissing},
    };
    for (const auto& lookup : lookups) {
        EXPECT_EQ(config->getIntValue(lookup.first, kMissing), lookup.second) << lookup.first;
    }

    // Through a parent as well.
    const RefPtr<AVConfig> child = makeChild(config);
    EXPECT_EQ(child->getIntValue(0x20000 + 42019, kMissing), 600);
}

TEST_F(AVConfigGlobal, CommittedParentRefusesEveryWrite) {
    const RefPtr<AVConfig> parent = makeConfig();
    ASSERT_EQ(parent->setIntValue(42000, 1), 0);
    const RefPtr<AVConfig> child = makeChild(parent);
    EXPECT_EQ(parent->refCount(), 2);
    EXPECT_EQ(child->depth(), 2);

    const Table before = snapshotTable();
    // The refused writes cover an existing entry, a default, a new key, a flagged global write and
    // a negative value. The flagged one must leave the table alone too, so the committed check has
    // to come before the global write.
    const std::pair<int, int> writes[] = {{42000, 2}, {42024, 3}, {43000, 4}, {49001, 0x1000004}, {49050, -1}};
    for (const auto& write : writes) {
        EXPECT_EQ(parent->setIntValue(write.first, write.second), -1) << write.first;
    }
    EXPECT_EQ(snapshotTable(), before);
    const std::pair<int, int> parentValues[] = {
        {42000, 1}, {42024, 99}, {43000, kMissing}, {49001, 2}, {49050, kMissing}};
    for (const auto& entry : parentValues) {
        EXPECT_EQ(parent->getIntValue(entry.first, kMissing), entry.second) << entry.first;
        // The child reads what it does not hold through its parent.
        EXPECT_EQ(child->getIntValue(entry.first, kMissing), entry.second) << entry.first;
    }

    // The child is writable, and its own entries shadow the parent's.
    EXPECT_EQ(child->setIntValue(42024, 5), 0);
    EXPECT_EQ(child->getIntValue(42024, kMissing), 5);
    EXPECT_EQ(parent->getIntValue(42024, kMissing), 99);
}

TEST(AVConfig, StaysCommittedAfterItsChildIsGone) {
    const RefPtr<AVConfig> parent = makeConfig();
    {
        const RefPtr<AVConfig> child = makeChild(parent);
        EXPECT_EQ(parent->refCount(), 2);
    }
    EXPECT_EQ(parent->refCount(), 1);
    // The parent is back to a single reference but still refuses the write, so being committed is
    // a lasting flag and is not derived from the reference count.
    EXPECT_EQ(parent->setIntValue(42000, 1), -1);
    EXPECT_EQ(parent->getIntValue(42000, kMissing), kMissing);
}

TEST(AVConfig, NullParentBuildsAFreshConfig) {
    // A null parent takes the path of a configuration without one: depth 1, with defaults, where a
    // real parent would give depth 2 and no entries of its own.
    const RefPtr<AVConfig> config = RefPtr<AVConfig>::makeNew(RefPtr<AVConfig>());
    EXPECT_EQ(config->depth(), 1);
    EXPECT_EQ(config->getIntValue(42024, kMissing), 99);
    EXPECT_EQ(config->getIntValue(49003, kMissing), 4096);
    EXPECT_EQ(config->setIntValue(42000, 1), 0);
}

TEST(AVConfig, ChildHoldsNoDefaultsOfItsOwn) {
    const RefPtr<AVConfig> parent = makeConfig();
    ASSERT_EQ(parent->setIntValue(42024, 1), 0);
    // 5 is below the global flag, so this write stays local and the test needs no fixture to
    // restore the table.
    ASSERT_EQ(parent->setIntValue(49001, 5), 0);
    const RefPtr<AVConfig> child = makeChild(parent);
    // Own defaults would shadow the parent's values.
    EXPECT_EQ(child->getIntValue(42024, kMissing), 1);
    EXPECT_EQ(child->getIntValue(49001, kMissing), 5);
    // 49003 was never written here, so the 4096 is the parent's default read through the child.
    EXPECT_EQ(child->getIntValue(49003, kMissing), 4096);
}

TEST(AVConfig, CopyFromScoped) {
    const RefPtr<AVConfig> parent = makeConfig();
    ASSERT_EQ(parent->setIntValue(42000, 1), 0);
    const RefPtr<AVConfig> source = makeChild(parent);
    ASSERT_EQ(source->setIntValue(42024, 5), 0);
    ASSERT_EQ(source->setIntValue(43000, 6), 0);
    const RefPtr<AVConfig> grandchild = makeChild(source); // commits the source
    // The refused write confirms that the source is committed, and 43001 must therefore be missing
    // from the copy as well.
    ASSERT_EQ(source->setIntValue(43001, 1), -1);
    EXPECT_EQ(parent->refCount(), 2);

    // The copy takes the source's own entries and shares its parent, which raises the parent's
    // count from 2 to 3. The source keeps its 2, held by the local and the grandchild.
    const RefPtr<AVConfig> copy = RefPtr<AVConfig>::makeNew(Scoped<AVConfig>(source));
    EXPECT_EQ(parent->refCount(), 3); // the copy refers to the same parent
    EXPECT_EQ(source->refCount(), 2); // and not to its source
    EXPECT_EQ(copy->depth(), 2);
    const std::pair<int, int> values[] = {{42024, 5}, {43000, 6}, {42000, 1}, {42019, 600}, {43001, kMissing}};
    for (const auto& entry : values) EXPECT_EQ(copy->getIntValue(entry.first, kMissing), entry.second) << entry.first;

    // Not committed, and independent of the source.
    EXPECT_EQ(copy->setIntValue(43000, 7), 0);
    EXPECT_EQ(copy->getIntValue(43000, kMissing), 7);
    EXPECT_EQ(source->getIntValue(43000, kMissing), 6);
}

TEST(AVConfig, CopyFromItselfOrNullStaysEmpty) {
    // The object is handed its own address while it is still being constructed, so the constructor
    // must notice this and not read its own entries.
    AVConfig self{Scoped<AVConfig>(&self)};
    AVConfig fromNull{Scoped<AVConfig>()};
    for (AVConfig* config : {&self, &fromNull}) {
        EXPECT_EQ(config->depth(), 1);
        // Unlike a null parent, a null or self copy source brings no defaults, so keys that a
        // fresh configuration would answer are missing.
        for (int key : {42024, 42019, 49001, 49003}) EXPECT_EQ(config->getIntValue(key, kMissing), kMissing) << key;
        EXPECT_EQ(config->setIntValue(42000, 3), 0);
        EXPECT_EQ(config->getIntValue(42000, kMissing), 3);
    }
}

TEST(AVConfig, FlatWithoutParentChangesNothing) {
    const RefPtr<AVConfig> config = makeConfig();
    ASSERT_EQ(config->setIntValue(42000, 1), 0);
    config->flat();
    EXPECT_EQ(config->depth(), 1);
    const std::pair<int, int> values[] = {{42000, 1}, {42024, 99}, {42019, 600}, {49001, 2}, {49003, 4096}};
    for (const auto& entry : values) EXPECT_EQ(config->getIntValue(entry.first, kMissing), entry.second) << entry.first;
    // The successful write shows that flat does not commit the configuration.
    EXPECT_EQ(config->setIntValue(42001, 2), 0);
}

TEST(AVConfig, FlatFoldsParentAndGrandparentOnly) {
    // Each layer is written before a child commits it.
    const RefPtr<AVConfig> top = makeConfig(); // holds the defaults
    ASSERT_EQ(top->setIntValue(1, 1000), 0);
    ASSERT_EQ(top->setIntValue(6, 6), 0);
    const RefPtr<AVConfig> grandparent = makeChild(top);
    for (const auto& e : {std::make_pair(1, 10), std::make_pair(2, 11), std::make_pair(3, 12)})
        ASSERT_EQ(grandparent->setIntValue(e.first, e.second), 0);
    const RefPtr<AVConfig> parent = makeChild(grandparent);
    for (const auto& e : {std::make_pair(1, 20), std::make_pair(2, 21), std::make_pair(5, 25)})
        ASSERT_EQ(parent->setIntValue(e.first, e.second), 0);
    // Key 1 now exists in all four layers as 1000, 10, 20 and 30, and key 2 in two of them, so the
    // result of flat reveals which layer wins.
    const RefPtr<AVConfig> config = makeChild(parent);
    for (const auto& e : {std::make_pair(1, 30), std::make_pair(4, 34)})
        ASSERT_EQ(config->setIntValue(e.first, e.second), 0);
    ASSERT_EQ(config->depth(), 4);
    // Before flat, the lookup climbs through the parents as far as top.
    EXPECT_EQ(config->getIntValue(6, kMissing), 6);
    EXPECT_EQ(config->getIntValue(42024, kMissing), 99);
    EXPECT_EQ(parent->refCount(), 2);

    // Folding reaches two levels up and then drops the parent link. The nearest layer wins: key 1
    // stays 30, key 2 takes the parent's 21 over 11, and key 3 comes from the grandparent. Entries
    // held only by top are lost, and with them the defaults.
    config->flat();
    EXPECT_EQ(config->depth(), 1);
    EXPECT_EQ(parent->refCount(), 1); // released by the flattened configuration
    const std::pair<int, int> expected[] = {
        {1, 30}, {2, 21}, {3, 12}, {4, 34}, {5, 25},
        {6, kMissing}, {42024, kMissing}, // held only above the grandparent
    };
    for (const auto& entry : expected)
        EXPECT_EQ(config->getIntValue(entry.first, kMissing), entry.second) << entry.first;

    // Flattening changes no committed flag.
    EXPECT_EQ(config->setIntValue(7, 7), 0);
    EXPECT_EQ(parent->setIntValue(7, 7), -1);
    EXPECT_EQ(grandparent->setIntValue(7, 7), -1);
}

TEST(AVConfig, FlatWithParentOnly) {
    const RefPtr<AVConfig> parent = makeConfig();
    ASSERT_EQ(parent->setIntValue(42024, 1), 0);
    const RefPtr<AVConfig> config = makeChild(parent);
    ASSERT_EQ(config->setIntValue(42019, 2), 0);
    // The parent is the layer holding the defaults and lies within reach of flat, so they survive
    // here: 49003 still answers 4096. The configuration's own 2 for 42019 wins over the parent's
    // 600.
    config->flat();
    EXPECT_EQ(config->depth(), 1);
    const std::pair<int, int> expected[] = {{42024, 1}, {42019, 2}, {49001, 2}, {49003, 4096}};
    for (const auto& entry : expected)
        EXPECT_EQ(config->getIntValue(entry.first, kMissing), entry.second) << entry.first;
}

// The line "didi:<object,AVConfig.cpp,setIntValue,N>text\n" with N left out.
std::string withoutLine(const std::string& line) {
    // The first '>' closes the prefix, and the last comma before it precedes the line number. So
    // "didi:<1a,AVConfig.cpp,setIntValue,57>x" becomes "didi:<1a,AVConfig.cpp,setIntValue>x".
    const size_t close = line.find('>');
    const size_t comma = line.rfind(',', close);
    // A line of another shape is returned unchanged, so the comparison fails with its text
    // visible, where substr with npos would throw.
    if (close == std::string::npos || comma == std::string::npos) return line;
    return line.substr(0, comma) + line.substr(close);
}

std::string expectedLine(const void* object, const std::string& text) {
    char head[128];
    // The object's address is printed in hex without a 0x prefix. At 16 digits the head takes 47
    // characters, well within the buffer.
    snprintf(head, sizeof(head), "didi:<%llx,AVConfig.cpp,setIntValue",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(object)));
    return std::string(head) + ">" + text + "\n";
}

// Adds log capture to the table fixture, because these tests write to the process table as well.
class AVConfigLog : public AVConfigGlobal {
protected:
    std::vector<std::string> takeLinesWithoutNumbers() {
        // Taking the lines also empties the capture, so each call sees only what was logged since
        // the previous one.
        std::vector<std::string> lines = mLog.take();
        for (std::string& line : lines) line = withoutLine(line);
        return lines;
    }
    zvtest::LogCapture mLog{zvtest::LogCapture::kOutputOn};
};

TEST_F(AVConfigLog, ConstructionLogsDefaultsAndTableValues) {
    // Set before the configuration is built, so that the value shows up as a fifth line after the
    // four defaults. 70 is below the global flag, hence no G in that line.
    AVConfig::setGIntVale(49007, 70);
    const RefPtr<AVConfig> config = makeConfig();
    const void* object = config.get();
    // The exact list requires the other slots to be clear, which relies on earlier tests restoring
    // the table.
    EXPECT_EQ(takeLinesWithoutNumbers(), (std::vector<std::string>{
                                             expectedLine(object, "cc2n hasNext:0 k:42024 v:99"),
                                             expectedLine(object, "cc2n hasNext:0 k:42019 v:600"),
                                             expectedLine(object, "cc2n hasNext:0 k:49001 v:2"),
                                             expectedLine(object, "cc2n hasNext:0 k:49003 v:4096"),
                                             expectedLine(object, "cc2n hasNext:0 k:49007 v:70"),
                                         }));
}

TEST_F(AVConfigLog, WritesLogWithTheirForm) {
    const RefPtr<AVConfig> parent = makeConfig();
    const RefPtr<AVConfig> child = makeChild(parent);
    const RefPtr<AVConfig> grandchild = makeChild(child);
    // Discards the lines logged while the three configurations were built.
    mLog.take();

    struct Case {
        const RefPtr<AVConfig>& config;
        int key;
        int value;
        int result;
        const char* text;
    };
    // Only the grandchild is uncommitted. The child's flagged write is logged as ignored and not
    // with G, since the committed check comes first. The logged value is the one passed in, before
    // masking: 0x1000003 appears as 16777219. Key 49100 lies outside the global range, so it gets
    // no G.
    const Case cases[] = {
        {parent, 42000, 5, -1, "cc2n hasNext:0 k:42000 v:5 ignored when committed"},
        {child, 49001, 0x1000003, -1, "cc2n hasNext:1 k:49001 v:16777219 ignored when committed"},
        {grandchild, 49001, 0x1000003, 0, "cc2n hasNext:1 k:49001 v:16777219 G"},
        {grandchild, 42000, -7, 0, "cc2n hasNext:1 k:42000 v:-7"},
        {grandchild, 49100, 0x1000003, 0, "cc2n hasNext:1 k:49100 v:16777219"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.config->setIntValue(c.key, c.value), c.result) << c.text;
        // Expecting a one-element list also checks that a write logs exactly one line.
        EXPECT_EQ(takeLinesWithoutNumbers(), std::vector<std::string>{expectedLine(c.config.get(), c.text)});
    }

    // Covers a global write without a parent, where hasNext is 0. The slot of 49001 still holds 3
    // from the loop, so construction logs a table value as well, and the next line discards it
    // with the rest.
    const RefPtr<AVConfig> fresh = makeConfig();
    mLog.take();
    EXPECT_EQ(fresh->setIntValue(49002, 0x1000000 + 2), 0);
    EXPECT_EQ(takeLinesWithoutNumbers(),
              std::vector<std::string>{expectedLine(fresh.get(), "cc2n hasNext:0 k:49002 v:16777218 G")});
}

} // namespace
