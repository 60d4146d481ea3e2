/*
 * Feeds PCM to an AudioToolbox output queue through a fixed set of buffers that circle between a
 * free queue and the audio queue. open() makes the queue and fills the free queue, start() opens
 * it for writers, write() takes a buffer, writeBlock() fills and enqueues it, and callback()
 * returns it once played. Whether a write may wait depends on the base's state and on the free
 * queue being open. mWriteMutex keeps stop() and the filling of a buffer apart.
 */
#include "player/audio/AQVoice.h"

#include <algorithm>
#include <cstring>

#include "core/utils/AVLogger.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace at = zvplatform::audiotoolbox;

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AQVoice.cpp";

#define AQ_LOG(level, ...) av_logger_cprintf((level), kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

constexpr int kKeyCode = 98;
constexpr int kKeyDrained = 129;
constexpr int kKeyBytes = 74;
constexpr int kKeySamples = 53;
constexpr int kKeyChannels = 54;
constexpr int kKeyFirstPlane = 266;
constexpr int kMaxPlanes = 8;

constexpr int kCodeRestart = 16;
constexpr int kCodeResume = 4;
constexpr int kCodePause = 3;

} // namespace

AQVoice::AQVoice(AVSource* parent) : AVVoice(kVoiceAudioQueue, parent) {
    mFreeBuffers.allocCaches(kQueueBuffers);
    mFreeBuffers.close();
}

AQVoice::~AQVoice() { disposeQueue(); }

void AQVoice::forgetFreeBuffers() {
    while (mFreeBuffers.dequeue_l(utils::kAVListNoWait) != nullptr) {
    }
}

void AQVoice::disposeQueue() {
    if (mQueue == nullptr) return;
    at::AudioQueueStop(mQueue, true);
    at::AudioQueueDispose(mQueue, true);
    mQueue = nullptr;
    // Last, because the immediate stop can still run callback() and append buffers; forgetting
    // them earlier would leave pointers to disposed memory in the free queue.
    forgetFreeBuffers();
}

int AQVoice::getIntValue(int key, int defaultValue) const {
    if (valueKey(key) == kKeyDrained) return mFreeBuffers.count() < kQueueBuffers ? -1 : 0;
    return AVVoice::getIntValue(key, defaultValue);
}

// Runs with the voice that open() passed as refCon, so the voice must outlive the queue; the
// destructor disposes the queue before the members go.
void AQVoice::callback(void* refCon, at::AudioQueueRef, at::AudioQueueBufferRef buffer) {
    auto* voice = static_cast<AQVoice*>(refCon);
    if (voice->mFreeBuffers.enqueue_l(buffer) != 0) {
        av_logger_cprintf(AV_LOG_LEVEL_WARN, kTag, voice, kFile, __func__, __LINE__, "audio stream is eof.");
    }
}

int AQVoice::open() {
    if (AVVoice::open() != 0 || mFrameSampleNB <= 0 || mFormatIndex == -1) return -1;
    AQ_LOG(AV_LOG_LEVEL_INFO, "will open audio device.");
    const AVSupportFormat* table = getSupportFmts();
    at::AudioStreamBasicDescription format{};
    format.mSampleRate = mSampleRate;
    format.mFormatID = at::kAudioFormatLinearPCM;
    format.mFormatFlags = static_cast<at::UInt32>(table[mFormatIndex].formatFlags);
    format.mBytesPerPacket = static_cast<at::UInt32>(mBytesPerSample * mChannels);
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = static_cast<at::UInt32>(mBytesPerSample * mChannels);
    format.mChannelsPerFrame = static_cast<at::UInt32>(mChannels);
    format.mBitsPerChannel = static_cast<at::UInt32>(mBytesPerSample * 8);

    disposeQueue();
    mFreeBuffers.close();
    at::AudioQueueRef queue = nullptr;
    at::OSStatus status = at::AudioQueueNewOutput(&format, &AQVoice::callback, this, nullptr, nullptr, 0, &queue);
    if (status != at::noErr) {
        AQ_LOG(AV_LOG_LEVEL_ERROR, "new output queue error, status:%d", static_cast<int>(status));
        return -1;
    }
    applyResamplingMargin();
    // Size of one queue buffer: 1024 frames of 2-channel, 2-byte PCM make 4096 bytes. writeBlock()
    // cuts what does not fit.
    mBufferSize = mFrameSampleNB * mChannels * mBytesPerSample;
    for (int i = 0; i < kQueueBuffers; ++i) {
        at::AudioQueueBufferRef buffer = nullptr;
        status = at::AudioQueueAllocateBuffer(queue, static_cast<at::UInt32>(mBufferSize), &buffer);
        if (status != at::noErr) {
            AQ_LOG(AV_LOG_LEVEL_ERROR, "allocate queue buffer error, status:%d", static_cast<int>(status));
            // Disposing the queue also frees the buffers allocated so far, so their pointers must
            // leave the free queue as well. mQueue is still null here, and start() will then
            // refuse.
            at::AudioQueueDispose(queue, true);
            forgetFreeBuffers();
            return -1;
        }
        mFreeBuffers.enqueue_l(buffer);
    }
    mQueue = queue;
    return 0;
}

