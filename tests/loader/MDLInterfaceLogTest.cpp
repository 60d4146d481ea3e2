/*
 * Checks the records that the interface logs turn into JSON. Texts go in through numbered slots
 * and numbers through public fields or setters; the record is then generated and parsed back. Some
 * slots are stored without being reported. Feature and preload records keep state across calls, so
 * the order of writes decides what they show.
 */
#include <gtest/gtest.h>

#include <string>

#include "loader/core/MDLInterfaceLog.h"
#include "tests/loader/RecordingHost.h"

namespace {

using namespace com::xq::zvm::mdlv2;
using zvtest::parseRecord;

TEST(MDLInterfaceLog, CommonPartAndSlots) {
    // Slot numbers belong to the log type: 31 is ignored by a preload log, while slot 2 is stored
    // and readable but stays out of the record.
    MDLPreloadLog log;
    log.updateStrValue(1, "T");
    log.updateStrValue(2, "kept, not reported");
    log.updateStrValue(4, "fk");
    log.updateStrValue(60, "scene");
    log.updateStrValue(29, "user");
    log.updateStrValue(31, "not a slot here");
    log.off = 100;
    log.file_size = 5000;
    log.error_code = -3;
    EXPECT_EQ(log.getStrValue(2), "kept, not reported");
    EXPECT_EQ(log.getStrValue(27), "2.0.0.18800-localbuild");
    EXPECT_EQ(log.getStrValue(31), "");

    const Json::Value record = parseRecord(log.generateLog());
    const Json::Value& common = record["common"];
    EXPECT_EQ(common["trace_id"].asString(), "T");
    // Member names are matched to the letter, capital K included. A misspelt name would read as an
    // empty text and not raise an error.
    EXPECT_EQ(common["file_Key"].asString(), "fk");
    EXPECT_EQ(common["scene_id"].asString(), "scene");
    // An unset text leaves its member out, whereas the unset numbers below appear with their
    // defaults, such as -1 for end_off.
    EXPECT_FALSE(common.isMember("raw_key"));
    EXPECT_FALSE(common.isMember("req_id"));
    EXPECT_EQ(common["off"].asInt64(), 100);
    EXPECT_EQ(common["end_off"].asInt64(), -1);
    EXPECT_EQ(common["file_size"].asInt64(), 5000);
    EXPECT_EQ(common["error_code"].asInt(), -3);
    EXPECT_EQ(common["task_type"].asInt(), -1);
    EXPECT_EQ(common["bbl_id"].asUInt64(), log.logId());
    EXPECT_NE(log.logId(), 0u);
    EXPECT_EQ(common["sdk_version"].asString(), "2.0.0.18800-localbuild");
    EXPECT_EQ(record["log_type"].asString(), "bb_preload");
    EXPECT_EQ(record["cancel_reason"].asString(), "user");
    EXPECT_FALSE(record.isMember("extra_info"));
    EXPECT_EQ(record["play_indexg_gap"].asInt(), -1);
    EXPECT_EQ(record["type"].asInt(), 0);

    // Each log has its own id.
    MDLProtocolLog other;
    EXPECT_NE(other.logId(), log.logId());
}

TEST(MDLProtocolLog, SeeksCompleteOnce) {
    MDLProtocolLog log;
    log.endSeek(-1); // no seek: nothing
    Json::Value record = parseRecord(log.generateLog());
    EXPECT_FALSE(record.isMember("seek_info"));
    EXPECT_EQ(log.getStrValue(28), "");
    EXPECT_EQ(record["log_type"].asString(), "bb_protocol");

    // endSeek closes the open seek and has no effect when none is open. The 0 is therefore kept
    // for offset 4096, and -5 is dropped instead of landing on the next seek.
    log.startSeek(4096);
    log.endSeek(0);
    log.endSeek(-5); // completed already: keeps the first result
    log.startSeek(8192); // left open
    record = parseRecord(log.generateLog());
    // seek_info is JSON held as text inside the record, so it has to be parsed a second time.
    const Json::Value seeks = parseRecord(record["seek_info"].asString());
    ASSERT_EQ(seeks.size(), 2u);
    EXPECT_EQ(seeks[0]["off"].asInt64(), 4096);
    EXPECT_EQ(seeks[0]["ret"].asInt(), 0);
    EXPECT_GT(seeks[0]["et"].asInt64(), 0);
    // Start and end may fall on the same clock reading, hence not strictly greater. An end time of
    // 0 marks a seek still open.
    EXPECT_GE(seeks[0]["et"].asInt64(), seeks[0]["st"].asInt64());
    EXPECT_EQ(seeks[1]["et"].asInt64(), 0);
}

TEST(MDLProxyLog, OwnMembersAndStoredSlot) {
    MDLProxyLog log;
    log.updateStrValue(37, "stored");
    log.reply_code = 206;
    const Json::Value record = parseRecord(log.generateLog());
    EXPECT_EQ(log.getStrValue(37), "stored");
    EXPECT_EQ(record["log_type"].asString(), "bb_proxy");
    EXPECT_EQ(record["reply_code"].asInt(), 206);
    EXPECT_EQ(record["han_sh_st"].asInt(), -1);
    // Searching the whole text finds the stored value under whatever member name it might slip
    // out.
    EXPECT_EQ(record.toStyledString().find("stored"), std::string::npos);
}

// The rows show that negative writes are ignored and that zero is treated differently by index: 1
// and 4 report a lone zero, 2 and 5 leave it out. For index 1 a zero does not displace a 5,
// whichever comes first. Index 7 is not known and stores nothing to report.
TEST(MDLFeatureLog, EachIndexKeepsByItsRule) {
    const struct {
        int index;
        std::vector<int> writes;
        const char* member; // null: not reported
        int reported;
    } rows[] = {
        {0, {3, -1, 0}, "mdl_pcdn_mod", 3},
        {1, {0, 5}, "mdl_p2p_loader", 5},
        {1, {5, 0}, "mdl_p2p_loader", 5},
        {1, {0}, "mdl_p2p_loader", 0},
        {1, {}, nullptr, 0},
        {1, {-4}, nullptr, 0},
        {2, {0}, nullptr, 0},
        {4, {0}, "mdl_pcdn_act_v", 0},
        {4, {2, -1}, "mdl_pcdn_act_v", 2},
        {5, {3, 1, 4}, "mdl_quic_state", 4},
        {5, {0}, nullptr, 0},
        {7, {9}, nullptr, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.index);
        MDLFeatureLog log("T");
        for (int value : row.writes) log.setIntValue(row.index, value);
        Json::Value object(Json::objectValue);
        log.syncFeatureLog(object);
        if (row.member) {
            // A size of one also proves that features never written add no member of their own.
            ASSERT_EQ(object.size(), 1u);
            EXPECT_EQ(object[row.member].asInt(), row.reported);
        } else {
            EXPECT_TRUE(object.empty());
        }
    }
    MDLFeatureLog log("T");
    log.setIntValue(3, 0);
    log.setIntValue(3, 6);
    log.setIntValue(3, 8);
    EXPECT_EQ(log.getIntValue(3, -1), 6); // the first non-zero write
    log.setIntValue(5, 2);
    EXPECT_EQ(log.getIntValue(5, -1), 2);
    log.setIntValue(2, 9);
    // The 9 written to index 2 is not kept, so the caller's default of 7 comes back.
    EXPECT_EQ(log.getIntValue(2, 7), 7);

    EXPECT_TRUE(log.isMatched("T"));
    EXPECT_FALSE(log.isMatched("t"));
    EXPECT_FALSE(log.isMatched(nullptr));
    MDLFeatureLog keyless("");
    EXPECT_FALSE(keyless.isMatched(""));
    // A null key is accepted when the log is made, and the log then does not match "x".
    MDLFeatureLog nullKey(nullptr);
    EXPECT_FALSE(nullKey.isMatched("x"));
}

TEST(MDLTraceIDPreloadRecord, CountsAndDetails) {
    MDLTraceIDPreloadRecord record("T");
    Json::Value json = parseRecord(record.formatLog());
    EXPECT_TRUE(json["details"].isNull());
    EXPECT_TRUE(json.isMember("details"));

    // The first start of a key fixes its details. The repeated k2 changes neither the count nor
    // the file key f2, and so the total is 2 starts and not 3.
    record.start("k2", "f2", 0, 100);
    record.start("k2", "other", 5, 6); // counted once
    record.start("k1", "f1", 10, -1);
    record.cancel("k2");
    // A repeated cancel is not counted again, and stopping a key that was never started counts
    // nothing.
    record.cancel("k2");
    record.stop("k2"); // still stamped after a cancel
    record.stop("missing");
    json = parseRecord(record.formatLog());
    EXPECT_EQ(json["start"].asInt(), 2);
    EXPECT_EQ(json["stop"].asInt(), 1);
    EXPECT_EQ(json["cancel"].asInt(), 1);
    ASSERT_EQ(json["details"].size(), 2u);
    // k1 comes first although it was started after k2. It was neither stopped nor cancelled, so
    // both time members are absent and not zero.
    const Json::Value& first = json["details"][0]; // key order
    EXPECT_EQ(first["fileKey"].asString(), "f1");
    EXPECT_FALSE(first.isMember("stopT"));
    EXPECT_FALSE(first.isMember("cancelT"));
    EXPECT_EQ(first["endOff"].asInt64(), -1);
    const Json::Value& second = json["details"][1];
    EXPECT_EQ(second["fileKey"].asString(), "f2");
    EXPECT_GT(second["stopT"].asUInt64(), 0u);
    EXPECT_GT(second["cancelT"].asUInt64(), 0u);
    EXPECT_EQ(record.formatLog().find('\n') != std::string::npos, true); // styled

    // A reset clears the trace id along with the counts, so the record no longer belongs to T.
    record.reset();
    EXPECT_EQ(record.traceId(), "");
    json = parseRecord(record.formatLog());
    EXPECT_EQ(json["start"].asInt(), 0);
    EXPECT_TRUE(json["details"].isNull());
}

} // namespace
