// URL and text utilities of the transport.
#include "network/libyqn/libutil/YQNUrlUtils.h"

#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavutil/mem.h>
}

namespace {

struct SplitCase {
    const char* url;
    const char* scheme;
    const char* auth;
    const char* host;
    int port;
    const char* path;
};

TEST(YQNUrlSplit, SplitsTable) {
    const SplitCase cases[] = {
        {"http://name@[::1]:8080/a?b", "http", "name", "::1", 8080, "/a?b"},
        {"host:80", "host", "", "80", -1, ""},
        {"example/path", "", "", "", -1, "example/path"},
        {"https://cdn.example.com/v.mp4?sig=1", "https", "", "cdn.example.com", -1, "/v.mp4?sig=1"},
        {"tcp://10.0.0.1:443?listen", "tcp", "", "10.0.0.1", 443, "?listen"},
        {"http://u:p@x@host:81/p", "http", "u:p@x", "host", 81, "/p"},
        {"http://host/a@b", "http", "", "host", -1, "/a@b"},
        {"http:/one/slash", "http", "", "one", -1, "/slash"},
        {"tcp://[::1]/", "tcp", "", "::1", -1, "/"},
    };
    for (const SplitCase& c : cases) {
        char scheme[32], auth[32], host[64], path[64];
        int port = 0;
        yqn_av_url_split(scheme, sizeof(scheme), auth, sizeof(auth), host, sizeof(host), &port, path, sizeof(path),
                         c.url);
        EXPECT_STREQ(scheme, c.scheme) << c.url;
        EXPECT_STREQ(auth, c.auth) << c.url;
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_STREQ(path, c.path) << c.url;

        char onlyHost[64];
        int onlyPort = 0;
        yqn_av_url_split_hostname(onlyHost, sizeof(onlyHost), &onlyPort, c.url);
        EXPECT_STREQ(onlyHost, c.host) << c.url;
        EXPECT_EQ(onlyPort, c.port) << c.url;
    }
}

TEST(YQNUrlSplit, CutsToBufferAndLeavesZeroSizedBuffersAlone) {
    char scheme[3];
    char host[5];
    char untouched[4] = "xyz";
    yqn_av_url_split(scheme, sizeof(scheme), untouched, 0, host, sizeof(host), nullptr, untouched, 0,
                     "https://longhostname:1/p");
    EXPECT_STREQ(scheme, "ht");
    EXPECT_STREQ(host, "long");
    EXPECT_STREQ(untouched, "xyz");
}

TEST(YQNUrlSplit, CxxSplitTable) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* user;
        const char* host;
        int port;
        const char* path;
        const char* query;
        const char* fragment;
    };
    const Case cases[] = {
        {"just/a/path", "", "", "", -1, "just/a/path", "", ""},
        {"http://a@b@host:8080/p/q?x=1#frag", "http", "a@b", "host", 8080, "/p/q", "x=1", "frag"},
        {"https://[fe80::1]:443/v#top", "https", "", "fe80::1", 443, "/v", "", "top"},
        {"http://host?only=query", "http", "", "host", -1, "", "only=query", ""},
        {"http://host", "http", "", "host", -1, "", "", ""},
    };
    for (const Case& c : cases) {
        std::string scheme, user, host, path, query, fragment;
        int port = 0;
        yqnUrlSplit(&scheme, &user, &host, &port, &path, &query, &fragment, c.url);
        EXPECT_EQ(scheme, c.scheme) << c.url;
        EXPECT_EQ(user, c.user) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
        EXPECT_EQ(query, c.query) << c.url;
        EXPECT_EQ(fragment, c.fragment) << c.url;
    }
    // The texts are appended to.
    std::string path = "pre:";
    yqnUrlSplit(nullptr, nullptr, nullptr, nullptr, &path, nullptr, nullptr, "x");
    EXPECT_EQ(path, "pre:x");
}

TEST(YQNUrlJoin, JoinsTable) {
    char buf[128];
    EXPECT_EQ(yqn_url_join(buf, sizeof(buf), "tcp", nullptr, "::1", 443, nullptr), 15);
    EXPECT_STREQ(buf, "tcp://[::1]:443");
    yqn_url_join(buf, sizeof(buf), "http", "user:pw", "host", -1, "/%s?%d", "p", 7);
    EXPECT_STREQ(buf, "http://user:pw@host/p?7");
    yqn_url_join(buf, sizeof(buf), nullptr, "", "127.0.0.1", 0, nullptr);
    EXPECT_STREQ(buf, "127.0.0.1:0");
    char small[8];
    EXPECT_EQ(yqn_url_join(small, sizeof(small), "https", nullptr, "host", 1, "/path"), 7);
    EXPECT_STREQ(small, "https:/");
}

TEST(YQNMakeAbsoluteUrl, ResolvesTable) {
    struct Case {
        const char* base;
        const char* rel;
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, "seg.ts", "seg.ts"},
        {"http://h/a/b/c.m3u8", "/root.ts", "http://h/root.ts"},
        {"http://h/a/b/c.m3u8", "//other/x", "http://other/x"},
        {"http://h/a/b/c.m3u8?q=1", "seg.ts", "http://h/a/b/seg.ts"},
        {"http://h/a/b/c.m3u8?q=1", "?q=2", "http://h/a/b/c.m3u8?q=2"},
        {"http://h/a/b/c.m3u8", "https://x/y", "https://x/y"},
        {"http://h/a/b/c.m3u8", "../d.ts", "http://h/a/d.ts"},
        {"http://h/a/b/c.m3u8", "../../d.ts", "http://h/d.ts"},
        {"../x/c.m3u8", "../../d.ts", "../../d.ts"},
        {"dir/file", "/abs", "/abs"},
        {"file", "rel", "rel"},
        {"http://h", "/p", "http://h/p"},
    };
    for (const Case& c : cases) {
        char buf[256];
        yqn_ff_make_absolute_url(buf, sizeof(buf), c.base, c.rel);
        EXPECT_STREQ(buf, c.expected) << (c.base ? c.base : "(null)") << " + " << c.rel;
    }
}

