#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/codec_par.h>
}

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/Light.h"
#include "platform/corevideo/PixelBuffer.h"
#include "platform/corevideo/PixelBufferTesting.h"
#include "platform/videotoolbox/DecompressionSession.h"
#include "player/codec/VtbCodec.h"
#include "player/video/APCVPixelBufferRender.h"
#include "player/video/APOutRender.h"
#include "player/video/ShellWindow.h"
#include "tests/codec/CodecTestUtil.h"
#include "tests/codec/HwCodecTestUtil.h"
#include "zvvideoengine/api/ZVVideoEngineTypes.h"

namespace {

using com::xq::yqbkit::RefPtr;
using com::xq::zvm::AVBuffer;
using com::xq::zvm::AVSource;
using com::xq::zvm::kBufferVideo;
using com::xq::zvm::Light;
using com::xq::zvm::player::APCVPixelBufferRender;
using com::xq::zvm::player::APOutRender;
using com::xq::zvm::player::FrameOutputSink;
using com::xq::zvm::player::ShellWindow;
using com::xq::zvm::player::VtbCodec;
using ondrix::zvplayer::AVWindow;
using ondrix::zvvideoengine::IZVTextureOutView;
using ondrix::zvvideoengine::ZVVideoFrameReleaseCallback;
using zvtest::FrameParent;
using zvtest::PacketFile;
using zvtest::PacketList;
namespace cv = zvplatform::corevideo;
namespace vt = zvplatform::videotoolbox;

constexpr int kH264 = 0;

// What the host saw of one picture.
struct HostPicture {
    cv::PixelFormat format = 0;
    std::string md5;
    unsigned width = 0;
    unsigned height = 0;
};

// The host's side of both renders: the frame callback (render 10) and a
// texture-out view (render 100). Each hashes the picture it gets; the
// callback releases the reference it was given.
struct Host {
    std::mutex mutex;
    std::vector<HostPicture> pictures;

    void take(cv::PixelBuffer* pb, unsigned width, unsigned height) {
        HostPicture p{cv::PixelBufferGetPixelFormatType(pb), zvtest::pixelBufferMd5(pb), width, height};
        std::lock_guard<std::mutex> lock(mutex);
        pictures.push_back(p);
    }
};

Host* gHost = nullptr;

void hostFrameCallback(void*, void*, void* pixelBuffer, int, unsigned int width, unsigned int height, int,
                       ZVVideoFrameReleaseCallback) {
    auto* pb = static_cast<cv::PixelBuffer*>(pixelBuffer);
    gHost->take(pb, width, height);
    cv::PixelBufferRelease(pb);
}

class HostView : public IZVTextureOutView {
public:
    void startWithRender(void*) override {}
    void stop() override {}
    void onFrame(cv::PixelBuffer* pb, void*, void*) override {
        gHost->take(pb, static_cast<unsigned>(cv::PixelBufferGetWidth(pb)),
                    static_cast<unsigned>(cv::PixelBufferGetHeight(pb)));
    }
};

// The video outlet as the renders see it.
class OutletStandIn : public AVSource {
public:
    OutletStandIn() : AVSource(101, 6, 800, nullptr) {}
};

// The decoder module in a play: frames pushed from the session's thread
// (and pulled after the end of input) queue up for the render thread,
// which hands each to the render and gives it back.
class PipeParent : public FrameParent {
public:
    int write(AVBuffer* buffer) override {
        if (buffer->bufType() != kBufferVideo) return FrameParent::write(buffer);
        std::lock_guard<std::mutex> lock(mMutex);
        mFrames.push_back(buffer);
        mCond.notify_all();
        return 0;
    }

    // The next frame, or null once finished and drained.
    AVBuffer* next() {
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait(lock, [&] { return !mFrames.empty() || mDone; });
        if (mFrames.empty()) return nullptr;
        AVBuffer* frame = mFrames.front();
        mFrames.pop_front();
        return frame;
    }

    void finish() {
        std::lock_guard<std::mutex> lock(mMutex);
        mDone = true;
        mCond.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    std::deque<AVBuffer*> mFrames;
    bool mDone = false;
};

class VtbCodecConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        gHost = &host;
        livePictures = cv::detail::livePixelBufferCount();
        vt::detail::clearFailures();
    }
    void TearDown() override {
        gHost = nullptr;
        EXPECT_EQ(vt::detail::liveSessionCount(), 0);
        EXPECT_EQ(cv::detail::livePixelBufferCount(), livePictures) << "a pixel buffer was not released";
    }

