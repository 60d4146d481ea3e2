// Download tasks whose opens reach no server (nothing listens at the port):
// before any server answered, each URL is tried once and the task ends at
// once with the connection's error; a task that a server answered before
// goes on retrying such failures with its pauses, as a play whose server
// restarts needs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/loader/download/DownloadTaskTestUtil.h"
#include "tests/support/net/HttpTestServer.h"
#include "tests/support/net/LoopbackServer.h"

using namespace dltest;
using yqntest::HttpReply;
using yqntest::HttpRequest;
using yqntest::HttpServer;

namespace {

using Clock = std::chrono::steady_clock;

// A key no earlier run of the process cached under (tests may repeat).
std::string freshKey(const std::string& base) {
    static std::atomic<int> runs{0};
    return testKey(base + "-" + std::to_string(++runs));
}

class NoServerTaskConcurrency : public ::testing::Test {
protected:
    void SetUp() override { Loader::get(); }
};

// The refused URLs come before the server's own: the task moves past each
// once and reads the resource from the server, or ends at once when no URL
// is left.
TEST_F(NoServerTaskConcurrency, EachRefusedUrlIsTriedOnceBeforeAnyServerAnswered) {
    const int64_t size = 100000;
    HttpServer server([](const HttpRequest&) {
        HttpReply r;
        r.patternSize = size;
        return r;
    });
    ASSERT_TRUE(server.ok());
    const int closed = yqntest::closedLoopbackPort();
    ASSERT_GT(closed, 0);
    // Named hosts: both loopback addresses refuse.
    const std::string refused = "http://localhost:" + std::to_string(closed) + "/r";
    const std::string refused2 = "http://localhost:" + std::to_string(closed) + "/s";
    const std::string good = "http://localhost:" + std::to_string(server.port()) + "/g";
    const struct {
        const char* name;
        std::vector<std::string> urls;
        bool reads; // the resource is read whole; else the task ends with an error
    } rows[] = {
        {"one refused URL", {refused}, false},
        {"two refused URLs", {refused, refused2}, false},
        {"a refused URL, then the server's", {refused, good}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const int before = server.requests();
        const std::string k = freshKey(row.name);
        TaskScope t(k, makeConfig(k, row.urls));
        ASSERT_NE(t.task, nullptr);
        const auto start = Clock::now();
        ASSERT_EQ(t.task->open(1), 0);
        if (row.reads) {
            EXPECT_TRUE(readRange(t.task, t.listener, 0, size) == patternBytes(0, size));
            EXPECT_TRUE(t.listener.of(2).empty());
            EXPECT_GE(server.requests(), before + 1);
            continue;
        }
        ASSERT_TRUE(t.listener.waitCode(2, 20000)) << "the task ends with an error";
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_LT(t.listener.of(2).front().value, 0);
        // The retries with their pauses took over 5 s.
        EXPECT_LT(seconds, 2.5);
        EXPECT_EQ(server.requests(), before);
    }
}

// A server answered, cut its answer short and went away: the refused
// connections that follow are retried with the pauses (some 5 s in all)
// before the task ends, not given up at the first.
TEST_F(NoServerTaskConcurrency, RefusedConnectionsAfterAnAnswerAreRetried) {
    const int64_t size = 1000000;
    auto server = std::make_unique<HttpServer>([](const HttpRequest&) {
        HttpReply r;
        r.patternSize = size;
        r.dropAfter = 1000;
        return r;
    });
    ASSERT_TRUE(server->ok());
    const std::string url = "http://localhost:" + std::to_string(server->port()) + "/p";
    const std::string k = freshKey("answered");
    TaskScope t(k, makeConfig(k, {url}));
    ASSERT_NE(t.task, nullptr);
    ASSERT_EQ(t.task->open(1), 0);
    ASSERT_TRUE(t.listener.waitCode(0)) << "the size comes with the server's answer";
    server.reset(); // nothing listens at the port from now on
    const auto gone = Clock::now();
    ASSERT_TRUE(t.listener.waitCode(2, 30000)) << "the task ends within its retry limit";
    const double seconds = std::chrono::duration<double>(Clock::now() - gone).count();
    EXPECT_LT(t.listener.of(2).front().value, 0);
    // Pauses of 100 ms, doubling to at most 2 s, before each of the six retries.
    EXPECT_GE(seconds, 3.0);
}

} // namespace
