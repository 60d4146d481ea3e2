// drevo over the live FLV server: switches up and down, changed request
// parameters, pre-switches, audio-only streams, failing switch targets and
// the end of a live stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "platform/ffext/FFInputFormat.h"
#include "player/formats/MemProtocols.h"
#include "platform/ffext/FFPacketMarks.h"
#include "player/formats/drevo/Drevo.h"
#include "tests/support/LiveFlvServer.h"
#include "tests/support/TestMedia.h"

namespace {

namespace ff = com::xq::zvm::ffmpeg;
using ff::DREVOSwitchInfo_t;

// The player's live ABR table, scripted: `decide` answers each probe.
struct Script {
    // Held by the callbacks while they run `decide` and `predict`. Those functions may therefore
    // use the other fields directly, but must not lock again: the mutex is not recursive.
    std::mutex mutex;
    // Returns the wanted bitrate; returning `current` means no switch. The packet is null when a
    // pre-switch asks.
    std::function<int(int current, const AVPacket* packet)> decide;
    // The predicted-bitrate answer (mode 0 audio, 1 video, 2 at a boundary).
    std::function<ff::DrevoAbrResult(int current, int mode, int64_t timeMs)> predict;
    std::string params; // handed out with every probe when not empty
    // Handed out with each probe and expected back in the switch report, which ties a report to
    // its probe.
    int identifier = 77;
    std::vector<DREVOSwitchInfo_t> reports;
    std::vector<int> announced;
    // Stays -1 until the demuxer has announced its bitrates.
    int announcedGopMs = -1;
    // Tells `decide` how far the video has come when there is no packet to look at, as in a
    // pre-switch. It is -1 before the first video packet.
    int64_t lastDeliveredVideoPts = -1;
    int probes = 0;
};

// The handle is the address of the fixture's Script, given to the demuxer as text in the "aptr"
// option.
Script* scriptOf(uint64_t handle) { return reinterpret_cast<Script*>(static_cast<uintptr_t>(handle)); }

// The parameters are copied with av_strdup, so the receiver owns its string and a later change of
// `params` cannot alter it. Without a `decide` function the current bitrate is kept.
int probe(uint64_t handle, const AVStream*, const AVPacket* packet, int current, int* outValue, char** outParams) {
    Script* s = scriptOf(handle);
    std::lock_guard<std::mutex> lock(s->mutex);
    ++s->probes;
    if (outValue) *outValue = s->identifier;
    if (outParams && !s->params.empty()) *outParams = av_strdup(s->params.c_str());
    return s->decide ? s->decide(current, packet) : current;
}
// Keeps the representation the demuxer has picked, so a test's first request depends on the
// manifest alone.
int startup(uint64_t, int current) { return current; }
// Copies the numbers, as the array belongs to the caller.
void update(uint64_t handle, int* bitrates, int count, int gopMs) {
    Script* s = scriptOf(handle);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->announced.assign(bitrates, bitrates + count);
    s->announcedGopMs = gopMs;
}
// Without a `predict` function the result is left as the caller set it up.
void predicted(uint64_t handle, const AVStream*, const AVPacket*, int current, int mode, int64_t timeMs,
               ff::DrevoAbrResult* result) {
    Script* s = scriptOf(handle);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->predict && result) *result = s->predict(current, mode, timeMs);
}
// Stores a copy of the record, because the pointer belongs to the caller.
void switched(uint64_t handle, DREVOSwitchInfo_t* info) {
    Script* s = scriptOf(handle);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->reports.push_back(*info);
}
// Audio packets are passed over, so that `lastDeliveredVideoPts` is a pure video time even though
// both kinds of packet are reported here.
void seen(uint64_t handle, const AVStream* stream, const AVPacket* packet, int) {
    if (!stream || stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) return;
    Script* s = scriptOf(handle);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->lastDeliveredVideoPts = packet->pts;
}
// Filled by position, so the order must follow the members of DrevoLiveAbrTable. It has static
// lifetime because the demuxer is given its address.
const ff::DrevoLiveAbrTable kTable{probe, startup, update, predicted, switched, seen};

// AVDictionary values are text, so pointers travel to the demuxer as decimal numbers. What they
// point to must stay alive until the context is closed.
std::string address(const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }

struct Entry {
    std::string url;
    int bitrate;
    std::string quality;
    bool defaultSelect = false;
};

std::string manifest(const std::vector<Entry>& entries, int gop = 1) {
    std::string text = "mem://drevo{\"gopDuration\":" + std::to_string(gop) + ",\"representation\":[";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) text += ",";
        std::string url;
        for (char ch : entries[i].url) url += ch == '/' ? std::string("\\/") : std::string(1, ch);
        text += "{\"id\":" + std::to_string(i) + ",\"bitrate\":" + std::to_string(entries[i].bitrate) +
                ",\"qualityType\":\"" + entries[i].quality + "\",\"format\":\"flv\",\"url\":\"" + url + "\"" +
                (entries[i].defaultSelect ? ",\"defaultSelect\":1" : "") + "}";
    }
    return text + "]}";
}

