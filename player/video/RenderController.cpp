/*
 * Decides for each video frame whether to skip it when the expected rate is below a source rate
 * near 30 fps, and can end a video wait early from the audio side. updateFramePts must store the
 * current pts before maybeAdjustFPS compares the average interval per shown frame with the wanted
 * one. Separately, maybeAbnormalClock records a wait, which later audio reports to
 * updateSystemTime test. Pts adjustment and the wait watch stay off until reset has read their
 * options.
 */
#include "player/video/RenderController.h"

#include "core/utils/AVLogger.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVOutlet.h"
#include "core/zvm/AVSource.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "RenderController.cpp";

constexpr int kKeyConfig = 179;
constexpr int kConfigAdjustPts = 42851;
constexpr int kConfigAbnormalClock = 42854;
constexpr int kSpeedControlCode = 20;
constexpr int kKeySpeed = 262;

constexpr int kVideoStream = 0;
constexpr int kAudioStream = 1;

#define RC_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

} // namespace

IRenderController::IRenderController(AVSource* video, AVSource* player) : mVideo(video), mPlayer(player) {}

IRenderController::~IRenderController() = default;

bool IRenderController::maybeAdjustFPS(long long&, float) { return false; }

void IRenderController::updateFramePts(long long, int, int) {}

void IRenderController::setVideoFrameRate(int, int) {}

void IRenderController::updateSystemTime(long long, float, int) {}

void IRenderController::maybeAbnormalClock(long long, long long, long long) {}

void IRenderController::updateSpeed(float) {}

void IRenderController::updateModuleAndPlayer(AVSource* video, AVSource* player) {
    mVideo = video;
    mPlayer = player;
}

RenderController::RenderController(AVSource* video, AVSource* player) : IRenderController(video, player) {
    RC_LOG(AV_LOG_LEVEL_INFO, "render_controller create");
    if (player) {
        // The configuration is kept even when updateModuleAndPlayer changes the player. Without
        // one, reset takes both options as 0.
        yqbkit::RefDyn<AVConfig> config;
        player->getRefDyn(kKeyConfig, config);
        mConfig = config.toRefPtr();
    }
}

RenderController::~RenderController() { RC_LOG(AV_LOG_LEVEL_INFO, "render_controller deleted"); }

// Clears the pts history but keeps the source and expected rates, so maybeAdjustFPS can resume
// once updateVideoRenderDiff is called again.
void RenderController::reset() {
    bool adjustPts = false;
    {
        yqbkit::ScopedLock lock(mMutex);
        mLastVideoPts = -1;
        mAdjustedPts = -1;
        mCurVideoPts = -1;
        mAudioPts = -1;
        mIntervalTotal = 0;
        mIntervalCount = 0;
        mLastSerial = -1;
        mAbnormalInterval = false;
        mRenderDiffSeen = false;
        adjustPts = mConfig && mConfig->getIntValue(kConfigAdjustPts, 0) != 0;
        mAdjustPts = adjustPts;
        mAbnormalClockSwitch = mConfig ? mConfig->getIntValue(kConfigAbnormalClock, 0) : 0;
    }
    RC_LOG(AV_LOG_LEVEL_INFO, "reset info, isAdjustPts:%d", adjustPts ? 1 : 0);
}

void RenderController::updateFramePts(long long pts, int serial, int stream) {
    if (stream == kAudioStream) {
        mAudioPts = pts;
        return;
    }
    if (stream != kVideoStream) return;
    mCurVideoPts = pts;
    const int32_t last = mLastSerial;
    // -1 means no serial seen yet, so the first frame is no seek. After a serial change the pts
    // jump must not enter the average, so it starts afresh.
    if (last != -1 && last != serial) {
        RC_LOG(AV_LOG_LEVEL_INFO, "happened to seek behavior");
        mLastVideoPts = -1;
        mAdjustedPts = -1;
        mIntervalTotal = 0;
        mIntervalCount = 0;
    }
    mLastSerial = serial;
}

void RenderController::updateVideoRenderDiff() { mRenderDiffSeen = true; }

void RenderController::setVideoFrameRate(int num, int den) {
    if (num <= 0 || den <= 0) return;
    const float fps = static_cast<float>(num) / static_cast<float>(den);
    // Rates outside this band are not stored, and while mOriginFps is 0 no frame is skipped. For
    // 30000/1001 the duration is 1001 * 1000 / 30000, truncated to 33 ms.
    if (fps >= 29.5f && fps <= 30.5f) {
        mNominalDuration = static_cast<int32_t>(static_cast<int64_t>(den) * 1000 / num);
        mOriginFps = fps;
    }
    RC_LOG(AV_LOG_LEVEL_INFO, "originFps: %1.2f", static_cast<double>(fps));
}

