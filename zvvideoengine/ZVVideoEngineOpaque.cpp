/*
 * Drives one media player for a host: it keeps the host's settings and the play state, gives the
 * settings to the player on prepare, and turns the player's numbered notices into listener calls.
 * A typical host call saves its value under the engine mutex, takes a shared pointer to the player
 * and calls it after unlocking. Notices arrive in onInfo on the looper thread, change state under
 * the same mutex and queue listener calls in a Calls batch, run once the mutex is free. The event
 * logger's queries instead run with the mutex held. Engines share one data loader, closed by the
 * last engine destroyed.
 */
#include "zvvideoengine/ZVVideoEngineOpaque.h"

#include "zvvideoengine/ZVCertificateCheck.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <json/json.h>

#include "base/BaseLog.h"
#include "base/EngineAppInfo.h"
#include "core/utils/AVJson.h"
#include "core/utils/AVUrlLog.h"
#include "loader/AVMDLDataLoader.h"
#include "logger/ZVVideoEventLogger.h"
#include "logger/ZVVideoEventLoggerDataSource.h"
#include "platform/certverify/CertificateFault.h"
#include "player/AVAbrTables.h"
#include "zvvideoengine/ZVMediaPlayer.h"
#include "zvvideoengine/ZVVideoConfigCenter.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace ondrix {
namespace zvvideoengine {

using com::xq::zvm::dizozevaver::AVMDLDataLoader;

namespace {

// Option keys that this class acts on itself while it replays the options in
// setPlayerOptionsBeforePrepare. They are passed on to the player there as well, like the other
// keys.
constexpr int kOptionHardwareDecode = 3;
constexpr int kOptionLoaderSize = 1000;
constexpr int kOptionUnpaced = ZVVideoEngineOptionUnpaced;
constexpr int kOptionAutoRotation = ZVVideoEngineOptionAutoRotation;

// Logger value keys.
constexpr int kLogWatchDuration = 2;
constexpr int kLogLoop = 3;
constexpr int kLogWidth = 4;
constexpr int kLogHeight = 5;
constexpr int kLogTag = 6;
constexpr int kLogSubTag = 7;
constexpr int kLogFinish = 8;
constexpr int kLogHwUser = 9;

} // namespace

// Collects listener calls while the engine mutex is held and makes them later. The mutex is a
// plain std::mutex, which a thread cannot lock twice, so a listener that called back into the
// engine would hang if it were called under the lock.
class ZVVideoEngineOpaque::Calls {
public:
    using Call = std::function<void(IZVVideoEngineListener*, ZVVideoEngine*)>;

    // The listener and the engine are fixed here, so a batch goes to the listener that was set
    // when the batch was built, even if setListener runs before run().
    Calls(IZVVideoEngineListener* listener, ZVVideoEngine* engine) : mListener(listener), mEngine(engine) {}

    // Nothing is called once the engine's teardown began (no engine).
    void add(Call call) {
        if (mListener != nullptr && mEngine != nullptr) mCalls.push_back(std::move(call));
    }
    // Run with the engine mutex released.
    void run() {
        // Calls go out in the order they were added, which is the order in which the host sees
        // state changes and events.
        for (Call& call : mCalls) call(mListener, mEngine);
        mCalls.clear();
    }

private:
    IZVVideoEngineListener* mListener;
    ZVVideoEngine* mEngine;
    std::vector<Call> mCalls;
};

// Raised at the end of each constructor and lowered in the destructor. It is atomic because
// engines on different threads share it and no engine's mutex covers it.
std::atomic<int> ZVVideoEngineOpaque::engine_ref_count_{0};

// The player's strategy over the host's: the probe as compact JSON text, the
// host's answer as its bitrate. The host may drop a strategy once another
// one is set: setHost returns only when no call of the old one runs (no
// lock is held while the host is called).
class AbrStrategyBridge : public com::xq::zvm::player::AbrStrategy {
public:
    // Installs the new host first, so that later probes use it, then waits. It must not be called
    // from inside the host's own probeBitrate, since that call is part of the count being waited
    // for.
    void setHost(IZVVideoEngineAbrStrategy* host) {
        std::unique_lock<std::mutex> lock(mMutex);
        mHost = host;
        // The wait releases the mutex while it sleeps, which lets a finishing probe lower the
        // count. The count does not tell hosts apart, so a probe of the new host that starts
        // meanwhile is waited for too.
        mIdle.wait(lock, [&] { return mCalls == 0; });
    }
    bool hasHost() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mHost != nullptr;
    }
    void probeBitrateByJsonParams(const Json::Value& in, Json::Value& out) override {
        IZVVideoEngineAbrStrategy* host;
        {
            // Reading the host and raising the count under one lock closes the gap between them:
            // setHost either swaps the host before this probe reads it, or sees the raised count
            // and waits.
            std::lock_guard<std::mutex> lock(mMutex);
            host = mHost;
            if (host != nullptr) ++mCalls;
        }
        int bitrate = -1;
        if (host != nullptr) {
            // The JSON text is a temporary that lives only until this call returns, so the host
            // has to copy whatever it wants to keep.
            bitrate = host->probeBitrate(com::xq::zvm::utils::compactJsonText(in).c_str());
            {
                std::lock_guard<std::mutex> lock(mMutex);
                --mCalls;
            }
            mIdle.notify_all();
        }
        // JsonCpp accepts a member name only on an object or a null value, so anything else is
        // replaced before the bitrate is written.
        if (!out.isObject()) out = Json::Value(Json::objectValue);
        // Each negative answer becomes -1, the same value as with no host: an answer of -7 is
        // stored as -1, while 0 and above pass unchanged.
        out["bitrate"] = bitrate < 0 ? -1 : bitrate;
    }

private:
    mutable std::mutex mMutex;
    std::condition_variable mIdle;
    IZVVideoEngineAbrStrategy* mHost = nullptr;
    int mCalls = 0; // calls of the host running now
};

