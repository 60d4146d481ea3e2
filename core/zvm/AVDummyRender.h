#pragma once

#include "core/zvm/AVRender.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// Render type 6 (module 114): draws nothing; each video frame written to it
// only records its arrival, here (the render time) and as the parent's 64-bit
// key 784. Every other render operation is the base's.
//
// Ownership and threads: as any render (driven by the video outlet's thread).
class AVDummyRender : public AVRender {
public:
    static constexpr int kSourceId = 114;
    static constexpr int kRenderType = 6;

    AVDummyRender();
    ~AVDummyRender() override;

    // The module's own state changes; no window or geometry is needed. 0.
    int open() override;
    void close() override;
    int start() override;
    void stop() override;
    // 0 for every buffer; a video frame (type 1) with a parent set stamps the
    // monotonic time in ms.
    int write(AVBuffer* buffer) override;
    int getIntValue(int key, int defaultValue) const override;

    int64_t lastRenderTime() const { return mLastRenderTime; }
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
