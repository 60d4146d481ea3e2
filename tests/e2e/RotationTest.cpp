// Streams stored turned (a display matrix of 90, 180 or 270 degrees) reach a
// window (a render callback or a texture-out view) as FFmpeg's own decode
// shows them: upright, at the size the engine announces, with auto rotation
// on (the default); as stored, at the stored size, with it off. Each frame
// keeps the pixel format and colour description of the stored frames.

#include <gtest/gtest.h>

#include <cstdio>
#include <list>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include "PlaybackHarness.h"
#include "platform/corevideo/PixelBuffer.h"
#include "tests/support/TestMedia.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace {

namespace cv = zvplatform::corevideo;
using ondrix::zvvideoengine::IZVTextureOutView;
using ondrix::zvvideoengine::ZVVideoEngine;
using ondrix::zvvideoengine::ZVVideoEngineOptionAutoRotation;

struct Frame {
    std::string md5; // packed NV12 planes
    size_t width = 0, height = 0;
    unsigned int callbackWidth = 0, callbackHeight = 0;
    cv::PixelFormat format = 0;
    std::string matrix, primaries, transfer;
};

// A delivered frame: its packed NV12 digest, size, format and colour.
Frame describe(cv::PixelBuffer* pb, unsigned int callbackWidth, unsigned int callbackHeight) {
    Frame f;
    f.width = cv::PixelBufferGetWidth(pb);
    f.height = cv::PixelBufferGetHeight(pb);
    f.callbackWidth = callbackWidth;
    f.callbackHeight = callbackHeight;
    f.format = cv::PixelBufferGetPixelFormatType(pb);
    f.matrix = cv::PixelBufferGetAttachment(pb, cv::kImageBufferYCbCrMatrixKey);
    f.primaries = cv::PixelBufferGetAttachment(pb, cv::kImageBufferColorPrimariesKey);
    f.transfer = cv::PixelBufferGetAttachment(pb, cv::kImageBufferTransferFunctionKey);
    if (cv::PixelBufferGetPlaneCount(pb) != 2) return f;
    cv::PixelBufferLockBaseAddress(pb, cv::kPixelBufferLockReadOnly);
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    const auto* y = static_cast<const uint8_t*>(cv::PixelBufferGetBaseAddressOfPlane(pb, 0));
    for (size_t row = 0; row < f.height; ++row) {
        av_md5_update(md5, y + row * cv::PixelBufferGetBytesPerRowOfPlane(pb, 0), static_cast<int>(f.width));
    }
    const auto* uv = static_cast<const uint8_t*>(cv::PixelBufferGetBaseAddressOfPlane(pb, 1));
    for (size_t row = 0; row < (f.height + 1) / 2; ++row) {
        av_md5_update(md5, uv + row * cv::PixelBufferGetBytesPerRowOfPlane(pb, 1),
                      static_cast<int>((f.width + 1) / 2 * 2));
    }
    uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    cv::PixelBufferUnlockBaseAddress(pb, cv::kPixelBufferLockReadOnly);
    char text[33];
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    f.md5 = text;
    return f;
}

// A window of either kind (5: the render callback, 4: a texture-out view):
// every frame it gets.
class RotationSink : public IZVTextureOutView {
public:
    void attach(ZVVideoEngine& engine, int kind) {
        if (kind == 4) {
            engine.setVideoWindow(static_cast<IZVTextureOutView*>(this), 320, 240, 4, nullptr, nullptr);
        } else {
            engine.setVideoWindow(nullptr, 320, 240, 5, this, &RotationSink::callback);
        }
    }
    std::vector<Frame> frames() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFrames;
    }
    void startWithRender(void*) override {}
    void stop() override {}
    // Lent for the call: its own size stands for the callback's.
    void onFrame(cv::PixelBuffer* pb, void*, void*) override {
        add(describe(pb, static_cast<unsigned int>(cv::PixelBufferGetWidth(pb)),
                     static_cast<unsigned int>(cv::PixelBufferGetHeight(pb))));
    }

private:
    static void callback(void* userData, void*, void* pixelBuffer, int, unsigned int width, unsigned int height, int,
                         ondrix::zvvideoengine::ZVVideoFrameReleaseCallback) {
        auto* pb = static_cast<cv::PixelBuffer*>(pixelBuffer);
        static_cast<RotationSink*>(userData)->add(describe(pb, width, height));
        cv::PixelBufferRelease(pb);
    }
    void add(Frame f) {
        std::lock_guard<std::mutex> lock(mMutex);
        mFrames.push_back(std::move(f));
    }

    mutable std::mutex mMutex;
    std::vector<Frame> mFrames;
};

// FFmpeg's NV12 decode of the file: frame digests and the picture size,
// with its automatic rotation or without.
struct Reference {
    std::vector<std::string> md5s;
    int width = 0, height = 0;
};