// The data source is made in the initializer list and the logger in the body, because the logger
// is given a pointer to it.
ZVVideoEngineOpaque::ZVVideoEngineOpaque(ZVVideoEngine* engine)
    : mEngine(engine),
      mAbrStrategy(std::make_unique<AbrStrategyBridge>()),
      mConfigCenter(std::make_unique<ZVVideoConfigCenter>()),
      mLooper(ALooper::create()),
      mHandler(std::make_shared<ZVVideoEngineHandler>(this)),
      mLoggerDataSource(std::make_unique<ZVVideoEventLoggerDataSource>(this)),
      mPlayDuration(std::make_unique<ZVVideoPlayDuration>()) {
    mLogger = std::make_unique<ZVVideoEventLogger>(mLoggerDataSource.get());
    ZVE_LOGI(this, "alloc new ZVVideoEngine");
    mLooper->setName("ZVVideoEngineLooperThread");
    // The handler is registered before the looper starts, so the looper has its handler from the
    // outset.
    mLooper->registerHandler(mHandler);
    mLooper->start(false);
    engine_ref_count_.fetch_add(1);
}

// Tears down from the outside in: first the ways to the host and the looper are cut, then the
// player is closed, and last the helpers go that the player or the logger could still point to.
ZVVideoEngineOpaque::~ZVVideoEngineOpaque() {
    ZVE_LOGI(this, "destruct ZVVideoEngine");
    // Batches built after this line hold a null engine and drop whatever is added to them.
    mEngine.store(nullptr);
    // From here on player notifications are dropped.
    mHandler->detachEngine();
    ZVVideoPlayerListener* bridge = nullptr;
    {
        // The mutex covers only the read of the pointer, so detachEngine() below runs without it.
        std::lock_guard<std::mutex> lock(mMutex);
        bridge = mPlayerListener.get();
    }
    if (bridge != nullptr) bridge->detachEngine();
    if (mLooper != nullptr) {
        if (mHandler != nullptr) mLooper->unregisterHandler(mHandler->id());
        mLooper->stop();
    }
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last
    // engine. With two engines alive, the first to go sees 2 and leaves the shared loader open for
    // the other.
    if (engine_ref_count_.fetch_sub(1) == 1) AVMDLDataLoader::shareInstance()->close();

    std::shared_ptr<ZVMediaPlayer> player;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Moving the pointer out under the mutex leaves the engine without a player, and the close
        // that follows runs unlocked.
        player = std::move(mMediaPlayer);
    }
    if (player != nullptr) {
        player->close();
        // The client waits for its callbacks on other threads to leave.
        player.reset();
    }
    mPlayDuration.reset();
    // The logger goes before its data source, whose raw pointer it was given. The player's
    // listener is released further down for the same reason: the player held a raw pointer to it
    // and is gone by then.
    mLogger.reset();
    mLoggerDataSource.reset();
    mHandler.reset();
    mLooper.reset();
    mPlayerListener.reset();
    mConfigCenter.reset();
}

int ZVVideoEngineOpaque::liveEngineCount() { return engine_ref_count_.load(); }

// ---- host calls ----

int ZVVideoEngineOpaque::prepare() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ZVE_LOGI(this, "prepare, last action:%s", lastUserActionToString(mLastUserAction));
        mLastUserAction = ZVVideoEngineLastUserActionPrepare;
    }
    return prepareToPlay(false);
}

int ZVVideoEngineOpaque::play() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ZVE_LOGI(this, "play, last action:%s", lastUserActionToString(mLastUserAction));
        mLastUserAction = ZVVideoEngineLastUserActionPlay;
    }
    return prepareToPlay(true);
}

// Common path of prepare() and play(). Preparing always goes through the full setup, while playing
// first decides whether the present player can simply go on.
int ZVVideoEngineOpaque::prepareToPlay(bool byPlay) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ZVE_LOGI(this, "prepare to play, byPlay:%d, mState:%s", byPlay ? 1 : 0, engineStateToString(mEngineState));
        mLogger->setLoggerTimes(byPlay ? 1 : 0);
    }
    return byPlay ? resumeOrReplay() : prepareMediaPlayer();
}

// Either prepares afresh or goes on with the present player. A null player after the first block
// means that a fresh preparation was chosen, because the other way of having none has already
// returned.
int ZVVideoEngineOpaque::resumeOrReplay() {
    std::shared_ptr<ZVMediaPlayer> player;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ZVE_LOGI(this, "resumeOrReplay, mPlaybackState:%s, mPrepared:%d", playbackStateToString(mPlaybackState),
                 mPrepared ? 1 : 0);
        // Both parts are needed. A play that was stopped, completed or failed after it was
        // prepared still has mPrepared set and goes on with its player, while one that failed
        // before the prepared notice is set up again.
        const bool replay = (mPlaybackState == ZVVideoEnginePlaybackStateError ||
                             mPlaybackState == ZVVideoEnginePlaybackStateStopped) &&
                            !mPrepared;
        if (!replay) {
            player = player_l();
            if (player == nullptr) {
                // After close() of a prepared play: the host must prepare() the next one.
                ZVE_LOGW(this, "play after close does nothing: call prepare() before play()");
                return mPlaybackState;
            }
        }
    }
    if (player == nullptr) {
        // play() is asked of the player straight after prepare(), without waiting for the prepared
        // notice. The player is read again because this call may have just created it.
        prepareMediaPlayer();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            player = player_l();
        }
        return player != nullptr ? player->play() : 0;
    }
    const int r = player->play();
    Lock lock(mMutex);
    // Until a first picture was shown, the playing state is left to the render start notice. After
    // a pause the pictures have already started, so the state and the watch time are set right
    // here.
    if (!mRenderStarted) return r;
    mPlayDuration->start();
    Calls calls(mListener, mEngine.load());
    updatePlaybackState_l(ZVVideoEnginePlaybackStatePlaying, calls);
    lock.unlock();
    calls.run();
    return 0;
}

