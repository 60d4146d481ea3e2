// The player's lifecycle: the public operations that turn host calls into
// operation messages, and the looper-side handlers that drive the wrapper.

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

#include <json/json.h>

#include "core/utils/AVJson.h"
#include "core/utils/AVLogger.h"
#include "core/yqbkit/UnExpected.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMessageIds.h"
#include "player/AVPlayerHolder.h"
#include "player/DADuvuda.h"
#include "player/DADuvudaConfig.h"
#include "player/PipelineLoader.h"
#include "player/PlayerTraits.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

const char* const kTag = "didi";
const char* const kFile = "zv_player";
constexpr int kScopeLevel = 0x28f0000;

// Uses `this`, so it works in member functions and in lambdas that capture `this`, not in the free
// helpers below.
#define DAD_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)
#define DAD_SCOPE(name, ...)                                                                                  \
    utils::ScopeTrackLog name(3, kScopeLevel, 0, reinterpret_cast<unsigned long long>(this), kFile, __func__, \
                              __LINE__, __VA_ARGS__)
// The module list of the "prepared" and "stop" scope lines.
#define DAD_MODULES_FORMAT                                                                                  \
    "AVOsWrapper:%p,AVLooper:%p,AVPlayer:%p,AVFormater:%p,AVCodecPoolG:%p,VideoDecoder:%p,AudioDecoder:%p," \
    "AudioGraph:%p,VideoOutlet:%p,AudioOutlet:%p,MaskFormater:%p,SubFormater:%p,AVPlayerHolder:%p"
// Must supply the same 13 pointers in the same order as DAD_MODULES_FORMAT; a module added to one
// has to be added to the other.
#define DAD_MODULES_ARGS(holder)                                                                              \
    static_cast<void*>(mOsWrapper.get()), static_cast<void*>(mLooper.get()), static_cast<void*>(mPlayer.get()), \
        static_cast<void*>(mFormater.get()), static_cast<void*>(mCodecPool.get()),                            \
        static_cast<void*>(mDecoders[0].get()), static_cast<void*>(mDecoders[1].get()),                       \
        static_cast<void*>(mAudioGraph.get()), static_cast<void*>(mVideoOutlet.get()),                        \
        static_cast<void*>(mAudioOutlet.get()), static_cast<void*>(mMaskFormater.get()),                      \
        static_cast<void*>(mSubFormater.get()), static_cast<void*>(holder)

// Player states (its utils::AVState).
enum : int {
    // The numbers do not follow the course of a play (kPrepared is 4, kPlaying is 3), so compare
    // states by name and not with < or >.
    kIdle = 0,
    kPreparing = 1,
    kOpened = 2,
    kPlaying = 3,
    kPrepared = 4,
    kStopped = 6,
    kEnded = 7,
};

bool isStopped(int state) { return state == kStopped || state == kEnded; }

bool hasPrefix(const char* text, const char* prefix) { return strncasecmp(text, prefix, std::strlen(prefix)) == 0; }

// The descriptor of a "pipe:N" address: N when it is all digits, names no
// standard stream, and is an open pipe (FIFO) of this process; -1 otherwise.
// Only a pipe is taken, so an address from outside can never make the
// player close a socket, a file or the output of the process.
int pipeDescriptor(const char* url) {
    // The caller has already matched "pipe:", so skipping 5 characters stays inside the text.
    const char* digits = url + 5; // after "pipe:"
    if (*digits == '\0') return -1;
    long long value = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return -1;
        value = value * 10 + (*p - '0');
        // Checked after each digit, so value is at most INT_MAX before the next multiplication and
        // cannot overflow a long long. "pipe:2147483648" is refused at its last digit.
        if (value > INT_MAX) return -1;
    }
    if (value <= STDERR_FILENO) return -1;
    struct stat st;
    if (fstat(static_cast<int>(value), &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
    return static_cast<int>(value);
}

int64_t load(const std::atomic<int64_t>& slot) { return slot.load(std::memory_order_relaxed); }

// Fills a missing (0) timing value.
void fill(std::atomic<int64_t>& slot, int64_t value) {
    // The first value known for a slot wins, and a 0 is not written because it stands for "not
    // reached yet".
    if (slot.load(std::memory_order_relaxed) == 0 && value != 0) slot.store(value, std::memory_order_relaxed);
}

// A missing module answers 0, which fill() then ignores, so callers need no null check of their
// own.
int64_t moduleInt64(AVSource* module, int key) {
    return module ? static_cast<int64_t>(module->getInt64Value(key, 0)) : 0;
}

} // namespace

// ---- messages ----

int DADuvuda::sendOperation(int code, int parameter, bool direct, const char* name) {
    // Runs the operation on the looper and returns its result, or -1 when the looper is not ready.
    // After the fallback to postOperation() below, the result tells only whether the message was
    // queued.
    if (!mLooperReady.load(std::memory_order_acquire)) return -1;
    // A call from a callback of a message being dispatched (on the looper
    // thread, or on a host thread inside a direct send): the looper cannot
    // answer the thread that is dispatching for it (a queued send would wait
    // for ever, a direct one would take the locks the thread holds), so the
    // operation is queued where a send would go and runs after the current
    // message.
    if (mHandler->isDispatchingThread()) {
        DAD_LOG(AV_LOG_LEVEL_WARN, "send while dispatching, post op:%d", code);
        return postOperation(code, parameter, AVLooper::kPostUrgent);
    }
    AVMessage op = operationMessage(code, parameter);
    if (direct) {
        DAD_LOG(AV_LOG_LEVEL_INFO, "directly send");
        op.sendType = kAVMsgDirectSend;
    }
    int ret;
    // Operations sent without a name, such as pause and resume, do not consult key 49026 and so go
    // out without a timeout.
    const int timeout = name != nullptr ? configInt(49026, 0) : 0;
    if (timeout > 0) {
        const bool isClose = std::strcmp(name, "close") == 0;
        av_logger_cprintf(isClose ? AV_LOG_LEVEL_INFO : AV_LOG_LEVEL_WARN, kTag, this, kFile, __func__, __LINE__,
                          "set %s timeout %d", name, timeout);
        ret = mHandler->sendMessage_l(op, timeout);
    } else {
        ret = mHandler->sendMessage_l(op);
    }
    op.release();
    return ret;
}

