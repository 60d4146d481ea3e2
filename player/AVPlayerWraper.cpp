/*
 * Builds, drives and takes apart one playback pipeline. open() creates the base player,
 * settingInputer() adds the formater, and settingDefaultCodecs() adds a decoder for each usable
 * stream that the formater describes. Control then flows down as packs written to the modules in
 * mReceivers, while module messages come back through handleMessage() and become holder events,
 * notifications, stops, seeks or loop restarts. The wrapper state decides which controls take
 * effect, and handleOperations() uses sequence numbers to drop requests that newer ones have
 * overtaken. wraperClose() releases the modules in a fixed order under two locks.
 */
#include "player/AVPlayerWraper.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/utils/AVLogger.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVFmtParameter.h"
#include "core/zvm/AVMessageIds.h"
#include "player/AVBasePlayer.h"
#include "player/AVPlayerHolder.h"
#include "player/codec/AudioDecoder.h"
#include "player/codec/VideoDecoder.h"
#include "player/demux/AVFormater.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

const char* const kTag = "didi";
const char* const kFile = "zv_player";
constexpr int kScopeLevel = 0x28f0000;

// Both macros use `this`, so they work in non-static member functions but not in the free helpers
// below.
#define WRP_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)
#define WRP_SCOPE(name, ...)                                                                                  \
    utils::ScopeTrackLog name(3, kScopeLevel, 0, reinterpret_cast<unsigned long long>(this), kFile, __func__, \
                              __LINE__, __VA_ARGS__)

// Wrapper states (its utils::AVState; named apart from AVState's own
// constants, which mean other numbers).
enum : int {
    // wraperStart() sets Started and wraperFastStop() sets Stopped. Pause, resume and stream
    // switch reach the modules in Playing, and seek in Playing or Prepared.
    kWrpClosed = 0,
    kWrpStarted = 2,
    kWrpPlaying = 3,
    kWrpPrepared = 4,
    kWrpStopped = 6,
};

// End codes of an end-of-stream message.
constexpr int kEndRestart = 0x0F000000;
// handlePlayEnd() matches both codes exactly and treats any other code as a read error.
constexpr int kEndNormal = 0x0FFFFFFF;

// The video outlet's count of frames it dropped in this play.
constexpr int kKeyVideoDropped = 316;

// Notification codes whose message carries a text payload.
bool isTextNotification(int code) {
    // Messages with these codes may own a buffer that notifyMsgPtrAsStr() gives back. A text code
    // missing from this list would take the plain path, which neither passes on the text nor
    // returns the buffer.
    switch (code) {
    case 19: case 33: case 40: case 43: case 44: case 59: case 63: case 68: case 85: case 86: case 87:
        return true;
    default:
        return false;
    }
}

// Stream kind of an end-of-stream or decoder message (bits 16-19).
int streamKind(int parameter) { return (parameter >> 16) & 0xF; }

// Gives null for a null module as well as for one that is not a stream responder, so callers need
// just one check.
AVStreamResponder* responderOf(AVSource* module) { return dynamic_cast<AVStreamResponder*>(module); }

// A missing module answers 0, not defaultValue; the default counts only when the module exists but
// does not hold the key.
int intOf(AVSource* module, int key, int defaultValue) {
    return module ? module->getIntValue(key, defaultValue) : 0;
}

// Follows the same rule as intOf(): 0 without a module. The casts carry a signed default through
// the unsigned interface and back.
long long int64Of(AVSource* module, int key, long long defaultValue) {
    return module ? static_cast<long long>(module->getInt64Value(key, static_cast<unsigned long long>(defaultValue)))
                  : 0;
}

} // namespace

AVPlayerWraper::AVPlayerWraper() : AVSetting(800, 4, -1) {}

AVPlayerWraper::~AVPlayerWraper() = default;

// Looked up on each call instead of being cached. Null without a panel or a holder, so callers
// test the result before sending events.
AVPlayerHolder* AVPlayerWraper::playerHolder() const { return mPanel ? mPanel->container().playerHolder() : nullptr; }

// Returns a copy made under the lock, so a concurrent setSubtitlePathText() cannot change the text
// while the caller reads it.
std::string AVPlayerWraper::subtitlePath() const {
    yqbkit::ScopedLock lock(mSubInfoMutex);
    return mSubtitlePath;
}

void AVPlayerWraper::setSubtitlePathText(std::string text) {
    yqbkit::ScopedLock lock(mSubInfoMutex);
    mSubtitlePath = std::move(text);
}

// ---- module creation ----

Strong<AVPlayer> AVPlayerWraper::createBasePlayer() {
    return Strong<AVPlayer>(new AVBasePlayer(kModulePlayerWrapper, this, this, mPanel, this));
}

Strong<AVSource> AVPlayerWraper::createFormater() {
    return Strong<AVSource>(new AVFormater(kModuleFormater, 1, kModulePlayerWrapper, this, mPanel, this));
}

// Types other than 0 and 1 give an empty holder. settingDefaultCodecs() filters those out
// beforehand, and its link check would also refuse an empty decoder.
Strong<AVSource> AVPlayerWraper::createDecoder(int mediaType, AVSource* formater, AVStreamResponder* upstream) {
    const yqbkit::RefPtr<AVOptionStore> store(mPanel.get());
    if (mediaType == 0) return Strong<AVSource>(new VideoDecoder(kModuleBasePlayer, formater, store, upstream));
    if (mediaType == 1) return Strong<AVSource>(new AudioDecoder(kModuleBasePlayer, formater, store, upstream));
    return Strong<AVSource>();
}

// ---- receivers and pads ----

