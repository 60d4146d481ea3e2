// The reader stage: the reader loop, the packet path from the demuxer into
// the queues, the read-ahead throttles, the network speed and the load
// percent.

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/AVPlayerLink.h"
#include "core/yqbkit/Time.h"
#include "player/demux/AVFormater.h"
#include "player/demux/AVFormaterPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

using namespace formater;

namespace {

constexpr const char* kLogFile = "AVFormaterRead.cpp";
constexpr auto kRelaxed = std::memory_order_relaxed;

// Passed to getMinBufferDuration() by the throttles, while updatePercent() passes kLenAny to
// getStreamBufferLen().
constexpr uint64_t kLenQueueOnly = 0xffff;
// Doubles as the answer for a slot that has no length. As the largest value it is also the neutral
// start for a minimum.
constexpr uint64_t kLenAny = static_cast<uint64_t>(-1);
constexpr int kPercentNotify = 3;
constexpr int kKeyFrame = 1;
constexpr int kHintDecodeOnly = 3;
// A packet's loudness figures (4-byte floats) and the control that takes
// them to the audio graph.
constexpr int kKeyLoudness = 37002;
constexpr int kKeyPeak = 37003;
constexpr int kCtlEffectParameters = 49;
constexpr int kAudioSlot = 1;

yqbkit::TimeDelta millis(int ms) { return yqbkit::TimeDelta::fromMilliseconds(ms); }

} // namespace

// ---------------------------------------------------------------------------
// The reader thread

int AVFormater::process() {
    // The reader thread's main function. The outer loop opens the medium, the inner one reads
    // packet by packet until the end, an error or a stop, and afterProcessing() then decides
    // between reading on, reopening and ending.
    if (getState() != kStarted) return 0;
    prepareModule();
    // The first open and the reopen after a loop take the same path; a wait in afterProcessing()
    // returns to reading without it.
    bool reopen = true;
    for (;;) {
        if (reopen && openPlayingMedia() != 0) {
            mProcessResult.store(kStepOpenFailed, kRelaxed);
            FMT_LOGI(" --------------------->end input process.<---------------------");
            return 0;
        }
        reopen = false;
        mProcessResult.store(0, kRelaxed);
        handleRadioModeCtl(nullptr);
        FMT_LOGI("open file ok start read packet.");

        bool loop = false;
        while (getState() == kStarted) {
            // The serials differ once a seek has been asked for that this loop has not yet carried
            // out. It is handled before the next read, so that no further packet of the old
            // position is fetched.
            if (mInfo->serial != mSerial.load(kRelaxed)) {
                // A failed seek test ends the run as a seek failure.
                const int r = testSeek(*mInfo);
                if (r != 0) {
                    mProcessResult.store(kStepSeekFailed, kRelaxed);
                    break;
                }
            }
            testSwitchStream(*mInfo);
            // Starting the loop over after each wait lets a stop, a seek or a stream switch take
            // effect while the queues are full.
            if (optInt(376, 0) > 0 && testContinueRead() != 0) {
                mProcessResult.store(kStepNoRead, kRelaxed);
                continue;
            }
            const int r = recive(*mInfo);
            mProcessResult.store(r, kRelaxed);
            if (r == 0 || r == kStepWaited) continue;
            // A seek still pending has to be ended before the loop is left, with true for a
            // failure and false at the end of input below.
            if (r < 0) {
                endPendingSeek(*mInfo, true);
                break;
            }
            if (r == kEndOfInput) {
                endPendingSeek(*mInfo, false);
                // The start option applied to this pass. Cleared, it does not send the next
                // openLooped() back to the same place; config 42121 keeps it.
                if (configInt(42121, 0) == 0) optSetInt(25001, 0);
                updatePercent(true);
                const int64_t loaded = mParameter.mLoadedSize.load(kRelaxed);
                if (loaded > mMaxLoadedSize.load(kRelaxed)) mMaxLoadedSize.store(loaded, kRelaxed);
                // In radio mode a restart does not loop here but goes through afterProcessing()
                // like an ordinary end.
                if (testEnd(*mInfo) == kEndRestart) {
                    FMT_LOGI("test end looped mRadioMode:%d, loadedSize:%lld", mRadioMode.load(kRelaxed),
                             static_cast<long long>(loaded));
                    if (mRadioMode.load(kRelaxed) == 0) {
                        // Counts one pass, so it starts again from zero, after the maximum above
                        // has taken its value. mTotalLoadedSize runs on across loops.
                        mParameter.mLoadedSize.store(0, kRelaxed);
                        loop = true;
                    }
                }
                break;
            }
        }
        if (loop) {
            reopen = true;
            continue;
        }
        const int r = afterProcessing();
        mProcessResult.store(r, kRelaxed);
        // reopen is false here, so the outer loop goes straight back to reading with the demuxer
        // already open.
        if (r == kStepWaited) continue;
        if (r == kStepReopen) {
            reopen = true;
            continue;
        }
        stopModule();
        // The demuxer mutex may still be held from an earlier step. It is released after
        // stopModule(), and the flag is cleared while the mutex still protects it.
        if (mHoldsDemuxerMutex) {
            mHoldsDemuxerMutex = false;
            mDemuxerMutex.unlock();
        }
        FMT_LOGI(" --------------------->end input process.<---------------------");
        return 0;
    }
}

