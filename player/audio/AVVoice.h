#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/utils/AVQueue.h"
#include "core/utils/AVStack.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVSupportFormat.h"
#include "platform/audiotoolbox/OutputUnit.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// Voice type ids (the outlet's option 214).
enum AVVoiceType : int {
    kVoiceOpenAL = 304,
    kVoiceAudioQueue = 305,
    kVoiceAudioUnit = 306,
    kVoiceAudioGraph = 308,
    kVoiceDummy = 309,
    kVoiceExtern = 312,
};

// One block of interleaved PCM. Owns its array; deleting the block frees it.
struct AVBLOCK {
    // A zero-filled array of `capacity` bytes; length, position, serial and pts 0.
    explicit AVBLOCK(int capacity);
    ~AVBLOCK();
    AVBLOCK(const AVBLOCK&) = delete;
    AVBLOCK& operator=(const AVBLOCK&) = delete;

    // Replaces the array by a zero-filled one of n bytes (contents dropped).
    void reallocate(int n);

    uint8_t* data = nullptr;
    int32_t len = 0;      // valid bytes
    int32_t capacity = 0; // allocated bytes
    int32_t pos = 0;      // bytes already played
    int32_t serial = 0;   // seek serial of the source buffer
    int64_t pts = 0;      // ms
};

using AVBlockQueue = utils::AVQueue<AVBLOCK*>;
using AVBlockStack = utils::AVStack<AVBLOCK*>;

// Scales `bytes` bytes of planes[0] by gain, in place when out is null.
using AVVoiceGainFunc = void (*)(uint8_t* const* planes, size_t bytes, uint8_t* out, float gain);

enum AVVoiceVolumeFadeMode : int32_t {
    kVoiceFadeNone = 0,
    kVoiceFadeIn = 1,
    kVoiceFadeOut = 2,
};

// The base of every voice: the audio sink at the end of the audio path. The
// audio outlet opens it with the stream's PCM format (read from the outlet,
// its parent), starts it and writes PCM (type 2) and control (type 0) buffers
// into it; getters it does not answer go on up the parent chain.
//
// Control codes (key 98) every voice understands: 1 new serial (key 96) and
// fade reset, 3 pause, 4 resume, 8 fade-in start (key 113), 56 volume (float
// keys 147, 148), 57 flush.
//
// Ownership: counted (the media core's BaseRef, through AVSource); the holder
// that took it (the outlet or the voice pool) releases it. Threads: the
// outlet's thread calls it; a device voice is also read by the device's thread
// (its render callback), so every word both touch is atomic.
class AVVoice : public AVSource {
public:
    // Source id = the type id, kind 7, third value -1; parent = the outlet.
    AVVoice(int typeId, AVSource* parent);
    ~AVVoice() override;

    int setIntValue(int key, int value) override;
    int setInt64Value(int key, unsigned long long value) override;
    int getValue(int key, void* out, unsigned long size) const override;
    int getIntValue(int key, int defaultValue) const override;
    // Reads the stream's format, volumes and fades from the parent; -1 when
    // rate, channels or samples per frame are not positive, the format is 0 or
    // not a sample format, or there are more than 8 channels.
    int open() override;
    void close() override;
    // State 3, write count 0, serial from the parent (key 96).
    int start() override;
    void stop() override;
    // Handles control buffers; 0 for every buffer.
    int write(AVBuffer* buffer) override;

    // Stores both (the device voices also apply them).
    virtual void setVolume(float left, float right);
    virtual float getMaxVolume() const;
    // Queued samples in ms (0 when none are counted).
    virtual int getLatency(int value) const;
    virtual int getEosDelay(int value) const;
    // -1 when unchanged; muting resets the fade.
    virtual int setIsMute(int mute);
    // -1 when already paused / not paused.
    virtual int pause();
    virtual int resume();
    virtual int flush();
    virtual int setStreamType(int type);
    // -1: only block voices can drop a queued block for a new one.
    virtual int forceWrite(AVBuffer* buffer);
    virtual int drainBlocks(AVBlockQueue* target);
    virtual int instillBlocks(AVBlockQueue* source);
    virtual int statusReset();

    // Mode 0 none, 1 fade in, 2 fade out; restarts the fade.
    void updateVolumeFadeMode(int mode);
    // The parent's supported-format table (key 86) and its record count (87).
    const AVSupportFormat* getSupportFmts() const;
    const AVSupportFormat* getSupportFmts(int& count) const;

    int voiceType() const { return sourceId(); }

protected:
    // Scales freshly copied PCM with the edge fades (stream start, after a
    // seek, before the end); `samples` per channel.
    void embellish(AVBuffer* buffer, uint8_t* const* planes, int samples);
    // Applies the fade-in / fade-out ramp to `bytes` bytes of the block from
    // its position, just before a device copies them out.
    void processVolumeFadeIfNeeded(AVBLOCK* block, int bytes);
    // The parent's int64 key 783 = now (ms).
    void reportWriteTime();
    // Whether a PCM buffer holds one plane per channel: its sample format
    // (key 52) tells, or, without a valid one, two planes or more found.
    static bool isPlanarInput(const AVBuffer* buffer, int channels, int planesFound);
    // When the source rate (parent key 142) differs from the output rate, a
    // frame may grow by resampling: mFrameSampleNB becomes the larger of
    // itself and rate * source samples (key 143) / source rate + 1, plus 120.
    void applyResamplingMargin();
    const void* logContext() const;

