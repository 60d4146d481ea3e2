// qash's byte reader through the loader: representations addressed by loader
// URLs, read through the mdl protocol from the real loader, which fetches
// them from the loopback server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/crc.h>
}

#include "loader/AVMDLDataLoader.h"
#include "loader/AVMDLDataLoaderConfigure.h"
#include "platform/ffext/FFAvio.h"
#include "platform/ffext/FFExtensions.h"
#include "player/formats/FFmpegInit.h"
#include "player/formats/MdlProtocol.h"
#include "player/formats/MemProtocols.h"
#include "player/formats/qash/QashFmtContext.h"
#include "tests/formats/QashReaderFixture.h"
#include "tests/formats/QashTestUtil.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestMedia.h"
#include "tests/support/qash_ladder/QashLadder.h"

namespace {

using com::xq::zvm::dizozevaver::AVMDLDataLoader;
using com::xq::zvm::dizozevaver::AVMDLDataLoaderConfigure;
using namespace zvtest::qashtest;
using Behaviour = zvtest::LoopbackHttpServer::Behaviour;
using Clock = std::chrono::steady_clock;
namespace ffm = com::xq::zvm::ffmpeg;

// The process-wide loader (configured here unless a test did before) and
// the mdl protocol over its table; 0 when done.
int loaderReady() {
    static zvtest::TempDir dir("zv-qash-mdl-reader");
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

// A loader URL for a served http:// URL under a key never used before, so
// that nothing of it is cached. The loader does not serve loopback
// addresses by number: the host is named.
std::string freshLoaderUrl(const std::string& served) {
    static std::atomic<int> serial{0};
    static const std::string run = std::to_string(Clock::now().time_since_epoch().count());
    std::string cdn = served;
    const std::string numeric = "http://127.0.0.1:";
    if (cdn.compare(0, numeric.size(), numeric) == 0) cdn = "http://localhost:" + cdn.substr(numeric.size());
    const std::string key = "qash-reader-" + run + "-" + std::to_string(serial.fetch_add(1));
    return AVMDLDataLoader::shareInstance()->proxyUrlByKey(key, key, 0, {cdn}, "", 0);
}

class QashMdlReaderConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(loaderReady(), 0);
        ffm::registerMemProtocols();
        ffm::ff_onload_mdl_info_context(ffm::getMDLInfoCallbackContext());
        AVMDLDataLoader::shareInstance()->start();
    }
    void TearDown() override { AVMDLDataLoader::shareInstance()->stop(); }
};

// Every range mode through the loader, with and without the download
// thread, with init sections inside and past FFmpeg's short-seek window: the
// file, byte for byte.
TEST_F(QashMdlReaderConcurrency, EveryRangeModeGivesTheFileOverMdl) {
    expectEveryRangeModeExact(&freshLoaderUrl);
}

// Seeks into the first 32 KiB (where FFmpeg serves a short seek by reading
// forward) and further on read the file's bytes there.
TEST_F(QashMdlReaderConcurrency, SeeksReadTheFilesBytes) {
    const auto r = zvtest::qash::rendition("qash-v800.mp4", 0, 800000, 12);
    for (int mode : {0, 1, 3}) {
        ReaderFixture f(r, {{"range_mode", std::to_string(mode)}}, &freshLoaderUrl);
        ASSERT_NE(f.rep, nullptr);
        for (int64_t at : {int64_t(500000), int64_t(1500), int64_t(20000), int64_t(799000), int64_t(250000)}) {
            if (at >= static_cast<int64_t>(r.bytes.size())) continue;
            ASSERT_EQ(avio_seek(f.rep->pb, at, SEEK_SET), at) << mode << " " << at;
            std::string got(1000, '\0');
            const int n = avio_read(f.rep->pb, reinterpret_cast<unsigned char*>(&got[0]), 1000);
            ASSERT_GT(n, 0) << mode << " " << at;
            got.resize(static_cast<size_t>(n));
            EXPECT_TRUE(got == r.bytes.substr(static_cast<size_t>(at), got.size())) << mode << " " << at;
        }
    }
}

