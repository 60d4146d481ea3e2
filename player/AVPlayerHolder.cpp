/*
 * Answers an outside module's keyed reads and writes for one player and passes pipeline events
 * back to it. A read is served either from a small record kept here, filled by the set and update
 * calls of the pipeline, or by the player after ToInnerKey has translated the key. Events take the
 * opposite path: sendEvent first derives the playback state from some event types, then calls the
 * listener. setMediaId wipes the numeric record and the clock, so it has to run before facts about
 * the new media are reported. The outside module's context is shared by the whole process, while
 * the rest of the state belongs to one holder.
 */
#include "player/AVPlayerHolder.h"

#include <cstring>
#include <utility>

#include "core/utils/AVLogger.h"
#include "player/AVPlayerOperations.h"
#include "player/PlayerGlobalContext.h"
#include "core/zvm/AVClock.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AVPlayerHolder.cpp";

// Outside keys that reach the player's configuration untranslated.
constexpr int kConfigKeyFirst = 40095;
constexpr int kConfigKeyLast = 49998;

// The process-wide context of the outside module; set once, never cleared.
std::atomic<ondrix::zvplayer::ISCContext*> g_context{nullptr};

// Both ends are included: 40095 and 49998 pass, 49999 does not. Only the plain int getter and
// setter test this range; in the other accessors such a key goes through ToInnerKey and becomes
// -1.
bool isConfigKey(int key) { return key >= kConfigKeyFirst && key <= kConfigKeyLast; }

// Guards the per-stream arrays before they are indexed: 0, 1 and 2 pass, while -1 or 3 makes the
// report a no-op.
bool isStream(int stream) { return stream >= 0 && stream < AVPlayerHolder::kStreamCount; }

// Holds the mutex until the end of the enclosing scope, so the early returns in the getters
// release it too, after the returned value has been computed. The mutex is not recursive, so code
// that runs under this lock must not call a method that takes it again.
class PosixLock {
public:
    explicit PosixLock(pthread_mutex_t* mutex) : mMutex(mutex) { pthread_mutex_lock(mMutex); }
    ~PosixLock() { pthread_mutex_unlock(mMutex); }
    // A copy would unlock the same mutex a second time when destroyed.
    PosixLock(const PosixLock&) = delete;
    PosixLock& operator=(const PosixLock&) = delete;

private:
    pthread_mutex_t* mMutex;
};

} // namespace

// The mapping is not one to one: 12 and 20 both give 25003, so an inner key cannot be turned back
// into a unique outside key. Keys the accessors handle themselves, such as 2, 3001 or 4002, are
// absent and give -1. Callers here do not test for -1 but pass it on to the player as the key.
int ToInnerKey(int key) {
    switch (key) {
    case 10: return 10000;
    case 11: return 396;
    case 12: return 25003;
    case 13: return 160;
    case 14: return 25002;
    case 16: return 374;
    case 17: return 571;
    case 18: return 554;
    case 19: return 422;
    case 20: return 25003;
    case 21: return 25004;
    case 22: return 25139;
    case 23: return 25155;
    case 24: return 25157;
    case 25: return 25018;
    case 26: return 444;
    case 27: return 558;
    case 28: return 25188;
    case 29: return 25137;
    case 30: return 294;
    case 31: return 25267;
    case 32: return 397;
    case 33: return 966;
    case 34: return 967;
    case 35: return 25274;
    case 36: return 25145;
    case 37: return 915;
    case 49: return 411;
    case 50: return 412;
    case 52: return 413;
    case 53: return 414;
    case 54: return 416;
    case 55: return 25022;
    case 56: return 923;
    case 57: return 817;
    case 58: return 25023;
    case 59: return 125;
    case 60: return 232;
    case 61: return 291;
    case 62: return 25257;
    case 63: return 327;
    case 64: return 498;
    case 65: return 25187;
    case 66: return 25142;
    case 67: return 25237;
    case 68: return 295;
    case 69: return 446;
    case 70: return 832;
    case 71: return 804;
    case 72: return 25035;
    case 73: return 25252;
    case 74: return 25253;
    case 75: return 25254;
    case 76: return 25265;
    case 77: return 25275;
    case 78: return 25032;
    case 79: return 25086;
    case 80: return 25136;
    case 81: return 810;
    case 82: return 960;
    case 83: return 25246;
    case 84: return 25250;
    case 85: return 25256;
    case 86: return 970;
    case 87: return 971;
    case 88: return 25327;
    case 89: return 980;
    case 90: return 981;
    case 91: return 25278;
    case 92: return 326;
    case 94: return 808;
    case 95: return 25143;
    case 97: return 1060;
    case 98: return 62;
    case 99: return 25088;
    case 100: return 25087;
    case 101: return 25089;
    case 103: return 1062;
    case 104: return 419;
    case 105: return 415;
    case 107: return 25195;
    case 108: return 378;
    case 109: return 1120;
    case 110: return 25238;
    case 111: return 25268;
    case 112: return 25325;
    case 113: return 243;
    case 114: return 1148;
    case 115: return 1150;
    case 116: return 1151;
    case 117: return 1152;
    case 118: return 1153;
    case 119: return 25308;
    case 120: return 1161;
    case 121: return 25294;
    case 122: return 25297;
    case 123: return 25284;
    case 124: return 25311;
    case 125: return 931;
    case 126: return 927;
    case 127: return 1141;
    case 128: return 358;
    case 129: return 1078;
    case 130: return 1079;
    case 131: return 1080;
    case 132: return 1200;
    case 133: return 25258;
    case 134: return 1201;
    case 135: return 25241;
    case 136: return 1202;
    case 137: return 25186;
    case 4003: return 581;
    case 4004: return 580;
    default: return -1;
    }
}

