/*
 * Chooses the bitrate for a live stream from buffer level, download speed and stalls. Callers
 * supply data through the update methods, switchAlgorithm runs one decision method on it, and
 * getLiveABRResult reports the stored outcome. updateMediaInfo clears the open time and the buffer
 * counts, so updateParameters and updateBufferInfo have to follow it. Within a decision the usual
 * order is nowCheck, updateStateInfo, bandwidth estimate, choice and decisionTail, since each step
 * reads what earlier ones stored. There is one shared instance; its public entries take mMutex,
 * and the helpers rely on it being held.
 */
#include "player/AVSwitcher.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/utils/AVLogger.h"
#include "core/utils/AVTime.h"
#include "player/AVSwitcherPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

using switcher::kSettleTimeMs;
using switcher::ll;

// A bandwidth product as an int bitrate. Bandwidths beyond INT_MAX bit/s
// saturate instead of wrapping to a negative value.
int saturateToInt(double v) {
    // The negated comparison also catches NaN. Converting a double outside the int range is
    // undefined in C++, so both ends are cut off first: 3e9 becomes 2147483647.
    if (!(v > static_cast<double>(INT_MIN))) return INT_MIN;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(v);
}

template <typename T>
void trimFront(std::vector<T>& v, size_t max) {
    if (v.size() > max) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() - max));
}

} // namespace

AVSwitcher& AVSwitcher::getInstance() {
    static AVSwitcher instance;
    return instance;
}

AVSwitcher::AVSwitcher() {
    applyConstructionDefaults();
    initParameters();
}

AVSwitcher::~AVSwitcher() = default;

// Sets what initParameters leaves alone, such as the clock, the three buffer thresholds, the
// bandwidth samples and the error history. These survive resetInstanceState and updateMediaInfo,
// so new media starts with the bandwidth already measured.
void AVSwitcher::applyConstructionDefaults() {
    mClock = nullptr;
    mProbeBandwidth = 0;
    mPredictedBandwidth = 0;
    // -1 means no prediction yet; 0 is the prediction for an empty sample list.
    mLastPrediction = -1;
    mHurryBuffer = 2.5f;
    mLowBuffer = 4.5f;
    mHighBuffer = 6.5f;
    mSwitchMode = 1;
    mUrgentCheck = 0;
    mSwitchDirection = kDirectionNone;
    mPredictedError = 0;
    mMaxError = 0;
    mUrgentBufferThreshold = 2.5;
    mBandwidthSamples.clear();
    mErrorHistory.clear();
    mLastResultTime = -1;
    mResultTime = -1;
    mPlayerInfo = PlayerInfo{};
}

void AVSwitcher::initParameters() {
    SWITCHER_LOG("[SelectorLog] Initial parameters!");
    mLastCheckTime = 0;
    mNowCheckTime = 0;
    mDownloadSpeed = 0;
    mAudioRate = 0;
    mVideoRate = 0;
    mAudioBufferCount = 0;
    mVideoBufferCount = 0;
    mLastAudioBufferCount = 0;
    mLastVideoBufferCount = 0;
    mOpenedTime = 0;
    mMaxCacheTime = 0;
    mMediaInfoTime = 0;
    mPlaySpeed = 1.0f;
    mBufferSafeForPid = 0.75f;
    mCurrentBitrate = 0;
    mLastDecision = 0;
    mBigJumpThreshold = 1000000;
    mBitrateHistoryWindow = 10;
    mBandwidthWindow = 12;
    mErrorWindow = 5;
    mHoldCount = 10;
    mBufferingState = 0;
    // -1 is neither state, so a stream first seen in buffering state 1 does not count as a stall;
    // that needs a change from 0 to 1.
    mLastBufferingState = -1;
    mFirstMediaInfo = 1;
    mStallCount = 0;
    mTotalStallCount = 0;
    mStallThreshold = 2;
    mSwitchNumberThreshold = 0;
    mSwitchCount = 0;
    mSwitchDownThreshold = 0;
    mStartupFlag = true;
    mBufferLength = 0;
    mBufferSlope = 0;
    mBufferStd = -1.0f;
    mHurryParams = 16;
    mLowParams = 20;
    mHighParams = 30;
    mStdWindow = 10;
    mSafeBandwidthRatio = 0.9;
    mDegradeUpper = 0.7;
    mDegradeLower = 0.5;
    mBandwidthMargin = 1.2;
    mRebufferPenalty = 8.6;
    mTargetBuffer = 2.5;
    mKp = 0.5;
    mKi = 0.4;
    mKd = 0.1;
    mBandwidthDown = 0.75;
    mLevelCount = 0;
    mSegmentDuration = 4;
    mLevels.clear();
    mBitrateHistory.clear();
    mBufferHistory.clear();
    mHighBufferCounts = 0;
    mNegativeSlopeCounts = 0;
    mPICounter = 0;
    mCounterThreshold = 4;
    mPenaltyFactor = 1;
    mPenalizedCounter = 0;
    mDowngradeCounter = 0;
    mStallFlag = 0;
    mInstantSlope = 0.0f;
    mLastResult = -1;
    mDegradeFlag = 0;
    mLastDirection = kDirectionNone;
    mLastMethod = -1;
    mUnchangedDegrade = false;
    mUpgradeTimeThreshold = 0;
    mRecordMaxBandwidth = 0;
    mFirstFrameTime = 0;
}

// ---- public entries -------------------------------------------------------

void AVSwitcher::resetInstanceState() {
    std::lock_guard<std::mutex> lock(mMutex);
    resetInstanceStateLocked();
}

// The caller must hold mMutex. updateMediaInfo comes here with the lock taken, and a std::mutex
// must not be locked twice by one thread.
void AVSwitcher::resetInstanceStateLocked() {
    SWITCHER_LOG_AS("resetInstanceState", "[SelectorLog] Prepare to the clear of the instance state");
    initParameters();
}

