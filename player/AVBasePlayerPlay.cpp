/*
 * Runs a play from choosing the main clock to handing buffers to the outlets. prepareModule must
 * have set the stream marks and queues' state before data moves, and stopModule undoes it. Data is
 * then pulled from the input pads by streamRead, sorted by beforeProcessing and put on
 * mStreamQueues, either in the process loop or, when mThreadOmitted is set, inside the outlets'
 * own pulls. The paths share result codes: 0 for a media buffer, 6 for a control, 11 for starting
 * the round again, 13 for buffering and -1 for the end. mSerial tells current data from stale
 * data, and mPlayerLock guards the play information that several threads touch.
 */
#include <climits>
#include <cstdint>

#include "core/utils/AVLogger.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMessageIds.h"
#include "player/AVBasePlayer.h"
#include "player/AVPlayerHolder.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AVBasePlayerPlay.cpp";

// Expands to code that uses this, so it works only inside member functions, not in the static
// helper further down.
#define PL_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

constexpr int kOutletFeatures = 6;
constexpr int kCtlSerialChange = 13;  // a control carrying a new process serial
constexpr int kKeyDecodingTime = 68;  // 64-bit
constexpr int kPositionCode = 38;     // message 14 code: play position
constexpr int kPlayerModule = 800;
constexpr int kNoWait = 0x7fff;
// Marks a missing time. Zero cannot serve for that, as it is a valid time.
constexpr int64_t kNoTime = INT64_MIN;

} // namespace

// ---------------------------------------------------------------------------
// Main clock

int AVBasePlayer::settingClocks() {
    utils::ScopeTrackLog scope(3, 0x28d0000, 0, reinterpret_cast<uintptr_t>(this), kFile, __func__, __LINE__,
                               "settingClocks");
    AVSource* video = findSource(kOutletFeatures, kSourceVideo);
    AVSource* audio = findSource(kOutletFeatures, kSourceAudio);
    const bool videoOn = video != nullptr && moduleEnabled(video);
    const bool audioOn = audio != nullptr && moduleEnabled(audio);
    // Leaves before the old main clock is cleared, so a call without an enabled outlet changes
    // nothing.
    if (!videoOn && !audioOn) return -1;

    setMainClock(nullptr);
    yqbkit::RefPtr<AVClock> clock;
    // A value of 1 forces the real clock even when an audio outlet is enabled.
    if (settingInt(150, 0) == 1) {
        clock = createRealClock();
        PL_LOG(AV_LOG_LEVEL_INFO, "sync main real AVClock:%p", static_cast<void*>(clock.get()));
    } else {
        if (audioOn && mPanel) {
            yqbkit::RefDyn<AVClock> audioClock;
            mPanel->getRefDyn(94, audioClock);
            clock = audioClock.toRefPtr();
        }
        if (clock) {
            // Records the choice in the setting: 0 when the audio clock leads, 1 when the real
            // clock had to step in.
            if (mSetting) mSetting->setIntValue(150, 0);
            PL_LOG(AV_LOG_LEVEL_INFO, "audio AVClock:%p", static_cast<void*>(clock.get()));
        } else {
            // No audio outlet, or one that published no clock: play on a real clock.
            if (mSetting) mSetting->setIntValue(150, 1);
            clock = createRealClock();
            PL_LOG(AV_LOG_LEVEL_INFO, "no audio real AVClock:%p", static_cast<void*>(clock.get()));
        }
    }
    setMainClock(clock);
    if (mPanel) {
        // The clock is published in the panel and given to the holder before it is marked as main,
        // so both refer to the same object as mainClock().
        mPanel->setRefDyn(93, yqbkit::RefDyn<AVClock>(clock));
        auto* holder = reinterpret_cast<AVPlayerHolder*>(mPanel->getPtrValue(909));
        if (holder != nullptr) holder->setMainClock(clock);
    }
    if (clock) clock->setMain(true);
    return 0;
}

yqbkit::RefPtr<AVClock> AVBasePlayer::createRealClock() {
    float speed = 1.0f;
    if (mSetting != nullptr) {
        float value = 0.0f;
        // A result of 0 means the setting was found; otherwise the speed stays at 1.0.
        if (mSetting->getValue(262, &value, sizeof(value)) == 0) speed = value;
    }
    yqbkit::RefPtr<AVClock> clock = newRealClock(configInt(42004, 0));
    // A zero or negative speed is not passed on, and the clock keeps the speed it was created
    // with.
    if (clock && speed > 0.0f) clock->setSpeed(speed);
    return clock;
}

// Returns 0 while there is no main clock, so a caller cannot tell that case from a play standing
// at its start.
int AVBasePlayer::getCurrentPosition() {
    const yqbkit::RefPtr<AVClock> clock = mainClock();
    if (!clock) {
        PL_LOG(AV_LOG_LEVEL_INFO, "get currtion position end");
        return 0;
    }
    // Unpaced play (option 25239: every frame shown as it comes) feeds the
    // sound to a voice that does not pace, faster than real time: the
    // position is the time of the last frame shown.
    if (mPanel && mPanel->getIntValue(25239, 0) == 1) {
        yqbkit::RefDyn<AVClock> video;
        // If the video clock is absent or has no timestamp yet, the position falls back to the
        // main clock's play duration.
        if (mPanel->getRefDyn(95, video) == 0 && video.get() != nullptr && video.get()->hasTimestamp()) {
            return static_cast<int>(video.get()->getPts());
        }
    }
    return static_cast<int>(clock->getPlayDuration());
}

