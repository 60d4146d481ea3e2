// The control-theory decision methods of AVSwitcher: model-predictive control
// over the next five segments (method 3) and a PID controller on the buffer
// level (method 4). Only these two count switches and obey the switch limit.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/utils/AVLogger.h"
#include "player/AVSwitcher.h"
#include "player/AVSwitcherPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

using switcher::kSettleTimeMs;
using switcher::ll;
// The number of plans is the ladder size to the fifth power, so 6 levels give 7776. The search
// below needs at least 2 here, because it reads the last but one index.
constexpr int kPlanLength = 5;

// A bandwidth product as an int64; products beyond the range (large gains
// or inputs) saturate instead of being undefined.
int64_t saturateToInt64(double v) {
    constexpr double kLimit = 9223372036854775808.0; // 2^63
    // NaN fails both range tests and would reach the cast, which is undefined for it.
    if (std::isnan(v)) return 0;
    // INT64_MAX has no exact double, so the upper test is against 2^63 itself and includes
    // equality. The lower test is strict because -2^63 converts exactly.
    if (v >= kLimit) return INT64_MAX;
    if (v < -kLimit) return INT64_MIN;
    return static_cast<int64_t>(v);
}

// The state of a plan after its first segments.
struct PlanState {
    double buffer;
    double rebuffer;
    double quality;
    double penalty;
};

} // namespace

// Counts like an odometer with the last digit fastest: 2 levels and length 2 give 00, 01, 10, 11.
// Non-positive arguments give an empty list.
std::vector<std::vector<int>> AVSwitcher::generateComboOptions(int levelCount, int length) {
    std::vector<std::vector<int>> combos;
    if (levelCount <= 0 || length <= 0) return combos;
    std::vector<int> odometer(static_cast<size_t>(length), 0);
    for (;;) {
        combos.push_back(odometer);
        int d = length - 1;
        // A digit that reaches levelCount wraps to 0 and carries to its left neighbour. A carry
        // out of digit 0 leaves d at -1, which ends the enumeration.
        while (d >= 0 && ++odometer[static_cast<size_t>(d)] == levelCount) {
            odometer[static_cast<size_t>(d)] = 0;
            --d;
        }
        if (d < 0) break;
    }
    return combos;
}

