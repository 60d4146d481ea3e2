/*
 * Checks how the audio and video frame buffers answer numeric keys, how the channel modes of key
 * 56 change samples, and who frees the memory. Decoding tests take a buffer from a small pool,
 * exchange its AVFrame for a freshly decoded one through setRefData, inspect it in a callback and
 * return it with giveBack, which ends in the pool's recycle. Other tests build frames by hand and
 * place them in a buffer with holding. The pool is reference counted: a test calls incRef first
 * and decRef last, and the pool's end deletes the buffers it has kept.
 */
#include "player/formats/FFFrameBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include "tests/support/TestMedia.h"

namespace {

namespace zvm = com::xq::zvm;
using com::xq::zvm::ffmpeg::FFAudioBuffer;
using com::xq::zvm::ffmpeg::FFFrameBuffer;
using com::xq::zvm::ffmpeg::FFVideoBuffer;

// A producer's pool: keeps what comes back and hands it out again.
class FramePool : public zvm::AVRecycle {
public:
    // Deletes only the buffers lying in the pool, so a buffer still out when the last reference
    // goes is not reached.
    ~FramePool() override {
        for (zvm::AVBuffer* b : mKept) delete b;
    }
    int recycle(zvm::AVBuffer* buffer) override {
        ++recycled;
        mKept.push_back(static_cast<FFFrameBuffer*>(buffer));
        return 0;
    }
    // A kept buffer, or a new one from `make` while fewer than `limit` exist.
    FFFrameBuffer* take(const std::function<FFFrameBuffer*()>& make, int limit) {
        FFFrameBuffer* b = nullptr;
        if (!mKept.empty()) {
            // The buffer returned last goes out first, so a visitor that gives back at once meets
            // the same buffer again and again.
            b = mKept.back();
            mKept.pop_back();
        } else if (made < limit) {
            b = make();
            ++made;
        }
        // Routes the coming giveBack to this pool; with no recycler set, giveBack deletes the
        // buffer. When the pool is empty and the limit is reached, b is null and the caller has to
        // cope.
        if (b) b->setRecycle(this);
        return b;
    }

