// The qash demuxer opened and read through FFmpeg: the ladder over the
// loopback server, switches forced by a scripted adaptation table, the
// player-side context, and faults at a switch target.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "core/zvm/AVPlayerLink.h"
#include "platform/ffext/FFAvio.h"
#include "player/formats/MemProtocols.h"
#include "player/formats/QashApi.h"
#include "player/formats/qash/QashFmtContext.h"
#include "tests/formats/QashTestUtil.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/qash_ladder/QashLadder.h"

using namespace zvtest::qashtest;
using zvtest::LoopbackHttpServer;
using Behaviour = zvtest::LoopbackHttpServer::Behaviour;
namespace ffm = com::xq::zvm::ffmpeg;

namespace {

// Every packet of a file as stock mov reads it: data by pts.
std::map<int64_t, std::string> referencePackets(const std::string& bytes) {
    std::map<int64_t, std::string> out;
    AVIOContext* io = nullptr;
    std::string copy = bytes;
    struct Cursor {
        const std::string* data;
        size_t pos;
    } cursor{&copy, 0};
    auto* buffer = static_cast<unsigned char*>(av_malloc(32768));
    io = avio_alloc_context(
        buffer, 32768, 0, &cursor,
        [](void* o, uint8_t* buf, int size) -> int {
            auto* c = static_cast<Cursor*>(o);
            if (c->pos >= c->data->size()) return AVERROR_EOF;
            const size_t n = std::min(static_cast<size_t>(size), c->data->size() - c->pos);
            memcpy(buf, c->data->data() + c->pos, n);
            c->pos += n;
            return static_cast<int>(n);
        },
        nullptr,
        [](void* o, int64_t offset, int whence) -> int64_t {
            auto* c = static_cast<Cursor*>(o);
            if (whence == AVSEEK_SIZE) return static_cast<int64_t>(c->data->size());
            if ((whence & ~AVSEEK_FORCE) != SEEK_SET) return -1;
            c->pos = static_cast<size_t>(offset);
            return offset;
        });
    AVFormatContext* s = avformat_alloc_context();
    s->pb = io;
    if (avformat_open_input(&s, "", av_find_input_format("mov"), nullptr) == 0) {
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(s, pkt) >= 0) {
            out[pkt->pts] = std::string(reinterpret_cast<const char*>(pkt->data), static_cast<size_t>(pkt->size));
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        avformat_close_input(&s);
    }
    av_freep(&io->buffer);
    avio_context_free(&io);
    return out;
}

// The adaptation table's answers, in call order, and what it was asked.
struct AbrScript {
    std::vector<Json::Value> answers;
    std::vector<Json::Value> asked;
    std::vector<int> predicted;
    std::mutex mutex;
};

void scriptedProbe(uint64_t handle, const Json::Value& in, Json::Value& out) {
    auto* script = reinterpret_cast<AbrScript*>(static_cast<uintptr_t>(handle));
    std::lock_guard<std::mutex> lock(script->mutex);
    const size_t i = script->asked.size();
    script->asked.push_back(in);
    if (i < script->answers.size()) out = script->answers[i];
}

void scriptedPredicted(uint64_t handle, int bitrate) {
    auto* script = reinterpret_cast<AbrScript*>(static_cast<uintptr_t>(handle));
    std::lock_guard<std::mutex> lock(script->mutex);
    script->predicted.push_back(bitrate);
}

const QashAbrTable kScriptedTable = {nullptr, nullptr, scriptedPredicted, scriptedProbe};

// Events and context answers of a player holder, through the player link.
class RecordingLink : public com::xq::zvm::AVPlayerLink {
public:
    struct Event {
        int type = 0;
        int64_t a = 0, b = 0;
        int itemCount = -1;
        std::vector<AVSidxItem> items;
    };
    const void* abrTable() const override { return nullptr; }
    const void* liveAbrDummyTable() const override { return nullptr; }
    void holderSendEvent(long, int type, int64_t a, int64_t b, void*, const char* text) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        Event e;
        e.type = type;
        e.a = a;
        e.b = b;
        if (type == 11 && text) {
            const auto* info = reinterpret_cast<const AVSidxInfo*>(text);
            e.itemCount = info->item_count;
            e.items.assign(info->items, info->items + info->item_count);
        }
        events.push_back(e);
    }
    void holderSetVideoFrameRate(long, float) const override {}
    void holderUpdatePlaybackState(long, int) const override {}
    void holderSetBitrate(long, int, int) const override {}
    void holderSetFormat(long, const char*) const override {}
    void* holderGetContextValue(long, int key, void* p) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (key != 8001 || !p) return nullptr;
        const auto* q = static_cast<const Json::Value*>(p);
        const auto it = contextAnswers.find(q->get("segmentIndex", -1).asInt() * 1000 + q->get("infoId", -1).asInt());
        return it == contextAnswers.end() ? nullptr : new Json::Value(it->second);
    }
    mutable std::mutex mMutex;
    mutable std::vector<Event> events;
    // Answer by segment index × 1000 + asking info id.
    std::map<int, Json::Value> contextAnswers;
};

struct Delivered {
    int type;       // 0 video, 1 audio
    int infoId;
    int64_t pts, dts;
    AVRational tb;
    std::string data;
    bool key;
    bool newExtradata;
    bool loudness;
};

struct PlayFixture {
    LoopbackHttpServer server;
    std::vector<zvtest::qash::Rendition> ladder = zvtest::qash::ladder();
    std::map<int, std::map<int64_t, std::string>> reference; // by info id
    AVFormatContext* s = nullptr;
    AbrScript script;
    Light<FakeSource> source{new FakeSource()};
    Light<QashFmtContext> ownFmt;

