#pragma once

#include <cstdint>
#include <typeinfo>

#include "core/zvm/AVBuffer.h"

struct AVPacket;

namespace com {
namespace xq {
namespace zvm {
namespace player {

// A compressed packet on its way from the demuxer to the decoders: a buffer of
// type 3 that owns one AVPacket and carries the stream facts the demuxer
// attaches to it.
//
// Ownership: the buffer owns exactly one AVPacket at a time and frees it (with
// its data reference) when it dies. setRefData() swaps packets: it adopts the
// AVPacket handed over in place of a data pointer without freeing the one held
// before, which the caller has taken out first through pointer key 79. So
// packet memory changes hands without copying. giveBack() drops the packet's
// data but keeps the AVPacket for the next packet read into the buffer.
//
// Keys (low 16 bits): 2 (also read as 3) slot, 5 codec, 34 pixel format, 96
// serial, 205/206/207 colour space, primaries, transfer, 260 drop level, 344
// looped count, 907 and 668 flag bits 0 and 1, 669 flag bit 2 (the packet's
// pts 67 stands in for one its container did not give: it is the dts), 33 the
// whole flag word (read only), 81 the new-extradata side-data size (read
// only); int64 900. Read
// through the packet: 4 stream index, 75 packet flags; int64 67 pts, 68 dts,
// 76 duration, 77 byte position. Pointer keys: 79 the packet, 80 the side data.
// Through getValue/setValue: 37002 and 37003, the loudness and peak (4-byte
// floats) that a packet bringing new loudness figures carries; getValue
// answers -1 for a packet that carries none (giveBack drops them).
// Not guarded: only the current owner touches a buffer.
class FFPktBuffer : public AVBuffer {
public:
    FFPktBuffer();
    ~FFPktBuffer() override;

    int setIntValue(int key, int value) override;
    int setInt64Value(int key, unsigned long long value) override;
    int getIntValue(int key, int defaultValue) const override;
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    long getPtrValue(int key) const override;
    int setValue(int key, const void* data, unsigned long size) override;
    int getValue(int key, void* out, unsigned long size) const override;
    // `data` is an AVPacket* (null allowed) that the buffer adopts; `size` is
    // kept as the base buffer's size. Returns 0.
    int setRefData(unsigned char* data, unsigned long size) override;
    int giveBack() override;
    AVBuffer* clone() override;
    void cloneTo(AVBuffer* target) override;
    // Shares the source's packet data by reference (no copy) and copies its
    // stream facts; the looped count is not copied.
    void cloneFrom(AVBuffer* source) override;
    unsigned char* getMutData() override;
    const unsigned char* getData() const override;
    unsigned long getSize() const override;

    AVPacket* packet() const { return mPacket; }

    // The buffer as a packet buffer, or null (wrappers answer type 3 too).
    static FFPktBuffer* from(AVBuffer* buffer) {
        if (!buffer || buffer->bufType() != kBufferPacket) return nullptr;
        if (typeid(*buffer) == typeid(FFPktBuffer)) return static_cast<FFPktBuffer*>(buffer);
        return dynamic_cast<FFPktBuffer*>(buffer);
    }

private:
    void lookUpSideData();

    int32_t mSerial = 0;
    int32_t mLoopedCount = 0;
    int32_t mSlot = 0;
    int32_t mCodec = 0;
    int32_t mDropLevel = 0;
    int32_t mSideDataSize = 0;
    int32_t mPixelFormat = -1;
    int32_t mColorSpace = -1;
    int32_t mColorPrimaries = -1;
    int32_t mColorTransfer = -1;
    int32_t mFlags = 0;
    int64_t mValue900 = -1;
    // The loudness figures (keys 37002, 37003) and whether each was set.
    float mLoudness[2] = {0.0f, 0.0f};
    bool mHasLoudness[2] = {false, false};
    uint8_t* mSideData = nullptr; // inside mPacket's side data
    AVPacket* mPacket;            // owned; null only when allocation failed
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
