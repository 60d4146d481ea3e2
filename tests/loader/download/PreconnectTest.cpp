// Pre-connects and keep-alive hosts on the manager's queue, requests through
// the manager over loopback HTTP and HTTPS, TLS sessions kept by the session
// cache, and closing the manager during a dial.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "loader/download/net/MDLDNSParserImplement.h"
#include "loader/download/net/MDLDynamicPreconnectManager.h"
#include "loader/download/net/MDLNetSpeedEngine.h"
#include "loader/download/net/MDLNetWorkManager.h"
#include "loader/download/net/MDLSessionCacheManager.h"
#include "loader/download/net/MDLSpeedTest.h"
#include "network/libyqn/libnetwork/YQNHttpParser.h"
#include "tests/loader/download/NetTestUtil.h"
#include "tests/support/net/HttpTestServer.h"
#include "tests/support/net/LoopbackServer.h"
#include "tests/support/net/TestPki.h"

extern "C" {
#include <libavutil/dict.h>
}

using namespace com::xq::zvm::mdlv2;
using namespace com::xq::mediakit::yqn;
using nettest::DnsScript;
using nettest::FakeHostDns;
using yqntest::HttpReply;
using yqntest::HttpRequest;
using yqntest::HttpServer;

namespace {

// Checks how one network manager opens, pools and drops its connections. A test writes numbered
// settings into the config center, calls start(), and then either queues pre-connects directly or
// sends range requests through fetch(), which draws its connection and, when asked, its TLS
// session from the manager's side. The outcome is read from two places: the manager's own counts
// and lists, and the loopback server's counters of accepts, requests and resumptions. Connecting
// goes on in the background, so tests poll for a state before they assert on it, and they wait
// until a request has left the queue when the next step depends on that.
HttpReply serve(const HttpRequest&) {
    HttpReply r;
    r.patternSize = 100000;
    r.headers.emplace_back("Content-Type", "video/mp4");
    return r;
}

// The manager is given the address of `config`, and `config` carries the address of `host`, so
// both must outlive it. Settings belong between construction and start(), because the manager is
// built and started from them there.
class ManagerConcurrencyTest : public ::testing::Test {
protected:
    ManagerConcurrencyTest() {
        DnsScript loopback;
        loopback.ips = "127.0.0.1";
        host.script("127.0.0.1", loopback);
        host.script("localhost", loopback);
        // The host travels as a plain integer under setting 69. The config center therefore can't
        // keep the object alive; the fixture does that by owning it as a member.
        config.config(69, MDLValue(static_cast<long long>(reinterpret_cast<intptr_t>(&host))));
    }
    // Closes before destroying, while `config` and `host` still exist. A test that closed the
    // manager itself gets a second close_l() here, so closing twice has to work; a test that never
    // called start() has no manager to close.
    ~ManagerConcurrencyTest() override {
        if (manager) manager->close_l();
        manager.reset();
    }
    void start() {
        manager.reset(new MDLNetWorkManager(&config));
        manager->start_l();
    }
    // One range request through the manager; "" when it failed. `beforeLast`,
    // when set, runs before the body's last byte is read: until then the
    // request keeps its connection out of the pool.
    std::string fetch(const std::string& url, int64_t from, int64_t to, MDLSessionCacheManager* sessions = nullptr,
                      const std::function<void()>& beforeLast = nullptr) {
        YQNHttpContext* ctx = createHttpContext();
        // The manager serves the request in two roles, as keeper of the sockets and as strategy,
        // so a pooled connection can be found here and handed back afterwards.
        ctx->socket_info_manager = manager.get();
        ctx->strategy = manager.get();
        ctx->multiple_requests = 1;
        ctx->dns_parser = new MDLDNSParserImplement(&host, manager.get(), &config);
        ctx->offset = static_cast<uint64_t>(from);
        // The end is exclusive: fetch(url, 0, 1000) asks for bytes 0 to 999 and the callers expect
        // a body of 1000.
        ctx->end_offset = static_cast<uint64_t>(to);
        // Without a session cache no callback is set, and the request neither offers nor stores a
        // TLS session in one of the test's caches.
        if (sessions) {
            ctx->interrupt_cb.session_callback = MDLSessionCacheManager::sessionCallBack;
            ctx->interrupt_cb.session_opaque = sessions;
        }
        AVDictionary* options = nullptr;
        // The test's own CA file lets the client verify the loopback server's certificate. The
        // option is passed for plain HTTP too.
        av_dict_set(&options, "ca_file", yqntest::TestPki::get().caFile.c_str(), 0);
        av_dict_set(&options, "session_reuse", "1", 0);
        std::string body;
        if (httpParserOpen(ctx, url.c_str(), 0, &options) == 0) {
            unsigned char buf[4096];
            // With no callback there is nothing to hold back, so the limiting branch below is
            // skipped and each read asks for a full buffer.
            bool held = !beforeLast;
            for (;;) {
                int want = static_cast<int>(sizeof(buf));
                if (!held) {
                    // Reads stop one byte short of the end until the callback has run. For 0 to
                    // 1000 the first read asks for at most 999 bytes; once 999 are in, `left` is
                    // 1, the callback runs, and the next read takes the last byte.
                    const int64_t left = to - from - static_cast<int64_t>(body.size());
                    if (left <= 1) {
                        beforeLast();
                        held = true;
                    } else if (left - 1 < want) {
                        want = static_cast<int>(left - 1);
                    }
                }
                const int n = httpParserRead(ctx, buf, want);
                // The end of the body and a read error leave the loop the same way, so a request
                // that breaks midway returns a short body. That is why callers compare the size.
                if (n <= 0) break;
                body.append(reinterpret_cast<char*>(buf), n);
            }
        }
        // The dictionary, the connection and the context are released on this one path, whether or
        // not the open succeeded.
        av_dict_free(&options);
        httpParserClose(ctx);
        releaseHttpContext(&ctx);
        return body;
    }