// One reader step: reads a buffer, passes it to writePacket(), then updates speed, percent and
// watermark. A result without a buffer, such as a wait or the end of input, goes to process()
// unchanged.
int AVFormater::recive(AVFormaterInfo& info) {
    Light<AVSource> current = demuxer();
    if (!current) return -1;
    AVBuffer* buffer = nullptr;
    // Zero for as long as the read runs, which lets other threads tell whether the reader is
    // inside the demuxer.
    mDemuxReadDone.store(0, kRelaxed);
    int r = demuxerRead(current, buffer, 0);
    mDemuxReadDone.store(1, kRelaxed);
    if (r < 0 || !buffer) {
        // An error can come with a buffer; it still belongs to this method and has to be given
        // back.
        if (buffer) buffer->giveBack();
        return r;
    }
    if (mTrackPosBackDiff) mMaxPosBackDiff.store(static_cast<int64_t>(current->getInt64Value(955, 0)), kRelaxed);
    // Set anew with each buffer, so a stream change renews the parameters for this one buffer and
    // not for those after it.
    info.streamInfoChanged = r == kStepStreamChanged ? 1 : 0;
    r = writePacket(info, buffer);
    if (r != 0) return r;

    if (mNetSpeedInterval.load(kRelaxed) >= 0) testNetSpeed(false);
    const int64_t fileSize = mParameter.mFileSize.load(kRelaxed);
    if ((fileSize <= 0 || mParameter.mReportedPosition.load(kRelaxed) < fileSize) &&
        mLoadPercent.load(kRelaxed) < 100 && mDisablePercent.load(kRelaxed) <= 0) {
        bool due = true;
        // Limits how often the percent is worked out. The time moves on only when an update is
        // due, so the interval runs from the last update and not from the last packet.
        if (mPercentIntervalEnabled.load(kRelaxed)) {
            const int64_t now = systemTime();
            due = now - mLastPercentTime >= mPercentIntervalMs;
            if (due) mLastPercentTime = now;
        }
        if (due) updatePercent(false);
    }
    // A cache length chosen by the user is not overridden by the adaptive watermark.
    if (mUserCacheMilliSeconds.load(kRelaxed) == 0 && optInt(829, 0) > 0) updateBufferingEndWatermark(false);
    return 0;
}

