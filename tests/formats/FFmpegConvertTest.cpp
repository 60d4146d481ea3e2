/*
 * Checks the conversions between FFmpeg's numbers and the player's own for errors, codecs, pixel
 * formats and sample formats. The expected pairs sit in local tables that a loop feeds to the
 * converter, and the failing input is printed with the failure. Codec and pixel conversions take a
 * fallback as second argument and return it for an input they do not map, so the tests pass
 * fallbacks that differ from the expected answer. The tests share no state and can run in any
 * order.
 */
#include "player/formats/FFmpegConvert.h"

#include <gtest/gtest.h>

#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

namespace {

using com::xq::zvm::ffmpeg::AVSampleUtils;
using com::xq::zvm::ffmpeg::FFmpegConvert;
using com::xq::zvm::ffmpeg::FFmpegError;

// The error conversion is many-to-one: -59998, -59980 and -59979 all become -499799, and HTTP 408
// shares -499895 with -59984 and -59983. It therefore cannot be inverted. A code without a row
// comes back unchanged, as -59991 does, so a caller may receive either numbering, and 0 stays 0.
TEST(FFmpegConvertTest, ErrorsBecomePlayerCodes) {
    const struct {
        int err;
        int zv;
    } cases[] = {
        {0, 0},
        {AVERROR(EAGAIN), AVERROR(EAGAIN)}, // not in the table
        {-35, -35},
        {AVERROR_EOF, -499984},
        {FFERRTAG('D', 'O', 'F', ' '), -499699}, // one above AVERROR_EOF
        {FFERRTAG('D', 'D', 'F', ' '), -499698},
        {AVERROR_INVALIDDATA, -499960},
        {FFERRTAG('H', 'V', 'I', 'D'), -499972},
        {FFERRTAG('H', 'T', 'Y', 'P'), -499970},
        {AVERROR_HTTP_BAD_REQUEST, -499899},
        {AVERROR_HTTP_UNAUTHORIZED, -499898},
        {AVERROR_HTTP_FORBIDDEN, -499897},
        {AVERROR_HTTP_NOT_FOUND, -499896},
        {FFERRTAG(0xF8, '4', '0', '8'), -499895},
        {AVERROR_HTTP_OTHER_4XX, -499894},
        {AVERROR_HTTP_SERVER_ERROR, -499893},
        {FFERRTAG(0xF8, 'R', 'U', 'P'), -499892},
        {FFERRTAG(0xF8, '3', 'x', 'x'), -499890},
        {-59998, -499799}, {-59980, -499799}, {-59979, -499799},
        {-59997, -499798},
        {-59996, -499797}, {-59995, -499797}, {-59994, -499797}, {-59982, -499797}, {-59981, -499797},
        {-59993, -499796}, {-59992, -499796}, {-59990, -499796},
        {-59986, -499795}, {-59987, -499794}, {-59989, -499793}, {-59988, -499792},
        {-59985, -499891}, {-59984, -499895}, {-59983, -499895}, {-59978, -499973},
        {-59991, -59991}, {-59977, -59977}, {-59999, -59999}, // network codes without a row
        {AVERROR_EXIT, AVERROR_EXIT},
    };
    for (const auto& c : cases) EXPECT_EQ(FFmpegError::convertFFmpegErrorToZVError(c.err), c.zv) << c.err;
    // The vendor build's error tags, with its numbering.
    EXPECT_EQ(FFERRTAG('D', 'O', 'F', ' '), -541478724);
    // FFERRTAG packs its four characters with the first in the lowest byte and negates the result.
    // For H, V, I, D that is 0x44495648, which is 1145656904 before the sign. The literals pin the
    // byte order, since the converter's rows are matched on these exact integers.
    EXPECT_EQ(FFERRTAG('H', 'V', 'I', 'D'), -1145656904);
    EXPECT_EQ(FFERRTAG(0xF8, '3', 'x', 'x'), -2021143544);

    EXPECT_EQ(FFmpegError::convertFFmpegHijackToZVHijack(FFERRTAG('H', 'V', 'I', 'D')), -499972);
    EXPECT_EQ(FFmpegError::convertFFmpegHijackToZVHijack(FFERRTAG('H', 'T', 'Y', 'P')), -499970);
    // Unlike the general conversion, which turns AVERROR_EOF into -499984, this one answers 0 for
    // an error that is not a hijack tag. A caller can thus take a nonzero result as a hijack.
    EXPECT_EQ(FFmpegError::convertFFmpegHijackToZVHijack(AVERROR_EOF), 0);
    EXPECT_EQ(FFmpegError::convertFFmpegHijackToZVHijack(0), 0);
}

// Each row is checked in both directions, so two rows may not share a codec or a player id. The
// fallback -7 is neither a player id nor a codec in the table, which makes a missing row show up
// as a mismatch.
TEST(FFmpegConvertTest, CodecIdsPairByCodec) {
    const struct {
        int zv;
        AVCodecID ff;
    } both[] = {
        {0, AV_CODEC_ID_H264},       {1, AV_CODEC_ID_HEVC},         {2, AV_CODEC_ID_AAC},
        {3, AV_CODEC_ID_MP3},        {4, AV_CODEC_ID_PCM_S16LE},    {5, AV_CODEC_ID_PCM_S24LE},
        {6, AV_CODEC_ID_PCM_F32LE},  {7, AV_CODEC_ID_H263},         {8, AV_CODEC_ID_MPEG1VIDEO},
        {9, AV_CODEC_ID_MPEG2VIDEO}, {10, AV_CODEC_ID_MPEG4},       {11, AV_CODEC_ID_VP8},
        {12, AV_CODEC_ID_VP9},       {13, AV_CODEC_ID_FLV1},        {14, AV_CODEC_ID_MP2},
        {15, AV_CODEC_ID_AMR_NB},    {16, AV_CODEC_ID_OPUS},        {17, AV_CODEC_ID_COOK},
        {18, AV_CODEC_ID_RV30},      {19, AV_CODEC_ID_RV40},        {20, AV_CODEC_ID_AC3},
        {21, AV_CODEC_ID_EAC3},      {22, AV_CODEC_ID_DTS},         {24, AV_CODEC_ID_MJPEG},
        {25, AV_CODEC_ID_VORBIS},    {26, AV_CODEC_ID_APE},         {27, AV_CODEC_ID_FLAC},
        {28, AV_CODEC_ID_WMAV1},     {29, AV_CODEC_ID_WMAV2},       {30, AV_CODEC_ID_WMAPRO},
        {31, AV_CODEC_ID_WMAVOICE},  {32, AV_CODEC_ID_WMALOSSLESS}, {34, AV_CODEC_ID_ADPCM_IMA_AMV},
        {35, AV_CODEC_ID_AMR_WB},    {36, AV_CODEC_ID_MP3ADU},      {37, AV_CODEC_ID_MP3ON4},
        {38, AV_CODEC_ID_VP6},       {39, AV_CODEC_ID_VP6F},        {40, AV_CODEC_ID_PCM_ALAW},
        {44, AV_CODEC_ID_MP1},       {45, AV_CODEC_ID_ALAC},        {46, AV_CODEC_ID_PCM_S32LE},
        {47, AV_CODEC_ID_PCM_S64LE}, {48, AV_CODEC_ID_PCM_F64LE},   {49, AV_CODEC_ID_VVC},
    };
    for (const auto& c : both) {
        EXPECT_EQ(FFmpegConvert::convertFFCodecIDToZV(c.ff, -7), c.zv) << c.zv;
        EXPECT_EQ(FFmpegConvert::convertZVCodecIDToFF(c.zv, -7), c.ff) << c.zv;
    }
    // Subtitles come from FFmpeg only.
    EXPECT_EQ(FFmpegConvert::convertFFCodecIDToZV(AV_CODEC_ID_WEBVTT, 7), 41);
    EXPECT_EQ(FFmpegConvert::convertFFCodecIDToZV(AV_CODEC_ID_SRT, 7), 42);
    EXPECT_EQ(FFmpegConvert::convertFFCodecIDToZV(AV_CODEC_ID_ASS, 7), 43);
    // Ids 41 to 43 are produced from FFmpeg ids but do not convert back, so the reverse call has
    // to return its fallback.
    for (int zv : {41, 42, 43}) EXPECT_EQ(FFmpegConvert::convertZVCodecIDToFF(zv, 7), 7) << zv;
    // The vendor build's own codecs, unknown ids, ids outside 0..49.
    for (int zv : {23, 33, -1, 50, 1000}) EXPECT_EQ(FFmpegConvert::convertZVCodecIDToFF(zv, 5), 5) << zv;
    // AV_CODEC_ID_SUBRIP is a different id from AV_CODEC_ID_SRT. The latter maps to 42, while this
    // one has no player id and yields the fallback.
    for (int ff : {AV_CODEC_ID_NONE, AV_CODEC_ID_AV1, AV_CODEC_ID_PRORES, AV_CODEC_ID_SUBRIP}) {
        EXPECT_EQ(FFmpegConvert::convertFFCodecIDToZV(ff, -1), -1) << ff;
    }
}

// Several player ids may name one FFmpeg format: 9 and 14 both give RGB565LE, 6 and 15 both give
// RGBA. The way back would be ambiguous for those, and the rows marked false expect the fallback
// instead of a player id.
TEST(FFmpegConvertTest, PixelFormatsConvertFromFfmpegOnlyForFiveFormats) {
    const struct {
        int zv;
        AVPixelFormat ff;
        bool fromFFmpeg;
    } rows[] = {
        {0, AV_PIX_FMT_YUV420P, true},     {1, AV_PIX_FMT_YUVA420P, true}, {2, AV_PIX_FMT_NV21, false},
        {3, AV_PIX_FMT_NV12, false},       {5, AV_PIX_FMT_ARGB, false},    {6, AV_PIX_FMT_RGBA, false},
        {7, AV_PIX_FMT_ABGR, false},       {8, AV_PIX_FMT_BGRA, false},    {9, AV_PIX_FMT_RGB565LE, false},
        {10, AV_PIX_FMT_BGR0, false},      {14, AV_PIX_FMT_RGB565LE, false}, {15, AV_PIX_FMT_RGBA, false},
        {16, AV_PIX_FMT_RGB0, false},      {18, AV_PIX_FMT_YUV444P, true}, {19, AV_PIX_FMT_YUV420P10LE, true},
        {22, AV_PIX_FMT_YUVJ420P, true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(FFmpegConvert::convertZVPixToFF(r.zv, -1), r.ff) << r.zv;
        EXPECT_EQ(FFmpegConvert::convertFFPixToZV(r.ff, -1), r.fromFFmpeg ? r.zv : -1) << r.zv;
    }
    // These are the gaps between 0 and 22 plus values outside that range. The fallback -3 is not a
    // format in the table, so it cannot be mistaken for a converted one.
    for (int zv : {4, 11, 12, 13, 17, 20, 21, 23, -1, 99}) EXPECT_EQ(FFmpegConvert::convertZVPixToFF(zv, -3), -3) << zv;
    EXPECT_EQ(FFmpegConvert::convertFFPixToZV(AV_PIX_FMT_NONE, 9), 9);
}

TEST(FFmpegConvertTest, SampleFormatFacts) {
    EXPECT_EQ(AVSampleUtils::getSampleFMTByBits(8), AV_SAMPLE_FMT_U8);
    EXPECT_EQ(AVSampleUtils::getSampleFMTByBits(16), AV_SAMPLE_FMT_S16);
    EXPECT_EQ(AVSampleUtils::getSampleFMTByBits(32), AV_SAMPLE_FMT_S32);
    // The -1 returned for an unsupported width equals AV_SAMPLE_FMT_NONE. 24 bits is refused too,
    // as FFmpeg has no packed 24-bit sample format.
    for (int bits : {0, 24, 64, -8}) EXPECT_EQ(AVSampleUtils::getSampleFMTByBits(bits), -1) << bits;

    const struct {
        int fmt;
        int bytes;
    } rows[] = {
        {AV_SAMPLE_FMT_NONE, 0}, {AV_SAMPLE_FMT_U8, 1},   {AV_SAMPLE_FMT_S16, 2},  {AV_SAMPLE_FMT_S32, 4},
        {AV_SAMPLE_FMT_FLT, -1}, {AV_SAMPLE_FMT_DBL, -1}, {AV_SAMPLE_FMT_S16P, -1}, {AV_SAMPLE_FMT_S64, -1},
        {-2, -1},
    };
    // The bit size is eight times the byte size, except that the error value is passed on as it
    // is: S16 gives 2 and 16, FLT gives -1 and -1, not -8. NONE counts as zero bytes rather than
    // as an error.
    for (const auto& r : rows) {
        EXPECT_EQ(AVSampleUtils::getSamplePerBytes(r.fmt), r.bytes) << r.fmt;
        EXPECT_EQ(AVSampleUtils::getSamplePerBits(r.fmt), r.bytes < 0 ? -1 : r.bytes * 8) << r.fmt;
    }

    // The format, rate and sample count passed here do not show up in the returned frame's format
    // and nb_samples, which keep FFmpeg's unset values -1 and 0. The caller owns the frame and
    // releases it with av_frame_free.
    AVFrame* frame = AVSampleUtils::allocFrame(AV_SAMPLE_FMT_S16, 2, 3, 44100, 1024);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->nb_samples, 0) << "the caller fills the frame";
    EXPECT_EQ(frame->format, -1);
    av_frame_free(&frame);
}

} // namespace
