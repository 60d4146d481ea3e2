// Stop, pause, resume, radio-mode end, close and reset of the base player,
// and the device step of the assembly.
#include <cstdint>

#include "core/utils/AVLogger.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVHandler.h"
#include "core/zvm/AVMessageIds.h"
#include "player/AVBasePlayer.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AVBasePlayerStop.cpp";

#define ST_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

constexpr int kPlayerModule = 800;
// Matched against a module's features() to pick out decoders and also passed to findSource; it has
// the same number as kGroupDecoders.
constexpr int kDecoderFeatures = 3;
constexpr int kStateKey = 1180;

// Group numbers of the module list.
enum : int {
    kGroupInputer = 0,
    kGroupFormater = 1,
    kGroupDecoders = 3,
    kGroupGraph = 5,
    kGroupOutlets = 6,
    kGroupMask = 11,
    kGroupSubtitles = 12,
    kGroupBarrage = 13,
};

} // namespace

// Without a handler this does nothing, so fastStop can report its stages without testing for one.
void AVBasePlayer::setHandlerStage(int stage) {
    if (handler()) handler()->setStage(stage);
}

int AVBasePlayer::notifyPlayPaused() { return 0; }

// The stop-directly value (key 410) a module gets with a fast stop: the
// first test that matches decides; -1 none.
int AVBasePlayer::fastStopValue(AVSource* module, bool fast, int config49003) {
    if (!fast) return -1;
    const int id = module->sourceId();
    struct Rule {
        int id, bit;
        const char* log;
    };
    static const Rule rules[] = {
        {301, 0x20, "fast close: enable AOutlet fast stop"},
        {101, 0x40, "fast close: enable VOutlet fast stop"},
        {402, 0x400, "fast close: enable Reader fast stop"},
        {202, 0x80, "fast close: enable AGraph fast stop"},
    };
    for (const Rule& r : rules) {
        if (id != r.id) continue;
        // A matching id ends the search even when its bit is off, so such a module does not reach
        // the decoder test below. Module 301 with config49003 = 0x40 gets -1, with 0x60 it gets 1.
        if ((config49003 & r.bit) == 0) return -1;
        ST_LOG(AV_LOG_LEVEL_INFO, "%s", r.log);
        return 1;
    }
    // Decoders are told apart by features and stream type instead of by id: bit 0x200 covers
    // video, bit 0x100 audio.
    if (module->features() == kDecoderFeatures) {
        const int type = module->getType();
        if (type == kSourceVideo && (config49003 & 0x200) != 0) {
            ST_LOG(AV_LOG_LEVEL_INFO, "fast close: enable VDecoder fast stop");
            return 1;
        }
        if (type == kSourceAudio && (config49003 & 0x100) != 0) {
            ST_LOG(AV_LOG_LEVEL_INFO, "fast close: enable ADecoder fast stop");
            return 1;
        }
    }
    return -1;
}

void AVBasePlayer::stop() { fastStop(false); }

