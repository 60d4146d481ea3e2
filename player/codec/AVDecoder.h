#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/utils/AVEstimater.h"
#include "core/utils/AVQueue.h"
#include "core/utils/AVSleep.h"
#include "core/utils/AVStallCounter.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVCodecer.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVOptionStore.h"
#include "core/zvm/AVParameter.h"
#include "core/zvm/AVProcessor.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVStreamResponder.h"
#include "core/zvm/Light.h"
#include "core/zvm/Strong.h"
#include "core/zvm/Thread2.h"
#include "core/zvm/TraitObject.h"

namespace com {
namespace xq {
namespace zvm {

class AVOsWrapper;

namespace player {

// Trait of type 4 (the player's trait container, option-store object 181):
// the host's receiver of SEI payloads (types 5 and 100) that arrive before
// the first picture is shown. The data is lent for the call only.
class SeiReceiverTrait : public ondrix::zvplayer::TraitObject {
public:
    static constexpr int kTraitType = 4;
    ~SeiReceiverTrait() override;
    virtual void onSeiPayload(int size, const char* data) = 0;
};

// The host function under option-store pointer key 1063 that takes SEI
// payloads when no trait receives them: the player's notification wrapper
// (object 178) and the payload, lent for the call.
using SeiPayloadFunction = void (*)(yqbkit::RefPtr<AVOsWrapper>& wrapper, int size, const char* data);

// What writeBuffer knows of a frame it queues.
struct AV_DECODER_INFO {
    int mediaType; // 0 video, 1 audio
    int serial;    // the decoder's seek serial
};

// The pipeline module between the reader and an outlet (or the audio
// graph): pulls compressed packets and in-band control buffers from its
// input pad, feeds the packets to a codecer made by the player's factory,
// tags the decoded frames and queues them for the module downstream, which
// reads them with read() or pulls them through the output pad. Seek, flush,
// end-of-stream, parameter and signal controls travel in order with the
// frames. A failing hardware codecer falls back to a software one, and a
// second (hardware) codecer can take over from the software one at a key
// frame. VideoDecoder and AudioDecoder derive from it.
//
// Modes, fixed by the subclass's constructor: threaded (a module thread
// "VDecod2"/"ADecod2" runs process()) or thread-omitted (each pull on the
// output pad runs one decode step on the puller's thread; one puller at a
// time).
//
// Values: with AVConfig 49060 == 2 every getter and setter first asks the
// option store (key | 0x1000000 marks a key already asked); then the
// decoder's own keys; every other key is relayed upstream through the input
// pad, towards the player. Options the decoder reads itself come straight
// from the option store with AVConfig 49059 == 2, else through that pad.
//
// Buffers: packets and controls pulled from upstream are the decoder's.
// Of what write() receives, decoded frames (types 1, 2) and the SEI (17)
// and parameter-set (43) controls a codecer hands in become the decoder's;
// every other buffer stays the caller's (the player writes controls that
// live on its stack). Frames and controls read out are the reader's.
//
// Threads: the player's looper runs open, start, stop, close, the values
// and write(); the decode thread (or the puller) runs the loop; a codecer's
// own thread may write frames. The codec lock (recursive) guards the two
// codecer holders, the retired list and every start, stop, close, swap and
// value query of a codecer; it is never held while a codecer is opened
// (opening may notify the host through the player holder), nor around a host
// callback. Its condition variable is signalled when a codecer switch
// completes, when the loop ends and at stop. States change by atomic
// exchange under a small state lock, so the loop's end (7) never overwrites
// a stop (6) or a signal (5).
//
// Ownership: counted by the media core. The decode thread holds the decoder
// while it runs. Codecers that were replaced or closed stay referenced in
// the retired list until the decoder dies (frames still downstream go back
// into them). close() unlinks every pad; a decoder that is never closed
// unlinks in its destructor.
class AVDecoder : public AVSource,
                  private AVBaseProcessor,
                  public AVStreamProcessor,
                  public AVStreamResponder {
public:
    // Marks a key already offered to the option store.
    static constexpr int kKeyAskedStore = 0x1000000;

    // Decode-step results.
    enum : int {
        kStepGoOn = 0,
        kStepRetry = 4,
        kStepDropped = 6,
        kStepConsumed = 11,
        kStepNoOutputBuffer = 12,
        kStepNoInput = 13,
        kStepKept = 14,
        kStepCodecFailure = 104,
    };
    // Player errors.
    enum : int {
        kErrIncurable = -499963,
        kErrVideoDecode = -499977,
        kErrAudioDecode = -499978,
        kErrCodecOpen = -499981,
    };
    // End kinds of an end-of-stream control (key 191).
    static constexpr int kEndSoft = 2;
    static constexpr int kEndLoopRestart = 0xf000000;

    // sourceId 2 (video) or 203 (audio), features 3, owner the player's
    // integer; the parent is the reader, the store may be empty.
    AVDecoder(int sourceId, int ownerId, AVSource* parent, const yqbkit::RefPtr<AVOptionStore>& store);
    ~AVDecoder() override;

    AVDecoder(const AVDecoder&) = delete;
    AVDecoder& operator=(const AVDecoder&) = delete;

    // ---- module operations (player looper) ----
    int open() override;
    // 0, or the decode thread's start failure.
    int start() override;
    void stop() override;
    void close() override;
    // Decoded frames and control buffers (see the class comment); 0.
    int write(AVBuffer* buffer) override;
    // 0 with a buffer, -1 otherwise. Started: waits as AVQueue does (0x7fff
    // not at all, 0 until a buffer or the abort, else at most that many ms);
    // finished (7): no wait; any other state: -1.
    int read(AVBuffer*& out, int wait) override;
    // The callback form: a callback registered while nothing is queued is
    // told once when the next buffer arrives.
    int read(AVBuffer*& out, AVBufferCallback* callback, int wait) override;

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

    // ---- pads ----
    int dataRequested(yqbkit::Scoped<AVStreamPad>& pad, AVBuffer*& out, int arg) override;
    int dataRequested(yqbkit::Scoped<AVStreamPad>& pad, AVBuffer*& out, AVBufferCallback* callback,
                      int arg) override;
    // Thread-omitted: one decode step; else -1.
    int dataflowTransformRequested(yqbkit::RefPtr<AVStreamPad>& pad) override;
    // Controls only: 70 prepares and 69 stops the module in thread-omitted
    // mode (and go on upstream); any other control goes to write().
    int eventReceived(yqbkit::RefPtr<AVStreamPad>& pad, AVBuffer* buffer) override;
    // 1041 and 1042: 1 in thread-omitted mode, else 0; else the value.
    int queryReceived(yqbkit::RefPtr<AVStreamPad>& pad, int key, int value) override;
    int receiveValue(yqbkit::RefPtr<AVStreamPad>& pad, int key, const void* data, unsigned long size) override;
    int receiveIntValue(yqbkit::RefPtr<AVStreamPad>& pad, int key, int value) override;
    int receiveInt64Value(yqbkit::RefPtr<AVStreamPad>& pad, int key, unsigned long long value) override;
    int receivePtrValue(yqbkit::RefPtr<AVStreamPad>& pad, int key, long value) override;
    int receiveStrong(yqbkit::RefPtr<AVStreamPad>& pad, int key, const Strong<BaseRef>& object) override;
    int receiveRefDyn(yqbkit::RefPtr<AVStreamPad>& pad, int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) override;
    int queryValueReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key, void* out,
                           unsigned long size) const override;
    // 1180: the module state.
    int queryIntReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key, int defaultValue) const override;
    unsigned long long queryInt64Received(const yqbkit::RefPtr<AVStreamPad>& pad, int key,
                                          unsigned long long defaultValue) const override;
    long queryPtrReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key) const override;
    int queryStrongReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key, Strong<BaseRef>& out) const override;
    int queryRefDynReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key,
                            yqbkit::RefDyn<yqbkit::BaseRef>& out) const override;
    yqbkit::String queryStringReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key) const override;
    // A control 70 / 69 sent as an event upstream (input pads).
    void sendStreamProcessStart();
    void sendStreamProcessEnd();

    // ---- state for the player and tests ----
    bool threadOmitting() const { return mThreadOmitting; }
    int serial() const { return mSerial.load(std::memory_order_acquire); }
    int queueCapacity() const { return mQueueCapacity.load(std::memory_order_relaxed); }
    int secondDecoderState() const { return mSecondDecoderState.load(std::memory_order_acquire); }
    int64_t switchPoint() const { return mSwitchPoint.load(std::memory_order_acquire); }
    // Counted copies of the codecers and the current parameter (may be empty).
    Light<AVCodecer> mainCodecer() const;
    Light<AVCodecer> secondCodecer() const;
    Strong<RefParameter> currentParameter() const { return mParameter.strong(); }
    // Codecers kept since they were replaced or closed.
    size_t retiredCount() const;

