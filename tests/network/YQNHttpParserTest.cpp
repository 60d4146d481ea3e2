// The HTTP client against the scripted loopback HTTP server: ranges over
// new and pooled connections, redirects, bodies (chunked, gzip, cut),
// statuses, the content-type filter, cookies, the resolver, uploads and
// the server side.
#include "network/libyqn/libnetwork/YQNHttpParser.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/libyqn/libnetwork/YQNHttpCommon.h"
#include "network/libyqn/libnetwork/YQNTls.h"
#include "tests/network/HttpTestUtil.h"
#include "tests/support/net/HttpTestServer.h"
#include "tests/support/net/LoopbackServer.h"
#include "tests/support/net/TestPki.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace {

using namespace com::xq::mediakit::yqn;
using yqntest::FakeHelper;
using yqntest::FakePool;
using yqntest::FakeResolver;
using yqntest::FakeStrategy;
using yqntest::HttpReply;
using yqntest::HttpRequest;
using yqntest::HttpServer;
using yqntest::RecordingNotifyer;
using yqntest::resourceText;

// Every expected body in these tests is a slice of these 10000 bytes, so a wrong offset shows up
// as a mismatch. It is const because server handlers read it while the test thread is inside a
// client call.
const std::string kResource = resourceText(10000);

// Serves kResource at every path with ranges honoured.
HttpReply serveResource(const HttpRequest&) {
    // The reply carries the whole resource and leaves the range to the server's default handling,
    // which cuts it to what the request's Range asks. Later handlers call this function first and
    // then change range, chunked, gzip or dropAfter on the result.
    HttpReply r;
    r.body = kResource;
    r.headers.emplace_back("Content-Type", "video/mp4");
    return r;
}

// One context serves a whole test and may be opened many times. It borrows the notifyer, pool and
// strategy, which are fixture members and so outlive it: TearDown runs before the members are
// destroyed.
class HttpParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Proxy settings inherited from the environment could send the loopback requests somewhere
        // other than the test's own server.
        unsetenv("http_proxy");
        unsetenv("no_proxy");
        ctx = createHttpContext();
        // A fatal failure here skips the test body, yet TearDown still runs. That is fine with a
        // null context, because close and release both accept one and answer 0.
        ASSERT_NE(ctx, nullptr);
        ctx->notifyer = &notes;
        // A new context has seekable -1. With 1, an open from offset 0 without an end sends no
        // Range header, which the request header test relies on.
        ctx->seekable = 1;
    }
    void TearDown() override {
        httpParserClose(ctx);
        releaseHttpContext(&ctx);
    }

    // Takes effect with the next open. The pool pointer and multiple_requests go together: with
    // both set the request says keep-alive, while the default of a plain fixture says close.
    void usePool(bool keepAlive = true) {
        ctx->socket_info_manager = &pool;
        ctx->multiple_requests = keepAlive ? 1 : 0;
    }

    // Closes whatever the last open left, so tests can call it repeatedly on one context. The end
    // is exclusive and 0 means none: 100 and 300 ask for bytes=100-299. No options are passed, so
    // tests that need a CA file or a timeout call httpParserOpen themselves. Recorded notes are
    // kept; a test that counts events across opens clears them itself.
    int open(const std::string& url, uint64_t offset = 0, uint64_t end = 0) {
        httpParserClose(ctx);
        ctx->offset = offset;
        ctx->end_offset = end;
        // Cleared so that a status checked afterwards must come from this open and not from the
        // one before.
        ctx->http_code = 0;
        return httpParserOpen(ctx, url.c_str(), 0, nullptr);
    }

    // Reads until the client answers 0 or an error; the answer in *last.
    std::string readAll(int* last = nullptr, int chunk = 4096) {
        // How the loop ended matters as much as the bytes: 0 is the end of a body, AVERROR_EOF the
        // end of the range asked for, and other negative values are failures. The chunk size sets
        // the size of each read, so an odd or small one makes reads stop inside chunks and gzip
        // data.
        std::string out;
        std::vector<unsigned char> buf(chunk);
        int n;
        while ((n = httpParserRead(ctx, buf.data(), chunk)) > 0) out.append(reinterpret_cast<char*>(buf.data()), n);
        if (last) *last = n;
        return out;
    }

    // Owned by the fixture from SetUp to TearDown. Strings put into it are made with av_strdup, so
    // they match the allocator that frees them.
    YQNHttpContext* ctx = nullptr;
    RecordingNotifyer notes;
    // Not attached until usePool is called. The counters byHost, byAddress and offers tell which
    // lookup an open used and how many connections were handed back.
    FakePool pool;
    // Attached only where a test sets ctx->strategy. Without it the client takes its defaults, and
    // no errors are recorded.
    FakeStrategy strategy;
};

// ---- ranges and the pool ----

TEST_F(HttpParserTest, RangeOverANewConnectionReportsItsProgress) {
    HttpServer server(serveResource);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(open(server.url("/v.mp4?sig=secret"), 100, 300), 0);
    EXPECT_EQ(ctx->http_code, 206);
    EXPECT_EQ(ctx->offset, 100u);
    // The size of the whole resource, 10000, taken from the total of Content-Range and not from
    // the 200 bytes of this answer.
    EXPECT_EQ(ctx->filesize, kResource.size());
    EXPECT_STREQ(ctx->mime_type, "video/mp4");
    EXPECT_STREQ(ctx->peer_ip, "127.0.0.1");
    EXPECT_STREQ(ctx->peer_host, "127.0.0.1");
    EXPECT_EQ(ctx->peer_port, server.port());

    const HttpRequest request = server.lastRequest();
    EXPECT_EQ(request.target, "/v.mp4?sig=secret");
    EXPECT_EQ(request.header("Range"), "bytes=100-299");
    EXPECT_EQ(request.header("Connection"), "close");
    EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(request.header("Accept"), "*/*");
    EXPECT_EQ(request.header("Icy-MetaData"), "1");

    int last = 0;
    // With a 64-byte buffer the 200 bytes need at least four reads, for example 64 + 64 + 64 + 8,
    // so the end of the range is met on a short read.
    EXPECT_EQ(readAll(&last, 64), kResource.substr(100, 200));
    EXPECT_EQ(last, AVERROR_EOF); // the end of the range
    EXPECT_EQ(notes.count(kYQNNotifyOpenStart), 1);
    EXPECT_EQ(notes.count(kYQNNotifyAttemptStart), 1);
    EXPECT_EQ(notes.last(kYQNNotifyLowerProtocol).value, 0);
    // For a fresh connection this note carries the port, and the ready note below has 0. A
    // connection taken from the pool reports 1 there instead, as the next test shows.
    EXPECT_EQ(notes.last(kYQNNotifyNewConnection).value, server.port());
    EXPECT_EQ(notes.last(kYQNNotifyConnectionReady).value, 0);
    EXPECT_EQ(notes.count(kYQNNotifyFirstByte), 1);
    EXPECT_EQ(notes.last(kYQNNotifyStatus).value, 206);
    EXPECT_NE(notes.last(kYQNNotifyRequestHeaders).text.find("Range: bytes=100-299\r\n"), std::string::npos);
    EXPECT_TRUE(notes.sawHeader("Content-Range"));
}

TEST_F(HttpParserTest, FinishedRangeGoesToThePoolAndIsReused) {
    HttpServer server(serveResource);
    usePool();
    ASSERT_EQ(open(server.url("/a"), 0, 1000), 0);
    EXPECT_EQ(server.lastRequest().header("Connection"), "keep-alive");
    int last = 0;
    // The range ends at byte 1000, and the server's body ends there too. Nothing is left unread on
    // the socket, which is the condition for handing it back.
    EXPECT_EQ(readAll(&last, 300), kResource.substr(0, 1000));
    // Handed back with the last byte: the next read finds no connection.
    EXPECT_EQ(last, AVERROR_EOF);
    EXPECT_EQ(ctx->connection, nullptr);
    // An ASSERT, because the lines below index the first kept record.
    ASSERT_EQ(pool.offers, 1);
    EXPECT_EQ(pool.kept[0].state, 1);
    EXPECT_EQ(pool.kept[0].use_count, 1);
    EXPECT_EQ(pool.kept[0].port, server.port());
    EXPECT_STREQ(pool.kept[0].host, "127.0.0.1");

    notes.clear();
    ASSERT_EQ(open(server.url("/b"), 1000, 3000), 0);
    EXPECT_EQ(readAll(), kResource.substr(1000, 2000));
    EXPECT_EQ(server.accepts(), 1);
    EXPECT_EQ(server.requests(), 2);
    // onConnection counts from 0, so 1 means the second request on that connection. Together with
    // one accept and two requests it proves the reuse from the server's side.
    EXPECT_EQ(server.lastRequest().onConnection, 1);
    // Each of the two opens asked the pool once; the first lookup found nothing and led to the new
    // connection.
    EXPECT_EQ(pool.byHost, 2); // no strategy: looked up by host
    EXPECT_EQ(notes.last(kYQNNotifyConnectionReady).value, 1);
    EXPECT_EQ(notes.last(kYQNNotifyReuseCount).value, 1);
    EXPECT_EQ(notes.last(kYQNNotifyReuseAddress).text, "127.0.0.1");
    EXPECT_FALSE(notes.last(kYQNNotifyAddressList).hasText);
    // Still one record, now with a use count of 2: the same connection came back instead of a
    // second one being added beside it.
    EXPECT_EQ(pool.kept.size(), 1u);
    EXPECT_EQ(pool.kept[0].use_count, 2);
}

