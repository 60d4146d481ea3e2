#pragma once

#include <cstdint>

#include "player/codec/FFCodecer.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The software audio decoder: FFmpeg's native AAC decoders, the FDK AAC
// decoder of the vendor build ("libfdk_aac", absent from stock FFmpeg: the
// paths that require it fail) or the decoder registered for the id. It
// keeps the frames' timestamps continuous for HE-AAC streams, marks priming
// frames with pts -1, and runs the audio decoder monitor when configuration
// key 42861 asks for it.
//
// Keys answered: 52 sample format (FFmpeg's), 53 samples per frame, 54
// channels, 65 sample rate, 74 frame bytes, 442 decoder kind (4096 "aac",
// 4097 "aac_latm", 4099 "libfdk_aac", 4100 Opus, 0 other), 1029 decoded
// buffers out with consumers; then FFCodecer's. Setting key 837 (the HE flag)
// goes to the parent.
//
// The AAC profile that steers the HE paths is the one the codecer opened
// with (the stream parameter's key 36, answered under keys 37 and 38): the
// native decoder rewrites its context's profile from the bitstream.
class FFACodecer : public FFCodecer {
public:
    explicit FFACodecer(int flags = 0);
    ~FFACodecer() override;

    int setIntValue(int key, int value) override;
    int getIntValue(int key, int defaultValue) const override;
    // 0, or -499981 on every failure.
    int open() override;
    // Timestamp repair; always 0.
    int processBuffer(AVFrame* frame) override;
    int checkChange(AVFrame* frame) override;
    void initCache() override;
    void codecOpened() override;
    // Audio frame buffers go back to the pool (deleted beyond its capacity)
    // and wake the monitor; anything else is deleted.
    int recycle(AVBuffer* buffer) override;

    static constexpr int kOpenFailure = -499981;

protected:
    // The duration step: the expected pts of the frame after this one.
    void advanceNextPts(const AVFrame* frame);

    int32_t mChannels = 0;
    int32_t mSampleRate = 0;
    int32_t mSamplesPerFrame = 0;
    int32_t mSampleFormat = -1;
    int32_t mPlanar = 0;
    int32_t mBytesPerSample = 0;
    int64_t mNextPts = INT64_MIN;
    int32_t mDurationTimeBase[2] = {0, 1};
    int32_t mSupportXHEAAC = 0; // key 25321
    int32_t mAllAacThroughFdk = 0; // key 25322
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