// Scores every plan of kPlanLength ladder indexes, in the order of
// generateComboOptions, without building them: the plans are walked as an
// odometer and the state after each prefix is kept, so a plan costs one step
// for its last segment. Each sum is accumulated in the same order as for a
// plan scored on its own, so the scores (and the ties) are identical.
int AVSwitcher::mpcBestLevelIndex(double bw, int current) const {
    // Only the first index of the best plan is returned; the rest of the plan serves to judge that
    // first step. The caller must pass a positive bw, since it is a divisor below.
    const int count = static_cast<int>(mLevels.size());
    if (count <= 0) return 0;
    const size_t n = static_cast<size_t>(count);
    const double segment = mSegmentDuration;

    std::vector<double> level(n);
    std::vector<double> download(n);
    std::vector<double> firstCost(n);
    std::vector<double> cost(n * n);
    const double from = current;
    for (size_t i = 0; i < n; ++i) {
        level[i] = mLevels[i];
        // Bits per second over 1000 match the kbit/s of bw, so the result has the unit of segment:
        // a 2000000 level at bw 4000 takes half a segment.
        download[i] = level[i] * segment / 1000.0 / bw;
        // A rise costs twice as much as an equal drop. With no stall, five segments at 1 Mbit/s
        // score 5, while jumping to 2 Mbit/s at once scores 10 - 4 = 6. This table is separate
        // because current need not be a ladder entry.
        firstCost[i] = level[i] > from ? 4.0 * std::fabs(level[i] - from) : 2.0 * std::fabs(level[i] - from);
    }
    for (size_t p = 0; p < n; ++p) {
        for (size_t i = 0; i < n; ++i) {
            // Row p is the level switched from, column i the level switched to.
            const double delta = std::fabs(level[i] - level[p]);
            cost[p * n + i] = level[i] > level[p] ? 4.0 * delta : 2.0 * delta;
        }
    }

    // Adding 0.0 leaves a (never negative) sum unchanged, so adding
    // max(download - buffer, 0) equals adding only on a stall.
    auto advance = [&](const PlanState& s, double switchCost, size_t i) {
        PlanState next;
        // The segment is credited before its download is charged, so only the part beyond both is
        // a stall: buffer 1, segment 2 and download 4 give a stall of 1 and an empty buffer.
        const double buffer = s.buffer + segment;
        next.rebuffer = s.rebuffer + std::max(download[i] - buffer, 0.0);
        next.buffer = std::max(buffer - download[i], 0.0);
        next.quality = s.quality + level[i];
        next.penalty = s.penalty + switchCost;
        return next;
    };

    // states[d] is the state after the first d segments of the plan in idx.
    PlanState states[kPlanLength];
    size_t idx[kPlanLength] = {};
    states[0] = PlanState{mBufferLength, 0.0, 0.0, 0.0};
    auto refill = [&](int first) {
        // Recomputes only the states that depend on digit first or later ones; the earlier states
        // must still match idx.
        for (int d = first; d < kPlanLength - 1; ++d) {
            const double switchCost = d == 0 ? firstCost[idx[0]] : cost[idx[d - 1] * n + idx[d]];
            states[d + 1] = advance(states[d], switchCost, idx[d]);
        }
    };
    refill(0);

    // The last segment: the scores of the n plans that share a prefix are
    // computed apart from the (ordered) search for the best one.
    std::vector<double> scores(n);
    const double rebufferPenalty = mRebufferPenalty;
    int best = 0;
    double bestScore = -100000000.0;
    for (;;) {
        const PlanState prefix = states[kPlanLength - 1];
        // The row of switch costs out of the fourth segment's level, which all n plans of this
        // prefix share.
        const double* lastCost = &cost[idx[kPlanLength - 2] * n];
        const double buffer = prefix.buffer + segment;
        double* out = scores.data();
        const double* levels = level.data();
        const double* downloads = download.data();
        for (size_t i = 0; i < n; ++i) {
            const double rebuffer = prefix.rebuffer + std::max(downloads[i] - buffer, 0.0);
            const double quality = prefix.quality + levels[i];
            const double penalty = prefix.penalty + lastCost[i];
            out[i] = quality / 1000000.0 - rebufferPenalty * rebuffer - penalty / 1000000.0;
        }
        for (size_t i = 0; i < n; ++i) {
            // Equality lets the later plan win, so a tie goes to the plan with the higher first
            // level. If no score reaches the starting value, index 0 stands.
            if (scores[i] >= bestScore) {
                bestScore = scores[i];
                best = static_cast<int>(idx[0]);
            }
        }
        // The last digit is covered by the loops over i, so the carry starts one digit earlier.
        int d = kPlanLength - 2;
        while (d >= 0 && ++idx[d] == n) {
            idx[d] = 0;
            --d;
        }
        if (d < 0) break;
        // Digits right of d have just wrapped to 0, so every state after d is stale.
        refill(d);
    }
    return best;
}

