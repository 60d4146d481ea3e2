#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/dict.h>
}

#include "player/demux/FFDemuxer.h"
#include "player/formats/FFmpegInit.h"
#include "tests/core/LogCapture.h"
#include "tests/demux/DemuxTestParent.h"

namespace {

using com::xq::zvm::player::FFDemuxer;
using Dict = std::map<std::string, std::string>;

std::string address(const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }

Dict toMap(AVDictionary* dict) {
    Dict out;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX))) out[e->key] = e->value;
    return out;
}

class FFDemuxerOptionsTest : public ::testing::Test {
protected:
    Dict options(const std::string& url = "http://127.0.0.1/a.mp4") {
        auto demuxer = parent.makeDemuxer(url);
        AVDictionary* dict = demuxer->setOptions();
        Dict out = toMap(dict);
        av_dict_free(&dict);
        return out;
    }

    zvtest::RecordingPlayerLink link;
    zvtest::DemuxTestParent parent;
};

TEST_F(FFDemuxerOptionsTest, DefaultsGiveTheGoldenDictionary) {
    const std::string ua = "daduvuda(version:2.10.42.12-xcframework)";
    const Dict expected = {
        {"tls_verify", "1"},
        // The loader's verifier trusts the same bundle.
        {"ca_file", std::getenv("SSL_CERT_FILE") != nullptr && *std::getenv("SSL_CERT_FILE") != '\0'
                        ? std::getenv("SSL_CERT_FILE")
                        : "/etc/ssl/certs/ca-certificates.crt"},
        {"reconnect", "true"},
        {"io_open_reconnect", "true"},
        {"reconnect_delay_max", "30"},
        {"timeout", "5000000"},
        {"zvmp_dns_parse_enable", "1"},
        {"zvmp_dns_parse_timeout", "5000000"},
        {"is_redirect", "false"},
        {"user_agent", ua},
        {"aptr", "0"},
        {"zv_opaque", "0"},
        {"cur_video_bitrate", "0"},
        {"cur_audio_bitrate", "0"},
        {"start_time", "0"},
        {"abr", address(&link.abr)},
        {"abr_probe_mode", "0"},
        {"disable_short_seek", "0"},
        {"report_request_headers", "false"},
        {"report_response_headers", "false"},
        {"enable_index_cache", "false"},
        {"enable_async", "false"},
        {"range_mode", "0"},
        {"read_mode", "0"},
        {"video_range_size", "1048576"},
        {"audio_range_size", "409600"},
        {"video_range_time", "5000"},
        {"audio_range_time", "10000"},
        {"update_timestamp_mode", "1"},
        {"mdl_seek_reopen", "0"},
        {"prefer_nearest_sample", "0"},
        {"prefer_nearest_max_pos_offset", "1048576"},
        {"optimize_read_packet", "0"},
        {"live_start_index", "-3"},
        {"enable_refresh_by_time", "false"},
        {"probesize", "5000000"},
        {"analyzeduration", "0"},
        {"cal_real_speed", "1"},
        {"quic_keep_host", "0"},
        {"enable_optimize_radio_mode", "false"},
        {"enable_master_optimize", "0"},
        {"optimize_start_time_prerender", "0"},
        {"enable_async_init_audio_io", "false"},
        {"enable_async_download", "false"},
        {"individually_interrupt", "false"},
        {"optimize_init_block", "0"},
        {"forbid_async_download", "false"},
        {"enable_seek_async_opt", "false"},
        {"dash_enable_seek_interrupt", "false"},
        {"enable_range_optimize", "false"},
        {"enable_opt_prerender", "false"},
        {"enable_async_probe", "false"},
        {"enable_opt_async_download", "false"},
        {"enable_media_data_range_early", "false"},
        {"enable_header_data_range", "false"},
        {"enable_quick_check_resource", "false"},
        {"enable_async_seek_in_buffer", "false"},
        {"hijack_exit", "false"},
        {"seg_max_retry", "0"},
        {"enable_seg_error", "0"},
        {"startOffset", "0"},
        {"declareLength", "0"},
    };
    EXPECT_EQ(options(), expected);
}

// One setting changed against the defaults: the options it must give and
// the ones it must leave out.
struct Row {
    const char* name;
    std::map<int, int> ints;
    std::map<int, int> config;
    std::map<int, std::string> strings;
    Dict present;
    std::vector<std::string> absent;
};

