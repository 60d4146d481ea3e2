/*
 * Reads one stream of a media file with libavformat and hands its packets out as player buffers.
 * The PacketFile constructor opens the file and picks the stream; next() then reads forward, skips
 * other streams, converts times to milliseconds and moves the packet into a new PacketBuffer.
 * PacketBuffer answers the player's numbered keys from the AVPacket it owns and leaves the rest to
 * AVBuffer. parameter() describes the same stream in the player's terms, with a packet time base
 * that matches next().
 */
#include "tests/support/PacketFile.h"

#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

namespace zvtest {

using com::xq::zvm::AudioParameter;
using com::xq::zvm::AVIntPair;
using com::xq::zvm::StreamParameter;
using com::xq::zvm::Strong;
using com::xq::zvm::VideoParameter;
using com::xq::zvm::valueKey;

// ------------------------------------------------------------ PacketBuffer

PacketBuffer::PacketBuffer(AVPacket* source, bool carry)
    : AVBuffer(com::xq::zvm::kBufferPacket), mPacket(av_packet_alloc()), mCarry(carry) {
    // Moves the reference without copying the payload and leaves source blank, so next() can go on
    // reading into the same packet.
    if (source) av_packet_move_ref(mPacket, source);
}

PacketBuffer::PacketBuffer(const uint8_t* data, int size, bool carry)
    : AVBuffer(com::xq::zvm::kBufferPacket), mPacket(av_packet_alloc()), mCarry(carry) {
    // With size 0 or a failed allocation the packet stays empty, and getSize() then returns 0.
    if (size > 0 && av_new_packet(mPacket, size) == 0) std::memcpy(mPacket->data, data, static_cast<size_t>(size));
}

PacketBuffer::~PacketBuffer() { av_packet_free(&mPacket); }

int PacketBuffer::setIntValue(int key, int value) {
    switch (valueKey(key)) {
    case 75: mPacket->flags = value; return 0;
    // The serial and the drop mark live beside the packet, not in it, so clone() has to copy them
    // by hand.
    case 96: mSerial = value; return 0;
    case 260: mDrop = value; return 0;
    default: return AVBuffer::setIntValue(key, value);
    }
}

int PacketBuffer::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
    case 3: return mPacket->stream_index;
    case 75: return mPacket->flags;
    case 96: return mSerial;
    case 260: return mDrop;
    default: return AVBuffer::getIntValue(key, defaultValue);
    }
}

int PacketBuffer::setInt64Value(int key, unsigned long long value) {
    // Only pts can be set; dts and duration can be read below, but setting them goes to the base
    // class.
    if (valueKey(key) != 67) return AVBuffer::setInt64Value(key, value);
    mPacket->pts = static_cast<int64_t>(value);
    return 0;
}

unsigned long long PacketBuffer::getInt64Value(int key, unsigned long long defaultValue) const {
    switch (valueKey(key)) {
    // A packet without a timestamp returns the bits of AV_NOPTS_VALUE, not defaultValue.
    case 67: return static_cast<unsigned long long>(mPacket->pts);
    case 68: return static_cast<unsigned long long>(mPacket->dts);
    case 76: return static_cast<unsigned long long>(mPacket->duration);
    default: return AVBuffer::getInt64Value(key, defaultValue);
    }
}

long PacketBuffer::getPtrValue(int key) const {
    // The packet is lent and stays owned by this buffer. Without carry the answer is 0, and the
    // bytes are reached through getData() and getSize().
    if (valueKey(key) == 79) return mCarry ? reinterpret_cast<long>(mPacket) : 0;
    return AVBuffer::getPtrValue(key);
}

const unsigned char* PacketBuffer::getData() const { return mPacket->data; }

unsigned char* PacketBuffer::getMutData() { return mPacket->data; }

unsigned long PacketBuffer::getSize() const { return mPacket->size > 0 ? static_cast<unsigned long>(mPacket->size) : 0; }

com::xq::zvm::AVBuffer* PacketBuffer::clone() {
    AVPacket* copy = av_packet_alloc();
    // Shares a reference-counted payload instead of copying it, so a write through getMutData()
    // can show in both buffers.
    av_packet_ref(copy, mPacket);
    auto* buffer = new PacketBuffer(copy, mCarry);
    // The constructor has moved the content out, so this frees just the empty shell.
    av_packet_free(&copy);
    buffer->mSerial = mSerial;
    buffer->mDrop = mDrop;
    return buffer;
}

