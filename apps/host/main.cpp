// zvhost: the smallest host of the engine, built from the public include
// folder and libZVVideoEngine.so alone. It plays one file with the
// smallest working sequence (listener, window, play type, URL, play, wait,
// stop, close) and checks what a host gets without any other set-up:
//   - the play completes in about the media's duration (0.9 to 1.5 times
//     it), from the prepared notification on: neither too slow nor too fast;
//   - the frames delivered (--frames N: at least 80% of N, at most N);
//   - the position reaches the end of the media, and the default output
//     unit pulled the media's sound for its duration (seen through the pull
//     observer of platform/audiotoolbox/OutputSettings.h, whatever the sink:
//     the default device or, without one, the silent output);
//   - with --wav FILE, the file the default sound device writes holds the
//     media's sound for its duration (OpenAL Soft's wave backend);
//   - a delivered frame read through the exported pixel-buffer functions:
//     size, format ("420v" video range or "420f" full range; --range
//     video|full names the one expected), planes and strides, its colour
//     description (--colour MATRIX,PRIMARIES,TRANSFER), locking, retain and
//     release.
// Exit status 0 when every check holds, 1 otherwise (each failed check is
// printed), 64 for bad usage.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audiotoolbox/OutputSettings.h"
#include "platform/corevideo/PixelBuffer.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace {

using namespace ondrix::zvvideoengine;
namespace cv = zvplatform::corevideo;
namespace at = zvplatform::audiotoolbox;
using Clock = std::chrono::steady_clock;

// What the engine reports: the end of the play and the last position.
class Host : public IZVVideoEngineListener {
public:
    // Waits for completion or an error, at most `limit`; false on timeout.
    bool waitForEnd(Clock::duration limit) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mEnded.wait_for(lock, limit, [&] { return mCompleted || mFailed; });
    }
    bool completed() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCompleted;
    }
    bool failed(int* code) {
        std::lock_guard<std::mutex> lock(mMutex);
        *code = mErrorCode;
        return mFailed;
    }
    // From the prepared notification to the end: the play itself, without
    // the open (which a loaded machine may stretch).
    double playSeconds() {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mPreparedAt == Clock::time_point() || mEndedAt < mPreparedAt) return -1;
        return std::chrono::duration<double>(mEndedAt - mPreparedAt).count();
    }
    int lastPosition() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPosition;
    }

    void notifyCompletion(ZVVideoEngine*) override { end(true, 0); }
    void notifyError(ZVVideoEngine*, const char*, int code, const char*) override { end(false, code); }
    void notifyPositionUpdate(ZVVideoEngine*, int positionMs) override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (positionMs > mPosition) mPosition = positionMs;
    }
    void notifyPlaybackState(ZVVideoEngine*, int) override {}
    void notifyLoadState(ZVVideoEngine*, int) override {}
    void notifyVideoSize(ZVVideoEngine*, int, int) override {}
    void notifyBufferingProgress(ZVVideoEngine*, int) override {}
    void notifyWillPrepare(ZVVideoEngine*) override {}
    void notifyPrepared(ZVVideoEngine*) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mPreparedAt = Clock::now();
    }
    void notifyRenderStart(ZVVideoEngine*) override {}
    void notifyReadyToPlay(ZVVideoEngine*) override {}
    void notifySeekStart(ZVVideoEngine*) override {}
    void notifySeekComplete(ZVVideoEngine*, bool) override {}
    void notifyRenderSeekComplete(ZVVideoEngine*, bool) override {}
    void notifyBufferingStart(ZVVideoEngine*, int) override {}
    void notifyBufferingEnd(ZVVideoEngine*, int) override {}
    void notifyFirstAVSyncFrame(ZVVideoEngine*) override {}
    void notifyPlayerPaused(ZVVideoEngine*) override {}

private:
    void end(bool completed, int code) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mEndedAt = Clock::now();
            if (completed) {
                mCompleted = true;
            } else {
                mFailed = true;
                mErrorCode = code;
            }
        }
        mEnded.notify_all();
    }

    std::mutex mMutex;
    std::condition_variable mEnded;
    bool mCompleted = false;
    bool mFailed = false;
    int mErrorCode = 0;
    int mPosition = 0;
    Clock::time_point mPreparedAt;
    Clock::time_point mEndedAt;
};

// What the render callback saw; the first frame is kept (retained) for the
// checks after the play.
struct Frames {
    std::mutex mutex;
    long count = 0;
    long wrongSize = 0; // frames whose callback size differs from the buffer's
    cv::PixelBuffer* first = nullptr;
};