// The reader is held inside its first range while the loader fetches that
// range to its end: the next read hands the following range to the download
// thread at once, as the loader's download offset allows, not once the
// reader has pulled the whole range.
TEST_F(QashMdlReaderConcurrency, TheNextRangeIsHandedOverWhenTheLoaderHasTheCurrentOne) {
    const auto r = zvtest::qash::rendition("qash-v800.mp4", 0, 800000, 12);
    ReaderFixture f(r, {{"range_mode", "1"}, {"enable_async_download", "1"}, {"video_range_size", "300000"}},
                    &freshLoaderUrl);
    ASSERT_NE(f.rep, nullptr);
    std::vector<unsigned char> buf(4096);
    // Into the first media range.
    while (!f.rep->read_fragment || !f.rep->input) {
        ASSERT_GT(avio_read(f.rep->pb, buf.data(), static_cast<int>(buf.size())), 0);
    }
    const int64_t rangeEnd = f.rep->range_end;
    ASSERT_GT(rangeEnd, 0);
    ASSERT_NE(f.rep->file_key, nullptr);
    // A loader as fast as the wire may have the range already: the hand-over
    // is then due. The offset, read after, only grows.
    const bool putEarly = f.service->hasPutDownloadTask(AVMEDIA_TYPE_VIDEO);
    const int64_t loaded = zvplatform::ffext::avio_get_download_offset(f.rep->input);
    EXPECT_FALSE(putEarly && loaded < rangeEnd) << "handed over before the loader had the range: " << loaded;
    // The loader fetches the range while the reader waits; the input tells
    // how far.
    ASSERT_TRUE(waitUntil([&] { return zvplatform::ffext::avio_get_download_offset(f.rep->input) >= rangeEnd; }))
        << zvplatform::ffext::avio_get_download_offset(f.rep->input);
    EXPECT_GE(zvplatform::ffext::mdl_info_get_int64_value(f.rep->file_key, 0, f.rep->range_start), rangeEnd);
    const int64_t readAt = f.rep->cur_offset;
    ASSERT_LT(readAt + static_cast<int64_t>(2 * 32768), rangeEnd) << "the reader should still be at the range's start";
    // One more read from the range (past what the byte reader buffered):
    // the loader's offset is past the range's end.
    while (f.rep->cur_offset == readAt) ASSERT_GT(avio_read(f.rep->pb, buf.data(), static_cast<int>(buf.size())), 0);
    EXPECT_LT(f.rep->cur_offset, rangeEnd);
    EXPECT_TRUE(f.service->hasPutDownloadTask(AVMEDIA_TYPE_VIDEO));
    const DownloadSnapshot put = f.service->downloadSnapshot(AVMEDIA_TYPE_VIDEO, nullptr);
    EXPECT_EQ(put.start, rangeEnd);
}

