/*
 * Forwards PCM to an audio sink that the host supplies as a trait object. The constructor looks
 * the sink up once, open() passes it the stream's parameters, and write() routes controls to
 * flush(), start() and stop() and audio to writeBlock(). There each frame passes through fixed
 * stages: collect the plane pointers, bound the sample count, convert between interleaved and
 * planar if needed, mute, and call the sink. Pause and resume share a mutex that the write path
 * does not take.
 */
#include "player/audio/AVExternVoice.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/utils/AVLogger.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AVExternVoice.cpp";

#define EXT_LOG(level, ...) av_logger_cprintf((level), kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

constexpr int kKeyTraits = 181;
constexpr int kKeyCode = 98;
constexpr int kKeySerial = 96;
constexpr int kKeySampleFormat = 52;
constexpr int kKeyFrameSamples = 53;
constexpr int kKeyChannels = 54;
constexpr int kKeyPts = 67;
constexpr int kKeyBytes = 74;
constexpr int kKeyFirstPlane = 266;
constexpr int kCfgSkipWritingIn = 49053;
constexpr int kMaxPlanes = 8;

// mSkipBufferWritingIn values that drop frames with missing planes.
constexpr int kSkipWithoutPlanes = 3;
constexpr int kSkipInnerPlaneMissing = 4;

} // namespace

AVExternVoice::AVExternVoice(AVSource* parent) : AVVoice(kVoiceExtern, parent) {
    yqbkit::RefDyn<ondrix::zvplayer::TraitContainer> traits;
    AVSource::getRefDyn(kKeyTraits, traits);
    if (traits.get() != nullptr) {
        yqbkit::RefPtr<ondrix::zvplayer::TraitObject> trait = traits->getTrait(ExternVoiceTrait::kTraitType);
        // An object of another class registered under this trait type makes the cast yield null,
        // which is treated like having no sink: construction succeeds and open() returns -1.
        mExtVoice = yqbkit::RefPtr<ExternVoiceTrait>(dynamic_cast<ExternVoiceTrait*>(trait.get()));
    }
    EXT_LOG(AV_LOG_LEVEL_INFO, "get mExtVoice:%p", static_cast<void*>(mExtVoice.get()));
}

AVExternVoice::~AVExternVoice() { EXT_LOG(AV_LOG_LEVEL_INFO, "release"); }

int AVExternVoice::open() {
    const int ret = AVVoice::open();
    if (ret != 0) return ret;
    if (!mExtVoice) {
        EXT_LOG(AV_LOG_LEVEL_ERROR, "open mExtVoice failed:%p", static_cast<void*>(mExtVoice.get()));
        return -1;
    }
    mSkipBufferWritingIn = mConfig ? mConfig->getIntValue(kCfgSkipWritingIn, 0) : 0;
    EXT_LOG(AV_LOG_LEVEL_INFO, "open mExtVoice:%p, mSkipBufferWritingIn: %d", static_cast<void*>(mExtVoice.get()),
            mSkipBufferWritingIn);
    // Built on the stack for this one call, so a sink that needs the values later has to copy
    // them.
    const ExternVoiceParams params{mSampleRate, mFrameSampleNB, mBytesPerSample, mChannels,
                                   mFormat,     mIsPacked,      mStreamDuration};
    const int result = mExtVoice->open(&params);
    if (result != 0) {
        EXT_LOG(AV_LOG_LEVEL_ERROR, "open mExtVoice failed:%p", static_cast<void*>(mExtVoice.get()));
        return result;
    }
    return 0;
}

void AVExternVoice::close() {
    AVVoice::close();
    EXT_LOG(AV_LOG_LEVEL_INFO, "close mExtVoice:%p", static_cast<void*>(mExtVoice.get()));
    if (mExtVoice) mExtVoice->close();
}

void AVExternVoice::stop() { AVVoice::stop(); }

int AVExternVoice::pause() {
    EXT_LOG(AV_LOG_LEVEL_INFO, "pause mExtVoice:%p", static_cast<void*>(mExtVoice.get()));
    std::lock_guard<std::mutex> lock(mMutex);
    // mPaused is tested before the base call, so a voice that is already paused does not pause its
    // sink again. The lock covers both the test and the base call, which keeps a concurrent
    // resume() from slipping in between.
    if (mExtVoice && mPaused == 0) mExtVoice->pause();
    return AVVoice::pause();
}

int AVExternVoice::resume() {
    EXT_LOG(AV_LOG_LEVEL_INFO, "resume mExtVoice:%p", static_cast<void*>(mExtVoice.get()));
    std::lock_guard<std::mutex> lock(mMutex);
    if (mExtVoice && mPaused != 0) mExtVoice->resume();
    return AVVoice::resume();
}

int AVExternVoice::flush() {
    EXT_LOG(AV_LOG_LEVEL_INFO, "flush mExtVoice:%p", static_cast<void*>(mExtVoice.get()));
    return mExtVoice ? mExtVoice->flush() : 0;
}

int AVExternVoice::getLatency(int value) const { return mExtVoice ? mExtVoice->getLatency(value) : 0; }

int AVExternVoice::write(AVBuffer* buffer) {
    if (buffer == nullptr) return -1;
    const int type = buffer->bufType();
    if (type == kBufferControl) {
        const int code = buffer->getIntValue(kKeyCode, -1);
        if (code == 1) {
            flush();
        } else if (code == 4) {
            start();
        } else if (code == 3 && getState() == kStarted) {
            stop();
        }
        return AVVoice::write(buffer);
    }
    // PCM ends here and does not go on to the base, unlike controls and other buffer types. The
    // result is 0 even when the voice is not started or writeBlock() drops the frame.
    if (type == kBufferAudio) {
        if (getState() == kStarted) writeBlock(buffer);
        return 0;
    }
    return AVVoice::write(buffer);
}

