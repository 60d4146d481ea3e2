/*
 * Holds the common part of an audio output and a block-based version that hands PCM from a writer
 * to the device's callback. AVVoice reads the stream parameters from its parent in open(), takes
 * in-band controls and computes the gains for fades. AVBlockVoice moves blocks in a circle:
 * fillBlock() fills a free block with interleaved samples and queues it, pullBlocks() copies it to
 * the device and puts it back among the free ones. mQueuedSamples follows the unplayed part of the
 * queue and gives the latency, while mSerial decides which queued blocks are still current. open()
 * has to succeed first, since rate, channels and sample size are divisors later on.
 */
#include "player/audio/AVVoice.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cstring>

#include "core/utils/AVLogger.h"
#include "core/utils/AVSampleUtils.h"
#include "core/utils/AVTime.h"
#include "platform/audiotoolbox/OutputUnit.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AVVoice.cpp";

// Uses `this`, which is why logNoDevice(), a free function, calls the logger directly with a null
// object.
#define VOICE_LOG(level, ...) av_logger_cprintf((level), kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

// Keys read from the parent.
constexpr int kKeyDuration = 51; // int64, ms
constexpr int kKeySampleFormat = 52;
constexpr int kKeyFrameSamples = 53;
constexpr int kKeyChannels = 54;
constexpr int kKeySampleRate = 65;
constexpr int kKeySupportFormats = 86;
constexpr int kKeySupportFormatCount = 87;
constexpr int kKeySerial = 96;
constexpr int kKeyMute = 145;
constexpr int kKeyLeftVolume = 147;
constexpr int kKeyRightVolume = 148;
constexpr int kKeyMaxVolume = 149;
constexpr int kKeyLogContext = 177;
constexpr int kKeyConfig = 179;
constexpr int kKeyMetrics = 180;
constexpr int kKeyEmbellishDuration = 25029;
constexpr int kKeySourceRate = 142;
constexpr int kKeySourceFrameSamples = 143;
// Samples added on top of the converted frame size in applyResamplingMargin().
constexpr int kResampleMargin = 120;
// Keys the voice answers or takes.
constexpr int kKeyLatency = 57;
constexpr int kKeyDrained = 129;
constexpr int kKeyEosDelay = 297;
constexpr int kKeyOption366 = 366;
constexpr int kKeyLazy = 385;
constexpr int kKeyEndPts = 960;
constexpr int kKeyStreamType = 25200;
constexpr int kKeyAttached = 1058;
constexpr int kKeyRunning = 1059;
constexpr int kKeyWriteTime = 783; // int64, to the parent
// Buffer keys.
constexpr int kKeyCode = 98;
constexpr int kKeyPts = 67;
constexpr int kKeyBytes = 74;
constexpr int kKeySeekTarget = 113;
constexpr int kKeyHold = 0;
// The plane of channel c is read with key 266 + c, so eight channels use 266 to 273.
constexpr int kKeyFirstPlane = 266;
// Configuration keys.
constexpr int kCfgEnableVolumeFade = 42018;
constexpr int kCfgVolumeFadeTime = 42019;

// Also the length of the plane array in fillBlock(); open() refuses streams with more channels.
constexpr int kMaxChannels = 8;
// The post-seek fade-in ends once it is this close (ms) to its full length.
constexpr int64_t kFadeInTail = 60;

// Codes found under kKeyCode in control buffers. kCodeHold is taken by AVBlockVoice::write(); the
// others are handled in AVVoice::write().
enum : int {
    kCodeSerial = 1,
    kCodePause = 3,
    kCodeResume = 4,
    kCodeFadeStart = 8,
    kCodeVolume = 56,
    kCodeFlush = 57,
    kCodeHold = 67,
};

// On failure the fallback is returned and not f, so whatever a failed read left in f is not used.
float floatValue(const AVValue* v, int key, float fallback) {
    float f = fallback;
    if (v->getValue(key, &f, sizeof(f)) != 0) return fallback;
    return f;
}

} // namespace

// ------------------------------------------------------------------- AVBLOCK

AVBLOCK::AVBLOCK(int n) : data(new uint8_t[n > 0 ? n : 1]()), capacity(n > 0 ? n : 0) {}

AVBLOCK::~AVBLOCK() { delete[] data; }

// The old samples are not kept: the new memory is zeroed, and len and pos stay as they were, so
// the caller has to fill the block and set both. For n below 1 one byte is still allocated, so
// data is never null although capacity is 0. Allocating before deleting leaves the block intact if
// new throws.
void AVBLOCK::reallocate(int n) {
    uint8_t* fresh = new uint8_t[n > 0 ? n : 1]();
    delete[] data;
    data = fresh;
    capacity = n > 0 ? n : 0;
}

// -------------------------------------------------------------------- AVVoice

namespace {

// Once per process: the output units found no sound device.
void logNoDevice() {
    av_logger_cprintf(AV_LOG_LEVEL_WARN, kTag, nullptr, kFile, __func__, __LINE__,
                      "no sound device opens: the sound goes to the silent sink, paced by the clock");
}

} // namespace

