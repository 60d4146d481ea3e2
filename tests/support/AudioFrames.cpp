/*
 * Turns audio files and decoded frames into data that tests can compare. decodeAudioFrames() runs
 * a file through libavformat and libavcodec and returns frames owned by FramePtr,
 * appendInterleavedFloats() flattens such a frame into floats, and readFloatFile() loads raw
 * floats to hold against them. Failures are not reported separately: they show as an empty or
 * shorter result.
 */
#include "tests/support/AudioFrames.h"

#include <cstring>
#include <fstream>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
}

namespace zvtest {

std::vector<FramePtr> decodeAudioFrames(const std::string& path) {
    std::vector<FramePtr> frames;
    AVFormatContext* format = nullptr;
    // On failure avformat_open_input() frees the context itself, so there is nothing to clean up
    // yet.
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return frames;
    AVCodecContext* context = nullptr;
    AVPacket* packet = av_packet_alloc();
    // Runs once; each break jumps to the shared cleanup below, which accepts a codec context that
    // is still null.
    do {
        if (avformat_find_stream_info(format, nullptr) < 0) break;
        const int stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (stream < 0) break;
        const AVCodec* codec = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
        if (!codec) break;
        context = avcodec_alloc_context3(codec);
        // Copies the stream's setup data as well, without which decoders such as AAC cannot read
        // raw packets.
        if (!context || avcodec_parameters_to_context(context, format->streams[stream]->codecpar) < 0) break;
        if (avcodec_open2(context, codec, nullptr) < 0) break;
        // Takes frames until the decoder answers with an error code, which includes "needs more
        // input" and "end of stream". Each round needs a new frame because the previous one moved
        // into the vector.
        auto drain = [&]() {
            for (;;) {
                FramePtr frame(av_frame_alloc());
                if (avcodec_receive_frame(context, frame.get()) < 0) return;
                frames.push_back(std::move(frame));
            }
        };
        while (av_read_frame(format, packet) >= 0) {
            // Draining after each packet makes room in the decoder, which may otherwise refuse the
            // next one.
            if (packet->stream_index == stream && avcodec_send_packet(context, packet) >= 0) drain();
            av_packet_unref(packet);
        }
        // A null packet marks the end of input, so the decoder releases the frames it still holds
        // back.
        avcodec_send_packet(context, nullptr);
        drain();
    } while (false);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    avformat_close_input(&format);
    return frames;
}

std::vector<float> readFloatFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Whole floats count: 10 bytes give 2 samples and the last 2 bytes are dropped. A missing file
    // gives no bytes and an empty result.
    std::vector<float> samples(bytes.size() / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

void appendInterleavedFloats(const AVFrame* frame, std::vector<float>& out) {
    const int channels = frame->ch_layout.nb_channels;
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    // Maps planar formats to their packed twins, so one switch handles both layouts.
    const AVSampleFormat packed = av_get_packed_sample_fmt(format);
    for (int i = 0; i < frame->nb_samples; ++i) {
        for (int c = 0; c < channels; ++c) {
            // extended_data also reaches channels beyond the eight pointers that data can hold.
            const uint8_t* plane = frame->extended_data[planar ? c : 0];
            // Planar audio has one plane per channel; packed audio shares plane 0, where sample 3
            // of channel 1 in stereo sits at 3 * 2 + 1 = 7.
            const int index = planar ? i : i * channels + c;
            float value = 0.0f;
            switch (packed) {
            // Unsigned 8-bit audio is centred on 128, so 0 becomes -1.0 and 255 becomes 127/128.
            case AV_SAMPLE_FMT_U8: value = (plane[index] - 128) / 128.0f; break;
            case AV_SAMPLE_FMT_S16: value = reinterpret_cast<const int16_t*>(plane)[index] / 32768.0f; break;
            case AV_SAMPLE_FMT_S32:
                value = static_cast<float>(reinterpret_cast<const int32_t*>(plane)[index] / 2147483648.0);
                break;
            case AV_SAMPLE_FMT_FLT: value = reinterpret_cast<const float*>(plane)[index]; break;
            case AV_SAMPLE_FMT_DBL: value = static_cast<float>(reinterpret_cast<const double*>(plane)[index]); break;
            default: break;
            }
            out.push_back(value);
        }
    }
}

}  // namespace zvtest