// Reads through the demuxer and watches for stalls. buffer works both ways: null on entry asks for
// the next packet, a stream record is handed over to be filled. Both kinds of read renew the stall
// clock.
int AVFormater::demuxerRead(Light<AVSource>& current, AVBuffer*& buffer, int wait) {
    const int r = current->read(buffer, wait);
    if (!buffer) return r;
    // A media type other than 0 counts as audio here, so there are two clocks, not one per slot.
    const bool audio = buffer->getIntValue(kKeyMediaType, 0) != 0;
    if (mStallCounterEnabled && !audio) mDemuxStallCounter.onFrame();
    if (mDemuxerStallCheck) {
        const int64_t now = systemTime();
        const int64_t last = mLastDemuxTime[audio ? 1 : 0].exchange(now);
        // -1 means there was no earlier read. With an interval of 500 ms, reads 650 ms apart are
        // reported with 650.
        if (last != -1 && now - last > mDemuxerStallIntervalMs) {
            if (audio) {
                FMT_LOGW("audio demuxer stall, interval larger than %d ms", mDemuxerStallIntervalMs);
            } else {
                FMT_LOGW("video demuxer stall, interval larger than %d ms", mDemuxerStallIntervalMs);
            }
            notifyDemuxerStall(now - last, audio);
        }
    }
    return r;
}

