#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/yqbkit/Lock.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVHandler.h"
#include "core/zvm/AVLooper.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/AVStreamResponder.h"
#include "core/zvm/AVThread2Factory.h"
#include "core/zvm/GcdLooper.h"
#include "core/zvm/Strong.h"
#include "core/zvm/AVOutlet.h"
#include "player/AVInteractionPanel.h"
#include "player/AVPlayer.h"
#include "player/AVSetting.h"
#include "player/audio/AudioOutlet.h"
#include "player/video/RenderController.h"

namespace com {
namespace xq {
namespace zvm {

class AVBuffer;

namespace player {

class AVPlayerHolder;

// How a seek positions playback.
enum SeekMode : int32_t {};

// The part of the player that owns the pipeline: the base player and a
// holder for every module, the receiver list that broadcast controls and
// module messages go through, the looper and its handler, and the
// sequence bookkeeping of the operation messages. Module 800, features 4,
// owner id -1.
//
// It opens the base player, builds the reader and the default decoders when
// the base player's staged assembly asks, broadcasts pause, resume, seek and
// signal controls to the modules, and turns module messages into client
// notifications (onNotifyInfo). The player (DADuvuda) supplies the pure
// operations and the remaining assembly hooks.
//
// Modules are made through the creation members below (create*): each
// answers null while its class is not available, which the assembly reports
// as a failed stage; a test puts its fakes there.
//
// Threads: everything runs on the player's looper thread except the getters.
// The receiver list is written while assembling (on the looper) and cleared
// by close() under the exclusive side of mSharedMutex; callers on other
// threads read it under its shared side, taken with a try-lock. The module
// holders are set and cleared by the looper under the leaf lock
// mModuleLock; code that may run on another thread copies a holder with
// held() and calls the module through that counted copy, after the lock was
// left. Modules die after close() has unlocked.
class AVPlayerWraper : public AVSetting, public AVNotifyer, public virtual AVBaseClass, public AVStreamResponder {
public:
    // Failures reported through settingPlayerFail.
    enum : int {
        kErrNoUrl = -499988,
        kErrUrlTooShort = -499987,
        kErrVideoDeviceOpen = -499989,
        kErrVideoDecode = -499977,
        kErrAudioDecode = -499978,
    };

    AVPlayerWraper();
    ~AVPlayerWraper() override;

    AVPlayerWraper(const AVPlayerWraper&) = delete;
    AVPlayerWraper& operator=(const AVPlayerWraper&) = delete;

    // Assembly hooks of the input and decoder stages: 0, or -1 (the failure
    // is logged; a missing or too short URL is also reported through
    // settingPlayerFail with kind 0).
    int settingInputer() override;
    // Decoders for the formater's video and audio slots (a slot of another
    // media type is skipped; audio also with configuration 42138): 0 when at
    // least one was made and every made one is linked, else -1.
    int settingDefaultCodecs() override;

    // Links the own pads, creates and opens the base player: 0 (state 2),
    // -1, or the base player's open result.
    int open() override;
    // The module lifecycle runs the wrapper's steps below.
    void close() override { wraperClose(); }
    int start() override { return wraperStart(); }
    void stop() override { wraperStop(); }

    // Turns module reports into client notifications; unknown ids are ignored.
    virtual int handleMessage(const AVMessage& msg);
    // Operation messages (what 500) by code, ordered by their sequence
    // numbers: 0 prepare, 1 start, 6 pause, 7 resume, 8 stop, 9 reset,
    // 11 close, 21 signal; -1 for a prepare older than the last start, close
    // or reset; 0 otherwise (other codes are ignored).
    virtual int handleOperations(const AVMessage& msg);
    // Texts of codes 19, 33, 40, 43, 44, 59, 63, 68, 85, 86 and 87 are handed
    // on as terminated strings; the payload is given back in every case.
    virtual int handleNotifyInfo(const AVMessage& msg);
    virtual int handleSeekCompleted(int code);
    virtual int handleNextPlayCompleted(int code);
    virtual int handlePlayEnd(const AVMessage& msg);
    virtual int handleLoopEnd(const AVMessage& msg);
    virtual int handleVideoSizeChange(const AVMessage& msg);
    virtual int handleSeiNeedToNotify(const AVMessage& msg);
    // Nothing here: 0.
    virtual int performFrameWillRenderCallback(AVBuffer* buffer, std::string& text);
    virtual int getIntValue_l(int key, int defaultValue) = 0;
    virtual int prepare() = 0;
    virtual int fastStop(bool fast) { return wraperFastStop(fast); }
    // seek(msec, 0, mode 0).
    virtual int seek(int msec);
    // In states 3 and 4 with a base player: a seek control to the formater
    // and, when it takes it, to every other receiver; otherwise the seek
    // completes at once with code 6.
    virtual int seek(int msec, int seekLoopEnd, SeekMode mode);
    virtual int switchStream(int bitrate, int streamType, int cacheTime, int infoId);
    virtual int pause() { return wraperPause(); }
    virtual int resume() { return wraperResume(); }
    // Clears the pause and loop flags and closes (through close()).
    virtual int reset();
    virtual bool isPlayEnd() = 0;
    // Stores a non-empty URL (option store pointer 151): 0; -1 for null or empty.
    virtual int setUrl(const char* url);

