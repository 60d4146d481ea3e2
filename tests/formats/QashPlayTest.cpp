// The qash demuxer opened and read through FFmpeg: the ladder over the
// loopback server, switches forced by a scripted adaptation table, the
// player-side context, and faults at a switch target.

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/AVPlayerLink.h"
#include "core/zvm/Thread2.h"
#include "platform/ffext/FFExtLog.h"
#include "platform/ffext/FFAvio.h"
#include "player/formats/FFmpegInit.h"
#include "player/formats/MemProtocols.h"
#include "player/formats/QashApi.h"
#include "player/formats/qash/QashFmtContext.h"
#include "player/formats/qash/QashPrivate.h"
#include "tests/formats/QashTestUtil.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/qash_ladder/QashLadder.h"
#include "tests/formats/QashPlayFixture.h"

using namespace zvtest::qashtest;
using zvtest::LoopbackHttpServer;
using Behaviour = zvtest::LoopbackHttpServer::Behaviour;
namespace ffm = com::xq::zvm::ffmpeg;

namespace {

using namespace zvtest::qashplay;

TEST(QashPlay, LadderOverHttpReadsEveryPacketInterleaved) {
    PlayFixture f;
    ASSERT_TRUE(haveLadder(f));
    for (const std::string rangeMode : {"0", "3"}) {
        ASSERT_EQ(f.open(f.manifest(f.ladder), {{"range_mode", rangeMode}, {"cur_video_bitrate", "800000"}}), 0)
            << "range mode " << rangeMode;
        ASSERT_EQ(f.s->nb_streams, 2u);
        EXPECT_NEAR(static_cast<double>(f.s->duration) / AV_TIME_BASE, 8.0, 0.2);
        EXPECT_GT(f.s->bit_rate, 700000);
        ASSERT_EQ(f.s->nb_programs, 1u);
        EXPECT_EQ(f.s->programs[0]->nb_stream_indexes, 2u);
        EXPECT_EQ(ffm::qash_read_info(f.s, 0, -1, 0, 1), 3);
        EXPECT_EQ(ffm::qash_read_info(f.s, 1, -1, 0, 1), 2);
        EXPECT_EQ(ffm::qash_read_info(f.s, 0, -1, 0, 2), 800000);
        EXPECT_EQ(ffm::qash_read_info(f.s, 0, -1, 0, 4), 1);
        EXPECT_EQ(ffm::qash_read_info(f.s, 0, 2, 0, 8), -1) << "never opened";
        std::vector<Delivered> got;
        EXPECT_EQ(f.readAll(got), AVERROR_EOF);
        EXPECT_EQ(countType(got, 0), f.ref(12).size());
        EXPECT_EQ(countType(got, 1), f.ref(21).size());
        f.checkAgainstRenditions(got, [](int type, int64_t) { return type == 0 ? 12 : 21; });
        // Interleaved by time: no type runs ahead of the other by a segment.
        int64_t last[2] = {0, 0};
        for (const auto& d : got) {
            last[d.type] = PlayFixture::ms(d);
            EXPECT_LT(std::llabs(last[0] - last[1]), 2000) << "range mode " << rangeMode;
        }
        // Equal times read video first.
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[0].type, 0);
        f.close();
    }
}