    // Members are destroyed in reverse order, so `manager` has to stay below the two objects it
    // points to.
    MDLConfigCenter config;
    FakeHostDns host;
    std::unique_ptr<MDLNetWorkManager> manager;
};

// Given as setting 121, this keeps queued requests waiting, so a test can look at the list before
// anything is dialled.
const char* kShutGate = "{\"min_allow_tcp_con\":300,\"min_allow_tls_con\":500}";

TEST_F(ManagerConcurrencyTest, RequestsWaitWhileTheGateIsShut) {
    config.config(49, MDLValue(1));
    config.config(50, MDLValue(1));
    config.config(121, MDLValue(kShutGate));
    start();
    ASSERT_TRUE(manager->dynamicPreconnect());
    // An empty URL is rejected with -3, whereas a usable one returns 0 as soon as it is queued;
    // the 0 says nothing about a connection.
    EXPECT_EQ(manager->preConnectByUrl(0, nullptr, ""), -3);
    EXPECT_EQ(manager->preConnectByUrl(0, nullptr, "http://h1/a"), 0);
    manager->preConnectByUrl(0, nullptr, "https://h2:8443/a?dvvr=3");
    manager->preConnectByUrl(0, nullptr, "ftp://h3/a");
    manager->preConnectByUrl(0, nullptr, "http://h1/again"); // already queued
    auto reqs = manager->pendingRequests();
    // Four URLs were accepted but the second one for h1 was folded into the first, which leaves
    // three.
    ASSERT_EQ(reqs.size(), 3u);
    struct Row {
        const char* host;
        int port, kind;
    } rows[] = {{"h3", 443, 2}, {"h2", 8443, 2}, {"h1", 80, 1}};
    // The list runs from newest to oldest. An explicit port wins over the default, and the ftp URL
    // is treated like https: port 443 and kind 2.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(reqs[i].host, rows[i].host);
        EXPECT_EQ(reqs[i].port, rows[i].port) << rows[i].host;
        EXPECT_EQ(reqs[i].kind, rows[i].kind) << rows[i].host;
        EXPECT_EQ(reqs[i].dvvr, -1) << rows[i].host; // the URL's dvvr marks the keep-alive host, not the request
    }
    // Thirty more hosts overflow the list. It keeps 21 entries, x29 down to x9, so h1, h2, h3 and
    // x0 to x8 have been pushed out.
    for (int i = 0; i < 30; ++i) manager->preConnectByHost(("x" + std::to_string(i)).c_str(), 80, 0, 1,
                                                              static_cast<PreConnectTyep>(0), nullptr);
    reqs = manager->pendingRequests();
    ASSERT_EQ(reqs.size(), 21u); // the oldest go first
    EXPECT_EQ(reqs.front().host, "x29");
    EXPECT_EQ(reqs.back().host, "x9");
    std::vector<char*> none;
    EXPECT_EQ(manager->preConnectForPreIo("e", none), -1); // pre-IO is off
}