TEST_F(HttpParserTest, ConnectionWithUnreadBodyNeverGoesToThePool) {
    // A server that ignores Range answers 200 with the whole resource; the
    // rest of that body must not be read as the next answer.
    std::atomic<bool> ignoreRange{true};
    // The flag is atomic because the handler reads it outside the test thread, while the test
    // changes it between opens.
    HttpServer server([&](const HttpRequest& r) {
        HttpReply reply = serveResource(r);
        if (ignoreRange.load()) reply.range = HttpReply::Range::Ignore;
        return reply;
    });
    usePool();
    ASSERT_EQ(open(server.url("/a"), 0, 100), 0);
    EXPECT_EQ(ctx->http_code, 200);
    int last = 0;
    // Compares the first 100 bytes only, since the answer is the whole resource and may go on past
    // the range.
    EXPECT_EQ(readAll(&last, 4096).substr(0, 100), kResource.substr(0, 100));
    EXPECT_EQ(pool.offers, 0);

    // A response whose announced end lies beyond the range is not finished either.
    ignoreRange = false;
    HttpServer longer([](const HttpRequest&) {
        HttpReply reply;
        // The request asks for bytes 0 to 99, but the server announces 0 to 199 and sends 200
        // bytes. The reader stops at 100 with another 100 still waiting on the socket.
        reply.raw = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-199/10000\r\nContent-Length: 200\r\n\r\n" +
                    kResource.substr(0, 200);
        return reply;
    });
    ASSERT_EQ(open(longer.url("/a"), 0, 100), 0);
    unsigned char half[50];
    EXPECT_EQ(httpParserRead(ctx, half, 50), 50);
    EXPECT_EQ(httpParserRead(ctx, half, 50), 50);
    EXPECT_EQ(pool.offers, 0);
    // The range has been read in full, yet the connection stays with the context. If it were
    // pooled, the next request on it would take the 100 leftover body bytes for a status line.
    EXPECT_NE(ctx->connection, nullptr);

    ASSERT_EQ(open(server.url("/b"), 500, 600), 0);
    EXPECT_EQ(readAll(), kResource.substr(500, 100));
    // One accept for /a and one for /b: the second open could not reuse a connection whose body
    // was unfinished. The other answer came from a server of its own and does not count here.
    EXPECT_EQ(server.accepts(), 2);
}

TEST_F(HttpParserTest, PoolLookupByAddressWhenTheStrategySaysSo) {
    HttpServer server(serveResource);
    usePool();
    int resolutions = 0;
    // The arguments are the address to answer, the resolver type to report and a counter of calls.
    // Type 3 comes back in the resolved note and appears as google-httpdns in the Dns-Type header.
    ctx->dns_parser = new FakeResolver("127.0.0.1", 3, &resolutions);
    ctx->strategy = &strategy; // key 40002 reads 0: by address
    // Names under .test are reserved and do not resolve publicly, so reaching the server shows
    // that the injected resolver's answer was used. The Host header still has the name and not the
    // address.
    const std::string url = "http://media.test:" + std::to_string(server.port()) + "/a";
    ASSERT_EQ(open(url, 0, 10), 0);
    EXPECT_EQ(readAll(), kResource.substr(0, 10));
    EXPECT_EQ(server.lastRequest().header("Host"), "media.test:" + std::to_string(server.port()));
    EXPECT_EQ(server.lastRequest().header("Dns-Type"), "google-httpdns");
    EXPECT_EQ(notes.last(kYQNNotifyResolved).value, 3);
    EXPECT_EQ(notes.last(kYQNNotifyResolved).text, "media.test");

    notes.clear();
    ASSERT_EQ(open(url, 10, 20), 0);
    EXPECT_EQ(readAll(), kResource.substr(10, 10));
    // A lookup by address needs the address first, so both opens resolved the name, even the
    // second, which then found a pooled connection.
    EXPECT_EQ(pool.byAddress, 2);
    EXPECT_EQ(pool.byHost, 0);
    EXPECT_EQ(resolutions, 2);
    EXPECT_EQ(notes.last(kYQNNotifyAddressList).text, "127.0.0.1");
    EXPECT_EQ(notes.last(kYQNNotifyConnectionReady).value, 1);
    EXPECT_EQ(server.accepts(), 1);

    // Key 40002 set (and 40003 not): by host, resolving only when the pool has nothing.
    strategy.values[kYQNStrategyPoolByAddress] = 1;
    ASSERT_EQ(open(url, 20, 30), 0);
    EXPECT_EQ(pool.byHost, 1);
    EXPECT_EQ(resolutions, 2);
}

TEST_F(HttpParserTest, ResolverWithoutPoolConnectsToItsAnswer) {
    HttpServer server(serveResource);
    ctx->dns_parser = new FakeResolver("127.0.0.1");
    const std::string url = "http://media.test:" + std::to_string(server.port()) + "/a";
    ASSERT_EQ(open(url, 0, 5), 0);
    EXPECT_EQ(readAll(), kResource.substr(0, 5));
    EXPECT_EQ(static_cast<FakeResolver*>(ctx->dns_parser)->lastHost, "media.test");
    EXPECT_EQ(ctx->dns_type, 2);

    // An empty answer ends the attempt before any connection.
    delete ctx->dns_parser;
    // The previous resolver was deleted just before, since overwriting the pointer alone would
    // leak it.
    ctx->dns_parser = new FakeResolver("");
    EXPECT_EQ(open(url, 0, 5), kYQNHttpNoAddress);
    EXPECT_EQ(server.accepts(), 1);

    // A literal address is its own answer.
    delete ctx->dns_parser;
    int calls = 0;
    // This resolver would answer with an empty address, which fails an open as shown above. The
    // success below therefore confirms what the call count says: a literal address goes around the
    // resolver.
    ctx->dns_parser = new FakeResolver("", 2, &calls);
    notes.clear();
    ASSERT_EQ(open(server.url("/a"), 0, 5), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(notes.last(kYQNNotifyResolved).value, -1);
    EXPECT_EQ(notes.last(kYQNNotifyResolved).text, "127.0.0.1");
    EXPECT_EQ(notes.last(kYQNNotifyAddressList).text, "127.0.0.1");
    // Keeps the five address-related keys and drops all other notes, so unrelated events between
    // them do not matter. The comparison then checks both their order and that each was sent
    // exactly once.
    std::vector<int> order;
    for (const auto& n : notes.notes) {
        if (n.key == kYQNNotifyHost || n.key == kYQNNotifyDnsStart || n.key == kYQNNotifyDnsEnd ||
            n.key == kYQNNotifyAddressList || n.key == kYQNNotifyResolved) {
            order.push_back(n.key);
        }
    }
    const std::vector<int> expected = {kYQNNotifyHost, kYQNNotifyDnsStart, kYQNNotifyDnsEnd, kYQNNotifyAddressList,
                                       kYQNNotifyResolved};
    EXPECT_EQ(order, expected);
}

// ---- URL approval ----

namespace approval {
// The approval is a plain function pointer that cannot carry state, so its record lives in
// globals. The mutex guards that record.
std::mutex mutex;
std::vector<std::string> asked;
// The order of the tests matters: /ok is looked for first and as a substring, so /ok-redirect gets
// 1 as well. A URL with /two gets 2, and everything else, null included, gets 0.
int answer(const char* url, const char* a, const char* b) {
    std::lock_guard<std::mutex> lock(mutex);
    asked.push_back(url ? url : "");
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    if (!url) return 0;
    const std::string u(url);
    return u.find("/ok") != std::string::npos ? 1 : u.find("/two") != std::string::npos ? 2 : 0;
}
// The hook is process-wide. Removing it in the destructor keeps it from deciding the opens of
// later tests, even when an ASSERT leaves the test early.
struct Installed {
    Installed() {
        std::lock_guard<std::mutex> lock(mutex);
        asked.clear();
        setHttpParserUrlApproval(&answer);
    }
    ~Installed() { setHttpParserUrlApproval(nullptr); }
};
} // namespace approval

// An installed approval sees every URL before anything is sent, redirect
// targets included; only an answer of 1 lets it through.
TEST_F(HttpParserTest, UrlApprovalDecidesEveryAttempt) {
    HttpServer server([](const HttpRequest& r) {
        return r.target == "/ok-redirect" ? HttpReply::redirect(302, "/no") : serveResource(r);
    });
    {
        approval::Installed installed;
        EXPECT_EQ(open(server.url("/no")), kYQNHttpUrlRefused);
        // An answer of 2 is nonzero but still refuses, so the client must compare with 1 and not
        // merely test for true.
        EXPECT_EQ(open(server.url("/two")), kYQNHttpUrlRefused);
        EXPECT_EQ(server.accepts(), 0) << "nothing sent for a refused URL";
        ASSERT_EQ(open(server.url("/ok"), 0, 5), 0);
        EXPECT_EQ(readAll(), kResource.substr(0, 5));
        // The first URL is approved and its request is sent. The answer points to /no, which is
        // put to the hook in turn and refused, so the whole open fails.
        EXPECT_EQ(open(server.url("/ok-redirect"), 0, 5), kYQNHttpUrlRefused);
        std::lock_guard<std::mutex> lock(approval::mutex);
        // Five questions for four opens: /no stands first as a URL opened directly and last as the
        // target of the redirect.
        const std::vector<std::string> expected = {server.url("/no"), server.url("/two"), server.url("/ok"),
                                                   server.url("/ok-redirect"), server.url("/no")};
        EXPECT_EQ(approval::asked, expected);
    }
    // Without an approval every URL proceeds.
    ASSERT_EQ(open(server.url("/no"), 0, 5), 0);
    EXPECT_EQ(readAll(), kResource.substr(0, 5));
}

// ---- redirects ----

TEST_F(HttpParserTest, RedirectsAreFollowedUpToEight) {
    HttpServer server([](const HttpRequest& r) {
        // The path is the number of redirects left. /8 is even and answers 307 to /7, which is odd
        // and answers 302 to /6, and so on down to /0, which serves the data. Both status codes
        // are thus covered in one chain.
        const int hop = atoi(r.target.c_str() + 1);
        if (hop > 0) return HttpReply::redirect(hop % 2 ? 302 : 307, "/" + std::to_string(hop - 1));
        return serveResource(r);
    });
    ASSERT_EQ(open(server.url("/8"), 0, 10), 0);
    EXPECT_EQ(readAll(), kResource.substr(0, 10));
    EXPECT_EQ(notes.count(kYQNNotifyRedirect), 8);
    EXPECT_EQ(notes.last(kYQNNotifyLocation).text, server.url("/0"));
    EXPECT_EQ(std::string(ctx->location), server.url("/0"));
    // The range survives all eight hops: the last request asks for the same ten bytes as the
    // first.
    EXPECT_EQ(server.lastRequest().header("Range"), "bytes=0-9");

    // Starting at /9 needs nine redirects, one more than is followed. The open fails and leaves no
    // connection behind.
    EXPECT_EQ(open(server.url("/9"), 0, 10), AVERROR(EIO));
    EXPECT_EQ(ctx->connection, nullptr);
}

TEST_F(HttpParserTest, RedirectNotFollowedWhenDisabled) {
    HttpServer server([](const HttpRequest& r) {
        return r.target == "/from" ? HttpReply::redirect(301, "/to") : serveResource(r);
    });
    ctx->is_redirect = 0;
    // With redirects turned off a 3xx is a failure with this fixed code. The target is still
    // resolved to an absolute URL and left in location, so a caller can see where it led.
    EXPECT_EQ(open(server.url("/from")), -2021143544);
    EXPECT_EQ(std::string(ctx->location), server.url("/to"));
    EXPECT_EQ(ctx->connection, nullptr);
}

TEST_F(HttpParserTest, RedirectConnectionIsReusedOnlyWhenItsBodyIsHere) {
    HttpServer server([](const HttpRequest& r) {
        if (r.target == "/short") return HttpReply::redirect(302, "/data");
        if (r.target == "/open") {
            // No length and no close announced: its body ends with the connection.
            HttpReply reply;
            reply.raw = "HTTP/1.1 302 Found\r\nLocation: /data\r\n\r\nmoved";
            return reply;
        }
        return serveResource(r);
    });
    usePool();
    // HttpReply::redirect announces its length, so its body can be consumed and the connection
    // used again for /data. One accept serves both requests, and the pool gets two offers, one
    // after each answer.
    ASSERT_EQ(open(server.url("/short"), 0, 10), 0);
    EXPECT_EQ(readAll(), kResource.substr(0, 10));
    EXPECT_EQ(server.accepts(), 1);
    EXPECT_EQ(pool.offers, 2);

    // That connection is closed, not offered: reusing it would fail the open.
    ctx->socket_info_manager = nullptr;
    // Without the pool each hop connects anew, which takes the count from 1 to 3 accepts. This
    // shows that the answer itself can be followed before the pool comes back into play.
    ASSERT_EQ(open(server.url("/open"), 0, 10), 0);
    EXPECT_EQ(readAll(), kResource.substr(0, 10));
    EXPECT_EQ(server.accepts(), 3);
    EXPECT_EQ(pool.offers, 2);
    usePool();
    // With the pool again the count rises from 2 to 3: the /data connection was offered, the
    // redirect's was not.
    ASSERT_EQ(open(server.url("/open"), 0, 10), 0);
    EXPECT_EQ(readAll(), kResource.substr(0, 10));
    EXPECT_EQ(pool.offers, 3); // the redirect's connection was not among them
}

TEST_F(HttpParserTest, RedirectFromHttpsToHttpIsFollowed) {
    const yqntest::TestPki& pki = yqntest::TestPki::get();
    ASSERT_TRUE(pki.ok) << pki.error;
    init_custom_verify();
    HttpServer plain(serveResource);
    const std::string target = plain.url("/plain");
    // The last argument turns TLS on. The handler holds target by reference, so the string is
    // declared before the server and outlives it.
    HttpServer secure([&](const HttpRequest&) { return HttpReply::redirect(302, target); }, true);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "ca_file", pki.caFile.c_str(), 0);
    // The helper open() is not used because it cannot pass options. The context is fresh, so there
    // is nothing to close, and the range is set by hand to the first 4 bytes.
    ctx->offset = 0;
    ctx->end_offset = 4;
    ASSERT_EQ(httpParserOpen(ctx, secure.url("/s").c_str(), 0, &options), 0);
    av_dict_free(&options);
    EXPECT_EQ(readAll(), kResource.substr(0, 4));
    EXPECT_EQ(notes.count(kYQNNotifyLowerProtocol), 2);
    EXPECT_EQ(notes.notes.front().key, kYQNNotifyOpenStart);
    EXPECT_EQ(notes.last(kYQNNotifyRedirect).text, target);
    // The kind describes the connection that is open at the end: 1 for the plain one here, 2 where
    // a test ends on TLS. A value left over from the first hop would fail.
    EXPECT_EQ(ctx->connection_kind, 1);
}

