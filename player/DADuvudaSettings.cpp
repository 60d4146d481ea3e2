// The player's pipeline setting hooks (the audio graph, the outlets and the
// render controller, the side stages, failures), the audio support tables
// and the binding of the host's window.

#include <string>
#include <utility>

#include "core/utils/AVLogger.h"
#include "core/yqbkit/Lock.h"
#include "core/yqbkit/Time.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMessageIds.h"
#include "player/AVInteractionContainer.h"
#include "player/AVPlayerHolder.h"
#include "player/DADuvuda.h"
#include "player/DADuvudaConfig.h"
#include "player/audio/AudioGraph.h"
#include "player/video/VideoOutlet.h"
#include "player/demux/MaskFormater.h"
#include "player/demux/SubFormater.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

const char* const kTag = "didi";
const char* const kFile = "zv_player";
constexpr int kScopeLevel = 0x28f0000;

// A macro, so that __func__ and __LINE__ name the place of the call. It uses this, so it works
// only in members and in lambdas that capture this.
#define SET_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)
#define SET_SCOPE(name, ...)                                                                                  \
    utils::ScopeTrackLog name(3, kScopeLevel, 0, reinterpret_cast<unsigned long long>(this), kFile, __func__, \
                              __LINE__, __VA_ARGS__)

// For values that stand alone. mLooperReady is read with acquire instead, because mHandler is used
// on the strength of it.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Two empty handles count as the same view, and an empty one never matches a set one. Two
// different window objects match when either of them recognises the other, so both directions are
// asked.
bool sameView(const yqbkit::RefPtr<AVWindow>& a, const yqbkit::RefPtr<AVWindow>& b) {
    if (a.get() == b.get()) return true;
    if (!a || !b) return false;
    return a->sameViewAs(b) || b->sameViewAs(a);
}

} // namespace

// ---- module creation ----

Strong<AVSource> DADuvuda::createAudioGraph(AVSource* parent, AVStreamResponder* upstream) {
    return Strong<AVSource>(
        new AudioGraph(kModulePlayerWrapper, parent, yqbkit::RefPtr<AVOptionStore>(mPanel.get()), upstream));
}

Strong<AVOutlet> DADuvuda::createVideoOutlet(AVSource* parent, AVStreamResponder* upstream) {
    return Strong<AVOutlet>(new VideoOutlet(0, parent, yqbkit::RefPtr<AVOptionStore>(mPanel.get()), upstream));
}

Strong<AudioOutlet> DADuvuda::createAudioOutlet(AVSource* parent, AVStreamResponder* upstream) {
    return Strong<AudioOutlet>(new AudioOutlet(0, parent, yqbkit::RefPtr<AVOptionStore>(mPanel.get()), upstream));
}

yqbkit::RefPtr<IRenderController> DADuvuda::createRenderController(AVSource* videoOutlet) {
    return yqbkit::RefPtr<IRenderController>::makeNew<RenderController>(videoOutlet, static_cast<AVSource*>(this));
}

// The module becomes a receiver only if it accepted the handler (result 0), but it is added to the
// player's sources either way. Callers hold the module in its member before they come here.
void DADuvuda::registerModule(AVSource* module) {
    if (module->setHandler(mHandler) == 0) addReceiver(module);
    if (mPlayer) mPlayer->addSource(module);
}

// ---- audio support tables ----

bool DADuvuda::isSupportChannels(int channels) { return channels == 1 || channels == 2; }

// The count is clamped at each use because key 88 can store any number in it. Only that many
// leading entries are compared, so rates left further back in the table do not count.
bool DADuvuda::isSupportSampleRate(int rate) {
    const int count = AVInteractionContainer::clampSampleRateCount(kSupportSampeRateNB.load(kRelaxed));
    const AVInteractionContainer::SampleRateTable& table = AVInteractionContainer::kSupportSampleRates;
    for (int i = 0; i < count; ++i) {
        if (table.rates[i] == rate) return true;
    }
    return false;
}

bool DADuvuda::isSupportSampleFormat(int format) {
    const int count = AVInteractionContainer::clampFormatCount(kSupportFormatNB.load(kRelaxed));
    for (int i = 0; i < count; ++i) {
        if (AVInteractionContainer::kSupportFormats[i].sampleFormat == format) return true;
    }
    return false;
}

