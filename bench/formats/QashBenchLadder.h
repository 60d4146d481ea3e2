#pragma once

// The ladder the qash benchmarks play: ffmpeg makes three H.264 renditions
// (400k, 1200k, 3000k, 640x360, 2 s segments) and one AAC rendition,
// fragmented MP4 with a global sidx, of `seconds`; a loopback server serves
// them. The files are made in a scratch folder under the current directory
// and removed once loaded.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
}

#include "platform/ffext/FFAvio.h"

#include "loader/AVMDLDataLoader.h"
#include "loader/AVMDLDataLoaderConfigure.h"
#include "loader/AVMDLFileUtils.h"
#include "player/formats/FFmpegInit.h"
#include "player/formats/MdlProtocol.h"
#include "player/formats/MemProtocols.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/qash_ladder/QashLadder.h"

namespace zvbench {

// Stock mov on `url`: FFmpeg's own open, or ours for a loader address.
inline int openMov(AVFormatContext** s, const std::string& url) {
    const AVInputFormat* mov = av_find_input_format("mov");
    return url.rfind("mdl://", 0) == 0 ? zvplatform::ffext::zv_avformat_open_input(s, url.c_str(), mov, nullptr)
                                       : avformat_open_input(s, url.c_str(), mov, nullptr);
}

struct QashBenchLadder {
    std::vector<zvtest::qash::Rendition> renditions;
    std::unique_ptr<zvtest::LoopbackHttpServer> server;
    std::string manifest; // "mem://qash" + a manifest of the ladder
    std::string top;      // the top rendition's URL

    // False (with a message) when ffmpeg or the server failed.
    bool make(int seconds) {
        char here[4096];
        if (!getcwd(here, sizeof(here))) return false;
        const std::string dir = std::string(here) + "/qash_bench_ladder." + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        const std::string d = std::to_string(seconds);
        const std::string common = " -g 50 -keyint_min 50 -sc_threshold 0 -an -f mp4 -movflags "
                                   "+frag_keyframe+empty_moov+default_base_moof+global_sidx ";
        const std::vector<std::string> commands = {
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25:duration=" + d +
                " -c:v libx264 -preset veryfast -b:v 400k" + common + dir + "/v400.mp4",
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25:duration=" + d +
                " -c:v libx264 -preset veryfast -b:v 1200k" + common + dir + "/v1200.mp4",
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25:duration=" + d +
                " -c:v libx264 -preset veryfast -b:v 3000k" + common + dir + "/v3000.mp4",
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=" + d +
                " -c:a aac -b:a 128k -f mp4 -frag_duration 2000000 -movflags "
                "+frag_keyframe+empty_moov+default_base_moof+global_sidx " + dir + "/a128.mp4",
        };
        bool ok = true;
        for (const std::string& c : commands) ok = ok && std::system(c.c_str()) == 0;
        int id = 1;
        for (const auto& [name, type, bitrate] : std::vector<std::tuple<std::string, int, int>>{
                 {"v400.mp4", 0, 400000}, {"v1200.mp4", 0, 1200000}, {"v3000.mp4", 0, 3000000}, {"a128.mp4", 1, 128000}}) {
            zvtest::qash::Rendition r = zvtest::qash::renditionFromFile(dir + "/" + name, name, type, bitrate, id++);
            ok = ok && !r.bytes.empty();
            renditions.push_back(r);
            unlink((dir + "/" + name).c_str());
        }
        rmdir(dir.c_str());
        if (!ok) {
            fprintf(stderr, "ffmpeg could not make the ladder\n");
            return false;
        }
        server.reset(new zvtest::LoopbackHttpServer());
        if (!server->listening()) return false;
        for (const auto& r : renditions) server->setBody("/" + r.name, r.bytes, "video/mp4");
        com::xq::zvm::ffmpeg::registerMemProtocols();
        manifest = "mem://qash" + zvtest::qash::manifestFormat1(renditions, [this](const zvtest::qash::Rendition& r) {
                       return server->url("/" + r.name);
                   });
        top = server->url("/v3000.mp4");
        return true;
    }

    // The same through the media data loader (its cache in a scratch folder
    // under the current directory, removed at exit): the manifest names every
    // rendition by its loader address, and `top` is the top rendition's
    // loader address under the same key, so that stock mov reads the very
    // file the loader serves qash. Each file is fetched once, so that both
    // then read from the loader's cache. False when the loader could not be
    // set up.
    bool throughLoader() {
        using com::xq::zvm::dizozevaver::AVMDLDataLoader;
        char here[4096];
        if (!getcwd(here, sizeof(here))) return false;
        loaderDir = std::string(here) + "/qash_bench_loader." + std::to_string(getpid());
        mkdir(loaderDir.c_str(), 0700);
        com::xq::zvm::dizozevaver::AVMDLDataLoaderConfigure record;
        record.cacheDir = loaderDir + "/cache";
        record.maxCacheSize = 2000000000;
        AVMDLDataLoader* loader = AVMDLDataLoader::shareInstance();
        loader->setConfigure(record);
        loader->start();
        if (zvmp_register_mdl_protocol(loader->getMdlProtocolHandle().first) != 0) return false;
        com::xq::zvm::ffmpeg::ff_onload_mdl_info_context(com::xq::zvm::ffmpeg::getMDLInfoCallbackContext());
        // The loader does not serve loopback addresses by number.
        const std::string origin = "http://localhost:" + std::to_string(server->port()) + "/";
        const std::string run = std::to_string(getpid());
        auto address = [&](const zvtest::qash::Rendition& r) {
            const std::string key = "qash-bench-" + r.name + "-" + run;
            return loader->proxyUrlByKey(key, key, 0, {origin + r.name}, "", 0);
        };
        manifest = "mem://qash" + zvtest::qash::manifestFormat1(renditions, address);
        for (const auto& r : renditions) {
            const std::string url = address(r);
            if (r.name == "v3000.mp4") top = url;
            AVIOContext* io = nullptr;
            if (zvplatform::ffext::zv_avio_open(&io, url.c_str(), AVIO_FLAG_READ, nullptr, nullptr) < 0) return false;
            std::vector<unsigned char> buf(1 << 16);
            int64_t got = 0;
            int n;
            while ((n = avio_read(io, buf.data(), static_cast<int>(buf.size()))) > 0) got += n;
            avio_closep(&io);
            if (got != static_cast<int64_t>(r.bytes.size())) return false;
        }
        return top.rfind("mdl://", 0) == 0;
    }

    ~QashBenchLadder() {
        if (!loaderDir.empty()) {
            com::xq::zvm::dizozevaver::AVMDLDataLoader::shareInstance()->stop();
            com::xq::zvm::dizozevaver::remove_all(loaderDir);
        }
    }

    std::string loaderDir;
};

} // namespace zvbench
