#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include <AL/alc.h>

#include "player/audio/AVVoice.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// Voice 304: plays through OpenAL with its own device, context, one streaming
// source and six buffers that are refilled and requeued as the source plays
// them. A write waits, polling every quarter frame, for a played buffer.
//
// Every entry point binds the voice's own context on the calling thread, so
// voices of several players never touch each other's sources. Muting sets the
// source's gain to 0; unmuting restores the gain last applied. Float samples
// use OpenAL's float formats (16-bit when the device lacks them); 8-bit
// formats use the 8-bit names. Mono and stereo only.
//
// Threads: the outlet's thread calls it; OpenAL's mixer consumes the buffers.
class ALVoice : public AVVoice {
public:
    static constexpr int kBufferCount = 6;

    explicit ALVoice(AVSource* parent);
    // Closes the voice when it still holds its device.
    ~ALVoice() override;

    // -1 when the base open fails, the format is not in the player's table,
    // there are more than 2 channels, or the device, context or source cannot
    // be made (everything made so far is released).
    int open() override;
    void close() override;
    int start() override;
    void stop() override;
    // PCM: queues one buffer once the source has played one, and restarts a
    // source that ran dry with the new buffer only (what it played before is
    // taken off first); nothing is queued while the voice is not started.
    // -1 for a null buffer or when the source plays nothing for too long.
    int write(AVBuffer* buffer) override;
    // Stores both and sets the source's gain to left (kept at 0 while muted).
    void setVolume(float left, float right) override;
    int setIsMute(int mute) override;

    int pollIntervalUs() const { return mPollUs; }
    int frameSampleNB() const { return mFrameSampleNB; }
    // The OpenAL device while the voice is open.
    ALCdevice* device() const { return mDevice; }

protected:
    int writeBlock(uint32_t bufferId, AVBuffer* buffer);

private:
    // The OpenAL format for the voice's sample format and channels; 0 when none.
    int chooseFormat();
    enum WaitResult { kBufferFree, kNoBufferYet, kDeviceLost };
    // Waits for a played buffer: none yet when the voice stopped or the
    // source played nothing within the wait; lost when the device went away.
    int waitFreeBuffer();
    // Binds the voice's context on the calling thread for a scope and gives
    // the thread back the context it had. No thread keeps ours current after
    // a call: OpenAL never frees a context still current on a thread that
    // ends, so a context destroyed by a reopen would leak.
    class ContextScope {
    public:
        explicit ContextScope(ALCcontext* context);
        ~ContextScope();
        ContextScope(const ContextScope&) = delete;
        ContextScope& operator=(const ContextScope&) = delete;

    private:
        ALCcontext* mPrevious;
        bool mBound;
    };
    void releaseDevice();
    void applyGain(float gain);

    std::deque<uint32_t> mFreeBufferIds;
    ALCcontext* mContext = nullptr;
    ALCdevice* mDevice = nullptr;
    uint32_t mSource = 0;
    uint32_t mBufferIds[kBufferCount] = {};
    bool mBuffersMade = false;
    std::vector<uint8_t> mInterleaveBuffer;
    std::vector<uint8_t> mConvertBuffer;
    int32_t mPollUs = 0;
    int mAlFormat = 0;
    bool mFloatToS16 = false;
    // The gain last applied while not muted (restored on unmute).
    float mAppliedGain = 1.0f;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
