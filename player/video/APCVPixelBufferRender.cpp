/*
 * Delivers started video frames to a host callback instead of drawing them. write takes the pixel
 * buffer out of the AVBuffer, swaps in an upright copy where one is needed, and calls the window's
 * sink in the same call. The render time is then stored here and on the parent source, whether or
 * not a callback received the frame.
 */
#include "player/video/APCVPixelBufferRender.h"

#include "core/utils/AVTime.h"
#include "core/zvm/AVBuffer.h"
#include "platform/corevideo/PixelBuffer.h"
#include "player/video/PixelBufferRotate.h"
#include "player/video/ShellWindow.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr int kSourceType = 112;
constexpr int kRenderType = 10;
constexpr int kKeyPixelBuffer = 221;
constexpr int kKeyRenderTime = 784;

} // namespace

APCVPixelBufferRender::APCVPixelBufferRender() : AVRender(kSourceType, kRenderType) {}

APCVPixelBufferRender::~APCVPixelBufferRender() { zvplatform::corevideo::PixelBufferPoolRelease(mUprightPool); }

int APCVPixelBufferRender::write(AVBuffer* buffer) {
    namespace cv = zvplatform::corevideo;
    if (!buffer || buffer->bufType() != kBufferVideo) return AVRender::write(buffer);
    // Video frames arriving before the start are swallowed with 0, while other buffers have
    // already gone to the base class.
    if (getState() != utils::AVState::kStarted) return 0;

    auto* pb = reinterpret_cast<cv::PixelBuffer*>(buffer->getPtrValue(kKeyPixelBuffer));
    const FrameOutputSink* sink = frameOutputSinkOf(mWindow.get());
    // A window valid through its view alone has no callback to call.
    if (pb && sink && sink->callback) {
        cv::PixelBuffer* upright = utils::uprightForWindow(pb, parent(), &mUprightPool);
        // Both branches yield one reference for the callee to release: the upright copy brings its
        // own, and the original is retained because the AVBuffer still owns it.
        cv::PixelBuffer* frame = upright ? upright : cv::PixelBufferRetain(pb);
        sink->callback(sink->userData, nullptr, frame, 0, static_cast<unsigned int>(cv::PixelBufferGetWidth(frame)),
                       static_cast<unsigned int>(cv::PixelBufferGetHeight(frame)), 8, nullptr);
    }

    if (AVSource* owner = parent()) {
        const int64_t now = utils::AVTime::getSystemTime();
        mLastRenderTime = now;
        owner->setInt64Value(kKeyRenderTime, static_cast<unsigned long long>(now));
    }
    return 0;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
