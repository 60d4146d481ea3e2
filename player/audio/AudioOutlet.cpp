/*
 * Plays the decoded audio of a stream. On the outlet thread, process() pulls buffers;
 * beforeProcessing sorts out controls, pauses and stale serials, and dataProcessing writes PCM to
 * the current voice, retries, and moves the player clock. That thread also opens, pauses and
 * replaces the voice, steered by mDeviceState: 0 to be opened, 1 failed, 2 running. Control
 * messages reach the voice through write() under mMutex, while settings go to it directly or wait
 * as pending flags for the next PCM write. prepareModule must run before the loop, stopModule and
 * closeDevice after it.
 */
#include "player/audio/AudioOutlet.h"
#include <cstdio>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/utils/AVLogger.h"
#include "core/utils/AVSampleUtils.h"
#include "core/utils/AVTime.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/ZVGlobalConfig.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AudioOutlet.cpp";
// Relaxed order is for values read on their own, such as counters and settings. Stores of mPaused
// and mDeviceState use release instead, because the thread that sees them acts on work done before
// them.
constexpr auto kRelaxed = std::memory_order_relaxed;

// The macro passes this, so it works in non-static members and in lambdas that capture this, but
// not in the free helpers below or in a static function such as pcmSize.
#define AO_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

// Process-wide integers.
constexpr int kGlobalMute = 6;
constexpr int kGlobalMuteFeature = 7;
constexpr int kGlobalTestDeviceAfterPause = 16;

// Options.
constexpr int kOptMute = 145;
constexpr int kOptCheckSilence = 25128;
constexpr int kOptPrecisePauseMode = 25253;
constexpr int kOptMaxWriteFailures = 403;
constexpr int kOptMaxSkipExpired = 402;
constexpr int kOptVoicePool = 1060;
constexpr int kOptTestDeviceAfterPause = 1061;
constexpr int kOptRmsMonitor = 25289;
constexpr int kOptRenderStallThreshold = 25077;
constexpr int kOptVoiceType = 214;
constexpr int kOptLowLatency = 365;
constexpr int kOptDeviceFormatChanged = 366;
constexpr int kOptCalibAudioPts = 1014;
constexpr int kOptCalibAudioPtsType = 1031;
constexpr int kOptNoEosDelay = 25266;
constexpr int kOptEosDelaySteps = 973;
constexpr int kOptFirstWriteWait = 769;
constexpr int kOptFirstWriteTime = 768; // int64
constexpr int kOptFirstWriteDoneA = 467; // int64
constexpr int kOptFirstWriteDoneB = 433; // int64
constexpr int kOptLevelMeter = 941;
constexpr int kOptBufferKey56 = 56;
constexpr int kOptPrecisePausePosition = 960; // int64
constexpr int kOptLoopEnd = 325;
constexpr int kOptLoopCount = 343;
constexpr int kOptLoopDone = 344;
// Objects.
constexpr int kObjFactory = 224;
constexpr int kObjAudioClock = 94;
constexpr int kObjCaptureReceiver = 2;
// Configuration.
constexpr int kCfgOptimizeInteraction = 49059;
constexpr int kCfgSubmoduleInteraction = 49060;
constexpr int kCfgLatencyOnDemand = 42082;
constexpr int kCfgPoolOptions = 49021;
constexpr int kCfgThreadOptions = 49007;
constexpr int kCfgFixOpenDeviceFailed = 49061;
constexpr int kCfgGlobalMuteFadeIn = 42020;
constexpr int kCfgDeviceChangeFadeIn = 42021;
constexpr int kCfgVoiceOperation = 49009;
constexpr int kCfgLatencyFrequency = 42043;
constexpr int kCfgOptimizePausing = 49024;
constexpr int kCfgLatencySmooth = 42869;
constexpr int kCfgLatencySmoothTime = 42870;
constexpr int kCfgDropFrame = 42136;
constexpr int kCfgMaxDropFrames = 42149;
constexpr int kCfgDropAfterSeek = 42150;
constexpr int kCfgDropAfterLoop = 42868;
constexpr int kCfgDropWithoutLateness = 42880;
constexpr int kCfgStartCoefficient = 42181;
constexpr int kCfgTestDeviceFirst = 42044;
constexpr int kCfgDisablePoolOnFailure = 49023;
constexpr int kCfgDeferVolume = 42183;
constexpr int kCfgDegradeRestart = 43001;
constexpr int kCfgRenderInfoBeforeSei = 42709;
// Voice keys.
constexpr int kVoiceLatency = 57;
constexpr int kVoiceBufferBytes = 69;
constexpr int kVoiceQueueEmpty = 129;
constexpr int kVoiceEosDelay = 297;
constexpr int kVoicePlayPosition = 298;
constexpr int kVoiceUnderruns = 306;
constexpr int kVoiceSessionId = 357;
constexpr int kVoiceDeviceRate = 363;
constexpr int kVoiceDeviceChannels = 364;
constexpr int kVoiceFormatChanged = 366;
constexpr int kVoicePauseFeed = 385;
constexpr int kVoiceBlockDuration = 392;
constexpr int kVoiceRunning = 1059;
constexpr int kVoiceKey1145 = 1145;
constexpr int kVoicePtr1146 = 1146;
constexpr int kVoiceMuteAsyncPause = 146;
constexpr int kVoiceStreamType = 25200;
// Buffer keys.
constexpr int kKeyCode = 98;
constexpr int kKeySerial = 96;
constexpr int kKeyPts = 67;
constexpr int kKeyBytes = 74;
constexpr int kKeySampleFormat = 52;
constexpr int kKeySamples = 53;
constexpr int kKeyChannels = 54;
constexpr int kKeySampleRate = 65;
constexpr int kKeyProfile = 36;
constexpr int kKeyChannelLayout = 51; // int64
constexpr int kKeySpeed = 262;        // float
constexpr int kKeyFirstPlane = 266;
constexpr int kKeyEndCode = 191;
constexpr int kKeyEndDropped = 202;
constexpr int kKeyCalibMark = 1032;
constexpr int kKeyCalibValue = 1033;
constexpr int kKeyHold = 0;
constexpr int kKeySessionId = 356;
constexpr int kKeyQueueReset = 358;
// Own keys.
constexpr int kKeyMuteAsyncPause = 146;
constexpr int kKeyCapturing = 236;
constexpr int kKeyDevicePaused = 386;
constexpr int kKeyDeviceInterrupted = 388;
constexpr int kKeyPrecisePause = 961;
constexpr int kKeyFadeMode = 1108;
constexpr int kKeyDeviceChanged = 196;
constexpr int kKeyRenderStallCheck = 25076;
constexpr int kKeyDroppedFrames = 300;
constexpr int kKeyVoiceType = 619;
constexpr int kKeyVoiceDb = 940;
constexpr int kKeyFromPool = 1110;
constexpr int kKeyWriteFailures = 1111;
constexpr int kKeyRms = 1143;
constexpr int kKeyOpenDeviceTime = 434;
constexpr int kKeyDeviceOpenedTime = 435;
constexpr int kKeyLastAudioPts = 438;
constexpr int kKeySeiDelay = 439;
constexpr int kKeySeiDelayRecorded = 440;
constexpr int kKeyLastRenderTime = 478;
constexpr int kKeyLastRenderCheckTime = 782;
constexpr int kKeyWriteTime = 783;
constexpr int kKeyFirstPts = 1112;

// Control codes used here.
constexpr int kCodeEnd = 0;
constexpr int kCodeSeek = 1;
constexpr int kCodePause = 3;
constexpr int kCodeResume = 4;
constexpr int kCodeSeekInfo = 8;
constexpr int kCodeBufferingEnded = 16;
constexpr int kCodeDeviceFormat = 32;
constexpr int kCodePauseMarker = 47;
constexpr int kCodeSession = 54;
constexpr int kCodeQueueReset = 55;
constexpr int kCodePausedSeek = 57;
constexpr int kCodeHold = 67;
constexpr int kCodeModuleEnded = 69;
constexpr int kCodeModuleStarted = 70;

constexpr int kPullWait = 0x10000;
// How long a paused loop sleeps between two looks at its conditions, and so also the period of the
// null writes for a voice that wants feeding during a pause.
constexpr int kPauseWaitMs = 400;
// Upper bound of one sleep in the stepped end-of-stream waits and after a write that got nowhere.
// A stepped end delay of 100 ms runs as 30, 30, 30 and 10 ms, with the state tested before each
// step.
constexpr int kMaxWaitMs = 30;
// How long the device may take nothing from its queue at the end of the
// stream before the rest counts as lost.
constexpr int kPlayOutStallMs = 1000;
constexpr int kRmsIntervalMs = 5001;
constexpr int kFirstWriteMaxAgeMs = 3000;
constexpr int kFirstWriteStepMs = 10;
constexpr int kDeviceFailures = 10000;
// One bin for each 16-bit sample value: value v is counted in bin v + 32768, so -32768 lands in
// bin 0 and 32767 in bin 65535.
constexpr int kHistogramBins = 65536;
// testLoopEnd returns either this or -1, so its caller compares for equality rather than testing
// the sign.
constexpr int kLoopEnded = 0xfffffff;

int globalInt(int key, int defaultValue) { return ZVGlobalConfig::singleton()->getIntValue(key, defaultValue); }

// Two time sources are in use and their stamps must not be mixed. Latency queries, the RMS
// interval, the first-write hold and the play-out watch measure with this one; the render-stall
// watch and the reported device and render times use wallNowMs.
int64_t systemMs() { return utils::AVTime::getSystemTime(); }

int64_t wallNowMs() { return utils::AVTime::getCurrentTimeOfDay(); }

// Accepts packed and planar float alike, since the monitors below read plane 0 in both cases.
bool isFloatFormat(int format) { return format == AV_SAMPLE_FMT_FLT || format == AV_SAMPLE_FMT_FLTP; }

// At most n values of plane 0 that the buffer can hold.
int valuesIn(AVBuffer* buffer, int n, int valueBytes) {
    const int bytes = buffer->getIntValue(kKeyBytes, 0);
    // With 1024 values of 2 bytes wanted but 1000 bytes in the buffer, n becomes 500, which keeps
    // the sample loops inside the data. A buffer that gives no positive byte count leaves n as it
    // came.
    if (bytes > 0) n = std::min(n, bytes / valueBytes);
    return n;
}

} // namespace

// Shared by the outlets of the process: each constructor stores the current global setting here
// again, so a newly built outlet also changes what the existing ones see.
std::atomic<int32_t> AudioOutlet::sEnableGlobalMuteFeature{0};

// Reads the settings that stay fixed for the life of the outlet; the calibration options are read
// in open() and the voice type at each opening. No voice is made here, so the mute value is just
// stored until one exists.
AudioOutlet::AudioOutlet(int index, AVSource* upstream, const yqbkit::RefPtr<AVOptionStore>& panel,
                         AVStreamResponder* target)
    : AVOutlet(kSourceId, 6, index, upstream, panel) {
    // This setting and several below are on at exactly 2; a value of 1 leaves them off.
    mEnableOptimizeInteraction = configInt(kCfgOptimizeInteraction, 0) == 2 ? 1 : 0;
    mSubmoduleInterctOptimization = configInt(kCfgSubmoduleInteraction, 0) == 2 ? 1 : 0;
    loadStaticPads();
    if (target != nullptr) linkTargetResponder(target);
    initCommonOptions();
    // Publishes the clock in the shared store so that others can follow audio time. The destructor
    // takes it out again.
    if (mPanel && mClock) mPanel->setRefDyn(kObjAudioClock, yqbkit::RefDyn<AVClock>(mClock.get()));

    sEnableGlobalMuteFeature.store(globalInt(kGlobalMuteFeature, 0), kRelaxed);
    setCheckSilenceInterval(sourceGetIntValueOptimized(kOptCheckSilence, 0));
    mLatencyOnDemand = configInt(kCfgLatencyOnDemand, 0) != 0;
    mMute.store(sourceGetIntValueOptimized(kOptMute, -1), kRelaxed);
    mPrecisePauseMode = sourceGetIntValueOptimized(kOptPrecisePauseMode, 0);
    mMaxWriteFailures = sourceGetIntValueOptimized(kOptMaxWriteFailures, 30);
    mMaxSkipExpired = sourceGetIntValueOptimized(kOptMaxSkipExpired, 0);
    // A nonzero process-wide value wins; the stream's own option is asked when that value is 0.
    mTestDeviceAfterPause = globalInt(kGlobalTestDeviceAfterPause, 0) != 0
                                ? true
                                : sourceGetIntValueOptimized(kOptTestDeviceAfterPause, 0) != 0;
    // A bit field: bit 4 turns on the voice pool, as the separate option does, and bit 2 lets
    // voices of type kVoiceAudioGraph go back to it. A value of 6 does both, while 2 without a
    // pool has no effect, since giveVoiceBack refuses without one.
    const int poolOptions = configInt(kCfgPoolOptions, 0);
    if (sourceGetIntValueOptimized(kOptVoicePool, 0) != 0 || (poolOptions & 4) != 0) {
        mVoicePool = AVVoicePool::getVoicePool();
    }
    mEnableAGVoiceReuse = (poolOptions & 2) != 0 ? 1 : 0;
    // Holds the masked bit, so it is 0 or 4 and must be tested against zero, not against 1.
    mThread2NoJoin = configInt(kCfgThreadOptions, 0) & 4;
    mEnableFixOpenDeviceFailed = configInt(kCfgFixOpenDeviceFailed, 0) == 2 ? 1 : 0;
    mGlobalMuteFadeIn = configInt(kCfgGlobalMuteFadeIn, 0);
    mDeviceChangeFadeIn = configInt(kCfgDeviceChangeFadeIn, 0);
    mVoiceOperationOpt = configInt(kCfgVoiceOperation, 0) == 2 ? 1 : 0;
    mVoiceLatencyFreq = configInt(kCfgLatencyFrequency, 0);
    mOptimizePausing = configInt(kCfgOptimizePausing, 0) == 2 ? 1 : 0;
    mEnableAudioLatencySmooth = configInt(kCfgLatencySmooth, 0);
    mAudioLatencySmoothTime = configInt(kCfgLatencySmoothTime, 500);
    mAudioRMSMonitorEnabled = sourceGetIntValueOptimized(kOptRmsMonitor, 0) != 0;
    mEnableAudioDropFrame = configInt(kCfgDropFrame, 0);
    mMaxDropFrameNum = configInt(kCfgMaxDropFrames, 0x7fff);
    mEnableAudioDropAfterSeek = configInt(kCfgDropAfterSeek, 0);
    mEnableAudioDropAfterLoop = configInt(kCfgDropAfterLoop, 0);
    mDropWithoutLateness = configInt(kCfgDropWithoutLateness, 0);
    mConfigClockStartUpdateCoefficientNumerator = configInt(kCfgStartCoefficient, 0);
    mPtsParam.speed = mSpeed.load(kRelaxed);
    // A starting value; openDevice replaces it with the option, whose default is also 200, and
    // setIntValue can change it at run time.
    mRenderStallThreshold.store(200, kRelaxed);

    AO_LOG(AV_LOG_LEVEL_INFO,
           "enableGlobalMute:%d,global_mute:%d,globalMuteFadeIn:%d,deviceChangeFadeIn:%d,voicePool:%d,"
           "voiceOperationOpt:%d,precisePauseMode:%d,dropFrame:%d,startCoefficient:%d",
           sEnableGlobalMuteFeature.load(kRelaxed), globalInt(kGlobalMute, 0), mGlobalMuteFadeIn, mDeviceChangeFadeIn,
           mVoicePool ? 1 : 0, mVoiceOperationOpt, mPrecisePauseMode, mEnableAudioDropFrame,
           mConfigClockStartUpdateCoefficientNumerator);
    AO_LOG(AV_LOG_LEVEL_INFO, "mThread2NoJoin: %d", mThread2NoJoin);
}