int DADuvuda::postOperation(int code, int parameter, unsigned flags) {
    // The return value covers the queuing alone: the operation runs later and its own result does
    // not reach the caller.
    if (!mLooperReady.load(std::memory_order_acquire)) return -1;
    AVMessage op = operationMessage(code, parameter);
    op.sendType = kAVMsgPost;
    const int ret = mHandler->postMessage(op, flags);
    op.release();
    return ret;
}

// ---- data source ----

int DADuvuda::getProtocolType(const char* url) {
    if (url == nullptr) return 0;
    if (hasPrefix(url, "mem")) return 7;
    if (std::strstr(url, "m3u8") != nullptr) return 5;
    if (std::strstr(url, "mpd") != nullptr) return 6;
    // Longer prefixes have to be tested before the ones they contain: with "http" first, "https"
    // and "httpk" addresses would both answer 1. The same holds for "rtmps" and the prefixes
    // ending in "phs" below.
    if (hasPrefix(url, "https")) return 2;
    if (hasPrefix(url, "httpk")) return 8;
    if (hasPrefix(url, "http")) return 1;
    if (hasPrefix(url, "file") || hasPrefix(url, "pipe")) return 0;
    if (hasPrefix(url, "rtmps")) return 4;
    if (hasPrefix(url, "rtmp")) return 3;
    if (hasPrefix(url, "mdl")) return 9;
    if (hasPrefix(url, "cnphs") || hasPrefix(url, "cfphs") || hasPrefix(url, "crphs")) return 11;
    if (hasPrefix(url, "cnph") || hasPrefix(url, "cfph") || hasPrefix(url, "crph")) return 10;
    if (hasPrefix(url, "live")) return 12;
    // A scheme not listed above gives 13; a plain path without "://" gives 0, the same as "file"
    // and "pipe".
    if (std::strstr(url, "://") != nullptr) return 13;
    return 0;
}

int DADuvuda::setDataSource(const char* url) {
    checkOpenLooperThread();
    const int state = getState();
    DAD_SCOPE(track, "state:%d,pathLen:%d", state, url != nullptr ? static_cast<int>(std::strlen(url)) : 0);
    // A source is taken before the first prepare or after a stop. In other states the call changes
    // nothing and still answers 0, even for a null address.
    const bool accepting = state == kIdle || isStopped(state);
    if (url == nullptr) return accepting ? -1 : 0;
    if (!accepting) return 0;
    if (std::strlen(url) < 6) return -1;

    // A "pipe:N" address is checked before anything changes, so a refused
    // one leaves the previous source and its descriptor as they were.
    int newFd = 0;
    if (hasPrefix(url, "pipe:")) {
        newFd = pipeDescriptor(url);
        if (newFd < 0) {
            DAD_LOG(AV_LOG_LEVEL_WARN, "not a pipe, source refused");
            return -1;
        }
    }

    mProtocolType.store(getProtocolType(url), std::memory_order_relaxed);
    // The player owns the descriptor of its pipe source, with 0 meaning none. Replacing the source
    // closes the old one, except when the new address names the same number: setting "pipe:7"
    // twice must leave 7 open.
    const int oldFd = mPipeFd.exchange(0);
    if (oldFd > 0 && oldFd != newFd) {
        DAD_LOG(AV_LOG_LEVEL_INFO, "close fd:%d", oldFd);
        ::close(oldFd);
    }
    mPipeFd.store(newFd, std::memory_order_relaxed);

    const int ret = setUrl(url);
    // stop() and fastStop() set mNewSource to 1; a source accepted after a stop clears it again.
    if (ret == 0 && isStopped(state)) {
        DAD_LOG(AV_LOG_LEVEL_INFO, "new datasource");
        mNewSource.store(0, std::memory_order_relaxed);
    }
    return ret;
}

// ---- prepare ----

int DADuvuda::prepare_l() {
    checkOpenLooperThread();
    const int state = getState();
    DADuvudaConfig& v = mPanel->values();
    // i444 chooses whether the caller waits: 0 sends the prepare and waits for its result, another
    // value queues it from idle.
    const bool post = v.i444.load(std::memory_order_relaxed) != 0;
    DAD_SCOPE(track, "state:%d,post:%d", state, post ? 1 : 0);

    const bool inacc = configInt(46000, 0) > 0;
    mInaccRateSeek.store(inacc, std::memory_order_relaxed);
    DAD_LOG(AV_LOG_LEVEL_INFO, "enableInaccRateSeek :%s", inacc ? "true" : "false");
    v.postRadioMode.store(configInt(46030, 0) > 0 ? 1 : 0, std::memory_order_relaxed);

    // Option key of each text and the group number under which parseSDKParams() receives it. Empty
    // texts are skipped.
    static const struct {
        int key;
        int group;
    } kSdkTexts[] = {{30032, 703}, {30033, 704}, {30034, 701}, {30035, 702}};
    for (const auto& sdk : kSdkTexts) {
        const yqbkit::String text = mPanel->getString(sdk.key);
        if (!text.empty()) parseSDKParams(sdk.group, text.c_str(), static_cast<int>(text.size()));
    }

    if (AVPlayerHolder* holder = mPanel->container().playerHolder()) {
        // The holder gets 1 for protocol type 0 (files, pipes and plain paths) and 0 for every
        // other type.
        holder->setProtocolType(mProtocolType.load(std::memory_order_relaxed) == 0 ? 1 : 0);
        holder->sendEvent(1, 0, 0, nullptr, nullptr);
    }

    {
        yqbkit::ScopedLock lock(mConfigLock);
        // Pending settings are committed once and then dropped, so a later prepare finds
        // mOwnConfig empty and skips this. It has to happen before the prepare message goes out,
        // because prepare() reads its settings through configInt().
        if (mOwnConfig) {
            mOwnConfig->commit();
            mOwnConfig.drop();
        }
        // The configuration no longer changes: read once for this play.
        mSkipSmallLife.store(mConfig->getIntValue(49002, 0) == 2, std::memory_order_relaxed);
    }

    int ret;
    if (!post) {
        ret = sendOperation(kOpPrepare, 0, DADuvudaConfig::globalIntValue(3, 0) != 0, "prepare");
    } else if (state == kIdle) {
        // The state changes before the message is queued. A second prepare_l() arriving before the
        // looper runs the first then falls to the last branch and returns 0 instead of queuing
        // another prepare.
        setState(kPreparing);
        ret = postOperation(kOpPrepare, 0, 0);
    } else if (isStopped(state)) {
        // From a stopped state the caller waits for the result even though i444 asks for posting;
        // prepare() then restarts through wraperStart() without another open().
        ret = sendOperation(kOpPrepare, 0, false, "prepare");
    } else {
        return 0;
    }
    if (ret != 0) DAD_LOG(AV_LOG_LEVEL_WARN, "message is drop");
    return ret;
}

