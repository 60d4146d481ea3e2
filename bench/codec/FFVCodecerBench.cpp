// Decoding a 1080p H.264 clip: the software video codecer against a bare
// libavcodec send/receive loop over the same packets and thread setting.
// The clip is made by the ffmpeg command in a private temporary directory.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

#include "core/zvm/Light.h"
#include "player/codec/FFVCodecer.h"
#include "tests/support/CodecParent.h"
#include "tests/support/PacketFile.h"

namespace {

using com::xq::zvm::AVBuffer;
using com::xq::zvm::Light;
using com::xq::zvm::player::FFVCodecer;
using com::xq::zvm::player::kCodecerAgain;
using com::xq::zvm::player::kCodecerEndOfStream;

// Compares decode speed on one clip that is built on first use and whose packets are read into
// memory before any timing starts. Both decode functions follow the same path: open, feed each
// packet while taking out ready frames, signal the end, drain, close, so set-up and teardown count
// in the times. The paired benchmark passes its result through named counters, which RatioReporter
// picks up and prints after the table. A clip that could not be made shows up as an empty packet
// list, and every benchmark checks for that before decoding.
constexpr int kPlayerCodecH264 = 0;
constexpr int kPoolSize = 8;

// The constructor cannot report failure, so it returns early and leaves packets empty. The
// destructor undoes only the steps that were reached.
struct Clip {
    std::string dir;
    std::string path;
    std::unique_ptr<zvtest::PacketFile> file;
    zvtest::PacketList packets;

