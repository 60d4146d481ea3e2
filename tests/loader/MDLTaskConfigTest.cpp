#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLTaskConfig.h"
#include "tests/loader/RecordingHost.h"

namespace {

using namespace com::xq::zvm::mdlv2;

class MDLTaskConfigTest : public ::testing::Test {
protected:
    void setOptions(const char* json) { center.config(MDLConfigKey::cfg_temporary_options, MDLValue(json)); }
    // Keep a single named local that is returned directly. The copy constructor leaves out stag,
    // gid and feedId, as the copy test at the end shows, and callers read those fields from the
    // result.
    MDLTaskConfig parsed(const std::string& url) {
        MDLTaskConfig config;
        config.parseQuery(url, &center);
        return config;
    }

    MDLConfigCenter center;
};

TEST_F(MDLTaskConfigTest, QueryFillsKeysUrlsAndTaskKey) {
    const MDLTaskConfig config =
        parsed("mdl://id/?rk=a&k=b&u0=http%3A%2F%2Fcdn.example%2Fv.mp4%3Fx%3D1&s=100&l=10&pv=3&ft=1&ue=1700000000");
    EXPECT_EQ(config.rawKey, "a");
    EXPECT_EQ(config.fileKey, "b");
    // The "?" and "=" of the inner URL are escaped in the query, so they do not split it; one
    // round of decoding restores them.
    EXPECT_EQ(config.getUrls(), std::vector<std::string>{"http://cdn.example/v.mp4?x=1"});
    EXPECT_EQ(config.cacheSize, 100);
    EXPECT_EQ(config.priorityLevel, 10);
    EXPECT_EQ(config.provider, 3);
    EXPECT_EQ(config.requestType, 1);
    EXPECT_EQ(config.ue, 1700000000);
    ASSERT_NE(config.taskId, 0u);
    // The task key joins file key, off, endOff and task id with underscores; both offsets are
    // still 0 here.
    EXPECT_EQ(config.taskKey, "b_0_0_" + std::to_string(config.taskId));

    // Each parse takes a new task id; one given before is kept.
    MDLTaskConfig given;
    // A task id other than 0 counts as given, so parsing puts 77 into the key instead of drawing a
    // new one.
    given.taskId = 77;
    given.off = 5;
    given.endOff = 9;
    given.parseQuery("mdl://x?k=f", &center);
    EXPECT_EQ(given.taskKey, "f_5_9_77");
    EXPECT_NE(parsed("mdl://x?k=f").taskId, parsed("mdl://x?k=f").taskId);
}

TEST_F(MDLTaskConfigTest, QueryPiecesThatAreNotRead) {
    // A query of one character is not read at all.
    MDLTaskConfig shortQuery = parsed("mdl://x?a");
    EXPECT_TRUE(shortQuery.taskKey.empty());
    // No id is drawn either, so the parse gives up before it reaches that step.
    EXPECT_EQ(shortQuery.taskId, 0u);
    EXPECT_TRUE(parsed("mdl://x").taskKey.empty());

    const struct {
        const char* query;
        const char* fileKey;
    } rows[] = {
        {"?k=", ""},            // an empty value is skipped
        {"?k=%zz", "%zz"},      // a "%" without two hexadecimal digits stays
        {"?k=a%2Bb+c", "a+b c"}, // "%XX" and "+" are decoded
        {"?=x&k=v", "v"},       // an empty name is skipped
        {"?k&k=v", "v"},        // no "="
        {"?k=1&&k=2", "2"},     // empty pieces are skipped; later pieces win
        {"?K=up&k=low", "low"}, // names are case-sensitive
    };
    for (const auto& row : rows) {
        // The trace adds the row's input to a failure message; without it the rows could not be
        // told apart, as they share the same assertions.
        SCOPED_TRACE(row.query);
        EXPECT_EQ(parsed(std::string("mdl://x") + row.query).fileKey, row.fileKey);
    }
}

// Pieces are handled from left to right. u0 comes before use_ori_en=1, so its "+" becomes a space
// and then "%20"; u1 comes after it and keeps the plain space. Moving the switch in the query
// changes which URLs it covers.
TEST_F(MDLTaskConfigTest, OriginalEncodingSwitchAppliesToLaterUrlsOnly) {
    const std::vector<std::string> spaced =
        parsed("mdl://x?k=f&u0=http%3A%2F%2Fh%2Fa+b&use_ori_en=1&u1=http%3A%2F%2Fh%2Fa+b&ue=5").getUrls();
    ASSERT_EQ(spaced.size(), 2u); // "ue" is never a URL
    EXPECT_EQ(spaced[0], "http://h/a%20b"); // normalised
    EXPECT_EQ(spaced[1], "http://h/a b");   // decoded only
    const MDLTaskConfig config = parsed("mdl://x?k=f&u0=http%3A%2F%2Fh%2Fa+b&use_ori_en=1&u1=http%3A%2F%2Fh%2Fa+b");
    // The lookup compares with the stored form of a URL, here the decoded one, and gives its
    // position counted from 0.
    EXPECT_EQ(config.urlIndex("http://h/a b"), 1);
    EXPECT_EQ(config.urlIndex("http://h/missing"), -1);
}

TEST_F(MDLTaskConfigTest, BtagAndBitrateComeFromTheFirstUrl) {
    // btag is read as hexadecimal, and upSeed matches its bits 30 to 32. 1C0000000 is 7 * 2^30 =
    // 7516192768, which gives 7; 40000000 is 2^30, which gives 1. With all 64 bits set the result
    // is still 7. In the fourth row "1Cg" is no match because a letter outside the hexadecimal
    // digits follows, so the search goes on to the next btag.
    const struct {
        const char* urls;
        uint64_t btag;
        int upSeed;
    } rows[] = {
        {"u0=http%3A%2F%2Fh%2Fv%3Fbtag%3D1C0000000", 7516192768ULL, 7},
        {"u0=http%3A%2F%2Fh%2Fv&u1=http%3A%2F%2Fh%2Fv%3Fbtag%3D1C0000000", 0, 0}, // second URL: nothing
        {"u0=http%3A%2F%2Fh%2Fv%3Fxbtag%3D1C0000000", 0, 0},                     // no word boundary before
        {"u0=http%3A%2F%2Fh%2Fv%3Fbtag%3D1Cg%26btag%3D40000000", 0x40000000ULL, 1}, // the first match counts
        {"u0=http%3A%2F%2Fh%2Fv%3Fbtag%3D10000000000000000", 0, 0},              // beyond 64 bits
        {"u0=http%3A%2F%2Fh%2Fv%3Fbtag%3D0000ffffffffffffffff", UINT64_MAX, 7},  // leading zeros fit
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.urls);
        const MDLTaskConfig config = parsed(std::string("mdl://x?k=f&") + row.urls);
        EXPECT_EQ(config.btag, row.btag);
        EXPECT_EQ(config.up_seed, row.upSeed);
    }

