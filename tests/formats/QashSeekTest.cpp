// Seeks in a qash play through FFmpeg's seek: the segment each time lands
// in for every range mode, faults of the range a seek needs, the
// representation chosen at a seek, segment-aligned times and the end of
// automatic range reading.

#include "tests/formats/QashPlayFixture.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/ffext/FFInputFormat.h"

using namespace zvtest::qashtest;
using zvtest::LoopbackHttpServer;
using Behaviour = zvtest::LoopbackHttpServer::Behaviour;
namespace ffm = com::xq::zvm::ffmpeg;

namespace {

using namespace zvtest::qashplay;

// Presentation times (stream units) of a file's video key packets, in
// decoding order: one per 2 s segment.
// The key packets' pts, and for each the file position of the packet read
// just before it (-1 for the first).
struct KeyFrames {
    std::vector<int64_t> pts;
    std::vector<int64_t> prevPos;
};

KeyFrames keyFrames(const std::string& bytes) {
    KeyFrames out;
    const std::string path = ::testing::TempDir() + "/qash-seek-keys." + std::to_string(getpid()) + ".mp4";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return out;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    AVFormatContext* s = nullptr;
    if (avformat_open_input(&s, path.c_str(), av_find_input_format("mov"), nullptr) == 0) {
        AVPacket* pkt = av_packet_alloc();
        int64_t prev = -1;
        while (av_read_frame(s, pkt) >= 0) {
            if (pkt->flags & AV_PKT_FLAG_KEY) {
                out.pts.push_back(pkt->pts);
                out.prevPos.push_back(prev);
            }
            prev = pkt->pos;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        avformat_close_input(&s);
    }
    std::remove(path.c_str());
    return out;
}

std::vector<int64_t> keyPts(const std::string& bytes) { return keyFrames(bytes).pts; }

// Reads until `video` video and `audio` audio packets came, or the end or
// an error (returned).
int readSome(PlayFixture& f, std::vector<Delivered>& out, size_t video, size_t audio) {
    AVPacket* pkt = av_packet_alloc();
    int ret = 0;
    while (countType(out, 0) < video || countType(out, 1) < audio) {
        ret = av_read_frame(f.s, pkt);
        if (ret < 0) break;
        out.push_back(f.describe(pkt));
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return ret;
}

const Delivered* firstOf(const std::vector<Delivered>& got, int type) {
    for (const auto& d : got) {
        if (d.type == type) return &d;
    }
    return nullptr;
}

// Range requests of one file after the first `skip` requests: start offsets.
std::vector<int64_t> rangeStarts(const LoopbackHttpServer& server, const std::string& path, size_t skip) {
    std::vector<int64_t> out;
    const auto all = server.requests();
    for (size_t i = skip; i < all.size(); ++i) {
        const auto it = all[i].headers.find("range");
        if (all[i].path != path || it == all[i].headers.end() || it->second.rfind("bytes=", 0) != 0) continue;
        out.push_back(std::atoll(it->second.c_str() + 6));
    }
    return out;
}

// The segment a time lands in: the one holding ms + 1, within the file.
size_t landingSegment(int64_t ms) {
    if (ms < 0) return 0;
    return static_cast<size_t>(std::min<int64_t>((ms + 1) / 2000, 3));
}

TEST(QashSeek, EachTimeLandsOnItsSegmentInEveryRangeMode) {
    const int64_t targets[] = {3500, -5000, 1000, 2000, 1998, 7960, 20000, 0, 6000, 4001};
    // The plain seek, and the asynchronous one that hands the range it lands
    // in to the download thread.
    for (const bool async : {false, true})
    for (int mode = 0; mode <= 5; ++mode) {
        SCOPED_TRACE(std::string(async ? "asynchronous seek, " : "") + "range mode " + std::to_string(mode));
        PlayFixture f;
        ASSERT_TRUE(haveLadder(f));
        const KeyFrames frames = keyFrames(f.byId(12)->bytes);
        const auto& keys = frames.pts;
        ASSERT_EQ(keys.size(), 4u);
        std::map<std::string, std::string> options = {{"range_mode", std::to_string(mode)},
                                                      {"cur_video_bitrate", "800000"},
                                                      {"video_range_size", "150000"},
                                                      {"audio_range_size", "20000"},
                                                      {"video_range_time", "2000"},
                                                      {"audio_range_time", "2000"}};
        if (async) {
            options["enable_async_download"] = "1";
            options["enable_seek_async_opt"] = "1";
        }
        ASSERT_EQ(f.open(f.manifest(f.ladder), options), 0);
        std::vector<Delivered> before;
        ASSERT_EQ(readSome(f, before, 30, 10), 0);
        for (const int64_t t : targets) {
            SCOPED_TRACE("seek to " + std::to_string(t));
            const size_t segment = landingSegment(t);
            const size_t requestsBefore = f.server.requestCount();
            ASSERT_GE(av_seek_frame(f.s, -1, t * 1000, AVSEEK_FLAG_BACKWARD), 0);
            // What the asynchronous seek left in the download slot.
            const auto put = f.ownFmt->downloadSnapshot(AVMEDIA_TYPE_VIDEO, nullptr);
            std::vector<Delivered> got;
            const int ret = readSome(f, got, 60, 60);
            ASSERT_TRUE(ret == 0 || ret == AVERROR_EOF) << ret;
            const Delivered* v = firstOf(got, 0);
            const Delivered* a = firstOf(got, 1);
            ASSERT_NE(v, nullptr);
            ASSERT_NE(a, nullptr);
            EXPECT_TRUE(v->key);
            EXPECT_EQ(v->pts, keys[segment]);
            const int64_t videoMs = PlayFixture::ms(*v);
            if (!async) {
                // Audio lands where video does, within a frame or two. (The
                // asynchronous seek takes no reference time from video: its
                // audio lands at the time asked, or its fragment's start.)
                EXPECT_LE(PlayFixture::ms(*a), videoMs + 50);
                EXPECT_GE(PlayFixture::ms(*a), std::min<int64_t>(videoMs, 2000 * static_cast<int64_t>(segment)) - 150);
            }
            // Nothing of the old position after the seek, every packet as stock mov has it.
            for (const auto& d : got) {
                if (!async || d.type == 0) EXPECT_GE(PlayFixture::dtsMs(d), videoMs - 200) << "type " << d.type;
            }
            f.checkAgainstRenditions(got, [](int type, int64_t) { return type == 0 ? 12 : 21; });
            // No range is asked for twice; before the segment landed in only
            // at a fragment header (stock mov may revisit the header it read
            // last before it goes on to the next), or within the previous
            // fragment's last sample: the index places a time by
            // presentation, which can run ahead of the decoding time mov
            // seeks by there. The asynchronous seek is held to that for the
            // range it hands the download thread (its reads may go on from
            // the input they had, and a download that has not started is
            // dropped and asked for again).
            const auto& r = *f.byId(12);
            const int64_t floor = segment == 0 ? 0 : std::min(r.moofOffsets[segment], frames.prevPos[segment]);
            auto expectFromLanding = [&](int64_t start) {
                const bool header = std::find(r.moofOffsets.begin(), r.moofOffsets.end(), start) != r.moofOffsets.end();
                EXPECT_TRUE(start >= floor || header) << start;
            };
            if (async) {
                if (put.put) expectFromLanding(put.start);
            } else {
                const auto starts = rangeStarts(f.server, "/" + r.name, requestsBefore);
                for (size_t i = 0; i < starts.size(); ++i) {
                    expectFromLanding(starts[i]);
                    for (size_t j = i + 1; j < starts.size(); ++j) EXPECT_NE(starts[i], starts[j]);
                }
            }
        }
        f.close();
    }
}

// Seek times that are not whole milliseconds, in a video stream of time base
// 1/90000 (key frames at 0, 2000, 4000, 6000 ms of decoding time, 25 frames a
// second): a backward seek takes the millisecond below, any other the
// millisecond above, and both look for that time plus 1 ms. (Video only, and
// no forward seek for a key frame of a later fragment: stock mov looks for it
// in the fragment that holds the time only.)
TEST(QashSeek, TimesBetweenMillisecondsRoundByTheDirection) {
    PlayFixture f;
    ASSERT_TRUE(haveLadder(f));
    const auto v90k = zvtest::qash::rendition("qash-v800-90k.mp4", 0, 800000, 12);
    ASSERT_FALSE(v90k.bytes.empty());
    for (auto& r : f.ladder) {
        if (r.infoId == 12) r = v90k;
    }
    f.server.setBody("/" + v90k.name, v90k.bytes);
    ASSERT_EQ(f.open(f.manifest({v90k}), {{"cur_video_bitrate", "800000"}}), 0);
    ASSERT_EQ(f.s->nb_streams, 1u);
    ASSERT_EQ(f.s->streams[0]->time_base.num, 1);
    ASSERT_EQ(f.s->streams[0]->time_base.den, 90000);
    std::vector<Delivered> before;
    ASSERT_EQ(readSome(f, before, 30, 0), 0);
    const struct {
        int64_t ticks;
        int flags;
        int64_t dtsMs; // of the first packet after the seek
    } rows[] = {
        {179865, AVSEEK_FLAG_BACKWARD, 0},   // 1998.5 ms: 1998, looked up at 1999
        {179865, 0, 2000},                   // 1999, at 2000: that key frame
        {179865, AVSEEK_FLAG_ANY, 2000},     // the same, any frame
        {179955, AVSEEK_FLAG_BACKWARD, 2000}, // 1999.5 ms: 1999, looked up at 2000
        {179955, AVSEEK_FLAG_ANY, 2040},     // the next frame
        {360045, AVSEEK_FLAG_BACKWARD, 4000}, // 4000.5 ms
        {539909, AVSEEK_FLAG_BACKWARD, 4000}, // 5998.99 ms: 5998, looked up at 5999
        {539910, AVSEEK_FLAG_BACKWARD, 6000}, // 5999 ms exactly
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.ticks) + " flags " + std::to_string(row.flags));
        ASSERT_GE(av_seek_frame(f.s, 0, row.ticks, row.flags), 0);
        std::vector<Delivered> got;
        const int ret = readSome(f, got, 1, 0);
        ASSERT_TRUE(ret == 0 || ret == AVERROR_EOF) << ret;
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(PlayFixture::dtsMs(got.front()), row.dtsMs);
        f.checkAgainstRenditions(got, [](int, int64_t) { return 12; });
    }
    f.close();
}

TEST(QashSeek, AFailingRangeOfTheSeekIsTheNextReadsError) {
    const struct {
        Behaviour fault;
        const char* name;
    } rows[] = {{Behaviour::kNotFound, "404"}, {Behaviour::kDrop, "dropped"}, {Behaviour::kServerError, "503"}};
    for (const auto& row : rows) {
        for (const char* mode : {"0", "3"}) {
            SCOPED_TRACE(std::string(row.name) + " range mode " + mode);
            PlayFixture f;
            ASSERT_TRUE(haveLadder(f));
            const auto keys = keyPts(f.byId(12)->bytes);
            ASSERT_EQ(keys.size(), 4u);
            ASSERT_EQ(f.open(f.manifest(f.ladder),
                             {{"range_mode", mode}, {"cur_video_bitrate", "800000"}, {"video_range_time", "2000"},
                              {"audio_range_time", "2000"}}),
                      0);
            std::vector<Delivered> before;
            ASSERT_EQ(readSome(f, before, 20, 5), 0);
            f.server.setPathBehaviour("/" + f.byId(12)->name, row.fault);
            av_seek_frame(f.s, -1, 4500 * 1000LL, AVSEEK_FLAG_BACKWARD);
            AVPacket* pkt = av_packet_alloc();
            const int ret = av_read_frame(f.s, pkt);
            EXPECT_LT(ret, 0);
            EXPECT_NE(ret, AVERROR_EOF);
            if (ret >= 0) av_packet_unref(pkt);
            av_packet_free(&pkt);
            // Served again: the play goes on from the seek, never from before it.
            f.server.setPathBehaviour("/" + f.byId(12)->name, Behaviour::kServe);
            std::vector<Delivered> got;
            const int rest = readSome(f, got, 40, 40);
            EXPECT_TRUE(rest == 0 || rest == AVERROR_EOF) << rest;
            const Delivered* v = firstOf(got, 0);
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->pts, keys[2]);
            for (const auto& d : got) EXPECT_GE(PlayFixture::dtsMs(d), 3800) << "type " << d.type;
            f.checkAgainstRenditions(got, [](int type, int64_t) { return type == 0 ? 12 : 21; });
            f.close();
        }
    }
}