bool RenderController::maybeAdjustFPS(long long& pts, float fps) {
    if (fps > 0.0f && fps != mExpectedFps.load()) {
        // The old average was gathered for the old rate. This also clears mRenderDiffSeen, so
        // skipping waits for the next updateVideoRenderDiff.
        reset();
        mExpectedFps = fps;
        mExpectedDuration = static_cast<int32_t>(1000.0f / fps);
        RC_LOG(AV_LOG_LEVEL_INFO, "change expectedFps:%f, duration:%d", static_cast<double>(fps),
               mExpectedDuration.load());
    }

    const float origin = mOriginFps;
    const float expected = mExpectedFps;
    if (!(origin > 0.0f && expected > 0.0f && origin > expected && mRenderDiffSeen)) return false;

    bool skip = false;
    if (mLastVideoPts == -1) {
        ++mIntervalCount;
    } else {
        const int64_t dur = mCurVideoPts - mLastVideoPts;
        mAbnormalInterval = dur <= 0;
        if (dur <= 0) {
            RC_LOG(AV_LOG_LEVEL_WARN, "[warning] dur:%lld is abnormal", static_cast<long long>(dur));
        } else {
            mIntervalTotal += dur;
        }

        const int64_t count = mIntervalCount;
        // The interval a shown frame should cover: from 30 fps down to 20 it is 33 * 30 / 20 =
        // 49.5 ms. With pts 0, 33, 66, 99, 132 the averages from the second frame on are 33
        // (skip), 66 (show), 49.5 (show) and 44 (skip). A skipped frame adds its interval but not
        // to the count, which raises the next average.
        const float target = static_cast<float>(mNominalDuration.load()) * origin / expected;
        if (count > 0 && static_cast<double>(target) >
                             static_cast<double>(mIntervalTotal.load()) / static_cast<double>(count)) {
            skip = true;
            if (mAdjustPts) {
                mAdjustedPts = mLastVideoPts.load();
                pts = mLastVideoPts;
            }
        } else {
            if (mAdjustPts && mAdjustedPts != -1) {
                // A gap longer than one expected frame ends the grid, and the frame keeps its own
                // pts.
                if (dur > mExpectedDuration) {
                    mAdjustedPts = -1;
                } else {
                    // With 50 ms steps, a skip at pts 33 sets the grid to 0, then the frames at 66
                    // and 99 get 50 and 100.
                    mAdjustedPts += mExpectedDuration;
                    pts = mAdjustedPts;
                }
            }
            ++mIntervalCount;
        }
    }

    // A pts that did not advance is not taken as the reference, so the next interval is measured
    // from the last good one.
    if (!mAbnormalInterval) mLastVideoPts = mCurVideoPts.load();
    return skip;
}

void RenderController::maybeAbnormalClock(long long videoClock, long long audioClock, long long threshold) {
    if (mAbnormalClockSwitch == 0) return;
    {
        yqbkit::ScopedLock lock(mMutex);
        mVideoClockAtWait = videoClock;
        mThreshold = threshold;
        mArmed = true;
    }
    RC_LOG(AV_LOG_LEVEL_INFO, "videoclock:%lld, audioclock:%lld", videoClock, audioClock);
}

void RenderController::updateSystemTime(long long timeMs, float speed, int stream) {
    if (mAbnormalClockSwitch == 0) return;
    if (stream == kVideoStream) {
        mVideoSystemTime = timeMs;
        mVideoSpeed = speed;
        return;
    }
    if (stream != kAudioStream) return;

    mAudioSystemTime = timeMs;
    AVSource* wake = nullptr;
    bool counted = false;
    long long diff = 0;
    {
        yqbkit::ScopedLock lock(mMutex);
        if (!mArmed) return;
        const int64_t videoTime = mVideoSystemTime;
        const float videoSpeed = mVideoSpeed;
        // The wait stays armed here, so a later audio report tries again. The speed must be above
        // 0 for the division below.
        if (videoTime < 1 || videoSpeed <= 0.0f) {
            RC_LOG(AV_LOG_LEVEL_INFO, "mCurSystemTimeMs[VideoStream]:%lld, mPlaybackSpeed[VideoStream]:%1.2f",
                   static_cast<long long>(videoTime), static_cast<double>(videoSpeed));
            return;
        }
        const float elapsed = static_cast<float>(mAudioSystemTime - videoTime);
        // Moves the recorded video clock forward by the time since the last video report. With
        // clock 5000, 100 ms elapsed, speed 2 and audio pts 5100, it expects 5200 and diff is 100
        // / 2 = 50: a threshold of 60 wakes the outlet, one of 50 does not.
        const auto expected =
            static_cast<int64_t>(elapsed * videoSpeed + static_cast<float>(mVideoClockAtWait));
        diff = static_cast<long long>(static_cast<float>(expected - mAudioPts) / videoSpeed);
        if (diff >= mThreshold) return;
        mArmed = false;
        // A reference keeps the outlet alive until it is woken outside the
        // mutex. An outlet no holder counts (count 0) is never deleted here.
        wake = mVideo;
        // Taken under the mutex, so updateModuleAndPlayer cannot swap the source between the read
        // and the new reference.
        if (wake) counted = wake->incRef() > 1;
    }
    RC_LOG(AV_LOG_LEVEL_INFO, "diff:%lld, wake up video outlet thread", diff);
    if (auto* outlet = dynamic_cast<AVOutlet*>(wake)) outlet->wakeup2();
    if (wake) wake->decRef(counted);
}

void RenderController::updateSpeed(float speed) {
    RC_LOG(AV_LOG_LEVEL_INFO, "updateSpeed: %1.2f", static_cast<double>(speed));
    // Held through the write, so updateModuleAndPlayer cannot replace the source while the outlet
    // is still being written to.
    yqbkit::ScopedLock lock(mMutex);
    if (auto* outlet = dynamic_cast<AVOutlet*>(mVideo)) {
        AVFloat1Pack pack(kSpeedControlCode, kKeySpeed, speed);
        outlet->write(&pack);
    }
}

void RenderController::updateModuleAndPlayer(AVSource* video, AVSource* player) {
    yqbkit::ScopedLock lock(mMutex);
    mVideo = video;
    mPlayer = player;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
