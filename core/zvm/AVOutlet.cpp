/*
 * Carries what the audio and video ends of a playback pipeline have in common: keyed values, the
 * clock, control buffers, device hooks and notifications. A value request may try the option store
 * first, then what is held here, then the relay pad. Control comes in two ways: write() acts at
 * once on seeks, pauses and stops, while checkBuffer() handles control buffers met in the stream
 * and reports the outcome as a code. Both share the clock, serial, state and paused flag with the
 * outlet's thread. The clock comes from initCommonOptions(), and start() launches the thread that
 * stop(), close() or the destructor joins.
 */
#include "core/zvm/AVOutlet.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <json/json.h>

#include "core/utils/AVJson.h"
#include "core/utils/AVLogger.h"
#include "core/utils/AVTime.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/AVThread2Factory.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AVOutlet.cpp";
constexpr auto kRelaxed = std::memory_order_relaxed;

// Passes this to the logger, so it works only inside non-static member functions.
#define OUTLET_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

// Options (over the pad or from the store).
constexpr int kOptRenderStallCheck = 25076;
constexpr int kOpt25106 = 25106;
constexpr int kOptPtsBackThreshold = 25114;
constexpr int kOptClockResumeClearsEof = 25036;
constexpr int kOptClockKind = 377;
constexpr int kOptClockResumeSetsUpdate = 397;
constexpr int kOptLifeId = 450;
// Same number as kKeySerial: start() reads the serial with it, and getIntValue() then answers that
// key from mSerial.
constexpr int kOptSerial = 96;
constexpr int kOptStartPaused = 189;
constexpr int kOptRenderInfoCallback = 512;
constexpr int kOptBinarySeiCallback = 957;
constexpr int kOptPtsSyncedSei = 25110;
constexpr int kOptSpeed = 262;
constexpr int kOptSeiQueue = 828;
constexpr int kOptQueueEmptyFromVoice = 923;
constexpr int kOptHurryDelayInc = 25016;
constexpr int kOptAudioDrivesSei = 25202;
constexpr int kOptSeiSource = 243;
constexpr int kOptPrecisePausePosition = 960; // int64
constexpr int kOptLogContext = 177;
// Objects.
constexpr int kObjWrapper = 178;
constexpr int kObjConfig = 179;
constexpr int kObjMetrics = 180;
constexpr int kObjTraits = 181;
// Configuration.
constexpr int kCfgAlreadyStart = 49001;
constexpr int kCfgStopOptions = 49003;
constexpr int kCfgClockSeekWithoutTimestamp = 42120;
constexpr int kCfgSpeedWorkaround = 42853;
constexpr int kCfgAlgoSei = 42510;
constexpr int kCfgRenderInfoBeforeSei = 42709;
constexpr int kCfgOriginalPts = 42710;
// Keys the outlet answers itself.
constexpr int kKeySerial = 96;
constexpr int kKeyKey128 = 128;
constexpr int kKeyWaiting = 129;
constexpr int kKeyDeviceState = 197;
// The range is inclusive and key minus kKeyOptionFirst indexes mOptionValues, so 949 to 952 need
// four slots there.
constexpr int kKeyOptionFirst = 949;
constexpr int kKeyOptionLast = 952;
constexpr int kKeySeekCompleteTime = 1133; // int64
constexpr int kKeyFrameRate = 39;          // 8 bytes: numerator, denominator
constexpr int kKeyModuleState = 1180;
constexpr int kKeyRadioMode = 360;
// Control buffer keys.
constexpr int kKeyCode = 98;
constexpr int kKeySeekTarget = 113;
constexpr int kKeyPts = 67;
constexpr int kKeyDuration = 76;
constexpr int kKeyInCache = 115;
constexpr int kKeyStreamType = 2;
constexpr int kKeyEndCode = 191;
constexpr int kKeyEndDropped = 202;
constexpr int kKeyFast = 410;
constexpr int kKeyPriority = 931;
constexpr int kKeyValue44 = 44;
constexpr int kKeyPayloadType = 1139; // int64
// Metrics.
constexpr int kMetricStartOffsetUs = 1193;
// This table and the two below are indexed by stream type, 0 or 1; getOriginalPts() rules out
// other types before it indexes them.
constexpr int kMetricWrapBits[2] = {1194, 1195};
constexpr int kMetricWrapBehaviour[2] = {1196, 1197};
constexpr int kMetricWrapReference[2] = {1198, 1199};
constexpr int kOutletOpenedStage = 8;
// Message id of an opened output device (its meaning lies with the player).
constexpr int kMsgOutletDeviceOpened = 25;

const char* streamName(bool video) { return video ? "video" : "audio"; }

// The length is tested first so that memcmp never reads past the payload, which need not end in a
// zero byte.
bool startsWith(const unsigned char* data, unsigned long size, const char* tag) {
    const size_t n = std::strlen(tag);
    return size >= n && std::memcmp(data, tag, n) == 0;
}

} // namespace

// Config and metrics are looked up once and kept; if either is absent its pointer stays null and
// readers fall back to defaults. The config has to be in place before the stop options are read
// below, as configInt() would otherwise return 0 for them.
AVOutlet::AVOutlet(int sourceId, int kind, int index, AVSource* upstream, const yqbkit::RefPtr<AVOptionStore>& panel)
    : AVSource(sourceId, kind, index, upstream), mPanel(panel) {
    if (mPanel) {
        yqbkit::RefDyn<AVConfig> config;
        if (mPanel->getRefDyn(kObjConfig, config) == 0) mConfig = config.toRefPtr();
        yqbkit::RefDyn<AVMetrics> metrics;
        if (mPanel->getRefDyn(kObjMetrics, metrics) == 0) mMetrics = metrics.toRefPtr();
    }
    const int stopOptions = configInt(kCfgStopOptions, 0);
    // Bit 12 alone decides: 4096 gives true, 4095 gives false.
    mFastStop = ((stopOptions >> 12) & 1) != 0;
    // Both bits of 0x820 must be set: 0x820 or 0xFFF gives 1, while 0x800 or 0x20 alone gives 0.
    mCancelWait = (stopOptions & 0x820) == 0x820 ? 1 : 0;
}

// The thread was started with a pointer to this object, so it has to end before the members it
// uses are destroyed.
AVOutlet::~AVOutlet() {
    joinThread();
    mThread.reset();
}

// ---- helpers ----

int64_t AVOutlet::wallMs() { return utils::AVTime::getCurrentTimeOfDay(); }

int AVOutlet::configInt(int key, int defaultValue) const {
    return mConfig ? mConfig->getIntValue(key, defaultValue) : defaultValue;
}

// Asks the store alone, with no fallback to a pad. The default passes through unsigned and back,
// which keeps negative values such as -1 intact.
long long AVOutlet::storeInt64(int key, long long defaultValue) const {
    if (!mPanel) return defaultValue;
    return static_cast<long long>(mPanel->getInt64Value(key, static_cast<unsigned long long>(defaultValue)));
}

// The upstream relay pad wins; otherwise the first input pad serves. The result is empty when
// neither exists, so callers test it before use.
yqbkit::RefPtr<AVStreamPad> AVOutlet::relayPad() const {
    if (mUpstreamRelayPad) return mUpstreamRelayPad;
    return mInputPads.empty() ? yqbkit::RefPtr<AVStreamPad>() : mInputPads.front();
}

