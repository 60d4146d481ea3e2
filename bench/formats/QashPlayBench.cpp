// The qash demuxer against stock mov over http from the same loopback
// server, in one run.
//
//   qash_play_bench [seconds] [service] [trace] [profile=N] [latency=MS] [mdl] [option=value...]
//
// Options go to the qash demuxer; "service" gives it a download service as
// the demuxing stage does (enable_async_download=1 then runs its thread);
// "trace" first prints three opens with the server's view of their
// requests; profile=N only opens the qash input N times (for a profiler);
// latency=MS makes the server answer every request MS ms after it arrived,
// as over a network with that round-trip time (0 by default: loopback);
// "mdl" reads both through the media data loader (loader addresses of the
// same files, served from its cache: QashBenchLadder::throughLoader).
//
// The ladder of QashBenchLadder.h, of `seconds` (60 by default). Each round:
//   - qash: open a "mem://qash" manifest of the ladder that asks for the top
//     rendition, until the first video and the first audio packet, then read
//     every packet;
//   - mov: stock FFmpeg opens the top rendition's http URL, until its first
//     packet, then reads every packet.
// Open figures come from 31 alternating rounds that stop at the first
// packets, packet rates from five alternating full rounds; figures are
// medians, ratios the median of the rounds' ratios. Goals: open ≤ 1.2× the reference, packet rate (video
// packets per second, and bytes per second) ≥ 0.9×.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "bench/formats/QashBenchLadder.h"
#include "platform/ffext/FFAvio.h"
#include "player/formats/QashApi.h"
#include "player/formats/qash/QashFmtContext.h"
#include "tests/support/LooperPlayer.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/qash_ladder/QashLadder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;
constexpr int kOpenRounds = 31;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

struct Result {
    Clock::time_point start;
    Clock::time_point headerRead; // the open returned
    Clock::time_point firstVideo, firstAudio;
    double open = 0;       // s to the first video (and audio) packet
    double read = 0;       // s for all packets after the open
    int64_t videoPackets = 0;
    int64_t bytes = 0;
};

// Demuxer options given on the command line (name=value).
std::vector<std::pair<std::string, std::string>> gOptions;

// With a download service (as the demuxing stage makes one before the open).
bool gService = false;

Result readQash(const std::string& url, bool openOnly = false) {
    using namespace com::xq::zvm;
    Result r;
    const auto start = Clock::now();
    r.start = start;
    AVFormatContext* s = nullptr;
    Light<zvtest::LooperPlayer> player;
    Light<player::QashFmtContext> service;
    if (gService) {
        s = avformat_alloc_context();
        player = Light<zvtest::LooperPlayer>(new zvtest::LooperPlayer());
        service = Light<player::QashFmtContext>(new player::QashFmtContext(s, player.get()));
    }
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "cur_video_bitrate", "3000000", 0);
    av_dict_set(&opts, "cur_audio_bitrate", "128000", 0);
    for (const auto& [name, value] : gOptions) av_dict_set(&opts, name.c_str(), value.c_str(), 0);
    const int ret =
        zvplatform::ffext::zv_avformat_open_input(&s, url.c_str(), com::xq::zvm::ffmpeg::qash_iformat(), &opts);
    av_dict_free(&opts);
    r.headerRead = Clock::now();
    if (ret < 0) {
        fprintf(stderr, "qash open failed: %d\n", ret);
        exit(1);
    }
    AVPacket* pkt = av_packet_alloc();
    bool video = false, audio = true;
    for (unsigned i = 0; i < s->nb_streams; ++i) {
        if (s->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio = false;
    }
    Clock::time_point opened{};
    while (av_read_frame(s, pkt) >= 0) {
        const bool isVideo = s->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        if (isVideo) {
            if (!video) r.firstVideo = Clock::now();
            video = true;
            ++r.videoPackets;
        } else {
            if (r.firstAudio == Clock::time_point{}) r.firstAudio = Clock::now();
            audio = true;
        }
        r.bytes += pkt->size;
        if (video && audio && opened == Clock::time_point{}) opened = Clock::now();
        av_packet_unref(pkt);
        if (openOnly && opened != Clock::time_point{}) break;
    }
    const auto end = Clock::now();
    av_packet_free(&pkt);
    avformat_close_input(&s);
    service = nullptr;
    r.open = seconds(start, opened);
    r.read = seconds(opened, end);
    return r;
}

Result readMov(const std::string& url, bool openOnly = false) {
    Result r;
    const auto start = Clock::now();
    r.start = start;
    AVFormatContext* s = nullptr;
    if (zvbench::openMov(&s, url) < 0) {
        fprintf(stderr, "mov open failed\n");
        exit(1);
    }
    AVPacket* pkt = av_packet_alloc();
    Clock::time_point opened{};
    while (av_read_frame(s, pkt) >= 0) {
        ++r.videoPackets;
        r.bytes += pkt->size;
        if (opened == Clock::time_point{}) opened = Clock::now();
        av_packet_unref(pkt);
        if (openOnly) break;
    }
    const auto end = Clock::now();
    av_packet_free(&pkt);
    avformat_close_input(&s);
    r.open = seconds(start, opened);
    r.read = seconds(opened, end);
    return r;
}

} // namespace

