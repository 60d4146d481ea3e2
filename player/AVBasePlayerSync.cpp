// The play loop's steps: starting play, the control checks, the choice of
// the next stream, the end of the streams and loop playback, the wait for
// data, the outlets' reads and the render-gap monitor.
#include <cinttypes>
#include <cstdint>
#include <cstdlib>

#include "core/utils/AVLogger.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/AVParameter.h"
#include "core/zvm/AVThread2Factory.h"
#include "player/AVBasePlayer.h"
#include "player/AVStreamPreRenderMotion.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AVBasePlayerSync.cpp";

#define SY_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

constexpr int kPlayerModule = 800;
constexpr int kAllTargets = 268435455;
// A non-zero value under this key makes checkEofBuffer drop the end buffer.
constexpr int kKeyStale = 202;
constexpr int kKeyFrameRate = 39;
constexpr int kLoopEnd = 251658240; // 0xf000000: the stream restarts
// An end buffer with this serial is accepted whatever mSerial is.
constexpr int kPreRollSerial = -2;
// Last value of mStreamEnded: 0 is running, 1 means the end is queued, 2 means the check buffer
// has come back. recycle() sets it and playStreamsEof() waits for it.
constexpr int kPlayedOut = 2;

} // namespace

// ---------------------------------------------------------------------------
// play

int AVBasePlayer::play(bool startPaused) {
    // Needs mSetted to be 3, otherwise it returns -1. The first call sets state, clock, queues and
    // thread; a call on a started player only sends the events and wakes the loop. That is how a
    // start with startPaused is later turned into a running one.
    SY_LOG(AV_LOG_LEVEL_INFO, "start, %d", startPaused ? 1 : 0);
    if (mSetted.load(std::memory_order_acquire) != 3) {
        SY_LOG(AV_LOG_LEVEL_ERROR, "mSetted is not setting");
        return -1;
    }
    mAutoPaused.store(startPaused, std::memory_order_release);
    if (mThreadOmitted.load(std::memory_order_acquire)) mWaitingForPlay.store(false, std::memory_order_release);
    // Recorded once, at the first play that does not start paused; reset() sets it back to 0.
    if (mBufferingAudioWhenPrerender && !startPaused && mFirstPlayTime.load(std::memory_order_acquire) == 0) {
        mFirstPlayTime.store(timeOfDayMs(), std::memory_order_release);
    }
    if (!startPaused) {
        if (optionInt(376, 0) > 0 && isFormaterExisted()) {
            AVCtlPack0 proceed(kCtlContinue);
            mFormaterPad->sendEvent(&proceed);
        }
        AVCtlPack0 play(kCtlPlay);
        if (isInSourceExisted(0)) inSourceSendEvent(0, &play);
        if (isInSourceExisted(1)) inSourceSendEvent(1, &play);
    }
    if (getState() == kStarted) {
        if (!startPaused) wakeup2();
        return 0;
    }
    // Set before the queues open and the thread starts, because waitBuffer() and read() behave
    // differently while the state is not kStarted.
    setState(kStarted);
    if (!mainClock()) {
        // settingClocks chose no clock: play on a real one.
        if (mSetting) mSetting->setIntValue(150, 1);
        const yqbkit::RefPtr<AVClock> clock = createRealClock();
        setMainClock(clock);
        if (mPanel) mPanel->setRefDyn(93, yqbkit::RefDyn<AVClock>(clock));
    }
    // An earlier stop has closed the queues.
    for (auto& queue : mStreamQueues) queue.open();
    if (!mThreadOmitted.load(std::memory_order_acquire)) {
        const Light<AVBaseProcessor> self(static_cast<AVBaseProcessor*>(this));
        // Without the player's thread factory (no pipeline around), a plain thread.
        if (AVThread2Factory::startThread(mPlayerThread, this, self, "Playe2") != 0) {
            AVThread2Factory::startGlobalThread(mPlayerThread, self, "Playe2");
        }
    }
    SY_LOG(AV_LOG_LEVEL_INFO, "end");
    return 0;
}

