/*
 * Checks ShellWindow, an AVWindow built from a size, a render type and a FrameOutputSink of view,
 * user data and callback. The tests cover what the constructor stores, which filled sink slots
 * make a window valid or an output, and when sameViewAs() treats two windows as equal. The small
 * functions at the top supply distinct addresses and callbacks for the sinks, shell() builds
 * windows behind the base type, and OtherWindow provides a window of a different class. The
 * table-driven tests name each row through SCOPED_TRACE, so a failure tells which combination
 * broke.
 */
#include <gtest/gtest.h>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVWindow.h"
#include "player/video/ShellWindow.h"

namespace {

using com::xq::yqbkit::RefPtr;
using com::xq::zvm::player::FrameOutputSink;
using com::xq::zvm::player::ShellWindow;
using ondrix::zvplayer::AVWindow;

// These variables lend their addresses as opaque view and user data pointers; the tests compare
// the pointers and do not read through them.
int gView;
int gSecondView;
int gUserData;
void frameCallback(void*, void*, void*, int, unsigned int, unsigned int, int,
                   ondrix::zvvideoengine::ZVVideoFrameReleaseCallback) {}

// Not folded into frameCallback: its body differs.
int gOtherCalls;
// The increment gives this function a body of its own, since a linker that merges identical
// functions could give both callbacks one address and the callback comparisons would then see no
// difference.
void otherFrameCallback(void*, void*, void*, int, unsigned int, unsigned int, int,
                        ondrix::zvvideoengine::ZVVideoFrameReleaseCallback) {
    ++gOtherCalls;
}

void* view() { return &gView; }
void* secondView() { return &gSecondView; }
void* userData() { return &gUserData; }
ondrix::zvvideoengine::ZVVideoRenderCallback callback() { return &frameCallback; }
ondrix::zvvideoengine::ZVVideoRenderCallback otherCallback() { return &otherFrameCallback; }

// Returns the base type because sameViewAs() takes an RefPtr<AVWindow>; tests that need sink() or
// isOutput() build a ShellWindow directly.
RefPtr<AVWindow> shell(int width, int height, int renderType, FrameOutputSink sink) {
    return RefPtr<AVWindow>(RefPtr<ShellWindow>::makeNew(width, height, renderType, sink));
}

// A window of another kind, with the same sizes as a shell window may have.
class OtherWindow : public AVWindow {
public:
    // Fills the base class's fields itself, so that its size and render type can match a shell
    // window exactly and the class is the remaining difference.
    OtherWindow(int width, int height, int renderType) {
        mWidth = width;
        mHeight = height;
        mRenderType = renderType;
    }
    int getViewHeight(bool) override { return mHeight; }
    int getViewWidth(bool) override { return mWidth; }
    bool isValid() const override { return true; }
    bool sameViewAs(const RefPtr<AVWindow>&) const override { return false; }
    void releaseView() override {}
};

TEST(ShellWindow, TakesSizeAndRenderTypeFromItsConstructor) {
    FrameOutputSink sink{view(), userData(), callback()};
    RefPtr<ShellWindow> window = RefPtr<ShellWindow>::makeNew(1280, 720, 100, sink);
    // Created straight after window because the check below expects consecutive ids; another
    // window made between the two would take the id.
    RefPtr<ShellWindow> next = RefPtr<ShellWindow>::makeNew(1, 1, 6, FrameOutputSink{});
    EXPECT_EQ(window->getViewWidth(false), 1280);
    // The flag makes no difference to either size: both values give the constructor's number.
    EXPECT_EQ(window->getViewWidth(true), 1280);
    EXPECT_EQ(window->getViewHeight(false), 720);
    EXPECT_EQ(window->getViewHeight(true), 720);
    EXPECT_EQ(window->renderType(), 100);
    EXPECT_EQ(next->windowId(), window->windowId() + 1);
    EXPECT_EQ(window->sink().view, view());
    EXPECT_EQ(window->sink().userData, userData());
    EXPECT_EQ(window->sink().callback, callback());
    // The base's hand-over state starts free.
    EXPECT_TRUE(window->testConsumer(-1));
    EXPECT_EQ(window->imageLayout(), -1);
    EXPECT_TRUE(window->addToActiveMap());
    window->releaseView();
    // releaseView() leaves the sink as it was, so the view pointer can still be read afterwards.
    EXPECT_EQ(window->sink().view, view());
}

TEST(ShellWindow, ValidityAndOutputBySinkSlots) {
    // A window is an output when user data and callback are both set, and valid when it is an
    // output or has a view. User data alone or a callback alone is not enough, as the last two
    // rows show.
    const struct {
        const char* name;
        FrameOutputSink sink;
        bool valid;
        bool output;
    } kCases[] = {
        {"nothing", {nullptr, nullptr, nullptr}, false, false},
        {"view only", {view(), nullptr, nullptr}, true, false},
        {"view and user data", {view(), userData(), nullptr}, true, false},
        {"user data and callback", {nullptr, userData(), callback()}, true, true},
        {"all three", {view(), userData(), callback()}, true, true},
        {"callback only", {nullptr, nullptr, callback()}, false, false},
        {"user data only", {nullptr, userData(), nullptr}, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RefPtr<ShellWindow> window = RefPtr<ShellWindow>::makeNew(640, 360, 10, c.sink);
        EXPECT_EQ(window->isValid(), c.valid);
        EXPECT_EQ(window->isOutput(), c.output);
    }
}

TEST(ShellWindow, SameViewAsANullWindowIsBeingInvalid) {
    RefPtr<AVWindow> valid = shell(640, 360, 7, FrameOutputSink{view(), nullptr, nullptr});
    // A callback without user data makes this window invalid, although its sink is not empty.
    RefPtr<AVWindow> invalid = shell(640, 360, 7, FrameOutputSink{nullptr, nullptr, callback()});
    const RefPtr<AVWindow> none;
    // With a null argument the answer is the opposite of isValid(): false for the valid window and
    // true for the invalid one.
    EXPECT_FALSE(valid->sameViewAs(none));
    EXPECT_TRUE(invalid->sameViewAs(none));
}

TEST(ShellWindow, SameViewComparesRenderTypeSizeAndSink) {
    const FrameOutputSink sink{view(), userData(), callback()};
    RefPtr<AVWindow> window = shell(640, 360, 7, sink);
    // The rows vary a window of 640x360, type 7 and the sink above. Changing one property is
    // enough for false: a width of 641 does it with all else equal. The second row is a separate
    // object, so equality does not rest on identity.
    const struct {
        const char* name;
        RefPtr<AVWindow> other;
        bool same;
    } kCases[] = {
        {"itself", window, true},
        {"same view, size and type", shell(640, 360, 7, sink), true},
        // Frames of a window with other user data or callback go elsewhere.
        {"other user data and callback", shell(640, 360, 7, FrameOutputSink{view(), nullptr, nullptr}), false},
        {"other user data", shell(640, 360, 7, FrameOutputSink{view(), secondView(), callback()}), false},
        {"other callback", shell(640, 360, 7, FrameOutputSink{view(), userData(), otherCallback()}), false},
        {"other render type", shell(640, 360, 8, sink), false},
        {"other view", shell(640, 360, 7, FrameOutputSink{secondView(), userData(), callback()}), false},
        {"other width", shell(641, 360, 7, sink), false},
        {"other height", shell(640, 361, 7, sink), false},
        {"not a shell window", RefPtr<AVWindow>(RefPtr<OtherWindow>::makeNew(640, 360, 7)), false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(window->sameViewAs(c.other), c.same);
    }
}

TEST(ShellWindow, WindowsWithoutViewCompareByTypeSizeUserDataAndCallback) {
    // User data and callback make these windows valid without a view. The null views match one
    // another, so the other properties decide.
    RefPtr<AVWindow> a = shell(320, 240, 10, FrameOutputSink{nullptr, userData(), callback()});
    RefPtr<AVWindow> same = shell(320, 240, 10, FrameOutputSink{nullptr, userData(), callback()});
    RefPtr<AVWindow> b = shell(320, 240, 10, FrameOutputSink{nullptr, secondView(), callback()});
    RefPtr<AVWindow> c = shell(320, 240, 100, FrameOutputSink{nullptr, userData(), callback()});
    RefPtr<AVWindow> d = shell(320, 240, 10, FrameOutputSink{nullptr, userData(), otherCallback()});
    EXPECT_TRUE(a->sameViewAs(same));
    // Asked in both directions, since the answer must not depend on which window is the receiver.
    EXPECT_FALSE(a->sameViewAs(b));
    EXPECT_FALSE(b->sameViewAs(a));
    EXPECT_FALSE(a->sameViewAs(c));
    EXPECT_FALSE(a->sameViewAs(d));
}

} // namespace
