// The mask and AI-barrage stage: timed delivery of mask entries to the host.

#include "player/demux/MaskFormater.h"

#include <cmath>
#include <cstdlib>

#include "core/utils/AVUrlLog.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/AVThread2Factory.h"
#include "core/zvm/MaskInfoInterface.h"
#include "player/demux/MaskStream.h"
#include "player/demux/SideStreamPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kLogFile = "MaskFormater.cpp";
constexpr int kKindMask = 11;
constexpr int kKindBarrage = 13;
constexpr int kIdleSleepMs = 50;
constexpr int kMaxFrameSleepMs = 40;
constexpr double kSeekWindowMs = 500.0;

} // namespace

MaskFormater::MaskFormater(int id, AVSource* player, int type, int kind, yqbkit::String&& address)
    : AVSource(type, kind, id, player), mAddress(std::move(address)) {
    setName("danmu mask");
}

MaskFormater::~MaskFormater() { close(); }

const char* MaskFormater::featureName() const { return features() == kKindBarrage ? "AI Barrage" : "Mask Barrage"; }

// Until open() has obtained a configuration, each lookup gives the caller's default.
int MaskFormater::configInt(int key, int defaultValue) const {
    return mConfig ? mConfig->getIntValue(key, defaultValue) : defaultValue;
}

// Hands out a copy taken under the lock, so callers can work with the stream for as long as they
// need without holding the mutex.
Light<MaskStream> MaskFormater::stream() const {
    std::lock_guard<std::mutex> lock(mStreamMutex);
    return mStream;
}

int MaskFormater::addSource(AVSource* player) {
    if (!player) return -1;
    return AVSource::addSource(player);
}

int MaskFormater::setIntValue(int key, int value) {
    const int k = valueKey(key);
    if (k == 804 || k == 810) {
        // Both keys drive the same switch. The worker is not woken here; it sees the change at its
        // next poll, after a sleep of at most 50 ms when it is idling.
        mEnabled.store(value != 0, std::memory_order_relaxed);
        return 0;
    }
    return AVSource::setIntValue(key, value);
}

int64_t MaskFormater::getDownloadSize() const {
    const Light<MaskStream> current = stream();
    // testEnd() adds each finished pass to the total when the stream loops, and start() sets it
    // back to zero.
    return mDownloadedTotal.load(std::memory_order_relaxed) + (current ? current->getDownloadSize() : 0);
}

unsigned long long MaskFormater::getInt64Value(int key, unsigned long long defaultValue) const {
    switch (valueKey(key)) {
    case 809: return static_cast<unsigned long long>(getDownloadSize());
    case 806: return static_cast<unsigned long long>(mOpenStart.load(std::memory_order_relaxed));
    case 807: return static_cast<unsigned long long>(mOpenEnd.load(std::memory_order_relaxed));
    default: return AVSource::getInt64Value(key, defaultValue);
    }
}

long MaskFormater::getPtrValue(int key) const {
    // The pointer leads to a member that open() fills, so it is valid only while this object
    // lives.
    if (valueKey(key) == 177) return reinterpret_cast<long>(&mLogContext);
    return AVSource::getPtrValue(key);
}

int MaskFormater::open() {
    SIDE_LOGI("start");
    yqbkit::RefDyn<AVConfig> config;
    // The configuration has to be fetched before the configInt() calls below, which would
    // otherwise see only their defaults.
    if (AVSource::getRefDyn(179, config) == 0) mConfig = config.toRefPtr();
    AVSource::open();
    mFastClose = (configInt(49003, 0) & 4096) != 0;
    mDelayLoading = AVSource::getIntValue(808, 0);
    SIDE_LOGI("mask: delay loading: %d, fast close: %d", mDelayLoading, mFastClose ? 1 : 0);
    side::copyLogContext(*this, configInt(49035, 0), mLogContext);
    return 0;
}

int MaskFormater::start() {
    // With this setting at 2 a repeated start is a no-op that reports success; with other values
    // it runs the whole sequence again.
    if (configInt(49001, 0) == 2 && started()) {
        SIDE_LOGI("already start");
        return 0;
    }
    // Kept for notifyMaskInfo(), which stamps it on its messages as lifeId.
    mSerial.store(AVSource::getIntValue(450, -1), std::memory_order_relaxed);
    SIDE_LOGI("to start");
    mPaused.store(0, std::memory_order_relaxed);
    mDownloadedTotal.store(0, std::memory_order_relaxed);
    yqbkit::RefDyn<AVClock> clock;
    mClock = AVSource::getRefDyn(93, clock) == 0 ? clock.toRefPtr() : yqbkit::RefPtr<AVClock>();
    // The state has to change before the thread starts, because process() returns at once when
    // started() is false.
    AVSource::start();
    if (mFastClose) parentBox().reset(parent());
    Light<AVBaseProcessor> processor(static_cast<AVBaseProcessor*>(this));
    const int result = AVThread2Factory::startThread(mThread, this, processor, "danmu mask");
    SIDE_LOGI("to end");
    return result;
}