// Stored as given, since isSupportSampleFormat clamps it before it walks the table.
void DADuvuda::setSupportFormatNB_l(int count) { kSupportFormatNB.store(count, kRelaxed); }

// Replaces the front of the class-wide table. A null list or a count of 0 or less changes nothing,
// and rates beyond the capacity are dropped. With room for them, three rates fill entries 0 to 2
// and the count becomes 3, so older entries behind them are no longer searched.
void DADuvuda::setSupprotSampleRates_l(const int* rates, int count) {
    if (rates == nullptr || count <= 0) return;
    AVInteractionContainer::SampleRateTable& table = AVInteractionContainer::kSupportSampleRates;
    const int n = count < table.capacity ? count : table.capacity;
    for (int i = 0; i < n; ++i) table.rates[i] = rates[i];
    kSupportSampeRateNB.store(n, kRelaxed);
}

// ---- hooks ----

int DADuvuda::settingGraph() {
    // With 25310 set no graph is made, and settingOutlet then connects the audio outlet straight
    // to the player. Each way out of this method returns 0, as playing without a graph is no
    // failure.
    if (getIntValue(25310, 0) != 0) {
        SET_LOG(AV_LOG_LEVEL_INFO, "by pass");
        return 0;
    }
    SET_SCOPE(track, "settingGraph");
    if (!mPlayer || !mPlayer->hasCodec(1)) {
        track.addMessage("no audio codecer");
        return 0;
    }
    // A channel count of 0, the default here, is not supported, so a player that cannot tell its
    // channels does not qualify for leaving the graph out.
    const int channels = mPlayer->getIntValue(54, 0);
    const int sampleRate = mPlayer->getIntValue(65, 0);
    const int sampleFormat = mPlayer->getIntValue(52, -1);
    const bool supportChannels = isSupportChannels(channels);
    const bool supportSampleRate = isSupportSampleRate(sampleRate);
    const bool supportSampleFormat = isSupportSampleFormat(sampleFormat);
    track.addMessage("channels:%d,sampleRate:%d,sampleFormat:%d", channels, sampleRate, sampleFormat);
    // A graph from an earlier run is kept; the support flags are then only logged.
    if (mAudioGraph) {
        track.addMessage("supportChannels:%d,supportSampleRate:%d,supportSampleFormat:%d", supportChannels ? 1 : 0,
                         supportSampleRate ? 1 : 0, supportSampleFormat ? 1 : 0);
        return 0;
    }

    float speed = 0.0f;
    // A failed read counts as 0.0, the one speed that allows the graph to be left out.
    if (mPanel->getValue(262, &speed, sizeof(speed)) != 0) speed = 0.0f;
    // Option 25136 is write-only in the option store: its field is read.
    const bool leaveOut = mPanel->values().i25136.load(kRelaxed) != 0 && supportChannels && supportSampleRate &&
                          supportSampleFormat && speed == 0.0f && getIntValue(152, 0) <= 0;
    // For example, supported stereo with 25136 set, speed 0.0 and option 152 at 0 goes without a
    // graph. A speed of 1.0, or 152 at 1, is enough to have one built.
    if (leaveOut) return 0;

    Strong<AVSource> graph = createAudioGraph(mPlayer.get(), mPlayer.get());
    if (!graph) {
        // The audio goes to its outlet as it is, as with option 25310.
        track.addMessage("no audio graph available, audio goes without");
        return 0;
    }
    setHeld(mAudioGraph, graph);
    track.addMessage("AVGraph:%p", static_cast<void*>(graph.get()));
    mPlayer->addSource(graph.get());
    if (graph->setHandler(mHandler) == 0) addReceiver(graph.get());
    // The new graph has not seen option 1200 yet, so the stored value is handed over here.
    graph->setIntValue(1200, mPanel->values().i1200.load(kRelaxed));
    return 0;
}