int DADuvuda::prepareMix(const PipelineLoadParams& params) {
    checkOpenLooperThread();
    // The loader gets its parameters before the prepare is issued. Without a loader they go unused
    // and this is a plain prepare_l().
    if (yqbkit::RefPtr<PipelineLoader> loader = mPanel->container().pipelineLoader()) loader->load(params);
    return prepare_l();
}

int DADuvuda::prepare() {
    DAD_SCOPE(track, "checkStart:%d,skipSmallLife:%d", configInt(49001, 0) == 2 ? 1 : 0,
              configInt(49002, 0) == 2 ? 1 : 0);
    if (mOsWrapper) {
        // Makes this player reachable through the wrapper's box; close() puts null back, so the
        // box does not keep pointing here after the play.
        mOsWrapper->playerBox().reset(static_cast<AVBaseClass*>(this));
        mOsWrapper->takeFailureCause(); // an earlier play's, never reported
    }
    const int k42508 = configInt(42508, 0);
    DADuvudaConfig& v = mPanel->values();
    // Clears what an earlier play or close left behind. mIsWillClosed matters most: close_l() sets
    // it, and start(), pause() and resume() turn back while it is set.
    mPlayCalled.store(false, std::memory_order_relaxed);
    mIsWillClosed.store(false, std::memory_order_release);
    v.i1027.store(0, std::memory_order_relaxed);

    const int state = getState();
    // kPreparing belongs here as well as kIdle, because prepare_l() sets it before it queues this
    // operation.
    if (state == kIdle || state == kPreparing) {
        speedSamplerReset(2000);
        // Only tried, never waited for: when the lock is taken exclusively elsewhere, the
        // estimator is left as it is and the prepare goes on.
        if (mSharedMutex.tryLockShared()) {
            configureBandwidthEstimator();
            mSharedMutex.unlockShared();
        }
        int ret = open();
        if (ret != 0) {
            // With global setting 5 on, a failed open still ends in kOpened, so a later stop_l()
            // or close_l() takes its full path rather than the short one for an idle player. The
            // error is returned either way.
            if (DADuvudaConfig::globalIntValue(5, 0) != 0) setState(kOpened);
            return ret;
        }
        track.addMessage("AVPlayer:%p", static_cast<void*>(mPlayer.get()));
        // With key 42508 at 1 the wrapper stays unstarted after the open; start() starts it when
        // it finds the player in kOpened.
        if (k42508 != 1) ret = wraperStart();
        if (ret == 0 && v.i422.load(std::memory_order_relaxed) != 0) {
            const int codecMode = v.i25145.load(std::memory_order_relaxed);
            if (codecMode == 1) {
                setCodecPool(-1);
            } else if (codecMode == 0) {
                // Looks for an asynchronous codec that already exists. The mutex covers just this
                // look, so asyncInitCodec() is called without holding it.
                bool hasCodecer;
                {
                    yqbkit::ScopedLock lock(mAsyncCodecMutex);
                    hasCodecer = static_cast<bool>(mAsyncCodecer);
                }
                if (!hasCodecer && !mAsyncSource.strong()) asyncInitCodec();
            }
        }
        // Not tied to ret: once open() has succeeded, the host gets 64 even if the wrapper's start
        // failed. A return to idle or a pending close holds it back.
        if (getState() != kIdle && !mIsWillClosed.load(std::memory_order_acquire)) notify(64, 0, nullptr);
        return ret;
    }
    if (isStopped(state)) return wraperStart();
    if (mPlayer && mPlayer->isPreloaded()) {
        DAD_LOG(AV_LOG_LEVEL_WARN, "already preloaded, just start");
        return wraperStart();
    }
    return -1;
}

int DADuvuda::settingPlayReadied() {
    prepared();
    return 0;
}

