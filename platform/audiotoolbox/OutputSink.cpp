#define AL_ALEXT_PROTOTYPES
#include "platform/audiotoolbox/OutputSink.h"

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <AL/efx.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zvplatform {
namespace audiotoolbox {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds periodLength(UInt32 frames, double rate) {
    return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(frames * 1e9 / rate)));
}

bool isPlanar(const AudioStreamBasicDescription& f) { return (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0; }

// Copies a period into one interleaved array (the data as is when it already is).
const uint8_t* interleaved(const AudioStreamBasicDescription& f, const AudioBufferList& data, UInt32 frames,
                           std::vector<uint8_t>& scratch) {
    if (!isPlanar(f)) return static_cast<const uint8_t*>(data.mBuffers[0].mData);
    const UInt32 sampleBytes = f.mBitsPerChannel / 8;
    const UInt32 channels = f.mChannelsPerFrame;
    scratch.resize(static_cast<size_t>(frames) * sampleBytes * channels);
    for (UInt32 c = 0; c < channels && c < data.mNumberBuffers; ++c) {
        const uint8_t* src = static_cast<const uint8_t*>(data.mBuffers[c].mData);
        for (UInt32 i = 0; i < frames; ++i) {
            std::memcpy(&scratch[(static_cast<size_t>(i) * channels + c) * sampleBytes],
                        src + static_cast<size_t>(i) * sampleBytes, sampleBytes);
        }
    }
    return scratch.data();
}

// Sinks paced by the monotonic clock: a period is due every period length,
// measured from the start (absolute deadlines); after a long stall the
// schedule restarts from now instead of catching up in a burst.
class ClockPacedSink : public OutputSink {
public:
    ClockPacedSink(const OutputSettings& settings, const AudioStreamBasicDescription& format)
        : mPeriod(periodLength(std::max<UInt32>(1, settings.periodFrames), format.mSampleRate)) {}

    void begin(SinkWaiter&) override { mNext = Clock::now(); }

    bool waitForRoom(SinkWaiter& waiter) override {
        if (!waiter.waitUntil(mNext)) return false;
        mNext += mPeriod;
        const Clock::time_point now = Clock::now();
        if (now - mNext > mPeriod * 4) mNext = now;
        return true;
    }

private:
    const std::chrono::nanoseconds mPeriod;
    Clock::time_point mNext;
};

class NullSink final : public ClockPacedSink {
public:
    using ClockPacedSink::ClockPacedSink;
    void write(const AudioBufferList&, UInt32, void*) override {}
};

class CaptureSink final : public ClockPacedSink {
public:
    CaptureSink(const OutputSettings& settings, const AudioStreamBasicDescription& format)
        : ClockPacedSink(settings, format), mFormat(format), mPaced(settings.paced), mCapture(settings.capture) {}

    bool waitForRoom(SinkWaiter& waiter) override {
        if (!waiter.waitCaptureRelease()) return false;
        return mPaced ? ClockPacedSink::waitForRoom(waiter) : true;
    }

    void write(const AudioBufferList& data, UInt32 frames, void* refCon) override {
        if (mCapture) mCapture(refCon, mFormat, data, frames);
    }

private:
    const AudioStreamBasicDescription mFormat;
    const bool mPaced;
    const CaptureCallback mCapture;
};

// The file belongs to one unit at a time.
std::atomic<bool>& wavFileTaken() {
    static std::atomic<bool> taken{false};
    return taken;
}

class WavSink final : public ClockPacedSink {
public:
    WavSink(const OutputSettings& settings, const AudioStreamBasicDescription& format)
        : ClockPacedSink(settings, format), mFormat(format) {
        bool expected = false;
        if (!wavFileTaken().compare_exchange_strong(expected, true)) return;
        mFile = std::fopen(settings.wavPath.c_str(), "wb");
        if (mFile == nullptr) {
            mCannotOpen = true;
            wavFileTaken().store(false);
            return;
        }
        writeHeader();
    }

    // The file could not be opened for writing (a unit that finds the file
    // taken by another plays into nothing and is not refused).
    bool cannotOpen() const { return mCannotOpen; }

    ~WavSink() override {
        if (mFile == nullptr) return;
        writeHeader();
        std::fclose(mFile);
        wavFileTaken().store(false);
    }

    void end() override {
        if (mFile == nullptr) return;
        writeHeader();
        std::fflush(mFile);
    }

    void write(const AudioBufferList& data, UInt32 frames, void*) override {
        if (mFile == nullptr) return;
        const size_t bytes = static_cast<size_t>(frames) * (mFormat.mBitsPerChannel / 8) * mFormat.mChannelsPerFrame;
        const uint8_t* block = interleaved(mFormat, data, frames, mScratch);
        mDataBytes += static_cast<uint32_t>(std::fwrite(block, 1, bytes, mFile));
    }

private:
    static void put16(uint8_t* p, uint32_t v) {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
    }
    static void put32(uint8_t* p, uint32_t v) {
        put16(p, v & 0xffff);
        put16(p + 2, v >> 16);
    }

    // Rewrites the 44-byte header with the data size so far, then goes back
    // to the end of the data.
    void writeHeader() {
        const uint32_t channels = mFormat.mChannelsPerFrame;
        const uint32_t bits = mFormat.mBitsPerChannel;
        const uint32_t rate = static_cast<uint32_t>(std::lround(mFormat.mSampleRate));
        const bool isFloat = (mFormat.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
        uint8_t h[44];
        std::memcpy(h, "RIFF", 4);
        put32(h + 4, 36 + mDataBytes);
        std::memcpy(h + 8, "WAVEfmt ", 8);
        put32(h + 16, 16);
        put16(h + 20, isFloat ? 3 : 1);
        put16(h + 22, channels);
        put32(h + 24, rate);
        put32(h + 28, rate * channels * bits / 8);
        put16(h + 32, channels * bits / 8);
        put16(h + 34, bits);
        std::memcpy(h + 36, "data", 4);
        put32(h + 40, mDataBytes);
        std::fseek(mFile, 0, SEEK_SET);
        std::fwrite(h, 1, sizeof(h), mFile);
        std::fseek(mFile, 0, SEEK_END);
    }

    const AudioStreamBasicDescription mFormat;
    std::FILE* mFile = nullptr;
    bool mCannotOpen = false;
    uint32_t mDataBytes = 0;
    std::vector<uint8_t> mScratch;
};

// OpenAL's default device. The unit's thread keeps up to kQueued periods
// queued on one streaming source and refills each one the device has played.
// While all are queued it sleeps until the device reports a finished buffer
// (OpenAL Soft's buffer-completed event, from the device's event thread);
// without events, until the playing period should have ended. The device is
// opened at the stream's rate and without OpenAL's output limiter: one source
// at most at full scale needs neither resampling nor limiting.
// Channel counts without an OpenAL layout are padded with silent channels to
// the next one (3 to 4, 5 to 6); integers are sent as unsigned 8-bit, 16-bit
// or (32-bit) as floats.
class OpenALSink final : public OutputSink {
public:
    static constexpr int kQueued = 3;

    OpenALSink(const OutputSettings& settings, const AudioStreamBasicDescription& format)
        : mFormat(format), mPeriodFrames(std::max<UInt32>(1, settings.periodFrames)),
          mPeriod(periodLength(mPeriodFrames, format.mSampleRate)) {
        mDevice = alcOpenDevice(nullptr);
        if (mDevice == nullptr) return;
        // No effect sends either: the source uses none.
        ALCint attributes[] = {ALC_FREQUENCY, static_cast<ALCint>(std::lround(format.mSampleRate)),
                               ALC_MAX_AUXILIARY_SENDS, 0, 0, 0, 0};
        if (alcIsExtensionPresent(mDevice, "ALC_SOFT_output_limiter") == ALC_TRUE) {
            attributes[4] = ALC_OUTPUT_LIMITER_SOFT;
            attributes[5] = ALC_FALSE;
        }
        mContext = alcCreateContext(mDevice, attributes);
        if (mContext == nullptr) return;
        Bind bind(mContext);
        if (!chooseFormat()) return;
        alGetError();
        alGenSources(1, &mSource);
        alGenBuffers(kQueued, mBuffers);
        if (alGetError() != AL_NO_ERROR) return;
        alSourcei(mSource, AL_LOOPING, AL_FALSE);
        findEvents();
        mReady = true;
    }

    ~OpenALSink() override {
        if (mContext != nullptr) {
            {
                Bind bind(mContext);
                if (mSource != 0) alDeleteSources(1, &mSource);
                if (mBuffers[0] != 0) alDeleteBuffers(kQueued, mBuffers);
            }
            alcDestroyContext(mContext);
        }
        if (mDevice != nullptr) alcCloseDevice(mDevice);
    }

    bool ready() const { return mReady; }
    bool deviceOpened() const { return mDevice != nullptr; }

    void begin(SinkWaiter& waiter) override {
        alcSetThreadContext(mContext);
        mFree.assign(mBuffers, mBuffers + kQueued);
        mEventSource.store(mSource, std::memory_order_relaxed);
        mWaiter.store(&waiter, std::memory_order_release);
        if (mEventCallback != nullptr) {
            mEventCallback(&OpenALSink::onEvent, this);
            mEventControl(1, &mBufferCompleted, AL_TRUE);
        }
    }

    void end() override {
        if (mEventCallback != nullptr) {
            // Returns once the event thread is out of the callback.
            mEventControl(1, &mBufferCompleted, AL_FALSE);
            mEventCallback(nullptr, nullptr);
        }
        mWaiter.store(nullptr, std::memory_order_release);
        alSourceStop(mSource);
        ALint queued = 0;
        alGetSourcei(mSource, AL_BUFFERS_QUEUED, &queued);
        for (ALint i = 0; i < queued; ++i) {
            ALuint id = 0;
            alSourceUnqueueBuffers(mSource, 1, &id);
        }
        alcSetThreadContext(nullptr);
    }

    bool waitForRoom(SinkWaiter& waiter) override {
        while (mFree.empty()) {
            ALint processed = 0;
            alGetSourcei(mSource, AL_BUFFERS_PROCESSED, &processed);
            // Run dry: the source has stopped, whatever its state says (right
            // after the last buffer it may still read as playing, and would
            // then pass over what is queued next without playing it).
            if (processed >= kQueued) alSourceStop(mSource);
            for (ALint i = 0; i < processed; ++i) {
                ALuint id = 0;
                alSourceUnqueueBuffers(mSource, 1, &id);
                if (id != 0) mFree.push_back(id);
            }
            if (!mFree.empty()) break;
            // With events the deadline only bounds the wait on a device that
            // stopped reporting (disconnected): the queued periods have played.
            const std::chrono::nanoseconds bound = mEventCallback != nullptr ? mPeriod * kQueued : headLeft();
            if (!waiter.waitNotice(Clock::now() + bound)) return false;
        }
        return true;
    }

    void write(const AudioBufferList& data, UInt32 frames, void*) override {
        const ALuint id = mFree.back();
        mFree.pop_back();
        size_t bytes = 0;
        const uint8_t* samples = convert(data, frames, &bytes);
        alBufferData(id, mAlFormat, samples, static_cast<ALsizei>(bytes),
                     static_cast<ALsizei>(std::lround(mFormat.mSampleRate)));
        alSourceQueueBuffers(mSource, 1, &id);
        ALint state = 0;
        alGetSourcei(mSource, AL_SOURCE_STATE, &state);
        if (state != AL_PLAYING) alSourcePlay(mSource);
    }

private:
    enum class Sample { kU8, kS16, kFloat };

    // Binds a context on this thread for a scope and restores the one bound before.
    class Bind {
    public:
        explicit Bind(ALCcontext* c) : mPrevious(alcGetThreadContext()) { alcSetThreadContext(c); }
        ~Bind() { alcSetThreadContext(mPrevious); }

    private:
        ALCcontext* mPrevious;
    };

    using EventProc = void(AL_APIENTRY*)(ALenum type, ALuint object, ALuint param, ALsizei length,
                                         const ALchar* message, void* user);
    using EventControl = void(AL_APIENTRY*)(ALsizei count, const ALenum* types, ALboolean enable);
    using EventCallback = void(AL_APIENTRY*)(EventProc callback, void* user);

    // OpenAL Soft's events (also its earlier, provisional name); the context
    // is bound.
    void findEvents() {
        if (alIsExtensionPresent("AL_SOFT_events") != AL_TRUE && alIsExtensionPresent("AL_SOFTX_events") != AL_TRUE) {
            return;
        }
        auto control = reinterpret_cast<EventControl>(alGetProcAddress("alEventControlSOFT"));
        auto callback = reinterpret_cast<EventCallback>(alGetProcAddress("alEventCallbackSOFT"));
        const ALenum completed = alGetEnumValue("AL_EVENT_TYPE_BUFFER_COMPLETED_SOFT");
        alGetError();
        if (control == nullptr || callback == nullptr || completed == 0 || completed == -1) return;
        mEventControl = control;
        mEventCallback = callback;
        mBufferCompleted = completed;
        mEventType.store(completed, std::memory_order_relaxed);
    }

    // On OpenAL's event thread, between begin and end. What it reads is
    // atomic: OpenAL orders the registration before the calls, but not in a
    // way every checker sees.
    static void AL_APIENTRY onEvent(ALenum type, ALuint object, ALuint, ALsizei, const ALchar*, void* user) {
        auto* self = static_cast<OpenALSink*>(user);
        SinkWaiter* waiter = self->mWaiter.load(std::memory_order_acquire);
        if (waiter == nullptr || object != self->mEventSource.load(std::memory_order_relaxed)) return;
        if (type == self->mEventType.load(std::memory_order_relaxed)) waiter->notice();
    }

    // Until the period at the head of the queue should have played (at least
    // a millisecond).
    std::chrono::nanoseconds headLeft() const {
        ALint offset = 0;
        alGetSourcei(mSource, AL_SAMPLE_OFFSET, &offset);
        const UInt32 played = std::min<UInt32>(static_cast<UInt32>(std::max<ALint>(offset, 0)), mPeriodFrames);
        return std::max<std::chrono::nanoseconds>(periodLength(mPeriodFrames - played, mFormat.mSampleRate),
                                                  std::chrono::milliseconds(1));
    }

    bool chooseFormat() {
        const bool isFloat = (mFormat.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
        const bool floatExt = alIsExtensionPresent("AL_EXT_FLOAT32") == AL_TRUE;
        if (isFloat || mFormat.mBitsPerChannel == 32) {
            mSample = floatExt ? Sample::kFloat : Sample::kS16;
        } else {
            mSample = mFormat.mBitsPerChannel == 8 ? Sample::kU8 : Sample::kS16;
        }
        const UInt32 ch = mFormat.mChannelsPerFrame;
        mOutChannels = ch == 3 ? 4 : (ch == 5 ? 6 : ch);
        const char* name = nullptr;
        static const char* const kLayouts[] = {nullptr, "MONO", "STEREO", nullptr, "QUAD", nullptr, "51CHN", "61CHN",
                                               "71CHN"};
        if (mOutChannels > 2 && alIsExtensionPresent("AL_EXT_MCFORMATS") != AL_TRUE) return false;
        char text[32];
        const char* layout = kLayouts[mOutChannels];
        if (mOutChannels <= 2) {
            std::snprintf(text, sizeof(text), "AL_FORMAT_%s%s", layout,
                          mSample == Sample::kFloat ? "_FLOAT32" : (mSample == Sample::kU8 ? "8" : "16"));
        } else {
            std::snprintf(text, sizeof(text), "AL_FORMAT_%s%s", layout,
                          mSample == Sample::kFloat ? "32" : (mSample == Sample::kU8 ? "8" : "16"));
        }
        name = text;
        mAlFormat = alGetEnumValue(name);
        return mAlFormat != 0 && mAlFormat != -1;
    }

    // The period as OpenAL takes it (*bytes long): the interleaved samples
    // themselves when their type and channels are OpenAL's already.
    const uint8_t* convert(const AudioBufferList& data, UInt32 frames, size_t* bytes) {
        const uint8_t* src = interleaved(mFormat, data, frames, mScratch);
        const UInt32 inCh = mFormat.mChannelsPerFrame;
        const UInt32 inBytes = mFormat.mBitsPerChannel / 8;
        const bool isFloat = (mFormat.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
        const bool isSigned = (mFormat.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0;
        const size_t outBytes = mSample == Sample::kFloat ? 4 : (mSample == Sample::kS16 ? 2 : 1);
        *bytes = static_cast<size_t>(frames) * mOutChannels * outBytes;
        const bool same = inCh == mOutChannels && ((mSample == Sample::kFloat && isFloat) ||
                                                   (mSample == Sample::kS16 && !isFloat && inBytes == 2));
        if (same) return src;
        // Every byte of a frame is written below except the padding channels.
        mOut.resize(*bytes);
        if (inCh != mOutChannels) std::fill(mOut.begin(), mOut.end(), mSample == Sample::kU8 ? 0x80 : 0);
        for (UInt32 i = 0; i < frames; ++i) {
            for (UInt32 c = 0; c < inCh; ++c) {
                const uint8_t* s = src + (static_cast<size_t>(i) * inCh + c) * inBytes;
                uint8_t* d = &mOut[(static_cast<size_t>(i) * mOutChannels + c) * outBytes];
                float v = 0.0f; // -1..1
                if (isFloat) {
                    std::memcpy(&v, s, 4);
                } else if (inBytes == 1) {
                    v = isSigned ? static_cast<int8_t>(*s) / 128.0f : (static_cast<int>(*s) - 128) / 128.0f;
                } else if (inBytes == 2) {
                    int16_t x;
                    std::memcpy(&x, s, 2);
                    v = x / 32768.0f;
                } else {
                    int32_t x;
                    std::memcpy(&x, s, 4);
                    v = static_cast<float>(x / 2147483648.0);
                }
                if (mSample == Sample::kFloat) {
                    if (isFloat) {
                        std::memcpy(d, s, 4);
                    } else {
                        std::memcpy(d, &v, 4);
                    }
                } else if (mSample == Sample::kS16) {
                    int16_t x;
                    if (!isFloat && inBytes == 2) {
                        std::memcpy(&x, s, 2);
                    } else {
                        x = static_cast<int16_t>(std::lrintf(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
                    }
                    std::memcpy(d, &x, 2);
                } else {
                    *d = isSigned ? static_cast<uint8_t>(*s ^ 0x80) : *s;
                }
            }
        }
        return mOut.data();
    }

    const AudioStreamBasicDescription mFormat;
    const UInt32 mPeriodFrames;
    const std::chrono::nanoseconds mPeriod;
    EventControl mEventControl = nullptr;
    EventCallback mEventCallback = nullptr;
    ALenum mBufferCompleted = 0;
    // What the event thread reads: set while events may come.
    std::atomic<ALenum> mEventType{0};
    std::atomic<ALuint> mEventSource{0};
    std::atomic<SinkWaiter*> mWaiter{nullptr};
    ALCdevice* mDevice = nullptr;
    ALCcontext* mContext = nullptr;
    ALuint mSource = 0;
    ALuint mBuffers[kQueued] = {0, 0, 0};
    ALenum mAlFormat = 0;
    Sample mSample = Sample::kS16;
    UInt32 mOutChannels = 2;
    bool mReady = false;
    std::vector<ALuint> mFree;
    std::vector<uint8_t> mScratch;
    std::vector<uint8_t> mOut;
};

} // namespace

bool openALDefaultDeviceAvailable() {
    ALCdevice* device = alcOpenDevice(nullptr);
    if (device == nullptr) return false;
    alcCloseDevice(device);
    return true;
}

std::unique_ptr<OutputSink> makeOutputSink(const OutputSettings& settings, const AudioStreamBasicDescription& format,
                                           OSStatus* status, bool* noDevice) {
    *status = noErr;
    *noDevice = false;
    switch (settings.sink) {
    case OutputSinkKind::kNone:
        return std::make_unique<NullSink>(settings, format);
    case OutputSinkKind::kCapture:
        return std::make_unique<CaptureSink>(settings, format);
    case OutputSinkKind::kWavFile: {
        auto sink = std::make_unique<WavSink>(settings, format);
        if (!sink->cannotOpen()) return sink;
        *status = kAudioUnitErr_NoDevice;
        return nullptr;
    }
    case OutputSinkKind::kOpenAL: {
        auto sink = std::make_unique<OpenALSink>(settings, format);
        if (sink->ready()) return sink;
        if (!sink->deviceOpened()) {
            // No device at all (headless): the sound goes nowhere, at its pace.
            *noDevice = true;
            return std::make_unique<NullSink>(settings, format);
        }
        *status = kAudioUnitErr_NoDevice;
        return nullptr;
    }
    }
    *status = kAudio_ParamError;
    return nullptr;
}

} // namespace audiotoolbox
} // namespace zvplatform
