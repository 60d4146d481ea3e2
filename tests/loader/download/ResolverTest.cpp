// The loader's resolver over a fake host DNS callback: cached answers and
// refreshes, answers that arrive late, never, for another host or empty, the
// backup address, HTTP-DNS weights, and close() during a wait.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "loader/download/net/MDLDNSInfo.h"
#include "loader/download/net/MDLDNSParserImplement.h"
#include "loader/download/net/MDLNetWorkManager.h"
#include "tests/loader/download/NetTestUtil.h"

using namespace com::xq::zvm::mdlv2;
using nettest::DnsScript;
using nettest::FakeHostDns;
using nettest::nowMs;

namespace {

class ResolverConcurrencyTest : public ::testing::Test {
protected:
    ~ResolverConcurrencyTest() override {
        host.joinAll(); // late answers land before the resolver goes
        resolver.reset();
    }
    void make() { resolver.reset(new MDLDNSParserImplement(&host, &manager, &config)); }
    // The answer text ("" for null) and the type reported.
    std::string parse(const char* name, int waitSec, int wantType = -1, const char* url = nullptr,
                      int* typeOut = nullptr) {
        int type = -9, out2 = -9;
        char* answer = resolver->parse(name, waitSec, type, out2, 2, wantType, url);
        EXPECT_EQ(out2, 0);
        if (typeOut) *typeOut = type;
        std::string text = answer ? answer : "";
        delete[] answer;
        return text;
    }

    MDLConfigCenter config;
    MDLNetWorkManager manager{&config};
    FakeHostDns host;
    std::unique_ptr<MDLDNSParserImplement> resolver;
};

TEST_F(ResolverConcurrencyTest, LateAnswerIsWaitedForAndCached) {
    DnsScript s;
    s.ips = "10.0.0.1,10.0.0.2";
    s.delayMs = 100;
    s.type = 3;
    host.script("a.example", s);
    make();
    int type = 0;
    EXPECT_EQ(parse("a.example", 10, 3, nullptr, &type), "10.0.0.1,10.0.0.2");
    EXPECT_EQ(type, 3);
    EXPECT_EQ(resolver->lastType(), 3);
    EXPECT_EQ(host.releases(), 1);
    int source;
    long long expire, ttl;
    resolver->getDnsStatInfo(source, expire, ttl);
    EXPECT_EQ(source, 0);
    // The notification filled the cache: the next parse answers at once.
    EXPECT_EQ(parse("a.example", 10, 3), "10.0.0.1,10.0.0.2");
    resolver->getDnsStatInfo(source, expire, ttl);
    EXPECT_EQ(source, 1);
    EXPECT_EQ(host.starts().size(), 1u);
}

TEST_F(ResolverConcurrencyTest, OutcomesWithoutAnAnswer) {
    host.setBackup("192.0.2.9");
    DnsScript fail;
    fail.fail = true;
    host.script("fail.example", fail);
    DnsScript other;
    other.ips = "10.9.9.9";
    other.answerHost = "elsewhere.example";
    host.script("other.example", other);
    DnsScript emptyList;
    emptyList.ips = "";
    host.script("empty.example", emptyList);
    DnsScript never;
    never.never = true;
    host.script("never.example", never);
    make();
    EXPECT_EQ(parse("fail.example", 5), "");
    EXPECT_EQ(parse("other.example", 5), ""); // woken without an answer: no backup either
    EXPECT_EQ(parse("empty.example", 5), "");
    EXPECT_EQ(host.backupAsks(), 0);
    // No answer at all: after waitSec the backup address.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(parse("never.example", 1), "192.0.2.9");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(host.backupAsks(), 1);
    host.setBackup("");
    EXPECT_EQ(parse("never.example", 1), "");
    // The answer for the other host went to the cache all the same.
    std::unique_ptr<MDLDNSInfo> cached(manager.getDNSInfo("elsewhere.example", 0, nullptr));
    ASSERT_TRUE(cached);
    EXPECT_STREQ(cached->ipList, "10.9.9.9");
}

TEST_F(ResolverConcurrencyTest, CachedAnswersAndRefreshes) {
    manager.setDNSInfo("c.example", "10.1.1.1", nowMs() + 600000, 1);
    make();
    EXPECT_EQ(parse("c.example", 5, 1), "10.1.1.1");
    EXPECT_TRUE(host.refreshes().empty());
    EXPECT_EQ(parse("c.example", 5, -1), "10.1.1.1");
    EXPECT_TRUE(host.refreshes().empty());
    EXPECT_EQ(parse("c.example", 5, 2), "10.1.1.1"); // another type: answered, refreshed behind
    ASSERT_EQ(host.refreshes().size(), 1u);
    EXPECT_EQ(host.refreshes()[0].second, 2);
    EXPECT_EQ(parse("c.example", 5, 0), "10.1.1.1");
    EXPECT_EQ(host.refreshes().size(), 2u);
    EXPECT_TRUE(host.starts().empty());

    config.tmp_fix_repeat_refresh_dns.set(1);
    make();
    EXPECT_EQ(parse("c.example", 5, 0), "10.1.1.1");
    EXPECT_EQ(host.refreshes().size(), 2u); // type 0 no longer refreshes

    MDLDNSInfo fromFile("f.example", "10.2.2.2", nowMs() + 600000, nullptr, 1, 0);
    fromFile.fromFile = true;
    manager.setDNSInfo("f.example", &fromFile);
    EXPECT_EQ(parse("f.example", 5, 1), "10.2.2.2");
    EXPECT_EQ(host.refreshes().size(), 3u); // a file answer always refreshes
    int source;
    long long expire, ttl;
    resolver->getDnsStatInfo(source, expire, ttl);
    EXPECT_EQ(source, 2);
    EXPECT_EQ(expire, fromFile.expireMs);
}

TEST_F(ResolverConcurrencyTest, HttpDnsWeightsOrderTheAnswer) {
    config.tmp_enable_httpdns.set(1);
    manager.start_l();
    DnsScript s;
    s.ips = "10.0.0.1,10.0.0.2,10.0.0.3";
    s.type = 5;
    s.netInfo = "{\"weight\":\"0,0,1\"}";
    host.script("w.example", s);
    make();
    // Only the weighted node can lead: the others score 0.
    const std::string first = parse("w.example", 5, 5, "http://w.example/video/abc?x=1");
    EXPECT_EQ(first.substr(0, 8), "10.0.0.3");
    // A fresh look-up without a media path leaves the host's order.
    MDLNetWorkManager plain(&config);
    MDLDNSParserImplement other(&host, &plain, &config);
    int type = 0, out2 = 0;
    char* answer = other.parse("w.example", 5, type, out2, 2, 5, "http://w.example/audio/abc");
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer, "10.0.0.1,10.0.0.2,10.0.0.3");
    EXPECT_EQ(type, 5);
    delete[] answer;
    manager.close_l();
}