yqbkit::RefPtr<AVOsWrapper> AVOutlet::osWrapper() const {
    yqbkit::RefDyn<AVOsWrapper> wrapper;
    if (getRefDyn(kObjWrapper, wrapper) != 0) return yqbkit::RefPtr<AVOsWrapper>();
    return wrapper.toRefPtr();
}

// An unset pointer value comes back as 0 and so becomes a null context here.
AVOsWrapper* const* AVOutlet::logContext() const {
    return reinterpret_cast<AVOsWrapper* const*>(sourceGetPtrValueOptimized(kOptLogContext));
}

// Sleeps up to ms milliseconds, but only while the outlet is started. Zero or negative times
// return at once, and so does a call in another state, which lets a paced loop reach its own exit
// test quickly.
void AVOutlet::sleepMs(long long ms) {
    if (ms <= 0) return;
    sleepLock();
    // The state is tested under the sleeper's mutex: a stop that changed it
    // before this point wakes nobody and is seen here.
    if (getState() == utils::AVState::kStarted) wait(ms);
    sleepUnlock();
}

// Cuts short a wait in sleepMs(); stop(), a resume and the stop signal rely on it.
void AVOutlet::wakeup2() { utils::AVSleep::wakeup2(); }

void AVOutlet::joinThread() {
    if (!mThread) return;
    OUTLET_LOG(AV_LOG_LEVEL_INFO, "thread2 join");
    mThread->join();
}

// The exchange lets exactly one caller through even when two threads arrive together; later calls
// return without touching the pads.
void AVOutlet::unlinkPadsOnce() {
    if (mPadsUnlinked.exchange(true)) return;
    unlinkAllPads();
}

// Stamps the message with the current life id and returns 0 if it was queued, otherwise -1. The
// message owns the payload from its construction on, so a caller must not give the buffer back
// after this call, whatever the result.
int AVOutlet::postMessage(int what, int target, int code, int parameter, AVBuffer* payload, unsigned flags) const {
    AVMessage msg(what, sourceId(), target, code, parameter, payload);
    msg.lifeId = mLifeId.load(kRelaxed);
    const yqbkit::RefPtr<AVHandler>& h = handler();
    // A message that is not queued still holds its payload, which its
    // destructor gives back.
    if (!h) return -1;
    return h->postMessage(msg, flags) == 0 ? 0 : -1;
}

// The Optimized getters choose one source and stay with it: the store when
// mEnableOptimizeInteraction is set and a store exists, otherwise the relay pad. Unlike
// getIntValue() and its siblings, they do not try the pad after the store, nor the values held in
// this object.
int AVOutlet::sourceGetIntValueOptimized(int key, int defaultValue) const {
    if (mEnableOptimizeInteraction && mPanel) return mPanel->getIntValue(key, defaultValue);
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->queryIntValue(key, defaultValue) : defaultValue;
}

// The store and pads work in unsigned 64 bits; the casts both ways bring a default of -1 back as
// -1.
long long AVOutlet::sourceGetInt64ValueOptimized(int key, long long defaultValue) const {
    const unsigned long long def = static_cast<unsigned long long>(defaultValue);
    if (mEnableOptimizeInteraction && mPanel) return static_cast<long long>(mPanel->getInt64Value(key, def));
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return static_cast<long long>(pad ? pad->queryInt64Value(key, def) : def);
}

long AVOutlet::sourceGetPtrValueOptimized(int key) const {
    if (mEnableOptimizeInteraction && mPanel) return mPanel->getPtrValue(key);
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->queryPtrValue(key) : 0;
}

// A result of 0 means out was filled, which is what start() tests before it uses the speed; -1 is
// returned when there is no pad to ask.
int AVOutlet::sourceGetValueOptimized(int key, void* out, unsigned long size) const {
    if (mEnableOptimizeInteraction && mPanel) return mPanel->getValue(key, out, size);
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->queryValue(key, out, size) : -1;
}

// ---- options and clock ----

void AVOutlet::initCommonOptions() {
    mRenderStallCheck.store(sourceGetIntValueOptimized(kOptRenderStallCheck, 0), kRelaxed);
    mOption25106.store(sourceGetIntValueOptimized(kOpt25106, 0), kRelaxed);
    mPtsBackThreshold.store(sourceGetIntValueOptimized(kOptPtsBackThreshold, 1000), kRelaxed);
    mFastStop = ((configInt(kCfgStopOptions, 0) >> 12) & 1) != 0;
    // Has to come before the speed workaround is passed on, because that option is set on the
    // clock object made here.
    initClock();
    mSpeedWorkaround = configInt(kCfgSpeedWorkaround, 0);
    if (mClock) mClock->setIntOption(kCfgSpeedWorkaround, mSpeedWorkaround);
    OUTLET_LOG(AV_LOG_LEVEL_INFO, "speedWorkaround:%d", mSpeedWorkaround);
}

// Builds a new clock from the options on each call and drops the old one, so settings made on the
// old clock have to be applied again. Kind 2 selects NoBackClock; every other value, the default 1
// included, gives NormalClock.
void AVOutlet::initClock() {
    const int resumeClearsEof = sourceGetIntValueOptimized(kOptClockResumeClearsEof, 0);
    const int kind = sourceGetIntValueOptimized(kOptClockKind, 1);
    const int resumeSetsUpdate = sourceGetIntValueOptimized(kOptClockResumeSetsUpdate, 0);
    const int seekWithoutTimestamp = configInt(kCfgClockSeekWithoutTimestamp, 0);
    if (kind == 2) {
        // The flags are tested differently: a value of 2 counts as off for resumeSetsUpdate and
        // seekWithoutTimestamp, which need exactly 1, but as on for resumeClearsEof, which needs
        // only to be non-zero.
        mClock = yqbkit::RefPtr<AVClock>::makeNew<NoBackClock>(resumeSetsUpdate == 1, resumeClearsEof != 0,
                                                               seekWithoutTimestamp == 1);
    } else {
        mClock = yqbkit::RefPtr<AVClock>::makeNew<NormalClock>(resumeSetsUpdate == 1, resumeClearsEof != 0,
                                                               seekWithoutTimestamp == 1);
    }
}

void AVOutlet::setClkSpeed(float speed) {
    if (mClock) mClock->setSpeed(speed);
}

bool AVOutlet::haveParameter() const { return static_cast<bool>(mParameter.strong()); }

// ---- values ----

int AVOutlet::setValue(int key, const void* data, unsigned long size) {
    // The setters share this pattern. A store result other than -1 ends the call; -1 means the
    // store did not take the value, and the key is then marked so that a receiver making this same
    // test does not ask the store again.
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        const int r = mPanel->setValue(key, data, size);
        if (r != -1) return r;
        key |= kKeyAskedStore;
    }
    // The key may carry the asked-store mark by now, so valueKey() is compared instead of the raw
    // key.
    if (valueKey(key) == kKeyFrameRate) {
        // Null or short data is refused before the copy. A pair of 30000 and 1001 means about
        // 29.97 frames per second. The rate ends at this outlet's clock and is not sent on to the
        // pad.
        if (data == nullptr || size < sizeof(AVIntPair)) return -1;
        AVIntPair rate;
        std::memcpy(&rate, data, sizeof(rate));
        OUTLET_LOG(AV_LOG_LEVEL_INFO, "dum:%d,num:%d", rate.den, rate.num);
        if (mClock) mClock->setFrameRate(rate.num, rate.den);
        return 0;
    }
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->sendValue(key, data, size) : -1;
}

