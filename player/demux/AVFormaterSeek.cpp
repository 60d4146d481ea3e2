// The reader stage: the demuxer seek that opening and looping use, the
// control buffers put ahead of new packets (flush markers, seeked, blank,
// start-time and parameter buffers), and the hooks of seeking, switching,
// splitting and run-time controls.

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVClock.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/AVPlayerLink.h"
#include "core/zvm/AVThread2Factory.h"
#include "player/demux/AVFormater.h"
#include "player/demux/AVFormaterPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

using namespace formater;

namespace {

constexpr const char* kLogFile = "AVFormaterSeek.cpp";
constexpr auto kRelaxed = std::memory_order_relaxed;
// Goes into log lines only; the allocation of the seeked buffers does not depend on it.
constexpr size_t kSeekedBufferSize = 72;
constexpr const char* kThreadName = "Reade2";
constexpr int kNotifySeekLanding = 38;

// The decoder's drop level of the n-th pre-roll packet before the target.
int dropLevel(int n) { return n == 0 ? 0 : n <= 4 ? 1 : n <= 6 ? 2 : 3; }

} // namespace

// Asks the demuxer to move and, only when it answers exactly 0, flushes the queues, so a refused
// seek leaves the queued packets and the last read times as they were. The caller must already
// hold the queues, because flushAllCached changes them without locking. Without a demuxer the
// result is -1.
int AVFormater::seekInInternal(AVFormaterInfo& info, AVFmtParameter& param, long long time, bool recordTargets,
                               bool userSeek) {
    Light<AVSource> current = demuxer();
    if (!current) return -1;
    // The internal-seek flag is the inverse of userSeek. The start time travels along with the
    // request, which is why openSeek clears info.startPlayTime only after its first seek.
    AVCtl64Pack3 seek(kCtlSeek, kKeySeekTime, static_cast<unsigned long long>(time), kKeyInternalSeek,
                      userSeek ? 0 : 1, kKeyStartTime, static_cast<unsigned long long>(info.startPlayTime));
    const int result = current->write(&seek);
    if (result == 0) {
        // The input reads on from elsewhere: its times going back from the
        // last ones read is no split.
        for (auto& last : param.mLastDts) last = kNoTime;
        flushAllCached(info, param, time, recordTargets, userSeek);
    }
    return result;
}

// Puts a flush marker at the end of each existing stream's queue, so that what the demuxer reads
// next lies behind it. With mFlushSeek set and a user seek, the packets still queued are dropped
// first; otherwise they stay in front of the marker. The result is 0 in each case.
int AVFormater::flushAllCached(AVFormaterInfo& info, AVFmtParameter& param, long long time, bool recordTargets,
                               bool userSeek) {
    // The caller holds the queues (lockStream).
    FMT_LOGI("-----------write flush codec start");
    for (int slot = 0; slot < kSlots; ++slot) {
        if (!hasStream(slot)) continue;
        AVFormaterQueue& queue = mStreamQueues[slot];
        if (mFlushSeek != 0 && userSeek) {
            // Control buffers must outlive the purge. They are collected from the tail, so newest
            // first, and pushed back in reverse: a queue of c1, p1, c2, p2 collects c2, c1 and
            // ends up as c1, c2.
            std::vector<AVBuffer*> controls;
            while (AVFormaterQueue::Node* node = queue.tailNode()) {
                AVBuffer* buffer = queue.remove_r(node);
                if (buffer->bufType() == kBufferPacket) {
                    // A removed packet belongs to this loop, so it has to be given back here or it
                    // would leak.
                    buffer->giveBack();
                } else {
                    controls.push_back(buffer);
                }
            }
            for (auto it = controls.rbegin(); it != controls.rend(); ++it) {
                AVBuffer* buffer = *it;
                queue.pushBack_r(buffer);
            }
        }
        // Written after the purge, so the marker follows the control buffers that were kept.
        // canSeekInCached stops at it when it walks back from the tail.
        writeFlushCodecBuffer(info, param, nullptr, slot, 0);
        // handleInaccurateSeek later compares the landing packet's time with this target, slot by
        // slot.
        if (recordTargets || mInaccurateSeekRate > 0) info.seekTargets[slot] = time;
    }
    FMT_LOGI("-----------write flush codec end");
    return 0;
}

// Inserts the marker in front of the given node; flushSeekInCached relies on a null node meaning
// the end of the queue. No lock is taken here, so the caller has to hold the queues.
void AVFormater::writeFlushCodecBuffer(AVFormaterInfo&, AVFmtParameter&, AVFormaterQueue::Node* before, int slot,
                                       int flag) {
    // Checked before the marker is allocated, so a bad slot costs nothing and leaves no buffer
    // without an owner.
    if (slot < 0 || slot >= kSlots) return;
    AVBuffer* marker = new AVCtlPack1(kCtlFlush, kKeyFlushFlag, flag);
    mStreamQueues[slot].insertBefore_r(before, marker);
}

