// 1080i frames through FFDeinterlanceFilter (each deinterlaced buffer given
// back at once) against a bare buffer -> yadif -> buffersink chain built with
// the same arguments, in one run. Prints frames per second of both and their
// ratio (filter / bare; the goal is 0.9 or more).
#include <cstdint>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVParameter.h"
#include "core/zvm/Light.h"
#include "player/formats/FFDeinterlanceFilter.h"
#include "player/formats/FFFrameBuffer.h"

namespace {

using com::xq::zvm::AVBuffer;
using com::xq::zvm::AVIntPair;
using com::xq::zvm::Light;
using com::xq::zvm::ffmpeg::FFDeinterlanceFilter;
using com::xq::zvm::ffmpeg::FFVideoBuffer;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// With 16 added per picture the stripes shift by 0 to 112, short of the 256 wrap, so all eight
// pictures differ.
constexpr int kFrames = 8;   // distinct source pictures, cycled
constexpr int kPerRun = 120; // frames per timed run
// Keep this odd: main takes element kRuns / 2 of the sorted rates, index 2 of five, as the median.
constexpr int kRuns = 5;

// Builds the pictures once, outside any timing. Both chains only take references to them, so the
// pixels must stay unchanged until main frees them.
std::vector<AVFrame*> makeFrames() {
    std::vector<AVFrame*> frames;
    // A fixed seed gives the same noise in every execution, so results can be compared between
    // builds.
    uint32_t seed = 12345;
    for (int i = 0; i < kFrames; ++i) {
        AVFrame* f = av_frame_alloc();
        f->format = AV_PIX_FMT_YUV420P;
        f->width = kWidth;
        f->height = kHeight;
        if (av_frame_get_buffer(f, 0) < 0) std::abort();
        f->interlaced_frame = 1;
        f->top_field_first = 1;
        for (int p = 0; p < 3; ++p) {
            // 4:2:0 chroma planes have half the size in both directions, here 960x540.
            const int h = p == 0 ? kHeight : kHeight / 2;
            const int w = p == 0 ? kWidth : kWidth / 2;
            for (int y = 0; y < h; ++y) {
                // Rows are stepped by linesize, which may be larger than the width because of
                // alignment padding.
                uint8_t* row = f->data[p] + static_cast<size_t>(y) * f->linesize[p];
                for (int x = 0; x < w; ++x) {
                    // The stripe term is at most 127 and the noise at most 63, so a sample never
                    // exceeds 190 and the cast does not wrap.
                    seed = seed * 1103515245u + 12345u;
                    // Moving stripes plus noise: fields differ, as in motion.
                    row[x] = static_cast<uint8_t>(((x + y * 3 + i * 16) & 0xff) / 2 + ((seed >> 24) & 0x3f));
                }
            }
        }
        frames.push_back(f);
    }
    return frames;
}

// Returns pictures received per second, or -1 if the filter does not open or start. Setup and
// close stay outside the timed span. The caller's pts counter is advanced by one per picture
// written.
double runFilter(const std::vector<AVFrame*>& frames, int64_t* pts) {
    Light<FFDeinterlanceFilter> filter = Light<FFDeinterlanceFilter>::makeNew(nullptr);
    filter->setIntValue(15, kWidth);
    filter->setIntValue(16, kHeight);
    filter->setIntValue(34, 0);
    const AVIntPair timeBase{1, 1000};
    const AVIntPair aspect{0, 0};
    filter->setValue(41, &timeBase, sizeof(timeBase));
    filter->setValue(241, &aspect, sizeof(aspect));
    if (filter->open() != 0 || filter->start() != 0) return -1.0;
    FFVideoBuffer input;
    // This is the frame held inside input, so it is neither allocated nor freed here. It must be
    // blank before each av_frame_ref, hence the unref in every turn.
    AVFrame* held = reinterpret_cast<AVFrame*>(input.getMutData());
    const auto t0 = std::chrono::steady_clock::now();
    int out = 0;
    for (int i = 0; i < kPerRun; ++i) {
        if (av_frame_ref(held, frames[static_cast<size_t>(i % kFrames)]) < 0) break;
        held->pts = (*pts)++;
        input.setRefData(reinterpret_cast<unsigned char*>(held), FFDeinterlanceFilter::kFrameMark);
        filter->write(&input);
        av_frame_unref(held);
        AVBuffer* result = nullptr;
        // Only pictures that really come out are counted, so the rate does not assume one output
        // per input.
        if (filter->read(result, -1) == 0 && result != nullptr) {
            ++out;
            result->giveBack();
        }
    }
    const std::chrono::duration<double> s = std::chrono::steady_clock::now() - t0;
    filter->close();
    return out / s.count();
}

double runBare(const std::vector<AVFrame*>& frames, int64_t* pts) {
    AVFilterGraph* graph = avfilter_graph_alloc();
    // Must be set before the first filter is created, since libavfilter sets up its threading
    // then. One thread keeps yadif's slices from running in parallel.
    graph->nb_threads = 1;
    AVFilterContext* source = nullptr;
    AVFilterContext* yadif = nullptr;
    AVFilterContext* sink = nullptr;
    char args[128];
    std::snprintf(args, sizeof(args), "video_size=%dx%d:pix_fmt=%d:time_base=1/1000", kWidth, kHeight,
                  AV_PIX_FMT_YUV420P);
    avfilter_graph_create_filter(&source, avfilter_get_by_name("buffer"), "in", args, nullptr, graph);
    avfilter_graph_create_filter(&yadif, avfilter_get_by_name("yadif"), "yadif",
                                 "mode=send_frame:parity=auto:deint=all", nullptr, graph);
    avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph);
    const int only = AV_PIX_FMT_YUV420P;
    (void)av_opt_set_bin(sink, "pix_fmts", reinterpret_cast<const uint8_t*>(&only), sizeof(only), AV_OPT_SEARCH_CHILDREN);
    avfilter_link(source, 0, yadif, 0);
    avfilter_link(yadif, 0, sink, 0);
    // Format negotiation happens here, so the sink's pix_fmts list has to be set before this call.
    if (avfilter_graph_config(graph, nullptr) < 0) return -1.0;
    AVFrame* in = av_frame_alloc();
    AVFrame* result = av_frame_alloc();
    const auto t0 = std::chrono::steady_clock::now();
    int out = 0;
    for (int i = 0; i < kPerRun; ++i) {
        if (av_frame_ref(in, frames[static_cast<size_t>(i % kFrames)]) < 0) break;
        in->pts = (*pts)++;
        const int added =
            av_buffersrc_add_frame_flags(source, in, AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH);
        // KEEP_REF leaves this reference with the caller, so it is dropped here, before the error
        // check, on success and failure alike.
        av_frame_unref(in);
        if (added < 0) break;
        // yadif needs the following picture too, so the first push yields nothing and a run of 120
        // gives 119.
        if (av_buffersink_get_frame(sink, result) >= 0) {
            ++out;
            av_frame_unref(result);
        }
    }
    const std::chrono::duration<double> s = std::chrono::steady_clock::now() - t0;
    av_frame_free(&in);
    av_frame_free(&result);
    // Also frees the three filter contexts, which belong to the graph.
    avfilter_graph_free(&graph);
    return out / s.count();
}

} // namespace