// With setting 63 at 2 the list still holds three hosts. A new host takes the last place once the
// list is full, so D replaces C and A and B stay.
TEST_F(ManagerConcurrencyTest, KeepAliveHostsUsedFirstNeverUsedLast) {
    config.config(49, MDLValue(1));
    config.config(63, MDLValue(2));
    start();
    auto add = [&](const char* h) { manager->preConnectByHost(h, 80, 0, 1, static_cast<PreConnectTyep>(0), nullptr); };
    add("A");
    add("B");
    add("C");
    EXPECT_EQ(manager->keepAliveHosts(), (std::vector<std::string>{"A", "B", "C"}));
    add("D");
    EXPECT_EQ(manager->keepAliveHosts(), (std::vector<std::string>{"A", "B", "D"}));
    // The look-up finds no connection, yet it counts as a use of A. The caller owns whatever is
    // returned, hence the unique_ptr.
    std::unique_ptr<YQNSocketInfo> none(manager->getSocketInfoByHost("A", 80, 1, nullptr, 0, -1));
    EXPECT_FALSE(none);
    EXPECT_EQ(manager->keepAliveHosts().front(), "A");
    add("E");
    // E takes the last place from D, which was added but never looked up.
    EXPECT_EQ(manager->keepAliveHosts(), (std::vector<std::string>{"A", "B", "E"}));
}

TEST_F(ManagerConcurrencyTest, PreconnectedConnectionsServeRequestsAndAreToppedUp) {
    HttpServer server(serve);
    ASSERT_TRUE(server.ok());
    config.config(49, MDLValue(1));
    config.config(50, MDLValue(2));
    start();
    manager->preConnectByHost("127.0.0.1", server.port(), 0, 1, static_cast<PreConnectTyep>(0), nullptr);
    // Setting 50 is the number of connections kept for a host, so a single request leads to two of
    // them.
    ASSERT_TRUE(zvtest::waitUntil([&] { return manager->getSocketNum("127.0.0.1", server.port(), 1) == 2; }));
    EXPECT_TRUE(server.loopback().waitAccepted(2, 20000));
    const std::string url = server.url("/v");
    // The request takes a pre-connected connection and its look-up queues a
    // top-up. The request holds the connection until the top-up is in: were it
    // back in the pool first, the queue would rightly find the host at its
    // target and connect none.
    bool toppedUp = false;
    EXPECT_EQ(fetch(url, 0, 1000, nullptr, [&] { toppedUp = server.loopback().waitAccepted(3, 20000); }).size(),
              1000u);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_LE(server.log()[0].connection, 2); // on a pre-connected connection
    ASSERT_TRUE(toppedUp);
    // The pool held 2, the request took 1, the top-up added 1 and the finished request gave its
    // own back: 2 - 1 + 1 + 1 = 3.
    ASSERT_TRUE(zvtest::waitUntil([&] { return manager->getSocketNum("127.0.0.1", server.port(), 1) == 3; }));
    EXPECT_EQ(fetch(url, 1000, 2000).size(), 1000u);
    EXPECT_EQ(server.requests(), 2);
    EXPECT_EQ(server.log().back().onConnection, 1); // the connection that carried the first response
}

TEST_F(ManagerConcurrencyTest, HostWhosePreconnectsFailIsRefused) {
    config.config(49, MDLValue(1));
    config.config(50, MDLValue(1));
    // The block lasts far longer than any stall of a loaded machine.
    config.config(132, MDLValue("{\"tmp_preconn_rec\":1,\"tmp_preconn_blk_t\":600000}"));
    start();
    std::shared_ptr<MDLPreConnResultRec> record = manager->preconnRecord();
    ASSERT_TRUE(record);
    const int port = yqntest::closedLoopbackPort();
    // The polling itself drives the test: each round queues another dial to the closed port until
    // enough failures are on record. The record goes by host alone, without the port.
    ASSERT_TRUE(zvtest::waitUntil([&] {
        manager->preConnectByHost("127.0.0.1", port, 0, 1, static_cast<PreConnectTyep>(0), nullptr);
        return !record->allowPreConn("127.0.0.1");
    }));
    // A request queued while the last failing dial ran is still taken and
    // tried; once it is gone, a new one for the refused host is not queued.
    ASSERT_TRUE(zvtest::waitUntil([&] { return manager->pendingPreconnectRequests() == 0; }));
    // Checked again because a last queued dial has run since. If the host were allowed once more,
    // a request taken quickly would also leave the queue empty and the final check would prove
    // nothing.
    ASSERT_FALSE(record->allowPreConn("127.0.0.1"));
    manager->preConnectByHost("127.0.0.1", port, 0, 1, static_cast<PreConnectTyep>(0), nullptr);
    EXPECT_EQ(manager->pendingPreconnectRequests(), 0u);
}

