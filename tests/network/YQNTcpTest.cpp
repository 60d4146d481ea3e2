// The "tcp" protocol and the socket functions over real loopback sockets.
#include "network/libyqn/libnetwork/YQNTcp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "network/libyqn/libnetwork/YQNNetInfo.h"
#include "network/libyqn/libnetwork/YQNNetwork.h"
#include "tests/network/NetTestUtil.h"
#include "tests/support/net/LoopbackServer.h"

extern "C" {
#include <libavutil/error.h>
}

namespace {

using Clock = std::chrono::steady_clock;
using yqntest::Connection;
using yqntest::EventRecorder;
using yqntest::LogCapture;
using yqntest::LoopbackServer;
using yqntest::ServerOptions;

// The cast drops the fraction of a millisecond, one reason why the lower bounds in these tests sit
// about 10 ms under the nominal wait. The steady clock keeps them independent of wall-clock
// changes.
int64_t elapsedMs(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Echoes what it reads until the peer closes.
void echo(Connection& c) {
    char buf[4096];
    // The loop ends on 0, the peer's close, and on a negative error alike.
    for (int n; (n = c.read(buf, sizeof(buf))) > 0;) {
        if (!c.writeAll(buf, n)) return;
    }
}

// Holds the connection under test in `h`. A test sets callback words in `cb`, calls open(), and
// reads what was reported from `events`; the connection may be left open for TearDown.
class TcpFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared so that a proxy set in the environment of the test run cannot influence the
        // connections.
        unsetenv("http_proxy");
        // Without this word the events would be dropped and every recorder check would find
        // nothing.
        cb.net_info = &EventRecorder::callback;
    }
    // Also runs after a failed ASSERT, so a test may return early with `h` still open. Tests that
    // close it themselves rely on closep setting the pointer back to null.
    void TearDown() override { yqn_url_closep(&h); }

    // Opens `url` with the recorder as log handle plus the given options.
    int open(const std::string& url, std::vector<std::pair<std::string, std::string>> options = {},
             int flags = YQN_URL_RDWR) {
        AVDictionary* dict = nullptr;
        // The recorder's handle travels as an ordinary integer option, which is how events of this
        // connection find their way back to `events`.
        av_dict_set_int(&dict, "log_handle", static_cast<int64_t>(events.handle()), 0);
        for (const auto& o : options) av_dict_set(&dict, o.first.c_str(), o.second.c_str(), 0);
        const int ret = yqn_url_open_whitelist(&h, url.c_str(), flags, &cb, &dict, nullptr, nullptr, nullptr);
        // The open receives the dictionary by address and may change it, so whatever is left is
        // freed here, on success and on failure.
        av_dict_free(&dict);
        return ret;
    }

    AVNetIOInterruptCB cb{};
    EventRecorder events;
    YQNURLContext* h = nullptr;
};

TEST_F(TcpFixture, PortOutsideRangeFailsBeforeResolving) {
    // Both values next to the valid range 1 to 65535, and a URL with no port at all.
    for (const char* url : {"tcp://127.0.0.1:0", "tcp://127.0.0.1:65536", "tcp://127.0.0.1"}) {
        events.clear();
        EXPECT_EQ(open(url), AVERROR(EINVAL)) << url;
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(events.count(6000), 0) << url;
        // The failure is still reported: -22 is AVERROR(EINVAL), followed by the transport's own
        // code.
        EXPECT_NE(events.first(6008).text.find(">-22&-59981\n"), std::string::npos) << events.first(6008).text;
    }
}