TEST(QashPlay, ProbeSwitchesUpDownAndAudioAtSegmentBoundaries) {
    PlayFixture f;
    ASSERT_TRUE(haveLadder(f));
    Json::Value up(Json::objectValue);
    up["bitrate"] = 1500000;
    Json::Value down(Json::objectValue);
    down["bitrate"] = 300000;
    down["state"] = 1;
    Json::Value malformed(Json::objectValue);
    malformed["bitrate"] = "800000"; // not an int: no change
    malformed["state"] = "x";
    f.script.answers = {up, down, malformed};
    ASSERT_EQ(f.open(f.manifest(f.ladder), {{"cur_video_bitrate", "300000"}, {"cur_audio_bitrate", "64000"}}), 0);
    bool audioAsked = false;
    std::vector<Delivered> got;
    EXPECT_EQ(f.readAll(got,
                        [&](const Delivered& d) {
                            if (!audioAsked && d.type == 0 && PlayFixture::ms(d) >= 2500) {
                                audioAsked = true;
                                av_opt_set_int(f.s->priv_data, "cur_audio_bitrate", 128000, 0);
                            }
                        }),
              AVERROR_EOF);
    // The probes: one per video boundary, with the current bitrate.
    ASSERT_EQ(f.script.asked.size(), 3u);
    EXPECT_EQ(f.script.asked[0]["probe_type"].asInt(), 1);
    EXPECT_EQ(f.script.asked[0]["bitrate"].asInt(), 300000);
    EXPECT_EQ(f.script.asked[0]["is_range_boundary"].asInt(), -1);
    EXPECT_EQ(f.script.asked[1]["bitrate"].asInt(), 1500000);
    EXPECT_EQ(f.script.asked[2]["bitrate"].asInt(), 300000);
    EXPECT_EQ(f.script.predicted, (std::vector<int>{1500000, 300000}));
    int64_t dummy = 0;
    EXPECT_GE(av_opt_get_int(f.s->priv_data, "abr_state", 0, &dummy), 0);
    EXPECT_EQ(dummy, 0) << "a non-integer state is the default";
    // Where the audio switched: the first a128 packet.
    int64_t audioSwitch = -1;
    for (const auto& d : got) {
        if (d.type == 1 && d.infoId == 22) {
            audioSwitch = PlayFixture::ms(d);
            break;
        }
    }
    ASSERT_GT(audioSwitch, 2500);
    f.checkAgainstRenditions(got, [&](int type, int64_t t) {
        if (type == 1) return t < audioSwitch ? 21 : 22;
        return t < 2000 ? 11 : t < 4000 ? 13 : 11;
    });
    // Nothing lost at the switches: every video time and every audio time of
    // the renditions comes once.
    EXPECT_EQ(countType(got, 0), f.ref(11).size());
    EXPECT_EQ(countType(got, 1), f.ref(21).size());
    // New codec data on the first key packet after each switch, nowhere else.
    bool seen[2] = {false, false};
    for (const auto& d : got) {
        const int64_t t = PlayFixture::dtsMs(d);
        bool firstAfterSwitch = d.type == 1 && t == audioSwitch;
        for (int k = 0; k < 2; ++k) {
            if (d.type == 0 && !seen[k] && t >= 2000 * (k + 1)) {
                seen[k] = true;
                firstAfterSwitch = true;
            }
        }
        EXPECT_EQ(d.newExtradata, firstAfterSwitch) << "type " << d.type << " at " << t;
        if (firstAfterSwitch) {
            EXPECT_TRUE(d.key);
        }
        EXPECT_EQ(d.loudness, d.type == 1 && t == audioSwitch) << "type " << d.type << " at " << t;
    }
    // Switch facts of the representations.
    EXPECT_GE(ffm::qash_read_info(f.s, 0, -1, 1500000, 5), 0) << "switch cost";
    EXPECT_EQ(ffm::qash_read_info(f.s, 0, -1, 1500000, 7), 1) << "cold switch";
    EXPECT_EQ(ffm::qash_read_info(f.s, 0, -1, 0, 2), 300000);
    EXPECT_EQ(ffm::qash_read_info(f.s, 1, -1, 0, 2), 128000);
}

TEST(QashPlay, OpenReportsTheSegmentIndexAndTheContextServiceSwitches) {
    PlayFixture f;
    ASSERT_TRUE(haveLadder(f));
    const com::xq::zvm::AVPlayerLink* previous = com::xq::zvm::AVPlayerLink::get();
    static RecordingLink link;
    link.events.clear();
    // At segment 2 the player's context moves video 11 to 12.
    Json::Value answer(Json::objectValue);
    answer["infoId"] = 12;
    answer["segmentIndex"] = 2;
    link.contextAnswers[2 * 1000 + 11] = answer;
    com::xq::zvm::AVPlayerLink::install(&link);

    Light<FakeSource> source{new FakeSource()};
    source->int64s[909] = 0x1000; // a holder
    source->ints[1151] = 1;
    AVFormatContext* prepared = avformat_alloc_context();
    Light<QashFmtContext> fmt(new QashFmtContext(prepared, source.get()));
    const int ret = f.open(f.manifest(f.ladder), {{"cur_video_bitrate", "300000"}}, fmt.get(), prepared);
    ASSERT_EQ(ret, 0);
    std::vector<Delivered> got;
    EXPECT_EQ(f.readAll(got), AVERROR_EOF);
    f.close();
    com::xq::zvm::AVPlayerLink::install(previous);

    std::vector<RecordingLink::Event> opened;
    int switched = -1;
    for (const auto& e : link.events) {
        if (e.type == 11) opened.push_back(e);
        if (e.type == 2001) switched = static_cast<int>(e.a);
    }
    ASSERT_GE(opened.size(), 3u) << "video, audio and the switch target";
    const auto& v = opened[0];
    EXPECT_EQ(v.a, 11);
    EXPECT_EQ(v.b, 0);
    ASSERT_EQ(v.itemCount, 4) << "four 2 s segments";
    EXPECT_EQ(v.items[0].index, 0);
    EXPECT_EQ(v.items[0].offset, 0);
    EXPECT_EQ(v.items[0].size, 0);
    const auto& r = *f.byId(11);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(v.items[i].index, i);
        EXPECT_EQ(v.items[i].offset, r.moofOffsets[i]);
        EXPECT_EQ(v.items[i].timestamp, 2000 * i);
        EXPECT_EQ(v.items[i].duration, 2000);
    }
    EXPECT_EQ(v.items[1].size, r.moofOffsets[2] - r.moofOffsets[1]);
    EXPECT_EQ(v.items[3].size, static_cast<int64_t>(r.bytes.size()) - r.moofOffsets[3]);
    EXPECT_EQ(switched, 12);
    f.checkAgainstRenditions(got, [](int type, int64_t t) { return type == 1 ? 21 : t < 4000 ? 11 : 12; });
}

