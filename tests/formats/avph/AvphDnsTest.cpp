// The host look-up before opening, through the player's resolver (a
// scripted one here).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

extern "C" {
#include <libavutil/dict.h>
}

#include "player/formats/avph/AvphInternal.h"
#include "tests/formats/avph/AvphTestSupport.h"

namespace zvp = com::xq::zvm::player;

namespace {

// What one avph_resolve call left behind. An empty headers or verifyhost means that the option was
// missing or empty, since resolve() fills them only from entries it finds.
struct Resolved {
    int result;
    std::string url;
    std::string headers;
    std::string verifyhost;
};

// Runs one look-up with a fresh option dictionary, holding the old headers if there are any, and
// hands back the results as plain strings. The default limit is 2000000 microseconds, which is 2
// s.
Resolved resolve(const std::string& url, const char* oldHeaders = nullptr, int64_t timeoutUs = 2000000,
                 const AVIOInterruptCB* cb = nullptr, uint64_t aptr = 0) {
    avphtest::setUpFFmpeg();
    AVDictionary* opts = nullptr;
    if (oldHeaders) av_dict_set(&opts, "headers", oldHeaders, 0);
    Resolved r;
    r.result = zvp::avph_resolve(nullptr, url.c_str(), aptr, timeoutUs, cb, &r.url, &opts);
    // The entries belong to opts, so their values are copied before the dictionary is freed.
    if (const AVDictionaryEntry* e = av_dict_get(opts, "headers", nullptr, 0)) r.headers = e->value;
    if (const AVDictionaryEntry* e = av_dict_get(opts, "verifyhost", nullptr, 0)) r.verifyhost = e->value;
    av_dict_free(&opts);
    return r;
}

// Counts the look-ups logged for a host. Each log entry pairs the opaque number with the host
// name.
size_t lookupsOf(const std::string& host) {
    size_t n = 0;
    for (const auto& l : avphtest::lookups()) n += l.second == host ? 1 : 0;
    return n;
}

// A positive result means that the URL was rewritten. Port, path and query stay, an IPv6 answer
// gets brackets, and the original name moves into the Host header and verifyhost. In the third
// case the old Cookie line stays in front of the new Host line.
TEST(AvphDnsTest, AnswersRewriteTheUrlAndAddTheHost) {
    struct Case {
        std::string url;
        const char* oldHeaders;
        std::string expectedUrl;
        std::string expectedHeaders;
        std::string expectedHost;
    } cases[] = {
        {std::string("http://") + avphtest::kV4Host + ":8080/live/s.flv?token=x", nullptr,
         "http://127.0.0.1:8080/live/s.flv?token=x", std::string("Host: ") + avphtest::kV4Host + "\r\n",
         avphtest::kV4Host},
        {std::string("http://") + avphtest::kV6Host + ":8080/live/s.flv", nullptr, "http://[::1]:8080/live/s.flv",
         std::string("Host: ") + avphtest::kV6Host + "\r\n", avphtest::kV6Host},
        {std::string("https://") + avphtest::kV6Host + "/s.flv", "Cookie: c=1\r\n", "https://[::1]/s.flv",
         std::string("Cookie: c=1\r\nHost: ") + avphtest::kV6Host + "\r\n", avphtest::kV6Host},
    };
    for (const Case& c : cases) {
        const Resolved r = resolve(c.url, c.oldHeaders);
        EXPECT_GT(r.result, 0) << c.url;
        EXPECT_EQ(r.url, c.expectedUrl);
        EXPECT_EQ(r.headers, c.expectedHeaders);
        EXPECT_EQ(r.verifyhost, c.expectedHost);
    }
    EXPECT_EQ(avphtest::openLookups(), 0) << "every look-up is freed";
}

TEST(AvphDnsTest, AddressesAreNotLookedUp) {
    // The log keeps the entries of earlier tests, so only its growth can show that nothing was
    // looked up.
    const size_t before = avphtest::lookups().size();
    for (const char* url : {"http://127.0.0.1:8080/s.flv", "http://[::1]:8080/s.flv", "http://10.0.0.7/s.flv?x=1"}) {
        const Resolved r = resolve(url, "Cookie: c=1\r\n");
        // Zero means that there was nothing to resolve: the output URL stays empty and the old
        // headers come back unchanged.
        EXPECT_EQ(r.result, 0) << url;
        EXPECT_EQ(r.url, "") << "the URL stays";
        EXPECT_EQ(r.headers, "Cookie: c=1\r\n") << "no Host header";
        EXPECT_EQ(r.verifyhost, "");
    }
    EXPECT_EQ(avphtest::lookups().size(), before);
}

TEST(AvphDnsTest, FailureAndTimeOutLeaveTheUrl) {
    const Resolved failed = resolve(std::string("http://") + avphtest::kFailHost + "/s.flv");
    EXPECT_LT(failed.result, 0);
    // A refused look-up and one that ran out of time are both negative, but have to stay
    // distinguishable.
    EXPECT_NE(failed.result, zvp::kAvphDnsTimedOut);
    EXPECT_EQ(failed.url, "");
    EXPECT_EQ(failed.headers, "");

    // A bracketed host of 7 to 15 characters goes to the resolver, which
    // here (like the real one) never answers for it.
    const auto start = std::chrono::steady_clock::now();
    // "[fe80::1]" has 9 characters, so it falls in that range. The limit of 200000 microseconds is
    // the 200 ms checked below.
    const Resolved silent = resolve("http://[fe80::1]:8080/s.flv", nullptr, 200000);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(silent.result, zvp::kAvphDnsTimedOut);
    EXPECT_EQ(silent.url, "");
    EXPECT_EQ(silent.headers, "");
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    // One logged look-up proves that the host went to the resolver and the wait was not spent
    // elsewhere.
    EXPECT_EQ(lookupsOf("[fe80::1]"), 1u);
    EXPECT_EQ(avphtest::openLookups(), 0);
}

TEST(AvphDnsTest, InterruptEndsTheWait) {
    // The flag is set before the call, so the first check of the callback already ends the wait.
    std::atomic<int> stop{1};
    AVIOInterruptCB cb{avphtest::interruptFlag, &stop};
    const auto start = std::chrono::steady_clock::now();
    // The limit is 60 s and the test allows 30 s, so returning in time can only come from the
    // interrupt. The result is 0, as for an address, and not the time-out code.
    const Resolved r = resolve("http://never.avph.test/s.flv", nullptr, 60000000, &cb);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.url, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(avphtest::openLookups(), 0);
}

TEST(AvphDnsTest, TheOpaqueReachesTheResolver) {
    // Only the side effect on the log matters here, so the returned value is ignored.
    resolve(std::string("http://") + avphtest::kV4Host + "/s.flv", nullptr, 2000000, nullptr, 0x5a5a);
    const auto all = avphtest::lookups();
    // back() on an empty list would be undefined, so the test stops here if nothing was logged.
    // The last entry is the one just made.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().first, 0x5a5a);
    EXPECT_EQ(all.back().second, avphtest::kV4Host);
}

} // namespace
