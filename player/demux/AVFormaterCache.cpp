// The reader stage: per-slot cache sizing, buffering thresholds and the
// buffering-end watermark.

#include <algorithm>
#include <cmath>

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVPlayerLink.h"
#include "core/zvm/LoadControlInterface.h"
#include "player/demux/AVFormater.h"
#include "player/demux/AVFormaterPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

using namespace formater;

namespace {

constexpr const char* kLogFile = "AVFormaterCache.cpp";
constexpr auto kRelaxed = std::memory_order_relaxed;
// As a mode this makes getStreamBufferLen leave out the demuxer's own figure. It can also come
// back as the length of a stream that cannot be measured, unless config 42174 turns that answer
// into 0.
constexpr uint64_t kLenQueueOnly = 0xffff;

bool validSlot(int slot) { return slot >= 0 && slot < AVFormater::kSlots; }

// The stream's frame rate as (numerator, denominator); {0, 0} when unknown.
AVIntPair frameRateOf(const StreamParameter* parameter) {
    // A missing parameter leaves {0, 0}, which callers must test before they divide.
    AVIntPair rate{0, 0};
    if (parameter) parameter->getValue(39, &rate, sizeof(rate));
    return rate;
}

} // namespace

// Works from frames per second to thresholds in seconds, and from those to packets. The packet
// count is returned because changeVideoStreamCache sizes the queue with it; an invalid slot gives
// 0.
int AVFormater::updateStreamCache(int slot) {
    if (!validSlot(slot)) return 0;
    AVFmtParameter& p = mParameter;
    FMT_LOGI("mMaxCacheSeconds:%d", p.mMaxCacheSeconds[slot].load(kRelaxed));
    const Strong<StreamParameter> parameter = stream(slot);

    const AVIntPair rate = frameRateOf(parameter.get());
    double perSecond = 25.0;
    // The division is in integers, so 60000/1001 gives 59 and passes, while 90000/1 is rejected
    // and leaves the default of 25, or the audio estimate for media type 1.
    if (rate.num != 0 && rate.den != 0 && rate.num / rate.den <= 60) {
        perSecond = static_cast<double>(rate.num) / static_cast<double>(rate.den);
    } else if (mediaTypeOf(slot) == 1) {
        // Assumes 1024 samples in a packet until changeAudioStreamCache learns the real number. A
        // missing value gives 0 here and is lifted by the floor below.
        perSecond = static_cast<double>(parameter ? parameter->getIntValue(65, 0) : 0) / 1024.0;
    }
    // The floor also keeps the division by perSecond below from dividing by zero.
    perSecond = std::max(perSecond, 5.0);

    const int minimum = optInt(213, 1);
    p.mMinBuffers[slot].store(minimum, kRelaxed);
    p.mSecondOfFrames[slot].store(static_cast<int32_t>(perSecond), kRelaxed);
    // Whole seconds covered by the minimum buffers. The next steps keep o < full < maximum: a
    // minimum of 60 at 25 per second gives o = 2, so full becomes at least 3 and the maximum at
    // least 4.
    const int o = static_cast<int>(minimum / perSecond);
    if (p.mFullCacheSeconds[slot].load(kRelaxed) <= o) p.mFullCacheSeconds[slot].store(o + 1, kRelaxed);
    const int full = p.mFullCacheSeconds[slot].load(kRelaxed);
    if (p.mMaxCacheSeconds[slot].load(kRelaxed) <= full) p.mMaxCacheSeconds[slot].store(full + 1, kRelaxed);

    const int64_t d = parameter ? static_cast<int64_t>(parameter->getInt64Value(51, 0)) : 0;
    // Streams of 1000 to 2999 ms count as 3000 ms from here on; d keeps the real value for the
    // later tests for an unknown duration.
    int64_t u = d >= 1000 && d < 3000 ? 3000 : d;
    // A stream too short to reach the usual threshold counts as full at two packets. With o = 0, a
    // duration of 500 gives 0 <= 0 and takes this branch.
    if (d != 0 && u / 1000 <= 2 * o) {
        p.mFullBuffers[slot].store(2, kRelaxed);
    } else {
        p.mFullBuffers[slot].store(static_cast<int32_t>(full * perSecond), kRelaxed);
    }
    // An unknown duration, or one under a second, is replaced by the option's seconds when that is
    // 3 or more, and by 2 seconds otherwise.
    if (u <= 999) {
        const int seconds = optInt(529, 0);
        u = 1000 * static_cast<int64_t>(seconds >= 3 ? seconds : 2);
    }

    int wanted = 0;
    // The trait is asked first and the load control only when there is no trait. The load control
    // numbers its tracks from 1, hence slot + 1 there.
    if (mCacheSecondsTrait) {
        wanted = static_cast<AVCacheSecondsTrait*>(mCacheSecondsTrait.get())->getCacheSeconds(slot);
    } else if (auto* control = reinterpret_cast<LoadControlInterface*>(panelPtr(368))) {
        wanted = control->getCacheSeconds(slot + 1, 0, 0);
    }
    if (wanted > 0) {
        FMT_LOGI("track: %d cache secs: %d", slot, wanted);
        p.mMaxCacheSeconds[slot].store(wanted, kRelaxed);
    }
    // There is no use in caching more than the stream holds: with u = 12500 and a maximum of 30
    // the maximum becomes 12, which at 25 per second is 300 packets.
    if (u != 0 && u < static_cast<int64_t>(p.mMaxCacheSeconds[slot].load(kRelaxed)) * 1000) {
        p.mMaxCacheSeconds[slot].store(static_cast<int32_t>(u / 1000), kRelaxed);
    }
    // Rounded: 44100 / 1024 packets a second for 30 s are 1292 packets.
    const int packets = static_cast<int>(std::lround(perSecond * p.mMaxCacheSeconds[slot].load(kRelaxed)));
    // Replaces the minimum stored above; the option's value has by now served only to derive o and
    // the thresholds built on it.
    p.mMinBuffers[slot].store(1, kRelaxed);
    p.mMaxBuffers[slot].store(packets, kRelaxed);
    // Must follow the packet calculation. With an unknown duration and an option value of 10, a
    // maximum of 30 is first cut to 10, giving 250 packets at 25 per second, and only then are the
    // published seconds lowered to 2.
    if (d == 0 && u > 2000) p.mMaxCacheSeconds[slot].store(2, kRelaxed);

    const long holder = playerHolder();
    if (const AVPlayerLink* link = AVPlayerLink::get()) {
        // Reported last, so that the player receives the seconds after every adjustment above.
        if (holder) link->holderSetMaxCacheDurationSecs(holder, slot, p.mMaxCacheSeconds[slot].load(kRelaxed));
    }
    FMT_LOGI("stream:%d duration:%d,pkt:%d,mac seconds:%d,mMaxCacheSeconds:%d", slot, static_cast<int>(d), packets,
             p.mMaxCacheSeconds[slot].load(kRelaxed), mMaxCacheSeconds.load(kRelaxed));
    return packets;
}