// ---------------------------------------------------------------------------
// Preparation and reset around a play

void AVBasePlayer::resetFrameDropState() {
    mDelayedBufferingEnd = false;
    mDropEndStream = -1;
    if (mSkip) mSkip->Reset();
    // One snapshot of the serial is used for all three streams, so they start out equal and count
    // as current until a buffer brings another serial.
    const int serialNow = mSerial.load(std::memory_order_acquire);
    for (int i = 0; i < 3; ++i) {
        mLastKeptDts[i] = kNoTime;
        mDropping[i] = false;
        mStreamSerial[i].store(serialNow, std::memory_order_release);
    }
    // setupBeforePlaying increments this count from zero, so this reset has to run before it.
    mStreamCount = 0;
    mEndWait.store(false, std::memory_order_release);
}

void AVBasePlayer::resetProcessMetrics() {
    resetPlayInfo();
    mPrepareTime = timeOfDayMs();
    {
        // The lock covers just this write. resetPlayInfo takes the same lock itself and is
        // therefore called outside this scope.
        yqbkit::ScopedLock lock(mPlayerLock);
        mRenderStartRef = nowMs();
    }
    resetFrameDropState();
    // This value and the motion flag are defaults. prepareModule overwrites both afterwards, so it
    // must call this method first.
    mInAdvanceArmed = false;
    mMotionControl = true;
}

void AVBasePlayer::resetPlayInfo() {
    yqbkit::ScopedLock lock(mPlayerLock);
    if (mPlayInfo) mPlayInfo->reset(mSerial.load(std::memory_order_acquire));
}

// Returns the stream to read first (0 or 1), 13 when play must begin by buffering, or -1 on
// failure. A call that finds the module already prepared gets 0.
int AVBasePlayer::prepareModule() {
    // The exchange lets one caller do the preparation. The flag stays set when a later step fails,
    // and process() then calls stopModule, which clears it.
    if (mModulePrepared.exchange(true, std::memory_order_acq_rel)) return 0;
    const bool omitted = mThreadOmitted.load(std::memory_order_acquire);
    PL_LOG(AV_LOG_LEVEL_INFO, "--------------------->player prepareModule. threadOmitting :%d<---------------------",
           omitted ? 1 : 0);
    if (!mPlayInfo) {
        PL_LOG(AV_LOG_LEVEL_ERROR, "failed to create AVPlayInfo instance");
        return -1;
    }
    resetProcessMetrics();
    mInAdvanceArmed = mStartPlayBufferThreshold > 0;
    mMotionControl = mModeWord != 3;
    mEstimateDelay = optionInt64(34008, -1);
    mDropCheck = optionInt(25034, 0) == 1;
    // With the default of -1 no frame is dropped, because checkFrameDroppingDuringPlaying needs a
    // window above zero.
    mDropWindow = optionInt64(34002, -1);
    // The default of 0 turns the periodic position messages off.
    mPositionInterval = optionInt(25237, 0);

    const int result = setupBeforePlaying();
    if (result == -1) return -1;
    if (mSkip) mSkip->setFormaterFlags(formaterInt(65800, 0) == 1, formaterInt(264, 0) == 1);

    AVMotionConfig detectConfig;
    settingBufferingDetectConfig(detectConfig);
    mBufferingDetectMotion = newBufferingDetectMotion(detectConfig);
    AVMotionConfig bufferingConfig;
    settingBufferingConfig(bufferingConfig);
    mBufferingMotion = newBufferingMotion(bufferingConfig);
    idleReset();

    streamProcessStart();
    checkPreRenderIfNeeded();

    // The state is read again because it may have changed during the preparation; direct buffering
    // is entered only if the player is still started.
    if (getState() == kStarted && mEnterBufferingDirectly.load(std::memory_order_acquire)) {
        mPlayInfo->bufferingReason.store(1, std::memory_order_release);
        mLastBufferingStart.store(nowMs(), std::memory_order_release);
        PL_LOG(AV_LOG_LEVEL_INFO, "goto buffering directly");
        // No process loop acts on the 13 in this mode, so the flag carries the request to the next
        // driving pull. Stream reading is not enabled here; that pull does it after its buffering
        // check.
        if (omitted) mStartBufferingPending.store(true, std::memory_order_release);
        return 13;
    }
    if (omitted) enableStreamReading();
    return result;
}