// Takes ownership of buffer: it ends up in its slot's queue or is given back. Dropped packets
// return 0 so that the reader carries on. Control buffers skip the packet part but are queued the
// same way.
int AVFormater::writePacket(AVFormaterInfo& info, AVBuffer* buffer) {
    const int slot = buffer->getIntValue(kKeySlot, -1);
    if (slot < 0 || slot >= kSlots) {
        buffer->giveBack();
        return 0;
    }
    // The serial tells packets from before and after a seek apart. It is set first because the
    // radio test below reads it and the pre-roll case replaces it.
    buffer->setIntValue(kKeySerial, info.serial);
    if (mParameter.mFirstPacketTimes[slot].load(kRelaxed) == 0) {
        mParameter.mFirstPacketTimes[slot].store(timeOfDay(), kRelaxed);
        if (mMetrics) mMetrics->playbackStage.store(6, kRelaxed);
    }

    if (buffer->bufType() == kBufferPacket) {
        // The first packet after a change of serial. Serial 0 is the run without a seek, so the
        // time after a seek is taken for higher serials only.
        if (info.serial != mLastPacketSerial) {
            const long holder = playerHolder();
            const AVPlayerLink* link = AVPlayerLink::get();
            if (configInt(42113, 0) != 0 && optInt(558, 0) != 0 && holder && link) {
                link->holderSendEvent(holder, 15, info.seekTargets[slot], 0, nullptr, nullptr);
            }
            mLastPacketSerial = info.serial;
            if (info.serial > 0) mFirstPacketAfterSeekTime.store(timeOfDay(), kRelaxed);
        }
        // New loudness figures with the packet: they go to the audio graph,
        // in the audio queue's order.
        float loudness = 0.0f;
        float peak = 0.0f;
        if (buffer->getValue(kKeyLoudness, &loudness, sizeof(loudness)) == 0 &&
            buffer->getValue(kKeyPeak, &peak, sizeof(peak)) == 0 && (loudness != 0.0f || peak != 0.0f) &&
            hasStream(kAudioSlot)) {
            enqueue(kAudioSlot, new AVFloat2Ctl64Pack1(kCtlEffectParameters, kKeyLoudness, loudness, kKeyPeak, peak,
                                                       kKeyPts, packetPts(buffer)));
        }
        // Radio resume: audio packets of the serial that left radio mode are dropped.
        const int dropSerial = mRadioDropSerial.load(kRelaxed);
        // -2 means nothing is to be dropped. The first audio packet with a different serial ends
        // the dropping.
        if (dropSerial != -2 && slot == 1) {
            if (buffer->getIntValue(kKeySerial, 0) == dropSerial) {
                buffer->giveBack();
                return 0;
            }
            mRadioDropSerial.store(-2, kRelaxed);
        }
        const auto pts = static_cast<int64_t>(buffer->getInt64Value(kKeyPts, 0));
        const int flags = buffer->getIntValue(kKeyFlags, 0);
        const bool keyFrame = (flags & kKeyFrame) != 0;
        mLastWritePts[slot].store(pts, kRelaxed);

        // A target other than -1 means this slot has not yet reached the position of the last
        // seek.
        if (info.seekTargets[slot] != -1) {
            const Strong<StreamParameter> parameter = hasStream(slot) ? stream(slot) : Strong<StreamParameter>();
            const int64_t d = parameter ? static_cast<int64_t>(parameter->getInt64Value(kKeyDuration, 0)) : 0;
            if (info.inaccurateSeekPending) handleInaccurateSeek(info, buffer);
            // Completes a lazy seek. With a target of 10000, a key frame at 8000 and
            // mInaccurateSeekRate 500, playback starts at 9500; with a rate of 0 it starts at the
            // key frame, 8000. The targets of all present slots move to that time so that they
            // start together.
            if (info.isLazySeekTime && slot == 0 && keyFrame) {
                const int64_t target = info.seekTargets[slot];
                int64_t start = pts;
                if (mInaccurateSeekRate > 0 && target > start) {
                    start = target - std::min<int64_t>(target - start, mInaccurateSeekRate);
                    FMT_LOGI("seek time after keyframeTime :%lld", static_cast<long long>(start));
                }
                FMT_LOGE(" incstart diff time:%lld ", static_cast<long long>(target - start));
                writeStartTimeBuffer(mParameter, start);
                info.isLazySeekTime = 0;
                for (int i = 0; i < kSlots; ++i) {
                    if (hasStream(i)) info.seekTargets[i] = start;
                }
            }
            const int64_t target = info.seekTargets[slot];
            // The stream's frame duration is added, so a frame reaching the target is kept: with
            // target 1000 and duration 40, a pts of 960 passes and 950 is early.
            if (target != -1 && pts + d < target) {
                // Early audio is dropped, as it is not needed to decode what follows. With option
                // 837 the last 160 ms stay: for target 10000, a pts of 9900 is kept for decoding
                // and 9800 is dropped.
                if (mParameter.mMediaType[slot] == 1 && !(optInt(837, 0) != 0 && target - pts < kAudioPreRollMs)) {
                    buffer->giveBack();
                    return 0;
                }
                // Early packets of other streams cannot be dropped, since later frames may be
                // decoded from them. The special serial and the hint mark them for decoding
                // without display.
                buffer->setIntValue(kKeySerial, kPreRollSerial);
                buffer->setIntValue(kKeyHint, kHintDecodeOnly);
            } else if (target != -1 && keyFrame) {
                FMT_LOGI("stream:%d check finish.pts_time:%lld,seek time:%lld", slot, static_cast<long long>(pts),
                         static_cast<long long>(target));
                // The target is cleared at a key frame only. Until then, packets with an earlier
                // pts that follow in decoding order are still tested against it.
                info.seekTargets[slot] = -1;
            }
        }

        // The trait takes precedence over the callback. Either one sees the packet before it is
        // queued, while this thread still owns it.
        if (mPacketTrait) {
            static_cast<AVPacketTrait*>(mPacketTrait.get())->onPacket(buffer);
        } else if (PacketCallbackFunction callback = mPacketCallback.load(kRelaxed)) {
            yqbkit::RefDyn<AVOsWrapper> wrapper;
            if (mPanel) mPanel->getRefDyn(178, wrapper);
            yqbkit::RefPtr<AVOsWrapper> holder = wrapper.toRefPtr();
            callback(holder, buffer);
        }
        if (mEnableSplit.load(kRelaxed) == 1) {
            testSplit(info, flags, slot, static_cast<int64_t>(buffer->getInt64Value(kKeyDts, 0)));
        }

        // A packet of an absent slot is given back below: it is not counted.
        const int64_t target = info.seekTargets[slot];
        // Pre-roll before the target does not count as cached playing time, nor does a packet
        // whose serial a newer seek has already outdated. The target is read again because the
        // seek handling above may have changed it.
        if (hasStream(slot) && (target == -1 || pts >= target) && info.serial == mSerial.load(kRelaxed)) {
            const int64_t duration = packetDuration(buffer, slot);
            mParameter.mCachedDuration[slot].fetch_add(duration);
            mParameter.mTotalDuration[slot].fetch_add(duration);
            mParameter.mCachedBytes[slot].fetch_add(static_cast<int64_t>(buffer->getSize()));
            mParameter.mLastPos[slot].store(static_cast<int64_t>(buffer->getInt64Value(kKeyPosition, 0)), kRelaxed);
            cacheStatistic(mParameter, slot);
        }
        if (mAvGapTooLarge.load(kRelaxed) && !mParameter.mStreamEnding[slot].load(kRelaxed)) {
            if (const Strong<StreamParameter> parameter = stream(slot)) {
                const auto frame = static_cast<int64_t>(parameter->getInt64Value(kKeyDuration, 0));
                const auto end = static_cast<int64_t>(parameter->getInt64Value(51, 0)) +
                                 static_cast<int64_t>(parameter->getInt64Value(48, 0));
                // The stream's end is its start pts plus its duration. With an end at 60000 and
                // frames of 40 ms, a pts of 59900 comes to 59940, within 99 ms, and marks the slot
                // as ending.
                if (std::llabs(pts + frame - end) <= 99) {
                    mParameter.mStreamEnding[slot].store(1, kRelaxed);
                    FMT_LOGI("stream:%d ending", slot);
                }
            }
        }
    }

    if (!hasStream(slot)) {
        buffer->giveBack();
        return 0;
    }

    // A renewed stream parameter goes ahead of the packet.
    int refreshResult = 0;
    Strong<StreamParameter> parameter = stream(slot);
    const bool forced = configInt(42511, 0) != 0 && buffer->getIntValue(kKeyParamChange, 0) > 0;
    if (parameter && (buffer->getIntValue(kKeyCodecId, -1) != parameter->getIntValue(kKeyCodecId, -1) || forced ||
                      info.streamInfoChanged)) {
        Light<AVSource> current = demuxer();
        // Read into a copy and swap it in: other threads may hold the record.
        parameter = Strong<StreamParameter>(static_cast<StreamParameter*>(parameter->clone()));
        AVBuffer* request = parameter.get();
        // A failed refresh does not hold back the packet. Its result is returned after the packet
        // is queued, and a negative one then ends the read loop in process().
        refreshResult = current ? demuxerRead(current, request, -1) : -1;
        {
            yqbkit::ScopedLock lock(mStreamsMutex);
            mParameter.mStreams[slot] = parameter;
        }
        FMT_LOGI("codec change new codec id: %d, curDuration:%lld, frameChanged:%d",
                 buffer->getIntValue(kKeyCodecId, -1),
                 static_cast<long long>(mParameter.mCachedDuration[slot].load(kRelaxed)),
                 buffer->getIntValue(284, 0));
        // The queue gets a clone of its own, because the record stays in mStreams and must not
        // carry the control code.
        AVBuffer* copy = parameter->clone();
        copy->setIntValue(kKeyCode, kCtlParameters);
        if (forced) copy->setIntValue(kKeyForceParameter, 1);
        enqueue(slot, copy);
    }

    // Read before enqueue(), after which the buffer may no longer be touched.
    const auto size = static_cast<int64_t>(buffer->getSize());
    mParameter.mLoadedSize.fetch_add(size);
    mParameter.mTotalLoadedSize.fetch_add(size);
    // Option 25273 leaves pre-roll out of the count that testContinueRead() compares with its
    // minimum, so packets that are not shown do not make the reader pause.
    if (!(optInt(25273, 0) != 0 && buffer->getIntValue(kKeySerial, 0) == kPreRollSerial)) {
        mWrittenPackets[slot].fetch_add(1, kRelaxed);
    }
    enqueue(slot, buffer); // the decoders own it from here on
    mFrameCount.fetch_add(1, kRelaxed);

    // Once set, the flag stays, so each further packet in the slot is followed by an end of stream
    // too.
    if (mParameter.mStreamFrames[slot].load(kRelaxed) == 1) info.singleFrameEof[slot] = 1;
    if (info.singleFrameEof[slot]) writeEofBuffer(mParameter, mSerial.load(kRelaxed), 0, slot);
    return refreshResult;
}