TEST(QashPlay, AutoRangeOffsetIsSplitByBitrate) {
    PlayFixture f;
    ASSERT_TRUE(haveLadder(f));
    auto v = *f.byId(12);
    auto a = *f.byId(21);
    v.bitrate = 600000;
    a.bitrate = 400000;
    ASSERT_EQ(f.open(f.manifest({v, a}), {{"auto_range_offset", "1000"}}), 0);
    QASHContext* c = priv(f.s);
    ASSERT_EQ(c->n_videos, 1);
    ASSERT_EQ(c->n_audios, 1);
    EXPECT_EQ(c->any_auto_range, 1);
    EXPECT_EQ(c->videos[0]->auto_range_offset, 600);
    EXPECT_EQ(c->audios[0]->auto_range_offset, 400);
}

TEST(QashPlay, FaultsAtTheSwitchTargetComeBackAsReadErrors) {
    struct Row {
        Behaviour behaviour;
        const char* name;
        int error; // 0: any error but the end
    };
    const Row rows[] = {{Behaviour::kNotFound, "404", AVERROR_HTTP_NOT_FOUND},
                        {Behaviour::kServerError, "503", AVERROR_HTTP_SERVER_ERROR},
                        {Behaviour::kDrop, "dropped", 0},
                        {Behaviour::kShort, "cut mid-segment", 0}};
    for (const Row& row : rows) {
        PlayFixture f;
        ASSERT_TRUE(haveLadder(f));
        f.server.setStallAfter(3000);
        Json::Value up(Json::objectValue);
        up["bitrate"] = 1500000;
        f.script.answers = {up};
        ASSERT_EQ(f.open(f.manifest(f.ladder), {{"cur_video_bitrate", "300000"}}), 0) << row.name;
        f.server.setPathBehaviour("/qash-v1500.mp4", row.behaviour);
        std::vector<Delivered> got;
        const int ret = f.readAll(got);
        EXPECT_LT(ret, 0) << row.name;
        EXPECT_NE(ret, AVERROR_EOF) << row.name;
        if (row.error != 0) {
            EXPECT_EQ(ret, row.error) << row.name << ": the read's error, not the child's view of it";
        }
        // What was delivered is intact; video before the switch is the old one.
        f.checkAgainstRenditions(got, [](int type, int64_t t) { return type == 1 ? 21 : t < 2000 ? 11 : 13; });
        size_t video = 0;
        for (const auto& d : got) video += d.type == 0 && PlayFixture::dtsMs(d) < 2000 ? 1 : 0;
        EXPECT_EQ(video, 50u) << row.name;
        f.server.setPathBehaviour("/qash-v1500.mp4", Behaviour::kServe);
        if (row.behaviour == Behaviour::kShort) {
            // Cut after the target opened: nothing of the cut sample came out.
            for (const auto& d : got) EXPECT_NE(d.infoId, 13) << "a cut sample was delivered";
            f.close();
            continue;
        }
        // The target never opened and serves again: the next read reopens it.
        std::vector<Delivered> rest;
        EXPECT_EQ(f.readAll(rest), AVERROR_EOF) << row.name;
        size_t after = 0;
        for (const auto& d : rest) after += d.type == 0 && d.infoId == 13 ? 1 : 0;
        EXPECT_GT(after, 0u) << row.name;
        f.close();
    }
}

TEST(QashPlay, StalledSwitchTargetEndsWithTheInterrupt) {
    PlayFixture f;
    ASSERT_TRUE(haveLadder(f));
    f.server.setStallAfter(1000);
    Json::Value up(Json::objectValue);
    up["bitrate"] = 1500000;
    f.script.answers = {up};
    std::atomic<bool> stop{false};
    AVFormatContext* prepared = avformat_alloc_context();
    prepared->interrupt_callback.callback = [](void* o) { return static_cast<std::atomic<bool>*>(o)->load() ? 1 : 0; };
    prepared->interrupt_callback.opaque = &stop;
    ASSERT_EQ(f.open(f.manifest(f.ladder), {{"cur_video_bitrate", "300000"}}, nullptr, prepared), 0);
    f.server.setPathBehaviour("/qash-v1500.mp4", Behaviour::kStall);
    std::vector<Delivered> got;
    const int ret = f.readAll(got, [&](const Delivered& d) {
        if (d.type == 0 && PlayFixture::ms(d) >= 1960) stop = true; // the interrupt fires from here on
    });
    EXPECT_EQ(ret, AVERROR_EXIT);
    f.checkAgainstRenditions(got, [](int type, int64_t) { return type == 0 ? 11 : 21; });
}