    const std::string url = "mdl://x?k=f&u0=http%3A%2F%2Fh%2Fv%3Fa%3D1%26bt%3D500&u1=http%3A%2F%2Fh%2Fw%3Fa%3D1%26bt%3D9";
    // 500 * 1024 = 512000; the bt=9 of the second URL is not looked at.
    EXPECT_EQ(parsed(url).bt, 512000);
    setOptions("{\"tmp_tuning_str_match\":1}");
    // With this option set the number is taken as it stands, without the factor of 1024.
    EXPECT_EQ(parsed(url).bt, 500);
    EXPECT_EQ(parsed("mdl://x?k=f&u0=http%3A%2F%2Fh%2Fv").bt, 0);
}

TEST_F(MDLTaskConfigTest, FeedIdOnlyWithItsOptionAndWithinThirtyTwoBits) {
    EXPECT_EQ(parsed("mdl://id123/?k=f").feedId, -1);
    setOptions("{\"tmp_transmit_feedid_for_quiche\":1}");
    EXPECT_EQ(parsed("mdl://id123/?k=f").feedId, 123);
    // The largest signed 32-bit number is accepted. The next one, and one too long even for 64
    // bits, give -1 instead of wrapping round.
    EXPECT_EQ(parsed("mdl://id2147483647/?k=f").feedId, 2147483647);
    EXPECT_EQ(parsed("mdl://id2147483648/?k=f").feedId, -1);
    EXPECT_EQ(parsed("mdl://id99999999999999999999/?k=f").feedId, -1);
    // One letter after the digits rejects the whole id; the leading 12 is not used.
    EXPECT_EQ(parsed("mdl://id12a/?k=f").feedId, -1);
    // An id without digits needs its own check, since isAllDigits accepts an empty string.
    EXPECT_EQ(parsed("mdl://id/?k=f").feedId, -1);
    // Either option is enough: the first is switched off here and the second has a value other
    // than 0.
    setOptions("{\"tmp_transmit_feedid_for_quiche\":0,\"tmp_not_use_quic_for_first_feed\":2}");
    EXPECT_EQ(parsed("mdl://id7/?k=f").feedId, 7);
}

