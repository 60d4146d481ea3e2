/*
 * Runs the reader stage between a demuxer and the decoders: packets wait in one queue per slot
 * until a decoder pulls them with read(). The constructor fixes the route by which options are
 * looked up, open() loads them, start() launches the reader thread, stop() wakes and normally
 * joins it, and close() also destroys what is still queued. The demuxer, the stream table, the
 * held buffer and the thread handle are shared between threads, each under its own mutex, while
 * most counters and switches used across threads are relaxed atomics.
 */
#include "player/demux/AVFormater.h"

#include <cstring>
#include <vector>

#include "core/utils/AVFormatUtils.h"
#include "core/utils/AVTime.h"
#include "core/zvm/AVClock.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVHandler.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/AVPlayerLink.h"
#include "core/zvm/PipelineLoaderInterface.h"
#include "core/zvm/AVStreamPad.h"
#include "core/zvm/AVThread2Factory.h"
#include "player/demux/AVFormaterPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

using namespace formater;

namespace {

constexpr const char* kLogFile = "AVFormater.cpp";
constexpr const char* kThreadName = "Reade2";
constexpr const char* kQueueNames[AVFormater::kSlots] = {"stream video", "stream audio", "stream audio"};
constexpr auto kRelaxed = std::memory_order_relaxed;

bool validSlot(int slot) { return slot >= 0 && slot < AVFormater::kSlots; }

} // namespace

AVCacheSecondsTrait::~AVCacheSecondsTrait() = default;

// ---------------------------------------------------------------------------
// Queue insertions under a held mutex

void AVFormaterQueue::wakeReader_r() {
    // Needs the queue's mutex held by the caller; otherwise a reader could begin to wait between
    // this test and the signal and miss the new item.
    if (isWaiting()) pthread_cond_signal(cond());
}

// On success the queue owns the item and the caller's pointer is nulled, so it can't be given back
// twice. On -1 nothing was queued. The same holds for the two inserts below.
int AVFormaterQueue::pushBack_r(AVBuffer*& item) {
    if (!item) return -1;
    insertTail(item);
    item = nullptr;
    countUp();
    wakeReader_r();
    return 0;
}

int AVFormaterQueue::pushFront_r(AVBuffer*& item) {
    if (!item) return -1;
    insertHead(item);
    item = nullptr;
    countUp();
    wakeReader_r();
    return 0;
}

int AVFormaterQueue::insertBefore_r(Node* at, AVBuffer*& item) {
    if (!item) return -1;
    // Without a position the item goes to the tail, which also covers an empty queue.
    if (!at) return pushBack_r(item);
    insertBefore(at, item);
    item = nullptr;
    countUp();
    wakeReader_r();
    return 0;
}
AVPacketTrait::~AVPacketTrait() = default;

// ---------------------------------------------------------------------------
// Construction

AVFormater::AVFormater(int type, int kind, int id, AVSource* parent, const yqbkit::RefPtr<AVOptionStore>& panel,
                       AVStreamResponder* responder)
    : AVSource(type, kind, id, parent), mPanel(panel) {
    for (int i = 0; i < kSlots; ++i) {
        mStreamQueues[i].setName(kQueueNames[i]);
        mLastReadPts[i].store(kNoTime, kRelaxed);
    }
    // The configuration must be in place before the first configInt call below; without it each
    // lookup yields its default.
    if (mPanel) {
        yqbkit::RefDyn<AVConfig> config;
        if (mPanel->getRefDyn(179, config) == 0) mConfig = config.toRefPtr();
        yqbkit::RefDyn<AVMetrics> metrics;
        if (mPanel->getRefDyn(180, metrics) == 0) mMetrics = metrics.toRefPtr();
    }

    // These switches come before any optInt call, because optInt and parentInt choose their route
    // by them. Read later, the options below would be asked of the wrong place.
    mEnableInteractionRefactor = configInt(49058, 0) == 2;
    mEnableOptimizeInteraction = configInt(49059, 0) == 2;
    mSubmoduleInterctOptimization = configInt(49060, 0) == 2;
    FMT_LOGI("AVFormater mEnableInteractionRefactor: %d, mEnableOptimizeInteraction: %d, "
             "mSubmoduleInterctOptimization: %d",
             mEnableInteractionRefactor ? 1 : 0, mEnableOptimizeInteraction ? 1 : 0,
             mSubmoduleInterctOptimization ? 1 : 0);
    // The pads must exist before the options are read: with mEnableInteractionRefactor set,
    // parentInt asks mInputPad and would otherwise answer with defaults.
    loadStaticPads();
    if (mEnableInteractionRefactor) linkTargetResponder(responder);

    FMT_SCOPE(track, "AVFormater");
    const int k49003 = configInt(49003, 0);
    // Both bits 0x400 and 0x800 are needed for mCancelWait, while mFastStop looks at 0x1000 alone.
    // So 0x400 sets neither, 0xc00 sets the first and 0x1c00 sets both.
    mCancelWait = (k49003 & 0xc00) == 0xc00;
    mFastStop = (k49003 & 0x1000) != 0;
    mFlushSeek = optInt(25240, 0);
    mContinueReadSleepMs = configInt(42072, 10);
    mMaxCacheSleepMs = configInt(42080, 10);
    mEnableDynamicFormaterThresh = configInt(42860, 0);
    mReceiveBufferRhythmically = optInt(25294, 0);
    mRecBufferThreshMs.store(optInt(25297, 0), kRelaxed);
    mUserExitTimeMs = optInt(25284, 1000);
    mReceiveBufferType = optInt(25311, 0);
    mStallCounterEnabled = optInt(25106, 0);
    mDemuxerStallCheck = optInt(25079, 0);
    mDemuxerStallIntervalMs = optInt(25080, 1000);
    mDecoderStallCheck = optInt(25081, 0);
    mDecoderStallIntervalMs = optInt(25082, 1000);
    mEnableMultiAudio.store(configInt(42017, 0), kRelaxed);
    mSplitWithFlush = optInt(25101, 0);
    mTrackPosBackDiff = optInt(25267, 0);
    mNotifyDemuxerOnWake = configInt(42083, 0);
    track.addMessage("cancelWait:%d,fastStop:%d,flushseek:%d,mContinueReadSleepMs:%d,mMaxCacheSleepMs:%d,"
                     "mEnableDynamicFormaterThresh:%d,mReceiveBufferRhythmically:%d,mRecBufferThreshMs:%d,"
                     "mUserExitTimeMs:%d,mReceiveBufferType:%d",
                     mCancelWait ? 1 : 0, mFastStop ? 1 : 0, mFlushSeek, mContinueReadSleepMs, mMaxCacheSleepMs,
                     mEnableDynamicFormaterThresh, mReceiveBufferRhythmically, mRecBufferThreshMs.load(kRelaxed),
                     mUserExitTimeMs, mReceiveBufferType);

    yqbkit::RefDyn<ondrix::zvplayer::TraitContainer> traits;
    if (mPanel && mPanel->getRefDyn(181, traits) == 0 && traits.get()) {
        yqbkit::RefPtr<ondrix::zvplayer::TraitObject> trait = traits->getTrait(AVCacheSecondsTrait::kTraitType);
        // The cast is just a type check; a trait of another class is ignored and the member stays
        // null.
        if (dynamic_cast<AVCacheSecondsTrait*>(trait.get())) mCacheSecondsTrait = trait;
    }
    prepareEssentialObjects();
}

