// The audio graph's effect slots and audio-processor hooks.

#include <algorithm>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "core/utils/AVLogger.h"
#include "core/zvm/AVFactory.h"
#include "core/zvm/TraitObject.h"
#include "player/audio/AudioGraph.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

// Creates, swaps and retires the effects around the audio filters, and binds, feeds and unbinds
// one audio processor. Each setup method builds an effect through the player's factory from the in
// parameters and puts it in its slot with setEffectSlot. A processor is opened in
// settingAudioProcessor, gets its samples in processAudio and, if it is the host's, is given back
// in checkUnbindAudioProcessor. The slots and processor pointers share mEffectLock, which is held
// only to copy or swap them, so closing, opening and processing run outside it. When a processor
// goes, releaseProcessorFilters drops the filters that were needed just for it.
constexpr const char* kTag = "didi";
constexpr const char* kFile = "AudioGraphEffects.cpp";
constexpr int kScopeLevel = 0x28f0000;

// Passes `this` to the logger, so it works only inside non-static member functions.
#define AE_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

enum : int {
    kKeyFormat = 52,
    kKeySamples = 53,
    kKeyChannels = 54,
    kKeyRate = 65,
    kKeyPts = 67,
    kKeyStreamValue = 51,
    kKeyPlane0 = 266,
    kKeyMetricPosition = 1177,
    kKeyFactory = 224,
    kKeyTraits = 181,
    kKeyHostProcessor = 505,
    kOptEffectEnabled = 25023,
    kOptEffectType = 25027,
    kOptVolumeInfoVersion = 25025,
    kOptTargetLoudness = 37001,
    kOptPeak = 37003,
    kTextVolumeInfo = 30005,
};

enum : int {
    kEffectCompressor = 0,
    kEffectPeak1 = 1,
    kEffectTarget = 2,
    kEffectPeak5 = 5,
    kEffectPeak6 = 6,
    kEffectVolumeInfo = 7,
    kEffectLoudnessStrategy = 9,
    kEffectMetric = 10,
};

// Size of the plane array in processAudio. The channel count told to a processor at open is capped
// to the same value, so the two agree.
constexpr int kMaxPlanes = 8;
constexpr int kFloatPlanar = AV_SAMPLE_FMT_FLTP;
constexpr int kDefaultPreprocessEffect = 3;

} // namespace

// ---- slots ----

Light<AVFilter> AudioGraph::effectSlot(const Light<AVFilter>& slot) const {
    // The return value is copied while the lock is still held, so a concurrent setEffectSlot
    // cannot change the slot in the middle of the copy.
    yqbkit::ScopedLock lock(mEffectLock);
    return slot;
}

// The slot must be one of the four members guarded by mEffectLock. An empty effect clears it. Do
// not pass the effect the slot already holds, because the previous occupant is closed after the
// swap.
void AudioGraph::setEffectSlot(Light<AVFilter>& slot, const Light<AVFilter>& effect) {
    Light<AVFilter> old;
    {
        yqbkit::ScopedLock lock(mEffectLock);
        old = std::move(slot);
        slot = effect;
    }
    // Closed after the lock is dropped, so a slow close does not hold up other users of the slots.
    if (old) old->close();
}

bool AudioGraph::anyEffectOrProcessor() const {
    yqbkit::ScopedLock lock(mEffectLock);
    return mHostProcessor || mTraitProcessor || mAudioEffect || mPreprocessEffect || mMetricBefore || mMetricAfter;
}

// Gives an empty handle when there is no option store, no factory, or the factory makes nothing,
// so callers must test the result before using it.
Light<AVFilter> AudioGraph::createEffect(int effectType) {
    Light<AVFilter> effect;
    yqbkit::RefDyn<AVFactory> factory;
    if (!mPanel || mPanel->getRefDyn(kKeyFactory, factory) != 0 || !factory.get()) return effect;
    // The handle, not a return code, tells whether the factory succeeded.
    factory.get()->createAudioEffect(effectType, this, effect);
    if (effect) {
        effect->addSource(this);
        effect->setIntValue(kKeyRate, inParam(kKeyRate, 0));
        effect->setIntValue(kKeyChannels, inParam(kKeyChannels, 0));
    }
    return effect;
}

// ---- effects ----