TEST(QashPlay, FailedContentCheckFailsTheOpenWithItsCode) {
    PlayFixture f;
    ASSERT_TRUE(haveLadder(f));
    std::string text = f.manifest({*f.byId(21)});
    // Check information for the entry, with checking on.
    text.replace(text.find("{\"url_index\""), 1, "{\"check_hijack\":1,");
    text.replace(text.find("\"file_hash\""), 0, "\"check_info\":\"a:123\",");
    Light<FakeSource> source{new FakeSource()};
    for (const int code : {0, -77}) {
        std::vector<std::string> seen;
        AVFormatContext* prepared = avformat_alloc_context();
        Light<QashFmtContext> fmt(new QashFmtContext(prepared, source.get()));
        fmt->setContentCheck([&seen, code](const char* check, AVFormatContext*) {
            seen.push_back(check ? check : "");
            return code;
        });
        const int ret = f.open(text, {}, fmt.get(), prepared);
        EXPECT_EQ(ret, code);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], "a:123|t:audio");
        f.close();
    }
}

TEST(QashPlay, ProbeAnswers100OnlyForQashManifests) {
    const struct {
        const char* url;
        int score;
    } rows[] = {{"mem://qash{}", 100}, {"mem://qash", 100}, {"mem://hls", 0}, {"http://h/mem://qash", 0}};
    for (const auto& row : rows) {
        AVProbeData pd{};
        pd.filename = row.url;
        EXPECT_EQ(qash_probe(&pd), row.score) << row.url;
    }
}

TEST(QashPlay, UnreadableOrOversizedManifestsFail) {
    ffm::registerMemProtocols();
    for (const size_t size : {size_t(0), size_t(17) * 1024 * 1024}) {
        std::string text = "mem://qash";
        text.append(size, ' ');
        AVFormatContext* s = nullptr;
        const int ret = zvplatform::ffext::zv_avformat_open_input(&s, text.c_str(), ffm::qash_iformat(), nullptr);
        EXPECT_EQ(ret, size == 0 ? AVERROR_STREAM_NOT_FOUND : AVERROR_INVALIDDATA) << size;
        EXPECT_EQ(s, nullptr);
    }
}

} // namespace

// The Range headers of the requests for `name` from the `from`th on ("" for none).
std::vector<std::string> rangesOf(const std::vector<LoopbackHttpServer::Request>& requests, size_t from,
                                  const std::string& name) {
    std::vector<std::string> ranges;
    for (size_t i = from; i < requests.size(); ++i) {
        if (requests[i].path != "/" + name) continue;
        const auto range = requests[i].headers.find("range");
        ranges.push_back(range == requests[i].headers.end() ? "" : range->second);
    }
    return ranges;
}

