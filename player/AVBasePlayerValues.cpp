/*
 * Answers and routes the player's keyed values: integers, 64-bit numbers, raw data and counted
 * objects. The entry points switch on valueKey(key) but hand the key itself on. A case may use an
 * atomic, look in a parameter record under mParameterLock, or ask a pad, the settings or the
 * formater; unlisted keys fall to AVPlayer. Getters with several places to look try the record
 * first and a live module after it.
 */
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "player/AVBasePlayer.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

// Seconds to ms, saturated to the int range.
int32_t secondsToMs(int seconds) {
    // Widened before the product, which int could not hold: 2147484 s would be 2147484000 ms and
    // comes back as INT32_MAX, while 2147483 s still fits.
    const int64_t ms = static_cast<int64_t>(seconds) * 1000;
    if (ms > INT32_MAX) return INT32_MAX;
    if (ms < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(ms);
}

} // namespace

// The record must be one that mParameterLock guards. The lock ends with this call, so the getters
// ask the formater or the in source with it already released.
int AVBasePlayer::recordInt(const PlayerParameter& record, int key, int defaultValue) const {
    yqbkit::ScopedLock lock(mParameterLock);
    return record.getIntValue(key, defaultValue);
}

yqbkit::RefPtr<AVStreamPad> AVBasePlayer::valuePad(ValuePad which) const {
    return which == kRelayValuePad ? mRelayPad : mInteractionPad;
}

// ---------------------------------------------------------------------------
// Setters

int AVBasePlayer::setValue(int key, const void* data, unsigned long size) {
    switch (valueKey(key)) {
    case 262:
        // Without a settings object the value is refused with -1, not passed to AVPlayer.
        return mSetting ? mSetting->setValue(key, data, size) : -1;
    case 37002:
    case 37003:
        return linked(mInteractionPad) ? mInteractionPad->sendValue(key, data, size) : -1;
    case 37008:
    case 37024:
        return setNetworkAdaptParams(key, data, size);
    default:
        return AVPlayer::setValue(key, data, size);
    }
}

int AVBasePlayer::setIntValue(int key, int value) {
    switch (valueKey(key)) {
    case 19:
    case 20:
        return mSetting ? mSetting->setIntValue(key, value) : -1;
    case 21:
    case 22: {
        yqbkit::ScopedLock lock(mParameterLock);
        return mParameterA.setIntValue(key, value);
    }
    case 152:
    case 25233:
    case 25163:
    case 25234:
        setNetworkAdaptParams(key, value);
        return 0;
    case 25237:
        mPositionInterval.store(value, std::memory_order_relaxed);
        return 0;
    case 196:
        return linked(mAudioEndPad) ? mAudioEndPad->sendIntValue(key, value) : -1;
    case 1023:
        return linked(mInteractionPad) ? mInteractionPad->sendIntValue(key, value) : -1;
    default:
        return AVPlayer::setIntValue(key, value);
    }
}

int AVBasePlayer::setNetworkAdaptParams(int key, int value) {
    // Both thresholds have one key in seconds and one in milliseconds and are stored in ms: 152
    // with 5 and 25233 with 5000 leave the same 5000.
    switch (valueKey(key)) {
    case 152:
        mSpeedCheckThreshold1.store(secondsToMs(value), std::memory_order_relaxed);
        break;
    case 25233:
        mSpeedCheckThreshold1.store(value, std::memory_order_relaxed);
        break;
    case 25163:
        mSpeedCheckThreshold2.store(secondsToMs(value), std::memory_order_relaxed);
        break;
    case 25234:
        mSpeedCheckThreshold2.store(value, std::memory_order_relaxed);
        break;
    default:
        break;
    }
    // Every key goes on to the formater with the first threshold.
    if (linked(mFormaterPad)) {
        // Sent after the switch, so the formater sees the converted number: 152 with 5 goes out as
        // 152 with 5000.
        mFormaterPad->sendIntValue(key, mSpeedCheckThreshold1.load(std::memory_order_relaxed));
    }
    return 0;
}

int AVBasePlayer::setNetworkAdaptParams(int key, const void* data, unsigned long size) {
    const int k = valueKey(key);
    if (k != 37008 && k != 37024) return -1;
    // Checked before anything is stored, so a refused call leaves both factors as they were. Bytes
    // after the first float are ignored.
    if (data == nullptr || size < sizeof(float)) return -1;
    float factor;
    std::memcpy(&factor, data, sizeof(factor));
    (k == 37008 ? mSpeedCheckFactorUp : mSpeedCheckFactorDown).store(factor, std::memory_order_relaxed);
    return 0;
}

// ---------------------------------------------------------------------------
// Getters

int AVBasePlayer::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
    case 21:
    case 22:
    case 144:
    case 175:
    case 176: {
        // The default doubles as the mark for "not recorded", so a recorded value that equals it
        // counts as missing: with default 0 and a recorded 0 the formater is asked.
        const int a = recordInt(mParameterA, key, defaultValue);
        return a != defaultValue ? a : formaterInt(key, defaultValue);
    }
    case 34:
    case 35:
    case 70:
    case 71:
    case 72:
    case 73:
    case 234: {
        const int a = recordInt(mParameterA, key, defaultValue);
        return a != defaultValue ? a : inSourceGetIntValue(0, key, defaultValue);
    }
    case 52:
    case 54:
    case 65: {
        const int b = recordInt(mParameterB, key, defaultValue);
        return b != defaultValue ? b : formaterInt(key, defaultValue);
    }
    case 53: {
        // The fallback is in source 1 here, while the other mParameterB keys above turn to the
        // formater.
        const int b = recordInt(mParameterB, key, defaultValue);
        return b != defaultValue ? b : inSourceGetIntValue(1, key, defaultValue);
    }
    // The caller's default names the stream for the queue questions.
    case 128:
        // getIntValue(128, 1) asks about stream 1; a default of -1 names no stream and gets -1
        // back.
        return getQueueIsEnough(defaultValue);
    case 129:
        return getQueueIsEmpty(defaultValue);
    case 131:
        return getQueueSize(defaultValue);
    case 142:
        return getInSampleRate(defaultValue);
    case 143:
        return getInFrameSampleNB(defaultValue);
    case 1021:
        // Nothing sets this value.
        return 0;
    case 1083:
        return static_cast<int>(mMinCache.load(std::memory_order_relaxed));
    case 1149:
        return inSourceGetIntValue(0, key, defaultValue);
    case 25152:
        return settingInt(key, defaultValue);
    default:
        return AVPlayer::getIntValue(key, defaultValue);
    }
}

