#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "core/utils/AVEstimater.h"
#include "core/utils/AVQueue.h"
#include "core/utils/AVSleep.h"
#include "core/yqbkit/Lock.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVClock.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVHostCallbacks.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVOptionStore.h"
#include "core/zvm/AVParameter.h"
#include "core/zvm/AVProcessor.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVStreamResponder.h"
#include "core/zvm/AVWindow.h"
#include "core/zvm/Light.h"
#include "core/zvm/Thread2.h"
#include "core/zvm/TraitObject.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The base of the player's two output modules: the audio outlet (source id
// 301) and the video outlet (101), both of kind 6. An outlet pulls decoded
// buffers from upstream on a module thread of its own (the derived outlet's
// process()), keeps a playback clock, opens an output device, and turns the
// in-band control buffers that travel with the media into clock operations
// and player messages.
//
// What the base does:
//  - lifecycle and the module thread ("AOutle2" / "VOutle2");
//  - value routing: with submodule interaction optimisation (AVConfig 49060
//    == 2) the option store is asked first (bit 0x1000000 then marks the key
//    as asked); then the outlet's own keys; any other key is relayed upstream
//    over the input pad (towards the player);
//  - controls on the event path (write: seek, pause, resume, buffering, signal,
//    thread priority) and on the stream path (checkBuffer: end of stream, seek
//    information, blank, stream parameter, SEI, seek to zero, signal);
//  - blank playback, end-of-stream, seek-complete, render-stall and PTS-back
//    messages, SEI delivery (binary, delayed, synced to shown PTS), render
//    information and the original-PTS computation.
//
// Messages go through the module's AVHandler as posts with the player's life
// id as tag; a message that cannot be posted releases its payload.
//
// Threads: the player's looper calls open/start/stop/close, the value
// accessors and write(); the outlet thread runs the derived loop, checkBuffer,
// blank playback and SEI delivery. Words both touch are atomics; objects are
// in guarded slots. No lock of the outlet is held while a host callback (SEI
// trait, render-information or binary-SEI function) runs.
//
// Ownership: counted by the media core (count 0 at construction; the first
// holder adds the first reference). The thread holds the outlet while its
// loop runs. close() and the destructor join a thread that stop() left
// running (AVConfig 49007 bit 2). Every pad is unlinked by close(); a derived
// outlet that never closes unlinks in its destructor.
class AVOutlet : public AVSource,
                 private AVBaseProcessor,
                 private utils::AVSleep,
                 public AVStreamResponder,
                 public AVStreamProcessor {
public:
    // Marks a key the option store has already been asked for.
    static constexpr int kKeyAskedStore = 0x1000000;

    // Result codes of checkBuffer.
    enum : int {
        kCheckHandled = 0,
        kCheckEndOfStream = -1,
        kCheckParameterReplaced = 3,
        kCheckConsumed = 101,
        kCheckFirstParameter = 102,
        kCheckSeekToZero = 0xf000000,
    };
    // End codes of the end-of-stream control (key 191).
    static constexpr int kEndLoopRestart = 0xf000000;
    static constexpr int kEndReported = 0xfffffff;

    // The panel may be null (no option store: store reads give the defaults).
    AVOutlet(int sourceId, int kind, int index, AVSource* upstream, const yqbkit::RefPtr<AVOptionStore>& panel);
    ~AVOutlet() override;

    AVOutlet(const AVOutlet&) = delete;
    AVOutlet& operator=(const AVOutlet&) = delete;

    // ---- the player's view ----
    // Takes the window to render into at a window change (null: none). An
    // outlet without video ignores it.
    virtual void setVideoWindow(const yqbkit::RefPtr<ondrix::zvplayer::AVWindow>& window) { (void)window; }
    // Whether a stream parameter has arrived.
    virtual bool haveParameter() const;
    // The audio outlet's highest volume; 0.0 where there is none.
    virtual float getMaxVolume() { return 0.0f; }
    // The video outlet's measured frame rate; -1.0 before any measure.
    virtual float getEstimateFps() { return -1.0f; }
    // The video stream's nominal frame rate; 0.0 when unknown.
    virtual float getOriginalFps() { return 0.0f; }

    // ---- the outlet operations (derived outlets override) ----
    // Reads options 25076 (default 1) and 25106; -1 without a stream
    // parameter; gives the clock the parameter's frame rate (key 39).
    virtual int openDevice();
    // Stops the clock unless the stream ended (state 7).
    virtual int closeDevice();
    virtual int startDevice();
    // -1.
    virtual int updateDevice(bool force, AVBuffer* buffer);
    // The clock's eof(), message 6 (MsgIsEofStream) to the player, and the
    // precise-pause message 43 when option-store int64 960 is positive. 0.
    virtual int endofStream(int code);
    // Advances the clock over a blank (gap) at the frame pace while its serial
    // is current and the outlet runs. 0.
    virtual int playDarkBuffer(AVBuffer* buffer);
    // Makes the clock (options 25036, 377, 397; AVConfig 42120).
    virtual void initClock();
    // Ends the outlet thread's current wait, or makes its next wait return at once.
    void wakeup2() override;
    // The stream-path controls; see the result codes. A media buffer is given
    // back and 0 returned.
    virtual int checkBuffer(AVBuffer* buffer);
    // Delivers every queued SEI whose PTS is at or below the shown buffer's
    // (only with PTS-synced SEI). 0.
    virtual int notifySyncSeiIfNeeded(AVBuffer* shown);
    virtual void notifyRenderStall(int isAudio, int ms);
    // The host's render-information function (pointer key 512) with the buffer
    // and, with AVConfig 42710 == 1, {"OriginalPts": value}.
    virtual void notifyRenderInfo(AVBuffer* buffer);
    virtual void updateParameters();

    // ---- values ----
    int setValue(int key, const void* data, unsigned long size) override;
    int setIntValue(int key, int value) override;
    int setInt64Value(int key, unsigned long long value) override;
    int setPtrValue(int key, long value) override;
    int setStrong(int key, const Strong<BaseRef>& object) override;
    int setRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) override;
    int getValue(int key, void* out, unsigned long size) const override;
    int getIntValue(int key, int defaultValue) const override;
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    long getPtrValue(int key) const override;
    int getStrong(int key, Strong<BaseRef>& out) const override;
    int getRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>& out) const override;
    yqbkit::String getString(int key) const override;

    // ---- lifecycle ----
    int open() override;
    void close() override;
    // The thread's start result: 0 (also for "already start"), -1 when no
    // thread could be started.
    int start() override;
    void stop() override;
    // The event path: handles control buffers, ignores others; 0. The buffer
    // stays the sender's.
    int write(AVBuffer* buffer) override;

    // ---- pads ----
    int eventReceived(yqbkit::RefPtr<AVStreamPad>& pad, AVBuffer* buffer) override;
    int receiveValue(yqbkit::RefPtr<AVStreamPad>& pad, int key, const void* data, unsigned long size) override;
    int receiveIntValue(yqbkit::RefPtr<AVStreamPad>& pad, int key, int value) override;
    int receiveInt64Value(yqbkit::RefPtr<AVStreamPad>& pad, int key, unsigned long long value) override;
    int receivePtrValue(yqbkit::RefPtr<AVStreamPad>& pad, int key, long value) override;
    int receiveStrong(yqbkit::RefPtr<AVStreamPad>& pad, int key, const Strong<BaseRef>& object) override;
    int receiveRefDyn(yqbkit::RefPtr<AVStreamPad>& pad, int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) override;
    int queryValueReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key, void* out,
                           unsigned long size) const override;
    // Key 1180: the module state.
    int queryIntReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key, int defaultValue) const override;
    unsigned long long queryInt64Received(const yqbkit::RefPtr<AVStreamPad>& pad, int key,
                                          unsigned long long defaultValue) const override;
    long queryPtrReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key) const override;
    int queryStrongReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key, Strong<BaseRef>& out) const override;
    int queryRefDynReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key,
                            yqbkit::RefDyn<yqbkit::BaseRef>& out) const override;
    yqbkit::String queryStringReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key) const override;

    // ---- shared steps ----
    // Options read by the derived constructor once its pads are linked.
    void initCommonOptions();
    // An option: straight from the option store with interaction
    // optimisation (AVConfig 49059 == 2), else over the input pad.
    int sourceGetIntValueOptimized(int key, int defaultValue) const;
    long long sourceGetInt64ValueOptimized(int key, long long defaultValue) const;
    long sourceGetPtrValueOptimized(int key) const;
    int sourceGetValueOptimized(int key, void* out, unsigned long size) const;
    void setClkSpeed(float speed);
    // Signal control: the fast flag from key 410, state 5, sleeper woken.
    void handleSignalCtl(AVBuffer* buffer);
    // Message 9 (MsgIsRenderSeekComplete) with the pending seek-in-cache value.
    void seekComplete();
    void openDeviceFail(int what, int isAudio);
    void notifyCaptured();
    void notifyDeviceOpened();
    void notifyLoopEnd();
    void notifyPaused();
    // Message 37 (only with PTS-synced SEI).
    void notifyPtsBack(int isAudio, int ms);
    // Render information (unless AVConfig 42709 is 1), then the binary path,
    // else message 14 with the SEI. Takes the buffer.
    void notifySei(long long ts, AVBuffer* buffer);
    // 0 when the payload was handed to the SEI trait or the binary-SEI
    // function (the buffer stays the caller's), -1 when it is not binary or
    // nobody takes it.
    int notifyBinarySei(AVBuffer* buffer);
    // Delivers every queued SEI.
    void notifyAllSei(long long ts);
    // Measures the delay of a pushed SEI ("ts" in its JSON payload).
    void computeSeiDelay(AVBuffer* buffer);
    // Undoes the demuxer's timestamp wrap (metrics 1193-1199) for stream type
    // 0 (video) or 1 (audio); other types get pts plus the start offset.
    long long getOriginalPts(int streamType, unsigned long long pts) const;

    // ---- state for the player and tests ----
    const yqbkit::RefPtr<AVClock>& clock() const { return mClock; }
    int serial() const { return mSerial.load(std::memory_order_acquire); }
    int deviceState() const { return mDeviceState.load(std::memory_order_acquire); }
    bool paused() const { return mPaused.load(std::memory_order_acquire); }
    bool fastSignal() const { return mFastSignal.load(std::memory_order_acquire); }
    // A counted copy of the last stream parameter, or empty.
    Strong<RefParameter> parameter() const { return mParameter.strong(); }
    int lifeId() const { return mLifeId.load(std::memory_order_relaxed); }
    long long firstSeiDelay() const { return mFirstSeiDelay.load(std::memory_order_relaxed); }
    long long currentSeiDelay() const { return mCurrentSeiDelay.load(std::memory_order_relaxed); }
    int seekInCache() const { return mIsSeekInCache.load(std::memory_order_relaxed); }
    bool seekInCachePending() const { return mIsSeekInCachePending.load(std::memory_order_relaxed); }
    const yqbkit::RefPtr<AVOptionStore>& panel() const { return mPanel; }