int AVOutlet::setIntValue(int key, int value) {
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        const int r = mPanel->setIntValue(key, value);
        if (r != -1) return r;
        key |= kKeyAskedStore;
    }
    const int k = valueKey(key);
    if (k >= kKeyOptionFirst && k <= kKeyOptionLast) {
        // Key 951 lands in slot 2, for example; these keys stop here and are not relayed.
        mOptionValues[k - kKeyOptionFirst].store(value, kRelaxed);
        return 0;
    }
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->sendIntValue(key, value) : -1;
}

int AVOutlet::setInt64Value(int key, unsigned long long value) {
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        const int r = mPanel->setInt64Value(key, value);
        if (r != -1) return r;
        key |= kKeyAskedStore;
    }
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->sendInt64Value(key, value) : -1;
}

int AVOutlet::setPtrValue(int key, long value) {
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        const int r = mPanel->setPtrValue(key, value);
        if (r != -1) return r;
        key |= kKeyAskedStore;
    }
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->sendPtrValue(key, value) : -1;
}

int AVOutlet::setStrong(int key, const Strong<BaseRef>& object) {
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        const int r = mPanel->setStrong(key, object);
        if (r != -1) return r;
        key |= kKeyAskedStore;
    }
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->sendStrong(key, object) : -1;
}

int AVOutlet::setRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) {
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        // The store may refuse without taking the object; only a taken one ends here.
        const int r = mPanel->setRefDyn(key, std::move(object));
        if (r != -1) return r;
        key |= kKeyAskedStore;
    }
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->sendRefDyn(key, std::move(object)) : -1;
}

int AVOutlet::getValue(int key, void* out, unsigned long size) const {
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        const int r = mPanel->getValue(key, out, size);
        if (r != -1) return r;
        key |= kKeyAskedStore;
    }
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->queryValue(key, out, size) : -1;
}

// An int result has no separate failure value, so a store answer equal to the default counts as
// not found. With default 0 and a stored 0, the lookup goes on to the local values and then the
// pad, which may give another answer.
int AVOutlet::getIntValue(int key, int defaultValue) const {
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        const int r = mPanel->getIntValue(key, defaultValue);
        if (r != defaultValue) return r;
        key |= kKeyAskedStore;
    }
    const int k = valueKey(key);
    switch (k) {
    case kKeySerial:
        // The acquire pairs with the release stores in start() and write(), so a reader that sees
        // a new serial also sees what was written before it.
        return mSerial.load(std::memory_order_acquire);
    case kKeyKey128:
        // Answered with a fixed -1: neither the caller's default nor the pad is consulted.
        return -1;
    case kKeyWaiting:
        // Not a boolean: 0 stands for waiting and -1 for not waiting.
        return mWaitingForData.load(std::memory_order_acquire) ? 0 : -1;
    case kKeyDeviceState:
        return mDeviceState.load(std::memory_order_acquire);
    default:
        break;
    }
    if (k >= kKeyOptionFirst && k <= kKeyOptionLast) return mOptionValues[k - kKeyOptionFirst].load(kRelaxed);
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->queryIntValue(key, defaultValue) : defaultValue;
}

unsigned long long AVOutlet::getInt64Value(int key, unsigned long long defaultValue) const {
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        const unsigned long long r = mPanel->getInt64Value(key, defaultValue);
        // As in getIntValue(), an answer equal to the default is taken as no answer and the search
        // continues.
        if (r != defaultValue) return r;
        key |= kKeyAskedStore;
    }
    if (valueKey(key) == kKeySeekCompleteTime) {
        // Wall-clock milliseconds of the last seekComplete() call.
        return static_cast<unsigned long long>(mSeekCompleteTime.load(kRelaxed));
    }
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->queryInt64Value(key, defaultValue) : defaultValue;
}

long AVOutlet::getPtrValue(int key) const {
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        const long r = mPanel->getPtrValue(key);
        // Zero is the only sign of a missing pointer, so the search goes on when the store returns
        // it.
        if (r != 0) return r;
        key |= kKeyAskedStore;
    }
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->queryPtrValue(key) : 0;
}

int AVOutlet::getStrong(int key, Strong<BaseRef>& out) const {
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        const int r = mPanel->getStrong(key, out);
        if (r != -1) return r;
        key |= kKeyAskedStore;
    }
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    if (!pad) {
        // Clears the output so that a caller who ignores the -1 does not go on with an object from
        // an earlier lookup.
        out.drop();
        return -1;
    }
    return pad->queryStrong(key, out);
}

int AVOutlet::getRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>& out) const {
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        const int r = mPanel->getRefDyn(key, out);
        if (r != -1) return r;
        key |= kKeyAskedStore;
    }
    // Config and metrics are answered from the pointers kept since construction; if one is missing
    // the result is -1 and the pad is not asked.
    switch (valueKey(key)) {
    case kObjConfig:
        if (!mConfig) return -1;
        out.reset(yqbkit::RefDyn<AVConfig>(mConfig.get()));
        return 0;
    case kObjMetrics:
        if (!mMetrics) return -1;
        out.reset(yqbkit::RefDyn<AVMetrics>(mMetrics.get()));
        return 0;
    default:
        break;
    }
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->queryRefDyn(key, out) : -1;
}

// Goes straight to the pad: unlike the other getters it asks neither the store nor any local
// value.
yqbkit::String AVOutlet::getString(int key) const {
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->queryString(key) : yqbkit::String();
}

// ---- pads ----

int AVOutlet::eventReceived(yqbkit::RefPtr<AVStreamPad>&, AVBuffer* buffer) { return write(buffer); }

// The pad callbacks from here on ignore which pad called and forward to the public accessors, so a
// pad request and a direct call follow the same lookup order.
int AVOutlet::receiveValue(yqbkit::RefPtr<AVStreamPad>&, int key, const void* data, unsigned long size) {
    return setValue(key, data, size);
}

int AVOutlet::receiveIntValue(yqbkit::RefPtr<AVStreamPad>&, int key, int value) { return setIntValue(key, value); }

int AVOutlet::receiveInt64Value(yqbkit::RefPtr<AVStreamPad>&, int key, unsigned long long value) {
    return setInt64Value(key, value);
}

int AVOutlet::receivePtrValue(yqbkit::RefPtr<AVStreamPad>&, int key, long value) { return setPtrValue(key, value); }

int AVOutlet::receiveStrong(yqbkit::RefPtr<AVStreamPad>&, int key, const Strong<BaseRef>& object) {
    return setStrong(key, object);
}

int AVOutlet::receiveRefDyn(yqbkit::RefPtr<AVStreamPad>&, int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) {
    return setRefDyn(key, std::move(object));
}

int AVOutlet::queryValueReceived(const yqbkit::RefPtr<AVStreamPad>&, int key, void* out, unsigned long size) const {
    return getValue(key, out, size);
}

