// The player's seek, stream switching and playback state: the host-thread
// calls that move the position, switch streams and subtitles and set or read
// looping, volume, mute, radio mode, speed and position, and their looper
// halves.

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/utils/AVLogger.h"
#include "core/utils/AVTime.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/AVMouse.h"
#include "player/AVInteractionContainer.h"
#include "player/AVPlayerHolder.h"
#include "player/DADuvuda.h"
#include "player/DADuvudaConfig.h"
#include "player/DADuvudaSlots.h"
#include "core/zvm/AVClock.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

const char* const kTag = "didi";
const char* const kFile = "zv_player";
constexpr int kScopeLevel = 0x28f0000;
constexpr auto kRelaxed = std::memory_order_relaxed;

#define PB_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)
// Declares a local variable called name, which lives to the end of the enclosing block, so later
// lines can add text to it through addMessage.
#define PB_SCOPE(name, ...)                                                                                   \
    utils::ScopeTrackLog name(3, kScopeLevel, 0, reinterpret_cast<unsigned long long>(this), kFile, __func__, \
                              __LINE__, __VA_ARGS__)

// Payload keys of operations 4 and 15.
enum : int { kOpKey1 = 217, kOpKey2 = 218, kOpKey3 = 219, kOpKey4 = 220 };

// Seek threshold bounds (ms) around the end of the media.
constexpr int kSeekThresholdMin = 2000;
constexpr int kSeekThresholdMax = 4000;

// Play speed bounds; the upper one with option 263.
constexpr float kMinSpeed = 0.1f;
constexpr float kMaxSpeed = 3.0f;
constexpr float kMaxSpeedExtended = 20.0f;

// Module states.
constexpr int kModuleEnded = 7;
constexpr int kModuleMissing = 6;

// The holder's event for a changed play speed.
constexpr int kHolderEventSpeed = 16;

// An empty module reads as 0, the same as a module without a value for the key, so callers need no
// null check.
template <class H>
int64_t moduleInt64(const H& module, int key) {
    return module ? static_cast<int64_t>(module->getInt64Value(key, 0)) : 0;
}

template <class H>
void writeTo(const H& module, AVBuffer* buffer) {
    if (module) module->write(buffer);
}

// Holds the shared side of the pipeline lock when it could be taken.
class SharedTry {
public:
    // Tries once and does not wait. Callers must test the object before they touch the pipeline,
    // and mTaken never changes afterwards, so the destructor gives back exactly what was taken.
    explicit SharedTry(yqbkit::SharedMutex& mutex) : mMutex(mutex), mTaken(mutex.tryLockShared()) {}
    ~SharedTry() {
        if (mTaken) mMutex.unlockShared();
    }
    // A copy would release the same shared hold a second time.
    SharedTry(const SharedTry&) = delete;
    SharedTry& operator=(const SharedTry&) = delete;
    explicit operator bool() const { return mTaken; }

private:
    yqbkit::SharedMutex& mMutex;
    const bool mTaken;
};

} // namespace

// ---- seek ----