    PlayFixture() {
        ffm::registerMemProtocols();
        for (const auto& r : ladder) server.setBody("/" + r.name, r.bytes);
    }
    ~PlayFixture() { close(); }

    const zvtest::qash::Rendition* byId(int id) const {
        for (const auto& r : ladder) {
            if (r.infoId == id) return &r;
        }
        return nullptr;
    }
    const std::map<int64_t, std::string>& ref(int id) {
        auto it = reference.find(id);
        if (it == reference.end()) it = reference.emplace(id, referencePackets(byId(id)->bytes)).first;
        return it->second;
    }
    std::string manifest(const std::vector<zvtest::qash::Rendition>& reps) {
        return "mem://qash" + zvtest::qash::manifestFormat1(reps, [this](const zvtest::qash::Rendition& r) {
                   return server.url("/" + r.name);
               });
    }
    // Opens through FFmpeg; `opaque` becomes the context's qash context
    // object when given.
    int open(const std::string& url, std::map<std::string, std::string> options, FmtContext* fmt = nullptr,
             AVFormatContext* prepared = nullptr) {
        options.emplace("abr", std::to_string(reinterpret_cast<uintptr_t>(&kScriptedTable)));
        options.emplace("aptr", std::to_string(reinterpret_cast<uintptr_t>(&script)));
        AVDictionary* opts = nullptr;
        for (const auto& kv : options) av_dict_set(&opts, kv.first.c_str(), kv.second.c_str(), 0);
        s = prepared;
        if (!fmt) {
            // As the demuxing stage opens it: with a qash context object.
            if (!s) s = avformat_alloc_context();
            ownFmt = Light<QashFmtContext>(new QashFmtContext(s, source.get()));
            fmt = ownFmt.get();
        }
        fmt->setOpenOptions(opts);
        const int ret = zvplatform::ffext::zv_avformat_open_input(&s, url.c_str(), ffm::qash_iformat(), &opts);
        av_dict_free(&opts);
        return ret;
    }
    void close() {
        if (s) avformat_close_input(&s);
        ownFmt = Light<QashFmtContext>();
    }
    // Reads to the end (or the first error, returned); calls `each` after
    // every packet.
    int readAll(std::vector<Delivered>& out, const std::function<void(const Delivered&)>& each = nullptr) {
        AVPacket* pkt = av_packet_alloc();
        int ret;
        while ((ret = av_read_frame(s, pkt)) >= 0) {
            out.push_back(describe(pkt));
            av_packet_unref(pkt);
            if (each) each(out.back());
        }
        av_packet_free(&pkt);
        return ret;
    }
    Delivered describe(const AVPacket* pkt) const {
        const AVStream* st = s->streams[pkt->stream_index];
        Delivered d{};
        d.type = st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? 1 : 0;
        const AVDictionaryEntry* id = av_dict_get(st->metadata, "info_id", nullptr, 0);
        d.infoId = id ? atoi(id->value) : -1;
        d.pts = pkt->pts;
        d.dts = pkt->dts;
        d.tb = st->time_base;
        d.data.assign(reinterpret_cast<const char*>(pkt->data), static_cast<size_t>(pkt->size));
        d.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        d.newExtradata = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, nullptr) != nullptr;
        size_t size = 0;
        const uint8_t* meta = av_packet_get_side_data(pkt, AV_PKT_DATA_STRINGS_METADATA, &size);
        if (meta) {
            AVDictionary* dict = nullptr;
            av_packet_unpack_dictionary(meta, size, &dict);
            d.loudness = av_dict_get(dict, ffm::kQashLoudnessKey, nullptr, 0) != nullptr;
            av_dict_free(&dict);
        }
        return d;
    }
    static int64_t ms(const Delivered& d) { return av_rescale_q(d.pts, d.tb, AVRational{1, 1000}); }
    static int64_t dtsMs(const Delivered& d) { return av_rescale_q(d.dts, d.tb, AVRational{1, 1000}); }

    // Every packet equals the packet of the same time in the rendition
    // `expected(type, dts ms)` names (segments start at a dts); dts rise per type and nothing repeats.
    void checkAgainstRenditions(const std::vector<Delivered>& got, const std::function<int(int, int64_t)>& expected) {
        int64_t lastDts[2] = {INT64_MIN, INT64_MIN};
        int64_t lastPts[2] = {INT64_MIN, INT64_MIN};
        for (size_t i = 0; i < got.size(); ++i) {
            const Delivered& d = got[i];
            const int want = expected(d.type, dtsMs(d));
            ASSERT_EQ(d.infoId, want) << "packet " << i << " type " << d.type << " at " << ms(d) << " ms";
            const auto& r = ref(d.infoId);
            const auto it = r.find(d.pts);
            ASSERT_NE(it, r.end()) << "packet " << i << " pts " << d.pts;
            EXPECT_TRUE(it->second == d.data) << "packet " << i << " type " << d.type << " pts " << d.pts;
            const int64_t dtsMs = av_rescale_q(d.dts, d.tb, AVRational{1, 1000});
            EXPECT_GE(dtsMs, lastDts[d.type]) << "packet " << i;
            lastDts[d.type] = dtsMs;
            if (d.type == 1) {
                EXPECT_GT(ms(d), lastPts[1]) << "audio packet " << i << " repeats a time";
                lastPts[1] = ms(d);
            }
        }
    }
};

size_t countType(const std::vector<Delivered>& got, int type) {
    size_t n = 0;
    for (const auto& d : got) n += d.type == type ? 1 : 0;
    return n;
}

bool haveLadder(const PlayFixture& f) { return f.ladder.size() == 5 && f.server.listening(); }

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
