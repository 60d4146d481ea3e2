// The "tls" protocol against a BoringSSL server on loopback, with test
// certificates made by the openssl command.
#include "network/libyqn/libnetwork/YQNTls.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/libyqn/libnetwork/YQNNetInfo.h"
#include "network/libyqn/libnetwork/YQNNetwork.h"
#include "platform/certverify/CertVerify.h"
#include "tests/network/NetTestUtil.h"
#include "tests/support/net/LoopbackServer.h"
#include "tests/support/net/TestPki.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace {

using yqntest::Connection;
using yqntest::EventRecorder;
using yqntest::LoopbackServer;
using yqntest::ServerOptions;
using yqntest::TestPki;

// Answers "pong\n" to every line.
void pingPong(Connection& c) {
    // An empty result from readUntil ends the loop, and with it the service of this connection. A
    // failed write ends it too, so a client that goes away does not keep the handler running.
    while (!c.readUntil("\n").empty()) {
        if (!c.writeAll("pong\n")) return;
    }
}

// Serialised sessions by key; thread-safe.
struct SessionStore {
    // Held by callback and shiftCreation while they touch the map, because parallel connections
    // may call into one store at the same time.
    std::mutex mutex;
    std::map<std::string, std::string> sessions;
    int fetches = 0;
    int stores = 0;
    std::string lastKey;

    // Static so that it fits a plain function pointer; the store itself travels in opaque. A fetch
    // returns 0 and hands out a fresh av_malloc copy of the bytes, or returns -1 for an unknown
    // key and leaves data and size untouched. The counters go up under the lock, and fetches
    // counts misses as well as hits.
    static int callback(int operation, void* opaque, const char* key, uint8_t** data, size_t* size) {
        SessionStore* self = static_cast<SessionStore*>(opaque);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (operation == YQN_TLS_SESSION_FETCH) {
            ++self->fetches;
            auto it = self->sessions.find(key);
            if (it == self->sessions.end()) return -1;
            *data = static_cast<uint8_t*>(av_malloc(it->second.size()));
            // The caller gets its own copy, since the string in the map may be replaced by another
            // connection as soon as the lock is released.
            memcpy(*data, it->second.data(), it->second.size());
            *size = it->second.size();
            return 0;
        }
        // Whatever is not a fetch is taken as a store. The bytes are copied and replace an earlier
        // session of the same key, so the map holds the newest one.
        ++self->stores;
        self->lastKey = key;
        self->sessions[key] = std::string(reinterpret_cast<const char*>(*data), *size);
        return 0;
    }
    // Rewrites the stored session of `key` with another creation time.
    void shiftCreation(const std::string& key, int64_t seconds) {
        // The bytes are parsed into a session, given the new time, and serialised back into the
        // same map entry. The key must already be stored: operator[] would otherwise create an
        // empty entry, which does not parse and fails the first assertion. A failed ASSERT leaves
        // only this helper; the calling test goes on.
        std::lock_guard<std::mutex> lock(mutex);
        std::string& bytes = sessions[key];
        // Parsing needs a context even though no connection is made with it; this one lives only
        // for the conversion.
        SSL_CTX* ctx = SSL_CTX_new(TLS_method());
        SSL_SESSION* session =
            SSL_SESSION_from_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), ctx);
        ASSERT_NE(session, nullptr);
        // The shift counts from now, not from the session's old creation time: -60 means created a
        // minute ago, 3600 means created an hour from now.
        SSL_SESSION_set_time(session, static_cast<uint64_t>(time(nullptr) + seconds));
        uint8_t* out = nullptr;
        size_t len = 0;
        ASSERT_EQ(SSL_SESSION_to_bytes(session, &out, &len), 1);
        bytes.assign(reinterpret_cast<const char*>(out), len);
        // SSL_SESSION_to_bytes allocated the buffer, so BoringSSL's own free releases it, after
        // assign has copied the bytes.
        OPENSSL_free(out);
        SSL_SESSION_free(session);
        SSL_CTX_free(ctx);
    }
};

