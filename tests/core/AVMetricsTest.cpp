/*
 * Checks a reference-counted metrics record that is read through numeric keys, with separate
 * getters for 32-bit, 64-bit, float and text values. The tests write the public fields directly,
 * or use the setters for text, JSON events and read durations, and then read back by key, so a key
 * routed to the wrong field shows up. Later tests pin the JSON texts and which members a reset
 * clears or keeps. The last one runs a writer, a resetter and two readers against one record. No
 * record is shared between tests.
 */
#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/yqbkit/RefPtr.h"
#include "core/yqbkit/String.h"
#include "core/zvm/AVMetrics.h"

namespace {

using com::xq::yqbkit::RefPtr;
using com::xq::yqbkit::String;
using com::xq::zvm::AVMetrics;

// These defaults differ from the values the tests store or expect from a field. A getter that
// returns one has therefore found no field for the key, which a plain 0 or -1 could not show.
constexpr int kDef = -777;
constexpr int64_t kDef64 = -7777;

RefPtr<AVMetrics> makeMetrics() { return RefPtr<AVMetrics>::makeNew(); }

std::string toStd(const String& s) { return std::string(s.c_str(), s.size()); }

// A parse failure is reported with EXPECT, so the calling test goes on with whatever root holds.
// The reader works on a begin and end pointer, so the copied text has to stay alive in a named
// local during the call.
Json::Value parse(const String& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    const std::string s = toStd(text);
    EXPECT_TRUE(reader->parse(s.data(), s.data() + s.size(), &root, &errors)) << errors << " in " << s;
    return root;
}

// ---- Initial values by key ----

struct IntCase {
    int key;
    int expected;
};

TEST(AVMetricsTest, InitialIntValues) {
    auto m = makeMetrics();
    EXPECT_EQ(m->refCount(), 1);
    // The fields that start at -1 are 10004, 10002, 10001 and 306. In the last group 588, 14000
    // and 458 belong to the 64-bit getter, 311 to the float getter and 16000 to the text getter,
    // so the 32-bit getter has to refuse them.
    const IntCase cases[] = {
        {12, 0},    {10006, 0}, {10003, 0}, {10000, 0}, {10004, -1}, {10005, 0}, {10002, -1}, {10001, -1},
        {1148, 0},  {584, 0},   {585, 0},   {195, 0},   {1158, 0},   {589, 0},   {590, 0},    {591, 0},
        {592, 0},   {593, 0},   {594, 0},   {595, 0},   {596, 0},    {597, 0},   {306, -1},   {308, 0},
        {1194, 0},  {1196, 0},  {1195, 0},  {1197, 0},  {309, 0},    {310, 0},   {312, 0},    {313, 0},
        // Keys with no 32-bit field answer the default.
        {588, kDef}, {311, kDef}, {14000, kDef}, {458, kDef}, {0, kDef}, {1, kDef}, {16000, kDef},
    };
    for (const auto& c : cases) EXPECT_EQ(m->getIntValue(c.key, kDef), c.expected) << "key " << c.key;
}

TEST(AVMetricsTest, InitialInt64Values) {
    auto m = makeMetrics();
    // Key 458 appears three times because its upper half carries a stream number: 0, 1 and 2. Key
    // 588 is a quotient, so its 0 is calculated rather than read from one field.
    const int keys[] = {14000, 458, 0x10000 + 458, 0x20000 + 458, 421, 588, 587, 1193, 1198, 1199};
    for (int key : keys) EXPECT_EQ(m->getInt64Value(key, kDef64), 0) << "key " << key;
    // Keys with a 32-bit value, such as 596 and 1148, are not widened by the 64-bit getter. They
    // answer the default like unknown keys.
    const int others[] = {12, 10002, 596, 597, 1148, 0, 16000};
    for (int key : others) EXPECT_EQ(m->getInt64Value(key, kDef64), kDef64) << "key " << key;
}

// ---- Every 32-bit / 8-bit field answers its own key ----

TEST(AVMetricsTest, EachFieldAnswersItsKey) {
    auto m = makeMetrics();
    // 201 is above the signed 8-bit maximum of 127. Sign extension would turn it into 201 - 256 =
    // -55, and the 255 given to flag195 below would read as -1.
    m->flag12 = 201;  // 8-bit: zero-extended
    m->flag10006 = 2;
    m->playbackStage = 9;
    m->value10000 = 3;
    m->value10004 = 4;
    m->value10005 = 5;
    m->pair10002 = 6;
    m->pair10001 = 7;
    m->value1148 = 8;
    m->value584 = 9;
    m->value585 = 10;
    m->flag195 = 255;
    m->value1158 = 12;
    // Slot i answers key 589 + i, so slot 3 holds 103 and key 592 has to return it.
    for (int i = 0; i < 7; ++i) m->values589To595[i] = 100 + i;
    m->value306 = 13;
    m->value308 = 14;
    m->value1194 = 15;
    m->value1196 = 16;
    m->value1195 = 17;
    m->value1197 = 18;
    m->value309 = 19;
    m->value310 = 20;
    m->value312 = 21;
    m->flag313 = 1;
    // The stored values differ from each other except for the 9 shared by keys 10003 and 584, so
    // mixing up two other keys fails the table.
    const IntCase cases[] = {
        {12, 201},   {10006, 2},  {10003, 9},  {10000, 3},  {10004, 4},  {10005, 5},  {10002, 6},
        {10001, 7},  {1148, 8},   {584, 9},    {585, 10},   {195, 255},  {1158, 12},  {589, 100},
        {590, 101},  {591, 102},  {592, 103},  {593, 104},  {594, 105},  {595, 106},  {306, 13},
        {308, 14},   {1194, 15},  {1196, 16},  {1195, 17},  {1197, 18},  {309, 19},   {310, 20},
        {312, 21},   {313, 1},
    };
    for (const auto& c : cases) {
        // The second check below sets bits 16 and 17 as well: key 12 becomes 196620 and must still
        // find flag12.
        EXPECT_EQ(m->getIntValue(c.key, kDef), c.expected) << "key " << c.key;
        // Matched on the low 16 bits.
        EXPECT_EQ(m->getIntValue(c.key | 0x30000, kDef), c.expected) << "key " << c.key << " | 0x30000";
    }
}

TEST(AVMetricsTest, EachInt64FieldAnswersItsKey) {
    auto m = makeMetrics();
    // Cut to 32 bits this value would read as 1, so the check proves that the full width survives.
    m->value14000 = INT64_C(0x100000001);
    m->value421 = -5;
    m->value587 = 587;
    m->value1193 = 1193;
    m->value1198 = 1198;
    m->value1199 = INT64_MAX;
    EXPECT_EQ(m->getInt64Value(14000, kDef64), INT64_C(0x100000001));
    EXPECT_EQ(m->getInt64Value(421, kDef64), -5);
    EXPECT_EQ(m->getInt64Value(587, kDef64), 587);
    EXPECT_EQ(m->getInt64Value(1193, kDef64), 1193);
    EXPECT_EQ(m->getInt64Value(1198, kDef64), 1198);
    // Bit 18 is set on top of the key and has to be ignored, while the largest 64-bit value comes
    // back whole.
    EXPECT_EQ(m->getInt64Value(1199 | 0x40000, kDef64), INT64_MAX);
}

// ---- Key table of the edge cases ----

TEST(AVMetricsTest, Key596MeanRenderTime) {
    struct Case {
        int32_t sum, count, expected;
    };
    // The mean is sum / count in integer arithmetic: 10 / 4 gives 2 and 3 / 4 gives 0. A count of
    // zero or below answers 0, so 10 with -3 does not give -3. A negative sum is still divided, as
    // -12 / 4 = -3 shows.
    const Case cases[] = {{0, 0, 0}, {10, 0, 0}, {10, 4, 2}, {10, 1, 10}, {10, -3, 0}, {-12, 4, -3}, {3, 4, 0}};
    for (const auto& c : cases) {
        auto m = makeMetrics();
        m->renderTimeSumMs = c.sum;
        m->renderCount = c.count;
        EXPECT_EQ(m->getIntValue(596, kDef), c.expected) << c.sum << "/" << c.count;
        // Key 597 returns the raw count, even -3, because the guard belongs to the mean alone.
        EXPECT_EQ(m->getIntValue(597, kDef), c.count);
    }
}

TEST(AVMetricsTest, Key588GuardedDivision) {
    struct Case {
        int64_t sum;
        int32_t divisor;
        int64_t expected;
    };
    // A divisor of zero or below answers 0. The fourth row halves 2^40 to 2^39, which does not fit
    // in 32 bits, so both the division and the result need 64 bits.
    const Case cases[] = {{100, 0, 0}, {100, -4, 0}, {100, 4, 25}, {INT64_C(1) << 40, 2, INT64_C(1) << 39}, {7, 2, 3}};
    for (const auto& c : cases) {
        auto m = makeMetrics();
        m->sum588 = c.sum;
        m->divisor588 = c.divisor;
        EXPECT_EQ(m->getInt64Value(588, kDef64), c.expected) << c.sum << "/" << c.divisor;
        // The 32-bit getter keeps answering its default even when the quotient is as small as 25.
        EXPECT_EQ(m->getIntValue(588, kDef), kDef);
    }
}

TEST(AVMetricsTest, Key458PerStreamIndex) {
    // The stream number sits in bits 16 to 19 of the key. For example 0x110000 + 458 has bits 16
    // and 20 set; masking leaves stream 1, so the value is 11.
    auto m = makeMetrics();
    m->perStream458[0] = 10;
    m->perStream458[1] = 11;
    m->perStream458[2] = 12;
    EXPECT_EQ(m->getInt64Value(458, kDef64), 10);
    EXPECT_EQ(m->getInt64Value(0x10000 + 458, kDef64), 11);
    EXPECT_EQ(m->getInt64Value(0x20000 + 458, kDef64), 12);
    // Only bits 16..19 choose the stream.
    EXPECT_EQ(m->getInt64Value(0x110000 + 458, kDef64), 11);
    // A stream field of 3..15 answers the default (fault fixed: no read past the array).
    for (int stream = 3; stream <= 15; ++stream)
        EXPECT_EQ(m->getInt64Value((stream << 16) + 458, kDef64), kDef64) << "stream " << stream;
}

TEST(AVMetricsTest, GetValueFloats) {
    auto m = makeMetrics();
    m->float311 = 1.5f;
    m->float1159 = -2.25f;
    m->float1160 = 3.0f;
    struct Case {
        int key;
        float expected;
    };
    // The sample values are exact in binary floating point, so they can be compared with EXPECT_EQ
    // without a tolerance.
    const Case cases[] = {{311, 1.5f}, {1159, -2.25f}, {1160, 3.0f}, {0x10000 | 311, 1.5f}};
    for (const auto& c : cases) {
        // Cleared for each case, so a call that returns 0 without writing would be caught by the
        // value check.
        float out = 0.0f;
        EXPECT_EQ(m->getValue(c.key, &out, 4), 0) << c.key;
        EXPECT_EQ(out, c.expected) << c.key;
    }
}

TEST(AVMetricsTest, GetValueRejectsWrongSizeNullAndOtherKeys) {
    auto m = makeMetrics();
    m->float311 = 1.5f;
    const int sizes[] = {8, 0, 3, 5, -4};
    for (int size : sizes) {
        // A double has room for 8 bytes, so even if the size 8 request were wrongly served, the
        // write would stay inside this variable and show up as a changed value.
        double out = 42.0;
        EXPECT_EQ(m->getValue(311, &out, size), -1) << size;
        EXPECT_EQ(out, 42.0) << "out unchanged for size " << size;
    }
    EXPECT_EQ(m->getValue(311, nullptr, 4), -1);
    float out = 9.0f;
    // 312 is a valid key, but of the 32-bit getter; the float getter answers -1 and leaves the
    // output as it was.
    EXPECT_EQ(m->getValue(312, &out, 4), -1);
    EXPECT_EQ(m->getValue(0, &out, 4), -1);
    EXPECT_EQ(out, 9.0f);
}

TEST(AVMetricsTest, GetStringKeys) {
    auto m = makeMetrics();
    EXPECT_TRUE(m->getString(583).empty());  // "" not "{}"
    EXPECT_TRUE(m->getString(586).empty());
    EXPECT_TRUE(m->getString(16000).empty());
    EXPECT_TRUE(m->getString(12).empty());
    // The text is found under 16000, also with higher bits set, while the neighbour 16001 stays
    // empty.
    m->setText(String::fromChars("hello"));
    EXPECT_EQ(m->getString(16000), "hello");
    EXPECT_EQ(m->getString(0x10000 | 16000), "hello");
    EXPECT_TRUE(m->getString(16001).empty());
}

TEST(AVMetricsTest, PairReadsMinusOneAfterConstructionAndAfterReset) {
    auto m = makeMetrics();
    EXPECT_EQ(m->getIntValue(10001, kDef), -1);
    EXPECT_EQ(m->getIntValue(10002, kDef), -1);
    m->pair10001 = 5;
    m->pair10002 = 6;
    // For this pair a reset means -1, not 0, the same state as after construction.
    m->reset();
    EXPECT_EQ(m->getIntValue(10001, kDef), -1);
    EXPECT_EQ(m->getIntValue(10002, kDef), -1);
}

// ---- JSON texts ----

TEST(AVMetricsTest, DashEventStrCostOnlyDataOnlyAndBoth) {
    auto m = makeMetrics();
    Json::Value cost(Json::objectValue);
    cost["t"] = 12;
    cost["url"] = "seg-1.m4s";
    // Each appended value becomes one element of the "cost" array, and "data" is filled in the
    // same way by its own call.
    m->appendDashCostEvent(cost);

    String text = m->getDashEventStr();
    EXPECT_EQ(text, m->getString(583));
    const std::string s = toStd(text);
    // The sample values contain no spaces or line breaks, so one found here would come from the
    // JSON writer.
    EXPECT_EQ(s.find('\n'), std::string::npos) << s;
    EXPECT_EQ(s.find(' '), std::string::npos) << s;
    Json::Value root = parse(text);
    ASSERT_TRUE(root.isObject());
    // The size is checked before the lookups below, because operator[] on a non-const Json::Value
    // adds a null member for a missing name. For the same reason absence is tested with isMember.
    EXPECT_EQ(root.size(), 1u);
    ASSERT_TRUE(root["cost"].isArray());
    EXPECT_EQ(root["cost"].size(), 1u);
    EXPECT_EQ(root["cost"][0]["t"].asInt(), 12);
    EXPECT_EQ(root["cost"][0]["url"].asString(), "seg-1.m4s");
    EXPECT_FALSE(root.isMember("data"));

    Json::Value data(Json::objectValue);
    data["bytes"] = 1000;
    m->appendDashDataEvent(data);
    // An event need not be an object; a bare number is stored as an element too.
    m->appendDashDataEvent(Json::Value(7));
    root = parse(m->getString(583));
    EXPECT_EQ(root.size(), 2u);
    EXPECT_EQ(root["cost"].size(), 1u);
    ASSERT_EQ(root["data"].size(), 2u);
    EXPECT_EQ(root["data"][0]["bytes"].asInt(), 1000);
    EXPECT_EQ(root["data"][1].asInt(), 7);

    // A second record is needed, since the first already holds a cost event and could not show a
    // text with "data" alone.
    auto dataOnly = makeMetrics();
    dataOnly->appendDashDataEvent(data);
    root = parse(dataOnly->getString(583));
    EXPECT_EQ(root.size(), 1u);
    EXPECT_FALSE(root.isMember("cost"));
    EXPECT_EQ(root["data"][0]["bytes"].asInt(), 1000);
    EXPECT_EQ(toStd(dataOnly->getString(583)), "{\"data\":[{\"bytes\":1000}]}");
}

TEST(AVMetricsTest, DemuxReadDurStr) {
    auto m = makeMetrics();
    EXPECT_TRUE(m->getDashDemuxReadDurStr().empty());
    // The integer key turns into a JSON member name, so 3 appears as "3".
    m->setDemuxReadDuration(3, 250);
    EXPECT_EQ(toStd(m->getString(586)), "{\"3\":250}");
    // Negative keys and durations beyond 32 bits must survive the trip through the text.
    m->setDemuxReadDuration(-1, INT64_C(0x7000000000));
    m->setDemuxReadDuration(3, 300);  // assigns
    m->setDemuxReadDuration(1000, 0);
    const String text = m->getString(586);
    EXPECT_EQ(toStd(text).find('\n'), std::string::npos);
    Json::Value root = parse(text);
    ASSERT_TRUE(root.isObject());
    // Four assignments leave three entries, because the second one for key 3 replaced 250 with
    // 300. The zero duration of key 1000 still counts as an entry.
    EXPECT_EQ(root.size(), 3u);
    EXPECT_EQ(root["3"].asInt64(), 300);
    EXPECT_EQ(root["-1"].asInt64(), INT64_C(0x7000000000));
    EXPECT_EQ(root["1000"].asInt64(), 0);

    // Unlike the setter this accumulates: 300 + 40 = 340 for key 3, and 25 + 25 = 50 for key 7,
    // which had no entry before.
    m->addDemuxReadDuration(3, 40);  // adds to the assigned value
    m->addDemuxReadDuration(7, 25);  // starts a new sum
    m->addDemuxReadDuration(7, 25);
    root = parse(m->getString(586));
    EXPECT_EQ(root["3"].asInt64(), 340);
    EXPECT_EQ(root["7"].asInt64(), 50);
}

// ---- reset ----

TEST(AVMetricsTest, ResetClearsListedFieldsAndKeepsTheRest) {
    auto m = makeMetrics();
    m->pair10002 = 1;
    m->pair10001 = 2;
    m->value14000 = 3;
    m->value1148 = 4;
    m->setText(String::fromChars("text"));
    m->atomicFlag = 1;
    m->perStream458[0] = 5;
    m->perStream458[1] = 6;
    m->perStream458[2] = 7;
    m->value421 = 8;
    m->appendDashCostEvent(Json::Value(1));
    m->appendDashDataEvent(Json::Value(2));
    m->setDemuxReadDuration(5, 55);
    // Kept fields.
    m->playbackStage = 9;
    m->value10004 = 10;
    // Each kept quotient is checked through its result: 40 / 4 and 100 / 10 both read 10 after the
    // reset. Had a divisor been cleared, the guard would answer 0.
    m->renderTimeSumMs = 40;
    m->renderCount = 4;
    m->sum588 = 100;
    m->divisor588 = 10;
    m->value587 = 11;
    m->float311 = 2.5f;
    m->value306 = 12;

    m->reset();

    EXPECT_EQ(m->getIntValue(10002, kDef), -1);
    EXPECT_EQ(m->getIntValue(10001, kDef), -1);
    EXPECT_EQ(m->getInt64Value(14000, kDef64), 0);
    EXPECT_EQ(m->getIntValue(1148, kDef), 0);
    EXPECT_TRUE(m->getString(16000).empty());
    // Read straight from the member, since the flag is not looked up by key in these tests.
    EXPECT_EQ(m->atomicFlag.load(), 0);
    EXPECT_EQ(m->getInt64Value(458, kDef64), 0);
    EXPECT_EQ(m->getInt64Value(0x10000 + 458, kDef64), 0);
    EXPECT_EQ(m->getInt64Value(0x20000 + 458, kDef64), 0);
    EXPECT_EQ(m->getInt64Value(421, kDef64), 0);
    EXPECT_TRUE(m->getString(583).empty());

    EXPECT_EQ(toStd(m->getString(586)), "{\"5\":55}");  // the map is kept
    EXPECT_EQ(m->getIntValue(10003, kDef), 9);
    EXPECT_EQ(m->getIntValue(10004, kDef), 10);
    EXPECT_EQ(m->getIntValue(596, kDef), 10);
    EXPECT_EQ(m->getIntValue(597, kDef), 4);
    EXPECT_EQ(m->getInt64Value(588, kDef64), 10);
    EXPECT_EQ(m->getInt64Value(587, kDef64), 11);
    EXPECT_EQ(m->getIntValue(306, kDef), 12);
    float out = 0;
    EXPECT_EQ(m->getValue(311, &out, 4), 0);
    EXPECT_EQ(out, 2.5f);

    // Events can be added again after a reset.
    m->appendDashCostEvent(Json::Value(3));
    // Only the new 3 appears, so the earlier event 1 was really removed and the "data" list is
    // gone as well.
    EXPECT_EQ(toStd(m->getString(583)), "{\"cost\":[3]}");
}

// ---- Threads: writers of fields and guarded members against readers ----

TEST(AVMetricsConcurrencyTest, WritersReadersAndResets) {
    auto m = makeMetrics();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // a measuring module
        for (int i = 1; i <= 5000; ++i) {
            // Relaxed order is enough, because the readers rely on no order between fields and the
            // exact totals are checked after the threads are joined.
            m->renderTimeSumMs.fetch_add(2, std::memory_order_relaxed);
            m->renderCount.fetch_add(1, std::memory_order_relaxed);
            m->perStream458[i % 3].store(i, std::memory_order_relaxed);
            m->float311.store(static_cast<float>(i), std::memory_order_relaxed);
            // Every tenth pass also changes the members that are not plain atomics, 500 times in
            // all, so that they meet the readers and the resets.
            if (i % 10 == 0) {
                m->appendDashCostEvent(Json::Value(i));
                m->appendDashDataEvent(Json::Value(-i));
                m->setDemuxReadDuration(i % 16, i);
                m->setText(String::fromChars("some text long enough to be on the heap"));
            }
        }
    });
    threads.emplace_back([&] {  // the player resetting
        // Reset keeps the render sum and count, so the totals at the end are exact however the two
        // threads interleave.
        for (int i = 0; i < 200; ++i) m->reset();
    });
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                const int mean = m->getIntValue(596, kDef);
                // Sum and count grow from zero and are never reset, so a mix of older and newer
                // values still cannot give a negative mean.
                EXPECT_GE(mean, 0);
                (void)m->getInt64Value(0x20000 + 458, kDef64);
                float out;
                (void)m->getValue(311, &out, 4);
                // The text is fetched once and then tested. A reset can empty the events between
                // two calls, and an empty text is not valid JSON.
                const String events = m->getString(583);
                if (!events.empty()) {
                    EXPECT_TRUE(parse(events).isObject());
                }
                const String durations = m->getString(586);
                if (!durations.empty()) {
                    EXPECT_TRUE(parse(durations).isObject());
                }
                (void)m->getString(16000);
            }
        });
    }
    // The writer and the resetter end by themselves and are joined first. The readers, at index 2
    // and 3, loop until stop is set, so joining them earlier would hang.
    threads[0].join();
    threads[1].join();
    stop.store(true);
    for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
    EXPECT_EQ(m->getIntValue(597, kDef), 5000);
    // 5000 additions of 2 over 5000 counts give a mean of 2.
    EXPECT_EQ(m->getIntValue(596, kDef), 2);
    EXPECT_EQ(m->refCount(), 1);
}

} // namespace
