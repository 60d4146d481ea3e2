#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/utils/SpeedSampler2.h"
#include "core/yqbkit/Lock.h"
#include "core/yqbkit/RefPtr.h"
#include "core/yqbkit/String.h"
#include "core/zvm/AVCodecer.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVLooper.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/StrConfig.h"
#include "core/zvm/Strong.h"
#include "player/AVPlayerOperations.h"
#include "player/AVPlayerWraper.h"
#include "core/zvm/AVWindow.h"
#include "player/PlayerTraits.h"

namespace com {
namespace xq {
namespace zvm {

namespace player {

using AVWindow = ondrix::zvplayer::AVWindow;
struct PipelineLoadParams;
struct DREVOSwitchInfo_t;

// The player object: one per media player, the top module of the pipeline
// (module 800) and the receiver of its own looper's messages. Public calls
// from the host become operation messages (what 500) on the looper; the
// looper thread hands every message to dispatchMessage(), which runs the
// operations and routes module reports. Notifications leave through the
// notification wrapper, filtered by state, closing flag, life id and the
// notification mask.
//
// The value accessors, the lifecycle handlers and the other operations
// declared pure here are implemented by the value-accessor and lifecycle
// code of the player.
//
// Ownership: counted (media-core BaseRef). The constructor counts one
// reference for its creator; an open thread looper holds another until its
// loop ends, so the player is destroyed only after its loop was told to quit.
// The application pointer passes to the option store (key 177), which frees
// it with free().
//
// Threads: public calls on any host thread touch only the option store, the
// configuration (under mConfigLock) and the message queue; all pipeline work
// runs on the looper thread. Host threads read module values through the _l
// forms, which take the pipeline's shared lock with a try-lock. The plain
// accessors read the module holders without a lock (they are what modules
// call, also while the pipeline is torn down). Every AVConfig access of the
// player, the looper side included, is made under mConfigLock.
class DADuvuda : public AVPlayerWraper, public AVDispatcher, public AVPlayerOperations {
public:
    // Identity (AVConfig key 42097): the player's scene.
    enum Identity { kLive = 0, kVod = 1, kRealTime = 2 };
    // Operation numbers (message code of what 500).
    enum Operation {
        kOpPrepare = 0,
        kOpStart = 1,
        kOpSetWindow = 3,
        kOpSeek = 4,
        kOpPause = 6,
        kOpResume = 7,
        kOpStop = 8,
        kOpReset = 9,
        kOpClose = 11,
        kOpVolume = 14,
        kOpSwitchStream = 15,
        kOpCloseAsyncCodec = 17,
        kOpSwitchSubtitle = 18,
        kOpRadioMode = 19,
        kOpAddSubtitleInfo = 20,
        kOpStopInput = 21,
        kOpAsyncCodecWindow = 22,
    };
    static constexpr int kStreamSlots = 3;
    static constexpr int kMaskBits = 128;
    static constexpr int kOwnIntCount = 21;
    static constexpr int kOwn64Count = 25;
    static constexpr int kStream64Count = 8;

    // Process-wide counts of the leading entries in force in the supported
    // sample-format table (key 87, 6 entries) and sample-rate table (key 88,
    // 19 entries). Stored as given; whoever indexes a table clamps the count
    // to its size first.
    static std::atomic<int32_t> kSupportFormatNB;
    static std::atomic<int32_t> kSupportSampeRateNB;

    // Any argument may be null.
    DADuvuda(void* appWrapper, const yqbkit::RefPtr<AVOsWrapper>& osWrapper, const char* name,
             const yqbkit::RefPtr<AVConfig>& config, const yqbkit::RefPtr<StrConfig>& strings);
    ~DADuvuda() override;

    DADuvuda(const DADuvuda&) = delete;
    DADuvuda& operator=(const DADuvuda&) = delete;