int AVSwitcher::switchAlgorithmControlTheoryBased(int current) {
    if (mOpenedTime <= 0) return current;
    nowCheck();
    mCurrentBitrate = current;
    // These updates come before the next two returns, so they also run while the stream settles
    // and after the switch limit is reached.
    updateStateInfo(current);
    predictBandwidthCorrection(1);
    if (mNowCheckTime < kSettleTimeMs) return current;
    // A threshold of zero or less turns the limit off.
    if (mSwitchNumberThreshold > 0 && mSwitchCount >= mSwitchNumberThreshold) return current;

    // In mode 1 the remembered buffering state replaces the current one for the tests below; in
    // other modes the current one is remembered.
    if (mSwitchMode == 1) {
        mBufferingState = mLastBufferingState;
    } else {
        mLastBufferingState = mBufferingState;
    }

    // kbit/s
    const double predicted = static_cast<double>(mPredictedBandwidth) / 1000.0;
    const double now = static_cast<double>(current) / 1000.0;
    double bw = predicted;
    if (now > predicted && mBufferLength > 0 && mBufferingState <= 0) {
        // The slope moves the estimate between prediction and current bitrate: with now 3000,
        // predicted 2000 and slope -0.5 the result is 2500. At -1 or less it is the prediction, at
        // 0 the current bitrate, and a growing buffer lifts it higher.
        bw = now + std::max(static_cast<double>(mInstantSlope), -1.0) * (now - predicted);
    }

    int decision;
    if (bw > 0) {
        decision = getBitrateForQuality(mpcBestLevelIndex(bw, current));
    } else {
        // Without bandwidth every segment takes unbounded time, so the plans
        // that start lowest win: take the lowest level.
        decision = mLevels.empty() ? 0 : mLevels.front();
        SWITCHER_LOG("[SelectorLog] [AlgorithmMPC] bandwidth estimate:%.2f is not positive, lowest bitrate:%d", bw,
                     decision);
    }

    // A rise proposed by the plan is held back until the steady-buffer counter, updated below, has
    // passed the threshold.
    if (decision > current && mHighBufferCounts <= mCounterThreshold) decision = current;

    // The buffer counts as steady only with a filled history, little deviation, over a second of
    // reserve beyond mFirstFrameTime and no buffering.
    if (static_cast<double>(mBufferHistory.size()) >= mStdWindow && mBufferStd >= 0 && mBufferStd < 0.25f &&
        (mBufferLength - 1) * 1000 > static_cast<double>(mFirstFrameTime) && mBufferingState <= 0) {
        if (mHighBufferCounts > mCounterThreshold && mSwitchMode == 1) {
            // Tries the next level above current in place of the plan's choice; at the top of the
            // ladder the plan's choice stays.
            const int above = indexAbove(current);
            const int up = above < 0 ? decision : mLevels[static_cast<size_t>(above)];
            // The step is refused only if it exceeds both limits. A record of 1800000 allows up to
            // 2000000, and a probe value of -1 stays negative, leaving the record to decide.
            if (up > saturateToInt64(static_cast<double>(mRecordMaxBandwidth) / 0.9) &&
                up > saturateToInt64(static_cast<double>(mProbeBandwidth) / 0.9)) {
                SWITCHER_LOG("[SelectorLog] Bitrate higher than max record bandwidth, can't switch up! \n");
                decision = current;
            } else {
                SWITCHER_LOG("[SelectorLog] Try to switch up to a higher bitrate level! \n");
                mHighBufferCounts = 0;
                decision = up;
            }
        } else {
            ++mHighBufferCounts;
        }
    } else {
        // A single unsteady call restarts the count.
        mHighBufferCounts = 0;
    }

    decisionTail("AlgorithmMPC", current, decision, bw, false, true);
    if (decision != current) ++mSwitchCount;
    return decision;
}

