// Every frame of a medium delivered, in order, the last one included, for
// the same content (its sound ends before its pictures) in MP4, Matroska,
// WebM, MPEG-TS, and as an HLS and a DASH stream from a loopback server. A
// frame the outlet drops by its drop rule (a loaded machine) is counted by
// it; nothing else may go missing.

#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "PlaybackHarness.h"
#include "player/DADuvuda.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TestMedia.h"
#include "zvvideoengine/ZVMediaPlayer.h"

namespace {

using zve2e::kPlayTimeout;

struct Container {
    const char* name;
    const char* file;      // the file, or the manifest of a stream
    const char* segments;  // the prefix of a stream's segment files, null for a file
    const char* reference; // the file FFmpeg decodes for the expected frames
};

std::ostream& operator<<(std::ostream& out, const Container& c) { return out << c.name; }

class FramesTest : public zve2e::PlayFixture, public ::testing::WithParamInterface<Container> {
protected:
    void TearDown() override {
        zve2e::PlayFixture::TearDown();
        ondrix::zvvideoengine::ZVMediaPlayer::setPlayerMaker(nullptr);
        zve2e::forgetRememberedPlayer();
    }
};

TEST_P(FramesTest, DeliversEveryFrameInOrderWithTheLast) {
    const Container& c = GetParam();
    zvtest::LoopbackHttpServer server;
    std::string url = zvtest::mediaPath(c.file);
    if (c.segments != nullptr) {
        ASSERT_TRUE(server.listening());
        ASSERT_TRUE(server.setBodyFromFile(std::string("/") + c.file, url));
        const std::string dir = url.substr(0, url.rfind('/'));
        DIR* d = opendir(dir.c_str());
        ASSERT_NE(d, nullptr);
        int segments = 0;
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind(c.segments, 0) != 0) continue;
            ASSERT_TRUE(server.setBodyFromFile("/" + name, dir + "/" + name));
            ++segments;
        }
        closedir(d);
        ASSERT_GT(segments, 1);
        url = server.url(std::string("/") + c.file);
    }
    ondrix::zvvideoengine::ZVMediaPlayer::setPlayerMaker(&zve2e::makeRememberedPlayer);
    // The outlet's drop count at each delivery (its record is reset when the play ends).
    frames.setProbe([] {
        com::xq::zvm::player::DADuvuda* player = zve2e::rememberedPlayer();
        return player != nullptr ? player->getIntValue_l(316, 0) : 0;
    });
    makeEngine();
    playToEnd(url);
    expectGoodOrder(listener, true);

    const auto delivered = frames.md5s();
    const auto reference = zve2e::ffmpegFrameMd5s(zvtest::mediaPath(c.reference));
    ASSERT_FALSE(reference.empty());
    ASSERT_FALSE(delivered.empty());
    EXPECT_TRUE(zve2e::inOrder(delivered, reference));
    EXPECT_EQ(delivered.back(), reference.back()) << "the last frame";
    // Up to each delivered frame, every earlier frame was delivered or counted
    // as dropped (the drop rule also counts a frame it then keeps: at least).
    const auto dropped = frames.probes();
    size_t at = 0;
    for (size_t i = 0; i < delivered.size(); ++i) {
        while (at < reference.size() && reference[at] != delivered[i]) ++at;
        ASSERT_LT(at, reference.size());
        ASSERT_GE(static_cast<size_t>(dropped[i]) + i, at)
            << "frame " << at << " arrived after " << i << " deliveries and " << dropped[i] << " counted drops";
        ++at;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Containers, FramesTest,
    ::testing::Values(Container{"Mp4", "e2e-tail.mp4", nullptr, "e2e-tail.mp4"},
                      Container{"Matroska", "e2e-tail.mkv", nullptr, "e2e-tail.mp4"},
                      Container{"WebM", "e2e-tail.webm", nullptr, "e2e-tail.webm"},
                      Container{"MpegTs", "e2e-tail.ts", nullptr, "e2e-tail.mp4"},
                      Container{"Hls", "e2e-tail.m3u8", "e2e-tail-hls-", "e2e-tail.mp4"},
                      Container{"Dash", "e2e-tail.mpd", "e2e-tail-dash-", "e2e-tail.mp4"}),
    [](const ::testing::TestParamInfo<Container>& info) { return std::string(info.param.name); });

} // namespace
