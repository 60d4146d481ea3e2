#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/utils/BandwidthEstimator.h"

namespace com {
namespace xq {
namespace zvm {
namespace utils {

// Switches the smoothing flag, which the player never turns off.
class BandwidthEstimatorTestPeer {
public:
    static void setSmoothed(BandwidthEstimator& e, bool smoothed) {
        std::lock_guard<std::mutex> lock(e.mMutex);
        e.mSmoothed = smoothed;
    }
};

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com

using com::xq::yqbkit::String;
using com::xq::zvm::utils::BandwidthEstimator;
using com::xq::zvm::utils::BandwidthEstimatorTestPeer;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct ManualClock {
    std::atomic<int64_t> now{0};
    BandwidthEstimator::Clock clock() {
        return [this] { return now.load(); };
    }
};

String str(const std::string& s) { return String(s.data(), s.size()); }

void feed(BandwidthEstimator& e, const std::vector<double>& speeds, const char* key = "k") {
    for (double v : speeds) e.updateDownloadSpeed(String::fromChars(key), v);
}

std::vector<double> valuesOf(const std::vector<BandwidthEstimator::Sample>& samples) {
    std::vector<double> values;
    for (const auto& s : samples) values.push_back(s.value);
    return values;
}

std::vector<BandwidthEstimator::Sample> samplesOf(const std::vector<double>& values) {
    std::vector<BandwidthEstimator::Sample> samples;
    for (size_t i = 0; i < values.size(); ++i) {
        samples.push_back(BandwidthEstimator::Sample{str(std::to_string(i)), static_cast<int64_t>(i), values[i]});
    }
    return samples;
}

} // namespace

TEST(BandwidthEstimator, StartingRangeAcceptsOnlyZeroSpeeds) {
    ManualClock c;
    BandwidthEstimator e(c.clock());
    feed(e, {100, 200, 300, 400});
    EXPECT_EQ(e.getEstimatedBandwidth(), -1);
    EXPECT_EQ(e.getEstimatedBandwidthAverage(), -1);
    EXPECT_EQ(e.getEstimatedBandwidthStandardDeviation(), -1);
    EXPECT_EQ(e.getSamplesStandardDeviation(), -1);
    EXPECT_TRUE(e.findValidSamples(-30000, 0).empty());

    // Zero speeds lie inside [0, 0]: three of them give an estimate.
    feed(e, {0, 0, 0});
    EXPECT_EQ(e.getEstimatedBandwidth(), 0);
    EXPECT_EQ(e.findValidSamples(-30000, 0).size(), 3u);
}

TEST(BandwidthEstimator, ThreeValidSamplesGiveAnEstimateTwoDoNot) {
    ManualClock c;
    BandwidthEstimator e(c.clock());
    ASSERT_TRUE(e.setSpeedLimits(1000000, 0));

    c.now = 1000;
    e.updateDownloadSpeed(str("a"), 100);
    c.now = 2000;
    e.updateDownloadSpeed(str("b"), 200);
    EXPECT_EQ(e.getEstimatedBandwidth(), -1);
    EXPECT_EQ(e.getSamplesStandardDeviation(), -1);
    EXPECT_EQ(e.getEstimatedBandwidthAverage(), -1);

    c.now = 3000;
    e.updateDownloadSpeed(str("c"), 300);
    EXPECT_DOUBLE_EQ(e.getEstimatedBandwidth(), 200);
    EXPECT_DOUBLE_EQ(e.getEstimatedBandwidthAverage(), 200);
    EXPECT_DOUBLE_EQ(e.getEstimatedBandwidthStandardDeviation(), 0);
    // Population deviation of 100, 200, 300.
    EXPECT_DOUBLE_EQ(e.getSamplesStandardDeviation(), std::sqrt((100.0 * 100 + 0 + 100.0 * 100) / 3));

    const auto valid = e.findValidSamples(0, 3000);
    ASSERT_EQ(valid.size(), 3u);
    EXPECT_STREQ(valid[0].key.c_str(), "a");
    EXPECT_EQ(valid[0].time, 1000);
    EXPECT_STREQ(valid[2].key.c_str(), "c");
    EXPECT_EQ(valid[2].time, 3000);
}

TEST(BandwidthEstimator, SamplesOutsideTheLimitsAreIgnoredBoundsIncluded) {
    ManualClock c;
    BandwidthEstimator e(c.clock());
    ASSERT_TRUE(e.setSpeedLimits(500, 100));
    feed(e, {99, 100, 501, 500, 300, 1e12, -5, kNaN});
    EXPECT_EQ(valuesOf(e.findValidSamples(-1, 0)), (std::vector<double>{100, 500, 300}));
    EXPECT_DOUBLE_EQ(e.getEstimatedBandwidth(), 300);
}

// One table drives the filter directly and through a fresh estimator (all
// samples reported at one instant, wide limits): the estimate is the mean of
// the inliers.
TEST(BandwidthEstimator, InterquartileFilter) {
    struct Case {
        const char* name;
        std::vector<double> input;
        std::vector<double> kept; // in input order
        double mean;              // -1: no estimate
    };
    const std::vector<Case> cases = {
        {"one sample", {5}, {}, -1},
        {"two samples", {5, 7}, {}, -1},
        // n = 3: Q1 = v0 = 1, Q3 = v2 = 90, every sample lies between them.
        {"three samples", {90, 1, 8}, {90, 1, 8}, (90 + 1 + 8) / 3.0},
        // Q1 = 1.5, Q3 = 51.5, IQR 50, bounds [-73.5, 126.5].
        {"four samples", {1, 2, 3, 100}, {1, 2, 3, 100}, 106 / 4.0},
        // n = 5: Q1 = (1 + 2) / 2, Q3 = (4 + 50) / 2, bounds [-36.75, 65.25].
        {"five samples", {50, 1, 4, 2, 3}, {50, 1, 4, 2, 3}, 60 / 5.0},
        // n mod 4 = 2: Q1 = v1 = 2, Q3 = v4 = 5, bounds [-2.5, 9.5].
        {"six samples", {1, 2, 3, 4, 5, 60}, {1, 2, 3, 4, 5}, 15 / 5.0},
        // n = 7: Q1 = v1 = 2, Q3 = v5 = 6, bounds [-4, 12].
        {"seven samples", {100, 1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, 21 / 6.0},
        // Q1 = 10.5, Q3 = 12.5, bounds [7.5, 15.5].
        {"eight samples", {10, 10, 11, 11, 12, 12, 13, 1000}, {10, 10, 11, 11, 12, 12, 13}, 79 / 7.0},
        // Q1 = Q3 = 1000: the bounds collapse onto 1000.
        {"low outlier", {1000, 1000, 500, 1000, 1000, 1000, 1000, 1000}, {1000, 1000, 1000, 1000, 1000, 1000, 1000},
         1000},
        // Q1 = 10, Q3 = 20, bounds [-5, 35]: both bounds are inside.
        {"values on the bounds", {35, 0, 10, 11, 12, 20}, {35, 0, 10, 11, 12, 20}, 88 / 6.0},
        {"just above the bound", {35.5, 0, 10, 11, 12, 20}, {0, 10, 11, 12, 20}, 53 / 5.0},
        {"all equal", {7, 7, 7, 7}, {7, 7, 7, 7}, 7},
        // Not-a-number values leave first: the rest is the four-sample case.
        {"not a number", {1, kNaN, 2, 3, kNaN, 100}, {1, 2, 3, 100}, 106 / 4.0},
        {"two numbers and not a number", {1, kNaN, 2}, {}, -1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto inliers = BandwidthEstimator::findInliers(samplesOf(tc.input));
        EXPECT_EQ(valuesOf(inliers), tc.kept);
        // Kept samples carry their own key and time, in input order.
        for (size_t i = 1; i < inliers.size(); ++i) EXPECT_LT(inliers[i - 1].time, inliers[i].time);
        for (const auto& s : inliers) EXPECT_EQ(std::stoul(s.key.c_str()), static_cast<size_t>(s.time));

        ManualClock c;
        c.now = 777;
        BandwidthEstimator e(c.clock());
        ASSERT_TRUE(e.setSpeedLimits(1000000, 0));
        feed(e, tc.input);
        if (tc.mean < 0) {
            EXPECT_EQ(e.getEstimatedBandwidth(), -1);
        } else {
            EXPECT_DOUBLE_EQ(e.getEstimatedBandwidth(), tc.mean);
        }
    }
}

TEST(BandwidthEstimator, EstimatesExpireAtTheMaximumAge) {
    ManualClock c;
    BandwidthEstimator e(c.clock());
    ASSERT_TRUE(e.setSpeedLimits(1000000, 0));
    feed(e, {100, 200, 300});
    c.now = 1000;
    feed(e, {400}); // 100..400: estimate 250 at 1000

    c.now = 5999;
    EXPECT_DOUBLE_EQ(e.getEstimatedBandwidth(), 250);
    EXPECT_DOUBLE_EQ(e.getEstimatedBandwidthAverage(), (200 + 250) / 2.0);
    EXPECT_DOUBLE_EQ(e.getEstimatedBandwidthStandardDeviation(), 25);
    EXPECT_EQ(e.findValidSamples(c.now - 30000, c.now).size(), 4u);

    // The newest point is now exactly the maximum age old: nothing counts,
    // although older estimates and samples are still held.
    c.now = 6000;
    EXPECT_EQ(e.getEstimatedBandwidth(), -1);
    EXPECT_EQ(e.getEstimatedBandwidthAverage(), -1);
    EXPECT_EQ(e.getEstimatedBandwidthStandardDeviation(), -1);
    EXPECT_EQ(e.getSamplesStandardDeviation(), -1);
    EXPECT_TRUE(e.findValidSamples(c.now - 30000, c.now).empty());

    // A fresh sample revives the series: the older samples are in the window.
    c.now = 7000;
    feed(e, {500});
    EXPECT_DOUBLE_EQ(e.getEstimatedBandwidth(), 300);
}

TEST(BandwidthEstimator, WindowLimitsSamplesAndEstimates) {
    ManualClock c;
    BandwidthEstimator e(c.clock());
    ASSERT_TRUE(e.setSpeedLimits(1000000, 0));
    ASSERT_TRUE(e.setWindow(3000));

    feed(e, {10, 20, 30}); // estimate 20 at 0
    c.now = 2000;
    feed(e, {60}); // 10, 20, 30, 60 inside [-1000, 2000]: estimate 30 at 2000
    EXPECT_DOUBLE_EQ(e.getEstimatedBandwidth(), 30);

    c.now = 3000; // the estimate at 0 is exactly at the window's start
    EXPECT_DOUBLE_EQ(e.getEstimatedBandwidthAverage(), 25);
    EXPECT_DOUBLE_EQ(e.getEstimatedBandwidthStandardDeviation(), 5);
    EXPECT_EQ(valuesOf(e.findValidSamples(0, 3000)), (std::vector<double>{10, 20, 30, 60}));

    c.now = 3001; // now it is before the window
    EXPECT_DOUBLE_EQ(e.getEstimatedBandwidthAverage(), 30);
    EXPECT_DOUBLE_EQ(e.getEstimatedBandwidthStandardDeviation(), 0);
    EXPECT_TRUE(e.findValidSamples(1, 3001).empty()); // only 60 is left: too few

    // Samples after `to` are skipped, not a reason to stop.
    EXPECT_EQ(valuesOf(e.findValidSamples(-5000, 1000)), (std::vector<double>{10, 20, 30}));

    c.now = 3500;
    feed(e, {90}); // 60, 90 in [500, 3500]: no estimate
    EXPECT_DOUBLE_EQ(e.getEstimatedBandwidth(), 30);
}

TEST(BandwidthEstimator, LimitAndWindowChangesClearTheEstimates) {
    ManualClock c;
    BandwidthEstimator e(c.clock());
    EXPECT_FALSE(e.setSpeedLimits(0, 0)); // unchanged
    EXPECT_FALSE(e.setSpeedLimits(-1, 0));
    EXPECT_FALSE(e.setSpeedLimits(1000, -1));
    ASSERT_TRUE(e.setSpeedLimits(1000, 0));
    feed(e, {10, 20, 30});
    ASSERT_DOUBLE_EQ(e.getEstimatedBandwidth(), 20);

    // Refused changes keep the estimates.
    EXPECT_FALSE(e.setSpeedLimits(1000, 0));
    EXPECT_FALSE(e.setSpeedLimits(-1, -1));
    EXPECT_FALSE(e.setWindow(30000));
    EXPECT_FALSE(e.setWindow(0));
    EXPECT_FALSE(e.setWindow(-5));
    EXPECT_DOUBLE_EQ(e.getEstimatedBandwidth(), 20);

    EXPECT_TRUE(e.setWindow(20000));
    EXPECT_EQ(e.getEstimatedBandwidth(), -1);
    EXPECT_EQ(e.getEstimatedBandwidthAverage(), -1);
    feed(e, {40}); // raw samples were kept: 10..40
    EXPECT_DOUBLE_EQ(e.getEstimatedBandwidth(), 25);

    EXPECT_TRUE(e.setSpeedLimits(35, 15)); // a new minimum alone is a change
    EXPECT_EQ(e.getEstimatedBandwidth(), -1);
    feed(e, {30}); // valid now: 20, 30, 30
    EXPECT_DOUBLE_EQ(e.getEstimatedBandwidth(), 80 / 3.0);
}

TEST(BandwidthEstimator, UnsmoothedEstimatesComeFromTheRawSamples) {
    ManualClock c;
    BandwidthEstimator e(c.clock());
    ASSERT_TRUE(e.setSpeedLimits(1000, 0));
    BandwidthEstimatorTestPeer::setSmoothed(e, false);
    feed(e, {10, 20});
    EXPECT_EQ(e.getEstimatedBandwidth(), -1);
    feed(e, {60});
    EXPECT_DOUBLE_EQ(e.getEstimatedBandwidth(), 30);
    EXPECT_EQ(e.getEstimatedBandwidthAverage(), -1);
    EXPECT_EQ(e.getEstimatedBandwidthStandardDeviation(), -1);
    EXPECT_DOUBLE_EQ(e.getSamplesStandardDeviation(), std::sqrt((400.0 + 100 + 900) / 3));

    c.now = 4999;
    EXPECT_DOUBLE_EQ(e.getEstimatedBandwidth(), 30);
    c.now = 5000;
    EXPECT_EQ(e.getEstimatedBandwidth(), -1);

    // No estimates were appended while smoothing was off.
    c.now = 100;
    BandwidthEstimatorTestPeer::setSmoothed(e, true);
    EXPECT_EQ(e.getEstimatedBandwidth(), -1);
    feed(e, {30});
    EXPECT_DOUBLE_EQ(e.getEstimatedBandwidth(), 30);
}

TEST(BandwidthEstimator, RawSeriesKeepsTheNewestCapacitySamples) {
    ManualClock c;
    BandwidthEstimator e(c.clock());
    for (int i = 0; i < 301; ++i) {
        c.now = i;
        e.updateDownloadSpeed(str("s" + std::to_string(i)), 0);
        if (i == 299) {
            const auto all = e.findValidSamples(-1000, c.now);
            ASSERT_EQ(all.size(), 300u);
            EXPECT_STREQ(all.front().key.c_str(), "s0");
        }
    }
    const auto all = e.findValidSamples(-1000, c.now);
    ASSERT_EQ(all.size(), 300u);
    EXPECT_STREQ(all.front().key.c_str(), "s1");
    EXPECT_EQ(all.front().time, 1);
    EXPECT_STREQ(all.back().key.c_str(), "s300");
}

TEST(BandwidthEstimator, SmoothedSeriesKeepsTheNewestCapacityEstimates) {
    ManualClock c;
    BandwidthEstimator e(c.clock());
    ASSERT_TRUE(e.setSpeedLimits(1000000, 0));
    feed(e, {1000, 1000, 1000}); // the first estimate, 1000 at time 0

    // Every later update adds one estimate stamped 10000. Queried at 5000,
    // those lie after now and are passed over, so the average shows exactly
    // the estimate at 0 for as long as it is held.
    c.now = 10000;
    for (int i = 1; i <= 300; ++i) {
        feed(e, {7});
        c.now = 5000;
        const double average = e.getEstimatedBandwidthAverage();
        c.now = 10000;
        if (i < 300) {
            ASSERT_DOUBLE_EQ(average, 1000) << "after " << i << " more estimates";
        } else {
            EXPECT_EQ(average, -1) << "the 301st estimate pushed out the first";
        }
    }
}

TEST(BandwidthEstimatorConcurrency, SharedInstanceIsOnePerProcess) {
    BandwidthEstimator* const first = BandwidthEstimator::SharedInstance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(BandwidthEstimator::SharedInstance(), first);
    std::vector<BandwidthEstimator*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = BandwidthEstimator::SharedInstance(); });
    for (auto& t : threads) t.join();
    for (BandwidthEstimator* p : seen) EXPECT_EQ(p, first);
}

TEST(BandwidthEstimatorConcurrency, FeedAndQueryFromManyThreads) {
    std::atomic<int64_t> ticks{0};
    BandwidthEstimator e([&ticks] { return ticks.fetch_add(1) / 16; });
    ASSERT_TRUE(e.setSpeedLimits(1000000, 0));

    constexpr int kWriters = 4;
    constexpr int kUpdates = 250;
    std::atomic<bool> stop{false};
    std::atomic<int> badAnswers{0};
    std::atomic<long> queries{0};

    // Every speed lies in [1000, 2000], so every mean does too and no spread
    // exceeds 1000.
    const auto inRange = [](double v) { return v == -1 || (v >= 1000 && v <= 2000); };
    const auto spreadOk = [](double v) { return v == -1 || (v >= 0 && v <= 1000); };

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&e, w] {
            const String key = String::fromChars(w % 2 ? "odd" : "even");
            for (int i = 0; i < kUpdates; ++i) e.updateDownloadSpeed(key, 1000 + (i * 37 + w * 101) % 1001);
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            do { // at least once, however late the thread starts
                if (!inRange(e.getEstimatedBandwidth()) || !inRange(e.getEstimatedBandwidthAverage()) ||
                    !spreadOk(e.getEstimatedBandwidthStandardDeviation()) ||
                    !spreadOk(e.getSamplesStandardDeviation())) {
                    ++badAnswers;
                }
                const int64_t now = ticks.load() / 16;
                const auto valid = e.findValidSamples(now - 1000000, now);
                if (valid.size() > 300) ++badAnswers;
                for (const auto& sample : valid) {
                    if (!inRange(sample.value)) ++badAnswers;
                }
                ++queries;
            } while (!stop.load());
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            e.setWindow(i % 2 ? 20000 : 30000);
            e.setSpeedLimits(1000000, i % 2 ? 1 : 0);
        }
    });

    for (int w = 0; w < kWriters; ++w) threads[w].join();
    stop = true;
    for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();

    EXPECT_EQ(badAnswers.load(), 0);
    EXPECT_GT(queries.load(), 0);
    // Three fresh samples within a few milliseconds always give an estimate.
    feed(e, {1500, 1500, 1500});
    const double estimate = e.getEstimatedBandwidth();
    EXPECT_GE(estimate, 1000);
    EXPECT_LE(estimate, 2000);
    const int64_t now = ticks.load() / 16;
    const auto valid = e.findValidSamples(now - 1000000, now);
    EXPECT_GE(valid.size(), 3u);
    EXPECT_LE(valid.size(), 300u);
}