int DADuvuda::seek_l(int msec, SeekMode mode) {
    // Host-thread half of a seek: it corrects the position, gives the request an id and posts it.
    // The looper half is seek() with an id, which decides whether the request starts, waits or is
    // dropped.
    checkOpenLooperThread();
    int duration = 0;
    bool hasPlayer = false;
    {
        // The inner block gives the lock back before anything is posted. When the lock is not
        // available, hasPlayer stays false and the call ends with -1.
        SharedTry shared(mSharedMutex);
        if (shared) {
            if (held(mFormater)) duration = mMetrics->getIntValue(10000, 0);
            hasPlayer = static_cast<bool>(held(mPlayer));
        }
    }
    // A configured mode replaces the one the caller passed; -1 means nothing is configured.
    const int modeOverride = configInt(42171, -1);
    if (modeOverride != -1) mode = static_cast<SeekMode>(modeOverride);

    const DADuvudaConfig& v = mPanel->values();
    const bool looping = mLooping.load(kRelaxed);
    int start = 0;
    int end = duration;
    if (looping) {
        start = v.i324.load(kRelaxed);
        end = std::max(v.i325.load(kRelaxed), duration);
    }
    // One sixtieth of the duration, held between the two bounds: 180000 ms gives 3000, 60000 ms
    // gives 1000 and is raised to 2000, 600000 ms gives 10000 and is lowered to 4000.
    const int threshold = std::min(std::max(duration / 60, kSeekThresholdMin), kSeekThresholdMax);
    // Key 555, the wrapper's loop counter, is also the seek-end switch: the
    // clamps apply while it is 0 (turning looping on sets it to 0).
    const int seekEndSwitch = mLoopedCount.load(kRelaxed);
    PB_SCOPE(track, "time:%d,flag:%d,start:%d,end:%d,threshold:%d,seekEndEnable:%d,loop:%d", msec,
             static_cast<int>(mode), start, end, threshold, seekEndSwitch, looping ? 1 : 0);

    int target = msec;
    int loopEnd = 0;
    if (seekEndSwitch == 0) {
        if (msec < start) {
            target = start;
        } else if (static_cast<int64_t>(msec) + threshold > end) {
            // With an end of 180000 and a threshold of 3000, a seek to 178000 lands here because
            // 181000 is past the end. Looping turns it into a seek to the start with the loop-end
            // flag set, otherwise it goes to 180000. The sum is made in 64 bits so that a position
            // near the int limit cannot overflow.
            if (looping) {
                target = start;
                loopEnd = 1;
            } else {
                target = end;
            }
        }
    }
    // Tested before any seek state is written, so a request refused here uses up no id and leaves
    // the pending position alone.
    if (!hasPlayer) {
        PB_LOG(AV_LOG_LEVEL_WARN, "no player");
        return -1;
    }

    mSeekRequestTime.store(utils::AVTime::getCurrentTimeOfDay(), kRelaxed);
    mPendingSeekPos.exchange(target);
    // fetch_add returns the value before the increment, so each accepted request gets a higher id
    // than the one before. seek() depends on that order to recognise overtaken requests.
    const long long seekId = mSeekCounter.fetch_add(1);
    return postSeek(seekId, target, loopEnd, mode);
}

// Shared by seek_l, for new requests, and handleSeekCompleted, for the one that waited. Id and
// position are narrowed to int because the pack carries ints. It returns -1 while the looper is
// not ready, otherwise the result of the post.
int DADuvuda::postSeek(long long seekId, long long position, int loopEnd, SeekMode mode) {
    if (!mLooperReady.load(std::memory_order_acquire)) return -1;
    AVMessage op = operationMessage(kOpSeek, 0);
    op.sendType = kAVMsgPost;
    op.object = new AVCtlPack4(kCtlSeek, kOpKey1, static_cast<int>(seekId), kOpKey2, static_cast<int>(position),
                               kOpKey3, loopEnd, kOpKey4, static_cast<int>(mode));
    const int ret = mHandler->postMessage(op, 0);
    // Runs whether or not the post succeeded, so the local message is let go on both paths.
    op.release();
    if (ret != 0) PB_LOG(AV_LOG_LEVEL_WARN, "message is drop");
    return ret;
}

// Looper half of a seek. At most one seek runs and at most one waits: while id 5 runs, ids 6 and 7
// arriving in turn leave only 7 waiting, since each newer request overwrites the waiting one.
// handleSeekCompleted starts the waiting seek.
int DADuvuda::seek(long long seekId, long long msec, int seekLoopEof, SeekMode mode) {
    PB_SCOPE(track, "seekId:%d,mesc:%d,seekLoopEof:%d,flag:%d", static_cast<int>(seekId), static_cast<int>(msec),
             seekLoopEof, static_cast<int>(mode));
    // An id that is not above both the running and the waiting one is a repeat or has been
    // overtaken. Dropping it still returns 0, so the caller does not see it as a failure.
    if (seekId <= mCurSeekId || seekId <= mNextSeekId) {
        track.addMessage("drop seek cmd.seekId:%d,curSeekId:%d,nextSeekId:%d", static_cast<int>(seekId),
                         static_cast<int>(mCurSeekId), static_cast<int>(mNextSeekId));
        return 0;
    }
    // mCurSeekPos doubles as the busy mark: -1 means no seek is running. It is set before the
    // wrapper's seek is called, so requests that follow go to the waiting place.
    if (mCurSeekPos == -1) {
        mCurSeekPos = msec;
        mCurSeekId = seekId;
        mSeekOperateTime.store(utils::AVTime::getCurrentTimeOfDay(), kRelaxed);
        seek(static_cast<int>(msec), seekLoopEof, mode); // the wrapper's seek
    } else {
        // The waiting seek does not keep its loop-end flag.
        mNextSeekId = seekId;
        mNextSeekPos = msec;
        mNextSeekMode = static_cast<int32_t>(mode);
        track.addMessage("push seek cmd.curSeekId:%d,nextSeekId:%d", static_cast<int>(mCurSeekId),
                         static_cast<int>(mNextSeekId));
    }
    // From here the running or the waiting fields hold the position, so the pending one is
    // cleared.
    mPendingSeekPos.exchange(-1);
    // Subtitles get the new target at once, even when the main seek has only been put in the
    // waiting place.
    if (mSubFormater) {
        AVCtlPack1 pack(kCtlSeek, kCtlKeySeekTarget, static_cast<int>(msec));
        mSubFormater->write(&pack);
    }
    return 0;
}

