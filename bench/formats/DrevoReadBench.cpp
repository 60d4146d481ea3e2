// Packets per second through drevo against stock "flv" opening the same
// loopback URL.
//
//   drevo_bench [packets]
//
// The live FLV test server serves one rendition (H.264 640x360 at 1500k with
// 1 s GOPs and AAC, made by the ffmpeg command into a temporary folder)
// unpaced, as an endless live stream. Each round opens the URL once through
// a one-entry drevo manifest (with a live ABR table that keeps the bitrate,
// so the switch check runs at every key frame) and once with stock "flv",
// and reads `packets` packets (60000 by default) with av_read_frame; the
// read loop is timed, the opens are not. Seven rounds alternate the two.
// Figures are medians; the ratio (drevo / flv) is the median of the rounds'
// ratios. Goal: at least 0.9.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "player/formats/MemProtocols.h"
#include "player/formats/drevo/Drevo.h"
#include "tests/support/LiveFlvServer.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace ff = com::xq::zvm::ffmpeg;

constexpr int kRounds = 7;

int keep(uint64_t, const AVStream*, const AVPacket*, int current, int*, char**) { return current; }
const ff::DrevoLiveAbrTable kKeep{keep, nullptr, nullptr, nullptr, nullptr, nullptr};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Packets per second of the read loop; exits on a failed open or read.
double readPackets(const std::string& url, const AVInputFormat* format, AVDictionary* opts, int packets) {
    AVFormatContext* ctx = nullptr;
    AVDictionary* copy = nullptr;
    av_dict_copy(&copy, opts, 0);
    int ret = avformat_open_input(&ctx, url.c_str(), format, &copy);
    av_dict_free(&copy);
    if (ret >= 0 && format != ff::drevo_input_format()) ret = avformat_find_stream_info(ctx, nullptr);
    if (ret < 0) {
        fprintf(stderr, "open failed: %d\n", ret);
        exit(1);
    }
    AVPacket* pkt = av_packet_alloc();
    const auto start = Clock::now();
    for (int i = 0; i < packets; ++i) {
        ret = av_read_frame(ctx, pkt);
        if (ret < 0) {
            fprintf(stderr, "read failed after %d packets: %d\n", i, ret);
            exit(1);
        }
        av_packet_unref(pkt);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return packets / seconds;
}

} // namespace

int main(int argc, char** argv) {
    const int packets = argc > 1 ? std::max(100, atoi(argv[1])) : 60000;
    av_log_set_level(AV_LOG_ERROR);
    ff::registerMemProtocols();
    if (ff::registerDrevoFormat() < 0) return 1;

    zvtest::TempDir dir;
    const std::string file = dir.path() + "/live-1500k.flv";
    const std::string make =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25:duration=4 "
        "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=4 -c:v libx264 -preset ultrafast -b:v 1500k "
        "-g 25 -keyint_min 25 -sc_threshold 0 -bf 0 -pix_fmt yuv420p -c:a aac -b:a 64k -f flv '" + file + "'";
    if (system(make.c_str()) != 0) {
        fprintf(stderr, "ffmpeg failed\n");
        return 1;
    }
    zvtest::LiveFlvServer server(0.0);
    if (!server.listening() || !server.addRendition("1500k", file)) {
        fprintf(stderr, "server not ready\n");
        return 1;
    }
    const std::string url = server.url("1500k");
    std::string escaped;
    for (char c : url) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    const std::string manifest = "mem://drevo{\"gopDuration\":1,\"representation\":[{\"bitrate\":1500,\"format\":\"flv\","
                                 "\"url\":\"" + escaped + "\"}]}";

    AVDictionary* flvOpts = nullptr;
    av_dict_set(&flvOpts, "analyzeduration", "300000", 0);
    AVDictionary* drevoOpts = nullptr;
    av_dict_set(&drevoOpts, "abr", std::to_string(reinterpret_cast<uintptr_t>(&kKeep)).c_str(), 0);
    av_dict_set(&drevoOpts, "aptr", "1", 0);
    av_dict_set(&drevoOpts, "avio_opts", std::to_string(reinterpret_cast<uintptr_t>(flvOpts)).c_str(), 0);

    std::vector<double> drevo, flv, ratios;
    for (int round = 0; round < kRounds; ++round) {
        const double d = readPackets(manifest, ff::drevo_input_format(), drevoOpts, packets);
        const double f = readPackets(url, av_find_input_format("flv"), flvOpts, packets);
        drevo.push_back(d);
        flv.push_back(f);
        ratios.push_back(d / f);
        printf("round %d: drevo %.0f packets/s, flv %.0f packets/s, ratio %.3f\n", round + 1, d, f, d / f);
    }
    printf("median over %d rounds of %d packets: drevo %.0f packets/s, flv %.0f packets/s, ratio %.3f (goal >= 0.9)\n",
           kRounds, packets, median(drevo), median(flv), median(ratios));
    av_dict_free(&drevoOpts);
    av_dict_free(&flvOpts);
    return 0;
}
