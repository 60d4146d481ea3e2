// The player's queries and asynchronous calls racing the reading thread of
// the qash demuxer while it switches representations at every segment and
// the download thread opens ahead: every answer is one of consistent
// records (run under ThreadSanitizer too).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "platform/ffext/FFAvio.h"
#include "platform/ffext/FFExtLog.h"
#include "platform/ffext/FFExtensions.h"
#include "platform/ffext/FFInputFormat.h"
#include "player/formats/MemProtocols.h"
#include "player/formats/QashApi.h"
#include "player/formats/qash/QashEventContext.h"
#include "player/formats/qash/QashFmtContext.h"
#include "tests/formats/QashTestUtil.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/qash_ladder/QashLadder.h"

using namespace zvtest::qashtest;
namespace ffm = com::xq::zvm::ffmpeg;

namespace {

// The adaptation answers the other of the 800k and 1500k videos at every
// boundary; the 300k one is only opened ahead.
std::atomic<int> gProbes{0};
// Counts on over the rounds, while gProbes is compared with a value saved at the start of each
// round.
std::atomic<int> gProbesWithCacheInfo{0};
// fetch_add returns the count before the increment, so probe 0 answers 1500000, probe 1 answers
// 800000, probe 2 answers 1500000 again. The counters are atomic because the test thread reads
// them in every round. The count is not reset, so a round may begin with either bitrate.
void cyclingProbe(uint64_t, const Json::Value& in, Json::Value& out) {
    static const int kBitrates[] = {1500000, 800000};
    if (in.isMember("cache_info")) ++gProbesWithCacheInfo;
    out["bitrate"] = kBitrates[gProbes.fetch_add(1) % 2];
}
// Handed to the demuxer as an address written in decimal in the "abr" option, so it has to outlive
// every context opened with it; static storage sees to that.
const QashAbrTable kCyclingTable = {nullptr, nullptr, nullptr, cyclingProbe};

// The loader holds every file from any offset to 1 MB further.
int64_t loaderAnswer(const char*, int code, int64_t from) { return code == 0 ? from + 1048576 : -1; }
// Registered once for all rounds and unregistered at the end of the test.
const zvplatform::ffext::ZvMdlInfoContext kLoader{nullptr, loaderAnswer};

// Callback and level are set for the calling thread only, which is why the test body and each
// thread it starts call this themselves.
void quiet() {
    zvplatform::ffext::av_log_set_tls_callback([](void*, int, int, const char*, va_list) {});
    zvplatform::ffext::av_log_set_tls_level(AV_LOG_QUIET);
}

// Each round opens one play and runs three threads on the same context: one reads to the end, one
// queries, one requests switches and opens. Queries may answer "unknown" while records change, but
// any value they do give must fit the segment grid.
TEST(QashRecordsConcurrency, QueriesRaceReadingSwitchesAndOpensAhead) {
    const std::vector<zvtest::qash::Rendition> ladder = zvtest::qash::ladder();
    zvtest::LoopbackHttpServer server;
    if (ladder.size() != 5 || !server.listening()) GTEST_SKIP() << "test media missing";
    ffm::registerMemProtocols();
    for (const auto& r : ladder) server.setBody("/" + r.name, r.bytes);
    zvplatform::ffext::zv_register_mdlctx(&kLoader);
    quiet();
    const std::string url = "mem://qash" + zvtest::qash::manifestFormat1(ladder, [&](const zvtest::qash::Rendition& r) {
                                return server.url("/" + r.name);
                            });
    // Segment starts of the ladder (every rendition lines up).
    const std::set<int64_t> starts = {2000, 4000, 6000};

    // Rounds with the download service and with the event service.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Declared before fmt, which is built on its raw pointer, so the source is still there
        // when fmt goes.
        Light<FakeSource> source(new FakeSource());
        AVFormatContext* s = avformat_alloc_context();
        Light<QashFmtContext> fmt(round % 2 == 0 ? new QashFmtContext(s, source.get())
                                                 : new QashEventContext(s, source.get()));
        AVDictionary* opts = nullptr;
        // Starts on the 800k video, so a probe answer of 1500000 is a real switch.
        av_dict_set(&opts, "cur_video_bitrate", "800000", 0);
        av_dict_set(&opts, "enable_async_download", "1", 0);
        av_dict_set(&opts, "enable_cache_info", "1", 0);
        av_dict_set(&opts, "abr", std::to_string(reinterpret_cast<uintptr_t>(&kCyclingTable)).c_str(), 0);
        av_dict_set(&opts, "aptr", "1", 0);
        fmt->setOpenOptions(opts);
        ASSERT_EQ(zvplatform::ffext::zv_avformat_open_input(&s, url.c_str(), ffm::qash_iformat(), &opts), 0);
        av_dict_free(&opts);
        QASHContext* c = priv(s);
        // Only missing keys are filled in, and before any thread starts, as these writes take no
        // lock. av_strdup puts them on libav's heap, like other strings a context holds.
        for (int i = 0; i < c->n_videos; ++i) {
            if (!c->videos[i]->file_key) c->videos[i]->file_key = av_strdup(("key" + std::to_string(i)).c_str());
        }
        int video = -1;
        for (unsigned i = 0; i < s->nb_streams && video < 0; ++i) {
            if (s->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video = static_cast<int>(i);
        }
        ASSERT_GE(video, 0);

        // Set by the reader as its last act and tested by the query loops once per pass, so a pass
        // already begun still runs to its end.
        std::atomic<bool> done{false};
        std::atomic<int> packets{0};
        std::atomic<int> answers{0};
        const int probesBefore = gProbes.load();
        std::thread reader([&] {
            quiet();
            AVPacket* pkt = av_packet_alloc();
            int ret;
            // EOF is the one accepted end: a read error during a switch also leaves the loop, but
            // fails the check after it.
            while ((ret = av_read_frame(s, pkt)) >= 0) {
                // Midway the reading waits for one whole pass of the queries:
                // a busy machine may not run that thread before the end.
                if (++packets == 50) EXPECT_TRUE(waitUntil([&] { return answers.load() > 0; }));
                av_packet_unref(pkt);
            }
            EXPECT_EQ(ret, AVERROR_EOF);
            av_packet_free(&pkt);
            done = true;
        });
        std::vector<std::thread> queries;
        queries.emplace_back([&] {
            quiet();
            int n = 0;
            while (!done) {
                // 3000 ms lies between the starts 2000 and 4000: flag 1 asks for the key at or
                // before it, flag 64 for the following one.
                const int64_t key = ffm::qash_get_key_timestamp(s, 3000, 1);
                EXPECT_TRUE(key == AV_NOPTS_VALUE || key == 2000) << key;
                const int64_t next = ffm::qash_get_key_timestamp(s, 3000, 64);
                EXPECT_TRUE(next == AV_NOPTS_VALUE || next == 4000) << next;
                // % binds tighter than +, so the ids run 11, 12, 13, 11 and so on. The answer may
                // be -1 or one of the later segment starts.
                const int64_t to = ffm::qash_get_switch_segment_time(s, 0, -1, 11 + n++ % 3, -1, -1, 4500);
                EXPECT_TRUE(to == -1 || starts.count(to) == 1) << to;
                // The text belongs to the caller and goes back through av_free; no text at all is
                // accepted too.
                char* text = ffm::qash_get_offset_info(s, 2500);
                if (text) {
                    Json::Value root;
                    EXPECT_TRUE(Json::Reader().parse(text, root)) << text;
                    for (const auto& item : root["offset_info"]) EXPECT_EQ(item["start_position"].asInt64(), 2000);
                    av_free(text);
                }
                AVSidxInfo* window = nullptr;
                // With 2 s segments 2500 ms falls in fragment 1, the one starting at 2000, so a
                // window that is found begins with that item.
                const int first = ffm::qash_read_fragment_window(s, 0, -1, 2, 2500, &window);
                EXPECT_TRUE(first == -1 || first == 1) << first;
                if (window) {
                    EXPECT_GE(window->item_count, 1);
                    EXPECT_EQ(window->items[0].timestamp, 2000);
                }
                av_sidx_info_free(window);
                // Four segments of 2 s end at 8000 ms; the upper bound leaves 100 ms over that.
                const int64_t cached = zvplatform::ffext::av_read_cache_timestamp(s, video, 1);
                EXPECT_GE(cached, 0);
                EXPECT_LE(cached, 8100);
                // The values are not checked: these calls are here to touch the records while the
                // other threads change them.
                for (int what = 0; what <= 8; ++what) ffm::qash_read_info(s, 0, -1, 0, what);
                // Counted after the whole pass, so the reader waiting at packet 50 knows that
                // every query above has run at least once.
                ++answers;
            }
        });
        queries.emplace_back([&] {
            quiet();
            int n = 0;
            while (!done) {
                // Id and segment move together: 11 with segment 1, 12 with 2, 13 with 3.
                const int id = 11 + n % 3;
                const std::string sw =
                    "{\"infoId\":" + std::to_string(id) + ",\"segmentIndex\":" + std::to_string(1 + n % 3) + "}";
                const int r = ffm::qash_async_switch_stream(s, sw.c_str());
                EXPECT_TRUE(r == 0 || r == 6 || r == -1) << r;
                // Names 11 each time, so the same representation is requested again and again
                // while the switches go on.
                const int o = ffm::qash_async_open_representation(s, R"({"infoId":11})");
                EXPECT_TRUE(o == 0 || o == 6 || o == -1) << o;
                ++n;
            }
        });
        // All threads use s, so they are joined before it is closed. The reader comes first, since
        // its end is what stops the other two.
        reader.join();
        for (auto& t : queries) t.join();
        EXPECT_GT(packets.load(), 100);
        EXPECT_GT(answers.load(), 0);
        // Two probes in a row give both bitrates whichever comes first, so at least one of them
        // differs from the video being read.
        EXPECT_GE(gProbes.load() - probesBefore, 2) << "the reading switched";
        EXPECT_GT(gProbesWithCacheInfo.load(), 0) << "the probes carry the cache information";
        // The format context closes first, while the object serving it still exists; only then is
        // fmt released.
        avformat_close_input(&s);
        fmt = Light<QashFmtContext>();
    }
    // Takes the pointer to kLoader out of the global registration, so that later tests in this
    // process run without it.
    zvplatform::ffext::zv_register_mdlctx(nullptr);
    zvplatform::ffext::av_log_set_tls_callback(nullptr);
}

} // namespace
