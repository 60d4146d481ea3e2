// Small range requests through the loader's network manager: pooled
// connections against fresh ones, over TCP and TLS (full and resumed
// handshakes), on a loopback HTTP(S) server. A small runner:
//   loader_net_bench [requests]        (default 1000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

struct Mode {
    const char* name;
    bool tls;
    bool pooled;
    bool sessions;
};

// Seconds for `n` requests of kRangeBytes each; negative when one failed.
double run(const Mode& mode, int n) {
    yqntest::HttpServer server(
        [](const yqntest::HttpRequest&) {
            yqntest::HttpReply r;
            r.patternSize = 1 << 20;
            return r;
        },
        mode.tls);
    if (!server.ok()) return -1;
    MDLConfigCenter config;
    config.config(54, MDLValue(mode.sessions ? 1 : 0));
    MDLNetWorkManager manager(&config);
    manager.start_l();
    MDLSessionCacheManager* sessions = manager.sessionCache();
    const std::string url = server.url("/media");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        YQNHttpContext* ctx = createHttpContext();
        if (mode.pooled) {
            ctx->socket_info_manager = &manager;
            ctx->multiple_requests = 1;
        }
        if (sessions) {
            ctx->interrupt_cb.session_callback = MDLSessionCacheManager::sessionCallBack;
            ctx->interrupt_cb.session_opaque = sessions;
        }
        const uint64_t from = static_cast<uint64_t>(i % 200) * kRangeBytes;
        ctx->offset = from;
        ctx->end_offset = from + kRangeBytes;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "ca_file", yqntest::TestPki::get().caFile.c_str(), 0);
        av_dict_set(&options, "session_reuse", mode.sessions ? "1" : "0", 0);
        av_dict_set(&options, "max_tls_version", "3", 0);
        int got = 0;
        if (httpParserOpen(ctx, url.c_str(), 0, &options) == 0) {
            unsigned char buf[8192];
            int r;
            while ((r = httpParserRead(ctx, buf, sizeof(buf))) > 0) got += r;
        }
        av_dict_free(&options);
        httpParserClose(ctx);
        releaseHttpContext(&ctx);
        if (got != kRangeBytes) {
            fprintf(stderr, "%s: request %d read %d bytes\n", mode.name, i, got);
            manager.close_l();
            return -1;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%-22s %6d requests  %8.3f s  %9.1f req/s  accepts %d  resumed %d\n", mode.name, n, seconds, n / seconds,
           server.accepts(), server.resumptions());
    manager.close_l();
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? atoi(argv[1]) : 1000;
    if (n <= 0) return 2;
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
    printf("ratios (fresh time / pooled time): tcp %.2fx  tls %.2fx  tls resumed %.2fx\n", t[0] / t[1], t[2] / t[4],
           t[3] / t[4]);
    return 0;
}