int main(int argc, char** argv) {
    const int duration = argc > 1 ? std::max(4, atoi(argv[1])) : 60;
    bool trace = false;
    int profileRounds = 0;
    int latencyMs = 0;
    bool mdl = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        if (arg == "trace") {
            trace = true;
        } else if (arg.rfind("profile=", 0) == 0) {
            profileRounds = atoi(arg.c_str() + 8);
        } else if (arg.rfind("latency=", 0) == 0) {
            latencyMs = std::max(0, atoi(arg.c_str() + 8));
        } else if (arg == "mdl") {
            mdl = true;
        } else if (arg == "service") {
            gService = true;
        } else if (eq != std::string::npos) {
            gOptions.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
        }
    }
    av_log_set_level(AV_LOG_ERROR);
    zvbench::QashBenchLadder ladder;
    if (!ladder.make(duration)) return 1;
    ladder.server->setLatency(std::chrono::milliseconds(latencyMs));
    if (mdl && !ladder.throughLoader()) {
        fprintf(stderr, "the loader could not serve the ladder\n");
        return 1;
    }
    const std::string& manifest = ladder.manifest;
    const std::string& top = ladder.top;

    std::vector<double> qOpen, mOpen, qRate, mRate, qByteRate, mByteRate, openRatio, rateRatio, byteRatio;
    for (int t = 0; trace && t < 3; ++t) {
        // One open with the server's view of its requests (ms from the start).
        const size_t before = ladder.server->requestCount();
        const Result q = readQash(manifest, true);
        const auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - q.start).count(); };
        const auto requests = ladder.server->requests();
        for (size_t i = before; i < requests.size(); ++i) {
            const auto& h = requests[i].headers;
            const auto range = h.find("range");
            printf("  %7.2f ms  %s %s\n", ms(requests[i].received), requests[i].path.c_str(),
                   range == h.end() ? "" : range->second.c_str());
        }
        printf("  header %.2f ms, first video %.2f ms, first audio %.2f ms\n", ms(q.headerRead), ms(q.firstVideo),
               ms(q.firstAudio));
        const size_t movBefore = ladder.server->requestCount();
        const Result m = readMov(top, true);
        const auto requests2 = ladder.server->requests();
        for (size_t i = movBefore; i < requests2.size(); ++i) {
            const auto range = requests2[i].headers.find("range");
            printf("  mov %7.2f ms  %s %s\n", std::chrono::duration<double, std::milli>(requests2[i].received - m.start).count(),
                   requests2[i].path.c_str(), range == requests2[i].headers.end() ? "" : range->second.c_str());
        }
        printf("  mov first packet %.2f ms\n", m.open * 1e3);
    }
    if (profileRounds > 0) {
        // Opens of the qash demuxer only, for a profiler.
        for (int i = 0; i < profileRounds; ++i) readQash(manifest, true);
        return 0;
    }
    // Opens alone, alternating, for steadier open figures.
    for (int round = 0; round < kOpenRounds; ++round) {
        const Result q = readQash(manifest, true);
        const Result m = readMov(top, true);
        qOpen.push_back(q.open);
        mOpen.push_back(m.open);
        openRatio.push_back(q.open / m.open);
    }
    for (int round = 0; round < kRounds; ++round) {
        const Result q = readQash(manifest);
        const Result m = readMov(top);
        qRate.push_back(q.videoPackets / q.read);
        mRate.push_back(m.videoPackets / m.read);
        qByteRate.push_back(q.bytes / q.read);
        mByteRate.push_back(m.bytes / m.read);
        rateRatio.push_back(qRate.back() / mRate.back());
        byteRatio.push_back(qByteRate.back() / mByteRate.back());
    }
    printf("qash_play_bench: %d s ladder%s, top 3000k video (+128k audio for qash), medians of %d open rounds and %d "
           "read rounds\n",
           duration, mdl ? " through the loader (mdl://, from its cache)" : " over http", kOpenRounds, kRounds);
    printf("open to first packets: qash %.2f ms, mov %.2f ms, ratio %.2f (goal <= 1.2)\n", median(qOpen) * 1e3,
           median(mOpen) * 1e3, median(openRatio));
    printf("video packets/s: qash %.0f, mov %.0f, ratio %.2f (goal >= 0.9)\n", median(qRate), median(mRate),
           median(rateRatio));
    printf("MB/s: qash %.1f, mov %.1f, ratio %.2f\n", median(qByteRate) / 1e6, median(mByteRate) / 1e6,
           median(byteRatio));
    return 0;
}