TEST_F(MDLTaskConfigTest, QueryValuesOfTheOtherKeys) {
    const MDLTaskConfig config = parsed(
        "mdl://x?k=f&p=%2Ftmp%2Fa.mdl&gid=g%201&ah=a%2Bb&tag=t%20x&stag=s&play_index_gap=-2&preload_task_priority=4"
        "&preload_task_importance=5&ev=2&nd=1&header_size=300&timestamp=1700000000123&preload_duration_milli=2500"
        "&ru=3&notify_engine=1&retry_err_cnt=6&bitrate=800&fileId=abc&h=X-A%3A%201%0D%0AX-B%20two%0D%0Abad%0D%0AX-A%3A2%0D%0A");
    EXPECT_EQ(config.filePath, "/tmp/a.mdl");
    EXPECT_EQ(config.gid, "g%201"); // used as given
    EXPECT_EQ(config.auth, "a%2Bb");
    EXPECT_EQ(config.tag, "t x");
    EXPECT_EQ(config.stag, "s");
    EXPECT_EQ(config.playIndexGap, -2);
    EXPECT_EQ(config.preloadTaskPriority, 4);
    EXPECT_EQ(config.preloadTaskImportance, 5);
    EXPECT_EQ(config.encryptVersion, 2);
    EXPECT_EQ(config.nd, 1);
    EXPECT_EQ(config.headerSize, 300);
    EXPECT_EQ(config.timestamp, 1700000000123LL);
    EXPECT_EQ(config.preloadDurationMilli, 2500);
    EXPECT_EQ(config.ru, 3);
    EXPECT_EQ(config.notifyEngine, 1);
    EXPECT_EQ(config.retryErrCnt, 6);
    // The order is fixed and not that of the query, where bitrate comes before fileId.
    EXPECT_EQ(config.extraInfo, "fileId=abc&bitrate=800");
    EXPECT_EQ(config.customHeaders, "X-A: 1\r\nX-B two\r\nbad\r\nX-A:2\r\n");
    // A line is split at its first colon or space. "X-A: 1" is cut at the colon and keeps the
    // blank in its value, "X-B two" is cut at the blank, and "bad" has neither and gives no entry.
    // The second X-A does not replace the first, though the text above still holds both.
    EXPECT_EQ(config.customHeaderMap, (MDLHeaderMap{{"X-A", " 1"}, {"X-B", "two"}}));

    EXPECT_EQ(parsed("mdl://x?k=f&pcrc=9").extraInfo, "pcrc=9");
    // nd=1 is taken over above, but 2 is not and reads as 0.
    EXPECT_EQ(parsed("mdl://x?k=f&nd=2").nd, 0);
}

