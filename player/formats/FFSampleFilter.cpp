/*
 * Converts decoded sound to another sample format, rate, channel layout and tempo through an
 * FFmpeg filter graph. Settings are held in pairs, index 0 for input and 1 for output, and open()
 * builds the graph from them. write() feeds it an AVFrame, rebuilding the graph when the frame's
 * format differs, or plain bytes copied into a frame. read() pulls a result, waits for a pool
 * buffer and swaps frames with it; recycle() brings that buffer back. mGraphLock guards graph and
 * frames and is released during the wait, so that stop() and close() can end it.
 */
#include "player/formats/FFSampleFilter.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "core/utils/AVLogger.h"
#include "core/utils/AVTime.h"
#include "player/formats/FFFrameBuffer.h"
#include "player/formats/FFmpegConvert.h"

namespace com {
namespace xq {
namespace zvm {
namespace ffmpeg {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "FFSampleFilter.cpp";

#define SF_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

enum : int {
    kKeyStreamType = 2,
    kKeyValue3 = 3,
    kKeySampleFormat = 52,
    kKeySamples = 53,
    kKeyChannels = 54,
    kKeyLayout = 55,
    kKeyWaitTime = 59,
    kKeyRate = 65,
    kKeyPts = 67,
    kKeyFrameBytes = 74,
    kKeySerial = 96,
    kKeyFreeBuffers = 156,
    kKeyPoolSize = 174,
    kKeyPlanar = 255,
    kKeySpeed = 262,
    kKeyValue279 = 279,
    kKeyValue900 = 900,
    kOptKeepFrame = 25014,
};

constexpr int kResultAgain = 4;

// The side (0 input, 1 output) of a key, or -1 for none.
int keySide(int key) {
    // Bits 16 to 19 choose the side: key 52 is the input's sample format, 65588 (65536 + 52) the
    // output's, and 131124 (side 2) belongs to neither.
    const int side = (key >> 16) & 0xF;
    return side <= 1 ? side : -1;
}

// The channel_layout / channel_layouts argument: the mask for a layout in
// native order, else FFmpeg's description.
void layoutArgument(const AVChannelLayout& layout, char* out, size_t size) {
    // Stereo in native order becomes "0x3"; a layout in another order is written as FFmpeg
    // describes it, and if that fails as a count such as "6c".
    if (layout.order == AV_CHANNEL_ORDER_NATIVE) {
        std::snprintf(out, size, "0x%llx", static_cast<unsigned long long>(layout.u.mask));
    } else if (av_channel_layout_describe(&layout, out, size) < 0) {
        std::snprintf(out, size, "%dc", layout.nb_channels);
    }
}

// The layout for a mask and channel count: the mask when it names that many
// channels, else FFmpeg's default layout of the count.
void layoutFor(uint64_t mask, int channels, AVChannelLayout* out) {
    av_channel_layout_uninit(out);
    // A mask that does not fit the count is dropped: 0x3 names two channels, so with a count of 6
    // the default six-channel layout is used. Otherwise the source would be described with a
    // layout its data does not have.
    if (mask != 0 && av_channel_layout_from_mask(out, mask) == 0 && out->nb_channels == channels) return;
    av_channel_layout_uninit(out);
    av_channel_layout_default(out, channels);
}

} // namespace

FFSampleFilter::FFSampleFilter(AVSource* parent) : FFSampleFilter(parent, kDefaultPoolSize) {}

FFSampleFilter::FFSampleFilter(AVSource* parent, int poolSize)
    : AVFilter(5, -1, 0), mPoolSize(poolSize > 0 ? poolSize : kDefaultPoolSize) {
    addSource(parent);
    // push_l refuses beyond maximum + 1: the pool holds at most mPoolSize.
    mPool.setMaximum(mPoolSize - 1);
    mPool.allocCaches(mPoolSize);
    for (int i = 0; i < mPoolSize; ++i) {
        AVBuffer* buffer = new FFAudioBuffer();
        // Hands the buffer its own frame back just to set the size to kFrameMark, the mark
        // recycle() looks for before it pools a buffer.
        buffer->setRefData(buffer->getMutData(), kFrameMark);
        mPool.push_l(buffer, true);
    }
    mPool.open();
}

FFSampleFilter::~FFSampleFilter() {
    mPool.close();
    freeFilters();
    av_channel_layout_uninit(&mSourceLayout);
    // The pool's own destruction deletes the buffers left in it.
}

// Returns the address of one side's field, or null for keys that have none. The layout is absent
// because it is a 64-bit mask, which setIntValue() handles apart. The caller takes mGraphLock
// around the access to the value.
int32_t* FFSampleFilter::sideField(int key) {
    const int side = keySide(key);
    if (side < 0) return nullptr;
    switch (key & 0xFFFF) {
    case kKeySampleFormat: return &mSampleFormat[side];
    case kKeySamples: return &mSamples[side];
    case kKeyChannels: return &mChannels[side];
    case kKeyRate: return &mSampleRate[side];
    default: return nullptr;
    }
}

int FFSampleFilter::setIntValue(int key, int value) {
    const int side = keySide(key);
    if (side >= 0) {
        yqbkit::ScopedLock lock(mGraphLock);
        if ((key & 0xFFFF) == kKeyLayout) {
            mLayout[side] = static_cast<uint64_t>(static_cast<int64_t>(value));
            return 0;
        }
        // Sample counts can be read but not set here: they follow the data in initFrame() and
        // read(), so the key goes on to the base.
        if ((key & 0xFFFF) != kKeySamples) {
            if (int32_t* field = sideField(key)) {
                *field = value;
                return 0;
            }
        }
    }
    return AVFilter::setIntValue(key, value);
}

int FFSampleFilter::getIntValue(int key, int defaultValue) const {
    switch (key & 0xFFFF) {
    case kKeyWaitTime: return mWaitTime;
    case kKeyFreeBuffers: return mPool.count();
    case kKeyPoolSize: return mPoolSize;
    default: break;
    }
    if (const int32_t* field = const_cast<FFSampleFilter*>(this)->sideField(key)) {
        yqbkit::ScopedLock lock(mGraphLock);
        return *field;
    }
    return AVFilter::getIntValue(key, defaultValue);
}

int FFSampleFilter::setValue(int key, const void* data, unsigned long size) {
    if ((key & 0xFFFF) != kKeySpeed) return AVFilter::setValue(key, data, size);
    if (!data || size != sizeof(float)) return -1;
    // Only stores the speed: a graph already built keeps its tempo until openFilters() runs again.
    std::memcpy(&mSpeed, data, sizeof(float));
    return 0;
}

// ---- building ----

int FFSampleFilter::open() {
    AVFilter::open();
    mKeepRef = parent() ? parent()->getIntValue(kOptKeepFrame, 0) : 0;
    yqbkit::ScopedLock lock(mGraphLock);
    layoutFor(mLayout[0], mChannels[0], &mSourceLayout);
    const int ret = openFilters();
    return ret < 0 ? (ret < -1 ? ret : -1) : 0;
}

int FFSampleFilter::createFilter(AVFilterContext** context, const char* name, const char* args) {
    char instance[64];
    std::snprintf(instance, sizeof(instance), "daduvuda_%s", name);
    const int ret = avfilter_graph_create_filter(context, avfilter_get_by_name(name), instance, args, nullptr, mGraph);
    if (ret < 0) {
        SF_LOG(AV_LOG_LEVEL_ERROR, "Cannot create %s filter.ret:%d", name, ret);
        return -1;
    }
    return 0;
}

// Called with mGraphLock held, from open() and from adoptFrameFormat() in mid-stream. It tears
// down the old graph first, so samples still inside it are dropped.
int FFSampleFilter::openFilters() {
    freeFilters();
    mGraph = avfilter_graph_alloc();
    if (!mGraph) {
        SF_LOG(AV_LOG_LEVEL_ERROR, "Unable to create filter graph.");
        return AVERROR(ENOMEM);
    }
    mGraph->nb_threads = 1;

    int ret = 0;
    const char* inName = av_get_sample_fmt_name(static_cast<AVSampleFormat>(mSampleFormat[0]));
    const char* outName = av_get_sample_fmt_name(static_cast<AVSampleFormat>(mSampleFormat[1]));
    AVChannelLayout outLayout = {};
    av_channel_layout_default(&outLayout, mChannels[1]);
    char layoutText[128];
    char args[512];
    AVFilterContext* first = nullptr;

    // Runs once; each break leads to the shared cleanup below, which releases the output layout
    // and, on an error, the half-built graph.
    do {
        // An unnamed format, a rate or a channel count of 0 would make
        // arguments FFmpeg reads as something else: refuse them here.
        if (!inName || !outName || mSampleRate[0] <= 0 || mSampleRate[1] <= 0 || mChannels[0] <= 0 ||
            mChannels[1] <= 0 || mSourceLayout.nb_channels != mChannels[0]) {
            ret = AVERROR(EINVAL);
            char text[AV_ERROR_MAX_STRING_SIZE] = {0};
            av_strerror(ret, text, sizeof(text));
            SF_LOG(AV_LOG_LEVEL_ERROR, "create filter error.msg:%s", text);
            break;
        }

        layoutArgument(mSourceLayout, layoutText, sizeof(layoutText));
        std::snprintf(args, sizeof(args), "sample_rate=%d:channel_layout=%s:sample_fmt=%s", mSampleRate[0],
                      layoutText, inName);
        ret = avfilter_graph_create_filter(&mSource, avfilter_get_by_name("abuffer"), "in", args, nullptr, mGraph);
        if (ret < 0) {
            char text[AV_ERROR_MAX_STRING_SIZE] = {0};
            av_strerror(ret, text, sizeof(text));
            SF_LOG(AV_LOG_LEVEL_ERROR, "create filter error.msg:%s", text);
            break;
        }
        if (!mSource) {
            SF_LOG(AV_LOG_LEVEL_ERROR, "Could not allocate the abuffer instance.");
            ret = AVERROR(ENOMEM);
            break;
        }
        ret = avfilter_graph_create_filter(&mSink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                           mGraph);
        if (ret < 0 || !mSink) {
            SF_LOG(AV_LOG_LEVEL_ERROR, "Could not allocate the abuffersink instance.");
            ret = AVERROR(ENOMEM);
            break;
        }

        // Built backwards from the sink: sink <- [aformat] <- [atempo] <- source.
        // atempo is made first, so that FFmpeg's negotiation converts the
        // rate after the tempo change (atempo then works at the input rate,
        // as an "atempo,aformat" chain of its own does).
        AVFilterContext* tempo = nullptr;
        // At speed 1 the stage is left out altogether. The text has two decimals, so 1.25 gives
        // "tempo=1.25" and 1.337 gives "tempo=1.34".
        if (mSpeed > 0.0f && mSpeed != 1.0f) {
            std::snprintf(args, sizeof(args), "tempo=%1.2f", static_cast<double>(mSpeed));
            if ((ret = createFilter(&tempo, "atempo", args)) < 0) break;
        }
        AVFilterContext* next = mSink;
        // From three channels up aformat goes in even when the counts agree, because equal counts
        // can hide different layouts. Stereo S16 at 44100 on both sides needs no aformat; six
        // channels to six gets one.
        const bool sameFormat = mSampleFormat[0] == mSampleFormat[1] && mSampleRate[0] == mSampleRate[1] &&
                                mChannels[0] < 3 && mChannels[1] == mChannels[0];
        if (!sameFormat) {
            AVFilterContext* format = nullptr;
            layoutArgument(outLayout, layoutText, sizeof(layoutText));
            std::snprintf(args, sizeof(args), "sample_rates=%d:channel_layouts=%s:sample_fmts=%s", mSampleRate[1],
                          layoutText, outName);
            if ((ret = createFilter(&format, "aformat", args)) < 0) break;
            if ((ret = avfilter_link(format, 0, next, 0)) < 0) {
                SF_LOG(AV_LOG_LEVEL_ERROR, "Error connecting filters.error:%d", ret);
                break;
            }
            next = format;
        }
        if (tempo) {
            if ((ret = avfilter_link(tempo, 0, next, 0)) < 0) {
                SF_LOG(AV_LOG_LEVEL_ERROR, "Error connecting filters.error:%d", ret);
                break;
            }
            next = tempo;
        }
        first = next;
        if ((ret = avfilter_link(mSource, 0, first, 0)) < 0) {
            SF_LOG(AV_LOG_LEVEL_ERROR, "Error connecting filters.error:%d", ret);
            break;
        }
        if ((ret = avfilter_graph_config(mGraph, nullptr)) < 0) {
            SF_LOG(AV_LOG_LEVEL_ERROR, "Error configuring the filter graph");
            break;
        }

        mInFrame = AVSampleUtils::allocFrame(mSampleFormat[0], mChannels[0], mLayout[0], mSampleRate[0], mSamples[0]);
        // The output count is passed on only when the rates match. After a rate change it would
        // not fit: 1024 samples at 44100 become about 1115 at 48000, so 0 is given.
        mOutFrame = AVSampleUtils::allocFrame(mSampleFormat[1], mChannels[1], outLayout.u.mask, mSampleRate[1],
                                              mSampleRate[0] == mSampleRate[1] ? mSamples[1] : 0);
        if (!mInFrame || !mOutFrame) {
            ret = AVERROR(ENOMEM);
            break;
        }
        mBytesPerSample = av_get_bytes_per_sample(static_cast<AVSampleFormat>(mSampleFormat[1]));
        mPlanar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(mSampleFormat[1]));
        // Zero marks the size as unknown, which makes read() work it out from the first frame of
        // the new graph.
        mBytesPerFrame = 0;
    } while (false);

