/*
 * startMotion runs one loop that reads slot 0 until enough video frames are seen, then slot 1 for
 * audio, and passes each surviving buffer to the handler for its kind. The handlers share their
 * run state through members, so resetMetrics runs before prepareMotion and again after
 * finishMotion has handed on what is held. A buffer has one owner at a time: it is stored, passed
 * on through handBack or returned to its pool. Player state is read again through the proxy on
 * each pass, so changes during a run take effect.
 */
#include "player/AVStreamPreRenderMotion.h"

#include "core/utils/AVLogger.h"
#include "core/utils/AVTime.h"
#include "core/zvm/AVBuffer.h"
#include "player/AVStreamMotions.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AVStreamPreRenderMotion.cpp";

#define PR_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

// kDropped and kKept share the value 11, so a result has meaning only together with the method
// that returned it.
constexpr int kDropped = 11;
constexpr int kKept = 11;
constexpr int kStop = 15;
constexpr int kKeyPts = 67;
constexpr int kKeyDts = 68;
constexpr int kKeyKind = 98;

// Passes INT64_MIN, the value that mFirstDts and mTargetDts use for not set. The round trip
// through unsigned leaves negative timestamps unchanged.
int64_t int64Key(const AVBuffer* b, int key) {
    return static_cast<int64_t>(b->getInt64Value(key, static_cast<unsigned long long>(INT64_MIN)));
}

} // namespace

AVStreamPreRenderMotion::AVStreamPreRenderMotion(const Strong<AVStreamMotionDataProxy>& proxy) : mProxy(proxy) {}

AVStreamPreRenderMotion::AVStreamPreRenderMotion(const Strong<AVStreamMotionDataProxy>& proxy,
                                                 const AVMotionConfig& config)
    : mProxy(proxy) {
    AVMotionConfig copy(config);
    settingConfig(copy);
}

AVStreamPreRenderMotion::~AVStreamPreRenderMotion() {
    // A run always ends in finishMotion; anything still held goes to its pool.
    resetMetrics();
    mProxy.drop();
}

int64_t AVStreamPreRenderMotion::nowMs() const { return utils::AVTime::getSystemTime(); }
int64_t AVStreamPreRenderMotion::timeOfDayMs() const { return utils::AVTime::getCurrentTimeOfDay(); }

void AVStreamPreRenderMotion::settingConfig(AVMotionConfig& config) {
    motionConfigInt(config, 0, mEarlyVoice);
    motionConfigInt64(config, 1, mTargetDts);
    motionConfigInt64(config, 2, mDropRange);
    motionConfigInt(config, 3, mHoldMode);
    motionConfigInt(config, 4, mAudioInAdvance);
    motionConfigInt(config, 5, mDropAudioBeforeVideo);
    motionConfigInt(config, 6, mVideoPreparedNum);
    // The first frame is passed on but counts as seen, so 3 holds at most two frames. Values below
    // 1 need no lower limit, because video is then complete after one frame.
    if (mVideoPreparedNum > 3) mVideoPreparedNum = 3;
    motionConfigInt64(config, 7, mAudioInAdvanceThreshold);
    motionConfigInt(config, 8, mAutoPauseSleep);
    motionConfigInt(config, 9, mAutoPauseEndSleep);
    motionConfigInt(config, 10, mInAdvanceSleep);
    PR_LOG(AV_LOG_LEVEL_INFO, "videoPreparedNum: %d, earlyVoice:%d", mVideoPreparedNum, mEarlyVoice);
}

int AVStreamPreRenderMotion::status(int key, int slot) {
    // The slot goes into the upper 16 bits: key 4 for slot 1 is 4 | 65536 = 65540. Without a proxy
    // the answer is 0, so running() is false and the loops that test it end.
    return mProxy ? mProxy->getMotionStatusInt(key | (slot << 16)) : 0;
}

int64_t AVStreamPreRenderMotion::status64(int key) { return mProxy ? mProxy->getMotionStatusInt64(key) : 0; }

void AVStreamPreRenderMotion::sleepMs(int ms) {
    if (mProxy && ms > 0) mProxy->sleep(ms, nullptr);
}

// Leaves the caller's pointer null on every path, so a later resetMetrics cannot return the same
// buffer to its pool twice.
void AVStreamPreRenderMotion::handBack(AVBuffer*& buffer, int slot) {
    if (buffer == nullptr) return;
    // Refused by the pipeline: the buffer is still ours and goes to its pool.
    if (!mProxy || mProxy->writeMotionDataBack(buffer, slot) != 0) {
        if (buffer != nullptr) buffer->giveBack();
    }
    buffer = nullptr;
}