// Makes a player if there is none, then brings it up to date with everything the host has set so
// far. Settings made before a player existed reach it only through this method, so a new setting
// must be saved as a member and passed on here.
int ZVVideoEngineOpaque::prepareMediaPlayer() {
    std::shared_ptr<ZVMediaPlayer> player;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mPlayDuration->reset();
        mLogger->beginToPlay(appInfo().deviceId.c_str());
        mLogger->setInitialURL(mDirectUrl);
        player = player_l();
    }
    if (player == nullptr) {
        auto made = std::make_shared<ZVMediaPlayer>();
        // The shared loader gets its configuration before its protocol handle is fetched and
        // before start() is called. All of this happens only when a new player is made; a player
        // kept after stop() skips it.
        configureMdl();
        AVMDLDataLoader* loader = AVMDLDataLoader::shareInstance();
        void* table = loader->getMdlProtocolHandle().first;
        if (table != nullptr) made->registerMdlHandle(table);
        bool startLoader = false;
        ZVVideoPlayerListener* bridge = nullptr;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // The listener bridge is made once and used again for later players. The player
            // receives only a raw pointer, so the bridge has to outlive each of them.
            if (mPlayerListener == nullptr) mPlayerListener = std::make_unique<ZVVideoPlayerListener>(this, mHandler);
            bridge = mPlayerListener.get();
            startLoader = mLoaderEnabled;
        }
        made->setListener(bridge);
        if (startLoader) loader->start();
        // Declared after the new player, so this lock is released first when the block ends. A
        // player that lost the race is thus destroyed with the mutex free.
        std::lock_guard<std::mutex> lock(mMutex);
        // Another host thread may have made one meanwhile: keep the first.
        if (mMediaPlayer == nullptr) mMediaPlayer = made;
        player = mMediaPlayer;
    }

    setPlayerOptionsBeforePrepare(player);

    std::string url;
    void* view;
    int width, height, kind;
    void* userData;
    ZVVideoRenderCallback callback;
    float volume, speed;
    bool mute, loop;
    {
        // Takes one consistent copy of the settings, so the player calls below need no lock and
        // cannot mix values from two moments.
        std::lock_guard<std::mutex> lock(mMutex);
        url = mDirectUrl;
        view = mView;
        width = mWindowWidth;
        height = mWindowHeight;
        kind = mWindowKind;
        userData = mWindowUserData;
        callback = mRenderCallback;
        volume = mVolume;
        mute = mMute;
        loop = mLoop;
        speed = mSpeed;
    }
    player->setDataSource(url.c_str());
    player->setVideoWindow(view, width, height, kind, userData, callback);
    player->setVolume(volume);
    player->setMute(mute);
    player->setLoop(loop);
    // Starts as an empty batch only because it must outlive the locked block, where it is replaced
    // by one with the real listener.
    Calls calls(nullptr, nullptr);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLogger->setInt32Value(kLogLoop, loop ? 1 : 0);
        calls = Calls(mListener, mEngine.load());
        calls.add([](IZVVideoEngineListener* l, ZVVideoEngine* e) { l->notifyWillPrepare(e); });
        // Set before the player may answer: its reports come on the looper.
        updateEngineState_l(ZVVideoEngineStateRunning);
        // Cleared until the player reports that it is prepared, so a failure in between makes the
        // next play() start over.
        mPrepared = false;
    }
    player->setSpeed(speed);
    // The host hears that preparation is coming before the player is asked to prepare, so this
    // call always precedes the prepared one.
    calls.run();
    return player->prepare();
}

// Replays the stored options to the player before each prepare, also to one that was used before.
// The options are copied under the mutex and applied without it.
void ZVVideoEngineOpaque::setPlayerOptionsBeforePrepare(const std::shared_ptr<ZVMediaPlayer>& player) {
    ZVVideoConfigCenter::Options options;
    bool strategyGiven;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mConfigCenter == nullptr || player == nullptr) return;
        options = mConfigCenter->getSpecialOptions();
        // Read together with the options. While it is false the player's strategy is not touched
        // at all, whereas a strategy the host took back is passed on as null.
        strategyGiven = mAbrStrategyGiven;
    }
    // Only a host that set a strategy (or took it back) changes the player's.
    if (strategyGiven) player->setAbrStrategy(mAbrStrategy->hasHost() ? mAbrStrategy.get() : nullptr);
    // Unpaced play is taken back before the replay, so that the options
    // replayed (the voice among them) hold over what it gives back.
    int unpaced = -1;
    // Finds the wanted setting before anything is applied: -1 means the option was not given, 0
    // that it is switched off before the replay, and 1 that it is switched on after it.
    for (const auto& [key, value] : options) {
        const int32_t* number = value.int32();
        if (key == kOptionUnpaced && number) unpaced = *number != 0 ? 1 : 0;
    }
    if (unpaced == 0) player->setUnpaced(false);
    for (const auto& [key, value] : options) {
        // Texts and integers go to different setters; a value that is neither is skipped.
        if (const std::string* text = value.string()) {
            player->setStringValue(key, text->c_str());
        } else if (const int32_t* number = value.int32()) {
            if (key == kOptionAutoRotation) player->setAutoRotation(*number != 0);
            player->setIntValue(key, *number);
            // These two are also kept on the engine's side: the loader size for mdlProxyUrl, the
            // decoder choice for the event log. The mutex is taken only here, so the player calls
            // above run without it.
            if (key == kOptionLoaderSize || key == kOptionHardwareDecode) {
                std::lock_guard<std::mutex> lock(mMutex);
                if (key == kOptionLoaderSize) mLoaderSize = *number;
                if (key == kOptionHardwareDecode) mLogger->setInt32Value(kLogHwUser, *number);
            }
        }
    }
    // After the replay: it overrides the voice the options chose.
    if (unpaced == 1) player->setUnpaced(true);
}

