/*
 * Checks how a task log gathers its download sessions and what leaves it as records. Sessions are
 * driven by numeric state keys through the holder, or straight on a log, and the outcome is read
 * from the log, from calls captured by the recording host, or from a fake network manager. The
 * fixture shares one configuration center, host, manager and task configuration between these
 * paths. In the holder tests the task configuration is set before the first log is requested, and
 * a session has to be started before its states are sent. The last test runs the same path while a
 * second thread reads the play log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "loader/core/MDLComponents.h"
#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLDownloaderLog.h"
#include "loader/core/MDLLogManager.h"
#include "loader/core/MDLTaskConfig.h"
#include "loader/core/MDLTaskLog.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "loader/core/MDLValue.h"
#include "tests/loader/RecordingHost.h"

namespace {

using namespace com::xq::zvm::mdlv2;
using zvtest::parseRecord;

// Answers for one pair only, network 3 and downloader 4, so a speed that shows up in a log proves
// that the configured access types reached the engine.
class FakeSpeedEngine : public IMDLNetSpeedEngine {
public:
    float getSpeed(MDLNetworkType network, MDLDownloaderId downloader, MDLSpeedPredictAlgType algorithm,
                   MDLSpeedSampleType sampleType) override {
        if (network != 3 || downloader != 4) return 0;
        // Thousands encode the algorithm, units the sample type, and the fraction exposes
        // truncation: algorithm 0 with sample type 1 gives 1001.75, which the log is expected to
        // hold as 1001.
        return 1000.0f * static_cast<float>(algorithm + 1) + static_cast<float>(sampleType) + 0.75f;
    }
    std::string getSpeedInfoJson(MDLNetworkType, MDLDownloaderId) override { return "{\"q\":1}"; }
};

// Records what the task logs hand the network manager at a session's stop.
class RecordingNetWorkManager : public IMDLNetWorkManager {
public:
    void setNotifyer_l(MDLNotifyer*) override {}
    void start_l() override {}
    void close_l() override {}
    void clearNetinfoCache() override {}
    void clearDNSAndSocketCache_l() override {}
    void preConnectByHost(const char*, int, int, int, PreConnectTyep, const char*) override {}
    void setDNSInfo(const char*, const char*, long long, int) override {}
    int onCellularUp(long long, int) override { return -1; }
    int initCellularEnv(int) override { return 0; }
    void suspendPreConnect() override {}
    void resumePreConnect() override {}
    void updateAccessType(int) override {}
    void updateNetReachStatus(int) override {}
    void onRecvedDataWithType(const SpeedSampleItem& sample, MDLNetworkType network,
                              MDLDownloaderId downloader) override {
        samples.push_back(sample);
        networks.push_back(network);
        downloaders.push_back(downloader);
    }
    double updateCDNNodeScore(const SpeedRecordItem& record) override {
        records.push_back(record);
        // One half is exact in binary, so the session's score can be compared for equality.
        return 0.5;
    }
    int getMDLIPListSortInfo(const std::string& ipList, const std::string& url, MDLIPListSortInfo& info) override {
        // Joining both arguments lets one string comparison check the address list and the URL of
        // a query together.
        sortQueries.push_back(ipList + "|" + url);
        info.firstDiff = 2;
        info.probeCount = 3;
        info.sortedIps = "b,a";
        info.failureCounts = "0,1";
        info.speeds = "9,8";
        info.useCounts = "1,1";
        return 0;
    }
    IMDLNetSpeedEngine* getSpeedEngine() override { return engine; }

    // Borrowed from the test, which keeps the engine alive; null means there is no engine.
    IMDLNetSpeedEngine* engine = nullptr;
    // Filled in step with the two vectors below: the same index in all three belongs to one call.
    std::vector<SpeedSampleItem> samples;
    std::vector<int> networks;
    std::vector<int> downloaders;
    std::vector<SpeedRecordItem> records;
    std::vector<std::string> sortQueries;
};

class MDLTaskLogTest : public ::testing::Test {
protected:
    MDLTaskLogTest() : manager(&center) {
        // The members, including the holder, exist by the time this body runs, but no test has
        // started the manager yet.
        host.install(manager);
        config = std::make_shared<MDLTaskConfig>();
        // The two keys differ on purpose, so that a record carrying the wrong one is noticed.
        config->fileKey = "fk";
        config->rawKey = "rk";
        config->traceId = "T";
        config->srcType = 0;
        config->taskKey = "fk_0_0_9";
        config->logId = 4242;
        config->appendUrl("http://cdn.example/v.mp4?cdn_type=2");
    }

    void options(const char* json) { center.config(MDLConfigKey::cfg_temporary_options, MDLValue(json)); }
    // Sets a state through the holder.
    void state(long long id, int key, const MDLValue& value) { holder->updateSessionState(id, key, value); }
    // A session of type 0 from offset 0 that downloaded `bytes` (none: -1), with error `err`.
    void runSession(long long id, int64_t bytes, int err = 0, int type = 0, bool end = true) {
        // The start has to come first, because a state for an unknown session is ignored. With
        // `end` false the session is left running and the test ends it itself.
        holder->sessionStart(id);
        state(id, 28, MDLValue(type));
        state(id, 5, MDLValue(0LL));
        state(id, 16, MDLValue(static_cast<long long>(bytes)));
        state(id, 2, MDLValue(err));
        if (end) holder->sessionEnd(id);
    }
    std::vector<Json::Value> taskRecords() {
        std::vector<Json::Value> records;
        for (const auto& call : host.ofCode(1003)) records.push_back(parseRecord(call.text));
        return records;
    }
    // An empty text becomes an empty array here, so callers can check the size without parsing
    // nothing.
    static Json::Value downList(MDLTaskLog& log) {
        const std::string text = log.getStrValue(31);
        return text.empty() ? Json::Value(Json::arrayValue) : parseRecord(text);
    }

    // Order matters: the manager takes the center's address and the holder the manager's.
    // Destruction runs in reverse, so the holder goes first, while everything it points to still
    // exists.
    MDLConfigCenter center;
    zvtest::RecordingHost host;
    MDLLogManager manager;
    std::shared_ptr<MDLTaskConfig> config;
    std::unique_ptr<MDLTaskLogHolder> holder{new MDLTaskLogHolder(&manager)};
};

// Follows the held sessions under a cap of 3: 1, 2 and 3 fit, starting 4 marks the running 3, its
// end leaves 1, 2 and 4, and starting 5 pushes out 4, which has ended by then.
TEST_F(MDLTaskLogTest, SessionsBeyondTheCapFoldNewestFirst) {
    options("{\"tmp_max_download_cnt\":3}");
    manager.start();
    holder->setTaskConfig(config);
    std::shared_ptr<MDLTaskLog> log = holder->getTaskLog();
    runSession(1, 100);
    runSession(2, 100);
    runSession(3, 100, 0, 0, false); // still running
    runSession(4, 100, 0, 0, false);
    // The newest was running: marked instead of dropped, so four are held.
    for (long long id : {1, 2, 3, 4}) EXPECT_NE(log->getDownloaderLog(id), nullptr) << id;
    EXPECT_EQ(log->workingNumber(), 2);
    holder->sessionEnd(3); // a marked session goes when it ends
    EXPECT_EQ(log->getDownloaderLog(3), nullptr);
    holder->sessionEnd(4);
    Json::Value list = downList(*log);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2]["range_req_id"].asInt64(), 4);
    // The index follows the order of starts, not the place in the list: session 4 was the fourth
    // to start, so it keeps 3 although it now stands at position 2.
    EXPECT_EQ(list[2]["index"].asUInt(), 3u);
    // Four sessions were started, but the one folded away is not part of the total.
    EXPECT_EQ(log->getTotalRangeCnt(), 3);

    // A fifth start drops the newest ended session.
    runSession(5, 100);
    EXPECT_EQ(log->getDownloaderLog(4), nullptr);
    EXPECT_NE(log->getDownloaderLog(5), nullptr);
}

// Tries the nearest values beyond both ends of the range. Twelve sessions are more than the
// fallback of 10, so the number still held shows which cap was applied.
TEST_F(MDLTaskLogTest, CapsOutsideOneTo999ReadAsTen) {
    for (const char* cap : {"{\"tmp_max_download_cnt\":0}", "{\"tmp_max_download_cnt\":1000}"}) {
        SCOPED_TRACE(cap);
        options(cap);
        MDLTaskLog log(&manager);
        log.setTaskConfig(config);
        for (long long id = 1; id <= 12; ++id) {
            log.sessionStart(id);
            // A session that ends with neither a type nor data is dropped for that reason alone,
            // which would hide the effect of the cap.
            log.getDownloaderLog(id)->type = 0;
            log.sessionEnd(id);
        }
        int held = 0;
        for (long long id = 1; id <= 12; ++id) held += log.getDownloaderLog(id) != nullptr;
        EXPECT_EQ(held, 10);
    }
}

// Five sessions shrink to three entries: 2 merges into 1, 3 vanishes, and 4 and 5 stay. Merging
// needs the same error code, so -7 does not join -5.
TEST_F(MDLTaskLogTest, FailedSessionsWithoutDataFoldIntoALikeError) {
    manager.start();
    holder->setTaskConfig(config);
    std::shared_ptr<MDLTaskLog> log = holder->getTaskLog();
    runSession(1, -1, -5);
    runSession(2, -1, -5); // like the first: folded into it
    runSession(3, -1, 0, -1); // never got a type: dropped
    runSession(4, -1, -7); // another error: stays
    runSession(5, 50);
    const Json::Value list = downList(*log);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["range_req_id"].asInt64(), 1);
    // Counts the repeats folded in and not the failure that opened the entry: two failures with -5
    // give 1.
    EXPECT_EQ(list[0]["err_count"].asInt(), 1);
    EXPECT_EQ(list[1]["err"].asInt(), -7);
    EXPECT_EQ(list[2]["down_pos"].asInt64(), 50);
    EXPECT_EQ(log->getTotalRangeCnt(), 3);
}

// A record needs two things, the log handed back and none of its sessions running, and the later
// of the two sends it. Here that is the end of the session; further down it is the hand-back.
TEST_F(MDLTaskLogTest, AGivenBackLogIsSentWhenItsLastSessionEnds) {
    manager.start();
    center.config(MDLConfigKey::cfg_ua_group_name, MDLValue("ua-group"));
    holder->setTaskConfig(config);
    std::shared_ptr<MDLTaskLog> log = holder->getTaskLog();
    EXPECT_EQ(log->serial.get(), 0);
    // Taken from the log id in the task configuration.
    EXPECT_EQ(log->bbl_id.get(), 4242u);
    runSession(7, 400, 0, 0, false);
    // The state keys used here are 17 for the URL and 26 for the bytes that came from the CDN.
    state(7, 17, MDLValue("http://cdn.example/v.mp4?cdn_type=2"));
    state(7, 26, MDLValue(400LL));
    log->end_t = getCurrentTime();
    log->nb_range_size = 0;
    log->quic_state = 2;
    log->updateStrValue(9, "crc");
    holder->giveBackLog(log);
    EXPECT_TRUE(host.ofCode(1003).empty()); // its session still runs

    holder->sessionEnd(7);
    const auto records = taskRecords();
    ASSERT_EQ(records.size(), 1u);
    const Json::Value& record = records[0];
    EXPECT_EQ(record["log_type"].asString(), "bb_task");
    EXPECT_EQ(record["sdk_version"].asString(), "2.0.0.18800-localbuild");
    EXPECT_EQ(record["bbl_id"].asUInt64(), 4242u);
    EXPECT_EQ(record["custom_ua"].asString(), "ua-group");
    EXPECT_EQ(record["checksum"].asString(), "crc");
    EXPECT_EQ(record["total_range_cnt"].asUInt(), 1u);
    EXPECT_EQ(record["cache_content_length"].asInt64(), -1); // figures nobody wrote are there too
    EXPECT_EQ(record["block_sid"].asInt(), -1);
    // Set to 0 above and still absent: this field is left out at that value, while other figures
    // are written even when they hold their unset -1.
    EXPECT_FALSE(record.isMember("nb_range_size"));
    EXPECT_FALSE(record.isMember("cache_error"));
    EXPECT_EQ(record["quic_state"].asInt(), 2);
    EXPECT_FALSE(record.isMember("st_cfg"));
    // The list is a string holding JSON inside the record, so it has to be parsed a second time.
    // The cost log below is nested in the same way.
    const Json::Value list = parseRecord(record["down_list"].asString());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["down_pos"].asInt64(), 400);
    // The test never sent an end time for this session, so the value was stamped when the session
    // ended.
    EXPECT_GT(list[0]["end_t"].asInt64(), 0);
    const Json::Value cost = parseRecord(record["cost_log"].asString());
    ASSERT_EQ(cost.size(), 1u);
    // Host and CDN type are not sent as states of their own; they come out of the session's URL
    // and its cdn_type parameter.
    EXPECT_EQ(cost[0]["host"].asString(), "cdn.example");
    EXPECT_EQ(cost[0]["cdn_type"].asInt(), 2);
    EXPECT_EQ(cost[0]["cdn_size"].asInt64(), 400);
    EXPECT_EQ(cost[0]["read_size"].asInt64(), 400);

    // A log given back with nothing running goes at once; the holder keeps counting.
    std::shared_ptr<MDLTaskLog> next = holder->getTaskLog();
    EXPECT_EQ(next->serial.get(), 1);
    next->end_t = 1;
    holder->giveBackLog(next);
    EXPECT_EQ(taskRecords().size(), 2u);
    // Passes if the call returns: an empty pointer holds no log to send.
    std::shared_ptr<MDLTaskLog> none;
    holder->giveBackLog(none);
}

// Sessions are merged by host and CDN type together, whatever their path. Sessions 1 and 2 share
// both and give 100 + 50 from the CDN and 100 + 60 read; session 4 has the same host but type 3,
// so it gets its own entry.
TEST_F(MDLTaskLogTest, CostEntriesAddUpPerHostAndType) {
    MDLTaskLog log(&manager);
    log.setTaskConfig(config);
    const struct {
        long long id;
        const char* url;
        // The CDN and read figures differ in the second row, so swapping the two sums would fail
        // the test.
        int64_t cdn;
        int64_t read;
    } sessions[] = {
        {1, "http://a.example/v?cdn_type=1", 100, 100},
        {2, "http://a.example/w?cdn_type=1", 50, 60},
        {3, "http://b.example/v", 0, 0}, // nothing moved: not reported
        {4, "http://a.example/v?cdn_type=3", 5, 5},
    };
    for (const auto& row : sessions) {
        log.sessionStart(row.id);
        std::shared_ptr<MDLDownloaderLog> session = log.getDownloaderLog(row.id);
        session->updateSessionState(17, MDLValue(row.url), config.get());
        session->type = 0;
        // With the offset at 0 the download position equals the number of bytes read.
        session->off = 0;
        session->down_pos = row.read;
        session->cdn_size = row.cdn;
        log.sessionEnd(row.id);
    }
    const Json::Value cost = parseRecord(log.getCostLog());
    ASSERT_EQ(cost.size(), 2u);
    EXPECT_EQ(cost[0]["cdn_size"].asInt64(), 150);
    EXPECT_EQ(cost[0]["read_size"].asInt64(), 160);
    EXPECT_EQ(cost[1]["cdn_type"].asInt(), 3);
    // Without sessions the result is empty text and not an empty JSON array, so a caller has to
    // check for it before parsing.
    MDLTaskLog empty(&manager);
    EXPECT_EQ(empty.getCostLog(), "");
}

// The option holds back the record of a kind 2 log that ended without sessions. The same empty log
// with kind 1 still gives one, so the option does not silence every empty log.
TEST_F(MDLTaskLogTest, APreloadRecordWithoutSessionsCanBeSuppressed) {
    options("{\"tmp_disable_preload_cache_log\":1}");
    manager.start();
    for (int kind : {2, 1}) {
        holder->setTaskConfig(config);
        std::shared_ptr<MDLTaskLog> log = holder->getTaskLog();
        log->kind = kind;
        log->end_t = 1;
        holder->giveBackLog(log);
    }
    EXPECT_EQ(host.ofCode(1003).size(), 1u); // only the one of kind 1
}

// A line reports the bytes gained since the line before it, and it needs a task configuration and
// a first byte. The positions move from 100 to 1100 and then to 1200, so the two lines carry 1000
// and 100 bytes.
TEST_F(MDLTaskLogTest, SpeedLinesOfRunningSessions) {
    manager.start();
    config->parseHeader("X-SpeedTest-TimeInternal: 500\r\n");
    config->srcType = 1;
    holder->setTaskConfig(config);
    std::shared_ptr<MDLTaskLog> log = holder->getTaskLog();
    // Buffer fill and capacity have distinct values, so their places at the end of the line can be
    // told apart.
    log->memBufFill = 64;
    log->memBufCapacity = 1024;
    holder->sessionStart(1);
    state(1, 28, MDLValue(0));
    state(1, 5, MDLValue(100LL));
    state(1, 6, MDLValue(9999LL));
    state(1, 16, MDLValue(1100LL));
    log->tryNotifySpeedInfo(-1, true); // no first byte yet
    EXPECT_TRUE(host.ofCode(700).empty());
    // Dating the first byte 1000 back gives the line an elapsed time of at least that without a
    // sleep. The exact figure depends on the clock, so the expected text below takes it from the
    // captured call.
    state(1, 14, MDLValue(static_cast<long long>(getCurrentTime() - 1000)));
    // The id -1 names no particular session and still reaches the running one, while the 2 passed
    // next matches none.
    log->tryNotifySpeedInfo(-1, true);
    log->tryNotifySpeedInfo(2, false); // another session: nothing
    auto lines = host.ofCode(700);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, 1000);
    EXPECT_GE(lines[0].first, 1000);
    const std::string elapsed = std::to_string(lines[0].first);
    // The third field is the byte count and the fourth the elapsed time. The last four are the
    // session's start and end offsets, from keys 5 and 6, and then the buffer's fill and capacity.
    EXPECT_EQ(lines[0].text, "1,fk,1000," + elapsed + ",-1,-1,http,100,9999,64,1024");

    // The end of the session gives a last line, due or not.
    state(1, 16, MDLValue(1200LL));
    holder->sessionEnd(1);
    lines = host.ofCode(700);
    ASSERT_EQ(lines.size(), 2u);
    // 1200 - 1100: measured from the position of the previous line, not from the session's offset
    // of 100.
    EXPECT_EQ(lines[1].second, 100);

    // Without configuration: no lines, source type -1, never kept.
    MDLTaskLog bare(&manager);
    bare.sessionStart(1);
    // Interval and first byte are filled in by hand, so that neither of them is the reason for the
    // silence expected below.
    bare.getDownloaderLog(1)->speedReportInterval = 10;
    bare.getDownloaderLog(1)->http_fp = 1;
    bare.tryNotifySpeedInfo(-1, false);
    EXPECT_EQ(host.ofCode(700).size(), 2u);
    EXPECT_EQ(bare.getSourceType(), -1);
    EXPECT_FALSE(bare.needCache());
}

// Each request for a log makes a new one current. New sessions go to the current log, while states
// and queries find their session by id.
TEST_F(MDLTaskLogTest, HolderQueriesAndStateRouting) {
    manager.start();
    // The holder has no log yet, so size and connection info come back as -1 and empty text.
    EXPECT_EQ(holder->fileSize(), -1);
    EXPECT_EQ(holder->generateLastConnInfo(), "");
    holder->setTaskConfig(config);
    std::shared_ptr<MDLTaskLog> older = holder->getTaskLog();
    holder->sessionStart(1);
    // From here on new sessions belong to this log; session 1 stays with the older one.
    std::shared_ptr<MDLTaskLog> newer = holder->getTaskLog();
    holder->sessionStart(2);
    EXPECT_NE(older->getDownloaderLog(1), nullptr);
    EXPECT_EQ(newer->getDownloaderLog(1), nullptr);
    EXPECT_NE(newer->getDownloaderLog(2), nullptr);

    state(2, 8, MDLValue(55LL));
    state(2, 16, MDLValue(321LL));
    state(9, 16, MDLValue(1LL)); // no task log holds it: ignored
    // Query key 0 reads the download position. An unknown key or session gives -1, and the string
    // variant gives null.
    EXPECT_EQ(holder->querySessionValueI(2, 0, nullptr), 321);
    EXPECT_EQ(holder->querySessionValueI(2, 1, nullptr), -1);
    EXPECT_EQ(holder->querySessionValueI(9, 0, nullptr), -1);
    EXPECT_EQ(holder->querySessionValueS(2, 0, nullptr), nullptr);
    const std::string start = std::to_string(newer->getDownloaderLog(2)->start_t.get());
    // The session's start time comes first, then the value sent under key 8. The figures never set
    // read -1, and nothing follows the last comma.
    EXPECT_EQ(holder->generateLastConnInfo(), start + ",55,-1,-1,");

    newer->cache_content_length = 800;
    EXPECT_EQ(holder->fileSize(), 800);
    // Once the length from the network is known it takes precedence over the cached 800.
    newer->net_content_length = 900;
    EXPECT_EQ(holder->fileSize(), 900);

    // Active video for plays read from the network.
    holder->setTaskConfig(config);
    manager.newDownload();
    EXPECT_EQ(manager.getDownloadCount("rk"), 3); // two session starts and this one

    // The holder's end releases what it still uses, with records.
    holder.reset();
    EXPECT_EQ(host.ofCode(1003).size(), 2u);
}

// Stopping a session that downloaded something sends one speed sample to the network manager,
// copies the engine's speeds into the log, obtains a CDN score from a speed record and asks for
// the order of the address list. Almost every state has its own value, so a mixed-up field shows.
TEST_F(MDLTaskLogTest, SessionStopFeedsTheNetworkManager) {
    RecordingNetWorkManager network;
    FakeSpeedEngine engine;
    network.engine = &engine;
    manager.setNetWorkManager(&network);
    center.config(MDLConfigKey::cfg_enable_speed_engine, MDLValue(1));
    center.config(MDLConfigKey::cfg_enable_sample_log, MDLValue(1));
    // Access types 3 and 4 are the pair the fake engine answers for; with others its speeds would
    // be 0.
    center.config(MDLConfigKey::cfg_net_access_type, MDLValue(3));
    center.config(MDLConfigKey::cfg_net_sub_type, MDLValue(4));
    manager.start();
    config->requestPriority = 2;
    holder->setTaskConfig(config);
    std::shared_ptr<MDLTaskLog> log = holder->getTaskLog();
    log->range_num = 1;
    holder->sessionStart(1);
    std::shared_ptr<MDLDownloaderLog> session = log->getDownloaderLog(1);
    // Replaces the real start time with a fixed one, so that the durations below are exact.
    session->start_t = 10000;
    state(1, 5, MDLValue(100LL));
    state(1, 16, MDLValue(1100LL));
    state(1, 4, MDLValue(12000LL));
    state(1, 1, MDLValue(206));
    state(1, 14, MDLValue(10500LL));
    state(1, 12, MDLValue(1));
    state(1, 28, MDLValue(0));
    state(1, 2, MDLValue(-3));
    state(1, 17, MDLValue("http://cdn.example/v.mp4?cdn_type=2"));
    state(1, 19, MDLValue("1.1.1.1,2.2.2.2"));
    state(1, 20, MDLValue("1.1.1.1"));
    // The same key is sent twice: the first address is kept as the first connected one, the second
    // becomes the final one.
    state(1, 20, MDLValue("2.2.2.2"));
    state(1, 55, MDLValue(10100LL));
    state(1, 56, MDLValue(11000LL));
    state(1, 57, MDLValue(200LL));
    state(1, 58, MDLValue(900LL));
    log->innerCostTime = 250000; // 250 ms

    holder->sessionStop(1);
    holder->sessionStop(1); // once
    ASSERT_EQ(network.samples.size(), 1u);
    const SpeedSampleItem& sample = network.samples[0];
    EXPECT_EQ(network.networks[0], 3);
    EXPECT_EQ(network.downloaders[0], 4);
    EXPECT_EQ(sample.startOffset, 100);
    EXPECT_EQ(sample.downPosition, 1100);
    EXPECT_EQ(sample.ratioStartPosition, 200);
    EXPECT_EQ(sample.ratioEndPosition, 900);
    EXPECT_EQ(sample.startTime, 10000);
    EXPECT_EQ(sample.stopTime, 12000); // the session's end time
    EXPECT_EQ(sample.ratioStartTime, 10100);
    EXPECT_EQ(sample.ratioEndTime, 11000);
    EXPECT_EQ(sample.innerCostMs, 250);
    EXPECT_EQ(sample.statusCode, 206);
    EXPECT_EQ(sample.firstByteTime, 10500);
    EXPECT_EQ(sample.host, "cdn.example");
    EXPECT_EQ(sample.taskId, "fk_0_0_9");
    EXPECT_EQ(sample.rawKey, "rk");
    EXPECT_EQ(sample.fileKey, "fk");
    EXPECT_EQ(sample.taskType, 2);
    EXPECT_EQ(sample.socketReuse, 1);
    EXPECT_EQ(sample.sessionId, 1);
    EXPECT_EQ(sample.traceId, "T");
    EXPECT_EQ(session->getStrValue(44), "{\"q\":1}");
    EXPECT_EQ(log->real_speed.get(), 1000);
    // Read with the fake engine's formula: 1001 is algorithm 0 with sample type 1, 2000 is
    // algorithm 1 with type 0, and 3001 is algorithm 2 with type 1. The ratio speeds are thus the
    // ones asked for with sample type 1.
    EXPECT_EQ(log->real_speed_ratio.get(), 1001);
    EXPECT_EQ(log->short_speed.get(), 2000);
    EXPECT_EQ(log->long_speed_ratio.get(), 3001);
    EXPECT_EQ(log->first_range_speed.get(), 1000);

    ASSERT_EQ(network.records.size(), 1u);
    const SpeedRecordItem& record = network.records[0];
    // 1100 - 100: the position less the offset the session began at.
    EXPECT_EQ(record.bytes, 1000);
    // 12000 - 10000 gives 2000 ms, and the inner cost, kept in microseconds, takes off 250000 /
    // 1000 = 250.
    EXPECT_EQ(record.durationMs, 2000 - 250);
    EXPECT_EQ(record.startTime, 10000);
    EXPECT_EQ(record.loaderType, 0);
    EXPECT_EQ(record.taskType, 2);
    EXPECT_TRUE(record.socketReused);
    EXPECT_EQ(record.firstConnectedIp, "1.1.1.1");
    EXPECT_EQ(record.finalConnectedIp, "2.2.2.2");
    EXPECT_EQ(record.errorCode, -3);
    EXPECT_EQ(record.url, "http://cdn.example/v.mp4?cdn_type=2");
    EXPECT_EQ(session->score.get(), 0.5);

    EXPECT_EQ(network.sortQueries, std::vector<std::string>{"1.1.1.1,2.2.2.2|http://cdn.example/v.mp4?cdn_type=2"});
    // The answer to the sort query is stored in the session, from where it reaches its entry in
    // the download list.
    const Json::Value down = session->downListObject();
    EXPECT_EQ(down["ip_list_first_diff"].asInt(), 2);
    EXPECT_EQ(down["probe_counts"].asInt(), 3);
    EXPECT_EQ(down["ip_list_sorted"].asString(), "b,a");
    EXPECT_EQ(down["ip_use_counts"].asString(), "1,1");

    // Nothing downloaded: the stop is stamped and nothing else happens.
    holder->sessionStart(2);
    holder->sessionStop(2);
    EXPECT_NE(log->getDownloaderLog(2)->stopTime.get(), 0);
    EXPECT_EQ(network.samples.size(), 1u);
    EXPECT_EQ(network.records.size(), 1u);
    // The fake manager and engine are locals of this test, while the holder is a fixture member
    // that would outlive them. It is released here, while both still exist.
    holder.reset();
}

// The snapshot is empty while no session exists and the requested end, 500, lies beyond the cached
// position. Moving that position to 800 is enough to get one without any session.
TEST_F(MDLTaskLogTest, SnapshotOfTheCurrentSession) {
    MDLTaskLog log(&manager);
    config->off = 10;
    config->endOff = 500;
    log.setTaskConfig(config);
    EXPECT_EQ(log.snapshot(), ""); // no session and the end is beyond the cached position

    log.cache_hit_off = 800;
    log.consum_size_cache = 30;
    log.consum_size_net = 12;
    log.cache_content_length = 5000;
    log.diskEnd = 300;
    log.sendOffset = 100;
    Json::Value json = parseRecord(log.snapshot());
    EXPECT_EQ(json["downloading"].asInt(), 0);
    EXPECT_EQ(json["cur_req_pos"].asUInt64(), 10u);
    EXPECT_EQ(json["cur_end_pos"].asUInt64(), 500u);
    // 30 bytes from the cache plus 12 from the network.
    EXPECT_EQ(json["reply_size"].asInt64(), 42);
    EXPECT_EQ(json["fs"].asInt64(), 5000);
    // The data on disk ends at 300 and 100 has been sent, which leaves 200.
    EXPECT_EQ(json["disk_buffer_len"].asInt64(), 200);
    EXPECT_FALSE(json.isMember("host"));

    log.sessionStart(5);
    std::shared_ptr<MDLDownloaderLog> session = log.getDownloaderLog(5);
    // 4000 bytes over at least 2000 ms make at most 2 bytes per ms. A slightly later clock reading
    // truncates that to 1, hence the range checked below.
    session->start_t = getCurrentTime() - 2000;
    session->updateSessionState(5, MDLValue(0LL), config.get());
    session->updateSessionState(16, MDLValue(4000LL), config.get());
    session->updateSessionState(17, MDLValue("http://cdn.example/v.mp4"), config.get());
    session->updateSessionState(18, MDLValue("http://edge.example/v.mp4"), config.get());
    session->updateSessionState(20, MDLValue("9.9.9.9"), config.get());
    session->updateSessionState(28, MDLValue(0), config.get());
    const std::string text = log.snapshot();
    EXPECT_NE(text.find('\n'), std::string::npos); // styled
    json = parseRecord(text);
    EXPECT_EQ(json["downloading"].asInt(), 1);
    EXPECT_EQ(json["host"].asString(), "cdn.example");
    EXPECT_EQ(json["cur_host"].asString(), "cdn.example");
    EXPECT_EQ(json["re_url"].asString(), "http://edge.example/v.mp4");
    EXPECT_EQ(json["cur_ip"].asString(), "9.9.9.9");
    // A comma follows each address, the last one included.
    EXPECT_EQ(json["last_ip_list"].asString(), "9.9.9.9,");
    EXPECT_EQ(json["down_pos"].asInt64(), 4000);
    EXPECT_GT(json["speed"].asInt64(), 0);
    EXPECT_LE(json["speed"].asInt64(), 2);
    // The URL has no cdn_type parameter, and that reads as 0.
    EXPECT_EQ(json["cdn_type"].asInt(), 0);
    EXPECT_EQ(json["last_req_offset"].asInt64(), 0);
    EXPECT_FALSE(json.isMember("desc"));
    log.sessionEnd(5);
    // The ended session is still held by the log but no longer counts as downloading.
    EXPECT_EQ(parseRecord(log.snapshot())["downloading"].asInt(), 0);
}

using MDLTaskLogConcurrency = MDLTaskLogTest;

// One thread runs sessions while another keeps asking for the play log, with the intervals set to
// 1 so that periodic work happens often. The final counts show that no record was lost or sent
// twice.
TEST_F(MDLTaskLogConcurrency, PlayLogAndSamplersWhileSessionsRun) {
    // Each task runs six sessions against a cap of 4, so sessions are also dropped while the
    // reader is active.
    options("{\"tmp_log_cache_size\":3,\"tmp_max_download_cnt\":4}");
    center.config(MDLConfigKey::cfg_log_timer_interval, MDLValue(1));
    center.config(MDLConfigKey::cfg_enable_sample_log, MDLValue(1));
    manager.start();
    manager.setGlobalSpeedInterval(1);
    config->parseHeader("X-SpeedTest-TimeInternal: 1\r\n");
    holder->setTaskConfig(config);

    std::atomic<bool> done{false};
    std::thread reader([&] {
        int rounds = 0;
        // Reads at least 50 times, even if the sessions are over before this thread gets going.
        while (!done.load() || rounds < 50) {
            char* text = manager.getPlayLog("T");
            // There may be nothing to report yet, which gives null. Otherwise the text is on the
            // heap and the caller frees it.
            if (text) {
                Json::Value json = parseRecord(text);
                EXPECT_TRUE(json.isMember("conc_count"));
                free(text);
            }
            ++rounds;
        }
    });
    for (int task = 0; task < 20; ++task) {
        std::shared_ptr<MDLTaskLog> log = holder->getTaskLog();
        // Ids do not overlap between tasks: task 0 uses 0 to 5, task 1 uses 10 to 15. A state
        // therefore cannot land in a session of another log.
        for (long long id = task * 10; id < task * 10 + 6; ++id) {
            holder->sessionStart(id);
            state(id, 28, MDLValue(0));
            state(id, 1, MDLValue(206));
            state(id, 5, MDLValue(0LL));
            state(id, 14, MDLValue(static_cast<long long>(getCurrentTime() - 5)));
            for (long long pos = 100; pos <= 500; pos += 100) {
                state(id, 16, MDLValue(pos));
                log->memBufFill = static_cast<int32_t>(pos);
                log->tryNotifySpeedInfo(-1, true);
            }
            holder->sessionStop(id);
            holder->sessionEnd(id);
        }
        log->end_t = getCurrentTime();
        // No session is running any more, so the record goes out with this call and the count of
        // 20 needs no waiting.
        holder->giveBackLog(log);
    }
    done = true;
    // The lambda refers to locals of this test, so the thread has to finish before they go.
    reader.join();
    EXPECT_EQ(host.ofCode(1003).size(), 20u);
    // 20 tasks with 6 stopped sessions each, and one sample line per session.
    EXPECT_EQ(host.ofCode(6).size(), 120u);
    EXPECT_EQ(manager.keptTaskLogCountForTesting(), 1u); // one trace id and source type
}

} // namespace
