// avph over a loopback server of split live inputs. Every test here runs
// the demuxer's input threads: the suites are concurrency suites.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "tests/formats/avph/AvphTestSupport.h"
#include "tests/support/AvphSplitServer.h"
#include "tests/support/TestMedia.h"

namespace {

using avphtest::Packet;
using Input = zvtest::AvphSplitServer::Input;
using Reply = zvtest::AvphSplitServer::Reply;
using Clock = std::chrono::steady_clock;

// Frames are 40 ms apart from dts 0, so the last one is at 3960. The 3600 that the lag test reads
// up to has to stay below that.
constexpr int kVideoFrames = 100; // 4 s at 25 fps

// The tests that expect an input to be reopened at the live edge pass true; the others pass false.
std::unique_ptr<zvtest::AvphSplitServer> makeServer(bool live) {
    std::unique_ptr<zvtest::AvphSplitServer> server(new zvtest::AvphSplitServer(
        zvtest::mediaPath("avph-video.flv"), zvtest::mediaPath("avph-audio.flv"), live));
    return server;
}

// Packets of one media type, in the order read.
std::vector<Packet> only(const std::vector<Packet>& all, AVMediaType type) {
    std::vector<Packet> out;
    for (const Packet& p : all) {
        if (p.type == type) out.push_back(p);
    }
    return out;
}

// The packet count of the audio file read on its own.
int audioPacketsInFile() {
    // Reads the file with plain FFmpeg, without avph, to get a count the merged stream can be held
    // against. A file that does not open gives -1, which the caller's lower bound of 100 catches.
    // The context has to start as null so that FFmpeg allocates it.
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, zvtest::mediaPath("avph-audio.flv").c_str(), nullptr, nullptr) < 0) return -1;
    AVPacket* pkt = av_packet_alloc();
    int n = 0;
    while (av_read_frame(ctx, pkt) >= 0) {
        // Packets of other stream types in the file are read but not counted.
        n += ctx->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? 1 : 0;
        // Each successful read hands over a new reference, so it is released before the packet is
        // used again.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return n;
}

// Accepts equal neighbours: 10, 10, 20 passes and 10, 9 does not. Used for audio. An empty or
// single-packet list passes too, so callers check the size on their own.
bool nonDecreasing(const std::vector<Packet>& packets) {
    for (size_t i = 1; i < packets.size(); ++i) {
        if (packets[i].dts < packets[i - 1].dts) return false;
    }
    return true;
}

// Unlike nonDecreasing, this refuses equal neighbours: 40, 40 fails. Used for video, where a
// repeated dts would mean that a frame was delivered twice. An empty list passes here as well.
bool strictlyIncreasing(const std::vector<Packet>& packets) {
    for (size_t i = 1; i < packets.size(); ++i) {
        if (packets[i].dts <= packets[i - 1].dts) return false;
    }
    return true;
}