AVVoice::AVVoice(int typeId, AVSource* parent) : AVSource(typeId, 7, -1, parent) {
    // A local static is initialised once per process, even when several voices are built at the
    // same time, so the handler is registered a single time.
    static const bool told = (zvplatform::audiotoolbox::setNoDeviceHandler(&logNoDevice), true);
    (void)told;
}

AVVoice::~AVVoice() = default;

const void* AVVoice::logContext() const {
    return reinterpret_cast<const void*>(AVSource::getPtrValue(kKeyLogContext));
}

int AVVoice::setIntValue(int key, int value) {
    switch (valueKey(key)) {
    case kKeyOption366:
        mOption366 = value != 0;
        return 0;
    case kKeyStreamType:
        return setStreamType(value);
    default:
        return AVSource::setIntValue(key, value);
    }
}

int AVVoice::setInt64Value(int key, unsigned long long value) {
    switch (valueKey(key)) {
    case kKeyEndPts:
        mEndPts.store(static_cast<int64_t>(value), std::memory_order_relaxed);
        return 0;
    // embellish() measures the fade at the end of the stream against this value; 0 switches
    // embellish() off altogether.
    case kKeyDuration:
        mStreamDuration = static_cast<int64_t>(value);
        return 0;
    default:
        return AVSource::setInt64Value(key, value);
    }
}

int AVVoice::getValue(int key, void* out, unsigned long size) const {
    const int k = valueKey(key);
    if (k == kKeyLeftVolume || k == kKeyRightVolume || k == kKeyMaxVolume) {
        // The caller has to offer exactly the size of a float; a double or an untyped larger
        // buffer is refused with -1 and left untouched.
        if (out == nullptr || size != sizeof(float)) return -1;
        const float v = k == kKeyLeftVolume ? mLeftVolume : (k == kKeyRightVolume ? mRightVolume : getMaxVolume());
        std::memcpy(out, &v, sizeof(v));
        return 0;
    }
    return AVSource::getValue(key, out, size);
}

// Format, frame size, channels and rate come from the voice's own members, not from the parent, so
// after applyResamplingMargin() the frame size is the enlarged one.
int AVVoice::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
    case kKeySampleFormat:
        return mFormat;
    case kKeyFrameSamples:
        return mFrameSampleNB;
    case kKeyChannels:
        return mChannels;
    case kKeyLatency:
        return getLatency(defaultValue);
    case kKeySampleRate:
        return mSampleRate;
    case kKeyDrained:
        return 0;
    case kKeyMute:
        return mMute.load(std::memory_order_relaxed);
    case kKeyEosDelay:
        return getEosDelay(defaultValue);
    case kKeyOption366:
        return mOption366 ? 1 : 0;
    case kKeyLazy:
        return 0;
    default:
        return AVSource::getIntValue(key, defaultValue);
    }
}

