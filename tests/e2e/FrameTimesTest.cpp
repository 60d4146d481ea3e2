// Frames whose packets carry no pts: containers that store decoding times
// only (AVI), MPEG-PS and MPEG-TS, and raw elementary streams, with B-frames,
// so that pictures are shown in another order than they are decoded. A
// paced play delivers every frame, in order, none dropped, and each frame
// leaves the outlet with FFmpeg's time for it (its best-effort timestamp):
// times that rise with the pictures, spaced as FFmpeg's.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "PlaybackHarness.h"
#include "tests/support/PacedPlays.h"
#include "player/DADuvuda.h"
#include "tests/support/TestMedia.h"
#include "zvvideoengine/ZVMediaPlayer.h"

namespace {

struct Medium {
    const char* name;
    const char* file;
    bool ptsMissing;   // video packets come without a pts
    bool startsAtZero; // the container's start time is 0: the engine's times are FFmpeg's
};

std::ostream& operator<<(std::ostream& out, const Medium& m) { return out << m.name; }

class FrameTimesTest : public zve2e::PlayFixture, public ::testing::WithParamInterface<Medium> {
protected:
    void TearDown() override {
        zve2e::PlayFixture::TearDown();
        ondrix::zvvideoengine::ZVMediaPlayer::setPlayerMaker(nullptr);
        zve2e::forgetRememberedPlayer();
    }
};

TEST_P(FrameTimesTest, DeliversEveryFrameInOrderAtItsTime) {
    const Medium& m = GetParam();
    const std::string file = zvtest::mediaPath(m.file);
    const zve2e::VideoPackets packets = zve2e::ffprobeVideoPackets(file);
    ASSERT_GT(packets.packets, 0u);
    if (m.ptsMissing) {
        EXPECT_GT(packets.withoutPts, 0u) << "the medium no longer shows the case";
    }

    // At each delivery: the outlet's count of dropped frames (its record is
    // reset when the play ends) and the time of the frame it hands over.
    std::mutex mutex;
    std::vector<long long> times;
    ondrix::zvvideoengine::ZVMediaPlayer::setPlayerMaker(&zve2e::makeRememberedPlayer);
    frames.setProbe([&mutex, &times] {
        com::xq::zvm::player::DADuvuda* player = zve2e::rememberedPlayer();
        if (player == nullptr) return -1;
        const auto time = static_cast<long long>(player->getInt64Value_l(437, static_cast<unsigned long long>(-1)));
        {
            std::lock_guard<std::mutex> lock(mutex);
            times.push_back(time);
        }
        return player->getIntValue_l(316, 0);
    });
    const auto reference = zve2e::ffmpegFrames(file);
    ASSERT_FALSE(reference.empty());
    std::vector<std::string> expected;
    for (const auto& frame : reference) expected.push_back(frame.md5);

    // A frame is dropped when it comes late: a starved machine may make one
    // late now and then, a fault does on most plays. Every play is judged in
    // full (order, times of the frames it delivered), and its drops go to
    // the verdict over all the plays (tests/support/PacedPlays.h).
    std::vector<int> drops;
    zvtest::PacedVerdict verdict;
    do {
        zve2e::forgetRememberedPlayer();
        engine.reset();
        frames.clear();
        listener.clear();
        {
            std::lock_guard<std::mutex> lock(mutex);
            times.clear();
        }
        makeEngine();
        playToEnd(file);
        const int play = static_cast<int>(drops.size()) + 1;
        SCOPED_TRACE("play " + std::to_string(play));
        expectGoodOrder(listener, true);
        const std::vector<std::string> delivered = frames.md5s();
        const std::vector<int> dropped = frames.probes();
        ASSERT_FALSE(delivered.empty());
        ASSERT_EQ(dropped.size(), delivered.size());
        // Each delivered frame is FFmpeg's, in order, none twice: where it
        // stands among FFmpeg's.
        std::vector<size_t> at;
        for (size_t i = 0, next = 0; i < delivered.size(); ++i) {
            while (next < expected.size() && expected[next] != delivered[i]) ++next;
            ASSERT_LT(next, expected.size()) << "frame " << i << " is not FFmpeg's next one";
            at.push_back(next++);
        }
        // Frames missing at the end are dropped too (the outlet's count
        // stands at the last delivery).
        const int missing = static_cast<int>(expected.size() - delivered.size());
        drops.push_back(dropped.back() < 0 ? -1 : std::max(dropped.back(), missing));
        std::printf("play %d: %d dropped (the outlet's count %d), %zu of %zu frames delivered\n", play, drops.back(),
                    dropped.back(), delivered.size(), expected.size());

        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(times.size(), delivered.size());
        // Both sides are whole milliseconds, rounded each its own way.
        constexpr long long kRounding = 2;
        if (m.startsAtZero && at[0] == 0) EXPECT_NEAR(times[0], reference[0].ptsMs, kRounding) << "the first frame's time";
        for (size_t i = 1; i < times.size(); ++i) {
            ASSERT_GT(times[i], times[i - 1]) << "frame " << i << " goes back in time";
            ASSERT_NEAR(times[i] - times[0], reference[at[i]].ptsMs - reference[at[0]].ptsMs, kRounding)
                << "frame " << at[i] << " is off FFmpeg's time";
        }
        verdict = zvtest::judgePacedPlays(drops);
    } while (verdict.next == zvtest::PacedNext::kPlayAgain);
    std::printf("verdict: %s\n", verdict.why.c_str());
    EXPECT_EQ(verdict.next, zvtest::PacedNext::kPass) << "frames dropped: " << verdict.why;
}

INSTANTIATE_TEST_SUITE_P(
    DtsOnly, FrameTimesTest,
    ::testing::Values(Medium{"AviMpeg4Ac3", "e2e-bframes-mpeg4.avi", true, true},
                      Medium{"AviH264Ac3", "e2e-bframes-h264.avi", true, true},
                      Medium{"MpegPsH264", "e2e-bframes-h264.mpg", true, false},
                      Medium{"MpegTsH264", "e2e-bframes-h264.ts", false, false},
                      Medium{"RawMpeg4", "e2e-bframes.m4v", false, true},
                      Medium{"RawH264", "e2e-bframes.h264", true, false}),
    [](const ::testing::TestParamInfo<Medium>& info) { return std::string(info.param.name); });

} // namespace