AudioOutlet::~AudioOutlet() {
    {
        // getVoiceDB reads the ring under the same mutex, so the ring cannot vanish in the middle
        // of a measurement.
        std::lock_guard<std::mutex> lock(mLevelMutex);
        mLevelRing.reset();
    }
    if (mPanel && mClock) {
        // Withdrawn only while the store still holds this outlet's clock.
        yqbkit::RefDyn<AVClock> held;
        if (mPanel->getRefDyn(kObjAudioClock, held) == 0 && held.get() == mClock.get()) {
            mPanel->setRefDyn(kObjAudioClock, yqbkit::RefDyn<AVClock>());
        }
    }
    mBlockCache.clear();
    Strong<AVVoice> voice = takeVoice();
    if (voice) voice->close();
}

// ---- helpers ----

template <class T>
yqbkit::RefPtr<T> AudioOutlet::storeObject(int key) const {
    // The shared panel is asked when there is one, and this object's own store otherwise; the two
    // are not combined, so a key missing from the panel gives null even if this object holds it.
    yqbkit::RefDyn<T> object;
    const int found = mPanel ? mPanel->getRefDyn(key, object) : getRefDyn(key, object);
    return found == 0 ? object.toRefPtr() : yqbkit::RefPtr<T>();
}

// Sets mVoice and its cached type together, the type being -1 without a voice. Code that changes
// the voice should go through this or takeVoice so that the two do not drift apart.
void AudioOutlet::putVoice(const Strong<AVVoice>& voice) {
    mVoice.reset(voice.get());
    mVoiceId.store(voice ? voice->voiceType() : -1, kRelaxed);
}

// Detaches the voice from the outlet and hands the caller a strong reference. From here on other
// threads find no voice, while the caller can still stop, close or pool the one it took.
Strong<AVVoice> AudioOutlet::takeVoice() {
    Strong<AVVoice> voice = mVoice.strong();
    mVoice.reset(static_cast<AVVoice*>(nullptr));
    mVoiceId.store(-1, kRelaxed);
    return voice;
}

// Holds a strong reference for the length of the call, so the voice cannot be destroyed during the
// question even if the outlet thread replaces it. Without a voice the caller's default comes back.
int AudioOutlet::voiceInt(int key, int defaultValue) const {
    Strong<AVVoice> voice = mVoice.strong();
    return voice ? voice->getIntValue(key, defaultValue) : defaultValue;
}

// Reduces the stored value to 0 or 1: the unset value -1 counts as not muted, just like 0.
int AudioOutlet::requestedMute() const { return mMute.load(kRelaxed) > 0 ? 1 : 0; }

// Both the feature switch and the global value must be nonzero. The value is read afresh on each
// call, so a change needs no notification to this outlet.
bool AudioOutlet::globalMuted() const {
    return sEnableGlobalMuteFeature.load(kRelaxed) != 0 && globalInt(kGlobalMute, 0) != 0;
}

// Compares the wanted type with the type of the voice itself, not with mVoiceType, which can
// differ from it in low-latency mode. With voice type 3 open, wanted 5 means changed; wanted 3 or
// -1 does not.
bool AudioOutlet::voiceTypeChanged(AVVoice* voice, int* wanted) const {
    // -1 asks for the factory's default: any opened voice is that.
    const int type = sourceGetIntValueOptimized(kOptVoiceType, -1);
    if (wanted != nullptr) *wanted = type;
    return voice != nullptr && type >= 0 && type != voice->voiceType();
}

int64_t AudioOutlet::pcmSize(const AVBuffer* buffer) {
    // A frame buffer's size is the tag of its frame; its bytes are key 74.
    const int bytes = buffer->getIntValue(kKeyBytes, 0);
    return bytes > 0 ? bytes : static_cast<int64_t>(buffer->getSize());
}

// Length of the whole buffer, whatever its offset: 7056 bytes at 176400 bytes per second are 40
// ms. The result is -1 while the byte rate is unknown, so callers must test the sign before using
// it.
int64_t AudioOutlet::bufferDurationMs(AVBuffer* buffer) const {
    const int rate = mBytesPerSecond.load(kRelaxed);
    if (rate < 1) return -1;
    return pcmSize(buffer) * 1000 / rate;
}

// Lets dropAudioFrameIfNeeded discard late frames again. Resetting the count gives the new phase
// its full allowance of mMaxDropFrameNum frames.
void AudioOutlet::restartDropPhase() {
    mDropPhase.store(true, kRelaxed);
    mDropCount = 0;
}

// Callers pass the negation of this as the condition of ScopedABLock, so mMutex is left untaken
// around calls into a voice of this type.
bool AudioOutlet::voiceCallsHost(int type) { return type == kVoiceExtern; }

// Takes no lock. It is called from pausing() on the outlet thread, which is also the thread that
// replaces the voice; controls that arrive through write() use the locked forward there instead.
void AudioOutlet::writeControlToVoice(int code) {
    Strong<AVVoice> voice = mVoice.strong();
    if (!voice) return;
    AVCtlPack0 control(code);
    voice->write(&control);
}

// ---- pads ----

int AudioOutlet::loadStaticPads() {
    yqbkit::RefPtr<AVStreamPad> input = yqbkit::RefPtr<AVStreamPad>::makeNew<AVStreamInputPad>(this, 1, -1);
    yqbkit::RefPtr<AVStreamPad> output = yqbkit::RefPtr<AVStreamPad>::makeNew<AVStreamOutputPad>(this, 1, -1);
    yqbkit::RefPtr<AVStreamPad> second = yqbkit::RefPtr<AVStreamPad>::makeNew<AVStreamInputPad>(this, 1, 1);
    addInputPad(input);
    addOutputPad(output);
    addInputPad(second);
    mAudioInputPad = input;
    mAudioOutputPad = output;
    // Relayed messages use the same two pads as the audio. The second input pad is added to the
    // outlet but not kept in a member here.
    mUpstreamRelayPad = input;
    mDownstreamRelayPad = output;
    return 0;
}

// Clears out first, so the caller can tell a buffer from none whatever the result. A nonzero
// result ends the loop in process(), and a missing pad therefore counts as the end of the stream.
int AudioOutlet::getNextFrame(AVBuffer*& out) {
    out = nullptr;
    yqbkit::RefPtr<AVStreamPad> pad = mAudioInputPad;
    if (!pad) {
        AO_LOG(AV_LOG_LEVEL_ERROR, "stream error: found no stream pad here!");
        return -1;
    }
    return pad->pull(out, kPullWait);
}

void AudioOutlet::streamProcessStart() {
    AVCtlPack0 control(kCodeModuleStarted);
    if (yqbkit::RefPtr<AVStreamPad> pad = relayPad()) pad->sendEvent(&control);
}

void AudioOutlet::streamProcessEnd() {
    AVCtlPack0 control(kCodeModuleEnded);
    if (yqbkit::RefPtr<AVStreamPad> pad = relayPad()) pad->sendEvent(&control);
}

// ---- lifecycle ----

int AudioOutlet::open() {
    char name[16] = "AOutlet";
    if (handler()) handler()->getIdentityThreadName(name, "AOutlet");
    setName(name);
    // Read at open, so a change to these options takes effect at the next open and not in the
    // middle of a run.
    mEnableCalibAudioPts = sourceGetIntValueOptimized(kOptCalibAudioPts, 0);
    mCalibAudioPtsType = sourceGetIntValueOptimized(kOptCalibAudioPtsType, 0);
    AO_LOG(AV_LOG_LEVEL_INFO, "mEnableCalibAudioPts:%d, mCalibAudioPtsType:%d", mEnableCalibAudioPts,
           mCalibAudioPtsType);
    return AVOutlet::open();
}

int AudioOutlet::start() {
    // With this setting at 2, a second start on a running outlet returns success without opening
    // the block cache or starting the base again.
    if (configInt(49001, 0) == 2 && getState() == utils::AVState::kStarted) {
        AO_LOG(AV_LOG_LEVEL_INFO, "already start");
        return 0;
    }
    // Must come before the thread starts to open voices, because the cache carries queued blocks
    // from one voice to the next. stop() closes it again.
    if (mVoicePool) mBlockCache.open();
    return AVOutlet::start();
}

// The stopped state is stored before the voice is touched and before the wakeup, so that loops
// which test for kStarted leave as soon as they look again. A second stop returns at once.
void AudioOutlet::stop() {
    if (getState() == utils::AVState::kStopped) return;
    AO_LOG(AV_LOG_LEVEL_INFO, "start");
    setState(utils::AVState::kStopped);
    Strong<AVVoice> voice = mVoice.strong();
    if (voice) {
        // In these modes the voice is muted instead of stopped: silence comes at once, and the
        // outlet thread disposes of the voice later in closeDevice, which may put it back into the
        // pool.
        if (mFastSignal.load(std::memory_order_acquire) || mThread2NoJoin != 0 || mVoicePool || mVoiceOperationOpt) {
            voice->setIsMute(1);
        } else {
            // Also ends a write that waits for room in the voice. Not while
            // the outlet thread opens or closes it.
            yqbkit::ScopedABLock lock(mMutex, !voiceCallsHost(voice->voiceType()));
            voice->stop();
        }
    }
    wakeup2();
    if (mVoicePool) {
        mBlockCache.close();
        mBlockCache.clear();
    }
    AVOutlet::stop();
    // A value below 1 means that nothing has been heard yet, so after a restart beforeProcessing
    // can hold back the first audio again.
    mLastRenderTime.store(-1, kRelaxed);
    mLatency.store(0, kRelaxed);
    AO_LOG(AV_LOG_LEVEL_INFO, "end");
}

void AudioOutlet::close() {
    unlinkPadsOnce();
    AVOutlet::close();
}

// ---- the loop ----

int AudioOutlet::process() {
    // Body of the outlet thread. It runs until the state leaves kStarted, the pull fails, or an
    // end marker arrives. The voice is closed on this thread as well, so it is not closed under a
    // PCM write.
    if (getState() != utils::AVState::kStarted) {
        AO_LOG(AV_LOG_LEVEL_INFO, "not running :%d", getState());
        return 0;
    }
    prepareModule();
    // An end that arrived in the stream has been reported by checkBuffer.
    bool endReported = false;
    while (getState() == utils::AVState::kStarted) {
        // Marks the outlet as idle for getIsQueueEmpty. beforeProcessing clears the mark when an
        // audio buffer arrives, so a run of control buffers leaves it set.
        mWaitingForData.store(true, std::memory_order_release);
        AVBuffer* buffer = nullptr;
        const int pulled = getNextFrame(buffer);
        // Done after each pull, even a failed one, so a changed global mute takes effect within
        // one buffer although nobody signals it.
        updateGlobalMuteStatus();
        if (pulled != 0) {
            if (buffer != nullptr) buffer->giveBack();
            AO_LOG(AV_LOG_LEVEL_INFO, " read audio stream is eof.");
            // A stop that came meanwhile keeps its state.
            compareAndSetState(utils::AVState::kStarted, utils::AVState::kEnded);
            break;
        }
        // A pull may succeed without a buffer; the loop then tests the state and pulls again.
        if (buffer == nullptr) continue;
        // From here the buffer belongs to beforeProcessing: on kLeave and kSkip it has been dealt
        // with and must not be given back here.
        const int decision = beforeProcessing(buffer, -1);
        if (decision == kLeave) {
            endReported = true;
            break;
        }
        if (decision == kSkip) continue;
        dataProcessing(buffer);
    }
    stopModule();
    closeDevice();
    // Reports an end that came as a failed pull. After a stop the state is not kEnded, and after
    // an end marker checkBuffer has sent the report, so listeners do not hear of one end twice.
    if (getState() == utils::AVState::kEnded && !endReported) endofStream(kEndReported);
    return 0;
}