    // The wrapper's own lifecycle steps. The player overrides start, stop,
    // fastStop, close, pause and resume with its looper-side handlers, which
    // call these for the pipeline work.
    virtual int wraperStart();
    virtual int wraperFastStop(bool fast);
    virtual void wraperStop() { wraperFastStop(false); }
    virtual void wraperClose();
    virtual int wraperPause();
    virtual int wraperResume();

    // Writes a type-33 control to every receiver, in list order.
    void handleSignalCtl();
    // Appends a module to the receiver list: 0, -1 for null.
    int addReceiver(AVSource* module);
    // Links from's output pad (type, outIndex) to to's input pad (type,
    // inIndex): 0; -1 when a module is null or has no pads, or the link
    // fails (a half-made link is undone).
    static int linkSpecificPadsBetweenSources(AVSource* from, AVSource* to, AVStreamPadType type, int outIndex,
                                              int inIndex);

    // Notifications of this class: (75, code), render start (7), first A/V
    // sync (72, then control 66 to the formater and the video decoder), a
    // message's text payload.
    void handleSeekStart(int code);
    void handleRenderStart();
    void handleFirstAVSyncDone();
    void notifyMsgPtrAsStr(const AVMessage& msg);
    // The queued lengths of the modules (option store text 496) and their
    // error counts before a first video frame (text 953).
    void saveBuffersContext();
    void saveRenderErrcWhenNoVRenderStart();

    // Getters: the formater's (else the base player's) video size, 0
    // without either; -1 / 0 for paused / playing (-1 also when not
    // playing); the loop flag; the base player's position (0 without one).
    int getVideoWidth();
    int getVideoHeight();
    int isPlaying();
    int isLooping() const { return mLooping.load(std::memory_order_relaxed) ? 1 : 0; }
    void setLooping(int looping) { mLooping.store(looping != 0, std::memory_order_relaxed); }
    int getCurrentPosition();

    // Sequence numbers of the last applied operations (-1 before any).
    int lastStartSeq() const { return mLastStartSeq; }
    int lastPauseSeq() const { return mLastPauseSeq; }
    int lastResumeSeq() const { return mLastResumeSeq; }
    int lastStopSeq() const { return mLastStopSeq; }
    int lastCloseSeq() const { return mLastCloseSeq; }
    int lastResetSeq() const { return mLastResetSeq; }
    int seekSerial() const { return mSeekSerial; }
    int loopedCount() const { return mLoopedCount.load(std::memory_order_relaxed); }

protected:
    // ---- module creation (looper thread) ----
    // The base player (owner 800, this object as its hooks and notifier, the
    // option store, this object's responder).
    virtual Strong<AVPlayer> createBasePlayer();
    // The reader (AVFormater: 402, features 1, owner 800, this object as
    // parent, the option store, this object's responder).
    virtual Strong<AVSource> createFormater();
    // A decoder for media type 0 (video: VideoDecoder) or 1 (audio:
    // AudioDecoder): owner 700, the formater as parent, the option store,
    // linked to the formater's responder; null for another media type.
    virtual Strong<AVSource> createDecoder(int mediaType, AVSource* formater, AVStreamResponder* upstream);

