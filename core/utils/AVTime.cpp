/*
 * Reads the system clocks and converts them to whole milliseconds or nanoseconds. The one piece of
 * state that changes is an atomic flag, which getSystemTimeV1() checks on each call to pick its
 * clock.
 */
#include "core/utils/AVTime.h"

#include <sys/time.h>

#include <atomic>

namespace com {
namespace xq {
namespace zvm {
namespace utils {

namespace {

std::atomic<bool> gContinuousTimeEnabled{false};

// Ticks of the continuous clock and their length in nanoseconds
// (numer / denom); on Linux a tick is one nanosecond.
struct Timebase {
    uint32_t numer;
    uint32_t denom;
};

const Timebase& continuousTimebase() {
    static const Timebase timebase{1, 1};
    return timebase;
}

uint64_t continuousTicks() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

} // namespace

int64_t AVTime::getSystemTime() {
    timespec ts{};
    return getCurrentTime(ts);
}

int64_t AVTime::getSystemNanoTime() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t AVTime::getCurrentTime(timespec& ts) {
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Integer division drops what is below a millisecond: 5 s and 999999999 ns give 5999.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool AVTime::getHaveClockGettime() {
    return true;
}

int64_t AVTime::getSystemTimeV1() {
    if (!gContinuousTimeEnabled.load(std::memory_order_relaxed)) return getSystemTime();
    const Timebase& tb = continuousTimebase();
    if (tb.denom == 0) return getSystemTime();
    // Multiplies before dividing to keep precision: 2500000 ticks at 1/1 give 2 ms.
    return static_cast<int64_t>(continuousTicks() * tb.numer / (tb.denom * 1000000ull));
}

// Any non-zero value enables it. The two clocks differ by the time spent suspended, so an interval
// measured across a switch can be off by that much.
void AVTime::setEnableMachTime(int on) {
    gContinuousTimeEnabled.store(on != 0, std::memory_order_relaxed);
}

int64_t AVTime::getCurrentTimeOfDay() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