TEST_F(FFDemuxerOptionsTest, SettingsChangeTheirOptions) {
    const std::string longText(400, 'x');
    const std::vector<Row> rows = {
        {"store's initial values", {{136, 9}, {190, 1}, {579, 1}}, {}, {},
         {{"reconnect_delay_max", "9"}, {"io_open_timeout", "5000000"}, {"timeout", "5000000"}}, {"is_redirect"}},
        {"cache length forbids reconnect", {{152, 1}, {135, 1}}, {}, {},
         {{"reconnect", "false"}, {"io_open_reconnect", "false"}}, {}},
        {"live forbids reconnect", {{25156, 1}, {135, 1}}, {}, {}, {{"reconnect", "false"}}, {}},
        {"reconnect out of range", {{135, 2}}, {}, {}, {}, {"reconnect", "io_open_reconnect"}},
        {"delay 0", {{136, 0}}, {}, {}, {{"reconnect_delay_max", "0"}}, {}},
        {"delay below -1", {{136, -2}}, {}, {}, {}, {"reconnect_delay_max"}},
        {"probesize 32", {{25073, 32}}, {}, {}, {{"probesize", "32"}}, {}},
        {"probesize 31", {{25073, 31}}, {}, {}, {}, {"probesize"}},
        {"configured time-out", {{579, 1}}, {{42011, 1}, {42012, 1000}}, {},
         {{"timeout", "1000"}, {"io_open_timeout", "1000"}}, {}},
        {"no time-out", {{25003, -1}, {579, 1}}, {}, {}, {}, {"timeout", "io_open_timeout"}},
        {"user agent text", {}, {}, {{30021, "app/1"}},
         {{"user_agent", "daduvuda(version:2.10.42.12-xcframework,app/1)"}}, {}},
        {"long user agent cut at 255", {}, {}, {{30021, longText}},
         {{"user_agent", ("daduvuda(version:2.10.42.12-xcframework," + longText).substr(0, 255)}}, {}},
        {"headers with a host", {}, {}, {{30003, "A: b\r\nHost: origin\r\nC: d\r\n"}},
         {{"headers", "A: b\r\nHost: origin\r\nC: d\r\n"}, {"verifyhost", "origin"}}, {}},
        {"host on the last line", {}, {}, {{30003, "A: b\r\nHost: end"}}, {{"verifyhost", "end"}}, {}},
        {"headers without a host", {}, {}, {{30003, "A: b\r\n"}}, {{"headers", "A: b\r\n"}}, {"verifyhost"}},
        {"track ids", {{66469, 3}, {933, 5}}, {}, {}, {{"cur_audio_infoid", "3"}, {"cur_video_infoid", "5"}}, {}},
        {"auto range", {{376, 1}, {371, 2}, {25187, -5}}, {}, {},
         {{"r_cache_mode", "2"}, {"r_auto_range", "1"}, {"auto_range_offset", "0"}}, {}},
        {"auto range offset", {{376, 1}, {371, 1}, {25187, 70}}, {}, {}, {{"auto_range_offset", "70"}}, {}},
        {"cache mode 3 has no auto range", {{376, 1}, {371, 3}}, {}, {}, {}, {"r_cache_mode", "r_auto_range"}},
        {"radio mode", {{361, 1}, {25102, 1}}, {}, {},
         {{"radio_mode", "1"}, {"enable_optimize_radio_mode", "true"}}, {}},
        {"radio mode needs both", {{361, 1}}, {}, {}, {}, {"radio_mode"}},
        {"live play type has no abr", {{25202, 0}}, {}, {}, {}, {"abr"}},
        {"socket pool not available", {{326, 1}}, {}, {}, {}, {"gsc", "multiple_requests"}},
        {"switches", {{25168, 1}, {25182, 1}, {413, 1}, {498, 1}, {201, 4096}}, {{40095, 1}, {46013, 0}, {42084, 1}},
         {},
         {{"fastopen", "1"},
          {"check_corrupt_packet", "1"},
          {"unlimit_header", "1"},
          {"find_stream_info", "1"},
          {"recv_buffer_size", "4096"},
          {"allowed_extensions", "ALL"},
          {"http_persistent", "0"},
          {"ignore_length", "true"}},
         {}},
        {"ranges out of range", {{571, 6}, {572, 4}, {578, 3}, {331, 2}, {25232, 2}, {25203, 2}}, {}, {}, {},
         {"range_mode", "read_mode", "update_timestamp_mode", "abr_probe_mode", "cal_real_speed", "quic_keep_host"}},
    };
    for (const Row& row : rows) {
        parent.ints = row.ints;
        parent.strings = row.strings;
        parent.config = com::xq::yqbkit::RefPtr<com::xq::zvm::AVConfig>::makeNew();
        for (const auto& c : row.config) parent.config->setIntValue(c.first, c.second);
        const Dict got = options();
        for (const auto& p : row.present) {
            const auto it = got.find(p.first);
            ASSERT_NE(it, got.end()) << row.name << ": " << p.first << " missing";
            EXPECT_EQ(it->second, p.second) << row.name << ": " << p.first;
        }
        for (const std::string& name : row.absent) EXPECT_EQ(got.count(name), 0u) << row.name << ": " << name;
    }
}

