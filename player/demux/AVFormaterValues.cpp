// The reader stage: value keys (what the player, the decoders and the pads
// ask of it or set on it), the responder forms of the pads, and the queue
// and cache queries behind them.

#include <algorithm>

#include "core/zvm/AVHandler.h"
#include "core/zvm/AVStreamPad.h"
#include "player/demux/AVFormater.h"
#include "player/demux/AVFormaterPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

using namespace formater;

namespace {

// Each load or store is atomic by itself but orders nothing around it, so two values read one
// after the other may belong to different moments. None of them can serve as a signal that other
// data is ready.
constexpr auto kRelaxed = std::memory_order_relaxed;
// Marks a key the option store has already been asked for.
constexpr int kAskedStore = 0x1000000;
// Upper bound and "nothing known" result of getMinDuration. It fits in an int, so key 133 of
// getIntValue can narrow the result without loss.
constexpr int kNoDuration = 0x0fffffff;

// The slot travels in bits 16 to 19 of a key, clear of the bit used by kAskedStore: 0x1009b is key
// 155 for slot 1. Four bits give 0 to 15, so the result needs a range check before it indexes an
// array. A key without slot bits means slot 0.
int slotOf(int key) { return (key >> 16) & 0xf; }
bool validSlot(int slot) { return slot >= 0 && slot < AVFormater::kSlots; }

} // namespace

// ---------------------------------------------------------------------------
// Getters

int AVFormater::getIntValue(int key, int defaultValue) const {
    // With the optimization on, the option store is asked first, and an answer equal to
    // defaultValue counts as no answer. If the store holds 5 and the caller passes 5 as the
    // default, the query goes on to the switch below as if nothing were stored.
    if (mSubmoduleInterctOptimization && mPanel && (key & kAskedStore) == 0) {
        const int v = mPanel->getIntValue(key, defaultValue);
        if (v != defaultValue) return v;
        // The mark stays in the key for the calls below, so a helper that is handed this key and
        // tests the mark does not ask the store again.
        key |= kAskedStore;
    }
    // getStream takes a mutable AVFmtParameter, which a const method cannot get from its own
    // member without this cast.
    auto* self = const_cast<AVFormater*>(this);
    // The switch selects on the reduced key, while the slot and the mark are still read from the
    // full one, so both forms are needed.
    const int k = valueKey(key);
    const int slot = slotOf(key);
    const AVFmtParameter& p = mParameter;
    switch (k) {
    // Per-slot keys: nothing is indexed past the three slots.
    case 2:
    case 155:
    case 158:
    case 171:
    case 174:
    case 264:
    case 274:
    case 281:
    case 305: {
        // A key can encode slots 3 to 15, but the arrays have no element for them, so such a key
        // gets the default back.
        if (!validSlot(slot)) return defaultValue;
        switch (k) {
        case 2: return mediaTypeOf(slot);
        case 155: return mStreamQueues[slot].count();
        case 158: return p.mSecondOfFrames[slot].load(kRelaxed);
        case 171: return p.mFullBuffers[slot].load(kRelaxed);
        case 174: return self->getMaxCacheBuffer(key);
        case 264: return p.mHasStream[slot].load(kRelaxed);
        case 274: return p.mMaxCacheSeconds[slot].load(kRelaxed);
        case 281: return self->isBufferEnd(key, defaultValue);
        default: return p.mStreamEnding[slot].load(kRelaxed);
        }
    }
    case 1: return p.mStreamCount.load(kRelaxed);
    case 6:
    case 7: return getCodecId(k, defaultValue);
    case 15:
    case 16:
    case 21:
    case 22:
    case 34:
    case 35:
    case 144:
    case 175:
    case 176:
    case 205:
    case 206:
    case 207: {
        // The counted reference keeps the parameter alive after getStream has released its lock.
        // The reduced key is passed on, so the parameter sees neither slot bits nor the mark.
        const Strong<StreamParameter> video = getStream(self->mParameter, 0);
        return video ? video->getIntValue(k, defaultValue) : defaultValue;
    }
    case 52:
    case 54:
    case 65: {
        const Strong<StreamParameter> audio = getStream(self->mParameter, 1);
        return audio ? audio->getIntValue(k, defaultValue) : defaultValue;
    }
    case 17:
    case 18:
    case 156:
    case 200:
    case 261:
    case 524:
    case 549:
    case 905: {
        AVSource* d = mDemuxerPtr;
        // The mark only records that this stage has asked its store, so it is taken off before the
        // key goes to the demuxer. The slot bits stay in.
        return d ? d->getIntValue(key & ~kAskedStore, defaultValue) : defaultValue;
    }
    case 1206:
    case 1207: return AVSource::getIntValue(key, defaultValue);
    case 125:
    case 373:
    case 1203: return 0;
    // This key and the next answer 0 for yes and -1 for no; defaultValue plays no part.
    case 128: return getQueueIsEnough(key);
    case 129: return getQueueIsEmpty(key);
    case 132: return self->testStackIsFull();
    case 133: return static_cast<int>(getMinDuration());
    case 159: return mMaxCacheSeconds.load(kRelaxed);
    case 170: return getFullCacheSeconds();
    case 243: return mMediaKind.load(kRelaxed);
    case 285: return mBufferingEndSeconds.load(kRelaxed);
    case 289: return mBufferingEndMilliSeconds.load(kRelaxed);
    case 360: return mRadioMode.load(kRelaxed);
    case 447: {
        // Unlike the neighbouring values, this flag is read under a mutex and not through an
        // atomic load.
        yqbkit::ScopedLock lock(self->mIdleMutex);
        return mIdleWaiting ? 1 : 0;
    }
    case 535: return p.mMaxCacheSeconds[0].load(kRelaxed);
    case 943: return mStoredValues[0].load(kRelaxed);
    case 944: return mStoredValues[1].load(kRelaxed);
    case 25156: return mEnableSplit.load(kRelaxed);
    case 42017: return mEnableMultiAudio.load(kRelaxed);
    default: return parentInt(key, defaultValue);
    }
}