// The acquire load pairs with the exchange in setValue: a thread that sees the pointer also sees
// everything written to the context before it was registered.
ondrix::zvplayer::ISCContext* getSCContext() { return g_context.load(std::memory_order_acquire); }

AVPlayerHolder::AVPlayerHolder(AVPlayerOperations* player) : mPlayer(player) {
    pthread_mutex_init(&mMutex, nullptr);
    std::memset(mFormat, 0, sizeof(mFormat));
    // No other thread can know the holder yet; the lock is taken to meet the precondition of
    // resetRecord_l, which also gives the per-stream arrays their first values.
    PosixLock lock(&mMutex);
    resetRecord_l();
}

// Takes no lock, so all other use of the holder must have ended before: destroying a mutex that is
// still in use is undefined. Texts handed out by getCStringValue die with the members right after
// this body.
AVPlayerHolder::~AVPlayerHolder() {
    utils::ScopeTrackLog track(2, 0x28f0000, 0, reinterpret_cast<unsigned long long>(this), kFile, __func__,
                               __LINE__, "~AVPlayerHolder");
    mMainClock.drop();
    pthread_mutex_destroy(&mMutex);
}

// The listener, media id, format and handed-out texts survive a reset. Readers of the numeric
// facts take no lock, so one running in parallel may see some values already reset and others
// still old.
void AVPlayerHolder::resetRecord_l() {
    mMainClock.drop();
    mSpeed.store(1.0f, std::memory_order_relaxed);
    mFrameRate.store(0.0f, std::memory_order_relaxed);
    mPlaybackState.store(0, std::memory_order_relaxed);
    mProtocolType.store(0, std::memory_order_relaxed);
    for (int i = 0; i < kStreamCount; ++i) {
        mMaxCacheSecs[i].store(0, std::memory_order_relaxed);
        mCacheFigure1[i].store(0, std::memory_order_relaxed);
        mCacheFigure2[i].store(0, std::memory_order_relaxed);
        mBitrate[i].store(0, std::memory_order_relaxed);
    }
}

int AVPlayerHolder::getIntValue(PlayerValueKey key, int defaultValue) {
    if (isConfigKey(key)) return mPlayer->getIntValue_l(key, defaultValue);
    switch (key) {
    case 2: {
        PosixLock lock(&mMutex);
        // The lock keeps setMainClock or a reset from releasing the clock during this call.
        // Without a clock the answer is 0, not the caller's default.
        return mMainClock ? static_cast<int>(mMainClock->getPlayDuration()) : 0;
    }
    case 4: return mPlaybackState.load(std::memory_order_relaxed);
    case 5: return mBitrate[0].load(std::memory_order_relaxed);
    case 6: return mBitrate[1].load(std::memory_order_relaxed);
    case 9: return mProtocolType.load(std::memory_order_relaxed);
    // Only the read takes this separate route; a write to 114 goes through the table, which gives
    // the same inner key 1148.
    case 114: return mPlayer->getMetricInt(1148, defaultValue);
    default: return mPlayer->getIntValue(ToInnerKey(key), defaultValue);
    }
}

int AVPlayerHolder::setIntValue(PlayerValueKey key, int value) {
    // Configuration keys have to branch off before the translation, which would turn them into -1.
    if (isConfigKey(key)) return mPlayer->setIntValue_l(key, value);
    return mPlayer->setIntValue(ToInnerKey(key), value);
}

float AVPlayerHolder::getFloatValue(PlayerValueKey key, float defaultValue) {
    switch (key) {
    case 3: return mFrameRate.load(std::memory_order_relaxed);
    case 1001: return mSpeed.load(std::memory_order_relaxed);
    default: {
        // Preloaded with the default, because the result code of getValue is ignored: if the
        // player writes nothing, the caller gets the default back.
        float value = defaultValue;
        mPlayer->getValue(ToInnerKey(key), &value, sizeof(value));
        return value;
    }
    }
}

