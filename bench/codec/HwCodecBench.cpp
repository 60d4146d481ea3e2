// The hardware codecers against what they stand for, in one run:
// - a 1080p H.264 clip through VtbCodec (frames given back at once) against
//   libavcodec with the same thread setting (slice threads, "auto") plus
//   sws_scale to NV12 into a reused picture;
// - an AAC clip through AtbCodec (16-bit interleaved output) against
//   libavcodec "aac" plus swresample to the same format.
// Clips are made by the ffmpeg command in a private temporary directory.
// Each round runs both sides in alternating order; the reported ratio is
// the bare side's time over the codecer's (above 1: the codecer is faster).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "core/zvm/Light.h"
#include "player/codec/AtbCodec.h"
#include "player/codec/VtbCodec.h"
#include "tests/support/CodecParent.h"
#include "tests/support/PacketFile.h"

namespace {

using com::xq::zvm::AVBuffer;
using com::xq::zvm::Light;
using com::xq::zvm::player::AtbCodec;
using com::xq::zvm::player::VtbCodec;

// Times two codecer and library pairs, one for video and one for audio, through a single shared
// routine, pair(), that takes the two decode functions as pointers. The clips are encoded and read
// into memory on first use, before timing begins. Each decode function opens its decoder, feeds
// all packets, drains, closes and adds its frame count to a running total. Codecer output arrives
// in CountingParent, which counts it and returns it at once. The totals of both sides must agree
// for a result to stand, and the ratios travel as counters to RatioReporter for printing at the
// end.
constexpr int kPlayerH264 = 0;
constexpr int kPlayerAac = 2;

// Empty packets mean the clip could not be made or read; pair() tests this before anything else.
struct Clip {
    std::string path;
    std::unique_ptr<zvtest::PacketFile> file;
    zvtest::PacketList packets;
};

// The clips, made once.
class Clips {
public:
    Clips() {
        char pattern[] = "/tmp/zvhwbench.XXXXXX";
        if (!mkdtemp(pattern)) return;
        mDir = pattern;
        // The two clips fail independently: if one encode goes wrong, the other benchmark can
        // still run.
        make(video, "clip-1080p.mp4",
             "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=3 -c:v libx264 -preset veryfast "
             "-pix_fmt yuv420p -bf 3 -g 30 -f mp4",
             AVMEDIA_TYPE_VIDEO);
        // The bar separates two expressions, giving a stereo clip with 440 Hz in one channel and
        // 660 Hz in the other. The escaped quotes keep the shell from reading the bar as a pipe.
        // At 44100 Hz, 30 s is 1323000 samples per channel.
        make(audio, "clip-aac.m4a",
             "-f lavfi -i \"aevalsrc=0.5*sin(440*2*PI*t)|0.3*sin(660*2*PI*t):s=44100:d=30\" -c:a aac -b:a 128k -f mp4",
             AVMEDIA_TYPE_AUDIO);
    }
    ~Clips() {
        for (Clip* c : {&video, &audio}) {
            c->packets.clear();
            c->file.reset();
            if (!c->path.empty()) std::remove(c->path.c_str());
        }
        // Comes last because rmdir fails while a clip is still in the directory.
        if (!mDir.empty()) rmdir(mDir.c_str());
    }

    Clip video;
    Clip audio;

private:
    void make(Clip& c, const char* name, const std::string& args, AVMediaType type) {
        // Stored before the command runs, so the destructor also deletes what a failed encode left
        // behind.
        c.path = mDir + "/" + name;
        const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " '" + c.path + "'";
        if (std::system(command.c_str()) != 0) return;
        c.file = std::make_unique<zvtest::PacketFile>(c.path, type);
        if (c.file->ok()) c.packets = c.file->readAll(true);
    }