// Completes a prepare: moves to kPrepared, tells the holder and the host, then carries out a start
// or pause that was asked for in the meantime.
void DADuvuda::prepared() {
    AVPlayerHolder* holder = mPanel->container().playerHolder();
    DAD_SCOPE(track, DAD_MODULES_FORMAT, DAD_MODULES_ARGS(holder));
    const int state = getState();
    if (state == kIdle || isStopped(state)) {
        track.addMessage("invalid state:%d", state);
        return;
    }
    // Must come before the start() below, which begins playback in kPrepared but in kPreparing or
    // kOpened would merely note the request again.
    setState(kPrepared);
    if (holder) holder->sendEvent(12, 0, 0, nullptr, nullptr);
    // Read before notify(), so the choice below does not change if the flag is altered while the
    // host is being told.
    const bool playCalled = mPlayCalled.load(std::memory_order_relaxed);
    DAD_LOG(AV_LOG_LEVEL_INFO, "prepared beofre, mPlayCalled:%d, enableNotifyPreparedInAllCase:%d",
            playCalled ? 1 : 0, configInt(49039, 0) == 3 ? 1 : 0);
    notify(2, mMetrics ? mMetrics->getIntValue(10000, 0) : 0, nullptr);
    // The remembered start goes before the remembered pause, so a player with both requests ends
    // up started and then paused.
    if (playCalled) start();
    if (mUserPaused.load(std::memory_order_relaxed) == 1) pause();
    if (mLooping.load(std::memory_order_relaxed)) mLoopedCount.store(0, std::memory_order_relaxed);
}

// ---- start ----

int DADuvuda::start_l(bool async) {
    checkOpenLooperThread();
    const int state = getState();
    const bool post = mPanel->values().i415.load(std::memory_order_relaxed) != 0;
    DAD_SCOPE(track, "state:%d,post:%d", state, post ? 1 : 0);
    // A new start cancels a pause remembered between loops, which prepared() would otherwise carry
    // out.
    mUserPaused.store(0, std::memory_order_relaxed);
    // The async flag becomes pause-on-start only when key 1120 is 0 both in the option values and
    // through getIntValue(); otherwise mPauseOnStart keeps its earlier value.
    if (mPanel->values().i1120.load(std::memory_order_relaxed) == 0 && getIntValue(1120, 0) == 0) {
        mPauseOnStart.store(async, std::memory_order_relaxed);
    }
    const int parameter = async ? 1 : 0;
    // With i415 set the result says only that the start was queued; otherwise it is the answer of
    // the operation itself. Global setting 3 makes the send a direct one.
    const int ret = post ? postOperation(kOpStart, parameter, 0)
                         : sendOperation(kOpStart, parameter, DADuvudaConfig::globalIntValue(3, 0) != 0, "start");
    if (ret != 0) DAD_LOG(AV_LOG_LEVEL_WARN, "message is drop");
    return ret;
}

int DADuvuda::start() {
    // What a start does depends on the state: it resumes a paused play, restarts a stopped one,
    // begins a prepared one, and in the states before that is remembered for prepared().
    const int state = getState();
    DAD_SCOPE(track, "state:%d", state);
    const int k42508 = configInt(42508, 0);
    mPositionFlag.store(configInt(42061, 0) != 0, std::memory_order_relaxed);
    const bool closing = mIsWillClosed.load(std::memory_order_acquire);
    if (state == kIdle || closing) {
        track.addMessage("break by state:%d,mIsWillClosed:%d", state, closing ? 1 : 0);
        return -1;
    }
    if (state == kPlaying) {
        if (mPlayer && mPlayer->isPause()) resume();
        return 0;
    }
    if (isStopped(state)) {
        // A restart has to pass through prepared() again, which finds this flag and calls start()
        // a second time, then in kPrepared.
        mPlayCalled.store(true, std::memory_order_relaxed);
        mHttpReqCount.store(0, std::memory_order_relaxed);
        const bool looping = mLooping.load(std::memory_order_relaxed);
        // A loop keeps its life id and a fresh play gets a new one, so messages of the two plays
        // carry different ids.
        if (!looping) mPlayerLifeId.fetch_add(1, std::memory_order_relaxed);
        const int ret = wraperStart();
        if (ret == 0) setState(kPlaying);
        // For a loop, posts the subtitle information message and then a switch to the subtitle in
        // i833. The first carries the current life id, which a loop has left unchanged.
        if (looping && mPanel->values().i361.load(std::memory_order_relaxed) != 0 &&
            mLooperReady.load(std::memory_order_acquire)) {
            AVMessage sub(kMsgIsSubInfo, kModulePlayerWrapper, kModuleBasePlayer, 0, 0);
            sub.lifeId = mPlayerLifeId.load(std::memory_order_relaxed);
            mHandler->postMessage(sub, 0);
            sub.release();
            postOperation(kOpSwitchSubtitle, mPanel->values().i833.load(std::memory_order_relaxed), 0);
        }
        return ret;
    }
    if (state == kPrepared) {
        mPlayCalled.store(false, std::memory_order_relaxed);
        // With pause-on-start the state stays kPrepared and the holder gets no event 2, but the
        // player's play() still runs and is told to pause itself through its argument.
        const bool autoPause = mPauseOnStart.load(std::memory_order_relaxed);
        if (!autoPause) {
            setState(kPlaying);
            if (AVPlayerHolder* holder = mPanel->container().playerHolder()) {
                holder->sendEvent(2, 0, 0, nullptr, nullptr);
            }
        }
        notify(76, 0, nullptr);
        if (mPlayer && mPlayer->isPause()) resume();
        if (mPlayer) mPlayer->play(autoPause);
        return 0;
    }
    // Preparing or opened: start once prepared.
    if (state == kOpened && k42508 != 0) {
        DAD_LOG(AV_LOG_LEVEL_INFO, "live pre-prepare, start player.");
        wraperStart();
    }
    // prepared() reads this flag and calls start() again once the player is ready. The caller gets
    // 0 although nothing is playing yet.
    mPlayCalled.store(true, std::memory_order_relaxed);
    return 0;
}

// ---- pause and resume ----

