// The network manager's pools, keep-alive hosts and pre-connects, its
// strategy values and helper texts, with real loopback connections.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "loader/download/net/MDLDNSParserImplement.h"
#include "loader/download/net/MDLNetWorkManager.h"
#include "loader/download/net/MDLSpeedTest.h"
#include "network/libyqn/libnetwork/YQNHttpParser.h"
#include "network/libyqn/libnetwork/YQNURL.h"
#include "tests/loader/download/NetTestUtil.h"
#include "tests/support/net/HttpTestServer.h"
#include "tests/support/net/LoopbackServer.h"

extern "C" {
#include <libavutil/error.h>
}

using namespace com::xq::zvm::mdlv2;
using com::xq::mediakit::yqn::YQNSocketInfo;
using nettest::nowMs;
using yqntest::Connection;
using yqntest::LoopbackServer;
using yqntest::ServerOptions;

namespace {

// A TCP server that keeps every connection open until it stops.
class HoldingServer {
public:
    // The handler blocks instead of returning, so the server does not close first. A close would
    // make the parked socket readable, and the pool would drop it.
    HoldingServer() : server_(ServerOptions(), [](Connection& c) { c.holdUntilClosed(); }) {}
    int port() const { return server_.port(); }
    LoopbackServer& loopback() { return server_; }

private:
    LoopbackServer server_;
};

class NetPoolTest : public ::testing::Test {
protected:
    // A connected "tcp" context to the holding server.
    YQNURLContext* dial() {
        YQNURLContext* h = nullptr;
        const std::string url = "tcp://127.0.0.1:" + std::to_string(server.port());
        // The ASSERT macros need a void function, so a failed dial is reported here and the test
        // carries on with whatever h holds.
        EXPECT_EQ(yqn_url_open_whitelist(&h, url.c_str(), 3, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        return h;
    }
    // Parks a new connection recorded as host:port (the record's own port).
    bool park(const char* host, int port, int kind = 1, int state = 1, int tag = -1) {
        // The record ends with this call, while its connection goes on in the pool; a later lookup
        // hands out a separate record that the caller owns. Host and port may differ from what was
        // dialled, which lets tests use invented names over loopback.
        YQNSocketInfo record(dial(), host, "127.0.0.1", port, 0, kind, tag, nullptr);
        record.state = state;
        return manager->setSocketInfo(&record) == 1;
    }
    // Takes a record and closes its connection; true when one was found.
    bool take(const char* host, int port, int kind = 1) {
        // A successful lookup removes the connection from the pool. The pointer frees the record,
        // but the connection needs its own close.
        std::unique_ptr<YQNSocketInfo> r(manager->getSocketInfoByHost(host, port, kind, nullptr, -1, -1));
        if (!r) return false;
        yqn_url_closep(&r->context);
        return true;
    }

    // Members are destroyed in reverse order, so the manager goes first, while the configuration
    // it points to and the server still exist. Keep the manager last.
    HoldingServer server;
    MDLConfigCenter config;
    std::unique_ptr<MDLNetWorkManager> manager{new MDLNetWorkManager(&config)};
};

// The limit is compared with the pool's size before the new connection is added, so a pool settles
// at one above it. With limit 30, the 32nd connection finds 31 held, one is evicted and 31 remain.
// With limit 0, the first finds none and stays, and the next two each replace the one before. With
// -1 all 33 are kept.
TEST_F(NetPoolTest, PoolSizeLimit) {
    struct Row {
        int limit;
        int parked;
        size_t held;
    } rows[] = {{30, 31, 31u}, {30, 32, 31u}, {-1, 33, 33u}, {0, 3, 1u}};
    for (const Row& r : rows) {
        config.tmp_socket_cache_cnt.set(r.limit);
        for (int i = 0; i < r.parked; ++i) ASSERT_TRUE(park("h", 80));
        EXPECT_EQ(manager->poolSize(80), r.held) << r.limit << "/" << r.parked;
        // The rows share one manager, so the pool must be emptied or the next row would start with
        // these connections.
        manager->clearDNSAndSocketCache_l();
        EXPECT_EQ(manager->poolSize(80), 0u);
    }
}

TEST_F(NetPoolTest, EvictionTakesTheOldestParked) {
    config.tmp_socket_cache_cnt.set(1);
    ASSERT_TRUE(park("first", 80));
    ASSERT_TRUE(park("second", 80));
    ASSERT_TRUE(park("third", 80)); // the pool held 2 > 1: "first" goes
    // Each name was parked once, so the take that fails tells which connection was evicted.
    EXPECT_FALSE(take("first", 80));
    EXPECT_TRUE(take("second", 80));
    EXPECT_TRUE(take("third", 80));
}

TEST_F(NetPoolTest, PortSeparation) {
    // Turns on separate pools by port. 443 and 80 still share one, so asking for 443 counts both,
    // while 8080 gets its own.
    config.config(150, MDLValue("on"));
    ASSERT_TRUE(park("h", 443));
    ASSERT_TRUE(park("h", 80));
    ASSERT_TRUE(park("h", 8080));
    EXPECT_EQ(manager->poolSize(443), 2u);
    EXPECT_EQ(manager->poolSize(8080), 1u);
    EXPECT_EQ(manager->getTotalSockNum(), 3);

    MDLConfigCenter plain;
    MDLNetWorkManager single(&plain);
    YQNSocketInfo record(dial(), "h", "127.0.0.1", 8080, 0, 1, -1, nullptr);
    // Under default settings the record for port 8080 lands in the pool that is counted under port
    // 80.
    ASSERT_EQ(single.setSocketInfo(&record), 1);
    EXPECT_EQ(single.poolSize(80), 1u);
}

TEST_F(NetPoolTest, RefusedRecordsAreClosedByTheManager) {
    YQNSocketInfo noHost(dial(), nullptr, "127.0.0.1", 80, 0, 1, -1, nullptr);
    EXPECT_EQ(manager->setSocketInfo(&noHost), 0);
    // From here the record's tag decides: 3 and -1 are turned away and 2 is let in, so one of the
    // three offers reaches the pool.
    config.tmp_socketinfo_cache_dvvr.set(2);
    EXPECT_FALSE(park("h", 80, 1, 1, 3));
    EXPECT_FALSE(park("h", 80, 1, 1, -1));
    EXPECT_TRUE(park("h", 80, 1, 1, 2));
    EXPECT_EQ(manager->poolSize(80), 1u);
    // Offering a connection that is already pooled adds nothing.
    std::unique_ptr<YQNSocketInfo> r(manager->getSocketInfoByHost("h", 80, 1, nullptr, -1, -1));
    ASSERT_TRUE(r);
    // The lookup took the connection out, so the first offer adds it again and answers 1. The
    // second finds the same connection already pooled and answers 0.
    ASSERT_EQ(manager->setSocketInfo(r.get()), 1);
    EXPECT_EQ(manager->setSocketInfo(r.get()), 0);
    EXPECT_EQ(manager->poolSize(80), 1u);
}

TEST_F(NetPoolTest, ChoiceAmongMatchingConnections) {
    // A connection that has carried a response wins over a fresh one, whatever their ages.
    ASSERT_TRUE(park("h", 80, 1, 1, 1));
    // State 0 marks the fresh connection. The tags have no part in the choice here; they tell
    // which record came back.
    ASSERT_TRUE(park("h", 80, 1, 0, 2));
    std::unique_ptr<YQNSocketInfo> r(manager->getSocketInfoByHost("h", 80, 1, nullptr, -1, -1));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tag, 1);
    yqn_url_closep(&r->context);
    manager->clearDNSAndSocketCache_l();

    for (int fix : {0, 1}) {
        config.tmp_fix_conn_idle_tm.set(fix);
        ASSERT_TRUE(park("h", 80, 1, 1, 10));
        const int64_t parked = nowMs();
        // Waits for the clock to move past the first parking, so that the two times differ. Parked
        // within one millisecond, neither would be the earlier one and the expected tag would be a
        // matter of luck.
        ASSERT_TRUE(zvtest::waitUntil([&] { return nowMs() > parked; }));
        ASSERT_TRUE(park("h", 80, 1, 1, 20));
        r.reset(manager->getSocketInfoByHost("h", 80, 1, nullptr, -1, -1));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->tag, fix ? 20 : 10) << fix; // earliest parked, or the latest with the fix
        yqn_url_closep(&r->context);
        // One of the two connections was not chosen and is still pooled; it must go before the
        // next round.
        manager->clearDNSAndSocketCache_l();
    }
}

TEST_F(NetPoolTest, ExpiredConnectionIsClosedAndStillQueuesAPreconnect) {
    config.cfg_socket_idle_timeout_sec.set(0);
    config.cfg_preconnect_socket_num.set(1);
    manager->start_l(); // keep-alive off: no queue, requests stay listed
    ASSERT_TRUE(park("h", 80));
    const int64_t parked = nowMs();
    // With an idle timeout of 0 the connection expires as soon as the clock has moved on from its
    // parking time, so one tick is enough.
    ASSERT_TRUE(zvtest::waitUntil([&] { return nowMs() > parked; }));
    // The lookup itself finds the expired connection, removes it, returns nothing and lists a
    // pre-connect request for the same host.
    EXPECT_FALSE(take("h", 80));
    EXPECT_EQ(manager->poolSize(80), 0u);
    ASSERT_EQ(manager->pendingPreconnectRequests(), 1u);
    EXPECT_EQ(manager->pendingRequests()[0].host, "h");
    manager->close_l();
}

TEST_F(NetPoolTest, LookupByAddress) {
    ASSERT_TRUE(park("named", 80));
    // Plain TCP: the address decides, the host text is not compared.
    std::unique_ptr<YQNSocketInfo> r(manager->getSocketInfoByIp("other", "10.0.0.1,127.0.0.1", 80, 1, -1));
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->host, "named");
    yqn_url_closep(&r->context);

