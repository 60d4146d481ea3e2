/*
 * Supplies the audio-specific steps that the AVDecoder base builds on: pads, codecer choice, queue
 * sizing, packet filtering and loudness measurement. The constructor creates the pads and links
 * the target, open names the module before the base opens, and openCodec hands back a codecer only
 * once it is both open and started. When updateParameter runs, it copies the codecer's real format
 * into the shared stream parameters, resizes the frame queue through initCached and then queues a
 * snapshot of those parameters. monitorAudio reads the sample format from the same parameters, so
 * its scaling depends on updateParameter having stored the current one.
 */
#include "player/codec/AudioDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "core/utils/AVLogger.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVFactory.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVMessageIds.h"
#include "player/codec/AVDecoderKeys.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

using namespace decoder_keys;

namespace {
constexpr const char* kTag = "didi";
constexpr const char* kFile = "AudioDecoder.cpp";
constexpr int64_t kRmsWindowMs = 5000;
constexpr float kS16Square = 1073676288.0f; // 32767 squared
} // namespace

// Passes this to the logger, so it works only inside non-static member functions.
#define AD_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

AudioDecoder::AudioDecoder(int ownerId, AVSource* parent, const yqbkit::RefPtr<AVOptionStore>& store,
                           AVStreamResponder* target)
    : AVDecoder(203, ownerId, parent, store) {
    // The pads have to exist before linkTargetResponder runs, since linking joins the target to
    // the input pad made here. During construction the virtual call resolves to this class's own
    // loadStaticPads.
    loadStaticPads();
    linkTargetResponder(target);
    mThreadOmitting = configInt(kCfgAudioThreadOmit, 0) == 2;
    mThread2NoJoin = (configInt(kCfgAudioNoJoin, 0) & kNoJoinBit) != 0;
    mAudioRMSMonitorEnabled = optionInt(kOptRms, 0) != 0;
    AD_LOG(AV_LOG_LEVEL_INFO, "mThread2NoJoin: %d, mAudioRMSMonitorEnabled is %d", mThread2NoJoin ? 1 : 0,
           mAudioRMSMonitorEnabled ? 1 : 0);
}

AudioDecoder::~AudioDecoder() = default;

int AudioDecoder::loadStaticPads() {
    yqbkit::RefPtr<AVStreamPad> input = yqbkit::RefPtr<AVStreamPad>::makeNew<AVStreamInputPad>(this, 1, -1);
    yqbkit::RefPtr<AVStreamPad> output = yqbkit::RefPtr<AVStreamPad>::makeNew<AVStreamOutputPad>(this, 1, -1);
    addInputPad(input);
    addOutputPad(output);
    mAudioInputPad = input;
    mAudioOutputPad = output;
    // The same two pads also serve as the relay pads, so events relayed upstream or downstream
    // travel over the audio links.
    mUpstreamRelayPad = input;
    mDownstreamRelayPad = output;
    return 0;
}

int AudioDecoder::open() {
    // The default name stays in place when there is no handler to supply another.
    char name[16] = "ADecode";
    if (handler()) handler()->getIdentityThreadName(name, "ADecode");
    setName(name);
    const int flags = configInt(kCfgModuleFlags, 0);
    // Cancel wait counts as on only when both flag bits are set; here the result is just logged.
    AD_LOG(AV_LOG_LEVEL_INFO, "audio decoder cancel wait: %d",
           (flags & kFlagAudioCancelWait) && (flags & kFlagCancelWait) ? 1 : 0);
    return AVDecoder::open();
}