yqbkit::RefPtr<AVClock> AVBasePlayer::newRealClock(int scaleElapsedOnly) {
    return yqbkit::RefPtr<AVClock>::makeNew<RealClock>(scaleElapsedOnly);
}

// The player passes itself as the proxy through which the motion reaches it, as the two factories
// below do.
Strong<AVStreamBufferingDetectMotion> AVBasePlayer::newBufferingDetectMotion(AVMotionConfig& config) {
    const Strong<AVStreamMotionProxy> proxy(static_cast<AVStreamMotionProxy*>(this));
    return Strong<AVStreamBufferingDetectMotion>(new AVStreamBufferingDetectMotion(proxy, config));
}

Strong<AVStreamBufferingMotion> AVBasePlayer::newBufferingMotion(AVMotionConfig& config) {
    const Strong<AVStreamMotionDataProxy> proxy(static_cast<AVStreamMotionDataProxy*>(this));
    return Strong<AVStreamBufferingMotion>(new AVStreamBufferingMotion(proxy, config));
}

std::unique_ptr<AVStreamMotion> AVBasePlayer::newPreRenderMotion(AVMotionConfig& config) {
    const Strong<AVStreamMotionDataProxy> proxy(static_cast<AVStreamMotionDataProxy*>(this));
    return std::unique_ptr<AVStreamMotion>(new AVStreamPreRenderMotion(proxy, config));
}

// Applies option 262, or 1.0 when it is not set, to a clock the player drives. It returns 0 even
// if there was no clock to change.
int AVBasePlayer::changePlaySpeed() {
    const float speed = optionFloat(262, 1.0f);
    const yqbkit::RefPtr<AVClock> clock = mainClock();
    if (settingInt(150, 0) == 1 && clock) clock->setSpeed(speed);
    return 0;
}

int AVBasePlayer::notifySpeedChange(int speedMilli) {
    return postMessage(kMsgSpeedChange, kAllTargets, 24, speedMilli);
}

// ---------------------------------------------------------------------------
// Control checks

