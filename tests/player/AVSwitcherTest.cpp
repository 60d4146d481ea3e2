/*
 * Tests the bitrate switcher, a process-wide singleton that picks a level of a bitrate ladder from
 * buffer fill and download speed. A test sets a ladder, parameters and buffer readings, and then
 * asks for decisions on a clock it controls. Each decision also extends histories inside the
 * switcher, so the number and order of feed and decide calls are part of what is tested. A peer
 * class reads and writes internals under the switcher's mutex to check single formulas. The last
 * test runs two threads against the shared instance and looks for foreign bitrates and histories
 * that outgrow their limits.
 */
#include "player/AVSwitcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/utils/AVTime.h"
#include "tests/core/LogCapture.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// Reaches the switcher's internals under its mutex.
class AVSwitcherTestPeer {
public:
    // Keeps a reference and takes the lock per call, so two peer calls in a row are not one atomic
    // step.
    explicit AVSwitcherTestPeer(AVSwitcher& s) : s(s) {}

// Makes a getter and a setter for one member. The getter returns a copy made while the lock is
// held, so a test can keep a vector after the switcher has changed its own.
#define PEER_FIELD(get, set, member)                                                                                   \
    decltype(AVSwitcher::member) get() const {                                                                         \
        std::lock_guard<std::mutex> lock(s.mMutex);                                                                    \
        return s.member;                                                                                               \
    }                                                                                                                  \
    void set(const decltype(AVSwitcher::member)& v) {                                                                  \
        std::lock_guard<std::mutex> lock(s.mMutex);                                                                    \
        s.member = v;                                                                                                  \
    }

    // The setters write the member directly and bypass the range checks of the update calls, which
    // lets a test start from a chosen state.
    PEER_FIELD(levels, setLevels, mLevels)
    PEER_FIELD(levelCount, setLevelCount, mLevelCount)
    PEER_FIELD(segmentDuration, setSegmentDuration, mSegmentDuration)
    PEER_FIELD(audioRate, setAudioRate, mAudioRate)
    PEER_FIELD(videoRate, setVideoRate, mVideoRate)
    PEER_FIELD(audioBufferCount, setAudioBufferCount, mAudioBufferCount)
    PEER_FIELD(videoBufferCount, setVideoBufferCount, mVideoBufferCount)
    PEER_FIELD(lastAudioBufferCount, setLastAudioBufferCount, mLastAudioBufferCount)
    PEER_FIELD(lastVideoBufferCount, setLastVideoBufferCount, mLastVideoBufferCount)
    PEER_FIELD(downloadSpeed, setDownloadSpeed, mDownloadSpeed)
    PEER_FIELD(probeBandwidth, setProbeBandwidth, mProbeBandwidth)
    PEER_FIELD(playSpeed, setPlaySpeed, mPlaySpeed)
    PEER_FIELD(hurryBuffer, setHurryBuffer, mHurryBuffer)
    PEER_FIELD(lowBuffer, setLowBuffer, mLowBuffer)
    PEER_FIELD(highBuffer, setHighBuffer, mHighBuffer)
    PEER_FIELD(hurryParams, setHurryParams, mHurryParams)
    PEER_FIELD(highParams, setHighParams, mHighParams)
    PEER_FIELD(rebufferPenalty, setRebufferPenalty, mRebufferPenalty)
    PEER_FIELD(bufferSafeForPid, setBufferSafeForPid, mBufferSafeForPid)
    PEER_FIELD(targetBuffer, setTargetBuffer, mTargetBuffer)
    PEER_FIELD(kp, setKp, mKp)
    PEER_FIELD(kd, setKd, mKd)
    PEER_FIELD(bandwidthDown, setBandwidthDown, mBandwidthDown)
    PEER_FIELD(bigJumpThreshold, setBigJumpThreshold, mBigJumpThreshold)
    PEER_FIELD(urgentBufferThreshold, setUrgentBufferThreshold, mUrgentBufferThreshold)
    PEER_FIELD(firstFrameTime, setFirstFrameTime, mFirstFrameTime)
    PEER_FIELD(mediaInfoTime, setMediaInfoTime, mMediaInfoTime)
    PEER_FIELD(counterThreshold, setCounterThreshold, mCounterThreshold)
    PEER_FIELD(penalizedCounter, setPenalizedCounter, mPenalizedCounter)
    PEER_FIELD(switchNumberThreshold, setSwitchNumberThreshold, mSwitchNumberThreshold)
    PEER_FIELD(switchDownThreshold, setSwitchDownThreshold, mSwitchDownThreshold)
    PEER_FIELD(nowCheckTime, setNowCheckTime, mNowCheckTime)
    PEER_FIELD(penaltyFactor, setPenaltyFactor, mPenaltyFactor)
    PEER_FIELD(switchCount, setSwitchCount, mSwitchCount)
    PEER_FIELD(bandwidthSamples, setBandwidthSamples, mBandwidthSamples)
    PEER_FIELD(errorHistory, setErrorHistory, mErrorHistory)
    PEER_FIELD(bitrateHistory, setBitrateHistory, mBitrateHistory)
    PEER_FIELD(bufferHistory, setBufferHistory, mBufferHistory)
    PEER_FIELD(predictedBandwidth, setPredictedBandwidth, mPredictedBandwidth)
    PEER_FIELD(lastPrediction, setLastPrediction, mLastPrediction)
    PEER_FIELD(maxError, setMaxError, mMaxError)
    PEER_FIELD(bufferLength, setBufferLength, mBufferLength)
    PEER_FIELD(recordMaxBandwidth, setRecordMaxBandwidth, mRecordMaxBandwidth)
    PEER_FIELD(highBufferCounts, setHighBufferCounts, mHighBufferCounts)
    PEER_FIELD(startupFlag, setStartupFlag, mStartupFlag)
    PEER_FIELD(lastResult, setLastResult, mLastResult)
#undef PEER_FIELD

#define PEER_CALL(name, call)                                                                                          \
    std::lock_guard<std::mutex> lock(s.mMutex);                                                                        \
    return s.call;

    int findNearest(int x) const { PEER_CALL(findNearest, findNearestMediaBitrate(x)) }
    // PEER_CALL expands to a lock and a return, so it has to be the whole body of a function. The
    // lock is held during the call, and since the mutex is not recursive, the methods reached this
    // way must not lock it themselves. The first macro argument does not appear in the expansion.
    int findDown(int x) const { PEER_CALL(findDown, findDownMediaBitrate(x)) }
    int bitrateForQuality(int i) const { PEER_CALL(q, getBitrateForQuality(i)) }
    int64_t chunkSize(int i) const { PEER_CALL(c, getChunkSize(i, 0)) }
    int64_t harmonicMean() const { PEER_CALL(h, harmonicMean()) }
    int64_t predictBandwidth(int flag) const { PEER_CALL(p, predictBandwidth(flag)) }
    int64_t refine(int n, int64_t bw) const { PEER_CALL(r, refineBandwidth(n, bw)) }
    double slope() const { PEER_CALL(s, calculateBufferSlope()) }
    double std() const { PEER_CALL(s, calculateBufferSTD()) }
    double slopeEqual() const { PEER_CALL(s, calculateBufferSlopeEqual()) }
    float nearSlope(int64_t ms) const { PEER_CALL(s, calculateNearBufferSlope(ms)) }
    int stallCounts() const { PEER_CALL(s, calculateStallCounts()) }
    // This one and the next three are not const because the calls change the switcher: the
    // start-up flag, the prediction or the error history, for example.
    bool isStartup() { PEER_CALL(s, isStartup()) }
    void correction(int mode) { PEER_CALL(c, predictBandwidthCorrection(mode)) }
    int filter(int predicted, int current) { PEER_CALL(f, predictedBitrateFilter4Live(predicted, current)) }
    int fastStartup(int current) { PEER_CALL(f, switchAlgorithmFastStartup(current)) }
    int mpcBest(double bw, int current) const { PEER_CALL(m, mpcBestLevelIndex(bw, current)) }
    // Static and without a lock, since the plan list depends on its two arguments alone.
    static std::vector<std::vector<int>> combos(int count, int length) {
        return AVSwitcher::generateComboOptions(count, length);
    }
#undef PEER_CALL

private:
    AVSwitcher& s;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com

namespace {

using com::xq::zvm::player::AVSwitcher;
using com::xq::zvm::player::AVSwitcherTestPeer;

// A fixed wall-clock time makes relative times easy to read: 10 s after it, the switcher's check
// time is 10000.
constexpr int64_t kOpen = 1700000000000LL; // wall-clock ms of the stream's open
// Turns seconds into packet counts for feed(): 3 s of buffer are 150 packets.
constexpr int kRate = 50;                  // packets per second of both streams

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Best first index of the MPC plans, scored one plan at a time.
int referenceMpcBest(const std::vector<int>& levels, double bw, double buffer0, int segment, double rebufferPenalty,
                     int current) {
    // Goes through all n^5 plans of five steps without sharing work between them: 6 levels give
    // 7776 plans. It is slow but simple enough to check by eye, which is the point of a reference.
    const int n = static_cast<int>(levels.size());
    int best = 0;
    // If no plan reaches this score, the first index stays 0.
    double bestScore = -100000000.0;
    int plan[5];
    for (plan[0] = 0; plan[0] < n; ++plan[0])
        for (plan[1] = 0; plan[1] < n; ++plan[1])
            for (plan[2] = 0; plan[2] < n; ++plan[2])
                for (plan[3] = 0; plan[3] < n; ++plan[3])
                    for (plan[4] = 0; plan[4] < n; ++plan[4]) {
                        double buffer = buffer0, rebuffer = 0, quality = 0, penalty = 0;
                        double prev = current;
                        for (int i : plan) {
                            const double level = levels[static_cast<size_t>(i)];
                            // Bitrates are in bit/s and bw in kbit/s, hence the 1000. A level of
                            // 2000000 with 4 s segments at bw 1000 takes 2000000 x 4 / 1000 / 1000
                            // = 8 s.
                            const double download = level * segment / 1000.0 / bw;
                            // The segment is added before the download time is compared, so
                            // stalling starts when the download outlasts the old buffer plus one
                            // segment. The order of these three lines matters for the score.
                            buffer += segment;
                            if (download > buffer) rebuffer += download - buffer;
                            buffer = std::max(buffer - download, 0.0);
                            quality += level;
                            // Going up costs twice as much as going down: from 1000000 to 2000000
                            // adds 4.0 to the scaled penalty, the way back 2.0.
                            penalty += level > prev ? 4.0 * std::fabs(level - prev) : 2.0 * std::fabs(level - prev);
                            prev = level;
                        }
                        const double score = quality / 1000000.0 - rebufferPenalty * rebuffer - penalty / 1000000.0;
                        // With >= a later plan wins a tie. The switcher is expected to do the
                        // same, so a plain > here would make equal plans differ.
                        if (score >= bestScore) {
                            bestScore = score;
                            best = plan[0];
                        }
                    }
    return best;
}

class AVSwitcherTest : public ::testing::Test {
protected:
    void SetUp() override { restart(); }
    // The singleton outlives the fixture while the clock set in restart() captures this, so the
    // reset must drop that clock before the fixture is gone.
    void TearDown() override { sw.resetForTesting(); }