int AVSwitcher::switchAlgorithmPID(int current) {
    if (mOpenedTime <= 0) return current;
    nowCheck();
    mCurrentBitrate = current;
    updateStateInfo(current);

    const int samples = static_cast<int>(mBandwidthSamples.size());
    const int64_t mean = harmonicMean();
    // The plain mean is kept for the PID branch; the refined value bw is used only in the
    // low-buffer branch.
    mPredictedBandwidth = mean;
    const int64_t bw = refineBandwidth(samples, mean);

    SWITCHER_LOG("[SelectorLog] [AlgorithmPID] switchNumberThreshold:%d switchDownThreshold:%d", mSwitchNumberThreshold,
                 mSwitchDownThreshold);
    if (mNowCheckTime < kSettleTimeMs) return current;
    if (mSwitchNumberThreshold > 0 && mSwitchCount >= mSwitchNumberThreshold) return current;

    // Only the change from 0 to 1 counts, so one long stall doubles the factor once: 1, 2, 4, then
    // at most 8. The last state must be overwritten after this test, or the change would never be
    // seen.
    if (mLastBufferingState == 0 && mBufferingState == 1) {
        mPenaltyFactor = std::clamp(mPenaltyFactor * 2, 1, 8);
        mStallFlag = 1;
    }
    mLastBufferingState = mBufferingState;

    int decision;
    if (mSwitchMode == 0) {
        decision = current;
    } else {
        int target = current;
        const double safeBuffer = static_cast<double>(mBufferSafeForPid) * mTargetBuffer;
        // Below the safe level this method can only hold or go down; at or above it, the PID
        // branch can only hold or go up, before mapTarget is applied.
        if (mBufferLength < safeBuffer) {
            const double usable = static_cast<double>(mDownloadSpeed) * mSafeBandwidthRatio;
            SWITCHER_LOG("[SelectorLog] [AlgorithmPID] mBufferLength lower than %.2f, safe bandwidth:%.2f, predicted "
                         "bw:%lld, used download bw:%.2f",
                         safeBuffer, usable, ll(bw), usable);
            mPICounter = 0;
            int candidate = current;
            if (!mLevels.empty()) {
                // Takes the highest level strictly below bw, or the lowest level if there is none:
                // with levels of 1, 2 and 4 Mbit/s, a bw of exactly 2 Mbit/s gives 1.
                candidate = mLevels[static_cast<size_t>(std::max(indexBelow(static_cast<double>(bw)), 0))];
            }
            if (candidate >= current) {
                mDowngradeCounter = 0;
            } else {
                // Holds the count before this call, so a threshold of 3 can delay a drop for three
                // calls and lets the fourth through. A set mStallFlag ends the delay at once.
                const int held = mDowngradeCounter++;
                const int64_t holdBufferMs = std::max<int64_t>(mFirstFrameTime, mSwitchDownThreshold);
                if (static_cast<double>(holdBufferMs) >= mBufferLength * 1000 && mStallFlag == 0 &&
                    held < mCounterThreshold) {
                    target = current;
                } else {
                    mDowngradeCounter = 0;
                    target = candidate;
                }
            }
        } else {
            // Clamping keeps a buffer far from its target from dominating the sum; the near slope
            // d is not clamped.
            const double p = std::clamp(mBufferLength - mTargetBuffer, -0.5, 0.5);
            const double i = std::clamp(calculateBufferSlopeEqual(), -0.5, 0.5);
            const double d = calculateNearBufferSlope(mNowCheckTime - mLastCheckTime);
            const double u = mKp * p + mKi * i + mKd * d;
            const int64_t maxSample =
                mBandwidthSamples.empty() ? 0 : *std::max_element(mBandwidthSamples.begin(), mBandwidthSamples.end());
            mDowngradeCounter = 0;
            // The controller output is a relative correction: a mean of 2000000 with u = 0.2 gives
            // 2400000.
            const int64_t pidBandwidth = saturateToInt64(static_cast<double>(mPredictedBandwidth) * (1 + u));
            if (pidBandwidth > current) {
                ++mPICounter;
                // Widened before multiplying so that the product cannot overflow an int. A counter
                // threshold of 5 with penalty factor 4 demands 20 calls in a row.
                const int64_t threshold =
                    static_cast<int64_t>(mCounterThreshold) * (mPenalizedCounter != 0 ? mPenaltyFactor : 1);
                SWITCHER_LOG("[SelectorLog] [AlgorithmPID] mPICounter:%d, upgradeCounter:%d, mPIDBandwidth:%lld, "
                             "maxBandwidth:%.2f",
                             mPICounter, static_cast<int>(std::min<int64_t>(threshold, INT32_MAX)), ll(pidBandwidth),
                             static_cast<double>(maxSample));
                if (mPICounter >= threshold) {
                    int reachable = current;
                    if (!mLevels.empty()) {
                        // The PID value decides when to rise, the largest sample how far: a ratio
                        // of 0.8 and a maximum of 3000000 reach the highest level up to 2400000.
                        const int at =
                            indexAtMost(mSafeBandwidthRatio * static_cast<double>(maxSample));
                        reachable = mLevels[static_cast<size_t>(std::max(at, 0))];
                    }
                    target = std::max(reachable, current);
                    if (static_cast<double>(mFirstFrameTime) >= mBufferLength * 1000) target = current;
                    // The count is cleared only by a real rise, so a blocked one is tried again on
                    // the next call that still favours it.
                    if (target > current) mPICounter = 0;
                }
            } else {
                SWITCHER_LOG("[SelectorLog] [AlgorithmPID] mPICounter:%d, mPIDBandwidth:%lld, maxBandwidth:%.2f",
                             mPICounter, ll(pidBandwidth), static_cast<double>(maxSample));
                mPICounter = 0;
            }
        }
        decision = mapTarget(target, current);
    }

    decisionTail("AlgorithmPID", current, decision, static_cast<double>(mean), false, true);
    if (decision != current) ++mSwitchCount;
    return decision;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
