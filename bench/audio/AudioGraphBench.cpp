// 60 s of decoded stereo 24 kHz float at speed 1.5: through the audio graph
// (its own thread, buffers given back as soon as they are read) and through
// a bare libavfilter chain with the same filters and arguments, in one run.
// Prints the throughputs and the ratios (graph / bare), medians over rounds
// whose ways ran back to back.
//
//   audio_graph_bench [bare|graph|thread|filter] [rounds]

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include "core/zvm/AVConfig.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVOptionStore.h"
#include "core/zvm/AVParameter.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVStreamPad.h"
#include "core/zvm/AVStreamResponder.h"
#include "core/zvm/AVSupportFormat.h"
#include "core/zvm/AVThread2Factory.h"
#include "core/zvm/Strong.h"
#include "player/audio/AudioGraph.h"
#include "player/formats/FFFrameBuffer.h"
#include "player/formats/FFSampleFilter.h"

namespace {

namespace zvm = com::xq::zvm;
using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;

constexpr int kInRate = 24000;
constexpr int kOutRate = 44100;
constexpr int kSamples = 1024;
constexpr int kSeconds = 60;
constexpr float kSpeed = 1.5f;

using Clock = std::chrono::steady_clock;

// Steps through 24000 * 60 = 1440000 samples in blocks of 1024, which makes 1407 frames. The last
// one starts at 1439744 and is filled completely as well, so the frames hold 1440768 samples per
// channel. The caller owns the frames and frees them.
std::vector<AVFrame*> makeFrames() {
    std::vector<AVFrame*> frames;
    const int total = kInRate * kSeconds;
    for (int start = 0; start < total; start += kSamples) {
        AVFrame* f = av_frame_alloc();
        f->format = AV_SAMPLE_FMT_FLT;
        f->sample_rate = kInRate;
        f->nb_samples = kSamples;
        av_channel_layout_default(&f->ch_layout, 2);
        // Allocates according to the format, sample count and channel layout, so those have to be
        // set before this call.
        av_frame_get_buffer(f, 0);
        auto* data = reinterpret_cast<float*>(f->data[0]);
        for (int i = 0; i < kSamples; ++i) {
            // Counting from start rather than from zero keeps each sine continuous across frame
            // borders.
            const double t = static_cast<double>(start + i) / kInRate;
            // The format is packed, so the channels alternate in one plane: sample i has its left
            // value at 2 * i and its right value at 2 * i + 1.
            data[2 * i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * t));
            data[2 * i + 1] = static_cast<float>(0.4 * std::sin(2 * M_PI * 660.0 * t));
        }
        f->pts = start;
        frames.push_back(f);
    }
    return frames;
}

// The player's option store: the rate and format tables, the configuration.
class Store : public zvm::AVOptionStore {
public:
    Store() : config(RefPtr<zvm::AVConfig>::makeNew()) {
        formats[0] = {AV_SAMPLE_FMT_S16, 2, 1, 0};
        formats[1] = {AV_SAMPLE_FMT_FLT, 4, 1, 0};
    }
    // Hands out the addresses of the member arrays as integers, so they are valid only while this
    // store lives. The readers learn the lengths separately, from the decoder's answers to keys 87
    // and 88.
    long getPtrValue(int key) const override {
        switch (zvm::valueKey(key)) {
        case 85: return reinterpret_cast<long>(rates);
        case 86: return reinterpret_cast<long>(formats);
        default: return 0;
        }
    }
    int getRefDyn(int key, RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        if (zvm::valueKey(key) != 179) return -1;
        out.reset(RefDyn<zvm::AVConfig>(config.get()));
        return 0;
    }
    RefPtr<zvm::AVConfig> config;
    int32_t rates[2] = {kOutRate, 48000};
    zvm::AVSupportFormat formats[2];
};