// Returns the first stream to read, or -1 when neither input is linked. With both linked and no
// radio mode, both end marks are 0, mStreamCount is 2 and the result is 0; with audio alone the
// count is 1 and the result is 1.
int AVBasePlayer::setupBeforePlaying() {
    PL_LOG(AV_LOG_LEVEL_INFO, "start.");
    const bool video = linked(mVideoInPad);
    const bool audio = linked(mAudioInPad);
    if (!video && !audio) {
        PL_LOG(AV_LOG_LEVEL_ERROR, "no audio and no video inSources");
        return -1;
    }
    mOnlyPlayAudioForBothStream = optionInt(25276, 0) != 0;
    const int radioMode = linked(mInteractionPad) ? mInteractionPad->queryIntValue(360, 0) : 0;
    PL_LOG(AV_LOG_LEVEL_INFO, "testlog: radioMode = %d, mOnlyPlayAudioForBothStream = %d", radioMode,
           mOnlyPlayAudioForBothStream ? 1 : 0);

    int result = 0;
    AV_PLAY_INFO& info = *mPlayInfo;
    if (video) {
        info.eof[0] = 0;
        ++mStreamCount;
    } else {
        // A missing stream is marked as ended at once, so the end of the play depends on the other
        // stream alone.
        info.eof[0] = 1;
        setOptionInt(317, 1);
        result = 1;
    }
    // Audio is read first although video may be linked. In that case the video still counts in
    // mStreamCount and keeps its end mark at 0.
    if (radioMode != 0 && mOnlyPlayAudioForBothStream) {
        setOptionInt(317, 1);
        mAudioOnly.store(true, std::memory_order_release);
        result = 1;
    }
    if (audio) {
        info.eof[1] = 0;
        ++mStreamCount;
    } else {
        info.eof[1] = 1;
    }
    // The atomic copies let the loop and the pulls test for the end of a stream without taking
    // mPlayerLock.
    mStreamEnded[0].store(info.eof[0], std::memory_order_release);
    mStreamEnded[1].store(audio ? 0 : 1, std::memory_order_release);
    mStreamEnded[2].store(info.eof[2], std::memory_order_release);

    bool direct = optionInt(25139, 0) != 0;
    const int interactionFile = linked(mInteractionPad) ? mInteractionPad->queryIntValue(188, 0) : 0;
    // Direct buffering is given up when option 25255 is positive, or when option 25245 is positive
    // and the interaction pad reports 0 or is not linked.
    if ((optionInt(25245, 0) > 0 && interactionFile == 0) || optionInt(25255, 0) > 0) {
        if (direct) {
            PL_LOG(AV_LOG_LEVEL_INFO, "ignore directly buffering: file play or user set ignore directly buffering(e.g "
                                      "preload size >= filesize)");
        }
        direct = false;
    }
    mEnterBufferingDirectly.store(direct, std::memory_order_release);
    // Holds the opposite of the direct flag: 0 when play starts by buffering, 1 otherwise.
    mRebuffering.store(direct ? 0 : 1, std::memory_order_release);
    PL_LOG(AV_LOG_LEVEL_INFO, "set enterBufferingDirectly: %d, and set rebuffering: %d", direct ? 1 : 0,
           direct ? 0 : 1);
    PL_LOG(AV_LOG_LEVEL_INFO, "end.");
    return result;
}

int AVBasePlayer::stopModule() {
    // Only the call that finds the flag set does the teardown, so stopping twice, or stopping a
    // play that was never prepared, does nothing.
    if (!mModulePrepared.exchange(false, std::memory_order_acq_rel)) return 0;
    const bool omitted = mThreadOmitted.load(std::memory_order_acquire);
    if (omitted) {
        // Control goes off before reading is disabled. waitStreamReadingValid_l blocks only while
        // control is on, so a waiting pull is released and the next line cannot block it again.
        disableReadingControl();
        disableStreamReading();
    }
    PL_LOG(AV_LOG_LEVEL_INFO, "--------------------->player stopModule. threadOmitting: %d<---------------------",
           omitted ? 1 : 0);
    // Also clears mEndWait and the drop state, so the next play does not inherit them.
    resetFrameDropState();
    mStartBufferingPending.store(false, std::memory_order_release);
    mBufferingDetectMotion.drop();
    mBufferingMotion.drop();
    resetPlayInfo();
    if (mFastStop) {
        // Drop the references the queues hold on the callbacks that the
        // outlets' reads registered; queued buffers stay for the outlets. A
        // buffer that arrives meanwhile goes back to the front.
        for (auto& queue : mStreamQueues) {
            if (queue.count() != 0) continue;
            AVBuffer* raced = queue.dequeue_l(nullptr, 0, 0);
            if (raced != nullptr) queue.addFront_l(raced);
        }
    }
    if (!omitted) streamProcessEnd();
    return 0;
}

void AVBasePlayer::streamProcessStart() {
    AVCtlPack0 started(kCtlModuleStarted);
    inSourceSendEvent(0, &started);
    inSourceSendEvent(1, &started);
}

// ---------------------------------------------------------------------------
// The play loop

