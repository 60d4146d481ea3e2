/*
 * Finds, configures and opens the FFmpeg video decoder for a stream, then describes and buffers
 * what it produces. open() builds on the base class's open(), turns stream parameters and options
 * into context fields and a dictionary, and decides the frame-dropping mode. After that, write()
 * passes packets to the base and may keep clones of them, while processBuffer() and checkChange()
 * look at each decoded frame. Width, height, pixel format and line sizes are shared state: open()
 * seeds them, checkChange() replaces them with the real frame's values, and getIntValue() reports
 * them.
 */
#include "player/codec/FFVCodecer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
}

#include "core/utils/AVLogger.h"
#include "core/zvm/AVParameter.h"
#include "player/formats/FFFrameBuffer.h"
#include "player/formats/FFmpegConvert.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "FFVCodecer.cpp";

// Parent keys.
enum : int {
    kKeyOutputMethod = 8,
    kKeyCacheCount = 171,
    kKeyLogHandle = 177,
    kKeyPacketCheck = 243,
    kKeyErrorProtection = 616,
    kKeyMaxFps = 25032,
    kKeyDroppingSwitch = 25086,
    kKeyPacketQueue = 25196,
    kKeyVc2OutputMethod = 25268,
    kKeyVc2WppMode = 25319,
};

// Stream parameter keys.
enum : int {
    kParamCodecId = 5,
    kParamWidth = 15,
    kParamHeight = 16,
    kParamPixelFormat = 34,
    kParamProfile = 36,
    kParamFrameRate = 39,
    kParamTimeBase = 41,
    kParamPacketTimeBase = 42,
    kParamLevel = 43,
    kParamBitRate = 44,
    kParamFrameSize = 74,
    kParamBitsPerRawSample = 139,
};

// Configuration keys.
enum : int {
    kCfgH264Threads = 42872,
    kCfgVc2NalSizeCheck = 42413,
    kCfgVvcOutputMethod = 42501,
    kCfgVvcNalSizeCheck = 42502,
    kCfgVvcWppMode = 42503,
    kCfgVvcThreads = 42504,
    kCfgVvcParallelFrames = 42505,
    kCfgVvcAdvancedSimd = 42506,
};

// The value under this key is tested against AV_PKT_FLAG_KEY, so it carries FFmpeg's packet flag
// bits.
constexpr int kKeyFlags = 75;

// The player's codec id of the vendor's second own codec (no FFmpeg id here).
constexpr int kPlayerCodecPexavc2 = 33;

// Decoders of the vendor build, looked up by name before the decoder
// registered for the id. Stock FFmpeg has none of them.
const char* namedDecoderFor(int playerId, int ffId) {
    // The name returned is only a first choice: the lookup by name gives null when the build lacks
    // that decoder, and open() then falls back to the id. HEVC in a stock build therefore ends up
    // with FFmpeg's own decoder.
    if (ffId == AV_CODEC_ID_HEVC) return "libpexavc1dec";
    if (ffId == AV_CODEC_ID_VVC) return "libvvcdec";
    if (playerId == kPlayerCodecPexavc2) return "libpexavc2dec";
    return nullptr;
}

// Only these four little-endian formats count as ten-bit. checkChange() reports 10 for them and 8
// for any other format.
bool isTenBit(int format) {
    switch (format) {
    case AV_PIX_FMT_YUV420P10LE:
    case AV_PIX_FMT_YUV422P10LE:
    case AV_PIX_FMT_YUV444P10LE:
    case AV_PIX_FMT_P010LE:
        return true;
    default:
        return false;
    }
}

// With flags 0 a second call for the same key replaces the first value, which open() relies on
// when it overrides "threads".
void setIntOption(AVDictionary** options, const char* key, long long value) {
    av_dict_set_int(options, key, value, 0);
}

}  // namespace

// The log macros pass this, and the two error macros also call logSlot(), so they work only inside
// non-static member functions.
#define FV_INFO(...) av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)
// Error lines also go to the player's log handle (key 177): kind 0 with an
// FFmpeg error code, kind 1 with the codecer's own failure code.
#define FV_ERROR(code, ...) \
    av_logger_printf(AV_LOG_LEVEL_ERROR, kTag, logSlot(), 0, (code), this, kFile, __func__, __LINE__, __VA_ARGS__)