TEST_F(ManagerConcurrencyTest, CloseInterruptsADial) {
    yqntest::SilentListener silent("127.0.0.1");
    ASSERT_TRUE(silent.ok());
    config.config(49, MDLValue(1));
    config.config(50, MDLValue(1));
    start();
    manager->preConnectByHost("127.0.0.1", silent.port(), 0, 1, static_cast<PreConnectTyep>(0), nullptr);
    // An empty queue means the request was taken up, so the close below meets a dial under way and
    // not a waiting entry.
    ASSERT_TRUE(zvtest::waitUntil([&] { return manager->pendingPreconnectRequests() == 0; }));
    const auto start = std::chrono::steady_clock::now();
    manager->close_l(); // four attempts of 5 s each would take 20 s
    // The limit lies below the 5 s of a single attempt, so passing it means the dial was cut off
    // and did not simply time out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(MDLNetWorkManager::interrupted(), 1);
    EXPECT_FALSE(manager->hasPreconnQueue());
}

TEST_F(ManagerConcurrencyTest, TlsConnectionsAndSessionsStayWithTheirHost) {
    HttpServer server(serve, true);
    ASSERT_TRUE(server.ok());
    config.config(54, MDLValue(1)); // sessions in memory
    start();
    MDLSessionCacheManager* sessions = manager->sessionCache();
    ASSERT_NE(sessions, nullptr);
    const std::string port = std::to_string(server.port());
    // Both names lead to the same listener, since the scripted DNS maps localhost to 127.0.0.1.
    // Only the host name can keep their connections and sessions apart.
    const std::string byName = "https://localhost:" + port + "/v";
    const std::string byAddress = "https://127.0.0.1:" + port + "/v";
    ASSERT_EQ(fetch(byName, 0, 1000, sessions).size(), 1000u);
    ASSERT_EQ(fetch(byName, 1000, 2000, sessions).size(), 1000u);
    EXPECT_EQ(server.accepts(), 1); // pooled and reused for the same host
    // The same address under another name: the connection verified for
    // "localhost" is not handed out, and its session is not offered.
    ASSERT_EQ(fetch(byAddress, 0, 1000, sessions).size(), 1000u);
    EXPECT_EQ(server.accepts(), 2);
    EXPECT_EQ(server.resumptions(), 0);
    // Empties the connection pool but leaves the session cache alone, so the next fetch must dial
    // and can still resume.
    manager->clearDNSAndSocketCache_l();
    ASSERT_EQ(fetch(byName, 2000, 3000, sessions).size(), 1000u);
    EXPECT_EQ(server.accepts(), 3);
    EXPECT_EQ(server.resumptions(), 1); // a fresh connection resumes the host's own session
}

TEST_F(ManagerConcurrencyTest, PooledConnectionExpiresAfterItsIdleLifetime) {
    HttpServer server(serve);
    // Long enough that a stalled test thread still finds the connection
    // alive for the second fetch.
    config.config(47, MDLValue(3));
    start();
    const std::string url = server.url("/v");
    ASSERT_EQ(fetch(url, 0, 100).size(), 100u);
    ASSERT_EQ(fetch(url, 100, 200).size(), 100u);
    EXPECT_EQ(server.accepts(), 1);
    const int64_t parked = nettest::nowMs();
    // Setting 47 is the idle lifetime in seconds. The connection was parked before `parked` was
    // read, so after 3100 ms it has been idle for more than its 3 s.
    ASSERT_TRUE(zvtest::waitUntil([&] { return nettest::nowMs() - parked > 3100; }));
    ASSERT_EQ(fetch(url, 200, 300).size(), 100u);
    EXPECT_EQ(server.accepts(), 2);
}

// Adds session caches that keep their data in files. Each openCache() stands for a new run of the
// program: it starts with an empty memory and knows only what the directory holds.
class SessionFilesConcurrencyTest : public ManagerConcurrencyTest {
protected:
    std::unique_ptr<MDLSessionCacheManager> openCache() {
        std::unique_ptr<MDLSessionCacheManager> cache(new MDLSessionCacheManager(dir, &config));
        cache->setStringValue(1, dir.c_str());
        cache->setIntValue(0, 3);
        cache->open();
        return cache;
    }
    nettest::TempDir temp;
    // Initialised from `temp`, so it must stay declared after it. The fixture does not create this
    // sub-directory, which lets the test check the mode it was created with.
    std::string dir = temp.path() + "/sessions";
};