// Puts a seeked buffer at the front of each existing stream's queue, ahead of whatever is still
// queued there. At most one of them carries the in-cache flag: the video one when there is visible
// video, otherwise the audio one. Pass queuesLocked as true when the queues are already held, as
// seek() does.
void AVFormater::writeSeekedBuffer(AVFmtParameter& param, int serial, int seekTime, bool queuesLocked,
                                   int seekInCache) {
    if (!queuesLocked) lockStream(kAllSlots);
    // Must come before the seeked buffers: both go to the front, so the one pushed last is read
    // first and audio gets seeked, then blank, then packets. The queues are held by now on either
    // path, hence true.
    writeBlankBuffer(param, serial, seekTime, true);
    const bool videoHidden = parentInt(360, 0) != 0 || parentInt(362, 0) != 0;
    if (hasStream(0)) {
        AVBuffer* seeked = nullptr;
        if (!videoHidden) {
            seeked = new AVCtlPack4(kCtlSeeked, kKeySeekTime, seekTime, kKeyMediaType, 0, kKeySerial, serial,
                                    kKeySeekInCache, seekInCache);
            FMT_LOGI("writeSeekedBuffer video seekincache:%d", seekInCache);
        } else {
            seeked = new AVCtlPack3(kCtlSeeked, kKeySeekTime, seekTime, kKeyMediaType, 0, kKeySerial, serial);
            FMT_LOGI("writeSeekedBuffer stream:%d", 0);
        }
        FMT_LOGI("buffer:%p,size:%zu", static_cast<void*>(seeked), kSeekedBufferSize);
        mStreamQueues[0].pushFront_r(seeked);
    }
    if (hasStream(1)) {
        AVBuffer* seeked = nullptr;
        // Audio takes over the in-cache flag when video is missing or hidden, since the video
        // branch above then did not send it.
        if (!hasStream(0) || videoHidden) {
            seeked = new AVCtlPack4(kCtlSeeked, kKeySeekTime, seekTime, kKeyMediaType, 1, kKeySerial, serial,
                                    kKeySeekInCache, seekInCache);
            FMT_LOGI("writeSeekedBuffer audio seekincache:%d", seekInCache);
        } else {
            seeked = new AVCtlPack3(kCtlSeeked, kKeySeekTime, seekTime, kKeyMediaType, 1, kKeySerial, serial);
            FMT_LOGI("writeSeekedBuffer stream:%d", 1);
        }
        FMT_LOGI("buffer:%p,size:%zu", static_cast<void*>(seeked), kSeekedBufferSize);
        mStreamQueues[1].pushFront_r(seeked);
    }
    if (hasStream(2)) {
        AVBuffer* seeked = new AVCtlPack3(kCtlSeeked, kKeySeekTime, seekTime, kKeyMediaType, 2, kKeySerial, serial);
        FMT_LOGI("writeSeekedBuffer stream:%d", 2);
        FMT_LOGI("buffer:%p,size:%zu", static_cast<void*>(seeked), kSeekedBufferSize);
        mStreamQueues[2].pushFront_r(seeked);
    }
    if (!queuesLocked) unlockStream(kAllSlots);
}

// Fills the silence at the beginning when audio starts later than video and the seek lands inside
// that gap. Both streams must exist, otherwise there is no gap to measure.
void AVFormater::writeBlankBuffer(AVFmtParameter& param, int serial, int seekTime, bool queuesLocked) {
    if (!hasStream(0) || !hasStream(1)) return;
    int64_t starts[kSlots] = {0, 0, 0};
    for (int slot = 0; slot < kSlots; ++slot) {
        if (hasStream(slot) && param.mStreams[slot]) {
            starts[slot] = static_cast<int64_t>(param.mStreams[slot]->getInt64Value(48, 0));
        }
    }
    // A video start that is unset or negative counts as 0, and only the negative one is logged as
    // an error. Audio needs no such step: with v at least 0, a negative audio start fails the v <
    // a test below.
    if (starts[0] < 0) {
        if (starts[0] != kNoTime) FMT_LOGE("stream start time is error.startTimes[%d]:%lld", 0,
                                            static_cast<long long>(starts[0]));
        starts[0] = 0;
    }
    for (int slot = 0; slot < kSlots; ++slot) {
        FMT_LOGI("stream[%d] start time:%lld.", slot, static_cast<long long>(starts[slot]));
    }
    const int64_t v = starts[0];
    const int64_t a = starts[1];
    // With video starting at 0 and audio at 500, a seek to 200 gets a blank at 200 lasting 300,
    // which ends where audio begins. A seek to 500 or later gets none.
    if (v < a && seekTime < a - v) {
        if (!queuesLocked) lockStream(kAllSlots);
        AVBuffer* blank = new AVBlankBuffer(kCtlBlank, kKeyPts, static_cast<unsigned long long>(seekTime),
                                            kKeyDuration, static_cast<unsigned long long>(a - v - seekTime),
                                            kKeySerial, serial);
        // The front of the audio queue, so the blank is taken before the first real audio packet.
        mStreamQueues[1].pushFront_r(blank);
        if (!queuesLocked) unlockStream(kAllSlots);
    }
}

// Queues the start time once, on the first slot that has both a stream and a stream record, then
// returns. With no such slot nothing is queued.
void AVFormater::writeStartTimeBuffer(AVFmtParameter& param, long long startTime) {
    for (int slot = 0; slot < kSlots; ++slot) {
        if (!hasStream(slot) || !param.mStreams[slot]) continue;
        enqueue(slot, new AVCtl64Pack1(kCtlStartTime, kKeyStartTime, static_cast<unsigned long long>(startTime)));
        return;
    }
}

// Sends each stream its own parameters through its own queue, so they arrive in order with the
// packets around them.
void AVFormater::writeParameterBuffer(AVFmtParameter& param) {
    for (int slot = 0; slot < kSlots; ++slot) {
        if (!hasStream(slot) || !param.mStreams[slot]) continue;
        // The clone is what gets the control code and enters the queue; the stream record itself
        // stays unmarked for later use.
        AVBuffer* copy = param.mStreams[slot]->clone();
        copy->setIntValue(kKeyCode, kCtlParameters);
        enqueue(slot, copy);
    }
}

