#pragma once

#include "core/zvm/AVRender.h"
#include "platform/corevideo/PixelBuffer.h"

namespace ondrix {
namespace zvvideoengine {
class IZVTextureOutView;
} // namespace zvvideoengine
} // namespace ondrix

namespace com {
namespace xq {
namespace zvm {
namespace player {

// Render type 100 (texture out): hands each frame's pixel buffer (frame
// pointer key 221) to the bound shell window's view, an
// IZVTextureOutView the host implements, with two output textures that are
// always null. The pixel buffer is lent for the call: no reference is taken
// for the host. While the parent's auto rotation is on, a frame of a
// rotated stream goes as its upright copy (utils::uprightForWindow).
//
// Ownership: keeps no frame; holds the pool of the upright copies; the view
// belongs to the host. Threads: write
// runs on the video outlet's thread, the lifecycle and view calls on the
// thread driving the outlet's device; no locks.
class APOutRender : public AVRender {
public:
    APOutRender();
    ~APOutRender() override;

    // Opens the module part only (no picture geometry), answers key 390 with
    // 1 from then on and starts the view.
    int open() override;
    // Closes the module part, then stops the view; the window stays bound.
    void close() override;
    // Frames (type 1) while started: 0, handed over when there is a pixel
    // buffer and a view. Anything else: -1.
    int write(AVBuffer* buffer) override;
    int startView() override;
    void stopView() override;

private:
    ondrix::zvvideoengine::IZVTextureOutView* view() const;

    // Never filled: the host always receives null for both.
    void* const mOutputTexture1 = nullptr;
    void* const mOutputTexture2 = nullptr;
    zvplatform::corevideo::PixelBufferPool* mUprightPool = nullptr; // written on the outlet's thread only
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