TEST_F(FFDemuxerOptionsTest, SocketPoolTableWhenThePlayerOffersOne) {
    const int table = 0;
    link.socketPool = &table;
    EXPECT_EQ(options().count("gsc"), 0u); // not asked for
    parent.ints[326] = 1;
    const Dict got = options();
    ASSERT_EQ(got.count("gsc"), 1u);
    EXPECT_EQ(got.at("gsc"), address(&table));
    EXPECT_EQ(got.at("multiple_requests"), "1");
}

TEST_F(FFDemuxerOptionsTest, AddressOptionsAreUnsignedDecimal) {
    parent.int64s[34001] = 7;
    EXPECT_EQ(options()["network_handle"], "7");

    // The application environment: the log context itself, or (configuration
    // 49035 = 3) a record that starts with the log context's first word.
    void* firstWord = reinterpret_cast<void*>(0x1234);
    void* logContext[2] = {firstWord, nullptr};
    parent.ptrs[177] = reinterpret_cast<long>(logContext);
    Dict plain = options();
    EXPECT_EQ(plain["aptr"], address(logContext));
    EXPECT_EQ(plain["zv_opaque"], plain["aptr"]);

    parent.config->setIntValue(49035, 3);
    auto demuxer = parent.makeDemuxer("http://127.0.0.1/a.mp4");
    AVDictionary* dict = demuxer->setOptions();
    Dict withRecord = toMap(dict);
    av_dict_free(&dict);
    void* record = demuxer->getAppEnvPtr();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(withRecord["aptr"], address(record));
    EXPECT_EQ(*static_cast<void**>(record), firstWord);
    EXPECT_EQ(static_cast<void**>(record)[1], static_cast<com::xq::zvm::FFioCallback*>(demuxer.get()));
}

TEST_F(FFDemuxerOptionsTest, LiveUrlsGetTheCallbackTable) {
    EXPECT_EQ(options("LIVE://host/stream")["cbptr"], address(com::xq::zvm::ffmpeg::ff_get_callback_ptr()));
    EXPECT_EQ(options("http://host/live").count("cbptr"), 0u);
}

TEST_F(FFDemuxerOptionsTest, HeaderValuesAreNeverLogged) {
    zvtest::LogCapture capture(zvtest::LogCapture::kOutputOn);
    parent.strings[30003] = "Cookie: session=supersecret\r\nHost: origin\r\n";
    const Dict got = options();
    ASSERT_EQ(got.count("headers"), 1u);
    const std::vector<std::string> lines = capture.take();
    ASSERT_FALSE(lines.empty()); // the options were logged
    for (const std::string& line : lines) EXPECT_EQ(line.find("supersecret"), std::string::npos) << line;
}

class ThirdPartyOptionsTest : public FFDemuxerOptionsTest {
protected:
    AVDictionary* hostDictionary() {
        AVDictionary* host = nullptr;
        av_dict_set(&host, "user_agent", "host-agent", 0);
        av_dict_set(&host, "custom", "1", 0);
        av_dict_set(&host, "abr", "1", 0);
        av_dict_set(&host, "aptr", "2", 0);
        av_dict_set(&host, "avio_opts", "3", 0);
        return host;
    }
};

