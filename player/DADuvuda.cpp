/*
 * Builds and tears down the player, opens its looper, and filters and routes what the looper
 * delivers. The constructor sets up configuration, panel and factory first, because opening the
 * looper reads all three; a lazy player leaves the opening to checkOpenLooperThread(). Each
 * message enters through dispatchMessage(), which records its life id and sends operations to
 * handleOperations(). Other messages must pass the state and life filters, then go to the
 * pipeline's receivers or to the player itself. notify() is the way out to the client and uses the
 * recorded life id to hold back news of an older play.
 */
#include "player/DADuvuda.h"

#include <unistd.h>

#include "core/utils/AVLogger.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/AVFactory.h"
#include "player/AVFactoryImpl.h"
#include "player/AVPlayerHolder.h"
#include "player/AVPlayerLinkImpl.h"
#include "player/DADuvudaConfig.h"
#include "player/PipelineLoader.h"
#include "player/PlayerTraits.h"
#include "player/SocketPool.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

const char* const kTag = "didi";
const char* const kFile = "zv_player";
constexpr int kScopeLevel = 0x28f0000;

// Uses this and __func__, so it works only inside member functions, and in a lambda it would log
// the lambda's own function name.
#define DAD_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

// Messages dropped while the player is stopped or ended: buffering start and
// end, notify, render stall, demuxer stall, decoder stall.
bool isStoppedDrop(int what) {
    switch (what) {
    case kMsgIsBufferingStart:
    case kMsgIsBufferingEnd:
    case kMsgIsNotify:
    case kMsgIsRenderStall:
    case kMsgIsDemuxerStall:
    case kMsgIsDecoderStall:
        return true;
    default:
        return false;
    }
}

// Closed is not included: checkMessage() tests it beside this call, and dispatchMessage() has
// already returned for it.
bool isStoppedState(int state) { return state == utils::AVState::kStopped || state == utils::AVState::kEnded; }

} // namespace

// ---- construction ----