int AVBasePlayer::checkEofBuffer(AV_PLAY_INFO& info, AVBuffer*& buffer) {
    const int serial = buffer->getIntValue(kCtlKeySerial, -1);
    const int stream = buffer->getIntValue(kCtlKeyStreamIndex, -1);
    const int serialNow = mSerial.load(std::memory_order_acquire);
    const int expired = buffer->getIntValue(kKeyStale, 0);
    // With mSerial at 5, an end of serial 4 is dropped while 5 and -2 pass. The stream test keeps
    // the indexes below within 0 to 2.
    if ((serial != kPreRollSerial && serial != serialNow) || expired != 0 || stream < 0 || stream > 2) {
        SY_LOG(AV_LOG_LEVEL_INFO, "stream: %d, eof buffer expored, serial: %d, mSerial: %d, expired: %d", stream,
               serial, serialNow, expired);
        buffer->giveBack();
        buffer = nullptr;
        return 0;
    }
    // The stream will restart, so only info is marked; mStreamEnded and the player state stay as
    // they are. syncStream finds looped set and calls playLoop.
    if (buffer->getIntValue(kCtlKeyReason, 0) == kLoopEnd) {
        SY_LOG(AV_LOG_LEVEL_INFO, "loop playback %d stream decoded eof", stream);
        {
            yqbkit::ScopedLock lock(mPlayerLock);
            info.eof[stream] = 1;
            info.looped = 1;
        }
        mStreamQueues[stream].enqueue_l(buffer);
        // Queued behind the end buffer, with the player as its recycler. When it is given back,
        // recycle() learns that everything queued before it has been taken.
        AVBuffer* played = new AVCtlPack1(kCtlEndOfStreamCheck, kCtlKeyStreamIndex, stream);
        played->setRecycle(this);
        mStreamQueues[stream].enqueue_l(played);
        return 0;
    }
    SY_LOG(AV_LOG_LEVEL_INFO, "readSource:%d end of player", stream);
    // With option 360 on, the end of the audio ends the video as well. One audio end then sets
    // both marks, so the player goes straight to kEnded.
    const bool copyToVideo = stream == 1 && optionInt(360, 0) != 0;
    bool both;
    {
        yqbkit::ScopedLock lock(mPlayerLock);
        // A second end for the same stream is dropped. The lock is left before giveBack(), so that
        // no recycler runs under the player mutex.
        if (info.eof[stream] != 0) {
            lock.drop();
            buffer->giveBack();
            buffer = nullptr;
            return 0;
        }
        if (copyToVideo) {
            info.eof[0] = 1;
            mStreamEnded[0].store(1, std::memory_order_release);
        }
        info.eof[stream] = 1;
        mStreamEnded[stream].store(1, std::memory_order_release);
        // Stream 2 has no part in this: its end alone does not end the player.
        both = info.eof[0] != 0 && info.eof[1] != 0;
    }
    // Queued outside the player mutex: a queue may call its reader back.
    if (copyToVideo) {
        SY_LOG(AV_LOG_LEVEL_INFO, "copy audio eof to video");
        // Each queue gets a buffer of its own. If cloning fails, the video is still marked as
        // ended and only the buffer is missing.
        AVBuffer* copy = buffer->clone();
        if (copy != nullptr) mStreamQueues[0].enqueue_l(copy);
    }
    mStreamQueues[stream].enqueue_l(buffer);
    if (both) {
        SY_LOG(AV_LOG_LEVEL_INFO, " all stream end of player");
        // Set after the end buffers are queued. read() still hands them out in this state because
        // mStreamEnded is set.
        setState(kEnded);
        return -1;
    }
    SY_LOG(AV_LOG_LEVEL_INFO, "source stream is end.read:%d", stream);
    return 0;
}

// Moves the clock to the seek target, then passes the control on to the outlet. The clock moves
// even if the stream index turns out to be invalid and the buffer is dropped.
int AVBasePlayer::checkSeekInfoBuffer(AV_PLAY_INFO&, AVBuffer*& buffer, int stream) {
    const yqbkit::RefPtr<AVClock> clock = mainClock();
    if (settingInt(150, 0) == 1 && clock) {
        clock->seek(static_cast<long long>(controlValue(*buffer, kCtlKeySeekTarget, 0)));
    }
    if (stream < 0 || stream > 2) {
        buffer->giveBack();
        buffer = nullptr;
        return 0;
    }
    mStreamQueues[stream].enqueue_l(buffer);
    return 0;
}

// Passes on a blank of the current serial and records its time as the stream's last pts. Without
// that, syncStream would take the stream to be lagging behind the other.
int AVBasePlayer::checkBlankBuffer(AV_PLAY_INFO& info, AVBuffer*& buffer, int stream) {
    if (buffer->getIntValue(kCtlKeySerial, -1) != mSerial.load(std::memory_order_acquire) || stream < 0 ||
        stream > 2) {
        buffer->giveBack();
        buffer = nullptr;
        return 0;
    }
    {
        yqbkit::ScopedLock lock(mPlayerLock);
        info.lastPts[stream] = static_cast<int64_t>(buffer->getInt64Value(kCtlKeyTime, 0));
    }
    mStreamQueues[stream].enqueue_l(buffer);
    return 0;
}

// Consumed here: it sets the clock and is given back without entering a queue.
int AVBasePlayer::checkStartTimeBuffer(AV_PLAY_INFO&, AVBuffer*& buffer, int) {
    const yqbkit::RefPtr<AVClock> clock = mainClock();
    if (settingInt(150, 0) == 1 && clock) {
        clock->seek(static_cast<long long>(buffer->getInt64Value(kCtlKeyStartTime, 0)));
    }
    buffer->giveBack();
    buffer = nullptr;
    return 0;
}