unsigned long long AVFormater::getInt64Value(int key, unsigned long long defaultValue) const {
    // The store comes first as in getIntValue, and defaultValue again stands for "no answer".
    if (mSubmoduleInterctOptimization && mPanel && (key & kAskedStore) == 0) {
        const unsigned long long v = mPanel->getInt64Value(key, defaultValue);
        if (v != defaultValue) return v;
        key |= kAskedStore;
    }
    auto* self = const_cast<AVFormater*>(this);
    // The values are kept signed while the interface is unsigned, so a negative one comes out as a
    // very large number: -1 becomes 2^64 - 1.
    const auto u = [](int64_t v) { return static_cast<unsigned long long>(v); };
    const int k = valueKey(key);
    const AVFmtParameter& p = mParameter;
    switch (k) {
    case 44: {
        const Strong<StreamParameter> video = getStream(self->mParameter, 0);
        return video ? video->getInt64Value(k, defaultValue) : defaultValue;
    }
    case 45:
    case 474:
    case 493:
    case 494:
    case 495:
    case 497:
    case 525:
    case 803:
    case 812:
    case 813:
    case 814:
    case 815:
    case 934:
    case 988:
    case 1064:
    case 1073:
    case 1100:
    case 1204: {
        AVSource* d = mDemuxerPtr;
        return d ? d->getInt64Value(key & ~kAskedStore, defaultValue) : defaultValue;
    }
    // A slot that is out of range or has no stream gives 0 here, not defaultValue.
    case 51: return u(getStreamDuration(slotOf(key)));
    case 165:
    case 487:
    case 655:
    case 822:
    case 823: return 0;
    case 161: return u(p.mBitrate.load(kRelaxed));
    case 162: return u(p.mLoadPosition.load(kRelaxed));
    case 163: return u(p.mLoadedSize.load(kRelaxed));
    case 164: return u(p.mTotalLoadedSize.load(kRelaxed));
    case 166: return u(p.mPlayedSize[0].load(kRelaxed) + p.mPlayedSize[1].load(kRelaxed));
    case 167: {
        // The recorded maximum is used once it is above zero; until then the current loaded size
        // takes its place.
        const int64_t most = mMaxLoadedSize.load(kRelaxed);
        return u(most > 0 ? most : p.mLoadedSize.load(kRelaxed));
    }
    case 169: return u(p.mReportedPosition.load(kRelaxed));
    case 254: return u(p.mFileSize.load(kRelaxed));
    case 275: return u(mNetSpeed.load(kRelaxed));
    case 367: return self->getMinBufferDuration(defaultValue);
    case 463:
    case 534: return u(p.mFirstPacketTimes[0].load(kRelaxed));
    case 464: return u(p.mFirstPacketTimes[1].load(kRelaxed));
    case 471: return u(mDemuxerBeginTime.load(kRelaxed));
    case 475: return u(mDemuxerCreateTime.load(kRelaxed));
    case 483: return self->getStreamBufferLen(0, defaultValue);
    case 485: return self->getStreamBufferLen(1, defaultValue);
    // The default passes through a signed type and back with its bits unchanged: all ones goes in
    // as -1 and, if the helper returns it, comes out as all ones.
    case 484: return u(self->getStreamBufferMilliSeconds(0, static_cast<int64_t>(defaultValue)));
    case 486: return u(self->getStreamBufferMilliSeconds(1, static_cast<int64_t>(defaultValue)));
    case 488: return u(mSeekRequestTime.load(kRelaxed));
    // Slot 3 names no stream, which makes getStreamPts choose between video and audio itself.
    case 526: return u(getStreamPts(3));
    case 527:
    case 528: {
        // Key 527 prefers slot 1 and falls back to slot 0; key 528 does the reverse. If only one
        // of the two has a stream, both keys give the same value, and with neither the answer is
        // 0.
        const int first = k == 527 ? 1 : 0;
        const int second = 1 - first;
        if (hasStream(first)) return u(mLastWritePts[first].load(kRelaxed));
        if (hasStream(second)) return u(mLastWritePts[second].load(kRelaxed));
        return 0;
    }
    case 842: return u(self->mDemuxStallCounter.getStats());
    case 843: return u(self->mReadStallCounter.getStats());
    case 955: return u(mMaxPosBackDiff.load(kRelaxed));
    case 956: return u(mDemuxReadDone.load(kRelaxed));
    case 1127: return u(mSeekStartTime.load(kRelaxed));
    case 1128: return u(mStoredInt64.load(kRelaxed));
    case 1129: return u(mSeekCompleteTime.load(kRelaxed));
    case 1130: return u(mFirstPacketAfterSeekTime.load(kRelaxed));
    default:
        // With mEnableInteractionRefactor on, keys not handled above travel over the input pad
        // only. Without a pad the query ends with the default; it does not fall back to the
        // AVSource route. The other getters follow the same rule with their own "nothing" value.
        if (mEnableInteractionRefactor) return mInputPad ? mInputPad->queryInt64Value(key, defaultValue) : defaultValue;
        return AVSource::getInt64Value(key, defaultValue);
    }
}