// The paused state is set as soon as the player's pause() returns, without waiting for a notice
// from it. The lock is dropped around that call and taken again for the state change.
int ZVVideoEngineOpaque::pause() {
    std::shared_ptr<ZVMediaPlayer> player;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ZVE_LOGI(this, "pause, last action:%s", lastUserActionToString(mLastUserAction));
        mLastUserAction = ZVVideoEngineLastUserActionPause;
        player = player_l();
    }
    if (player != nullptr) player->pause();
    Lock lock(mMutex);
    mPlayDuration->stop();
    Calls calls(mListener, mEngine.load());
    updatePlaybackState_l(ZVVideoEnginePlaybackStatePaused, calls);
    lock.unlock();
    calls.run();
    return 0;
}

void ZVVideoEngineOpaque::stop() { endPlay(false); }

void ZVVideoEngineOpaque::close() { endPlay(true); }

// Shared by stop() and close(). Stopping keeps the player for another play, while closing takes it
// out of the engine, so that other calls find none from then on.
void ZVVideoEngineOpaque::endPlay(bool close) {
    std::shared_ptr<ZVMediaPlayer> player;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (close) {
            ZVE_LOGI(this, "close, last action:%s", lastUserActionToString(mLastUserAction));
            mLastUserAction = ZVVideoEngineLastUserActionClose;
            player = std::move(mMediaPlayer);
        } else {
            ZVE_LOGI(this, "stop, last action:%s", lastUserActionToString(mLastUserAction));
            mLastUserAction = ZVVideoEngineLastUserActionStop;
            player = player_l();
        }
        // Makes the next play wait for its own first picture before it counts as playing.
        mRenderStarted = false;
    }
    if (player != nullptr) {
        if (close) {
            player->close();
            player.reset();
        } else {
            player->stop();
        }
    }
    Lock lock(mMutex);
    // The clock is stopped before its value is read further down, so the time logged does not
    // include the work of ending the play.
    mPlayDuration->stop();
    Calls calls(mListener, mEngine.load());
    updatePlaybackState_l(ZVVideoEnginePlaybackStateStopped, calls);
    // Leaving the running state makes seekTo answer with a failure until the next prepare.
    updateEngineState_l(ZVVideoEngineStateInit);
    updateLoadState_l(ZVVideoEngineLoadStateUnknown, calls);
    mLogger->setInt32Value(kLogWatchDuration, mPlayDuration->getPlayedDuration());
    mLogger->stop(close ? 1 : 0);
    lock.unlock();
    calls.run();
}

// Answers in one of two ways. With a running player the result arrives later as a notice;
// otherwise the host is told at once that the seek failed, so a seek does not go unanswered for
// want of a player.
void ZVVideoEngineOpaque::seekTo(int ms) {
    std::shared_ptr<ZVMediaPlayer> player;
    Lock lock(mMutex);
    ZVE_LOGI(this, "seek to %d millisecond", ms);
    if (mMediaPlayer != nullptr && mEngineState == ZVVideoEngineStateRunning) {
        mSeeking = true;
        player = player_l();
        // Unlocked by hand because the player must not be called with the mutex held; the shared
        // pointer keeps the player alive meanwhile.
        lock.unlock();
        player->seek(ms);
        return;
    }
    ZVE_LOGI(this, "seek complete, success:%d", 0);
    mLogger->seekComplete(false);
    Calls calls(mListener, mEngine.load());
    calls.add([](IZVVideoEngineListener* l, ZVVideoEngine* e) { l->notifySeekComplete(e, false); });
    lock.unlock();
    calls.run();
}

// Stores the address for the next prepare and resets a player that was working on a different one.
// It does not start the new address itself.
void ZVVideoEngineOpaque::setDirectUrl(const char* url) {
    const std::string shown = com::xq::zvm::utils::av_url_for_log(url);
    ZVE_LOGI(this, "set directUrl: %s", shown.c_str());
    // Null and empty addresses are ignored, so the stored one cannot be cleared this way. Callers
    // such as mdlSetDirectURLS can pass an empty result without losing the current address.
    if (url == nullptr || url[0] == '\0') return;
    std::shared_ptr<ZVMediaPlayer> player;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mDirectUrl == url) return;
        // Only a change from one address to another resets the player; the first address has
        // nothing to replace. The size flag makes the next size notice write the new dimensions to
        // the log.
        if (!mDirectUrl.empty()) {
            mRenderStarted = false;
            mSizePending = true;
            player = player_l();
        }
        mDirectUrl = url;
    }
    if (player != nullptr) player->reset();
}

std::string ZVVideoEngineOpaque::directUrlForTesting() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDirectUrl;
}

void ZVVideoEngineOpaque::mdlSetDirectURL(const std::string& url, const std::string& key, const std::string& rawKey) {
    const std::string address = mdlProxyUrl(url, key, rawKey);
    if (!address.empty()) setDirectUrl(address.c_str());
}

