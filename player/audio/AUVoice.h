#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/audiotoolbox/OutputUnit.h"
#include "player/audio/AVVoice.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// A process-wide stock of default output units, so that a voice can skip the
// unit's creation. A pooled unit is uninitialised but keeps its instance.
// Every operation may come from any thread (one mutex).
class AudioUnitPool {
public:
    using AudioUnit = zvplatform::audiotoolbox::AudioUnit;
    // Units kept at most; a unit given back beyond them is disposed.
    static constexpr size_t kMaxUnits = 4;

    // The one shared pool, made on first use and never destroyed.
    static AudioUnitPool& sharedPool();

    AudioUnitPool();
    // Disposes every pooled unit.
    ~AudioUnitPool();
    AudioUnitPool(const AudioUnitPool&) = delete;
    AudioUnitPool& operator=(const AudioUnitPool&) = delete;

    // The oldest pooled unit, or a new default output unit when none is
    // pooled (null when it cannot be made).
    AudioUnit getAudioUnit();
    // Keeps the unit, or disposes it when the pool is full or terminal.
    void pushbackAudioUnit(AudioUnit unit);
    // Disposes every pooled unit.
    void clearPool();
    // The application is ending: empties the pool and disposes every unit
    // given back from now on.
    void willTerminal();
    void close();
    size_t size() const;

private:
    // Takes the units out under the mutex; the caller disposes them.
    std::deque<AudioUnit> takeAll();

    mutable std::mutex mMutex;
    bool mTerminal = false;
    std::deque<AudioUnit> mUnits;
};

// Voice 306: a block voice pulled by the render callback of the default
// output unit (platform/audiotoolbox). Adds the unit's set-up, lazy pause and
// resume (the unit's stop and start move from the control into the next
// write), the end-position report (parent key 961) and the write-timeout
// tunings for wireless outputs.
//
// Threads: the outlet's thread calls it; the unit's thread runs
// renderCallback, which takes no lock but the containers' own and never
// waits. mUnitMutex serialises the unit's creation, start, stop, close and
// volume; it is never taken by the callback.
class AUVoice : public AVBlockVoice {
public:
    explicit AUVoice(AVSource* parent);
    // Closes the voice when it still holds its unit.
    ~AUVoice() override;

    // 96 sets the serial; otherwise as the block voice.
    int setIntValue(int key, int value) override;
    // 129 queue state (getQueueIsEmpty), 385 lazy (1), 392 block length in ms.
    int getIntValue(int key, int defaultValue) const override;
    // -1 when the application is ending, the format is not in the player's
    // table or the unit cannot be set up (the unit is then disposed).
    int open() override;
    void close() override;
    // -1 (not started) when the unit does not start.
    int start() override;
    // Stops the unit; nothing happens when already stopped.
    void stop() override;
    // Controls (lazy pause/resume) and PCM: 0, 6 (the tuned wait for a free
    // block expired) or -1 (no free block within 1 s while started), or a
    // failed start's result with key 1062 set.
    int write(AVBuffer* buffer) override;
    // Stores both and applies the left one as the unit's volume (when set).
    void setVolume(float left, float right) override;
    // Clears the lazy transitions and the hold, resets the fade.
    int statusReset() override;
    void setupVoiceSampleParameters() override;

    // 0 when fewer than the required blocks are queued, else -1.
    int getQueueIsEmpty(int value) const;

    static zvplatform::audiotoolbox::OSStatus renderCallback(
        void* refCon, zvplatform::audiotoolbox::AudioUnitRenderActionFlags* flags,
        const zvplatform::audiotoolbox::AudioTimeStamp* stamp, zvplatform::audiotoolbox::UInt32 bus,
        zvplatform::audiotoolbox::UInt32 frames, zvplatform::audiotoolbox::AudioBufferList* list);

    int requiredBlocks() const { return mRequiredBlocks; }
    int frameSampleNB() const { return mFrameSampleNB; }
    bool keepDuration() const { return mKeepDuration; }

protected:
    int writeBlock(AVBuffer* buffer);
    void onBlockUsedUp(const AVBLOCK& block, bool lastOfPull) override;

private:
    int render(zvplatform::audiotoolbox::AudioBufferList* list, zvplatform::audiotoolbox::UInt32 frames);
    bool lazy() const { return mLazyEnabled && mVoiceOperationOpt == 0; }
    // A free block, waiting up to waitMs; null when the wait ran out or was
    // cut short (stop, hold, lazy transition).
    AVBLOCK* takeFreeBlock(int64_t waitMs);
    // Stops, uninitialises and disposes (or pools) the held unit.
    void releaseUnit();
    void logError(const char* what, int status);

    zvplatform::audiotoolbox::AudioUnit mAudioUnit = nullptr;
    std::mutex mUnitMutex;
    std::atomic<int32_t> mBlockDurationMs{0};
    bool mLazyEnabled = true;
    std::atomic<bool> mLazyPaused{false};
    bool mBluetoothOpt = false;
    bool mOnlyOnPause = true;
    bool mFromPool = false;
    int32_t mTimeoutMultiple = 0;
    int32_t mRequiredBlocks = 1;
    std::atomic<int32_t> mLazyState{0};
    int64_t mResumeTime = 0;
    int32_t mEffectiveTime = -1;
    std::atomic<int64_t> mLastCallbackTime{0};
    std::atomic<int32_t> mPendingMs{0};
    int32_t mAddConsumingTime = 0;
    int32_t mReturnStartError = 0;
    int32_t mVoiceOperationOpt = 0;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
