// Every picture of every pixel format reaches a pixel-buffer window as 8-bit
// bi-planar 4:2:0, labelled by its range ("420v" video, "420f" full), with
// its colour description, and matches FFmpeg's own decode of the file
// converted to NV12 at the same range, byte for byte: the engine copies
// 8-bit 4:2:0 planes and converts the other formats as FFmpeg's command line
// does (libswscale, bicubic).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "PlaybackHarness.h"
#include "platform/corevideo/PixelBuffer.h"
#include "tests/support/TestMedia.h"

namespace {

namespace cv = zvplatform::corevideo;
using zve2e::kPlayTimeout;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
// One packed NV12 picture: 320 * 240 = 76800 luma bytes and half as many of Cb/Cr, 115200 in all.
// FFmpeg's output is cut at this size and each delivered frame must have it, so every media file
// of the table must be 320x240.
constexpr size_t kFrameBytes = kWidth * kHeight * 3 / 2;

// What the window received of one frame.
struct Delivered {
    std::vector<unsigned char> nv12; // packed: luma rows, then Cb/Cr rows
    cv::PixelFormat format = 0;
    size_t width = 0;
    size_t height = 0;
    std::string matrix;
    std::string primaries;
    std::string transfer;
};

// Keeps a copy of each picture, so that the pixel buffer can go back at once and the test can
// compare after the play. The mutex lets callback() append on a thread of the engine while
// frames() reads.
class Window {
public:
    static void callback(void* userData, void*, void* pixelBuffer, int, unsigned int, unsigned int, int,
                         ondrix::zvvideoengine::ZVVideoFrameReleaseCallback) {
        auto* self = static_cast<Window*>(userData);
        auto* pb = static_cast<cv::PixelBuffer*>(pixelBuffer);
        Delivered d;
        // A null buffer still leaves a record with format 0, so the frame counts and then fails
        // the label check.
        if (pb != nullptr) {
            d.format = cv::PixelBufferGetPixelFormatType(pb);
            d.width = cv::PixelBufferGetWidth(pb);
            d.height = cv::PixelBufferGetHeight(pb);
            d.matrix = cv::PixelBufferGetAttachment(pb, cv::kImageBufferYCbCrMatrixKey);
            d.primaries = cv::PixelBufferGetAttachment(pb, cv::kImageBufferColorPrimariesKey);
            d.transfer = cv::PixelBufferGetAttachment(pb, cv::kImageBufferTransferFunctionKey);
            // Any other layout leaves nv12 empty, which cannot pass the comparison with
            // kFrameBytes.
            if (cv::PixelBufferGetPlaneCount(pb) == 2) {
                cv::PixelBufferLockBaseAddress(pb, cv::kPixelBufferLockReadOnly);
                for (size_t plane = 0; plane < 2; ++plane) {
                    const auto* base = static_cast<const unsigned char*>(cv::PixelBufferGetBaseAddressOfPlane(pb, plane));
                    // Rows may be padded, so the stride steps from row to row while only the
                    // visible bytes are copied. FFmpeg's raw frames have no padding to match.
                    const size_t stride = cv::PixelBufferGetBytesPerRowOfPlane(pb, plane);
                    // Chroma is halved with rounding up, so an odd height keeps its last row: 241
                    // luma rows have 121 chroma rows.
                    const size_t rows = plane == 0 ? d.height : (d.height + 1) / 2;
                    // A chroma row holds a Cb and a Cr byte for every two luma samples: width 320
                    // gives 320 bytes, width 321 gives 161 pairs, 322 bytes.
                    const size_t bytes = plane == 0 ? d.width : (d.width + 1) / 2 * 2;
                    for (size_t row = 0; row < rows; ++row) {
                        d.nv12.insert(d.nv12.end(), base + row * stride, base + row * stride + bytes);
                    }
                }
                cv::PixelBufferUnlockBaseAddress(pb, cv::kPixelBufferLockReadOnly);
            }
            // Gives back the reference that came with the call, after the last read of the planes.
            cv::PixelBufferRelease(pb);
        }
        std::lock_guard<std::mutex> lock(self->mMutex);
        self->mFrames.push_back(std::move(d));
    }
    std::vector<Delivered> frames() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFrames;
    }

private:
    mutable std::mutex mMutex;
    std::vector<Delivered> mFrames;
};

// Returns what the command writes to standard output, zero bytes included. It is empty when the
// pipe cannot be opened, and the exit status is not looked at, so callers judge by the output.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// FFmpeg's decode of the file's pictures as packed NV12 frames, each as
// decoded (no frame doubled or dropped), kept at full range when asked.
std::vector<std::vector<unsigned char>> ffmpegNv12(const std::string& file, bool fullRange) {
    // Raw video has no headers or separators; the frame borders follow from the fixed size alone.
    const std::string bytes = run("ffmpeg -nostdin -hide_banner -loglevel error -i '" + file +
                                  "' -map 0:v:0 -fps_mode passthrough " +
                                  (fullRange ? "-vf scale=out_range=full " : "") + "-pix_fmt nv12 -f rawvideo -");
    std::vector<std::vector<unsigned char>> frames;
    // An incomplete frame at the end is left out: 230500 bytes give two frames and 100 bytes are
    // ignored.
    for (size_t at = 0; at + kFrameBytes <= bytes.size(); at += kFrameBytes) {
        frames.emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + kFrameBytes));
    }
    return frames;
}

// Over all samples of both planes, for a frame that differs.
double psnr(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    // Zero marks frames that cannot be compared, and keeps an empty pair from passing as
    // identical.
    if (a.size() != b.size() || a.empty()) return 0;
    double squares = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        squares += d * d;
    }
    if (squares == 0) return INFINITY;
    // The squared peak over the mean squared error, in decibels. If every sample is off by one,
    // the mean is 1 and the result is about 48.1 dB.
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / squares);
}