void AVSwitcher::resetForTesting() {
    std::lock_guard<std::mutex> lock(mMutex);
    applyConstructionDefaults();
    initParameters();
}

// The clock is called while mMutex is held, so it must not call back into the public methods. An
// empty one selects the system time of day.
void AVSwitcher::setClock(Clock clock) {
    std::lock_guard<std::mutex> lock(mMutex);
    mClock = std::move(clock);
}

void AVSwitcher::updatePlayerInfo(PlayerInfo info) {
    std::lock_guard<std::mutex> lock(mMutex);
    mPlayerInfo = info;
}

void AVSwitcher::updateMediaInfo(const MediaInfo& info) {
    std::lock_guard<std::mutex> lock(mMutex);
    SWITCHER_LOG("[SelectorLog] Update media info");
    resetInstanceStateLocked();
    // Whole seconds, rounded down: 2500 becomes 2. The default of 4 below 1000 keeps the duration
    // from becoming zero.
    mSegmentDuration = info.segmentDurationMs < 1000 ? 4 : info.segmentDurationMs / 1000;
    mLevels = info.bitrates;
    // mLevels must stay ascending: the index searches stop at the first level that fails, and
    // front() and back() are used as lowest and highest.
    std::sort(mLevels.begin(), mLevels.end());
    mLevelCount = static_cast<int>(mLevels.size());
    for (int i = 0; i < mLevelCount; ++i) {
        SWITCHER_LOG("[SelectorLog] Support bitrate: %d level: %d of %d", mLevels[i], i, mLevelCount);
    }
    if (mFirstMediaInfo != 0) {
        mMediaInfoTime = getCurrentTimeMsec();
        mFirstMediaInfo = 0;
    }
}

void AVSwitcher::updateBufferInfo(BufferInfo info) {
    std::lock_guard<std::mutex> lock(mMutex);
    mAudioBufferCount = info.audioBuffer;
    mVideoBufferCount = info.videoBuffer;
    // A rate outside 1 to 99 keeps the previous one. The rates must be set before the conversions
    // further down, which multiply by them.
    if (info.audioRate >= 1 && info.audioRate <= 99) mAudioRate = info.audioRate;
    if (info.videoRate >= 1 && info.videoRate <= 99) mVideoRate = info.videoRate;
    mDownloadSpeed = static_cast<int64_t>(static_cast<double>(info.downloadSpeed) * 8.0);
    mProbeBandwidth = info.probeBandwidth;
    // A speed that is not a number is replaced like one that is too small.
    mPlaySpeed = info.playSpeed >= 0.001f ? info.playSpeed : 1.0f;
    if (info.bufferingState >= 0) mBufferingState = info.bufferingState;
    // With a positive reference time the buffer value is a duration in ms and becomes a count: 25
    // per second and 2000 ms give 50. updateStateInfo later divides by the rate to get seconds.
    if (info.audioReferenceTime > 0) mAudioBufferCount = mAudioRate * info.audioBuffer / 1000;
    if (info.videoReferenceTime > 0) mVideoBufferCount = mVideoRate * info.videoBuffer / 1000;
}

void AVSwitcher::updateParameters(SwitchParameter param) {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpenedTime = param.openTime;
    mMaxCacheTime = param.maxCacheTime;
    mUpgradeTimeThreshold = param.upgradeTimeThreshold;
    // Measured from the arrival of the media info, so both moments must be known. A positive span
    // stays until the next reset; a negative one is cut to 0.
    if (mFirstFrameTime <= 0 && mMediaInfoTime > 0 && param.firstFrameTime > 0) {
        mFirstFrameTime = std::max<int64_t>(param.firstFrameTime - mMediaInfoTime, 0);
    }
    const float maxCache = static_cast<float>(mMaxCacheTime);
    mHurryParams = param.hurryBuffer * maxCache;
    mLowParams = param.lowBuffer * maxCache;
    mHighParams = param.highBuffer * maxCache;

    // A value within 1e-6 of zero counts as not given, so zero cannot be configured for these
    // factors.
    auto pick = [](float value, float fallback) {
        return std::fabs(static_cast<double>(value)) > 1e-6 ? value : fallback;
    };
    mRebufferPenalty = pick(param.rebufferPenalty, 8.6f);
    mBufferSafeForPid = pick(param.pidSafeFraction, 0.75f);
    mTargetBuffer = pick(param.pidTargetBuffer, 2.5f);
    mKp = pick(param.kp, 0.5f);
    mKi = pick(param.ki, 0.4f);
    mKd = pick(param.kd, 0.1f);
    mBandwidthDown = pick(param.bandwidthDown, 0.75f);

    if (param.counterThreshold > 0) mCounterThreshold = param.counterThreshold;
    if (param.penalizedCounter > 0) mPenalizedCounter = param.penalizedCounter;
    if (param.switchNumberThreshold > 0) mSwitchNumberThreshold = param.switchNumberThreshold;
    if (param.switchDownThreshold > 0) mSwitchDownThreshold = param.switchDownThreshold;

    // Accepted only as a set in rising order, since the decision methods test against the hurry
    // limit first and the high limit next. Anything else keeps the previous three.
    if (param.hurryBuffer > 0 && param.hurryBuffer < param.lowBuffer && param.lowBuffer < param.highBuffer) {
        mHurryBuffer = param.hurryBuffer;
        mLowBuffer = param.lowBuffer;
        mHighBuffer = param.highBuffer;
    }
    mBigJumpThreshold = param.bigJumpThreshold >= 1001 ? param.bigJumpThreshold : 1000000;
    mBandwidthWindow = 12;
    mStdWindow = 10;
    mSafeBandwidthRatio = 0.9;
    mUrgentBufferThreshold = param.urgentBufferThresholdMs > 0 ? param.urgentBufferThresholdMs / 1000.0 : 2.5;

    nowCheck();
    SWITCHER_LOG("[SelectorLog] now_check_time:%lld open_time:%lld hurry_params:%.2lf low_params:%lf "
                 "high_params:%.2lf max_cache_time:%lld rebuffer_penalty_for_mpc:%.2lf target_buffer_for_pid:%.2lf "
                 "buffer_safe_for_pid:%.2lf kp_for_pid:%.2lf ki_for_pid:%.2lf kd_for_pid:%.2lf "
                 "bandwidth_down_parameter: %.2lf counter_threshold_for_pid:%d upgrade_time_threshold:%lld "
                 "penalized_counter:%d",
                 ll(mNowCheckTime), ll(mOpenedTime), mHurryParams, mLowParams, mHighParams, ll(mMaxCacheTime),
                 mRebufferPenalty, mTargetBuffer, static_cast<double>(mBufferSafeForPid), mKp, mKi, mKd,
                 mBandwidthDown, mCounterThreshold, ll(mUpgradeTimeThreshold), mPenalizedCounter);
}