int64_t AVPlayerHolder::getInt64Value(PlayerValueKey key, int64_t defaultValue) {
    // The default passes through an unsigned type and back without loss: -1 becomes the largest
    // 64-bit value and is -1 again if the player returns it unchanged.
    const auto fromPlayer = [this, defaultValue](int innerKey) {
        return static_cast<int64_t>(mPlayer->getInt64Value(innerKey, static_cast<unsigned long long>(defaultValue)));
    };
    switch (key) {
    case 7: return mMaxCacheSecs[0].load(std::memory_order_relaxed);
    case 8: return mMaxCacheSecs[1].load(std::memory_order_relaxed);
    // 2001 and 2002 have no entry in ToInnerKey, so their inner keys are given directly.
    case 2001: return fromPlayer(483);
    case 2002: return fromPlayer(485);
    case 2003: return mCacheFigure1[0].load(std::memory_order_relaxed);
    case 2004: return mCacheFigure1[1].load(std::memory_order_relaxed);
    case 2005: return mCacheFigure2[0].load(std::memory_order_relaxed);
    case 2006: return mCacheFigure2[1].load(std::memory_order_relaxed);
    default: return fromPlayer(ToInnerKey(key));
    }
}

int AVPlayerHolder::setInt64Value(PlayerValueKey key, int64_t value) {
    return mPlayer->setInt64Value(ToInnerKey(key), static_cast<unsigned long long>(value));
}

// Buffer and size are ignored; the answer is only the returned pointer. For 3001 and 3002 the lock
// covers both the comparison and the copy, so a concurrent setFormat or setMediaId cannot change
// the text halfway.
char* AVPlayerHolder::getCStringValue(PlayerValueKey key, char* /*buffer*/, int /*size*/) {
    switch (key) {
    case 3001: {
        PosixLock lock(&mMutex);
        return const_cast<char*>(handOut_l(mFormatTexts, mFormat));
    }
    case 3002: {
        PosixLock lock(&mMutex);
        return const_cast<char*>(handOut_l(mMediaIdTexts, mMediaId.c_str()));
    }
    default: return mPlayer->getStringValue_l(ToInnerKey(key));
    }
}

const char* AVPlayerHolder::handOut_l(std::list<std::string>& texts, const char* current) {
    // Only the newest text is compared, by content. Repeated reads of an unchanged value share one
    // node, while reading "a", then "b", then "a" again leaves three. The list grows with changes
    // that are read, not with calls. A vector could move its strings when growing and invalidate
    // pointers already given out.
    if (texts.empty() || texts.back() != current) texts.emplace_back(current);
    return texts.back().c_str();
}

int AVPlayerHolder::getValue(PlayerValueKey key, void* out, unsigned long size) {
    return mPlayer->getValue(ToInnerKey(key), out, size);
}

int AVPlayerHolder::setValue(PlayerValueKey key, void* data, unsigned long size) {
    switch (key) {
    case 4002: {
        if (!data) return -1;
        ondrix::zvplayer::ISCContext* expected = nullptr;
        // Succeeds only while the pointer is still null, so of several threads registering at once
        // exactly one gets 0. Registering the same context again also gives -1. As the pointer is
        // never cleared, the context has to live as long as holders may use it.
        const bool taken = g_context.compare_exchange_strong(expected, static_cast<ondrix::zvplayer::ISCContext*>(data),
                                                             std::memory_order_acq_rel, std::memory_order_acquire);
        return taken ? 0 : -1;
    }
    case 4001: return mPlayer->setValue(368, data, size);
    default: return mPlayer->setValue(ToInnerKey(key), data, size);
    }
}

void* AVPlayerHolder::getPtrValue(PlayerValueKey key) {
    switch (key) {
    case 4001: return reinterpret_cast<void*>(mPlayer->getPtrValue(368));
    case 4002: return getSCContext();
    // The cast to the interface comes before the conversion to void*, since the receiver can only
    // cast back correctly to the exact type the void* was made from.
    case 4005: return static_cast<ondrix::zvplayer::IPlayerGlobalContext*>(getPlayerGlobalContext());
    default: return reinterpret_cast<void*>(mPlayer->getPtrValue(ToInnerKey(key)));
    }
}

void AVPlayerHolder::setPlayerEventListener(ondrix::zvplayer::IPlayerEvent* listener) {
    PosixLock lock(&mMutex);
    mListener.store(listener, std::memory_order_release);
}

void AVPlayerHolder::setMediaId(std::string id) {
    {
        PosixLock lock(&mMutex);
        // Reset and new id share one lock, so a locked reader cannot get the new id together with
        // the old clock.
        resetRecord_l();
        mMediaId = std::move(id);
        av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "media id : %s, player: %p",
                          mMediaId.c_str(), static_cast<void*>(mPlayer));
    }
}