// Builds the loader's address for one source. An empty url or key gives an empty result, and an
// empty raw key is replaced by the key. The size is the one taken over when the options were last
// replayed.
std::string ZVVideoEngineOpaque::mdlProxyUrl(const std::string& url, const std::string& key, const std::string& rawKey) {
    if (url.empty() || key.empty()) return std::string();
    int size;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        size = mLoaderSize;
    }
    return AVMDLDataLoader::shareInstance()->proxyUrlByKey(key, rawKey.empty() ? key : rawKey,
                                                           static_cast<unsigned>(size), {url}, std::string(), 0);
}

void ZVVideoEngineOpaque::mdlSetDirectURLS(const std::string& key, const std::string& rawKey, unsigned size,
                                           const std::vector<std::string>& urls, const std::string& filePath,
                                           int flag) {
    const std::string address =
        AVMDLDataLoader::shareInstance()->proxyUrlByKey(key, rawKey, size, urls, filePath, flag);
    setDirectUrl(address.c_str());
}

void ZVVideoEngineOpaque::setLoaderConfigure(const ZVVideoEngineLoaderConfigure& configure) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLoaderConfigure = configure;
}

namespace {

// Function-local statics are built on first use and their construction is thread-safe, so the
// folder can be set before any engine exists and regardless of static initialization order.
std::mutex& cacheDirMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& hostCacheDir() {
    static std::string dir;
    return dir;
}

} // namespace

// The folder is one value for the whole process, not per engine. An engine reads it when it next
// makes a player, and an empty string brings back the fallback.
void ZVVideoEngineOpaque::setLoaderCacheDir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(cacheDirMutex());
    hostCacheDir() = dir;
}

std::string ZVVideoEngineOpaque::loaderCacheDir() {
    std::lock_guard<std::mutex> lock(cacheDirMutex());
    return hostCacheDir();
}

void ZVVideoEngineOpaque::configureMdl() {
    com::xq::zvm::dizozevaver::AVMDLDataLoaderConfigure record;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Copied under the engine mutex and completed after it is released, so the engine mutex
        // and the folder mutex are never held together here.
        record = mLoaderConfigure.toLoaderConfigure();
    }
    // The host's folder, else the loader's own private default.
    if (record.cacheDir.empty()) record.cacheDir = loaderCacheDir();
    // The loader instance is shared, so this configuration is not private to the engine that hands
    // it over.
    AVMDLDataLoader::shareInstance()->setConfigure(record);
}

std::pair<void*, void*> ZVVideoEngineOpaque::getMdlNativeHandle() {
    return AVMDLDataLoader::shareInstance()->getMdlProtocolHandle();
}

void ZVVideoEngineOpaque::setVideoWindow(void* view, int width, int height, int kind, void* userData,
                                         ZVVideoRenderCallback callback) {
    std::shared_ptr<ZVMediaPlayer> player;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mView = view;
        mWindowWidth = width;
        mWindowHeight = height;
        mWindowKind = kind;
        mWindowUserData = userData;
        mRenderCallback = callback;
        player = player_l();
    }
    if (player != nullptr) player->setVideoWindow(view, width, height, kind, userData, callback);
}

void ZVVideoEngineOpaque::setListener(IZVVideoEngineListener* listener) {
    std::lock_guard<std::mutex> lock(mMutex);
    mListener = listener;
}

// Only stores the option. It reaches the player with the replay in the next prepare, so a change
// during play has no effect on the running player here.
int ZVVideoEngineOpaque::setIntOption(int key, int value) {
    ZVE_LOGI(this, "set int option, key:%d, value:%d", key, value);
    std::lock_guard<std::mutex> lock(mMutex);
    mConfigCenter->setIntOption(key, value);
    return 0;
}

int ZVVideoEngineOpaque::setStringOption(int key, const char* value) {
    // Texts may carry request headers: only their length is logged.
    ZVE_LOGI(this, "set string option, key:%d, length:%zu", key, value != nullptr ? std::strlen(value) : 0);
    std::lock_guard<std::mutex> lock(mMutex);
    mConfigCenter->setStringOption(key, value);
    return 0;
}

void ZVVideoEngineOpaque::setVolume(float volume) {
    // Written as a negated range check so that NaN, for which every comparison is false, is
    // refused too. The limits 0 and 1 are accepted.
    if (!(volume >= 0.0f && volume <= 1.0f)) return;
    ZVE_LOGI(this, "set volume:%f", static_cast<double>(volume));
    std::shared_ptr<ZVMediaPlayer> player;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mVolume = volume;
        player = player_l();
    }
    if (player != nullptr) player->setVolume(volume);
}

void ZVVideoEngineOpaque::setMute(bool mute) {
    ZVE_LOGI(this, "set mute:%d", mute ? 1 : 0);
    std::shared_ptr<ZVMediaPlayer> player;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mMute = mute;
        player = player_l();
    }
    if (player != nullptr) player->setMute(mute);
}

void ZVVideoEngineOpaque::setLoop(bool loop) {
    ZVE_LOGI(this, "set loop:%d", loop ? 1 : 0);
    std::shared_ptr<ZVMediaPlayer> player;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLoop = loop;
        // The player is fetched in the same locked step that saves the flag, so a player made
        // later picks the flag up in prepareMediaPlayer and one that exists gets it below.
        player = player_l();
    }
    if (player != nullptr) player->setLoop(loop);
    std::lock_guard<std::mutex> lock(mMutex);
    mLogger->setInt32Value(kLogLoop, loop ? 1 : 0);
}

int ZVVideoEngineOpaque::setSpeed(float speed) {
    // Accepts 0.1 to 3.0 and refuses NaN as well. A refused speed returns 0, as does a call
    // without a player, so 0 does not prove that the speed was applied.
    if (!(speed >= 0.1f && speed <= 3.0f)) return 0;
    ZVE_LOGI(this, "set speed:%f", static_cast<double>(speed));
    std::shared_ptr<ZVMediaPlayer> player;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mSpeed = speed;
        player = player_l();
    }
    return player != nullptr ? player->setSpeed(speed) : 0;
}

