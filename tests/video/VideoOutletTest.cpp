#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/md5.h>
#include <libavutil/rational.h>
}

#include <algorithm>
#include <atomic>
#include <map>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVClock.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVFactory.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/AVParameter.h"
#include "core/zvm/AVRender.h"
#include "core/zvm/Light.h"
#include "player/formats/FFFrameBuffer.h"
#include "player/video/APCVPixelBufferRender.h"
#include "player/video/APOutRender.h"
#include "player/video/ShellWindow.h"
#include "player/video/VideoOutlet.h"
#include "platform/corevideo/PixelBuffer.h"
#include "tests/support/OutletFakes.h"
#include "tests/support/TestMedia.h"
#include "tests/video/ClipDecoder.h"
#include "tests/video/VideoTestUtil.h"

namespace {

using namespace com::xq::zvm;
using namespace com::xq::zvm::player;
using ZBuffer = com::xq::zvm::AVBuffer;
using com::xq::zvm::utils::AVState;
using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
using ondrix::zvplayer::AVWindow;
using zvtest::FakeOptionStore;
using zvtest::FakeUpstream;
using zvtest::MessageChannel;
namespace cv = zvplatform::corevideo;

// ---- fake time: the outlet's sleeps advance it ----

std::atomic<int64_t> gNow{100000};
int64_t fakeNow() { return gNow.load(); }

// ---- the host side ----

// A window of any render type with a settable size and validity.
class TestWindow : public AVWindow {
public:
    TestWindow(int width, int height, int renderType, bool valid = true) : mValid(valid) {
        mWidth = width;
        mHeight = height;
        mRenderType = renderType;
    }
    int getViewHeight(bool) override { return mHeight; }
    int getViewWidth(bool) override { return mWidth; }
    bool isValid() const override { return mValid; }
    bool sameViewAs(const RefPtr<AVWindow>& other) const override { return other.get() == this; }
    void releaseView() override {}
    void resize(int w, int h) {
        mWidth = w;
        mHeight = h;
    }

private:
    bool mValid;
};

// What a scripted render answers and what it saw.
struct RenderScript {
    // Tests change the answers while the outlet's thread asks.
    std::atomic<int> setWindowResult{0};
    std::atomic<int> openResult{0};
    std::atomic<int> writeResult{0};
    int key127 = 1;
    std::atomic<int> writes{0};
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::atomic<int> updates{0};
    std::atomic<long long> lastPts{-1}; // of the last frame written
    // While closed, a write waits (after counting itself) until it opens.
    std::mutex gateMutex;
    std::condition_variable gateCond;
    bool gateClosed = false;
    void closeGate() {
        std::lock_guard<std::mutex> lock(gateMutex);
        gateClosed = true;
    }
    void openGate() {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            gateClosed = false;
        }
        gateCond.notify_all();
    }
};

class ScriptedRender : public AVRender {
public:
    ScriptedRender(int renderType, std::shared_ptr<RenderScript> script)
        : AVRender(112, renderType), mScript(std::move(script)) {}
    int open() override {
        ++mScript->opens;
        return mScript->openResult;
    }
    void close() override { ++mScript->closes; }
    int start() override { return 0; }
    int write(ZBuffer* frame) override {
        if (frame) mScript->lastPts = static_cast<long long>(frame->getInt64Value(67, 0));
        ++mScript->writes;
        std::unique_lock<std::mutex> lock(mScript->gateMutex);
        mScript->gateCond.wait(lock, [this] { return !mScript->gateClosed; });
        return mScript->writeResult;
    }
    int setVideoWindow(const WindowRef& window) override {
        bind(window);
        return mScript->setWindowResult;
    }
    int update(WindowRef& window, bool) override {
        ++mScript->updates;
        bind(window);
        return 0;
    }
    int getIntValue(int key, int defaultValue) const override {
        if (valueKey(key) == 127) return mScript->key127;
        if (valueKey(key) == 19) return mBoundWidth;
        if (valueKey(key) == 20) return mBoundHeight;
        return AVRender::getIntValue(key, defaultValue);
    }

private:
    // Takes the view size the render is set up for.
    void bind(const WindowRef& window) {
        mWindow = window;
        mBoundWidth = window ? window->getViewWidth(false) : 0;
        mBoundHeight = window ? window->getViewHeight(false) : 0;
    }

    std::shared_ptr<RenderScript> mScript;
    int mBoundWidth = 0;
    int mBoundHeight = 0;
};

// The player's factory: the hand-off renders for 10 and 100, a scripted
// render for the other types.
class VideoFactory : public AVFactory {
public:
    explicit VideoFactory(std::shared_ptr<RenderScript> script) : mScript(std::move(script)) {}
    int init() override { return 0; }
    RefPtr<AVLooper2> createLooper2() override { return RefPtr<AVLooper2>(); }
    int createCodecer(int, AVSource*, Light<AVCodecer>&, int, int) override { return -1; }
    int createVoicer(int, AVSource*, Light<AVVoice>&) override { return -1; }
    int createRender(int, int renderType, AVSource*, Light<AVRender>& out) override {
        if (renderType == 10) {
            out = Light<AVRender>::makeNew<APCVPixelBufferRender>();
        } else if (renderType == 100) {
            out = Light<AVRender>::makeNew<APOutRender>();
        } else if (renderType == 3 || renderType == 5 || renderType == 6) {
            out = Light<AVRender>::makeNew<ScriptedRender>(renderType, mScript);
        }
        return 0;
    }
    int createAudioEffect(int, AVSource*, Light<AVFilter>&) override { return -1; }

private:
    std::shared_ptr<RenderScript> mScript;
};

// The option store, also answering the player's current window (object 212).
class VideoStore : public FakeOptionStore {
public:
    int getRefDyn(int key, RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        if (valueKey(key) == 212) {
            std::lock_guard<std::mutex> lock(mWindowMutex);
            if (!playerWindow) return -1;
            out.reset(RefDyn<AVWindow>(playerWindow.get()));
            return 0;
        }
        return FakeOptionStore::getRefDyn(key, out);
    }
    void setPlayerWindow(const RefPtr<AVWindow>& w) {
        std::lock_guard<std::mutex> lock(mWindowMutex);
        playerWindow = w;
    }

private:
    mutable std::mutex mWindowMutex;
    RefPtr<AVWindow> playerWindow;
};

VideoParameter* videoParameter(int width, int height, int rotation = 0, int k175 = 0, int k176 = 0) {
    auto* p = new VideoParameter();
    p->setIntValue(15, width);
    p->setIntValue(16, height);
    p->setIntValue(35, rotation);
    p->setIntValue(175, k175);
    p->setIntValue(176, k176);
    p->setIntValue(70, width);
    p->setIntValue(71, (width + 1) / 2);
    return p;
}

// A video frame: integer, 64-bit and pointer keys, a data block.
class VFrame : public ZBuffer {
public:
    VFrame() : ZBuffer(kBufferVideo) {}
    int getIntValue(int key, int defaultValue) const override {
        const auto it = ints.find(valueKey(key));
        return it == ints.end() ? defaultValue : it->second;
    }
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override {
        const auto it = int64s.find(valueKey(key));
        return it == int64s.end() ? defaultValue : static_cast<unsigned long long>(it->second);
    }
    int setPtrValue(int key, long value) override {
        ptrs[valueKey(key)] = value;
        return 0;
    }
    long getPtrValue(int key) const override {
        const auto it = ptrs.find(valueKey(key));
        return it == ptrs.end() ? 0 : it->second;
    }
    std::map<int, int> ints;
    std::map<int, long long> int64s;
    std::map<int, long> ptrs;
};

// A video frame of the given pts with one byte of data.
VFrame* frameAt(long long pts, int serial = 0) {
    auto* f = new VFrame();
    f->ints[96] = serial;
    f->int64s[67] = pts;
    f->allocData(1);
    f->setSize(1);
    return f;
}

class VideoOutletTest : public ::testing::Test {
public:
    void SetUp() override {
        gNow.store(100000);
        store = RefPtr<VideoStore>::makeNew();
        script = std::make_shared<RenderScript>();
        store->factory = RefPtr<VideoFactory>::makeNew(script);
        store->setInt(96, 0);
        main = RefPtr<AVClock>::makeNew<NormalClock>(false, false, false);
        main->setTimeSource(&fakeNow);
        store->setRefDyn(93, RefDyn<AVClock>(main.get()));
    }
    void TearDown() override { release(); }

