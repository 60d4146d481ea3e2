#pragma once

// The implementation behind each ZVVideoEngine: the engine, playback, load
// and last-action states, the settings replayed into the media player at
// every prepare, and the player notifications turned into state changes,
// event-logger calls and listener calls.
//
// Threads: host calls run on the caller's thread; onInfo runs on the engine
// looper thread. One engine mutex guards the states, the settings, the
// event logger and the play-duration clock; it is never held while the
// listener or the media player is called, except for the event logger's
// value queries (see eventLoggerHasPlayer).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/ALooper.h"
#include "base/EngineError.h"
#include "logger/ZVVideoEventLoggerDataSource.h"
#include "zvvideoengine/ZVVideoEngine.h"
#include "zvvideoengine/ZVVideoEngineLoaderConfigure.h"
#include "zvvideoengine/ZVVideoPlayerListener.h"

namespace ondrix {
namespace zvvideoengine {

class AbrStrategyBridge;
class ZVMediaPlayer;
class ZVVideoConfigCenter;
class ZVVideoEventLogger;
class ZVVideoEngineOpaque : public ZVVideoEventLoggerEngine {
public:
    explicit ZVVideoEngineOpaque(ZVVideoEngine* engine);
    ~ZVVideoEngineOpaque() override;
    ZVVideoEngineOpaque(const ZVVideoEngineOpaque&) = delete;
    ZVVideoEngineOpaque& operator=(const ZVVideoEngineOpaque&) = delete;

    int prepare();
    int play();
    int pause();
    void stop();
    void close();
    void seekTo(int ms);
    void setDirectUrl(const char* url);
    // The direct URL set last.
    std::string directUrlForTesting();
    void mdlSetDirectURL(const std::string& url, const std::string& key, const std::string& rawKey);
    std::string mdlProxyUrl(const std::string& url, const std::string& key, const std::string& rawKey);
    // Plays the loader address the loader writes for the resource.
    void mdlSetDirectURLS(const std::string& key, const std::string& rawKey, unsigned size,
                          const std::vector<std::string>& urls, const std::string& filePath, int flag);
    // Replaces the engine's loader configuration; it reaches the loader only
    // through configureMdl, and the loader keeps the first it receives.
    void setLoaderConfigure(const ZVVideoEngineLoaderConfigure& configure);
    void configureMdl();
    // The loader's cache folder of every engine whose configuration names
    // none (process-wide; empty: the loader's private default folder).
    static void setLoaderCacheDir(const std::string& dir);
    static std::string loaderCacheDir();
    // The loader's protocol table (first).
    std::pair<void*, void*> getMdlNativeHandle();
    void setVideoWindow(void* view, int width, int height, int kind, void* userData, ZVVideoRenderCallback callback);
    void setListener(IZVVideoEngineListener* listener);
    int setIntOption(int key, int value);
    int setStringOption(int key, const char* value);
    void setVolume(float volume);
    void setMute(bool mute);
    void setLoop(bool loop);
    int setSpeed(float speed);
    void setEnableMdl(bool enable);
    void setEnableEventLogger(bool enable);
    void setAbrStrategy(IZVVideoEngineAbrStrategy* strategy);
    void setTag(const std::string& tag);
    void setSubTag(const std::string& subTag);
    bool isMute();
    float getVolume();
    bool isLoop();
    int getDuration();
    int getVideoWidth();
    int getVideoHeight();
    int getCurrentPosition();
    bool isHardwareDecode();
    int setHardwareDecode(bool on);

    // kind 1: resume or replay; kind 0: report the error.
    void retry(int kind, Error& error);
    void receivedError(Error& error);
    void renderSeekComplete(bool inCache);
    void updateLoggerAndUploadWhenUserLeave(int code);

    // A player notification, on the looper thread.
    // `text`: an error's cause (code 0), its description for the host.
    void onInfo(int code, int arg, const std::string& text = std::string());
    // A player log text, on the player's thread.
    void onLog(int a, int b, const char* text);

