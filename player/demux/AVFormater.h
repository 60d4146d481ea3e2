#pragma once

#include <atomic>
#include <cstdint>

#include "core/utils/AVQueue.h"
#include "core/utils/AVStallCounter.h"
#include "core/yqbkit/Lock.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVFmtParameter.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVOptionStore.h"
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

class AVClock;

// Trait 5 of the player's traits: the cache length the host wants for a
// stream slot, in seconds (a value <= 0: none).
class AVCacheSecondsTrait : public ondrix::zvplayer::TraitObject {
public:
    static constexpr int kTraitType = 5;
    ~AVCacheSecondsTrait() override;
    virtual int getCacheSeconds(int slot) = 0;
};

// Trait 4 of the player's traits, when it also takes packets: shown every
// media packet the reader queues (lent for the call; copy what is kept).
class AVPacketTrait : public ondrix::zvplayer::TraitObject {
public:
    static constexpr int kTraitType = 4;
    ~AVPacketTrait() override;
    virtual void onPacket(AVBuffer* packet) = 0;
};

// The host's packet function (option-store pointer 511), called with the
// player's notification wrapper and each media packet (lent) when there is
// no packet trait.
using PacketCallbackFunction = void (*)(yqbkit::RefPtr<AVOsWrapper>& wrapper, AVBuffer* packet);

// A packet queue of the formater, with insertions for a caller that already
// holds the queue's mutex (a seek or an open that locked the queues): they
// wake a reader waiting on the condition; a registered buffer callback is
// left to the next enqueue_l.
class AVFormaterQueue : public utils::AVQueue<AVBuffer*> {
public:
    using Node = utils::AVList<AVBuffer*>::Node;

    // The item is inserted and the caller's pointer cleared; -1 for null.
    int pushBack_r(AVBuffer*& item);
    int pushFront_r(AVBuffer*& item);
    // In front of `at` (a node of this queue); at the front when it is the head.
    int insertBefore_r(Node* at, AVBuffer*& item);
    // Takes the node's item out of the queue.
    AVBuffer* remove_r(Node* node) { return removeNode(node); }

private:
    void wakeReader_r();
};

// The state of one run of the reader thread, reset at every run.
struct AVFormaterInfo {
    static constexpr int64_t kNoTime = INT64_MIN;

    int32_t serial = 0;     // serial the run was opened or last seeked with
    int32_t prevSerial = 0; // serial before the last seek
    int32_t seekResult = 0;
    int32_t open_type = 0;  // 0 first open, 1 seek, 2 loop, 3 stream switch
    int32_t reserved = 0;
    uint8_t opened = 0;
    uint8_t singleFrameEof[3] = {0, 0, 0}; // an end-of-stream buffer follows each packet
    int64_t seekTargets[3] = {-1, -1, -1}; // packets before it are not shown; -1 none
    int64_t startPlayTime = 0;             // start position (ms) for the next open
    int64_t resolvedSeekTime = kNoTime;
    int32_t seekMode = 0;
    uint8_t inaccurateSeekPending = 0;
    uint8_t isLazySeekTime = 0; // the start-time buffer waits for the first video key frame
    uint8_t reserved2[2] = {0, 0};
    uint8_t streamInfoChanged = 0; // the last demuxer read returned 18
    int64_t pendingSeekTime = -1;  // target of the key-frame seek that waits for its landing point
};

