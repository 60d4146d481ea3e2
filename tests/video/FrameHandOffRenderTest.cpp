/*
 * Tests the two renders that hand decoded frames to the host: APCVPixelBufferRender calls a
 * function pointer, APOutRender calls a view object. Recorders take the place of the host and the
 * parent outlet, and the tests compare their logs with what was written. The main rule under test
 * is ownership: the callback receives one pixel buffer reference per frame, which the host must
 * release, while the view only borrows the buffer. Retain counts are therefore checked against 1,
 * the reference that the test's own PixelBufferPtr holds.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/utils/AVTime.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/Light.h"
#include "player/video/APCVPixelBufferRender.h"
#include "player/video/APOutRender.h"
#include "player/video/ShellWindow.h"
#include "tests/video/VideoTestUtil.h"
#include "zvvideoengine/api/ZVVideoEngineTypes.h"

namespace {

using namespace com::xq::zvm;
using com::xq::yqbkit::RefPtr;
using com::xq::zvm::player::APCVPixelBufferRender;
using com::xq::zvm::player::APOutRender;
using com::xq::zvm::player::FrameOutputSink;
using com::xq::zvm::player::ShellWindow;
using ondrix::zvvideoengine::IZVTextureOutView;
using ondrix::zvvideoengine::ZVVideoFrameReleaseCallback;
using ondrix::zvplayer::AVWindow;
using zvtest::attachPixelBuffer;
using zvtest::makePixelBuffer;
using zvtest::PixelBufferPtr;
using zvtest::TestFrame;
namespace cv = zvplatform::corevideo;

// The video outlet as the renders see it: records int64 key 784.
class RecordingParent : public AVSource {
public:
    RecordingParent() : AVSource(101, 6, 800, nullptr) {}
    int setInt64Value(int key, unsigned long long value) override {
        // Values are kept in call order per key, so a test can check both how many were sent and
        // their bounds.
        int64s[valueKey(key)].push_back(static_cast<int64_t>(value));
        return 0;
    }
    std::map<int, std::vector<int64_t>> int64s;
};

// The host's frame callback: keeps what it receives.
struct CallbackCall {
    void* userData;
    void* reserved;
    // Owned: each recorded call carries one reference, given back by releaseAll.
    cv::PixelBuffer* pixelBuffer;
    int reserved2;
    unsigned int width;
    unsigned int height;
    int value;
    ZVVideoFrameReleaseCallback release;
};

struct HostCallback {
    std::vector<CallbackCall> calls;
    // Releases every pixel buffer received, as a host must.
    void releaseAll() {
        for (CallbackCall& call : calls) cv::PixelBufferRelease(call.pixelBuffer);
        // Clearing prevents a second release of the same reference when TearDown calls this again
        // after a test did.
        calls.clear();
    }
};

// hostFrameCallback is a plain function without state, so it finds its recorder here. Set only
// while a CallbackRenderTest runs; null otherwise.
HostCallback* gHost = nullptr;

void hostFrameCallback(void* userData, void* reserved, void* pixelBuffer, int reserved2, unsigned int width,
                       unsigned int height, int value, ZVVideoFrameReleaseCallback release) {
    gHost->calls.push_back({userData, reserved, static_cast<cv::PixelBuffer*>(pixelBuffer), reserved2, width, height,
                            value, release});
}

// The host's texture-out view: records the calls it gets.
class RecordingView : public IZVTextureOutView {
public:
    void startWithRender(void* render) override {
        events.push_back("start");
        renders.push_back(render);
    }
    void stop() override { events.push_back("stop"); }
    void onFrame(cv::PixelBuffer* pixelBuffer, void* texture1, void* texture2) override {
        events.push_back("frame");
        frames.push_back(pixelBuffer);
        // Lent for the call only: no extra reference for the host.
        counts.push_back(cv::PixelBufferGetRetainCount(pixelBuffer));
        // Adds an event only for a non-null texture, so an event list without it proves that both
        // were null.
        if (texture1 || texture2) events.push_back("texture");
    }
    std::vector<std::string> events;
    std::vector<void*> renders;
    std::vector<cv::PixelBuffer*> frames;
    std::vector<int> counts;
};

RefPtr<AVWindow> shellWindow(int renderType, FrameOutputSink sink) {
    return RefPtr<AVWindow>(RefPtr<ShellWindow>::makeNew(640, 360, renderType, sink));
}

// Only its address matters: the tests check that the callback gets it back unchanged.
int gUserData;

class CallbackRenderTest : public ::testing::Test {
protected:
    void SetUp() override { gHost = &host; }
    void TearDown() override {
        // Gives back whatever a test left recorded, also when a failed ASSERT ended it early.
        host.releaseAll();
        gHost = nullptr;
    }

    // A render attached to the parent with a callback window, opened and started.
    Light<APCVPixelBufferRender> startedRender(const RefPtr<AVWindow>& window) {
        Light<APCVPixelBufferRender> render = Light<APCVPixelBufferRender>::makeNew();
        render->addSource(parent.get());
        render->setVideoWindow(window);
        render->start();
        return render;
    }

    HostCallback host;
    Light<RecordingParent> parent = Light<RecordingParent>::makeNew();
    RefPtr<AVWindow> window = shellWindow(10, FrameOutputSink{nullptr, &gUserData, &hostFrameCallback});
};

TEST_F(CallbackRenderTest, EachFrameReachesTheCallbackWithOneReferenceForTheHost) {
    PixelBufferPtr pb = makePixelBuffer(320, 180);
    Light<APCVPixelBufferRender> render = startedRender(window);
    EXPECT_EQ(render->getIntValue(126, -1), 10);
    EXPECT_EQ(render->getIntValue(127, -1), 1);

    constexpr int kFrames = 5;
    const int64_t before = utils::AVTime::getSystemTime();
    for (int i = 0; i < kFrames; ++i) {
        TestFrame frame;
        attachPixelBuffer(frame, pb.get());
        EXPECT_EQ(render->write(&frame), 0);
    }
    ASSERT_EQ(host.calls.size(), static_cast<size_t>(kFrames));
    for (const CallbackCall& call : host.calls) {
        EXPECT_EQ(call.userData, &gUserData);
        EXPECT_EQ(call.reserved, nullptr);
        EXPECT_EQ(call.pixelBuffer, pb.get());
        EXPECT_EQ(call.reserved2, 0);
        EXPECT_EQ(call.width, 320u);
        EXPECT_EQ(call.height, 180u);
        EXPECT_EQ(call.value, 8);
        EXPECT_EQ(call.release, nullptr);
    }
    // The same buffer was written five times, so the references add up on one count: 1 + 5 = 6
    // until the host releases them, then 1 again.
    EXPECT_EQ(cv::PixelBufferGetRetainCount(pb.get()), 1 + kFrames);
    host.releaseAll();
    EXPECT_EQ(cv::PixelBufferGetRetainCount(pb.get()), 1);

    const std::vector<int64_t>& times = parent->int64s[784];
    // ASSERT, because front() and back() need a non-empty vector.
    ASSERT_EQ(times.size(), static_cast<size_t>(kFrames));
    EXPECT_GE(times.front(), before);
    EXPECT_LE(times.back(), utils::AVTime::getSystemTime());
}

TEST_F(CallbackRenderTest, WhatIsHandedOverAndWhatIsRecorded) {
    PixelBufferPtr pb = makePixelBuffer(64, 64);
    struct Case {
        const char* name;
        int bufferType;
        bool withPixelBuffer;
        bool start;
        bool stopAfterStart;
        int result;
        bool handedOver;
        bool timeRecorded;
    };
    // A video frame returns 0 even when it is dropped before start or after stop, while the
    // control and audio buffers return -1. The time follows the started state and not the
    // hand-off: a started render records it for a frame without a pixel buffer too.
    const Case cases[] = {
        {"started frame", kBufferVideo, true, true, false, 0, true, true},
        {"frame without pixel buffer", kBufferVideo, false, true, false, 0, false, true},
        {"control buffer", kBufferControl, true, true, false, -1, false, false},
        {"audio buffer", kBufferAudio, true, true, false, -1, false, false},
        {"before start", kBufferVideo, true, false, false, 0, false, false},
        {"after stop", kBufferVideo, true, true, true, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The parent is shared by all cases, so old records would be counted again.
        parent->int64s.clear();
        Light<APCVPixelBufferRender> render = Light<APCVPixelBufferRender>::makeNew();
        render->addSource(parent.get());
        render->setVideoWindow(window);
        if (c.start) render->start();
        if (c.stopAfterStart) render->stop();
        TestFrame frame(c.bufferType);
        if (c.withPixelBuffer) attachPixelBuffer(frame, pb.get());
        EXPECT_EQ(render->write(&frame), c.result);
        EXPECT_EQ(host.calls.size(), c.handedOver ? 1u : 0u);
        EXPECT_EQ(parent->int64s[784].size(), c.timeRecorded ? 1u : 0u);
        host.releaseAll();
        // The frame is still alive here, so this also shows that neither it nor the render keeps a
        // counted reference.
        EXPECT_EQ(cv::PixelBufferGetRetainCount(pb.get()), 1);
    }
}

TEST_F(CallbackRenderTest, WindowsWithoutACallbackGetNothing) {
    PixelBufferPtr pb = makePixelBuffer(64, 64);
    // A plain int serves as a non-null view pointer. It is no real view, so the render must not
    // call through it.
    int view = 0;
    struct Case {
        const char* name;
        RefPtr<AVWindow> window;
    };
    const Case cases[] = {
        {"no window", RefPtr<AVWindow>()},
        {"valid through its view, null callback", shellWindow(10, FrameOutputSink{&view, &gUserData, nullptr})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        parent->int64s.clear();
        Light<APCVPixelBufferRender> render = startedRender(c.window);
        TestFrame frame;
        attachPixelBuffer(frame, pb.get());
        EXPECT_EQ(render->write(&frame), 0);
        EXPECT_TRUE(host.calls.empty());
        EXPECT_EQ(cv::PixelBufferGetRetainCount(pb.get()), 1);
        EXPECT_EQ(parent->int64s[784].size(), 1u); // the render time is still recorded
    }
}

TEST_F(CallbackRenderTest, WithoutParentNothingIsRecordedAndNullIsRefused) {
    PixelBufferPtr pb = makePixelBuffer(16, 16);
    Light<APCVPixelBufferRender> render = Light<APCVPixelBufferRender>::makeNew();
    render->setVideoWindow(window);
    render->start();
    TestFrame frame;
    attachPixelBuffer(frame, pb.get());
    EXPECT_EQ(render->write(&frame), 0);
    // The hand-off works without a parent. TearDown releases this reference, which keeps the
    // buffer alive after pb is gone.
    EXPECT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(render->write(nullptr), -1);
}

class OutRenderTest : public ::testing::Test {
protected:
    RecordingView view;
    // The sink keeps the view as an untyped pointer, so the cast to the interface comes first: the
    // address stored must be that of the IZVTextureOutView part. view is declared first, so it
    // outlives this member, which points to it.
    RefPtr<AVWindow> window =
        shellWindow(100, FrameOutputSink{static_cast<IZVTextureOutView*>(&view), nullptr, nullptr});
};

TEST_F(OutRenderTest, OpenStartsTheViewAndFramesAreLentWithNullTextures) {
    PixelBufferPtr pb = makePixelBuffer(32, 32);
    Light<APOutRender> render = Light<APOutRender>::makeNew();
    render->setVideoWindow(window);
    // Key 390 reads 0 until open and 1 after it.
    EXPECT_EQ(render->getIntValue(390, -1), 0);
    EXPECT_EQ(render->open(), 0);
    EXPECT_EQ(render->getIntValue(390, -1), 1);
    EXPECT_EQ(render->getIntValue(127, -1), 1);
    EXPECT_EQ(render->getIntValue(126, -1), 100);
    EXPECT_EQ(render->start(), 0);
    for (int i = 0; i < 3; ++i) {
        TestFrame frame;
        attachPixelBuffer(frame, pb.get());
        EXPECT_EQ(render->write(&frame), 0);
    }
    render->stop();
    render->close();
    // One start and one stop: start() after open() adds no second start, and close() after stop()
    // no second stop.
    EXPECT_EQ(view.events, (std::vector<std::string>{"start", "frame", "frame", "frame", "stop"}));
    ASSERT_EQ(view.renders.size(), 1u);
    EXPECT_EQ(view.renders[0], static_cast<void*>(render.get()));
    EXPECT_EQ(view.frames, (std::vector<cv::PixelBuffer*>(3, pb.get())));
    // The count during each call was still 1, so the render lent its buffer without adding a
    // reference.
    EXPECT_EQ(view.counts, (std::vector<int>(3, 1)));
    EXPECT_EQ(cv::PixelBufferGetRetainCount(pb.get()), 1);
}

TEST_F(OutRenderTest, WhatIsHandedOver) {
    PixelBufferPtr pb = makePixelBuffer(32, 32);
    struct Case {
        const char* name;
        int bufferType;
        bool withPixelBuffer;
        bool start;
        bool stopAfterStart;
        int result;
        bool handedOver;
    };
    // Unlike the callback render, this one returns -1 for a frame written before start or after
    // stop, even though open() has already run.
    const Case cases[] = {
        {"started frame", kBufferVideo, true, true, false, 0, true},
        {"frame without pixel buffer", kBufferVideo, false, true, false, 0, false},
        {"control buffer", kBufferControl, true, true, false, -1, false},
        {"before start", kBufferVideo, true, false, false, -1, false},
        {"after stop", kBufferVideo, true, true, true, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only frames is reset, so events keeps growing over the cases and is not checked here.
        view.frames.clear();
        Light<APOutRender> render = Light<APOutRender>::makeNew();
        render->setVideoWindow(window);
        render->open();
        if (c.start) render->start();
        if (c.stopAfterStart) render->stop();
        TestFrame frame(c.bufferType);
        if (c.withPixelBuffer) attachPixelBuffer(frame, pb.get());
        EXPECT_EQ(render->write(&frame), c.result);
        EXPECT_EQ(view.frames.size(), c.handedOver ? 1u : 0u);
    }
    EXPECT_EQ(cv::PixelBufferGetRetainCount(pb.get()), 1);
}

TEST_F(OutRenderTest, WindowChangesStopTheOldViewAndStartTheNewOne) {
    RecordingView second;
    RefPtr<AVWindow> next =
        shellWindow(100, FrameOutputSink{static_cast<IZVTextureOutView*>(&second), nullptr, nullptr});
    Light<APOutRender> render = Light<APOutRender>::makeNew();
    RefPtr<AVWindow> bound = window;
    render->update(bound, false);
    render->open();
    RefPtr<AVWindow> changed = next;
    // Moving to another window stops the view bound so far and starts the new one; the return
    // value 2 is expected for it.
    EXPECT_EQ(render->update(changed, false), 2);
    render->setVideoWindow(RefPtr<AVWindow>()); // stops the view, binds none
    render->close();                            // nothing bound: no call
    // The first view sees two starts, one from the update that bound it and one from open(). The
    // stop comes from the second update.
    EXPECT_EQ(view.events, (std::vector<std::string>{"start", "start", "stop"}));
    EXPECT_EQ(second.events, (std::vector<std::string>{"start", "stop"}));
}

TEST_F(OutRenderTest, AWindowWithoutViewGetsNoCall) {
    PixelBufferPtr pb = makePixelBuffer(32, 32);
    Light<APOutRender> render = Light<APOutRender>::makeNew();
    // A callback in the sink does not help this render, which uses only the view. gHost is null in
    // this fixture, so a call to the callback would dereference null.
    render->setVideoWindow(shellWindow(100, FrameOutputSink{nullptr, &gUserData, &hostFrameCallback}));
    EXPECT_EQ(render->open(), 0);
    render->start();
    TestFrame frame;
    attachPixelBuffer(frame, pb.get());
    EXPECT_EQ(render->write(&frame), 0);
    render->stop();
    render->close();
    EXPECT_TRUE(view.events.empty());
    EXPECT_EQ(cv::PixelBufferGetRetainCount(pb.get()), 1);
    EXPECT_EQ(render->write(nullptr), -1);
}

}  // namespace