int AudioDecoder::openCodec(Strong<RefParameter>& parameter, Light<AVCodecer>& holder) {
    if (!parameter) return -1;
    const int rate = parameter->getIntValue(kKeySampleRate, 44100);
    // Provisional size until initCached computes one from the real frame length. Both branches
    // meet at 65536 / 4096 = 16, and a rate of 96000 gives 23. A positive configured size replaces
    // either result.
    int capacity = rate < 65536 ? 16 : rate / 4096;
    const int suggested = configInt(kCfgAudioCacheSize, 0);
    if (suggested > 0) {
        capacity = suggested;
        AD_LOG(AV_LOG_LEVEL_INFO, "suggestCacheSize:%d", suggested);
    }
    mQueueCapacity.store(capacity);
    mQueue.allocCaches(capacity);

    // A missing hardware key counts as 1, so software is forced only by an explicit 0 or by
    // mOpenSoftwareOnly.
    bool forceSoftware = parameter->getIntValue(kKeyHardware, 1) == 0 || mOpenSoftwareOnly;
    const int codecId = parameter->getIntValue(kKeyCodecId, -1);
    yqbkit::RefDyn<AVFactory> factory;
    if (mPanel) mPanel->getRefDyn(kObjFactory, factory);
    // Runs at most twice: the only continue sets forceSoftware, and the fallback branch requires
    // it to be unset.
    for (;;) {
        Light<AVCodecer> codecer;
        // The factory stays null when there is no panel, so it is tested before the call. A
        // creation failure returns -1 without posting an error message, unlike a failed open.
        if (!factory.get() || factory.get()->createCodecer(1, this, codecer, codecId, forceSoftware ? 1 : 0) != 0 ||
            !codecer) {
            AD_LOG(AV_LOG_LEVEL_ERROR, "creater codec error.codec id:%d", codecId);
            return -1;
        }
        const int opened = codecer->open();
        if (opened != 0) {
            // Falls back only if the codecer that failed reports itself as hardware. It is closed
            // and released before the next round creates its replacement.
            if (!forceSoftware && codecer->getIntValue(kKeyHardware, 0) == 1) {
                AD_LOG(AV_LOG_LEVEL_INFO, "ahrdware audio codec failed fallback to ffmpeg codec");
                codecer->close();
                codecer.reset();
                forceSoftware = true;
                continue;
            }
            AD_LOG(AV_LOG_LEVEL_ERROR, "codec open failed, ret = %d", opened);
            postMessage(kMsgIsError, kAVMsgTargetWrapper, opened, 6);
            codecer->close();
            return -1;
        }
        // A failed start ends the attempt with no software retry, even for a hardware codecer.
        if (codecer->start() != 0) {
            codecer->close();
            return -1;
        }
        // The holder is assigned only here, so on every failure path the caller's reference is
        // left as it was.
        holder = codecer;
        AD_LOG(AV_LOG_LEVEL_INFO, "AVCodecer:%p", static_cast<void*>(codecer.get()));
        return 0;
    }
}

void AudioDecoder::initCached(const Light<AVCodecer>& codec) {
    const int samples = codec ? codec->getIntValue(kKeySamplesPerFrame, 0) : 0;
    const int rate = codec ? codec->getIntValue(kKeySampleRate, 0) : 0;
    // Stays 0 when the frame length or rate is unknown, which the clamp below turns into the
    // minimum of 16. The test also keeps both divisions away from zero.
    double candidate = 0.0;
    if (samples > 0 && rate > 0) {
        mPacketDuration.store(static_cast<int64_t>(samples) * 1000 / rate);
        // Aims at about half a second of frames. With 1024 samples at 44100 Hz a frame lasts 23 ms
        // and 44100 / 2048 gives 21, so the candidate is 21.5 and the capacity 21. Very short
        // frames, such as 64 samples at 48000 Hz (375), are cut to 220.
        candidate = static_cast<double>(rate / (2 * samples)) + 0.5;
    }
    AVCtlPack2 frameInfo(kCtlFrameInfoChanged, kKeyStreamKind, 1, kKeySamplesPerFrame, samples);
    if (yqbkit::RefPtr<AVStreamPad> pad = relayPad()) pad->sendEvent(&frameInfo);
    const int capacity = static_cast<int>(std::min(220.0, std::max(16.0, candidate)));
    mQueueCapacity.store(capacity);
    mQueue.allocCaches(capacity);
}

// Returns 0 to accept a packet. One whose serial differs from the current one yields kStepDropped,
// unless it carries the hidden serial while the option allowing it is set.
int AudioDecoder::checkSerial(AVBuffer* packet) {
    const int serial = packet->getIntValue(kKeySerial, 0);
    if (serial == mSerial.load()) return 0;
    if (serial == kSerialHidden && optionInt(kOptHeFlag, 0) != 0) return 0;
    return kStepDropped;
}