// ---------------------------------------------------------------------------
// Hooks: seeking, switching, splitting and controls

bool AVFormater::isSeekEnd(int seekTime) {
    // Any answer but 0 (the default included) turns the end test off.
    if (parentInt(555, -1) != 0) return false;
    const int64_t duration = mParameter.mDuration.load(kRelaxed);
    // A sixtieth of the duration, held between 2000 and 4000: a duration of 90000 gives 1500 and
    // so 2000, 180000 gives 3000, 600000 gives 10000 and so 4000.
    const int64_t threshold = std::min<int64_t>(std::max<int64_t>(duration / 60, 2000), 4000);
    // The distance is absolute, so a target slightly past the end counts as the end too. For a
    // duration of 180000, 177001 is the end while 177000 is still a normal seek.
    if (std::llabs(duration - seekTime) < threshold) {
        FMT_LOGI("seek is end of file");
        return true;
    }
    return false;
}

// Reports the outcome of a seek that the reader has dealt with and stamps the completion time. A
// refusal in trySeek posts the same message itself and leaves that time alone.
void AVFormater::notifySeekComplete(int result, int seekTime) {
    FMT_LOGI("seek complete ret:%d, mSerial:%d seekTime:%d", result, mSerial.load(kRelaxed), seekTime);
    mSeekCompleteTime.store(timeOfDay(), kRelaxed);
    postMessage(kMsgIsBufferSeekComplete, kModuleAll, result, seekTime);
}

// Adopts the newest serial and runs the seek that belongs to it. The caller gets 0 or
// kStepSeekFailed, while the real result code stays in info.seekResult.
int AVFormater::testSeek(AVFormaterInfo& info) {
    FMT_LOGI("play again mSerial:%d, info.serial:%d seekTime:%lld", mSerial.load(kRelaxed), info.serial,
             static_cast<long long>(mSeekTime.load(kRelaxed)));
    info.prevSerial = info.serial;
    // The serial is loaded before the mode and the target, the reverse of the order in which
    // trySeek stores them. Reading the target first could pair a new serial with the target from
    // before it.
    info.serial = mSerial.load();
    info.seekMode = mSeekMode.load(kRelaxed);
    // Forgets a landing the previous seek was still waiting for; otherwise a packet of the new
    // serial could complete the old request.
    info.inaccurateSeekPending = 0;
    // seek() tests this for kNoTime to learn whether a cached seek picked a key frame, so a value
    // left from an earlier seek must go.
    info.resolvedSeekTime = kNoTime;
    if (mSeekTime.load() == -1) {
        // A new serial without a target completes at once.
        notifySeekComplete(-1, -1);
        FMT_LOGI("AV_NOSEEK_VALUE == seektime mSerial:%d, info.serial:%d seekTime:%lld", mSerial.load(kRelaxed),
                 info.serial, -1LL);
        return 0;
    }
    info.seekResult = seek(info);
    return info.seekResult < 0 ? kStepSeekFailed : 0;
}

