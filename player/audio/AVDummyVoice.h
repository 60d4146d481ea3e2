#pragma once

#include <cstdint>

#include "core/utils/AVSleep.h"
#include "player/audio/AVVoice.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// Voice 309: no device. It consumes PCM and, when the parent's key 25075 is
// positive, paces the outlet's thread by sleeping each buffer's duration, so
// that the audio clock advances as if the audio were played. A stop or close
// from another thread ends a sleep at once.
class AVDummyVoice : public AVVoice {
public:
    // Reads AVConfig 42007 (accurate sleep) from the parent's configuration.
    explicit AVDummyVoice(AVSource* parent);
    ~AVDummyVoice() override;

    void stop() override;
    void close() override;
    // Control 4 starts, control 3 stops a started voice, PCM is consumed while
    // started; then the base handles the buffer. -1 for a null buffer.
    int write(AVBuffer* buffer) override;

    // The accurate sleep for a buffer of durationMs: its target (µs, 400 µs
    // short of the duration) less the debt of earlier oversleeping; a debt
    // larger than the target is dropped first.
    static int64_t accurateSleepUs(int64_t durationMs, int64_t& debtUs);

    int64_t sleepDebtUs() const { return mSleepDebtUs; }

protected:
    int writeBlock(AVBuffer* buffer);

private:
    utils::AVSleep mSleeper;
    int32_t mAccurateSleep = 0;
    int64_t mSleepDebtUs = 0;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