TEST_F(ResolverConcurrencyTest, CloseDuringAWaitReturnsAtOnce) {
    host.setBackup("192.0.2.9");
    DnsScript never;
    never.never = true;
    host.script("never.example", never);
    make();
    std::atomic<bool> done{false};
    std::string result = "unset";
    std::thread waiter([&] {
        result = parse("never.example", 60);
        done = true;
    });
    ASSERT_TRUE(zvtest::waitUntil([&] { return host.starts().size() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    resolver->close();
    waiter.join();
    EXPECT_TRUE(done.load());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(result, "");           // no backup after close
    EXPECT_EQ(host.backupAsks(), 0);
    EXPECT_EQ(parse("never.example", 60), ""); // a closed resolver never waits
}

TEST_F(ResolverConcurrencyTest, WaitsForTheNetworkWhenAskedTo) {
    config.config(126, MDLValue(1));
    // With the re-check on, a change that lands before the wait starts is seen too.
    config.config(132, MDLValue("{\"tmp_dns_wait_net_reachable\":1,\"tmp_v2_wait_net_reachable\":1,"
                                "\"tmp_enable_wait_reach_check\":1}"));
    manager.updateNetReachStatus(0);
    DnsScript s;
    s.ips = "10.3.3.3";
    host.script("r.example", s);
    make();
    std::string result;
    const auto start = std::chrono::steady_clock::now();
    std::thread waiter([&] { result = parse("r.example", 60); });
    // The network coming back ends the 60 s wait for it.
    manager.updateNetReachStatus(2);
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(result, "10.3.3.3");
    EXPECT_EQ(host.starts().size(), 1u);
}

} // namespace
