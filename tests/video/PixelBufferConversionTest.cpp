/*
 * Checks, byte for byte, how the player turns planar YUV frames into bi-planar pixel buffers. Some
 * tests decode real clips, describe each picture to the converter through a TestFrame, and compare
 * the result with FFmpeg digests or a raw dump. Others build frames from byte patterns with chosen
 * strides, so they can predict which bytes are copied, dropped or zeroed. Pooled conversions go
 * through a pool variable of the test, which the converter creates, replaces or clears; a test
 * that still has a pool at its end releases it. Frames only borrow their planes, so the memory
 * behind them has to outlive the conversion.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/corevideo/PixelBufferTesting.h"
#include "player/video/PixelBufferUtils.h"
#include "tests/support/TestMedia.h"
#include "tests/video/ClipDecoder.h"
#include "tests/video/VideoTestUtil.h"

namespace {

using namespace com::xq::zvm::utils;
using zvtest::makePixelBuffer;
using zvtest::PixelBufferPtr;
using zvtest::planeRow;
using zvtest::TestFrame;
namespace cv = zvplatform::corevideo;

// The player's code for the FFmpeg formats these tests decode.
int playerFormat(int ffmpegFormat) {
    // Formats not listed become -1, a code for which both converters return null, so a picture of
    // another layout is refused rather than read wrongly.
    switch (ffmpegFormat) {
    case AV_PIX_FMT_YUV420P:
        return kZVPixelYuv420p;
    case AV_PIX_FMT_YUV444P:
        return kZVPixelYuv444p;
    case AV_PIX_FMT_YUVJ420P:
        return kZVPixelYuvj420p;
    default:
        return -1;
    }
}

// A frame over a decoded picture's planes (valid while the picture is).
void describe(const AVFrame& picture, TestFrame& frame) {
    // The numbers are the keys under which the converter finds its fields: 15 and 16 hold the
    // size, 34 the format, 70 to 72 the strides and 266 to 268 the plane addresses. SyntheticFrame
    // fills the same keys, so a change here has to be made there too. The colour keys 205 to 207
    // stay unset.
    frame.ints[15] = picture.width;
    frame.ints[16] = picture.height;
    frame.ints[34] = playerFormat(picture.format);
    frame.ints[70] = picture.linesize[0];
    frame.ints[71] = picture.linesize[1];
    frame.ints[72] = picture.linesize[2];
    // The addresses travel as long, which compiles only where long is wide enough to hold a
    // pointer.
    frame.ptrs[266] = reinterpret_cast<long>(picture.data[0]);
    frame.ptrs[267] = reinterpret_cast<long>(picture.data[1]);
    frame.ptrs[268] = reinterpret_cast<long>(picture.data[2]);
}

// The visible picture of a bi-planar buffer, packed: luma rows, then Cb/Cr rows.
std::vector<unsigned char> packedNv12(cv::PixelBuffer* pb) {
    const size_t width = cv::PixelBufferGetWidth(pb);
    const size_t height = cv::PixelBufferGetHeight(pb);
    // An odd width rounds up to a whole Cb/Cr pair: 99 pixels need 50 pairs, so 100 bytes, while
    // 320 pixels need exactly 320.
    const size_t chromaBytes = (width + 1) / 2 * 2;
    std::vector<unsigned char> out;
    // Copying row by row leaves out the padding at the end of each row, so the digest does not
    // depend on the buffer's bytes per row.
    for (size_t row = 0; row < height; ++row) {
        const unsigned char* p = planeRow(pb, 0, row);
        out.insert(out.end(), p, p + width);
    }
    // An odd height rounds up as well. A 99x57 picture has 29 chroma rows and packs into 99 * 57 +
    // 100 * 29 = 8543 bytes, which is the layout the reference digests were taken over.
    for (size_t row = 0; row < (height + 1) / 2; ++row) {
        const unsigned char* p = planeRow(pb, 1, row);
        out.insert(out.end(), p, p + chromaBytes);
    }
    return out;
}

std::string md5Hex(const std::vector<unsigned char>& bytes) {
    uint8_t digest[16];
    av_md5_sum(digest, bytes.data(), static_cast<int>(bytes.size()));
    char text[33];
    // Each call writes two digits and a terminator, and the next call overwrites that terminator.
    // The last one lands in text[32], which is why the array has 33 characters for 32 digits.
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return std::string(text, 32);
}

// The per-frame digests of an "ffmpeg -f framemd5" file.
std::vector<std::string> readFrameMd5(const std::string& path) {
    std::vector<std::string> hashes;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Lines starting with '#' are the header of the framemd5 format. A file that cannot be
        // opened gives no lines at all, so the result is empty and the caller has to check for
        // that.
        if (line.empty() || line[0] == '#') continue;
        // The digest is the last comma-separated field. Without a comma, rfind gives npos, npos +
        // 1 wraps to 0, and the whole line is taken.
        const size_t comma = line.rfind(',');
        std::string hash = line.substr(comma + 1);
        // The fields are padded with spaces after the comma, and md5Hex produces none, so they
        // have to go before the two can compare equal.
        hash.erase(0, hash.find_first_not_of(' '));
        hashes.push_back(hash);
    }
    return hashes;
}

// One clip with the digests of its pictures as NV12. The pooled flag picks which of the two
// converters runs, and the size is what each decoded picture must have.
struct Nv12Case {
    const char* clip;
    const char* digests;
    bool pooled;
    int width;
    int height;
};

class ConversionMatchesFfmpeg : public ::testing::TestWithParam<Nv12Case> {};

// Converts each decoded picture, hashes its visible bytes and compares the list with FFmpeg's, so
// a wrong byte, a missing picture and a changed order all show up.
TEST_P(ConversionMatchesFfmpeg, EveryFrameEqualsFfmpegsNv12) {
    const Nv12Case c = GetParam();
    ASSERT_TRUE(zvtest::mediaReady(c.clip)) << c.clip;
    const std::vector<std::string> expected = readFrameMd5(zvtest::mediaPath(c.digests));
    ASSERT_FALSE(expected.empty()) << c.digests;

    cv::PixelBufferPool* pool = nullptr;
    std::vector<std::string> actual;
    const int frames = zvtest::decodeVideoFrames(zvtest::mediaPath(c.clip), [&](const AVFrame& picture) {
        // A failing ASSERT inside the lambda leaves only the lambda, not the test. The picture
        // then adds no digest, and the comparisons after the decoding still run.
        ASSERT_EQ(picture.format, AV_PIX_FMT_YUV420P);
        ASSERT_EQ(picture.width, c.width);
        ASSERT_EQ(picture.height, c.height);
        TestFrame frame;
        describe(picture, frame);
        // The pointer owns the converted buffer and drops it when the callback ends, so the pool
        // can hand the same buffer out for the next picture. The digest is therefore taken before
        // that.
        PixelBufferPtr pb(c.pooled ? convertAVFrameToCVPixelBufferWithPool(&frame, pool)
                                   : convertAVFrameToCVPixelBufferWithoutPool(&frame));
        ASSERT_NE(pb, nullptr);
        // Video range, as the clip is.
        EXPECT_EQ(cv::PixelBufferGetPixelFormatType(pb.get()), cv::kPixelFormat420v);
        EXPECT_EQ(cv::PixelBufferGetWidth(pb.get()), static_cast<size_t>(picture.width));
        EXPECT_EQ(cv::PixelBufferGetHeight(pb.get()), static_cast<size_t>(picture.height));
        EXPECT_FALSE(cv::PixelBufferIsLocked(pb.get()));
        actual.push_back(md5Hex(packedNv12(pb.get())));
    });
    // Every buffer was dropped inside the callback by now. In the unpooled case the pool variable
    // is still null here.
    cv::PixelBufferPoolRelease(pool);
    EXPECT_EQ(frames, static_cast<int>(expected.size()));
    EXPECT_EQ(actual, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, ConversionMatchesFfmpeg,
    ::testing::Values(Nv12Case{"h264-aac-2s.mp4", "h264-aac-2s.nv12.framemd5", true, 320, 240},
                      Nv12Case{"yuv420p-99x57.mkv", "yuv420p-99x57.nv12.framemd5", true, 99, 57},
                      Nv12Case{"yuv420p-99x57.mkv", "yuv420p-99x57.nv12.framemd5", false, 99, 57}),
    [](const ::testing::TestParamInfo<Nv12Case>& info) {
        // Drops the last four characters, so clip names need a three-letter extension. GoogleTest
        // accepts only letters, digits and underscores in these names, hence the loop:
        // "h264-aac-2s.mp4" becomes "h264_aac_2s_pooled".
        std::string name = std::string(info.param.clip).substr(0, std::strlen(info.param.clip) - 4);
        for (char& ch : name) {
            if (ch == '-') ch = '_';
        }
        // The suffix keeps the two rows for the 99x57 clip apart, as parameterized test names must
        // be unique within a suite.
        return name + (info.param.pooled ? "_pooled" : "_unpooled");
    });

// Compares converted 4:4:4 pictures with a raw dump of the same clip. Chroma has to be picked from
// every second sample and row without averaging, so exact source bytes can be expected.
TEST(PixelBufferConversion, Yuv444pIsDecimatedWithoutFiltering) {
    ASSERT_TRUE(zvtest::mediaReady("yuv444p-65x37.mkv"));
    std::ifstream raw(zvtest::mediaPath("yuv444p-65x37.yuv"), std::ios::binary);
    ASSERT_TRUE(raw.good());
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<char> planes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());

    cv::PixelBufferPool* pool = nullptr;
    size_t index = 0;
    const int frames = zvtest::decodeVideoFrames(zvtest::mediaPath("yuv444p-65x37.mkv"), [&](const AVFrame& picture) {
        ASSERT_EQ(picture.format, AV_PIX_FMT_YUV444P);
        ASSERT_EQ(picture.width, 65);
        ASSERT_EQ(picture.height, 37);
        const size_t w = static_cast<size_t>(picture.width);
        const size_t h = static_cast<size_t>(picture.height);
        const size_t planeSize = w * h;
        // The dump holds whole pictures back to back, each as Y, Cb and Cr planes of 65 * 37 =
        // 2405 bytes, so 7215 bytes a picture. This check comes before the pointers are formed, so
        // a clip with more pictures than the dump cannot read past its end.
        ASSERT_LE((index + 1) * 3 * planeSize, planes.size());
        const auto* y = reinterpret_cast<const unsigned char*>(planes.data()) + index * 3 * planeSize;
        const unsigned char* cb = y + planeSize;
        const unsigned char* cr = cb + planeSize;
        // Advanced before the conversion, so a failed check further down does not pair the next
        // picture with the wrong part of the dump.
        ++index;

        TestFrame frame;
        describe(picture, frame);
        PixelBufferPtr pb(convertAVFrameToCVPixelBufferWithPool(&frame, pool));
        ASSERT_NE(pb, nullptr);
        for (size_t row = 0; row < h; ++row) {
            ASSERT_EQ(std::memcmp(planeRow(pb.get(), 0, row), y + row * w, w), 0) << "luma row " << row;
        }
        // Chroma row r of the buffer takes source row 2r, pair k takes sample 2k.
        for (size_t row = 0; row < (h + 1) / 2; ++row) {
            const unsigned char* out = planeRow(pb.get(), 1, row);
            // Both counts round up: 65x37 gives 33 pairs in each of 19 rows. The last pair takes
            // sample 64 and the last row takes source row 36, the final column and row of the
            // picture.
            for (size_t k = 0; k < (w + 1) / 2; ++k) {
                ASSERT_EQ(out[2 * k], cb[2 * row * w + 2 * k]) << "Cb row " << row << " pair " << k;
                ASSERT_EQ(out[2 * k + 1], cr[2 * row * w + 2 * k]) << "Cr row " << row << " pair " << k;
            }
        }
    });
    cv::PixelBufferPoolRelease(pool);
    EXPECT_GT(frames, 0);
    // The whole dump must have been used; otherwise a decoder that stopped early would pass with
    // fewer pictures compared.
    EXPECT_EQ(index * 3 * 65 * 37, planes.size());
}

// A synthetic planar frame whose planes the test owns.
struct SyntheticFrame {
    // Each plane is its stride times its rows, padding included, since the converter may copy past
    // the visible width. Height sets the luma rows, while chromaRows is given separately because
    // 4:2:0 and 4:4:4 differ there.
    SyntheticFrame(int format, int width, int height, int lumaStride, int chromaStride, int chromaRows)
        : y(static_cast<size_t>(lumaStride) * height), cb(static_cast<size_t>(chromaStride) * chromaRows),
          cr(cb.size()) {
        for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<unsigned char>(i * 7 + 1);
        // At the same index the Cr and Cb patterns differ by 2 * i + 1, which is odd and so never
        // 0 modulo 256. Swapped chroma planes therefore show at every sample.
        for (size_t i = 0; i < cb.size(); ++i) cb[i] = static_cast<unsigned char>(i * 3 + 2);
        for (size_t i = 0; i < cr.size(); ++i) cr[i] = static_cast<unsigned char>(i * 5 + 3);
        // One chroma stride serves both chroma planes; key 72, which describe also fills, is left
        // out here.
        frame.ints = {{15, width}, {16, height}, {34, format}, {70, lumaStride}, {71, chromaStride}};
        frame.ptrs = {{266, reinterpret_cast<long>(y.data())},
                      {267, reinterpret_cast<long>(cb.data())},
                      {268, reinterpret_cast<long>(cr.data())}};
    }
    // The frame holds the addresses of these vectors, so a copy of the struct would still point at
    // the original's planes. The order matters too: cr takes its size from cb, which has to be
    // initialised first.
    std::vector<unsigned char> y, cb, cr;
    TestFrame frame;
};

// The expected number of pairs is the smaller of half the destination row and the source stride:
// min(64 / 2, 128) is 32, and min(64 / 2, 20) is 20.
struct ChromaRowCase {
    const char* name;
    int width;
    int chromaStride;
    size_t pairsCopied;
};

TEST(PixelBufferConversion, CopiesOnlyTheCbCrPairsThatFitTheRow) {
    // A 64-pixel-wide "420f" buffer has 64 bytes per chroma row: 32 pairs.
    const ChromaRowCase cases[] = {
        {"source row longer than half the destination row", 64, 128, 32},
        {"source row exactly half the destination row", 64, 32, 32},
        {"source row shorter than half the destination row", 64, 20, 20},
    };
    for (const ChromaRowCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int height = 6;
        SyntheticFrame source(kZVPixelYuv420p, c.width, height, 64, c.chromaStride, height / 2);
        PixelBufferPtr pb(convertAVFrameToCVPixelBufferWithoutPool(&source.frame));
        ASSERT_NE(pb, nullptr);
        const size_t rowBytes = cv::PixelBufferGetBytesPerRowOfPlane(pb.get(), 1);
        // The pair counts in the table assume this row length, so a different alignment should
        // fail here and not as a puzzling byte mismatch below.
        ASSERT_EQ(rowBytes, 64u);
        for (size_t row = 0; row < static_cast<size_t>(height / 2); ++row) {
            const unsigned char* out = planeRow(pb.get(), 1, row);
            const size_t base = row * static_cast<size_t>(c.chromaStride);
            for (size_t j = 0; j < c.pairsCopied; ++j) {
                ASSERT_EQ(out[2 * j], source.cb[base + j]) << "row " << row << " pair " << j;
                ASSERT_EQ(out[2 * j + 1], source.cr[base + j]) << "row " << row << " pair " << j;
            }
            // What the source cannot fill must be zero. With a stride of 20 this covers bytes 40
            // to 63; in the other two cases the row is full and the loop does not run.
            for (size_t b = 2 * c.pairsCopied; b < rowBytes; ++b) ASSERT_EQ(out[b], 0) << "row " << row;
        }
    }
}

// The strides are set independently of the width, so the source rows can be shorter than, equal to
// or longer than the rows of the buffer.
struct ReusedBufferCase {
    const char* name;
    int format;
    int width;
    int height;
    int lumaStride;
    int chromaStride;
};

// A buffer taken again from a pool still holds the last picture: every row
// comes out as exactly the bytes taken from the planes followed by zeros.
// Large pictures take the streamed path, rows of the same length one copy.
TEST(PixelBufferConversion, AReusedBufferGetsEachRowsCopyThenZeros) {
    const ReusedBufferCase cases[] = {
        {"4:2:0, rows shorter than the buffer's", kZVPixelYuv420p, 96, 6, 80, 37},
        {"4:2:0, rows as long as the buffer's", kZVPixelYuv420p, 96, 6, 96, 48},
        {"4:2:0, rows longer than the buffer's", kZVPixelYuvj420p, 96, 6, 200, 100},
        {"4:4:4, an odd sample count", kZVPixelYuv444p, 96, 6, 90, 45},
        {"4:4:4, rows longer than the buffer's", kZVPixelYuv444p, 96, 6, 200, 200},
        {"large 4:2:0, rows as long as the buffer's", kZVPixelYuv420p, 1280, 720, 1280, 640},
        {"large 4:2:0, rows shorter than the buffer's", kZVPixelYuv420p, 1280, 720, 1250, 611},
        {"large 4:2:0, rows longer than the buffer's", kZVPixelYuv420p, 1280, 720, 1344, 672},
        // Luma not a whole number of 64-byte blocks per quarter, an odd
        // number of chroma rows.
        {"large 4:2:0, odd chroma rows, rows as long as the buffer's", kZVPixelYuv420p, 1216, 714, 1216, 608},
        {"large 4:2:0, odd chroma rows, rows shorter than the buffer's", kZVPixelYuvj420p, 1216, 714, 1200, 600},
    };
    for (const ReusedBufferCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int width = c.width;
        const int height = c.height;
        const bool is420 = c.format != kZVPixelYuv444p;
        // Only 4:4:4 has as many chroma rows as luma rows. The heights are all even, so height / 2
        // is exact, as in 714 / 2 = 357.
        SyntheticFrame source(c.format, width, height, c.lumaStride, c.chromaStride, is420 ? height / 2 : height);
        PixelBufferPtr pb = makePixelBuffer(width, height);
        const size_t lumaRow = cv::PixelBufferGetBytesPerRowOfPlane(pb.get(), 0);
        const size_t chromaRow = cv::PixelBufferGetBytesPerRowOfPlane(pb.get(), 1);
        // Whole rows are filled, padding included, so any byte the conversion neither copies nor
        // clears stays 0x55 and fails the comparison.
        for (size_t row = 0; row < static_cast<size_t>(height); ++row) {
            std::memset(planeRow(pb.get(), 0, row), 0x55, lumaRow);
        }
        for (size_t row = 0; row < static_cast<size_t>(height / 2); ++row) {
            std::memset(planeRow(pb.get(), 1, row), 0x55, chromaRow);
        }
        // Called directly rather than through the converters, because the test has to supply a
        // buffer that is already dirty.
        buildPixelBuffer(&source.frame, c.format, pb.get());

        // The copy is bounded by the two row lengths, not by the picture width. A stride of 80
        // under a width of 96 gives 80 copied bytes, then zeros to the end of the row.
        const size_t lumaCopy = std::min(lumaRow, static_cast<size_t>(c.lumaStride));
        for (size_t row = 0; row < static_cast<size_t>(height); ++row) {
            std::vector<unsigned char> expected(lumaRow, 0);
            std::memcpy(expected.data(), source.y.data() + row * c.lumaStride, lumaCopy);
            const unsigned char* out = planeRow(pb.get(), 0, row);
            ASSERT_EQ(std::vector<unsigned char>(out, out + lumaRow), expected) << "luma row " << row;
        }
        for (size_t row = 0; row < static_cast<size_t>(height / 2); ++row) {
            std::vector<unsigned char> expected(chromaRow, 0);
            if (is420) {
                // For 4:2:0 each chroma sample gives one pair, so a stride of 37 fills 74 bytes
                // and the rest of the row is zero.
                const size_t pairs = std::min(chromaRow / 2, static_cast<size_t>(c.chromaStride));
                for (size_t j = 0; j < pairs; ++j) {
                    expected[2 * j] = source.cb[row * c.chromaStride + j];
                    expected[2 * j + 1] = source.cr[row * c.chromaStride + j];
                }
            } else {
                // For 4:4:4 the count is in source samples, and only the even ones are used, from
                // every second row. A stride of 45 steps j from 0 to 44, and the last pair fills
                // bytes 44 and 45, one more than the count.
                const size_t count = std::min(chromaRow, static_cast<size_t>(c.chromaStride));
                for (size_t j = 0; j < count; j += 2) {
                    expected[j] = source.cb[2 * row * c.chromaStride + j];
                    // Guards the case where j is the last byte of the row and there is no room
                    // left for its Cr partner.
                    if (j + 1 < chromaRow) expected[j + 1] = source.cr[2 * row * c.chromaStride + j];
                }
            }
            const unsigned char* out = planeRow(pb.get(), 1, row);
            ASSERT_EQ(std::vector<unsigned char>(out, out + chromaRow), expected) << "chroma row " << row;
        }
    }
}

// Both frames get identical plane contents, since the patterns depend only on the sizes. The range
// may change the label but not a single sample.
TEST(PixelBufferConversion, FullAndVideoRange420CopyTheSameBytes) {
    SyntheticFrame video(kZVPixelYuv420p, 33, 9, 48, 32, 5);
    SyntheticFrame full(kZVPixelYuvj420p, 33, 9, 48, 32, 5);
    PixelBufferPtr a(convertAVFrameToCVPixelBufferWithoutPool(&video.frame));
    PixelBufferPtr b(convertAVFrameToCVPixelBufferWithoutPool(&full.frame));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(packedNv12(a.get()), packedNv12(b.get()));
    // Labelled by their range.
    EXPECT_EQ(cv::PixelBufferGetPixelFormatType(a.get()), cv::kPixelFormat420v);
    EXPECT_EQ(cv::PixelBufferGetPixelFormatType(b.get()), cv::kPixelFormat420f);
    // Luma rows are the source rows; the odd height gets ceil(9 / 2) chroma rows.
    EXPECT_EQ(std::memcmp(planeRow(a.get(), 0, 8), video.y.data() + 8 * 48, 33), 0);
    // Row 4 is the fifth chroma row, which exists only because the height of 9 is rounded up; its
    // first byte is Cb.
    EXPECT_EQ(planeRow(a.get(), 1, 4)[0], video.cb[4 * 32]);
}

TEST(PixelBufferConversion, NoChromaGivesAZeroedChromaPlane) {
    SyntheticFrame source(kZVPixelYuv420p, 16, 4, 16, 8, 2);
    // Only the stride is set to zero while the plane addresses stay valid, so the stride alone
    // must be enough to mean that there is no chroma.
    source.frame.ints[71] = 0;
    PixelBufferPtr pb = makePixelBuffer(16, 4);
    // One memset covers both chroma rows, which relies on them lying next to each other. The dirty
    // bytes prove that the conversion itself writes the zeros.
    std::memset(planeRow(pb.get(), 1, 0), 0x55, 2 * cv::PixelBufferGetBytesPerRowOfPlane(pb.get(), 1));
    buildPixelBuffer(&source.frame, kZVPixelYuv420p, pb.get());
    for (size_t row = 0; row < 2; ++row) {
        const unsigned char* out = planeRow(pb.get(), 1, row);
        for (size_t b = 0; b < cv::PixelBufferGetBytesPerRowOfPlane(pb.get(), 1); ++b) ASSERT_EQ(out[b], 0);
    }
    // Missing chroma must not stop the luma copy, so the last luma row is checked as well.
    EXPECT_EQ(std::memcmp(planeRow(pb.get(), 0, 3), source.y.data() + 3 * 16, 16), 0);
}

TEST(PixelBufferConversion, AFrameTallerThanTheBufferFillsOnlyTheBuffersRows) {
    SyntheticFrame source(kZVPixelYuv444p, 32, 40, 32, 32, 40);
    PixelBufferPtr pb = makePixelBuffer(32, 8);
    // The buffer's 8 rows set the limit, not the frame's 40. Rows are taken from the top without
    // scaling, so chroma row 3 comes from source row 6.
    buildPixelBuffer(&source.frame, kZVPixelYuv444p, pb.get());
    EXPECT_EQ(std::memcmp(planeRow(pb.get(), 0, 7), source.y.data() + 7 * 32, 32), 0);
    EXPECT_EQ(planeRow(pb.get(), 1, 3)[0], source.cb[6 * 32]);
    EXPECT_FALSE(cv::PixelBufferIsLocked(pb.get()));
}

TEST(PixelBufferConversion, PoolIsRecreatedWhenTheSizeChanges) {
    SyntheticFrame hd(kZVPixelYuv420p, 1280, 720, 1280, 640, 360);
    SyntheticFrame fullHd(kZVPixelYuv420p, 1920, 1080, 1920, 960, 540);
    cv::PixelBufferPool* pool = nullptr;

    PixelBufferPtr first(convertAVFrameToCVPixelBufferWithPool(&hd.frame, pool));
    ASSERT_NE(first, nullptr);
    // Both addresses are kept only for comparison; the buffer behind firstAddress is released on
    // the next lines and must not be read through it.
    cv::PixelBufferPool* const hdPool = pool;
    cv::PixelBuffer* const firstAddress = first.get();
    first.reset();
    // Same size: the same pool, which hands back the released buffer.
    PixelBufferPtr second(convertAVFrameToCVPixelBufferWithPool(&hd.frame, pool));
    EXPECT_EQ(pool, hdPool);
    EXPECT_EQ(second.get(), firstAddress);

    // The new size makes the converter replace the pool in the caller's variable, so hdPool must
    // not be used after this call.
    PixelBufferPtr large(convertAVFrameToCVPixelBufferWithPool(&fullHd.frame, pool));
    ASSERT_NE(large, nullptr);
    const cv::PixelBufferAttributes attributes = cv::PixelBufferPoolGetPixelBufferAttributes(pool);
    EXPECT_EQ(attributes.width, 1920);
    EXPECT_EQ(attributes.height, 1080);
    EXPECT_EQ(attributes.pixelFormat, cv::kPixelFormat420v);
    EXPECT_EQ(cv::PixelBufferGetWidth(large.get()), 1920u);
    EXPECT_EQ(cv::PixelBufferGetHeight(large.get()), 1080u);
    EXPECT_EQ(std::memcmp(planeRow(large.get(), 0, 1079), fullHd.y.data() + 1079 * 1920, 1920), 0);
    // The 720p buffer outlives its released pool, contents intact.
    EXPECT_EQ(std::memcmp(planeRow(second.get(), 0, 719), hd.y.data() + 719 * 1280, 1280), 0);
    // The large buffer is still held when the pool is released and goes only at the end of the
    // test, so buffers do not depend on the pool staying alive.
    second.reset();
    cv::PixelBufferPoolRelease(pool);
}

// What a host reads of a converted frame's colours: the frame's colour
// numbers as attachments, the same values a hardware decoder's pictures
// carry; unknown numbers leave their key out, and a pooled buffer handed
// out again carries the new frame's values, not the last ones.
struct ColourCase {
    const char* name;
    int space, primaries, transfer;
    const char* matrixText;
    const char* primariesText;
    const char* transferText;
};

TEST(PixelBufferConversion, ConvertedFramesCarryTheirColourDescription) {
    // The bt601 row expects the 709 transfer function because SMPTE 170M defines the same curve.
    // The unspecified row comes last, so its pooled conversion follows one that carried the HDR
    // values.
    const ColourCase cases[] = {
        {"bt709", AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709, cv::kImageBufferYCbCrMatrix_ITU_R_709_2,
         cv::kImageBufferColorPrimaries_ITU_R_709_2, cv::kImageBufferTransferFunction_ITU_R_709_2},
        {"bt601", AVCOL_SPC_SMPTE170M, AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M,
         cv::kImageBufferYCbCrMatrix_ITU_R_601_4, cv::kImageBufferColorPrimaries_SMPTE_C,
         cv::kImageBufferTransferFunction_ITU_R_709_2},
        {"hdr10", AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, cv::kImageBufferYCbCrMatrix_ITU_R_2020,
         cv::kImageBufferColorPrimaries_ITU_R_2020, cv::kImageBufferTransferFunction_SMPTE_ST_2084_PQ},
        {"unspecified", AVCOL_SPC_UNSPECIFIED, AVCOL_PRI_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED, "", "", ""},
    };
    // Shared by all cases, and each case drops its pooled buffer at the end of its turn, so the
    // next one can receive the same buffer with old attachments on it.
    cv::PixelBufferPool* pool = nullptr;
    for (const ColourCase& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticFrame source(kZVPixelYuv420p, 16, 16, 16, 8, 8);
        // Keys 205, 206 and 207 take FFmpeg's numbers for matrix, primaries and transfer, in that
        // order.
        source.frame.ints[205] = c.space;
        source.frame.ints[206] = c.primaries;
        source.frame.ints[207] = c.transfer;
        PixelBufferPtr pooled(convertAVFrameToCVPixelBufferWithPool(&source.frame, pool));
        PixelBufferPtr own(convertAVFrameToCVPixelBufferWithoutPool(&source.frame));
        ASSERT_NE(pooled, nullptr);
        ASSERT_NE(own, nullptr);
        for (cv::PixelBuffer* pb : {pooled.get(), own.get()}) {
            EXPECT_EQ(cv::PixelBufferGetAttachment(pb, cv::kImageBufferYCbCrMatrixKey), c.matrixText);
            EXPECT_EQ(cv::PixelBufferGetAttachment(pb, cv::kImageBufferColorPrimariesKey), c.primariesText);
            EXPECT_EQ(cv::PixelBufferGetAttachment(pb, cv::kImageBufferTransferFunctionKey), c.transferText);
        }
    }
    cv::PixelBufferPoolRelease(pool);
}

TEST(PixelBufferConversion, FormatsOtherThanPlanar8BitGiveNull) {
    const int formats[] = {19, 8, 1, 17, 24, -1};
    for (const int format : formats) {
        SCOPED_TRACE(format);
        // Size, strides and planes are usable in every case, so only the format code can be the
        // reason for the null result.
        SyntheticFrame source(format, 16, 16, 16, 8, 8);
        cv::PixelBufferPool* pool = nullptr;
        EXPECT_EQ(convertAVFrameToCVPixelBufferWithPool(&source.frame, pool), nullptr);
        // An unsupported format is refused without creating a pool, which is why the test has
        // nothing to release.
        EXPECT_EQ(pool, nullptr);
        EXPECT_EQ(convertAVFrameToCVPixelBufferWithoutPool(&source.frame), nullptr);
    }
    cv::PixelBufferPool* pool = nullptr;
    EXPECT_EQ(convertAVFrameToCVPixelBufferWithPool(nullptr, pool), nullptr);
    EXPECT_EQ(convertAVFrameToCVPixelBufferWithoutPool(nullptr), nullptr);
}

TEST(PixelBufferConversion, FailuresGiveNullAndLeakNothing) {
    SyntheticFrame source(kZVPixelYuv420p, 16, 16, 16, 8, 8);
    cv::PixelBufferPool* pool = nullptr;

    // Makes the next allocation fail. With no pool yet, that is the pool's own, so the caller's
    // variable has to remain null.
    cv::detail::failNextAllocations(1); // the pool
    EXPECT_EQ(convertAVFrameToCVPixelBufferWithPool(&source.frame, pool), nullptr);
    EXPECT_EQ(pool, nullptr);

    // Holding this buffer leaves the pool without an idle one, so the next conversion has to
    // allocate and runs into the forced failure.
    PixelBufferPtr kept(convertAVFrameToCVPixelBufferWithPool(&source.frame, pool));
    ASSERT_NE(kept, nullptr);
    cv::detail::failNextAllocations(1); // the pool's next buffer
    EXPECT_EQ(convertAVFrameToCVPixelBufferWithPool(&source.frame, pool), nullptr);
    // A failed buffer does not cost the caller the pool, which stays usable for later frames.
    EXPECT_NE(pool, nullptr);

    cv::detail::failNextAllocations(1);
    EXPECT_EQ(convertAVFrameToCVPixelBufferWithoutPool(&source.frame), nullptr);
    // Clears any failure still pending, so the null below can come only from the zero size.
    cv::detail::failNextAllocations(0);

    SyntheticFrame empty(kZVPixelYuv420p, 0, 0, 16, 8, 8);
    EXPECT_EQ(convertAVFrameToCVPixelBufferWithPool(&empty.frame, pool), nullptr);
    EXPECT_EQ(pool, nullptr); // a zero size cannot make a pool
    // The pool is already gone at this point, and the buffer taken from it is released after it.
    kept.reset();
}

}  // namespace