DADuvuda::DADuvuda(void* appWrapper, const yqbkit::RefPtr<AVOsWrapper>& osWrapper, const char* name,
                   const yqbkit::RefPtr<AVConfig>& config, const yqbkit::RefPtr<StrConfig>& strings)
    : mOsWrapper(osWrapper) {
    installPlayerLink(); // before any of this player's demuxers reports to it
    // With both words at zero notifyEnabled() refuses each code, so apart from code 45 nothing
    // reaches the client until the mask is opened further down.
    mNotifyMask[0].store(0, std::memory_order_relaxed);
    mNotifyMask[1].store(0, std::memory_order_relaxed);
    initOwnValues();
    // Counted before this is handed to the factory, the looper and the pads below.
    incRef();

    utils::ScopeTrackLog track(3, kScopeLevel, 0, reinterpret_cast<unsigned long long>(this), kFile, "DADuvuda",
                               __LINE__, "AVOsWrapper:%p", static_cast<void*>(osWrapper.get()));

    mMetrics = yqbkit::RefPtr<AVMetrics>::makeNew();

    yqbkit::RefPtr<AVConfig> cfg = config;
    // openLooperThread() reads mConfig without a null check, so a missing configuration is
    // replaced by a new one here.
    if (!cfg) cfg = yqbkit::RefPtr<AVConfig>::makeNew();
    if (cfg->getIntValue(49046, 0) == 3) {
        cfg->flat();
        track.addMessage("flag config,");
    }
    {
        yqbkit::ScopedLock lock(mConfigLock);
        mOwnConfig = cfg;
    }
    mConfig = cfg;

    // Takes the configuration and the metrics record, so both must exist by now. Everything below
    // that needs the container goes through this panel.
    mPanel = yqbkit::RefPtr<AVInteractionPanel>::makeNew(yqbkit::RefPtr<const AVConfig>(cfg), mMetrics, strings);
    if (name != nullptr) mPanel->setPtrValue(168, reinterpret_cast<long>(name));
    mPanel->container().setLogContext(appWrapper);
    mPanel->container().setOsWrapper(osWrapper);

    mPanel->container().setTraits(
        yqbkit::RefPtr<ondrix::zvplayer::TraitContainer>(yqbkit::RefPtr<PlayerTraits>::makeNew()));
    yqbkit::RefPtr<AVFactory> factory =
        yqbkit::RefPtr<AVFactory>::makeNew<AVFactoryImpl>(static_cast<AVSource*>(this));
    // Must be in the container before the looper is opened, since openLooperThread() fetches the
    // factory from there to make an AVLooper2.
    mPanel->container().setFactory(factory);

    // Read before the looper is opened, because openLooperThread() passes the identity on to the
    // handler.
    mIdentity = configInt(42097, 0);
    mSkipSmallLife.store(configInt(49002, 0) == 2, std::memory_order_relaxed);
    if (mOsWrapper) {
        mThreadFactory = yqbkit::RefPtr<AVThread2FactoryImpl>::makeNew(static_cast<AVSource*>(this));
        mOsWrapper->setScene(mIdentity);
    }
    track.addMessage("AVFactory:%p", static_cast<void*>(factory.get()));

    // Lazy opening needs both bits. Global value 4 with key 42098 at 2 gives a lazy player; global
    // value 4 with key 42098 at 1 gives 1 & 2 = 0, so the looper opens right here.
    const bool lazy = (DADuvudaConfig::globalIntValue(3, 0) & 4) != 0 && (configInt(42098, 0) & 2) != 0;
    if (!lazy) openLooperThread();

    setupPipelineLoader();

    mNotifyMask[0].store(~0ULL, std::memory_order_relaxed);
    // 91 - 64 is 27, so bits 0 to 26 of the second word are set. Together with the full first word
    // this enables codes 0 to 90 and leaves 91 to 127 off.
    mNotifyMask[1].store((1ULL << (91 - 64)) - 1, std::memory_order_relaxed);

    SocketPool* pool = new SocketPool(ownerId());
    // The long carries no type, so the pointer is converted to AVSource first; whoever reads key
    // 187 has to cast back to AVSource, not to SocketPool.
    mPanel->setPtrValue(187, reinterpret_cast<long>(static_cast<AVSource*>(pool)));
    pool->open();

    resetSeekInfo();
    // resetSeekInfo() covers only the current and the waiting seek, so the mode, the pending
    // target and the counter get their start values separately.
    mNextSeekMode = 0;
    mPendingSeekPos.store(-1, std::memory_order_relaxed);
    mSeekCounter.store(0, std::memory_order_relaxed);

    // A virtual call made during construction runs this class's version, even when the object
    // being built is of a derived class.
    loadStaticPads();
}

DADuvuda::~DADuvuda() {
    utils::ScopeTrackLog track(3, kScopeLevel, 0, reinterpret_cast<unsigned long long>(this), kFile, __func__,
                               __LINE__, "~DADuvuda");
    // Done first, while the looper, the panel and the codec holders that closing may need are
    // still in place.
    if (getState() != utils::AVState::kClosed) {
        DAD_LOG(AV_LOG_LEVEL_WARN, "player is not close");
        close_l(false);
    }
    if (AVPlayerHolder* holder = mPanel->container().playerHolder()) {
        holder->sendEvent(9, 0, 0, nullptr, nullptr);
    }
    // At most one of the two loopers is open, as the thread looper is made only when there is no
    // AVLooper2. A lazy player that was never used has neither.
    if (mLooper) {
        mLooper->close(false);
    } else if (mGcdLooper) {
        mGcdLooper->close();
    }
    // A descriptor handed over with a source that never reached the looper.
    const int fd = mPipeFd.exchange(0);
    // The exchange left 0 behind, so the descriptor cannot be closed a second time through
    // mPipeFd. 0 means that none is held.
    if (fd > 0) {
        DAD_LOG(AV_LOG_LEVEL_INFO, "close fd:%d", fd);
        ::close(fd);
    }
    // The window is copied under the lock but releaseView() is called after it is let go, so the
    // window's code never runs with mWindowLock held here.
    if (configInt(42163, 0) == 0) {
        yqbkit::RefPtr<AVWindow> window;
        {
            yqbkit::ScopedLock lock(mWindowLock);
            window = mWindow;
        }
        if (window) window->releaseView();
    }
    {
        yqbkit::ScopedLock lock(mAsyncCodecMutex);
        mAsyncCodecer.reset();
    }
    mAsyncSource.reset(static_cast<AVSource*>(nullptr));
    mCodecPool.drop();
    {
        yqbkit::ScopedLock lock(mConfigLock);
        mOwnConfig.drop();
    }
    // This guard lasts to the end of the body. Members are destroyed only after that, so the mutex
    // still exists when it is unlocked.
    yqbkit::ScopedLock lock(mWindowLock);
    mWindow.drop();
    mRequestedWindow.drop();
}