// Stores the urgent flag and switch mode before the decision, because the decision methods and
// getLiveABRResult read them from members. The outcome is returned and also kept for
// getLiveABRResult.
AVSwitcher::SwitchResult AVSwitcher::switchAlgorithm(int current, int method, int switchMode, int urgentCheck,
                                                     int degrade, int upgrade) {
    std::lock_guard<std::mutex> lock(mMutex);
    mUrgentCheck = urgentCheck;
    SwitchResult result;
    result.bitrate = 0;
    result.reserved = 0;
    result.direction = 0;
    result.method = method;

    nowCheck();
    mSwitchMode = switchMode;
    SWITCHER_LOG("[SelectorLog] mOpenedTime: %lld, mNowCheckTime:%lld, mMethod: %d, mBuffer: %.2lf/%lld "
                 "mDownloadSpeed:%lld \n",
                 ll(mOpenedTime), ll(mNowCheckTime), method, mBufferLength, ll(mMaxCacheTime), ll(mDownloadSpeed));

    int decision;
    switch (method) {
    case 0:
        decision = switchAlgorithmBandwidthAndBufferBased4Live(current);
        break;
    case 1:
        decision = switchAlgorithmBandwidthAndBufferBased4LiveV2(current);
        break;
    case 2:
        decision = switchAlgorithmDefinitionDegradationBased4Live(current, degrade);
        break;
    case 3:
        decision = switchAlgorithmControlTheoryBased(current);
        break;
    case 4:
        decision = switchAlgorithmPID(current);
        break;
    case 5:
        decision = switchAlgorithmDefinitionUpgradeBased4Live(current, upgrade);
        break;
    case 6:
        decision = switchAlgorithmBandwidthStallBased(current);
        break;
    default:
        decision = switchAlgorithmFastStartup(current);
        // -1 means that fast startup made no choice, for example because its time window is over.
        if (decision == -1) decision = switchAlgorithmBandwidthAndBufferBased4LiveV2(current);
        break;
    }
    result.bitrate = decision;

    // Comes after the decision because it reads mBufferLength, which the decision methods refresh.
    const int direction = calculateSwitchPriority(current, decision, urgentCheck);
    mSwitchDirection = direction;
    result.direction = direction;

    mLastResult = decision;
    mLastMethod = method;
    mUnchangedDegrade = method == 2 && decision == current;
    mDegradeFlag = degrade == 1 ? 1 : 0;
    mLastDirection = direction;
    return result;
}

AVSwitcher::LiveABRResult AVSwitcher::getLiveABRResult(int current, int /*ignored*/, int64_t timeMs) {
    std::lock_guard<std::mutex> lock(mMutex);
    LiveABRResult result;
    result.bitrate = mLastResult;
    result.switchNow = mDegradeFlag;
    result.direction = mLastDirection;
    result.method = mLastMethod;
    result.unchangedDegrade = mUnchangedDegrade;
    mResultTime = timeMs;

    if (mUrgentCheck == 1) {
        const int64_t elapsed = timeMs - mLastResultTime;
        const int64_t remaining = static_cast<int64_t>(mSegmentDuration) * 1000 - elapsed;
        const bool pendingDown =
            elapsed > 0 && remaining > 0 && current != -1 && mLastResult != -1 && mLastResult < current;
        // Compares the bits left at the current bitrate with a whole segment at the lower one.
        // With 4 s segments, current 2000000, chosen 800000 and 1000 ms elapsed, 6000000 exceeds
        // 3200000, so switching now pays off if the buffer is also under the urgent threshold.
        // After 2500 ms just 3000000 are left, and switchNow keeps the stored degrade flag.
        if (!pendingDown) {
            result.switchNow = 0;
        } else if (mUrgentBufferThreshold > mBufferLength &&
                   static_cast<float>(static_cast<int64_t>(current) * remaining / 1000) >
                       static_cast<float>(static_cast<int64_t>(mSegmentDuration) * mLastResult)) {
            result.switchNow = 1;
        }
    }
    mLastResultTime = timeMs;
    return result;
}

// Replaces the stored decision for the next getLiveABRResult. Direction and method stay as the
// last switchAlgorithm left them.
void AVSwitcher::updateABRResult(int bitrate) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLastResult = bitrate;
    mDegradeFlag = 0;
}

int64_t AVSwitcher::getCurrentPridictBandwidth() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPredictedBandwidth;
}

double AVSwitcher::getInputBufferLen() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBufferLength;
}

int AVSwitcher::getBufferingState() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBufferingState;
}

// ---- building blocks -------------------------------------------------------

int64_t AVSwitcher::getCurrentTimeMsec() const {
    return mClock ? mClock() : utils::AVTime::getCurrentTimeOfDay();
}

void AVSwitcher::nowCheck() {
    mNowCheckTime = getCurrentTimeMsec() - mOpenedTime;
}

