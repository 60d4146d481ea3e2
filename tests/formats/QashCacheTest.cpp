// Cached durations of the qash demuxer and the cache information of its
// adaptation probes: the ladder over the loopback server, with the loader's
// cached ends answered by a table (parts of renditions cached).

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "platform/ffext/FFAvio.h"
#include "platform/ffext/FFExtensions.h"
#include "platform/ffext/FFInputFormat.h"
#include "player/formats/MemProtocols.h"
#include "player/formats/QashApi.h"
#include "player/formats/qash/QashFmtContext.h"
#include "tests/formats/QashTestUtil.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/qash_ladder/QashLadder.h"

using namespace zvtest::qashtest;
namespace ffm = com::xq::zvm::ffmpeg;

namespace {

// The loader's answers: per file key, the cached end (exclusive) of the
// part that holds an offset; -1 for an unknown key (no loader record).
struct FakeLoader {
    struct Part {
        int64_t first, end; // cached bytes [first, end)
    };
    std::mutex mutex;
    std::map<std::string, std::vector<Part>> parts;
    std::vector<std::pair<std::string, int64_t>> asked;

    static FakeLoader& instance() {
        static FakeLoader loader;
        return loader;
    }
    static int64_t answer(const char* key, int code, int64_t from) {
        FakeLoader& l = instance();
        std::lock_guard<std::mutex> lock(l.mutex);
        l.asked.emplace_back(key ? key : "", from);
        const auto it = key && code == 0 ? l.parts.find(key) : l.parts.end();
        if (it == l.parts.end()) return -1;
        for (const Part& p : it->second) {
            if (from >= p.first && from < p.end) return p.end;
        }
        return from; // nothing cached there
    }
    void set(const std::string& key, std::vector<Part> cached) {
        std::lock_guard<std::mutex> lock(mutex);
        parts[key] = std::move(cached);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        parts.clear();
        asked.clear();
    }
};

const zvplatform::ffext::ZvMdlInfoContext kFakeLoaderContext{nullptr, FakeLoader::answer};

struct CacheFixture {
    zvtest::LoopbackHttpServer server;
    std::vector<zvtest::qash::Rendition> ladder = zvtest::qash::ladder();
    Light<FakeSource> source{new FakeSource()};
    Light<QashFmtContext> fmt;
    AVFormatContext* s = nullptr;

    CacheFixture() {
        ffm::registerMemProtocols();
        for (const auto& r : ladder) server.setBody("/" + r.name, r.bytes);
        FakeLoader::instance().clear();
        zvplatform::ffext::zv_register_mdlctx(&kFakeLoaderContext);
    }
    ~CacheFixture() {
        if (s) avformat_close_input(&s);
        fmt = Light<QashFmtContext>();
        zvplatform::ffext::zv_register_mdlctx(nullptr);
        FakeLoader::instance().clear();
    }
    bool ready() const { return ladder.size() == 5 && server.listening(); }