void onFrame(void* userData, void*, void* pixelBuffer, int, unsigned int width, unsigned int height, int,
             ZVVideoFrameReleaseCallback) {
    auto* frames = static_cast<Frames*>(userData);
    auto* frame = static_cast<cv::PixelBuffer*>(pixelBuffer);
    std::lock_guard<std::mutex> lock(frames->mutex);
    ++frames->count;
    if (cv::PixelBufferGetWidth(frame) != width || cv::PixelBufferGetHeight(frame) != height) ++frames->wrongSize;
    if (frames->first == nullptr) frames->first = cv::PixelBufferRetain(frame);
    cv::PixelBufferRelease(frame); // it came retained for this callback
}

// The sound the default output unit pulled, whatever its sink: the frames of
// the periods that hold more than silence, in seconds.
class PulledSound {
public:
    void period(const at::AudioStreamBasicDescription& format, const at::AudioBufferList& data, at::UInt32 frames) {
        const at::UInt32 bytes = format.mBitsPerChannel / 8;
        const bool isFloat = (format.mFormatFlags & at::kAudioFormatFlagIsFloat) != 0;
        float peak = 0;
        for (at::UInt32 b = 0; b < data.mNumberBuffers; ++b) {
            const auto* p = static_cast<const unsigned char*>(data.mBuffers[b].mData);
            if (p == nullptr || bytes == 0) continue;
            for (at::UInt32 i = 0; i + bytes <= data.mBuffers[b].mDataByteSize; i += bytes) {
                float v = 0;
                if (isFloat && bytes == 4) {
                    std::memcpy(&v, p + i, 4);
                } else if (bytes == 2) {
                    int16_t x;
                    std::memcpy(&x, p + i, 2);
                    v = x / 32768.0f;
                } else if (bytes == 4) {
                    int32_t x;
                    std::memcpy(&x, p + i, 4);
                    v = static_cast<float>(x / 2147483648.0);
                }
                peak = std::max(peak, std::fabs(v));
            }
        }
        std::lock_guard<std::mutex> lock(mMutex);
        if (format.mSampleRate > 0 && peak > 1.0f / 512) mSeconds += frames / format.mSampleRate;
    }
    double seconds() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSeconds;
    }

private:
    std::mutex mMutex;
    double mSeconds = 0;
};

PulledSound gPulled;

int gFailures = 0;

void check(bool ok, const std::string& what) {
    std::fprintf(stderr, "%s %s\n", ok ? "ok:  " : "FAIL:", what.c_str());
    if (!ok) ++gFailures;
}

std::string fourCc(cv::PixelFormat format) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<char>((format >> shift) & 0xff);
    return text;
}

// The frame as a host reads it: size, format, planes, strides, colour
// attachments, under a read-only lock.
void checkFrame(cv::PixelBuffer* frame, const std::vector<std::string>& colour, const std::string& range) {
    const size_t width = cv::PixelBufferGetWidth(frame);
    const size_t height = cv::PixelBufferGetHeight(frame);
    const cv::PixelFormat format = cv::PixelBufferGetPixelFormatType(frame);
    check(width > 0 && height > 0, "a frame of " + std::to_string(width) + "x" + std::to_string(height));
    check(cv::PixelBufferFormatIsSupported(format), "its format \"" + fourCc(format) + "\" is one of PixelBuffer.h");
    const bool video = format == cv::kPixelFormat420v;
    const bool full = format == cv::kPixelFormat420f;
    check(video || full, "its format \"" + fourCc(format) + "\" is 8-bit bi-planar 4:2:0, " +
                             (full ? "full range" : video ? "video range" : "of neither range"));
    if (!range.empty()) check(range == (full ? "full" : video ? "video" : ""), "the range expected: " + range);
    const size_t planes = cv::PixelBufferGetPlaneCount(frame);
    check(planes >= 2, std::to_string(planes) + " planes");

    check(!cv::PixelBufferIsLocked(frame), "not locked before the host locks it");
    check(cv::PixelBufferLockBaseAddress(frame, cv::kPixelBufferLockReadOnly) == cv::kPixelBufferSuccess,
          "locked read-only");
    check(cv::PixelBufferIsLocked(frame), "locked while the host reads it");
    bool planesOk = true;
    long lumaSum = 0;
    for (size_t p = 0; p < planes; ++p) {
        const auto* base = static_cast<const unsigned char*>(cv::PixelBufferGetBaseAddressOfPlane(frame, p));
        const size_t stride = cv::PixelBufferGetBytesPerRowOfPlane(frame, p);
        const size_t rows = cv::PixelBufferGetHeightOfPlane(frame, p);
        const size_t columns = cv::PixelBufferGetWidthOfPlane(frame, p);
        planesOk = planesOk && base != nullptr && rows > 0 && columns > 0 && stride >= columns;
        if (p == 0 && base != nullptr) {
            for (size_t r = 0; r < rows; ++r) lumaSum += base[r * stride + columns / 2];
        }
    }
    check(planesOk, "every plane has an address, a size and a stride that holds its row");
    check(lumaSum > 0, "the picture is not black");
    check(cv::PixelBufferUnlockBaseAddress(frame, cv::kPixelBufferLockReadOnly) == cv::kPixelBufferSuccess &&
              !cv::PixelBufferIsLocked(frame),
          "unlocked again");

    const std::string matrix = cv::PixelBufferGetAttachment(frame, cv::kImageBufferYCbCrMatrixKey);
    const std::string primaries = cv::PixelBufferGetAttachment(frame, cv::kImageBufferColorPrimariesKey);
    const std::string transfer = cv::PixelBufferGetAttachment(frame, cv::kImageBufferTransferFunctionKey);
    if (colour.size() == 3) {
        check(matrix == colour[0], "matrix \"" + matrix + "\" (expected \"" + colour[0] + "\")");
        check(primaries == colour[1], "primaries \"" + primaries + "\" (expected \"" + colour[1] + "\")");
        check(transfer == colour[2], "transfer \"" + transfer + "\" (expected \"" + colour[2] + "\")");
    } else {
        std::fprintf(stderr, "colour: matrix \"%s\", primaries \"%s\", transfer \"%s\"\n", matrix.c_str(),
                     primaries.c_str(), transfer.c_str());
    }
}

