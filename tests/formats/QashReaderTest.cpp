#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "player/formats/qash/QashFmtContext.h"
#include "tests/formats/QashReaderFixture.h"
#include "tests/formats/QashTestUtil.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/qash_ladder/QashLadder.h"

using namespace zvtest::qashtest;
using zvtest::LoopbackHttpServer;
using Behaviour = zvtest::LoopbackHttpServer::Behaviour;

namespace {

std::vector<zvtest::qash::Rendition> renditions() {
    return {zvtest::qash::rendition("qash-v800.mp4", 0, 800000, 12), zvtest::qash::rendition("qash-a64.mp4", 1, 64000, 21)};
}

TEST(QashReader, RangeModesGiveTheFile) {
    for (const auto& r : renditions()) {
        ASSERT_FALSE(r.bytes.empty());
        for (int mode = 0; mode <= 5; ++mode) {
            for (const char* optimize : {"0", "1"}) {
                for (const char* readMode : {"0", "2"}) {
                    const std::string name = r.name + " mode " + std::to_string(mode) + " optimize " + optimize +
                                             " read_mode " + readMode;
                    ReaderFixture f(r, {{"range_mode", std::to_string(mode)},
                                        {"enable_range_optimize", optimize},
                                        {"read_mode", readMode}});
                    ASSERT_NE(f.rep, nullptr) << name;
                    int last = 0;
                    const std::string got = f.readAll(&last);
                    EXPECT_EQ(last, AVERROR_EOF) << name;
                    EXPECT_EQ(got.size(), r.bytes.size()) << name;
                    EXPECT_TRUE(got == r.bytes) << name;
                    const auto requests = f.readerRequests();
                    ASSERT_FALSE(requests.empty()) << name;
                    int bounded = 0;
                    for (const auto& q : requests) {
                        const auto range = q.headers.find("range");
                        ASSERT_NE(range, q.headers.end()) << name;
                        if (range->second.back() != '-') ++bounded;
                    }
                    const int64_t rangeSize = r.type == 0 ? 200000 : 20000;
                    if (mode == 1) {
                        // One request per range (and the first, before the size is known).
                        const size_t ranges = (r.bytes.size() + rangeSize - 1) / rangeSize;
                        EXPECT_GE(requests.size(), ranges - 1) << name;
                        EXPECT_LE(requests.size(), ranges + 2) << name;
                        EXPECT_GE(bounded, static_cast<int>(ranges) - 2) << name;
                    } else if (mode == 0 || mode == 5) {
                        EXPECT_LE(requests.size(), 3u) << name;
                    } else {
                        EXPECT_GE(bounded, 1) << name;
                    }
                }
            }
        }
    }
}

TEST(QashReaderConcurrency, EveryRangeModeGivesTheFileOverHttp) {
    expectEveryRangeModeExact(ReaderFixture::UrlOf());
}

TEST(QashReader, SeeksReadTheRightBytes) {
    const auto r = zvtest::qash::rendition("qash-v800.mp4", 0, 800000, 12);
    for (int mode : {0, 1, 3}) {
        ReaderFixture f(r, {{"range_mode", std::to_string(mode)}});
        ASSERT_NE(f.rep, nullptr);
        for (int64_t at : {int64_t(500000), int64_t(10), int64_t(799000), int64_t(250000)}) {
            if (at >= static_cast<int64_t>(r.bytes.size())) continue;
            ASSERT_EQ(avio_seek(f.rep->pb, at, SEEK_SET), at) << mode << " " << at;
            std::string got(1000, '\0');
            const int n = avio_read(f.rep->pb, reinterpret_cast<unsigned char*>(&got[0]), 1000);
            ASSERT_GT(n, 0) << mode << " " << at;
            got.resize(static_cast<size_t>(n));
            EXPECT_TRUE(got == r.bytes.substr(static_cast<size_t>(at), got.size())) << mode << " " << at;
        }
        EXPECT_EQ(avio_seek(f.rep->pb, 0, AVSEEK_SIZE), static_cast<int64_t>(r.bytes.size()));
        // Whence 4096: the bytes read so far, input untouched.
        const int64_t before = f.rep->data_read_at_open;
        EXPECT_EQ(seek_data(f.rep, 0, kQashSeekBytesRead), before);
        EXPECT_EQ(f.rep->data_read_at_open, before);
    }
}

struct FaultCase {
    const char* name;
    Behaviour fault;
    bool completes;
    int error; // when it does not complete; 0: any error or an early end
};

TEST(QashReader, FaultPerRequest) {
    const auto r = zvtest::qash::rendition("qash-v800.mp4", 0, 800000, 12);
    const std::vector<FaultCase> cases = {
        {"dropped", Behaviour::kDrop, true, 0},
        {"404", Behaviour::kNotFound, false, AVERROR_HTTP_NOT_FOUND},
        {"5xx", Behaviour::kServerError, false, AVERROR_HTTP_SERVER_ERROR},
        {"short", Behaviour::kShort, false, AVERROR(EIO)},
    };
    for (const FaultCase& k : cases) {
        for (size_t at : {size_t(0), size_t(1), size_t(3)}) {
            const std::string name = std::string(k.name) + " at request " + std::to_string(at);
            ReaderFixture f(r, {{"range_mode", "1"}});
            ASSERT_NE(f.rep, nullptr);
            f.server.setStallAfter(1000);
            std::vector<Behaviour> queue(at, Behaviour::kServe);
            queue.push_back(k.fault);
            f.server.queueBehaviours(queue);
            int last = 0;
            const std::string got = f.readAll(&last);
            // Never a wrong byte.
            ASSERT_LE(got.size(), r.bytes.size()) << name;
            EXPECT_TRUE(got == r.bytes.substr(0, got.size())) << name;
            if (k.fault == Behaviour::kShort && at == 0) {
                // The first, open-ended answer is cut: the reader moves on to
                // the first bounded range, which may heal it.
                continue;
            }
            if (k.completes) {
                EXPECT_EQ(got.size(), r.bytes.size()) << name;
                EXPECT_EQ(last, AVERROR_EOF) << name;
            } else {
                EXPECT_LT(got.size(), r.bytes.size()) << name;
                EXPECT_LT(last, 0) << name;
                if (k.error) {
                    EXPECT_EQ(last, k.error) << name;
                }
            }
        }
    }
}

TEST(QashReader, InitBufferHoldsAtMostOneMebibyte) {
    // A manifest whose init range claims far more than the file: the data
    // length becomes what was read.
    const auto r = zvtest::qash::rendition("qash-a64.mp4", 1, 64000, 21);
    LoopbackHttpServer server;
    server.setBody("/a", r.bytes);
    AVFormatContext* s = newQashContext({{"enable_index_cache", "1"}});
    ASSERT_EQ(parseManifest(s, "{\"dynamic_audio_list\":[{\"main_url\":\"" + server.url("/a") +
                                   "\",\"init_range\":\"0-4999999\"}]}"),
              0);
    representation* rep = priv(s)->audios[0];
    EXPECT_EQ(rep->init_sec_data_len, 5000000u);
    rep->last_seq_no = 0;
    init_io_context(priv(s), rep);
    std::string got;
    std::vector<unsigned char> buf(4096);
    int n;
    while ((n = avio_read(rep->pb, buf.data(), 4096)) > 0) got.append(reinterpret_cast<char*>(buf.data()), n);
    EXPECT_LE(rep->init_sec_buf_size, 1048576u);
    EXPECT_EQ(rep->init_sec_data_len, static_cast<uint32_t>(r.bytes.size()));
    EXPECT_TRUE(got == r.bytes);
    freeQashContext(s);
}

TEST(QashReaderConcurrency, DownloadThreadPrefetchesRanges) {
    const auto r = zvtest::qash::rendition("qash-v800.mp4", 0, 800000, 12);
    for (const char* optimize : {"0", "1"}) {
        ReaderFixture f(r, {{"range_mode", "1"}, {"enable_async_download", "1"}, {"enable_opt_async_download", optimize}});
        ASSERT_NE(f.rep, nullptr);
        int last = 0;
        const std::string got = f.readAll(&last);
        EXPECT_EQ(last, AVERROR_EOF);
        EXPECT_TRUE(got == r.bytes);
        // Each range once: taken from the download thread or read directly.
        const size_t ranges = (r.bytes.size() + 199999) / 200000;
        EXPECT_LE(f.readerRequests().size(), ranges + 2);
    }
}

} // namespace