class TlsFixture : public ::testing::Test {
protected:
    // Gives each test the same start. Proxy variables inherited from the shell would send the
    // connections elsewhere, and a test may have replaced the process-wide verifier. If the
    // certificates could not be made, the fatal assertion keeps the test body from running.
    void SetUp() override {
        unsetenv("http_proxy");
        unsetenv("no_proxy");
        ASSERT_TRUE(pki().ok) << pki().error;
        init_custom_verify();
        cb.net_info = &EventRecorder::callback;
        cb.session_callback = &SessionStore::callback;
        cb.session_opaque = &store;
    }
    // The connection is closed first, while the recorder and the session store it reports to still
    // exist; the fixture's members are destroyed only after this. The verifier and the counts of
    // forced failures are global to the process, so they are reset here for tests that do not use
    // the fixture.
    void TearDown() override {
        yqn_url_closep(&h);
        init_custom_verify();
        zvplatform::certverify::failNextCreates(0, 0);
    }
    static const TestPki& pki() { return TestPki::get(); }

    static ServerOptions serverOptions(const std::string& chain, const std::string& key) {
        ServerOptions options;
        options.tls = true;
        options.certFile = chain;
        options.keyFile = key;
        return options;
    }

    // Closes the previous connection, then opens a new one into h and returns the library's code.
    // The options are applied last, and av_dict_set replaces an existing key, so a test can
    // override ca_file or log_handle. Calling it repeatedly in one test is fine, but there is only
    // one connection at a time.
    int open(const std::string& url, std::vector<std::pair<std::string, std::string>> options = {}) {
        yqn_url_closep(&h);
        AVDictionary* dict = nullptr;
        av_dict_set_int(&dict, "log_handle", static_cast<int64_t>(events.handle()), 0);
        if (withCaFile) av_dict_set(&dict, "ca_file", pki().caFile.c_str(), 0);
        for (const auto& o : options) av_dict_set(&dict, o.first.c_str(), o.second.c_str(), 0);
        const int ret = yqn_url_open_whitelist(&h, url.c_str(), YQN_URL_RDWR, &cb, &dict, nullptr, nullptr, nullptr);
        // The open call takes the dictionary by address and may change it, so what it points to
        // afterwards is freed, on success and on failure alike.
        av_dict_free(&dict);
        return ret;
    }

    // One request and its answer.
    std::string exchange() {
        // The array has six bytes with its terminator; only the five of the line itself are sent.
        // A failure comes back as text such as "write -5", so a comparison with "pong\n" prints
        // the code that caused it.
        const char ping[] = "ping\n";
        int ret = yqn_url_write(h, reinterpret_cast<const unsigned char*>(ping), 5);
        if (ret != 5) return "write " + std::to_string(ret);
        char pong[5];
        ret = yqn_url_read_complete(h, reinterpret_cast<unsigned char*>(pong), 5);
        if (ret != 5) return "read " + std::to_string(ret);
        return std::string(pong, 5);
    }

    // The events raised by the TLS layer itself, in order.
    std::vector<int> tlsCodes() const {
        // Keeps the codes from 6007 up, less three that are not counted as the TLS layer's. A
        // recorded 6003, 6011, 6008, 6010 gives 6011, 6010.
        std::vector<int> out;
        for (int code : events.codes()) {
            if (code >= 6007 && code != 6008 && code != 6009 && code != 6017) out.push_back(code);
        }
        return out;
    }

    // Zero-initialised, so the callbacks that SetUp does not fill in are null.
    AVNetIOInterruptCB cb{};
    EventRecorder events;
    SessionStore store;
    // Owned by the fixture: open closes the old connection before making another, and TearDown
    // closes the last.
    YQNURLContext* h = nullptr;
    // Read by open at each call, so a test clears it before the open that should do without the
    // test authority.
    bool withCaFile = true;
};

TEST_F(TlsFixture, VerifiedConnectionCarriesDataAndReportsPhases) {
    LoopbackServer server(serverOptions(pki().goodChain, pki().goodKey), pingPong);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(open(server.url("tls")), 0);
    EXPECT_EQ(exchange(), "pong\n");
    // Later tests rely on what these codes carry: 6010 the verification result, 6007 the protocol
    // version, 6016 whether the session was resumed. A handshake that fails verification raises
    // 6014 and no 6012.
    const std::vector<int> expected = {6011, 6010, 6007, 6016, 6012};
    EXPECT_EQ(tlsCodes(), expected);
    EXPECT_EQ(events.first(6010).value, 0);
    EXPECT_EQ(events.first(6007).text, "TLSv1.2"); // the default highest version
    EXPECT_EQ(events.first(6016).value, 0);
    EXPECT_EQ(events.first(6003).text, "127.0.0.1"); // the TCP connection reports through the same record
    EXPECT_STREQ(yqn_tls_get_ip_addr(h), "127.0.0.1");
    EXPECT_GE(yqn_url_get_file_handle(h), 0);
    EXPECT_EQ(server.lastServerName(), ""); // numeric hosts send no server name
    EXPECT_EQ(server.lastVersion(), TLS1_2_VERSION);

    // The same server is reached by name this time, so a server name is sent, and raising the
    // limit to "3" lets both sides settle on TLS 1.3.
    ASSERT_EQ(open("tls://localhost:" + std::to_string(server.port()), {{"max_tls_version", "3"}}), 0);
    EXPECT_EQ(exchange(), "pong\n");
    EXPECT_EQ(server.lastServerName(), "localhost");
    EXPECT_EQ(server.lastVersion(), TLS1_3_VERSION);
}