// A representation opened ahead on the download thread and then switched to:
// the reading thread takes over the opened child, whose streams keep reading
// through the reader it was opened with, now over the representation's
// ranges.
TEST(QashPlayConcurrency, SwitchTakesOverTheChildOpenedAhead) {
    PlayFixture f;
    ASSERT_TRUE(haveLadder(f));
    const com::xq::zvm::AVPlayerLink* previous = com::xq::zvm::AVPlayerLink::get();
    static RecordingLink link;
    {
        std::lock_guard<std::mutex> lock(link.mMutex);
        link.events.clear();
        link.contextAnswers.clear();
        Json::Value answer(Json::objectValue);
        answer["infoId"] = 12;
        answer["segmentIndex"] = 2;
        link.contextAnswers[2 * 1000 + 11] = answer;
    }
    com::xq::zvm::AVPlayerLink::install(&link);
    Light<FakeSource> source{new FakeSource()};
    source->int64s[909] = 0x1000;
    source->ints[1151] = 1;
    AVFormatContext* prepared = avformat_alloc_context();
    Light<QashFmtContext> fmt(new QashFmtContext(prepared, source.get()));
    ASSERT_EQ(f.open(f.manifest(f.ladder), {{"cur_video_bitrate", "300000"}, {"enable_async_download", "1"}}, fmt.get(),
                     prepared),
              0);
    ASSERT_TRUE(fmt->downloadThreadRunning());
    ASSERT_EQ(ffm::qash_async_open_representation(f.s, R"({"infoId":12})"), 0);
    // The ahead open reports itself (event 11 for 12) before it finishes; the
    // switch's take-over waits for the finish.
    bool reported = false;
    for (int i = 0; i < 3000 && !reported; ++i) {
        {
            std::lock_guard<std::mutex> lock(link.mMutex);
            for (const auto& e : link.events) reported = reported || (e.type == 11 && e.a == 12);
        }
        if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(reported);
    const size_t before = f.server.requestCount();
    std::vector<Delivered> got;
    EXPECT_EQ(f.readAll(got), AVERROR_EOF);
    const auto requests = f.server.requests();
    f.close();
    com::xq::zvm::AVPlayerLink::install(previous);
    f.checkAgainstRenditions(got, [](int type, int64_t t) { return type == 1 ? 21 : t < 4000 ? 11 : 12; });
    EXPECT_EQ(countType(got, 0), f.ref(11).size()) << "one packet per frame time";
    // The taken-over child needed no header of its own: the target's ranges
    // after the open start past its index.
    const auto& target = *f.byId(12);
    // Nor a second read of its head for the index: the open kept the bytes it read.
    const std::vector<LoopbackHttpServer::Request> atOpen(requests.begin(), requests.begin() + before);
    int headRequests = 0;
    for (const std::string& range : rangesOf(atOpen, 0, target.name)) headRequests += range.rfind("bytes=0-", 0) == 0;
    EXPECT_EQ(headRequests, 1);
    for (const std::string& range : rangesOf(requests, before, target.name)) {
        ASSERT_FALSE(range.empty());
        EXPECT_NE(range.rfind("bytes=0-", 0), 0u) << range;
    }
}

// The open's timing records reach the metrics only when key 42605 asks for
// them: the steps in order, each at the time it happened, and the bytes each
// child read at its open. The audio child opens on a worker beside the video
// one and its records are made later, with the times they happened at. Every
// answer waits a while, so each first range (its request) takes at least that
// long.
TEST(QashPlay, OpenRecordsItsStepsInTheMetricsWhenAsked) {
    constexpr int kLatencyMs = 100;
    for (const int record : {0, 1}) {
        PlayFixture f;
        ASSERT_TRUE(haveLadder(f));
        f.server.setLatency(std::chrono::milliseconds(kLatencyMs));
        f.source->config->setIntValue(42605, record);
        ASSERT_EQ(f.open(f.manifest(f.ladder), {{"cur_video_bitrate", "300000"}}), 0);
        const std::string text = f.source->metrics->getString(583).c_str();
        f.close();
        if (!record) {
            EXPECT_EQ(text, "");
            continue;
        }
        Json::Value root;
        Json::Reader reader;
        ASSERT_TRUE(reader.parse(text, root)) << text;
        std::vector<std::string> names;
        std::map<std::string, int64_t> at;
        for (const Json::Value& e : root["cost"]) {
            ASSERT_EQ(e.size(), 1u);
            names.push_back(e.getMemberNames()[0]);
            at[names.back()] = e[names.back()].asInt64();
        }
        const std::vector<std::string> steps = {"start",    "init",         "async_io", "init_io",      "v_probe",
                                                "v_open_input", "v_opened", "a_probe",  "a_open_input", "a_opened",
                                                "end"};
        ASSERT_EQ(names, steps);
        // The reading thread's steps, and the worker's between the start and
        // the end of the video's open (which waits for it).
        for (const auto& chain : {std::vector<std::string>{"start", "init", "async_io", "init_io", "v_probe",
                                                           "v_open_input", "v_opened", "a_opened", "end"},
                                  std::vector<std::string>{"start", "a_probe", "a_open_input", "v_opened"}}) {
            for (size_t i = 1; i < chain.size(); ++i) EXPECT_LE(at[chain[i - 1]], at[chain[i]]) << chain[i];
        }
        // Halved: the server waits on another clock. The video's first range
        // opens on the reading thread before "async_io", the audio's on the
        // worker before its probe.
        EXPECT_GE(at["async_io"] - at["init"], kLatencyMs / 2);
        EXPECT_GE(at["a_probe"] - at["start"], kLatencyMs / 2);
        std::map<std::string, int64_t> data;
        for (const Json::Value& e : root["data"]) data[e.getMemberNames()[0]] = e[e.getMemberNames()[0]].asInt64();
        ASSERT_EQ(data.size(), 2u) << text;
        EXPECT_GT(data["v_open_input"], 0);
        EXPECT_GT(data["a_open_input"], 0);
        EXPECT_LE(data["a_open_input"], static_cast<int64_t>(f.byId(21)->bytes.size()));
    }
}

// With a start time, the media range holding it is handed to the download
// thread right after each representation's headers (when asked); reading from
// the beginning afterwards still delivers every packet intact.
TEST(QashPlayConcurrency, EarlyMediaRangeAtTheStartTimeGoesToTheDownloadThread) {
    for (const bool early : {false, true}) {
        PlayFixture f;
        ASSERT_TRUE(haveLadder(f));
        ASSERT_EQ(f.open(f.manifest(f.ladder), {{"cur_video_bitrate", "300000"},
                                                {"enable_async_download", "1"},
                                                {"enable_seek_async_opt", "1"},
                                                {"start_time", "4500"},
                                                {"enable_media_data_range_early", early ? "1" : "0"}}),
                  0);
        QASHContext* c = priv(f.s);
        ASSERT_TRUE(f.ownFmt->downloadThreadRunning());
        for (int type = 0; type < 2; ++type) {
            representation* rep = type == 0 ? c->videos[c->cur_video] : c->audios[c->cur_audio];
            const AVMediaType media = type == 0 ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
            // The fragment holding 4501 ms: the third one of 2 s.
            ASSERT_GE(rep->n_fragment_infos[type], 3);
            const int64_t want = rep->fragment_info[type][2].offset;
            const fragment* slot = f.ownFmt->getDownloadFragment(media);
            const bool held = f.ownFmt->getDownloadState(media) != 0 && slot && slot->start_offset == want &&
                              slot->end_offset == -1;
            EXPECT_EQ(held, early) << "type " << type;
        }
        std::vector<Delivered> got;
        EXPECT_EQ(f.readAll(got), AVERROR_EOF);
        EXPECT_EQ(countType(got, 0), f.ref(11).size());
        EXPECT_EQ(countType(got, 1), f.ref(21).size());
        f.checkAgainstRenditions(got, [](int type, int64_t) { return type == 0 ? 11 : 21; });
    }
}

// A child reading its header looks at the file's last four bytes (mov checking
// what follows its global index: there, the size of the mfra box). The reader
// answers that look from the index it holds in its head copy, with the file's
// own bytes and without a request, in every range mode: none at the file's
// end (without ranges, one request per representation), every packet intact.
TEST(QashPlay, LookAtTheFileEndIsAnsweredFromTheIndex) {
    for (const char* mode : {"0", "1", "3"}) {
        SCOPED_TRACE(std::string("range mode ") + mode);
        PlayFixture f;
        ASSERT_TRUE(haveLadder(f));
        const size_t before = f.server.requestCount();
        ASSERT_EQ(f.open(f.manifest(f.ladder), {{"cur_video_bitrate", "300000"}, {"range_mode", mode}}), 0);
        const auto atOpen = f.server.requests();
        for (const int id : {11, 21}) {
            const auto& r = *f.byId(id);
            if (mode[0] == '0') {
                EXPECT_EQ(rangesOf(atOpen, before, r.name), std::vector<std::string>{"bytes=0-"}) << r.name;
            }
            // The same look once more, from the reader as the child has it.
            QASHContext* c = priv(f.s);
            representation* rep = id == 11 ? c->videos[c->cur_video] : c->audios[c->cur_audio];
            const int64_t at = avio_tell(rep->pb);
            const int64_t tail = static_cast<int64_t>(r.bytes.size()) - 4;
            ASSERT_EQ(avio_seek(rep->pb, tail, SEEK_SET), tail) << r.name;
            uint8_t last[4] = {};
            ASSERT_EQ(avio_read(rep->pb, last, 4), 4) << r.name;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(last), 4), r.bytes.substr(r.bytes.size() - 4)) << r.name;
            ASSERT_EQ(avio_seek(rep->pb, at, SEEK_SET), at) << r.name;
        }
        EXPECT_EQ(f.server.requestCount(), atOpen.size()) << "the look again asked nothing";
        std::vector<Delivered> got;
        EXPECT_EQ(f.readAll(got), AVERROR_EOF);
        EXPECT_EQ(countType(got, 0), f.ref(11).size());
        EXPECT_EQ(countType(got, 1), f.ref(21).size());
        f.checkAgainstRenditions(got, [](int type, int64_t) { return type == 0 ? 11 : 21; });
        for (const auto& q : f.server.requests()) {
            const auto range = q.headers.find("range");
            if (range == q.headers.end()) continue;
            for (const int id : {11, 21}) {
                const auto& r = *f.byId(id);
                EXPECT_NE(range->second.rfind("bytes=" + std::to_string(r.bytes.size() - 4) + "-", 0), 0u)
                    << q.path << " " << range->second;
            }
        }
        if (mode[0] == '0') {
            EXPECT_EQ(f.server.requestCount() - before, 2u) << "no further request while reading on";
        }
    }
}