namespace {

struct ProbeLog {
    std::mutex mutex;
    std::vector<Json::Value> probes;
    std::vector<int> predicted;
    int answer = -1;
};
ProbeLog gProbe;

void probeByJson(uint64_t handle, const Json::Value& in, Json::Value& out) {
    ProbeLog* log = reinterpret_cast<ProbeLog*>(static_cast<uintptr_t>(handle));
    std::lock_guard<std::mutex> lock(log->mutex);
    log->probes.push_back(in);
    out["bitrate"] = log->answer;
    out["state"] = 0;
}
void predicted(uint64_t handle, int bitrate) {
    ProbeLog* log = reinterpret_cast<ProbeLog*>(static_cast<uintptr_t>(handle));
    std::lock_guard<std::mutex> lock(log->mutex);
    log->predicted.push_back(bitrate);
}

TEST(QashReaderConcurrency, AdaptationProbeHandsTheTargetsInitSection) {
    LoopbackHttpServer server;
    const auto low = zvtest::qash::rendition("qash-v300.mp4", 0, 300000, 11);
    const auto high = zvtest::qash::rendition("qash-v800.mp4", 0, 800000, 12);
    server.setBody("/" + low.name, low.bytes);
    server.setBody("/" + high.name, high.bytes);
    static const QashAbrTable table = {nullptr, nullptr, predicted, probeByJson};
    {
        std::lock_guard<std::mutex> lock(gProbe.mutex);
        gProbe.probes.clear();
        gProbe.predicted.clear();
        gProbe.answer = 800000;
    }
    AVFormatContext* s = newQashContext({{"range_mode", "1"},
                                         {"video_range_size", "50000"},
                                         {"enable_async_download", "1"},
                                         {"enable_async_probe", "1"},
                                         {"cur_video_bitrate", "300000"},
                                         {"abr", std::to_string(reinterpret_cast<uintptr_t>(&table))},
                                         {"aptr", std::to_string(reinterpret_cast<uintptr_t>(&gProbe))}});
    ASSERT_EQ(parseManifest(s, zvtest::qash::manifestFormat1(
                                   {low, high}, [&](const zvtest::qash::Rendition& r) { return server.url("/" + r.name); })),
              0);
    QASHContext* c = priv(s);
    ASSERT_EQ(c->n_videos, 2);
    Light<FakeSource> source(new FakeSource());
    Light<QashFmtContext> service(new QashFmtContext(s, source.get()));
    ASSERT_EQ(service->openDownloadThread(0, 0), 0);
    representation* rep = c->videos[0];
    rep->last_seq_no = 0;
    init_io_context(c, rep);
    std::vector<unsigned char> buf(4096);
    // Reads until the first range is through and a download was handed over.
    int64_t total = 0;
    while (!service->hasPutDownloadTask(AVMEDIA_TYPE_VIDEO) && total < 200000) {
        const int n = avio_read(rep->pb, buf.data(), static_cast<int>(buf.size()));
        ASSERT_GT(n, 0);
        total += n;
    }
    ASSERT_TRUE(service->hasPutDownloadTask(AVMEDIA_TYPE_VIDEO));
    {
        std::lock_guard<std::mutex> lock(gProbe.mutex);
        ASSERT_FALSE(gProbe.probes.empty());
        const Json::Value& probe = gProbe.probes.front();
        EXPECT_EQ(probe["probe_type"].asInt(), 0);
        EXPECT_EQ(probe["media_type"].asInt(), 0);
        EXPECT_EQ(probe["bitrate"].asInt(), 300000);
        EXPECT_EQ(probe["is_range_boundary"].asInt(), 1);
        EXPECT_TRUE(probe.isMember("mdl_read_timestamp"));
        EXPECT_TRUE(probe.isMember("range_end_timestamp"));
        ASSERT_EQ(gProbe.predicted.size(), 1u);
        EXPECT_EQ(gProbe.predicted[0], 800000);
    }
    EXPECT_EQ(c->pending_switch[0], 1);
    // The target was never opened: its init section is what goes ahead.
    const fragment* put = service->getDownloadFragment(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(put, nullptr);
    EXPECT_EQ(put->start_offset, 0);
    EXPECT_EQ(put->end_offset, c->videos[1]->init_section->end_offset);
    EXPECT_STREQ(put->url, c->videos[1]->fragments[0]->url);
    service->closeDownloadThread();
    service = nullptr;
    s->opaque = nullptr;
    freeQashContext(s);
}

} // namespace