// Brings the state of a run back to its start: device to be opened, clock calibration due, drop
// phase open. Without it a second run would continue with the counters and clock base of the
// first.
int AudioOutlet::prepareModule() {
    mInfo = AudioOutletInfo();
    mPtsParam = AudioPtsParam();
    mPtsParam.speed = mSpeed.load(kRelaxed);
    mLastRenderCheckTime.store(-1, kRelaxed);
    mCalibBaseUs = -1;
    mCalibSpeedAccumUs = 0;
    mCalibWrittenBytes = 0;
    mNeedCalib = true;
    mDeviceState.store(0, std::memory_order_release);
    mDroppedFrames.store(0, kRelaxed);
    mCurrentPts.store(0, kRelaxed);
    mSkipExpiredMode = 0;
    mSkipCount = 0;
    mPcmCount = 0;
    restartDropPhase();
    AO_LOG(AV_LOG_LEVEL_INFO, "------------->audio outlet prepareModule started.<-----------------");
    streamProcessStart();
    // Without stream parameters there is no format to open with. The device then stays closed
    // until the first parameters arrive and beforeProcessing calls testDevice.
    if (mParameter.strong()) {
        if (configInt(kCfgTestDeviceFirst, 0) != 0) {
            testDevice(&mInfo);
        } else {
            // This path leaves mDeviceState at 0 and does not start the voice; the first audio
            // buffer still goes through testDevice, which opens and starts. The other path can
            // reach state 2 before any data comes.
            openDevice();
        }
    }
    return 0;
}

// Announces the end, then clears the run's state, including the drop phase. The voice is untouched
// here; process() calls closeDevice afterwards.
int AudioOutlet::stopModule() {
    streamProcessEnd();
    mInfo = AudioOutletInfo();
    mPtsParam = AudioPtsParam();
    mPtsParam.speed = mSpeed.load(kRelaxed);
    mCurrentPts.store(0, kRelaxed);
    mSkipExpiredMode = 0;
    mSkipCount = 0;
    mPcmCount = 0;
    restartDropPhase();
    AO_LOG(AV_LOG_LEVEL_INFO, "--------------->audio outlet stopModule ended.<-----------------");
    return 0;
}

// ---- device ----

int AudioOutlet::openDevice() {
    // The whole opening excludes the looper's control forwarding and stop
    // (the voice is closed and replaced here); not for the host's sink.
    yqbkit::ScopedABLock lock(mMutex, !voiceCallsHost(sourceGetIntValueOptimized(kOptVoiceType, -1)));
    mRenderStallThreshold.store(sourceGetIntValueOptimized(kOptRenderStallThreshold, 200), kRelaxed);
    // Zero makes the on-demand mode in updatePlayerMainClock ask the new voice, instead of going
    // on with the latency of the old one.
    mLatency.store(0, kRelaxed);
    const yqbkit::RefPtr<AVFactory> factory = storeObject<AVFactory>(kObjFactory);
    // If the base fails, channels, format and rate stay 0, so the byte rate computed at the end is
    // 0 and bufferDurationMs answers -1.
    int result = AVOutlet::openDevice();
    int channels = 0;
    int format = 0;
    int rate = 0;
    if (result != 0) {
        AO_LOG(AV_LOG_LEVEL_ERROR, "open audio device error");
        result = -1;
    } else {
        if (mOpenDeviceTime.load(kRelaxed) == 0) mOpenDeviceTime.store(wallNowMs(), kRelaxed);
        Strong<RefParameter> parameter = mParameter.strong();
        channels = parameter->getIntValue(kKeyChannels, 0);
        format = parameter->getIntValue(kKeySampleFormat, 0);
        rate = parameter->getIntValue(kKeySampleRate, 44100);
        int type = sourceGetIntValueOptimized(kOptVoiceType, -1);
        AO_LOG(AV_LOG_LEVEL_INFO, "voiceDeviceType:%d", type);
        // Without a pool this can take two rounds: the wanted type first and, if that voice fails
        // to open, kVoiceAudioUnit. With a pool the first round decides, because procureVoice
        // makes its own replacement.
        for (;;) {
            // a. The voice held so far goes (closed, or back to the pool).
            if (Strong<AVVoice> old = takeVoice()) {
                // Going back to the pool with save set moves the queued blocks into mBlockCache,
                // and procureVoice below pours them into the next voice. A voice the pool refuses
                // has to be stopped and closed here.
                if (!mVoicePool) {
                    old->close();
                } else if (giveVoiceBack(old, true) != 0) {
                    old->stop();
                    old->close();
                }
            }
            mVoiceWantsPauseFeed.store(0, kRelaxed);

            // b. A new voice.
            Strong<AVVoice> voice;
            if (mVoicePool) {
                if (procureVoice(voice, true) != 0 || !voice) {
                    result = -1;
                    break;
                }
                putVoice(voice);
                AO_LOG(AV_LOG_LEVEL_INFO, "voice pool log. procure AVVoice: %p, AVVoicePool: %p",
                       static_cast<void*>(voice.get()), static_cast<void*>(mVoicePool.get()));
                result = 0;
            } else {
                Light<AVVoice> made;
                const int created = factory ? factory->createVoicer(type, this, made) : -1;
                if (created != 0) {
                    AO_LOG(AV_LOG_LEVEL_ERROR, "create audio device fail : %d", created);
                    return -1;
                }
                if (!made) {
                    AO_LOG(AV_LOG_LEVEL_ERROR, "voice is null");
                    result = -1;
                    break;
                }
                AO_LOG(AV_LOG_LEVEL_INFO, "create AVVoice:%p", static_cast<void*>(made.get()));
                result = made->open();
                made->addSource(this);
                voice.reset(made.get());
                putVoice(voice);
            }

            // c, d.
            if (mSessionId.load(kRelaxed) == -1 && result == 0) {
                // The id of the first voice that opens is adopted if none was set. Later openings
                // keep it, so the session outlives a change of device.
                mSessionId.store(voice->getIntValue(kVoiceSessionId, -1), kRelaxed);
                AO_LOG(AV_LOG_LEVEL_INFO, "sessionId:%d", mSessionId.load(kRelaxed));
            }
            const bool lowLatency = sourceGetIntValueOptimized(kOptLowLatency, -1) == 1;
            mVoiceType.store(type == kVoiceAudioUnit && lowLatency ? kVoiceAudioUnit + 1 : type, kRelaxed);

            if (result == 0) {
                // e. Opened.
                mVoiceId.store(voice->voiceType(), kRelaxed);
                // The rate stays that of the stream unless a low-latency kVoiceAudioUnit reports
                // one of its own, for example 48000 for a 44100 stream.
                int deviceRate = rate;
                if (voice->voiceType() == kVoiceAudioUnit && lowLatency) {
                    deviceRate = voice->getIntValue(kVoiceDeviceRate, rate);
                }
                mVoiceWantsPauseFeed.store(voice->getIntValue(kVoicePauseFeed, 0), kRelaxed);
                if (mClock) {
                    // The clock's present duration is the default, so a voice that does not know
                    // its block length leaves the clock as it was.
                    const long long current = mClock->getDuration();
                    mClock->updateDuration(voice->getIntValue(kVoiceBlockDuration, static_cast<int>(current)));
                }
                const int formatChanged = voice->getIntValue(kVoiceFormatChanged, 0);
                // The device took another format than asked: its rate and channel count are stored
                // and sent on as an event, so the rest of the stream learns what the device really
                // plays.
                if (formatChanged == 1) {
                    mDeviceSampleRate = voice->getIntValue(kVoiceDeviceRate, deviceRate);
                    mDeviceChannels = voice->getIntValue(kVoiceDeviceChannels, channels);
                    AVCtlPack2 control(kCodeDeviceFormat, kKeySampleRate, mDeviceSampleRate, kKeyChannels,
                                       mDeviceChannels);
                    if (yqbkit::RefPtr<AVStreamPad> pad = relayPad()) pad->sendEvent(&control);
                } else {
                    mDeviceSampleRate = deviceRate;
                    mDeviceChannels = channels;
                }
                if (yqbkit::RefPtr<AVStreamPad> pad = relayPad()) pad->sendIntValue(kOptDeviceFormatChanged, formatChanged);
                result = 0;
                break;
            }

            // f. Failed.
            const int failedType = voice->voiceType();
            AO_LOG(AV_LOG_LEVEL_ERROR, "open voice failed: %d", failedType);
            takeVoice();
            // kVoiceAudioUnit is the last resort, so its failure ends the attempts with the error
            // still in result; another type gets one more round with that one.
            if (failedType == kVoiceAudioUnit) break;
            // Switches low latency on where it was explicitly 0. An unset option reads as -1 and
            // is left alone.
            if (sourceGetIntValueOptimized(kOptLowLatency, -1) == 0) {
                if (yqbkit::RefPtr<AVStreamPad> pad = relayPad()) pad->sendIntValue(kOptLowLatency, 1);
                AO_LOG(AV_LOG_LEVEL_INFO, "set use low latency");
            }
            if (getState() != utils::AVState::kStarted) break;
            type = kVoiceAudioUnit;
        }
    }
    // Two channels of 16-bit samples at 44100 Hz give 2 * 44100 * 2 = 176400. A negative sample
    // size is raised to 0, so the rate cannot go negative and 0 means unknown.
    const int sampleBytes = format != 0 || channels != 0 ? utils::AVSampleUtils::getSamplePerBytes(format) : 0;
    mBytesPerSecond.store(channels * rate * std::max(sampleBytes, 0), kRelaxed);
    AO_LOG(AV_LOG_LEVEL_INFO, "target channels:%d,sampleFmt:%d,sampleRate:%d,bytesPerSec:%d", channels, format, rate,
           mBytesPerSecond.load(kRelaxed));
    return result;
}

// Gets a voice from the pool, or makes and opens one if the pool has no match. On success out is
// set and opened but not yet stored in mVoice, which is the caller's job. On failure out is empty.
int AudioOutlet::procureVoice(Strong<AVVoice>& out, bool fill) {
    AO_LOG(AV_LOG_LEVEL_INFO, "voice pool log. fill: %d", fill ? 1 : 0);
    out.drop();
    const int mute = requestedMute() != 0 || globalMuted() ? 1 : 0;
    const int type = sourceGetIntValueOptimized(kOptVoiceType, -1);
    // The pool is asked with the format members that updateParameters filled, and with the mute
    // state, so that a reused voice suits this stream.
    if (mVoicePool && mVoicePool->getReuseVoice(out, type, mFormat, mSampleRate, mChannels, mSamplesPerFrame, mute,
                                                mChannelLayout, this, mSerial.load(kRelaxed)) == 0 &&
        out) {
        AO_LOG(AV_LOG_LEVEL_INFO, "voice pool log. created by pool AVVoice: %p", static_cast<void*>(out.get()));
        // Noted while no device has been opened yet, so it tells whether the pool served the first
        // opening, not a later one.
        if (mDeviceOpenedTime.load(kRelaxed) == 0) mFromPoolBeforeOpened.store(1, kRelaxed);
    } else {
        const yqbkit::RefPtr<AVFactory> factory = storeObject<AVFactory>(kObjFactory);
        Light<AVVoice> made;
        const int created = factory ? factory->createVoicer(type, this, made) : -1;
        if (created != 0) {
            AO_LOG(AV_LOG_LEVEL_ERROR, "create audio device fail : %d", created);
            return -1;
        }
        if (!made) {
            AO_LOG(AV_LOG_LEVEL_ERROR, "voice is null");
            return -1;
        }
        const int opened = made->open();
        made->addSource(this);
        if (opened != 0) return opened;
        out.reset(made.get());
        AO_LOG(AV_LOG_LEVEL_INFO, "voice pool log. created by own AVVoice: %p", static_cast<void*>(out.get()));
    }
    // Refills the voice with the blocks saved from its predecessor, so audio that was queued but
    // not yet heard is not lost in the change.
    if (fill) out->instillBlocks(&mBlockCache);
    return 0;
}

// Returns 0 if the pool took the voice. With any other result the voice still belongs to the
// caller, who must pause or close it. Types other than kVoiceAudioUnit, and kVoiceAudioGraph when
// its reuse is on, are refused.
int AudioOutlet::giveVoiceBack(const Strong<AVVoice>& voice, bool save) {
    if (!voice) return -1;
    AO_LOG(AV_LOG_LEVEL_INFO, "voice pool log. AVVoice: %p, save: %d", static_cast<void*>(voice.get()), save ? 1 : 0);
    const int type = voice->voiceType();
    if (!mVoicePool || !(type == kVoiceAudioUnit || (mEnableAGVoiceReuse && type == kVoiceAudioGraph))) {
        AO_LOG(AV_LOG_LEVEL_INFO, "voice pool log. invalid voiceID");
        return -1;
    }
    // Emptied first, so that the cache afterwards holds blocks of this voice and not leftovers of
    // an earlier one.
    mBlockCache.clear();
    AVVoiceBuffer wrapper;
    wrapper.setStrong(AVVoiceBuffer::kKeyVoice, voice);
    const int result = mVoicePool->pushVoiceBack(&wrapper, save ? &mBlockCache : nullptr);
    AO_LOG(AV_LOG_LEVEL_INFO, "voice pool log. pushVoiceBack ret: %d", result);
    return result;
}

// Takes the voice out under the lock and gets rid of it. disablePool forces a real close, which
// suits a voice that just failed; save keeps its queued blocks in mBlockCache for the next one.
void AudioOutlet::shutdownVoice(bool disablePool, bool save) {
    Strong<AVVoice> held = mVoice.strong();
    yqbkit::ScopedABLock lock(mMutex, held && !voiceCallsHost(held->voiceType()));
    // The first reference was needed just to choose the lock. The voice is fetched again under the
    // lock, since it may have changed in between.
    held.drop();
    Strong<AVVoice> voice = takeVoice();
    if (voice) {
        if (!mVoicePool || disablePool) {
            if (save) {
                mBlockCache.clear();
                voice->drainBlocks(&mBlockCache);
            }
            voice->close();
        } else if (giveVoiceBack(voice, save) != 0) {
            voice->stop();
            voice->close();
        }
    }
    mVoiceWantsPauseFeed.store(0, kRelaxed);
}

int AudioOutlet::closeDevice() {
    AO_LOG(AV_LOG_LEVEL_INFO, "AVVoice:%p", static_cast<void*>(mVoice.strong().get()));
    shutdownVoice(false, false);
    return 0;
}