int AQVoice::start() {
    if (mQueue == nullptr) return -1;
    if (mMute.load(std::memory_order_relaxed) != 0) {
        if (mLeftVolume != -1.0f) {
            float current = -1.0f;
            if (at::AudioQueueGetParameter(mQueue, at::kAudioQueueParam_Volume, &current) == at::noErr &&
                current >= 0.0f) {
                mLeftVolume = current;
            }
        }
        at::AudioQueueSetParameter(mQueue, at::kAudioQueueParam_Volume, 0.0f);
    } else if (mLeftVolume != -1.0f) {
        setVolume(mLeftVolume, mRightVolume);
    }
    if (at::AudioQueueStart(mQueue, nullptr) != at::noErr) return -1;
    // Opened only after the queue runs: after a failed start writers still find it closed and
    // return 0 at once.
    mFreeBuffers.open();
    return AVVoice::start();
}

void AQVoice::stop() {
    {
        // State change and closing happen under the lock: a fill in progress finishes its enqueue
        // first, and a later one sees the new state in write() and gives its buffer back.
        std::lock_guard<std::mutex> lock(mWriteMutex);
        AVVoice::stop();
        mFreeBuffers.close();
        mFreeBuffers.notify(true);
    }
    // Every buffer enqueued so far comes back; none is enqueued from now on.
    if (mQueue != nullptr) at::AudioQueueStop(mQueue, true);
}

void AQVoice::close() {
    AVVoice::close();
    mFreeBuffers.close();
    mFreeBuffers.notify(true);
    disposeQueue();
}

// Only the left value reaches the queue. While muted the queue's volume is not touched, and
// setIsMute(0) applies mLeftVolume later.
void AQVoice::setVolume(float left, float right) {
    AVVoice::setVolume(left, right);
    if (mQueue != nullptr && left >= 0.0f && mMute.load(std::memory_order_relaxed) == 0) {
        at::AudioQueueSetParameter(mQueue, at::kAudioQueueParam_Volume, left);
    }
}

int AQVoice::setIsMute(int mute) {
    const int ret = AVVoice::setIsMute(mute);
    if (ret != 0 || mQueue == nullptr) return ret;
    // A running queue follows the mute at once.
    if (mute != 0) {
        at::AudioQueueSetParameter(mQueue, at::kAudioQueueParam_Volume, 0.0f);
    } else {
        // With no volume ever set (-1), unmuting falls back to full volume, 1.0.
        at::AudioQueueSetParameter(mQueue, at::kAudioQueueParam_Volume, mLeftVolume >= 0.0f ? mLeftVolume : 1.0f);
    }
    return 0;
}

int AQVoice::write(AVBuffer* buffer) {
    if (buffer == nullptr) return -1;
    const int type = buffer->bufType();
    if (type == kBufferControl) {
        if (mQueue != nullptr) {
            switch (buffer->getIntValue(kKeyCode, -1)) {
            case kCodeRestart:
                at::AudioQueueStop(mQueue, true);
                at::AudioQueueStart(mQueue, nullptr);
                break;
            case kCodeResume:
                at::AudioQueueStart(mQueue, nullptr);
                break;
            case kCodePause:
                at::AudioQueueStop(mQueue, true);
                break;
            default:
                break;
            }
        }
        return AVVoice::write(buffer);
    }
    if (type != kBufferAudio) return AVVoice::write(buffer);
    if (getState() != kStarted || mFreeBuffers.isClosed()) return 0;
    // Waits without mWriteMutex; holding it here would block stop(), the very call that ends the
    // wait.
    at::AudioQueueBufferRef block = mFreeBuffers.dequeue_l(utils::kAVListWaitItem);
    if (block == nullptr) return 0;
    std::lock_guard<std::mutex> lock(mWriteMutex);
    // Checked again, since a stop may have come between taking the buffer and getting the lock;
    // enqueuing now would put it into a stopped queue.
    if (getState() != kStarted) {
        mFreeBuffers.addFront_l(block);
        return 0;
    }
    return writeBlock(block, buffer) == 0 ? 0 : -1;
}