int AVPlayerWraper::addReceiver(AVSource* module) {
    // The list stores bare pointers and keeps nothing alive. A module must stay referenced by a
    // member for as long as it is listed, and packs are delivered in the order of addition.
    if (module == nullptr) return -1;
    mReceivers.push_back(module);
    return 0;
}

int AVPlayerWraper::linkSpecificPadsBetweenSources(AVSource* from, AVSource* to, AVStreamPadType type, int outIndex,
                                                   int inIndex) {
    AVStreamResponder* source = responderOf(from);
    AVStreamResponder* target = responderOf(to);
    if (source == nullptr || target == nullptr) return -1;
    yqbkit::RefPtr<AVStreamPad> out = source->findOutputPad(type, outIndex, false);
    yqbkit::RefPtr<AVStreamPad> in = target->findInputPad(type, inIndex, false);
    if (!out || !in) return -1;
    if (AVStreamPad::linkPads(out, in) != 0) {
        // Undoes whatever the failed attempt may have connected, so that neither pad stays tied.
        AVStreamPad::unlinkPads(out, in);
        return -1;
    }
    return 0;
}

void AVPlayerWraper::handleSignalCtl() {
    // One pack serves all receivers, whatever the wrapper state is, and their answers are ignored.
    AVCtlPack0 pack(kCtlSignalStop);
    for (AVSource* receiver : mReceivers) receiver->write(&pack);
}

// ---- open and the assembly hooks ----

int AVPlayerWraper::open() {
    // Seek serials count from the start of each open, so the first accepted seek carries serial 1.
    mSeekSerial = 0;
    mPlayedToEnd.store(false, std::memory_order_relaxed);
    // A pipeline left by a failed open goes first: its base player would
    // stay among the receivers once replaced.
    if (mPlayer) wraperClose();

    yqbkit::RefPtr<AVStreamPad> out = findOutputPad(0, 1, false);
    yqbkit::RefPtr<AVStreamMiddlePad> middle = findMiddlePad(0, 1, false);
    // The link calls take references to the base pad type, hence a second reference to the same
    // middle pad.
    yqbkit::RefPtr<AVStreamPad> middlePad(middle.get());
    if (AVStreamPad::linkPads(out, middlePad) != 0) {
        AVStreamPad::unlinkPads(out, middlePad);
        WRP_LOG(AV_LOG_LEVEL_ERROR, "link DADuvuda to AVBasePlayer targeted Proxy pad error");
        return -1;
    }

    // Starts as a failure so that a missing base player takes the same unlink path as a base
    // player whose open() fails.
    int ret = -1;
    Strong<AVPlayer> player = createBasePlayer();
    if (player) {
        // Set before open() so that the option is already in place while the base player opens.
        player->setIntValue(983, mPlayerOption983.load(std::memory_order_relaxed));
        setHeld(mPlayer, player);
        if (mPlayer->setHandler(mHandler) == 0) addReceiver(mPlayer.get());
        // If this fails, the player stays in mPlayer and in the receivers. The check at the top of
        // open() finds it there and closes it before the next attempt.
        ret = mPlayer->open();
    } else {
        WRP_LOG(AV_LOG_LEVEL_ERROR, "no base player");
    }
    if (ret != 0) {
        // The link holds this player through its own pads: undone, so that
        // a failed open neither keeps the player alive nor blocks the next.
        AVStreamPad::unlinkPads(out, middlePad);
        WRP_LOG(AV_LOG_LEVEL_ERROR, "player open error.");
        return ret;
    }
    return AVSource::open();
}

int AVPlayerWraper::settingInputer() {
    const char* url = mPanel ? mPanel->container().url() : nullptr;
    if (url == nullptr) {
        WRP_LOG(AV_LOG_LEVEL_ERROR, "url is null.");
        settingPlayerFail(kErrNoUrl, 0);
        return -1;
    }
    if (std::strlen(url) <= 5) {
        WRP_LOG(AV_LOG_LEVEL_ERROR, "uri is to short.");
        settingPlayerFail(kErrUrlTooShort, 0);
        return -1;
    }

    const int k49058 = getIntValue_l(49058, 0);
    // Read from the base player, so open() has to come first; without a base player no direct link
    // is made.
    const int directLink = mPlayer ? mPlayer->getIntValue(1182, 0) : 0;
    if (k49058 == 2) {
        yqbkit::RefPtr<AVStreamPad> out = findOutputPad(0, -1, false);
        yqbkit::RefPtr<AVStreamMiddlePad> middle = findMiddlePad(0, -1, false);
        yqbkit::RefPtr<AVStreamPad> middlePad(middle.get());
        if (AVStreamPad::linkPads(out, middlePad) != 0) {
            AVStreamPad::unlinkPads(out, middlePad);
            WRP_LOG(AV_LOG_LEVEL_ERROR, "link DADuvuda to AVFormater targeted Proxy pad error");
            return -1;
        }
    }

    Strong<AVSource> formater = createFormater();
    if (!formater) {
        WRP_LOG(AV_LOG_LEVEL_ERROR, "no formater");
        return -1;
    }
    // Runs before the formater is stored or registered, so a failure here leaves mFormater and
    // mReceivers as they were.
    if (directLink != 0 && linkSpecificPadsBetweenSources(formater.get(), mPlayer.get(), 0, 2, 2) != 0) {
        WRP_LOG(AV_LOG_LEVEL_ERROR, "link AVFormater to AVBasePlayer for directly interaction failed");
        return -1;
    }

    if (formater->setHandler(mHandler) == 0) addReceiver(formater.get());
    setHeld(mFormater, formater);
    if (mPlayer) mPlayer->addSource(formater.get());
    WRP_LOG(AV_LOG_LEVEL_INFO, "AVFormater:%p, mEnableInteractionRefactor: %d, AVBasePlayer mEnableInteractionRefactor: %d",
            static_cast<void*>(formater.get()), k49058 == 2 ? 1 : 0, directLink != 0 ? 1 : 0);
    return 0;
}