    av_channel_layout_uninit(&outLayout);
    if (ret < 0) freeFilters();
    return ret;
}

std::string FFSampleFilter::chain() const {
    yqbkit::ScopedLock lock(mGraphLock);
    std::string names;
    // Follows the first output of each filter from the source on. Equal stereo formats at speed 1
    // give "abuffer,abuffersink"; a converter FFmpeg inserted while configuring is listed too, and
    // without a graph the result is empty.
    for (const AVFilterContext* at = mSource; at; at = at->nb_outputs > 0 && at->outputs[0] ? at->outputs[0]->dst : nullptr) {
        if (!names.empty()) names += ',';
        names += at->filter->name;
    }
    return names;
}

void FFSampleFilter::freeFilters() {
    avfilter_graph_free(&mGraph); // frees the filters with it
    mSource = nullptr;
    mSink = nullptr;
    av_frame_free(&mInFrame);
    av_frame_free(&mOutFrame);
}

// ---- lifecycle ----

int FFSampleFilter::start() {
    if (getState() == kClosed) return 0;
    AVFilter::start();
    mPool.open();
    yqbkit::ScopedLock lock(mGraphLock);
    SF_LOG(AV_LOG_LEVEL_INFO, "start samplefilter %p, src samplerate:%d,channels:%d,framesamplenb:%d,sampleformat:%d",
           static_cast<void*>(this), mSampleRate[0], mChannels[0], mSamples[0], mSampleFormat[0]);
    SF_LOG(AV_LOG_LEVEL_INFO, "start samplefilter %p, dst samplerate:%d,channels:%d,framesamplenb:%d,sampleformat:%d",
           static_cast<void*>(this), mSampleRate[1], mChannels[1], mSamples[1], mSampleFormat[1]);
    return 0;
}

void FFSampleFilter::stop() {
    if (getState() == kClosed) return;
    AVFilter::stop();
    // Ends a wait in read() but leaves the graph standing, so that start() only has to open the
    // pool again.
    mPool.close();
}

void FFSampleFilter::close() {
    AVFilter::close();
    // The pool is closed and its waiter woken before the graph is freed. A read() that gets the
    // lock after this finds no graph and frees the frame it was holding.
    mPool.close();
    mPool.notify(true);
    yqbkit::ScopedLock lock(mGraphLock);
    freeFilters();
}

// ---- writing ----

int FFSampleFilter::adoptFrameFormat(const AVFrame* frame) {
    // Compared on every frame so that a stream may change format midway, for instance from 44100
    // stereo to 48000 with six channels. An unchanged format costs only this test.
    if (frame->format == mSampleFormat[0] && frame->sample_rate == mSampleRate[0] &&
        av_channel_layout_compare(&frame->ch_layout, &mSourceLayout) == 0) {
        return 0;
    }
    if (frame->ch_layout.nb_channels <= 0 || frame->sample_rate <= 0) return -1;
    SF_LOG(AV_LOG_LEVEL_INFO, "input changed: rate %d->%d, channels %d->%d, format %d->%d", mSampleRate[0],
           frame->sample_rate, mChannels[0], frame->ch_layout.nb_channels, mSampleFormat[0], frame->format);
    // The settings are updated before openFilters() because it builds the source from them.
    // mLayout becomes 0 for an order without a plain mask, while mSourceLayout holds the exact
    // copy.
    mSampleFormat[0] = frame->format;
    mSampleRate[0] = frame->sample_rate;
    mChannels[0] = frame->ch_layout.nb_channels;
    mLayout[0] = frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame->ch_layout.u.mask : 0;
    av_channel_layout_uninit(&mSourceLayout);
    if (av_channel_layout_copy(&mSourceLayout, &frame->ch_layout) < 0) return -1;
    return openFilters() < 0 ? -1 : 0;
}

int FFSampleFilter::initFrame(AVBuffer* buffer) {
    const int channels = mChannels[0];
    const int sampleBytes = av_get_bytes_per_sample(static_cast<AVSampleFormat>(mSampleFormat[0]));
    if (channels <= 0 || sampleBytes <= 0) return -1;
    const unsigned char* data = buffer->getData();
    const unsigned long size = buffer->getSize();
    // Bytes per sample across all channels: stereo S16 gives 4. A buffer of 4096 bytes that
    // announces 2048 samples would need 8192, so it is cut to 1024.
    const unsigned long frameBytes = static_cast<unsigned long>(channels) * static_cast<unsigned long>(sampleBytes);
    int samples = buffer->getIntValue(kKeySamples, 0);
    // Never read past the buffer: a short one gives what it holds.
    if (samples <= 0 || static_cast<unsigned long>(samples) * frameBytes > size) {
        samples = static_cast<int>(size / frameBytes);
    }
    if (!data || samples <= 0) return -1;

    // The frame is reused only while nobody else holds its samples.
    const bool writable = mInFrame->buf[0] && av_frame_is_writable(mInFrame);
    // With AV_BUFFERSRC_FLAG_KEEP_REF the graph may still hold the samples of the last write, and
    // overwriting them would change queued sound. Without the flag the frame comes back empty, so
    // new storage is allocated.
    if (mInFrame->nb_samples != samples || !writable) {
        av_frame_unref(mInFrame);
        mInFrame->nb_samples = samples;
        mInFrame->format = mSampleFormat[0];
        mInFrame->sample_rate = mSampleRate[0];
        if (av_channel_layout_copy(&mInFrame->ch_layout, &mSourceLayout) < 0 ||
            av_frame_get_buffer(mInFrame, 0) < 0) {
            av_frame_free(&mInFrame);
            SF_LOG(AV_LOG_LEVEL_ERROR, "Error allocating an audio buffer");
            return -1;
        }
        mSamples[0] = samples;
        mSamples[1] = samples;
    }

    uint8_t* source[AV_NUM_DATA_POINTERS] = {nullptr};
    int lineSize = 0;
    // Alignment 1 means the plain bytes are tightly packed. Planar data has its channels one after
    // another: for 1024 samples of S16P stereo the second plane starts at byte 2048.
    if (av_samples_fill_arrays(source, &lineSize, data, channels, samples,
                               static_cast<AVSampleFormat>(mSampleFormat[0]), 1) < 0) {
        return -1;
    }
    av_samples_copy(mInFrame->extended_data, source, 0, 0, samples, channels,
                    static_cast<AVSampleFormat>(mSampleFormat[0]));
    const int64_t pts = static_cast<int64_t>(buffer->getInt64Value(kKeyPts, 0));
    mInFrame->pts = pts;
    mInFrame->pkt_dts = pts;
    return 0;
}

int FFSampleFilter::write(AVBuffer* buffer) {
    if (!buffer || buffer->bufType() != kBufferAudio) return 0;
    // Value 3, the time stamp and value 900 are kept from the latest write and stamped on what
    // read() returns next, while the serial and value 279 are also put into the frame. These
    // members are set without the lock, so write() and read() must not run at the same time.
    mSerial = buffer->getIntValue(kKeySerial, -1);
    mValue3 = buffer->getIntValue(kKeyValue3, -1);
    mPts = static_cast<int64_t>(buffer->getInt64Value(kKeyPts, 0));
    mValue900 = static_cast<int64_t>(buffer->getInt64Value(kKeyValue900, static_cast<unsigned long long>(-1)));
    const int value279 = buffer->getIntValue(kKeyValue279, 0);

    yqbkit::ScopedLock lock(mGraphLock);
    if (!mGraph || !mSource) return -1;
    AVFrame* frame = nullptr;
    if (buffer->getSize() == kFrameMark) {
        frame = reinterpret_cast<AVFrame*>(buffer->getMutData());
        if (!frame || !frame->data[0]) return -1;
        if (adoptFrameFormat(frame) != 0) return -1;
    } else {
        if (!mInFrame || initFrame(buffer) != 0) return -1;
        frame = mInFrame;
    }
    // The two packet fields serve as carriers: read() takes the serial and value 279 from the
    // frame that comes out of the graph.
    frame->pkt_pos = mSerial;
    frame->pkt_duration = value279;

    // Handed over, the frame is emptied (a plain buffer's is filled again
    // next time); kept, FFmpeg takes a reference of its own.
    const int flags = mKeepRef == 1 ? AV_BUFFERSRC_FLAG_KEEP_REF : 0;
    if (av_buffersrc_add_frame_flags(mSource, frame, flags) < 0) {
        SF_LOG(AV_LOG_LEVEL_ERROR, "add frame fail");
        return -1;
    }
    return 0;
}

// ---- reading ----

int FFSampleFilter::read(AVBuffer*& out, int) {
    out = nullptr;
    AVFrame* filled = nullptr;
    {
        yqbkit::ScopedLock lock(mGraphLock);
        if (!mSink || !mOutFrame) return -1;
        const int ret = av_buffersink_get_frame(mSink, mOutFrame);
        // EAGAIN means the graph needs more input before it can give a frame. That is no failure,
        // so the caller gets 4 and not -1.
        if (ret == AVERROR_EOF || ret == AVERROR(EAGAIN)) return kResultAgain;
        if (ret < 0) return -1;
        if (mBytesPerFrame == 0 || mOutFrame->nb_samples != mSamples[1] || mOutFrame->format != mSampleFormat[1]) {
            mSampleFormat[1] = mOutFrame->format;
            mSamples[1] = mOutFrame->nb_samples;
            mBytesPerSample = av_get_bytes_per_sample(static_cast<AVSampleFormat>(mOutFrame->format));
            mPlanar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(mOutFrame->format));
            // The size covers all channels, planar or packed: 1024 samples of stereo S16 are 1024
            // * 2 * 2 = 4096 bytes.
            mBytesPerFrame = mOutFrame->nb_samples * mOutFrame->ch_layout.nb_channels * mBytesPerSample;
        }
        // The filled frame is this read's while it waits for a buffer.
        filled = mOutFrame;
        // Emptying the member keeps close() from freeing this frame while the lock is released.
        mOutFrame = nullptr;
    }

