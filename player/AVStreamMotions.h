#pragma once

#include "core/zvm/AVStreamMotion.h"
#include "core/zvm/BaseRef.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The buffering policies the base player runs from its play loop. The base
// player holds each in a Strong and only calls the operations below; the
// policies' construction belongs to their own code.

// Decides whether playback must enter buffering now (startMotion: 1 yes,
// 0 no) and keeps two reports of its last run.
class AVStreamBufferingDetectMotion : public AVStreamMotion, public virtual BaseRef {
public:
    ~AVStreamBufferingDetectMotion() override = default;
    // Key 0: the stall flag (0 or 1); key 1: the weight sum of the streams
    // that ran dry; any other key -1. Compared on the low 16 bits.
    virtual int getMotionInfoInt(int key) = 0;
};

// Runs one buffering pass until it ends or the player stops running
// (startMotion answers 0). Reads configuration keys 13 and 14.
class AVStreamBufferingMotion : public AVStreamMotion, public virtual BaseRef {
public:
    ~AVStreamBufferingMotion() override = default;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