AVFormater::~AVFormater() {
    FMT_SCOPE(track, "AVDemuxer:%p", static_cast<void*>(mDemuxer.light().get()));
    // A reader left running by a stop without join ends before anything goes.
    joinReader();
    {
        yqbkit::ScopedLock lock(mHeldMutex);
        if (mHeldBuffer) mHeldBuffer->giveBack();
        mHeldBuffer = nullptr;
    }
    mDemuxer.reset(nullptr);
    clearEssentialObjects();
    closeStaticPads();
}

void AVFormater::prepareEssentialObjects() {
    if (!mInfo) mInfo = new AVFormaterInfo();
    resetFormaterInfo();
}

void AVFormater::clearEssentialObjects() {
    delete mInfo;
    mInfo = nullptr;
}

// Puts the info back to its defaults, then stamps the current serial and prepared flag on it. It
// runs at construction and at both ends of a reader run, so one run's values don't leak into the
// next.
void AVFormater::resetFormaterInfo() {
    if (!mInfo) return;
    *mInfo = AVFormaterInfo();
    mInfo->serial = mSerial.load(kRelaxed);
    mInfo->opened = mFormaterPrepared.load(kRelaxed);
}

// ---------------------------------------------------------------------------
// Option routing

int AVFormater::configInt(int key, int defaultValue) const {
    return mConfig ? mConfig->getIntValue(key, defaultValue) : defaultValue;
}

int AVFormater::parentInt(int key, int defaultValue) const {
    // A key marked to stop is not handed up, whichever way the parent is reached.
    if ((key & kForwardStop) != 0) return defaultValue;
    if (mEnableInteractionRefactor) return mInputPad ? mInputPad->queryIntValue(key, defaultValue) : defaultValue;
    return AVSource::getIntValue(key, defaultValue);
}

int64_t AVFormater::parentInt64(int key, int64_t defaultValue) const {
    const auto def = static_cast<unsigned long long>(defaultValue);
    if (mEnableInteractionRefactor) {
        return mInputPad ? static_cast<int64_t>(mInputPad->queryInt64Value(key, def)) : defaultValue;
    }
    return static_cast<int64_t>(AVSource::getInt64Value(key, def));
}

// Answers -1 when there is nobody to take the value: no linked input pad on the refactored route,
// no parent on the other.
int AVFormater::parentSetInt(int key, int value) {
    if (mEnableInteractionRefactor) return mInputPad && mInputPad->isLinked() ? mInputPad->sendIntValue(key, value) : -1;
    AVSource* p = parent();
    return p ? p->setIntValue(key, value) : -1;
}

// The panel answers when mEnableOptimizeInteraction is set and a panel exists; otherwise parentInt
// goes through the input pad or AVSource. With the refactored route and no pad, optInt(25080,
// 1000) gives 1000.
int AVFormater::optInt(int key, int defaultValue) const {
    if (mEnableOptimizeInteraction && mPanel) return mPanel->getIntValue(key, defaultValue);
    return parentInt(key, defaultValue);
}