// Schemes are case-insensitive: a Location of "HTTPS://" is followed, over TLS.
TEST_F(HttpParserTest, AnUpperCaseRedirectSchemeIsFollowedOverTls) {
    const yqntest::TestPki& pki = yqntest::TestPki::get();
    ASSERT_TRUE(pki.ok) << pki.error;
    init_custom_verify();
    HttpServer secure(serveResource, true);
    const std::string target = secure.url("/s");
    ASSERT_EQ(target.compare(0, 8, "https://"), 0);
    HttpServer plain([&](const HttpRequest&) { return HttpReply::redirect(302, "HTTPS" + target.substr(5)); });
    AVDictionary* options = nullptr;
    av_dict_set(&options, "ca_file", pki.caFile.c_str(), 0);
    ctx->offset = 0;
    ctx->end_offset = 4;
    ASSERT_EQ(httpParserOpen(ctx, plain.url("/p").c_str(), 0, &options), 0);
    av_dict_free(&options);
    EXPECT_EQ(readAll(), kResource.substr(0, 4));
    // The reported target is in lower case although the server sent upper case, so the scheme is
    // normalised before it is announced and used.
    EXPECT_EQ(notes.last(kYQNNotifyRedirect).text, target);
    EXPECT_EQ(ctx->connection_kind, 2);
    EXPECT_EQ(secure.requests(), 1);
}

TEST_F(HttpParserTest, HostLineOfTheCallerFollowsARedirect) {
    HttpServer server([](const HttpRequest& r) {
        return r.target == "/a" ? HttpReply::redirect(302, "http://127.0.0.1:1/b") : serveResource(r);
    });
    // The Host line stands between two others, and the last line has no CRLF. The test can
    // therefore see that neighbours and order are kept and that the missing line end is added.
    ctx->headers = av_strdup("X-One: 1\r\nHost: cdn.test\r\nX-Two: 2");
    // Stops after the first answer, so the rewritten headers can be inspected and nothing connects
    // to port 1.
    ctx->is_redirect = 0;
    EXPECT_EQ(open(server.url("/a")), -2021143544);
    EXPECT_STREQ(ctx->headers, "X-One: 1\r\nHost: 127.0.0.1:1\r\nX-Two: 2\r\n");
    // The rewrite applies to the next hop; the request already sent had the caller's own Host.
    EXPECT_EQ(server.lastRequest().header("Host"), "cdn.test");
}

// ---- answers ----

TEST_F(HttpParserTest, RangeTheServerDidNotHonourFails) {
    HttpServer server([](const HttpRequest& r) {
        HttpReply reply = serveResource(r);
        reply.range = r.target == "/wrong" ? HttpReply::Range::WrongStart : HttpReply::Range::Ignore;
        return reply;
    });
    ctx->strategy = &strategy;
    EXPECT_EQ(open(server.url("/wrong"), 100, 200), -1);
    // A 200 starts at byte 0 while the reader wants byte 100. Accepting it would deliver the wrong
    // bytes under the right offset, so the open fails just as it does for a wrong Content-Range
    // start.
    EXPECT_EQ(open(server.url("/ignored"), 100, 200), -1);
    EXPECT_EQ(ctx->connection, nullptr);
    ASSERT_EQ(strategy.errors.size(), 2u);
    // In these records the first field is the kind of failure and the second the code the client
    // returned.
    EXPECT_EQ(std::get<0>(strategy.errors[0]), kYQNHttpErrorRequest);
    EXPECT_EQ(std::get<1>(strategy.errors[1]), -1);
    // From the start the whole resource is what was asked for.
    ASSERT_EQ(open(server.url("/ignored"), 0, 200), 0);
    EXPECT_EQ(ctx->http_code, 200);
}

// One row of the status table: what the server answers, how the context is set, and what the open
// should return and leave behind.
struct StatusCase {
    int status;
    bool defer;
    int key40004; // -1: no strategy
    int expected;
    bool connectionKept;
};

TEST_F(HttpParserTest, ErrorStatusesMapToTheirTags) {
    // In these rows 400, 401, 403 and 404 have codes of their own, 407 and 416 share one, and 500
    // and 503 share another. Deferring does not change the code, only how much of the header is
    // read and whether the connection stays open, so that an error page can still be read.
    const StatusCase cases[] = {
        {400, false, -1, -808465656, false},  {401, false, -1, -825242872, false},
        {403, false, -1, -858797304, false},  {404, false, -1, -875574520, false},
        {407, false, -1, -1482175736, false}, {416, false, -1, -1482175736, false},
        {500, false, -1, -1482175992, false}, {503, false, -1, -1482175992, false},
        // Deferred with key 40004: every 4xx and 5xx after the whole header, connection kept.
        {403, true, 1, -858797304, true},     {404, true, 1, -875574520, true},
        {500, true, 1, -1482175992, true},
        // Deferred otherwise: 404 after the whole header; other errors stop the header read.
        {404, true, -1, -875574520, true},    {404, true, 0, -875574520, true},
        {500, true, -1, -1482175992, false},  {403, true, 0, -858797304, false},
        {204, true, -1, 0, true},
    };
    std::atomic<int> status{200};
    HttpServer server([&](const HttpRequest&) {
        HttpReply reply = HttpReply::text(status.load(), "error page");
        reply.headers.emplace_back("X-Trace", "t1");
        return reply;
    });
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + (c.defer ? " deferred" : "") + " key " + std::to_string(c.key40004));
        status = c.status;
        ctx->defer_status_error = c.defer;
        ctx->strategy = c.key40004 < 0 ? nullptr : &strategy;
        // With no strategy the value is set to -1 but has no effect, because the context does not
        // point to the strategy in that round.
        strategy.values[kYQNStrategyDeferErrorStatus] = c.key40004;
        notes.clear();
        EXPECT_EQ(open(server.url("/e")), c.expected);
        EXPECT_EQ(ctx->http_code, c.status);
        EXPECT_EQ(ctx->connection != nullptr, c.connectionKept);
        if (c.connectionKept) {
            // X-Trace comes after the status line. Seeing it proves that the header was read on
            // past the error status.
            EXPECT_TRUE(notes.sawHeader("X-Trace"));
        }
        // In deferred mode this note is not sent, even for the successful 204. Otherwise it is
        // sent once per open, failures included.
        EXPECT_EQ(notes.count(kYQNNotifyStatus), c.defer ? 0 : 1);
    }
}