// Plays both files through the merge and compares the packets with the known counts, once for an
// address without a query and once with one. The second case shows the parameter joined with '&'
// instead of '?'.
TEST(AvphPlayConcurrency, MergesBothInputsWithoutLoss) {
    ASSERT_TRUE(zvtest::mediaReady("avph-video.flv") && zvtest::mediaReady("avph-audio.flv"));
    const int audioInFile = audioPacketsInFile();
    ASSERT_GT(audioInFile, 100);

    struct Case {
        std::string path;
        std::string videoTarget;
        std::string audioTarget;
    } cases[] = {
        {"/live", "/live?only_video=1", "/live?only_audio=1"},
        {"/live?token=abc", "/live?token=abc&only_video=1", "/live?token=abc&only_audio=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto server = makeServer(false);
        ASSERT_TRUE(server->ok());
        // Both stay live after their last tag: an input that ends would end
        // the merged stream as soon as both queues are empty.
        Reply live;
        live.kind = Reply::Kind::kStall;
        live.untilMs = INT64_MAX;
        server->script(Input::kVideo, {live});
        server->script(Input::kAudio, {live});
        // The inputs are opened with the demuxer's own dictionary.
        AVDictionary* given = nullptr;
        av_dict_set(&given, "headers", "X-Avph-Test: 1\r\n", 0);
        AVFormatContext* ctx = nullptr;
        // The option carries the dictionary's address as a decimal number. The dictionary
        // therefore has to stay alive as long as the context may use it, which is why it is freed
        // only after the close.
        ASSERT_EQ(avphtest::openAvph(&ctx, server->url(c.path),
                                     {{"avio_opts", std::to_string(reinterpret_cast<uintptr_t>(given))}}),
                  0);
        ASSERT_EQ(ctx->nb_streams, 2u);
        // The order of the two streams is not fixed, so their indexes are found by type and used
        // for the packet check below.
        int videoIndex = -1;
        int audioIndex = -1;
        for (unsigned i = 0; i < ctx->nb_streams; ++i) {
            const AVCodecParameters* par = ctx->streams[i]->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
                videoIndex = static_cast<int>(i);
                EXPECT_EQ(par->codec_id, AV_CODEC_ID_H264);
                EXPECT_EQ(par->width, 160);
                EXPECT_GT(par->extradata_size, 0);
            } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
                audioIndex = static_cast<int>(i);
                EXPECT_EQ(par->codec_id, AV_CODEC_ID_AAC);
                EXPECT_EQ(par->sample_rate, 44100);
            }
            // With a time base of 1/1000 each dts is in milliseconds. The comparisons with 40,
            // 1500 or 3600 in the other tests rely on that.
            EXPECT_EQ(ctx->streams[i]->time_base.num, 1);
            EXPECT_EQ(ctx->streams[i]->time_base.den, 1000);
        }
        ASSERT_GE(videoIndex, 0);
        ASSERT_GE(audioIndex, 0);

        std::vector<Packet> packets;
        // The last argument is the total the vector should reach, not the number to add. Asking
        // for exactly the sum of both counts means that a lost packet leaves the read short, and a
        // doubled one takes the place of another, which the counts per type then show.
        EXPECT_EQ(avphtest::readPackets(ctx, &packets, kVideoFrames + audioInFile), 0);
        ASSERT_FALSE(packets.empty());
        const std::vector<Packet> video = only(packets, AVMEDIA_TYPE_VIDEO);
        const std::vector<Packet> audio = only(packets, AVMEDIA_TYPE_AUDIO);
        ASSERT_EQ(video.size(), static_cast<size_t>(kVideoFrames));
        // Decoding can only begin at a key frame, so the first video packet has to be one.
        EXPECT_TRUE(video.front().key);
        EXPECT_EQ(audio.size(), static_cast<size_t>(audioInFile));
        EXPECT_TRUE(strictlyIncreasing(video));
        EXPECT_TRUE(nonDecreasing(audio));
        // Each packet has to carry the index of the stream of its own type, and play without a
        // break must not set the discontinuity mark.
        for (const Packet& p : packets) {
            EXPECT_EQ(p.stream, p.type == AVMEDIA_TYPE_VIDEO ? videoIndex : audioIndex);
            EXPECT_FALSE(p.discontinuity);
        }
        const AVDictionaryEntry* info = av_dict_get(ctx->metadata, "live_avph_stream_info", nullptr, 0);
        ASSERT_NE(info, nullptr);
        // rfind with position 0 looks only at the start of the string, so this is a prefix test.
        // The fields after it are left open.
        EXPECT_EQ(std::string(info->value).rfind("video_key:1,video_last_dts:0,video_cur_dts:0,", 0), 0u)
            << info->value;
        avformat_close_input(&ctx);
        av_dict_free(&given);

        const auto requests = server->requests();
        // Exactly one request per input: nothing was reopened on the way.
        ASSERT_EQ(requests.size(), 2u);
        for (const auto& r : requests) {
            EXPECT_EQ(r.target, r.input == Input::kVideo ? c.videoTarget : c.audioTarget);
            // The server keeps header names in lower case, so "X-Avph-Test" is found under this
            // key. Finding it on both requests shows that the given dictionary reached both
            // inputs.
            ASSERT_EQ(r.headers.count("x-avph-test"), 1u);
            EXPECT_EQ(r.headers.at("x-avph-test"), "1");
        }
    }
}