// The reader stage of a player: between the demuxer (FFDemuxer, which it
// creates itself) and the decoders. Its reader thread ("Reade2") opens the
// medium, reports it prepared, reads packets into one queue per stream slot
// (0 video, 1 audio, 2 third stream) while throttling itself, reports load
// progress, stalls and media facts to the player as messages, writes
// end-of-stream buffers and loops or keeps alive at the end of input.
// Decoders pull with read() or through the output pads: the slot in bits 16
// to 19 of the argument, the wait in its low 16 bits (0x7fff none, 0 until a
// packet or a wake, n up to n ms).
//
// Option routing: the formater's reads and writes of player options go
// straight to the option store with AVConfig 49059 == 2, else through its
// input pad with AVConfig 49058 == 2, else up the parent chain.
//
// States: 0 closed, 2 opened, 3 started (a reader thread runs), 5 asked to
// stop directly, 6 stopped, 7 the run ended by itself (or its open failed).
//
// Threads: the player's looper calls open, start, stop, close and write; the
// reader thread runs process() with prepareModule, afterProcessing and
// stopModule; decoder threads call read() or pull through the pads. Locks, in
// order: mDemuxerMutex, the queue mutexes (video, audio, third), then the
// leaf locks (mPercentMutex, mBufferingMutex, mIdleMutex, mReceiveMutex,
// mContinueReadMutex, mSwitchMutex, the demuxer box). No lock of ours is held
// across a host callback. The cached duration and bytes per slot are atomic
// read-modify-writes: the reader adds, decoder reads subtract.
//
// Ownership: counted (media core). A running reader thread holds the
// formater. stop() joins the thread unless AVConfig 49008 has bit 4; close()
// and the destructor always join it before they release the demuxer.
class AVFormater : public AVSource, public AVBaseProcessor, public AVStreamProcessor, public AVStreamResponder {
public:
    static constexpr int kSlots = 3;
    static constexpr int kAllSlots = 3; // lockStream / unlockStream: every slot

    // Step results of the reader loop.
    enum : int {
        kStepContinue = 0,
        kStepWaited = 4,
        kStepNoRead = 11,
        kStepSeekTestFailed = 15,
        kStepOpenFailed = 17,
        kStepStreamChanged = 18,
        kStepReopen = 101,
        kStepSeekFailed = 106,
        kEndOfInput = 0xfffffff,
        kEndRestart = 0xf000000, // end code of a looped or kept-alive end
    };

    // Player errors.
    enum : int {
        kErrorNoStream = -499983,
        kErrorSeekFailed = -499976,
        kErrorOpen = -499975,
        kErrorHijackVid = -499972,
        kErrorHijackType = -499970,
        kErrorRtmAudioEnd = -499554,
        kErrorRtmVideoEnd = -499553,
    };

    AVFormater(int type, int kind, int id, AVSource* parent, const yqbkit::RefPtr<AVOptionStore>& panel,
               AVStreamResponder* responder);
    ~AVFormater() override;

    AVFormater(const AVFormater&) = delete;
    AVFormater& operator=(const AVFormater&) = delete;

    // ---- values (own keys by their low 16 bits; per-slot keys carry the
    // slot in bits 16 to 19; anything else goes to the option store first
    // when AVConfig 49060 == 2, then up the chain: the input pad with AVConfig
    // 49058 == 2, else the parent). Setters: 0, or -1 when the key was not
    // taken ----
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
    int start() override;
    void stop() override;
    void close() override;
    using AVSource::read;
    // The decoder pull: 0 with a buffer, else -1 (also outside states 3 and 7).
    int read(AVBuffer*& out, int arg) override;
    // Kind 14: kept (replacing the held one); kind 4: stream messages; kind
    // 0: controls (handleCtl). Other kinds are ignored. The caller keeps the
    // buffer except for kind 14.
    int write(AVBuffer* buffer) override;

    // AVBaseProcessor: the reader thread's body.
    int process() override;
    int moduleFlush(void* arg) override;
    // AVStreamProcessor
    int prepareModule() override;
    // End of a run (reader thread): 4 run again, 101 reopen, else 0. When it
    // returns holding mDemuxerMutex, afterProcessingHoldsDemuxer() is true
    // until process() has released it.
    int afterProcessing() override;
    int stopModule() override;