    // ---- looper ----
    // Makes and opens the looper and its handler.
    void openLooperThread();
    // The lazy opening at the first public call (global value 3 bit 2).
    void checkOpenLooperThread();
    void setupPipelineLoader();
    int loadStaticPads() override;
    void resetSeekInfo();

    // Called by the looper for every message: 0, or the operation's result.
    int dispatchMessage(const AVMessage& msg) override;
    // -1 for a message that is not an operation.
    int handleOperations(const AVMessage& msg) override;
    // False for buffering, notify and stall reports while stopped or ended.
    bool checkMessage(const AVMessage& msg) const;
    // The client notification rule; value2 is replaced by the message life id.
    void onNotifyInfo(int what, int value1, int value2, const char* info) override;

    // ---- option keys ----
    int getIntValue(int key, int defaultValue) const override;
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    int setIntValue(int key, int value) override;
    yqbkit::String getString(int key) const override;
    // 212 the current window, 226 the thread factory, 228 the handler; other
    // keys the option store, then the module chain.
    int getRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>& out) const override;
    int getVideoType(int defaultValue) const;
    int setImageLayout(int layout);

    // Locked forms for other threads: each opens a lazily made looper first,
    // then never waits for the pipeline.
    int getIntValue_l(int key, int defaultValue) override;
    int setIntValue_l(int key, int value) override;
    unsigned long long getInt64Value_l(int key, unsigned long long defaultValue);
    int setInt64Value_l(int key, unsigned long long value);
    int setValue_l(int key, const void* data, unsigned long size);

    // Platform members without work here.
    int setDolbyParam(int key, int value);
    int setFRCLevel(int level);
    int asyncInitCodecId(int id);
    int setEglVersion(int version);
    // Flag 0 counts one HTTP request (key 412): 0; any other flag: -1.
    int httpReqCallback(int flag);

    // ---- lifecycle ----
    // Public operations, on any host thread. Each opens a lazily made looper
    // first and hands the work to the looper as an operation message, sent
    // (the caller waits until the looper has handled it) or posted.
    //
    // Results: 0 when the message was handled (send) or queued (post); -1
    // when the looper refused it (not running). A send waits without limit,
    // or at most AVConfig key 49026 ms when that is > 0: when that time runs
    // out the send returns ETIMEDOUT, but the operation STAYS QUEUED and may
    // still run on the looper later. Callers must not take ETIMEDOUT as "not
    // done"; the state and the notifications tell what happened.
    // A direct send (global value 3 non-zero with its qos looper: prepare,
    // start and stop; pause and resume always) runs the operation on the
    // caller's thread once the looper has finished its current message; it
    // waits for that without limit, key 49026 bounds only queued sends.
    // Called on the looper thread (from a notification callback), a send
    // is posted instead and its result is that of the post.
    //
    // States: 0 idle/closed, 1 prepare posted, 2 opened, 3 playing,
    // 4 prepared, 6 stopped (7 ended counts as 6).

    // Stores the media address in states 0 and 6: 0, or -1 for a null
    // address (in those states), an address under 6 characters, or a
    // "pipe:N" address whose N is not a decimal above 2 naming an open pipe
    // of this process (the standard streams are never taken). Other
    // states: 0 without effect. An accepted "pipe:N" hands descriptor N to
    // the player, which closes it at the next setDataSource (unless that
    // names the same pipe again), at the close of a prepared player and at
    // destruction.
    int setDataSource(const char* url);
    // Operation 0 (sent; posted in state 0 with key 444 set).
    int prepare_l();
    // Loads the pipeline loader with params (its early stage starts), then
    // prepare_l().
    int prepareMix(const PipelineLoadParams& params);
    // Operation 1 with async as parameter (posted with key 415 set).
    int start_l(bool async);
    // Operation 6 in states 2-4: posted when async or closing, else sent.
    int pause_l(bool async);
    // Operation 7 in states 2 and 3: sent, or posted with key 414 set.
    int resume_l();
    // Operation 8 unless idle or stopped; withPause sends a pause first
    // and then posts the stop.
    int stop_l(bool withPause);
    // Operation 11 (17 when already closed): the send or post result.
    int close_l(bool async);