int64_t AVFormater::optInt64(int key, int64_t defaultValue) const {
    if (mEnableOptimizeInteraction && mPanel) {
        return static_cast<int64_t>(mPanel->getInt64Value(key, static_cast<unsigned long long>(defaultValue)));
    }
    return parentInt64(key, defaultValue);
}

int AVFormater::optSetInt(int key, int value) {
    if (mEnableOptimizeInteraction && mPanel) return mPanel->setIntValue(key, value);
    return parentSetInt(key, value);
}

long AVFormater::panelPtr(int key) const { return mPanel ? mPanel->getPtrValue(key) : 0; }

yqbkit::RefPtr<yqbkit::BaseRef> AVFormater::panelObject(int key) const {
    if (!mPanel) return yqbkit::RefPtr<yqbkit::BaseRef>();
    yqbkit::RefDyn<yqbkit::BaseRef> out;
    if (mPanel->getRefDyn(key, out) != 0) return yqbkit::RefPtr<yqbkit::BaseRef>();
    return yqbkit::RefPtr<yqbkit::BaseRef>(out.getBase());
}

int AVFormater::playerState() const {
    if (mEnableInteractionRefactor) return mInputPad ? mInputPad->queryIntValue(1180, -1) : -1;
    const AVSource* p = parent();
    return p ? p->getState() : -1;
}

long AVFormater::playerHolder() const { return panelPtr(909); }

int64_t AVFormater::timeOfDay() const { return utils::AVTime::getCurrentTimeOfDay(); }

int64_t AVFormater::systemTime() const { return utils::AVTime::getSystemTime(); }

// Looks the clock up on first use and keeps it. A failed lookup is not remembered, so the next
// call asks the panel again. The caller gets its own reference and can use the clock after the
// mutex is released.
yqbkit::RefPtr<AVClock> AVFormater::mainClock() {
    yqbkit::ScopedLock lock(mClockMutex);
    if (!mMainClock && mPanel) {
        yqbkit::RefDyn<AVClock> clock;
        if (mPanel->getRefDyn(93, clock) == 0) mMainClock = clock.toRefPtr();
    }
    return mMainClock;
}

int64_t AVFormater::mainClockPlayDuration() {
    const yqbkit::RefPtr<AVClock> clock = mainClock();
    return clock ? static_cast<int64_t>(clock->getPlayDuration()) : 0;
}

// Without a clock the answer is -1, whereas mainClockPlayDuration answers 0, so callers must tell
// the two apart.
int64_t AVFormater::getPlayTimestamp() {
    const yqbkit::RefPtr<AVClock> clock = mainClock();
    return clock ? static_cast<int64_t>(clock->getTimestamp()) : -1;
}

// ---------------------------------------------------------------------------
// Values (the value keys are in AVFormaterValues.cpp)

int AVFormater::setSPSPPSInfo(const void* data, size_t length) {
    // Longer data is refused rather than cut. The buffer is zeroed first because
    // notifyVideoCodecParameterSetReceived finds the length of the hex text by its terminator.
    if (!data || length < 1 || length > 511) return -1;
    yqbkit::ScopedLock lock(mSpsPpsMutex);
    std::memset(mSpsPpsHex, 0, sizeof(mSpsPpsHex));
    utils::zv_data_to_hex(mSpsPpsHex, static_cast<const uint8_t*>(data), static_cast<int>(length), 0);
    return 0;
}

// ---------------------------------------------------------------------------
// Pads

int AVFormater::loadStaticPads() {
    // The first output pad and the input pad are also kept as members, since the option helpers
    // and linkTargetResponder use mInputPad directly.
    yqbkit::RefPtr<AVStreamPad> out = yqbkit::RefPtr<AVStreamPad>::makeNew<AVStreamOutputPad>(this, 0, -1);
    addOutputPad(out);
    mDefaultOutputPad = out;
    yqbkit::RefPtr<AVStreamPad> audio = yqbkit::RefPtr<AVStreamPad>::makeNew<AVStreamOutputPad>(this, 1, -1);
    addOutputPad(audio);
    yqbkit::RefPtr<AVStreamPad> in = yqbkit::RefPtr<AVStreamPad>::makeNew<AVStreamInputPad>(this, 0, -1);
    addInputPad(in);
    mInputPad = in;
    yqbkit::RefPtr<AVStreamPad> direct = yqbkit::RefPtr<AVStreamPad>::makeNew<AVStreamOutputPad>(this, 0, 2);
    addOutputPad(direct);
    return 0;
}

int AVFormater::linkTargetResponder(AVStreamResponder* responder) {
    if (!responder) return 0;
    yqbkit::RefPtr<AVStreamMiddlePad> middle = responder->findMiddlePad(0, -1, false);
    // A middle pad that already has a target keeps it. If setting the target fails, the pad is
    // cleared so that it is not left half linked. The result is 0 in each case, so the caller
    // can't learn from it whether a link was made.
    if (!middle || middle->hasTarget()) return 0;
    if (middle->setTarget(mInputPad) != 0) middle->clearTarget();
    return 0;
}

// A pull arriving at a pad ends in the same read() as a direct one, with the same packing of slot
// and wait in arg.
int AVFormater::dataRequested(yqbkit::Scoped<AVStreamPad>&, AVBuffer*& out, int arg) { return read(out, arg); }

// ---------------------------------------------------------------------------
// Messages