// Returns buffers still held to their pools without going through the pipeline, then restores the
// start values of a run. The configuration stays as set.
void AVStreamPreRenderMotion::resetMetrics() {
    for (AVBuffer*& b : mFrames) {
        if (b) b->giveBack();
        b = nullptr;
    }
    for (AVBuffer*& b : mAudio) {
        if (b) b->giveBack();
        b = nullptr;
    }
    for (AVBuffer*& b : mEndControls) {
        if (b) b->giveBack();
        b = nullptr;
    }
    if (mHeld14) mHeld14->giveBack();
    if (mHeld11) mHeld11->giveBack();
    mHeld14 = mHeld11 = nullptr;
    mSlot = 0;
    mVideoDone = false;
    mHoldSeen = false;
    mBufferingStartSent = false;
    mFrameCount = mFramesSeen = 0;
    mAudioCount = mAudioSeen = 0;
    mFirstVideoPts = -1;
    mStartTime = 0;
    mFirstDts = INT64_MIN;
    mDropActive = false;
    mWaitAudio = mAudioInAdvanceThreshold > 0;
    mAudioAligned = mDropStarted = mDropReported = false;
    mFirstDroppedPts = 0;
    mDropBeganAt = 0;
}

int AVStreamPreRenderMotion::startMotion() {
    if (!mProxy) return 0;
    if (status(4, 1) != 0 || (status(5) != 0 && !autoPaused())) return 0;
    resetMetrics();
    prepareMotion();
    while (running()) {
        // These tests use the slot of the previous pass, as mSlot changes just below. An end
        // control in slot 0 before video is complete therefore ends the run without reading slot
        // 1. The third held audio buffer ends it too, which keeps mAudio within its three places.
        if (status(4, mSlot) != 0 || mEndControls[mSlot] != nullptr || mAudioCount > 2) break;
        mSlot = mVideoDone ? 1 : 0;
        checkBufferingState();
        AVBuffer* buffer = nullptr;
        if (streamRead(buffer) != 0 || buffer == nullptr) break;
        // A dropped buffer is already back in its pool and must not be touched from here on.
        if (checkDTSDropping(buffer) == kDropped) continue;
        const int kind = buffer->bufType();
        if (kind == kBufferVideo || kind == kBufferAudio) {
            waitAudioBufferingInAdvanceIfNeeded();
            mWaitAudio = false;
        }
        if (kind == kBufferControl) {
            if (processCtlBuffer(buffer) == kStop) break;
        } else if (kind == kBufferAudio) {
            processPCMBuffer(buffer);
        } else if (kind == kBufferVideo) {
            processYUVBuffer(buffer);
        } else {
            handBack(buffer, mSlot);
        }
    }
    if (mBufferingStartSent) mProxy->sendMotionEventInt(1, 0);
    const bool held = autoPaused();
    while (running() && autoPaused() && mHoldMode != 0) sleepMs(mAutoPauseEndSleep);
    if (held) PR_LOG(AV_LOG_LEVEL_INFO, "wait autopause end");
    // Control 14 goes out before 11, and both reach slot 1 ahead of the audio that finishMotion
    // hands over.
    handBack(mHeld14, 1);
    handBack(mHeld11, 1);
    finishMotion();
    return 0;
}

void AVStreamPreRenderMotion::prepareMotion() {
    if (status(4) != 0 || status(14) != 0) {
        mSlot = 1;
        mVideoDone = true;
        mProxy->sendMotionEventInt(8, 0);
    }
    mStartTime = nowMs();
    if (running() && status(5) != 0) {
        PR_LOG(AV_LOG_LEVEL_INFO, "auto pause & buffering directly");
        mProxy->sendMotionEventInt(3, 1);
        mProxy->sendMotionEventInt(0, 0);
    }
}

void AVStreamPreRenderMotion::checkBufferingState() {
    int64_t elapsed;
    // In hold mode the time counts from a reference the player reports, and nothing is sent until
    // that is positive.
    if (mHoldMode != 0) {
        const int64_t reference = status64(2);
        if (reference <= 0) return;
        elapsed = nowMs() - reference;
    } else {
        elapsed = nowMs() - mStartTime;
    }
    if (mBufferingStartSent || elapsed < 1501) return;
    if ((status(12) != 0 && status(11) != 0) || status(13) != 0) {
        PR_LOG(AV_LOG_LEVEL_INFO,
               "ignore buffering: file play or user set ignore directly buffering(e.g preload size >= filesize)");
        return;
    }
    mBufferingStartSent = true;
    PR_LOG(AV_LOG_LEVEL_INFO, "send prepared buffer start message");
    mProxy->sendMotionEventInt(0, 0);
}