long AVFormater::getPtrValue(int key) const {
    if (mSubmoduleInterctOptimization && mPanel && (key & kAskedStore) == 0) {
        // This form has no default argument, so 0 is what the store returns for "no answer".
        const long v = mPanel->getPtrValue(key);
        if (v != 0) return v;
        key |= kAskedStore;
    }
    switch (valueKey(key)) {
    case 240:
    case 1044: return reinterpret_cast<long>(&mParameter);
    case 520: {
        yqbkit::ScopedLock lock(mMetaDataMutex);
        return reinterpret_cast<long>(mParameter.mMetaData);
    }
    case 530: {
        auto* self = const_cast<AVFormater*>(this);
        yqbkit::ScopedLock lock(self->mHeldMutex);
        // The caller gets a clone made under mHeldMutex, not the held buffer itself; 0 means that
        // nothing is held.
        return mHeldBuffer ? reinterpret_cast<long>(mHeldBuffer->clone()) : 0;
    }
    case 521:
    case 531:
    case 552:
    case 651:
    case 652:
    case 653:
    case 880:
    case 881:
    case 1071: {
        // Counted: the reader may replace the demuxer while it answers.
        const Light<AVSource> d = demuxer();
        return d ? d->getPtrValue(key & ~kAskedStore) : 0;
    }
    default:
        if (mEnableInteractionRefactor) return mInputPad ? mInputPad->queryPtrValue(key) : 0;
        return AVSource::getPtrValue(key);
    }
}