// Gives the default while no configuration is set. It takes mConfigLock itself, so callers here
// use it only without holding that lock.
int DADuvuda::configInt(int key, int defaultValue) const {
    yqbkit::ScopedLock lock(mConfigLock);
    return mConfig ? mConfig->getIntValue(key, defaultValue) : defaultValue;
}

// ---- looper ----

void DADuvuda::openLooperThread() {
    DAD_LOG(AV_LOG_LEVEL_INFO, "openLooperThread");
    const int gcdQos = DADuvudaConfig::globalIntValue(14, 0);
    // A non-zero value asks the factory for an AVLooper2. Without a factory, or when it answers
    // null, mGcdLooper stays empty and the thread looper below is made instead.
    if (gcdQos != 0 && !mGcdLooper) {
        yqbkit::RefPtr<AVFactory> factory = mPanel->container().factory();
        if (factory) {
            mGcdLooper = factory->createLooper2();
            if (mGcdLooper) mGcdLooper->setDispatcher(this);
        }
    }
    if (!mLooper && !mGcdLooper) {
        int k49004, k49012, k49022;
        {
            // One lock for all three reads, so the values come from the same configuration; three
            // configInt() calls would let it change in between.
            yqbkit::ScopedLock lock(mConfigLock);
            k49004 = mConfig->getIntValue(49004, 0);
            k49012 = mConfig->getIntValue(49012, 0);
            k49022 = mConfig->getIntValue(49022, 0);
        }
        const bool qosLooper = (DADuvudaConfig::globalIntValue(3, 0) & 1) != 0 || k49022 == 4;
        Strong<AVLooper> looper(new AVLooper(qosLooper, k49004 == 3, k49012 == 3));
        bool expected = false;
        // Only the call that flips mLooperMade installs its looper. A losing call returns at once,
        // drops its own unopened looper and leaves the handler and the opening to the winner.
        if (!mLooperMade.compare_exchange_strong(expected, true)) return; // made by another call
        mLooper = looper;
    }
    const bool dispatchNotify = configInt(49048, 0) == 2;

    if (mLooper) {
        mLooper->setSource(this);
        mLooper->setMsgNameHandler(&getPlayerMsgName);
        mPanel->values().i25202.store(mIdentity, std::memory_order_relaxed);
        mHandler = yqbkit::RefPtr<AVHandler>::makeNew(mLooper);
        mHandler->setIdentity(mIdentity);
        if (dispatchNotify) mHandler->enableDispatchNotify();
        // The index is the last three digits of the handler id: id 12034 gives 34.
        if (mOsWrapper) mOsWrapper->setPlayerIndex(mHandler->handlerId() % 1000);
        // The release makes mLooper and mHandler visible to any thread that sees the flag through
        // an acquire load. It comes before open(), so the flag is already set when the first
        // message is dispatched.
        mLooperReady.store(true, std::memory_order_release);
        mLooper->open(this, nullptr);
        DAD_LOG(AV_LOG_LEVEL_INFO, "AVLooper:%p,identity:%d,qosLooper:%d,dispatchNotify:%d",
                static_cast<void*>(mLooper.get()), mIdentity, mLooper->qosLooper() ? 1 : 0, dispatchNotify ? 1 : 0);
    } else if (mGcdLooper) {
        mHandler = yqbkit::RefPtr<AVHandler>::makeNew(mGcdLooper);
        mHandler->setIdentity(mIdentity);
        if (dispatchNotify) mHandler->enableDispatchNotify();
        if (mOsWrapper) mOsWrapper->setPlayerIndex(mHandler->handlerId() % 1000);
        // Same order as for the thread looper: handler complete, flag released, then open.
        mLooperReady.store(true, std::memory_order_release);
        mGcdLooper->open(gcdQos);
        DAD_LOG(AV_LOG_LEVEL_INFO, "AVLooper2:%p,identity:%d", static_cast<void*>(mGcdLooper.get()), mIdentity);
    }
}