    // Looper-side handlers (the operation table and the base player call
    // them on the looper thread).
    int prepare() override;
    void prepared();
    int start() override;
    int pause() override;
    int resume() override;
    void stop() override;
    int fastStop(bool fast) override;
    void close() override;
    int settingPlayReadied() override;
    // Operation 3: makes the message's window (key 212) current.
    virtual int setVideoWindow(const AVMessage& msg);
    // A stream (0 video, 1 audio) reached the precise-pause position.
    virtual void precisePause(int stream);
    // A capture step (bit 0 or 1) completed; kind is ignored.
    virtual void onCapturerCompleted(int kind, int bit);
    // With option key 846 at 3: fills missing timing values from the
    // modules and replaces the stop information.
    void generateStopInfo();

    // The protocol type (key 188) of a media address.
    static int getProtocolType(const char* url);
    // The stop information (compact JSON object), empty before the first.
    std::string stopInfo() const;
    // AVConfig key 42061 was non-zero at the last looper-side start.
    bool positionFlag() const { return mPositionFlag.load(std::memory_order_relaxed); }
    // AVConfig key 46000 was positive at the last prepare_l.
    bool inaccRateSeek() const { return mInaccRateSeek.load(std::memory_order_relaxed); }
    int pipeFd() const { return mPipeFd.load(std::memory_order_relaxed); }

    // Platform members without work here: -1 / nothing.
    int setCodecPool(int value);
    void asyncInitCodec();

    // Sets the options of one SDK parameter group (701-704) from a JSON
    // object text: 0, also for an unknown group; -1 for a text that is not
    // a non-empty JSON object.
    int parseSDKParams(int group, const char* text, int length);

    // ---- network reports ----
    // The receiver of the network layer's information reports, on any
    // thread. The player is found through the notification wrapper of the
    // calling module thread or, on other threads, through handle: the
    // address of the player's I/O callback holder, whose first member is the
    // AVOsWrapper*. Reports for a player that is closed or closing change
    // nothing.
    static void networkInfoCallBack(intptr_t handle, int code, int64_t value, const char* text);
    static void networkInfoCallBack_vesnix(uint64_t handle, int code, int64_t value, const char* text);
    // Gives the client the text with the code through a notify message
    // (what 14, 800 to 800). Posted on the looper thread; elsewhere sent and
    // waited for at most AVConfig key 49026 ms when > 0, else 1000 ms (a
    // message that times out stays queued). The post or send result; -1
    // without looper or text.
    int NotifyQuicMsg(const char* text, int code);
    // Writes the int64 values of keys 485, 483, 490 and 489 to out, which
    // must hold at least 32 bytes: 0; -1 for a null out.
    int GetPlayerInfo(int unused, int64_t unused2, void* out);
    // FLV tag counters of the speed reports (network threads).
    int64_t getFlvTagDownloadTime() const;
    int64_t getFlvTagDownloadSize() const;
    int64_t getFlvTagSpeedUpdateTime() const;
    // -1 for a negative value, else 0.
    int setFlvTagDownloadTime(int64_t time);
    int setFlvTagDownloadSize(int64_t size);
    int setFlvTagSpeedUpdateTime(int64_t time);
    // With key 25179 at 2, applies the speed range (AVConfig 42028, 42029)
    // and the window (42030) to the process-wide bandwidth estimator. Bit 0:
    // the range was applied; bit 1: the window was.
    int configureBandwidthEstimator();

