#include "core/yqbkit/Time.h"

#include <sys/time.h>

namespace com {
namespace xq {
namespace yqbkit {
namespace detail {

int64_t clockNow(Clock clock) noexcept {
    switch (clock) {
    case Clock::System: {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        return (static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec) * 1000;
    }
    case Clock::Fast1: {
        // The raw monotonic clock already counts nanoseconds: its timebase is 1/1.
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    case Clock::Steady:
    default: {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    }
}

} // namespace detail
} // namespace yqbkit
} // namespace xq
} // namespace com