// -------------------------------------------------------------- PacketFile

PacketFile::PacketFile(const std::string& path, AVMediaType type) : mPacket(av_packet_alloc()) {
    // On failure FFmpeg leaves mFormat null, which the destructor's close accepts.
    if (avformat_open_input(&mFormat, path.c_str(), nullptr, nullptr) < 0) return;
    if (avformat_find_stream_info(mFormat, nullptr) < 0) return;
    mStream = av_find_best_stream(mFormat, type, -1, -1, nullptr, 0);
    // Folds FFmpeg's various negative error codes into the single value -1.
    if (mStream < 0) mStream = -1;
}

PacketFile::~PacketFile() {
    av_packet_free(&mPacket);
    avformat_close_input(&mFormat);
}

const AVCodecParameters* PacketFile::codecpar() const { return ok() ? mFormat->streams[mStream]->codecpar : nullptr; }

// The 0/1 fallback keeps the denominator nonzero for callers that divide by it.
AVRational PacketFile::timeBase() const { return ok() ? mFormat->streams[mStream]->time_base : AVRational{0, 1}; }

AVRational PacketFile::frameRate() const {
    return ok() ? mFormat->streams[mStream]->avg_frame_rate : AVRational{0, 1};
}

// Returns null at the end of the file and on a read error alike; the two are not told apart.
std::unique_ptr<PacketBuffer> PacketFile::next(bool carry) {
    if (!ok()) return nullptr;
    while (av_read_frame(mFormat, mPacket) >= 0) {
        if (mPacket->stream_index != mStream) {
            // Releases the skipped packet's data before mPacket is read into again; without this
            // it would leak.
            av_packet_unref(mPacket);
            continue;
        }
        // Converts pts, dts and duration together: in a 1/90000 time base, a pts of 180000 becomes
        // 2000.
        av_packet_rescale_ts(mPacket, mFormat->streams[mStream]->time_base, AVRational{1, 1000});
        return std::make_unique<PacketBuffer>(mPacket, carry);
    }
    return nullptr;
}

// Starts at the current position, so packets already taken with next() are missing and a second
// call finds none.
PacketList PacketFile::readAll(bool carry) {
    PacketList packets;
    while (auto packet = next(carry)) packets.push_back(std::move(packet));
    return packets;
}

// Returns an empty holder when there is no usable stream, so check it before use.
Strong<StreamParameter> PacketFile::parameter(int playerCodecId, int playerPixelFormat) const {
    Strong<StreamParameter> holder;
    const AVCodecParameters* par = codecpar();
    if (!par) return holder;
    const AVIntPair packetTimeBase{1, 1000};
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        auto* video = new VideoParameter();
        holder.reset(video);
        video->setIntValue(15, par->width);
        video->setIntValue(16, par->height);
        video->setIntValue(34, playerPixelFormat);
        const AVRational rate = frameRate();
        const AVIntPair frameRatePair{rate.num, rate.den};
        // The inverse of the frame rate: 25/1 gives a frame time base of 1/25.
        const AVIntPair timeBasePair{rate.den, rate.num};
        video->setValue(39, &frameRatePair, sizeof(frameRatePair));
        video->setValue(41, &timeBasePair, sizeof(timeBasePair));
    } else {
        // Any type other than video is described as audio.
        auto* audio = new AudioParameter();
        holder.reset(audio);
        audio->setIntValue(52, par->format);
        audio->setIntValue(53, par->frame_size);
        audio->setIntValue(54, par->ch_layout.nb_channels);
        audio->setIntValue(65, par->sample_rate);
        // One tick per sample, 1/48000 at 48 kHz.
        const AVIntPair timeBasePair{1, par->sample_rate};
        audio->setValue(41, &timeBasePair, sizeof(timeBasePair));
    }
    StreamParameter* p = holder.get();
    // The codec id and, for video, the pixel format are stored as the caller passes them, not
    // derived from par.
    p->setIntValue(5, playerCodecId);
    p->setIntValue(36, par->profile);
    p->setIntValue(43, par->level);
    p->setIntValue(139, par->bits_per_raw_sample);
    p->setInt64Value(44, static_cast<unsigned long long>(par->bit_rate));
    p->setValue(42, &packetTimeBase, sizeof(packetTimeBase));
    if (par->extradata && par->extradata_size > 0) p->fill(par->extradata, par->extradata_size, 0);
    return holder;
}

}  // namespace zvtest
