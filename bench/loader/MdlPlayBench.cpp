// First play of a resource through mdl:// (loader, loopback server) against
// FFmpeg's own http reading the same URL to its end, and curl reading it to
// /dev/null; the replay from the cache against cat. A small runner:
//
//   mdl_play_bench [MiB] [runs] [play]   (default 128 MiB, 3 runs; scratch files go to the current directory)
//
// The first play and FFmpeg's http are timed the same way, in this process
// from the open to the last byte (the reference of a first play); curl's
// transfer is timed by curl itself (time_total, without its process
// start-up). The floor of a caching read (the same receive, cache write and
// reader copy in plain code on three threads) is timed in this process too,
// for reference. Each run plays a new resource (a new key) and alternates the
// order of subject and baselines; the medians close the report. "play"
// runs only the first plays (for a profiler).

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
}

#include "bench/loader/TransferBaselines.h"
#include "loader/AVMDLDataLoader.h"
#include "loader/AVMDLDataLoaderConfigure.h"
#include "loader/AVMDLFileUtils.h"
#include "platform/ffext/FFAvio.h"
#include "player/formats/MdlProtocol.h"
#include "tests/support/LoopbackHttpServer.h"

namespace {

using com::xq::zvm::dizozevaver::AVMDLDataLoader;
using zvbench::Clock;

// Reads the whole URL; bytes read, or -1.
long long readAll(AVIOContext* pb) {
    std::vector<unsigned char> buf(1 << 20);
    long long total = 0;
    int n;
    while ((n = avio_read(pb, buf.data(), static_cast<int>(buf.size()))) > 0) total += n;
    avio_close(pb);
    return total;
}

} // namespace

int main(int argc, char** argv) {
    // Figures on the original stdout, nothing else.
    FILE* const out = zvbench::figures();
    const long long mib = argc > 1 ? atoll(argv[1]) : 128;
    const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    const bool playOnly = argc > 3 && std::string(argv[3]) == "play";
    const long long size = mib << 20;
    char dirTemplate[] = "./mdl-bench-XXXXXX";
    if (!mkdtemp(dirTemplate)) return 1;
    char real[4096];
    if (!realpath(dirTemplate, real)) return 1;
    const std::string dir = real;

    std::string body(static_cast<size_t>(size), '\0');
    std::mt19937_64 rng(7);
    for (size_t i = 0; i + 8 <= body.size(); i += 8) {
        const uint64_t v = rng();
        memcpy(&body[i], &v, 8);
    }
    const std::string file = dir + "/source.bin";
    std::ofstream(file, std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));

    zvtest::LoopbackHttpServer server;
    server.setBody("/r.bin", body);
    const std::string direct = server.url("/r.bin");
    const std::string named = "http://localhost:" + std::to_string(server.port()) + "/r.bin";

    com::xq::zvm::dizozevaver::AVMDLDataLoaderConfigure record;
    record.cacheDir = dir + "/cache";
    record.maxCacheSize = 2000000000;
    AVMDLDataLoader* loader = AVMDLDataLoader::shareInstance();
    loader->setConfigure(record);
    loader->start();
    if (zvmp_register_mdl_protocol(loader->getMdlProtocolHandle().first) != 0) return 1;

    auto ffmpegHttp = [&]() {
        AVIOContext* pb = nullptr;
        const auto start = Clock::now();
        const long long n = avio_open(&pb, direct.c_str(), AVIO_FLAG_READ) == 0 ? readAll(pb) : -1;
        return n == size ? zvbench::secondsSince(start) : -1.0;
    };
    auto play = [&](const std::string& key) {
        const std::string url = loader->proxyUrlByKey(key, key, 0, {named}, "", 0);
        AVIOContext* io = nullptr;
        const auto start = Clock::now();
        const long long n =
            zvplatform::ffext::zv_avio_open(&io, url.c_str(), AVIO_FLAG_READ, nullptr, nullptr) == 0 ? readAll(io) : -1;
        return n == size ? zvbench::secondsSince(start) : -1.0;
    };

    auto rate = [size](double s) { return s > 0 ? size / s / 1e6 : 0.0; };
    const std::string floorPath = dir + "/floor.bin";
    auto cachingFloor = [&] {
        const double seconds = zvbench::cachingReadFloorSeconds(direct, floorPath);
        unlink(floorPath.c_str());
        return seconds;
    };
    std::vector<double> firsts, https, curls, floors, httpRatios, curlRatios, floorRatios;
    std::string key;
    bool ok = true;
    for (int run = 0; run < runs; ++run) {
        key = "bench" + std::to_string(run);
        double first = 0, http = 0, curl = 0, floor = 0;
        if (playOnly) {
            first = play(key);
        } else if (run % 2 == 0) {
            http = ffmpegHttp();
            curl = zvbench::curlTransferSeconds(direct);
            floor = cachingFloor();
            first = play(key);
        } else {
            first = play(key);
            floor = cachingFloor();
            curl = zvbench::curlTransferSeconds(direct);
            http = ffmpegHttp();
        }
        ok = ok && first > 0;
        firsts.push_back(first);
        https.push_back(http);
        curls.push_back(curl);
        httpRatios.push_back(zvbench::ratio(http, first));
        curlRatios.push_back(zvbench::ratio(curl, first));
        floors.push_back(floor);
        floorRatios.push_back(zvbench::ratio(http, floor));
        std::fprintf(out, "run %d: mdl first play %8.1f MB/s; ffmpeg http %8.1f MB/s; curl to /dev/null %8.1f MB/s: "
               "%.2fx ffmpeg http, %.2fx curl; caching-read floor %8.1f MB/s (%.2fx ffmpeg http)\n",
               run + 1, rate(first), rate(http), rate(curl), zvbench::ratio(http, first), zvbench::ratio(curl, first),
               rate(floor), zvbench::ratio(http, floor));
    }
    const size_t requests = server.requestCount();
    std::vector<double> replays, cats, catRatios;
    for (int run = 0; run < (playOnly ? 0 : runs); ++run) {
        const double cat = zvbench::commandSeconds("cat '" + file + "' > /dev/null");
        const double replay = play(key);
        ok = ok && replay > 0;
        replays.push_back(replay);
        cats.push_back(cat);
        catRatios.push_back(zvbench::ratio(cat, replay));
    }
    const bool fromCache = server.requestCount() == requests;

    std::fprintf(out, "resource: %lld MiB, medians of %d runs\n", mib, runs);
    std::fprintf(out, "ffmpeg http     %8.1f MB/s\n", rate(zvbench::median(https)));
    std::fprintf(out, "curl            %8.1f MB/s   (to /dev/null, curl's own transfer time)\n", rate(zvbench::median(curls)));
    std::fprintf(out, "mdl first play  %8.1f MB/s   (%.2fx ffmpeg http, %.2fx curl)\n", rate(zvbench::median(firsts)),
           zvbench::median(httpRatios), zvbench::median(curlRatios));
    if (!playOnly) {
        std::fprintf(out, "caching floor   %8.1f MB/s   (%.2fx ffmpeg http: receive, cache write and reader copy in plain code)\n",
               rate(zvbench::median(floors)), zvbench::median(floorRatios));
    }
    std::fprintf(out, "cat             %8.1f MB/s   (whole process)\n", rate(zvbench::median(cats)));
    std::fprintf(out, "mdl replay      %8.1f MB/s   (%.2fx cat)%s\n", rate(zvbench::median(replays)), zvbench::median(catRatios),
           fromCache ? "" : "  [the replay asked the server]");
    com::xq::zvm::dizozevaver::remove_all(dir);
    std::fflush(out);
    _exit(ok ? 0 : 1);
}
