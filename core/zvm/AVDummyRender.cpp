/*
 * Stands in for a real render: writing a video frame only stamps the system time into
 * mLastRenderTime and the parent's value store, while the state changes pass straight to AVSource,
 * bypassing AVRender.
 */
#include "core/zvm/AVDummyRender.h"

#include "core/utils/AVTime.h"
#include "core/zvm/AVBuffer.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {
constexpr int kKeyRenderTime = 784;
constexpr int kKeyIsRender = 127;
} // namespace

AVDummyRender::AVDummyRender() : AVRender(kSourceId, kRenderType) {}

AVDummyRender::~AVDummyRender() = default;

int AVDummyRender::open() { return AVSource::open(); }

void AVDummyRender::close() { AVSource::close(); }

int AVDummyRender::start() { return AVSource::start(); }

void AVDummyRender::stop() { AVSource::stop(); }

int AVDummyRender::write(AVBuffer* buffer) {
    // Ignored buffers also get 0, so the result never tells whether a frame was stamped; without a
    // parent, mLastRenderTime keeps its old value too.
    if (buffer == nullptr || buffer->bufType() != kBufferVideo || parent() == nullptr) return 0;
    mLastRenderTime = utils::AVTime::getSystemTime();
    parent()->setInt64Value(kKeyRenderTime, static_cast<unsigned long long>(mLastRenderTime));
    return 0;
}

int AVDummyRender::getIntValue(int key, int defaultValue) const {
    if (valueKey(key) == kKeyIsRender) return 1;
    return AVRender::getIntValue(key, defaultValue);
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