    VideoOutlet* make() {
        upstream = Light<FakeUpstream>::makeNew(RefPtr<FakeOptionStore>(store.get()), 0);
        outlet = Light<VideoOutlet>::makeNew(0, nullptr, RefPtr<AVOptionStore>(store.get()), upstream.get());
        outlet->setHandler(channel.handler);
        return outlet.get();
    }
    // Without the thread: opened, started, the loop prepared, fake time.
    VideoOutlet* prepared() {
        make();
        outlet->setTimeSource(&fakeNow);
        outlet->setSleepHook([](long long ms) { gNow.fetch_add(ms); });
        outlet->clock()->setTimeSource(&fakeNow);
        EXPECT_EQ(outlet->open(), 0);
        outlet->setState(AVState::kStarted);
        outlet->prepareModule();
        return outlet.get();
    }
    void release() {
        if (upstream) upstream->finish();
        if (outlet) {
            outlet->stop();
            outlet->close();
        }
        outlet = Light<VideoOutlet>();
        if (upstream) upstream->unlinkAllPads();
        upstream = Light<FakeUpstream>();
    }
    int before(ZBuffer* buffer) { return outlet->beforeProcessing(buffer, -1); }
    int feed(ZBuffer* buffer) {
        int r = outlet->beforeProcessing(buffer, -1);
        if (r == 0) r = outlet->dataProcessing(buffer);
        return r;
    }
    // A parameter, a window and an opened, started render.
    void openWith(const RefPtr<AVWindow>& w, ZBuffer* parameter = nullptr) {
        outlet->setVideoWindow(w);
        EXPECT_EQ(before(parameter ? parameter : videoParameter(64, 48)), VideoOutlet::kReopen);
        outlet->updateDevice(true, nullptr);
    }

    RefPtr<VideoStore> store;
    std::shared_ptr<RenderScript> script;
    RefPtr<AVClock> main;
    MessageChannel channel;
    Light<FakeUpstream> upstream;
    Light<VideoOutlet> outlet;
};

// ---- the clock-timed path ----

struct WaitCase {
    long long diff;   // video minus main, ms
    long long waited; // from the frame timer, ms
};

TEST_F(VideoOutletTest, ClockTimedWaitsFollowTheDifferenceToTheMainClock) {
    // 40 ms frames: threshold 40; ahead by >= 101 waits delay + diff, ahead by
    // less waits twice the delay, behind by the threshold or more shows at once.
    const WaitCase cases[] = {{150, 190}, {60, 80}, {40, 80}, {39, 40}, {0, 40}, {-39, 40}, {-40, 0}, {-100, 0}};
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.diff);
        store->setInt(924, 1);
        prepared();
        main->updateTimestamp(-c.diff); // the video clock stays at the first frame's 0
        const int64_t start = gNow.load();
        EXPECT_EQ(feed(frameAt(0)), 0);
        EXPECT_EQ(gNow.load(), start) << "the first frame after a reset is shown at once";
        EXPECT_EQ(feed(frameAt(40)), 0);
        EXPECT_EQ(gNow.load() - start, c.waited);
        EXPECT_EQ(outlet->frameTimer(), start + c.waited);
        release();
    }
}

TEST_F(VideoOutletTest, ClockTimedShowsTheFirstFrameAtOnceWhateverItsPts) {
    store->setInt(924, 1);
    prepared();
    main->updateTimestamp(0);
    const int64_t start = gNow.load();
    EXPECT_EQ(feed(frameAt(5000)), 0);
    EXPECT_EQ(gNow.load(), start);
    EXPECT_EQ(outlet->clock()->getPts(), 5000);
}

struct GapCase {
    long long gap;    // from the previous frame's pts, ms
    long long waited; // for the second frame, ms
};

TEST_F(VideoOutletTest, ClockTimedFrameGapsOutsideOneMsToTenSecondsTakeTheClocksDefault) {
    // In step with the main clock a frame waits its gap to the previous one;
    // a gap below 1 ms or above 10 s is no frame duration: the video clock's
    // default (30 ms) is waited instead.
    const GapCase cases[] = {{-40, 30}, {0, 30}, {1, 1}, {40, 40}, {10000, 10000}, {10001, 30}};
    for (const GapCase& c : cases) {
        SCOPED_TRACE(c.gap);
        store->setInt(924, 1);
        prepared();
        main->updateTimestamp(0);
        const int64_t start = gNow.load();
        EXPECT_EQ(feed(frameAt(100000)), 0);
        EXPECT_EQ(feed(frameAt(100000 + c.gap)), 0);
        EXPECT_EQ(gNow.load() - start, c.waited);
        release();
    }
}

struct CatchUpCase {
    long long diff;   // video minus main, ms
    long long late;   // how far past its due time the frame arrives, ms
    long long timer;  // the frame timer afterwards, from the first frame's
};

TEST_F(VideoOutletTest, ClockTimedFrameTimerJumpsToNowOnlyWhenAFrameIsAtLeast101MsPastDue) {
    // 40 ms frames. A frame shown late moves the timer by its wait, keeping
    // the cadence, unless it is 101 ms or more past due: then the timer
    // starts again from now. A frame with no wait (40 ms behind the main
    // clock) leaves the timer where it is.
    const CatchUpCase cases[] = {{0, 0, 40}, {0, 100, 40}, {0, 101, 40 + 101}, {0, 500, 40 + 500},
                                 {-40, 500, 0}};
    for (const CatchUpCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.diff << "/" << c.late);
        store->setInt(924, 1);
        prepared();
        main->updateTimestamp(-c.diff);
        const int64_t start = gNow.load();
        EXPECT_EQ(feed(frameAt(0)), 0);
        gNow.fetch_add(40 + c.late);
        EXPECT_EQ(feed(frameAt(40)), 0);
        EXPECT_EQ(gNow.load(), start + 40 + c.late) << "a due frame does not wait";
        EXPECT_EQ(outlet->frameTimer() - start, c.timer);
        release();
    }
}

TEST_F(VideoOutletTest, ClockTimedWaitsOnly100MsForAFrameOfTheFirstSecondDueMuchLater) {
    // Option 906: a frame below 1000 ms due 101 ms or more from now is
    // shown after 100 ms, the frame timer left alone. The main clock is
    // 1000 ms behind: the frame is due 1040 ms after the first one.
    struct Case {
        long long pts;
        long long elapsed; // before the frame, ms
        long long waited;
        long long timer;   // from the first frame's
    };
    const Case cases[] = {{40, 0, 100, 0}, {999, 0, 100, 0}, {1000, 0, 1040, 1040},
                          {40, 939, 100, 0}, {40, 940, 100, 1040}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pts << "/" << c.elapsed);
        store->setInt(924, 1);
        store->setInt(906, 1);
        prepared();
        main->updateTimestamp(c.pts - 40 - 1000);
        const int64_t start = gNow.load();
        EXPECT_EQ(feed(frameAt(c.pts - 40)), 0);
        gNow.fetch_add(c.elapsed);
        EXPECT_EQ(feed(frameAt(c.pts)), 0);
        EXPECT_EQ(gNow.load() - start - c.elapsed, c.waited);
        EXPECT_EQ(outlet->frameTimer() - start, c.timer);
        release();
    }
}

// Frames of the clock-timed path that are 60 ms past their due time (the
// frame timer stays while the lateness is below 101 ms) and 1040 ms behind
// the main clock.
class LateFrames {
public:
    LateFrames(VideoOutletTest& t, RefPtr<AVClock> main) : mMain(std::move(main)), mBefore([&t](ZBuffer* b) {
        return t.outlet->beforeProcessing(b, -1);
    }) {}
    // The first frame, shown at once; then the time moves 60 ms on.
    void start() {
        mMain->updateTimestamp(1000);
        EXPECT_EQ(mBefore(frameAt(0)), 0);
        gNow.fetch_add(60);
    }
    int next() {
        ++mIndex;
        mMain->updateTimestamp(mIndex * 40 + 1000);
        return mBefore(frameAt(mIndex * 40));
    }

private:
    RefPtr<AVClock> mMain;
    std::function<int(ZBuffer*)> mBefore;
    long long mIndex = 0;
};