    const int64_t begin = utils::AVTime::getSystemTime();
    // Waits without mGraphLock, so close() can take it and free the graph meanwhile; that is why
    // mGraph is tested again below.
    AVBuffer* buffer = mPool.pop_l(utils::kAVListWaitItem);
    mWaitTime = static_cast<int32_t>(utils::AVTime::getSystemTime() - begin);

    yqbkit::ScopedLock lock(mGraphLock);
    AVFrame* spare = buffer ? reinterpret_cast<AVFrame*>(buffer->getMutData()) : nullptr;
    if (buffer && !spare) spare = av_frame_alloc();
    if (!buffer || !spare || !mGraph) {
        // Stopped or closed while waiting (or out of memory).
        av_frame_unref(filled);
        // The samples are dropped, but the emptied frame goes back into its slot if a graph still
        // stands, since read() refuses to work without mOutFrame.
        if (!mOutFrame && mGraph) {
            mOutFrame = filled;
        } else {
            av_frame_free(&filled);
        }
        if (buffer) {
            if (spare != reinterpret_cast<AVFrame*>(buffer->getMutData())) av_frame_free(&spare);
            mPool.push_l(buffer, true);
        }
        return -1;
    }
    // The swap: the buffer's old frame will receive the next output and the filled one goes out,
    // without copying samples. spare had to be fetched earlier because setRefData() forgets the
    // old pointer.
    mOutFrame = spare;
    buffer->setRefData(reinterpret_cast<unsigned char*>(filled), kFrameMark);
    buffer->setInt64Value(kKeyPts, static_cast<unsigned long long>(mPts));
    buffer->setInt64Value(kKeyValue900, static_cast<unsigned long long>(mValue900));
    buffer->setIntValue(kKeyFrameBytes, mBytesPerFrame);
    buffer->setIntValue(kKeyStreamType, 1);
    buffer->setIntValue(kKeyValue3, mValue3);
    buffer->setIntValue(kKeyPlanar, mPlanar);
    buffer->setIntValue(kKeyValue279, static_cast<int>(filled->pkt_duration));
    buffer->setIntValue(kKeySerial, static_cast<int>(filled->pkt_pos));
    buffer->setIntValue(kKeySampleFormat, mSampleFormat[1]);
    buffer->setValue(kKeySpeed, &mSpeed, sizeof(mSpeed));
    buffer->setRecycle(this);
    out = buffer;
    return 0;
}

int FFSampleFilter::recycle(AVBuffer* buffer) {
    if (!buffer) return -1;
    // Type and mark together tell a frame buffer from others. Anything else is deleted, so the
    // caller must not touch the buffer after this call.
    if (buffer->bufType() == kBufferAudio && buffer->getSize() == kFrameMark) {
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
