/*
 * Feeds a download log through numbered state keys and numbered strings, then reads back its
 * fields, its JSON object or a finished record. The CDN and the sample record are both built from
 * such a log and handed to a notifyer, where a recording host captures them for the checks. For a
 * CDN record to be sent, downStart() has to come before downEnd(); the sample record needs no
 * start. The tests also write log fields directly to reach a state in fewer steps. The last test
 * covers a separate counter of downloads per active video.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "loader/core/MDLComponents.h"
#include "loader/core/MDLDownloaderLog.h"
#include "loader/core/MDLTaskConfig.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "loader/core/MDLValue.h"
#include "tests/loader/RecordingHost.h"

namespace {

using namespace com::xq::zvm::mdlv2;
using zvtest::parseRecord;

// A finished plain download of 1000 bytes, answered 206.
void fillSuccess(MDLDownloaderLog& log, const MDLTaskConfig* config = nullptr) {
    log.updateSessionState(28, MDLValue(0), config);
    log.updateSessionState(1, MDLValue(206), config);
    log.updateSessionState(3, MDLValue(1000LL), config);
    log.updateSessionState(4, MDLValue(1500LL), config);
    log.updateSessionState(5, MDLValue(0LL), config);
    log.updateSessionState(6, MDLValue(999LL), config);
    log.updateSessionState(16, MDLValue(1000LL), config);
    log.updateSessionState(17, MDLValue("http://cdn.example/v.mp4?sig=1"), config);
    // The timing keys get consecutive values, so a record that mixes two of them up shows the
    // wrong number: 1001 comes out as dns_start_t, 1004 as tcp_con_end_t, 1007 as ttfb and 1008 as
    // fb_time_t.
    log.updateSessionState(7, MDLValue(1001LL), config);
    log.updateSessionState(8, MDLValue(1002LL), config);
    log.updateSessionState(9, MDLValue(1003LL), config);
    log.updateSessionState(10, MDLValue(1004LL), config);
    log.updateSessionState(44, MDLValue(1005LL), config);
    log.updateSessionState(45, MDLValue(1006LL), config);
    log.updateSessionState(11, MDLValue(1007LL), config);
    log.updateSessionState(15, MDLValue(1008LL), config);
    log.updateSessionState(0, MDLValue(5000LL), config);
    log.updateSessionState(20, MDLValue("10.0.0.1"), config);
    log.updateStrValue(4, "fk");
}

TEST(MDLDownloaderLog, SessionStateKeysWriteTheirFields) {
    MDLTaskConfig config;
    // Two URLs, so that the second one has index 1, which cannot be confused with a first match or
    // with the -1 for no match.
    config.appendUrl("http://a/1");
    config.appendUrl("http://b/2");
    MDLDownloaderLog log;
    // Each value carries its own width, because the fields convert differently: 0x200000009 is cut
    // to 9 for net_id, while the plain int 123 is widened for http_fp.
    const struct {
        int key;
        MDLValue value;
    } numbers[] = {
        {2, MDLValue(-5)},        {13, MDLValue(2)},         {12, MDLValue(1)},     {26, MDLValue(10LL)},
        {27, MDLValue(20LL)},     {78, MDLValue(30LL)},      {54, MDLValue(40LL)},  {32, MDLValue(443)},
        {40, MDLValue(3)},        {42, MDLValue(0x100000007LL)}, {43, MDLValue(-1LL)}, {76, MDLValue(0x200000009LL)},
        {83, MDLValue(-7)},       {48, MDLValue(0)},         {61, MDLValue(4)},     {82, MDLValue(1)},
        {30, MDLValue(25LL)},     {96, MDLValue(77LL)},      {55, MDLValue(11LL)},  {58, MDLValue(99LL)},
        {38, MDLValue(5)},        {200, MDLValue(5)},        {14, MDLValue(123)}, // an int for an int64 field
    };
    for (const auto& row : numbers) log.updateSessionState(row.key, row.value, &config);
    log.updateSessionState(17, MDLValue("http://b/2"), &config);
    EXPECT_EQ(log.err.get(), -5);
    EXPECT_EQ(log.dns_type.get(), 2);
    EXPECT_EQ(log.socket_reuse.get(), 1);
    EXPECT_EQ(log.cdn_size.get(), 10);
    EXPECT_EQ(log.p2p_size.get(), 20);
    EXPECT_EQ(log.sdk_size.get(), 30);
    EXPECT_EQ(log.n80_size.get(), 40);
    EXPECT_EQ(log.n80_type.get(), 1);
    EXPECT_EQ(log.port.get(), 443);
    EXPECT_EQ(log.soValue.get(), 3);
    EXPECT_EQ(log.socket_create_time.get(), 7); // low 32 bits
    EXPECT_EQ(log.socket_idle_time.get(), -1);
    EXPECT_EQ(log.net_id.get(), 9);
    EXPECT_EQ(log.tcp_window_size.get(), -7); // sign-extended
    EXPECT_EQ(log.verify_ret.get(), 0);
    EXPECT_EQ(log.quic_fallback_reason.get(), 4);
    EXPECT_EQ(log.handle_redirect_for_quicloader.get(), 1);
    EXPECT_EQ(log.tcp_rtt.get(), 25);
    EXPECT_EQ(log.dns_expire_time.get(), 77);
    EXPECT_EQ(log.ratioStartTime.get(), 11);
    EXPECT_EQ(log.ratioEndPos.get(), 99);
    EXPECT_EQ(log.http_fp.get(), 123);
    EXPECT_EQ(log.ui.get(), 1);
    // State keys and string slots are numbered separately: key 17 lands in slot 13, and key 18,
    // used below, in slot 22.
    EXPECT_EQ(log.getStrValue(13), "http://b/2");

    // "end_t" and "pause_st" are written only while 0.
    log.updateSessionState(4, MDLValue(50LL), &config);
    log.updateSessionState(4, MDLValue(60LL), &config);
    EXPECT_EQ(log.end_t.get(), 50);
    // A URL outside the configuration's list gives index -1; without configuration too.
    log.updateSessionState(17, MDLValue("http://c/3"), &config);
    EXPECT_EQ(log.ui.get(), -1);
    // A string key ignores a value without text.
    log.updateSessionState(18, MDLValue(5), &config);
    log.updateSessionState(18, MDLValue("http://redirected/"), &config);
    log.updateSessionState(18, MDLValue(""), &config);
    EXPECT_EQ(log.getStrValue(22), "http://redirected/");
}

TEST(MDLDownloaderLog, ConnectedAddressesAndCDNOnlySlots) {
    MDLDownloaderLog log;
    log.updateSessionState(20, MDLValue("A"), nullptr);
    log.updateSessionState(20, MDLValue("B"), nullptr);
    // The first address stays in slot 16 and the later one goes to slot 17, so the order of the
    // two updates decides which is which.
    EXPECT_EQ(log.getStrValue(16), "A");
    EXPECT_EQ(log.getStrValue(17), "B");
    log.updateSessionState(21, MDLValue("timing"), nullptr);
    log.updateSessionState(37, MDLValue("hit"), nullptr);
    // getStrValue() answers empty for these two slots although they were written; slot() shows the
    // text is there.
    EXPECT_EQ(log.getStrValue(32), "");
    EXPECT_EQ(log.getStrValue(36), "");
    EXPECT_EQ(log.slot(32), "timing");
    log.updateStrValue(99, "ignored");
    EXPECT_EQ(log.slot(99), "");

    const Json::Value down = log.downListObject();
    EXPECT_EQ(down["ori_conn_ip"].asString(), "A");
    EXPECT_EQ(down["final_conn_ip"].asString(), "B");
    EXPECT_FALSE(down.isMember("effective_url")); // empty strings are left out
    // Numbers never set are still written out, unlike empty strings. Their starting values lie
    // outside the normal ones, so a reader can tell an unset verify_ret from a real 0.
    EXPECT_EQ(down["verify_ret"].asInt(), INT32_MIN);
    EXPECT_EQ(down["quic_fallback_reason"].asInt(), -100);
    EXPECT_EQ(down["score"].asDouble(), -1.0);
    EXPECT_TRUE(down["index"].isUInt());
}

TEST(MDLDownloaderLog, PausesAddUpAndAnOpenPauseCountsToNow) {
    MDLDownloaderLog log;
    log.updateSessionState(53, MDLValue(10LL), nullptr); // no pause open: nothing
    log.updateSessionState(52, MDLValue(100LL), nullptr);
    log.updateSessionState(52, MDLValue(150LL), nullptr); // one is open already
    log.updateSessionState(53, MDLValue(130LL), nullptr);
    // 130 - 100 is 30. Had the second start at 150 replaced the first, the result would be -20.
    EXPECT_EQ(log.pause_tt.get(), 30);
    // A start of 0 is what marks that no pause is open, so closing one has to reset it.
    EXPECT_EQ(log.pause_st.get(), 0);

    // The pause is opened 1000 in the past, so the object must report at least the earlier 30 plus
    // 1000.
    const int64_t start = getCurrentTime() - 1000;
    log.updateSessionState(52, MDLValue(static_cast<long long>(start)), nullptr);
    const Json::Value first = log.downListObject();
    EXPECT_EQ(first["pause_st"].asInt64(), start);
    EXPECT_GE(first["pause_tt"].asInt64(), 1030);
    // Reading does not change the total: a second read counts the same pause once.
    const Json::Value second = log.downListObject();
    // The two reads differ only by the time between them. If the first had added the open pause to
    // the stored total, the second would be at least 1000 higher.
    EXPECT_LT(second["pause_tt"].asInt64() - first["pause_tt"].asInt64(), 1000);
    EXPECT_EQ(log.pause_tt.get(), 30);
}

TEST(MDLDownloaderLog, SpeedSamplesMeasureFromTheFirstByte) {
    MDLDownloaderLog log;
    long long bytes = 0, elapsed = 0, start = 0, end = 0;
    std::string kind;
    log.speedReportInterval = 1000;
    log.off = 100;
    log.end_off = 999;
    log.down_pos = 600;
    // Interval and offsets are set, but without a first-byte time there is nothing to measure
    // from. The outputs are not to be used after a -1.
    EXPECT_EQ(log.getSpeedInfo(bytes, elapsed, start, end, kind, false), -1); // no first byte yet

    const int64_t firstByte = getCurrentTime() - 2000;
    log.http_fp = firstByte;
    // With the last argument true, a sample is given only when the interval has passed; 2000 since
    // the first byte is more than 1000, so this one is due.
    ASSERT_EQ(log.getSpeedInfo(bytes, elapsed, start, end, kind, true), 0);
    EXPECT_EQ(bytes, 500); // from "off"
    EXPECT_GE(elapsed, 2000);
    // A loose upper bound that leaves room for a slow machine but fails if the time were counted
    // from 0 instead of from the first byte.
    EXPECT_LT(elapsed, 60000);
    EXPECT_EQ(start, 100);
    EXPECT_EQ(end, 999);
    log.type = 0;
    log.down_pos = 700;
    // A refused call must not move the base of the next sample. The call after it still counts
    // from 600, so 700 - 600 gives 100.
    EXPECT_EQ(log.getSpeedInfo(bytes, elapsed, start, end, kind, true), -1); // not due yet
    ASSERT_EQ(log.getSpeedInfo(bytes, elapsed, start, end, kind, false), 0);
    EXPECT_EQ(bytes, 100); // from the last sample
    const struct {
        int type;
        const char* kind;
    } kinds[] = {{0, "-1,-1,http"}, {2, "-1,-1,pcdn"}, {-1, "-1,-1,unknown"}};
    // The type decides the last part of the text. No bytes arrive between these samples, and they
    // still succeed.
    for (const auto& row : kinds) {
        log.type = row.type;
        ASSERT_EQ(log.getSpeedInfo(bytes, elapsed, start, end, kind, false), 0);
        EXPECT_EQ(kind, row.kind);
    }
    // An interval of 0 turns samples off, even for a caller that does not ask whether one is due.
    log.speedReportInterval = 0;
    EXPECT_EQ(log.getSpeedInfo(bytes, elapsed, start, end, kind, false), -1);
}

// Answers with a settable text and counts how often it is asked. The answer is a heap copy that
// the fake keeps no pointer to, so freeing it falls to the caller.
class FakeInstance : public IMDLDownloadInstance {
public:
    char* getDownloadInfo() override {
        ++calls;
        return answer ? strdup(answer) : nullptr;
    }
    const char* answer = nullptr;
    int calls = 0;
};

TEST(MDLDownloaderLog, PcdnInformationComesFromTheDownloadInstance) {
    FakeInstance instance;
    instance.answer = "{\"downinfo\":[1]}";
    MDLDownloaderLog log;
    // The instance is handed over as a number, so the log cannot keep it alive. It is declared
    // before the log and therefore outlives it.
    log.updateSessionState(31, MDLValue(static_cast<long long>(reinterpret_cast<intptr_t>(&instance))), nullptr);
    log.type = 0;
    EXPECT_EQ(log.getP2PDownInfo(), ""); // a plain download does not ask
    EXPECT_EQ(instance.calls, 0);
    log.type = 1;
    EXPECT_EQ(log.getP2PDownInfo(), "{\"downinfo\":[1]}");
    instance.answer = nullptr;
    EXPECT_EQ(log.getP2PDownInfo(), "");
    // After the pointer is cleared the log answers empty without a call, so the count stays at
    // two: one with an answer, one with null.
    log.setDownloadInstPtr(0);
    EXPECT_EQ(log.getP2PDownInfo(), "");
    EXPECT_EQ(instance.calls, 2);
}

TEST(MDLCDNLog, RecordsOfSuccessfulPlainDownloads) {
    MDLDownloaderLog log;
    fillSuccess(log);
    Json::Value record = parseRecord(MDLCDNLog::generateLog(&log));
    EXPECT_EQ(record["status_code"].asInt(), 206);
    EXPECT_EQ(record["dl_size"].asInt64(), 1000);
    EXPECT_EQ(record["req_start_t"].asInt64(), 1000);
    EXPECT_EQ(record["req_end_t"].asInt64(), 1500);
    EXPECT_EQ(record["contentLength"].asInt64(), 5000);
    EXPECT_EQ(record["ttfb"].asInt64(), 1007);
    EXPECT_EQ(record["fb_time_t"].asInt64(), 1008);
    EXPECT_EQ(record["is_https"].asInt(), 0);
    EXPECT_EQ(record["dns_start_t"].asInt64(), 1001);
    EXPECT_EQ(record["tcp_con_end_t"].asInt64(), 1004);
    EXPECT_FALSE(record.isMember("tls_han_start_t")); // not port 443
    EXPECT_EQ(record["url"].asString(), "http://cdn.example/v.mp4?sig=1");
    EXPECT_EQ(record["is_redirect"].asInt(), 0);
    EXPECT_FALSE(record.isMember("ori_url"));
    EXPECT_EQ(record["server_ip"].asString(), "10.0.0.1");
    EXPECT_EQ(record["f_key"].asString(), "fk");
    EXPECT_EQ(record["desc"].asString(), ""); // always present
    EXPECT_FALSE(record.isMember("x_cache"));

    // TLS times only over 443 and a new socket; a redirect reports both URLs.
    log.updateSessionState(32, MDLValue(443), nullptr);
    record = parseRecord(MDLCDNLog::generateLog(&log));
    EXPECT_EQ(record["is_https"].asInt(), 1);
    EXPECT_EQ(record["tls_han_start_t"].asInt64(), 1005);
    // On a reused socket no lookup, connection or handshake took place, so their times are left
    // out, even though the port is still 443.
    log.updateSessionState(12, MDLValue(1), nullptr);
    log.updateSessionState(18, MDLValue("http://edge.example/v.mp4"), nullptr);
    record = parseRecord(MDLCDNLog::generateLog(&log));
    for (const char* absent : {"dns_start_t", "dns_end_t", "tcp_con_start_t", "tcp_con_end_t", "tls_han_start_t"}) {
        EXPECT_FALSE(record.isMember(absent)) << absent;
    }
    // After a redirect the target takes the place of "url", and the requested address moves to
    // "ori_url".
    EXPECT_EQ(record["url"].asString(), "http://edge.example/v.mp4");
    EXPECT_EQ(record["ori_url"].asString(), "http://cdn.example/v.mp4?sig=1");
    EXPECT_EQ(record["is_redirect"].asInt(), 1);

    // Other answers and PCDN downloads give none.
    const struct {
        int type;
        int status;
        bool record;
    } rows[] = {{0, 200, true}, {0, 299, true}, {0, 304, false}, {0, 199, false}, {1, 206, false}, {-1, 206, false}};
    // The log is complete apart from these two fields, so they alone decide. Type 0 with a status
    // from 200 to 299 gives a record, both ends included.
    for (const auto& row : rows) {
        log.type = row.type;
        log.status_code = row.status;
        EXPECT_EQ(!MDLCDNLog::generateLog(&log).empty(), row.record) << row.type << "," << row.status;
    }
    EXPECT_EQ(MDLCDNLog::generateLog(nullptr), "");
}

TEST(MDLCDNLog, ARecordIsSentOnlyForADownloadItTracked) {
    zvtest::RecordingHost host;
    com::xq::yqbkit::MDLNotifyer notifyer;
    host.install(notifyer);
    MDLCDNLog cdn(&notifyer);
    MDLDownloaderLog tracked, untracked, forgotten;
    // All three are filled alike and share the file key "fk", so only the tracking can make a
    // difference to what is sent.
    for (MDLDownloaderLog* log : {&tracked, &untracked, &forgotten}) fillSuccess(*log);
    cdn.downStart(&tracked);
    cdn.downStart(&tracked); // once
    cdn.downStart(&forgotten);
    cdn.downStart(nullptr);
    // The lookup goes by file key and builds the record while the download is still running.
    EXPECT_FALSE(cdn.getLog("fk").empty());
    EXPECT_EQ(cdn.getLog("other"), "");
    // Forgetting ends the tracking without sending, so the downEnd() that follows finds nothing to
    // report.
    cdn.forget(&forgotten);
    cdn.downEnd(&forgotten);
    cdn.downEnd(&untracked);
    cdn.downEnd(&tracked);
    // The first end already removed the log, so a repeated one sends no second record.
    cdn.downEnd(&tracked);
    const auto calls = host.take();
    // An assertion that stops the test, because the next checks index into the list.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, 6);
    EXPECT_EQ(calls[0].first, 0);
    EXPECT_EQ(calls[0].second, 0);
    EXPECT_EQ(calls[0].text.back(), '\n');
    EXPECT_EQ(parseRecord(calls[0].text)["dl_size"].asInt64(), 1000);
    EXPECT_EQ(cdn.getLog("fk"), "");
}

TEST(MDLSampleLog, RecordsOfSuccessfulDownloadsOfAnyType) {
    zvtest::RecordingHost host;
    com::xq::yqbkit::MDLNotifyer notifyer;
    host.install(notifyer);
    MDLSampleLog sample(&notifyer);
    MDLDownloaderLog log;
    fillSuccess(log);
    // Type 2 would give no CDN record, but the sample record has no such limit.
    log.type = 2;
    log.taskType = 1;
    log.at = 4;
    // Keys 55 to 58 describe a part of the download: 100 of time, from 1100 to 1200, and 500
    // bytes, from 100 to 600. That gives a partial speed of 5.0.
    log.updateSessionState(55, MDLValue(1100LL), nullptr);
    log.updateSessionState(56, MDLValue(1200LL), nullptr);
    log.updateSessionState(57, MDLValue(100LL), nullptr);
    log.updateSessionState(58, MDLValue(600LL), nullptr);
    log.updateStrValue(1, "T");
    log.updateStrValue(2, "task");
    log.updateStrValue(44, "{\"speed\":1}");
    sample.downEnd(&log);
    sample.downEnd(nullptr);
    auto calls = host.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, 1004);
    Json::Value record = parseRecord(calls[0].text);
    EXPECT_EQ(record["loader_type"].asInt(), 2);
    EXPECT_EQ(record["task_type"].asInt(), 1);
    EXPECT_EQ(record["network_type"].asInt(), 4);
    // The size is the end offset minus the start, 999 - 0, and not the 1000 bytes the CDN record
    // reports. Over the 500 between 1000 and 1500 the speed is 1.998.
    EXPECT_EQ(record["download_size"].asInt64(), 999);
    EXPECT_EQ(record["download_size_ratio"].asInt64(), 500);
    EXPECT_EQ(record["cost_time"].asInt64(), 500);
    EXPECT_EQ(record["cost_time_ratio"].asInt64(), 100);
    EXPECT_EQ(record["timestamp"].asInt64(), 1000);
    EXPECT_DOUBLE_EQ(record["real_speed"].asDouble(), 999.0 / 500.0);
    EXPECT_DOUBLE_EQ(record["real_speed_ratio"].asDouble(), 5.0);
    EXPECT_EQ(record["sdk_version"].asString(), "2.0.0.18800-localbuild");
    EXPECT_EQ(record["trace_id"].asString(), "T");
    EXPECT_EQ(record["task_id"].asString(), "task");
    EXPECT_EQ(record["file_Key"].asString(), "fk");
    EXPECT_EQ(record["extend_info"].asString(), "{\"speed\":1}");
    EXPECT_FALSE(record.isMember("raw_key"));

    // An end equal to the start: cost 0 and a speed that is not finite.
    log.end_t = log.start_t.get();
    sample.downEnd(&log);
    calls = host.take();
    ASSERT_EQ(calls.size(), 1u);
    // The JSON library writes an infinite quotient as 1e+9999 (which it cannot
    // read back itself) and an undefined one as null.
    EXPECT_NE(calls[0].text.find("\"cost_time\":0,"), std::string::npos) << calls[0].text;
    EXPECT_NE(calls[0].text.find("\"real_speed\":1e+9999"), std::string::npos) << calls[0].text;
    // With equal offsets as well as equal times, the speed becomes 0 divided by 0.
    log.end_off = log.off.get();
    EXPECT_TRUE(parseRecord(MDLSampleLog::generateLog(&log))["real_speed"].isNull());
    // A negative cost reads -1.
    log.end_t = log.start_t.get() - 5;
    EXPECT_EQ(parseRecord(MDLSampleLog::generateLog(&log))["cost_time"].asInt64(), -1);
    // As with the CDN record, an unsuccessful answer gives an empty string and not a partial
    // record.
    log.status_code = 404;
    EXPECT_EQ(MDLSampleLog::generateLog(&log), "");
}

TEST(MDLDownloaderCountRecord, CountsPerActiveVideo) {
    MDLDownloaderCountRecord record;
    record.newDownload(); // no active video: nothing
    record.updateActiveVid("v1");
    record.newDownload();
    record.newDownload();
    record.updateActiveVid("v1"); // the active one: no new pair
    record.newDownload();
    // An empty id leaves no video active, and the count collected for "v1" can still be read
    // afterwards.
    record.updateActiveVid("");
    EXPECT_EQ(record.getDownloadCount("v1"), 3);
    EXPECT_EQ(record.getDownloadCount("v1"), -1); // read once

    // Reading "v1" removed it, so these five fill the places there are.
    for (const char* vid : {"a", "b", "c", "d", "e"}) {
        record.updateActiveVid(vid);
        record.newDownload();
    }
    record.updateActiveVid("f"); // the sixth drops the oldest
    EXPECT_EQ(record.getDownloadCount("a"), -1);
    EXPECT_EQ(record.getDownloadCount("b"), 1);
    // "f" is known but had no download, so it reads 0, whereas an unknown or dropped id reads -1.
    EXPECT_EQ(record.getDownloadCount("f"), 0);
}

} // namespace
