#pragma once

// The qash demuxer opened through FFmpeg on the test ladder over the
// loopback server, with a scripted adaptation table and a recording player
// link; the packets read, compared with stock mov's.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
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

namespace zvtest {
namespace qashplay {

using namespace zvtest::qashtest;
using zvtest::LoopbackHttpServer;
using Behaviour = zvtest::LoopbackHttpServer::Behaviour;
namespace ffm = com::xq::zvm::ffmpeg;

// Every packet of a file as stock mov reads it: data by pts.
// A packet as stock mov delivers it (header parser and filled-in fields
// included).
struct RefPacket {
    std::string data;
    int64_t dts = 0;
    int64_t duration = 0;
    bool key = false;
    // Compares the data alone. Times, duration and key flag are checked one by one in
    // checkAgainstRenditions, so that a failure names the field.
    bool operator==(const std::string& other) const { return data == other; }
};

// Reads the bytes through a memory-backed AVIO and keys the packets by pts alone, so the input
// should hold a single stream: with two, packets of equal pts would replace each other. A file
// that mov cannot open gives an empty map.
inline std::map<int64_t, RefPacket> referencePackets(const std::string& bytes) {
    std::map<int64_t, RefPacket> out;
    AVIOContext* io = nullptr;
    std::string copy = bytes;
    // State shared by the read and seek callbacks. It points into the local copy, and both have to
    // outlive the AVIO context.
    struct Cursor {
        const std::string* data;
        size_t pos;
    } cursor{&copy, 0};
    // Allocated with av_malloc because FFmpeg may free or replace the buffer of an AVIO context.
    auto* buffer = static_cast<unsigned char*>(av_malloc(32768));
    io = avio_alloc_context(
        buffer, 32768, 0, &cursor,
        [](void* o, uint8_t* buf, int size) -> int {
            auto* c = static_cast<Cursor*>(o);
            // The end has to be reported as AVERROR_EOF; FFmpeg does not take a return of 0 as the
            // end of the data.
            if (c->pos >= c->data->size()) return AVERROR_EOF;
            const size_t n = std::min(static_cast<size_t>(size), c->data->size() - c->pos);
            memcpy(buf, c->data->data() + c->pos, n);
            c->pos += n;
            return static_cast<int>(n);
        },
        nullptr,
        [](void* o, int64_t offset, int whence) -> int64_t {
            auto* c = static_cast<Cursor*>(o);
            // AVSEEK_SIZE asks for the total size and must not move the position. Otherwise only
            // absolute seeks are served, with the force flag masked out. A position past the end
            // is accepted, and the next read then reports the end.
            if (whence == AVSEEK_SIZE) return static_cast<int64_t>(c->data->size());
            if ((whence & ~AVSEEK_FORCE) != SEEK_SET) return -1;
            c->pos = static_cast<size_t>(offset);
            return offset;
        });
    AVFormatContext* s = avformat_alloc_context();
    s->pb = io;
    // On failure avformat_open_input frees the context itself, so only the success path closes it.
    // Because pb was supplied from outside, closing leaves the AVIO context alone, and it is freed
    // below in both cases.
    if (avformat_open_input(&s, "", av_find_input_format("mov"), nullptr) == 0) {
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(s, pkt) >= 0) {
            RefPacket& r = out[pkt->pts];
            r.data.assign(reinterpret_cast<const char*>(pkt->data), static_cast<size_t>(pkt->size));
            r.dts = pkt->dts;
            r.duration = pkt->duration;
            r.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        avformat_close_input(&s);
    }
    // Frees io->buffer and not the local pointer, since probing may have swapped the buffer for
    // another one.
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

// The handle is the address of the AbrScript that open() passed as "aptr". The number of earlier
// questions selects the answer: with two answers scripted, the third call is still recorded but
// leaves out untouched.
inline void scriptedProbe(uint64_t handle, const Json::Value& in, Json::Value& out) {
    auto* script = reinterpret_cast<AbrScript*>(static_cast<uintptr_t>(handle));
    std::lock_guard<std::mutex> lock(script->mutex);
    const size_t i = script->asked.size();
    script->asked.push_back(in);
    if (i < script->answers.size()) out = script->answers[i];
}

inline void scriptedPredicted(uint64_t handle, int bitrate) {
    auto* script = reinterpret_cast<AbrScript*>(static_cast<uintptr_t>(handle));
    std::lock_guard<std::mutex> lock(script->mutex);
    script->predicted.push_back(bitrate);
}

// The demuxer receives only the address of this table, as a number, so the table has to outlive
// each open context; static storage sees to that.
inline const QashAbrTable kScriptedTable = {nullptr, nullptr, scriptedPredicted, scriptedProbe};

// Events and context answers of a player holder, through the player link.
class RecordingLink : public com::xq::zvm::AVPlayerLink {
public:
    struct Event {
        int type = 0;
        int64_t a = 0, b = 0;
        // -1 means that the event carried no segment index, which keeps it apart from an index
        // with 0 items.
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
        // For event 11 the text argument is really a pointer to an AVSidxInfo. Its items are
        // copied, so the record does not depend on how long the sender keeps them.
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
        asked.push_back(*q);
        // Segment index and info id are folded into one key: segment 2 asked from info id 11 looks
        // up 2011. Info ids have to stay below 1000, or two pairs could share a key. A question
        // without these fields uses -1 for each.
        const auto it = contextAnswers.find(q->get("segmentIndex", -1).asInt() * 1000 + q->get("infoId", -1).asInt());
        // Hands out a new copy each time and keeps no pointer to it, so the receiver has to delete
        // it. Null means that the script has no answer for this question.
        return it == contextAnswers.end() ? nullptr : new Json::Value(it->second);
    }
    // Mutable, like the two lists below, because the link's methods are const and yet have to
    // record. Tests that read events while other threads run take this lock too.
    mutable std::mutex mMutex;
    mutable std::vector<Event> events;
    mutable std::vector<Json::Value> asked;
    // Answer by segment index × 1000 + asking info id.
    std::map<int, Json::Value> contextAnswers;
};

// An owned copy of what a packet carried, usable after the packet is unreferenced and the context
// closed. Times are in units of tb; infoId is -1 when the stream names none.
struct Delivered {
    int type;       // 0 video, 1 audio
    int infoId;
    int64_t pts, dts, duration;
    AVRational tb;
    std::string data;
    bool key;
    bool newExtradata;
    bool loudness;
};

struct PlayFixture {
    LoopbackHttpServer server;
    std::vector<zvtest::qash::Rendition> ladder = zvtest::qash::ladder();
    std::map<int, std::map<int64_t, RefPacket>> reference; // by info id
    AVFormatContext* s = nullptr;
    // The open demuxer holds this object's address, so the fixture must not be moved or copied
    // while a context is open.
    AbrScript script;
    Light<FakeSource> source{new FakeSource()};
    Light<QashFmtContext> ownFmt;

    PlayFixture() {
        ffm::registerMemProtocols();
        for (const auto& r : ladder) server.setBody("/" + r.name, r.bytes);
    }
    // Closing in the destructor body ends the demuxer before the members it uses, such as the
    // server and the script, are destroyed.
    ~PlayFixture() { close(); }

    // Serves rendition `id` (and names it in later manifests) with four zero
    // bytes in place of its trailing mfra box: what follows the indexed
    // fragments is no box, so the reader cannot answer the child's look at
    // the file's last bytes from the index, and requests them.
    void endWithoutTrailer(int id) {
        for (auto& r : ladder) {
            if (r.infoId != id) continue;
            size_t at = 0; // the top-level mfra box
            // Walks the top-level boxes, each starting with a 32-bit big-endian size and then a
            // four-character type, until the type is mfra.
            while (at + 8 <= r.bytes.size() && r.bytes.compare(at + 4, 4, "mfra") != 0) {
                const uint32_t size = AV_RB32(reinterpret_cast<const uint8_t*>(r.bytes.data() + at));
                // A size below 8 cannot cover the box's own header, and a size of 0 would keep the
                // loop at the same place.
                ASSERT_GE(size, 8u);
                at += size;
            }
            ASSERT_LT(at + 8, r.bytes.size()) << r.name << " ends without an mfra box";
            // The file now ends where the mfra box began, plus four zero bytes, which are too few
            // for a box header.
            r.bytes.resize(at);
            r.bytes.append(4, '\0');
            server.setBody("/" + r.name, r.bytes);
            // A cached reference would describe the old bytes, so it is dropped and ref() parses
            // the rendition again.
            reference.erase(id);
            return;
        }
        FAIL() << "no rendition " << id;
    }

    const zvtest::qash::Rendition* byId(int id) const {
        for (const auto& r : ladder) {
            if (r.infoId == id) return &r;
        }
        return nullptr;
    }
    const std::map<int64_t, RefPacket>& ref(int id) {
        auto it = reference.find(id);
        // Parsed on first use and kept. byId() returns null for an unknown id, so ask only for ids
        // the ladder holds.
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
        // emplace keeps an entry that is already there, so a test can pass its own "abr" or "aptr"
        // and override the script.
        options.emplace("abr", std::to_string(reinterpret_cast<uintptr_t>(&kScriptedTable)));
        options.emplace("aptr", std::to_string(reinterpret_cast<uintptr_t>(&script)));
        AVDictionary* opts = nullptr;
        for (const auto& kv : options) av_dict_set(&opts, kv.first.c_str(), kv.second.c_str(), 0);
        s = prepared;
        if (!fmt) {
            // As the demuxing stage opens it: with a qash context object.
            if (!s) s = avformat_alloc_context();
            // The object is built on the format context, so that one must exist first. A caller
            // that passes its own fmt passes as prepared the context it was built on.
            ownFmt = Light<QashFmtContext>(new QashFmtContext(s, source.get()));
            fmt = ownFmt.get();
        }
        // Done before the open call, which receives &opts and may change the dictionary.
        fmt->setOpenOptions(opts);
        const int ret = zvplatform::ffext::zv_avformat_open_input(&s, url.c_str(), ffm::qash_iformat(), &opts);
        av_dict_free(&opts);
        return ret;
    }
    void close() {
        // avformat_close_input resets s to null, so the destructor's call after an explicit
        // close() skips it. The context object is released only afterwards, as it was built on s.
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
            // Runs between two reads with a copy that no longer needs the packet, so a callback
            // can change an option or raise an interrupt that takes effect from the next read on.
            if (each) each(out.back());
        }
        av_packet_free(&pkt);
        return ret;
    }
    Delivered describe(const AVPacket* pkt) const {
        const AVStream* st = s->streams[pkt->stream_index];
        Delivered d{};
        d.type = st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? 1 : 0;
        // Looked up for each packet, because after a switch packets of the same type come from
        // another rendition.
        const AVDictionaryEntry* id = av_dict_get(st->metadata, "info_id", nullptr, 0);
        d.infoId = id ? atoi(id->value) : -1;
        d.pts = pkt->pts;
        d.dts = pkt->dts;
        d.duration = pkt->duration;
        d.tb = st->time_base;
        d.data.assign(reinterpret_cast<const char*>(pkt->data), static_cast<size_t>(pkt->size));
        d.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        d.newExtradata = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, nullptr) != nullptr;
        size_t size = 0;
        const uint8_t* meta = av_packet_get_side_data(pkt, AV_PKT_DATA_STRINGS_METADATA, &size);
        if (meta) {
            AVDictionary* dict = nullptr;
            av_packet_unpack_dictionary(meta, size, &dict);
            // Records just whether the loudness key is present, not its value. The unpacked
            // dictionary is temporary and freed right after.
            d.loudness = av_dict_get(dict, ffm::kQashLoudnessKey, nullptr, 0) != nullptr;
            av_dict_free(&dict);
        }
        return d;
    }
    static int64_t ms(const Delivered& d) { return av_rescale_q(d.pts, d.tb, AVRational{1, 1000}); }
    static int64_t dtsMs(const Delivered& d) { return av_rescale_q(d.dts, d.tb, AVRational{1, 1000}); }

