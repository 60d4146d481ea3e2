// Frames whose packets carry no pts: containers that store decoding times
// only (AVI), MPEG-PS and MPEG-TS, and raw elementary streams, with B-frames,
// so that pictures are shown in another order than they are decoded. A
// paced play delivers every frame, in order, none dropped, and each frame
// leaves the outlet with FFmpeg's time for it (its best-effort timestamp):
// times that rise with the pictures, spaced as FFmpeg's.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "PlaybackHarness.h"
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
    // late now and then, a fault does on every play. A play that drops is
    // played again, up to three plays, and the last is judged.
    std::vector<std::string> delivered;
    std::vector<int> dropped;
    for (int attempt = 1; attempt <= zve2e::kPacedAttempts; ++attempt) {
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
        expectGoodOrder(listener, true);
        delivered = frames.md5s();
        dropped = frames.probes();
        if (!dropped.empty() && dropped.back() == 0 && delivered.size() == expected.size()) break;
        std::printf("play %d dropped %d frame(s) and delivered %zu of %zu\n", attempt,
                    dropped.empty() ? -1 : dropped.back(), delivered.size(), expected.size());
    }
    ASSERT_FALSE(delivered.empty());
    ASSERT_EQ(dropped.size(), delivered.size());
    EXPECT_EQ(dropped.back(), 0) << "frames dropped";
    EXPECT_TRUE(zve2e::inOrder(delivered, expected));
    // With the order checked, as many frames as FFmpeg's are the same frames.
    ASSERT_EQ(delivered.size(), expected.size()) << "every frame delivered";

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(times.size(), reference.size());
    // Both sides are whole milliseconds, rounded each its own way.
    constexpr long long kRounding = 2;
    if (m.startsAtZero) EXPECT_NEAR(times[0], reference[0].ptsMs, kRounding) << "the first frame's time";
    for (size_t i = 1; i < times.size(); ++i) {
        ASSERT_GT(times[i], times[i - 1]) << "frame " << i << " goes back in time";
        ASSERT_NEAR(times[i] - times[0], reference[i].ptsMs - reference[0].ptsMs, kRounding)
            << "frame " << i << " is off FFmpeg's time";
    }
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