// Needs a base player whose source already holds the media description. Returns 0 once at least
// one decoder was made. A link failure returns -1 at once, and decoders set up for earlier slots
// stay in place.
int AVPlayerWraper::settingDefaultCodecs() {
    WRP_SCOPE(track, "settingDefaultCodecs");
    AVSource* formater = mPlayer ? mPlayer->findSource(1, kSourceOther) : nullptr;
    // The description travels as an integer holding its address. It is only read here and not
    // freed.
    const auto* description =
        formater ? reinterpret_cast<const AVFmtParameter*>(formater->getPtrValue(1044)) : nullptr;
    if (description == nullptr) {
        track.addMessage("no media description");
        return -1;
    }
    AVStreamResponder* playerResponder = mPlayer.get();
    int made = 0;
    for (int slot = 0; slot < 3; ++slot) {
        if (!description->mStreams[slot]) continue;
        const int mediaType = description->mMediaType[slot];
        if (mediaType != 0 && mediaType != 1) {
            // Only video and audio slots get a decoder.
            track.addMessage("stream:%d,type:%d,skip", slot, mediaType);
            continue;
        }
        // A nonzero key 42138 leaves audio out. Media with nothing but audio then gets no decoder
        // and the method returns -1.
        if (mediaType == 1 && getIntValue_l(42138, 0) != 0) continue;

        Strong<AVSource> decoder = createDecoder(mediaType, formater, responderOf(formater));
        AVStreamResponder* decoderResponder = responderOf(decoder.get());
        Strong<AVStreamResponder> target(playerResponder);
        // Linking comes before storing, so a decoder that cannot reach the base player does not
        // enter mDecoders or the receivers.
        if (decoderResponder == nullptr || !target || decoderResponder->linkTo(target) != 0) {
            WRP_LOG(AV_LOG_LEVEL_ERROR, "-------------- error ! Decoder: %d link to AVBasePlayer error.-----------",
                    slot);
            return -1;
        }
        // Stored by slot, not by media type. Code that controls the video decoder writes to
        // mDecoders[0], so the description has to keep video in slot 0.
        setHeld(mDecoders[slot], decoder);
        decoder->setIntValue(3, slot);
        if (decoder->setHandler(mHandler) == 0) addReceiver(decoder.get());
        mPlayer->addSource(decoder.get());
        ++made;
        track.addMessage("stream:%d,AVDecoder:%p,success:%d", slot, static_cast<void*>(decoder.get()), 1);
    }
    return made > 0 ? 0 : -1;
}

// ---- lifecycle ----

int AVPlayerWraper::wraperStart() {
    if (!mPlayer) return -1;
    mPlayedToEnd.store(false, std::memory_order_relaxed);
    const int ret = mPlayer->start();
    if (ret != 0) return ret;
    // Reached only when the base player has started. From here until Playing, wraperPause() notes
    // a pause instead of sending it.
    setState(kWrpStarted);
    return 0;
}

int AVPlayerWraper::wraperPause() {
    const int state = getState();
    const bool looping = mLooping.load(std::memory_order_relaxed);
    // Too early to pause the modules: the wish is kept in mPauseOnStart. The method returns 0 on
    // all paths, so the result does not tell whether a pause took effect.
    if (state == kWrpStarted) {
        mPauseOnStart.store(true, std::memory_order_relaxed);
        if (looping) mUserPaused.store(1, std::memory_order_relaxed);
        return 0;
    }
    if (state != kWrpPlaying) {
        // While looping, isPlaying() reports playing unless this flag is set, so the user's pause
        // is recorded even if no module was told.
        if (looping) mUserPaused.store(1, std::memory_order_relaxed);
        WRP_LOG(AV_LOG_LEVEL_INFO, "player is not play.state:%d", state);
        return 0;
    }
    AVCtlPack0 pack(kCtlPause);
    // The base player is asked first. If it refuses, the other modules get no pack and the holder
    // gets no pause event, which keeps them all in the same condition.
    if (!mPlayer || mPlayer->write(&pack) != 0) {
        if (looping) mUserPaused.store(1, std::memory_order_relaxed);
        return 0;
    }
    mUserPaused.store(1, std::memory_order_relaxed);
    // Going by index stays valid even if a write() appends to mReceivers, where an iterator could
    // dangle.
    for (size_t i = 0; i < mReceivers.size(); ++i) {
        AVSource* receiver = mReceivers[i];
        // The base player already got this pack above; a second one would pause it twice.
        if (receiver->sourceId() != kModuleBasePlayer) receiver->write(&pack);
    }
    if (AVPlayerHolder* holder = playerHolder()) holder->sendEvent(3, 0, 0, nullptr, nullptr);
    return 0;
}