void AVFormater::postMessage(int what, int target, int code, int parameter, AVBuffer* payload) {
    // The payload belongs to this call from the start. With no handler to take it, it is given
    // back here, so callers need no cleanup of their own.
    const yqbkit::RefPtr<AVHandler>& h = handler();
    if (!h) {
        if (payload) payload->giveBack();
        return;
    }
    AVMessage msg(what, sourceId(), target, code, parameter, payload);
    // Stamps the message with the tag that start() read from the parent, which ties it to the
    // current run.
    msg.lifeId = mMsgTag.load(kRelaxed);
    msg.sendType = kAVMsgPost;
    h->postMessage(msg, 0);
    msg.release();
}

void AVFormater::sendFormaterPreparedMsg(int code) {
    // In the progressive pipeline the loader is called directly and no message is posted, even
    // when no loader is found; code is then unused.
    if (mEnableProgressivePipeline) {
        yqbkit::RefDyn<PipelineLoaderInterface> loader;
        if (mPanel) mPanel->getRefDyn(229, loader);
        if (loader.get()) loader.get()->onFormaterPrepared();
        return;
    }
    FMT_LOGI("send format prepared message");
    postMessage(kMsgIsFormaterPrepared, kModuleAll, code, 0);
}

void AVFormater::notifyReadFail(int error) { postMessage(kMsgIsError, kModulePlayerWrapper, error, 6); }

void AVFormater::notifyReadEof(int what) { postMessage(what, kModulePlayerWrapper, kEndOfInput, 6); }

void AVFormater::notifyMediaType(int type) { postMessage(kMsgIsNotify, kModulePlayerWrapper, 1, type); }

void AVFormater::notifyFormaterStart() { postMessage(kMsgIsNotify, kModulePlayerWrapper, 53, 0); }

void AVFormater::notifyVideoCodecParameterSetReceived() {
    AVBuffer* payload = nullptr;
    {
        // The payload is built under the lock but posted after it, so the handler is not entered
        // with mSpsPpsMutex held. The text is wiped once copied: a second call without a new
        // setSPSPPSInfo posts nothing.
        yqbkit::ScopedLock lock(mSpsPpsMutex);
        const size_t length = strnlen(mSpsPpsHex, sizeof(mSpsPpsHex));
        if (length > 0) {
            payload = new AVBuffer(kBufferControl);
            payload->fill(reinterpret_cast<const unsigned char*>(mSpsPpsHex), static_cast<int>(length), 1);
        }
        std::memset(mSpsPpsHex, 0, sizeof(mSpsPpsHex));
    }
    if (payload) postMessage(kMsgIsNotify, kModulePlayerWrapper, 33, 0, payload);
}

void AVFormater::notifySampleBufferDisplayLayerRotation(int rotation) {
    postMessage(kMsgIsNotify, kModuleAll, 55, rotation);
}

void AVFormater::notifyVideoColorPrimaries(int primaries) { postMessage(kMsgIsNotify, kModuleAll, 56, primaries); }

void AVFormater::notifyMetaDataLoaded() { postMessage(kMsgIsNotify, kModuleAll, 74, 0); }

void AVFormater::notifySizeChange(int width, int height) {
    // Both sizes share one int, the width in the low 16 bits: 1920x1080 becomes 1920 + 1080 *
    // 65536 = 70780800. The width must stay below 65536 and the height below 32768, or the fields
    // run together or the int overflows.
    postMessage(kMsgIsVideoSizeChange, kModuleAll, 6, width + height * 65536);
}

void AVFormater::notifyDemuxerStall(int64_t gapMs, bool audio) {
    postMessage(kMsgIsDemuxerStall, kModuleAll, audio ? 35 : 34, static_cast<int>(gapMs));
}

void AVFormater::notifyDecoderStall(int64_t gapMs, bool audio) {
    postMessage(kMsgIsDecoderStall, kModuleAll, audio ? 37 : 36, static_cast<int>(gapMs));
}

// ---------------------------------------------------------------------------
// Queues

// Every queue is taken, present stream or not: a stream message or a reopen
// may change the streams between lockStream and unlockStream, and the pair
// must still take and release the same mutexes.
void AVFormater::lockStream(int slot) {
    if (slot == kAllSlots) {
        // Queues are locked in ascending slot order and released in reverse. Code that takes
        // several queue mutexes must keep the ascending order, or two threads could each wait for
        // the other's queue.
        for (int i = 0; i < kSlots; ++i) mStreamQueues[i].lock();
    } else if (validSlot(slot)) {
        mStreamQueues[slot].lock();
    }
}

void AVFormater::unlockStream(int slot) {
    if (slot == kAllSlots) {
        for (int i = kSlots - 1; i >= 0; --i) mStreamQueues[i].unlock();
    } else if (validSlot(slot)) {
        mStreamQueues[slot].unlock();
    }
}

int AVFormater::enqueue(int slot, AVBuffer* buffer) {
    // When these checks fail the buffer stays with the caller, who still has to give it back.
    if (!validSlot(slot) || !buffer) return -1;
    return mStreamQueues[slot].enqueue_l(buffer);
}