// Starts the demuxer and performs the first seek. A failed start closes the demuxer, posts an
// error and returns the start code; info then keeps its opening values.
int AVFormater::openSeek(AVFormaterInfo& info) {
    Light<AVSource> current = demuxer();
    const int started = current ? current->start() : -1;
    if (started < 0) {
        if (current) {
            yqbkit::ScopedLock lock(mDemuxerMutex);
            current->close();
        }
        postMessage(kMsgIsError, kModulePlayerWrapper, started, 6);
        return started;
    }
    FMT_LOGI("info.open_type:%d", info.open_type);
    const int result = testSeek(info);
    // Cleared after testSeek, because seekInInternal sends this value with the seek request. Later
    // seeks then carry 0.
    info.startPlayTime = 0;
    info.opened = 1;
    info.open_type = 0;
    // The prepared message goes out on the first opening only, and also when the first seek
    // failed: the result is passed along in it.
    if (!mFormaterPrepared.load(kRelaxed)) {
        mFormaterPrepared.store(1, kRelaxed);
        sendFormaterPreparedMsg(result);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Seek requests (writer's thread)

int AVFormater::trySeek(AVBuffer* ctl) {
    // Checks a request and publishes it for the reader; the move itself happens later in seek(),
    // on the reader thread. Returns 0 when the request was accepted and -1 when it was not.
    const int seekTime = ctl->getIntValue(kKeySeekTime, -1);
    if (isSeekEnd(seekTime)) {
        notifyReadEof(kMsgIsEofStream);
        FMT_LOGI("seek is end");
        return -1;
    }
    // Lock order here is the demuxer mutex, then the queues, then the small mutexes inside. The
    // demuxer mutex is kept until the reader has been woken, while the queues are released before
    // that.
    mDemuxerMutex.lock();
    lockStream(kAllSlots);
    AVBuffer* eofs[kSlots] = {nullptr, nullptr, nullptr};
    const int state = getState();
    bool accepted = true;
    bool restart = false;
    // A run that has ended can still be revived as long as isPlayEnd does not report the end of
    // playback. The buffers it is handed in eofs go on to armRestart and restartReader.
    if (state == kEnded) {
        if (isPlayEnd(eofs, true)) {
            FMT_LOGI("quene is empty so stop seek");
            accepted = false;
        }
    } else if (state != kStarted) {
        FMT_LOGI("play is abort");
        accepted = false;
    }
    if (accepted) {
        // Stored ahead of the serial like the target, since testSeek reads the mode after it has
        // loaded the serial.
        mSeekMode.store(ctl->getIntValue(kKeySeekMode, 0), kRelaxed);
        {
            // The target before the serial: a reader that sees the new
            // serial finds its target.
            yqbkit::ScopedLock lock(mPercentMutex);
            mSeekRelativeTime.store(ctl->getIntValue(kKeySeekRelative, 0));
            mSeekTime.exchange(seekTime);
            mSerial.store(ctl->getIntValue(kKeySerial, 0));
        }
        mSeekRequestTime.store(systemTime(), kRelaxed);
        FMT_LOGI("seek info:mSerial:%d,mSeekTime:%d,mSeekRelativeTime:%d", mSerial.load(kRelaxed), seekTime,
                 mSeekRelativeTime.load(kRelaxed));
        mAudioEndEof.store(0, kRelaxed);
        if (state == kStarted) {
            if (Light<AVSource> current = demuxer()) {
                // Only a hint that goes to the source with the interrupt. The queues may change
                // before the reader gets to the request, so seek() decides again for itself.
                const bool inCache = canSeekInCached(mParameter, seekTime, nullptr);
                if (inCache) FMT_LOGI("can seek in cache");
                AVCtlPack2 interrupt(kCtlInterruptIo, kKeyInterrupt, 1, kKeySeekInCache, inCache ? 1 : 0);
                if (current->write(&interrupt) != 0) FMT_LOGI("interrupt io failed");
            }
            if (optInt(376, 0) > 0) wakeupContinueRead(false);
        } else {
            FMT_LOGI("thread is stop.must start");
            // Done while the queues are still locked, so the state and the expired end buffers
            // change together for a consumer. The thread itself starts further down.
            armRestart(eofs);
            restart = true;
        }
    }
    unlockStream(kAllSlots);
    // A reader that idles at the end with keep-alive on would not notice the new serial by itself.
    // A restart skips this, because no reader is there to wake.
    if (accepted && !restart && mKeepAlive.load(kRelaxed)) {
        yqbkit::ScopedLock lock(mIdleMutex);
        if (mIdleWaiting) wakeIdle(true);
    }
    mDemuxerMutex.unlock();
    if (restart) {
        // The run ended and no other thread starts the reader: the start
        // waits until the locks are left.
        if (restartReader(state, eofs) != 0) {
            // The start failed after the request had been published, so it is turned into a
            // refusal and takes the same path as the others.
            accepted = false;
        } else {
            FMT_LOGI("thread is start ok.");
        }
    }
    if (accepted) return 0;
    {
        yqbkit::ScopedLock lock(mPercentMutex);
        // After a failed restart the target is already published; it is withdrawn so that a later
        // run does not pick it up.
        mSeekTime.exchange(-1);
    }
    // A refusal completes with an error code, like a failed seek.
    postMessage(kMsgIsBufferSeekComplete, kModuleAll, -1, -1);
    return -1;
}

// Prepares a new reader run, with the queues held by the caller. A null eofs is allowed and
// changes just the state and the audio end flag. restartReader undoes the state and the stale
// marks if the thread cannot start.
void AVFormater::armRestart(AVBuffer* const* eofs) {
    setState(kStarted);
    mAudioEndEof.store(0, kRelaxed);
    // Expired while no consumer can take them: a consumer never ends a
    // stream that the seek or switch goes on with.
    for (int slot = 0; eofs && slot < kSlots; ++slot) {
        if (!eofs[slot]) continue;
        eofs[slot]->setIntValue(kKeyStale, 1);
        FMT_LOGI("eof buffer is expired.stream:%d", slot);
    }
}

// Starts the reader thread after armRestart. It takes the thread mutex and possibly the queues, so
// it must be called without them. On failure it restores previousState and returns the start code,
// or -1 when the formater is closed.
int AVFormater::restartReader(int previousState, AVBuffer* const* eofs) {
    int result = -1;
    if (!mClosed.load(kRelaxed)) {
        yqbkit::ScopedLock lock(mThreadMutex);
        result = AVThread2Factory::startThread(mThread, this, Light<AVBaseProcessor>(this), kThreadName);
        // A failed start must not leave a handle behind that looks like a running thread.
        if (result != 0) mThread.reset();
    }
    if (result == 0) return 0;
    // Without buffers, or once closed (close empties the queues), no buffer
    // ends its stream again.
    if (!eofs || mClosed.load(kRelaxed)) {
        setState(previousState);
        return result;
    }
    // No reader adds to the queues meanwhile: an end not yet taken is still
    // its queue's newest buffer.
    lockStream(kAllSlots);
    setState(previousState);
    for (int slot = 0; slot < kSlots; ++slot) {
        if (!eofs[slot] || mStreamQueues[slot].count() == 0) continue;
        AVFormaterQueue::Node* tail = mStreamQueues[slot].tailNode();
        // The saved pointer is compared with the tail before it is used: a consumer may have taken
        // the buffer meanwhile, and then it must not be touched. On a match the end becomes valid
        // again.
        if (tail && tail->item == eofs[slot]) eofs[slot]->setIntValue(kKeyStale, 0);
    }
    unlockStream(kAllSlots);
    return result;
}

// ---------------------------------------------------------------------------
// The seek (reader thread)

int AVFormater::seek(AVFormaterInfo& info) {
    // Runs the seek on the reader thread: first in the queues, then through the demuxer if that is
    // not possible. The local copy starts as the requested target and becomes the landing point
    // when a cached key-frame seek chooses one, so the later reports carry the real position.
    int64_t seekTime = mSeekTime.load();
    mSeekRequestTime.store(0, kRelaxed);
    mSeekInCache.store(0, kRelaxed);
    int result = 0;
    bool inCache = false;
    // trySeek has made this test already, but the opening path comes here through testSeek as
    // well.
    if (isSeekEnd(static_cast<int>(seekTime))) {
        notifyReadEof(kMsgIsEofStream);
        result = -1;
    } else {
        lockStream(kAllSlots);
        bool waiting[kSlots] = {false, false, false};
        // Noted before the queues change, so that exactly the streams whose consumers were waiting
        // at this point are notified at the end.
        for (int slot = 0; slot < kSlots; ++slot) waiting[slot] = hasStream(slot) && mStreamQueues[slot].isWaiting();
        mSeekStartTime.store(timeOfDay(), kRelaxed);

        // Only a positive relative time allows a seek in the queues; otherwise the demuxer is
        // asked straight away. Both cached variants return -1 before changing a queue, so falling
        // back to the demuxer starts from intact queues.
        if (mSeekRelativeTime.load(kRelaxed) > 0) {
            const int r = mFlushSeek != 0 ? flushSeekInCached(info, mParameter, seekTime)
                                           : seekInCached(info, mParameter, seekTime);
            inCache = r == 0;
        }
        if (inCache) {
            FMT_LOGI("---------------->seek in cache ok mSerial:%d", mSerial.load(kRelaxed));
            mSeekInCache.store(1, kRelaxed);
            // Only seekInCached fills resolvedSeekTime. After flushSeekInCached it is still
            // kNoTime, and the requested time stands.
            if (info.seekMode == 1 && info.resolvedSeekTime != kNoTime) {
                const int64_t keyFrame = info.resolvedSeekTime;
                // The landing may lie at most mInaccurateSeekRate before the target. Target 10000
                // with a key frame at 8000 and a rate of 500 lands on 9500; a rate of 3000 lands
                // on the key frame, 8000.
                if (mInaccurateSeekRate > 0 && keyFrame < seekTime) {
                    info.resolvedSeekTime =
                        seekTime - std::min<int64_t>(mInaccurateSeekRate, seekTime - keyFrame);
                    FMT_LOGI("seek time after keyframe_time :%lld seekTime:%lld", static_cast<long long>(keyFrame),
                             static_cast<long long>(info.resolvedSeekTime));
                }
                updateSeekTime(info.resolvedSeekTime, seekTime);
                seekTime = info.resolvedSeekTime;
            }
        } else {
            // The demuxer's landing point is not known until a packet arrives. The seeked buffer
            // and the completion are therefore put off to handleInaccurateSeek, or to
            // endPendingSeek if the input ends first.
            if (info.seekMode == 1 && hasStream(0)) {
                info.inaccurateSeekPending = 1;
                info.pendingSeekTime = seekTime;
            }
            const bool segmented = mParameter.mSegmented.load(kRelaxed) != 0;
            if (segmented) resetCacheDuration(mParameter);
            result = seekInInternal(info, mParameter, seekTime, true, true);
            if (!segmented) resetCacheDuration(mParameter);
            if (mRadioMode.load(kRelaxed) != 0) mRadioModePts.store(seekTime, kRelaxed);
            FMT_LOGI("---------------->seek in internal mSerial:%d", mSerial.load(kRelaxed));
            for (auto& cached : mParameter.mCachedDuration) cached.store(0);
        }
        if (result >= 0) {
            // Written with the queues still held, so a consumer cannot take a packet of the new
            // position before the seeked buffer.
            if (!info.inaccurateSeekPending) {
                writeSeekedBuffer(mParameter, mSerial.load(kRelaxed), static_cast<int>(seekTime), true,
                                  mSeekInCache.load(kRelaxed));
            }
            if (mRadioMode.load(kRelaxed) != 0) {
                if (yqbkit::RefPtr<AVClock> clock = mainClock()) clock->seek(seekTime);
            }
        } else {
            // No seeked buffer: the failed seek leaves no pending landing.
            info.inaccurateSeekPending = 0;
        }
        for (int slot = 0; slot < kSlots; ++slot) {
            if (waiting[slot]) mStreamQueues[slot].notify(false);
        }
        unlockStream(kAllSlots);
        // The player holder hears of it outside our locks (it may call the host).
        const long holder = playerHolder();
        const AVPlayerLink* link = AVPlayerLink::get();
        // The setting selects one of two reports: at 0, event 4 after a successful seek; otherwise
        // event 15 below, which also tells the outcome.
        if (result >= 0 && configInt(42113, 0) == 0 && holder && link) {
            link->holderSendEvent(holder, 4, -1, 0, nullptr, nullptr);
        }
    }
    // Progress starts over from the new position.
    mLoadPercent.store(0, kRelaxed);
    mParameter.mReportedPosition.store(0, kRelaxed);
    // Event 15 carries 1 for a cached seek, 0 for a demuxer seek and -1 for a failure. A
    // successful demuxer seek is left out when option 558 is not 0.
    if (configInt(42113, 0) != 0 && (inCache || result < 0 || optInt(558, 0) == 0)) {
        const long holder = playerHolder();
        const AVPlayerLink* link = AVPlayerLink::get();
        if (holder && link) {
            link->holderSendEvent(holder, 15, seekTime, inCache ? 1 : (result < 0 ? -1 : 0), nullptr, nullptr);
        }
    }
    {
        // A seek accepted meanwhile (a newer serial) keeps its target.
        yqbkit::ScopedLock lock(mPercentMutex);
        if (mSerial.load() == info.serial) {
            mSeekRelativeTime.store(0, kRelaxed);
            mSeekTime.exchange(-1);
        }
    }
    // A pending key-frame seek is not complete yet; its landing sends this message later.
    if (!info.inaccurateSeekPending) notifySeekComplete(result, static_cast<int>(seekTime));
    info.seekResult = result;
    return result;
}

// Tells whether the target can be reached from the queues alone, without changing them. Each
// stream needs a key-frame packet at or before the time, and its newest packet must reach the
// time. The caller holds the queues but not mSwitchMutex, which is taken here.
bool AVFormater::canSeekInCached(AVFmtParameter&, long long time, long long* keyFrameTime) {
    {
        yqbkit::ScopedLock lock(mSwitchMutex);
        if (mSwitching.load(kRelaxed)) {
            FMT_LOGI("do not allow switch streaming peroid seekInCached");
            return false;
        }
    }
    if (keyFrameTime) *keyFrameTime = kNoTime;
    int64_t videoKey = kNoTime;
    int64_t audioKey = kNoTime;
    // Also on the writer's thread (trySeek): the records through stream().
    for (int slot = 0; slot < kSlots; ++slot) {
        if (!hasStream(slot) || !stream(slot)) continue;
        const int mediaType = mediaTypeOf(slot);
        bool found = false;
        // Walks from the newest buffer back and stops at a flush marker, since what lies before it
        // comes from an earlier position. It does not stop at the first match, because side data
        // further back still rules the seek out.
        for (AVFormaterQueue::Node* node = mStreamQueues[slot].tailNode(); node; node = node->prev) {
            AVBuffer* b = node->item;
            if (!isPacket(b)) {
                if (controlCode(b) == kCtlFlush) break;
                continue;
            }
            if (b->getPtrValue(kKeySideData) != 0) {
                FMT_LOGI("prev cache has sidedata, do not allow seekInCached");
                FMT_LOGI("stream %d not find seek time", slot);
                return false;
            }
            const int64_t pts = packetPts(b);
            // Unsigned: a negative time never qualifies.
            if (!isKeyFrame(b) || static_cast<uint64_t>(pts) > static_cast<uint64_t>(time)) continue;
            if (!found) FMT_LOGI("stream: %d: find seek time", slot);
            found = true;
            // Video keeps the latest key frame that is not past the target, audio the earliest
            // one. Audio is only needed for the combined landing point below.
            if (mediaType == 0) {
                videoKey = videoKey == kNoTime ? pts : std::max(videoKey, pts);
            } else if (mediaType == 1 && mInaccurateSeekRate > 0) {
                audioKey = audioKey == kNoTime ? pts : std::min(audioKey, pts);
            }
        }
        // One stream without a match fails the whole seek, as the streams have to move together.
        if (!found) {
            FMT_LOGI("stream %d not find seek time", slot);
            return false;
        }
    }
    if (keyFrameTime) {
        *keyFrameTime = videoKey;
        // The later of the two, so that both streams have data from the landing point on: video at
        // 8000 and audio from 8200 give 8200.
        if (mInaccurateSeekRate > 0 && videoKey != kNoTime && audioKey != kNoTime) {
            *keyFrameTime = std::max(videoKey, audioKey);
        }
    }
    FMT_LOGI("play time:%d,seek time:%lld", mSeekRelativeTime.load(kRelaxed),
             static_cast<long long>(mSeekTime.load(kRelaxed)));
    for (int slot = 0; slot < kSlots; ++slot) {
        if (!hasStream(slot) || !stream(slot)) continue;
        AVFormaterQueue& queue = mStreamQueues[slot];
        if (queue.count() == 0) {
            FMT_LOGI("***************seek in cache queue is to small.stream:%d,size:%d", slot, queue.count());
            return false;
        }
        AVBuffer* newest = nullptr;
        // Passes over control buffers at the tail to reach the newest real packet.
        for (AVFormaterQueue::Node* node = queue.tailNode(); node && !newest; node = node->prev) {
            if (isPacket(node->item)) newest = node->item;
        }
        if (!newest) return false;
        const int64_t pts = packetPts(newest);
        // A newest packet at 9990 cannot serve a target of 10000, while one at exactly 10000 can.
        if (pts < time) {
            FMT_LOGI("not can seek in cache");
            return false;
        }
        FMT_LOGI("stream:%d,pkt_time:%lld,seek time:%lld", slot, static_cast<long long>(pts), time);
    }
    FMT_LOGI("find seek time.");
    return true;
}

// Seeks without removing anything: packets from the target on get the new serial, those needed to
// decode up to it get kPreRollSerial, and a flush marker goes in front of the start point. Older
// packets keep their serial and stay queued. The caller holds the queues.
int AVFormater::seekInCached(AVFormaterInfo& info, AVFmtParameter& param, long long time) {
    long long keyFrame = kNoTime;
    if (!canSeekInCached(param, time, &keyFrame)) {
        FMT_LOGI("couldn't seek in cache");
        return -1;
    }
    int64_t target = time;
    // In key-frame mode the key frame replaces the requested time as the target, and seek() picks
    // it up through resolvedSeekTime.
    if (info.seekMode == 1 && keyFrame != kNoTime) {
        info.resolvedSeekTime = keyFrame;
        target = keyFrame;
    }
    const int64_t preRollLimit = target - kAudioPreRollMs;
    const bool audioPreRoll = optInt(837, 0) != 0;
    const int serial = mSerial.load(kRelaxed);
    for (int slot = 0; slot < kSlots; ++slot) {
        if (!hasStream(slot) || !param.mStreams[slot]) continue;
        AVFormaterQueue& queue = mStreamQueues[slot];
        FMT_LOGI("stream:%d size:%d", slot, queue.count());
        const bool video = param.mMediaType[slot] == 0;
        int n = 0;
        for (AVFormaterQueue::Node* node = queue.tailNode(); node; node = node->prev) {
            AVBuffer* b = node->item;
            if (!isPacket(b)) continue;
            const int64_t pts = packetPts(b);
            if (pts >= target) {
                b->setIntValue(kKeySerial, serial);
                if (video) {
                    FMT_LOGI("stream:%d,save buffer:%p.pkt_time:%lld,seek time:%d,pts:%lld,mSerial:%d,serial:%d", slot,
                             static_cast<void*>(b), static_cast<long long>(pts), static_cast<int>(target),
                             static_cast<long long>(pts), serial, serial);
                }
                continue;
            }
            b->setIntValue(kKeySerial, kPreRollSerial);
            // Pre-roll is decoded but not played, so it no longer counts as cached duration. Its
            // bytes stay counted because the packet is still in the queue.
            param.mCachedDuration[slot].fetch_sub(packetDuration(b, slot));
            if (video) {
                FMT_LOGI("stream:%d,drop buffer:%p.pkt_time:%lld,seek time:%d,pts:%lld,mSerial:%d,serial:%d", slot,
                         static_cast<void*>(b), static_cast<long long>(pts), static_cast<int>(target),
                         static_cast<long long>(pts), serial, kPreRollSerial);
            }
            // With option 837 on, audio steps back further, through the packets no more than
            // kAudioPreRollMs before the target, instead of starting at the first packet before
            // it.
            if (param.mMediaType[slot] == 1 && audioPreRoll && pts >= preRollLimit) {
                FMT_LOGI("try decode this frame : %lld", static_cast<long long>(pts));
                ++n;
                continue;
            }
            // Audio and other streams can start at this packet, but video has to go back to a key
            // frame. With a target of 10000 and packets at 9960, 9920 and a key frame at 9880, the
            // marker goes in front of 9880.
            if (!video || isKeyFrame(b)) {
                FMT_LOGI("---->%s stream find seek pts time:%lld---->", video ? "video" : "audio",
                         static_cast<long long>(pts));
                writeFlushCodecBuffer(info, param, node, slot, 0);
                break;
            }
            // n counts back from the target, so the hint grows with distance: 0 for the nearest
            // packet, 1 for the next four, 2 for the two before them, then 3.
            b->setIntValue(kKeyHint, dropLevel(n));
            ++n;
        }
        FMT_LOGI("stream:%d check ok", slot);
        // What lies before the start point keeps its old serial: it leaves the figures.
        for (AVFormaterQueue::Node* node = queue.headNode(); node; node = node->next) {
            AVBuffer* b = node->item;
            if (!isPacket(b)) continue;
            const int s = b->getIntValue(kKeySerial, 0);
            // Packets with the new serial still count, and pre-roll has already left the duration
            // above, so both are passed over.
            if (s == kPreRollSerial || s == serial) continue;
            param.mCachedDuration[slot].fetch_sub(packetDuration(b, slot));
            param.mCachedBytes[slot].fetch_sub(static_cast<int64_t>(b->getSize()));
        }
    }
    FMT_LOGI("seek in cache end--------->");
    return 0;
}

// Does the same job as seekInCached but rebuilds each queue and drops the packets before the start
// point. It keeps the requested time even in key-frame mode and does not set resolvedSeekTime.
int AVFormater::flushSeekInCached(AVFormaterInfo& info, AVFmtParameter& param, long long time) {
    if (!canSeekInCached(param, time, nullptr)) {
        FMT_LOGI("couldn't seek in cache");
        return -1;
    }
    const int64_t preRollLimit = time - kAudioPreRollMs;
    const bool audioPreRoll = optInt(837, 0) != 0;
    const int serial = mSerial.load(kRelaxed);
    for (int slot = 0; slot < kSlots; ++slot) {
        if (!hasStream(slot) || !param.mStreams[slot]) continue;
        AVFormaterQueue& queue = mStreamQueues[slot];
        const bool video = param.mMediaType[slot] == 0;
        std::vector<AVBuffer*> kept; // newest first
        bool startFound = false;
        int n = 0;
        while (AVFormaterQueue::Node* node = queue.tailNode()) {
            AVBuffer* b = queue.remove_r(node);
            // Control buffers are kept wherever they stood, also those older than the start point,
            // so no message to a consumer gets lost.
            if (!isPacket(b)) {
                kept.push_back(b);
                continue;
            }
            if (startFound) {
                // Past the start point packets are of no use any more. They are already out of the
                // queue, so they are given back here.
                b->giveBack();
                continue;
            }
            kept.push_back(b);
            const int64_t pts = packetPts(b);
            if (pts >= time) {
                b->setIntValue(kKeySerial, serial);
                continue;
            }
            b->setIntValue(kKeySerial, kPreRollSerial);
            param.mCachedDuration[slot].fetch_sub(packetDuration(b, slot));
            if (param.mMediaType[slot] == 1 && audioPreRoll && pts >= preRollLimit) {
                FMT_LOGI("try decode this frame : %lld", static_cast<long long>(pts));
                ++n;
                continue;
            }
            if (!video || isKeyFrame(b)) {
                FMT_LOGI("---->%s stream find seek pts time:%lld---->", video ? "video" : "audio",
                         static_cast<long long>(pts));
                // The start packet itself has been kept and marked as pre-roll; only packets older
                // than it are dropped.
                startFound = true;
                continue;
            }
            b->setIntValue(kKeyHint, dropLevel(n));
            ++n;
        }
        bool markerWritten = false;
        int64_t cached = 0;
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
            AVBuffer* b = *it;
            if (isPacket(b)) {
                // Going from oldest to newest, the marker is appended just before the first key
                // frame, so the decoder is flushed right before it starts again.
                if (!markerWritten && isKeyFrame(b)) {
                    writeFlushCodecBuffer(info, param, nullptr, slot, 0);
                    markerWritten = true;
                }
                if (b->getIntValue(kKeySerial, 0) == serial) cached += packetDuration(b, slot);
            }
            queue.pushBack_r(b);
        }
        FMT_LOGI("stream:%d check ok", slot);
        // Replaces the figure that the first loop lowered step by step: only packets with the new
        // serial count, so pre-roll and dropped packets add nothing.
        param.mCachedDuration[slot].store(cached);
    }
    FMT_LOGI("seek in cache end--------->");
    return 0;
}

// ---------------------------------------------------------------------------
// Key-frame seeks: the landing point

int AVFormater::handleInaccurateSeek(AVFormaterInfo& info, AVBuffer* packet) {
    // Completes a pending key-frame seek with the first packet that can serve as its landing: one
    // of the current serial and, for video, a key frame. Other packets return 0 and leave the seek
    // pending; a null packet gives -1.
    if (!packet) return -1;
    if (packet->getIntValue(kKeySerial, 0) != info.serial) return 0;
    const int slot = packet->getIntValue(kKeySlot, -1);
    if (slot < 0 || slot >= kSlots) return 0;
    if (mParameter.mMediaType[slot] == 0 && !isKeyFrame(packet)) return 0;

    int64_t landing = packetPts(packet);
    // Recorded by flushAllCached when the demuxer accepted the seek.
    const int64_t target = info.seekTargets[slot];
    FMT_LOGI("stream:%d check finish.pts_time:%lld,seek time:%lld", slot, static_cast<long long>(landing),
             static_cast<long long>(target));
    const int rate = mInaccurateSeekRate;
    int64_t recorded = -1;
    // With a rate below 1 the packet's own time is the landing. Otherwise a key frame at 8000, a
    // target of 10000 and a rate of 500 give 9500, or 10000 when landOnTarget holds, which is the
    // default.
    if (rate >= 1) {
        const bool landOnTarget = getIntValue(1183, 0) == 0;
        if (landing < target) {
            recorded = target;
            landing = target - std::min<int64_t>(rate, target - landing);
            FMT_LOGI("seek time after InaccurateSeekRate:%d keyframeTime:%lld original seek time: %lld", rate,
                     static_cast<long long>(landing), static_cast<long long>(target));
            if (landOnTarget) landing = target;
        } else if (landOnTarget && target >= 0) {
            // A key frame at or after the target: the target itself.
            landing = target;
        }
    }
    if (yqbkit::RefPtr<AVClock> clock = mainClock()) {
        if (rate < 1) {
            clock->updateTimestamp(landing);
        } else {
            clock->seek(landing);
        }
        // Stays -1 unless a rate is set and the packet lies before the target; then the clock also
        // learns the time that was asked for.
        clock->setInt64Value(46001, static_cast<unsigned long long>(recorded));
    }
    postMessage(kMsgIsNotify, kModulePlayerWrapper, kNotifySeekLanding, static_cast<int>(landing));
    // The queues are not held here, so the call locks them itself. The in-cache flag is 0 because
    // only demuxer seeks wait for a landing.
    writeSeekedBuffer(mParameter, mSerial.load(kRelaxed), static_cast<int>(landing), false, 0);
    notifySeekComplete(0, static_cast<int>(landing));
    info.inaccurateSeekPending = 0;
    // From here on the streams measure against the real landing, no longer against the requested
    // time.
    for (int i = 0; i < kSlots; ++i) {
        if (hasStream(i)) info.seekTargets[i] = landing;
    }
    return 0;
}

// Closes a key-frame seek whose landing packet never came because the input ended. Does nothing
// when no landing is pending, so it can be called at any end of input.
void AVFormater::endPendingSeek(AVFormaterInfo& info, bool failed) {
    if (!info.inaccurateSeekPending) return;
    info.inaccurateSeekPending = 0;
    // A newer request has been accepted meanwhile. It reports its own completion, and a message
    // for the old one would be taken for it.
    if (info.serial != mSerial.load()) return;
    FMT_LOGI("no landing point before the end of input, failed:%d", failed ? 1 : 0);
    if (failed) {
        notifySeekComplete(-1, -1);
        return;
    }
    // A normal end of input counts as success at the requested time, as there is no key frame to
    // report instead.
    const int target = static_cast<int>(info.pendingSeekTime);
    writeSeekedBuffer(mParameter, info.serial, target, false, 0);
    notifySeekComplete(0, target);
}

// Moves the main clock to the landing of a cached key-frame seek and posts the landing;
// handleInaccurateSeek does this for demuxer seeks. Without a clock the message still goes out.
void AVFormater::updateSeekTime(long long landing, long long target) {
    if (yqbkit::RefPtr<AVClock> clock = mainClock()) {
        if (mInaccurateSeekRate < 1) {
            clock->updateTimestamp(landing);
        } else {
            clock->seek(landing);
        }
        // Here the requested time is stored in any case, even if the landing equals it.
        clock->setInt64Value(46001, static_cast<unsigned long long>(target));
    }
    postMessage(kMsgIsNotify, kModulePlayerWrapper, kNotifySeekLanding, static_cast<int>(landing));
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