// ---------------------------------------------------------------------------
// Read-ahead throttles

int AVFormater::testContinueRead() {
    // Decides whether the reader should pause before its next read. In player states 2 and 4 the
    // queue length and the packet count decide, in state 3 just the cache ceiling; in other states
    // reading goes on at once.
    const int state = playerState();
    bool notifyDemuxer = false;
    {
        yqbkit::ScopedLock lock(mContinueReadMutex);
        if (mContinueReadWake && mNotifyDemuxerOnWake) {
            mContinueReadWake = false;
            // The request is taken under the mutex and passed to the demuxer after its release, so
            // the write does not hold up wakeupContinueRead().
            notifyDemuxer = true;
        }
    }
    if (notifyDemuxer) {
        if (Light<AVSource> current = demuxer()) {
            AVCtlPack0 wake(kCtlContinueRead);
            current->write(&wake);
        }
    }

    int result = 0;
    if (state == 2 || state == 4) {
        const int mode = optInt(371, 0);
        const int asked = optInt(25186, 0);
        // The limit in milliseconds is at least 100: an option of 50 gives 100, one of 250 stays
        // 250.
        const int limit = asked >= 101 ? asked : 100;
        const int minPackets = optInt(1080, 16);
        const int gate = optInt(917, 0);
        bool enough = mWrittenPackets[0].load(kRelaxed) >= minPackets;
        if (gate > 0) enough = enough && getMinBufferDuration(0) >= static_cast<uint64_t>(limit);
        const uint64_t held = getMinBufferDuration(kLenQueueOnly);
        const bool radio = mRadioMode.load(kRelaxed) != 0;
        // Pauses when the queues hold the limit, or, in modes 1 and 2 outside radio mode, once
        // slot 0 has received its minimum of packets. Option 917 additionally requires the limit
        // to be buffered there.
        const bool wait = held >= static_cast<uint64_t>(limit) ||
                          ((mode == 1 || mode == 2) && !radio && hasStream(0) && enough);
        if (wait) {
            yqbkit::ScopedLock lock(mContinueReadMutex);
            // wakeupContinueRead() can end the wait early. Either way the result is kStepWaited,
            // and the caller tests everything again before reading.
            mContinueReadCond.waitTimeout(mContinueReadMutex, millis(mContinueReadSleepMs));
            result = kStepWaited;
        } else {
            result = optInt(25250, 0) >= 1 ? testShouldContinueLoading() : 0;
        }
    } else if (state == 3) {
        if (optInt(25250, 0) >= 1 && testShouldContinueLoading() == kStepWaited) return kStepWaited;
    } else {
        return 0;
    }
    if (mReceiveBufferRhythmically) receiveBufferControl();
    return result;
}

