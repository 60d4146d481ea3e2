#pragma once

#include <atomic>
#include <cstdint>
#include <set>

#include "core/yqbkit/Lock.h"

namespace com {
namespace xq {
namespace zvm {

class AVSource;

namespace player {

// Keeps the software audio decoder from running far ahead of playback. The
// codecer records the pts of every packet it accepts and removes them as
// frames come out; before taking more input it waits while the audio
// pipeline behind it (the source's integer key 1029) already holds at least
// the decoded-queue threshold of frames.
//
// Threads: insert, remove and wait run on the decode thread; checkAndSignal
// on the thread that gives a decoded buffer back; stop and reset on the
// control side. Every removal, signal, stop and reset wakes the waiter,
// which also re-checks the depth at least every waitMs milliseconds. The
// source is asked for its depth with the monitor's lock held: it must answer
// without calling back into the monitor.
class AudioDecoderMonitor {
public:
    // source: not owned, may be null (depth -1). renderFrameThresh > 0: once
    // that many signals arrived, waits end for good (until reset). disableSignal
    // non-zero: signals are counted but wake nobody.
    AudioDecoderMonitor(AVSource* source, int decodedQueueThresh, int renderFrameThresh, int disableSignal);
    ~AudioDecoderMonitor();
    AudioDecoderMonitor(const AudioDecoderMonitor&) = delete;
    AudioDecoderMonitor& operator=(const AudioDecoderMonitor&) = delete;

    void start();
    void stop();
    // Forgets every pts and counter and wakes the waiter.
    void reset();

    void checkAndInsertPts(int64_t pts);
    // Removes every pending pts up to pts: 0. A pts below the last one
    // removed is stale: nothing is removed, the result is -1.
    int checkAndRemovePts(int64_t pts);
    // Waits while running and the pipeline depth is at or above the
    // threshold; nums > 0 replaces the threshold first. Returns at once once
    // the render-frame threshold of signals has been reached.
    void checkAndWait(int nums, int waitMs);
    // A decoded frame was handed back by the output side.
    void checkAndSignal();

    // Pending pts minus the stale removals since the last good one.
    int size();

    int decodedQueueThresh();
    int signalCount() const { return mSignalCount.load(std::memory_order_acquire); }
    bool isRunning();

private:
    bool renderThresholdReached() const;

    yqbkit::Mutex mMutex;
    yqbkit::CondVar mCond;
    std::multiset<int64_t> mPending;
    AVSource* mSource;
    int64_t mLastRemovedPts = INT64_MIN;
    int32_t mInsertCount = 0;
    int32_t mRemoveCount = 0;
    int32_t mStaleCount = 0;
    std::atomic<int32_t> mSignalCount{0};
    int32_t mDecodedQueueThresh;
    const int32_t mAudioRenderFrameThresh;
    const int32_t mDisableSignal;
    bool mRunning = false;
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