int DADuvuda::pause_l(bool async) {
    checkOpenLooperThread();
    const int state = getState();
    DAD_SCOPE(track, "async:%d,state:%d,playState:%d", async ? 1 : 0, state,
              mUserPaused.load(std::memory_order_relaxed));
    if (state == kOpened || state == kPlaying || state == kPrepared) {
        // A synchronous pause is sent directly. An asynchronous one, or one arriving after
        // close_l() has set mIsWillClosed, is queued as urgent so the caller does not wait for it.
        const int ret = async || mIsWillClosed.load(std::memory_order_acquire)
                            ? postOperation(kOpPause, 0, AVLooper::kPostUrgent)
                            : sendOperation(kOpPause, 0, true, nullptr);
        if (ret != 0) DAD_LOG(AV_LOG_LEVEL_WARN, "message is drop");
        return ret;
    }
    // Between two rounds of a loop there is nothing to pause, so the wish is kept in mUserPaused
    // and prepared() carries it out in the next round.
    if (mLooping.load(std::memory_order_relaxed)) mUserPaused.store(1, std::memory_order_relaxed);
    return 0;
}

int DADuvuda::pause() {
    DAD_SCOPE(track, "state:%d", getState());
    // A closing player is not paused any more; when looping, the wish is kept the same way as in
    // pause_l(). The answer is 0 in both cases.
    if (mIsWillClosed.load(std::memory_order_acquire)) {
        if (mLooping.load(std::memory_order_relaxed)) mUserPaused.store(1, std::memory_order_relaxed);
        track.addMessage("will closed");
        return 0;
    }
    return wraperPause();
}

int DADuvuda::resume_l() {
    checkOpenLooperThread();
    const int state = getState();
    DAD_SCOPE(track, "state:%d,playState:%d", state, mUserPaused.load(std::memory_order_relaxed));
    // Narrower than pause_l(): kPrepared is not taken here. In the states left out, a looping
    // player just forgets a remembered pause, so prepared() will not pause the next round.
    if (state == kOpened || state == kPlaying) {
        const bool post = mPanel->values().i414.load(std::memory_order_relaxed) != 0;
        const int ret = post ? postOperation(kOpResume, 0, AVLooper::kPostUrgent)
                             : sendOperation(kOpResume, 0, true, nullptr);
        if (ret == 0) {
            DAD_LOG(AV_LOG_LEVEL_INFO, "post:%d,direct:%d", post ? 1 : 0, post ? 0 : 1);
        } else {
            DAD_LOG(AV_LOG_LEVEL_WARN, "message droped");
        }
        return ret;
    }
    if (mLooping.load(std::memory_order_relaxed)) mUserPaused.store(0, std::memory_order_relaxed);
    return 0;
}

int DADuvuda::resume() {
    DAD_SCOPE(track, "state:%d", getState());
    if (mIsWillClosed.load(std::memory_order_acquire)) {
        if (mLooping.load(std::memory_order_relaxed)) mUserPaused.store(0, std::memory_order_relaxed);
        track.addMessage("will closed");
        return 0;
    }
    notify(76, 0, nullptr);
    return wraperResume();
}

// ---- stop ----

int DADuvuda::stop_l(bool withPause) {
    checkOpenLooperThread();
    const int state = getState();
    DAD_SCOPE(track, "state:%d", state);
    // Nothing runs in these states, so a repeated stop answers 0 without a message. A player that
    // is still preparing does go on to be stopped.
    if (state == kIdle || isStopped(state)) return 0;
    DADuvudaConfig& v = mPanel->values();
    v.i25001.store(0, std::memory_order_relaxed);

    // In posting mode the formater is told to stop from the calling thread, without waiting for
    // the looper to reach the stop operation. If the shared lock cannot be had at once, the signal
    // is skipped and the normal stop below still follows.
    if (v.i444.load(std::memory_order_relaxed) != 0 && mSharedMutex.tryLockShared()) {
        if (mFormater) {
            DAD_LOG(AV_LOG_LEVEL_INFO, "stop IO directly");
            AVCtlPack0 pack(kCtlSignalStop);
            mFormater->write(&pack);
        }
        mSharedMutex.unlockShared();
    }

    // Has to run before the stop operation, because it reads times from modules that are still in
    // place.
    generateStopInfo();

    int ret;
    // With withPause the pause takes effect directly while the stop is only queued, so the return
    // value is that of the queuing. Otherwise the caller gets the result of the stop itself.
    if (withPause) {
        if (sendOperation(kOpPause, 0, true, nullptr) != 0) DAD_LOG(AV_LOG_LEVEL_WARN, "message is drop");
        ret = postOperation(kOpStop, 0, 0);
    } else {
        ret = sendOperation(kOpStop, 0, DADuvudaConfig::globalIntValue(3, 0) != 0, "stop");
    }
    if (ret != 0) DAD_LOG(AV_LOG_LEVEL_WARN, "message is drop");
    return ret;
}

void DADuvuda::stop() {
    DAD_SCOPE(track, DAD_MODULES_FORMAT, DAD_MODULES_ARGS(mPanel->container().playerHolder()));
    resetSeekInfo();
    wraperStop();
    // Stays 1 until setDataSource() accepts a source after the stop.
    mNewSource.store(1, std::memory_order_relaxed);
    notify(79, 0, nullptr);
}

int DADuvuda::fastStop(bool fast) {
    DAD_SCOPE(track, "fast:%d", fast ? 1 : 0);
    resetSeekInfo();
    // The same steps as stop(), with the wrapper's fast stop in the middle. The flag and
    // notification 79 follow even when it returns an error, which is passed on.
    const int ret = wraperFastStop(fast);
    mNewSource.store(1, std::memory_order_relaxed);
    notify(79, 0, nullptr);
    return ret;
}