    config.tmp_httpdns_priority.set(2);
    struct Row {
        const char* list;
        int dnsType;
        bool found;
    } rows[] = {{"127.0.0.1,10.0.0.1", 5, true}, {"10.0.0.1,127.0.0.1", 5, false}, {"127.0.0.1", 5, false},
                {"10.0.0.1,127.0.0.1", 2, true}, {"", 2, false}, {nullptr, -1, false}};
    for (const Row& row : rows) {
        manager->clearDNSAndSocketCache_l();
        ASSERT_TRUE(park("named", 80));
        r.reset(manager->getSocketInfoByIp("named", row.list, 80, 1, row.dnsType));
        // gtest prints a null char pointer as (null), so the row without a list can be streamed
        // like the others.
        EXPECT_EQ(r != nullptr, row.found) << row.list << " " << row.dnsType;
        if (r) yqn_url_closep(&r->context);
    }
    // Without a list nothing matches, not even a connection made for the same
    // host, and the pool keeps it.
    manager->clearDNSAndSocketCache_l();
    ASSERT_TRUE(park("named", 80));
    for (const char* host : {"named", "other"}) {
        r.reset(manager->getSocketInfoByIp(host, "", 80, 1, -1));
        EXPECT_FALSE(r) << host;
        r.reset(manager->getSocketInfoByIp(host, nullptr, 80, 1, -1));
        EXPECT_FALSE(r) << host;
    }
    EXPECT_EQ(manager->poolSize(80), 1u);
}

