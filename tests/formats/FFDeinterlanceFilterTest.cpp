/*
 * Feeds an interlaced clip through FFDeinterlanceFilter and compares the pictures with stored
 * hashes, then checks which settings open() accepts, which buffers write and recycle take, and how
 * read behaves when the buffer pool is used up. Settings go in by numeric key before open, and
 * frames are written after start. A decoded AVFrame is wrapped in a new buffer, written, and given
 * back by the test at once. Pictures come out of read and return to the filter's pool through
 * giveBack. The clip's own frames belong to the test, which frees them at the end.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/pixfmt.h>
}

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVParameter.h"
#include "core/zvm/Light.h"
#include "player/formats/FFDeinterlanceFilter.h"
#include "player/formats/FFFrameBuffer.h"
#include "tests/support/TestMedia.h"
#include "tests/video/ClipDecoder.h"

namespace {

using com::xq::zvm::AVBuffer;
using com::xq::zvm::AVIntPair;
using com::xq::zvm::Light;
using com::xq::zvm::kBufferVideo;
using com::xq::zvm::ffmpeg::FFDeinterlanceFilter;
using com::xq::zvm::ffmpeg::FFVideoBuffer;
using com::xq::zvm::utils::AVState;

constexpr int kZVYuv420p = 0; // the player's code of planar 4:2:0

// Takes the last comma-separated field of each line that is neither blank nor a '#' header, so "0,
// 1, 1, 1, 28800, ab12" yields "ab12".
std::vector<std::string> frameMd5s(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // Without a comma rfind answers npos, and npos + 1 wraps to 0, so the whole line is kept.
        std::string md5 = line.substr(line.rfind(',') + 1);
        md5.erase(0, md5.find_first_not_of(' '));
        out.push_back(md5);
    }
    return out;
}

// Packs the picture with alignment 1 before hashing, so that line padding, whose size and content
// may vary, stays out of the hash. A 160x120 picture in 4:2:0 packs to 19200 + 2 * 4800 = 28800
// bytes.
std::string md5Of(const AVFrame& f) {
    const auto fmt = static_cast<AVPixelFormat>(f.format);
    const int size = av_image_get_buffer_size(fmt, f.width, f.height, 1);
    std::vector<uint8_t> packed(static_cast<size_t>(size));
    av_image_copy_to_buffer(packed.data(), size, f.data, f.linesize, fmt, f.width, f.height, 1);
    uint8_t digest[16];
    av_md5_sum(digest, packed.data(), size);
    char hex[33];
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands in hex[32].
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// A decoded picture as the software decoder hands it over.
AVBuffer* frameBuffer(const AVFrame& decoded, long long pts, int serial = 0, int key279 = 0) {
    auto* buffer = new FFVideoBuffer();
    AVFrame* held = reinterpret_cast<AVFrame*>(buffer->getMutData());
    // Takes new references to the picture data, so the source frame stays valid and is still the
    // caller's to free.
    av_frame_ref(held, &decoded);
    // The pointer is the one the buffer already holds; the call is there to set the size to
    // kFrameMark, the mark the filter also puts on its own output.
    buffer->setRefData(reinterpret_cast<unsigned char*>(held), FFDeinterlanceFilter::kFrameMark);
    buffer->setInt64Value(67, static_cast<unsigned long long>(pts));
    buffer->setIntValue(96, serial);
    buffer->setIntValue(279, key279);
    return buffer;
}

// The clones share picture data with the decoder's frames by reference but are separate AVFrames,
// which the caller must release with freeFrames.
std::vector<AVFrame*> clip() {
    std::vector<AVFrame*> frames;
    zvtest::decodeVideoFrames(zvtest::mediaPath("interlaced-160x120.mkv"),
                              [&](const AVFrame& f) { frames.push_back(av_frame_clone(&f)); });
    return frames;
}

void freeFrames(std::vector<AVFrame*>& frames) {
    for (AVFrame*& f : frames) av_frame_free(&f);
}

// Answers a filter that is configured but not yet opened. The time base and the aspect are passed
// as whole AVIntPair values with their byte size, since setValue checks the size.
Light<FFDeinterlanceFilter> filterFor(int width, int height, int format, AVIntPair timeBase, AVIntPair aspect) {
    Light<FFDeinterlanceFilter> filter = Light<FFDeinterlanceFilter>::makeNew(nullptr);
    filter->setIntValue(15, width);
    filter->setIntValue(16, height);
    filter->setIntValue(34, format);
    filter->setValue(41, &timeBase, sizeof(timeBase));
    filter->setValue(241, &aspect, sizeof(aspect));
    return filter;
}

TEST(FFDeinterlanceFilter, FramesMatchFFmpegsYadif) {
    const std::vector<std::string> expected = frameMd5s(zvtest::mediaPath("interlaced-160x120.yadif.framemd5"));
    std::vector<AVFrame*> frames = clip();
    ASSERT_GE(frames.size(), 20u);
    ASSERT_EQ(expected.size(), frames.size());
    ASSERT_TRUE(frames[0]->interlaced_frame);

    Light<FFDeinterlanceFilter> filter = filterFor(160, 120, kZVYuv420p, {1, 1000}, {0, 0});
    ASSERT_EQ(filter->open(), 0);
    ASSERT_EQ(filter->start(), 0);
    std::vector<std::string> got;
    // The filter needs the following frame before it can finish one, so the first read answers 4
    // and each later read yields the picture of the frame before. N writes therefore give N - 1
    // pictures.
    for (size_t i = 0; i < frames.size(); ++i) {
        AVBuffer* in = frameBuffer(*frames[i], static_cast<long long>(i) * 40, 5, static_cast<int>(i));
        ASSERT_EQ(filter->write(in), 0);
        in->giveBack(); // the filter took its own reference
        AVBuffer* out = nullptr;
        const int r = filter->read(out, -1);
        if (i == 0) {
            EXPECT_EQ(r, 4) << "yadif holds the first frame back";
            continue;
        }
        ASSERT_EQ(r, 0) << i;
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->getSize(), FFDeinterlanceFilter::kFrameMark);
        // The output carries the time of the frame just written, while key 279 belongs to the
        // picture itself. At i = 3 the time is 120 and key 279 is 2.
        EXPECT_EQ(static_cast<long long>(out->getInt64Value(67, 0)), static_cast<long long>(i) * 40);
        EXPECT_EQ(out->getIntValue(96, -1), 5);
        EXPECT_EQ(out->getIntValue(279, -1), static_cast<int>(i) - 1); // the frame's own, one behind
        const AVFrame& picture = *reinterpret_cast<const AVFrame*>(out->getData());
        EXPECT_EQ(picture.format, AV_PIX_FMT_YUV420P);
        // One picture with the frame's line sizes.
        EXPECT_EQ(out->getIntValue(74, 0),
                  picture.linesize[0] * 120 + picture.linesize[1] * 60 + picture.linesize[2] * 60);
        got.push_back(md5Of(picture));
        out->giveBack(); // back on the filter's pool
    }
    ASSERT_EQ(got.size(), frames.size() - 1); // FFmpeg's flushed last frame aside
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "frame " << i;
    filter->stop();
    filter->close();
    freeFrames(frames);
}

TEST(FFDeinterlanceFilter, SourceArgumentsAndBuildFailures) {
    struct Case {
        const char* name;
        int width, height, format;
        AVIntPair timeBase, aspect;
        bool opens;
        const char* args;
    };
    const Case cases[] = {
        {"no aspect", 160, 120, kZVYuv420p, {1, 25}, {0, 0}, true, "video_size=160x120:pix_fmt=0:time_base=1/25"},
        {"aspect", 160, 120, kZVYuv420p, {1, 25}, {4, 3}, true,
         "video_size=160x120:pix_fmt=0:time_base=1/25:pixel_aspect=4/3"},
        {"zero size", 0, 0, kZVYuv420p, {1, 25}, {0, 0}, false, nullptr},
        {"unknown format", 160, 120, 9999, {1, 25}, {0, 0}, false, nullptr},
        {"no time base", 160, 120, kZVYuv420p, {0, 0}, {0, 0}, false, nullptr},
    };
    // Cases that must fail carry null args, because sourceArguments is compared only after a
    // successful open. An aspect of 0/0 does not fail; it just leaves pixel_aspect out of the
    // string.
    for (const Case& c : cases) {
        Light<FFDeinterlanceFilter> filter = filterFor(c.width, c.height, c.format, c.timeBase, c.aspect);
        const int r = filter->open();
        if (c.opens) {
            EXPECT_EQ(r, 0) << c.name;
            EXPECT_STREQ(filter->sourceArguments(), c.args) << c.name;
        } else {
            EXPECT_LE(r, -1) << c.name;
            AVBuffer* out = nullptr;
            EXPECT_EQ(filter->read(out, -1), -1) << c.name << ": nothing to read without a graph";
        }
        filter->close();
    }
    Light<FFDeinterlanceFilter> filter = filterFor(160, 120, kZVYuv420p, {1, 25}, {0, 0});
    int pair[2] = {1, 2};
    // Four bytes are only half of a pair of ints, so the size is refused; the next call has the
    // right size but no data.
    EXPECT_EQ(filter->setValue(41, pair, 4), -1);
    EXPECT_EQ(filter->setValue(241, nullptr, 8), -1);
}

TEST(FFDeinterlanceFilter, WriteRefusesFramesWithoutAnAVFrameAndRecycleDeletesForeignBuffers) {
    Light<FFDeinterlanceFilter> filter = filterFor(160, 120, kZVYuv420p, {1, 25}, {0, 0});
    ASSERT_EQ(filter->open(), 0);
    ASSERT_EQ(filter->start(), 0);
    AVBuffer plain(kBufferVideo);
    plain.allocData(16);
    plain.setSize(16);
    EXPECT_EQ(filter->write(&plain), -1);
    FFVideoBuffer empty; // the mark, but a frame without data
    empty.setRefData(empty.getMutData(), FFDeinterlanceFilter::kFrameMark);
    EXPECT_EQ(filter->write(&empty), -1);
    AVBuffer audio(com::xq::zvm::kBufferAudio);
    EXPECT_EQ(filter->write(&audio), 0) << "not video: ignored";
    // A foreign buffer handed to recycle is deleted (ASan watches), not pooled.
    EXPECT_EQ(filter->recycle(new AVBuffer(kBufferVideo)), 0);
    filter->close();
}

class FFDeinterlanceFilterConcurrency : public ::testing::Test {};

TEST_F(FFDeinterlanceFilterConcurrency, ReadWaitsForAFreeBufferUntilOneReturnsOrTheFilterStops) {
    std::vector<AVFrame*> frames = clip();
    ASSERT_GE(frames.size(), 20u);
    // One round frees the waiting reader by returning a buffer, the other by stopping the filter;
    // each uses a filter of its own.
    for (const bool endByStop : {false, true}) {
        Light<FFDeinterlanceFilter> filter = filterFor(160, 120, kZVYuv420p, {1, 1000}, {0, 0});
        ASSERT_EQ(filter->open(), 0);
        ASSERT_EQ(filter->start(), 0);
        std::vector<AVBuffer*> held;
        size_t next = 0;
        // Writes the next clip frame and drops the test's reference. A round feeds 1 + 8 + 1 = 10
        // frames, within the 20 asserted above.
        auto feed = [&]() {
            AVBuffer* in = frameBuffer(*frames[next], static_cast<long long>(next));
            ++next;
            EXPECT_EQ(filter->write(in), 0);
            in->giveBack();
        };
        feed();
        AVBuffer* out = nullptr;
        ASSERT_EQ(filter->read(out, -1), 4);
        while (held.size() < FFDeinterlanceFilter::kPoolSize) {
            feed();
            ASSERT_EQ(filter->read(out, -1), 0);
            held.push_back(out);
        }
        feed(); // a ninth frame is ready, but every buffer is out
        // 99 matches none of the expected results, so a result that was never stored cannot pass.
        // The test thread polls done while the reader may write it, hence the atomics.
        std::atomic<int> result{99};
        std::atomic<bool> done{false};
        AVBuffer* ninth = nullptr;
        std::thread reader([&] {
            result = filter->read(ninth, -1);
            done = true;
        });
        // Gives the reader time to get into read, so that a call returning at once would already
        // have set done.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(done.load()) << "read waits while all eight buffers are out";
        if (endByStop) {
            filter->stop();
        } else {
            held.back()->giveBack();
            // Taken off the list so that the loop at the end does not give the same buffer back
            // twice.
            held.pop_back();
        }
        // ninth is a plain pointer written by the reader, so it may be looked at only after the
        // join.
        reader.join();
        if (endByStop) {
            EXPECT_EQ(result.load(), -1);
            EXPECT_EQ(ninth, nullptr);
        } else {
            EXPECT_EQ(result.load(), 0);
            ASSERT_NE(ninth, nullptr);
            held.push_back(ninth);
        }
        // Eight buffers are out in either round. After stop they are still returned before close,
        // so giveBack has to work on a stopped filter.
        for (AVBuffer* b : held) b->giveBack();
        filter->close();
        EXPECT_EQ(filter->getState(), AVState::kClosed);
    }
    freeFrames(frames);
}

} // namespace