// Where the index cannot answer the look at the file's last bytes (they are
// no box), it costs one request for them, and the input the header was read
// from goes on afterwards: two requests per representation for the whole
// header (mov, taking that index as incomplete, reads every fragment's header
// meanwhile), and every packet intact.
TEST(QashPlay, LookAtTheFileEndKeepsTheOpenInput) {
    PlayFixture f;
    ASSERT_TRUE(haveLadder(f));
    f.endWithoutTrailer(11);
    f.endWithoutTrailer(21);
    const size_t before = f.server.requestCount();
    ASSERT_EQ(f.open(f.manifest(f.ladder), {{"cur_video_bitrate", "300000"}}), 0);
    const auto requests = f.server.requests();
    for (const int id : {11, 21}) {
        const auto& r = *f.byId(id);
        const std::string tail = "bytes=" + std::to_string(r.bytes.size() - 4) + "-";
        EXPECT_EQ(rangesOf(requests, before, r.name), (std::vector<std::string>{"bytes=0-", tail})) << r.name;
    }
    std::vector<Delivered> got;
    EXPECT_EQ(f.readAll(got), AVERROR_EOF);
    EXPECT_EQ(countType(got, 0), f.ref(11).size());
    EXPECT_EQ(countType(got, 1), f.ref(21).size());
    f.checkAgainstRenditions(got, [](int type, int64_t) { return type == 0 ? 11 : 21; });
}