int AVBasePlayer::getQueueIsEnough(int stream) const {
    // Keeps the array index inside 0..1, because stream comes straight from a caller's default
    // value.
    if (stream < 0 || stream > 1) return -1;
    // The player's own queue is looked at first; when it is empty the pad is not asked at all.
    if (mStreamQueues[stream].count() == 0) return -1;
    return isInSourceExisted(stream) ? inPad(stream)->queryIntValue(128, stream) : 0;
}

int AVBasePlayer::getQueueIsEmpty(int stream) const {
    if (stream < 0 || stream > 1) return -1;
    // The opposite test to getQueueIsEnough: a queue that holds entries gives -1, the same answer
    // as a bad stream, so the result is not a plain yes or no.
    if (mStreamQueues[stream].count() > 0) return -1;
    return isInSourceExisted(stream) ? inPad(stream)->queryIntValue(129, stream) : 0;
}

int AVBasePlayer::getQueueSize(int stream) const {
    if (stream < 0 || stream > 1) return -1;
    int size = mStreamQueues[stream].count();
    // Audio waiting in the graph counts too when the graph queues it.
    if (stream == 1 && optionInt(846, 0) == 3 && isOutSourceExisted(1, true)) {
        // With 4 entries queued here and 3 reported by the out pad the answer is 7.
        size += mAudioOutPad->queryIntValue(131, 0);
    }
    return size;
}

int AVBasePlayer::getInSampleRate(int defaultValue) const {
    // A non-zero option 25310 bypasses both the record and the formater; without an audio in
    // source the default comes back.
    if (optionInt(25310, 0) != 0) {
        return isInSourceExisted(1) ? mAudioInPad->queryIntValue(142, defaultValue) : defaultValue;
    }
    const int b = recordInt(mParameterB, 142, defaultValue);
    return b != defaultValue ? b : formaterInt(142, defaultValue);
}

int AVBasePlayer::getInFrameSampleNB(int defaultValue) const {
    // Option 25310 only decides whether the record is tried first. Both ways end at the audio in
    // pad, unlike getInSampleRate, which can fall back to the formater.
    if (optionInt(25310, 0) == 0) {
        const int b = recordInt(mParameterB, 143, defaultValue);
        if (b != defaultValue) return b;
    }
    return isInSourceExisted(1) ? mAudioInPad->queryIntValue(143, defaultValue) : defaultValue;
}

unsigned long long AVBasePlayer::getInt64Value(int key, unsigned long long defaultValue) const {
    switch (valueKey(key)) {
    case 470:
        return static_cast<unsigned long long>(mFormaterCreateTime.load(std::memory_order_relaxed));
    case 476:
        return static_cast<unsigned long long>(mDecoderCreateTime.load(std::memory_order_relaxed));
    case 477:
        return static_cast<unsigned long long>(mOutletCreateTime.load(std::memory_order_relaxed));
    case 491:
    case 492:
        return static_cast<unsigned long long>(
            getCachedBufferLenWithKey(key, static_cast<long long>(defaultValue)));
    case 615:
        // getWaitedTime only reads; it is not const because a complete
        // player may override it.
        return static_cast<unsigned long long>(const_cast<AVBasePlayer*>(this)->getWaitedTime());
    case 1178:
        return linked(mVideoInPad) ? mVideoInPad->queryInt64Value(key, defaultValue) : defaultValue;
    default:
        return AVPlayer::getInt64Value(key, defaultValue);
    }
}

long long AVBasePlayer::getCachedBufferLen(int stream, long long defaultValue) const {
    if (stream < 0 || stream > 2) return defaultValue;
    // The count is widened first, so the product is formed in 64 bits: 300 buffers of 20 give
    // 6000. The two loads are separate, so a change between them can pair a new count with an old
    // duration.
    return static_cast<long long>(mQueueEnqueued[stream].load(std::memory_order_relaxed)) *
           mBufferDuration[stream].load(std::memory_order_relaxed);
}

long long AVBasePlayer::getCachedBufferLenWithKey(int key, long long defaultValue) const {
    switch (valueKey(key)) {
    // Only streams 0 and 1 have a key here; getCachedBufferLen itself also accepts stream 2.
    case 491:
        return getCachedBufferLen(0, defaultValue);
    case 492:
        return getCachedBufferLen(1, defaultValue);
    default:
        return defaultValue;
    }
}

int AVBasePlayer::getRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>& out) const {
    switch (valueKey(key)) {
    case 179: {
        // The result is 0 even when mConfig holds nothing, so a caller has to test the object as
        // well, as configInt in AVFactory.cpp does.
        yqbkit::RefDyn<const AVConfig> config(mConfig.get());
        out.reset(std::move(config));
        return 0;
    }
    case 180: {
        yqbkit::RefDyn<AVMetrics> metrics(mMetrics.get());
        out.reset(std::move(metrics));
        return 0;
    }
    default:
        return AVPlayer::getRefDyn(key, out);
    }
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