// Both inputs have to open for avph to open. The failure of either one becomes the result of the
// whole open, with its own error code.
TEST(AvphPlayConcurrency, AnInputThatCannotOpenFailsTheOpen) {
    ASSERT_TRUE(zvtest::mediaReady("avph-video.flv") && zvtest::mediaReady("avph-audio.flv"));
    struct Case {
        const char* name;
        Input failing;
        Reply::Kind kind;
        int expected;
    } cases[] = {
        {"video 404", Input::kVideo, Reply::Kind::kNotFound, AVERROR_HTTP_NOT_FOUND},
        {"audio 404", Input::kAudio, Reply::Kind::kNotFound, AVERROR_HTTP_NOT_FOUND},
        {"audio never answers, then the player gives up", Input::kAudio, Reply::Kind::kSilent, AVERROR_EXIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = makeServer(false);
        ASSERT_TRUE(server->ok());
        Reply reply;
        reply.kind = c.kind;
        server->script(c.failing, {reply});
        // Written by the helper thread while the open polls it on other threads, hence atomic.
        std::atomic<int> interrupt{0};
        std::thread giveUp;
        // The open blocks this thread while an input is silent, so the interrupt has to come from
        // a second one. The 404 cases end by themselves.
        if (c.kind == Reply::Kind::kSilent) {
            giveUp = std::thread([&] {
                // Once both inputs asked (and the other one opened or is
                // opening), the player's interrupt ends the wait.
                server->waitForRequests(Input::kVideo, 1, std::chrono::seconds(30));
                server->waitForRequests(Input::kAudio, 1, std::chrono::seconds(30));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                interrupt.store(1);
            });
        }
        AVFormatContext* ctx = nullptr;
        EXPECT_EQ(avphtest::openAvph(&ctx, server->url(), {}, &interrupt), c.expected);
        // A failed open leaves no context behind, so there is nothing to close here.
        EXPECT_EQ(ctx, nullptr);
        // The thread uses server and interrupt by reference and has to end before they go out of
        // scope. Destroying a thread that is still joinable would also end the program.
        if (giveUp.joinable()) giveUp.join();
        // One request each: the failed input was not tried again, and the other input was started
        // as well.
        EXPECT_EQ(server->requestCount(Input::kVideo), 1u);
        EXPECT_EQ(server->requestCount(Input::kAudio), 1u);
    }
}

// Three opens against one server. Its list of requests keeps growing, so the expected totals are 2
// after the first open and 4 after the second.
TEST(AvphPlayConcurrency, HostNamesGoThroughThePlayersResolver) {
    ASSERT_TRUE(zvtest::mediaReady("avph-video.flv") && zvtest::mediaReady("avph-audio.flv"));
    auto server = makeServer(false);
    ASSERT_TRUE(server->ok());
    const std::string port = std::to_string(server->port());

    // Answered: the inputs go to the address and name the host.
    AVFormatContext* ctx = nullptr;
    ASSERT_EQ(avphtest::openAvph(&ctx, std::string("http://") + avphtest::kV4Host + ":" + port + "/live", {}), 0);
    EXPECT_EQ(std::string(ctx->url), "http://127.0.0.1:" + port + "/live");
    std::vector<Packet> packets;
    EXPECT_EQ(avphtest::readPackets(ctx, &packets, 20), 0);
    avformat_close_input(&ctx);
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        ASSERT_EQ(r.headers.count("host"), 1u);
        // The header added after a look-up holds the bare name without the port, unlike the one
        // FFmpeg writes itself, checked further down.
        EXPECT_EQ(r.headers.at("host"), avphtest::kV4Host);
    }

    // Never answered within the limit: the URL stays as it was.
    const auto start = Clock::now();
    // The option is in microseconds: 200000 is 200 ms. Running out of time does not fail the open,
    // which goes on with the name as given.
    ASSERT_EQ(avphtest::openAvph(&ctx, "http://localhost:" + port + "/live", {{"avph_dns_parse_timeout", "200000"}}),
              0);
    // The lower bound shows that the look-up was really waited for and not skipped.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(std::string(ctx->url), "http://localhost:" + port + "/live");
    packets.clear();
    EXPECT_EQ(avphtest::readPackets(ctx, &packets, 20), 0);
    avformat_close_input(&ctx);
    requests = server->requests();
    ASSERT_EQ(requests.size(), 4u);
    // Requests 0 and 1 belong to the first open, so index 3 is the last one of the second. With no
    // rewritten URL the Host header is FFmpeg's own, port included.
    EXPECT_EQ(requests[3].headers.at("host"), "localhost:" + port);

    // Switched off: no look-up at all.
    const size_t lookups = avphtest::lookups().size();
    ASSERT_EQ(avphtest::openAvph(&ctx, "http://localhost:" + port + "/live", {{"avph_dns_parse_enable", "0"}}), 0);
    EXPECT_EQ(std::string(ctx->url), "http://localhost:" + port + "/live");
    avformat_close_input(&ctx);
    EXPECT_EQ(avphtest::lookups().size(), lookups);
    EXPECT_EQ(avphtest::openLookups(), 0);
}

