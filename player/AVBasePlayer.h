#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/utils/AVEstimater.h"
#include "core/utils/AVQueue.h"
#include "core/utils/AVSleep.h"
#include "core/yqbkit/Lock.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/AVParameter.h"
#include "core/zvm/AVProcessor.h"
#include "core/zvm/AVStreamMotion.h"
#include "core/zvm/AVStreamPad.h"
#include "core/zvm/Strong.h"
#include "core/zvm/Thread2.h"
#include "player/AVInteractionPanel.h"
#include "player/AVPlayer.h"
#include "player/AVSetting.h"
#include "player/AVStreamMotions.h"
#include "core/zvm/AVClock.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The base player's play information: one record per base player, reset by
// the module preparation and stop and by resetPlayInfo. The buffering reason
// and the in-buffering flag are written from the looper and the play loop,
// so they are atomics; the rest belongs to the play loop.
struct AV_PLAY_INFO {
    int64_t counters[10];
    int64_t lastPts[3];   // key 67 of the last buffer taken per stream; -1 none
    uint8_t eof[3];       // the stream has no more input
    // 0 not buffering; 1 ordinary buffering; 2 asked by the detect motion
    // with its stall report set.
    std::atomic<int32_t> bufferingReason{0};
    // Between a buffering-start and a buffering-end notification.
    std::atomic<bool> inBuffering{false};
    uint8_t looped;
    int32_t waitValue;    // ms
    int32_t serial;
    // Smallest frame duration (ms) of the streams' parameters; 0 none yet.
    int64_t minFrameDuration;

    explicit AV_PLAY_INFO(int serialNow) { reset(serialNow); }
    void reset(int serialNow);
};