void DADuvuda::checkOpenLooperThread() {
    // The usual case, answered without taking the mutex.
    if (mLooperReady.load(std::memory_order_acquire)) return;
    if ((DADuvudaConfig::globalIntValue(3, 0) & 4) == 0) return;
    yqbkit::ScopedLock lock(mWrapperMutex);
    // Checked again under the mutex, since another host thread may have opened the looper while
    // this one waited. Without the second check both would run the opening.
    if (!mLooperReady.load(std::memory_order_acquire) && !mLooper && !mGcdLooper) openLooperThread();
}

void DADuvuda::setupPipelineLoader() {
    yqbkit::RefPtr<PipelineLoader> loader = yqbkit::RefPtr<PipelineLoader>::makeNew();
    mPanel->container().setPipelineLoader(loader);
    struct Stage {
        PipelineLoader::Latch latch;
        const char* text;
        int what;
        int source;
    };
    static const Stage kStages[] = {
        {PipelineLoader::kFormater, "send format prepared message", kMsgIsFormaterPrepared, kModuleFormater},
        {PipelineLoader::kVideoDecoder, "send video decoder prepared message", kMsgIsCodecPrepared,
         kModuleVideoDecoder},
        {PipelineLoader::kAudioDecoder, "send audio decoder prepared message", kMsgIsCodecPrepared,
         kModuleAudioDecoder},
    };
    for (const Stage& stage : kStages) {
        // The action keeps this pointer after the method has returned, which works because kStages
        // is static.
        const Stage* s = &stage;
        loader->latch(stage.latch).setAction([this, s]() {
            // Calls the logger directly to give the method's name, as __func__ inside a lambda
            // names the lambda's call operator.
            av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, "setupPipelineLoader", __LINE__, "%s", s->text);
            // The handler exists only once the flag is set, so a latch that fires before a lazy
            // looper is opened posts nothing.
            if (!mLooperReady.load(std::memory_order_acquire)) return;
            AVMessage msg(s->what, s->source, kModuleBasePlayer, 0, 0);
            // Read when the action runs, not when it is installed, so the message belongs to the
            // play that is current at that moment.
            msg.lifeId = mPlayerLifeId.load(std::memory_order_relaxed);
            mHandler->postMessage(msg, 0);
            msg.release();
        });
    }
}

int DADuvuda::loadStaticPads() {
    yqbkit::RefPtr<AVStreamPad> out1 = yqbkit::RefPtr<AVStreamPad>::makeNew<AVStreamOutputPad>(this, 0, -1);
    addOutputPad(out1);
    yqbkit::RefPtr<AVStreamMiddlePad> mid1 = yqbkit::RefPtr<AVStreamMiddlePad>::makeNew(this, 0, -1);
    addMiddlePad(mid1);
    yqbkit::RefPtr<AVStreamPad> out2 = yqbkit::RefPtr<AVStreamPad>::makeNew<AVStreamOutputPad>(this, 0, 1);
    addOutputPad(out2);
    yqbkit::RefPtr<AVStreamMiddlePad> mid2 = yqbkit::RefPtr<AVStreamMiddlePad>::makeNew(this, 0, 1);
    addMiddlePad(mid2);
    return 0;
}

// -1 stands for no seek: neither one in flight nor one waiting.
void DADuvuda::resetSeekInfo() {
    mCurSeekId = -1;
    mCurSeekPos = -1;
    mNextSeekId = -1;
    mNextSeekPos = -1;
}

