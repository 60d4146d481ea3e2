/*
 * Plays mono or stereo PCM through one OpenAL source fed from a fixed set of buffers. The buffer
 * ids circulate: write takes one from the free list, writeBlock fills and queues it, and
 * waitFreeBuffer collects it once the source has played it. Each method that calls OpenAL first
 * binds the voice's own context to the calling thread. open creates the device, context, source
 * and buffers in that order, and releaseDevice undoes them in reverse. The macro must come before
 * alext.h, which declares the prototypes of the thread-context functions only when it is defined.
 */
#define AL_ALEXT_PROTOTYPES
#include "player/audio/ALVoice.h"

#include <AL/al.h>
#include <AL/alext.h>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "core/utils/AVLogger.h"
#include "core/utils/AVTime.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "ALVoice.cpp";

#define AL_LOG(level, ...) av_logger_cprintf((level), kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

constexpr int kKeyChannels = 54;
constexpr int kKeyFrameSamples = 53;
constexpr int kKeyBytes = 74;
constexpr int kKeyFirstPlane = 266;
// Bounds both the plane array in writeBlock and the keys read for it, 266 to 273.
constexpr int kMaxPlanes = 8;
// How long a write waits at least for the source to play a buffer.
constexpr int64_t kMinWriteWaitMs = 1000;
// AL_SOURCE_TYPE's streaming value, passed as a float.
constexpr float kStreamingSourceType = 4137.0f;

} // namespace

ALVoice::ALVoice(AVSource* parent) : AVVoice(kVoiceOpenAL, parent) {}

// Either handle is enough to need a close, as releaseDevice copes with a voice that was opened
// only in part.
ALVoice::~ALVoice() {
    if (mDevice != nullptr || mContext != nullptr) close();
}

// Binds the context to this thread for the lifetime of the object. If it is null or already
// current nothing is changed, so scopes can be nested and only the outermost one restores.
ALVoice::ContextScope::ContextScope(ALCcontext* context)
    : mPrevious(alcGetThreadContext()), mBound(context != nullptr && context != mPrevious) {
    if (mBound) alcSetThreadContext(context);
}

ALVoice::ContextScope::~ContextScope() {
    if (mBound) alcSetThreadContext(mPrevious);
}

// Acts on the current context, so the caller must hold a ContextScope.
void ALVoice::applyGain(float gain) {
    if (mSource != 0) alSourcef(mSource, AL_GAIN, gain);
}

// Extensions are asked of the current context, so open calls this only after binding it. Format
// indexes 0 and 1 play as 8 bit; float samples stay float if the extension is there, else
// mFloatToS16 makes writeBlock convert them; the rest plays as 16 bit.
int ALVoice::chooseFormat() {
    mFloatToS16 = false;
    const bool stereo = mChannels == 2;
    if (mFormatIndex < 2) return stereo ? AL_FORMAT_STEREO8 : AL_FORMAT_MONO8;
    if (mFormat == AV_SAMPLE_FMT_FLT || mFormat == AV_SAMPLE_FMT_FLTP) {
        if (alIsExtensionPresent("AL_EXT_FLOAT32") == AL_TRUE) {
            return stereo ? AL_FORMAT_STEREO_FLOAT32 : AL_FORMAT_MONO_FLOAT32;
        }
        mFloatToS16 = true;
    }
    return stereo ? AL_FORMAT_STEREO16 : AL_FORMAT_MONO16;
}

