// The demuxer's qash operations on the ladder from the loopback server: the
// accurate-seek time and the accurate start, the request offset, the offset
// information, asynchronous opens and switches from the reader stage, and
// all of them racing the download thread and close.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

extern "C" {
#include <libavutil/log.h>
}

#include "core/zvm/Strong.h"
#include "platform/ffext/FFExtLog.h"
#include "player/demux/FFDemuxer.h"
#include "player/formats/MemProtocols.h"
#include "tests/demux/DemuxTestParent.h"
#include "tests/demux/QashDemuxSupport.h"
#include "tests/demux/FormaterTestSupport.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/qash_ladder/QashLadder.h"

namespace {

using namespace zvtest::qashdemux;
using com::xq::zvm::Light;
using com::xq::zvm::player::FFDemuxer;
using Behaviour = zvtest::LoopbackHttpServer::Behaviour;

long long int64Of(const FFDemuxer& demuxer, int key, long long defaultValue) {
    return static_cast<long long>(demuxer.getInt64Value(key, static_cast<unsigned long long>(defaultValue)));
}

int setText(com::xq::zvm::AVSource& target, int key, const std::string& text) {
    return target.setValue(key, text.data(), text.size());
}

std::string offsetInfo(const FFDemuxer& demuxer) {
    com::xq::zvm::Strong<com::xq::zvm::RefStr> text;
    if (demuxer.getStrong(1185, text) != 0) return std::string();
    return text && text->text() ? std::string(text->text()) : std::string();
}

class FFDemuxerQashTest : public QashDemuxBase {
protected:
    void SetUp() override {
        QashDemuxBase::SetUp();
        if (IsSkipped()) return;
        parent.ints[25158] = 800000; // the 800k video
        parent.config->setIntValue(42042, 1); // asynchronous downloads
    }
    Light<FFDemuxer> started() {
        auto demuxer = parent.makeDemuxer(manifestUrl());
        EXPECT_EQ(demuxer->open(), 0);
        EXPECT_EQ(demuxer->start(), 0);
        return demuxer;
    }
    QashDemuxParent parent;
};

// The ladder's segments start at 0, 2, 4 and 6 s; the last one has no next.
TEST_F(FFDemuxerQashTest, AccurateSeekTimeSnapsToASegmentStart) {
    struct Case {
        int backwardMs; // AVConfig 42176
        int forwardMs;  // AVConfig 42177
        long long time;
        long long expected;
    };
    const Case cases[] = {
        {1000, 3000, 3500, 4000}, // 2000 lies before the window (2500): the next segment
        {1000, 3000, 2500, 2000}, // inside the window
        {1000, 400, 3500, 2500},  // the next one is too far: the edge of the window
        {1000, 3000, 5500, 4500}, // no next key time inside the last but one segment
        {2000, 3000, 5500, 4000},
        {1000, 3000, 1500, -1},   // the first segment has no key time
        {1000, 3000, 7000, -1},   // nor the last
        {1000, 3000, -1, -1},
    };
    auto demuxer = started();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.backwardMs) + "/" + std::to_string(c.forwardMs) + " t=" + std::to_string(c.time));
        parent.config->setIntValue(42176, c.backwardMs);
        parent.config->setIntValue(42177, c.forwardMs);
        EXPECT_EQ(int64Of(*demuxer, 1204, c.time), c.expected);
    }
    demuxer->close();
    EXPECT_EQ(int64Of(*demuxer, 1204, 3500), -1) << "closed";
}

TEST_F(FFDemuxerQashTest, AnAccurateStartMovesTheStartToTheKeyTime) {
    parent.ints[25001] = 3500; // start time, ms
    parent.config->setIntValue(42176, 1000);
    parent.config->setIntValue(42177, 3000);
    auto demuxer = started();
    EXPECT_TRUE(Lines::saw("inc accurate start, start_time:3500, inc_start_time:4000"));
    demuxer->close();
}

// While the open waits for the audio, the context being opened is not the
// demuxer's yet: another thread asking for an accurate time gets -1, and the
// open failing at stop frees it with nobody else using it.
TEST_F(FFDemuxerQashTest, AQueryDuringTheOpenDoesNotUseTheContextBeingOpened) {
    parent.config->setIntValue(42176, 1000);
    parent.config->setIntValue(42177, 3000);
    // The audio stalls inside its first range; the video opens meanwhile
    // (its index read, its reader moved back to the first fragment).
    const auto& a64 = byId(21);
    const auto& v800 = byId(12);
    server.setStallAfter(static_cast<size_t>(a64.moofFirst) + 2000);
    server.setPathBehaviour("/" + a64.name, Behaviour::kStall);
    auto demuxer = parent.makeDemuxer(manifestUrl());
    std::atomic<int> opened{1};
    std::thread opener([&] {
        Lines::capture();
        opened = demuxer->open();
    });
    const std::string videoIndexRead = "seek type:0 bitrate:" + std::to_string(v800.bitrate) +
                                       " offset:" + std::to_string(v800.moofFirst) + " ";
    const bool videoOpened = zvtest::fmt::waitUntil([&] { return Lines::saw(videoIndexRead); });
    if (!videoOpened) {
        demuxer->stop();
        opener.join();
    }
    ASSERT_TRUE(videoOpened);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(int64Of(*demuxer, 1204, 3500), -1) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    demuxer->stop();
    opener.join();
    EXPECT_LT(opened.load(), 0);
    EXPECT_EQ(int64Of(*demuxer, 1204, 3500), -1);
    demuxer->close();
}