    // State, for the engine's tools and tests.
    int engineState();
    int playbackState();
    int loadState();
    int lastUserAction();
    // The bridge the media players report to (null before the first prepare).
    ZVVideoPlayerListener* playerListener();
    bool hasMediaPlayer();
    // The number of live engines in the process.
    static int liveEngineCount();

private:
    // What the event logger's data source reads. The logger is called only
    // under the engine mutex, so these read the media player without taking
    // it again; the player's queries never call the engine or the host back.
    bool eventLoggerHasPlayer() override;
    int eventLoggerStoredDuration() override;
    int eventLoggerPlayerPosition() override;
    int eventLoggerPlayerDuration() override;
    int eventLoggerPlayerInt32(int id, int defaultValue) override;
    int64_t eventLoggerPlayerInt64(int id, int64_t defaultValue) override;
    std::string eventLoggerPlayerString(int id) override;

    // Listener calls gathered under the mutex, made after it is released.
    class Calls;
    using Lock = std::unique_lock<std::mutex>;

    int prepareToPlay(bool byPlay);
    int resumeOrReplay();
    int prepareMediaPlayer();
    void setPlayerOptionsBeforePrepare(const std::shared_ptr<ZVMediaPlayer>& player);
    void endPlay(bool close);
    void notifyError_l(Error& error, Calls& calls);
    void updatePlaybackState_l(int state, Calls& calls);
    void updateLoadState_l(int state, Calls& calls);
    void updateEngineState_l(int state) { mEngineState = state; }
    std::shared_ptr<ZVMediaPlayer> player_l() const { return mMediaPlayer; }

    void onError_l(int code, const std::string& cause, Calls& calls);
    void onVideoRenderStart_l(Calls& calls);
    void onCompleted_l(Calls& calls);
    void onVideoSizeChange_l(int arg, Calls& calls);

    std::atomic<ZVVideoEngine*> mEngine;
    // The host's bitrate strategy as players ask it; every player is gone
    // before it is (it is declared before the player).
    std::unique_ptr<AbrStrategyBridge> mAbrStrategy;
    bool mAbrStrategyGiven = false; // guarded by mMutex
    mutable std::mutex mMutex;
    std::shared_ptr<ZVMediaPlayer> mMediaPlayer;
    int mEngineState = ZVVideoEngineStateInit;
    int mPlaybackState = ZVVideoEnginePlaybackStateStopped;
    int mLoadState = ZVVideoEngineLoadStateUnknown;
    int mLastUserAction = ZVVideoEngineLastUserActionInit;
    void* mView = nullptr;
    int mWindowWidth = -1;
    int mWindowHeight = -1;
    std::string mDirectUrl;
    int mWindowKind = 0;
    void* mWindowUserData = nullptr;
    ZVVideoRenderCallback mRenderCallback = nullptr;
    std::unique_ptr<ZVVideoConfigCenter> mConfigCenter;
    std::unique_ptr<ZVVideoPlayerListener> mPlayerListener;
    bool mPrepared = false;
    std::shared_ptr<ALooper> mLooper;
    std::shared_ptr<ZVVideoEngineHandler> mHandler;
    bool mSeeking = false;
    float mVolume = 1.0f;
    bool mMute = false;
    bool mLoop = false;
    float mSpeed = 1.0f;
    int mDuration = 0;
    IZVVideoEngineListener* mListener = nullptr;
    std::unique_ptr<ZVVideoEventLoggerDataSource> mLoggerDataSource;
    std::unique_ptr<ZVVideoEventLogger> mLogger;
    std::unique_ptr<ZVVideoPlayDuration> mPlayDuration;
    bool mRenderStarted = false;
    bool mSizePending = true;
    int mVideoWidth = -1;
    int mVideoHeight = -1;
    bool mLoaderEnabled = false;
    ZVVideoEngineLoaderConfigure mLoaderConfigure; // guarded by mMutex
    int mLoaderSize = 0;

    static std::atomic<int> engine_ref_count_;
};

} // namespace zvvideoengine
} // namespace ondrix