int AVPlayerWraper::wraperResume() {
    // Cleared before the state check, so a resume that comes too early for the modules still
    // cancels the recorded user pause.
    mUserPaused.store(0, std::memory_order_relaxed);
    const int state = getState();
    if (state != kWrpPlaying) {
        WRP_LOG(AV_LOG_LEVEL_INFO, "player is not play.state:%d", state);
        return 0;
    }
    if (AVPlayerHolder* holder = playerHolder()) holder->sendEvent(2, 0, 0, nullptr, nullptr);
    AVCtlPack0 pack(kCtlResume);
    const bool skipSubtitle = getIntValue(25147, 0) != 0;
    for (size_t i = 0; i < mReceivers.size(); ++i) {
        AVSource* receiver = mReceivers[i];
        const int id = receiver->sourceId();
        if (id == kModuleBasePlayer) continue;
        // With key 398 nonzero the two outlets are left out and must be resumed some other way.
        if ((id == kModuleVideoOutlet || id == kModuleAudioOutlet) && getIntValue(398, 0) != 0) continue;
        if (id == kModuleSubtitleFormater && skipSubtitle) continue;
        receiver->write(&pack);
    }
    // The base player goes last here, the opposite of wraperPause(), so the other modules have
    // their pack before it runs on.
    if (mPlayer) mPlayer->write(&pack);
    return 0;
}

int AVPlayerWraper::wraperFastStop(bool fast) {
    // Cleared even if there is nothing to stop. handlePlayEnd() uses the render flags to tell
    // whether anything was presented, and old values would make a failed new play look like a
    // success.
    mVideoFirstFrame = false;
    mRenderStartSent = false;
    mAudioRenderStarted = false;
    const int state = getState();
    // Makes repeated stops harmless: a second call returns before the holder gets another stop
    // event.
    if (state == kWrpStopped || state == kWrpClosed || !mPlayer) {
        WRP_LOG(AV_LOG_LEVEL_INFO, "player is not start.state:%d", state);
        return 0;
    }
    if (AVPlayerHolder* holder = playerHolder()) holder->sendEvent(8, 0, 0, nullptr, nullptr);
    mPlayer->fastStop(fast);
    setState(kWrpStopped);
    return 0;
}

// The flags are cleared before close(), so the next play begins without a pending pause, without
// looping and with a loop count of zero.
int AVPlayerWraper::reset() {
    mUserPaused.store(0, std::memory_order_relaxed);
    mLooping.store(false, std::memory_order_relaxed);
    mPauseOnStart.store(false, std::memory_order_relaxed);
    mLoopedCount.store(0, std::memory_order_relaxed);
    close();
    return 0;
}

void AVPlayerWraper::wraperClose() {
    // Does nothing without a base player, so it can be called again after a close.
    if (!mPlayer) return;
    // Bit 0x1000 of key 49003 picks the fast stop. Either way the pipeline is stopped before
    // anything is closed or released.
    if ((getIntValue_l(49003, 0) & 0x1000) != 0) {
        fastStop(true);
    } else {
        stop();
    }
    AVSource::close();
    mPlayer->close();

    // Every module stays referenced here until the lock is left, so none is
    // destroyed while the pipeline lock is held; they go in the holders'
    // order (reverse of declaration), the base player last.
    Strong<AVPlayer> player(mPlayer);
    Strong<AVSource> formater(mFormater);
    // Array elements are destroyed from the last to the first, so this reversed list releases
    // mDecoders[0] first, then 1, then 2, as the drop loop below does.
    Strong<AVSource> decoders[3] = {mDecoders[2], mDecoders[1], mDecoders[0]};
    Strong<AVSource> subtitle(mSubFormater);
    Strong<AVSource> barrage(mBarrageFormater);
    Strong<AVSource> mask(mMaskFormater);
    Strong<AVSource> graph(mAudioGraph);
    Strong<AVSource> audio(mAudioOutlet.get());
    Strong<AVSource> video(mVideoOutlet.get());
    // Detached while the outlets are still referenced, so the render controller is not left
    // working with modules that are about to go.
    if (mRenderController) mRenderController->updateModuleAndPlayer(nullptr, this);

    mSharedMutex.lock();
    // The receivers are bare pointers, so they are cleared before the members let go of the
    // modules.
    mReceivers.clear();
    {
        // mModuleLock is taken inside mSharedMutex. Code that needs both must keep this order, or
        // two threads can block each other for good.
        std::lock_guard<std::mutex> lock(mModuleLock);
        mVideoOutlet.drop();
        mAudioOutlet.drop();
        mAudioGraph.drop();
        mMaskFormater.drop();
        mBarrageFormater.drop();
        mSubFormater.drop();
        for (auto& decoder : mDecoders) decoder.drop();
        mFormater.drop();
        mPlayer.drop();
    }
    mSharedMutex.unlock();
}

// settingInputer() reads the text back from the container and applies its own length check, so
// "abc" is accepted here but refused there.
int AVPlayerWraper::setUrl(const char* url) {
    if (url == nullptr) {
        WRP_LOG(AV_LOG_LEVEL_ERROR, "set url error.path is null");
        return -1;
    }
    if (*url == '\0') {
        WRP_LOG(AV_LOG_LEVEL_ERROR, "set url error.path len is zore.");
        return -1;
    }
    if (!mPanel) return -1;
    mPanel->container().setUrl(url);
    return 0;
}

// ---- seek and stream switch ----

int AVPlayerWraper::seek(int msec) { return seek(msec, 0, static_cast<SeekMode>(0)); }