// Creates what is still missing and keeps outlets that exist, so it can run again. It belongs
// after settingGraph: the audio outlet takes the graph as its parent if there is one at that
// moment, else the player, and a graph made later does not move it. Only a failed direct link
// returns -1; an outlet that cannot be created is logged and passed over.
int DADuvuda::settingOutlet() {
    SET_SCOPE(track, "settingOutlet");
    if (!mPlayer) return 0;

    if (!mVideoOutlet && mPlayer->hasCodec(0)) {
        Strong<AVOutlet> video = createVideoOutlet(mPlayer.get(), mPlayer.get());
        if (video) {
            setHeld(mVideoOutlet, video);
            track.addMessage("VideoOutlet:%p", static_cast<void*>(video.get()));
            registerModule(video.get());
        } else {
            track.addMessage("no video outlet available");
        }
    }

    AVSource* parent = nullptr;
    AVStreamResponder* upstream = nullptr;
    if (mAudioGraph) {
        parent = mAudioGraph.get();
        upstream = dynamic_cast<AVStreamResponder*>(mAudioGraph.get());
    } else if (mPlayer->hasCodec(1)) {
        parent = mPlayer.get();
        upstream = mPlayer.get();
    }
    // The parent is null when there is neither a graph nor an audio codec, and then no audio
    // outlet is made.
    if (parent != nullptr && !mAudioOutlet) {
        Strong<AudioOutlet> audio = createAudioOutlet(parent, upstream);
        // In direct mode the pads are linked before the outlet is held and registered, so an
        // outlet whose link failed never gets into mAudioOutlet.
        const bool direct = mPlayer->getIntValue(1182, 0) != 0;
        if (!audio) {
            track.addMessage("no audio outlet available");
        } else if (direct && linkSpecificPadsBetweenSources(mPlayer.get(), audio.get(), 1, 4, 1) != 0) {
            const void* context = mPanel->container().logContext();
            av_logger_cprintf(AV_LOG_LEVEL_ERROR, kTag, context ? context : this, kFile, __func__, __LINE__,
                              "link AVBasePlayer to AudioOutlet for directly interaction failed");
            // This also skips the render controller step below.
            return -1;
        } else {
            setHeld(mAudioOutlet, audio);
            track.addMessage("AudioOutlet: %p, isMute: %d, AVBasePlayer mEnableInteractionRefactor: %d",
                             static_cast<void*>(audio.get()), mPanel->getIntValue(145, 0), direct ? 1 : 0);
            registerModule(audio.get());
            const DADuvudaConfig& v = mPanel->values();
            // Options set before the outlet existed were only stored, as key 358 in setIntValue
            // shows, so a new outlet is given them now.
            audio->setIntValue(25200, v.i25200.load(kRelaxed));
            audio->setIntValue(356, v.i356.load(kRelaxed));
            audio->setIntValue(358, v.i358.load(kRelaxed));
        }
    }

    // An existing controller is pointed at the current outlet, even if that is null, while a new
    // one is made only when there is a video outlet.
    if (configInt(42850, 0) != 0) {
        if (mRenderController) {
            mRenderController->updateModuleAndPlayer(mVideoOutlet.get(), static_cast<AVSource*>(this));
        } else if (mVideoOutlet) {
            mRenderController = createRenderController(mVideoOutlet.get());
        }
    }
    return 0;
}

// With 42163 set the outlet is not given the window itself, only key 14 with -1, the number
// setVideoWindow2 uses for "no previous window". Otherwise the window is copied under mWindowLock
// and handed over after the lock is released.
int DADuvuda::updateOutlet() {
    if (!mVideoOutlet) return 0;
    if (configInt(42163, 0) != 0) {
        mVideoOutlet->setIntValue(14, -1);
        return 0;
    }
    yqbkit::RefPtr<AVWindow> window;
    {
        yqbkit::ScopedLock lock(mWindowLock);
        window = mWindow;
    }
    mVideoOutlet->setVideoWindow(window);
    return 0;
}

// Common body of the two mask stages. It returns 6 when no address is set, and 0 otherwise, even
// if the stage exists already or there is no player to attach it to. The holder is passed by
// reference, so the stage lands in the caller's own member.
int DADuvuda::settingMaskStage(Strong<AVSource>& holder, int addressKey, int type, int kind, int enableKey,
                               int enableValue) {
    yqbkit::String address = mPanel->getString(addressKey);
    if (address.empty()) return 6;
    SET_SCOPE(track, type == kModuleMasker ? "settingMasker" : "settingAIBarrager");
    if (!holder && mPlayer) {
        Strong<MaskFormater> stage(new MaskFormater(kModulePlayerWrapper, mPlayer.get(), type, kind, std::move(address)));
        setHeld(holder, stage);
        track.addMessage("MaskFormater:%p", static_cast<void*>(stage.get()));
        registerModule(stage.get());
        // The value may have been set before the stage existed; later changes reach the held stage
        // through setIntValue.
        stage->setIntValue(enableKey, enableValue);
    }
    return 0;
}