// One delivered packet.
struct Got {
    int stream;
    bool video;
    bool key;
    int64_t pts;
    bool discontinuity;
    std::string extradata; // new extradata side data
};

class DrevoLiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        ff::registerMemProtocols();
        ASSERT_EQ(ff::registerDrevoFormat(), 0);
        ASSERT_TRUE(server.listening());
        for (const char* name : {"300k", "800k", "1500k"}) {
            const std::string file = zvtest::mediaPath(std::string("live-") + name + ".flv");
            // Missing media skips the test instead of failing it. TearDown still runs after that,
            // which is why it checks `ctx`.
            if (!zvtest::mediaReady(std::string("live-") + name + ".flv")) GTEST_SKIP() << file << " missing (run through ctest)";
            ASSERT_TRUE(server.addRendition(name, file)) << file;
        }
        // Options for the nested inputs, in microseconds: 0.3 s for finding the streams and 3 s
        // for a stalled read or write. Tests that need another timeout replace it before open().
        av_dict_set(&nested, "analyzeduration", "300000", 0);
        av_dict_set(&nested, "rw_timeout", "3000000", 0);
    }
    void TearDown() override {
        // Closed before `nested` is freed, because the demuxer was given the address of that
        // dictionary.
        if (ctx) avformat_close_input(&ctx);
        av_dict_free(&nested);
    }

    // No entry is marked as default, and the first request then goes to the first one, 300k.
    std::vector<Entry> ladder() const {
        return {{server.url("300k"), 300, "ld"}, {server.url("800k"), 800, "sd"}, {server.url("1500k"), 1500, "hd"}};
    }

    // Overwrites `ctx`, so an earlier context must have been closed or its open must have failed.
    // Extra options are set last and replace those with the same key.
    int open(const std::string& text, std::initializer_list<std::pair<const char*, const char*>> extra = {}) {
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "abr", address(&kTable).c_str(), 0);
        av_dict_set(&opts, "aptr", address(&script).c_str(), 0);
        av_dict_set(&opts, "avio_opts", address(nested).c_str(), 0);
        for (const auto& e : extra) av_dict_set(&opts, e.first, e.second, 0);
        ctx = avformat_alloc_context();
        // FFmpeg asks this during blocking calls and gives up when it returns nonzero. The flag is
        // atomic because another thread may set it.
        ctx->interrupt_callback.callback = [](void* opaque) { return static_cast<std::atomic<bool>*>(opaque)->load() ? 1 : 0; };
        ctx->interrupt_callback.opaque = &interrupted;
        // On failure FFmpeg frees the context and sets `ctx` to null, so a test may call open()
        // again and TearDown has nothing to close.
        const int ret = avformat_open_input(&ctx, text.c_str(), ff::drevo_input_format(), &opts);
        // avformat_open_input leaves the options it did not use in the dictionary, so it has to be
        // freed in either case.
        av_dict_free(&opts);
        return ret;
    }

    // Reads until the video reaches `untilPts` (or an error): the error.
    int read(int64_t untilPts) {
        AVPacket* pkt = av_packet_alloc();
        int ret = 0;
        for (;;) {
            ret = av_read_frame(ctx, pkt);
            if (ret < 0) break;
            // Looked up after the read, since a switch can add a stream while the read is running.
            const AVStream* st = ctx->streams[pkt->stream_index];
            Got g{pkt->stream_index, st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO, (pkt->flags & AV_PKT_FLAG_KEY) != 0,
                  pkt->pts, zvplatform::ffext::zv_packet_has_discontinuity(pkt), {}};
            size_t size = 0;
            const uint8_t* extra = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &size);
            // Copied before av_packet_unref, which frees the side data together with the packet.
            if (extra) g.extradata.assign(reinterpret_cast<const char*>(extra), size);
            got.push_back(g);
            av_packet_unref(pkt);
            // Tests the copy `g`, because the packet is already blank here.
            if (g.video && g.pts >= untilPts) break;
        }
        av_packet_free(&pkt);
        return ret;
    }

    // Reads the reference value straight from the media file with FFmpeg, past the server and
    // drevo. It is empty when the file cannot be opened, so a comparison with real extradata then
    // fails.
    std::string extradataOf(const std::string& name) const {
        AVFormatContext* f = nullptr;
        std::string out;
        if (avformat_open_input(&f, zvtest::mediaPath("live-" + name + ".flv").c_str(), nullptr, nullptr) < 0) return out;
        avformat_find_stream_info(f, nullptr);
        for (unsigned i = 0; i < f->nb_streams; ++i) {
            const AVCodecParameters* par = f->streams[i]->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_VIDEO) out.assign(reinterpret_cast<const char*>(par->extradata), par->extradata_size);
        }
        avformat_close_input(&f);
        return out;
    }

    // The returned text belongs to the context's metadata and may go away when the entry is
    // replaced, so it is read again after each step.
    const char* meta(const char* key) const {
        const AVDictionaryEntry* e = av_dict_get(ctx->metadata, key, nullptr, 0);
        return e ? e->value : nullptr;
    }

    // Returns a copy taken under the lock, so the caller must not be holding script.mutex.
    std::vector<DREVOSwitchInfo_t> reports() {
        std::lock_guard<std::mutex> lock(script.mutex);
        return script.reports;
    }

    // Audio never goes back nor repeats a time (across a switch the target's
    // packets up to the last delivered one are dropped).
    void expectAudioMonotonic() const {
        // Starts at the lowest value so that a first packet at time 0 passes the strict
        // comparison.
        int64_t last = INT64_MIN;
        int audio = 0;
        for (const Got& g : got) {
            if (g.video) continue;
            ++audio;
            EXPECT_GT(g.pts, last) << "audio went back or was delivered twice";
            last = g.pts;
        }
        // Without this the check would pass on a run that delivered no audio.
        EXPECT_GT(audio, 0);
    }

    // The first video packet of the stream that follows stream `from`.
    const Got* firstVideoAfter(int from, const Got** lastOld) const {
        const Got* before = nullptr;
        for (const Got& g : got) {
            if (!g.video) continue;
            if (g.stream == from) {
                before = &g;
            } else if (before) {
                *lastOld = before;
                return &g;
            }
        }
        return nullptr;
    }

    zvtest::LiveFlvServer server{2.0};
    Script script;
    AVDictionary* nested = nullptr;
    std::atomic<bool> interrupted{false};
    AVFormatContext* ctx = nullptr;
    std::vector<Got> got;
};