// Takes the highest byte first, so 0x34323076 reads "420v" and a failed label check prints text,
// not a number.
std::string fourCc(cv::PixelFormat format) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<char>((format >> shift) & 0xff);
    return text;
}

struct Row {
    const char* name;
    const char* file;
    bool fullRange;   // "420f", compared with FFmpeg's full-range NV12
    const char* matrix;
    const char* primaries;
    const char* transfer;
};

// GoogleTest prints a parameter through this; without it a failure would show the struct's raw
// bytes.
std::ostream& operator<<(std::ostream& out, const Row& r) { return out << r.name; }

// Takes only the parameter interface, since TestWithParam would bring in a second ::testing::Test
// base beside the fixture's.
class PixelFormatsTest : public zve2e::PlayFixture, public ::testing::WithParamInterface<Row> {};

TEST_P(PixelFormatsTest, EveryFrameArrivesLabelledByItsRangeAndMatchesFfmpeg) {
    const Row& r = GetParam();
    const std::string file = zvtest::mediaPath(r.file);
    const auto reference = ffmpegNv12(file, r.fullRange);
    // Without this stop, a failed FFmpeg run and a play without pictures would agree on zero
    // frames.
    ASSERT_GE(reference.size(), 20u) << "FFmpeg's decode of " << file;

    Window window;
    makeEngine();
    // Has to follow makeEngine(), which creates the engine and attaches the fixture's own
    // FrameSink; the pictures of this test go to the local window instead.
    engine->setVideoWindow(nullptr, kWidth, kHeight, 5, &window, &Window::callback);
    engine->setIntOption(ondrix::zvvideoengine::ZVVideoEngineOptionPlayType,
                         ondrix::zvvideoengine::ZVVideoEnginePlayTypeOnDemand);
    // Unpaced: no frame waits for its time or is dropped as late.
    engine->setIntOption(ondrix::zvvideoengine::ZVVideoEngineOptionUnpaced, 1);
    playToEnd(file);
    zve2e::expectGoodOrder(listener, true);

    const auto delivered = window.frames();
    // Stops on a mismatch because the loop uses one index for both lists.
    ASSERT_EQ(delivered.size(), reference.size()) << "every frame FFmpeg decodes, and no other";
    const cv::PixelFormat label = r.fullRange ? cv::kPixelFormat420f : cv::kPixelFormat420v;
    for (size_t i = 0; i < delivered.size(); ++i) {
        const Delivered& d = delivered[i];
        SCOPED_TRACE("frame " + std::to_string(i));
        ASSERT_EQ(fourCc(d.format), fourCc(label));
        ASSERT_EQ(d.width, static_cast<size_t>(kWidth));
        ASSERT_EQ(d.height, static_cast<size_t>(kHeight));
        // The colour labels are only expected, so a wrong one is reported and the pixels are still
        // compared.
        EXPECT_EQ(d.matrix, r.matrix);
        EXPECT_EQ(d.primaries, r.primaries);
        EXPECT_EQ(d.transfer, r.transfer);
        ASSERT_EQ(d.nv12.size(), kFrameBytes);
        // Compares with == inside ASSERT_TRUE so that a failure does not print two lists of 115200
        // bytes. The PSNR tells a rounding difference from a wrong picture.
        ASSERT_TRUE(d.nv12 == reference[i]) << "differs from FFmpeg's NV12 frame (PSNR " << psnr(d.nv12, reference[i])
                                            << " dB)";
    }
}

// Untagged streams carry no colour description: their keys stay empty.
INSTANTIATE_TEST_SUITE_P(
    Formats, PixelFormatsTest,
    ::testing::Values(Row{"Hevc10", "pix-hevc10.mkv", false, "", "", ""},
                      Row{"Hevc10Hdr10", "pix-hevc10-hdr.mkv", false, cv::kImageBufferYCbCrMatrix_ITU_R_2020,
                          cv::kImageBufferColorPrimaries_ITU_R_2020,
                          cv::kImageBufferTransferFunction_SMPTE_ST_2084_PQ},
                      Row{"Hevc10FullRange", "pix-hevc10-full.mkv", true, "", "", ""},
                      Row{"H264TenBit", "pix-h264-10.mkv", false, "", "", ""},
                      Row{"Vp9Profile2", "pix-vp9-10.webm", false, "", "", ""},
                      Row{"H264Yuv422", "pix-h264-422.mkv", false, "", "", ""},
                      Row{"H264Yuv422TenBit", "pix-h264-422-10.mkv", false, "", "", ""},
                      Row{"H264Yuv444", "pix-h264-444.mkv", false, "", "", ""},
                      Row{"H264Yuv444TenBit", "pix-h264-444-10.mkv", false, "", "", ""},
                      Row{"H264JpegRange", "pix-h264-jpeg.mp4", true, "", "", ""},
                      Row{"H264LimitedRange", "pix-h264-limited.mp4", false, cv::kImageBufferYCbCrMatrix_ITU_R_709_2,
                          cv::kImageBufferColorPrimaries_ITU_R_709_2, cv::kImageBufferTransferFunction_ITU_R_709_2}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The error a picture the engine cannot convert ends a play with (see
// VideoOutletConversionTest) has its own words.
TEST(PixelFormatErrorWords, TheConversionErrorHasWordsOfItsOwn) {
    // The text must speak of the conversion and also differ from that of -499977, so one message
    // shared by both codes would fail.
    const std::string words = ondrix::zvvideoengine::playerErrorToString(-499959);
    EXPECT_NE(words.find("could not be converted"), std::string::npos) << words;
    EXPECT_NE(words, ondrix::zvvideoengine::playerErrorToString(-499977));
}

} // namespace