// Reads the parameters, rejects what the voice cannot handle, then picks the format index and gain
// function. A failure returns -1 before AVSource::open() is reached, so the base class is opened
// only for a usable format.
int AVVoice::open() {
    yqbkit::RefDyn<AVConfig> config;
    AVSource::getRefDyn(kKeyConfig, config);
    mConfig = config.toRefPtr();
    yqbkit::RefDyn<AVMetrics> metrics;
    AVSource::getRefDyn(kKeyMetrics, metrics);
    mMetrics = metrics.toRefPtr();

    // A volume that the parent does not supply keeps its present value.
    float volume = 0.0f;
    if (AVSource::getValue(kKeyLeftVolume, &volume, sizeof(volume)) == 0) mLeftVolume = volume;
    if (AVSource::getValue(kKeyRightVolume, &volume, sizeof(volume)) == 0) mRightVolume = volume;
    mMute.store(AVSource::getIntValue(kKeyMute, 0), std::memory_order_relaxed);
    // The calls name AVSource explicitly because the voice's own getIntValue() would answer these
    // keys from the very members that are being filled here.
    mSampleRate = AVSource::getIntValue(kKeySampleRate, 0);
    mChannels = AVSource::getIntValue(kKeyChannels, 0);
    mFrameSampleNB = AVSource::getIntValue(kKeyFrameSamples, 0);
    mFormat = AVSource::getIntValue(kKeySampleFormat, 0);
    mStreamDuration = static_cast<int64_t>(AVSource::getInt64Value(kKeyDuration, 0));
    mVolumeFadeEmbellishmentTime = mConfig ? mConfig->getIntValue(kCfgVolumeFadeTime, 600) : 600;
    mEnableVolumeFade = mConfig ? mConfig->getIntValue(kCfgEnableVolumeFade, 0) : 0;
    VOICE_LOG(AV_LOG_LEVEL_INFO,
              "start && mFrameSampleNB:%d,mSampleRate:%d,mChannels:%d,mFormat:%d,mute:%d,mEnableVolumeFade:%d,"
              "mVolumeFadeEmbellishmentTime: %lld",
              mFrameSampleNB, mSampleRate, mChannels, mFormat, mMute.load(std::memory_order_relaxed),
              mEnableVolumeFade, static_cast<long long>(mVolumeFadeEmbellishmentTime));
    const int sampleBytes = utils::AVSampleUtils::getSamplePerBytes(mFormat);
    // Rate, channel count and sample size are used as divisors later, so none of them may be zero.
    // Packed U8 is refused as well; U8P is not caught by this test.
    if (mSampleRate <= 0 || mChannels <= 0 || mFrameSampleNB <= 0 || mFormat == AV_SAMPLE_FMT_U8 || sampleBytes < 1) {
        return -1;
    }
    if (mChannels > kMaxChannels) {
        VOICE_LOG(AV_LOG_LEVEL_ERROR, "too many channels: %d", mChannels);
        return -1;
    }
    VOICE_LOG(AV_LOG_LEVEL_INFO, "will open audio device.");

    // Stays -1 when the parent has no table or the format is not in it; opening goes on
    // regardless. The first matching entry wins.
    mFormatIndex = -1;
    int count = 0;
    const AVSupportFormat* table = getSupportFmts(count);
    for (int i = 0; table != nullptr && i < count; ++i) {
        if (table[i].sampleFormat == mFormat) {
            mFormatIndex = i;
            break;
        }
    }
    mBytesPerSample = sampleBytes;
    // Relies on the order of libavutil's sample format enum, where U8P is 5: S16 (1) and FLT (3)
    // give 1, S16P (6) gives 0.
    mIsPacked = mFormat < AV_SAMPLE_FMT_U8P ? 1 : 0;
    mEmbellishDuration = AVSource::getIntValue(kKeyEmbellishDuration, -1);
    // Cleared first, since a voice opened again may have other settings. A null function is what
    // tells embellish() and the volume fade to leave the samples alone.
    mGainFunc = nullptr;
    if (mEmbellishDuration > 0 || mEnableVolumeFade != 0) {
        // Packed and planar variants share a function, as the gain depends only on the sample type
        // and fillBlock() stores planar input interleaved anyway. Types not listed, such as S32,
        // get no function and play without fades.
        switch (mFormat) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_U8P:
            mGainFunc = &utils::AVSampleUtils::embellisheU8Sample;
            break;
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S16P:
            mGainFunc = &utils::AVSampleUtils::embellisheS16Sample;
            break;
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_FLTP:
            mGainFunc = &utils::AVSampleUtils::embellisheFLTSample;
            break;
        default:
            break;
        }
    }
    // A negative start keeps the post-seek fade in embellish() off, because that branch needs a
    // start above 0. A new serial or a kCodeFadeStart control sets a real one.
    if (mEmbellishDuration > 0) mEmbellishStartPts = -mEmbellishDuration;
    VOICE_LOG(AV_LOG_LEVEL_INFO, "end");
    AVSource::open();
    return 0;
}

void AVVoice::close() { AVSource::close(); }

int AVVoice::start() {
    AVSource::start();
    mWriteCount = 0;
    // pullBlocks() drops blocks whose serial differs from this one, so it has to be current before
    // sound from a new run can be heard.
    mSerial.store(AVSource::getIntValue(kKeySerial, -1), std::memory_order_relaxed);
    return 0;
}

void AVVoice::stop() { AVSource::stop(); }

// Controls only: null and media buffers are ignored with 0. The buffer is read but not given back
// here.
int AVVoice::write(AVBuffer* buffer) {
    if (buffer == nullptr || buffer->bufType() != kBufferControl) return 0;
    switch (buffer->getIntValue(kKeyCode, -1)) {
    case kCodeSerial:
        mSerial.store(buffer->getIntValue(kKeySerial, -1), std::memory_order_relaxed);
        // A running fade is cancelled because its start pts was taken before the serial changed
        // and does not fit the pts that follow.
        updateVolumeFadeMode(kVoiceFadeNone);
        break;
    case kCodePause:
        pause();
        break;
    case kCodeResume:
        resume();
        break;
    case kCodeFadeStart:
        // The seek target becomes the start of the fade-in that embellish() applies. Without the
        // key the value is -1, which means no such fade.
        mEmbellishStartPts = buffer->getIntValue(kKeySeekTarget, -1);
        break;
    case kCodeVolume:
        // A side that is missing from the control keeps its current volume.
        setVolume(floatValue(buffer, kKeyLeftVolume, mLeftVolume), floatValue(buffer, kKeyRightVolume, mRightVolume));
        break;
    case kCodeFlush:
        flush();
        break;
    default:
        break;
    }
    return 0;
}

void AVVoice::setVolume(float left, float right) {
    mLeftVolume = left;
    mRightVolume = right;
}

float AVVoice::getMaxVolume() const { return 100.0f; }

// For example, 4410 queued samples at 44100 Hz give 100 ms. The product is formed in 64 bits
// because samples times 1000 passes the int range at about 2.1 million samples. A negative count
// or an unknown rate reads as no latency; the default argument is ignored.
int AVVoice::getLatency(int) const {
    const int queued = mQueuedSamples.load(std::memory_order_relaxed);
    if (queued < 0 || mSampleRate <= 0) return 0;
    return static_cast<int>(static_cast<int64_t>(queued) * 1000 / mSampleRate);
}

