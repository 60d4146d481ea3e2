// Network transport throughput and connect rates on loopback.
//
//   network_bench [MiB [reads|connects]]
//
// Reads MiB (256 by default) from a loopback server over TCP and TLS through
// yqn_url_read, against a plain recv loop and a bare BoringSSL read loop on
// the same server, and counts TLS connects per second with and without
// session resumption, beside the bare library's own connects (one context
// for all, its verification on full handshakes only) on the same server:
// the ratio the protocol itself allows. The two sides of each comparison run
// alternately, seven rounds; figures are medians, the ratio the median of
// the rounds'.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "network/libyqn/libnetwork/YQNTls.h"
#include "network/libyqn/libnetwork/YQNURL.h"
#include "network/libyqn/libutil/YQNLog.h"
#include "platform/certverify/CertVerify.h"
#include "tests/support/net/LoopbackServer.h"
#include "tests/support/net/TestPki.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace {

using Clock = std::chrono::steady_clock;
// The URL layer, the plain recv loop and the bare TLS loop all read with this buffer size, so a
// ratio between them does not come from larger or smaller reads.
constexpr int kReadSize = 64 * 1024;

// Elapsed time on the steady clock, which a change of the wall clock cannot move.
double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Streams `total` bytes to every client, then closes.
yqntest::LoopbackServer::Handler streamer(size_t total) {
    // The total is captured by value because the server calls the handler after this function has
    // returned.
    return [total](yqntest::Connection& c) {
        std::vector<char> chunk(1 << 20, 'x');
        // The stop flag is looked at between chunks, so a stopping server gives up after at most
        // one more 1 MiB write instead of sending the rest. A total of 256 MiB goes out as 256
        // full chunks.
        for (size_t left = total; left > 0 && !c.stopping();) {
            const size_t n = std::min(left, chunk.size());
            if (!c.writeAll(chunk.data(), n)) return;
            left -= n;
        }
    };
}

// Answers each line with five bytes, the length both kinds of client read back. A client that
// closes without sending anything leaves readUntil empty, and the handler ends without an answer.
void pingPong(yqntest::Connection& c) {
    while (!c.readUntil("\n").empty()) {
        if (!c.writeAll("pong\n")) return;
    }
}

// Builds the options of one open; the caller frees the dictionary after it. The version is the
// minor number of TLS 1.x, so "2" caps the connection at TLS 1.2.
AVDictionary* tlsOptions(bool reuse, const char* version = "3", const char* verify = "1") {
    AVDictionary* dict = nullptr;
    av_dict_set(&dict, "ca_file", yqntest::TestPki::get().caFile.c_str(), 0);
    av_dict_set(&dict, "max_tls_version", version, 0);
    av_dict_set(&dict, "tls_verify", verify, 0);
    // Without delay on the socket, as BareClient::connect sets it too, so the resumption ratios of
    // both clients rest on the same socket behaviour.
    if (reuse) {
        av_dict_set(&dict, "session_reuse", "1", 0);
        av_dict_set(&dict, "tcp_nodelay", "1", 0);
    }
    return dict;
}

// MB/s of reading everything through the URL layer.
double readThroughUrl(const std::string& url, bool tls, size_t total) {
    AVDictionary* dict = tls ? tlsOptions(false) : nullptr;
    YQNURLContext* h = nullptr;
    // The clock starts before the open, so connect and handshake count towards the rate. The two
    // reference readers start theirs before connecting as well.
    const auto start = Clock::now();
    if (yqn_url_open_whitelist(&h, url.c_str(), YQN_URL_RDONLY | YQN_URL_WRONLY, nullptr, &dict, nullptr, nullptr,
                               nullptr)) {
        fprintf(stderr, "open %s failed\n", url.c_str());
        exit(1);
    }
    av_dict_free(&dict);
    std::vector<unsigned char> buf(kReadSize);
    size_t got = 0;
    // End of stream and a read error both end the loop; the byte count checked below tells a whole
    // body from a broken one.
    for (int n; (n = yqn_url_read(h, buf.data(), kReadSize)) > 0;) got += n;
    const double s = seconds(start);
    yqn_url_closep(&h);
    if (got != total) {
        fprintf(stderr, "%s: read %zu of %zu bytes\n", url.c_str(), got, total);
        exit(1);
    }
    // Decimal megabytes, although the size is given in MiB: 256 MiB are 268435456 bytes, which
    // read in 0.1 s give about 2684 MB/s.
    return total / s / 1e6;
}

