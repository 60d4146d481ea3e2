/*
 * Checks two helpers: ZVGlobalConfig, an integer store addressed by numeric keys, and
 * DoubleControlSwitch, a latch that runs an action once both of its inputs have been triggered.
 * The config tests compare all keys before and after writes, so that a write landing in a wrong
 * slot shows up, and they match the log lines that some keys produce. The latch tests feed input
 * sequences and count action runs after each step. The last tests repeat the latch and singleton
 * checks across threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/utils/AVLogger.h"
#include "core/zvm/ZVGlobalConfig.h"
#include "tests/core/LogCapture.h"

namespace {

using com::xq::zvm::DoubleControlSwitch;
using com::xq::zvm::ZVGlobalConfig;

// Passed as the default when reading. The tests store no such value, so getting it back means that
// the key has no slot.
constexpr int kMissing = -777;
// Gaps inside the range 1 to 55; keys outside that range have no slot either.
const int kSlotless[] = {10, 11, 13, 15, 24, 25, 32};

bool isSlotless(int key) {
    for (int k : kSlotless)
        if (k == key) return true;
    return key < 1 || key > 55;
}

// Every key from -1 to 56 as read with kMissing as the default.
std::map<int, int> readAll(const ZVGlobalConfig& config) {
    std::map<int, int> values;
    for (int key = -1; key <= 56; ++key) values[key] = config.getIntValue(key, kMissing);
    return values;
}

TEST(ZVGlobalConfig, FreshValues) {
    const ZVGlobalConfig config;
    std::map<int, int> expected;
    for (int key = -1; key <= 56; ++key) expected[key] = isSlotless(key) ? kMissing : 0;
    // Three keys start with a value other than 0.
    expected[2] = 32;
    expected[3] = 3;
    expected[9] = 1;
    EXPECT_EQ(readAll(config), expected);
    EXPECT_EQ(config.getIntValue(10, 7), 7);
}

TEST(ZVGlobalConfig, KeysWithoutSlotIgnoreWrites) {
    ZVGlobalConfig config;
    // Comparing the whole map, and not just the written keys, also catches an ignored write that
    // changed another slot.
    const std::map<int, int> before = readAll(config);
    for (int key : kSlotless) config.setIntValue(key, 5);
    for (int key : {0, 56, -1, 1000}) config.setIntValue(key, 5);
    EXPECT_EQ(readAll(config), before);
    EXPECT_EQ(config.getIntValue(10, 7), 7);
}

TEST(ZVGlobalConfig, EveryKeyWithSlotKeepsItsOwnValue) {
    ZVGlobalConfig config;
    std::map<int, int> expected = readAll(config);
    for (int key = 1; key <= 55; ++key) {
        // Key 30 accepts one write only and has its own test.
        if (isSlotless(key) || key == 30) continue;
        // Gives each key a different value, 99 for key 1 and 5499 for key 55, so two keys sharing
        // a slot would be noticed.
        config.setIntValue(key, key * 100 - 1);
        expected[key] = key * 100 - 1;
    }
    EXPECT_EQ(readAll(config), expected);
    // Zero and negative values are stored as they are.
    config.setIntValue(9, 0);
    config.setIntValue(40, -5);
    EXPECT_EQ(config.getIntValue(9, kMissing), 0);
    EXPECT_EQ(config.getIntValue(40, kMissing), -5);
}

TEST(ZVGlobalConfig, Key30IsWrittenOnce) {
    struct Case {
        std::vector<int> writes;
        int result;
    };
    // The first value other than 0 sticks. In {0, 9, 0, 3} the 0 leaves the key open, 9 settles
    // it, and 0 and 3 are ignored. Negative values settle it too, so {-1, 4} stays at -1.
    const Case cases[] = {
        {{}, 0}, {{0}, 0}, {{9}, 9}, {{9, 5}, 9}, {{0, 9, 0, 3}, 9}, {{-1, 4}, -1}, {{9, 0}, 9},
    };
    for (const Case& c : cases) {
        // A new config for each case, because a settled key 30 cannot be written back to 0.
        ZVGlobalConfig config;
        for (int value : c.writes) config.setIntValue(30, value);
        EXPECT_EQ(config.getIntValue(30, kMissing), c.result) << testing::PrintToString(c.writes);
    }
}

TEST(ZVGlobalConfig, SingletonIsStable) {
    ZVGlobalConfig* const instance = ZVGlobalConfig::singleton();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(ZVGlobalConfig::singleton(), instance);
    // Reads a key without a slot, so the result does not depend on what others stored in the
    // shared instance.
    EXPECT_EQ(instance->getIntValue(10, 7), 7);
}

// "didi:<object,ZVGlobalConfig.cpp,setIntValue,N>text\n" with N left out.
std::string withoutLine(const std::string& line) {
    const size_t close = line.find('>');
    // Searches backwards from '>', so commas in the message text do not matter: "<a,b,c,12>x,y"
    // becomes "<a,b,c>x,y". A line without these marks is returned whole and then fails the
    // comparison in full view.
    const size_t comma = line.rfind(',', close);
    if (close == std::string::npos || comma == std::string::npos) return line;
    return line.substr(0, comma) + line.substr(close);
}

class ZVGlobalConfigLog : public ::testing::Test {
protected:
    zvtest::LogCapture mLog{zvtest::LogCapture::kOutputOn};
};

TEST_F(ZVGlobalConfigLog, LoggedKeysAndTheirLevels) {
    struct Case {
        int key;
        int value;
        int level; // the highest threshold that still prints the line
        const char* text;
    };
    const Case cases[] = {
        {6, 1, AV_LOG_LEVEL_WARN, "playerConfig sGlobalMute:1"},
        {16, -2, AV_LOG_LEVEL_WARN, "playerConfig sTestDeviceAfterPause:-2"},
        {33, 14, AV_LOG_LEVEL_INFO, "GbKeyEnableOptimizeMemorySI:14"},
    };
    ZVGlobalConfig config;
    char head[128];
    // The first field is the config's address in hex. There is no comma at the end, since
    // withoutLine removes it together with the number.
    snprintf(head, sizeof(head), "didi:<%llx,ZVGlobalConfig.cpp,setIntValue",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&config)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        av_set_logger_level(c.level);
        // Empties the capture, so that the size check below counts only the line from setIntValue.
        mLog.take();
        config.setIntValue(c.key, c.value);
        EXPECT_EQ(config.getIntValue(c.key, kMissing), c.value);
        std::vector<std::string> lines = mLog.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(withoutLine(lines[0]), std::string(head) + ">" + c.text + "\n");

        // With the threshold raised past the line's level the write must be silent. Storing value
        // + 1 shows that it still takes effect.
        av_set_logger_level(c.level + 0x10000);
        mLog.take();
        config.setIntValue(c.key, c.value + 1);
        EXPECT_TRUE(mLog.take().empty());
        EXPECT_EQ(config.getIntValue(c.key, kMissing), c.value + 1);
    }

    // Every other key is written silently.
    av_set_logger_level(0);
    mLog.take();
    for (int key : {1, 5, 7, 10, 30, 40, 55}) config.setIntValue(key, 3);
    EXPECT_TRUE(mLog.take().empty());
}

// The latch, driven by a string of inputs: 'A', 'B', 'R' (reset).
struct LatchCase {
    // One character per input, so runsAfterEach needs as many entries as this string has
    // characters.
    const char* inputs;
    std::vector<int> runsAfterEach; // action runs counted after each input
};

TEST(DoubleControlSwitch, InputSequences) {
    // A stays set until a reset, while a run uses up B. In "BAB" the first B waits (0), A
    // completes the pair (1), and the next B finds A still set (2). In "BAA" the second A finds no
    // B, so the count stays at 1.
    const LatchCase cases[] = {
        {"BA", {0, 1}},           // runs on the A trigger
        {"AB", {0, 1}},           // runs on the B trigger
        {"ABBB", {0, 1, 2, 3}},   // A stays set: every further B runs it
        {"BAB", {0, 1, 2}},
        {"AA", {0, 0}},
        {"BB", {0, 0}},
        {"BBA", {0, 0, 1}},       // a pending B is one input, however often set
        {"BAA", {0, 1, 1}},       // B was cleared by the run
        {"ABA", {0, 1, 1}},       // likewise on the B path
        {"ARB", {0, 0, 0}},
        {"BRA", {0, 0, 0}},
        {"ABRB", {0, 1, 1, 1}},
        {"ABRAB", {0, 1, 1, 1, 2}},
        {"ABRBA", {0, 1, 1, 1, 2}},
    };
    for (const LatchCase& c : cases) {
        SCOPED_TRACE(c.inputs);
        int runs = 0;
        DoubleControlSwitch latch;
        latch.setAction([&runs] { ++runs; });
        std::vector<int> seen;
        for (const char* p = c.inputs; *p; ++p) {
            if (*p == 'A') latch.tryTriggerSwitchA();
            if (*p == 'B') latch.tryTriggerSwitchB();
            if (*p == 'R') latch.reset();
            seen.push_back(runs);
        }
        EXPECT_EQ(seen, c.runsAfterEach);
    }
}

// A pair completed with no action set still uses up B and leaves A set.
TEST(DoubleControlSwitch, WithoutActionACompletedPairRunsNothing) {
    DoubleControlSwitch latch;
    latch.tryTriggerSwitchA();
    latch.tryTriggerSwitchB();
    // The inputs moved on all the same: A is set, so B alone completes a pair.
    int runs = 0;
    latch.setAction([&runs] { ++runs; });
    latch.tryTriggerSwitchB();
    EXPECT_EQ(runs, 1);

    // Clears the action again: the next B completes a pair, but the count stays at 1.
    latch.setAction(nullptr);
    latch.tryTriggerSwitchB();
    EXPECT_EQ(runs, 1);
}

TEST(DoubleControlSwitch, ActionMayTriggerAndResetItsOwnLatch) {
    int runs = 0;
    DoubleControlSwitch latch;
    // The action calls back into its own latch, which would hang if the latch held a plain mutex
    // while running it. The first run triggers B and so nests the second run, which resets the
    // latch; that makes 2 runs from one outer trigger.
    latch.setAction([&] {
        ++runs;
        if (runs == 1) latch.tryTriggerSwitchB(); // A is still set: runs again, nested
        else latch.reset();
    });
    latch.tryTriggerSwitchA();
    latch.tryTriggerSwitchB();
    EXPECT_EQ(runs, 2);
    latch.tryTriggerSwitchB(); // reset by the action: B alone is only pending
    EXPECT_EQ(runs, 2);
    // Completes the pair with the pending B for run 3, which resets the latch once more.
    latch.tryTriggerSwitchA();
    EXPECT_EQ(runs, 3);
}

TEST(DoubleControlSwitch, ActionGivenAtConstruction) {
    int runs = 0;
    DoubleControlSwitch latch([&runs] { ++runs; });
    latch.tryTriggerSwitchB();
    latch.tryTriggerSwitchA();
    EXPECT_EQ(runs, 1);
}

TEST(DoubleControlSwitchConcurrency, OneRunPerCompletedPair) {
    constexpr int kRounds = 2000;
    DoubleControlSwitch latch;
    std::atomic<int> runs{0};
    latch.setAction([&runs] { runs.fetch_add(1); });

    std::atomic<int> round{0}; // the round both triggers may enter
    std::atomic<int> done{0};  // triggers finished so far
    // Each trigger thread fires once per round. Both leave their wait on the same store to round,
    // so A and B arrive close together and in either order.
    auto trigger = [&](bool isA) {
        for (int r = 1; r <= kRounds; ++r) {
            while (round.load() < r) std::this_thread::yield();
            if (isA) latch.tryTriggerSwitchA();
            else latch.tryTriggerSwitchB();
            done.fetch_add(1);
        }
    };
    std::thread a(trigger, true);
    std::thread b(trigger, false);
    int mismatches = 0;
    for (int r = 1; r <= kRounds; ++r) {
        // The reset comes before the round opens, as it could otherwise wipe out an input of the
        // new round. The previous round has ended by then, because the loop waits until done
        // reaches 2 * r.
        latch.reset();
        round.store(r);
        while (done.load() < 2 * r) std::this_thread::yield();
        // Exactly one run per round is right whichever trigger came last. Misses are counted and
        // checked after the joins, so the threads finish their rounds in either case.
        if (runs.load() != r) ++mismatches;
    }
    a.join();
    b.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(runs.load(), kRounds);
}

TEST(ZVGlobalConfigConcurrency, SingletonFromEightThreads) {
    constexpr int kThreads = 8;
    std::atomic<bool> go{false};
    // Sized up front, so each thread writes its own element and needs no lock.
    std::vector<ZVGlobalConfig*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            seen[static_cast<size_t>(i)] = ZVGlobalConfig::singleton();
        });
    }
    // Released only after all eight threads have been created, so that their calls to singleton
    // overlap as far as possible.
    go.store(true);
    for (std::thread& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    for (ZVGlobalConfig* instance : seen) EXPECT_EQ(instance, seen[0]);
    EXPECT_EQ(ZVGlobalConfig::singleton(), seen[0]);
}

} // namespace