AVMessage DADuvuda::operationMessage(int code, int parameter) const {
    AVMessage msg(kMsgIsLoopBack, kModulePlayerWrapper, kModulePlayerWrapper, code, parameter);
    msg.sendType = kAVMsgSend;
    // dispatchMessage() copies this id to mMsgLifeId, so notifications made while the operation
    // runs carry the life in which it was requested.
    msg.lifeId = mPlayerLifeId.load(std::memory_order_relaxed);
    return msg;
}

// ---- dispatch ----

bool DADuvuda::checkMessage(const AVMessage& msg) const {
    const int state = getState();
    // Messages outside the drop list pass in each state, closed included. dispatchMessage() is
    // stricter and drops all but operations once the player is closed.
    return !((state == utils::AVState::kClosed || isStoppedState(state)) && isStoppedDrop(msg.what));
}

int DADuvuda::dispatchMessage(const AVMessage& msg) {
    // Stored ahead of every filter, because notify() compares it with the player's life and hands
    // it to the client.
    mMsgLifeId.store(msg.lifeId, std::memory_order_relaxed);
    // Operations skip the filters below: some, such as closing the asynchronous decoders, are sent
    // to a player that is already closed.
    if (msg.what == kMsgIsLoopBack) return handleOperations(msg);

    const int state = getState();
    if (state == utils::AVState::kClosed || mIsWillClosed.load(std::memory_order_acquire)) return 0;
    if (isStoppedState(state) && isStoppedDrop(msg.what)) return 0;

    const int playerLifeId = mPlayerLifeId.load(std::memory_order_relaxed);
    // With the player in life 5, a message stamped 4 is dropped and one stamped 5 goes on. This
    // applies only when key 49002 is 2.
    if (mSkipSmallLife.load(std::memory_order_relaxed) && msg.lifeId < playerLifeId) {
        DAD_LOG(AV_LOG_LEVEL_INFO, "smaller playerLifeId:%d,msgLifeId:%d", playerLifeId, msg.lifeId);
        return 0;
    }

    if (msg.targetId != kModulePlayerWrapper) {
        AVMsgPack pack(msg.what, msg.sourceId, msg.targetId, msg.code, msg.parameter);
        // By index, without a copy: the list is only changed on this thread
        // (assembly and close), and a receiver that changes it while it is
        // written to ends the walk at the new end instead of a stale one.
        for (size_t i = 0; i < mReceivers.size(); ++i) {
            AVSource* receiver = mReceivers[i];
            const int id = receiver->sourceId();
            // A module does not get its own message back, which matters for messages addressed to
            // all.
            if (id == msg.sourceId) continue;
            if (id != msg.targetId && msg.targetId != kAVMsgTargetAll) continue;
            receiver->write(&pack);
            // The addressed receiver ends the dispatch, so the player does not handle the message
            // too. A message to all, or one whose target is not in the list, goes on to the
            // player's own handling below.
            if (id == msg.targetId) return 0;
        }
    }

    if (msg.what == kMsgPrecisePause) {
        precisePause(msg.parameter);
    } else if (msg.what == kMsgCaptureDone) {
        onCapturerCompleted(0, msg.parameter);
    } else {
        handleMessage(msg);
    }
    return 0;
}