int AVOutlet::queryIntReceived(const yqbkit::RefPtr<AVStreamPad>&, int key, int defaultValue) const {
    // Only a pad query gets the state this way; a direct getIntValue() call with this key has no
    // such case and carries on to the pad.
    if (valueKey(key) == kKeyModuleState) return getState();
    return getIntValue(key, defaultValue);
}

unsigned long long AVOutlet::queryInt64Received(const yqbkit::RefPtr<AVStreamPad>&, int key,
                                                unsigned long long defaultValue) const {
    return getInt64Value(key, defaultValue);
}

long AVOutlet::queryPtrReceived(const yqbkit::RefPtr<AVStreamPad>&, int key) const { return getPtrValue(key); }

int AVOutlet::queryStrongReceived(const yqbkit::RefPtr<AVStreamPad>&, int key, Strong<BaseRef>& out) const {
    return getStrong(key, out);
}

int AVOutlet::queryRefDynReceived(const yqbkit::RefPtr<AVStreamPad>&, int key,
                                  yqbkit::RefDyn<yqbkit::BaseRef>& out) const {
    return getRefDyn(key, out);
}

yqbkit::String AVOutlet::queryStringReceived(const yqbkit::RefPtr<AVStreamPad>&, int key) const {
    return getString(key);
}

// ---- lifecycle ----

int AVOutlet::open() {
    if (mMetrics) mMetrics->playbackStage.store(kOutletOpenedStage, kRelaxed);
    const int result = AVSource::open();
    // The default -1 keeps this off, so only an explicit 0 turns it on.
    mAudioDrivesSei.store(sourceGetIntValueOptimized(kOptAudioDrivesSei, -1) == 0, kRelaxed);
    // A borrowed pointer, looked up once here for checkBuffer() and deliverQueuedSei(); the outlet
    // does not free the queue, and null means no queueing.
    mSeiQueue.store(reinterpret_cast<utils::AVSortQueue*>(sourceGetPtrValueOptimized(kOptSeiQueue)), kRelaxed);
    mQueueEmptyFromVoice.store(sourceGetIntValueOptimized(kOptQueueEmptyFromVoice, -1), kRelaxed);
    mHurryDelayIncThreshold.store(sourceGetIntValueOptimized(kOptHurryDelayInc, 0), kRelaxed);
    OUTLET_LOG(AV_LOG_LEVEL_INFO, "mHurryDelayIncThreshold:%d", mHurryDelayIncThreshold.load(kRelaxed));
    yqbkit::RefDyn<ondrix::zvplayer::TraitContainer> traits;
    // With a store the container is asked from it directly; only without one does the general
    // lookup through getRefDyn() run.
    const int found = mPanel ? mPanel->getRefDyn(kObjTraits, traits) : getRefDyn(kObjTraits, traits);
    // If no container is found the trait stays empty, and notifyBinarySei() then tries the
    // callback instead.
    mSeiTrait.reset(found == 0 && traits.get() ? traits.get()->getTrait(AlgoSeiTrait::kTraitType)
                                               : yqbkit::RefPtr<ondrix::zvplayer::TraitObject>());
    return result;
}

int AVOutlet::start() {
    // With the setting at 2, a second start() on a running outlet returns before it touches the
    // serial, clock or thread. With other settings the whole sequence runs again, except that a
    // running thread is kept.
    if (configInt(kCfgAlreadyStart, 0) == 2 && getState() == utils::AVState::kStarted) {
        OUTLET_LOG(AV_LOG_LEVEL_INFO, "already start");
        return 0;
    }
    mLifeId.store(sourceGetIntValueOptimized(kOptLifeId, -1), kRelaxed);
    mSerial.store(sourceGetIntValueOptimized(kOptSerial, -1), std::memory_order_release);
    mVideoValue.store(0, kRelaxed);
    mOpenDeviceTime.store(0, kRelaxed);
    mDeviceOpenedTime.store(0, kRelaxed);
    AVSource::start();
    if (mClock) mClock->start();
    mPaused.store(sourceGetIntValueOptimized(kOptStartPaused, 0) == 1, std::memory_order_release);
    mRenderInfoCallback.store(reinterpret_cast<FrameWillRenderFunction>(sourceGetPtrValueOptimized(kOptRenderInfoCallback)),
                              kRelaxed);
    mBinarySeiCallback.store(reinterpret_cast<AlgoSeiFunction>(sourceGetPtrValueOptimized(kOptBinarySeiCallback)),
                             kRelaxed);
    // Enabled unless the option is explicitly 0, since the default -1 also counts as on.
    mEnablePtsSyncedSei.store(sourceGetIntValueOptimized(kOptPtsSyncedSei, -1) != 0, kRelaxed);
    float speed = 0.0f;
    // A failed read, zero or a negative speed leaves the earlier speed in force, and an unchanged
    // one is not sent to the clock again.
    if (sourceGetValueOptimized(kOptSpeed, &speed, sizeof(speed)) == 0 && speed > 0.0f &&
        speed != mSpeed.load(kRelaxed)) {
        mSpeed.store(speed, kRelaxed);
        setClkSpeed(speed);
    }
    OUTLET_LOG(AV_LOG_LEVEL_INFO, "enable pts synced sei notification: %d, speed:%1.2f",
               mEnablePtsSyncedSei.load(kRelaxed) ? 1 : 0, static_cast<double>(mSpeed.load(kRelaxed)));
    if (mFastStop) parentBox().reset(parent());
    // An id of -1 means no thread is running. The thread is started only after the clock, paused
    // flag, callbacks and speed are set, so its first pass already finds them in place.
    if (mThreadId.load(kRelaxed) == -1) {
        const Light<AVBaseProcessor> self(static_cast<AVBaseProcessor*>(this));
        const int result = AVThread2Factory::startThread(mThread, this, self, isVideo() ? "VOutle2" : "AOutle2");
        mThreadId.store(result == 0 ? 0 : -1, kRelaxed);
    }
    mFirstSeiDelayRecorded.store(false, kRelaxed);
    mFirstSeiDelay.store(0, kRelaxed);
    mCurrentSeiDelay.store(0, kRelaxed);
    OUTLET_LOG(AV_LOG_LEVEL_INFO, "end");
    // The id is only ever 0 or -1 here, so it also serves as the success or failure result of
    // start().
    return mThreadId.load(kRelaxed);
}

// The order matters: the base class stops first so that a woken thread finds the changed state,
// then the sleeper is woken so that the join need not wait out a sleep, and the clock is stopped
// after the join.
void AVOutlet::stop() {
    OUTLET_LOG(AV_LOG_LEVEL_INFO, "to start");
    AVSource::stop();
    if (mWakeOnStop) wakeup2();
    mLastRenderTime.store(0, kRelaxed);
    mFirstSeiDelayRecorded.store(false, kRelaxed);
    mFirstSeiDelay.store(0, kRelaxed);
    mCurrentSeiDelay.store(0, kRelaxed);
    mHurryDelayIncThreshold.store(0, kRelaxed);
    // With mJoinOnClose set, both the join and the reset of the id are left to close().
    if (!mJoinOnClose) {
        if (mThread && mThread2NoJoin == 0) {
            OUTLET_LOG(AV_LOG_LEVEL_INFO, "thread2 join");
            mThread->join();
        }
        mThreadId.store(-1, kRelaxed);
    }
    if (mClock) mClock->stop();
    OUTLET_LOG(AV_LOG_LEVEL_INFO, "to end");
}

