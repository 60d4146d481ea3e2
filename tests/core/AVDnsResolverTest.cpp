/*
 * Exercises the asynchronous host look-up: a start call hands out a handle, polling it gives 0
 * while pending, 1 with the address written out, or -1 when it is over without one, and a free
 * call ends it. Literal addresses and unusable names are settled inside start, while other names
 * go to a worker thread. That is why the later tests poll under a time cap and then wait for the
 * process-wide worker count to reach zero. The resolver behind a handle is inspected directly to
 * see which of the two paths was taken.
 */
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/utils/AVDnsResolver.h"
#include "core/yqbkit/RefPtr.h"

namespace {

// Tests never ask a name server: only "localhost" (answered from /etc/hosts)
// and numeric addresses reach the system resolver; any other name fails.
int localOnlyLookup(const char* name, const char* service, const struct addrinfo* hints, struct addrinfo** result) {
    if (std::string(name) != "localhost") {
        // The hints are const, so the flag goes on a copy. With AI_NUMERICHOST, getaddrinfo fails
        // on anything that is not a numeric address instead of querying for it, yet "fe80::1"
        // still succeeds.
        struct addrinfo numeric = *hints;
        numeric.ai_flags |= AI_NUMERICHOST;
        return getaddrinfo(name, service, &numeric, result);
    }
    return getaddrinfo(name, service, hints, result);
}

// The bool exists only to have an initializer: the lambda runs during static initialization, so
// the replacement look-up is in place before the first test starts a worker.
const bool kLocalOnly = [] {
    com::xq::zvm::utils::detail::setDnsLookup(&localOnlyLookup);
    return true;
}();

} // namespace

