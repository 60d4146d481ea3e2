/*
 * Drives a VideoOutlet along the routes a frame can take besides plain rendering: copied pixel
 * buffers, callback records and taps, deinterlacing, capture and vertical sync. Most tests build
 * the outlet with prepared(), which starts no outlet thread, and push buffers through
 * beforeProcessing and dataProcessing by hand on fake time. The concurrency tests use make(),
 * queue a decoded clip upstream and let the outlet run after start. Taps, records and the host
 * window write what they receive into Seen or Host, whose digests are compared with framemd5
 * files. The outlet reads its options, clock, factory and traits from the shared FakeOptionStore.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/md5.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVClock.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVParameter.h"
#include "core/zvm/Light.h"
#include "player/formats/FFDeinterlanceFilter.h"
#include "player/formats/FFFrameBuffer.h"
#include "player/video/APCVPixelBufferRender.h"
#include "player/video/AVVsync.h"
#include "player/video/ShellWindow.h"
#include "player/video/VideoFrameTap.h"
#include "player/video/VideoOutlet.h"
#include "platform/corevideo/PixelBuffer.h"
#include "tests/core/TestUtil.h"
#include "tests/support/OutletFakes.h"
#include "tests/support/TestMedia.h"
#include "tests/video/ClipDecoder.h"
#include "tests/video/VideoTestUtil.h"

namespace {

using namespace com::xq::zvm;
using namespace com::xq::zvm::player;
using ZBuffer = com::xq::zvm::AVBuffer;
using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
using com::xq::zvm::utils::AVState;
using ondrix::zvplayer::AVWindow;
using ondrix::zvplayer::VideoFrameCallbackRecord;
using ondrix::zvplayer::VideoFrameTapTrait;
using zvtest::FakeOptionStore;
using zvtest::FakeUpstream;
using zvtest::MessageChannel;
namespace cv = zvplatform::corevideo;

// Fake time in milliseconds. It moves when something adds to it, as the sleep hook set in
// prepared() does, so a timed wait there ends at once in real time.
std::atomic<int64_t> gNow{100000};
int64_t fakeNow() { return gNow.load(); }

// Takes the text after the last comma of each line as the digest, so "0, 0, 0, 1, 28800, abc"
// gives "abc". Blank lines and '#' headers are skipped. A file that cannot be opened gives an
// empty list, which the size checks in the tests have to catch.
std::vector<std::string> frameMd5s(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::string md5 = line.substr(line.rfind(',') + 1);
        md5.erase(0, md5.find_first_not_of(' '));
        out.push_back(md5);
    }
    return out;
}

// Hashes visible bytes row by row and leaves out row padding, so the result does not depend on the
// buffer's stride. A 160x120 picture hashes 120 luma rows of 160 bytes and 60 chroma rows of 160,
// 28800 bytes in all. Odd sizes round the chroma up: width 5 hashes 6 bytes per chroma row.
std::string nv12Md5(cv::PixelBuffer* pb) {
    const size_t w = cv::PixelBufferGetWidth(pb);
    const size_t h = cv::PixelBufferGetHeight(pb);
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    for (size_t y = 0; y < h; ++y) av_md5_update(md5, zvtest::planeRow(pb, 0, y), w);
    for (size_t y = 0; y < (h + 1) / 2; ++y) av_md5_update(md5, zvtest::planeRow(pb, 1, y), (w + 1) / 2 * 2);
    uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    // 32 hex digits and the terminator. Each snprintf writes two digits and a zero that the next
    // round overwrites; the last one writes indexes 30 to 32.
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// A frame with keys of its own (pts, serial, a pixel buffer at 221).
class VFrame : public ZBuffer {
public:
    // Serial 0 at key 96 matches the value SetUp puts in the store. The single data byte keeps the
    // frame from being empty. The pixel buffer is stored as a bare pointer without a retain, so
    // the test must keep its own reference while the frame is in use.
    explicit VFrame(long long pts, cv::PixelBuffer* pb = nullptr) : ZBuffer(kBufferVideo) {
        int64s[67] = pts;
        ints[96] = 0;
        if (pb != nullptr) ptrs[221] = reinterpret_cast<long>(pb);
        allocData(1);
        setSize(1);
    }
    // An absent key gives the caller's default, so a test can tell "not set" from 0. Lookups go
    // through valueKey while the constructor writes literal keys, so those literals must be ones
    // valueKey leaves unchanged.
    int getIntValue(int key, int d) const override {
        const auto it = ints.find(valueKey(key));
        return it == ints.end() ? d : it->second;
    }
    unsigned long long getInt64Value(int key, unsigned long long d) const override {
        const auto it = int64s.find(valueKey(key));
        return it == int64s.end() ? d : static_cast<unsigned long long>(it->second);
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

// A control buffer of code 14 that holds only the keys it is given.
class PlainParameter : public ZBuffer {
public:
    PlainParameter() : ZBuffer(kBufferControl) { ints[98] = 14; }
    int getIntValue(int key, int d) const override {
        const auto it = ints.find(valueKey(key));
        return it == ints.end() ? d : it->second;
    }
    std::map<int, int> ints;
};

// Describes the 160x120 interlaced clip with a 1/1000 time base, in line with the millisecond pts
// set by clipFrames. The two arguments are what the deinterlacer decision depends on. The new
// object is handed over to the outlet by passing it to before().
VideoParameter* interlacedParameter(int interlaced, int hardware) {
    auto* p = new VideoParameter();
    p->setIntValue(15, 160);
    p->setIntValue(16, 120);
    p->setIntValue(34, 0);
    p->setIntValue(70, 160);
    const AVIntPair timeBase{1, 1000};
    p->setValue(41, &timeBase, sizeof(timeBase));
    p->setIntValue(25270, interlaced);
    p->setIntValue(234, hardware);
    return p;
}

VideoParameter* videoParameterFor(int w, int h) {
    auto* p = new VideoParameter();
    p->setIntValue(15, w);
    p->setIntValue(16, h);
    p->setIntValue(70, w);
    return p;
}

// Decoded frames as the software decoder hands them over (with the mark).
std::vector<ZBuffer*> clipFrames(const std::string& name, int msPerFrame) {
    // The result holds raw pointers: each buffer has to be passed on to the outlet or given back
    // by the test.
    std::vector<ZBuffer*> frames;
    zvtest::decodeVideoFrames(zvtest::mediaPath(name), [&](const AVFrame& decoded) {
        auto* buffer = new ffmpeg::FFVideoBuffer();
        AVFrame* held = reinterpret_cast<AVFrame*>(buffer->getMutData());
        // Takes a reference of its own on the decoded data, because the decoder's frame is only
        // lent for the duration of this callback.
        av_frame_ref(held, &decoded);
        buffer->setRefData(reinterpret_cast<unsigned char*>(held), ffmpeg::FFDeinterlanceFilter::kFrameMark);
        // The size is read before the push, so with 40 ms per frame the pts run 0, 40, 80.
        buffer->setInt64Value(67, static_cast<unsigned long long>(frames.size() * msPerFrame));
        buffer->setIntValue(96, 0);
        frames.push_back(buffer);
    });
    return frames;
}

// What the host's taps saw.
struct Seen {
    // Guards the lists, which grow on whichever thread delivers the frame while the test polls
    // count(). The three lists stay parallel: index i is the same frame in each.
    std::mutex mutex;
    std::vector<std::string> md5s;
    std::vector<long long> pts;
    std::vector<cv::PixelBuffer*> buffers;
    int releases = 0;
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return pts.size();
    }
    // The digest is computed before the lock is taken, so a polling count() does not wait for the
    // hashing. With digests off, or without a buffer, an empty string is stored to keep the
    // indexes aligned. The buffer pointer is not retained, so it serves for comparing addresses
    // and must not be read later.
    void add(cv::PixelBuffer* pb, long long p, bool digest) {
        std::string md5 = digest && pb != nullptr ? nv12Md5(pb) : std::string();
        std::lock_guard<std::mutex> lock(mutex);
        md5s.push_back(md5);
        pts.push_back(p);
        buffers.push_back(pb);
    }
};

class Tap : public VideoFrameTapTrait {
public:
    // Keeps a reference to the Seen, which therefore has to be alive whenever a frame is
    // delivered.
    Tap(Seen& seen, bool digest) : mSeen(seen), mDigest(digest) {}
    void onVideoFrame(cv::PixelBuffer* pb, int64_t pts) override { mSeen.add(pb, pts, mDigest); }

private:
    Seen& mSeen;
    bool mDigest;
};

void recordFrame(void* user, cv::PixelBuffer* pb, int64_t pts) { static_cast<Seen*>(user)->add(pb, pts, false); }
// Counts the call and frees nothing, since the Seen belongs to the test. The count shows whether a
// record is let go exactly once.
void recordRelease(void* user) {
    auto* seen = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> lock(seen->mutex);
    ++seen->releases;
}

// The host's pixel-buffer window callback: counts and digests.
struct Host {
    std::mutex mutex;
    std::vector<std::string> md5s;
};

// The callback owns one reference to the pixel buffer and must release it, after the digest has
// read its rows. The lock covers just the append, so hashing does not hold up a test that polls
// the list.
void hostCallback(void* userData, void*, void* pixelBuffer, int, unsigned int, unsigned int, int,
                  ondrix::zvvideoengine::ZVVideoFrameReleaseCallback) {
    auto* host = static_cast<Host*>(userData);
    auto* pb = static_cast<cv::PixelBuffer*>(pixelBuffer);
    std::string md5 = nv12Md5(pb);
    cv::PixelBufferRelease(pb);
    std::lock_guard<std::mutex> lock(host->mutex);
    host->md5s.push_back(md5);
}

// Render type 10 is the one for which Factory creates a pixel buffer render, so frames written to
// this window end in hostCallback. The Host is passed as a plain pointer and must outlive the
// rendering.
RefPtr<AVWindow> callbackWindow(Host& host) {
    FrameOutputSink sink;
    sink.userData = &host;
    sink.callback = &hostCallback;
    return RefPtr<AVWindow>::makeNew<ShellWindow>(160, 120, 10, sink);
}

class Factory : public AVFactory {
public:
    int init() override { return 0; }
    RefPtr<AVLooper2> createLooper2() override { return RefPtr<AVLooper2>(); }
    int createCodecer(int, AVSource*, Light<AVCodecer>&, int, int) override { return -1; }
    int createVoicer(int, AVSource*, Light<AVVoice>&) override { return -1; }
    // Another render type still answers 0 but leaves out empty, so success alone does not mean
    // that there is a render.
    int createRender(int, int renderType, AVSource*, Light<AVRender>& out) override {
        if (renderType == 10) out = Light<AVRender>::makeNew<APCVPixelBufferRender>();
        return 0;
    }
    int createAudioEffect(int, AVSource*, Light<AVFilter>&) override { return -1; }
};

// A capturer the notification bridge hands out as its object 1.
class Capturer : public AVSource {
public:
    explicit Capturer(int endAt) : AVSource(450, 0, 0, nullptr), mEndAt(endAt) {}
    int setIntValue(int key, int value) override {
        std::lock_guard<std::mutex> lock(mMutex);
        ints[valueKey(key)] = value;
        return 0;
    }
    // Accepts key 39 solely with 8 bytes, the two ints of an AVIntPair; other keys and sizes are
    // ignored but still answer 0.
    int setValue(int key, const void* data, unsigned long size) override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (valueKey(key) == 39 && size == 8) std::memcpy(&rate, data, 8);
        return 0;
    }
    // Records the buffer type, or -1 for a null buffer. The answer turns to 1 once mEndAt writes
    // have arrived: with 3, the writes answer 0, 0, 1.
    int write(ZBuffer* buffer) override {
        std::lock_guard<std::mutex> lock(mMutex);
        written.push_back(buffer != nullptr ? buffer->bufType() : -1);
        return static_cast<int>(written.size()) >= mEndAt ? 1 : 0;
    }
    std::mutex mMutex;
    std::map<int, int> ints;
    AVIntPair rate{0, 0};
    std::vector<int> written;

private:
    int mEndAt;
};

class CaptureWrapper : public zvtest::FakeWrapper {
public:
    // The capturer is looked up at each call, so a test can add or swap it while the outlet
    // exists. While none is set, key 1 falls through to the base like the other keys.
    int getStrong(int key, Strong<com::xq::zvm::BaseRef>& out) const override {
        if (key == 1 && capturer) {
            out.reset(Strong<AVSource>(capturer.get()));
            return 0;
        }
        return zvtest::FakeWrapper::getStrong(key, out);
    }
    Light<Capturer> capturer;
};

// A vertical-sync source that writes message 45 into its outlet at 60 Hz.
class TickingVsync : public AVVsync {
public:
    TickingVsync() : AVVsync(nullptr) {}
    // The thread uses this object and its members, and destroying a std::thread that is still
    // joinable terminates the program, so it is joined first.
    ~TickingVsync() override { halt(); }
    // Answering true is what lets the outlet enter vsync mode; with the default source the test
    // below expects direct rendering.
    bool postsVsyncMessages() const override { return true; }
    // An earlier thread is halted first, because assigning over a joinable std::thread terminates
    // the program. mRun is set after halt(), which clears it.
    int start() override {
        const int r = AVVsync::start();
        halt();
        mRun = true;
        mThread = std::thread([this] {
            while (mRun.load()) {
                // Without a parent the tick is skipped and the loop goes on.
                if (AVSource* outlet = parent()) {
                    AVMsgPack tick(45, 951, 101, 0, 0);
                    outlet->write(&tick);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(16667));
            }
        });
        return r;
    }
    // Joins the thread before the base class stops, so no tick arrives once the base is stopping.
    void stop() override {
        halt();
        AVVsync::stop();
    }
    void close() override {
        halt();
        AVVsync::close();
    }

private:
    // Can be called repeatedly, with or without a thread. The flag is checked once per round, so
    // the join can take the rest of a 16.7 ms sleep plus a write in progress.
    void halt() {
        mRun = false;
        if (mThread.joinable()) mThread.join();
    }
    std::atomic<bool> mRun{false};
    std::thread mThread;
};

class VideoOutletSidePaths : public ::testing::Test {
public:
    void SetUp() override {
        gNow.store(100000);
        store = RefPtr<FakeOptionStore>::makeNew();
        store->factory = RefPtr<Factory>::makeNew();
        store->setInt(96, 0);
        main = RefPtr<AVClock>::makeNew<NormalClock>(false, false, false);
        main->setTimeSource(&fakeNow);
        store->setRefDyn(93, RefDyn<AVClock>(main.get()));
    }
    void TearDown() override { release(); }

    // Builds the outlet but does not open it, so a test can still set a window or a vsync factory
    // and queue buffers before open().
    VideoOutlet* make() {
        upstream = Light<FakeUpstream>::makeNew(RefPtr<FakeOptionStore>(store.get()), 0);
        outlet = Light<VideoOutlet>::makeNew(0, nullptr, RefPtr<AVOptionStore>(store.get()), upstream.get());
        outlet->setHandler(channel.handler);
        return outlet.get();
    }
    // Gives an outlet that believes it is running although start() is never called: the state is
    // set by hand and prepareModule is called directly. The time source, sleep hook and vsync
    // factory go in before open(). The test then plays the part of the outlet's thread by calling
    // before() and dataProcessing itself.
    VideoOutlet* prepared(VideoOutlet::VsyncFactory vsync = nullptr) {
        make();
        outlet->setTimeSource(&fakeNow);
        outlet->setSleepHook([](long long ms) { gNow.fetch_add(ms); });
        outlet->clock()->setTimeSource(&fakeNow);
        if (vsync) outlet->setVsyncFactory(std::move(vsync));
        EXPECT_EQ(outlet->open(), 0);
        outlet->setState(AVState::kStarted);
        outlet->prepareModule();
        return outlet.get();
    }
    // The upstream is finished first so that a thread waiting in a pull can come back and stop()
    // can complete. The outlet is dropped before the upstream is unlinked. Both handles end up
    // empty, so a test may call this itself and TearDown repeats it without effect.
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
    // Does the first step for a buffer. A frame that should be rendered, cached or captured needs
    // dataProcessing too, once this has answered kRender.
    int before(ZBuffer* buffer) { return outlet->beforeProcessing(buffer, -1); }
    // The trait goes into the store first, then key 508 tells an existing outlet to take it up.
    // Called before make(), it just leaves the trait in the store for the outlet to come. An empty
    // pointer removes the tap.
    void setTap(const RefPtr<ondrix::zvplayer::TraitObject>& tap) {
        store->traits->setTrait(2, tap);
        if (outlet) outlet->setIntValue(508, 1);
    }

    RefPtr<FakeOptionStore> store;
    RefPtr<AVClock> main;
    MessageChannel channel;
    Light<FakeUpstream> upstream;
    Light<VideoOutlet> outlet;
};

TEST_F(VideoOutletSidePaths, CopyPixelBufferRecordsAndTaps) {
    Seen first;
    Seen second;
    Seen tapped;
    VideoFrameCallbackRecord record1{&recordFrame, &recordRelease, &first};
    VideoFrameCallbackRecord record2{&recordFrame, &recordRelease, &second};
    zvtest::PixelBufferPtr pb1 = zvtest::makePixelBuffer(32, 16);
    zvtest::PixelBufferPtr pb2 = zvtest::makePixelBuffer(32, 16);
    prepared();
    EXPECT_EQ(outlet->copyPixelBuffer(), nullptr) << "before the first frame";

    store->setPtr(506, reinterpret_cast<long>(&record1));
    before(new VFrame(0, pb1.get()));
    ASSERT_EQ(first.count(), 1u);
    EXPECT_EQ(first.buffers[0], pb1.get());
    EXPECT_EQ(first.pts[0], 0);
    // Includes the reference the outlet holds on its last buffer. Two copies bring the count to
    // base + 2; with both released and pb2 taking pb1's place, it falls to base - 1.
    const int base = cv::PixelBufferGetRetainCount(pb1.get());
    cv::PixelBuffer* c1 = outlet->copyPixelBuffer();
    cv::PixelBuffer* c2 = outlet->copyPixelBuffer();
    EXPECT_EQ(c1, pb1.get());
    EXPECT_EQ(c2, pb1.get());
    EXPECT_EQ(cv::PixelBufferGetRetainCount(pb1.get()), base + 2) << "one retain per call";
    cv::PixelBufferRelease(c1);
    cv::PixelBufferRelease(c2);

    // The trait-2 tap takes the frames instead of the record.
    RefPtr<Tap> tap = RefPtr<Tap>::makeNew(tapped, false);
    setTap(RefPtr<ondrix::zvplayer::TraitObject>(tap.get()));
    before(new VFrame(40, pb2.get()));
    EXPECT_EQ(first.count(), 1u);
    ASSERT_EQ(tapped.count(), 1u);
    EXPECT_EQ(tapped.buffers[0], pb2.get());
    EXPECT_EQ(tapped.pts[0], 40);
    EXPECT_EQ(cv::PixelBufferGetRetainCount(pb1.get()), base - 1) << "the replaced last buffer was released";

    // A new record: the old one's release runs once; the tap still wins.
    store->setPtr(506, reinterpret_cast<long>(&record2));
    before(new VFrame(80, pb1.get()));
    before(new VFrame(120, pb2.get()));
    // Two frames have arrived since the record was replaced, yet the release ran once, so it
    // belongs to the change of record and not to each frame.
    EXPECT_EQ(first.releases, 1);
    EXPECT_EQ(second.count(), 0u);
    EXPECT_EQ(tapped.count(), 3u);
    // Without the tap, the record sees the frames again.
    setTap(RefPtr<ondrix::zvplayer::TraitObject>());
    before(new VFrame(160, pb1.get()));
    EXPECT_EQ(second.count(), 1u);
    EXPECT_EQ(tapped.count(), 3u);
    // Torn down here rather than in TearDown, because dropping the outlet calls the release of
    // record2, which writes into the local second. It also lets the retain counts return to the
    // test's own single reference.
    release();
    EXPECT_EQ(first.releases, 1);
    EXPECT_EQ(second.releases, 1) << "the held record is released at destruction";
    EXPECT_EQ(cv::PixelBufferGetRetainCount(pb1.get()), 1);
    EXPECT_EQ(cv::PixelBufferGetRetainCount(pb2.get()), 1);
}

TEST_F(VideoOutletSidePaths, SoftwareFramesAreConvertedOnlyForARecordOrATap) {
    std::vector<ZBuffer*> frames = clipFrames("interlaced-160x120.mkv", 40);
    ASSERT_GE(frames.size(), 3u);
    prepared();
    before(frames[0]);
    EXPECT_EQ(outlet->copyPixelBuffer(), nullptr) << "neither record nor tap: no conversion";
    Seen tapped;
    setTap(RefPtr<ondrix::zvplayer::TraitObject>(RefPtr<Tap>::makeNew(tapped, true).get()));
    before(frames[1]);
    ASSERT_EQ(tapped.count(), 1u);
    ASSERT_NE(tapped.buffers[0], nullptr);
    cv::PixelBuffer* copy = outlet->copyPixelBuffer();
    // The copy is the very buffer the tap was given, so one conversion serves both.
    EXPECT_EQ(copy, tapped.buffers[0]);
    cv::PixelBufferRelease(copy);
    // The first two frames went to the outlet; the rest were never passed on and have to be given
    // back here.
    for (size_t i = 2; i < frames.size(); ++i) frames[i]->giveBack();
}

TEST_F(VideoOutletSidePaths, DeinterlacerFollowsTheStreamParameter) {
    struct Case {
        int option;
        int interlaced;
        int hardware; // -2: the key is absent
        bool built;
    };
    // A filter is built in just one combination: option on, stream interlaced, and key 234 present
    // with the value 0. The last row shows that a missing key 234 is not treated as 0.
    const Case cases[] = {
        {1, 1, 0, true}, {0, 1, 0, false}, {1, 0, 0, false}, {1, 1, 1, false}, {1, 1, -2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.option << "/" << c.interlaced << "/" << c.hardware);
        store->setInt(25270, c.option);
        prepared();
        // First one that builds, so that the case also shows the old one goes.
        store->setInt(25270, 1);
        before(interlacedParameter(1, 0));
        EXPECT_TRUE(outlet->hasDeinterlacer());
        store->setInt(25270, c.option);
        if (c.hardware == -2) {
            auto* plain = new PlainParameter();
            // The assignment replaces the whole map, so the code 14 at key 98 has to be repeated.
            // Key 234 is left out, which makes the lookup return the outlet's own default.
            plain->ints = {{98, 14}, {15, 160}, {16, 120}, {34, 0}, {25270, c.interlaced}};
            before(plain);
        } else {
            before(interlacedParameter(c.interlaced, c.hardware));
        }
        EXPECT_EQ(outlet->hasDeinterlacer(), c.built);
        release();
    }
}

TEST_F(VideoOutletSidePaths, InterlacedFramesReachTheTapDeinterlacedAndAnErrorDropsOnlyTheFilter) {
    store->setInt(924, 1);
    store->setInt(25239, 1);
    const std::vector<std::string> yadif = frameMd5s(zvtest::mediaPath("interlaced-160x120.yadif.nv12.framemd5"));
    std::vector<ZBuffer*> frames = clipFrames("interlaced-160x120.mkv", 40);
    // The reference has one digest per input frame, which the index arithmetic below relies on.
    ASSERT_EQ(frames.size(), yadif.size());
    store->setInt(25270, 1);
    prepared();
    Seen tapped;
    setTap(RefPtr<ondrix::zvplayer::TraitObject>(RefPtr<Tap>::makeNew(tapped, true).get()));
    before(interlacedParameter(1, 0));
    ASSERT_TRUE(outlet->hasDeinterlacer());
    for (ZBuffer* f : frames) before(f);
    // The tap is called once per frame fed, including the first one, which the filter holds back.
    // Tap entry 1 therefore matches yadif[0], entry 2 matches yadif[1], and the last reference
    // digest has no entry to compare with.
    ASSERT_EQ(tapped.count(), frames.size());
    // yadif holds the first frame back: the tap sees it as it was, then each
    // deinterlaced frame one behind.
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(tapped.md5s[i], yadif[i - 1]) << "frame " << i;
    EXPECT_TRUE(outlet->hasDeinterlacer());
    // A frame the filter refuses removes the filter, never the frame.
    before(new VFrame(5000));
    EXPECT_FALSE(outlet->hasDeinterlacer());
    // The plain frame carries no pixel buffer of its own, yet the tap is still called for it.
    EXPECT_EQ(tapped.count(), frames.size() + 1);
}

TEST_F(VideoOutletSidePaths, CaptureThroughTheBridgesCapturer) {
    RefPtr<CaptureWrapper> wrapper = RefPtr<CaptureWrapper>::makeNew();
    store->wrapper = RefPtr<zvtest::FakeWrapper>(wrapper.get());
    store->setInt(924, 1);
    store->setInt(25239, 1);
    prepared();
    // No capturer: capturing stays off.
    EXPECT_EQ(outlet->setIntValue(236, 2), 0);
    // Setting key 236 answered 0 even though there was no capturer, so capturing() is what tells
    // whether the mode took effect.
    EXPECT_EQ(outlet->capturing(), 0);
    wrapper->capturer = Light<Capturer>::makeNew(3);
    // The stream parameter comes before capture is switched on, since the width, height and key 70
    // checked on the capturer below are taken from it.
    before(interlacedParameter(0, 1));
    EXPECT_EQ(outlet->setIntValue(236, 2), 0);
    EXPECT_EQ(outlet->capturing(), 2);
    EXPECT_EQ(wrapper->capturer->ints[15], 160);
    EXPECT_EQ(wrapper->capturer->ints[16], 120);
    EXPECT_EQ(wrapper->capturer->ints[70], 160);
    for (int i = 0; i < 3; ++i) {
        ZBuffer* f = new VFrame(i * 40);
        ASSERT_EQ(before(f), VideoOutlet::kRender);
        outlet->dataProcessing(f);
    }
    EXPECT_EQ(wrapper->capturer->written, (std::vector<int>{kBufferVideo, kBufferVideo, kBufferVideo}));
    // The third write answered 1, which switched the mode from 2 back to 0.
    EXPECT_EQ(outlet->capturing(), 0) << "the capturer reported the end";
    EXPECT_TRUE(zvtest::waitUntil([&] { return channel.log->count(20) == 1; }));
    // Mode 1 reads back from the render; without one, nothing is captured.
    Light<Capturer> second = Light<Capturer>::makeNew(1);
    wrapper->capturer = second;
    EXPECT_EQ(outlet->setIntValue(236, 1), 0);
    ZBuffer* f = new VFrame(200);
    before(f);
    outlet->dataProcessing(f);
    // The -1 is Capturer's mark for a null buffer: with no render to read from, the outlet made
    // one write without a picture.
    EXPECT_EQ(second->written, std::vector<int>{-1});
}

TEST_F(VideoOutletSidePaths, VerticalSyncNeedsASourceThatTicks) {
    store->setInt(924, 1);
    store->setInt(25239, 1);
    store->setInt(25185, 1);
    store->setInt(787, 60);
    prepared();
    EXPECT_FALSE(outlet->vsyncMode()) << "the inert source never ticks: rendered directly";
    release();

    // Ticks by hand: the cached frame is shown on each tick until replaced.
    Host host;
    prepared([](AVSource*) { return Light<AVVsync>::makeNew<TickingVsync>(); });
    ASSERT_TRUE(outlet->vsyncMode());
    outlet->stop(); // no ticks of its own from here on
    // The stop changed the state, so it is set by hand again for the outlet to take frames.
    outlet->setState(AVState::kStarted);
    outlet->setVideoWindow(callbackWindow(host));
    // A new stream parameter answers kReopen; updateDevice below then does the opening that the
    // outlet's thread would do.
    ASSERT_EQ(before(videoParameterFor(160, 120)), VideoOutlet::kReopen);
    outlet->updateDevice(true, nullptr);
    zvtest::PixelBufferPtr pb = zvtest::makePixelBuffer(160, 120);
    ZBuffer* a = new VFrame(0, pb.get());
    ASSERT_EQ(before(a), VideoOutlet::kRender);
    outlet->dataProcessing(a);
    // The same message TickingVsync sends. The counts are checked right after each write, so the
    // test relies on a tick being rendered before write returns.
    AVMsgPack tick(45, 951, 101, 0, 0);
    EXPECT_EQ(host.md5s.size(), 0u) << "cached, not rendered";
    outlet->write(&tick);
    EXPECT_EQ(host.md5s.size(), 1u);
    outlet->write(&tick);
    EXPECT_EQ(host.md5s.size(), 2u);
    before(new VFrame(40, pb.get())); // replaces the record: nothing cached
    outlet->write(&tick);
    // The new frame went through before() but not dataProcessing, so it emptied the cache without
    // filling it and the third tick had nothing to show.
    EXPECT_EQ(host.md5s.size(), 2u);
}

// Same fixture under a suite name of its own, so a gtest filter can select the threaded tests.
class VideoOutletSidePathsConcurrency : public VideoOutletSidePaths {};

TEST_F(VideoOutletSidePathsConcurrency, TapsSeeEveryFrameInOrderWhileTheHostCopies) {
    const std::vector<std::string> expected = frameMd5s(zvtest::mediaPath("h264-aac-2s.nv12.framemd5"));
    store->setInt(924, 1);
    store->setInt(25239, 1);
    Host host;
    Seen tapped;
    setTap(RefPtr<ondrix::zvplayer::TraitObject>(RefPtr<Tap>::makeNew(tapped, true).get()));
    make();
    outlet->setVideoWindow(callbackWindow(host));
    // Takes the main clock off the fake time, which would stand still here: make() installs no
    // sleep hook to advance it.
    main->setTimeSource(nullptr);
    // Queued ahead of the frames so that the outlet knows the stream before the first picture
    // arrives.
    upstream->push(videoParameterFor(320, 240));
    std::vector<ZBuffer*> frames = clipFrames("h264-aac-2s.mp4", 40);
    for (ZBuffer* f : frames) upstream->push(f);
    std::atomic<bool> done{false};
    std::atomic<int> copies{0};
    // Starts before the outlet is opened, so copyPixelBuffer must cope with having no frame yet
    // and with the last buffer being replaced meanwhile. Each non-null copy carries a reference
    // that the loop releases.
    std::thread copier([&] {
        while (!done.load()) {
            if (cv::PixelBuffer* pb = outlet->copyPixelBuffer()) {
                EXPECT_GT(cv::PixelBufferGetWidth(pb), 0u);
                cv::PixelBufferRelease(pb);
                ++copies;
            }
            std::this_thread::yield();
        }
    });
    ASSERT_EQ(outlet->open(), 0);
    main->start();
    ASSERT_EQ(outlet->start(), 0);
    EXPECT_TRUE(zvtest::waitUntil([&] { return tapped.count() >= frames.size(); }, std::chrono::seconds(60)));
    done = true;
    // The copier uses the outlet handle, so it has to be joined before release() empties it.
    copier.join();
    release();
    EXPECT_GT(copies.load(), 0);
    std::lock_guard<std::mutex> lock(tapped.mutex);
    ASSERT_EQ(tapped.md5s.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(tapped.md5s[i], expected[i]) << "frame " << i;
        // The pts show that the order was kept and nothing was skipped: frame 3 must carry 120.
        EXPECT_EQ(tapped.pts[i], static_cast<long long>(i) * 40);
    }
}

TEST_F(VideoOutletSidePathsConcurrency, VerticalSyncTicksShowTheCachedFrames) {
    const std::vector<std::string> expected = frameMd5s(zvtest::mediaPath("h264-aac-2s.nv12.framemd5"));
    store->setInt(924, 1);
    store->setInt(25239, 1); // untimed: the ticks alone decide what is shown
    store->setInt(25185, 1);
    store->setInt(787, 60);
    Host host;
    make();
    // Set before open(), as in prepared().
    outlet->setVsyncFactory([](AVSource*) { return Light<AVVsync>::makeNew<TickingVsync>(); });
    outlet->setVideoWindow(callbackWindow(host));
    main->setTimeSource(nullptr);
    upstream->push(videoParameterFor(320, 240));
    for (ZBuffer* f : clipFrames("h264-aac-2s.mp4", 40)) upstream->push(f);
    ASSERT_EQ(outlet->open(), 0);
    main->start();
    ASSERT_EQ(outlet->start(), 0);
    EXPECT_TRUE(zvtest::waitUntil([&] { return upstream->queued() == 0; }, std::chrono::seconds(60)))
        << "queued " << upstream->queued() << " state " << outlet->stateCode() << " device " << outlet->deviceState();
    EXPECT_TRUE(zvtest::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(host.mutex);
            // Asks for ten pictures, not the whole clip: a tick shows what is cached at that
            // moment, so a frame replaced between two ticks is never shown.
            return host.md5s.size() >= 10;
        },
        std::chrono::seconds(60)))
        << host.md5s.size();
    EXPECT_TRUE(outlet->vsyncMode());
    // Must come before the lock below. A tick may still be inside hostCallback waiting for
    // host.mutex, and stopping the source joins that thread.
    release();
    // Frames of the clip, in its order (a frame may be shown on several ticks).
    std::lock_guard<std::mutex> lock(host.mutex);
    // Position in the clip, moving forward only. It stays put after a match, so for a clip A B C
    // the host may see A A C: 0, 0, then 2. An A after that would run to the end and fail.
    size_t at = 0;
    for (const std::string& md5 : host.md5s) {
        while (at < expected.size() && expected[at] != md5) ++at;
        ASSERT_LT(at, expected.size()) << "out of order";
    }
}

} // namespace
