#pragma once

#include <atomic>
#include <cstring>

#include "core/yqbkit/BaseRef.h"
#include "core/zvm/AVBuffer.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// A playback clock: where playback is now, in milliseconds of media time.
// Each outlet owns one and the player may own a real-time one; the option
// store publishes the main clock as object 93, the audio clock as 94 and the
// video clock as 95.
//
// Ownership: counted through the base kit's BaseRef (starts at 1, owned by
// its creator).
class AVClock : public yqbkit::BaseRef {
public:
    AVClock() = default;
    ~AVClock() override = default;

    virtual void setSpeed(float speed) = 0;
    virtual long long getTimestamp() const = 0;
    virtual long long getPlayDuration() const = 0;
    virtual long long getDefaultFrameDuration() const = 0;
    virtual void updateTimestamp(long long ts) = 0;
    virtual void updateDuration(long long duration) = 0;
    virtual void setFrameRate(int num, int den) = 0;
    virtual long long getUpdateTime() const = 0;
    virtual long long getDuration() const = 0;
    virtual long long getPts() = 0;
    virtual void start() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void stop() = 0;
    virtual void seek(long long pts) = 0;
    virtual void eof() = 0;
    virtual void setIntOption(int key, int value) = 0;
    virtual long long setInt64Value(int key, unsigned long long value) = 0;
    virtual long long getInt64Value(int key, long long defaultValue) = 0;

    // Marks the clock that all outlets follow.
    void setMain(bool main) { mMain.store(main, std::memory_order_release); }
    bool isMain() const { return mMain.load(std::memory_order_acquire); }
    // The clock was given a time since its start.
    bool hasTimestamp() const { return mHasTimestamp.load(std::memory_order_relaxed); }

protected:
    std::atomic<bool> mHasTimestamp{false};

private:
    std::atomic<bool> mMain{false};
};

// The camera rotation the player hands to the picture path (buffer type 8):
// the two values of the player's rotation call, as 4-byte floats under keys
// 208 and 209.
class CamRotationBuffer : public AVBuffer {
public:
    CamRotationBuffer(float first, float second) : AVBuffer(kBufferCameraRotation), mFirst(first), mSecond(second) {}
    ~CamRotationBuffer() override = default;

    // 208 / 209: copies the float; -1 when out is null or size is below 4.
    int getValue(int key, void* out, unsigned long size) const override {
        const int k = valueKey(key);
        if (k != 208 && k != 209) return AVBuffer::getValue(key, out, size);
        if (out == nullptr || size < sizeof(float)) return -1;
        const float value = k == 208 ? mFirst : mSecond;
        std::memcpy(out, &value, sizeof(value));
        return 0;
    }

    float first() const { return mFirst; }
    float second() const { return mSecond; }

private:
    const float mFirst;
    const float mSecond;
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