int AVFormater::getStrong(int key, Strong<BaseRef>& out) const {
    if (mSubmoduleInterctOptimization && mPanel && (key & kAskedStore) == 0) {
        // For keys that yield objects the store reports a miss as -1. Any other answer is turned
        // into 0, so its exact value does not reach the caller.
        if (mPanel->getStrong(key, out) != -1) return 0;
        key |= kAskedStore;
    }
    switch (valueKey(key)) {
    case 522:
    case 523:
    case 989:
    case 1086:
    case 1087:
    case 1089:
    case 1185: {
        AVSource* d = mDemuxerPtr;
        return d ? d->getStrong(key & ~kAskedStore, out) : 0;
    }
    default:
        if (mEnableInteractionRefactor) return mInputPad ? mInputPad->queryStrong(key, out) : -1;
        return AVSource::getStrong(key, out);
    }
}

int AVFormater::getRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>& out) const {
    if (mSubmoduleInterctOptimization && mPanel && (key & kAskedStore) == 0) {
        if (mPanel->getRefDyn(key, out) != -1) return 0;
        key |= kAskedStore;
    }
    switch (valueKey(key)) {
    case 179:
        // A missing object is reported as -1 with out left as it was. The two cases below keep the
        // same rule.
        if (!mConfig) return -1;
        out.reset(yqbkit::RefDyn<AVConfig>(mConfig.get()));
        return 0;
    case 180:
        if (!mMetrics) return -1;
        out.reset(yqbkit::RefDyn<AVMetrics>(mMetrics.get()));
        return 0;
    case 228: {
        const yqbkit::RefPtr<AVHandler>& h = handler();
        if (!h) return -1;
        out.reset(yqbkit::RefDyn<AVHandler>(h.get()));
        return 0;
    }
    default:
        if (mEnableInteractionRefactor) return mInputPad ? mInputPad->queryRefDyn(key, out) : -1;
        return AVSource::getRefDyn(key, out);
    }
}

int AVFormater::getValue(int key, void* out, unsigned long size) const {
    if (mSubmoduleInterctOptimization && mPanel && (key & kAskedStore) == 0) {
        if (mPanel->getValue(key, out, size) != -1) return 0;
        key |= kAskedStore;
    }
    // This stage answers no key of this form itself: what the store does not know goes to the pad
    // or the base class.
    if (mEnableInteractionRefactor) return mInputPad ? mInputPad->queryValue(key, out, size) : -1;
    return AVSource::getValue(key, out, size);
}

yqbkit::String AVFormater::getString(int key) const {
    // Unlike the other getters, this one goes to the pad or the base class without asking the
    // store.
    if (mEnableInteractionRefactor) return mInputPad ? mInputPad->queryString(key) : yqbkit::String();
    return AVSource::getString(key);
}

// ---------------------------------------------------------------------------
// Setters

int AVFormater::setIntValue(int key, int value) {
    if (mSubmoduleInterctOptimization && mPanel && (key & kAskedStore) == 0) {
        // For setters -1 means that the store did not take the value. Whatever else it returns is
        // final and the switch is not reached, so a key the store accepts does not change the
        // member that the same key sets below.
        const int stored = mPanel->setIntValue(key, value);
        if (stored != -1) return stored;
        key |= kAskedStore;
    }
    switch (valueKey(key)) {
    case 21:
    case 22: {
        const Strong<StreamParameter> video = getStream(mParameter, 0);
        return video ? video->setIntValue(valueKey(key), value) : -1;
    }
    case 152: mUserCacheMilliSeconds.store(value, kRelaxed); return 0;
    case 243: mMediaKind.store(value, kRelaxed); return 0;
    case 347:
    case 837:
    case 25168: return parentSetInt(key, value);
    case 943: mStoredValues[0].store(value, kRelaxed); return 0;
    case 944: mStoredValues[1].store(value, kRelaxed); return 0;
    case 1201: {
        Light<AVSource> current = demuxer();
        return current ? current->setIntValue(1201, value) : -1;
    }
    case 1206:
    case 1207: {
        // Writes of these two keys go straight to the parent, whereas getIntValue reads them
        // through AVSource::getIntValue.
        AVSource* p = parent();
        return p ? p->setIntValue(key, value) : -1;
    }
    case 25101: mSplitWithFlush.store(value, kRelaxed); return 0;
    case 25156: mEnableSplit.store(value, kRelaxed); return 0;
    // This key goes through a method instead of a plain store into mEnableMultiAudio, the member
    // that getIntValue reads for it.
    case 42017: updateEnableMultiAudio(42017, value); return 0;
    // Unknown keys are refused; unlike in getIntValue, there is no default route upward.
    default: return -1;
    }
}