int AudioOutlet::startDevice() { return startVoice(false); }

// Starts the current voice, or returns -1 without one. A pooled voice may already be running and
// is then left alone unless force is set, as pausing() does when it takes a voice from the pool to
// resume.
int AudioOutlet::startVoice(bool force) {
    Strong<AVVoice> voice = mVoice.strong();
    if (!voice) {
        AO_LOG(AV_LOG_LEVEL_ERROR, "start voice failed: %d", -1);
        return -1;
    }
    yqbkit::ScopedABLock lock(mMutex, !voiceCallsHost(voice->voiceType()));
    if (mVoicePool && voice->getIntValue(kVoiceRunning, 0) == 1 && !force) {
        AO_LOG(AV_LOG_LEVEL_INFO, "voice pool log. no start");
        return 0;
    }
    // With this option stop() mutes the voice instead of stopping it, so the wanted mute state has
    // to be set again before the voice sounds.
    if (mVoiceOperationOpt) voice->setIsMute(requestedMute() != 0 || globalMuted() ? 1 : 0);
    const int result = voice->start();
    if (result != 0) AO_LOG(AV_LOG_LEVEL_ERROR, "start voice failed: %d", result);
    return result;
}

// True for a device not opened yet, or for a failed one when a device change gives reason for a
// new attempt. A running device in state 2 does not qualify.
bool AudioOutlet::needReTestDevice() {
    const int state = mDeviceState.load(std::memory_order_acquire);
    return state == 0 || (state == 1 && mDeviceChanged.load(kRelaxed) != 0);
}

// Opens and starts the device if that is due, otherwise counts attempts on a failed one. It is
// called for audio buffers while the device is not running, so the count grows with the stream.
void AudioOutlet::testDevice(AudioOutletInfo* info) {
    for (;;) {
        if (needReTestDevice()) {
            AO_LOG(AV_LOG_LEVEL_INFO, "to open audio device.try_open_count:%d", info->mTryOpenCount);
            // A device change makes earlier failures meaningless, so the count starts over.
            if (mDeviceState.load(kRelaxed) == 1 && mDeviceChanged.load(kRelaxed) != 0) info->mTryOpenCount = 0;
            break;
        }
        if (mDeviceState.load(kRelaxed) != 1) return;
        // The count stays at its ceiling, so from then on each call reports the failure again
        // until a device change or a reset of the run.
        if (info->mTryOpenCount > kDeviceFailures - 1) {
            info->mTryOpenCount = kDeviceFailures;
            openDeviceFail(kMsgIsOpenDeviceFail, 1);
            return;
        }
        ++info->mTryOpenCount;
        // Bit 32 makes pauses between groups of attempts. Where the next line permits it, counts 1
        // to 31 try to open, 32 to 63 return at once, and 64 to 95 try again.
        if (info->mTryOpenCount & 32) return;
        // With the option set the loop ends here and a new opening follows. Without it the loop
        // goes on counting until bit 32 is set or the ceiling is reached, then returns.
        if (mEnableFixOpenDeviceFailed && getState() == utils::AVState::kStarted) break;
    }

    int result = openDevice();
    if (result == 0) result = startDevice();
    if (result != 0) {
        const bool disablePool = configInt(kCfgDisablePoolOnFailure, 0) == 3;
        AO_LOG(AV_LOG_LEVEL_ERROR, "open audio device error!, disable to pool:%d", disablePool ? 1 : 0);
        // Closes whatever openDevice left, keeping its queued blocks. State 1 below sends later
        // calls into the counting loop above.
        shutdownVoice(disablePool, true);
        mDeviceState.store(1, std::memory_order_release);
        return;
    }
    mDeviceState.store(2, std::memory_order_release);
    AO_LOG(AV_LOG_LEVEL_INFO, "start device ok");
    notifyDeviceOpened();
    // Records the first successful opening of this outlet; later reopenings leave the time alone.
    if (mDeviceOpenedTime.load(kRelaxed) == 0) {
        mDeviceOpenedTime.store(wallNowMs(), kRelaxed);
        AO_LOG(AV_LOG_LEVEL_INFO, "audio_device_opened_t%lld", static_cast<long long>(mDeviceOpenedTime.load()));
    }
    Strong<AVVoice> voice = mVoice.strong();
    // Has to come before mDeviceChanged is cleared, as that flag is what tells a change of device
    // from a first opening.
    if (mDeviceChanged.load(kRelaxed) != 0 && mDeviceChangeFadeIn != 0 && voice) {
        voice->updateVolumeFadeMode(kVoiceFadeIn);
    }
    mDeviceChanged.store(0, kRelaxed);
    info->mTryOpenCount = 0;
    if (sourceGetIntValueOptimized(kOptLowLatency, -1) == 1) {
        AVCtlPack1 control(kCodeDeviceFormat, kKeySampleRate, mDeviceSampleRate);
        if (yqbkit::RefPtr<AVStreamPad> pad = relayPad()) pad->sendEvent(&control);
        AO_LOG(AV_LOG_LEVEL_WARN, "fallback sles mode AVCtlPack1 mAudioDeviceOpenedSampleRate: %d", mDeviceSampleRate);
    }
    if (voice) mVoiceType.store(voice->voiceType(), kRelaxed);
}

// ---- pausing ----

void AudioOutlet::pausing(AudioOutletInfo* info, int serial) {
    // Holds the outlet thread while the player is paused, then brings the voice back. serial is
    // that of the audio in hand: a seek changes mSerial and so ends the wait even though the pause
    // may go on.
    AO_LOG(AV_LOG_LEVEL_INFO, "audio stream pause start");
    auto waiting = [this, serial] {
        return getState() == utils::AVState::kStarted && mPaused.load(std::memory_order_acquire) &&
               serial == mSerial.load(std::memory_order_acquire);
    };
    // The pause may be over by the time the thread gets here; the voice is then spared a needless
    // pause and resume.
    if (mOptimizePausing && !waiting()) return;

    if (Strong<AVVoice> voice = mVoice.strong()) {
        if (mVoicePool) {
            // With a pool the voice is lent out during the pause, its queued blocks kept in
            // mBlockCache. If the pool refuses, the voice stays here and is paused like any other.
            if (giveVoiceBack(voice, true) != 0) {
                AVCtlPack0 pause(kCodePause);
                voice->write(&pause);
                AO_LOG(AV_LOG_LEVEL_INFO, "voice pool log: failed to give back V pausing(): %p",
                       static_cast<void*>(voice.get()));
            } else {
                // The pool owns the voice now, so the outlet must let go of it; otherwise a
                // control could still reach a voice in use elsewhere.
                takeVoice();
                mVoiceWantsPauseFeed.store(0, kRelaxed);
            }
        } else if (!mVoiceOperationOpt) {
            AVCtlPack0 pause(kCodePause);
            voice->write(&pause);
        }
    }

    bool pauseNotified = false;
    while (waiting()) {
        // In this mode write() did not forward the pause but put a hold on the voice. The pause
        // itself is sent here, once, from the thread that does the writing, and then reported.
        if (mVoiceOperationOpt && !pauseNotified && mVoice.strong()) {
            writeControlToVoice(kCodePause);
            notifyPaused();
            pauseNotified = true;
        }
        sleepMs(kPauseWaitMs);
        // The conditions are tested again after the sleep, so a voice gets no null write once the
        // pause has ended.
        if (!mVoiceOperationOpt && mVoiceWantsPauseFeed.load(kRelaxed) != 0 && waiting()) {
            if (Strong<AVVoice> voice = mVoice.strong()) voice->write(nullptr);
        }
    }

    Strong<AVVoice> voice = mVoice.strong();
    int wanted = -1;
    // The wanted voice type may have changed during the pause. State 0 and the flag make the call
    // of testDevice below replace the voice.
    if (mTestDeviceAfterPause && voice && voiceTypeChanged(voice.get(), &wanted)) {
        AO_LOG(AV_LOG_LEVEL_INFO, "device changed: %d -> %d", voice->voiceType(), wanted);
        mDeviceChanged.store(1, kRelaxed);
        mDeviceState.store(0, std::memory_order_release);
    }
    // The second branch is for a voice that was lent to the pool: the device counts as open but
    // mVoice is empty. If a fresh opening is due anyway, testDevice does it instead.
    if (!mVoicePool || voice || needReTestDevice()) {
        if (mTestDeviceAfterPause && mDeviceChanged.load(kRelaxed) != 0) testDevice(info);
    } else {
        const int state = getState();
        if (state == utils::AVState::kStopped || state == utils::AVState::kClosed) return;
        AO_LOG(AV_LOG_LEVEL_INFO, "voice pool log: procure V from pausing()");
        Strong<AVVoice> procured;
        if (procureVoice(procured, true) != 0 || !procured) {
            AO_LOG(AV_LOG_LEVEL_ERROR, "voice pool log: failed to procure V from pausing()");
            // Back to the unopened state, so that the next audio buffer opens a device through
            // testDevice.
            mDeviceState.store(0, std::memory_order_release);
            return;
        }
        putVoice(procured);
        mVoiceWantsPauseFeed.store(procured->getIntValue(kVoicePauseFeed, 0), kRelaxed);
        startVoice(true);
    }
    updateGlobalMuteStatus();
    // A seek during the pause makes the queued audio stale, and the voice is told before it
    // resumes. If the player is still paused, beforeProcessing gives the stale buffer back and the
    // next audio buffer enters pausing() again.
    if (serial != mSerial.load(std::memory_order_acquire)) {
        writeControlToVoice(kCodePausedSeek);
        if (mEnableAudioDropAfterSeek) restartDropPhase();
    }
    if (getState() == utils::AVState::kStarted) writeControlToVoice(kCodeResume);
    AO_LOG(AV_LOG_LEVEL_INFO, "audio stream pause end");
}

// ---- the event path ----

int AudioOutlet::write(AVBuffer* buffer) {
    // Takes PCM from dataProcessing as well as control messages from the looper. PCM goes straight
    // to the voice. Controls go through the base and, depending on mode, are forwarded too; a
    // pause may add a marker that makes the outlet thread stop at the right place in the stream.
    if (buffer == nullptr) return 0;
    if (buffer->bufType() == kBufferAudio) return writePcm(buffer);
    if (buffer->bufType() != kBufferControl) return AVOutlet::write(buffer);

    const int code = buffer->getIntValue(kKeyCode, -1);
    // Forwarding excludes the outlet thread's opening, starting and closing
    // of the voice (the voice taken under the lock is the current one).
    auto forward = [this](AVBuffer* control) {
        // The first look just decides whether the lock is needed, and the voice is looked up again
        // once it is held.
        Strong<AVVoice> peek = mVoice.strong();
        if (!peek) return;
        yqbkit::ScopedABLock lock(mMutex, !voiceCallsHost(peek->voiceType()));
        if (Strong<AVVoice> voice = mVoice.strong()) voice->write(control);
    };
    // The hold goes before the pause ends: the outlet thread resumes the
    // voice as soon as it sees the end.
    if (code == kCodeResume && mVoiceOperationOpt) {
        AVCtlPack1 release(kCodeHold, kKeyHold, 0);
        forward(&release);
    }
    const int result = AVOutlet::write(buffer);
    // Controls are forwarded to a running device only; one that is opened later starts from the
    // outlet's stored state.
    if (mDeviceState.load(std::memory_order_acquire) == 2) {
        // In this mode a seek is the one control passed on as it is; pause and resume reach the
        // voice through the hold and through pausing().
        if (mVoiceOperationOpt) {
            if (code == kCodeSeek) {
                forward(buffer);
                if (mVoicePool) {
                    // The new serial is handed to the voice at the next PCM write, and saved
                    // blocks from before the seek are thrown away so that they are not played
                    // after it.
                    mPendingSerial.store(1, kRelaxed);
                    mBlockCache.clear();
                }
            }
        } else if (!(mVoicePool && (code == kCodePause || code == kCodeResume))) {
            forward(buffer);
        }
    }
    if (code == kCodePause) {
        // The hold quiets the voice at once, while the real pause waits until the marker reaches
        // the outlet thread.
        if (mVoiceOperationOpt) {
            AVCtlPack1 hold(kCodeHold, kKeyHold, 1);
            // A voice that needs no feeding has been paused by now, or will be when the outlet
            // thread sees mPaused at its next buffer, so the pause is reported without a marker.
            forward(&hold);
        } else if (mVoiceWantsPauseFeed.load(kRelaxed) == 0) {
            notifyPaused();
            return result;
        }
        // The marker comes back in stream order and starts the pause there.
        AVCtlPack0 marker(kCodePauseMarker);
        if (yqbkit::RefPtr<AVStreamPad> pad = relayPad()) pad->sendEvent(&marker);
        wakeup2();
    } else if (code == kCodeResume) {
        wakeup2();
    }
    if (!mVoiceOperationOpt && mVoicePool && code == kCodeSeek) {
        mPendingSerial.store(1, kRelaxed);
        mBlockCache.clear();
    }
    return result;
}

// Applies pending settings before the samples, so they count for this buffer already. Returns the
// voice's own result, or -1 without a voice, which dataProcessing treats as a failed write.
int AudioOutlet::writePcm(AVBuffer* buffer) {
    updateDeviceChange();
    buffer->setIntValue(kOptBufferKey56, sourceGetIntValueOptimized(kOptBufferKey56, 0));
    Strong<AVVoice> voice = mVoice.strong();
    if (!voice) return -1;
    const int result = voice->write(buffer);
    if (mVoicePool) {
        voice->setInt64Value(kOptPrecisePausePosition,
                             static_cast<unsigned long long>(sourceGetInt64ValueOptimized(kOptPrecisePausePosition, 0)));
    }
    return result;
}