int AVVoice::getEosDelay(int value) const { return getLatency(value); }

// Returns -1 when nothing changes. Muting also ends a volume fade, while unmuting does not start
// one.
int AVVoice::setIsMute(int mute) {
    if (mute == mMute.load(std::memory_order_relaxed)) return -1;
    VOICE_LOG(AV_LOG_LEVEL_INFO, "AVVoice::setIsMute : %d", mute);
    mMute.store(mute, std::memory_order_relaxed);
    if (mute != 0) updateVolumeFadeMode(kVoiceFadeNone);
    return 0;
}

// pause() and resume() return -1 when the voice is already in the wanted state, so a caller can
// tell a change from a repeated request; write() ignores that result.
int AVVoice::pause() {
    if (mPaused != 0) return -1;
    mPaused = 1;
    return 0;
}

int AVVoice::resume() {
    if (mPaused == 0) return -1;
    mPaused = 0;
    return 0;
}

// From here to statusReset() are defaults for voices without a block queue: they do nothing and
// report success, except forceWrite(), whose -1 says that the buffer was not taken.
int AVVoice::flush() { return 0; }

int AVVoice::setStreamType(int) { return 0; }

int AVVoice::forceWrite(AVBuffer*) { return -1; }

int AVVoice::drainBlocks(AVBlockQueue*) { return 0; }

int AVVoice::instillBlocks(AVBlockQueue*) { return 0; }

int AVVoice::statusReset() { return 0; }

void AVVoice::updateVolumeFadeMode(int mode) {
    mFadeMode.store(mode, std::memory_order_relaxed);
    // -1 means "not begun": processVolumeFadeIfNeeded() puts in the pts of the first block it
    // meets, so the fade runs on stream time from the first sound played and not from the moment
    // of this call.
    mFadeStartPts.store(-1, std::memory_order_relaxed);
    VOICE_LOG(AV_LOG_LEVEL_INFO, "voice update volume fade mode: %d", mode);
}

const AVSupportFormat* AVVoice::getSupportFmts() const {
    return reinterpret_cast<const AVSupportFormat*>(AVSource::getPtrValue(kKeySupportFormats));
}

const AVSupportFormat* AVVoice::getSupportFmts(int& count) const {
    const AVSupportFormat* table = getSupportFmts();
    // A null table forces the count to 0, so a loop over the result needs no further check;
    // otherwise the parent's count is clamped before use.
    count = table != nullptr ? clampSupportFormatCount(AVSource::getIntValue(kKeySupportFormatCount, 0)) : 0;
    return table;
}

void AVVoice::reportWriteTime() {
    if (AVSource* p = parent()) {
        p->setInt64Value(kKeyWriteTime, static_cast<unsigned long long>(utils::AVTime::getSystemTime()));
    }
}

// Mono data looks the same either way and counts as packed. The buffer's stated format decides if
// it is a valid one; otherwise the number of planes does, so a stereo buffer without a format but
// with two planes is planar.
bool AVVoice::isPlanarInput(const AVBuffer* buffer, int channels, int planesFound) {
    if (channels < 2) return false;
    const int format = buffer->getIntValue(kKeySampleFormat, AV_SAMPLE_FMT_NONE);
    if (format > AV_SAMPLE_FMT_NONE && format < AV_SAMPLE_FMT_NB) {
        return av_sample_fmt_is_planar(static_cast<AVSampleFormat>(format)) != 0;
    }
    return planesFound >= 2;
}

// Enlarges the frame size so that a frame still fits after rate conversion. With 1024 samples at
// 44100 Hz, a voice rate of 48000 and a frame size of 1024, x is about 1115.6, giving 1115 + 120 =
// 1235. Equal or unknown rates change nothing. The margin is added on each call, so a second call
// without a reset grows the size again.
void AVVoice::applyResamplingMargin() {
    const int sourceRate = AVSource::getIntValue(kKeySourceRate, mSampleRate);
    if (sourceRate <= 0 || sourceRate == mSampleRate) return;
    const int sourceSamples = AVSource::getIntValue(kKeySourceFrameSamples, 0);
    const double x = static_cast<double>(mSampleRate) * sourceSamples / sourceRate + 1.0;
    mFrameSampleNB = (x > mFrameSampleNB ? static_cast<int>(x) : mFrameSampleNB) + kResampleMargin;
}