// Returns a blocking IPv4 loopback socket that the caller must close. A failed connect ends the
// process, so no caller checks the result.
int connectPlain(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr))) {
        perror("connect");
        exit(1);
    }
    return fd;
}

double readPlain(int port, size_t total) {
    const auto start = Clock::now();
    const int fd = connectPlain(port);
    std::vector<char> buf(kReadSize);
    size_t got = 0;
    for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), 0)) > 0;) got += n;
    const double s = seconds(start);
    close(fd);
    if (got != total) exit(1);
    return total / s / 1e6;
}

// Context, connect and handshake all lie inside the timed part. No verify mode is set, so this
// client's handshake does not check the certificate, while tlsOptions asks for that check by
// default.
double readBareTls(int port, size_t total) {
    const auto start = Clock::now();
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL* ssl = SSL_new(ctx);
    const int fd = connectPlain(port);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) exit(1);
    std::vector<char> buf(kReadSize);
    size_t got = 0;
    for (int n; (n = SSL_read(ssl, buf.data(), kReadSize)) > 0;) got += n;
    const double s = seconds(start);
    // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close
    // it and the close below is needed.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    if (got != total) exit(1);
    return total / s / 1e6;
}

// Session storage behind the URL layer's session callback. With keep false every fetch misses,
// which forces full handshakes, while new sessions are still stored; both sides of a comparison
// thus go through the same callback.
struct Store {
    std::mutex mutex;
    std::map<std::string, std::string> sessions;
    bool keep = true;
    // Static so that it fits a plain function pointer; the opaque pointer brings the Store back.
    // It returns 0 on success and -1 when there is no session to offer.
    static int callback(int operation, void* opaque, const char* key, uint8_t** data, size_t* size) {
        Store* self = static_cast<Store*>(opaque);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (operation == YQN_TLS_SESSION_FETCH) {
            auto it = self->sessions.find(key);
            if (!self->keep || it == self->sessions.end()) return -1;
            *data = static_cast<uint8_t*>(av_malloc(it->second.size()));
            memcpy(*data, it->second.data(), it->second.size());
            *size = it->second.size();
            return 0;
        }
        // Any operation other than a fetch stores. The bytes are copied by length, since a session
        // is binary, and a newer one replaces the one under the same key.
        self->sessions[key] = std::string(reinterpret_cast<char*>(*data), *size);
        return 0;
    }
};

// Connects (open and close; with `request`, one request and its answer in
// between) per second.
double connectsPerSecond(const std::string& url, Store* store, int count, const char* version, const char* verify,
                         bool request = false, bool coldVerification = false) {
    AVNetIOInterruptCB cb{};
    cb.session_callback = &Store::callback;
    cb.session_opaque = store;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        // Runs before each connect and inside the timed loop, so no handshake can lean on a
        // certificate verified by the one before it.
        if (coldVerification) zvplatform::certverify::clearVerifiedCache();
        AVDictionary* dict = tlsOptions(true, version, verify);
        YQNURLContext* h = nullptr;
        if (yqn_url_open_whitelist(&h, url.c_str(), YQN_URL_RDWR, &cb, &dict, nullptr, nullptr, nullptr)) exit(1);
        av_dict_free(&dict);
        unsigned char pong[5];
        // TLS 1.3 tickets arrive after the handshake, so a client that closes at once may not see
        // one. Waiting for the answer makes it read, which is how the warm-up call in main gets a
        // session to store.
        if (request && (yqn_url_write(h, reinterpret_cast<const unsigned char*>("ping\n"), 5) != 5 ||
                        yqn_url_read_complete(h, pong, 5) != 5)) {
            exit(1);
        }
        yqn_url_closep(&h);
    }
    return count / seconds(start);
}