int AVPlayerWraper::seek(int msec, int seekLoopEnd, SeekMode mode) {
    const int state = getState();
    if ((state != kWrpPlaying && state != kWrpPrepared) || !mPlayer) {
        WRP_LOG(AV_LOG_LEVEL_INFO, "player is stop.state:%d", state);
        // Completion is reported even though no seek took place, so a caller waiting for it is not
        // left hanging.
        handleSeekCompleted(6);
        return 0;
    }
    handleSeekStart(6);
    AVPlayerHolder* holder = playerHolder();
    const bool reportTarget = getIntValue_l(42113, 0) != 0;
    // The target goes out only if key 42113 is set; otherwise the event carries -1.
    if (holder) holder->sendEvent(4, reportTarget ? msec : -1, 0, nullptr, nullptr);

    // Worked out in 64 bits and clamped for the pack. For msec INT_MAX and position 5000 the
    // distance is 2147478647; a position of -1 would give 2147483648, one more than an int holds,
    // and is cut to 2147483647.
    const long long distance = static_cast<long long>(msec) - mPlayer->getCurrentPosition();
    AVCtlPack5 pack(kCtlSeek, 113, msec, kCtlKeySerial, mSeekSerial + 1, 114,
                    static_cast<int>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, distance))), 556,
                    seekLoopEnd, 557, static_cast<int>(mode));
    // The formater decides. Only if it accepts does the serial advance and the pack go to the
    // others, which would otherwise follow a serial the formater did not take. With mSeekSerial at
    // 4 the pack carries 5, and after a refusal the next seek carries 5 again.
    if (mFormater && mFormater->write(&pack) == 0) {
        ++mSeekSerial;
        for (size_t i = 0; i < mReceivers.size(); ++i) {
            AVSource* receiver = mReceivers[i];
            if (receiver != mFormater.get()) receiver->write(&pack);
        }
    } else if (reportTarget && holder) {
        holder->sendEvent(15, msec, -1, nullptr, nullptr);
    }
    return 0;
}

int AVPlayerWraper::switchStream(int bitrate, int streamType, int cacheTime, int infoId) {
    const int state = getState();
    // Stricter than seek(): Prepared is not enough here.
    if (state != kWrpPlaying || !mPlayer) {
        WRP_LOG(AV_LOG_LEVEL_INFO, "player is stop.state:%d", state);
        return 0;
    }
    if (AVPlayerHolder* holder = playerHolder()) holder->sendEvent(5, 0, 0, nullptr, nullptr);
    AVCtlPack4 pack(kCtlSwitchStream, 108, bitrate, 109, streamType, 110, cacheTime, 933, infoId);
    // As in seek(), the formater has to accept first. After that only the base player is told; the
    // other receivers get no pack from here. The switch event has gone out by then whatever the
    // answer.
    if (mFormater && mFormater->write(&pack) == 0) mPlayer->write(&pack);
    return 0;
}

// ---- module messages ----

int AVPlayerWraper::handleMessage(const AVMessage& msg) {
    AVPlayerHolder* holder = playerHolder();
    auto forward = [&]() { onNotifyInfo(msg.code, msg.parameter, 0, nullptr); };
    auto videoDecoderControl = [&](int code) {
        if (!mDecoders[0]) return;
        AVCtlPack0 pack(code);
        mDecoders[0]->write(&pack);
    };
    switch (msg.what) {
    case kMsgIsEofStream:
        return handlePlayEnd(msg);
    case kMsgIsRenderStart:
        handleRenderStart();
        // Tells handlePlayEnd() that something was presented, so a normal end counts as a
        // completion.
        mRenderStartSent = true;
        return 0;
    case kMsgIsBufferSeekComplete:
        return handleSeekCompleted(msg.code);
    case kMsgIsRenderSeekComplete:
        WRP_LOG(AV_LOG_LEVEL_INFO, "render seek complete code:%d,parameter:%d", msg.code, msg.parameter);
        if (holder) holder->updatePlaybackState(4);
        forward();
        return 0;
    case kMsgIsVideoSizeChange:
        return handleVideoSizeChange(msg);
    case kMsgIsBufferingStart:
    case kMsgIsBufferingEnd:
    case kMsgIsPaused:
    case kMsgRotation:
    case kMsgAspectRatio:
    case kMsgDeviceOpened:
    case kMsgSpeedChange:
    case kMsgIsRenderStall:
    case kMsgIsMaskInfo:
    case kMsgIsDemuxerStall:
    case kMsgIsDecoderStall:
    case kMsgIsPtsBack:
    case kMsgVideoOutlet1000:
    case kMsgVideoOutlet1001:
        forward();
        return 0;
    case kMsgIsOpenDeviceFail:
        if (msg.parameter == 0) {
            WRP_LOG(AV_LOG_LEVEL_WARN, "open video device fail");
            settingPlayerFail(kErrVideoDeviceOpen, 6);
        }
        return 0;
    case kMsgIsNotify:
    case kMsgRenderTimeCheck:
        return handleNotifyInfo(msg);
    case kMsgIsHurryTime:
        // Asks for a position beyond any real media time, which drives playback towards its end.
        return seek(INT_MAX);
    case kMsgIsError:
        settingPlayerFail(msg.code, msg.parameter);
        return 0;
    case kMsgWrapperParameter22:
        return handleNextPlayCompleted(msg.parameter);
    case kMsgIsLoopEnd:
        return handleLoopEnd(msg);
    case kMsgIsAudioRenderStart:
        if (holder && (getIntValue(264, 0) == 0 || getIntValue(360, 0) != 0)) {
            holder->sendEvent(13, 0, 0, nullptr, nullptr);
        }
        onNotifyInfo(29, 0, 0, nullptr);
        // Works together with kMsgDecoderStop: each of the two messages sets its own flag, and
        // whichever comes second reports the render start.
        if (mVideoFirstFrame) {
            handleRenderStart();
            mRenderStartSent = true;
        }
        mAudioRenderStarted = true;
        return 0;
    case kMsgVideoReadyForDisplay:
        onNotifyInfo(30, 0, 0, nullptr);
        return 0;
    case kMsgIsSilenceDetected:
        onNotifyInfo(32, 0, 0, nullptr);
        return 0;
    case kMsgIsSeiNeedToNotify:
        return handleSeiNeedToNotify(msg);
    case kMsgBufferingPass:
        // Saved before forwarding, so the container already holds the fresh figures when the
        // listener is told.
        saveBuffersContext();
        forward();
        return 0;
    case kMsgResyncStart:
        saveBuffersContext();
        videoDecoderControl(kCtlWrapperMessage);
        if (holder) holder->sendEvent(17, 0, 0, nullptr, nullptr);
        forward();
        return 0;
    case kMsgResyncEnd:
        videoDecoderControl(kCtlWrapperMessage2);
        if (holder) holder->sendEvent(18, 0, 0, nullptr, nullptr);
        forward();
        return 0;
    case kMsgIsRenderLiveStart:
        onNotifyInfo(67, 0, 0, nullptr);
        return 0;
    case kMsgIsSecondFrame:
        onNotifyInfo(70, 0, 0, nullptr);
        return 0;
    case kMsgIsFirstFrameAfterSurfaceChanged:
        WRP_LOG(AV_LOG_LEVEL_INFO, "first frame after surface changed");
        onNotifyInfo(71, 0, 0, nullptr);
        return 0;
    case kMsgIsFirstAVSyncFrame:
        handleFirstAVSyncDone();
        return 0;
    case kMsgVideoOutlet49:
        onNotifyInfo(73, 0, 0, nullptr);
        return 0;
    case kMsgRenderSwitching:
        onNotifyInfo(78, msg.parameter, 0, nullptr);
        return 0;
    case kMsgRenderException:
        onNotifyInfo(84, msg.parameter, 0, nullptr);
        return 0;
    case kMsgDecoderStop:
        // Only stream kind 0 counts as the first video frame; the same message from another kind
        // is dropped.
        if (streamKind(msg.parameter) != 0) return 0;
        mVideoFirstFrame = true;
        if (mAudioRenderStarted) {
            handleRenderStart();
            mRenderStartSent = true;
        }
        return 0;
    default:
        return 0;
    }
}