// The attachment calls on a buffer of the host's own: set, read, remove.
void checkOwnBuffer() {
    cv::PixelBuffer* own = nullptr;
    check(cv::PixelBufferCreate(64, 32, cv::kPixelFormat420v, &own) == cv::kPixelBufferSuccess && own != nullptr,
          "a buffer of the host's own");
    if (own == nullptr) return;
    cv::PixelBufferSetAttachment(own, cv::kImageBufferYCbCrMatrixKey, cv::kImageBufferYCbCrMatrix_ITU_R_601_4);
    check(cv::PixelBufferGetAttachment(own, cv::kImageBufferYCbCrMatrixKey) == cv::kImageBufferYCbCrMatrix_ITU_R_601_4,
          "an attachment set by the host reads back");
    cv::PixelBufferRemoveAllAttachments(own);
    check(cv::PixelBufferGetAttachment(own, cv::kImageBufferYCbCrMatrixKey).empty(), "attachments removed");
    cv::PixelBufferRelease(own);
}

// How long the sound in a 16-bit PCM WAV file lasts: the 10 ms blocks whose
// peak stands above the noise floor, in seconds; -1 when the file is no
// such WAV file.
double soundSecondsInWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
    };
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return -1;
    uint32_t rate = 0;
    unsigned channels = 0;
    unsigned bits = 0;
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        const uint32_t size = u32(at + 4);
        if (id == "fmt " && at + 24 <= bytes.size()) {
            channels = static_cast<unsigned char>(bytes[at + 10]) | static_cast<unsigned char>(bytes[at + 11]) << 8;
            rate = u32(at + 12);
            bits = static_cast<unsigned char>(bytes[at + 22]) | static_cast<unsigned char>(bytes[at + 23]) << 8;
        } else if (id == "data") {
            // The writer may not have filled in the size yet: the rest of the file.
            if (bits != 16 || channels == 0 || rate == 0) return -1;
            const size_t frameBytes = 2 * channels;
            const size_t frames = (bytes.size() - at - 8) / frameBytes;
            const size_t block = rate / 100;
            long loud = 0;
            for (size_t start = 0; start + block <= frames; start += block) {
                int peak = 0;
                for (size_t f = start; f < start + block; ++f) {
                    for (unsigned c = 0; c < channels; ++c) {
                        const size_t p = at + 8 + f * frameBytes + 2 * c;
                        const int sample = static_cast<int16_t>(static_cast<unsigned char>(bytes[p]) |
                                                                static_cast<unsigned char>(bytes[p + 1]) << 8);
                        peak = std::max(peak, std::abs(sample));
                    }
                }
                if (peak > 64) ++loud;
            }
            return loud / 100.0;
        }
        at += 8 + size + (size & 1);
    }
    return -1;
}

