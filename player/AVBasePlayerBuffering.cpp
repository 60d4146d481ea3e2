#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "core/utils/AVLogger.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVMessageIds.h"
#include "player/AVBasePlayer.h"
#include "player/AVPlayerHolder.h"
#include "player/LoadControlInterface.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AVBasePlayerBuffering.cpp";

#define BP_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

int streamOf(int key) { return (key >> 16) & 0xF; }

} // namespace

// ---------------------------------------------------------------------------
// Motion configurations

void AVBasePlayer::settingBufferingDetectConfig(AVMotionConfig& config) {
    config[12] = static_cast<int32_t>(mDetectConfigByte);
}

void AVBasePlayer::settingBufferingConfig(AVMotionConfig& config) {
    config[14] = static_cast<int32_t>(mBufferingConfigValue);
    config[13] = static_cast<int32_t>(mIgnoreVideoStream);
}

void AVBasePlayer::settingPreRenderConfig(AVMotionConfig& config) {
    config[11] = static_cast<int32_t>(configInt(42700, 0) == 1);
    config[7] = static_cast<int64_t>(mStartPlayBufferThreshold);
    int32_t firstFrame = 1;
    if (isFormaterExisted() && mMetrics && mMetrics->getIntValue(10000, 0) > 0) firstFrame = optionInt(612, 1);
    config[6] = firstFrame;
    config[0] = static_cast<int32_t>(optionInt(25241, 0));
    config[3] = static_cast<int32_t>(mBufferingAudioWhenPrerender);
    config[4] = static_cast<int32_t>(optionInt(942, 0) == 1);
    config[5] = static_cast<int32_t>(mCheckDropAudio);
    const int32_t wait = configInt(42073, 50);
    config[8] = wait;
    config[9] = wait;
    config[10] = static_cast<int32_t>(10);
    config[1] = static_cast<int64_t>(optionInt64(34003, -1));
    config[2] = static_cast<int64_t>(optionInt64(34002, -1));
}

int AVBasePlayer::checkPreRenderIfNeeded() {
    AVMotionConfig config;
    settingPreRenderConfig(config);
    {
        std::unique_ptr<AVStreamMotion> motion = newPreRenderMotion(config);
        if (motion) motion->startMotion();
    }
    mPreRenderEndTime = timeOfDayMs();
    if (linked(mInteractionPad)) {
        mInteractionPad->sendInt64Value(599, static_cast<unsigned long long>(mPreRenderEndTime));
    }
    BP_LOG(AV_LOG_LEVEL_INFO, "end.");
    return 0;
}

// ---------------------------------------------------------------------------
// Status questions

