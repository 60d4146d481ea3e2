#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/utils/AVSleep.h"
#include "core/yqbkit/RefPtr.h"
#include "core/yqbkit/String.h"
#include "core/zvm/AVClock.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVProcessor.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/FFioCallback.h"
#include "core/zvm/Light.h"
#include "core/zvm/Thread2.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

class MaskStream;
}  // namespace player
struct AVMessage;
namespace player {

// The player's side stage for mask data ("danmu mask"): one class for two
// features told apart by the kind, the mask barrage (type 1300, kind 11,
// enable key 804, host interface at pointer key 805) and the AI barrage
// (1500, 13, 810, 811). Its thread opens the mask file through a MaskStream,
// hands the SVG text of the entry of the current play time to the host's
// MaskInfoInterface and paces itself by the entries' lengths. Only the mask
// barrage reports its outcome to the player (message 34, code 49:
// -499962 open failed, -499961 read failed, 0 the mask ended).
//
// Threads: the stage thread runs process(), the stream's reads and the host
// calls; the player's threads call open, start, stop, close, write and the
// setters. Paused, enabled and the seek target are atomics re-read every
// pass. stop() wakes the sleep and shuts the stream's I/O down before it
// joins, so a blocked read or a long sleep ends promptly. The stream holder
// is swapped under a mutex (the player asks for its downloaded bytes).
class MaskFormater : public AVSource, public AVBaseProcessor {
public:
    static constexpr int kOpenFailed = -499962;
    static constexpr int kReadFailed = -499961;

    MaskFormater(int id, AVSource* player, int type, int kind, yqbkit::String&& address);
    ~MaskFormater() override;

    int setIntValue(int key, int value) override;
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    long getPtrValue(int key) const override;
    int open() override;
    void close() override;
    int start() override;
    void stop() override;
    int write(AVBuffer* buffer) override;
    int addSource(AVSource* player) override;

    int process() override;

    int64_t getDownloadSize() const;
    int64_t seekTarget() const { return mSeekTarget.load(std::memory_order_relaxed); }

protected:
    // The stage's waits (ms): a test may observe them.
    virtual void sleepMs(int64_t ms);
    // Posts a message on the stage's handler.
    virtual void postToPlayer(AVMessage& msg);

private:
    int openDanmuMask();
    int renderMaskPacket(AVBuffer* buffer);
    void notifyMaskInfo(int result);
    void notifyCompleted() { notifyMaskInfo(0); }
    bool testEnd();
    const char* featureName() const;
    bool started() const { return getState() == utils::AVState::kStarted; }
    int configInt(int key, int defaultValue) const;
    Light<MaskStream> stream() const;

    std::atomic<int> mSerial{-1};
    std::atomic<int64_t> mSeekTarget{-1};
    Light<MaskStream> mStream;
    mutable std::mutex mStreamMutex;
    int64_t mLastEntryLength = 0;
    yqbkit::RefPtr<AVClock> mClock;
    yqbkit::RefPtr<AVConfig> mConfig;
    Light<Thread2> mThread;
    IoOpaque mLogContext{nullptr, nullptr};
    yqbkit::String mAddress;
    std::atomic<int> mPaused{0};
    std::atomic<bool> mEnabled{false};
    utils::AVSleep mSleep;
    std::atomic<int64_t> mOpenStart{0};
    std::atomic<int64_t> mOpenEnd{0};
    bool mFastClose = false;
    int mDelayLoading = 0;
    std::atomic<int64_t> mDownloadedTotal{0};
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
