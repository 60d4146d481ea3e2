/*
 * Checks the manager that hands out logs, takes them back and turns them into host notifications
 * and play logs. A log is active from getLog until releaseLog; the flag of releaseLog decides
 * whether it is reported, and finished task logs of plays may be kept for later play logs. The
 * fixture ties one manager to a configuration and a recording host, and tests read results from
 * the host's calls or from counters. The tests with samplers wait for reports from a timer queue,
 * so they count reports instead of relying on exact times.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include "loader/core/MDLComponents.h"
#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLDownloaderLog.h"
#include "loader/core/MDLInterfaceLog.h"
#include "loader/core/MDLLogManager.h"
#include "loader/core/MDLTaskConfig.h"
#include "loader/core/MDLTaskLog.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "tests/loader/LoaderTestUtil.h"
#include "tests/loader/RecordingHost.h"

namespace {

using namespace com::xq::zvm::mdlv2;
using zvtest::parseRecord;

// Stands in for the task factory. Only getWorkingTaskNum matters: it notes its arguments as
// "kind/key" and answers 4, a number the play log has to carry on.
class CountingTaskFactory : public IMDLTaskFactory {
public:
    void open(bool) override {}
    void close() override {}
    MDLTimedEventQueue* getEventQueue() override { return nullptr; }
    void resumeTask(const char*, long long) override {}
    int getTaskCacheSize() override { return 0; }
    int getWorkingTaskNum(int kind, const std::string& key) override {
        asked.push_back(std::to_string(kind) + "/" + key);
        return 4;
    }
    void setTaskEventListener(MDLTaskEventListener*) override {}
    MDLTask* obtainTask(const std::string&, std::shared_ptr<MDLTaskConfig>, std::shared_ptr<MDLStrategyConfig>,
                        int) override {
        return nullptr;
    }
    void givebackTask(MDLTask*) override {}
    void startListen(MDLListener*) override {}
    void stopListen(MDLListener*) override {}
    int getDownloadState(int) override { return 0; }
    std::vector<std::string> asked;
};

// Knows the trace id T alone, so a preload text in a play log proves that the right id was passed
// on.
class FixedPreloadSource : public IMDLPreloadLogSource {
public:
    std::string getPreloadLog(const std::string& traceId) override { return traceId == "T" ? "{\"start\":1}" : ""; }
};

class MDLLogManagerTest : public ::testing::Test {
protected:
    // The manager gets a pointer to the configuration, and the host is hooked in before a test can
    // start it.
    MDLLogManagerTest() : manager(&center) { host.install(manager); }

    void options(const char* json) { center.config(MDLConfigKey::cfg_temporary_options, MDLValue(json)); }

    // A task log of the manager with a configuration.
    std::shared_ptr<MDLTaskLog> taskLog(const std::string& traceId, int sourceType, int priority = 1,
                                        const std::string& fileKey = "fk") {
        // The configuration is attached after getLog. Its trace id, source type and priority later
        // decide whether the log is kept and in which play log it appears.
        auto config = std::make_shared<MDLTaskConfig>();
        config->traceId = traceId;
        config->srcType = sourceType;
        config->requestPriority = priority;
        config->fileKey = fileKey;
        auto log = std::static_pointer_cast<MDLTaskLog>(manager.getLog(kMDLLogTypeTask));
        log->setTaskConfig(config);
        return log;
    }
    // A task log whose snapshot shows: a running session.
    std::shared_ptr<MDLTaskLog> playingLog(const std::string& traceId, int sourceType, const std::string& fileKey) {
        auto log = taskLog(traceId, sourceType, 1, fileKey);
        log->sessionStart(1);
        return log;
    }
    Json::Value playLog(const std::string& traceId) {
        // The manager returns a C string that the caller owns and frees with free(), not delete[].
        // Null, for no play log, becomes a null JSON value here.
        char* text = manager.getPlayLog(traceId);
        if (!text) return Json::Value();
        Json::Value json = parseRecord(text);
        free(text);
        return json;
    }

    // Members are destroyed in reverse order, so the manager goes first, while the configuration
    // and the host it was tied to still exist. Keep the manager last.
    MDLConfigCenter center;
    zvtest::RecordingHost host;
    MDLLogManager manager;
};
using MDLLogManagerConcurrency = MDLLogManagerTest;

TEST_F(MDLLogManagerTest, StartMakesWhatTheConfigurationAsksFor) {
    // Before start there is no CDN log, an interval is refused, and -1 stands for a count that is
    // not available.
    EXPECT_EQ(manager.getDownloadCount("v"), -1);
    manager.setGlobalSpeedInterval(1000); // refused before start
    EXPECT_EQ(manager.globalSamplerCountForTesting(), 0u);
    EXPECT_EQ(manager.getCDNLog(), nullptr);

    manager.start();
    EXPECT_TRUE(manager.isStarted());
    EXPECT_FALSE(manager.hasMultiDimSamplerForTesting());
    EXPECT_FALSE(manager.hasSampleLogForTesting());
    EXPECT_NE(manager.getCDNLog(), nullptr);
    // Starting alone does not make the count available. It takes an active vid, and the next
    // download is then counted for it.
    EXPECT_EQ(manager.getDownloadCount("v"), -1);
    manager.updateActiveVid("v");
    manager.newDownload();
    EXPECT_EQ(manager.getDownloadCount("v"), 1);

    manager.setGlobalSpeedInterval(1000);
    // A repeated interval reuses its sampler, and zero or a negative one is ignored, so four calls
    // leave one sampler. 5000 is a new interval and adds the second.
    manager.setGlobalSpeedInterval(1000);
    manager.setGlobalSpeedInterval(0);
    manager.setGlobalSpeedInterval(-5);
    EXPECT_EQ(manager.globalSamplerCountForTesting(), 1u);
    manager.setGlobalSpeedInterval(5000);
    EXPECT_EQ(manager.globalSamplerCountForTesting(), 2u);

    // A later start adds what is now asked for and keeps what exists.
    MDLCDNLog* cdn = manager.getCDNLog();
    center.config(MDLConfigKey::cfg_log_timer_interval, MDLValue(1000));
    center.config(MDLConfigKey::cfg_enable_sample_log, MDLValue(1));
    manager.start();
    EXPECT_TRUE(manager.hasMultiDimSamplerForTesting());
    EXPECT_TRUE(manager.hasSampleLogForTesting());
    // The same address shows that a second start keeps the CDN log, so a pointer obtained earlier
    // stays usable.
    EXPECT_EQ(manager.getCDNLog(), cdn);
    EXPECT_EQ(manager.globalSamplerCountForTesting(), 2u);
}

TEST_F(MDLLogManagerTest, InterfaceRecordsAndTheirSwitches) {
    manager.start();
    // The notification code is 1000 plus the log type, and each type has its own switch in the
    // temporary options.
    const struct {
        int type;
        int code;
        const char* logType;
        const char* offSwitch;
    } rows[] = {
        {0, 1000, "bb_proxy", "{\"tmp_en_proxy_log\":0}"},
        {1, 1001, "bb_protocol", "{\"tmp_en_proto_log\":0}"},
        {2, 1002, "bb_preload", "{\"tmp_en_preload_log\":0}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.logType);
        std::shared_ptr<MDLLogBase> log = manager.getLog(row.type);
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(log->getType(), row.type);
        log->updateStrValue(1, "T");
        // Releasing with true sends the record, and exactly one call has to arrive for it.
        manager.releaseLog(log, true);
        auto calls = host.take();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].code, row.code);
        EXPECT_EQ(calls[0].first, 0);
        EXPECT_EQ(calls[0].second, 0);
        const Json::Value record = parseRecord(calls[0].text);
        EXPECT_EQ(record["log_type"].asString(), row.logType);
        EXPECT_EQ(record["common"]["trace_id"].asString(), "T");
        EXPECT_EQ(calls[0].text.find('\n'), calls[0].text.size() - 1); // compact, one line feed

        // Two ways to stay silent are tried before the host is looked at once: releasing with
        // false, and releasing with true while the switch is off.
        manager.releaseLog(manager.getLog(row.type), false);
        options(row.offSwitch);
        manager.releaseLog(manager.getLog(row.type), true);
        EXPECT_TRUE(host.take().empty());
        // The switches go back on, since the next row uses the same manager and expects its record
        // to arrive.
        options("{\"tmp_en_proxy_log\":1,\"tmp_en_proto_log\":1,\"tmp_en_preload_log\":1}");
    }
    // A type the manager does not know gives null, and releasing or flushing null is tolerated.
    EXPECT_EQ(manager.getLog(5), nullptr);
    EXPECT_EQ(manager.getLog(-1), nullptr);
    manager.releaseLog(nullptr, true);
    manager.flush(nullptr, 3);

    // Without a notify function everything is dropped quietly.
    MDLLogManager silent(&center);
    silent.start();
    silent.releaseLog(silent.getLog(kMDLLogTypeProtocol), true);
    silent.onNotifyInfo(6, 0, 0, "x");
    EXPECT_TRUE(host.take().empty());
}

TEST_F(MDLLogManagerTest, KeptTaskLogsOfPlays) {
    // The option sets how many finished task logs are kept; two is small enough to reach with
    // three releases.
    options("{\"tmp_log_cache_size\":2}");
    manager.start();
    auto first = taskLog("T", 0);
    auto second = taskLog("T", 0);
    auto audio = taskLog("T", 1);
    auto preload = taskLog("T", 0, 2);
    auto bare = std::static_pointer_cast<MDLTaskLog>(manager.getLog(kMDLLogTypeTask));
    // A log counts as active from getLog on, so the one without a configuration is included.
    EXPECT_EQ(manager.activeTaskLogCountForTesting(), 5u);

    // Keeping does not depend on the report flag: the log is released unreported and still kept.
    manager.releaseLog(first, false);
    manager.releaseLog(second, false); // same trace id and source type: replaces the first
    EXPECT_EQ(manager.keptTaskLogCountForTesting(), 1u);
    manager.releaseLog(audio, false); // another source type: both stay
    EXPECT_EQ(manager.keptTaskLogCountForTesting(), 2u);
    // The preload log has the trace id and source type of a kept play, but its priority of 2
    // excludes it, so it must not replace that play either.
    manager.releaseLog(preload, false); // not a play
    manager.releaseLog(bare, false);    // no configuration
    EXPECT_EQ(manager.keptTaskLogCountForTesting(), 2u);
    EXPECT_EQ(manager.activeTaskLogCountForTesting(), 0u);
    // Only the test's own pointer is left, which shows that the replaced log was let go and not
    // merely left uncounted.
    EXPECT_EQ(first.use_count(), 1); // the manager let go of it

    auto third = taskLog("U", 0);
    // Kept are second and audio, in that order. The third makes three against a cap of two, so
    // second is dropped and audio stays.
    manager.releaseLog(third, false); // over the cap: the oldest goes
    EXPECT_EQ(manager.keptTaskLogCountForTesting(), 2u);
    EXPECT_EQ(second.use_count(), 1);
    EXPECT_GT(audio.use_count(), 1);
}

TEST_F(MDLLogManagerTest, WithoutAKeepCapNothingIsKept) {
    manager.start();
    auto log = playingLog("T", 0, "video");
    // Without the cache option the cap keeps nothing, so a finished play vanishes from the play
    // log even though it was reported.
    manager.releaseLog(log, true);
    EXPECT_EQ(manager.keptTaskLogCountForTesting(), 0u);
    EXPECT_FALSE(playLog("T").isMember("video"));
}

TEST_F(MDLLogManagerTest, PlayLogFromActiveThenKeptLogs) {
    CountingTaskFactory factory;
    FixedPreloadSource preloads;
    manager.setTaskFactory(&factory);
    manager.setPreloadLogSource(&preloads);
    options("{\"tmp_log_cache_size\":5}");
    manager.start();

    // Two finished logs and two active ones share the trace id T, one of each source type. The
    // play log is put together per source type, so video and audio can come from different groups.
    auto keptVideo = playingLog("T", 0, "kept-video");
    auto keptAudio = playingLog("T", 1, "kept-audio");
    manager.releaseLog(keptVideo, true);
    manager.releaseLog(keptAudio, true);
    auto activeVideo = playingLog("T", 0, "active-video");
    // This log is active but has nothing to show. It must not hide the kept audio log, which is
    // why an empty snapshot does not end the search.
    auto idle = taskLog("T", 1, 1, "idle-audio"); // no session, open end: shows nothing
    manager.getFeatureLog("T")->setIntValue(5, 2);
    manager.updateExtraInfo("T", "extra");

    Json::Value json = playLog("T");
    EXPECT_EQ(json["video"]["file_key"].asString(), "active-video");
    EXPECT_EQ(json["audio"]["file_key"].asString(), "kept-audio"); // the active one's snapshot was empty
    EXPECT_EQ(json["video"]["downloading"].asInt(), 1);
    EXPECT_EQ(json["conc_count"].asInt(), 4);
    // One entry means the factory was asked once for the play log; the text is kind -1, a slash
    // and the key.
    EXPECT_EQ(factory.asked, std::vector<std::string>{"-1/"});
    // The preload information is embedded as text and not as a nested object, unlike the features
    // below it.
    EXPECT_EQ(json["mdl_preload_info"].asString(), "{\"start\":1}");
    EXPECT_EQ(json["mdl_features"]["mdl_quic_state"].asInt(), 2);
    EXPECT_EQ(json["extra_info"].asString(), "extra");

    // The later of two active logs of one source type counts.
    auto laterVideo = playingLog("T", 0, "later-video");
    EXPECT_EQ(playLog("T")["video"]["file_key"].asString(), "later-video");

    // A trace id nothing matches gives only the task count; an empty one nothing.
    json = playLog("nobody");
    // Comparing the whole list of names also rules out leftovers from T.
    EXPECT_EQ(json.getMemberNames(), std::vector<std::string>{"conc_count"});
    EXPECT_EQ(manager.getPlayLog(""), nullptr);
    for (auto& log : {activeVideo, idle, laterVideo}) manager.releaseLog(log, false);
}

TEST_F(MDLLogManagerTest, FeatureLogsAndExtraInfosKeepFive) {
    EXPECT_EQ(manager.getFeatureLog(""), nullptr);
    EXPECT_EQ(manager.getFeatureLog(nullptr), nullptr);
    // The test holds on to this pointer, so the address cannot be reused and a later inequality
    // really means a new log.
    std::shared_ptr<MDLFeatureLog> first = manager.getFeatureLog("k0");
    EXPECT_EQ(manager.getFeatureLog("k0"), first);
    // k0 to k4 fill the five places, and k5 as the sixth key pushes k0 out. Asking for k0 again
    // then makes a new log.
    for (int i = 1; i <= 5; ++i) manager.getFeatureLog(("k" + std::to_string(i)).c_str());
    EXPECT_NE(manager.getFeatureLog("k0"), first); // dropped by the sixth, made again
    EXPECT_NE(manager.getFeatureLog("k5"), nullptr);

    // t0 to t4 fill the store. Writing t0 again makes t1 the oldest entry, so t5 displaces t1 and
    // the new value of t0 survives.
    for (int i = 0; i < 5; ++i) manager.updateExtraInfo("t" + std::to_string(i), "v" + std::to_string(i));
    manager.updateExtraInfo("t0", "new"); // moves to the front
    manager.updateExtraInfo("t5", "v5");  // drops the oldest, t1
    manager.updateExtraInfo("", "x");
    manager.updateExtraInfo("t2", "");
    // Feature logs and extra information are accepted before start; the play logs are asked for
    // after it.
    manager.start();
    EXPECT_EQ(playLog("t0")["extra_info"].asString(), "new");
    EXPECT_FALSE(playLog("t1").isMember("extra_info"));
    EXPECT_EQ(playLog("t2")["extra_info"].asString(), "v2");
}

TEST_F(MDLLogManagerTest, DownloadEndFansOutToTheRecords) {
    center.config(MDLConfigKey::cfg_enable_sample_log, MDLValue(1));
    manager.start();
    // Type 0 with status 200 is a download that earns a CDN record at its end. With the sample log
    // on, one flush gives two calls, code 6 first and then 1004.
    auto log = std::static_pointer_cast<MDLDownloaderLog>(manager.getLog(kMDLLogTypeDownloader));
    log->type = 0;
    log->status_code = 200;
    log->off = 0;
    log->down_pos = 10;
    log->flush();
    auto calls = host.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].code, 6);
    EXPECT_EQ(calls[1].code, 1004);

    // The sample log is asked for its switch at the moment of the end.
    auto another = manager.getLog(kMDLLogTypeDownloader);
    std::static_pointer_cast<MDLDownloaderLog>(another)->type = 0;
    std::static_pointer_cast<MDLDownloaderLog>(another)->status_code = 200;
    // The manager is not started again here, so the sample log made at the first start still
    // exists and only its switch has changed.
    center.config(MDLConfigKey::cfg_enable_sample_log, MDLValue(0));
    manager.releaseLog(another, true);
    calls = host.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, 6);
    // This log was flushed above, and releasing it with false must not send its records a second
    // time.
    manager.releaseLog(log, false);
    EXPECT_TRUE(host.take().empty());
}

TEST_F(MDLLogManagerConcurrency, ADownloaderLogReleasedEarlyLeavesTheSamplers) {
    // Both samplers run every 20: one reports the streams singly under code 702, the other totals
    // under 703.
    center.config(MDLConfigKey::cfg_log_timer_interval, MDLValue(20));
    manager.start();
    manager.setGlobalSpeedInterval(20);
    std::shared_ptr<MDLLogBase> early = manager.getLog(kMDLLogTypeDownloader);
    std::shared_ptr<MDLLogBase> running = manager.getLog(kMDLLogTypeDownloader);
    early->updateStrValue(4, "early");
    running->updateStrValue(4, "running");
    // Type and status are those of a download that would give a CDN record, so the missing code 6
    // further down comes from the early release and not from unfit values.
    std::static_pointer_cast<MDLDownloaderLog>(early)->type = 0;
    std::static_pointer_cast<MDLDownloaderLog>(early)->status_code = 200;
    std::static_pointer_cast<MDLDownloaderLog>(running)->type = 0;
    // Released without its end, then gone: the samplers must not read it again.
    manager.releaseLog(early, false);
    // Dropping the test's pointer leaves nothing but the manager's side to keep the log alive,
    // which makes a sampler that still refers to it matter.
    early.reset();
    const size_t before = host.ofCode(702).size();
    const size_t globalBefore = host.ofCode(703).size();
    // Two more reports are awaited because one may already have been under way at the release and
    // still show both logs. The second is bound to have begun afterwards.
    ASSERT_TRUE(host.waitFor(702, before + 2));
    const auto reports = host.ofCode(702);
    const Json::Value last = parseRecord(reports.back().text)["data"];
    // One entry named "running" shows that the early log is gone and that the other is still
    // sampled.
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0]["stream_id"].asString(), "running");
    EXPECT_TRUE(host.ofCode(6).empty()); // no CDN record for a log released early
    ASSERT_TRUE(host.waitFor(703, globalBefore + 2));
    EXPECT_EQ(parseRecord(host.ofCode(703).back().text)["data"]["taskNum"].asInt64(), 1);
    manager.releaseLog(running, false);
}

TEST_F(MDLLogManagerConcurrency, GlobalSamplersOfTwoIntervalsEachCountEveryDownload) {
    manager.start();
    manager.setGlobalSpeedInterval(15);
    manager.setGlobalSpeedInterval(40);
    auto log = std::static_pointer_cast<MDLDownloaderLog>(manager.getLog(kMDLLogTypeDownloader));
    // The download starts at offset 0 and stands at 500, so 500 bytes have to be counted before it
    // moves on.
    log->off = 0;
    log->down_pos = 500;
    // Reports of one interval, as (taskNum, size) pairs.
    const auto reports = [this](int interval) {
        std::vector<std::pair<int64_t, int64_t>> found;
        for (const auto& call : host.ofCode(703)) {
            const Json::Value data = parseRecord(call.text)["data"];
            if (data["interval"].asInt() == interval) {
                found.emplace_back(data["taskNum"].asInt64(), data["size"].asInt64());
            }
        }
        return found;
    };
    // Waits until an interval has any report, or one with no tasks left when ended is set. Asking
    // for one more call each round makes the wait end with false when no further report arrives,
    // instead of looping for good.
    const auto until = [&](int interval, bool ended) {
        for (size_t n = 1;; ++n) {
            if (!host.waitFor(703, n)) return false;
            for (const auto& report : reports(interval)) {
                if (!ended || report.first == 0) return true;
            }
        }
    };
    // Both samplers must have seen the running download before it ends; otherwise the split over
    // several reports would go untested.
    ASSERT_TRUE(until(15, false));
    ASSERT_TRUE(until(40, false));
    {
        // No report while the download moves on and ends.
        zvtest::QueueGate gate(*manager.samplerQueueForTesting());
        // Spinning until the clock changes gives the last bytes and the end a later time than the
        // moment the queue was held.
        const int64_t now = getCurrentTime();
        while (getCurrentTime() == now) std::this_thread::yield();
        // The last 300 bytes arrive just before the end, with no report in between, so they have
        // to be picked up from the ended download.
        log->down_pos = 800;
        manager.releaseLog(log, true);
    }
    ASSERT_TRUE(until(15, true));
    ASSERT_TRUE(until(40, true));
    for (int interval : {15, 40}) {
        // The sizes are increments, so one interval's reports add up to the full download, for
        // instance 500 and then 300. If the two samplers shared one counted position, each would
        // find only part of the 800.
        int64_t bytes = 0;
        for (const auto& report : reports(interval)) bytes += report.second;
        EXPECT_EQ(bytes, 800) << interval;
        // The last report counts no task and the first counts one: the end is reported, and no
        // empty report precedes the download.
        EXPECT_EQ(reports(interval).back().first, 0) << interval;
        EXPECT_EQ(reports(interval).front().first, 1) << interval;
    }
}

} // namespace