// Runs on the outlet thread before each PCM write and passes on what setters left behind. Each
// flag is cleared by exchange before its value is read, so a setter that comes in between raises
// it again and is served at the next write.
void AudioOutlet::updateDeviceChange() {
    Strong<AVVoice> voice = mVoice.strong();
    // Without a voice every setting stays pending.
    if (!voice) return;
    if (mPendingStreamType.exchange(0) != 0) voice->setIntValue(kVoiceStreamType, mStreamType.load(kRelaxed));
    if (mPendingSessionId.exchange(0) != 0) {
        AVCtlPack1 session(kCodeSession, kKeySessionId, mSessionId.load(kRelaxed));
        voice->write(&session);
    }
    if (mPendingVolume.exchange(0) != 0) voice->setVolume(mVolumeLeft.load(kRelaxed), mVolumeRight.load(kRelaxed));
    if (mPendingMute.exchange(0) != 0) {
        // With the feature on, the global value has a say too, so the combined update is used
        // instead of the outlet's own mute alone.
        if (sEnableGlobalMuteFeature.load(kRelaxed) != 0) {
            updateGlobalMuteStatus();
        } else {
            voice->setIsMute(requestedMute());
        }
    }
    // Marks the device for reopening but still lets the present buffer go to the old voice;
    // testDevice replaces that voice at the next buffer.
    if (mPendingDeviceCheck.exchange(0) != 0) {
        int wanted = -1;
        if (voiceTypeChanged(voice.get(), &wanted)) {
            mDeviceChanged.store(1, kRelaxed);
            mDeviceState.store(0, std::memory_order_release);
            AO_LOG(AV_LOG_LEVEL_INFO, "device changed: %d -> %d", voice->voiceType(), wanted);
        }
    }
    if (mPendingSerial.exchange(0) != 0) voice->setIntValue(kKeySerial, mSerial.load(kRelaxed));
    if (mPendingQueueReset.exchange(0) != 0) {
        AVCtlPack1 reset(kCodeQueueReset, kKeyQueueReset, 1);
        voice->write(&reset);
    }
}

// Global mute overrides the outlet's own mute, and the own value is put back when the global one
// ends. Nothing is done while the feature is off, when setIsMute talks to the voice itself.
void AudioOutlet::updateGlobalMuteStatus() {
    if (sEnableGlobalMuteFeature.load(kRelaxed) == 0) return;
    const int global = globalInt(kGlobalMute, 0);
    if (Strong<AVVoice> voice = mVoice.strong()) {
        if (global != 0) {
            voice->setIsMute(1);
        } else {
            voice->setIsMute(requestedMute());
            // The fade-in belongs to the moment global mute ends, recognised by the previous state
            // 1. An outlet with its own mute set, or with the unset value -1, gets none.
            if (mMute.load(kRelaxed) == 0 && mGlobalMuteFadeIn != 0 && mGlobalMuteState == 1) {
                voice->updateVolumeFadeMode(kVoiceFadeIn);
            }
        }
    }
    mGlobalMuteState = global != 0 ? 1 : 0;
}

// ---- the stream path ----

int AudioOutlet::checkBuffer(AVBuffer* buffer) {
    // Handles the end marker here and leaves other buffers to the base. The result tells
    // beforeProcessing whether to go on, deal with new parameters, or leave the loop; in each case
    // the buffer is no longer the caller's.
    if (buffer == nullptr || buffer->bufType() != kBufferControl) return AVOutlet::checkBuffer(buffer);
    const int code = buffer->getIntValue(kKeyCode, -1);
    if (code == kCodeEnd) {
        // A marker flagged as dropped is given back without any effect on the state or the
        // listeners.
        if (buffer->getIntValue(kKeyEndDropped, 0) != 0) {
            buffer->giveBack();
            return kCheckHandled;
        }
        // The samples are written but the device still has some to play. Without this wait the end
        // would be reported, and the device closed, before the last of them is heard.
        if (sourceGetIntValueOptimized(kOptNoEosDelay, 0) == 0) {
            const int delay = voiceInt(kVoiceEosDelay, 0);
            AO_LOG(AV_LOG_LEVEL_INFO, "eos delay ms = %d", delay);
            const bool steps = sourceGetIntValueOptimized(kOptEosDelaySteps, 0) != 0;
            // In steps the clock is applied again after each sleep, and a stop is noticed within
            // one step. The plain sleep does neither until it is over.
            if (steps) {
                for (int left = delay; left > 0 && getState() == utils::AVState::kStarted; left -= kMaxWaitMs) {
                    sleepMs(std::min(left, kMaxWaitMs));
                    if (mClock) applyClock(mClock->getTimestamp());
                }
            } else {
                sleepMs(delay);
            }
            waitForPlayOut(steps);
        }
        const int endCode = buffer->getIntValue(kKeyEndCode, -1);
        buffer->giveBack();
        // A loop restart is reported, but the state stays kStarted and the loop goes on.
        // Timestamps begin anew, so the clock must be calibrated afresh.
        if (endCode == kEndLoopRestart) {
            mNeedCalib = true;
            if (mEnableAudioDropAfterLoop) restartDropPhase();
            endofStream(kEndLoopRestart);
            return kCheckConsumed;
        }
        // The state changes from kStarted only, so a stop that came during the wait is not
        // overwritten by kEnded.
        if (compareAndSetState(utils::AVState::kStarted, utils::AVState::kEnded)) {
            AO_LOG(AV_LOG_LEVEL_INFO, "end of steam code:%d", endCode);
        }
        endofStream(endCode == 0 ? kEndReported : endCode);
        AO_LOG(AV_LOG_LEVEL_INFO, "audio stream is eof.");
        return kCheckEndOfStream;
    }
    // The voice sees these two codes in stream order, before the base takes the buffer over.
    if (code == kCodeSeekInfo || code == kCodeBufferingEnded) {
        if (Strong<AVVoice> voice = mVoice.strong()) voice->write(buffer);
    }
    return AVOutlet::checkBuffer(buffer);
}

void AudioOutlet::waitForPlayOut(bool steps) {
    // A device running behind real time (a starved output thread) still
    // holds part of its queue once the delay has passed: its tail would be
    // lost when the device closes at the end. Wait on while the queue drains,
    // giving up once it makes no progress for a while (a stopped device).
    int before = voiceInt(kVoiceEosDelay, 0);
    int64_t lastProgress = systemMs();
    for (;;) {
        // A stop or a pause ends the wait; a paused device would not drain its queue anyway.
        if (getState() != utils::AVState::kStarted || mPaused.load(std::memory_order_acquire)) return;
        const int left = voiceInt(kVoiceEosDelay, 0);
        if (left <= 0) return;
        const int64_t now = systemMs();
        // With 200 ms left, then 150, the stall timer starts anew. If it stays at 150 for more
        // than 1000 ms, the rest is given up.
        if (left < before) {
            before = left;
            lastProgress = now;
        } else if (now - lastProgress > kPlayOutStallMs) {
            AO_LOG(AV_LOG_LEVEL_WARN, "device stalled, %d ms left unplayed", left);
            return;
        }
        sleepMs(std::min(left, kMaxWaitMs));
        if (steps && mClock) applyClock(mClock->getTimestamp());
    }
}

// Keeps copies of the stream format for the request to the voice pool. Without parameters the
// earlier values remain.
void AudioOutlet::updateParameters() {
    Strong<RefParameter> parameter = mParameter.strong();
    if (!parameter) return;
    mFormat = parameter->getIntValue(kKeySampleFormat, 0);
    mSampleRate = parameter->getIntValue(kKeySampleRate, 0);
    mChannels = parameter->getIntValue(kKeyChannels, 0);
    mSamplesPerFrame = parameter->getIntValue(kKeySamples, 0);
    mChannelLayout = static_cast<int64_t>(parameter->getInt64Value(kKeyChannelLayout, 0));
}

int AudioOutlet::beforeProcessing(AVBuffer*& buffer, int) {
    // Decides what happens to a pulled buffer. On kProcess it is current audio and still the
    // caller's; on the other results it has been used up and buffer is null. Controls are settled
    // first, then audio passes the start hold, the device test, the pause and the serial check.
    if (buffer == nullptr) return kSkip;
    if (buffer->bufType() != kBufferAudio) {
        // The marker that write() sent has come round. If the player has resumed meanwhile, it is
        // ignored. There is no audio in hand, so the serial of the last audio buffer serves to
        // notice a seek.
        if (buffer->bufType() == kBufferControl && buffer->getIntValue(kKeyCode, -1) == kCodePauseMarker &&
            mPaused.load(std::memory_order_acquire)) {
            pausing(&mInfo, mLastSerial);
        }
        const int checked = checkBuffer(buffer);
        buffer = nullptr;
        switch (checked) {
        case kCheckParameterReplaced:
            if (mParameter.strong()) {
                const int delay = voiceInt(kVoiceEosDelay, 0);
                AO_LOG(AV_LOG_LEVEL_INFO, "change delay %dms", delay);
                // Lets the old format play out before its voice goes, since the queued samples
                // cannot be played with the new parameters.
                sleepMs(delay);
                shutdownVoice(false, true);
                // State 0 is what lets testDevice open at once; in state 2 it would return without
                // doing anything.
                mDeviceState.store(0, std::memory_order_release);
                if (getState() == utils::AVState::kStarted) testDevice(&mInfo);
            }
            return kSkip;
        case kCheckFirstParameter:
            if (mParameter.strong()) testDevice(&mInfo);
            return kSkip;
        case kCheckEndOfStream:
            return kLeave;
        default:
            return kSkip;
        }
    }

    // 1. Before the first audio is heard, an outside start time may hold it back.
    if (mLastRenderTime.load(kRelaxed) < 1) {
        while (getState() == utils::AVState::kStarted && sourceGetIntValueOptimized(kOptFirstWriteWait, 0) != 0) {
            const long long since = sourceGetInt64ValueOptimized(kOptFirstWriteTime, 0);
            const long long now = systemMs();
            // A start time that is missing, in the future or more than 3000 ms old does not hold
            // the audio. Set 500 ms ago, it can hold for about 2500 ms more, tested every 10 ms.
            if (since <= 0 || now - since > kFirstWriteMaxAgeMs || now < since) break;
            if (sourceGetInt64ValueOptimized(kOptFirstWriteDoneA, 0) != 0 &&
                sourceGetInt64ValueOptimized(kOptFirstWriteDoneB, 0) != 0) {
                break;
            }
            sleepMs(kFirstWriteStepMs);
        }
    }
    // 2.
    mWaitingForData.store(false, std::memory_order_release);
    // Opens a device that is new, failed or due for a change before the buffer is written. With a
    // device that stays failed, the buffers still flow on and are counted there.
    const int deviceState = mDeviceState.load(std::memory_order_acquire);
    if (deviceState == 0 || deviceState == 1 || mDeviceChanged.load(kRelaxed) != 0) testDevice(&mInfo);
    // 3.
    const int serial = buffer->getIntValue(kKeySerial, -1);
    // Kept for pausing(), which is also called where no buffer serial is at hand.
    mLastSerial = serial;
    if (mPaused.load(std::memory_order_acquire)) pausing(&mInfo, serial);
    // 4.
    if (serial == mSerial.load(std::memory_order_acquire) && getState() == utils::AVState::kStarted) {
        // The first audio of the current serial proves that the seek has arrived at the output, so
        // completion is reported here, once.
        if (mIsSeekInCachePending.load(kRelaxed)) {
            AO_LOG(AV_LOG_LEVEL_INFO, "send renderSeekComplete msg from audio outlet");
            seekComplete();
            mIsSeekInCachePending.store(false, kRelaxed);
        }
        if (mCapturing.load(kRelaxed)) capture(buffer);
        const int64_t pts = static_cast<int64_t>(buffer->getInt64Value(kKeyPts, 0));
        mCurrentPts.store(pts, kRelaxed);
        // Holds the first timestamp seen; negative means none yet.
        if (mFirstPts.load(kRelaxed) < 0) mFirstPts.store(pts, kRelaxed);
        calculateAudioRMSAndCheckAudioRMS(buffer);
        ++mPcmCount;
        // An interval of 200 tests one buffer in 200, which keeps the scan of the samples cheap.
        // An interval of -1 turns the test off.
        if (mCheckSilenceInterval > 0 && mPcmCount % mCheckSilenceInterval == 0 && isSilenceAudio(buffer)) {
            if (mReportSilence) postMessage(kMsgIsSilenceDetected, kAVMsgTargetAll, 0, 0);
            AO_LOG(AV_LOG_LEVEL_ERROR, "silence audio : %llu", static_cast<unsigned long long>(pts));
        }
        if (testLoopEnd(buffer) == kLoopEnded) notifyLoopEnd();
        return kProcess;
    }
    // 5. An old serial, or not started.
    buffer->giveBack();
    // The buffer is from before a seek or came too late for a stop. The end of skipping and a new
    // drop phase let the audio after the seek be judged afresh.
    buffer = nullptr;
    mSkipExpiredMode = 0;
    mSkipCount = 0;
    if (mEnableAudioDropAfterSeek) restartDropPhase();
    return kSkip;
}

