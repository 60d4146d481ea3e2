#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace com {
namespace xq {
namespace zvm {
namespace player {

// Bitrate decision engine of the low-latency live demuxers. One instance per
// process, shared by every player: its bandwidth knowledge and histories are
// common to all of them.
//
// Units: bitrates, bandwidths and speeds in bits per second (the download
// speed of BufferInfo excepted: bytes per second); times in milliseconds
// unless a name says seconds.
//
// Threads and locks: the demuxer threads of any number of players call the
// public members concurrently. Every public member runs under one
// process-wide mutex, so calls never interleave inside the switcher; the
// sequence of calls of one decision may still interleave with another
// player's calls, which is why a caller wanting an atomic sequence holds its
// own ABR mutex around it.
// Lock order: a player's ABR mutex (the pointer under player key 682) first,
// then the switcher's mutex. The switcher calls nothing of the player while
// it holds its mutex; it calls only the logger and its clock.
//
// "Now" is the wall clock in milliseconds: it is compared with wall-clock
// times that come from outside (the stream's open time and its first-frame
// time). The clock can be replaced for tests.
class AVSwitcher {
public:
    struct MediaInfo {
        int64_t reserved = 0; // stored by nobody
        int count = 0;
        int segmentDurationMs = 0;
        std::vector<int> bitrates;
    };

    // A positive reference time means that the matching buffer field is a span
    // in ms; otherwise it is a packet count.
    struct BufferInfo {
        int64_t audioBuffer = 0;
        int64_t videoBuffer = 0;
        int64_t audioRate = 0;
        int64_t videoRate = 0;
        int64_t downloadSpeed = 0; // bytes per second
        int64_t probeBandwidth = -1; // -1: none
        float playSpeed = 1.0f;
        int bufferingState = -1; // negative: leave unchanged
        int64_t audioReferenceTime = 0;
        int64_t videoReferenceTime = 0;
    };

    struct SwitchParameter {
        int64_t openTime = 0; // wall clock
        int64_t maxCacheTime = 0;
        int64_t upgradeTimeThreshold = 0;
        int64_t firstFrameTime = 0; // wall clock
        char reserved[12] = {};
        float hurryBuffer = 0.0f;
        float lowBuffer = 0.0f;
        float highBuffer = 0.0f;
        float rebufferPenalty = 0.0f;
        float pidTargetBuffer = 0.0f;
        float pidSafeFraction = 0.0f;
        float kp = 0.0f;
        float ki = 0.0f;
        float kd = 0.0f;
        float bandwidthDown = 0.0f;
        int counterThreshold = 0;
        int bigJumpThreshold = 0;
        int urgentBufferThresholdMs = 0;
        int penalizedCounter = 0;
        int switchNumberThreshold = 0;
        int switchDownThreshold = 0;
    };

    struct PlayerInfo {
        int type = 0;
        int64_t value = 0;
    };

    // Direction of a decision.
    enum : int {
        kDirectionUrgentDown = 0,
        kDirectionCalmDown = 1,
        kDirectionNone = 2,
    };

    struct SwitchResult {
        int bitrate = 0; // -1: no decision
        int reserved = 0;
        int direction = kDirectionNone;
        int method = 0;
    };

    struct LiveABRResult {
        int bitrate = -1;
        int switchNow = 0;
        int direction = kDirectionNone;
        int method = -1;
        bool unchangedDegrade = false;
    };

    // Milliseconds of the clock the switcher calls "now". Called under the
    // switcher's mutex: it must not call back into the switcher.
    using Clock = std::function<int64_t()>;

    static AVSwitcher& getInstance();

    AVSwitcher(const AVSwitcher&) = delete;
    AVSwitcher& operator=(const AVSwitcher&) = delete;

    // Starts a new stream: resets the decision state (the bandwidth samples,
    // the error history and the prediction are kept) and installs the ladder.
    void updateMediaInfo(const MediaInfo& info);
    void updateBufferInfo(BufferInfo info);
    void updateParameters(SwitchParameter param);
    // Methods: 0 buffer and bandwidth rules, 1 their second version, 2 stepwise
    // degradation, 3 model-predictive control, 4 PID control, 5 stepwise
    // upgrade, 6 stall-driven rule, any other: fast start-up, then method 1.
    SwitchResult switchAlgorithm(int current, int method, int switchMode, int urgentCheck, int degrade, int upgrade);
    LiveABRResult getLiveABRResult(int current, int ignored, int64_t timeMs);
    // Records a decision made outside the switcher.
    void updateABRResult(int bitrate);

    int64_t getCurrentPridictBandwidth();
    double getInputBufferLen();
    int getBufferingState();

    void resetInstanceState();
    void updatePlayerInfo(PlayerInfo info);

    // Replaces the clock; null restores the wall clock.
    void setClock(Clock clock);
    // For tests only: back to the state right after construction, with the
    // wall clock.
    void resetForTesting();

private:
    friend class AVSwitcherTestPeer;

    AVSwitcher();
    ~AVSwitcher();

    // Everything below expects mMutex to be held.

    void applyConstructionDefaults();
    void initParameters();

    int64_t getCurrentTimeMsec() const;
    void nowCheck();