    void load(FrameParent& parent, const char* name) {
        ZV_REQUIRE_MEDIA(name);
        file = std::make_unique<PacketFile>(zvtest::mediaPath(name), AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(file->ok());
        parent.parameter = file->parameter(kH264);
        packets = file->readAll(true);
        ASSERT_FALSE(packets.empty());
    }

    Host host;
    std::unique_ptr<PacketFile> file;
    PacketList packets;
    int livePictures = 0;
};

// A play with hardware decoding: the decode thread feeds the codecer, the
// session's thread pushes the pictures, a render thread hands them to the
// render of the window, and the host gets the decoder's own pixel buffers.
TEST_F(VtbCodecConcurrency, APlayHandsTheHostTheDecodersPicturesUnconverted) {
    ZV_REQUIRE_MEDIA("hw-h264-bframes.nv12.framemd5");
    const std::vector<std::string> expected =
        zvtest::readFramemd5(zvtest::mediaPath("hw-h264-bframes.nv12.framemd5"));
    for (int renderType : {10, 100}) {
        SCOPED_TRACE(renderType);
        host.pictures.clear();
        PipeParent module;
        load(module, "codec-h264-bframes.mp4");
        Light<OutletStandIn> outlet = Light<OutletStandIn>::makeNew();
        HostView view;
        RefPtr<AVWindow> window(RefPtr<ShellWindow>::makeNew(
            640, 360, renderType, FrameOutputSink{renderType == 100 ? &view : nullptr, nullptr, &hostFrameCallback}));
        Light<APCVPixelBufferRender> callbackRender = Light<APCVPixelBufferRender>::makeNew();
        Light<APOutRender> viewRender = Light<APOutRender>::makeNew();
        AVSource* render = renderType == 10 ? static_cast<AVSource*>(callbackRender.get())
                                            : static_cast<AVSource*>(viewRender.get());
        render->addSource(outlet.get());
        if (renderType == 10) {
            callbackRender->setVideoWindow(window);
        } else {
            viewRender->setVideoWindow(window);
            ASSERT_EQ(viewRender->open(), 0);
        }
        ASSERT_EQ(render->start(), 0);

        Light<VtbCodec> codec(new VtbCodec(0));
        codec->addSource(&module);
        ASSERT_EQ(codec->open(), 0);
        ASSERT_EQ(codec->start(), 0);
        std::thread renderThread([&] {
            while (AVBuffer* frame = module.next()) {
                render->write(frame);
                frame->giveBack();
            }
        });
        for (const auto& p : packets) ASSERT_EQ(codec->write(p.get()), 0);
        ASSERT_EQ(codec->write(nullptr), 0);
        for (AVBuffer* out = nullptr; codec->read(out, 1) == 0;) module.write(out);
        module.finish();
        renderThread.join();
        codec->stop();
        codec->close();
        render->stop();
        render->close();

        ASSERT_EQ(host.pictures.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(host.pictures[i].format, cv::kPixelFormat420v);
            EXPECT_EQ(host.pictures[i].md5, expected[i]);
            EXPECT_EQ(host.pictures[i].width, static_cast<unsigned>(file->codecpar()->width));
        }
    }
}

// The session's callback waits for a free frame buffer while the consumer
// keeps them all, and the decode thread waits for a free slot: stop ends
// both waits.
TEST_F(VtbCodecConcurrency, StopEndsTheWaitsForBuffersAndSlots) {
    FrameParent parent;
    load(parent, "codec-h264-bframes.mp4");
    parent.hold(true);
    Light<VtbCodec> codec(new VtbCodec(0));
    codec->addSource(&parent);
    ASSERT_EQ(codec->open(), 0);
    ASSERT_EQ(codec->start(), 0);
    std::atomic<int> last{0};
    std::atomic<bool> done{false};
    std::thread decode([&] {
        for (const auto& p : packets) {
            last = codec->write(p.get());
            if (last.load() != 0) break;
        }
        done = true;
    });
    // Positive event: every frame buffer is out and all frame slots are
    // taken (the session is stuck on the consumer), or the clip ran out.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto stuck = [&] { return codec->getIntValue(156, -1) == 0 && codec->getIntValue(1039, 0) == 1; };
    while (!stuck() && !done.load() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(done.load()) << "the clip is too short to fill the frame buffers";
    codec->stop();
    decode.join();
    EXPECT_EQ(last.load(), -1);
    const std::vector<int> reports = parent.intWrites(945);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), 1001);
    parent.releaseHeld();
    codec->close();
}

// A seek's flush waits for the session's frames while they wait for frame
// buffers the consumer keeps: stop ends it.
TEST_F(VtbCodecConcurrency, StopEndsAFlushWaitingForFrames) {
    FrameParent parent;
    load(parent, "codec-h264-bframes.mp4");
    parent.hold(true);
    Light<VtbCodec> codec(new VtbCodec(0));
    codec->addSource(&parent);
    ASSERT_EQ(codec->open(), 0);
    ASSERT_EQ(codec->start(), 0);
    std::atomic<bool> flushing{false};
    std::atomic<bool> flushed{false};
    std::atomic<bool> starved{false};
    std::thread decode([&] {
        for (const auto& p : packets) {
            if (codec->getIntValue(156, -1) == 0) {
                starved = true;
                break;
            }
            if (codec->write(p.get()) != 0) break;
        }
        flushing = true;
        codec->flush();
        flushed = true;
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!flushing.load() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(flushing.load());
    EXPECT_TRUE(starved.load()) << "the clip is too short to use up the frame buffers";
    codec->stop();
    decode.join();
    EXPECT_TRUE(flushed.load());
    EXPECT_EQ(codec->getIntValue(155, -1), 0) << "the flush emptied the reorder queue";
    parent.releaseHeld();
    codec->close();
}

} // namespace