    int recycled = 0;
    int made = 0;

private:
    std::vector<FFFrameBuffer*> mKept;
};

// Decodes the first stream of `type` in `file` the way the FFmpeg codecers
// do: the decoder writes into a spare frame, which is exchanged with the
// frame of a buffer from the pool (setRefData); `visit` gets each buffer and
// gives it back. Answers the number of frames.
int decodeInto(const std::string& file, AVMediaType type, FramePool* pool, const std::function<FFFrameBuffer*()>& make,
               const std::function<void(FFFrameBuffer*)>& visit) {
    AVFormatContext* s = nullptr;
    if (avformat_open_input(&s, file.c_str(), nullptr, nullptr) < 0) return -1;
    avformat_find_stream_info(s, nullptr);
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(s, type, -1, -1, &codec, 0);
    AVCodecContext* ctx = index >= 0 ? avcodec_alloc_context3(codec) : nullptr;
    // Stays -1 until the decoder is open, so callers can tell a failed setup from a stream that
    // gave no frames.
    int frames = -1;
    if (ctx && avcodec_parameters_to_context(ctx, s->streams[index]->codecpar) >= 0 && avcodec_open2(ctx, codec, nullptr) >= 0) {
        frames = 0;
        AVFrame* spare = av_frame_alloc();
        AVPacket* pkt = av_packet_alloc();
        // One packet may yield no frame or several, so this loops until the decoder has nothing
        // more to give, which it reports with a negative code.
        const auto drain = [&] {
            for (;;) {
                if (avcodec_receive_frame(ctx, spare) < 0) return;
                FFFrameBuffer* buffer = pool->take(make, 2);
                if (!buffer) return;
                AVFrame* decoded = spare;
                // The old frame must be fetched before setRefData replaces it, or its pointer
                // would be lost. Ownership swaps both ways: the buffer gets the decoded frame and
                // the decoder writes into the buffer's former one next, so no samples are copied
                // and the number of AVFrames stays at one per buffer plus the spare.
                spare = reinterpret_cast<AVFrame*>(buffer->getMutData()); // the buffer's frame is ours now
                buffer->setRefData(reinterpret_cast<unsigned char*>(decoded), sizeof(AVFrame));
                ++frames;
                // Nothing touches the buffer after this call, since the visitor gives it back and
                // it may then be reused.
                visit(buffer);
            }
        };
        while (av_read_frame(s, pkt) >= 0) {
            if (pkt->stream_index == index && avcodec_send_packet(ctx, pkt) >= 0) drain();
            av_packet_unref(pkt);
        }
        // A null packet switches the decoder to draining, which releases the frames it was still
        // holding; without it the last ones would be missing from the count.
        avcodec_send_packet(ctx, nullptr);
        drain();
        av_packet_free(&pkt);
        // Frees whichever frame is the spare by now, which after an exchange is not the one
        // allocated above; that one belongs to a buffer.
        av_frame_free(&spare);
    }
    avcodec_free_context(&ctx);
    avformat_close_input(&s);
    return frames;
}

std::string media(const char* name) {
    // ADD_FAILURE marks the test as failed but does not end it, so the path is returned all the
    // same.
    if (!zvtest::mediaReady(name)) ADD_FAILURE() << "missing test media " << zvtest::mediaPath(name);
    return zvtest::mediaPath(name);
}

// An audio frame of `channels` with FFmpeg's own buffers.
AVFrame* audioFrame(AVSampleFormat fmt, int channels, int samples) {
    AVFrame* f = av_frame_alloc();
    f->format = fmt;
    f->nb_samples = samples;
    f->sample_rate = 48000;
    // Format, sample count and channel layout must be set before av_frame_get_buffer, which works
    // out the size from them. If that fails, av_frame_free also sets f to null, and null is what
    // the caller gets.
    av_channel_layout_default(&f->ch_layout, channels);
    if (av_frame_get_buffer(f, 0) < 0) av_frame_free(&f);
    return f;
}

// A buffer holding `frame` (its own first frame is freed).
template <typename Buffer>
Buffer* holding(AVFrame* frame) {
    Buffer* b = new Buffer();
    AVFrame* own = reinterpret_cast<AVFrame*>(b->getMutData());
    // This clears only the local pointer, so the buffer points to freed memory until setRefData
    // puts the new frame in; nothing may use the buffer between the two calls.
    av_frame_free(&own);
    b->setRefData(reinterpret_cast<unsigned char*>(frame), sizeof(AVFrame));
    return b;
}

TEST(FFFrameBufferTest, DecodedPicturesAnswerTheirKeysAndTheirBuffersComeBack) {
    FramePool* pool = new FramePool;
    pool->incRef();
    const auto make = [] { return new FFVideoBuffer(); };
    // Starts below zero so that a first timestamp of 0 passes the strictly rising check.
    int64_t lastPts = -1;
    const int frames = decodeInto(media("h264-aac-2s.mp4"), AVMEDIA_TYPE_VIDEO, pool, make, [&](FFFrameBuffer* b) {
        EXPECT_EQ(b->bufType(), zvm::kBufferVideo);
        // The second argument is the answer given when a key has none. It differs from the
        // expected value here, so a key that is not handled cannot pass by accident.
        EXPECT_EQ(b->getIntValue(2, 9), 0);
        EXPECT_EQ(b->getIntValue(15, 0), 320);
        EXPECT_EQ(b->getIntValue(16, 0), 240);
        EXPECT_EQ(b->getIntValue(34, 9), 0) << "YUV 4:2:0 planar";
        // Lines may be padded, so their sizes are only bounded from below: 320 bytes for luma and
        // half of that for each chroma plane.
        EXPECT_GE(b->getIntValue(70, 0), 320);
        EXPECT_GE(b->getIntValue(71, 0), 160);
        EXPECT_EQ(b->getIntValue(73, 9), 0);
        const AVFrame* f = b->frame();
        EXPECT_EQ(b->getPtrValue(266), reinterpret_cast<long>(f->data[0]));
        EXPECT_EQ(b->getPtrValue(268), reinterpret_cast<long>(f->data[2]));
        EXPECT_EQ(b->getIntValue(304, 0), static_cast<int>(f->pict_type));
        EXPECT_EQ(b->getIntValue(205, -9), static_cast<int>(f->colorspace));
        const int64_t pts = static_cast<int64_t>(b->getInt64Value(67, 0));
        EXPECT_GT(pts, lastPts);
        lastPts = pts;
        // The timestamp is not a copy kept by the buffer: writing the key changes the pts of the
        // AVFrame itself.
        b->setInt64Value(67, 12345);
        EXPECT_EQ(f->pts, 12345);
        b->giveBack();
        // Reading the buffer after giveBack works only because the pool keeps it and this thread
        // alone takes from it; a buffer with no pool would be gone.
        EXPECT_EQ(b->frame()->data[0], nullptr) << "unreferenced, the AVFrame kept";
    });
    EXPECT_EQ(frames, 50);
    EXPECT_LE(pool->made, 2) << "buffers are reused";
    EXPECT_EQ(pool->recycled, frames);
    pool->decRef();
}

TEST(FFFrameBufferTest, Nv12PicturesHaveNoPlayerFormat) {
    FramePool* pool = new FramePool;
    pool->incRef();
    FFVideoBuffer* seen = nullptr;
    const int frames = decodeInto(media("nv12-64x48.nut"), AVMEDIA_TYPE_VIDEO, pool, [] { return new FFVideoBuffer(); },
                                  [&](FFFrameBuffer* b) {
                                      EXPECT_EQ(b->frame()->format, AV_PIX_FMT_NV12);
                                      // The buffer answers -1 for a pixel format it has no code
                                      // for, not the caller's fallback of 7.
                                      EXPECT_EQ(b->getIntValue(34, 7), -1);
                                      EXPECT_EQ(b->getIntValue(16, 0), 48);
                                      EXPECT_NE(b->getPtrValue(267), 0) << "the chroma plane";
                                      // NV12 interleaves both chroma channels in its second plane,
                                      // so there is no third plane to point to.
                                      EXPECT_EQ(b->getPtrValue(268), 0);
                                      seen = static_cast<FFVideoBuffer*>(b);
                                      b->giveBack();
                                  });
    EXPECT_EQ(frames, 5);
    ASSERT_NE(seen, nullptr);
    pool->decRef();
}

TEST(FFFrameBufferTest, StoredValuesAndKindKeys) {
    FFAudioBuffer audio;
    FFVideoBuffer video;
    for (FFFrameBuffer* b : {static_cast<FFFrameBuffer*>(&audio), static_cast<FFFrameBuffer*>(&video)}) {
        // These keys have start values of their own, so an unset key answers -1 or 0 and ignores
        // the fallback passed in.
        EXPECT_EQ(b->getIntValue(934, 0), -1);
        EXPECT_EQ(static_cast<long long>(b->getInt64Value(900, 0)), -1);
        EXPECT_EQ(b->getIntValue(827, 5), 0);
        // Each key gets a value of its own, such as 75 for key 74, so two keys sharing one field
        // would show. Key 2 accepts a write but is left out of the loop that reads back, because
        // its answer depends on the kind of buffer.
        for (int key : {2, 3, 74, 96, 279, 284, 827, 934}) EXPECT_EQ(b->setIntValue(key, key + 1), 0) << key;
        for (int key : {3, 74, 96, 279, 284, 827, 934}) EXPECT_EQ(b->getIntValue(key, 0), key + 1) << key;
        // 2^40 does not fit in 32 bits, so a store narrowed to int would not read back the same.
        EXPECT_EQ(b->setInt64Value(790, 1ull << 40), 0);
        EXPECT_EQ(b->getInt64Value(790, 0), 1ull << 40);
        EXPECT_EQ(b->getIntValue(4242, 77), 77) << "not a buffer key";
        EXPECT_EQ(b->setIntValue(4242, 1), -1);
        // The data pointer of a frame buffer is the AVFrame structure itself, not the samples or
        // planes it refers to.
        EXPECT_EQ(b->getData(), reinterpret_cast<const unsigned char*>(b->frame()));
    }
    EXPECT_EQ(audio.getIntValue(2, 0), 1) << "audio whatever was set";
    EXPECT_EQ(video.getIntValue(2, 5), 0) << "video whatever was set";
    EXPECT_EQ(audio.bufType(), zvm::kBufferAudio);

    EXPECT_EQ(video.getPtrValue(221), 0);
    EXPECT_EQ(video.setPtrValue(221, 0x1234), 0);
    EXPECT_EQ(video.getPtrValue(221), 0x1234);
    // Key 221 exists on video buffers only; an audio buffer refuses the write.
    EXPECT_EQ(audio.setPtrValue(221, 1), -1);

    float speed = 0;
    EXPECT_EQ(audio.getValue(262, &speed, 4), 0);
    // The speed starts at 1.0 without having been set. It is a float passed as raw bytes, so a
    // size of 8 or a null pointer is refused in the lines below.
    EXPECT_EQ(speed, 1.0f);
    const float faster = 1.5f;
    EXPECT_EQ(audio.setValue(262, &faster, 4), 0);
    const double wide = 3.0;
    EXPECT_EQ(audio.setValue(262, &wide, 8), -1);
    EXPECT_EQ(audio.setValue(262, nullptr, 4), -1);
    EXPECT_EQ(audio.getValue(262, nullptr, 4), -1);
    EXPECT_EQ(audio.getValue(262, &speed, 4), 0);
    EXPECT_EQ(speed, 1.5f) << "the refused writes kept the speed";
    for (int key : {1032, 1033}) {
        EXPECT_EQ(audio.setIntValue(key, key * 2), 0);
        EXPECT_EQ(audio.getIntValue(key, 0), key * 2);
    }
}

TEST(FFFrameBufferTest, DecodedPlanarStereoTakesEveryChannelMode) {
    FramePool* pool = new FramePool;
    pool->incRef();
    // Moves on by one per frame and wraps after 5, so more than 40 frames run through each of the
    // six values at least six times.
    int mode = 0;
    const int frames = decodeInto(media("stereo-aac-1s.m4a"), AVMEDIA_TYPE_AUDIO, pool, [] { return new FFAudioBuffer(); },
                                  [&](FFFrameBuffer* base) {
                                      FFAudioBuffer* b = static_cast<FFAudioBuffer*>(base);
                                      AVFrame* f = b->frame();
                                      EXPECT_EQ(b->getIntValue(52, -1), AV_SAMPLE_FMT_FLTP);
                                      EXPECT_EQ(b->getIntValue(54, 0), 2);
                                      EXPECT_EQ(b->getIntValue(65, 0), 44100);
                                      EXPECT_EQ(b->getIntValue(53, 0), f->nb_samples);
                                      // The plane addresses and contents are saved before the mode
                                      // is set, because some modes overwrite samples and others
                                      // move the pointers.
                                      uint8_t* first = f->data[0];
                                      uint8_t* second = f->data[1];
                                      const std::vector<uint8_t> firstCopy(first, first + f->linesize[0]);
                                      // Planar audio gives the size of every plane in linesize[0],
                                      // so it serves for the second plane as well.
                                      const std::vector<uint8_t> secondCopy(second, second + f->linesize[0]);
                                      const std::vector<uint8_t> zeros(static_cast<size_t>(f->linesize[0]), 0);
                                      EXPECT_EQ(b->setIntValue(56, mode), 0) << mode;
                                      const auto plane = [&](int i) {
                                          return std::vector<uint8_t>(f->data[i], f->data[i] + f->linesize[0]);
                                      };
                                      // Modes 1 and 2 silence one plane in place, which is checked
                                      // by content. Modes 3 and 4 copy nothing but point both
                                      // channels at the same plane, which is checked by address.
                                      // Mode 5 is unknown, yet on planar samples it answers 0 and
                                      // changes nothing.
                                      switch (mode) {
                                      case 0: EXPECT_EQ(plane(0), firstCopy); EXPECT_EQ(plane(1), secondCopy); break;
                                      case 1: EXPECT_EQ(plane(0), firstCopy); EXPECT_EQ(plane(1), zeros); break;
                                      case 2: EXPECT_EQ(plane(0), zeros); EXPECT_EQ(plane(1), secondCopy); break;
                                      case 3: EXPECT_EQ(f->data[1], first); EXPECT_EQ(f->data[0], first); break;
                                      case 4: EXPECT_EQ(f->data[0], second); EXPECT_EQ(f->data[1], second); break;
                                      default: EXPECT_EQ(plane(0), firstCopy); EXPECT_EQ(plane(1), secondCopy); break;
                                      }
                                      mode = (mode + 1) % 6;
                                      b->giveBack(); // unreferenced, not freed plane by plane
                                  });
    EXPECT_GT(frames, 40);
    EXPECT_EQ(pool->recycled, frames);
    pool->decRef();
}

TEST(FFFrameBufferTest, DecodedMonoIsNeverTouched) {
    FramePool* pool = new FramePool;
    pool->incRef();
    const int frames = decodeInto(media("h264-aac-2s.mp4"), AVMEDIA_TYPE_AUDIO, pool, [] { return new FFAudioBuffer(); },
                                  [&](FFFrameBuffer* base) {
                                      FFAudioBuffer* b = static_cast<FFAudioBuffer*>(base);
                                      AVFrame* f = b->frame();
                                      ASSERT_EQ(b->getIntValue(54, 0), 1);
                                      const std::vector<uint8_t> before(f->data[0], f->data[0] + f->linesize[0]);
                                      // Even mode 0, which stereo accepts, answers -1 when there
                                      // is only one channel.
                                      for (int mode : {0, 1, 2, 3, 4}) EXPECT_EQ(b->setIntValue(56, mode), -1);
                                      EXPECT_EQ(std::vector<uint8_t>(f->data[0], f->data[0] + f->linesize[0]), before);
                                      b->giveBack();
                                  });
    EXPECT_GT(frames, 0);
    pool->decRef();
}

TEST(FFFrameBufferTest, PackedStereoModesTouchOnlyTheirChannel) {
    // Decoded 16-bit PCM: left and right differ in every sample.
    FramePool* pool = new FramePool;
    pool->incRef();
    int checked = 0;
    decodeInto(media("stereo-s16-1s.wav"), AVMEDIA_TYPE_AUDIO, pool, [] { return new FFAudioBuffer(); },
               [&](FFFrameBuffer* base) {
                   FFAudioBuffer* b = static_cast<FFAudioBuffer*>(base);
                   EXPECT_EQ(b->getIntValue(52, -1), AV_SAMPLE_FMT_S16);
                   AVFrame* f = b->frame();
                   const int16_t* s = reinterpret_cast<const int16_t*>(f->data[0]);
                   // Packed stereo interleaves left and right in data[0], so there are two values
                   // per sample. The copy is needed because the mode rewrites them in place.
                   const std::vector<int16_t> before(s, s + 2 * f->nb_samples);
                   // The first four frames take modes 1, 2, 3 and 4, which is why at least four
                   // frames must have been checked at the end.
                   const int mode = 1 + checked % 4;
                   EXPECT_EQ(b->setIntValue(56, mode), 0);
                   for (int i = 0; i < f->nb_samples; ++i) {
                       const int16_t l = before[2 * i];
                       const int16_t r = before[2 * i + 1];
                       // Row mode - 1 is the expected pair. With l = 7 and r = 9, mode 1 wants 7
                       // and 0, mode 2 wants 0 and 9, mode 3 wants 7 and 7, and mode 4 wants 9 and
                       // 9.
                       const int16_t want[4][2] = {{l, 0}, {0, r}, {l, l}, {r, r}};
                       ASSERT_EQ(s[2 * i], want[mode - 1][0]) << "mode " << mode << " sample " << i;
                       ASSERT_EQ(s[2 * i + 1], want[mode - 1][1]) << "mode " << mode << " sample " << i;
                   }
                   EXPECT_EQ(b->setIntValue(56, 9), -1) << "unknown mode on packed samples";
                   EXPECT_EQ(b->setIntValue(56, -1), -1);
                   ++checked;
                   b->giveBack();
               });
    EXPECT_GE(checked, 4);
    pool->decRef();

    // 1024 samples, mode 1: every second 16-bit sample is zero, the first channel unchanged.
    FFAudioBuffer* b = holding<FFAudioBuffer>(audioFrame(AV_SAMPLE_FMT_S16, 2, 1024));
    int16_t* s = reinterpret_cast<int16_t*>(b->frame()->data[0]);
    // Values run from 1 to 2048, fit in 16 bits and are never zero, so a zero found later must
    // have been written by the mode. Sample i holds 2i + 1 and 2i + 2.
    for (int i = 0; i < 2048; ++i) s[i] = static_cast<int16_t>(i + 1);
    EXPECT_EQ(b->setIntValue(56, 1), 0);
    for (int i = 0; i < 1024; ++i) {
        ASSERT_EQ(s[2 * i], 2 * i + 1);
        ASSERT_EQ(s[2 * i + 1], 0);
    }
    // Samples beyond the second channel are never touched.
    FFAudioBuffer* surround = holding<FFAudioBuffer>(audioFrame(AV_SAMPLE_FMT_FLT, 3, 16));
    float* x = reinterpret_cast<float*>(surround->frame()->data[0]);
    // Three channels of 16 samples make 48 values. Mode 4 copies the second channel over the
    // first, so the first sample 1, 2, 3 becomes 2, 2, 3 and the third channel keeps its value.
    for (int i = 0; i < 48; ++i) x[i] = static_cast<float>(i + 1);
    EXPECT_EQ(surround->setIntValue(56, 4), 0);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(x[3 * i], x[3 * i + 1]);
        EXPECT_EQ(x[3 * i + 2], static_cast<float>(3 * i + 3));
    }
    b->giveBack();
    surround->giveBack();
}