void AVPlayerWraper::handleRenderStart() {
    WRP_LOG(AV_LOG_LEVEL_INFO, "render start");
    if (AVPlayerHolder* holder = playerHolder()) holder->sendEvent(13, 0, 0, nullptr, nullptr);
    onNotifyInfo(7, 0, 0, nullptr);
}

void AVPlayerWraper::handleFirstAVSyncDone() {
    onNotifyInfo(72, 0, 0, nullptr);
    AVCtlPack0 pack(kCtlFirstSyncDone);
    // The formater and the slot 0 decoder are written to directly, not through mReceivers, so no
    // other module sees this pack.
    if (mFormater) mFormater->write(&pack);
    if (mDecoders[0]) mDecoders[0]->write(&pack);
}

void AVPlayerWraper::handleSeekStart(int code) { onNotifyInfo(75, code, 0, nullptr); }

int AVPlayerWraper::handleSeekCompleted(int code) {
    onNotifyInfo(12, code, 0, nullptr);
    return 0;
}

int AVPlayerWraper::handleNextPlayCompleted(int code) {
    onNotifyInfo(17, code, 0, nullptr);
    return 0;
}

int AVPlayerWraper::performFrameWillRenderCallback(AVBuffer*, std::string&) { return 0; }

void AVPlayerWraper::notifyMsgPtrAsStr(const AVMessage& msg) {
    AVBuffer* payload = msg.object;
    // Taking the buffer off the message makes this method its one owner, so it is given back once
    // and a later reader finds null. An empty payload is still given back but sends no
    // notification.
    msg.object = nullptr;
    if (payload == nullptr) return;
    const unsigned char* data = payload->getData();
    const unsigned long size = payload->getSize();
    if (data != nullptr && size != 0) {
        // The payload need not end in a zero: hand on a terminated copy.
        const std::string text(reinterpret_cast<const char*>(data), size);
        // The pointer is good only during this call, since the local string goes away afterwards.
        // A receiver that needs the text later must copy it.
        onNotifyInfo(msg.code, msg.parameter, 0, text.c_str());
    }
    payload->giveBack();
}

int AVPlayerWraper::handleNotifyInfo(const AVMessage& msg) {
    if (isTextNotification(msg.code)) {
        notifyMsgPtrAsStr(msg);
        return 0;
    }
    // Both texts are written before the notification goes out. The error codes are collected only
    // for parameter 0.
    if (msg.code == 57) {
        saveBuffersContext();
        if (msg.parameter == 0) saveRenderErrcWhenNoVRenderStart();
    }
    onNotifyInfo(msg.code, msg.parameter, 0, nullptr);
    return 0;
}

int AVPlayerWraper::handleSeiNeedToNotify(const AVMessage& msg) {
    std::string scratch;
    // Has to run before notifyMsgPtrAsStr(), which clears msg.object and gives the buffer back.
    performFrameWillRenderCallback(msg.object, scratch);
    notifyMsgPtrAsStr(msg);
    return 0;
}

int AVPlayerWraper::handleVideoSizeChange(const AVMessage& msg) {
    // Width sits in the low 16 bits and height in the high 16: 0x04380780 gives 0x0780 = 1920 by
    // 0x0438 = 1080.
    const int width = msg.parameter & 0xFFFF;
    const int height = (msg.parameter >> 16) & 0xFFFF;
    if (mPlayer) {
        mPlayer->setIntValue(21, width);
        mPlayer->setIntValue(22, height);
    }
    // Written to both modules because getVideoWidth() and getVideoHeight() ask the formater first
    // and the base player only without one.
    if (mFormater) {
        mFormater->setIntValue(21, width);
        mFormater->setIntValue(22, height);
    }
    onNotifyInfo(msg.code, msg.parameter, 0, nullptr);
    return 0;
}

