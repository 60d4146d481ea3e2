#pragma once

#include "core/zvm/AVRender.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// Render type 10: hands each frame's pixel buffer (frame pointer key 221) to
// the frame callback of the bound shell window, with one reference that the
// callee releases, and records the render time on the parent (int64 key 784).
//
// Ownership: keeps no frame. Threads: write runs on the video outlet's
// thread and calls the host synchronously; no locks.
class APCVPixelBufferRender : public AVRender {
public:
    APCVPixelBufferRender();
    ~APCVPixelBufferRender() override;

    // Frames (type 1) only: -1 for any other buffer; 0 without handing over
    // while not started, or without pixel buffer, window or callback.
    int write(AVBuffer* buffer) override;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