// Reads until the video reaches `untilDts`, an error, or the limit; the
// error that ended it (0 when the video got there).
int readUntilVideo(AVFormatContext* ctx, std::vector<Packet>* out, int64_t untilDts) {
    for (;;) {
        // Asks for one packet more than the vector holds, so that each packet is looked at before
        // another one is read.
        const int ret = avphtest::readPackets(ctx, out, out->size() + 1);
        if (ret < 0) return ret;
        if (out->back().type == AVMEDIA_TYPE_VIDEO && out->back().dts >= untilDts) return 0;
        // Without this limit, a stream whose video has stopped while audio goes on would keep the
        // loop running. The check comes after each packet, so it gives up at 2001.
        if (out->size() > 2000) return AVERROR_BUG;
    }
}

// The lag is the difference in progress of the two inputs. Audio stops near 1000, so the limit of
// 1500 is passed once video is a little beyond 2500, which leaves about a second of video up to
// 3600 to see the audio return.
TEST(AvphLiveConcurrency, TheLaggingInputIsReopened) {
    ASSERT_TRUE(zvtest::mediaReady("avph-video.flv") && zvtest::mediaReady("avph-audio.flv"));
    auto server = makeServer(true);
    ASSERT_TRUE(server->ok());
    // The audio input stops after 1 s while the video goes on live.
    Reply stall;
    stall.kind = Reply::Kind::kStall;
    stall.untilMs = 1000;
    // Only the first audio request is scripted to stall. The request made by the reopen gets the
    // server's normal answer, so audio can go on.
    server->script(Input::kAudio, {stall});
    AVFormatContext* ctx = nullptr;
    ASSERT_EQ(avphtest::openAvph(&ctx, server->url(),
                                 {{"avph_enable_auto_reopen", "1"}, {"avph_max_av_diff", "1500"}}),
              0);
    std::vector<Packet> packets;
    EXPECT_EQ(readUntilVideo(ctx, &packets, 3600), 0);
    avformat_close_input(&ctx);

    // A lower bound, as the audio may be reopened more than once. The video count is exact,
    // because the input that is ahead must not be touched.
    EXPECT_GE(server->requestCount(Input::kAudio), 2u) << "the audio input was opened again";
    EXPECT_EQ(server->requestCount(Input::kVideo), 1u) << "the video input went on";
    for (const auto& r : server->requests()) {
        if (r.input == Input::kAudio) {
            // A reopened audio input uses the same address as before. The extra abr_pts parameter
            // appears only on a reopened video input, in the next test.
            EXPECT_EQ(r.target, "/live?only_audio=1");
        }
    }
    const std::vector<Packet> video = only(packets, AVMEDIA_TYPE_VIDEO);
    const std::vector<Packet> audio = only(packets, AVMEDIA_TYPE_AUDIO);
    EXPECT_TRUE(strictlyIncreasing(video));
    ASSERT_FALSE(video.empty());
    // One frame every 40 ms from 0: a last dts of 3600 means 3600 / 40 + 1 = 91 frames.
    EXPECT_EQ(video.size(), static_cast<size_t>(video.back().dts / 40 + 1)) << "no video frame lost";
    EXPECT_TRUE(nonDecreasing(audio)) << "no audio time goes back";
    ASSERT_FALSE(audio.empty());
    // Together with the next check this shows audio from both connections: some from before the
    // stall at 1000 ms and some from after it.
    EXPECT_LT(audio.front().dts, 1000);
    EXPECT_GE(audio.back().dts, 2000) << "audio from the live edge after the reopen";
    // The hole in the audio is not marked as a discontinuity on either stream.
    for (const Packet& p : packets) EXPECT_FALSE(p.discontinuity);
}

