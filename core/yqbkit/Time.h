/*
 * Gives the kit its time types, which hold signed 64-bit nanoseconds. TimePoint::now reads the
 * clock chosen by its template argument through detail::clockNow; subtracting two points gives a
 * TimeDelta, and adding a delta to a point gives a point again. The arithmetic is plain integer
 * arithmetic without overflow checks.
 */
#pragma once

#include <cstdint>
#include <ctime>

namespace com {
namespace xq {
namespace yqbkit {

// A signed count of nanoseconds.
class TimeDelta {
public:
    constexpr TimeDelta() noexcept = default;
    // Explicit, so a bare number cannot pass for a duration without its unit being considered.
    constexpr explicit TimeDelta(int64_t nanoseconds) noexcept : mNanos(nanoseconds) {}

    static constexpr TimeDelta fromNanoseconds(int64_t n) noexcept { return TimeDelta(n); }
    static constexpr TimeDelta fromMicroseconds(int64_t us) noexcept { return TimeDelta(us * 1000); }
    static constexpr TimeDelta fromMilliseconds(int64_t ms) noexcept { return TimeDelta(ms * 1000000); }
    // The product must fit in 64 bits, which limits s to about 9.2 billion seconds, or 292 years,
    // either way.
    static constexpr TimeDelta fromSeconds(int64_t s) noexcept { return TimeDelta(s * 1000000000); }

    constexpr int64_t nanoseconds() const noexcept { return mNanos; }
    // Division drops the fraction towards zero: 1999 ns gives 1 and -1999 ns gives -1. Compare
    // deltas themselves where less than a unit matters.
    constexpr int64_t microseconds() const noexcept { return mNanos / 1000; }
    constexpr int64_t milliseconds() const noexcept { return mNanos / 1000000; }

    constexpr TimeDelta operator+(TimeDelta o) const noexcept { return TimeDelta(mNanos + o.mNanos); }
    constexpr TimeDelta operator-(TimeDelta o) const noexcept { return TimeDelta(mNanos - o.mNanos); }
    constexpr bool operator==(TimeDelta o) const noexcept { return mNanos == o.mNanos; }
    constexpr bool operator!=(TimeDelta o) const noexcept { return mNanos != o.mNanos; }
    constexpr bool operator<(TimeDelta o) const noexcept { return mNanos < o.mNanos; }
    constexpr bool operator<=(TimeDelta o) const noexcept { return mNanos <= o.mNanos; }
    constexpr bool operator>(TimeDelta o) const noexcept { return mNanos > o.mNanos; }
    constexpr bool operator>=(TimeDelta o) const noexcept { return mNanos >= o.mNanos; }

private:
    int64_t mNanos = 0;
};

enum class Clock {
    Steady, // monotonic: every time-out, task time and idle time of the kit
    // Can jump when the system time is set, so differences between two readings may be wrong or
    // negative.
    System, // wall clock, microsecond resolution
    Fast1,  // raw tick counter, scaled to nanoseconds
};

namespace detail {
int64_t clockNow(Clock clock) noexcept;
}

// Nanoseconds on one clock.
template <Clock C>
class TimePoint {
public:
    // Starts at 0, the origin of the clock, not at the present time.
    constexpr TimePoint() noexcept = default;
    constexpr explicit TimePoint(int64_t nanoseconds) noexcept : mNanos(nanoseconds) {}

    static TimePoint now() noexcept { return TimePoint(detail::clockNow(C)); }

    constexpr int64_t nanoseconds() const noexcept { return mNanos; }
    // Both points must be of the same clock, since each Clock makes a separate type and mixing
    // them does not compile. A start at 5000000000 and an end at 7500000000 give a delta whose
    // milliseconds() is 2500.
    constexpr TimeDelta operator-(TimePoint o) const noexcept { return TimeDelta(mNanos - o.mNanos); }
    constexpr TimePoint operator+(TimeDelta d) const noexcept { return TimePoint(mNanos + d.nanoseconds()); }
    constexpr TimePoint operator-(TimeDelta d) const noexcept { return TimePoint(mNanos - d.nanoseconds()); }
    constexpr bool operator==(TimePoint o) const noexcept { return mNanos == o.mNanos; }
    constexpr bool operator!=(TimePoint o) const noexcept { return mNanos != o.mNanos; }
    constexpr bool operator<(TimePoint o) const noexcept { return mNanos < o.mNanos; }
    constexpr bool operator<=(TimePoint o) const noexcept { return mNanos <= o.mNanos; }
    constexpr bool operator>(TimePoint o) const noexcept { return mNanos > o.mNanos; }
    constexpr bool operator>=(TimePoint o) const noexcept { return mNanos >= o.mNanos; }

private:
    int64_t mNanos = 0;
};

using SteadyTime = TimePoint<Clock::Steady>;

} // namespace yqbkit
} // namespace xq
} // namespace com