int AudioGraph::settingAudioEffect() {
    utils::ScopeTrackLog track(3, kScopeLevel, 0, reinterpret_cast<unsigned long long>(this), kFile, __func__,
                               __LINE__, "settingAudioEffect");
    // When the option is off or unset the method returns here, and an effect already in the slot
    // stays as it is.
    if (sourceGetIntValueOptimized(kOptEffectEnabled, 0) == 0) {
        track.addMessage("not enable");
        return 0;
    }
    // Cleared before the new effect is made, so if creation fails the slot stays empty instead of
    // keeping the earlier effect.
    setEffectSlot(mAudioEffect, Light<AVFilter>());
    int type = sourceGetIntValueOptimized(kOptEffectType, -1);
    float peak = 0.0f;
    // An unreadable peak counts as 0, which leads the peak-based types to the compressor below.
    if (sourceGetValueOptimized(kOptPeak, &peak, sizeof(peak)) != 0) peak = 0.0f;

    // Volume info needs both a non-empty text and version 2 or higher. With type 7, version 1 and
    // config 42152 at 0, the type becomes 6; with that config non-zero it becomes 5.
    if (type == kEffectVolumeInfo) {
        const yqbkit::String info = mPanel ? mPanel->getString(kTextVolumeInfo) : yqbkit::String();
        const int version = sourceGetIntValueOptimized(kOptVolumeInfoVersion, 0);
        if (info.size() == 0 || version < 2) {
            const int skipStrategy = configInt(42152, 0);
            type = skipStrategy != 0 ? kEffectPeak5 : kEffectPeak6;
            track.addMessage("fallback to loundnessStrategy by invalid volumeInfoVer:%d,effectType:%d "
                             "skipLoudnessStrategy:%d",
                             version, type, skipStrategy);
        }
    }
    // Must come after the volume-info fallback, since that can pick type 5 or 6, which need a peak
    // too. Type 7 with version 1 and peak 0 thus goes 7, 6, 0 and ends as the compressor.
    if ((type == kEffectPeak1 || type == kEffectPeak5 || type == kEffectPeak6) && peak == 0.0f) {
        track.addMessage("fallback to IsCompressor by invalid peak,effectType:%d", type);
        type = kEffectCompressor;
    }
    if (type == kEffectTarget) {
        float target = 0.0f;
        if (sourceGetValueOptimized(kOptTargetLoudness, &target, sizeof(target)) != 0) target = 0.0f;
        // Only exactly 0, or a failed read, counts as no target; a negative loudness value is
        // accepted.
        if (target == 0.0f) {
            track.addMessage("fallback to IsCompressor by invalid targetLufs, type:%d", type);
            type = kEffectCompressor;
        }
    }

    track.addMessage("factory create audioEffect by effectType:%d", type);
    Light<AVFilter> effect = createEffect(type);
    if (effect) {
        setEffectSlot(mAudioEffect, effect);
        mEffectCreated.store(true, std::memory_order_relaxed);
        mEffectType.store(type, std::memory_order_relaxed);
        track.addMessage("get effectType:%d,sampleRate:%d,AVAudioEffect:%p", type, inParam(kKeyRate, 0),
                         static_cast<void*>(effect.get()));
    }
    // The preprocess effect lives in a slot of its own and is not rebuilt here, so it is given the
    // current in rate. mEffectType then ends up with the configured preprocess type, replacing the
    // one stored above.
    if (Light<AVFilter> preprocess = preprocessEffect()) {
        const int rate = inParam(kKeyRate, 0);
        preprocess->setIntValue(kKeyRate, rate);
        const int preprocessType = configInt(42110, kDefaultPreprocessEffect);
        mEffectType.store(preprocessType, std::memory_order_relaxed);
        track.addMessage("preprocess audio effect.effectType:%d,sampleRate:%d", preprocessType, rate);
    }
    return 0;
}

void AudioGraph::openOptimizeVolume2(int on) {
    // Shares its slot with openAudioLoudnessStrategy3, so whichever creates an effect first keeps
    // the slot. Passing 0 does nothing; it does not remove an effect.
    if (!on || preprocessEffect()) return;
    const int type = configInt(42110, kDefaultPreprocessEffect);
    AE_LOG(AV_LOG_LEVEL_INFO, "%s, factory create preProcessAudioEffect by effectType:%d", "openOptimizeVolume2",
           type);
    Light<AVFilter> effect = createEffect(type);
    if (!effect) return;
    effect->setIntValue(kKeyRate, inParam(kKeyRate, 0));
    setEffectSlot(mPreprocessEffect, effect);
}