// The write is counted, the offset moved to the end and the time reported before any check, so a
// dropped frame still counts as consumed.
int AVExternVoice::writeBlock(AVBuffer* buffer) {
    ++mWriteCount;
    const int total = buffer->getIntValue(kKeyBytes, 0);
    buffer->setOffset(total);
    reportWriteTime();
    // Drops a frame whose serial differs from the voice's current one, such as one queued before
    // the serial changed.
    if (!mExtVoice || buffer->getIntValue(kKeySerial, -1) != mSerial.load(std::memory_order_relaxed)) return 0;

    const int n = std::min(buffer->getIntValue(kKeyChannels, 0), kMaxPlanes);
    if (n <= 0 || mBytesPerSample <= 0) return 0;
    uint8_t* planes[kMaxPlanes] = {};
    // Ends as the number of leading planes that are present; the first null pointer stops the
    // search even if later ones are set.
    int found = 0;
    for (; found < n; ++found) {
        planes[found] = reinterpret_cast<uint8_t*>(buffer->getPtrValue(kKeyFirstPlane + found));
        if (planes[found] == nullptr) {
            if (mSkipBufferWritingIn == kSkipWithoutPlanes && found == 0) return 0;
            // Tolerates only the last plane missing. Interleaved stereo (n = 2, one plane) passes
            // because index 1 is the last, while six channels in one plane are dropped at index 1.
            if (mSkipBufferWritingIn == kSkipInnerPlaneMissing && found != n - 1) return 0;
            break;
        }
    }
    if (found == 0) return 0;

    // Never past the buffer's bytes: key 74 counts the bytes of all n
    // channels, whichever way they are laid out.
    int samples = buffer->getIntValue(kKeyFrameSamples, 0);
    // With 4096 bytes, 2 bytes per sample and 2 channels, at most 1024 samples are accepted,
    // whatever the buffer claims.
    if (total > 0) samples = std::min(samples, total / (mBytesPerSample * n));
    if (samples <= 0) return 0;
    // Bytes in one output plane: 1024 samples of 16-bit stereo make 4096 when interleaved and 2048
    // per channel when planar.
    const int size = mBytesPerSample * samples * (mIsPacked != 0 ? n : 1);
    const size_t bps = static_cast<size_t>(mBytesPerSample);

    // Another sample format means the other layout: convert the layout only
    // (the sample values stay), and only where the planes found show it.
    const bool inputInterleaved = !isPlanarInput(buffer, n, found);
    // All three conditions must hold. Mono is the same in both layouts, and a buffer that names no
    // sample format is taken to have the voice's own.
    const bool convert = buffer->getIntValue(kKeySampleFormat, mFormat) != mFormat && n > 1 &&
                         (mIsPacked != 0) != inputInterleaved;
    uint8_t* out[kMaxPlanes] = {};
    // Keeps converted planes alive until the sink has returned, since out only points into them.
    std::vector<std::unique_ptr<uint8_t[]>> owned;
    if (convert && mIsPacked != 0) {
        // The trailing parentheses zero the block, so a channel without a plane stays at zero
        // instead of carrying stray memory.
        owned.emplace_back(new uint8_t[size]());
        uint8_t* dst = owned.back().get();
        for (int j = 0; j < samples; ++j) {
            for (int c = 0; c < found; ++c) {
                // Sample j of channel c lands at (j * n + c) * bps: for 16-bit stereo, sample 3 of
                // channel 1 goes to byte 14.
                std::memcpy(dst + (static_cast<size_t>(j) * n + c) * bps, planes[c] + static_cast<size_t>(j) * bps,
                            bps);
            }
        }
        out[0] = dst;
    } else if (convert) {
        // The reverse case: every channel is picked out of planes[0] into a block of its own, and
        // size is one channel's bytes because mIsPacked is 0 here.
        for (int c = 0; c < n; ++c) {
            owned.emplace_back(new uint8_t[size]());
            uint8_t* dst = owned.back().get();
            for (int j = 0; j < samples; ++j) {
                std::memcpy(dst + static_cast<size_t>(j) * bps, planes[0] + (static_cast<size_t>(j) * n + c) * bps,
                            bps);
            }
            out[c] = dst;
        }
    } else {
        for (int c = 0; c < found; ++c) out[c] = planes[c];
    }
    if (mMute.load(std::memory_order_relaxed) != 0) {
        if (owned.empty()) {
            // The buffer's own planes, each as long as its layout makes it.
            const size_t planeBytes = static_cast<size_t>(samples) * bps * (inputInterleaved ? n : 1);
            // Without a conversion, muting overwrites the buffer's own samples; after one, only
            // the copies are cleared and the buffer keeps its sound.
            for (int c = 0; c < found; ++c) std::memset(out[c], 0, planeBytes);
        } else {
            for (auto& plane : owned) std::memset(plane.get(), 0, static_cast<size_t>(size));
        }
    }
    // A muted frame is still delivered with its usual size, sample count and pts, so the sink's
    // timing continues through the silence.
    ExternVoiceFrame frame{out, size, samples, static_cast<int64_t>(buffer->getInt64Value(kKeyPts, 0))};
    mExtVoice->write(&frame);
    return 0;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