// Pauses once the queues hold as much as the larger cache setting of slots 0 and 1. The setting is
// in seconds and the length in milliseconds, so 30 is compared as 30000.
int AVFormater::testShouldContinueLoading() {
    if (optInt(25250, 0) < 1) return 0;
    const int ceiling = std::max(mParameter.mMaxCacheSeconds[0].load(kRelaxed),
                                 mParameter.mMaxCacheSeconds[1].load(kRelaxed));
    if (getMinBufferDuration(kLenQueueOnly) < static_cast<uint64_t>(ceiling) * 1000) return 0;
    yqbkit::ScopedLock lock(mContinueReadMutex);
    // Uses the same condition as testContinueRead(), so one wakeup reaches whichever wait is
    // running.
    mContinueReadCond.waitTimeout(mContinueReadMutex, millis(mMaxCacheSleepMs));
    return kStepWaited;
}

// Slows reading by one short sleep when each present stream has enough cached. It does not stop a
// read: the result is 0 whether it slept or not.
int AVFormater::receiveBufferControl() {
    if (mEnableDynamicFormaterThresh) mRecBufferThreshMs.store(optInt(25297, 0), kRelaxed);
    const int64_t threshold = mRecBufferThreshMs.load(kRelaxed);
    bool present = false;
    bool satisfied = true;
    for (int slot = 0; slot < kSlots; ++slot) {
        if (!stream(slot)) continue;
        present = true;
        const int64_t cached = mParameter.mCachedDuration[slot].load(kRelaxed);
        const int64_t perSecond = mParameter.mSecondOfFrames[slot].load(kRelaxed);
        // Without a cached duration the packet count is used. At 25 frames a second and a
        // threshold of 200 ms, fewer than 5 packets are below. If the product is under 1000, less
        // than one packet, the slot counts as below.
        const bool below = cached != 0 ? cached < threshold
                                       : (perSecond * threshold < 1000 ||
                                          mStreamQueues[slot].count() < perSecond * threshold / 1000);
        if (below) {
            satisfied = false;
            break;
        }
    }
    bool wait = satisfied;
    // Early in playback the reader may sleep although the threshold is not met, if each stream has
    // received enough in total: with mUserExitTimeMs 3000 and a watermark of 2000, that is 5000
    // ms.
    if (!mUserExited.load(kRelaxed) && (mReceiveBufferType & 2) != 0 && !satisfied) {
        const int64_t limit = static_cast<int64_t>(mUserExitTimeMs) + mBufferingEndMilliSeconds.load(kRelaxed);
        bool allAbove = present;
        for (int slot = 0; slot < kSlots; ++slot) {
            if (!stream(slot)) continue;
            const int64_t total = mParameter.mTotalDuration[slot].load(kRelaxed);
            if (total == 0 || total < limit) allAbove = false;
        }
        if (allAbove) {
            const int64_t played = mainClockPlayDuration() - mStartPlayTime.load(kRelaxed);
            if (played >= mUserExitTimeMs) {
                // Latched once that much has been played, so this extra rule does not apply again
                // and reading follows the threshold alone.
                mUserExited.store(1, kRelaxed);
            } else {
                wait = true;
            }
        }
    }
    // Without streams satisfied keeps its initial true, so present has to be tested to avoid a
    // pointless sleep.
    if (present && wait) {
        yqbkit::ScopedLock lock(mReceiveMutex);
        mReceiveCond.waitTimeout(mReceiveMutex, millis(mReceiveBufferSleepMs));
    }
    return 0;
}