// The bare library's connects per second: one context for all, no-delay
// on, a handshake and a close per connect; with `resume`, the session of the
// first connect offered on every later one.
struct BareClient {
    SSL_CTX* ctx = nullptr;
    // Null until a connect brings a session; from then on this object owns one reference and frees
    // it in the destructor.
    SSL_SESSION* session = nullptr;

    BareClient(int version, bool verify) {
        ctx = SSL_CTX_new(TLS_method());
        SSL_CTX_set_max_proto_version(ctx, static_cast<uint16_t>(version));
        // Client caching must be on for the new-session callback to run. With the internal store
        // off, the session kept here is the only one that can be offered.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx, &BareClient::onSession);
        if (verify) {
            SSL_CTX_load_verify_locations(ctx, yqntest::TestPki::get().caFile.c_str(), nullptr);
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        }
    }
    ~BareClient() {
        SSL_SESSION_free(session);
        SSL_CTX_free(ctx);
    }
    // The return value decides ownership: 1 keeps the reference passed in, 0 leaves it to the
    // library to release. Later tickets are turned down, so every resumed connect offers the same
    // session.
    static int onSession(SSL* ssl, SSL_SESSION* s) {
        BareClient* self = static_cast<BareClient*>(SSL_get_app_data(ssl));
        if (self->session) return 0;
        self->session = s; // the first ticket is kept
        return 1;
    }
    // One connect; with `exchange`, a ping and its answer (which brings the
    // TLS 1.3 ticket).
    void connect(int port, bool resume, bool exchange) {
        const int fd = connectPlain(port);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        SSL* ssl = SSL_new(ctx);
        // Must be set before the handshake, because onSession finds its BareClient through it and
        // can already run during SSL_connect.
        SSL_set_app_data(ssl, this);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "localhost");
        // SSL_set_session takes its own reference, so one session serves many connects. With
        // resume false it is not offered, even when one is held, and the handshake is a full one.
        if (resume && session) SSL_set_session(ssl, session);
        if (SSL_connect(ssl) != 1) exit(1);
        char pong[5];
        if (exchange && (SSL_write(ssl, "ping\n", 5) != 5 || SSL_read(ssl, pong, 5) != 5)) exit(1);
        // A single call sends the close notice without waiting for the server's.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        close(fd);
    }
    double perSecond(int port, bool resume, int count) {
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) connect(port, resume, false);
        return count / seconds(start);
    }
};

// Sorts its own copy, so the caller's rounds keep their order. It needs at least one value; with
// the seven rounds of compare it picks the fourth smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The ratio is a median of its own and need not equal ours divided by reference.
struct Comparison {
    double ours;
    double reference;
    double ratio;
};

