// Small range requests through the loader's network manager: pooled
// connections against fresh ones, over TCP and TLS (full and resumed
// handshakes), on a loopback HTTP(S) server; and a fresh TLS request against
// the bare TLS library doing the same (connect, handshake, one request and
// its answer) on the same server. A small runner:
//   loader_net_bench [requests]        (default 1000)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "loader/core/MDLConfigCenter.h"
#include "loader/download/net/MDLNetWorkManager.h"
#include "loader/download/net/MDLSessionCacheManager.h"
#include "network/libyqn/libnetwork/YQNHttpParser.h"
#include "tests/support/net/HttpTestServer.h"
#include "tests/support/net/TestPki.h"

extern "C" {
#include <libavutil/dict.h>
}

using namespace com::xq::zvm::mdlv2;
using namespace com::xq::mediakit::yqn;

namespace {

constexpr int kRangeBytes = 4096;

// One row of the table in main. run turns the flags into the server's scheme, the context's link
// to the manager and the session settings.
struct Mode {
    const char* name;
    bool tls;
    bool pooled;
    bool sessions;
};

// Seconds for `n` requests of kRangeBytes each; negative when one failed.
double run(const Mode& mode, int n) {
    // A new server for each mode makes the accepts and resumed figures count that mode alone.
    yqntest::HttpServer server(
        [](const yqntest::HttpRequest&) {
            yqntest::HttpReply r;
            r.patternSize = 1 << 20;
            return r;
        },
        mode.tls);
    if (!server.ok()) return -1;
    MDLConfigCenter config;
    // mode.sessions sets this value and the session_reuse option below; keep the two in step, or a
    // row no longer measures what its name says.
    config.config(54, MDLValue(mode.sessions ? 1 : 0));
    MDLNetWorkManager manager(&config);
    manager.start_l();
    MDLSessionCacheManager* sessions = manager.sessionCache();
    const std::string url = server.url("/media");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        YQNHttpContext* ctx = createHttpContext();
        // Only pooled modes hand the manager to the context. The context keeps a pointer to it, so
        // the manager has to outlive every request in the loop.
        if (mode.pooled) {
            ctx->socket_info_manager = &manager;
            ctx->multiple_requests = 1;
        }
        if (sessions) {
            ctx->interrupt_cb.session_callback = MDLSessionCacheManager::sessionCallBack;
            ctx->interrupt_cb.session_opaque = sessions;
        }
        // The start cycles through 200 neighbouring ranges: request 201 starts at 4096 again. The
        // highest range ends at 200 * 4096 = 819200, inside the 1 MiB resource.
        const uint64_t from = static_cast<uint64_t>(i % 200) * kRangeBytes;
        ctx->offset = from;
        // One past the last byte wanted: from 4096 gives 8192, and the check below accepts exactly
        // 4096 bytes.
        ctx->end_offset = from + kRangeBytes;
        AVDictionary* options = nullptr;
        // The options are built afresh for each request, plain TCP included, so the modes share
        // the same set-up work.
        av_dict_set(&options, "ca_file", yqntest::TestPki::get().caFile.c_str(), 0);
        av_dict_set(&options, "session_reuse", mode.sessions ? "1" : "0", 0);
        av_dict_set(&options, "max_tls_version", "3", 0);
        int got = 0;
        if (httpParserOpen(ctx, url.c_str(), 0, &options) == 0) {
            unsigned char buf[8192];
            int r;
            while ((r = httpParserRead(ctx, buf, sizeof(buf))) > 0) got += r;
        }
        // Reached whether or not the open succeeded; it frees the entries still left in the
        // dictionary.
        av_dict_free(&options);
        httpParserClose(ctx);
        releaseHttpContext(&ctx);
        // A failed open leaves got at 0 and ends here too. One bad request drops the whole mode,
        // as a time with failures in it could not be compared.
        if (got != kRangeBytes) {
            fprintf(stderr, "%s: request %d read %d bytes\n", mode.name, i, got);
            manager.close_l();
            return -1;
        }
    }
    // Taken before close_l, so shutting the manager down is not timed. Creating and releasing the
    // contexts is.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%-22s %6d requests  %8.3f s  %9.1f req/s  accepts %d  resumed %d\n", mode.name, n, seconds, n / seconds,
           server.accepts(), server.resumptions());
    manager.close_l();
    return seconds;
}

