// Seeks in a qash play through the reader stage and its demuxer, over the
// ladder from the loopback server: in every range mode, with and without
// the download thread and with either download service, the first picture
// after each seek is the one ffmpeg decodes at the landing time, read with
// one request at most.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
}

#include "tests/demux/FormaterTestSupport.h"
#include "tests/demux/QashDemuxSupport.h"
#include "tests/support/TestMedia.h"

namespace {

using namespace zvtest::qashdemux;
using namespace zvtest::fmt;
using com::xq::zvm::AVBuffer;
using com::xq::zvm::Light;
using Behaviour = zvtest::LoopbackHttpServer::Behaviour;

// The picture hashes of a framemd5 file by presentation time (ms).
std::map<int64_t, std::string> framemd5ByMs(const std::string& path) {
    std::map<int64_t, std::string> out;
    std::ifstream in(path);
    std::string line;
    int num = 1;
    int den = 1;
    while (std::getline(in, line)) {
        if (line.rfind("#tb 0:", 0) == 0) {
            std::sscanf(line.c_str() + 6, " %d/%d", &num, &den);
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        long long dts = 0;
        long long pts = 0;
        char hash[64] = {0};
        if (std::sscanf(line.c_str(), "%*d, %lld, %lld, %*d, %*d, %63s", &dts, &pts, hash) != 3) continue;
        out[av_rescale(pts, 1000LL * num, den)] = hash;
    }
    return out;
}

std::string pictureMd5(const AVFrame* frame) {
    const auto format = static_cast<AVPixelFormat>(frame->format);
    const int size = av_image_get_buffer_size(format, frame->width, frame->height, 1);
    if (size <= 0) return "";
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    av_image_copy_to_buffer(bytes.data(), size, frame->data, frame->linesize, format, frame->width, frame->height, 1);
    uint8_t digest[16];
    av_md5_sum(digest, bytes.data(), size);
    char text[33];
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// A decoder for one rendition's video: a key packet alone gives its picture.
class KeyPictureDecoder {
public:
    explicit KeyPictureDecoder(const std::string& file) {
        AVFormatContext* s = nullptr;
        if (avformat_open_input(&s, file.c_str(), nullptr, nullptr) < 0) return;
        const int index = av_find_best_stream(s, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (index >= 0) {
            const AVCodec* codec = avcodec_find_decoder(s->streams[index]->codecpar->codec_id);
            mContext = codec ? avcodec_alloc_context3(codec) : nullptr;
            if (mContext && (avcodec_parameters_to_context(mContext, s->streams[index]->codecpar) < 0 ||
                             avcodec_open2(mContext, codec, nullptr) < 0)) {
                avcodec_free_context(&mContext);
            }
        }
        avformat_close_input(&s);
    }
    ~KeyPictureDecoder() { avcodec_free_context(&mContext); }
    bool ready() const { return mContext != nullptr; }

    std::string decode(const uint8_t* data, int size) {
        avcodec_flush_buffers(mContext);
        AVPacket* pkt = av_packet_alloc();
        av_new_packet(pkt, size);
        memcpy(pkt->data, data, static_cast<size_t>(size));
        pkt->flags |= AV_PKT_FLAG_KEY;
        std::string hash;
        if (avcodec_send_packet(mContext, pkt) >= 0 && avcodec_send_packet(mContext, nullptr) >= 0) {
            AVFrame* frame = av_frame_alloc();
            if (avcodec_receive_frame(mContext, frame) >= 0) hash = pictureMd5(frame);
            av_frame_free(&frame);
        }
        av_packet_free(&pkt);
        return hash;
    }

private:
    AVCodecContext* mContext = nullptr;
};

struct Landing {
    int64_t pts = -1;
    bool key = false;
    std::string hash;
};

class FormaterQashSeekTest : public QashDemuxBase {
protected:
    void SetUp() override {
        QashDemuxBase::SetUp();
        if (IsSkipped()) return;
        Lines::quiet();
        host.panel->set(96, 0);
        host.panel->set(25151, 0);
        host.panel->set(25158, 800000);
        host.panel->set(25188, 1);     // keep alive at the end
        host.panel->set(573, 150000);  // video range size
        host.panel->set(574, 20000);   // audio range size
        host.panel->set(575, 2000);    // video range time
        host.panel->set(576, 2000);    // audio range time
        host.panel->setPtr(368, reinterpret_cast<long>(&loadControl));
        host.panel->setUrl(manifestUrl());
    }
    void TearDown() override {
        stopFormater();
        QashDemuxBase::TearDown();
    }
    void stopFormater() {
        if (formater) {
            formater->stop();
            formater->close();
        }
        formater = Light<zvtest::fmt::TestFormater>();
    }
    zvtest::fmt::TestFormater& run(int rangeMode, bool thread, bool eventContext) {
        host.panel->set(571, rangeMode);
        host.panel->config->setIntValue(42042, thread ? 1 : 0);
        host.panel->config->setIntValue(42131, eventContext ? 1 : 0);
        formater = Light<zvtest::fmt::TestFormater>::makeNew(402, 1, 800, &host, host.panel, nullptr);
        formater->setHandler(handler);
        EXPECT_EQ(formater->open(), 0);
        EXPECT_EQ(formater->start(), 0);
        EXPECT_TRUE(zvtest::fmt::waitUntil([this] { return formater->mStreamQueues[0].count() >= 20; }));
        return *formater;
    }
    // Pulls video until the first packet of `serial` (or hidden before the
    // target) that follows the seeked buffer; audio is drained meanwhile.
    Landing landing(zvtest::fmt::TestFormater& f, int serial, KeyPictureDecoder& decoder) {
        Landing out;
        bool seeked = false;
        bool flushed = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            AVBuffer* a = nullptr;
            while (f.read(a, (1 << 16) | 0x7fff) == 0 && a) {
                a->giveBack();
                a = nullptr;
            }
            AVBuffer* b = nullptr;
            if (f.read(b, (0 << 16) | 20) != 0 || !b) continue;
            const zvtest::fmt::Pulled p = zvtest::fmt::describe(b);
            // After the seeked buffer of the serial and the flush that follows it
            // (a packet read before the seek may come between the two).
            if (p.type == com::xq::zvm::kBufferControl && p.code == 8 && p.serial == serial) seeked = true;
            if (seeked && p.type == com::xq::zvm::kBufferControl && p.code == 12) flushed = true;
            if (flushed && p.type == com::xq::zvm::kBufferPacket && (p.serial == serial || p.serial == -2)) {
                out.pts = p.pts;
                out.key = (p.flags & 1) != 0;
                out.hash = decoder.decode(b->getData(), static_cast<int>(b->getSize()));
                b->giveBack();
                return out;
            }
            b->giveBack();
        }
        return out;
    }

    zvtest::fmt::FormaterLink link;
    zvtest::fmt::FixedLoadControl loadControl{30};
    Light<zvtest::fmt::FormaterHost> hostRef = Light<zvtest::fmt::FormaterHost>::makeNew();
    zvtest::fmt::FormaterHost& host = *hostRef;
    com::xq::yqbkit::RefPtr<zvtest::fmt::RecordingLooper> looper =
        com::xq::yqbkit::RefPtr<zvtest::fmt::RecordingLooper>::makeNew();
    com::xq::yqbkit::RefPtr<com::xq::zvm::AVHandler> handler =
        com::xq::yqbkit::RefPtr<com::xq::zvm::AVHandler>::makeNew(com::xq::yqbkit::RefPtr<com::xq::zvm::AVLooper2>(looper));
    Light<zvtest::fmt::TestFormater> formater;
};

// Range requests of the file since the request with number `from`: starts.
std::vector<int64_t> startsSince(const zvtest::LoopbackHttpServer& server, const std::string& path, size_t from) {
    std::vector<int64_t> out;
    const auto all = server.requests();
    for (size_t i = from; i < all.size(); ++i) {
        const auto it = all[i].headers.find("range");
        if (all[i].path != path || it == all[i].headers.end() || it->second.rfind("bytes=", 0) != 0) continue;
        out.push_back(std::atoll(it->second.c_str() + 6));
    }
    return out;
}

TEST_F(FormaterQashSeekTest, TheFirstPictureAfterEachSeekIsTheOneOfItsLandingTime) {
    ASSERT_TRUE(zvtest::mediaReady("qash-v800.framemd5")) << "missing test media";
    const std::map<int64_t, std::string> reference = framemd5ByMs(zvtest::mediaPath("qash-v800.framemd5"));
    ASSERT_EQ(reference.size(), 200u);
    KeyPictureDecoder decoder(zvtest::mediaPath("qash-v800.mp4"));
    ASSERT_TRUE(decoder.ready());
    const auto& v800 = byId(12);
    // Seek targets (ms) and the segment each lands in.
    const struct {
        int time;
        size_t segment;
    } targets[] = {{4500, 2}, {1000, 0}, {6500, 3}, {2500, 1}, {300, 0}, {5200, 2}};
    const struct {
        bool thread;
        bool eventContext;
    } services[] = {{false, false}, {true, false}, {true, true}};
    for (int mode = 0; mode <= 5; ++mode) {
        for (const auto& service : services) {
            SCOPED_TRACE("range mode " + std::to_string(mode) + (service.thread ? " thread" : "") +
                         (service.eventContext ? " event context" : ""));
            zvtest::fmt::TestFormater& f = run(mode, service.thread, service.eventContext);
            int serial = 0;
            for (const auto& target : targets) {
                SCOPED_TRACE("seek to " + std::to_string(target.time));
                const size_t requests = server.requestCount();
                ++serial;
                AVCtlPack5 seek(1, 113, target.time, 96, serial, 114, -1, 556, 0, 557, 0);
                ASSERT_EQ(f.write(&seek), 0);
                const Landing l = landing(f, serial, decoder);
                ASSERT_GE(l.pts, 0) << "no picture after the seek";
                EXPECT_TRUE(l.key);
                // The key picture of the segment: 80 ms after its start.
                EXPECT_EQ(l.pts, static_cast<int64_t>(2000 * target.segment + 80));
                const auto it = reference.find(l.pts);
                ASSERT_NE(it, reference.end()) << l.pts;
                EXPECT_EQ(l.hash, it->second) << l.pts;
                // The landing is read with one request at most (none when the
                // open range holds it), from the segment's header or its first
                // sample (when the child knows the header).
                const int64_t at = v800.moofOffsets[target.segment];
                size_t landingOpens = 0;
                for (const int64_t start : startsSince(server, "/" + v800.name, requests)) {
                    landingOpens += start >= at && start < at + 4096 ? 1 : 0;
                }
                // With the download thread the range from the segment's header
                // may have been handed to it before the seek (its request then
                // arrives after the seek).
                EXPECT_LE(landingOpens, service.thread ? 2u : 1u);
            }
            stopFormater();
        }
    }
}

} // namespace

namespace {

// Seeks written while the reader reads and the download thread fetches
// ranges ahead, then the close, with seeks still arriving.
class FormaterQashSeekConcurrency : public FormaterQashSeekTest {};

TEST_F(FormaterQashSeekConcurrency, SeeksRaceDownloadsAndClose) {
    server.setThrottle(16384, std::chrono::milliseconds(1));
    const int times[] = {4500, 300, 6500, 2500, 7900, 1000, 5200};
    for (const bool eventContext : {false, true}) {
        for (const int mode : {0, 1, 3}) {
            SCOPED_TRACE("range mode " + std::to_string(mode) + (eventContext ? " event context" : ""));
            zvtest::fmt::TestFormater& f = run(mode, true, eventContext);
            std::atomic<bool> stop{false};
            std::atomic<int> written{0};
            Light<zvtest::fmt::TestFormater> held = formater; // the writer's own reference
            std::thread writer([&, held] {
                int serial = 0;
                while (!stop) {
                    ++serial;
                    AVCtlPack5 seek(1, 113, times[serial % 7], 96, serial, 114, -1, 556, 0, 557, 0);
                    if (held->write(&seek) == 0) ++written;
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                }
            });
            // Pulled as the decoders do, until enough seeks went in.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (written.load() < 60 && std::chrono::steady_clock::now() < until) {
                for (int slot = 0; slot < 2; ++slot) {
                    AVBuffer* b = nullptr;
                    if (f.read(b, (slot << 16) | 5) == 0 && b) b->giveBack();
                }
            }
            EXPECT_GE(written.load(), 60);
            // Closed while seeks still arrive and ranges are being fetched.
            stopFormater();
            stop = true;
            writer.join();
            held = Light<zvtest::fmt::TestFormater>();
        }
    }
}

} // namespace