    // ---- ABR glue (the demuxers' bitrate callbacks, any thread) ----
    // Locked forms: -1 / null when the pipeline's shared lock is busy.
    int getValue_l(int key, void* out, unsigned long size);
    long getPtrValue_l(int key);
    // The text of the host's live-strategy function (pointer key 1052) for
    // name; empty without one or when the lock is busy.
    std::string getLiveStrategyParams(const std::string& name);
    // Bytes per second of the player's speed sampler.
    int64_t getNetworkDownloadSpeed();
    // The trait of that type from the player's traits (object key 181), or null.
    yqbkit::RefPtr<ondrix::zvplayer::TraitObject> getTraitObject(int type);
    // Hands one decision record to the host's decision function (pointer
    // key 987), at most key 25165 (default 100) records per player.
    void recordABRDecisionInfo(const char* text);
    // Posts the live demuxer's switch report with the player's buffer,
    // timing and speed values as notification 85 (JSON text); null: nothing.
    void handleDREVOSwitchDidPerform(const DREVOSwitchInfo_t* info);

    // ---- implemented by the value-accessor and lifecycle code ----
    using AVPlayerWraper::seek;
    int setValue(int key, const void* data, unsigned long size) override = 0;
    int setInt64Value(int key, unsigned long long value) override = 0;
    int getValue(int key, void* out, unsigned long size) const override = 0;
    long getPtrValue(int key) const override = 0;
    char* getStringValue_l(int key) override = 0;
    int getMetricInt(int key, int defaultValue) override = 0;
    virtual int seek(long long seekId, long long position, int seekLoopEnd, SeekMode mode) = 0;
    virtual void closeAsyncCodec() = 0;
    virtual void setAsyncCodecWindow() = 0;
    virtual int setRadioMode(int on) = 0;
    virtual bool isRadioMode(int unused) const = 0;
    virtual int getColorInfo(int key, int defaultValue) const = 0;
    virtual int getDataSpaceInfo(int unused, int defaultValue) const = 0;
    virtual long long getInt64ValueSpecific(int key, long long defaultValue) const = 0;
    virtual int setNetworkAdaptParams(int key, int value) = 0;
    virtual int setCapturing(int value) = 0;
    virtual int setAudioTrackSessionId(int id) = 0;
    virtual int switchSubtitle_l(int id) = 0;
    virtual int setDynamicThreadPriority(int value) = 0;
    virtual int setAudioVolumeFadeMode(int mode) = 0;
    virtual int setUseMachTime(int value) = 0;
    virtual int setPlayerZVApEffectType(int type) = 0;
    virtual int setOptimizeLivePtsRollback(int value) = 0;
    virtual int setBufferingEndMilliseconds(int ms) = 0;
    virtual int resetCmafReqSeqNo(int key, int position) = 0;
    virtual int setAudioStreamType(int type) = 0;
    virtual int setPlayType(int type) = 0;
    virtual int setPositionUpdateInterval(int interval) = 0;

    // ---- snapshots ----
    int identity() const { return mIdentity; }
    int playerLifeId() const { return mPlayerLifeId.load(std::memory_order_relaxed); }
    int msgLifeId() const { return mMsgLifeId.load(std::memory_order_relaxed); }
    bool isWillClosed() const { return mIsWillClosed.load(std::memory_order_acquire); }
    bool notifyEnabled(int code) const;
    const yqbkit::RefPtr<AVHandler>& playerHandler() const { return mHandler; }
    AVLooper* looper() const { return mLooper.get(); }
    AVLooper2* gcdLooper() const { return mGcdLooper.get(); }
    const yqbkit::RefPtr<AVInteractionPanel>& panel() const { return mPanel; }
    const yqbkit::RefPtr<AVOsWrapper>& osWrapper() const { return mOsWrapper; }
    long long currentSeekId() const { return mCurSeekId; }
    long long nextSeekId() const { return mNextSeekId; }
    int lastWindowSeq() const { return mLastWindowSeq; }

protected:
    // The notification rule with the >127 cut.
    void notify(int code, int value, const char* info);
    // The player's own values at their start values.
    void initOwnValues();
    // AVConfig read under mConfigLock.
    int configInt(int key, int defaultValue) const;
    // An operation message (what 500, source and target 800).
    AVMessage operationMessage(int code, int parameter) const;
    // Sends an operation: direct gives send type 2 ("directly send"); with
    // a name, AVConfig key 49026 > 0 bounds the wait ("set <name> timeout").
    int sendOperation(int code, int parameter, bool direct, const char* name);
    // Posts an operation (flags: AVLooper::kPostUrgent or 0).
    int postOperation(int code, int parameter, unsigned flags);
    // One network information report for this player; the FLV tag speed
    // reports (codes 35 and 36).
    void handleNetworkInfo(int code, int64_t value, const char* text);
    void handleFlvTagSpeed(int code, int64_t value, const char* text);

