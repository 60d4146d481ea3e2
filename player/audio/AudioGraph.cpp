/*
 * Turns the audio blocks pulled from the input pad into blocks the output can play and queues them
 * for the reader. Each pulled buffer passes beforeProcessing(), which consumes control buffers and
 * applies pending changes, then dataProcessing(), the effect chain and the main filter, and ends
 * in mOutputQueue, which read() empties. process() drives this on the graph's own thread, or
 * streamProcess() does so inside the reader's pull when thread omitting is on. A parameter buffer
 * has to come before the audio, since the filters are built from it. Requests and device reports
 * from other threads are only stored, and the loop applies them between blocks. Parameters,
 * filters, effects and held times each have a lock of their own.
 */
#include "player/audio/AudioGraph.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "core/utils/AVLogger.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVStreamPad.h"
#include "core/zvm/AVSupportFormat.h"
#include "player/formats/FFSampleFilter.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AudioGraph.cpp";

// Uses this, so it works only inside member functions.
#define AG_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

// The same key serves several objects. On a filter the plain key is the input side and 0x10000 |
// key the output side, so 65 is the rate going in and 0x10000 | 65 the rate coming out.
enum : int {
    kKeyFormat = 52,
    kKeySamples = 53,
    kKeyChannels = 54,
    kKeyLayout = 55,
    kKeyWaitTime = 59,
    kKeyRate = 65,
    kKeyPts = 67,
    kKeySerial = 96,
    kKeyCode = 98,
    kKeyOutQueueCount = 131,
    kKeyFreeBuffers = 156,
    kKeyInRate = 142,
    kKeyInSamples = 143,
    kKeySpeed = 262,
    kKeyLowLatency = 365,
    kKeyFormatReported = 366,
    kKeyRebind = 510,
    kKeyUnbind = 1074,
    kKeyHeldCount = 1075,
    kKeyProcessingTime = 1076,
    kKeyDeliveredMs = 1077,
    kKeyLoudnessStrategy = 1173,
    kKeyMetricBefore = 1175,
    kKeyMetricAfter = 1176,
    kKeyEffectOption = 1200,
    kKeyEffectType = 25024,
    kKeyEffectCreated = 25028,
    kKeyOptimizeVolume = 25103,
    kKeyPreprocessOption = 25104,
    kKeyMetricSwitch = 25290,
    kValueFrameRate = 39,
    kOptFixPts = 25014,
    kOptUnbind = 25094,
    kOptProcessorWanted = 25093,
    kOptEarlyOutParams = 25241,
    kOptLoudness = 37002,
    kOptPeak = 37003,
};

// Codes 18, 32 and 47 are handled in write(), which eventReceived() calls at once. Codes 14, 18
// and 49 are handled in checkBuffer(), in order with the audio. Codes 70 and 69 travel as pad
// events around a run.
enum : int {
    kCodeSpeed = 18,
    kCodeParameters = 14,
    kCodeDeviceFormat = 32,
    kCodeMarker = 47,
    kCodeEffectParameters = 49,
    kCodeModuleEnded = 69,
    kCodeModuleStarted = 70,
};

// read() keeps only the low 16 bits of a wait value: 0x17FFF reaches the queue as 0x7FFF, and
// 0x10000 would reach it as 0.
constexpr int kPullWait = 0x10000;
constexpr int kReadNoWait = 0x17FFF;
// On the graph's own thread a waiting reader is woken once this many audio
// buffers are queued, or earlier when the thread is about to wait itself.
// Below the output pool's size, so that the thread never waits for a buffer
// its reader has not been told about.
constexpr int kAnnounceBatch = 4;
constexpr int kDeviceWaitMs = 1000;
constexpr int kMsgIsError = 18;
constexpr int kFloatPlanar = AV_SAMPLE_FMT_FLTP;

// The graph whose own thread this is (null on other threads).
thread_local const AudioGraph* tGraphOfThread = nullptr;

// A steady clock, so that a change of the system time cannot make a measured span negative or too
// long.
int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

AudioGraph::AudioGraph(int third, AVSource* decoder, const yqbkit::RefPtr<AVOptionStore>& panel,
                       AVStreamResponder* decoderResponder)
    : AVGraph(kSourceId, kFeatures, third, decoder, panel) {
    loadStaticPads();
    if (decoderResponder) linkTargetResponder(decoderResponder);
    // Only the value 2 turns this on. The reader's pull then does the processing through
    // dataRequested(), and the events 70 and 69 prepare and stop the module.
    mEnableThreadOmitting = configInt(49037, 0) == 2 ? 1 : 0;
    // Upstream stages that work inside the graph's pulls may block a pull
    // that asks not to wait: then every buffer is announced at once.
    mAnnounceInBatches = configInt(49041, 0) != 2 && configInt(49028, 0) != 2;
    // Tests one bit, so 4, 5 and 6 set the flag while 1, 2 and 3 do not.
    mThread2NoJoin = (configInt(49017, 0) & 4) != 0 ? 1 : 0;
    AG_LOG(AV_LOG_LEVEL_INFO, "mThread2NoJoin: %d, mEnableThreadOmitting: %d", mThread2NoJoin,
           mEnableThreadOmitting);
}

AudioGraph::~AudioGraph() {
    Light<AVFilter> effects[4];
    yqbkit::RefPtr<AudioProcessorTrait> trait;
    HostAudioProcessor* host = nullptr;
    {
        // The members are moved out under the lock and closed after it is released, so that no
        // close() runs while mEffectLock is held. The locals keep the references until the
        // destructor ends.
        yqbkit::ScopedLock lock(mEffectLock);
        effects[0] = std::move(mAudioEffect);
        effects[1] = std::move(mPreprocessEffect);
        effects[2] = std::move(mMetricBefore);
        effects[3] = std::move(mMetricAfter);
        trait = std::move(mTraitProcessor);
        host = mHostProcessor;
        mHostProcessor = nullptr;
    }
    for (Light<AVFilter>& effect : effects) {
        if (effect) effect->close();
    }
    if (host) host->close();
    if (trait) trait->close();
    Strong<AVFilter> preprocess;
    {
        yqbkit::ScopedLock lock(mFilterLock);
        preprocess = std::move(mPreprocessFilter);
    }
    if (preprocess) preprocess->close();
    AG_LOG(AV_LOG_LEVEL_INFO, "AudioGraph dtor");
}

// ---- small helpers ----

int AudioGraph::inParam(int key, int defaultValue) const {
    yqbkit::ScopedLock lock(mParamLock);
    return mInParams.getIntValue(key, defaultValue);
}

int AudioGraph::outParam(int key, int defaultValue) const {
    yqbkit::ScopedLock lock(mParamLock);
    return mOutParams.getIntValue(key, defaultValue);
}

bool AudioGraph::hasPreprocessFilter() const {
    yqbkit::ScopedLock lock(mFilterLock);
    return static_cast<bool>(mPreprocessFilter);
}