    void updateStateInfo(int current);
    void predictBandwidthCorrection(int mode);
    int predictedBitrateFilter4Live(int predicted, int current);
    void abrLogInfo(const char* name, int current, int predicted, double futureBandwidth);
    static std::vector<std::vector<int>> generateComboOptions(int levelCount, int length);

    int calculateStallCounts() const;
    double calculateBufferSlope() const;
    double calculateBufferSTD() const;
    double calculateBufferSlopeEqual() const;
    float calculateNearBufferSlope(int64_t intervalMs) const;
    int64_t predictBandwidth(int flag) const;
    int64_t harmonicMean() const;
    int64_t refineBandwidth(int n, int64_t bw) const;
    int findNearestMediaBitrate(int x) const;
    int findDownMediaBitrate(int x) const;
    int getBitrateForQuality(int i) const;
    int64_t getChunkSize(int i, int64_t ignored) const;
    int calculateSwitchPriority(int current, int chosen, int urgentCheck) const;
    bool isStartup();
    void algorithmPreprocessing(int current, int type);

    void resetInstanceStateLocked();
    void pushBufferHistory();
    void pushBitrateHistory(int current);
    void pushBandwidthSample(bool raiseRecord);

    // Ladder indexes, -1 when there is none.
    int indexBelow(double x) const;   // highest entry < x
    int indexAtMost(double x) const;  // highest entry <= x
    int indexAbove(double x) const;   // lowest entry > x
    int mapTarget(int target, int current) const;
    double videoBufferSeconds() const;
    int degradeTarget(int current) const;
    int upgradeTarget(int current) const;
    int steadyBufferCandidate(int current);
    void decisionTail(const char* name, int current, int decision, double futureBandwidth, bool audio, bool video);

    int switchAlgorithmBandwidthAndBufferBased4Live(int current);
    int switchAlgorithmBandwidthAndBufferBased4LiveV2(int current);
    int switchAlgorithmDefinitionDegradationBased4Live(int current, int degrade);
    int switchAlgorithmControlTheoryBased(int current);
    int switchAlgorithmPID(int current);
    int switchAlgorithmDefinitionUpgradeBased4Live(int current, int upgrade);
    int switchAlgorithmBandwidthStallBased(int current);
    int switchAlgorithmFastStartup(int current);

    // Index of the first level of the best five-segment plan for the bandwidth
    // estimate bw (kbit/s, positive); 0 with an empty ladder.
    int mpcBestLevelIndex(double bw, int current) const;

    mutable std::mutex mMutex;
    Clock mClock;

    int64_t mLastCheckTime;
    int64_t mNowCheckTime;
    int64_t mDownloadSpeed;
    int64_t mProbeBandwidth;
    int64_t mAudioRate;
    int64_t mVideoRate;
    int64_t mAudioBufferCount;
    int64_t mVideoBufferCount;
    int64_t mLastAudioBufferCount;
    int64_t mLastVideoBufferCount;
    int64_t mOpenedTime;
    int64_t mMaxCacheTime;
    int64_t mPredictedBandwidth;
    int64_t mLastPrediction;
    int64_t mMediaInfoTime;
    float mPlaySpeed;
    float mHurryBuffer;
    float mLowBuffer;
    float mHighBuffer;
    float mBufferSafeForPid;
    int mCurrentBitrate;
    int mLastDecision;
    int mBigJumpThreshold;
    int mBitrateHistoryWindow;
    int mBandwidthWindow;
    int mErrorWindow;
    int mHoldCount;
    int mSwitchMode;
    int mUrgentCheck;
    int mSwitchDirection;
    int mBufferingState;
    int mLastBufferingState;
    int mFirstMediaInfo;
    int mStallCount;
    int mTotalStallCount;
    int mStallThreshold;
    int mSwitchNumberThreshold;
    int mSwitchCount;
    int mSwitchDownThreshold;
    bool mStartupFlag;
    double mBufferLength;
    double mBufferSlope;
    double mPredictedError;
    double mMaxError;
    float mBufferStd;
    double mHurryParams;
    double mLowParams;
    double mHighParams;
    double mUrgentBufferThreshold;
    double mStdWindow;
    double mSafeBandwidthRatio;
    double mDegradeUpper;
    double mDegradeLower;
    double mBandwidthMargin;
    double mRebufferPenalty;
    double mTargetBuffer;
    double mKp;
    double mKi;
    double mKd;
    double mBandwidthDown;
    int mLevelCount;
    int mSegmentDuration;
    std::vector<int> mLevels;
    std::vector<int64_t> mBandwidthSamples;
    std::vector<int64_t> mBitrateHistory;
    std::vector<double> mErrorHistory;
    std::vector<double> mBufferHistory;
    int mHighBufferCounts;
    int mNegativeSlopeCounts;
    int mPICounter;
    int mCounterThreshold;
    int mPenaltyFactor;
    int mPenalizedCounter;
    int mDowngradeCounter;
    int mStallFlag;
    float mInstantSlope;
    int mLastResult;
    int mDegradeFlag;
    int mLastDirection;
    int mLastMethod;
    bool mUnchangedDegrade;
    int64_t mLastResultTime;
    int64_t mResultTime;
    int64_t mUpgradeTimeThreshold;
    int64_t mRecordMaxBandwidth;
    int64_t mFirstFrameTime;
    PlayerInfo mPlayerInfo;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
