/*
 * Drives output units through their whole life and converts samples for converter units. The
 * property calls store formats and a callback in the unit, initialising opens a sink from the
 * process-wide settings, and starting spawns a thread on which pullLoop asks the callback for a
 * period, scales it, shows it to the observer and writes it to the sink. The order is format,
 * initialise, start; stopping joins the thread before the sink may go. A converter has neither
 * sink nor thread: converterRender runs its callback on whichever thread calls it. Injected
 * failures, call counts, settings, the no-device handler and the capture gate are shared by all
 * units.
 */
#include "platform/audiotoolbox/OutputUnit.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audiotoolbox/OutputSink.h"
#include "platform/audiotoolbox/UnitInternal.h"

namespace zvplatform {
namespace audiotoolbox {

namespace {

// kCount is the last enumerator, so its value is the number of real call kinds and sizes the
// arrays below.
constexpr size_t kCallKinds = static_cast<size_t>(OutputUnitCall::kCount);

// Process-wide test state. Every member is atomic because units on different threads update it
// without a common lock; the empty braces start all failures at noErr and all counts at zero.
struct Controls {
    std::array<std::atomic<OSStatus>, kCallKinds> failures{};
    std::array<std::atomic<int>, kCallKinds> counts{};
    std::atomic<int> liveUnits{0};
    std::atomic<UInt32> largestPull{0};
};

// A function-local static is built on first use and its initialisation is thread-safe, so a call
// made during another file's static initialisation still finds it ready. The other slots here
// follow the same pattern.
Controls& controls() {
    static Controls c;
    return c;
}

// Counts the call and answers its injected failure (0 when none).
OSStatus enter(OutputUnitCall call) {
    const size_t i = static_cast<size_t>(call);
    // Counted before the caller checks its arguments, so refused calls show in callCount too.
    // Relaxed order is enough: the numbers are independent and publish no other data.
    controls().counts[i].fetch_add(1, std::memory_order_relaxed);
    return controls().failures[i].load(std::memory_order_relaxed);
}

// The settings hold members that cannot be copied atomically, such as the observer, so readers and
// writers copy the whole struct under the mutex.
struct SettingsSlot {
    std::mutex mutex;
    OutputSettings settings;
};

SettingsSlot& settingsSlot() {
    static SettingsSlot s;
    return s;
}

// The flag is kept apart from the handler so that replacing the handler later does not make a
// second telling possible.
struct NoDeviceSlot {
    std::atomic<NoDeviceHandler> handler{nullptr};
    std::atomic<bool> told{false};
};

NoDeviceSlot& noDeviceSlot() {
    static NoDeviceSlot s;
    return s;
}

// The first fallback with a handler set is told, once per process.
void tellNoDevice() {
    NoDeviceSlot& slot = noDeviceSlot();
    const NoDeviceHandler handler = slot.handler.load(std::memory_order_acquire);
    // The null test comes first, so a fallback without a handler does not use up the single
    // telling. The exchange lets just one of several units initialising at once see false and make
    // the call.
    if (handler != nullptr && !slot.told.exchange(true, std::memory_order_acq_rel)) handler();
}

// One gate for the whole process. A unit sleeping on it must also wake for its own stop, which is
// why requestStop signals this condition as well as the unit's own.
struct CaptureGate {
    std::mutex mutex;
    std::condition_variable cond;
    bool held = false;
};

CaptureGate& captureGate() {
    static CaptureGate g;
    return g;
}

// The one component this stand-in offers.
struct DefaultOutputComponent {
    int tag = 0;
};

// The component is nothing but an address to compare against. This static and the one in
// converterComponent are distinct objects, so their addresses differ and tell the two kinds apart.
AudioComponent defaultComponent() {
    static DefaultOutputComponent component;
    return reinterpret_cast<AudioComponent>(&component);
}

AudioComponent converterComponent() {
    static DefaultOutputComponent component;
    return reinterpret_cast<AudioComponent>(&component);
}

// Takes the description by value: the packed flag added below stays in this copy, and the caller
// stores the description as it was given.
bool validFormat(AudioStreamBasicDescription f) {
    if (f.mFormatID != kAudioFormatLinearPCM) return false;
    // An interleaved integer format of exact frame size is packed.
    if ((f.mFormatFlags & (kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved)) == 0 &&
        f.mBytesPerFrame == f.mChannelsPerFrame * (f.mBitsPerChannel / 8)) {
        f.mFormatFlags |= kAudioFormatFlagIsPacked;
    }
    // Written as a negated comparison so that a NaN rate, for which every comparison is false, is
    // refused too.
    if (!(f.mSampleRate > 0.0) || f.mSampleRate > 768000.0) return false;
    if (f.mChannelsPerFrame < 1 || f.mChannelsPerFrame > kMaxOutputChannels) return false;
    if (f.mFramesPerPacket != 1) return false;
    if ((f.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0) return false;
    if ((f.mFormatFlags & kAudioFormatFlagIsPacked) == 0) return false;
    const bool isFloat = (f.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    if (isFloat ? f.mBitsPerChannel != 32
                : (f.mBitsPerChannel != 8 && f.mBitsPerChannel != 16 && f.mBitsPerChannel != 32)) {
        return false;
    }
    const UInt32 sampleBytes = f.mBitsPerChannel / 8;
    const bool planar = (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
    // In a planar format each buffer carries one channel, so a frame is a single sample. For
    // 16-bit stereo that is 2 bytes planar and 4 bytes interleaved; packet and frame sizes must
    // agree because a packet is one frame.
    const UInt32 frameBytes = planar ? sampleBytes : sampleBytes * f.mChannelsPerFrame;
    return f.mBytesPerFrame == frameBytes && f.mBytesPerPacket == frameBytes;
}

// Scales the samples of one buffer in place.
void applyVolume(const AudioStreamBasicDescription& f, void* data, size_t bytes, float volume) {
    // AudioUnitSetParameter keeps the volume within 0 to 1, so a scaled integer cannot leave its
    // type's range and no clamp is needed here.
    const bool isFloat = (f.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    const bool isSigned = (f.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0;
    if (isFloat) {
        float* s = static_cast<float*>(data);
        for (size_t i = 0, n = bytes / sizeof(float); i < n; ++i) s[i] *= volume;
        return;
    }
    switch (f.mBitsPerChannel) {
    case 8: {
        uint8_t* s = static_cast<uint8_t*>(data);
        for (size_t i = 0; i < bytes; ++i) {
            if (isSigned) {
                s[i] = static_cast<uint8_t>(static_cast<int8_t>(std::lrintf(static_cast<int8_t>(s[i]) * volume)));
            } else {
                // Unsigned bytes have their zero level at 128, so the distance from 128 is scaled,
                // not the byte. At volume 0.5, 228 becomes 128 + 50 = 178, and 28 becomes 128 - 50
                // = 78.
                s[i] = static_cast<uint8_t>(128 + std::lrintf((static_cast<int>(s[i]) - 128) * volume));
            }
        }
        break;
    }
    case 16: {
        int16_t* s = static_cast<int16_t*>(data);
        for (size_t i = 0, n = bytes / 2; i < n; ++i) s[i] = static_cast<int16_t>(std::lrintf(s[i] * volume));
        break;
    }
    case 32: {
        int32_t* s = static_cast<int32_t*>(data);
        for (size_t i = 0, n = bytes / 4; i < n; ++i) {
            // Done in double because a float holds only 24 significant bits and would lose the low
            // bits of a 32-bit sample, even at a volume close to 1.
            s[i] = static_cast<int32_t>(std::llrint(static_cast<double>(s[i]) * volume));
        }
        break;
    }
    default:
        break;
    }
}

// One sample of a linear PCM format as a float in [-1, 1].
float readSample(const AudioStreamBasicDescription& f, const uint8_t* p) {
    if ((f.mFormatFlags & kAudioFormatFlagIsFloat) != 0) {
        float v;
        // Copied with memcpy, which asks no alignment of the byte pointer and avoids reading bytes
        // through another type.
        std::memcpy(&v, p, sizeof(v));
        return v;
    }
    const bool isSigned = (f.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0;
    switch (f.mBitsPerChannel) {
    case 8:
        // Both byte forms map onto the same scale: signed 64 gives 0.5, and unsigned 192 gives
        // (192 - 128) / 128 = 0.5.
        return isSigned ? static_cast<int8_t>(*p) / 128.0f : (static_cast<int>(*p) - 128) / 128.0f;
    case 16: {
        int16_t v;
        std::memcpy(&v, p, sizeof(v));
        return v / 32768.0f;
    }
    case 32: {
        int32_t v;
        std::memcpy(&v, p, sizeof(v));
        return static_cast<float>(v / 2147483648.0);
    }
    default:
        return 0.0f;
    }
}

// The inverse of readSample, with the same scale factors. Float output is stored as it is, even
// beyond 1; integer output is clamped first, as an out-of-range value would not fit the target
// type.
void writeSample(const AudioStreamBasicDescription& f, float v, uint8_t* p) {
    if ((f.mFormatFlags & kAudioFormatFlagIsFloat) != 0) {
        std::memcpy(p, &v, sizeof(v));
        return;
    }
    const bool isSigned = (f.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0;
    const float c = std::clamp(v, -1.0f, 1.0f);
    switch (f.mBitsPerChannel) {
    case 8:
        *p = isSigned ? static_cast<uint8_t>(static_cast<int8_t>(std::lrintf(std::min(c * 128.0f, 127.0f))))
                      : static_cast<uint8_t>(128 + std::lrintf(std::min(c * 128.0f, 127.0f)));
        break;
    case 16: {
        // The positive side has one step fewer than the negative. 1.0 scales to 32768 and is
        // capped at 32767, -1.0 gives -32768 exactly, and 0.5 gives 16384.
        const int16_t v16 = static_cast<int16_t>(std::lrintf(std::min(c * 32768.0f, 32767.0f)));
        std::memcpy(p, &v16, sizeof(v16));
        break;
    }
    case 32: {
        // The cap must be a double: 2147483647 has no exact float form and would round up to
        // 2147483648, which overflows the 32-bit result.
        const int32_t v32 = static_cast<int32_t>(std::llrint(std::min(c * 2147483648.0, 2147483647.0)));
        std::memcpy(p, &v32, sizeof(v32));
        break;
    }
    default:
        break;
    }
}

// True when samples can be copied byte for byte. Only the kind and width of a sample are compared;
// rate, channel count and interleaving are settled by AudioUnitInitialize before a converter can
// render.
bool sameSampleFormat(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
    const UInt32 kinds = kAudioFormatFlagIsFloat | kAudioFormatFlagIsSignedInteger;
    return (a.mFormatFlags & kinds) == (b.mFormatFlags & kinds) && a.mBitsPerChannel == b.mBitsPerChannel;
}

} // namespace

// The unit. Fields under `mutex` are set by the caller's calls; the pull
// thread copies what it needs under it once per period.
struct OpaqueAudioUnit final : public SinkWaiter {
    std::mutex mutex;
    bool converter = false;
    bool hasFormat = false;
    bool hasOutputFormat = false;
    // While set, the formats and the slice size are frozen, so the sink and the pulling thread can
    // rely on them. The callback and volume may still change.
    bool initialized = false;
    bool running = false;
    AudioStreamBasicDescription format{};       // the input (an output unit's only one)
    AudioStreamBasicDescription outputFormat{}; // a converter's output
    UInt32 maxFramesPerSlice = 4096;
    std::vector<uint8_t> scratch; // a converter's input, touched by the pulling thread only
    AURenderCallbackStruct callback{nullptr, nullptr};
    // Atomic and outside the mutex, so a volume change never waits for another call on the unit;
    // the pull loop reads it once per period.
    std::atomic<float> volume{1.0f};
    OutputSettings settings;
    // The pull thread uses this through a raw pointer, so it may be reset only after stopLocked
    // has joined that thread.
    std::unique_ptr<OutputSink> sink;
    // Joinable only between a start and the next stop. stopLocked moves it out, which leaves it
    // empty for the next start to assign; assigning over a joinable thread would terminate the
    // process.
    std::thread thread;

    // Stop request of the pull thread, and the sink's notice (under waitMutex).
    std::mutex waitMutex;
    std::condition_variable waitCond;
    // Atomic because it is read under two different mutexes, this one and the capture gate's, and
    // by the pull loop under none. It stays true after a stop until the next start clears it.
    std::atomic<bool> stopRequested{false};
    bool noticed = false;

    // A notice also wakes this wait, but the predicate looks at the stop request alone, so it
    // sleeps on to the deadline and leaves the notice for waitNotice.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) override {
        std::unique_lock<std::mutex> lock(waitMutex);
        waitCond.wait_until(lock, deadline, [this] { return stopRequested.load(std::memory_order_acquire); });
        return !stopRequested.load(std::memory_order_acquire);
    }

    bool waitNotice(std::chrono::steady_clock::time_point deadline) override {
        std::unique_lock<std::mutex> lock(waitMutex);
        waitCond.wait_until(lock, deadline,
                            [this] { return noticed || stopRequested.load(std::memory_order_acquire); });
        // Uses up the notice, whatever ended the wait. Several notices before one wait therefore
        // count as one, and the sink has to look at its own state to see how much changed.
        noticed = false;
        return !stopRequested.load(std::memory_order_acquire);
    }

    void notice() override {
        {
            std::lock_guard<std::mutex> lock(waitMutex);
            noticed = true;
        }
        waitCond.notify_all();
    }

    bool waitCaptureRelease() override {
        CaptureGate& gate = captureGate();
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.cond.wait(lock, [&] { return !gate.held || stopRequested.load(std::memory_order_acquire); });
        return !stopRequested.load(std::memory_order_acquire);
    }

    // The flag is set first, then each mutex is taken before its notify. A waiter that tested the
    // flag just before the store still holds the mutex until it sleeps, so the notify cannot fall
    // between its test and its sleep and get lost. The two mutexes are never held together.
    void requestStop() {
        stopRequested.store(true, std::memory_order_release);
        {
            std::lock_guard<std::mutex> lock(waitMutex);
            waitCond.notify_all();
        }
        CaptureGate& gate = captureGate();
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.cond.notify_all();
    }

    void pullLoop();
    // Stops the thread; the caller holds `mutex`.
    void stopLocked(std::unique_lock<std::mutex>& lock);
};

void OpaqueAudioUnit::pullLoop() {
    pthread_setname_np(pthread_self(), "AUOutput");
    AudioStreamBasicDescription f;
    UInt32 frames;
    OutputSink* out;
    PullObserver observer;
    {
        // Format, period and sink are copied once for the whole run: they cannot change while the
        // unit is initialised, and uninitialising joins this thread first. A period setting of 0
        // is raised to 1 so the loop always advances.
        std::lock_guard<std::mutex> lock(mutex);
        f = format;
        frames = std::max<UInt32>(1, settings.periodFrames);
        out = sink.get();
        observer = settings.observer;
    }
    const bool planar = (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
    const UInt32 buffers = planar ? f.mChannelsPerFrame : 1;
    // Size of one buffer. With 512 frames of 16-bit stereo, interleaved data needs one buffer of
    // 512 * 4 = 2048 bytes, planar data two of 1024 laid end to end in the storage.
    const UInt32 bytes = frames * f.mBytesPerFrame;
    std::vector<uint8_t> storage(static_cast<size_t>(bytes) * buffers);
    // The buffer list has a variable length, so it lives in raw bytes with room for an entry per
    // channel of a planar format.
    std::vector<uint8_t> listStorage(sizeof(AudioBufferList) + sizeof(AudioBuffer) * buffers);
    AudioBufferList* list = reinterpret_cast<AudioBufferList*>(listStorage.data());

    AudioTimeStamp stamp{};
    {
        std::lock_guard<std::mutex> lock(waitMutex);
        // Drops a notice left from an earlier run, which would end the first wait too soon. It
        // must come before begin, because from then on the sink's device may send notices that
        // count.
        noticed = false;
    }
    out->begin(*this);
    while (!stopRequested.load(std::memory_order_acquire)) {
        if (!out->waitForRoom(*this)) break;
        AURenderCallbackStruct cb;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Copied each period, so a callback replaced while running takes effect from the next
            // one. The call itself is made without the mutex; a property call can thus return
            // while the previous callback is still finishing.
            cb = callback;
        }
        // The list is filled anew for each period because the callback is free to overwrite its
        // fields.
        list->mNumberBuffers = buffers;
        for (UInt32 i = 0; i < buffers; ++i) {
            list->mBuffers[i].mNumberChannels = planar ? 1 : f.mChannelsPerFrame;
            list->mBuffers[i].mDataByteSize = bytes;
            list->mBuffers[i].mData = storage.data() + static_cast<size_t>(i) * bytes;
        }
        stamp.mHostTime = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
        AudioUnitRenderActionFlags flags = 0;
        const OSStatus status =
            cb.inputProc ? cb.inputProc(cb.inputProcRefCon, &flags, &stamp, 0, frames, list) : kAudio_ParamError;
        // Whatever the callback did to the list, the period keeps its buffers.
        list->mNumberBuffers = buffers;
        for (UInt32 i = 0; i < buffers; ++i) {
            list->mBuffers[i].mDataByteSize = bytes;
            list->mBuffers[i].mData = storage.data() + static_cast<size_t>(i) * bytes;
        }
        // The storage is reused, so after a failed or missing callback it would otherwise hold the
        // previous period's samples.
        if (status != noErr) std::memset(storage.data(), 0, storage.size());
        const float v = volume.load(std::memory_order_relaxed);
        // Full volume skips the scaling, which also leaves the samples bit-exact. The planar
        // buffers are contiguous, so one pass over the storage covers every channel.
        if (v != 1.0f) applyVolume(f, storage.data(), storage.size(), v);
        // The observer sees the samples after the volume, exactly as the sink gets them next.
        if (observer) observer(f, *list, frames);
        out->write(*list, frames, cb.inputProcRefCon);
        // Advances after the write, so the callback sees the position of its period's first frame.
        // The stamp is local to the run: with 512 frames it goes 0, 512, 1024, and starts at 0
        // again after a restart.
        stamp.mSampleTime += frames;
    }
    out->end();
}

// Expects the lock held and returns with it held, but releases it in between, so callers must not
// carry over unit state read before the call. Run on the pull thread itself it would be a thread
// joining itself.
void OpaqueAudioUnit::stopLocked(std::unique_lock<std::mutex>& lock) {
    if (!running) return;
    running = false;
    std::thread t = std::move(thread);
    requestStop();
    // The pull thread takes `mutex` once per period: let it finish unlocked.
    lock.unlock();
    if (t.joinable()) t.join();
    lock.lock();
}

AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* inDesc) {
    if (enter(OutputUnitCall::kFindNext) != noErr) return nullptr;
    // There is one component of each kind, so a search continuing after an earlier result finds
    // nothing.
    if (inComponent != nullptr || inDesc == nullptr) return nullptr;
    if (inDesc->componentManufacturer != kAudioUnitManufacturer_System || inDesc->componentFlags != 0 ||
        inDesc->componentFlagsMask != 0) {
        return nullptr;
    }
    if (inDesc->componentType == kAudioUnitType_Output && inDesc->componentSubType == kAudioUnitSubType_DefaultOutput) {
        return defaultComponent();
    }
    if (inDesc->componentType == kAudioUnitType_FormatConverter &&
        inDesc->componentSubType == kAudioUnitSubType_AUConverter) {
        return converterComponent();
    }
    return nullptr;
}

OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioUnit* outInstance) {
    if (const OSStatus injected = enter(OutputUnitCall::kInstanceNew)) return injected;
    if ((inComponent != defaultComponent() && inComponent != converterComponent()) || outInstance == nullptr) {
        return kAudio_ParamError;
    }
    *outInstance = new OpaqueAudioUnit();
    (*outInstance)->converter = inComponent == converterComponent();
    controls().liveUnits.fetch_add(1, std::memory_order_relaxed);
    return noErr;
}

OSStatus AudioComponentInstanceDispose(AudioUnit inInstance) {
    // The injected status is kept rather than returned at once, so a dispose told to fail still
    // stops and frees the unit.
    const OSStatus injected = enter(OutputUnitCall::kDispose);
    if (inInstance == nullptr) return kAudio_ParamError;
    {
        // The inner scope releases the lock before the delete; the mutex is a member of the unit
        // and must not be destroyed while locked.
        std::unique_lock<std::mutex> lock(inInstance->mutex);
        inInstance->stopLocked(lock);
        inInstance->sink.reset();
    }
    delete inInstance;
    controls().liveUnits.fetch_sub(1, std::memory_order_relaxed);
    return injected;
}

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize) {
    if (inID == kAudioUnitProperty_StreamFormat) {
        if (const OSStatus injected = enter(OutputUnitCall::kSetStreamFormat)) return injected;
        if (inUnit == nullptr || inData == nullptr || inDataSize < sizeof(AudioStreamBasicDescription)) {
            return kAudio_ParamError;
        }
        // Output scope counts for a converter only; on an output unit it falls through to the
        // scope error.
        const bool output = inScope == kAudioUnitScope_Output && inUnit->converter;
        if ((inScope != kAudioUnitScope_Input && !output) || inElement != 0) return kAudioUnitErr_InvalidScope;
        AudioStreamBasicDescription f;
        std::memcpy(&f, inData, sizeof(f));
        if (!validFormat(f)) return kAudioUnitErr_FormatNotSupported;
        std::lock_guard<std::mutex> lock(inUnit->mutex);
        if (inUnit->initialized) return kAudioUnitErr_CannotDoInCurrentContext;
        if (output) {
            inUnit->outputFormat = f;
            inUnit->hasOutputFormat = true;
        } else {
            inUnit->format = f;
            inUnit->hasFormat = true;
        }
        return noErr;
    }
    if (inID == kAudioUnitProperty_MaximumFramesPerSlice) {
        // Shares the stream format's call kind, so an injected failure or a count for that kind
        // covers this property too.
        if (const OSStatus injected = enter(OutputUnitCall::kSetStreamFormat)) return injected;
        if (inUnit == nullptr || inData == nullptr || inDataSize < sizeof(UInt32)) return kAudio_ParamError;
        if (inScope != kAudioUnitScope_Global || inElement != 0) return kAudioUnitErr_InvalidScope;
        UInt32 frames;
        std::memcpy(&frames, inData, sizeof(frames));
        if (frames == 0) return kAudio_ParamError;
        std::lock_guard<std::mutex> lock(inUnit->mutex);
        if (inUnit->initialized) return kAudioUnitErr_CannotDoInCurrentContext;
        inUnit->maxFramesPerSlice = frames;
        return noErr;
    }
    if (inID == kAudioUnitProperty_SetRenderCallback) {
        if (const OSStatus injected = enter(OutputUnitCall::kSetRenderCallback)) return injected;
        if (inUnit == nullptr || inData == nullptr || inDataSize < sizeof(AURenderCallbackStruct)) {
            return kAudio_ParamError;
        }
        if (inScope != kAudioUnitScope_Input || inElement != 0) return kAudioUnitErr_InvalidScope;
        AURenderCallbackStruct cb;
        std::memcpy(&cb, inData, sizeof(cb));
        std::lock_guard<std::mutex> lock(inUnit->mutex);
        inUnit->callback = cb;
        return noErr;
    }
    return inUnit == nullptr ? kAudio_ParamError : kAudioUnitErr_InvalidProperty;
}

OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize) {
    if (inUnit == nullptr || outData == nullptr || ioDataSize == nullptr) return kAudio_ParamError;
    std::lock_guard<std::mutex> lock(inUnit->mutex);
    if (inID == kAudioUnitProperty_StreamFormat) {
        if ((inScope != kAudioUnitScope_Input && inScope != kAudioUnitScope_Output) || inElement != 0) {
            return kAudioUnitErr_InvalidScope;
        }
        if (*ioDataSize < sizeof(AudioStreamBasicDescription)) return kAudio_ParamError;
        const bool output = inScope == kAudioUnitScope_Output && inUnit->converter;
        if (!(output ? inUnit->hasOutputFormat : inUnit->hasFormat)) return kAudioUnitErr_FormatNotSupported;
        std::memcpy(outData, output ? &inUnit->outputFormat : &inUnit->format, sizeof(AudioStreamBasicDescription));
        *ioDataSize = sizeof(AudioStreamBasicDescription);
        return noErr;
    }
    if (inID == kAudioUnitProperty_MaximumFramesPerSlice) {
        if (*ioDataSize < sizeof(UInt32)) return kAudio_ParamError;
        std::memcpy(outData, &inUnit->maxFramesPerSlice, sizeof(UInt32));
        *ioDataSize = sizeof(UInt32);
        return noErr;
    }
    return kAudioUnitErr_InvalidProperty;
}

OSStatus AudioUnitSetParameter(AudioUnit inUnit, AudioUnitParameterID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, float inValue, UInt32) {
    if (const OSStatus injected = enter(OutputUnitCall::kSetParameter)) return injected;
    if (inUnit == nullptr) return kAudio_ParamError;
    if (inID != kHALOutputParam_Volume) return kAudioUnitErr_InvalidParameter;
    if ((inScope != kAudioUnitScope_Input && inScope != kAudioUnitScope_Global) || inElement != 0) {
        return kAudioUnitErr_InvalidScope;
    }
    // Refused before the clamp, since comparisons with NaN are false and std::clamp would let it
    // through into every sample.
    if (std::isnan(inValue)) return kAudio_ParamError;
    inUnit->volume.store(std::clamp(inValue, 0.0f, 1.0f), std::memory_order_relaxed);
    return noErr;
}

OSStatus AudioUnitInitialize(AudioUnit inUnit) {
    if (const OSStatus injected = enter(OutputUnitCall::kInitialize)) return injected;
    if (inUnit == nullptr) return kAudio_ParamError;
    std::unique_lock<std::mutex> lock(inUnit->mutex);
    // A second initialise succeeds without opening another sink. New output settings take effect
    // only after an uninitialise.
    if (inUnit->initialized) return noErr;
    if (!inUnit->hasFormat) return kAudioUnitErr_FormatNotSupported;
    if (inUnit->converter) {
        const AudioStreamBasicDescription& in = inUnit->format;
        const AudioStreamBasicDescription& out = inUnit->outputFormat;
        // The converter changes sample types only. Equal rates and channel counts and interleaved
        // data on both sides let converterRender walk input and output with one sample index.
        if (!inUnit->hasOutputFormat || in.mSampleRate != out.mSampleRate ||
            in.mChannelsPerFrame != out.mChannelsPerFrame ||
            ((in.mFormatFlags | out.mFormatFlags) & kAudioFormatFlagIsNonInterleaved) != 0) {
            return kAudioUnitErr_FormatNotSupported;
        }
        inUnit->initialized = true;
        return noErr;
    }
    OutputSettings settings = outputSettings();
    OSStatus status = noErr;
    bool noDevice = false;
    std::unique_ptr<OutputSink> sink = makeOutputSink(settings, inUnit->format, &status, &noDevice);
    // The unit is left uninitialised on failure, so the caller may try again. A null sink is
    // reported as an error even when no status was set.
    if (!sink) return status != noErr ? status : kAudioUnitErr_NoDevice;
    inUnit->settings = std::move(settings);
    inUnit->sink = std::move(sink);
    inUnit->initialized = true;
    // The handler is outside code and may call back into this unit; with the non-recursive mutex
    // still held that would deadlock.
    lock.unlock();
    if (noDevice) tellNoDevice();
    return noErr;
}

OSStatus AudioUnitUninitialize(AudioUnit inUnit) {
    if (const OSStatus injected = enter(OutputUnitCall::kUninitialize)) return injected;
    if (inUnit == nullptr) return kAudio_ParamError;
    std::unique_lock<std::mutex> lock(inUnit->mutex);
    // The thread has to be joined before the sink is reset, as it may be inside the sink's write
    // or wait.
    inUnit->stopLocked(lock);
    inUnit->sink.reset();
    inUnit->initialized = false;
    return noErr;
}

OSStatus AudioOutputUnitStart(AudioUnit inUnit) {
    if (const OSStatus injected = enter(OutputUnitCall::kStart)) return injected;
    if (inUnit == nullptr) return kAudio_ParamError;
    std::lock_guard<std::mutex> lock(inUnit->mutex);
    if (inUnit->converter) return kAudioUnitErr_CannotDoInCurrentContext;
    if (!inUnit->initialized) return kAudioUnitErr_Uninitialized;
    if (inUnit->running) return noErr;
    // Cleared before the thread exists; left over from the last stop, it would make the new loop
    // leave at once.
    inUnit->stopRequested.store(false, std::memory_order_release);
    inUnit->running = true;
    inUnit->thread = std::thread([unit = inUnit] { unit->pullLoop(); });
    return noErr;
}

OSStatus AudioOutputUnitStop(AudioUnit inUnit) {
    if (const OSStatus injected = enter(OutputUnitCall::kStop)) return injected;
    if (inUnit == nullptr) return kAudio_ParamError;
    std::unique_lock<std::mutex> lock(inUnit->mutex);
    inUnit->stopLocked(lock);
    return noErr;
}

void setNoDeviceHandler(NoDeviceHandler handler) { noDeviceSlot().handler.store(handler, std::memory_order_release); }

void setOutputSettings(const OutputSettings& settings) {
    SettingsSlot& slot = settingsSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.settings = settings;
}

OutputSettings outputSettings() {
    SettingsSlot& slot = settingsSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    return slot.settings;
}

void setCallFailure(OutputUnitCall call, OSStatus status) {
    const size_t i = static_cast<size_t>(call);
    // The bound keeps kCount, which has no slot, from writing past the array.
    if (i < kCallKinds) controls().failures[i].store(status, std::memory_order_relaxed);
}

void clearCallFailures() {
    for (auto& f : controls().failures) f.store(noErr, std::memory_order_relaxed);
}

int callCount(OutputUnitCall call) {
    const size_t i = static_cast<size_t>(call);
    return i < kCallKinds ? controls().counts[i].load(std::memory_order_relaxed) : 0;
}

int liveUnitCount() { return controls().liveUnits.load(std::memory_order_relaxed); }

UInt32 largestConverterPull() { return controls().largestPull.load(std::memory_order_relaxed); }

void resetLargestConverterPull() { controls().largestPull.store(0, std::memory_order_relaxed); }

OSStatus converterRender(AudioUnit converter, const AudioTimeStamp* stamp, UInt32 frames, AudioBufferList* ioData) {
    if (converter == nullptr || ioData == nullptr || ioData->mNumberBuffers < 1) return kAudio_ParamError;
    AudioStreamBasicDescription in;
    AudioStreamBasicDescription out;
    AURenderCallbackStruct cb;
    UInt32 slice;
    {
        // Only the copying is done under the lock. The callback below runs without it, so it may
        // call into this converter's property functions.
        std::lock_guard<std::mutex> lock(converter->mutex);
        if (!converter->initialized) return kAudioUnitErr_Uninitialized;
        in = converter->format;
        out = converter->outputFormat;
        cb = converter->callback;
        slice = converter->maxFramesPerSlice;
    }
    uint8_t* dst = static_cast<uint8_t*>(ioData->mBuffers[0].mData);
    // Never writes past the caller's buffer: asked for 512 frames of 4 bytes with 1024 bytes of
    // room, it renders 256.
    frames = std::min<UInt32>(frames, ioData->mBuffers[0].mDataByteSize / out.mBytesPerFrame);
    const size_t inFrameBytes = in.mBytesPerFrame;
    const size_t sampleIn = in.mBitsPerChannel / 8;
    const size_t sampleOut = out.mBitsPerChannel / 8;
    std::vector<uint8_t>& scratch = converter->scratch;
    // Grows to a full slice and is kept between calls, so later renders need no allocation unless
    // the slice size was raised.
    if (scratch.size() < static_cast<size_t>(slice) * inFrameBytes) scratch.resize(static_cast<size_t>(slice) * inFrameBytes);
    const bool same = sameSampleFormat(in, out);
    UInt32 done = 0;
    while (done < frames) {
        // A large request is split into slices. With the initial limit of 4096, 10000 frames
        // become pulls of 4096, 4096 and 1808.
        const UInt32 n = std::min(frames - done, slice);
        UInt32 largest = controls().largestPull.load(std::memory_order_relaxed);
        // Raises the shared maximum without a lock. A failed exchange reloads the current value,
        // so the loop ends when this pull is stored or another thread has recorded one at least as
        // large.
        while (n > largest && !controls().largestPull.compare_exchange_weak(largest, n)) {
        }
        AudioBufferList list;
        list.mNumberBuffers = 1;
        list.mBuffers[0].mNumberChannels = in.mChannelsPerFrame;
        list.mBuffers[0].mDataByteSize = static_cast<UInt32>(n * inFrameBytes);
        list.mBuffers[0].mData = scratch.data();
        AudioUnitRenderActionFlags flags = 0;
        const OSStatus status =
            cb.inputProc ? cb.inputProc(cb.inputProcRefCon, &flags, stamp, 0, n, &list) : kAudio_ParamError;
        if (status != noErr) std::memset(scratch.data(), 0, n * inFrameBytes);
        uint8_t* to = dst + static_cast<size_t>(done) * out.mBytesPerFrame;
        if (same) {
            // The input size fits the output as well: same sample type, same channel count and
            // both packed.
            std::memcpy(to, scratch.data(), n * inFrameBytes);
        } else {
            const size_t samples = static_cast<size_t>(n) * in.mChannelsPerFrame;
            for (size_t i = 0; i < samples; ++i) {
                // The index counts samples across channels, each side using its own width. From
                // 16-bit to float, sample 3 is read at byte 6 and written at byte 12.
                writeSample(out, readSample(in, scratch.data() + i * sampleIn), to + i * sampleOut);
            }
        }
        done += n;
    }
    return noErr;
}

void holdCapture(bool held) {
    CaptureGate& gate = captureGate();
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.held = held;
    // Sent for both values; waiters test the gate again, so a notify while it is still held just
    // puts them back to sleep.
    gate.cond.notify_all();
}

} // namespace audiotoolbox
} // namespace zvplatform