// Queues a snapshot, so later changes of mOutParams do not reach a reader that has not taken it
// yet. The copy is made under mParamLock and queued after the lock is released. It travels in the
// same queue as the audio, so the new parameters apply to the blocks behind it.
void AudioGraph::queueOutParameters() {
    AVBuffer* copy = nullptr;
    {
        yqbkit::ScopedLock lock(mParamLock);
        copy = mOutParams.clone();
    }
    mOutputQueue.enqueue_l(copy);
}

// Fills the output parameters from the first block that leaves the graph. A sample count of 0
// marks them as open: after a parameter change a block of 1024 samples at 48000 Hz writes both
// values and queues them, and the following blocks return at the check. Has to run before that
// block is queued, or the reader would get audio ahead of its format.
void AudioGraph::adoptOutParameters(AVBuffer* buffer) {
    {
        yqbkit::ScopedLock lock(mParamLock);
        if (mOutParams.getIntValue(kKeySamples, 0) != 0) return;
        mOutParams.setIntValue(kKeySamples, buffer->getIntValue(kKeySamples, 0));
        mOutParams.setIntValue(kKeyFormat, buffer->getIntValue(kKeyFormat, -1));
        mOutParams.setIntValue(kKeyRate, buffer->getIntValue(kKeyRate, 0));
        mOutParams.setIntValue(kKeyChannels, buffer->getIntValue(kKeyChannels, 0));
    }
    queueOutParameters();
}

// Forgets the times of blocks already written to the main filter. Needed whenever their output
// will no longer come, or it would give old times to new blocks.
void AudioGraph::dropHeld() {
    yqbkit::ScopedLock lock(mHeldLock);
    mHeld.clear();
}

// Expects mFilterLock to be released; both callers drop it first. A null filter is still reported.
void AudioGraph::reportFilterFailure(const Strong<AVFilter>& filter) {
    if (filter) filter->close();
    notifyOutFail(kMsgIsError, kFilterError, 1);
}

// Only audio is counted and batched; other buffers are queued at once and wake the reader. On the
// graph's own thread three blocks go in quietly and the fourth announces all of them. In
// streamProcess() the thread is the reader's, tGraphOfThread does not match, and nothing is held
// back.
int AudioGraph::enqueueBuffer(AVBuffer* buffer) {
    if (!buffer) return -1;
    if (buffer->bufType() != kBufferAudio) return mOutputQueue.enqueue_l(buffer);
    mSamplesDelivered.fetch_add(buffer->getIntValue(kKeySamples, 0), std::memory_order_relaxed);
    if (tGraphOfThread != this || !mAnnounceInBatches) return mOutputQueue.enqueue_l(buffer);
    const int result = mOutputQueue.enqueueQuiet_l(buffer);
    if (++mUnannounced >= kAnnounceBatch) announceQueued();
    return result;
}

void AudioGraph::announceIfOutOfBuffers(const AVFilter& filter) {
    // A read with no free output buffer waits for the reader to give one
    // back: the reader first hears of what is queued.
    if (filter.getIntValue(kKeyFreeBuffers, 1) == 0) announceQueued();
}

// Has to come before anything that can block the graph's thread: the waiting pull, the device
// wait, or a filter read without a free buffer. With nothing unannounced it returns at once, so it
// can be called freely.
void AudioGraph::announceQueued() {
    if (mUnannounced == 0) return;
    mUnannounced = 0;
    AVBuffer* none = nullptr;
    mOutputQueue.enqueue_l(none); // wakes a waiting reader
}

// ---- values ----

int AudioGraph::setIntValue(int key, int value) {
    switch (valueKey(key)) {
    // These write the input parameters, while getIntValue() answers the same keys from the output
    // parameters; the input rate is read back with key 142.
    case kKeyFormat:
    case kKeyChannels:
    case kKeyRate: {
        yqbkit::ScopedLock lock(mParamLock);
        mInParams.setIntValue(valueKey(key), value);
        return 0;
    }
    case kKeyLowLatency: mLowLatencyDevice.store(value != 0, std::memory_order_relaxed); return 0;
    case kKeyFormatReported: mDeviceFormatReported.store(value != 0, std::memory_order_relaxed); return 0;
    case kKeyRebind: mRebindPending.store(value != 0, std::memory_order_relaxed); return 0;
    case kKeyUnbind: mUnbindRequest.store(value, std::memory_order_relaxed); return 0;
    // A request is latched: 0 does not take it back. beforeProcessing() carries it out once, ahead
    // of the next audio block, so the effect is changed on the processing thread.
    case kKeyLoudnessStrategy:
        if (value != 0) mLoudnessStrategyPending.store(true, std::memory_order_relaxed);
        return 0;
    case kKeyOptimizeVolume:
        if (value != 0) mOptimizeVolumePending.store(true, std::memory_order_relaxed);
        return 0;
    case kKeyPreprocessOption: {
        Light<AVFilter> effect = preprocessEffect();
        return effect ? effect->setIntValue(key, value) : -1;
    }
    // Succeeds even when neither metric effect exists.
    case kKeyMetricSwitch: {
        if (Light<AVFilter> before = metricBeforeEffect()) before->setIntValue(key, value);
        if (Light<AVFilter> after = metricAfterEffect()) after->setIntValue(key, value);
        return 0;
    }
    case kKeyEffectOption:
        // The effect type comes from option 25027 when the effect is made.
        return -1;
    default:
        return AVGraph::setIntValue(key, value);
    }
}

int AudioGraph::setValue(int key, const void* data, unsigned long size) {
    const int k = valueKey(key);
    // These keys belong to the preprocess effect. The result is 0 with or without one, so a caller
    // cannot tell from it whether the value arrived.
    if (k >= 1169 && k <= 1171) {
        if (Light<AVFilter> effect = preprocessEffect()) effect->setValue(key, data, size);
        return 0;
    }
    AVGraph::setValue(key, data, size);
    return 0;
}

int AudioGraph::getValue(int key, void* out, unsigned long size) const {
    // Gives blocks per second as a fraction: 48000 Hz with 1024 samples per block is the pair
    // 48000/1024, about 46.9. The answer is -1 as long as the sample count is 0, which lasts until
    // the first block has left or the parameters were announced early.
    if (valueKey(key) == kValueFrameRate) {
        const int rate = outParam(kKeyRate, 0);
        const int samples = outParam(kKeySamples, 0);
        AG_LOG(AV_LOG_LEVEL_INFO, "dum:%d,num:%d", rate, samples);
        if (rate == 0 || samples == 0 || !out || size < sizeof(AVIntPair)) return -1;
        const AVIntPair pair{rate, samples};
        std::memcpy(out, &pair, sizeof(pair));
        return 0;
    }
    return AVGraph::getValue(key, out, size);
}