TEST_F(FFDemuxerQashTest, RequestOffsetAndOffsetInformation) {
    parent.ints[25158] = 300000; // row 0 of each list is the current one
    auto demuxer = started();
    // The current video and audio ranges start inside their media data.
    const long long video = int64Of(*demuxer, 1073, -2);
    const long long audio = int64Of(*demuxer, 1073, -3);
    EXPECT_GT(video, byId(11).initLast);
    EXPECT_LT(video, static_cast<long long>(byId(11).bytes.size()));
    EXPECT_GT(audio, byId(21).initLast);
    EXPECT_LT(audio, static_cast<long long>(byId(21).bytes.size()));
    parent.ints[25158] = 800000;
    auto other = started();
    EXPECT_EQ(int64Of(*other, 1073, -2), -1) << "row 0 (300k) was never opened";
    other->close();
    EXPECT_EQ(int64Of(*demuxer, 1073, 12345), 12345);
    EXPECT_EQ(int64Of(*demuxer, 1073, -1), -1);

    // Offset information at parent key 1184: the opened video, fragment 1.
    parent.int64s[1184] = 3000;
    const std::string text = offsetInfo(*demuxer);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    Json::Value root;
    ASSERT_TRUE(Json::Reader().parse(text, root)) << text;
    ASSERT_EQ(root["offset_info"].size(), 1u) << text;
    const Json::Value& item = root["offset_info"][0];
    EXPECT_EQ(item["start_position"].asInt64(), 2000);
    EXPECT_EQ(item["end_position"].asInt64(), 4000);
    EXPECT_EQ(item["offset"].asInt64(), segmentOffset(byId(11), 1));
    parent.int64s[1184] = 1000; // inside fragment 0: nothing
    EXPECT_EQ(offsetInfo(*demuxer), "");
    demuxer->close();
    parent.int64s[1184] = 3000;
    EXPECT_EQ(offsetInfo(*demuxer), "");
}

TEST_F(FFDemuxerQashTest, AsyncOperationsThroughTheDemuxerValues) {
    auto demuxer = started();
    // 13 was never opened: its index is read by the async open first.
    EXPECT_EQ(setText(*demuxer, 580, R"({"infoId":13})"), 0);
    EXPECT_EQ(setText(*demuxer, 580, R"({"infoId":13})"), 6);
    EXPECT_EQ(setText(*demuxer, 580, R"({"infoId":77})"), -1);
    EXPECT_EQ(demuxer->setValue(580, nullptr, 0), -1);
    // A switch inside the current representation: from the key frame of
    // segment 2 (inside its data).
    const auto& v800 = byId(12);
    EXPECT_EQ(setText(*demuxer, 581, R"({"infoId":12,"segmentIndex":2})"), 0);
    EXPECT_EQ(setText(*demuxer, 581, R"({"infoId":12,"segmentIndex":4})"), -1);
    EXPECT_TRUE(Lines::saw("info_id:12 n_fragment_infos:4 invalid segment_index:4"));
    EXPECT_TRUE(zvtest::fmt::waitUntil([&] {
        return rangeRequests(server, "/" + v800.name, segmentOffset(v800, 2), segmentOffset(v800, 3)) == 1;
    }));
    EXPECT_EQ(demuxer->setIntValue(1201, 1), 0);
    EXPECT_EQ(demuxer->setIntValue(1201, 7), -1);
    demuxer->close();
    EXPECT_EQ(setText(*demuxer, 581, R"({"infoId":12,"segmentIndex":2})"), -1);
    EXPECT_EQ(setText(*demuxer, 580, R"({"infoId":13})"), -1);
    EXPECT_EQ(demuxer->setIntValue(1201, 1), -1);
}

// The reader stage: the formater forwards the asynchronous open and switch,
// the priority and the queries to its demuxer.
class FormaterQashTest : public QashDemuxBase {
protected:
    void SetUp() override {
        QashDemuxBase::SetUp();
        if (IsSkipped()) return;
        host.panel->set(96, 0);
        host.panel->set(25151, 0);
        host.panel->set(25158, 800000);
        host.panel->config->setIntValue(42042, 1);
    }
    void TearDown() override {
        if (formater) {
            formater->stop();
            formater->close();
        }
        formater = Light<zvtest::fmt::TestFormater>();
        QashDemuxBase::TearDown();
    }
    // Opens and starts the formater; the current video stalls after its
    // first segments, so the reader stays inside the demuxer with it open.
    zvtest::fmt::TestFormater& runStalled() {
        server.setStallAfter(300000);
        server.setPathBehaviour("/" + byId(12).name, Behaviour::kStall);
        host.panel->setPtr(368, reinterpret_cast<long>(&loadControl)); // room for all 8 s
        host.panel->setUrl(manifestUrl());
        formater = Light<zvtest::fmt::TestFormater>::makeNew(402, 1, 800, &host, host.panel, nullptr);
        formater->setHandler(handler);
        EXPECT_EQ(formater->open(), 0);
        EXPECT_EQ(formater->start(), 0);
        EXPECT_TRUE(zvtest::fmt::waitUntil([this] { return formater->mStreamQueues[0].count() >= 50; }));
        return *formater;
    }