int AVFormater::setInt64Value(int key, unsigned long long value) {
    if (mSubmoduleInterctOptimization && mPanel && (key & kAskedStore) == 0) {
        const int stored = mPanel->setInt64Value(key, value);
        if (stored != -1) return stored;
        key |= kAskedStore;
    }
    switch (valueKey(key)) {
    case 1128: mStoredInt64.store(static_cast<int64_t>(value), kRelaxed); return 0;
    // Accepted without effect: the switch in getInt64Value answers a constant 0 for this key.
    case 655: return 0;
    default: return -1;
    }
}

int AVFormater::setValue(int key, const void* data, unsigned long size) {
    if (mSubmoduleInterctOptimization && mPanel && (key & kAskedStore) == 0) {
        const int stored = mPanel->setValue(key, data, size);
        if (stored != -1) return stored;
        key |= kAskedStore;
    }
    switch (valueKey(key)) {
    case 551: return setSPSPPSInfo(data, size);
    case 568:
        if (mEnableInteractionRefactor) {
            // Over the pad the value is sent only while the pad is linked; a missing or unlinked
            // pad gives -1, as a missing parent does on the other route.
            return mInputPad && mInputPad->isLinked() ? mInputPad->sendValue(key, data, size) : -1;
        }
        return parent() ? parent()->setValue(key, data, size) : -1;
    case 580:
    case 581: {
        Light<AVSource> current = demuxer();
        return current ? current->setValue(key & ~kAskedStore, data, size) : -1;
    }
    default: return -1;
    }
}

int AVFormater::setPtrValue(int key, long value) {
    if (mSubmoduleInterctOptimization && mPanel && (key & kAskedStore) == 0) {
        const int stored = mPanel->setPtrValue(key, value);
        if (stored != -1) return stored;
        key |= kAskedStore;
    }
    // No key is handled here: what the store refuses is passed on whole, still carrying the mark.
    if (mEnableInteractionRefactor) return mInputPad ? mInputPad->sendPtrValue(key, value) : -1;
    return AVSource::setPtrValue(key, value);
}

int AVFormater::setStrong(int key, const Strong<BaseRef>& object) {
    if (mSubmoduleInterctOptimization && mPanel && (key & kAskedStore) == 0) {
        const int stored = mPanel->setStrong(key, object);
        if (stored != -1) return stored;
        key |= kAskedStore;
    }
    if (mEnableInteractionRefactor) return mInputPad ? mInputPad->sendStrong(key, object) : -1;
    return AVSource::setStrong(key, object);
}

int AVFormater::setRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) {
    if (mSubmoduleInterctOptimization && mPanel && (key & kAskedStore) == 0) {
        // The store takes the object only when it answers other than -1.
        const int stored = mPanel->setRefDyn(key, std::move(object));
        if (stored != -1) return stored;
        key |= kAskedStore;
    }
    if (mEnableInteractionRefactor) return mInputPad ? mInputPad->sendRefDyn(key, std::move(object)) : -1;
    return AVSource::setRefDyn(key, std::move(object));
}

// ---------------------------------------------------------------------------
// Responder forms

