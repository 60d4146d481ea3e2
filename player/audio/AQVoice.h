#pragma once

#include <mutex>

#include "core/utils/AVQueue.h"
#include "platform/audiotoolbox/AudioQueue.h"
#include "player/audio/AVVoice.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// Voice 305: pushes PCM into an output audio queue (platform/audiotoolbox).
// Each PCM write takes one of the queue's six buffers from the free queue
// (waiting as long as it takes; a stop ends the wait), fills it (planar PCM
// interleaved, a buffer larger than a queue buffer cut to it) and enqueues
// it; the queue's callback hands played buffers back to the free queue.
//
// Controls besides the base's: 16 restarts the queue, 4 starts it, 3 stops it
// (a stopped queue hands its buffers back at once). Mute sets the queue's
// volume to 0 and keeps the volume to restore.
//
// Threads: the outlet's thread opens, starts, writes, stops and closes; the
// queue's thread runs the callback, which only appends to the free queue.
class AQVoice : public AVVoice {
public:
    static constexpr int kQueueBuffers = 6;

    explicit AQVoice(AVSource* parent);
    // Disposes the queue when it is still held.
    ~AQVoice() override;

    // 129: -1 while any buffer is enqueued, 0 when all six are free.
    int getIntValue(int key, int defaultValue) const override;
    // -1 when the base refuses the format or the queue or a buffer cannot be made.
    int open() override;
    void close() override;
    int start() override;
    void stop() override;
    // -1 for a null buffer and for PCM whose buffer could not be enqueued
    // (the buffer is kept); 0 otherwise (also when stopped: nothing is queued).
    int write(AVBuffer* buffer) override;
    void setVolume(float left, float right) override;
    int setIsMute(int mute) override;

    static void callback(void* refCon, zvplatform::audiotoolbox::AudioQueueRef queue,
                         zvplatform::audiotoolbox::AudioQueueBufferRef buffer);
    // Fills and enqueues one buffer: 0, or -1 when the queue refused it.
    int writeBlock(zvplatform::audiotoolbox::AudioQueueBufferRef block, AVBuffer* buffer);

    int freeBuffers() const { return mFreeBuffers.count(); }
    int bufferSize() const { return mBufferSize; }

private:
    // Stops and disposes the queue; the free queue forgets its buffers.
    void disposeQueue();
    void forgetFreeBuffers();

    zvplatform::audiotoolbox::AudioQueueRef mQueue = nullptr;
    // Orders a fill against a stop from another thread, so that no buffer is
    // enqueued after the stop handed the queue's buffers back. Never held
    // while waiting for a buffer.
    std::mutex mWriteMutex;
    // Never frees its items: the queue owns the buffers.
    utils::AVQueue<zvplatform::audiotoolbox::AudioQueueBufferRef> mFreeBuffers{"audio queue"};
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