int AVBasePlayer::streamRead(AVBuffer*& out, int stream, int flags, AVBufferCallback* callback) {
    // Cleared first, so an error return never leaves the caller with an old pointer.
    out = nullptr;
    if (stream != 0 && stream != 1) {
        PL_LOG(AV_LOG_LEVEL_ERROR, "stream error: stream %d found no stream pad here!", stream);
        return -1;
    }
    const yqbkit::RefPtr<AVStreamPad>& pad = inPad(stream);
    if (!pad) {
        PL_LOG(AV_LOG_LEVEL_ERROR, "stream error: stream %d found no stream pad here!", stream);
        return -1;
    }
    if (callback != nullptr) {
        pad->pull(out, callback, flags);
    } else {
        pad->pull(out, flags);
    }
    // Success is judged by whether a buffer came out; the result of the pull itself is not looked
    // at.
    return out != nullptr ? 0 : -1;
}

// Brings the play information in line with mSerial before a read. Returns 11 when the check for
// buffering in advance asks the caller to start its round again, otherwise 0.
int AVBasePlayer::dataFlowPreCheck() {
    const int serialNow = mSerial.load(std::memory_order_acquire);
    // The stop paths reset the play information from other threads.
    yqbkit::ScopedLock lock(mPlayerLock);
    // After a serial change the end marks of enabled streams belong to the old data. Without this
    // reset an ended stream would be passed over although new data may follow.
    if (mPlayInfo->serial != serialNow) {
        for (int i = 0; i < 3; ++i) {
            if (!isEnable(i)) continue;
            if (mPlayInfo->eof[i] != 0 || mStreamEnded[i].load(std::memory_order_acquire) != 0) {
                PL_LOG(AV_LOG_LEVEL_INFO, "source : %d is already eof. reset", i);
                mPlayInfo->eof[i] = 0;
                mStreamEnded[i].store(0, std::memory_order_release);
            }
        }
        mPlayInfo->serial = serialNow;
        PL_LOG(AV_LOG_LEVEL_INFO, "process serial change: %d", serialNow);
    }
    // The outlets' pulls write these too in thread-omitted mode.
    for (int i = 0; i < 2; ++i) {
        // A stream whose last buffer had another serial loses its last time, so that an old time
        // is not compared with a new one of the other stream.
        if (mStreamSerial[i].load(std::memory_order_acquire) != serialNow) mPlayInfo->lastPts[i] = 0;
    }
    // The lock is released here, so the buffering check below runs without it.
    lock.drop();
    return checkStartBufferingInAdvanceIfNeeded() == 11 ? 11 : 0;
}

bool AVBasePlayer::playInfoSerialChanged() {
    yqbkit::ScopedLock lock(mPlayerLock);
    // True from the moment a new serial is stored until dataFlowPreCheck copies it into the play
    // information.
    return mPlayInfo->serial != mSerial.load(std::memory_order_acquire);
}

bool AVBasePlayer::playInfoLooped() {
    // Either pull's end handling may set it in thread-omitted mode.
    yqbkit::ScopedLock lock(mPlayerLock);
    return mPlayInfo->looped != 0;
}

// Sorts the outcome of a read into the result codes. The argument packs two stream numbers: the
// wanted one in the low 16 bits and the one actually read in the high 16 bits. Wanted 0 and read 1
// arrive as 0 | (1 << 16) = 65536 and are split back into 0 and 1.
int AVBasePlayer::beforeProcessing(AVBuffer*& buffer, int a) {
    const int wanted = a & 0xFFFF;
    const int read = (a >> 16) & 0xFFFF;
    AV_PLAY_INFO& info = *mPlayInfo;
    const bool omitted = mThreadOmitted.load(std::memory_order_acquire);
    if (!omitted && skipManagerCheckIfNeeded(buffer, read) == 6) return 6;
    if (buffer == nullptr) {
        // When the pulls do the work, only the driving stream may start buffering. Another stream
        // that runs dry just waits and tries again.
        if (omitted && read != kDrivingStream) {
            waitBuffer(info, wanted);
            return 11;
        }
        if (checkBufferingNeeded(wanted) != 0) return 13;
        waitBuffer(info, wanted);
        return 11;
    }
    if (buffer->bufType() != kBufferControl) {
        if (read >= 0 && read < 3) {
            // A buffer that lacks the key altogether yields 0 here, which is stored as a real
            // time.
            const auto pts = static_cast<int64_t>(buffer->getInt64Value(kCtlKeyTime, 0));
            // A frame without a time (its packet had neither pts nor dts)
            // leaves the stream's last time: the streams' gap is taken from it.
            if (pts != kNoTime) {
                yqbkit::ScopedLock lock(mPlayerLock);
                info.lastPts[read] = pts;
            }
            // Stored even when the time is missing, since callers compare it with mSerial to
            // decide whether to keep this buffer. A buffer without a serial gets -1 and so does
            // not match a normal serial.
            mStreamSerial[read].store(buffer->getIntValue(kCtlKeySerial, -1), std::memory_order_release);
        }
        return 0;
    }
    // The buffer is passed by reference and may be queued, given back or set to null there, so the
    // caller must not touch it after a 6 or -1.
    if (checkBuffer(info, buffer, read) == -1) {
        PL_LOG(AV_LOG_LEVEL_INFO, "check buffer is eof");
        return -1;
    }
    return 6;
}

