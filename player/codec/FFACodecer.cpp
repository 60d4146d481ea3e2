/*
 * Opens an FFmpeg audio decoder and repairs the timestamps of what it hands out. open picks the
 * decoder from the stream parameter and the parent's options, fills a context and may try a second
 * time with "libfdk_aac". From then on the base class's read passes each received frame to
 * processBuffer, which settles its pts, and afterwards, unless a seek skips it, to checkChange,
 * which compares the format with the last one taken over. That order means processBuffer still
 * works with the earlier sample rate when a format changes. The expected pts of the next frame
 * ties consecutive frames together.
 */
#include "player/codec/FFACodecer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include "core/utils/AVLogger.h"
#include "core/zvm/AVParameter.h"
#include "player/codec/AudioDecoderMonitor.h"
#include "player/formats/FFFrameBuffer.h"
#include "player/formats/FFmpegConvert.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "FFACodecer.cpp";

// Parent keys.
enum : int {
    kKeyCacheCount = 171,
    kKeyHandleExtradata = 577,
    kKeyHeFlag = 837,
    kKeyLeaveTimestamps = 1140,
    kKeyHeFlagSwitch = 25105,
    kKeyHePreRoll = 25247,
    kKeyHeContinuity = 25261,
    kKeySupportXHEAAC = 25321,
    kKeyAllAacThroughFdk = 25322,
    kKeyHeV2Continuity = 25324,
};

// Stream parameter keys (bit 16 set: the audio parameter's own numbering).
enum : int {
    kParamProfile = 36,
    kParamTimeBase = 41,
    kParamPacketTimeBase = 42,
    kParamSampleFormat = 52,
    kParamSamplesPerFrame = 53,
    kParamChannels = 54,
    kParamSampleRate = 65,
    kParamFrameSize = 74,
    kParamCodecId = 65541,
    kParamBitRate = 65580,
    kParamBitsPerRawSample = 65675,
    kParamBitsPerCodedSample = 65676,
    kParamBlockAlign = 65677,
};

// Configuration keys of the monitor.
enum : int {
    kCfgMonitorOn = 42861,
    kCfgMonitorQueueThresh = 42862,
    kCfgMonitorRenderThresh = 42863,
    kCfgMonitorDisableSignal = 42877,
};

constexpr int kPlayerCodecAac = 2;
// AAC profiles as FFmpeg numbers them; 30 is the vendor build's xHE-AAC.
constexpr int kProfileAacHe = FF_PROFILE_AAC_HE;
constexpr int kProfileAacHeV2 = FF_PROFILE_AAC_HE_V2;
constexpr int kProfileAacXHE = 30;

constexpr int kKindAac = 4096;
constexpr int kKindAacLatm = 4097;
constexpr int kKindFdkAac = 4099;
constexpr int kKindOpus = 4100;

// Counted in packets sent since the last open or flush; past it processBuffer stops marking HE-AAC
// frames with pts -1.
constexpr int kMaxPrimingPackets = 4;

}  // namespace

#define FA_INFO(...) av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)
// Error lines also go to the player's log handle (key 177): kind 0 with an
// FFmpeg error code, kind 1 with the codecer's own failure code.
#define FA_ERROR(code, ...) \
    av_logger_printf(AV_LOG_LEVEL_ERROR, kTag, logSlot(), 0, (code), this, kFile, __func__, __LINE__, __VA_ARGS__)
#define FA_FAIL(code, ...) \
    av_logger_printf(AV_LOG_LEVEL_ERROR, kTag, logSlot(), 1, (code), this, kFile, __func__, __LINE__, __VA_ARGS__)

FFACodecer::FFACodecer(int flags) : FFCodecer(203, 3, flags) {}

FFACodecer::~FFACodecer() = default;

// The HE flag lives at the parent: checkChange writes it through here and processBuffer reads it
// back with parentInt. Without a parent the set returns -1 and the later read gives 0.
int FFACodecer::setIntValue(int key, int value) {
    if (valueKey(key) == kKeyHeFlag) {
        AVSource* p = parent();
        return p ? p->setIntValue(key, value) : -1;
    }
    return AVValue::setIntValue(key, value);
}

int FFACodecer::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
    case 52:
        return mSampleFormat;
    case 53:
        return mSamplesPerFrame;
    case 54:
        return mChannels;
    case 65:
        return mSampleRate;
    case 74:
        return mFrameSize;
    case 442:
        return mDecoderKind;
    case 1029:
        return buffersOut();
    default:
        return FFCodecer::getIntValue(key, defaultValue);
    }
}

