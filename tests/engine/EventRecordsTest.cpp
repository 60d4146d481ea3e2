/*
 * Checks the event records of the video engine: which values reach their JSON, how trace ids are
 * built, and how periods, stalls and seeks are timed. The record tests share one settable clock,
 * so a test calls a record's start method, advances the clock, calls its end method and then
 * compares exact milliseconds. A finished period is read from `last`, from a running total or from
 * the returned JSON, while `entry` or `context` is expected to be fresh again. The data source
 * tests at the end need no clock; they load a fake engine with marked answers and see which one
 * each key brings back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "EventTestSupport.h"
#include "logger/ZVVideoEventLoggerDataSource.h"
#include "logger/ZVVideoEventRecords.h"
#include "logger/ZVVideoEventUtil.h"

namespace {

using namespace ondrix::zvvideoengine;
using zvtest::EventClock;
using zvtest::FakeLoggerEngine;

// Every test of this fixture starts at the same fixed moment, and time moves only through
// EventClock::advance(). That is what allows exact comparisons such as a duration of 201 instead
// of ranges.
class EventRecordsTest : public ::testing::Test {
protected:
    void SetUp() override { EventClock::install(1700000000000LL); }
    // The clock hook is static and outlives the fixture, so it has to be taken out again.
    // Otherwise later tests in the same process would go on reading the frozen time.
    void TearDown() override { EventClock::uninstall(); }
};

// ---- putToJson ----

TEST_F(EventRecordsTest, PutToJsonLeavesOutUnsetValuesOnly) {
    Json::Value json(Json::objectValue);
    ZVVideoEventUtil::putToJson(json, "i_unset", kEventUnsetInt32);
    ZVVideoEventUtil::putToJson(json, "l_unset", kEventUnsetInt64);
    ZVVideoEventUtil::putToJson(json, "f_unset", kEventUnsetFloat);
    // The float marker must still be recognised after widening to double, since a caller may pass
    // a float field through the double overload.
    ZVVideoEventUtil::putToJson(json, "d_unset", static_cast<double>(kEventUnsetFloat));
    ZVVideoEventUtil::putToJson(json, "d_nan", std::nan(""));
    ZVVideoEventUtil::putToJson(json, "d_inf", std::numeric_limits<double>::infinity());
    ZVVideoEventUtil::putToJson(json, "s_empty", std::string());
    ZVVideoEventUtil::putToJson(json, "c_null", static_cast<const char*>(nullptr));
    ZVVideoEventUtil::putToJson(json, "c_empty", "");
    // Here the value is fine but the key is not: an empty or null key drops the entry instead of
    // creating a nameless member.
    ZVVideoEventUtil::putToJson(json, "", 5);
    ZVVideoEventUtil::putToJson(json, nullptr, 5);
    // One size check covers all the calls above; the printed JSON names the member that slipped
    // through.
    EXPECT_EQ(json.size(), 0u) << json.toStyledString();

    // Zero is a real value and has to be written. Only the exact marker means unset, so its direct
    // neighbour, kEventUnsetInt32 + 1, is written as well.
    ZVVideoEventUtil::putToJson(json, "i0", 0);
    ZVVideoEventUtil::putToJson(json, "l0", 0LL);
    ZVVideoEventUtil::putToJson(json, "i_min1", kEventUnsetInt32 + 1);
    // 1LL << 40 is 1099511627776, too big for 32 bits, so a narrowing on the way into the JSON
    // would show.
    ZVVideoEventUtil::putToJson(json, "l_big", 1LL << 40);
    ZVVideoEventUtil::putToJson(json, "f", 1.5f);
    ZVVideoEventUtil::putToJson(json, "s", std::string("x"));
    ZVVideoEventUtil::putToJson(json, "c", "y");
    EXPECT_EQ(json["i0"].asInt(), 0);
    EXPECT_EQ(json["l0"].asInt64(), 0);
    EXPECT_EQ(json["i_min1"].asInt(), kEventUnsetInt32 + 1);
    EXPECT_EQ(json["l_big"].asInt64(), 1LL << 40);
    EXPECT_DOUBLE_EQ(json["f"].asDouble(), 1.5);
    EXPECT_EQ(json["s"].asString(), "x");
    EXPECT_EQ(json["c"].asString(), "y");
}

// ---- trace ids ----

std::vector<std::string> split(const std::string& text, char sep) {
    // Starts with one empty part, so n separators give n + 1 parts: "1T2" gives two, and text
    // without a separator comes back whole as one.
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == sep) out.emplace_back();
        else out.back() += c;
    }
    return out;
}

TEST_F(EventRecordsTest, TraceIdsCarryPrefixMillisecondsAndASigned32BitNumber) {
    const std::string withPrefix = ZVVideoEventUtil::generateTrackID("123");
    auto parts = split(withPrefix, 'T');
    // The expected form is prefix, T, milliseconds, T, number, here "123T1700000000000T" and then
    // the number. A minus sign stays inside the third part.
    ASSERT_EQ(parts.size(), 3u) << withPrefix;
    EXPECT_EQ(parts[0], "123");
    EXPECT_EQ(parts[1], "1700000000000");
    const long long r = std::stoll(parts[2]);
    EXPECT_GE(r, static_cast<long long>(INT32_MIN));
    EXPECT_LE(r, static_cast<long long>(INT32_MAX));
    // std::stoll stops quietly at the first character that is not a digit, so "12x" would pass as
    // 12. Turning the number back into text and comparing catches such a tail, as well as leading
    // zeros.
    EXPECT_EQ(std::to_string(r), parts[2]);

    const std::string bare = ZVVideoEventUtil::generateTrackID("");
    parts = split(bare, 'T');
    // Without a prefix its separator goes too; a leading T would give three parts with an empty
    // first one.
    ASSERT_EQ(parts.size(), 2u) << bare;
    EXPECT_EQ(parts[0], "1700000000000");
}

TEST_F(EventRecordsTest, TenThousandTraceIdsOfOneMillisecondDiffer) {
    // The clock stands still and the prefix is the same, so only the last number can tell the ids
    // apart. The set merges duplicates, and its size falls below 10000 on the first repeat.
    // Independent random 32-bit numbers would already repeat in about 1.2% of runs (49,995,000
    // pairs over 4,294,967,296 values).
    std::set<std::string> ids;
    for (int i = 0; i < 10000; ++i) ids.insert(ZVVideoEventUtil::generateTrackID("42"));
    EXPECT_EQ(ids.size(), 10000u);
}

TEST_F(EventRecordsTest, EventVocabulary) {
    // These texts end up in the event JSON, so changing one changes the output even if all the
    // code still compiles. "seek" and "switch" each appear twice, once as an end type and once as
    // an operation type.
    const std::vector<std::pair<const char*, const char*>> table = {
        {EVENT_TYPE_NET, "block_net"},   {EVENT_TYPE_DECODE, "block_decode"}, {END_TYPE_SEEK, "seek"},
        {END_TYPE_SWITCH, "switch"},     {END_TYPE_EXIT, "exit"},             {END_TYPE_SPEED, "speed"},
        {END_TYPE_EPISODE, "episode"},   {END_TYPE_WAIT, "wait"},             {END_TYPE_TIMEOUT, "timeout"},
        {END_TYPE_ERROR, "error"},       {OPERA_TYPE_SEEK, "seek"},           {OPERA_TYPE_SWITCH, "switch"},
    };
    for (const auto& [value, text] : table) EXPECT_STREQ(value, text);
}

// ---- no-render texts ----

TEST_F(EventRecordsTest, NoRenderTextsParse) {
    struct Case {
        const char* text;
        const char* expected; // styled text, or "" for an empty result
    };
    // The results match a reading in which '=' and ';' both merely separate, and the pieces are
    // then taken two by two as key and value, with an odd last piece dropped. "k=v=w;x=y" gives k,
    // v, w, x, y, so k:v and w:x remain and y is lost. "a==1;;b=2" gives a, "", 1, "", b, 2, hence
    // the key "1" with an empty value. "abc" has no pair and prints as null, while empty input
    // gives empty text.
    const Case cases[] = {
        {"", ""},
        {"abc", "null\n"},
        {"a=1;b=2", "{\n   \"a\" : \"1\",\n   \"b\" : \"2\"\n}\n"},
        {"a=1;b", "{\n   \"a\" : \"1\"\n}\n"},
        {"a==1;;b=2", "{\n   \"1\" : \"\",\n   \"a\" : \"\",\n   \"b\" : \"2\"\n}\n"},
        {"k=v=w;x=y", "{\n   \"k\" : \"v\",\n   \"w\" : \"x\"\n}\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(parseNoRenderError(c.text), c.expected) << c.text;
}

// ---- periods ----

TEST_F(EventRecordsTest, OutSyncPeriodsCountOnlyAbove200Ms) {
    ZVVideoEventOneOutSync outSync;
    struct Case {
        long long lengthMs;
        int countAfter;
    };
    // The limit is strict: 200 ms does not count and 201 ms does. The count carries over from case
    // to case, so the last two rows expect 1 and then 2.
    const Case cases[] = {{150, 0}, {200, 0}, {250, 1}, {201, 2}};
    for (const Case& c : cases) {
        outSync.AVOutSyncStart(100);
        EventClock::advance(c.lengthMs);
        outSync.AVOutSyncEnd(900);
        EXPECT_EQ(outSync.count, c.countAfter) << c.lengthMs;
        EXPECT_EQ(outSync.entry.startTime, kEventUnsetInt64); // a new period each time
    }
    EXPECT_EQ(outSync.last.duration, 201);
    EXPECT_EQ(outSync.last.startPos, 100);
    EXPECT_EQ(outSync.last.endPos, 900);
    // An end without a start counts nothing.
    EventClock::advance(1000);
    // The 1000 ms just passed are well over the limit, so it is the missing start, not the length,
    // that keeps this end from counting.
    outSync.AVOutSyncEnd(5);
    EXPECT_EQ(outSync.count, 2);
    outSync.reset();
    EXPECT_EQ(outSync.count, 0);
}

TEST_F(EventRecordsTest, NoRenderPeriodsParseThePlayersText) {
    FakeLoggerEngine engine;
    // The text has to be in place before start(), because the parsed form is checked right after
    // that call. The data source reads player string 13 under its own key 17.
    engine.strings[13] = "stage=decode;code=-5";
    ZVVideoEventLoggerDataSource source(&engine);
    ZVVideoEventOneNoRender noRender(&source);
    noRender.start(2, 300);
    EXPECT_EQ(noRender.entry.kind, 2);
    EXPECT_EQ(noRender.entry.parsed, "{\n   \"code\" : \"-5\",\n   \"stage\" : \"decode\"\n}\n");
    EventClock::advance(150);
    noRender.end(0);
    // 150 ms is too short to be kept, so `last` is still unset; the 250 ms period below does reach
    // it.
    EXPECT_EQ(noRender.last.start, kEventUnsetInt64);
    noRender.start(1, 10);
    EventClock::advance(250);
    noRender.end(0);
    EXPECT_EQ(noRender.last.duration, 250);
    EXPECT_EQ(noRender.entry.start, kEventUnsetInt64);
}

// ---- stalls and seeks ----

TEST_F(EventRecordsTest, AStallOfAKnownTypeEndsAsItsJson) {
    ZVVideoEventOneEvent stall;
    stall.showedFirstFrame();
    // With the start at 1700000000000, the pre-stall falls at +1000, the stall at +1010 and its
    // end at +1310. This gives a first_frame_interval of 1010, a cost_time of 300 and a pst 10 ms
    // before st.
    const long long first = EventClock::now();
    EventClock::advance(1000);
    stall.moviePreStalled(7);
    EXPECT_EQ(stall.getMovieStalledType(), 7);
    EventClock::advance(10);
    stall.movieStalled(4200);
    const long long st = EventClock::now();
    stall.movieShouldRetry();
    EventClock::advance(300);
    const Json::Value json = stall.movieStallEnd(END_TYPE_WAIT);
    ASSERT_TRUE(json.isObject());
    EXPECT_EQ(json["event_type"].asString(), "block_net");
    EXPECT_EQ(json["end_type"].asString(), "wait");
    EXPECT_EQ(json["cost_time"].asInt64(), 300);
    EXPECT_EQ(json["index"].asInt64(), 300);
    EXPECT_EQ(json["first_frame_interval"].asInt64(), st - first);
    // No switch was reported to this record, and -1 says so; the key is still written.
    EXPECT_EQ(json["last_switch_interval"].asInt64(), -1);
    EXPECT_EQ(json["video_pos"].asInt(), 4200);
    EXPECT_EQ(json["retry_count"].asInt(), 1);
    EXPECT_EQ(json["buffer_reason"].asInt(), 7);
    EXPECT_EQ(json["st"].asInt64(), st);
    EXPECT_EQ(json["et"].asInt64(), st + 300);
    EXPECT_EQ(json["pst"].asInt64(), st - 10);
    EXPECT_EQ(stall.totalStallTime, 300);
    EXPECT_EQ(stall.entry.retryCount, 0); // a new entry

    // A stall whose type is unknown gives a null value and clears the pre-stall.
    stall.movieStalled(1);
    EventClock::advance(50);
    // The previous end renewed the entry and no moviePreStalled() followed, so this stall has no
    // type. Its 50 ms are not added to the total, which stays at 300.
    EXPECT_TRUE(stall.movieStallEnd(END_TYPE_WAIT).isNull());
    EXPECT_EQ(stall.entry.pst, 0);
    EXPECT_EQ(stall.entry.bufferReason, -1);
    EXPECT_EQ(stall.totalStallTime, 300);
    stall.reset();
    EXPECT_EQ(stall.totalStallTime, 0);
}

TEST_F(EventRecordsTest, StallWithoutFirstFrameHasIntervalMinusOne) {
    ZVVideoEventOneEvent stall;
    stall.moviePreStalled(1);
    stall.movieStalled(0);
    EventClock::advance(5);
    // showedFirstFrame() was never called. The interval must then be -1 and not a difference from
    // some zero start time, which would look like a huge real value.
    EXPECT_EQ(stall.movieStallEnd(END_TYPE_WAIT)["first_frame_interval"].asInt64(), -1);
}

TEST_F(EventRecordsTest, SeeksSumTheirCostsOnlyWhenBegun) {
    ZVVideoEventOneOpera seek;
    seek.endSeek("seek", 1); // no seek began
    EXPECT_EQ(seek.totalSeekTime, 0);
    seek.beginSeek(1000, 5000, 1);
    EXPECT_EQ(seek.context.type, "seek");
    // Positions are passed as numbers but kept as text in the context.
    EXPECT_EQ(seek.context.from, "1000");
    EXPECT_EQ(seek.context.to, "5000");
    EXPECT_EQ(seek.context.index, 1);
    EventClock::advance(120);
    seek.endSeek("seek", 0);
    EXPECT_EQ(seek.totalSeekTime, 120);
    EXPECT_TRUE(seek.context.type.empty()); // a new context
    seek.beginSeek(0, 1, 2);
    EventClock::advance(30);
    seek.endSeek("seek", 0);
    // The total adds up over seeks, 120 + 30 = 150, until reset() clears it.
    EXPECT_EQ(seek.totalSeekTime, 150);
    EXPECT_EQ(seek.getLastSeekTime(), 0);
    seek.reset();
    EXPECT_EQ(seek.totalSeekTime, 0);
}

// ---- the play's JSON ----

ZVVideoEventBase fullCommon() {
    // The values differ from each other, so a field written under the wrong key shows up in the
    // tests that use this record.
    ZVVideoEventBase common;
    common.beginToPlay("987");
    common.initialUrl = "http://127.0.0.1:9/v.mp4?token=secret#frag";
    common.vd = 2000;
    common.vs = 123456;
    common.codec = "h264";
    common.aCodec = "aac";
    common.tag = "t";
    common.subtag = "s";
    common.hwUser = 1;
    common.videoCodecNameId = 3;
    common.audioCodecNameId = 4;
    return common;
}

TEST_F(EventRecordsTest, PlayJsonKeysAndSources) {
    const ZVVideoEventBase common = fullCommon();
    ZVVideoEventOnePlay play;
    play.pt = 10;
    play.psT = 11;
    play.vt = 12;
    play.videoDeviceStartT = 20;
    play.videoDeviceOpenedT = 22;
    play.aDecStartT = 22;
    // -1 is an ordinary value here, not the unset marker, so it must appear in the JSON, just like
    // the 0 of lvMethod below.
    play.audioDeviceOpenedT = -1;
    play.lvMethod = 0;
    const Json::Value json = play.toJson(&common);
    EXPECT_EQ(json["trace_id"].asString(), common.traceId);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(json["trace_id"].asString().rfind("987T", 0), 0u);
    // Everything after the question mark, fragment included, is replaced by "...", so query
    // parameters stay out of the events.
    EXPECT_EQ(json["initial_url"].asString(), "http://127.0.0.1:9/v.mp4?...");
    EXPECT_EQ(json["pt_new"].asInt64(), 10);
    EXPECT_EQ(json["formater_create_t"].asInt64(), 20);
    EXPECT_EQ(json["a_dec_start_t"].asInt64(), 22);
    EXPECT_EQ(json["audio_device_opened_t"].asInt64(), -1);
    // Nothing here sets hw, yet it is written: its default is 0, not an unset marker.
    EXPECT_EQ(json["hw"].asInt(), 0);
    EXPECT_EQ(json["hw_user"].asInt(), 1);
    EXPECT_EQ(json["lv_method"].asInt(), 0);
    for (const char* key : {"sdk_version", "pc", "mdl_version"}) EXPECT_EQ(json[key].asString(), "local_test");
    EXPECT_EQ(json["vd"].asInt(), 2000);
    EXPECT_EQ(json["vs"].asInt64(), 123456);
    EXPECT_EQ(json["codec"].asString(), "h264");
    EXPECT_EQ(json["a_codec"].asString(), "aac");
    EXPECT_EQ(json["tag"].asString(), "t");
    EXPECT_EQ(json["subtag"].asString(), "s");
    EXPECT_EQ(json["video_codec_nameId"].asInt(), 3);
    EXPECT_EQ(json["audio_codec_nameId"].asInt(), 4);
    // Unset values stay out.
    for (const char* key : {"et", "lt", "errc", "fir_errc", "br", "vds", "width", "v_first_sync_t",
                            "avformat_open_t", "dec_create_t", "vsc_message", "r_stage_errcs"}) {
        EXPECT_FALSE(json.isMember(key)) << key;
    }
}

TEST_F(EventRecordsTest, PlayJsonWithoutCommonFieldsIsAnEmptyObject) {
    ZVVideoEventOnePlay play;
    play.pt = 1;
    // Without the common record even the field set above is left out, but the result is an empty
    // object rather than a null value.
    const Json::Value json = play.toJson(nullptr);
    EXPECT_TRUE(json.isObject());
    EXPECT_EQ(json.size(), 0u);
}

TEST_F(EventRecordsTest, DefaultCommonFieldsInAPlay) {
    ZVVideoEventBase common;
    // A trace id exists from construction on, before beginToPlay(), and consists of milliseconds
    // and number only.
    EXPECT_EQ(split(common.traceId, 'T').size(), 2u); // no prefix yet
    const Json::Value json = ZVVideoEventOnePlay().toJson(&common);
    EXPECT_EQ(json["tag"].asString(), "default");
    EXPECT_EQ(json["subtag"].asString(), "default");
    EXPECT_EQ(json["hw"].asInt(), 0);
    EXPECT_EQ(json["hw_user"].asInt(), 0);
    EXPECT_FALSE(json.isMember("initial_url"));
    EXPECT_FALSE(json.isMember("video_codec_nameId"));
    common.beginToPlay(nullptr);
    // A null device id is stored as empty text, which again gives a trace id without a prefix.
    EXPECT_EQ(common.deviceId, "");
    EXPECT_EQ(split(common.traceId, 'T').size(), 2u);
}

TEST_F(EventRecordsTest, StallAndSeekEventsCarryTheirCommonKeys) {
    const ZVVideoEventBase common = fullCommon();
    Json::Value base(Json::objectValue);
    base["cost_time"] = 5;
    const Json::Value stall = ZVVideoEventOneEvent().toLogSDKObjectNode(common, base);
    std::set<std::string> keys;
    for (const auto& k : stall.getMemberNames()) keys.insert(k);
    // Whole sets are compared, so an added key fails the test just as a missing one does.
    // cost_time comes from the base object and must survive the merge. The seek event below lacks
    // vs, vd, hw and hw_user.
    EXPECT_EQ(keys, (std::set<std::string>{"cost_time", "trace_id", "initial_url", "vs", "vd", "codec", "a_codec",
                                           "hw", "hw_user", "video_codec_nameId", "audio_codec_nameId"}));
    EXPECT_EQ(stall["initial_url"].asString(), "http://127.0.0.1:9/v.mp4?...");

    const Json::Value seek = ZVVideoEventOneOpera().toLogSDKObjectNode(common);
    keys.clear();
    for (const auto& k : seek.getMemberNames()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"trace_id", "initial_url", "codec", "a_codec", "video_codec_nameId",
                                           "audio_codec_nameId"}));
}

// ---- the data source's key table ----

TEST(EventDataSourceTest, KeysMapToThePlayersQueries) {
    FakeLoggerEngine engine;
    engine.position = 1234;
    engine.playerDuration = 1900;
    for (int id : {12, 15, 16, 17, 18}) engine.int32s[id] = 100 + id;
    // Each answer carries its query id, so a result tells which id was asked: 1009 means id 9. All
    // ids from 0 to 35 are loaded, hence a -1 for key 23 means that the key is not mapped, not
    // that the answer is absent.
    for (int id = 0; id <= 35; ++id) engine.int64s[id] = 1000 + id;
    for (int id : {10, 11, 13, 14}) engine.strings[id] = "s" + std::to_string(id);
    ZVVideoEventLoggerDataSource source(&engine);

    const std::vector<std::pair<int, int>> int32Table = {{0, 1234},  {6, 1900},  {13, 112}, {14, 115}, {15, 116},
                                                         {18, 117},  {19, 118},  {1, -1},   {7, -1},   {99, -1}};
    for (const auto& [key, expected] : int32Table) EXPECT_EQ(source.getInt32(key), expected) << key;
    // With a stored duration of 0 the player's 1900 was used; once the engine has its own value,
    // that one wins.
    engine.storedDuration = 2000;
    EXPECT_EQ(source.getInt32(6), 2000);

    // Keys and ids are not the same numbers: keys 3 to 5 and 7 to 10 ask for the id one lower, 1
    // and 2 map to 1 and 0, and 31 and 32 share id 31.
    const std::vector<std::pair<int, int64_t>> int64Table = {
        {1, 1001},  {2, 1000},  {3, 1002},  {4, 1003},  {5, 1004},  {7, 1006},  {8, 1007},  {9, 1008},
        {10, 1009}, {20, 1020}, {21, 1021}, {22, 1022}, {23, -1},   {24, 1024}, {30, 1030}, {31, 1031},
        {32, 1031}, {33, 1033}, {35, 1035}, {0, -1},    {6, -1},    {11, -1},   {36, -1}};
    for (const auto& [key, expected] : int64Table) EXPECT_EQ(source.getInt64(key), expected) << key;

    const std::vector<std::pair<int, std::string>> stringTable = {
        {11, "s10"}, {12, "s11"}, {16, "s14"}, {17, "s13"}, {13, ""}, {0, ""}};
    for (const auto& [key, expected] : stringTable) EXPECT_EQ(source.getString(key), expected) << key;
    EXPECT_EQ(source.getFloat(1), -1.0f);
}

TEST(EventDataSourceTest, WithoutAPlayerEverythingIsTheDefault) {
    FakeLoggerEngine engine;
    engine.hasPlayer = false;
    // Both answers are set on purpose: the missing player has to win over them, so even the stored
    // duration reads as -1. A null engine gives the same defaults.
    engine.storedDuration = 2000;
    engine.int64s[1] = 5;
    ZVVideoEventLoggerDataSource source(&engine);
    ZVVideoEventLoggerDataSource none(nullptr);
    for (ZVVideoEventLoggerDataSource* s : {&source, &none}) {
        EXPECT_EQ(s->getInt32(0), -1);
        EXPECT_EQ(s->getInt32(6), -1);
        EXPECT_EQ(s->getInt64(1), -1);
        EXPECT_EQ(s->getString(11), "");
    }
}

} // namespace