// Hands a control to its own check. A serial change and unknown codes go on to the queue of their
// stream, where the outlet meets them in order with the media buffers.
int AVBasePlayer::checkBuffer(AV_PLAY_INFO& info, AVBuffer*& buffer, int stream) {
    if (buffer == nullptr) return 0;
    const int code = buffer->getIntValue(kCtlKeyCode, -1);
    switch (code) {
    case kCtlEndOfInput:
        return checkEofBuffer(info, buffer);
    case kCtlSeekCompleted:
        return checkSeekInfoBuffer(info, buffer, stream);
    case kCtlBlank:
        return checkBlankBuffer(info, buffer, stream);
    case kCtlNewStreamParameters:
        return checkParameter(info, buffer, stream);
    case kCtlStartTime:
        return checkStartTimeBuffer(info, buffer, stream);
    case kCtlSerialChange:
        // From here on, buffers that carry the former serial fail the callers' comparison and are
        // given back.
        mSerial.store(buffer->getIntValue(kCtlKeySerial, -1), std::memory_order_release);
        break;
    default:
        break;
    }
    if (stream < 0 || stream > 2) {
        // No queue reads this stream.
        buffer->giveBack();
        buffer = nullptr;
        return 0;
    }
    // Controls are queued whatever their serial and never pass through queueOrGiveBack.
    mStreamQueues[stream].enqueue_l(buffer);
    return 0;
}

// Sets mDropping for frames that repeat a short stretch already kept; the callers do the dropping.
// With a last kept time of 1000 and a window of 500, a frame at 700 is 300 back and is dropped,
// and so are its followers until 1000 is reached. A frame at 400 is 600 back, counts as a real
// jump, is kept and becomes the new last time.
void AVBasePlayer::checkFrameDroppingDuringPlaying(AVBuffer* buffer, int stream) {
    if (!mMotionControl || !mDropCheck || buffer == nullptr || stream < 0 || stream > 2) return;
    const int type = buffer->bufType();
    if (type != kBufferVideo && type != kBufferAudio) return;
    const auto d = static_cast<int64_t>(buffer->getInt64Value(kKeyDecodingTime, static_cast<uint64_t>(kNoTime)));
    // A frame without a decoding time leaves mDropping as it was, so it shares the fate of the
    // frame before it.
    if (d == kNoTime) return;
    int64_t& last = mLastKeptDts[stream];
    if (last == kNoTime) {
        if (!mDropping[stream]) last = d;
        return;
    }
    // 0 < last - d <= window, without overflowing on far-apart times.
    bool drop = false;
    if (d < last && mDropWindow > 0) {
        const uint64_t back = static_cast<uint64_t>(last) - static_cast<uint64_t>(d);
        drop = back <= static_cast<uint64_t>(mDropWindow);
    }
    // Logs the start of a run of drops, not each dropped frame.
    if (drop && !mDropping[stream]) {
        PL_LOG(AV_LOG_LEVEL_INFO, "will drop frame till dts: %lld, stream: %d, current dts: %lld type: %d",
               static_cast<long long>(last), stream, static_cast<long long>(d), type);
    }
    mDropping[stream] = drop;
    // The last kept time must stand still during a run of drops, because it marks where the run
    // ends.
    if (!drop) last = d;
}

// Queues a media buffer of the read stream, or gives it back when it carries
// another serial or falls into a drop. True when queued.
static bool queueOrGiveBack(AVBuffer*& buffer, bool keep, utils::AVQueue<AVBuffer*>& queue,
                            std::atomic<int32_t>& counter) {
    if (!keep) {
        buffer->giveBack();
        buffer = nullptr;
        return false;
    }
    // The counter goes up only when the queue accepted the buffer.
    if (queue.enqueue_l(buffer) == 0) counter.fetch_add(1, std::memory_order_relaxed);
    return true;
}

int AVBasePlayer::afterProcessing() {
    playPositionUpdateIfNeeded();
    checkAVRenderTimeIfNeeded();
    checkLiveABRIfNeeded();
    return 0;
}

void AVBasePlayer::playPositionUpdateIfNeeded() {
    if (mPositionInterval <= 0) return;
    const int64_t now = nowMs();
    if (now - mLastPositionTime < mPositionInterval) return;
    const yqbkit::RefPtr<AVClock> clock = mainClock();
    if (clock) {
        postMessage(kMsgIsNotify, kPlayerModule, kPositionCode, static_cast<int>(clock->getPlayDuration()));
    }
    // Updated even when there is no clock, so the next attempt waits a full interval.
    mLastPositionTime = now;
}

void AVBasePlayer::checkLiveABRIfNeeded() {
    if (!mLiveCheckOn) return;
    const int64_t now = nowMs();
    if (now - mLiveCheckClock >= mLiveCheckInterval) {
        // Stamped before the detection runs, so its own duration counts towards the next interval.
        mLiveCheckClock = now;
        liveABRDetectNetWorks();
    }
}