std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string file;
    std::string wav;
    long expectedFrames = -1;
    std::vector<std::string> colour;
    std::string range;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--frames" && i + 1 < argc) {
            expectedFrames = std::atol(argv[++i]);
        } else if (a == "--colour" && i + 1 < argc) {
            colour = splitCommas(argv[++i]);
        } else if (a == "--range" && i + 1 < argc) {
            range = argv[++i];
        } else if (a == "--wav" && i + 1 < argc) {
            wav = argv[++i];
        } else if (file.empty() && !a.empty() && a[0] != '-') {
            file = a;
        } else {
            file.clear();
            break;
        }
    }
    if (file.empty() || (!colour.empty() && colour.size() != 3) ||
        (!range.empty() && range != "video" && range != "full")) {
        std::fprintf(stderr, "usage: zvhost [--frames N] [--colour MATRIX,PRIMARIES,TRANSFER] [--range video|full] "
                             "[--wav FILE] FILE\n");
        return 64;
    }

    // The device writes the file afresh: one left by an earlier run must not count.
    if (!wav.empty()) std::remove(wav.c_str());
    // The defaults stay as they are: only an observer of what the unit pulls.
    at::OutputSettings sound = at::outputSettings();
    sound.observer = [](const at::AudioStreamBasicDescription& format, const at::AudioBufferList& data,
                        at::UInt32 frames) { gPulled.period(format, data, frames); };
    at::setOutputSettings(sound);

    Host host;
    Frames frames;
    int duration = 0;
    double seconds = 0;
    {
        // The smallest working sequence.
        ZVVideoEngine engine;
        engine.setListener(&host);
        engine.setVideoWindow(nullptr, 640, 360, 5, &frames, &onFrame);
        engine.setIntOption(ZVVideoEngineOptionPlayType, ZVVideoEnginePlayTypeOnDemand);
        engine.setDirectUrl(file.c_str());
        engine.play();
        // A guard only: the bound is checked below, against the media's duration.
        host.waitForEnd(std::chrono::seconds(60));
        seconds = host.playSeconds();
        duration = engine.getDuration();
        host.notifyPositionUpdate(&engine, engine.getCurrentPosition());
        engine.stop();
        engine.close();
    }

    int code = 0;
    const bool failed = host.failed(&code);
    check(host.completed() && !failed,
          failed ? "the play failed: " + std::to_string(code) + " " + playerErrorToString(code) : "the play completed");
    check(duration > 0, "the media lasts " + std::to_string(duration) + " ms");
    char text[128];
    std::snprintf(text, sizeof(text), "completed %.2f s after prepared, within 0.9 to 1.5 times the media's %.2f s",
                  seconds, duration / 1000.0);
    check(host.completed() && duration > 0 && seconds >= 0.9 * duration / 1000.0 &&
              seconds <= 1.5 * duration / 1000.0,
          text);
    const double pulled = gPulled.seconds();
    std::snprintf(text, sizeof(text), "the output unit pulled %.2f s of sound for the media's %.2f s", pulled,
                  duration / 1000.0);
    check(pulled >= 0.9 * duration / 1000.0 && pulled <= 1.1 * duration / 1000.0 + 0.1, text);
    check(host.lastPosition() >= duration * 9 / 10,
          "the position reached " + std::to_string(host.lastPosition()) + " ms of " + std::to_string(duration));

    long delivered;
    long wrongSize;
    cv::PixelBuffer* first;
    {
        std::lock_guard<std::mutex> lock(frames.mutex);
        delivered = frames.count;
        wrongSize = frames.wrongSize;
        first = frames.first;
        frames.first = nullptr;
    }
    if (expectedFrames >= 0) {
        check(delivered * 10 >= expectedFrames * 8 && delivered <= expectedFrames,
              std::to_string(delivered) + " frames delivered of " + std::to_string(expectedFrames));
    } else {
        check(delivered > 0, std::to_string(delivered) + " frames delivered");
    }
    check(wrongSize == 0, "every callback gave its frame's own size");
    if (first != nullptr) {
        checkFrame(first, colour, range);
        check(cv::PixelBufferGetRetainCount(first) >= 1, "the frame kept by the host is still alive");
        cv::PixelBufferRelease(first);
    }
    checkOwnBuffer();

    if (!wav.empty()) {
        const double sound = soundSecondsInWav(wav);
        std::snprintf(text, sizeof(text), "the sound device got %.2f s of sound for the media's %.2f s", sound,
                      duration / 1000.0);
        check(sound >= 0.9 * duration / 1000.0 && sound <= 1.1 * duration / 1000.0, text);
    }
    std::fprintf(stderr, "%s\n", gFailures == 0 ? "zvhost: every check holds" : "zvhost: some checks failed");
    return gFailures == 0 ? 0 : 1;
}
