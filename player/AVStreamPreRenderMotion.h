#pragma once

#include <climits>
#include <cstdint>

#include "core/zvm/AVStreamMotion.h"
#include "core/zvm/Strong.h"

namespace com {
namespace xq {
namespace zvm {
class AVBuffer;
namespace player {

// Prepares the first output before playback: pulls the first video frames
// and audio buffers through the data proxy, passes the first frame on at
// once, holds the rest while it waits for a quick start, drops what lies
// before a requested start, then hands everything back in order. One run per
// motion; runs on the player's thread and sleeps on the proxy's sleeper.
class AVStreamPreRenderMotion : public AVStreamMotion {
public:
    explicit AVStreamPreRenderMotion(const Strong<AVStreamMotionDataProxy>& proxy);
    AVStreamPreRenderMotion(const Strong<AVStreamMotionDataProxy>& proxy, const AVMotionConfig& config);
    ~AVStreamPreRenderMotion() override;

    int startMotion() override;
    void settingConfig(AVMotionConfig& config) override;

    // The steps of a run.
    void prepareMotion();
    void checkBufferingState();
    int streamRead(AVBuffer*& out);
    int checkDTSDropping(AVBuffer* buffer);
    void waitAudioBufferingInAdvanceIfNeeded();
    void processYUVBuffer(AVBuffer*& frame);
    int processPCMBuffer(AVBuffer*& buffer);
    int processCtlBuffer(AVBuffer*& control);
    void finishMotion();
    void resetMetrics();
    // 1 after waiting for the first encoded frames of a real-time live
    // stream (or its time-out, event 4); 0 at once with status 6 or when the
    // player stops running.
    int rtmPreparingIfNeeded();

    int videoPreparedNum() const { return mVideoPreparedNum; }

protected:
    virtual int64_t nowMs() const;
    virtual int64_t timeOfDayMs() const;

private:
    int status(int key, int slot = 0);
    int64_t status64(int key);
    bool running() { return status(1) != 0; }
    bool autoPaused() { return status(0) != 0; }
    void sleepMs(int ms);
    void handBack(AVBuffer*& buffer, int slot);

    Strong<AVStreamMotionDataProxy> mProxy;
    // Configuration.
    int32_t mEarlyVoice = 0;
    int64_t mTargetDts = 0;
    int64_t mDropRange = 0;
    int32_t mHoldMode = 0;
    int32_t mAudioInAdvance = 0;
    int32_t mDropAudioBeforeVideo = 0;
    int32_t mVideoPreparedNum = 1;
    int64_t mAudioInAdvanceThreshold = 0;
    int32_t mAutoPauseSleep = 50;
    int32_t mAutoPauseEndSleep = 50;
    int32_t mInAdvanceSleep = 10;
    // Run state.
    int mSlot = 0;
    bool mVideoDone = false;
    bool mHoldSeen = false;
    bool mBufferingStartSent = false;
    AVBuffer* mFrames[3] = {nullptr, nullptr, nullptr};
    int mFrameCount = 0;  // held
    int mFramesSeen = 0;
    AVBuffer* mAudio[3] = {nullptr, nullptr, nullptr};
    int mAudioCount = 0;  // held
    int mAudioSeen = 0;
    AVBuffer* mEndControls[3] = {nullptr, nullptr, nullptr};
    AVBuffer* mHeld14 = nullptr;
    AVBuffer* mHeld11 = nullptr;
    int64_t mFirstVideoPts = -1;
    int64_t mStartTime = 0;
    int64_t mFirstDts = INT64_MIN;
    bool mDropActive = false;
    bool mWaitAudio = false;
    bool mAudioAligned = false;
    bool mDropStarted = false;
    bool mDropReported = false;
    int64_t mFirstDroppedPts = 0;
    int64_t mDropBeganAt = 0;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