void AVBasePlayer::checkAVRenderTimeIfNeeded() {
    // The exchange consumes the request, so one clearing restarts the check once even if several
    // calls follow.
    if (mRenderMonitorCleared.exchange(false, std::memory_order_acq_rel)) {
        // A pause, resume or stop cleared the monitor: the check starts over.
        mIdleStart = nowMs();
        mIdleValue = 300;
        mRenderCheckArmed = false;
    }
    const int64_t elapsed = nowMs() - mIdleStart;
    if (mRenderCheckArmed) {
        // Arming does not move mIdleStart, so the elapsed time still counts from the last restart
        // when this limit is tested.
        if (elapsed > mIdleValue) checkAVRenderTime(*mPlayInfo);
        return;
    }
    // Compared unsigned: the default -1 never arms the check.
    if (mPlayState.load(std::memory_order_acquire) == 0 && elapsed >= 0 &&
        static_cast<uint64_t>(elapsed) > static_cast<uint64_t>(optionInt64(34010, -1))) {
        // With option 34010 at 5000 the check arms once 5001 ms have passed. The call that arms it
        // does not check yet; a later one does.
        mRenderCheckArmed = true;
    }
}

// Returns 1 when the play is over, 11 when the caller should start again because a loop restarted
// or an end is being waited for, and 0 when data may still come.
int AVBasePlayer::checkEofOfBothStream() {
    AV_PLAY_INFO& info = *mPlayInfo;
    const int drivingEnd = mStreamEnded[kDrivingStream].load(std::memory_order_acquire);
    const bool videoEnded = mStreamEnded[0].load(std::memory_order_acquire) != 0;
    const bool audioEnded = mStreamEnded[1].load(std::memory_order_acquire) != 0;
    const bool looped = playInfoLooped();
    const int radioMode = linked(mInteractionPad) ? mInteractionPad->queryIntValue(360, 0) : 0;
    // In radio mode the end of the audio is enough, whatever the video does.
    const bool audioOnlyEnd = audioEnded && radioMode != 0;
    if (audioOnlyEnd || (videoEnded && audioEnded)) {
        if (audioOnlyEnd) {
            PL_LOG(AV_LOG_LEVEL_INFO, "inSources audio eof. looped: %d", looped ? 1 : 0);
        } else {
            PL_LOG(AV_LOG_LEVEL_INFO, "inSources are eof.");
        }
        if (!looped) return 1;
        // The loop restarts only once the driving stream's mark has reached 2. Any other value
        // leads to a short sleep and another round.
        if (drivingEnd == 2) {
            playLoop(info);
            mEndWait.store(false, std::memory_order_release);
            if (audioOnlyEnd) {
                PL_LOG(AV_LOG_LEVEL_INFO,
                       "====================>>>>>>>>loop player start audio<<<<<<<<<<<<<<<<==========");
            } else {
                PL_LOG(AV_LOG_LEVEL_INFO, "====================>>>>>>>>loop player start<<<<<<<<<<<<<<<<==========");
            }
            const yqbkit::RefPtr<AVClock> clock = mainClock();
            PL_LOG(AV_LOG_LEVEL_INFO, "main pts:%lld", clock ? clock->getTimestamp() : 0LL);
            return 11;
        }
        sleep(10, this);
    } else if (drivingEnd != 0 && looped) {
        // The driving stream has ended but the other has not, so a looping play waits here for
        // both to finish.
        PL_LOG(AV_LOG_LEVEL_INFO, "debug test: wait both stream eof");
        sleep(40, this);
    } else {
        mEndWait.store(false, std::memory_order_release);
        return 0;
    }
    // Tells streamProcessDriven to come straight back to this check without reading, until the
    // wait is cleared or the serial changes.
    mEndWait.store(true, std::memory_order_release);
    return 11;
}