TEST_F(TcpFixture, ConnectsReadsWritesAndReportsEachPhase) {
    LoopbackServer server(ServerOptions(), echo);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(open("tcp://127.0.0.1:" + std::to_string(server.port()), {{"tcp_nodelay", "1"}}), 0);
    EXPECT_STREQ(yqn_tcp_get_ip_addr(h), "127.0.0.1");
    EXPECT_TRUE(h->is_streamed);

    const std::vector<int> codes = events.codes();
    // The whole sequence is compared, so an extra, missing or reordered event fails. 6000 and 6001
    // bracket the name resolution, -1 announces the parallel connect, 6005 carries the address
    // list and 6003 the winning address.
    const std::vector<int> expected = {6000, 6001, -1, 6005, 6005, 6002, 6003};
    EXPECT_EQ(codes, expected);
    EXPECT_EQ(events.first(-1).text, "start parallel connect");
    EXPECT_EQ(events.first(6003).text, "127.0.0.1");
    EXPECT_EQ(events.first(6005).text, "127.0.0.1,");
    // The bound tells an epoch time apart from a duration or a steady-clock reading, which would
    // be far smaller.
    EXPECT_GT(events.first(6000).value, 1600000000000); // wall-clock milliseconds

    const std::string message = "hello over loopback";
    ASSERT_EQ(yqn_url_write(h, reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              static_cast<int>(message.size()));
    std::string back(message.size(), '\0');
    // TCP may return the echo in several pieces, so the read has to repeat until the full length
    // is there.
    ASSERT_EQ(yqn_url_read_complete(h, reinterpret_cast<unsigned char*>(&back[0]), back.size()),
              static_cast<int>(back.size()));
    EXPECT_EQ(back, message);
    EXPECT_EQ(events.count(6006), 1); // first bytes only once

    EXPECT_GT(yqn_url_get_short_seek(h), 0);
    EXPECT_GE(yqn_url_get_file_handle(h), 0);
    // Closes only the sending direction: the server's echo loop reads 0 and ends, while this side
    // can still read.
    ASSERT_EQ(yqn_url_shutdown(h, YQN_URL_WRONLY), 0);
    unsigned char byte;
    EXPECT_EQ(yqn_url_read(h, &byte, 1), 0); // the echo ends after our half-close
    EXPECT_EQ(yqn_tcp_get_ip_addr(nullptr), nullptr);
}

TEST_F(TcpFixture, FirstReadAtEndOfStreamStillReportsFirstBytes) {
    // The handler returns without sending anything, so the client's very first read meets the end
    // of the stream.
    LoopbackServer server(ServerOptions(), [](Connection&) {});
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(open(server.url("tcp")), 0);
    unsigned char byte;
    EXPECT_EQ(yqn_url_read(h, &byte, 1), 0);
    EXPECT_GE(events.count(6006), 1);
}

TEST_F(TcpFixture, Ipv6Loopback) {
    ServerOptions options;
    options.address = "::1";
    LoopbackServer server(options, echo);
    if (!server.ok()) GTEST_SKIP() << "no ::1 on this machine";
    ASSERT_EQ(open(server.url("tcp")), 0);
    EXPECT_STREQ(yqn_tcp_get_ip_addr(h), "::1");
}

TEST_F(TcpFixture, IpListReplacesResolutionAndHonoursMaxIpNum) {
    LoopbackServer server(ServerOptions(), echo);
    ASSERT_TRUE(server.ok());
    // Names under .invalid never resolve, so a successful connect proves that the addresses came
    // from the list.
    const std::string url = "tcp://media.invalid:" + std::to_string(server.port());
    ASSERT_EQ(open(url, {{"ip_list", "127.0.0.1,,::1"}}), 0);
    EXPECT_EQ(events.count(6000), 0);
    // The doubled comma in the option produces no empty entry; the event lists each address with
    // one trailing comma.
    EXPECT_EQ(events.first(6005).text, "127.0.0.1,::1,");
    EXPECT_STREQ(yqn_tcp_get_ip_addr(h), "127.0.0.1");
    // The next open overwrites `h`, so the first connection has to be closed here or it would be
    // lost.
    yqn_url_closep(&h);

    events.clear();
    ASSERT_EQ(open(url, {{"ip_list", "127.0.0.1,,::1"}, {"max_ip_num", "1"}}), 0);
    // max_ip_num cuts the list from the front: with 1, the IPv6 address is not even reported as a
    // candidate.
    EXPECT_EQ(events.first(6005).text, "127.0.0.1,");
}

TEST_F(TcpFixture, IpListWithoutUsableEntryIsAnIoErrorWithoutResolutionEvents) {
    // Scoped addresses on a missing interface fail to parse without a name server.
    EXPECT_EQ(open("tcp://media.invalid:80", {{"ip_list", "fe80::1%nosuchif,,::1%nosuchif"}}), AVERROR(EIO));
    EXPECT_EQ(events.count(6000), 0);
    // No -1 event either: with nothing usable in the list the parallel connect is not begun.
    EXPECT_EQ(events.count(-1), 0);
}

TEST_F(TcpFixture, AllAddressesRefusedGiveTheRefusal) {
    LogCapture log;
    // Nothing listens on this port, so loopback refuses at once and no timeout is involved.
    const int port = yqntest::closedLoopbackPort();
    ASSERT_GT(port, 0);
    // The same address twice is two attempts; both have to be refused before the open gives up.
    EXPECT_EQ(open("tcp://127.0.0.1:" + std::to_string(port), {{"ip_list", "127.0.0.1,127.0.0.1"}}),
              AVERROR(ECONNREFUSED));
    // -111 is ECONNREFUSED negated on Linux, so the report carries the system's reason next to the
    // transport's code.
    EXPECT_NE(events.first(6008).text.find("&-59992,connect parallel fail ret:-111"), std::string::npos)
        << events.first(6008).text;
    EXPECT_TRUE(log.contains("Connection to tcp://127.0.0.1:"));
    EXPECT_EQ(events.count(6003), 0);
}

TEST_F(TcpFixture, SilentAddressLosesToTheNextAfterTheStagger) {
    LoopbackServer server(ServerOptions(), echo);
    ASSERT_TRUE(server.ok());
    // It shares the server's port because all addresses in the list are tried on the one port from
    // the URL.
    yqntest::SilentListener silent("127.0.0.2", server.port());
    if (!silent.ok()) GTEST_SKIP() << "127.0.0.2 is not usable here";
    const auto start = Clock::now();
    ASSERT_EQ(open("tcp://h.invalid:" + std::to_string(server.port()), {{"ip_list", "127.0.0.2,127.0.0.1"}}), 0);
    // The stagger is 200 ms; a shorter wait would mean that the second address was started too
    // early.
    EXPECT_GE(elapsedMs(start), 190); // the second attempt waits for the stagger
    EXPECT_EQ(events.first(6003).text, "127.0.0.1");
    EXPECT_STREQ(yqn_tcp_get_ip_addr(h), "127.0.0.1");
    EXPECT_TRUE(server.waitAccepted(1, 5000));
}

TEST_F(TcpFixture, PendingAttemptsAreAbandonedAtTheOpenTimeout) {
    yqntest::SilentListener silent("127.0.0.1");
    ASSERT_TRUE(silent.ok());
    const auto start = Clock::now();
    // The option counts microseconds: 300000 is 300 ms.
    EXPECT_EQ(open("tcp://127.0.0.1:" + std::to_string(silent.port()), {{"open_timeout", "300000"}}),
              AVERROR(ETIMEDOUT));
    EXPECT_GE(elapsedMs(start), 290);
    EXPECT_NE(events.first(6008).text.find("-59992"), std::string::npos);
}

// Without "open_timeout" an attempt gives up after 5 s.
TEST_F(TcpFixture, PendingAttemptsAreAbandonedAfterFiveSecondsByDefault) {
    yqntest::SilentListener silent("127.0.0.1");
    ASSERT_TRUE(silent.ok());
    const auto start = Clock::now();
    EXPECT_EQ(open("tcp://127.0.0.1:" + std::to_string(silent.port())), AVERROR(ETIMEDOUT));
    const int64_t waited = elapsedMs(start);
    EXPECT_GE(waited, 4990);
    // The upper bound is generous, to leave room for a slow machine while still catching a default
    // far longer than 5 s.
    EXPECT_LT(waited, 10000);
}

// Attempts start 200 ms apart, at most three at a time: a fourth address is
// tried only when an earlier attempt ends (here at its 1 s deadline).
TEST_F(TcpFixture, AtMostThreeAttemptsRunAtOnce) {
    LoopbackServer server(ServerOptions(), echo);
    ASSERT_TRUE(server.ok());
    yqntest::SilentListener silent2("127.0.0.2", server.port());
    yqntest::SilentListener silent3("127.0.0.3", server.port());
    yqntest::SilentListener silent4("127.0.0.4", server.port());
    if (!silent2.ok() || !silent3.ok() || !silent4.ok()) GTEST_SKIP() << "127.0.0.2-4 are not usable here";
    // In the first row the good address is third and starts at 2 x 200 = 400 ms; the limit of 2500
    // lies under the 3 s deadline, so no attempt was waited out. In the second row three silent
    // addresses start at 0, 200 and 400 ms and fill the slots, so the fourth waits for the first
    // one's deadline at 1000 ms.
    const struct {
        const char* ips;
        const char* openTimeout;
        int64_t atLeastMs, belowMs;
    } rows[] = {
        {"127.0.0.2,127.0.0.3,127.0.0.1", "3000000", 390, 2500},           // the third starts after two staggers
        {"127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.1", "1000000", 990, 2500}, // the fourth waits for a deadline
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ips);
        events.clear();
        const auto start = Clock::now();
        ASSERT_EQ(open("tcp://h.invalid:" + std::to_string(server.port()),
                       {{"ip_list", row.ips}, {"open_timeout", row.openTimeout}}),
                  0);
        // Taken before any check runs, so the figure covers only the open.
        const int64_t waited = elapsedMs(start);
        EXPECT_GE(waited, row.atLeastMs);
        EXPECT_LT(waited, row.belowMs);
        EXPECT_EQ(events.first(6003).text, "127.0.0.1");
        yqn_url_closep(&h);
    }
}