TEST_F(DrevoLiveTest, SwitchUpAtAKeyFrameContinuesAudioAndVideoWithTheNewExtradata) {
    std::vector<Entry> entries = ladder();
    // The record holds 15 characters and the terminating zero, so this name comes back cut to
    // "a-quality-name-".
    entries[2].quality = "a-quality-name-longer-than-sixteen";
    // After the switch `current` is 1500 as well, so the same answer then means staying and there
    // is no second switch.
    script.decide = [](int current, const AVPacket* p) { return p && p->pts >= 2000 ? 1500 : current; };
    ASSERT_EQ(open(manifest(entries)), 0);
    {
        // The lock ends with this block, because reports() takes the same mutex further down.
        std::lock_guard<std::mutex> lock(script.mutex);
        EXPECT_EQ(script.announced, (std::vector<int>{300, 800, 1500}));
        EXPECT_EQ(script.announcedGopMs, 1000);
    }
    ASSERT_EQ(ctx->nb_streams, 2u);
    const int firstVideo = ctx->streams[0]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? 0 : 1;
    ASSERT_EQ(read(4500), 0);
    expectAudioMonotonic();

    const Got* lastOld = nullptr;
    const Got* next = firstVideoAfter(firstVideo, &lastOld);
    ASSERT_NE(next, nullptr) << "no switch";
    // Two streams from the first open and one more for the new video; audio goes on in its old
    // stream.
    EXPECT_EQ(ctx->nb_streams, 3u) << "the new representation's own video stream";
    EXPECT_TRUE(next->key);
    EXPECT_GT(next->pts, lastOld->pts);
    EXPECT_LE(next->pts - lastOld->pts, 1000) << "the gap stays within one GOP";
    EXPECT_EQ(next->extradata, extradataOf("1500k"));
    EXPECT_NE(next->extradata, extradataOf("300k"));

    // The reopen asked for the key frame the switch was decided on.
    const std::vector<zvtest::LiveFlvServer::Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rendition, "300k");
    EXPECT_EQ(requests[0].query.count("abr_pts"), 0u) << "no default abr_pts";
    EXPECT_EQ(requests[1].rendition, "1500k");
    // The first frame delivered from the target has exactly the time asked for, so nothing lies
    // between request and resumption.
    EXPECT_EQ(requests[1].query.at("abr_pts"), std::to_string(next->pts));

    const std::vector<DREVOSwitchInfo_t> r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].identifier, 77);
    EXPECT_EQ(r[0].switch_count, 1);
    EXPECT_STREQ(r[0].source_resolution, "ld");
    EXPECT_EQ(r[0].source_bitrate, 300);
    EXPECT_STREQ(r[0].target_resolution, "a-quality-name-");
    EXPECT_EQ(r[0].target_bitrate, 1500);
    EXPECT_EQ(r[0].result, 0);
    // A wall-clock start is filled in for pre-switches only; an ordinary switch leaves 0.
    EXPECT_EQ(r[0].start_time, 0);
    EXPECT_GE(r[0].switch_cost, 0);
    // The old input was not closed at the decision, so there is no cost to report and -1 stands
    // for that.
    EXPECT_EQ(r[0].close_io_cost, -1);
    EXPECT_GE(r[0].find_stream_info_cost, 0);
    EXPECT_EQ(r[0].video_pts_gap, next->pts - lastOld->pts);

    ASSERT_NE(meta("live_abr_switch_cost"), nullptr);
    ASSERT_NE(meta("live_abr_request_url"), nullptr);
    EXPECT_NE(std::string(meta("live_abr_request_url")).find("1500k.flv?abr_pts="), std::string::npos);
    ASSERT_NE(meta("live_abr_stream_info"), nullptr);
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(std::string(meta("live_abr_stream_info")).rfind("index:1,pts_diff:0,", 0), 0u) << meta("live_abr_stream_info");
}