void AVFormater::emptyQueue(int slot, bool destroy) {
    // Without destroy the queue's own clear() disposes of the items; with it, each buffer is
    // deleted here instead of going back to a recycler. close() uses the second way. Not waiting
    // on the dequeue lets the loop end as soon as the queue yields nothing. The slot is not
    // checked, so callers must pass a valid one.
    if (!destroy) {
        mStreamQueues[slot].clear();
        return;
    }
    while (AVBuffer* buffer = mStreamQueues[slot].dequeue_l(utils::kAVListNoWait)) delete buffer;
}

// ---------------------------------------------------------------------------
// The demuxer

void AVFormater::applyDemuxer(Light<AVSource>& next, bool radioStep) {
    // The mutex is held over the whole exchange, so stopDemuxer or close can't act on a demuxer
    // that is being replaced.
    yqbkit::ScopedLock lock(mDemuxerMutex);
    Light<AVSource> installed = mDemuxer.light();
    // The outgoing demuxer is stopped and closed before it is let go. Installing the one already
    // present skips this, so a running demuxer is not shut down by being set again.
    if (installed && installed != next) {
        installed->stop();
        installed->close();
    }
    mDemuxer.reset(next.get());
    // A new demuxer has not heard of radio mode yet, so it is told on installation. The control
    // buffer lives on the stack and is valid just for the duration of the write.
    if (radioStep && next && mRadioMode.load(kRelaxed) == 1) {
        mRadioModePts.store(-1, kRelaxed);
        AVCtl64Pack2 radio(kCtlRadioMode, 360, 1, 0, 0);
        next->write(&radio);
        FMT_LOGI("enter radiomode code after setDemuxer");
    }
}

void AVFormater::setDemuxer(Light<AVSource>& demuxer) { applyDemuxer(demuxer, true); }

void AVFormater::setDemuxerRefactor(Light<AVSource>& demuxer) { applyDemuxer(demuxer, false); }

int AVFormater::setRadioModeToDemuxer() {
    // Sends the radio step on its own, for a demuxer installed by setDemuxerRefactor, which leaves
    // that step out.
    yqbkit::ScopedLock lock(mDemuxerMutex);
    Light<AVSource> installed = mDemuxer.light();
    if (installed && mRadioMode.load(kRelaxed) == 1) {
        mRadioModePts.store(-1, kRelaxed);
        AVCtl64Pack2 radio(kCtlRadioMode, 360, 1, 0, 0);
        installed->write(&radio);
        FMT_LOGI("enter radiomode code after setDemuxer");
    }
    return 0;
}

void AVFormater::stopDemuxer() {
    Light<AVSource> current = demuxer();
    FMT_SCOPE(track, "AVDemuxer:%p", static_cast<void*>(current.get()));
    for (int i = 0; i < kSlots; ++i) {
        if (!hasStream(i)) continue;
        // Waiters on the queues and on the receive condition are woken before the demuxer is
        // stopped, so a thread blocked there can notice the stop; joinReader, which follows in
        // stop() and close(), relies on the reader getting out of its waits.
        mStreamQueues[i].notify(true);
        mWrittenPackets[i].store(0, kRelaxed);
    }
    {
        yqbkit::ScopedLock lock(mReceiveMutex);
        mReceiveCond.signalAll();
    }
    {
        // Stopping under the mutex keeps applyDemuxer from swapping the demuxer in the meantime.
        yqbkit::ScopedLock lock(mDemuxerMutex);
        Light<AVSource> installed = mDemuxer.light();
        if (installed) installed->stop();
    }
    if (optInt(376, 0) > 0) wakeupContinueRead(false);
}

// ---------------------------------------------------------------------------
// Lifecycle

int AVFormater::open() {
    FMT_LOGI("start");
    {
        yqbkit::ScopedLock lock(mSpsPpsMutex);
        std::memset(mSpsPpsHex, 0, sizeof(mSpsPpsHex));
    }
    // Key 152 is scaled by 1000 to milliseconds, and a positive 25233, already in milliseconds,
    // overrides it. With 152 at 5 the cache is 5000; with 25233 at 300 as well it is 300.
    int userCache = optInt(152, 0) * 1000;
    const int userCacheMs = optInt(25233, 0);
    if (userCacheMs > 0) userCache = userCacheMs;
    mUserCacheMilliSeconds.store(userCache, kRelaxed);
    mNetSpeedMinIntervalMs.store(optInt(25030, 10000), kRelaxed);
    mNetSpeedInterval.store(optInt(25031, -1), kRelaxed);
    mPacketCallback.store(reinterpret_cast<PacketCallbackFunction>(panelPtr(511)), kRelaxed);
    mEnableSplit.store(optInt(25156, 0), kRelaxed);
    mKeepAlive.store(mEnableMultiAudio.load(kRelaxed) != 0 || optInt(25188, 0) != 0, kRelaxed);
    FMT_LOGI("keep alive %d", mKeepAlive.load(kRelaxed) ? 1 : 0);
    mPercentIntervalEnabled.store(optInt(443, 0), kRelaxed);
    mDisablePercent.store(optInt(25246, 0), kRelaxed);
    mEnableProgressivePipeline = configInt(49050, 0) == 3;
    mEnableOptDemuxerOpen = configInt(49043, 0) == 3;
    FMT_LOGI("mEnableProgressivePipeline:%d, mEnableOptDemuxerOpen: %d", mEnableProgressivePipeline ? 1 : 0,
             mEnableOptDemuxerOpen ? 1 : 0);
    const int rate = configInt(46000, 0);
    if (rate > 0) {
        mInaccurateSeekRate = rate;
        FMT_LOGI("mInaccurateSeekRate :%d", rate);
    }
    // close() sets this flag and start() refuses to launch a reader while it is set, so a closed
    // formater must be opened again before it can start.
    mClosed.store(0, kRelaxed);

    // Dropped first, so a reopened formater does not keep the trait of its previous opening when
    // the container no longer offers one.
    mPacketTrait = nullptr;
    yqbkit::RefDyn<ondrix::zvplayer::TraitContainer> traits;
    if (mPanel && mPanel->getRefDyn(181, traits) == 0 && traits.get()) {
        yqbkit::RefPtr<ondrix::zvplayer::TraitObject> trait = traits->getTrait(AVPacketTrait::kTraitType);
        if (dynamic_cast<AVPacketTrait*>(trait.get())) mPacketTrait = trait;
    }

    const int result = AVSource::open();
    if (result == 0 && handler()) {
        char name[16] = {};
        handler()->getIdentityThreadName(name, "Reader");
        setName(name);
    }
    return result;
}