// The video connection breaks at 1500 ms while audio goes on. Depending on the options, the error
// ends the read, or the video is opened again and takes over at a key frame, with a mark if the
// time jumped.
TEST(AvphLiveConcurrency, AVideoInputFailingWhilePlaying) {
    ASSERT_TRUE(zvtest::mediaReady("avph-video.flv") && zvtest::mediaReady("avph-audio.flv"));
    struct Case {
        const char* name;
        bool reopen;       // read errors reopen instead of ending the read
        int64_t shiftMs;   // of the second video answer
    } cases[] = {
        {"the error ends the read", false, 0},
        {"reopened from the live edge", true, 0},
        {"reopened with a 20 s jump", true, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = makeServer(true);
        ASSERT_TRUE(server->ok());
        Reply cut;
        cut.kind = Reply::Kind::kCut;
        cut.untilMs = 1500;
        Reply again;
        // A shift of 0 leaves the second answer on the same time line; 20000 moves its timestamps
        // 20 s ahead.
        again.shiftMs = c.shiftMs;
        server->script(Input::kVideo, {cut, again});
        std::map<std::string, std::string> options;
        // Without these two options a read error ends the read, which is what the first case
        // expects.
        if (c.reopen) options = {{"avph_read_error_exit", "0"}, {"avph_read_error_reopen", "1"}};
        AVFormatContext* ctx = nullptr;
        ASSERT_EQ(avphtest::openAvph(&ctx, server->url(), options), 0);
        std::vector<Packet> packets;
        // The target lies behind the cut at 1500, so it can be reached only with packets of the
        // second connection: 2500 without a shift, 22500 with one.
        const int ended = readUntilVideo(ctx, &packets, 2500 + c.shiftMs);
        // Closed before the checks, so that no input thread can add a request while the counts are
        // compared.
        avformat_close_input(&ctx);
        const std::vector<Packet> video = only(packets, AVMEDIA_TYPE_VIDEO);
        const std::vector<Packet> audio = only(packets, AVMEDIA_TYPE_AUDIO);
        ASSERT_FALSE(video.empty());
        ASSERT_FALSE(audio.empty());
        EXPECT_TRUE(nonDecreasing(audio));

        if (!c.reopen) {
            EXPECT_LT(ended, 0);
            // The input's own error has to come through, not the code that stands for an
            // interrupt.
            EXPECT_NE(ended, AVERROR_EXIT);
            EXPECT_EQ(server->requestCount(Input::kVideo), 1u);
            // With 40 ms steps, the last frame before the cut is at 1480 at the latest.
            EXPECT_LT(video.back().dts, 1500);
            EXPECT_LT(audio.back().dts, 3000) << "the read ended with the video's error, before the audio's end";
            continue;
        }
        EXPECT_EQ(ended, 0);
        ASSERT_EQ(server->requestCount(Input::kVideo), 2u);
        // Two video requests and one audio request: the working audio input was left alone.
        EXPECT_EQ(server->requests().size(), 3u);
        std::vector<std::string> videoTargets;
        for (const auto& r : server->requests()) {
            if (r.input == Input::kVideo) videoTargets.push_back(r.target);
        }
        ASSERT_EQ(videoTargets.size(), 2u);
        EXPECT_EQ(videoTargets[0], "/live?only_video=1");
        // The address already has a query, so the extra parameter is joined with '&'.
        EXPECT_EQ(videoTargets[1], "/live?only_video=1&abr_pts=0");

        // Where the reopened input takes over: a key frame, never going back.
        EXPECT_TRUE(strictlyIncreasing(video));
        // Frames within one connection are 40 ms apart, so the first larger step is where the
        // second connection takes over. Index 0 has no predecessor and can therefore stand for "no
        // gap found".
        size_t gap = 0;
        for (size_t i = 1; i < video.size(); ++i) {
            if (video[i].dts - video[i - 1].dts > 40) {
                gap = i;
                break;
            }
        }
        ASSERT_GT(gap, 0u);
        EXPECT_LT(video[gap - 1].dts, 1500);
        EXPECT_TRUE(video[gap].key);
        for (size_t i = 0; i < video.size(); ++i) {
            // The mark belongs on exactly one packet, the first after a 20 s jump. The short gap
            // of an ordinary reopen gets none.
            EXPECT_EQ(video[i].discontinuity, c.shiftMs > 0 && i == gap) << "video packet " << i;
        }
        if (c.shiftMs > 0) {
            // The new packets keep their shifted time instead of being moved back next to the old
            // ones: the first is at 21000 or later.
            EXPECT_GE(video[gap].dts, c.shiftMs + 1000);
        }
    }
}

// Both inputs fall silent but stay connected, so there is neither data nor an error. The cases are
// the three ways for a read to end then: its time limit, the limit on empty passes, and the
// interrupt.
TEST(AvphLiveConcurrency, ReadsWithoutPackets) {
    ASSERT_TRUE(zvtest::mediaReady("avph-video.flv") && zvtest::mediaReady("avph-audio.flv"));
    struct Case {
        const char* name;
        std::map<std::string, std::string> options;
        int interruptAfterMs; // -1: none
        int expected;
        // The shortest time the failing read has to block. It is checked only for the cases
        // without an interrupt.
        std::chrono::milliseconds atLeast;
    } cases[] = {
        {"read timeout", {{"avph_timeout", "300000"}}, -1, AVERROR(ETIMEDOUT), std::chrono::milliseconds(300)},
        // 101 waits of 5 ms, then the 102nd empty pass gives up.
        {"empty passes with both error options off",
         {{"avph_timeout", "0"}, {"avph_read_error_exit", "0"}, {"avph_read_error_reopen", "0"}},
         -1,
         AVERROR_EXIT,
         std::chrono::milliseconds(505)},
        {"interrupted", {{"avph_timeout", "0"}}, 200, AVERROR_EXIT, std::chrono::milliseconds(200)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = makeServer(false);
        ASSERT_TRUE(server->ok());
        // Both inputs stop after half a second of media and stay connected.
        Reply stall;
        stall.kind = Reply::Kind::kStall;
        // Up to 500 ms there are 13 video frames, dts 0 to 480. The rest of the 30 packets read
        // below has to be audio.
        stall.untilMs = 500;
        server->script(Input::kVideo, {stall});
        server->script(Input::kAudio, {stall});
        std::atomic<int> interrupt{0};
        AVFormatContext* ctx = nullptr;
        ASSERT_EQ(avphtest::openAvph(&ctx, server->url(), c.options, &interrupt), 0);
        // Everything sent is read first.
        std::vector<Packet> packets;
        while (packets.size() < 30) ASSERT_EQ(avphtest::readPackets(ctx, &packets, packets.size() + 1), 0);
        // Started only after the first packets are in, so the interrupt cannot disturb the open or
        // those reads.
        std::thread interrupter;
        if (c.interruptAfterMs >= 0) {
            interrupter = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.interruptAfterMs));
                interrupt.store(1);
            });
        }
        int ret = 0;
        Clock::time_point lastCall;
        AVPacket* pkt = av_packet_alloc();
        // Some packets may still be queued after the first 30, so reading goes on until an error.
        // The bound of 1000 keeps the loop finite if none comes.
        for (int i = 0; i < 1000 && ret >= 0; ++i) {
            // Set again before each call, so that the time measured below covers only the call
            // that failed and not the packets read before it.
            lastCall = Clock::now();
            ret = av_read_frame(ctx, pkt);
            av_packet_unref(pkt);
        }
        const auto waited = Clock::now() - lastCall;
        av_packet_free(&pkt);
        // The thread writes to interrupt, which lives only for this round of the loop.
        if (interrupter.joinable()) interrupter.join();
        EXPECT_EQ(ret, c.expected);
        // The interrupter starts its 200 ms before the last read begins, so that read may block
        // for less. No lower bound would hold there.
        if (c.interruptAfterMs < 0) {
            EXPECT_GE(waited, c.atLeast);
        }
        // Closing releases both inputs, blocked on their silent connections.
        avformat_close_input(&ctx);
        // Still two requests: silence ended the read without either input being opened again.
        EXPECT_EQ(server->requests().size(), 2u);
    }
}

} // namespace