// Resizes the video queue when the stream's frame rate no longer matches the one the cache was
// sized for. It returns 0 whether or not anything changed.
int AVFormater::changeVideoStreamCache(AVBuffer* frameInfo) {
    const AVIntPair rate = frameRateOf(stream(0).get());
    // Both sides are whole numbers, since updateStreamCache stores the rate truncated: 30000/1001
    // gives 29 and matches a stored 29, so nothing is resized.
    if (rate.den <= 0 || rate.num <= 0 || rate.num / rate.den == mParameter.mSecondOfFrames[0].load(kRelaxed)) {
        return 0;
    }
    const int packets = updateStreamCache(0);
    mStreamQueues[0].setMaximum(packets);
    mStreamQueues[0].allocCaches(packets);
    // The demuxer hears of the change after the queue has been given its new size.
    if (Light<AVSource> current = demuxer()) current->write(frameInfo);
    FMT_LOGI("update video mSecondOfFrames %d, mFullBuffers:%d, mMaxBuffers:%d",
             mParameter.mSecondOfFrames[0].load(kRelaxed), mParameter.mFullBuffers[0].load(kRelaxed),
             mParameter.mMaxBuffers[0].load(kRelaxed));
    return 0;
}

// Recalculates the audio thresholds from the real samples per frame. Missing or non-positive frame
// information gives -1 and changes nothing, which also protects the division below.
int AVFormater::changeAudioStreamCache(AVBuffer* frameInfo) {
    const int samplesPerFrame = frameInfo ? frameInfo->getIntValue(53, 0) : 0;
    FMT_LOGI("IsFrameInfoCtl :%d", samplesPerFrame);
    if (samplesPerFrame < 1) return -1;
    const Strong<StreamParameter> audio = stream(1);
    const double perSecond =
        static_cast<double>(audio ? audio->getIntValue(65, 0) : 0) / static_cast<double>(samplesPerFrame);
    AVFmtParameter& p = mParameter;
    p.mSecondOfFrames[1].store(static_cast<int32_t>(perSecond), kRelaxed);
    p.mFullBuffers[1].store(static_cast<int32_t>(p.mFullCacheSeconds[1].load(kRelaxed) * perSecond), kRelaxed);
    // Truncated, unlike the rounding in updateStreamCache: 44100 / 2048 is about 21.53 per second,
    // so 30 seconds give 645 packets.
    const int packets = static_cast<int>(p.mMaxCacheSeconds[1].load(kRelaxed) * perSecond);
    if (Light<AVSource> current = demuxer()) {
        // When the demuxer already reports this packet count, neither it nor the queue is touched.
        if (packets != current->getIntValue(156, 0)) {
            current->write(frameInfo);
            // The queue takes the new maximum only if that lies at least two packets above both
            // the minimum and the full threshold.
            if (p.mMinBuffers[1].load(kRelaxed) + 1 < packets && p.mFullBuffers[1].load(kRelaxed) + 1 < packets) {
                mStreamQueues[1].setMaximum(packets);
                mStreamQueues[1].allocCaches(packets);
            }
        }
    }
    return 0;
}