struct ContentTypeCase {
    const char* header; // the raw header line, or null for none
    const char* accepted;
    bool ok;
};

TEST_F(HttpParserTest, ContentTypeFilter) {
    // The accepted types are a list separated by spaces. Case is ignored and so is what follows a
    // semicolon, but the type must match as a whole, so video/mp4x is not video/mp4. An answer
    // without the header is refused too.
    const ContentTypeCase cases[] = {
        {"Content-Type: video/mp4", "audio/mp4 video/mp4", true},
        {"content-type: VIDEO/MP4; codecs=avc1", "video/mp4", true},
        {"Content-Type: text/html", "video/mp4 audio/mp4", false},
        {"Content-Type:video/mp4", "video/mp4", false}, // the value starts one character late
        {"Content-Type: video/mp4x", "video/mp4", false},
        {nullptr, "video/mp4", false},
    };
    std::string line;
    std::mutex lineMutex;
    HttpServer server([&](const HttpRequest&) {
        std::lock_guard<std::mutex> lock(lineMutex);
        HttpReply reply;
        // Written out raw so that the header line reaches the client exactly as the row spells it,
        // odd spacing included.
        reply.raw = "HTTP/1.1 200 OK\r\n" + (line.empty() ? std::string() : line + "\r\n") +
                    "Content-Length: 4\r\nX-Padding: some more header text\r\n\r\nbody";
        return reply;
    });
    for (const ContentTypeCase& c : cases) {
        SCOPED_TRACE(c.header ? c.header : "(none)");
        {
            std::lock_guard<std::mutex> lock(lineMutex);
            line = c.header ? c.header : "";
        }
        // The context owns this string, so the old one is freed before the next row's copy
        // replaces it. The last copy is left for the release in TearDown.
        av_freep(&ctx->valid_http_content_type);
        ctx->valid_http_content_type = av_strdup(c.accepted);
        EXPECT_EQ(open(server.url("/t")), c.ok ? 0 : kYQNHttpContentTypeRefused);
    }
}

TEST_F(HttpParserTest, AuthenticationChallengeIsNotAnswered) {
    HttpServer server([](const HttpRequest&) {
        HttpReply reply = HttpReply::text(401);
        reply.headers.emplace_back("WWW-Authenticate", "Basic realm=\"r\"");
        return reply;
    });
    ctx->strategy = &strategy;
    // The challenge changes nothing: the code is the one for any 401, and the single request shows
    // that no second try with credentials is made.
    EXPECT_EQ(open(server.url("/")), -825242872);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_TRUE(strategy.errors.empty());
}

// ---- bodies ----

TEST_F(HttpParserTest, ChunkedBodyEndsWithItsLastChunk) {
    HttpServer server([](const HttpRequest& r) {
        HttpReply reply = serveResource(r);
        reply.range = HttpReply::Range::Ignore;
        reply.chunked = true;
        // 777 does not divide 10000, so the body comes as twelve full chunks and a last one of 676
        // bytes. Reads of 500 end inside chunks and have to resume there.
        reply.chunkSize = 777;
        return reply;
    });
    usePool();
    ASSERT_EQ(open(server.url("/c")), 0);
    // A new context has the unknown size here. Zero after the open means that a chunked body was
    // announced and no chunk has been started yet.
    EXPECT_EQ(ctx->chunksize, 0u);
    int last = -1;
    EXPECT_EQ(readAll(&last, 500), kResource);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(ctx->last_chunk_seen, 1);
    // Later reads answer 0 without touching the connection.
    unsigned char byte;
    EXPECT_EQ(httpParserRead(ctx, &byte, 1), 0);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(pool.offers, 0); // chunked bodies are never handed back
}

// Chunked framing: extensions and any case of hex digits are read; a size
// line that is no size, data past a chunk's size and a close before the
// last chunk fail instead of ending the body early.
TEST_F(HttpParserTest, ChunkFraming) {
    struct Case {
        const char* body;
        std::string data;
        int last;
    };
    // Sizes are hex: 00A is 10 bytes, and spaces or a parameter after the digits are skipped.
    // 10000000000000000 is 2 to the power of 64, one more than 64 bits hold, while sixteen f
    // digits do fit and are refused with another code. The failing rows still deliver hello first,
    // because the fault lies behind those bytes.
    const Case cases[] = {
        {"3;ext=1\r\nabc\r\n0\r\n\r\n", "abc", 0},
        {"00A \r\n0123456789\r\n1 ; a=\"b\"\r\nZ\r\n0\r\n\r\n", "0123456789Z", 0},
        {"5\r\nhello\r\nffffffffffffffff\r\n", "hello", AVERROR(EINVAL)},
        {"5\r\nhello\r\n10000000000000000\r\n", "hello", AVERROR_INVALIDDATA}, // past 64 bits
        {"5\r\nhello\r\nzz\r\nmore", "hello", AVERROR_INVALIDDATA},
        {"5\r\nhello\r\n\r\n", "hello", AVERROR_INVALIDDATA}, // an empty size line
        {"5\r\nhello\r\n-1\r\n", "hello", AVERROR_INVALIDDATA},
        {"5\r\nhelloEXTRA\r\n0\r\n\r\n", "hello", AVERROR_INVALIDDATA}, // longer than announced
        {"5\r\nhello\r\n0", "hello", AVERROR(EIO)},                  // closed before the last chunk
        {"a\r\nhello", "hello", AVERROR(EIO)},                          // closed inside a chunk
    };
    std::string body;
    std::string head;
    std::mutex m;
    HttpServer server([&](const HttpRequest&) {
        std::lock_guard<std::mutex> lock(m);
        HttpReply reply;
        reply.raw = head + body;
        return reply;
    });
    // Both forms must behave alike. A server that announced it would close has still cut the body
    // short if the last chunk is missing.
    for (const char* connection : {"", "Connection: close\r\n"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(connection) + c.body);
            {
                std::lock_guard<std::mutex> lock(m);
                head = std::string("HTTP/1.1 200 OK\r\n") + connection + "Transfer-Encoding: chunked\r\n\r\n";
                body = c.body;
            }
            ASSERT_EQ(open(server.url("/")), 0);
            // Starts at 1, a value the read loop cannot end with, so a result that was not written
            // would be noticed.
            int last = 1;
            EXPECT_EQ(readAll(&last), c.data);
            EXPECT_EQ(last, c.last);
        }
    }
}

