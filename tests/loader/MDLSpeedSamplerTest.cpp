/*
 * Runs the two speed samplers on a real timed event queue and checks the records that reach a
 * recording host: code 703 from the global sampler, 702 from the multi-dimension one. Each test
 * fills downloader logs by hand, passes their addresses to downStart, waits until a given number
 * of reports has arrived and reads them back by index. Where the order of events matters, a
 * QueueGate holds the queue while the logs and the tracked set change. Logs declared after a
 * sampler are destroyed before it, so those tests finish with downEnd or clear.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "loader/core/MDLComponents.h"
#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLDownloaderLog.h"
#include "loader/core/MDLLogManager.h"
#include "loader/core/MDLSpeedSampler.h"
#include "loader/core/MDLTaskLog.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "tests/loader/LoaderTestUtil.h"
#include "tests/loader/RecordingHost.h"

namespace {

using namespace com::xq::zvm::mdlv2;
using zvtest::parseRecord;
using zvtest::QueueGate;

// The samplers' timers run on a real queue; intervals are short and tests
// wait for reports to arrive, never for time to pass.
class SamplerTest : public ::testing::Test {
protected:
    SamplerTest() { host.install(notifyer); }

    static void waitForClockTick() {
        // Spins until the clock shows another value, so that the time between two samples cannot
        // come out as zero.
        const int64_t now = getCurrentTime();
        while (getCurrentTime() == now) std::this_thread::yield();
    }
    // A record that has not arrived reads as a null value, whose numbers are all 0. Call waitFor
    // first, or a missing report looks like one with taskNum 0.
    Json::Value report(int code, size_t n) {
        const auto calls = host.ofCode(code);
        return calls.size() > n ? parseRecord(calls[n].text) : Json::Value();
    }

    // Members are destroyed in reverse order: the queue goes first, while the notifyer and the
    // host that its timers report to still exist.
    zvtest::RecordingHost host;
    com::xq::yqbkit::MDLNotifyer notifyer;
    MDLTimedEventQueue queue;
};
using MDLGlobalSpeedSamplerConcurrency = SamplerTest;
using MDLMultiDimSpeedSamplerConcurrency = SamplerTest;

TEST_F(MDLGlobalSpeedSamplerConcurrency, ReportsWhileDownloadsRunThenDisarms) {
    MDLGlobalSpeedSampler sampler(30, &queue, &notifyer);
    MDLDownloaderLog log;
    log.off = 1000;
    // The size counts from off, not from zero: 1049576 - 1000 = 1048576.
    log.down_pos = 1000 + 1048576;
    sampler.downStart(&log);
    sampler.downStart(&log); // tracked once
    ASSERT_TRUE(host.waitFor(703, 1));
    const Json::Value first = report(703, 0)["data"];
    EXPECT_EQ(first["size"].asInt64(), 1048576);
    EXPECT_EQ(first["taskNum"].asInt64(), 1);
    EXPECT_EQ(first["interval"].asInt(), 30);
    EXPECT_GT(first["costTime"].asInt64(), 0);

    // With the timer held, the download moves 10 more bytes and ends.
    {
        QueueGate gate(queue);
        waitForClockTick();
        log.down_pos = log.down_pos.get() + 10;
        sampler.downEnd(&log);
        sampler.downEnd(&log); // no longer tracked: nothing
    }
    // The next report finds no download; none follows it.
    const auto taskNum = [this](size_t i) { return report(703, i)["data"]["taskNum"].asInt64(); };
    // Report 0 is checked above. Others with taskNum 1 may have been sent before the gate closed,
    // so the loop searches for the final one instead of assuming its index.
    size_t last = 1;
    for (;; ++last) {
        ASSERT_TRUE(host.waitFor(703, last + 1));
        if (taskNum(last) == 0) break;
    }
    int64_t bytes = 0;
    // The sum does not depend on how many reports came in between: those carry 0 bytes and the 10
    // arrive once. Counting the second downEnd as well would give 20.
    for (size_t i = 1; i <= last; ++i) bytes += report(703, i)["data"]["size"].asInt64();
    EXPECT_EQ(bytes, 10);
    EXPECT_EQ(queue.pendingCountForTesting(), 0u);
    EXPECT_EQ(host.ofCode(703).size(), last + 1);
    EXPECT_NE(host.ofCode(703)[0].text.find('\n'), std::string::npos); // styled
}

TEST_F(MDLGlobalSpeedSamplerConcurrency, ADownloadStartingWhileAReportIsPendingKeepsItReporting) {
    MDLGlobalSpeedSampler sampler(40, &queue, &notifyer);
    MDLDownloaderLog first, second;
    first.off = 0;
    second.off = 0;
    first.down_pos = 100;
    second.down_pos = 0;
    {
        QueueGate gate(queue);
        sampler.downStart(&first);
        waitForClockTick();
        sampler.downEnd(&first); // the list is empty, the timer still pending
        sampler.downStart(&second);
    }
    // Reports go on for as long as the second download runs.
    ASSERT_TRUE(host.waitFor(703, 3));
    // The third report needs the timer to have been armed again twice, although the list was empty
    // for a moment.
    for (size_t i = 0; i < 3; ++i) {
        const Json::Value data = report(703, i)["data"];
        EXPECT_EQ(data["taskNum"].asInt64(), 1) << i;
        EXPECT_GT(data["costTime"].asInt64(), 0) << i;
    }
    // The first download's 100 bytes are still reported after its end, while taskNum counts the
    // second alone.
    EXPECT_EQ(report(703, 0)["data"]["size"].asInt64(), 100);
    sampler.downEnd(&second);
}

TEST_F(MDLGlobalSpeedSamplerConcurrency, DestructionWaitsForAReportInFlight) {
    for (int round = 0; round < 20; ++round) {
        MDLDownloaderLog log;
        log.off = 0;
        log.down_pos = 1;
        auto sampler = std::make_unique<MDLGlobalSpeedSampler>(1, &queue, &notifyer);
        sampler->downStart(&log);
        // Even rounds destroy the sampler at once, odd ones after a report. The host counts across
        // rounds, so round 1 waits for 1 report, round 3 for 2 and round 19 for 10.
        if (round % 2) host.waitFor(703, static_cast<size_t>(round / 2 + 1));
        // The log is still alive here, as a report in flight may be reading it.
        sampler.reset();
    }
    EXPECT_EQ(queue.pendingCountForTesting(), 0u);
}

class FakeInstance : public IMDLDownloadInstance {
public:
    explicit FakeInstance(const char* answer) : mAnswer(answer) {}
    // Each call gives out a new strdup copy that the receiver has to free; a null answer is passed
    // on as null.
    char* getDownloadInfo() override { return mAnswer ? strdup(mAnswer) : nullptr; }

private:
    const char* mAnswer;
};

TEST_F(MDLMultiDimSpeedSamplerConcurrency, ReportsRunningDownloads) {
    MDLMultiDimSpeedSampler sampler(30, &queue, &notifyer);
    MDLTaskLog father(nullptr);
    father.memBufFill = 300;
    father.memBufCapacity = 1024;

    MDLDownloaderLog plain, pcdn, silentPcdn, brokenPcdn, keyless;
    plain.type = 0;
    plain.off = 10;
    plain.end_off = 99;
    plain.updateStrValue(4, "plain");
    // Only "cdn.example" of this is expected as host, without scheme, port, path or query.
    plain.updateStrValue(13, "https://cdn.example:8443/v.mp4?sig=1");
    plain.setFatherLog(&father);
    FakeInstance good("{\"downinfo\":[{\"peer\":2}]}"), empty(nullptr), broken("{not json");
    pcdn.type = 1;
    pcdn.updateStrValue(4, "pcdn");
    pcdn.setDownloadInstPtr(reinterpret_cast<intptr_t>(&good));
    silentPcdn.type = 1;
    silentPcdn.updateStrValue(4, "silent");
    silentPcdn.setDownloadInstPtr(reinterpret_cast<intptr_t>(&empty));
    brokenPcdn.type = 2;
    brokenPcdn.updateStrValue(4, "broken");
    brokenPcdn.setDownloadInstPtr(reinterpret_cast<intptr_t>(&broken));
    keyless.type = 0;

    for (MDLDownloaderLog* log : {&keyless, &plain, &silentPcdn, &brokenPcdn, &pcdn}) sampler.downStart(log);
    ASSERT_TRUE(host.waitFor(702, 1));
    const Json::Value data = report(702, 0)["data"];
    // Five downloads run but two are shown: one has no stream id, one instance answers null and
    // one answers text that is not JSON. The two keep the order in which they started.
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0]["stream_id"].asString(), "plain");
    const Json::Value& info = data[0]["downinfo"][0];
    EXPECT_EQ(info["trackType"].asInt(), 0); // -1 is reported as 0
    EXPECT_EQ(info["loadType"].asString(), "cdn");
    EXPECT_EQ(info["protocol"].asString(), "http");
    EXPECT_EQ(info["s_off"].asInt64(), 10);
    EXPECT_EQ(info["e_off"].asInt64(), 99);
    EXPECT_EQ(info["cbs"].asInt(), 300);
    EXPECT_EQ(info["fbs"].asInt(), 1024);
    EXPECT_EQ(info["host"].asString(), "cdn.example");
    EXPECT_EQ(data[1]["stream_id"].asString(), "pcdn");
    EXPECT_EQ(data[1]["downinfo"][0]["peer"].asInt(), 2);

    for (MDLDownloaderLog* log : {&keyless, &plain, &silentPcdn, &brokenPcdn, &pcdn}) sampler.downEnd(log);
    plain.setFatherLog(nullptr);
    // A sampler tracking only downloads with nothing to show sends nothing.
    sampler.downStart(&silentPcdn);
    EXPECT_EQ(sampler.getLog(), "");
    // silentPcdn is still tracked and is destroyed before the sampler, so it has to be dropped
    // here.
    sampler.clear();
}

} // namespace
