#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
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
#include "player/AVInteractionPanel.h"
#include "core/zvm/AVOutlet.h"
#include "player/audio/AudioOutlet.h"
#include "player/AVPlayer.h"
#include "player/AVSetting.h"

namespace com {
namespace xq {
namespace zvm {

class AVBuffer;

namespace player {

// How a seek positions playback.
enum SeekMode : int32_t {};

// The part of the player that owns the pipeline: the base player and a
// holder for every module, the receiver list that broadcast controls and
// module messages go through, the looper and its handler, and the
// sequence bookkeeping of the operation messages. Module 800, features 4,
// owner id -1.
//
// The pure operations are implemented by the pipeline-assembly code and by
// the player (DADuvuda); handleOperations is implemented here.
//
// Threads: everything runs on the player's looper thread except the getters.
// The module holders and the receiver list are written while assembling (on
// the looper) and cleared by close() under the exclusive side of
// mSharedMutex; callers on other threads read them under its shared side,
// taken with a try-lock.
class AVPlayerWraper : public AVSetting, public AVNotifyer, public virtual AVBaseClass, public AVStreamResponder {
public:
    AVPlayerWraper();
    ~AVPlayerWraper() override;

    AVPlayerWraper(const AVPlayerWraper&) = delete;
    AVPlayerWraper& operator=(const AVPlayerWraper&) = delete;

    // Assembly hooks of the input and decoder stages.
    int settingInputer() override = 0;
    int settingDefaultCodecs() override = 0;

    // Module lifecycle of the pipeline.
    int open() override = 0;
    void close() override = 0;
    int start() override = 0;
    void stop() override = 0;

    // Turns module reports into client notifications.
    virtual int handleMessage(const AVMessage& msg) = 0;
    // Operation messages (what 500) by code, ordered by their sequence
    // numbers: 0 prepare, 1 start, 6 pause, 7 resume, 8 stop, 9 reset,
    // 11 close, 21 signal; -1 for a prepare older than the last start, close
    // or reset; 0 otherwise (other codes are ignored).
    virtual int handleOperations(const AVMessage& msg);
    virtual int handleNotifyInfo(const AVMessage& msg) = 0;
    virtual int handleSeekCompleted(int code) = 0;
    virtual int handleNextPlayCompleted(int code) = 0;
    virtual int handlePlayEnd(const AVMessage& msg) = 0;
    virtual int handleLoopEnd(const AVMessage& msg) = 0;
    virtual int handleVideoSizeChange(const AVMessage& msg) = 0;
    virtual int handleSeiNeedToNotify(const AVMessage& msg) = 0;
    virtual int performFrameWillRenderCallback(AVBuffer* buffer, std::string& text) = 0;
    virtual int getIntValue_l(int key, int defaultValue) = 0;
    virtual int prepare() = 0;
    virtual int fastStop(bool fast) = 0;
    virtual int seek(int msec) = 0;
    virtual int seek(int msec, int seekLoopEnd, SeekMode mode) = 0;
    virtual int switchStream(int bitrate, int streamType, int cacheTime, int infoId) = 0;
    virtual int pause() = 0;
    virtual int resume() = 0;
    virtual int reset() = 0;
    virtual bool isPlayEnd() = 0;
    virtual int setUrl(const char* url) = 0;

    // The wrapper's own lifecycle steps. The player overrides start, stop,
    // fastStop, close, pause and resume with its looper-side handlers, which
    // call these for the pipeline work.
    virtual int wraperStart() = 0;
    virtual int wraperFastStop(bool fast) = 0;
    virtual void wraperStop() = 0;
    virtual void wraperClose() = 0;
    virtual int wraperPause() = 0;
    virtual int wraperResume() = 0;

    // Writes a type-33 control to every receiver, in list order.
    void handleSignalCtl();

    // Sequence numbers of the last applied operations (-1 before any).
    int lastStartSeq() const { return mLastStartSeq; }
    int lastPauseSeq() const { return mLastPauseSeq; }
    int lastResumeSeq() const { return mLastResumeSeq; }
    int lastStopSeq() const { return mLastStopSeq; }
    int lastCloseSeq() const { return mLastCloseSeq; }
    int lastResetSeq() const { return mLastResetSeq; }

protected:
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
    Strong<AVPlayer> mPlayer;
    Strong<AVSource> mDecoders[3]; // 0 video, 1 audio, 2 third stream slot
    Strong<AVSource> mFormater;
    Strong<AVSource> mAudioGraph;
    Strong<AVOutlet> mVideoOutlet;
    Strong<AudioOutlet> mAudioOutlet;
    Strong<AVSource> mMaskFormater;
    Strong<AVSource> mBarrageFormater;
    Strong<AVSource> mSubFormater;

    // Subtitle texts waiting for the subtitle formater, oldest first.
    yqbkit::Mutex mSubInfoMutex;
    std::deque<std::string> mSubInfos; // guarded by mSubInfoMutex

    yqbkit::RefPtr<AVConfig> mConfig;
    yqbkit::RefPtr<AVMetrics> mMetrics;
    yqbkit::RefPtr<AVInteractionPanel> mPanel;
    yqbkit::RefPtr<AVThread2FactoryImpl> mThreadFactory;
    int32_t mPlayerOption983 = 0;
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