// Ends the running seek. If another one waits, it is posted and the wrapper is not told about this
// completion, so a chain of quick seeks is reported once, after its last one.
int DADuvuda::handleSeekCompleted(int code) {
    if (mNextSeekId != -1 && mNextSeekPos != -1) {
        // The reposted seek must find -1 here, or seek() would put it back in the waiting place
        // instead of starting it.
        mCurSeekPos = -1;
        postSeek(mNextSeekId, mNextSeekPos, 0, static_cast<SeekMode>(mNextSeekMode));
        // Until the looper takes the message, neither the running nor the waiting fields hold this
        // position, so it is kept as pending again.
        mPendingSeekPos.exchange(mNextSeekPos);
        // Has to be cleared as well: seek() drops ids not above mNextSeekId, so a reposted id 7
        // would be refused by its own entry. With -1 here and 5 as the last id run, 7 passes. If a
        // request with id 8 was queued ahead of it, 8 runs and 7 is dropped as overtaken.
        mNextSeekId = -1;
        mNextSeekPos = -1;
        PB_LOG(AV_LOG_LEVEL_INFO, "not notify when will next seek");
        return 0;
    }
    mNextSeekId = -1;
    mCurSeekPos = -1;
    AVPlayerWraper::handleSeekCompleted(code);
    PB_LOG(AV_LOG_LEVEL_INFO, "seek complete");
    return 0;
}

// Builds one line of seek timings from the player and its modules. The returned pointer refers to
// a slot in a ring of kSeekCostTexts strings and stays valid until later calls come round to that
// slot, so callers that need the text longer must copy it.
const char* DADuvuda::getSeekTimeCostInfo() {
    const Strong<AVSource> formater = held(mFormater);
    const Strong<AudioOutlet> audio = held(mAudioOutlet);
    const Strong<AVOutlet> video = held(mVideoOutlet);
    const int64_t formaterTimes[4] = {moduleInt64(formater, 1127), moduleInt64(formater, 1128),
                                      moduleInt64(formater, 1129), moduleInt64(formater, 1130)};
    int64_t render = moduleInt64(audio, 1133);
    if (video) {
        const int64_t videoRender = moduleInt64(video, 1133);
        // The video's render time wins when it has one, or when there is no audio to ask. With
        // video at 0 and audio at 850 the result is 850; with video at 900 it is 900.
        if (videoRender >= 1 || !audio) render = videoRender;
    }
    const Strong<AVSource> audioDecoder = held(mDecoders[1]);
    // Nine numbers of at most 20 characters and about 150 characters of labels stay well below
    // 512, so the text is not cut.
    char text[512];
    std::snprintf(text, sizeof(text),
                  "s_looper_t=%" PRId64 ";s_operate_t=%" PRId64 ";s_exe_begin_t=%" PRId64 ";s_avformat_seek_t=%" PRId64
                  ";s_c_complete_t=%" PRId64 ";s_re_f_packet_t=%" PRId64 ";s_de_f_audiopacket_t=%" PRId64
                  ";s_de_f_audioframe_t=%" PRId64 ";s_render_f_t=%" PRId64 ";",
                  mSeekRequestTime.load(kRelaxed), mSeekOperateTime.load(kRelaxed), formaterTimes[0], formaterTimes[1],
                  formaterTimes[2], formaterTimes[3], moduleInt64(audioDecoder, 1131), moduleInt64(audioDecoder, 1132),
                  render);
    // Covers both the ring index and the slot, so two callers cannot be given the same slot for
    // one turn.
    yqbkit::ScopedLock lock(mSeekCostLock);
    std::string& slot = mSeekCostTexts[mSeekCostNext];
    mSeekCostNext = (mSeekCostNext + 1) % kSeekCostTexts;
    slot = text;
    return slot.c_str();
}