int main() {
    std::vector<AVFrame*> frames = makeFrames();
    // Shared by all runs, so timestamps keep rising: 0 to 119 in the first bare run, 120 to 239 in
    // the first filter run.
    int64_t pts = 0;
    std::vector<double> ours;
    std::vector<double> bare;
    for (int run = 0; run < kRuns; ++run) {
        // Alternated, so that both see the same machine load.
        bare.push_back(runBare(frames, &pts));
        ours.push_back(runFilter(frames, &pts));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(bare.begin(), bare.end());
    // A failed run counts as -1 and sorts first, so the median stays positive as long as three of
    // the five runs succeed.
    const double o = ours[kRuns / 2];
    const double b = bare[kRuns / 2];
    std::printf("1080i yadif, median of %d runs of %d frames\n", kRuns, kPerRun);
    std::printf("FFDeinterlanceFilter: %.1f frames/s\n", o);
    std::printf("bare libavfilter chain: %.1f frames/s\n", b);
    std::printf("ratio (filter / bare): %.3f (goal >= 0.9)\n", b > 0 ? o / b : 0.0);
    for (AVFrame*& f : frames) av_frame_free(&f);
    // The exit status tells only whether both medians are positive; missing the 0.9 goal does not
    // change it.
    return o > 0 && b > 0 ? 0 : 1;
}