void AVSwitcher::pushBufferHistory() {
    mBufferHistory.push_back(mBufferLength);
    if (static_cast<double>(mBufferHistory.size()) > mStdWindow) mBufferHistory.erase(mBufferHistory.begin());
}

void AVSwitcher::pushBitrateHistory(int current) {
    mBitrateHistory.push_back(current);
    trimFront(mBitrateHistory, static_cast<size_t>(std::max(2 * mBitrateHistoryWindow, 0)));
}

void AVSwitcher::pushBandwidthSample(bool raiseRecord) {
    if (mDownloadSpeed < 40001) return;
    // Dividing by the play speed gives bandwidth per second of media: 4000000 at double speed
    // counts as 2000000. updateBufferInfo keeps the speed at 0.001 or more, so there is no
    // division by zero. The record below takes the undivided speed.
    mBandwidthSamples.push_back(static_cast<int64_t>(static_cast<float>(mDownloadSpeed) / mPlaySpeed));
    trimFront(mBandwidthSamples, static_cast<size_t>(std::max(mBandwidthWindow, 0)));
    if (raiseRecord && mDownloadSpeed > mRecordMaxBandwidth) mRecordMaxBandwidth = mDownloadSpeed;
}

// Refreshes the inputs of a decision. The history must be pushed before slope and deviation are
// computed from it, and mLastCheckTime must still belong to the previous finished decision. So
// nowCheck has to run before this method and decisionTail after it.
void AVSwitcher::updateStateInfo(int current) {
    mBufferLength = mAudioRate > 0 ? static_cast<double>(mAudioBufferCount) / static_cast<double>(mAudioRate) : 0.0;
    SWITCHER_LOG("[SelectorLog] now_check_time:%lld last_check_time:%lld buffer_length:%lf current_bitrate:%d "
                 "video_buffer:%lld, audio_buffer:%lld",
                 ll(mNowCheckTime), ll(mLastCheckTime), mBufferLength, mCurrentBitrate, ll(mVideoBufferCount),
                 ll(mAudioBufferCount));
    pushBufferHistory();
    mBufferSlope = calculateBufferSlope();

    const size_t n = mBufferHistory.size();
    const float dt = static_cast<float>(mNowCheckTime - mLastCheckTime) / 1000.0f;
    // Needs two entries and a clock that moved on, which also prevents division by zero. A fall
    // from 5.0 to 4.0 s within 2000 ms gives -0.5.
    if (n >= 2 && dt > 0) {
        mInstantSlope = static_cast<float>((mBufferHistory[n - 1] - mBufferHistory[n - 2]) / dt);
    } else {
        mInstantSlope = 0.0f;
    }
    mBufferStd = static_cast<float>(calculateBufferSTD());
    pushBitrateHistory(current);
    pushBandwidthSample(true);
    mNegativeSlopeCounts = mInstantSlope < 0 ? mNegativeSlopeCounts + 1 : 0;
}

// Lowers the harmonic mean by the worst recent error. A last prediction of 3000000 against a
// newest sample of 2000000 is an error of 0.5; if that is the largest in the window, a mean of
// 2400000 becomes 2400000 / 1.5 = 1600000. Mode 1 counts a prediction below the sample as no
// error, so only overestimates reduce the result.
void AVSwitcher::predictBandwidthCorrection(int mode) {
    mPredictedError = 0;
    mMaxError = 0;
    // Only the newest mErrorWindow errors are ever read, so every path keeps
    // the history at that size.
    const size_t errorWindow = static_cast<size_t>(std::max(mErrorWindow, 0));
    if (mBandwidthSamples.empty()) {
        mPredictedBandwidth = 0;
        mErrorHistory.push_back(0);
        trimFront(mErrorHistory, errorWindow);
        mLastPrediction = 0;
        return;
    }
    if (mLastPrediction == -1) {
        mPredictedBandwidth = harmonicMean();
        mErrorHistory.push_back(0);
        trimFront(mErrorHistory, errorWindow);
        mLastPrediction = mPredictedBandwidth;
        return;
    }
    const int64_t newest = mBandwidthSamples.back();
    const double sample = newest < 2 ? 1.0 : static_cast<double>(newest);
    double error = 0;
    if (!(mode == 1 && mLastPrediction < newest)) {
        error = std::fabs(static_cast<double>(mLastPrediction) - static_cast<double>(newest)) / sample;
    }
    mPredictedError = error;
    mErrorHistory.push_back(error);
    trimFront(mErrorHistory, errorWindow);
    // mErrorWindow must stay at 1 or more, so that the list holds the error just pushed. With a
    // window of 5, one large miss keeps the prediction down for five calls.
    mMaxError = *std::max_element(mErrorHistory.begin(), mErrorHistory.end());
    mPredictedBandwidth = static_cast<int64_t>(static_cast<double>(harmonicMean()) / (1.0 + mMaxError));
    mLastPrediction = mPredictedBandwidth;
}