// Read only when a new player is made, so it does not start or stop a loader for a player that
// already exists.
void ZVVideoEngineOpaque::setEnableMdl(bool enable) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLoaderEnabled = enable;
}

void ZVVideoEngineOpaque::setAbrStrategy(IZVVideoEngineAbrStrategy* strategy) {
    ZVE_LOGI(this, "set abr strategy:%d", strategy != nullptr ? 1 : 0);
    // Outside the engine's lock: this waits for a running call of the old one.
    mAbrStrategy->setHost(strategy);
    // Set after the bridge has its host, so a prepare that sees the flag also finds the new
    // strategy. The flag stays set when the strategy is taken back, so that the next prepare
    // clears it in the player.
    std::lock_guard<std::mutex> lock(mMutex);
    mAbrStrategyGiven = true;
}

void ZVVideoEngineOpaque::setEnableEventLogger(bool enable) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLogger->setEnableEventLogger(enable);
}

void ZVVideoEngineOpaque::setTag(const std::string& tag) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLogger->setStringValue(kLogTag, tag);
}

void ZVVideoEngineOpaque::setSubTag(const std::string& subTag) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLogger->setStringValue(kLogSubTag, subTag);
}

bool ZVVideoEngineOpaque::isMute() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMute;
}

float ZVVideoEngineOpaque::getVolume() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mVolume;
}

bool ZVVideoEngineOpaque::isLoop() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLoop;
}

int ZVVideoEngineOpaque::getDuration() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDuration;
}

int ZVVideoEngineOpaque::getVideoWidth() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mVideoWidth;
}

int ZVVideoEngineOpaque::getVideoHeight() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mVideoHeight;
}

// Gives 0 without a player, unlike the logger's query further down, which gives -1.
int ZVVideoEngineOpaque::getCurrentPosition() {
    std::shared_ptr<ZVMediaPlayer> player;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        player = player_l();
    }
    return player != nullptr ? player->getCurrentPosition() : 0;
}

bool ZVVideoEngineOpaque::isHardwareDecode() {
    std::shared_ptr<ZVMediaPlayer> player;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        player = player_l();
    }
    return player != nullptr && player->isHardwareDecode();
}

int ZVVideoEngineOpaque::setHardwareDecode(bool on) {
    std::shared_ptr<ZVMediaPlayer> player;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        player = player_l();
    }
    return player != nullptr ? player->setHardwareDecode(on) : 0;
}

// Kind 1 plays again and kind 0 reports the error to the host; other kinds do nothing. Unlike
// receivedError, reporting here leaves the engine state as it is.
void ZVVideoEngineOpaque::retry(int kind, Error& error) {
    if (kind == 1) {
        resumeOrReplay();
    } else if (kind == 0) {
        Lock lock(mMutex);
        Calls calls(mListener, mEngine.load());
        notifyError_l(error, calls);
        lock.unlock();
        calls.run();
        BaseLog::uploadVarn();
    }
}

// Moves only the engine state to error. The playback and load states stay unchanged, whereas an
// error notice from the player goes through onError_l and changes all three.
void ZVVideoEngineOpaque::receivedError(Error& error) {
    Lock lock(mMutex);
    updateEngineState_l(ZVVideoEngineStateError);
    Calls calls(mListener, mEngine.load());
    notifyError_l(error, calls);
    lock.unlock();
    calls.run();
    BaseLog::uploadVarn();
}

void ZVVideoEngineOpaque::renderSeekComplete(bool inCache) {
    Lock lock(mMutex);
    ZVE_LOGI(this, "render seek complete, seekInCahe:%d", inCache ? 1 : 0);
    // The seek counts as over only here, or when a play without loop completes; the seek complete
    // notice in onInfo leaves the flag set.
    mSeeking = false;
    Calls calls(mListener, mEngine.load());
    calls.add([inCache](IZVVideoEngineListener* l, ZVVideoEngine* e) { l->notifyRenderSeekComplete(e, inCache); });
    lock.unlock();
    calls.run();
}

// Writes the watch time before the logger's stop(), in the same order as endPlay. The clock itself
// is not stopped.
void ZVVideoEngineOpaque::updateLoggerAndUploadWhenUserLeave(int code) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLogger->setInt32Value(kLogWatchDuration, mPlayDuration->getPlayedDuration());
    mLogger->stop(code);
}

// The text is passed as an argument to "%s", so percent signs in it are printed and not read as
// format codes. A null text is logged as an empty one.
void ZVVideoEngineOpaque::onLog(int, int, const char* text) {
    ondrixEngineLog(ZV_LOG_INFO, ZV_ENGINE_LOG_TAG, this, __FILE_NAME__, "onLog", __LINE__, "%s",
                    text != nullptr ? text : "");
}

// ---- event logger queries (engine mutex held) ----

bool ZVVideoEngineOpaque::eventLoggerHasPlayer() { return mMediaPlayer != nullptr; }

// Taken from the last prepared notice, so it needs no player, unlike the duration query below.
// None of these queries may lock the engine mutex, as their caller already holds it.
int ZVVideoEngineOpaque::eventLoggerStoredDuration() { return mDuration; }

int ZVVideoEngineOpaque::eventLoggerPlayerPosition() {
    // -1 stands for having no player, which keeps that case apart from a position of 0.
    return mMediaPlayer != nullptr ? mMediaPlayer->getCurrentPosition() : -1;
}

int ZVVideoEngineOpaque::eventLoggerPlayerDuration() {
    return mMediaPlayer != nullptr ? mMediaPlayer->getDuration() : -1;
}