// Applies one gain to the whole buffer if its pts lies in one of three windows of length d: the
// start of the stream, the time after a seek or serial change, or the end of the stream. With d =
// 200 and a duration of 10000, pts 50 gives 0.25 and pts 9900 gives 0.5.
void AVVoice::embellish(AVBuffer* buffer, uint8_t* const* planes, int samples) {
    if (mGainFunc == nullptr || mStreamDuration == 0 || mEmbellishDuration <= 0 || samples <= 0) return;
    const int64_t p = static_cast<int64_t>(buffer->getInt64Value(kKeyPts, 0));
    const int64_t d = mEmbellishDuration;
    const int serial = buffer->getIntValue(kKeySerial, -1);
    // A new serial starts a fade-in at this buffer's pts. Storing it in mSerial also makes
    // pullBlocks() drop the blocks still queued under the former serial.
    if (serial != mSerial.load(std::memory_order_relaxed)) {
        mSerial.store(serial, std::memory_order_relaxed);
        mEmbellishStartPts = p;
    }
    float gain;
    // A negative pts is clamped, so the gain starts at 0 and cannot turn the signal over.
    if (p < d) {
        gain = static_cast<float>(std::max<int64_t>(p, 0)) / static_cast<float>(d);
    } else if (mEmbellishStartPts > 0 && p - mEmbellishStartPts < d) {
        const int64_t e = p - mEmbellishStartPts;
        gain = static_cast<float>(std::max<int64_t>(e, 0)) / static_cast<float>(d);
        // Ends the window early. With d = 200, a buffer at e = 150 still gets 0.75, but as 150 is
        // above 140 the start is cleared, and the next buffer with this serial is not faded in.
        if (e > d - kFadeInTail) mEmbellishStartPts = 0;
    } else if (mStreamDuration - p < d) {
        gain = static_cast<float>(std::max<int64_t>(mStreamDuration - p, 0)) / static_cast<float>(d);
    } else {
        return;
    }
    const size_t bytes = static_cast<size_t>(mBytesPerSample) * static_cast<size_t>(samples) * mChannels;
    mGainFunc(planes, bytes, nullptr, gain);
}

// Scales the bytes that are about to be played, in place. It works at the moment of playing, not
// of filling, so a fade also takes hold of blocks that were queued before it was requested.
void AVVoice::processVolumeFadeIfNeeded(AVBLOCK* block, int bytes) {
    if (mEnableVolumeFade == 0 || bytes <= 0) return;
    const int mode = mFadeMode.load(std::memory_order_relaxed);
    if (mode != kVoiceFadeIn && mode != kVoiceFadeOut) return;
    int64_t start = mFadeStartPts.load(std::memory_order_relaxed);
    // The first block after updateVolumeFadeMode() fixes the start. If its pts is negative too,
    // the fade is given up below.
    if (start < 0) {
        start = block->pts;
        mFadeStartPts.store(start, std::memory_order_relaxed);
    }
    const int64_t t = mVolumeFadeEmbellishmentTime;
    // Resets run on the device's thread: quietly, without the log line.
    if (start < 0 || mGainFunc == nullptr || t <= 0) {
        mFadeMode.store(kVoiceFadeNone, std::memory_order_relaxed);
        mFadeStartPts.store(-1, std::memory_order_relaxed);
        return;
    }
    const int64_t e = block->pts - start;
    float gain;
    // With t = 600, a block 150 ms after the start gets 0.75. From 600 ms on the gain is 0 and the
    // mode stays, so the sound remains silent until another mode is set; a fade-in, by contrast,
    // resets itself once it is over.
    if (mode == kVoiceFadeOut) {
        gain = std::clamp(static_cast<float>(t - std::max<int64_t>(e, 0)) / static_cast<float>(t), 0.0f, 1.0f);
    } else if (e >= 0 && e < t) {
        gain = std::clamp(static_cast<float>(e) / static_cast<float>(t), 0.0f, 1.0f);
    } else {
        mFadeMode.store(kVoiceFadeNone, std::memory_order_relaxed);
        mFadeStartPts.store(-1, std::memory_order_relaxed);
        return;
    }
    // Starts at pos and covers only the given bytes. A block played over several pulls therefore
    // has no part scaled twice.
    uint8_t* plane = block->data + block->pos;
    mGainFunc(&plane, static_cast<size_t>(bytes), nullptr, gain);
}

// --------------------------------------------------------------- AVBlockVoice

AVBlockVoice::AVBlockVoice(int typeId, AVSource* parent)
    : AVVoice(typeId, parent), mBlockQueue("voice blocks"), mFreeBlocks("voice free blocks") {}

AVBlockVoice::~AVBlockVoice() = default;

int AVBlockVoice::setIntValue(int key, int value) {
    switch (valueKey(key)) {
    case kKeyFrameSamples:
        // Changing the frame size rebuilds the whole block pool and drops the sound still queued.
        return resetSampleNumber(value);
    case kKeyAttached:
        // Pairs with the acquire load in pullBlocks(). As long as the value is not exactly 1, the
        // device gets silence and the queue is left as it is.
        mAttached.exchange(value, std::memory_order_acq_rel);
        return 0;
    default:
        return AVVoice::setIntValue(key, value);
    }
}

int AVBlockVoice::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
    case kKeyAttached:
        return mAttached.load(std::memory_order_acquire);
    case kKeyRunning:
        return mRunning.load(std::memory_order_acquire);
    default:
        return AVVoice::getIntValue(key, defaultValue);
    }
}

