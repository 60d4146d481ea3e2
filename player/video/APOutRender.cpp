#include "player/video/APOutRender.h"

#include "core/zvm/AVBuffer.h"
#include "platform/corevideo/PixelBuffer.h"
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

APOutRender::~APOutRender() = default;

ondrix::zvvideoengine::IZVTextureOutView* APOutRender::view() const {
    const FrameOutputSink* sink = frameOutputSinkOf(mWindow.get());
    return sink ? static_cast<ondrix::zvvideoengine::IZVTextureOutView*>(sink->view) : nullptr;
}

int APOutRender::open() {
    AVSource::open();
    mKey390 = true;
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
    if (pb) {
        if (auto* target = view()) target->onFrame(pb, mOutputTexture1, mOutputTexture2);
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
