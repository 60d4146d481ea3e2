// The video outlet's conversion for a pixel-buffer window: a picture in a
// format the conversion cannot read ends the play with the player error
// kErrFrameConversion (once), instead of a play that shows nothing; pictures
// it converts reach the host labelled by their range.

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVClock.h"
#include "core/zvm/AVFactory.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVParameter.h"
#include "core/zvm/Light.h"
#include "player/formats/FFFrameBuffer.h"
#include "player/video/APCVPixelBufferRender.h"
#include "player/video/ShellWindow.h"
#include "player/video/VideoOutlet.h"
#include "platform/corevideo/PixelBuffer.h"
#include "tests/support/OutletFakes.h"

namespace {

using namespace com::xq::zvm;
using namespace com::xq::zvm::player;
using ZBuffer = com::xq::zvm::AVBuffer;
using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
using ondrix::zvplayer::AVWindow;
using zvtest::FakeOptionStore;
using zvtest::FakeUpstream;
using zvtest::MessageChannel;
namespace cv = zvplatform::corevideo;

constexpr int kMsgIsError = 18;

// The player's factory as far as a pixel-buffer window needs it.
class HandOffFactory : public AVFactory {
public:
    int init() override { return 0; }
    RefPtr<AVLooper2> createLooper2() override { return RefPtr<AVLooper2>(); }
    int createCodecer(int, AVSource*, Light<AVCodecer>&, int, int) override { return -1; }
    int createVoicer(int, AVSource*, Light<AVVoice>&) override { return -1; }
    // Returns 0 for other render types too, but then leaves out as it was. The 10 matches the
    // value given to ShellWindow in SetUp.
    int createRender(int, int renderType, AVSource*, Light<AVRender>& out) override {
        if (renderType == 10) out = Light<AVRender>::makeNew<APCVPixelBufferRender>();
        return 0;
    }
    int createAudioEffect(int, AVSource*, Light<AVFilter>&) override { return -1; }
};

// What reached the host, one label per frame in order of arrival. The mutex is needed because the
// callback appends while the test thread polls in waitForFrames.
struct Host {
    std::mutex mutex;
    std::vector<cv::PixelFormat> labels;
};

// The label is read before the release, because the pixel buffer may be gone afterwards. userData
// is the Host pointer that SetUp put into the sink.
void hostCallback(void* userData, void*, void* pixelBuffer, int, unsigned int, unsigned int, int,
                  ondrix::zvvideoengine::ZVVideoFrameReleaseCallback) {
    auto* host = static_cast<Host*>(userData);
    auto* pb = static_cast<cv::PixelBuffer*>(pixelBuffer);
    const cv::PixelFormat label = cv::PixelBufferGetPixelFormatType(pb);
    cv::PixelBufferRelease(pb);
    std::lock_guard<std::mutex> lock(host->mutex);
    host->labels.push_back(label);
}

// Key 71 gets half the width rounded up, so 64 gives 32 and 65 would give 33.
VideoParameter* videoParameter(int width, int height) {
    auto* p = new VideoParameter();
    p->setIntValue(15, width);
    p->setIntValue(16, height);
    p->setIntValue(70, width);
    p->setIntValue(71, (width + 1) / 2);
    return p;
}

// A software decoder's frame holding a mid-grey picture of the format.
ZBuffer* pictureFrame(AVPixelFormat format, AVColorRange range, int index) {
    auto* buffer = new ffmpeg::FFVideoBuffer();
    AVFrame* frame = av_frame_alloc();
    frame->format = format;
    frame->width = 64;
    frame->height = 48;
    frame->color_range = range;
    // Needs format, width and height set beforehand, as the plane sizes are worked out from them.
    // An alignment of 0 lets FFmpeg choose.
    EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
    // Fills whole buffers, line padding included, and stops at the first unused entry.
    for (int plane = 0; plane < AV_NUM_DATA_POINTERS && frame->buf[plane] != nullptr; ++plane) {
        std::memset(frame->buf[plane]->data, 0x80, frame->buf[plane]->size);
    }
    // Frees the frame that the buffer holds so far. av_frame_free clears only this local pointer,
    // so setRefData must follow at once to replace the stale one inside the buffer.
    AVFrame* held = reinterpret_cast<AVFrame*>(buffer->getMutData());
    av_frame_free(&held);
    buffer->setRefData(reinterpret_cast<unsigned char*>(frame), 1);
    buffer->setInt64Value(67, static_cast<unsigned long long>(index * 40));
    buffer->setIntValue(96, 0);
    return buffer;
}

// Runs a real VideoOutlet between a fake upstream and a fake host. Queued pictures go through the
// outlet and its pixel-buffer render to hostCallback, which records their labels, while messages
// go to the channel. Host and channel are declared before the outlet and so outlive it, which
// matters because the sink holds a plain pointer to host.
class VideoOutletConversionConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = RefPtr<FakeOptionStore>::makeNew();
        store->factory = RefPtr<HandOffFactory>::makeNew();
        store->setInt(96, 0);
        store->setInt(924, 1);
        store->setInt(25239, 1);
        main = RefPtr<AVClock>::makeNew<NormalClock>(false, false, false);
        store->setRefDyn(93, RefDyn<AVClock>(main.get()));
        upstream = Light<FakeUpstream>::makeNew(RefPtr<FakeOptionStore>(store.get()), 0);
        outlet = Light<VideoOutlet>::makeNew(0, nullptr, RefPtr<AVOptionStore>(store.get()), upstream.get());
        outlet->setHandler(channel.handler);
        com::xq::zvm::player::FrameOutputSink sink;
        sink.userData = &host;
        sink.callback = &hostCallback;
        outlet->setVideoWindow(RefPtr<AVWindow>::makeNew<ShellWindow>(64, 48, 10, sink));
    }
    // The outlet was built on a plain pointer to the upstream, so it is stopped, closed and
    // released before the upstream is unlinked and dropped.
    void TearDown() override {
        upstream->finish();
        outlet->stop();
        outlet->close();
        outlet = Light<VideoOutlet>();
        upstream->unlinkAllPads();
        upstream = Light<FakeUpstream>();
    }
    // The parameter goes in ahead of the pictures, and everything is queued before the outlet
    // opens. A failed ASSERT here only leaves this helper; the calling test goes on.
    void play(const std::vector<ZBuffer*>& frames) {
        upstream->push(videoParameter(64, 48));
        for (ZBuffer* f : frames) upstream->push(f);
        ASSERT_EQ(outlet->open(), 0);
        main->start();
        ASSERT_EQ(outlet->start(), 0);
    }
    // Waits (up to 30 s) until n frames reached the host.
    bool waitForFrames(size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            {
                // Held only for the check, so that the callback can append while this thread
                // sleeps. The count is looked at before the deadline, so a frame that came just in
                // time still counts.
                std::lock_guard<std::mutex> lock(host.mutex);
                if (host.labels.size() >= n) return true;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    RefPtr<FakeOptionStore> store;
    RefPtr<AVClock> main;
    MessageChannel channel;
    Host host;
    Light<FakeUpstream> upstream;
    Light<VideoOutlet> outlet;
};

class VideoOutletRefusedFormatConcurrencyTest : public VideoOutletConversionConcurrencyTest,
                                                public ::testing::WithParamInterface<AVPixelFormat> {};

// Pictures a decoder may hand over that libswscale does not read: the play is
// told once, whatever follows.
TEST_P(VideoOutletRefusedFormatConcurrencyTest, EndsThePlayWithItsErrorOnce) {
    const AVPixelFormat refused = GetParam();
    // Two refused pictures in a row show that the second posts no further error, and the readable
    // ones around them show that output works before and after.
    play({pictureFrame(AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_MPEG, 0), pictureFrame(refused, AVCOL_RANGE_MPEG, 1),
          pictureFrame(refused, AVCOL_RANGE_MPEG, 2), pictureFrame(AV_PIX_FMT_YUV422P, AVCOL_RANGE_JPEG, 3)});
    ASSERT_TRUE(channel.waitFor(kMsgIsError)) << "no error posted";
    // The outlet goes on until the player ends the play: the frame after the refused ones still arrives.
    ASSERT_TRUE(waitForFrames(2));
    // The last picture has reached the host, and frames arrive in the order pushed, so both
    // refused pictures are already dealt with when the errors are counted.
    channel.flush();
    const auto errors = channel.log->messages(kMsgIsError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, VideoOutlet::kErrFrameConversion);
    EXPECT_EQ(errors[0].target, kAVMsgTargetWrapper);
    EXPECT_EQ(errors[0].parameter, 6);
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        // Limited range (MPEG) comes out as 420v and full range (JPEG) as 420f. The refused
        // pictures leave no entry between them.
        EXPECT_EQ(host.labels, (std::vector<cv::PixelFormat>{cv::kPixelFormat420v, cv::kPixelFormat420f}));
    }
    // The host can tell it apart: the number the public header gives.
    EXPECT_EQ(VideoOutlet::kErrFrameConversion, -499959);
}