// Field names match in any letter case, while the map keeps the spelling it was given. Recognised
// fields set a member and still go into the map; range, host and connection are held back from it.
TEST_F(MDLTaskConfigTest, HeaderFieldsAndTheForwardedMap) {
    MDLTaskConfig config;
    config.parseHeader(
        "range: bytes=0-\r\nHOST: h\r\nconnection: close\r\nCookie: c=1\r\nx-zv-traceid:  \tT1\r\nX-Zv-Type: 1\r\n"
        "X-Zv-CDN: 2\r\nX-Given-IPs: 1.2.3.4\r\nX-Zv-Tag: tg\r\nX-Zv-SubTag: st\r\nX-Zv-Fapi: 1\r\n"
        "X-PCDN-FRange-Size: 4096\r\nX-VideoModel-FSize: 123456789012\r\nX-Zv-SessionId: sid\r\n"
        "X-SpeedTest-TimeInternal: 500\r\nX-MDL-ReadSource: cache_net\r\nStream-Type: live\r\nEngine-ID: e1\r\n"
        "X-MDL-CheckResourceEndOffset: 900\r\nX-MDL-MinRangeSize: 65536\r\nX-MDL-DiskBlockSize: 8\r\nX-Zv-ABR: 2\r\n"
        "X-Zv-Skip-SC: 1\r\nX-Zv-GroupId: g\r\nX-Seek-Reopen: 1\r\nCookie: second\r\nno colon here\r\n");
    // Blanks and tabs before a value are removed, unlike in the custom headers of a query.
    EXPECT_EQ(config.traceId, "T1");
    EXPECT_EQ(config.srcType, 1);
    EXPECT_EQ(config.forbidP2p, 2);
    EXPECT_EQ(config.ips, "1.2.3.4");
    EXPECT_EQ(config.tag, "tg");
    EXPECT_EQ(config.stag, "st");
    EXPECT_EQ(config.allowFapi, 1);
    EXPECT_EQ(config.firstRangeSize, 4096u);
    // This is larger than 2^32, so a 32-bit member would cut it.
    EXPECT_EQ(config.vmFileSize, 123456789012ULL);
    EXPECT_EQ(config.sid, "sid");
    EXPECT_EQ(config.speedTestInterval, 500);
    EXPECT_EQ(config.readSource, 1);
    EXPECT_EQ(config.isLive, 1);
    EXPECT_EQ(config.engineId, "e1");
    EXPECT_EQ(config.checkResourceEndOffset, 900);
    EXPECT_EQ(config.minRangeSize, 65536);
    EXPECT_EQ(config.diskBlockSize, 8);
    EXPECT_EQ(config.abr, 2);
    EXPECT_EQ(config.skipSC, 1);
    EXPECT_EQ(config.gid, "g");
    EXPECT_EQ(config.requestHeaderMap.count("range"), 0u);
    EXPECT_EQ(config.requestHeaderMap.count("HOST"), 0u);
    EXPECT_EQ(config.requestHeaderMap.count("connection"), 0u);
    EXPECT_EQ(config.requestHeaderMap.at("Cookie"), "c=1"); // the first value stays
    EXPECT_EQ(config.requestHeaderMap.at("X-Seek-Reopen"), "1");
    EXPECT_EQ(config.requestHeaderMap.at("x-zv-traceid"), "T1");

    MDLHeaderMap custom{{"X-Custom", "kept"}};
    // The given text comes first, then the entries of the request map, then the request type. The
    // custom map is an in-out argument: it keeps its own entries and gains the added ones.
    const std::string forwarded = combineHeaders("X-A: 1\r\n", custom, config.requestHeaderMap, "play", 0);
    EXPECT_EQ(forwarded.rfind("X-A: 1\r\n", 0), 0u);
    EXPECT_NE(forwarded.find("Cookie: c=1\r\n"), std::string::npos);
    // From the last match to the end there are exactly as many bytes as the line has, so nothing
    // follows it.
    EXPECT_EQ(forwarded.size() - forwarded.rfind("X-ReqType: play\r\n"), std::string("X-ReqType: play\r\n").size());
    EXPECT_EQ(custom.at("X-ReqType"), "play");
    EXPECT_EQ(custom.at("X-Custom"), "kept");
    EXPECT_EQ(custom.at("Cookie"), "c=1");

    MDLHeaderMap skipped;
    // The last argument, 1 instead of 0, leaves the cookie out of both the text and the map.
    const std::string withoutCookie = combineHeaders("abc", skipped, config.requestHeaderMap, "play", 1);
    EXPECT_EQ(withoutCookie.find("Cookie"), std::string::npos);
    EXPECT_EQ(withoutCookie.find("abc"), std::string::npos); // 4 bytes or fewer are dropped
    EXPECT_EQ(skipped.count("Cookie"), 0u);
}

