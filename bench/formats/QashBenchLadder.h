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

#include "player/formats/MemProtocols.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/qash_ladder/QashLadder.h"

namespace zvbench {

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
};

} // namespace zvbench