void AVFormater::joinReader() {
    // The handle is copied under the mutex and joined outside it. Joining with the mutex held
    // would block anyone else who needs mThread for as long as the reader runs.
    Light<Thread2> thread;
    {
        yqbkit::ScopedLock lock(mThreadMutex);
        thread = mThread;
    }
    if (thread) thread->join();
}

int AVFormater::start() {
    if (configInt(49001, 0) == 2 && getState() == kStarted) {
        FMT_LOGI("already start");
        return 0;
    }
    FMT_LOGI("start");
    mFrameCount.store(1, kRelaxed);
    mAudioEndEof.store(0, kRelaxed);
    // Tag and serial are fetched before the thread exists, so the first message and the first
    // serial comparison in read() already use this run's values.
    mMsgTag.store(parentInt(450, -1), kRelaxed);
    mSerial.store(parentInt(96, -1), kRelaxed);
    // Takes back the times that stop() left with the parent under the same keys, so a stall can be
    // measured across a stop and start. -1 means no earlier time, and read() then reports no gap.
    if (mDemuxerStallCheck) {
        mLastDemuxTime[0].store(parentInt64(499, -1), kRelaxed);
        mLastDemuxTime[1].store(parentInt64(500, -1), kRelaxed);
    }
    if (mDecoderStallCheck) {
        mLastReadTime[0].store(parentInt64(501, -1), kRelaxed);
        mLastReadTime[1].store(parentInt64(502, -1), kRelaxed);
    }
    // A reader that a stop did not join finishes its run (which ends in state
    // 7) before the state becomes 3 again.
    joinReader();
    AVSource::start();
    mParameter.mLoadedSize.store(0, kRelaxed);
    mParameter.mTotalLoadedSize.store(0, kRelaxed);
    for (int i = 0; i < kSlots; ++i) {
        mParameter.mLastDts[i] = kNoTime;
        mParameter.mStreamEnding[i].store(0, kRelaxed);
        mParameter.mPlayedSize[i].store(0, kRelaxed);
        // Leftover packets are removed before the queue is opened again, so the new run starts
        // without packets of the last one. Every queue is opened, present stream or not, because
        // stop() closes every one.
        if (hasStream(i)) emptyQueue(i, false);
        mStreamQueues[i].open();
    }
    if (mFastStop) parentBox().reset(parent());
    // Checked last, just before the thread is made, so that a formater closed in the meantime gets
    // no reader.
    if (mClosed.load(kRelaxed)) return -1;

    yqbkit::ScopedLock lock(mThreadMutex);
    const int result = AVThread2Factory::startThread(mThread, this, Light<AVBaseProcessor>(this), kThreadName);
    // A thread that did not start still holds the formater as its processor.
    if (result != 0) mThread.reset();
    return result;
}