// The unit of end depends on option 829: seconds when it is off, milliseconds when it is on. A
// target that does not fit is logged and the old one stays; the result is 0 in both cases.
int AVFormater::changeBufferEndSeconds(int end) {
    int cap = mMaxCacheSeconds.load(kRelaxed);
    for (int slot = 0; slot < kSlots; ++slot) {
        const int seconds = mParameter.mMaxCacheSeconds[slot].load(kRelaxed);
        // Keeps two seconds below the smaller stream cache. Starting from 30, streams of 20 and 15
        // seconds give 18 and then 13.
        if (hasStream(slot) && seconds < cap) cap = seconds - 2;
    }
    const int duration = mParameter.mDuration.load(kRelaxed);
    // A negative play position counts as the start, and -1 stands for an unknown duration.
    const int64_t remaining = duration > 0 ? duration - std::max<int64_t>(getPlayTimestamp(), 0) : -1;
    if (optInt(829, 0) <= 0) {
        // The seconds branch drops the cap found in the loop and uses the option instead. With
        // 2500 ms left the cap becomes 2, so an end of 2 is accepted and an end of 3 refused.
        cap = optInt(286, 4);
        if (duration > 0 && remaining < static_cast<int64_t>(cap) * 1000) cap = static_cast<int>(remaining / 1000);
        if (end > 0 && cap >= end) {
            mBufferingEndSeconds.store(end, kRelaxed);
            FMT_LOGI("set buffer end:%d", end);
            return 0;
        }
    } else {
        cap *= 1000;
        if (duration > 0 && remaining < cap) cap = static_cast<int>(remaining);
        // The target must leave 2000 ms below the cap: a cap of 18000 accepts up to 16000.
        if (end >= 1000 && cap - 2000 >= end) {
            int next = end;
            const int ceiling = mMaxBufferingEndMilliSeconds.load(kRelaxed);
            // The ceiling is applied after the fit test, so it lowers an accepted target but does
            // not rescue one that is too large. A ceiling of 0 or less means none.
            if (ceiling > 0 && ceiling < next) next = ceiling;
            FMT_LOGI("mBufferingEndMilliSeconds set buffer end:%d", next);
            mBufferingEndMilliSeconds.store(next, kRelaxed);
            return 0;
        }
    }
    FMT_LOGW("buffer end sconds is to large.max:%d or min:%d", cap, end);
    return 0;
}