void AudioGraph::openAudioLoudnessStrategy3(int on) {
    // Same guard as in openOptimizeVolume2: an occupied preprocess slot is left alone, whichever
    // method filled it.
    if (!on || preprocessEffect()) return;
    AE_LOG(AV_LOG_LEVEL_INFO, "%s, factory create preProcessAudioEffect by effectType:%d",
           "openAudioLoudnessStrategy3", kEffectLoudnessStrategy);
    Light<AVFilter> effect = createEffect(kEffectLoudnessStrategy);
    if (!effect) return;
    effect->setIntValue(kKeyRate, inParam(kKeyRate, 0));
    effect->setIntValue(kKeyChannels, inParam(kKeyChannels, 0));
    setEffectSlot(mPreprocessEffect, effect);
}

void AudioGraph::settingAudioMetricBeforeAE() {
    // Only the value 1 enables the metric; with any other value the slot is left untouched.
    if (configInt(42730, 0) != 1) {
        AE_LOG(AV_LOG_LEVEL_INFO, "not enable");
        return;
    }
    setEffectSlot(mMetricBefore, Light<AVFilter>());
    Light<AVFilter> effect = createEffect(kEffectMetric);
    const int rate = inParam(kKeyRate, 0);
    if (effect) {
        effect->setIntValue(kKeyRate, rate);
        effect->setIntValue(kKeyChannels, inParam(kKeyChannels, 0));
        // Both metric effects are of the same type; position 0 here and 1 in
        // settingAudioMetricAfterAE tell them apart.
        effect->setIntValue(kKeyMetricPosition, 0);
        setEffectSlot(mMetricBefore, effect);
    }
    AE_LOG(AV_LOG_LEVEL_INFO, "gen before AE audio metric processor, samplaRate:%d", rate);
}

void AudioGraph::settingAudioMetricAfterAE() {
    if (configInt(42731, 0) != 1) {
        AE_LOG(AV_LOG_LEVEL_INFO, "not enable");
        return;
    }
    // Emptied first, so a failed creation leaves no metric with an outdated rate or channel count
    // behind.
    setEffectSlot(mMetricAfter, Light<AVFilter>());
    Light<AVFilter> effect = createEffect(kEffectMetric);
    const int rate = inParam(kKeyRate, 0);
    if (effect) {
        effect->setIntValue(kKeyRate, rate);
        effect->setIntValue(kKeyChannels, inParam(kKeyChannels, 0));
        effect->setIntValue(kKeyMetricPosition, 1);
        setEffectSlot(mMetricAfter, effect);
    }
    AE_LOG(AV_LOG_LEVEL_INFO, "gen after AE audio metric processor, samplaRate:%d", rate);
}

// ---- the audio processor ----

void AudioGraph::releaseProcessorFilters() {
    // The preprocess filter exists to produce float planar audio, so it also goes when the input
    // already has that format, even with effects left. An unknown format reads as -1 and does not
    // match.
    if (!anyEffectOrProcessor() || inParam(kKeyFormat, -1) == kFloatPlanar) {
        Strong<AVFilter> preprocess;
        {
            // The preprocess filter is guarded by the base's filter lock, so it is both taken out
            // and closed under it.
            yqbkit::ScopedLock lock(mFilterLock);
            preprocess = std::move(mPreprocessFilter);
            if (preprocess) preprocess->close();
        }
        if (preprocess) AE_LOG(AV_LOG_LEVEL_INFO, "delete prepprocessFilter");
    }
    // The flag marks a main filter that was built just for the processor; without it the main
    // filter stays.
    if (mFilterOnlyForProcessor) {
        Strong<AVFilter> filter = swapMainFilter(Strong<AVFilter>());
        if (filter) filter->close();
        AE_LOG(AV_LOG_LEVEL_INFO, "delete filter, only audioprocessor need");
        mFilterOnlyForProcessor = false;
    }
}