    const yqbkit::RefPtr<AVOsWrapper> mOsWrapper;
    int32_t mIdentity = 0;
    // Set (release) once the looper and its handler are in place.
    std::atomic<bool> mLooperReady{false};
    std::atomic<int32_t> mPlayerLifeId{0};
    std::atomic<int32_t> mMsgLifeId{0};
    std::atomic<bool> mIsWillClosed{false};
    std::atomic<bool> mPlayCalled{false};
    std::atomic<bool> mNeedCloseCodec{false};
    std::atomic<uint64_t> mNotifyMask[2];

    mutable yqbkit::Mutex mConfigLock;
    yqbkit::RefPtr<AVConfig> mOwnConfig; // guarded by mConfigLock; dropped at prepare

    mutable yqbkit::Mutex mWindowLock;
    yqbkit::RefPtr<AVWindow> mWindow;          // guarded by mWindowLock
    yqbkit::RefPtr<AVWindow> mRequestedWindow; // guarded by mWindowLock
    int32_t mLastWindowSeq = -1;               // looper thread

    // Seek bookkeeping (looper thread).
    long long mCurSeekId = -1;
    long long mCurSeekPos = -1;
    long long mNextSeekId = -1;
    long long mNextSeekPos = -1;
    int32_t mNextSeekMode = 0;
    std::atomic<long long> mPendingSeekPos{-1};
    std::atomic<long long> mSeekCounter{0};

    utils::SpeedSampler2 mSpeedSampler;

    // Codecs prepared outside the pipeline.
    yqbkit::Mutex mAsyncCodecMutex;
    Strong<AVSource> mCodecPool;
    Light<AVCodecer> mAsyncCodecer; // guarded by mAsyncCodecMutex
    Box<AVSource> mAsyncSource;

    std::atomic<int32_t> mViewWidth{0};
    std::atomic<int32_t> mViewHeight{0};
    std::atomic<int32_t> mProtocolType{0};
    std::atomic<int32_t> mPipeFd{0};
    std::atomic<int32_t> mHttpReqCount{0};
    std::atomic<int32_t> mNewSource{1};

    // Own values of setIntValue/getIntValue and the 64-bit slots.
    std::atomic<int32_t> mOwnInts[kOwnIntCount];
    std::atomic<int64_t> mOwn64[kOwn64Count];
    std::atomic<int64_t> mStream64[kStream64Count][kStreamSlots];
    std::atomic<int32_t> mStream933[kStreamSlots];
    std::atomic<uint8_t> mStream1183[kStreamSlots];
    std::atomic<int64_t> mFlvTagCount[3];
    std::atomic<int32_t> mAbrDecisionCount{0};

    // Lifecycle values.
    std::atomic<bool> mPositionFlag{false};
    std::atomic<bool> mInaccRateSeek{false};
    std::atomic<uint8_t> mPrecisePaused[3] = {};
    std::atomic<int32_t> mCaptureBits{0};
    std::atomic<int32_t> mCaptureValue{0};
    mutable yqbkit::Mutex mStopInfoLock;
    std::string mStopInfo; // guarded by mStopInfoLock
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