int ZVVideoEngineOpaque::eventLoggerPlayerInt32(int id, int defaultValue) {
    return mMediaPlayer != nullptr ? mMediaPlayer->getInt32Value(id, defaultValue) : defaultValue;
}

int64_t ZVVideoEngineOpaque::eventLoggerPlayerInt64(int id, int64_t defaultValue) {
    return mMediaPlayer != nullptr ? mMediaPlayer->getInt64Value(id, defaultValue) : defaultValue;
}

std::string ZVVideoEngineOpaque::eventLoggerPlayerString(int id) {
    return mMediaPlayer != nullptr ? mMediaPlayer->getStringValue(id) : std::string();
}

// ---- state ----

void ZVVideoEngineOpaque::updatePlaybackState_l(int state, Calls& calls) {
    // A repeated state is not reported, so the host hears of real changes only. For example,
    // buffering that ends while the load state is already playable sends no second load state
    // call.
    if (mPlaybackState == state) return;
    mPlaybackState = state;
    calls.add([state](IZVVideoEngineListener* l, ZVVideoEngine* e) { l->notifyPlaybackState(e, state); });
}

void ZVVideoEngineOpaque::updateLoadState_l(int state, Calls& calls) {
    if (mLoadState == state) return;
    mLoadState = state;
    calls.add([state](IZVVideoEngineListener* l, ZVVideoEngine* e) { l->notifyLoadState(e, state); });
}

void ZVVideoEngineOpaque::notifyError_l(Error& error, Calls& calls) {
    // The watch time has to be in the logger before the error closes the record on the next line.
    mLogger->setInt32Value(kLogWatchDuration, mPlayDuration->getPlayedDuration());
    mLogger->movieFinishWithError(error);
    // The strings are copied into the call, because it runs later and the error object belongs to
    // the caller. The pointers given to the host are valid only during notifyError.
    calls.add([domain = error.getDomain(), code = error.getCode(), description = error.getDescription()](
                  IZVVideoEngineListener* l, ZVVideoEngine* e) {
        l->notifyError(e, domain.c_str(), code, description.c_str());
    });
}

int ZVVideoEngineOpaque::engineState() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEngineState;
}

int ZVVideoEngineOpaque::playbackState() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPlaybackState;
}

int ZVVideoEngineOpaque::loadState() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLoadState;
}

int ZVVideoEngineOpaque::lastUserAction() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastUserAction;
}

ZVVideoPlayerListener* ZVVideoEngineOpaque::playerListener() {
    std::lock_guard<std::mutex> lock(mMutex);
    // The engine keeps ownership, so the pointer is valid only as long as the engine's bridge
    // exists.
    return mPlayerListener.get();
}

bool ZVVideoEngineOpaque::hasMediaPlayer() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMediaPlayer != nullptr;
}

// ---- player notifications (looper thread) ----

void ZVVideoEngineOpaque::onInfo(int code, int arg, const std::string& text) {
    // Works on a copy, since the certificate check below may add to the text. With a cause
    // "certificate verify failed" and a fault F, the host reads "certificate verify failed: F".
    std::string cause = text;
    // The second test skips a text that already names the rejected check, so that the extra
    // handshake is not made for nothing.
    if (code == 0 && text.find("certificate") != std::string::npos &&
        text.find("certificate was rejected:") == std::string::npos) {
        // FFmpeg's TLS refused a direct https source without naming the
        // check: the platform verifier names it (a bounded handshake here,
        // on the looper thread, without the engine mutex).
        std::string url;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            url = mDirectUrl;
        }
        std::string host;
        int port = 0;
        // Without a host and port there is nothing to ask. The deadline is three seconds from now
        // on the steady clock, which changes of the system time do not move.
        if (httpsHostPort(url, host, port)) {
            const std::string fault = zvplatform::certverify::certificateFault(
                host, port, std::chrono::steady_clock::now() + std::chrono::seconds(3), nullptr);
            if (!fault.empty()) cause += ": " + fault;
        }
    }
    if (code == 1) {
        // The duration is asked of the player without the engine mutex.
        std::shared_ptr<ZVMediaPlayer> player;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ZVE_LOGI(this, "onPrepared");
            player = player_l();
        }
        // If the player was closed in the meantime the duration is 0, and the prepared notice is
        // still delivered.
        const int duration = player != nullptr ? player->getDuration() : 0;
        Lock lock(mMutex);
        // Set together with the duration before the host is told, so a listener that asks for the
        // duration in its prepared call gets the new value.
        mPrepared = true;
        mDuration = duration;
        Calls calls(mListener, mEngine.load());
        calls.add([](IZVVideoEngineListener* l, ZVVideoEngine* e) { l->notifyPrepared(e); });
        lock.unlock();
        calls.run();
        return;
    }

    Lock lock(mMutex);
    Calls calls(mListener, mEngine.load());
    bool upload = false;
    switch (code) {
        case 0:
            onError_l(arg, cause, calls);
            upload = true;
            break;
        case 2:
            calls.add([arg](IZVVideoEngineListener* l, ZVVideoEngine* e) { l->notifyBufferingProgress(e, arg); });
            break;
        case 3:
            // Time spent stalled does not count as watched.
            mPlayDuration->stop();
            updateLoadState_l(ZVVideoEngineLoadStateStalled, calls);
            calls.add([arg](IZVVideoEngineListener* l, ZVVideoEngine* e) { l->notifyBufferingStart(e, arg); });
            break;
        case 4:
            // The clock restarts only if the engine was playing, so buffering that ends during a
            // pause adds no watch time.
            if (mPlaybackState == ZVVideoEnginePlaybackStatePlaying) mPlayDuration->start();
            updateLoadState_l(ZVVideoEngineLoadStatePlayable, calls);
            calls.add([arg](IZVVideoEngineListener* l, ZVVideoEngine* e) { l->notifyBufferingEnd(e, arg); });
            break;
        case 5:
            onVideoRenderStart_l(calls);
            break;
        case 7:
            calls.add([](IZVVideoEngineListener* l, ZVVideoEngine* e) { l->notifySeekStart(e); });
            break;
        case 8: {
            // For this notice an argument of 0 means success and any other value a failed seek.
            const bool success = arg == 0;
            ZVE_LOGI(this, "seek complete, success:%d", success ? 1 : 0);
            mLogger->seekComplete(success);
            calls.add([success](IZVVideoEngineListener* l, ZVVideoEngine* e) { l->notifySeekComplete(e, success); });
            break;
        }
        case 9:
            onCompleted_l(calls);
            break;
        case 10:
            calls.add([](IZVVideoEngineListener* l, ZVVideoEngine* e) { l->notifyReadyToPlay(e); });
            break;
        case 11:
            calls.add([](IZVVideoEngineListener* l, ZVVideoEngine* e) { l->notifyPlayerPaused(e); });
            break;
        case 14:
            calls.add([arg](IZVVideoEngineListener* l, ZVVideoEngine* e) { l->notifyPositionUpdate(e, arg); });
            break;
        case 18:
            ZVE_LOGI(this, "player callback first av sync frame");
            mLogger->showedFirstAVSyncFrame();
            calls.add([](IZVVideoEngineListener* l, ZVVideoEngine* e) { l->notifyFirstAVSyncFrame(e); });
            break;
        case 20:
            onVideoSizeChange_l(arg, calls);
            break;
        case 24:
            ZVE_LOGI(this, "av outsync start, pos:%d", arg);
            mLogger->AVOutSyncStart(arg);
            break;
        case 25:
            ZVE_LOGI(this, "av outsync end, pos:%d", arg);
            mLogger->AVOutSyncEnd(arg);
            break;
        default:
            break;
    }
    // The switch only changed state and queued calls; the host is reached after this unlock, and
    // the upload comes last, once the host has heard of the error.
    lock.unlock();
    calls.run();
    if (upload) BaseLog::uploadVarn();
}

