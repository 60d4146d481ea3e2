/*
 * Exercises AVRender, the base video render, through a small subclass that counts view starts and
 * stops and makes base members readable and writable. A fake parent source answers integer,
 * 64-bit, float and pointer keys from maps, so a test puts in values, attaches the parent with
 * addSource, calls open or updateCropArea, and checks what the render stored. Windows are
 * reference-counted, and many tests read the counts to see who still holds an object. The tests
 * cover window binding, the state taken at open, the rules for line sizes, and the choice between
 * a fractional and a pixel crop. Keys are plain numbers; the field each one feeds is visible in
 * the open test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "core/yqbkit/RefPtr.h"
#include "core/utils/AVLogger.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVRender.h"
#include "core/zvm/AVWindow.h"
#include "player/video/ShellWindow.h"
#include "tests/core/FakeParentSource.h"
#include "tests/core/LogCapture.h"

namespace {

using namespace com::xq::zvm;
using com::xq::yqbkit::RefPtr;
using com::xq::zvm::player::FrameOutputSink;
using com::xq::zvm::player::ShellWindow;
using ondrix::zvplayer::AVWindow;
using zvtest::FakeParentSource;

// Only the address is used, as the first field of the sink handed to ShellWindow. The value is
// never read here.
int gView;

// A window whose size can change after construction, as a host view's does.
class ResizableWindow : public AVWindow {
public:
    ResizableWindow(int width, int height) { resize(width, height); }
    void resize(int width, int height) {
        mWidth = width;
        mHeight = height;
    }
    // The bool argument is ignored, so both getters return whatever the last resize stored.
    int getViewHeight(bool) override { return mHeight; }
    int getViewWidth(bool) override { return mWidth; }
    bool isValid() const override { return true; }
    // Identity is the object itself: two windows of equal size are still different views, which
    // lets update tell a new window from a resized one.
    bool sameViewAs(const RefPtr<AVWindow>& other) const override { return other.get() == this; }
    void releaseView() override {}
};

// A render over the base that counts view starts and stops.
class TestRender : public AVRender {
public:
    // The two arguments come back out of the render: 101 from sourceId() and 10 under key 126.
    TestRender() : AVRender(101, 10) {}

    // Counts, then forwards, so the base behaviour stays in place and its result is passed on.
    // Being an override, it also counts calls made from inside AVRender. Calls made while the base
    // destructor runs would not arrive here, because the derived part is already gone by then.
    int startView() override {
        ++starts;
        return AVRender::startView();
    }
    void stopView() override {
        ++stops;
        AVRender::stopView();
    }

    using AVRender::mAspectDen;
    using AVRender::mAspectNum;
    using AVRender::mConfig;
    using AVRender::mCropChanged;
    using AVRender::mCropH;
    using AVRender::mCropHeight;
    using AVRender::mCropLeft;
    using AVRender::mCropTop;
    using AVRender::mCropW;
    using AVRender::mCropWidth;
    using AVRender::mCropX;
    using AVRender::mCropY;
    using AVRender::mDecorator;
    using AVRender::mFrameHeight;
    using AVRender::mFrameWidth;
    using AVRender::mKey351;
    using AVRender::mKey605;
    using AVRender::mLineSize;
    using AVRender::mMetrics;
    using AVRender::mPixelFormat;
    using AVRender::mRotation;
    using AVRender::mWindow;
    using AVRender::mWindowHeight;
    using AVRender::mWindowWidth;

    // Calls seen since construction. Nothing resets them, so the expectations in a test are
    // running totals.
    int starts = 0;
    int stops = 0;
};

// The caller ends up with the only reference, so a count of 2 in the tests means that the render
// holds one as well.
RefPtr<AVWindow> resizable(int width, int height) {
    return RefPtr<AVWindow>(RefPtr<ResizableWindow>::makeNew(width, height));
}

// A parent with a complete 1920x1080 picture.
void fillPicture(FakeParentSource& parent) {
    // Keys 15 and 16 feed the frame size, 34 the pixel format, 35 the rotation, 70 to 73 the four
    // line sizes, and 351 the field mKey351. Key 176 is the aspect numerator and 175 the
    // denominator, so the higher key comes first. A positive key 70 is what lets open succeed
    // without key 545 or 25295. No crop is set; tests that need one add it themselves.
    parent.ints[15] = 1920;
    parent.ints[16] = 1080;
    parent.ints[34] = 3;
    parent.ints[35] = 90;
    parent.ints[70] = 1920;
    parent.ints[71] = 960;
    parent.ints[72] = 960;
    parent.ints[73] = 4;
    parent.ints[351] = 2;
    parent.ints[176] = 16;
    parent.ints[175] = 9;
}

// Four 16-bit fields, left in the top bits and height in the lowest. packCrop(8, 4, 1904, 1072)
// gives 0x0008000407700430. The casts to uint64_t must come before the shifts, since a uint16_t
// would be promoted to int, which is too narrow for a shift by 48. Four fields of 0xFFFF make -1,
// the same value that stands for no crop.
int64_t packCrop(uint16_t left, uint16_t top, uint16_t width, uint16_t height) {
    return static_cast<int64_t>((static_cast<uint64_t>(left) << 48) | (static_cast<uint64_t>(top) << 32) |
                                (static_cast<uint64_t>(width) << 16) | height);
}

// Before anything is bound, 0xFFFF marks an unset pixel crop value and -1.0f an unset fractional
// one. The -9 passed to getIntValue is a default no key should really hold, so a result of 0 shows
// that the render answered the key itself.
TEST(AVRender, ConstructionState) {
    TestRender render;
    EXPECT_EQ(render.sourceId(), 101);
    EXPECT_EQ(render.features(), 8);
    EXPECT_EQ(render.ownerId(), -1);
    EXPECT_EQ(render.parent(), nullptr);
    EXPECT_FALSE(render.mWindow);
    EXPECT_EQ(render.mCropLeft, 0xFFFF);
    EXPECT_EQ(render.mCropTop, 0xFFFF);
    EXPECT_EQ(render.mCropWidth, 0xFFFF);
    EXPECT_EQ(render.mCropHeight, 0xFFFF);
    EXPECT_EQ(render.mCropX, -1.0f);
    EXPECT_EQ(render.mCropH, -1.0f);
    EXPECT_FALSE(render.mCropChanged);
    EXPECT_EQ(render.getIntValue(126, -9), 10);
    EXPECT_EQ(render.getIntValue(127, -9), 1);
    EXPECT_EQ(render.getIntValue(19, -9), 0);
    EXPECT_EQ(render.getIntValue(29, -9), 0);
    EXPECT_EQ(render.getState(), utils::AVState::kClosed);
}

TEST(AVRender, BaseOperations) {
    TestRender render;
    AVBuffer frame(kBufferVideo);
    EXPECT_EQ(render.write(&frame), -1);
    EXPECT_EQ(render.render(&frame), 0);
    EXPECT_TRUE(render.getVPInitEffectFinish());
    // These two calls have no result to compare; the test only requires that they return.
    render.setNeedNNSRSetInputProperty(true);
    render.handleSignal();
    // start succeeds here without a preceding open.
    EXPECT_EQ(render.start(), 0);
    EXPECT_EQ(render.getState(), utils::AVState::kStarted);
    render.stop();
    EXPECT_EQ(render.getState(), utils::AVState::kStopped);
}

// The result of update tells what happened: 0 for no change, 1 for the same window with a new
// size, 2 for a different window or a forced call. Forcing changes only the result: it neither
// stops nor starts the view when the window stays the same.
TEST(AVRender, UpdateResults) {
    RefPtr<AVWindow> first = resizable(640, 360);
    RefPtr<AVWindow> second = resizable(1280, 720);
    RefPtr<AVWindow> none;
    TestRender render;

    // Nothing bound and nothing given: the same (null) window at size 0.
    EXPECT_EQ(render.update(none, false), 0);
    EXPECT_EQ(render.update(none, true), 2);
    EXPECT_EQ(render.starts + render.stops, 0);

    // A first window: bound and started, nothing to stop.
    EXPECT_EQ(render.update(first, false), 2);
    EXPECT_EQ(render.mWindow.get(), first.get());
    EXPECT_EQ(first->refCount(), 2);
    EXPECT_EQ(render.starts, 1);
    EXPECT_EQ(render.stops, 0);
    EXPECT_EQ(render.getIntValue(19, -9), 640);
    EXPECT_EQ(render.getIntValue(20, -9), 360);

    // The bound window again.
    EXPECT_EQ(render.update(first, false), 0);
    EXPECT_EQ(render.update(first, true), 2);
    // The cast is needed because resize exists only on the test class. The window stays the same
    // object, so the next update reports 1 and stores 800x600, and the one after that finds
    // nothing new and reports 0.
    static_cast<ResizableWindow*>(first.get())->resize(800, 600);
    EXPECT_EQ(render.update(first, false), 1);
    EXPECT_EQ(render.getIntValue(19, -9), 800);
    EXPECT_EQ(render.getIntValue(20, -9), 600);
    EXPECT_EQ(render.update(first, false), 0);
    EXPECT_EQ(render.starts, 1);
    EXPECT_EQ(render.stops, 0);

    // Another window: the old view stops, the new one starts.
    EXPECT_EQ(render.update(second, false), 2);
    EXPECT_EQ(render.mWindow.get(), second.get());
    // The render has given up its reference to the old window, leaving only the local one.
    EXPECT_EQ(first->refCount(), 1);
    EXPECT_EQ(second->refCount(), 2);
    EXPECT_EQ(render.starts, 2);
    EXPECT_EQ(render.stops, 1);
    EXPECT_EQ(render.getIntValue(19, -9), 1280);

    // No window: the view stops and the window is unbound.
    EXPECT_EQ(render.update(none, false), 2);
    EXPECT_FALSE(render.mWindow);
    EXPECT_EQ(second->refCount(), 1);
    EXPECT_EQ(render.starts, 2);
    EXPECT_EQ(render.stops, 2);
    // Unbinding also resets the stored size to 0 instead of keeping 1280x720.
    EXPECT_EQ(render.getIntValue(19, -9), 0);
    EXPECT_EQ(render.getIntValue(20, -9), 0);
}

TEST(AVRender, UpdateLogsSizesAndWindows) {
    zvtest::LogCapture log(zvtest::LogCapture::kOutputOn);
    RefPtr<AVWindow> window = resizable(640, 360);
    TestRender render;
    render.update(window, false);
    const std::vector<std::string> lines = log.take();
    char expected[128];
    // The old size is 0x0 and mWindow is still null in the expected text, so update has to log
    // before it stores the new values. The text is built with the same %p conversions because the
    // printed form of a pointer, null included, differs between platforms.
    std::snprintf(expected, sizeof(expected), ">nw:640,nh360,ow:0,oh:0,window:%p,mWindow:%p\n",
                  static_cast<void*>(window.get()), static_cast<void*>(nullptr));
    bool found = false;
    // Other lines may be logged too, so one matching line anywhere is enough.
    for (const auto& line : lines) found = found || line.find(expected) != std::string::npos;
    EXPECT_TRUE(found) << expected;
}

TEST(AVRender, SetVideoWindowStopsTheViewAndBindsWithoutStarting) {
    RefPtr<AVWindow> first = resizable(640, 360);
    RefPtr<AVWindow> second = resizable(1280, 720);
    TestRender render;
    EXPECT_EQ(render.setVideoWindow(first), 0);
    EXPECT_EQ(render.stops, 1); // stopped although nothing was bound
    EXPECT_EQ(render.starts, 0);
    EXPECT_EQ(render.mWindow.get(), first.get());
    EXPECT_EQ(first->refCount(), 2);
    // The size is not taken here.
    EXPECT_EQ(render.getIntValue(19, -9), 0);

    EXPECT_EQ(render.setVideoWindow(second), 0);
    EXPECT_EQ(render.stops, 2);
    EXPECT_EQ(first->refCount(), 1);
    EXPECT_EQ(second->refCount(), 2);
    // A later update of the same window only takes its size.
    EXPECT_EQ(render.update(second, false), 1);
    EXPECT_EQ(render.starts, 0);
}

TEST(AVRender, CloseStopsTheViewAndReleasesTheWindow) {
    RefPtr<AVWindow> window = resizable(640, 360);
    TestRender render;
    render.update(window, false);
    EXPECT_EQ(render.open(), -1); // no picture: the window is still taken below
    // close has to clean up even though open failed. The single stop counted below comes from
    // here, since binding a first window stops nothing.
    render.close();
    EXPECT_EQ(render.getState(), utils::AVState::kClosed);
    EXPECT_EQ(render.stops, 1);
    EXPECT_FALSE(render.mWindow);
    EXPECT_EQ(window->refCount(), 1);
}

TEST(AVRender, DestructorReleasesWindowConfigurationMetricsAndDecorator) {
    class TrackedDecorator : public RenderDecorator {
    public:
        // The flag is written from the destructor, so it must outlive the decorator; the test
        // declares it outside the inner block.
        explicit TrackedDecorator(bool* deleted) : mDeleted(deleted) {}
        ~TrackedDecorator() override { *mDeleted = true; }

    private:
        bool* mDeleted;
    };
    FakeParentSource parent;
    fillPicture(parent);
    parent.config = RefPtr<AVConfig>::makeNew();
    parent.metrics = RefPtr<AVMetrics>::makeNew();
    RefPtr<AVWindow> window = resizable(640, 360);
    bool decoratorDeleted = false;
    {
        // The inner block ends the life of the render while the parent and the window are still
        // alive, so their counts can be read afterwards.
        TestRender render;
        render.addSource(&parent);
        render.update(window, false);
        ASSERT_EQ(render.open(), 0);
        // The render takes ownership of this raw pointer and deletes it in its destructor, so the
        // object must come from new and must not be deleted here.
        render.mDecorator = new TrackedDecorator(&decoratorDeleted);
        // One reference belongs to the parent and one to the render, which took its own during
        // open.
        EXPECT_EQ(parent.config->refCount(), 2);
        EXPECT_EQ(parent.metrics->refCount(), 2);
        EXPECT_EQ(window->refCount(), 2);
    }
    EXPECT_TRUE(decoratorDeleted);
    EXPECT_EQ(parent.config->refCount(), 1);
    EXPECT_EQ(parent.metrics->refCount(), 1);
    EXPECT_EQ(window->refCount(), 1);
}

TEST(AVRender, OpenTakesEverythingFromTheParent) {
    FakeParentSource parent;
    fillPicture(parent);
    parent.ints[390] = 5;
    parent.int64s[773] = packCrop(10, 20, 1900, 1060);
    parent.floats[976] = 0.1f;
    parent.floats[977] = 0.2f;
    parent.floats[978] = 0.5f;
    parent.floats[979] = 0.6f;
    parent.config = RefPtr<AVConfig>::makeNew();
    parent.metrics = RefPtr<AVMetrics>::makeNew();
    RefPtr<AVWindow> window = RefPtr<AVWindow>(
        RefPtr<ShellWindow>::makeNew(1280, 720, 10, FrameOutputSink{&gView, nullptr, nullptr}));

    TestRender render;
    render.addSource(&parent);
    // Binding this way does not take the window size. The 1280 and 720 expected for keys 19 and 20
    // further down therefore show that open reads them from the bound window.
    render.setVideoWindow(window);
    ASSERT_EQ(render.open(), 0);
    EXPECT_EQ(render.getState(), utils::AVState::kOpened);
    EXPECT_EQ(render.mConfig.get(), parent.config.get());
    EXPECT_EQ(render.mMetrics.get(), parent.metrics.get());
    EXPECT_EQ(render.mFrameWidth, 1920);
    EXPECT_EQ(render.mFrameHeight, 1080);
    EXPECT_EQ(render.mPixelFormat, 3);
    EXPECT_EQ(render.mRotation, 90);
    EXPECT_EQ(render.mLineSize[0], 1920);
    EXPECT_EQ(render.mLineSize[1], 960);
    EXPECT_EQ(render.mLineSize[2], 960);
    EXPECT_EQ(render.mLineSize[3], 4);
    EXPECT_EQ(render.mKey351, 2);
    EXPECT_EQ(render.mAspectNum, 16);
    EXPECT_EQ(render.mAspectDen, 9);
    EXPECT_EQ(render.mCropLeft, 10);
    EXPECT_EQ(render.mCropTop, 20);
    EXPECT_EQ(render.mCropWidth, 1900);
    EXPECT_EQ(render.mCropHeight, 1060);
    // Exact comparison works because the floats are copied, not computed. The f suffix matters:
    // 0.1 as a double is not equal to 0.1f.
    EXPECT_EQ(render.mCropX, 0.1f);
    EXPECT_EQ(render.mCropY, 0.2f);
    EXPECT_EQ(render.mCropW, 0.5f);
    EXPECT_EQ(render.mCropH, 0.6f);

    // The keys the render answers itself, and those it passes up.
    render.mKey605 = 77;
    // The parent now holds -5 for every key the render must answer itself, so a request wrongly
    // passed up would show as -5 instead of the expected value.
    parent.ints[19] = parent.ints[20] = parent.ints[29] = parent.ints[30] = -5;
    parent.ints[126] = parent.ints[127] = parent.ints[605] = parent.ints[819] = -5;
    // Key 390 is 5 in the parent but must read as 1, so the raw number does not come through. Key
    // 819 gives 0 despite the parent's -5. Key 1000 is known to neither side and returns the
    // caller's default, -9.
    const struct {
        int key;
        int expected;
    } kKeys[] = {
        {19, 1280}, {20, 720}, {29, 1920}, {30, 1080}, {35, 90}, {126, 10}, {127, 1},
        {390, 1},   {605, 77}, {819, 0},   {15, 1920}, {16, 1080}, {34, 3}, {176, 16},
        {1000, -9},
    };
    for (const auto& k : kKeys) {
        SCOPED_TRACE(k.key);
        EXPECT_EQ(render.getIntValue(k.key, -9), k.expected);
        // Adding kForwardHop to a key must not change the answer, whether it comes from the render
        // or from the parent.
        EXPECT_EQ(render.getIntValue(k.key + kForwardHop, -9), k.expected);
    }
}

// A key the parent does not hold reads as -1 during open, and that value is stored as it is,
// replacing the initial state. Key 545 is the only entry, because without it the missing line size
// would make open fail.
TEST(AVRender, OpenDefaultsWhenTheParentIsSilent) {
    FakeParentSource parent;
    parent.ints[545] = 1; // allows a picture without line size
    TestRender render;
    render.addSource(&parent);
    ASSERT_EQ(render.open(), 0);
    EXPECT_FALSE(render.mConfig);
    EXPECT_FALSE(render.mMetrics);
    EXPECT_EQ(render.getIntValue(390, -9), 0);
    EXPECT_EQ(render.mFrameWidth, -1);
    EXPECT_EQ(render.mFrameHeight, -1);
    EXPECT_EQ(render.mRotation, -1);
    EXPECT_EQ(render.mLineSize[0], -1);
    EXPECT_EQ(render.mLineSize[1], -1); // half of -1
    EXPECT_EQ(render.mLineSize[3], -1);
    EXPECT_EQ(render.mAspectNum, -1);
    EXPECT_EQ(render.mAspectDen, -1);
    // Packed crop -1: every pixel-crop value 0xFFFF; the floats stay.
    EXPECT_EQ(render.mCropLeft, 0xFFFF);
    EXPECT_EQ(render.mCropHeight, 0xFFFF);
    EXPECT_EQ(render.mCropX, -1.0f);
    // No window bound: the window size stays.
    EXPECT_EQ(render.getIntValue(19, -9), 0);
}

TEST(AVRender, EveryOpenReplacesConfigurationAndMetrics) {
    FakeParentSource parent;
    fillPicture(parent);
    RefPtr<AVConfig> firstConfig = RefPtr<AVConfig>::makeNew();
    parent.config = firstConfig;
    parent.metrics = RefPtr<AVMetrics>::makeNew();
    TestRender render;
    render.addSource(&parent);
    ASSERT_EQ(render.open(), 0);
    // Held by the local variable, by the parent and by the render.
    EXPECT_EQ(firstConfig->refCount(), 3);

    parent.config = RefPtr<AVConfig>::makeNew();
    parent.metrics = nullptr;
    render.close();
    ASSERT_EQ(render.open(), 0);
    EXPECT_EQ(render.mConfig.get(), parent.config.get());
    // Both the parent and the render have let go of the first configuration, leaving the local
    // reference.
    EXPECT_EQ(firstConfig->refCount(), 1);
    // A parent without metrics clears the render's pointer; the old object is not kept.
    EXPECT_FALSE(render.mMetrics);
}

TEST(AVRender, OpenKeepsCropFloatsTheParentNoLongerHas) {
    FakeParentSource parent;
    fillPicture(parent);
    parent.floats[976] = 0.25f;
    parent.floats[977] = 0.25f;
    parent.floats[978] = 0.5f;
    parent.floats[979] = 0.5f;
    TestRender render;
    render.addSource(&parent);
    ASSERT_EQ(render.open(), 0);
    // Erasing the key makes the parent silent about it, which is different from answering with a
    // value. Each float is taken on its own: 978 keeps its earlier 0.5 while 979 moves to 0.75 in
    // the same open.
    parent.floats.erase(978);
    parent.floats[979] = 0.75f;
    ASSERT_EQ(render.open(), 0);
    EXPECT_EQ(render.mCropW, 0.5f);
    EXPECT_EQ(render.mCropH, 0.75f);
}

// open requires a first line size above 0 unless key 545 is exactly 1 or key 25295 is set. A
// second or third line size of 0 or less is replaced by half of the first.
TEST(AVRender, OpenLineSizeRules) {
    struct Case {
        const char* name;
        // Key and value pairs for the parent. Keys left out stay unanswered.
        std::vector<std::pair<int, int>> ints;
        int result;
        // Compared only when open is expected to succeed; the zeros in the failing rows are
        // fillers.
        int line1;
        int line2;
    };
    // Halving rounds down: 1281 gives 640, and -1 gives -1, where a plain integer division by 2
    // would give 0. The third line size is derived from the first, not the second: with 1920 and
    // 1024 given, it becomes 960 and not 512.
    const std::vector<Case> kCases = {
        {"no line size", {{70, -1}, {545, 0}, {25295, 0}}, -1, 0, 0},
        {"line size 0", {{70, 0}}, -1, 0, 0},
        {"no line size, key 545 set", {{70, -1}, {545, 1}}, 0, -1, -1},
        {"no line size, key 25295 set", {{70, 0}, {25295, 1}}, 0, 0, 0},
        {"key 545 not 1", {{70, 0}, {545, 2}}, -1, 0, 0},
        {"second and third halved", {{70, 1920}, {71, -1}, {72, -1}}, 0, 960, 960},
        {"odd first line size", {{70, 1281}, {71, 0}}, 0, 640, 640},
        {"second and third given", {{70, 1920}, {71, 800}, {72, 1}}, 0, 800, 1},
        {"only the third missing", {{70, 1920}, {71, 1024}}, 0, 1024, 960},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new parent and a new render for each row, so no key or stored line size carries over
        // from the row before.
        FakeParentSource parent;
        for (const auto& kv : c.ints) parent.ints[kv.first] = kv.second;
        TestRender render;
        render.addSource(&parent);
        EXPECT_EQ(render.open(), c.result);
        if (c.result == 0) {
            EXPECT_EQ(render.mLineSize[1], c.line1);
            EXPECT_EQ(render.mLineSize[2], c.line2);
        }
    }
}

TEST(AVRender, OpenFailureLogsTheLineSizeWithTheParentsContext) {
    zvtest::LogCapture log(zvtest::LogCapture::kOutputOn);
    FakeParentSource parent;
    parent.ints[70] = -1;
    // Expected back in hexadecimal at the start of the log line, as the context the message was
    // logged with.
    parent.ptrs[177] = 0xabc123;
    parent.ints[176] = 4;
    TestRender render;
    render.addSource(&parent);
    av_set_logger_level(AV_LOG_LEVEL_ERROR); // only the most serious lines pass
    // Drops whatever was logged during the setup, so the search below sees only lines from open.
    log.take();
    EXPECT_EQ(render.open(), -1);
    // The parent offers 4 for this key, but open returns at the line size check before reading the
    // aspect ratio, so the initial 0 remains.
    EXPECT_EQ(render.mAspectNum, 0); // not reached
    const std::vector<std::string> lines = log.take();
    bool found = false;
    for (const auto& line : lines) {
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        const bool context = line.rfind("didi:<abc123,", 0) == 0;
        found = found || (context && line.find(">error: line size is -1\n") != std::string::npos);
    }
    EXPECT_TRUE(found);
}

// A complete fractional crop is compared with the stored one. A difference is stored, sets
// mCropChanged and returns 3; equal values return 0. This path works without a preceding open.
TEST(AVRender, UpdateCropAreaFractionalCrop) {
    FakeParentSource parent;
    fillPicture(parent);
    TestRender render;
    render.addSource(&parent);
    parent.floats[976] = 0.1f;
    parent.floats[977] = 0.2f;
    parent.floats[978] = 0.5f;
    parent.floats[979] = 0.5f;
    EXPECT_EQ(render.updateCropArea(), 3);
    EXPECT_TRUE(render.mCropChanged);
    // Cleared by hand, so the check after the next call shows that an unchanged crop does not
    // raise the flag again.
    render.mCropChanged = false;
    EXPECT_EQ(render.updateCropArea(), 0);
    EXPECT_FALSE(render.mCropChanged);
    // A change in one of the four values is enough to report a new crop.
    parent.floats[979] = 0.4f;
    EXPECT_EQ(render.updateCropArea(), 3);
    EXPECT_EQ(render.mCropH, 0.4f);
    EXPECT_EQ(render.updateCropArea(), 0);
    // The pixel crop is not touched on this path.
    EXPECT_EQ(render.mCropLeft, 0xFFFF);
}

TEST(AVRender, UpdateCropAreaPixelCrop) {
    FakeParentSource parent;
    fillPicture(parent);
    TestRender render;
    render.addSource(&parent);
    // With no packed crop in the parent, open leaves all four pixel values at 0xFFFF, which is why
    // the first update below counts as a change.
    ASSERT_EQ(render.open(), 0);

    // No fractional crop and packed -1: the whole frame.
    EXPECT_EQ(render.updateCropArea(), 3);
    EXPECT_EQ(render.mCropLeft, 0);
    EXPECT_EQ(render.mCropTop, 0);
    EXPECT_EQ(render.mCropWidth, 1920);
    EXPECT_EQ(render.mCropHeight, 1080);
    render.mCropChanged = false;
    // The parent still says -1, yet nothing has changed: -1 has to be turned into 0, 0, 1920, 1080
    // before the comparison, or every call would report a new crop.
    EXPECT_EQ(render.updateCropArea(), 0);
    EXPECT_FALSE(render.mCropChanged);

    parent.int64s[773] = packCrop(8, 4, 1904, 1072);
    EXPECT_EQ(render.updateCropArea(), 3);
    EXPECT_EQ(render.mCropLeft, 8);
    EXPECT_EQ(render.mCropTop, 4);
    EXPECT_EQ(render.mCropWidth, 1904);
    EXPECT_EQ(render.mCropHeight, 1072);
    EXPECT_EQ(render.updateCropArea(), 0);

    // A fractional crop that is not complete leaves the pixel path in charge.
    const struct {
        // Each row breaks one condition: the position must not be negative, the size must be above
        // 0, and no value may be NaN. Ordered comparisons with NaN are false, so a test written as
        // y >= 0 rejects it, while one written as y < 0 would let it through.
        const char* name;
        float x, y, w, h;
    } kIncomplete[] = {
        {"negative x", -0.1f, 0.0f, 0.5f, 0.5f},
        {"zero width", 0.0f, 0.0f, 0.0f, 0.5f},
        {"zero height", 0.0f, 0.0f, 0.5f, 0.0f},
        {"nan y", 0.0f, std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.5f},
    };
    for (const auto& c : kIncomplete) {
        SCOPED_TRACE(c.name);
        parent.floats[976] = c.x;
        parent.floats[977] = c.y;
        parent.floats[978] = c.w;
        parent.floats[979] = c.h;
        // The result is 0 because the pixel path runs and finds the 8, 4, 1904, 1072 it already
        // stored. mCropX staying at -1 shows that the rejected floats were not copied in.
        EXPECT_EQ(render.updateCropArea(), 0);
        EXPECT_EQ(render.mCropX, -1.0f);
    }
}

// This render never gets a fractional crop, so the result comes from the pixel arguments: each
// value is divided by the frame size, and the position is then held between 0 and 1 minus the crop
// size. For the centre quarter, 480 / 1920 is 0.25 and 960 / 1920 is 0.5. At the right edge, 900 /
// 1000 is 0.9, but with a width of 0.5 x may be at most 0.5.
TEST(AVRender, NormalizedCropFromPixels) {
    TestRender render;
    const struct {
        const char* name;
        int frameWidth, frameHeight, left, top, width, height;
        int result;
        float x, y, w, h;
    } kCases[] = {
        {"whole frame pushed in", 1920, 1080, 960, 540, 1920, 1080, 0, 0.0f, 0.0f, 1.0f, 1.0f},
        {"centre quarter", 1920, 1080, 480, 270, 960, 540, 0, 0.25f, 0.25f, 0.5f, 0.5f},
        {"right edge clamps x", 1000, 1000, 900, 0, 500, 1000, 0, 0.5f, 0.0f, 0.5f, 1.0f},
        {"negative left", 1000, 1000, -100, -50, 500, 500, 0, 0.0f, 0.0f, 0.5f, 0.5f},
        {"frame width 0", 0, 1080, 0, 0, 960, 540, -1, 9.0f, 9.0f, 9.0f, 9.0f},
        {"frame height negative", 1920, -1, 0, 0, 960, 540, -1, 9.0f, 9.0f, 9.0f, 9.0f},
        {"crop width 0", 1920, 1080, 0, 0, 0, 540, -1, 9.0f, 9.0f, 9.0f, 9.0f},
        {"crop height negative", 1920, 1080, 0, 0, 960, -540, -1, 9.0f, 9.0f, 9.0f, 9.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // 9.0 lies outside any valid result. On failure it must still be there, which shows that
        // the outputs are not written when -1 is returned.
        float x = 9.0f, y = 9.0f, w = 9.0f, h = 9.0f;
        EXPECT_EQ(render.getNormalizedCropInfo(c.frameWidth, c.frameHeight, c.left, c.top, c.width, c.height, x,
                                               y, w, h),
                  c.result);
        EXPECT_FLOAT_EQ(x, c.x);
        EXPECT_FLOAT_EQ(y, c.y);
        EXPECT_FLOAT_EQ(w, c.w);
        EXPECT_FLOAT_EQ(h, c.h);
    }
}

TEST(AVRender, NormalizedCropPrefersTheFractionalCrop) {
    // The first four floats are the stored crop, the last four the expected output. Sizes are
    // limited to 1, so a width of 1.5 becomes 1 and leaves no room for an offset, which moves x
    // from 0.3 to 0. With a width of 0.5, an x of 0.9 is moved back to 0.5.
    const struct {
        const char* name;
        float cx, cy, cw, ch;
        float x, y, w, h;
    } kCases[] = {
        {"inside", 0.1f, 0.2f, 0.5f, 0.25f, 0.1f, 0.2f, 0.5f, 0.25f},
        {"pushed back inside", 0.9f, 0.8f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f},
        {"larger than the frame", 0.3f, 0.3f, 1.5f, 2.0f, 0.0f, 0.0f, 1.0f, 1.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TestRender render;
        // Written straight into the fields, so neither a parent nor a call to updateCropArea is
        // needed.
        render.mCropX = c.cx;
        render.mCropY = c.cy;
        render.mCropW = c.cw;
        render.mCropH = c.ch;
        float x = 9.0f, y = 9.0f, w = 9.0f, h = 9.0f;
        // The pixel arguments do not matter, even invalid ones.
        EXPECT_EQ(render.getNormalizedCropInfo(0, 0, 0, 0, 0, 0, x, y, w, h), 0);
        EXPECT_FLOAT_EQ(x, c.x);
        EXPECT_FLOAT_EQ(y, c.y);
        EXPECT_FLOAT_EQ(w, c.w);
        EXPECT_FLOAT_EQ(h, c.h);
    }
}

} // namespace