int AVBasePlayer::getMotionStatusInt(int key) {
    const int k = key & 0xFFFF;
    const int s = streamOf(key);
    const int sBits = s << 16;
    const bool omitted = mThreadOmitted.load(std::memory_order_acquire);
    const int st = getState();
    AV_PLAY_INFO* info = mPlayInfo.get();
    if (k > 63) return 0;
    switch (k) {
    case 0:
        return (isAutoPaused() || (omitted && mWaitingForPlay.load(std::memory_order_acquire))) ? 1 : 0;
    case 1:
        return (st == kStarted || (omitted && st == kStartedNotPlaying)) ? 1 : 0;
    case 3:
        return mParameterSeen.load(std::memory_order_acquire) ? 1 : 0;
    case 4:
        return (info != nullptr && s < 3) ? info->eof[s] : 0;
    case 5:
        return mEnterBufferingDirectly.load(std::memory_order_acquire) ? 1 : 0;
    case 6:
        return mModeWord == 3 ? 1 : 0;
    case 8:
        return optionInt(897, 1500);
    case 11:
        return (linked(mInteractionPad) && mInteractionPad->queryIntValue(188, -1) == 0) ? 1 : 0;
    case 12:
        return optionInt(25245, 0) > 0 ? 1 : 0;
    case 13:
        return optionInt(25255, 0) > 0 ? 1 : 0;
    case 14:
        return mAudioOnly.load(std::memory_order_acquire) ? 1 : 0;
    case 16:
        return optionInt(25134, -1);
    case 17:
        return formaterInt(1180, -1) == 3 ? 1 : 0;
    case 18:
        return mPlayState.load(std::memory_order_acquire) == 0 ? 1 : 0;
    case 19:
        return formaterInt(447, 0);
    case 20:
        return isInSourceExisted(s) ? 1 : 0;
    case 21:
        return isEndSourceExisted(s) ? 1 : 0;
    case 22:
        return s < 3 ? mStreamQueues[s].count() : 0;
    case 23:
        return (!isOutSourceExisted(s, false) || outPad(s)->queryIntValue(129, -1) == 0) ? 1 : 0;
    case 24:
        return (!isEndSourceExisted(s) || endPad(s)->queryIntValue(129, -1) == 0) ? 1 : 0;
    case 25:
        return linked(mInteractionPad) ? mInteractionPad->queryIntValue(360, 0) : 0;
    case 26:
        return linked(mInteractionPad) ? mInteractionPad->queryIntValue(362, 0) : 0;
    case 27:
        return formaterInt(305 + sBits, 0);
    case 28:
        return formaterInt(155 + sBits, 0);
    case 29:
        return isOutSourceExisted(s, false) ? 1 : 0;
    case 30:
        return inSourceGetIntValue(s, 1081, 0);
    case 31:
        return optionInt(25310, 0) != 0 ? inSourceGetIntValue(s, 1075, 0) : outSourceGetIntValue(s, 1075, 0);
    case 32:
        return inSourceGetIntValue(s, 276, 0);
    case 33:
        return inSourceGetIntValue(s, 155, 0);
    case 35:
    case 36:
        return isEndSourceExisted(0) ? mVideoOutPad->queryIntValue(296, 0) : 1;
    case 37:
        return inSourceGetIntValue(s, 156, 0);
    case 38:
        return inSourceGetIntValue(0, 962, 0) == 1 ? 1 : 0;
    case 39:
        return (linked(mInteractionPad) && optionInt(25015, 0) == 1) ? 1 : 0;
    case 40:
        return mDevicesSet.load(std::memory_order_acquire) ? 1 : 0;
    case 41:
        return optionInt(25014, 0) == 1 ? 1 : 0;
    case 42:
        return formaterInt(378, 0);
    case 43:
        return optionInt(939, 0) > 0 ? 1 : 0;
    case 44:
        return outSourceGetIntValue(s, 128, -1) == 0 ? 1 : 0;
    case 45:
        return inSourceGetIntValue(s, 323, 1);
    case 46:
        return inSourceGetIntValue(s, 128, -1) == 0 ? 1 : 0;
    case 47:
        return formaterInt(281 + sBits, -1) == 0 ? 1 : 0;
    case 48:
        return formaterInt(156 + sBits, 0);
    case 49:
        return inSourceGetIntValue(s, 171, 0);
    case 50:
        return formaterInt(128, -1) == 0 ? 1 : 0;
    case 51:
        return formaterInt(261 + sBits, -1) == 0 ? 1 : 0;
    case 52:
        return (mPanel && mPanel->getPtrValue(368) != 0) ? 1 : 0;
    case 53:
        return requestLoadControlResult();
    case 54:
        return settingInt(25004, 30000);
    case 55:
        return optionInt(25238, 0);
    case 58:
        return formaterInt(132, -1) == 0 ? 1 : 0;
    case 59:
        return optionInt(25167, -1);
    case 60:
        return optionInt(25192, -1);
    case 61:
        return (linked(mInteractionPad) && settingInt(25152, -1) != 0) ? 1 : 0;
    case 62:
        return info != nullptr ? info->bufferingReason.load(std::memory_order_acquire) : 0;
    case 63: {
        if (optionInt(25192, -1) != 0 || mEnterBufferingDirectly.load(std::memory_order_acquire)) return 1;
        const int64_t since = mBufferingStartTime.load(std::memory_order_acquire);
        if (since != 0) return nowMs() - since >= mBufferingStartIDLTime ? 1 : 0;
        return 0;
    }
    default:
        return 0;
    }
}