TEST_F(SessionFilesConcurrencyTest, SessionsSurviveARestartAndATornFileFallsBackToAFullHandshake) {
    HttpServer server(serve, true);
    ASSERT_TRUE(server.ok());
    config.config(54, MDLValue(3));
    config.config(76, MDLValue(dir.c_str()));
    start(); // sessions go to the test's own caches below
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/v";
    const std::string key = "127.0.0.1_" + std::to_string(server.port());
    const std::string file = dir + "/" + key + ".sdata";
    {
        auto cache = openCache();
        ASSERT_EQ(fetch(url, 0, 100, cache.get()).size(), 100u);
        // Writes the new session out now, so the file checks below do not depend on when the cache
        // would have saved it.
        cache->flushDirty();
        cache->close();
    }
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // Session data can be used to resume a connection, so the directory and its files must be open
    // to their owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GT(st.st_size, 0);
    // Kept because the next stat() overwrites `st`; the torn file is given exactly this length.
    const off_t size = st.st_size;
    ASSERT_EQ(stat((file + "nodeconf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Without this the next fetch would reuse the pooled connection, and no handshake would show
    // whether the stored session works.
    manager->clearDNSAndSocketCache_l();
    {
        auto cache = openCache();
        ASSERT_TRUE(zvtest::waitUntil([&] { return cache->hasEntry(key); })); // loaded by the directory scan
        ASSERT_EQ(fetch(url, 100, 200, cache.get()).size(), 100u);
        EXPECT_EQ(server.resumptions(), 1);
        cache->close();
    }
    manager->clearDNSAndSocketCache_l();
    {
        std::ofstream torn(file, std::ios::binary | std::ios::trunc);
        // Same length, wrong content: a check of the file size alone would not notice the damage.
        torn << std::string(static_cast<size_t>(size), '\x5a');
    }
    auto cache = openCache();
    // The damaged file still shows up as an entry, so the fetch below does meet it and has to fall
    // back by itself.
    ASSERT_TRUE(zvtest::waitUntil([&] { return cache->hasEntry(key); }));
    ASSERT_EQ(fetch(url, 200, 300, cache.get()).size(), 100u);
    EXPECT_EQ(server.resumptions(), 1); // the torn session was not resumed
    // One connection per fetch: a full handshake, a resumed one, and a full one again.
    EXPECT_EQ(server.accepts(), 3);
    cache->close();
}

} // namespace

namespace {

// The weak pointers watch the first start's components without keeping them alive, so their expiry
// shows that the manager let go of its last references and did not carry them over.
TEST(ManagerRestartConcurrency, ASecondStartBuildsItsComponentsAnew) {
    nettest::TempDir dir;
    MDLConfigCenter config;
    config.config(73, MDLValue(dir.path().c_str()));
    config.config(49, MDLValue(1));
    config.config(112, MDLValue(1));
    config.config(121, MDLValue("{\"min_allow_tcp_con\":300,\"min_allow_tls_con\":500}"));
    config.config(132, MDLValue("{\"tmp_enable_persistent_dns\":1,\"tmp_preconn_rec\":1}"));
    MDLNetWorkManager m(&config);
    m.start_l();
    std::weak_ptr<MDLPersistentDNS> firstStore = m.persistentDns();
    std::weak_ptr<MDLDynamicPreconnectManager> firstGate = m.dynamicPreconnect();
    std::weak_ptr<MDLNetSpeedPredict> firstPredictor = m.predictor(0);
    ASSERT_FALSE(firstStore.expired());
    ASSERT_FALSE(firstGate.expired());
    ASSERT_FALSE(firstPredictor.expired());
    m.close_l();
    // State 2 is the closed manager and state 1 the started one; a closed manager can be started
    // again.
    EXPECT_EQ(m.state(), 2);
    EXPECT_TRUE(m.abortRequest());
    config.config(112, MDLValue(0)); // the second start follows the settings of its time
    m.start_l();
    EXPECT_EQ(m.state(), 1);
    EXPECT_TRUE(firstStore.expired());
    EXPECT_TRUE(firstGate.expired());
    EXPECT_TRUE(firstPredictor.expired());
    EXPECT_TRUE(m.persistentDns());
    EXPECT_TRUE(m.dynamicPreconnect());
    // Setting 112 went from 1 to 0 between the two starts, so this time no predictor is built.
    EXPECT_FALSE(m.predictor(0));
    EXPECT_TRUE(m.preconnRecord());
    EXPECT_TRUE(m.hasPreconnQueue());
    m.close_l();
}

} // namespace