int DADuvuda::handleOperations(const AVMessage& msg) {
    if (msg.what != kMsgIsLoopBack) return -1;
    switch (msg.code) {
    case kOpSetWindow:
        // Keeps a late message from putting an older window back: after sequence 7, a message with
        // 6 is only logged. The start value -1 lets sequence 0 through.
        if (msg.sequence > mLastWindowSeq) {
            setVideoWindow(msg);
            mLastWindowSeq = msg.sequence;
        } else {
            DAD_LOG(AV_LOG_LEVEL_INFO, "wrong window msg: %d, %d", msg.sequence, mLastWindowSeq);
        }
        return 0;
    case kOpSeek: {
        if (msg.object == nullptr) return 0;
        // Keys 217 to 220 are argument slots of the message object, and their meaning depends on
        // the operation: here id, position, loop end and mode, for a stream switch bitrate, type,
        // cache time and info id.
        const int seekId = msg.object->getIntValue(217, -1);
        const int position = msg.object->getIntValue(218, 0);
        const int loopEnd = msg.object->getIntValue(219, 0);
        const int mode = msg.object->getIntValue(220, 0);
        seek(static_cast<long long>(seekId), static_cast<long long>(position), loopEnd,
             static_cast<SeekMode>(mode));
        return 0;
    }
    case kOpVolume:
        applyVolume();
        return 0;
    case kOpSwitchStream: {
        if (msg.object == nullptr) return 0;
        const int bitrate = msg.object->getIntValue(217, -1);
        const int streamType = msg.object->getIntValue(218, -1);
        const int cacheTime = msg.object->getIntValue(219, -1);
        const int infoId = msg.object->getIntValue(220, -1);
        DAD_LOG(AV_LOG_LEVEL_INFO, "bitrate:%d,streamType:%d,cacheTime:%d,infoId:%d", bitrate, streamType,
                cacheTime, infoId);
        // A switch needs a bitrate or an info id to choose by; stream type and cache time alone do
        // not start one.
        if (bitrate == -1 && infoId == -1) return 0;
        switchStream(bitrate, streamType, cacheTime, infoId);
        return 0;
    }
    case kOpCloseAsyncCodec:
        closeAsyncCodec();
        return 0;
    case kOpSwitchSubtitle:
        DAD_LOG(AV_LOG_LEVEL_INFO, "subId:%d", msg.parameter);
        if (msg.parameter != -1 && mSubFormater) {
            AVCtlPack1 pack(kCtlSwitchStream, 109, msg.parameter);
            mSubFormater->write(&pack);
        }
        return 0;
    case kOpRadioMode:
        setRadioMode(msg.parameter);
        return 0;
    case kOpAddSubtitleInfo: {
        DAD_LOG(AV_LOG_LEVEL_INFO, "subtitle: looper add new subtitle info");
        if (!mSubFormater) return 0;
        std::string text;
        {
            // Each message takes one entry, in queue order. The text is moved out so that the
            // formater is called without mSubInfoMutex, and threads adding entries do not wait for
            // it.
            yqbkit::ScopedLock lock(mSubInfoMutex);
            if (mSubInfos.empty()) return 0;
            text = std::move(mSubInfos.front());
            mSubInfos.pop_front();
        }
        mSubFormater->setValue(835, text.data(), text.size());
        return 0;
    }
    case kOpAsyncCodecWindow:
        setAsyncCodecWindow();
        return 0;
    default:
        // The codes without a case here, among them prepare, start, pause and close, are left to
        // the base class.
        return AVPlayerWraper::handleOperations(msg);
    }
}

// ---- notifications ----

bool DADuvuda::notifyEnabled(int code) const {
    // Must come first, as a code outside 0 to 127 would index past the two words. Code 70 is then
    // looked up in word 70 >> 6 = 1 at bit 70 & 63 = 6.
    if (code < 0 || code >= kMaskBits) return false;
    return (mNotifyMask[code >> 6].load(std::memory_order_relaxed) >> (code & 63)) & 1;
}

void DADuvuda::onNotifyInfo(int what, int value1, int /*value2*/, const char* info) { notify(what, value1, info); }

void DADuvuda::notify(int code, int value, const char* info) {
    const int msgLifeId = mMsgLifeId.load(std::memory_order_relaxed);
    // Code 45 skips every check, so it reaches the client even when the player is closed or
    // closing.
    if (code != 45) {
        if (getState() == utils::AVState::kClosed || mIsWillClosed.load(std::memory_order_acquire)) return;
        // mLooper is written once, before the release of mLooperReady.
        if (mLooperReady.load(std::memory_order_acquire) && mLooper && mLooper->isLooperThread() &&
            msgLifeId != -1 &&
            msgLifeId < mPlayerLifeId.load(std::memory_order_relaxed)) {
            return;
        }
        // The unsigned cast turns negative codes into large values, so one comparison refuses both
        // ends of the range.
        if (static_cast<unsigned>(code) > 127u) return;
        if (!notifyEnabled(code)) return;
    }
    // The client gets the life id in place of a second value and can tell by it which play the
    // notification belongs to.
    if (mOsWrapper) mOsWrapper->notifyToClient(code, value, msgLifeId, info);
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