// Stops the modules from the input towards the outlets, closing the stream queues between decoders
// and graphs. Only then is the loop thread joined and the sync state set back, so that a later
// play() starts with empty queues. A fast stop reaches just the video and audio module of the
// decoder, graph and outlet groups; an ordinary one then stops those whole groups too.
int AVBasePlayer::fastStop(bool fast) {
    ST_LOG(AV_LOG_LEVEL_INFO, "start");
    mPlayState.store(0, std::memory_order_release);
    AVSource::stop();
    ST_LOG(AV_LOG_LEVEL_INFO, "start");
    // Comes after the state change, so that a loop thread woken here finds the player no longer
    // started.
    wakeup2();
    if (mThreadOmitted.load(std::memory_order_acquire)) disableReadingControl();
    ST_LOG(AV_LOG_LEVEL_INFO, "wakeup ok");

    const int stopDirectly = optionInt(445, 0);
    if (stopDirectly != 0 || fast) {
        const int config49003 = configInt(49003, 0);
        for (AVSource* m : mModules) {
            if (!moduleEnabled(m)) continue;
            const int value = fastStopValue(m, fast, config49003);
            // With option 445 set every enabled module gets the signal, carrying 1 where
            // fastStopValue chose 1 and 0 otherwise. Without it only the chosen modules do: fast,
            // 445 = 0 and 49003 = 0x20 signals module 301 alone, with 1.
            if (value < 0 && stopDirectly == 0) continue;
            // The signal lives on the stack and is gone once this pass of the loop ends.
            AVCtlPack1 signal(kCtlSignalStop, kCtlKeyFast, value < 0 ? 0 : 1);
            m->write(&signal);
        }
    }

    stop(kGroupInputer);
    ST_LOG(AV_LOG_LEVEL_INFO, "stop inputer ok");
    setHandlerStage(19);
    stop(kGroupFormater);
    ST_LOG(AV_LOG_LEVEL_INFO, "stop formater ok");

    if (AVSource* video = findSource(kDecoderFeatures, kSourceVideo)) {
        setHandlerStage(18);
        video->stop();
    }
    if (AVSource* audio = findSource(kDecoderFeatures, kSourceAudio)) {
        setHandlerStage(17);
        audio->stop();
    }
    if (!fast) stop(kGroupDecoders);
    ST_LOG(AV_LOG_LEVEL_INFO, "stop decoder ok");

    // Outlets waiting in read return.
    for (auto& queue : mStreamQueues) queue.close();
    mDropEndCache.close();
    ST_LOG(AV_LOG_LEVEL_INFO, "stop queue ok");

    if (AVSource* graph = findSource(kGroupGraph, kSourceAudio)) {
        setHandlerStage(16);
        graph->stop();
    }
    if (!fast) stop(kGroupGraph);
    ST_LOG(AV_LOG_LEVEL_INFO, "stop outer ok.");

    if (AVSource* video = findSource(kGroupOutlets, kSourceVideo)) {
        setHandlerStage(15);
        video->stop();
    }
    if (AVSource* audio = findSource(kGroupOutlets, kSourceAudio)) {
        setHandlerStage(14);
        audio->stop();
    }
    if (!fast) stop(kGroupOutlets);
    ST_LOG(AV_LOG_LEVEL_INFO, "stop outleter ok");

    setHandlerStage(13);
    stop(kGroupMask);
    ST_LOG(AV_LOG_LEVEL_INFO, "stop mask ok.");
    // Stage numbers name steps and do not count down evenly: barrage reports 10 before subtitles
    // report 12.
    setHandlerStage(10);
    stop(kGroupBarrage);
    ST_LOG(AV_LOG_LEVEL_INFO, "stop ai barrage ok.");
    setHandlerStage(12);
    stop(kGroupSubtitles);
    ST_LOG(AV_LOG_LEVEL_INFO, "stop sub ok.");

    setHandlerStage(11);
    // The join waits until the loop has been woken and the queues are closed; earlier it could
    // wait for a loop that is still blocked. Bit 4 of configuration 49016 leaves it to
    // joinPlayerThread().
    if (mPlayerThread && (configInt(49016, 0) & 4) == 0) {
        ST_LOG(AV_LOG_LEVEL_INFO, "thread2 join");
        mPlayerThread->join();
    }
    // With the thread omitted there is no loop to run stopModule(), so the stopping thread does
    // it.
    if (mThreadOmitted.load(std::memory_order_acquire)) stopModule();
    setHandlerStage(-1);

    // A loop thread left running (configuration 49016 bit 4) still queues:
    // the queues are only emptied, never freed, until close joins it.
    mDropEndCache.clear();
    for (int s = 0; s < 3; ++s) {
        mStreamQueues[s].clear();
        mQueueEnqueued[s].store(0, std::memory_order_relaxed);
    }

    const yqbkit::RefPtr<AVClock> clock = mainClock();
    // The player drives the clock only while setting 150 is 1; the same guard stands before the
    // other clock calls of pause, resume and the control checks.
    if (clock && settingInt(150, 0) == 1) clock->stop();
    mParameterSeen = false;
    mVideoParameterSeen = false;
    mLastSpeedCheck = 0;
    mHurryRecorded = false;
    mHurryStartTime = mHurryStartCachedEnd = mHurryStartPlayPos = mHurryLeaveTime = 0;
    mSpeedCheckParam[0] = 1000;
    mSpeedCheckParam[1] = 5000;
    mSpeedCheckParam[3] = 0;
    bool outOfSync;
    int sign;
    {
        yqbkit::ScopedLock lock(mPlayerLock);
        // Flag and sign are copied before clearRenderMonitor() wipes the flag. A gap already
        // reported with code 57 is thus closed by code 58, posted after the lock is left.
        outOfSync = mRenderOutOfSync;
        sign = mRenderGapSign;
        clearRenderMonitor();
    }
    if (outOfSync) postMessage(kMsgIsNotify, kPlayerModule, 58, sign);
    ST_LOG(AV_LOG_LEVEL_INFO, "end");
    return 0;
}