TEST(QashSeek, AStalledRangeOfTheSeekEndsWithTheInterrupt) {
    PlayFixture f;
    ASSERT_TRUE(haveLadder(f));
    std::atomic<bool> stop{false};
    AVFormatContext* prepared = avformat_alloc_context();
    prepared->interrupt_callback.callback = [](void* o) { return static_cast<std::atomic<bool>*>(o)->load() ? 1 : 0; };
    prepared->interrupt_callback.opaque = &stop;
    ASSERT_EQ(f.open(f.manifest(f.ladder), {{"cur_video_bitrate", "800000"}}, nullptr, prepared), 0);
    std::vector<Delivered> before;
    ASSERT_EQ(readSome(f, before, 20, 5), 0);
    f.server.setStallAfter(100);
    f.server.setPathBehaviour("/" + f.byId(12)->name, Behaviour::kStall);
    const size_t requests = f.server.requestCount();
    std::thread interrupter([&] {
        f.server.waitForRequests(requests + 1, std::chrono::seconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
    });
    const int seek = av_seek_frame(f.s, -1, 4500 * 1000LL, AVSEEK_FLAG_BACKWARD);
    AVPacket* pkt = av_packet_alloc();
    stop = true;
    const int ret = av_read_frame(f.s, pkt);
    interrupter.join();
    EXPECT_LE(seek, 0);
    EXPECT_EQ(ret, AVERROR_EXIT);
    av_packet_free(&pkt);
}

// The player's context (value 1151) and the adaptation probe at a seek
// choose the representation the seek lands in; a further seek (flag 0x20)
// asks neither.
TEST(QashSeek, TheContextAndTheProbeChooseTheLandingRepresentation) {
    const com::xq::zvm::AVPlayerLink* previous = com::xq::zvm::AVPlayerLink::get();
    static RecordingLink link;
    com::xq::zvm::AVPlayerLink::install(&link);
    const struct {
        const char* name;
        bool context;
        bool probe;
        int flags;
        int expected;
    } rows[] = {
        {"context", true, false, AVSEEK_FLAG_BACKWARD, 13},
        {"context, further seek", true, false, AVSEEK_FLAG_BACKWARD | 0x20, 12},
        {"probe", false, true, AVSEEK_FLAG_BACKWARD, 11},
        {"probe, further seek", false, true, AVSEEK_FLAG_BACKWARD | 0x20, 12},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        link.events.clear();
        link.asked.clear();
        link.contextAnswers.clear();
        Json::Value answer(Json::objectValue);
        answer["infoId"] = 13;
        answer["segmentIndex"] = 2;
        link.contextAnswers[2 * 1000 + 12] = answer;
        PlayFixture f;
        ASSERT_TRUE(haveLadder(f));
        Json::Value down(Json::objectValue);
        down["bitrate"] = 300000;
        f.script.answers = {down};
        Light<FakeSource> source{new FakeSource()};
        source->int64s[909] = 0x1000;
        source->ints[1151] = row.context ? 1 : 0;
        AVFormatContext* prepared = avformat_alloc_context();
        Light<QashFmtContext> fmt(new QashFmtContext(prepared, source.get()));
        ASSERT_EQ(f.open(f.manifest(f.ladder),
                         {{"cur_video_bitrate", "800000"}, {"enable_cache_info", row.probe ? "1" : "0"}}, fmt.get(),
                         prepared),
                  0);
        std::vector<Delivered> before;
        ASSERT_EQ(readSome(f, before, 5, 2), 0);
        link.asked.clear();
        ASSERT_GE(av_seek_frame(f.s, -1, 5000 * 1000LL, row.flags), 0);
        std::vector<Delivered> got;
        ASSERT_EQ(readSome(f, got, 10, 10), 0);
        const Delivered* v = firstOf(got, 0);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->infoId, row.expected);
        EXPECT_TRUE(v->key);
        EXPECT_EQ(PlayFixture::dtsMs(*v) / 2000, 2);
        f.checkAgainstRenditions(got, [&](int type, int64_t) { return type == 0 ? row.expected : 21; });
        if (row.context && !(row.flags & 0x20)) {
            ASSERT_GE(link.asked.size(), 1u);
            EXPECT_EQ(link.asked[0]["isSeek"].asInt(), 1);
            EXPECT_EQ(link.asked[0]["infoId"].asInt(), 12);
            EXPECT_EQ(link.asked[0]["segmentIndex"].asInt(), 2);
            bool switched = false;
            for (const auto& e : link.events) switched |= e.type == 2001 && e.a == 13;
            EXPECT_TRUE(switched);
        } else {
            // Only boundary queries (audio crossing into its next segment).
            for (const auto& q : link.asked) EXPECT_FALSE(q.isMember("isSeek"));
        }
        if (row.probe && !(row.flags & 0x20)) {
            ASSERT_FALSE(f.script.asked.empty());
            const Json::Value& probe = f.script.asked[0];
            EXPECT_EQ(probe["probe_type"].asInt(), 2);
            EXPECT_EQ(probe["is_range_boundary"].asInt(), 1);
            EXPECT_EQ(probe["bitrate"].asInt(), 800000);
            EXPECT_EQ(probe["player_read_timestamp"].asInt64(), 5000);
            EXPECT_EQ(probe["mdl_read_timestamp"].asInt64(), 5000);
        } else {
            for (const auto& q : f.script.asked) EXPECT_NE(q["probe_type"].asInt(), 2);
        }
        f.close();
    }
    com::xq::zvm::AVPlayerLink::install(previous);
}