TEST_F(DrevoLiveTest, SwitchDownClosingAtOnceThenNewRequestParametersReopenTheSameRepresentation) {
    std::vector<Entry> entries = ladder();
    entries[2].defaultSelect = true;
    // From 1.5 s the answer is 300, and from 3 s the bitrate stays but the parameters change.
    // Writing `params` here needs no lock, since probe() holds it. It is handed out in the probe
    // that set it or not at all before, so v2 cannot show up early.
    script.decide = [this](int current, const AVPacket* p) {
        if (p && p->pts >= 3000) {
            script.params = "k=v2";
            return current;
        }
        return p && p->pts >= 1500 ? 300 : current;
    };
    ASSERT_EQ(open(manifest(entries), {{"close_io_immediately", "1"}, {"req_params", "k=v1"},
                                       {"live_abr_check_enhance", "1"}}),
              0);
    // Stops before 1.5 s, to see the starting bitrate before the first switch.
    ASSERT_EQ(read(1200), 0);
    EXPECT_STREQ(meta("live_abr_current_bitrate"), "1500");
    // The probe hands out new parameters only from 3 s on.
    ASSERT_EQ(read(5000), 0);
    expectAudioMonotonic();
    EXPECT_STREQ(meta("live_abr_current_bitrate"), "300");

    const std::vector<zvtest::LiveFlvServer::Request> requests = server.requests();
    // One start, one switch down and one reopen for "k=v2". Later probes hand out the same
    // parameters again, and that must not reopen anything.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].rendition, "1500k");
    EXPECT_EQ(requests[0].query.at("k"), "v1");
    EXPECT_EQ(requests[1].rendition, "300k");
    EXPECT_EQ(requests[1].query.at("k"), "v1");
    EXPECT_EQ(requests[2].rendition, "300k");
    EXPECT_EQ(requests[2].query.at("k"), "v2");
    EXPECT_EQ(requests[2].query.count("abr_pts"), 1u);

    const std::vector<DREVOSwitchInfo_t> r = reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].source_bitrate, 1500);
    EXPECT_EQ(r[0].target_bitrate, 300);
    EXPECT_GE(r[0].close_io_cost, 0) << "closed at the decision, so measured";
    EXPECT_EQ(r[1].switch_count, 2);
    // A reopen for new parameters is reported like a switch, with equal source and target.
    EXPECT_EQ(r[1].source_bitrate, 300);
    EXPECT_EQ(r[1].target_bitrate, 300);
    EXPECT_EQ(r[1].result, 0);
}

TEST_F(DrevoLiveTest, ARolledBackStreamIsTakenAtOnceAndMarkedAsADiscontinuity) {
    // Without dts connect the target starts over at 0: far below the last
    // audio pts, so nothing is dropped and the first packets are marked.
    script.decide = [](int current, const AVPacket* p) { return p && p->pts >= 2000 ? 800 : current; };
    ASSERT_EQ(open(manifest(ladder()), {{"dts_connect_enable", "0"}, {"check_dts_interval", "1000"}}), 0);
    // The old stream ends near 2023, so a video time of 2500 can only be reached on the new one.
    // The step back of about 2000 ms is larger than the check_dts_interval of 1000 set here.
    ASSERT_EQ(read(2500), 0); // the switch at 2023 starts the new stream at 0
    EXPECT_EQ(server.requests().at(1).query.count("abr_pts"), 0u);
    int audioMarked = 0;
    int videoMarked = 0;
    for (const Got& g : got) {
        if (!g.discontinuity) continue;
        // Marks may appear only near the new start, not on packets of the old stream.
        EXPECT_LT(g.pts, 1000);
        if (g.video) {
            EXPECT_TRUE(g.key);
            EXPECT_FALSE(g.extradata.empty()) << "and the new extradata";
            ++videoMarked;
        } else {
            ++audioMarked;
        }
    }
    // One mark for each kind: the first packet after the jump carries it and the following ones do
    // not.
    EXPECT_EQ(videoMarked, 1);
    EXPECT_EQ(audioMarked, 1);
}

