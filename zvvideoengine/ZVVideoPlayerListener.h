#pragma once

// The bridge from the player client to the engine: player notifications
// become messages on the engine looper, whose handler hands them to the
// engine's state machine on the looper thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/ALooper.h"
#include "player/DADuvudaClient.h"

namespace ondrix {
namespace zvvideoengine {

class ZVVideoEngineOpaque;

// The notification message's value (what 0, an object value).
struct ZVPlayerNotice {
    int code;
    int value;
    std::string text; // an error's cause (code 0); empty otherwise
};

class ZVVideoPlayerListener : public ondrix::player::DADuvudaListener {
public:
    ZVVideoPlayerListener(ZVVideoEngineOpaque* engine, const std::shared_ptr<AHandler>& handler);
    ~ZVVideoPlayerListener() override;

    // Posts {code, value} to the engine looper (any thread; never blocks
    // on the engine), with the text of an error (code 0: its cause); extra
    // is not forwarded. Dropped once the engine began its teardown.
    void onInfo(int code, int value, int extra, const char* text) override;
    // The engine's onLog on the calling thread.
    void onLog(int a, int b, const char* text) override;

    // Teardown began: later notifications are dropped.
    void detachEngine() { mEngine.store(nullptr); }

private:
    std::atomic<ZVVideoEngineOpaque*> mEngine;
    std::weak_ptr<AHandler> mHandler;
};

class ZVVideoEngineHandler : public AHandler {
public:
    explicit ZVVideoEngineHandler(ZVVideoEngineOpaque* engine) : mEngine(engine) {}
    ~ZVVideoEngineHandler() override { mEngine.store(nullptr); }

    void onMessageReceived(const std::shared_ptr<AMessage>& msg) override;
    void detachEngine() { mEngine.store(nullptr); }

private:
    std::atomic<ZVVideoEngineOpaque*> mEngine;
};

// How long the medium was playing, in milliseconds. Not synchronised: the
// engine uses it under its own mutex.
class ZVVideoPlayDuration {
public:
    using Clock = int64_t (*)();
    // The monotonic clock in milliseconds.
    static int64_t monotonicNowMs();

    explicit ZVVideoPlayDuration(Clock clock = &monotonicNowMs) : mClock(clock) {}

    void start();
    void stop();
    // The total up to now, without stopping.
    int getPlayedDuration();
    void clear();
    void reset();
    bool isRunning() const { return mRunning != 0; }

private:
    Clock mClock;
    int32_t mRunning = 0;
    int32_t mTotal = 0;
    int64_t mStart = 0;
};

} // namespace zvvideoengine
} // namespace ondrix