int DADuvuda::settingMasker() {
    return settingMaskStage(mMaskFormater, 30030, kModuleMasker, 11, 804, mPanel->values().i804.load(kRelaxed));
}

int DADuvuda::settingAIBarrager() {
    return settingMaskStage(mBarrageFormater, 30029, kModuleAIBarrage, 13, 810, mPanel->values().i810.load(kRelaxed));
}

// Follows the pattern of settingMaskStage: 6 without a path, and a stage built only once and only
// with a player.
int DADuvuda::settingSubtitle() {
    const std::string list = subtitlePath();
    if (list.empty()) return 6;
    SET_SCOPE(track, "settingSubtitle");
    if (!mSubFormater && mPlayer) {
        yqbkit::RefPtr<const AVConfig> config(mConfig.get());
        Strong<SubFormater> stage(new SubFormater(kModulePlayerWrapper, mPlayer.get(), config, mMetrics, mPlayer.get()));
        setHeld(mSubFormater, stage);
        track.addMessage("SubFormater:%p", static_cast<void*>(stage.get()));
        registerModule(stage.get());
        // size() leaves out the terminating null, so the stage is told the length of the text
        // alone.
        stage->setValue(830, list.c_str(), list.size());
        stage->setIntValue(832, mPanel->values().i832.load(kRelaxed));
        stage->setIntValue(833, mPanel->values().i833.load(kRelaxed));
    }
    return 0;
}

// The local holder keeps its handle for the whole call. A dynamic_cast of a null pointer gives
// null, so one test covers both a missing stage and one of another type, and both answer -1.
int DADuvuda::getSubtitleContent(int64_t time, Strong<RefStr>& content, SubInfo* record) {
    const Strong<AVSource> holder = held(mSubFormater);
    auto* stage = dynamic_cast<SubFormater*>(holder.get());
    return stage ? stage->getSubtitleContent(time, content, record) : -1;
}

// Sets the holder's state to 8, queues the stop or close for the looper, and then tells the
// client, once for each player life id. Kind 6 asks for a stop, any other kind for a close, and
// kind 0 also sets mIsWillClosed.
int DADuvuda::settingPlayerFail(int code, int kind) {
    if (AVPlayerHolder* holder = mPanel->container().playerHolder()) holder->updatePlaybackState(8);
    if (mLooperReady.load(std::memory_order_acquire)) {
        AVMessage op(kMsgIsLoopBack, kModulePlayerWrapper, kModulePlayerWrapper, kind == 6 ? kOpStop : kOpClose, 0);
        op.sendType = kAVMsgPost;
        op.lifeId = mMsgLifeId.load(kRelaxed);
        mHandler->postMessage(op, 0);
        op.release();
    }
    if (kind == 0) mIsWillClosed.store(true, std::memory_order_release);
    // A second stage failing on the way down (both decoders of a file whose
    // codecs none opens) is the same failure: the client hears the first.
    const int life = mPlayerLifeId.load(kRelaxed);
    // The cause goes with the failure it belongs to; a later stage's is no more.
    const std::string cause = mOsWrapper ? mOsWrapper->takeFailureCause() : std::string();
    // The exchange tests and marks in one step, so of two stages failing together only one
    // reports. In life 4 the first failure gets the older id back and goes on; the second gets 4
    // and stops here. A new life id lets failures through again.
    if (mFailedLifeId.exchange(life, kRelaxed) == life) {
        SET_LOG(AV_LOG_LEVEL_WARN, "failure %d of a failed play not reported", code);
        return 0;
    }
    if (!cause.empty()) SET_LOG(AV_LOG_LEVEL_ERROR, "play failed: %d, %s", code, cause.c_str());
    notify(0, code, cause.empty() ? nullptr : cause.c_str());
    return 0;
}

// ---- window ----

int DADuvuda::windowConsumerId() const {
    // -1 stands for "no consumer id yet", while the looper is not ready.
    return mLooperReady.load(std::memory_order_acquire) ? mHandler->handlerId() : -1;
}