// Reads, queues and synchronises until the state leaves kStarted or the streams end. The stream
// variable carries over between rounds and names the one to try first.
int AVBasePlayer::process() {
    if (getState() != kStarted) return 0;
    int stream = 0;
    bool hurry = false;
    const int prepared = prepareModule();
    bool toBufferingEnd = prepared == 13;
    if (prepared == -1) {
        setState(kStopped);
        // Clears the prepared flag that the failed preparation left set, so a later start can
        // prepare again.
        stopModule();
        return 0;
    }
    if (!toBufferingEnd) {
        mMaxCache = formaterInt(174, 0);
        // Anything but -1 and 13 is the number of the first stream.
        stream = prepared;
    }
    while (getState() == kStarted) {
        if (!toBufferingEnd) {
            if (dataFlowPreCheck() == 11) continue;

            if (stream >= 0 && stream < 3 && mStreamEnded[stream].load(std::memory_order_acquire) != 0) {
                PL_LOG(AV_LOG_LEVEL_INFO, "stream is eof will read?------>");
            }
            AVBuffer* buffer = nullptr;
            int readStream = stream;
            // Stream 0 is read with this player as the callback; the others are read with kNoWait
            // and no callback, so they serve as a quick second try.
            auto readOne = [this, &buffer](int s) {
                return s == 0 ? streamRead(buffer, s, 0, this) : streamRead(buffer, s, kNoWait, nullptr);
            };
            if (readOne(stream) != 0 && mStreamCount > 1) {
                for (int i = 1; i < mStreamCount; ++i) {
                    // Walks round the other streams: with two streams, 0 leads to 1, and 1 leads
                    // to (1 + 1) % 2 = 0.
                    const int s = (stream + i) % mStreamCount;
                    if (mStreamEnded[s].load(std::memory_order_acquire) != 0) continue;
                    if (readOne(s) == 0) {
                        readStream = s;
                        break;
                    }
                }
            }

            const int r = beforeProcessing(buffer, stream | (readStream << 16));
            if (r == 11) continue;
            if (r == -1) break;
            // The control has already been dealt with in checkBuffer, so nothing is queued here
            // and the buffering check below is skipped.
            if (r == 6) {
                stream = readStream;
            } else if (r != 13) {
                stream = readStream;
                checkFrameDroppingDuringPlaying(buffer, readStream);
                // Must follow the drop check, which sets mDropping for this frame. The stream's
                // serial was taken from this same buffer in beforeProcessing.
                const bool keep = mStreamSerial[readStream].load(std::memory_order_acquire) ==
                                      mSerial.load(std::memory_order_acquire) &&
                                  !mDropping[readStream];
                queueOrGiveBack(buffer, keep, mStreamQueues[readStream], mQueueEnqueued[readStream]);
                afterProcessing();
            }
            if (r != 6) checkBufferingEnd();
        } else {
            // The direct entry into buffering skips the read for one round only.
            toBufferingEnd = false;
            checkBufferingEnd();
        }

        int32_t serials[3] = {mStreamSerial[0].load(std::memory_order_acquire),
                              mStreamSerial[1].load(std::memory_order_acquire),
                              mStreamSerial[2].load(std::memory_order_acquire)};
        if (syncStream(*mPlayInfo, serials, stream, hurry) == -1) {
            PL_LOG(AV_LOG_LEVEL_INFO, " streams are eof");
            setState(kEnded);
            break;
        }
    }
    // Reached from every exit of the loop, whether by a state change, an end control or the end of
    // synchronising.
    stopModule();
    return 0;
}

// ---------------------------------------------------------------------------
// The outlets' pulls

int AVBasePlayer::dataRequested(yqbkit::Scoped<AVStreamPad>& pad, AVBuffer*& out, int flags) {
    // While the loop runs, a pull only takes what was queued; otherwise the pull does the reading
    // itself.
    if (!mThreadOmitted.load(std::memory_order_acquire)) return read(out, flags);
    return streamProcess(pad, out, nullptr, flags);
}

int AVBasePlayer::dataRequested(yqbkit::Scoped<AVStreamPad>& pad, AVBuffer*& out, AVBufferCallback* callback,
                                int flags) {
    if (!mThreadOmitted.load(std::memory_order_acquire)) return read(out, callback, flags);
    return streamProcess(pad, out, callback, flags);
}

// The callback and flags of the outlet are not used here; the driving read registers the player
// itself as callback.
int AVBasePlayer::streamProcess(yqbkit::Scoped<AVStreamPad>& pad, AVBuffer*& out, AVBufferCallback*, int) {
    out = nullptr;
    const int stream = pad ? pad->type() : -1;
    if (stream < 0 || stream > 2) return -1;
    return stream == kDrivingStream ? streamProcessDriven(out, stream) : streamProcessUndriven(out, stream);
}

// Does the work of the process loop inside a pull: it serves the queue first, then reads, checks
// buffering and the end, and repeats until a buffer is ready. Two flags steer the repeats: retry
// grants another round after a control, and reenable reopens stream reading after buffering.
int AVBasePlayer::streamProcessDriven(AVBuffer*& out, int a) {
    out = nullptr;
    utils::AVQueue<AVBuffer*>& queue = mStreamQueues[a];
    bool retry = false;
    bool reenable = false;
    for (;;) {
        bool toEofCheck = false;
        bool toBufferingEnd = false;
        // Takes up the request left by prepareModule, so buffering is handled before the first
        // read.
        if (mStartBufferingPending.exchange(false, std::memory_order_acq_rel)) {
            reenable = true;
            toBufferingEnd = true;
        } else {
            if ((out = queue.dequeue_l(utils::kAVListNoWait)) != nullptr) return 0;
            if (getState() > 5) return -1;
            // New data makes the wait for the end pointless, so reading goes on at once.
            if (playInfoSerialChanged()) {
                mEndWait.store(false, std::memory_order_release);
            } else if (mEndWait.load(std::memory_order_acquire)) {
                toEofCheck = true;
            }
            if (!toEofCheck) {
                if (dataFlowPreCheck() == 11) {
                    sleep(40, nullptr);
                    continue;
                }
                AVBuffer* buffer = nullptr;
                streamRead(buffer, a, 0, this);
                const int r = beforeProcessing(buffer, a | (a << 16));
                if (r == 6) {
                    // The control may have been queued or consumed. The queue is tried below, and
                    // if it is empty the flag leads to another read instead of an empty answer.
                    retry = true;
                    toEofCheck = true;
                } else if (r == 11) {
                    continue;
                } else if (r == 13) {
                    // Holds back the pulls of the other stream while buffering; the reenable flag
                    // makes sure reading is opened again further down.
                    disableStreamReading();
                    reenable = true;
                    toBufferingEnd = true;
                } else if (r == -1) {
                    if ((out = queue.dequeue_l(utils::kAVListNoWait)) != nullptr) return 0;
                    if (retry) {
                        retry = false;
                        continue;
                    }
                    return -1;
                } else {
                    checkFrameDroppingDuringPlaying(buffer, a);
                    const bool keep =
                        mStreamSerial[a].load(std::memory_order_acquire) == mSerial.load(std::memory_order_acquire) &&
                        !mDropping[a];
                    if (!queueOrGiveBack(buffer, keep, queue, mQueueEnqueued[a])) continue;
                    afterProcessing();
                    toBufferingEnd = true;
                }
            }
        }
        if (toBufferingEnd) checkBufferingEnd();

        const int end = checkEofOfBothStream();
        if (end == 11) {
            retry = false;
            continue;
        }
        if (end == 1) {
            PL_LOG(AV_LOG_LEVEL_INFO, " streams are eof");
            // The state changes first, but buffers still queued are handed out below before the
            // pull reports -1.
            setState(kEnded);
        }

        if (reenable) {
            reenable = false;
            enableStreamReading();
            // Starts over after buffering, because the queue may be empty and a fresh read is
            // needed.
            continue;
        }
        if ((out = queue.dequeue_l(utils::kAVListNoWait)) != nullptr) return 0;
        if (retry) {
            retry = false;
            continue;
        }
        return -1;
    }
}

