// The "http", "https" and "httpproxy" protocols through the URL layer,
// against the scripted loopback HTTP server, a CONNECT proxy and an
// authenticating server.
#include "network/libyqn/libnetwork/YQNHttp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/md5.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/libyqn/libnetwork/YQNTls.h"
#include "tests/network/HttpTestUtil.h"
#include "tests/network/NetTestUtil.h"
#include "tests/support/net/HttpTestServer.h"
#include "tests/support/net/TestPki.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace {

using yqntest::ConnectProxy;
using yqntest::HttpReply;
using yqntest::HttpRequest;
using yqntest::HttpServer;
using yqntest::resourceText;

const std::string kResource = resourceText(10000);

HttpReply serveResource(const HttpRequest&) {
    HttpReply r;
    r.body = kResource;
    r.headers.emplace_back("Content-Type", "video/mp2t");
    return r;
}

std::string md5Hex(const std::string& text) {
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

// The quoted or bare value of `key` in a Digest Authorization value.
std::string digestField(const std::string& value, const std::string& key) {
    size_t pos = value.find(key + "=");
    while (pos != std::string::npos && pos > 0 && value[pos - 1] != ' ' && value[pos - 1] != ',') {
        pos = value.find(key + "=", pos + 1);
    }
    if (pos == std::string::npos) return std::string();
    pos += key.size() + 1;
    if (value[pos] == '"') {
        std::string out;
        for (++pos; pos < value.size() && value[pos] != '"'; ++pos) {
            if (value[pos] == '\\') ++pos;
            out.push_back(value[pos]);
        }
        return out;
    }
    const size_t end = value.find(',', pos);
    return value.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

// A server that asks for Digest (qop "auth") credentials user / "pa:ss" and
// records the nonce counts of the answers it accepted.
struct DigestServer {
    std::mutex mutex;
    std::vector<std::string> counts;
    int challenges = 0;

    HttpReply operator()(const HttpRequest& r) {
        const std::string auth = r.header("Authorization");
        if (auth.compare(0, 7, "Digest ") == 0) {
            const std::string ha1 = md5Hex("user:zv:pa:ss");
            const std::string ha2 = md5Hex(r.method + ":" + digestField(auth, "uri"));
            const std::string expected = md5Hex(ha1 + ":" + "n0nce" + ":" + digestField(auth, "nc") + ":" +
                                                digestField(auth, "cnonce") + ":auth:" + ha2);
            if (digestField(auth, "response") == expected && digestField(auth, "opaque") == "op") {
                std::lock_guard<std::mutex> lock(mutex);
                counts.push_back(digestField(auth, "nc"));
                return serveResource(r);
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        ++challenges;
        HttpReply reply = HttpReply::text(401);
        reply.headers.emplace_back("WWW-Authenticate",
                                   "Digest realm=\"zv\", nonce=\"n0nce\", opaque=\"op\", qop=\"auth,auth-int\"");
        return reply;
    }
};

class HttpProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("http_proxy");
        unsetenv("no_proxy");
    }
    void TearDown() override {
        yqn_url_closep(&h);
        unsetenv("http_proxy");
        unsetenv("no_proxy");
    }

    int open(const std::string& url, std::vector<std::pair<std::string, std::string>> options = {},
             int flags = YQN_URL_RDONLY) {
        yqn_url_closep(&h);
        AVDictionary* dict = nullptr;
        for (const auto& o : options) av_dict_set(&dict, o.first.c_str(), o.second.c_str(), 0);
        const int ret = yqn_url_open_whitelist(&h, url.c_str(), flags, &cb, &dict, nullptr, nullptr, nullptr);
        av_dict_free(&dict);
        return ret;
    }

    std::string readAll(int* last = nullptr, int chunk = 4096) {
        std::string out;
        std::vector<unsigned char> buf(chunk);
        int n;
        while ((n = yqn_url_read(h, buf.data(), chunk)) > 0) out.append(reinterpret_cast<char*>(buf.data()), n);
        if (last) *last = n;
        return out;
    }

    std::string option(const char* name) {
        uint8_t* value = nullptr;
        if (av_opt_get(h->priv_data, name, 0, &value) < 0 || !value) return std::string();
        std::string out(reinterpret_cast<char*>(value));
        av_free(value);
        return out;
    }

    AVNetIOInterruptCB cb{};
    YQNURLContext* h = nullptr;
};

TEST_F(HttpProtocolTest, OpensReadsAndSeeksByReopening) {
    HttpServer server(serveResource);
    ASSERT_EQ(open(server.url("/seg.ts")), 0);
    const HttpRequest first = server.lastRequest();
    EXPECT_EQ(first.header("Range"), "bytes=0-"); // finds out whether it can seek
    EXPECT_EQ(first.header("User-Agent"), "daduvuda(default)57.56.101");
    EXPECT_EQ(first.header("Connection"), "close");
    EXPECT_EQ(h->is_streamed, 0);
    EXPECT_EQ(option("mime_type"), "video/mp2t");
    unsigned char buf[100];
    ASSERT_EQ(yqn_url_read(h, buf, 100), 100);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 100), kResource.substr(0, 100));

    // Queries that need no traffic.
    EXPECT_EQ(yqn_url_seek(h, 0, YQN_SEEK_SIZE), 10000);
    EXPECT_STREQ(reinterpret_cast<const char*>(static_cast<intptr_t>(yqn_url_seek(h, 0, YQN_HTTP_SEEK_PEER_ADDRESS))),
                 "127.0.0.1");
    EXPECT_EQ(yqn_url_seek(h, 0, 0x1000), -1);
    EXPECT_EQ(yqn_url_seek(h, 100, SEEK_SET), 100);
    EXPECT_EQ(yqn_url_seek(h, 0, 7), AVERROR(EINVAL));
    EXPECT_EQ(server.requests(), 1);

    EXPECT_EQ(yqn_url_seek(h, 5000, SEEK_SET), 5000);
    EXPECT_EQ(server.requests(), 2);
    EXPECT_EQ(server.lastRequest().header("Range"), "bytes=5000-");
    EXPECT_EQ(readAll(), kResource.substr(5000));
    EXPECT_EQ(yqn_url_seek(h, -10, SEEK_END), 9990);
    EXPECT_EQ(readAll(), kResource.substr(9990));
}

