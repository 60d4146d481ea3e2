#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/zvm/AVSource.h"
#include "player/codec/AudioDecoderMonitor.h"
#include "tests/codec/CodecTestUtil.h"

namespace {

using com::xq::zvm::AVSource;
using com::xq::zvm::valueKey;
using com::xq::zvm::player::AudioDecoderMonitor;
using zvtest::LogCapture;

// The audio pipeline's depth as the monitor asks for it (key 1029).
class DepthSource : public AVSource {
public:
    DepthSource() : AVSource(203, 3, 0, nullptr) {}
    int getIntValue(int key, int defaultValue) const override {
        if (valueKey(key) != 1029) return defaultValue;
        // Counted once answered: a test that saw the count knows the depth
        // it changes afterwards was not read by that query.
        const int answer = depth.load();
        queries.fetch_add(1);
        return answer;
    }
    mutable std::atomic<int> queries{0};
    std::atomic<int> depth{0};
};

constexpr int kLongWaitMs = 600000; // a waiter only leaves early when woken

TEST(AudioDecoderMonitor, RemovalDropsEverythingUpToThePtsAndRefusesStalePts) {
    AudioDecoderMonitor monitor(nullptr, 8, -1, 0);
    for (int64_t pts : {10, 20, 20, 30, 40}) monitor.checkAndInsertPts(pts);
    EXPECT_EQ(monitor.size(), 5);

    struct Step {
        int64_t pts;
        int result;
        int size;
    };
    const Step steps[] = {
        {20, 0, 2},  // 10, 20, 20 go
        {15, -1, 1}, // stale: nothing goes, counted against the size
        {12, -1, 0},
        {30, 0, 1},  // a good removal clears the stale count
        {30, 0, 1},  // the same pts again is not stale
        {100, 0, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.pts);
        EXPECT_EQ(monitor.checkAndRemovePts(s.pts), s.result);
        EXPECT_EQ(monitor.size(), s.size);
    }
    monitor.reset();
    monitor.checkAndInsertPts(5);
    EXPECT_EQ(monitor.checkAndRemovePts(5), 0) << "reset forgets the last removed pts";
    EXPECT_EQ(monitor.size(), 0);
}

TEST(AudioDecoderMonitor, LogsItsCreationSettingsAndThresholdChanges) {
    LogCapture log(LogCapture::kOutputOn);
    DepthSource source;
    AudioDecoderMonitor monitor(&source, 8, 3, 1);
    monitor.start();
    monitor.checkAndWait(5, 20);
    monitor.checkAndWait(5, 20);
    monitor.reset();
    const auto lines = log.take();
    EXPECT_TRUE(zvtest::hasLine(lines, "create audio decoder monitor"));
    EXPECT_TRUE(zvtest::hasLine(lines, "mDecodedQueueThresh:8, mAudioRenderFrameThresh:3, mDisableSignal:1"));
    int updates = 0;
    for (const auto& l : lines) updates += l.find("update audio pipeline queue nums:5") != std::string::npos;
    EXPECT_EQ(updates, 1);
    EXPECT_TRUE(zvtest::hasLine(lines, "reset"));
    EXPECT_EQ(monitor.decodedQueueThresh(), 5);
}

TEST(AudioDecoderMonitor, SignalsAreCountedEvenWhenTheyWakeNobody) {
    AudioDecoderMonitor monitor(nullptr, 8, -1, 1);
    monitor.checkAndSignal();
    monitor.checkAndSignal();
    EXPECT_EQ(monitor.signalCount(), 2);
    monitor.reset();
    EXPECT_EQ(monitor.signalCount(), 0);
}

// ------------------------------------------------------------ waiting

// What lets a waiter go: each case drops the depth below the threshold (or
// not) and then wakes the monitor its own way.
enum class Wake { kRemoval, kSignal, kReset, kStop, kTimeoutSlice, kShallowPipeline, kNotRunning, kNoSource };

class AudioDecoderMonitorConcurrency : public ::testing::TestWithParam<Wake> {};

TEST_P(AudioDecoderMonitorConcurrency, WaiterLeavesWhenWokenWithRoomDownstream) {
    DepthSource source;
    source.depth = 8;
    const Wake wake = GetParam();
    AudioDecoderMonitor monitor(wake == Wake::kNoSource ? nullptr : &source, 8, -1, 0);
    if (wake != Wake::kNotRunning) monitor.start();
    if (wake == Wake::kShallowPipeline) source.depth = 7;
    // A slice of 0 means 20 ms: the waiter re-checks by itself.
    const int waitMs = wake == Wake::kTimeoutSlice ? 0 : kLongWaitMs;

    std::atomic<bool> left{false};
    std::thread waiter([&] {
        monitor.checkAndWait(0, waitMs);
        left = true;
    });
    const bool blocks = wake != Wake::kShallowPipeline && wake != Wake::kNotRunning && wake != Wake::kNoSource;
    if (blocks) {
        // Wait until the waiter asked at least once and went to sleep.
        while (source.queries.load() == 0) std::this_thread::yield();
        const int asked = source.queries.load();
        source.depth = 3;
        switch (wake) {
        case Wake::kRemoval:
            monitor.checkAndRemovePts(1);
            break;
        case Wake::kSignal:
            monitor.checkAndSignal();
            break;
        case Wake::kReset:
            monitor.reset();
            break;
        case Wake::kStop:
            source.depth = 8;
            monitor.stop();
            break;
        case Wake::kTimeoutSlice:
            break;
        default:
            break;
        }
        waiter.join();
        EXPECT_GT(source.queries.load(), asked - (wake == Wake::kStop ? 1 : 0));
    } else {
        waiter.join();
    }
    EXPECT_TRUE(left.load());
}

INSTANTIATE_TEST_SUITE_P(Wakes, AudioDecoderMonitorConcurrency,
                         ::testing::Values(Wake::kRemoval, Wake::kSignal, Wake::kReset, Wake::kStop,
                                           Wake::kTimeoutSlice, Wake::kShallowPipeline, Wake::kNotRunning,
                                           Wake::kNoSource));

TEST(AudioDecoderMonitorConcurrencyThreshold, RenderedFramesEndWaitingUntilReset) {
    DepthSource source;
    source.depth = 100;
    AudioDecoderMonitor monitor(&source, 8, 3, 0);
    monitor.start();
    std::thread waiter([&] { monitor.checkAndWait(0, kLongWaitMs); });
    while (source.queries.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 3; ++i) monitor.checkAndSignal();
    waiter.join(); // the third signal lets it go although the pipeline is full

    // From now on a wait returns at once, without asking the depth.
    const int asked = source.queries.load();
    monitor.checkAndWait(0, kLongWaitMs);
    EXPECT_EQ(source.queries.load(), asked);

    // After a reset it waits again, until stopped.
    monitor.reset();
    std::thread again([&] { monitor.checkAndWait(0, kLongWaitMs); });
    while (source.queries.load() == asked) std::this_thread::yield();
    monitor.stop();
    again.join();
}

}  // namespace