int AVBlockVoice::write(AVBuffer* buffer) {
    if (buffer != nullptr && buffer->bufType() == kBufferControl && buffer->getIntValue(kKeyCode, -1) == kCodeHold) {
        const int hold = buffer->getIntValue(kKeyHold, 0);
        mLazyHold.store(hold, std::memory_order_release);
        // During a hold pullBlocks() returns no blocks to the free stack, so a writer waiting
        // there has to be woken or it could stay blocked for the whole hold.
        if (hold != 0) mFreeBlocks.notify(true);
        return 0;
    }
    return AVVoice::write(buffer);
}

int AVBlockVoice::statusReset() {
    mLazyHold.store(0, std::memory_order_release);
    return 0;
}

// Called by resetSampleNumber() after the new frame size is stored and before the blocks are
// allocated, so an override can still adjust mBufferSize and mBlockNumber for them.
void AVBlockVoice::setupVoiceSampleParameters() {}

// The order matters: the parameters are worked out first, the old blocks removed next, then the
// limits set, and only then are new blocks of the new size made. A value below 1 is refused before
// anything changes.
int AVBlockVoice::resetSampleNumber(int n) {
    if (n < 1) return -1;
    mFrameSampleNB = n;
    setupVoiceSampleParameters();
    clearBlocks();
    mBlockQueue.allocCaches(mBlockNumber);
    mFreeBlocks.allocCaches(mBlockNumber);
    mFreeBlocks.setMaximum(mBlockNumber);
    prepareBlocks();
    return 0;
}

void AVBlockVoice::openContainers() {
    mFreeBlocks.open();
    mBlockQueue.open();
}

void AVBlockVoice::closeContainers() {
    mFreeBlocks.close();
    mBlockQueue.close();
}

void AVBlockVoice::prepareBlocks() {
    for (int i = 0; i < mBlockNumber; ++i) {
        // The size comes from mBufferSize as it is now, and the stack's limit must already allow
        // mBlockNumber blocks, since push_l() deletes what goes beyond it.
        AVBLOCK* block = new AVBLOCK(mBufferSize);
        mFreeBlocks.push_l(block, true);
    }
}

void AVBlockVoice::clearBlocks() {
    while (AVBLOCK* block = mBlockQueue.dequeue_l(utils::kAVListNoWait)) {
        // Has to come before freeBlock(), which zeroes len and pos and would leave nothing to
        // subtract.
        dropQueuedSamples(*block);
        freeBlock(block);
    }
    mFreeBlocks.clear();
}

// A free block has len and pos at 0. fillBlock() depends on this when mKeepDuration is set,
// because it takes capacity minus len as the room left.
void AVBlockVoice::freeBlock(AVBLOCK* block) {
    if (block == nullptr) return;
    block->len = 0;
    block->pos = 0;
    // A block beyond the stack's limit (left over from before a resize) is deleted.
    mFreeBlocks.push_l(block, true);
}

// Takes only the unplayed rest out of the count, as pullBlocks() has already subtracted the played
// part. In 16-bit stereo a frame has 4 bytes, so len 4096 and pos 1024 remove 768 samples per
// channel.
void AVBlockVoice::dropQueuedSamples(const AVBLOCK& block) {
    const int frameBytes = mChannels * mBytesPerSample;
    if (frameBytes <= 0 || block.len <= block.pos) return;
    mQueuedSamples.fetch_sub((block.len - block.pos) / frameBytes, std::memory_order_relaxed);
}