void AVFormater::stop() {
    if (getState() == kStopped) return;
    FMT_LOGI("start");
    // The stall times are handed to the parent before the base class stops; start() reads them
    // back.
    AVSource* p = parent();
    if (p && mDemuxerStallCheck) {
        p->setInt64Value(499, static_cast<unsigned long long>(mLastDemuxTime[0].load(kRelaxed)));
        p->setInt64Value(500, static_cast<unsigned long long>(mLastDemuxTime[1].load(kRelaxed)));
    }
    if (p && mDecoderStallCheck) {
        p->setInt64Value(501, static_cast<unsigned long long>(mLastReadTime[0].load(kRelaxed)));
        p->setInt64Value(502, static_cast<unsigned long long>(mLastReadTime[1].load(kRelaxed)));
    }
    AVSource::stop();
    mFormaterPrepared.store(0, kRelaxed);
    // A reader kept alive may be in its idle wait, where closing the queues would not reach it, so
    // it is woken before the join.
    if (mKeepAlive.load(kRelaxed)) wakeIdle(false);
    stopDemuxer();
    // Closed queues release consumers that wait without a time limit.
    for (AVFormaterQueue& queue : mStreamQueues) queue.close();
    // Bit 4 of option 49008 skips the join: a value of 3 joins, 4 or 5 does not. The reader may
    // then still be running when stop() returns, and the next start(), close() or the destructor
    // joins it.
    if ((configInt(49008, 0) & 4) == 0) {
        FMT_LOGI("thread2 join");
        joinReader();
        // The end of the joined run set 7; a stopped reader reads as stopped.
        setState(kStopped);
    }
    FMT_LOGI("download_size:%lld, play_size:%lld, single play download_size:%lld",
             static_cast<long long>(mParameter.mLoadedSize.load(kRelaxed)),
             static_cast<long long>(mParameter.mPlayedSize[0].load(kRelaxed) +
                                    mParameter.mPlayedSize[1].load(kRelaxed)),
             static_cast<long long>(mMaxLoadedSize.load(kRelaxed)));
    // Emptied after the queues are closed and, normally, the reader is joined, so nothing is added
    // behind it. The cache counters are zeroed next to match the empty queues.
    for (int i = 0; i < kSlots; ++i) {
        if (hasStream(i)) emptyQueue(i, false);
    }
    for (int i = 0; i < kSlots; ++i) {
        mParameter.mCachedDuration[i].store(0, kRelaxed);
        mParameter.mCachedBytes[i].store(0, kRelaxed);
        mParameter.mTotalDuration[i].store(0, kRelaxed);
        mParameter.mLastDts[i] = kNoTime;
    }
    mSeekTime.exchange(-1);
    mSeekRelativeTime.store(0, kRelaxed);
    // Zeroed so that prepareModule takes a fresh begin time for the next run; it keeps a time that
    // is already positive.
    mDemuxerBeginTime.store(0, kRelaxed);
    mDemuxerCreateTime.store(0, kRelaxed);
    FMT_LOGI("end");
}

void AVFormater::close() {
    if (getState() == kClosed) return;
    FMT_LOGI("to start");
    AVSource::close();
    mClosed.store(1, kRelaxed);
    // The reader may still run (a stop that did not join, or no stop at all):
    // it is woken and joined before the queues and the demuxer go.
    wakeIdle(false);
    stopDemuxer();
    for (AVFormaterQueue& queue : mStreamQueues) queue.close();
    joinReader();
    setState(kClosed); // the end of that run set 7
    // The buffers are deleted here, which must come after the join because the reader could
    // otherwise still be using the queues.
    for (int i = 0; i < kSlots; ++i) emptyQueue(i, true);
    // With mStopDirectlyFast set, stopModule() closes the demuxer at the end of the run, so it is
    // not closed a second time here.
    if (!mStopDirectlyFast.load(kRelaxed)) {
        yqbkit::ScopedLock lock(mDemuxerMutex);
        Light<AVSource> installed = mDemuxer.light();
        if (installed) installed->close();
    }
    // Makes the next prepareModule leave open_type at its default instead of treating the run as a
    // reopening.
    mKeepOpenType.store(1, kRelaxed);
    unlinkAllPads();
    FMT_LOGI("to end");
}

void AVFormater::wakeIdle(bool locked) {
    // Pass locked as true when the caller already holds mIdleMutex; it is then neither taken nor
    // released here. mIdleWaiting is read under that mutex, so a reader about to wait is not
    // missed.
    if (!locked) mIdleMutex.lock();
    if (mIdleWaiting) {
        FMT_LOGI("wake idle");
        mIdleCond.signalAll();
    }
    if (!locked) mIdleMutex.unlock();
    FMT_LOGI("wake idle done");
}

int AVFormater::moduleFlush(void*) { return 0; }

int AVFormater::prepareModule() {
    mProcessResult.store(0, kRelaxed);
    resetFormaterInfo();
    FMT_LOGI(" run begin.");
    // Keeps a begin time that is already set, so several runs without a stop between them count
    // from the first.
    if (mDemuxerBeginTime.load(kRelaxed) <= 0) {
        mDemuxerBeginTime.store(timeOfDay(), kRelaxed);
        FMT_LOGI("demuxer_begin_t:%lld", static_cast<long long>(mDemuxerBeginTime.load(kRelaxed)));
    }
    // Tells why an existing demuxer is run again: 1 for a pending seek, 3 for a pending switch in
    // request 0 or 3, 2 for neither. A seek wins when both are pending. With no demuxer yet, or
    // right after close(), the default from resetFormaterInfo stays.
    if (demuxer() && !mKeepOpenType.load(kRelaxed)) {
        if (mSeekTime.load() != -1) {
            FMT_LOGI("find seek start");
            mInfo->open_type = 1;
        } else if (mSwitchRequest[0].load(kRelaxed) != -1 || mSwitchRequest[3].load(kRelaxed) != -1) {
            mInfo->open_type = 3;
        } else {
            mInfo->open_type = 2;
        }
    }
    mKeepOpenType.store(0, kRelaxed);
    mParameter.mFirstPacketTimes[0].store(0, kRelaxed);
    mParameter.mFirstPacketTimes[1].store(0, kRelaxed);
    return 0;
}

int AVFormater::stopModule() {
    Light<AVSource> current = demuxer();
    if (current) {
        current->stop();
        // The ended state is set after the demuxer has stopped. read() then still hands out what
        // is queued but mostly no longer waits for more.
        setState(kEnded);
        if (optInt(416, 0) != 0) {
            AVCtlPack0 closeIo(kCtlCloseIo);
            current->write(&closeIo);
        }
        // The demuxer is closed here, after the optional close-IO control has been written to it;
        // close() relies on this and skips its own closing.
        if (mStopDirectlyFast.load(kRelaxed)) current->close();
    } else {
        setState(kEnded);
    }
    resetFormaterInfo();
    mProcessResult.store(0, kRelaxed);
    return 0;
}

