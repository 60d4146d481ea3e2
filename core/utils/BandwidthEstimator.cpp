/*
 * Estimates download bandwidth from recent speed samples, leaving out values beyond the speed
 * limits and statistical outliers. updateDownloadSpeed() stores each sample and, in smoothed mode,
 * also stores the mean of the current window as an estimate. The getters then read either the
 * latest estimate or a mean computed on the spot, and return -1 when there is too little fresh
 * data. One mutex guards both histories, and the methods ending in _l expect the caller to hold
 * it.
 */
#include "core/utils/BandwidthEstimator.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace com {
namespace xq {
namespace zvm {
namespace utils {

namespace {

// Needs at least one value, since an empty list would divide zero by zero; callers test for empty
// first.
template <typename Values>
double meanOf(const Values& values) {
    double sum = 0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

// Population standard deviation: the square root of the mean squared
// difference from the mean.
template <typename Values>
double deviationOf(const Values& values) {
    const double mean = meanOf(values);
    double squares = 0;
    for (double v : values) squares += (v - mean) * (v - mean);
    return std::sqrt(squares / static_cast<double>(values.size()));
}

std::vector<double> valuesOf(const std::vector<BandwidthEstimator::Sample>& samples) {
    std::vector<double> values;
    values.reserve(samples.size());
    for (const BandwidthEstimator::Sample& s : samples) values.push_back(s.value);
    return values;
}

} // namespace

BandwidthEstimator* BandwidthEstimator::SharedInstance() {
    static BandwidthEstimator instance;
    return &instance;
}

// An empty clock falls back to AVTime::getSystemTimeV1.
BandwidthEstimator::BandwidthEstimator(Clock clock)
    : mClock(clock ? std::move(clock) : Clock(&AVTime::getSystemTimeV1)) {}

void BandwidthEstimator::updateDownloadSpeed(const yqbkit::String& key, double speed) {
    std::lock_guard<std::mutex> lock(mMutex);
    const int64_t now = mClock();
    // Stored unfiltered: limits and outlier tests apply on reading, so changed limits also cover
    // samples already held.
    mSamples.push_back(Sample{key, now, speed});
    while (mSamples.size() > static_cast<size_t>(std::max(mCapacity, 0))) mSamples.pop_front();

    if (!mSmoothed) return;
    const std::vector<Sample> valid = findValidSamples_l(now - mWindow, now);
    // Without enough valid samples no estimate is added, and the previous one stays in use until
    // it reaches mMaxAge.
    if (valid.empty()) return;
    mEstimates.push_back(Sample{key, now, meanOf(valuesOf(valid))});
    while (mEstimates.size() > static_cast<size_t>(std::max(mCapacity, 0))) mEstimates.pop_front();
}

double BandwidthEstimator::getEstimatedBandwidth() {
    std::lock_guard<std::mutex> lock(mMutex);
    const int64_t now = mClock();
    if (mSmoothed) {
        if (mEstimates.empty() || now - mEstimates.back().time >= mMaxAge) return -1;
        return mEstimates.back().value;
    }
    const std::vector<Sample> valid = findValidSamples_l(now - mWindow, now);
    return valid.empty() ? -1 : meanOf(valuesOf(valid));
}

double BandwidthEstimator::getEstimatedBandwidthAverage() {
    std::lock_guard<std::mutex> lock(mMutex);
    const std::vector<double> recent = recentEstimates_l(mClock());
    return recent.empty() ? -1 : meanOf(recent);
}

double BandwidthEstimator::getEstimatedBandwidthStandardDeviation() {
    std::lock_guard<std::mutex> lock(mMutex);
    const std::vector<double> recent = recentEstimates_l(mClock());
    return recent.empty() ? -1 : deviationOf(recent);
}

double BandwidthEstimator::getSamplesStandardDeviation() {
    std::lock_guard<std::mutex> lock(mMutex);
    const int64_t now = mClock();
    const std::vector<Sample> valid = findValidSamples_l(now - mWindow, now);
    return valid.empty() ? -1 : deviationOf(valuesOf(valid));
}

std::vector<BandwidthEstimator::Sample> BandwidthEstimator::findValidSamples(int64_t from, int64_t to) {
    std::lock_guard<std::mutex> lock(mMutex);
    return findValidSamples_l(from, to);
}

std::vector<BandwidthEstimator::Sample> BandwidthEstimator::findValidSamples_l(int64_t from, int64_t to) const {
    // Judged by the newest sample alone: once that is mMaxAge old, the whole history counts as
    // stale.
    if (mSamples.empty() || to - mSamples.back().time >= mMaxAge) return {};
    const double minSpeed = mMinSpeed;
    const double maxSpeed = mMaxSpeed;
    std::vector<Sample> kept;
    for (auto it = mSamples.rbegin(); it != mSamples.rend(); ++it) {
        // Samples are appended in clock order, so everything further back is older still and the
        // walk can stop.
        if (it->time < from) break;
        if (it->time <= to && it->value >= minSpeed && it->value <= maxSpeed) kept.push_back(*it);
    }
    // The walk ran from newest to oldest; this restores time order.
    std::reverse(kept.begin(), kept.end());
    return findInliers(kept);
}

// Keeps samples within 1.5 interquartile ranges of the quartiles, in their incoming order. For 10,
// 11, 12, 13, 14, 100 the quartiles are 11 and 14, so the bounds are 6.5 and 18.5 and 100 is
// dropped.
std::vector<BandwidthEstimator::Sample> BandwidthEstimator::findInliers(const std::vector<Sample>& samples) {
    // Not-a-number values break the ordering the quartiles need and can never
    // be kept, so they leave before the sort.
    std::vector<Sample> sorted;
    sorted.reserve(samples.size());
    for (const Sample& s : samples) {
        if (!std::isnan(s.value)) sorted.push_back(s);
    }
    const size_t n = sorted.size();
    // Two or fewer samples give no result at all, so an estimate needs at least three.
    if (n <= 2) return {};
    std::sort(sorted.begin(), sorted.end(), &Sample::ValueIncrement);
    const auto v = [&sorted](size_t i) { return sorted[i].value; };

    const size_t q = n / 4;
    // Start of the upper half; with an odd n the middle value belongs to neither half.
    const size_t h = n / 2 + n % 2;
    double q1;
    double q3;
    // Each half holds n / 2 values. This bit is set when that is odd, so a half has a single
    // middle value (n = 6: v(1) and v(4)); otherwise the two middle ones are averaged (n = 8:
    // v(1), v(2) and v(5), v(6)).
    if (n & 2) {
        q1 = v(q);
        q3 = v(h + q);
    } else {
        q1 = (v(q - 1) + v(q)) / 2;
        q3 = (v(h + q - 1) + v(h + q)) / 2;
    }
    const double iqr = q3 - q1;
    const double low = q1 - 1.5 * iqr;
    const double high = q3 + 1.5 * iqr;

    std::vector<Sample> inliers;
    inliers.reserve(n);
    for (const Sample& s : samples) {
        if (s.value >= low && s.value <= high) inliers.push_back(s);
    }
    return inliers;
}

// Returns the estimates of the last window, newest first, which is fine for a mean or deviation.
// Outside smoothed mode the result is empty, so both callers report -1.
std::vector<double> BandwidthEstimator::recentEstimates_l(int64_t now) const {
    std::vector<double> recent;
    if (!mSmoothed || mEstimates.empty() || now - mEstimates.back().time >= mMaxAge) return recent;
    const int64_t from = now - mWindow;
    for (auto it = mEstimates.rbegin(); it != mEstimates.rend(); ++it) {
        // Skips an estimate stamped later than now instead of stopping, as older ones may still
        // fall in the window.
        if (it->time > now) continue;
        if (it->time < from) break;
        recent.push_back(it->value);
    }
    return recent;
}

// Returns true when the limits changed. Negative or unchanged limits return false and leave the
// estimates alone.
bool BandwidthEstimator::setSpeedLimits(int maxSpeed, int minSpeed) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (maxSpeed < 0 || minSpeed < 0) return false;
    if (maxSpeed == mMaxSpeed && minSpeed == mMinSpeed) return false;
    mMaxSpeed = maxSpeed;
    mMinSpeed = minSpeed;
    // Stored estimates were averaged under the old limits. In smoothed mode the getters give -1
    // until a new sample produces an estimate.
    mEstimates.clear();
    return true;
}

bool BandwidthEstimator::setWindow(int windowMs) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (windowMs <= 0 || windowMs == mWindow) return false;
    mWindow = windowMs;
    // Drops means taken over the old window length; the raw samples stay.
    mEstimates.clear();
    return true;
}

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
