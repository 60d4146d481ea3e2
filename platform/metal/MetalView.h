#pragma once

#include <mutex>

#include "platform/dispatch/SerialQueue.h"
#include "platform/metal/Metal.h"

namespace zvplatform {
namespace metal {

// The host's view that a Metal render draws into. The host calls the
// render's draw operation (an AVRender's render(nullptr)) from its own draw
// cycle once told startWithRender. Calls may come from any thread.
class MetalView {
public:
    virtual ~MetalView();
    // 0 when the view is active.
    virtual int startWithRender(void* render) = 0;
    virtual void stop() = 0;
    virtual DeviceRef device() = 0;
    virtual void setMTLPixelFormatForMetalLayer(PixelFormat format) = 0;
    virtual void setDrawableSize(double width, double height) = 0;
    // The view adapts its colour space, transfer function and EDR metadata
    // to the buffer (null for software frames).
    virtual void checkAndUpdateColorSpaceTransFuncEDRMeataData(corevideo::PixelBuffer* pb) = 0;
    // A pass whose colour attachment 0 is the current drawable's texture.
    virtual RenderPassDescriptorRef currentRenderPassDescriptor() = 0;
    virtual DrawableRef currentDrawable() = 0;
    virtual DrawableRef nextDrawable() = 0;
    virtual PixelFormat getPixelFmt() = 0;
    virtual bool isPaused() = 0;
    virtual void draw() = 0;
};

// A view that keeps its drawable in memory: a CPU texture of the drawable
// size in the layer's pixel format, made again when either changes.
class OffscreenView : public MetalView {
public:
    OffscreenView(int width, int height, DeviceRef device = Device::createSystemDefaultDevice());

    int startWithRender(void* render) override;
    void stop() override;
    DeviceRef device() override { return mDevice; }
    void setMTLPixelFormatForMetalLayer(PixelFormat format) override;
    void setDrawableSize(double width, double height) override;
    void checkAndUpdateColorSpaceTransFuncEDRMeataData(corevideo::PixelBuffer*) override {}
    RenderPassDescriptorRef currentRenderPassDescriptor() override;
    DrawableRef currentDrawable() override;
    DrawableRef nextDrawable() override { return currentDrawable(); }
    PixelFormat getPixelFmt() override;
    bool isPaused() override { return false; }
    void draw() override {}

    void* render() const;
    bool started() const;
    double drawableWidth() const;
    double drawableHeight() const;

private:
    const DeviceRef mDevice;
    mutable std::mutex mMutex;
    void* mRender = nullptr;                      // guarded by mMutex
    bool mStarted = false;                        // guarded by mMutex
    PixelFormat mFormat = kPixelFormatBGRA8Unorm; // guarded by mMutex
    double mWidth;                                // guarded by mMutex
    double mHeight;                               // guarded by mMutex
    DrawableRef mDrawable;                        // guarded by mMutex
};

// The main thread's queue: drawable-size changes run there.
dispatch::SerialQueue& mainQueue();

} // namespace metal
} // namespace zvplatform
