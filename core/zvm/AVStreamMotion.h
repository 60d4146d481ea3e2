#pragma once

#include <cstdint>
#include <unordered_map>
#include <variant>

#include "core/utils/AVSleep.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/BaseRef.h"

namespace com {
namespace xq {
namespace zvm {

class AVBuffer;

// A motion's configuration: integer key -> a 32-bit or a 64-bit integer.
using AVMotionValue = std::variant<int32_t, int64_t>;
using AVMotionConfig = std::unordered_map<int, AVMotionValue>;

// A playback policy (pre-render, buffering, buffering detection) that the
// base player runs at decisive moments. A motion never touches the pipeline:
// it reads status, sends events and pulls buffers through its proxy.
class AVStreamMotion {
public:
    virtual ~AVStreamMotion();
    virtual int startMotion() = 0;
    // Applies settingConfig to a later map; returns 0.
    virtual int updateConfig(AVMotionConfig& config);
    // Reads the motion's keys from the map; the base reads none.
    virtual void settingConfig(AVMotionConfig& config);
};

// What a motion may ask of the player. Every answer of the base is -1.
class AVStreamMotionProxy : public virtual BaseRef {
public:
    virtual int getMotionStatusInt(int key);
    virtual int sendMotionEventInt(int key, int value);
    virtual int64_t getMotionStatusInt64(int key);
    virtual int sendMotionEventInt64(int key, long long value);
    ~AVStreamMotionProxy() override;
};

// A proxy that also moves buffers. Through its virtual bases a motion can
// read the player's state and sleep on the player's sleeper, so that a stop
// or a wake-up of the player ends the motion's wait.
class AVStreamMotionDataProxy : public virtual AVStreamMotionProxy,
                                public virtual BaseRef,
                                public virtual utils::AVState,
                                public virtual utils::AVSleep {
public:
    ~AVStreamMotionDataProxy() override;
    // Takes a buffer of the stream into out: 0, or -1 with out untouched.
    virtual int pullMotionData(AVBuffer*& out, int slot, int wait);
    // Hands a buffer back for the stream to go on downstream: 0, or -1 with
    // the buffer untouched (still the caller's).
    virtual int writeMotionDataBack(AVBuffer*& buffer, int slot);
};

} // namespace zvm
} // namespace xq
} // namespace com