void AVPlayerWraper::saveBuffersContext() {
    AVSource* formater = mFormater.get();
    char text[1024];
    // The last two fields read keys 483 and 485 again with a default of 65535. They differ from
    // the first two when the formater lacks the key (0 against 65535); without a formater all four
    // are 0.
    std::snprintf(text, sizeof(text), "fvl:%lld;fal:%lld;dvl:%lld;dal:%lld;bvl:%lld;bal:%lld;fvlim:%lld;falim:%lld;",
                  int64Of(formater, 483, 0), int64Of(formater, 485, 0), int64Of(mDecoders[0].get(), 489, 0),
                  int64Of(mDecoders[1].get(), 490, 0), int64Of(mPlayer.get(), 491, 0), int64Of(mPlayer.get(), 492, 0),
                  int64Of(formater, 483, 65535), int64Of(formater, 485, 65535));
    if (mPanel) mPanel->container().text496 = text;
    WRP_LOG(AV_LOG_LEVEL_INFO, "saveBuffersContext:%s", text);
}

void AVPlayerWraper::saveRenderErrcWhenNoVRenderStart() {
    struct Pair {
        AVSource* module;
        int key;
        const char* label;
        const char* secondLabel;
    };
    // Each entry covers two neighbouring keys: key holds the first code and key + 1 the second.
    const Pair pairs[] = {
        {mFormater.get(), 943, "vfe=", "vfse="},
        {mDecoders[0].get(), 945, "vce=", "vcse="},
        {mDecoders[0].get(), 947, "vde=", "vdse="},
        {mVideoOutlet.get(), 949, "vre=", "vrse="},
        {mVideoOutlet.get(), 951, "voe=", "vose="},
    };
    std::string text;
    for (const Pair& p : pairs) {
        const int first = intOf(p.module, p.key, 0);
        // Only positive first codes are written. If key 943 gives 5 and key 944 gives 2, the text
        // gets "vfe=5;vfse=2;". With no such code the text is empty and still replaces the earlier
        // one.
        if (first <= 0) continue;
        const int second = intOf(p.module, p.key + 1, 0);
        text += p.label + std::to_string(first) + ";" + p.secondLabel + std::to_string(second) + ";";
    }
    if (mPanel) mPanel->container().text953 = text;
}

// ---- play end and loops ----

int AVPlayerWraper::handlePlayEnd(const AVMessage& msg) {
    // A parameter of 0x00010006 splits into para 6 and stream kind 1.
    const int para = msg.parameter & 0xFFFF;
    const int stream = streamKind(msg.parameter);
    const bool looping = mLooping.load(std::memory_order_relaxed);
    WRP_SCOPE(track, "code:%d,para:%d,loop:%d,stream:%d", msg.code, para, looping ? 1 : 0, stream);
    if (msg.code == kEndRestart) {
        bool goOn;
        if (getIntValue(25202, 1) == 1) {
            // With key 25202 at 1, the end of another stream is ignored while isEnable(0) holds
            // and key 360 is 0, so completion waits for the end of stream 0.
            goOn = stream == 0 || !mPlayer || !mPlayer->isEnable(0) || getIntValue(360, 0) != 0;
        } else {
            // Applies when key 25202 is not 1: a value of 0 needs key 25198 as well, and a value
            // such as 2 ignores the message.
            goOn = getIntValue(25202, 1) == 0 && getIntValue(25198, 0) != 0;
        }
        if (!goOn) return 0;
        // When looping, nothing is stopped here and mPlayedToEnd stays clear; just the
        // notification goes out, with 1 as its first argument.
        if (!looping) {
            mPlayedToEnd.store(true, std::memory_order_relaxed);
            stop();
        }
        onNotifyInfo(13, looping ? 1 : 0, 0, nullptr);
        return 0;
    }
    if (msg.code == kEndNormal) {
        const bool ended = isPlayEnd();
        // Para 6 is taken as the end at once; other values count only when isPlayEnd() agrees.
        if (!ended && para != 6) return 0;
        // Pictures the video outlet dropped (late, or for want of a window)
        // were decoded.
        if (!mRenderStartSent && !mAudioRenderStarted && intOf(mVideoOutlet.get(), kKeyVideoDropped, 0) <= 0) {
            // Not one picture or sound was presented (every packet was
            // undecodable): a completion would report that as success.
            track.addMessage("nothing presented");
            // Blames video if stream 0 is enabled, otherwise audio, also when there is no base
            // player.
            settingPlayerFail(mPlayer && mPlayer->isEnable(0) ? kErrVideoDecode : kErrAudioDecode, 6);
            return 0;
        }
        if (!looping) mPlayedToEnd.store(true, std::memory_order_relaxed);
        // Comes after the presented check because stopping clears the flags that check depends on.
        stop();
        if (looping) {
            mLoopedCount.fetch_add(1, std::memory_order_relaxed);
            const int loopCount = mPlayer ? mPlayer->getIntValue(343, 0) : 0;
            const int looped = mLoopedCount.load(std::memory_order_relaxed);
            track.addMessage("loopCount:%d,loopedCount:%d", loopCount, looped);
            // The round just finished is already counted. With loopCount 3, playback restarts
            // after ends 1 and 2 and stays stopped after the third; a count below 1 loops without
            // end.
            if (loopCount < 1 || looped < loopCount) start();
        } else if (AVPlayerHolder* holder = playerHolder()) {
            holder->updatePlaybackState(7);
        }
        track.addMessage("play completed");
        onNotifyInfo(13, looping ? 1 : 0, 0, nullptr);
        return 0;
    }
    // A read error counts only once isPlayEnd() holds; before that the message is dropped without
    // a report.
    if (isPlayEnd()) {
        track.addMessage("format read error. eof of stream");
        settingPlayerFail(msg.code, 6);
    }
    return 0;
}