// A target that starts a GOP before the switch point sends again what was
// delivered: audio up to the last delivered time (that one included) and
// video up to the first key frame at or after the last delivered frame are
// dropped, so that both go on without a repeat or a hole.
TEST_F(DrevoLiveTest, ATargetStartingEarlierGoesOnWithoutRepeatOrHole) {
    // The target starts at 1000 while delivery has reached about 2000. That step back is smaller
    // than the interval of 5000, so the overlap is dropped rather than treated as a new start.
    script.decide = [](int current, const AVPacket* p) { return p && p->pts >= 2000 ? 800 : current; };
    ASSERT_EQ(open(manifest(ladder()),
                   {{"dts_connect_enable", "0"}, {"default_abr_pts", "1000"}, {"check_dts_interval", "5000"}}),
              0);
    ASSERT_EQ(read(3500), 0);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].query.at("abr_pts"), "1000") << "the target starts a GOP early";
    expectAudioMonotonic();
    int64_t lastAudio = -1;
    int64_t lastVideo = -1;
    int switched = 0;
    for (const Got& g : got) {
        // Follows audio and video apart, as their packets are interleaved and their times may
        // cross.
        int64_t& last = g.video ? lastVideo : lastAudio;
        if (last >= 0) {
            EXPECT_GT(g.pts, last) << (g.video ? "video" : "audio") << " repeated";
            // An AAC frame at 44.1 kHz lasts 23.2 ms, a frame at 25 fps 40 ms.
            EXPECT_LE(g.pts - last, g.video ? 40 : 24) << (g.video ? "video" : "audio") << " hole at " << g.pts;
        }
        last = g.pts;
        // New extradata on a video stream marks the switch packet; later packets of that stream
        // come without it.
        if (g.video && g.stream != got.front().stream && !g.extradata.empty()) {
            ++switched;
            EXPECT_TRUE(g.key);
            EXPECT_GE(g.pts, 2000) << "at the key frame the switch was decided at";
        }
    }
    EXPECT_EQ(switched, 1);
    // Shows that reading went well past the switch, so the loop had packets from both sides to
    // compare.
    EXPECT_GT(lastVideo, 3000);
}

// A switch predicted at an audio packet between key frames resumes both
// streams at the last key frame: the target's key frame at that time is
// taken, and its audio from the first packet after it.
TEST_F(DrevoLiveTest, ASwitchBetweenKeyFramesResumesAtTheLastKeyFrame) {
    // Answers only for audio packets, from 2100 on, which lies between two key frames. {-1, 0}
    // means no switch, and the test for 800 keeps the answer from being repeated afterwards.
    script.predict = [](int current, int mode, int64_t timeMs) {
        return mode == 0 && timeMs >= 2100 && current != 800 ? ff::DrevoAbrResult{800, 1} : ff::DrevoAbrResult{-1, 0};
    };
    ASSERT_EQ(open(manifest(ladder()), {{"live_abr_method", "2"}}), 0);
    ASSERT_EQ(read(3500), 0);
    ASSERT_EQ(server.requests().size(), 2u);
    const int64_t resume = std::stoll(server.requests()[1].query.at("abr_pts"));
    int64_t lastKeyBefore = -1;
    size_t first = got.size();
    // Finds the first packet of the new video and, on the way, the last key frame of the old one.
    // The stream of the first delivered packet stands for the old video, so the delivery has to
    // begin with video.
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].video && got[i].stream != got.front().stream) {
            first = i;
            break;
        }
        if (got[i].video && got[i].key) lastKeyBefore = got[i].pts;
    }
    ASSERT_LT(first, got.size()) << "no switch";
    EXPECT_GE(lastKeyBefore, 2000);
    EXPECT_EQ(resume, lastKeyBefore) << "asked from the last key frame";
    EXPECT_TRUE(got[first].key);
    // Equal and not later: the key frame is delivered again from the target, since the old stream
    // had gone on past it.
    EXPECT_EQ(got[first].pts, lastKeyBefore) << "the key frame at the resume time is taken";
    const auto audio = std::find_if(got.begin() + static_cast<long>(first), got.end(), [](const Got& g) { return !g.video; });
    ASSERT_NE(audio, got.end());
    EXPECT_GT(audio->pts, lastKeyBefore);
    // One audio frame lasts at most 24 ms in whole milliseconds, so no packet is missing in
    // between.
    EXPECT_LE(audio->pts, lastKeyBefore + 24) << "the first audio packet after it";
}

TEST_F(DrevoLiveTest, AnAnswerEqualToTheCurrentBitrateSwitchesNothing) {
    script.decide = [](int current, const AVPacket*) { return current; };
    ASSERT_EQ(open(manifest(ladder())), 0);
    ASSERT_EQ(read(2500), 0);
    {
        // The block must end before reports(), which locks the same mutex and would otherwise wait
        // forever.
        std::lock_guard<std::mutex> lock(script.mutex);
        // With a GOP of about one second, reading to 2500 passes several key frames.
        EXPECT_GE(script.probes, 2) << "probed at key frames";
    }
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(ctx->nb_streams, 2u);
}