void AVOutlet::close() {
    // Makes a repeated close() do nothing.
    if (getState() == utils::AVState::kClosed) return;
    OUTLET_LOG(AV_LOG_LEVEL_INFO, "to start");
    AVSource::close();
    // Also a thread that stop() left running (no-join mode) ends here.
    joinThread();
    mThreadId.store(-1, kRelaxed);
    OUTLET_LOG(AV_LOG_LEVEL_INFO, "end");
}

// ---- the event path ----

int AVOutlet::write(AVBuffer* buffer) {
    // Buffers of other types are ignored. The buffer is only read in this method and not given
    // back, so write() takes no ownership of it, unlike the paths in checkBuffer() that return or
    // keep theirs.
    if (buffer == nullptr || buffer->bufType() != kBufferControl) return 0;
    // Saves the measured render rate, but only with two or more samples, as fewer span no interval
    // to measure. With less than that the last known rate stays.
    auto takeRate = [this] {
        if (mRenderRateEstimator && mRenderRateEstimator->size() >= 2) {
            mLastRenderRate.store(static_cast<float>(mRenderRateEstimator->rate()), kRelaxed);
        }
    };
    switch (buffer->getIntValue(kKeyCode, -1)) {
    case kCtlSeek: {
        // A seek without a serial keeps the current one. A changed serial also ends a
        // playDarkBuffer() loop that is filling a gap from before the seek.
        mSerial.store(buffer->getIntValue(kKeySerial, mSerial.load(kRelaxed)), std::memory_order_release);
        const int target = buffer->getIntValue(kKeySeekTarget, -1);
        // Only a main clock follows the target here, and -1 means that no target was given. A
        // clock that is not main is set to 0 by kCtlEndOfStreamCheck in checkBuffer().
        if (mClock && mClock->isMain() && target != -1) {
            OUTLET_LOG(AV_LOG_LEVEL_INFO, "seek time:%d", target);
            mClock->seek(target);
        }
        takeRate();
        break;
    }
    case kCtlPause:
        OUTLET_LOG(AV_LOG_LEVEL_INFO, "pause(%d)", mPaused.load(kRelaxed) ? 1 : 0);
        mPaused.store(true, std::memory_order_release);
        if (mClock) mClock->pause();
        // The rate has to be taken before the reset below, which discards the samples. The reset
        // keeps the paused time from counting as a slow frame after the resume.
        takeRate();
        if (mRenderRateEstimator) mRenderRateEstimator->reset();
        break;
    case kCtlResume:
        // The flag is cleared and the clock resumed before the wake-up, so that the woken thread
        // finds playback running and does not go back to waiting.
        mPaused.store(false, std::memory_order_release);
        if (mClock) mClock->resume();
        wakeup2();
        OUTLET_LOG(AV_LOG_LEVEL_INFO, "resume clock time:%lld", mClock ? mClock->getTimestamp() : 0LL);
        break;
    case kCtlBufferingStarted:
        // Treated like a pause for the rate: save it, then start afresh so that the stall does not
        // distort later samples.
        takeRate();
        if (mRenderRateEstimator) mRenderRateEstimator->reset();
        break;
    case kCtlSignalStop:
        handleSignalCtl(buffer);
        break;
    case kCtlThreadPriority:
        AVThread2Factory::setThreadPriority(mThread, this, buffer->getIntValue(kKeyPriority, 0));
        break;
    default:
        break;
    }
    return 0;
}

// Used by both write() and checkBuffer(). The fast flag is stored before the state changes and the
// sleeper is woken, so a thread that reacts to either already sees it. A null buffer counts as a
// normal, not fast, signal. Leaving the started state also makes sleepMs() return at once.
void AVOutlet::handleSignalCtl(AVBuffer* buffer) {
    if (buffer != nullptr && buffer->getIntValue(kKeyFast, 0) != 0) mFastSignal.store(true, std::memory_order_release);
    OUTLET_LOG(AV_LOG_LEVEL_INFO, "signal ctl, fast:%d, f:%d", mFastSignal.load() ? 1 : 0, features());
    setState(utils::AVState::kLeaving);
    wakeup2();
}

// ---- the stream path ----

int AVOutlet::takeParameter(AVBuffer* buffer) {
    // The buffer is used up either way: a RefParameter is kept as it is, any other buffer is
    // cloned into a fresh record and then given back.
    RefParameter* parameter = dynamic_cast<RefParameter*>(buffer);
    if (parameter == nullptr) {
        // A plain buffer carrying the keys: kept as a parameter record of its own.
        RefParameter* copy = isAudio() ? static_cast<RefParameter*>(new AudioParameter())
                                       : static_cast<RefParameter*>(new VideoParameter());
        copy->cloneFrom(buffer);
        buffer->giveBack();
        parameter = copy;
    }
    // Has to be read before the reset, since afterwards a parameter is always present and the
    // first one could not be told from a replacement.
    const bool replaced = static_cast<bool>(mParameter.strong());
    mParameter.reset(parameter);
    // Called once the new record is stored, so that the hook can read it from mParameter.
    updateParameters();
    return replaced ? kCheckParameterReplaced : kCheckFirstParameter;
}