// Segment starts of the ladder: 0, 2000, 4000, 6000 ms in every rendition.
TEST(QashSeek, SegmentAlignedTimes) {
    PlayFixture f;
    ASSERT_TRUE(haveLadder(f));
    AVFormatContext* s = newQashContext();
    ASSERT_EQ(parseManifest(s, zvtest::qash::manifestFormat1(f.ladder, [&](const zvtest::qash::Rendition& r) {
                                  return f.server.url("/" + r.name);
                              })),
              0);
    QASHContext* c = priv(s);
    for (int i = 0; i < c->n_videos; ++i) {
        ASSERT_EQ(qash_read_fragment_info(c, c->videos[i]), 0);
        c->videos[i]->sample_duration[0] = c->videos[i]->time_base[0].den / 25; // one frame
    }
    const struct {
        int from, to;
        int64_t ms;
        int64_t expected;
    } rows[] = {
        {0, 2, 3000, 2000}, {0, 2, 2000, 2000}, {0, 2, 1999, 2000}, {0, 2, 1998, -1}, // ms + 1 decides
        {0, 1, 500, -1},                                                            // fragment 0
        {1, 0, 7999, 6000}, {1, 0, 20000, 6000},                                    // past the end: the last
        {0, 0, -5, -1},     {0, 3, 3000, -1},   {-1, 1, 3000, -1},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(get_segment_align_time(c, 0, row.from, row.to, row.ms), row.expected)
            << row.from << "->" << row.to << " at " << row.ms;
    }
    EXPECT_EQ(get_segment_align_time(c, 2, 0, 1, 3000), -1);
    EXPECT_EQ(get_segment_align_time(c, 1, 0, 1, 3000), -1) << "no audio index read";
    // Two frames off still lines up; three do not.
    representation* b = c->videos[2];
    const int64_t frame = b->sample_duration[0];
    b->fragment_info[0][2].timestamp += 2 * frame;
    EXPECT_EQ(get_segment_align_time(c, 0, 0, 2, 4500), 4080);
    b->fragment_info[0][2].timestamp += frame;
    EXPECT_EQ(get_segment_align_time(c, 0, 0, 2, 4500), -1);
    freeQashContext(s);
}