// The handshake and the first request go out without waiting for the
// peer's acknowledgement of the flight before them: no-delay is on until
// the first write, which leaves the socket as its option says.
TEST_F(TlsFixture, NoDelayHoldsFromTheHandshakeToTheFirstWrite) {
    LoopbackServer server(serverOptions(pki().goodChain, pki().goodKey), pingPong);
    ASSERT_TRUE(server.ok());
    // Asks the kernel about the socket of the current h, so it follows a reopened connection. The
    // initial -1 tells a failed getsockopt apart from an option that is off.
    auto nodelay = [this] {
        int on = -1;
        socklen_t len = sizeof(on);
        getsockopt(yqn_url_get_file_handle(h), IPPROTO_TCP, TCP_NODELAY, &on, &len);
        return on;
    };
    // Both versions are tried because their handshakes differ in the number and order of flights.
    for (const char* version : {"2", "3"}) {
        SCOPED_TRACE(version);
        ASSERT_EQ(open(server.url("tls"), {{"max_tls_version", version}}), 0);
        EXPECT_EQ(nodelay(), 1);
        EXPECT_EQ(exchange(), "pong\n");
        EXPECT_EQ(nodelay(), 0); // the option's default
        // A second exchange shows that the connection still carries data once no-delay is off.
        EXPECT_EQ(exchange(), "pong\n");
        // With the option set, the first write must leave no-delay on rather than clear it.
        ASSERT_EQ(open(server.url("tls"), {{"max_tls_version", version}, {"tcp_nodelay", "1"}}), 0);
        EXPECT_EQ(exchange(), "pong\n");
        EXPECT_EQ(nodelay(), 1);
    }
}

// A CA file's certificates are read once, and again when the file changes.
TEST_F(TlsFixture, ACaFileThatChangesIsReadAgain) {
    LoopbackServer server(serverOptions(pki().goodChain, pki().goodKey), pingPong);
    ASSERT_TRUE(server.ok());
    const std::string path = pki().dir + "/changing-ca.pem";
    // Text outside the certificates makes each version's size its own (the
    // file may change within the file system's time resolution).
    auto copy = [&path](const std::string& from, const std::string& tail) {
        // Both streams close when the lambda returns, so the new contents are on disk before the
        // next open looks at the file.
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << in.rdbuf() << tail;
    };
    // The tests below name the file themselves, so the fixture's default is left out.
    withCaFile = false;
    copy(pki().caFile, "");
    EXPECT_EQ(open(server.url("tls"), {{"ca_file", path}}), 0);
    // The second open finds the file unchanged and must succeed as the first did.
    EXPECT_EQ(open(server.url("tls"), {{"ca_file", path}}), 0);
    // Another anchor: the good chain no longer verifies.
    copy(pki().selfSignedChain, std::string(4096, '#') + "\n");
    EXPECT_EQ(open(server.url("tls"), {{"ca_file", path}}), AVERROR(EIO));
    // The three versions carry 0, 4097 and 8193 extra bytes. The first and the last hold the same
    // certificates, and only the tail makes their sizes differ.
    copy(pki().caFile, std::string(8192, '#') + "\n");
    EXPECT_EQ(open(server.url("tls"), {{"ca_file", path}}), 0);
    unlink(path.c_str());
}