TEST_F(VideoOutletTest, ClockTimedDropsALateFrameOnlyAfterTheFirstWasShown) {
    store->setInt(924, 1);
    prepared();
    LateFrames late(*this, main);
    late.start();
    EXPECT_EQ(late.next(), 0) << "nothing is dropped before the first frame was shown";
    EXPECT_EQ(outlet->getIntValue(316, -1), 0);
    EXPECT_EQ(outlet->getIntValue(964, -1), 1) << "late";
    EXPECT_EQ(outlet->getIntValue(965, -1), 1) << "an out-of-sync episode runs";
    ASSERT_TRUE(channel.waitFor(41));
    EXPECT_EQ(channel.log->messages(41)[0].code, 51);

    // Shown now: with the default limit (minDrop, framesDrop 2) two in three
    // are dropped; the third is kept although the drop rule counted it.
    outlet->info().renderStartNotified = true;
    std::vector<int> results;
    for (int i = 0; i < 6; ++i) results.push_back(late.next());
    const std::vector<int> expected = {17, 17, 0, 17, 17, 0};
    EXPECT_EQ(results, expected);
    EXPECT_EQ(outlet->getIntValue(316, -1), 6);
    EXPECT_EQ(outlet->getIntValue(542, -1), 4) << "drops of the episode";
    EXPECT_EQ(outlet->stateCode(), 0) << "4003 cleared by the kept frame";
    EXPECT_EQ(static_cast<long long>(outlet->getInt64Value(935, 0)), 1040);
}

TEST_F(VideoOutletTest, OutOfSyncListKeepsAtMost121Entries) {
    store->setInt(924, 1);
    store->setInt(25039, 0); // no drops: every late frame is listed
    prepared();
    LateFrames late(*this, main);
    late.start();
    for (int i = 0; i < 200; ++i) late.next();
    const char* text = reinterpret_cast<const char*>(outlet->getPtrValue(539));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::count(text, text + std::strlen(text), ','), 121);
    EXPECT_EQ(std::string(text).substr(0, 6), "-1040,");
}

TEST_F(VideoOutletTest, AFrameWithoutPtsAndWithoutClockDurationIsDropped) {
    store->setInt(924, 1);
    prepared();
    main->updateTimestamp(0);
    outlet->clock()->updateDuration(0);
    EXPECT_EQ(feed(frameAt(INT64_MIN)), VideoOutlet::kSkip);
    // With a duration it follows the previous frame.
    outlet->clock()->updateDuration(40);
    EXPECT_EQ(feed(frameAt(100)), 0);
    EXPECT_EQ(feed(frameAt(INT64_MIN)), 0);
    EXPECT_EQ(static_cast<long long>(outlet->getInt64Value(437, 0)), 140);
}

TEST_F(VideoOutletTest, WithoutAMainClockFramesAreShownUntimed) {
    store->setRefDyn(93, RefDyn<AVClock>());
    for (int path : {0, 1}) {
        store->setInt(924, path);
        prepared();
        const int64_t start = gNow.load();
        for (int i = 0; i < 5; ++i) EXPECT_EQ(feed(frameAt(i * 1000)), 0);
        EXPECT_EQ(gNow.load(), start);
        release();
    }
}

TEST_F(VideoOutletTest, AFrameOfAnOldSerialIsNeverRendered) {
    prepared();
    main->updateTimestamp(0);
    openWith(RefPtr<AVWindow>::makeNew<TestWindow>(64, 48, 6));
    EXPECT_EQ(feed(frameAt(0, 7)), VideoOutlet::kSkip);
    EXPECT_EQ(script->writes.load(), 0);
    EXPECT_EQ(feed(frameAt(0, 0)), 0);
    EXPECT_EQ(script->writes.load(), 1);
}

TEST_F(VideoOutletTest, AFrameDroppedForItsSerialRestartsTheFrameTiming) {
    // After a seek (here back to the start) the first frame of the new
    // position is shown at once, not timed from the last frame before it.
    store->setInt(924, 1);
    prepared();
    main->updateTimestamp(0);
    EXPECT_EQ(feed(frameAt(0)), 0);
    EXPECT_EQ(feed(frameAt(40)), 0);
    EXPECT_EQ(feed(frameAt(80, 7)), VideoOutlet::kSkip);
    main->updateTimestamp(0);
    const int64_t start = gNow.load();
    EXPECT_EQ(feed(frameAt(0)), 0);
    EXPECT_EQ(gNow.load(), start) << "no wait from the frame before the seek";
    EXPECT_EQ(outlet->frameTimer(), start);
}

TEST_F(VideoOutletTest, AFrameOfANewSerialEndsTheOutOfSyncEpisode) {
    store->setInt(924, 1);
    prepared();
    LateFrames late(*this, main);
    late.start();
    late.next();
    ASSERT_EQ(outlet->getIntValue(965, -1), 1) << "an out-of-sync episode runs";
    ASSERT_TRUE(channel.waitFor(41));
    EXPECT_EQ(before(frameAt(80, 7)), VideoOutlet::kSkip);
    EXPECT_EQ(outlet->getIntValue(965, -1), 0) << "the seek ends it";
    ASSERT_TRUE(channel.waitFor(42));
    const auto ends = channel.log->messages(42);
    EXPECT_EQ(ends[0].code, 52);
    EXPECT_EQ(ends[0].parameter, 40) << "at the last timed frame";
}

TEST_F(VideoOutletTest, ASeekStartsTheRecordedStallIntervalsAgain) {
    // Stalls recorded (AVConfig 42064): the second apart of the frames
    // either side of a seek is no stall.
    for (bool seek : {false, true}) {
        SCOPED_TRACE(seek);
        store->config->setIntValue(42064, 1);
        prepared();
        main->updateTimestamp(0);
        openWith(RefPtr<AVWindow>::makeNew<TestWindow>(64, 48, 6));
        VFrame* f = frameAt(0);
        EXPECT_EQ(outlet->updateBuffer(f), 0);
        f->giveBack();
        gNow.fetch_add(1000);
        if (seek) EXPECT_EQ(before(frameAt(40, 7)), VideoOutlet::kSkip);
        f = frameAt(1000);
        EXPECT_EQ(outlet->updateBuffer(f), 0);
        f->giveBack();
        EXPECT_EQ(outlet->getIntValue(541, -1), seek ? 0 : 1);
        release();
    }
}

// ---- the legacy path's drop table ----

struct LevelCase {
    int level;
    int frames;
    int dropped;
};

TEST_F(VideoOutletTest, LegacyDropPatternFollowsTheLevel) {
    const LevelCase cases[] = {{0, 7, 1}, {5, 4, 2}, {10, 7, 6}, {10, 14, 12}};
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.level);
        store->setInt(150, 0);
        prepared();
        main->updateTimestamp(100000); // every frame late
        outlet->info().renderStartNotified = true;
        outlet->info().dropLevel = c.level;
        int dropped = 0;
        for (int i = 0; i < c.frames; ++i) {
            if (before(frameAt(i * 40)) == VideoOutlet::kSkipNoPace) ++dropped;
        }
        EXPECT_EQ(dropped, c.dropped);
        release();
    }
}

TEST_F(VideoOutletTest, LegacyDropsOnlyAFrameMoreThanAFrameDurationBehind) {
    // Frames 40 ms apart, the first late frame dropped (minDrop): a frame up
    // to one frame duration behind the main clock is still shown.
    struct Case {
        long long behind;
        int result;
    };
    const Case cases[] = {{-5, 0}, {0, 0}, {1, 0}, {39, 0}, {40, 0}, {41, 17}, {400, 17}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behind);
        store->setInt(150, 0);
        store->setInt(25035, 0);
        prepared();
        main->updateTimestamp(10000);
        outlet->info().renderStartNotified = true;
        EXPECT_EQ(before(frameAt(10000)), 0) << "in step with the clock";
        main->updateTimestamp(10040 + c.behind);
        EXPECT_EQ(before(frameAt(10040)), c.result);
        EXPECT_EQ(outlet->getIntValue(316, -1), c.result == 17 ? 1 : 0);
        release();
    }
}