// Puts an up-switch through three gates and falls back to current when one fails. A choice at or
// below current passes unchanged, so down-switches are not delayed.
int AVSwitcher::predictedBitrateFilter4Live(int predicted, int current) {
    int result = predicted;
    if (predicted > current && !mBitrateHistory.empty()) {
        int run = 0;
        // Counts how often current repeats at the newest end, including the entry pushed for this
        // decision. Fewer than mHoldCount repeats block the up-switch, which spaces out upgrades.
        for (auto it = mBitrateHistory.rbegin(); it != mBitrateHistory.rend() && *it == current; ++it) ++run;
        if (run < mHoldCount) result = current;
        SWITCHER_LOG("[SelectorLog] now_check_time:%lld adjust_current_bitrate:%d adjust_predict_bitrate:%d "
                     "adjust_new_bitrate:%d #1",
                     ll(mNowCheckTime), current, predicted, result);
    }
    if (result > current) {
        // A big jump must be able to load 4 s of the new bitrate within the buffered time. For
        // 3000000 with 2000000 as the larger estimate, bw is 2400000 and 12000000 / 2400000 = 5 s,
        // so a 4 s buffer blocks it and a 6 s buffer does not.
        if (static_cast<int64_t>(result) - current > mBigJumpThreshold) {
            const int64_t bw = static_cast<int64_t>(static_cast<double>(std::max(mDownloadSpeed, mPredictedBandwidth)) *
                                                    mBandwidthMargin);
            // No bandwidth: the up-switch is blocked.
            if (bw <= 0 || result * 4.0 / static_cast<double>(bw) > mBufferLength) result = current;
        }
        SWITCHER_LOG("[SelectorLog] now_check_time:%lld adjust_current_bitrate:%d adjust_predict_bitrate:%d "
                     "adjust_new_bitrate:%d #2",
                     ll(mNowCheckTime), current, predicted, result);
    }
    if (result > current) {
        // This gate looks at the video buffer, while updateStateInfo takes mBufferLength from
        // audio, so a thin video buffer alone can block the switch.
        if (mHurryBuffer > videoBufferSeconds()) result = current;
        SWITCHER_LOG("[SelectorLog] now_check_time:%lld adjust_current_bitrate:%d adjust_predict_bitrate:%d "
                     "adjust_new_bitrate:%d #3",
                     ll(mNowCheckTime), current, predicted, result);
    }
    return result;
}

void AVSwitcher::abrLogInfo(const char* name, int current, int predicted, double futureBandwidth) {
    SWITCHER_LOG("[SelectorLog] [%s] now_check_time:%lld, media_type:%d, buffer_length:%.2lf/%lld, fft:%lld, "
                 "bandwidth:%lld, ffb:%lld, play_speed:%.2f, mPICounter:%d, current_bitrate:%d, predict_bitrate:%d, "
                 "now_check_time:%lld, predicted_bandwidth:%lld, segment_duration:%d, network_state:%d, "
                 "predicted_error:%.2f, max_error:%.2f, switch_mode:%d, high_buffer_counts:%d, "
                 "instant_buffer_slope:%.2f, negative_buffer_slope_counts:%d, future_bandwidth:%.2f, rmb:%lld \n",
                 name, ll(mNowCheckTime), 0, mBufferLength, ll(mMaxCacheTime), ll(mFirstFrameTime),
                 ll(mDownloadSpeed), ll(mProbeBandwidth), static_cast<double>(mPlaySpeed), mPICounter, current,
                 predicted, ll(getCurrentTimeMsec()), ll(mPredictedBandwidth), mSegmentDuration, 0, mPredictedError,
                 mMaxError, mSwitchMode, mHighBufferCounts, static_cast<double>(mInstantSlope), mNegativeSlopeCounts,
                 futureBandwidth, ll(mRecordMaxBandwidth));
}

// Counts history entries, not separate stalls: one long stall adds an entry with each update.
int AVSwitcher::calculateStallCounts() const {
    return static_cast<int>(
        std::count_if(mBufferHistory.begin(), mBufferHistory.end(), [](double h) { return h < 0.1; }));
}

// Newer steps weigh more, and the weighted mean is divided by the number of steps. For 2, 3, 5
// that is (1*1 + 2*2) / (2 * 3) = 0.83.
double AVSwitcher::calculateBufferSlope() const {
    const size_t n = mBufferHistory.size();
    if (n < 2) return 0;
    double weighted = 0;
    double weights = 0;
    for (size_t k = 1; k < n; ++k) {
        weighted += static_cast<double>(k) * (mBufferHistory[k] - mBufferHistory[k - 1]);
        weights += static_cast<double>(k);
    }
    return weighted / (static_cast<double>(n - 1) * weights);
}

// Sample deviation with n - 1, so 4, 5, 6 gives 1.0. The -1 for fewer than two entries means
// unknown, so callers must test for it before they compare with an upper limit.
double AVSwitcher::calculateBufferSTD() const {
    const size_t n = mBufferHistory.size();
    if (n <= 1) {
        const double minBuffer = n == 0 ? 0.0 : mBufferHistory[0];
        SWITCHER_LOG("[SelectorLog] [calculateBufferSTD] now_check_time:%lld min_buffer:%f buffer_size:%zu\n",
                     ll(mNowCheckTime), minBuffer, n);
        return -1;
    }
    double mean = 0;
    for (double h : mBufferHistory) mean += h;
    mean /= static_cast<double>(n);
    double squares = 0;
    for (double h : mBufferHistory) squares += (h - mean) * (h - mean);
    return std::sqrt(squares / static_cast<double>(n - 1));
}

// A mean distance from mTargetBuffer rather than a slope: 3 and 4 with a target of 2.5 give 1.0.
double AVSwitcher::calculateBufferSlopeEqual() const {
    const size_t n = mBufferHistory.size();
    if (n < 2) return 0;
    double sum = 0;
    for (double h : mBufferHistory) sum += h - mTargetBuffer;
    return sum / static_cast<double>(n);
}

float AVSwitcher::calculateNearBufferSlope(int64_t intervalMs) const {
    const size_t n = mBufferHistory.size();
    if (n <= 1 || intervalMs <= 0) return 0.0f;
    return static_cast<float>((mBufferHistory[n - 1] - mBufferHistory[n - 2]) /
                              (static_cast<double>(intervalMs) / 1000.0));
}

// Low samples dominate, so a short peak does not inflate the estimate: 1000000 and 4000000 give
// 1600000, where the plain mean is 2500000. Samples below 2 count as 1 to keep the reciprocal
// finite.
int64_t AVSwitcher::harmonicMean() const {
    if (mBandwidthSamples.empty()) return 0;
    double inverse = 0;
    for (int64_t s : mBandwidthSamples) inverse += 1.0 / (s < 2 ? 1.0 : static_cast<double>(s));
    return static_cast<int64_t>(static_cast<double>(mBandwidthSamples.size()) / inverse);
}