// The host receives the playback state, then the load state, then the error itself. The clock is
// stopped first because notifyError_l reads the played time.
void ZVVideoEngineOpaque::onError_l(int code, const std::string& cause, Calls& calls) {
    mPlayDuration->stop();
    updatePlaybackState_l(ZVVideoEnginePlaybackStateError, calls);
    updateLoadState_l(ZVVideoEngineLoadStateError, calls);
    // The description is the cause the player names (an HTTP status, a
    // system error's words, a failed certificate check, a codec without a
    // decoder); empty when it names none.
    Error error(ERROR_DOMAIN_VIDEO_OWNPLAYER, code, cause);
    if (!cause.empty()) ZVE_LOGI(this, "error %d: %s", code, cause.c_str());
    updateEngineState_l(ZVVideoEngineStateError);
    notifyError_l(error, calls);
}

void ZVVideoEngineOpaque::onVideoRenderStart_l(Calls& calls) {
    ZVE_LOGI(this, "video render start");
    // This notice, not the call to play(), marks the first start as playing. It also ends a
    // stalled load state.
    updatePlaybackState_l(ZVVideoEnginePlaybackStatePlaying, calls);
    updateLoadState_l(ZVVideoEngineLoadStatePlayable, calls);
    // The first picture is logged once per play. The flag is cleared when the play ends or the
    // address changes, and while it is set resumeOrReplay reports playing at once.
    if (!mRenderStarted) {
        mLogger->showedFirstFrame();
        mRenderStarted = true;
    }
    mPlayDuration->start();
    calls.add([](IZVVideoEngineListener* l, ZVVideoEngine* e) { l->notifyRenderStart(e); });
}

// Runs at the end of each pass. With loop on, only the finish mark is logged and the completion
// reported, and the play state and the clock carry on.
void ZVVideoEngineOpaque::onCompleted_l(Calls& calls) {
    ZVE_LOGI(this, "onCompleted, mLoop:%d", mLoop ? 1 : 0);
    mLogger->setInt32Value(kLogFinish, 1);
    // Without loop the play ends here: the time is frozen, then logged, and the stopped state is
    // queued before the completion call. mPrepared stays set, so a later play() goes on with the
    // same player.
    if (!mLoop) {
        mPlayDuration->stop();
        mLogger->setInt32Value(kLogWatchDuration, mPlayDuration->getPlayedDuration());
        mLogger->movieFinish(3);
        updatePlaybackState_l(ZVVideoEnginePlaybackStateStopped, calls);
        mSeeking = false;
        mRenderStarted = false;
    }
    calls.add([](IZVVideoEngineListener* l, ZVVideoEngine* e) { l->notifyCompletion(e); });
}

// Both sizes come packed in one integer, width in the low 16 bits and height above them. 1280 x
// 720 arrives as 720 * 65536 + 1280 = 47187200, and the mask and the shift give the two back.
void ZVVideoEngineOpaque::onVideoSizeChange_l(int arg, Calls& calls) {
    const int width = static_cast<int>(static_cast<uint32_t>(arg) & 0xffffu);
    const int height = arg >> 16;
    // Only the first size after a change of address is logged. Later changes during the same play
    // still update the stored size and reach the host.
    if (mSizePending) {
        mSizePending = false;
        mLogger->setInt32Value(kLogWidth, width);
        mLogger->setInt32Value(kLogHeight, height);
    }
    mVideoWidth = width;
    mVideoHeight = height;
    calls.add([width, height](IZVVideoEngineListener* l, ZVVideoEngine* e) { l->notifyVideoSize(e, width, height); });
}

} // namespace zvvideoengine
} // namespace ondrix
