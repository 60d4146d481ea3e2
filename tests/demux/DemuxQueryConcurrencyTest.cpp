// The demuxer's context-metadata queries from another thread while the
// reading thread's demuxer rewrites the context metadata on every packet,
// as live demuxers do with their switch costs and texts.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}

#include "core/zvm/AVBuffer.h"
#include "core/zvm/Strong.h"
#include "platform/ffext/FFInputFormat.h"
#include "player/demux/FFDemuxer.h"
#include "tests/demux/DemuxTestParent.h"

namespace {

using com::xq::zvm::AVBuffer;
using com::xq::zvm::RefStr;
using com::xq::zvm::Strong;
using com::xq::zvm::player::FFDemuxer;

// The last switch cost the format wrote (its packet count).
std::atomic<int64_t> gLastCost{-1};

// FFmpeg allocates this zero-filled from priv_data_size, so the count starts at 0 without an init
// step.
struct RewriteContext {
    int64_t packets;
};

int rewriteReadHeader(AVFormatContext* s) {
    AVStream* st = avformat_new_stream(s, nullptr);
    if (!st) return AVERROR(ENOMEM);
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    st->codecpar->sample_rate = 8000;
    av_channel_layout_default(&st->codecpar->ch_layout, 1);
    // Timestamps are in milliseconds, so the packet times below need no conversion.
    st->time_base = AVRational{1, 1000};
    s->bit_rate = 128000;
    av_dict_set(&s->metadata, "live_abr_request_url", "http://127.0.0.1/a.flv", 0);
    return 0;
}

// A 20 ms packet; the context metadata is rewritten each time (the old
// values are freed).
int rewriteReadPacket(AVFormatContext* s, AVPacket* pkt) {
    auto* c = static_cast<RewriteContext*>(s->priv_data);
    const int ret = av_new_packet(pkt, 320);
    if (ret < 0) return ret;
    std::memset(pkt->data, 0, 320);
    pkt->stream_index = 0;
    // The count is used before its increment, so packets start at 0, 20, 40 ms. 320 bytes are 160
    // mono 16-bit samples, which last 20 ms at 8000 Hz.
    pkt->pts = pkt->dts = c->packets * 20;
    pkt->duration = 20;
    pkt->flags |= AV_PKT_FLAG_KEY;
    ++c->packets;
    // Written after the increment, so the first packet stores 1 and a cost of 0 never appears.
    av_dict_set_int(&s->metadata, "live_abr_switch_cost", c->packets, 0);
    const std::string info = "index:" + std::to_string(c->packets) + ",pts_diff:0";
    av_dict_set(&s->metadata, "live_abr_stream_info", info.c_str(), 0);
    gLastCost.store(c->packets);
    return 0;
}

// Matches by URL prefix alone, since there is no data to look at; 12 is the length of
// "metarewrite:" with its colon.
int rewriteProbe(const AVProbeData* p) {
    return p->filename && std::strncmp(p->filename, "metarewrite:", 12) == 0 ? AVPROBE_SCORE_MAX : 0;
}

AVInputFormat makeRewriteFormat() {
    AVInputFormat f{};
    f.name = "metarewrite";
    // Keeps FFmpeg from opening any I/O for the made-up URL.
    f.flags = AVFMT_NOFILE;
    f.priv_data_size = sizeof(RewriteContext);
    f.read_probe = rewriteProbe;
    f.read_header = rewriteReadHeader;
    f.read_packet = rewriteReadPacket;
    return f;
}

// Format and record have static storage, so the pointers passed at registration stay valid for as
// long as any demuxer uses them.
const AVInputFormat kRewriteFormat = makeRewriteFormat();
const zvplatform::ffext::ZvInputFormat kRewriteRecord{&kRewriteFormat, nullptr, nullptr};

std::string strongText(const FFDemuxer& demuxer, int key) {
    Strong<RefStr> text;
    if (demuxer.getStrong(key, text) != 0) return "<none>";
    return text && text->text() ? text->text() : "";
}

// One thread reads packets, which makes the format replace its metadata strings, while this thread
// keeps querying the same entries. A query that used a freed string could show up as a wrong value
// or a crash.
TEST(DemuxQueryConcurrencyTest, ContextMetadataQueriesWhileTheReaderRewritesIt) {
    zvtest::DemuxTestParent parent;
    parent.ints[174] = 8;
    // The parent looks ints up with their slot bits, so slot 1 needs its own entry beside slot 0.
    parent.ints[174 | (1 << 16)] = 8;
    ASSERT_EQ(zvplatform::ffext::zv_register_input_format(&kRewriteRecord, zvplatform::ffext::kZvInputFormatSize), 0);
    auto demuxer = parent.makeDemuxer("metarewrite://live");
    ASSERT_EQ(demuxer->open(), 0);
    ASSERT_EQ(demuxer->start(), 0);
    // Equals the header's bit_rate, and also 8000 Hz times 16 bits for one channel.
    EXPECT_EQ(demuxer->getInt64Value(161, 0), 128000u);

    std::atomic<bool> done{false};
    int delivered = 0;
    std::thread reader([&] {
        // Stops at 300 packets; the 3000 tries bound the loop when reads return no buffer.
        for (int i = 0; i < 3000 && delivered < 300; ++i) {
            AVBuffer* buffer = nullptr;
            demuxer->read(buffer, 0);
            if (!buffer) continue;
            buffer->giveBack();
            ++delivered;
        }
        done.store(true);
    });
    int asked = 0;
    // The second condition forces one round of queries even if the reader has already finished.
    while (!done.load() || asked == 0) {
        const auto cost = static_cast<int64_t>(demuxer->getInt64Value(525, 0));
        EXPECT_GE(cost, 1);
        // A missing entry gives -1, not the default of 7 passed in.
        EXPECT_EQ(demuxer->getInt64Value(988, 7), static_cast<unsigned long long>(-1)) << "absent";
        EXPECT_EQ(demuxer->getIntValue(524, 7), -1) << "absent";
        EXPECT_EQ(demuxer->getInt64Value(44, 0), 128000u);
        char* json = reinterpret_cast<char*>(demuxer->getPtrValue(520));
        ASSERT_NE(json, nullptr);
        EXPECT_NE(std::strstr(json, "live_abr_switch_cost"), nullptr) << json;
        // The caller owns the returned array.
        delete[] json;
        EXPECT_EQ(strongText(*demuxer, 523).rfind("index:", 0), 0u);
        EXPECT_EQ(strongText(*demuxer, 989), "http://127.0.0.1/a.flv");
        EXPECT_NE(strongText(*demuxer, 1089), "<none>");
        ++asked;
    }
    // delivered is a plain int, so it may be read here only after the join.
    reader.join();
    EXPECT_EQ(delivered, 300);
    // The copy follows every rewrite: after the reads, the last one.
    const int64_t last = gLastCost.load();
    // Compared with the format's own counter, because that counts packets read by FFmpeg and need
    // not equal delivered.
    EXPECT_EQ(static_cast<int64_t>(demuxer->getInt64Value(525, 0)), last);
    EXPECT_EQ(strongText(*demuxer, 523), "index:" + std::to_string(last) + ",pts_diff:0");
    demuxer->stop();
    demuxer->close();
    EXPECT_EQ(demuxer->getInt64Value(525, 0), static_cast<unsigned long long>(-1)) << "no context, no metadata";
    EXPECT_EQ(demuxer->getPtrValue(520), 0);
}

} // namespace