// For kind 2 a matching address is not enough. All three lookups give the parked address and port
// and differ just in the host: an address text, null, and the recorded name in lower case.
TEST_F(NetPoolTest, TlsConnectionServesOnlyItsOwnHost) {
    ASSERT_TRUE(park("Media.Example", 443, 2));
    std::unique_ptr<YQNSocketInfo> r(manager->getSocketInfoByIp("127.0.0.1", "127.0.0.1", 443, 2, -1));
    EXPECT_FALSE(r); // verified for another name
    r.reset(manager->getSocketInfoByIp(nullptr, "127.0.0.1", 443, 2, -1));
    EXPECT_FALSE(r);
    r.reset(manager->getSocketInfoByIp("media.example", "127.0.0.1", 443, 2, -1));
    ASSERT_TRUE(r); // the same host, whatever its case
    yqn_url_closep(&r->context);
}

TEST_F(NetPoolTest, ParkedConnectionClosedByTheServerIsDropped) {
    std::atomic<int> served{0};
    std::atomic<bool> shutDown{false};
    // The handler uses the two variables above by reference; they are declared before the server
    // so that they outlive it.
    LoopbackServer closing(ServerOptions(), [&](Connection& c) {
        ++served;
        c.readUntil("\r\n\r\n");
        c.writeAll("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: video/mp4\r\n\r\nhello");
        // Closes just the sending direction: the client's socket becomes readable with end of
        // stream, while the descriptor stays open on this side.
        shutdown(c.fd(), SHUT_WR); // the server goes away while the client keeps the connection
        shutDown = true;
        c.holdUntilClosed();
    });
    auto* ctx = com::xq::mediakit::yqn::createHttpContext();
    // The manager and the multiple-requests flag together let the client park its connection after
    // the response instead of closing it.
    ctx->socket_info_manager = manager.get();
    ctx->multiple_requests = 1;
    const std::string url = "http://127.0.0.1:" + std::to_string(closing.port()) + "/a";
    ASSERT_EQ(com::xq::mediakit::yqn::httpParserOpen(ctx, url.c_str(), 0, nullptr), 0);
    unsigned char buf[16];
    // The body has to be read to its end, here 5 bytes, because a connection with unread response
    // data could not serve another request.
    while (com::xq::mediakit::yqn::httpParserRead(ctx, buf, sizeof(buf)) > 0) {
    }
    ASSERT_EQ(manager->poolSize(closing.port()), 1u); // parked after the whole body
    // The flag is set after shutdown() has returned; looking up earlier could find the connection
    // still healthy and hand it out.
    ASSERT_TRUE(zvtest::waitUntil([&] { return shutDown.load(); }));
    // The parked connection now shows readable data (the close): never handed out.
    std::unique_ptr<YQNSocketInfo> r(manager->getSocketInfoByIp("127.0.0.1", "127.0.0.1", closing.port(), 1, -1));
    EXPECT_FALSE(r);
    EXPECT_EQ(manager->poolSize(closing.port()), 0u);
    com::xq::mediakit::yqn::httpParserClose(ctx);
    com::xq::mediakit::yqn::releaseHttpContext(&ctx);
}