int ALVoice::open() {
    AL_LOG(AV_LOG_LEVEL_INFO, " to start");
    const int ret = AVVoice::open();
    if (ret != 0) return ret;
    if (mFrameSampleNB < 1 || mFormatIndex == -1) return -1;
    if (mChannels > 2) {
        AL_LOG(AV_LOG_LEVEL_ERROR, "channels %d: OpenAL plays mono and stereo only", mChannels);
        return -1;
    }
    // A quarter of one frame's playing time, in microseconds: 1024 samples at 48000 Hz last 21333,
    // which gives 5333. waitFreeBuffer sleeps this long between its checks.
    mPollUs = static_cast<int32_t>((static_cast<int64_t>(mFrameSampleNB) * 1000000 / mSampleRate) >> 2);
    // Device, context, source and buffers are created only if they do not exist yet, so a repeated
    // open keeps using them.
    if (mDevice == nullptr) {
        mDevice = alcOpenDevice(nullptr);
        if (mDevice == nullptr) {
            av_logger_cprintf(AV_LOG_LEVEL_ERROR, kTag, logContext(), kFile, __func__, __LINE__, "no OpenAL device");
            return -1;
        }
    }
    if (mContext == nullptr) mContext = alcCreateContext(mDevice, nullptr);
    ContextScope bound(mContext);
    // Reading the context back shows whether the binding took effect; without it the calls below
    // would act on another context or on none.
    if (mContext == nullptr || alcGetThreadContext() != mContext) {
        av_logger_cprintf(AV_LOG_LEVEL_ERROR, kTag, logContext(), kFile, __func__, __LINE__, "OpenAL context failed");
        releaseDevice();
        return -1;
    }
    if (mSource == 0) {
        // Clears an older error, so that the check below speaks of alGenSources alone.
        alGetError();
        alGenSources(1, &mSource);
        if (alGetError() != AL_NO_ERROR) {
            mSource = 0;
            av_logger_cprintf(AV_LOG_LEVEL_ERROR, kTag, logContext(), kFile, __func__, __LINE__,
                              "OpenAL source failed");
            releaseDevice();
            return -1;
        }
    }
    alSourcei(mSource, AL_LOOPING, AL_FALSE);
    alSourcef(mSource, AL_SOURCE_TYPE, kStreamingSourceType);
    alSourcef(mSource, AL_GAIN, 1.0f);
    alSpeedOfSound(1.0f);
    mAppliedGain = 1.0f;
    applyResamplingMargin();
    mBufferSize = mFrameSampleNB * mChannels * mBytesPerSample;
    if (!mBuffersMade) {
        alGenBuffers(kBufferCount, mBufferIds);
        mBuffersMade = true;
        mFreeBufferIds.assign(mBufferIds, mBufferIds + kBufferCount);
    }
    mAlFormat = chooseFormat();
    alGetError(); // the read-only source type above leaves an error nobody needs
    return 0;
}

// The order matters: a buffer cannot be deleted while a source holds it, and a device cannot be
// closed while it has a context. So source, buffers, context and device go one after another, and
// each is skipped if it was not created.
void ALVoice::releaseDevice() {
    if (mContext != nullptr) {
        ALCcontext* previous = alcGetThreadContext();
        alcSetThreadContext(mContext);
        if (mSource != 0) {
            ALint state = AL_STOPPED;
            alGetSourcei(mSource, AL_SOURCE_STATE, &state);
            if (state != AL_STOPPED) alSourceStop(mSource);
            alDeleteSources(1, &mSource);
        }
        if (mBuffersMade) alDeleteBuffers(kBufferCount, mBufferIds);
        // Restores the thread's earlier context, or none if that was the one about to be
        // destroyed, since a context must not be current when it is destroyed.
        alcSetThreadContext(previous == mContext ? nullptr : previous);
        alcDestroyContext(mContext);
    }
    if (mDevice != nullptr) alcCloseDevice(mDevice);
    mSource = 0;
    mBuffersMade = false;
    mContext = nullptr;
    mDevice = nullptr;
    // The ids lost their meaning with the buffers; open fills the list anew.
    mFreeBufferIds.clear();
}

void ALVoice::close() {
    AVVoice::close();
    releaseDevice();
    // Assigning an empty vector gives the memory back, while clear would keep the capacity.
    mInterleaveBuffer = std::vector<uint8_t>();
    mConvertBuffer = std::vector<uint8_t>();
}

int ALVoice::start() {
    if (mSource == 0) return -1;
    ContextScope bound(mContext);
    // Mute goes before volume: a muted voice starts at gain 0 whatever volume is set.
    if (mMute.load(std::memory_order_relaxed) != 0) {
        applyGain(0.0f);
    } else if (mLeftVolume != -1.0f) {
        // The volume is cubed to get the gain, so 0.5 becomes 0.125 while 0 and 1 stay as they
        // are.
        mAppliedGain = mLeftVolume * mLeftVolume * mLeftVolume;
        applyGain(mAppliedGain);
    }
    ALint state = 0;
    alGetSourcei(mSource, AL_SOURCE_STATE, &state);
    // Playing a source that already plays would restart it from its first queued buffer, hence the
    // state check.
    if (state != AL_PLAYING) alSourcePlay(mSource);
    return AVVoice::start();
}

void ALVoice::stop() {
    if (mSource != 0) {
        ContextScope bound(mContext);
        // Stopping marks all queued buffers as processed, so the next waitFreeBuffer can collect
        // them.
        alSourceStop(mSource);
    }
    AVVoice::stop();
}

void ALVoice::setVolume(float left, float right) {
    AVVoice::setVolume(left, right);
    if (left < 0.0f || mSource == 0) return;
    // Remembered even while muted, so that setIsMute can bring this gain back later.
    mAppliedGain = left;
    if (mMute.load(std::memory_order_relaxed) != 0) return;
    ContextScope bound(mContext);
    applyGain(left);
}

