#pragma once

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVWindow.h"
#include "zvvideoengine/api/ZVVideoEngineTypes.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// What the host passes with a video surface: its view object, a user-data
// pointer and the frame callback. Each render reads the slots its own way.
struct FrameOutputSink {
    void* view = nullptr;
    void* userData = nullptr;
    ondrix::zvvideoengine::ZVVideoRenderCallback callback = nullptr;
};

// The host's window: a view size, a render type and a frame-output sink.
// The host owns the view; the window never releases it.
class ShellWindow : public ondrix::zvplayer::AVWindow {
public:
    ShellWindow(int width, int height, int renderType, FrameOutputSink sink);
    ~ShellWindow() override;

    // The size given at construction; the flag is ignored.
    int getViewHeight(bool flag) override;
    int getViewWidth(bool flag) override;
    // True with both user data and callback set, or with a view.
    bool isValid() const override;
    // Null other: true exactly when this window is not valid. Otherwise true
    // when other is a shell window with the same render type, size and sink
    // (view, user data and callback).
    bool sameViewAs(const yqbkit::RefPtr<ondrix::zvplayer::AVWindow>& other) const override;
    void releaseView() override;

    // True with both user data and callback set.
    bool isOutput() const;
    const FrameOutputSink& sink() const { return mSink; }

private:
    const FrameOutputSink mSink;
};

// The sink of a shell window; null for no window or a window of another kind.
inline const FrameOutputSink* frameOutputSinkOf(const ondrix::zvplayer::AVWindow* window) {
    const auto* shell = dynamic_cast<const ShellWindow*>(window);
    return shell ? &shell->sink() : nullptr;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