// A null out makes startMotion end its loop. Without an auto pause there are up to ten pulls.
// During one there is no such limit, and a pause that ends without a buffer ends the run as well.
int AVStreamPreRenderMotion::streamRead(AVBuffer*& out) {
    out = nullptr;
    int result = 0;
    if (!autoPaused()) {
        for (int i = 0; i < 10; ++i) {
            result = mProxy->pullMotionData(out, mSlot, 40);
            mProxy->sendMotionEventInt(9, (mSlot << 16) | result);
            if (result == 0 && out != nullptr) return 0;
            out = nullptr;
            if (!running()) break;
        }
        return result;
    }
    while (running() && autoPaused()) {
        // Pulling goes on during the pause while video is incomplete, hold mode is on, or early
        // voice has not yet met control 14. Otherwise the loop just sleeps.
        if (!mVideoDone || mHoldMode != 0 || (mEarlyVoice != 0 && !mHoldSeen)) {
            result = mProxy->pullMotionData(out, mSlot, 40);
            mProxy->sendMotionEventInt(9, (mSlot << 16) | result);
            if (result == 0 && out != nullptr) return 0;
            out = nullptr;
        } else {
            sleepMs(mAutoPauseSleep);
        }
    }
    return result;
}

// The first dts decides for the whole run whether the target is near enough to drop up to it. With
// target 5000 and range 2000, a first dts of 3500 is 1500 short, so 4999 is dropped and 5000 kept.
// A first dts of 2500 is 2500 short, so nothing is dropped.
int AVStreamPreRenderMotion::checkDTSDropping(AVBuffer* buffer) {
    const int kind = buffer->bufType();
    if ((kind != kBufferVideo && kind != kBufferAudio) || mTargetDts == INT64_MIN) return 0;
    const int64_t dts = int64Key(buffer, kKeyDts);
    if (mFirstDts == INT64_MIN) {
        mFirstDts = dts;
        // target - dts within [0, range], computed without overflow.
        const bool ahead = mTargetDts >= dts;
        mDropActive = ahead && static_cast<uint64_t>(mTargetDts) - static_cast<uint64_t>(dts) <=
                                   static_cast<uint64_t>(mDropRange < 0 ? 0 : mDropRange) &&
                      mDropRange >= 0;
    }
    // As unsigned, a dts of INT64_MIN is 2^63 and lies above a non-negative target, so such a
    // buffer is kept.
    if (mDropActive && static_cast<uint64_t>(dts) < static_cast<uint64_t>(mTargetDts)) {
        PR_LOG(AV_LOG_LEVEL_INFO, "drop %s frame, dts: %lld, target dts: %lld", kind == kBufferVideo ? "video" : "audio",
               static_cast<long long>(dts), static_cast<long long>(mTargetDts));
        buffer->giveBack();
        return kDropped;
    }
    return 0;
}

void AVStreamPreRenderMotion::waitAudioBufferingInAdvanceIfNeeded() {
    // Gives up once 1000 ms have passed since mStartTime, so a slow stream does not hold back the
    // start.
    while (mWaitAudio && mAudioInAdvance != 0) {
        const int64_t buffered = status64(15);
        if (buffered >= mAudioInAdvanceThreshold) break;
        PR_LOG(AV_LOG_LEVEL_INFO, "playPrepared buffer thres:%lld audio buffer:%lld delta:%lld",
               static_cast<long long>(mAudioInAdvanceThreshold), static_cast<long long>(buffered),
               static_cast<long long>(mAudioInAdvanceThreshold - buffered));
        if (nowMs() - mStartTime > 999) {
            mWaitAudio = false;
            break;
        }
        sleepMs(mInAdvanceSleep);
    }
}

void AVStreamPreRenderMotion::processYUVBuffer(AVBuffer*& frame) {
    if (mFirstVideoPts == -1) {
        mFirstVideoPts = int64Key(frame, kKeyPts);
        handBack(frame, mSlot);
    } else if (mFrameCount < 3) {
        mFrames[mFrameCount++] = frame;
        frame = nullptr;
    } else {
        handBack(frame, mSlot);
    }
    ++mFramesSeen;
    // At least the first frame completes video (a count of 0 would never).
    if (mFramesSeen >= mVideoPreparedNum) mVideoDone = true;
    const bool held = autoPaused();
    bool waited = false;
    while (running() && autoPaused() && mEarlyVoice == 0 && mHoldMode == 0) {
        sleepMs(mAutoPauseEndSleep);
        waited = true;
    }
    // Time spent in the pause must not count towards the limit in checkBufferingState.
    if (held && waited) mStartTime = nowMs();
}

