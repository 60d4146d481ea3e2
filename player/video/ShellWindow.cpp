#include "player/video/ShellWindow.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

ShellWindow::ShellWindow(int width, int height, int renderType, FrameOutputSink sink) : mSink(sink) {
    mWidth = width;
    mHeight = height;
    mRenderType = renderType;
}

ShellWindow::~ShellWindow() = default;

int ShellWindow::getViewHeight(bool) { return mHeight; }

int ShellWindow::getViewWidth(bool) { return mWidth; }

bool ShellWindow::isValid() const { return (mSink.userData && mSink.callback) || mSink.view; }

bool ShellWindow::sameViewAs(const yqbkit::RefPtr<ondrix::zvplayer::AVWindow>& other) const {
    if (!other) return !isValid();
    const auto* shell = dynamic_cast<const ShellWindow*>(other.get());
    if (!shell) return false;
    // The user data and callback are where frames go: a window with other
    // ones is another window, even over the same view.
    return shell->mRenderType == mRenderType && shell->mSink.view == mSink.view &&
           shell->mSink.userData == mSink.userData && shell->mSink.callback == mSink.callback &&
           shell->mWidth == mWidth && shell->mHeight == mHeight;
}

void ShellWindow::releaseView() {}

bool ShellWindow::isOutput() const { return mSink.userData && mSink.callback; }

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