// Does not touch mWindow itself: the window travels to the looper in a kOpSetWindow message. A
// window that shows the same view as the one compared with is not sent again.
void DADuvuda::setVideoWindow_l(const yqbkit::RefPtr<AVWindow>& window, int timeoutMs) {
    checkOpenLooperThread();
    const int useTarget = configInt(42001, 0);
    const bool valid = window && window->isValid();
    const int asyncSet = getIntValue(25300, 0);
    SET_SCOPE(track, "AVWindow:%p,valid:%d,asyncSet:%d,useTarget:%d", static_cast<void*>(window.get()),
              valid ? 1 : 0, asyncSet, useTarget);

    // Two hosts' calls on one player are serialised while a target is kept.
    yqbkit::ScopedABLock targetLock(mTargetWindowLock, useTarget != 0);

    bool same;
    // Without a target the comparison is with mWindow, the window in use. With one it is with
    // mRequestedWindow, the last one asked for, which the looper may not have applied yet.
    if (useTarget <= 0) {
        yqbkit::RefPtr<AVWindow> current;
        {
            yqbkit::ScopedLock lock(mWindowLock);
            current = mWindow;
        }
        same = sameView(window, current);
        if (same) track.addMessage("same window:%p", static_cast<void*>(window.get()));
    } else {
        yqbkit::ScopedLock lock(mWindowLock);
        same = sameView(window, mRequestedWindow);
        if (same) {
            track.addMessage("same tgt window:%p", static_cast<void*>(window.get()));
        } else {
            mRequestedWindow = window;
        }
    }
    if (same) {
        // The view is the same but may have been resized, so the size that keys 19 and 20 answer
        // is refreshed.
        if (window) {
            mViewHeight.store(window->getViewHeight(false), kRelaxed);
            mViewWidth.store(window->getViewWidth(false), kRelaxed);
        }
        return;
    }

    if (!mLooperReady.load(std::memory_order_acquire)) {
        SET_LOG(AV_LOG_LEVEL_WARN, "end message is drop");
        return;
    }
    AVMessage op = operationMessage(kOpSetWindow, 0);
    op.object = new AVRefPtrPack1<AVWindow>(kCtlWindowSet, kCtlKeyWindow, window);
    int ret;
    bool direct = false;
    // With 25300 set the message is always posted and timeoutMs is ignored. Otherwise a negative
    // timeout posts, a positive one sends with that limit, and 0 uses the send without a limit.
    if (asyncSet != 0) {
        op.sendType = kAVMsgPost;
        ret = mHandler->postMessage(op, 0);
    } else {
        if (DADuvudaConfig::globalIntValue(3, 0) != 0 && configInt(49011, 0) == 2) {
            direct = true;
            op.sendType = kAVMsgDirectSend;
        }
        SET_LOG(AV_LOG_LEVEL_INFO, "timeoutMs=%d", timeoutMs);
        if (timeoutMs < 0) {
            op.sendType = kAVMsgPost;
            ret = mHandler->postMessage(op, 0);
        } else if (timeoutMs > 0) {
            ret = mHandler->sendMessage_l(op, timeoutMs);
        } else {
            ret = mHandler->sendMessage_l(op);
        }
    }
    op.release();
    track.addMessage("messageDispatchRet:%d,directlySend:%d", ret, direct ? 1 : 0);
    if (ret != 0) SET_LOG(AV_LOG_LEVEL_WARN, "end message is drop");
}