// The decoder: parameters, then every frame, then the end; the graph's speed
// and the table sizes answered to its queries. Its frame buffers come back
// to its own pool, as a decoder's do.
class Decoder : public zvm::AVSource, public zvm::AVStreamResponder, public virtual zvm::AVRecycle {
public:
    // The frames are kept by reference, so the vector has to outlive the decoder.
    explicit Decoder(const std::vector<AVFrame*>& frames)
        : AVSource(102, 1, 0, nullptr), mFrames(frames),
          mThreads(RefPtr<zvm::AVThread2FactoryImpl>::makeNew(this, false, RefPtr<zvm::AVThread2Pool>())) {
        RefPtr<zvm::AVStreamPad> out = RefPtr<zvm::AVStreamPad>::makeNew<zvm::AVStreamOutputPad>(this, 1, -1);
        addOutputPad(out);
    }
    // mNext selects what is delivered: -1 gives the stream parameters, 0 up to the last index
    // gives a frame, and the index after that gives the end marker. With 1407 frames that is 1409
    // successful calls. Later calls return -1 with out null and do not advance mNext, so the
    // source stays finished.
    int dataRequested(com::xq::yqbkit::Scoped<zvm::AVStreamPad>&, zvm::AVBuffer*& out, int) override {
        // recycle uses the same free list and may run on another thread when the reader gives a
        // buffer back, so both take this mutex.
        std::lock_guard<std::mutex> lock(mMutex);
        out = nullptr;
        if (mNext < 0) {
            auto* p = new zvm::AudioParameter();
            p->setIntValue(52, AV_SAMPLE_FMT_FLT);
            p->setIntValue(53, kSamples);
            p->setIntValue(54, 2);
            p->setIntValue(65, kInRate);
            out = p;
        } else if (mNext < static_cast<int>(mFrames.size())) {
            zvm::AVBuffer* buffer = nullptr;
            if (mFree.empty()) {
                buffer = new zvm::ffmpeg::FFAudioBuffer();
            } else {
                // The buffer returned last is reused first. New ones are made only when none is
                // free, so their number follows how many are in flight at once.
                buffer = mFree.back();
                mFree.pop_back();
            }
            buffer->setRecycle(this);
            // Takes another reference to the frame's samples instead of copying them, so the same
            // source frames can serve every run.
            av_frame_ref(static_cast<zvm::ffmpeg::FFAudioBuffer*>(buffer)->frame(), mFrames[static_cast<size_t>(mNext)]);
            buffer->setRefData(buffer->getMutData(), zvm::ffmpeg::FFSampleFilter::kFrameMark);
            buffer->setIntValue(96, 0);
            out = buffer;
        } else if (mNext == static_cast<int>(mFrames.size())) {
            out = new zvm::AVCtlPack1(zvm::kCtlEndOfInput, 191, 0);
        } else {
            return -1;
        }
        ++mNext;
        return 0;
    }
    int recycle(zvm::AVBuffer* buffer) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mFree.push_back(buffer);
        return 0;
    }
    // The recycler is cleared before each buffer is given back. Otherwise the buffer would come
    // back through recycle, which appends to mFree while this loop is walking it.
    ~Decoder() override {
        for (zvm::AVBuffer* b : mFree) {
            b->setRecycle(nullptr);
            b->giveBack();
        }
    }
    // The 2 for keys 87 and 88 has to match the two entries in each of Store's rates and formats
    // arrays. Change them together.
    int queryIntReceived(const RefPtr<zvm::AVStreamPad>&, int key, int defaultValue) const override {
        switch (zvm::valueKey(key)) {
        case 96: return 0;
        case 87: return 2;
        case 88: return 2;
        default: return defaultValue;
        }
    }
    // The speed travels as the raw bytes of a float, so a request of any size other than
    // sizeof(float) is refused instead of being partly filled.
    int queryValueReceived(const RefPtr<zvm::AVStreamPad>&, int key, void* out, unsigned long size) const override {
        if (zvm::valueKey(key) != 262 || size != sizeof(float)) return -1;
        std::memcpy(out, &kSpeed, sizeof(float));
        return 0;
    }
    int queryRefDynReceived(const RefPtr<zvm::AVStreamPad>&, int key,
                            RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        if (zvm::valueKey(key) != 226) return -1;
        out.reset(RefDyn<zvm::AVThread2Factory>(mThreads.get()));
        return 0;
    }