// Sorts out one buffer from the stream and returns a code that tells the caller how to go on, for
// instance that the stream ended or that parameters arrived. A null buffer counts as handled, and
// one that is not a control buffer is given back unread.
int AVOutlet::checkBuffer(AVBuffer* buffer) {
    if (buffer == nullptr) return kCheckHandled;
    if (buffer->bufType() != kBufferControl) {
        buffer->giveBack();
        return kCheckHandled;
    }
    const int code = buffer->getIntValue(kKeyCode, -1);
    switch (code) {
    case kCtlEndOfInput: {
        // An end marker flagged as dropped must not end the stream, so neither the state nor the
        // clock is touched and no message goes out.
        if (buffer->getIntValue(kKeyEndDropped, 0) != 0) {
            OUTLET_LOG(AV_LOG_LEVEL_INFO, "stream:%d eof buffer expored.", isAudio() ? 1 : 0);
            buffer->giveBack();
            return kCheckHandled;
        }
        // In radio mode the end of the video stream is swallowed, so the video outlet neither
        // changes state nor reports an end.
        if (isVideo() && getIntValue(kKeyRadioMode, 0) != 0) {
            OUTLET_LOG(AV_LOG_LEVEL_INFO, "radio mode, outlet video eof buffer deleted");
            buffer->giveBack();
            return kCheckHandled;
        }
        // Read before giveBack(), after which the buffer must not be touched.
        const int endCode = buffer->getIntValue(kKeyEndCode, -1);
        buffer->giveBack();
        // A loop restart is reported like an end, but the state stays started because playback
        // goes on. Setting the check time to -1 discards the old reference time.
        if (endCode == kEndLoopRestart) {
            endofStream(kEndLoopRestart);
            mLastRenderCheckTime.store(-1, kRelaxed);
            return kCheckConsumed;
        }
        // Only a started outlet becomes ended; one that is already leaving or stopped keeps its
        // state. The end is reported below in both cases.
        if (compareAndSetState(utils::AVState::kStarted, utils::AVState::kEnded)) {
            OUTLET_LOG(AV_LOG_LEVEL_INFO, "end of steam code:%d", endCode);
        }
        // An end code of 0 is replaced by kEndReported, while others, including -1 for a missing
        // code, pass through.
        endofStream(endCode == 0 ? kEndReported : endCode);
        if (mRenderRateEstimator) mRenderRateEstimator->reset();
        OUTLET_LOG(AV_LOG_LEVEL_INFO, "%s stream is eof.", streamName(isVideo()));
        return kCheckEndOfStream;
    }
    case kCtlSeekCompleted: {
        // The answer of an earlier seek is cleared first. If this buffer holds neither 0 nor 1,
        // the value stays at -1 for unknown and seekComplete() will report that.
        mIsSeekInCachePending.store(false, kRelaxed);
        mIsSeekInCache.store(-1, kRelaxed);
        const int position = buffer->getIntValue(kKeySeekTarget, -1);
        const int streamType = buffer->getIntValue(kKeyStreamType, -1);
        const int serial = buffer->getIntValue(kKeySerial, -1);
        const int inCache = buffer->getIntValue(kKeyInCache, -1);
        OUTLET_LOG(AV_LOG_LEVEL_INFO,
                   "get seekinfoctl in outlet for renderSeekComplete, isVideo:%d, seekPos:%d, streamType:%d, "
                   "serial:%d, isSeekInCache:%d",
                   isVideo() ? 1 : 0, position, streamType, serial, inCache);
        if (inCache == 0 || inCache == 1) {
            mIsSeekInCache.store(inCache, kRelaxed);
            mIsSeekInCachePending.store(true, kRelaxed);
        }
        buffer->giveBack();
        return kCheckConsumed;
    }
    case kCtlBlank:
        // A blank from before the latest seek has an old serial and is skipped. A current one
        // blocks this call for about the length of the gap.
        if (buffer->getIntValue(kKeySerial, -1) == mSerial.load(std::memory_order_acquire)) {
            playDarkBuffer(buffer);
            OUTLET_LOG(AV_LOG_LEVEL_INFO, "recv blank buffer");
        }
        buffer->giveBack();
        return kCheckHandled;
    case kCtlNewStreamParameters:
        return takeParameter(buffer);
    case kCtlSei: {
        const long long pts = static_cast<long long>(buffer->getInt64Value(kKeyPts, 0));
        const long long type = static_cast<long long>(buffer->getInt64Value(kKeyPayloadType, 0));
        OUTLET_LOG(AV_LOG_LEVEL_INFO, "[sei_debug]checkBuffer got sei pts %lld, payLoadType is %lld", pts, type);
        utils::AVSortQueue* queue = mSeiQueue.load(kRelaxed);
        // With synced delivery, a copy holding the time, type and data waits in the queue until a
        // shown frame reaches its time. Otherwise the buffer itself is posted at once and the
        // message takes it over, hence no giveBack() on that branch.
        if (mEnablePtsSyncedSei.load(kRelaxed) && queue != nullptr) {
            AVBuffer* copy = new AVCtl64Pack2(kCtlSei, kKeyPts, static_cast<unsigned long long>(pts), kKeyPayloadType,
                                              static_cast<unsigned long long>(type));
            copy->fill(buffer->getData(), static_cast<int>(buffer->getSize()), 2);
            queue->enqueue_l(copy);
            buffer->giveBack();
        } else {
            postMessage(kMsgIsNotify, kAVMsgTargetWrapper, 19, static_cast<int>(type), buffer);
        }
        return kCheckHandled;
    }
    case kCtlWindowChange:
        OUTLET_LOG(AV_LOG_LEVEL_INFO, "recv front to update deivce");
        updateDevice(false, nullptr);
        buffer->giveBack();
        return kCheckHandled;
    case kCtlEndOfStreamCheck:
        // Sends a clock that is not main back to 0; a main clock gets its position from the seek
        // case in write().
        if (mClock && !mClock->isMain()) {
            mClock->seek(0);
            OUTLET_LOG(AV_LOG_LEVEL_INFO, "seek time is zore.pts:%lld", mClock->getTimestamp());
        }
        mSeekToZeroPending.store(false, kRelaxed);
        mLastRenderCheckTime.store(-1, kRelaxed);
        buffer->giveBack();
        return kCheckSeekToZero;
    case kCtlSignalStop:
        handleSignalCtl(buffer);
        return kCheckHandled;
    case kCtlStreamChange:
        mControl45Value.store(buffer->getIntValue(kKeyValue44, 0), kRelaxed);
        buffer->giveBack();
        return kCheckHandled;
    default:
        buffer->giveBack();
        return kCheckHandled;
    }
}

// Fills a gap without frames by moving the clock on one frame duration at a time. With pts 1000,
// duration 100 and step 40, it sleeps and updates three times, to 1040, 1080 and 1120, and stops
// because 1120 is at or past 1100. The clock may thus end up to almost one step beyond the gap.
// The buffer stays with the caller.
int AVOutlet::playDarkBuffer(AVBuffer* buffer) {
    if (buffer == nullptr || !mClock || getState() != utils::AVState::kStarted) return 0;
    const long long pts = static_cast<long long>(buffer->getInt64Value(kKeyPts, 0));
    const long long duration = static_cast<long long>(buffer->getInt64Value(kKeyDuration, 0));
    const int serial = buffer->getIntValue(kKeySerial, -1);
    const long long step = mClock->getDuration();
    // Without a frame duration the gap cannot be paced (and would never end).
    if (duration <= 0 || step <= 0) return 0;
    long long t = pts + step;
    // The serial is read again on each round so that a seek ends the filling of a gap that no
    // longer matters.
    while (serial == mSerial.load(std::memory_order_acquire)) {
        sleepMs(step);
        mClock->updateTimestamp(t);
        // Tested after the sleep, which a stop may have cut short; the clock has still received
        // this round's time.
        if (getState() != utils::AVState::kStarted) break;
        if (t >= pts + duration) break;
        t += step;
    }
    return 0;
}

// ---- device ----

int AVOutlet::openDevice() {
    // The default here is 1, not the 0 of initCommonOptions(), so an unset option reads as 1 once
    // the device is opened.
    mRenderStallCheck.store(sourceGetIntValueOptimized(kOptRenderStallCheck, 1), kRelaxed);
    mOption25106.store(sourceGetIntValueOptimized(kOpt25106, 0), kRelaxed);
    // The local strong reference keeps the record alive for this call even if takeParameter()
    // replaces it meanwhile.
    Strong<RefParameter> parameter = mParameter.strong();
    if (!parameter) {
        av_logger_printf(AV_LOG_LEVEL_ERROR, kTag, logContext(), 1, -1, this, kFile, __func__, __LINE__,
                         "error:parameter is null.");
        return -1;
    }
    // Starts as 0/0 so that a parameter without a frame rate fails the test below and the clock
    // keeps the rate it had.
    AVIntPair rate{0, 0};
    parameter->getValue(kKeyFrameRate, &rate, sizeof(rate));
    OUTLET_LOG(AV_LOG_LEVEL_INFO, "dum:%d,num:%d", rate.den, rate.num);
    if (rate.num != 0 && rate.den != 0 && mClock) mClock->setFrameRate(rate.num, rate.den);
    return 0;
}