// The audio representation opens on a worker beside the video one. Whichever
// fails, and wherever (first range, or the child's later look at the file's
// end, a request where the index cannot answer it), the open fails as a
// sequential one does: the error of the earlier step, the events and records
// of the steps before it only, and nothing left open (the sanitizers check).
TEST(QashPlayConcurrency, FailuresOfTheOpensSideBySideFailTheOpenAsInSequence) {
    const std::vector<std::string> before = {"start", "init", "async_io"};
    const std::vector<std::string> ranges = {"start", "init", "async_io", "init_io"};
    const std::vector<std::string> video = {"start",   "init", "async_io", "init_io", "v_probe", "v_open_input",
                                            "v_opened"};
    const std::vector<std::string> audio = {"start",        "init",     "async_io",     "init_io",
                                            "v_probe",      "v_open_input", "v_opened", "a_probe",
                                            "a_open_input", "a_opened"};
    struct Row {
        const char* what;
        int failing;                          // info id of the failing representation
        std::vector<Behaviour> behaviours;    // its requests, in order (then served)
        int error;                            // 0: any negative result
        std::vector<std::string> records[2];  // the steps recorded, without and with the download thread
        std::vector<int> opened;              // info ids reported opened (event 11)
    };
    // With the download thread the video's first range is opened there; a
    // failure of it leaves the range to the child's first read.
    const std::vector<Row> rows = {
        {"audio 404 while the video opens", 21, {Behaviour::kNotFound}, AVERROR_HTTP_NOT_FOUND, {ranges, ranges}, {}},
        {"audio dropped while the video opens", 21,
         {Behaviour::kDrop, Behaviour::kDrop, Behaviour::kDrop, Behaviour::kDrop}, 0, {ranges, ranges}, {}},
        {"audio 404 at the file's end", 21, {Behaviour::kServe, Behaviour::kNotFound}, 0, {audio, audio}, {11}},
        {"video 404 while the audio opens", 11, std::vector<Behaviour>(8, Behaviour::kNotFound), AVERROR_HTTP_NOT_FOUND,
         {before, video}, {}},
        {"video 404 at the file's end", 11, {Behaviour::kServe, Behaviour::kNotFound}, 0, {video, video}, {}},
        {"video dropped at the file's end", 11,
         {Behaviour::kServe, Behaviour::kDrop, Behaviour::kDrop, Behaviour::kDrop, Behaviour::kDrop}, 0,
         {video, video}, {}},
    };
    const com::xq::zvm::AVPlayerLink* previous = com::xq::zvm::AVPlayerLink::get();
    static RecordingLink link;
    com::xq::zvm::AVPlayerLink::install(&link);
    for (const char* thread : {"0", "1"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (thread[0] == '1' ? ", with the download thread" : ""));
            PlayFixture f;
            ASSERT_TRUE(haveLadder(f));
            {
                std::lock_guard<std::mutex> lock(link.mMutex);
                link.events.clear();
            }
            f.source->int64s[909] = 0x1000; // a holder
            f.source->config->setIntValue(42605, 1);
            if (row.behaviours.size() > 1 && row.behaviours[0] == Behaviour::kServe) {
                f.endWithoutTrailer(row.failing); // the look at the end is a request
            }
            f.server.queuePathBehaviours("/" + f.byId(row.failing)->name, row.behaviours);
            const int ret = f.open(f.manifest(f.ladder), {{"cur_video_bitrate", "300000"},
                                                         {"enable_async_download", thread}});
            if (row.error) {
                EXPECT_EQ(ret, row.error);
            } else {
                EXPECT_LT(ret, 0);
            }
            const std::string text = f.source->metrics->getString(583).c_str();
            f.close();
            Json::Value root;
            Json::Reader reader;
            ASSERT_TRUE(reader.parse(text, root)) << text;
            std::vector<std::string> names;
            for (const Json::Value& e : root["cost"]) names.push_back(e.getMemberNames()[0]);
            EXPECT_EQ(names, row.records[thread[0] == '1' ? 1 : 0]);
            std::vector<int> opened;
            {
                std::lock_guard<std::mutex> lock(link.mMutex);
                for (const auto& e : link.events) {
                    if (e.type != 11) continue;
                    opened.push_back(static_cast<int>(e.a));
                    EXPECT_EQ(e.b, 0) << "an open that failed reports nothing";
                }
            }
            EXPECT_EQ(opened, row.opened);
        }
    }
    com::xq::zvm::AVPlayerLink::install(previous);
}