void AudioDecoder::updateParameter(const Light<AVCodecer>& codec) {
    AD_LOG(AV_LOG_LEVEL_INFO, "updateParameter");
    if (!codec) return;
    // The previous size is the default, so a codecer that does not report one leaves it unchanged.
    mFrameSize = codec->getIntValue(kKeyFrameBytes, mFrameSize);
    const int samples = codec->getIntValue(kKeySamplesPerFrame, 0);
    const int channels = codec->getIntValue(kKeyChannels, 0);
    const int format = codec->getIntValue(kKeySampleFormat, -1);
    const int rate = codec->getIntValue(kKeySampleRate, 0);
    AD_LOG(AV_LOG_LEVEL_INFO, "mFrameSize : %d, frameNBSamples : %d, channelCount: %d, sampleRate: %d, fmt: %d",
           mFrameSize, samples, channels, rate, format);
    Strong<RefParameter> parameter = mParameter.strong();
    if (parameter) {
        parameter->setIntValue(kKeySampleRate, rate);
        parameter->setIntValue(kKeyFrameBytes, mFrameSize);
        parameter->setIntValue(kKeySamplesPerFrame, samples);
        parameter->setIntValue(kKeySampleFormat, format);
        parameter->setIntValue(kKeyChannels, channels);
    }
    initCached(codec);
    // The clone is taken after the new values are written and queued after initCached has resized
    // the queue. Consumers thus get a snapshot in order with the frames, which later changes to
    // the shared parameters are not meant to alter.
    if (parameter) enqueue(parameter->clone());
    // Zero means not yet recorded, so the time is stored and the optional notification posted on
    // the first call only, not at later format changes.
    if (mFirstFrameTime.load() == 0) {
        mFirstFrameTime.store(wallMs());
        if (optionInt(kOptDecoderStartNotify, 0) != 0) {
            postMessage(kMsgIsNotify, kAVMsgTargetWrapper, 54, mStreamKind.load());
        }
    }
}

void AudioDecoder::monitorAudio(AVBuffer* frame) {
    if (!mAudioRMSMonitorEnabled || !frame) return;
    Strong<RefParameter> parameter = mParameter.strong();
    if (!parameter) return;
    const int format = parameter->getIntValue(kKeySampleFormat, -1);
    const int n = frame->getIntValue(kKeySamplesPerFrame, 0);
    const long data = frame->getPtrValue(kKeyPlanes);
    float sum = 0.0f;
    if (format == AV_SAMPLE_FMT_S16 || format == AV_SAMPLE_FMT_FLT || format == AV_SAMPLE_FMT_FLTP) {
        // Leaves before the sum or the sample count changes, so a frame without data does not
        // affect the mean.
        if (data == 0) return;
        if (format == AV_SAMPLE_FMT_S16) {
            const auto* samples = reinterpret_cast<const int16_t*>(data);
            for (int i = 0; i < n; ++i) {
                const float v = static_cast<float>(samples[i]);
                sum += v * v;
            }
            // Brings 16-bit input to the scale of float samples, where full scale squares to 1, so
            // one formula below serves both.
            sum /= kS16Square;
        } else {
            const auto* samples = reinterpret_cast<const float*>(data);
            for (int i = 0; i < n; ++i) sum += samples[i] * samples[i];
        }
    }
    mSquareSum += sum;
    mSampleCount += n > 0 ? n : 0;

    const int64_t t = nowMs();
    // A negative start means no window is open yet. The first frame opens it, and its samples,
    // already added above, count towards it.
    if (mWindowStart < 0) {
        mWindowStart = t;
        return;
    }
    if (t - mWindowStart <= kRmsWindowMs) return;
    int logged = -1;
    if (mSampleCount >= 1) {
        const double mean = static_cast<double>(mSquareSum) / mSampleCount;
        // The sign is flipped, so the stored value is decibels below full scale and grows as the
        // sound gets quieter: a mean of 0.25 gives 6, full scale 0. The tiny addend keeps log10
        // away from zero and caps pure silence at about 200.
        const auto db = static_cast<int>(-10.0 * std::log10(mean + 1e-20));
        logged = static_cast<int16_t>(db);
        mAudioRms.store(logged);
    }
    // The next window starts at this frame's time with empty totals. If no samples were counted,
    // -1 is logged and mAudioRms keeps its last value.
    mWindowStart = t;
    mSquareSum = 0.0f;
    mSampleCount = 0;
    AD_LOG(AV_LOG_LEVEL_INFO, "audio decoder rms db is %d", logged);
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