// The Content-Range total is kept whatever the transfer coding and the order
// of the headers; filesize keeps its own rule (cleared by a chunked coding
// that comes after it).
TEST_F(HttpParserTest, TheContentRangeTotalIsKeptWhateverTheCoding) {
    const std::string range = "Content-Range: bytes 0-4/100000\r\n";
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    const std::string body = "\r\n5\r\nhello\r\n0\r\n\r\n";
    struct Case {
        std::string head;
        uint64_t total;
        uint64_t filesize;
    };
    // With the range first, the later chunked line clears filesize but leaves the total. The other
    // way round, the later Content-Range sets filesize again. A star total leaves both unknown,
    // and since that row follows one with 100000, it also shows that an open does not inherit the
    // last total.
    const Case cases[] = {
        {range + chunked, 100000, kYQNUnknownSize},
        {chunked + range, 100000, 100000},
        {"Content-Range: bytes 0-4/*\r\n" + chunked, kYQNUnknownSize, kYQNUnknownSize},
        {chunked, kYQNUnknownSize, kYQNUnknownSize},
    };
    std::mutex m;
    std::string head;
    HttpServer server([&](const HttpRequest&) {
        std::lock_guard<std::mutex> lock(m);
        HttpReply reply;
        // The header lines bring their own CRLF and the body text starts with one, which forms the
        // blank line that ends the head.
        reply.raw = "HTTP/1.1 206 Partial Content\r\n" + head + body;
        return reply;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        {
            std::lock_guard<std::mutex> lock(m);
            head = c.head;
        }
        ASSERT_EQ(open(server.url("/")), 0);
        EXPECT_EQ(ctx->content_range_total, c.total);
        EXPECT_EQ(ctx->filesize, c.filesize);
        EXPECT_EQ(readAll(), "hello");
    }
}

// A chunked answer with a Content-Range ends at its range's end: a last
// chunk before it cuts the body short (an error, not the resource's end).
TEST_F(HttpParserTest, ARangedChunkedBodyEndsAtItsRangesEnd) {
    struct Case {
        const char* range;
        int last;
    };
    // The server sends five bytes in each case. A range of 0-4 is complete with them and ends with
    // 0; 0-9 needs ten and 0-19 twenty, so the last chunk comes too early for both.
    const Case cases[] = {
        {"bytes 0-4/20", 0},
        {"bytes 0-9/20", AVERROR(EIO)},
        {"bytes 0-19/20", AVERROR(EIO)},
    };
    std::string range;
    std::mutex m;
    HttpServer server([&](const HttpRequest&) {
        std::lock_guard<std::mutex> lock(m);
        HttpReply reply;
        reply.raw = "HTTP/1.1 206 Partial Content\r\nContent-Range: " + range +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
        return reply;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        {
            std::lock_guard<std::mutex> lock(m);
            range = c.range;
        }
        ASSERT_EQ(open(server.url("/")), 0);
        int last = 1;
        EXPECT_EQ(readAll(&last), "hello");
        EXPECT_EQ(last, c.last);
        unsigned char byte;
        // The outcome is kept. If a second read answered 0 after an error, a caller that simply
        // tried again would take the cut body for a complete one.
        EXPECT_EQ(httpParserRead(ctx, &byte, 1), c.last) << "a later read answers the same";
    }
}

// A scripted server that misbehaves, one way per row: the client ends each
// answer with a clear error (or the reader's limit), keeps no more of a head
// than its bound, and makes a bounded number of requests.
TEST_F(HttpParserTest, MisbehavingServers) {
    constexpr size_t kCap = size_t(64) << 20; // what a server sends at most of an endless answer
    std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
    // No line is longer than 12 bytes, but together they come to about 1.19 MB. A limit on single
    // lines would let this through; the bound on the whole head has to stop it.
    for (int i = 0; i < 100000; ++i) manyHeaders += "X-" + std::to_string(i) + ": 1\r\n";
    manyHeaders += "Content-Length: 3\r\n\r\nabc";
    std::string shortBody(1000, '\0');
    for (size_t i = 0; i < shortBody.size(); ++i) shortBody[i] = static_cast<char>(HttpServer::patternByte(i));
    // The first MiB of the pattern, which is what the endless chunked body is expected to start
    // with. Its length is also the end of the range asked for in that row, so the reader stops
    // there with AVERROR_EOF.
    std::string endlessStart(1 << 20, '\0');
    for (size_t i = 0; i < endlessStart.size(); ++i) endlessStart[i] = static_cast<char>(HttpServer::patternByte(i));

    // The reply is built from the server's own URL, so a row can redirect back to itself. If the
    // open is expected to fail, body and last are not looked at.
    struct Row {
        const char* name;
        std::function<HttpReply(const std::string& self)> reply;
        uint64_t end;     // the range asked for ends here (0: open)
        int open;         // the open's result
        std::string body; // what reads then give
        int last;         // the read that ends them
        // Nine for the redirect loops, the first request and eight followed redirects; one for the
        // other rows, so no retry is hidden behind the error.
        int requests;     // requests the open makes at most
    };
    const Row rows[] = {
        {"endless head", [&](const std::string&) { return HttpReply::endlessHead("abc", kCap); }, 0,
         AVERROR_INVALIDDATA, "", 0, 1},
        {"one endless header line", [&](const std::string&) { return HttpReply::endlessHeaderLine("abc", kCap); }, 0,
         AVERROR_INVALIDDATA, "", 0, 1},
        {"100,000 small headers",
         [&](const std::string&) {
             HttpReply r;
             r.raw = manyHeaders;
             return r;
         },
         0, AVERROR_INVALIDDATA, "", 0, 1},
        {"10 GB announced, 1000 bytes sent",
         [&](const std::string&) {
             HttpReply r;
             // The announced length, 10 times 2 to the power of 30, does not fit in 32 bits. The
             // 1000 bytes that arrive are delivered before the close is reported as an error.
             r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10737418240\r\n\r\n" + shortBody;
             return r;
         },
         0, 0, shortBody, AVERROR(EIO), 1},
        {"endless chunked body", [&](const std::string&) { return HttpReply::endlessChunks(kCap); },
         endlessStart.size(), 0, endlessStart, AVERROR_EOF, 1},
        {"garbage chunk-size line",
         [&](const std::string&) {
             HttpReply r;
             r.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n0\r\n\r\n";
             return r;
         },
         0, 0, "hello", AVERROR_INVALIDDATA, 1},
        {"chunk longer than announced",
         [&](const std::string&) {
             HttpReply r;
             // After the five announced bytes the client must find a line end. It finds the space
             // before world instead and fails rather than guess where the next chunk starts.
             r.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello world\r\n0\r\n\r\n";
             return r;
         },
         0, 0, "hello", AVERROR_INVALIDDATA, 1},
        {"closed inside a chunk",
         [&](const std::string&) {
             HttpReply r;
             // The size is hex, so 10 announces 16 bytes, of which five arrive. The announced
             // close does not excuse the missing eleven.
             r.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nhello";
             return r;
         },
         0, 0, "hello", AVERROR(EIO), 1},
        {"redirect loop", [&](const std::string& self) { return HttpReply::redirect(302, self); }, 0, AVERROR(EIO),
         "", 0, 9},
        {"redirect to another scheme",
         [&](const std::string& self) { return HttpReply::redirect(302, "ftp" + self.substr(4)); }, 0,
         AVERROR_PROTOCOL_NOT_FOUND, "", 0, 1},
        {"redirect loop with an upper-case scheme",
         [&](const std::string& self) { return HttpReply::redirect(302, "HTTP" + self.substr(4)); }, 0,
         AVERROR(EIO), "", 0, 9},
        {"0-byte answer",
         [&](const std::string&) {
             HttpReply r;
             r.stream = [](yqntest::Connection&) {}; // closes without a word
             return r;
         },
         0, AVERROR(EIO), "", 0, 1},
        {"head that never ends its line",
         [&](const std::string&) { return HttpReply::stall("HTTP/1.1 200 OK\r\nX-Pending: a"); }, 0,
         AVERROR(ETIMEDOUT), "", 0, 1},
        {"one byte every 3 s",
         [&](const std::string&) { return HttpReply::trickle("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 3000); },
         0, AVERROR(ETIMEDOUT), "", 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::mutex m;
        std::string self;
        // The port is known only once the server is running, so self is filled in afterwards. The
        // handler reads it on another thread, hence the lock around both.
        HttpServer server([&](const HttpRequest&) {
            std::string url;
            {
                std::lock_guard<std::mutex> lock(m);
                url = self;
            }
            return row.reply(url);
        });
        ASSERT_TRUE(server.ok());
        {
            std::lock_guard<std::mutex> lock(m);
            self = server.url("/loop");
        }
        // Done by hand instead of through open(), which has no way to pass the timeout option.
        httpParserClose(ctx);
        ctx->offset = 0;
        ctx->end_offset = row.end;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "timeout", "1000000", 0); // short, yet longer than any stall of a loaded machine
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(httpParserOpen(ctx, server.url("/loop").c_str(), 0, &options), row.open);
        av_dict_free(&options);
        // Checked for failed opens as well: text collected from an endless head must stay within
        // the bound up to the moment the client gives up.
        EXPECT_LE(ctx->response_text.size(), kYQNHttpMaxHead);
        if (row.open == 0) {
            int last = 1;
            const std::string got = readAll(&last, 65536);
            // Compared inside EXPECT_TRUE so that a mismatch prints a byte count and not up to a
            // megabyte of body.
            EXPECT_TRUE(got == row.body) << got.size() << " bytes";
            EXPECT_EQ(last, row.last);
        }
        EXPECT_LE(server.requests(), row.requests);
        // Without this a client that failed before sending anything could satisfy a row by
        // accident.
        EXPECT_GE(server.requests(), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    }
}

// The same bounds in the growable header mode: a line is read whole, up to
// its own bound, and the head as a whole is bounded.
TEST_F(HttpParserTest, HeadBoundsOfTheGrowableMode) {
    // 50 KiB, far beyond the 4095 characters at which the default mode cuts a line, so an intact
    // header shows that the line was allowed to grow.
    const std::string longValue(50 * 1024, 'v');
    std::atomic<int> mode{0};
    HttpServer server([&](const HttpRequest&) {
        switch (mode.load()) {
        case 0: {
            HttpReply reply = HttpReply::text(200, "ok");
            reply.headers.emplace_back("X-Long", longValue);
            return reply;
        }
        // 8 MiB on a single line, which the line's own bound must stop. The default case sends as
        // much in complete lines, so there the bound on the whole head has to act.
        case 1: return HttpReply::endlessHeaderLine("abc", size_t(8) << 20);
        default: return HttpReply::endlessHead("abc", size_t(8) << 20);
        }
    });
    ctx->header_mode = 1;
    ASSERT_EQ(open(server.url("/")), 0);
    EXPECT_TRUE(notes.sawHeader("X-Long"));
    EXPECT_EQ(readAll(), "ok");
    mode = 1;
    EXPECT_EQ(open(server.url("/")), AVERROR_INVALIDDATA);
    mode = 2;
    EXPECT_EQ(open(server.url("/")), AVERROR_INVALIDDATA);
    EXPECT_LE(ctx->response_text.size(), kYQNHttpMaxHead);
}

TEST_F(HttpParserTest, GzipBodiesAreDecodedAndBadOnesFail) {
    std::atomic<int> mode{0};
    HttpServer server([&](const HttpRequest& r) {
        HttpReply reply = serveResource(r);
        reply.range = HttpReply::Range::Ignore;
        // The enum travels through an atomic int because the handler runs beside the test thread.
        reply.gzip = static_cast<HttpReply::Gzip>(mode.load());
        reply.chunked = r.target == "/chunked";
        return reply;
    });
    ctx->strategy = &strategy;
    mode = static_cast<int>(HttpReply::Gzip::Good);
    for (const char* path : {"/plain", "/chunked"}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(open(server.url(path)), 0);
        // The flag is set from the headers alone. Decoding happens in the reads, which is why the
        // damaged bodies below still open without an error.
        EXPECT_EQ(ctx->compressed, 1);
        int last = -1;
        EXPECT_EQ(readAll(&last, 999), kResource);
        EXPECT_EQ(last, 0);
    }
    EXPECT_TRUE(strategy.errors.empty());

    for (HttpReply::Gzip bad : {HttpReply::Gzip::Corrupt, HttpReply::Gzip::Truncated}) {
        SCOPED_TRACE(static_cast<int>(bad));
        mode = static_cast<int>(bad);
        strategy.errors.clear();
        // The open succeeds because a corrupt or truncated stream shows itself only once its data
        // is decoded. Some good bytes may come out before that, hence the comparison of sizes
        // further down.
        ASSERT_EQ(open(server.url("/plain")), 0);
        int last = 0;
        const std::string got = readAll(&last, 999);
        EXPECT_EQ(last, AVERROR_INVALIDDATA);
        EXPECT_LT(got.size(), kResource.size());
        ASSERT_EQ(strategy.errors.size(), 1u);
        EXPECT_EQ(std::get<0>(strategy.errors[0]), kYQNHttpErrorOpen);
        // The same number as AVERROR_INVALIDDATA, so the strategy is told the code the reader also
        // gets.
        EXPECT_EQ(std::get<1>(strategy.errors[0]), -1094995529);
    }
}

TEST_F(HttpParserTest, BodyCutShortFailsOrReconnectsByRange) {
    HttpServer server([](const HttpRequest& r) {
        HttpReply reply = serveResource(r);
        // Only the server's first connection breaks, after 3000 body bytes. A second one gets the
        // full answer, which is what the reconnection below depends on.
        if (r.connection == 1) reply.dropAfter = 3000;
        return reply;
    });
    ctx->strategy = &strategy;
    ASSERT_EQ(open(server.url("/cut"), 0, 8000), 0);
    int last = 0;
    EXPECT_EQ(readAll(&last, 1000), kResource.substr(0, 3000));
    EXPECT_EQ(last, AVERROR(EIO));
    ASSERT_FALSE(strategy.errors.empty());
    EXPECT_EQ(std::get<0>(strategy.errors.back()), kYQNHttpErrorOpen);

    // With reconnection the rest comes by Range from where the body broke.
    HttpServer again([](const HttpRequest& r) {
        HttpReply reply = serveResource(r);
        if (r.connection == 1) reply.dropAfter = 3000;
        return reply;
    });
    ctx->reconnect = 1;
    ctx->reconnect_count = 2;
    notes.clear();
    ASSERT_EQ(open(again.url("/cut"), 0, 8000), 0);
    EXPECT_EQ(readAll(&last, 1000), kResource.substr(0, 8000));
    EXPECT_EQ(last, AVERROR_EOF); // the end of the range is not a broken read
    ASSERT_EQ(again.requests(), 2);
    // Reads move the offset, so after 3000 bytes the new request starts at 3000. The end stays as
    // it was, and the remaining 5000 bytes join the first part without a gap or an overlap.
    EXPECT_EQ(again.log()[1].header("Range"), "bytes=3000-7999");
    EXPECT_EQ(notes.count(kYQNNotifyOpenStart), 2);
}

TEST_F(HttpParserTest, ReconnectionWithoutACountEndsOnlyByInterrupt) {
    // A count of 0 means no limit here: the attempts go on until the
    // interrupt callback ends them.
    static std::atomic<bool> stop{false};
    // The flag is static because the interrupt callback is a plain function pointer and its lambda
    // can capture nothing. It is reset here since a static keeps its value when the test is
    // repeated.
    stop = false;
    HttpServer server([](const HttpRequest& r) {
        HttpReply reply = serveResource(r);
        if (r.connection == 1) reply.dropAfter = 3000;
        if (r.connection > 1) {
            // The flag goes up while a reconnection is being answered, so the interrupt comes
            // after at least one new attempt has reached the server and not before.
            reply.range = HttpReply::Range::WrongStart; // every attempt fails
            stop = true;
        }
        return reply;
    });
    ctx->interrupt_cb.callback = [](void*) { return stop.load() ? 1 : 0; };
    ctx->reconnect = 1;
    ctx->reconnect_count = 0;
    ASSERT_EQ(open(server.url("/cut"), 0, 8000), 0);
    int last = 0;
    EXPECT_EQ(readAll(&last, 1000), kResource.substr(0, 3000));
    EXPECT_EQ(last, AVERROR_EXIT);
    EXPECT_GE(server.accepts(), 2);
    EXPECT_NE(ctx->connection, nullptr); // the old connection is back
    // Failed attempts must not move the position. It still points behind the last byte delivered,
    // so a later try could go on from there.
    EXPECT_EQ(ctx->offset, 3000u);
}

TEST_F(HttpParserTest, BodyWithoutLengthEndsWithTheConnection) {
    HttpServer server([](const HttpRequest&) {
        HttpReply reply = HttpReply::text(200, "streamed until close");
        // With neither a length nor chunks the client has nothing to tell a finished body from a
        // broken one. The text arrives whole, but the read after it is an error, which callers of
        // such streams must expect.
        reply.noLength = true;
        return reply;
    });
    ASSERT_EQ(open(server.url("/")), 0);
    int last = 0;
    EXPECT_EQ(readAll(&last), "streamed until close");
    // No announced end: the close before "the end" reads as premature.
    EXPECT_EQ(last, AVERROR(EIO));
}

TEST_F(HttpParserTest, IcyMetadataBlocks) {
    const std::string meta = "StreamTitle='one';StreamUrl='two';tail";
    // The length byte counts units of 16 bytes, so 3 announces 48. The text has 38 characters and
    // is filled up with ten zero bytes.
    std::string block(1, static_cast<char>(3));
    block += meta;
    block.resize(1 + 48, '\0');
    HttpServer server([&](const HttpRequest&) {
        HttpReply reply;
        // 16 bytes of data, 49 of metadata and 16 of data again: 81 bytes in all, of which the
        // reader gets 32.
        const std::string body = "0123456789abcdef" + block + "ghijklmnopqrstuv";
        reply.raw = "HTTP/1.1 200 OK\r\nIcy-MetaInt: 16\r\nIcy-Name: radio\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
        return reply;
    });
    ASSERT_EQ(open(server.url("/")), 0);
    EXPECT_EQ(ctx->icy_meta_interval, 16u);
    EXPECT_STREQ(ctx->icy_metadata_headers, "Icy-Name: radio\n");
    unsigned char buf[64];
    EXPECT_EQ(httpParserRead(ctx, buf, sizeof(buf)), 16); // never past the interval
    // Between the two reads the whole metadata block is taken off the stream. Any miscount would
    // shift the bytes, and the comparison below would then see padding or metadata in place of
    // ghij.
    EXPECT_EQ(httpParserRead(ctx, buf, sizeof(buf)), 16);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 16), "ghijklmnopqrstuv");
    // The packet is kept as sent, tail included, while the dictionary takes only the key='value'
    // parts. The word tail has no value and so gets no entry.
    EXPECT_EQ(std::string(ctx->icy_metadata_packet), meta);
    ASSERT_NE(av_dict_get(ctx->metadata, "StreamTitle", nullptr, 0), nullptr);
    EXPECT_STREQ(av_dict_get(ctx->metadata, "StreamTitle", nullptr, 0)->value, "one");
    EXPECT_STREQ(av_dict_get(ctx->metadata, "StreamUrl", nullptr, 0)->value, "two");
    EXPECT_EQ(av_dict_get(ctx->metadata, "tail", nullptr, 0), nullptr);
}

// ---- requests ----

TEST_F(HttpParserTest, UrlWithALineBreakIsRefusedBeforeAnythingIsSent) {
    HttpServer server(serveResource);
    // Copied into the request line as it stands, the break would end that line and turn the rest
    // of the URL into a header. The next case does the same through the host part.
    EXPECT_EQ(open(server.url("/a\r\nX-Injected: 1")), AVERROR(EINVAL));
    EXPECT_EQ(open("http://127.0.0.1\n:" + std::to_string(server.port()) + "/"), AVERROR(EINVAL));
    EXPECT_EQ(server.accepts(), 0);
    EXPECT_EQ(open(server.url("/a%0d%0aX")), 0); // encoded, it is only a path
}

TEST_F(HttpParserTest, RequestHeadersFromTheCallerAndTheDelegates) {
    HttpServer server(serveResource);
    FakeHelper helper("X-Helper: h\r\n");
    ctx->helper = &helper;
    ctx->helper_enabled = 1;
    ctx->strategy = &strategy;
    ctx->user_agent = av_strdup("ua/1");
    // The last line has no CRLF, so the client must add one before the next header follows. Accept
    // replaces the default of the plain requests; it does not appear beside it.
    ctx->headers = av_strdup("Accept: text/*\r\nX-Caller: c");
    ctx->host_override = av_strdup("localhost");
    ctx->icy = 0;
    ASSERT_EQ(open(server.url("/h")), 0);
    // Taken as a copy before the second open, whose request becomes the last one.
    const HttpRequest r = server.lastRequest();
    EXPECT_EQ(r.header("User-Agent"), "ua/1");
    EXPECT_EQ(r.header("Accept"), "text/*"); // the caller's wins
    EXPECT_EQ(r.header("Host"), "localhost");
    EXPECT_EQ(r.header("X-Helper"), "h");
    EXPECT_EQ(r.header("X-Caller"), "c");
    EXPECT_EQ(r.header("Dns-Type"), "localdns");
    EXPECT_FALSE(r.has("Redirect"));
    EXPECT_FALSE(r.has("Icy-MetaData"));
    EXPECT_FALSE(r.has("Range")); // seekable 1, from the start
    // The helper is asked once per request and for this one key.
    EXPECT_EQ(helper.keys, std::vector<int>{kYQNHelperExtraHeaders});
    EXPECT_NE(notes.last(kYQNNotifyRequestHeaders).text.find("X-Helper: h\r\n"), std::string::npos);

    // Header mode 1: no strategy headers; the Host is the URL's.
    ctx->header_mode = 1;
    ASSERT_EQ(open(server.url("/h")), 0);
    EXPECT_EQ(server.lastRequest().header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_FALSE(server.lastRequest().has("Dns-Type"));
    // The helper, the strategy and the host override are still set on the context, so their
    // absence here comes from the mode alone.
    EXPECT_EQ(notes.last(kYQNNotifyRequestHeaders).text.find("X-Helper"), std::string::npos);
}

TEST_F(HttpParserTest, LongHeaderLines) {
    const std::string longValue(5000, 'v');
    HttpServer server([&](const HttpRequest&) {
        HttpReply reply = HttpReply::text(200, "ok");
        reply.headers.emplace_back("X-Long", longValue);
        // Bytes above 0x7f, which are negative where char is signed. They must come through the
        // header reader unchanged.
        reply.headers.emplace_back("X-High", "\xc3\xa9t\xc3\xa9");
        return reply;
    });
    ASSERT_EQ(open(server.url("/")), 0);
    // An ASSERT, because the loop below would pass without checking anything if the header were
    // missing.
    ASSERT_TRUE(notes.sawHeader("X-Long"));
    for (const auto& h : notes.headers) {
        if (h.first == "X-Long") {
            // The limit counts the whole line: 4095 less the 8 characters of the name, colon and
            // space leaves 4087 of the 5000. The rest of the line is thrown away, and X-High after
            // it is still read as a header of its own.
            EXPECT_EQ(h.second.size(), 4095u - strlen("X-Long: "));
        }
        if (h.first == "X-High") {
            EXPECT_EQ(h.second, "\xc3\xa9t\xc3\xa9");
        }
    }
    EXPECT_EQ(readAll(), "ok");
    notes.clear();
    ctx->header_mode = 1;
    ASSERT_EQ(open(server.url("/")), 0);
    for (const auto& h : notes.headers) {
        if (h.first == "X-Long") {
            EXPECT_EQ(h.second, longValue);
        }
    }
}

TEST_F(HttpParserTest, CookiesForOtherDomainsAreDropped) {
    HttpServer server([](const HttpRequest& r) {
        HttpReply reply = HttpReply::text(200, "c");
        if (r.target == "/set") {
            // Of the four cookies, this one names the answering host and nopath names no domain,
            // so both are stored. The foreign domain and the expiry date in 1970 keep the other
            // two out.
            reply.headers.emplace_back("Set-Cookie", "own=1; path=/; domain=127.0.0.1");
            reply.headers.emplace_back("Set-Cookie", "foreign=2; path=/; domain=.other.example");
            reply.headers.emplace_back("Set-Cookie", "old=3; path=/; expires=Thu, 01 Jan 1970 00:00:01 GMT");
            reply.headers.emplace_back("Set-Cookie", "nopath=4");
        }
        return reply;
    });
    ASSERT_EQ(open(server.url("/set")), 0);
    ASSERT_NE(ctx->cookies, nullptr);
    const std::string jar = ctx->cookies;
    EXPECT_NE(jar.find("own=1"), std::string::npos);
    EXPECT_NE(jar.find("nopath=4"), std::string::npos);
    EXPECT_EQ(jar.find("foreign"), std::string::npos);
    EXPECT_EQ(jar.find("old"), std::string::npos);
    ASSERT_EQ(open(server.url("/next")), 0);
    // The domain test is against the host text with its port, so the bare
    // address does not match; a cookie without a path is never sent.
    EXPECT_FALSE(server.lastRequest().has("Cookie"));

    // The jar is replaced by hand to test the sending side with exact lines, free of what the
    // server set before.
    av_freep(&ctx->cookies);
    const std::string port = std::to_string(server.port());
    const std::string hostText = "127.0.0.1:" + port;
    // A domain is a suffix of the host text; one longer than the host text never matches.
    const std::string lines = "a=1; path=/; domain=" + hostText + "\nb=2; path=/other\nc=3; path=/ne\n" +
                              "d=4; path=/; domain=0.0.1:" + port + "\ne=5; path=/; domain=www." + hostText + "\n";
    ctx->cookies = av_strdup(lines.c_str());
    ASSERT_EQ(open(server.url("/next")), 0);
    // For /next, b fails on its path, while /ne is accepted for c as a plain prefix. Having no
    // domain, c is not tested for one. The domain of d is a suffix of the host text including the
    // port; that of e is longer than the host text.
    EXPECT_EQ(server.lastRequest().header("Cookie"), "a=1; c=3; d=4");
}

TEST_F(HttpParserTest, SlowReadsAreJudgedByTheStrategy) {
    HttpServer server(serveResource);
    ctx->strategy = &strategy;
    strategy.values[kYQNStrategySpeedCheck] = 1;
    strategy.values[kYQNStrategyInfoAfterRead] = 1;
    ASSERT_EQ(open(server.url("/"), 0, 100), 0);
    EXPECT_EQ(readAll(), kResource.substr(0, 100));
    // A lower bound, since the number of reads depends on how the data arrives.
    EXPECT_GE(strategy.speedChecks, 1);
    EXPECT_GE(strategy.infos, 1);
    strategy.slow = true;
    // The verdict already ends the open, so speed is judged while the header is being read and not
    // just during the body.
    EXPECT_EQ(open(server.url("/"), 0, 100), kYQNHttpSlowRead);
    EXPECT_EQ(notes.count(kYQNNotifySlowRead), 1);
    EXPECT_GT(notes.last(kYQNNotifySlowRead).value2, 0);
}

TEST_F(HttpParserTest, SocketQueries) {
    HttpServer server(serveResource);
    // Before an open there is a context but no connection, and these two queries answer with the
    // code used for a null context. The buffer query answers -1 in that state.
    EXPECT_EQ(httpParserGetfileHandle(ctx), kYQNHttpNullContext);
    EXPECT_EQ(httpParserGetShortSeek(ctx), kYQNHttpNullContext);
    EXPECT_EQ(httpParserGetSocketBufferAvailableSize(ctx), -1);
    ASSERT_EQ(open(server.url("/"), 0, 5000), 0);
    EXPECT_GT(httpParserGetfileHandle(ctx), 0);
    EXPECT_EQ(httpParserGetShortSeek(ctx), -1);
    // How much has already arrived depends on timing, so any count from 0 up is right.
    EXPECT_GE(httpParserGetSocketBufferAvailableSize(ctx), 0);
    EXPECT_EQ(httpParserGetSocketBufferAvailableSize(nullptr), -1);
}

TEST(HttpParser, NullContextsAndStatusMapping) {
    EXPECT_EQ(httpParserOpen(nullptr, "http://x/", 0, nullptr), kYQNHttpNullContext);
    EXPECT_EQ(httpParserRead(nullptr, nullptr, 0), kYQNHttpNullContext);
    EXPECT_EQ(httpParserClose(nullptr), 0);
    EXPECT_EQ(httpParserHandshake(nullptr), kYQNHttpNullContext);
    YQNHttpContext* none = nullptr;
    EXPECT_EQ(releaseHttpContext(&none), 0);
    EXPECT_EQ(releaseHttpContext(nullptr), 0);
    // The second argument is the fallback. It is returned for a status that is no error, such as
    // 302, while 418 and 599 get the general codes of their classes.
    EXPECT_EQ(httpParserHttpAVError(404, -5), -875574520);
    EXPECT_EQ(httpParserHttpAVError(418, -5), -1482175736);
    EXPECT_EQ(httpParserHttpAVError(599, -5), -1482175992);
    EXPECT_EQ(httpParserHttpAVError(302, -5), -5);

    YQNHttpContext* ctx = createHttpContext();
    ASSERT_NE(ctx, nullptr);
    // These defaults decide what a caller gets without setting anything: redirects are followed
    // and server replies are 200. -1 and kYQNUnknownSize mark values nobody has set yet, which
    // keeps them apart from a real 0.
    EXPECT_EQ(ctx->flags, 3);
    EXPECT_EQ(ctx->seekable, -1);
    EXPECT_EQ(ctx->chunked_post, 1);
    EXPECT_EQ(ctx->icy, 1);
    EXPECT_EQ(ctx->reconnect_delay_max, 120);
    EXPECT_EQ(ctx->reply_code, 200);
    EXPECT_EQ(ctx->is_redirect, 1);
    EXPECT_EQ(ctx->dns_wait_seconds, 5);
    EXPECT_EQ(ctx->preferred_dns_type, -1);
    EXPECT_EQ(ctx->connection_tag, -1);
    EXPECT_EQ(ctx->chunksize, kYQNUnknownSize);
    EXPECT_EQ(ctx->socket_info.port, -1);
    // The start of the range becomes the offset and the total the file size. Having a total marks
    // the resource as not streamed.
    httpParserParseContentRange(ctx, "bytes 10-19/300");
    EXPECT_EQ(ctx->offset, 10u);
    EXPECT_EQ(ctx->filesize, 300u);
    EXPECT_EQ(ctx->is_streamed, 0);
    // A star for the total gives a file size of 0 in this direct call, and the 300 from the line
    // before does not remain.
    httpParserParseContentRange(ctx, "bytes 0-9/*");
    EXPECT_EQ(ctx->filesize, 0u);
    // The resolver passes to the context with this assignment; the test has no delete for it after
    // the release.
    ctx->dns_parser = new FakeResolver("x");
    releaseHttpContext(&ctx);
    EXPECT_EQ(ctx, nullptr);
}

// ---- the connection record ----

TEST(YQNSocketInfo, ValidityReuseAndCopies) {
    // Not null, but not a real object either. The record may store and compare it; one that used
    // or closed its connection would crash here.
    YQNURLContext* fake = reinterpret_cast<YQNURLContext*>(0x1);
    struct Case {
        const char* ip;
        const char* host;
        YQNURLContext* context;
        int port;
        bool valid;
    };
    // Valid means a non-empty address and host, a connection, and a port above 0 and below 65535:
    // 65534 is accepted, 65535 is not.
    const Case cases[] = {
        {"1.2.3.4", "h", fake, 443, true},  {"1.2.3.4", "h", fake, 65534, true}, {"1.2.3.4", "h", fake, 65535, false},
        {"1.2.3.4", "h", fake, 0, false},   {"1.2.3.4", "", fake, 80, false},    {"", "h", fake, 80, false},
        {"1.2.3.4", "h", nullptr, 80, false},
    };
    for (const Case& c : cases) {
        // The constructor takes the host before the address, the reverse of the order in the
        // table. After the port come the idle start, the kind, the tag and the alternative host.
        YQNSocketInfo info(c.context, c.host, c.ip, c.port, 0, 1, -1, nullptr);
        EXPECT_EQ(info.isValid(), c.valid) << c.ip << " " << c.host << " " << c.port;
    }

    YQNSocketInfo a(fake, "Host.example", "1.2.3.4", 443, 10, 2, 7, "alt.example");
    EXPECT_TRUE(a.isAllowReuse("Host.example", 443, 2));
    // The host is compared with case, so a differently spelled name gets no reuse. The port and
    // the kind must be equal as well, which keeps plain and TLS connections apart.
    EXPECT_FALSE(a.isAllowReuse("host.example", 443, 2));
    EXPECT_FALSE(a.isAllowReuse("Host.example", 443, 1));
    YQNSocketInfo copy(a);
    EXPECT_STREQ(copy.alt_host, "alt.example");
    EXPECT_EQ(copy.tag, 7);
    YQNSocketInfo noAddress(fake, "other", nullptr, 80, 0, 1, -1, nullptr);
    // An assignment replaces the host but keeps the old address when the source has none. The
    // record then pairs the new host with the earlier address.
    copy = noAddress;
    EXPECT_STREQ(copy.ip, "1.2.3.4"); // kept: the source has none
    EXPECT_STREQ(copy.host, "other");
    const YQNSocketInfo& same = copy;
    // A self-assignment through a reference. Code that freed its own strings before copying would
    // read freed memory and lose the host.
    copy = same;
    EXPECT_STREQ(copy.host, "other");

    // Of the two events tried, 6006 leaves the record alone and 6007 stores its text. The static
    // form takes the record's address as an integer and ignores 0.
    a.onNetInfo(6006, 0, "x");
    EXPECT_EQ(a.conn_info, nullptr);
    YQNSocketInfo::onNetInfoCallBack(reinterpret_cast<int64_t>(&a), 6007, 0, "TLSv1.3");
    EXPECT_STREQ(a.conn_info, "TLSv1.3");
    YQNSocketInfo::onNetInfoCallBack(0, 6007, 0, "ignored");
    // An empty host clears the field, while a null address leaves the old one in place. The
    // connection text is untouched by this call; reset is what clears it.
    a.setInfo(fake, "", nullptr, 80, 5, 1, -1, nullptr);
    EXPECT_EQ(a.host, nullptr);
    EXPECT_STREQ(a.ip, "1.2.3.4");
    EXPECT_STREQ(a.conn_info, "TLSv1.3");
    a.reset();
    EXPECT_EQ(a.port, -1);
    EXPECT_EQ(a.kind, 1);
    EXPECT_EQ(a.tag, -1);
    EXPECT_EQ(a.conn_info, nullptr);

    YQNSocketInfo idle1(fake, "h", "1", 80, 100, 1, -1, nullptr);
    YQNSocketInfo idle2(fake, "h", "1", 80, 300, 1, -1, nullptr);
    YQNSocketInfo idle3(fake, "h", "1", 80, 200, 1, -1, nullptr);
    std::vector<YQNSocketInfo*> records = {&idle1, nullptr, &idle2, &idle3};
    // The latest idle start comes first, 300 before 200 before 100, and null entries go to the
    // end. The comparison must give a consistent order for nulls too, since std::sort may pass
    // them on either side.
    std::sort(records.begin(), records.end(), YQNSocketInfo::compareByIdleStartTAndUsedState);
    EXPECT_EQ(records[0], &idle2);
    EXPECT_EQ(records[1], &idle3);
    EXPECT_EQ(records[2], &idle1);
    EXPECT_EQ(records[3], nullptr);
}

// ---- TLS early data ----

TEST_F(HttpParserTest, RejectedEarlyDataRequestIsSentAgain) {
    const yqntest::TestPki& pki = yqntest::TestPki::get();
    ASSERT_TRUE(pki.ok) << pki.error;
    init_custom_verify();
    HttpServer server(serveResource, true);
    // A store for a single TLS session. The callback is static because the client takes a plain
    // function pointer, and the opaque pointer leads back to the object.
    struct Store {
        std::string session;
        static int callback(int op, void* opaque, const char*, uint8_t** data, size_t* size) {
            Store* self = static_cast<Store*>(opaque);
            if (op == YQN_TLS_SESSION_FETCH) {
                // A failure on an empty store makes the first connection a full handshake.
                if (self->session.empty()) return -1;
                *data = static_cast<uint8_t*>(av_malloc(self->session.size()));
                // Hands out a copy made with av_malloc, so the stored string stays usable for
                // further connections and does not share its memory.
                memcpy(*data, self->session.data(), self->session.size());
                *size = self->session.size();
                return 0;
            }
            self->session.assign(reinterpret_cast<char*>(*data), *size);
            return 0;
        }
    } store;
    ctx->interrupt_cb.session_callback = &Store::callback;
    ctx->interrupt_cb.session_opaque = &store;
    // Builds a new dictionary for each open, because the open receives it by address and the test
    // frees it afterwards.
    auto tlsOptions = [&] {
        AVDictionary* options = nullptr;
        av_dict_set(&options, "ca_file", pki.caFile.c_str(), 0);
        av_dict_set(&options, "session_reuse", "1", 0);
        av_dict_set(&options, "max_tls_version", "3", 0);
        av_dict_set(&options, "early_data", "1", 0);
        return options;
    };
    AVDictionary* options = tlsOptions();
    ctx->end_offset = 10;
    ASSERT_EQ(httpParserOpen(ctx, server.url("/1").c_str(), 0, &options), 0);
    av_dict_free(&options);
    EXPECT_EQ(readAll(), kResource.substr(0, 10));
    // Without a stored session the second open could not try early data at all, and the rest of
    // the test would show nothing.
    ASSERT_FALSE(store.session.empty());

    server.loopback().setRejectEarlyData(true);
    httpParserClose(ctx);
    // The reads of the first round moved the offset to 10, so it goes back to 0. The end of 10 is
    // still in place.
    ctx->offset = 0;
    options = tlsOptions();
    ASSERT_EQ(httpParserOpen(ctx, server.url("/2").c_str(), 0, &options), 0);
    av_dict_free(&options);
    EXPECT_EQ(readAll(), kResource.substr(0, 10));
    EXPECT_EQ(server.loopback().earlyDataRejected(), 1);
    // One request for /1 and one for /2. The client had to notice the refusal and send /2 again
    // after the handshake; otherwise it would wait for an answer to a request the server had
    // dropped.
    EXPECT_EQ(server.requests(), 2); // the early copy never reached the server
    EXPECT_EQ(ctx->connection_kind, 2);
}

// ---- the server side ----

TEST(YQNHttpServerConcurrency, AcceptsHandshakesAndAnswers) {
    const int port = yqntest::freeLoopbackPort("127.0.0.1");
    ASSERT_GT(port, 0);
    YQNHttpContext* server = createHttpContext();
    // With this value the open only sets up the listener. Clients are taken from it one by one
    // through httpParserAccept, each with a context of its own.
    server->listen = 2;
    AVDictionary* options = nullptr;
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(httpParserOpen(server, url.c_str(), 0, &options), 0);
    av_dict_free(&options);

    std::string answers[2];
    // Runs beside the test because accept and handshake block until a client acts. It fills the
    // answers array alone, and the test reads it only after the join.
    std::thread client([&] {
        const char* requests[2] = {"GET /clip?x=1 HTTP/1.1\r\nHost: h\r\nRange: bytes=5-9\r\nX-Test: yes\r\n\r\n",
                                   "GET /other HTTP/1.1\r\nHost: h\r\n\r\n"};
        for (int i = 0; i < 2; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
                // SIGPIPE that would end the test process.
                send(fd, requests[i], strlen(requests[i]), MSG_NOSIGNAL);
                char buf[512];
                ssize_t n;
                while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) answers[i].append(buf, n);
            }
            close(fd);
        }
    });

    YQNHttpContext* first = createHttpContext();
    first->flags = 2; // a reading server expects POST, a writing one GET
    first->chunked_reply = 1;
    ASSERT_EQ(httpParserAccept(server->connection, &first, nullptr, nullptr), 0);
    EXPECT_EQ(first->is_multi_client, 1);
    std::vector<int> steps;
    int ret;
    while ((ret = httpParserHandshake(first)) > 0) steps.push_back(ret);
    EXPECT_EQ(ret, 0);
    // The handshake advances one step per call and returns a positive number while there is more
    // to do, then 0. A caller has to repeat it and stop on errors too.
    EXPECT_EQ(steps, (std::vector<int>{2, 1, 1}));
    EXPECT_STREQ(first->resource, "/clip?x=1");
    EXPECT_STREQ(first->method, "GET");
    // Both ends are kept as the client sent them, so 9 is the last byte wanted. The end_offset of
    // the client side is exclusive.
    EXPECT_EQ(first->range_start, 5);
    EXPECT_EQ(first->range_end, 9);
    EXPECT_EQ(first->request_headers.count("X-Test"), 1u);
    // Range and Host do not show up among the stored request headers; other headers such as X-Test
    // do.
    EXPECT_EQ(first->request_headers.count("Range"), 0u);
    EXPECT_EQ(first->request_headers.count("Host"), 0u);
    // The body in chunks; a write of 0 ends it, and so does the close, again.
    EXPECT_EQ(httpParserWrite(first, reinterpret_cast<const unsigned char*>("abc"), 3), 3);
    // A negative size is returned as it is and writes nothing, so an error from a read can be
    // passed straight on.
    EXPECT_EQ(httpParserWrite(first, nullptr, -4), -4);
    EXPECT_EQ(httpParserWrite(first, nullptr, 0), 0);
    EXPECT_EQ(httpParserClose(first), 0);
    EXPECT_EQ(httpParserWrite(first, reinterpret_cast<const unsigned char*>("x"), 1), kYQNHttpNullContext);
    releaseHttpContext(&first);

    YQNHttpContext* second = createHttpContext();
    second->method = av_strdup("GET");
    // The request is read and accepted as usual. The unusable code is noticed only on the third
    // call, where the reply would be written.
    second->reply_code = 700;
    ASSERT_EQ(httpParserAccept(server->connection, &second, nullptr, nullptr), 0);
    EXPECT_EQ(httpParserHandshake(second), 2);
    EXPECT_EQ(httpParserHandshake(second), 1);
    EXPECT_EQ(httpParserHandshake(second), AVERROR(EINVAL));
    second->flags = 0;
    // This close has to come before the join: the client thread is still reading and ends only
    // when its connection does.
    httpParserClose(second);
    releaseHttpContext(&second);
    client.join();
    // The 3 before abc is the chunk size. The ending 0 appears twice, first from the write of size
    // 0 and then from the close that followed it.
    EXPECT_EQ(answers[0],
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
              "3\r\nabc\r\n0\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(answers[1], ""); // code 700 has no answer

    server->flags = 0;
    httpParserClose(server);
    releaseHttpContext(&server);
}

} // namespace