// One request over a fresh connection with the bare TLS library, as a plain
// client would make it (no-delay on, the CA file loaded once): the bytes of
// the body, or -1.
int bareRequest(SSL_CTX* ctx, int port, uint64_t from) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SSL* ssl = SSL_new(ctx);
    // Stays -1 unless a whole body arrives, so each failed step below simply falls through to the
    // shared clean-up.
    int body = -1;
    // The order matters: the socket is connected first, then attached to the TLS object, and only
    // then can the handshake run over it.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && SSL_set_fd(ssl, fd) &&
        SSL_connect(ssl) == 1) {
        char request[256];
        // An HTTP range includes its last byte, hence the minus one: from 4096 asks for
        // bytes=4096-8191.
        const int len = snprintf(request, sizeof(request),
                                 "GET /media HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nRange: bytes=%llu-%llu\r\n"
                                 "Connection: close\r\n\r\n",
                                 port, static_cast<unsigned long long>(from),
                                 static_cast<unsigned long long>(from + kRangeBytes - 1));
        if (SSL_write(ssl, request, len) == len) {
            std::string answer;
            char buf[8192];
            for (int r; (r = SSL_read(ssl, buf, sizeof(buf))) > 0;) {
                answer.append(buf, static_cast<size_t>(r));
                const size_t head = answer.find("\r\n\r\n");
                // The 4 skips the blank line that ends the headers. With it found at 150, an
                // answer of 4250 bytes holds 4250 - 150 - 4 = 4096 body bytes. Stopping there
                // avoids waiting for the server to close the connection.
                if (head != std::string::npos && answer.size() - head - 4 >= static_cast<size_t>(kRangeBytes)) {
                    body = static_cast<int>(answer.size() - head - 4);
                    break;
                }
            }
        }
    }
    // SSL_free does not close a descriptor given through SSL_set_fd, so the socket is closed
    // separately.
    SSL_free(ssl);
    close(fd);
    return body;
}

// Seconds for `n` bare requests; negative when one failed.
double runBare(int n) {
    yqntest::HttpServer server(
        [](const yqntest::HttpRequest&) {
            yqntest::HttpReply r;
            r.patternSize = 1 << 20;
            return r;
        },
        true);
    if (!server.ok()) return -1;
    // One context serves all requests, so the CA file is read once, before the clock starts. No
    // session is set on the connections, so each makes a full handshake, which makes "tls fresh"
    // the mode to compare with.
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_load_verify_locations(ctx, yqntest::TestPki::get().caFile.c_str(), nullptr);
    // Makes the handshake fail unless the server's certificate chains to the test CA, so the
    // baseline pays for that check as well.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        // Uses the same offsets as run. The comparison is exact, so a body longer than the range
        // counts as a failure too.
        if (bareRequest(ctx, server.port(), static_cast<uint64_t>(i % 200) * kRangeBytes) != kRangeBytes) {
            fprintf(stderr, "bare tls: request %d failed\n", i);
            SSL_CTX_free(ctx);
            return -1;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%-22s %6d requests  %8.3f s  %9.1f req/s  accepts %d\n", "tls bare library", n, seconds, n / seconds,
           server.accepts());
    SSL_CTX_free(ctx);
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? atoi(argv[1]) : 1000;
    // atoi gives 0 for text that is not a number, so that ends here as well.
    if (n <= 0) return 2;
    // The test certificates are made (by the openssl command) before any clock starts.
    const yqntest::TestPki& pki = yqntest::TestPki::get();
    if (!pki.ok) {
        fprintf(stderr, "%s\n", pki.error.c_str());
        return 1;
    }
    // The ratios below pick rows by position, so a new or moved row also means changing the size
    // of t, the loop bound and those indices.
    const Mode modes[] = {{"tcp fresh", false, false, false},
                          {"tcp pooled", false, true, false},
                          {"tls fresh", true, false, false},
                          {"tls fresh, resumed", true, false, true},
                          {"tls pooled", true, true, true}};
    double t[5];
    for (int i = 0; i < 5; ++i) {
        t[i] = run(modes[i], n);
        if (t[i] < 0) return 1;
    }
    const double bare = runBare(n);
    if (bare < 0) return 1;
    // Above 1 means pooling is faster: 2.0 s fresh against 0.5 s pooled prints 4.00x. Both TLS
    // figures divide by the same pooled row, t[4].
    printf("ratios (fresh time / pooled time): tcp %.2fx  tls %.2fx  tls resumed %.2fx\n", t[0] / t[1], t[2] / t[4],
           t[3] / t[4]);
    // Both sides made n requests, so the totals divide directly. Here a figure above 1 means the
    // loader is slower than the library.
    printf("a fresh tls request: %.2fx the bare library's time\n", t[2] / bare);
    return 0;
}
