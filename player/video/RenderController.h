#pragma once

#include <atomic>
#include <cstdint>

#include "core/yqbkit/BaseRef.h"
#include "core/yqbkit/Lock.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVConfig.h"

namespace com {
namespace xq {
namespace zvm {

class AVSource;

namespace player {

// The output stage's pacing partner. The base does nothing: maybeAdjustFPS
// answers false and updateModuleAndPlayer only stores the two sources.
//
// Ownership: counted (starts at 1, the player's reference); the sources are
// not owned.
class IRenderController : public yqbkit::BaseRef {
public:
    IRenderController(AVSource* video, AVSource* player);
    ~IRenderController() override;

    virtual void reset() {}
    // True when the frame is to be skipped; may rewrite pts.
    virtual bool maybeAdjustFPS(long long& pts, float fps);
    // stream 0 video, 1 audio.
    virtual void updateFramePts(long long pts, int serial, int stream);
    virtual void updateVideoRenderDiff() {}
    virtual void setVideoFrameRate(int num, int den);
    virtual void updateSystemTime(long long timeMs, float speed, int stream);
    virtual void maybeAbnormalClock(long long videoClock, long long audioClock, long long threshold);
    virtual void updateSpeed(float speed);
    // The player passes a null video source when it closes the output stage.
    virtual void updateModuleAndPlayer(AVSource* video, AVSource* player);

protected:
    AVSource* mVideo;
    AVSource* mPlayer;
};

// Skips frames when the display runs slower than a 30 fps source (and can
// put the pts of shown frames on a steady grid), passes the playback speed to
// the video outlet, and wakes the video outlet's wait for an early frame when
// the audio side shows the wait is no longer justified.
//
// Options, read by reset(): AVConfig 42851 (adjust pts), 42854 (abnormal-
// clock watch).
// Threads: maybeAdjustFPS, updateFramePts(video), updateVideoRenderDiff and
// setVideoFrameRate belong to the video outlet's thread; reset, the audio
// calls and updateSpeed come from the audio outlet's thread. The wait record
// and the sources are guarded by mMutex; every other shared word is atomic.
// Outlets are called without the mutex held, except the speed write.
class RenderController : public IRenderController {
public:
    // The configuration is the player's (RefDyn 179).
    RenderController(AVSource* video, AVSource* player);
    ~RenderController() override;

    void reset() override;
    bool maybeAdjustFPS(long long& pts, float fps) override;
    void updateFramePts(long long pts, int serial, int stream) override;
    void updateVideoRenderDiff() override;
    void setVideoFrameRate(int num, int den) override;
    void updateSystemTime(long long timeMs, float speed, int stream) override;
    void maybeAbnormalClock(long long videoClock, long long audioClock, long long threshold) override;
    void updateSpeed(float speed) override;
    void updateModuleAndPlayer(AVSource* video, AVSource* player) override;

private:
    yqbkit::RefPtr<AVConfig> mConfig;
    std::atomic<int64_t> mLastVideoPts{-1};
    std::atomic<int64_t> mCurVideoPts{-1};
    std::atomic<int64_t> mAudioPts{-1};
    std::atomic<int64_t> mVideoSystemTime{-1};
    std::atomic<int64_t> mAudioSystemTime{-1};
    std::atomic<float> mVideoSpeed{0.0f};
    std::atomic<int64_t> mAdjustedPts{-1};
    std::atomic<int64_t> mIntervalTotal{0};
    std::atomic<int64_t> mIntervalCount{0};
    std::atomic<int32_t> mNominalDuration{0};
    std::atomic<int32_t> mLastSerial{-1};
    std::atomic<bool> mAbnormalInterval{false};
    // The watched wait; guarded by mMutex.
    int64_t mVideoClockAtWait = -1;
    int64_t mThreshold = -1;
    bool mArmed = false;
    yqbkit::Mutex mMutex;
    std::atomic<int32_t> mAbnormalClockSwitch{0};
    std::atomic<float> mOriginFps{0.0f};
    std::atomic<float> mExpectedFps{0.0f};
    std::atomic<int32_t> mExpectedDuration{50};
    std::atomic<bool> mAdjustPts{false};
    std::atomic<bool> mRenderDiffSeen{false};
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