void DADuvuda::generateStopInfo() {
    DADuvudaConfig& v = mPanel->values();
    // Unless key 846 is 3 nothing is collected, and stopInfo() keeps returning the text of an
    // earlier stop or an empty one.
    if (v.i846.load(std::memory_order_relaxed) != 3) return;
    std::atomic<int64_t>* t = v.playTimes;

    // The modules are read only while the pipeline is not being torn down.
    if (mSharedMutex.tryLockShared()) {
        AVSource* video = mDecoders[0].get();
        AVSource* audio = mDecoders[1].get();
        fill(t[DADuvudaConfig::kFirstAudioFrameDecodedTime], moduleInt64(audio, 468));
        fill(t[DADuvudaConfig::kFirstVideoFrameDecodedTime], moduleInt64(video, 467));
        struct {
            DADuvudaConfig::PlayTime slot;
            int key;
            AVSource* outlet;
        } const kOutletTimes[] = {
            {DADuvudaConfig::kVideoDeviceOpenedTime, 433, mVideoOutlet.get()},
            {DADuvudaConfig::kAudioDeviceOpenedTime, 435, mAudioOutlet.get()},
            {DADuvudaConfig::kFirstVideoFrameRenderedTime, 436, mVideoOutlet.get()},
        };
        for (const auto& o : kOutletTimes) {
            // The option store is asked first and the outlet, under the same key, only when the
            // store has 0. If the store answers 0 for key 433 and the video outlet 1200, the slot
            // gets 1200, provided it was still empty.
            int64_t value = static_cast<int64_t>(mPanel->getInt64Value(o.key, 0));
            if (value == 0) value = moduleInt64(o.outlet, o.key);
            fill(t[o.slot], value);
        }
        fill(t[DADuvudaConfig::kFirstVideoFrameToDecodeTime], moduleInt64(video, 480));
        fill(t[DADuvudaConfig::kFirstAudioFrameToDecodeTime], moduleInt64(audio, 480));
        mSharedMutex.unlockShared();
    }

    // Indexed by PlayTime, so the names must stay in the order of that enum; a value added there
    // needs its name at the same position. These strings become the keys of the output.
    static const char* const kNames[DADuvudaConfig::kPlayTimeCount] = {
        "player_create_time",
        "inited_time",
        "prepared_time",
        "start_time",
        "dns_solved_time",
        "offer_send_time",
        "answer_recv_time",
        "ice_connected_time",
        "first_audio_packet_time",
        "first_audio_frame_time",
        "first_audio_frame_todecode_time",
        "first_audio_frame_decoded_time",
        "first_video_packet_time",
        "first_video_frame_time",
        "first_video_frame_todecode_time",
        "first_video_frame_decoded_time",
        "video_device_opended_time",
        "first_video_frame_rendered_time",
        "audio_device_opened_time",
    };
    // Members are written in this order (Json::Value keeps keys sorted, so
    // the object is assembled by hand from compact member texts).
    std::string text = "{";
    // Every slot is written, reached or not, so the text begins like
    // {"player_create_time":100,"inited_time":0, when the second slot was never filled.
    for (int i = 0; i < DADuvudaConfig::kPlayTimeCount; ++i) {
        if (i > 0) text += ',';
        text += utils::compactJsonText(Json::Value(kNames[i]));
        text += ':';
        text += utils::compactJsonText(Json::Value(static_cast<Json::Int64>(load(t[i]))));
    }
    text += '}';
    // The text is complete before the lock is taken, so stopInfo() on another thread waits for no
    // more than the move.
    yqbkit::ScopedLock lock(mStopInfoLock);
    mStopInfo = std::move(text);
}

std::string DADuvuda::stopInfo() const {
    // Returns a copy made under the lock, which stays valid when a later stop replaces mStopInfo.
    yqbkit::ScopedLock lock(mStopInfoLock);
    return mStopInfo;
}

// ---- close ----

int DADuvuda::close_l(bool async) {
    checkOpenLooperThread();
    const int state = getState();
    DAD_SCOPE(track, "state:%d,async:%d", state, async ? 1 : 0);
    // Key 49031 decides when the traits are cleared: with 4 it waits until close() has torn the
    // play down, with other values it happens here, before the operation is issued.
    const int closeMode = configInt(49031, 0);
    auto clearTraits = [this]() {
        yqbkit::RefPtr<ondrix::zvplayer::TraitContainer> traits = mPanel->container().traits();
        if (traits) static_cast<PlayerTraits*>(traits.get())->clear();
    };
    if (closeMode != 4) clearTraits();

    // Nothing is open, but an asynchronous codec may exist without a pipeline, so it gets a close
    // operation of its own.
    if (state == kIdle) {
        const DADuvudaConfig& v = mPanel->values();
        if (v.i444.load(std::memory_order_relaxed) == 0 || getIntValue(25244, 0) != 0) {
            track.addMessage("already close");
        }
        void* codecer;
        {
            // The pointer is copied under the lock and afterwards just compared and logged, not
            // dereferenced, so it does not matter if the codec goes away in between.
            yqbkit::ScopedLock lock(mAsyncCodecMutex);
            codecer = static_cast<void*>(mAsyncCodecer.get());
        }
        if (codecer != nullptr || mAsyncSource.strong()) {
            track.addMessage("close async AVCodecer:%p", codecer);
            sendOperation(kOpCloseAsyncCodec, 0, false, nullptr);
        }
        // No close operation follows for an idle player, so the clearing that mode 4 leaves to
        // close() has to be done here.
        if (closeMode == 4) clearTraits();
        return 0;
    }

    // Key 49032 at 2 turns a synchronous close into a queued one: the caller then gets the result
    // of the posting, not of the close.
    const bool forced = !async && configInt(49032, 0) == 2;
    if (async || forced) {
        // A queued close takes effect later, so output is quieted first: by a direct pause when
        // key 42162 is 0, otherwise by setting key 146 on the audio outlet, which is skipped if
        // the shared lock is taken.
        const int doMute = configInt(42162, 0);
        if (doMute == 0) {
            sendOperation(kOpPause, 0, true, nullptr);
        } else if (mSharedMutex.tryLockShared()) {
            if (mAudioOutlet) mAudioOutlet->setIntValue(146, 1);
            mSharedMutex.unlockShared();
        }
        track.addMessage("doMute:%d", doMute);
    }

    // start(), pause() and resume() return early once this is set, so the pause above has to go
    // out before it. The next prepare() clears it.
    mIsWillClosed.store(true, std::memory_order_release);
    // Tells close() to release the codec pool or the asynchronous codec too; without it close()
    // leaves them in place.
    mNeedCloseCodec.store(true, std::memory_order_relaxed);
    mPanel->values().i25001.store(0, std::memory_order_relaxed);

    int ret;
    if (async || forced) {
        ret = postOperation(kOpClose, 0, AVLooper::kPostUrgent);
    } else {
        // A direct close needs global setting 3 and also the bit of value 2 in key 49013: 2 or 3
        // there allow it, 1 does not.
        const bool direct = DADuvudaConfig::globalIntValue(3, 0) != 0 && (configInt(49013, 0) & 2) != 0;
        ret = sendOperation(kOpClose, 0, direct, "close");
    }
    if (ret != 0) DAD_LOG(AV_LOG_LEVEL_WARN, "message is drop");
    track.addMessage("async:%d,force:%d,ret:%d", async ? 1 : 0, forced ? 1 : 0, ret);
    return ret;
}