// ---- stream and subtitle switching ----

int DADuvuda::switchStream_l(int bitrate, int streamType, int cacheTime, int infoId) {
    // The request needs a player and a ready looper; without either, or when the pipeline lock is
    // busy, it returns -1 and posts nothing.
    checkOpenLooperThread();
    PB_SCOPE(track, "bitrate:%d,streamType:%d,cacheTime:%d,infoId:%d", bitrate, streamType, cacheTime, infoId);
    // Three info ids: another stream type records none.
    if (infoId >= 0 && streamType >= 0 && streamType < kStreamSlots) {
        // Recorded before the player is looked for, so the id is kept even when the switch itself
        // is refused. The bounds test above also protects the array index.
        mStream933[streamType].store(infoId, kRelaxed);
    }
    bool hasPlayer = false;
    {
        SharedTry shared(mSharedMutex);
        hasPlayer = shared && held(mPlayer);
    }
    if (!hasPlayer || !mLooperReady.load(std::memory_order_acquire)) return -1;
    AVMessage op = operationMessage(kOpSwitchStream, 0);
    op.sendType = kAVMsgPost;
    op.object = new AVCtlPack4(kCtlSwitchStream, kOpKey1, bitrate, kOpKey2, streamType, kOpKey3, cacheTime, kOpKey4,
                               infoId);
    const int ret = mHandler->postMessage(op, 0);
    op.release();
    if (ret != 0) PB_LOG(AV_LOG_LEVEL_WARN, "message is drop");
    return ret;
}

// The choice goes into the configuration first, so it is kept when there is no player to tell. The
// result is 0 in every case; a failed post is only logged.
int DADuvuda::switchSubtitle_l(int subId) {
    checkOpenLooperThread();
    PB_SCOPE(track, "subId:%d", subId);
    mPanel->values().i833.store(subId, kRelaxed);
    bool hasPlayer = false;
    {
        SharedTry shared(mSharedMutex);
        hasPlayer = shared && held(mPlayer);
    }
    if (hasPlayer && postOperation(kOpSwitchSubtitle, subId, 0) != 0) PB_LOG(AV_LOG_LEVEL_WARN, "message is drop");
    return 0;
}

// Takes text ending in a zero byte and refuses null or empty text before any state changes. The
// path is stored first and the message carries no text, so whoever handles it finds the path in
// place. With the looper not ready the path is still stored and the result is 0.
int DADuvuda::setSubtitlePath(const void* data) {
    const char* text = static_cast<const char*>(data);
    if (text == nullptr) {
        PB_LOG(AV_LOG_LEVEL_ERROR, "set subtitle url error.path is null");
        return -1;
    }
    const size_t length = std::strlen(text);
    if (length == 0) {
        PB_LOG(AV_LOG_LEVEL_ERROR, "set subtitle url error.path len is zore.");
        return -1;
    }
    checkOpenLooperThread();
    PB_SCOPE(track, "pathLen:%d", static_cast<int>(length));
    setSubtitlePathText(std::string(text, length));
    if (mLooperReady.load(std::memory_order_acquire)) {
        AVMessage sub(kMsgIsSubInfo, kModulePlayerWrapper, kModuleBasePlayer, 0, 0);
        // Ties the message to the player life that is current at the time of posting.
        sub.lifeId = mPlayerLifeId.load(kRelaxed);
        if (mHandler->postMessage(sub, 0) != 0) PB_LOG(AV_LOG_LEVEL_WARN, "message is drop");
        sub.release();
    }
    return 0;
}