TEST_F(MDLTaskConfigTest, HeaderValueRules) {
    // The untouched values are -1, 0, 2 and -100. Format 20 is a special case: it sets forbidP2p
    // to 1 and requestType to 3 and leaves mediaFmt alone, while other numbers go to mediaFmt.
    // "Cache" is ignored because this value is case-sensitive, unlike field names. A line feed
    // alone is enough to end a line.
    const struct {
        const char* headers;
        int mediaFmt;
        int forbidP2p;
        int requestType;
        int readSource;
    } rows[] = {
        {"X-Zv-Format: 20\r\n", -1, 1, 3, -100},
        {"X-Zv-Format:\r\n", 0, 0, 2, -100}, // also for an empty value
        {"X-Zv-Format: 7\r\n", 7, 0, 2, -100},
        {"X-MDL-ReadSource: Cache\r\n", -1, 0, 2, -100},
        {"X-MDL-ReadSource: cache\n", -1, 0, 2, 0},
        {"X-Zv-CDN:\r\n", -1, 0, 2, -100},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.headers);
        MDLTaskConfig config;
        config.parseHeader(row.headers);
        EXPECT_EQ(config.mediaFmt, row.mediaFmt);
        EXPECT_EQ(config.forbidP2p, row.forbidP2p);
        EXPECT_EQ(config.requestType, row.requestType);
        EXPECT_EQ(config.readSource, row.readSource);
    }
    MDLTaskConfig config;
    config.parseHeader("Stream-Type: Live\r\nX-Zv-Type: abc\r\n");
    // The value has to be "live" in lower case, as in the test above.
    EXPECT_EQ(config.isLive, 0);
    EXPECT_EQ(config.srcType, 0); // no digits read as 0
}

TEST_F(MDLTaskConfigTest, HeaderLinesHoldAtMost1023Bytes) {
    // 1500 bytes without a line feed: 1023 bytes, one byte dropped, 476 bytes.
    const std::string first = "X-A:" + std::string(1019, 'a');
    const std::string second = "X-B:" + std::string(472, 'b');
    MDLTaskConfig config;
    // The first line has 4 + 1019 = 1023 bytes, "Z" is the byte that is dropped, and the second
    // has 4 + 472 = 476. If "Z" were kept, the second name would be "ZX-B".
    config.parseHeader(first + "Z" + second);
    EXPECT_EQ(config.requestHeaderMap.at("X-A"), std::string(1019, 'a'));
    EXPECT_EQ(config.requestHeaderMap.at("X-B"), std::string(472, 'b'));
    EXPECT_EQ(config.requestHeaderMap.size(), 2u);

    // Exactly 1023 bytes and a line feed: one whole line.
    MDLTaskConfig whole;
    // Here the line feed is byte 1024, the one that is dropped, so the next line starts at "X-D"
    // and loses nothing.
    whole.parseHeader("X-C:" + std::string(1019, 'c') + "\nX-D: d");
    EXPECT_EQ(whole.requestHeaderMap.at("X-C"), std::string(1019, 'c'));
    EXPECT_EQ(whole.requestHeaderMap.at("X-D"), "d");
}

TEST(MDLTaskConfig, ValidityAndRequestSize) {
    // An endOff of 0 means no end and is valid with any off shown; otherwise it has to be greater
    // than off, so 100 to 101 passes and 100 to 100 does not. An empty file key fails even though
    // the raw key and a URL are present.
    const struct {
        const char* fileKey;
        int64_t off;
        int64_t endOff;
        bool valid;
    } validity[] = {
        {"", 0, 0, false}, {"k", 100, 0, true}, {"k", 100, 101, true}, {"k", 100, 100, false}, {"k", 100, 50, false},
    };
    for (const auto& row : validity) {
        SCOPED_TRACE(std::to_string(row.off) + "," + std::to_string(row.endOff));
        MDLTaskConfig config;
        config.rawKey = "r";
        config.fileKey = row.fileKey;
        config.appendUrl("http://h/v");
        config.off = row.off;
        config.endOff = row.endOff;
        EXPECT_EQ(config.isValid(), row.valid);
    }
    MDLTaskConfig providerOnly;
    providerOnly.rawKey = providerOnly.fileKey = "k";
    EXPECT_FALSE(providerOnly.isValid());
    // A provider takes the place of a URL: the same configuration was not valid without one.
    providerOnly.provider = 2;
    EXPECT_TRUE(providerOnly.isValid());
    providerOnly.appendUrl(""); // ignored
    EXPECT_TRUE(providerOnly.getUrls().empty());

    // The end is inclusive: 10 to 19 is 19 - 10 + 1 = 10 bytes. An end before the start gives 0.
    // An end of 0, a negative one and INT64_MAX all count as open and give INT64_MAX, with no
    // subtraction of the offset.
    const struct {
        int64_t off;
        int64_t endOff;
        int64_t size;
    } sizes[] = {
        {10, 19, 10}, {10, 5, 0}, {10, -1, INT64_MAX}, {10, 0, INT64_MAX}, {10, INT64_MAX, INT64_MAX}, {0, 0, INT64_MAX},
    };
    for (const auto& row : sizes) {
        EXPECT_EQ(getRequestSize(row.off, row.endOff), row.size) << row.off << "," << row.endOff;
    }
    EXPECT_EQ(getRequestSize(nullptr), 0);
    MDLTaskConfig config;
    config.fileKey = "k";
    config.endOff = 99;
    // Joined with hyphens and without the task id, so unlike taskKey it is equal for two parses of
    // the same range.
    EXPECT_EQ(TaskID(config), "k-0-99");
    // True because there is no character that fails; callers that need a number have to test for
    // an empty string themselves.
    EXPECT_TRUE(MDLTaskConfig::isAllDigits(""));
    EXPECT_TRUE(MDLTaskConfig::isAllDigits("0123"));
    EXPECT_FALSE(MDLTaskConfig::isAllDigits("12 "));
}

