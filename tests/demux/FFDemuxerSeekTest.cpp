#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/zvm/AVControlBuffer.h"
#include "player/demux/FFDemuxer.h"
#include "tests/core/LogCapture.h"
#include "tests/demux/DemuxReadSupport.h"
#include "tests/demux/DemuxTestParent.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TestMedia.h"

namespace {

using com::xq::zvm::AVBuffer;
using com::xq::zvm::AVCtl64Pack2;
using com::xq::zvm::AVCtl64Pack4;
using com::xq::zvm::Light;
using com::xq::zvm::player::FFDemuxer;
using zvtest::PacketFacts;

constexpr int kEnd = FFDemuxer::kEndOfInput;

class FFDemuxerSeekTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zvtest::mediaReady("demux-gop2s-9s.mp4")) GTEST_SKIP() << "test media missing (run through ctest)";
        parent.ints[174] = 8;
        parent.ints[174 | (1 << 16)] = 8;
    }

    Light<FFDemuxer> started(const std::string& media) {
        auto demuxer = parent.makeDemuxer(zvtest::mediaPath(media));
        EXPECT_EQ(demuxer->open(), 0);
        EXPECT_EQ(demuxer->start(), 0);
        return demuxer;
    }

    zvtest::DemuxTestParent parent;
};

long long int64Of(const FFDemuxer& demuxer, int key, long long defaultValue) {
    return static_cast<long long>(demuxer.getInt64Value(key, static_cast<unsigned long long>(defaultValue)));
}

TEST_F(FFDemuxerSeekTest, AccurateSeekTimeSnapsToANearKeyFrame) {
    // Key frames every 2 s; index entries answer 1 ms past each.
    struct Case {
        int backwardMs; // AVConfig 42176
        int forwardMs;  // AVConfig 42177
        long long time;
        long long expected;
    };
    const Case cases[] = {
        {1000, 3000, 5500, 6001}, // 4001 lies before the window (4500): the next key frame
        {1000, 3000, 4100, 4001}, // inside the window
        {2000, 3000, 5500, 4001}, // a wider window reaches it
        {1000, 400, 5500, 4500},  // the next one is too far: the edge of the window
        {0, 3000, 5500, 6001},    // no backward search
        {1000, 0, 5500, 4500},    // no forward search
        {0, 0, 5500, -1},
        {1000, 3000, 4000, 4001}, // on a key frame: the entry after it
        {1000, 3000, 0, -1},      // below 2 ms
        {1000, 3000, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.backwardMs) + "/" + std::to_string(c.forwardMs) + " t=" + std::to_string(c.time));
        parent.config->setIntValue(42176, c.backwardMs);
        parent.config->setIntValue(42177, c.forwardMs);
        auto demuxer = started("demux-gop2s-9s.mp4");
        EXPECT_EQ(int64Of(*demuxer, 1204, c.time), c.expected);
        demuxer->close();
    }
    // Formats other than MP4 (and qash) have no key-frame search.
    parent.config->setIntValue(42176, 1000);
    parent.config->setIntValue(42177, 3000);
    auto mkv = started("demux-two-audio.mkv");
    EXPECT_EQ(int64Of(*mkv, 1204, 500), -1);
    auto unopened = parent.makeDemuxer(zvtest::mediaPath("demux-gop2s-9s.mp4"));
    EXPECT_EQ(int64Of(*unopened, 1204, 5500), -1);
}

TEST_F(FFDemuxerSeekTest, PreloadGearsOfANineSecondFile) {
    parent.ints[25204] = 1;
    auto demuxer = started("demux-gop2s-9s.mp4");
    EXPECT_EQ(demuxer->getIntValue(105, -1), 9000);
    EXPECT_EQ(demuxer->getPtrValue(1071), 0); // nothing reached yet

    int last = 0;
    zvtest::readPackets(*demuxer, 100000, last);
    ASSERT_EQ(last, kEnd);

    // Two gears (6 s and 9 s, named 6 and 11): the ends of the second and
    // third key frames, and of the first packet at or after 6 s; no packet
    // reaches 9 s.
    std::vector<int64_t> keyEnds;
    int64_t at6 = -1;
    for (const PacketFacts& f : zvtest::referencePackets(zvtest::mediaPath("demux-gop2s-9s.mp4"))) {
        if (f.flags & AV_PKT_FLAG_KEY) keyEnds.push_back(f.pos + f.size);
        if (at6 < 0 && f.pts >= 6000) at6 = f.pos + f.size;
    }
    ASSERT_GE(keyEnds.size(), 3u);
    const std::string expected = "vgg6=" + std::to_string(keyEnds[1]) + ";vgt6=" + std::to_string(at6) +
                                 ";vgg11=" + std::to_string(keyEnds[2]) + ";";
    char* text = reinterpret_cast<char*>(demuxer->getPtrValue(1071));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), expected);
    delete[] text;

    // Without the switch there are no gears.
    parent.ints[25204] = 0;
    auto plain = started("demux-gop2s-9s.mp4");
    zvtest::readPackets(*plain, 100000, last);
    EXPECT_EQ(plain->getPtrValue(1071), 0);
}

