// playerErrorToString: every code the player can report has words, so that
// a host can tell its users what failed (player errors carry no description).

#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavutil/error.h>
}

#include "player/AVPlayerWraper.h"
#include "player/formats/FFmpegConvert.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace {

using com::xq::zvm::ffmpeg::FFmpegError;
using ondrix::zvvideoengine::playerErrorToString;

// Needs a text that is never null, since a std::string is built from it; an unknown code gives an
// empty one.
bool hasWords(int code) { return std::string(playerErrorToString(code)).size() > 0; }

TEST(EngineErrorWords, TheWrappersOwnFailuresHaveWords) {
    using W = com::xq::zvm::player::AVPlayerWraper;
    // The codes come as named constants of the wrapper, cast to int to fit one list, so the check
    // follows a change of their numbers.
    for (int code : {static_cast<int>(W::kErrNoUrl), static_cast<int>(W::kErrUrlTooShort),
                     static_cast<int>(W::kErrVideoDeviceOpen), static_cast<int>(W::kErrVideoDecode),
                     static_cast<int>(W::kErrAudioDecode)}) {
        EXPECT_TRUE(hasWords(code)) << code;
    }
    // The stages' failures and the end-of-stream reports of the reader.
    for (int code = -499999; code <= -499960; ++code) {
        // These numbers must stay without words; the last test of the file checks -499986 for an
        // empty text.
        if (code == -499986 || code == -499985 || code == -499974) continue; // numbers the player does not use
        EXPECT_TRUE(hasWords(code)) << code;
    }
    EXPECT_TRUE(hasWords(-499554));
    EXPECT_TRUE(hasWords(-499553));
    EXPECT_STREQ(playerErrorToString(-499989), "the video output could not be opened");
}

TEST(EngineErrorWords, EveryConvertedFfmpegAndNetworkErrorHasWords) {
    const int sources[] = {AVERROR_EOF, AVERROR_INVALIDDATA, AVERROR_HTTP_BAD_REQUEST, AVERROR_HTTP_UNAUTHORIZED,
                           AVERROR_HTTP_FORBIDDEN, AVERROR_HTTP_NOT_FOUND, AVERROR_HTTP_OTHER_4XX,
                           AVERROR_HTTP_SERVER_ERROR, FFERRTAG('H', 'V', 'I', 'D'), FFERRTAG('H', 'T', 'Y', 'P'),
                           FFERRTAG(0xF8, '4', '0', '8'), FFERRTAG(0xF8, 'R', 'U', 'P'),
                           FFERRTAG(0xF8, '3', 'x', 'x'), FFERRTAG('D', 'O', 'F', ' '), FFERRTAG('D', 'D', 'F', ' ')};
    for (int source : sources) {
        const int code = FFmpegError::convertFFmpegErrorToZVError(source);
        // The converter can hand a code back unchanged, so an equal result would mean that it does
        // not know this error.
        EXPECT_NE(code, source) << source;
        EXPECT_TRUE(hasWords(code)) << source << " -> " << code;
    }
    for (int network = -59998; network <= -59978; ++network) {
        const int code = FFmpegError::convertFFmpegErrorToZVError(network);
        // Not every number in the range has to convert: one that comes back as itself is passed
        // over, and only the converted ones need words.
        if (code != network) EXPECT_TRUE(hasWords(code)) << network << " -> " << code;
    }
}

TEST(EngineErrorWords, OtherCodesHaveNone) {
    // -499000 and -500000 lie just outside the player's range, -499986 is a gap within it, and the
    // raw FFmpeg codes count as unknown until converted.
    for (int code : {0, 1, -1, -30404, AVERROR(ECONNREFUSED), AVERROR_EXIT, -499000, -500000, -499986}) {
        EXPECT_STREQ(playerErrorToString(code), "") << code;
    }
}

} // namespace