TEST(FFFrameBufferTest, ABufferWithoutAFrameAnswersDefaults) {
    FFAudioBuffer* b = new FFAudioBuffer();
    // The frame is taken out before the buffer is told to hold none. The buffer can then no longer
    // free it, so the test does so at the end.
    AVFrame* taken = reinterpret_cast<AVFrame*>(b->getMutData());
    b->setRefData(nullptr, 0);
    EXPECT_EQ(b->getData(), nullptr);
    EXPECT_EQ(b->setIntValue(56, 1), -1);
    EXPECT_EQ(b->getIntValue(54, -3), -3);
    EXPECT_EQ(b->getPtrValue(266), 0);
    EXPECT_EQ(b->setInt64Value(67, 5), -1);
    b->giveBack(); // no pool: deleted, nothing to unreference
    av_frame_free(&taken);
}

TEST(FFFrameBufferTest, AnOwnedSampleBlockIsFreedOnGiveBackAndAtDeath) {
    const auto owning = [](AVSampleFormat fmt, int planes, int bytesPerPlane) {
        AVFrame* f = av_frame_alloc();
        f->format = fmt;
        f->nb_samples = 16;
        av_channel_layout_default(&f->ch_layout, 2);
        uint8_t* block = new uint8_t[static_cast<size_t>(planes * bytesPerPlane)]();
        // All planes lie in one new[] block at fixed steps. FFmpeg has no reference to this
        // memory, so unreferencing the frame would not release it.
        for (int i = 0; i < planes; ++i) f->data[i] = block + i * bytesPerPlane;
        f->linesize[0] = bytesPerPlane;
        FFAudioBuffer* b = holding<FFAudioBuffer>(f);
        // Key 916 hands the block to the buffer, which from then on must free it when given back
        // or destroyed.
        b->setIntValue(916, 1);
        return b;
    };
    FramePool* pool = new FramePool;
    pool->incRef();
    // 16 samples of 2 channels at 2 bytes make 64 bytes packed; the planar cases below use two
    // planes of 32.
    FFAudioBuffer* given = owning(AV_SAMPLE_FMT_S16, 1, 64);
    given->setRecycle(pool);
    given->giveBack();
    EXPECT_EQ(pool->recycled, 1);
    // The sample block is gone and the pointer cleared, but the AVFrame stays with the pooled
    // buffer for its next use.
    EXPECT_EQ(given->frame()->data[0], nullptr);
    pool->decRef(); // deletes the kept buffer

    delete owning(AV_SAMPLE_FMT_S16, 1, 64); // dies holding its block

    // Both channels playing the second moved data[0]: the block itself is freed.
    FFAudioBuffer* moved = owning(AV_SAMPLE_FMT_S16P, 2, 32);
    // Mode 4 sets data[0] to the second plane, 32 bytes into the block. Only the address that
    // new[] returned may be freed, so the buffer has to find the start of the block by other means
    // than data[0].
    EXPECT_EQ(moved->setIntValue(56, 4), 0);
    moved->giveBack();
    FFAudioBuffer* movedTwice = owning(AV_SAMPLE_FMT_S16P, 2, 32);
    EXPECT_EQ(movedTwice->setIntValue(56, 4), 0);
    // The second call finds data[0] already moved, and the start of the block must survive that
    // too. This one is deleted directly to cover the destructor as well as giveBack.
    EXPECT_EQ(movedTwice->setIntValue(56, 4), 0);
    delete movedTwice;

    // Key 916 is not set here, so the samples stay under FFmpeg's reference counting, and freeing
    // them as a block would release them twice.
    FFAudioBuffer* notOwned = holding<FFAudioBuffer>(audioFrame(AV_SAMPLE_FMT_S16, 2, 16));
    EXPECT_EQ(notOwned->setIntValue(56, 4), 0);
    notOwned->giveBack(); // FFmpeg's buffers: unreferenced only
}

