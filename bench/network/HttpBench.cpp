// The HTTP client's body throughput against curl on the same loopback URLs.
//
//   http_bench [MiB] [curl]
//
// A scripted loopback server (tests/support/net) serves MiB (256 by default)
// of pattern bytes over HTTP and HTTPS. Each round opens the URL with
// httpParserOpen and reads the body with httpParserRead, then fetches the
// same URL with curl (to /dev/null, its own transfer time); three rounds
// alternate the two, figures are medians and the ratio the median of the
// rounds' ratios. A ratio above 1 means the client is faster.

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "network/libyqn/libnetwork/YQNHttpParser.h"
#include "network/libyqn/libnetwork/YQNTls.h"
#include "network/libyqn/libutil/YQNLog.h"
#include "tests/support/net/HttpTestServer.h"
#include "tests/support/net/TestPki.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace com::xq::mediakit::yqn;

constexpr int kReadSize = 256 * 1024;
constexpr int kRounds = 3;

// MB/s of one range read of the whole resource.
double readWithClient(const std::string& url, const std::string& caFile, int64_t total) {
    YQNHttpContext* ctx = createHttpContext();
    ctx->seekable = 1;
    ctx->flags = 1;
    AVDictionary* options = nullptr;
    if (!caFile.empty()) av_dict_set(&options, "ca_file", caFile.c_str(), 0);
    const auto start = Clock::now();
    if (httpParserOpen(ctx, url.c_str(), 0, &options) < 0) {
        fprintf(stderr, "open %s failed\n", url.c_str());
        exit(1);
    }
    av_dict_free(&options);
    std::vector<unsigned char> buf(kReadSize);
    int64_t got = 0;
    for (int n; (n = httpParserRead(ctx, buf.data(), kReadSize)) > 0;) got += n;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    httpParserClose(ctx);
    releaseHttpContext(&ctx);
    if (got != total) {
        fprintf(stderr, "%s: read %lld of %lld bytes\n", url.c_str(), static_cast<long long>(got),
                static_cast<long long>(total));
        exit(1);
    }
    return total / seconds / 1e6;
}

// MB/s of curl fetching the URL (its total time, connection included).
double readWithCurl(const std::string& url, const std::string& caFile, int64_t total) {
    std::string command = "curl -s -S -o /dev/null -w '%{size_download} %{time_total}'";
    if (!caFile.empty()) command += " --cacert '" + caFile + "'";
    command += " '" + url + "'";
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        perror("popen");
        exit(1);
    }
    long long size = 0;
    double seconds = 0;
    const int fields = fscanf(p, "%lld %lf", &size, &seconds);
    if (pclose(p) != 0 || fields != 2 || size != total || seconds <= 0) {
        fprintf(stderr, "curl %s failed (%lld bytes)\n", url.c_str(), size);
        exit(1);
    }
    return total / seconds / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void compare(const char* name, const std::string& url, const std::string& caFile, int64_t total, int mib) {
    std::vector<double> ours, theirs, ratio;
    for (int i = 0; i < kRounds; ++i) {
        ours.push_back(readWithClient(url, caFile, total));
        theirs.push_back(readWithCurl(url, caFile, total));
        ratio.push_back(ours.back() / theirs.back());
    }
    printf("%s %d MiB: httpParserRead %.0f MB/s, curl %.0f MB/s, ratio %.2f\n", name, mib, median(ours),
           median(theirs), median(ratio));
}

} // namespace

int main(int argc, char** argv) {
    const int mib = argc > 1 ? atoi(argv[1]) : 256;
    const int64_t total = static_cast<int64_t>(mib) << 20;
    yqn_av_log_set_level(AV_LOG_ERROR);
    const yqntest::TestPki& pki = yqntest::TestPki::get();
    if (!pki.ok) {
        fprintf(stderr, "%s\n", pki.error.c_str());
        return 1;
    }
    init_custom_verify();
    auto script = [total](const yqntest::HttpRequest&) {
        yqntest::HttpReply reply;
        reply.patternSize = total;
        reply.range = yqntest::HttpReply::Range::Ignore;
        return reply;
    };
    yqntest::HttpServer plain(script);
    yqntest::HttpServer secure(script, true);
    if (!plain.ok() || !secure.ok()) return 1;
    compare("HTTP", plain.url("/bench"), std::string(), total, mib);
    compare("HTTPS", secure.url("/bench"), pki.caFile, total, mib);
    return 0;
}