TEST_F(DrevoLiveTest, PreSwitchAtAGopBoundaryReportsWithTheFirstVideoPacket) {
    std::atomic<bool> asked{false};
    // There is no packet to judge by, so the decision uses the last delivered video time. The
    // field is read without locking because probe() already holds the mutex.
    script.decide = [this, &asked](int current, const AVPacket* p) {
        EXPECT_EQ(p, nullptr) << "a pre-switch asks without a packet";
        asked = true;
        return script.lastDeliveredVideoPts >= 1500 ? 800 : current;
    };
    ASSERT_EQ(open(manifest(ladder()), {{"pre_switch_enabled", "1"}}), 0);
    ASSERT_EQ(read(4500), 0);
    EXPECT_TRUE(asked.load());
    expectAudioMonotonic();
    const Got* lastOld = nullptr;
    const Got* next = firstVideoAfter(ctx->streams[0]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? 0 : 1, &lastOld);
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(next->key);
    EXPECT_EQ(next->extradata, extradataOf("800k"));
    EXPECT_GT(next->pts, lastOld->pts);
    EXPECT_LE(next->pts - lastOld->pts, 1000);
    const std::vector<DREVOSwitchInfo_t> r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_GT(r[0].start_time, 0) << "wall-clock start of a pre-switch";
    EXPECT_EQ(r[0].video_pts_gap, next->pts - lastOld->pts);
    // Unlike an ordinary switch without close_io_immediately, a pre-switch measures the closing of
    // the old input.
    EXPECT_GE(r[0].close_io_cost, 0);
    EXPECT_EQ(r[0].result, 0);
    EXPECT_EQ(r[0].target_bitrate, 800);
}

TEST_F(DrevoLiveTest, AudioOnlyStreamsSwitchAtAudioPackets) {
    // The larger limit is tested first; otherwise a packet at 3000 would still answer 800 and the
    // second switch would never come.
    script.decide = [](int current, const AVPacket* p) {
        if (!p) return current;
        return p->pts >= 3000 ? 1500 : p->pts >= 1500 ? 800 : current;
    };
    // Without video key frames the check runs on every packet (methods 2 and 3).
    ASSERT_EQ(open(manifest(ladder()), {{"req_params", "only_audio=1"}, {"live_abr_method", "2"}}), 0);
    ASSERT_EQ(ctx->nb_streams, 1u);
    ASSERT_EQ(ctx->streams[0]->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
    AVPacket* pkt = av_packet_alloc();
    int64_t last = INT64_MIN;
    int after = 0;
    // Has its own loop because read() stops at a video packet, and there is none here.
    while (av_read_frame(ctx, pkt) >= 0) {
        EXPECT_GT(pkt->pts, last) << "audio went back or was delivered twice";
        last = pkt->pts;
        av_packet_unref(pkt);
        // Goes on for 21 packets after the second report, so that the order of audio times is
        // checked beyond that switch too.
        if (reports().size() >= 2 && ++after > 20) break;
        // Ends the loop when the expected switches do not happen; the count of reports then fails.
        if (last > 8000) break;
    }
    av_packet_free(&pkt);
    const std::vector<DREVOSwitchInfo_t> r = reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].target_bitrate, 800);
    EXPECT_EQ(r[1].target_bitrate, 1500);
    const std::vector<zvtest::LiveFlvServer::Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) EXPECT_EQ(request.query.at("only_audio"), "1");
    // The first switch has no key-frame time yet; the second resumes at the
    // whole GOPs since the first one's start.
    EXPECT_EQ(requests[1].query.count("abr_pts"), 0u);
    ASSERT_EQ(requests[2].query.count("abr_pts"), 1u);
    // Whole GOPs of 1000 ms, so the time asked for is a multiple of 1000.
    EXPECT_EQ(std::stoll(requests[2].query.at("abr_pts")) % 1000, 0);
    EXPECT_GE(std::stoll(requests[2].query.at("abr_pts")), 2000);
}

TEST_F(DrevoLiveTest, OnlyVideoServesOneVideoStream) {
    ASSERT_EQ(open(manifest(ladder()), {{"req_params", "only_video=1"}}), 0);
    ASSERT_EQ(ctx->nb_streams, 1u);
    EXPECT_EQ(ctx->streams[0]->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
    ASSERT_EQ(read(300), 0);
    ASSERT_FALSE(got.empty());
    // With no audio to go first, the delivery has to begin with a frame that can be decoded alone.
    EXPECT_TRUE(got.front().key);
}

TEST_F(DrevoLiveTest, ASwitchTargetAnswering404EndsTheReadWithItsErrorInTheRecord) {
    // Queued for 800k alone, so the first open of 300k works and the error comes from the switch.
    server.queueFault("800k", {zvtest::LiveFlvServer::Fault::kNotFound});
    script.decide = [](int current, const AVPacket* p) { return p && p->pts >= 1000 ? 800 : current; };
    ASSERT_EQ(open(manifest(ladder())), 0);
    // The limit lies far beyond the switch, so the read can end only through the error.
    const int ret = read(10000);
    EXPECT_EQ(ret, AVERROR_HTTP_NOT_FOUND);
    const std::vector<DREVOSwitchInfo_t> r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, AVERROR_HTTP_NOT_FOUND);
    // The open failed before the streams were examined, and -1 says that this step was not
    // reached.
    EXPECT_EQ(r[0].find_stream_info_cost, -1);
    // Reading on after the failure ends again, without a crash.
    AVPacket* pkt = av_packet_alloc();
    EXPECT_LT(av_read_frame(ctx, pkt), 0);
    av_packet_free(&pkt);
}