TEST_F(VideoOutletTest, MinDropStopsAtFramesDrop) {
    store->setInt(150, 0);
    store->setInt(25035, 0); // minDrop
    prepared();
    main->updateTimestamp(100000);
    outlet->info().renderStartNotified = true;
    std::vector<int> results;
    for (int i = 0; i < 6; ++i) {
        ZBuffer* f = frameAt(i * 40);
        results.push_back(outlet->beforeProcessing(f, -1));
        EXPECT_EQ(outlet->clock()->getPts(), i * 40) << "the clock follows dropped frames too";
    }
    const std::vector<int> expected = {17, 17, 0, 17, 17, 0};
    EXPECT_EQ(results, expected);
}

TEST_F(VideoOutletTest, LegacyDropsAFrameCloserThanTheMinimumIntervalToTheLastKeptOne) {
    // Option 253: 30 ms. Frames in step with the main clock.
    struct Case {
        long long gap;
        bool dropped;
    };
    const Case cases[] = {{-10, false}, {0, false}, {1, true}, {29, true}, {30, false}, {31, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gap);
        store->setInt(253, 30);
        prepared();
        main->updateTimestamp(0);
        outlet->info().renderStartNotified = true;
        EXPECT_EQ(before(frameAt(1000)), 0) << "the first frame has nothing to be close to";
        EXPECT_EQ(before(frameAt(1000 + c.gap)), c.dropped ? VideoOutlet::kPace : 0);
        EXPECT_EQ(outlet->getIntValue(316, -1), c.dropped ? 1 : 0);
        // A dropped frame is no reference: the next gap counts from the kept one.
        EXPECT_EQ(before(frameAt(1030)), 0);
        release();
    }
}

TEST_F(VideoOutletTest, LegacyWaitsForAnEarlyFrameOfTheFirstSecondUntil100MsBeforeItIsDue) {
    // Option 906. The main clock stands at 0; the frame duration is the
    // video clock's (40 ms).
    struct Case {
        long long pts;
        long long waited;
    };
    const Case cases[] = {{99, 0}, {100, 40}, {500, 440}, {1000, 940}, {1001, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pts);
        store->setInt(906, 1);
        prepared();
        main->updateTimestamp(0);
        outlet->clock()->updateDuration(40);
        const int64_t start = gNow.load();
        EXPECT_EQ(before(frameAt(c.pts)), 0);
        EXPECT_EQ(gNow.load() - start, c.waited);
        release();
    }
}

TEST_F(VideoOutletTest, LegacyPacingSleepsUntilTheRunningMainClockReachesTheFrame) {
    // The main clock runs on the fake time from 1000; the frames last 40 ms.
    struct Case {
        const char* name;
        long long ahead; // the frame's pts minus the main clock
        int option846;
        bool goesBack;   // the main clock steps back 100 ms at the first sleep
        long long slept;
    };
    const Case cases[] = {
        {"due", 0, 0, false, 0},          {"behind", -40, 0, false, 0},     {"1 ms ahead", 1, 0, false, 1},
        {"130 ms ahead", 130, 0, false, 130}, {"option 846: no pacing", 130, 1, false, 0},
        {"the main clock steps back", 130, 0, true, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store->setInt(846, c.option846);
        prepared();
        bool stepped = false;
        outlet->setSleepHook([&](long long ms) {
            gNow.fetch_add(ms);
            if (c.goesBack && !stepped) {
                stepped = true;
                main->updateTimestamp(main->getTimestamp() - 100);
            }
        });
        main->start();
        main->updateTimestamp(1000);
        outlet->clock()->updateDuration(40);
        outlet->info().pts = 1000 + c.ahead;
        const int64_t start = gNow.load();
        EXPECT_EQ(outlet->renderSleeping(), 0);
        EXPECT_EQ(gNow.load() - start, c.slept);
        EXPECT_EQ(outlet->info().dropDecision, c.slept == 0) << "a frame not paced is marked for the drop rule";
        main->stop();
        release();
    }
}

TEST_F(VideoOutletTest, LegacyDropsNothingBeforeTheFirstFrameIsShown) {
    store->setInt(150, 0);
    prepared();
    main->updateTimestamp(100000);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(before(frameAt(i * 40)), 0);
    EXPECT_EQ(outlet->getIntValue(316, -1), 0);
}

// ---- render stalls ----

TEST_F(VideoOutletTest, ARenderStallIsAnIntervalAboveTheThreshold) {
    prepared();
    main->updateTimestamp(0);
    openWith(RefPtr<AVWindow>::makeNew<TestWindow>(64, 48, 6));
    outlet->setIntValue(25076, 1);
    outlet->setIntValue(25078, 500);
    auto write = [this](long long pts) {
        VFrame* f = frameAt(pts);
        EXPECT_EQ(outlet->updateBuffer(f), 0);
        f->giveBack();
    };
    write(0);
    gNow.fetch_add(500);
    write(40);
    channel.flush();
    EXPECT_EQ(channel.log->count(30), 0u) << "an interval equal to the threshold is no stall";
    gNow.fetch_add(501);
    write(80);
    ASSERT_TRUE(channel.waitFor(30));
    const auto stalls = channel.log->messages(30);
    EXPECT_EQ(stalls[0].code, 28);
    EXPECT_EQ(stalls[0].parameter, 501);
    EXPECT_NE(static_cast<long long>(outlet->getInt64Value(781, 0)), -1);
}

// Stalls recorded (AVConfig 42064): frames written to an open device a
// second apart, count - 1 stalls.
void recordStalls(VideoOutletTest& t, int count) {
    t.store->config->setIntValue(42064, 1);
    t.prepared();
    t.main->updateTimestamp(0);
    t.openWith(RefPtr<AVWindow>::makeNew<TestWindow>(64, 48, 6));
    for (int i = 0; i < count; ++i) {
        VFrame* f = frameAt(i * 40);
        t.outlet->updateBuffer(f);
        f->giveBack();
        gNow.fetch_add(1000);
    }
}

TEST_F(VideoOutletTest, RecordedStallsKeepAtMost51Entries) {
    recordStalls(*this, 60);
    EXPECT_EQ(outlet->getIntValue(541, 0), 59);
    const char* text = reinterpret_cast<const char*>(outlet->getPtrValue(540));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::count(text, text + std::strlen(text), ','), 51);
    channel.flush();
    EXPECT_EQ(channel.log->count(30), 0u) << "recorded, not notified";
    // Every recorded stall, the ones past the text's limit too, adds its
    // interval to the metrics record.
    EXPECT_EQ(store->metrics->renderStallTimeMs.load(), 59 * 1000);
}

// The out-of-sync list and the stall records handed out by getPtrValue
// belong to their caller: the other key, or another thread reading both,
// never rewrites a text the caller still reads.
class VideoOutletConcurrencyTest : public VideoOutletTest {};

TEST_F(VideoOutletConcurrencyTest, PtrTextsBelongToTheirThreadAndKey) {
    store->setInt(924, 1);
    store->setInt(25039, 0);
    recordStalls(*this, 3);
    LateFrames late(*this, main);
    late.start();
    for (int i = 0; i < 3; ++i) late.next();

    const char* list = reinterpret_cast<const char*>(outlet->getPtrValue(539));
    ASSERT_NE(list, nullptr);
    const std::string listText = list;
    const char* stalls = reinterpret_cast<const char*>(outlet->getPtrValue(540));
    ASSERT_NE(stalls, nullptr);
    const std::string stallText = stalls;
    EXPECT_NE(listText, stallText);
    EXPECT_EQ(listText, list) << "the other key rewrote the text";

    std::atomic<bool> go{false};
    std::thread other([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
            EXPECT_NE(outlet->getPtrValue(540), 0);
            EXPECT_NE(outlet->getPtrValue(539), 0);
        }
    });
    go.store(true);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(listText, list);
        ASSERT_EQ(stallText, stalls);
    }
    other.join();
    EXPECT_EQ(listText, list);
    EXPECT_EQ(stallText, stalls);
}

// ---- device, window and state codes ----

