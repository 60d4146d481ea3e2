/*
 * Translates error codes, codec ids and pixel formats between FFmpeg's numbering and the player's
 * by walking constant tables from the top and answering with the first row that fits. Adding a
 * pair therefore means adding a row, and a row placed below another with the same searched value
 * is not reached. The sample helpers work by switch instead, and build on each other from bytes to
 * bits. Nothing here keeps state between calls, so the functions need no set-up or order;
 * allocFrame is the one that takes memory and may log.
 */
#include "player/formats/FFmpegConvert.h"

#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include "core/utils/AVLogger.h"

namespace com {
namespace xq {
namespace zvm {
namespace ffmpeg {

namespace {

constexpr const char* kTag = "didi";

// The search key is from, and several keys may share one to: -59984 and kErrHttpRequestTimeout
// both end as -499895. The mapping can therefore not be reversed to find the original error.
struct ErrorRow {
    int from;
    int to;
};

// FFmpeg and HTTP errors, then the network layer's detail codes.
constexpr ErrorRow kErrors[] = {
    {AVERROR_EOF, -499984},
    {AVERROR_INVALIDDATA, -499960},
    {kErrHijackVideo, -499972},
    {kErrHijackType, -499970},
    {AVERROR_HTTP_BAD_REQUEST, -499899},
    {AVERROR_HTTP_UNAUTHORIZED, -499898},
    {AVERROR_HTTP_FORBIDDEN, -499897},
    {AVERROR_HTTP_NOT_FOUND, -499896},
    {kErrHttpRequestTimeout, -499895},
    {AVERROR_HTTP_OTHER_4XX, -499894},
    {AVERROR_HTTP_SERVER_ERROR, -499893},
    {kErrHttpRup, -499892},
    {kErrHttp3xx, -499890},
    {kErrDof, -499699},
    {kErrDdf, -499698},
    {-59998, -499799}, // host name not resolved
    {-59980, -499799},
    {-59979, -499799},
    {-59997, -499798}, // host name resolution timed out
    {-59996, -499797},
    {-59995, -499797},
    {-59994, -499797},
    {-59982, -499797},
    {-59981, -499797},
    {-59993, -499796},
    {-59992, -499796},
    {-59990, -499796},
    {-59986, -499795},
    {-59987, -499794},
    {-59989, -499793},
    {-59988, -499792},
    {-59985, -499891},
    {-59984, -499895},
    {-59983, -499895},
    {-59978, -499973},
};

// The one-way value acts differently in the two tables. A codec row that has it is refused on the
// way from the player to FFmpeg; a pixel row that has it is skipped on the way from FFmpeg to the
// player.
enum Direction : unsigned char { kBoth, kFromFFmpegOnly };

// Both id columns hold distinct values, so a kBoth row converts there and back to the same id.
struct CodecRow {
    int zv;
    AVCodecID ff;
    Direction direction;
};

// Player ids 23 and 33 name the vendor build's own codecs: no row.
constexpr CodecRow kCodecs[] = {
    {0, AV_CODEC_ID_H264, kBoth},
    {1, AV_CODEC_ID_HEVC, kBoth},
    {2, AV_CODEC_ID_AAC, kBoth},
    {3, AV_CODEC_ID_MP3, kBoth},
    {4, AV_CODEC_ID_PCM_S16LE, kBoth},
    {5, AV_CODEC_ID_PCM_S24LE, kBoth},
    {6, AV_CODEC_ID_PCM_F32LE, kBoth},
    {7, AV_CODEC_ID_H263, kBoth},
    {8, AV_CODEC_ID_MPEG1VIDEO, kBoth},
    {9, AV_CODEC_ID_MPEG2VIDEO, kBoth},
    {10, AV_CODEC_ID_MPEG4, kBoth},
    {11, AV_CODEC_ID_VP8, kBoth},
    {12, AV_CODEC_ID_VP9, kBoth},
    {13, AV_CODEC_ID_FLV1, kBoth},
    {14, AV_CODEC_ID_MP2, kBoth},
    {15, AV_CODEC_ID_AMR_NB, kBoth},
    {16, AV_CODEC_ID_OPUS, kBoth},
    {17, AV_CODEC_ID_COOK, kBoth},
    {18, AV_CODEC_ID_RV30, kBoth},
    {19, AV_CODEC_ID_RV40, kBoth},
    {20, AV_CODEC_ID_AC3, kBoth},
    {21, AV_CODEC_ID_EAC3, kBoth},
    {22, AV_CODEC_ID_DTS, kBoth},
    {24, AV_CODEC_ID_MJPEG, kBoth},
    {25, AV_CODEC_ID_VORBIS, kBoth},
    {26, AV_CODEC_ID_APE, kBoth},
    {27, AV_CODEC_ID_FLAC, kBoth},
    {28, AV_CODEC_ID_WMAV1, kBoth},
    {29, AV_CODEC_ID_WMAV2, kBoth},
    {30, AV_CODEC_ID_WMAPRO, kBoth},
    {31, AV_CODEC_ID_WMAVOICE, kBoth},
    {32, AV_CODEC_ID_WMALOSSLESS, kBoth},
    {34, AV_CODEC_ID_ADPCM_IMA_AMV, kBoth},
    {35, AV_CODEC_ID_AMR_WB, kBoth},
    {36, AV_CODEC_ID_MP3ADU, kBoth},
    {37, AV_CODEC_ID_MP3ON4, kBoth},
    {38, AV_CODEC_ID_VP6, kBoth},
    {39, AV_CODEC_ID_VP6F, kBoth},
    {40, AV_CODEC_ID_PCM_ALAW, kBoth},
    {41, AV_CODEC_ID_WEBVTT, kFromFFmpegOnly},
    {42, AV_CODEC_ID_SRT, kFromFFmpegOnly},
    {43, AV_CODEC_ID_ASS, kFromFFmpegOnly},
    {44, AV_CODEC_ID_MP1, kBoth},
    {45, AV_CODEC_ID_ALAC, kBoth},
    {46, AV_CODEC_ID_PCM_S32LE, kBoth},
    {47, AV_CODEC_ID_PCM_S64LE, kBoth},
    {48, AV_CODEC_ID_PCM_F64LE, kBoth},
    {49, AV_CODEC_ID_VVC, kBoth},
};

// Unlike the codec table, ff may repeat here. At most one row of a repeated format may be kBoth,
// or the upper one would hide the lower when converting from FFmpeg.
struct PixRow {
    int zv;
    AVPixelFormat ff;
    Direction direction;
};

// From the player: all rows; from FFmpeg: only the rows marked kBoth. Two
// player ids share RGB565LE and two share RGBA.
constexpr PixRow kPixels[] = {
    {0, AV_PIX_FMT_YUV420P, kBoth},
    {1, AV_PIX_FMT_YUVA420P, kBoth},
    {2, AV_PIX_FMT_NV21, kFromFFmpegOnly},
    {3, AV_PIX_FMT_NV12, kFromFFmpegOnly},
    {5, AV_PIX_FMT_ARGB, kFromFFmpegOnly},
    {6, AV_PIX_FMT_RGBA, kFromFFmpegOnly},
    {7, AV_PIX_FMT_ABGR, kFromFFmpegOnly},
    {8, AV_PIX_FMT_BGRA, kFromFFmpegOnly},
    {9, AV_PIX_FMT_RGB565LE, kFromFFmpegOnly},
    {10, AV_PIX_FMT_BGR0, kFromFFmpegOnly},
    {14, AV_PIX_FMT_RGB565LE, kFromFFmpegOnly},
    {15, AV_PIX_FMT_RGBA, kFromFFmpegOnly},
    {16, AV_PIX_FMT_RGB0, kFromFFmpegOnly},
    {18, AV_PIX_FMT_YUV444P, kBoth},
    {19, AV_PIX_FMT_YUV420P10LE, kBoth},
    {22, AV_PIX_FMT_YUVJ420P, kBoth},
};

} // namespace

int FFmpegError::convertFFmpegErrorToZVError(int err) {
    for (const ErrorRow& row : kErrors) {
        if (row.from == err) return row.to;
    }
    // No row has 0 or one of the player's own codes as its key, so success stays 0 and converting
    // twice does no harm: -59978 becomes -499973, which a second call returns as it is.
    return err;
}

// The two results repeat rows of kErrors and must change together with them. Unlike the general
// conversion, an unknown tag gives 0 here, so the result can serve as a test for a hijack.
int FFmpegError::convertFFmpegHijackToZVHijack(int tag) {
    if (tag == kErrHijackVideo) return -499972;
    if (tag == kErrHijackType) return -499970;
    return 0;
}

int FFmpegConvert::convertFFCodecIDToZV(int ffId, int dflt) {
    for (const CodecRow& row : kCodecs) {
        // The direction is not looked at: AV_CODEC_ID_SRT gives 42, although 42 does not convert
        // back.
        if (row.ff == ffId) return row.zv;
    }
    return dflt;
}

int FFmpegConvert::convertZVCodecIDToFF(int zvId, int dflt) {
    for (const CodecRow& row : kCodecs) {
        // The first row with the id settles the answer, so a one-way row ends the search with the
        // default: 41 yields dflt, 49 yields AV_CODEC_ID_VVC.
        if (row.zv == zvId) return row.direction == kBoth ? static_cast<int>(row.ff) : dflt;
    }
    return dflt;
}

int FFmpegConvert::convertFFPixToZV(int ffFormat, int dflt) {
    for (const PixRow& row : kPixels) {
        // The direction test keeps one-way rows out even when the format matches: NV12 gives dflt,
        // though player id 3 converts to NV12.
        if (row.direction == kBoth && row.ff == ffFormat) return row.zv;
    }
    return dflt;
}

int FFmpegConvert::convertZVPixToFF(int zvFormat, int dflt) {
    for (const PixRow& row : kPixels) {
        // Ids 9 and 14 both give RGB565LE, 6 and 15 both RGBA. Gaps in the numbering, such as 4,
        // run through to the default.
        if (row.zv == zvFormat) return row.ff;
    }
    return dflt;
}

int AVSampleUtils::getSampleFMTByBits(int bits) {
    switch (bits) {
    case 8: return AV_SAMPLE_FMT_U8;
    case 16: return AV_SAMPLE_FMT_S16;
    case 32: return AV_SAMPLE_FMT_S32;
    // The -1 equals AV_SAMPLE_FMT_NONE, so the result for 24 bits, passed on to getSamplePerBytes,
    // gives 0 bytes there and not -1.
    default: return -1;
    }
}

int AVSampleUtils::getSamplePerBytes(int fmt) {
    switch (fmt) {
    case AV_SAMPLE_FMT_NONE: return 0;
    case AV_SAMPLE_FMT_U8: return 1;
    case AV_SAMPLE_FMT_S16: return 2;
    case AV_SAMPLE_FMT_S32: return 4;
    // Float, double and the planar formats end here, even those whose samples are as wide as a
    // listed format's.
    default: return -1;
    }
}

int AVSampleUtils::getSamplePerBits(int fmt) {
    const int bytes = getSamplePerBytes(fmt);
    // The failure value is kept apart from the multiplication, which would turn -1 into -8. S16
    // gives 2 * 8 = 16.
    return bytes < 0 ? -1 : bytes * 8;
}

// The frame belongs to the caller, who releases it with av_frame_free. It has no sample buffers
// yet, so format, layout and sample count must be set before av_frame_get_buffer can supply them.
AVFrame* AVSampleUtils::allocFrame(int, int, unsigned long long, int, int) {
    AVFrame* frame = av_frame_alloc();
    if (!frame) {
        av_logger_cprintf(AV_LOG_LEVEL_WARN, kTag, nullptr, "FFmpegConvert.cpp", __func__, __LINE__,
                          "Error allocating an audio frame");
    }
    return frame;
}

} // namespace ffmpeg
} // namespace zvm
} // namespace xq
} // namespace com
