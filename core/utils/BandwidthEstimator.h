#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include "core/utils/AVTime.h"
#include "core/yqbkit/String.h"

namespace com {
namespace xq {
namespace zvm {
namespace utils {

// Download-bandwidth estimator shared by the players of the process.
//
// Keeps two time-stamped series, oldest first, each bounded by the capacity:
// the raw speeds reported by updateDownloadSpeed and, when smoothing is on, a
// smoothed series whose every point is the mean of the raw speeds of the
// last window after outliers were removed with the interquartile rule.
//
// Only raw speeds inside [min speed, max speed] count. Both limits start at
// 0, so only zero speeds count until setSpeedLimits widens the range.
//
// Every operation holds one mutex for its whole run and reads the clock once.
// Times are milliseconds of the clock given to the constructor
// (AVTime::getSystemTimeV1 by default; tests pass a manual clock).
class BandwidthEstimator {
public:
    using Clock = std::function<int64_t()>;

    struct Sample {
        yqbkit::String key; // the name the player attaches to the download; stored, never read
        int64_t time = 0;   // ms
        double value = 0;   // bits per second

        // Orders by value, ascending.
        static bool ValueIncrement(const Sample& a, const Sample& b) { return a.value < b.value; }
    };

    // The process-wide estimator, created on first use with the starting
    // values and the default clock, destroyed at process exit.
    static BandwidthEstimator* SharedInstance();

    // A private estimator with the starting values; an empty clock means the
    // default one.
    explicit BandwidthEstimator(Clock clock = &AVTime::getSystemTimeV1);

    BandwidthEstimator(const BandwidthEstimator&) = delete;
    BandwidthEstimator& operator=(const BandwidthEstimator&) = delete;

    // Appends {key, now, speed} to the raw series and, when smoothing is on
    // and the window holds valid samples, their mean to the smoothed series.
    void updateDownloadSpeed(const yqbkit::String& key, double speed);

    // Smoothed: the newest estimate when it is younger than the maximum age.
    // Otherwise: the mean of the valid samples of the window. -1 when none.
    double getEstimatedBandwidth();
    // Mean and population standard deviation of the recent estimates (those
    // of the window ending now); -1 when not smoothed, when the newest
    // estimate is not younger than the maximum age, or when there are none.
    double getEstimatedBandwidthAverage();
    double getEstimatedBandwidthStandardDeviation();
    // Population standard deviation of the valid samples of the window; -1
    // when there are none.
    double getSamplesStandardDeviation();

    // Raw samples of [from, to] whose value lies inside the limits, with
    // outliers removed (findInliers), oldest first. Empty when the newest raw
    // sample is not younger than the maximum age at `to`.
    std::vector<Sample> findValidSamples(int64_t from, int64_t to);

    // Interquartile outlier filter: keeps, in input order, the samples inside
    // [Q1 - 1.5 IQR, Q3 + 1.5 IQR]. Values that are not numbers are dropped
    // before the quartiles are taken; fewer than three numbers give nothing.
    static std::vector<Sample> findInliers(const std::vector<Sample>& samples);

    // Applies the limits when both are >= 0 and at least one differs from the
    // current one; returns whether they were applied. Applying clears the
    // smoothed series.
    bool setSpeedLimits(int maxSpeed, int minSpeed);
    // Applies the window (ms) when it is > 0 and differs; returns whether it
    // was applied. Applying clears the smoothed series.
    bool setWindow(int windowMs);

private:
    friend class BandwidthEstimatorTestPeer;

    std::vector<Sample> findValidSamples_l(int64_t from, int64_t to) const;
    // The estimates of [now - window, now], newest first; empty unless
    // smoothing is on and the newest estimate is younger than the maximum age.
    std::vector<double> recentEstimates_l(int64_t now) const;

    int32_t mMaxAge = 5000;
    int32_t mWindow = 30000;
    int32_t mMaxSpeed = 0;
    int32_t mMinSpeed = 0;
    int32_t mCapacity = 300;
    std::list<Sample> mSamples; // oldest first
    // Always on in the player. Off: no estimates are appended and
    // getEstimatedBandwidth answers from the raw samples.
    bool mSmoothed = true;
    std::list<Sample> mEstimates; // oldest first
    std::mutex mMutex;
    const Clock mClock;
};

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
