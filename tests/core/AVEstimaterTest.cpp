/*
 * Tests an estimator that keeps timed samples and derives a rate, mean, maximum and spread from
 * those still held. Samples leave by count when new ones arrive and by age once they fall behind
 * the window. Most tests inject a clock that returns a settable number, so expiry can be checked
 * to the millisecond. The last test shares one estimator between producer and reader threads and
 * checks only bounds that hold for any interleaving.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "core/utils/AVEstimater.h"

using namespace com::xq::zvm::utils;

namespace {

// Keeps its value from one test to the next, so tests set it before readings that depend on age.
// It is not atomic and serves single-threaded tests only.
int64_t gManualNow = 0;
int64_t manualNow() { return gManualNow; }

struct Timed {
    int64_t time;
    int value;
};

void fill(AVEstimater<int>& e, const std::vector<Timed>& samples) {
    for (const Timed& s : samples) e.update(s.time, s.value);
}

} // namespace

TEST(AVEstimater, KeepsAtMostMaxCountPlusOneSamples) {
    gManualNow = 40;
    AVEstimater<int> e(1000000, 3, &manualNow);
    // With a maximum of 3, the size settles at 4.
    const std::vector<size_t> sizes = {1, 2, 3, 4, 4, 4};
    for (int i = 0; i < static_cast<int>(sizes.size()); ++i) {
        e.update(i * 10, i + 1);
        EXPECT_EQ(e.size(), sizes[i]) << "after update " << i + 1;
        if (i == 4) {
            // The fifth update dropped (0, 1): (10, 2) .. (40, 5) remain.
            EXPECT_DOUBLE_EQ(e.rate(), 14 * 1000.0 / 30);
            EXPECT_EQ(e.DataAvgSize(), 14 / 4);
        }
    }
}

TEST(AVEstimater, RateIsValuePerSecondOverTheSpan) {
    struct Case {
        const char* name;
        std::vector<Timed> samples;
        double expected;
    };
    // The rate is the sum of all values, the first included, times 1000 over last minus first
    // time: (5 + 7) * 1000 / 500 = 24. A span of zero or less gives 0 instead of a division.
    const std::vector<Case> cases = {
        {"three samples over one second", {{0, 10}, {500, 10}, {1000, 10}}, 30},
        {"half a second", {{100, 5}, {600, 7}}, 24},
        {"empty", {}, 0},
        {"single sample", {{0, 10}}, 0},
        {"zero span", {{500, 10}, {500, 10}}, 0},
        {"negative span", {{1000, 10}, {0, 10}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AVEstimater<int> e(1000000, 100, &manualNow);
        fill(e, c.samples);
        EXPECT_DOUBLE_EQ(e.rate(), c.expected);
    }

    // Values count as integers.
    AVEstimater<double> d(1000000, 100, &manualNow);
    // Each 1.9 counts as 1, so the rate is 2; summing before the cut would give 3.
    d.update(0, 1.9);
    d.update(1000, 1.9);
    EXPECT_DOUBLE_EQ(d.rate(), 2);
}

TEST(AVEstimater, MeanAndMaxOfTheWindow) {
    struct Case {
        std::vector<int> values;
        int avg;
        int max;
    };
    // The mean is cut toward zero, so -13 / 2 gives -6. The maximum starts from 0, so an
    // all-negative window reports 0 and not its largest value.
    const std::vector<Case> cases = {
        {{3, 4}, 3, 4},
        {{10}, 10, 10},
        {{}, 0, 0},
        {{-5, -8}, -6, 0},
        {{-5, 9, 2}, 2, 9},
    };
    gManualNow = 1000;
    for (const Case& c : cases) {
        AVEstimater<int> e(1000, 100, &manualNow);
        // Times from 500 on lie inside the window that starts at 0, so nothing expires here.
        for (size_t i = 0; i < c.values.size(); ++i) e.update(500 + static_cast<int64_t>(i), c.values[i]);
        EXPECT_EQ(e.DataAvgSize(), c.avg);
        EXPECT_EQ(e.DataMax(), c.max);
    }
}

TEST(AVEstimater, SamplesLeaveTheWindow) {
    AVEstimater<int> e(1000, 100, &manualNow);
    fill(e, {{0, 100}, {500, 1}, {1000, 2}});

    struct Step {
        int64_t now;
        int avg;
        int max;
        size_t size;
    };
    // The order matters, since expired samples are gone for good. At 1500 the limit is 500: (0,
    // 100) leaves, and the mean is (1 + 2) / 2 = 1. One millisecond later (500, 1) leaves too.
    const std::vector<Step> steps = {
        {1000, 103 / 3, 100, 3},
        {1500, 1, 2, 2}, // a sample exactly at now - window stays
        {1501, 2, 2, 1},
        {5000, 0, 0, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.now);
        gManualNow = s.now;
        EXPECT_EQ(e.DataAvgSize(), s.avg);
        EXPECT_EQ(e.DataMax(), s.max);
        EXPECT_EQ(e.size(), s.size);
    }

    // update and checkAndErase_l expire by the time they are given.
    fill(e, {{0, 1}, {400, 2}, {800, 3}});
    e.update(1300, 4);
    // The manual clock still reads 5000, whose limit of 4000 would have removed everything, so
    // neither update nor size expires by the clock.
    EXPECT_EQ(e.size(), 3u); // (0, 1) dropped
    // The limit is 801, so the samples at 400 and 800 leave and only (1300, 4) stays.
    e.checkAndErase_l(1801);
    EXPECT_EQ(e.size(), 1u);
    // DataMax does expire by the clock, so it must be moved back from 5000 or the last sample
    // would be lost.
    gManualNow = 1450;
    EXPECT_EQ(e.DataMax(), 4);
    e.reset();
    EXPECT_EQ(e.size(), 0u);
    EXPECT_EQ(e.DataMax(), 0);
}

TEST(AVEstimater, VarianceIsTheSpreadOfBucketMeans) {
    const std::vector<std::pair<int64_t, double>> samples = {{0, 1}, {500, 3}, {1200, 6}, {2100, 10}};
    struct Case {
        const char* name;
        int64_t now;
        int bucketMs;
        double expected;
    };
    // The result is a standard deviation in which buckets weigh the same however many samples they
    // hold. Means 2, 6 and 10 lie around 6, giving the root of (16 + 0 + 16) / 3. At 10700 with
    // buckets of 500 ms, 6 and 10 fall into separate buckets around 8, giving 2.
    const std::vector<Case> cases = {
        // Buckets [0,1000) [1000,2000) [2000,3000): means 2, 6, 10.
        {"three buckets", 2100, 1000, std::sqrt(32.0 / 3)},
        // [0,3000) holds everything.
        {"one bucket", 2100, 3000, 0},
        // Buckets [0,600) [600,1200) [1200,1800) [1800,2400): 2, -, 6, 10.
        {"empty bucket ignored", 2100, 600, std::sqrt(32.0 / 3)},
        // Window 10000 at 10700 keeps 1200 and 2100; buckets restart at 1200.
        {"buckets start at the oldest remaining sample", 10700, 1000, 0},
        {"two buckets after expiry", 10700, 500, 2},
        {"non-positive bucket", 2100, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AVEstimater<double> e(10000, 100, &manualNow);
        for (const auto& s : samples) e.update(s.first, s.second);
        // Set after the updates, which go by their own times; only the reading below needs the
        // clock.
        gManualNow = c.now;
        EXPECT_NEAR(e.variance(c.bucketMs), c.expected, 1e-9);
    }

    AVEstimater<double> one(10000, 100, &manualNow);
    one.update(0, 5);
    gManualNow = 0;
    EXPECT_EQ(one.variance(1), 0);
}

TEST(AVEstimater, DefaultClockIsSystemTimeV1) {
    // A window of 1000 s: nothing here depends on how fast the test runs.
    AVEstimater<int> e(1000000, 10);
    const int64_t now = AVTime::getSystemTimeV1();
    // The sample is 2000 s old against a window of 1000 s, so the reading below drops it, provided
    // the default clock is the one used here.
    e.update(now - 2000000, 50);
    EXPECT_EQ(e.DataMax(), 0);
    EXPECT_EQ(e.size(), 0u);
    e.update(now, 7);
    EXPECT_EQ(e.DataMax(), 7);
    EXPECT_EQ(e.size(), 1u);
}

namespace {

std::atomic<int64_t> gSharedNow{0};
int64_t sharedNow() { return gSharedNow.load(); }

} // namespace

TEST(AVEstimaterConcurrency, ProducersAndReadersShareOneEstimator) {
    constexpr int kMaxCount = 20;
    constexpr int kUpdatesPerProducer = 3000;
    gSharedNow = 0;
    AVEstimater<double> e(50, kMaxCount, &sharedNow);
    std::atomic<bool> done{false};
    std::atomic<int> violations{0};

    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
        producers.emplace_back([&e, p] {
            for (int i = 0; i < kUpdatesPerProducer; ++i) {
                // fetch_add returns the old value, so adding 1 gives each update its own time.
                // Another producer may overtake between the two lines, so samples can arrive out
                // of time order.
                const int64_t t = gSharedNow.fetch_add(1) + 1;
                e.update(t, static_cast<double>((i * 7 + p * 13) % 101)); // 0..100
            }
        });
    }
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&e, &done, &violations, r] {
            auto check = [&violations](bool ok) {
                if (!ok) violations.fetch_add(1);
            };
            while (!done.load()) {
                // A reader must not see the moment between adding a sample and trimming the
                // surplus.
                check(e.size() <= static_cast<size_t>(kMaxCount) + 1);
                const int avg = e.DataAvgSize();
                check(avg >= 0 && avg <= 100);
                const int max = e.DataMax();
                check(max >= 0 && max <= 100);
                const double sd = e.variance(5);
                // Values between 0 and 100 cannot have a standard deviation above half that range.
                check(sd >= 0 && sd <= 50);
                check(e.rate() >= 0);
                // One reader also removes samples, so erasing competes with the producers'
                // updates.
                if (r == 1) e.checkAndErase_l(sharedNow());
            }
        });
    }
    for (std::thread& t : producers) t.join();
    // Readers loop until this is set, so it must come before their join; setting it after the
    // producers finish keeps them reading throughout.
    done = true;
    for (std::thread& t : readers) t.join();

    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(gSharedNow.load(), 3 * kUpdatesPerProducer);
    EXPECT_LE(e.size(), static_cast<size_t>(kMaxCount) + 1);
    EXPECT_GE(e.size(), 1u);
    e.reset();
    EXPECT_EQ(e.size(), 0u);
}