    // The option store's player holder, or null.
    AVPlayerHolder* playerHolder() const;
    // The subtitle list text (empty: none); any thread.
    std::string subtitlePath() const;
    void setSubtitlePathText(std::string text);

    // The sender on the player's looper, handed to every module.
    yqbkit::RefPtr<AVHandler> mHandler;
    // Exclusive while close() clears the module holders; shared (tried) by
    // the locked accessors of other threads.
    yqbkit::SharedMutex mSharedMutex;
    // Taken for writing by the player's setValue_l.
    yqbkit::SharedMutex mValueLock;
    // Serialises the lazy creation of the looper.
    yqbkit::Mutex mWrapperMutex;
    // The thread looper or the dispatch-queue looper; stored once.
    Strong<AVLooper> mLooper;
    yqbkit::RefPtr<AVLooper2> mGcdLooper;
    std::atomic<bool> mLooperMade{false};

    std::atomic<bool> mLooping{false};
    std::atomic<int32_t> mLoopedCount{0};   // key 555
    std::atomic<bool> mPauseOnStart{false}; // key 554, the asynchronous-start flag
    std::atomic<int32_t> mUserPaused{0};    // playState: 0 running, 1 paused
    std::atomic<int32_t> mValue96{0};       // key 96, cleared by every open
    // The play completed (not looping): its position is the duration until
    // the next start.
    std::atomic<bool> mPlayedToEnd{false};
    int32_t mSeekSerial = 0;
    int32_t mLastResumeSeq = -1;
    int32_t mLastPauseSeq = -1;
    int32_t mLastStartSeq = -1;
    int32_t mLastStopSeq = -1;
    int32_t mLastCloseSeq = -1;
    int32_t mLastResetSeq = -1;

    // Modules that receive broadcast controls and messages, in insertion
    // order; each is also held by one of the holders below.
    std::vector<AVSource*> mReceivers;
    // The module holders. The looper is their only writer (through setHeld
    // or under mModuleLock) and may read them directly; other code copies
    // them with held().
    Strong<AVPlayer> mPlayer;
    Strong<AVSource> mDecoders[3]; // 0 video, 1 audio, 2 third stream slot
    Strong<AVSource> mFormater;
    Strong<AVSource> mAudioGraph;
    Strong<AVOutlet> mVideoOutlet;
    Strong<AudioOutlet> mAudioOutlet;
    Strong<AVSource> mMaskFormater;
    Strong<AVSource> mBarrageFormater;
    Strong<AVSource> mSubFormater;
    // Guards the module holders above: a leaf lock, held only to copy or set
    // a holder, never across a module call, a host callback or another lock.
    mutable std::mutex mModuleLock;
    // A counted copy of a module holder (empty for none), taken under
    // mModuleLock; the module is called through it after the lock is left.
    template <class T>
    Strong<T> held(const Strong<T>& holder) const {
        std::lock_guard<std::mutex> lock(mModuleLock);
        return holder;
    }
    // Sets a holder under mModuleLock (looper thread); the module it held
    // before is released after the lock is left.
    template <class T, class U>
    void setHeld(Strong<T>& holder, const Strong<U>& module) {
        Strong<T> next(module);
        {
            std::lock_guard<std::mutex> lock(mModuleLock);
            std::swap(holder, next);
        }
    }
    // Kept across plays: close only detaches it from the video outlet.
    yqbkit::RefPtr<IRenderController> mRenderController;

    // Render-start bookkeeping (looper thread).
    bool mVideoFirstFrame = false;
    bool mRenderStartSent = false;
    bool mAudioRenderStarted = false;

    // The subtitle list text and the subtitle texts waiting for the
    // subtitle formater, oldest first.
    mutable yqbkit::Mutex mSubInfoMutex;
    std::string mSubtitlePath;         // guarded by mSubInfoMutex
    std::deque<std::string> mSubInfos; // guarded by mSubInfoMutex

    yqbkit::RefPtr<AVConfig> mConfig;
    yqbkit::RefPtr<AVMetrics> mMetrics;
    yqbkit::RefPtr<AVInteractionPanel> mPanel;
    yqbkit::RefPtr<AVThread2FactoryImpl> mThreadFactory;
    // The player's option 983, handed to the base player at open.
    std::atomic<int32_t> mPlayerOption983{0};
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