// Needs an existing subtitle input, unlike setSubtitlePath, which stores its text without one.
// Each accepted call adds an entry to mSubInfos.
int DADuvuda::setAddtionSubtitleInfo(const void* data) {
    if (!held(mSubFormater)) return -1;
    const char* text = static_cast<const char*>(data);
    if (text == nullptr) {
        PB_LOG(AV_LOG_LEVEL_INFO, "subtitle: set addtion subtitle info is nullptr");
        return -1;
    }
    const size_t length = std::strlen(text);
    if (length == 0) {
        PB_LOG(AV_LOG_LEVEL_INFO, "subtitle: set addtion subtitle info lenth is 0");
        return -1;
    }
    checkOpenLooperThread();
    PB_SCOPE(track, "pathLen:%d", static_cast<int>(length));
    {
        // The entry is in the list before the operation is posted, so the handler cannot run ahead
        // of it, and the lock is given back before posting.
        yqbkit::ScopedLock lock(mSubInfoMutex);
        mSubInfos.emplace_back(text, length);
    }
    if (postOperation(kOpAddSubtitleInfo, 0, 0) != 0) PB_LOG(AV_LOG_LEVEL_WARN, "message is drop");
    return 0;
}

// ---- looping, duration, position, size ----

void DADuvuda::setLooping_l(int loop) {
    checkOpenLooperThread();
    const bool on = loop != 0;
    // A repeated call stops here, so asking for looping while it is already on does not set
    // mLoopedCount back to 0.
    if (on == mLooping.load(kRelaxed)) return;
    PB_SCOPE(track, "loop:%d", loop);
    setLooping(loop);
    if (on) mLoopedCount.store(0, kRelaxed);
}

int DADuvuda::getDuration_l() {
    checkOpenLooperThread();
    SharedTry shared(mSharedMutex);
    // 0 stands for a busy lock and for a missing input as well as for a duration not known yet.
    if (!shared || !held(mFormater)) return 0;
    return mMetrics->getIntValue(10000, 0);
}

// Starts from the player's position and corrects it in a fixed order: a finished play reports the
// duration, a seek target can replace the position, the start position covers a zero, and the
// result is held between 0 and the duration. A busy lock or a missing player gives 0.
int DADuvuda::getCurrentPosition_l() {
    checkOpenLooperThread();
    SharedTry shared(mSharedMutex);
    const Strong<AVPlayer> player = shared ? held(mPlayer) : Strong<AVPlayer>();
    if (!player) return 0;
    // The position and the duration share one timeline: it ends at the
    // duration, where a completed play stands.
    const int duration = held(mFormater) ? mMetrics->getIntValue(10000, 0) : 0;
    if (duration > 0 && mPlayedToEnd.load(kRelaxed)) return duration;
    int64_t position = player->getCurrentPosition();
    const yqbkit::RefPtr<AVClock> clock = mPanel->container().clock(AVInteractionContainer::kMainClock);
    const bool clockValid = clock && clock->hasTimestamp();
    if (mInaccRateSeek.load(kRelaxed) && clockValid) {
        // The clock answers -1 when it has no target, and then the player's own position stands.
        const long long target = clock->getInt64Value(46001, -1);
        if (target != -1) position = target;
    }
    if (mPositionFlag.load(kRelaxed)) {
        PB_SCOPE(track, "position:%d", static_cast<int>(position));
    }
    const int startPosition = mPanel->values().i25001.load(kRelaxed);
    // Covers the time before the player reports progress: with a start position of 30000 and a
    // player still at 0, the result is 30000, or the clock's time if it has one. isPlayEnd sets
    // the start position to 0, which ends this substitution.
    if (position == 0 && startPosition != 0) position = clockValid ? clock->getTimestamp() : startPosition;
    if (position <= 0) return 0;
    // With a duration of 60000, a position of 60040 is reported as 60000. An unknown duration
    // skips this step and leaves only the int limit below.
    if (duration > 0) position = std::min<int64_t>(position, duration);
    return static_cast<int>(std::min<int64_t>(position, INT32_MAX));
}

int DADuvuda::isPlaying_l() {
    checkOpenLooperThread();
    SharedTry shared(mSharedMutex);
    // A busy pipeline lock is reported as not playing.
    return shared ? isPlaying() : 0;
}