int AVPlayerWraper::handleLoopEnd(const AVMessage& msg) {
    if (!mPlayer) return 0;
    // With stream 1 enabled only its own message counts, so one round does not add two to the loop
    // count.
    if (mPlayer->isEnable(1) && msg.parameter != 1) return 0;
    if (mPlayer->getIntValue(250, 0) != 1) return 0;
    const int looped = mLoopedCount.fetch_add(1, std::memory_order_relaxed) + 1;
    const int loopCount = mPlayer->getIntValue(343, 0);
    WRP_LOG(AV_LOG_LEVEL_INFO, "loopCount:%d loopedCount:%d", loopCount, looped);
    // Unlike handlePlayEnd(), the next round begins with a seek to the position in key 324,
    // without stopping. With loopCount 2 the first end seeks and the second stops; a count of 0 or
    // less seeks every time.
    if (loopCount > 0 && looped >= loopCount) {
        stop();
    } else {
        seek(mPlayer->getIntValue(324, 0));
    }
    return 0;
}

// ---- getters ----

int AVPlayerWraper::getVideoWidth() {
    // held() gives a counted reference, so wraperClose() on another thread cannot destroy the
    // module during the call. An existing formater has the last word, even if it answers -1; with
    // neither module the width is 0.
    if (const Strong<AVSource> formater = held(mFormater)) return formater->getIntValue(21, -1);
    if (const Strong<AVPlayer> player = held(mPlayer)) return player->getIntValue(21, -1);
    return 0;
}

int AVPlayerWraper::getVideoHeight() {
    if (const Strong<AVSource> formater = held(mFormater)) return formater->getIntValue(22, -1);
    if (const Strong<AVPlayer> player = held(mPlayer)) return player->getIntValue(22, -1);
    return 0;
}

// Answers 0 for playing and -1 for not playing, so the result must not be used as a truth value.
int AVPlayerWraper::isPlaying() {
    if (getState() != kWrpPlaying) return -1;
    const Strong<AVPlayer> player = held(mPlayer);
    if (!player) return -1;
    // In a loop without a user pause the base player is not asked, so a short pause between rounds
    // still counts as playing.
    if (mUserPaused.load(std::memory_order_relaxed) != 0 || !mLooping.load(std::memory_order_relaxed)) {
        return player->isPause() ? -1 : 0;
    }
    return 0;
}

int AVPlayerWraper::getCurrentPosition() {
    const Strong<AVPlayer> player = held(mPlayer);
    // 0 also stands for a missing player, so it cannot be told from the start of the media.
    return player ? player->getCurrentPosition() : 0;
}

// ---- operations ----

int AVPlayerWraper::handleOperations(const AVMessage& msg) {
    const int seq = msg.sequence;
    switch (msg.code) {
    case 0:
        // Only older numbers are refused here; one equal to the last start, close or reset still
        // prepares.
        if (seq < mLastStartSeq || seq < mLastCloseSeq || seq < mLastResetSeq) return -1;
        return prepare();
    case 1:
        // With key 415 set, a start overtaken by a stop, close or reset is dropped: after stop
        // number 7, start number 5 does nothing. With the key at 0 it runs.
        if (getIntValue(415, 0) != 0 && (seq <= mLastStopSeq || seq <= mLastCloseSeq || seq <= mLastResetSeq)) {
            return 0;
        }
        // Stored before start() so that the new play sees it. A parameter of 0 also clears a pause
        // left from earlier.
        if (getIntValue(1120, 0) != 0) mPauseOnStart.store(msg.parameter != 0);
        start();
        mLastStartSeq = seq;
        return 0;
    case 6:
        // Checked whatever the options are: once resume number 12 has run, a late pause number 10
        // must not halt playback again.
        if (seq <= mLastResumeSeq || seq <= mLastStartSeq) {
            WRP_LOG(AV_LOG_LEVEL_INFO, "pause id less than resume msg id");
            return 0;
        }
        pause();
        mLastPauseSeq = seq;
        return 0;
    case 7:
        // The matching check for resume applies only with key 414 set.
        if (getIntValue(414, 0) != 0 && seq <= mLastPauseSeq) return 0;
        resume();
        mLastResumeSeq = seq;
        return 0;
    case 8:
        // Has no sequence check, so a stop is carried out even when it arrives late.
        stop();
        mLastStopSeq = seq;
        return 0;
    case 9:
        // Must be newer than the last start. A reset numbered 8 that arrives after start 9 belongs
        // to the earlier play and would tear down the new one.
        if (seq > mLastStartSeq) {
            reset();
            mLastResetSeq = seq;
        } else {
            WRP_LOG(AV_LOG_LEVEL_INFO, "reset id less than start msg id");
        }
        return 0;
    case 11:
        // Same rule as for reset. The number is recorded only when the close runs, so a refused
        // close does not block later prepares or starts.
        if (seq > mLastStartSeq) {
            close();
            mLastCloseSeq = seq;
        } else {
            WRP_LOG(AV_LOG_LEVEL_INFO, "close id less than start msg id");
        }
        return 0;
    case 21:
        handleSignalCtl();
        return 0;
    default:
        return 0;
    }
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