    std::string mDir;
};

// The first call makes both clips, even when a filter selects only one benchmark.
Clips& clips() {
    static Clips c;
    return c;
}

// The decoder module for the video codecer: gives every pushed frame back
// at once and counts it.
class CountingParent : public zvtest::CodecParent {
public:
    // Called with the codecer's output. Buffers of other kinds are given back as well but not
    // counted, so the total holds only audio and video frames.
    int write(AVBuffer* buffer) override {
        if (buffer->bufType() == com::xq::zvm::kBufferVideo || buffer->bufType() == com::xq::zvm::kBufferAudio) {
            // The lock allows buffers to be pushed from one thread while another reads count().
            std::lock_guard<std::mutex> lock(mMutex);
            ++frames;
        }
        buffer->giveBack();
        return 0;
    }
    int64_t count() {
        std::lock_guard<std::mutex> lock(mMutex);
        return frames;
    }

private:
    std::mutex mMutex;
    int64_t frames = 0;
};

// ------------------------------------------------------------ video

bool decodeVtb(Clip& c, int64_t& frames) {
    // Must outlive the codec, which receives its address; being declared first, it is destroyed
    // last.
    CountingParent parent;
    parent.parameter = c.file->parameter(kPlayerH264);
    Light<VtbCodec> codec(new VtbCodec(0));
    codec->addSource(&parent);
    if (codec->open() != 0 || codec->start() != 0) return false;
    for (const auto& p : c.packets) {
        // Any non-zero result ends the decode as failed; there is no retry here, and the caller's
        // total stays unchanged.
        if (codec->write(p.get()) != 0) return false;
    }
    codec->write(nullptr);
    int64_t pulled = 0;
    // Frames may be pushed to the parent or pulled with read(), so both ways are served and
    // counted. The loop ends at the first non-zero result.
    for (AVBuffer* out = nullptr; codec->read(out, 1) == 0;) {
        ++pulled;
        out->giveBack();
    }
    codec->stop();
    codec->close();
    // Read after stop() and close(), so that frames pushed during either call are included.
    frames += parent.count() + pulled;
    return true;
}

bool decodeBareVideo(Clip& c, int64_t& frames, AVFrame* frame) {
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(decoder);
    if (!context) return false;
    avcodec_parameters_to_context(context, c.file->codecpar());
    context->pkt_timebase = AVRational{1, 1000};
    // Slice threads split a single picture and so add no frame delay, unlike frame threads. Both
    // thread fields must be set before avcodec_open2, and a count of 0 lets the library choose.
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = 0;
    if (avcodec_open2(context, decoder, nullptr) < 0) {
        avcodec_free_context(&context);
        return false;
    }
    SwsContext* sws = nullptr;
    // Null at the start so that the av_freep at the end is harmless if no frame ever came out.
    uint8_t* planes[4] = {};
    int strides[4] = {};
    auto receiveAll = [&] {
        int r;
        while ((r = avcodec_receive_frame(context, frame)) == 0) {
            // Built from the first frame, when size and pixel format are known, and kept for the
            // rest. This relies on the clip not changing either of them midway.
            if (!sws) {
                // Source and target sizes are equal, so only the pixel layout changes.
                sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                     frame->width, frame->height, AV_PIX_FMT_NV12, SWS_BICUBIC, nullptr, nullptr,
                                     nullptr);
                // One block holds both planes: for 1920x1080 that is 2073600 bytes of luma and
                // 1036800 of interleaved chroma. Each conversion overwrites the last.
                av_image_alloc(planes, strides, frame->width, frame->height, AV_PIX_FMT_NV12, 64);
            }
            sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
            ++frames;
            av_frame_unref(frame);
        }
        return r;
    };
    // AVERROR(EAGAIN) on sending means that output must be taken first; the packet was not
    // accepted and is sent again.
    for (const auto& p : c.packets) {
        while (avcodec_send_packet(context, p->packet()) == AVERROR(EAGAIN)) receiveAll();
        receiveAll();
    }
    avcodec_send_packet(context, nullptr);
    // Draining is finished only at AVERROR_EOF, after the frames held for reordering have come
    // out.
    while (receiveAll() != AVERROR_EOF) {
    }
    // planes[0] is the start of the single allocation, so freeing it frees the chroma plane too.
    av_freep(&planes[0]);
    sws_freeContext(sws);
    avcodec_free_context(&context);
    return true;
}

// ------------------------------------------------------------ audio

bool decodeAtb(Clip& c, int64_t& frames) {
    CountingParent parent;
    parent.parameter = c.file->parameter(kPlayerAac);
    // Requests the same sample format that decodeBareAudio converts to, so both sides deliver
    // equal output.
    parent.parameter->setIntValue(52, AV_SAMPLE_FMT_S16);
    parent.parameter->setIntValue(74, 1024);
    parent.setInt(171, 4);
    Light<AtbCodec> codec(new AtbCodec(0));
    codec->addSource(&parent);
    if (codec->open() != 0 || codec->start() != 0) return false;
    for (const auto& p : c.packets) {
        if (codec->write(p.get()) != 0) return false;
    }
    codec->write(nullptr);
    codec->stop();
    codec->close();
    // No read() loop here, unlike in decodeVtb: the total is made up of pushed buffers alone.
    frames += parent.count();
    return true;
}