int AVFormater::receiveValue(yqbkit::RefPtr<AVStreamPad>&, int key, const void* data, unsigned long size) {
    // The pad argument is ignored, so a value that arrives over a pad takes the same path as a
    // direct call, store included. The other receive methods work the same way.
    return setValue(key, data, size);
}
int AVFormater::receiveIntValue(yqbkit::RefPtr<AVStreamPad>&, int key, int value) { return setIntValue(key, value); }
int AVFormater::receiveInt64Value(yqbkit::RefPtr<AVStreamPad>&, int key, unsigned long long value) {
    return setInt64Value(key, value);
}
int AVFormater::receivePtrValue(yqbkit::RefPtr<AVStreamPad>&, int key, long value) { return setPtrValue(key, value); }
int AVFormater::receiveStrong(yqbkit::RefPtr<AVStreamPad>&, int key, const Strong<BaseRef>& object) {
    return setStrong(key, object);
}
int AVFormater::receiveRefDyn(yqbkit::RefPtr<AVStreamPad>&, int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) {
    return setRefDyn(key, std::move(object));
}
int AVFormater::queryValueReceived(const yqbkit::RefPtr<AVStreamPad>&, int key, void* out, unsigned long size) const {
    // Queries from a pad end in the ordinary getters, so a change to a getter also changes what
    // the pads are told.
    return getValue(key, out, size);
}
int AVFormater::queryIntReceived(const yqbkit::RefPtr<AVStreamPad>&, int key, int defaultValue) const {
    // Key 1180 is answered only on the pad route and without asking the store. getIntValue has no
    // case for it and would hand it to parentInt.
    if (valueKey(key) == 1180) return getState();
    return getIntValue(key, defaultValue);
}
unsigned long long AVFormater::queryInt64Received(const yqbkit::RefPtr<AVStreamPad>&, int key,
                                                  unsigned long long defaultValue) const {
    return getInt64Value(key, defaultValue);
}
long AVFormater::queryPtrReceived(const yqbkit::RefPtr<AVStreamPad>&, int key) const { return getPtrValue(key); }
int AVFormater::queryStrongReceived(const yqbkit::RefPtr<AVStreamPad>&, int key, Strong<BaseRef>& out) const {
    return getStrong(key, out);
}
int AVFormater::queryRefDynReceived(const yqbkit::RefPtr<AVStreamPad>&, int key,
                                    yqbkit::RefDyn<yqbkit::BaseRef>& out) const {
    return getRefDyn(key, out);
}
yqbkit::String AVFormater::queryStringReceived(const yqbkit::RefPtr<AVStreamPad>&, int key) const {
    return getString(key);
}

// ---------------------------------------------------------------------------
// Queries

Strong<StreamParameter> AVFormater::getStream(AVFmtParameter& param, int mediaType) const {
    // The lock covers type and stream together, so the pair that is compared belongs to one state
    // of the slot. The lowest matching slot wins, and a slot with the right type but no stream is
    // passed over. The returned reference stays valid after the lock is gone.
    yqbkit::ScopedLock lock(mStreamsMutex);
    for (int slot = 0; slot < kSlots; ++slot) {
        if (param.mMediaType[slot] == mediaType && param.mStreams[slot]) return param.mStreams[slot];
    }
    return Strong<StreamParameter>();
}

int AVFormater::getStreamIndex(AVFmtParameter& param, int mediaType) const {
    yqbkit::ScopedLock lock(mStreamsMutex);
    for (int slot = 0; slot < kSlots; ++slot) {
        if (param.mMediaType[slot] == mediaType && param.mStreams[slot]) return slot;
    }
    // "Not found" is kSlots, not -1. As an index it lies one past the last slot, so callers have
    // to compare before they use it.
    return kSlots;
}

int AVFormater::getVideoStackSize() const {
    // -1 means that there is no video stream or no demuxer, which keeps that case apart from a
    // count of 0. The count comes from the demuxer under key 156, not from mStreamQueues.
    if (!hasStream(0) || !stream(0)) return -1;
    AVSource* d = mDemuxerPtr;
    return d ? d->getIntValue(156, -1) : -1;
}

int AVFormater::getAudioQueueSize() const {
    // Audio is counted in this stage's own queue; -1 again means no stream, and 0 an empty queue.
    return hasStream(1) && stream(1) ? mStreamQueues[1].count() : -1;
}

uint64_t AVFormater::getStreamTotalCachedLen(int slot, uint64_t defaultValue) const {
    if (!validSlot(slot) || !stream(slot)) return defaultValue;
    return static_cast<uint64_t>(mParameter.mTotalDuration[slot].load(kRelaxed));
}

uint64_t AVFormater::getStreamDemuxerBufferLen(int, uint64_t) const { return 0; }

int AVFormater::getCodecId(int kind, int defaultValue) const {
    // Key 7 asks for media type 0 and key 6 for media type 1; any other kind gets the default.
    const int mediaType = kind == 7 ? 0 : kind == 6 ? 1 : -1;
    if (mediaType < 0) return defaultValue;
    for (int slot = 0; slot < kSlots; ++slot) {
        if (mediaTypeOf(slot) != mediaType) continue;
        const Strong<StreamParameter> p = stream(slot);
        // The first slot of the wanted type decides. If its stream is missing, the default is
        // returned and later slots are not tried.
        return p ? p->getIntValue(kKeyCodecId, defaultValue) : defaultValue;
    }
    return defaultValue;
}