void MaskFormater::stop() {
    if (getState() == utils::AVState::kStopped) return;
    // The order matters: the state changes first, so the woken worker finds started() false and
    // leaves its loop. Stopping the stream comes before the join, so that it happens while the
    // worker may still be reading. A worker that ended by itself left the state at kEnded, not
    // kStopped, so its thread is still joined here.
    AVSource::stop();
    mSleep.wakeup2();
    mOpenStart.store(0, std::memory_order_relaxed);
    mOpenEnd.store(0, std::memory_order_relaxed);
    mSeekTarget.store(-1, std::memory_order_relaxed);
    if (const Light<MaskStream> current = stream()) current->stop();
    if (mThread) mThread->join();
}

void MaskFormater::close() {
    if (getState() == utils::AVState::kClosed && !stream()) return;
    SIDE_LOGI("to start");
    // The worker uses stream() in its loop without a null check, so it must be joined before the
    // stream is dropped below.
    stop();
    AVSource::close();
    Light<MaskStream> old;
    {
        std::lock_guard<std::mutex> lock(mStreamMutex);
        old = mStream;
        mStream.reset(nullptr);
    }
    // Closed outside the lock, so that callers of stream() do not wait for it.
    if (old) old->close();
    SIDE_LOGI("to end");
}

// Takes control buffers and ignores the rest. Key 98 chooses the action: 1 stores the seek target
// from key 113, 3 pauses and 4 resumes. The wake-up lets a sleeping worker act on it without
// waiting out its current sleep.
int MaskFormater::write(AVBuffer* buffer) {
    if (!buffer || buffer->bufType() != kBufferControl) return 0;
    switch (buffer->getIntValue(98, -1)) {
    case 1: mSeekTarget.store(buffer->getIntValue(113, -1), std::memory_order_relaxed); break;
    case 3: mPaused.store(1, std::memory_order_relaxed); break;
    case 4: mPaused.store(0, std::memory_order_relaxed); break;
    default: break;
    }
    mSleep.wakeup2();
    return 0;
}

void MaskFormater::notifyMaskInfo(int result) {
    if (features() != kKindMask) return;
    AVMessage msg(kMsgIsMaskInfo, sourceId(), kAVMsgTargetWrapper, 49, result);
    msg.lifeId = mSerial.load(std::memory_order_relaxed);
    msg.sendType = kAVMsgPost;
    postToPlayer(msg);
    msg.release();
}

void MaskFormater::postToPlayer(AVMessage& msg) {
    // Without a handler the message is dropped silently; the caller releases it in either case.
    if (const yqbkit::RefPtr<AVHandler>& h = handler()) h->postMessage(msg, 0);
}

void MaskFormater::sleepMs(int64_t ms) {
    if (ms <= 0) return;
    mSleep.sleepLock();
    // Tested with the lock held, so a sleep that begins after stop() has changed the state does
    // not wait at all.
    if (started()) mSleep.wait(ms);
    mSleep.sleepUnlock();
}

// Serves both the first opening and each loop pass: the MaskStream is created once and then
// reopened. It returns 0 or the negative code of the step that failed.
int MaskFormater::openDanmuMask() {
    Light<MaskStream> current = stream();
    if (!current) {
        current = Light<MaskStream>::makeNew(sourceId(), mAddress);
        current->addSource(this);
        {
            std::lock_guard<std::mutex> lock(mStreamMutex);
            mStream = current;
        }
        SIDE_LOGI("mask: open url: %s", utils::av_url_for_log(mAddress.c_str()).c_str());
    }
    // Zero means not yet recorded, so a loop pass keeps the times of the first opening until
    // stop() clears them.
    if (mOpenStart.load(std::memory_order_relaxed) == 0) {
        mOpenStart.store(side::wallClockMs(), std::memory_order_relaxed);
        SIDE_LOGI("mask stream start open time:%lld", static_cast<long long>(mOpenStart.load()));
    }
    int result = current->open();
    if (result < 0) {
        SIDE_LOGE("open meida fail.code:%d", result);
        return result;
    }
    if (mOpenEnd.load(std::memory_order_relaxed) == 0) {
        mOpenEnd.store(side::wallClockMs(), std::memory_order_relaxed);
        SIDE_LOGI("mask stream end open time:%lld", static_cast<long long>(mOpenEnd.load()));
    }
    result = current->start();
    if (result < 0) {
        SIDE_LOGE("start meida stream fail.code:%d", result);
        return result;
    }
    return 0;
}