// An address whose attempt cannot start (TCP refuses a multicast peer at
// once) is passed over without the stagger; when none can start the last
// start's error is the result, and an empty list is an I/O error.
TEST_F(TcpFixture, AttemptsThatCannotStart) {
    LoopbackServer server(ServerOptions(), echo);
    ASSERT_TRUE(server.ok());
    const auto start = Clock::now();
    ASSERT_EQ(open("tcp://h.invalid:" + std::to_string(server.port()), {{"ip_list", "224.0.0.1,127.0.0.1"}}), 0);
    // Less than one stagger of 200 ms, so the multicast address cannot have used up its waiting
    // time.
    EXPECT_LT(elapsedMs(start), 190) << "the next address is tried at once";
    EXPECT_EQ(events.first(6003).text, "127.0.0.1");
    yqn_url_closep(&h);

    EXPECT_EQ(open("tcp://h.invalid:" + std::to_string(server.port()), {{"ip_list", "224.0.0.1,224.0.0.2"}}),
              AVERROR(ENETUNREACH));

    // Allocates a context without connecting it; the direct call below needs one to pass along.
    ASSERT_EQ(yqn_url_alloc(&h, "tcp://127.0.0.1:1", YQN_URL_RDWR, &cb), 0);
    int fd = -7;
    // A deliberately meaningless non-null pointer, never dereferenced: it only makes it visible
    // that the call sets the winner to null.
    const struct addrinfo* winner = reinterpret_cast<const struct addrinfo*>(&fd);
    EXPECT_EQ(yqn_connect_parallel(nullptr, 1000, 3, h, &fd, nullptr, nullptr, &winner), AVERROR(EIO));
    // The -7 is still there, so on failure the caller's descriptor is not written.
    EXPECT_EQ(fd, -7);
    EXPECT_EQ(winner, nullptr);
}