int64_t AVBasePlayer::getMotionStatusInt64(int key) {
    switch (key & 0xFFFF) {
    case 2:
        return mPreRenderStart.load(std::memory_order_acquire);
    case 7:
        return mStartTime.load(std::memory_order_acquire);
    case 9:
        return optionInt64(861, -1);
    case 10:
        return optionInt64(863, -1);
    case 15:
        return formaterInt64(485, 0xffff);
    case 34:
        return formaterInt64(488, -1);
    case 56:
        return mLastBufferingStart.load(std::memory_order_acquire);
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------
// Events

int AVBasePlayer::sendMotionEventInt(int event, int value) {
    AV_PLAY_INFO* info = mPlayInfo.get();
    const int reason = info != nullptr ? info->bufferingReason.load(std::memory_order_acquire) : 0;
    switch (event) {
    case 0:
        notifyBufferingStart(reason);
        break;
    case 1:
        notifyBufferingEnd(reason);
        break;
    case 2:
        mPreRenderStart.store(0, std::memory_order_release);
        if (!mIdleShort) idleReset();
        break;
    case 3:
        if (info != nullptr) {
            yqbkit::ScopedLock lock(mPlayerLock);
            info->bufferingReason.store(value, std::memory_order_release);
        }
        break;
    case 4:
        if (mNotifier != nullptr) mNotifier->onNotifyInfo(45, kErrFirstFrameTimeout, 0, nullptr);
        break;
    case 8:
        mAudioOnly.store(value != 0, std::memory_order_release);
        break;
    case 9:
        nonBlockSleepCheck(value >> 16, value & 0xFFFF);
        break;
    case 10:
        calcuBufferingThreshold();
        break;
    case 11:
        manuallyBufferIfNeeded(value);
        break;
    case 12:
        processBufferingTimeoutFailure();
        break;
    case 13:
        waitVideoOutlet();
        break;
    case 14:
        bufferingStepSleep(value);
        break;
    case 15:
        processBufferingStarted();
        break;
    case 16:
        processBufferingEnded();
        break;
    case 17: {
        mLiveCheckMarked = true;
        const int64_t now = nowMs();
        if (mLiveCheckOn && now - mLiveCheckClock >= mLiveCheckInterval) mLiveCheckClock = now;
        break;
    }
    default:
        break;
    }
    return 0;
}

int AVBasePlayer::sendMotionEventInt64(int event, long long value) {
    static const int kKeys[3] = {825, 826, 789};
    if (event >= 5 && event <= 7 && linked(mInteractionPad)) {
        mInteractionPad->sendInt64Value(kKeys[event - 5], static_cast<unsigned long long>(value));
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Data

int AVBasePlayer::pullMotionData(AVBuffer*& out, int stream, int flags) {
    AVBuffer* buffer = nullptr;
    streamRead(buffer, stream, flags, nullptr);
    if (buffer == nullptr) return -1;
    out = buffer;
    return 0;
}

int AVBasePlayer::writeMotionDataBack(AVBuffer*& buffer, int stream) {
    if (buffer == nullptr) return 0;
    if (buffer->bufType() == kBufferControl) {
        if (mPlayInfo) checkBuffer(*mPlayInfo, buffer, stream);
        return 0;
    }
    if (!isMedia(buffer) || (stream != 0 && stream != 1)) return 0;
    if (mStreamQueues[stream].enqueue_l(buffer) == 0) mQueueEnqueued[stream].fetch_add(1, std::memory_order_relaxed);
    if (mThreadOmitted.load(std::memory_order_acquire)) signalReadingOnce();
    return 0;
}

// ---------------------------------------------------------------------------
// Entering and leaving buffering

int AVBasePlayer::checkStartBufferingInAdvanceIfNeeded() {
    if (!mMotionControl) return 0;
    if (mInAdvanceDisabled != 1 && mInAdvanceArmed) {
        const auto duration = static_cast<uint64_t>(formaterInt64(485, 0xffff));
        if (duration < static_cast<uint64_t>(mStartPlayBufferThreshold)) {
            const int64_t now = timeOfDayMs();
            const int64_t since = now - mPrepareTime;
            BP_LOG(AV_LOG_LEVEL_INFO, "process buffer thres:%lld audio buffer:%lld delta:%lld",
                   static_cast<long long>(mStartPlayBufferThreshold), static_cast<long long>(duration),
                   static_cast<long long>(since));
            if (since < mStartPlayBufferWaitTime) {
                if (!mInAdvanceActive) {
                    mInAdvanceActive = true;
                    if (mInAdvanceStart == 0) mInAdvanceStart = now;
                }
                sleep(10, this);
                return 11;
            }
        }
    }
    if (mInAdvanceActive) {
        mInAdvanceActive = false;
        mInAdvanceEnd = timeOfDayMs();
    }
    mInAdvanceArmed = false;
    return 0;
}

int AVBasePlayer::checkBufferingNeeded(int stream) {
    if (!mMotionControl) return 0;
    manuallyBufferIfNeeded(stream);
    if (mSkip && mSkip->isActive()) return 0;
    if (!mBufferingDetectMotion || mBufferingDetectMotion->startMotion() == 0) return 0;
    prepareBuffering(mBufferingDetectMotion->getMotionInfoInt(0) != 0, mBufferingDetectMotion->getMotionInfoInt(1));
    BP_LOG(AV_LOG_LEVEL_INFO, "start auto pause");
    if (yqbkit::RefPtr<AVClock> clock = mainClock()) clock->pause();
    mBufferingStartTime.store(nowMs(), std::memory_order_release);
    return 1;
}

int AVBasePlayer::checkBufferingEnd() {
    if (!mMotionControl || !mPlayInfo || mPlayInfo->bufferingReason.load(std::memory_order_acquire) == 0) return 0;
    if (mBufferingMotion) mBufferingMotion->startMotion();
    if (mEnableSkipOnBufferingEnd == 1) {
        BP_LOG(AV_LOG_LEVEL_INFO, "[hurry_time_debug] delay send buffering end");
        mDelayedBufferingEnd = true;
    }
    return 0;
}

int AVBasePlayer::prepareBuffering(bool detected, int parameter) {
    const int audioIn = linked(mAudioInPad) ? mAudioInPad->queryIntValue(129, -2) : -2;
    const int audioOut = linked(mAudioOutPad) ? mAudioOutPad->queryIntValue(129, -2) : -2;
    BP_LOG(AV_LOG_LEVEL_INFO,
           "check is wait.mPlayState:%d,inputer state:%d,audio stream size:%d,audio mQueue size:%d,out queue size:%d",
           mPlayState.load(std::memory_order_acquire), formaterInt(1180, -1), audioIn, mStreamQueues[1].count(),
           audioOut);
    BP_LOG(AV_LOG_LEVEL_INFO, "inputer full:%d", formaterInt(128, -1));

    const int64_t now = nowMs();
    const int64_t last = mLastBufferingStart.load(std::memory_order_acquire);
    int reason;
    if (!detected) {
        BP_LOG(AV_LOG_LEVEL_INFO, "current:%ld,last time:%lld", static_cast<long>(now), static_cast<long long>(last));
        if (mFrameSkipMode == 0 && mPassEstimater) mPassEstimater->update(now, 1.0);
        // The first pass has no earlier one to be close to.
        if (last != 0 && now - last < 60000 && settingInt(611, 0) == 1 && optionInt(829, 0) < 1) {
            int seconds = formaterInt(285, 0);
            if (seconds < 1) seconds += 1;
            BP_LOG(AV_LOG_LEVEL_INFO, "seconds:%d", seconds);
            const int doubled = seconds > INT_MAX / 2 ? INT_MAX : seconds * 2;
            AVCtlPack1 endSeconds(kCtlBufferEndSeconds, 285, doubled);
            if (linked(mFormaterPad)) mFormaterPad->sendEvent(&endSeconds);
        }
        reason = 1;
    } else {
        reason = 2;
    }

    AVCtlPack0 started(kCtlBufferingStarted);
    inSourceSendEvent(0, &started);
    inSourceSendEvent(1, &started);
    mLastBufferingStart.store(now, std::memory_order_release);
    {
        yqbkit::ScopedLock lock(mPlayerLock);
        if (mPlayInfo) mPlayInfo->bufferingReason.store(reason, std::memory_order_release);
    }
    AVCtlPack0 bufferingStart(kCtlPause);
    if (mOutletSenseBuffering) {
        endSourceSendEvent(0, &bufferingStart);
        endSourceSendEvent(1, &bufferingStart);
    }
    if (mSubtitleSenseBuffering && linked(mSubtitlePad)) mSubtitlePad->sendEvent(&bufferingStart);
    if (reason == 1) notifyPreBuffering(40, parameter);
    return reason;
}

int AVBasePlayer::notifyPreBuffering(int what, int parameter) {
    if (what != kMsgBufferingPass) return 0;
    BP_LOG(AV_LOG_LEVEL_INFO, "------->send preBuffering event");
    return postMessage(kMsgBufferingPass, kAVMsgTargetAll, 47, parameter);
}

int AVBasePlayer::notifyBufferUpdateState(AV_PLAY_INFO& info, int what, int reason) {
    const bool start = what == kMsgIsBufferingStart;
    if (!start && what != kMsgIsBufferingEnd) return -1;
    // The looper (seek) and the play loop both notify. Each change of the
    // flag queues one notice; the first thread to find no delivery running
    // sends the queued notices in order, holding no lock while the holder's
    // listener runs (a listener that notifies again only queues).
    {
        yqbkit::ScopedLock lock(mNotifyLock);
        if (info.inBuffering.load(std::memory_order_acquire) == start) return 0;
        info.inBuffering.store(start, std::memory_order_release);
        mNotices.push_back({what, reason, mRebuffering.load(std::memory_order_acquire)});
        if (mNoticesDelivering) return 0;
        mNoticesDelivering = true;
    }
    for (;;) {
        BufferingNotice notice{};
        {
            yqbkit::ScopedLock lock(mNotifyLock);
            if (mNotices.empty()) {
                mNoticesDelivering = false;
                break;
            }
            notice = mNotices.front();
            mNotices.pop_front();
        }
        const bool isStart = notice.what == kMsgIsBufferingStart;
        const bool firstBufferNoNotify = configInt(49034, 0) == 3;
        BP_LOG(AV_LOG_LEVEL_INFO, "------->send buffering %s event, startPlayFirstBufferDoNotNotifySC:%d",
               isStart ? "start" : "end", firstBufferNoNotify ? 1 : 0);
        if (!(firstBufferNoNotify && mEnterBufferingDirectly.load(std::memory_order_acquire)) && mPanel) {
            auto* holder = reinterpret_cast<AVPlayerHolder*>(mPanel->getPtrValue(909));
            if (holder != nullptr) {
                holder->sendEvent(isStart ? 6 : 7, notice.reason, notice.rebuffering, nullptr, nullptr);
            }
        }
        postMessage(notice.what, kAVMsgTargetAll, isStart ? 4 : 5, notice.reason == 2 ? 1 : 0);
    }
    return 0;
}

void AVBasePlayer::notifyBufferingStart(int reason) {
    if (mPlayInfo) notifyBufferUpdateState(*mPlayInfo, kMsgIsBufferingStart, reason);
}

void AVBasePlayer::notifyBufferingEnd(int reason) {
    if (mPlayInfo) notifyBufferUpdateState(*mPlayInfo, kMsgIsBufferingEnd, reason);
}

int AVBasePlayer::processBufferingStarted() {
    mNearFull.store(false, std::memory_order_release);
    mBufferingStartTime.store(0, std::memory_order_release);
    const int reason = mPlayInfo ? mPlayInfo->bufferingReason.load(std::memory_order_acquire) : 0;
    notifyBufferingStart(reason);
    return 0;
}

int AVBasePlayer::processBufferingEnded() {
    setOptionInt(259, 0);
    if (mEnterBufferingDirectly.load(std::memory_order_acquire)) {
        setOptionInt(25139, 0);
        mEnterBufferingDirectly.store(false, std::memory_order_release);
    }
    mRebuffering.store(1, std::memory_order_release);
    if (!mPlayInfo || mPlayInfo->bufferingReason.load(std::memory_order_acquire) == 0) return 0;

    AVCtlPack0 ended(kCtlBufferingEnded);
    if (linked(mFormaterPad)) mFormaterPad->sendEvent(&ended);
    if (mPlayState.load(std::memory_order_acquire) != 1) {
        AVCtlPack0 bufferingEnd(kCtlResume);
        if (mOutletSenseBuffering) {
            endSourceSendEvent(0, &bufferingEnd);
            endSourceSendEvent(1, &bufferingEnd);
        }
        if (mSubtitleSenseBuffering && linked(mSubtitlePad)) mSubtitlePad->sendEvent(&bufferingEnd);
    }
    inSourceSendEvent(0, &ended);
    inSourceSendEvent(1, &ended);
    outSourceSendEvent(0, &ended);
    outSourceSendEvent(1, &ended);

    if (yqbkit::RefPtr<AVClock> clock = mainClock()) {
        if (settingInt(150, 0) == 1) {
            clock->start();
        } else {
            clock->resume();
        }
    }
    int taken;
    {
        yqbkit::ScopedLock lock(mPlayerLock);
        taken = mPlayInfo->bufferingReason.exchange(0, std::memory_order_acq_rel);
    }
    if (mBufferingStartTime.load(std::memory_order_acquire) == 0) {
        BP_LOG(AV_LOG_LEVEL_INFO, "[hurry_time_debug] buffering end");
        if (!mEnableSkipOnBufferingEnd) {
            notifyBufferingEnd(taken);
        } else {
            mDelayedEndReason = taken;
        }
        if (mReportEndTime && linked(mInteractionPad)) {
            mInteractionPad->sendInt64Value(928, static_cast<unsigned long long>(timeOfDayMs()));
        }
    }
    mBufferingStartTime.store(0, std::memory_order_release);
    mTimeoutLatch = false;
    if (!mIdleShort) idleReset();
    return 0;
}

int AVBasePlayer::processBufferingTimeoutFailure() {
    if (mTimeoutLatch) return 0;
    const int missing = -2;
    auto in = [&](int stream, int key) {
        return isInSourceExisted(stream) ? inPad(stream)->queryIntValue(key, -1) : missing;
    };
    av_logger_cprintf(
        AV_LOG_LEVEL_WARN, kTag, this, kFile, __func__, __LINE__,
        "buffering [pse:%d,pps:%d,ise:%d],a[ie:%d,qc[i:%d,d:%d,p:%d],sc[i:%d,d:%d,im:%d,dm%d]],"
        "v[ie:%d,qc[i:%d,d:%d,p:%d],sc[i:%d,d:%d,im:%d,dm:%d]]",
        getState(), mPlayState.load(std::memory_order_acquire), formaterInt(1180, -1), in(1, 128),
        formaterInt(65691, -1), in(1, 155), mStreamQueues[1].count(), formaterInt(65692, -1), in(1, 156),
        formaterInt(65707, -1), in(1, 171), in(0, 128), formaterInt(155, -1), in(0, 155), mStreamQueues[0].count(),
        formaterInt(156, -1), in(0, 156), formaterInt(171, -1), in(0, 171));
    mTimeoutLatch = true;
    if (mSetting != nullptr) mSetting->settingPlayerFail(kErrBufferingTimeout, 6);
    return 0;
}

int AVBasePlayer::requestLoadControlResult() {
    float speed = optionFloat(262, 1.0f);
    if (speed == 0.0f) speed = 1.0f;
    const int64_t cache = formaterInt64(367, 0xffff);
    const int rebuffering = mRebuffering.load(std::memory_order_acquire);
    int result = 0;
    auto* controller = mPanel ? reinterpret_cast<LoadControlInterface*>(mPanel->getPtrValue(368)) : nullptr;
    if (controller != nullptr) {
        const int clamped = static_cast<int>(std::max<int64_t>(INT_MIN, std::min<int64_t>(cache, INT_MAX)));
        // The host's advisor takes ints: the speed goes in thousandths.
        const int answer = controller->getCacheSeconds(clamped, rebuffering, static_cast<int>(speed * 1000.0f));
        result = static_cast<uint8_t>(answer) != 0 ? 1 : 0;
    }
    BP_LOG(AV_LOG_LEVEL_INFO, "sp: %d, cache: %lld, s: %f, rb: %d", result, static_cast<long long>(cache),
           static_cast<double>(speed), rebuffering);
    return result;
}

void AVBasePlayer::calcuBufferingThreshold() {
    if (configInt(42006, 0) > 0) return;
    if (mPlayInfo && (mPlayInfo->eof[0] || mPlayInfo->eof[1])) return;
    if (mMaxCache <= 0) {
        mMaxCache = formaterInt(174, 0);
        return;
    }
    const int c = formaterInt(155, 0);
    if (static_cast<int64_t>(mMaxCache) - c <= 10) mNearFull.store(true, std::memory_order_release);
    if (mNearFull.load(std::memory_order_acquire)) {
        const int64_t last = mLastCache;
        if (last > 0 && c > 0 && last - c >= 21) {
            if (mMinCache <= 0 || static_cast<uint32_t>(c) < static_cast<uint32_t>(mMinCache)) mMinCache = c;
            mLastCache = c;
        } else if (last == 0 || std::llabs(last - c) >= 21) {
            mLastCache = c;
        }
    }
    if (c == 0) {
        mLastCache = 0;
        mMinCache = 0;
        mNearFull.store(false, std::memory_order_release);
    }
}

void AVBasePlayer::manuallyBufferIfNeeded(int stream) {
    const yqbkit::RefPtr<AVStreamPad>& pad = inPad(stream);
    if (!linked(pad) || pad->queryIntValue(1041, 0) != 1) return;
    if (mEnableManualBufferingFirst) pad->dataflowTransform();
    while (isInSourceExisted(stream) && pad->queryIntValue(128, -1) == 0) {
        const int r = pad->dataflowTransform();
        if (r == -1 || r == 12 || r == 13) break;
    }
}

void AVBasePlayer::nonBlockSleepCheck(int stream, int code) {
    if (inSourceGetIntValue(stream, 1042, 0) == 1 && (code == 12 || code == 13) && mNonBlockSleepDuration > 0) {
        sleep(mNonBlockSleepDuration, this);
    }
}

void AVBasePlayer::waitVideoOutlet() {
    for (int i = 0; i < 15; ++i) {
        sleep(20, this);
        if (mStreamQueues[0].isWaiting() && linked(mVideoOutPad)) {
            AVCtlPack0 event(kCtlMotionEvent);
            if (mVideoOutPad->sendEvent(&event) == 0) mStreamQueues[0].notify(true);
        }
    }
}

void AVBasePlayer::bufferingStepSleep(int value) {
    const int base = configInt(42161, 50);
    const bool direct = mEnterBufferingDirectly.load(std::memory_order_acquire);
    int step;
    if (optionInt(25192, -1) == 0) {
        step = direct ? 0 : base;
    } else {
        const bool inBuffering = mPlayInfo && mPlayInfo->inBuffering.load(std::memory_order_acquire);
        step = (mEnableBufferingLowerCapacity > 0 && inBuffering && !direct) ? base : 0;
    }
    if (configInt(42160, 0) == 1) step = std::max(step, value < 10 ? 0 : std::min(base, value));
    sleep(step, this);
}

void AVBasePlayer::idleReset() {
    mIdleCounters[0] = 0;
    mIdleCounters[1] = 0;
    mIdleCount = 0;
    mIdleStart = nowMs();
    mIdleShort = false;
    mIdleValue = 300;
    mRenderCheckArmed = false;
}

// ---------------------------------------------------------------------------
// Frame skipping after a delayed buffering end

int AVBasePlayer::skipManagerCheckIfNeeded(AVBuffer*& buffer, int stream) {
    if (!mMotionControl) return 0;
    const bool media = buffer != nullptr && isMedia(buffer);
    if (mEnableSkipOnBufferingEnd == 1 && mDelayedBufferingEnd && media && !(mSkip && mSkip->isActive())) {
        const int64_t start = static_cast<int64_t>(buffer->getInt64Value(kCtlKeyTime, 0));
        const int64_t delta = nowMs() - mLastBufferingStart.load(std::memory_order_acquire);
        BP_LOG(AV_LOG_LEVEL_INFO, "[hurry_time_debug] delta_time:%lld hurryDropPtsStart:%lld, hurryDropPtsEnd:%lld",
               static_cast<long long>(delta), static_cast<long long>(start), static_cast<long long>(start + delta));
        if (!mSkip || !mSkip->Start(start, start + delta, mMinBufferMsStopDropFrame, mMaxDropFrameCostMs, delta)) {
            BP_LOG(AV_LOG_LEVEL_INFO, "[hurry_time_debug] drop frame start failed");
            mDelayedBufferingEnd = false;
            notifyBufferingEnd(mDelayedEndReason);
        }
    }
    if ((mFrameSkipMode == 1 || mDelayedBufferingEnd) && mSkip && mSkip->isActive() && media) {
        const int64_t endPosition = mDelayedBufferingEnd ? formaterInt64(526, 0) : 0;
        if (mSkip->Update(this, buffer, mEnableSkipOnBufferingEnd, mEnableCheckDropTimeCost, endPosition,
                          mSkip->formaterFlag65800(), mSkip->formaterFlag264())) {
            buffer->giveBack();
            buffer = nullptr;
            return 6;
        }
        if (mDelayedBufferingEnd) {
            if (mSkip->isActive()) {
                if (mDropEndStream == -1) mDropEndStream = stream;
                BP_LOG(AV_LOG_LEVEL_INFO, "firstDropEndStreamType:%d readStream:%d", mDropEndStream, stream);
                if (stream == mDropEndStream) {
                    BP_LOG(AV_LOG_LEVEL_INFO, "enqueue drop end stream buffer to cache");
                    mDropEndCache.enqueue_l(buffer);
                } else {
                    // Refused: the loop does not take a buffer back on 6.
                    buffer->giveBack();
                    buffer = nullptr;
                }
                return 6;
            }
            BP_LOG(AV_LOG_LEVEL_INFO, "[hurry_time_debug] end drop frame, send bufferingEndMsg");
            BP_LOG(AV_LOG_LEVEL_INFO, "flush firstDropEndStreamType:%d mFirstDropEndStreamBufferCache size:%d",
                   mDropEndStream, mDropEndCache.count());
            while (AVBuffer* cached = mDropEndCache.dequeue_l(utils::kAVListNoWait)) {
                BP_LOG(AV_LOG_LEVEL_INFO, "flush drop end cache buffer");
                if (mDropEndStream >= 0 && mDropEndStream < 3) {
                    mStreamQueues[mDropEndStream].enqueue_l(cached);
                } else {
                    cached->giveBack();
                }
            }
            mDropEndStream = -1;
            mDelayedBufferingEnd = false;
            notifyBufferingEnd(mDelayedEndReason);
        }
    }
    if (buffer != nullptr && buffer->bufType() == kBufferAudio && mFrameSkipMode != -1 && mPlayInfo) {
        const int64_t now = nowMs();
        if (timeOfDayMs() - mPrepareTime > mEstimateDelay && now - mLastSpeedCheck > 1000) {
            mPlayInfo->lastPts[1] = static_cast<int64_t>(buffer->getInt64Value(kCtlKeyTime, 0));
            updateBufferEstimate(*mPlayInfo, formaterInt64(526, 0));
        }
    }
    return 0;
}

int AVBasePlayer::updateBufferEstimate(AV_PLAY_INFO& info, long long bufferedEnd) {
    const yqbkit::RefPtr<AVClock> clock = mainClock();
    const long long t = clock ? clock->getTimestamp() : 0;
    if (t > 0 && bufferedEnd >= t && mBufferEstimater) {
        mBufferEstimater->update(nowMs(), static_cast<double>(bufferedEnd - t) / 1000.0);
    }
    if (mSpeedCheckThreshold1 >= 0) return checkSpeedBuffer(info, bufferedEnd, t);
    return 0;
}

bool AVBasePlayer::isHurryup(int& out) {
    if (optionInt(259, 0) > 0) {
        out = 0;
        return true;
    }
    return false;
}

long long AVBasePlayer::getWaitedTime() {
    if (!isEndSourceExisted(0)) return 0;
    const auto a = static_cast<long long>(mVideoOutPad->queryInt64Value(436, 0));
    if (a > 0 && optionInt64(34007, -1) > 0 && mInAdvanceStart.load(std::memory_order_relaxed) != 0) {
        const int64_t advanceEnd = mInAdvanceEnd.load(std::memory_order_relaxed);
        if (advanceEnd != 0) return advanceEnd - a;
        // Still waiting: the time elapsed since the first render.
        return std::max(0LL, static_cast<long long>(timeOfDayMs()) - a);
    }
    return 0;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