TEST(QashSeek, AutomaticRangeReadingEndsForTheCurrentRepresentations) {
    PlayFixture f;
    ASSERT_TRUE(haveLadder(f));
    ASSERT_EQ(f.open(f.manifest(f.ladder), {{"cur_video_bitrate", "800000"}, {"auto_range_offset", "1000"}}), 0);
    QASHContext* c = priv(f.s);
    representation* v = c->videos[c->cur_video];
    representation* a = c->audios[c->cur_audio];
    ASSERT_GT(v->auto_range_offset, 0);
    // Reached through the table of our formats, as the demuxing stage asks.
    EXPECT_EQ(zvplatform::ffext::av_close_auto_range_read(f.s), 0);
    EXPECT_EQ(v->auto_range_offset, 0);
    EXPECT_EQ(a->auto_range_offset, 0);
    for (const char* key : {"r_cache_mode", "r_auto_range", "auto_range_offset"}) {
        const AVDictionaryEntry* e = av_dict_get(c->avio_opts, key, nullptr, 0);
        ASSERT_NE(e, nullptr) << key;
        EXPECT_STREQ(e->value, "0") << key;
    }
    // The play goes on to the end.
    std::vector<Delivered> got;
    EXPECT_EQ(f.readAll(got), AVERROR_EOF);
    f.checkAgainstRenditions(got, [](int type, int64_t) { return type == 0 ? 12 : 21; });
}

} // namespace