int ALVoice::setIsMute(int mute) {
    const int ret = AVVoice::setIsMute(mute);
    if (ret != 0 || mSource == 0) return ret;
    ContextScope bound(mContext);
    applyGain(mute != 0 ? 0.0f : mAppliedGain);
    return 0;
}

// Collects played buffers until one is free, the voice is no longer started, the device is lost or
// the time is up. The limit is twice the playing time of all buffers, but at least 1000 ms: with
// 1024 samples at 48000 Hz a frame counts as 21 ms, so the minimum holds up to 23 buffers.
int ALVoice::waitFreeBuffer() {
    const int64_t frameMs = static_cast<int64_t>(mFrameSampleNB) * 1000 / mSampleRate;
    const int64_t deadline = utils::AVTime::getSystemTime() + std::max(kMinWriteWaitMs, frameMs * kBufferCount * 2);
    for (;;) {
        ALint processed = 0;
        alGetSourcei(mSource, AL_BUFFERS_PROCESSED, &processed);
        for (ALint i = 0; i < processed; ++i) {
            // Stays 0 if the call fails, and 0 is not put on the free list.
            ALuint id = 0;
            alSourceUnqueueBuffers(mSource, 1, &id);
            if (id != 0) mFreeBufferIds.push_back(id);
        }
        if (!mFreeBufferIds.empty()) return kBufferFree;
        if (getState() != kStarted) return kNoBufferYet;
        // Buffers queued but a source that does not play: start it.
        ALint state = 0;
        alGetSourcei(mSource, AL_SOURCE_STATE, &state);
        if (state != AL_PLAYING) alSourcePlay(mSource);
        ALCint connected = ALC_TRUE;
        // ALC_CONNECTED may be queried only where the extension exists; without it the device
        // counts as connected.
        if (alcIsExtensionPresent(mDevice, "ALC_EXT_disconnect") == ALC_TRUE) {
            alcGetIntegerv(mDevice, ALC_CONNECTED, 1, &connected);
        }
        if (connected != ALC_TRUE) return kDeviceLost;
        // A mixer running late (a starved thread) still plays everything
        // queued: the caller gets control back and writes again.
        if (utils::AVTime::getSystemTime() >= deadline) return kNoBufferYet;
        // At least one microsecond, as mPollUs can round down to 0 for very short frames.
        std::this_thread::sleep_for(std::chrono::microseconds(std::max(mPollUs, 1)));
    }
}

int ALVoice::write(AVBuffer* buffer) {
    if (buffer == nullptr) return -1;
    if (buffer->bufType() != kBufferAudio) return AVVoice::write(buffer);
    // A stopped voice queues nothing and leaves the source stopped.
    if (getState() != kStarted || mSource == 0) return 0;
    ContextScope bound(mContext);
    const int waited = waitFreeBuffer();
    if (waited == kDeviceLost) {
        AL_LOG(AV_LOG_LEVEL_WARN, "OpenAL device disconnected");
        return -1;
    }
    // Nothing taken: the outlet writes the same buffer again.
    if (waited == kNoBufferYet) return 0;
    const uint32_t id = mFreeBufferIds.front();
    mFreeBufferIds.pop_front();
    // Counted before the write so that the comparison below tells whether a buffer was really
    // added.
    ALint before = 0;
    alGetSourcei(mSource, AL_BUFFERS_QUEUED, &before);
    writeBlock(id, buffer);
    ALint queued = 0;
    alGetSourcei(mSource, AL_BUFFERS_QUEUED, &queued);
    ALint state = 0;
    alGetSourcei(mSource, AL_SOURCE_STATE, &state);
    if (state == AL_STOPPED) {
        // A source that ran dry has played everything it held before this
        // write; restarted as it is, it would play those buffers again.
        const bool added = queued > before;
        // Played buffers are taken from the head of the queue and the new one sits at its tail.
        // With 2 old buffers and 1 new one, queued is 3, the loop removes 2 and the new one stays.
        // If nothing was added, the whole queue is emptied and the source stays stopped.
        for (ALint i = added ? 1 : 0; i < queued; ++i) {
            ALuint played = 0;
            alSourceUnqueueBuffers(mSource, 1, &played);
            if (played != 0) mFreeBufferIds.push_back(played);
        }
        if (added) alSourcePlay(mSource);
    } else if (state != AL_PLAYING) {
        alSourcePlay(mSource);
    }
    return 0;
}