bool decodeBareAudio(Clip& c, int64_t& frames, AVFrame* frame) {
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* context = avcodec_alloc_context3(decoder);
    if (!context) return false;
    avcodec_parameters_to_context(context, c.file->codecpar());
    // Every frame out, the encoder delay included, as the converter gives it.
    context->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    if (avcodec_open2(context, decoder, nullptr) < 0) {
        avcodec_free_context(&context);
        return false;
    }
    SwrContext* swr = nullptr;
    std::vector<uint8_t> out;
    auto receiveAll = [&] {
        int r;
        while ((r = avcodec_receive_frame(context, frame)) == 0) {
            if (!swr) {
                // Layout and rate are the same on both sides, so swresample changes only the
                // sample format, with no mixing or rate conversion.
                swr_alloc_set_opts2(&swr, &frame->ch_layout, AV_SAMPLE_FMT_S16, frame->sample_rate, &frame->ch_layout,
                                    static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
                swr_init(swr);
            }
            // An upper bound for this input, counted in samples per channel.
            const int room = swr_get_out_samples(swr, frame->nb_samples);
            // Two bytes for each 16-bit sample in each channel: room for 1024 stereo samples takes
            // 1024 * 2 * 2 = 4096 bytes. The vector keeps its capacity, so later frames of the
            // same size need no new allocation.
            out.resize(static_cast<size_t>(room) * 2 * static_cast<size_t>(frame->ch_layout.nb_channels));
            // Taken after the resize, which may move the storage. Interleaved output has a single
            // plane, so one pointer is enough.
            uint8_t* target = out.data();
            swr_convert(swr, &target, room, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
            ++frames;
            av_frame_unref(frame);
        }
        return r;
    };
    for (const auto& p : c.packets) {
        while (avcodec_send_packet(context, p->packet()) == AVERROR(EAGAIN)) receiveAll();
        receiveAll();
    }
    avcodec_send_packet(context, nullptr);
    while (receiveAll() != AVERROR_EOF) {
    }
    swr_free(&swr);
    avcodec_free_context(&context);
    return true;
}

// ------------------------------------------------------------ pairs

using Decode = bool (*)(Clip&, int64_t&);
using DecodeBare = bool (*)(Clip&, int64_t&, AVFrame*);

// Frame allocation and the clip check lie outside the loop; opening and closing the decoders lies
// inside and is timed on both sides.
void pair(benchmark::State& state, Clip& c, Decode codecer, DecodeBare bare) {
    if (c.packets.empty()) {
        state.SkipWithError("no clip");
        return;
    }
    using Clock = std::chrono::steady_clock;
    int64_t codecerFrames = 0;
    int64_t bareFrames = 0;
    Clock::duration codecerTime{};
    Clock::duration bareTime{};
    AVFrame* frame = av_frame_alloc();
    int64_t round = 0;
    for (auto _ : state) {
        for (int half = 0; half < 2; ++half) {
            // True in the first half of even rounds and the second half of odd ones: codecer,
            // bare, then bare, codecer. Neither side always gains from running second.
            const bool codecerNow = (half == 0) == (round % 2 == 0);
            const auto begin = Clock::now();
            const bool ok = codecerNow ? codecer(c, codecerFrames) : bare(c, bareFrames, frame);
            (codecerNow ? codecerTime : bareTime) += Clock::now() - begin;
            if (!ok) state.SkipWithError("a decode failed");
        }
        ++round;
    }
    av_frame_free(&frame);
    // Guards the divisions below when no round was completed.
    const double rounds = static_cast<double>(std::max<int64_t>(round, 1));
    const double codecerMs = std::chrono::duration<double, std::milli>(codecerTime).count() / rounds;
    const double bareMs = std::chrono::duration<double, std::milli>(bareTime).count() / rounds;
    state.counters["codecer_ms"] = codecerMs;
    state.counters["bare_ms"] = bareMs;
    // Bare 50 ms against codecer 25 ms gives 2.0.
    state.counters["ratio"] = codecerMs > 0 ? bareMs / codecerMs : 0;
    state.counters["frames"] = static_cast<double>(codecerFrames) / rounds;
    if (codecerFrames != bareFrames) {
        // The error text below has no numbers, so the two totals are printed separately.
        std::fprintf(stderr, "frames: codecer %lld, bare %lld\n", static_cast<long long>(codecerFrames), static_cast<long long>(bareFrames));
        state.SkipWithError("the two decodes gave different frame counts");
    }
}

void BM_VtbCodecAgainstLibavcodecAndSws(benchmark::State& state) {
    // clips() is evaluated as an argument, before pair() enters its timing loop, so making the
    // clips is not measured.
    pair(state, clips().video, &decodeVtb, &decodeBareVideo);
}

void BM_AtbCodecAgainstLibavcodecAndSwr(benchmark::State& state) {
    pair(state, clips().audio, &decodeAtb, &decodeBareAudio);
}

// Wall-clock time is needed here: work done by hardware or other threads would not show in the
// calling thread's CPU time.
BENCHMARK(BM_VtbCodecAgainstLibavcodecAndSws)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(6.0);
BENCHMARK(BM_AtbCodecAgainstLibavcodecAndSwr)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);

// The console report, then the paired ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const auto ratio = run.counters.find("ratio");
            // Keyed by function name, so a later run of the same benchmark replaces the earlier
            // value.
            if (ratio != run.counters.end()) mRatios[run.run_name.function_name] = ratio->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // The map sorts by name, so the audio line comes before the video line although video is
        // registered first.
        for (const auto& r : mRatios) std::printf("%s: %.3fx (goal >= 0.9x)\n", r.first.c_str(), r.second);
    }

private:
    std::map<std::string, double> mRatios;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    // Passing the reporter replaces the default console one; the library calls its ReportRuns as
    // results come in and Finalize at the end.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