// Flag 0 takes the harmonic mean, other values the plain mean times mSafeBandwidthRatio: 1000000
// and 4000000 give 2500000 * 0.9 = 2250000.
int64_t AVSwitcher::predictBandwidth(int flag) const {
    if (mBandwidthSamples.empty()) return 0;
    if (flag == 0) return harmonicMean();
    int64_t sum = 0;
    for (int64_t s : mBandwidthSamples) sum += s;
    const int64_t mean = sum / static_cast<int64_t>(mBandwidthSamples.size());
    return static_cast<int64_t>(static_cast<double>(mean) * mSafeBandwidthRatio);
}

int64_t AVSwitcher::refineBandwidth(int n, int64_t bw) const {
    if (n == 0 || bw == 0 || mRecordMaxBandwidth == 0) return bw;
    const double o = 1.0 / static_cast<double>(mRecordMaxBandwidth) + n / static_cast<double>(bw);
    if (std::fabs(o) < 1e-5) return bw;
    return static_cast<int64_t>((n + 1) / o);
}

// A tie goes to the lower level, as only a strictly smaller distance replaces the best: 1500
// between 1000 and 2000 gives 1000. Distances are 64-bit because the difference of two ints can
// overflow.
int AVSwitcher::findNearestMediaBitrate(int x) const {
    if (mLevels.empty()) return -1;
    int best = mLevels.front();
    int64_t bestDistance = std::llabs(static_cast<int64_t>(best) - x);
    for (int level : mLevels) {
        const int64_t distance = std::llabs(static_cast<int64_t>(level) - x);
        if (distance < bestDistance) {
            best = level;
            bestDistance = distance;
        }
    }
    return best;
}

int AVSwitcher::findDownMediaBitrate(int x) const {
    int found = -1;
    for (int level : mLevels) {
        if (level > x) break;
        found = level;
    }
    return found;
}

// An index outside the list is pulled to the nearest end. The empty test must come first, since
// clamp needs an upper bound that is not below the lower one.
int AVSwitcher::getBitrateForQuality(int i) const {
    if (mLevels.empty()) return 0;
    return mLevels[static_cast<size_t>(std::clamp(i, 0, static_cast<int>(mLevels.size()) - 1))];
}

int64_t AVSwitcher::getChunkSize(int i, int64_t /*ignored*/) const {
    if (mLevels.empty() || i >= static_cast<int>(mLevels.size())) return 0;
    return static_cast<int64_t>(mLevels[static_cast<size_t>(std::max(i, 0))]) * mSegmentDuration;
}

// Gives a direction only for a down-switch under the urgent check. -1 on either side means there
// is no bitrate to compare.
int AVSwitcher::calculateSwitchPriority(int current, int chosen, int urgentCheck) const {
    if (urgentCheck == 1 && current != -1 && chosen != -1 && chosen < current) {
        return mUrgentBufferThreshold > mBufferLength ? kDirectionUrgentDown : kDirectionCalmDown;
    }
    return kDirectionNone;
}

// Startup lasts while neither count has moved by more than one second's worth since decisionTail
// stored it and the buffer is under mHighParams. Leaving it clears mStartupFlag until
// initParameters sets it again.
bool AVSwitcher::isStartup() {
    if (std::llabs(mAudioBufferCount - mLastAudioBufferCount) <= mAudioRate &&
        std::llabs(mVideoBufferCount - mLastVideoBufferCount) <= mVideoRate && mHighParams > mBufferLength) {
        return true;
    }
    mStartupFlag = false;
    return false;
}

// The estimate comes last so that it includes the sample updateStateInfo has just pushed.
void AVSwitcher::algorithmPreprocessing(int current, int type) {
    nowCheck();
    updateStateInfo(current);
    switch (type) {
    case 1:
        mPredictedBandwidth = predictBandwidth(1);
        break;
    case 2:
        predictBandwidthCorrection(0);
        break;
    case 3:
        predictBandwidthCorrection(1);
        break;
    default:
        mPredictedBandwidth = harmonicMean();
        break;
    }
}

// Strict, unlike indexAtMost. For levels 500000, 1000000 and 2000000 and x = 1000000 this gives 0,
// indexAtMost 1 and indexAbove 2. All three return -1 when no level qualifies, so the result needs
// a check before it is used as an index.
int AVSwitcher::indexBelow(double x) const {
    int found = -1;
    for (size_t i = 0; i < mLevels.size() && mLevels[i] < x; ++i) found = static_cast<int>(i);
    return found;
}

int AVSwitcher::indexAtMost(double x) const {
    int found = -1;
    for (size_t i = 0; i < mLevels.size() && mLevels[i] <= x; ++i) found = static_cast<int>(i);
    return found;
}

int AVSwitcher::indexAbove(double x) const {
    for (size_t i = 0; i < mLevels.size(); ++i) {
        if (mLevels[i] > x) return static_cast<int>(i);
    }
    return -1;
}

// -1 means no target and keeps current. With an empty level list, other targets end as -1, the
// result of the nearest search.
int AVSwitcher::mapTarget(int target, int current) const {
    return target == -1 ? current : findNearestMediaBitrate(target);
}

double AVSwitcher::videoBufferSeconds() const {
    return mVideoRate > 0 ? static_cast<double>(mVideoBufferCount) / static_cast<double>(mVideoRate) : 0.0;
}

// Takes the lower of two candidates: the highest level within a share of the predicted bandwidth,
// and the next level below current. The share starts at 0.7 and nears 0.5 as stalls add up: one
// stall gives 0.2 / 2 + 0.5 = 0.6.
int AVSwitcher::degradeTarget(int current) const {
    if (mLevels.empty()) return current;
    const int stalls = calculateStallCounts();
    const int aim = saturateToInt(((mDegradeUpper - mDegradeLower) / (stalls + 1) + mDegradeLower) *
                                  static_cast<double>(mPredictedBandwidth));
    const int a = indexAtMost(aim);
    const int b = indexBelow(current);
    // If no level fits the bandwidth, current stands in and the minimum is one step down. With
    // levels 500000, 1000000 and 2000000, current 2000000 and an aim of 560000, the result is
    // 500000, two levels lower.
    const int byBandwidth = a < 0 ? current : mLevels[static_cast<size_t>(a)];
    const int stepDown = b < 0 ? current : mLevels[static_cast<size_t>(b)];
    return std::min(byBandwidth, stepDown);
}