// Moves mPlayState from 0 to 1 when the player is started. An ended or stopped player gives -1;
// any other call returns 0, even if it changed nothing, so a second pause is accepted without
// another notification.
int AVBasePlayer::pause() {
    const int state = getState();
    ST_LOG(AV_LOG_LEVEL_INFO, "player paused start.mState:%d", state);
    // Used only in the log line of a refused pause; 6 is logged when there is no formater.
    const int formaterState = isFormaterExisted() ? formaterInt(kStateKey, -1) : 6;
    if (state == kEnded || state == kStopped) {
        ST_LOG(AV_LOG_LEVEL_INFO, "player paused fail.mState:%d,formaterState:%d", state, formaterState);
        return -1;
    }
    bool paused = false;
    bool outOfSync;
    int sign;
    {
        yqbkit::ScopedLock lock(mPlayerLock);
        // The state is read again under the lock, since it may have changed after the test above.
        if (getState() == kStarted) {
            ST_LOG(AV_LOG_LEVEL_INFO, "is to puase.mPlayState:%d", mPlayState.load(std::memory_order_acquire));
            if (mPlayState.load(std::memory_order_acquire) == 0) {
                mPlayState.store(1, std::memory_order_release);
                paused = true;
                const yqbkit::RefPtr<AVClock> clock = mainClock();
                if (clock && settingInt(150, 0) == 1) clock->pause();
            }
        }
        outOfSync = mRenderOutOfSync;
        sign = mRenderGapSign;
        clearRenderMonitor();
    }
    // Outside the player mutex: the notification may call back.
    if (paused) notifyPlayPaused();
    if (outOfSync) postMessage(kMsgIsNotify, kPlayerModule, 58, sign);
    ST_LOG(AV_LOG_LEVEL_INFO, "player paused end");
    return 0;
}

// Undoes pause(): play state first, then the modules, then the clock, and last the loop is woken.
// It returns 0 whether or not anything was resumed.
int AVBasePlayer::resume(AVBuffer* control) {
    ST_LOG(AV_LOG_LEVEL_INFO, "start");
    bool resumed = false;
    bool passOn = false;
    {
        yqbkit::ScopedLock lock(mPlayerLock);
        const int state = getState();
        bool ended = false;
        for (int s = 0; s < 2; ++s) {
            if (isEnable(s) && mStreamEnded[s].load(std::memory_order_acquire) != 0) ended = true;
        }
        // An ended player can be resumed too, provided stream 0 or 1 is enabled and marked as
        // ended, so that what is still queued can play out.
        if (mPlayState.load(std::memory_order_acquire) == 1 && (state == kStarted || (state == kEnded && ended))) {
            clearRenderMonitor();
            // While a buffering reason is set the control is kept from the modules, but play state
            // and clock still go on.
            passOn = !mPlayInfo || mPlayInfo->bufferingReason.load(std::memory_order_acquire) == 0;
            mPlayState.store(0, std::memory_order_release);
            resumed = true;
        }
    }
    if (!resumed) return 0;
    // The modules are told outside the player mutex (they may call back).
    if (passOn && control != nullptr) {
        if (mOutletSenseBuffering) {
            for (int s = 0; s < 2; ++s) {
                if (isEndSourceExisted(s)) endSourceSendEvent(s, control);
            }
        }
        if (mSubtitleSenseBuffering && isSubFormaterExisted()) mSubtitlePad->sendEvent(control);
    }
    const yqbkit::RefPtr<AVClock> clock = mainClock();
    if (clock && settingInt(150, 0) == 1) clock->start();
    wakeup2();
    return 0;
}

// Acts when a control carries 0 under key 360. If the audio source has ended and the video source
// has not, the video gets an end of its own, because none was copied from the audio.
int AVBasePlayer::handleRadioMode(AVBuffer* control) {
    if (control == nullptr || control->getIntValue(360, 0) != 0) return 0;
    const int ao = isInSourceExisted(1) ? inSourceGetIntValue(1, kStateKey, 0) : 0;
    const int vo = isInSourceExisted(0) ? inSourceGetIntValue(0, kStateKey, 0) : 0;
    ST_LOG(AV_LOG_LEVEL_INFO, "ao state: %d, vo state: %d", ao, vo);
    if (ao == kEnded && vo != kEnded) {
        AVBuffer* end = new AVCtlPack3(kCtlEndOfInput, kCtlKeyReason, 0, kCtlKeySerial,
                                       mSerial.load(std::memory_order_acquire), kCtlKeyStreamIndex, 0);
        mStreamQueues[0].enqueue_l(end);
        // read() serves a player that is no longer started only for streams with this mark.
        mStreamEnded[0].store(1, std::memory_order_release);
    }
    return 0;
}

