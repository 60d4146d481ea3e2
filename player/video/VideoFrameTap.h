#pragma once

#include <cstdint>

#include "core/zvm/TraitObject.h"
#include "platform/corevideo/PixelBuffer.h"

// What a host installs to see every decoded frame's pixel buffer before the
// video outlet times it (frames that are later dropped included).
//
// Both run on the video outlet's thread with the outlet's cached-frame mutex
// held: return quickly, and never call the player's copyPixelBuffer (or
// anything that reaches it) from inside them; that would deadlock. The pixel
// buffer is lent for the call (retain it to keep it); it may be null when the
// frame could not be converted.

namespace ondrix {
namespace zvplayer {

// The frame-callback record whose address the host stores as the player's
// pointer key 506. The host owns it; the outlet calls `release` with the
// user data once when a different record (or none) replaces it, and once at
// the outlet's destruction. Either function may be null.
struct VideoFrameCallbackRecord {
    void (*frame)(void* userData, zvplatform::corevideo::PixelBuffer* pixelBuffer, int64_t pts);
    void (*release)(void* userData);
    void* userData;
};

// The frame tap (trait type 2). Installed, it receives the frames instead of
// the record's frame function. Setting the trait makes the outlet fetch it
// again with the next frame.
class VideoFrameTapTrait : public TraitObject {
public:
    static constexpr TraitType kTraitType = 2;

    // pts in ms, -1 when the frame has none.
    virtual void onVideoFrame(zvplatform::corevideo::PixelBuffer* pixelBuffer, int64_t pts) = 0;
};

} // namespace zvplayer
} // namespace ondrix