TEST(YQNUrlDecode, DecodesTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"a%41+b", "aA b"}, {"a%4", "a%4"}, {"a%zz", "a%zz"}, {"%6a%6A", "jj"}, {"100%", "100%"}, {"", ""},
        {"%%41", "%%41"},
    };
    for (const auto& c : cases) {
        char* decoded = yqn_ff_urldecode(c.first);
        ASSERT_NE(decoded, nullptr);
        EXPECT_STREQ(decoded, c.second) << c.first;
        av_free(decoded);
    }
    EXPECT_EQ(yqn_ff_urldecode(nullptr), nullptr);
}

TEST(YQNFindInfoTag, FindsTags) {
    char value[16];
    EXPECT_EQ(yqn_av_find_info_tag(value, sizeof(value), "listen", "?listen"), 1);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(yqn_av_find_info_tag(value, sizeof(value), "listen", "?a=1&listen=2"), 1);
    EXPECT_STREQ(value, "2");
    EXPECT_EQ(yqn_av_find_info_tag(value, sizeof(value), "listen", "?listenx=1"), 0);
    EXPECT_EQ(yqn_av_find_info_tag(value, sizeof(value), "t", "t=a+b%20c"), 1);
    EXPECT_STREQ(value, "a b%20c");
    char tiny[4];
    EXPECT_EQ(yqn_av_find_info_tag(tiny, sizeof(tiny), "k", "k=abcdef"), 1);
    EXPECT_STREQ(tiny, "abc");
}

struct DigestFields {
    char realm[16] = {0};
    char nonce[8] = {0};
};

void digestField(void* context, const char* key, int keyLen, char** dest, int* destLen) {
    DigestFields* fields = static_cast<DigestFields*>(context);
    if (!strncmp(key, "realm=", keyLen)) {
        *dest = fields->realm;
        *destLen = sizeof(fields->realm);
    } else if (!strncmp(key, "nonce=", keyLen)) {
        *dest = fields->nonce;
        *destLen = sizeof(fields->nonce);
    }
}

TEST(YQNParseKeyValue, StoresQuotedAndPlainValues) {
    DigestFields fields;
    yqn_parse_key_value("realm=\"a \\\"b\\\\\", other=x,  nonce=abcdefghijk", digestField, &fields);
    EXPECT_STREQ(fields.realm, "a \"b\\");
    EXPECT_STREQ(fields.nonce, "abcdefg"); // cut to its buffer
}

TEST(YQNDataToHex, WritesBothCases) {
    const uint8_t data[] = {0x00, 0xAB, 0x7f};
    char out[7] = {0};
    yqn_data_to_hex(out, data, 3, 0);
    EXPECT_STREQ(out, "00AB7F");
    yqn_data_to_hex(out, data, 3, 1);
    EXPECT_STREQ(out, "00ab7f");
}

TEST(YQNStrptime, ParsesHttpDates) {
    struct tm tm = {};
    const char* text = "Sun, 06 Nov 1994 08:49:37 GMT";
    const char* end = yqn_av_small_strptime(text + 5, "%d %b %Y %T", &tm);
    ASSERT_NE(end, nullptr);
    EXPECT_STREQ(end, " GMT");
    EXPECT_EQ(yqn_av_timegm(&tm), 784111777);

    struct tm full = {};
    ASSERT_NE(yqn_av_small_strptime("december  31 2000 23:59:59", "%B %d %Y %H:%M:%S", &full), nullptr);
    EXPECT_EQ(yqn_av_timegm(&full), 978307199);
    struct tm hours = {};
    ASSERT_NE(yqn_av_small_strptime("1234:05 %", "%J:%M %%", &hours), nullptr);
    EXPECT_EQ(hours.tm_hour, 1234);

    struct tm bad = {};
    EXPECT_EQ(yqn_av_small_strptime("24:00:00", "%T", &bad), nullptr);
    EXPECT_EQ(yqn_av_small_strptime("13", "%m", &bad), nullptr);
    EXPECT_EQ(yqn_av_small_strptime("Foo", "%b", &bad), nullptr);
    EXPECT_EQ(yqn_av_small_strptime("x", "%Q", &bad), nullptr);
}

TEST(YQNTimegm, HandlesLeapYearsAndEpoch) {
    struct tm epoch = {};
    epoch.tm_year = 70;
    epoch.tm_mday = 1;
    EXPECT_EQ(yqn_av_timegm(&epoch), 0);
    struct tm leap = {};
    leap.tm_year = 2024 - 1900;
    leap.tm_mon = 1;
    leap.tm_mday = 29;
    EXPECT_EQ(yqn_av_timegm(&leap), 1709164800);
}

TEST(YQNDirEntry, AllocatesWithUnknownFields) {
    YQNIODirEntry* entry = yqn_ff_alloc_dir_entry();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->name, nullptr);
    EXPECT_EQ(entry->size, -1);
    EXPECT_EQ(entry->modification_timestamp, -1);
    EXPECT_EQ(entry->user_id, -1);
    EXPECT_EQ(entry->filemode, -1);
    av_free(entry);
}

TEST(YQNUrlForLog, HidesTheQuery) {
    EXPECT_EQ(yqn_url_for_log("https://h/p?token=secret"), "https://h/p?...");
    EXPECT_EQ(yqn_url_for_log("tcp://h:1"), "tcp://h:1");
}

} // namespace