TEST_F(NetPoolTest, CountsWithAndWithoutCountMaps) {
    // Both limits must give the same numbers, whichever way the manager counts. Connections are
    // told apart by host and kind: two for "a" of kind 1, one for "a" of kind 2 and one for "b".
    for (int limit : {0, 2}) {
        config.cfg_idle_socket_limit.set(limit);
        ASSERT_TRUE(park("a", 80));
        ASSERT_TRUE(park("a", 80));
        ASSERT_TRUE(park("b", 80));
        ASSERT_TRUE(park("a", 80, 2));
        EXPECT_EQ(manager->getSocketNum("a", 80, 1), 2) << limit;
        EXPECT_EQ(manager->getSocketNum("a", 80, 2), 1) << limit;
        EXPECT_EQ(manager->getSocketNum("b", 80, 1), 1) << limit;
        // An empty host and a port with nothing parked count as 0 and are not errors.
        EXPECT_EQ(manager->getSocketNum("", 80, 1), 0);
        EXPECT_EQ(manager->getSocketNum("a", 65535, 1), 0);
        EXPECT_TRUE(take("a", 80));
        EXPECT_EQ(manager->getSocketNum("a", 80, 1), 1) << limit;
        // Clearing the network information also drops the connections; otherwise the second round
        // would count those left from the first.
        manager->clearNetinfoCache();
        EXPECT_EQ(manager->getSocketNum("a", 80, 1), 0) << limit;
        EXPECT_EQ(manager->getSocketNum("b", 80, 1), 0) << limit;
    }
}