int AQVoice::writeBlock(at::AudioQueueBufferRef block, AVBuffer* buffer) {
    const int capacity = static_cast<int>(block->mAudioDataBytesCapacity);
    int size = buffer->getIntValue(kKeyBytes, 0);
    const int bufferSamples = buffer->getIntValue(kKeySamples, 0);
    int samples = bufferSamples;
    if (capacity < size) {
        size = capacity;
        samples = mFrameSampleNB;
    }
    const int channels = buffer->getIntValue(kKeyChannels, 0);
    const uint8_t* planes[kMaxPlanes] = {};
    int planeCount = 0;
    // Counts planes up to the first null pointer and at most eight. Fewer than two, as with mono
    // or interleaved data, takes the plain copy below.
    for (; planeCount < std::min(std::max(channels, 1), kMaxPlanes); ++planeCount) {
        planes[planeCount] = reinterpret_cast<const uint8_t*>(buffer->getPtrValue(kKeyFirstPlane + planeCount));
        if (planes[planeCount] == nullptr) break;
    }
    uint8_t* out = static_cast<uint8_t*>(block->mAudioData);
    int copied = 0;
    if (channels < 1 || planeCount < 2) {
        // Interleaved: the first plane, else the buffer's own bytes.
        const uint8_t* from = planeCount >= 1 ? planes[0] : buffer->getData();
        copied = from != nullptr ? std::max(0, size) : 0;
        if (copied > 0) std::memcpy(out, from, static_cast<size_t>(copied));
    } else {
        // Planar: sample j of channel c at (j * channels + c); channels
        // without a plane stay silent.
        const size_t bps = static_cast<size_t>(mBytesPerSample);
        const int frameBytes = channels * mBytesPerSample;
        // Smallest of three limits, so neither the planes nor the queue buffer are overrun. With
        // 4096 bytes of capacity, 4-byte frames, 2048 samples offered and mFrameSampleNB at 1024,
        // min(1024, 2048, 1024) = 1024 samples are copied.
        samples = std::max(0, std::min({samples, bufferSamples, frameBytes > 0 ? capacity / frameBytes : 0}));
        for (int j = 0; j < samples; ++j) {
            for (int c = 0; c < channels; ++c, out += bps) {
                if (c < planeCount) {
                    // Stereo with 2-byte samples: sample 3 of channel 1 comes from byte 6 of its
                    // plane and lands at byte (3 * 2 + 1) * 2 = 14.
                    std::memcpy(out, planes[c] + static_cast<size_t>(j) * bps, bps);
                } else {
                    std::memset(out, 0, bps);
                }
            }
        }
        copied = samples * frameBytes;
    }
    // Set to the buffer's full byte count even when the copy was cut, so the part that did not fit
    // counts as consumed.
    buffer->setOffset(static_cast<unsigned long>(std::max(0, buffer->getIntValue(kKeyBytes, 0))));
    if (copied <= 0) {
        // Nothing to play: no callback would return a buffer that was never enqueued, so it goes
        // back by hand.
        mFreeBuffers.addFront_l(block);
        return 0;
    }
    if (mGainFunc != nullptr && mChannels > 0 && mBytesPerSample > 0) {
        uint8_t* data[1] = {static_cast<uint8_t*>(block->mAudioData)};
        embellish(buffer, data, copied / (mChannels * mBytesPerSample));
    }
    // Must be set before the enqueue: the queue plays this many bytes, not the capacity. Once
    // enqueued, the block belongs to the queue until callback().
    block->mAudioDataByteSize = static_cast<at::UInt32>(copied);
    const at::OSStatus status = at::AudioQueueEnqueueBuffer(mQueue, block, 0, nullptr);
    if (status != at::noErr) {
        // The buffer stays the voice's; the outlet sees the failure.
        AQ_LOG(AV_LOG_LEVEL_ERROR, "enqueue buffer error, status:%d", static_cast<int>(status));
        mFreeBuffers.addFront_l(block);
        return -1;
    }
    reportWriteTime();
    return 0;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