// The centre of one playback pipeline (module 700, features 4): the module
// list, the pads towards the decoders, outlets, formater and option store,
// the staged assembly of the pipeline as the modules report themselves
// prepared, the player state, the stream queues that the outlets read, and
// the buffering decisions taken with the motions.
//
// Operations marked "pure" below belong to the play loop, the clocks and the
// stop/pause paths; a complete player implements them.
//
// Threads: open, start, write, handleMessage and the assembly stages run on
// the player's looper thread. The motion proxy operations run on the thread
// that runs the play loop. The stream queues and the drop-end cache lock
// themselves; mPlayerLock guards the play information against the play loop;
// the reading-control flags live under mReadingMutex.
//
// Ownership: counted by the media core. The module list holds plain
// pointers (the wrapper owns the modules); with fastStop the decoders are
// also held. The setting and the notifier are not owned and outlive the
// base player.
class AVBasePlayer : public AVPlayer,
                     private AVBaseProcessor,
                     public AVBufferCallback,
                     public virtual utils::AVSleep,
                     public virtual AVRecycle,
                     public AVStreamMotionDataProxy,
                     public AVStreamProcessor {
public:
    // The frame skipping that ends a delayed buffering pass. Owned by the
    // base player (mSkip); a complete player supplies one.
    class SkipManager {
    public:
        virtual ~SkipManager() = default;
        virtual bool Start(int64_t start, int64_t end, int64_t bufferMs, int64_t maxSkipTimeCost,
                           int64_t needDrop) = 0;
        // True when the buffer is to be dropped.
        virtual bool Update(AVBasePlayer* player, AVBuffer* buffer, int mode, int extend, int64_t newPts,
                            bool needVideoEnd, bool needAudioEnd) = 0;
        virtual void Reset() = 0;
        virtual bool isActive() const = 0;
        // Posts the report of a finished skip (message 14, code 68).
        virtual void PostEndMsg(AVBasePlayer*) {}

        // The formater's flags for one play: its queries 65800 and 264
        // answering 1. Given by prepareModule.
        void setFormaterFlags(bool flag65800, bool flag264) {
            mFormaterFlags[0] = flag65800;
            mFormaterFlags[1] = flag264;
        }
        bool formaterFlag65800() const { return mFormaterFlags[0]; }
        bool formaterFlag264() const { return mFormaterFlags[1]; }

    private:
        bool mFormaterFlags[2] = {false, false};
    };

    // The live catch-up by dropping: drops the media buffers of a stretch
    // [start, end) and reports the skip when both streams passed its end.
    class LiveSkipManager : public SkipManager {
    public:
        bool Start(int64_t start, int64_t end, int64_t bufferMs, int64_t maxSkipTimeCost,
                   int64_t needDrop) override;
        bool Update(AVBasePlayer* player, AVBuffer* buffer, int mode, int extend, int64_t newPts,
                    bool needVideoEnd, bool needAudioEnd) override;
        void Reset() override;
        bool isActive() const override { return mActive; }
        void PostEndMsg(AVBasePlayer* player) override;
        // The compact JSON report of the finished skip (with a line end).
        std::string endReport() const;

        bool mActive = false;
        int64_t mAudioDropStart = 0, mCurDropAudioPts = 0, mAudioDropEnd = 0;
        int64_t mVideoDropStart = 0, mCurDropVideoPts = 0, mVideoDropEnd = 0;
        int64_t mAudioStartPts = 0, mAudioEndPts = 0, mInitialEndPts = 0;
        int64_t mFirstAudioDts = 0, mFirstVideoDts = 0;
        int64_t mAudioPtsAtEnd = 0, mVideoPtsAtEnd = 0;
        int32_t mBufferMs = 0;
        int64_t mMaxSkipTimeCost = 0, mNeedDropDuration = 0, mStartTime = 0;

    private:
        void recordEnd(AVBasePlayer* player, bool video);
        bool finishIfDone(AVBasePlayer* player, bool needVideoEnd, bool needAudioEnd);
    };

    static constexpr int kQueueCapacity = 40;
    static constexpr int kDropEndCacheCapacity = 50;

    // Error codes reported through the notifier (what 0).
    enum : int {
        kErrNoSetting = -499999,
        kErrDefaultCodecs = -499998,
        kErrCodecStart = -499997,
        kErrCodecOpen = -499996,
        kErrGraphCreate = -499995,
        kErrOutletCreate = -499994,
        kErrGraphOpen = -499993,
        kErrOutletOpen = -499992,
        kErrGraphStart = -499991,
        kErrOutletStart = -499990,
        kErrInputer = -499980,
        kErrBufferingTimeout = -499982,
        kErrMaskerHook = -499969,
        kErrMaskerOpen = -499968,
        kErrMaskerStart = -499967,
        kErrSubtitleHook = -499966,
        kErrSubtitleOpen = -499965,
        kErrSubtitleStart = -499964,
        kErrBarrageHook = -499498,
        kErrBarrageOpen = -499497,
        kErrBarrageStart = -499496,
        kErrFirstFrameTimeout = -499555,
    };

    AVBasePlayer(int ownerId, AVSetting* setting, AVNotifyer* notifier, const yqbkit::RefPtr<AVInteractionPanel>& panel,
                 AVStreamResponder* responder);
    ~AVBasePlayer() override;

    AVBasePlayer(const AVBasePlayer&) = delete;
    AVBasePlayer& operator=(const AVBasePlayer&) = delete;

    // ---- module ----
    int open() override;
    int start() override;
    int write(AVBuffer* buffer) override;
    // Appends a module to the list; -1 for null.
    int addSource(AVSource* source) override;
    bool isPause() override { return mPlayState.load(std::memory_order_acquire) == 1; }
    virtual bool isAutoPaused() { return mAutoPaused.load(std::memory_order_acquire); }
    bool isEnable(int stream) override;
    using AVSource::isEnable;

    // ---- module list ----
    virtual AVSource* findSource(int id);
    AVSource* findSource(int features, AVSourceType type) override;
    int replaceSource(AVSource* source, int id);
    virtual int open(int features);
    virtual void close(int features);
    virtual int start(int features);
    virtual void stop(int features);
    using AVSource::close;
    using AVSource::stop;

    // ---- pads and module tests ----
    int loadStaticPads() override;
    int linkTargetResponder(AVStreamResponder* responder) override;
    int eventReceived(yqbkit::RefPtr<AVStreamPad>& pad, AVBuffer* buffer) override;
    bool hasCodec(int stream) override;
    virtual bool hasOut(int stream);
    virtual bool hasOutlet(int stream);
    virtual bool hasGrapher(int stream);
    bool hasMasker(int id) { return findSource(id) != nullptr; }
    bool hasValidSubtitle() const;
    bool isInSourceExisted(int stream) const;
    bool isOutSourceExisted(int stream, bool graph) const;
    bool isEndSourceExisted(int stream) const;
    bool isSubFormaterExisted() const;
    bool isFormaterExisted() const;
    int inSourceSendEvent(int stream, AVBuffer* buffer);
    int outSourceSendEvent(int stream, AVBuffer* buffer);
    int endSourceSendEvent(int stream, AVBuffer* buffer);
    int inSourceGetIntValue(int stream, int key, int defaultValue) const;
    int outSourceGetIntValue(int stream, int key, int defaultValue) const;
    int endSourceGetIntValue(int stream, int key, int defaultValue) const;

    // ---- messages and assembly ----
    int postMessage(int what, int target, int code, int parameter);
    virtual int handleMessage(AVBuffer* buffer);
    int settingFormater();
    int settingCodecs();
    virtual int settingOuter();
    // With the player thread omitted: keeps it omitted only when the
    // formater's description (pointer 1044) has an audio stream.
    void turnOffThreadOmittingIfNeeded();
    // Message 13 for audio: an audio main clock gives way to a real clock;
    // audio is disabled.
    void audioDeviceFailed();
    virtual int settingOuterState();
    virtual int settingEnable();
    int settingMasker();
    int settingAIBarrager();
    int settingSubtitle();
    // The base player creates no decoders itself.
    int settingDefaultCodecs() { return -1; }

    // ---- motion proxy ----
    int getMotionStatusInt(int key) override;
    int sendMotionEventInt(int event, int value) override;
    int64_t getMotionStatusInt64(int key) override;
    int sendMotionEventInt64(int event, long long value) override;
    int pullMotionData(AVBuffer*& out, int stream, int flags) override;
    int writeMotionDataBack(AVBuffer*& buffer, int stream) override;

    // ---- buffering ----
    void settingBufferingDetectConfig(AVMotionConfig& config);
    void settingBufferingConfig(AVMotionConfig& config);
    void settingPreRenderConfig(AVMotionConfig& config);
    // Runs a pre-render motion once (from prepareModule); stores and sends
    // the end time (key 599).
    int checkPreRenderIfNeeded();
    int checkStartBufferingInAdvanceIfNeeded();
    int checkBufferingNeeded(int stream);
    int checkBufferingEnd();
    int prepareBuffering(bool detected, int parameter);
    virtual int notifyPreBuffering(int what, int parameter);
    virtual int notifyBufferUpdateState(AV_PLAY_INFO& info, int what, int reason);
    int processBufferingStarted();
    int processBufferingEnded();
    int processBufferingTimeoutFailure();
    int requestLoadControlResult();
    void calcuBufferingThreshold();
    void manuallyBufferIfNeeded(int stream);
    void nonBlockSleepCheck(int stream, int code);
    int skipManagerCheckIfNeeded(AVBuffer*& buffer, int stream);
    virtual int updateBufferEstimate(AV_PLAY_INFO& info, long long bufferedEnd);
    virtual bool isHurryup(int& out);
    virtual long long getWaitedTime();

    // ---- what a complete player implements (pure) ----
    // Pauses playback (the real clock too): -1 once stopped or completed.
    virtual int pause();
    // Resumes a paused playback; the control goes on to the outlets and the
    // subtitle formater that sense buffering themselves, unless buffering.
    virtual int resume(AVBuffer* buffer);
    // A hook run when playback pauses; the outlets report their own pause.
    virtual int notifyPlayPaused();
    // Stops the pipeline from the source end to the sink end, aborts the
    // queues before the outlets stop and joins "Playe2" (unless
    // configuration 49016 has bit 4) before the queues are drained.
    int fastStop(bool fast) override;
    void stop() override;
    // Closes the module and every group; joins a "Playe2" left running.
    void close() override;
    // close plus the motions' pre-render and start times.
    virtual void reset();
    // Float option 262 (default 1.0) to the real clock while it is the main clock.
    virtual int changePlaySpeed();
    // Radio mode: ends video with audio when the audio input has ended.
    virtual int handleRadioMode(AVBuffer* buffer);
    virtual int settingClocks();
    // Marks a medium without duration live; may queue the first video parameter.
    virtual int settingDevices();
    // Live catch-up: changes the speed or starts a skip (AVBasePlayerSpeed.cpp).
    virtual int checkSpeedBuffer(AV_PLAY_INFO& info, long long bufferedEnd, long long clockTime);
    // Message 28 code 24 with the speed in thousandths.
    int notifySpeedChange(int speedMilli);
    // Starts (or, with startPaused, arms) playback: -1 before assembly ended.
    int play(bool startPaused) override;
    // Waits for the outlets to play out the ended streams (see the .cpp).
    int playStreamsEof();
    // Dispatches a control buffer by its code (key 98) to the checks below.
    virtual int checkBuffer(AV_PLAY_INFO& info, AVBuffer*& buffer, int stream);


    // ---- main clock and play loop ----
    // A new counted real clock with the setting's speed (float key 262).
    virtual yqbkit::RefPtr<AVClock> createRealClock();
    // The main clock's play duration; 0 without a main clock. Unpaced
    // (option 25239 is 1), the video clock's last frame time once it has one.
    int getCurrentPosition() override;
    // The player thread's loop ("Playe2"); returns 0 once the state leaves 3.
    int process() override;
    // -1 failure, 13 start with buffering, else the first stream to read
    // (0 video, 1 audio); 0 when already prepared.
    int prepareModule() override;
    int stopModule() override;
    // a: wanted stream in bits 0-15, read stream in bits 16-31.
    int beforeProcessing(AVBuffer*& buffer, int a) override;
    int afterProcessing() override;
    int setupBeforePlaying();
    int dataFlowPreCheck();
    void checkAVRenderTimeIfNeeded();
    void checkFrameDroppingDuringPlaying(AVBuffer* buffer, int stream);
    int checkEofOfBothStream();
    void resetProcessMetrics();
    void resetPlayInfo();
    // The outlets' pulls: in thread-omitted mode they run the loop.
    int dataRequested(yqbkit::Scoped<AVStreamPad>& pad, AVBuffer*& out, int flags) override;
    int dataRequested(yqbkit::Scoped<AVStreamPad>& pad, AVBuffer*& out, AVBufferCallback* callback,
                      int flags) override;
    int streamProcess(yqbkit::Scoped<AVStreamPad>& pad, AVBuffer*& out, AVBufferCallback* callback, int flags);
    int streamProcessDriven(AVBuffer*& out, int stream);
    int streamProcessUndriven(AVBuffer*& out, int stream);
    int streamRead(AVBuffer*& out, int stream, int flags, AVBufferCallback* callback);
    void streamProcessStart();
    void playPositionUpdateIfNeeded();
    void checkLiveABRIfNeeded();
    void liveABRDetectNetWorks() {}
    // Reading control of the outlets' pulls (thread-omitted mode).
    void enableReadingControl();
    void disableReadingControl();
    void enableStreamReading();
    void disableStreamReading();
    void disableReadingOnce();
    void waitStreamReadingValid_l();

    // ---- the loop's steps that a complete player implements (pure) ----
    // Picks the next stream to read; -1 when playback has ended.
    virtual int syncStream(AV_PLAY_INFO& info, int32_t* serials, int& stream, bool& hurry);
    // A bounded wait for new data (see the .cpp for the durations).
    virtual int waitBuffer(AV_PLAY_INFO& info, int stream);
    // How long waitBuffer waits: 300 ms paused; 10 ms live or without a
    // frame duration; else the smallest frame duration, at most 300 ms.
    long long bufferWaitMs(const AV_PLAY_INFO& info) const;
    virtual int playLoop(AV_PLAY_INFO& info);
    virtual int checkEofBuffer(AV_PLAY_INFO& info, AVBuffer*& buffer);
    virtual int checkSeekInfoBuffer(AV_PLAY_INFO& info, AVBuffer*& buffer, int stream);
    virtual int checkBlankBuffer(AV_PLAY_INFO& info, AVBuffer*& buffer, int stream);
    virtual int checkParameter(AV_PLAY_INFO& info, AVBuffer*& buffer, int stream);
    virtual int checkStartTimeBuffer(AV_PLAY_INFO& info, AVBuffer*& buffer, int stream);
    // Not a stream control check: 0.
    int checkSkipParam(AV_PLAY_INFO&, AVBuffer*&, int) { return 0; }
    virtual int checkAVRenderTime(AV_PLAY_INFO& info);
    // The outlets' reads of the stream queues (bits 16-19 of flags: stream,
    // bits 0-15 the wait).
    int read(AVBuffer*& out, int flags) override;
    int read(AVBuffer*& out, AVBufferCallback* callback, int flags) override;
    // Takes back the base player's own controls (type 23: the outlet played
    // its stream out); every buffer given here is deleted.
    int recycle(AVBuffer* buffer) override;
    // Event 1: a buffer arrived in a queue read with this callback.
    void onBufferEvent(BufferEvent event, int value) override;
    // The real clock (argument: AVConfig 42004) and the two buffering
    // motions, made by the code that implements them.
    virtual yqbkit::RefPtr<AVClock> newRealClock(int scaleElapsedOnly);
    // The motions hold the base player counted; stopModule drops them.
    virtual Strong<AVStreamBufferingDetectMotion> newBufferingDetectMotion(AVMotionConfig& config);
    virtual Strong<AVStreamBufferingMotion> newBufferingMotion(AVMotionConfig& config);
    // The pre-render motion, with the base player as its data proxy; lives
    // for one checkPreRenderIfNeeded run.
    virtual std::unique_ptr<AVStreamMotion> newPreRenderMotion(AVMotionConfig& config);

    // ---- values (AVBasePlayerValues.cpp) ----
    // The player's own keys and those it answers for the formater, the
    // decoders and the outlets; other keys as AVPlayer.
    int setValue(int key, const void* data, unsigned long size) override;
    int setIntValue(int key, int value) override;
    int getIntValue(int key, int defaultValue) const override;
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    // 179 the configuration, 180 the metrics.
    int getRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>& out) const override;
    // Stream queue questions (0 video, 1 audio; other streams -1).
    virtual int getQueueIsEnough(int stream) const;
    virtual int getQueueIsEmpty(int stream) const;
    int getQueueSize(int stream) const;
    int getInSampleRate(int defaultValue) const;
    int getInFrameSampleNB(int defaultValue) const;
    // Buffers queued for the stream since start times its per-buffer
    // duration; the default for a stream outside 0..2.
    virtual long long getCachedBufferLen(int stream, long long defaultValue) const;
    // 491 video, 492 audio; the default for other keys.
    long long getCachedBufferLenWithKey(int key, long long defaultValue) const;
    // Speed-check thresholds (152, 25233, 25163, 25234), each key passed on
    // to the formater with the first threshold; 0.
    int setNetworkAdaptParams(int key, int value);
    // Speed-check factors (37008, 37024, 4-byte floats); -1 for other keys,
    // null data or fewer than 4 bytes.
    int setNetworkAdaptParams(int key, const void* data, unsigned long size);

    // ---- read-only views ----
    int state() const { return getState(); }
    AV_PLAY_INFO* playInfo() const { return mPlayInfo.get(); }
    utils::AVQueue<AVBuffer*>& streamQueue(int stream) { return mStreamQueues[stream]; }
    utils::AVQueue<AVBuffer*>& dropEndCache() { return mDropEndCache; }
    utils::AVEstimater<double>* passEstimater() const { return mPassEstimater.get(); }
    utils::AVEstimater<double>* bufferEstimater() const { return mBufferEstimater.get(); }
    int serial() const { return mSerial.load(std::memory_order_acquire); }
    int lifeId() const { return mLifeId.load(std::memory_order_relaxed); }
    bool threadOmitted() const { return mThreadOmitted.load(std::memory_order_acquire); }