    Clip() {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/zvcodecbench.XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir = pattern;
        // Set before the command runs, so that a partial file left by a failed encode is removed
        // too.
        path = dir + "/clip-1080p.mp4";
        // 30 frames per second for 3 seconds gives 90 frames. B-frames make the decoder reorder
        // its output, so some frames come out only at the final drain.
        const std::string command =
            "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=3 "
            "-c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 3 -g 30 -f mp4 '" + path + "'";
        if (std::system(command.c_str()) != 0) return;
        file = std::make_unique<zvtest::PacketFile>(path, AVMEDIA_TYPE_VIDEO);
        if (file->ok()) packets = file->readAll(true);
    }
    ~Clip() {
        packets.clear();
        file.reset();
        if (!path.empty()) std::remove(path.c_str());
        // rmdir removes only an empty directory, so the clip has to be deleted first.
        if (!dir.empty()) rmdir(dir.c_str());
    }
};

// The local static is built by the first caller and shared by all benchmarks. They call this ahead
// of their timing loops, so the encode is never measured.
Clip& clip() {
    static Clip c;
    return c;
}

// Counts the calling thread alone; work done by decoder worker threads does not appear here. For
// example, 2 s and 500000000 ns give 2000 + 500 = 2500 ms.
double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Reads every ready frame and gives it back at once.
int drain(FFVCodecer* codec, int64_t& frames) {
    for (;;) {
        AVBuffer* out = nullptr;
        const int result = codec->read(out, 1);
        // The code that ended the loop goes to the caller, which needs it to tell end of stream
        // from a pause.
        if (result != 0) return result;
        ++frames;
        out->giveBack();
    }
}

// One decode of every packet through the codecer, frames given back at
// once; false when the codecer did not open.
// threads: 0 "auto", else that many (configuration key 42872).
bool decodeWithCodecer(Clip& c, int64_t& frames, int threads = 0) {
    // Declared before the codec so that it is destroyed after it: the codec is handed this
    // object's address.
    zvtest::CodecParent parent;
    parent.parameter = c.file->parameter(kPlayerCodecH264);
    parent.setInt(171, kPoolSize);
    parent.setInt(25086, 0);
    parent.config->setIntValue(42872, threads);
    Light<FFVCodecer> codec(new FFVCodecer());
    codec->addSource(&parent);
    if (codec->open() != 0 || codec->start() != 0) return false;
    // A write answered with kCodecerAgain did not take the packet, so frames are drained and the
    // same packet is offered again.
    for (const auto& packet : c.packets) {
        while (codec->write(packet.get()) == kCodecerAgain) drain(codec.get(), frames);
        drain(codec.get(), frames);
    }
    while (codec->write(nullptr) == kCodecerAgain) drain(codec.get(), frames);
    // After the null write, only kCodecerEndOfStream ends this loop; kCodecerAgain just means
    // another try.
    while (drain(codec.get(), frames) != kCodecerEndOfStream) {
    }
    codec->stop();
    codec->close();
    return true;
}

// The same decode as a bare send/receive loop with the codecer's thread
// setting ("auto") and flags.
bool decodeBare(Clip& c, int64_t& frames, AVFrame* frame, int threads = 0) {
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(decoder);
    if (!context) return false;
    // An MP4 file keeps the H.264 parameter sets in its header, not necessarily in the packets, so
    // the decoder needs them from here before it opens.
    avcodec_parameters_to_context(context, c.file->codecpar());
    context->pkt_timebase = AVRational{1, 1000};
    context->thread_count = 0;
    context->flags2 |= AV_CODEC_FLAG2_FAST;
    AVDictionary* options = nullptr;
    // The option is applied inside avcodec_open2 and replaces the thread_count set above, so 1
    // really gives a single thread.
    if (threads > 0) {
        av_dict_set_int(&options, "threads", threads, 0);
    } else {
        av_dict_set(&options, "threads", "auto", 0);
    }
    const int opened = avcodec_open2(context, decoder, &options);
    // avcodec_open2 leaves unused entries in the dictionary, so it is freed on success and failure
    // alike.
    av_dict_free(&options);
    if (opened < 0) {
        avcodec_free_context(&context);
        return false;
    }
    // Returns the code that stopped it: AVERROR(EAGAIN) when more input is needed, AVERROR_EOF
    // once fully drained.
    auto receiveAll = [&] {
        int r;
        while ((r = avcodec_receive_frame(context, frame)) == 0) {
            ++frames;
            av_frame_unref(frame);
        }
        return r;
    };
    for (const auto& packet : c.packets) {
        while (avcodec_send_packet(context, packet->packet()) == AVERROR(EAGAIN)) receiveAll();
        receiveAll();
    }
    // A null packet starts draining, which releases the frames held back for reordering or by
    // frame threads.
    avcodec_send_packet(context, nullptr);
    while (receiveAll() != AVERROR_EOF) {
    }
    avcodec_free_context(&context);
    return true;
}

void BM_FFVCodecer(benchmark::State& state) {
    Clip& c = clip();
    if (c.packets.empty()) {
        state.SkipWithError("no clip");
        return;
    }
    // Summed over all iterations, as SetItemsProcessed expects a total; the rate shown is then
    // frames per second.
    int64_t frames = 0;
    for (auto _ : state) {
        if (!decodeWithCodecer(c, frames)) {
            state.SkipWithError("open failed");
            // SkipWithError does not leave a range-based loop by itself.
            break;
        }
    }
    state.SetItemsProcessed(frames);
}

void BM_BareLibavcodec(benchmark::State& state) {
    Clip& c = clip();
    if (c.packets.empty()) {
        state.SkipWithError("no clip");
        return;
    }
    int64_t frames = 0;
    AVFrame* frame = av_frame_alloc();
    for (auto _ : state) {
        if (!decodeBare(c, frames, frame)) {
            state.SkipWithError("open failed");
            break;
        }
    }
    av_frame_free(&frame);
    state.SetItemsProcessed(frames);
}

// Both decodes in every iteration, in alternating order, so that a load
// that comes and goes on the machine weighs on both alike. Counters: the
// milliseconds of each per decode, and their ratio (the codecer's speed
// relative to the bare loop). Argument: the thread setting (0 "auto"); with
// one thread the decode runs on the calling thread, and its CPU time is
// compared too, which other processes on the machine hardly disturb.
void BM_CodecerAgainstBare(benchmark::State& state) {
    Clip& c = clip();
    if (c.packets.empty()) {
        state.SkipWithError("no clip");
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    using Clock = std::chrono::steady_clock;
    int64_t codecerFrames = 0;
    int64_t bareFrames = 0;
    Clock::duration codecerTime{};
    Clock::duration bareTime{};
    double codecerCpu = 0;
    double bareCpu = 0;
    AVFrame* frame = av_frame_alloc();
    int64_t round = 0;
    for (auto _ : state) {
        for (int half = 0; half < 2; ++half) {
            // Round 0 runs the codecer then the bare loop, round 1 the bare loop then the codecer,
            // round 2 as round 0.
            const bool codecerNow = (half == 0) == (round % 2 == 0);
            const double cpuBegin = threadCpuMs();
            const auto begin = Clock::now();
            const bool ok = codecerNow ? decodeWithCodecer(c, codecerFrames, threads)
                                       : decodeBare(c, bareFrames, frame, threads);
            (codecerNow ? codecerTime : bareTime) += Clock::now() - begin;
            (codecerNow ? codecerCpu : bareCpu) += threadCpuMs() - cpuBegin;
            if (!ok) state.SkipWithError("open failed");
        }
        ++round;
    }
    av_frame_free(&frame);
    // At least 1, so that a run without a finished round does not divide by zero.
    const double rounds = static_cast<double>(std::max<int64_t>(round, 1));
    const double codecerMs = std::chrono::duration<double, std::milli>(codecerTime).count() / rounds;
    const double bareMs = std::chrono::duration<double, std::milli>(bareTime).count() / rounds;
    state.counters["codecer_ms"] = codecerMs;
    state.counters["bare_ms"] = bareMs;
    // Bare 90 ms against codecer 100 ms gives 0.9. Zero stands for no result, and the reporter
    // leaves it out.
    state.counters["ratio"] = codecerMs > 0 ? bareMs / codecerMs : 0;
    if (threads == 1) state.counters["cpu_ratio"] = codecerCpu > 0 ? bareCpu / codecerCpu : 0;
    state.counters["frames"] = static_cast<double>(codecerFrames) / rounds;
    // Unequal counts mean unequal work, which would make the ratio meaningless.
    if (codecerFrames != bareFrames) state.SkipWithError("the two decodes gave different frame counts");
}

BENCHMARK(BM_FFVCodecer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareLibavcodec)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// Real time is used because worker threads do much of the decoding with "auto". Each argument
// becomes a run of its own.
BENCHMARK(BM_CodecerAgainstBare)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(6.0);

// The console report, then the paired ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_name.function_name != "BM_CodecerAgainstBare") continue;
            const auto ratio = run.counters.find("ratio");
            const auto cpu = run.counters.find("cpu_ratio");
            // Only the one-thread run carries cpu_ratio, so its presence tells the two runs apart;
            // that run's wall-clock ratio is not kept.
            if (cpu != run.counters.end()) {
                mCpuRatio = cpu->second.value;
            } else if (ratio != run.counters.end()) {
                mRatio = ratio->second.value;
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // Still 0 when the run was filtered out or failed, and then no line is printed.
        if (mRatio > 0) std::printf("FFVCodecer speed / bare libavcodec speed, threads auto: %.3fx (goal >= 0.9x)\n", mRatio);
        if (mCpuRatio > 0) std::printf("the same on one thread, by CPU time: %.3fx\n", mCpuRatio);
    }

private:
    double mRatio = 0;
    double mCpuRatio = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows from argv, so anything left over is a
    // mistake in the command line.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