TEST_F(VideoOutletTest, StateCodesKeepTheStrongerOnes) {
    make();
    struct Step {
        int set;
        int expected;
    };
    const Step steps[] = {{4003, 4003}, {4001, 4001}, {4004, 4004}, {4006, 4004}, {4005, 4004}, {4000, 4004},
                          {4007, 4007}, {4003, 4007}, {4006, 4007}, {4004, 4004}};
    for (const Step& s : steps) {
        outlet->setStateCode(s.set);
        EXPECT_EQ(outlet->stateCode(), s.expected) << s.set;
    }
    outlet->clearStateCode(4006);
    EXPECT_EQ(outlet->stateCode(), 4004) << "only the current code is cleared";
    outlet->clearStateCode(4004);
    EXPECT_EQ(outlet->stateCode(), 0);
    outlet->setIntValue(951, 4008);
    for (int code : {4000, 4001, 4003, 4005, 4006}) outlet->setStateCode(code);
    EXPECT_EQ(outlet->stateCode(), 4008);
}

TEST_F(VideoOutletTest, NoWindowRefusesFramesWith4004) {
    prepared();
    EXPECT_EQ(before(videoParameter(64, 48)), VideoOutlet::kReopen);
    EXPECT_EQ(outlet->openDevice(), -1);
    EXPECT_EQ(outlet->stateCode(), VideoOutlet::kStateNoWindow);
    VFrame* f = frameAt(0);
    EXPECT_EQ(outlet->updateBuffer(f), -1);
    f->giveBack();
    // An invalid window is no better.
    outlet->setVideoWindow(RefPtr<AVWindow>::makeNew<TestWindow>(64, 48, 6, false));
    EXPECT_EQ(outlet->openDevice(), -1);
    EXPECT_EQ(outlet->stateCode(), VideoOutlet::kStateNoWindow);
    // The player's window found over the pad opens it.
    store->setPlayerWindow(RefPtr<AVWindow>::makeNew<TestWindow>(64, 48, 6));
    outlet->setVideoWindow(RefPtr<AVWindow>());
    EXPECT_EQ(outlet->openDevice(), 0);
    EXPECT_EQ(outlet->stateCode(), 0);
}

TEST_F(VideoOutletTest, RenderOutcomesAtOpen) {
    struct Case {
        int renderType;
        int setWindow;
        int open;
        int result;
        bool rendered;
        bool background;
        int code;
    };
    const Case cases[] = {
        {6, 0, 0, 0, true, false, 0},
        {7, 0, 0, -1, false, false, 0},
        {9, 0, 0, -1, false, false, 0},
        {6, -3, 0, -3, true, true, 0},
        {6, 0, -1, -1, false, false, VideoOutlet::kStateOpenFail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.renderType * 100 + c.setWindow * 10 + c.open);
        script->setWindowResult = c.setWindow;
        script->openResult = c.open;
        prepared();
        before(videoParameter(64, 48));
        outlet->setVideoWindow(RefPtr<AVWindow>::makeNew<TestWindow>(64, 48, c.renderType));
        EXPECT_EQ(outlet->openDevice(), c.result);
        EXPECT_EQ(static_cast<bool>(outlet->render()), c.rendered);
        EXPECT_EQ(outlet->background(), c.background);
        EXPECT_EQ(outlet->stateCode(), c.code);
        EXPECT_EQ(outlet->deviceState() == 2, c.result == 0);
        if (c.result != 0) {
            VFrame* f = frameAt(0);
            const int r = outlet->updateBuffer(f);
            f->giveBack();
            EXPECT_EQ(r, c.background ? 0 : -1) << "refused, or skipped in the background";
        }
        release();
    }
}

TEST_F(VideoOutletTest, UpdateBufferRefusesAnEmptyFrameAndSkipsInTheBackgroundOrRadioMode) {
    prepared();
    main->updateTimestamp(0);
    openWith(RefPtr<AVWindow>::makeNew<TestWindow>(64, 48, 6));
    VFrame empty;
    EXPECT_EQ(outlet->updateBuffer(&empty), -1);
    EXPECT_EQ(script->writes.load(), 0);

    VFrame one;
    one.allocData(1);
    one.setSize(1);
    AVCtlPack1 background(48, 389, 0);
    outlet->write(&background);
    EXPECT_EQ(outlet->updateBuffer(&one), 0);
    EXPECT_EQ(outlet->stateCode(), VideoOutlet::kStateBackground);
    AVCtlPack1 foreground(48, 389, 1);
    outlet->write(&foreground);
    outlet->setIntValue(360, 1);
    EXPECT_EQ(outlet->updateBuffer(&one), 0);
    EXPECT_EQ(script->writes.load(), 0);
    outlet->setIntValue(360, 0);
    EXPECT_EQ(outlet->getIntValue(362, 0), 1) << "leaving radio mode hurries";
    EXPECT_EQ(outlet->updateBuffer(&one), 0);
    EXPECT_EQ(script->writes.load(), 1);
    EXPECT_EQ(outlet->stateCode(), 0);
}

TEST_F(VideoOutletTest, AfterRadioModeFramesBehindTheMainClockAreDroppedUntilOneCatchesUp) {
    struct Case {
        const char* name;
        long long pts; // the main clock stands at 1000
        int option150;
        bool dropped;
    };
    const Case cases[] = {
        {"well behind", 0, -1, true},
        {"one ms behind", 999, -1, true},
        {"at the main clock", 1000, -1, false},
        {"ahead", 1040, -1, false},
        {"behind, but option 150 is 2", 0, 2, false},
        {"without pts: never behind", INT64_MIN, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store->setInt(150, c.option150);
        script->writes = 0;
        prepared();
        main->updateTimestamp(1000);
        openWith(RefPtr<AVWindow>::makeNew<TestWindow>(64, 48, 6));
        outlet->setIntValue(360, 1);
        outlet->setIntValue(360, 0);
        ASSERT_EQ(outlet->getIntValue(362, 0), 1) << "leaving radio mode hurries";

        const int result = feed(frameAt(c.pts));
        if (c.dropped) {
            EXPECT_EQ(result, VideoOutlet::kSkip);
            EXPECT_EQ(script->writes.load(), 0);
            EXPECT_EQ(outlet->stateCode(), VideoOutlet::kStateRadioDrop);
            EXPECT_EQ(outlet->getIntValue(362, 0), 1) << "still catching up";
            // The first frame that reached the main clock ends the catch-up.
            EXPECT_EQ(feed(frameAt(1000)), 0);
        } else {
            EXPECT_EQ(result, 0);
        }
        EXPECT_EQ(script->writes.load(), 1);
        EXPECT_NE(outlet->stateCode(), VideoOutlet::kStateRadioDrop);
        EXPECT_EQ(outlet->getIntValue(362, -5), 0) << "the catch-up ends with the frame shown";
        release();
    }
}

TEST_F(VideoOutletTest, TestSizeTable) {
    prepared();
    EXPECT_EQ(outlet->testSize(), 1) << "no window";
    outlet->setVideoWindow(RefPtr<AVWindow>::makeNew<TestWindow>(-1, 48, 6));
    EXPECT_EQ(outlet->testSize(), 1);
    outlet->setVideoWindow(RefPtr<AVWindow>::makeNew<TestWindow>(-1, -1, 100));
    EXPECT_EQ(outlet->testSize(), 2) << "texture-out windows are not measured";
    auto w = RefPtr<TestWindow>::makeNew(64, 48, 6);
    outlet->setVideoWindow(RefPtr<AVWindow>(w.get()));
    EXPECT_EQ(outlet->testSize(), 2) << "no render";
    before(videoParameter(64, 48));
    outlet->updateDevice(true, nullptr);
    EXPECT_EQ(outlet->testSize(), 2) << "the render has the view size";
    w->resize(80, 48);
    EXPECT_EQ(outlet->testSize(), 0);
}

TEST_F(VideoOutletTest, DisplaySizeChanges) {
    prepared();
    before(videoParameter(1920, 1080, 90));
    EXPECT_EQ(outlet->info().lastWidth, 1080);
    EXPECT_EQ(outlet->info().lastHeight, 1920);
    channel.flush();
    EXPECT_EQ(channel.log->count(10), 0u) << "the first valid size has no message";
    before(videoParameter(1920, 1080, 0, 3, 4));
    ASSERT_TRUE(channel.waitFor(10));
    const auto m = channel.log->messages(10)[0];
    EXPECT_EQ(m.code, 6);
    EXPECT_EQ(m.parameter, 1920 | (810 << 16));
    EXPECT_EQ(m.source, 101);
    before(videoParameter(0, 1080));
    before(videoParameter(1920, 1080, 0, 3, 4));
    channel.flush();
    EXPECT_EQ(channel.log->count(10), 1u) << "an invalid size and the same size post nothing";
}

// The size turns with the frames: upright while auto rotation (option 203)
// is on, its default; as stored while it is off.
TEST_F(VideoOutletTest, DisplaySizeTurnsOnlyWithAutoRotation) {
    struct Case {
        int autoRotation; // -1: the option left unset
        int rotation;
        int width, height;
    };
    const Case cases[] = {{-1, 90, 1080, 1920}, {-1, 180, 1920, 1080}, {1, 270, 1080, 1920},
                          {0, 90, 1920, 1080},  {0, 270, 1920, 1080}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "auto rotation " << c.autoRotation << ", rotation " << c.rotation);
        release();
        if (c.autoRotation >= 0) store->setInt(203, c.autoRotation);
        prepared();
        before(videoParameter(1920, 1080, c.rotation));
        EXPECT_EQ(outlet->info().lastWidth, c.width);
        EXPECT_EQ(outlet->info().lastHeight, c.height);
    }
}

