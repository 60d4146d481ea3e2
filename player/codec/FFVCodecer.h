#pragma once

#include <cstdint>

#include "player/codec/FFCodecer.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The software video decoder: picks the FFmpeg decoder of the stream's
// codec (a vendor decoder by name where one is known, else the decoder
// registered for the id), configures it from the stream parameter, the
// option store and the configuration store, and decides whether dropping
// of non-reference frames is on for good (a frame rate above the player's
// maximum) or left to the dynamic controller.
//
// Keys answered: 15 width, 16 height, 34 pixel format (the player's id, -1
// when unknown), 70-73 line sizes, 441 the decoder family (3 h264, 6 and 7
// the vendor decoders, 0 any other); then FFCodecer's.
//
// With the parent's key 25196 above 0 it keeps clones of the packets the
// decoder accepted since the last key frame (at most 128; a longer run is
// dropped until the next key frame) for a decoder that takes over, which
// reads them back with read(out, 3).
class FFVCodecer : public FFCodecer {
public:
    explicit FFVCodecer(int flags = 0);
    ~FFVCodecer() override;

    int getIntValue(int key, int defaultValue) const override;
    // 0, or -1 when no decoder exists for the codec or it cannot be opened.
    int open() override;
    int write(AVBuffer* buffer) override;
    // Accepts every frame (0); one without a pts gets its best-effort time.
    int processBuffer(AVFrame* frame) override;
    int checkChange(AVFrame* frame) override;
    void initCache() override;
    void codecOpened() override;
    // Video frame buffers go back to the pool (deleted beyond its
    // capacity); anything else is deleted.
    int recycle(AVBuffer* buffer) override;

protected:
    void keepPacket(AVBuffer* buffer);

    int32_t mWidth = 0;
    int32_t mHeight = 0;
    int32_t mPixelFormat = 0; // FFmpeg's
    int32_t mLineSizes[8] = {};
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