int AudioOutlet::dataProcessing(AVBuffer*& buffer) {
    // Writes one buffer until the voice has taken it, it is dropped, or it has to be given up.
    // Each pass first honours pause and mute, so a long series of retries still reacts to the
    // player. The buffer is given back on the way out and the pointer cleared.
    if (buffer == nullptr) return 0;
    for (;;) {
        // 1, 2.
        if (mPaused.load(std::memory_order_acquire)) pausing(&mInfo, mLastSerial);
        if (globalMuted()) {
            // Set again before each write, since the global value can change while a buffer is
            // being retried.
            if (Strong<AVVoice> voice = mVoice.strong()) voice->setIsMute(1);
            mGlobalMuteState = 1;
        }
        // 3. Render-stall watch.
        if (mRenderStallCheck.load(kRelaxed) != 0) {
            // Measures the gap between two passes of this loop. With a threshold of 200 ms, passes
            // at 1000 and 1250 report a stall of 250; the first pass has no predecessor and just
            // sets the time.
            const int64_t now = wallNowMs();
            const int64_t last = mLastRenderCheckTime.load(kRelaxed);
            const int threshold = mRenderStallThreshold.load(kRelaxed);
            if (last >= 0 && now - last > threshold) {
                AO_LOG(AV_LOG_LEVEL_INFO, "audio render stall, interval larger than %d ms", threshold);
                notifyRenderStall(1, static_cast<int>(now - last));
            }
            mLastRenderCheckTime.store(now, kRelaxed);
        }
        // 4, 5. SEI and render information by audio time.
        const int64_t pts = static_cast<int64_t>(buffer->getInt64Value(kKeyPts, 0));
        const int64_t lastPts = mLastAudioPts.load(kRelaxed);
        const bool drivesSei = mAudioDrivesSei.load(kRelaxed);
        if (drivesSei) {
            // A timestamp slightly behind the last one is normal and handled as usual. One that
            // falls back further than the threshold means the stream jumped, so the step is
            // reported and notifyAllSei is called with the new time.
            if (lastPts == -1 || lastPts - pts <= mPtsBackThreshold.load(kRelaxed)) {
                notifySyncSeiIfNeeded(buffer);
            } else {
                notifyPtsBack(1, static_cast<int>(lastPts - pts));
                notifyAllSei(pts);
            }
        }
        // A buffer taken in several parts passes here more than once with the same pts. With this
        // setting, render information is not sent again for those passes.
        if (!(configInt(kCfgRenderInfoBeforeSei, 0) == 1 && drivesSei && lastPts > 0 && pts == lastPts)) {
            notifyRenderInfo(buffer);
        }
        if (drivesSei) mLastAudioPts.store(pts, kRelaxed);
        // 6, 7.
        if (dropAudioFrameIfNeeded(buffer) == kSkip) {
            // The buffer was already given back by the dropping code, so only the pointer is
            // cleared.
            buffer = nullptr;
            return kSkip;
        }
        if (sourceGetIntValueOptimized(kOptLevelMeter, -1) != 0) cacheAudioFrame(buffer);
        // 8, 9.
        const int64_t offsetBefore = static_cast<int64_t>(buffer->getOffset());
        // The voice may take just a part. The buffer's offset before and after the write shows how
        // much, and decides between done, go on and wait.
        const int written = write(buffer);
        const int64_t offsetAfter = static_cast<int64_t>(buffer->getOffset());
        bool retry = false;
        bool wait = false;
        if (written == 0) {
            // The first accepted write of the run counts as the start of rendering. The flag sits
            // in mInfo, which prepareModule resets.
            if (!mInfo.mRenderStarted) {
                mInfo.mRenderStarted = true;
                notifyStartRendered();
            }
            mConsecutiveWriteFailures = 0;
            // A write that took nothing (the voice holds its queue) is retried after a wait.
            if (offsetAfter == offsetBefore && offsetAfter < pcmSize(buffer) &&
                getState() == utils::AVState::kStarted) {
                // The offset did not move though bytes remain: the voice has no room. Without the
                // wait this would become a busy loop.
                wait = true;
                retry = true;
            }
        } else if (getState() == utils::AVState::kStarted) {
            bool failure = false;
            if (written == 4) {
                // Result 4 with a current serial is tried again at once. With an old serial, a
                // seek has overtaken the buffer and it is given back after a short wait.
                if (buffer->getIntValue(kKeySerial, -1) == mSerial.load(std::memory_order_acquire)) {
                    retry = true;
                } else {
                    wait = true;
                }
            } else if (written == 6) {
                // Result 6 drops the buffer up to a limit; past the limit it is treated as a
                // failed device, with the buffer still held here.
                const int mode = checkWriteFailedDroppingMode(buffer);
                if (mode == kSkip) {
                    buffer = nullptr;
                    return kSkip;
                }
                failure = mode == -1;
                wait = !failure;
            } else {
                failure = written == -1;
                wait = true;
            }
            // While paused, a refused write is no sign of a broken device and does not count as a
            // failure.
            if (failure && !mPaused.load(std::memory_order_acquire)) {
                Strong<AVVoice> voice = mVoice.strong();
                const int degrade = configInt(kCfgDegradeRestart, 0);
                AO_LOG(AV_LOG_LEVEL_ERROR, "write failed : %lld, %d, degradeRestart: %d",
                       mClock ? mClock->getPts() : 0LL, voice ? voice->voiceType() : -1, degrade);
                mWriteFailCount.fetch_add(1, kRelaxed);
                if (!voice) {
                    // No device to reopen: a device that failed to open stays
                    // failed, so its test keeps counting towards the report.
                } else if (degrade == 0) {
                    // The voice is closed rather than pooled, its queued blocks are saved, and
                    // state 0 makes the next audio buffer open a new device.
                    shutdownVoice(true, true);
                    mDeviceState.store(0, std::memory_order_release);
                } else {
                    voice->start();
                }
                wait = true;
            }
        }
        if (wait && !mPaused.load(std::memory_order_acquire) && getState() == utils::AVState::kStarted) {
            // The wait is about as long as the buffer plays, but at most 30 ms: a 40 ms buffer
            // waits 30, a 10 ms buffer waits 10. If the byte rate is unknown, the clock's duration
            // is used.
            int64_t d = bufferDurationMs(buffer);
            if (d < 0) d = mClock ? mClock->getDuration() : 0;
            AO_LOG(AV_LOG_LEVEL_INFO, "write fail pts:%lld,current time:%lld, duration:%lld, size: %d",
                   static_cast<long long>(pts), mClock ? mClock->getTimestamp() : 0LL, static_cast<long long>(d),
                   static_cast<int>(pcmSize(buffer)));
            if (d > 0) sleepMs(std::min<int64_t>(d, kMaxWaitMs));
        }
        if (retry && getState() == utils::AVState::kStarted) continue;

        // 11.
        if (buffer->getIntValue(kKeySerial, -1) == mSerial.load(std::memory_order_acquire)) {
            // After a seek the buffer's serial is old, and its pts must not touch the clock; that
            // is why everything here depends on the serial.
            if (mEnableCalibAudioPts) {
                const int64_t consumed = offsetAfter - offsetBefore;
                // The calibration counts bytes handed to the device, so a partial write adds just
                // its own part. If the offset did not move, the whole buffer is counted.
                mPtsParam.bytesWritten = consumed > 0 ? consumed : pcmSize(buffer);
            }
            updatePlayerMainClock(buffer);
            // Goes back for the rest of a partly taken buffer, after the clock has been brought up
            // to the part already written.
            if (written == 0 && getState() == utils::AVState::kStarted &&
                static_cast<int64_t>(buffer->getOffset()) < pcmSize(buffer)) {
                continue;
            }
            precisePauseIfNeeded();
        }
        // 12.
        buffer->giveBack();
        buffer = nullptr;
        return 0;
    }
}

// ---- dropping ----

int AudioOutlet::dropAudioFrameIfNeeded(AVBuffer* buffer) {
    // Discards audio that would be heard too late, in two separate modes: the drop phase at the
    // start or after a jump, and the skipping that follows write timeouts. On kSkip the buffer has
    // been given back.
    const int64_t pts = static_cast<int64_t>(buffer->getInt64Value(kKeyPts, 0));
    const int64_t duration = bufferDurationMs(buffer);
    if (mEnableAudioDropFrame && mDropPhase.load(kRelaxed)) {
        const int latency = voiceInt(kVoiceLatency, 0);
        // Until the voice reports a latency there is nothing to judge by, so the phase stays open
        // and the frame is played.
        if (latency > 0 && duration >= 0 && mClock) {
            const int64_t now = mClock->getTimestamp();
            // Example: pts 1000, duration 40 and latency 100 give 940. With the clock at 950 the
            // frame is late and goes; the next one, pts 1040, gives 980 and is kept. With
            // mDropWithoutLateness frames go regardless, up to the limit.
            if ((pts + duration - latency < now || mDropWithoutLateness != 0) && mDropCount < mMaxDropFrameNum) {
                AO_LOG(AV_LOG_LEVEL_INFO, "drop audio frame, pts:%lld, latency:%d, mDropFrameNum:%d",
                       static_cast<long long>(pts), latency, mDropCount);
                buffer->giveBack();
                ++mDropCount;
                mDroppedFrames.fetch_add(1, kRelaxed);
                return kSkip;
            }
            // The first frame that is in time, or the limit, ends the phase, so later lateness
            // does not drop frames here until the phase is restarted.
            mDropPhase.store(false, kRelaxed);
            mDropCount = 0;
        }
    }
    if (mSkipExpiredMode) {
        Strong<AVVoice> voice = mVoice.strong();
        const int latency = voice ? voice->getIntValue(kVoiceLatency, 0) : 0;
        if (duration >= 0 && mClock) {
            const int64_t now = mClock->getTimestamp();
            // mMaxSkipExpired defaults to 0, in which case the first frame after a timeout already
            // ends this mode.
            if (pts + duration - latency < now && mSkipCount < mMaxSkipExpired) {
                mDroppedFrames.fetch_add(1, kRelaxed);
                ++mSkipCount;
                // The voice gets the buffer through forceWrite before it is given back, because
                // after that the outlet may no longer use it.
                if (voice) voice->forceWrite(buffer);
                AO_LOG(AV_LOG_LEVEL_INFO,
                       "aclock test: skip expired, current buffer pts: %lld, increase pts to: %lld, current time: "
                       "%lld",
                       static_cast<long long>(pts), static_cast<long long>(pts + duration - latency),
                       static_cast<long long>(now));
                buffer->giveBack();
                return kSkip;
            }
        }
        mSkipExpiredMode = 0;
        mSkipCount = 0;
    }
    return 0;
}

// Handles a write that timed out. With the default limit of 30, the first 29 in a row drop their
// buffer and return kSkip; the 30th returns -1 and leaves the buffer to the caller. A successful
// write sets the count back to 0.
int AudioOutlet::checkWriteFailedDroppingMode(AVBuffer* buffer) {
    if (++mConsecutiveWriteFailures >= mMaxWriteFailures) {
        mConsecutiveWriteFailures = 0;
        return -1;
    }
    Strong<AVVoice> voice = mVoice.strong();
    if (voice) voice->forceWrite(buffer);
    const int64_t pts = static_cast<int64_t>(buffer->getInt64Value(kKeyPts, 0));
    const int64_t duration = std::max<int64_t>(bufferDurationMs(buffer), 0);
    const int latency = voice ? voice->getIntValue(kVoiceLatency, 0) : 0;
    AO_LOG(AV_LOG_LEVEL_INFO, "aclock test: timeout drop buffer pts: %lld, write pts: %lld, current time: %lld",
           static_cast<long long>(pts), static_cast<long long>(pts + duration - latency),
           mClock ? mClock->getTimestamp() : 0LL);
    buffer->giveBack();
    // Audio is behind after a timeout, so the next buffers are checked for being expired as well.
    mSkipExpiredMode = 1;
    mDroppedFrames.fetch_add(1, kRelaxed);
    return kSkip;
}

// ---- the clock ----

void AudioOutlet::applyClock(int64_t t) {
    // Single way to set the clock here. With the start coefficient in use, a time the clock has
    // already passed is ignored while the clock runs slow, so it does not jump back. When t
    // overtakes it, normal speed returns and t is applied.
    if (!mClock) return;
    if (mConfigClockStartUpdateCoefficientNumerator > 0) {
        if (mClock->getTimestamp() >= t && mClock->getLinearCoefficientSpeed() < 1.0f - 0.00001f) return;
        mClock->setLinearCoefficientSpeed(1.0f);
    }
    mClock->updateTimestamp(t);
}

// Sets the clock to the time being heard: the buffer's pts, plus the part already written, minus
// the latency of the device. In precise-pause mode precisePauseIfNeeded does this from the voice's
// position instead.
void AudioOutlet::updatePlayerMainClock(AVBuffer* buffer) {
    if (mPrecisePauseMode > 0 || !mClock) return;
    Strong<AVVoice> voice = mVoice.strong();
    if (!voice) return;
    // Latency.
    if (mLatencyOnDemand) {
        // The voice is asked just while the latency is 0 or after a headset change, which saves a
        // call per buffer.
        if (mLatency.load(kRelaxed) == 0 || mLatencyDirty.exchange(false)) {
            mLatency.store(voice->getIntValue(kVoiceLatency, 0), kRelaxed);
        }
    } else {
        const int64_t now = systemMs();
        // A frequency of 0 or less asks at each update; otherwise the interval in milliseconds
        // must have passed. The first update asks in any case, as no query time is stored yet.
        if (mVoiceLatencyFreq <= 0 || mLastLatencyQuery < 0 || now - mLastLatencyQuery >= mVoiceLatencyFreq) {
            mLatency.store(voice->getIntValue(kVoiceLatency, 0), kRelaxed);
            mLastLatencyQuery = now;
        }
    }
    int64_t latency = mLatency.load(kRelaxed);
    const int64_t pts = static_cast<int64_t>(buffer->getInt64Value(kKeyPts, 0));
    if (mEnableCalibAudioPts) {
        // The calibrated mode keeps its own sum in microseconds and takes over completely; without
        // an update the clock just runs on.
        if (calibAudioClockUs(buffer->getIntValue(kKeySerial, -1), pts, buffer, &mPtsParam)) {
            applyClock(mPtsParam.clockUs / 1000);
        }
        return;
    }
    float speed = 0.0f;
    // The speed travels with the audio, so the clock changes speed when the first buffer made for
    // that speed is written, not when the user asks.
    if (buffer->getValue(kKeySpeed, &speed, sizeof(speed)) == 0 && speed > 0.0f && speed != mSpeed.load(kRelaxed)) {
        mSpeed.store(speed, kRelaxed);
        setClkSpeed(speed);
    }
    const int64_t smooth = mAudioLatencySmoothTime;
    // Brings the latency in gradually at the start: with 500 ms smoothing and 120 ms latency, pts
    // 250 counts 250 * 120 / 500 = 60 ms. Otherwise the clock would begin below zero.
    if (mEnableAudioLatencySmooth && smooth > 0 && pts <= smooth) latency = pts * latency / smooth;
    const int rate = mBytesPerSecond.load(kRelaxed);
    int64_t t = pts - latency;
    // With pts 5000, latency 120 and 7056 bytes written at 176400 per second, t is 5000 - 120 + 40
    // = 4920.
    if (rate > 0) t += static_cast<int64_t>(buffer->getOffset()) * 1000 / rate;
    if (!mStartCoefficientApplied && mConfigClockStartUpdateCoefficientNumerator > 0) {
        // Done once per outlet. A numerator of 80 gives a coefficient of 0.8, and the clock starts
        // at pts without the latency taken off; applyClock then waits until the real time t has
        // caught up.
        mStartCoefficientApplied = true;
        const float coefficient = static_cast<float>(mConfigClockStartUpdateCoefficientNumerator) * 0.01f;
        mClock->setLinearCoefficientSpeed(coefficient);
        AO_LOG(AV_LOG_LEVEL_INFO, "mConfigClockStartUpdateCoefficientNumerator: %d, coefficient: %.2f",
               mConfigClockStartUpdateCoefficientNumerator, static_cast<double>(coefficient));
        mClock->updateTimestamp(pts);
    }
    if (latency < 0) return;
    applyClock(t);
}