// Raises the buffering-end target by half whenever the streams already hold at least that much, so
// the next buffering phase waits for more. While buffering is in progress the target stays fixed.
void AVFormater::updateBufferingEndWatermark(bool force) {
    yqbkit::ScopedLock lock(mBufferingMutex);
    if (mEnterBuffering) return;
    const int64_t now = systemTime();
    if (now - mLastWatermarkTime <= mWatermarkIntervalMs && !force) return;
    // Set before the length is tested, so a pass that changes nothing also restarts the interval.
    mLastWatermarkTime = now;
    const uint64_t buffered = getMinBufferDuration(kLenQueueOnly);
    int end = mBufferingEndMilliSeconds.load(kRelaxed);
    // A negative end is taken as 0, because the unsigned cast would turn it into a huge length.
    if (buffered >= static_cast<uint64_t>(std::max(end, 0))) {
        if (end <= 1000) {
            end = 1000;
            mBufferingEndMilliSeconds.store(end, kRelaxed);
        }
        // An end of 4000 asks for 6000, and one of 500 is first stored as 1000 and then asks for
        // 1500. changeBufferEndSeconds may refuse, which leaves the stored value.
        changeBufferEndSeconds(end + end / 2);
    }
}

void AVFormater::updateBuffering(bool enter) {
    if (optInt(829, 0) <= 0) return;
    bool left = false;
    {
        yqbkit::ScopedLock lock(mBufferingMutex);
        FMT_LOGI("enterbuffering : %d", enter ? 1 : 0);
        mEnterBuffering = enter;
        left = !mEnterBuffering;
    }
    // Called outside the block above because updateBufferingEndWatermark takes mBufferingMutex
    // itself. The flag must already be cleared, or that method would return at once.
    if (left && mUserCacheMilliSeconds.load(kRelaxed) == 0) updateBufferingEndWatermark(true);
}

// Returns 0 when enough is buffered and -1 when not. The slot sits in bits 16 to 19 of arg, so
// 0x10000 asks about slot 1; without such a stream the caller's default comes back.
int AVFormater::isBufferEnd(int arg, int defaultValue) {
    const int slot = (arg >> 16) & 0xf;
    if (!validSlot(slot) || !stream(slot)) return defaultValue;
    const char* name = slot == 1 ? "audio" : "video";
    const int count = mStreamQueues[slot].count();
    const int full = testStackIsFull();
    const int64_t perSecond = mParameter.mSecondOfFrames[slot].load(kRelaxed);
    int64_t need = 0;
    if (optInt(829, 0) <= 0) {
        need = perSecond * mBufferingEndSeconds.load(kRelaxed);
    } else {
        const int end = optInt(937, 0) >= 1 && optInt(25139, 0) >= 1
                            ? mDirectlyBufferingEndTimeMilliSeconds.load(kRelaxed)
                            : mBufferingEndMilliSeconds.load(kRelaxed);
        // Converts milliseconds to packets: an end of 1500 at 25 per second needs 37.
        need = end * perSecond / 1000;
        // Enough cached time settles the question even when the packet count is still short.
        if (mParameter.mCachedDuration[slot].load(kRelaxed) >= end) {
            FMT_LOGI("%s,count:%d,fill,need:%d", name, count, static_cast<int>(need));
            return 0;
        }
    }
    bool idle = false;
    {
        // afterProcessing sets mIdleWaiting under this mutex while the reader sleeps after the end
        // of input.
        yqbkit::ScopedLock lock(mIdleMutex);
        idle = mIdleWaiting;
    }
    // A short queue counts as filled when waiting would not help: the reader has ended or idles,
    // or the demuxer reports a full stream, for which testStackIsFull returns 0.
    if (count < need && getState() != kEnded && !idle && full != 0) {
        FMT_LOGI("%s,count:%d,not fill,need:%d", name, count, static_cast<int>(need));
        return -1;
    }
    FMT_LOGI("%s,count:%d,fill,need:%d", name, count, static_cast<int>(need));
    return 0;
}

// The fallback for an unusable slot or stream is the mode argument itself, so callers pass the
// value they want back in that case; only kLenQueueOnly can be turned into 0.
uint64_t AVFormater::getStreamBufferLen(int slot, uint64_t mode) {
    const uint64_t fallback = mode == kLenQueueOnly && configInt(42174, 0) != 0 ? 0 : mode;
    if (!validSlot(slot)) return fallback;
    const Strong<StreamParameter> parameter = stream(slot);
    if (!parameter) return fallback;
    uint64_t extra = 0;
    if (mode != kLenQueueOnly && optInt(374, 0) != 0) {
        // The slot goes into the upper half of the key, as in testStackIsFull: slot 1 asks for
        // 65536 + 372.
        if (Light<AVSource> current = demuxer()) extra = current->getInt64Value(slot * 65536 + 372, 0);
    }
    AVIntPair timeBase{0, 0};
    if (parameter->getValue(41, &timeBase, sizeof(timeBase)) == 0 && timeBase.num > 0 && timeBase.den > 0) {
        return extra + static_cast<uint64_t>(std::max<int64_t>(mParameter.mCachedDuration[slot].load(kRelaxed), 0));
    }
    const AVIntPair rate = frameRateOf(parameter.get());
    if (rate.num != 0 && rate.den != 0) {
        return extra + static_cast<uint64_t>(static_cast<int64_t>(mStreamQueues[slot].count()) * rate.den / rate.num);
    }
    return fallback;
}

