#pragma once

#include <atomic>
#include <cstdint>

#include "core/yqbkit/BaseRef.h"
#include "core/zvm/AVBuffer.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// A playback clock: where playback is now, in milliseconds of media time.
// Each outlet owns one (NormalClock or NoBackClock) and the player may own a
// real-time one (RealClock); the option store publishes the main clock as
// object 93, the audio clock as 94 and the video clock as 95.
//
// "Now" is the monotonic system time in ms (AVTime::getSystemTimeV1), read
// through a per-clock time source that tests replace with setTimeSource.
//
// Threads: no lock. The owning outlet updates its clock while the player and
// the other outlet read it; every field is one atomic word, so a reader may
// combine fields of two successive updates. The pending seek target is
// exchanged atomically (the reader thread sets it, an outlet clears it).
//
// Ownership: counted through the base kit's BaseRef (starts at 1, owned by
// its creator).
class AVClock : public yqbkit::BaseRef {
public:
    using TimeSource = int64_t (*)();

    enum : int32_t { kPaused = 0, kRunning = 1, kStopped = 2 };
    // 64-bit key of the pending seek target (-1: none).
    static constexpr int kKeyPendingSeek = 46001;

    AVClock();
    ~AVClock() override;

    AVClock(const AVClock&) = delete;
    AVClock& operator=(const AVClock&) = delete;

    // Stores the speed (only the real clock uses it).
    virtual void setSpeed(float speed);
    virtual long long getTimestamp() const = 0;
    virtual long long getPlayDuration() const = 0;
    virtual long long getDefaultFrameDuration() const = 0;
    // The base clears the pending seek target once ts has reached it; every
    // derived clock calls it at the end of its own update.
    virtual void updateTimestamp(long long ts);
    virtual void updateDuration(long long duration) = 0;
    virtual void setFrameRate(int num, int den) = 0;
    virtual long long getUpdateTime() const = 0;
    virtual long long getDuration() const = 0;
    virtual long long getPts();
    // The base bodies only set the state (1, 0, 1, 2); derived clocks call them.
    virtual void start() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void stop() = 0;
    virtual void seek(long long pts) = 0;
    virtual void eof();
    virtual void setIntOption(int key, int value);
    // Key 46001 exchanges the pending seek target; returns the given value.
    virtual long long setInt64Value(int key, unsigned long long value);
    // Key 46001: the pending seek target; other keys the default.
    virtual long long getInt64Value(int key, long long defaultValue);

    // Marks the clock that all outlets follow.
    void setMain(bool main) { mMain.store(main, std::memory_order_release); }
    bool isMain() const { return mMain.load(std::memory_order_acquire); }
    // The start coefficient the audio outlet applies while it starts the clock.
    void setLinearCoefficientSpeed(float coefficient) {
        mLinearCoefficientSpeed.store(coefficient, std::memory_order_relaxed);
    }
    float getLinearCoefficientSpeed() const { return mLinearCoefficientSpeed.load(std::memory_order_relaxed); }

    float getSpeed() const { return mSpeed.load(std::memory_order_relaxed); }
    int state() const { return mState.load(std::memory_order_relaxed); }
    bool isEof() const { return mEof.load(std::memory_order_relaxed); }
    // The clock was given a time since its start.
    bool hasTimestamp() const { return mHasTimestamp.load(std::memory_order_relaxed); }

    // Replaces the source of "now" (null: the system's); for tests.
    void setTimeSource(TimeSource source);

protected:
    int64_t now() const;

    std::atomic<bool> mMain{false};
    std::atomic<bool> mEof{false};
    std::atomic<int32_t> mState{kStopped};
    std::atomic<int64_t> mPts{0};
    std::atomic<int64_t> mDuration{50};
    std::atomic<int64_t> mResumeTime{-1};
    std::atomic<int64_t> mPlayDuration{0};
    std::atomic<float> mSpeed{1.0f};
    std::atomic<float> mLinearCoefficientSpeed{1.0f};
    std::atomic<bool> mHasTimestamp{false};
    std::atomic<int64_t> mPendingSeekTarget{-1};

private:
    std::atomic<TimeSource> mTimeSource;
};

