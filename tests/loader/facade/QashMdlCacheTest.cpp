// The qash ladder read through loader URLs with the loader running: the
// format's cache query (what the demuxer asks as key 372) counts what the
// loader holds ahead of the read position, under the file key the loader
// named.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "loader/AVMDLDataLoader.h"
#include "loader/AVMDLDataLoaderConfigure.h"
#include "platform/ffext/FFAvio.h"
#include "platform/ffext/FFExtensions.h"
#include "platform/ffext/FFInputFormat.h"
#include "player/formats/FFmpegInit.h"
#include "player/formats/MdlProtocol.h"
#include "player/formats/MemProtocols.h"
#include "player/formats/QashApi.h"
#include "player/formats/qash/QashFmtContext.h"
#include "tests/formats/QashTestUtil.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/qash_ladder/QashLadder.h"

namespace {

using com::xq::zvm::dizozevaver::AVMDLDataLoader;
using com::xq::zvm::dizozevaver::AVMDLDataLoaderConfigure;
using namespace zvtest::qashtest;
namespace ffm = com::xq::zvm::ffmpeg;

// The process-wide loader (configured here unless a test did before) and
// the mdl protocol over its table; 0 when done.
int loaderReady() {
    static zvtest::TempDir dir("zv-qash-mdl-cache");
    static const int registered = [] {
        AVMDLDataLoader* loader = AVMDLDataLoader::shareInstance();
        if (!loader->getMdlProtocolHandle().first) {
            AVMDLDataLoaderConfigure record;
            record.cacheDir = dir.path();
            loader->setConfigure(record);
        }
        return zvmp_register_mdl_protocol(loader->getMdlProtocolHandle().first);
    }();
    return registered;
}

class QashMdlCacheConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        ladder = zvtest::qash::ladder();
        if (ladder.size() != 5) GTEST_SKIP() << "test media missing";
        ASSERT_EQ(loaderReady(), 0);
        ASSERT_TRUE(server.listening());
        ffm::registerMemProtocols();
        ffm::ff_onload_mdl_info_context(ffm::getMDLInfoCallbackContext());
        AVMDLDataLoader::shareInstance()->start();
        for (const auto& r : ladder) server.setBody("/" + r.name, r.bytes, "video/mp4");
        run = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    void TearDown() override {
        if (s) avformat_close_input(&s);
        fmt = Light<QashFmtContext>();
        AVMDLDataLoader::shareInstance()->stop();
    }
    // Unique per run: nothing is cached before.
    std::string keyOf(const zvtest::qash::Rendition& r) const { return "qash-" + std::to_string(r.infoId) + "-" + run; }

    int open() {
        // The loader does not serve loopback addresses by number: name the host.
        const std::string url = "mem://qash" + zvtest::qash::manifestFormat1(ladder, [this](const auto& r) {
                                    const std::string cdn =
                                        "http://localhost:" + std::to_string(server.port()) + "/" + r.name;
                                    return AVMDLDataLoader::shareInstance()->proxyUrlByKey(keyOf(r), keyOf(r), 0,
                                                                                            {cdn}, "", 0);
                                });
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "cur_video_bitrate", "800000", 0);
        s = avformat_alloc_context();
        fmt = Light<QashFmtContext>(new QashFmtContext(s, source.get()));
        fmt->setOpenOptions(opts);
        const int ret = zvplatform::ffext::zv_avformat_open_input(&s, url.c_str(), ffm::qash_iformat(), &opts);
        av_dict_free(&opts);
        return ret;
    }

    std::vector<zvtest::qash::Rendition> ladder;
    zvtest::LoopbackHttpServer server;
    std::string run;
    Light<FakeSource> source{new FakeSource()};
    Light<QashFmtContext> fmt;
    AVFormatContext* s = nullptr;
};

TEST_F(QashMdlCacheConcurrency, CachedTimeAheadIsWhatTheLoaderHolds) {
    ASSERT_EQ(open(), 0);
    QASHContext* c = priv(s);
    representation* video = c->videos[c->cur_video];
    const zvtest::qash::Rendition* v800 = nullptr;
    for (const auto& r : ladder) {
        if (r.infoId == 12) v800 = &r;
    }
    ASSERT_NE(v800, nullptr);
    ASSERT_EQ(video->info_id, 12);
    int stream = -1;
    for (unsigned i = 0; i < s->nb_streams && stream < 0; ++i) {
        if (s->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) stream = static_cast<int>(i);
    }
    ASSERT_GE(stream, 0);

    // Video packets into the second segment (2 s).
    AVPacket* pkt = av_packet_alloc();
    int64_t lastVideoMs = -1;
    while (lastVideoMs < 2500 && av_read_frame(s, pkt) >= 0) {
        const AVStream* st = s->streams[pkt->stream_index];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && pkt->dts != AV_NOPTS_VALUE) {
            lastVideoMs = av_rescale_q(pkt->dts, st->time_base, AVRational{1, 1000});
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    ASSERT_GE(lastVideoMs, 2500);
    // The loader named the file key of the representation's input.
    ASSERT_NE(video->file_key, nullptr);
    EXPECT_EQ(std::string(video->file_key), keyOf(*v800));

    // Once the loader holds the whole file, the time ahead runs to the end
    // of the stream (8 s) from the read position.
    const int64_t size = static_cast<int64_t>(v800->bytes.size());
    ASSERT_TRUE(waitUntil([&] { return zvplatform::ffext::mdl_info_get_int64_value(video->file_key, 0, 0) >= size; },
                          std::chrono::seconds(60)))
        << zvplatform::ffext::mdl_info_get_int64_value(video->file_key, 0, 0);
    const int64_t ahead = zvplatform::ffext::av_read_cache_timestamp(s, stream, 1);
    EXPECT_NEAR(static_cast<double>(ahead), static_cast<double>(8000 - lastVideoMs), 400.0);
    EXPECT_EQ(ffm::qash_read_info(s, 0, -1, 0, 0), 3) << "the loader reaches the last segment";
}

} // namespace