// Goes up one level, or gives -1 at the top. The step is refused while the prediction times 1.2 is
// under current: at 1000000, a prediction of 800000 gives 960000 and stays, while 900000 gives
// 1080000 and moves up.
int AVSwitcher::upgradeTarget(int current) const {
    const int up = indexAbove(current);
    int target = up < 0 ? -1 : mLevels[static_cast<size_t>(up)];
    if (saturateToInt(static_cast<double>(mPredictedBandwidth) * mBandwidthMargin) < current) target = current;
    return target;
}

int AVSwitcher::steadyBufferCandidate(int current) {
    SWITCHER_LOG("[SelectorLog] now_check_time:%lld size:%zu buffer_std:%.2f WindowSize:%.2f\n", ll(mNowCheckTime),
                 mBufferHistory.size(), static_cast<double>(mBufferStd), mStdWindow);
    // An upgrade here needs a full history window with little variation. The test for 0 or more
    // excludes the -1 that stands for unknown.
    if (static_cast<double>(mBufferHistory.size()) >= mStdWindow && mBufferStd >= 0 && mBufferStd < 0.25f) {
        const int target = upgradeTarget(current);
        if (target > current) {
            SWITCHER_LOG("[SelectorLog] now_check_time:%lld buffer_length:%.2lf/%lld buffer_std:%.2f  Try to switch "
                         "up to a higher bitrate level! \n",
                         ll(mNowCheckTime), mBufferLength, ll(mMaxCacheTime), static_cast<double>(mBufferStd));
        }
        return mapTarget(target, current);
    }
    return current;
}

// Closes a decision. The next updateStateInfo measures its slope from the mLastCheckTime set here,
// and switch mode 0 can repeat mLastDecision. The flags choose which counts are stored for
// isStartup to compare with.
void AVSwitcher::decisionTail(const char* name, int current, int decision, double futureBandwidth, bool audio,
                              bool video) {
    abrLogInfo(name, current, decision, futureBandwidth);
    mLastCheckTime = mNowCheckTime;
    if (audio) mLastAudioBufferCount = mAudioBufferCount;
    if (video) mLastVideoBufferCount = mVideoBufferCount;
    mLastDecision = decision;
}

// ---- decision methods ------------------------------------------------------

int AVSwitcher::switchAlgorithmBandwidthAndBufferBased4Live(int current) {
    if (mOpenedTime <= 0) return current;
    nowCheck();
    mCurrentBitrate = current;
    updateStateInfo(current);
    predictBandwidthCorrection(0);
    // The histories and the prediction are updated before this return, so they are already filling
    // while no decision is allowed yet.
    if (mNowCheckTime < kSettleTimeMs) return current;

    int candidate;
    // Mode 0 repeats the last decision. Otherwise a buffer below the hurry limit leads down, one
    // above the high limit leads up, and the range between asks for a steady buffer. The result
    // still has to pass the up-switch filter.
    if (mSwitchMode == 0) {
        candidate = mapTarget(mLastDecision, current);
    } else if (mBufferLength < mHurryBuffer) {
        candidate = mapTarget(degradeTarget(current), current);
    } else if (mBufferLength > mHighBuffer && mPredictedBandwidth > 1000) {
        candidate = mapTarget(upgradeTarget(current), current);
    } else {
        candidate = steadyBufferCandidate(current);
    }
    const int decision = predictedBitrateFilter4Live(candidate, current);
    decisionTail("AlgorithmBB4Live", current, decision, 0.0, true, false);
    return decision;
}

int AVSwitcher::switchAlgorithmBandwidthAndBufferBased4LiveV2(int current) {
    if (mOpenedTime <= 0) return current;
    nowCheck();
    mCurrentBitrate = current;
    updateStateInfo(current);
    predictBandwidthCorrection(1);
    if (mNowCheckTime < kSettleTimeMs) return current;

    int candidate;
    if (mSwitchMode == 0) {
        candidate = mapTarget(mLastDecision, current);
        const bool high = mBufferLength >= mHurryBuffer && mBufferLength > mHighBuffer && mPredictedBandwidth > 1000;
        mHighBufferCounts = high ? mHighBufferCounts + 1 : 0;
    } else if (mBufferLength < mHurryBuffer || mNegativeSlopeCounts >= 5) {
        // Five falling readings in a row lead here even while the buffer is above the hurry limit,
        // so the bitrate drops before the buffer runs low.
        mHighBufferCounts = 0;
        candidate = mapTarget(degradeTarget(current), current);
    } else if (mBufferLength > mHighBuffer && mPredictedBandwidth > 1000 && mHighBufferCounts >= 10) {
        // Reached only with ten high readings already counted, and the count grows from zero in
        // mode 0. In other modes a high buffer with a lower count takes the branch below, which
        // clears it.
        ++mHighBufferCounts;
        candidate = mapTarget(upgradeTarget(current), current);
    } else {
        mHighBufferCounts = 0;
        candidate = steadyBufferCandidate(current);
    }
    const int decision = predictedBitrateFilter4Live(candidate, current);
    decisionTail("AlgorithmBB4LiveV2", current, decision, static_cast<double>(mPredictedBandwidth) / 1000.0, true,
                 true);
    return decision;
}

