/*
 * Throttles a decoding thread against the depth of the pipeline behind it, and tracks which packet
 * timestamps are still waiting for their frames. One mutex guards the pending set, the counters,
 * the running flag and the threshold, while the signal count is atomic so it can be read without
 * the lock. checkAndWait blocks only between start and stop, and the other calls wake it to judge
 * the depth again.
 */
#include "player/codec/AudioDecoderMonitor.h"

#include "core/utils/AVLogger.h"
#include "core/yqbkit/Time.h"
#include "core/zvm/AVSource.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {
constexpr const char* kTag = "didi";
constexpr const char* kFile = "AudioDecoderMonitor.cpp";
constexpr int kKeyPipelineDepth = 1029;
constexpr int kDefaultWaitMs = 20;
}  // namespace

AudioDecoderMonitor::AudioDecoderMonitor(AVSource* source, int decodedQueueThresh, int renderFrameThresh,
                                         int disableSignal)
    : mSource(source),
      mDecodedQueueThresh(decodedQueueThresh),
      mAudioRenderFrameThresh(renderFrameThresh),
      mDisableSignal(disableSignal) {
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "create audio decoder monitor");
}

AudioDecoderMonitor::~AudioDecoderMonitor() = default;

void AudioDecoderMonitor::start() {
    // Copied under the lock because checkAndWait may replace the threshold; the other two logged
    // values are const.
    int thresh;
    {
        yqbkit::ScopedLock lock(mMutex);
        mRunning = true;
        thresh = mDecodedQueueThresh;
    }
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                      "mDecodedQueueThresh:%d, mAudioRenderFrameThresh:%d, mDisableSignal:%d", thresh,
                      mAudioRenderFrameThresh, mDisableSignal);
}

void AudioDecoderMonitor::stop() {
    yqbkit::ScopedLock lock(mMutex);
    mRunning = false;
    mCond.signalAll();
}

void AudioDecoderMonitor::reset() {
    yqbkit::ScopedLock lock(mMutex);
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "reset");
    // The lowest possible value, so no pts can be stale after a reset. The running flag and a
    // threshold replaced by checkAndWait are kept, so a woken waiter may wait again.
    mLastRemovedPts = INT64_MIN;
    mInsertCount = 0;
    mRemoveCount = 0;
    mStaleCount = 0;
    mSignalCount.store(0, std::memory_order_release);
    mPending.clear();
    mCond.signalAll();
}

void AudioDecoderMonitor::checkAndInsertPts(int64_t pts) {
    yqbkit::ScopedLock lock(mMutex);
    mPending.insert(pts);
    ++mInsertCount;
}

int AudioDecoderMonitor::checkAndRemovePts(int64_t pts) {
    yqbkit::ScopedLock lock(mMutex);
    int result = 0;
    if (pts < mLastRemovedPts) {
        ++mStaleCount;
        result = -1;
    } else {
        // upper_bound takes in equal entries, duplicates included: removing 20 from {10, 20, 20,
        // 30} leaves {30}. A following 15 is stale and returns -1, whereas a second 20 is still
        // accepted.
        mPending.erase(mPending.begin(), mPending.upper_bound(pts));
        mStaleCount = 0;
        mLastRemovedPts = pts;
    }
    ++mRemoveCount;
    mCond.signalAll();
    return result;
}

bool AudioDecoderMonitor::renderThresholdReached() const {
    // A threshold of 0 or less turns this shortcut off.
    return mAudioRenderFrameThresh > 0 && mSignalCount.load(std::memory_order_acquire) >= mAudioRenderFrameThresh;
}

void AudioDecoderMonitor::checkAndWait(int nums, int waitMs) {
    if (renderThresholdReached()) return;
    const int slice = waitMs > 0 ? waitMs : kDefaultWaitMs;
    yqbkit::ScopedLock lock(mMutex);
    // The new threshold persists for later calls; nums of 0 or less keeps the current one.
    if (nums > 0 && nums != mDecodedQueueThresh) {
        mDecodedQueueThresh = nums;
        av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                          "update audio pipeline queue nums:%d", nums);
    }
    while (mRunning && !renderThresholdReached()) {
        // Without a source the depth is -1, which ends the wait for any threshold of 0 or more.
        const int depth = mSource ? mSource->getIntValue(kKeyPipelineDepth, -1) : -1;
        if (depth < mDecodedQueueThresh) break;
        // The wait is cut into slices because the depth can fall without anyone signalling.
        mCond.waitTimeout(mMutex, yqbkit::TimeDelta::fromMilliseconds(slice));
    }
}

void AudioDecoderMonitor::checkAndSignal() {
    // Counted before the disable test, so the render threshold still works with signals disabled;
    // a waiter then notices at its next slice.
    mSignalCount.fetch_add(1, std::memory_order_acq_rel);
    if (mDisableSignal != 0) return;
    yqbkit::ScopedLock lock(mMutex);
    mCond.signalAll();
}

int AudioDecoderMonitor::size() {
    yqbkit::ScopedLock lock(mMutex);
    // With three pending and one stale removal this gives 2. It drops below zero when stale
    // removals outnumber pending entries.
    return static_cast<int>(mPending.size()) - mStaleCount;
}

int AudioDecoderMonitor::decodedQueueThresh() {
    yqbkit::ScopedLock lock(mMutex);
    return mDecodedQueueThresh;
}

bool AudioDecoderMonitor::isRunning() {
    yqbkit::ScopedLock lock(mMutex);
    return mRunning;
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