    // AVStreamResponder
    int loadStaticPads() override;
    int linkTargetResponder(AVStreamResponder* responder) override;
    using AVStreamResponder::dataRequested;
    int dataRequested(yqbkit::Scoped<AVStreamPad>& pad, AVBuffer*& out, int arg) override;
    // An event on a pad is a write().
    int eventReceived(yqbkit::RefPtr<AVStreamPad>& pad, AVBuffer* buffer) override;
    // Values through the pads: the formater's own setters and getters; int
    // query 1180 answers the formater's state.
    int receiveValue(yqbkit::RefPtr<AVStreamPad>& pad, int key, const void* data, unsigned long size) override;
    int receiveIntValue(yqbkit::RefPtr<AVStreamPad>& pad, int key, int value) override;
    int receiveInt64Value(yqbkit::RefPtr<AVStreamPad>& pad, int key, unsigned long long value) override;
    int receivePtrValue(yqbkit::RefPtr<AVStreamPad>& pad, int key, long value) override;
    int receiveStrong(yqbkit::RefPtr<AVStreamPad>& pad, int key, const Strong<BaseRef>& object) override;
    int receiveRefDyn(yqbkit::RefPtr<AVStreamPad>& pad, int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) override;
    int queryValueReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key, void* out,
                           unsigned long size) const override;
    int queryIntReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key, int defaultValue) const override;
    unsigned long long queryInt64Received(const yqbkit::RefPtr<AVStreamPad>& pad, int key,
                                          unsigned long long defaultValue) const override;
    long queryPtrReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key) const override;
    int queryStrongReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key, Strong<BaseRef>& out) const override;
    int queryRefDynReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key,
                            yqbkit::RefDyn<yqbkit::BaseRef>& out) const override;
    yqbkit::String queryStringReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key) const override;

    void stopDemuxer();
    void prepareEssentialObjects();
    void clearEssentialObjects();
    void resetFormaterInfo();
    void setDemuxer(Light<AVSource>& demuxer);
    void setDemuxerRefactor(Light<AVSource>& demuxer);
    int setRadioModeToDemuxer();
    // Slot 0..2 when present; kAllSlots: every present slot, video first.
    void lockStream(int slot);
    void unlockStream(int slot);
    void wakeIdle(bool locked);

    // ---- opening ----
    int openPlayingMedia();
    int openMedia(AVFormaterInfo& info);
    int openInit(AVFormaterInfo& info);
    int openDemuxer(AVFormaterInfo& info, AVFmtParameter& param, Light<AVSource>& out);
    int openStream(AVFormaterInfo& info, AVFmtParameter& param, Light<AVSource>& demuxer, int slot, int mediaType);
    int openLooped(AVFormaterInfo& info);
    int settingCacheSeconds(AVFmtParameter& param);
    int settingStreamCache(int slot);
    void setDisplaySize(AVFmtParameter& param, int width, int height);
    // Parameter sets (1 to 511 bytes) kept as hexadecimal text for the next
    // codec-parameter notification: 0, or -1 (nothing stored).
    int setSPSPPSInfo(const void* data, size_t length);
    int calibrateStream(AVFormaterInfo& info);

    // ---- messages to the player ----
    void sendFormaterPreparedMsg(int code);
    void notifyReadFail(int error);
    void notifyReadEof(int what);
    void notifyMediaType(int type);
    void notifyFormaterStart();
    void notifyVideoCodecParameterSetReceived();
    void notifySampleBufferDisplayLayerRotation(int rotation);
    void notifyVideoColorPrimaries(int primaries);
    void notifyMetaDataLoaded();
    void notifySizeChange(int width, int height);
    void notifyDemuxerStall(int64_t gapMs, bool audio);
    void notifyDecoderStall(int64_t gapMs, bool audio);

    // ---- the reader loop and the packet path ----
    int recive(AVFormaterInfo& info);
    int demuxerRead(Light<AVSource>& demuxer, AVBuffer*& buffer, int wait);
    // The packet's way into its queue; the buffer is always taken (queued or
    // given back). The result is that of a parameter refresh, else 0.
    int writePacket(AVFormaterInfo& info, AVBuffer* buffer);
    int testContinueRead();
    int testShouldContinueLoading();
    int receiveBufferControl();
    int wakeupContinueRead(bool sendWake);
    void testNetSpeed(bool final);
    void updatePercent(bool finished);
    void showQueue(int slot);

    // ---- end of input ----
    int writeEofBuffer(AVFmtParameter& param, int serial, int code, int slot);
    int testEnd(AVFormaterInfo& info);
    // out: three entries, filled with the end-of-stream buffers found.
    // queuesLocked: the caller holds the queues (lockStream).
    bool isPlayEnd(AVBuffer** out, bool queuesLocked = false);
    bool afterProcessingHoldsDemuxer() const { return mHoldsDemuxerMutex; }

    // ---- cache sizing and watermarks ----
    int updateStreamCache(int slot);
    int changeVideoStreamCache(AVBuffer* frameInfo);
    int changeAudioStreamCache(AVBuffer* frameInfo);
    int changeBufferEndSeconds(int end);
    void updateBufferingEndWatermark(bool force);
    void updateBuffering(bool enter);
    int isBufferEnd(int arg, int defaultValue);
    uint64_t getStreamBufferLen(int slot, uint64_t mode);
    uint64_t getMinBufferDuration(uint64_t mode);
    int64_t getStreamBufferMilliSeconds(int slot, int64_t defaultValue);
    int getMaxCacheBuffer(int arg);
    int testStackIsFull();
    void cacheStatistic(AVFmtParameter& param, int slot);
    void resetCacheDuration(AVFmtParameter& param);
    // The media duration: mDuration, else the longest stream, at least 0.
    int64_t getDurationTime();

    // ---- seeking support of opening and looping ----
    int seekInInternal(AVFormaterInfo& info, AVFmtParameter& param, long long time, bool recordTargets,
                       bool userSeek);
    int flushAllCached(AVFormaterInfo& info, AVFmtParameter& param, long long time, bool recordTargets,
                       bool userSeek);
    void writeSeekedBuffer(AVFmtParameter& param, int serial, int seekTime, bool queuesLocked, int seekInCache);
    void writeBlankBuffer(AVFmtParameter& param, int serial, int seekTime, bool queuesLocked);
    void writeStartTimeBuffer(AVFmtParameter& param, long long startTime);
    void writeParameterBuffer(AVFmtParameter& param);
    // A flush marker in front of `before` (at the front when it is the
    // oldest), or at the newest end for null. The caller holds the queue.
    void writeFlushCodecBuffer(AVFormaterInfo& info, AVFmtParameter& param, AVFormaterQueue::Node* before,
                               int slot, int flag);

    // ---- seeking ----
    // Writer's thread: accepts (0) or refuses (-1) a seek control and arms
    // the reader. A refusal posts the completion with code -1 and time -1.
    int trySeek(AVBuffer* ctl);
    // Reader thread, on a changed serial: adopts it and seeks when a target
    // is pending; 106 when the seek failed, else 0.
    int testSeek(AVFormaterInfo& info);
    // Reader thread: the pending seek, served in the queues when they hold
    // the target, else through the demuxer; 0 or a negative error.
    int seek(AVFormaterInfo& info);
    // Whether a seek time counts as the end of the medium: within d/60 ms of
    // the duration d, clamped to [2000, 4000]; never when player option 555
    // answers anything but 0.
    bool isSeekEnd(int seekTime);
    // Whether every present queue holds a key frame at or before t and a
    // packet at or after it (the caller holds the queues). keyFrameTime:
    // the video key frame found, kNoTime when none.
    bool canSeekInCached(AVFmtParameter& param, long long time, long long* keyFrameTime);
    // In-queue seeks (the caller holds the queues): 0 done, -1 impossible.
    int seekInCached(AVFormaterInfo& info, AVFmtParameter& param, long long time);
    int flushSeekInCached(AVFormaterInfo& info, AVFmtParameter& param, long long time);
    // Reader loop hook for each packet while a key-frame seek waits for its
    // landing point: -1 for null, else 0.
    int handleInaccurateSeek(AVFormaterInfo& info, AVBuffer* packet);
    // Reader loop, at the end of input (failed: a read error): completes a
    // key-frame seek still waiting for its landing point, once; one that a
    // newer seek replaced completes with that one.
    void endPendingSeek(AVFormaterInfo& info, bool failed);
    // The main clock follows the landing time of a key-frame seek.
    void updateSeekTime(long long landing, long long target);
    // Posts the completion of a seek (code = result, parameter = seek time).
    void notifySeekComplete(int result, int seekTime);
    int openSeek(AVFormaterInfo& info);

    // ---- stream switching, multi-audio and split detection ----
    int trySwitchStream(AVBuffer* ctl);
    int switchMultiAudioStream();
    // Reader thread: 0, or -1 when the switched slot is not present (the
    // request stays pending).
    int testSwitchStream(AVFormaterInfo& info);
    int switchMultiAudioStreamInternal();
    int switchStreamInternal(AVFormaterInfo& info, AVBuffer* switchBuffer);
    long long getSwitchTimeBySegmentIndex(AVBuffer* switchBuffer);
    void updateEnableMultiAudio(int key, int value);
    int openSwitchStream(AVFormaterInfo& info);
    void testSplit(AVFormaterInfo& info, int flags, int slot, int64_t dts);

    // ---- run-time controls ----
    // Dispatches a control buffer by its code (98); 0 unless the code's
    // handling says otherwise.
    int handleCtl(AVBuffer* ctl);
    long handleMessage(AVBuffer* message);
    void handleSignalCtl(AVBuffer* ctl);
    // Radio mode: a null buffer takes the player's option 360.
    void handleRadioModeCtl(AVBuffer* ctl);
    // Towards the player: the input pad's event with AVConfig 49058 == 2,
    // else a write to the parent.
    void sourceSendEvent(AVBuffer* buffer);

    // ---- queries ----
    Strong<StreamParameter> getStream(AVFmtParameter& param, int mediaType) const;
    int getStreamIndex(AVFmtParameter& param, int mediaType) const;
    int getVideoStackSize() const;
    int getAudioQueueSize() const;
    uint64_t getStreamTotalCachedLen(int slot, uint64_t defaultValue) const;
    uint64_t getStreamDemuxerBufferLen(int slot, uint64_t defaultValue) const;
    int getCodecId(int kind, int defaultValue) const;
    int64_t getStreamPts(int slot) const;
    int64_t getMinDuration() const;
    int getFullCacheSeconds() const;
    // 0 yes, -1 no. Slot in bits 16 to 19; 3 and above: any present slot.
    int getQueueIsEmpty(int key) const;
    int getQueueIsEnough(int key) const;
    int64_t getStreamDuration(int slot) const;

