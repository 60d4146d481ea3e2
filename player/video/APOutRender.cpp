/*
 * Passes started video frames to a texture view that the host supplies through the window's sink.
 * The view is looked up afresh on every call, so a window bound later is picked up and a missing
 * one makes the call do nothing. open and close run the base class step before they start or stop
 * the view; startView and stopView drive the view alone.
 */
#include "player/video/APOutRender.h"

#include "core/zvm/AVBuffer.h"
#include "platform/corevideo/PixelBuffer.h"
#include "player/video/PixelBufferRotate.h"
#include "player/video/ShellWindow.h"
#include "zvvideoengine/api/ZVVideoEngineTypes.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr int kSourceType = 112;
constexpr int kRenderType = 100;
constexpr int kKeyPixelBuffer = 221;

} // namespace

APOutRender::APOutRender() : AVRender(kSourceType, kRenderType) {}

APOutRender::~APOutRender() { zvplatform::corevideo::PixelBufferPoolRelease(mUprightPool); }

ondrix::zvvideoengine::IZVTextureOutView* APOutRender::view() const {
    const FrameOutputSink* sink = frameOutputSinkOf(mWindow.get());
    return sink ? static_cast<ondrix::zvvideoengine::IZVTextureOutView*>(sink->view) : nullptr;
}

int APOutRender::open() {
    AVSource::open();
    mKey390 = true;
    // The view receives the address of the APOutRender object itself as void*, so it can be cast
    // back to that type alone.
    if (auto* target = view()) target->startWithRender(static_cast<void*>(this));
    return 0;
}

void APOutRender::close() {
    AVSource::close();
    if (auto* target = view()) target->stop();
}

int APOutRender::write(AVBuffer* buffer) {
    if (!buffer || buffer->bufType() != kBufferVideo || getState() != utils::AVState::kStarted) {
        return AVRender::write(buffer);
    }
    auto* pb = reinterpret_cast<zvplatform::corevideo::PixelBuffer*>(buffer->getPtrValue(kKeyPixelBuffer));
    auto* target = view();
    if (pb && target) {
        zvplatform::corevideo::PixelBuffer* upright = utils::uprightForWindow(pb, parent(), &mUprightPool);
        target->onFrame(upright ? upright : pb, mOutputTexture1, mOutputTexture2);
        // Gives back the reference that came with the upright copy. pb is not released, since it
        // belongs to the AVBuffer; a host that keeps either one after onFrame must retain it.
        zvplatform::corevideo::PixelBufferRelease(upright);
    }
    return 0;
}

int APOutRender::startView() {
    if (auto* target = view()) target->startWithRender(static_cast<void*>(this));
    return 0;
}

void APOutRender::stopView() {
    if (auto* target = view()) target->stop();
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