int AVOutlet::closeDevice() {
    // After a normal end of stream the clock is left as eof() put it; in any other state it is
    // stopped here.
    if (getState() != utils::AVState::kEnded && mClock) mClock->stop();
    return 0;
}

// Default hooks: startDevice() succeeds without doing anything, while updateDevice() answers -1
// for not done.
int AVOutlet::startDevice() { return 0; }

int AVOutlet::updateDevice(bool, AVBuffer*) { return -1; }

void AVOutlet::updateParameters() {}

// ---- messages ----

int AVOutlet::endofStream(int code) {
    // The clock is told before the messages go out, so whoever handles them finds it already at
    // its end.
    if (mClock) mClock->eof();
    const int audio = isAudio() ? 1 : 0;
    OUTLET_LOG(AV_LOG_LEVEL_INFO, "end of stream:%d :mLifeId:%d", audio, mLifeId.load(kRelaxed));
    // The stream kind sits above the low 16 bits: audio sends 65536 + 7 = 65543, video sends 7.
    postMessage(kMsgIsEofStream, kAVMsgTargetWrapper, code, (audio << 16) + 7);
    // A positive pause position adds a second message to all targets; without a store the default
    // 0 keeps it off.
    if (storeInt64(kOptPrecisePausePosition, 0) > 0) {
        OUTLET_LOG(AV_LOG_LEVEL_INFO, "precise pause, stream:%d eof", audio);
        postMessage(kMsgPrecisePause, kAVMsgTargetAll, 0, audio, nullptr, 1);
    }
    return 0;
}

void AVOutlet::seekComplete() {
    const int inCache = mIsSeekInCache.load(kRelaxed);
    OUTLET_LOG(AV_LOG_LEVEL_INFO, "avoutlet renderSeekComplete, isSeekInCache:%d", inCache);
    // Stored before the message is posted, so a receiver that asks for the time through
    // getInt64Value() gets this seek's value.
    mSeekCompleteTime.store(wallMs(), kRelaxed);
    postMessage(kMsgIsRenderSeekComplete, kAVMsgTargetWrapper, 25, inCache);
}

// The value of what serves both as the error code in the log and as the id of the message. Inside
// this method isAudio is the parameter, not the member function of that name.
void AVOutlet::openDeviceFail(int what, int isAudio) {
    av_logger_printf(AV_LOG_LEVEL_ERROR, kTag, logContext(), 1, what, this, kFile, __func__, __LINE__,
                     "open %s device error!", isAudio ? "audio" : "video");
    postMessage(what, kAVMsgTargetAll, 0, isAudio);
}

// In this and the similar notifications the last argument tells the stream kind: 0 for video, 1
// for audio.
void AVOutlet::notifyCaptured() { postMessage(kMsgCaptureDone, kAVMsgTargetAll, 0, isVideo() ? 0 : 1); }

void AVOutlet::notifyDeviceOpened() { postMessage(kMsgOutletDeviceOpened, kAVMsgTargetAll, 22, isVideo() ? 0 : 1); }

void AVOutlet::notifyLoopEnd() {
    OUTLET_LOG(AV_LOG_LEVEL_INFO, "loop end mId:%d", sourceId());
    postMessage(kMsgIsLoopEnd, kAVMsgTargetWrapper, 0, isVideo() ? 0 : 1);
}

void AVOutlet::notifyPaused() { postMessage(kMsgIsPaused, kAVMsgTargetAll, 48, isVideo() ? 0 : 1); }

void AVOutlet::notifyRenderStall(int isAudio, int ms) {
    OUTLET_LOG(AV_LOG_LEVEL_INFO, "%s stall %d ms", isAudio ? "audio" : "video", ms);
    // The code tells the kind, 27 for audio and 28 for video, which leaves the parameter free for
    // the length in milliseconds.
    postMessage(kMsgIsRenderStall, kAVMsgTargetAll, isAudio ? 27 : 28, ms);
}

void AVOutlet::notifyPtsBack(int isAudio, int ms) {
    // Silent when synced SEI is turned off. The threshold mPtsBackThreshold is not applied here,
    // so the caller decides whether a jump is large enough.
    if (!mEnablePtsSyncedSei.load(kRelaxed)) return;
    OUTLET_LOG(AV_LOG_LEVEL_INFO, "%s notifyPtsBack pts diff %d ms", isAudio ? "audio" : "video", ms);
    postMessage(kMsgIsPtsBack, kAVMsgTargetAll, 39, ms);
}

// ---- SEI ----

int AVOutlet::notifyBinarySei(AVBuffer* buffer) {
    // Returns 0 only if a receiver was called with the buffer, which still belongs to the caller;
    // -1 tells notifySei() to send it as an ordinary message.
    if (buffer == nullptr) return -1;
    const unsigned char* data = buffer->getData();
    const unsigned long size = buffer->getSize();
    // Both tags are four bytes long, so three bytes or fewer cannot match.
    if (data == nullptr || size <= 3) return -1;
    // MATN data always qualifies; ALGO data does so only if the source option is not 9 and the
    // kCfgAlgoSei setting is 0.
    bool binary = startsWith(data, size, "MATN");
    if (!binary && startsWith(data, size, "ALGO")) {
        binary = sourceGetIntValueOptimized(kOptSeiSource, -1) != 9 && configInt(kCfgAlgoSei, 0) == 0;
    }
    if (!binary) return -1;
    // The local reference keeps the trait alive during the call. A trait of the right type takes
    // precedence, and the callback is tried only without one.
    yqbkit::RefPtr<ondrix::zvplayer::TraitObject> trait = mSeiTrait.refPtr();
    if (AlgoSeiTrait* sink = dynamic_cast<AlgoSeiTrait*>(trait.get())) {
        sink->onAlgoSei(buffer);
        return 0;
    }
    const AlgoSeiFunction function = mBinarySeiCallback.load(kRelaxed);
    if (function == nullptr) return -1;
    yqbkit::RefPtr<AVOsWrapper> wrapper = osWrapper();
    if (!wrapper) return -1;
    function(wrapper, buffer);
    return 0;
}

