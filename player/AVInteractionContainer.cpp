/*
 * Keeps the objects and texts a host gives the player and settles who frees them. Most plain
 * pointers sit in atomic slots whose setter exchanges the pointer and gives the old one back, so
 * two setters cannot free the same object. Counted references share mObjectLock instead and are
 * handed out as counted copies. What the container still owns goes when it is destroyed. The
 * tables of sample rates and sample formats also live here.
 */
#include "player/AVInteractionContainer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVFactory.h"
#include "player/AVPlayerHolder.h"
#include "player/LoadControlInterface.h"
#include "player/MaskInfoInterface.h"
#include "player/MediaTransportInterface.h"
#include "player/PipelineLoader.h"
#include "player/PlayerTraits.h"
#include "player/SubInfoInterface.h"
#include "core/zvm/AVClock.h"
#include "player/audio/HostAudioProcessor.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

// Audio format flags of the output device.
constexpr int32_t kFormatIsFloat = 1;
constexpr int32_t kFormatIsSignedInteger = 4;
constexpr int32_t kFormatIsPacked = 8;
constexpr int32_t kSignedPacked = kFormatIsSignedInteger | kFormatIsPacked;
constexpr int32_t kFloatPacked = kFormatIsFloat | kFormatIsPacked;

// Gives a host object back unless it is the one that replaces it.
template <class T>
void replaceHostObject(std::atomic<T*>& slot, T* object) {
    T* old = slot.exchange(object, std::memory_order_acq_rel);
    // No reference is added, so the slot takes over the caller's. Setting the held object again
    // must not release it, or the slot would point at an object whose reference is gone.
    if (old != nullptr && old != object) old->release();
}

template <class T>
void releaseHostObject(std::atomic<T*>& slot) {
    T* old = slot.exchange(nullptr, std::memory_order_acq_rel);
    if (old != nullptr) old->release();
}

}  // namespace

AVInteractionContainer::SampleRateTable AVInteractionContainer::kSupportSampleRates = {
    {8000, 11025, 16000, 22050, 32000, 37800, 44056, 44100, 47250, 48000, 50000, 50400, 88200, 96000, 176400, 192000,
     352800, 2822400, 5644800},
    kSampleRateCapacity,
};

// A row gives the FFmpeg sample format, its bytes per sample, 1 for interleaved or 0 for planar,
// and the device flags.
const AVInteractionContainer::SupportFormat AVInteractionContainer::kSupportFormats[kFormatCapacity] = {
    {AV_SAMPLE_FMT_U8, 1, 1, kSignedPacked},  {AV_SAMPLE_FMT_U8P, 1, 0, kSignedPacked},
    {AV_SAMPLE_FMT_S16, 2, 1, kSignedPacked}, {AV_SAMPLE_FMT_S16P, 2, 0, kSignedPacked},
    {AV_SAMPLE_FMT_FLT, 4, 1, kFloatPacked},  {AV_SAMPLE_FMT_FLTP, 4, 0, kFloatPacked},
};

// A clamped count can bound a walk over the table: -3 becomes 0, and a count above the capacity
// becomes the capacity.
int AVInteractionContainer::clampSampleRateCount(int count) { return std::clamp(count, 0, kSampleRateCapacity); }

int AVInteractionContainer::clampFormatCount(int count) { return clampSupportFormatCount(count); }

AVInteractionContainer::~AVInteractionContainer() {
    delete[] mName.exchange(nullptr);
    if (HostAudioProcessor* processor = mAudioProcessor.exchange(nullptr)) {
        // The processor still held gets control(2) before its release; takeAudioProcessor sends no
        // such call.
        processor->control(2);
        processor->release();
    }
    delete[] mUrl.exchange(nullptr);
    releaseHostObject(mLoadControl);
    releaseHostObject(mMaskInfo);
    releaseHostObject(mBarrageInfo);
    releaseHostObject(mSubInfo);
    releaseHostObject(mMediaTransport);
    for (auto& blob : blobs) blob.reset();
    delete mSocketPool.exchange(nullptr);
    // Only cleared: nothing is released or deleted for this slot.
    mObject506.store(nullptr);
    delete mPlayerHolder.exchange(nullptr);
    // Dropped without mObjectLock, so no other thread may still be calling the container when it
    // is destroyed.
    mPipelineLoader.drop();
    mTraits.drop();
    mOsWrapper.drop();
    mFactory.drop();
    std::free(mLogContext.exchange(nullptr));
    // Swapping with an empty temporary gives the text's storage back here, before the clocks are
    // dropped.
    std::string().swap(text496);
    std::string().swap(text953);
    std::string().swap(text680);
    std::string().swap(text681);
    mClocks[kVideoClock].drop();
    mClocks[kAudioClock].drop();
    mClocks[kMainClock].drop();
}

void AVInteractionContainer::reset() {
    // Only these two counters go back to zero; host objects, texts and clocks survive a reset.
    counters[0].store(0, std::memory_order_relaxed);
    counters[1].store(0, std::memory_order_relaxed);
}