TEST_F(FFDemuxerSeekTest, PositionGapPairsAudioAndVideoWithin50Ms) {
    auto demuxer = started("h264-aac-2s.mp4");
    EXPECT_EQ(int64Of(*demuxer, 493, -1), 0);
    demuxer->updatePosGap(1, 0, 100);     // audio waits for a partner
    demuxer->updatePosGap(0, 10, 5000);   // video 10 ms later: 4900 bytes apart
    EXPECT_EQ(int64Of(*demuxer, 493, -1), 4900);
    demuxer->updatePosGap(1, 200, 300);
    demuxer->updatePosGap(0, 260, 9000);  // 60 ms from the audio packet: no pair
    EXPECT_EQ(int64Of(*demuxer, 493, -1), 4900);
    demuxer->updatePosGap(1, 250, 20000);
    demuxer->updatePosGap(0, 255, 21000); // the video packet waiting at 260 ms pairs with 250 ms
    EXPECT_EQ(int64Of(*demuxer, 493, -1), 11000);
    // A read error forgets every waiting packet.
    demuxer->updatePosGap(-1, -1, -1);
    demuxer->updatePosGap(1, 5000, 999999);
    demuxer->updatePosGap(-1, -1, -1);
    demuxer->updatePosGap(0, 5010, 0);
    EXPECT_EQ(int64Of(*demuxer, 493, -1), 11000);

    // Reading the whole file measures the real gap.
    auto reader = started("h264-aac-2s.mp4");
    int last = 0;
    zvtest::readPackets(*reader, 100000, last);
    EXPECT_GT(int64Of(*reader, 493, -1), 0);
    EXPECT_LT(int64Of(*reader, 493, -1), int64Of(*reader, 254, -1));

    // One stream only: nothing to pair.
    auto video = started("demux-gop2s-9s.mp4");
    video->updatePosGap(1, 0, 100);
    video->updatePosGap(0, 10, 5000);
    EXPECT_EQ(int64Of(*video, 493, -1), 0);
}

TEST_F(FFDemuxerSeekTest, RepresentationSwitchSetsTheFormatsOptionsAndSeeks) {
    zvtest::RecordingPlayerLink link;
    parent.ptrs[909] = 1;
    zvtest::LogCapture capture(zvtest::LogCapture::kOutputOn);
    auto demuxer = started("demux-gop2s-9s.mp4");
    AVCtl64Pack4 byBitrate(2, 108, 800000, 933, static_cast<unsigned long long>(-1), 109, 0, 113,
                           static_cast<unsigned long long>(-1));
    EXPECT_EQ(demuxer->write(&byBitrate), 0);
    EXPECT_EQ(link.bitrates[0], 800000);
    AVCtl64Pack4 byId(2, 108, 0, 933, 5, 109, 1, 113, 4500);
    capture.take();
    EXPECT_EQ(demuxer->write(&byId), 0);
    bool logged = false;
    for (const std::string& line : capture.take()) logged = logged || line.find("switch stream seek time:4500") != std::string::npos;
    EXPECT_TRUE(logged);
    int last = 0;
    const auto packets = zvtest::readPackets(*demuxer, 1, last);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].pts, 4000);
    demuxer->stop();
    EXPECT_EQ(demuxer->write(&byBitrate), -1); // only while started
}

TEST(FFDemuxerLoopTest, ReplaysAnnounceTheirCountToTheServer) {
    if (!zvtest::mediaReady("h264-aac-2s.mp4")) GTEST_SKIP() << "test media missing (run through ctest)";
    zvtest::LoopbackHttpServer server;
    ASSERT_TRUE(server.listening());
    ASSERT_TRUE(server.setBodyFromFile("/clip.mp4", zvtest::mediaPath("h264-aac-2s.mp4"), "video/mp4"));
    zvtest::DemuxTestParent parent;
    parent.ints[174] = 8;
    parent.ints[174 | (1 << 16)] = 8;
    parent.ints[353] = 1;
    parent.strings[30003] = "X-Test: 42\r\n";
    auto demuxer = parent.makeDemuxer(server.url("/clip.mp4"));
    ASSERT_EQ(demuxer->open(), 0);
    ASSERT_EQ(demuxer->start(), 0);

    // Plays to the end and starts over; returns the requests of the replay.
    const auto replay = [&]() {
        int last = 0;
        zvtest::readPackets(*demuxer, 100000, last);
        EXPECT_EQ(last, kEnd);
        const size_t before = server.requestCount();
        AVCtl64Pack2 seek(1, 113, 0, 353, 1);
        EXPECT_EQ(demuxer->write(&seek), 0);
        EXPECT_FALSE(zvtest::readPackets(*demuxer, 5, last).empty());
        const auto all = server.requests();
        return std::vector<zvtest::LoopbackHttpServer::Request>(all.begin() + static_cast<std::ptrdiff_t>(before),
                                                                all.end());
    };
    for (const auto& request : server.requests()) EXPECT_EQ(request.headers.count("x-zv-extrainfo"), 0u);
    for (const int count : {1, 2}) {
        SCOPED_TRACE(count);
        const auto requests = replay();
        ASSERT_FALSE(requests.empty());
        for (const auto& request : requests) {
            ASSERT_EQ(request.headers.count("x-zv-extrainfo"), 1u);
            EXPECT_EQ(request.headers.at("x-zv-extrainfo"), "loopcount=" + std::to_string(count));
            EXPECT_EQ(request.headers.at("x-test"), "42");
        }
    }
    // The player's own count wins when it keeps one.
    parent.ints[250] = 1;
    parent.ints[344] = 7;
    const auto requests = replay();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().headers.at("x-zv-extrainfo"), "loopcount=7");
    demuxer->close();
}

} // namespace