TEST_F(HttpProtocolTest, LogLinesCarryNoQueriesOrHeaderValues) {
    HttpServer server([](const HttpRequest& r) {
        HttpReply reply = serveResource(r);
        reply.headers.emplace_back("Set-Cookie", "session=s3cr3t; path=/");
        return reply;
    });
    yqntest::LogCapture log;
    ASSERT_EQ(open(server.url("/v?sig=t0ken"), {{"headers", "X-Token: pr1vate\r\n"}, {"cookies", "c=j4r; path=/"}}),
              0);
    EXPECT_EQ(server.lastRequest().header("X-Token"), "pr1vate");
    EXPECT_EQ(server.lastRequest().header("Cookie"), "c=j4r");
    EXPECT_TRUE(log.contains("request: GET /v?... HTTP/1.1"));
    EXPECT_TRUE(log.contains("header='Set-Cookie: ...'"));
    for (const char* secret : {"t0ken", "pr1vate", "j4r", "s3cr3t"}) EXPECT_FALSE(log.contains(secret)) << secret;
}

TEST_F(HttpProtocolTest, RangeAndEndOffsetOptions) {
    HttpServer server(serveResource);
    ASSERT_EQ(open(server.url("/r"), {{"offset", "10"}, {"end_offset", "30"}, {"seekable", "1"}}), 0);
    EXPECT_EQ(server.lastRequest().header("Range"), "bytes=10-29");
    int last = 0;
    EXPECT_EQ(readAll(&last), kResource.substr(10, 20));
    EXPECT_EQ(last, 0); // the URL layer reads the end of the range as the end

    HttpServer wrong([](const HttpRequest& r) {
        HttpReply reply = serveResource(r);
        reply.range = HttpReply::Range::WrongStart;
        return reply;
    });
    EXPECT_EQ(open(wrong.url("/r"), {{"offset", "10"}}), -1);
}

