/*
 * Feeds a speed sampler from a clock that the test sets by hand and compares its answers with
 * speeds worked out in advance. A table of steps goes to run(), which makes a fresh sampler, moves
 * the clock to the step's time and then makes one call. Speeds are bytes per second from integer
 * arithmetic, bytes * 1000 / milliseconds, cut off and not rounded. The order of steps matters,
 * because an answer depends on the bytes and times gathered since the last reset.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/utils/SpeedSampler2.h"

using com::xq::zvm::utils::SpeedSampler2;

namespace {

enum class Op { Reset, Add, Get };

struct Step {
    int64_t time;
    Op op;
    int arg;          // window for Reset, bytes for Add
    int64_t expected; // speed answered by Add / Get (ignored for Reset)
};

// Uses EXPECT and not ASSERT, so a wrong answer does not hide the steps after it. The trace name
// and step index tell which table row failed.
void run(const char* name, const std::vector<Step>& steps) {
    SCOPED_TRACE(name);
    int64_t now = 0;
    // The sampler reads now through the reference, so assigning to now is all it takes to move its
    // clock.
    SpeedSampler2 s([&now] { return now; });
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& st = steps[i];
        // The time must be set before the call, since the sampler asks for it during the call.
        // Nothing requires times to rise.
        now = st.time;
        switch (st.op) {
        case Op::Reset:
            s.reset(st.arg);
            break;
        case Op::Add:
            EXPECT_EQ(s.add(st.arg), st.expected) << "step " << i;
            break;
        case Op::Get:
            EXPECT_EQ(s.getSpeed(), st.expected) << "step " << i;
            break;
        }
    }
}

} // namespace

TEST(SpeedSampler2, Sequences) {
    run("before any reset the window is 0", {
                                                {0, Op::Get, 0, 0},
                                                {100, Op::Get, 0, 0},
                                            });
    // The add at 4000 comes 2500 ms after the one at 1500, more than the 2000 ms window, so the
    // first 1000 bytes are forgotten and the speed is 0.
    run("one add, then a restart after a whole window", {
                                                            {1000, Op::Reset, 2000, 0},
                                                            {1500, Op::Add, 1000, 2000}, // 1000 B in 500 ms
                                                            {1500, Op::Get, 0, 2000},
                                                            {4000, Op::Add, 0, 0}, // 2500 ms later: restart
                                                            {4000, Op::Get, 0, 0},
                                                        });
    // A gap of exactly one window already restarts. The 3000 bytes are then spread over 2000 ms,
    // and 500 ms later over 2500 ms.
    run("restart keeps the new bytes over one window", {
                                                           {0, Op::Reset, 2000, 0},
                                                           {2000, Op::Add, 3000, 1500}, // 3000 B * 1000 / 2000
                                                           {2500, Op::Get, 0, 1200},    // 3000 B over 2500 ms
                                                       });
    // After the scaling at 1200 the sampler stands at 1000 bytes over 1000 ms. At 1500 the span is
    // 1000 + 300 ms, and at 2199 it is 1000 + 999. At 2200 the last add is exactly one window old,
    // which gives 0.
    run("accumulated bytes are scaled down to one window", {
                                                               {0, Op::Reset, 1000, 0},
                                                               {600, Op::Add, 500, 833}, // 500 * 1000 / 600
                                                               // 1200 B over 1200 ms -> 1000 B over 1000 ms
                                                               {1200, Op::Add, 700, 1000},
                                                               // D = 1300: A = 1000 * 1000 / 1300 = 769
                                                               {1500, Op::Get, 0, 769},
                                                               {2199, Op::Get, 0, 1000 * 1000 / 1999},
                                                               {2200, Op::Get, 0, 0}, // a whole window old
                                                           });
    // The first add has no time to divide by and answers the old speed, 0, but its bytes are kept:
    // the next add reports 200 bytes over 100 ms. The third has no new time either, but the span
    // is still 100 ms.
    run("no elapsed time keeps the last speed", {
                                                    {0, Op::Reset, 1000, 0},
                                                    {0, Op::Add, 100, 0},
                                                    {100, Op::Add, 100, 2000}, // 200 B over 100 ms
                                                    {100, Op::Add, 50, 2500},  // 250 B over 100 ms
                                                });
    // The -1 is answered with 0 and moves neither the bytes nor the last time. At 300 the 400
    // bytes are still there, giving 1333.
    run("negative amounts change nothing", {
                                               {0, Op::Reset, 1000, 0},
                                               {200, Op::Add, 400, 2000},
                                               {300, Op::Add, -1, 0},
                                               {300, Op::Get, 0, 400 * 1000 / 300}, // last time still 200
                                               {400, Op::Add, 0, 400 * 1000 / 400},
                                           });
    // add() puts 2000 ms in place of the window 0, while getSpeed() answers 0 for the same state.
    // At 2400 the last add is 1900 ms old, so nothing restarts: 1100 * 2000 / 2400 = 916 bytes,
    // and 916 * 1000 / 2000 = 458. At 4400 the gap is exactly 2000 ms.
    run("a window that is not positive counts as 2000 ms when adding", {
                                                                           {0, Op::Reset, 0, 0},
                                                                           {500, Op::Add, 1000, 2000},
                                                                           {500, Op::Get, 0, 0},
                                                                           {2400, Op::Add, 100, 458}, // 1100 B / 2400 ms -> 916 B / 2000 ms
                                                                           {4400, Op::Add, 100, 50}, // restart
                                                                       });
    run("the distance to the last time counts either way", {
                                                               {1000, Op::Reset, 2000, 0},
                                                               {900, Op::Add, 300, 3000}, // 100 ms earlier
                                                               {700, Op::Get, 0, 1000},   // 300 B over 300 ms
                                                           });
}

TEST(SpeedSampler2, ResetStartsOver) {
    int64_t now = 0;
    SpeedSampler2 s([&now] { return now; });
    s.reset(1000);
    now = 500;
    ASSERT_EQ(s.add(1000), 2000);
    // Drops the 1000 bytes and starts the span at 500. The add at 1500 therefore divides 4000
    // bytes by 1000 ms and not by 1500.
    s.reset(4000);
    EXPECT_EQ(s.getSpeed(), 0); // nothing accumulated, no time passed
    now = 1500;
    EXPECT_EQ(s.getSpeed(), 0); // 1000 ms passed, no bytes
    EXPECT_EQ(s.add(4000), 4000);
}