TEST(NetWorkManager, StrategyValuesAndSpeedException) {
    MDLConfigCenter config;
    MDLNetWorkManager m(&config);
    config.config(65, MDLValue(800001));
    config.config(49, MDLValue(3));
    // One JSON text sets several values by name. They come back below as 4 under key 40003, 5
    // under 40005 and 6 under 40006, while the unknown key 1 answers 0.
    config.config(132, MDLValue("{\"tmp_httpdns_priority\":4,\"tmp_302_force_localdns\":5,"
                                "\"tmp_httpheader_report_dnstype\":6}"));
    using com::xq::mediakit::yqn::YQNHttpParserStrategyKey;
    struct Row {
        int key, value;
    } rows[] = {{40000, 0}, {40001, 800001}, {40002, 3}, {40003, 4}, {40004, 0}, {40005, 5}, {40006, 6}, {1, 0}};
    for (const Row& r : rows) EXPECT_EQ(m.getStrategyIntValue(static_cast<YQNHttpParserStrategyKey>(r.key)), r.value);
    YQNSocketInfo used;
    used.state = 1;
    // The arguments are milliseconds, then bytes: 1000 bytes * 8 * 1000 / 10 ms = 800000 bit/s.
    EXPECT_TRUE(m.isSpeedException(used, 10, 1000)); // 800000 bit/s < 800001
    config.config(65, MDLValue(800000));
    // The comparison is strict, so a speed equal to the threshold is not an exception.
    EXPECT_FALSE(m.isSpeedException(used, 10, 1000));
    // At this threshold 800000 bit/s would count as too slow, so the two refusals below come from
    // the unused connection and from the zero time, not from the speed.
    config.config(65, MDLValue(900000));
    YQNSocketInfo fresh;
    EXPECT_FALSE(m.isSpeedException(fresh, 10, 1000)); // only connections that carried a response
    EXPECT_FALSE(m.isSpeedException(used, 0, 1000));
}

TEST(NetWorkManager, RequestStringGate) {
    MDLConfigCenter config;
    MDLNetWorkManager m(&config);
    nettest::RecordingNotifyer host;
    using com::xq::mediakit::yqn::kYQNHelperExtraHeaders;
    // Without a notifier there is nobody to ask, and the answer is null whatever the gate says.
    EXPECT_EQ(m.getStringValue(kYQNHelperExtraHeaders, 0, "x"), nullptr); // no notifier
    m.setNotifyer_l(&host);
    host.answer(934, "X-Extra: 1\r\n");
    struct Row {
        int mode163, key31;
        const char* text;
        bool answered;
    } rows[] = {{0, 0, "ply_type=1 https://", false}, {0, 1, "anything", true},
                {1, 0, "ply_type=1", true},           {1, 0, "https://", false},
                {2, 0, "ply_type=1 https://a", true}, {2, 0, "ply_type=1 http://a", false},
                {3, 0, "anything", true},             {0, 0, "", true}};
    for (const Row& r : rows) {
        config.config(163, MDLValue(r.mode163));
        config.config(31, MDLValue(r.key31));
        char* text = m.getStringValue(kYQNHelperExtraHeaders, 7, r.text);
        EXPECT_EQ(text != nullptr, r.answered) << r.mode163 << " " << r.text;
        if (text) {
            EXPECT_STREQ(text, "X-Extra: 1\r\n");
        }
        // The manager's text is released with delete[], unlike the strdup text that the fake host
        // returns, so the two buffers are not interchangeable. Deleting null does nothing.
        delete[] text;
    }
    host.answer(9944, "v");
    // The last row left both settings at 0, where the gate refuses non-empty text. An answer for
    // "t" therefore shows that key 20000 is not gated; the host sees it as 9944.
    char* other = m.getStringValue(static_cast<com::xq::mediakit::yqn::YQNHttpParserHelperKey>(20000), 0, "t");
    ASSERT_NE(other, nullptr);
    delete[] other;
    EXPECT_EQ(host.queries().back().first, 9944);
}