#define FV_FAIL(code, ...) \
    av_logger_printf(AV_LOG_LEVEL_ERROR, kTag, logSlot(), 1, (code), this, kFile, __func__, __LINE__, __VA_ARGS__)

FFVCodecer::FFVCodecer(int flags) : FFCodecer(2, 3, flags) {}

FFVCodecer::~FFVCodecer() = default;

int FFVCodecer::getIntValue(int key, int defaultValue) const {
    const int k = valueKey(key);
    switch (k) {
    case 15:
        return mWidth;
    case 16:
        return mHeight;
    case 34:
        // The stored format is FFmpeg's number, so it is converted on each query. The second
        // argument is what callers get for a format the player has no id for.
        return ffmpeg::FFmpegConvert::convertFFPixToZV(mPixelFormat, -1);
    case 70:
    case 71:
    case 72:
    case 73:
        // Keys 70 to 73 map to indices 0 to 3, so key 72 returns mLineSizes[2]. The other four
        // stored line sizes cannot be queried here.
        return mLineSizes[k - 70];
    default:
        return FFCodecer::getIntValue(key, defaultValue);
    }
}

int FFVCodecer::open() {
    // This has to come first: the configInt() calls below read the configuration that the base's
    // open() takes. A base failure is passed on unchanged.
    const int base = FFCodecer::open();
    if (base != 0) return base;
    Strong<StreamParameter> parameter = streamParameter();
    if (!parameter) {
        FV_FAIL(-1, "no video stream parameter");
        return -1;
    }

    const int playerId = parameter->getIntValue(kParamCodecId, -1);
    const int codecId = ffmpeg::FFmpegConvert::convertZVCodecIDToFF(playerId, AV_CODEC_ID_NONE);
    FV_INFO("start.codecId:%d", codecId);

    const AVCodec* decoder = nullptr;
    if (const char* name = namedDecoderFor(playerId, codecId)) {
        decoder = avcodec_find_decoder_by_name(name);
        FV_INFO("start.codecId:%d,mCodec:%p", codecId, static_cast<const void*>(decoder));
    }
    // Reached with null either because no vendor name applies or because the named decoder is not
    // registered. Only when the id lookup also fails does open() give up.
    if (!decoder) decoder = avcodec_find_decoder(static_cast<AVCodecID>(codecId));
    if (!decoder) {
        FV_FAIL(-1, "codec id %d not found", codecId);
        return -1;
    }
    mDecoder = decoder;

    mContext = avcodec_alloc_context3(decoder);
    if (!mContext) {
        FV_FAIL(-1, "could not allocate video codec context");
        return -1;
    }
    mContext->opaque = nullptr;
    // The extradata must be in the context before avcodec_open2(), because decoders parse it while
    // they initialise. Having none is only logged, since some streams carry their parameter sets
    // in the packets.
    copyExtradataToContext();
    if (mContext->extradata_size < 1) {
        FV_INFO("video codec error.extradata:%p,extradata_size:%d", static_cast<void*>(mContext->extradata),
                mContext->extradata_size);
    }
    // These stream values are starting hints. The pixel format is read back from the context after
    // opening, and the first decoded frame replaces size and format through checkChange().
    mPixelFormat = ffmpeg::FFmpegConvert::convertZVPixToFF(parameter->getIntValue(kParamPixelFormat, 0),
                                                          AV_PIX_FMT_NONE);
    mWidth = parameter->getIntValue(kParamWidth, 0);
    mHeight = parameter->getIntValue(kParamHeight, 0);
    mContext->width = mWidth;
    mContext->height = mHeight;
    mContext->coded_width = mWidth;
    mContext->coded_height = mHeight;
    mContext->pix_fmt = static_cast<AVPixelFormat>(mPixelFormat);
    mContext->bits_per_raw_sample = parameter->getIntValue(kParamBitsPerRawSample, 0);
    mContext->bit_rate = static_cast<int64_t>(parameter->getInt64Value(kParamBitRate, 0));
    mContext->thread_count = 0;
    mContext->profile = parameter->getIntValue(kParamProfile, 0);
    mContext->level = parameter->getIntValue(kParamLevel, 0);
    mContext->frame_size = parameter->getIntValue(kParamFrameSize, 0);

    AVDictionary* options = nullptr;
    char text[32];
    // Dictionary values are strings, so the log handle's address travels as decimal text. A 64-bit
    // value needs at most 20 digits, which fits the 32 bytes.
    std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(parentPtr(kKeyLogHandle)));
    av_dict_set(&options, "aptr", text, 0);

    int h264Threads = 0;
    // The branches test the name of the decoder actually found, not the one asked for. A fallback
    // decoder thus never receives a vendor decoder's private options.
    const char* name = decoder->name;
    if (std::strcmp(name, "h264") == 0) {
        h264Threads = configInt(kCfgH264Threads, 0);
        mCodecKind = 3;
        FV_INFO("mVideoCodecName h264");
    } else if (std::strcmp(name, "libpexavc1dec") == 0) {
        setIntOption(&options, "pexa_vc1_threads", 4);
        setIntOption(&options, "pexa_vc1_output_method", parentInt(kKeyOutputMethod, -1));
        setIntOption(&options, "pexa_vc1_error_protection", parentInt(kKeyErrorProtection, 0));
        // The option is written only for the value 4. Any other value leaves the decoder's own
        // default in force.
        if (parentInt(kKeyPacketCheck, 0) == 4) setIntOption(&options, "pexa_vc1_packet_check", 0);
        mCodecKind = 6;
        FV_INFO("mVideoCodecName libpexavc1dec");
    } else if (std::strcmp(name, "libpexavc2dec") == 0) {
        const int lowLatency = parentInt(kKeyVc2OutputMethod, -1);
        const int nalSizeCheck = configInt(kCfgVc2NalSizeCheck, 1);
        const int wppMode = parentInt(kKeyVc2WppMode, 0);
        setIntOption(&options, "pexa_vc2_output_method", lowLatency);
        setIntOption(&options, "pexa_vc2_nalsize_check", nalSizeCheck);
        setIntOption(&options, "pexa_vc2_wpp_mode", wppMode);
        mCodecKind = 7;
        FV_INFO("pexavc2 low latency: %d, nalsize check: %d, wpp mode: %d", lowLatency, nalSizeCheck, wppMode);
        FV_INFO("mVideoCodecName libpexavc2dec");
    } else if (std::strcmp(name, "libvvcdec") == 0) {
        const int threads = configInt(kCfgVvcThreads, 0);
        const int parallelFrames = configInt(kCfgVvcParallelFrames, 0);
        const int simd = configInt(kCfgVvcAdvancedSimd, 0);
        const int outputMethod = configInt(kCfgVvcOutputMethod, 0);
        const int nalSizeCheck = configInt(kCfgVvcNalSizeCheck, 0);
        const int wppMode = configInt(kCfgVvcWppMode, 0);
        setIntOption(&options, "vvc_threads", threads);
        setIntOption(&options, "vvc_parallel_frames", parallelFrames);
        setIntOption(&options, "vvc_advanced_simd", simd);
        setIntOption(&options, "vvc_output_method", outputMethod);
        setIntOption(&options, "vvc_nalsize_check", nalSizeCheck);
        setIntOption(&options, "vvc_wpp_mode", wppMode);
        mCodecKind = 7;
        FV_INFO("pexavc2live thread: %d,parallel frames:%d,simd:%d", threads, parallelFrames, simd);
        FV_INFO("pexavc2live low latency: %d, nalsize check: %d, wpp mode: %d", outputMethod, nalSizeCheck, wppMode);
    } else {
        mCodecKind = 0;
        FV_INFO("mVideoCodecName %s", name);
    }

    // The initial values matter when a key is not filled in: a frame rate of 0/0 skips the
    // long-frame test below and gives an fps of 0.0 for the dropping decision.
    AVIntPair packetTimeBase{0, 1};
    AVIntPair timeBase{0, 1};
    AVIntPair frameRate{0, 0};
    parameter->getValue(kParamPacketTimeBase, &packetTimeBase, sizeof(packetTimeBase));
    parameter->getValue(kParamTimeBase, &timeBase, sizeof(timeBase));
    parameter->getValue(kParamFrameRate, &frameRate, sizeof(frameRate));
    mContext->pkt_timebase = AVRational{packetTimeBase.num, packetTimeBase.den};
    mContext->time_base = AVRational{timeBase.num, timeBase.den};
    av_dict_set(&options, "refcounted_frames", "1", 0);
    if (h264Threads > 0) {
        setIntOption(&options, "threads", h264Threads);
    } else {
        av_dict_set(&options, "threads", "auto", 0);
    }
    mContext->framerate = AVRational{frameRate.num, frameRate.den};
    // Frames longer than 10 s: one thread, so that a picture is not held
    // back behind the frame threads' delay.
    if (frameRate.num != 0 && frameRate.den != 0 &&
        1000LL * frameRate.den / frameRate.num >= 10001) {
        // This replaces the "auto" or h264 count set above, so it must come after both. A rate of
        // 1/20 gives 1000 * 20 / 1 = 20000 ms and selects one thread; 1/10 gives exactly 10000 and
        // does not.
        av_dict_set(&options, "threads", "1", 0);
    }
    // Lets the decoder use speedups that do not strictly follow the specification.
    mContext->flags2 |= AV_CODEC_FLAG2_FAST;

    const int ret = avcodec_open2(mContext, decoder, &options);
    // avcodec_open2() removes the entries it used, so what is left are the options nobody took.
    // They must be logged before the dictionary is freed.
    logUnusedOptions(options, name);
    av_dict_free(&options);
    if (ret < 0) {
        // Logged before close(), because the message reads fields of the context.
        FV_ERROR(ret, "width:%d,mHeight:%d,coded_width:%d,coded_height:%d,pix_fmt:%d,frame_size:%d",
                 mContext->width, mContext->height, mContext->coded_width, mContext->coded_height,
                 mContext->pix_fmt, mContext->frame_size);
        FV_ERROR(ret, "could not open video codec.ret:%d, name: %s", ret, name);
        close();
        return -1;
    }

    // AV_PIX_FMT_NONE is -1, so a decoder that does not know its format yet leaves 0 here until
    // the first frame arrives.
    mPixelFormat = mContext->pix_fmt == AV_PIX_FMT_NONE ? 0 : mContext->pix_fmt;
    if (!mReceiveFrame) mReceiveFrame = av_frame_alloc();
    if (!mReceiveFrame) {
        FV_FAIL(-1, "alloc frame fial");
        close();
        return -1;
    }
    FV_INFO("video parameter(%d, %d)", mWidth, mHeight);

    const int maxFps = parentInt(kKeyMaxFps, -1);
    const double fps = frameRate.den != 0 ? static_cast<double>(frameRate.num) / frameRate.den : 0.0;
    const int dropSwitch = parentInt(kKeyDroppingSwitch, -1);
    FV_INFO("codec fps : %lf, maxFps: %d", fps, maxFps);
    FV_INFO("dynamic df: dynamic frames dropping swicher: %d", dropSwitch);
    // With a maximum of 30 and a switch of 0, a 60 fps stream drops non-reference frames from the
    // start, while 240 fps fails the 200 limit and gets neither mode. With both keys unset (-1
    // each) the second branch applies and dynamic dropping is enabled.
    if (maxFps > 0 && fps > maxFps && fps < 200.0 && dropSwitch == 0) {
        mHighFps = 1;
        mDroppingOn = 1;
        FV_INFO("high video fps");
        // AVDISCARD values grow with strictness, so the maximum only ever raises the level and
        // keeps a stricter one already set.
        mContext->skip_frame = std::max(mContext->skip_frame, AVDISCARD_NONREF);
        mContext->skip_idct = std::max(mContext->skip_idct, AVDISCARD_NONREF);
        mContext->skip_loop_filter = std::max(mContext->skip_loop_filter, AVDISCARD_NONREF);
    } else if (dropSwitch != 0 && (maxFps < 1 || fps > maxFps)) {
        FV_INFO("dynamic df: enable dynamic frames dropping enable");
        mDynamicDropping = 1;
    }

    // A zero first line size makes checkChange() report a change for the first frame after every
    // open, even if the format equals that of the previous run.
    mLineSizes[0] = 0;
    codecOpened();
    FV_INFO("end open");
    return 0;
}