protected:
    // Option routing (see the class comment). The *Opt forms may take the
    // option store shortcut; the plain forms ask the player (pad or parent).
    int optInt(int key, int defaultValue) const;
    int64_t optInt64(int key, int64_t defaultValue) const;
    int optSetInt(int key, int value);
    int parentInt(int key, int defaultValue) const;
    int64_t parentInt64(int key, int64_t defaultValue) const;
    int parentSetInt(int key, int value);
    int configInt(int key, int defaultValue) const;
    long panelPtr(int key) const;
    // A counted copy of an option-store object, or null.
    yqbkit::RefPtr<yqbkit::BaseRef> panelObject(int key) const;
    // The player's state (pad query 1180 or the parent's state).
    int playerState() const;

    Light<AVSource> demuxer() const { return mDemuxer.light(); }
    bool hasStream(int slot) const { return mParameter.mHasStream[slot].load(std::memory_order_acquire) != 0; }
    // A counted copy of the slot's stream record (null when none) and the
    // slot's media type, safe on any thread: the reader replaces records
    // and types under mStreamsMutex.
    Strong<StreamParameter> stream(int slot) const;
    int mediaTypeOf(int slot) const;
    // The packet's duration, or the stream's default when it has none.
    int64_t packetDuration(AVBuffer* packet, int slot) const;
    int64_t timeOfDay() const;
    int64_t systemTime() const;
    // The main clock (option-store object 93, fetched at the first use and
    // kept): its play duration (0 without a clock) and its timestamp (-1).
    yqbkit::RefPtr<AVClock> mainClock();
    int64_t mainClockPlayDuration();
    int64_t getPlayTimestamp();
    long playerHolder() const;
    void postMessage(int what, int target, int code, int parameter, AVBuffer* payload = nullptr);
    // Queue access under the queue's mutex.
    int enqueue(int slot, AVBuffer* buffer);
    // Gives back (or, with destroy, deletes) every queued buffer of the slot.
    void emptyQueue(int slot, bool destroy);
    void joinReader();
    // The switch request: written whole by the control input, snapshotted
    // by the reader, which clears it only while it is the one it saw (null:
    // unconditionally).
    struct SwitchRequest {
        int bitrate = -1;
        int slot = -1;
        int cacheTime = -1;
        int id = -1;
        uint32_t generation = 0;
    };
    SwitchRequest switchRequest();
    void setSwitchRequest(int bitrate, int slot, int cacheTime, int id);
    void clearSwitchRequest(const SwitchRequest* seen);
    // Trims a slot's queue for a switch at switchTime (the caller holds the
    // queues): from the newest end only, back to the first packet before it.
    void trimForSwitch(int slot, int64_t switchTime, int looped, bool eofSeen);
    // A reader run again from state 7 (the caller checked the state), in two
    // steps. armRestart: the state becomes 3 and the end-of-stream buffers
    // found by isPlayEnd (null, or null entries: none) no longer end the
    // stream; with buffers, the caller holds the queues. restartReader, with none of the formater's
    // locks held (the thread's run lock is held across a reader loop that
    // takes them, and starting or joining a thread takes it): starts the
    // thread; on failure (also when closed) the previous state comes back
    // and those of the buffers still queued end the stream again. 0 or -1.
    void armRestart(AVBuffer* const* eofs);
    int restartReader(int previousState, AVBuffer* const* eofs);
    void applyDemuxer(Light<AVSource>& demuxer, bool radioStep);

    const yqbkit::RefPtr<AVOptionStore> mPanel;
    yqbkit::RefPtr<AVConfig> mConfig;
    yqbkit::RefPtr<AVMetrics> mMetrics;
    yqbkit::RefPtr<AVClock> mMainClock; // option-store object 93, fetched at first use
    mutable yqbkit::Mutex mClockMutex;
    AVSource* mDemuxerPtr = nullptr; // mirror of mDemuxer, written by the box
    CachedBox<AVSource> mDemuxer{&mDemuxerPtr};
    AVFormaterQueue mStreamQueues[kSlots];
    AVFmtParameter mParameter;
    AVFormaterInfo* mInfo = nullptr; // owned
    Light<Thread2> mThread;
    yqbkit::Mutex mThreadMutex; // guards mThread
    yqbkit::RefPtr<ondrix::zvplayer::TraitObject> mCacheSecondsTrait;
    yqbkit::RefPtr<ondrix::zvplayer::TraitObject> mPacketTrait;
    std::atomic<PacketCallbackFunction> mPacketCallback{nullptr};
    AVBuffer* mHeldBuffer = nullptr; // kind 14, owned
    yqbkit::Mutex mHeldMutex;
    utils::AVStallCounter mDemuxStallCounter{500};
    utils::AVStallCounter mReadStallCounter{500};

    yqbkit::RefPtr<AVStreamPad> mDefaultOutputPad;
    yqbkit::RefPtr<AVStreamPad> mInputPad;

    // Locks.
    yqbkit::Mutex mDemuxerMutex;
    yqbkit::Mutex mIdleMutex;
    yqbkit::CondVar mIdleCond;
    yqbkit::Mutex mBufferingMutex;
    yqbkit::Mutex mPercentMutex;
    yqbkit::Mutex mReceiveMutex;
    yqbkit::CondVar mReceiveCond;
    yqbkit::Mutex mContinueReadMutex;
    yqbkit::CondVar mContinueReadCond;
    yqbkit::Mutex mSwitchMutex;
    // A leaf: the reader's writes of mParameter.mStreams and mMediaType, and
    // every read of them off the reader thread.
    mutable yqbkit::Mutex mStreamsMutex;
    bool mHoldsDemuxerMutex = false; // reader thread

    // Identity and position.
    std::atomic<int32_t> mMsgTag{-1};
    std::atomic<int32_t> mSerial{0};
    std::atomic<int64_t> mSeekTime{-1};
    std::atomic<int32_t> mSeekRelativeTime{0};
    std::atomic<int32_t> mSeekMode{0};
    std::atomic<int64_t> mSeekRequestTime{0};
    std::atomic<int64_t> mSeekStartTime{0};
    std::atomic<int64_t> mSeekCompleteTime{0};
    std::atomic<uint8_t> mSeekInCache{0};
    // Bitrate (108), slot (109), cache time (110), id (933); written together
    // under mSwitchRequestMutex (a leaf), each readable alone without it.
    std::atomic<int32_t> mSwitchRequest[4] = {{-1}, {-1}, {-1}, {-1}};
    uint32_t mSwitchRequestGeneration = 0; // guarded by mSwitchRequestMutex
    yqbkit::Mutex mSwitchRequestMutex;
    std::atomic<uint8_t> mSwitching{0};
    std::atomic<int32_t> mRadioMode{0};
    std::atomic<int64_t> mRadioModePts{-1};
    std::atomic<int32_t> mRadioDropSerial{-2};
    std::atomic<int64_t> mLastWritePts[kSlots] = {};
    std::atomic<int64_t> mLastReadPts[kSlots];
    int32_t mLastPacketSerial = -1; // reader thread
    std::atomic<int64_t> mFirstPacketAfterSeekTime{0};
    std::atomic<int32_t> mStartPlayTime{0};
    std::atomic<int32_t> mMediaKind{0};
    std::atomic<int32_t> mStoredValues[2] = {{0}, {0}}; // keys 943, 944
    std::atomic<int64_t> mStoredInt64{0};                // key 1128

    // Progress, buffering and read-ahead.
    std::atomic<uint8_t> mFormaterPrepared{0};
    std::atomic<int32_t> mFrameCount{0};
    std::atomic<int32_t> mWrittenPackets[kSlots] = {};
    std::atomic<int64_t> mMaxLoadedSize{0};
    std::atomic<int32_t> mLoadPercent{0};
    std::atomic<int32_t> mPercentIntervalEnabled{0};
    int32_t mPercentIntervalMs = 1000;
    int64_t mLastPercentTime = 0; // reader thread
    std::atomic<int32_t> mDisablePercent{0};
    std::atomic<int32_t> mUserCacheMilliSeconds{0};
    std::atomic<int32_t> mMaxCacheSeconds{30};
    std::atomic<int32_t> mBufferingEndSeconds{0};
    std::atomic<int32_t> mBufferingEndMilliSeconds{0};
    std::atomic<int32_t> mMaxBufferingEndMilliSeconds{0};
    std::atomic<int32_t> mDirectlyBufferingEndTimeMilliSeconds{200};
    bool mEnterBuffering = false; // guarded by mBufferingMutex
    int32_t mWatermarkIntervalMs = 1000;
    int64_t mLastWatermarkTime = 0; // guarded by mBufferingMutex
    bool mContinueReadWake = false; // guarded by mContinueReadMutex
    int32_t mReceiveBufferSleepMs = 10;
    std::atomic<uint8_t> mUserExited{0};
    std::atomic<uint8_t> mAvGapTooLarge{0};
    std::atomic<uint8_t> mAudioEndEof{0};
    bool mIdleWaiting = false; // guarded by mIdleMutex
    std::atomic<int64_t> mNetSpeedStartTime{0};
    std::atomic<int64_t> mNetSpeed{0};
    std::atomic<int64_t> mNetSpeedLastBytes{0};
    std::atomic<int32_t> mNetSpeedMinIntervalMs{10000};
    std::atomic<int32_t> mNetSpeedInterval{-1};
    std::atomic<int64_t> mLastDemuxTime[2] = {{-1}, {-1}};
    std::atomic<int64_t> mLastReadTime[2] = {{-1}, {-1}};
    std::atomic<int64_t> mMaxPosBackDiff{0};
    std::atomic<int32_t> mDemuxReadDone{-1};
    char mSpsPpsHex[1024] = {};
    yqbkit::Mutex mSpsPpsMutex; // guards mSpsPpsHex
    std::atomic<int64_t> mDemuxerBeginTime{0};
    std::atomic<int64_t> mDemuxerCreateTime{0};
    std::atomic<int32_t> mProcessResult{0};
    std::atomic<uint8_t> mClosed{0};
    std::atomic<uint8_t> mKeepOpenType{0};
    std::atomic<uint8_t> mStopDirectlyFast{0};

    // Settings read at construction.
    bool mEnableInteractionRefactor = false;
    bool mEnableOptimizeInteraction = false;
    bool mSubmoduleInterctOptimization = false;
    bool mCancelWait = false;
    bool mFastStop = false;
    int32_t mFlushSeek = 0;
    int32_t mContinueReadSleepMs = 10;
    int32_t mMaxCacheSleepMs = 10;
    int32_t mEnableDynamicFormaterThresh = 0;
    int32_t mReceiveBufferRhythmically = 0;
    std::atomic<int32_t> mRecBufferThreshMs{0};
    int32_t mUserExitTimeMs = 1000;
    int32_t mReceiveBufferType = 0;
    int32_t mStallCounterEnabled = 0;
    int32_t mDemuxerStallCheck = 0;
    int32_t mDemuxerStallIntervalMs = 1000;
    int32_t mDecoderStallCheck = 0;
    int32_t mDecoderStallIntervalMs = 1000;
    std::atomic<int32_t> mEnableMultiAudio{0};
    std::atomic<int32_t> mSplitWithFlush{0};
    int32_t mTrackPosBackDiff = 0;
    int32_t mNotifyDemuxerOnWake = 0;

    // Settings read at open.
    std::atomic<int32_t> mEnableSplit{0};
    std::atomic<bool> mKeepAlive{false};
    bool mEnableProgressivePipeline = false;
    bool mEnableOptDemuxerOpen = false;
    int32_t mInaccurateSeekRate = 0;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
