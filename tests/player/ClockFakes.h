/*
 * Stands in for a playback clock without keeping any state: a start, seek or timestamp update
 * leaves later reads unchanged, so a fake that should connect the two must override both sides.
 */
#pragma once

#include "core/zvm/AVClock.h"

namespace zvtest {

// A clock that answers everything neutrally: times 0, int64 values the
// caller's default. Fakes override what their test looks at.
class NullClock : public com::xq::zvm::player::AVClock {
public:
    void setSpeed(float) override {}
    long long getTimestamp() const override { return 0; }
    long long getPlayDuration() const override { return 0; }
    long long getDefaultFrameDuration() const override { return 0; }
    void updateTimestamp(long long) override {}
    void updateDuration(long long) override {}
    void setFrameRate(int, int) override {}
    long long getUpdateTime() const override { return 0; }
    long long getDuration() const override { return 0; }
    long long getPts() override { return 0; }
    void start() override {}
    void pause() override {}
    void resume() override {}
    void stop() override {}
    void seek(long long) override {}
    void eof() override {}
    void setIntOption(int, int) override {}
    long long setInt64Value(int, unsigned long long) override { return 0; }
    // The caller sees what it would see for an unknown key, even after setInt64Value, which drops
    // its value and answers 0.
    long long getInt64Value(int, long long defaultValue) override { return defaultValue; }
};

} // namespace zvtest