// With 42163 set the window is swapped on the caller's thread instead of by message. A valid
// window replaces mWindow; a null or invalid one takes the old window away and waits for its
// consumers.
void DADuvuda::setVideoWindow2(const yqbkit::RefPtr<AVWindow>& window, int timeoutMs) {
    if (configInt(42163, 0) == 0) {
        setVideoWindow_l(window, timeoutMs);
        return;
    }
    checkOpenLooperThread();
    const int consumerId = windowConsumerId();
    // The mutex covers only the look at mAsyncCodecer and is released before mAsyncSource is
    // asked.
    auto asyncCodecHeld = [this]() {
        {
            yqbkit::ScopedLock lock(mAsyncCodecMutex);
            if (mAsyncCodecer) return true;
        }
        return static_cast<bool>(mAsyncSource.strong());
    };
    // Both uses come after mWindow has changed, so the operation is not queued ahead of the
    // change.
    auto sendAsyncWindow = [this, &asyncCodecHeld]() {
        if (asyncCodecHeld()) sendOperation(kOpAsyncCodecWindow, 0, false, nullptr);
    };

    if (window && window->isValid()) {
        yqbkit::RefPtr<AVWindow> current;
        {
            yqbkit::ScopedLock lock(mWindowLock);
            current = mWindow;
        }
        SET_LOG(AV_LOG_LEVEL_INFO, "new:%p, old:%p", static_cast<void*>(window.get()),
                static_cast<void*>(current.get()));
        yqbkit::RefPtr<AVWindow> previous;
        // The current window counts as previous only while this player is still a consumer of it.
        // If it is not, setting the very same window again goes through instead of returning
        // early.
        if (current && current->testConsumer(consumerId)) previous = current;
        if (window.get() == previous.get() || (previous && sameView(window, previous))) return;

        {
            yqbkit::ScopedLock lock(mWindowLock);
            mWindow = window;
        }
        window->removeConsumer(yqbkit::TimeDelta(), consumerId);
        sendAsyncWindow();
        // mVideoOutlet is read only under the shared lock. If that is not free, the caller does
        // not wait and the outlet is not told here; the window is in mWindow already.
        if (mSharedMutex.tryLockShared()) {
            if (mVideoOutlet) mVideoOutlet->setIntValue(14, previous ? previous->windowId() : -1);
            SET_LOG(AV_LOG_LEVEL_INFO, "VideoOutlet:%p", static_cast<void*>(mVideoOutlet.get()));
            mSharedMutex.unlockShared();
        }
        return;
    }

    // This copy keeps the old window reachable after mWindow has been dropped.
    yqbkit::RefPtr<AVWindow> old;
    {
        yqbkit::ScopedLock lock(mWindowLock);
        old = mWindow;
    }
    SET_LOG(AV_LOG_LEVEL_INFO, "old:%p", static_cast<void*>(old.get()));
    if (!old) {
        SET_LOG(AV_LOG_LEVEL_INFO, "timeout:%d", 0);
        return;
    }
    {
        yqbkit::ScopedLock lock(mWindowLock);
        mWindow.drop();
    }
    sendAsyncWindow();
    // Waits up to 10 seconds, so it runs with mWindowLock released; mWindow is already empty, and
    // nobody can pick up the old window from it meanwhile.
    const bool timedOut = old->removeConsumer(yqbkit::TimeDelta::fromSeconds(10), -1);
    SET_LOG(AV_LOG_LEVEL_INFO, "timeout:%d", timedOut ? 1 : 0);
}

// ---- asynchronous decoder ----

void DADuvuda::setAsyncCodecWindow() {
    Strong<AVSource> boxed = mAsyncSource.strong();
    yqbkit::RefPtr<AVWindow> window;
    {
        yqbkit::ScopedLock lock(mWindowLock);
        window = mWindow;
    }
    SET_LOG(AV_LOG_LEVEL_INFO, "window, %p, codec:%p", static_cast<void*>(window.get()),
            static_cast<void*>(boxed.get()));
    if (!boxed) return;
    SET_LOG(AV_LOG_LEVEL_INFO, "window, %p", static_cast<void*>(window.get()));
    // The pack lives on the stack and is valid only during write(). The window in it may be null,
    // which is how a removed window is passed on.
    AVRefPtrCtlPack2<AVWindow> pack(kCtlNewVideoWindow, 1155, 1, kCtlKeyWindow, window);
    boxed->write(&pack);
}

void DADuvuda::closeAsyncCodec() {
    // The strong handle is taken before the reset, so the source can still be closed after the
    // member has let go of it.
    Strong<AVSource> boxed = mAsyncSource.strong();
    mAsyncSource.reset(static_cast<AVSource*>(nullptr));
    if (boxed) {
        SET_LOG(AV_LOG_LEVEL_INFO, "AVCodecer2:%p", static_cast<void*>(boxed.get()));
        boxed->close();
    }
    // A non-zero 347 leaves mAsyncCodecer open and in place; only the source above has been
    // closed.
    if (getIntValue(347, 0) != 0) return;
    Light<AVCodecer> held;
    {
        yqbkit::ScopedLock lock(mAsyncCodecMutex);
        // Moved out under the mutex and closed outside it, so another thread asking for the
        // decoder does not wait for close().
        held = std::move(mAsyncCodecer);
    }
    if (held) {
        SET_LOG(AV_LOG_LEVEL_INFO, "AVCodecer:%p", static_cast<void*>(held.get()));
        held->close();
    }
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