// Without closing the nested context at a failed open, the failure still
// ends the read, reading on fails again, and closing frees everything once.
TEST_F(DrevoLiveTest, AFailedSwitchKeepingTheNestedContextStillEndsTheRead) {
    server.queueFault("800k", {zvtest::LiveFlvServer::Fault::kNotFound});
    script.decide = [](int current, const AVPacket* p) { return p && p->pts >= 1000 ? 800 : current; };
    ASSERT_EQ(open(manifest(ladder()), {{"close_input_after_reopen_demuxer_failed", "0"}}), 0);
    EXPECT_EQ(read(10000), AVERROR_HTTP_NOT_FOUND);
    const std::vector<DREVOSwitchInfo_t> r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, AVERROR_HTTP_NOT_FOUND);
    AVPacket* pkt = av_packet_alloc();
    EXPECT_LT(av_read_frame(ctx, pkt), 0);
    av_packet_free(&pkt);
    // Closed here so that a double free would show in this test. FFmpeg sets `ctx` to null, so
    // TearDown does not close it again.
    avformat_close_input(&ctx);
}

// A pre-switch whose target fails: the record carries the error and its
// cost, and the read ends with the error.
TEST_F(DrevoLiveTest, AFailingPreSwitchReportsAndEndsTheRead) {
    server.queueFault("800k", {zvtest::LiveFlvServer::Fault::kNotFound});
    script.decide = [this](int current, const AVPacket*) { return script.lastDeliveredVideoPts >= 1500 ? 800 : current; };
    ASSERT_EQ(open(manifest(ladder()), {{"pre_switch_enabled", "1"}}), 0);
    // Taken before reading, as a lower bound for the start of the pre-switch. The comparison below
    // works in microseconds since the epoch.
    const auto start = std::chrono::system_clock::now();
    EXPECT_EQ(read(10000), AVERROR_HTTP_NOT_FOUND);
    const std::vector<DREVOSwitchInfo_t> r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, AVERROR_HTTP_NOT_FOUND);
    EXPECT_EQ(r[0].target_bitrate, 800);
    EXPECT_EQ(r[0].source_bitrate, 300);
    const int64_t startUs = std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count();
    EXPECT_GE(r[0].start_time, startUs) << "the wall-clock start of the pre-switch";
    EXPECT_GE(r[0].switch_cost, 0);
    // The old input is closed before the target is opened, so its cost is known even though the
    // open failed.
    EXPECT_GE(r[0].close_io_cost, 0);
    EXPECT_EQ(r[0].find_stream_info_cost, -1);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].rendition, "800k");
}

// "drevo_fast_open": the first open asks for "abr_pts=0"; an open for a
// switch asks for the default pts (here without reconnecting at the last key
// frame).
TEST_F(DrevoLiveTest, FastOpenAsksForTheStartOnlyAtTheFirstOpen) {
    script.decide = [](int current, const AVPacket* p) { return p && p->pts >= 1000 ? 800 : current; };
    for (const char* fast : {"1", "0"}) {
        SCOPED_TRACE(std::string("fast open ") + fast);
        // The server keeps the requests of both rounds, so the second round looks from this index
        // on.
        const size_t before = server.requests().size();
        ASSERT_EQ(open(manifest(ladder()),
                       {{"drevo_fast_open", fast}, {"default_abr_pts", "1000"}, {"dts_connect_enable", "0"}}),
                  0);
        ASSERT_EQ(read(2500), 0);
        const std::vector<zvtest::LiveFlvServer::Request> requests = server.requests();
        ASSERT_EQ(requests.size(), before + 2);
        // With fast open the first request ignores the default of 1000 and asks for 0; without it
        // 1000 is sent. The switch asks for 1000 in both rounds.
        EXPECT_EQ(requests[before].query.at("abr_pts"), std::string(fast) == "1" ? "0" : "1000");
        EXPECT_EQ(requests[before + 1].rendition, "800k");
        EXPECT_EQ(requests[before + 1].query.at("abr_pts"), "1000");
        // open() overwrites `ctx`, so the context of this round must be closed first.
        avformat_close_input(&ctx);
        got.clear();
    }
}

TEST_F(DrevoLiveTest, ASwitchTargetThatNeverAnswersTimesOut) {
    // Replaces the 3 s of SetUp with 0.5 s. It has to happen before open(), which hands the
    // dictionary to the demuxer.
    av_dict_set(&nested, "rw_timeout", "500000", 0);
    server.queueFault("1500k", {zvtest::LiveFlvServer::Fault::kSilent});
    script.decide = [](int current, const AVPacket* p) { return p && p->pts >= 1000 ? 1500 : current; };
    ASSERT_EQ(open(manifest(ladder()), {{"drevo_shutdown_in_stop", "1"}}), 0);
    EXPECT_NE(ctx->pb, nullptr) << "the nested input is exposed";
    const int ret = read(10000);
    EXPECT_LT(ret, 0);
    // A timeout must not look like the regular end of the stream.
    EXPECT_NE(ret, AVERROR_EOF);
    const std::vector<DREVOSwitchInfo_t> r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, ret);
    EXPECT_EQ(ctx->pb, nullptr) << "never left pointing at a closed input";
}

