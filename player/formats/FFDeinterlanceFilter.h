#pragma once

#include <cstdint>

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

// Deinterlaces decoded pictures with FFmpeg's yadif (one output frame per
// input frame, both fields of every frame, parity from the frame):
//   buffer -> yadif -> buffersink (planar 4:2:0 only)
//
// Keys: setIntValue 15 width, 16 height, 34 pixel format (the player's
// code); setValue 41 time base and 241 pixel aspect, 8 bytes each
// (numerator, denominator). A pixel aspect of 0/0 is left out of the source.
// Other keys go to the module base and up to the parent.
//
// Frames: written buffers of type 1 must carry an AVFrame (size kFrameMark),
// which enters the graph by reference; the buffer stays the caller's. The
// serial (key 96) and key 279 ride through the graph in the frame's packet
// position and packet duration. yadif holds one frame back, so the first
// read after the first write answers 4 (nothing yet).
//
// Deinterlaced frames leave in the 8 FFVideoBuffers of the filter's own pool
// (their AVFrames are swapped, never copied); a buffer holds a reference to
// the filter while it is out, so the filter lives until its last buffer came
// back. read() waits for a free buffer; stop() and close() end that wait.
//
// Threads: write() and read() on one thread (the video outlet's); recycle()
// on any thread; stop() and close() from any thread. The graph and frames
// are guarded by a mutex that no wait holds.
//
// Ownership: counted by the media core (count 0 at construction).
class FFDeinterlanceFilter : public AVFilter, public virtual AVRecycle {
public:
    // The size of a buffer whose data is an AVFrame of video.
    static constexpr unsigned long kFrameMark = 0x1FFFFFF2;
    static constexpr int kPoolSize = 8;

    // The owner id is the module that keeps the filter (the video outlet's).
    explicit FFDeinterlanceFilter(AVSource* parent, int ownerId = -1);
    ~FFDeinterlanceFilter() override;

    int setIntValue(int key, int value) override;
    int getIntValue(int key, int defaultValue) const override;
    // 41 and 241: 8 bytes, else -1.
    int setValue(int key, const void* data, unsigned long size) override;

    // Builds the graph: 0, or a negative error (at most -1).
    int open() override;
    void close() override;
    // Nothing while closed.
    int start() override;
    void stop() override;
    // 0 accepted (also for a buffer that is not video, which is ignored), -1
    // for a buffer without an AVFrame or one FFmpeg refuses.
    int write(AVBuffer* buffer) override;
    // 0 with a deinterlaced frame in out, 4 none for now, -1 failure or
    // stopped while waiting for a free buffer. The wait argument is unused.
    int read(AVBuffer*& out, int wait) override;
    using AVSource::read;
    // Frame buffers go back on the pool, anything else is deleted.
    int recycle(AVBuffer* buffer) override;

    // The source arguments of the built graph (empty before open).
    const char* sourceArguments() const { return mSourceArgs; }

private:
    int buildGraph();
    void freeGraph();

    mutable yqbkit::Mutex mGraphLock; // graph, frames
    AVFilterGraph* mGraph = nullptr;
    AVFilterContext* mSource = nullptr;
    AVFilterContext* mSink = nullptr;
    AVFrame* mInFrame = nullptr;
    AVFrame* mOutFrame = nullptr;
    utils::AVStack<AVBuffer*> mPool;
    int64_t mPts = 0;
    int32_t mValue3 = -1;
    int32_t mValue279 = -1;
    int32_t mFrameBytes = 0;
    const int32_t mPoolSize = kPoolSize;
    int32_t mWidth = 0;
    int32_t mHeight = 0;
    int32_t mPixelFormat = -1;
    int32_t mTimeBase[2] = {0, 0};
    int32_t mPixelAspect[2] = {0, 0};
    char mSourceArgs[256] = {0};
};

} // namespace ffmpeg
} // namespace zvm
} // namespace xq
} // namespace com