// With force, or with a rebind pending, the trait is looked up again; otherwise the current one is
// simply reopened. A trait processor takes precedence, and the host's is considered only if no
// trait processor was ever bound.
void AudioGraph::settingAudioProcessor(bool force) {
    // 1. The trait processor (trait 3 of the player's traits).
    if (force || mRebindPending.load(std::memory_order_relaxed)) {
        yqbkit::RefPtr<AudioProcessorTrait> fresh;
        yqbkit::RefDyn<ondrix::zvplayer::TraitContainer> traits;
        if (mPanel && mPanel->getRefDyn(kKeyTraits, traits) == 0 && traits.get()) {
            yqbkit::RefPtr<ondrix::zvplayer::TraitObject> trait =
                traits.get()->getTrait(AudioProcessorTrait::kTraitType);
            // The cast gives null for a trait of another class, which is then handled like a
            // missing trait.
            fresh = yqbkit::RefPtr<AudioProcessorTrait>(dynamic_cast<AudioProcessorTrait*>(trait.get()));
        }
        yqbkit::RefPtr<AudioProcessorTrait> held;
        {
            yqbkit::ScopedLock lock(mEffectLock);
            held = mTraitProcessor;
        }
        // Closed outside the lock and before the new one is opened. If the lookup returned the
        // same object, it is closed here and opened again in step 2.
        if (held) held->close();
        // Declared outside the locked block so that the last reference, if this is it, is released
        // after the lock is dropped.
        yqbkit::RefPtr<AudioProcessorTrait> dropped;
        {
            yqbkit::ScopedLock lock(mEffectLock);
            if (fresh) {
                dropped = std::move(mTraitProcessor);
                mTraitProcessor = fresh;
                mProcessorBoundOnce = true;
                mRebindPending.store(false, std::memory_order_relaxed);
            } else if (mTraitProcessor) {
                dropped = std::move(mTraitProcessor);
                mProcessorBoundOnce = true;
            } else {
                mRebindPending.store(false, std::memory_order_relaxed);
            }
        }
    }

    // 2. A trait processor, once there, is the one used.
    yqbkit::RefPtr<AudioProcessorTrait> trait;
    {
        yqbkit::ScopedLock lock(mEffectLock);
        trait = mTraitProcessor;
    }
    if (trait) {
        AE_LOG(AV_LOG_LEVEL_INFO, "enter audioOpen");
        AudioProcessorOpenRecord record{};
        {
            yqbkit::ScopedLock lock(mParamLock);
            record.sampleRate = mInParams.getIntValue(kKeyRate, 0);
            // A stream with 10 channels is announced as 8, matching the planes processAudio can
            // pass.
            record.channels = std::min(mInParams.getIntValue(kKeyChannels, 0), kMaxPlanes);
            record.format = kFloatPlanar;
            record.streamValue = static_cast<int32_t>(mInParams.getInt64Value(kKeyStreamValue, 0));
        }
        // The logged flag is shared with the host's open and with processAudio, so once one
        // failure is logged the later ones stay quiet.
        if (trait->open(&record) != 0 && !mProcessorFailureLogged) {
            mProcessorFailureLogged = true;
            AE_LOG(AV_LOG_LEVEL_WARN, "audio processor open failed");
        }
        mProcessorOpened.store(true, std::memory_order_relaxed);
        return;
    }

    // 3. A processor bound before and gone now: its filters go.
    if (!force && mProcessorBoundOnce) {
        mProcessorOpened.store(false, std::memory_order_relaxed);
        mUnbindRequest.store(0, std::memory_order_relaxed);
        AE_LOG(AV_LOG_LEVEL_INFO, "delete audio processor");
        releaseProcessorFilters();
    }

    // 4. The host's processor (option-store pointer 505), while no trait
    // processor was ever bound.
    if (mProcessorBoundOnce) return;
    const bool unbindRequested = mUnbindRequest.load(std::memory_order_relaxed) != 0;
    HostAudioProcessor* held;
    {
        yqbkit::ScopedLock lock(mEffectLock);
        held = mHostProcessor;
    }
    // Being set up again means close, then open. With an unbind requested it is left alone, since
    // checkUnbindAudioProcessor does the closing.
    if (held && !unbindRequested) {
        held->close();
        mProcessorOpened.store(false, std::memory_order_relaxed);
    }
    if (unbindRequested || !mPanel) return;
    // The pointer is only read here and stays in the store; it is taken out when the processor is
    // given back.
    auto* host = reinterpret_cast<HostAudioProcessor*>(mPanel->getPtrValue(kKeyHostProcessor));
    if (!host) return;
    {
        yqbkit::ScopedLock lock(mEffectLock);
        mHostProcessor = host;
    }
    AE_LOG(AV_LOG_LEVEL_INFO, "enter audioOpen");
    int rate, channels;
    int64_t streamValue;
    {
        yqbkit::ScopedLock lock(mParamLock);
        rate = mInParams.getIntValue(kKeyRate, 0);
        channels = std::min(mInParams.getIntValue(kKeyChannels, 0), kMaxPlanes);
        streamValue = static_cast<int32_t>(mInParams.getInt64Value(kKeyStreamValue, 0));
    }
    if (host->open(rate, channels, static_cast<int>(streamValue), kFloatPlanar) != 0 && !mProcessorFailureLogged) {
        mProcessorFailureLogged = true;
        AE_LOG(AV_LOG_LEVEL_WARN, "audio processor open failed");
    }
    mProcessorOpened.store(true, std::memory_order_relaxed);
}

