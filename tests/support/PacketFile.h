#pragma once

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVParameter.h"
#include "core/zvm/Strong.h"

struct AVFormatContext;
struct AVCodecParameters;

namespace zvtest {

// A compressed packet as the demuxer hands it to a decoder: buffer type 3
// owning one AVPacket. Keys: 3 stream index, 75 flags (settable), 96 serial
// and 260 drop level (settable), 64-bit 67 pts (settable), 68 dts and 76
// duration; pointer 79 the packet itself when the buffer carries it (else
// null, and a codec reads the bytes through getData()/getSize()).
class PacketBuffer : public com::xq::zvm::AVBuffer {
public:
    // Takes the packet's reference; the packet struct stays the caller's.
    PacketBuffer(AVPacket* source, bool carry);
    // A buffer over a copy of the bytes (padded as FFmpeg wants them).
    PacketBuffer(const uint8_t* data, int size, bool carry);
    ~PacketBuffer() override;

    int setIntValue(int key, int value) override;
    int getIntValue(int key, int defaultValue) const override;
    int setInt64Value(int key, unsigned long long value) override;
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    long getPtrValue(int key) const override;
    const unsigned char* getData() const override;
    unsigned char* getMutData() override;
    unsigned long getSize() const override;
    // A buffer sharing the packet's data by reference.
    AVBuffer* clone() override;

    AVPacket* packet() const { return mPacket; }
    bool carries() const { return mCarry; }

private:
    AVPacket* mPacket;
    bool mCarry;
    int mSerial = 0;
    int mDrop = 0;
};

using PacketList = std::vector<std::unique_ptr<PacketBuffer>>;

// Reads one stream of a media file with libavformat. Packet timestamps come
// out in milliseconds, as the player's demuxer gives them.
class PacketFile {
public:
    PacketFile(const std::string& path, AVMediaType type);
    ~PacketFile();
    PacketFile(const PacketFile&) = delete;
    PacketFile& operator=(const PacketFile&) = delete;

    bool ok() const { return mStream >= 0; }
    const AVCodecParameters* codecpar() const;
    AVRational timeBase() const;
    AVRational frameRate() const;

    // The next packet of the stream, or null at its end.
    std::unique_ptr<PacketBuffer> next(bool carry = true);
    PacketList readAll(bool carry = true);

    // A stream parameter describing the stream, with the player's codec id
    // and pixel format given by the caller: extradata, geometry or sample
    // layout, profile, frame rate, time base (1/frame rate for video,
    // 1/sample rate for audio) and packet time base 1/1000.
    com::xq::zvm::Strong<com::xq::zvm::StreamParameter> parameter(int playerCodecId, int playerPixelFormat = 0) const;

private:
    AVFormatContext* mFormat = nullptr;
    AVPacket* mPacket = nullptr;
    int mStream = -1;
};

}  // namespace zvtest