TEST_F(HttpProtocolTest, NotSeekableWithoutRanges) {
    HttpServer server([](const HttpRequest&) { return HttpReply::text(200, "live"); });
    ASSERT_EQ(open(server.url("/live")), 0);
    EXPECT_EQ(h->is_streamed, 1);
    EXPECT_EQ(yqn_url_seek(h, 2, SEEK_SET), AVERROR(ENOSYS));
    EXPECT_EQ(yqn_url_seek(h, 0, SEEK_END), AVERROR(ENOSYS));
    EXPECT_EQ(readAll(), "live"); // the failed seek changed nothing
}

TEST_F(HttpProtocolTest, RedirectsAndTheirLimit) {
    HttpServer server([](const HttpRequest& r) {
        const int hop = atoi(r.target.c_str() + 1);
        return hop > 0 ? HttpReply::redirect(308, "/" + std::to_string(hop - 1)) : serveResource(r);
    });
    ASSERT_EQ(open(server.url("/8")), 0);
    EXPECT_EQ(option("location"), server.url("/0"));
    // Schemes are case-insensitive.
    HttpServer upper([&](const HttpRequest& r) {
        return r.target == "/up" ? HttpReply::redirect(302, "HTTP" + server.url("/0").substr(4)) : serveResource(r);
    });
    ASSERT_EQ(open(upper.url("/up")), 0);
    EXPECT_EQ(option("location"), server.url("/0"));
    EXPECT_EQ(open(server.url("/9")), AVERROR(EIO));
    EXPECT_EQ(open(server.url("/1"), {{"is_redirect", "0"}}), -2021143544);
}

TEST_F(HttpProtocolTest, AnswersItCannotUse) {
    std::atomic<int> mode{0};
    HttpServer server([&](const HttpRequest& r) {
        HttpReply reply = serveResource(r);
        if (mode == 0) reply.gzip = HttpReply::Gzip::Good;
        if (mode == 2) reply = HttpReply::text(404, "gone");
        return reply;
    });
    yqntest::LogCapture log;
    EXPECT_EQ(open(server.url("/gz")), AVERROR(ENOSYS)); // no decompression here
    EXPECT_TRUE(log.contains("Compressed (gzip) content, need zlib with gzip support"));
    mode = 1;
    EXPECT_EQ(open(server.url("/ct"), {{"valid_http_content_type", "video/mp4"}}), AVERROR(EIO));
    ASSERT_EQ(open(server.url("/ct"), {{"valid_http_content_type", "audio/mp4 video/mp2t"}}), 0);
    mode = 2;
    EXPECT_EQ(open(server.url("/missing")), -875574520);
    EXPECT_TRUE(log.contains("HTTP error 404 Not Found"));
}

TEST_F(HttpProtocolTest, UrlWithALineBreakIsRefused) {
    HttpServer server(serveResource);
    EXPECT_EQ(open(server.url("/a\rb")), AVERROR(EINVAL));
    EXPECT_EQ(server.accepts(), 0);
    // The default whitelist is installed; a narrower one refuses http.
    YQNURLContext* other = nullptr;
    EXPECT_EQ(yqn_url_open_whitelist(&other, server.url("/").c_str(), YQN_URL_RDONLY, nullptr, nullptr, "tcp",
                                     nullptr, nullptr),
              AVERROR(EINVAL));
    ASSERT_EQ(open(server.url("/")), 0);
    EXPECT_STREQ(h->protocol_whitelist, "http,https,tls,rtp,tcp,udp,crypto,httpproxy");
}

TEST_F(HttpProtocolTest, DigestAnswersCountTheirNonce) {
    DigestServer digest;
    HttpServer server([&](const HttpRequest& r) { return digest(r); });
    const std::string url = "http://user:pa%3Ass@127.0.0.1:" + std::to_string(server.port()) + "/secret";
    ASSERT_EQ(open(url), 0);
    EXPECT_EQ(readAll().size(), kResource.size());
    EXPECT_EQ(yqn_url_seek(h, 100, SEEK_SET), 100); // a new request, the same state
    EXPECT_EQ(digest.challenges, 1);
    EXPECT_EQ(digest.counts, (std::vector<std::string>{"00000001", "00000002"}));
    EXPECT_NE(server.lastRequest().header("Authorization").find("uri=\"/secret\""), std::string::npos);

    // Wrong credentials: retried while the challenge is new, then the status.
    EXPECT_EQ(open("http://user:wrong@127.0.0.1:" + std::to_string(server.port()) + "/secret"), -825242872);
    EXPECT_EQ(digest.challenges, 3);
}