void AudioGraph::processAudio(AVBuffer* buffer) {
    // A buffer with another format, or none, passes through unprocessed, because the processor was
    // opened for float planar samples.
    if (!buffer || buffer->getIntValue(kKeyFormat, -1) != kFloatPlanar) return;
    if (!mProcessorOpened.load(std::memory_order_relaxed)) return;
    yqbkit::RefPtr<AudioProcessorTrait> trait;
    HostAudioProcessor* host;
    {
        // Both pointers are copied under the lock and used after it, so processing does not block
        // the slots.
        yqbkit::ScopedLock lock(mEffectLock);
        trait = mTraitProcessor;
        host = mHostProcessor;
    }
    if (!trait && !host) return;

    const int wanted = std::min(buffer->getIntValue(kKeyChannels, 0), kMaxPlanes);
    float* planes[kMaxPlanes] = {nullptr};
    int collected = 0;
    // Stops at the first null plane, so later planes are not looked at and their entries stay
    // null.
    while (collected < wanted) {
        auto* plane = reinterpret_cast<float*>(buffer->getPtrValue(kKeyPlane0 + collected));
        if (!plane) break;
        planes[collected++] = plane;
    }
    // With 6 channels and 4 planes found, mode 4 returns because 4 < 5; with 5 found it goes on
    // with the last entry null. Mode 3 returns only if no plane was found. In other modes the
    // processor is called with whatever was collected.
    if (collected < wanted) {
        if (mSkipBufferWritingIn == 3 && collected == 0) return;
        if (mSkipBufferWritingIn == 4 && collected < wanted - 1) return;
    }
    const int samples = buffer->getIntValue(kKeySamples, 0);
    const int64_t pts = static_cast<int64_t>(buffer->getInt64Value(kKeyPts, 0));
    int ret;
    if (trait) {
        // The frame points at the local plane array, so it is valid only during this call; the
        // samples themselves belong to the buffer and are changed in place.
        const AudioProcessorFrame frame{planes, 0, samples, pts};
        ret = trait->process(&frame);
    } else {
        ret = host->process(planes, samples, pts);
    }
    if (ret != 0 && !mProcessorFailureLogged) {
        mProcessorFailureLogged = true;
        AE_LOG(AV_LOG_LEVEL_WARN, "audio processor failed: %d", ret);
    }
}

void AudioGraph::checkUnbindAudioProcessor() {
    if (mUnbindRequest.load(std::memory_order_relaxed) == 0) return;
    AE_LOG(AV_LOG_LEVEL_INFO, "check unbind audio processor");
    HostAudioProcessor* host;
    {
        yqbkit::ScopedLock lock(mEffectLock);
        host = mHostProcessor;
        // Cleared under the lock before the close, so a processAudio call that starts later no
        // longer picks up this processor.
        mHostProcessor = nullptr;
    }
    if (host) {
        host->close();
        // Only whoever empties the store's slot gives the processor back,
        // so it is never given back twice (the store gives back what it
        // still holds at its end).
        if (mPanel && mPanel->takePtrValue(kKeyHostProcessor, reinterpret_cast<long>(host))) {
            host->control(2);
            host->release();
        }
    }
    mProcessorOpened.store(false, std::memory_order_relaxed);
    mUnbindRequest.store(0, std::memory_order_relaxed);
    AE_LOG(AV_LOG_LEVEL_INFO, "delete audio processor");
    // Comes last because the host pointer must already be null for anyEffectOrProcessor to report
    // that nothing is left.
    releaseProcessorFilters();
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
