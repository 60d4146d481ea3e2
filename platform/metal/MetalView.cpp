/*
 * Keeps one in-memory drawable for a renderer and hands out render passes that target it. Format
 * and size setters only record values and drop the cached drawable when something changed; the
 * texture is made on the next request for a drawable or pass. One mutex guards this state, so
 * setters and draws may come from different threads.
 */
#include "platform/metal/MetalView.h"

#include <cmath>

namespace zvplatform {
namespace metal {

MetalView::~MetalView() = default;

OffscreenView::OffscreenView(int width, int height, DeviceRef device)
    : mDevice(std::move(device)), mWidth(width), mHeight(height) {}

int OffscreenView::startWithRender(void* render) {
    std::lock_guard<std::mutex> lock(mMutex);
    mRender = render;
    mStarted = true;
    return 0;
}

// The render pointer stays set, so render() still returns it after a stop.
void OffscreenView::stop() {
    std::lock_guard<std::mutex> lock(mMutex);
    mStarted = false;
}

void OffscreenView::setMTLPixelFormatForMetalLayer(PixelFormat format) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Dropping the view's reference leaves a drawable already handed out alive for its holders.
    if (format != mFormat) mDrawable.reset();
    mFormat = format;
}

void OffscreenView::setDrawableSize(double width, double height) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Compared before rounding, so going from 1280.0 to 1280.4 makes a new drawable of the same
    // 1280 texels.
    if (width != mWidth || height != mHeight) mDrawable.reset();
    mWidth = width;
    mHeight = height;
}

DrawableRef OffscreenView::currentDrawable() {
    std::lock_guard<std::mutex> lock(mMutex);
    const int w = static_cast<int>(std::lround(mWidth));
    const int h = static_cast<int>(std::lround(mHeight));
    // Sizes below half a texel round to 0 and yield null, which callers must handle.
    if (w <= 0 || h <= 0) return nullptr;
    if (!mDrawable) {
        TextureRef texture =
            mDevice->newTextureWithDescriptor(TextureDescriptor::texture2DDescriptor(mFormat, w, h, false));
        if (!texture) return nullptr;
        mDrawable = std::make_shared<Drawable>(texture);
    }
    return mDrawable;
}

RenderPassDescriptorRef OffscreenView::currentRenderPassDescriptor() {
    // Called without holding mMutex: currentDrawable locks it, and std::mutex is not recursive.
    DrawableRef drawable = currentDrawable();
    if (!drawable) return nullptr;
    RenderPassDescriptorRef pass = RenderPassDescriptor::renderPassDescriptor();
    pass->colorAttachments[0].texture = drawable->texture();
    pass->colorAttachments[0].loadAction = kLoadActionClear;
    pass->colorAttachments[0].storeAction = kStoreActionStore;
    return pass;
}

PixelFormat OffscreenView::getPixelFmt() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFormat;
}

void* OffscreenView::render() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRender;
}

bool OffscreenView::started() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStarted;
}

double OffscreenView::drawableWidth() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mWidth;
}

double OffscreenView::drawableHeight() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHeight;
}

dispatch::SerialQueue& mainQueue() {
    // Allocated once and never deleted, so the queue stays usable while other statics are
    // destroyed at exit.
    static dispatch::SerialQueue* queue = new dispatch::SerialQueue("com.zv.main-thread");
    return *queue;
}

} // namespace metal
} // namespace zvplatform