// Derives the clock from the number of bytes written, in microseconds. base is the pts of the
// first buffer, to which the played length at its speed is added. Returns true if param->clockUs
// should be applied.
bool AudioOutlet::calibAudioClockUs(int serial, int64_t pts, AVBuffer* buffer, AudioPtsParam* param) {
    const int64_t now = utils::AVTime::getSystemNanoTime() / 1000;
    const int64_t rate = mBytesPerSecond.load(kRelaxed);
    const int64_t latencyUs = static_cast<int64_t>(mLatency.load(kRelaxed)) * 1000;
    // Asked once per run, since -1 means not yet known and prepareModule resets it.
    if (param->deviceBufferBytes == -1) param->deviceBufferBytes = voiceInt(kVoiceBufferBytes, 0);
    auto bytesUs = [rate](int64_t bytes) { return rate > 0 ? bytes * 1000000 / rate : 0; };
    bool update = false;
    int64_t candidate = 0;
    float speed = mSpeed.load(kRelaxed);
    if (mNeedCalib && serial == mSerial.load(std::memory_order_acquire)) {
        mCalibBaseUs = pts * 1000;
        mCalibSpeedAccumUs = 0;
        mCalibWrittenBytes = 0;
        // Example: pts 1000 ms, latency 100 ms and a 40 ms device buffer start the clock at 940
        // ms.
        param->clockUs = pts * 1000 - latencyUs + bytesUs(param->deviceBufferBytes);
        mNeedCalib = false;
        candidate = param->clockUs;
        update = true;
    } else if (mCalibAudioPtsType == 0) {
        // Between writes the clock moves with real time times speed; the limit below then keeps it
        // from running ahead of the written audio.
        param->clockUs += static_cast<int64_t>(speed * static_cast<float>(now - param->lastTimeUs));
    }
    float bufferSpeed = 0.0f;
    if (buffer->getValue(kKeySpeed, &bufferSpeed, sizeof(bufferSpeed)) == 0 && bufferSpeed > 0.0f &&
        bufferSpeed != speed) {
        // Audio written so far was made at the old speed, so it is settled at that speed before
        // the counter restarts. 200 ms at 1.0 followed by 100 ms at 1.5 give 200 + 150 = 350 ms of
        // stream time.
        mCalibSpeedAccumUs += static_cast<int64_t>(speed * static_cast<float>(bytesUs(mCalibWrittenBytes)));
        mCalibWrittenBytes = 0;
        speed = bufferSpeed;
        mSpeed.store(speed, kRelaxed);
        setClkSpeed(speed);
    }
    mCalibWrittenBytes += param->bytesWritten;
    const int64_t written = mCalibBaseUs + mCalibSpeedAccumUs +
                            static_cast<int64_t>(speed * static_cast<float>(bytesUs(mCalibWrittenBytes))) - latencyUs;
    if (mCalibAudioPtsType == 0) {
        // Continues the example: after 20 ms written the sum is 920 ms, but the device buffer is
        // not yet exceeded, so 940 stands. After 20 ms more, the clock's 960 is cut to the sum,
        // 940.
        candidate = mCalibWrittenBytes > param->deviceBufferBytes ? written : std::max(candidate, written);
        param->clockUs = std::min(param->clockUs, candidate);
        update = true;
    } else if (mCalibAudioPtsType == 1) {
        // In this mode a marked buffer corrects the clock. The mark is removed so that a second
        // pass of a partly written buffer does not correct it again.
        if (buffer->getIntValue(kKeyCalibMark, 0) == 1) {
            buffer->setIntValue(kKeyCalibMark, 0);
            float markSpeed = param->speed;
            // Until the written bytes fill the device buffer, what is heard may still be audio at
            // the former speed, so the former speed is used for the correction.
            if (mCalibWrittenBytes >= param->deviceBufferBytes) {
                markSpeed = speed;
                param->speed = speed;
            }
            param->clockUs = written + static_cast<int64_t>(
                                           markSpeed * static_cast<float>(buffer->getIntValue(kKeyCalibValue, 0)) * 1000.0f);
            update = true;
        }
    }
    param->lastTimeUs = now;
    return update;
}

// The counterpart of updatePlayerMainClock for precise-pause mode: the clock follows the play
// position the voice reports.
void AudioOutlet::precisePauseIfNeeded() {
    if (mPrecisePauseMode <= 0) return;
    applyClock(voiceInt(kVoicePlayPosition, 0));
}

// ---- monitors ----

bool AudioOutlet::isSilenceAudio(AVBuffer* buffer) const {
    // Looks for the largest magnitude among the 16-bit samples of plane 0. Other formats, missing
    // parameters and missing data count as not silent.
    Strong<RefParameter> parameter = mParameter.strong();
    if (!parameter || buffer == nullptr || buffer->bufType() != kBufferAudio) return false;
    if (parameter->getIntValue(kKeySampleFormat, -1) != AV_SAMPLE_FMT_S16) return false;
    const int16_t* data = reinterpret_cast<const int16_t*>(buffer->getPtrValue(kKeyFirstPlane));
    if (data == nullptr) return false;
    const int n = valuesIn(buffer, buffer->getIntValue(kKeySamples, 0), 2);
    int largest = 0;
    for (int i = 0; i < n; ++i) {
        // The negation is done in int, because -32768 has no positive counterpart in 16 bits.
        const int magnitude = data[i] < 0 ? -static_cast<int>(data[i]) : data[i];
        if (magnitude > largest) largest = magnitude;
    }
    return largest <= kSilenceThreshold;
}

void AudioOutlet::calculateAudioRMSAndCheckAudioRMS(AVBuffer* buffer) {
    // Adds up squares over about five seconds and then stores one level for getAudioRMS. The first
    // call merely starts the interval.
    if (!mAudioRMSMonitorEnabled) return;
    Strong<RefParameter> parameter = mParameter.strong();
    if (!parameter) return;
    const int64_t now = systemMs();
    if (mRmsLastTime < 0) {
        mRmsLastTime = now;
        return;
    }
    const int format = parameter->getIntValue(kKeySampleFormat, -1);
    const int samples = buffer->getIntValue(kKeySamples, 0);
    const void* data = reinterpret_cast<const void*>(buffer->getPtrValue(kKeyFirstPlane));
    if (data != nullptr && samples > 0) {
        if (format == AV_SAMPLE_FMT_S16) {
            const int16_t* values = static_cast<const int16_t*>(data);
            const int n = valuesIn(buffer, samples, 2);
            float sum = 0.0f;
            for (int i = 0; i < n; ++i) sum += static_cast<float>(values[i]) * static_cast<float>(values[i]);
            // The divisor is close to 32767 squared, which brings 16-bit samples to the scale of
            // the float branch, where full level is 1.0.
            mRmsSum += sum / 1073676288.0f;
            mRmsCount += n;
        } else if (isFloatFormat(format)) {
            const float* values = static_cast<const float*>(data);
            const int n = valuesIn(buffer, samples, 4);
            for (int i = 0; i < n; ++i) mRmsSum += values[i] * values[i];
            mRmsCount += n;
        }
    }
    if (now - mRmsLastTime < kRmsIntervalMs) return;
    int level = -1;
    if (mRmsCount > 0) {
        // The level is a positive number of decibels below full scale: a mean square of 0.25 gives
        // 6. The tiny addend avoids the logarithm of zero and makes pure silence 200.
        level = static_cast<int16_t>(-10.0 * std::log10(static_cast<double>(mRmsSum) / mRmsCount + 1e-20));
        mLastRmsLevel.store(level, kRelaxed);
    }
    mRmsLastTime = now;
    mRmsSum = 0.0f;
    mRmsCount = 0;
    AO_LOG(AV_LOG_LEVEL_INFO, "audio outlet rms db is %d", level);
}

void AudioOutlet::cacheAudioFrame(AVBuffer* buffer) {
    // Copies the frame into a ring of recent frames for getVoiceDB. 16-bit and float samples are
    // accepted; other formats are ignored.
    Strong<RefParameter> parameter = mParameter.strong();
    if (!parameter || buffer->bufType() != kBufferAudio) return;
    const int format = parameter->getIntValue(kKeySampleFormat, -1);
    const bool floats = isFloatFormat(format);
    if (!floats && format != AV_SAMPLE_FMT_S16) return;
    const void* data = reinterpret_cast<const void*>(buffer->getPtrValue(kKeyFirstPlane));
    const int samples = valuesIn(buffer, buffer->getIntValue(kKeySamples, 0), floats ? 4 : 2);
    if (data == nullptr || samples <= 0) return;
    std::lock_guard<std::mutex> lock(mLevelMutex);
    // The first frame fixes the slot size and sample type for as long as the ring lives, so
    // nothing is allocated on later frames.
    if (!mLevelRing) {
        mLevelRing.reset(new LevelRing());
        mLevelRing->perSlot = samples;
        mLevelRing->format = format;
        const size_t total = static_cast<size_t>(mLevelRing->slots) * static_cast<size_t>(samples);
        if (floats) {
            mLevelRing->floats.assign(total, 0.0f);
        } else {
            mLevelRing->shorts.assign(total, 0);
        }
    }
    LevelRing& ring = *mLevelRing;
    const bool ringFloats = isFloatFormat(ring.format);
    // A frame of the other sample type does not fit the ring and is left out. A longer frame of
    // the right type is cut to the slot; a shorter one leaves older samples at the slot's end.
    if (ringFloats != floats) return;
    const int n = std::min(samples, ring.perSlot);
    const size_t at = static_cast<size_t>(ring.next) * static_cast<size_t>(ring.perSlot);
    if (floats) {
        std::memcpy(&ring.floats[at], data, static_cast<size_t>(n) * sizeof(float));
    } else {
        std::memcpy(&ring.shorts[at], data, static_cast<size_t>(n) * sizeof(int16_t));
    }
    ring.next = (ring.next + 1) % ring.slots;
}

// Builds a histogram of the cached samples and computes their mean power in decibels relative to
// full scale. 0 means no ring yet, and -91 stands for silence or no samples.
int AudioOutlet::getVoiceDB(int) const {
    std::lock_guard<std::mutex> lock(mLevelMutex);
    if (!mLevelRing) return 0;
    const LevelRing& ring = *mLevelRing;
    mHistogram.assign(kHistogramBins, 0);
    uint64_t total = 0;
    if (isFloatFormat(ring.format)) {
        for (float value : ring.floats) {
            // Float samples are brought to the 16-bit range and clamped, so the bin index stays
            // within 0 to 65535.
            float scaled = value * 32768.0f;
            if (!(scaled >= -32768.0f)) scaled = -32768.0f; // also NaN
            if (scaled > 32767.0f) scaled = 32767.0f;
            ++mHistogram[static_cast<size_t>(static_cast<int>(scaled) + 32768)];
            ++total;
        }
    } else {
        for (int16_t value : ring.shorts) {
            ++mHistogram[static_cast<size_t>(value + 32768)];
            ++total;
        }
    }
    if (total == 0) return -91;
    int shift = 0;
    const uint64_t limit = 1ULL << 33;
    if (total >= limit) shift = static_cast<int>(std::floor(std::log2(static_cast<double>(total) / limit)));
    unsigned __int128 squares = 0;
    uint64_t counted = 0;
    for (int i = 0; i < kHistogramBins; ++i) {
        const uint64_t count = mHistogram[static_cast<size_t>(i)] >> shift;
        if (count == 0) continue;
        const int64_t v = i - 32768;
        squares += static_cast<unsigned __int128>(count) * static_cast<uint64_t>(v * v);
        counted += count;
    }
    // A mean square below 1 would become 0 in the integer division, and its logarithm would be
    // infinite; -91 is returned instead.
    if (counted == 0 || squares < counted) return -91;
    const uint64_t mean = static_cast<uint64_t>(squares / counted);
    if (mean > (1ULL << 30)) return -1;
    // A mean of 2^28 against full scale 2^30 is a quarter, so 10 * log10(0.25) = -6.02 gives -6.
    return static_cast<int>(10.0 * std::log10(static_cast<double>(mean) / static_cast<double>(1ULL << 30)));
}

// Reading takes the value away: a second call returns -1 until the monitor has stored a new level.
int AudioOutlet::getAudioRMS(int) const { return mLastRmsLevel.exchange(-1); }

// A positive value sets the interval and turns reporting on. -99 switches the test off; other
// values, including the default 0, test each 200th buffer and just log.
void AudioOutlet::setCheckSilenceInterval(int value) {
    if (value > 0) {
        mReportSilence = true;
        mCheckSilenceInterval = value;
    } else {
        mReportSilence = false;
        mCheckSilenceInterval = value == -99 ? -1 : 200;
    }
}