// Brings the input into one interleaved run of samples, applies the gain, converts float to 16 bit
// if needed and queues the result under bufferId. The caller has already taken that id off the
// free list.
int ALVoice::writeBlock(uint32_t bufferId, AVBuffer* buffer) {
    int size = buffer->getIntValue(kKeyBytes, 0);
    const int channels = buffer->getIntValue(kKeyChannels, 0);
    int samples = buffer->getIntValue(kKeyFrameSamples, 0);
    uint8_t* planes[kMaxPlanes] = {};
    int planeCount = 0;
    for (; planeCount < std::min(channels, kMaxPlanes); ++planeCount) {
        planes[planeCount] = reinterpret_cast<uint8_t*>(buffer->getPtrValue(kKeyFirstPlane + planeCount));
        // Stops at the first missing plane, so planeCount covers only a gapless run of valid
        // pointers.
        if (planes[planeCount] == nullptr) break;
    }
    const int frameBytes = mChannels * mBytesPerSample;
    uint8_t* data = nullptr;
    if (planeCount >= 1 && isPlanarInput(buffer, channels, planeCount)) {
        // Input larger than one voice buffer is cut to the voice's frame size.
        if (mBufferSize < size) {
            samples = mFrameSampleNB;
            size = mBufferSize;
        }
        // Never more samples than the buffer's bytes hold, per plane.
        samples = std::max(0, std::min(samples, size / (channels * mBytesPerSample)));
        if (mInterleaveBuffer.size() < static_cast<size_t>(mBufferSize)) mInterleaveBuffer.resize(mBufferSize);
        if (mInterleaveBuffer.size() < static_cast<size_t>(samples) * frameBytes) {
            mInterleaveBuffer.resize(static_cast<size_t>(samples) * frameBytes);
        }
        const size_t bps = static_cast<size_t>(mBytesPerSample);
        uint8_t* out = mInterleaveBuffer.data();
        for (int j = 0; j < samples; ++j) {
            for (int c = 0; c < mChannels; ++c, out += bps) {
                // A voice channel without an input plane is filled with zeros, and input planes
                // beyond the voice's channels are not read.
                if (c < planeCount) {
                    std::memcpy(out, planes[c] + static_cast<size_t>(j) * bps, bps);
                } else {
                    std::memset(out, 0, bps);
                }
            }
        }
        data = mInterleaveBuffer.data();
        size = samples * frameBytes;
    } else if (planeCount >= 1) {
        // Interleaved input is used in place without a copy, so the gain below works directly on
        // the buffer's own samples.
        data = planes[0];
    }
    // Whole frames only.
    if (frameBytes > 0) size -= size % frameBytes;
    // With nothing to play the id goes back to the front of the free list. The buffer's offset is
    // still moved to its full byte count, and the result is 0.
    if (data == nullptr || size <= 0) {
        mFreeBufferIds.push_front(bufferId);
        buffer->setOffset(buffer->getIntValue(kKeyBytes, 0));
        return 0;
    }
    // Runs before the conversion below, so it sees samples in the voice's own format. The sample
    // count is limited to the whole frames that are really there.
    if (mGainFunc != nullptr) {
        uint8_t* gainPlanes[1] = {data};
        embellish(buffer, gainPlanes, std::min(samples, size / frameBytes));
    }
    const void* out = data;
    // Clamping keeps the result within 16 bits: 1.5 is treated as 1.0 and gives 32767, -1.0 gives
    // -32767 and 0.5 gives 16384. The size halves, so 8192 bytes of float become 4096.
    if (mFloatToS16) {
        const size_t count = static_cast<size_t>(size) / sizeof(float);
        mConvertBuffer.resize(count * sizeof(int16_t));
        for (size_t i = 0; i < count; ++i) {
            float v;
            // Copied byte by byte, since the data need not be aligned for a float.
            std::memcpy(&v, data + i * sizeof(float), sizeof(v));
            const int16_t s = static_cast<int16_t>(std::lrintf(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
            std::memcpy(&mConvertBuffer[i * sizeof(int16_t)], &s, sizeof(s));
        }
        out = mConvertBuffer.data();
        size = static_cast<int>(count * sizeof(int16_t));
    }
    alGetError();
    alBufferData(bufferId, mAlFormat, out, size, mSampleRate);
    ALuint id = bufferId;
    if (alGetError() == AL_NO_ERROR) alSourceQueueBuffers(mSource, 1, &id);
    if (alGetError() != AL_NO_ERROR) {
        AL_LOG(AV_LOG_LEVEL_WARN, "OpenAL refused a buffer of %d bytes", size);
        mFreeBufferIds.push_front(bufferId);
    }
    buffer->setOffset(buffer->getIntValue(kKeyBytes, 0));
    reportWriteTime();
    return 0;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