int DADuvuda::getVideoWidth_l() {
    checkOpenLooperThread();
    SharedTry shared(mSharedMutex);
    return shared ? getVideoWidth() : 0;
}

int DADuvuda::getVideoHeight_l() {
    checkOpenLooperThread();
    SharedTry shared(mSharedMutex);
    return shared ? getVideoHeight() : 0;
}

// ---- volume, mute, radio mode ----

void DADuvuda::setVolume_l(float left, float right) {
    checkOpenLooperThread();
    PB_SCOPE(track, "left:%d,right:%d", static_cast<int>(left), static_cast<int>(right));
    DADuvudaConfig& v = mPanel->values();
    // The levels travel through the configuration and the posted operation carries none.
    v.f147.store(left, kRelaxed);
    v.f148.store(right, kRelaxed);
    if (postOperation(kOpVolume, 0, 0) != 0) PB_LOG(AV_LOG_LEVEL_WARN, "message is drop");
}

// Reads the levels setVolume_l stored at the time it runs, so several quick changes end with the
// newest pair. The notification goes out even when there is no audio outlet.
void DADuvuda::applyVolume() {
    if (mAudioOutlet) {
        const DADuvudaConfig& v = mPanel->values();
        mAudioOutlet->setVolume(v.f147.load(kRelaxed), v.f148.load(kRelaxed));
    }
    notify(81, 0, nullptr);
}

void DADuvuda::setIsMute_l(bool mute) {
    checkOpenLooperThread();
    DADuvudaConfig& v = mPanel->values();
    const int value = mute ? 1 : 0;
    if (v.i145.load(kRelaxed) == value) return;
    PB_SCOPE(track, "isMute:%d", value);
    // isMute() reads this value, so its answer does not depend on there being an audio outlet.
    v.i145.store(value, kRelaxed);
    SharedTry shared(mSharedMutex);
    if (!shared) return;
    if (const Strong<AudioOutlet> audio = held(mAudioOutlet)) audio->setIntValue(145, value);
}

bool DADuvuda::isMute() const { return mPanel->values().i145.load(kRelaxed) != 0; }

void DADuvuda::setRadioMode_l(bool radioOnly) {
    checkOpenLooperThread();
    DADuvudaConfig& v = mPanel->values();
    const int value = radioOnly ? 1 : 0;
    if (v.i361.load(kRelaxed) == value) return;
    PB_SCOPE(track, "radioOnly:%d", value);
    v.i361.store(value, kRelaxed);
    // The configuration selects between posting the change and sending it; the value is already
    // stored in either case.
    const int ret = v.postRadioMode.load(kRelaxed) != 0 ? postOperation(kOpRadioMode, value, 0)
                                                         : sendOperation(kOpRadioMode, value, false, nullptr);
    if (ret != 0) PB_LOG(AV_LOG_LEVEL_WARN, "message is drop");
}

// Passes the mode on to the modules. They take it under key 360, while the configuration keeps it
// in i361. The return value is 1 whether or not a module was there to receive it.
int DADuvuda::setRadioMode(int value) {
    PB_SCOPE(track, "value:%d", value);
    mPanel->values().i361.store(value, kRelaxed);
    if (mSubFormater) mSubFormater->setIntValue(360, value);
    if (mVideoOutlet) mVideoOutlet->setIntValue(360, value);
    AVCtlPack1 pack(kCtlRadioMode, 360, value);
    if (mFormater) {
        mFormater->write(&pack);
        const int state = mFormater->getState();
        PB_LOG(AV_LOG_LEVEL_INFO, "inputer state:%p %d", static_cast<void*>(mFormater.get()), state);
        // The player itself is told only when radio mode is switched off after the input has
        // already ended.
        if (value == 0 && state == kModuleEnded && mPlayer) mPlayer->write(&pack);
    }
    return 1;
}

// The stored mode alone is not enough: either option 264 must be set or the input must confirm the
// mode through key 65800. The argument is ignored.
bool DADuvuda::isRadioMode(int) const {
    if (mPanel->values().i361.load(kRelaxed) == 0) return false;
    if (getIntValue(264, 0) != 0) return true;
    const Strong<AVSource> formater = held(mFormater);
    return formater && formater->getIntValue(65800, 0) != 0;
}

// ---- speed ----