int FFACodecer::open() {
    // Has to come first: it fetches the configuration behind configInt and the parameter copy
    // behind copyExtradataToContext.
    if (FFCodecer::open() != 0) return kOpenFailure;
    mSupportXHEAAC = parentInt(kKeySupportXHEAAC, 0);
    mAllAacThroughFdk = parentInt(kKeyAllAacThroughFdk, 0);
    mMonitorOn = configInt(kCfgMonitorOn, 0);
    // The monitor outlives close, so a reopened codecer keeps the one it has, with the thresholds
    // read when it was created.
    if (mMonitorOn && !mMonitor) {
        mMonitor = new AudioDecoderMonitor(this, configInt(kCfgMonitorQueueThresh, 8),
                                           configInt(kCfgMonitorRenderThresh, -1),
                                           configInt(kCfgMonitorDisableSignal, 0));
    }
    FA_INFO("support xheaac: %d, decodec all AAC through FDKAAC: %d, enableAudioDecoderMonitor: %d", mSupportXHEAAC,
            mAllAacThroughFdk, mMonitorOn);

    Strong<StreamParameter> parameter = streamParameter();
    if (!parameter) {
        FA_FAIL(kOpenFailure, "no audio stream parameter");
        return kOpenFailure;
    }
    const int playerId = parameter->getIntValue(kParamCodecId, -1);
    const bool aac = playerId == kPlayerCodecAac;
    const int profile = parameter->getIntValue(kParamProfile, 0);

    const AVCodec* decoder = nullptr;
    if (aac && mAllAacThroughFdk) {
        decoder = avcodec_find_decoder_by_name("libfdk_aac");
        FA_INFO("decode AAC through libfdkaac");
        if (!decoder) FA_INFO("FDKAAC not found");
    }
    // Also reached when libfdk_aac was asked for but is not there, so key 25322 is a preference
    // and the decoder registered for the id takes over.
    if (!decoder) {
        const int codecId = ffmpeg::FFmpegConvert::convertZVCodecIDToFF(playerId, AV_CODEC_ID_NONE);
        decoder = avcodec_find_decoder(static_cast<AVCodecID>(codecId));
        if (!decoder) {
            FA_FAIL(kOpenFailure, "codec id %d not found", codecId);
            return kOpenFailure;
        }
    }
    // The lookup by id returns the first decoder registered for AAC, which need not be the one
    // named "aac". The priming marks in processBuffer depend on that one, so it is fetched by
    // name.
    if (aac && std::strcmp(decoder->name, "aac") != 0 && !mAllAacThroughFdk) {
        decoder = avcodec_find_decoder_by_name("aac");
        if (!decoder) {
            FA_FAIL(kOpenFailure, "ffmpeg aac codec not found");
            return kOpenFailure;
        }
    }

    int ret = 0;
    // The first round takes the decoder chosen above, or libfdk_aac at once for AAC of profile 30
    // if key 25321 is set. The second is reached only with key 25321 set and key 25322 clear, so
    // it uses libfdk_aac.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (mSupportXHEAAC && !mAllAacThroughFdk && (attempt == 1 || (aac && profile == kProfileAacXHE))) {
            const AVCodec* fdk = avcodec_find_decoder_by_name("libfdk_aac");
            if (!fdk) {
                FA_FAIL(kOpenFailure, "libfdk_aac decoder not found");
                return kOpenFailure;
            }
            decoder = fdk;
        }
        mDecoder = decoder;
        mContext = avcodec_alloc_context3(decoder);
        if (!mContext) return kOpenFailure;

        mContext->opaque = nullptr;
        // Repeated in each round, since the copy belongs to the context and is freed with a failed
        // one. Decoders read it during avcodec_open2, so it must be in place before that.
        copyExtradataToContext();
        mContext->bit_rate = static_cast<int64_t>(parameter->getInt64Value(kParamBitRate, 0));
        mContext->profile = profile;
        mSampleFormat = parameter->getIntValue(kParamSampleFormat, -1);
        mContext->sample_fmt = static_cast<AVSampleFormat>(mSampleFormat);
        mSampleRate = parameter->getIntValue(kParamSampleRate, 0);
        mContext->sample_rate = mSampleRate;
        mChannels = parameter->getIntValue(kParamChannels, 0);
        if (mChannels > 0) {
            av_channel_layout_uninit(&mContext->ch_layout);
            av_channel_layout_default(&mContext->ch_layout, mChannels);
        }
        mSamplesPerFrame = parameter->getIntValue(kParamSamplesPerFrame, 0);
        mContext->thread_count = 1;
        mContext->bits_per_raw_sample = parameter->getIntValue(kParamBitsPerRawSample, 0);
        mContext->frame_size = parameter->getIntValue(kParamFrameSize, 0);
        mContext->bits_per_coded_sample = parameter->getIntValue(kParamBitsPerCodedSample, 0);
        mContext->block_align = parameter->getIntValue(kParamBlockAlign, 0);
        AVIntPair packetTimeBase{0, 1};
        AVIntPair timeBase{0, 1};
        parameter->getValue(kParamPacketTimeBase, &packetTimeBase, sizeof(packetTimeBase));
        parameter->getValue(kParamTimeBase, &timeBase, sizeof(timeBase));
        mContext->pkt_timebase = AVRational{packetTimeBase.num, packetTimeBase.den};
        mContext->time_base = AVRational{timeBase.num, timeBase.den};
        // Kept for advanceNextPts, which reads the first sample count in this time base and then
        // replaces it with 1/rate.
        mDurationTimeBase[0] = timeBase.num;
        mDurationTimeBase[1] = timeBase.den;
        mBytesPerSample = av_get_bytes_per_sample(mContext->sample_fmt);
        mPlanar = av_sample_fmt_is_planar(mContext->sample_fmt);

        const char* name = decoder->name;
        if (std::strcmp(name, "aac") == 0) {
            mDecoderKind = kKindAac;
        } else if (std::strcmp(name, "aac_latm") == 0) {
            mDecoderKind = kKindAacLatm;
        } else if (std::strcmp(name, "libfdk_aac") == 0) {
            mDecoderKind = kKindFdkAac;
            FA_INFO("mAudioCodecName libfdk_aac");
        } else if (decoder->id == AV_CODEC_ID_OPUS) {
            mDecoderKind = kKindOpus;
            FA_INFO("mAudioCodecName opus");
        } else {
            mDecoderKind = 0;
        }

        AVDictionary* options = nullptr;
        av_dict_set(&options, "refcounted_frames", "1", 0);
        av_dict_set(&options, "threads", "auto", 0);
        if (mDecoderKind == kKindFdkAac) av_dict_set_int(&options, "level_limit", 0, 0);
        av_dict_set_int(&options, "fix_sbr_skip_samples", 1, 0);
        const int handleExtradata = parentInt(kKeyHandleExtradata, 0);
        av_dict_set(&options, "handle_audio_extradata", handleExtradata != 0 ? "true" : "false", 0);
        FA_INFO("mAudioCodecName is %s;handle audio extradata:%d", name, handleExtradata);

        ret = avcodec_open2(mContext, decoder, &options);
        // avcodec_open2 removes the options it recognised and leaves the others, so they can be
        // listed only after it. The dictionary has to be freed on failure too.
        logUnusedOptions(options, name);
        av_dict_free(&options);
        if (ret >= 0) break;

        FA_ERROR(ret, "ffmpeg avcodec_open2 failed : %d", ret);
        // Only the context is dropped here; close would also release the scratch packet and the
        // pooled buffers that the second round still needs.
        if (attempt == 0 && mSupportXHEAAC && !mAllAacThroughFdk) {
            avcodec_free_context(&mContext);
            continue;
        }
        close();
        return kOpenFailure;
    }

    if (mSampleFormat == -1) mSampleFormat = mContext->sample_fmt;
    if (!mReceiveFrame) mReceiveFrame = av_frame_alloc();
    if (!mReceiveFrame) {
        close();
        return kOpenFailure;
    }
    // Clearing the count makes the first frame differ from the stored format: 1024 samples against
    // 0 lets checkChange report 3 even if all else matches.
    mSamplesPerFrame = 0;
    codecOpened();
    return 0;
}

