#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "core/utils/AVSleep.h"
#include "core/yqbkit/Lock.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVFilter.h"
#include "core/zvm/AVParameter.h"
#include "core/zvm/Light.h"
#include "player/audio/AVGraph.h"
#include "player/audio/AudioProcessorTrait.h"
#include "player/audio/HostAudioProcessor.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The audio filter graph (source id 202, features 5): between the audio
// decoder and the audio outlet it turns decoded PCM into a rate, channel
// count and format the output device takes, changes the tempo for speeds
// other than 1 with the pitch kept, runs the loudness effects and the host's
// audio processor, and announces the output format to the outlet (a copy of
// its out parameters, queued before the audio it describes).
//
// Chain of one buffer: [preprocess filter: to 32-bit float planar, only
// while an effect or processor needs it] -> metric-before, preprocess
// effect, audio effect, audio processor, metric-after -> [main filter: rate,
// format, channels, tempo] -> output queue.
//
// Negotiation: out channels = in channels until the outlet reports the
// device's (control 32 with key 54), then the main filter converts to
// those; the rate is the in rate when the player's rate table (pointer 85)
// lists it, else the nearest listed one above (or below), or the device's
// once reported; the format the in format when the format table (86) lists
// it, else its packed form, else 16-bit. No main filter is built while its
// output would equal its input at speed 1.
//
// Threads: the graph thread runs the loop (or, with thread omitting, the
// outlet's reads do the work); the player's looper calls start, stop, write
// and the setters; the outlet reads and reports the device. Filters are
// built and started under the base's filter lock; the effect slots and the
// processors sit behind a lock of their own and are only used by the graph
// thread; the parameters behind another. No lock is held while a host
// processor or an effect runs.
class AudioGraph : public AVGraph {
public:
    static constexpr int kSourceId = 202;
    static constexpr int kFeatures = 5;
    // Results of beforeProcessing.
    enum : int { kProcess = 0, kHandled = 11 };
    // The player's error code for a filter that could not be made.
    static constexpr int kFilterError = -499979;

    // Links to the decoder's responder when it is given.
    AudioGraph(int third, AVSource* decoder, const yqbkit::RefPtr<AVOptionStore>& panel,
               AVStreamResponder* decoderResponder);
    ~AudioGraph() override;

    // ---- the graph's operations ----
    virtual int settingAudioEffect();
    virtual int checkParameterBuffer(AVBuffer* buffer);
    virtual int getQueueMaxDefaultLen() const { return 8; }
    // Queues an audio or control buffer for the reader. On the graph's own
    // thread audio is announced to a waiting reader a few buffers at a time
    // (announceQueued), not buffer by buffer.
    virtual int enqueueBuffer(AVBuffer* buffer);

    // ---- values ----
    int setValue(int key, const void* data, unsigned long size) override;
    int setIntValue(int key, int value) override;
    int getValue(int key, void* out, unsigned long size) const override;
    int getIntValue(int key, int defaultValue) const override;
    int getStrong(int key, Strong<BaseRef>& out) const override;

    // ---- lifecycle ----
    int open() override;
    void close() override;
    int start() override;
    void stop() override;
    // The head of the output queue: in state 3 with the low 16 bits of wait
    // as the queue's wait mode, in state 7 without waiting; -1 otherwise.
    int read(AVBuffer*& out, int wait) override;
    using AVSource::read;
    // Controls from the player or the outlet: 18 speed, 32 device format, 47
    // marker queued in order; the rest as AVGraph. The caller keeps the buffer.
    int write(AVBuffer* buffer) override;
    int settingFilters() override;
    int checkBuffer(AVBuffer* buffer) override;

    // ---- stream steps ----
    int prepareModule() override;
    int beforeProcessing(AVBuffer*& buffer, int arg) override;
    int dataProcessing(AVBuffer*& buffer) override;
    int stopModule() override;

    // ---- pads ----
    int eventReceived(yqbkit::RefPtr<AVStreamPad>& pad, AVBuffer* buffer) override;
    int loadStaticPads() override;
    int dataRequested(yqbkit::Scoped<AVStreamPad>& pad, AVBuffer*& out, int wait) override;
    using AVStreamResponder::dataRequested;

    // ---- effects and processor hooks ----
    void openOptimizeVolume2(int on);
    void openAudioLoudnessStrategy3(int on);
    void settingAudioMetricBeforeAE();
    void settingAudioMetricAfterAE();
    void settingAudioProcessor(bool force);
    // Feeds a float planar buffer to the bound processor, in place.
    void processAudio(AVBuffer* buffer);
    void checkUnbindAudioProcessor();

    // ---- choices (see the class comment) ----
    int selectSampleRate(int inRate) const;
    int selectSampleFormat(int inFormat) const;