TEST_F(HttpProtocolTest, BasicAuthentication) {
    HttpServer server([](const HttpRequest& r) {
        if (r.header("Authorization") == "Basic dTpwIHc=") return serveResource(r); // "u:p w"
        HttpReply reply = HttpReply::text(401);
        reply.headers.emplace_back("WWW-Authenticate", "Basic realm=\"b\"");
        return reply;
    });
    ASSERT_EQ(open("http://u:p%20w@127.0.0.1:" + std::to_string(server.port()) + "/"), 0);
    EXPECT_EQ(server.requests(), 2);
    EXPECT_FALSE(server.log()[0].has("Authorization"));
}

TEST_F(HttpProtocolTest, PlainRequestsGoThroughAProxyUnlessExcluded) {
    HttpServer origin(serveResource);
    HttpServer proxy(serveResource); // answers proxy requests itself
    setenv("http_proxy", proxy.url("").c_str(), 1);
    const std::string url = "http://someone:secret@127.0.0.1:" + std::to_string(origin.port()) + "/p?q=1";
    ASSERT_EQ(open(url), 0);
    EXPECT_EQ(proxy.requests(), 1);
    EXPECT_EQ(origin.requests(), 0);
    // The request names the whole URL, without its credentials.
    EXPECT_EQ(proxy.lastRequest().target, "http://127.0.0.1:" + std::to_string(origin.port()) + "/p?q=1");

    setenv("no_proxy", "example.com,127.0.0.1", 1);
    ASSERT_EQ(open(url), 0);
    EXPECT_EQ(origin.requests(), 1);
    EXPECT_EQ(proxy.requests(), 1);
}

