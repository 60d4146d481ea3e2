#pragma once

#include <cstdint>
#include <ctime>

namespace com {
namespace xq {
namespace zvm {
namespace utils {

// Process-wide clocks. Times are milliseconds unless a name says otherwise.
// Everything here is thread-safe.
class AVTime {
public:
    AVTime() = delete;

    // Monotonic clock (CLOCK_MONOTONIC).
    static int64_t getSystemTime();
    static int64_t getSystemNanoTime();
    // Fills ts from the monotonic clock and returns the same instant in ms.
    static int64_t getCurrentTime(timespec& ts);
    // The monotonic clock is always available.
    static bool getHaveClockGettime();

    // The clock the estimators and players read: the continuous clock
    // (CLOCK_BOOTTIME, keeps running across suspend) when enabled with
    // setEnableMachTime, otherwise getSystemTime().
    static int64_t getSystemTimeV1();
    // Selects the continuous clock for getSystemTimeV1 (off at start).
    static void setEnableMachTime(int on);

    // Wall clock (gettimeofday); only for timestamps that leave the process.
    static int64_t getCurrentTimeOfDay();
};

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
