// Speed engine and predictor, the speed test, the pre-connect record, socket
// training and the dynamic pre-connect gate.

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <memory>

#include "loader/download/net/MDLDynamicPreconnectManager.h"
#include "loader/download/net/MDLNetSpeedEngine.h"
#include "loader/download/net/MDLSocketTrainingCenter.h"
#include "loader/download/net/MDLSpeedTest.h"
#include "tests/loader/download/NetTestUtil.h"

using namespace com::xq::zvm::mdlv2;

namespace {

// Speed is size over cost, in bytes per millisecond: the sample runs from 1000 to 1000 + cost. The
// ratio window has its own size and runs from 5000 to 5000 + ratioCost, so the two speeds can
// differ within one sample.
SpeedSampleItem sample(int64_t size, int64_t cost, int64_t ratioSize = 0, int64_t ratioCost = 0) {
    return SpeedSampleItem(0, size, 0, ratioSize, 1000, 1000 + cost, 5000, 5000 + ratioCost, 0, 200, 0, "h", "t", "r",
                           "f", 1, 0, 0, 0, "");
}

TEST(NetSpeedEngine, FirstSampleGivesEveryFigure) {
    MDLNetSpeedModule m;
    m.insertSampleQueue(sample(500000, 1000));
    // With a single sample, latest, means and moving value all come to 500000 / 1000 = 500. Types
    // outside 0 to 5 give 0 rather than an error.
    for (int alg = 0; alg <= 5; ++alg) EXPECT_FLOAT_EQ(m.getSpeedByType(alg, 0), 500.0f) << alg;
    EXPECT_FLOAT_EQ(m.getSpeedByType(6, 0), 0.0f);
    EXPECT_FLOAT_EQ(m.getSpeedByType(-1, 0), 0.0f);
}

TEST(NetSpeedEngine, QueueHoldsFiftyOneAndWindowsCoverTheNewest) {
    MDLNetSpeedModule m;
    // Sample i has speed i (bytes per ms); the short window is the newest 20, the long the newest 50.
    for (int i = 1; i <= 60; ++i) m.insertSampleQueue(sample(static_cast<int64_t>(i) * 1000, 1000));
    // Of the 60 samples, numbers 10 to 60 remain. Sample 10 is held but lies outside even the long
    // window, which starts at 11.
    EXPECT_EQ(m.sampleCount(), 51u);
    EXPECT_FLOAT_EQ(m.getSpeedByType(0, 0), 60.0f);
    EXPECT_FLOAT_EQ(m.getSpeedByType(1, 0), (41 + 60) / 2.0f); // mean of 41..60
    EXPECT_FLOAT_EQ(m.getSpeedByType(2, 0), (11 + 60) / 2.0f); // mean of 11..60
}

TEST(NetSpeedEngine, ZeroCostCountsAsSkippedUnlessTheErrorFilterDropsIt) {
    MDLNetSpeedModule m;
    m.insertSampleQueue(sample(500000, 1000));
    // A duration of zero gives no speed to average. The sample still takes a place in the queue,
    // but must not disturb any figure.
    m.insertSampleQueue(sample(500000, 0));
    EXPECT_EQ(m.sampleCount(), 2u);
    EXPECT_FLOAT_EQ(m.getSpeedByType(0, 0), 500.0f); // latest unchanged
    EXPECT_FLOAT_EQ(m.getSpeedByType(1, 0), 500.0f); // the zero-cost sample is skipped

    MDLNetSpeedModule filtered;
    // The setting's key is spelled exactly like this; with another spelling the filter would stay
    // off and the sample would be kept.
    filtered.parseSpeedEngineSetting("{\"enable_error_fliter\":1}");
    filtered.insertSampleQueue(sample(500000, 0));
    EXPECT_EQ(filtered.sampleCount(), 0u);
}

TEST(NetSpeedEngine, RatioFilterDropsAnOversizedRatioWindow) {
    MDLNetSpeedModule m;
    m.parseSpeedEngineSetting("{\"enable_ratio_fliter\":1}");
    // Only the ratio filter is on, so the ratio window decides here, under the default bounds.
    m.insertSampleQueue(sample(30000000, 1000, 30000000, 1000));
    EXPECT_EQ(m.sampleCount(), 0u);
    m.insertSampleQueue(sample(300000, 1000, 200000, 100));
    EXPECT_EQ(m.sampleCount(), 1u);
    // Sample type 1 reads the ratio window: 200000 / 100 = 2000, where the whole sample would give
    // 300000 / 1000 = 300.
    EXPECT_FLOAT_EQ(m.getSpeedByType(0, 1), 2000.0f);
}

// The filters keep a sample whose size and duration lie within the bounds,
// each bound included; the ratio window's own bounds are half the duration
// minimum and half the size maximum.
TEST(NetSpeedEngine, FiltersKeepSamplesAtTheirBoundsAndDropThoseBeyond) {
    // One sample and the settings it meets. Rows for one filter leave the other off, so the zeros
    // in the columns they don't use cannot cause a drop.
    struct Case {
        const char* name;
        const char* settings;
        int64_t size, cost, ratioSize, ratioCost;
        bool kept;
    };
    const char* errorOnly = "{\"enable_error_fliter\":1,\"min_size_thresh\":1000,\"max_size_thresh\":9000,"
                            "\"min_dur_thresh\":10,\"max_dur_thresh\":500}";
    // The halved bounds here are 10 / 2 = 5 ms and 9000 / 2 = 4500 bytes. The other two are taken
    // whole: 500 ms passes and 501 does not, 1000 bytes pass and 999 do not.
    const char* ratioOnly = "{\"enable_ratio_fliter\":1,\"min_size_thresh\":1000,\"max_size_thresh\":9000,"
                            "\"min_dur_thresh\":10,\"max_dur_thresh\":500}";
    const Case cases[] = {
        {"duration one below the minimum", errorOnly, 5000, 9, 0, 0, false},
        {"duration at the minimum", errorOnly, 5000, 10, 0, 0, true},
        {"duration at the maximum", errorOnly, 5000, 500, 0, 0, true},
        {"duration one above the maximum", errorOnly, 5000, 501, 0, 0, false},
        {"size one below the minimum", errorOnly, 999, 100, 0, 0, false},
        {"size at the minimum", errorOnly, 1000, 100, 0, 0, true},
        {"size at the maximum", errorOnly, 9000, 100, 0, 0, true},
        {"size one above the maximum", errorOnly, 9001, 100, 0, 0, false},
        {"ratio duration one below half the minimum", ratioOnly, 0, 0, 2000, 4, false},
        {"ratio duration at half the minimum", ratioOnly, 0, 0, 2000, 5, true},
        {"ratio duration at the maximum", ratioOnly, 0, 0, 2000, 500, true},
        {"ratio duration one above the maximum", ratioOnly, 0, 0, 2000, 501, false},
        {"ratio size one below the minimum", ratioOnly, 0, 0, 999, 100, false},
        {"ratio size at the minimum", ratioOnly, 0, 0, 1000, 100, true},
        {"ratio size at half the maximum", ratioOnly, 0, 0, 4500, 100, true},
        {"ratio size one above half the maximum", ratioOnly, 0, 0, 4501, 100, false},
        {"no filter", "{}", 0, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new module for each case, so the count can only be 0 or 1 and tells directly whether
        // the sample was kept.
        MDLNetSpeedModule m;
        m.parseSpeedEngineSetting(c.settings);
        m.insertSampleQueue(sample(c.size, c.cost, c.ratioSize, c.ratioCost));
        EXPECT_EQ(m.sampleCount(), c.kept ? 1u : 0u);
    }
}

// The queue holds max_queue_size + 1 samples, dropping the oldest; the
// windows average the newest samples up to their length.
TEST(NetSpeedEngine, QueueLengthAndWindowsAtTheirEdges) {
    struct Case {
        int queue, window, inserted;
        size_t held;
        float shortMean; // of speeds 1..inserted (bytes per ms)
    };
    // In the third row samples 1 to 5 go in, 2 to 5 stay, and a window of two averages 4 and 5 to
    // 4.5. In the last row a limit of 0 still holds one sample, the newest, with speed 3.
    const Case cases[] = {
        {3, 2, 3, 3u, 2.5f},  // below the limit
        {3, 2, 4, 4u, 3.5f},  // at limit + 1
        {3, 2, 5, 4u, 4.5f},  // the first is dropped
        {3, 5, 4, 4u, 2.5f},  // a window longer than the queue covers it all
        {3, 4, 4, 4u, 2.5f},  // a window of exactly the queue
        {0, 1, 3, 1u, 3.0f},  // a queue of one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.queue << "/" << c.window << "/" << c.inserted);
        MDLNetSpeedModule m;
        const std::string settings = "{\"max_queue_size\":" + std::to_string(c.queue) +
                                     ",\"short_term_interval\":" + std::to_string(c.window) + "}";
        m.parseSpeedEngineSetting(settings.c_str());
        for (int i = 1; i <= c.inserted; ++i) m.insertSampleQueue(sample(static_cast<int64_t>(i) * 1000, 1000));
        EXPECT_EQ(m.sampleCount(), c.held);
        // Type 1 is the mean over the window that short_term_interval sets.
        EXPECT_FLOAT_EQ(m.getSpeedByType(1, 0), c.shortMean);
    }
}

TEST(NetSpeedEngine, MovingValueWeighsTheNewestSample) {
    MDLNetSpeedModule m;
    m.insertSampleQueue(sample(100000, 1000)); // 100
    m.insertSampleQueue(sample(200000, 1000)); // 200
    // This gives 175 + 12.5 = 187.5. Swapping the weights would give 112.5, so the check also
    // fixes which sample counts as the newest.
    EXPECT_NEAR(m.getSpeedByType(5, 0), 0.875 * 200 + 0.125 * 100, 0.01);
    // Harmonic mean of 100 and 200 over the short window.
    EXPECT_NEAR(m.getSpeedByType(3, 0), 2 / (1.0 / 100 + 1.0 / 200), 0.01);
}

TEST(NetSpeedEngine, QueueIndexTable) {
    // The downloader id picks the group and the network type the place in it: id 0 leads to queues
    // 4 to 6 and id 2 to queues 1 to 3. The other ids tried, 1 and 9, share queue 0 whatever the
    // network.
    struct Row {
        int net, id, index;
    } rows[] = {{0, 0, 4}, {1, 0, 5}, {7, 0, 6}, {0, 2, 1}, {1, 2, 2}, {3, 2, 3}, {0, 1, 0}, {1, 1, 0}, {2, 9, 0}};
    for (const Row& r : rows) {
        EXPECT_EQ(MDLNetSpeedEngine::get_queue_index(static_cast<MDLNetworkType>(r.net),
                                                     static_cast<MDLDownloaderId>(r.id)),
                  r.index)
            << r.net << "/" << r.id;
    }
}

TEST(NetSpeedEngine, EngineRoutesSamplesAndReportsJson) {
    MDLNetSpeedEngine engine;
    // Network 1 with downloader 2 maps to queue 2, as in the table above, which is why module 2
    // holds the sample and module 0 stays empty.
    engine.updateSampleQueue(static_cast<MDLNetworkType>(1), static_cast<MDLDownloaderId>(2), sample(500000, 1000));
    EXPECT_FLOAT_EQ(engine.getSpeed(static_cast<MDLNetworkType>(1), static_cast<MDLDownloaderId>(2),
                                    static_cast<MDLSpeedPredictAlgType>(0), static_cast<MDLSpeedSampleType>(0)),
                    500.0f);
    EXPECT_EQ(engine.module(2).sampleCount(), 1u);
    EXPECT_EQ(engine.module(0).sampleCount(), 0u);
    const std::string json = engine.getSpeedInfoJson(static_cast<MDLNetworkType>(1), static_cast<MDLDownloaderId>(2));
    Json::Value root;
    Json::Reader().parse(json, root);
    // The outer object is keyed by queue index, and its value is a string that itself holds JSON,
    // so it has to be parsed a second time.
    ASSERT_TRUE(root["2"].isString());
    Json::Value inner;
    ASSERT_TRUE(Json::Reader().parse(root["2"].asString(), inner));
    EXPECT_DOUBLE_EQ(inner["short"].asDouble(), 500.0);
    EXPECT_EQ(inner.size(), 8u);
    // Network 0 with downloader 1 maps to queue 0, which has had no samples. The key is still
    // present, with an empty string as its value.
    const std::string empty = engine.getSpeedInfoJson(static_cast<MDLNetworkType>(0), static_cast<MDLDownloaderId>(1));
    EXPECT_EQ(empty, "{\"0\":\"\"}");
}

TEST(NetSpeedEngine, ParseRatio) {
    // Only an integer under "ratio" is accepted. A missing key, a number written as a string,
    // malformed text and empty text all give -1.
    EXPECT_EQ(MDLNetSpeedEngine::parseRatio("{\"ratio\":35}"), 35);
    EXPECT_EQ(MDLNetSpeedEngine::parseRatio("{\"alpha_slide\":35}"), -1);
    EXPECT_EQ(MDLNetSpeedEngine::parseRatio("{\"ratio\":\"35\"}"), -1);
    EXPECT_EQ(MDLNetSpeedEngine::parseRatio("not json"), -1);
    EXPECT_EQ(MDLNetSpeedEngine::parseRatio(""), -1);
}

TEST(NetSpeedPredict, ByteWeightedMedian) {
    MDLNetSpeedPredict p;
    // Before any sample both figures are -1, so a caller can tell "no data" from a speed of zero.
    EXPECT_DOUBLE_EQ(p.getSpeed(), -1.0);
    EXPECT_EQ(p.getAverageSpeed(), -1);
    p.updateSpeed(1000000, 1000);
    // The two figures differ in unit: 1000000 bytes in 1000 ms are 8000000 bits per second, but an
    // average of 1000 bytes per millisecond.
    EXPECT_DOUBLE_EQ(p.getSpeed(), 8000000.0);
    EXPECT_EQ(p.getAverageSpeed(), 1000);

    MDLNetSpeedPredict q;
    q.updateSpeed(100, 80000);  // 10 bit/s
    q.updateSpeed(300, 120000); // 20 bit/s
    // Each speed is weighted by its bytes. Of 400 bytes in total, the 300 at 20 bit/s cover the
    // halfway point, so the median is 20, not the midpoint of 15.
    EXPECT_DOUBLE_EQ(q.getSpeed(), 20.0);
    // A duration of zero has no speed; the update is dropped and the median stays put.
    q.updateSpeed(5, 0); // ignored
    EXPECT_DOUBLE_EQ(q.getSpeed(), 20.0);
}

TEST(NetSpeedPredict, KeepsTheLastTen) {
    MDLNetSpeedPredict p;
    for (int i = 0; i < 10; ++i) p.updateSpeed(1000, 1000); // 8000 bit/s
    for (int i = 0; i < 10; ++i) p.updateSpeed(2000, 1000); // pushes all of them out
    EXPECT_DOUBLE_EQ(p.getSpeed(), 16000.0);
}

// Keeps each report as a pair of bytes and milliseconds, so a test can check both the figures and
// how many reports were made.
class CaptureSpeed : public MDLSpeedReceiver {
public:
    void onRecvedData(int bytes, int costMs, const char*, const char*) override { reports.emplace_back(bytes, costMs); }
    std::vector<std::pair<int, int>> reports;
};

TEST(SpeedTest, MeasuresACompleteRangeOnce) {
    MDLConfigCenter config;
    CaptureSpeed sink;
    MDLSpeedTest t(&config, &sink);
    // The arguments are a start and a length: 1000 + 4000 puts the end at 5000, so a stop at 4000
    // is still short of it.
    t.startDownload(1000, 4000);
    t.updateStartTime(10000);
    t.updateStartTime(20000); // only the first counts
    // This time is given in microseconds, while the start and stop times are in milliseconds.
    // 250000 becomes 250 ms and is taken off the elapsed time.
    t.innerCostTime(250000);  // a quarter of a second
    t.stopDownload(4000, 12000, false); // not complete: nothing
    EXPECT_TRUE(sink.reports.empty());
    t.stopDownload(5000, 12000, false);
    ASSERT_EQ(sink.reports.size(), 1u);
    // 5000 - 1000 = 4000 bytes. Elapsed time is 12000 - 10000 = 2000 ms, less 250, which leaves
    // 1750; had the second start time counted, the stop would lie before the start.
    EXPECT_EQ(sink.reports[0], std::make_pair(4000, 2000 - 250));
    // The range has been reported already, so stopping again at its end adds nothing.
    t.stopDownload(5000, 13000, false);
    EXPECT_EQ(sink.reports.size(), 1u);
}

TEST(SpeedTest, OpenEndedRangeAndFileSizeRules) {
    MDLConfigCenter config;
    CaptureSpeed sink;
    MDLSpeedTest t(&config, &sink);
    // A length of 0 leaves the end open, shown as -1, until the file size supplies it.
    t.startDownload(1000, 0);
    EXPECT_EQ(t.endPosition(), -1);
    t.updateFileSize(5000);
    EXPECT_EQ(t.endPosition(), 5000);
    t.updateFileSize(3000); // the fix is off: a known end is never shortened
    EXPECT_EQ(t.endPosition(), 5000);
    // The switch is set on the configuration after the speed test was built and takes effect at
    // the next call, so its value is not fixed at construction.
    config.tmp_enable_fix_preload_speed.set(1);
    t.updateFileSize(3000);
    EXPECT_EQ(t.endPosition(), 3000);
    // Without a start time nothing is reported, even with force.
    t.stopDownload(2000, 100, true);
    EXPECT_TRUE(sink.reports.empty());
    t.updateStartTime(50);
    // Force reports a range that stopped early: 2000 - 1000 = 1000 bytes in 100 - 50 = 50 ms,
    // though the end is 3000.
    t.stopDownload(2000, 100, true);
    ASSERT_EQ(sink.reports.size(), 1u);
    EXPECT_EQ(sink.reports[0], std::make_pair(1000, 50));
}

TEST(SpeedTest, RefineKeepsTheRunningRange) {
    MDLConfigCenter config;
    config.tmp_refine_speed.set(1);
    CaptureSpeed sink;
    MDLSpeedTest t(&config, &sink);
    t.startDownload(0, 100);
    t.updateStartTime(1);
    // With the refine switch on, a start during a running range is ignored; otherwise the range
    // would become 500 to 600.
    t.startDownload(500, 100);
    EXPECT_EQ(t.startPosition(), 0);
    EXPECT_EQ(t.endPosition(), 100);
}

TEST(PreConnResultRec, BlocksAfterThreeFailuresForTheBlockTime) {
    MDLConfigCenter config;
    MDLPreConnResultRec rec(&config);
    // One clock reading serves all the failures, so their age against the block time doesn't
    // depend on how long the lines between them take.
    const int64_t now = nettest::nowMs();
    rec.updateError("h", -1, now);
    rec.updateError("h", -1, now);
    EXPECT_TRUE(rec.allowPreConn("h")); // twice is never refused
    rec.updateError("h", -1, now);
    EXPECT_FALSE(rec.allowPreConn("h"));
    EXPECT_TRUE(rec.allowPreConn("other"));
    // 3000 ms after the last failure it is allowed again; a fourth failure blocks anew.
    MDLPreConnResultRec old(&config);
    // Dated 3001 ms back, just past the block time of 3000 ms, so the test needn't sleep.
    for (int i = 0; i < 3; ++i) old.updateError("h", -1, now - 3001);
    EXPECT_TRUE(old.allowPreConn("h"));
    // The end of the block does not clear the failure count, so a single new failure is enough to
    // block the host again. Only after resetRecord is the host allowed at once.
    old.updateError("h", -1, now);
    EXPECT_FALSE(old.allowPreConn("h"));
    old.resetRecord("h");
    EXPECT_TRUE(old.allowPreConn("h"));
}

const char* kBounds =
    "{\"min_open_timeout\":2,\"max_open_timeout\":10,\"min_rw_timeout\":2,\"max_rw_timeout\":10,"
    "\"sample_internal\":0}";

TEST(SocketTraining, DisabledWithoutBoundsOrTarget) {
    MDLConfigCenter config;
    // A period and a condition are given, but no timeout bounds, so the centre stays in mode 0.
    config.config(111, MDLValue("{\"sample_internal\":1,\"condition\":{\"quality_speed_label\":[\"1\"]}}"));
    MDLSocketTrainingCenter center(&config);
    center.start();
    EXPECT_EQ(center.getSocketTrainingConfig().mode, 0);
    EXPECT_FALSE(center.isEnabled());
    SocketTrainSet set;
    set.openTimeout = 77;
    EXPECT_EQ(center.getRecommendConfig(set), -1);
    // A refused call returns -1 and leaves the caller's value as it was.
    EXPECT_EQ(set.openTimeout, 77);
}

TEST(SocketTraining, TrainsMaximaInSecondsAndClampsThem) {
    MDLConfigCenter config;
    // Configured before the centre is built and started. The bounds are 2 to 10 s for both
    // timeouts.
    config.config(111, MDLValue(kBounds)); // a period of 0 s ends at the second sample
    MDLSocketTrainingCenter center(&config);
    center.start();
    ASSERT_TRUE(center.isEnabled());
    SocketTrainSet set;
    ASSERT_EQ(center.getRecommendConfig(set), 0);
    EXPECT_EQ(set.openTimeout, 5); // untrained: the defaults
    center.onTrainingData(kTrainTcpConnect, 15000); // starts the period
    // 1200 ms round up to 2 s, but this first period starts from the default of 5, and the larger
    // value wins. The connect time of 15 s exceeds both the default and the cap of 10.
    center.onTrainingData(kTrainRead, 1200);        // ends it: open 15 s, read 2 s
    ASSERT_EQ(center.getRecommendConfig(set), 0);
    EXPECT_EQ(set.openTimeout, 10); // capped
    EXPECT_EQ(set.rwTimeout, 5);    // the defaults seeded the first period's maxima
    // Later periods start from zero instead of the defaults. Each of these two samples ends a
    // period of its own, so both timeouts come out below 2 and are lifted to it.
    center.onTrainingData(kTrainTcpConnect, 1000);
    center.onTrainingData(kTrainRead, 1000);
    ASSERT_EQ(center.getRecommendConfig(set), 0);
    EXPECT_EQ(set.openTimeout, 2); // 1 s raised to the minimum
    EXPECT_EQ(set.rwTimeout, 2);
}

// Milliseconds become whole seconds rounded up; a TLS handshake trains
// nothing. With a period of 0 s every sample after the first ends a period
// that holds that sample alone.
TEST(SocketTraining, MillisecondsRoundUpToWholeSeconds) {
    struct Case {
        TrainingDataType type;
        int ms;
        int open; // trained seconds, within [0, 100]
        int rw;
    };
    // 1000 ms stay 1 s while 1001 ms become 2, and a negative time counts as 0. Reads and writes
    // both train the read-write timeout, connects only the open timeout.
    const Case cases[] = {
        {kTrainTcpConnect, -5, 0, 0},  {kTrainTcpConnect, 0, 0, 0},     {kTrainTcpConnect, 1, 1, 0},
        {kTrainTcpConnect, 999, 1, 0}, {kTrainTcpConnect, 1000, 1, 0},  {kTrainTcpConnect, 1001, 2, 0},
        {kTrainTcpConnect, 2000, 2, 0}, {kTrainTcpConnect, 2001, 3, 0}, {kTrainRead, 1000, 0, 1},
        {kTrainRead, 1001, 0, 2},      {kTrainWrite, 2999, 0, 3},      {kTrainWrite, 3000, 0, 3},
        {kTrainTlsHandshake, 9000, 5, 5}, // the first period's values stand
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << "/" << c.ms);
        MDLConfigCenter config;
        // Bounds of 0 to 100 s are wide enough that no case is clamped, so the results show the
        // rounding alone.
        config.config(111, MDLValue("{\"min_open_timeout\":0,\"max_open_timeout\":100,\"min_rw_timeout\":0,"
                                    "\"max_rw_timeout\":100,\"sample_internal\":0}"));
        MDLSocketTrainingCenter center(&config);
        center.start();
        ASSERT_TRUE(center.isEnabled());
        // These two samples use up the first period, which starts from the defaults. Without them
        // the default of 5 would hide every smaller value in the table.
        center.onTrainingData(kTrainTcpConnect, 0); // starts the first period
        center.onTrainingData(kTrainRead, 0);       // ends it (the defaults, 5 s); the maxima are zero again
        center.onTrainingData(c.type, c.ms);        // ends the period of the sample alone
        SocketTrainSet set;
        ASSERT_EQ(center.getRecommendConfig(set), 0);
        EXPECT_EQ(set.openTimeout, c.open);
        EXPECT_EQ(set.rwTimeout, c.rw);
    }
}

// The trained seconds are held within [min, max], each bound included.
TEST(SocketTraining, TrainedSecondsAreClampedAtEachBound) {
    struct Case {
        int ms;
        int open;
    };
    // Rounding comes before clamping: 2000 ms give 2 s, raised to 3; 3001 ms give 4 s, kept; 6001
    // ms give 7 s, cut to 6.
    const Case cases[] = {{2000, 3}, {3000, 3}, {3001, 4}, {6000, 6}, {6001, 6}, {9000, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        MDLConfigCenter config;
        config.config(111, MDLValue("{\"min_open_timeout\":3,\"max_open_timeout\":6,\"min_rw_timeout\":3,"
                                    "\"max_rw_timeout\":6,\"sample_internal\":0}"));
        MDLSocketTrainingCenter center(&config);
        center.start();
        center.onTrainingData(kTrainTcpConnect, 0);
        center.onTrainingData(kTrainRead, 0);
        center.onTrainingData(kTrainTcpConnect, c.ms); // a period of this connect alone: no read time
        SocketTrainSet set;
        ASSERT_EQ(center.getRecommendConfig(set), 0);
        EXPECT_EQ(set.openTimeout, c.open);
        // No read was seen in this period, so its maximum is zero and the lower bound of 3 stands
        // in.
        EXPECT_EQ(set.rwTimeout, 3);
        center.onTrainingData(kTrainRead, c.ms); // and one of this read alone
        ASSERT_EQ(center.getRecommendConfig(set), 0);
        EXPECT_EQ(set.openTimeout, 3);
        EXPECT_EQ(set.rwTimeout, c.open);
        SocketTrainSet given;
        // Whole division rounds down here, unlike training: 3001 ms give 3 s, not 4.
        // calibrateConfiger clamps the caller's own values in place, without using the trained
        // ones.
        given.openTimeout = c.ms / 1000;
        given.rwTimeout = c.ms / 1000;
        center.calibrateConfiger(given);
        EXPECT_EQ(given.openTimeout, std::min(std::max(c.ms / 1000, 3), 6));
        EXPECT_EQ(given.rwTimeout, std::min(std::max(c.ms / 1000, 3), 6));
    }
}

TEST(SocketTraining, PortraitLabelsGateTheCentre) {
    MDLConfigCenter config;
    config.config(111, MDLValue("{\"min_open_timeout\":2,\"max_open_timeout\":10,\"min_rw_timeout\":2,"
                                "\"max_rw_timeout\":10,\"sample_internal\":60,"
                                "\"condition\":{\"quality_speed_label\":[\"1\",\"2\"]}}"));
    // The portrait starts with quality 3, which is not among the labels "1" and "2", so the centre
    // is off although its bounds are complete.
    config.config(175, MDLValue("{\"enable_engineportaint\":1,\"clinet_quality_speed\":3}"));
    MDLSocketTrainingCenter center(&config);
    center.start();
    EXPECT_FALSE(center.isEnabled());
    SocketTrainSet set;
    EXPECT_EQ(center.getRecommendConfig(set), -1);
    // The number 2 matches the label "2". The portrait is checked again after an update, so the
    // centre opens without another start().
    center.updatePortrait("{\"clinet_quality_speed\":2}");
    EXPECT_TRUE(center.isEnabled());
    EXPECT_EQ(center.getRecommendConfig(set), 0);
}

TEST(DynamicPreconnect, ThresholdsOpenTheGate) {
    struct Row {
        const char* json;
        // Both thresholds must be present and not negative for the gate to be enabled; one alone,
        // or text that doesn't parse, leaves it off.
        int enabled;
    } rows[] = {{"{\"min_allow_tcp_con\":300}", 0},
                {"{\"min_allow_tcp_con\":-1,\"min_allow_tls_con\":500}", 0},
                {"{\"min_allow_tcp_con\":300,\"min_allow_tls_con\":500}", 1},
                {"not json", 0}};
    for (const Row& r : rows) {
        MDLDynamicPreconnectConfig c;
        c.parseConfigStr(r.json);
        EXPECT_EQ(c.enabled, r.enabled) << r.json;
    }
    // Nesting this deep must neither exhaust the stack nor let an exception out of parseConfigStr;
    // either would fail the test before the check is reached.
    const std::string nested = std::string(5000, '[') + std::string(5000, ']');
    MDLDynamicPreconnectConfig deep;
    deep.parseConfigStr(nested.c_str());
    EXPECT_EQ(deep.enabled, 0);
    MDLDynamicPreconnectConfig c;
    c.parseConfigStr("{\"min_allow_tcp_con\":300,\"min_allow_tls_con\":500}");
    MDLDynamicPreconnectManager gate(c);
    // An enabled gate starts closed and waits for a connect time slow enough to make connecting
    // ahead worthwhile.
    EXPECT_FALSE(gate.isAllowPreconnect());
    gate.onTrainingData(kTrainTcpConnect, 300);
    EXPECT_FALSE(gate.isAllowPreconnect()); // exactly the threshold does not open it
    // 5000 ms would exceed both thresholds, so it is the type of the sample that keeps the gate
    // closed.
    gate.onTrainingData(kTrainRead, 5000);   // not a connect time
    EXPECT_FALSE(gate.isAllowPreconnect());
    // One connect time above 300 ms is enough; no TLS time has been given at this point.
    gate.onTrainingData(kTrainTcpConnect, 301);
    EXPECT_TRUE(gate.isAllowPreconnect());

    MDLDynamicPreconnectConfig off;
    // With the TLS threshold missing the configuration is disabled, and a disabled gate lets
    // everything through without any sample.
    off.parseConfigStr("{\"min_allow_tcp_con\":300}");
    MDLDynamicPreconnectManager open(off);
    EXPECT_TRUE(open.isAllowPreconnect());
}

} // namespace
