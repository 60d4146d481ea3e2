#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/samplefmt.h>
}

#include "core/zvm/AVBuffer.h"
#include "core/zvm/MediaTransportInterface.h"
#include "player/codec/DecoderInputBuffer.h"
#include "player/codec/FFCodecer.h"
#include "tests/core/LogCapture.h"
#include "tests/support/CodecParent.h"
#include "tests/support/PacketFile.h"
#include "tests/support/TestMedia.h"

namespace zvtest {

constexpr int kCodecAgain = com::xq::zvm::player::kCodecerAgain;
constexpr int kCodecEnd = com::xq::zvm::player::kCodecerEndOfStream;

inline AVFrame* frameOf(com::xq::zvm::AVBuffer* buffer) {
    return reinterpret_cast<AVFrame*>(const_cast<unsigned char*>(buffer->getData()));
}

// MD5 of a picture's planes, row by row without padding (what ffmpeg's
// framemd5 hashes).
inline std::string pictureMd5(const AVFrame* frame) {
    const auto format = static_cast<AVPixelFormat>(frame->format);
    const int size = av_image_get_buffer_size(format, frame->width, frame->height, 1);
    if (size <= 0) return "";
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    av_image_copy_to_buffer(bytes.data(), size, frame->data, frame->linesize, format, frame->width, frame->height, 1);
    uint8_t digest[16];
    av_md5_sum(digest, bytes.data(), size);
    char text[33];
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// The hashes of a framemd5 file, in order.
inline std::vector<std::string> readFramemd5(const std::string& path) {
    std::vector<std::string> hashes;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t comma = line.rfind(',');
        if (comma == std::string::npos) continue;
        std::string hash = line.substr(comma + 1);
        hash.erase(0, hash.find_first_not_of(' '));
        hashes.push_back(hash);
    }
    return hashes;
}

inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Appends the frame's samples as interleaved 32-bit floats (the frame is
// float, planar or packed).
inline void appendInterleavedFloat(const AVFrame* frame, std::vector<uint8_t>& out) {
    const int channels = frame->ch_layout.nb_channels;
    const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format)) != 0;
    for (int s = 0; s < frame->nb_samples; ++s) {
        for (int c = 0; c < channels; ++c) {
            const float* plane = reinterpret_cast<const float*>(planar ? frame->extended_data[c] : frame->extended_data[0]);
            const float value = planar ? plane[s] : plane[s * channels + c];
            const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
            out.insert(out.end(), bytes, bytes + sizeof(float));
        }
    }
}

using FrameSink = std::function<void(com::xq::zvm::AVBuffer*)>;

// Reads every frame ready now, handing each to the sink and giving it back;
// returns the read result that ended the run.
inline int readReady(com::xq::zvm::player::FFCodecer* codec, const FrameSink& sink) {
    for (;;) {
        com::xq::zvm::AVBuffer* out = nullptr;
        const int result = codec->read(out, 1);
        if (result != 0) return result;
        if (sink) sink(out);
        out->giveBack();
    }
}

// Writes one buffer, reading frames out while the decoder asks for it.
inline int writeOne(com::xq::zvm::player::FFCodecer* codec, com::xq::zvm::AVBuffer* buffer, const FrameSink& sink) {
    for (int tries = 0; tries < 1000; ++tries) {
        const int result = codec->write(buffer);
        if (result != kCodecAgain) return result;
        readReady(codec, sink);
    }
    return kCodecAgain;
}

// Writes the packets (reading frames after each), then, with drain, the end
// of input and every frame left; returns the last read result.
inline int decodePackets(com::xq::zvm::player::FFCodecer* codec, const PacketList& packets, const FrameSink& sink,
                         bool drain = true) {
    int last = 0;
    for (const auto& packet : packets) {
        writeOne(codec, packet.get(), sink);
        last = readReady(codec, sink);
    }
    if (!drain) return last;
    writeOne(codec, nullptr, sink);
    for (int i = 0; i < 1000; ++i) {
        last = readReady(codec, sink);
        if (last != kCodecAgain) break;
    }
    return last;
}

// An observer of the decoders' input that keeps a copy of what it receives.
class RecordingObserver : public com::xq::zvm::player::MediaTransportInterface {
public:
    struct Record {
        std::vector<uint8_t> bytes;
        int64_t pts;
        int codecId;
        int flags;
        bool isVideo;
    };

    explicit RecordingObserver(int mask) : mMask(mask) {}
    int transportMask() override { return mMask; }
    void onDecoderInput(const com::xq::zvm::player::DecoderInputBuffer& b) override {
        Record r{std::vector<uint8_t>(b.data, b.data + (b.data ? b.size : 0)), b.pts, b.codecId, b.flags, b.isVideo};
        records.push_back(std::move(r));
    }
    void release() override {}

    std::vector<Record> records;

private:
    int mMask;
};

inline bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// Runs fn on a thread of its own and waits (generously) for it to finish.
template <class F>
auto runWithin(F&& fn, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto future = std::async(std::launch::async, std::forward<F>(fn));
    const bool done = future.wait_for(limit) == std::future_status::ready;
    EXPECT_TRUE(done) << "the call did not return";
    return future;
}

#define ZV_REQUIRE_MEDIA(name) ASSERT_TRUE(zvtest::mediaReady(name)) << "missing test media " << zvtest::mediaPath(name)

}  // namespace zvtest