protected:
    // The module thread's body (the derived outlet's loop).
    int process() override = 0;

    // Posts a player message (target 800 or kAVMsgTargetAll); flags bit 0 is
    // the urgent queue. The payload passes to the message; -1 (payload
    // released) without a handler or when the looper refuses it.
    int postMessage(int what, int target, int code, int parameter, AVBuffer* payload = nullptr,
                    unsigned flags = 0) const;
    // The outlet's configuration value (AVConfig), or the default without one.
    int configInt(int key, int defaultValue) const;
    // The option store's value, or the default without a store.
    long long storeInt64(int key, long long defaultValue) const;
    // The notification bridge (object 178), asked over the pad.
    yqbkit::RefPtr<AVOsWrapper> osWrapper() const;
    // The player's log context (pointer key 177) for error reports.
    AVOsWrapper* const* logContext() const;
    // The pad that own getters and setters relay to (the input pad); empty
    // while there is none.
    yqbkit::RefPtr<AVStreamPad> relayPad() const;
    // Interruptible sleep of the module thread while the outlet runs.
    void sleepMs(long long ms);
    // The base's stream-parameter handling (control 14).
    int takeParameter(AVBuffer* buffer);
    // Unlinks every pad once (close, destruction).
    void unlinkPadsOnce();
    // Delivers queued SEI up to (all) or at most ts.
    void deliverQueuedSei(bool all, long long ts);
    void joinThread();

    static int64_t wallMs();

    // For a derived outlet's own device bookkeeping; never held across a call
    // into a voice or the host.
    yqbkit::Mutex mMutex;
    std::atomic<int32_t> mDeviceState{0}; // 0 not opened, 1 opening failed, 2 opened
    std::atomic<int32_t> mDeviceChanged{0};
    std::atomic<bool> mPaused{false};
    bool mJoinOnClose = false;
    Light<Thread2> mThread;
    std::atomic<bool> mFastSignal{false};
    std::atomic<int32_t> mSerial{0};
    std::atomic<int32_t> mLifeId{-1};
    std::atomic<int32_t> mThreadId{-1};
    std::atomic<int64_t> mVideoValue{0};
    std::atomic<int64_t> mOpenDeviceTime{0};
    std::atomic<int64_t> mDeviceOpenedTime{0};
    std::atomic<int32_t> mVoiceType{-1};
    std::atomic<float> mSpeed{1.0f};
    yqbkit::RefPtr<AVClock> mClock;
    yqbkit::RefPtr<AVConfig> mConfig;
    yqbkit::RefPtr<AVMetrics> mMetrics;
    yqbkit::RefPtr<AVOptionStore> mPanel;
    Box<RefParameter> mParameter;
    std::atomic<bool> mCapturing{false};
    Box<AVSource> mCaptureSink;
    std::atomic<bool> mWaitingForData{true};
    std::atomic<bool> mIsSeekInCachePending{false};
    std::atomic<int32_t> mIsSeekInCache{-1};
    std::atomic<int64_t> mLastRenderCheckTime{-1};
    std::atomic<int64_t> mKey783Value{0};
    std::atomic<int64_t> mLastAudioPts{-1};
    std::atomic<int32_t> mRenderStallCheck{0};
    std::atomic<int32_t> mOption25106{0};
    std::atomic<int32_t> mPtsBackThreshold{1000};
    std::atomic<int32_t> mRenderStallThreshold{0};
    std::atomic<int64_t> mLastRenderTime{0};
    std::atomic<float> mLastRenderRate{0.0f};
    std::unique_ptr<utils::AVEstimater<int>> mRenderRateEstimator;
    std::atomic<FrameWillRenderFunction> mRenderInfoCallback{nullptr};
    std::atomic<AlgoSeiFunction> mBinarySeiCallback{nullptr};
    Box2<ondrix::zvplayer::TraitObject> mSeiTrait;
    std::atomic<int32_t> mControl45Value{0};
    std::atomic<bool> mEnablePtsSyncedSei{false};
    std::atomic<utils::AVSortQueue*> mSeiQueue{nullptr};
    std::atomic<bool> mAudioDrivesSei{false};
    std::atomic<int32_t> mQueueEmptyFromVoice{0};
    bool mFastStop = false;
    int32_t mCancelWait = 0;
    int32_t mSpeedWorkaround = 0;
    std::map<int, int64_t> mMap; // kept for derived outlets
    std::atomic<int32_t> mOptionValues[4] = {{0}, {0}, {0}, {0}}; // keys 949-952
    std::atomic<bool> mFirstSeiDelayRecorded{false};
    std::atomic<int64_t> mFirstSeiDelay{0};
    std::atomic<int64_t> mCurrentSeiDelay{0};
    std::atomic<int32_t> mHurryDelayIncThreshold{0};
    std::atomic<int64_t> mSeekCompleteTime{0};
    int32_t mThread2NoJoin = 0;
    std::atomic<bool> mSeekToZeroPending{false};
    int32_t mEnableFixOpenDeviceFailed = 0;
    int32_t mWakeOnStop = 0;
    int32_t mEnableOptimizeInteraction = 0;
    int32_t mSubmoduleInterctOptimization = 0;

private:
    std::atomic<bool> mPadsUnlinked{false};
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