int DADuvuda::setPlaySpeed(const void* data, unsigned long size) {
    // The payload must be exactly one float. It is copied out with memcpy because a void pointer
    // gives no promise of alignment.
    if (data == nullptr || size != sizeof(float)) return -1;
    float speed;
    std::memcpy(&speed, data, sizeof(speed));
    PB_SCOPE(track, "speed:%f", static_cast<double>(speed));
    DADuvudaConfig& v = mPanel->values();
    // A speed of 5.0 is refused with the normal limit of 3.0 and accepted once option 263 raises
    // it to 20.0.
    const float upper = v.i263.load(kRelaxed) != 0 ? kMaxSpeedExtended : kMaxSpeed;
    // NaN fails every comparison: it is refused by name.
    if (!std::isfinite(speed) || speed < kMinSpeed || speed > upper) {
        PB_LOG(AV_LOG_LEVEL_WARN, "invalid speed value: %f", static_cast<double>(speed));
        return -1;
    }
    AVPlayerHolder* holder = playerHolder();
    // Must come before the store below: afterwards the two values would be equal and the holder
    // would not hear of a change.
    if (holder != nullptr && speed != v.f262.load(kRelaxed)) {
        holder->sendEvent(kHolderEventSpeed, static_cast<int>(speed), 0, nullptr, nullptr);
    }
    v.f262.store(speed, kRelaxed);
    AVFloat1Pack pack(kCtlSpeed, kCtlKeySpeed, speed);
    // One pack on the stack serves every module in turn, and writeTo passes over those that do not
    // exist.
    writeTo(held(mPlayer), &pack);
    writeTo(held(mAudioGraph), &pack);
    writeTo(held(mDecoders[0]), &pack);
    writeTo(held(mDecoders[1]), &pack);
    writeTo(held(mVideoOutlet), &pack);
    writeTo(held(mSubFormater), &pack);
    return 0;
}

// ---- controls to the outlets ----

void DADuvuda::rotateCamera_l(float x, float y) {
    checkOpenLooperThread();
    SharedTry shared(mSharedMutex);
    const Strong<AVOutlet> video = shared ? held(mVideoOutlet) : Strong<AVOutlet>();
    if (!video) return;
    // The buffer lives on the stack, so it exists only until this call returns.
    CamRotationBuffer buffer(x, y);
    video->write(&buffer);
}

void DADuvuda::setMouseEvent_l(int a, int b, int c) {
    checkOpenLooperThread();
    SharedTry shared(mSharedMutex);
    const Strong<AVOutlet> video = shared ? held(mVideoOutlet) : Strong<AVOutlet>();
    if (!video) return;
    AVMouse buffer(a, b, c);
    video->write(&buffer);
}

void DADuvuda::eventHeadsetStateChanged_l() {
    checkOpenLooperThread();
    PB_SCOPE(track, "eventHeadsetStateChanged_l");
    SharedTry shared(mSharedMutex);
    if (!shared) return;
    if (const Strong<AudioOutlet> audio = held(mAudioOutlet)) audio->headsetStateChanged();
}

// ---- end of play ----

bool DADuvuda::isPlayEnd() {
    // Decides whether play is over. A video outlet must have ended unless radio mode is on; with
    // i258 set that is enough, otherwise the audio must have ended too or be absent. Video ended
    // with audio still running gives false, or true with i258 set. With neither outlet the answer
    // is true.
    DADuvudaConfig& v = mPanel->values();
    const int videoState = mVideoOutlet ? mVideoOutlet->getState() : kModuleMissing;
    const int audioState = mAudioOutlet ? mAudioOutlet->getState() : kModuleMissing;
    const int radioMode = v.i361.load(kRelaxed);
    PB_LOG(AV_LOG_LEVEL_INFO, "v:%d,a:%d,radiomode:%d", videoState, audioState, radioMode);
    // Cleared on every call, even when the answer is false, so getCurrentPosition_l stops
    // replacing a zero position from here on.
    v.i25001.store(0, kRelaxed);
    if (mVideoOutlet) {
        if (videoState != kModuleEnded && radioMode == 0) return false;
        if (v.i258.load(kRelaxed) != 0) return true;
    }
    return !mAudioOutlet || audioState == kModuleEnded;
}

// ---- reset and release ----