// Calls the two sides in turn, so a slow spell of the machine tends to touch both halves of a
// pair. With three rounds of 100/50, 90/60 and 80/20, the medians are 90 and 50, which would give
// 1.8, but the pairs' ratios 2, 1.5 and 4 give 2.
template <typename A, typename B>
Comparison compare(A ours, B reference) {
    std::vector<double> a, b, r;
    for (int i = 0; i < 7; ++i) {
        a.push_back(ours());
        b.push_back(reference());
        r.push_back(a.back() / b.back());
    }
    return Comparison{median(a), median(b), median(r)};
}

} // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 256;
    const size_t total = mib << 20;
    yqn_av_log_set_level(AV_LOG_ERROR);
    const yqntest::TestPki& pki = yqntest::TestPki::get();
    if (!pki.ok) {
        fprintf(stderr, "%s\n", pki.error.c_str());
        return 1;
    }
    init_custom_verify();

    yqntest::LoopbackServer tcpServer(yqntest::ServerOptions(), streamer(total));
    yqntest::ServerOptions tlsSide;
    tlsSide.tls = true;
    tlsSide.certFile = pki.goodChain;
    tlsSide.keyFile = pki.goodKey;
    yqntest::LoopbackServer tlsServer(tlsSide, streamer(total));
    // Copied from the streaming side, so the connect runs present the same certificate chain and
    // key.
    yqntest::ServerOptions connectSide = tlsSide;
    connectSide.serial = true;
    yqntest::LoopbackServer connectServer(connectSide, pingPong);
    if (!tcpServer.ok() || !tlsServer.ok() || !connectServer.ok()) return 1;

    // "reads" and "connects" each leave out the other half; an absent or different word runs both.
    const std::string only = argc > 2 ? argv[2] : "";
    if (only != "connects") {
    const Comparison tcp = compare([&] { return readThroughUrl(tcpServer.url("tcp"), false, total); },
                                   [&] { return readPlain(tcpServer.port(), total); });
    printf("TCP %zu MiB: yqn_url_read %.0f MB/s, plain recv loop %.0f MB/s, ratio %.2f\n", mib, tcp.ours,
           tcp.reference, tcp.ratio);
    const Comparison tls = compare([&] { return readThroughUrl(tlsServer.url("tls"), true, total); },
                                   [&] { return readBareTls(tlsServer.port(), total); });
    printf("TLS %zu MiB: yqn_url_read %.0f MB/s, bare BoringSSL read loop %.0f MB/s, ratio %.2f\n", mib, tls.ours,
           tls.reference, tls.ratio);
    }
    if (only == "reads") return 0;

    const std::string url = connectServer.url("tls");
    for (const char* version : {"2", "3"}) {
        Store fresh;
        fresh.keep = false;
        Store kept;
        // One untimed connect with an exchange, so that the resumed side has a session from its
        // first timed connect on.
        connectsPerSecond(url, &kept, 1, version, "1", true); // stores a session
        const Comparison warm = compare([&] { return connectsPerSecond(url, &kept, 100, version, "1"); },
                                        [&] { return connectsPerSecond(url, &fresh, 100, version, "1"); });
        // Only the reference differs from the comparison above: it clears the remembered
        // verifications before each connect. The resumed side runs again to be paired with it, and
        // only its ratio is printed.
        const Comparison cold = compare([&] { return connectsPerSecond(url, &kept, 100, version, "1"); },
                                        [&] { return connectsPerSecond(url, &fresh, 100, version, "1", false, true); });
        const Comparison plain = compare([&] { return connectsPerSecond(url, &kept, 100, version, "0"); },
                                         [&] { return connectsPerSecond(url, &fresh, 100, version, "0"); });
        printf("TLS 1.%s connects, verified: resumed %.0f/s; full %.0f/s with the verification remembered "
               "(ratio %.2f), %.0f/s verifying anew (ratio %.2f)\n",
               version, warm.ours, warm.reference, warm.ratio, cold.reference, cold.ratio);
        printf("TLS 1.%s connects, unverified: resumed %.0f/s, full %.0f/s, ratio %.2f\n", version, plain.ours,
               plain.reference, plain.ratio);
        const int bareVersion = version[0] == '3' ? TLS1_3_VERSION : TLS1_2_VERSION;
        for (const bool verify : {true, false}) {
            // A new client for each setting, so a session made without verification is never
            // offered by the verifying one.
            BareClient bare(bareVersion, verify);
            bare.connect(connectServer.port(), false, true); // a session to resume
            // Without a session the resumed side would silently measure full handshakes, so the
            // run ends here.
            if (!bare.session) exit(1);
            const Comparison b = compare([&] { return bare.perSecond(connectServer.port(), true, 100); },
                                         [&] { return bare.perSecond(connectServer.port(), false, 100); });
            printf("TLS 1.%s connects, bare library, %s: resumed %.0f/s, full %.0f/s, ratio %.2f\n", version,
                   verify ? "verified" : "unverified", b.ours, b.reference, b.ratio);
        }
    }
    return 0;
}
