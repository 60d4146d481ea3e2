/*
 * Decodes a file's audio with FFmpeg until one sample is loud enough, and answers the time of that
 * sample. Packets are read one by one, and the decoder is emptied after each; every sample of
 * every channel goes through one magnitude function that brings the formats to a common scale. A
 * failure, a cancel and a file without a loud sample all give the same answer, with found left
 * false.
 */
#include "apps/play/SoundStart.h"

#include <cmath>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
}

namespace zvplay {

namespace {

// The magnitude of one sample of a channel, 1 at full scale.
double magnitude(const AVFrame* frame, int channel, int index) {
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const int channels = frame->ch_layout.nb_channels;
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    const int bytes = av_get_bytes_per_sample(format);
    // Planar formats keep a plane for each channel, packed ones a single plane with the channels
    // in turn: in 16-bit stereo, sample 3 of channel 1 starts at byte (3 * 2 + 1) * 2 = 14.
    const uint8_t* p = planar ? frame->extended_data[channel] + static_cast<size_t>(index) * bytes
                              : frame->extended_data[0] + (static_cast<size_t>(index) * channels + channel) * bytes;
    // Mapping to the packed format lets one case serve both layouts.
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
        return std::fabs((static_cast<int>(*p) - 128) / 128.0);
    case AV_SAMPLE_FMT_S16: {
        int16_t v;
        std::memcpy(&v, p, sizeof(v));
        return std::fabs(v / 32768.0);
    }
    case AV_SAMPLE_FMT_S32: {
        int32_t v;
        std::memcpy(&v, p, sizeof(v));
        return std::fabs(v / 2147483648.0);
    }
    case AV_SAMPLE_FMT_S64: {
        int64_t v;
        std::memcpy(&v, p, sizeof(v));
        return std::fabs(static_cast<double>(v) / 9223372036854775808.0);
    }
    case AV_SAMPLE_FMT_FLT: {
        float v;
        std::memcpy(&v, p, sizeof(v));
        return std::fabs(v);
    }
    case AV_SAMPLE_FMT_DBL: {
        double v;
        std::memcpy(&v, p, sizeof(v));
        return std::fabs(v);
    }
    // An unknown format reads as silence, so it never reaches a threshold above 0.
    default:
        return 0;
    }
}

struct Decoding {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    // Runs on every return of firstSoundOf. The FFmpeg calls accept members that are still null,
    // so an early return needs no clean-up of its own.
    ~Decoding() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }
};

} // namespace

SoundStart firstSoundOf(const std::string& path, float threshold, double maxSeconds, const std::atomic<bool>* cancel) {
    SoundStart start;
    Decoding d;
    if (avformat_open_input(&d.format, path.c_str(), nullptr, nullptr) < 0) return start;
    if (avformat_find_stream_info(d.format, nullptr) < 0) return start;
    const AVCodec* decoder = nullptr;
    const int index = av_find_best_stream(d.format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (index < 0 || decoder == nullptr) return start;
    const AVStream* stream = d.format->streams[index];
    d.codec = avcodec_alloc_context3(decoder);
    d.packet = av_packet_alloc();
    d.frame = av_frame_alloc();
    if (d.codec == nullptr || d.packet == nullptr || d.frame == nullptr) return start;
    if (avcodec_parameters_to_context(d.codec, stream->codecpar) < 0) return start;
    // Gives the decoder the unit of the packets' times, which it needs to adjust them when it
    // drops samples at the start.
    d.codec->pkt_timebase = stream->time_base;
    if (avcodec_open2(d.codec, decoder, nullptr) < 0) return start;
    // The container's start is in microseconds. It is taken off the frame times so that they count
    // from 0.
    const double originMs = d.format->start_time != AV_NOPTS_VALUE ? d.format->start_time / 1000.0 : 0;
    const double baseMs = av_q2d(stream->time_base) * 1000.0;

    double firstMs = NAN; // the first frame's time: the decode ends maxSeconds after it
    double nextMs = NAN;  // where a frame without a time follows on
    bool ended = false;
    // Takes all frames the decoder has ready. True means it needs more input or is drained; false
    // ends the search: a loud sample, the time bound or a decoding error.
    auto take = [&]() {
        for (;;) {
            const int r = avcodec_receive_frame(d.codec, d.frame);
            if (r < 0) return r == AVERROR(EAGAIN) || r == AVERROR_EOF;
            const int rate = d.frame->sample_rate > 0 ? d.frame->sample_rate : d.codec->sample_rate;
            double ms = d.frame->best_effort_timestamp != AV_NOPTS_VALUE
                            ? d.frame->best_effort_timestamp * baseMs - originMs
                            : (std::isnan(nextMs) ? 0 : nextMs);
            if (std::isnan(firstMs)) firstMs = ms;
            for (int i = 0; i < d.frame->nb_samples && rate > 0; ++i) {
                for (int c = 0; c < d.frame->ch_layout.nb_channels; ++c) {
                    if (magnitude(d.frame, c, i) >= threshold) {
                        start.found = true;
                        // In a frame at 2000 ms with 48000 Hz, sample 480 is at 2010 ms.
                        start.ms = ms + i * 1000.0 / rate;
                        av_frame_unref(d.frame);
                        return false;
                    }
                }
            }
            if (rate > 0) ms += d.frame->nb_samples * 1000.0 / rate;
            nextMs = ms;
            av_frame_unref(d.frame);
            // The bound is checked after a whole frame, so the last frame searched may reach past
            // maxSeconds.
            if (ms - firstMs > maxSeconds * 1000.0) return false;
        }
    };
    while (!ended && (cancel == nullptr || !cancel->load())) {
        const int r = av_read_frame(d.format, d.packet);
        if (r < 0) {
            // A null packet makes the decoder give out the frames it still holds; without it,
            // sound at the very end could be missed.
            avcodec_send_packet(d.codec, nullptr);
            take();
            break;
        }
        // take has emptied the decoder before, so there is room for this packet. A packet the
        // decoder refuses is skipped and the search goes on.
        if (d.packet->stream_index == index && avcodec_send_packet(d.codec, d.packet) >= 0) ended = !take();
        av_packet_unref(d.packet);
    }
    return start;
}

} // namespace zvplay