int AVStreamPreRenderMotion::processPCMBuffer(AVBuffer*& buffer) {
    const int64_t pts = int64Key(buffer, kKeyPts);
    // Decided on the first audio buffer only. With video at 5000, audio from 3500 is 1500 behind
    // and may be dropped; audio from 2000 is 3000 behind, so none is dropped.
    if (mAudioSeen == 0 && status(3) != 0) {
        if (mFirstVideoPts - pts < 2001) {
            mAudioAligned = true;
        } else {
            PR_LOG(AV_LOG_LEVEL_INFO, "overrun the thres. videoStartPts=%lld, pts=%lld",
                   static_cast<long long>(mFirstVideoPts), static_cast<long long>(pts));
        }
    }
    ++mAudioSeen;
    if (mDropAudioBeforeVideo != 0 && mAudioAligned) {
        if (pts < mFirstVideoPts) {
            if (!mDropStarted) {
                mDropStarted = true;
                mFirstDroppedPts = pts;
                mDropBeganAt = timeOfDayMs();
            }
            buffer->giveBack();
            buffer = nullptr;
            PR_LOG(AV_LOG_LEVEL_INFO, "drop audio videoStartPts=%lld, pts=%lld", static_cast<long long>(mFirstVideoPts),
                   static_cast<long long>(pts));
            return kDropped;
        }
        if (mDropStarted && !mDropReported) {
            mDropReported = true;
            // A first dropped pts of 4600 and a first kept pts of 5010 give 410 for event 5; event
            // 6 carries the time the dropping took.
            mProxy->sendMotionEventInt64(5, pts - mFirstDroppedPts);
            mProxy->sendMotionEventInt64(6, timeOfDayMs() - mDropBeganAt);
        }
    }
    if (mAudioCount < 3) {
        mAudio[mAudioCount++] = buffer;
        buffer = nullptr;
    } else {
        handBack(buffer, 1);
    }
    return 0;
}

int AVStreamPreRenderMotion::processCtlBuffer(AVBuffer*& control) {
    const int kind = control->getIntValue(kKeyKind, -1);
    // Kept so that finishMotion can deliver it after the held data. A second one in the same slot
    // replaces the first.
    if (kind == 0) {
        if (mEndControls[mSlot] != nullptr) mEndControls[mSlot]->giveBack();
        mEndControls[mSlot] = control;
        control = nullptr;
        return kKept;
    }
    if (mSlot == 1) {
        const bool paused = autoPaused();
        if (kind == 14 && mEarlyVoice != 0) {
            mHoldSeen = true;
            handBack(control, mSlot);
            return 0;
        }
        if (kind == 14 && mHoldMode != 0 && paused) {
            if (mHeld14) mHeld14->giveBack();
            mHeld14 = control;
            control = nullptr;
            return kKept;
        }
        // Once 14 is held, 11 is held too, even if the pause is over by then, so it cannot
        // overtake 14.
        if (kind == 11 && mHoldMode != 0 && (paused || mHeld14 != nullptr)) {
            if (mHeld11) mHeld11->giveBack();
            mHeld11 = control;
            control = nullptr;
            return kKept;
        }
    }
    handBack(control, mSlot);
    // With audio already held, a control that is passed on ends the reading loop; before that,
    // reading continues.
    return mAudioCount > 0 ? kStop : 0;
}

// End controls go last so that the held data of a slot comes before its end.
void AVStreamPreRenderMotion::finishMotion() {
    if (mProxy) mProxy->sendMotionEventInt(2, 0);
    // Held frames exist only when more than one frame is prepared.
    if (mVideoPreparedNum > 1) {
        for (int i = 0; i < mFrameCount; ++i) handBack(mFrames[i], 0);
    }
    for (int i = 0; i < mAudioCount; ++i) handBack(mAudio[i], 1);
    for (int s = 0; s < 3; ++s) handBack(mEndControls[s], s);
    resetMetrics();
}

int AVStreamPreRenderMotion::rtmPreparingIfNeeded() {
    if (status(6) != 0) return 0;
    int64_t start = status64(7);
    if (start <= 0) start = timeOfDayMs();
    const int limit = status(8);
    for (;;) {
        // A stop never waits for the frames.
        if (!running()) return 0;
        const int64_t waited = timeOfDayMs() - start;
        // A limit of 0 or less means no time-out. This test precedes the one for frames, so frames
        // that are first noticed after the limit still lead to event 4.
        if (limit > 0 && waited > limit) {
            PR_LOG(AV_LOG_LEVEL_WARN, "RTM_TRACE_FirstFrame wait first frame timeout, wait %lld ms, th:%d",
                   static_cast<long long>(waited), limit);
            mProxy->sendMotionEventInt(4, 0);
            return 1;
        }
        if (status64(9) > 0 && status64(10) > 0) {
            PR_LOG(AV_LOG_LEVEL_WARN, "RTM_TRACE_FirstFrame wait first encoded frame success, wait %lld ms",
                   static_cast<long long>(waited));
            return 1;
        }
        sleepMs(10);
    }
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