int64_t AVFormater::getStreamPts(int slot) const {
    // A slot with a stream answers for itself. Every other request, including a valid slot without
    // a stream, falls through to the choice below: with video at 5000 and audio at 4800 the result
    // is 4800, the point both have reached.
    if (slot >= 0 && slot <= 2 && hasStream(slot)) return mLastWritePts[slot].load(kRelaxed);
    const bool video = hasStream(0);
    const bool audio = hasStream(1);
    if (video && audio) return std::min(mLastWritePts[0].load(kRelaxed), mLastWritePts[1].load(kRelaxed));
    if (video) return mLastWritePts[0].load(kRelaxed);
    if (audio) return mLastWritePts[1].load(kRelaxed);
    return 0;
}

int64_t AVFormater::getMinDuration() const {
    const auto durationOf = [this](int slot) {
        const Strong<StreamParameter> p = stream(slot);
        return p ? static_cast<int64_t>(p->getInt64Value(kKeyStreamDuration, 0)) : 0;
    };
    const int64_t video = durationOf(0);
    // Durations that are zero, negative or not below kNoDuration count as unknown and cannot win.
    // With video 60000, audio 59800 and a third stream of 0 the result goes from 60000 to 59800
    // and stays there. With no usable duration it stays kNoDuration, not 0.
    int64_t result = video > 0 && video <= 0x0ffffffe ? video : kNoDuration;
    const int64_t audio = durationOf(1);
    if (audio > 0 && audio < result) result = audio;
    const int64_t third = durationOf(2);
    if (third > 0 && third < result) result = third;
    return result;
}

int AVFormater::getFullCacheSeconds() const {
    int most = 0;
    for (int slot = 0; slot < kSlots; ++slot) {
        if (!hasStream(slot) || !stream(slot)) continue;
        // The largest value among the slots that have a stream is taken: 10 and 15 give 15.
        // Without streams the result is 0.
        most = std::max(most, mParameter.mFullCacheSeconds[slot].load(kRelaxed));
    }
    return most;
}

int AVFormater::getQueueIsEmpty(int key) const {
    const int slot = slotOf(key);
    // Here 0 means empty and -1 means not empty. Slots 0 to 2 ask about that queue alone, whether
    // or not it has a stream; a higher slot asks about all of them. Key 0x30081 is 129 with slot 3
    // and takes the loop below.
    if (slot < kSlots) return mStreamQueues[slot].count() == 0 ? 0 : -1;
    for (int i = 0; i < kSlots; ++i) {
        // One empty queue is enough for a yes. Slots without a stream are skipped, since their
        // unused queues would otherwise always make the answer "empty".
        if (hasStream(i) && stream(i) && mStreamQueues[i].count() == 0) return 0;
    }
    return -1;
}

int AVFormater::getQueueIsEnough(int key) const {
    // A 0 from testStackIsFull settles the matter: the answer is "enough" (0) whatever the packet
    // queues hold.
    if (const_cast<AVFormater*>(this)->testStackIsFull() == 0) return 0;
    const int slot = slotOf(key);
    if (slot < kSlots) {
        // Reaching the limit counts as enough: with mFullBuffers at 5, a count of 4 gives -1 and a
        // count of 5 gives 0.
        return mStreamQueues[slot].count() < mParameter.mFullBuffers[slot].load(kRelaxed) ? -1 : 0;
    }
    for (int i = 0; i < kSlots; ++i) {
        // Asked about all slots, one stream below its limit makes the answer -1. If no slot has a
        // stream, the loop finds nothing short and the result is 0.
        if (hasStream(i) && mStreamQueues[i].count() < mParameter.mFullBuffers[i].load(kRelaxed)) return -1;
    }
    return 0;
}

int64_t AVFormater::getStreamDuration(int slot) const {
    // 0 stands for an invalid slot, a missing stream and an unknown duration alike, so callers
    // cannot tell these apart.
    if (!validSlot(slot) || !hasStream(slot)) return 0;
    const Strong<StreamParameter> p = stream(slot);
    return p ? static_cast<int64_t>(p->getInt64Value(kKeyStreamDuration, 0)) : 0;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