// An interrupt switch for tests: the transport calls `callback` with the object's address as
// opaque, and a non-zero answer means stop.
struct Flag {
    std::atomic<bool> raised{false};
    static int callback(void* opaque) { return static_cast<Flag*>(opaque)->raised.load(); }
};

TEST_F(TcpFixture, InterruptEndsTheConnectSilently) {
    LogCapture log;
    yqntest::SilentListener silent("127.0.0.1");
    ASSERT_TRUE(silent.ok());
    Flag flag;
    // Raised before the open starts, so the result does not depend on timing; the silent listener
    // would otherwise keep the attempt pending.
    flag.raised = true;
    cb.callback = &Flag::callback;
    cb.opaque = &flag;
    EXPECT_EQ(open("tcp://127.0.0.1:" + std::to_string(silent.port())), AVERROR_EXIT);
    // An ordinary connect failure logs such a line, as the refused case does; a requested stop
    // must not look like one.
    EXPECT_FALSE(log.contains("Connection to "));
}

// A scripted asynchronous resolver.
struct FakeResolver {
    static std::string answerText;
    static int answer; // what the result word answers once polled `after` times
    static int after;
    static int polls;
    static int starts;
    static int frees;
    static int64_t startAnswer;
    static int64_t handleSeen;
    static int64_t start(int64_t handle, const char*) {
        ++starts;
        handleSeen = handle;
        return startAnswer;
    }
    static int result(int64_t, char* host, int size) {
        // Answers 0, still pending, for the first `after` polls. With after = 2, polls 1 and 2
        // return 0 and poll 3 returns the answer.
        if (++polls <= after) return 0;
        // The host is written only for a positive answer; after 0 or an error the buffer is left
        // alone.
        if (answer > 0) snprintf(host, size, "%s", answerText.c_str());
        return answer;
    }
    static void release(int64_t) { ++frees; }
    // The state is static because the resolver words are plain function pointers, so it survives
    // from test to test and has to be set back before each use.
    static void reset() {
        answerText = "127.0.0.1";
        answer = 1;
        after = 2;
        polls = starts = frees = 0;
        startAnswer = 99;
        handleSeen = 0;
    }
};
std::string FakeResolver::answerText;
int FakeResolver::answer, FakeResolver::after, FakeResolver::polls, FakeResolver::starts, FakeResolver::frees;
int64_t FakeResolver::startAnswer, FakeResolver::handleSeen;

class AsyncResolveTest : public TcpFixture {
protected:
    void SetUp() override {
        // The base set-up supplies the net_info word that the event checks depend on.
        TcpFixture::SetUp();
        FakeResolver::reset();
        cb.callback = &Flag::callback;
        cb.opaque = &flag;
        cb.resolver_start = &FakeResolver::start;
        cb.resolver_result = &FakeResolver::result;
        cb.resolver_free = &FakeResolver::release;
    }
    Flag flag;
};

TEST_F(AsyncResolveTest, AnswerIsConnectedAndReported) {
    LoopbackServer server(ServerOptions(), echo);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(open("tcp://media.invalid:" + std::to_string(server.port()), {{"wrapper_handle", "1234"}}), 0);
    // The resolver receives the value of the wrapper_handle option, not the log handle.
    EXPECT_EQ(FakeResolver::handleSeen, 1234);
    EXPECT_EQ(FakeResolver::polls, 3);
    EXPECT_EQ(FakeResolver::frees, 1);
    const std::vector<int> codes = events.codes();
    // An ASSERT, because the lines below index the first three codes.
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(codes[0], 6000);
    EXPECT_EQ(codes[1], 6001);
    EXPECT_EQ(codes[2], 6009);
    EXPECT_EQ(events.first(6009).text, "127.0.0.1");
    EXPECT_STREQ(yqn_tcp_get_ip_addr(h), "127.0.0.1");
}

// All three resolver words are set, yet without the wrapper_handle option the asynchronous
// resolver is not started.
TEST_F(AsyncResolveTest, WithoutWrapperHandleTheSystemResolverIsUsed) {
    LoopbackServer server(ServerOptions(), echo);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(open("tcp://localhost:" + std::to_string(server.port())), 0);
    EXPECT_EQ(FakeResolver::starts, 0);
}

