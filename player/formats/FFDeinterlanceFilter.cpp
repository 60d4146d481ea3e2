/*
 * Deinterlaces video frames through an FFmpeg graph of buffer source, yadif and buffer sink, and
 * hands them out as planar 4:2:0. The size, pixel format, time base and aspect must be set before
 * open(), which builds the graph from them; later changes wait for the next open(). write() pushes
 * a frame into the graph, and read() pulls a filtered one and swaps it into a pooled buffer, which
 * comes back to the pool through recycle(). mGraphLock guards the graph and its frames, but read()
 * lets go of it while it waits for a pooled buffer, so the other calls are not blocked.
 */
#include "player/formats/FFDeinterlanceFilter.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
}

#include "core/utils/AVLogger.h"
#include "player/formats/FFFrameBuffer.h"
#include "player/formats/FFmpegConvert.h"

namespace com {
namespace xq {
namespace zvm {
namespace ffmpeg {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "FFDeinterlanceFilter.cpp";

#define DF_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

enum : int {
    kKeyStreamType = 2,
    kKeyValue3 = 3,
    kKeyWidth = 15,
    kKeyHeight = 16,
    kKeyPixelFormat = 34,
    kKeyTimeBase = 41,
    kKeyPts = 67,
    kKeyFrameBytes = 74,
    kKeySerial = 96,
    kKeyPixelAspect = 241,
    kKeyValue279 = 279,
};

// The answer of read() when the graph has no frame to give at the moment, as opposed to -1 for a
// failure.
constexpr int kResultAgain = 4;

} // namespace

FFDeinterlanceFilter::FFDeinterlanceFilter(AVSource* parent, int ownerId) : AVFilter(6, 0, ownerId) {
    addSource(parent);
    // push_l refuses beyond maximum + 1: the pool holds at most mPoolSize.
    mPool.setMaximum(mPoolSize - 1);
    mPool.allocCaches(mPoolSize);
    for (int i = 0; i < mPoolSize; ++i) {
        AVBuffer* buffer = new FFVideoBuffer();
        // Keeps the buffer's own frame pointer but sets the size to kFrameMark, the sign by which
        // write() and recycle() know that the data is an AVFrame.
        buffer->setRefData(buffer->getMutData(), kFrameMark);
        mPool.push_l(buffer, true);
    }
    mPool.open();
}

FFDeinterlanceFilter::~FFDeinterlanceFilter() {
    mPool.close();
    yqbkit::ScopedLock lock(mGraphLock);
    freeGraph();
    // The pool's own destruction deletes the buffers left in it.
}

int FFDeinterlanceFilter::setIntValue(int key, int value) {
    switch (valueKey(key)) {
    case kKeyWidth:
        mWidth = value;
        return 0;
    case kKeyHeight:
        mHeight = value;
        return 0;
    case kKeyPixelFormat:
        mPixelFormat = value;
        return 0;
    default:
        return AVFilter::setIntValue(key, value);
    }
}

int FFDeinterlanceFilter::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
    case kKeyWidth:
        return mWidth;
    case kKeyHeight:
        return mHeight;
    case kKeyPixelFormat:
        return mPixelFormat;
    default:
        return AVFilter::getIntValue(key, defaultValue);
    }
}

int FFDeinterlanceFilter::setValue(int key, const void* data, unsigned long size) {
    const int k = valueKey(key);
    if (k != kKeyTimeBase && k != kKeyPixelAspect) return AVFilter::setValue(key, data, size);
    // Exactly two 32-bit integers, numerator first, as the source arguments later print them.
    if (data == nullptr || size != 8) return -1;
    std::memcpy(k == kKeyTimeBase ? mTimeBase : mPixelAspect, data, 8);
    return 0;
}

// ---- building ----

int FFDeinterlanceFilter::open() {
    AVFilter::open();
    yqbkit::ScopedLock lock(mGraphLock);
    const int ret = buildGraph();
    return ret < 0 ? (ret < -1 ? ret : -1) : 0;
}

// The caller holds mGraphLock. Any earlier graph is dropped first, and a failed step frees
// everything again, so mSource and mSink are either both usable or both null.
int FFDeinterlanceFilter::buildGraph() {
    freeGraph();
    mGraph = avfilter_graph_alloc();
    if (mGraph == nullptr) {
        DF_LOG(AV_LOG_LEVEL_ERROR, "Unable to create filter graph.");
        return AVERROR(ENOMEM);
    }
    // With one thread the filtering runs in the calling thread and the graph starts no workers.
    mGraph->nb_threads = 1;

    const int pixFmt = FFmpegConvert::convertZVPixToFF(mPixelFormat, -1);
    // The aspect is passed only when one was set. A 1920x1080 source in format 0 with time base
    // 1/1000 gives "video_size=1920x1080:pix_fmt=0:time_base=1/1000", and an aspect of 4/3 adds
    // ":pixel_aspect=4/3".
    if (mPixelAspect[0] != 0 || mPixelAspect[1] != 0) {
        std::snprintf(mSourceArgs, sizeof(mSourceArgs),
                      "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", mWidth, mHeight, pixFmt,
                      mTimeBase[0], mTimeBase[1], mPixelAspect[0], mPixelAspect[1]);
    } else {
        std::snprintf(mSourceArgs, sizeof(mSourceArgs), "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d", mWidth,
                      mHeight, pixFmt, mTimeBase[0], mTimeBase[1]);
    }

    int ret = 0;
    AVFilterContext* yadif = nullptr;
    do {
        if (avfilter_graph_create_filter(&mSource, avfilter_get_by_name("buffer"), "in", mSourceArgs, nullptr,
                                         mGraph) < 0) {
            DF_LOG(AV_LOG_LEVEL_ERROR, "Could not allocate the buffer filter instance.");
            ret = AVERROR(ENOMEM);
            break;
        }
        // send_frame gives one output frame per input frame, not one per field; parity is taken
        // from the frame, and deint=all also filters frames that are not flagged as interlaced.
        if (avfilter_graph_create_filter(&yadif, avfilter_get_by_name("yadif"), "yadif",
                                         "mode=send_frame:parity=auto:deint=all", nullptr, mGraph) < 0) {
            DF_LOG(AV_LOG_LEVEL_ERROR, "Could not allocate the yadif filter instance.");
            ret = AVERROR(ENOMEM);
            break;
        }
        if (avfilter_graph_create_filter(&mSink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                         mGraph) < 0) {
            DF_LOG(AV_LOG_LEVEL_ERROR, "Could not allocate the buffersink filter instance.");
            ret = AVERROR(ENOMEM);
            break;
        }
        // The sink accepts this one format, so configuring the graph inserts a conversion where
        // the input differs. It has to be set before avfilter_graph_config, which settles the
        // formats.
        const int only = AV_PIX_FMT_YUV420P;
        if ((ret = av_opt_set_bin(mSink, "pix_fmts", reinterpret_cast<const uint8_t*>(&only), sizeof(only),
                                  AV_OPT_SEARCH_CHILDREN)) < 0) {
            break;
        }
        if ((ret = avfilter_link(mSource, 0, yadif, 0)) < 0 || (ret = avfilter_link(yadif, 0, mSink, 0)) < 0) {
            DF_LOG(AV_LOG_LEVEL_ERROR, "Error connecting filters.error:%d", ret);
            break;
        }
        if ((ret = avfilter_graph_config(mGraph, nullptr)) < 0) {
            DF_LOG(AV_LOG_LEVEL_ERROR, "Error configuring the filter graph");
            break;
        }
        mInFrame = av_frame_alloc();
        mOutFrame = av_frame_alloc();
        if (mInFrame == nullptr || mOutFrame == nullptr) {
            DF_LOG(AV_LOG_LEVEL_ERROR, "Error alloc frame");
            ret = AVERROR(ENOMEM);
            break;
        }
        // Makes read() work out the frame size again, as the new graph may have other dimensions.
        mFrameBytes = 0;
    } while (false);
    if (ret < 0) freeGraph();
    return ret;
}

// Needs mGraphLock, except where nothing else can run. The null pointers tell write() and read()
// that there is no graph, and a second call does no harm.
void FFDeinterlanceFilter::freeGraph() {
    avfilter_graph_free(&mGraph); // frees the filters with it
    mSource = nullptr;
    mSink = nullptr;
    av_frame_free(&mInFrame);
    av_frame_free(&mOutFrame);
}

// ---- lifecycle ----

int FFDeinterlanceFilter::start() {
    if (getState() == kClosed) return 0;
    AVFilter::start();
    // Undoes the closing in stop(), so that read() can get buffers again; the graph was kept
    // meanwhile.
    mPool.open();
    return 0;
}

void FFDeinterlanceFilter::stop() {
    if (getState() == kClosed) return;
    AVFilter::stop();
    mPool.close();
    // Wakes a read() that is waiting for a buffer, which then puts its frame back and returns -1.
    mPool.notify(true);
}

void FFDeinterlanceFilter::close() {
    AVFilter::close();
    mPool.close();
    mPool.notify(true);
    yqbkit::ScopedLock lock(mGraphLock);
    // Cannot reach a frame that a waiting read() has taken out; that read() finds mGraph null when
    // it wakes and frees the frame itself.
    freeGraph();
}

// ---- frames ----

int FFDeinterlanceFilter::write(AVBuffer* buffer) {
    // Null and other kinds of buffer are skipped and count as success.
    if (buffer == nullptr || buffer->bufType() != kBufferVideo) return 0;
    mValue3 = buffer->getIntValue(kKeyValue3, -1);
    mPts = static_cast<int64_t>(buffer->getInt64Value(kKeyPts, 0));
    mValue279 = buffer->getIntValue(kKeyValue279, -1);
    if (buffer->getSize() != kFrameMark) return -1;
    AVFrame* frame = reinterpret_cast<AVFrame*>(buffer->getMutData());
    if (frame == nullptr || frame->data[0] == nullptr) return -1;
    // These two values travel inside the frame, because yadif holds frames back and the next one
    // read may belong to an earlier write. read() takes them from the filtered frame again.
    frame->pkt_pos = buffer->getIntValue(kKeySerial, 0);
    frame->pkt_duration = mValue279;

    yqbkit::ScopedLock lock(mGraphLock);
    if (mSource == nullptr) return -1;
    // KEEP_REF leaves the caller's frame intact by taking a new reference, and PUSH runs the graph
    // at once.
    if (av_buffersrc_add_frame_flags(mSource, frame, AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH) < 0) {
        return -1;
    }
    return 0;
}

int FFDeinterlanceFilter::read(AVBuffer*& out, int) {
    out = nullptr;
    AVFrame* filled = nullptr;
    {
        yqbkit::ScopedLock lock(mGraphLock);
        if (mSink == nullptr || mOutFrame == nullptr) return -1;
        const int ret = av_buffersink_get_frame(mSink, mOutFrame);
        if (ret == AVERROR_EOF || ret == AVERROR(EAGAIN)) return kResultAgain;
        if (ret < 0) return -1;
        if (mFrameBytes == 0) {
            uint8_t* planes[4] = {nullptr};
            // With a null base pointer this only adds up the plane sizes. Line sizes of 1920, 960
            // and 960 at height 1080 give 2073600 + 518400 + 518400 = 3110400 bytes. Done once per
            // graph.
            const int bytes = av_image_fill_pointers(planes, static_cast<AVPixelFormat>(mOutFrame->format),
                                                     mOutFrame->height, nullptr, mOutFrame->linesize);
            mFrameBytes = bytes > 0 ? bytes : 0;
        }
        // The filled frame is this read's while it waits for a buffer.
        filled = mOutFrame;
        // Until the swap below, another read() finds no frame here and returns -1.
        mOutFrame = nullptr;
    }

    // Waits without mGraphLock, so write() and close() can go on meanwhile. The graph may
    // therefore be gone or rebuilt afterwards, and everything is tested again under the lock.
    AVBuffer* buffer = mPool.pop_l(utils::kAVListWaitItem);

    yqbkit::ScopedLock lock(mGraphLock);
    AVFrame* spare = buffer != nullptr ? reinterpret_cast<AVFrame*>(buffer->getMutData()) : nullptr;
    if (buffer == nullptr || spare == nullptr || mGraph == nullptr) {
        // Stopped or closed while waiting.
        av_frame_unref(filled);
        // A graph rebuilt during the wait already has its own output frame; then, as after a
        // close, the taken one is freed.
        if (mOutFrame == nullptr && mGraph != nullptr) {
            mOutFrame = filled;
        } else {
            av_frame_free(&filled);
        }
        if (buffer != nullptr) mPool.push_l(buffer, true);
        return -1;
    }
    // The buffer's old frame becomes the next target of the sink and the filled one goes out in
    // its place, so no pixels are copied.
    mOutFrame = spare;
    buffer->setRefData(reinterpret_cast<unsigned char*>(filled), kFrameMark);
    buffer->setInt64Value(kKeyPts, static_cast<unsigned long long>(mPts));
    buffer->setIntValue(kKeyFrameBytes, mFrameBytes);
    buffer->setIntValue(kKeyStreamType, 0);
    buffer->setIntValue(kKeyValue3, mValue3);
    buffer->setIntValue(kKeyValue279, static_cast<int>(filled->pkt_duration));
    buffer->setIntValue(kKeySerial, static_cast<int>(filled->pkt_pos));
    buffer->setRecycle(this);
    out = buffer;
    return 0;
}

// Takes the buffer over in either case: a marked video buffer returns to the pool for read(), and
// anything else is deleted.
int FFDeinterlanceFilter::recycle(AVBuffer* buffer) {
    if (buffer == nullptr) return -1;
    if (buffer->bufType() == kBufferVideo && buffer->getSize() == kFrameMark) {
        mPool.push_l(buffer, true); // a full pool deletes it
        return 0;
    }
    delete buffer;
    return 0;
}

} // namespace ffmpeg
} // namespace zvm
} // namespace xq
} // namespace com