TEST_F(ThirdPartyOptionsTest, EnabledMergesBesideOursButNeverAnAddress) {
    zvtest::LogCapture capture(zvtest::LogCapture::kOutputOn);
    parent.ints[565] = 1;
    parent.ptrs[568] = reinterpret_cast<long>(hostDictionary());
    auto demuxer = parent.makeDemuxer("http://127.0.0.1/a.mp4");
    AVDictionary* dict = nullptr;
    av_dict_set(&dict, "user_agent", "ours", 0);
    av_dict_set(&dict, "abr", "10", 0);

    EXPECT_EQ(demuxer->setThirdPartyOptions(dict), 0);
    EXPECT_EQ(av_dict_count(dict), 5); // ours 2, multi-key agent, custom, the switch
    std::vector<std::string> agents;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(dict, "user_agent", e, 0))) agents.push_back(e->value);
    EXPECT_EQ(agents, (std::vector<std::string>{"ours", "host-agent"}));
    EXPECT_STREQ(av_dict_get(dict, "abr", nullptr, 0)->value, "10");
    EXPECT_EQ(av_dict_get(dict, "aptr", nullptr, 0), nullptr);
    EXPECT_EQ(av_dict_get(dict, "avio_opts", nullptr, 0), nullptr);
    EXPECT_STREQ(av_dict_get(dict, "custom", nullptr, 0)->value, "1");
    EXPECT_STREQ(av_dict_get(dict, "thirdparty_protocol", nullptr, 0)->value, "enable");
    EXPECT_EQ(parent.ptrs.count(568), 0u); // released and cleared
    EXPECT_EQ(parent.cleared568, 1);
    av_dict_free(&dict);

    bool warned = false;
    for (const std::string& line : capture.take()) {
        if (line.find("aptr") != std::string::npos && line.find("ignored") != std::string::npos) warned = true;
        EXPECT_EQ(line.find("host-agent"), std::string::npos) << "host values are not logged: " << line;
    }
    EXPECT_TRUE(warned);
}

TEST_F(ThirdPartyOptionsTest, DisabledReleasesTheHostDictionaryAndMergesNothing) {
    parent.ptrs[568] = reinterpret_cast<long>(hostDictionary());
    auto demuxer = parent.makeDemuxer("http://127.0.0.1/a.mp4");
    AVDictionary* dict = nullptr;
    av_dict_set(&dict, "a", "1", 0);
    EXPECT_EQ(demuxer->setThirdPartyOptions(dict), -1);
    EXPECT_EQ(av_dict_count(dict), 1);
    EXPECT_EQ(parent.cleared568, 1);
    EXPECT_EQ(parent.ptrs.count(568), 0u);
    av_dict_free(&dict);
}

TEST_F(ThirdPartyOptionsTest, WithoutAHostDictionaryNothingIsReleased) {
    auto demuxer = parent.makeDemuxer("http://127.0.0.1/a.mp4");
    EXPECT_EQ(demuxer->setThirdPartyOptions(nullptr), -1);
    AVDictionary* dict = nullptr;
    av_dict_set(&dict, "a", "1", 0);
    EXPECT_EQ(demuxer->setThirdPartyOptions(dict), -1);
    parent.ints[565] = 1;
    EXPECT_EQ(demuxer->setThirdPartyOptions(dict), -1);
    EXPECT_STREQ(av_dict_get(dict, "thirdparty_protocol", nullptr, 0)->value, "enable");
    EXPECT_EQ(parent.cleared568, 0);
    av_dict_free(&dict);
}

TEST(InsertHeaderExtraInfoTest, EditsTheExtraInfoHeader) {
    struct Case {
        const char* headers; // null: none
        const char* key;
        const char* value;
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, "loopcount", "1", "X-Zv-ExtraInfo:loopcount=1\r\n"},
        {"", "loopcount", "1", "X-Zv-ExtraInfo:loopcount=1\r\n"},
        {"X-Zv-ExtraInfo:loopcount=1\r\nA: b\r\n", "loopcount", "2", "A: b\r\nX-Zv-ExtraInfo:loopcount=2\r\n"},
        {"X-Zv-ExtraInfo:a=1&loopcount=1\r\n", "loopcount", "2", "X-Zv-ExtraInfo:a=1&&loopcount=2\r\n"},
        {"X-Zv-ExtraInfo:loopcount=1&a=1\r\n", "loopcount", "2", "X-Zv-ExtraInfo:a=1&loopcount=2\r\n"},
        {"A: b\r\n", "loopcount", "3", "A: b\r\nX-Zv-ExtraInfo:loopcount=3\r\n"},
        {"A: b", "k", "v", "A: bX-Zv-ExtraInfo:k=v\r\n"},
        {"A: b\r\nX-Zv-ExtraInfo:x=1", "k", "v", "A: b\r\nX-Zv-ExtraInfo:x=1&k=v\r\n"},
        // An empty key matches at the start of the line: the whole line goes.
        {"X-Zv-ExtraInfo:a=1\r\n", "", "v", "=v\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FFDemuxer::insertHeaderExtraInfo(c.headers, c.key, c.value), c.expected)
            << (c.headers ? c.headers : "(null)") << " / " << c.key;
    }
}

} // namespace