// Serves a stream that does not drive the play. It never starts buffering or a loop itself; it
// waits for the driving pull to do so.
int AVBasePlayer::streamProcessUndriven(AVBuffer*& out, int p) {
    out = nullptr;
    utils::AVQueue<AVBuffer*>& queue = mStreamQueues[p];
    for (;;) {
        if ((out = queue.dequeue_l(utils::kAVListNoWait)) != nullptr) {
            disableReadingOnce();
            return 0;
        }
        if (getState() > 5) return -1;
        {
            // Held for the wait alone, so the read below does not block those who switch reading
            // on or off.
            yqbkit::ScopedLock lock(mReadingMutex);
            waitStreamReadingValid_l();
        }
        // Buffers may have been queued during the wait, and they must go out before newer ones.
        if ((out = queue.dequeue_l(utils::kAVListNoWait)) != nullptr) {
            disableReadingOnce();
            return 0;
        }
        for (;;) {
            const int st = getState();
            if (st <= 1 || st > 5) break;
            // In a looping play an ended stream pauses here until the restart clears its mark,
            // checking every 30 ms. It also stops waiting when the state is 1 or lower, or above
            // 5.
            if (mStreamEnded[p].load(std::memory_order_acquire) == 0 || !playInfoLooped()) break;
            sleep(30, nullptr);
        }

        AVBuffer* buffer = nullptr;
        streamRead(buffer, p, kNoWait, nullptr);
        const int r = beforeProcessing(buffer, p | (p << 16));
        if (r == 6 || r == -1) {
            if ((out = queue.dequeue_l(utils::kAVListNoWait)) != nullptr) {
                disableReadingOnce();
                return 0;
            }
            return -1;
        }
        if (r == 11) continue;
        // Only the serial is compared; the drop check is not applied to this stream.
        const bool keep = mStreamSerial[p].load(std::memory_order_acquire) == mSerial.load(std::memory_order_acquire);
        if (!queueOrGiveBack(buffer, keep, queue, mQueueEnqueued[p])) continue;
        out = queue.dequeue_l(utils::kAVListNoWait);
        return out != nullptr ? 0 : -1;
    }
}

// ---------------------------------------------------------------------------
// Reading control

void AVBasePlayer::enableReadingControl() {
    yqbkit::ScopedLock lock(mReadingMutex);
    mReadingControl = true;
}

void AVBasePlayer::disableReadingControl() {
    yqbkit::ScopedLock lock(mReadingMutex);
    mReadingControl = false;
    // The waiters must wake to see that control is off; otherwise they would sleep until some
    // other signal.
    mReadingCond.signalAll();
}

void AVBasePlayer::enableStreamReading() {
    yqbkit::ScopedLock lock(mReadingMutex);
    mReadingDisabled = false;
    mReadingCond.signalAll();
}

void AVBasePlayer::disableStreamReading() {
    yqbkit::ScopedLock lock(mReadingMutex);
    // Needs no signal, since it can only make a waiter go on waiting.
    mReadingDisabled = true;
}

void AVBasePlayer::disableReadingOnce() {
    yqbkit::ScopedLock lock(mReadingMutex);
    mReadingOnce.store(false, std::memory_order_release);
}

// The caller must hold mReadingMutex. Blocks only while reading is disabled, control is on and no
// single read is allowed, and tests all three again after each wake-up.
void AVBasePlayer::waitStreamReadingValid_l() {
    while (mReadingDisabled && mReadingControl && !mReadingOnce.load(std::memory_order_acquire)) {
        mReadingCond.wait(mReadingMutex);
    }
    // The single permission is used up here, even when reading was open and it was not needed.
    mReadingOnce.store(false, std::memory_order_release);
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
