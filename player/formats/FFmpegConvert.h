#pragma once

extern "C" {
#include <libavutil/error.h>
}

struct AVFrame;

namespace com {
namespace xq {
namespace zvm {
namespace ffmpeg {

// Error tags of the vendor FFmpeg build that stock FFmpeg does not define.
constexpr int kErrHijackVideo = FFERRTAG('H', 'V', 'I', 'D');
constexpr int kErrHijackType = FFERRTAG('H', 'T', 'Y', 'P');
constexpr int kErrHttpRequestTimeout = FFERRTAG(0xF8, '4', '0', '8');
constexpr int kErrHttpRup = FFERRTAG(0xF8, 'R', 'U', 'P');
constexpr int kErrHttp3xx = FFERRTAG(0xF8, '3', 'x', 'x');
constexpr int kErrDof = FFERRTAG('D', 'O', 'F', ' ');
constexpr int kErrDdf = FFERRTAG('D', 'D', 'F', ' ');

// FFmpeg, HTTP and network error codes as the player's -499xxx codes. Pure
// functions, any thread.
class FFmpegError {
public:
    FFmpegError() = delete;

    // The player's code of an error; a value the table does not name comes
    // back unchanged (0 included).
    static int convertFFmpegErrorToZVError(int err);
    // -499972 / -499970 for the two hijack tags; 0 for anything else.
    static int convertFFmpegHijackToZVHijack(int tag);
};

// Codec ids and pixel formats between the player's numbering and FFmpeg's.
// Every converter answers the caller's default for a value outside its
// table. Player codec ids 23 and 33 (the vendor build's own codecs) have no
// FFmpeg codec here; 41-43 (subtitles) convert from FFmpeg only. Pixel
// formats convert from FFmpeg only for the five planar YUV formats.
class FFmpegConvert {
public:
    FFmpegConvert() = delete;

    static int convertFFCodecIDToZV(int ffId, int dflt);
    static int convertZVCodecIDToFF(int zvId, int dflt);
    static int convertFFPixToZV(int ffFormat, int dflt);
    static int convertZVPixToFF(int zvFormat, int dflt);
};

// Sample-format facts in FFmpeg's numbering (the three integer formats).
class AVSampleUtils {
public:
    AVSampleUtils() = delete;

    // 8, 16, 32 -> U8, S16, S32; anything else -1.
    static int getSampleFMTByBits(int bits);
    // NONE -> 0; U8, S16, S32 -> 1, 2, 4 bytes; anything else -1.
    static int getSamplePerBytes(int fmt);
    // NONE -> 0; U8, S16, S32 -> 8, 16, 32 bits; anything else -1.
    static int getSamplePerBits(int fmt);
    // A new empty frame (the arguments are not applied: the caller fills
    // it), or null after logging "Error allocating an audio frame".
    static AVFrame* allocFrame(int format, int channels, unsigned long long layout, int sampleRate, int samples);
};

} // namespace ffmpeg
} // namespace zvm
} // namespace xq
} // namespace com