int MaskFormater::renderMaskPacket(AVBuffer* buffer) {
    const int64_t pts = static_cast<int64_t>(buffer->getInt64Value(67, static_cast<unsigned long long>(-1)));
    const char* svg = reinterpret_cast<const char*>(buffer->getData());
    // A skipped entry leaves mLastEntryLength alone, so process() paces it with the length of the
    // entry before.
    if (pts < 0 || !svg || buffer->getSize() == 0 || !*svg) return 0;
    mLastEntryLength = static_cast<int64_t>(buffer->getInt64Value(76, 15));
    const int key = features() == kKindBarrage ? 811 : features() == kKindMask ? 805 : 0;
    // Looked up for each entry, so a host interface that appears or goes away during playback is
    // noticed. The text is passed without its size and must end in a zero byte; it belongs to the
    // buffer, which process() gives back right after this call.
    auto* host = key ? reinterpret_cast<MaskInfoInterface*>(getPtrValue(key)) : nullptr;
    if (host) {
        host->onMaskInfo(0, static_cast<int>(pts), svg);
    } else {
        SIDE_LOGI("mask call back is nullptr");
        // Range mode: wait for the host's interface, which ends the wait too.
        while (AVSource::getIntValue(25143, 0) != 0 && started() &&
               !reinterpret_cast<MaskInfoInterface*>(getPtrValue(key))) {
            sleepMs(kIdleSleepMs);
        }
    }
    int64_t target = mSeekTarget.load(std::memory_order_relaxed);
    // An entry less than 500 ms from the target completes the seek: for target 10000, pts 9600
    // clears it and pts 9500 does not. Once cleared, a paused worker goes idle again.
    if (std::fabs(static_cast<double>(target) - static_cast<double>(pts)) < kSeekWindowMs) {
        mSeekTarget.compare_exchange_strong(target, -1); // a newer seek stays
    }
    return 0;
}

// True asks for another pass, false means playback is over. The loop setting is read anew at each
// end of stream, so it can be changed while playing.
bool MaskFormater::testEnd() {
    const int loop = AVSource::getIntValue(250, 0);
    SIDE_LOGI("check loop:%d", loop);
    if (loop == 0 || !started()) return false;
    SIDE_LOGI("---------->formater loop player------");
    if (const Light<MaskStream> current = stream()) mDownloadedTotal.fetch_add(current->getDownloadSize());
    return true;
}

int MaskFormater::process() {
    if (!started()) return 0;
    auto finish = [this]() {
        if (const Light<MaskStream> current = stream()) current->stop();
        setState(utils::AVState::kEnded);
        SIDE_LOGI(" --------------------->end mask process.<---------------------");
        return 0;
    };
    // With delayed loading nothing is opened until the stage is enabled. Otherwise the stream
    // opens at once and only the reading waits for the switch.
    if (mDelayLoading) {
        while (!mEnabled.load(std::memory_order_relaxed)) {
            if (!started()) {
                SIDE_LOGI(" --------------------->end mask process.<---------------------");
                return 0;
            }
            sleepMs(kIdleSleepMs);
        }
    }
    SIDE_LOGI("will open mask file.");
    if (openDanmuMask() != 0) {
        setState(utils::AVState::kEnded);
        notifyMaskInfo(kOpenFailed);
        SIDE_LOGI(" --------------------->end mask process.<---------------------");
        return 0;
    }
    SIDE_LOGI("run begin. feature: %s", featureName());
    bool ended = false;
    while (started()) {
        // A pending seek lets the loop run even while paused, so that the entry at the new
        // position still reaches the host. Being disabled holds it back in either case.
        if ((mPaused.load(std::memory_order_relaxed) && mSeekTarget.load(std::memory_order_relaxed) == -1) ||
            !mEnabled.load(std::memory_order_relaxed)) {
            sleepMs(kIdleSleepMs);
            continue;
        }
        const Light<MaskStream> current = stream();
        AVBuffer* buffer = nullptr;
        const int result = current->read(buffer, 0);
        if (result >= 0 && buffer) {
            renderMaskPacket(buffer);
            buffer->giveBack();
        } else if (result == side::kEndOfStream) {
            if (!testEnd()) {
                ended = true;
                break;
            }
            SIDE_LOGI("will open mask file.");
            if (openDanmuMask() != 0) {
                setState(utils::AVState::kEnded);
                notifyMaskInfo(kOpenFailed);
                SIDE_LOGI(" --------------------->end mask process.<---------------------");
                return 0;
            }
            SIDE_LOGI("run begin. feature: %s", featureName());
            continue;
        } else if (result > 0) {
            continue;
        } else if (result < 0) {
            notifyMaskInfo(kReadFailed);
            SIDE_LOGE("mask: render failed: %d", kReadFailed);
            return finish();
        }
        // Pacing.
        if (mLastEntryLength > 0 && mLastEntryLength < 1000) {
            sleepMs(mLastEntryLength);
        } else {
            const long long frame = mClock ? mClock->getDefaultFrameDuration() : 0;
            if (frame > 0 && frame < 1000) sleepMs(frame < kMaxFrameSleepMs ? frame : kMaxFrameSleepMs);
        }
    }
    if (ended) {
        notifyCompleted();
        SIDE_LOGI("mask: render end");
    }
    return finish();
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