TEST(NetWorkManager, HostValuesReachabilityAndCellular) {
    MDLConfigCenter config;
    MDLNetWorkManager m(&config);
    nettest::RecordingNotifyer host;
    m.setNotifyer_l(&host);
    // The whole text must be "1": "11" begins with it and "true" means much the same, but both
    // give 0.
    for (const char* text : {"1", "11", "true"}) {
        host.answer(702, text);
        EXPECT_EQ(m.getIntValue(1), strcmp(text, "1") == 0 ? 1 : 0) << text;
    }
    // Both reachable texts map to 1, whatever the kind of network, and an unknown text gives -1
    // rather than 0, so it is not taken for being offline.
    struct Row {
        const char* text;
        int value;
    } rows[] = {{"not_reachable", 0}, {"reachable_via_wwan", 1}, {"reachable_via_wifi", 1}, {"other", -1}};
    for (const Row& r : rows) {
        host.answer(701, r.text);
        EXPECT_EQ(m.getIntValue(2), r.value) << r.text;
    }
    config.config(54, MDLValue(5));
    EXPECT_EQ(m.getIntValue(6), 1);
    EXPECT_EQ(m.getIntValue(7), 1);
    EXPECT_EQ(m.getIntValue(99), -1);
    // Reachability follows the host only while tracking is on.
    m.updateNetReachStatus(1);
    EXPECT_EQ(m.getCurrentNetStatus(), -1);
    config.config(126, MDLValue(1));
    m.updateNetReachStatus(0);
    EXPECT_EQ(m.getCurrentNetStatus(), 0);
    // Cellular id only with support on; binding answers 0 whatever happens.
    EXPECT_EQ(m.onCellularUp(7, 0), -1);
    EXPECT_EQ(m.getInt64Value(0), 0);
    config.config(131, MDLValue(1));
    EXPECT_EQ(m.onCellularUp(7, 0), 0);
    EXPECT_EQ(m.getInt64Value(0), 7);
    // A zero id or a zero descriptor is refused with -1 before there is anything to bind.
    EXPECT_EQ(m.bindToNetId(0, 5), -1);
    EXPECT_EQ(m.bindToNetId(7, 0), -1);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(m.bindToNetId(987654, fd), 0); // unknown index: skipped
    EXPECT_EQ(m.bindToNetId(1, fd), 0);      // the loopback device
    ::close(fd);
}