void DADuvuda::close() {
    // Taken before the teardown, since the decision below depends on the state the player was in
    // when the close arrived.
    const int state = getState();
    const bool needCloseCodec = mNeedCloseCodec.load(std::memory_order_relaxed);
    DAD_SCOPE(track, "state:%d,needCloseCodec:%d", state, needCloseCodec ? 1 : 0);
    DADuvudaConfig& v = mPanel->values();

    if (yqbkit::RefPtr<PipelineLoader> loader = mPanel->container().pipelineLoader()) loader->reset();
    v.reset();
    // Starts at slot 1, so the creation time in slot 0 survives and appears in the stop
    // information of later plays too. Slots 1 to 18 belong to a single play.
    for (int i = DADuvudaConfig::kPlayerCreateTime + 1; i < DADuvudaConfig::kPlayTimeCount; ++i) {
        v.playTimes[i].store(0, std::memory_order_relaxed);
    }

    if (configInt(49031, 0) == 2) {
        // With mode 2 about one close in ten makes this report. The generator is thread_local, so
        // it is seeded once per thread and needs no lock.
        thread_local std::minstd_rand draw(std::random_device{}());
        if (draw() % 10 == 0) yqbkit_unexpected_reach("close", 1);
    }

    if (AVPlayerHolder* holder = mPanel->container().playerHolder()) holder->sendEvent(9, 0, 0, nullptr, nullptr);

    if (state != kIdle) {
        wraperClose();
        if (AVSource* pool = mPanel->container().socketPool()) pool->close();

        const bool poolMode = v.i25145.load(std::memory_order_relaxed) == 1;
        // Tells the pool that this player is closing, with a strong reference to the player in the
        // pack. It uses mCodecPool unchecked, so both callers make sure first that there is a
        // pool.
        auto writeClosePack = [this]() {
            AVStrongPack1<AVSource> pack(kCtlClose, kCtlKeyObject, Strong<AVSource>(static_cast<AVSource*>(this)));
            mCodecPool->write(&pack);
        };
        // When the codecs are to stay, the pool is at most told of the close, and that needs pool
        // mode, key 25291 at 2 and i1027 still at the 0 that prepare() stores.
        if (!needCloseCodec) {
            if (poolMode && mCodecPool && v.i25291.load(std::memory_order_relaxed) == 2 &&
                v.i1027.load(std::memory_order_relaxed) == 0) {
                writeClosePack();
            }
        } else if (!mCodecPool) {
            closeAsyncCodec();
        } else if (poolMode) {
            // The pack goes first, while the pool is still held. Key 996 decides whether the pool
            // itself is closed as well; dropping the reference comes last because the log line
            // still prints the pointer.
            writeClosePack();
            if (getIntValue(996, 0) != 0) mCodecPool->close();
            track.addMessage("close AVCodecPoolG:%p", static_cast<void*>(mCodecPool.get()));
            mCodecPool.drop();
        } else {
            closeAsyncCodec();
        }

        // setDataSource() takes the descriptor with the same exchange, so whichever comes first
        // closes it and the other finds 0. A second close of a number that has been reused would
        // hit an unrelated descriptor.
        const int fd = mPipeFd.exchange(0);
        if (fd > 0) {
            DAD_LOG(AV_LOG_LEVEL_INFO, "close fd:%d", fd);
            ::close(fd);
        }
    }

    // A new life id lets messages stamped during this play be told apart from those of the next
    // one.
    mPlayerLifeId.fetch_add(1, std::memory_order_relaxed);
    mHttpReqCount.store(0, std::memory_order_relaxed);
    unlinkAllPads();

    // The clearing that close_l() held back in mode 4, now that the modules are closed and the
    // pads unlinked.
    if (configInt(49031, 0) == 4) {
        yqbkit::RefPtr<ondrix::zvplayer::TraitContainer> traits = mPanel->container().traits();
        if (traits) static_cast<PlayerTraits*>(traits.get())->clear();
    }
    if (mOsWrapper) mOsWrapper->playerBox().reset(static_cast<AVBaseClass*>(nullptr));
}

// ---- window ----