    int open(std::map<std::string, std::string> options) {
        const std::string url = "mem://qash" + zvtest::qash::manifestFormat1(ladder, [this](const auto& r) {
                                    return server.url("/" + r.name);
                                });
        return openWithQashContext(s, fmt, source.get(), url, options);
    }
    QASHContext* c() const { return priv(s); }
    const zvtest::qash::Rendition& rendition(int infoId) const {
        for (const auto& r : ladder) {
            if (r.infoId == infoId) return r;
        }
        return ladder.front();
    }
    representation* byId(int infoId) const { return get_representation(c(), infoId); }
    // Fragment starts (ms) of a representation (its index read when missing).
    std::vector<int64_t> starts(int infoId) {
        representation* rep = byId(infoId);
        const int type = rep->type;
        if (rep->n_fragment_infos[type] < 1) qash_read_fragment_info(c(), rep);
        std::vector<int64_t> out;
        for (int i = 0; i < rep->n_fragment_infos[type]; ++i) {
            out.push_back(qash_units_to_ms(rep, type, rep->fragment_info[type][i].timestamp));
        }
        return out;
    }
    int64_t offset(int infoId, int fragment) const {
        representation* rep = byId(infoId);
        return rep->fragment_info[rep->type][fragment].offset;
    }
    // Gives a representation a file key (a loopback input has none).
    void keyed(int infoId) {
        representation* rep = byId(infoId);
        av_freep(&rep->file_key);
        rep->file_key = av_strdup(("key-" + std::to_string(infoId)).c_str());
    }
    // Opens a representation as the reading thread would.
    int openRepresentation(int infoId) { return open_representation(s, byId(infoId)); }
    void combineDownloads() {
        source->ints[1151] = 1;
        source->config->setIntValue(42096, 1);
    }
    // A range of `infoId` queued as a switch from `segment` and downloaded.
    bool downloaded(int infoId, int segment) {
        const std::string json =
            "{\"infoId\":" + std::to_string(infoId) + ",\"segmentIndex\":" + std::to_string(segment) + "}";
        if (ffm::qash_async_switch_stream(s, json.c_str()) != 0) return false;
        return waitUntil([&] { return fmt->getDownloadState(AVMEDIA_TYPE_VIDEO) == kDownloadFinish; });
    }
};

#define REQUIRE_LADDER(f)                                     \
    if (!(f).ready()) GTEST_SKIP() << "test media missing"

// One representation's cached time: from its cache start (else its last
// position) to the loader's cached end, in the times of its index.
TEST(QashCache, CachedDurationOfOneRepresentation) {
    CacheFixture f;
    REQUIRE_LADDER(f);
    ASSERT_EQ(f.open({{"cur_video_bitrate", "800000"}}), 0);
    const std::vector<int64_t> F = f.starts(12);
    ASSERT_EQ(F.size(), 4u);
    representation* rep = f.byId(12);
    f.keyed(12);
    const int64_t size = rep->resource_size;
    ASSERT_GT(size, f.offset(12, 3));
    const int64_t mid = (f.offset(12, 2) + f.offset(12, 3)) / 2;

    struct Case {
        const char* what;
        int64_t cacheStart, lastPos;
        std::vector<FakeLoader::Part> cached;
        int startFragment; // where the count starts
        int64_t low, high; // expected ms
    };
    const Case cases[] = {
        {"cache start to a fragment start", f.offset(12, 1), 0, {{0, f.offset(12, 3)}}, 1, F[3] - F[1], F[3] - F[1]},
        {"last position without a cache start", -1, f.offset(12, 1), {{0, f.offset(12, 2)}}, 1, F[2] - F[1],
         F[2] - F[1]},
        {"cache start below 1 counts as none", 0, f.offset(12, 2), {{0, f.offset(12, 3)}}, 2, F[3] - F[2], F[3] - F[2]},
        {"into a fragment", f.offset(12, 1), 0, {{0, mid}}, 1, F[2] - F[1] + 1, F[3] - F[1] - 1},
        {"to the end of the file", f.offset(12, 1), 0, {{0, size}}, 1, 8000 - F[1] - 100, 8000 - F[1] + 100},
        {"a cached part after a gap", f.offset(12, 1), 0, {{f.offset(12, 2), size}}, 1, 0, 0},
        {"nothing cached", f.offset(12, 1), 0, {}, 1, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        rep->cache_start = k.cacheStart;
        rep->last_pos = k.lastPos;
        FakeLoader::instance().set("key-12", k.cached);
        const int64_t cache = get_cache_timestamp(f.c(), rep, 0, 1);
        EXPECT_GE(cache, k.low);
        EXPECT_LE(cache, k.high);
        IOCacheTimeInfo info{-1, -1, -1};
        get_cache_timestamp_opt(f.c(), rep, 0, 1, &info, -1);
        EXPECT_EQ(info.cache, cache);
        EXPECT_EQ(info.end - info.start, cache);
        EXPECT_EQ(info.start, F[k.startFragment]);
    }

    // From a given position.
    FakeLoader::instance().set("key-12", {{0, f.offset(12, 3)}});
    IOCacheTimeInfo info{};
    get_cache_timestamp_opt(f.c(), rep, 0, 1, &info, f.offset(12, 2));
    EXPECT_EQ(info.start, F[2]);
    EXPECT_EQ(info.end, F[3]);
    EXPECT_EQ(info.cache, F[3] - F[2]);
    // Without an answer of the loader: nothing.
    FakeLoader::instance().clear();
    EXPECT_EQ(get_cache_timestamp(f.c(), rep, 0, 1), 0);
    // Without a file key the loader is not asked; the end is the start.
    av_freep(&rep->file_key);
    FakeLoader::instance().clear();
    FakeLoader::instance().set("key-12", {{0, size}});
    get_cache_timestamp_opt(f.c(), rep, 0, 1, &info, f.offset(12, 1));
    EXPECT_EQ(info.start, F[1]);
    EXPECT_EQ(info.end, F[1]);
    EXPECT_EQ(info.cache, 0);
    EXPECT_EQ(get_cache_timestamp(f.c(), rep, 0, 1), 0);
    EXPECT_TRUE(FakeLoader::instance().asked.empty());

    // A representation never opened, and segment format 2: 0.
    f.keyed(13);
    FakeLoader::instance().set("key-13", {{0, f.byId(13)->resource_size + 1}});
    EXPECT_EQ(get_cache_timestamp(f.c(), f.byId(13), 0, 1), 0);
    f.keyed(12);
    f.c()->segment_format = 2;
    EXPECT_EQ(get_cache_timestamp(f.c(), rep, 0, 1), 0);
    get_cache_timestamp_opt(f.c(), rep, 0, 1, &info, -1);
    EXPECT_EQ(info.cache, 0);
    f.c()->segment_format = 1;
}

// The format's cache query by stream index (the demuxer's key 372) reaches
// the qash query with the stream's media type and sums the current
// representation with a pending switch target.
TEST(QashCache, FormatCacheQueryByStreamIndex) {
    CacheFixture f;
    REQUIRE_LADDER(f);
    ASSERT_EQ(f.open({{"cur_video_bitrate", "800000"},
                      {"cur_audio_bitrate", "64000"},
                      {"enable_async_download", "1"},
                      {"enable_async_probe", "1"}}),
              0);
    const std::vector<int64_t> V = f.starts(12);
    ASSERT_EQ(V.size(), 4u);
    int video = -1;
    int audio = -1;
    for (unsigned i = 0; i < f.s->nb_streams; ++i) {
        const AVMediaType t = f.s->streams[i]->codecpar->codec_type;
        if (t == AVMEDIA_TYPE_VIDEO && video < 0) video = static_cast<int>(i);
        if (t == AVMEDIA_TYPE_AUDIO && audio < 0) audio = static_cast<int>(i);
    }
    ASSERT_GE(video, 0);
    ASSERT_GE(audio, 0);
    representation* v = f.byId(12);
    representation* a = f.c()->audios[f.c()->cur_audio];
    f.keyed(12);
    av_freep(&a->file_key);
    a->file_key = av_strdup("key-audio");
    v->cache_start = f.offset(12, 1);
    a->cache_start = -1;
    a->last_pos = a->fragment_info[1][1].offset;
    FakeLoader::instance().set("key-12", {{0, f.offset(12, 3)}});
    FakeLoader::instance().set("key-audio", {{0, a->fragment_info[1][2].offset}});
    const int64_t audioCache = qash_units_to_ms(a, 1, a->fragment_info[1][2].timestamp - a->fragment_info[1][1].timestamp);

    EXPECT_EQ(zvplatform::ffext::av_read_cache_timestamp(f.s, video, 1), V[3] - V[1]);
    EXPECT_NEAR(static_cast<double>(zvplatform::ffext::av_read_cache_timestamp(f.s, audio, 1)),
                static_cast<double>(audioCache), 1.0);
    EXPECT_EQ(zvplatform::ffext::av_read_cache_timestamp(f.s, -1, 1), 0);
    EXPECT_EQ(zvplatform::ffext::av_read_cache_timestamp(f.s, static_cast<int>(f.s->nb_streams), 1), 0);
    EXPECT_EQ(qash_read_cache_timestamp(f.s, 0, 1), V[3] - V[1]);

    // A pending video target (opened, cached from its last position) adds its own.
    ASSERT_EQ(f.openRepresentation(13), 0);
    const std::vector<int64_t> G = f.starts(13);
    ASSERT_EQ(G.size(), 4u);
    f.keyed(13);
    representation* target = f.byId(13);
    target->cache_start = -1;
    target->last_pos = f.offset(13, 2);
    FakeLoader::instance().set("key-13", {{0, f.offset(13, 3)}});
    for (int i = 0; i < f.c()->n_videos; ++i) {
        if (f.c()->videos[i] == target) f.c()->pending_switch[0] = i;
    }
    EXPECT_EQ(zvplatform::ffext::av_read_cache_timestamp(f.s, video, 1), V[3] - V[1] + G[3] - G[2]);
    f.c()->pending_switch[0] = -1;

    // A context of another demuxer answers the default.
    AVFormatContext* other = avformat_alloc_context();
    other->iformat = av_find_input_format("mov");
    EXPECT_EQ(zvplatform::ffext::av_read_cache_timestamp(other, 0, 1), 0);
    EXPECT_EQ(qash_read_cache_timestamp(other, 0, 1), 0);
    other->iformat = nullptr;
    avformat_free_context(other);
}

// With the player's context service and key 42096, the current video's
// cache joins the range the download thread holds for a switch target.
TEST(QashCache, CachedTimeJoinsTheDownloadOfASwitchTarget) {
    CacheFixture f;
    REQUIRE_LADDER(f);
    f.combineDownloads();
    ASSERT_EQ(f.open({{"cur_video_bitrate", "800000"}, {"enable_async_download", "1"}}), 0);
    const std::vector<int64_t> F = f.starts(12);
    ASSERT_EQ(F.size(), 4u);
    ASSERT_EQ(f.starts(13), F);
    ASSERT_EQ(f.openRepresentation(13), 0);
    f.keyed(12);
    f.keyed(13);
    representation* cur = f.byId(12);
    cur->cache_start = -1;
    cur->last_pos = f.offset(12, 1);
    // No download yet: the own cache.
    FakeLoader::instance().set("key-12", {{0, f.offset(12, 2)}});
    EXPECT_EQ(qash_read_cache_timestamp(f.s, 0, 1), F[2] - F[1]);

    ASSERT_TRUE(f.downloaded(13, 2));
    const int64_t end13 = f.byId(13)->resource_size;
    struct Case {
        const char* what;
        int64_t end12;                          // cached end of the current one
        std::vector<FakeLoader::Part> cached13; // of the target
        int64_t low, high;                      // expected ms
    };
    const Case cases[] = {
        // The target's range starts where the current cache ends: both count.
        {"joined at the end", f.offset(12, 2), {{f.offset(13, 2), f.offset(13, 3)}}, F[3] - F[1], F[3] - F[1]},
        // The current cache runs past the switch point: cut there.
        {"cut at the switch", f.offset(12, 3), {{f.offset(13, 2), f.offset(13, 3)}}, F[3] - F[1], F[3] - F[1]},
        {"target cached to its end", f.offset(12, 3), {{f.offset(13, 2), end13}}, 8000 - F[1] - 100,
         8000 - F[1] + 100},
        // Nothing of the target: the cache ends at the switch point.
        {"empty target inside", f.offset(12, 3), {}, F[2] - F[1], F[2] - F[1]},
        // The current cache ends before the switch point: only its own part
        // (a few bytes) counts, not the target's.
        {"gap before the switch", f.offset(12, 1) + 1, {{f.offset(13, 2), f.offset(13, 3)}}, 0, 10},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        FakeLoader::instance().set("key-12", {{0, k.end12}});
        FakeLoader::instance().set("key-13", k.cached13);
        const int64_t got = qash_read_cache_timestamp(f.s, 0, 1);
        EXPECT_GE(got, k.low);
        EXPECT_LE(got, k.high);
    }
    // A cache start of the current one keeps the download out.
    cur->cache_start = f.offset(12, 1);
    FakeLoader::instance().set("key-12", {{0, f.offset(12, 3)}});
    FakeLoader::instance().set("key-13", {});
    EXPECT_EQ(qash_read_cache_timestamp(f.s, 0, 1), F[3] - F[1]);
}

// The cache information of a probe: the window per probe type and, per
// opened video representation by bitrate, the cached part of each segment;
// the first probe opens the videos the loader holds through their init.
TEST(QashCache, CacheInformationOfAdaptationProbes) {
    CacheFixture f;
    REQUIRE_LADDER(f);
    // Ranges of 5 s (one boundary after the first segments).
    ASSERT_EQ(f.open({{"cur_video_bitrate", "800000"},
                      {"enable_cache_info", "1"},
                      {"enable_range_optimize", "1"},
                      {"range_mode", "3"}}),
              0);
    const std::vector<int64_t> F = f.starts(12);
    ASSERT_EQ(F.size(), 4u);
    for (int id : {11, 12, 13}) f.keyed(id);
    representation* cur = f.byId(12);
    if (!cur->range_offsets) get_range_offsets(f.c(), cur);
    ASSERT_EQ(cur->n_range_offsets, 2) << "ranges [0, fragment 3), [fragment 3, end)";
    ASSERT_EQ(cur->range_offsets[1], f.offset(12, 3));
    // 11 is cached whole, 13 only up to the middle of its init: 13 stays closed.
    const representation* r11 = f.byId(11);
    const representation* r13 = f.byId(13);
    ASSERT_NE(r11->init_section, nullptr);
    ASSERT_NE(r13->init_section, nullptr);
    const int64_t size11 = static_cast<int64_t>(f.rendition(11).bytes.size());
    FakeLoader::instance().set("key-11", {{0, size11}});
    FakeLoader::instance().set("key-12", {{0, f.offset(12, 2) + 100}});
    FakeLoader::instance().set("key-13", {{0, r13->init_section->end_offset / 2}});

    const std::string init11 = "/" + f.rendition(11).name;
    auto requestsOf = [&](const std::string& path) {
        size_t n = 0;
        for (const auto& q : f.server.requests()) n += q.path == path ? 1 : 0;
        return n;
    };
    Json::Value probe(Json::objectValue);
    probe["probe_type"] = 1;
    cur->cur_seg = 1;
    cur->range_index = -1; // the range boundary two on: range 1 -> fragment 3
    calculate_cache_info(f.s, cur, 1, probe);
    EXPECT_TRUE(f.byId(11)->opened);
    EXPECT_FALSE(f.byId(13)->opened);
    const size_t opens11 = requestsOf(init11);
    EXPECT_GE(opens11, 1u);
    ASSERT_TRUE(probe["cache_info"].isObject()) << probe.toStyledString();
    const Json::Value& info = probe["cache_info"];
    EXPECT_EQ(info.getMemberNames(), (std::vector<std::string>{"300000", "800000"}));
    // 800k: segments 1 and 2, cached through 2 (to its end, capped at the next start - 1).
    const Json::Value& s12 = info["800000"];
    ASSERT_EQ(s12.size(), 2u);
    EXPECT_EQ(s12[0]["cache_start_offset"].asInt64(), f.offset(12, 1));
    EXPECT_EQ(s12[0]["cache_start_timestamp"].asInt64(), F[1]);
    EXPECT_EQ(s12[0]["cache_end_offset"].asInt64(), f.offset(12, 2) - 1);
    EXPECT_LE(s12[0]["cache_end_timestamp"].asInt64(), F[2]);
    EXPECT_GT(s12[0]["cache_end_timestamp"].asInt64(), F[2] - 100);
    EXPECT_EQ(s12[1]["cache_start_offset"].asInt64(), f.offset(12, 2));
    EXPECT_EQ(s12[1]["cache_start_timestamp"].asInt64(), F[2]);
    EXPECT_EQ(s12[1]["cache_end_offset"].asInt64(), f.offset(12, 2) + 100);
    EXPECT_GE(s12[1]["cache_end_timestamp"].asInt64(), F[2]);
    EXPECT_LT(s12[1]["cache_end_timestamp"].asInt64(), F[3]);
    const Json::Value& s11 = info["300000"];
    ASSERT_EQ(s11.size(), 2u);
    EXPECT_EQ(s11[1]["cache_end_offset"].asInt64(), f.byId(11)->fragment_info[0][3].offset - 1);

    // Probe type 2 at a time in segment 3 (the last range): to the end; no new opens.
    Json::Value seek(Json::objectValue);
    seek["probe_type"] = 2;
    seek["player_read_timestamp"] = static_cast<Json::Int64>(F[3] + 200);
    calculate_cache_info(f.s, cur, 1, seek);
    EXPECT_EQ(seek["range_start_timestamp"].asInt64(), F[3]);
    EXPECT_NEAR(static_cast<double>(seek["range_end_timestamp"].asInt64()), 8000.0, 100.0);
    ASSERT_TRUE(seek["cache_info"].isObject());
    EXPECT_EQ(seek["cache_info"]["800000"].size(), 1u);
    EXPECT_EQ(seek["cache_info"]["300000"][0]["cache_end_offset"].asInt64(), size11);
    EXPECT_NEAR(static_cast<double>(seek["cache_info"]["300000"][0]["cache_end_timestamp"].asInt64()), 8000.0, 100.0);
    // Segment 1 (in range 0): the window ends at the boundary of range 1.
    seek["player_read_timestamp"] = static_cast<Json::Int64>(F[1]);
    calculate_cache_info(f.s, cur, 1, seek);
    EXPECT_EQ(seek["range_start_timestamp"].asInt64(), F[1]);
    EXPECT_EQ(seek["range_end_timestamp"].asInt64(), F[3]);
    EXPECT_EQ(seek["cache_info"]["800000"].size(), 2u);
    // The opens happen once.
    Json::Value again(Json::objectValue);
    again["probe_type"] = 0;
    calculate_cache_info(f.s, cur, 1, again);
    EXPECT_EQ(requestsOf(init11), opens11);

    // Without "enable_cache_info": nothing is added.
    f.c()->enable_cache_info = 0;
    Json::Value off(Json::objectValue);
    off["probe_type"] = 1;
    calculate_cache_info(f.s, cur, 1, off);
    EXPECT_FALSE(off.isMember("cache_info"));
}

} // namespace
