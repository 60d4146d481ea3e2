#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/utils/AVFormatUtils.h"
#include "core/utils/AVStallCounter.h"
#include "core/utils/AVTime.h"

using namespace com::xq::zvm::utils;

namespace {

int64_t clockMs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Restores the default clock of getSystemTimeV1 when a test ends.
struct ContinuousTimeGuard {
    ~ContinuousTimeGuard() { AVTime::setEnableMachTime(0); }
};

} // namespace

TEST(AVTime, MonotonicClocksNeverGoBackAndAgree) {
    int64_t lastMs = AVTime::getSystemTime();
    int64_t lastNs = AVTime::getSystemNanoTime();
    for (int i = 0; i < 1000; ++i) {
        const int64_t ns0 = AVTime::getSystemNanoTime();
        const int64_t ms = AVTime::getSystemTime();
        const int64_t ns1 = AVTime::getSystemNanoTime();
        ASSERT_GE(ns0, lastNs);
        ASSERT_GE(ms, lastMs);
        ASSERT_LE(ns0 / 1000000, ms);
        ASSERT_LE(ms, ns1 / 1000000);
        lastMs = ms;
        lastNs = ns1;
    }
    EXPECT_TRUE(AVTime::getHaveClockGettime());
}

TEST(AVTime, GetCurrentTimeFillsTimespecConsistently) {
    const int64_t before = AVTime::getSystemTime();
    timespec ts{-1, -1};
    const int64_t ms = AVTime::getCurrentTime(ts);
    const int64_t after = AVTime::getSystemTime();
    EXPECT_GE(ts.tv_nsec, 0);
    EXPECT_LT(ts.tv_nsec, 1000000000);
    EXPECT_EQ(ms, static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
    EXPECT_LE(before, ms);
    EXPECT_LE(ms, after);
}

TEST(AVTime, SystemTimeV1FollowsTheSelectedClock) {
    ContinuousTimeGuard guard;
    AVTime::setEnableMachTime(0);
    int64_t before = clockMs(CLOCK_MONOTONIC);
    const int64_t monotonic = AVTime::getSystemTimeV1();
    int64_t after = clockMs(CLOCK_MONOTONIC);
    EXPECT_LE(before, monotonic);
    EXPECT_LE(monotonic, after);

    // The continuous clock also counts suspended time, so switching to it
    // never moves the reading backwards.
    AVTime::setEnableMachTime(7);
    before = clockMs(CLOCK_BOOTTIME);
    const int64_t continuous = AVTime::getSystemTimeV1();
    after = clockMs(CLOCK_BOOTTIME);
    EXPECT_LE(before, continuous);
    EXPECT_LE(continuous, after);
    EXPECT_GE(continuous, monotonic);
    EXPECT_GE(AVTime::getSystemTimeV1(), continuous);

    AVTime::setEnableMachTime(0);
    before = clockMs(CLOCK_MONOTONIC);
    const int64_t again = AVTime::getSystemTimeV1();
    after = clockMs(CLOCK_MONOTONIC);
    EXPECT_LE(before, again);
    EXPECT_LE(again, after);
}

TEST(AVTime, TimeOfDayIsTheWallClockInMs) {
    const int64_t wall = AVTime::getCurrentTimeOfDay();
    const int64_t seconds = static_cast<int64_t>(time(nullptr));
    // Only the scale and epoch matter here; a minute absorbs any clock step.
    EXPECT_NEAR(static_cast<double>(wall / 1000), static_cast<double>(seconds), 60.0);
}

namespace {

class ManualStallCounter : public AVStallCounter {
public:
    using AVStallCounter::AVStallCounter;
    int64_t now = 0;
    int64_t time_ms() override { return now; }
};

struct StallStep {
    bool frame; // false: getStats()
    int64_t at;
    int expectedStats;
};

struct StallCase {
    const char* name;
    int thresholdMs;
    std::vector<StallStep> steps;
};

} // namespace

TEST(AVStallCounter, CountsGapsThatReachTheThreshold) {
    const std::vector<StallCase> cases = {
        {"one stall among short gaps", 200,
         {{true, 0, 0}, {true, 100, 0}, {true, 500, 0}, {true, 600, 0},
          {false, 650, 400 * 1000 + 1}, {false, 660, 0}}},
        {"open gap counted once, rest added by the next frame", 200,
         {{true, 1000, 0}, {false, 1300, 300 * 1000 + 1}, {true, 1400, 0},
          {false, 1410, 100 * 1000}, {false, 1500, 0}}},
        {"open gap reported twice keeps a single count", 200,
         {{true, 0, 0}, {false, 300, 300 * 1000 + 1}, {false, 600, 300 * 1000},
          {true, 650, 0}, {false, 660, 50 * 1000}}},
        {"gap equal to the threshold is a stall", 200,
         {{true, 0, 0}, {true, 200, 0}, {true, 399, 0}, {false, 400, 200 * 1000 + 1}}},
        {"several stalls accumulate", 100,
         {{true, 0, 0}, {true, 150, 0}, {true, 200, 0}, {true, 450, 0},
          {false, 460, 400 * 1000 + 2}}},
        {"no frame, nothing to report", 200, {{false, 5000, 0}, {false, 9000, 0}}},
    };
    for (const StallCase& c : cases) {
        SCOPED_TRACE(c.name);
        ManualStallCounter counter(c.thresholdMs);
        for (const StallStep& step : c.steps) {
            counter.now = step.at;
            if (step.frame) {
                counter.onFrame();
            } else {
                EXPECT_EQ(counter.getStats(), step.expectedStats) << "at " << step.at;
            }
        }
    }
}

TEST(AVStallCounter, DefaultClockIsMonotonicMs) {
    AVStallCounter counter(200);
    const int64_t before = AVTime::getSystemTime();
    const int64_t now = counter.time_ms();
    const int64_t after = AVTime::getSystemTime();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(AVFormatUtils, DataToHexWritesTwoDigitsPerByteAndNoTerminator) {
    struct Case {
        std::vector<uint8_t> data;
        int lowercase;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{0x0a, 0xff}, 0, "0AFF"},
        {{0x0a, 0xff}, 1, "0aff"},
        {{0x00, 0x10, 0x9c, 0xe7}, 0, "00109CE7"},
        {{0x00, 0x10, 0x9c, 0xe7}, 2, "00109ce7"},
        {{}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        char out[16];
        std::memset(out, '#', sizeof out);
        const int len = static_cast<int>(c.data.size());
        EXPECT_EQ(zv_data_to_hex(out, c.data.data(), len, c.lowercase), out);
        EXPECT_EQ(std::string(out, 2 * c.data.size()), c.expected);
        for (size_t i = 2 * c.data.size(); i < sizeof out; ++i) ASSERT_EQ(out[i], '#') << i;
    }
}

TEST(AVFormatUtils, U64SprintfBehavesLikeSnprintf) {
    char buf[32];
    EXPECT_EQ(u64_sprintf(buf, sizeof buf, 18446744073709551615ull), 20);
    EXPECT_STREQ(buf, "18446744073709551615");
    EXPECT_EQ(u64_sprintf(buf, sizeof buf, 0), 1);
    EXPECT_STREQ(buf, "0");

    // Truncated output still reports the full length.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(u64_sprintf(buf, 5, 1234567890ull), 10);
    EXPECT_STREQ(buf, "1234");
    EXPECT_EQ(buf[5], '#');

    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(u64_sprintf(buf, 0, 42), 2);
    EXPECT_EQ(u64_sprintf(buf, -1, 42), 2);
    EXPECT_EQ(buf[0], '#');
}

TEST(AVFormatUtils, CpuNumberIsTheOnlineCountAndAtLeastOne) {
    const int n = get_cpu_number();
    EXPECT_GE(n, 1);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online >= 2) {
        EXPECT_EQ(n, online);
    }
}