namespace {

// A player's wrapper that keeps the log lines reported to it, with the name
// of the thread that logged each.
class LogWrapper : public com::xq::zvm::AVOsWrapper {
public:
    int getIntValue(int, int defaultValue) const override { return defaultValue; }
    void tls_register() const override {}
    int getStrong(int, com::xq::zvm::Strong<com::xq::zvm::BaseRef>& out) const override {
        out.drop();
        return -1;
    }

    struct Line {
        std::string thread;
        std::string text;
    };
    static std::vector<Line> lines() {
        std::lock_guard<std::mutex> lock(mutex());
        return all();
    }
    static void report(com::xq::yqbkit::RefPtr<AVOsWrapper>&, int, int, const char* text) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        std::lock_guard<std::mutex> lock(mutex());
        all().push_back({name, text ? text : ""});
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<Line>& all() {
        static std::vector<Line> l;
        return l;
    }
};

} // namespace

// The worker that opens the audio child logs as the reading thread does: a
// failure of that open reaches the player's wrapper through the reading
// thread's FFmpeg sink, and the worker keeps no reference to the wrapper
// once the open is over.
TEST(QashPlayConcurrency, TheAudioOpenBesideLogsToThePlayersWrapper) {
    using com::xq::zvm::AVBaseThread;
    PlayFixture f;
    ASSERT_TRUE(haveLadder(f));
    const auto wrapper = com::xq::yqbkit::RefPtr<LogWrapper>::makeNew();
    wrapper->setLogCallback(&LogWrapper::report);
    const com::xq::yqbkit::RefPtr<com::xq::zvm::AVOsWrapper> player(wrapper);
    AVBaseThread::setTlsOsWrapper(player);
    const zvplatform::ffext::TlsLogCallback sink = zvplatform::ffext::av_log_get_tls_callback();
    const int level = zvplatform::ffext::av_log_get_tls_level();
    ffm::ff_tls_register();
    const int held = wrapper->refCount();
    // The audio child fails when it looks at the file's end.
    f.endWithoutTrailer(21);
    f.server.queuePathBehaviours("/" + f.byId(21)->name, {Behaviour::kServe, Behaviour::kNotFound});
    EXPECT_LT(f.open(f.manifest(f.ladder), {{"cur_video_bitrate", "300000"}}), 0);
    EXPECT_EQ(wrapper->refCount(), held) << "the worker keeps the wrapper";
    f.close();
    zvplatform::ffext::av_log_set_tls_callback(sink);
    zvplatform::ffext::av_log_set_tls_level(level);
    AVBaseThread::setTlsOsWrapper(com::xq::yqbkit::RefPtr<com::xq::zvm::AVOsWrapper>());
    bool fromWorker = false;
    std::string seen;
    for (const auto& l : LogWrapper::lines()) {
        fromWorker = fromWorker || l.thread == "QashAside";
        seen += l.thread + ": " + l.text;
    }
    EXPECT_TRUE(fromWorker) << seen;
}

// An aside open given nothing to open fails at once: its result is EINVAL,
// and waiting for it (its destructor too) returns.
TEST(QashPlay, AsideOpenOfNothingFailsWithoutWaiting) {
    PlayFixture f;
    ASSERT_TRUE(haveLadder(f));
    ASSERT_EQ(f.open(f.manifest(f.ladder), {{"cur_video_bitrate", "300000"}}), 0);
    for (AVFormatContext* s : {static_cast<AVFormatContext*>(nullptr), f.s}) {
        com::xq::zvm::player::QashAsideOpen open(s, nullptr, false);
        EXPECT_EQ(open.finish(), AVERROR(EINVAL));
    }
    f.close();
}