TEST_F(TlsFixture, BadCertificatesAreRejectedWithTheVerifierCode) {
    // Each case pairs a server certificate with the address it is served on and the result
    // expected in event 6010.
    struct Case {
        const char* name;
        std::string chain;
        std::string key;
        const char* address;
        int code;
    };
    // The expected code is the base minus the X509 error number, so an expired certificate, error
    // 10, gives the base minus 10. The last case uses the good chain: it is the address that is
    // wrong, not the certificate.
    const Case cases[] = {
        {"expired", pki().expiredChain, pki().expiredKey, "127.0.0.1",
         CRONET_VERIFY_ERR_X509_BASE - X509_V_ERR_CERT_HAS_EXPIRED},
        {"wrong host", pki().wrongHostChain, pki().wrongHostKey, "127.0.0.1",
         CRONET_VERIFY_ERR_X509_BASE - X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"self-signed", pki().selfSignedChain, pki().selfSignedKey, "127.0.0.1",
         CRONET_VERIFY_ERR_X509_BASE - X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"unknown issuer", pki().unknownIssuerChain, pki().unknownIssuerKey, "127.0.0.1",
         CRONET_VERIFY_ERR_X509_BASE - X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN},
        {"address not in the certificate", pki().goodChain, pki().goodKey, "127.0.0.2",
         CRONET_VERIFY_ERR_X509_BASE - X509_V_ERR_IP_ADDRESS_MISMATCH},
    };
    for (const Case& c : cases) {
        ServerOptions options = serverOptions(c.chain, c.key);
        options.address = c.address;
        LoopbackServer server(options, pingPong);
        // A failure is recorded and the loop goes on, so one address that cannot be bound does not
        // hide the results of the other cases. An ASSERT would end the whole test.
        if (!server.ok()) {
            ADD_FAILURE() << c.name << ": no server on " << c.address;
            continue;
        }
        // Without this, first would find the event of the case before.
        events.clear();
        EXPECT_EQ(open(server.url("tls")), AVERROR(EIO)) << c.name;
        // A failed open leaves no context behind for the caller to close.
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(events.first(6010).value, c.code) << c.name;
        EXPECT_EQ(events.count(6014), 1) << c.name;
        EXPECT_EQ(events.count(6012), 0) << c.name;
    }

    // A name the certificate does not carry.
    LoopbackServer server(serverOptions(pki().wrongHostChain, pki().wrongHostKey), pingPong);
    events.clear();
    EXPECT_EQ(open("tls://localhost:" + std::to_string(server.port())), AVERROR(EIO));
    EXPECT_EQ(events.first(6010).value, CRONET_VERIFY_ERR_X509_BASE - X509_V_ERR_HOSTNAME_MISMATCH);
    // verifyhost names what is presented and checked.
    events.clear();
    // This is the chain that was just refused for localhost. It passes now because the name
    // checked is the one given in the option, not the host in the URL.
    EXPECT_EQ(open(server.url("tls"), {{"verifyhost", "other.example"}}), 0);
    EXPECT_EQ(events.first(6010).value, 0);

    // Without a CA file of its own a connection trusts the system bundle only.
    withCaFile = false;
    events.clear();
    // Name and chain are those accepted above; only the trust anchor is gone, so the error is a
    // missing issuer and not a name mismatch.
    EXPECT_EQ(open(server.url("tls"), {{"verifyhost", "other.example"}}), AVERROR(EIO));
    EXPECT_EQ(events.first(6010).value, CRONET_VERIFY_ERR_X509_BASE - X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

TEST_F(TlsFixture, WithoutAVerifierEveryVerifiedHandshakeFails) {
    LoopbackServer server(serverOptions(pki().goodChain, pki().goodKey), pingPong);
    // The callback is global; TearDown installs the usual one again.
    set_yqn_custom_verify_callback(nullptr);
    EXPECT_EQ(open(server.url("tls")), AVERROR(EIO));
    EXPECT_EQ(events.first(6010).value, YQN_VERIFY_NO_CALLBACK);
    // An explicit tls_verify 0 skips verification.
    events.clear();
    ASSERT_EQ(open(server.url("tls"), {{"tls_verify", "0"}}), 0);
    // With verification off the event is not raised at all, which differs from a result of 0.
    EXPECT_EQ(events.count(6010), 0);
    EXPECT_EQ(exchange(), "pong\n");
}

// The verifier is a plain function with no state of its own, so the test passes the answer through
// this global. It is atomic so that it can be read from whatever thread runs the handshake.
std::atomic<int> verifierAnswer{0};
int scriptedVerifier(void*, void*, const char*, int) { return verifierAnswer.load(); }

TEST_F(TlsFixture, VerifierAnswersAndFailuresToRun) {
    // The certificate is self-signed, which the real verifier refuses. An open that succeeds here
    // therefore shows that the scripted answer alone decided.
    LoopbackServer server(serverOptions(pki().selfSignedChain, pki().selfSignedKey), pingPong);
    // yqn_internal_custom_verify accepts 0 and 1 from the platform verifier;
    // the dispatcher itself accepts only 0.
    set_yqn_custom_verify_callback(&scriptedVerifier);
    verifierAnswer = 0;
    EXPECT_EQ(open(server.url("tls")), 0);
    for (int answer : {1, 2, -3}) {
        verifierAnswer = answer;
        EXPECT_EQ(open(server.url("tls")), AVERROR(EIO)) << answer;
    }

    init_custom_verify();
    // The first count makes the creation of the verifier fail, the second, used further down, that
    // of its parameters. Each gets its own code, and the certificate is not the reason for either
    // failure.
    zvplatform::certverify::failNextCreates(1, 0);
    events.clear();
    EXPECT_EQ(open(server.url("tls")), AVERROR(EIO));
    EXPECT_EQ(events.first(6010).value, YQN_VERIFY_NO_VERIFIER);
    zvplatform::certverify::failNextCreates(0, 1);
    events.clear();
    EXPECT_EQ(open(server.url("tls")), AVERROR(EIO));
    EXPECT_EQ(events.first(6010).value, YQN_VERIFY_NO_PARAMS);
}

TEST_F(TlsFixture, SessionsAreStoredByHostAndPortAndResumed) {
    LoopbackServer server(serverOptions(pki().goodChain, pki().goodKey), pingPong);
    const std::string url = server.url("tls");
    // The store must be keyed by host and port exactly as written here, so that sessions of two
    // servers on one host stay apart.
    const std::string key = "127.0.0.1:" + std::to_string(server.port());
    for (const char* version : {"2", "3"}) {
        // Both rounds use the same key. Without emptying the store, the TLS 1.3 round would begin
        // with the session left by the TLS 1.2 round and its first handshake would not be a full
        // one.
        store.sessions.clear();
        events.clear();
        ASSERT_EQ(open(url, {{"session_reuse", "1"}, {"max_tls_version", version}}), 0);
        EXPECT_EQ(exchange(), "pong\n"); // a TLS 1.3 ticket arrives with the data
        EXPECT_EQ(events.first(6016).value, 0) << version;
        EXPECT_EQ(events.count(6013), 0) << version;
        ASSERT_EQ(store.sessions.count(key), 1u) << version;
        EXPECT_EQ(store.lastKey, key);

        events.clear();
        // The server outlives both rounds and its count keeps growing, so the check is on the
        // difference.
        const int resumedBefore = server.resumedHandshakes();
        ASSERT_EQ(open(url, {{"session_reuse", "1"}, {"max_tls_version", version}}), 0);
        EXPECT_EQ(exchange(), "pong\n");
        EXPECT_EQ(events.count(6013), 1) << version;
        EXPECT_EQ(events.first(6016).value, 1) << version;
        EXPECT_EQ(events.first(6010).value, 0) << version; // verified again on resumption
        EXPECT_EQ(server.resumedHandshakes(), resumedBefore + 1) << version;
    }
}

TEST_F(TlsFixture, UnusableStoredSessionsMeanAFullHandshake) {
    LoopbackServer server(serverOptions(pki().goodChain, pki().goodKey), pingPong);
    const std::string url = server.url("tls");
    const std::string key = "127.0.0.1:" + std::to_string(server.port());
    const std::vector<std::pair<std::string, std::string>> options = {{"session_reuse", "1"},
                                                                      {"max_tls_version", "3"}};
    ASSERT_EQ(open(url, options), 0);
    ASSERT_EQ(exchange(), "pong\n");
    ASSERT_EQ(store.sessions.count(key), 1u);
    // Kept aside because the connections below also use session_reuse and may store new sessions
    // under the same key.
    const std::string good = store.sessions[key];

    struct Case {
        const char* name;
        // The expired case moves the time by -2 * 3600 * 24 * 8 = -1382400 seconds, 16 days back,
        // well past the seven days TLS 1.3 allows a ticket to live.
        int64_t shift; // creation time moved by this many seconds; 0: corrupt bytes
    };
    for (const Case& c : {Case{"expired", -2 * 3600 * 24 * 8}, Case{"created in the future", 3600},
                          Case{"corrupt", 0}}) {
        // Each case starts again from the good bytes, so the damage of one does not carry into the
        // next.
        store.sessions[key] = good;
        if (c.shift) {
            store.shiftCreation(key, c.shift);
        } else {
            store.sessions[key] = "not a session";
        }
        events.clear();
        ASSERT_EQ(open(url, options), 0) << c.name;
        EXPECT_EQ(exchange(), "pong\n") << c.name;
        // No 6013 means that the stored session was not offered. The open still succeeds, so an
        // unusable entry costs a full handshake and not the connection.
        EXPECT_EQ(events.count(6013), 0) << c.name;
        EXPECT_EQ(events.first(6016).value, 0) << c.name;
    }
}

TEST_F(TlsFixture, EarlyDataAcceptedAndRejected) {
    LoopbackServer server(serverOptions(pki().goodChain, pki().goodKey), pingPong);
    const std::string url = server.url("tls");
    const std::vector<std::pair<std::string, std::string>> options = {
        {"session_reuse", "1"}, {"max_tls_version", "3"}, {"early_data", "1"}};
    // The first connection only earns the session. The exchange is needed as well as the open,
    // because the TLS 1.3 ticket arrives with the data.
    ASSERT_EQ(open(url, options), 0);
    ASSERT_EQ(exchange(), "pong\n");

    events.clear();
    ASSERT_EQ(open(url, options), 0);
    // The value of 6013 says whether early data is attempted: 1 here, 0 when the session does not
    // allow it.
    EXPECT_EQ(events.first(6013).value, 1);
    EXPECT_EQ(exchange(), "pong\n");
    EXPECT_EQ(server.earlyDataAccepted(), 1);

    server.setRejectEarlyData(true);
    events.clear();
    ASSERT_EQ(open(url, options), 0);
    EXPECT_EQ(events.first(6013).value, 1);
    const char ping[] = "ping\n";
    // The write reports success although the server will refuse the bytes; the refusal comes to
    // light only in the read that follows.
    ASSERT_EQ(yqn_url_write(h, reinterpret_cast<const unsigned char*>(ping), 5), 5); // sent as early data
    unsigned char pong[5];
    // Cleared after the write, so that the list checked below holds only what the rejection
    // raises.
    events.clear();
    EXPECT_EQ(yqn_url_read(h, pong, 5), YQN_ERROR_EARLY_DATA_REJECTED);
    // The order differs from that of a plain open: 6015 comes first, and 6012 precedes 6007 and
    // 6016.
    const std::vector<int> expected = {6015, 6011, 6010, 6012, 6007, 6016}; // verified again
    EXPECT_EQ(tlsCodes(), expected);
    EXPECT_EQ(events.first(6007).value, 1);
    EXPECT_EQ(events.first(6007).text, "TLSv1.3");
    // Refusing early data does not refuse the session, so the handshake still counts as resumed.
    EXPECT_EQ(events.first(6016).value, 1);
    // The request has to be sent again by the caller, as exchange does here; the rejected bytes
    // never reach the server's handler.
    EXPECT_EQ(exchange(), "pong\n"); // the connection stays usable
    // Pins the numbers themselves, so that a change to either constant is noticed by callers that
    // compare or log the raw values.
    EXPECT_EQ(YQN_ERROR_EARLY_DATA_REJECTED, -1246905413);
    EXPECT_EQ(YQN_ERROR_EARLY_DATA_RESET, -1380275026);
}

TEST_F(TlsFixture, SessionWithoutEarlyDataLowersTheRequest) {
    ServerOptions serverSide = serverOptions(pki().goodChain, pki().goodKey);
    // Sessions issued by this server do not permit early data, although the client asks for it on
    // both connections.
    serverSide.earlyData = false;
    LoopbackServer server(serverSide, pingPong);
    const std::vector<std::pair<std::string, std::string>> options = {
        {"session_reuse", "1"}, {"max_tls_version", "3"}, {"early_data", "1"}};
    ASSERT_EQ(open(server.url("tls"), options), 0);
    ASSERT_EQ(exchange(), "pong\n");
    events.clear();
    ASSERT_EQ(open(server.url("tls"), options), 0);
    // The code is checked as well, so that the value 0 below is known to come from an event that
    // was really raised.
    EXPECT_EQ(events.first(6013).code, 6013);
    EXPECT_EQ(events.first(6013).value, 0);
    EXPECT_EQ(exchange(), "pong\n");
    EXPECT_EQ(server.earlyDataAccepted(), 0);
    // Only the early data is dropped; the session itself is still resumed.
    EXPECT_EQ(events.first(6016).value, 1);
}

struct Verdict {
    // The answer is constant, so the first wait after the handover is the one that fails.
    static int callback(YQNURLContext*) { return 4; }
};

TEST_F(TlsFixture, HandedOverConnectionReportsToItsNewOwner) {
    LoopbackServer server(serverOptions(pki().goodChain, pki().goodKey), pingPong);
    ASSERT_EQ(open(server.url("tls")), 0);
    EventRecorder newOwner;
    AVNetIOInterruptCB record{};
    record.net_info = &EventRecorder::callback;
    record.wait_state = &Verdict::callback; // ECFR on the next wait
    // The new record and handle are set on the TLS context first; the reset call then passes them
    // on to the TCP connection beneath. The 6008 event below, raised by that connection, shows
    // that they arrived.
    h->interrupt_callback = record;
    h->log_handle = newOwner.handle();
    yqn_tls_reset_interrupt_callback(h);
    unsigned char byte;
    // No request was sent, so the server has nothing to answer and the read has to wait, which is
    // when the new wait_state is consulted.
    EXPECT_EQ(yqn_url_read(h, &byte, 1), AVERROR(EIO));
    EXPECT_NE(newOwner.first(6008).text.find("-59989"), std::string::npos); // from the TCP connection
    EXPECT_EQ(newOwner.count(6014), 1);
    // A null context must be accepted without effect.
    yqn_tls_reset_interrupt_callback(nullptr);
    yqn_url_closep(&h); // while the new owner's recorder lives
}

TEST_F(TlsFixture, UnconnectedContextHasNoHandleAndNoAddress) {
    // Allocated but not opened, so port 1 is never contacted.
    ASSERT_EQ(yqn_url_alloc(&h, "tls://127.0.0.1:1", YQN_URL_RDWR, &cb), 0);
    EXPECT_EQ(yqn_url_get_file_handle(h), -1);
    EXPECT_EQ(yqn_tls_get_ip_addr(h), nullptr);
    EXPECT_EQ(yqn_tls_get_ip_addr(nullptr), nullptr);
    yqn_url_closep(&h);
    // A failed TCP open fails the TLS open with its error.
    EXPECT_EQ(open("tls://127.0.0.1:" + std::to_string(yqntest::closedLoopbackPort())), AVERROR(ECONNREFUSED));
    // The TLS layer raises nothing for a handshake that did not begin.
    EXPECT_EQ(events.count(6011), 0);
}

TEST_F(TlsFixture, ProxyFromTheEnvironmentUnlessExcluded) {
    LoopbackServer server(serverOptions(pki().goodChain, pki().goodKey), pingPong);
    // A closed port stands for the proxy, so a refused connection proves that the proxy was tried
    // instead of the running server.
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(yqntest::closedLoopbackPort())).c_str(), 1);
    // The connection goes to the proxy, which is not there.
    EXPECT_EQ(open(server.url("tls")), AVERROR(ECONNREFUSED));
    EXPECT_EQ(server.accepted(), 0);
    // The proxy variable is still set; the host's entry in this comma-separated list is what makes
    // the connection direct.
    setenv("no_proxy", "localhost,127.0.0.1", 1);
    EXPECT_EQ(open(server.url("tls")), 0);
    // Tests outside the fixture do not run SetUp, so the variables must not outlive this test.
    unsetenv("http_proxy");
    unsetenv("no_proxy");
}