TEST_F(HttpProtocolTest, HttpsTunnelsThroughTheEnvironmentsProxy) {
    const yqntest::TestPki& pki = yqntest::TestPki::get();
    ASSERT_TRUE(pki.ok) << pki.error;
    init_custom_verify();
    HttpServer origin(serveResource, true);
    ConnectProxy proxy("pu", "pw");
    ASSERT_TRUE(proxy.ok());
    setenv("http_proxy", ("http://pu:pw@127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    ASSERT_EQ(open(origin.url("/s"), {{"ca_file", pki.caFile}}), 0);
    EXPECT_EQ(readAll().size(), kResource.size());
    EXPECT_EQ(proxy.challenges(), 1); // the first CONNECT was answered with 407
    EXPECT_EQ(proxy.tunnels(), 1);
    EXPECT_EQ(proxy.targets().back(), "127.0.0.1:" + std::to_string(origin.port()));
    // Inside the tunnel the request is an origin request.
    EXPECT_EQ(origin.lastRequest().target, "/s");

    setenv("no_proxy", "127.0.0.1", 1);
    ASSERT_EQ(open(origin.url("/s"), {{"ca_file", pki.caFile}}), 0);
    EXPECT_EQ(proxy.tunnels(), 1);
    EXPECT_EQ(origin.requests(), 2);
}

TEST_F(HttpProtocolTest, ReconnectsAfterABrokenRead) {
    HttpServer server([](const HttpRequest& r) {
        HttpReply reply = serveResource(r);
        if (r.connection == 1) reply.dropAfter = 3000;
        return reply;
    });
    yqntest::LogCapture log;
    ASSERT_EQ(open(server.url("/b"), {{"reconnect", "1"}, {"reconnect_count", "0"}}), 0);
    int last = 0;
    EXPECT_EQ(readAll(&last), kResource.substr(0, 3000));
    EXPECT_EQ(last, AVERROR(EIO));
    EXPECT_TRUE(log.contains("Will reconnect at 3000"));
    EXPECT_TRUE(log.contains("Failed to reconnect at 3000 after 0 reconnect."));
    EXPECT_EQ(server.requests(), 1); // a count of 0 makes no attempt

    HttpServer again([](const HttpRequest& r) {
        HttpReply reply = serveResource(r);
        if (r.connection == 1) reply.dropAfter = 3000;
        return reply;
    });
    ASSERT_EQ(open(again.url("/b"),
                   {{"reconnect", "1"}, {"reconnect_count", "1"}, {"reconnect_delay_max", "1"}}),
              0);
    EXPECT_EQ(readAll(&last), kResource);
    EXPECT_EQ(last, 0);
    EXPECT_TRUE(log.contains("reconnect:1 delay_time:1"));
    ASSERT_EQ(again.requests(), 2);
    EXPECT_EQ(again.log()[1].header("Range"), "bytes=3000-");
}

TEST_F(HttpProtocolTest, CookiesAndChunks) {
    HttpServer server([](const HttpRequest& r) {
        HttpReply reply = serveResource(r);
        reply.range = HttpReply::Range::Ignore;
        reply.chunked = true;
        reply.headers.emplace_back("Set-Cookie", "k=v; path=/; domain=127.0.0.1");
        reply.headers.emplace_back("Set-Cookie", "evil=1; path=/; domain=bank.example");
        return reply;
    });
    ASSERT_EQ(open(server.url("/c")), 0);
    int last = -1;
    EXPECT_EQ(readAll(&last, 333), kResource);
    EXPECT_EQ(last, 0);
    const std::string jar = option("cookies");
    EXPECT_NE(jar.find("k=v"), std::string::npos);
    EXPECT_EQ(jar.find("evil"), std::string::npos);

    HttpServer bad([](const HttpRequest&) {
        HttpReply reply;
        reply.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n";
        return reply;
    });
    ASSERT_EQ(open(bad.url("/")), 0);
    unsigned char buf[16];
    EXPECT_EQ(yqn_url_read(h, buf, sizeof(buf)), AVERROR(EINVAL));
}

// Jar cookies for a request: a path that is a prefix of the request path and
// a domain (one leading dot dropped; the host text when none) that is a suffix
// of the host text with its port, both ignoring case; a line without a path
// is not sent.
TEST_F(HttpProtocolTest, JarCookiesChosenByPathAndDomain) {
    HttpServer server(serveResource);
    const std::string hostText = "127.0.0.1:" + std::to_string(server.port());
    const std::string jar = "a=1; path=/; domain=" + hostText + "\n" + "b=2; path=/other\n" + "c=3; path=/CO\n" +
                            "d=4; path=/; domain=." + hostText + "\n" +
                            "e=5; path=/; domain=www." + hostText + "\n" + "f=6\n" + "g=7; domain=" + hostText + "\n" +
                            "h=8; path=/; domain=127.0.0.1\n";
    ASSERT_EQ(open(server.url("/cookie/x"), {{"cookies", jar}}), 0);
    EXPECT_EQ(server.lastRequest().header("Cookie"), "a=1; c=3; d=4");
}

// The protocol bounds what a misbehaving server sends as the client does:
// heads past their size fail, a chunk framing error or a close before the
// last chunk fails, redirects lead to http(s) only, and a silent or slow
// server meets the read timeout.
TEST_F(HttpProtocolTest, MisbehavingServers) {
    constexpr size_t kCap = size_t(64) << 20;
    std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 100000; ++i) manyHeaders += "X-" + std::to_string(i) + ": 1\r\n";
    manyHeaders += "Content-Length: 3\r\n\r\nabc";
    auto raw = [](const std::string& text) {
        HttpReply r;
        r.raw = text;
        return r;
    };
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Row {
        const char* name;
        std::function<HttpReply(const std::string& self)> reply;
        int open;
        std::string body;
        int last;
    };
    const Row rows[] = {
        {"endless head", [&](const std::string&) { return HttpReply::endlessHead("abc", kCap); }, AVERROR_INVALIDDATA,
         "", 0},
        {"one endless header line", [&](const std::string&) { return HttpReply::endlessHeaderLine("abc", kCap); },
         AVERROR_INVALIDDATA, "", 0},
        {"100,000 small headers", [&](const std::string&) { return raw(manyHeaders); }, AVERROR_INVALIDDATA, "", 0},
        {"garbage chunk-size line", [&](const std::string&) { return raw(chunked + "5\r\nhello\r\nzz\r\n"); }, 0,
         "hello", AVERROR_INVALIDDATA},
        {"chunk longer than announced",
         [&](const std::string&) { return raw(chunked + "5\r\nhello world\r\n0\r\n\r\n"); }, 0, "hello",
         AVERROR_INVALIDDATA},
        {"closed inside a chunk",
         [&](const std::string&) {
             return raw("HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nhello");
         },
         0, "hello", AVERROR(EIO)},
        {"redirect to another scheme",
         [&](const std::string& self) { return HttpReply::redirect(302, "ftp" + self.substr(4)); },
         AVERROR_PROTOCOL_NOT_FOUND, "", 0},
        {"head that never ends its line",
         [&](const std::string&) { return HttpReply::stall("HTTP/1.1 200 OK\r\nX-Pending: a"); }, AVERROR(ETIMEDOUT),
         "", 0},
        {"one byte every 3 s",
         [&](const std::string&) {
             return HttpReply::trickle("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 3000);
         },
         AVERROR(ETIMEDOUT), "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::mutex m;
        std::string self;
        HttpServer server([&](const HttpRequest&) {
            std::lock_guard<std::mutex> lock(m);
            return row.reply(self);
        });
        ASSERT_TRUE(server.ok());
        {
            std::lock_guard<std::mutex> lock(m);
            self = server.url("/r");
        }
        EXPECT_EQ(open(server.url("/r"), {{"timeout", "1000000"}}), row.open);
        if (row.open == 0) {
            int last = 1;
            EXPECT_EQ(readAll(&last), row.body);
            EXPECT_EQ(last, row.last);
        }
        EXPECT_EQ(server.requests(), 1);
    }
}

TEST_F(HttpProtocolTest, PostData) {
    HttpServer server([](const HttpRequest& r) { return HttpReply::text(200, r.method + ":" + r.body); });
    YQNURLContext* post = nullptr;
    ASSERT_EQ(yqn_url_alloc(&post, server.url("/p").c_str(), YQN_URL_RDONLY, nullptr), 0);
    const uint8_t body[] = "{\"a\":1}";
    ASSERT_EQ(av_opt_set_bin(post->priv_data, "post_data", body, 7, 0), 0);
    ASSERT_EQ(av_opt_set(post->priv_data, "content_type", "application/json", 0), 0);
    ASSERT_EQ(yqn_url_connect(post, nullptr), 0);
    unsigned char buf[64];
    const int n = yqn_url_read(post, buf, sizeof(buf));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n > 0 ? n : 0), "POST:{\"a\":1}");
    EXPECT_EQ(server.lastRequest().header("Content-Type"), "application/json");
    EXPECT_EQ(server.lastRequest().header("Content-Length"), "7");
    yqn_url_closep(&post);
}

TEST(YQNHttpProtocolConcurrency, ServesOneClient) {
    const int port = yqntest::freeLoopbackPort("127.0.0.1");
    std::string answer;
    std::thread client([&] {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The server listens once its open started; retry until it does.
        for (int i = 0; i < 500 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)); ++i) usleep(10000);
        const char request[] = "GET /live HTTP/1.1\r\nHost: h\r\n\r\n";
        send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL);
        char buf[512];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) answer.append(buf, n);
        close(fd);
    });
    AVDictionary* dict = nullptr;
    av_dict_set(&dict, "listen", "1", 0);
    YQNURLContext* server = nullptr;
    ASSERT_EQ(yqn_url_open_whitelist(&server, ("http://127.0.0.1:" + std::to_string(port)).c_str(), YQN_URL_WRONLY,
                                     nullptr, &dict, nullptr, nullptr, nullptr),
              0);
    av_dict_free(&dict);
    uint8_t* resource = nullptr;
    av_opt_get(server->priv_data, "resource", 0, &resource);
    EXPECT_STREQ(reinterpret_cast<char*>(resource), "/live");
    av_free(resource);
    EXPECT_EQ(yqn_url_write(server, reinterpret_cast<const unsigned char*>("hello"), 5), 5);
    yqn_url_closep(&server);
    client.join();
    EXPECT_EQ(answer,
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5\r\nhello\r\n0\r\n\r\n");
}

} // namespace