TEST(MDLTaskConfig, JsonEncodingAndWhatComesBack) {
    MDLTaskConfig config;
    config.rawKey = "r";
    config.fileKey = "f";
    config.endOff = 5000;
    config.appendUrl("http://h/a");
    config.appendUrl("http://h/b");
    config.dataFilter = {3, 4};
    config.traceId = "T";
    config.btag = 0x1C0000000ULL;
    config.forbidP2p = 1;
    config.cacheSize = 64;
    config.vmFileSize = 9;
    config.requestPriority = 2;

    // The argument is an upper limit for the written endOff: 5000 becomes 1000.
    const std::string text = config.encodeConfig(1000);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // The first line feed is also the last byte, so a record takes exactly one line.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    EXPECT_EQ(text.find(' '), std::string::npos);
    const Json::Value json = zvtest::parseRecord(text);
    EXPECT_EQ(json["endOff"].asUInt64(), 1000u);
    // Written as a hexadecimal string in lower case without a prefix, not as a number.
    EXPECT_EQ(json["btag"].asString(), "1c0000000");
    EXPECT_EQ(json["urls"].size(), 2u);
    EXPECT_EQ(json["dataFilter"][1].asInt(), 4);
    // srcType and readSource are written even with their defaults, while the three members checked
    // below are left out when unset.
    EXPECT_EQ(json["srcType"].asInt(), -1);
    EXPECT_EQ(json["readSource"].asInt(), -100);
    EXPECT_FALSE(json.isMember("provider"));
    EXPECT_FALSE(json.isMember("extraInfo"));
    EXPECT_FALSE(json.isMember("firstRangeSize"));
    // Members in key order.
    std::vector<std::string> names = json.getMemberNames();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // jsoncpp returns member names sorted whatever the text looks like, so the order really
    // written has to be checked in the text itself.
    EXPECT_LT(text.find("\"cacheSize\""), text.find("\"endOff\""));

    config.endOff = 0;
    // An endOff of 0 stays 0 and is not raised to the limit.
    EXPECT_EQ(zvtest::parseRecord(config.encodeConfig(1000))["endOff"].asUInt64(), 0u);
    // endOff is written unsigned, so -1 becomes 2^64 - 1. That is above 1000 and is cut to it,
    // while a limit of 0 means no limit and lets the full value through.
    config.endOff = -1;
    EXPECT_EQ(zvtest::parseRecord(config.encodeConfig(1000))["endOff"].asUInt64(), 1000u);
    EXPECT_EQ(zvtest::parseRecord(config.encodeConfig(0))["endOff"].asUInt64(), UINT64_MAX);

    // Read back: the request members return, the annotations do not.
    MDLTaskConfig back(config.encodeConfig(0));
    EXPECT_EQ(back.rawKey, "r");
    // UINT64_MAX in the text turns back into -1, so an open end survives the round trip when no
    // limit is given.
    EXPECT_EQ(back.endOff, -1);
    EXPECT_EQ(back.cacheSize, 64);
    EXPECT_EQ(back.requestPriority, 2);
    EXPECT_EQ(back.getUrls(), config.getUrls());
    EXPECT_EQ(back.dataFilter, config.dataFilter);
    EXPECT_TRUE(back.traceId.empty());
    // The btag was in the text, as checked above, but reading does not take it over.
    EXPECT_EQ(back.btag, 0u);
    EXPECT_EQ(back.forbidP2p, 0);
}