TEST_F(DrevoLiveTest, TheEndOfTheLiveStreamEndsReading) {
    server.setEndMs(1500);
    // A default of 0 is a real value and is sent as "abr_pts=0"; leaving the option out sends no
    // abr_pts.
    ASSERT_EQ(open(manifest(ladder()), {{"default_abr_pts", "0"}}), 0);
    // The limit is never reached, so the loop ends with the server's end of stream at 1500.
    EXPECT_EQ(read(100000), AVERROR_EOF);
    EXPECT_EQ(server.requests().at(0).query.at("abr_pts"), "0");
    ASSERT_FALSE(got.empty());
    EXPECT_LT(got.back().pts, 1500);
}

TEST_F(DrevoLiveTest, BadManifestsAndFirstOpensFail) {
    EXPECT_EQ(open("mem://drevo{\"representation\":[]}"), AVERROR_INVALIDDATA);
    // FFmpeg frees the context of a failed open, which lets the next open() follow directly.
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(open("mem://drevo{\"representation\":[{\"bitrate\":300}]}"), AVERROR_INVALIDDATA);
    // A URL without ".flv" is used unchanged, without abr_pts.
    const std::string bare = "http://127.0.0.1:" + std::to_string(std::stoi(server.url("x").substr(17))) + "/live/300k";
    EXPECT_LT(open(manifest({{bare, 300, "ld"}}), {{"default_abr_pts", "1000"}}), 0);
    const std::vector<zvtest::LiveFlvServer::Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The full target is compared, which shows that the default of 1000 was not added.
    EXPECT_EQ(requests[0].target, "/live/300k");
    // A first open that answers 404.
    server.queueFault("300k", {zvtest::LiveFlvServer::Fault::kNotFound});
    EXPECT_EQ(open(manifest(ladder())), AVERROR_HTTP_NOT_FOUND);
}

TEST_F(DrevoLiveTest, TheOuterProtocolListsBindTheNestedOpens) {
    // The manifest itself passes as "mem", but the nested open needs http and is refused before
    // anything is sent.
    EXPECT_LT(open(manifest(ladder()), {{"protocol_whitelist", "mem"}}), 0);
    EXPECT_TRUE(server.requests().empty()) << "http is not on the list";
    // http runs over tcp, so the list must name both.
    ASSERT_EQ(open(manifest(ladder()), {{"protocol_whitelist", "mem,http,tcp"}}), 0);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(DrevoRegistrationTest, FoundByNameAndProbedByTheManifestUrl) {
    ASSERT_EQ(ff::registerDrevoFormat(), 0);
    EXPECT_EQ(ff::registerDrevoFormat(), 0) << "registering again is harmless";
    EXPECT_EQ(zvplatform::ffext::zv_find_input_format("drevo"), ff::drevo_input_format());
    // The buffer is all zeros and its size stays 0, so the format can be recognized only by the
    // file name.
    uint8_t buf[AVPROBE_PADDING_SIZE] = {};
    AVProbeData pd{};
    pd.buf = buf;
    pd.filename = "mem://drevo{}";
    int score = 0;
    EXPECT_EQ(zvplatform::ffext::zv_probe_input_format(&pd, &score), ff::drevo_input_format());
    EXPECT_EQ(score, AVPROBE_SCORE_MAX);
    pd.filename = "mem://hls";
    EXPECT_NE(zvplatform::ffext::zv_probe_input_format(&pd, nullptr), ff::drevo_input_format());
    // Both flags must be set; a test for nonzero would be content with one.
    EXPECT_EQ(ff::drevo_input_format()->flags & (AVFMT_NOFILE | AVFMT_NO_BYTE_SEEK), AVFMT_NOFILE | AVFMT_NO_BYTE_SEEK);
}

// Threads of the test besides the server's.
class DrevoLiveConcurrency : public DrevoLiveTest {};

// The interrupt of another thread ends a read that waits for a silent target.
TEST_F(DrevoLiveConcurrency, AnInterruptEndsAWaitingSwitch) {
    // A timeout of 60 s is far too long to end the read first, so the error has to come from the
    // interrupt.
    av_dict_set(&nested, "rw_timeout", "60000000", 0);
    server.queueFault("800k", {zvtest::LiveFlvServer::Fault::kSilent});
    script.decide = [](int current, const AVPacket* p) { return p && p->pts >= 1000 ? 800 : current; };
    ASSERT_EQ(open(manifest(ladder())), 0);
    std::thread interrupter([this] {
        // The second request is the one for the switch target, so the flag is set while the
        // demuxer waits for an answer and not before.
        server.waitForRequests(2, std::chrono::seconds(60));
        interrupted = true;
    });
    const int ret = read(100000);
    // Joined before the check, so the thread no longer uses the fixture when the test ends.
    interrupter.join();
    // FFmpeg's code for an operation given up through the interrupt callback, distinct from a
    // timeout or the end of the stream.
    EXPECT_EQ(ret, AVERROR_EXIT);
}

} // namespace