// Ends a throttle wait. With sendWake and mNotifyDemuxerOnWake set, the next testContinueRead()
// also passes the wake on to the demuxer; a call with false cancels one not yet passed on.
int AVFormater::wakeupContinueRead(bool sendWake) {
    yqbkit::ScopedLock lock(mContinueReadMutex);
    mContinueReadWake = sendWake;
    mContinueReadCond.signalAll();
    return 0;
}

// ---------------------------------------------------------------------------
// Network speed and load percent

void AVFormater::testNetSpeed(bool final) {
    // Measures bytes per second over a window that starts at mNetSpeedStartTime. INT64_MAX is
    // stored when there is no usable measurement.
    const int interval = mNetSpeedInterval.load(kRelaxed);
    const int64_t start = mNetSpeedStartTime.load(kRelaxed);
    // An interval of 0 asks for a single measurement, so it stops once a speed is known; -1 turns
    // measuring off.
    if (start == 0 || interval == -1 || (interval == 0 && mNetSpeed.load(kRelaxed) > 0)) return;
    Light<AVSource> current = demuxer();
    if (!current) return;
    const auto bytes = static_cast<int64_t>(current->getInt64Value(163, static_cast<unsigned long long>(-1)));
    const int64_t now = systemTime();
    const int queued = current->getIntValue(156, 0);
    // Covers a missing byte count and a window that is still too short; final lifts the minimum
    // length if more than two items are queued. With that many queued the window stays open and
    // keeps growing.
    if (bytes <= 0 || (now - start <= mNetSpeedMinIntervalMs.load(kRelaxed) && (!final || queued <= 2))) {
        if (queued > 2) return;
        mNetSpeed.store(INT64_MAX, kRelaxed);
    } else if (queued < 3) {
        mNetSpeed.store(INT64_MAX, kRelaxed);
    } else if (now != start) {
        // The byte count is cumulative, so the previous one is subtracted. 300000 bytes in 1500 ms
        // are 200 per ms, stored as 200000.
        const float perMs =
            static_cast<float>(bytes - mNetSpeedLastBytes.load(kRelaxed)) / static_cast<float>(now - start);
        mNetSpeed.store(static_cast<int64_t>(perMs * 1000.0f), kRelaxed);
    }
    // Starts the next window, also when INT64_MAX was stored.
    mNetSpeedStartTime.store(now, kRelaxed);
    mNetSpeedLastBytes.store(bytes, kRelaxed);
}