namespace {

using namespace com::xq::zvm::utils;
using namespace std::chrono_literals;

// Both caps bound a hang and are not expected durations; the waits return as soon as their
// condition holds.
constexpr auto kPollCap = 30s;
constexpr auto kWorkerCap = 60s;

// Polls until the look-up leaves 0 or the cap runs out; returns the last poll.
int pollUntilDone(void* handle, char* out, int size) {
    const auto deadline = std::chrono::steady_clock::now() + kPollCap;
    // Polling once before the loop means a finished look-up costs no sleep. A final 0 means the
    // cap ran out, so callers that expect 1 fail instead of hanging.
    int result = av_getaddrinfo_a_result(handle, out, size);
    while (result == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
        result = av_getaddrinfo_a_result(handle, out, size);
    }
    return result;
}

// Waits until every look-up worker of the process has finished.
bool waitWorkersDrained() {
    // The count covers the whole process, so this also waits for workers left behind by earlier
    // tests.
    const auto deadline = std::chrono::steady_clock::now() + kWorkerCap;
    while (detail::dnsWorkersRunning() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool isLoopbackText(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1";
}

TEST(AVDnsResolver, LiteralAddressTable) {
    struct Case {
        const char* host;
        bool literal;
    };
    // Texts with a colon are judged by length rather than by being valid addresses: "a:b" passes
    // with 3 units, while "fe80::1" fails with 7 and the full eight-part form fails with 15. A
    // four-byte UTF-8 sequence makes two UTF-16 units, so two of them plus a colon count as 5.
    const Case cases[] = {
        {"10.0.0.1", true},
        {"1.0.0.0", true},
        {"1.2.3.4", true},
        {"9.99.199.249", true},
        {"255.255.255.255", true},
        {"100.200.250.0", true},
        {"256.1.1.1", false},
        {"1.2.3.256", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"0.1.2.3", false},   // the first part may not be 0
        {"01.2.3.4", false},  // nor start with 0
        {"1.02.3.4", false},  // later parts have no leading zeros either
        {"1.2.3.04", false},
        {"1.2.3.00", false},
        {"1.2.3.4 ", false},
        {" 1.2.3.4", false},
        {"1.2.3.-4", false},
        {"1234.1.1.1", false},
        {"fe80::1", false},   // 7 characters: only the IPv4 form counts
        {"1:2:3:4:5:6:7:8", false},
        {"::1", true},
        {"::", true},
        {"a:b", true},
        {"2001:db8::1234:5678", true},
        {"[::1]:8080", false}, // 10 characters
        {"localhost", false},
        {"example.com", false},
        {"", false},
        // Lengths count UTF-16 units, not bytes.
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9::", true},                  // 6 units, 10 bytes
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9:", false}, // 8 units
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80:", true},                     // 5 units
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80:", false},     // 7 units
        // Malformed UTF-8 is never a literal.
        {"\xFF::1", false},
        {"\xC0\xBA:", false},
        {"\xED\xA0\x80::", false},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the quotes make leading or trailing
    // blanks visible in the message.
    for (const Case& c : cases)
        EXPECT_EQ(APDNSResolver::checkHostNameIsIP(c.host), c.literal) << '"' << c.host << '"';
}

TEST(AVDnsResolver, IPv4LiteralResolvesAtOnce) {
    void* handle = av_getaddrinfo_a_start(0, "10.0.0.1", 0);
    ASSERT_NE(handle, nullptr);
    // Starting from other text shows that the poll overwrites the buffer and terminates it.
    char out[64] = "garbage";
    EXPECT_EQ(av_getaddrinfo_a_result(handle, out, sizeof(out)), 1);
    EXPECT_STREQ(out, "10.0.0.1");
    APDNSResolver* resolver = detail::dnsResolverOf(handle);
    ASSERT_NE(resolver, nullptr);
    // No worker exists, so start itself must have stored the address; this is what lets the first
    // poll demand 1 without waiting.
    EXPECT_FALSE(resolver->workerStarted());
    EXPECT_TRUE(resolver->isEnd());
    EXPECT_EQ(resolver->isResult(), 1);
    EXPECT_EQ(resolver->hostname(), "10.0.0.1");
    EXPECT_EQ(resolver->ipAdrress(), "10.0.0.1");
    av_getaddrinfo_a_free(handle);
}

TEST(AVDnsResolver, IPv6LiteralResolvesAtOnce) {
    // The first and third arguments are nonzero here, and the literal still answers on the first
    // poll.
    void* handle = av_getaddrinfo_a_start(7, "::1", 9);
    ASSERT_NE(handle, nullptr);
    char out[64] = {};
    EXPECT_EQ(av_getaddrinfo_a_result(handle, out, sizeof(out)), 1);
    EXPECT_STREQ(out, "::1");
    EXPECT_FALSE(detail::dnsResolverOf(handle)->workerStarted());
    av_getaddrinfo_a_free(handle);
}

TEST(AVDnsResolver, OutputIsCutToSizeMinusOne) {
    void* handle = av_getaddrinfo_a_start(0, "10.0.0.1", 0);
    ASSERT_NE(handle, nullptr);
    char out[16];

    // The fill leaves no terminator in the buffer, so the string checks depend on the one the poll
    // writes, and any byte written past the given size shows up.
    std::memset(out, 'x', sizeof(out));
    // Size 4 leaves room for three characters and the terminator; out[4] is the first byte beyond
    // the limit.
    EXPECT_EQ(av_getaddrinfo_a_result(handle, out, 4), 1);
    EXPECT_STREQ(out, "10.");
    EXPECT_EQ(out[4], 'x');

    std::memset(out, 'x', sizeof(out));
    // The address has 8 characters, so 9 is the smallest size that holds it uncut.
    EXPECT_EQ(av_getaddrinfo_a_result(handle, out, 9), 1); // exactly fits
    EXPECT_STREQ(out, "10.0.0.1");

    std::memset(out, 'x', sizeof(out));
    // Only the terminator fits, yet the poll still reports success: truncation is not signalled to
    // the caller.
    EXPECT_EQ(av_getaddrinfo_a_result(handle, out, 1), 1);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'x');

    // Nowhere to write: no address can be handed over.
    std::memset(out, 'x', sizeof(out));
    // The same handle has just answered 1, so -1 here speaks of the buffer and not of the look-up.
    EXPECT_EQ(av_getaddrinfo_a_result(handle, out, 0), -1);
    EXPECT_EQ(av_getaddrinfo_a_result(handle, out, -5), -1);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(av_getaddrinfo_a_result(handle, nullptr, 16), -1);
    av_getaddrinfo_a_free(handle);
}

TEST(AVDnsResolver, NothingToResolveEndsWithoutAddress) {
    // Null, empty and malformed UTF-8 names still give a usable handle; the caller learns of the
    // failure from the first poll and must free the handle as usual.
    const char* hosts[] = {nullptr, "", "\xFF\xFEhost", "ab\xC3", "\xED\xA0\x80.example"};
    for (const char* host : hosts) {
        void* handle = av_getaddrinfo_a_start(0, host, 0);
        ASSERT_NE(handle, nullptr);
        char out[32] = "untouched";
        EXPECT_EQ(av_getaddrinfo_a_result(handle, out, sizeof(out)), -1);
        EXPECT_STREQ(out, "untouched");
        APDNSResolver* resolver = detail::dnsResolverOf(handle);
        EXPECT_FALSE(resolver->workerStarted());
        // A malformed name is dropped whole: "ab" followed by a broken sequence is not kept as
        // "ab".
        EXPECT_TRUE(resolver->hostname().empty());
        EXPECT_TRUE(resolver->ipAdrress().empty());
        av_getaddrinfo_a_free(handle);
    }
}

TEST(AVDnsResolver, WorkerThatCannotStartEndsLookup) {
    detail::setDnsWorkerStartFails(true);
    void* handle = av_getaddrinfo_a_start(0, "localhost", 0);
    // The switch is global, so it is reset before any assertion can leave the test and pass the
    // failure on to later ones.
    detail::setDnsWorkerStartFails(false);
    ASSERT_NE(handle, nullptr);
    char out[32] = "untouched";
    EXPECT_EQ(av_getaddrinfo_a_result(handle, out, sizeof(out)), -1);
    EXPECT_STREQ(out, "untouched");
    APDNSResolver* resolver = detail::dnsResolverOf(handle);
    EXPECT_FALSE(resolver->workerStarted());
    // A zero timeout is enough, because with no worker started there is nothing to wait for.
    EXPECT_TRUE(resolver->waitForWorker(0ms));
    // Unlike a malformed name, a valid one is kept even though its look-up never ran.
    EXPECT_EQ(resolver->hostname(), "localhost");
    av_getaddrinfo_a_free(handle);
}

// A null handle is tolerated throughout: the poll answers -1 without touching the buffer, and free
// returns without effect on the test.
TEST(AVDnsResolver, NullHandle) {
    char out[8] = "x";
    EXPECT_EQ(av_getaddrinfo_a_result(nullptr, out, sizeof(out)), -1);
    EXPECT_STREQ(out, "x");
    av_getaddrinfo_a_free(nullptr);
    EXPECT_EQ(detail::dnsResolverOf(nullptr), nullptr);
}

TEST(AVDnsResolver, ParseResultTakesFirstAddressAsNumericText) {
    EXPECT_EQ(APDNSResolver::parseResult(nullptr), "");
    struct addrinfo hints;
    // getaddrinfo requires the hint fields that are not set to be zero or null.
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_NUMERICHOST;
    // Fixing the socket type avoids one list entry for each type the address supports.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    ASSERT_EQ(getaddrinfo("192.168.7.9", nullptr, &hints, &list), 0);
    EXPECT_EQ(APDNSResolver::parseResult(list), "192.168.7.9");
    // parseResult only reads the list, so ownership stays with the caller.
    freeaddrinfo(list);
}

TEST(AVDnsResolverConcurrency, LocalhostResolvesToLoopback) {
    void* handle = av_getaddrinfo_a_start(0, "localhost", 0);
    ASSERT_NE(handle, nullptr);
    APDNSResolver* resolver = detail::dnsResolverOf(handle);
    EXPECT_TRUE(resolver->workerStarted());
    char out[64] = {};
    ASSERT_EQ(pollUntilDone(handle, out, sizeof(out)), 1);
    EXPECT_TRUE(isLoopbackText(out)) << out;
    // The text copied out must match what the resolver itself stores.
    EXPECT_EQ(resolver->ipAdrress(), out);
    EXPECT_EQ(resolver->hostname(), "localhost");
    EXPECT_EQ(resolver->isResult(), 1);
    av_getaddrinfo_a_free(handle);
    // Free does not wait for the worker, hence the separate wait before the test ends.
    EXPECT_TRUE(waitWorkersDrained());
}

TEST(AVDnsResolverConcurrency, NumericNamesOutsideTheShortcutGoToTheWorker) {
    // The literal check rejects both, one for its 7 characters and one for its leading 0. The
    // worker then resolves them through the numeric-only path of localOnlyLookup.
    for (const char* host : {"fe80::1", "0.1.2.3"}) {
        void* handle = av_getaddrinfo_a_start(0, host, 0);
        ASSERT_NE(handle, nullptr);
        EXPECT_TRUE(detail::dnsResolverOf(handle)->workerStarted()) << host;
        char out[64] = {};
        EXPECT_EQ(pollUntilDone(handle, out, sizeof(out)), 1) << host;
        // Both names are already in the form the system prints, so they come back unchanged.
        EXPECT_STREQ(out, host);
        av_getaddrinfo_a_free(handle);
    }
    EXPECT_TRUE(waitWorkersDrained());
}

TEST(AVDnsResolverConcurrency, UnresolvableNameStaysPendingUntilFreed) {
    void* handle = av_getaddrinfo_a_start(0, "nonexistent.invalid", 0);
    ASSERT_NE(handle, nullptr);
    APDNSResolver* resolver = detail::dnsResolverOf(handle);
    ASSERT_TRUE(resolver->workerStarted());
    // Polling cannot show that the worker has failed, since the answer is 0 both before and after;
    // only this wait makes the checks below meaningful.
    ASSERT_TRUE(resolver->waitForWorker(kWorkerCap));
    // The worker is done; the look-up still counts as running.
    char out[32] = "untouched";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(av_getaddrinfo_a_result(handle, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "untouched");
    EXPECT_FALSE(resolver->isEnd());
    // isResult gives -1 while the poll gives 0: it tells whether an address is there, not whether
    // the look-up is over.
    EXPECT_EQ(resolver->isResult(), -1);
    EXPECT_TRUE(resolver->ipAdrress().empty());
    // Giving up ends it for anyone still holding the resolver.
    resolver->getaddrinfo_free();
    // The resolver was told to give up directly, so the handle is still valid and must still be
    // freed; only its answer changes from 0 to -1.
    EXPECT_EQ(av_getaddrinfo_a_result(handle, out, sizeof(out)), -1);
    av_getaddrinfo_a_free(handle);
    EXPECT_TRUE(waitWorkersDrained());
}

TEST(AVDnsResolverConcurrency, WorkerKeepsResolverAliveAfterFree) {
    void* handle = av_getaddrinfo_a_start(0, "localhost", 0);
    ASSERT_NE(handle, nullptr);
    // The extra reference must be taken before the free, after which the raw pointer might no
    // longer be valid.
    com::xq::yqbkit::RefPtr<APDNSResolver> kept(detail::dnsResolverOf(handle));
    av_getaddrinfo_a_free(handle); // gives up at once
    EXPECT_TRUE(kept->isEnd());
    ASSERT_TRUE(kept->waitForWorker(kWorkerCap));
    // The worker may finish before or after the free. Either way the look-up stays ended; the
    // address is not checked because it depends on that race.
    EXPECT_TRUE(kept->isEnd());
    EXPECT_EQ(kept->hostname(), "localhost");
    // A finished look-up does not yet prove that the worker dropped its reference, so the count is
    // read only after all workers are gone.
    ASSERT_TRUE(waitWorkersDrained());
    EXPECT_EQ(kept->refCount(), 1); // the worker has let go; ours is the last
}

TEST(AVDnsResolverConcurrency, FreeRightAfterStartIsSafe) {
    // The hosts cover a name that resolves, one that fails, a numeric one sent to the worker and a
    // literal that needs none.
    for (const char* host : {"localhost", "nonexistent.invalid", "fe80::1", "10.0.0.1"}) {
        void* handle = av_getaddrinfo_a_start(0, host, 0);
        ASSERT_NE(handle, nullptr);
        av_getaddrinfo_a_free(handle);
    }
    EXPECT_TRUE(waitWorkersDrained());
}

TEST(AVDnsResolverConcurrency, ManyStartFreePairs) {
    const char* hosts[] = {"localhost", "nonexistent.invalid", "0.1.2.3", "::1", "10.0.0.1"};
    int outcomes[3] = {0, 0, 0};
    for (int i = 0; i < 200; ++i) {
        // The host repeats every 5 rounds and polling every 2, so over 200 rounds each host is
        // polled 20 times and freed unpolled 20 times.
        void* handle = av_getaddrinfo_a_start(0, hosts[i % 5], 0);
        ASSERT_NE(handle, nullptr);
        if (i % 2) {
            char out[64];
            const int result = av_getaddrinfo_a_result(handle, out, sizeof(out));
            ASSERT_TRUE(result >= -1 && result <= 1) << result;
            // Shifts the answers -1, 0 and 1 to the indexes 0, 1 and 2.
            ++outcomes[result + 1];
        }
        av_getaddrinfo_a_free(handle);
    }
    EXPECT_EQ(outcomes[0], 0); // nothing here ends without an address
    // Two literals polled 20 times each give 40; worker names that finish before their poll can
    // add to that.
    EXPECT_GE(outcomes[2], 40); // the literals always answer at once
    EXPECT_TRUE(waitWorkersDrained());
}

TEST(AVDnsResolverConcurrency, CallersOnSeveralThreads) {
    std::atomic<int> resolved{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&resolved] {
            for (int i = 0; i < 10; ++i) {
                void* handle = av_getaddrinfo_a_start(0, "localhost", 0);
                // A skipped handle leaves the total below 40, so it still fails the test after the
                // join.
                if (!handle) continue;
                char out[64] = {};
                if (pollUntilDone(handle, out, sizeof(out)) == 1 && isLoopbackText(out)) ++resolved;
                av_getaddrinfo_a_free(handle);
            }
        });
    }
    // The threads hold a reference to the local counter, so they must be joined before it is read
    // or goes out of scope.
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(resolved.load(), 40);
    EXPECT_TRUE(waitWorkersDrained());
}

} // namespace
