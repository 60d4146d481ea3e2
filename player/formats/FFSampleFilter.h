#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "core/utils/AVStack.h"
#include "core/yqbkit/Lock.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVFilter.h"

struct AVFilterContext;
struct AVFilterGraph;
struct AVFrame;

namespace com {
namespace xq {
namespace zvm {
namespace ffmpeg {

// Converts decoded PCM between sample formats, rates and channel layouts and
// changes its tempo (pitch kept) with an FFmpeg filter graph:
//   abuffer -> [atempo] -> [aformat] -> abuffersink
// atempo is there when the speed is above 0 and not 1.0 (one instance, so a
// speed outside atempo's range makes open() fail); aformat unless the input
// already has the output's format, rate and channel count and fewer than 3
// channels.
//
// Keys (setIntValue / getIntValue): the low 16 bits choose the value, bits
// 16-19 the side (0 input, 1 output): 52 sample format (FFmpeg's), 54
// channels, 55 channel layout (a mask; 0: the default layout of the channel
// count), 65 sample rate; getIntValue also answers 53 samples per frame, 59
// the ms the last read waited for a free frame buffer, 156 free frame
// buffers, 174 the pool size. setValue(262, float) sets the speed. Other
// keys go to the module base (and up to the parent given at construction).
//
// Frames: written buffers of type 2 either carry an AVFrame (size
// kFrameMark, FFAudioBuffer), which enters the graph without a copy, or
// plain PCM of the input format, copied into the filter's input frame. The
// source takes its layout, format and rate from the keys at open(); a frame
// that arrives with other ones rebuilds the graph around them, so a stream
// whose layout differs from the announced one (5.1 against 5.1(side)) keeps
// its sound. The serial (key 96) and key 279 ride through the graph in the
// frame's packet position and packet duration.
//
// Converted frames leave in n FFAudioBuffers of the filter's own pool; a
// buffer holds a reference to the filter while it is out, so the filter
// lives until its last buffer came back, and read() waits for a free one.
//
// Threads: write() and read() on one thread (the audio graph's); recycle()
// on any thread; stop() and close() from another thread wake a read()
// waiting for a free buffer. The graph and frames are guarded by a mutex
// that no wait holds.
//
// Ownership: counted by the media core (count 0 at construction).
class FFSampleFilter : public AVFilter, public virtual AVRecycle {
public:
    // The size of a buffer whose data is an AVFrame of audio.
    static constexpr unsigned long kFrameMark = 0x1FFFFFF3;
    static constexpr int kDefaultPoolSize = 8;

    explicit FFSampleFilter(AVSource* parent);
    FFSampleFilter(AVSource* parent, int poolSize);
    ~FFSampleFilter() override;

    int setIntValue(int key, int value) override;
    int getIntValue(int key, int defaultValue) const override;
    int setValue(int key, const void* data, unsigned long size) override;

    // Builds the graph: 0, or a negative FFmpeg error (at most -1).
    int open() override;
    void close() override;
    // Nothing while closed.
    int start() override;
    void stop() override;
    // 0 accepted (also for a buffer that is not audio, which is ignored), -1
    // refused. The buffer stays the caller's.
    int write(AVBuffer* buffer) override;
    // 0 with a converted frame in out, 4 none for now, -1 failure or stopped.
    int read(AVBuffer*& out, int wait) override;
    using AVSource::read;
    // Frame buffers go back on the pool, anything else is deleted.
    int recycle(AVBuffer* buffer) override;

    float speed() const { return mSpeed; }
    // The filters of the built graph from source to sink, by FFmpeg's names
    // ("abuffer,atempo,abuffersink"); empty without a graph.
    std::string chain() const;

private:
    int openFilters();
    void freeFilters();
    int createFilter(AVFilterContext** context, const char* name, const char* args);
    // Copies plain PCM into the input frame; -1 on failure.
    int initFrame(AVBuffer* buffer);
    // Rebuilds the source around a frame whose layout, format or rate differ
    // from the built ones; 0 when nothing changed or the rebuild succeeded.
    int adoptFrameFormat(const AVFrame* frame);
    int32_t* sideField(int key);

    mutable yqbkit::Mutex mGraphLock; // graph, frames, formats
    AVFilterGraph* mGraph = nullptr;
    AVFilterContext* mSource = nullptr;
    AVFilterContext* mSink = nullptr;
    AVFrame* mInFrame = nullptr;
    AVFrame* mOutFrame = nullptr;
    utils::AVStack<AVBuffer*> mPool;
    int32_t mSerial = -1;
    int32_t mValue3 = -1;
    const int32_t mPoolSize;
    int32_t mBytesPerFrame = 0;
    int32_t mPlanar = 0;
    int32_t mBytesPerSample = 0;
    int32_t mWaitTime = 0;
    float mSpeed = 1.0f;
    int64_t mPts = 0;
    int64_t mValue900 = -1;
    int32_t mKeepRef = 0; // parent option 25014, read at open
    int32_t mSampleRate[2] = {0, 0};
    int32_t mChannels[2] = {0, 0};
    int32_t mSampleFormat[2] = {-1, -1};
    int32_t mSamples[2] = {0, 0};
    uint64_t mLayout[2] = {0, 0};
    // The layout the source was built with.
    AVChannelLayout mSourceLayout = {};
};

} // namespace ffmpeg
} // namespace zvm
} // namespace xq
} // namespace com