int AudioGraph::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
    case kKeyFormat:
    case kKeySamples:
    case kKeyChannels:
    case kKeyRate: return outParam(valueKey(key), defaultValue);
    case kKeyOutQueueCount: return mOutputQueue.count();
    case kKeyInRate: return inParam(kKeyRate, defaultValue);
    case kKeyInSamples: return inParam(kKeySamples, defaultValue);
    case kKeyLowLatency: return mLowLatencyDevice.load(std::memory_order_relaxed) ? 1 : 0;
    case kKeyFormatReported: return mDeviceFormatReported.load(std::memory_order_relaxed) ? 1 : 0;
    case kKeyHeldCount: {
        yqbkit::ScopedLock lock(mHeldLock);
        return static_cast<int>(mHeld.size());
    }
    case kKeyProcessingTime: {
        const int64_t ms = mProcessingTime.load(std::memory_order_relaxed);
        return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
    }
    case kKeyDeliveredMs: {
        // In 64 bits: samples × 1000 overflows an int after 49 s at 44.1 kHz.
        const int64_t rate = mInputSampleRate.load(std::memory_order_relaxed);
        // start() sets the rate to 0 and checkParameterBuffer() stores the new one, so there is
        // nothing to divide by in between.
        if (rate == 0) return -1;
        const int64_t ms = mSamplesDelivered.load(std::memory_order_relaxed) * 1000 / rate;
        return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
    }
    case kKeyEffectType: return mEffectType.load(std::memory_order_relaxed);
    case kKeyEffectCreated: return mEffectCreated.load(std::memory_order_relaxed) ? 1 : 0;
    default: return AVGraph::getIntValue(key, defaultValue);
    }
}

// For the two metric keys the result is 0 even without the effect; out then keeps what it held, so
// a caller has to look at out rather than at the result.
int AudioGraph::getStrong(int key, Strong<BaseRef>& out) const {
    switch (valueKey(key)) {
    case kKeyMetricBefore:
        if (Light<AVFilter> before = metricBeforeEffect()) before->getStrong(key, out);
        return 0;
    case kKeyMetricAfter:
        if (Light<AVFilter> after = metricAfterEffect()) after->getStrong(key, out);
        return 0;
    default: return AVGraph::getStrong(key, out);
    }
}

// ---- lifecycle ----

int AudioGraph::open() {
    char name[32] = "AGraph";
    if (const yqbkit::RefPtr<AVHandler>& h = handler()) h->getIdentityThreadName(name, "AGraph");
    setName(name);
    AVGraph::open();
    const int length = getQueueMaxDefaultLen();
    mOutputQueue.setMaximum(length);
    mOutputQueue.allocCaches(length);
    mEffectCreated.store(false, std::memory_order_relaxed);
    mEffectType.store(0, std::memory_order_relaxed);
    // Read once here, so that all blocks of a run follow the same rule for their times.
    mEnableFixPtsShiftAndFrameDrop = sourceGetIntValueOptimized(kOptFixPts, 0);
    mSkipBufferWritingIn = configInt(49053, 0);
    AG_LOG(AV_LOG_LEVEL_INFO, "mEnableFixPtsShiftAndFrameDrop:%d, mSkipBufferWritingIn: %d",
           mEnableFixPtsShiftAndFrameDrop, mSkipBufferWritingIn);
    return 0;
}

void AudioGraph::close() {
    // A second close() does nothing, so the pads are not unlinked twice.
    if (getState() == kClosed) return;
    // Unlinking drops the pads' references: hold this module meanwhile.
    Strong<AudioGraph> self;
    // A count of 0 means the object is already being destroyed; a reference taken then would drop
    // back to 0 and start the destruction again.
    if (refCount() > 0) self = Strong<AudioGraph>(this);
    dropHeld();
    unlinkAllPads();
    AVGraph::close();
}

// With option 49001 at 2 a second start leaves a running graph and its counters alone. Otherwise
// the state of the previous run is reset first and the base class started last, because the loops
// work as soon as the state is kStarted.
int AudioGraph::start() {
    if (configInt(49001, 0) == 2 && getState() == kStarted) {
        AG_LOG(AV_LOG_LEVEL_INFO, "already start");
        return 0;
    }
    float speed = 0.0f;
    // Only a positive speed is taken; a missing, zero or negative one leaves the previous speed in
    // force.
    if (sourceGetValueOptimized(kKeySpeed, &speed, sizeof(speed)) == 0 && speed > 0.0f &&
        speed != mSpeed.load(std::memory_order_relaxed)) {
        mSpeed.store(speed, std::memory_order_relaxed);
    }
    dropHeld();
    mPendingEffectPts.store(-1, std::memory_order_relaxed);
    mInputSampleRate.store(0, std::memory_order_relaxed);
    mProcessingTime.store(0, std::memory_order_relaxed);
    mSamplesDelivered.store(0, std::memory_order_relaxed);
    return AVGraph::start();
}

void AudioGraph::stop() {
    if (getState() == kStopped) return;
    AVSource::stop();
    Strong<AVFilter> filter;
    Strong<AVFilter> preprocess;
    {
        // The filters are stopped but kept, so prepareModule() can start or rebuild them in the
        // next run.
        yqbkit::ScopedLock lock(mFilterLock);
        filter = mFilter;
        if (filter) filter->stop();
    }
    {
        yqbkit::ScopedLock lock(mFilterLock);
        preprocess = mPreprocessFilter;
        if (preprocess) preprocess->stop();
    }
    dropHeld();
    // Wakes a graph thread that waits for the device report; otherwise stopping could take up to
    // the full 1000 ms of that wait.
    mDeviceSleeper.wakeup2();
    AVGraph::stop();
}

// Waits as asked while the graph runs. After the end it still hands out what is queued, but
// without waiting, since nothing more will come. In any other state it fails without touching the
// queue. -1 also means a queue that was empty for that long, so it does not prove the end of the
// stream.
int AudioGraph::read(AVBuffer*& out, int wait) {
    out = nullptr;
    switch (getState()) {
    case kStarted: out = mOutputQueue.dequeue_l(wait & 0xFFFF); break;
    case kEnded: out = mOutputQueue.dequeue_l(utils::kAVListNoWait); break;
    default: return -1;
    }
    return out ? 0 : -1;
}

