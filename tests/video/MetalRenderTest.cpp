/*
 * Drives the Metal video render from a written frame to the pixels of a drawable and checks the
 * result from outside. The fixture supplies a fake outlet, whose numbered keys carry the stream's
 * properties in and the render's status out, and views that count presents and let pixels be read
 * back. A render gets its window first, is then opened and started; write() queues a frame in a
 * ring of three and render() draws the oldest one. The tests then look at pixels, outlet keys, log
 * lines and pixel buffer retain counts. Shader library directories are set globally, so the
 * fixture sets them before each test and resets them afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/Light.h"
#include "player/video/ColorMatrix.h"
#include "tests/core/LogCapture.h"
#include "tests/video/MetalRenderTestUtil.h"

namespace {

using namespace com::xq::zvm;
using namespace com::xq::zvm::player;
using com::xq::yqbkit::RefPtr;
using ondrix::zvplayer::AVWindow;
using namespace zvtest;

// The size of the raw media and, unless a test says otherwise, of the drawable, so one luma sample
// falls on one pixel. The 48 byte chroma rows that follow from it are assumed by several expected
// numbers below.
constexpr int kW = 96;
constexpr int kH = 64;

// Our codes for the software frames (the player's numbering).
constexpr int kCodeYuv420 = 0;     // AV_PIX_FMT_YUV420P
constexpr int kCodeYuva420 = 1;    // AV_PIX_FMT_YUVA420P
constexpr int kCodeBgra = 8;       // a "BGRA" pixel buffer
constexpr int kCodeNv12 = 17;      // a "420v"/"420f" pixel buffer
constexpr int kCodeYuv444 = 18;    // AV_PIX_FMT_YUV444P
constexpr int kCodeYuv420p10 = 19; // AV_PIX_FMT_YUV420P10LE
constexpr int kCodeYuvj420 = 22;   // AV_PIX_FMT_YUVJ420P
constexpr int kCodeP010 = 24;      // an "x420" pixel buffer

// The render with its internals visible to the tests.
class TestMetalRender : public MetalRender {
public:
    using MetalRender::MetalRender;
    using MetalRender::mAlphaPipeline;
    using MetalRender::mDevice;
    using MetalRender::mLibrary;
    using MetalRender::mPipeline;
    using MetalRender::mVertices;
    using MetalRender::mVertices1;
    // Returns the largest u among the vertices. A vertex is five floats, x, y, z, u, v, so u sits
    // at index 3 of each group of five. The result is 1 for a picture drawn over the full texture
    // width, less when it is clipped, and -1 for an empty buffer.
    float rightU(const mtl::BufferRef& b) const {
        float best = -1.0f;
        const auto* f = static_cast<const float*>(b->contents());
        for (size_t i = 0; i < b->length() / (5 * sizeof(float)); ++i) best = std::max(best, f[5 * i + 3]);
        return best;
    }
};

class MetalRenderTest : public ::testing::Test {
protected:
    // Builds a library with every shader function and points the main bundle at it before any
    // render opens. The keys then describe a 96x64 planar stream: 15 and 16 are its size, 34 the
    // format code, and 70 to 72 the line sizes of the three planes, 96, 48 and 48. Tests that need
    // another stream overwrite these before opening.
    void SetUp() override {
        libraryDir = libraryDirectory(allShaderFunctions());
        mtl::detail::setBundleDirectories(libraryDir, "/nonexistent");
        outlet.incRef(true);
        outlet.ints = {{15, kW}, {16, kH}, {34, kCodeYuv420}, {70, kW}, {71, kW / 2}, {72, kW / 2},
                       {1066, 1}, {35, 0}, {185, 0}};
    }
    // Runs the main queue's waiting work while the fixture's outlet and view still exist, then
    // resets the global directories before deleting the one they name.
    void TearDown() override {
        drainMainQueue();
        mtl::detail::setBundleDirectories("", "");
        removeDirectory(libraryDir);
    }

    // Packs up to three views into the sink: the main one as its view, the second as user data and
    // the third in the callback field. Leaving the second and third null gives the ordinary
    // single-view path. The window's size is separate from the drawable's, which lets a test ask
    // for a window of width zero.
    RefPtr<AVWindow> window(int w, int h, mtl::MetalView* main, mtl::MetalView* second = nullptr,
                            mtl::MetalView* third = nullptr) {
        FrameOutputSink sink;
        sink.view = main;
        sink.userData = second;
        // The third view travels in a function pointer field, hence the cast; it is an object's
        // address and must not be called.
        sink.callback = reinterpret_cast<ondrix::zvvideoengine::ZVVideoRenderCallback>(third);
        return RefPtr<AVWindow>(RefPtr<ShellWindow>::makeNew(w, h, 3, sink));
    }

    // Creates a render and brings it up in the required order: window, open, start. The result of
    // open() is checked without stopping the test, so start() runs even on a mismatch. The class
    // is a parameter so that the dual render can use the same steps.
    template <class R = TestMetalRender>
    Light<R> started(const RefPtr<AVWindow>& win, int expectOpen = 0) {
        Light<R> render = Light<R>::makeNew(&outlet);
        render->setVideoWindow(win);
        EXPECT_EQ(render->open(), expectOpen);
        render->start();
        return render;
    }

    std::string libraryDir;
    MetalFakeOutlet outlet;
    TestMetalView view{kW, kH};
};

// The expected 8-bit colour of a drawable pixel: the block of `type` applied
// to the samples, in double precision.
// A half-float drawable keeps values outside [0, 1].
void expectedPixel(int type, double y, double cb, double cr, bool clamp, double out[3]) {
    ColorMatrixBlock b;
    getYUVTORGBColorConverMatrix(type, &b);
    // The offsets come off first, so a sample equal to its offset contributes nothing to any
    // channel.
    const double d[3] = {y - b.offset[0], cb - b.offset[1], cr - b.offset[2]};
    for (int c = 0; c < 3; ++c) {
        const double v = b.y[c] * d[0] + b.cb[c] * d[1] + b.cr[c] * d[2];
        out[c] = (clamp ? std::min(1.0, std::max(0.0, v)) : v) * 255.0;
    }
}

// A row of the colour table: the media and stream settings that go in, with the matrix type and
// drawable format the render is expected to choose for them.
struct ColourCase {
    const char* name;
    const char* media;
    AVPixelFormat pixFmt;
    int code;
    int optStride;   // AVConfig 42059
    int hdr;         // AVConfig 42856
    int primaries;   // frame key 206
    int colourSpace; // frame key 205
    cv::PixelFormat pixelBuffer; // 0: a software frame
    const char* matrixAttachment;
    int type;        // the matrix in use (key 1187)
    bool halfFloat;  // RGBA16Float drawable
    double sampleScale; // what the texture reads of a sample, relative to the file's
};

// The pixel buffer rows load planar media too, which the test packs into two planes. A 10-bit
// value v reads as v * 64 / 65535 there, against v / 1023 in the file, so the scale is 1023 * 64 /
// 65535, about 0.99904.
const ColourCase kColourCases[] = {
    {"yuv420p", "metal-bars-yuv420p.raw", AV_PIX_FMT_YUV420P, kCodeYuv420, 1, 0, 1, 1, 0, nullptr, kBt709Video8, false, 1},
    {"yuvj420p", "metal-bars-yuvj420p.raw", AV_PIX_FMT_YUVJ420P, kCodeYuvj420, 1, 0, 1, 1, 0, nullptr, kBt709Full8, false, 1},
    {"yuv444p", "metal-bars-yuv444p.raw", AV_PIX_FMT_YUV444P, kCodeYuv444, 1, 0, 1, 1, 0, nullptr, kBt709Video8, false, 1},
    {"yuv420p10 texel pairs", "metal-bars-yuv420p10le.raw", AV_PIX_FMT_YUV420P10LE, kCodeYuv420p10, 1, 0, 1, 1, 0, nullptr,
     kBt709Video8, false, 1},
    {"yuv420p10 into x420", "metal-bars-yuv420p10le.raw", AV_PIX_FMT_YUV420P10LE, kCodeYuv420p10, 0, 1, 1, 1, 0, nullptr,
     kBt709Video10, true, 1023.0 * 64 / 65535},
    {"yuv420p BT.2020 into y420", "metal-bars-yuv420p.raw", AV_PIX_FMT_YUV420P, kCodeYuv420, 0, 1, 9, 9, 0, nullptr,
     kBt2020Video8, true, 1},
    {"420v", "metal-bars-yuv420p.raw", AV_PIX_FMT_YUV420P, kCodeNv12, 0, 0, 1, 1, cv::kPixelFormat420v, nullptr,
     kBt709Video8, false, 1},
    {"420f BT.2020", "metal-bars-yuvj420p.raw", AV_PIX_FMT_YUVJ420P, kCodeNv12, 0, 0, 1, 1, cv::kPixelFormat420f,
     cv::kImageBufferYCbCrMatrix_ITU_R_2020, kBt2020Full8, true, 1},
    {"x420", "metal-bars-yuv420p10le.raw", AV_PIX_FMT_YUV420P10LE, kCodeP010, 0, 0, 1, 1, cv::kPixelFormatx420, nullptr,
     kBt709Video10, true, 1023.0 * 64 / 65535},
};

// Runs every row through a fresh view and render and compares the whole drawable with the formula.
// The outlet is shared by the rows, so each one sets both configuration values and the format code
// rather than relying on what the last one left.
TEST_F(MetalRenderTest, EveryDrawablePixelFollowsTheMatrixFormula) {
    for (const ColourCase& c : kColourCases) {
        SCOPED_TRACE(c.name);
        TestMetalView v(kW, kH);
        const RawFrame raw = loadRaw(c.media, c.pixFmt, kW, kH);
        outlet.config->setIntValue(42059, c.optStride);
        outlet.config->setIntValue(42856, c.hdr);
        outlet.set(34, c.code);
        RefPtr<AVWindow> win = window(kW, kH, &v);
        Light<TestMetalRender> render = started(win);
        TestFrame frame;
        describe(frame, raw, c.code);
        // Set after describe() so that the table's values are the ones that stand.
        frame.ints[206] = c.primaries;
        frame.ints[205] = c.colourSpace;
        PixelBufferPtr pb;
        if (c.pixelBuffer) {
            pb = biPlanar(raw, c.pixelBuffer);
            // The attachments take precedence over the frame's own keys: the 420f row has 1 in
            // keys 206 and 205, yet a BT.2020 matrix and a half-float drawable are expected. Rows
            // without an attachment leave the choice to the buffer format and those keys.
            if (c.matrixAttachment) {
                cv::PixelBufferSetAttachment(pb.get(), cv::kImageBufferYCbCrMatrixKey, c.matrixAttachment);
                cv::PixelBufferSetAttachment(pb.get(), cv::kImageBufferColorPrimariesKey,
                                             cv::kImageBufferColorPrimaries_ITU_R_2020);
            }
            attachPixelBuffer(frame, pb.get());
        }
        ASSERT_EQ(render->write(&frame), 0);
        ASSERT_EQ(render->render(nullptr), 0);
        EXPECT_EQ(v.presented(), 1);
        // Checks the chosen matrix before the pixels, so a wrong choice can be told apart from
        // wrong arithmetic.
        EXPECT_EQ(outlet.get(1187), c.type);
        EXPECT_EQ(outlet.get(949), 0);
        EXPECT_EQ(v.getPixelFmt(), c.halfFloat ? mtl::kPixelFormatRGBA16Float : mtl::kPixelFormatBGRA8Unorm);
        int worst = 0;
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                double want[3], got[4];
                // A 10-bit sample in 16 bits reads as (v << 6) / 65535.
                expectedPixel(c.type, raw.sample(0, x, y) * c.sampleScale, raw.sample(1, x, y) * c.sampleScale,
                              raw.sample(2, x, y) * c.sampleScale, !c.halfFloat, want);
                v.pixel(x, y, got);
                for (int ch = 0; ch < 3; ++ch) {
                    // Rounds the difference up, so 0.7 counts as 1 and 1.2 as 2. Subtracting 1e-9
                    // keeps a difference of exactly 1 from becoming 2 through floating-point
                    // noise. The limit below therefore means at most one 8-bit step.
                    const int diff = static_cast<int>(std::ceil(std::abs(got[ch] - want[ch]) - 1e-9));
                    worst = std::max(worst, diff);
                }
            }
        }
        EXPECT_LE(worst, 1);
        render->stop();
        render->close();
    }
}

// The flat quadrants as sws_scale converts them to BGRA with the same
// colour space and range.
TEST_F(MetalRenderTest, FlatAreasMatchSwsScale) {
    // The last two fields feed only the sws_scale reference; the render has to reach the same
    // colours from the frame keys or the buffer's attachment.
    struct Case {
        const char* name;
        const char* media;
        AVPixelFormat fmt;
        int code;
        int hdr;
        int primaries;
        cv::PixelFormat pixelBuffer;
        const char* attachment;
        int swsColourSpace;
        int fullRange;
    };
    const Case cases[] = {
        {"BT.709 video", "metal-quad-yuv420p.raw", AV_PIX_FMT_YUV420P, kCodeYuv420, 0, 1, 0, nullptr, SWS_CS_ITU709, 0},
        {"BT.709 full", "metal-quad-yuvj420p.raw", AV_PIX_FMT_YUVJ420P, kCodeYuvj420, 0, 1, 0, nullptr, SWS_CS_ITU709, 1},
        {"BT.2020 video", "metal-quad-yuv420p.raw", AV_PIX_FMT_YUV420P, kCodeYuv420, 1, 9, 0, nullptr, SWS_CS_BT2020, 0},
        {"BT.2020 full", "metal-quad-yuvj420p.raw", AV_PIX_FMT_YUVJ420P, kCodeNv12, 0, 1, cv::kPixelFormat420f,
         cv::kImageBufferYCbCrMatrix_ITU_R_2020, SWS_CS_BT2020, 1},
        {"BT.709 video 420v", "metal-quad-yuv420p.raw", AV_PIX_FMT_YUV420P, kCodeNv12, 0, 1, cv::kPixelFormat420v,
         cv::kImageBufferYCbCrMatrix_ITU_R_709_2, SWS_CS_ITU709, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RawFrame raw = loadRaw(c.media, c.fmt, kW, kH);
        // The reference.
        std::vector<uint8_t> bgra(static_cast<size_t>(kW) * kH * 4);
        // The source is declared as plain YUV420P for full range media as well, because the range
        // is passed separately below. Point sampling keeps the scaler from blending neighbouring
        // samples.
        SwsContext* sws = sws_getContext(kW, kH, AV_PIX_FMT_YUV420P, kW, kH, AV_PIX_FMT_BGRA,
                                         SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                         nullptr, nullptr);
        ASSERT_NE(sws, nullptr);
        // Source coefficients and range come from the case, while the output range is always full.
        // Brightness 0 with contrast and saturation of 1 << 16, which is 1.0 in 16.16 fixed point,
        // leaves the colours unadjusted.
        ASSERT_GE(sws_setColorspaceDetails(sws, sws_getCoefficients(c.swsColourSpace), c.fullRange,
                                           sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16),
                  0);
        uint8_t* dst[4] = {bgra.data(), nullptr, nullptr, nullptr};
        int dstLines[4] = {kW * 4, 0, 0, 0};
        sws_scale(sws, raw.planes, raw.lines, 0, kH, dst, dstLines);
        sws_freeContext(sws);

        TestMetalView v(kW, kH);
        outlet.config->setIntValue(42059, 1);
        outlet.config->setIntValue(42856, c.hdr);
        outlet.set(34, c.code);
        RefPtr<AVWindow> win = window(kW, kH, &v);
        Light<TestMetalRender> render = started(win);
        TestFrame frame;
        describe(frame, raw, c.code);
        frame.ints[206] = c.primaries;
        frame.ints[205] = c.primaries;
        PixelBufferPtr pb;
        if (c.pixelBuffer) {
            pb = biPlanar(raw, c.pixelBuffer);
            cv::PixelBufferSetAttachment(pb.get(), cv::kImageBufferYCbCrMatrixKey, c.attachment);
            attachPixelBuffer(frame, pb.get());
        }
        ASSERT_EQ(render->write(&frame), 0);
        ASSERT_EQ(render->render(nullptr), 0);
        // Reads the centres of the four quadrants, at x 24 and 72 and y 16 and 48. They lie far
        // from the colour borders, where the render's filtering and the scaler's point sampling
        // would differ.
        for (int qy : {kH / 4, 3 * kH / 4}) {
            for (int qx : {kW / 4, 3 * kW / 4}) {
                double got[4];
                v.pixel(qx, qy, got);
                const uint8_t* ref = bgra.data() + (static_cast<size_t>(qy) * kW + qx) * 4;
                // The drawable is read as red, green, blue and the reference is stored as blue,
                // green, red, so the indices cross.
                EXPECT_NEAR(got[2], ref[0], 2.0) << qx << "," << qy;
                EXPECT_NEAR(got[1], ref[1], 2.0) << qx << "," << qy;
                EXPECT_NEAR(got[0], ref[2], 2.0) << qx << "," << qy;
            }
        }
        render->close();
    }
}

// A BGRA buffer needs no colour matrix, so the drawable must show its bytes unchanged. Each
// channel gets a different gradient, which makes a swapped channel or a flipped axis visible; the
// largest values, 190, 189 and 158, all fit in a byte.
TEST_F(MetalRenderTest, BgraPixelBuffersAreDrawnAsTheyAre) {
    cv::PixelBuffer* raw = nullptr;
    ASSERT_EQ(cv::PixelBufferCreate(kW, kH, cv::kPixelFormatBGRA, &raw), 0);
    // Takes over the reference from the create call, so the test itself accounts for one of the
    // retains counted below.
    PixelBufferPtr pb(raw);
    for (int y = 0; y < kH; ++y) {
        uint8_t* row = planeRow(pb.get(), 0, static_cast<size_t>(y));
        for (int x = 0; x < kW; ++x) {
            row[4 * x] = static_cast<uint8_t>(x * 2);
            row[4 * x + 1] = static_cast<uint8_t>(y * 3);
            row[4 * x + 2] = static_cast<uint8_t>(x + y);
            row[4 * x + 3] = 255;
        }
    }
    outlet.set(34, kCodeBgra);
    RefPtr<AVWindow> win = window(kW, kH, &view);
    Light<TestMetalRender> render = started(win);
    TestFrame frame;
    frame.ints[34] = kCodeBgra;
    attachPixelBuffer(frame, pb.get());
    ASSERT_EQ(render->write(&frame), 0);
    EXPECT_EQ(cv::PixelBufferGetRetainCount(pb.get()), 3); // the slot and its texture
    ASSERT_EQ(render->render(nullptr), 0);
    // Drawing released the slot's and the texture's references, leaving only the test's.
    EXPECT_EQ(cv::PixelBufferGetRetainCount(pb.get()), 1);
    EXPECT_EQ(render->mPipeline->label(), "rgb_render");
    for (int y = 0; y < kH; y += 7) {
        for (int x = 0; x < kW; x += 5) {
            double got[4];
            view.pixel(x, y, got);
            EXPECT_NEAR(got[2], x * 2, 0.5);
            EXPECT_NEAR(got[1], y * 3, 0.5);
            EXPECT_NEAR(got[0], x + y, 0.5);
        }
    }
}

// Which quadrant colour shows at each screen corner after rotation and
// mirroring (the picture's top-left quadrant is red-ish).
TEST_F(MetalRenderTest, RotationsAndMirrorsShowAtTheCorners) {
    const RawFrame raw = loadRaw("metal-quad-yuv420p.raw", AV_PIX_FMT_YUV420P, kW, kH);
    // Inputs are the rotation for key 185 and the mirror request for key 351. Expected are the
    // corner that shows red, as column and row, and the state reported in keys 1190 and 1191.
    struct Case {
        int playerRotation;
        int mirror;
        int redX, redY; // the screen corner showing red
        int rotation, mirrorType;
    };
    // The rows depend on their order because the mirror state survives from frame to frame. A
    // request of -1 changes nothing, repeating request 1 switches that mirror off again, and 0
    // clears it. At a rotation of 90 a request of 1 is reported as type 2: red moves to the top
    // right with the turn and the mirror brings it back to the top left.
    const Case cases[] = {
        {0, -1, 0, 0, 0, 0},          {90, -1, 1, 0, 90, 0},  {180, -1, 1, 1, 180, 0}, {270, -1, 0, 1, 270, 0},
        {0, 1, 1, 0, 0, 1},           {0, 1, 0, 0, 0, 0},     {0, 2, 0, 1, 0, 2},      {0, 0, 0, 0, 0, 0},
        {90, 1, 0, 0, 90, 2},
    };
    for (int opt : {0, 1}) {
        SCOPED_TRACE(opt ? "strip, full-width vertices" : "list, clipped vertices");
        outlet.config->setIntValue(42099, opt);
        outlet.config->setIntValue(42059, opt);
        // Clears what the previous round left in the outlet; the mirror state itself starts afresh
        // with the new render.
        outlet.set(185, 0);
        outlet.set(351, -1);
        TestMetalView v(kW, kH);
        RefPtr<AVWindow> win = window(kW, kH, &v);
        Light<TestMetalRender> render = started(win);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "rotation " << c.playerRotation << " mirror " << c.mirror);
            outlet.set(185, c.playerRotation);
            outlet.set(351, c.mirror);
            TestFrame frame;
            describe(frame, raw, kCodeYuv420);
            ASSERT_EQ(render->write(&frame), 0);
            ASSERT_EQ(render->render(nullptr), 0);
            // The render resets the request once it has taken it, so one request is applied to one
            // frame and not again on the next draw.
            EXPECT_EQ(outlet.get(351), -1);
            EXPECT_EQ(outlet.get(1190), c.rotation);
            EXPECT_EQ(outlet.get(1191), c.mirrorType);
            const int corners[4][2] = {{1, 1}, {kW - 6, 1}, {1, kH - 2}, {kW - 6, kH - 2}};
            for (int i = 0; i < 4; ++i) {
                double got[4];
                v.pixel(corners[i][0], corners[i][1], got);
                const bool red = got[0] > 150 && got[1] < 90 && got[2] < 90;
                // The corners are numbered row by row, so i % 2 is the column and i / 2 the row:
                // corner 1 is the top right. Exactly one of the four may be red.
                EXPECT_EQ(red, (i % 2) == c.redX && (i / 2) == c.redY) << "corner " << i;
            }
        }
    }
}

// The ring holds three frames. The fourth write finds write index 3 against read index 0 and drops
// its frame, yet still returns 0, so only the log shows the loss.
TEST_F(MetalRenderTest, RingDropsTheFourthFrameAndDrawsInOrder) {
    LogCapture logs(LogCapture::kOutputOn);
    const RawFrame raw = loadRaw("metal-quad-yuv420p.raw", AV_PIX_FMT_YUV420P, kW, kH);
    RefPtr<AVWindow> win = window(kW, kH, &view);
    Light<TestMetalRender> render = started(win);
    // Discards the messages from opening, so the search below sees only those of the writes.
    logs.take();
    for (int i = 0; i < 4; ++i) {
        TestFrame frame;
        describe(frame, raw, kCodeYuv420);
        EXPECT_EQ(render->write(&frame), 0);
    }
    bool dropped = false;
    for (const std::string& line : logs.take()) dropped |= line.find("write index:3, read index:0") != std::string::npos;
    EXPECT_TRUE(dropped);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(render->render(nullptr), 0);
    EXPECT_EQ(view.presented(), 3);
    // Key 784 is set once per drawn frame: three for four writes.
    EXPECT_EQ(outlet.int64Count(784), 3u);
    EXPECT_EQ(render->getIntValue(127, -1), 1);
    // The ring is empty now: nothing changes.
    EXPECT_EQ(render->render(nullptr), 0);
    EXPECT_EQ(view.presented(), 3);
    bool empty = false;
    for (const std::string& line : logs.take()) {
        // Both indices count upwards without wrapping. The dropped write did not advance its
        // index, so after three draws both stand at 3 and the ring is empty.
        empty |= line.find("mreadIndex:3 greater than mwriteindex:3") != std::string::npos;
    }
    EXPECT_TRUE(empty);
}

// A view that is not paused is left to draw by itself, so write() asks it for nothing. Once
// paused, each accepted frame must ask for one draw, or the picture would stand still.
TEST_F(MetalRenderTest, PausedViewsAreToldToDrawEachFrame) {
    const RawFrame raw = loadRaw("metal-quad-yuv420p.raw", AV_PIX_FMT_YUV420P, kW, kH);
    RefPtr<AVWindow> win = window(kW, kH, &view);
    Light<TestMetalRender> render = started(win);
    TestFrame frame;
    describe(frame, raw, kCodeYuv420);
    render->write(&frame);
    EXPECT_EQ(view.draws.load(), 0);
    view.paused = true;
    render->write(&frame);
    EXPECT_EQ(view.draws.load(), 1);
    // Not started: frames are ignored.
    render->stop();
    EXPECT_EQ(render->write(&frame), 0);
    EXPECT_EQ(view.draws.load(), 1);
}

// With a window of width zero nothing can be drawn, but render() still takes the oldest frame, so
// the ring does not stay full. It returns -1 with status 3002 in key 949. Both starting values of
// key 824 are tried, since it decides the first-frame mark read through key 127.
TEST_F(MetalRenderTest, ZeroSizeWindowConsumesTheOldestFrame) {
    const RawFrame raw = loadRaw("metal-quad-yuv420p.raw", AV_PIX_FMT_YUV420P, kW, kH);
    for (int mark : {0, 1}) {
        SCOPED_TRACE(mark);
        LogCapture logs(LogCapture::kOutputOn);
        outlet.set(824, mark);
        RefPtr<AVWindow> win = window(0, kH, &view);
        Light<TestMetalRender> render = started(win);
        // Empty ring: only the first-frame mark may change.
        EXPECT_EQ(render->render(nullptr), -1);
        EXPECT_EQ(outlet.get(949), 3002);
        EXPECT_EQ(render->getIntValue(127, -1), mark);
        for (int i = 0; i < 3; ++i) {
            TestFrame frame;
            describe(frame, raw, kCodeYuv420);
            render->write(&frame);
        }
        // Nothing is shown, yet the mark becomes 1 and the read index moves to 1, because a frame
        // was consumed.
        EXPECT_EQ(render->render(nullptr), -1);
        EXPECT_EQ(outlet.get(949), 3002);
        EXPECT_EQ(render->getIntValue(127, -1), 1);
        logs.take();
        // One slot is free again; the fifth frame is dropped.
        for (int i = 0; i < 2; ++i) {
            TestFrame frame;
            describe(frame, raw, kCodeYuv420);
            render->write(&frame);
        }
        int drops = 0;
        // The fourth frame took the freed slot and moved the write index to 4. The fifth finds 4 -
        // 1 = 3 frames waiting and is dropped.
        for (const std::string& line : logs.take()) drops += line.find("write index:4, read index:1") != std::string::npos;
        EXPECT_EQ(drops, 1);
        render->close();
    }
}

// When the view has no render pass, render() returns 0 but reports 3003 and leaves the frame in
// the ring. The next call with a pass draws that same frame, without another write, and sets the
// status back to 0.
TEST_F(MetalRenderTest, MissingRenderPassKeepsTheFrame) {
    const RawFrame raw = loadRaw("metal-quad-yuv420p.raw", AV_PIX_FMT_YUV420P, kW, kH);
    RefPtr<AVWindow> win = window(kW, kH, &view);
    Light<TestMetalRender> render = started(win);
    TestFrame frame;
    describe(frame, raw, kCodeYuv420);
    render->write(&frame);
    view.noPass = true;
    EXPECT_EQ(render->render(nullptr), 0);
    EXPECT_EQ(outlet.get(949), 3003);
    EXPECT_EQ(render->getIntValue(127, -1), 0);
    view.noPass = false;
    EXPECT_EQ(render->render(nullptr), 0);
    EXPECT_EQ(outlet.get(949), 0);
    EXPECT_EQ(view.presented(), 1);
}

// A frame still waiting at close() is never shown. A later render() returns -1 and does not touch
// the status key, which the test checks by counting how often it was set rather than by its value.
TEST_F(MetalRenderTest, DrawsAfterCloseChangeNothing) {
    const RawFrame raw = loadRaw("metal-quad-yuv420p.raw", AV_PIX_FMT_YUV420P, kW, kH);
    RefPtr<AVWindow> win = window(kW, kH, &view);
    Light<TestMetalRender> render = started(win);
    TestFrame frame;
    describe(frame, raw, kCodeYuv420);
    render->write(&frame);
    render->stop();
    render->close();
    EXPECT_GE(view.stops.load(), 1);
    const size_t statusSets = outlet.setsOf(949).size();
    EXPECT_EQ(render->render(nullptr), -1);
    EXPECT_EQ(outlet.setsOf(949).size(), statusSets);
    EXPECT_EQ(view.presented(), 0);
}

// Opens for NV12, queues one such frame, then writes a planar one with longer luma rows. The write
// itself must rebuild the pipeline and textures and drop the waiting frame, as its buffer belongs
// to the old format.
TEST_F(MetalRenderTest, FormatChangeRebuildsAndDiscardsWaitingFrames) {
    LogCapture logs(LogCapture::kOutputOn);
    const RawFrame raw = loadRaw("metal-quad-yuv420p.raw", AV_PIX_FMT_YUV420P, kW, kH);
    outlet.set(34, kCodeNv12);
    RefPtr<AVWindow> win = window(kW, kH, &view);
    Light<TestMetalRender> render = started(win);
    PixelBufferPtr pb = biPlanar(raw, cv::kPixelFormat420v);
    TestFrame nv12;
    nv12.ints[34] = kCodeNv12;
    attachPixelBuffer(nv12, pb.get());
    render->write(&nv12);
    EXPECT_EQ(render->mPipeline->label(), "nv12_rgb");
    logs.take();
    TestFrame soft;
    describe(soft, raw, kCodeYuv420);
    soft.ints[70] = 160; // another line size: the plane rows are read with it
    std::vector<uint8_t> wide(160 * kH);
    // Spreads the 96 byte rows out to a step of 160. The bytes between them stay zero and would
    // show as a skewed picture if the old step were used.
    for (int y = 0; y < kH; ++y) std::memcpy(wide.data() + 160 * y, raw.planes[0] + kW * y, kW);
    // Frames carry plane addresses as integers and 266 is the luma plane, so the vector has to
    // stay alive through the write.
    soft.ptrs[266] = reinterpret_cast<long>(wide.data());
    render->write(&soft);
    bool logged = false;
    for (const std::string& line : logs.take()) {
        logged |= line.find("Pixel format changes with different linesize! current lineSize:(160,48,48), "
                            "mLineSize:(96,48,48)") != std::string::npos;
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(render->mPipeline->label(), "yuv_rgb");
    // Chroma 48 aligned to 64 and luma twice that would not hold rows of 160
    // bytes: the luma stride grows to 192.
    EXPECT_EQ(render->getIntValue(29, -1), 192);
    EXPECT_EQ(cv::PixelBufferGetRetainCount(pb.get()), 1); // the waiting NV12 frame was discarded
    EXPECT_EQ(render->render(nullptr), 0);
    EXPECT_EQ(view.presented(), 1);
    // Only the planar frame was left to draw, so the second call finds an empty ring and the
    // present count stays at 1.
    EXPECT_EQ(render->render(nullptr), 0);
    EXPECT_EQ(view.presented(), 1);
}

// A later frame of the same format that needs more than the upload buffers
// hold gets new buffers; a frame whose line size is below its width is refused.
TEST_F(MetalRenderTest, UploadBuffersGrowAndShortLinesAreRefused) {
    const RawFrame raw = loadRaw("metal-quad-yuv420p.raw", AV_PIX_FMT_YUV420P, kW, kH);
    RefPtr<AVWindow> win = window(kW, kH, &view);
    Light<TestMetalRender> render = started(win);
    TestFrame first;
    describe(first, raw, kCodeYuv420);
    render->write(&first);
    // The texture width follows from chroma: 48 is rounded up to 64, and luma takes twice that,
    // 128.
    EXPECT_EQ(outlet.get(1188), 128);
    render->render(nullptr);

    constexpr int kBigW = 200, kBigH = 120;
    // The planes have the padded line sizes, 256 and 128, rather than the picture's 200 and 100,
    // since rows are read at those steps.
    std::vector<uint8_t> y(256 * kBigH, 100), u(128 * kBigH / 2, 128), v(128 * kBigH / 2, 128);
    TestFrame big;
    big.ints = {{34, kCodeYuv420}, {15, kBigW}, {16, kBigH}, {70, 256}, {71, 128}, {72, 128}};
    big.ptrs = {{266, reinterpret_cast<long>(y.data())}, {267, reinterpret_cast<long>(u.data())},
                {268, reinterpret_cast<long>(v.data())}};
    EXPECT_EQ(render->write(&big), 0);
    // Chroma rows of 128 are already a multiple of 64, so luma takes 256. Neither this nor 120
    // rows fits the first buffers, made for 128x64.
    EXPECT_EQ(outlet.get(1188), 256);
    EXPECT_EQ(outlet.get(1189), kBigH);
    EXPECT_EQ(render->render(nullptr), 0);

    TestFrame shortLines;
    shortLines.ints = {{34, kCodeYuv420}, {15, kBigW}, {16, kBigH}, {70, 100}, {71, 128}, {72, 128}};
    shortLines.ptrs = big.ptrs;
    // A value the render would not write itself. Key 1188 is set when textures are made, so
    // finding -5 afterwards shows that none were.
    outlet.set(1188, -5);
    EXPECT_EQ(render->write(&shortLines), 0);
    EXPECT_EQ(outlet.get(1188), -5); // no texture made
    EXPECT_EQ(render->render(nullptr), 0);
}

// The YUVA code has no texture path here. write() still returns 0 and the frame still takes a
// slot, so it is drawn and presented like any other, which keeps the ring moving.
TEST_F(MetalRenderTest, UnknownFormatsMakeNoTexture) {
    const RawFrame raw = loadRaw("metal-bars-yuva420p.raw", AV_PIX_FMT_YUVA420P, kW, kH);
    RefPtr<AVWindow> win = window(kW, kH, &view);
    Light<TestMetalRender> render = started(win);
    TestFrame frame;
    describe(frame, raw, kCodeYuva420);
    outlet.set(1188, -5);
    EXPECT_EQ(render->write(&frame), 0);
    EXPECT_EQ(outlet.get(1188), -5);
    EXPECT_EQ(render->render(nullptr), 0); // drawn with nothing bound
    EXPECT_EQ(view.presented(), 1);
}

// With configuration value 42856 at 1 the 10-bit software frames go through pixel buffers. A frame
// of another width does not fit those already made, and it has to be refused with a log line
// rather than copied.
TEST_F(MetalRenderTest, SoftPixelBufferOfAnotherSizeIsRefused) {
    LogCapture logs(LogCapture::kOutputOn);
    outlet.config->setIntValue(42856, 1);
    const RawFrame raw = loadRaw("metal-bars-yuv420p10le.raw", AV_PIX_FMT_YUV420P10LE, kW, kH);
    outlet.set(34, kCodeYuv420p10);
    RefPtr<AVWindow> win = window(kW, kH, &view);
    Light<TestMetalRender> render = started(win);
    // Three rounds use each slot of the ring once before the odd frame arrives. Drawing after
    // every write keeps the ring from filling up and dropping one of them.
    for (int i = 0; i < 3; ++i) {
        TestFrame frame;
        describe(frame, raw, kCodeYuv420p10);
        render->write(&frame);
        render->render(nullptr);
    }
    logs.take();
    TestFrame smaller;
    describe(smaller, raw, kCodeYuv420p10);
    smaller.ints[15] = kW / 2;
    EXPECT_EQ(render->write(&smaller), 0);
    bool refused = false;
    for (const std::string& line : logs.take()) refused |= line.find("buffer not match pixbuffer") != std::string::npos;
    EXPECT_TRUE(refused);
    EXPECT_EQ(render->render(nullptr), 0);
}

// A flush control answers -1 both without and with key 1149 set. With the key set it reaches the
// creation of a texture cache: the forced failure changes the answer to 0. Any other control
// answers -1.
TEST_F(MetalRenderTest, FlushControl) {
    RefPtr<AVWindow> win = window(kW, kH, &view);
    Light<TestMetalRender> render = started(win);
    AVCtlPack0 flush(kCtlFlushCodec);
    EXPECT_EQ(render->write(&flush), -1);
    outlet.set(1149, 1);
    EXPECT_EQ(render->write(&flush), -1);
    mtl::detail::failNextTextureCacheCreates(1);
    EXPECT_EQ(render->write(&flush), 0);
    AVCtlPack0 other(kCtlSeek);
    EXPECT_EQ(render->write(&other), -1);
}

// Opens a render under each condition that can stop it and checks both the result and the history
// of key 949. A success records a single 0; a failure records 3005 and then 0, so the last value
// alone would not tell them apart.
TEST_F(MetalRenderTest, SetUpFailures) {
    struct Case {
        const char* name;
        std::string mainDir;     // "" = a directory without the library
        bool engineHasLibrary;
        std::vector<std::string> functions;
        int startResult;
        bool withWindow;
        int openResult;
    };
    // The first two rows show that either bundle may hold the library. The others each take away
    // one requirement: the library, one of its functions, an active view, or the window.
    const Case cases[] = {
        {"main bundle", "main", false, allShaderFunctions(), 0, true, 0},
        {"engine bundle", "", true, allShaderFunctions(), 0, true, 0},
        {"no library", "", false, allShaderFunctions(), 0, true, -1},
        {"missing function", "main", false, {"texture_vertex", "nv12_rgb"}, 0, true, -1},
        {"inactive view", "main", false, allShaderFunctions(), 1, true, -1},
        {"no window", "main", false, allShaderFunctions(), 0, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string lib = libraryDirectory(c.functions);
        const std::string empty = libraryDirectory({});
        // The helper puts a library file even into a directory made for no functions. Deleting it
        // leaves a directory that exists but holds no library.
        std::remove((empty + "/daduvuda_macos.metallib").c_str());
        mtl::detail::setBundleDirectories(c.mainDir.empty() ? empty : lib, c.engineHasLibrary ? lib : empty);
        TestMetalView v(kW, kH);
        v.startResult = c.startResult;
        // Drops the history of earlier rows, so that the list read after open() belongs to this
        // render.
        outlet.sets.clear();
        Light<TestMetalRender> render = Light<TestMetalRender>::makeNew(&outlet);
        if (c.withWindow) render->setVideoWindow(window(kW, kH, &v));
        EXPECT_EQ(render->open(), c.openResult);
        const std::vector<int> status = outlet.setsOf(949);
        if (c.openResult == 0) {
            EXPECT_EQ(status, std::vector<int>{0});
        } else {
            EXPECT_EQ(status, (std::vector<int>{3005, 0}));
        }
        render->close();
        removeDirectory(lib);
        // The library file is already gone, so the directory is empty and a plain remove can
        // delete it.
        std::remove(empty.c_str());
    }
    // The render part itself refuses a line size below the width.
    outlet.set(70, kW - 1);
    Light<TestMetalRender> render = Light<TestMetalRender>::makeNew(&outlet);
    render->setVideoWindow(window(kW, kH, &view));
    outlet.sets.clear();
    EXPECT_EQ(render->open(), -1);
    // Here the list ends with 3004 and no 0 follows, unlike the failures in the table.
    EXPECT_EQ(outlet.setsOf(949), std::vector<int>{3004});
}

TEST_F(MetalRenderTest, FailingTextureCacheLeavesFramesWithoutTextures) {
    LogCapture logs(LogCapture::kOutputOn);
    // Armed before the render opens, so the failure meets the first cache it tries to create.
    mtl::detail::failNextTextureCacheCreates(1);
    const RawFrame raw = loadRaw("metal-quad-yuv420p.raw", AV_PIX_FMT_YUV420P, kW, kH);
    outlet.set(34, kCodeNv12);
    RefPtr<AVWindow> win = window(kW, kH, &view);
    Light<TestMetalRender> render = started(win);
    PixelBufferPtr pb = biPlanar(raw, cv::kPixelFormat420v);
    TestFrame frame;
    frame.ints[34] = kCodeNv12;
    attachPixelBuffer(frame, pb.get());
    EXPECT_EQ(render->write(&frame), 0);
    bool logged = false;
    for (const std::string& line : logs.take()) logged |= line.find("videotexturecache is null") != std::string::npos;
    EXPECT_TRUE(logged);
    // The frame has no textures but still holds its slot. Drawing it must succeed and release the
    // pixel buffer, which the retain count of 1 confirms.
    EXPECT_EQ(render->render(nullptr), 0);
    EXPECT_EQ(cv::PixelBufferGetRetainCount(pb.get()), 1);
}

// With key 405 at 1 the second render reuses the device and library of the first, so its view is
// never asked for a device. With 0 a render builds its own library and asks its view once. The key
// is read while opening, hence it is set before each group.
TEST_F(MetalRenderTest, SharedDeviceAndLibrary) {
    outlet.set(405, 1);
    TestMetalView a(kW, kH), b(kW, kH);
    Light<TestMetalRender> first = started(window(kW, kH, &a));
    Light<TestMetalRender> second = started(window(kW, kH, &b));
    EXPECT_EQ(first->mDevice.get(), second->mDevice.get());
    EXPECT_EQ(first->mLibrary.get(), second->mLibrary.get());
    EXPECT_EQ(b.deviceCalls.load(), 0);
    outlet.set(405, 0);
    TestMetalView c(kW, kH);
    Light<TestMetalRender> own = started(window(kW, kH, &c));
    EXPECT_NE(own->mLibrary.get(), first->mLibrary.get());
    EXPECT_EQ(c.deviceCalls.load(), 1);
}

TEST_F(MetalRenderTest, LineSizeAlignmentAndVertexBuffers) {
    outlet.ints[15] = 1280;
    outlet.ints[16] = 720;
    outlet.ints[70] = 1408;
    outlet.ints[71] = 704;
    outlet.ints[72] = 704;
    RefPtr<AVWindow> win = window(kW, kH, &view);
    Light<TestMetalRender> render = started(win);
    // Chroma rows of 704 are 11 * 64 already, so luma keeps twice that, 1408.
    EXPECT_EQ(render->getIntValue(29, -1), 1408);
    // The picture is 1280 wide in a 1408 texture. Ending at 1279 / 1408 rather than 1280 / 1408
    // keeps linear filtering at the right edge from mixing in the padding. The second set of
    // vertices spans the full texture instead.
    EXPECT_NEAR(render->rightU(render->mVertices), 1279.0 / 1408.0, 1e-6);
    EXPECT_FLOAT_EQ(render->rightU(render->mVertices1), 1.0f);
    // Six vertices of five 4-byte floats, a list of two triangles.
    EXPECT_EQ(render->mVertices->length(), 120u);
    render->close();

    outlet.ints[71] = outlet.ints[72] = 360;
    outlet.ints[70] = 720;
    outlet.ints[15] = 720;
    outlet.config->setIntValue(42099, 1);
    Light<TestMetalRender> aligned = started(win);
    // Chroma rows of 360 are rounded up to 384, and luma takes twice that, 768, although 720 would
    // have held its rows.
    EXPECT_EQ(aligned->getIntValue(29, -1), 768);
    // With configuration value 42099 at 1 the quad is a strip: four vertices of 20 bytes.
    EXPECT_EQ(aligned->mVertices->length(), 80u);
    EXPECT_EQ(aligned->getIntValue(42099, -1), 1);
}

TEST_F(MetalRenderTest, SuperResolutionDecision) {
    struct Case {
        int w, h;
        int duration;
        std::map<int, int> keys;
        int force42009;
        bool kept;
    };
    // Most rows have a partner that differs in a single input, which isolates one condition: the
    // duration in rows 2 and 3, key 820 in 4 and 5, value 42009 in 4 and 6, one pixel of width in
    // 8 and 9. Rows 9 and 10 differ only in key 920: at 2000 it admits the height of 960, at 900
    // it does not. The last row is the first with key 818 added.
    const Case cases[] = {
        {540, 960, 0, {}, 0, true},
        {720, 1280, 0, {{821, 1}}, 0, false},
        {720, 1280, 5000, {{821, 1}}, 0, true},
        {1080, 1920, 5000, {}, 0, false},
        {1080, 1920, 5000, {{820, 1}}, 0, true},
        {1080, 1920, 5000, {}, 1, true},
        {1080, 1920, 0, {}, 1, false},
        {541, 960, 5000, {{918, 1}, {919, 100}, {920, 2000}, {921, 100}, {922, 2000}}, 0, false},
        {540, 960, 5000, {{918, 1}, {919, 100}, {920, 2000}, {921, 100}, {922, 2000}}, 0, true},
        {540, 960, 5000, {{918, 1}, {919, 100}, {920, 900}, {921, 100}, {922, 2000}}, 0, false},
        {540, 960, 0, {{818, 30}}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " duration " << c.duration);
        // A new outlet for each row, so keys set for one case cannot influence the next.
        MetalFakeOutlet o;
        o.incRef(true);
        o.ints = {{15, c.w}, {16, c.h}, {70, c.w}, {817, 1}};
        for (const auto& k : c.keys) o.ints[k.first] = k.second;
        o.metrics->value10000 = c.duration;
        o.config->setIntValue(42009, c.force42009);
        TestMetalView v(kW, kH);
        Light<TestMetalRender> render = Light<TestMetalRender>::makeNew(&o);
        render->setVideoWindow(window(kW, kH, &v));
        // The result is not checked because the decision is what matters; it is read back through
        // key 819.
        render->open();
        EXPECT_EQ(render->getIntValue(819, -1), c.kept ? 1 : 0);
        render->close();
    }
}

TEST_F(MetalRenderTest, UpdateAnswers) {
    RefPtr<AVWindow> win = window(kW, kH, &view);
    Light<TestMetalRender> render = started(win);
    // The same window without the flag answers -1 and with it 2. A different window answers 2 even
    // without the flag, although both wrap the same view.
    EXPECT_EQ(render->update(win, false), -1);
    EXPECT_EQ(render->update(win, true), 2);
    RefPtr<AVWindow> other = window(kW, kH, &view);
    EXPECT_EQ(render->update(other, false), 2);
    EXPECT_EQ(render->setIntValue(509, 1), 0);
    EXPECT_EQ(render->setIntValue(510, 1), -1);
}

TEST_F(MetalRenderTest, DrawableSizeFollowsTheCropOnTheMainQueue) {
    const RawFrame raw = loadRaw("metal-quad-yuv420p.raw", AV_PIX_FMT_YUV420P, kW, kH);
    // Starts at 10x10, unlike the frame, so that a resize can be noticed.
    TestMetalView v(10, 10);
    RefPtr<AVWindow> win = window(kW, kH, &v);
    Light<TestMetalRender> render = started(win);
    TestFrame frame;
    describe(frame, raw, kCodeYuv420);
    render->render(nullptr); // applies the crop: the whole frame
    render->write(&frame);
    // The size is changed by work posted to the main queue. Without draining it, the check would
    // run too early and pass whether or not a resize had been asked for.
    drainMainQueue();
    EXPECT_EQ(v.drawableWidth(), 10); // neither key 968 nor 974 asks for it
    outlet.set(968, 1);
    render->write(&frame);
    drainMainQueue();
    EXPECT_EQ(v.drawableWidth(), kW);
    EXPECT_EQ(v.drawableHeight(), kH);
}

// ---- alpha and dual paths ----

PixelBufferPtr sideBySide(int w, int h, uint8_t grey) {
    cv::PixelBuffer* raw = nullptr;
    cv::PixelBufferCreate(w, h, cv::kPixelFormatBGRA, &raw);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = planeRow(raw, 0, static_cast<size_t>(y));
        for (int x = 0; x < w; ++x) {
            // The left half holds the colour and the right half the transparency as a grey level.
            // The buffer's own alpha is 255 throughout, so an alpha of 128 in the output can only
            // come from the right half.
            const bool left = x < w / 2;
            row[4 * x] = left ? 30 : grey;
            row[4 * x + 1] = left ? 60 : grey;
            row[4 * x + 2] = left ? 220 : grey;
            row[4 * x + 3] = 255;
        }
    }
    return PixelBufferPtr(raw);
}

// A second view in the window selects the path that splits a double-width frame: the colour half
// goes to the main view and the grey half to the second view's alpha channel. The same render then
// takes an NV12 frame, for which it has to switch its pipeline.
TEST_F(MetalRenderTest, AlphaPathSplitsColourAndAlpha) {
    TestMetalView second(kW, kH);
    outlet.set(34, kCodeBgra);
    RefPtr<AVWindow> win = window(kW, kH, &view, &second);
    Light<TestMetalRender> render = started(win);
    // Twice the drawable's width, so each half has the size of one view.
    PixelBufferPtr pb = sideBySide(2 * kW, kH, 128);
    TestFrame frame;
    frame.ints[34] = kCodeBgra;
    attachPixelBuffer(frame, pb.get());
    render->write(&frame);
    ASSERT_EQ(render->render(nullptr), 0);
    ASSERT_TRUE(render->mAlphaPipeline);
    EXPECT_EQ(render->mAlphaPipeline->label(), "rgb_render_alpha3D");
    EXPECT_EQ(view.presented(), 1);
    EXPECT_EQ(second.presented(), 1);
    double colour[4], alpha[4];
    view.pixel(kW / 2, kH / 2, colour);
    second.pixel(kW / 2, kH / 2, alpha);
    EXPECT_NEAR(colour[0], 220, 1);
    EXPECT_NEAR(colour[1], 60, 1);
    EXPECT_NEAR(colour[2], 30, 1);
    EXPECT_NEAR(alpha[3], 128, 1);

    // NV12 frames use the bi-planar function.
    const RawFrame raw = loadRaw("metal-quad-yuv420p.raw", AV_PIX_FMT_YUV420P, kW, kH);
    PixelBufferPtr nv12 = biPlanar(raw, cv::kPixelFormat420v);
    TestFrame f2;
    f2.ints[34] = kCodeNv12;
    attachPixelBuffer(f2, nv12.get());
    render->write(&f2);
    ASSERT_EQ(render->render(nullptr), 0);
    EXPECT_EQ(render->mAlphaPipeline->label(), "nv12_rgb_alpha3D");

    // Drawables of different sizes: consumed, nothing drawn.
    second.setDrawableSize(kW, kH + 8);
    render->write(&frame);
    EXPECT_EQ(render->render(nullptr), 0);
    // Still the two presents of the earlier frames.
    EXPECT_EQ(view.presented(), 2);
    EXPECT_EQ(render->render(nullptr), 0); // the ring is empty
    EXPECT_EQ(cv::PixelBufferGetRetainCount(pb.get()), 1);
}

// Without a third view the dual render refuses to draw and keeps its frames, unlike the zero-size
// window. With one, it presents the same picture to the first and third views.
TEST_F(MetalRenderTest, DualRenderNeedsItsThirdView) {
    const RawFrame raw = loadRaw("metal-quad-yuv420p.raw", AV_PIX_FMT_YUV420P, kW, kH);
    {
        LogCapture logs(LogCapture::kOutputOn);
        RefPtr<AVWindow> win = window(kW, kH, &view);
        Light<DualMetalRender> render = started<DualMetalRender>(win);
        for (int i = 0; i < 4; ++i) {
            TestFrame frame;
            describe(frame, raw, kCodeYuv420);
            render->write(&frame);
            EXPECT_EQ(render->render(nullptr), -1);
        }
        int drops = 0;
        for (const std::string& line : logs.take()) drops += line.find("write index:3, read index:0") != std::string::npos;
        // No frame was consumed, so the read index stays at 0 and the fourth write finds the ring
        // full.
        EXPECT_EQ(drops, 1);
        EXPECT_EQ(view.presented(), 0);
        render->close();
    }
    TestMetalView third(kW, kH);
    RefPtr<AVWindow> win = window(kW, kH, &view, nullptr, &third);
    Light<DualMetalRender> render = started<DualMetalRender>(win);
    TestFrame frame;
    describe(frame, raw, kCodeYuv420);
    render->write(&frame);
    ASSERT_EQ(render->render(nullptr), 0);
    EXPECT_EQ(view.presented(), 1);
    EXPECT_EQ(third.presented(), 1);
    double a[4], b[4];
    view.pixel(5, 5, a);
    third.pixel(5, 5, b);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a[i], b[i]);
    EXPECT_GT(a[0], 150); // the red-ish quadrant
}

// Frames written on the outlet's thread (with a format change midway) while
// the host's thread draws.
TEST_F(MetalRenderTest, ConcurrencyDrawsWhileFramesAreWritten) {
    const RawFrame raw = loadRaw("metal-quad-yuv420p.raw", AV_PIX_FMT_YUV420P, kW, kH);
    PixelBufferPtr pb = biPlanar(raw, cv::kPixelFormat420v);
    RefPtr<AVWindow> win = window(kW, kH, &view);
    Light<TestMetalRender> render = started(win);
    std::atomic<bool> done{false};
    std::atomic<int> draws{0};
    std::thread host([&] {
        while (!done.load()) {
            // The result is ignored because the ring is often empty when this thread gets ahead of
            // the writer.
            render->render(nullptr);
            draws.fetch_add(1);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 60; ++i) {
        // The frame object dies with its iteration, often before it is drawn, so write() has to
        // copy the planes or retain the pixel buffer.
        TestFrame frame;
        // Frames 0 to 19 are planar, 20 to 39 NV12 and 40 to 59 planar again, so the render is
        // rebuilt in both directions while the other thread draws.
        if ((i / 20) % 2 == 0) {
            describe(frame, raw, kCodeYuv420);
        } else {
            frame.ints[34] = kCodeNv12;
            attachPixelBuffer(frame, pb.get());
        }
        // Cycles through 0, 90, 180 and 270 so that the rotation also changes under the drawing
        // thread.
        outlet.set(185, (i % 4) * 90);
        render->write(&frame);
    }
    while (draws.load() < 5) std::this_thread::yield();
    // The drawing thread must have ended before this thread calls render() itself and then closes.
    done = true;
    host.join();
    // Three calls are enough, as the ring never holds more than three frames.
    for (int i = 0; i < 3; ++i) render->render(nullptr); // whatever still waits
    EXPECT_GT(view.presented(), 0);
    render->stop();
    render->close();
    // After closing, neither a drawn, a dropped nor a discarded frame may still hold the shared
    // buffer; only the test's reference is left.
    EXPECT_EQ(cv::PixelBufferGetRetainCount(pb.get()), 1);
}

} // namespace