void FFACodecer::codecOpened() { FFCodecer::codecOpened(); }

// Returns 0 for an unchanged format, otherwise takes the new one over and returns 3. A format
// whose byte size came out as 0 is reported again with the next frame.
int FFACodecer::checkChange(AVFrame* frame) {
    const int channels = frame->ch_layout.nb_channels;
    if (mFormatKnown && mFrameSize != 0 && frame->nb_samples == mSamplesPerFrame && frame->format == mSampleFormat &&
        frame->sample_rate == mSampleRate && channels == mChannels) {
        return 0;
    }
    // An absent switch reads as -1 and counts as on; 0 turns it off. As processBuffer has already
    // run for this frame, the flag takes effect from the next one.
    const int heSwitch = parentInt(kKeyHeFlagSwitch, -1);
    const int heFlag = heSwitch != 0 && (mProfile == kProfileAacHeV2 || mProfile == kProfileAacHe) ? 1 : 0;
    setIntValue(kKeyHeFlag, heFlag);

    mSamplesPerFrame = frame->nb_samples;
    mSampleFormat = frame->format;
    mSampleRate = frame->sample_rate;
    mChannels = channels;
    mBytesPerSample = av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format));
    mPlanar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format));
    // Computed in 64 bits and then limited to the 32-bit field: 2 channels of 1024 samples at 4
    // bytes give 8192.
    const int64_t bytes = static_cast<int64_t>(mChannels) * mSamplesPerFrame * mBytesPerSample;
    mFrameSize = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(bytes, 0), INT32_MAX));
    mFormatKnown = true;
    FA_INFO("audio change nb_samples:%d foramt:%d channel:%d frame_size:%d ret:%d", mSamplesPerFrame, mSampleFormat,
            mChannels, mFrameSize, 3);
    return 3;
}