// Tells whether the audio has passed the end of the loop section. The latency is added because the
// buffer will be heard that much later: with end 10000 and latency 200, pts 10201 is the first to
// pass.
int AudioOutlet::testLoopEnd(AVBuffer* buffer) {
    const int end = sourceGetIntValueOptimized(kOptLoopEnd, 0);
    if (end <= 0) return -1;
    const int64_t latency = voiceInt(kVoiceLatency, 0);
    const int64_t pts = static_cast<int64_t>(buffer->getInt64Value(kKeyPts, 0));
    if (end + latency >= pts) return -1;
    const int loops = sourceGetIntValueOptimized(kOptLoopCount, 0);
    // A loop count of 0 or less repeats without limit. With a count of 3, completed loops 0 to 2
    // still give a loop end and 3 does not.
    if (loops <= 0 || sourceGetIntValueOptimized(kOptLoopDone, 0) < loops) return kLoopEnded;
    return -1;
}

// ---- capture ----

int AudioOutlet::setCapturing(int on) {
    // Turning capture on needs a receiver and known stream parameters; without either it stays off
    // and -1 is returned. Turning it off succeeds in any case.
    if (on != 0) {
        Strong<AVSource> sink = mCaptureSink.strong();
        if (!sink) {
            if (yqbkit::RefPtr<AVOsWrapper> wrapper = osWrapper()) {
                // The receiver is a module-like value object (an AVSource).
                Strong<AVSource> receiver;
                if (wrapper->getStrong(kObjCaptureReceiver, receiver) == 0 && receiver) {
                    mCaptureSink.reset(receiver.get());
                    sink = receiver;
                }
            }
        }
        Strong<RefParameter> parameter = mParameter.strong();
        if (sink && parameter) {
            // The receiver learns the format before mCapturing is set, because from then on the
            // outlet thread may send it buffers.
            for (int key : {kKeySampleFormat, kKeyChannels, kKeySampleRate, kKeySamples}) {
                sink->setIntValue(key, parameter->getIntValue(key, 0));
            }
            mCapturing.store(true, kRelaxed);
            return 0;
        }
    }
    mCapturing.store(false, kRelaxed);
    return on != 0 ? -1 : 0;
}

// Also forgets the receiver, so the next start of a capture looks it up again.
void AudioOutlet::endCapture() {
    mCapturing.store(false, kRelaxed);
    mCaptureSink.reset(static_cast<AVSource*>(nullptr));
    notifyCaptured();
}

int AudioOutlet::capture(AVBuffer* buffer) {
    if (buffer == nullptr || !mCapturing.load(kRelaxed)) return 0;
    Strong<AVSource> sink = mCaptureSink.strong();
    if (!sink) return 0;
    // A nonzero result is the receiver's way to end the capture. It does not disturb playback, as
    // capture() still returns 0.
    if (sink->write(buffer) != 0) endCapture();
    return 0;
}

// ---- the player's operations ----

void AudioOutlet::setVolume(float left, float right) {
    // The values are stored first, then given to a running voice. If there is none, or the setting
    // defers it, the flag has updateDeviceChange apply them at the next PCM write.
    AO_LOG(AV_LOG_LEVEL_INFO, "set volume: %f, %f", static_cast<double>(left), static_cast<double>(right));
    mVolumeLeft.store(left, kRelaxed);
    mVolumeRight.store(right, kRelaxed);
    Strong<AVVoice> voice = mVoice.strong();
    if (mDeviceState.load(std::memory_order_acquire) == 2 && configInt(kCfgDeferVolume, 0) == 0 && voice) {
        voice->setVolume(left, right);
    } else {
        mPendingVolume.store(1, kRelaxed);
    }
}

void AudioOutlet::getVolume(float& left, float& right) const {
    left = mVolumeLeft.load(kRelaxed);
    right = std::max(mVolumeRight.load(kRelaxed), 0.0f);
}

float AudioOutlet::getMaxVolume() {
    Strong<AVVoice> voice = mVoice.strong();
    return voice ? voice->getMaxVolume() : 0.0f;
}

void AudioOutlet::headsetStateChanged() {
    AO_LOG(AV_LOG_LEVEL_INFO, "headsetStateChanged");
    // Makes the on-demand latency mode ask the voice again, as another output path usually has
    // another delay.
    mLatencyDirty.store(true);
}

int AudioOutlet::setIsMute(int mute) {
    AO_LOG(AV_LOG_LEVEL_INFO, "isMute:%d", mute);
    mMute.store(mute, kRelaxed);
    // With the global mute feature on, storing the value is enough: the loop combines it with the
    // global one after its next pull.
    if (sEnableGlobalMuteFeature.load(kRelaxed) != 0) return 0;
    Strong<AVVoice> voice = mVoice.strong();
    if (mDeviceState.load(std::memory_order_acquire) == 2 && voice) {
        voice->setIsMute(requestedMute());
    } else {
        mPendingMute.store(1, kRelaxed);
    }
    return 0;
}

int AudioOutlet::setIsMuteAndAsyncPause(int value) {
    AO_LOG(AV_LOG_LEVEL_INFO, "isMute:%d", value);
    Strong<AVVoice> voice = mVoice.strong();
    // Passed on to a running device or not at all; unlike setIsMute, nothing is kept for a later
    // voice.
    if (mDeviceState.load(std::memory_order_acquire) == 2 && voice) voice->setIntValue(kVoiceMuteAsyncPause, value);
    return 0;
}

int AudioOutlet::setSessionId(int id) {
    AO_LOG(AV_LOG_LEVEL_INFO, "sessionId: %d", id);
    // Negative ids are ignored, so -1 keeps its meaning of no id yet, which openDevice relies on.
    // An id equal to the stored one causes no message.
    if (id < 0) return 0;
    if (mSessionId.exchange(id) != id) mPendingSessionId.store(1, kRelaxed);
    return 0;
}

int AudioOutlet::resetQueue(int value) {
    if (value > 0) mPendingQueueReset.store(1, kRelaxed);
    return 0;
}

int AudioOutlet::setStreamType(int type) {
    AO_LOG(AV_LOG_LEVEL_INFO, "streamtype: %d", type);
    if (mStreamType.exchange(type) != type) mPendingStreamType.store(1, kRelaxed);
    return 0;
}

void AudioOutlet::devicePaused() { notifyPaused(); }

void AudioOutlet::deviceInterrupted(int value) { postMessage(kMsgIsNotify, kAVMsgTargetAll, 89, value); }

void AudioOutlet::precisePause(int value) {
    if (value == 0) return;
    // Sets the pause itself instead of waiting for a control, so the outlet thread enters
    // pausing() at its next look, and stops the clock at the same time.
    mPaused.store(true, std::memory_order_release);
    if (mClock) mClock->pause();
    postMessage(kMsgPrecisePause, kAVMsgTargetAll, 0, 1, nullptr, 1);
}

void AudioOutlet::setVolumeFadeMode(int mode) {
    // Not remembered: without a running device the request has no effect.
    if (mDeviceState.load(std::memory_order_acquire) != 2) return;
    if (Strong<AVVoice> voice = mVoice.strong()) voice->updateVolumeFadeMode(mode);
}

int AudioOutlet::getUnderRunCount(int value) const {
    // A voice that cannot tell, or no voice at all, gives -1; the metrics object is asked next,
    // and the caller's value is the last resort.
    const int fromVoice = voiceInt(kVoiceUnderruns, -1);
    if (fromVoice >= 0) return fromVoice;
    return mMetrics ? mMetrics->getIntValue(kVoiceUnderruns, value) : value;
}

int AudioOutlet::getAudioRenderEOSDelayMs(int) const { return voiceInt(kVoiceEosDelay, 0); }

int AudioOutlet::getIsQueueEmpty(int value) const {
    // While the outlet is busy with a buffer the queue is not empty, and the answer is -1. While
    // it waits for data, the voice is asked if that is enabled; otherwise 0 is returned.
    const bool waiting = mWaitingForData.load(std::memory_order_acquire);
    if (mQueueEmptyFromVoice.load(kRelaxed) != 0 && waiting) return voiceInt(kVoiceQueueEmpty, value);
    return waiting ? 0 : -1;
}

void AudioOutlet::notifyStartRendered() {
    mLastRenderTime.store(wallNowMs(), kRelaxed);
    AO_LOG(AV_LOG_LEVEL_INFO, "a_render_f_t:%lld", static_cast<long long>(mLastRenderTime.load(kRelaxed)));
    postMessage(kMsgIsAudioRenderStart, kAVMsgTargetAll, 0, 0);
}

// ---- values ----

int AudioOutlet::setIntValue(int key, int value) {
    // Keys are compared after valueKey, but the base gets the key as it came, so whatever else the
    // key carries is not lost.
    switch (valueKey(key)) {
    case kOptMute:
        return setIsMute(value);
    case kKeyMuteAsyncPause:
        return setIsMuteAndAsyncPause(value);
    case kKeyCapturing:
        return setCapturing(value);
    case kKeySessionId:
        return setSessionId(value);
    case kKeyQueueReset:
        return resetQueue(value);
    case kVoiceStreamType:
        return setStreamType(value);
    case kKeyDevicePaused:
        devicePaused();
        return 0;
    case kKeyDeviceInterrupted:
        deviceInterrupted(value);
        return 0;
    case kKeyPrecisePause:
        precisePause(value);
        return 0;
    case kKeyFadeMode:
        setVolumeFadeMode(value);
        return 0;
    case kKeyDeviceChanged:
        // For a failed device a nonzero value lets testDevice reset its count and try again at the
        // next buffer.
        mDeviceChanged.store(value, kRelaxed);
        return 0;
    case kKeyRenderStallCheck:
        mRenderStallCheck.store(value, kRelaxed);
        return 0;
    case kOptRenderStallThreshold:
        mRenderStallThreshold.store(value, kRelaxed);
        return 0;
    case kOptVoiceType:
        // A new voice type is checked against the open voice at the next write.
        mPendingDeviceCheck.store(1, kRelaxed);
        return AVOutlet::setIntValue(key, value);
    default:
        return AVOutlet::setIntValue(key, value);
    }
}

int AudioOutlet::setInt64Value(int key, unsigned long long value) {
    if (valueKey(key) == kKeyWriteTime) {
        mKey783Value.store(static_cast<int64_t>(value), kRelaxed);
        return 0;
    }
    return AVOutlet::setInt64Value(key, value);
}

int AudioOutlet::getIntValue(int key, int defaultValue) const {
    const int k = valueKey(key);
    switch (k) {
    case kKeyProfile:
    case kKeySampleFormat:
    case kKeySamples:
    case kKeyChannels:
    case kKeySampleRate: {
        Strong<RefParameter> parameter = mParameter.strong();
        return parameter ? parameter->getIntValue(k, defaultValue) : defaultValue;
    }
    case kVoiceLatency:
        // Answers from the cached value, so asking is cheap and does not reach into the voice. It
        // is 0 until the clock update has queried it, and again after a stop.
        return mLatency.load(kRelaxed);
    case kVoiceQueueEmpty:
        return getIsQueueEmpty(defaultValue);
    case kVoiceEosDelay:
        return getAudioRenderEOSDelayMs(defaultValue);
    case kKeyDroppedFrames:
        return mDroppedFrames.load(kRelaxed);
    case kVoiceUnderruns:
        return getUnderRunCount(defaultValue);
    case kKeySessionId:
    case kVoiceSessionId:
        return mSessionId.load(kRelaxed);
    case kKeyVoiceType:
        return mVoiceType.load(kRelaxed);
    case kKeyVoiceDb:
        return getVoiceDB(defaultValue);
    case kKeyFromPool:
        return mFromPoolBeforeOpened.load(kRelaxed);
    case kKeyWriteFailures:
        return mWriteFailCount.load(kRelaxed);
    case kKeyRms:
        return getAudioRMS(defaultValue);
    case kVoiceKey1145: {
        Strong<AVVoice> voice = mVoice.strong();
        // Asked below the voice's own forwarding, so the question does not come back here.
        return voice ? voice->getIntValue((key & ~kForwardStop) | kForwardStop, defaultValue) : defaultValue;
    }
    case kKeyRenderStallCheck:
        return mRenderStallCheck.load(kRelaxed);
    case kVoiceStreamType:
        return mStreamType.load(kRelaxed);
    default:
        return AVOutlet::getIntValue(key, defaultValue);
    }
}

unsigned long long AudioOutlet::getInt64Value(int key, unsigned long long defaultValue) const {
    auto u = [](int64_t v) { return static_cast<unsigned long long>(v); };
    switch (valueKey(key)) {
    case kKeyChannelLayout: {
        Strong<RefParameter> parameter = mParameter.strong();
        return parameter ? parameter->getInt64Value(kKeyChannelLayout, defaultValue) : defaultValue;
    }
    case kKeyOpenDeviceTime:
        return u(mOpenDeviceTime.load(kRelaxed));
    case kKeyDeviceOpenedTime:
        return u(mDeviceOpenedTime.load(kRelaxed));
    case kKeyLastAudioPts:
        return u(mLastAudioPts.load(kRelaxed));
    case kKeySeiDelay:
        // The delay is reported relative to the first one recorded, so it shows the drift since
        // then and not an absolute delay.
        return u(mCurrentSeiDelay.load(kRelaxed) - mFirstSeiDelay.load(kRelaxed));
    case kKeySeiDelayRecorded:
        return mFirstSeiDelayRecorded.load(kRelaxed) ? 1 : 0;
    case kKeyLastRenderTime:
        return u(mLastRenderTime.load(kRelaxed));
    case kKeyLastRenderCheckTime:
        return u(mLastRenderCheckTime.load(kRelaxed));
    case kKeyWriteTime:
        return u(mKey783Value.load(kRelaxed));
    case kKeyFirstPts:
        return u(mFirstPts.load(kRelaxed));
    default:
        return AVOutlet::getInt64Value(key, defaultValue);
    }
}

long AudioOutlet::getPtrValue(int key) const {
    if (valueKey(key) == kVoicePtr1146) {
        Strong<AVVoice> voice = mVoice.strong();
        // The forward-stop bit is set for the same reason as for the integer key above: the voice
        // answers itself instead of sending the question back to this outlet.
        return voice ? voice->getPtrValue((key & ~kForwardStop) | kForwardStop) : 0;
    }
    return AVOutlet::getPtrValue(key);
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