// Reports the loaded share to the player: by playing time for segmented media or with option 550,
// otherwise by the demuxer's byte position. finished posts 100 without looking at either.
void AVFormater::updatePercent(bool finished) {
    if (finished) {
        postMessage(kMsgIsNotify, kModulePlayerWrapper, kPercentNotify, 100);
        return;
    }
    Light<AVSource> current = demuxer();
    const bool segmented = current && current->getIntValue(106, 0) != 0;
    if (optInt(550, 0) != 0 || segmented) {
        yqbkit::ScopedLock lock(mPercentMutex);
        // During a seek the clock and the queues may belong to different positions, so no percent
        // is worked out.
        if (mSeekTime.load() != -1) return;
        const int64_t played = mainClockPlayDuration();
        uint64_t buffered = kLenAny;
        const int first = mRadioMode.load(kRelaxed) != 0 ? 1 : 0;
        for (int slot = first; slot < 2; ++slot) {
            const uint64_t length = getStreamBufferLen(slot, kLenAny);
            // The shortest slot decides, as playback can get no further than that. Slots without a
            // length are left out.
            if (length != kLenAny) buffered = std::min(buffered, length);
        }
        if (buffered == kLenAny) buffered = 0;
        const int duration = mParameter.mDuration.load(kRelaxed);
        if (duration > 0) {
            const int64_t percent =
                std::min<int64_t>((played + static_cast<int64_t>(buffered)) * 100 / duration, 100);
            if (percent != mLoadPercent.load(kRelaxed)) {
                mLoadPercent.store(static_cast<int32_t>(percent), kRelaxed);
                postMessage(kMsgIsNotify, kModulePlayerWrapper, kPercentNotify, static_cast<int>(percent));
            }
        }
        return;
    }
    if (!current) return;
    const auto position = static_cast<int64_t>(current->getInt64Value(162, static_cast<unsigned long long>(-1)));
    if (position == -1) return;
    mParameter.mLoadPosition.store(position, kRelaxed);
    const int64_t size = mParameter.mFileSize.load(kRelaxed);
    const int64_t onePercent = mParameter.mOnePercentSize.load(kRelaxed);
    const int64_t reported = mParameter.mReportedPosition.load(kRelaxed);
    // A report is due when the position is more than one percent past the last one: with size
    // 10000, position 100 is still silent and 101 reports 1.
    if (size <= 0 || (position < size && position - reported <= onePercent)) return;
    if (position < size) {
        const int64_t percent = position * 100 / size;
        // Stored as a whole number of percent steps, not as the position itself. At size 12345 and
        // position 6300 that is 51 times 123, or 6273.
        mParameter.mReportedPosition.store(onePercent * percent, kRelaxed);
        postMessage(kMsgIsNotify, kModulePlayerWrapper, kPercentNotify, static_cast<int>(percent));
    } else if (reported != size) {
        mParameter.mReportedPosition.store(size, kRelaxed);
        FMT_LOGI("progress:%d load finish", 100);
        postMessage(kMsgIsNotify, kModulePlayerWrapper, kPercentNotify, 100);
    }
}

void AVFormater::showQueue(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    AVFormaterQueue& queue = mStreamQueues[slot];
    // The queue stays locked for the whole walk, so that no node is removed while it is being
    // followed.
    queue.lock();
    AVFormaterQueue::Node* head = queue.headNode();
    AVFormaterQueue::Node* tail = queue.tailNode();
    FMT_LOGI("i:%d font:%p,last:%p", slot, static_cast<void*>(head ? head->item : nullptr),
             static_cast<void*>(tail ? tail->item : nullptr));
    for (AVFormaterQueue::Node* node = head; node; node = node->next) {
        FMT_LOGI("i:%d buffer ptr:%p", slot, static_cast<void*>(node->item));
    }
    queue.unlock();
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
