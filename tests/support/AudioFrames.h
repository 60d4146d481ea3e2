#pragma once

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

namespace zvtest {

struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// Every frame of a file's first audio stream as libavcodec decodes it
// (timestamps in the stream's time base); empty when the file cannot be
// opened or decoded.
std::vector<FramePtr> decodeAudioFrames(const std::string& path);

// The samples of a raw 32-bit float file (ffmpeg -f f32le), interleaved.
std::vector<float> readFloatFile(const std::string& path);

// The samples of a frame as interleaved floats (any sample format FFmpeg
// can convert); appended to out.
void appendInterleavedFloats(const AVFrame* frame, std::vector<float>& out);

}  // namespace zvtest
