#pragma once

#include "core/zvm/AVSource.h"
#include "core/zvm/AVStreamResponder.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVWindow.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The base of the two output modules (audio outlet 301, video outlet 101;
// features 6). The outlet code implements the module.
class AVOutlet : public AVSource, public AVStreamResponder {
public:
    AVOutlet(int sourceId, int ownerId, AVSource* parent) : AVSource(sourceId, 6, ownerId, parent) {}
    ~AVOutlet() override = default;

    // Takes the window to render into at a window change (null: none). An
    // outlet without video ignores it.
    virtual void setVideoWindow(const yqbkit::RefPtr<ondrix::zvplayer::AVWindow>& window) { (void)window; }
    // Whether the outlet has its video parameters already.
    virtual bool haveParameter() const { return false; }
    // The audio outlet's highest volume; 0.0 where there is none.
    virtual float getMaxVolume() { return 0.0f; }
    // The video outlet's measured frame rate; -1.0 before any measure.
    virtual float getEstimateFps() { return -1.0f; }
    // The video stream's nominal frame rate; 0.0 when unknown.
    virtual float getOriginalFps() { return 0.0f; }
    // Ends the outlet thread's current wait, or makes its next wait return at
    // once. The base has no thread: nothing to wake.
    virtual void wakeup2() {}
};

// The audio outlet (module 301).
class AudioOutlet : public AVOutlet {
public:
    AudioOutlet(int ownerId, AVSource* parent) : AVOutlet(301, ownerId, parent) {}
    ~AudioOutlet() override = default;

    // The two channel volumes.
    virtual void setVolume(float left, float right) = 0;
    // The headset was plugged in or out. Nothing to do without a device.
    virtual void headsetStateChanged() {}
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