TEST(YQNTlsLibrary, SslSymbolsResolveToBoringSsl) {
    Dl_info info{};
    // dladdr names the library file that holds the address. A system libssl exports the same
    // names, and binding to it would mix two incompatible libraries.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&SSL_new), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("/android/"), std::string::npos) << info.dli_fname;
}

// Four threads open five connections each, all to one server and so all under one session key.
// Sessions are fetched and replaced concurrently, and each of the 20 exchanges must still
// complete.
TEST(YQNTlsConcurrency, ParallelConnectionsShareTheLibraryAndTheStore) {
    ASSERT_TRUE(TestPki::get().ok) << TestPki::get().error;
    init_custom_verify();
    ServerOptions options;
    options.tls = true;
    options.certFile = TestPki::get().goodChain;
    options.keyFile = TestPki::get().goodKey;
    LoopbackServer server(options, pingPong);
    ASSERT_TRUE(server.ok());
    SessionStore store;
    AVNetIOInterruptCB cb{};
    cb.session_callback = &SessionStore::callback;
    cb.session_opaque = &store;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The locals are captured by reference; the join below keeps them alive until the last
        // thread has ended.
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                AVDictionary* dict = nullptr;
                av_dict_set(&dict, "ca_file", TestPki::get().caFile.c_str(), 0);
                av_dict_set(&dict, "session_reuse", "1", 0);
                av_dict_set(&dict, "max_tls_version", "3", 0);
                YQNURLContext* h = nullptr;
                const std::string url = server.url("tls");
                if (yqn_url_open_whitelist(&h, url.c_str(), YQN_URL_RDWR, &cb, &dict, nullptr, nullptr, nullptr) ==
                    0) {
                    char pong[5];
                    if (yqn_url_write(h, reinterpret_cast<const unsigned char*>("ping\n"), 5) == 5 &&
                        yqn_url_read_complete(h, reinterpret_cast<unsigned char*>(pong), 5) == 5) {
                        // Threads only count their successes, and the assertion is made once,
                        // after the join.
                        good.fetch_add(1);
                    }
                }
                yqn_url_closep(&h);
                av_dict_free(&dict);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(good.load(), 20);
    // How many handshakes resume depends on timing, since the first ones may start before any
    // session is stored. Only the lower bound is certain.
    EXPECT_GT(server.resumedHandshakes(), 0);
}