TEST_F(VideoOutletTest, RenderSwitchAfterTheTenthRefusedFrame) {
    store->setInt(1101, 1);
    script->writeResult = -1;
    prepared();
    openWith(RefPtr<AVWindow>::makeNew<TestWindow>(64, 48, 5));
    VFrame one;
    one.allocData(1);
    one.setSize(1);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(outlet->updateBuffer(&one), -1);
    channel.flush();
    EXPECT_EQ(channel.log->count(50), 0u);
    EXPECT_EQ(outlet->updateBuffer(&one), -1);
    ASSERT_TRUE(channel.waitFor(50));
    EXPECT_EQ(channel.log->messages(50)[0].parameter, 3);
    EXPECT_EQ(outlet->updateBuffer(&one), 0) << "frames wait while the switch runs";
}

TEST_F(VideoOutletTest, SetVideoWindowWhileNotRunningSwapsWithoutWaiting) {
    make();
    auto w = RefPtr<AVWindow>::makeNew<TestWindow>(64, 48, 6);
    outlet->setVideoWindow(w);
    EXPECT_EQ(outlet->window().get(), w.get());
    EXPECT_TRUE(upstream->events().empty());
    outlet->setVideoWindow(RefPtr<AVWindow>());
    EXPECT_FALSE(outlet->window()) << "a null window is held as none";
}

TEST_F(VideoOutletTest, OnWindowChangedWithOnlyTheOldWindowLeavesNone) {
    make();
    auto old = RefPtr<AVWindow>::makeNew<TestWindow>(64, 48, 6);
    store->setPlayerWindow(old);
    EXPECT_EQ(outlet->setIntValue(14, old->windowId()), 0);
    EXPECT_FALSE(outlet->window());
    auto next = RefPtr<AVWindow>::makeNew<TestWindow>(64, 48, 6);
    store->setPlayerWindow(next);
    outlet->setIntValue(14, old->windowId());
    EXPECT_EQ(outlet->window().get(), next.get());
}

TEST_F(VideoOutletTest, ValueKeys) {
    make();
    EXPECT_EQ(outlet->getIntValue(605, 0), -1);
    EXPECT_EQ(outlet->getIntValue(1187, 0), -1);
    outlet->setIntValue(1192, 5);
    EXPECT_EQ(outlet->getIntValue(1192, 0), 1);
    outlet->setInt64Value(784, 1234);
    EXPECT_EQ(outlet->getInt64Value(784, 0), 1234u);
    EXPECT_EQ(outlet->getIntValue(15, -7), -7) << "no parameter";
    auto* p = videoParameter(640, 360);
    AVIntPair rate{30000, 1001};
    p->setValue(39, &rate, sizeof(rate));
    ZBuffer* b = p;
    EXPECT_EQ(outlet->beforeProcessing(b, -1), VideoOutlet::kReopen);
    EXPECT_EQ(outlet->getIntValue(15, 0), 640);
    outlet->start();
    EXPECT_FLOAT_EQ(outlet->getOriginalFps(), 29.0f);
}

TEST_F(VideoOutletTest, ALoopEndIsToldForAFramePastTheEndWhileLoopsRemain) {
    // Option 325: the loop's end (ms); 343: the loops wanted (below 1: no
    // limit); 344, asked upstream: the loops played.
    struct Case {
        const char* name;
        long long pts;
        int loops;
        int looped;
        bool told;
    };
    const Case cases[] = {
        {"at the end", 1000, 0, 0, false},    {"1 ms past it", 1001, 0, 0, true},
        {"loops remain", 1001, 3, 2, true},   {"the last loop played", 1001, 3, 3, false},
        {"more played than wanted", 1001, 3, 4, false}, {"one wanted, none played", 1001, 1, 0, true},
        {"one wanted and played", 1001, 1, 1, false},
    };
    store->setRefDyn(93, RefDyn<AVClock>()); // untimed
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store->setInt(325, 1000);
        store->setInt(343, c.loops);
        store->setInt(344, c.looped);
        const size_t before = channel.log->count(27);
        prepared();
        EXPECT_EQ(feed(frameAt(c.pts)), 0);
        channel.flush();
        EXPECT_EQ(channel.log->count(27) - before, c.told ? 1u : 0u);
        if (c.told) EXPECT_EQ(channel.log->messages(27).back().parameter, 0) << "from the video outlet";
        release();
    }
}

// ---- threads ----

std::vector<std::string> readFrameMd5s(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        out.push_back(line.substr(line.rfind(',') + 1));
        auto& s = out.back();
        s.erase(0, s.find_first_not_of(' '));
    }
    return out;
}

