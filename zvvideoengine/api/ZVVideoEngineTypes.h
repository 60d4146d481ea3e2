#pragma once

// Types of the engine's host interface that the player's renders also use:
// the frame callback of a pixel-buffer window and the view interface of a
// texture-out window. Pixel buffers are those of
// platform/corevideo/PixelBuffer.h (retain, release, size, format, planes,
// lock).

namespace zvplatform {
namespace corevideo {
class PixelBuffer;
} // namespace corevideo
} // namespace zvplatform

namespace ondrix {
namespace zvvideoengine {

// The frame-release function of the render callback's last argument. The
// engine always passes null.
using ZVVideoFrameReleaseCallback = bool (*)(void*, void*, int, int, int, void*, int, int);

// The render callback given to setVideoWindow with a pixel-buffer window
// (kind 5). Called once per frame shown, with:
//   userData     the user data given with the callback
//   reserved     null
//   pixelBuffer  the frame, a zvplatform::corevideo::PixelBuffer*, retained
//                once for the callee: release it with PixelBufferRelease
//                when done (it may be kept beyond the call)
//   reserved2    0
//   width, height  the pixel buffer's size
//   value        8
//   release      null
// Threads: it runs on the video outlet's thread, which waits for it before
// the next frame: return quickly, and never call the engine's or the
// player's controls (prepare, play, pause, seek, stop, close, set...) from
// inside it.
using ZVVideoRenderCallback = void (*)(void* userData, void* reserved, void* pixelBuffer, int reserved2,
                                       unsigned int width, unsigned int height, int value,
                                       ZVVideoFrameReleaseCallback release);

// The view object of a texture-out window (kind 4): the host implements it
// and passes it as setVideoWindow's view, converted to void* from exactly
// this type. The view must outlive the window. Calls come on the threads
// that drive the player's video output; the same rules as for the render
// callback apply.
class IZVTextureOutView {
public:
    virtual ~IZVTextureOutView() = default;
    // Frames are about to come; `render` identifies the render (opaque, not
    // to be dereferenced).
    virtual void startWithRender(void* render) = 0;
    // No more frames until the next startWithRender.
    virtual void stop() = 0;
    // One frame. The pixel buffer is lent for the call only: retain it to
    // keep it. The two textures are always null.
    virtual void onFrame(zvplatform::corevideo::PixelBuffer* pixelBuffer, void* outputTexture1,
                         void* outputTexture2) = 0;
};

} // namespace zvvideoengine
} // namespace ondrix