TEST(MDLTaskConfig, JsonReadingSkipsWhatDoesNotFit) {
    MDLTaskConfig config;
    // Each member is judged on its own: one of the wrong type or range keeps its default and the
    // rest are still read. A single string is accepted for urls, and dataFilter loses only the
    // element that is not a number.
    config.parse("{\"requestType\":\"7\",\"off\":-5,\"endOff\":12,\"cacheSize\":1.5,\"fileKey\":3,"
                 "\"rawKey\":\"r\",\"urls\":\"http://h/one\",\"dataFilter\":[1,\"x\",2],\"provider\":4294967296,"
                 "\"priorityLevel\":6}");
    EXPECT_EQ(config.requestType, 2);
    EXPECT_EQ(config.off, 0);
    EXPECT_EQ(config.endOff, 12);
    EXPECT_EQ(config.cacheSize, 0);
    EXPECT_TRUE(config.fileKey.empty());
    EXPECT_EQ(config.rawKey, "r");
    EXPECT_EQ(config.getUrls(), std::vector<std::string>{"http://h/one"});
    EXPECT_EQ(config.dataFilter, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(config.provider, 0);
    EXPECT_EQ(config.priorityLevel, 6);

    // Some of these are valid JSON but not objects, and looking up a member by name in such a
    // value is an error in jsoncpp, so the type of the root matters too.
    for (const char* text : {"", "[1,2]", "\"text\"", "{broken", "42"}) {
        MDLTaskConfig untouched;
        untouched.parse(text);
        EXPECT_EQ(untouched.requestType, 2) << text;
        EXPECT_TRUE(untouched.getUrls().empty()) << text;
    }
    // Deep nesting is a bad text, not an exception.
    MDLTaskConfig deep;
    // Past its nesting limit the jsoncpp reader throws instead of returning a failure, so parse
    // has to catch that.
    EXPECT_NO_THROW(deep.parse(std::string(100000, '[')));
}

TEST(MDLTaskConfig, CopiesCarryTheRequestAndLeaveTheRest) {
    MDLTaskConfig source;
    source.fileKey = "f";
    source.off = 7;
    source.appendUrl("http://h/a");
    source.traceId = "T";
    source.logId = 99;
    source.preloadSize = 5;
    source.stag = "s";
    source.gid = "g";
    source.feedId = 12;
    source.retryErrCnt = 3;
    source.requestHeaderMap["A"] = "1";

    // Members that are not carried over start at their defaults in a new copy. A member added to
    // the class therefore needs a decision whether copies take it.
    MDLTaskConfig copy(source);
    EXPECT_EQ(copy.fileKey, "f");
    EXPECT_EQ(copy.off, 7);
    EXPECT_EQ(copy.getUrls(), source.getUrls());
    EXPECT_EQ(copy.traceId, "T");
    EXPECT_EQ(copy.logId, 99);
    EXPECT_EQ(copy.preloadSize, 5);
    EXPECT_TRUE(copy.stag.empty());
    EXPECT_TRUE(copy.gid.empty());
    EXPECT_EQ(copy.feedId, -1);
    EXPECT_EQ(copy.retryErrCnt, -1);
    EXPECT_TRUE(copy.requestHeaderMap.empty());

    // Assignment skips the same members, but the target already has values, and these stay: stag
    // remains "mine" instead of being reset.
    MDLTaskConfig assigned;
    assigned.stag = "mine";
    assigned.feedId = 1;
    assigned = source;
    EXPECT_EQ(assigned.fileKey, "f");
    EXPECT_EQ(assigned.stag, "mine");
    EXPECT_EQ(assigned.feedId, 1);
    const MDLTaskConfig& self = assigned;
    // Assigning through a reference keeps the compiler from warning about plain self-assignment.
    // The URL list must be neither emptied nor doubled.
    assigned = self; // harmless
    EXPECT_EQ(assigned.getUrls().size(), 1u);
}

} // namespace
