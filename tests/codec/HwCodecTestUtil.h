#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/md5.h>
}

#include "core/zvm/AVBuffer.h"
#include "platform/corevideo/PixelBuffer.h"
#include "tests/support/CodecParent.h"

namespace zvtest {

namespace cv = zvplatform::corevideo;

// MD5 of a pixel buffer's planes row by row without padding, as ffmpeg's
// framemd5 hashes a picture of the same format.
inline std::string pixelBufferMd5(cv::PixelBuffer* pb) {
    const cv::PixelFormat format = cv::PixelBufferGetPixelFormatType(pb);
    const bool wide = format == cv::kPixelFormatx420 || format == cv::kPixelFormatxf20;
    const bool biPlanar = wide || format == cv::kPixelFormat420v || format == cv::kPixelFormat420f;
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    const size_t planes = cv::PixelBufferGetPlaneCount(pb);
    for (size_t p = 0; p < planes; ++p) {
        size_t sampleBytes = wide ? 2 : 1;
        if (format == cv::kPixelFormatBGRA) sampleBytes = 4;
        if (biPlanar && p == 1) sampleBytes *= 2;
        const size_t rowBytes = cv::PixelBufferGetWidthOfPlane(pb, p) * sampleBytes;
        const size_t stride = cv::PixelBufferGetBytesPerRowOfPlane(pb, p);
        const auto* base = static_cast<const uint8_t*>(cv::PixelBufferGetBaseAddressOfPlane(pb, p));
        for (size_t row = 0; row < cv::PixelBufferGetHeightOfPlane(pb, p); ++row) {
            av_md5_update(md5, base + row * stride, rowBytes);
        }
    }
    uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    char text[33];
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// What a frame carried when it reached the parent.
struct SeenFrame {
    int64_t pts = 0;
    int serial = 0;
    int width = 0;
    int height = 0;
    int pixelFormat = 0;  // key 34
    int formatChange = 0; // key 284
    unsigned long tag = 0;  // the size
    bool picture = false;
    cv::PixelFormat bufferFormat = 0;
    std::string md5;
    std::string matrix;
    std::thread::id thread;
};

// The decoder module as the hardware codecers see it: besides CodecParent's
// keys it takes the frames they push, records what each carried and gives
// it back at once (or keeps it while holding), and takes every other buffer
// written (SEI and parameter controls). Thread-safe.
class FrameParent : public CodecParent {
public:
    ~FrameParent() override { releaseHeld(); }

    int write(com::xq::zvm::AVBuffer* buffer) override {
        std::unique_lock<std::mutex> lock(mMutex);
        if (buffer->bufType() == com::xq::zvm::kBufferVideo) {
            SeenFrame seen;
            seen.pts = static_cast<int64_t>(buffer->getInt64Value(67, 0));
            seen.serial = buffer->getIntValue(96, 0);
            seen.width = buffer->getIntValue(15, 0);
            seen.height = buffer->getIntValue(16, 0);
            seen.pixelFormat = buffer->getIntValue(34, -1);
            seen.formatChange = buffer->getIntValue(284, -1);
            seen.tag = buffer->getSize();
            auto* pb = reinterpret_cast<cv::PixelBuffer*>(buffer->getPtrValue(221));
            seen.picture = pb != nullptr;
            if (pb) {
                seen.bufferFormat = cv::PixelBufferGetPixelFormatType(pb);
                if (hashPictures) seen.md5 = pixelBufferMd5(pb);
                seen.matrix = cv::PixelBufferGetAttachment(pb, cv::kImageBufferYCbCrMatrixKey);
            }
            seen.thread = std::this_thread::get_id();
            frames.push_back(seen);
        } else if (buffer->bufType() != com::xq::zvm::kBufferAudio) {
            others.push_back(buffer->getIntValue(98, -1));
        }
        if (holding) {
            held.push_back(buffer);
        } else {
            lock.unlock();
            buffer->giveBack();
            lock.lock();
        }
        ++written;
        mCond.notify_all();
        return 0;
    }

    // Waits (generously) until n buffers were written.
    bool waitWritten(int n, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, limit, [&] { return written >= n; });
    }

    std::vector<SeenFrame> seen() {
        std::lock_guard<std::mutex> lock(mMutex);
        return frames;
    }

    void hold(bool on) {
        std::lock_guard<std::mutex> lock(mMutex);
        holding = on;
    }

    // Gives back every buffer kept while holding.
    void releaseHeld() {
        std::vector<com::xq::zvm::AVBuffer*> buffers;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            buffers.swap(held);
        }
        for (auto* b : buffers) b->giveBack();
    }

    size_t heldCount() {
        std::lock_guard<std::mutex> lock(mMutex);
        return held.size();
    }

    std::vector<int> otherControls() {
        std::lock_guard<std::mutex> lock(mMutex);
        return others;
    }

    bool hashPictures = true;

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    std::vector<SeenFrame> frames;
    std::vector<int> others;
    std::vector<com::xq::zvm::AVBuffer*> held;
    bool holding = false;
    int written = 0;
};

} // namespace zvtest