// Takes control buffers that do not come with the audio stream, such as those passed on by
// eventReceived(). Codes 18, 32 and 47 leave the buffer with the caller, unlike checkBuffer(),
// which gives its buffer back. A new speed is only stored here; checkSpeedChange() rebuilds the
// filter before the next block.
int AudioGraph::write(AVBuffer* buffer) {
    if (!buffer) return 0;
    if (buffer->bufType() == kBufferControl) {
        switch (buffer->getIntValue(kKeyCode, -1)) {
        case kCodeSpeed: {
            float speed = 0.0f;
            if (buffer->getValue(kKeySpeed, &speed, sizeof(speed)) == 0 && speed > 0.0f &&
                speed != mSpeed.load(std::memory_order_relaxed)) {
                mSpeed.store(speed, std::memory_order_relaxed);
            }
            return 0;
        }
        case kCodeDeviceFormat: {
            const int rate = buffer->getIntValue(kKeyRate, -1);
            const int channels = buffer->getIntValue(kKeyChannels, -1);
            AG_LOG(AV_LOG_LEVEL_INFO, "device opened sampleRate : %d", rate);
            // A field missing from the report reads as -1 and keeps the value known so far.
            if (rate != -1) mDeviceSampleRate.store(rate, std::memory_order_relaxed);
            if (channels != -1) mDeviceChannels.store(channels, std::memory_order_relaxed);
            // Set after the rate and channels, with release order: when the exchange in
            // awaitDevice() sees the flag, it also sees both values. Setting it earlier could
            // apply an old rate and use up the report.
            mDeviceReportPending.store(true, std::memory_order_release);
            mDeviceSleeper.wakeup2();
            AG_LOG(AV_LOG_LEVEL_INFO, "device opened");
            return 0;
        }
        case kCodeMarker: {
            // Back to the outlet in order with the audio.
            AVBuffer* marker = new AVCtlPack0(kCodeMarker);
            mOutputQueue.enqueue_l(marker);
            return 0;
        }
        default: break;
        }
    }
    return AVGraph::write(buffer);
}

// Handles control buffers in their place between the audio blocks. The codes treated here consume
// the buffer. A result of -1 makes beforeProcessing() end the graph.
int AudioGraph::checkBuffer(AVBuffer* buffer) {
    switch (buffer->getIntValue(kKeyCode, -1)) {
    case kCodeEffectParameters: {
        float loudness = 0.0f;
        float peak = 0.0f;
        buffer->getValue(kOptLoudness, &loudness, sizeof(loudness));
        buffer->getValue(kOptPeak, &peak, sizeof(peak));
        // The pack carries its time as an 8-byte value; a 64-bit key also does.
        int64_t pts = -1;
        if (buffer->getValue(kKeyPts, &pts, sizeof(pts)) != 0) {
            pts = static_cast<int64_t>(buffer->getInt64Value(kKeyPts, static_cast<unsigned long long>(-1)));
        }
        // The loudness and peak values go to the source now, but the effect is rebuilt only when a
        // block reaches this time. Without a time pts stays -1, which means that nothing is
        // pending.
        mPendingEffectPts.store(pts, std::memory_order_relaxed);
        sourceSetValueOptimized(kOptLoudness, &loudness, sizeof(loudness));
        sourceSetValueOptimized(kOptPeak, &peak, sizeof(peak));
        AG_LOG(AV_LOG_LEVEL_INFO, "set ae params, loudness:%f, peak:%f, pts:%lld", static_cast<double>(loudness),
               static_cast<double>(peak), static_cast<long long>(pts));
        buffer->giveBack();
        return 0;
    }
    case kCodeSpeed: {
        float speed = 0.0f;
        const bool has = buffer->getValue(kKeySpeed, &speed, sizeof(speed)) == 0;
        if (has && speed > 0.0f && speed != mSpeed.load(std::memory_order_relaxed)) {
            mSpeed.store(speed, std::memory_order_relaxed);
        }
        // The speed was copied out before, as the buffer must not be used after this. It is passed
        // on to the input pad even when it equals the current one.
        buffer->giveBack();
        if (has) {
            if (yqbkit::RefPtr<AVStreamPad> pad = inputPad()) pad->sendValue(kKeySpeed, &speed, sizeof(speed));
        }
        return 0;
    }
    case kCodeParameters: return checkParameterBuffer(buffer);
    default: return AVGraph::checkBuffer(buffer);
    }
}

// ---- choices ----

int AudioGraph::selectSampleRate(int inRate) const {
    // Needs both the player's rate table and a count from the input pad; without either the result
    // is -1 and the callers keep the input's rate. A listed input rate is kept, otherwise a higher
    // rate is preferred to a lower one. With 44100, 48000 and 96000 listed, 88200 gives 96000,
    // 22050 gives 44100 and 192000 gives 96000.
    const auto* table = mPanel ? reinterpret_cast<const int32_t*>(mPanel->getPtrValue(85)) : nullptr;
    yqbkit::RefPtr<AVStreamPad> pad = inputPad();
    const int count = clampSupportSampleRateCount(pad ? pad->queryIntValue(88, 0) : 0);
    if (!table || count < 1) return -1;
    int above = -1;
    int below = -1;
    for (int i = 0; i < count; ++i) {
        const int rate = table[i];
        if (rate == inRate) return inRate;
        // Keeps the first higher rate and the last lower one, which are the nearest ones only if
        // the table is in ascending order.
        if (rate > inRate && above == -1) above = rate;
        if (rate < inRate) below = rate;
    }
    return above != -1 ? above : below;
}

int AudioGraph::selectSampleFormat(int inFormat) const {
    // Option 42026 overrides the table, but only when the source's value 214 is 312 and the option
    // lies in 0 to 9, which in FFmpeg's numbering runs from U8 to DBLP.
    const int external = configInt(42026, -1);
    if (sourceGetIntValueOptimized(214, -1) == 312 && external >= 0 && external <= 9) return external;
    const auto* table = mPanel ? reinterpret_cast<const AVSupportFormat*>(mPanel->getPtrValue(86)) : nullptr;
    yqbkit::RefPtr<AVStreamPad> pad = inputPad();
    const int count = clampSupportFormatCount(pad ? pad->queryIntValue(87, 0) : 0);
    if (!table || count < 1) return -1;
    auto listed = [&](int format) {
        for (int i = 0; i < count; ++i) {
            if (table[i].sampleFormat == format) return true;
        }
        return false;
    };
    if (listed(inFormat)) return inFormat;
    // The planar formats 5 to 9 lie five above their packed twins, so FLTP (8) becomes FLT (3) and
    // S16P (6) becomes S16 (1). This changes only the layout of the samples, so it is tried before
    // S16, which may lose precision.
    if (inFormat >= 0 && av_sample_fmt_is_planar(static_cast<AVSampleFormat>(inFormat)) &&
        listed(inFormat - 5)) {
        return inFormat - 5;
    }
    return listed(AV_SAMPLE_FMT_S16) ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_U8;
}

// ---- filters ----