protected:
    // ---- the subclass's operations ----
    // Creates, opens and starts a codecer for the parameter into the holder: 0.
    virtual int openCodec(Strong<RefParameter>& parameter, Light<AVCodecer>& holder) = 0;
    // Takes new stream parameters and reopens the main codecer (the buffer is
    // consumed); 0, or the open or start failure after posting -499981.
    virtual int resetCodec(AVBuffer* parameter);
    virtual void closeCodec();
    virtual int startCodec();
    virtual void stopCodec();
    // mode goes into key 322 of the flush control; -1 without a codecer.
    virtual int flushCodec(AVBuffer* buffer, int mode);
    virtual void startGraph() {}
    virtual void processByGraph(AVBuffer* frame);
    // One in-band control from upstream: 14 keeps it (thread-omitted end of
    // stream waiting for output room); otherwise it was consumed, and 0 means
    // go on, -1 end the loop.
    virtual int checkBuffer(AVBuffer*& buffer);
    virtual void updateParameter(const Light<AVCodecer>& codec) = 0;
    // 0 when the packet may be decoded, 6 to drop it.
    virtual int checkSerial(AVBuffer* packet) = 0;
    // 3 when the stream index changed (key 4), else 0.
    virtual int checkStreamChanged(AVBuffer* packet);
    virtual void codecClosed(const Light<AVCodecer>& codec) { (void)codec; }
    virtual int checkSkipFrameStart(const Light<AVCodecer>& main, const Light<AVCodecer>& second);
    // 6 drops the frame.
    virtual int checkSkipFrameEnd(const Light<AVCodecer>& codec, uint64_t pts);
    virtual int getStackBufferSize(int def) const;
    virtual int getStackBufferMaxSize(int def) const;
    virtual int getStackBufferIsFull(int def) const;
    virtual int handleSeekCtl(AVBuffer* control) { (void)control; return 0; }
    virtual void notifyStartPlaySync() {}
    virtual void monitorAudio(AVBuffer* frame) { (void)frame; }
    virtual void writeBuffer(AV_DECODER_INFO& info, AVBuffer* frame);
    virtual void handleSurfaceCtl(AVBuffer* control) { (void)control; }
    virtual void handleWindowChanged() {}
    // The end-of-stream test: false for key 202, for another serial than
    // the decoder's or -2.
    virtual bool eofValidityCheck(AVBuffer* control);

    // ---- processors ----
    int process() override;
    int prepareModule() override;
    int beforeProcessing(AVBuffer*& buffer, int arg) override;
    int dataProcessing(AVBuffer*& packet) override;
    int emplaceBuffer(AVBuffer*& frame) override;
    int stopModule() override;

    // ---- fallback and the second codecer ----
    // Replaces a failing hardware codecer by a software one (replaying the
    // packets the old one kept): 0, or -1 (after posting -499981 when a new
    // codecer was tried).
    int openOtherCodec();
    void settingSecondDecoderIfNeeded(AVBuffer*& packet);
    int openHwDecoder();
    void switchVideoDecoder();
    // Stops, closes, reports and retires the holder's codecer.
    void closeVideoDecoder(Light<AVCodecer>& holder);

    // ---- shared steps ----
    // Reads every frame the codecer has ready (see the loop); the last read
    // result, 0 when a frame ended it, 4 or 14 in thread-omitted mode when
    // no output room is left.
    int drainCodec(const Light<AVCodecer>& codec);
    // The same readiness test alone: 0 when the codecer may be read.
    int drainCodecNonBlockCheck(const Light<AVCodecer>& codec);
    // Takes a decoded frame (always consumed): 0 queued, 6 dropped.
    int receive(const Light<AVCodecer>& codec, AVBuffer* frame);
    void forceDecode(AVBuffer* packet);
    void handleSignalCtl(AVBuffer* control);
    int streamProcessInternal(int word);
    int dataTransformInternal(int word);
    void updateFpsList(float fps);
    // The prepared report: the pipeline loader in progressive mode, else
    // message 2 to the base player.
    void announcePrepared();
    // Posts a player message with the decoder's tag; the payload passes to
    // the message. -1 without a handler or when refused; the payload then
    // stays in `payload` when `keepOnFailure`, else it is given back.
    int postMessage(int what, int target, int code, int parameter, AVBuffer** payload = nullptr,
                    bool keepOnFailure = false) const;
    void postError(int code) const;
    void enqueue(AVBuffer* buffer);
    // Keeps a codecer until the decoder dies.
    void retire(const Light<AVCodecer>& codec);
    // The upstream relay pad and the input pad of the media type.
    yqbkit::RefPtr<AVStreamPad> relayPad() const;
    yqbkit::RefPtr<AVStreamPad> inputPad() const;
    int relayInt(int key, int defaultValue) const;
    int64_t relayInt64(int key, int64_t defaultValue) const;
    // An option: the option store with interaction optimisation, else the relay.
    int optionInt(int key, int defaultValue) const;
    int64_t optionInt64(int key, int64_t defaultValue) const;
    long optionPtr(int key) const;
    int configInt(int key, int defaultValue) const;
    int storeInt(int key, int defaultValue) const;
    // Leaves the started state for 7 when still started; true then.
    bool finishIfStarted();
    // Unlinks every pad, once (close, destruction).
    void unlinkPadsOnce();
    // Drops the output queue's reader callback and the reference on it (close).
    void releaseReader();
    void setStateLocked(int state);
    // Monotonic / wall-clock milliseconds; tests replace the first.
    virtual int64_t nowMs() const;
    static int64_t wallMs();
    const char* mediaName() const { return mMediaType == 0 ? "video" : "audio"; }

    using CodecLock = std::unique_lock<std::recursive_mutex>;

    // Set by the subclass's constructor.
    bool mThreadOmitting = false;
    // While the fallback opens its replacement: the codecer must be a
    // software one (decode thread).
    bool mOpenSoftwareOnly = false;
    bool mThread2NoJoin = false;

    yqbkit::RefPtr<AVOptionStore> mPanel;
    yqbkit::RefPtr<AVConfig> mConfig;
    yqbkit::RefPtr<AVMetrics> mMetrics;

    mutable std::recursive_mutex mCodecLock;
    std::condition_variable_any mCodecCond;
    Light<AVCodecer> mCodec;       // guarded by mCodecLock
    Light<AVCodecer> mSecondCodec; // guarded by mCodecLock
    std::vector<Light<AVCodecer>> mRetired; // guarded by mCodecLock
    Box<RefParameter> mParameter;

    utils::AVQueue<AVBuffer*> mQueue;
    std::atomic<int32_t> mQueueCapacity;
    utils::AVSleep mSleep;
    Light<Thread2> mThread;
    std::mutex mStateLock;

    // Options read at construction and open.
    bool mEnableOptimizeInteraction = false;
    bool mSubmoduleInterctOptimization = false;
    bool mFastStop = false;
    bool mEnableCodecDrainNonBlockCheck = false;
    bool mEnableQueueEnoughSizeAdjusting = false;
    bool mEnableProgressivePipeline = false;
    bool mStallCounting = false;
    yqbkit::RefPtr<ondrix::zvplayer::TraitObject> mSeiTrait;
    std::atomic<SeiPayloadFunction> mSeiCallback{nullptr};

    std::atomic<int32_t> mMediaType;  // key 3: 0 video, 1 audio
    std::atomic<int32_t> mStreamKind; // key 2
    std::atomic<int32_t> mStreamIndex{-1};
    std::atomic<int64_t> mStreamTag{-1};
    std::atomic<int32_t> mSerial{0};
    std::atomic<int32_t> mMessageTag{-1};

    std::atomic<int32_t> mFramesSinceSeek{4};
    std::atomic<int32_t> mFramesOutput{0};
    std::atomic<int32_t> mPacketsInFlight{0};

    std::atomic<int64_t> mStartTime{-1};
    std::atomic<int64_t> mFirstFrameTime{0};
    std::atomic<int64_t> mSecondFrameTime{0};
    std::atomic<int64_t> mDecoderStartTime{0};
    std::atomic<int64_t> mDecoderOpenedTime{0};
    std::atomic<int64_t> mStreamTagChangeTime{0};
    std::atomic<int64_t> mFirstFrameRenderedTime{0};

    std::atomic<int64_t> mLastOutputPts{INT64_MIN};
    std::atomic<int64_t> mStreamChangePts{-1};
    int64_t mLastForcedDrainPts = 0; // decode thread
    std::atomic<int64_t> mSeekTime{-1};
    std::atomic<int64_t> mSwitchPoint{INT64_MAX};
    std::atomic<int64_t> mPacketDuration{0}; // key 76
    std::atomic<bool> mFrameSincePrepare{false};

    std::atomic<bool> mSeekPending{false};
    std::atomic<bool> mFpsPaused{false};
    std::atomic<bool> mFpsSuspended{false};
    std::atomic<bool> mEosSeen{false};
    std::atomic<bool> mFastStopSignalled{false};
    std::atomic<bool> mPrepared{false};
    std::atomic<bool> mForcedDrainRunning{false};
    std::atomic<bool> mFallbackImpossible{false};
    std::atomic<bool> mStreamProcessEnded{false};
    std::atomic<bool> mPullMode1043{false};
    bool mEosWriteDone = false;   // the end-of-stream null write reached the codecer
    bool mEosDrainPending = false; // the end-of-stream drain waits for output room
    std::atomic<bool> mForcedDrainOn{false};
    std::atomic<int64_t> mForcedDrainGap{0};
    std::atomic<bool> mFeedPacketUntilEmpty{false};
    std::atomic<bool> mRetryHardwareAfterFallback{false};
    std::atomic<bool> mHwRetryPending{false};

    std::atomic<int32_t> mSecondDecoderState{0};
    std::atomic<bool> mSwitchNow{false};
    std::atomic<int32_t> mCatchUpFailures{0};
    int32_t mMinFpsSamples = 3;

    AVBuffer* mPending = nullptr; // the loop's pending packet or control

    utils::AVEstimater<int> mEstimator;
    std::atomic<float> mEstimateFps{0.0f};
    utils::AVStallCounter mStallCounter;

    mutable std::mutex mFpsListLock;
    bool mFpsListRecording = false;
    int32_t mFpsListEntries = 0;
    char mFpsList[600] = {};

    // Stored values: 602, 945-948, 999, 1153; 1131, 1132.
    std::atomic<int32_t> mValue602{-1};
    std::atomic<int32_t> mValue945[4] = {{0}, {0}, {0}, {0}};
    std::atomic<int32_t> mValue999{0};
    std::atomic<int32_t> mValue1153{0};
    std::atomic<int64_t> mValue1131{0};
    std::atomic<int64_t> mValue1132{0};
    std::atomic<int32_t> mValue383{-1};
    mutable std::atomic<int32_t> mAudioRms{-1};

private:
    bool ownIntValue(int key, int& answer) const;
    bool ownInt64Value(int key, unsigned long long& answer) const;
    int askCodecInt(int key, int defaultValue) const;
    int queueIsEnough() const;
    int queueIsEmpty() const;
    int estimateFps() const;
    // The codec failure of the loop (104): true when decoding goes on.
    bool recoverFromCodecFailure();

    std::atomic<bool> mPadsUnlinked{false};
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