TEST_F(AsyncResolveTest, FailuresAreIoErrorsWithTheirReports) {
    struct Case {
        const char* name;
        int answer;
        int64_t startAnswer;
        bool interrupt;
        const char* report;
    };
    // Each report has the form error&code text. A look-up answer of -1 is reported as -14, while
    // -3 appears unchanged. The interrupted case answers 0 on each poll, so only the flag can end
    // it before the timeout.
    const Case cases[] = {
        {"failed look-up", -1, 99, false, "-14&-59998 Failed to resolve hostname."},
        {"other failure", -3, 99, false, "-3&-59998 Failed to resolve hostname."},
        {"could not start", 1, 0, false, "&-59979 Failed to resolve hostname.ctx is null."},
        {"interrupted", 0, 99, true, "0&-59998 Failed to resolve hostname."},
        {"unusable address", 1, 99, false, "&-59998 Failed to resolve hostname:not-an-address,error:"},
    };
    for (const Case& c : cases) {
        FakeResolver::reset();
        FakeResolver::answer = c.answer;
        FakeResolver::startAnswer = c.startAnswer;
        if (!strcmp(c.name, "unusable address")) FakeResolver::answerText = "not-an-address";
        // Assigned in each case, which also lowers it again after the interrupted one; otherwise
        // the last case would be stopped too.
        flag.raised = c.interrupt;
        events.clear();
        EXPECT_EQ(open("tcp://media.invalid:80", {{"wrapper_handle", "1"}}), AVERROR(EIO)) << c.name;
        EXPECT_EQ(events.codes().front(), 6000) << c.name;
        // Searches for a part of the text, since the prefix with the function and line, and any
        // system message at the end, are not fixed here.
        EXPECT_NE(events.first(6008).text.find(c.report), std::string::npos) << c.name << ": "
                                                                             << events.first(6008).text;
        // 6001 marks a finished resolution, so a failed one must leave it out although 6000 was
        // sent.
        EXPECT_EQ(events.count(6001), 0) << c.name;
        // A request that was started is freed exactly once however it ends; a start answer of 0
        // means there is no request to free.
        EXPECT_EQ(FakeResolver::frees, c.startAnswer ? 1 : 0) << c.name;
    }
}

TEST_F(AsyncResolveTest, ResolverPendingBeyondTheOpenTimeoutTimesOut) {
    // More polls than can happen in 250 ms, so the resolver stays pending for the whole test.
    FakeResolver::after = 1 << 30;
    const auto start = Clock::now();
    EXPECT_EQ(open("tcp://media.invalid:80", {{"wrapper_handle", "1"}, {"open_timeout", "250000"}}), AVERROR(EIO));
    EXPECT_GE(elapsedMs(start), 240);
    // The caller sees a plain I/O error; the timeout shows only in the report, where -110 is
    // ETIMEDOUT negated on Linux.
    EXPECT_NE(events.first(6008).text.find("-110&-59997 Failed to resolve hostname time out."), std::string::npos)
        << events.first(6008).text;
}

// Answers `answer` on every wait.
struct WaitState {
    // Atomic so that the answer can be changed between operations no matter which thread asks for
    // it.
    static std::atomic<int> answer;
    static std::atomic<int> calls;
    static int callback(YQNURLContext*) {
        calls.fetch_add(1);
        return answer.load();
    }
};
std::atomic<int> WaitState::answer{0};
std::atomic<int> WaitState::calls{0};

TEST_F(TcpFixture, ResponseTimerAndWaitStateVerdicts) {
    LoopbackServer server(ServerOptions(), [](Connection& c) { c.holdUntilClosed(); });
    ASSERT_TRUE(server.ok());
    cb.wait_state = &WaitState::callback;
    // With verdict 1 the read is not refused at once but keeps waiting until the response timer,
    // 300 ms here, runs out.
    WaitState::answer = 1;
    ASSERT_EQ(open(server.url("tcp"), {{"respone_timeout", "300000"}}), 0);
    unsigned char buf[16];
    const auto start = Clock::now();
    EXPECT_EQ(yqn_url_read(h, buf, sizeof(buf)), YQN_ERROR_RESPONSE_TIMEOUT);
    EXPECT_GE(elapsedMs(start), 290);
    // Pins the number itself, so a change in how the constant is defined is noticed even though
    // the name stays the same.
    EXPECT_EQ(YQN_ERROR_RESPONSE_TIMEOUT, -1330467922);
    EXPECT_NE(events.first(6008).text.find("-59989 ip:127.0.0.1"), std::string::npos);

    // A write never runs the response timer.
    EXPECT_EQ(yqn_url_write(h, buf, 4), 4);

    // Answers 2 to 7 each map to an error of their own, the same for reads and writes. Two are
    // written as bare numbers to pin their values.
    const std::pair<int, int> verdicts[] = {
        {2, -1497977413}, {3, YQN_ERROR_WAIT_ECFF}, {4, -1380336453},
        {5, YQN_ERROR_WAIT_ECFE}, {6, YQN_ERROR_WAIT_ECFA}, {7, YQN_ERROR_WAIT_ECFT},
    };
    for (const auto& v : verdicts) {
        // The connection is the same throughout: the answer is asked for again on each operation,
        // and an earlier refusal does not end the connection.
        WaitState::answer = v.first;
        EXPECT_EQ(yqn_url_read(h, buf, sizeof(buf)), v.second) << v.first;
        EXPECT_EQ(yqn_url_write(h, buf, 1), v.second) << v.first;
    }
    // Static state, so the verdict is taken back for the tests that follow.
    WaitState::answer = 0;
}