void AVPlayerHolder::setMainClock(yqbkit::RefPtr<AVClock> clock) {
    // Declared outside the locked block so that the previous clock is released after the unlock;
    // if this was its last reference, its destructor does not run under mMutex.
    yqbkit::RefPtr<AVClock> old;
    {
        PosixLock lock(&mMutex);
        old = std::move(mMainClock);
        mMainClock = std::move(clock);
    }
}

void AVPlayerHolder::setCurCache(int stream, int64_t /*unused*/, int64_t a, int64_t b) {
    if (!isStream(stream)) return;
    // The two figures are stored one after the other, so a reader may briefly combine a new first
    // figure with an old second one.
    mCacheFigure1[stream].store(a, std::memory_order_relaxed);
    mCacheFigure2[stream].store(b, std::memory_order_relaxed);
}

void AVPlayerHolder::setMaxCacheDurationSecs(int stream, int64_t secs) {
    // Logged before the index check, so a report for an ignored stream still appears in the log.
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "max cache: %d, %d", stream,
                      static_cast<int>(secs));
    if (!isStream(stream)) return;
    mMaxCacheSecs[stream].store(static_cast<int32_t>(secs), std::memory_order_relaxed);
}

void AVPlayerHolder::setVideoFrameRate(float frameRate) {
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "frame rate : %f",
                      static_cast<double>(frameRate));
    mFrameRate.store(frameRate, std::memory_order_relaxed);
}

void AVPlayerHolder::setBitrate(int stream, int bitrate) {
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "bitrate: %d, %d", stream, bitrate);
    if (!isStream(stream)) return;
    mBitrate[stream].store(bitrate, std::memory_order_relaxed);
}

void AVPlayerHolder::setSpeed(float speed) {
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "speed change: %f",
                      static_cast<double>(speed));
    mSpeed.store(speed, std::memory_order_relaxed);
}

void AVPlayerHolder::setFormat(const char* name) {
    if (!name) return;
    // An empty name leaves the previous format in place.
    if (name[0] == '\0') {
        av_logger_cprintf(AV_LOG_LEVEL_WARN, kTag, this, kFile, __func__, __LINE__, "name len is zore.");
        return;
    }
    {
        PosixLock lock(&mMutex);
        std::memset(mFormat, 0, sizeof(mFormat));
        // Copies at most 15 characters; the zero in the last byte comes from the memset. A
        // 20-character name is stored as its first 15, though the log line below prints it in
        // full.
        std::strncpy(mFormat, name, kFormatSize - 1);
    }
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "format name : %s", name);
}

void AVPlayerHolder::updatePlaybackState(PlayerPlaybackState state) {
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "state change: %d", state);
    mPlaybackState.store(state, std::memory_order_relaxed);
}

void AVPlayerHolder::setProtocolType(int type) {
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "isFileProtocol : %d", type);
    mProtocolType.store(type, std::memory_order_relaxed);
}

void AVPlayerHolder::sendEvent(PlayerEventType type, int64_t a, int64_t b, void* p, const char* text) {
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "event is: %d, %lld, %lld", type,
                      static_cast<long long>(a), static_cast<long long>(b));
    // The state is stored before the listener runs, so a listener that reads int key 4 during the
    // callback finds the new state: event 5 gives 9. Types without a case leave the state alone.
    switch (type) {
    case 1: updatePlaybackState(1); break;
    case 2: updatePlaybackState(4); break;
    case 3: updatePlaybackState(6); break;
    case 4: updatePlaybackState(5); break;
    case 5: updatePlaybackState(9); break;
    case 6: updatePlaybackState(3); break;
    case 7: updatePlaybackState(4); break;
    case 14:
        // For type 14 the caller's b is replaced by a code derived from a, while a itself is
        // passed on unchanged: a = 33 delivers b = 3, and a = 7 delivers b = 0. The log line above
        // still shows the original b.
        switch (a) {
        case 0: b = 1; break;
        case 1: b = 2; break;
        case 33: b = 3; break;
        default: b = 0; break;
        }
        break;
    default: break;
    }
    // Loaded once into a local, so the null check and the call use the same pointer even if the
    // listener is replaced in between. With no lock held, the listener may call back into the
    // holder.
    ondrix::zvplayer::IPlayerEvent* listener = mListener.load(std::memory_order_acquire);
    if (listener) listener->onPlayerEvent(this, type, a, b, p, text);
}

void* AVPlayerHolder::getContextValue(ContextInfoKey key, void* p) {
    ondrix::zvplayer::ISCContext* context = getSCContext();
    if (!context) return nullptr;
    // Passes this holder along because one context serves all holders of the process.
    return context->queryContext(this, key, p);
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
