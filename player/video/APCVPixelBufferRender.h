#pragma once

#include "core/zvm/AVRender.h"
#include "platform/corevideo/PixelBuffer.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// Render type 10: hands each frame's pixel buffer (frame pointer key 221) to
// the frame callback of the bound shell window, with one reference that the
// callee releases, and records the render time on the parent (int64 key 784).
// While the parent's auto rotation is on, a frame of a rotated stream goes
// as its upright copy (utils::uprightForWindow).
//
// Ownership: keeps no frame; holds the pool of the upright copies. Threads:
// write runs on the video outlet's thread and calls the host synchronously;
// no locks.
class APCVPixelBufferRender : public AVRender {
public:
    APCVPixelBufferRender();
    ~APCVPixelBufferRender() override;

    // Frames (type 1) only: -1 for any other buffer; 0 without handing over
    // while not started, or without pixel buffer, window or callback.
    int write(AVBuffer* buffer) override;

private:
    zvplatform::corevideo::PixelBufferPool* mUprightPool = nullptr; // written on the outlet's thread only
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