std::string packedNv12Md5(cv::PixelBuffer* pb) {
    const size_t w = cv::PixelBufferGetWidth(pb);
    const size_t h = cv::PixelBufferGetHeight(pb);
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    for (size_t y = 0; y < h; ++y) av_md5_update(md5, zvtest::planeRow(pb, 0, y), w);
    for (size_t y = 0; y < (h + 1) / 2; ++y) av_md5_update(md5, zvtest::planeRow(pb, 1, y), (w + 1) / 2 * 2);
    uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// The host's frame callback: digests each frame and releases it.
struct Host {
    std::mutex mutex;
    std::vector<std::string> md5s;
    std::vector<long long> order;
};

void hostCallback(void* userData, void*, void* pixelBuffer, int, unsigned int, unsigned int, int,
                  ondrix::zvvideoengine::ZVVideoFrameReleaseCallback) {
    auto* host = static_cast<Host*>(userData);
    auto* pb = static_cast<cv::PixelBuffer*>(pixelBuffer);
    std::string md5 = packedNv12Md5(pb);
    cv::PixelBufferRelease(pb);
    std::lock_guard<std::mutex> lock(host->mutex);
    host->md5s.push_back(md5);
}

// The clip's frames as the software decoder hands them over.
std::vector<ZBuffer*> clipFrames(const std::string& path) {
    std::vector<ZBuffer*> frames;
    zvtest::decodeVideoFrames(path, [&](const AVFrame& decoded) {
        auto* buffer = new ffmpeg::FFVideoBuffer();
        AVFrame* frame = av_frame_clone(&decoded);
        AVFrame* held = reinterpret_cast<AVFrame*>(buffer->getMutData());
        av_frame_free(&held);
        buffer->setRefData(reinterpret_cast<unsigned char*>(frame), 1);
        // 25 fps: pts in ms.
        buffer->setInt64Value(67, static_cast<unsigned long long>(frames.size() * 40));
        buffer->setIntValue(96, 0);
        frames.push_back(buffer);
    });
    return frames;
}

RefPtr<AVWindow> callbackWindow(Host& host) {
    com::xq::zvm::player::FrameOutputSink sink;
    sink.userData = &host;
    sink.callback = &hostCallback;
    return RefPtr<AVWindow>::makeNew<ShellWindow>(320, 240, 10, sink);
}

TEST_F(VideoOutletConcurrencyTest, EveryFrameReachesTheHostAsNv12InOrder) {
    const std::vector<std::string> expected = readFrameMd5s(zvtest::mediaPath("h264-aac-2s.nv12.framemd5"));
    ASSERT_EQ(expected.size(), 50u);
    store->setInt(924, 1);
    store->setInt(25239, 1);
    Host host;
    make();
    outlet->setVideoWindow(callbackWindow(host));
    main->setTimeSource(nullptr);
    upstream->push(videoParameter(320, 240));
    for (ZBuffer* f : clipFrames(zvtest::mediaPath("h264-aac-2s.mp4"))) upstream->push(f);
    ASSERT_EQ(outlet->open(), 0);
    main->start();
    ASSERT_EQ(outlet->start(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(host.mutex);
            if (host.md5s.size() >= expected.size()) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "state " << outlet->stateCode();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    release();
    std::lock_guard<std::mutex> lock(host.mutex);
    ASSERT_EQ(host.md5s.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(host.md5s[i], expected[i]) << "frame " << i;
}

TEST_F(VideoOutletConcurrencyTest, DefaultPathDeliversEachFrameAtMostOnceAndCountsTheRest) {
    const std::vector<std::string> expected = readFrameMd5s(zvtest::mediaPath("h264-aac-2s.nv12.framemd5"));
    store->setInt(150, 0);
    Host host;
    make();
    outlet->setVideoWindow(callbackWindow(host));
    main->setTimeSource(nullptr);
    upstream->push(videoParameter(320, 240));
    const std::vector<ZBuffer*> frames = clipFrames(zvtest::mediaPath("h264-aac-2s.mp4"));
    for (ZBuffer* f : frames) upstream->push(f);
    ASSERT_EQ(outlet->open(), 0);
    main->start();
    main->updateTimestamp(600); // the first frames are late
    ASSERT_EQ(outlet->start(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t shown = 0;
    int dropped = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(host.mutex);
            shown = host.md5s.size();
        }
        dropped = outlet->getIntValue(316, 0);
        if (shown + static_cast<size_t>(dropped) >= frames.size() && upstream->queued() == 0) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(dropped, 0);
    release();
    std::lock_guard<std::mutex> lock(host.mutex);
    EXPECT_EQ(host.md5s.size() + static_cast<size_t>(dropped), frames.size());
    // In order, each at most once: a subsequence of the clip's digests.
    size_t at = 0;
    for (const std::string& md5 : host.md5s) {
        while (at < expected.size() && expected[at] != md5) ++at;
        ASSERT_LT(at, expected.size()) << "out of order or repeated";
        ++at;
    }
}

TEST_F(VideoOutletConcurrencyTest, SetVideoWindowFromAnotherThreadWhilePlaying) {
    make();
    outlet->setVideoWindow(RefPtr<AVWindow>::makeNew<TestWindow>(64, 48, 6));
    upstream->push(videoParameter(64, 48));
    ASSERT_EQ(outlet->open(), 0);
    main->start();
    ASSERT_EQ(outlet->start(), 0);
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        long long pts = 0;
        while (!done.load()) {
            upstream->push(frameAt(pts));
            pts += 40;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (int i = 0; i < 5; ++i) {
        std::thread host([&] { outlet->setVideoWindow(RefPtr<AVWindow>::makeNew<TestWindow>(64 + i, 48, 6)); });
        host.join();
    }
    EXPECT_EQ(outlet->getState(), AVState::kStarted);
    done.store(true);
    feeder.join();
    EXPECT_GT(script->updates.load() + script->opens.load(), 1);
    release();
}

TEST_F(VideoOutletConcurrencyTest, SetVideoWindowGivesUpAfterTwoSeconds) {
    make();
    ASSERT_EQ(outlet->open(), 0);
    ASSERT_EQ(outlet->start(), 0);
    // The thread waits in its pull (nothing queued), so nobody rebinds.
    while (!upstream->pullWaiting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t0 = std::chrono::steady_clock::now();
    outlet->setVideoWindow(RefPtr<AVWindow>::makeNew<TestWindow>(64, 48, 6));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    const std::vector<int> events = upstream->events();
    EXPECT_NE(std::find(events.begin(), events.end(), 21), events.end()) << "the window event went upstream";
    // With AVConfig 42035 and no frame rendered yet it does not wait.
    store->config->setIntValue(42035, 1);
    release();
    make();
    ASSERT_EQ(outlet->open(), 0);
    ASSERT_EQ(outlet->start(), 0);
    const auto t1 = std::chrono::steady_clock::now();
    outlet->setVideoWindow(RefPtr<AVWindow>::makeNew<TestWindow>(64, 48, 6));
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(1900));
}

TEST_F(VideoOutletConcurrencyTest, StopDuringAWaitAndCloseFromIdle) {
    store->setInt(924, 1);
    store->setInt(25108, 1); // correct differences of any size
    make();
    outlet->setVideoWindow(RefPtr<AVWindow>::makeNew<TestWindow>(64, 48, 6));
    upstream->push(videoParameter(64, 48));
    // The first frame moves the video clock 100 s ahead of the main clock,
    // so the second one waits about 100 s.
    upstream->push(frameAt(100000));
    upstream->push(frameAt(100040));
    main->setTimeSource(nullptr);
    main->start();
    main->updateTimestamp(0);
    ASSERT_EQ(outlet->open(), 0);
    ASSERT_EQ(outlet->start(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The parameter, the first frame and the second one taken: the thread
    // holds the second frame until its time.
    while (upstream->pulls() < 3 || script->writes.load() < 1) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(upstream->queued(), 0u);
    EXPECT_FALSE(upstream->pullWaiting()) << "the thread waits for the second frame's time";
    const auto t0 = std::chrono::steady_clock::now();
    outlet->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(outlet->getState(), AVState::kStopped);
    EXPECT_EQ(script->writes.load(), 1) << "the waiting frame was not shown";
    // The thread stays and idles; close ends it.
    upstream->finish();
    outlet->close();
    EXPECT_EQ(outlet->getState(), AVState::kClosed);
}

// Outlets whose every frame is shown at once (the clock-timed path without
// waits) into a scripted render. The thread's timed waits go through a hook:
// a pause slice (400 ms) is counted and lasts a millisecond; the idle sleep
// (3000 ms) is counted and lasts until the outlet is started again, a stop
// waits for the thread, or the outlet goes.
class VideoOutletThreadPathsConcurrencyTest : public VideoOutletTest {
public:
    void startShowing() {
        store->setInt(924, 1);
        store->setInt(25239, 1);
        make();
        outlet->setSleepHook([this](long long ms) {
            if (ms == 400) ++pauseSlices;
            if (ms == 3000) {
                ++idles;
                // As the real wait, it also ends for a stop waiting on the thread.
                while (outlet->isRunning() && outlet->getState() != AVState::kStarted && !outlet->stopWaitPending()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        outlet->setVideoWindow(RefPtr<AVWindow>::makeNew<TestWindow>(64, 48, 6));
        upstream->push(videoParameter(64, 48));
        // A pull finds what is queued or nothing at once, as from the
        // player's queues: the thread never blocks in it.
        upstream->finish();
        main->setTimeSource(nullptr);
        main->start();
        ASSERT_EQ(outlet->open(), 0);
        ASSERT_EQ(outlet->start(), 0);
    }
    // Waits until the thread went round its loop twice more (two more pulls).
    bool loopedOn() {
        const int from = upstream->pulls();
        return until([&] { return upstream->pulls() >= from + 2; });
    }
    static bool until(const std::function<bool()>& pred) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    std::atomic<int> pauseSlices{0};
    std::atomic<int> idles{0};
};

// A pause draws the held frame again (the paused picture) and waits; the
// frames behind it stay where they are until the resume.
TEST_F(VideoOutletThreadPathsConcurrencyTest, APauseDrawsItsFrameAgainAndWaitsForTheResume) {
    startShowing();
    upstream->push(frameAt(0));
    ASSERT_TRUE(until([&] { return script->writes.load() == 1; }));
    AVCtlPack0 pause(3);
    outlet->write(&pause);
    upstream->push(frameAt(40));
    upstream->push(frameAt(80));
    ASSERT_TRUE(until([&] { return script->writes.load() == 2 && pauseSlices.load() >= 3; }));
    EXPECT_EQ(script->lastPts.load(), 40);
    EXPECT_EQ(upstream->queued(), 1u) << "nothing is taken while paused";
    AVCtlPack0 resume(4);
    outlet->write(&resume);
    ASSERT_TRUE(until([&] { return script->writes.load() >= 3 && upstream->queued() == 0; }));
    ASSERT_TRUE(loopedOn());
    EXPECT_EQ(script->writes.load(), 3) << "the paused frame is not drawn once more";
    EXPECT_EQ(script->lastPts.load(), 80);
}

// A start after a stop finds the thread idling: it starts the record anew,
// so the first frame after it is announced again, and restamps the device.
TEST_F(VideoOutletThreadPathsConcurrencyTest, ARestartStartsAnewFromTheIdlingThread) {
    startShowing();
    upstream->push(frameAt(0));
    ASSERT_TRUE(channel.waitFor(kMsgIsRenderStart));
    EXPECT_EQ(outlet->getIntValue(296, -1), 1);
    outlet->stop();
    ASSERT_TRUE(until([&] { return idles.load() >= 1; }));
    const auto wallNow = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    ASSERT_EQ(outlet->start(), 0);
    upstream->push(frameAt(40));
    ASSERT_TRUE(until([&] { return script->writes.load() == 2; }));
    ASSERT_TRUE(channel.waitFor(kMsgIsRenderStart, 2));
    EXPECT_EQ(script->lastPts.load(), 40);
    EXPECT_GE(static_cast<long long>(outlet->getInt64Value(432, 0)), wallNow);
    EXPECT_GE(static_cast<long long>(outlet->getInt64Value(433, 0)), wallNow);
}

// The end of the stream leaves playing: the end is reported, the thread
// idles without taking what follows, and a start goes on with it.
TEST_F(VideoOutletThreadPathsConcurrencyTest, AnEndOfStreamLeavesPlayingUntilTheNextStart) {
    startShowing();
    upstream->push(frameAt(0));
    ASSERT_TRUE(until([&] { return script->writes.load() == 1; }));
    upstream->push(new AVCtlPack2(0, 191, 0, 202, 0));
    upstream->push(frameAt(40));
    ASSERT_TRUE(channel.waitFor(kMsgIsEofStream));
    EXPECT_EQ(channel.log->messages(kMsgIsEofStream)[0].code, 0xfffffff);
    ASSERT_TRUE(until([&] { return idles.load() >= 1; }));
    EXPECT_EQ(outlet->getState(), AVState::kEnded);
    EXPECT_EQ(upstream->queued(), 1u);
    EXPECT_EQ(script->writes.load(), 1);
    ASSERT_EQ(outlet->start(), 0);
    ASSERT_TRUE(until([&] { return script->writes.load() == 2; }));
    EXPECT_EQ(script->lastPts.load(), 40);
}

// A render that could not open leaves frames refused. A refused frame past
// the first second has the device opened again (the thread's 30000); one
// within the first second does not.
TEST_F(VideoOutletThreadPathsConcurrencyTest, ARefusedFramePastTheFirstSecondOpensTheDeviceAgain) {
    script->openResult = -1;
    startShowing();
    ASSERT_TRUE(until([&] { return script->opens.load() == 1 && outlet->stateCode() == 4007; }));
    script->openResult = 0; // the render could open now
    upstream->push(frameAt(500));
    ASSERT_TRUE(until([&] { return upstream->queued() == 0; }));
    ASSERT_TRUE(loopedOn());
    EXPECT_EQ(script->opens.load(), 1) << "no new open for a frame within the first second";
    upstream->push(frameAt(1040));
    ASSERT_TRUE(until([&] { return script->opens.load() == 2; }));
    upstream->push(frameAt(1080));
    ASSERT_TRUE(until([&] { return script->writes.load() >= 1; }));
    EXPECT_EQ(script->lastPts.load(), 1080);
    EXPECT_EQ(script->opens.load(), 2);
}

// With AVConfig 49020 = 2 a stop does not wait for the thread to take note:
// it returns while the thread is still inside the render.
TEST_F(VideoOutletThreadPathsConcurrencyTest, AStopWithoutTheHandshakeDoesNotWaitForTheThread) {
    store->config->setIntValue(49020, 2);
    startShowing();
    script->closeGate();
    upstream->push(frameAt(0));
    ASSERT_TRUE(until([&] { return script->writes.load() == 1; })); // the thread waits in the render
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        outlet->stop();
        stopped = true;
    });
    const bool returned = until([&] { return stopped.load(); });
    script->openGate();
    stopper.join();
    EXPECT_TRUE(returned) << "the stop waited for the thread";
    EXPECT_EQ(outlet->getState(), AVState::kStopped);
}

struct PrecisePauseCase {
    const char* name;
    bool set;            // whether the position is in the store at all
    long long position;  // ms
    long long pausedAt;  // pts of the frame that posts the message; -1: none
};

// The precise pause is posted after the first frame shown within one frame
// duration of the position (pts >= position - duration), once, and never
// with no position or a position of 0. Frames come 40 ms apart from 1000;
// each is fed alone and its message checked before the next one.
TEST_F(VideoOutletThreadPathsConcurrencyTest, APrecisePauseIsPostedAtTheFrameWithinOneDurationOfThePosition) {
    constexpr long long kFirst = 1000;
    constexpr long long kStep = 40;
    constexpr long long kLast = 1320;
    const PrecisePauseCase cases[] = {
        {"frame at position - duration - 1, the next at position - 1", true, 1121, 1120},
        {"frame at position - duration", true, 1160, 1120},
        {"frame at the position", true, 1200, 1160},
        {"no frame at the position", true, 1181, 1160},
        {"position past the last frame", true, kLast + kStep + 1, -1},
        {"position 0", true, 0, -1},
        {"position unset", false, 0, -1},
    };
    // Feeds frames until the one expected to post; each is checked before the next.
    const auto play = [&](const PrecisePauseCase& c) {
        channel.flush();
        const size_t before = channel.log->count(kMsgPrecisePause);
        startShowing();
        for (long long pts = kFirst; pts <= kLast; pts += kStep) {
            SCOPED_TRACE(testing::Message() << "frame " << pts);
            const int written = script->writes.load();
            upstream->push(frameAt(pts));
            ASSERT_TRUE(until([&] { return script->writes.load() == written + 1 && upstream->queued() == 0; }));
            ASSERT_TRUE(loopedOn()); // past the frame's precise-pause check
            ASSERT_EQ(script->lastPts.load(), pts);
            channel.flush();
            const auto posted = channel.log->messages(kMsgPrecisePause);
            if (c.pausedAt < 0 || pts < c.pausedAt) {
                ASSERT_EQ(posted.size(), before) << "posted before the frame reaching the position";
                continue;
            }
            ASSERT_EQ(posted.size(), before + 1) << "not posted exactly once after this frame";
            EXPECT_EQ(posted.back().code, 0);
            EXPECT_EQ(posted.back().parameter, 0) << "from the video outlet";
            return; // the player pauses here
        }
        EXPECT_LT(c.pausedAt, 0) << "no frame posted the precise pause";
    };
    for (const PrecisePauseCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp(); // a fresh store, render script and main clock
        if (c.set) store->setInt64(960, c.position);
        play(c);
        release();
    }
}

// The thread ends with the stop: its end closed the render before the stop
// returned. A second stop and a second close change nothing.
TEST_F(VideoOutletConcurrencyTest, DisableKeepEndsTheThreadAtStop) {
    store->config->setIntValue(49030, 4);
    make();
    outlet->setVideoWindow(RefPtr<AVWindow>::makeNew<TestWindow>(64, 48, 6));
    upstream->push(videoParameter(64, 48));
    upstream->finish();
    ASSERT_EQ(outlet->open(), 0);
    ASSERT_EQ(outlet->start(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (script->opens.load() < 1) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    outlet->stop();
    EXPECT_FALSE(outlet->isRunning());
    EXPECT_EQ(outlet->getState(), AVState::kStopped);
    EXPECT_EQ(script->closes.load(), 1) << "the thread's end closed the render";
    outlet->stop();
    EXPECT_EQ(outlet->getState(), AVState::kStopped);
    EXPECT_EQ(script->closes.load(), 1);
    outlet->close();
    EXPECT_EQ(outlet->getState(), AVState::kClosed);
    outlet->close();
    EXPECT_EQ(outlet->getState(), AVState::kClosed);
    EXPECT_EQ(script->closes.load(), 1);
}

} // namespace
