#pragma once

#include <cstdint>

#include "core/zvm/AVBuffer.h"

struct AVFrame;

namespace com {
namespace xq {
namespace zvm {
namespace ffmpeg {

// A buffer that wraps one FFmpeg frame instead of a byte block. The frame
// is allocated once, with the buffer; giveBack() unreferences its contents
// (the AVFrame stays) and returns the buffer to its pool. getData() and
// getMutData() answer the AVFrame itself.
//
// Frames are exchanged, never copied: a producer takes the held frame with
// getMutData() (it is now the producer's), fills a frame and hands it in
// with setRefData(frame, size), which adopts it without releasing anything.
//
// Keys (low 16 bits): ints 2, 3, 74, 96, 279, 284, 827 (0) and 934 (-1) and
// 64-bit 790 (0) and 900 (-1) are stored for the producer; 205 colour
// space, 206 primaries, 207 transfer, 304 picture type, 64-bit 67 pts
// (read and written) and 68 packet dts, pointers 266-273 data[0..7] come
// from the frame. A buffer without a frame (failed allocation) answers the
// caller's default for the frame's keys.
//
// Owned like any buffer (AVBuffer): one owner at a time, no lock.
class FFFrameBuffer : public AVBuffer {
public:
    explicit FFFrameBuffer(int type);
    ~FFFrameBuffer() override;

    int setIntValue(int key, int value) override;
    int setInt64Value(int key, unsigned long long value) override;
    int getIntValue(int key, int defaultValue) const override;
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    long getPtrValue(int key) const override;
    // Adopts `block` as the frame (an AVFrame*) and `n` as the size; 0.
    int setRefData(unsigned char* block, unsigned long n) override;
    int giveBack() override;
    unsigned char* getMutData() override;
    const unsigned char* getData() const override;

    AVFrame* frame() const { return mFrame; }

protected:
    AVFrame* mFrame;

private:
    int32_t* intField(int key);
    const int32_t* intField(int key) const { return const_cast<FFFrameBuffer*>(this)->intField(key); }

    int32_t mValue3 = 0;
    int32_t mValue2 = 0;
    int32_t mValue74 = 0;
    int32_t mValue96 = 0;
    int32_t mValue279 = 0;
    int32_t mValue284 = 0;
    int32_t mValue827 = 0;
    int32_t mValue934 = -1;
    int64_t mValue790 = 0;
    int64_t mValue900 = -1;
};

// Decoded sound (buffer type 2). Keys besides FFFrameBuffer's: 2 reads 1;
// 52 sample format, 53 samples, 54 channels (of the channel layout), 65
// sample rate from the frame; 1032 and 1033 stored; 66, 255 and 916 stored
// for the producer; setting 56 applies a channel mode; 262 the playback
// speed (a 4-byte float through setValue/getValue, 1.0 at first).
//
// A positive value 916 means the buffer owns the sample block at the
// frame's data[0] (allocated with array new): it frees the block when it is
// given back, and when it dies holding one.
class FFAudioBuffer : public FFFrameBuffer {
public:
    FFAudioBuffer();
    ~FFAudioBuffer() override;

    int setValue(int key, const void* data, unsigned long size) override;
    int setIntValue(int key, int value) override;
    int getValue(int key, void* out, unsigned long size) const override;
    int getIntValue(int key, int defaultValue) const override;
    int giveBack() override;

    // Channel modes on a frame of two or more channels: 0 nothing, 1 second
    // channel silent, 2 first channel silent, 3 both play the first, 4 both
    // play the second (planar: by pointing one plane at the other). -1 for
    // no frame or at most one channel (mono is never touched), for missing
    // planes and for an unknown mode on packed samples.
    int handleAudioChannel(int mode);
    // Bytes per sample of FFmpeg's sample formats U8..S64P; 0 otherwise.
    static int getSampleFmtByteWidth(int fmt);

private:
    int handlePlanarAudio(int mode);
    int handlePackedAudio(int mode);
    void freeOwnedBlock();

    int32_t mValue255 = 0;
    int32_t mValue66 = 0;
    int32_t mValue916 = 0;
    int32_t mValue1032 = 0;
    int32_t mValue1033 = 0;
    float mSpeed = 1.0f;
    // The owned block of frame mOwnedFor when a channel mode pointed that
    // frame's data[0] elsewhere.
    uint8_t* mOwnedBlock = nullptr;
    const AVFrame* mOwnedFor = nullptr;
};

// A decoded picture (buffer type 1). Keys besides FFFrameBuffer's: 2 reads
// 0; 15 width, 16 height, 34 pixel format (the player's code, -1 for
// formats the player does not take from FFmpeg), 70-73 linesize[0..3] from
// the frame; pointer 221 stored for the producer, never interpreted.
class FFVideoBuffer : public FFFrameBuffer {
public:
    FFVideoBuffer();
    ~FFVideoBuffer() override;

    int setPtrValue(int key, long value) override;
    int getIntValue(int key, int defaultValue) const override;
    long getPtrValue(int key) const override;

private:
    long mValue221 = 0;
};

} // namespace ffmpeg
} // namespace zvm
} // namespace xq
} // namespace com