// The base decides the result and this override never alters it. A null buffer, meaning end of
// input, goes to the base but is not kept.
int FFVCodecer::write(AVBuffer* buffer) {
    const int result = FFCodecer::write(buffer);
    // A packet the decoder did not take now comes again: keep it then.
    if (buffer && buffer->bufType() == kBufferPacket && result != kCodecerAgain) keepPacket(buffer);
    return result;
}

// Keeps the run of packets from the latest key frame on. A key frame empties the queue and
// restarts keeping, so the queue begins with a key frame once one has been seen after an overflow.
// At a capacity of 128, a key frame and 127 followers fit; one more non-key packet clears them
// all, and later ones are ignored until the next key frame.
void FFVCodecer::keepPacket(AVBuffer* buffer) {
    if (mPacketQueueOn <= 0) return;
    const bool key = (buffer->getIntValue(kKeyFlags, 0) & AV_PKT_FLAG_KEY) != 0;
    if (key) {
        mPacketQueue.clear();
        mPacketQueueHolding = true;
    }
    if (!mPacketQueueHolding) return;
    // A maximum of 0 or less turns the overflow test off.
    const int capacity = mPacketQueue.maximum();
    if (capacity > 0 && mPacketQueue.count() >= capacity) {
        // A replay must start at a key frame: a run that no longer fits is
        // of no use, so it goes until the next key frame.
        mPacketQueue.clear();
        mPacketQueueHolding = false;
        FV_INFO("packet queue full (%d), kept packets dropped until the next key frame", capacity);
        return;
    }
    // The queue gets its own clone, so the buffer passed to write() is never queued itself.
    AVBuffer* copy = buffer->clone();
    if (copy) mPacketQueue.enqueue_l(copy);
}