// Copies the next part of the buffer into the block as interleaved samples and, unless noQueue is
// set, queues it. On false the block is not queued and still belongs to the caller, who has to
// return it to the free stack.
bool AVBlockVoice::fillBlock(AVBLOCK* block, AVBuffer* buffer, bool fitCapacity, bool noQueue) {
    if (block == nullptr || buffer == nullptr) return false;
    const int channels = buffer->getIntValue(kKeyChannels, 0);
    if (channels <= 0 || mBytesPerSample <= 0 || mChannels <= 0) return false;
    const int frameBytes = channels * mBytesPerSample;
    // Bytes already taken by earlier calls, counted as interleaved data even for planar input: in
    // 16-bit stereo an offset of 4096 means that reading goes on at sample 1024 of each plane.
    const int offset = static_cast<int>(buffer->getOffset());
    int size = buffer->getIntValue(kKeyBytes, 0) - offset;
    int samples = buffer->getIntValue(kKeyFrameSamples, 0);
    block->serial = buffer->getIntValue(kKeySerial, -1);
    // In this mode the block is never enlarged. What does not fit stays in the buffer, and the
    // offset set below lets the next call go on from there.
    if (mKeepDuration) {
        size = std::min(size, block->capacity - block->len);
        samples = size / frameBytes;
    }
    if (size > block->capacity) {
        // fitCapacity cuts the data to the block and leaves the rest for a later call; without it
        // the block grows to hold everything.
        if (fitCapacity) {
            size = block->capacity;
            samples = block->capacity / mChannels / mBytesPerSample;
        } else {
            block->reallocate(size);
        }
    }
    // Never more samples than the bytes hold.
    samples = std::max(0, std::min(samples, size / frameBytes));

    uint8_t* planes[kMaxChannels] = {};
    int planeCount = 0;
    // Stops at the first missing plane, so planeCount is the number of leading channels that have
    // data.
    for (; planeCount < std::min(channels, kMaxChannels); ++planeCount) {
        planes[planeCount] = reinterpret_cast<uint8_t*>(buffer->getPtrValue(kKeyFirstPlane + planeCount));
        if (planes[planeCount] == nullptr) break;
    }
    int copied = 0;
    // Packed samples already have the block's layout, so a single copy from the first plane is
    // enough.
    if (size > 0 && planeCount >= 1 && !isPlanarInput(buffer, channels, planeCount)) {
        std::memcpy(block->data, planes[0] + offset, static_cast<size_t>(size));
        copied = size;
    } else if (size > 0 && planeCount >= 1) {
        // Planar: channel c of sample j at (j * channels + c); channels
        // without a plane stay silent.
        const int first = offset / frameBytes;
        const size_t bps = static_cast<size_t>(mBytesPerSample);
        uint8_t* out = block->data;
        for (int j = 0; j < samples; ++j) {
            for (int c = 0; c < channels; ++c, out += bps) {
                if (c < planeCount) {
                    std::memcpy(out, planes[c] + static_cast<size_t>(first + j) * bps, bps);
                } else {
                    std::memset(out, 0, bps);
                }
            }
        }
        // Counted from the samples written and not from size, so an incomplete frame at the end is
        // neither queued nor skipped in the buffer.
        copied = samples * frameBytes;
    }
    if (copied <= 0) return false;

    if (mGainFunc != nullptr) {
        // The block is interleaved by now, so the gain function gets it as one plane holding all
        // channels.
        uint8_t* data[1] = {block->data};
        embellish(buffer, data, std::min(samples, copied / (mChannels * mBytesPerSample)));
    }
    block->len = copied;
    block->pos = 0;
    block->pts = static_cast<int64_t>(buffer->getInt64Value(kKeyPts, 0));
    // Moves on by what was really copied, so calling again with the same buffer continues after
    // this part.
    buffer->setOffset(offset + copied);
    // The caller keeps the filled block. It does not count as queued and no write time is
    // reported.
    if (noQueue) return true;
    // Counted before the block enters the queue. The other way round, the device's thread could
    // take the block and subtract its samples before they were added.
    mQueuedSamples.fetch_add(copied / (mChannels * mBytesPerSample), std::memory_order_relaxed);
    mBlockQueue.enqueue_l(block);
    reportWriteTime();
    return true;
}

// Makes room by giving up the oldest queued block, then writes without waiting. It returns -1 when
// dropping is off or nothing is queued; a -1 after that point means that the oldest block is lost
// all the same.
int AVBlockVoice::forceWrite(AVBuffer* buffer) {
    if (mEnableDropHeader == 0 || mBlockQueue.count() == 0) return -1;
    // The device's thread may have emptied the queue since the count was read, so a null result is
    // normal here and the free stack is tried anyway.
    if (AVBLOCK* oldest = mBlockQueue.dequeue_l(utils::kAVListNoWait)) {
        VOICE_LOG(AV_LOG_LEVEL_INFO, "aclock test: AUVoice force write, drop pts: %ld", static_cast<long>(oldest->pts));
        dropQueuedSamples(*oldest);
        freeBlock(oldest);
    }
    AVBLOCK* block = mFreeBlocks.pop_l(utils::kAVListNoWait);
    if (block == nullptr) return -1;
    if (!fillBlock(block, buffer, false, false)) {
        // Without this the pool would lose one block with each failed write.
        freeBlock(block);
        return -1;
    }
    return 0;
}

// Hands the queued sound over as copies in playing order, because the blocks themselves belong to
// this voice's pool. The copies belong to the target, and instillBlocks() deletes them. With a
// null target the sound is just discarded.
int AVBlockVoice::drainBlocks(AVBlockQueue* target) {
    while (AVBLOCK* block = mBlockQueue.dequeue_l(utils::kAVListNoWait)) {
        dropQueuedSamples(*block);
        if (target != nullptr) {
            AVBLOCK* copy = new AVBLOCK(block->capacity);
            copy->len = block->len;
            copy->pos = block->pos;
            copy->serial = block->serial;
            copy->pts = block->pts;
            std::memcpy(copy->data, block->data, static_cast<size_t>(std::clamp(block->len, 0, block->capacity)));
            target->enqueue_l(copy);
        }
        freeBlock(block);
    }
    return 0;
}

// The counterpart of drainBlocks(): empties the source into this voice's own blocks and deletes
// each source block. When the free blocks run out, the rest of the source is deleted unplayed.
int AVBlockVoice::instillBlocks(AVBlockQueue* source) {
    if (source == nullptr) return -1;
    const int frameBytes = mChannels * mBytesPerSample;
    while (AVBLOCK* from = source->dequeue_l(utils::kAVListNoWait)) {
        if (AVBLOCK* block = mFreeBlocks.pop_l(utils::kAVListNoWait)) {
            // Has to precede the copy, as it replaces the memory. Blocks from a voice with larger
            // buffers then fit.
            if (block->capacity < from->capacity) block->reallocate(from->capacity);
            // len is limited to the source's capacity and pos to len, so the copy stays within
            // both blocks and the unplayed rest cannot be negative.
            block->len = std::clamp(from->len, 0, from->capacity);
            block->pos = std::clamp(from->pos, 0, block->len);
            block->serial = from->serial;
            block->pts = from->pts;
            std::memcpy(block->data, from->data, static_cast<size_t>(block->len));
            if (frameBytes > 0) {
                mQueuedSamples.fetch_add((block->len - block->pos) / frameBytes, std::memory_order_relaxed);
            }
            mBlockQueue.enqueue_l(block);
        }
        delete from;
    }
    return 0;
}