Reference ffmpegDecode(const std::string& file, bool autoRotate) {
    const std::string command = std::string("ffmpeg -nostdin -hide_banner -loglevel error ") +
                                (autoRotate ? "" : "-noautorotate ") + "-i '" + file +
                                "' -map 0:v:0 -pix_fmt nv12 -f framemd5 -";
    Reference out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (std::sscanf(text.c_str(), "#dimensions 0: %dx%d", &out.width, &out.height) == 2) continue;
        if (text.empty() || text[0] == '#') continue;
        const size_t comma = text.rfind(',');
        if (comma == std::string::npos) continue;
        std::string md5 = text.substr(comma + 1);
        md5.erase(0, md5.find_first_not_of(' '));
        out.md5s.push_back(md5);
    }
    pclose(pipe);
    return out;
}

struct Row {
    const char* file;
    int autoRotation; // the option's value, -1: left unset (the default)
    int kind;         // the window: 5 render callback, 4 texture-out view
};

class RotationTest : public zve2e::PlayFixture {
protected:
    // Windows outlive the engine, which the fixture ends last.
    std::list<RotationSink> sinks;
};

TEST_F(RotationTest, WindowGetsFFmpegsPictureAtTheAnnouncedSize) {
    const Row rows[] = {
        {"rot-0.mp4", -1, 5}, {"rot-90.mp4", -1, 5}, {"rot-180.mp4", -1, 5}, {"rot-270.mp4", -1, 5},
        {"rot-270.mp4", 1, 5}, {"rot-90.mp4", 0, 5}, {"rot-180.mp4", 0, 5}, {"rot-90.mp4", -1, 4},
        {"rot-270.mp4", 0, 4},
    };
    // The stored frames' format and colour description, from the first row.
    Frame stored;
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.file << " auto rotation " << row.autoRotation << " window "
                                          << row.kind);
        listener.clear();
        makeEngine();
        RotationSink& sink = sinks.emplace_back();
        sink.attach(*engine, row.kind);
        if (row.autoRotation >= 0) engine->setIntOption(ZVVideoEngineOptionAutoRotation, row.autoRotation);
        const std::string file = zvtest::mediaPath(row.file);
        playToEnd(file);
        zve2e::expectGoodOrder(listener, true);
        const int announcedWidth = engine->getVideoWidth();
        const int announcedHeight = engine->getVideoHeight();
        engine->stop();
        engine->close();

        const Reference reference = ffmpegDecode(file, row.autoRotation != 0);
        ASSERT_FALSE(reference.md5s.empty());
        ASSERT_GT(reference.width, 0);
        const std::vector<Frame> frames = sink.frames();
        ASSERT_FALSE(frames.empty());

        // The size: FFmpeg's, announced and given with every frame.
        EXPECT_EQ(announcedWidth, reference.width);
        EXPECT_EQ(announcedHeight, reference.height);
        const std::string size = "size " + std::to_string(reference.width) + "x" + std::to_string(reference.height);
        size_t announcements = 0;
        for (const std::string& call : listener.calls()) {
            if (call.rfind("size ", 0) != 0) continue;
            ++announcements;
            EXPECT_EQ(call, size);
        }
        EXPECT_GE(announcements, 1u);

        std::vector<std::string> delivered;
        for (const Frame& f : frames) {
            delivered.push_back(f.md5);
            ASSERT_EQ(f.width, static_cast<size_t>(reference.width));
            ASSERT_EQ(f.height, static_cast<size_t>(reference.height));
            ASSERT_EQ(f.callbackWidth, f.width);
            ASSERT_EQ(f.callbackHeight, f.height);
        }
        // The pictures: FFmpeg's, in order, none twice, most of them and the last.
        EXPECT_TRUE(zve2e::inOrder(delivered, reference.md5s));
        EXPECT_EQ(delivered.back(), reference.md5s.back());
        EXPECT_GT(delivered.size(), reference.md5s.size() / 2) << delivered.size() << " of " << reference.md5s.size();

        // The format and colour description of the stored frames.
        if (stored.format == 0) {
            stored = frames.front();
            EXPECT_EQ(stored.matrix, cv::kImageBufferYCbCrMatrix_ITU_R_709_2);
            EXPECT_EQ(stored.primaries, cv::kImageBufferColorPrimaries_ITU_R_709_2);
            EXPECT_EQ(stored.transfer, cv::kImageBufferTransferFunction_ITU_R_709_2);
        }
        for (const Frame& f : frames) {
            ASSERT_EQ(f.format, stored.format);
            ASSERT_EQ(f.matrix, stored.matrix);
            ASSERT_EQ(f.primaries, stored.primaries);
            ASSERT_EQ(f.transfer, stored.transfer);
        }
        engine.reset();
    }
}

} // namespace