// Connections that name the same CA file share its store: the verifier reads
// the store's certificates while other handshakes look issuers up in it, so
// the store is handed out already sorted (a lookup never rearranges it).
std::atomic<int> unsortedStores{0};
// Checks the store in the middle of a handshake, then leaves the verdict to the normal verifier,
// so connections succeed or fail as usual. A missing store counts as unsorted.
int storeCheckingVerifier(void* context, void* ssl, const char* host, int port) {
    SSL_CTX* ctx = SSL_get_SSL_CTX(static_cast<SSL*>(ssl));
    X509_STORE* store = ctx ? SSL_CTX_get_cert_store(ctx) : nullptr;
    if (!store || !sk_X509_OBJECT_is_sorted(X509_STORE_get0_objects(store))) unsortedStores.fetch_add(1);
    return yqn_internal_custom_verify(context, ssl, host, port);
}

TEST(YQNTlsConcurrency, HandshakesSharingACaFileFindItsStoreSorted) {
    const TestPki& pki = TestPki::get();
    ASSERT_TRUE(pki.ok) << pki.error;
    // A file of its own (a fresh store), with many certificates besides the
    // test authority.
    const std::string path = pki.dir + "/shared-ca-" + std::to_string(getpid()) + ".pem";
    {
        // The inner block closes the file before the first connection reads it. The system bundle
        // is optional: an input that does not open is skipped. The added newline keeps the end of
        // one input from running into the start of the next.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const char* from : {pki.caFile.c_str(), pki.selfSignedChain.c_str(), "/etc/ssl/certs/ca-certificates.crt"}) {
            std::ifstream in(from, std::ios::binary);
            if (in) out << in.rdbuf() << "\n";
        }
    }
    unsortedStores = 0;
    // Installed before the threads start and replaced only after they are joined, so the callback
    // does not change during a handshake.
    set_yqn_custom_verify_callback(&storeCheckingVerifier);
    ServerOptions options;
    options.tls = true;
    options.certFile = pki.goodChain;
    options.keyFile = pki.goodKey;
    LoopbackServer server(options, pingPong);
    ASSERT_TRUE(server.ok());
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                AVDictionary* dict = nullptr;
                av_dict_set(&dict, "ca_file", path.c_str(), 0);
                YQNURLContext* h = nullptr;
                const std::string url = server.url("tls");
                // No session callbacks and no session_reuse, so the handshakes are full ones and
                // each builds its chain against the shared store.
                AVNetIOInterruptCB cb{};
                if (yqn_url_open_whitelist(&h, url.c_str(), YQN_URL_RDWR, &cb, &dict, nullptr, nullptr, nullptr) ==
                    0) {
                    char pong[5];
                    if (yqn_url_write(h, reinterpret_cast<const unsigned char*>("ping\n"), 5) == 5 &&
                        yqn_url_read_complete(h, reinterpret_cast<unsigned char*>(pong), 5) == 5 &&
                        std::string(pong, 5) == "pong\n") {
                        good.fetch_add(1);
                    }
                }
                yqn_url_closep(&h);
                av_dict_free(&dict);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    init_custom_verify();
    unlink(path.c_str());
    // Checked along with the store count: if the connections had failed before verification, a
    // count of 0 unsorted stores would prove nothing.
    EXPECT_EQ(good.load(), 20);
    EXPECT_EQ(unsortedStores.load(), 0);
}

} // namespace