int AVSwitcher::switchAlgorithmDefinitionDegradationBased4Live(int current, int degrade) {
    if (mOpenedTime <= 0) return current;
    nowCheck();
    // Tries one delayed upgrade: mPICounter goes from 0 to 1, so this does not run again until the
    // counter is reset. The called method updates the state itself, so this must come before the
    // update below, or one decision would push two history entries.
    if (mUpgradeTimeThreshold > 0 && mNowCheckTime > mUpgradeTimeThreshold && mPICounter == 0) {
        const int decision = switchAlgorithmDefinitionUpgradeBased4Live(current, 1);
        ++mPICounter;
        return decision;
    }
    mCurrentBitrate = current;
    updateStateInfo(current);
    predictBandwidthCorrection(1);

    int decision = current;
    int target = current;
    bool hasTarget = true;
    if (degrade == 1) {
        const int below = indexBelow(current);
        hasTarget = below >= 0;
        if (hasTarget) target = mLevels[static_cast<size_t>(below)];
    }
    // Applies without a degrade request too, so a current bitrate between levels drops to the one
    // below: 1500000 between 1000000 and 2000000 gives 1000000. A degrade request at the lowest
    // level finds no target and keeps current.
    if (hasTarget && !mLevels.empty()) {
        const int down = findDownMediaBitrate(target);
        decision = down == -1 ? current : down;
    }
    decisionTail("AlgorithmDD4Live", current, decision, 0.0, true, false);
    return decision;
}

int AVSwitcher::switchAlgorithmDefinitionUpgradeBased4Live(int current, int upgrade) {
    if (mOpenedTime <= 0) return current;
    nowCheck();
    mCurrentBitrate = current;
    updateStateInfo(current);
    predictBandwidthCorrection(1);

    int decision;
    if (mSwitchMode == 0) {
        decision = current;
    } else {
        int target = current;
        bool keep = false;
        // Goes to the highest level in one step, without a bandwidth test or the up-switch filter.
        if (upgrade == 1 && mNowCheckTime >= mUpgradeTimeThreshold) {
            if (!mLevels.empty() && mLevels.back() > current) {
                target = mLevels.back();
            } else {
                keep = true;
            }
        }
        decision = keep ? current : mapTarget(target, current);
    }
    decisionTail("AlgorithmDU4Live", current, decision, 0.0, true, false);
    return decision;
}

int AVSwitcher::switchAlgorithmBandwidthStallBased(int current) {
    if (mOpenedTime <= 0) return current;
    nowCheck();
    mCurrentBitrate = current;
    updateStateInfo(current);
    mPredictedBandwidth = harmonicMean();
    if (mNowCheckTime < kSettleTimeMs) return current;

    if (mLastBufferingState == 0 && mBufferingState == 1) {
        ++mStallCount;
        ++mTotalStallCount;
    }
    mLastBufferingState = mBufferingState;

    int decision;
    if (mSwitchMode == 0) {
        decision = current;
    } else if (mStallCount >= mStallThreshold) {
        // Reaching mStallThreshold costs one level and restarts both counters. mTotalStallCount
        // keeps growing, and with a threshold of 2 a total of four stalls ends upgrades in the
        // branch below until a reset.
        mStallCount = 0;
        mPICounter = 0;
        const int below = indexBelow(current);
        decision = below < 0 ? current : mapTarget(mLevels[static_cast<size_t>(below)], current);
    } else {
        int target = current;
        bool counting = false;
        if (!mLevels.empty()) {
            const int i = indexAtMost(static_cast<double>(mPredictedBandwidth));
            const int c = mLevels[static_cast<size_t>(std::max(i, 0))];
            if (c >= current && mBufferStd >= 0 && mBufferStd < 0.25f && mTotalStallCount < 2 * mStallThreshold) {
                counting = true;
                // With a threshold of 4, three good calls count up and the fourth switches. Calls
                // where c equals current count as well, and a call that does not qualify clears
                // the counter.
                if (mPICounter + 1 >= mCounterThreshold && c > current) {
                    mPICounter = 0;
                    target = c;
                } else {
                    ++mPICounter;
                }
            }
        }
        if (!counting) mPICounter = 0;
        decision = mapTarget(target, current);
    }
    decisionTail("AlgorithmBandwidthStallBased", current, decision, static_cast<double>(mPredictedBandwidth) / 1000.0,
                 false, true);
    return decision;
}

int AVSwitcher::switchAlgorithmFastStartup(int current) {
    nowCheck();
    // The window closes 2000 ms before one segment duration has passed, so at 2000 ms for 4 s
    // segments.
    if (mNowCheckTime >= static_cast<int64_t>(mSegmentDuration) * 1000 - 2000) return -1;

    int result = -1;
    if (!mLevels.empty() && current >= 0) result = mLevels.front();
    if (mLevels.size() >= 2 && current >= 0) {
        const double limit =
            static_cast<double>(mDownloadSpeed) * mBandwidthDown / static_cast<double>(mPlaySpeed);
        int chosen = -1;
        // The lowest level is the floor whatever the speed, and this loop climbs while levels stay
        // under the limit. A speed of 4000000 with factor 0.75 at normal play gives 3000000, so of
        // 500000, 1000000, 2000000 and 4000000 it picks 2000000.
        for (size_t i = 1; i < mLevels.size() && mLevels[i] < limit; ++i) chosen = mLevels[i];
        result = std::max(result, chosen);
    }
    SWITCHER_LOG("[SelectorLog] [Startup] mNowCheckTime: %lld bitrate: %d mDownloadSpeed: %lld\n",
                 ll(mNowCheckTime), result, ll(mDownloadSpeed));

    mCurrentBitrate = current;
    // Takes the length from video, unlike updateStateInfo. The pushes below prepare the histories
    // for later methods, but decisionTail is not called, so the last check time and last decision
    // stay as they were.
    mBufferLength = videoBufferSeconds();
    pushBufferHistory();
    mBufferSlope = calculateBufferSlope();
    pushBitrateHistory(current);
    pushBandwidthSample(false);
    return result;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
