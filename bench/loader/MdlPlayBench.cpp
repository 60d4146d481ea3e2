// First play of a resource through mdl:// (loader, loopback server) against a
// direct FFmpeg http open and curl, and the replay from the cache against cat.
// A small runner: prints MB/s of each and the ratios of one run.
//
//   mdl_play_bench [MiB]   (default 64; scratch files go to the current directory)

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
}

#include "loader/AVMDLDataLoader.h"
#include "loader/AVMDLDataLoaderConfigure.h"
#include "loader/AVMDLFileUtils.h"
#include "platform/ffext/FFAvio.h"
#include "player/formats/MdlProtocol.h"
#include "tests/support/LoopbackHttpServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using com::xq::zvm::dizozevaver::AVMDLDataLoader;

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Reads the whole URL; bytes read, or -1.
long long readAll(AVIOContext* pb) {
    std::vector<unsigned char> buf(1 << 20);
    long long total = 0;
    int n;
    while ((n = avio_read(pb, buf.data(), static_cast<int>(buf.size()))) > 0) total += n;
    avio_close(pb);
    return total;
}

double timeCommand(const std::string& command) {
    const auto t0 = Clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    return seconds(t0);
}

} // namespace

int main(int argc, char** argv) {
    const long long mib = argc > 1 ? atoll(argv[1]) : 64;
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

    const double curl = timeCommand("curl -s -o /dev/null '" + direct + "'");

    AVIOContext* pb = nullptr;
    auto t0 = Clock::now();
    long long got = avio_open(&pb, direct.c_str(), AVIO_FLAG_READ) == 0 ? readAll(pb) : -1;
    const double http = got == size ? seconds(t0) : -1;

    com::xq::zvm::dizozevaver::AVMDLDataLoaderConfigure record;
    record.cacheDir = dir + "/cache";
    record.maxCacheSize = 2000000000;
    AVMDLDataLoader* loader = AVMDLDataLoader::shareInstance();
    loader->setConfigure(record);
    loader->start();
    if (zvmp_register_mdl_protocol(loader->getMdlProtocolHandle().first) != 0) return 1;

    auto play = [&]() {
        const std::string url = loader->proxyUrlByKey("bench", "bench", 0, {named}, "", 0);
        AVIOContext* io = nullptr;
        const auto start = Clock::now();
        const long long n =
            zvplatform::ffext::zv_avio_open(&io, url.c_str(), AVIO_FLAG_READ, nullptr, nullptr) == 0 ? readAll(io) : -1;
        return n == size ? seconds(start) : -1.0;
    };
    const double first = play();
    const size_t requests = server.requestCount();
    const double replay = play();
    const bool fromCache = server.requestCount() == requests;
    const double cat = timeCommand("cat '" + file + "' > /dev/null");

    auto rate = [size](double s) { return s > 0 ? size / s / 1e6 : 0.0; };
    printf("resource: %lld MiB\n", mib);
    printf("curl            %8.1f MB/s\n", rate(curl));
    printf("ffmpeg http     %8.1f MB/s\n", rate(http));
    printf("mdl first play  %8.1f MB/s   (%.2fx curl, %.2fx ffmpeg http)\n", rate(first),
           curl > 0 && first > 0 ? curl / first : 0.0, http > 0 && first > 0 ? http / first : 0.0);
    printf("cat             %8.1f MB/s\n", rate(cat));
    printf("mdl replay      %8.1f MB/s   (%.2fx cat)%s\n", rate(replay), cat > 0 && replay > 0 ? cat / replay : 0.0,
           fromCache ? "" : "  [the replay asked the server]");
    com::xq::zvm::dizozevaver::remove_all(dir);
    fflush(stdout);
    _exit(first > 0 && replay > 0 ? 0 : 1);
}