private:
    const std::vector<AVFrame*>& mFrames;
    RefPtr<zvm::AVThread2FactoryImpl> mThreads;
    std::mutex mMutex;
    std::vector<zvm::AVBuffer*> mFree;
    // Starts one below the first frame index, so that the parameters go out before any audio.
    int mNext = -1;
};

// The outlet's side of a graph that works on its reader's thread.
class Outlet : public zvm::AVSource, public zvm::AVStreamResponder {
public:
    Outlet() : AVSource(203, 1, 0, nullptr) {
        pad = RefPtr<zvm::AVStreamPad>::makeNew<zvm::AVStreamInputPad>(this, 1, -1);
        addInputPad(pad);
    }
    // Public because runGraph pulls from this pad directly when the graph has no thread of its
    // own.
    RefPtr<zvm::AVStreamPad> pad;
};

// Samples out of the graph, and its time. `omit`: no graph thread, the
// reader's pulls do the work (AVConfig 49037 = 2).
double runGraph(const std::vector<AVFrame*>& frames, long long& samples, bool omit) {
    RefPtr<Store> store = RefPtr<Store>::makeNew();
    // Set before the graph is constructed, so the graph finds the choice in place whenever it
    // reads the configuration.
    if (omit) store->config->setIntValue(49037, 2);
    // Locals are destroyed in reverse order. The graph receives plain pointers to the decoder, so
    // the decoder is declared first in order to outlive it.
    zvm::Strong<Decoder> decoder(new Decoder(frames));
    zvm::Strong<zvm::player::AudioGraph> graph(new zvm::player::AudioGraph(
        0, decoder.get(), RefPtr<zvm::AVOptionStore>(store.get()), decoder.get()));
    zvm::Strong<Outlet> outlet(new Outlet());
    if (omit) outlet->linkTargetResponder(graph.get());
    samples = 0;
    // The clock starts after the objects are built, so the time covers opening, starting and
    // reading, but not construction.
    const auto begin = Clock::now();
    graph->open();
    graph->start();
    if (omit) {
        zvm::AVCtlPack0 started(70);
        outlet->pad->sendEvent(&started);
    }
    for (;;) {
        zvm::AVBuffer* buffer = nullptr;
        const int ret = omit ? outlet->pad->pull(buffer, 0) : graph->read(buffer, 10000);
        // An error, a timeout or a missing buffer ends the run early, so a stalled graph shows up
        // as a low sample count instead of a hang.
        if (ret != 0 || !buffer) break;
        // Worked out before giveBack, because the buffer belongs to its pool again afterwards and
        // must not be read.
        const bool end =
            buffer->bufType() == zvm::kBufferControl && buffer->getIntValue(zvm::kCtlKeyCode, -1) == zvm::kCtlEndOfInput;
        if (buffer->bufType() == zvm::kBufferAudio) samples += buffer->getIntValue(53, 0);
        buffer->giveBack();
        if (end) break;
    }
    // Taken before stop and close, so shutting down is not charged to the graph.
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    graph->stop();
    outlet->unlinkAllPads();
    graph->close();
    return seconds;
}