TEST_F(TcpFixture, VerdictsHoldWhileDataIsWaiting) {
    LoopbackServer server(ServerOptions(), [](Connection& c) {
        // 64 bytes against reads of 16 leave 48 unread after the first one, so the socket stays
        // readable when the verdict changes.
        c.writeAll(std::string(64, 'x'));
        c.holdUntilClosed();
    });
    ASSERT_TRUE(server.ok());
    cb.wait_state = &WaitState::callback;
    WaitState::answer = 0;
    ASSERT_EQ(open(server.url("tcp")), 0);
    unsigned char buf[16];
    ASSERT_EQ(yqn_url_read_complete(h, buf, sizeof(buf)), 16); // full reads: more is waiting
    WaitState::answer = 4;
    // The verdict wins over the data that is ready; a check made only when a read would block
    // would miss it.
    EXPECT_EQ(yqn_url_read(h, buf, sizeof(buf)), YQN_ERROR_WAIT_ECFR);
    WaitState::answer = 0;
    // The refusal was not final: once the answer is 0 again the remaining data can be read.
    EXPECT_EQ(yqn_url_read_complete(h, buf, sizeof(buf)), 16);
}

TEST_F(TcpFixture, SocketTimeoutBoundsAWaitForData) {
    LoopbackServer server(ServerOptions(), [](Connection& c) { c.holdUntilClosed(); });
    ASSERT_TRUE(server.ok());
    // Given in the URL and counted in microseconds, 250 ms here; it ends up as the context's
    // rw_timeout.
    ASSERT_EQ(open(server.url("tcp") + "?timeout=250000"), 0);
    EXPECT_EQ(h->rw_timeout, 250000);
    unsigned char buf[16];
    const auto start = Clock::now();
    EXPECT_EQ(yqn_url_read(h, buf, sizeof(buf)), AVERROR(ETIMEDOUT));
    EXPECT_GE(elapsedMs(start), 240);
}

TEST_F(TcpFixture, SendOnAFullBufferAnswersTheSendAgainCode) {
    LoopbackServer server(ServerOptions(), [](Connection& c) { c.holdUntilClosed(); });
    ASSERT_TRUE(server.ok());
    // Non-blocking, so a full buffer has to answer at once instead of waiting, and with a small
    // send buffer that point comes sooner.
    ASSERT_EQ(open(server.url("tcp"), {{"send_buffer_size", "4096"}}, YQN_URL_RDWR | YQN_URL_NONBLOCK), 0);
    std::vector<unsigned char> chunk(65536, 'z');
    int ret = 0;
    // At most 4096 x 64 KiB, or 256 MiB, is offered, so the loop ends even if the buffer never
    // fills; otherwise it stops at the first error.
    for (int i = 0; i < 4096 && ret >= 0; ++i) ret = yqn_url_write(h, chunk.data(), chunk.size());
    EXPECT_EQ(ret, YQN_ERROR_SEND_AGAIN);
    // -11 is EAGAIN negated on Linux: the report keeps the system's error while the caller gets
    // the transport's own code.
    EXPECT_NE(events.first(6008).text.find("-11&-59986"), std::string::npos) << events.first(6008).text;
}

TEST_F(TcpFixture, NetworkBindingIsAskedOfTheNetInfoReceiver) {
    LoopbackServer server(ServerOptions(), echo);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(open(server.url("tcp"), {{"net_id", "77"}}), 0);
    const yqntest::NetEvent bind = events.first(6017);
    // An ASSERT, so the value and the text are not examined when no such event arrived.
    ASSERT_EQ(bind.code, 6017);
    EXPECT_EQ(bind.value, 77);
    // The text is the descriptor in decimal, which the receiver needs in order to bind that very
    // socket to network 77.
    EXPECT_EQ(std::atoi(bind.text.c_str()), yqn_url_get_file_handle(h)); // the winning socket
}