// Takes the sender's time from the JSON field ts and stores how far the wall clock is past it.
// With ts 1000000 and a clock at 1000250 the delay is 250 ms; a sender whose clock runs ahead
// gives a negative delay. The buffer is only read.
void AVOutlet::computeSeiDelay(AVBuffer* buffer) {
    if (buffer == nullptr || buffer->getData() == nullptr) return;
    const char* text = reinterpret_cast<const char*>(buffer->getData());
    // Built with an explicit size because the payload need not end in a zero byte.
    const std::string payload(text, buffer->getSize());
    Json::Value root;
    if (!utils::av_parse_json(payload, root)) {
        OUTLET_LOG(AV_LOG_LEVEL_WARN, "parse sei info fail.");
        return;
    }
    OUTLET_LOG(AV_LOG_LEVEL_INFO, "sei info:%s", payload.c_str());
    // Looking up a member by name is only valid on an object, so arrays and plain values have to
    // be turned away first.
    if (!root.isObject()) {
        OUTLET_LOG(AV_LOG_LEVEL_INFO, "sei info is not object");
        return;
    }
    const Json::Value& ts = root["ts"];
    // A missing ts yields a null value, which is not numeric and so ends here as well.
    if (!ts.isNumeric()) return;
    // A push time the stream writes out of range (beyond 64 bits, or so far
    // off that the delay overflows) is no time at all.
    long long pushed;
    if (ts.isInt64()) {
        pushed = static_cast<long long>(ts.asInt64());
    } else {
        const double value = ts.asDouble();
        // Written as a negated range test so that NaN, which fails every comparison, is refused
        // too. The limits lie just inside the 64-bit range of about 9.22e18, which keeps the cast
        // defined.
        if (!(value > -9.2e18 && value < 9.2e18)) return;
        pushed = static_cast<long long>(value);
    }
    long long delay;
    if (__builtin_sub_overflow(wallMs(), pushed, &delay)) return;
    mCurrentSeiDelay.store(delay, kRelaxed);
    // Only the first delay after the flag was cleared by start() or stop() is kept as the first
    // one.
    if (!mFirstSeiDelayRecorded.exchange(true)) mFirstSeiDelay.store(delay, kRelaxed);
    OUTLET_LOG(AV_LOG_LEVEL_INFO, "pushClientTs:%lld mFirstSeiDelay:%lld mCurrentSeiDelay:%lld", pushed,
               static_cast<long long>(mFirstSeiDelay.load(kRelaxed)), delay);
}

// Takes over the buffer: it is given back after binary delivery or handed to the posted message.
void AVOutlet::notifySei(long long, AVBuffer* buffer) {
    if (buffer == nullptr) return;
    // The render callback runs here for each SEI unless the setting is 1.
    if (configInt(kCfgRenderInfoBeforeSei, 0) != 1) notifyRenderInfo(buffer);
    if (notifyBinarySei(buffer) == 0) {
        buffer->giveBack();
        return;
    }
    // Has to happen before the post, which takes the buffer over. The JSON is parsed only if a
    // positive threshold makes the delay of interest.
    if (mHurryDelayIncThreshold.load(kRelaxed) > 0) computeSeiDelay(buffer);
    const int type = static_cast<int>(buffer->getInt64Value(kKeyPayloadType, 0));
    postMessage(kMsgIsNotify, kAVMsgTargetWrapper, 19, type, buffer);
}

// Delivers queued SEI from the front until one lies after ts, or until the queue is empty if all
// is set. With ts 1000 and queued times 900, 1000 and 1040, the first two go out and 1040 stays.
// Stopping at the first later entry relies on the queue being in time order.
void AVOutlet::deliverQueuedSei(bool all, long long ts) {
    utils::AVSortQueue* queue = mSeiQueue.load(kRelaxed);
    if (queue == nullptr) return;
    for (;;) {
        AVBuffer* next = queue->dequeue_l(utils::kAVListNoWait);
        if (next == nullptr) return;
        const long long pts = static_cast<long long>(next->getInt64Value(kKeyPts, 0));
        if (!all && pts > ts) {
            // Put back at the front, not re-sorted, so that it is the next one taken.
            queue->addFront_l(next);
            return;
        }
        // Delivered outside the queue's lock.
        notifySei(pts, next);
    }
}

// To be called with the frame being shown, whose time decides which SEI are due. The frame is only
// read, and the result is 0 in every case.
int AVOutlet::notifySyncSeiIfNeeded(AVBuffer* shown) {
    if (shown == nullptr || !mEnablePtsSyncedSei.load(kRelaxed)) return 0;
    deliverQueuedSei(false, static_cast<long long>(shown->getInt64Value(kKeyPts, 0)));
    return 0;
}

// Empties the queue whatever the times are, so the value of ts does not affect which entries go
// out.
void AVOutlet::notifyAllSei(long long ts) { deliverQueuedSei(true, ts); }

// ---- render information ----

void AVOutlet::notifyRenderInfo(AVBuffer* buffer) {
    // Loaded once so that the null test and the call below use the same pointer even if start()
    // stores another meanwhile.
    const FrameWillRenderFunction function = mRenderInfoCallback.load(kRelaxed);
    if (function == nullptr || buffer == nullptr) return;
    yqbkit::RefPtr<AVOsWrapper> wrapper = osWrapper();
    if (!wrapper) return;
    std::string text;
    if (configInt(kCfgOriginalPts, 0) == 1) {
        const long long original = getOriginalPts(buffer->getIntValue(kKeyStreamType, -1),
                                                  static_cast<unsigned long long>(buffer->getInt64Value(kKeyPts, 0)));
        // The JSON field is added only for a positive time; the callback runs either way.
        if (original > 0) {
            Json::Value root(Json::objectValue);
            root["OriginalPts"] = static_cast<Json::Int64>(original);
            text = utils::compactJsonText(root);
        }
    }
    function(wrapper, buffer, text);
}

// Brings a player time back to the stream's own: adds the start offset, then reverses the wrap
// correction made for streams whose timestamps have a limited number of bits. Unknown stream
// types, a missing setting or an unusable bit count return the time with only the offset added.
long long AVOutlet::getOriginalPts(int streamType, unsigned long long pts) const {
    const long long offsetUs = mMetrics ? static_cast<long long>(mMetrics->getInt64Value(kMetricStartOffsetUs, 0)) : 0;
    // The offset is in microseconds and the time in milliseconds; the division drops the
    // remainder, so 1999 adds 1.
    const long long base = static_cast<long long>(pts) + offsetUs / 1000;
    if (!mMetrics || (streamType != 0 && streamType != 1)) return base;
    const int bits = mMetrics->getIntValue(kMetricWrapBits[streamType], 0);
    const int behaviour = mMetrics->getIntValue(kMetricWrapBehaviour[streamType], 0);
    const long long reference = static_cast<long long>(mMetrics->getInt64Value(kMetricWrapReference[streamType], LLONG_MIN));
    // 2^bits only exists below 63 bits (FFmpeg streams often carry 64).
    if (bits <= 0 || bits >= 63 || (behaviour != 1 && behaviour != -1)) return base;
    const long long wrap = 1LL << bits;
    // LLONG_MIN is the default for a missing reference, and without a reference it cannot be told
    // on which side of the wrap the time lies.
    if (base == LLONG_MIN || reference == LLONG_MIN) return base;
    // Compared in 128 bits: reference +/- wrap may leave the 64-bit range.
    const __int128 ref = reference;
    if (behaviour == 1) {
        // With 4 bits the wrap is 16. For reference 10 and base 20, 20 is above 16 and below 26,
        // so the result is 4. A base of 16 or less, or of 26 or more, is returned unchanged.
        if (base > wrap && static_cast<__int128>(base) < ref + wrap) return base - wrap;
        return base;
    }
    // The opposite case: with wrap 16, reference 20 and base 12, 12 is not below 4, so the result
    // is 28. A base of 3 would stay 3.
    if (static_cast<__int128>(base) >= ref - wrap) return base + wrap;
    return base;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
