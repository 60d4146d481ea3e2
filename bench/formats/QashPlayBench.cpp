// The qash demuxer against stock mov over http from the same loopback
// server, in one run.
//
//   qash_play_bench [seconds]
//
// The ladder of QashBenchLadder.h, of `seconds` (60 by default). Each round:
//   - qash: open a "mem://qash" manifest of the ladder that asks for the top
//     rendition, until the first video and the first audio packet, then read
//     every packet;
//   - mov: stock FFmpeg opens the top rendition's http URL, until its first
//     packet, then reads every packet.
// Five rounds alternate them; figures are medians, ratios the median of the
// rounds' ratios. Goals: open ≤ 1.2× the reference, packet rate (video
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

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

struct Result {
    double open = 0;       // s to the first video (and audio) packet
    double read = 0;       // s for all packets after the open
    int64_t videoPackets = 0;
    int64_t bytes = 0;
};

Result readQash(const std::string& url) {
    Result r;
    const auto start = Clock::now();
    AVFormatContext* s = nullptr;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "cur_video_bitrate", "3000000", 0);
    av_dict_set(&opts, "cur_audio_bitrate", "128000", 0);
    const int ret =
        zvplatform::ffext::zv_avformat_open_input(&s, url.c_str(), com::xq::zvm::ffmpeg::qash_iformat(), &opts);
    av_dict_free(&opts);
    if (ret < 0) {
        fprintf(stderr, "qash open failed: %d\n", ret);
        exit(1);
    }
    AVPacket* pkt = av_packet_alloc();
    bool video = false, audio = false;
    Clock::time_point opened{};
    while (av_read_frame(s, pkt) >= 0) {
        const bool isVideo = s->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        if (isVideo) {
            video = true;
            ++r.videoPackets;
        } else {
            audio = true;
        }
        r.bytes += pkt->size;
        if (video && audio && opened == Clock::time_point{}) opened = Clock::now();
        av_packet_unref(pkt);
    }
    const auto end = Clock::now();
    av_packet_free(&pkt);
    avformat_close_input(&s);
    r.open = seconds(start, opened);
    r.read = seconds(opened, end);
    return r;
}

Result readMov(const std::string& url) {
    Result r;
    const auto start = Clock::now();
    AVFormatContext* s = nullptr;
    if (avformat_open_input(&s, url.c_str(), av_find_input_format("mov"), nullptr) < 0) {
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
    av_log_set_level(AV_LOG_ERROR);
    zvbench::QashBenchLadder ladder;
    if (!ladder.make(duration)) return 1;
    const std::string& manifest = ladder.manifest;
    const std::string& top = ladder.top;

    std::vector<double> qOpen, mOpen, qRate, mRate, qByteRate, mByteRate, openRatio, rateRatio, byteRatio;
    for (int round = 0; round < kRounds; ++round) {
        const Result q = readQash(manifest);
        const Result m = readMov(top);
        qOpen.push_back(q.open);
        mOpen.push_back(m.open);
        qRate.push_back(q.videoPackets / q.read);
        mRate.push_back(m.videoPackets / m.read);
        qByteRate.push_back(q.bytes / q.read);
        mByteRate.push_back(m.bytes / m.read);
        openRatio.push_back(q.open / m.open);
        rateRatio.push_back(qRate.back() / mRate.back());
        byteRatio.push_back(qByteRate.back() / mByteRate.back());
    }
    printf("qash_play_bench: %d s ladder, top 3000k video (+128k audio for qash), %d rounds, medians\n", duration,
           kRounds);
    printf("open to first packets: qash %.1f ms, mov %.1f ms, ratio %.2f (goal <= 1.2)\n", median(qOpen) * 1e3,
           median(mOpen) * 1e3, median(openRatio));
    printf("video packets/s: qash %.0f, mov %.0f, ratio %.2f (goal >= 0.9)\n", median(qRate), median(mRate),
           median(rateRatio));
    printf("MB/s: qash %.1f, mov %.1f, ratio %.2f\n", median(qByteRate) / 1e6, median(mByteRate) / 1e6,
           median(byteRatio));
    return 0;
}
