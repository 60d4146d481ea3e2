// Seeks in the qash demuxer against stock mov on the top rendition over
// http from the same loopback server, in one run.
//
//   qash_seek_bench [seconds] [seeks] [mdl]
//
// The ladder of QashBenchLadder.h, of `seconds` (60 by default). Each round
// opens both once, then times `seeks` (100 by default) seeks to the same
// random times (fixed seed), each a seek as the demuxing stage makes it
// (avformat_seek_file backward to the time) followed by reading up to the
// first video packet:
//   - qash: a "mem://qash" manifest of the ladder asking for the top
//     rendition (video and audio);
//   - mov: stock FFmpeg on the top rendition's http URL.
// Five rounds alternate them; figures are medians, the ratio the median of
// the rounds' ratios. Goal: qash ≤ 1.2× the reference's time. "mdl" reads
// both through the media data loader (loader addresses of the same files,
// served from its cache: QashBenchLadder::throughLoader).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Seconds for all seeks, each to its first video packet; exits on a failure.
double seekAll(AVFormatContext* s, const std::vector<int64_t>& timesMs, const char* name) {
    AVPacket* pkt = av_packet_alloc();
    const auto start = Clock::now();
    for (const int64_t ms : timesMs) {
        const int64_t us = ms * 1000;
        if (avformat_seek_file(s, -1, us - 1, us, us, AVSEEK_FLAG_BACKWARD) < 0) {
            fprintf(stderr, "%s: seek to %lld ms failed\n", name, static_cast<long long>(ms));
            exit(1);
        }
        for (;;) {
            if (av_read_frame(s, pkt) < 0) {
                fprintf(stderr, "%s: no video packet after the seek to %lld ms\n", name, static_cast<long long>(ms));
                exit(1);
            }
            const bool video = s->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
            const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            av_packet_unref(pkt);
            if (video) {
                if (!key) {
                    fprintf(stderr, "%s: the seek to %lld ms landed on no key frame\n", name, static_cast<long long>(ms));
                    exit(1);
                }
                break;
            }
        }
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    av_packet_free(&pkt);
    return took;
}

double seekQash(const std::string& url, const std::vector<int64_t>& times) {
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
    const double took = seekAll(s, times, "qash");
    avformat_close_input(&s);
    return took;
}

double seekMov(const std::string& url, const std::vector<int64_t>& times) {
    AVFormatContext* s = nullptr;
    if (zvbench::openMov(&s, url) < 0) {
        fprintf(stderr, "mov open failed\n");
        exit(1);
    }
    const double took = seekAll(s, times, "mov");
    avformat_close_input(&s);
    return took;
}

} // namespace

int main(int argc, char** argv) {
    const int duration = argc > 1 ? std::max(4, atoi(argv[1])) : 60;
    const int seeks = argc > 2 ? std::max(1, atoi(argv[2])) : 100;
    av_log_set_level(AV_LOG_ERROR);
    zvbench::QashBenchLadder ladder;
    if (!ladder.make(duration)) return 1;
    const bool mdl = argc > 3 && std::string(argv[3]) == "mdl";
    if (mdl && !ladder.throughLoader()) {
        fprintf(stderr, "the loader could not serve the ladder\n");
        return 1;
    }

    std::mt19937 random(20261217);
    std::uniform_int_distribution<int64_t> at(0, static_cast<int64_t>(duration) * 1000 - 1);
    std::vector<int64_t> times;
    for (int i = 0; i < seeks; ++i) times.push_back(at(random));

    std::vector<double> q, m, ratio;
    for (int round = 0; round < kRounds; ++round) {
        q.push_back(seekQash(ladder.manifest, times));
        m.push_back(seekMov(ladder.top, times));
        ratio.push_back(q.back() / m.back());
    }
    printf("qash_seek_bench: %d s ladder%s, top 3000k video (+128k audio for qash), %d seeks to random times, %d "
           "rounds, medians\n",
           duration, mdl ? " through the loader (mdl://, from its cache)" : " over http", seeks, kRounds);
    printf("seek + first video packet: qash %.2f ms, mov %.2f ms per seek, ratio %.2f (goal <= 1.2)\n",
           median(q) * 1e3 / seeks, median(m) * 1e3 / seeks, median(ratio));
    return 0;
}