// Takes over a stream's new parameters: derives its frame duration, keeps a copy, queues the
// buffer and tells the formater. The first video parameter also prepares the clock.
int AVBasePlayer::checkParameter(AV_PLAY_INFO& info, AVBuffer*& buffer, int stream) {
    if (stream < 0 || stream > 2) {
        buffer->giveBack();
        buffer = nullptr;
        return 0;
    }
    AVIntPair rate{0, 0};
    buffer->getValue(kKeyFrameRate, &rate, sizeof(rate));
    int64_t duration;
    if (rate.num >= 1) {
        // Milliseconds for one frame, rounded down: 25/1 gives 40 and 30000/1001 gives 33. If the
        // numerator is below 1, audio takes 23, video 33 and stream 2 takes 0.
        duration = static_cast<int64_t>(rate.den) * 1000 / rate.num;
    } else {
        duration = stream == 1 ? 23 : stream == 0 ? 33 : 0;
    }
    mBufferDuration[stream].store(duration, std::memory_order_relaxed);
    // Ten frames: with 40 ms per frame, syncStream asks for hurry once this stream lags by more
    // than 400 ms.
    mSyncLimit[stream].store(duration * 10, std::memory_order_relaxed);
    // Copied before the buffer is queued, since an outlet may take it from then on. The stream
    // type below is read early for the same reason.
    if (stream < 2) {
        yqbkit::ScopedLock lock(mParameterLock);
        (stream == 0 ? mParameterA : mParameterB).cloneFrom(buffer);
    }
    // A value of 0 or less counts as not set. Video at 33 followed by audio at 23 leaves 23, which
    // bufferWaitMs then uses as the waiting time.
    if (info.minFrameDuration <= 0 || duration < info.minFrameDuration) info.minFrameDuration = duration;
    const int type = buffer->getIntValue(kCtlKeyStreamType, -1);
    mStreamQueues[stream].enqueue_l(buffer);
    postMessage(kMsgIsNotify, kPlayerModule, 21, type);
    if (isFormaterExisted()) {
        AVCtlPack1 parameters(kCtlNewStreamParameters, kCtlKeyStreamIndex, stream);
        mFormaterPad->sendEvent(&parameters);
    }
    // Runs for the first video parameter after a stop, as fastStop clears the flag. Later
    // parameter changes must not move the clock again.
    if (stream == 0 && !mVideoParameterSeen) {
        mVideoParameterSeen = true;
        const yqbkit::RefPtr<AVClock> clock = mainClock();
        if (settingInt(150, 0) == 1 && clock) {
            if (!mEnterBufferingDirectly.load(std::memory_order_acquire)) {
                SY_LOG(AV_LOG_LEVEL_INFO, "real clock start after render ready");
                clock->start();
                // Unless query 65800 answers non-zero, the clock is paused at once: it has been
                // started but does not run yet. With the pad not linked the answer counts as 0.
                const int keep = linked(mInteractionPad) ? mInteractionPad->queryIntValue(65800, 0) : 0;
                if (keep == 0) clock->pause();
            }
            const int64_t startTime = optionInt64(25001, 0);
            SY_LOG(AV_LOG_LEVEL_INFO, "real clock start time:%d", static_cast<int>(startTime));
            // Applies even when the start above was skipped because buffering is entered directly.
            clock->seek(startTime);
        }
    } else if (stream == 1) {
        mParameterSeen = true;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Choosing the next stream

int AVBasePlayer::syncStream(AV_PLAY_INFO& info, int32_t* serials, int& stream, bool& hurry) {
    const int serialNow = mSerial.load(std::memory_order_acquire);
    const bool radio = optionInt(360, 0) != 0;
    if (isInSourceExisted(0) && isInSourceExisted(1)) {
        const bool videoCurrent = serials[0] == serialNow;
        const bool audioCurrent = serials[1] == serialNow;
        if (!videoCurrent && !audioCurrent) {
            const int v = inSourceGetIntValue(0, 155, 0);
            const int a = inSourceGetIntValue(1, 155 | 0x10000, 0);
            // Neither stream has reached the current serial. The one with the higher value goes
            // first, and a tie goes to audio: v = 3 and a = 3 choose stream 1.
            stream = v <= a ? 1 : 0;
            return 0;
        }
        if (audioCurrent && !videoCurrent) {
            // With option 360 on, audio does not wait for a video that is behind in serial; the
            // choice goes on with the tests below.
            if (!radio) {
                stream = 0;
                return 0;
            }
        } else if (videoCurrent && !audioCurrent) {
            stream = 1;
            return 0;
        }
    }
    int64_t lastPts[2];
    uint8_t eof[3];
    bool looped;
    {
        yqbkit::ScopedLock lock(mPlayerLock);
        lastPts[0] = info.lastPts[0];
        lastPts[1] = info.lastPts[1];
        for (int i = 0; i < 3; ++i) eof[i] = info.eof[i];
        looped = info.looped != 0;
    }
    const bool videoEnded = eof[0] != 0;
    const bool audioEnded = eof[1] != 0;
    if (!videoEnded && !audioEnded) {
        // Nothing has been timed yet, or playLoop has just cleared the times: video goes first.
        if (lastPts[0] == 0 && lastPts[1] == 0) {
            stream = 0;
            return 0;
        }
        // A copy is handed over, so the caller's stream stays as it is.
        int hurryStream = stream;
        if (isHurryup(hurryStream)) {
            hurry = false;
            return 0;
        }
        if (stream == 1) {
            const int64_t gap = lastPts[1] - lastPts[0];
            // The current stream may lead by one frame of the other before the turn changes. With
            // video frames of 40 ms, audio at 1000 and video at 980 stay on audio; video at 900
            // switches to it, and video at 500 also sets hurry, since 500 exceeds the limit of
            // 400.
            if (gap > mBufferDuration[0].load(std::memory_order_relaxed)) {
                stream = 0;
                if (gap > mSyncLimit[0].load(std::memory_order_relaxed)) hurry = true;
            }
        } else {
            const int64_t gap = lastPts[0] - lastPts[1];
            if (gap > mBufferDuration[1].load(std::memory_order_relaxed)) {
                stream = 1;
                if (gap > mSyncLimit[1].load(std::memory_order_relaxed)) hurry = true;
            }
        }
        return 0;
    }
    const yqbkit::RefPtr<AVClock> clock = mainClock();
    // Used only in the log lines below.
    const long long mainPts = clock ? clock->getTimestamp() : 0;
    // With option 360 on, the end of the audio decides alone, whatever the video still has. A new
    // loop round then begins with audio.
    if (audioEnded && radio) {
        SY_LOG(AV_LOG_LEVEL_INFO, "inSources audio eof. looped: %d", looped ? 1 : 0);
        if (!looped) return -1;
        playLoop(info);
        stream = 1;
        SY_LOG(AV_LOG_LEVEL_INFO, "====================>>>>>>>>loop player start audio<<<<<<<<<<<<<<<<==========");
        SY_LOG(AV_LOG_LEVEL_INFO, "main pts:%lld, %d", mainPts, stream);
        return 0;
    }
    if (videoEnded && audioEnded) {
        SY_LOG(AV_LOG_LEVEL_INFO, "inSources are eof.");
        if (!looped) return -1;
        // Waits until the outlets have played the round out and clears the end marks; the stream
        // stays as it was.
        playLoop(info);
        SY_LOG(AV_LOG_LEVEL_INFO, "====================>>>>>>>>loop player start<<<<<<<<<<<<<<<<==========");
        SY_LOG(AV_LOG_LEVEL_INFO, "main pts:%lld, %d", mainPts, stream);
        return 0;
    }
    // Just one stream has ended: stay on the current one if it still has data, otherwise change to
    // the other.
    if (stream >= 0 && stream < 2 && eof[stream] == 0) return 0;
    stream = videoEnded ? 1 : 0;
    return 0;
}

// ---------------------------------------------------------------------------
// Waiting for data

long long AVBasePlayer::bufferWaitMs(const AV_PLAY_INFO& info) const {
    if (mPlayState.load(std::memory_order_acquire) == 1) return 300;
    if (mIsLive.load(std::memory_order_acquire) || info.minFrameDuration <= 0) return 10;
    return info.minFrameDuration <= 300 ? info.minFrameDuration : 300;
}

int AVBasePlayer::waitBuffer(AV_PLAY_INFO& info, int) {
    const long long ms = bufferWaitMs(info);
    sleepLock();
    if (getState() == kStarted) {
        // Cleared before the wait, so that onBufferEvent can signal its first arrival, and again
        // afterwards for the next wait.
        mBufferArrived = false;
        wait(ms);
        mBufferArrived = false;
    }
    sleepUnlock();
    return 0;
}

// Called when buffers come in or go. It only tries the mutex, so the caller does not block on the
// loop; an arrival missed this way costs at most one waiting time of bufferWaitMs.
void AVBasePlayer::onBufferEvent(BufferEvent event, int) {
    if (event != kBufferArrived) {
        if (pthread_mutex_trylock(&mSleepMutex) == 0) {
            mBufferArrived = false;
            sleepUnlock();
        }
        return;
    }
    if (pthread_mutex_trylock(&mSleepMutex) != 0) return;
    // Only the first arrival during a wait counts; further ones find the flag set.
    if (mSleepWaiting && !mBufferArrived) {
        const yqbkit::RefPtr<AVClock> clock = mainClock();
        mBufferArrived = true;
        // In any other clock state the arrival is noted but the loop sleeps out its time.
        if (clock && clock->state() == 1) pthread_cond_signal(&mSleepCond);
    }
    sleepUnlock();
}

// ---------------------------------------------------------------------------
// The outlets' side of the stream queues

int AVBasePlayer::read(AVBuffer*& out, int flags) {
    out = nullptr;
    const int stream = (flags >> 16) & 0xF;
    if (stream > 2) return -1;
    const int state = getState();
    if (state == kStarted || state == kStartedNotPlaying) {
        out = mStreamQueues[stream].dequeue_l(flags & 0xFFFF);
    } else {
        // When the player is not started, only a stream marked as ended is served, and without
        // waiting, so that its queued rest can be drained.
        if (mStreamEnded[stream].load(std::memory_order_acquire) == 0) return -1;
        out = mStreamQueues[stream].dequeue_l(utils::kAVListNoWait);
    }
    if (out == nullptr) return -1;
    if (isMedia(out)) {
        // Counts the media buffer off, but not below 0. The exchange is repeated because a stop or
        // a new loop round may set the counter to 0 in the meantime.
        int n = mQueueEnqueued[stream].load(std::memory_order_relaxed);
        while (n > 0 && !mQueueEnqueued[stream].compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
        }
    }
    return 0;
}

// Like the read above, but hands the queue a callback while the player is started. Outside that
// state the callback is not passed on; close() drops one that is still registered.
int AVBasePlayer::read(AVBuffer*& out, AVBufferCallback* callback, int flags) {
    out = nullptr;
    const int stream = (flags >> 16) & 0xF;
    if (stream > 2) return -1;
    const int state = getState();
    if (state == kStarted || state == kStartedNotPlaying) {
        out = mStreamQueues[stream].dequeue_l(callback, flags & 0xFFFF, mFastStop ? 1 : 0);
    } else {
        if (mStreamEnded[stream].load(std::memory_order_acquire) == 0) return -1;
        out = mStreamQueues[stream].dequeue_l(utils::kAVListNoWait);
    }
    if (out == nullptr) return -1;
    if (isMedia(out)) {
        int n = mQueueEnqueued[stream].load(std::memory_order_relaxed);
        while (n > 0 && !mQueueEnqueued[stream].compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
        }
    }
    return 0;
}

// Final stop for buffers whose recycler is the player. A returned end-of-stream check marks its
// stream as played out; every buffer other than null is then deleted.
int AVBasePlayer::recycle(AVBuffer* buffer) {
    if (buffer == nullptr) return -1;
    if (buffer->bufType() == kBufferControl && buffer->getIntValue(kCtlKeyCode, -1) == kCtlEndOfStreamCheck) {
        const int stream = buffer->getIntValue(kCtlKeyStreamIndex, -1);
        SY_LOG(AV_LOG_LEVEL_INFO, "%s stream play eof", stream == 1 ? "Audio" : "Video");
        if (stream >= 0 && stream <= 2) {
            yqbkit::ScopedLock lock(mPlayerLock);
            mStreamEnded[stream].store(kPlayedOut, std::memory_order_release);
        }
        // After the lock is left, so that a woken loop can take it at once.
        wakeup2();
    }
    delete buffer;
    return 0;
}

// ---------------------------------------------------------------------------
// End of the streams and loop playback

int AVBasePlayer::playStreamsEof() {
    int enabled[3];
    int n = 0;
    for (int i = 0; i < 3; ++i) {
        if (isEnable(i)) enabled[n++] = i;
    }
    if (getState() != kStarted || n == 0) return n;
    const bool radio = optionInt(360, 0) != 0;
    for (;;) {
        bool done;
        {
            yqbkit::ScopedLock lock(mPlayerLock);
            if (n == 1) {
                done = mStreamEnded[enabled[0]].load(std::memory_order_acquire) == kPlayedOut;
            } else if (n == 2) {
                const bool audio = mStreamEnded[1].load(std::memory_order_acquire) == kPlayedOut;
                const bool video = mStreamEnded[0].load(std::memory_order_acquire) == kPlayedOut;
                // With option 360 on, the audio alone is enough.
                done = (audio && video) || (audio && radio);
            } else {
                done = false;
            }
        }
        if (done || getState() != kStarted) break;
        // The lock is not held while sleeping, since recycle() needs it to set the mark.
        sleep(20, this);
    }
    // One enabled stream is reported by its index, audio 1 and video 0, several by their count.
    // playLoop relies on this to choose what it clears.
    if (n == 1) return enabled[0] == 1 ? 1 : 0;
    return n;
}

// Starts the next loop round: wait for the old one to play out, clear the marks, then set the
// clock back. Clearing earlier would wipe the very marks the wait depends on.
int AVBasePlayer::playLoop(AV_PLAY_INFO& info) {
    const int r = playStreamsEof();
    {
        yqbkit::ScopedLock lock(mPlayerLock);
        // Must be called with mPlayerLock held. A pts of 0 for both streams makes syncStream begin
        // with video again.
        auto clear = [&](int s) {
            if (s < 0 || s > 2) return;
            mStreamEnded[s].store(0, std::memory_order_release);
            info.eof[s] = 0;
            info.lastPts[s] = 0;
            mQueueEnqueued[s].store(0, std::memory_order_relaxed);
        };
        if (r == 0 || r == 1) {
            clear(r);
        } else {
            // A count of 2 clears streams 0 and 1.
            for (int s = 0; s < r && s < 3; ++s) clear(s);
        }
        info.looped = 0;
    }
    const yqbkit::RefPtr<AVClock> clock = mainClock();
    if (clock && linked(mInteractionPad) && mInteractionPad->queryIntValue(250, 0) != 0) {
        const int count = optionInt(343, 0);
        const int done = mInteractionPad->queryIntValue(344, 0);
        // A count below 1 sets no limit. With a count of 3, the clock goes back to 0 at 2 rounds
        // done but not at 3.
        if (count < 1 || done < count) clock->seek(0);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Render-gap monitor

void AVBasePlayer::clearRenderMonitor() {
    mVideoRenderTime = 0;
    mAudioRenderTime = 0;
    mRenderGap = 0;
    mRenderOutOfSync = false;
    mRenderMonitorCleared.store(true, std::memory_order_release);
}

// Compares the times at which audio and video were last rendered and posts a message when the gap
// opens or closes. It does nothing while paused, once a stream has ended, or while the video end
// source answers key 360 with non-zero.
int AVBasePlayer::checkAVRenderTime(AV_PLAY_INFO& info) {
    mIdleStart = nowMs();
    if (mPlayState.load(std::memory_order_acquire) != 0) return 0;
    {
        yqbkit::ScopedLock lock(mPlayerLock);
        if (info.eof[0] != 0 || info.eof[1] != 0) return 0;
    }
    if (isEndSourceExisted(0) && endSourceGetIntValue(0, 360, 0) != 0) return 0;
    // The pads are queried before the player mutex is taken, so no module code runs under it.
    const int64_t v = isEndSourceExisted(0) ? static_cast<int64_t>(mVideoOutPad->queryInt64Value(784, 0)) : 0;
    const int64_t a = isEndSourceExisted(1) ? static_cast<int64_t>(mAudioEndPad->queryInt64Value(783, 0)) : 0;
    // Largest gap that is still accepted. With the default of -1 even a gap of 0 exceeds it.
    const int64_t t = optionInt64(34010, -1);
    // The start check is off by default; option 25202 must be set to 0 for it.
    const bool firstCheck = optionInt(25202, 1) == 0;
    // The messages go out after the player mutex is left.
    int what = -1, target = 0, code = 0, parameter = 0;
    {
        yqbkit::ScopedLock lock(mPlayerLock);
        mVideoRenderTime = v;
        mAudioRenderTime = a;
        const int64_t r = mRenderStartRef;
        bool done = false;
        // Compares the first rendering with the start reference and is over once the reference is
        // cleared. With t = 200, r = 10000, v = 0 and a = 10500 the difference of 500 posts code
        // 60 with parameter 0.
        if ((v != 0 || a != 0) && r != 0 && firstCheck) {
            if (v == 0) {
                if (std::llabs(a - r) > t) {
                    what = kMsgIsNotify, target = kPlayerModule, code = 60, parameter = 0;
                    mRenderStartRef = 0;
                    done = true;
                }
            } else {
                // Until audio has rendered, the start reference takes its place. With t = 200, v =
                // 10000 and a = 10500 give 500 and parameter 1; v = 10500 without audio gives -500
                // and parameter 0.
                const int64_t d = (a != 0 ? a : r) - v;
                if (std::llabs(d) > t) {
                    what = kMsgIsNotify, target = kPlayerModule, code = 60, parameter = d > 0 ? 1 : 0;
                    mRenderStartRef = 0;
                    done = true;
                } else if (a != 0) {
                    // Both have rendered within the limit, so the start check is finished. Without
                    // audio the reference stays for the next call.
                    mRenderStartRef = 0;
                }
            }
        }
        if (!done) {
            mRenderGap = a - v;
            const int64_t gap = std::llabs(mRenderGap);
            // Only the change is posted, not every late check. With t = 200, a = 1000 and v = 700
            // give a gap of 300: code 57 goes out once with sign 0, as audio is ahead.
            if (!mRenderOutOfSync && gap > t) {
                mRenderOutOfSync = true;
                mRenderGapSign = mRenderGap <= 0 ? 1 : 0;
                what = kMsgRenderTimeCheck, target = kAllTargets, code = 57, parameter = mRenderGapSign;
            } else if (mRenderOutOfSync && gap <= t) {
                mRenderOutOfSync = false;
                // Carries the sign stored when the gap opened, so the closing message matches the
                // opening one even if the gap has since changed direction.
                what = kMsgIsNotify, target = kPlayerModule, code = 58, parameter = mRenderGapSign;
            }
        }
    }
    if (what >= 0) postMessage(what, target, code, parameter);
    return 0;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