TEST(FFFrameBufferTest, SampleFormatWidths) {
    // A planar format has the width of its packed twin, since the width is that of one sample in
    // one channel. Values that name no format, among them the count AV_SAMPLE_FMT_NB and 99,
    // answer 0.
    const struct {
        int fmt;
        int width;
    } rows[] = {
        {AV_SAMPLE_FMT_U8, 1},  {AV_SAMPLE_FMT_S16, 2},  {AV_SAMPLE_FMT_S32, 4},  {AV_SAMPLE_FMT_FLT, 4},
        {AV_SAMPLE_FMT_DBL, 8}, {AV_SAMPLE_FMT_U8P, 1},  {AV_SAMPLE_FMT_S16P, 2}, {AV_SAMPLE_FMT_S32P, 4},
        {AV_SAMPLE_FMT_FLTP, 4}, {AV_SAMPLE_FMT_DBLP, 8}, {AV_SAMPLE_FMT_S64, 8},  {AV_SAMPLE_FMT_S64P, 8},
        {AV_SAMPLE_FMT_NONE, 0}, {AV_SAMPLE_FMT_NB, 0},  {99, 0},
    };
    for (const auto& r : rows) EXPECT_EQ(FFAudioBuffer::getSampleFmtByteWidth(r.fmt), r.width) << r.fmt;
}

} // namespace