TEST_F(TcpFixture, ListenOnlyThenAccept) {
    const int port = yqntest::freeLoopbackPort("127.0.0.1");
    // With listen=2 the open returns as soon as the socket listens; accepting is left to
    // yqn_url_accept, unlike the plain "listen" option, whose open yields the client's connection
    // itself.
    ASSERT_EQ(open("tcp://127.0.0.1:" + std::to_string(port) + "?listen=2", {{"reuse_addr", "1"}}), 0);
    // The client lands in the backlog; the accept then finds it at once.
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Sent before the accept; the kernel has already completed the connection and keeps the bytes
    // until the accepted side reads them.
    ASSERT_EQ(send(client, "ping", 4, MSG_NOSIGNAL), 4);
    YQNURLContext* accepted = nullptr;
    ASSERT_EQ(yqn_url_accept(h, &accepted), 0);
    ASSERT_NE(accepted, nullptr);
    ASSERT_EQ(yqn_url_handshake(accepted), 0); // no handshake step: connected
    unsigned char buf[4];
    EXPECT_EQ(yqn_url_read_complete(accepted, buf, 4), 4);
    EXPECT_EQ(memcmp(buf, "ping", 4), 0);
    // The accepted connection is separate from the listener and is closed by the test; the
    // listener in `h` is left to TearDown.
    yqn_url_closep(&accepted);
    close(client);
}

TEST_F(TcpFixture, SingleAddressConnectReportsItsPhases) {
    LoopbackServer server(ServerOptions(), echo);
    ASSERT_TRUE(server.ok());
    // Only allocated, never opened, so the URL's port plays no part: the context just carries the
    // callbacks and the log handle.
    ASSERT_EQ(yqn_url_alloc(&h, "tcp://127.0.0.1:1", YQN_URL_RDWR, &cb), 0);
    h->log_handle = events.handle();
    // Static because a lambda has to be free of captures to become a plain function pointer. The
    // start value -2 is neither a descriptor nor the -1 expected in `extra`.
    static int created = -2;
    static int extra = 0;
    h->interrupt_callback.socket_create = [](YQNURLContext*, int fd, int e) {
        created = fd;
        extra = e;
    };
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = yqn_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(yqn_listen_connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr), 1000, h, 0), 0);
    EXPECT_EQ(created, fd);
    EXPECT_EQ(extra, -1);
    const std::vector<int> expected = {6002, 6003};
    // No resolution and no address list are involved, so only the connect phases 6002 and 6003
    // appear.
    EXPECT_EQ(events.codes(), expected);
    close(fd);

    addr.sin_port = htons(yqntest::closedLoopbackPort());
    // A new socket for the second attempt, since the first one was connected and then closed by
    // the test.
    const int refused = yqn_socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(yqn_listen_connect(refused, reinterpret_cast<sockaddr*>(&addr), sizeof(addr), 1000, h, 1),
              AVERROR(ECONNREFUSED));
    close(refused);
}

// Builds a list of numeric addresses in the given order.
struct addrinfo* addressList(const std::vector<const char*>& hosts) {
    struct addrinfo* head = nullptr;
    // Points at the link to be filled next, first `head` and then the last node's ai_next, so an
    // empty list needs no special case.
    struct addrinfo** tail = &head;
    for (const char* host : hosts) {
        struct addrinfo hints{};
        // Numeric only: no name server is asked, and a mistyped address fails at once.
        hints.ai_flags = AI_NUMERICHOST;
        // Fixing the socket type gives one entry per address; without it getaddrinfo would repeat
        // the address for each type.
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* ai = nullptr;
        EXPECT_EQ(getaddrinfo(host, "80", &hints, &ai), 0) << host;
        *tail = ai;
        while (*tail) tail = &(*tail)->ai_next;
    }
    // The caller owns the joined list and releases it.
    return head;
}

// Adds a space after each address, the last one included, which is why the expected strings end in
// a space.
std::string listText(const struct addrinfo* ai) {
    std::string text;
    for (; ai; ai = ai->ai_next) {
        char host[64];
        getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
        text += std::string(host) + " ";
    }
    return text;
}

TEST(YQNSockets, InterleavesAddressFamiliesKeepingTheHead) {
    struct Case {
        std::vector<const char*> in;
        const char* out;
    };
    const Case cases[] = {
        {{"10.0.0.1", "10.0.0.2", "fd00::1"}, "10.0.0.1 fd00::1 10.0.0.2 "},
        {{"10.0.0.1", "fd00::1", "10.0.0.2", "fd00::2"}, "10.0.0.1 fd00::1 10.0.0.2 fd00::2 "},
        {{"fd00::1", "fd00::2", "fd00::3", "10.0.0.1", "10.0.0.2"}, "fd00::1 10.0.0.1 fd00::2 10.0.0.2 fd00::3 "},
        {{"10.0.0.1", "10.0.0.2"}, "10.0.0.1 10.0.0.2 "},
    };
    for (const Case& c : cases) {
        struct addrinfo* list = addressList(c.in);
        // The list is relinked in place and nothing is returned, so the first node has to stay
        // first for the caller's pointer to cover the whole list.
        yqn_interleave_addrinfo(list);
        EXPECT_EQ(listText(list), c.out);
        freeaddrinfo(list);
    }
}