    zvtest::fmt::FormaterLink link;
    zvtest::fmt::FixedLoadControl loadControl{30};
    Light<zvtest::fmt::FormaterHost> hostRef = Light<zvtest::fmt::FormaterHost>::makeNew();
    zvtest::fmt::FormaterHost& host = *hostRef;
    com::xq::yqbkit::RefPtr<zvtest::fmt::RecordingLooper> looper =
        com::xq::yqbkit::RefPtr<zvtest::fmt::RecordingLooper>::makeNew();
    com::xq::yqbkit::RefPtr<com::xq::zvm::AVHandler> handler =
        com::xq::yqbkit::RefPtr<com::xq::zvm::AVHandler>::makeNew(com::xq::yqbkit::RefPtr<com::xq::zvm::AVLooper2>(looper));
    Light<zvtest::fmt::TestFormater> formater;
};

TEST_F(FormaterQashTest, AsyncOpenAndSwitchFromTheReaderStage) {
    zvtest::fmt::TestFormater& f = runStalled();
    const auto& v1500 = byId(13);
    // 13 is opened ahead on the download thread; its index then allows a
    // switch to its segment 2, requested from that segment's start.
    EXPECT_EQ(setText(f, 581, R"({"infoId":13,"segmentIndex":2})"), -1) << "no index yet";
    EXPECT_EQ(setText(f, 580, R"({"infoId":13})"), 0);
    EXPECT_EQ(setText(f, 580, R"({"infoId":13})"), 6);
    EXPECT_EQ(setText(f, 580, R"({"infoId":12})"), 6) << "open already";
    ASSERT_TRUE(zvtest::fmt::waitUntil([&] { return setText(f, 581, R"({"infoId":13,"segmentIndex":2})") == 0; }));
    EXPECT_TRUE(zvtest::fmt::waitUntil([&] {
        return rangeRequests(server, "/" + v1500.name, segmentOffset(v1500, 2), segmentOffset(v1500, 2) + 1) == 1;
    }));
    EXPECT_EQ(setText(f, 581, R"({"infoId":13})"), -1);
    EXPECT_EQ(f.setIntValue(1201, 2), 0);
    host.panel->config->setIntValue(42176, 1000);
    host.panel->config->setIntValue(42177, 3000);
    EXPECT_EQ(static_cast<long long>(f.getInt64Value(1204, 3500)), 4000);
}

// Queries and asynchronous work racing the download thread and close:
// every answer is a result or the not-open value, never a freed context.
class FFDemuxerQashConcurrency : public FFDemuxerQashTest {};

TEST_F(FFDemuxerQashConcurrency, QueriesAndAsyncSwitchesRaceDownloadsAndClose) {
    parent.ints[25158] = 300000;
    parent.config->setIntValue(42176, 1000);
    parent.config->setIntValue(42177, 3000);
    parent.int64s[1184] = 3000;
    server.setThrottle(16384, std::chrono::milliseconds(1));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto demuxer = started();
        std::atomic<bool> stop{false};
        std::atomic<int> answered{0};
        std::atomic<int> switched{0};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            Lines::quiet();
            while (!stop) {
                const long long t = int64Of(*demuxer, 1204, 3500);
                EXPECT_TRUE(t == 4000 || t == -1) << t;
                const long long o = int64Of(*demuxer, 1073, -2);
                EXPECT_TRUE(o > 0 || o == -2) << o;
                const std::string text = offsetInfo(*demuxer);
                EXPECT_TRUE(text.empty() || text.find("\"start_position\":2000") != std::string::npos) << text;
                if (t == 4000) ++answered;
            }
        });
        threads.emplace_back([&] {
            Lines::quiet();
            int segment = 0;
            while (!stop) {
                const std::string json = "{\"infoId\":11,\"segmentIndex\":" + std::to_string(1 + segment % 3) + "}";
                const int r = setText(*demuxer, 581, json);
                EXPECT_TRUE(r == 0 || r == 6 || r == -1) << r;
                if (r == 0) ++switched;
                const int o = setText(*demuxer, 580, R"({"infoId":22})");
                EXPECT_TRUE(o == 0 || o == 6 || o == -1) << o;
                demuxer->setIntValue(1201, segment % 3);
                ++segment;
            }
        });
        // Answers and a switch handed to the download thread, then close.
        EXPECT_TRUE(zvtest::fmt::waitUntil([&] { return answered.load() >= 20 && switched.load() >= 1; }));
        demuxer->stop();
        demuxer->close();
        EXPECT_EQ(int64Of(*demuxer, 1204, 3500), -1);
        stop = true;
        for (auto& t : threads) t.join();
    }
}

} // namespace