    AVVoiceGainFunc mGainFunc = nullptr;
    int32_t mSampleRate = 0;
    int32_t mChannels = 0;
    int32_t mFrameSampleNB = 0;
    std::atomic<int32_t> mQueuedSamples{0};
    int32_t mIsPacked = 0;
    int32_t mFormat = 0;
    int32_t mFormatIndex = -1;
    int32_t mBytesPerSample = 0;
    int32_t mBufferSize = 0;
    std::atomic<int32_t> mMute{0};
    std::atomic<int32_t> mSerial{-1};
    int32_t mEmbellishDuration = -1;
    int32_t mPaused = 0;
    int64_t mEmbellishStartPts = 0;
    int64_t mWriteCount = 0;
    int64_t mStreamDuration = 0;
    float mLeftVolume = -1.0f;
    float mRightVolume = -1.0f;
    std::atomic<int64_t> mEndPts{0};
    std::atomic<int32_t> mUseOwnEndPts{0};
    bool mOption366 = false;
    yqbkit::RefPtr<AVConfig> mConfig;
    yqbkit::RefPtr<AVMetrics> mMetrics;
    int32_t mEnableVolumeFade = 0;
    std::atomic<int32_t> mFadeMode{kVoiceFadeNone};
    std::atomic<int64_t> mFadeStartPts{-1};
    int64_t mVolumeFadeEmbellishmentTime = 600;
    std::atomic<int32_t> mAttached{1};
    std::atomic<int32_t> mRunning{0};
};

// The base of the pull-model voices: a fixed set of blocks cycles between a
// free stack (filled by the writer) and a FIFO queue (drained by the device's
// render callback). The writer may wait for a free block; the callback never
// waits and takes no lock but the containers' own.
//
// Both containers are closed (a wait on them returns at once) outside
// start/stop; the concrete voice opens them at start and closes them at stop.
class AVBlockVoice : public AVVoice {
public:
    // Status of a pull while the voice is not started (the device plays silence).
    static constexpr int kPullNotStarted = -39;

    AVBlockVoice(int typeId, AVSource* parent);
    // Frees every block of both containers.
    ~AVBlockVoice() override;

    // 53 resizes (see resetSampleNumber), 1058 exchanges the attached flag.
    int setIntValue(int key, int value) override;
    // Adds 1058 (attached) and 1059 (running).
    int getIntValue(int key, int defaultValue) const override;
    // Control 67: hold (key 0); a non-zero hold wakes a writer waiting for a block.
    int write(AVBuffer* buffer) override;
    // With drop-header on and a block queued: drops the oldest queued block and
    // fills a free one from buffer without waiting. 0 when filled, else -1.
    int forceWrite(AVBuffer* buffer) override;
    // Empties the queue onto the free stack, copying each block into target
    // first when target is not null. 0.
    int drainBlocks(AVBlockQueue* target) override;
    // Queues copies of source's blocks while free blocks last; every source
    // block is freed. -1 for a null source, else 0.
    int instillBlocks(AVBlockQueue* source) override;
    // Clears the hold.
    int statusReset() override;
    // Block count and size; the concrete voices compute them.
    virtual void setupVoiceSampleParameters();

    // New samples per frame: parameters recomputed, blocks made anew. -1 for n < 1.
    int resetSampleNumber(int n);

    int blockNumber() const { return mBlockNumber; }
    int bufferSize() const { return mBufferSize; }
    int queuedSamples() const { return mQueuedSamples.load(std::memory_order_relaxed); }

protected:
    // Puts mBlockNumber fresh blocks of mBufferSize bytes on the free stack.
    void prepareBlocks();
    // Moves queued blocks to the free stack, then frees every free block.
    void clearBlocks();
    // Resets the block and puts it back on the free stack.
    void freeBlock(AVBLOCK* block);
    // Copies the buffer's unconsumed PCM (interleaving planar data) into the
    // block and queues it unless noQueue. fitCapacity cuts the copy to the
    // block's capacity instead of growing the block. False (block untouched
    // but for its serial, and still the caller's) when there was nothing to copy.
    bool fillBlock(AVBLOCK* block, AVBuffer* buffer, bool fitCapacity, bool noQueue);
    // Opens / closes both containers (a closed one ends every wait on it).
    void openContainers();
    void closeContainers();

    // The device pull: fills `frames` frames of buffer 0 from the queued
    // blocks, skipping stale ones (old serial) and playing silence for what
    // is missing; when muted the blocks are consumed and the whole list is
    // zeroed. Calls onBlockUsedUp for each block played to its end. Returns
    // kPullNotStarted (nothing touched) when the voice is not started, else 0.
    // copiedMs, when not null, receives the sum over copied parts of their
    // samples in whole ms.
    int pullBlocks(zvplatform::audiotoolbox::AudioBufferList* list, uint32_t frames, int* copiedMs);
    virtual void onBlockUsedUp(const AVBLOCK& block, bool lastOfPull);
    // Every buffer of the list, whole.
    static void zeroBufferList(zvplatform::audiotoolbox::AudioBufferList* list);
    // Subtracts the block's unplayed samples from the queued count.
    void dropQueuedSamples(const AVBLOCK& block);

    AVBlockQueue mBlockQueue;
    AVBlockStack mFreeBlocks;
    int32_t mBlockNumber = 10;
    bool mKeepDuration = false;
    std::atomic<int32_t> mLazyHold{0};
    int32_t mEnableDropHeader = 0;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