TEST(YQNSockets, NoProxyMatching) {
    struct Case {
        const char* list;
        const char* host;
        int match;
    };
    // An entry matches its own host and names below it, with or without a leading "." or "*.". The
    // match has to start at a label, so badexample.com does not fall under example.com. Commas and
    // spaces both separate entries, and a null list or host matches nothing.
    const Case cases[] = {
        {"*", "any.host", 1},           {"example.com", "example.com", 1}, {"example.com", "a.example.com", 1},
        {".example.com", "a.example.com", 1}, {"*.example.com", "a.example.com", 1},
        {"example.com", "badexample.com", 0}, {"other, example.com", "example.com", 1},
        {"a b", "b", 1},                {"", "host", 0},                   {nullptr, "host", 0},
        {"host", nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(yqn_http_match_no_proxy(c.list, c.host), c.match)
            << (c.list ? c.list : "(null)") << " / " << (c.host ? c.host : "(null)");
    }
}

TEST(YQNSockets, MulticastAddresses) {
    const std::pair<const char*, int> cases[] = {
        {"224.0.0.1", 1}, {"239.255.255.255", 1}, {"223.255.255.255", 0}, {"ff02::1", 1}, {"fe80::1", 0},
    };
    for (const auto& c : cases) {
        struct addrinfo* ai = addressList({c.first});
        ASSERT_NE(ai, nullptr);
        // Both sides are reduced to yes or no, because the function may answer with any non-zero
        // value.
        EXPECT_EQ(yqn_is_multicast_address(ai->ai_addr) != 0, c.second != 0) << c.first;
        freeaddrinfo(ai);
    }
    struct in_addr in;
    // Follows inet_aton: 1 for a valid address and 0 for a bad one, not the usual 0 for success.
    EXPECT_EQ(yqn_ff_inet_aton("127.0.0.1", &in), 1);
    EXPECT_EQ(yqn_ff_inet_aton("nope", &in), 0);
}

TEST(YQNTcpConcurrency, ListenAndAcceptOneClient) {
    const int port = yqntest::freeLoopbackPort("127.0.0.1");
    ASSERT_GT(port, 0);
    YQNURLContext* listener = nullptr;
    // Starts at 1, so only a successful open can turn it into 0. It needs no atomic because it is
    // read after the join.
    int openResult = 1;
    std::thread server([&] {
        // Plain "listen" makes the open wait for a client, so it has to run on its own thread
        // while this one connects.
        const std::string url = "tcp://127.0.0.1:" + std::to_string(port) + "?listen&listen_timeout=5000";
        openResult =
            yqn_url_open_whitelist(&listener, url.c_str(), YQN_URL_RDWR, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    // Retry until the listener is up, within generous bounds.
    YQNURLContext* client = nullptr;
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    // Up to 200 tries 20 ms apart, about 4 s of pauses, for the listener to come up.
    for (int i = 0; i < 200 && !client; ++i) {
        if (yqn_url_open_whitelist(&client, url.c_str(), YQN_URL_RDWR, nullptr, nullptr, nullptr, nullptr,
                                   nullptr)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Joined before the ASSERTs: returning from the test with a joinable thread would terminate
    // the program.
    server.join();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(openResult, 0);
    ASSERT_EQ(yqn_url_write(client, reinterpret_cast<const unsigned char*>("abc"), 3), 3);
    unsigned char buf[3];
    EXPECT_EQ(yqn_url_read_complete(listener, buf, 3), 3);
    EXPECT_EQ(memcmp(buf, "abc", 3), 0);
    yqn_url_closep(&client);
    yqn_url_closep(&listener);
}

// Empty, but it has to be installed: the default action of SIGUSR1 ends the process, and an
// ignored signal would not interrupt the poll.
void noteSignal(int) {}

TEST(YQNTcpConcurrency, PollCutBySignalsWaitsOutItsTime) {
    struct sigaction action {};
    action.sa_handler = noteSignal; // no SA_RESTART: poll fails with EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    // Nothing is ever written to the pipe, so its read end never becomes ready and only the time
    // limit can end the wait.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<bool> done{false};
    // The signals have to reach the thread that polls, so its id is taken here and passed to the
    // signaller.
    const pthread_t waiter = pthread_self();
    std::thread signaller([&] {
        while (!done.load()) {
            pthread_kill(waiter, SIGUSR1);
            // About 15 signals fall into the 300 ms wait. Starting over with the full time after
            // each would never finish, and giving up at the first would end far too early.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    struct pollfd p = {fds[0], POLLIN, 0};
    const auto start = Clock::now();
    const int ret = yqn_poll_interrupt(&p, 1, 300, nullptr);
    // Taken before the clean-up, so stopping the signaller does not count as waiting.
    const int64_t elapsed = elapsedMs(start);
    done.store(true);
    // The signaller has to be finished before the old action returns, or a late SIGUSR1 would meet
    // the default action and end the process.
    signaller.join();
    sigaction(SIGUSR1, &old, nullptr);
    close(fds[0]);
    close(fds[1]);
    // The checks come last, after the signal action and the descriptors have been put back.
    EXPECT_EQ(ret, AVERROR(ETIMEDOUT));
    EXPECT_GE(elapsed, 290);
}

} // namespace