// Runs the test once for each format, with a new fixture each time.
INSTANTIATE_TEST_SUITE_P(Formats, VideoOutletRefusedFormatConcurrencyTest,
                         ::testing::Values(AV_PIX_FMT_UYYVYY411, AV_PIX_FMT_NV16));

TEST_F(VideoOutletConversionConcurrencyTest, FramesItConvertsPostNoError) {
    // Covers 12-bit samples and 4:4:4 and 4:2:2 chroma, all of which reach the host as a 4:2:0
    // label.
    play({pictureFrame(AV_PIX_FMT_YUV420P12LE, AVCOL_RANGE_MPEG, 0), pictureFrame(AV_PIX_FMT_YUV444P, AVCOL_RANGE_JPEG, 1),
          pictureFrame(AV_PIX_FMT_YUVJ422P, AVCOL_RANGE_UNSPECIFIED, 2)});
    ASSERT_TRUE(waitForFrames(3));
    channel.flush();
    EXPECT_EQ(channel.log->count(kMsgIsError), 0u);
    std::lock_guard<std::mutex> lock(host.mutex);
    // The third picture has no stated range, yet is labelled full range: the YUVJ formats imply
    // it.
    EXPECT_EQ(host.labels,
              (std::vector<cv::PixelFormat>{cv::kPixelFormat420v, cv::kPixelFormat420f, cv::kPixelFormat420f}));
}

} // namespace