int FFVCodecer::processBuffer(AVFrame* frame) {
    // A frame without a pts (its packet had none, or only a dts) is timed
    // by FFmpeg's best effort: the reordered pts when there is one, else the
    // dts of the packet it came out with.
    if (frame->pts == AV_NOPTS_VALUE) frame->pts = frame->best_effort_timestamp;
    // The best-effort time can itself be AV_NOPTS_VALUE; such a frame is still accepted and leaves
    // without a time.
    return 0;
}

int FFVCodecer::checkChange(AVFrame* frame) {
    // All tests must match for a frame to count as unchanged. Line sizes are included because
    // padding can change while width, height and format stay the same.
    if (mFormatKnown && mLineSizes[0] != 0 && frame->width == mWidth && frame->height == mHeight &&
        frame->format == mPixelFormat && frame->linesize[0] == mLineSizes[0] &&
        frame->linesize[1] == mLineSizes[1]) {
        return 0;
    }
    for (int i = 0; i < 8; ++i) mLineSizes[i] = frame->linesize[i];
    mWidth = frame->width;
    mHeight = frame->height;
    mPixelFormat = frame->format;
    uint8_t* pointers[4] = {};
    // With a null base pointer nothing is read or allocated; the call only returns the bytes all
    // planes need. For 1920x1080 YUV420P with line sizes 1920, 960 and 960 that is 2073600 + 2 *
    // 518400 = 3110400. A negative error result is stored as 0.
    const int size = av_image_fill_pointers(pointers, static_cast<AVPixelFormat>(frame->format), frame->height,
                                            nullptr, frame->linesize);
    mFrameSize = size > 0 ? size : 0;
    mFormatKnown = true;
    mOutputPixelFormat = isTenBit(frame->format) ? 10 : 8;
    FV_INFO("change mFormat:%d,linesize0:%d,linesize[1]:%d", mPixelFormat, mLineSizes[0], mLineSizes[1]);
    return 3;
}