uint64_t AVFormater::getMinBufferDuration(uint64_t mode) {
    uint64_t result = 0;
    bool any = false;
    const bool radio = mRadioMode.load(kRelaxed) != 0;
    for (int slot = 0; slot < kSlots; ++slot) {
        // Video does not count in radio mode, where its queue would otherwise hold the minimum
        // down. If no slot qualifies the result stays 0.
        if (!hasStream(slot) || (slot == 0 && radio)) continue;
        const uint64_t length = getStreamBufferLen(slot, mode);
        if (!any || result == 0) {
            result = length;
        } else {
            result = std::min(result, length);
        }
        any = true;
    }
    return result;
}

int64_t AVFormater::getStreamBufferMilliSeconds(int slot, int64_t defaultValue) {
    if (!validSlot(slot)) return defaultValue;
    const AVIntPair rate = frameRateOf(stream(slot).get());
    if (rate.num == 0 || rate.den == 0) return defaultValue;
    // Multiplies before dividing to keep the fraction of the rate: 30 packets at 30000/1001 give
    // 1001 ms.
    return static_cast<int64_t>(mStreamQueues[slot].count()) * rate.den * 1000 / rate.num;
}

// The limit is in packets, with the slot packed into arg as for isBufferEnd.
int AVFormater::getMaxCacheBuffer(int arg) {
    const int slot = (arg >> 16) & 0xf;
    return validSlot(slot) ? mParameter.mMaxBuffers[slot].load(kRelaxed) : 0;
}

// Note the sense of the result: 0 means that at least one stream is full, -1 that none is or that
// there is no demuxer.
int AVFormater::testStackIsFull() {
    Light<AVSource> current = demuxer();
    if (!current) return -1;
    for (int slot = 0; slot < kSlots; ++slot) {
        if (!hasStream(slot) || !stream(slot)) continue;
        if (current->getIntValue(156 | (slot << 16), -1) == 0) {
            FMT_LOGI("one stream is fulled, idx: %d", slot);
            return 0;
        }
    }
    return -1;
}

// Passes the counters of the given parameter set to the player, and does nothing without a holder
// or link.
void AVFormater::cacheStatistic(AVFmtParameter& param, int) {
    const long holder = playerHolder();
    const AVPlayerLink* link = AVPlayerLink::get();
    if (!holder || !link) return;
    for (int slot = 0; slot < kSlots; ++slot) {
        if (!stream(slot)) continue;
        link->holderSetCurCache(holder, slot, param.mCachedDuration[slot].load(kRelaxed),
                                param.mCachedBytes[slot].load(kRelaxed), param.mLastPos[slot].load(kRelaxed));
    }
}

void AVFormater::resetCacheDuration(AVFmtParameter& param) {
    FMT_LOGI("clear cache duration");
    for (int slot = 0; slot < kSlots; ++slot) {
        param.mCachedDuration[slot].store(0, kRelaxed);
        param.mCachedBytes[slot].store(0, kRelaxed);
        param.mLastPos[slot].store(0, kRelaxed);
    }
    // Publishes the zeros at once, so that the player does not go on showing the old counters.
    cacheStatistic(param, -1);
}

// A known overall duration wins; otherwise the longest enabled stream decides, and 0 means that
// none is known.
int64_t AVFormater::getDurationTime() {
    const int duration = mParameter.mDuration.load(kRelaxed);
    if (duration != 0) return duration;
    int64_t longest = 0;
    for (int slot = 0; slot < kSlots; ++slot) {
        const Strong<StreamParameter> parameter = hasStream(slot) ? stream(slot) : Strong<StreamParameter>();
        if (!parameter) continue;
        longest = std::max(longest, static_cast<int64_t>(parameter->getInt64Value(51, 0)));
    }
    return longest;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