// ---------------------------------------------------------------------------
// The decoder pull and the control input

Strong<StreamParameter> AVFormater::stream(int slot) const {
    // Returns a strong reference taken under the lock, so the stream stays alive for the caller
    // even if the table changes right afterwards.
    yqbkit::ScopedLock lock(mStreamsMutex);
    return mParameter.mStreams[slot];
}

int AVFormater::mediaTypeOf(int slot) const {
    yqbkit::ScopedLock lock(mStreamsMutex);
    return mParameter.mMediaType[slot];
}

int64_t AVFormater::packetDuration(AVBuffer* packet, int slot) const {
    auto duration = static_cast<int64_t>(packet->getInt64Value(kKeyDuration, 0));
    // A packet without a positive duration borrows that of its stream: 0 in the packet and 40 in
    // the stream gives 40. With no stream the packet's own value is returned.
    if (duration <= 0 && validSlot(slot)) {
        if (const Strong<StreamParameter> s = stream(slot)) duration = static_cast<int64_t>(s->getInt64Value(kKeyDuration, 0));
    }
    return duration;
}

int AVFormater::read(AVBuffer*& out, int arg) {
    out = nullptr;
    // Bits 16 to 19 of arg hold the slot and the low 16 bits the wait: 0x1000a means slot 1 with a
    // wait of 10. A slot out of range answers -1, with out already null.
    const int slot = (arg >> 16) & 0xf;
    int wait = arg & 0xffff;
    if (!validSlot(slot)) return -1;
    const int state = getState();
    if (state != kStarted) {
        if (state != kEnded) return -1;
        // An ended reader queues nothing more: only video in radio mode waits.
        if (wait != utils::kAVListNoWait) {
            wait = slot == 0 && mRadioMode.load(kRelaxed) != 0 ? utils::kAVListWaitItem : utils::kAVListNoWait;
        }
    }
    AVBuffer* buffer = mStreamQueues[slot].dequeue_l(wait);
    if (!buffer) return -1;

    if (slot == 0 && mStallCounterEnabled) mReadStallCounter.onFrame();
    if (mDecoderStallCheck) {
        // Every slot other than video shares the audio entry, so their reads count as one stream
        // here.
        const int index = slot == 0 ? 0 : 1;
        const int64_t now = systemTime();
        const int64_t last = mLastReadTime[index].exchange(now);
        // The gap between two successful reads is compared with the limit: at the default 1000,
        // reads at 5000 and 6200 are 1200 apart and raise a stall. The first read after a time of
        // -1 raises none.
        if (last != -1 && now - last > mDecoderStallIntervalMs) {
            if (index == 0) {
                FMT_LOGW("video decoder stall, interval larger than %d ms", mDecoderStallIntervalMs);
            } else {
                FMT_LOGW("audio decoder stall, interval larger than %d ms", mDecoderStallIntervalMs);
            }
            notifyDecoderStall(now - last, index == 1);
        }
    }
    if (buffer->bufType() == kBufferPacket) {
        const int serial = buffer->getIntValue(kKeySerial, 0);
        const bool current = serial == mSerial.load(kRelaxed);
        // A packet of an older serial does not touch the cache counters unless a seek is pending,
        // and even then it is not counted as played. The serial decides the accounting alone; the
        // packet is handed out either way.
        if (current || mSeekTime.load() != -1) {
            const auto size = static_cast<int64_t>(buffer->getSize());
            mParameter.mCachedDuration[slot].fetch_sub(packetDuration(buffer, slot));
            mParameter.mCachedBytes[slot].fetch_sub(size);
            cacheStatistic(mParameter, slot);
            if (current) mParameter.mPlayedSize[slot].fetch_add(size);
            const auto pts = static_cast<int64_t>(buffer->getInt64Value(kKeyPts, 0));
            mLastReadPts[slot].store(pts, kRelaxed);
            if (slot == 1) {
                // Tells the demuxer how far audio has been read. AVDemuxer maps key 112 to
                // clearAudioPkt.
                if (Light<AVSource> d = demuxer()) d->setInt64Value(112, static_cast<unsigned long long>(pts));
            }
        }
    }
    // The buffer has left the queue, so from here on the caller owns it and must give it back.
    out = buffer;
    return 0;
}

int AVFormater::write(AVBuffer* buffer) {
    if (!buffer) return -1;
    switch (buffer->bufType()) {
    case kBufferMediaInfo: {
        AVBuffer* old = nullptr;
        {
            // The pointers are swapped under the lock and the old buffer is given back outside it.
            // Writing the buffer already held must not give it back, as it is still in use here.
            // The destructor returns the last one.
            yqbkit::ScopedLock lock(mHeldMutex);
            old = mHeldBuffer;
            mHeldBuffer = buffer;
        }
        if (old && old != buffer) old->giveBack();
        return 0;
    }
    case kBufferMessage:
        handleMessage(buffer);
        return 0;
    case kBufferControl:
        // Control buffers are the one kind whose handler decides the result; media info and
        // messages answer 0.
        return handleCtl(buffer);
    default:
        return 0;
    }
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
