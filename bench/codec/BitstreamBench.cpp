// The SPS readers against av_parser_parse2 of FFmpeg's H.264 and HEVC
// parsers, on the parameter sets of streams the ffmpeg command makes here
// (1080p and 176x144 H.264, HEVC main and main 10): the same units, the same
// number of rounds, one run. Prints each time and FFmpeg's time over ours.
//
//   bitstream_bench [rounds]      (default 100000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "player/codec/NALParser.h"

using namespace com::xq::zvm::utils;
using Bytes = std::vector<uint8_t>;

namespace {

struct Stream {
    const char* name;
    const char* args;
    bool hevc;
};

const Stream kStreams[] = {
    {"h264-1080p", "-f lavfi -i testsrc2=size=1920x1080 -frames:v 1 -c:v libx264 -pix_fmt yuv420p -f h264", false},
    {"h264-high-small", "-f lavfi -i testsrc2=size=176x144 -frames:v 1 -c:v libx264 -profile:v high -f h264", false},
    {"hevc-main", "-f lavfi -i testsrc2=size=170x98 -frames:v 1 -c:v libx265 -x265-params log-level=error -f hevc",
     true},
    {"hevc-main10",
     "-f lavfi -i testsrc2=size=170x98 -frames:v 1 -c:v libx265 -x265-params log-level=error -pix_fmt yuv420p10le "
     "-f hevc",
     true},
};

// The SPS unit (and, for HEVC, the VPS FFmpeg's parser needs before it) of a
// stream the ffmpeg command writes; empty SPS when it fails.
Bytes makeSps(const Stream& s, const std::string& dir, Bytes* vps) {
    const std::string path = dir + "/" + s.name;
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + std::string(s.args) + " " + path;
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(path, std::ios::binary);
    const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int offset = -1, size = 0;
    findSpsInfo(data.data(), static_cast<int>(data.size()), s.hevc, &offset, &size, true);
    if (offset < 0) return {};
    if (s.hevc) {
        // The stream starts with its VPS: from the first start code to the SPS's.
        const int first = data.size() > 4 && data[2] == 1 ? 3 : 4;
        int end = offset - 4;
        while (end > first && data[end - 1] == 0) --end;
        vps->assign({0, 0, 0, 1});
        vps->insert(vps->end(), data.begin() + first, data.begin() + end);
    }
    return Bytes(data.begin() + offset, data.begin() + offset + size);
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Ours: the parse a caller makes for size, depth and reorder.
double runOurs(const Bytes& sps, bool hevc, long rounds, long* check) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < rounds; ++i) {
        int w = 0, h = 0;
        if (hevc) {
            pexa_vc1_sps_info info{};
            parser_pexa_vc1_sps_info2(sps.data(), static_cast<int>(sps.size()), &info);
            get_encoded_video_pic_size(&info, &w, &h);
        } else {
            get_resolution_from_h264_sps(sps.data(), static_cast<int>(sps.size()), &w, &h);
        }
        *check += w + h;
    }
    return seconds(start);
}

// FFmpeg's parser on the same unit behind a start code, as a complete frame.
// An HEVC parser is given the VPS once, outside the timing.
double runFFmpeg(const Bytes& sps, const Bytes& vps, bool hevc, long rounds, long* check) {
    Bytes unit{0, 0, 0, 1};
    unit.insert(unit.end(), sps.begin(), sps.end());
    const AVCodecID id = hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    const AVCodec* codec = avcodec_find_decoder(id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVCodecParserContext* parser = av_parser_init(id);
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    if (!vps.empty()) {
        uint8_t* out = nullptr;
        int outSize = 0;
        av_parser_parse2(parser, ctx, &out, &outSize, vps.data(), static_cast<int>(vps.size()), AV_NOPTS_VALUE,
                         AV_NOPTS_VALUE, 0);
    }
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < rounds; ++i) {
        uint8_t* out = nullptr;
        int outSize = 0;
        av_parser_parse2(parser, ctx, &out, &outSize, unit.data(), static_cast<int>(unit.size()), AV_NOPTS_VALUE,
                         AV_NOPTS_VALUE, 0);
        *check += outSize;
    }
    const double t = seconds(start);
    *check += parser->width + ctx->width;
    av_parser_close(parser);
    avcodec_free_context(&ctx);
    return t;
}

} // namespace

int main(int argc, char** argv) {
    const long rounds = argc > 1 ? std::atol(argv[1]) : 100000;
    av_log_set_level(AV_LOG_QUIET); // a lone parameter set is "missing a picture" to FFmpeg's parsers
    char dirTemplate[] = "/tmp/bitstream_bench.XXXXXX";
    const char* dir = mkdtemp(dirTemplate);
    if (!dir) return 1;
    std::printf("%-16s %6s %12s %12s %8s\n", "stream", "bytes", "ours ms", "ffmpeg ms", "ratio");
    double oursTotal = 0, theirsTotal = 0;
    long check = 0;
    for (const Stream& s : kStreams) {
        Bytes vps;
        const Bytes sps = makeSps(s, dir, &vps);
        if (sps.empty()) {
            std::printf("%-16s  (no SPS: the ffmpeg command failed)\n", s.name);
            continue;
        }
        const double ours = runOurs(sps, s.hevc, rounds, &check);
        const double theirs = runFFmpeg(sps, vps, s.hevc, rounds, &check);
        oursTotal += ours;
        theirsTotal += theirs;
        std::printf("%-16s %6zu %12.1f %12.1f %7.2fx\n", s.name, sps.size(), ours * 1e3, theirs * 1e3, theirs / ours);
    }
    std::printf("%-16s %6s %12.1f %12.1f %7.2fx   (%ld rounds each; check %ld)\n", "all", "", oursTotal * 1e3,
                theirsTotal * 1e3, oursTotal > 0 ? theirsTotal / oursTotal : 0.0, rounds, check);
    std::system((std::string("rm -rf ") + dir).c_str());
    return 0;
}