int AudioGraph::settingFilters() {
    // Rebuilds the main filter from the current parameters, device report and speed. The
    // parameters are copied first, so that mParamLock is not held together with mFilterLock. A
    // result of 0 may also mean that no filter is needed; mFilter is then null and effectChain()
    // queues its blocks directly.
    int inRate, inChannels, inFormat, inLayout;
    {
        yqbkit::ScopedLock lock(mParamLock);
        inRate = mInParams.getIntValue(kKeyRate, 0);
        inChannels = mInParams.getIntValue(kKeyChannels, 0);
        inFormat = mInParams.getIntValue(kKeyFormat, -1);
        inLayout = mInParams.getIntValue(kKeyLayout, 0);
    }
    // Without the player's tables nothing is chosen: the input's own rate
    // and format stay.
    int selectedRate = selectSampleRate(inRate);
    if (selectedRate < 1) selectedRate = inRate;
    int selectedFormat = selectSampleFormat(inFormat);
    if (selectedFormat < 0) selectedFormat = inFormat;
    // With an effect or processor in use, the preprocess filter has already turned the blocks into
    // planar float, so that is what arrives here whatever the input format was.
    const int formatUsed = anyEffectOrProcessor() && inFormat != kFloatPlanar ? kFloatPlanar : inFormat;
    // What the filter would deliver: the device's rate and channels once
    // reported, else the selected rate and the input's channels.
    const int deviceRate = mDeviceSampleRate.load(std::memory_order_relaxed);
    const int deviceChannels = mDeviceChannels.load(std::memory_order_relaxed);
    const int outRate = deviceRate > 0 ? deviceRate : selectedRate;
    // The device's channels are followed once its format was reported (366).
    const bool followChannels = mDeviceFormatReported.load(std::memory_order_relaxed);
    const int outChannels = followChannels && deviceChannels > 0 ? deviceChannels : inChannels;
    const float speed = mSpeed.load(std::memory_order_relaxed);

    yqbkit::ScopedLock lock(mFilterLock);
    Strong<AVFilter> old = std::move(mFilter);
    if (old) old->close();
    // Stereo S16 at 44100 Hz for a 44100 Hz device that takes S16 needs no filter at speed 1. With
    // an effect the blocks arrive as planar float (8), which differs from S16 (1), so a filter is
    // built just to convert them back.
    if (outRate == inRate && outChannels == inChannels && selectedFormat == formatUsed && speed == 1.0f) return 0;

    Strong<AVFilter> filter(new ffmpeg::FFSampleFilter(this, getQueueMaxDefaultLen()));
    AG_LOG(AV_LOG_LEVEL_INFO, "FFSampleFilter:%p", static_cast<void*>(filter.get()));
    filter->setIntValue(kKeyChannels, inChannels);
    filter->setIntValue(kKeyLayout, inLayout);
    filter->setIntValue(kKeyRate, inRate);
    filter->setIntValue(kKeyFormat, formatUsed);
    filter->setIntValue(0x10000 | kKeyChannels, outChannels);
    filter->setIntValue(0x10000 | kKeyRate, outRate);
    filter->setIntValue(0x10000 | kKeyFormat, selectedFormat);
    filter->setValue(kKeySpeed, &speed, sizeof(speed));
    AG_LOG(AV_LOG_LEVEL_INFO, "mSpeed:%f,channels:%d,sampleRate:%d,format:%d,outChannels:%d,outSampleRate:%d,outformat:%d",
           static_cast<double>(speed), inChannels, inRate, formatUsed, outChannels, outRate, selectedFormat);
    int ret = filter->open();
    if (ret == 0) ret = filter->start();
    // The filter becomes visible to the other methods only once it is open and started; after a
    // failure mFilter stays null.
    if (ret == 0) {
        mFilter = filter;
        return 0;
    }
    // Closing and reporting run without mFilterLock, so they cannot hold up another thread that
    // asks for a filter.
    lock.drop();
    reportFilterFailure(filter);
    return ret;
}

// Builds the filter in front of the effects. It changes only the sample format, to planar float,
// and passes rate and channels through. Without an effect or processor, or with planar float
// input, the old one is removed and dataProcessing() goes straight to the effects.
int AudioGraph::settingPreprocessFilter() {
    int rate, channels, format, layout;
    {
        yqbkit::ScopedLock lock(mParamLock);
        rate = mInParams.getIntValue(kKeyRate, 0);
        channels = mInParams.getIntValue(kKeyChannels, 0);
        format = mInParams.getIntValue(kKeyFormat, -1);
        layout = mInParams.getIntValue(kKeyLayout, 0);
    }
    const bool needed = anyEffectOrProcessor();
    yqbkit::ScopedLock lock(mFilterLock);
    Strong<AVFilter> old = std::move(mPreprocessFilter);
    if (old) old->close();
    if (!needed || format == kFloatPlanar) {
        AG_LOG(AV_LOG_LEVEL_INFO, "no need.audioeffect:%p,informat:%d", static_cast<void*>(audioEffect().get()),
               format);
        return 0;
    }
    Strong<AVFilter> filter(new ffmpeg::FFSampleFilter(this));
    AG_LOG(AV_LOG_LEVEL_INFO, "FFSampleFilter:%p", static_cast<void*>(filter.get()));
    filter->setIntValue(kKeyChannels, channels);
    filter->setIntValue(kKeyLayout, layout);
    filter->setIntValue(kKeyRate, rate);
    filter->setIntValue(kKeyFormat, format);
    filter->setIntValue(0x10000 | kKeyChannels, channels);
    filter->setIntValue(0x10000 | kKeyRate, rate);
    filter->setIntValue(0x10000 | kKeyFormat, kFloatPlanar);
    int ret = filter->open();
    if (ret == 0) ret = filter->start();
    AG_LOG(AV_LOG_LEVEL_INFO, "ret:%d,channels:%d,sampleRate:%d,inFormat:%d,channels:%d,sampleRate:%d,outformat:%d",
           ret, channels, rate, format, channels, rate, kFloatPlanar);
    if (ret == 0) {
        mPreprocessFilter = filter;
        return 0;
    }
    lock.drop();
    reportFilterFailure(filter);
    return ret;
}

// ---- the stream ----

int AudioGraph::prepareModule() {
    // Runs once per run, until stopModule() clears the flag, so a repeated start event does not
    // rebuild the filters.
    if (mPrepared) return 0;
    mPrepared = true;
    AG_LOG(AV_LOG_LEVEL_INFO, "--------------->start audio out module<----------------");
    if (yqbkit::RefPtr<AVStreamPad> pad = inputPad()) {
        AVCtlPack0 started(kCodeModuleStarted);
        // The pack lives on the stack, so a receiver may use it only during this call.
        pad->sendEvent(&started);
    }
    mLastAppliedSpeed = mSpeed.load(std::memory_order_relaxed);
    // In a later run the parameters are already known, and a repeated parameter buffer may be
    // ignored as unchanged, so the filters are rebuilt here. In the first run
    // checkParameterBuffer() builds them.
    if (mParametersKnown.load(std::memory_order_relaxed)) {
        settingFilters();
        settingPreprocessFilter();
    }
    mStreamFailed = false;
    yqbkit::ScopedLock lock(mFilterLock);
    if (mFilter) mFilter->start();
    return 0;
}

int AudioGraph::stopModule() {
    // Sends the ended event only after a started one, so upstream sees them in pairs.
    if (!mPrepared) return 0;
    if (yqbkit::RefPtr<AVStreamPad> pad = inputPad()) {
        AVCtlPack0 ended(kCodeModuleEnded);
        pad->sendEvent(&ended);
    }
    AG_LOG(AV_LOG_LEVEL_INFO, "--------------->end audio out module<----------------");
    mLastAppliedSpeed = 1.0f;
    mPrepared = false;
    mStreamFailed = false;
    return 0;
}

