#pragma once

#include <cstdint>

#include "core/zvm/AVStreamMotion.h"
#include "core/zvm/BaseRef.h"
#include "core/zvm/Strong.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The buffering policies the base player runs from its play loop. Each sees
// the pipeline only through its proxy, which it holds counted; the player
// drops its motions when it stops its modules, which ends that cycle.

// Decides whether playback must enter buffering now (startMotion: 1 yes,
// 0 no) and keeps two reports of its last run.
class AVStreamBufferingDetectMotion : public AVStreamMotion, public virtual BaseRef {
public:
    explicit AVStreamBufferingDetectMotion(const Strong<AVStreamMotionProxy>& proxy);
    explicit AVStreamBufferingDetectMotion(Strong<AVStreamMotionProxy>&& proxy);
    AVStreamBufferingDetectMotion(const Strong<AVStreamMotionProxy>& proxy, const AVMotionConfig& config);
    AVStreamBufferingDetectMotion(Strong<AVStreamMotionProxy>&& proxy, AVMotionConfig&& config);
    ~AVStreamBufferingDetectMotion() override;

    int startMotion() override;
    // Key 0: the stall flag (0 or 1); key 1: the weight sum of the streams
    // that ran dry; any other key -1. Compared on the low 16 bits.
    virtual int getMotionInfoInt(int key);

protected:
    // For policies of their own that do not use a proxy.
    AVStreamBufferingDetectMotion() = default;
    virtual int64_t nowMs() const;

private:
    int status(int key, int slot = 0);

    Strong<AVStreamMotionProxy> mProxy;
    uint8_t mStall = 0;
    int32_t mSum = 0;
};

// Runs one buffering pass until it ends or the player stops running
// (startMotion answers 0). Reads configuration key 13 (ignore video).
class AVStreamBufferingMotion : public AVStreamMotion, public virtual BaseRef {
public:
    explicit AVStreamBufferingMotion(const Strong<AVStreamMotionDataProxy>& proxy);
    explicit AVStreamBufferingMotion(Strong<AVStreamMotionDataProxy>&& proxy);
    AVStreamBufferingMotion(const Strong<AVStreamMotionDataProxy>& proxy, const AVMotionConfig& config);
    AVStreamBufferingMotion(Strong<AVStreamMotionDataProxy>&& proxy, AVMotionConfig&& config);
    ~AVStreamBufferingMotion() override;

    int startMotion() override;
    void settingConfig(AVMotionConfig& config) override;
    // True when buffering may end; sends event 12 once buffering timed out.
    virtual bool isBufferingEnd();

protected:
    AVStreamBufferingMotion() = default;
    virtual int64_t nowMs() const;

private:
    int status(int key, int slot = 0);

    Strong<AVStreamMotionDataProxy> mProxy;
    int32_t mIgnoreVideo = 0;
};

// Reads a 32-bit configuration key with insert-on-miss: a missing key is
// added holding 0. The field changes only when the value holds 32 bits.
void motionConfigInt(AVMotionConfig& config, int key, int32_t& field);
// The same for a 64-bit key (a missing key is added holding the 32-bit 0,
// which leaves the field unchanged).
void motionConfigInt64(AVMotionConfig& config, int key, int64_t& field);

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