int DADuvuda::setVideoWindow(const AVMessage& msg) {
    DAD_SCOPE(track, "setVideoWindow");
    yqbkit::RefPtr<AVWindow> oldWindow;
    yqbkit::RefPtr<AVWindow> requested;
    {
        // Both windows are copied as references under the lock, so they stay alive for the rest of
        // the method without the lock being held.
        yqbkit::ScopedLock lock(mWindowLock);
        oldWindow = mWindow;
        requested = mRequestedWindow;
    }
    yqbkit::RefPtr<AVWindow> window;
    if (msg.object != nullptr) {
        yqbkit::RefDyn<yqbkit::BaseRef> object;
        // Without an object in the message, or with one that is not an AVWindow, window stays null
        // and the call detaches the current window.
        if (msg.object->getRefDyn(kCtlKeyWindow, object) == 0 && object) {
            window = yqbkit::RefPtr<AVWindow>(dynamic_cast<AVWindow*>(object.getBase()));
        }
    }

    const int targetMode = configInt(42001, 0);
    // With key 42001 above 0, a window other than the latest requested one is dropped. When
    // mRequestedWindow is B, a message carrying A is ignored unless both show the same view; a
    // message with no window is ignored too while B is requested.
    if (targetMode > 0 && window.get() != requested.get()) {
        const bool sameView = window && requested && (window->sameViewAs(requested) || requested->sameViewAs(window));
        if (!sameView) {
            track.addMessage("not target");
            return 0;
        }
    }

    {
        yqbkit::ScopedLock lock(mWindowLock);
        mWindow = window;
    }
    track.addMessage("update from old AVWindow:%p to AVWindow:%p with msgID:%d", static_cast<void*>(oldWindow.get()),
                     static_cast<void*>(window.get()), msg.sequence);

    if (window) {
        mViewHeight.store(window->getViewHeight(false), std::memory_order_relaxed);
        mViewWidth.store(window->getViewWidth(false), std::memory_order_relaxed);
        window->setImageLayout(mPanel->values().i237.load(std::memory_order_relaxed));
    } else {
        mViewHeight.store(0, std::memory_order_relaxed);
        mViewWidth.store(0, std::memory_order_relaxed);
    }

    if (mVideoOutlet) mVideoOutlet->setVideoWindow(window);

    const DADuvudaConfig& v = mPanel->values();
    {
        // Held across the write so that the codec cannot be replaced meanwhile. The codec is told
        // directly only while there is no video outlet or the outlet has no parameter yet.
        yqbkit::ScopedLock lock(mAsyncCodecMutex);
        if (mAsyncCodecer &&
            (v.i25283.load(std::memory_order_relaxed) < 1 || v.i25002.load(std::memory_order_relaxed) > 0) &&
            (!mVideoOutlet || !mVideoOutlet->haveParameter())) {
            track.addMessage("update window to async AVCodecer:%p", static_cast<void*>(mAsyncCodecer.get()));
            AVRefPtrPack1<AVWindow> pack(kCtlNewVideoWindow, kCtlKeyWindow, window);
            mAsyncCodecer->write(&pack);
        }
    }

    // Released last, after the outlet and the asynchronous codec have been given the new window. A
    // window on the same view is left alone because that view is still in use, and modes above 2
    // skip the release.
    if (targetMode <= 2 && oldWindow && !oldWindow->sameViewAs(window)) oldWindow->releaseView();
    return 0;
}

// ---- precise pause and capture ----

void DADuvuda::precisePause(int stream) {
    // Stream 0 is video and 1 is audio. Another number marks nothing and just checks again whether
    // the pause point has been reached.
    if (stream == 0 || stream == 1) mPrecisePaused[stream].store(1, std::memory_order_relaxed);
    const bool video = mPrecisePaused[0].load(std::memory_order_relaxed) != 0;
    const bool audio = mPrecisePaused[1].load(std::memory_order_relaxed) != 0;
    DADuvudaConfig& v = mPanel->values();
    const int mode = v.precisePauseStreamMode.load(std::memory_order_relaxed);
    bool reached;
    // Mode 1 waits for audio alone, 0 for video alone, and other values for both. In mode 2 a
    // video report first returns without effect; the audio report that follows finds both flags
    // set, clears them and pauses.
    if (mode == 1) {
        reached = mAudioOutlet && audio;
        if (reached) mPrecisePaused[1].store(0, std::memory_order_relaxed);
    } else if (mode == 0) {
        reached = mVideoOutlet && video;
        if (reached) mPrecisePaused[0].store(0, std::memory_order_relaxed);
    } else {
        reached = mAudioOutlet && mVideoOutlet && audio && video;
        if (reached) {
            for (auto& flag : mPrecisePaused) flag.store(0, std::memory_order_relaxed);
        }
    }
    if (!reached) return;
    // Queued and not sent, so the thread that reports the stream does not wait for the pause to
    // run.
    pause_l(true);
    v.ll960.store(0, std::memory_order_relaxed);
    if (!mLooperReady.load(std::memory_order_acquire)) return;
    AVMessage note(kMsgIsNotify, kModulePlayerWrapper, kModulePlayerWrapper, 65, 0);
    note.lifeId = mPlayerLifeId.load(std::memory_order_relaxed);
    mHandler->postMessage(note, AVLooper::kPostUrgent);
    note.release();
}

void DADuvuda::onCapturerCompleted(int /*kind*/, int bit) {
    // Keeps the shift below inside a positive int: 1 << 30 fits, while bit 31 would reach the
    // sign.
    if (bit < 0 || bit > 30) return;
    // fetch_or() returns the bits from before the call, so the new bit is added again for the
    // test. Bit 0 alone gives 1 and returns; bit 1 after it gives 3 and notifies. Higher bits are
    // recorded but do not count.
    const int bits = mCaptureBits.fetch_or(1 << bit, std::memory_order_relaxed) | (1 << bit);
    if ((bits & 3) != 3) return;
    // The value has to be read for the notification before it is cleared; both stores then make
    // room for the next capture.
    notify(15, mCaptureValue.load(std::memory_order_relaxed), nullptr);
    mCaptureBits.store(0, std::memory_order_relaxed);
    mCaptureValue.store(0, std::memory_order_relaxed);
}

// ---- platform members ----

int DADuvuda::setCodecPool(int /*value*/) { return -1; }

void DADuvuda::asyncInitCodec() {}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