int DADuvuda::reset_l() {
    checkOpenLooperThread();
    const int state = getState();
    const int postAfterClose = mPanel->values().i419.load(kRelaxed);
    PB_SCOPE(track, "state:%d,playID:%d,postResetAfterClose:%d", state, mPlayerLifeId.load(kRelaxed),
             postAfterClose);
    // Nothing is left to close, so only the user's pause mark is cleared and no operation goes to
    // the looper.
    if (state == utils::AVState::kClosed) {
        mUserPaused.store(0, kRelaxed);
        return 0;
    }
    // Posting needs the option and a close that was already under way. The flag must be read
    // before the next line sets it, or the first reset would also count as a later one.
    const bool async = postAfterClose != 0 && mIsWillClosed.load(std::memory_order_acquire);
    mIsWillClosed.store(true, std::memory_order_release);
    int ret;
    if (!async) {
        // Tests a single bit of option 49013: 4, 5 and 12 have it, 3 and 8 do not. The global
        // switch must be on as well.
        const bool direct = DADuvudaConfig::globalIntValue(3, 0) != 0 && (configInt(49013, 0) & 4) != 0;
        ret = sendOperation(kOpReset, 0, direct, "reset");
    } else {
        ret = postOperation(kOpReset, 0, AVLooper::kPostUrgent);
    }
    if (ret != 0) PB_LOG(AV_LOG_LEVEL_WARN, "message is drop");
    track.addMessage("async:%d,needCloseCodec:%d", async ? 1 : 0, mNeedCloseCodec.load(kRelaxed) ? 1 : 0);
    return ret;
}

int DADuvuda::reset() {
    void* codecer;
    {
        // The lock covers only the read of the pointer, which is used for the log line and not
        // dereferenced here.
        yqbkit::ScopedLock lock(mAsyncCodecMutex);
        codecer = static_cast<void*>(mAsyncCodecer.get());
    }
    PB_SCOPE(track, "state:%d,playState:%d async AVCodecer:%p", getState(), mUserPaused.load(kRelaxed), codecer);
    mUserPaused.store(0, kRelaxed);
    AVPlayerWraper::reset();

    // Key 913 returns to -1, unlike keys 678 and 679 further down, which return to 0.
    mOwnInts[slots::slotOf(slots::kOwnIntKeys, 913)].store(-1, kRelaxed);
    mNetworkDownloadSize.store(0, kRelaxed);
    mMetrics->reset();
    mPanel->values().reset();
    mPanel->container().reset();
    if (mPanel->strings()) mPanel->strings()->reset(configInt(42170, 0) != 0);
    if (mLooper) mLooper->removeAllMessage();

    // The statistics of setInt64Value and the request count.
    for (int i = 0; i < kOwn64Count; ++i) mOwn64[i].store(slots::kOwn64Keys[i] == 928 ? -1 : 0, kRelaxed);
    for (auto& row : mStream64) {
        for (auto& slot : row) slot.store(0, kRelaxed);
    }
    mOwnInts[slots::slotOf(slots::kOwnIntKeys, 678)].store(0, kRelaxed);
    mOwnInts[slots::slotOf(slots::kOwnIntKeys, 679)].store(0, kRelaxed);
    mHttpReqCount.store(0, kRelaxed);
    for (auto& id : mStream933) id.store(-1, kRelaxed);
    {
        // These texts are not atomics like the counters above, so clearing them needs the writers'
        // lock.
        yqbkit::ScopedLock lock(mTextWriteLock);
        mPanel->container().text680.clear();
        mPanel->container().text681.clear();
    }
    notify(77, 0, nullptr);
    return 0;
}

// Closes first and posts the quit message afterwards, so the close is handed in while the looper
// still runs. Without a ready looper there is nothing to quit. The result is that of the close;
// the outcome of the quit post is not reported.
int DADuvuda::release_l(bool async) {
    PB_LOG(AV_LOG_LEVEL_INFO, "async:%d", async ? 1 : 0);
    checkOpenLooperThread();
    const int ret = close_l(async);
    if (mLooperReady.load(std::memory_order_acquire)) {
        AVMessage quit = AVMessage::quit();
        mHandler->postMessage(quit, AVLooper::kPostExit);
        quit.release();
    }
    return ret;
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
