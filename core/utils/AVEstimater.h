#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>

#include "core/utils/AVTime.h"

namespace com {
namespace xq {
namespace zvm {
namespace utils {

// Timestamped samples (ms) of one quantity inside a sliding window, with the
// rates, means, maxima and spread derived from them. Used with T = int and
// T = double. Every operation holds the estimator's mutex, so producers and
// readers may share one estimator across threads.
template <typename T>
class AVEstimater {
public:
    using Clock = int64_t (*)();

    // clock: the "now" of the queries (DataAvgSize, DataMax, variance).
    AVEstimater(int windowMs, int maxCount, Clock clock = &AVTime::getSystemTimeV1)
        : mWindowMs(windowMs), mMaxCount(maxCount), mClock(clock ? clock : &AVTime::getSystemTimeV1) {}

    AVEstimater(const AVEstimater&) = delete;
    AVEstimater& operator=(const AVEstimater&) = delete;

    // Drops the oldest sample when more than maxCount are held, then the
    // samples older than time - window, then appends (so at most maxCount + 1
    // samples are held).
    void update(int64_t time, T value) {
        std::lock_guard<std::mutex> lock(mLock);
        if (mSamples.size() > static_cast<size_t>(mMaxCount < 0 ? 0 : mMaxCount)) mSamples.pop_front();
        eraseOlderThan(time);
        mSamples.push_back(Sample{value, time});
    }

    // Drops the samples older than time - window (takes the lock itself).
    void checkAndErase_l(int64_t time) {
        std::lock_guard<std::mutex> lock(mLock);
        eraseOlderThan(time);
    }

    void reset() {
        std::lock_guard<std::mutex> lock(mLock);
        mSamples.clear();
    }

    size_t size() {
        std::lock_guard<std::mutex> lock(mLock);
        return mSamples.size();
    }

    // Sum of the values (each truncated to an integer) per second over the
    // span from the oldest to the newest sample; 0 without a positive span.
    double rate() {
        std::lock_guard<std::mutex> lock(mLock);
        if (mSamples.size() < 2) return 0;
        const int64_t span = mSamples.back().time - mSamples.front().time;
        if (span <= 0) return 0;
        return static_cast<double>(sumAsInt()) * 1000.0 / static_cast<double>(span);
    }

    // Integer mean of the samples inside the window ending now; 0 when none.
    int DataAvgSize() {
        std::lock_guard<std::mutex> lock(mLock);
        eraseOlderThan(mClock());
        if (mSamples.empty()) return 0;
        return static_cast<int>(sumAsInt() / static_cast<int64_t>(mSamples.size()));
    }

    // Largest sample inside the window ending now; 0 when none or all negative.
    int DataMax() {
        std::lock_guard<std::mutex> lock(mLock);
        eraseOlderThan(mClock());
        int maxValue = 0;
        for (const Sample& s : mSamples) {
            const int v = static_cast<int>(s.value);
            if (v > maxValue) maxValue = v;
        }
        return maxValue;
    }

    // Standard deviation of the per-bucket means inside the window ending
    // now. Buckets are bucketMs long, aligned on the oldest sample; empty
    // buckets are ignored. 0 with fewer than two samples or buckets.
    double variance(int bucketMs) {
        std::lock_guard<std::mutex> lock(mLock);
        if (mSamples.size() < 2 || bucketMs <= 0) return 0;
        eraseOlderThan(mClock());
        if (mSamples.empty()) return 0;

        struct Bucket {
            double sum = 0;
            size_t count = 0;
        };
        std::map<int64_t, Bucket> buckets;
        const int64_t start = mSamples.front().time;
        for (const Sample& s : mSamples) {
            const int64_t offset = s.time - start;
            int64_t index = offset / bucketMs;
            if (offset < 0 && offset % bucketMs != 0) --index; // floor
            Bucket& b = buckets[index];
            b.sum += static_cast<double>(s.value);
            ++b.count;
        }
        if (buckets.size() < 2) return 0;

        double meanOfMeans = 0;
        for (const auto& entry : buckets) meanOfMeans += entry.second.sum / static_cast<double>(entry.second.count);
        const double m = static_cast<double>(buckets.size());
        meanOfMeans /= m;
        double squares = 0;
        for (const auto& entry : buckets) {
            const double d = entry.second.sum / static_cast<double>(entry.second.count) - meanOfMeans;
            squares += d * d;
        }
        return std::sqrt(squares / m);
    }

private:
    struct Sample {
        T value;
        int64_t time;
    };

    void eraseOlderThan(int64_t time) {
        const int64_t limit = time - mWindowMs;
        while (!mSamples.empty() && mSamples.front().time < limit) mSamples.pop_front();
    }

    int64_t sumAsInt() const {
        int64_t sum = 0;
        for (const Sample& s : mSamples) sum += static_cast<int64_t>(s.value);
        return sum;
    }

    std::mutex mLock;
    const int mWindowMs;
    const int mMaxCount;
    const Clock mClock;
    std::list<Sample> mSamples; // oldest first
};

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