void AVInteractionContainer::setCText(std::atomic<char*>& slot, const char* text) {
    // Null means no change, while an empty text clears the slot to null.
    if (text == nullptr) return;
    char* copy = nullptr;
    if (text[0] != '\0') {
        const size_t size = std::strlen(text);
        copy = new char[size + 1];
        std::memcpy(copy, text, size + 1);
    }
    // The old text goes after the new one is in place, so a copy of the
    // current text itself is safe.
    delete[] slot.exchange(copy, std::memory_order_acq_rel);
}

// The audio graph may still hold a replaced processor, so it is not given
// back here; only the one held at destruction is.
void AVInteractionContainer::setAudioProcessor(HostAudioProcessor* processor) {
    mAudioProcessor.store(processor, std::memory_order_release);
}

bool AVInteractionContainer::takeAudioProcessor(HostAudioProcessor* expected) {
    // Gives the processor up only if the slot still holds the expected one; after true the
    // destructor no longer finds it, and its release is up to the caller. Without the null test an
    // empty slot would match null and report success.
    return expected != nullptr && mAudioProcessor.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

void AVInteractionContainer::setLoadControl(LoadControlInterface* object) { replaceHostObject(mLoadControl, object); }

void AVInteractionContainer::setMaskInfo(MaskInfoInterface* object) { replaceHostObject(mMaskInfo, object); }

// The mask and barrage slots release separately, so one object put in both needs a reference for
// each.
void AVInteractionContainer::setBarrageInfo(MaskInfoInterface* object) { replaceHostObject(mBarrageInfo, object); }

void AVInteractionContainer::setSubInfo(SubInfoInterface* object) { replaceHostObject(mSubInfo, object); }

void AVInteractionContainer::setMediaTransport(MediaTransportInterface* object) {
    replaceHostObject(mMediaTransport, object);
}

void AVInteractionContainer::setSocketPool(AVSource* pool) {
    AVSource* old = mSocketPool.exchange(pool, std::memory_order_acq_rel);
    // The pool is deleted, not released, so it has to come from new and have no other owner.
    if (old != pool) delete old;
}

void AVInteractionContainer::setLogContext(void* record) {
    void* old = mLogContext.exchange(record, std::memory_order_acq_rel);
    // Given back with std::free, so the record must come from malloc or its kin, and no destructor
    // runs for it.
    if (old != record) std::free(old);
}

void AVInteractionContainer::setPlayerHolder(AVPlayerHolder* holder) {
    AVPlayerHolder* old = mPlayerHolder.exchange(holder, std::memory_order_acq_rel);
    if (old != holder) delete old;
}

// The replaced reference travels back in the by-value argument, which is
// destroyed after the lock has been left.
template <class T>
void AVInteractionContainer::replaceObject(yqbkit::RefPtr<T>& slot, yqbkit::RefPtr<T>& object) {
    yqbkit::ScopedLock lock(mObjectLock);
    std::swap(slot, object);
}

template <class T>
yqbkit::RefPtr<T> AVInteractionContainer::copyObject(const yqbkit::RefPtr<T>& slot) const {
    // The returned copy is counted before the lock is left, so a setter on another thread cannot
    // drop the last reference in between.
    yqbkit::ScopedLock lock(mObjectLock);
    return slot;
}

void AVInteractionContainer::setClock(ClockSlot slot, yqbkit::RefPtr<AVClock> clock) {
    // slot is used as an index unchecked and must be one of the ClockSlot values.
    replaceObject(mClocks[slot], clock);
}

yqbkit::RefPtr<AVClock> AVInteractionContainer::clock(ClockSlot slot) const { return copyObject(mClocks[slot]); }

void AVInteractionContainer::setOsWrapper(yqbkit::RefPtr<AVOsWrapper> wrapper) { replaceObject(mOsWrapper, wrapper); }

yqbkit::RefPtr<AVOsWrapper> AVInteractionContainer::osWrapper() const { return copyObject(mOsWrapper); }

void AVInteractionContainer::setTraits(yqbkit::RefPtr<ondrix::zvplayer::TraitContainer> traits) {
    replaceObject(mTraits, traits);
}

yqbkit::RefPtr<ondrix::zvplayer::TraitContainer> AVInteractionContainer::traits() const { return copyObject(mTraits); }

void AVInteractionContainer::setFactory(yqbkit::RefPtr<AVFactory> factory) { replaceObject(mFactory, factory); }

// The caller's copy keeps the factory alive even if setFactory replaces it meanwhile.
yqbkit::RefPtr<AVFactory> AVInteractionContainer::factory() const { return copyObject(mFactory); }

// An empty reference clears the slot; pipelineLoader then returns an empty one, so its callers
// have to test for that.
void AVInteractionContainer::setPipelineLoader(yqbkit::RefPtr<PipelineLoader> loader) {
    replaceObject(mPipelineLoader, loader);
}

yqbkit::RefPtr<PipelineLoader> AVInteractionContainer::pipelineLoader() const { return copyObject(mPipelineLoader); }

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