    // Fresh switcher state, clock 10 s after the open time.
    void restart() {
        // The reset comes first because it also puts the wall clock back; a clock set before it
        // would be lost.
        sw.resetForTesting();
        mNow = kOpen + 10000;
        sw.setClock([this] { return mNow.load(); });
    }

    void ladder(std::vector<int> bitrates, int segmentMs = 4000) {
        AVSwitcher::MediaInfo info;
        // Must be read before the vector is moved into info below, which leaves the parameter
        // without usable contents.
        info.count = static_cast<int>(bitrates.size());
        info.segmentDurationMs = segmentMs;
        info.bitrates = std::move(bitrates);
        sw.updateMediaInfo(info);
    }

    // Buffers in seconds, download speed in bit/s.
    void feed(double audioSeconds, double videoSeconds, int64_t bitsPerSecond, int buffering = 0,
              int64_t probe = -1) {
        AVSwitcher::BufferInfo info;
        // llround keeps a product such as 4.99 x 50 from being cut down by floating-point error.
        info.audioBuffer = std::llround(audioSeconds * kRate);
        info.videoBuffer = std::llround(videoSeconds * kRate);
        info.audioRate = kRate;
        info.videoRate = kRate;
        // The switcher takes bytes per second and multiplies by 8 again. The division drops a
        // remainder, so speeds should be multiples of 8 for exact expectations.
        info.downloadSpeed = bitsPerSecond / 8;
        info.probeBandwidth = probe;
        info.playSpeed = 1.0f;
        info.bufferingState = buffering;
        sw.updateBufferInfo(info);
    }

    // The defaults describe a stream that opened at kOpen. A test passes its own open time to move
    // the settling or start-up window instead of the clock.
    static AVSwitcher::SwitchParameter params(int64_t openTime = kOpen) {
        AVSwitcher::SwitchParameter p;
        p.openTime = openTime;
        p.maxCacheTime = 10000;
        return p;
    }

    // One decision one second after the previous one.
    int decide(int current, int method, int switchMode = 1, int urgentCheck = 0, int degrade = 0, int upgrade = 0) {
        // The clock moves before the decision, so the first decision after restart() runs 11000 ms
        // after the open time, not 10000.
        mNow += 1000;
        return sw.switchAlgorithm(current, method, switchMode, urgentCheck, degrade, upgrade).bitrate;
    }

    AVSwitcher& sw = AVSwitcher::getInstance();
    AVSwitcherTestPeer peer{sw};
    // Read by the clock callback, which the switcher calls from whichever thread asks it for a
    // decision.
    std::atomic<int64_t> mNow{0};
};

// ---- inputs ----------------------------------------------------------------

TEST_F(AVSwitcherTest, MediaInfoSortsTheLadderAndLogsEachLevel) {
    zvtest::LogCapture log(zvtest::LogCapture::kOutputOn);
    ladder({3000000, 1000000, 2000000}, 2500);
    EXPECT_EQ(peer.levels(), (std::vector<int>{1000000, 2000000, 3000000}));
    EXPECT_EQ(peer.levelCount(), 3);
    // 2500 ms become 2 whole seconds; the part below a second is cut off.
    EXPECT_EQ(peer.segmentDuration(), 2);
    EXPECT_EQ(peer.mediaInfoTime(), mNow.load());

    const std::vector<std::string> lines = log.take();
    // One line per level is wanted, no more, so the matching lines are counted as well as
    // searched.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Support bitrate") != std::string::npos; }),
              3);
    EXPECT_TRUE(contains(lines, "[SelectorLog] Support bitrate: 1000000 level: 0 of 3"));
    EXPECT_TRUE(contains(lines, "[SelectorLog] Support bitrate: 3000000 level: 2 of 3"));
    EXPECT_TRUE(contains(lines, ",av_switcher,updateMediaInfo,"));
    EXPECT_TRUE(contains(lines, "[SelectorLog] Prepare to the clear of the instance state"));

