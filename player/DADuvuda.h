#pragma once

#include <atomic>
#include <cstdint>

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
#include "player/AVWindow.h"

namespace com {
namespace xq {
namespace zvm {

namespace player {

using AVWindow = ondrix::zvplayer::AVWindow;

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

    // Asks the looper to close the player (operation 11; 17 when already
    // closed): the send or post result.
    int close_l(bool async);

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

    // ---- implemented by the value-accessor and lifecycle code ----
    using AVPlayerWraper::seek;
    int setValue(int key, const void* data, unsigned long size) override = 0;
    int setInt64Value(int key, unsigned long long value) override = 0;
    int getValue(int key, void* out, unsigned long size) const override = 0;
    long getPtrValue(int key) const override = 0;
    char* getStringValue_l(int key) override = 0;
    int getMetricInt(int key, int defaultValue) override = 0;
    virtual int setVideoWindow(const AVMessage& msg) = 0;
    virtual int seek(long long seekId, long long position, int seekLoopEnd, SeekMode mode) = 0;
    virtual void closeAsyncCodec() = 0;
    virtual void setAsyncCodecWindow() = 0;
    virtual int setRadioMode(int on) = 0;
    virtual bool isRadioMode(int unused) const = 0;
    virtual void precisePause(int stream) = 0;
    virtual void onCapturerCompleted(int kind, int bit) = 0;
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
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