    // ---- state for the player and tests ----
    float speed() const { return mSpeed.load(std::memory_order_relaxed); }
    bool hasPreprocessFilter() const;
    bool processorOpened() const { return mProcessorOpened.load(std::memory_order_relaxed); }
    Light<AVFilter> audioEffect() const { return effectSlot(mAudioEffect); }
    Light<AVFilter> preprocessEffect() const { return effectSlot(mPreprocessEffect); }
    Light<AVFilter> metricBeforeEffect() const { return effectSlot(mMetricBefore); }
    Light<AVFilter> metricAfterEffect() const { return effectSlot(mMetricAfter); }

protected:
    int process() override;

private:
    enum EffectSlot { kSlotAudio, kSlotPreprocess, kSlotMetricBefore, kSlotMetricAfter };

    int streamProcess(AVBuffer*& out, int wait);
    void checkSpeedChange();
    void awaitDevice(bool lowLatency);
    int settingPreprocessFilter();
    // Runs a buffer through the effects, the processor and the main filter.
    int effectChain(AVBuffer* buffer);
    int processByFilter(const Strong<AVFilter>& filter, AVBuffer* buffer);
    // The out parameters take the buffer's format when they have none yet,
    // and a copy is queued.
    void adoptOutParameters(AVBuffer* buffer);
    void queueOutParameters();
    void dropHeld();
    bool anyEffectOrProcessor() const;
    // No effect or processor left: the filters made only for them go.
    void releaseProcessorFilters();
    // A new effect of the type (graph as parent, in rate and channels), or empty.
    Light<AVFilter> createEffect(int effectType);
    Light<AVFilter> effectSlot(const Light<AVFilter>& slot) const;
    void setEffectSlot(Light<AVFilter>& slot, const Light<AVFilter>& effect);
    // Wakes a reader waiting for the audio queued since the last wake.
    void announceQueued();
    // Before a read of a filter whose output buffers are all handed out.
    void announceIfOutOfBuffers(const AVFilter& filter);
    int inParam(int key, int defaultValue) const;
    int outParam(int key, int defaultValue) const;
    void reportFilterFailure(const Strong<AVFilter>& filter);

    AudioParameter mInParams;
    AudioParameter mOutParams;
    mutable yqbkit::Mutex mParamLock; // both parameter records
    utils::AVSleep mDeviceSleeper;
    std::atomic<float> mSpeed{1.0f};
    std::atomic<bool> mParametersKnown{false};
    std::atomic<int32_t> mDeviceSampleRate{-1};
    std::atomic<int32_t> mDeviceChannels{-1};
    std::atomic<bool> mDeviceReportPending{false};
    bool mOutParamsSent = false;
    std::atomic<int32_t> mExcludedTime{0};
    std::atomic<int64_t> mProcessingTime{0};
    std::atomic<int64_t> mSamplesDelivered{0};
    std::atomic<int32_t> mInputSampleRate{0};
    std::atomic<int64_t> mPendingEffectPts{-1};
    mutable yqbkit::Mutex mEffectLock; // the four slots and the processors
    Light<AVFilter> mAudioEffect;
    Light<AVFilter> mPreprocessEffect;
    Light<AVFilter> mMetricBefore;
    Light<AVFilter> mMetricAfter;
    std::atomic<bool> mEffectCreated{false};
    std::atomic<int32_t> mEffectType{0};
    bool mDeviceWaited = false;
    std::atomic<bool> mLowLatencyDevice{false};
    std::atomic<bool> mDeviceFormatReported{false};
    Strong<AVFilter> mPreprocessFilter; // under the base's filter lock
    int32_t mEnableFixPtsShiftAndFrameDrop = 0;
    // The presentation times of the inputs written to the main filter, in
    // order, for the fix-pts mode; the buffers themselves go back at once.
    std::deque<int64_t> mHeld;
    mutable yqbkit::Mutex mHeldLock;
    yqbkit::RefPtr<AudioProcessorTrait> mTraitProcessor;
    HostAudioProcessor* mHostProcessor = nullptr;
    std::atomic<bool> mProcessorOpened{false};
    bool mProcessorBoundOnce = false;
    std::atomic<bool> mRebindPending{false};
    std::atomic<int32_t> mUnbindRequest{0};
    bool mFilterOnlyForProcessor = false;
    std::atomic<bool> mOptimizeVolumePending{false};
    std::atomic<bool> mLoudnessStrategyPending{false};
    int32_t mSkipBufferWritingIn = 0;
    float mLastAppliedSpeed = 1.0f;
    bool mPrepared = false;
    bool mStreamFailed = false;
    int32_t mStreamFailure = -1;
    bool mProcessorFailureLogged = false;
    // Audio queued on the graph's thread since the reader was last woken.
    int32_t mUnannounced = 0;
    bool mAnnounceInBatches = true;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