// The graph's sample filter alone, on this thread.
double runFilter(const std::vector<AVFrame*>& frames, long long& samples) {
    samples = 0;
    // Serves only as the filter's parent here. The loop below writes the frames straight into the
    // filter and does not request them from the decoder.
    zvm::Strong<Decoder> parent(new Decoder(frames));
    const auto begin = Clock::now();
    zvm::Strong<zvm::ffmpeg::FFSampleFilter> filter(new zvm::ffmpeg::FFSampleFilter(parent.get(), 8));
    filter->setIntValue(52, AV_SAMPLE_FMT_FLT);
    filter->setIntValue(54, 2);
    filter->setIntValue(65, kInRate);
    // The same keys with 0x10000 added describe the output side: key 65 takes 24000 plain for the
    // input and 44100 with the flag for the output.
    filter->setIntValue(0x10000 | 52, AV_SAMPLE_FMT_FLT);
    filter->setIntValue(0x10000 | 54, 2);
    filter->setIntValue(0x10000 | 65, kOutRate);
    filter->setValue(262, &kSpeed, sizeof(kSpeed));
    if (filter->open() != 0) return -1.0;
    filter->start();
    zvm::ffmpeg::FFAudioBuffer in;
    for (AVFrame* f : frames) {
        av_frame_ref(in.frame(), f);
        in.setRefData(in.getMutData(), zvm::ffmpeg::FFSampleFilter::kFrameMark);
        filter->write(&in);
        // Empties the one reused input frame, since av_frame_ref expects a destination that holds
        // no reference. Without this, the next round of the loop would leak the previous one.
        av_frame_unref(in.frame());
        zvm::AVBuffer* out = nullptr;
        // Takes everything that is ready after each write, since one input frame may yield no
        // buffer, one or several.
        while (filter->read(out, 0) == 0 && out) {
            samples += out->getIntValue(53, 0);
            out->giveBack();
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    filter->stop();
    filter->close();
    return seconds;
}

// Builds abuffer, atempo, aformat and abuffersink in a row. No resampler is named: aformat only
// demands 44100 Hz, and libavfilter inserts the conversion while the graph is configured. Returns
// the elapsed seconds, graph setup included, or -1 if the chain cannot be built.
double runBare(const std::vector<AVFrame*>& frames, long long& samples) {
    samples = 0;
    const auto begin = Clock::now();
    AVFilterGraph* g = avfilter_graph_alloc();
    // Keeps the chain to one thread. It has to be set before the first filter is added.
    g->nb_threads = 1;
    AVFilterContext *src = nullptr, *tempo = nullptr, *format = nullptr, *sink = nullptr;
    char args[256];
    // The layout mask 3 is front left (1) plus front right (2), which is plain stereo.
    std::snprintf(args, sizeof(args), "sample_rate=%d:channel_layout=0x%llx:sample_fmt=%s", kInRate, 3ULL,
                  av_get_sample_fmt_name(AV_SAMPLE_FMT_FLT));
    int ret = avfilter_graph_create_filter(&src, avfilter_get_by_name("abuffer"), "in", args, nullptr, g);
    // Results are collected with OR: successes are 0 and errors negative, so any failure leaves
    // ret nonzero. After several failures the printed number need not be a single valid error
    // code.
    ret |= avfilter_graph_create_filter(&sink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr, g);
    std::snprintf(args, sizeof(args), "tempo=%1.2f", static_cast<double>(kSpeed));
    ret |= avfilter_graph_create_filter(&tempo, avfilter_get_by_name("atempo"), "t", args, nullptr, g);
    std::snprintf(args, sizeof(args), "sample_rates=%d:channel_layouts=0x%llx:sample_fmts=%s", kOutRate, 3ULL,
                  av_get_sample_fmt_name(AV_SAMPLE_FMT_FLT));
    ret |= avfilter_graph_create_filter(&format, avfilter_get_by_name("aformat"), "f", args, nullptr, g);
    ret |= avfilter_link(src, 0, tempo, 0);
    ret |= avfilter_link(tempo, 0, format, 0);
    ret |= avfilter_link(format, 0, sink, 0);
    // Formats are negotiated over the whole chain, so this comes after all the links are made.
    ret |= avfilter_graph_config(g, nullptr);
    if (ret != 0) {
        std::fprintf(stderr, "bare chain failed: %d\n", ret);
        avfilter_graph_free(&g);
        return -1.0;
    }
    AVFrame* out = av_frame_alloc();
    for (AVFrame* f : frames) {
        // KEEP_REF makes the source take its own reference. Without it the call would move the
        // contents out of f, and the later rounds would be fed empty frames.
        if (av_buffersrc_add_frame_flags(src, f, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) break;
        while (av_buffersink_get_frame(sink, out) >= 0) {
            // As a check on the total, 1440768 samples at speed 1.5 become 960512, and going from
            // 24000 to 44100 Hz makes about 1764941, less whatever the filters still hold.
            samples += out->nb_samples;
            av_frame_unref(out);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    av_frame_free(&out);
    avfilter_graph_free(&g);
    return seconds;
}

// Takes its own copy, since sorting would disturb the caller's order. For 21 values it returns
// index 10, the true middle. For an even count such as 4 it returns index 2, the upper of the two
// middle values. An empty list gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    // "bare" or "graph" runs only that side, "thread" only the graph on its
    // own thread (for profiling); a number sets the rounds (21 by default:
    // the graph's hand-off makes single rounds spread widely under load).
    const std::string only = argc > 1 && !std::isdigit(static_cast<unsigned char>(argv[1][0])) ? argv[1] : "";
    // The mode is read from the first argument and the rounds from the last, so "graph 5" sets
    // both, while "5" alone keeps every way running. A count of 0 is raised to 1.
    const int rounds = argc > 1 && std::isdigit(static_cast<unsigned char>(argv[argc - 1][0]))
                           ? std::max(1, std::atoi(argv[argc - 1]))
                           : 21;
    // Built once and shared by all runs, which only add references to the samples.
    std::vector<AVFrame*> frames = makeFrames();
    long long graphSamples = 0, bareSamples = 0, omittedSamples = 0;
    // Each round runs the three ways back to back (the order turning round
    // by round), so that a round's ratios compare runs under the same load;
    // figures are medians over the rounds, after one warm-up round.
    std::vector<double> bare, graph, omitted, graphRatio, omittedRatio;
    // Runs rounds + 1 passes, because pass 0 is the warm-up and is dropped below.
    for (int i = 0; i <= rounds; ++i) {
        double b = 0, g = 0, o = 0;
        for (int k = 0; k < 3; ++k) {
            // Round 1 goes graph, reader's thread, bare; round 2 goes reader's thread, bare,
            // graph; round 3 goes bare, graph, reader's thread. Each way thus takes every position
            // equally often over three rounds.
            switch ((i + k) % 3) {
            case 0:
                if (only.empty() || only == "bare") b = runBare(frames, bareSamples);
                break;
            case 1:
                if (only.empty() || only == "graph" || only == "thread") g = runGraph(frames, graphSamples, false);
                break;
            default:
                if (only.empty() || only == "graph") o = runGraph(frames, omittedSamples, true);
                break;
            }
        }
        if (i == 0) continue;
        // A way that was not selected leaves 0 and a failed bare chain gives -1, so the tests for
        // positive values keep both out of the medians and ratios.
        if (b > 0) bare.push_back(b);
        if (g > 0) graph.push_back(g);
        if (o > 0) omitted.push_back(o);
        // Both ways process the same input, so the throughput ratio is the inverse ratio of the
        // times: 0.10 s bare against 0.125 s for the graph gives 0.8.
        if (b > 0 && g > 0) graphRatio.push_back(b / g);
        if (b > 0 && o > 0) omittedRatio.push_back(b / o);
    }
    // The word "filter" matches none of the cases above, so the rounds do no work in this mode.
    // The best of six runs is kept, which lets the first ones serve as warm-up.
    if (only == "filter") {
        long long n = 0;
        double best = 1e9;
        for (int i = 0; i < 6; ++i) best = std::min(best, runFilter(frames, n));
        std::printf("sample filter alone: %.3f s, %lld samples out\n", best, n);
    }
    const double input = static_cast<double>(kInRate) * kSeconds;
    std::printf("input: %d s stereo %d Hz float, speed %.2f, out %d Hz; %d rounds, medians\n", kSeconds, kInRate,
                static_cast<double>(kSpeed), kOutRate, rounds);
    std::printf("bare libavfilter: %.3f s, %lld samples out, %.0f input samples/s\n", median(bare), bareSamples,
                input / median(bare));
    std::printf("AudioGraph:       %.3f s, %lld samples out, %.0f input samples/s\n", median(graph), graphSamples,
                input / median(graph));
    std::printf("AudioGraph on the reader's thread: %.3f s, %lld samples out, %.0f input samples/s\n",
                median(omitted), omittedSamples, input / median(omitted));
    // This is the median of the per-round ratios, not the ratio of the two medians printed above,
    // so it can differ slightly from what those figures suggest.
    std::printf("throughput ratio (graph / bare): %.3f (goal >= 0.9)\n", median(graphRatio));
    std::printf("throughput ratio (graph on the reader's thread / bare): %.3f\n", median(omittedRatio));
    for (AVFrame* f : frames) av_frame_free(&f);
    return graphSamples > 0 || bareSamples > 0 ? 0 : 1;
}