void AudioGraph::checkSpeedChange() {
    const float speed = mSpeed.load(std::memory_order_relaxed);
    // Before the parameters are known there is nothing to build from; the first filter takes the
    // current speed anyway.
    if (speed == mLastAppliedSpeed || !mParametersKnown.load(std::memory_order_relaxed)) return;
    settingFilters();
    // Stores the value read at the top, not a fresh one: if mSpeed changed during the rebuild, the
    // next buffer sees the difference and rebuilds again.
    mLastAppliedSpeed = speed;
    // The held times belong to blocks inside the filter that was just closed; kept, they would be
    // given to the new filter's output.
    if (mEnableFixPtsShiftAndFrameDrop == 1) {
        dropHeld();
        AG_LOG(AV_LOG_LEVEL_INFO, "flush end");
    }
}

// Holds the first audio block until the device has reported its rate, for at most one second, and
// applies device reports to the output parameters. The wait happens once, but a later report is
// still applied ahead of the next block.
void AudioGraph::awaitDevice(bool lowLatency) {
    if (!mDeviceWaited) {
        AG_LOG(AV_LOG_LEVEL_INFO, "start");
        announceQueued();
        mDeviceSleeper.sleepLock();
        // No wait when a rate is already known or the graph is no longer running.
        if (mDeviceSampleRate.load(std::memory_order_relaxed) <= 0 && getState() == kStarted) {
            mDeviceSleeper.wait(kDeviceWaitMs);
        }
        mDeviceSleeper.sleepUnlock();
        // Waited once: a device that reports later is still followed below.
        mDeviceWaited = true;
        AG_LOG(AV_LOG_LEVEL_INFO, "end");
        AG_LOG(AV_LOG_LEVEL_INFO, lowLatency ? "sles device opened: %d, %d" : "device opened: %d, %d",
               mDeviceSampleRate.load(std::memory_order_relaxed), outParam(kKeyRate, 0));
    }
    // The exchange stands last, so the report is not used up while the graph is stopped or has no
    // parameters; it stays pending for a later block.
    if (getState() != kStarted || !mParametersKnown.load(std::memory_order_relaxed) ||
        !mDeviceReportPending.exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    const int rate = mDeviceSampleRate.load(std::memory_order_relaxed);
    const int channels = mDeviceChannels.load(std::memory_order_relaxed);
    // Without a format report (key 366) only the rate is followed; an
    // unreported channel count (-1) never replaces the out channels.
    const bool followChannels = mDeviceFormatReported.load(std::memory_order_relaxed);
    bool changed = false;
    {
        yqbkit::ScopedLock lock(mParamLock);
        if (rate > 0 && rate != mOutParams.getIntValue(kKeyRate, 0)) {
            mOutParams.setIntValue(kKeyRate, rate);
            changed = true;
        }
        if (followChannels && channels > 0 && channels != mOutParams.getIntValue(kKeyChannels, 0)) {
            mOutParams.setIntValue(kKeyChannels, channels);
            changed = true;
        }
    }
    // A report that matches the current output costs no rebuild. If the output was 44100 Hz and
    // the device runs at 48000, the filter is rebuilt and the new parameters are queued ahead of
    // the first block at 48000.
    if (!changed) return;
    settingFilters();
    queueOutParameters();
}

// Decides what becomes of a pulled buffer. kProcess leaves it with the caller for
// dataProcessing(); kHandled means it was consumed and the pointer is null; -1 ends the loop. The
// loops treat any other nonzero result as a failure, so kProcess has to stay 0.
int AudioGraph::beforeProcessing(AVBuffer*& buffer, int) {
    checkSpeedChange();
    if (buffer->bufType() != kBufferAudio) {
        AVBuffer* owned = buffer;
        buffer = nullptr;
        if (checkBuffer(owned) == -1) {
            setState(kEnded);
            return -1;
        }
        return kHandled;
    }

    const bool lowLatency = mLowLatencyDevice.load(std::memory_order_relaxed);
    if (lowLatency || mDeviceFormatReported.load(std::memory_order_relaxed)) awaitDevice(lowLatency);

    // Drops blocks whose serial is not the current one. Checked after the device wait, so a serial
    // that changed during the wait counts too.
    if (buffer->getIntValue(kKeySerial, -1) != mSerial.load(std::memory_order_relaxed)) {
        buffer->giveBack();
        buffer = nullptr;
        return kHandled;
    }

    const int64_t pending = mPendingEffectPts.load(std::memory_order_relaxed);
    // The comparison is unsigned. With 5000 pending, a block at 4980 keeps the old effect and one
    // at 5003 triggers the new one. A block without a time reads as the largest value and triggers
    // it as well.
    if (pending >= 0 && buffer->getInt64Value(kKeyPts, static_cast<unsigned long long>(-1)) >=
                            static_cast<unsigned long long>(pending)) {
        settingAudioEffect();
        if (Light<AVFilter> preprocess = preprocessEffect()) {
            preprocess->setIntValue(kKeyRate, inParam(kKeyRate, 0));
            preprocess->setIntValue(kKeyChannels, inParam(kKeyChannels, 0));
        }
        mPendingEffectPts.store(-1, std::memory_order_relaxed);
    }

    if (sourceGetIntValueOptimized(kOptUnbind, 0) == 1) checkUnbindAudioProcessor();
    const int wanted = sourceGetIntValueOptimized(kOptProcessorWanted, 0);
    // While a processor is wanted but not open, opening it is tried again with every block.
    if (mRebindPending.load(std::memory_order_relaxed) ||
        (wanted != 0 && !mProcessorOpened.load(std::memory_order_relaxed))) {
        settingAudioProcessor(false);
    }

    if (mLoudnessStrategyPending.exchange(false, std::memory_order_relaxed)) openAudioLoudnessStrategy3(1);
    if (mOptimizeVolumePending.exchange(false, std::memory_order_relaxed)) openOptimizeVolume2(1);

    // Covers an effect or processor that appeared in mid-stream. S16 input then needs a filter to
    // planar float in front and, if none exists yet, a main filter back to the output format;
    // otherwise the reader would get planar float after being told S16.
    if (anyEffectOrProcessor() && inParam(kKeyFormat, -1) != kFloatPlanar && !hasPreprocessFilter()) {
        settingPreprocessFilter();
        if (!mainFilter()) {
            settingFilters();
            mFilterOnlyForProcessor = true;
        }
    }
    return kProcess;
}

// Takes the buffer over and sets the caller's pointer to null, so whatever happens the caller must
// not give it back. A null or non-audio buffer is left alone and counts as success.
int AudioGraph::dataProcessing(AVBuffer*& buffer) {
    if (!buffer || buffer->bufType() != kBufferAudio) return 0;
    AVBuffer* owned = buffer;
    buffer = nullptr;
    Strong<AVFilter> preprocess;
    {
        yqbkit::ScopedLock lock(mFilterLock);
        preprocess = mPreprocessFilter;
    }
    if (!preprocess || preprocess->getState() != kStarted) return effectChain(owned);

    const int ret = preprocess->write(owned);
    if (ret != 0) {
        AG_LOG(AV_LOG_LEVEL_ERROR, "preprocess filter buffer is eof,ret:%d", ret);
        owned->giveBack();
        setState(kEnded);
        return -1;
    }
    owned->giveBack();
    // One written block may give none, one or several converted blocks, so the filter is read
    // until it has no more. Each converted block passes to effectChain(), which takes it over.
    while (getState() == kStarted) {
        AVBuffer* converted = nullptr;
        announceIfOutOfBuffers(*preprocess);
        if (preprocess->read(converted, 0) != 0 || !converted) break;
        if (effectChain(converted) != 0) return -1;
    }
    return 0;
}

// The effects and processors work on the buffer itself, one after the other, so their order shapes
// the sound. The two metric effects enclose all the others in order to see the audio before and
// after them. The main filter comes last because it may leave the format the effects work in.
// Results of the effects are ignored: one that fails does not stop the audio.
int AudioGraph::effectChain(AVBuffer* buffer) {
    Light<AVFilter> before = metricBeforeEffect();
    Light<AVFilter> preprocess = preprocessEffect();
    Light<AVFilter> effect = audioEffect();
    Light<AVFilter> after = metricAfterEffect();
    if (before) before->write(buffer);
    if (preprocess) preprocess->write(buffer);
    if (effect) effect->write(buffer);
    processAudio(buffer);
    if (after) after->write(buffer);

    Strong<AVFilter> filter = mainFilter();
    if (filter && filter->getState() == kStarted) return processByFilter(filter, buffer);
    // Comes before the enqueue because the parameters must reach the reader first, and because a
    // queued buffer may already be in the reader's hands.
    adoptOutParameters(buffer);
    enqueueBuffer(buffer);
    return 0;
}

// Takes the buffer over. With the time fix on, each input time is put in a list and each output
// block takes the oldest one: if blocks at 0 and 21 go in before the first block comes out, that
// one gets 0 and the next gets 21. When the list is empty a block keeps the time the filter gave
// it.
int AudioGraph::processByFilter(const Strong<AVFilter>& filter, AVBuffer* buffer) {
    const int ret = filter->write(buffer);
    if (ret != 0) {
        AG_LOG(AV_LOG_LEVEL_ERROR, "filter buffer is eof");
        buffer->giveBack();
        setState(kEnded);
        return ret;
    }
    const bool fixPts = mEnableFixPtsShiftAndFrameDrop == 1;
    if (fixPts) {
        yqbkit::ScopedLock lock(mHeldLock);
        mHeld.push_back(static_cast<int64_t>(buffer->getInt64Value(kKeyPts, 0)));
    }
    // The filter holds what it needs of the samples: the buffer goes back
    // at once (only its time is kept), so its pool never runs dry here.
    buffer->giveBack();
    while (getState() == kStarted) {
        AVBuffer* converted = nullptr;
        announceIfOutOfBuffers(*filter);
        if (filter->read(converted, 0) != 0 || !converted) break;
        adoptOutParameters(converted);
        if (fixPts) {
            yqbkit::ScopedLock lock(mHeldLock);
            if (!mHeld.empty()) {
                converted->setInt64Value(kKeyPts, static_cast<unsigned long long>(mHeld.front()));
                mHeld.pop_front();
            }
        }
        enqueueBuffer(converted);
    }
    // The loops subtract this from the time spent on the block: 12 ms with 5 ms of waiting count
    // as 7. They set it to 0 before each block, so a block that does not get here subtracts
    // nothing.
    mExcludedTime.store(filter->getIntValue(kKeyWaitTime, 0), std::memory_order_relaxed);
    return 0;
}

// Adopts new input parameters and rebuilds everything that depends on them. It consumes the buffer
// on every path, so the values are read out before it goes back.
int AudioGraph::checkParameterBuffer(AVBuffer* buffer) {
    const int channels = buffer->getIntValue(kKeyChannels, 0);
    const int rate = buffer->getIntValue(kKeyRate, 0);
    const int format = buffer->getIntValue(kKeyFormat, -1);
    bool same;
    {
        yqbkit::ScopedLock lock(mParamLock);
        same = channels == mInParams.getIntValue(kKeyChannels, 0) && rate == mInParams.getIntValue(kKeyRate, 0) &&
               format == mInParams.getIntValue(kKeyFormat, -1);
    }
    // Unchanged parameters are skipped only at speed 1; at any other speed the filters are built
    // anew.
    if (same && mSpeed.load(std::memory_order_relaxed) == 1.0f) {
        buffer->giveBack();
        return 0;
    }

    mParametersKnown.store(true, std::memory_order_relaxed);
    const int samples = buffer->getIntValue(kKeySamples, 0);
    {
        yqbkit::ScopedLock lock(mParamLock);
        mInParams.cloneFrom(buffer);
    }
    mInputSampleRate.store(rate, std::memory_order_relaxed);
    buffer->giveBack();

    if (!mLowLatencyDevice.load(std::memory_order_relaxed)) {
        yqbkit::ScopedLock lock(mParamLock);
        mOutParams.cloneFrom(&mInParams);
        // The count of 0 leaves the announcement to adoptOutParameters(), which completes it from
        // the first block that comes out.
        mOutParams.setIntValue(kKeySamples, 0);
    } else if (!mOutParamsSent) {
        int selectedFormat = selectSampleFormat(format);
        if (selectedFormat < 0) selectedFormat = format;
        // For a low latency device the parameters are queued before any block has been processed,
        // because awaitDevice() holds the first block until the device reports. The nonzero sample
        // count keeps adoptOutParameters() from announcing them again.
        int selectedRate = selectSampleRate(rate);
        if (selectedRate < 1) selectedRate = rate;
        {
            yqbkit::ScopedLock lock(mParamLock);
            mOutParams.cloneFrom(&mInParams);
            mOutParams.setIntValue(kKeySamples, samples);
            mOutParams.setIntValue(kKeyFormat, selectedFormat);
            mOutParams.setIntValue(kKeyRate, selectedRate);
            mOutParams.setIntValue(kKeyChannels, channels);
        }
        queueOutParameters();
        mOutParamsSent = true;
    }

    // The effects and the processor come before the filters, since whether any of them exists
    // decides if a preprocess filter is needed and which format the main filter takes in.
    settingAudioEffect();
    if (Light<AVFilter> preprocess = preprocessEffect()) {
        preprocess->setIntValue(kKeyRate, rate);
        preprocess->setIntValue(kKeyChannels, channels);
    }
    settingAudioProcessor(true);
    settingPreprocessFilter();
    settingFilters();
    settingAudioMetricBeforeAE();
    settingAudioMetricAfterAE();

    if (!mOutParamsSent && sourceGetIntValueOptimized(kOptEarlyOutParams, 0) != 0) {
        // The early announcement has to name what will come out: with a filter from 44100 to 48000
        // Hz it says 48000. Without a filter the copied input values stand.
        Strong<AVFilter> filter = mainFilter();
        {
            yqbkit::ScopedLock lock(mParamLock);
            mOutParams.setIntValue(kKeySamples, samples);
            if (filter) {
                mOutParams.setIntValue(kKeyRate, filter->getIntValue(0x10000 | kKeyRate, 0));
                mOutParams.setIntValue(kKeyChannels, filter->getIntValue(0x10000 | kKeyChannels, 0));
                mOutParams.setIntValue(kKeyFormat, filter->getIntValue(0x10000 | kKeyFormat, -1));
            }
        }
        queueOutParameters();
        mOutParamsSent = true;
        AG_LOG(AV_LOG_LEVEL_INFO, "early out parms: sample nb:%d", samples);
    }
    return 0;
}

// ---- the loops ----

int AudioGraph::process() {
    // Marks this thread as the graph's own, which lets enqueueBuffer() hold back wake-ups. Cleared
    // at the end, so the thread does not keep pointing at a graph it no longer runs.
    tGraphOfThread = this;
    if (getState() == kStarted) {
        prepareModule();
        while (getState() == kStarted) {
            yqbkit::RefPtr<AVStreamPad> pad = inputPad();
            AVBuffer* buffer = nullptr;
            if (!pad) AG_LOG(AV_LOG_LEVEL_ERROR, "stream error: found no stream pad here!");
            // What is ready is taken without waiting; before a wait the
            // reader hears of what was queued.
            int pulled = -1;
            if (pad) {
                pulled = pad->pull(buffer, kReadNoWait);
                if (pulled != 0 && !buffer) {
                    announceQueued();
                    pulled = pad->pull(buffer, kPullWait);
                }
            }
            if (pulled != 0 || !buffer) {
                if (buffer) buffer->giveBack();
                AG_LOG(AV_LOG_LEVEL_INFO, "break");
                // Only a running graph is marked as ended; the state set by a stop from another
                // thread must not be overwritten. read() still hands out the queued blocks after
                // the end.
                if (getState() == kStarted) setState(kEnded);
                break;
            }
            mExcludedTime.store(0, std::memory_order_relaxed);
            const int64_t begin = monotonicMs();
            int ret = beforeProcessing(buffer, 0);
            // Consumed buffers do not enter the processing time.
            if (ret == kHandled) continue;
            if (ret != 0) break;
            ret = dataProcessing(buffer);
            if (ret != 0) break;
            const int64_t spent = monotonicMs() - begin - mExcludedTime.load(std::memory_order_relaxed);
            if (spent > 0) mProcessingTime.fetch_add(spent, std::memory_order_relaxed);
        }
    }
    // Up to three blocks may still be queued without the reader knowing; with no further block to
    // complete the batch, it could wait for them in vain.
    announceQueued();
    tGraphOfThread = nullptr;
    stopModule();
    return 0;
}

// Runs on the reader's thread. It first hands out what is already queued and otherwise pushes
// input blocks through until one output buffer appears. A block that gives several outputs leaves
// the rest for the following calls.
int AudioGraph::streamProcess(AVBuffer*& out, int) {
    read(out, kReadNoWait);
    while (!out) {
        // After a failure later calls only empty the queue and then repeat the same code, without
        // pulling from upstream again. prepareModule() and stopModule() clear it.
        if (mStreamFailed) return mStreamFailure;
        int ret = 0;
        const char* failure = nullptr;
        yqbkit::RefPtr<AVStreamPad> pad = inputPad();
        AVBuffer* buffer = nullptr;
        if (!pad) AG_LOG(AV_LOG_LEVEL_ERROR, "stream error: found no stream pad here!");
        if (!pad || (ret = pad->pull(buffer, kPullWait)) != 0 || !buffer) {
            if (buffer) buffer->giveBack();
            // A missing pad, or a pull that succeeds without a buffer, leaves ret at 0, which
            // would look like success; it becomes -1.
            ret = ret != 0 ? ret : -1;
            failure = "failed to streamRead, ret: %d";
        } else {
            mExcludedTime.store(0, std::memory_order_relaxed);
            const int64_t begin = monotonicMs();
            ret = beforeProcessing(buffer, 0);
            if (ret == kHandled) {
                ret = 0;
            } else if (ret != 0) {
                failure = "failed to beforeProcessing, ret: %d";
            } else if ((ret = dataProcessing(buffer)) != 0) {
                failure = "failed to dataProcessing, ret: %d";
            }
            const int64_t spent = monotonicMs() - begin - mExcludedTime.load(std::memory_order_relaxed);
            if (spent > 0) mProcessingTime.fetch_add(spent, std::memory_order_relaxed);
        }
        if (failure) {
            AG_LOG(AV_LOG_LEVEL_ERROR, failure, ret);
            setState(kEnded);
            mStreamFailed = true;
            mStreamFailure = ret;
            // Blocks finished before the failure are still delivered; the error is returned once
            // the queue is empty.
            read(out, kReadNoWait);
            return out ? 0 : ret;
        }
        if (read(out, kReadNoWait) == 0) return 0;
        if (getState() != kStarted) return -1;
    }
    return 0;
}

// ---- pads ----

int AudioGraph::loadStaticPads() {
    yqbkit::RefPtr<AVStreamPad> input = yqbkit::RefPtr<AVStreamPad>::makeNew<AVStreamInputPad>(this, 1, -1);
    yqbkit::RefPtr<AVStreamPad> output = yqbkit::RefPtr<AVStreamPad>::makeNew<AVStreamOutputPad>(this, 1, -1);
    addInputPad(input);
    addOutputPad(output);
    mAudioInputPad = input;
    mAudioOutputPad = output;
    mUpstreamRelayPad = input;
    mDownstreamRelayPad = output;
    return 0;
}

// The wait value counts only when the graph has its own thread; streamProcess() ignores it and
// pulls with kPullWait.
int AudioGraph::dataRequested(yqbkit::Scoped<AVStreamPad>&, AVBuffer*& out, int wait) {
    if (mEnableThreadOmitting) return streamProcess(out, wait);
    return read(out, wait);
}

int AudioGraph::eventReceived(yqbkit::RefPtr<AVStreamPad>&, AVBuffer* buffer) {
    if (!buffer || buffer->bufType() != kBufferControl) return 0;
    switch (buffer->getIntValue(kKeyCode, -1)) {
    // Without thread omitting the start and end events need no work here, because process()
    // prepares and stops the module itself.
    case kCodeModuleStarted:
        if (mEnableThreadOmitting) prepareModule();
        return 0;
    case kCodeModuleEnded:
        if (mEnableThreadOmitting) stopModule();
        return 0;
    default: return write(buffer);
    }
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