void FFVCodecer::initCache() {
    const int n = parentInt(kKeyCacheCount, -1);
    mPacketQueueOn = parentInt(kKeyPacketQueue, -1);
    const int free = freeBuffers();
    // Taking the larger of capacity and free count avoids refilling for buffers that are merely
    // out with consumers. With a capacity of 5 and 3 free, a request for 5 returns here, and the
    // other two come back through recycle().
    if (n == std::max(poolCapacity(), free)) return;
    mFramePool.setMaximum(n);
    mFramePool.allocCaches(n);
    if (n < free) return;
    // Only the shortfall is created: with 2 buffers free and 6 wanted, the loop adds 4.
    for (int i = free; i < n; ++i) {
        AVBuffer* buffer = new ffmpeg::FFVideoBuffer();
        mFramePool.push_l(buffer, true);
    }
    if (mPacketQueueOn > 0) mPacketQueue.setMaximum(kPacketQueueCapacity);
}

void FFVCodecer::codecOpened() { FFCodecer::codecOpened(); }

// Takes over the buffer: a video frame buffer returns to the pool for reuse, anything else is
// deleted, so the caller must not touch it afterwards. Null is refused with -1.
int FFVCodecer::recycle(AVBuffer* buffer) {
    if (!buffer) return -1;
    if (buffer->bufType() == kBufferVideo) {
        mFramePool.push_l(buffer, true);
        return 0;
    }
    delete buffer;
    return 0;
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
