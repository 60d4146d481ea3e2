#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "core/zvm/AVBuffer.h"
#include "core/zvm/ZVGlobalConfig.h"
#include "player/demux/FFDemuxer.h"

namespace zvtest {

// Chooses the packet pools for the demuxers made while it lives: the chunked
// flavour (ZVGlobalConfig 33 bit 2 for the demuxer, bit 3 for the audio
// stream contexts) or the simple one; restores the setting afterwards.
class PoolFlavour {
public:
    explicit PoolFlavour(bool chunked) {
        auto* global = com::xq::zvm::ZVGlobalConfig::singleton();
        mSaved = global->getIntValue(33, 0);
        global->setIntValue(33, chunked ? (mSaved | 0xc) : (mSaved & ~0xc));
    }
    ~PoolFlavour() { com::xq::zvm::ZVGlobalConfig::singleton()->setIntValue(33, mSaved); }
    PoolFlavour(const PoolFlavour&) = delete;
    PoolFlavour& operator=(const PoolFlavour&) = delete;

private:
    int mSaved = 0;
};

// One packet as the demuxer handed it out (times in ms) or as FFmpeg read it
// (converted by the same rules for comparison).
struct PacketFacts {
    int slot = -1;
    int stream = -1;
    int64_t pts = AV_NOPTS_VALUE;
    int64_t dts = AV_NOPTS_VALUE;
    int64_t duration = 0;
    int64_t pos = -1;
    int size = 0;
    int flags = 0;
    int64_t rawPts = AV_NOPTS_VALUE; // stream units (reference packets only)
};

inline PacketFacts factsOf(const com::xq::zvm::AVBuffer* buffer) {
    PacketFacts f;
    f.slot = buffer->getIntValue(2, -1);
    f.stream = buffer->getIntValue(4, -1);
    f.pts = static_cast<int64_t>(buffer->getInt64Value(67, 0));
    f.dts = static_cast<int64_t>(buffer->getInt64Value(68, 0));
    f.duration = static_cast<int64_t>(buffer->getInt64Value(76, 0));
    f.pos = static_cast<int64_t>(buffer->getInt64Value(77, 0));
    f.size = static_cast<int>(buffer->getSize());
    f.flags = buffer->getIntValue(75, 0);
    return f;
}

// Every packet of the file's video and audio streams by a bare FFmpeg loop,
// times in ms relative to the input's start (audio through its sample rate),
// durations in ms truncated. `streams` limits the streams (empty: all).
inline std::vector<PacketFacts> referencePackets(const std::string& path, const std::vector<int>& streams = {}) {
    std::vector<PacketFacts> packets;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return packets;
    if (avformat_find_stream_info(ctx, nullptr) < 0) {
        avformat_close_input(&ctx);
        return packets;
    }
    const int64_t startMs = ctx->start_time != AV_NOPTS_VALUE ? ctx->start_time / 1000 : 0;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
        const AVStream* st = ctx->streams[pkt->stream_index];
        const AVCodecParameters* par = st->codecpar;
        bool wanted = par->codec_type == AVMEDIA_TYPE_VIDEO || par->codec_type == AVMEDIA_TYPE_AUDIO;
        if (!streams.empty()) {
            wanted = false;
            for (int s : streams) wanted = wanted || s == pkt->stream_index;
        }
        if (wanted && pkt->size > 0) {
            const AVRational tb = st->time_base;
            const auto ms = [&](int64_t t) -> int64_t {
                if (t == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
                if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
                    const int sr = par->sample_rate;
                    return av_rescale(av_rescale_q(t, tb, AVRational{1, sr}), 1000, sr) - startMs;
                }
                return av_rescale(t, static_cast<int64_t>(tb.num) * 1000, tb.den) - startMs;
            };
            PacketFacts f;
            f.slot = par->codec_type == AVMEDIA_TYPE_VIDEO ? 0 : 1;
            f.stream = pkt->stream_index;
            f.pts = ms(f.slot == 0 && pkt->pts == AV_NOPTS_VALUE ? pkt->dts : pkt->pts);
            f.dts = ms(pkt->dts);
            f.duration = static_cast<int64_t>(static_cast<double>(tb.num) / tb.den * static_cast<double>(pkt->duration) * 1000.0);
            f.pos = pkt->pos;
            f.size = pkt->size;
            f.flags = pkt->flags;
            f.rawPts = pkt->pts;
            packets.push_back(f);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return packets;
}

// Reads up to `limit` packets (results 4 and 18 retried up to a bound), each
// given back at once; stops at the first other result, which it returns in
// `last`.
inline std::vector<PacketFacts> readPackets(com::xq::zvm::player::FFDemuxer& demuxer, size_t limit, int& last) {
    std::vector<PacketFacts> packets;
    int again = 0;
    last = 0;
    while (packets.size() < limit && again < 10000) {
        com::xq::zvm::AVBuffer* buffer = nullptr;
        last = demuxer.read(buffer, 0);
        if (buffer) {
            packets.push_back(factsOf(buffer));
            buffer->giveBack();
            continue;
        }
        if (last == com::xq::zvm::player::FFDemuxer::kReadAgain || last == 0) {
            ++again;
            continue;
        }
        break;
    }
    return packets;
}

} // namespace zvtest
