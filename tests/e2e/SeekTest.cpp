// Seeks through the engine: forward, backward, to 0 and past the end, in
// files with pictures and sound, pictures alone and sound alone, and while a
// slow server keeps the play buffering. A seek lands within one frame of its
// target, the position follows, and the play goes on from there with
// FFmpeg's pictures.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "PlaybackHarness.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TestMedia.h"

namespace {

using namespace std::chrono_literals;
using zve2e::kPlayTimeout;

constexpr int kFrameMs = 40; // every clip runs at 25 frames per second

struct SeekCase {
    const char* name;
    const char* file;
    bool video;
    int fromMs; // the seek is asked once the play passed this position
    int targetMs;
};

std::ostream& operator<<(std::ostream& out, const SeekCase& c) { return out << c.name; }

class SeekTest : public zve2e::PlayFixture, public ::testing::WithParamInterface<SeekCase> {
protected:
    void seekAndCheck(const SeekCase& c, const std::string& file);
    // Waits until the position passed ms; false on time-out.
    bool waitForPosition(int ms) {
        const auto deadline = std::chrono::steady_clock::now() + kPlayTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (engine->getCurrentPosition() >= ms) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

// Seeks once the play is past c.fromMs (or at once with a negative one)
// and checks the landing.
void SeekTest::seekAndCheck(const SeekCase& c, const std::string& file) {
    if (c.fromMs >= 0) ASSERT_TRUE(waitForPosition(c.fromMs)) << ::testing::PrintToString(listener.calls());
    const size_t framesBefore = frames.frames();
    const size_t periodsBefore = capture.periods();
    const auto asked = std::chrono::steady_clock::now();
    engine->seekTo(c.targetMs);
    ASSERT_TRUE(listener.waitFor("seekComplete", kPlayTimeout)) << ::testing::PrintToString(listener.calls());
    EXPECT_EQ(listener.count("seekComplete 1"), 1u) << ::testing::PrintToString(listener.calls());

    auto expectPositionFollows = [&](int position) {
        // The clock runs from the target (never from the old place, never from 0).
        const auto since =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        EXPECT_GE(position, c.targetMs - kFrameMs);
        EXPECT_LE(position, c.targetMs + kFrameMs + static_cast<int>(since.count()));
    };

    if (!c.video) {
        std::this_thread::sleep_for(300ms);
        expectPositionFollows(engine->getCurrentPosition());
        // The sound plays on past the target.
        ASSERT_TRUE(waitForPosition(c.targetMs + 1000)) << engine->getCurrentPosition();
        EXPECT_GT(capture.periods(), periodsBefore);
        engine->stop();
        EXPECT_EQ(listener.indexOf("error"), -1) << ::testing::PrintToString(listener.calls());
        return;
    }
    // Ten frames after the landing, and the landing frame is FFmpeg's at the target.
    const auto reference = zve2e::ffmpegFrames(file);
    ASSERT_FALSE(reference.empty());
    std::map<std::string, long long> ptsOf;
    for (const auto& frame : reference) ptsOf[frame.md5] = frame.ptsMs;
    size_t landing = 0;
    auto findLanding = [&](const std::vector<std::string>& delivered) {
        for (size_t i = std::max<size_t>(framesBefore, 1); i < delivered.size(); ++i) {
            const auto prev = ptsOf.find(delivered[i - 1]);
            const auto cur = ptsOf.find(delivered[i]);
            if (prev == ptsOf.end() || cur == ptsOf.end()) continue;
            // A seek is the first step back, or the first step forward by far more than the drops make.
            const bool jump = c.targetMs < c.fromMs ? cur->second < prev->second
                                                     : cur->second > prev->second + 800;
            if (jump) return i;
        }
        return size_t{0};
    };
    int positionAtLanding = -1;
    const auto deadline = std::chrono::steady_clock::now() + kPlayTimeout;
    while (std::chrono::steady_clock::now() < deadline && listener.indexOf("completion") < 0) {
        const auto delivered = frames.md5s();
        landing = findLanding(delivered);
        if (landing > 0 && positionAtLanding < 0) positionAtLanding = engine->getCurrentPosition();
        if (landing > 0 && delivered.size() >= landing + 10) break;
        std::this_thread::sleep_for(5ms);
    }
    const auto delivered = frames.md5s();
    ASSERT_GT(landing, 0u) << "no frame after the seek; " << delivered.size() << " frames, " << framesBefore
                           << " before it";
    ASSERT_GE(delivered.size(), landing + 10) << "the play stopped after the seek";
    const long long landingPts = ptsOf[delivered[landing]];
    EXPECT_LE(std::llabs(landingPts - c.targetMs), kFrameMs) << landingPts;
    expectPositionFollows(positionAtLanding);
    // From there the pictures run on in order.
    std::vector<std::string> after(delivered.begin() + static_cast<long>(landing), delivered.end());
    EXPECT_TRUE(zve2e::inOrder(after, zve2e::ffmpegFrameMd5s(file)));
    engine->stop();
    EXPECT_EQ(listener.indexOf("error"), -1) << ::testing::PrintToString(listener.calls());
}

TEST_P(SeekTest, LandsOnTheTargetAndPlaysOnFromThere) {
    const SeekCase& c = GetParam();
    const std::string file = zvtest::mediaPath(c.file);
    makeEngine();
    engine->setDirectUrl(file.c_str());
    engine->play();
    seekAndCheck(c, file);
}

INSTANTIATE_TEST_SUITE_P(
    Seeks, SeekTest,
    ::testing::Values(SeekCase{"VideoForward", "e2e-seek-video.mp4", true, 1000, 5000},
                      SeekCase{"VideoBackward", "e2e-seek-video.mp4", true, 3000, 1200},
                      SeekCase{"VideoToZero", "e2e-seek-video.mp4", true, 2000, 0},
                      SeekCase{"AvForward", "e2e-seek-av.mp4", true, 1000, 5000},
                      SeekCase{"AvBackward", "e2e-seek-av.mp4", true, 3000, 1200},
                      SeekCase{"AvToZero", "e2e-seek-av.mp4", true, 2000, 0},
                      SeekCase{"AudioForward", "e2e-seek-audio.m4a", false, 1000, 5000},
                      SeekCase{"AudioBackward", "e2e-seek-audio.m4a", false, 3000, 1200},
                      SeekCase{"AudioToZero", "e2e-seek-audio.m4a", false, 2000, 0}),
    [](const ::testing::TestParamInfo<SeekCase>& info) { return std::string(info.param.name); });

// A server slower than the stream: the play buffers, and a seek asked
// then lands as well.
TEST_F(SeekTest, ASeekWhileBufferingLandsAndPlaysOn) {
    const std::string file = zvtest::mediaPath("e2e-seek-av.mp4");
    zvtest::LoopbackHttpServer server;
    ASSERT_TRUE(server.listening());
    ASSERT_TRUE(server.setBodyFromFile("/clip.mp4", file, "video/mp4"));
    server.setThrottle(4096, 100ms);
    server.setBehaviour(zvtest::LoopbackHttpServer::Behaviour::kThrottle);
    makeEngine();
    engine->setDirectUrl(server.url("/clip.mp4").c_str());
    engine->play();
    ASSERT_TRUE(listener.waitFor("renderStart", kPlayTimeout)) << ::testing::PrintToString(listener.calls());
    ASSERT_TRUE(listener.waitFor("bufferingStart", kPlayTimeout)) << ::testing::PrintToString(listener.calls());
    seekAndCheck(SeekCase{"Buffering", "e2e-seek-av.mp4", true, -1, 5000}, file);
}

// A seek past the end ends the play with its completion, never an error or
// a hang.
class SeekPastTheEndTest : public zve2e::PlayFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(SeekPastTheEndTest, Completes) {
    const std::string file = zvtest::mediaPath(GetParam());
    makeEngine();
    engine->setDirectUrl(file.c_str());
    engine->play();
    const auto deadline = std::chrono::steady_clock::now() + kPlayTimeout;
    while (engine->getCurrentPosition() < 500 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    const size_t framesBefore = frames.frames();
    engine->seekTo(60000);
    ASSERT_TRUE(listener.waitForEnd(kPlayTimeout)) << ::testing::PrintToString(listener.calls());
    EXPECT_EQ(listener.indexOf("error"), -1) << ::testing::PrintToString(listener.calls());
    EXPECT_EQ(listener.count("completion"), 1u) << ::testing::PrintToString(listener.calls());
    // The old place is not played out after the seek (about 7 s of pictures
    // were left): what the outlet shows until the seek reaches it, up to a
    // second on a loaded machine, is all that may come.
    EXPECT_LE(frames.frames(), framesBefore + 25);
}

INSTANTIATE_TEST_SUITE_P(Files, SeekPastTheEndTest,
                         ::testing::Values("e2e-seek-video.mp4", "e2e-seek-av.mp4", "e2e-seek-audio.m4a"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             return name.substr(9, name.find('.') - 9);
                         });

} // namespace
