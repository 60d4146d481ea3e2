/*
 * Checks which transport options the demuxer writes into an FFmpeg dictionary for given parent
 * settings. A test fills the parent's integer, text, pointer and 64-bit answers, builds a demuxer
 * for a URL and calls setQuicOptions() or setOptions() without opening the input. The dictionary
 * is copied into a sorted map, so that present, absent and exact values are easy to compare. The
 * last test captures the log as well and checks how the integer options are split over lines.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/dict.h>
}

#include "player/demux/FFDemuxer.h"
#include "tests/core/LogCapture.h"
#include "tests/demux/DemuxTestParent.h"

namespace {

using Dict = std::map<std::string, std::string>;

// An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the last entry back
// moves on to the next one. The texts are copied, so the map outlives the dictionary, which the
// caller still has to free.
Dict toMap(AVDictionary* dict) {
    Dict out;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX))) out[e->key] = e->value;
    return out;
}

class FFDemuxerQuicTest : public ::testing::Test {
protected:
    // Runs the transport rules alone, starting from no dictionary. A new demuxer is made per call,
    // so changes to the parent between two calls show in the result.
    Dict quic() {
        auto demuxer = parent.makeDemuxer("httpq://127.0.0.1/live.flv");
        AVDictionary* dict = demuxer->setQuicOptions(nullptr);
        Dict out = toMap(dict);
        av_dict_free(&dict);
        return out;
    }
    // Runs the whole option setup, where the URL decides whether the transport rules apply.
    Dict all(const std::string& url) {
        auto demuxer = parent.makeDemuxer(url);
        AVDictionary* dict = demuxer->setOptions();
        Dict out = toMap(dict);
        av_dict_free(&dict);
        return out;
    }

    zvtest::RecordingPlayerLink link;
    zvtest::DemuxTestParent parent;
};

TEST_F(FFDemuxerQuicTest, UnsetKeysWriteOnlyTheTimeOutsTheJobDelayAndTheConfigDefault) {
    // The whole map is compared, so one extra option would fail the test as well. An unset
    // time-out key gives 6000, which is not the same as a key set to 0: that writes no time-out at
    // all.
    const Dict expected = {
        {"quic_timeout", "6000"},
        {"httpx_timeout", "6000"},
        {"main_job_delay", "-1"},
        {"quic_use_lsquic", "0"},
    };
    EXPECT_EQ(quic(), expected);
}

struct Row {
    const char* name;
    std::map<int, int> ints;
    // Options that must be there with this value; others may be present too, such as the defaults.
    Dict present;
    std::vector<std::string> absent;
};

TEST_F(FFDemuxerQuicTest, EachRuleAtItsEdges) {
    // Key 25003 is in microseconds and the option in milliseconds: 2500000 becomes 2500, while
    // 800000, less than a second, becomes 5000. The other rows mostly sit on both sides of a
    // limit. An MTU of 1460 is written and 1461 is left out, a window of 16385 is written and
    // 16384 is left out, and version 39 passes where 38 does not. A value outside its range is
    // dropped, not clamped, so the option is absent.
    const std::vector<Row> rows = {
        {"time-out below a second", {{25003, 800000}}, {{"quic_timeout", "5000"}, {"httpx_timeout", "5000"}}, {}},
        {"time-out 2.5 s", {{25003, 2500000}}, {{"quic_timeout", "2500"}, {"httpx_timeout", "2500"}}, {}},
        {"time-out 0", {{25003, 0}}, {}, {"quic_timeout", "httpx_timeout"}},
        {"mtu at its top", {{25212, 1460}, {748, 1450}}, {{"init_mtu", "1460"}, {"httpx_init_mtu", "1450"}}, {}},
        {"mtu past its top", {{25212, 1461}, {748, 1451}}, {}, {"init_mtu", "httpx_init_mtu"}},
        {"mtu 0", {{25212, 0}, {748, 0}}, {}, {"init_mtu", "httpx_init_mtu"}},
        {"one key, two log levels", {{700, 2}}, {{"quic_log_level", "2"}, {"http_log_level", "2"}}, {}},
        {"log level past 3", {{700, 4}}, {}, {"quic_log_level", "http_log_level"}},
        {"versions", {{25227, 39}, {730, 38}}, {{"quic_version", "39"}}, {"httpx_quic_version"}},
        {"store's initial buffer sizes", {{693, 65535}, {692, 8388608}, {747, 8388608}},
         {{"quic_recv_buffer_size", "8388608"}, {"httpx_recv_buffer_size", "8388608"}},
         {"quic_send_buffer_size"}},
        {"receive windows", {{25230, 16384}, {25231, 16385}, {745, 16385}, {746, 16384}},
         {{"quic_stream_rwnd", "16385"}, {"httpx_session_rwnd", "16385"}},
         {"quic_session_rwnd", "httpx_stream_rwnd"}},
        {"check interval", {{718, 49999}}, {}, {"quicu_check_interval"}},
        {"three-valued", {{695, 2}, {1003, 3}, {740, 4}}, {{"quic_msg_frame_lost", "2"}, {"httpx_priority", "4"}},
         {"ssr_always"}},
        {"job delay below -1", {{778, -2}}, {}, {"main_job_delay"}},
        {"flags", {{25211, 1}, {732, 0}, {755, 2}, {729, 1}}, {{"quic_cert_verify", "1"}, {"enable_cert_verify", "0"}, {"use_quic", "1"}},
         {"disable_crypto"}},
        {"positive", {{25214, 0}, {728, 2}, {726, 1}}, {{"http_version", "2"}, {"quic_net_info_period", "1"}},
         {"init_rtt"}},
        {"non-negative", {{25225, 0}, {779, -1}, {1004, 7}},
         {{"quic_read_block_timeout", "0"}, {"suggest_sending_rate", "7"}}, {"cache_max_age_sec"}},
    };
    for (const Row& row : rows) {
        // Assigning replaces the whole map, so no key of the previous row leaks into this one.
        parent.ints = row.ints;
        const Dict got = quic();
        for (const auto& p : row.present) {
            const auto it = got.find(p.first);
            // Stops here when the option is missing, because the next line reads through the
            // iterator.
            ASSERT_NE(it, got.end()) << row.name << ": " << p.first << " missing";
            EXPECT_EQ(it->second, p.second) << row.name << ": " << p.first;
        }
        for (const std::string& name : row.absent) EXPECT_EQ(got.count(name), 0u) << row.name << ": " << name;
    }
}

TEST_F(FFDemuxerQuicTest, TextsPointersAndTheNetworkId) {
    // The parent hands out the addresses of these two texts as integers, so they must live until
    // quic() has returned.
    const std::string quicJson = "{\"a\":1}";
    const std::string httpJson = "{\"b\":2}";
    parent.strings[30028] = "scfg.example";
    parent.strings[30025] = "wifi";
    parent.strings[757] = "ls-x";
    parent.strings[758] = "ls-q";
    parent.ptrs[714] = reinterpret_cast<long>(quicJson.c_str());
    parent.ptrs[715] = reinterpret_cast<long>(httpJson.c_str());
    // Larger than 32 bits can hold, so the id comes out whole only if it stays 64-bit all the way.
    parent.int64s[34001] = 12345678901LL;
    parent.config->setIntValue(42200, 1);
    const Dict got = quic();
    EXPECT_EQ(got.at("scfg_address"), "scfg.example");
    EXPECT_EQ(got.at("network_class"), "wifi");
    EXPECT_EQ(got.at("httpx_lsengine_params"), "ls-x");
    EXPECT_EQ(got.at("quic_lsengine_params"), "ls-q");
    EXPECT_EQ(got.at("quic_config_json"), quicJson);
    EXPECT_EQ(got.at("http_config_json"), httpJson);
    EXPECT_EQ(got.at("cellular_net_id"), "12345678901");
    EXPECT_EQ(got.at("quic_use_lsquic"), "1");

    // An id of 0 counts as no network and writes nothing, just like the missing texts and
    // pointers.
    parent.int64s[34001] = 0;
    parent.strings.clear();
    parent.ptrs.clear();
    const Dict none = quic();
    for (const char* name : {"cellular_net_id", "scfg_address", "network_class", "quic_config_json", "http_config_json",
                             "httpx_lsengine_params", "quic_lsengine_params"}) {
        EXPECT_EQ(none.count(name), 0u) << name;
    }
}

TEST_F(FFDemuxerQuicTest, OnlyUrlsThatAskForTheTransportGetThemAndTheyReplaceTheKeepHostValue) {
    // The two keys disagree on purpose: the plain URL ends with "0", and the URLs that ask for the
    // transport end with "1", written over it.
    parent.ints[25203] = 0;
    parent.ints[719] = 1;
    EXPECT_EQ(all("http://127.0.0.1/a.flv").count("quic_timeout"), 0u);
    EXPECT_EQ(all("http://127.0.0.1/a.flv").at("quic_keep_host"), "0");
    // The transport is asked for either by the scheme or by the proto parameter of an ordinary
    // http URL.
    for (const char* url : {"httpq://127.0.0.1/a.flv", "http://127.0.0.1/a.flv?proto=HTTPX"}) {
        const Dict got = all(url);
        EXPECT_EQ(got.at("quic_timeout"), "6000") << url; // key 25003 unset: read as -1 here
        EXPECT_EQ(got.at("quic_keep_host"), "1") << url;
        EXPECT_EQ(got.at("tls_verify"), "1") << url; // our transport's check stays on
    }
}

// The message part of a captured line ("<...>text").
std::string messageOf(const std::string& line) {
    const size_t end = line.find('>');
    std::string text = end == std::string::npos ? line : line.substr(end + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

TEST_F(FFDemuxerQuicTest, IntegerOptionsAreLoggedInNameOrderInLinesCutAt412Characters) {
    // Enough options to need several lines.
    for (int key : {25209, 25211, 25213, 25221, 25222, 25223, 25224, 25226, 25229, 25228, 694, 696, 697, 698, 708,
                    711, 712, 717, 719, 720, 729, 731, 732, 733, 738, 780, 632, 754, 755, 716, 721, 725, 727, 756}) {
        parent.ints[key] = 1;
    }
    // Six-digit values make these entries longer, which helps to fill more than one line.
    for (int key : {25214, 25215, 25216, 25217, 25218, 25219, 25220, 728, 726}) parent.ints[key] = 123456;
    zvtest::LogCapture capture(zvtest::LogCapture::kOutputOn);
    const Dict got = quic();
    std::string expected;
    // The map is ordered by name, so this builds the text in the order the log has to follow.
    for (const auto& entry : got) {
        // Texts are logged on their own; all these are integers.
        expected += entry.first + ":" + entry.second + ";";
    }
    std::vector<std::string> lines;
    const std::regex entries("([a-z_]+:-?[0-9]+;)+");
    for (const std::string& line : capture.take()) {
        const std::string text = messageOf(line);
        // Only lines made up entirely of name:integer; entries are kept, which filters out other
        // log output.
        if (std::regex_match(text, entries)) lines.push_back(text);
    }
    ASSERT_GE(lines.size(), 2u);
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
        joined += lines[i];
        if (i + 1 < lines.size()) {
            EXPECT_GE(lines[i].size(), 412u) << lines[i];
            // The line was cut as soon as it reached the length: without its
            // last entry it was still shorter.
            const size_t lastEntry = lines[i].rfind(';', lines[i].size() - 2);
            // The search starts before the final ';' and finds the one that ends the entry before.
            // In a line of 420 characters whose last entry takes 12, that is index 407, so the
            // line was 408 long without it, still under 412.
            EXPECT_LT(lastEntry + 1, 412u) << lines[i];
        }
    }
    // Joining the lines must give the full list back: no entry is lost, repeated or split at a
    // cut.
    EXPECT_EQ(joined, expected);
}

} // namespace
