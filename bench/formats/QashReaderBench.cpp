// A qash rendition read through a representation's byte reader against curl
// on the same loopback URL.
//
//   qash_bench [MiB]
//
// A scripted loopback server serves MiB (200 by default) of pattern bytes
// with byte ranges. Each round reads the whole rendition through the byte
// reader (range mode 1, the download thread opening the next range ahead),
// then fetches the URL with curl in one request (to /dev/null, its own
// transfer time) and with curl in the reader's ranges, one connection each
// and on one kept-alive connection; three rounds alternate them, for ranges
// of 1 MiB (the default) and 8 MiB.
// Figures are medians and the ratio (against curl's one request) the median
// of the rounds' ratios. A ratio above 1 means the reader is faster.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "player/formats/qash/Qash.h"
#include "player/formats/qash/QashFmtContext.h"
#include "tests/support/LooperPlayer.h"
#include "tests/support/net/HttpTestServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace com::xq::zvm;
using namespace com::xq::zvm::player;

constexpr int kReadSize = 256 * 1024;
constexpr int kRounds = 3;

double readWithReader(const std::string& url, int64_t total, int rangeSize) {
    AVFormatContext* s = avformat_alloc_context();
    s->iformat = qash_input_format();
    s->priv_data = av_mallocz(s->iformat->priv_data_size);
    *static_cast<const AVClass**>(s->priv_data) = qash_class();
    av_opt_set_defaults(s->priv_data);
    av_opt_set(s->priv_data, "range_mode", "1", 0);
    av_opt_set(s->priv_data, "enable_async_download", "1", 0);
    av_opt_set_int(s->priv_data, "video_range_size", rangeSize, 0);
    qash_load_config(s);
    auto* c = static_cast<QASHContext*>(s->priv_data);
    std::string manifest = "{\"dynamic_video_list\":[{\"main_url\":\"" + url + "\",\"bitrate\":1}]}";
    if (qash_parse_manifest(s, &manifest[0]) < 0 || c->n_videos != 1) {
        fprintf(stderr, "manifest refused\n");
        exit(1);
    }
    Light<zvtest::LooperPlayer> player(new zvtest::LooperPlayer());
    Light<QashFmtContext> service(new QashFmtContext(s, player.get()));
    if (service->openDownloadThread(0, 0) != 0) {
        fprintf(stderr, "no download thread\n");
        exit(1);
    }
    representation* rep = c->videos[0];
    rep->last_seq_no = rep->n_fragments - 1;
    init_io_context(c, rep);
    std::vector<unsigned char> buf(kReadSize);
    const auto start = Clock::now();
    int64_t got = 0;
    bool same = true;
    for (int n; (n = avio_read(rep->pb, buf.data(), kReadSize)) > 0;) {
        // Spot checks: the first and the last byte of every read.
        same = same && buf[0] == yqntest::HttpServer::patternByte(got) &&
               buf[n - 1] == yqntest::HttpServer::patternByte(got + n - 1);
        got += n;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    service->closeDownloadThread();
    qash_close_input(rep);
    qash_free_representations(c);
    av_opt_free(c);
    av_freep(&s->priv_data);
    s->iformat = nullptr;
    s->opaque = nullptr;
    avformat_free_context(s);
    service = nullptr;
    if (got != total || !same) {
        fprintf(stderr, "reader: read %lld of %lld bytes%s\n", static_cast<long long>(got),
                static_cast<long long>(total), same ? "" : ", wrong bytes");
        exit(1);
    }
    return total / seconds / 1e6;
}

double readWithCurl(const std::string& url, int64_t total) {
    const std::string command = "curl -s -S -o /dev/null -w '%{size_download} %{time_total}' '" + url + "'";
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

// MB/s of curl fetching the URL in the reader's ranges (its summed transfer
// times): a fresh connection for each ("Connection: close"), or one connection
// kept alive across them (curl's default for the ranges of one command).
double readWithCurlRanges(const std::string& url, int64_t total, int64_t rangeSize, bool keepAlive) {
    const std::string each =
        std::string(keepAlive ? "" : " -H 'Connection: close'") + " -w '%{size_download} %{time_total}\\n'";
    std::string command = "curl -s -S" + each;
    for (int64_t at = 0; at < total; at += rangeSize) {
        if (at) command += " --next" + each;
        command += " -o /dev/null -r " + std::to_string(at) + "-" + std::to_string(std::min(total, at + rangeSize) - 1) +
                   " '" + url + "'";
    }
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        perror("popen");
        exit(1);
    }
    long long size = 0, sum = 0;
    double seconds = 0, time = 0;
    while (fscanf(p, "%lld %lf", &size, &seconds) == 2) {
        sum += size;
        time += seconds;
    }
    if (pclose(p) != 0 || sum != total || time <= 0) {
        fprintf(stderr, "curl ranges %s failed (%lld bytes)\n", url.c_str(), sum);
        exit(1);
    }
    return total / time / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int mib = argc > 1 ? atoi(argv[1]) : 200;
    const int64_t total = static_cast<int64_t>(mib) << 20;
    av_log_set_level(AV_LOG_ERROR);
    yqntest::HttpServer server([total](const yqntest::HttpRequest&) {
        yqntest::HttpReply reply;
        reply.patternSize = total;
        reply.range = yqntest::HttpReply::Range::Honour;
        return reply;
    });
    if (!server.ok()) return 1;
    const std::string url = server.url("/rendition.mp4");
    for (int rangeSize : {1 << 20, 8 << 20}) {
        std::vector<double> ours, theirs, ranged, kept, ratio, rangedRatio;
        for (int i = 0; i < kRounds; ++i) {
            ours.push_back(readWithReader(url, total, rangeSize));
            theirs.push_back(readWithCurl(url, total));
            ranged.push_back(readWithCurlRanges(url, total, rangeSize, false));
            kept.push_back(readWithCurlRanges(url, total, rangeSize, true));
            ratio.push_back(ours.back() / theirs.back());
            rangedRatio.push_back(ours.back() / ranged.back());
        }
        printf("qash byte reader %d MiB, range mode 1, %d MiB ranges, download thread: %.0f MB/s; curl (one request) "
               "%.0f MB/s, ratio %.2f; curl in the same ranges, a connection each: %.0f MB/s (ratio %.2f), "
               "one connection kept alive: %.0f MB/s\n",
               mib, rangeSize >> 20, median(ours), median(theirs), median(ratio), median(ranged), median(rangedRatio),
               median(kept));
    }
    return 0;
}