TEST(NetWorkManager, SpeedReportsReachTheHost) {
    MDLConfigCenter config;
    MDLNetWorkManager m(&config);
    nettest::RecordingNotifyer host;
    // Of the three reports up to the first check one reaches the host: this one has no notifier
    // yet and the next has size 0.
    m.onRecvedData(1000, 10, nullptr, nullptr); // no notifier: nothing
    m.setNotifyer_l(&host);
    m.onRecvedData(0, 10, nullptr, nullptr);
    m.onRecvedData(1000, 10, nullptr, nullptr);
    ASSERT_EQ(host.infos().size(), 1u);
    EXPECT_EQ(host.infos()[0].what, 2);
    // The host gets the time before the size, the reverse of the order in onRecvedData.
    EXPECT_EQ(host.infos()[0].first, 10);
    EXPECT_EQ(host.infos()[0].second, 1000);

    config.config(112, MDLValue(1));
    config.config(113, MDLValue(1));
    config.config(115, MDLValue("{\"ratio\":35}"));
    m.start_l();
    EXPECT_EQ(config.speedRatio.get(), 35);
    // 1000000 bytes in 1000 ms make 8000000 bit/s, the value expected in b below.
    m.onRecvedDataByLoaderType(1000000, 1000, 1);
    // Starting at -5 shows that both outputs are written: a has no prediction and becomes -1,
    // rather than being left alone.
    double a = -5, b = -5;
    m.getPredictSpeed(a, b);
    EXPECT_DOUBLE_EQ(a, -1.0);
    EXPECT_DOUBLE_EQ(b, 8000000.0);
    // Earlier reports have already added entries, so the checks below count from here.
    const size_t before = host.infos().size();
    const SpeedSampleItem empty(0, 0, 0, 0, 0, 100, 0, 0, 0, 200, 0, "", "", "", "", 1, 0, 0, 0, "");
    m.onRecvedDataWithType(empty, static_cast<MDLNetworkType>(9), static_cast<MDLDownloaderId>(9));
    EXPECT_EQ(host.infos().size(), before); // size 0: the engine learns, the host hears nothing
    const SpeedSampleItem full(0, 500000, 0, 0, 0, 1000, 0, 0, 0, 200, 0, "", "", "", "", 1, 0, 0, 0, "");
    m.onRecvedDataWithType(full, static_cast<MDLNetworkType>(9), static_cast<MDLDownloaderId>(9));
    const auto infos = host.infos();
    // A sample with data produces three notifications in a row, the first numbered 2000 and the
    // last 2002.
    ASSERT_EQ(infos.size(), before + 3);
    EXPECT_EQ(infos[before].what, 2000);
    EXPECT_EQ(infos[before + 2].what, 2002);
    EXPECT_GT(infos[before].first, 0);
    m.close_l();
}

TEST(NetWorkManager, ReceiveBufferSize) {
    MDLConfigCenter config;
    MDLNetWorkManager off(&config);
    off.start_l();
    EXPECT_EQ(off.CaclDynamicTcpRecvBuffSize(1000, 20, 300000), 0); // not enabled: all zero
    off.close_l();
    config.config(132, MDLValue("{\"tmp_en_dyn_rb\":1}"));
    // A new manager is built and started after each change of configuration, so it starts with the
    // settings under test.
    MDLNetWorkManager on(&config);
    on.start_l();
    EXPECT_EQ(on.CaclDynamicTcpRecvBuffSize(1000, 20, 300000), 300000);
    // Just the first argument has grown, from 1000 to 100000. That lifts the result from 300000,
    // the size passed in, to 2097152, which is 2 MiB.
    EXPECT_EQ(on.CaclDynamicTcpRecvBuffSize(100000, 20, 300000), 2097152);
    on.close_l();
    config.config(132, MDLValue("{\"tmp_dyn_rb_right_opt\":1}"));
    MDLNetWorkManager right(&config);
    right.start_l();
    // The same arguments gave 300000 above; here they give 262144, the largest power of two not
    // above 300000, as the next one is 524288.
    EXPECT_EQ(right.CaclDynamicTcpRecvBuffSize(1000, 20, 300000), 262144);
    // Size 0 gives -1, and so does the usable size below, because there is no parked connection to
    // apply it to.
    EXPECT_EQ(right.tryUpdateTcpRecvBuffSize("127.0.0.1", 80, 0), -1);
    EXPECT_EQ(right.tryUpdateTcpRecvBuffSize("127.0.0.1", 80, 65536), -1); // nothing parked
    right.close_l();
}

} // namespace
