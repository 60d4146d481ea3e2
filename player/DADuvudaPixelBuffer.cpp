/*
 * Gives out the video outlet's pixel buffer, directly or behind a lock attempt that yields null
 * rather than waiting.
 */
#include "player/DADuvuda.h"
#include "player/video/VideoOutlet.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

zvplatform::corevideo::PixelBuffer* DADuvuda::copyPixelBuffer() {
    const Strong<AVOutlet> outlet = held(mVideoOutlet);
    // The cast gives null for an empty outlet and for one of another type alike.
    auto* video = dynamic_cast<VideoOutlet*>(outlet.get());
    return video != nullptr ? video->copyPixelBuffer() : nullptr;
}

zvplatform::corevideo::PixelBuffer* DADuvuda::copyPixelBuffer_l() {
    if (!mSharedMutex.tryLockShared()) return nullptr;
    zvplatform::corevideo::PixelBuffer* pb = copyPixelBuffer();
    mSharedMutex.unlockShared();
    return pb;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