// Hook for subclasses, called before a used block is recycled. The flag is true when the block
// ended exactly where the device's request did, and false when the pull goes on to another block.
void AVBlockVoice::onBlockUsedUp(const AVBLOCK&, bool) {}

void AVBlockVoice::zeroBufferList(zvplatform::audiotoolbox::AudioBufferList* list) {
    for (uint32_t i = 0; list != nullptr && i < list->mNumberBuffers; ++i) {
        zvplatform::audiotoolbox::AudioBuffer& b = list->mBuffers[i];
        if (b.mData != nullptr) std::memset(b.mData, 0, b.mDataByteSize);
    }
}

// Fills the device's buffer from the queue without waiting for the writer; what is missing becomes
// silence. Outside the started state it returns kPullNotStarted and touches neither the list nor
// copiedMs. Only the first buffer receives sound, since the blocks are interleaved.
int AVBlockVoice::pullBlocks(zvplatform::audiotoolbox::AudioBufferList* list, uint32_t frames, int* copiedMs) {
    if (getState() != kStarted) return kPullNotStarted;
    if (copiedMs != nullptr) *copiedMs = 0;
    if (list == nullptr || list->mNumberBuffers == 0 || list->mBuffers[0].mData == nullptr) return 0;
    const int frameBytes = mChannels * mBytesPerSample;
    // Limited by the device's buffer as well as by the request: 512 frames of 16-bit stereo are
    // 2048 bytes, but never more than mDataByteSize. The product is formed in 64 bits so that a
    // large frame count does not overflow.
    int want = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(frames) * frameBytes,
                                                   list->mBuffers[0].mDataByteSize));
    uint8_t* dst = static_cast<uint8_t*>(list->mBuffers[0].mData);
    // Detached or on hold, the device gets silence and no block is consumed, so playback can go on
    // later from the same sample.
    if (mAttached.load(std::memory_order_acquire) != 1 || mLazyHold.load(std::memory_order_acquire) != 0) {
        std::memset(dst, 0, static_cast<size_t>(want));
        return 0;
    }
    const bool muted = mMute.load(std::memory_order_relaxed) != 0;
    AVBLOCK* block = nullptr;
    while (want > 0) {
        block = mBlockQueue.dequeue_l(utils::kAVListNoWait);
        if (block == nullptr) break;
        // Blocks from before a serial change are thrown away here, without sound and without using
        // up the request, so the first current block follows directly.
        if (block->serial != mSerial.load(std::memory_order_relaxed)) {
            dropQueuedSamples(*block);
            freeBlock(block);
            block = nullptr;
            continue;
        }
        const int k = std::min(block->len - block->pos, want);
        if (k > 0) {
            processVolumeFadeIfNeeded(block, k);
            // When muted the copy is left out, but the block is consumed and counted as usual, so
            // latency and copiedMs move as if it were heard.
            if (!muted) std::memcpy(dst, block->data + block->pos, static_cast<size_t>(k));
            mQueuedSamples.fetch_sub(k / frameBytes, std::memory_order_relaxed);
            if (copiedMs != nullptr) {
                *copiedMs += static_cast<int>(static_cast<int64_t>(k / frameBytes) * 1000 / mSampleRate);
            }
            block->pos += k;
            dst += k;
            want -= k;
        }
        // Leaves with block still set, even if it is just finished, so that the code after the
        // loop can decide between recycling it and putting it back.
        if (want == 0) break;
        onBlockUsedUp(*block, false);
        freeBlock(block);
        block = nullptr;
        // The voice may be stopped from another thread during the pull; the rest of the request is
        // then filled with silence.
        if (getState() != kStarted) break;
    }
    if (muted) {
        // Nothing was written to dst while muted, so the whole list has to be cleared and not only
        // the part that was not filled.
        zeroBufferList(list);
    } else if (want > 0) {
        std::memset(dst, 0, static_cast<size_t>(want));
    }
    if (block != nullptr) {
        if (block->pos >= block->len) {
            onBlockUsedUp(*block, true);
            freeBlock(block);
        } else if (getState() == kStarted) {
            // Goes back to the front, not the end, so the next pull continues at pos in the right
            // order. With a request of 2048 bytes and a block of 4096, the second half waits here.
            mBlockQueue.addFront_l(block);
        } else {
            // Once the voice is no longer started, the rest will not be played, so its samples
            // leave the count before the block is recycled.
            dropQueuedSamples(*block);
            freeBlock(block);
        }
    }
    return 0;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
