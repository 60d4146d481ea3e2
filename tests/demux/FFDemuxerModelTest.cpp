/*
 * Checks the demuxer without playing media: the keys it answers itself or passes up, the format
 * type and input format it settles on, the errors it treats as final, and how it describes an
 * FFmpeg stream. A DemuxTestParent plays the stage above: a test puts values into its maps, acts
 * on a demuxer made by it, and reads the outcome from the demuxer, the parent or a parameter
 * object. The stream tests build an AVStream by hand and pass it to initStream, so no input is
 * needed. The one test that calls open expects it to fail for want of a registered demuxer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "core/zvm/AVParameter.h"
#include "player/demux/FFDemuxer.h"
#include "player/formats/drevo/Drevo.h"
#include "player/formats/QashApi.h"
#include "tests/demux/DemuxTestParent.h"

namespace {

using com::xq::zvm::AudioParameter;
using com::xq::zvm::AVIntPair;
using com::xq::zvm::VideoParameter;
using com::xq::zvm::player::FFDemuxer;

// Reads a key whose value is a pair of integers. The pair starts as 0/0, so a key that writes
// nothing reads as 0/0 and not as stack garbage.
AVIntPair pairOf(const com::xq::zvm::StreamParameter& parameter, int key) {
    AVIntPair pair{0, 0};
    parameter.getValue(key, &pair, sizeof(pair));
    return pair;
}

TEST(AVDemuxerTest, ModelKeys) {
    zvtest::DemuxTestParent parent;
    auto demuxer = parent.makeDemuxer("");
    EXPECT_EQ(demuxer->features(), 10);
    EXPECT_EQ(demuxer->sourceId(), 0);
    EXPECT_EQ(demuxer->ownerId(), 800);
    // The fallback passed is 0, so the -1 is the demuxer's own answer for key 549 before any open.
    EXPECT_EQ(demuxer->getIntValue(549, 0), -1);
    EXPECT_EQ(demuxer->setIntValue(25151, 1), 0);
    EXPECT_EQ(demuxer->setIntValue(25001, 1), -1); // not taken
    const char url[] = "file:///a.mp4";
    // The length 8 cuts the text right after the third slash, in the middle of the array and
    // without a terminator there, so the demuxer has to add its own.
    EXPECT_EQ(demuxer->setValue(151, url, 8), 0);
    EXPECT_STREQ(demuxer->url(), "file:///"); // a copy of exactly the bytes given
    // Keys the demuxer does not hold go up to the reader stage.
    parent.ints[12345] = 9;
    EXPECT_EQ(demuxer->getIntValue(12345, 0), 9);
    // A replaced configuration is the one read from then on.
    auto config = com::xq::yqbkit::RefPtr<com::xq::zvm::AVConfig>::makeNew();
    // With 42124 set, the attempt's own error decides in checkErrorCode2, which makes the
    // forbidden error below final although key 191 holds nothing.
    config->setIntValue(42124, 1);
    EXPECT_EQ(demuxer->setRefDyn(179, com::xq::yqbkit::RefDyn<com::xq::zvm::AVConfig>(config.get())), 0);
    EXPECT_TRUE(demuxer->checkErrorCode2(AVERROR_HTTP_FORBIDDEN));
}

TEST(FFDemuxerFormatTest, FormatTypeFollowsForcedTypeUrlAndProbedName) {
    AVInputFormat webrtc{};
    webrtc.name = "WebRTC";
    AVInputFormat other{};
    other.name = "matroska,webm";
    struct Case {
        const char* forced; // string key 30031
        const char* url;
        const AVInputFormat* probed;
        int expected;
    };
    const Case cases[] = {
        {"tsl", "http://h/a", nullptr, 4},      {"hls", "http://h/a", nullptr, 4},
        {"lls", "http://h/a", nullptr, 10},     {"avph", "http://h/a", nullptr, 8},
        {"drevo", "http://h/a", nullptr, 9},    {"cmaf", "http://h/a", nullptr, 3},
        {"live", "http://h/a", nullptr, 11},    {"HLS", "http://h/a", nullptr, 0},
        {"other", "http://h/a", av_find_input_format("dash"), 0},
        {"", "mem://qash/manifest", nullptr, 6}, {"", "mem://hls/x", av_find_input_format("mov"), 4},
        {"", "mem://other", av_find_input_format("mov"), 0},
        {"", "http://h/a", nullptr, 0},         {"", "http://h/a", av_find_input_format("mov"), 1},
        {"", "http://h/a", av_find_input_format("flv"), 2}, {"", "http://h/a", av_find_input_format("mp3"), 7},
        {"", "http://h/a", av_find_input_format("hls"), 4}, {"", "http://h/a", &webrtc, 10},
        {"", "http://h/a", &other, 0},
    };
    for (const Case& c : cases) {
        // Each case gets its own parent, because both the forced name and the resulting type in
        // key 243 are stored there and would leak into the next case.
        zvtest::DemuxTestParent parent;
        if (*c.forced) parent.strings[30031] = c.forced;
        auto demuxer = parent.makeDemuxer(c.url);
        EXPECT_EQ(demuxer->setFormatType(c.probed), c.expected) << c.forced << " " << c.url;
        // setFormatType also publishes the type to the parent under key 243, where other stages
        // can read it.
        EXPECT_EQ(parent.getIntValue(243, -1), c.expected);
    }
}

// format_probe maps a format type to the input format to be forced, or to null when there is none.
// The order matters: type 10 is null at first and gives a format once key 1119 is filled.
TEST(FFDemuxerFormatTest, ForcedInputFormats) {
    zvtest::DemuxTestParent parent;
    auto demuxer = parent.makeDemuxer("http://h/a");
    // The qash demuxer is ours and always there; avph is not registered in
    // this test.
    EXPECT_EQ(demuxer->format_probe(6), com::xq::zvm::ffmpeg::qash_iformat());
    EXPECT_NE(demuxer->format_probe(6), nullptr);
    EXPECT_EQ(demuxer->format_probe(8), nullptr);
    // The live demuxer of type 9, once registered (the set-up does it).
    ASSERT_EQ(com::xq::zvm::ffmpeg::registerDrevoFormat(), 0);
    EXPECT_EQ(demuxer->format_probe(9), com::xq::zvm::ffmpeg::drevo_input_format());
    EXPECT_EQ(demuxer->format_probe(10), nullptr);
    EXPECT_EQ(demuxer->format_probe(1), nullptr);
    AVInputFormat external{};
    external.name = "external";
    // The address of the format travels as a 64-bit integer. The demuxer hands back that very
    // pointer, so the AVInputFormat has to outlive its use.
    parent.int64s[1119] = static_cast<long long>(reinterpret_cast<intptr_t>(&external));
    EXPECT_EQ(demuxer->format_probe(10), &external);
}

TEST(FFDemuxerFormatTest, UnregisteredLiveDemuxerFailsTheOpen) {
    zvtest::DemuxTestParent parent;
    parent.strings[30031] = "avph";
    auto demuxer = parent.makeDemuxer("http://127.0.0.1:9/live");
    // Forcing "avph" selects type 8, for which nothing is registered here. The error is that of
    // the missing demuxer and not one from connecting to the address.
    EXPECT_EQ(demuxer->open(), AVERROR_DEMUXER_NOT_FOUND);
}

// checkErrorCode sorts single error values into final ones and the rest, while checkErrorCode2
// also weighs the configuration and the player's last error.
TEST(FFDemuxerErrorTest, FinalErrors) {
    zvtest::DemuxTestParent parent;
    auto demuxer = parent.makeDemuxer("");
    const int finals[] = {AVERROR_HTTP_BAD_REQUEST,   AVERROR_HTTP_UNAUTHORIZED,  AVERROR_HTTP_FORBIDDEN,
                          AVERROR_HTTP_NOT_FOUND,     AVERROR_HTTP_OTHER_4XX,     AVERROR_HTTP_SERVER_ERROR,
                          AVERROR_DECODER_NOT_FOUND,  AVERROR_DEMUXER_NOT_FOUND,  AVERROR_PROTOCOL_NOT_FOUND,
                          AVERROR_PATCHWELCOME,       FFERRTAG('H', 'V', 'I', 'D'), FFERRTAG('H', 'T', 'Y', 'P'),
                          -59978,                     FFERRTAG('D', 'O', 'F', ' '), FFERRTAG('D', 'D', 'F', ' ')};
    for (const int error : finals) EXPECT_TRUE(demuxer->checkErrorCode(error)) << error;
    // Time-outs, refused connections, the end of input and an abort are not final, and neither are
    // success (0) and an unknown -1.
    const int others[] = {AVERROR(ETIMEDOUT), AVERROR(ECONNREFUSED), AVERROR_EOF, AVERROR_EXIT,
                          AVERROR_INVALIDDATA, -499494, -1, 0};
    for (const int error : others) EXPECT_FALSE(demuxer->checkErrorCode(error)) << error;

    // Only with configuration 42124 does the attempt's own error decide, or
    // through the player's last error (key 191).
    EXPECT_FALSE(demuxer->checkErrorCode2(AVERROR_PROTOCOL_NOT_FOUND));
    // The last error in key 191 is final, so the answer turns true even though the time-out passed
    // in is not a final error.
    parent.ints[191] = AVERROR_HTTP_SERVER_ERROR;
    EXPECT_TRUE(demuxer->checkErrorCode2(AVERROR(ETIMEDOUT)));
}

// FFmpeg calls interrupt_cb during blocking work and aborts when it returns non-zero. It gives 0
// only while both the demuxer and its parent are started, so stopping either one breaks off a
// pending open or read. A null argument gives 0, meaning no interruption.
TEST(FFDemuxerErrorTest, InterruptFollowsBothStates) {
    zvtest::DemuxTestParent parent;
    auto demuxer = parent.makeDemuxer("");
    EXPECT_EQ(FFDemuxer::interrupt_cb(demuxer.get()), 1); // not started
    demuxer->start();
    EXPECT_EQ(FFDemuxer::interrupt_cb(demuxer.get()), 0);
    parent.stop();
    EXPECT_EQ(FFDemuxer::interrupt_cb(demuxer.get()), 1);
    parent.start();
    demuxer->stop();
    EXPECT_EQ(FFDemuxer::interrupt_cb(demuxer.get()), 1);
    EXPECT_EQ(FFDemuxer::interrupt_cb(nullptr), 0);
}

// A stream of a context made here, to describe without opening anything.
class StreamFixture : public ::testing::Test {
protected:
    // The stream is created from ctx, so ctx must stay declared before stream: members are
    // initialised in the order of declaration, whatever this list says. The context owns the
    // stream, and freeing it releases the stream with its codec parameters and extradata.
    StreamFixture() : ctx(avformat_alloc_context()), stream(avformat_new_stream(ctx, nullptr)) {}
    ~StreamFixture() override { avformat_free_context(ctx); }

    // Replaces the extradata, freeing what an earlier case left. The memory has to come from
    // FFmpeg's allocator because avformat_free_context releases it, and it carries the zeroed
    // padding FFmpeg's readers expect; extradata_size leaves the padding out.
    void extradata(std::initializer_list<uint8_t> bytes) {
        av_freep(&stream->codecpar->extradata);
        stream->codecpar->extradata =
            static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(stream->codecpar->extradata, bytes.begin(), bytes.size());
        stream->codecpar->extradata_size = static_cast<int>(bytes.size());
    }

    // Makes the stream a 48 kHz audio stream with one tick per sample. A frameSize of 0 means not
    // known, which leaves the demuxer to find a size itself.
    void audio(AVCodecID codec, int profile, int frameSize) {
        stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        stream->codecpar->codec_id = codec;
        stream->codecpar->sample_rate = 48000;
        stream->codecpar->profile = profile;
        stream->codecpar->frame_size = frameSize;
        stream->time_base = AVRational{1, 48000};
    }

    zvtest::DemuxTestParent parent;
    AVFormatContext* ctx;
    AVStream* stream;
};

// The object type is the top five bits of the first extradata byte: 0x12 >> 3 is 2, 0x2B >> 3 is 5
// and 0xE8 >> 3 is 29. The profile is passed as unknown, so it can come only from there.
TEST_F(StreamFixture, AacProfileFromTheAudioObjectType) {
    struct Case {
        uint8_t firstByte;
        int expectedProfile;
        int expected837; // -1: not set
        int expectedFrameSize;
    };
    const Case cases[] = {
        {0x12, FF_PROFILE_AAC_LOW, -1, 1024}, // object type 2
        {0x2B, FF_PROFILE_AAC_HE, 1, 1024},   // object type 5
        {0xE8, FF_PROFILE_AAC_HE_V2, 1, 2048}, // object type 29: two frames' worth of samples
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.firstByte));
        // A fresh parent per case keeps a key 837 written by one case from showing up in the next.
        zvtest::DemuxTestParent caseParent;
        caseParent.ints[25105] = 1;
        auto demuxer = caseParent.makeDemuxer("");
        audio(AV_CODEC_ID_AAC, FF_PROFILE_UNKNOWN, 0);
        extradata({c.firstByte, 0x10});
        AudioParameter parameter;
        demuxer->initStream(&parameter, stream);
        EXPECT_EQ(parameter.getIntValue(36, -7), c.expectedProfile);
        EXPECT_EQ(caseParent.getIntValue(837, -1), c.expected837);
        EXPECT_EQ(pairOf(parameter, 39).den, c.expectedFrameSize);
        // Key 76 is the frame duration in whole milliseconds, rounded down: 1024 samples at 48 kHz
        // give 21, and 2048 give 42.
        EXPECT_EQ(static_cast<long long>(parameter.getInt64Value(76, 0)), c.expectedFrameSize * 1000LL / 48000);
    }
}

// The extradata says object type 5, which would mean HE, but the profile is already known as LC
// and stays. Key 837 is not written either.
TEST_F(StreamFixture, KnownAacProfileIsKept) {
    auto demuxer = parent.makeDemuxer("");
    audio(AV_CODEC_ID_AAC, FF_PROFILE_AAC_LOW, 1024);
    extradata({0x2B, 0x10});
    AudioParameter parameter;
    demuxer->initStream(&parameter, stream);
    EXPECT_EQ(parameter.getIntValue(36, -7), FF_PROFILE_AAC_LOW);
    EXPECT_EQ(parent.getIntValue(837, -1), -1);
}

// The frame size is read from the first two bytes, high byte first: 0x10 0x00 is 4096 and 0x02
// 0x00 is 512. Values below 1024 are raised to it, and a single byte is not enough to read a size.
TEST_F(StreamFixture, FlacFrameSizeNeedsTwoBytesOfExtradata) {
    struct Case {
        std::initializer_list<uint8_t> bytes;
        int expectedFrameSize;
    };
    const Case cases[] = {
        {{0x10, 0x00, 0x10, 0x00}, 4096},
        {{0x02, 0x00}, 1024}, // 512 is raised to 1024
        {{0x10}, 1024},       // too short: the default frame size
    };
    for (const Case& c : cases) {
        auto demuxer = parent.makeDemuxer("");
        audio(AV_CODEC_ID_FLAC, FF_PROFILE_UNKNOWN, 0);
        extradata(c.bytes);
        AudioParameter parameter;
        demuxer->initStream(&parameter, stream);
        EXPECT_EQ(pairOf(parameter, 39).den, c.expectedFrameSize);
    }
}

TEST_F(StreamFixture, VideoDescription) {
    auto demuxer = parent.makeDemuxer("");
    AVCodecParameters* par = stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    par->width = 640;
    par->height = 360;
    par->format = AV_PIX_FMT_YUV420P;
    par->color_space = AVCOL_SPC_BT709;
    par->field_order = AV_FIELD_TT;
    par->sample_aspect_ratio = AVRational{4, 3};
    par->bit_rate = 500000;
    stream->time_base = AVRational{1, 90000};
    stream->avg_frame_rate = AVRational{30000, 1001};
    stream->r_frame_rate = AVRational{30000, 1001};
    // 135000 ticks of 1/90000 s are 1.5 s, expected below as 1500 ms in key 48. The duration of
    // 900000 ticks becomes 10000 ms in key 51.
    stream->start_time = 90000 * 3 / 2;
    stream->duration = 90000 * 10;
    extradata({1, 2, 3});
    parent.ints[25202] = 0; // live: the reader stage gets the parameter sets
    parent.ints[1207] = 1;

    VideoParameter parameter;
    demuxer->initStream(&parameter, stream);
    EXPECT_EQ(parameter.getIntValue(5, -7), 0);
    EXPECT_EQ(parameter.getIntValue(15, -7), 640);
    EXPECT_EQ(parameter.getIntValue(205, -7), AVCOL_SPC_BT709);
    EXPECT_EQ(parameter.getIntValue(25270, -7), 1);
    const AVIntPair aspect = pairOf(parameter, 241);
    EXPECT_EQ(aspect.num, 4);
    EXPECT_EQ(aspect.den, 3);
    EXPECT_EQ(pairOf(parameter, 39).num, 30000);
    // One frame at 30000/1001 per second lasts 33.37 ms, which is cut to 33.
    EXPECT_EQ(static_cast<long long>(parameter.getInt64Value(76, 0)), 33);
    EXPECT_EQ(static_cast<long long>(parameter.getInt64Value(48, 0)), 1500);
    EXPECT_EQ(static_cast<long long>(parameter.getInt64Value(51, 0)), 10000);
    EXPECT_EQ(static_cast<long long>(parameter.getInt64Value(44, 0)), 500000);
    // The extradata arrives twice: as the parameter's own data, three bytes long, and as value 551
    // at the parent.
    EXPECT_EQ(parameter.getSize(), 3u);
    EXPECT_EQ(parent.values[551], std::string("\x01\x02\x03", 3));
    EXPECT_EQ(parent.getIntValue(1206, -1), 0); // not HEVC
}

// An aspect ratio of 0/1 in the codec parameters means unset. The pair is compared with what a new
// parameter holds, so the test does not depend on that default.
TEST_F(StreamFixture, UnsetAspectRatioIsLeftOut) {
    auto demuxer = parent.makeDemuxer("");
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = AV_CODEC_ID_H264;
    stream->sample_aspect_ratio = AVRational{1, 1};
    stream->codecpar->sample_aspect_ratio = AVRational{0, 1};
    VideoParameter parameter;
    const AVIntPair before = pairOf(parameter, 241);
    demuxer->initStream(&parameter, stream);
    const AVIntPair after = pairOf(parameter, 241);
    EXPECT_EQ(after.num, before.num);
    EXPECT_EQ(after.den, before.den);
    EXPECT_EQ(parent.getIntValue(1206, -1), 0); // key 1207 is not 1
}

// trackInfoOf takes the first program that has streams and a positive mediatrack_total. It then
// looks for mediatrack_0 up to total - 1 and skips numbers without an entry: with a total of 2 and
// only mediatrack_1 set, the list has one element with index 1. The entry's JSON is embedded as a
// string, hence the escaped quotes.
TEST(FFDemuxerTrackInfoTest, FirstProgramThatAnnouncesTracks) {
    AVFormatContext* ctx = avformat_alloc_context();
    avformat_new_stream(ctx, nullptr);
    AVProgram* empty = av_new_program(ctx, 1); // no streams: skipped
    av_dict_set(&empty->metadata, "mediatrack_total", "1", 0);
    av_dict_set(&empty->metadata, "mediatrack_0", "skipped", 0);
    AVProgram* program = av_new_program(ctx, 2);
    av_program_add_stream_index(ctx, 2, 0);
    av_dict_set(&program->metadata, "mediatrack_total", "2", 0);
    av_dict_set(&program->metadata, "mediatrack_1", "{\"lang\":\"en\"}", 0);
    EXPECT_EQ(FFDemuxer::trackInfoOf(ctx), "[{\"index\":1,\"media_track_info\":\"{\\\"lang\\\":\\\"en\\\"}\"}]");
    // Setting the key again replaces the old value. With a total of 0 the result is an empty
    // string, not an empty JSON list.
    av_dict_set(&program->metadata, "mediatrack_total", "0", 0);
    EXPECT_EQ(FFDemuxer::trackInfoOf(ctx), "");
    EXPECT_EQ(FFDemuxer::trackInfoOf(nullptr), "");
    avformat_free_context(ctx);
}

} // namespace