// Joins a loop thread that may still be running. State change, wakeup and closed queues come
// first, since each can be what keeps the loop from leaving.
void AVBasePlayer::joinPlayerThread() {
    if (!mPlayerThread) return;
    // A loop left running by a stop that did not join: make it leave first.
    if (getState() == kStarted) AVSource::stop();
    wakeup2();
    for (auto& queue : mStreamQueues) queue.close();
    mPlayerThread->join();
}

// Takes the player apart once; a second call returns at the state test.
void AVBasePlayer::close() {
    ST_LOG(AV_LOG_LEVEL_INFO, "start");
    if (getState() == kClosed) {
        ST_LOG(AV_LOG_LEVEL_INFO, "player is closed");
        return;
    }
    // The loop must be gone before the modules and queues it works with are closed.
    joinPlayerThread();
    AVSource::close();
    // The groups are closed in the order in which fastStop stops them.
    for (int group : {kGroupInputer, kGroupFormater, kGroupDecoders, kGroupGraph, kGroupOutlets, kGroupMask,
                      kGroupBarrage, kGroupSubtitles}) {
        close(group);
    }
    // The outlets are closed: an outlet's read that registered after the
    // loop's stopModule() is let go of here, or the outlet (which holds this
    // player) and this player would keep each other alive.
    for (int s = 0; s < 3; ++s) {
        mStreamQueues[s].clear();
        mStreamQueues[s].dropCallback();
        mQueueEnqueued[s].store(0, std::memory_order_relaxed);
        // fastStop leaves these marks alone. Once they are 0, read() on a player that is not
        // started returns -1.
        mStreamEnded[s].store(0, std::memory_order_release);
    }
    mDropEndCache.clear();
    mDropEndStream = -1;
    // The clock is dropped here and from the panel, where play() may have put it. If none is set
    // before the next play(), that call creates a new one.
    setMainClock(yqbkit::RefPtr<AVClock>());
    if (mPanel) mPanel->setRefDyn(93, yqbkit::RefDyn<AVClock>());
    mPlayState.store(0, std::memory_order_release);
    if (mPassEstimater) mPassEstimater->reset();
    if (mBufferEstimater) mBufferEstimater->reset();
    unlinkAllPads();
    ST_LOG(AV_LOG_LEVEL_INFO, "end");
}

// Closes the player and clears the marks of the first playback. They are cleared even if the
// player was closed before, since close() then merely returns early.
void AVBasePlayer::reset() {
    ST_LOG(AV_LOG_LEVEL_INFO, "start");
    close();
    mPreRenderStart.store(0, std::memory_order_release);
    mPreRenderEndTime = 0;
    // Zero means not recorded, so the next play() can note its time again.
    mFirstPlayTime.store(0, std::memory_order_release);
    {
        yqbkit::ScopedLock lock(mPlayerLock);
        // An open out-of-sync state is kept, so a later stop or pause can still post its closing
        // code 58.
        if (!mRenderOutOfSync) clearRenderMonitor();
    }
    ST_LOG(AV_LOG_LEVEL_INFO, "end");
}

int AVBasePlayer::settingDevices() {
    if (!isFormaterExisted()) return 0;
    const int duration = mMetrics ? mMetrics->getIntValue(10000, -1) : -1;
    ST_LOG(AV_LOG_LEVEL_INFO, "format duration : %d", duration);
    // Only a duration of exactly 0 counts as live. Without metrics the value is -1, which gives
    // false, as 120000 does.
    const bool live = duration == 0;
    mIsLive.store(live, std::memory_order_release);
    mDevicesSet.store(live, std::memory_order_release);
    // Reads one video buffer ahead and queues it for the outlet. Both options and a video source
    // are needed, and a read that fails or yields null queues nothing.
    if (optionInt(545, 0) == 1 && optionInt(25002, 0) != 1 && isInSourceExisted(0)) {
        AVBuffer* parameter = nullptr;
        if (streamRead(parameter, 0, 10, nullptr) == 0 && parameter != nullptr) {
            ST_LOG(AV_LOG_LEVEL_INFO, "enqueue video paramter directly");
            mStreamQueues[0].enqueue_l(parameter);
        }
    }
    ST_LOG(AV_LOG_LEVEL_INFO, "video end");
    return 0;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