    // Durations below one second would give 0 after the division, and the switcher falls back to 4
    // s instead.
    for (int ms : {0, 999}) {
        ladder({1}, ms);
        EXPECT_EQ(peer.segmentDuration(), 4) << ms;
    }
    ladder({1}, 6999);
    EXPECT_EQ(peer.segmentDuration(), 6);
}

TEST_F(AVSwitcherTest, NewStreamResetsDecisionStateButKeepsBandwidthKnowledge) {
    ladder({1000000, 2000000});
    sw.updateParameters(params());
    feed(3, 3, 2000000);
    // Each decision adds one bandwidth sample. All three are 2000000, so the prediction is 2000000
    // too.
    for (int i = 0; i < 3; ++i) decide(1000000, 0);
    ASSERT_EQ(peer.bandwidthSamples().size(), 3u);
    const int64_t predicted = peer.predictedBandwidth();
    ASSERT_EQ(predicted, 2000000);

    // The new ladder starts a new stream: bitrate and buffer histories and the record maximum are
    // dropped, whereas samples, prediction and errors describe the network and stay.
    ladder({500000});
    EXPECT_TRUE(peer.bitrateHistory().empty());
    EXPECT_TRUE(peer.bufferHistory().empty());
    EXPECT_EQ(peer.levels(), std::vector<int>{500000});
    EXPECT_EQ(peer.recordMaxBandwidth(), 0);
    EXPECT_EQ(peer.bandwidthSamples().size(), 3u);
    EXPECT_EQ(peer.predictedBandwidth(), predicted);
    EXPECT_EQ(peer.lastPrediction(), predicted);
    EXPECT_FALSE(peer.errorHistory().empty());
}

TEST_F(AVSwitcherTest, BufferInfoTakesValidValuesOnly) {
    AVSwitcher::BufferInfo info;
    info.audioBuffer = 40;
    info.videoBuffer = 60;
    info.audioRate = 20;
    info.videoRate = 30;
    // Given in bytes per second; the switcher stores 8000 bit/s.
    info.downloadSpeed = 1000;
    info.probeBandwidth = 777;
    info.playSpeed = 1.5f;
    info.bufferingState = 1;
    sw.updateBufferInfo(info);
    EXPECT_EQ(peer.audioBufferCount(), 40);
    EXPECT_EQ(peer.videoBufferCount(), 60);
    EXPECT_EQ(peer.audioRate(), 20);
    EXPECT_EQ(peer.videoRate(), 30);
    EXPECT_EQ(peer.downloadSpeed(), 8000);
    EXPECT_EQ(peer.probeBandwidth(), 777);
    EXPECT_FLOAT_EQ(peer.playSpeed(), 1.5f);
    EXPECT_EQ(sw.getBufferingState(), 1);

    // Out-of-range rates and a negative state leave the previous values; a
    // play speed of 0 means 1.
    info.audioRate = 0;
    info.videoRate = 100;
    info.bufferingState = -1;
    info.playSpeed = 0.0f;
    sw.updateBufferInfo(info);
    EXPECT_EQ(peer.audioRate(), 20);
    EXPECT_EQ(peer.videoRate(), 30);
    EXPECT_EQ(sw.getBufferingState(), 1);
    EXPECT_FLOAT_EQ(peer.playSpeed(), 1.0f);
    // Raises the speed to 2 first, so that the 1 expected after NaN must come from the fallback
    // and not from an earlier value.
    info.playSpeed = 2.0f;
    sw.updateBufferInfo(info);
    info.playSpeed = std::numeric_limits<float>::quiet_NaN();
    sw.updateBufferInfo(info);
    EXPECT_FLOAT_EQ(peer.playSpeed(), 1.0f);

    // Positive reference times: the buffers are spans in ms.
    info.audioBuffer = 2500;
    info.videoBuffer = 1999;
    info.audioReferenceTime = 1;
    info.videoReferenceTime = 5;
    sw.updateBufferInfo(info);
    EXPECT_EQ(peer.audioBufferCount(), 20 * 2500 / 1000);
    EXPECT_EQ(peer.videoBufferCount(), 30 * 1999 / 1000);
}

TEST_F(AVSwitcherTest, ParametersReplaceThresholdsOnlyWhenOrdered) {
    // The first three values are the input, the last three what the switcher should hold
    // afterwards.
    struct Case {
        float hurry, low, high;
        float wantHurry, wantLow, wantHigh;
    };
    // The thresholds are taken only as a set with 0 < hurry < low < high. One bad value, such as
    // high equal to low, keeps all three defaults.
    for (const Case& c : {Case{3, 2, 5, 2.5f, 4.5f, 6.5f}, Case{1, 2, 3, 1, 2, 3}, Case{0, 2, 3, 2.5f, 4.5f, 6.5f},
                          Case{1, 2, 2, 2.5f, 4.5f, 6.5f}}) {
        restart();
        AVSwitcher::SwitchParameter p = params();
        p.hurryBuffer = c.hurry;
        p.lowBuffer = c.low;
        p.highBuffer = c.high;
        sw.updateParameters(p);
        EXPECT_FLOAT_EQ(peer.hurryBuffer(), c.wantHurry) << c.hurry << c.low << c.high;
        EXPECT_FLOAT_EQ(peer.lowBuffer(), c.wantLow);
        EXPECT_FLOAT_EQ(peer.highBuffer(), c.wantHigh);
        // The scaled value follows the input even when the thresholds are refused: hurry 3 gives
        // 30000. The product is formed in float and then widened, so that it rounds as in the
        // switcher.
        EXPECT_DOUBLE_EQ(peer.hurryParams(), static_cast<double>(c.hurry * 10000.0f));
        EXPECT_EQ(peer.nowCheckTime(), 10000);
    }
}

TEST_F(AVSwitcherTest, ParametersFallBackToDefaults) {
    AVSwitcher::SwitchParameter p = params();
    // Each value here is just too small or invalid, so the defaults have to appear below.
    p.rebufferPenalty = 1e-7f;
    p.bigJumpThreshold = 1000;
    p.urgentBufferThresholdMs = 0;
    p.counterThreshold = -2;
    sw.updateParameters(p);
    // The expected value is a widened float because 8.6f as a double is not the same number as
    // 8.6.
    EXPECT_DOUBLE_EQ(peer.rebufferPenalty(), static_cast<double>(8.6f));
    EXPECT_DOUBLE_EQ(peer.targetBuffer(), 2.5);
    EXPECT_DOUBLE_EQ(peer.kp(), 0.5);
    EXPECT_DOUBLE_EQ(peer.kd(), static_cast<double>(0.1f));
    EXPECT_DOUBLE_EQ(peer.bandwidthDown(), 0.75);
    EXPECT_FLOAT_EQ(peer.bufferSafeForPid(), 0.75f);
    EXPECT_EQ(peer.bigJumpThreshold(), 1000000);
    EXPECT_DOUBLE_EQ(peer.urgentBufferThreshold(), 2.5);
    EXPECT_EQ(peer.counterThreshold(), 4);

    p.rebufferPenalty = 3.0f;
    // A negative gain is a valid setting and must not fall back to the default.
    p.kp = -0.25f;
    // One above the refused 1000, which marks the edge: 1000 falls back to 1000000 while 1001 is
    // accepted.
    p.bigJumpThreshold = 1001;
    // Given in ms and held in seconds, so 1500 becomes 1.5.
    p.urgentBufferThresholdMs = 1500;
    p.counterThreshold = 6;
    p.penalizedCounter = 1;
    p.switchNumberThreshold = 3;
    p.switchDownThreshold = 700;
    sw.updateParameters(p);
    EXPECT_DOUBLE_EQ(peer.rebufferPenalty(), 3.0);
    EXPECT_DOUBLE_EQ(peer.kp(), -0.25);
    EXPECT_EQ(peer.bigJumpThreshold(), 1001);
    EXPECT_DOUBLE_EQ(peer.urgentBufferThreshold(), 1.5);
    EXPECT_EQ(peer.counterThreshold(), 6);
    EXPECT_EQ(peer.penalizedCounter(), 1);
    EXPECT_EQ(peer.switchNumberThreshold(), 3);
    EXPECT_EQ(peer.switchDownThreshold(), 700);
}

TEST_F(AVSwitcherTest, FirstFrameTimeIsTakenOnceRelativeToTheLadder) {
    AVSwitcher::SwitchParameter p = params();
    // The clock stands still in this test, so the ladder below gets the time mNow and the stored
    // difference is exactly 1234.
    p.firstFrameTime = mNow + 1234;
    sw.updateParameters(p); // no ladder yet: not taken
    EXPECT_EQ(peer.firstFrameTime(), 0);

    ladder({1000000});
    sw.updateParameters(p);
    EXPECT_EQ(peer.firstFrameTime(), 1234);
    // A later report must not move the value already stored for this stream.
    p.firstFrameTime = mNow + 5000;
    sw.updateParameters(p);
    EXPECT_EQ(peer.firstFrameTime(), 1234);

    // A new ladder opens the slot again, so a first frame time can be taken once more.
    ladder({1000000});
    p.firstFrameTime = mNow - 50; // before the ladder: clamped
    sw.updateParameters(p);
    EXPECT_EQ(peer.firstFrameTime(), 0);
}

TEST_F(AVSwitcherTest, NowIsTheWallClockByDefault) {
    // Removes the fixture's fake clock; without this step the wall-clock open time below would be
    // compared with a time in the past.
    sw.resetForTesting();
    AVSwitcher::SwitchParameter p = params(com::xq::zvm::utils::AVTime::getCurrentTimeOfDay() - 10000);
    sw.updateParameters(p);
    EXPECT_GE(peer.nowCheckTime(), 10000);
    // The upper limit allows two minutes, so a slow machine does not fail the test.
    EXPECT_LT(peer.nowCheckTime(), 10000 + 120000);
}

// ---- building blocks -------------------------------------------------------

TEST_F(AVSwitcherTest, LadderLookups) {
    // Without a ladder the two searches return -1, while the two lookups by index return 0.
    EXPECT_EQ(peer.findNearest(5), -1);
    EXPECT_EQ(peer.findDown(5), -1);
    EXPECT_EQ(peer.bitrateForQuality(0), 0);
    EXPECT_EQ(peer.chunkSize(-1), 0);

    ladder({4000000, 1000000, 2000000});
    struct Case {
        int x, nearest, down;
    };
    // Halfway cases go down: 1500000 lies as far from 1000000 as from 2000000 and gives the lower
    // one, while 1500001 goes up. The down search gives the highest level not above x, or -1 if x
    // is below the whole ladder.
    for (const Case& c : {Case{1500000, 1000000, 1000000}, Case{1500001, 2000000, 1000000}, Case{0, 1000000, -1},
                          Case{999999, 1000000, -1}, Case{2000000, 2000000, 2000000},
                          Case{9000000, 4000000, 4000000}, Case{3000000, 2000000, 2000000}}) {
        EXPECT_EQ(peer.findNearest(c.x), c.nearest) << c.x;
        EXPECT_EQ(peer.findDown(c.x), c.down) << c.x;
    }
    // Indexes beyond either end are clamped to the nearest level.
    EXPECT_EQ(peer.bitrateForQuality(-3), 1000000);
    EXPECT_EQ(peer.bitrateForQuality(1), 2000000);
    EXPECT_EQ(peer.bitrateForQuality(7), 4000000);
    // The chunk size treats the two ends differently: -1 counts as the lowest level, 1000000 x 4
    // s, but an index past the top gives 0.
    EXPECT_EQ(peer.chunkSize(-1), 4000000LL);
    EXPECT_EQ(peer.chunkSize(2), 16000000LL);
    EXPECT_EQ(peer.chunkSize(3), 0);
}

TEST_F(AVSwitcherTest, BandwidthEstimates) {
    EXPECT_EQ(peer.harmonicMean(), 0);
    EXPECT_EQ(peer.predictBandwidth(1), 0);

    // The harmonic mean is 2 / (1/1000000 + 1/4000000) = 1600000, well below the plain average of
    // 2500000, so slow samples weigh more.
    peer.setBandwidthSamples({1000000, 4000000});
    EXPECT_EQ(peer.harmonicMean(), 1600000);
    EXPECT_EQ(peer.predictBandwidth(0), 1600000);
    // 2250000 equals the square of the averaged square roots, ((1000 + 2000) / 2)^2, and lies
    // between the harmonic and the plain mean.
    EXPECT_EQ(peer.predictBandwidth(1), 2250000);

    peer.setBandwidthSamples({0, 1}); // samples below 2 count as 1
    EXPECT_EQ(peer.harmonicMean(), 1);

    EXPECT_EQ(peer.refine(2, 160), 160); // no record maximum
    peer.setRecordMaxBandwidth(400);
    EXPECT_NEAR(static_cast<double>(peer.refine(2, 160)), 200.0, 1.0); // 3 / (1/400 + 2/160)
    // A count of 0 or a bandwidth of 0 returns the bandwidth as it came, without mixing in the
    // record maximum.
    EXPECT_EQ(peer.refine(0, 160), 160);
    EXPECT_EQ(peer.refine(2, 0), 0);
    // Below 1e-5 the denominator counts as too small: 3 / (1/4e6 + 2/1.6e6) is not taken.
    peer.setRecordMaxBandwidth(4000000);
    EXPECT_EQ(peer.refine(2, 1600000), 1600000);
}

TEST_F(AVSwitcherTest, BufferStatistics) {
    // An empty history and a single entry have no deviation. The value -1 marks that case, so
    // callers can tell it from a perfectly steady buffer with 0.
    peer.setBufferHistory({});
    EXPECT_DOUBLE_EQ(peer.std(), -1);
    peer.setBufferHistory({3.0});
    EXPECT_DOUBLE_EQ(peer.slope(), 0);
    EXPECT_DOUBLE_EQ(peer.std(), -1);
    EXPECT_DOUBLE_EQ(peer.slopeEqual(), 0);
    EXPECT_FLOAT_EQ(peer.nearSlope(1000), 0.0f);

    // The mean is 7/3 and the squared distances add up to 14/3. Divided by n - 1 = 2 they give the
    // variance 7/3.
    peer.setBufferHistory({1.0, 2.0, 4.0});
    EXPECT_DOUBLE_EQ(peer.slope(), 5.0 / 6.0);
    EXPECT_NEAR(peer.std(), std::sqrt(7.0 / 3.0), 1e-12);
    EXPECT_NEAR(peer.slopeEqual(), 7.0 / 3.0 - 2.5, 1e-12);
    // The last two entries differ by 2 s: over 2000 ms that is a slope of 1, over 500 ms a slope
    // of 4. A time of zero or less gives 0 instead of a division.
    EXPECT_FLOAT_EQ(peer.nearSlope(2000), 1.0f);
    EXPECT_FLOAT_EQ(peer.nearSlope(500), 4.0f);
    EXPECT_FLOAT_EQ(peer.nearSlope(0), 0.0f);
    EXPECT_FLOAT_EQ(peer.nearSlope(-10), 0.0f);

    // Entries below 0.1 count as stalls: 0.05 and 0.0 do, while 0.1 itself does not.
    peer.setBufferHistory({0.05, 0.2, 0.0, 0.1});
    EXPECT_EQ(peer.stallCounts(), 2);
}

TEST_F(AVSwitcherTest, StartupLastsWhileBuffersMoveSlowly) {
    peer.setAudioRate(10);
    peer.setVideoRate(10);
    peer.setAudioBufferCount(15);
    // Audio has grown by 10 packets, exactly 1 s at 10 packets per second, which still counts as
    // slow. The 16 set below makes it 1.1 s and ends start-up.
    peer.setLastAudioBufferCount(5);
    peer.setVideoBufferCount(0);
    peer.setBufferLength(1.0);
    EXPECT_TRUE(peer.isStartup());
    EXPECT_TRUE(peer.startupFlag());
    peer.setAudioBufferCount(16);
    EXPECT_FALSE(peer.isStartup());
    EXPECT_FALSE(peer.startupFlag());
    peer.setAudioBufferCount(10);
    // The audio growth is small again here, so the false can come from the buffer length alone.
    peer.setBufferLength(30.0); // not below mHighParams (30)
    EXPECT_FALSE(peer.isStartup());
}

TEST_F(AVSwitcherTest, PredictionCorrectionShrinksByTheLargestRecentError) {
    // No sample and no earlier prediction error must give 0 and not a division by zero.
    peer.correction(1);
    EXPECT_EQ(peer.predictedBandwidth(), 0);
    EXPECT_EQ(peer.lastPrediction(), 0);

    // -1 means that there is no earlier prediction to compare with, so no error is charged to the
    // first one.
    peer.setLastPrediction(-1);
    peer.setBandwidthSamples({2000000});
    peer.correction(1); // first prediction: the harmonic mean
    EXPECT_EQ(peer.predictedBandwidth(), 2000000);

    // The newest sample is the last entry. The old prediction of 2000000 missed it by 100 percent,
    // so the harmonic mean 1333333 is divided by 1 + 1.
    peer.setBandwidthSamples({2000000, 1000000});
    peer.correction(1); // over-prediction by 1000000 on a 1000000 sample
    EXPECT_DOUBLE_EQ(peer.maxError(), 1.0);
    EXPECT_EQ(peer.predictedBandwidth(), 1333333 / 2);

    // Mode 1 forgives an under-prediction; mode 0 does not.
    peer.setErrorHistory({});
    // The error history is emptied first, or the error of 1.0 from before would still be the
    // largest. A prediction of 500000 against a sample of 1000000 is too low by 0.5.
    peer.setLastPrediction(500000);
    peer.correction(1);
    EXPECT_DOUBLE_EQ(peer.maxError(), 0.0);
    EXPECT_EQ(peer.predictedBandwidth(), 1333333);
    peer.setErrorHistory({});
    peer.setLastPrediction(500000);
    peer.correction(0);
    EXPECT_DOUBLE_EQ(peer.maxError(), 0.5);
    // The largest error 0.5 divides the mean by 1.5, giving 888888 after the cut to an integer.
    EXPECT_EQ(peer.predictedBandwidth(), static_cast<int64_t>(1333333.0 / 1.5));
}

TEST_F(AVSwitcherTest, ErrorHistoryStaysWithinItsWindowWithoutSamples) {
    // Alternates the two modes and has no samples at all: the history must stay at 5 entries on
    // this path too.
    for (int i = 0; i < 100; ++i) peer.correction(i % 2);
    EXPECT_EQ(peer.errorHistory().size(), 5u);
    peer.setLastPrediction(-1);
    peer.setBandwidthSamples({1000000});
    for (int i = 0; i < 100; ++i) peer.correction(1);
    EXPECT_EQ(peer.errorHistory().size(), 5u);
}

TEST_F(AVSwitcherTest, UpSwitchBrake) {
    ladder({1000000, 2000000, 3000000});
    // heldRuns, download, buffer and video each feed a different condition of the brake, and a row
    // lets one of them fail.
    struct Case {
        const char* what;
        int predicted;
        int heldRuns;     // newest entries equal to current
        int64_t download; // bit/s
        double buffer;    // s
        double video;     // s
        int want;
    };
    const int current = 1000000;
    // The rows show where the brake turns. A held run of 10 lets a small up-switch through and 9
    // does not; for the big jump 5.0 s of buffer suffice and 4.99 s do not. A down-switch passes
    // with every other value at zero, since the brake is for up-switches.
    for (const Case& c : {
             Case{"big jump, buffer holds 4 segments", 3000000, 10, 2000000, 5.0, 10, 3000000},
             Case{"big jump, buffer short", 3000000, 10, 2000000, 4.99, 10, current},
             Case{"big jump, no bandwidth", 3000000, 10, 0, 100, 10, current},
             Case{"small jump", 1500000, 10, 0, 0, 10, 1500000},
             Case{"held too briefly", 1500000, 9, 0, 0, 10, current},
             Case{"video below hurry", 1500000, 10, 0, 0, 2.0, current},
             Case{"down-switch passes", 500000, 0, 0, 0, 0, 500000},
         }) {
        std::vector<int64_t> history(static_cast<size_t>(c.heldRuns), current);
        // A different bitrate as the oldest entry ends the run, so its length is exactly heldRuns.
        history.insert(history.begin(), 2000000);
        peer.setBitrateHistory(history);
        peer.setDownloadSpeed(c.download);
        // With the prediction at 0 the download speed is the one source of bandwidth, which makes
        // the row without bandwidth meaningful.
        peer.setPredictedBandwidth(0);
        peer.setBufferLength(c.buffer);
        peer.setVideoRate(kRate);
        // The row with 2.0 s lies below the default hurry threshold of 2.5 s.
        peer.setVideoBufferCount(std::llround(c.video * kRate));
        EXPECT_EQ(peer.filter(c.predicted, current), c.want) << c.what;
    }
}

// ---- switchAlgorithm and the urgency rule ------------------------------------

TEST_F(AVSwitcherTest, NoDecisionBeforeOpenOrWithinFourSeconds) {
    const int current = 1400000; // off the ladder: a mapped decision differs
    for (int method = 0; method <= 6; ++method) {
        restart();
        ladder({1000000, 2000000});
        feed(5, 5, 3000000);
        // An open time of 0 means that the stream is not open, and each method must then return
        // the current bitrate untouched.
        sw.updateParameters(params(0));
        EXPECT_EQ(decide(current, method), current) << "not open, method " << method;

        restart();
        ladder({1000000, 2000000});
        feed(5, 5, 3000000);
        // Two seconds before now plus the one that decide() adds make 3000 ms, still short of the
        // four seconds.
        sw.updateParameters(params(mNow - 2000)); // the decision runs 3000 ms after
        // Methods 2 and 5 map the bitrate onto the ladder even while settling, so 1400000 becomes
        // 1000000. The others return it as it is.
        const int want = (method == 2 || method == 5) ? 1000000 : current;
        EXPECT_EQ(decide(current, method), want) << "settling, method " << method;
    }
}

TEST_F(AVSwitcherTest, SwitchResultCarriesDirectionAndMethod) {
    struct Case {
        int urgentCheck;
        double buffer;
        int direction;
    };
    // The direction depends on the buffer at the decision: 1.0 s is below the urgent threshold of
    // 2.5 s and 3.0 s above it. With the urgency check off, the same down-switch reports no
    // direction.
    for (const Case& c : {Case{1, 1.0, AVSwitcher::kDirectionUrgentDown}, Case{1, 3.0, AVSwitcher::kDirectionCalmDown},
                          Case{0, 1.0, AVSwitcher::kDirectionNone}}) {
        restart();
        ladder({1000000, 2000000});
        sw.updateParameters(params());
        // No download speed is given, so the step down comes from the degrade request and not from
        // a bandwidth estimate.
        feed(c.buffer, c.buffer, 0);
        mNow += 1000;
        const AVSwitcher::SwitchResult r = sw.switchAlgorithm(2000000, 2, 1, c.urgentCheck, 1, 0);
        EXPECT_EQ(r.bitrate, 1000000);
        EXPECT_EQ(r.reserved, 0);
        EXPECT_EQ(r.method, 2);
        EXPECT_EQ(r.direction, c.direction) << c.urgentCheck << " " << c.buffer;

        // Makes no new decision: it reports the one stored by switchAlgorithm above, along with
        // its direction and method.
        const AVSwitcher::LiveABRResult live = sw.getLiveABRResult(2000000, 0, 1);
        EXPECT_EQ(live.bitrate, 1000000);
        EXPECT_EQ(live.direction, c.direction);
        EXPECT_EQ(live.method, 2);
        EXPECT_FALSE(live.unchangedDegrade);
    }

    // A degradation step that kept the bitrate is flagged as such.
    restart();
    ladder({1000000, 2000000});
    sw.updateParameters(params());
    feed(3, 3, 0);
    mNow += 1000;
    // 1000000 is already the lowest level, so the degrade request cannot change it and the flag
    // must be set.
    EXPECT_EQ(sw.switchAlgorithm(1000000, 2, 1, 0, 1, 0).bitrate, 1000000);
    EXPECT_TRUE(sw.getLiveABRResult(1000000, 0, 1).unchangedDegrade);
    // Replaces the stored bitrate from outside. The pending change is then an up-switch, which
    // must not ask for an immediate switch.
    sw.updateABRResult(2000000);
    const AVSwitcher::LiveABRResult outside = sw.getLiveABRResult(1000000, 0, 2);
    EXPECT_EQ(outside.bitrate, 2000000);
    EXPECT_EQ(outside.switchNow, 0);
}

TEST_F(AVSwitcherTest, UrgentSwitchNowWhenTheRestOfTheSegmentOutweighsANewOne) {
    // elapsed is the time since the first getLiveABRResult call of the row, which is made at
    // 50000.
    struct Case {
        const char* what;
        double buffer;
        int64_t elapsed;
        int current;
        int want;
    };
    // In the first row 3 of the 4 seconds are left at 2000000, which is 6000000 bits against 4 x
    // 1000000 for a new lower segment, so switching now pays off. With 3500 ms gone just 1000000
    // bits are left, and finishing the segment is cheaper.
    for (const Case& c : {
             Case{"2000000 x 3 s > 4 x 1000000", 1.0, 1000, 2000000, 1},
             Case{"buffer above the urgent threshold", 3.0, 1000, 2000000, 0},
             Case{"too little of the segment left", 1.0, 3500, 2000000, 0},
             Case{"no time elapsed", 1.0, 0, 2000000, 0},
             Case{"segment over", 1.0, 4000, 2000000, 0},
             Case{"not a down-switch", 1.0, 1000, 1000000, 0},
             Case{"no current bitrate", 1.0, 1000, -1, 0},
         }) {
        restart();
        ladder({1000000, 2000000}, 4000);
        sw.updateParameters(params());
        feed(c.buffer, c.buffer, 0);
        // Gives the switcher its starting point: the second call at 50000 + elapsed is measured
        // against this one.
        sw.getLiveABRResult(c.current, 0, 50000);
        mNow += 1000;
        sw.switchAlgorithm(2000000, 2, 1, /*urgentCheck*/ 1, /*degrade*/ 0, 0); // keeps 2000000
        sw.updateABRResult(1000000);                                            // the pending down-switch
        const AVSwitcher::LiveABRResult r = sw.getLiveABRResult(c.current, 0, 50000 + c.elapsed);
        EXPECT_EQ(r.bitrate, 1000000) << c.what;
        EXPECT_EQ(r.switchNow, c.want) << c.what;
    }

    // Without the urgency rules the flag is the degrade request.
    restart();
    ladder({1000000, 2000000}, 4000);
    sw.updateParameters(params());
    feed(1.0, 1.0, 0);
    mNow += 1000;
    sw.switchAlgorithm(2000000, 2, 1, 0, 1, 0);
    EXPECT_EQ(sw.getLiveABRResult(2000000, 0, 1000).switchNow, 1);
    // The flag stays set on a second call; reading it does not use it up.
    EXPECT_EQ(sw.getLiveABRResult(2000000, 0, 2000).switchNow, 1);
}

// ---- methods 0, 1, 2, 5, 6 and fast start-up ------------------------------------

TEST_F(AVSwitcherTest, Method0DegradesByStallsButOnlyBelowTheCurrentLevel) {
    // The stall share of the buffer history sets how far below the prediction the method aims.
    struct Case {
        double history; // value of the five earlier buffer entries
        int want;
    };
    // Prediction 3000000: five stalls aim at (0.2/6 + 0.5) x 3000000 = 1600000;
    // none aim at 2100000, above the next level below 2000000.
    for (const Case& c : {Case{0.0, 1000000}, Case{0.05, 1000000}, Case{1.0, 1700000}}) {
        restart();
        ladder({500000, 1000000, 1700000, 2000000});
        sw.updateParameters(params());
        // The decision adds its own reading as a sixth entry. With five stalls one entry in six is
        // free of them, 0.2 x 1/6 + 0.5; with none the factor is 0.2 + 0.5 = 0.7. The row with
        // 0.05 must behave like 0.0, since both are below the stall limit of 0.1.
        peer.setBufferHistory(std::vector<double>(5, c.history));
        feed(1.0, 1.0, 3000000);
        EXPECT_EQ(decide(2000000, 0), c.want) << c.history;
        EXPECT_EQ(peer.predictedBandwidth(), 3000000);
    }
}

TEST_F(AVSwitcherTest, Methods0And1NeverRaiseARecentlyChangedBitrate) {
    ladder({1000000, 2000000});
    sw.updateParameters(params());
    feed(10, 10, 3000000);
    // Fills the bitrate history with 2000000, so that the change to 1000000 below counts as
    // recent.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(decide(2000000, 0), 2000000);
    // Nine checks at 1000000 are too few although buffer and bandwidth would allow more. The tenth
    // in a row, on the next line, lifts the bitrate.
    for (int k = 1; k <= 9; ++k) EXPECT_EQ(decide(1000000, 0), 1000000) << k;
    EXPECT_EQ(decide(1000000, 0), 2000000);
}

TEST_F(AVSwitcherTest, BandwidthBeyondIntRangeStillAllowsUpSwitches) {
    // 3 Gbit/s x 1.2 exceeds INT_MAX: the margin test must not wrap negative.
    ladder({1000000, 2000000});
    sw.updateParameters(params());
    feed(10, 10, 3000000000LL);
    for (int k = 1; k <= 9; ++k) ASSERT_EQ(decide(1000000, 0), 1000000) << k;
    EXPECT_EQ(decide(1000000, 0), 2000000);
    // The prediction must keep the full 64-bit value and not be cut to the int range.
    EXPECT_GT(peer.predictedBandwidth(), 2900000000LL);

    // The degrade rule aims at a fraction of that: never above the next level down.
    feed(1, 1, 3000000000LL);
    // The stream is at the top level with a short buffer, so the answer must be the level below,
    // however large the bandwidth is.
    EXPECT_EQ(decide(2000000, 0), 1000000);
}

TEST_F(AVSwitcherTest, Method1UpgradesAfterTenHighBufferChecks) {
    // Both sides of the limit: after nine earlier checks the next decision still holds, after ten
    // it goes up.
    for (int checks : {9, 10}) {
        restart();
        ladder({1000000, 2000000});
        sw.updateParameters(params());
        // A high but unsteady buffer: the steady-buffer rule stays idle.
        for (int i = 0; i < checks; ++i) {
            feed(i % 2 ? 9 : 10, 10, 3000000);
            // With switchMode 0 the bitrate is kept, yet the check is counted, so the run can be
            // built up without an early switch.
            ASSERT_EQ(decide(1000000, 1, /*switchMode*/ 0), 1000000);
        }
        // Continues the alternation of 10 and 9, so the last check is as unsteady as the earlier
        // ones.
        feed(checks % 2 ? 9 : 10, 10, 3000000);
        EXPECT_EQ(decide(1000000, 1), checks == 10 ? 2000000 : 1000000) << checks;
    }
}

TEST_F(AVSwitcherTest, Method2StepsDownOneLevel) {
    struct Case {
        int current, degrade, want;
    };
    // A current bitrate between two levels goes to the level below it even without a degrade
    // request, 1500000 to 1000000. At the lowest level a request changes nothing, and 100000,
    // which lies below the ladder, is returned as it is.
    for (const Case& c : {Case{2000000, 1, 1000000}, Case{500000, 1, 500000}, Case{1500000, 1, 1000000},
                          Case{1500000, 0, 1000000}, Case{2000000, 0, 2000000}, Case{100000, 0, 100000}}) {
        restart();
        ladder({500000, 1000000, 2000000});
        sw.updateParameters(params());
        feed(3, 3, 0);
        EXPECT_EQ(decide(c.current, 2, 1, 0, c.degrade), c.want) << c.current << " " << c.degrade;
    }
}

TEST_F(AVSwitcherTest, Method2HandsOneUpgradeToMethod5AfterTheUpgradeTime) {
    ladder({500000, 1000000, 2000000});
    AVSwitcher::SwitchParameter p = params();
    // The first decision comes 11000 ms after the open time, past these 5000 ms.
    p.upgradeTimeThreshold = 5000;
    sw.updateParameters(p);
    feed(3, 3, 0);
    EXPECT_EQ(decide(1000000, 2), 2000000);
    // The upgrade is offered once: the second decision with the same input stays where it is.
    EXPECT_EQ(decide(1000000, 2), 1000000);
}

TEST_F(AVSwitcherTest, Method5UpgradesToTheTopAfterTheUpgradeTime) {
    struct Case {
        int64_t threshold;
        int mode, upgrade, current, want;
    };
    // The first row meets all conditions at 11000 ms. The others each spoil one: a threshold of
    // 20000 not yet reached, switchMode 0, a bitrate at or above the top, or no upgrade request,
    // which leaves just the mapping of 1200000 to 1000000.
    for (const Case& c : {Case{5000, 1, 1, 1000000, 2000000}, Case{20000, 1, 1, 1000000, 1000000},
                          Case{5000, 0, 1, 1000000, 1000000}, Case{5000, 1, 1, 2000000, 2000000},
                          Case{5000, 1, 1, 3000000, 3000000}, Case{5000, 1, 0, 1200000, 1000000}}) {
        restart();
        ladder({500000, 1000000, 2000000});
        AVSwitcher::SwitchParameter p = params();
        p.upgradeTimeThreshold = c.threshold;
        sw.updateParameters(p);
        feed(3, 3, 0);
        EXPECT_EQ(decide(c.current, 5, c.mode, 0, 0, c.upgrade), c.want)
            << c.threshold << " " << c.mode << " " << c.upgrade << " " << c.current;
    }
}

TEST_F(AVSwitcherTest, Method6DropsALevelAfterTwoStalls) {
    ladder({500000, 1000000, 2000000});
    sw.updateParameters(params());
    std::vector<int> got;
    // The states go into buffering twice, at the second and the fourth check. The first time is
    // tolerated and the second one costs a level.
    for (int state : {0, 1, 0, 1}) {
        feed(3, 3, 0, state);
        got.push_back(decide(2000000, 6));
    }
    EXPECT_EQ(got, (std::vector<int>{2000000, 2000000, 2000000, 1000000}));
}

TEST_F(AVSwitcherTest, Method6ClimbsAfterASteadyRun) {
    ladder({500000, 1000000, 2000000, 4000000});
    sw.updateParameters(params());
    // A steady 5 s buffer with 3000000 bit/s allows 2000000 but not 4000000, so the climb ends at
    // the third level.
    feed(5, 5, 3000000);
    std::vector<int> got;
    for (int i = 0; i < 5; ++i) got.push_back(decide(1000000, 6));
    // The first check has no deviation yet; four steady ones reach the level
    // the bandwidth allows.
    EXPECT_EQ(got, (std::vector<int>{1000000, 1000000, 1000000, 1000000, 2000000}));
}

TEST_F(AVSwitcherTest, FastStartupInTheFirstSegment) {
    ladder({500000, 1000000, 2000000, 4000000}, 4000);
    // want is -1 where fast start-up does not apply and leaves the decision to another method.
    struct Case {
        const char* what;
        int64_t sinceOpen;
        int64_t download;
        float playSpeed;
        int current;
        int want;
    };
    // Three quarters of 2800000 are 2100000, which allows 2000000. At double speed half of that is
    // left, 1050000, so 1000000 is the answer. The window is open at 1999 ms and closed at 2000.
    for (const Case& c : {
             Case{"3/4 of 2800000 allows 2000000", 1999, 2800000, 1.0f, 1000000, 2000000},
             Case{"window over", 2000, 2800000, 1.0f, 1000000, -1},
             Case{"double speed", 0, 2800000, 2.0f, 1000000, 1000000},
             Case{"no download speed", 0, 0, 1.0f, 1000000, 500000},
             Case{"no current bitrate", 0, 2800000, 1.0f, -1, -1},
         }) {
        // The open time is moved instead of the clock, so the elapsed time is exactly sinceOpen.
        sw.updateParameters(params(mNow - c.sinceOpen));
        AVSwitcher::BufferInfo info;
        info.downloadSpeed = c.download / 8;
        info.playSpeed = c.playSpeed;
        sw.updateBufferInfo(info);
        EXPECT_EQ(peer.fastStartup(c.current), c.want) << c.what;
    }

    ladder({700000}, 4000);
    sw.updateParameters(params(mNow));
    // With one level there is nothing to choose, and a current bitrate that is not on the ladder
    // does not matter.
    EXPECT_EQ(peer.fastStartup(100), 700000);

    // Through switchAlgorithm: after the window, method 1 decides (here:
    // still settling, so the current bitrate).
    ladder({500000, 1000000}, 4000);
    sw.updateParameters(params(mNow - 500));
    // decide() moves the clock by 1000 ms each time, which puts this decision inside the 2000 ms
    // window and the next one outside. Neither -1 nor 7 is one of the methods 0 to 6, and both
    // take the start-up path.
    EXPECT_EQ(decide(1000000, -1), 500000); // 1500 ms after open
    EXPECT_EQ(decide(1000000, 7), 1000000); // 2500 ms after open
}

// ---- MPC ---------------------------------------------------------------------

TEST_F(AVSwitcherTest, ComboOptionsAreLexicographicWithTheFirstIndexSlowest) {
    // The plans count up like numbers with one digit per step. With two levels and five steps
    // there are 2^5 = 32, and entry 16 is the first that begins with 1.
    const auto combos = AVSwitcherTestPeer::combos(2, 5);
    ASSERT_EQ(combos.size(), 32u);
    EXPECT_EQ(combos.front(), (std::vector<int>{0, 0, 0, 0, 0}));
    EXPECT_EQ(combos[1], (std::vector<int>{0, 0, 0, 0, 1}));
    EXPECT_EQ(combos[16], (std::vector<int>{1, 0, 0, 0, 0}));
    EXPECT_EQ(combos.back(), (std::vector<int>{1, 1, 1, 1, 1}));
    EXPECT_TRUE(std::is_sorted(combos.begin(), combos.end()));
    EXPECT_EQ(AVSwitcherTestPeer::combos(3, 2).size(), 9u);
    // Without levels or without steps there are no plans, not one empty plan.
    EXPECT_TRUE(AVSwitcherTestPeer::combos(0, 5).empty());
    EXPECT_TRUE(AVSwitcherTestPeer::combos(3, 0).empty());
}

TEST_F(AVSwitcherTest, MpcPicksTheSamePlanAsScoringEachPlanAlone) {
    // The seed is fixed, so a failing round can be run again with the same library.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> levelCount(1, 6);
    std::uniform_int_distribution<int> bitrate(1, 80);
    std::uniform_real_distribution<double> bw(50.0, 8000.0);
    std::uniform_real_distribution<double> buffer(0.0, 12.0);
    std::uniform_int_distribution<int> segment(1, 6);
    int nonZero = 0;
    for (int round = 0; round < 200; ++round) {
        std::vector<int> levels;
        // Ladders may hold the same bitrate twice, which also brings ties between plans into the
        // comparison.
        const int n = levelCount(rng);
        for (int i = 0; i < n; ++i) levels.push_back(bitrate(rng) * 100000);
        std::sort(levels.begin(), levels.end());
        ladder(levels, segment(rng) * 1000);
        const double b = bw(rng);
        const double buf = buffer(rng);
        const int current = levels[static_cast<size_t>(round) % levels.size()];
        // Set after ladder(), since a new ladder resets decision state.
        peer.setBufferLength(buf);
        // Segment duration and penalty are read back from the switcher, so both sides score with
        // the same numbers and a difference must come from the search itself.
        const int want =
            referenceMpcBest(levels, b, buf, peer.segmentDuration(), peer.rebufferPenalty(), current);
        ASSERT_EQ(peer.mpcBest(b, current), want) << "round " << round;
        // Counts answers other than the lowest level; if nearly all were 0, agreement would prove
        // little.
        nonZero += want != 0;
    }
    EXPECT_GT(nonZero, 20); // the cases are not all trivial
}

TEST_F(AVSwitcherTest, MpcTieGoesToTheLaterPlan) {
    // Equal levels score every plan the same: the last plan (index 1) wins.
    ladder({1000000, 1000000});
    peer.setBufferLength(5.0);
    // At 5000 kbit/s a segment takes 0.8 s, so no plan stalls or changes the bitrate and all 32
    // scores are equal.
    EXPECT_EQ(peer.mpcBest(5000.0, 1000000), 1);
    // Every score below the initial best: index 0.
    ladder({1000000, 2000000});
    peer.setBufferLength(0.0);
    // The bandwidth is so tiny that a single download takes trillions of seconds. Each score then
    // lies far below the starting value of -100000000.
    EXPECT_EQ(peer.mpcBest(1e-9, 1000000), 0);
}

TEST_F(AVSwitcherTest, MpcFollowsAFallingBuffer) {
    const std::vector<int> levels{500000, 1000000, 2000000, 4000000};
    ladder(levels);
    sw.updateParameters(params());
    feed(6, 6, 1000000);
    // The first decision gives the second one a buffer length to compare with, so it has to come
    // at 6 s.
    EXPECT_EQ(decide(4000000, 3), 4000000); // steady buffer: the estimate is the current bitrate
    EXPECT_EQ(peer.switchCount(), 0);
    feed(5, 5, 1000000); // -1 s per s: the estimate falls to the prediction
    // The prediction of 1000000 bit/s is passed as 1000 kbit/s, together with the 5 s buffer, 4 s
    // segments and the default penalty of 8.6.
    const int want = levels[static_cast<size_t>(referenceMpcBest(levels, 1000.0, 5.0, 4, 8.6, 4000000))];
    // Makes sure that the chosen numbers really call for a down-switch, or the next check could
    // pass without one.
    ASSERT_LT(want, 4000000);
    EXPECT_EQ(decide(4000000, 3), want);
    EXPECT_EQ(peer.switchCount(), 1);
}

TEST_F(AVSwitcherTest, MpcWithEmptyLadderDecidesZero) {
    sw.updateParameters(params());
    feed(5, 5, 3000000);
    // The result is 0 and not the current bitrate, so a caller has to expect a value that is no
    // level.
    EXPECT_EQ(decide(2000000, 3), 0);
}

TEST_F(AVSwitcherTest, MpcWithoutBandwidthTakesTheLowestLevel) {
    zvtest::LogCapture log(zvtest::LogCapture::kOutputOn);
    ladder({500000, 1000000, 2000000});
    sw.updateParameters(params());
    feed(0, 0, 0); // no sample, empty buffer: the estimate is the prediction, 0
    // A bandwidth of 0 cannot be divided by, so the lowest level is taken without scoring plans,
    // and the log says why.
    EXPECT_EQ(decide(2000000, 3), 500000);
    const auto lines = log.take();
    EXPECT_TRUE(contains(lines, ",av_switcher,switchAlgorithmControlTheoryBased,"));
    EXPECT_TRUE(contains(lines, "is not positive"));
    // The check time of 11000 is the 10 s from restart() plus the second that decide() adds.
    EXPECT_TRUE(contains(lines, "[SelectorLog] [AlgorithmMPC] now_check_time:11000, media_type:0,"));
}

TEST_F(AVSwitcherTest, MpcClimbsOneLevelAfterASteadyHighBuffer) {
    ladder({1000000, 2000000, 4000000});
    sw.updateParameters(params());
    feed(5, 5, 3000000);
    std::vector<int> got;
    // The fifteenth answer is the earliest that can differ: ten entries plus five steady checks.
    for (int i = 0; i < 15; ++i) got.push_back(decide(1000000, 3));
    // Ten entries make the deviation usable; five more steady checks pass the
    // counter threshold (4), then one level up.
    std::vector<int> want(14, 1000000);
    want.push_back(2000000);
    EXPECT_EQ(got, want);
    // The counter starts over after the climb, so another level needs a new steady run.
    EXPECT_EQ(peer.highBufferCounts(), 0);
}

TEST_F(AVSwitcherTest, MpcClimbsOnlyWithinTheRecordOrProbeBandwidth) {
    struct Case {
        const char* what;
        int64_t probe;
        bool climbs;
    };
    // The record maximum is 3000000: 5000000 is above 3000000 / 0.9.
    for (const Case& c : {Case{"no probe", -1, false}, Case{"probe below the level", 4400000, false},
                          Case{"probe allows the level", 4600000, true},
                          Case{"probe beyond the int64 range once divided", INT64_MAX, true}}) {
        restart();
        zvtest::LogCapture log(zvtest::LogCapture::kOutputOn);
        ladder({1000000, 5000000});
        sw.updateParameters(params());
        feed(5, 5, 3000000, 0, c.probe);
        std::vector<int> got;
        for (int i = 0; i < 15; ++i) got.push_back(decide(1000000, 3));
        std::vector<int> want(15, 1000000);
        // The steady run is the same in all rows, so the fifteenth decision is where the limit
        // makes the difference.
        if (c.climbs) want.back() = 5000000;
        EXPECT_EQ(got, want) << c.what;
        // The log line must appear exactly when the climb is refused, which ties the unchanged
        // bitrate to this rule and not to a missing steady run.
        EXPECT_EQ(contains(log.take(), "[SelectorLog] Bitrate higher than max record bandwidth, can't switch up!"),
                  !c.climbs)
            << c.what;
    }
}

// ---- PID -----------------------------------------------------------------------

TEST_F(AVSwitcherTest, PidPenaltyDoublesAtEachBufferingStart) {
    ladder({500000, 1000000, 2000000});
    sw.updateParameters(params());
    // Begins with the factor before any stall, which is 1.
    std::vector<int> factors{peer.penaltyFactor()};
    // Each round goes from playing to buffering and so holds one buffering start. The factor
    // doubles from 1 to 8 and stays there at the fourth.
    for (int start = 0; start < 4; ++start) {
        feed(3, 3, 0, 0);
        decide(1000000, 4, 0);
        feed(3, 3, 0, 1);
        decide(1000000, 4, 0);
        factors.push_back(peer.penaltyFactor());
    }
    EXPECT_EQ(factors, (std::vector<int>{1, 2, 4, 8, 8}));
}

TEST_F(AVSwitcherTest, PidUpSwitchNeedsTheCounterTimesThePenalty) {
    struct Case {
        // With penalized set, the needed number of decisions is multiplied by the penalty factor;
        // without it, stalls make no difference to the count.
        int penalized;
        int bufferingStarts;
        int decisions;
        float kp;
    };
    // A gain so large that the PID bandwidth leaves the int64 range still
    // asks for the up-switch.
    for (const Case& c :
         {Case{0, 0, 4, 0}, Case{0, 2, 4, 0}, Case{1, 0, 4, 0}, Case{1, 2, 16, 0}, Case{0, 0, 4, 1e30f}}) {
        restart();
        ladder({500000, 1000000, 2000000, 4000000});
        AVSwitcher::SwitchParameter p = params();
        p.penalizedCounter = c.penalized;
        p.kp = c.kp;
        sw.updateParameters(p);
        // Two starts bring the factor to 4, so the row with the penalty on needs 4 x 4 = 16
        // decisions. switchMode 0 keeps the bitrate during this set-up.
        for (int i = 0; i < c.bufferingStarts; ++i) {
            feed(5, 5, 8000000, 0);
            decide(1000000, 4, 0);
            feed(5, 5, 8000000, 1);
            decide(1000000, 4, 0);
        }
        // Returns to playing before the count begins.
        feed(5, 5, 8000000, 0);
        int n = 0;
        int decision = 1000000;
        // The limit of 40 ends the loop if the up-switch does not come; the count check below then
        // fails.
        while (decision == 1000000 && n < 40) {
            decision = decide(1000000, 4);
            ++n;
        }
        EXPECT_EQ(n, c.decisions) << c.penalized << " " << c.bufferingStarts << " " << c.kp;
        // 0.9 x 8000000 is 7200000, so the top level of 4000000 is allowed.
        EXPECT_EQ(decision, 4000000); // the highest level within 0.9 x the best sample
    }
}

TEST_F(AVSwitcherTest, PidHoldsADownSwitchWhileTheBufferIsShortOfTheThreshold) {
    struct Case {
        const char* what;
        int switchDownThreshold;
        bool stalled;
        int decisions;
    };
    // The buffer is 1 s, below a threshold of 3000 ms and above one of 500 ms. Below it the
    // down-switch is held back four times and comes at the fifth decision; after a buffering start
    // it is not held at all.
    for (const Case& c : {Case{"held for four decisions", 3000, false, 5},
                          Case{"buffer above the threshold", 500, false, 1},
                          Case{"after a buffering start", 3000, true, 1}}) {
        restart();
        ladder({500000, 1000000, 2000000});
        AVSwitcher::SwitchParameter p = params();
        p.switchDownThreshold = c.switchDownThreshold;
        sw.updateParameters(p);
        // One change from playing to buffering, made with switchMode 0 so that the bitrate does
        // not move yet.
        if (c.stalled) {
            feed(1, 1, 1000000, 0);
            decide(2000000, 4, 0);
            feed(1, 1, 1000000, 1);
            decide(2000000, 4, 0);
        }
        feed(1, 1, 1000000, 0);
        int n = 0;
        int decision = 2000000;
        while (decision == 2000000 && n < 20) {
            decision = decide(2000000, 4);
            ++n;
        }
        EXPECT_EQ(n, c.decisions) << c.what;
        EXPECT_EQ(decision, 500000) << c.what;
    }
}

TEST_F(AVSwitcherTest, SwitchLimitStopsMpcAndPid) {
    for (int method : {3, 4}) {
        // With a limit of 3, two switches made leave room for one more and three leave none.
        for (int made : {2, 3}) {
            restart();
            ladder({500000, 1000000, 2000000});
            AVSwitcher::SwitchParameter p = params();
            p.switchNumberThreshold = 3;
            sw.updateParameters(p);
            // Written directly, so the limit can be tested without first provoking real switches.
            peer.setSwitchCount(made);
            feed(6, 6, 300000);
            // Gives the next decision a buffer to fall from. The final count of 3 in the row that
            // starts at 2 shows that this first decision made no switch.
            decide(2000000, method);
            feed(1, 1, 300000); // falling, short buffer: both methods go down
            const int decision = decide(2000000, method);
            if (made == 3) {
                EXPECT_EQ(decision, 2000000) << method;
                EXPECT_EQ(peer.switchCount(), 3);
            } else {
                EXPECT_LT(decision, 2000000) << method;
                EXPECT_EQ(peer.switchCount(), 3);
            }
        }
    }
}

// ---- two players' demuxer threads --------------------------------------------------

TEST(AVSwitcherConcurrency, TwoPlayersShareTheSwitcher) {
    AVSwitcher& sw = AVSwitcher::getInstance();
    AVSwitcherTestPeer peer(sw);
    sw.resetForTesting();
    std::atomic<int64_t> clock{kOpen};
    // The callback runs in both threads, so the clock is atomic and moves 3 ms per reading. The
    // added 5000 ms put all decisions past the four seconds of settling. It captures a local
    // variable, so the reset at the end of the test must remove it.
    sw.setClock([&clock] { return clock.fetch_add(3) + 5000; });

    const std::vector<int> ladders[2] = {{300000, 800000, 1500000, 3000000, 6000000}, {250000, 1000000, 2500000}};
    // Each thread may see a decision made on the other one's ladder, so the levels of both are
    // accepted, together with -1 and 0.
    std::set<int> allowed{-1, 0};
    for (const auto& l : ladders) allowed.insert(l.begin(), l.end());

    std::atomic<int> bad{0};
    auto player = [&](int id) {
        // Local to the thread, so it does not keep the two players apart; that is left to the
        // switcher's own mutex.
        std::mutex abrMutex; // the player's ABR mutex, taken before the switcher's
        const std::vector<int>& mine = ladders[id];
        for (int i = 0; i < 1500; ++i) {
            const int current = mine[static_cast<size_t>(i) % mine.size()];
            // Reloads the ladder every 100 rounds, which resets the shared decision state while
            // the other thread may be in the middle of its sequence.
            if (i % 100 == 0) {
                std::lock_guard<std::mutex> lock(abrMutex);
                AVSwitcher::MediaInfo info;
                info.count = static_cast<int>(mine.size());
                info.segmentDurationMs = 2000 + 1000 * id;
                info.bitrates = mine;
                sw.updateMediaInfo(info);
            }
            // Starts unlocked, so that even rounds run the sequence without the mutex and odd
            // rounds with it.
            std::unique_lock<std::mutex> decision(abrMutex, std::defer_lock);
            if (i % 2) decision.lock(); // the enhanced check runs the sequence under the ABR mutex
            AVSwitcher::BufferInfo b;
            b.audioBuffer = 20 + (i * 7 + id) % 300;
            b.videoBuffer = 20 + (i * 5) % 300;
            b.audioRate = 50;
            b.videoRate = 25;
            b.downloadSpeed = 50000 + (i % 13) * 40000;
            b.bufferingState = (i / 7) % 2;
            sw.updateBufferInfo(b);
            AVSwitcher::SwitchParameter p;
            p.openTime = kOpen;
            p.maxCacheTime = 8000;
            p.switchDownThreshold = 1000;
            p.penalizedCounter = id;
            sw.updateParameters(p);
            // Shifted by id, so the two threads run different methods in the same round; -1 and 7
            // reach the start-up path.
            const int method = (i + id) % 9 - 1; // -1 .. 7
            const AVSwitcher::SwitchResult r = sw.switchAlgorithm(current, method, i % 3 ? 1 : 0, i % 2, i % 5 == 0, 1);
            if (!allowed.count(r.bitrate) && r.bitrate != current) bad.fetch_add(1);
            (void)sw.getCurrentPridictBandwidth();
            (void)sw.getInputBufferLen();
            (void)sw.getBufferingState();
            // Must be released before the next line locks the same mutex again, which would block
            // the thread forever.
            if (decision.owns_lock()) decision.unlock();
            std::lock_guard<std::mutex> lock(abrMutex);
            const AVSwitcher::LiveABRResult live = sw.getLiveABRResult(current, 0, i * 40);
            if (!allowed.count(live.bitrate) && live.bitrate != current && live.bitrate >= 0) bad.fetch_add(1);
            // Stores a result from outside now and then, so that the other thread's reads meet it.
            if (i % 50 == 0) sw.updateABRResult(mine[0]);
        }
    };
    std::thread a(player, 0);
    std::thread b(player, 1);
    a.join();
    b.join();

    // Checked after both joins, as are the histories below, when nothing is writing any more.
    EXPECT_EQ(bad.load(), 0);
    EXPECT_LE(peer.bitrateHistory().size(), 20u);
    EXPECT_LE(peer.bufferHistory().size(), 10u);
    EXPECT_LE(peer.bandwidthSamples().size(), 12u);
    EXPECT_LE(peer.errorHistory().size(), 5u);
    const std::vector<int> levels = peer.levels();
    // The ladder must be one of the two as a whole; a mixture would mean that an update was seen
    // half done.
    EXPECT_TRUE(levels == ladders[0] || levels == ladders[1]);
    sw.resetForTesting();
}

} // namespace