    // Every packet equals the packet of the same time in the rendition
    // `expected(type, dts ms)` names (segments start at a dts), as stock mov
    // delivers it: data, decoding time, duration (the sample duration where
    // mov gives none) and key flag; dts rise per type and nothing repeats.
    void checkAgainstRenditions(const std::vector<Delivered>& got, const std::function<int(int, int64_t)>& expected) {
        int64_t lastDts[2] = {INT64_MIN, INT64_MIN};
        int64_t lastPts[2] = {INT64_MIN, INT64_MIN};
        for (size_t i = 0; i < got.size(); ++i) {
            const Delivered& d = got[i];
            // The rendition is chosen by decoding time. With a switch at 2000 ms, a packet with
            // dts 1960 still has to come from the old one, even if its pts lies later.
            const int want = expected(d.type, dtsMs(d));
            ASSERT_EQ(d.infoId, want) << "packet " << i << " type " << d.type << " at " << ms(d) << " ms";
            const auto& r = ref(d.infoId);
            const auto it = r.find(d.pts);
            ASSERT_NE(it, r.end()) << "packet " << i << " pts " << d.pts;
            // The data is compared inside EXPECT_TRUE so that a mismatch prints the packet's
            // position and not its raw bytes.
            EXPECT_TRUE(it->second == d.data) << "packet " << i << " type " << d.type << " pts " << d.pts;
            EXPECT_EQ(d.dts, it->second.dts) << "packet " << i << " type " << d.type << " pts " << d.pts;
            if (it->second.duration > 0) {
                EXPECT_EQ(d.duration, it->second.duration) << "packet " << i << " type " << d.type << " pts " << d.pts;
            } else {
                EXPECT_GT(d.duration, 0) << "packet " << i << " type " << d.type << ": the sample duration";
            }
            EXPECT_EQ(d.key, it->second.key) << "packet " << i << " type " << d.type << " pts " << d.pts;
            const int64_t dtsMs = av_rescale_q(d.dts, d.tb, AVRational{1, 1000});
            // Compared in milliseconds because renditions may differ in time base. Equal values
            // are allowed, since rounding can bring two close times together.
            EXPECT_GE(dtsMs, lastDts[d.type]) << "packet " << i;
            lastDts[d.type] = dtsMs;
            // Only audio must rise strictly in pts: video frames may be stored in another order
            // than they are shown, so their pts can step back.
            if (d.type == 1) {
                EXPECT_GT(ms(d), lastPts[1]) << "audio packet " << i << " repeats a time";
                lastPts[1] = ms(d);
            }
        }
    }
};

inline size_t countType(const std::vector<Delivered>& got, int type) {
    size_t n = 0;
    for (const auto& d : got) n += d.type == type ? 1 : 0;
    return n;
}

// Tests assert this first. With a shorter ladder byId() could return null, and ref() and the tests
// dereference its result.
inline bool haveLadder(const PlayFixture& f) { return f.ladder.size() == 5 && f.server.listening(); }

} // namespace qashplay
} // namespace zvtest