protected:
    // Clocks: system time (monotonic ms) and time of day (ms).
    virtual int64_t nowMs() const;
    virtual int64_t timeOfDayMs() const;
public:
    int64_t systemTimeMs() const { return nowMs(); }
    int64_t dayTimeMs() const { return timeOfDayMs(); }
    // Posts message 14 with a code and a text payload.
    int postTextMessage(int code, const std::string& text);
protected:

    // Options, through the option store or the interaction pad.
    int optionInt(int key, int defaultValue) const;
    int64_t optionInt64(int key, int64_t defaultValue) const;
    float optionFloat(int key, float defaultValue) const;
    int setOptionInt(int key, int value);
    int settingInt(int key, int defaultValue) const;
    int configInt(int key, int defaultValue) const;
    int formaterInt(int key, int defaultValue) const;
    // A value of record A or B, under mParameterLock.
    int recordInt(const PlayerParameter& record, int key, int defaultValue) const;
    int64_t formaterInt64(int key, int64_t defaultValue) const;
    yqbkit::RefPtr<AVStreamPad> valuePad(ValuePad which) const override;
    const yqbkit::RefPtr<AVStreamPad>& inPad(int stream) const { return stream ? mAudioInPad : mVideoInPad; }
    const yqbkit::RefPtr<AVStreamPad>& outPad(int stream) const { return stream ? mAudioOutPad : mVideoOutPad; }
    const yqbkit::RefPtr<AVStreamPad>& endPad(int stream) const { return stream ? mAudioEndPad : mVideoOutPad; }

    // A failing stage: notifier, optional state 6, log.
    void stageFail(int error, bool setFailed);
    bool stageStateBad();
    void notifyBufferingStart(int reason);
    void notifyBufferingEnd(int reason);
    void idleReset();
    void waitVideoOutlet();
    void bufferingStepSleep(int value);
    void streamProcessEnd();
    // The frame-skip and drop state and the stream serials, as before a play.
    void resetFrameDropState();
    // The play information's serial against the process serial, and its
    // loop flag, read under mPlayerLock.
    bool playInfoSerialChanged();
    bool playInfoLooped();
    void signalReadingOnce();
    static bool isMedia(const AVBuffer* buffer);
    static bool linked(const yqbkit::RefPtr<AVStreamPad>& pad) { return pad && pad->isLinked(); }
    bool moduleEnabled(AVSource* module) const;
    // The main clock as one counted copy: the looper replaces it (message
    // 13) while the play loop uses it.
    yqbkit::RefPtr<AVClock> mainClock() const;
    void setMainClock(const yqbkit::RefPtr<AVClock>& clock);

    AVSetting* const mSetting;
    AVNotifyer* const mNotifier;
    yqbkit::RefPtr<AVMetrics> mMetrics;
    yqbkit::RefPtr<AVClock> mMainClock; // read through mainClock() off the looper
    mutable yqbkit::Mutex mClockLock;
    // The "Playe2" thread; control 53 sets its priority.
    Light<Thread2> mPlayerThread;
    std::list<AVSource*> mModules;
    // Modules switched off by the output stage (an outlet without a decoder);
    // the group operations skip them like modules that are not enabled.
    std::vector<AVSource*> mDisabledModules;
    Strong<AVSource> mFastStopDecoders[2];
    yqbkit::Mutex mFastStopLock[2];

    yqbkit::RefPtr<AVStreamPad> mVideoInPad, mAudioInPad, mAudioOutPad, mVideoOutPad, mInteractionPad, mRelayPad,
        mFormaterPad, mAudioEndPad, mSubtitlePad;

    utils::AVQueue<AVBuffer*> mStreamQueues[3];
    utils::AVQueue<AVBuffer*> mDropEndCache;
    std::unique_ptr<AV_PLAY_INFO> mPlayInfo;
    yqbkit::Mutex mPlayerLock;
    // Guards the in-buffering flag's changes and the notices below; never
    // held while the holder's listener or the looper is called.
    yqbkit::Mutex mNotifyLock;
    // Buffering notifications waiting to go out, in the order of the flag's
    // changes; one thread at a time delivers them, outside mNotifyLock.
    struct BufferingNotice {
        int what, reason, rebuffering;
    };
    std::deque<BufferingNotice> mNotices; // under mNotifyLock
    bool mNoticesDelivering = false;      // under mNotifyLock
    std::unique_ptr<utils::AVEstimater<double>> mPassEstimater;   // window 15 s, 200 samples
    std::unique_ptr<utils::AVEstimater<double>> mBufferEstimater; // window 15 s, 600 samples
    Strong<AVStreamBufferingDetectMotion> mBufferingDetectMotion;
    Strong<AVStreamBufferingMotion> mBufferingMotion;
    std::unique_ptr<SkipManager> mSkip;
    // Records A and B are read by the value getters on any thread: every
    // access takes mParameterLock, never held across a pad call.
    mutable yqbkit::Mutex mParameterLock;
    PlayerParameter mParameterA;
    PlayerParameter mParameterB;

    // Reading control of the omitted player thread.
    yqbkit::Mutex mReadingMutex;
    yqbkit::CondVar mReadingCond;
    bool mReadingDisabled = true;
    bool mReadingControl = false;
    std::atomic<bool> mReadingOnce{false};
    std::atomic<bool> mWaitingForPlay{false};

    std::atomic<uint8_t> mStreamEnabled[4];
    std::atomic<int32_t> mPlayState{0};
    std::atomic<bool> mAutoPaused{false};
    std::atomic<int32_t> mSerial{-1};
    std::atomic<int32_t> mLifeId{-1};
    std::atomic<bool> mThreadOmitted{false};
    bool mFastStop = false;
    int32_t mModeWord = 0; // motion control is off when 3
    std::atomic<int32_t> mQueueEnqueued[3] = {{0}, {0}, {0}};
    // Per-buffer duration of each stream in ms, recorded by checkParameter
    // (video 33 until then); read by getCachedBufferLen from any thread.
    std::atomic<int64_t> mBufferDuration[3] = {{33}, {0}, {0}};
    // Ten times the frame duration per stream (ms).
    std::atomic<int64_t> mSyncLimit[3] = {{330}, {0}, {0}};
    // Set by the play loop, cleared by the stop (which may not join it).
    std::atomic<bool> mVideoParameterSeen{false};
    std::atomic<bool> mIsLive{false};  // the medium has duration 0
    // Wait of the play loop: the sleeper's mutex guards the mark.
    bool mBufferArrived = false;
    // Render monitor (play loop; pause and stop clear it under mPlayerLock).
    int64_t mRenderGap = 0;
    int64_t mVideoRenderTime = 0;
    int64_t mAudioRenderTime = 0;
    int64_t mRenderStartRef = 0;
    bool mRenderOutOfSync = false;
    int32_t mRenderGapSign = 0;
    // Clears the render monitor (under mPlayerLock); the loop resets its
    // check timer when it next looks.
    void clearRenderMonitor();
    std::atomic<bool> mRenderMonitorCleared{false};
    void setHandlerStage(int stage);
    int fastStopValue(AVSource* module, bool fast, int config49003);
    void joinPlayerThread();
    // Live catch-up records (play loop).
    int64_t mHurryStartTime = 0;
    int64_t mHurryStartCachedEnd = 0;
    int64_t mHurryStartPlayPos = 0;
    bool mHurryRecorded = false;
    int64_t mHurryLeaveTime = 0;
    int32_t mSlowStartStatus = 0;
    std::atomic<int64_t> mFirstPlayTime{0};
    uint8_t mLoopMark[3] = {0, 0, 0};

    // Creation and start times of day (ms); keys 470, 476, 477 read them
    // from any thread.
    std::atomic<int64_t> mFormaterCreateTime{0};
    std::atomic<int64_t> mDecoderCreateTime{0};
    std::atomic<int64_t> mOutletCreateTime{0};
    std::atomic<int64_t> mStartTime{0};
    int64_t mPreRenderEndTime = 0;

    // Options read by open.
    int32_t mFrameSkipMode = -1;         // 25153
    int32_t mQueueAwareSkip = -1;        // 25154
    // Speed-check thresholds and factors: also written by setIntValue and
    // setValue from any thread.
    std::atomic<int32_t> mSpeedCheckThreshold1{0}; // ms
    std::atomic<int32_t> mSpeedCheckThreshold2{0}; // ms
    std::atomic<float> mSpeedCheckFactorUp{1.2f};
    std::atomic<float> mSpeedCheckFactorDown{0.8f};
    int32_t mSpeedCheckParam[4] = {-1, -1, -1, -1}; // 25005..25008
    int64_t mStartPlayBufferThreshold = -1; // 34007
    int64_t mStartPlayBufferWaitTime = 2000; // 34006
    int32_t mInAdvanceDisabled = 0;      // 942
    int32_t mPcdn[4] = {0, 0, 0, 0};     // 25205..25208
    int32_t mIgnoreVideoStream = 0;      // 25166
    int32_t mEnableSkipOnBufferingEnd = 0;
    int32_t mEnableCheckDropTimeCost = 0;
    int32_t mBufferingStartIDLTime = 300;
    int32_t mMinBufferMsStopDropFrame = -1;
    int32_t mMaxDropFrameCostMs = -1;
    int32_t mHurryDelayIncThreshold = 0;
    bool mCheckDropAudio = false;
    bool mSubtitleSenseBuffering = false;
    bool mOutletSenseBuffering = false;
    bool mLiveCheckOn = false;
    int32_t mLiveCheckInterval = 1000;
    int64_t mLiveCheckClock = 0;
    bool mLiveCheckMarked = false;
    int32_t mEnableBufferingLowerCapacity = 0;
    int32_t mEnableSeekBuffering = 0;
    bool mBufferingAudioWhenPrerender = false;
    int32_t mNonBlockSleepDuration = 0;
    bool mEnableManualBufferingFirst = false;

    // Buffering state.
    bool mInAdvanceArmed = false;
    bool mInAdvanceActive = false;
    // Written by the play loop; key 615 (getWaitedTime) reads them from any thread.
    std::atomic<int64_t> mInAdvanceStart{0};
    std::atomic<int64_t> mInAdvanceEnd{0};
    std::atomic<bool> mEnterBufferingDirectly{false};
    std::atomic<int32_t> mRebuffering{0};
    std::atomic<int64_t> mLastBufferingStart{0};
    std::atomic<int64_t> mBufferingStartTime{0};
    bool mTimeoutLatch = false;
    int32_t mMaxCache = 0;
    std::atomic<bool> mNearFull{false}; // the buffering-threshold latch; a seek clears it
    uint32_t mLastCache = 0;
    std::atomic<uint32_t> mMinCache{0}; // key 1083, read from any thread
    int32_t mDropEndStream = -1;
    bool mDelayedBufferingEnd = false;
    int32_t mDelayedEndReason = 0; // reason of the pass whose end notification waits
    std::atomic<int64_t> mPreRenderStart{0};
    std::atomic<bool> mAudioOnly{false};
    uint8_t mDetectConfigByte = 0;     // configuration key 12 of the detect motion
    int32_t mBufferingConfigValue = 0; // configuration key 14 of the buffering motion
    bool mReportEndTime = false;
    int64_t mIdleCounters[2] = {0, 0};
    int64_t mIdleStart = 0;
    int32_t mIdleCount = 0;
    bool mIdleShort = false;
    int32_t mIdleValue = 300;

    // Set by the play loop's parts.
    std::atomic<bool> mParameterSeen{false}; // an audio parameter arrived (motion status 3)
    std::atomic<bool> mDevicesSet{false};
    int64_t mPrepareTime = 0;     // time of day of the module preparation
    int64_t mLastSpeedCheck = 0;  // system time of the last speed check

    // Play loop state (prepareModule .. stopModule). The stream serials, end
    // states and end wait are shared by the outlets' pulls in thread-omitted
    // mode, hence atomics.
    static constexpr int kDrivingStream = 1;
    std::atomic<int32_t> mStreamSerial[3] = {{-1}, {-1}, {-1}};
    // 0 playing; 1 absent or ended; 2 a looped stream passed its end.
    std::atomic<int32_t> mStreamEnded[3] = {{0}, {0}, {0}};
    int32_t mStreamCount = 0;
    std::atomic<bool> mModulePrepared{false};
    std::atomic<bool> mEndWait{false};
    std::atomic<bool> mStartBufferingPending{false}; // prepareModule answered 13 (thread-omitted)
    bool mMotionControl = true;
    int64_t mEstimateDelay = -1;  // 34008
    bool mDropCheck = false;      // 25034 == 1
    int64_t mDropWindow = -1;     // 34002
    int64_t mLastKeptDts[3] = {INT64_MIN, INT64_MIN, INT64_MIN};
    bool mDropping[3] = {false, false, false};
    std::atomic<int32_t> mPositionInterval{0}; // 25237, ms; setIntValue from any thread
    int64_t mLastPositionTime = 0;
    bool mOnlyPlayAudioForBothStream = false;
    bool mRenderCheckArmed = false;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