// The outlets' clock: the last timestamp plus the time since it was set,
// frozen at a pause (the interpolated part is dropped), running on in wall
// time from the end position after eof().
class NormalClock : public AVClock {
public:
    NormalClock(bool resumeSetsUpdateTime, bool resumeClearsEof, bool seekWithoutTimestamp);
    ~NormalClock() override;

    long long getTimestamp() const override;
    long long getPlayDuration() const override;
    long long getDefaultFrameDuration() const override;
    void updateTimestamp(long long ts) override;
    void updateDuration(long long duration) override;
    // Ignored when either is 0; else den * 1000 / num ms, 60 above 100 ms.
    void setFrameRate(int num, int den) override;
    long long getUpdateTime() const override;
    long long getDuration() const override;
    void start() override;
    void pause() override;
    void resume() override;
    void stop() override;
    void seek(long long pts) override;
    void eof() override;
    // 42853: the speed workaround (value > 0); other keys are ignored.
    void setIntOption(int key, int value) override;

    bool speedWorkaround() const { return mSpeedWorkaround.load(std::memory_order_relaxed); }

protected:
    // mPts plus the time since the last update while running.
    int64_t interpolated() const;

    std::atomic<int64_t> mDefaultFrameDuration{30};
    std::atomic<int64_t> mUpdateTime{0};
    const bool mResumeSetsUpdateTime;
    const int32_t mResumeClearsEof;
    const bool mSeekWithoutTimestamp;
    std::atomic<bool> mSpeedWorkaround{false};
};

// A clock that never jumps back at a pause: the pause freezes the current
// time. Shares the normal clock's frame-duration, update and seek rules.
class NoBackClock : public NormalClock {
public:
    NoBackClock(bool resumeSetsUpdateTime, bool resumeClearsEof, bool seekWithoutTimestamp);
    ~NoBackClock() override;

    long long getTimestamp() const override;
    long long getPlayDuration() const override;
    void pause() override;
    void resume() override;
    void stop() override;
    void eof() override;
    void setIntOption(int key, int value) override;
};

// Wall-clock time scaled by the playback speed: the player's main clock when
// it plays without an audio clock. With scaleElapsedOnly only the time since
// the anchor is scaled (mPts + elapsed * speed), otherwise the whole played
// time ((mPts + elapsed) * speed). Products are single-precision and
// truncated toward zero.
class RealClock : public AVClock {
public:
    explicit RealClock(int scaleElapsedOnly);
    ~RealClock() override;

    // Ignored unless s > 0 and it differs by more than 0.01; the time then
    // runs on unbroken from the current position at the new speed.
    void setSpeed(float speed) override;
    long long getTimestamp() const override;
    long long getPlayDuration() const override;
    long long getDefaultFrameDuration() const override;
    // Moves mPts only (the anchor stays).
    void updateTimestamp(long long ts) override;
    void updateDuration(long long duration) override;
    // den * 1000 / num ms when both are non-zero (no upper clamp).
    void setFrameRate(int num, int den) override;
    long long getUpdateTime() const override;
    long long getDuration() const override;
    long long getPts() override;
    void start() override;
    void pause() override;
    void resume() override;
    void stop() override;
    void seek(long long pts) override;
    void eof() override;

private:
    const int32_t mScaleElapsedOnly;
};

// The camera rotation the player hands to the picture path (buffer type 8):
// the two values of the player's rotation call, as 4-byte floats under keys
// 208 and 209.
class CamRotationBuffer : public AVBuffer {
public:
    CamRotationBuffer(float first, float second);
    ~CamRotationBuffer() override;

    // 208 / 209: copies the float; -1 when out is null or size is below 4.
    int getValue(int key, void* out, unsigned long size) const override;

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