// "optimize_init_block": the range that follows a representation's init
// section goes to the download thread as soon as the loader holds the
// section, when the mode's conditions hold (2: some representation has an
// automatic range; 3: also the player's first-frame values; 4: also enough
// packets read), with or without the download gate (which asks the loader
// only then).
TEST_F(QashMdlReaderConcurrency, TheRangeAfterTheInitSectionIsHandedOverByMode) {
    const auto r = zvtest::qash::rendition("qash-v800.mp4", 0, 800000, 12);
    const struct {
        int mode;
        bool gate;
        bool autoRange;
        int firstFrame; // player value 1183
        int packets;    // video packets read, against a threshold of 5
        bool handed;
    } rows[] = {
        {1, false, false, 0, 0, true},  {1, true, false, 0, 0, true},   {2, false, false, 0, 0, false},
        {2, false, true, 0, 0, true},   {3, false, true, 0, 0, false},  {3, true, true, 1, 0, true},
        {4, false, true, 1, 4, false},  {4, false, true, 1, 5, true},   {0, false, true, 1, 5, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("mode " + std::to_string(row.mode) + (row.gate ? " gate" : "") +
                     (row.autoRange ? " auto range" : "") + " 1183=" + std::to_string(row.firstFrame) +
                     " packets " + std::to_string(row.packets));
        ReaderFixture f(r,
                        {{"range_mode", "1"},
                         {"enable_async_download", "1"},
                         {"optimize_init_block", std::to_string(row.mode)}},
                        &freshLoaderUrl);
        ASSERT_NE(f.rep, nullptr);
        QASHContext* c = priv(f.s);
        representation* rep = f.rep;
        ASSERT_NE(rep->init_section, nullptr);
        ASSERT_EQ(rep->init_done, 0);
        const int64_t initEnd = rep->init_section->end_offset;
        ASSERT_GT(initEnd, 0);
        c->download_gate = row.gate ? 1 : 0;
        c->any_auto_range = row.autoRange ? 1 : 0;
        c->download_packet_threshold[0] = 5;
        c->packets_read[0] = row.packets;
        f.source->ints[1183] = row.firstFrame;
        // The init section opened through the loader, which fetches it.
        ASSERT_EQ(open_input3(c, rep, rep->init_section, kAsyncTaskSync), 0);
        ASSERT_TRUE(waitUntil([&] { return zvplatform::ffext::avio_get_download_offset(rep->input) >= initEnd; }));
        push_async_download_task(c, rep);
        EXPECT_EQ(f.service->hasPutDownloadTask(AVMEDIA_TYPE_VIDEO), row.handed);
        if (row.handed) {
            // From the init section's end to the end of the range holding it.
            const DownloadSnapshot put = f.service->downloadSnapshot(AVMEDIA_TYPE_VIDEO, nullptr);
            EXPECT_EQ(put.start, initEnd);
            EXPECT_EQ(put.end, 200000);
        }
        qash_close_input(rep);
    }
}

uint32_t crcOf(const AVPacket* pkt) { return av_crc(av_crc_get_table(AV_CRC_32_IEEE), 0, pkt->data, pkt->size); }

// The video packets of a file by presentation time (its own time base): their
// checksums.
std::map<int64_t, uint32_t> videoPacketsOf(const std::string& path, AVRational* timeBase) {
    std::map<int64_t, uint32_t> out;
    AVFormatContext* s = nullptr;
    if (avformat_open_input(&s, path.c_str(), nullptr, nullptr) < 0) return out;
    const int v = av_find_best_stream(s, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v >= 0) *timeBase = s->streams[v]->time_base;
    AVPacket* pkt = av_packet_alloc();
    while (v >= 0 && av_read_frame(s, pkt) >= 0) {
        if (pkt->stream_index == v) out[pkt->pts] = crcOf(pkt);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&s);
    return out;
}

// The ladder's top rendition through the loader, played from its start and
// after seeks back and forth: every video packet is the file's packet of its
// time, and each seek lands on the key packet that starts the target's
// segment.
TEST_F(QashMdlReaderConcurrency, SeeksThroughTheLoaderLandOnTheFilesPackets) {
    const auto ladder = zvtest::qash::ladder();
    if (ladder.size() != 5) GTEST_SKIP() << "test media missing";
    zvtest::LoopbackHttpServer server;
    ASSERT_TRUE(server.listening());
    for (const auto& r : ladder) server.setBody("/" + r.name, r.bytes, "video/mp4");
    AVRational base{1, 1};
    const std::map<int64_t, uint32_t> file = videoPacketsOf(zvtest::mediaPath("qash-v800.mp4"), &base);
    ASSERT_EQ(file.size(), 200u);
    for (const char* mode : {"0", "1", "3"}) {
        SCOPED_TRACE(std::string("range mode ") + mode);
        const std::string url = "mem://qash" + zvtest::qash::manifestFormat1(ladder, [&](const zvtest::qash::Rendition& r) {
                                    return freshLoaderUrl(server.url("/" + r.name));
                                });
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "cur_video_bitrate", "800000", 0);
        av_dict_set(&opts, "range_mode", mode, 0);
        AVFormatContext* s = nullptr;
        ASSERT_EQ(zvplatform::ffext::zv_avformat_open_input(&s, url.c_str(), ffm::qash_iformat(), &opts), 0);
        av_dict_free(&opts);
        int v = -1;
        for (unsigned i = 0; i < s->nb_streams; ++i) {
            if (s->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) v = static_cast<int>(i);
        }
        ASSERT_GE(v, 0);
        AVPacket* pkt = av_packet_alloc();
        // From the start, then after each seek: ten video packets.
        for (const int64_t targetMs : {int64_t(-1), int64_t(4500), int64_t(1000), int64_t(6500), int64_t(300)}) {
            if (targetMs >= 0) {
                const int64_t us = targetMs * 1000;
                ASSERT_GE(avformat_seek_file(s, -1, us - 1, us, us, AVSEEK_FLAG_BACKWARD), 0) << targetMs;
            }
            for (int got = 0; got < 10;) {
                ASSERT_GE(av_read_frame(s, pkt), 0) << targetMs;
                if (pkt->stream_index != v) {
                    av_packet_unref(pkt);
                    continue;
                }
                const int64_t pts = av_rescale_q(pkt->pts, s->streams[v]->time_base, base);
                const auto it = file.find(pts);
                ASSERT_NE(it, file.end()) << "at " << targetMs << ": no packet of the file at " << pts;
                EXPECT_EQ(crcOf(pkt), it->second) << "at " << targetMs << ": packet " << pts;
                if (got == 0 && targetMs >= 0) {
                    EXPECT_TRUE(pkt->flags & AV_PKT_FLAG_KEY) << targetMs;
                    const int64_t ms = av_rescale_q(pkt->pts, s->streams[v]->time_base, AVRational{1, 1000});
                    EXPECT_EQ(ms / 2000, targetMs / 2000) << "landed at " << ms << " for " << targetMs;
                }
                av_packet_unref(pkt);
                ++got;
            }
        }
        av_packet_free(&pkt);
        avformat_close_input(&s);
    }
}