// Works in milliseconds: pts 1000 with 1024 samples at 48000 Hz gives 1021.33, cut to 1021.
// INT64_MIN means that no expected time is known, as with a rate of 0.
void FFACodecer::advanceNextPts(const AVFrame* frame) {
    const int rate = mSampleRate;
    int64_t next = INT64_MIN;
    if (rate > 0 && mDurationTimeBase[1] != 0) {
        const int64_t samples = av_rescale_q(frame->nb_samples, AVRational{mDurationTimeBase[0], mDurationTimeBase[1]},
                                             AVRational{1, rate});
        if (samples != INT64_MIN) {
            const double value = static_cast<double>(frame->pts) + (1.0 / rate) * static_cast<double>(samples) * 1000.0;
            // Out of the 64-bit range: no value.
            if (std::isfinite(value) && value > -9.2e18 && value < 9.2e18) next = static_cast<int64_t>(value);
        }
    }
    mNextPts = next;
    mDurationTimeBase[0] = 1;
    mDurationTimeBase[1] = rate;
}

int FFACodecer::processBuffer(AVFrame* frame) {
    // Leaves the decoder's pts alone and also keeps mNextPts where it was.
    if (parentInt(kKeyLeaveTimestamps, 0) > 0) return 0;
    const int profile = mProfile;

    // Profile HE takes this path unconditionally. HE v2 needs key 25261, and key 25324 lets other
    // profiles in on the same condition.
    const bool hePath = ((profile == kProfileAacHeV2 || parentInt(kKeyHeV2Continuity, 0) > 0) &&
                         parentInt(kKeyHeContinuity, 0) > 0) ||
                        profile == kProfileAacHe;
    if (hePath && frame->pts != AV_NOPTS_VALUE && frame->pts > 0) {
        // The expected time is cut to whole milliseconds, so a stream pts may lie one above it:
        // with 1021 expected, 1022 becomes 1021. Larger gaps are left as they are.
        if (mNextPts > 0 && mNextPts != INT64_MAX && frame->pts == mNextPts + 1) frame->pts = mNextPts;
        advanceNextPts(frame);
    } else if (frame->pts == AV_NOPTS_VALUE) {
        // Without an expected time the frame keeps AV_NOPTS_VALUE, and read then does not compare
        // it with the seek target.
        if (mNextPts != INT64_MIN) {
            frame->pts = mNextPts;
            advanceNextPts(frame);
        }
    } else {
        advanceNextPts(frame);
    }

    const int hePreRoll = parentInt(kKeyHePreRoll, 0);
    // A frame that starts before zero and ends after it is moved to 0, for example pts -10 with 21
    // ms of sound. mNextPts stays at 11, so the following frame is not shifted.
    if (((profile == kProfileAacHeV2 && hePreRoll > 0) || profile == kProfileAacHe) &&
        frame->best_effort_timestamp < 0 && mNextPts > 0 && frame->pkt_duration > 0) {
        frame->pts = 0;
    }

    // A pts of -1 lies below even a target of 0, so read hands such a frame out with serial -2. HE
    // v2 without key 25247 is marked throughout this window, otherwise a frame is marked if its
    // end lies below zero.
    if (parentInt(kKeyHeFlag, 0) != 0 && mDecoderKind == kKindAac && mSeek.packetsSent <= kMaxPrimingPackets) {
        if (profile == kProfileAacHeV2) {
            if (hePreRoll <= 0 || mNextPts < 0) frame->pts = -1;
        } else if (profile == kProfileAacHe) {
            if (mNextPts < 0) frame->pts = -1;
        }
    }
    return 0;
}

void FFACodecer::initCache() {
    const int n = parentInt(kKeyCacheCount, -1);
    const int free = freeBuffers();
    if (n == std::max(poolCapacity(), free)) return;
    mFramePool.setMaximum(n);
    mFramePool.allocCaches(n);
    if (n < free) return;
    // Tops the pool up from what is free: 8 wanted with 3 free adds 5. An absent key gives -1 and
    // adds none.
    for (int i = free; i < n; ++i) {
        AVBuffer* buffer = new ffmpeg::FFAudioBuffer();
        mFramePool.push_l(buffer, true);
    }
}

int FFACodecer::recycle(AVBuffer* buffer) {
    if (!buffer) return -1;
    if (buffer->bufType() == kBufferAudio) {
        mFramePool.push_l(buffer, true);
        // Signalled after the push, so whoever wakes up finds the buffer already back in the pool.
        if (mMonitorOn && mMonitor) mMonitor->checkAndSignal();
        return 0;
    }
    delete buffer;
    return 0;
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