struct Deadline {
    Clock::time_point end;
};
int pastDeadline(void* opaque) { return Clock::now() > static_cast<Deadline*>(opaque)->end ? 1 : 0; }

// A read blocked on a stalled transfer ends when another thread shuts the
// input down, long before the opener's own interrupt would end it; reads
// after it end at once.
TEST_F(QashMdlReaderConcurrency, ShutdownEndsABlockedReadOfALoaderInput) {
    zvtest::LoopbackHttpServer server;
    ASSERT_TRUE(server.listening());
    std::string body(400000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + 3);
    server.setBody("/stall.bin", body);
    server.setStallAfter(50000);
    server.setBehaviour(Behaviour::kStall);
    const std::string url = freshLoaderUrl(server.url("/stall.bin"));
    Deadline deadline{Clock::now() + std::chrono::seconds(20)};
    AVIOInterruptCB cb{pastDeadline, &deadline};
    AVIOContext* io = nullptr;
    ASSERT_EQ(zvplatform::ffext::zv_io_open(&io, url.c_str(), AVIO_FLAG_READ, &cb, nullptr), 0);
    std::vector<unsigned char> buf(65536);
    int64_t total = 0;
    while (total < 50000) {
        const int n = avio_read_partial(io, buf.data(), static_cast<int>(buf.size()));
        ASSERT_GT(n, 0);
        total += n;
    }
    std::atomic<bool> shut{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        shut = true;
        zvplatform::ffext::avio_shutdown(io, 48);
    });
    const auto start = Clock::now();
    const int n = avio_read_partial(io, buf.data(), static_cast<int>(buf.size()));
    const auto took = Clock::now() - start;
    stopper.join();
    EXPECT_TRUE(shut.load());
    EXPECT_EQ(n, AVERROR_EXIT);
    EXPECT_LT(took, std::chrono::seconds(5)) << "the read ended only through the opener's interrupt";
    EXPECT_EQ(avio_read_partial(io, buf.data(), static_cast<int>(buf.size())), AVERROR_EXIT);
    avio_closep(&io);
}

} // namespace
