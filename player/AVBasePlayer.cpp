/*
 * Assembles a player from separate modules and runs its control side: options, pads, clocks,
 * events and the staged start-up. The modules sit in one list and are opened, started and stopped
 * in groups selected by their features number. open() reads the options, start() opens the queues
 * and starts the input group, and the "prepared" messages reaching handleMessage() then lead from
 * input to decoders to graph and outlets, with mSetted counting the progress. Control buffers
 * enter through write(), either directly or by way of eventReceived(). open() has to run before
 * start(), which relies on the flags read there, such as mThreadOmitted.
 */
#include "player/AVBasePlayer.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "core/utils/AVLogger.h"
#include "core/utils/AVTime.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVFmtParameter.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/AVThread2Factory.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AVBasePlayer.cpp";

// Works only inside non-static member functions because it passes this as the log context. Being a
// macro, it makes __func__ and __LINE__ name the calling place.
#define BP_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

} // namespace

// Puts the record back to its initial values for the given serial. The two atomics are stored with
// release order, so a thread that sees the new value through an acquire load also sees the
// counters, lastPts and eof written before it.
void AV_PLAY_INFO::reset(int serialNow) {
    for (int64_t& c : counters) c = 0;
    for (int i = 0; i < 3; ++i) {
        lastPts[i] = -1;
        eof[i] = 1;
    }
    bufferingReason.store(0, std::memory_order_release);
    inBuffering.store(false, std::memory_order_release);
    looped = 1;
    minFrameDuration = 0;
    waitValue = 50;
    serial = serialNow;
}

// ---------------------------------------------------------------------------
// Construction

AVBasePlayer::AVBasePlayer(int ownerId, AVSetting* setting, AVNotifyer* notifier,
                           const yqbkit::RefPtr<AVInteractionPanel>& panel, AVStreamResponder* responder)
    : AVPlayer(ownerId, setting), mSetting(setting), mNotifier(notifier) {
    utils::ScopeTrackLog scope(3, 0x28d0000, 0, reinterpret_cast<uintptr_t>(this), kFile, __func__, __LINE__,
                               "AVBasePlayer");
    for (auto& flag : mStreamEnabled) flag.store(0, std::memory_order_relaxed);
    mPanel = panel;
    // The panel is optional. Without it mConfig stays empty and configInt() answers its default,
    // so every feature tested below against a non-zero config value stays off.
    if (mPanel) {
        mConfig = mPanel->config();
        mMetrics = mPanel->metrics();
    }
    mRelay = true;
    // This flag selects the route of optionInt() and its siblings, the panel or the interaction
    // pad, so it has to be set before the first option is read.
    mEnableOptimizeInteraction = configInt(49059, 0) == 2;
    mSubmoduleInterctOptimization = configInt(49060, 0) == 2;

    // The pads must exist before the responder is linked, because linkTargetResponder() hands
    // mInteractionPad to the responder's middle pad as its target.
    loadStaticPads();
    if (responder != nullptr) linkTargetResponder(responder);

    // Only bit 12 of the config value counts: 4096 turns fast stop on, 4095 leaves it off.
    // addSource() tests the flag, so it must be settled before modules are added.
    mFastStop = ((configInt(49003, 0) >> 12) & 1) != 0;
    BP_LOG(AV_LOG_LEVEL_INFO, "fastStop:%d", mFastStop ? 1 : 0);

    static const char* const kQueueNames[3] = {"video stream", "audio stream", "third stream"};
    for (int i = 0; i < 3; ++i) mStreamQueues[i].setName(kQueueNames[i]);
    mDropEndCache.setName("drop end cache");
    mPlayInfo.reset(new AV_PLAY_INFO(mSerial.load(std::memory_order_relaxed)));
    mSkip.reset(new LiveSkipManager());
}

AVBasePlayer::~AVBasePlayer() {
    utils::ScopeTrackLog scope(3, 0x28d0000, 0, reinterpret_cast<uintptr_t>(this), kFile, __func__, __LINE__,
                               "~AVBasePlayer");
    // Nothing may pull or run the loop once the play information is gone.
    mPlayerThread.reset();
    // Pads are unlinked before the play information goes, so that no linked module can call in
    // through them while members are being torn down.
    unlinkAllPads();
    mPlayInfo.reset();
    mBufferingDetectMotion.drop();
    mBufferingMotion.drop();
    mSkip.reset();
    // The slots are emptied under the same locks addSource() takes to fill them, so another thread
    // holding a slot's lock never sees it half changed.
    for (int i = 0; i < 2; ++i) {
        yqbkit::ScopedLock lock(mFastStopLock[i]);
        mFastStopDecoders[i].drop();
    }
    mMetrics = nullptr;
    // Goes through the setter rather than clearing the member, so the swap happens under the clock
    // lock and the last reference is dropped outside it.
    setMainClock(yqbkit::RefPtr<AVClock>());
    // The list holds plain pointers, so clearing it destroys no module.
    mModules.clear();
}

int64_t AVBasePlayer::nowMs() const { return utils::AVTime::getSystemTime(); }

int64_t AVBasePlayer::timeOfDayMs() const { return utils::AVTime::getCurrentTimeOfDay(); }

// ---------------------------------------------------------------------------
// Value helpers

int AVBasePlayer::configInt(int key, int defaultValue) const {
    return mConfig ? mConfig->getIntValue(key, defaultValue) : defaultValue;
}

int AVBasePlayer::settingInt(int key, int defaultValue) const {
    return mSetting ? mSetting->getIntValue(key, defaultValue) : defaultValue;
}

// Reads a player option by one of two routes: straight from the panel when optimized interaction
// is on, otherwise by a query through the interaction pad. If the chosen object is absent the
// caller's default comes back; the other route is not tried.
int AVBasePlayer::optionInt(int key, int defaultValue) const {
    if (mEnableOptimizeInteraction) return mPanel ? mPanel->getIntValue(key, defaultValue) : defaultValue;
    return mInteractionPad ? mInteractionPad->queryIntValue(key, defaultValue) : defaultValue;
}

int64_t AVBasePlayer::optionInt64(int key, int64_t defaultValue) const {
    // The 64-bit queries work on unsigned values, so the default is cast there and back. A default
    // of -1 travels as the largest unsigned value and returns as -1.
    const auto def = static_cast<unsigned long long>(defaultValue);
    if (mEnableOptimizeInteraction) {
        return mPanel ? static_cast<int64_t>(mPanel->getInt64Value(key, def)) : defaultValue;
    }
    return mInteractionPad ? static_cast<int64_t>(mInteractionPad->queryInt64Value(key, def)) : defaultValue;
}

// There is no float query, so the value is read as raw bytes. It is used only when the read
// reports 0; after any other result the default is returned, even if the local was written to.
float AVBasePlayer::optionFloat(int key, float defaultValue) const {
    float value = defaultValue;
    int r = -1;
    if (mEnableOptimizeInteraction) {
        if (mPanel) r = mPanel->getValue(key, &value, sizeof(value));
    } else if (mInteractionPad) {
        r = mInteractionPad->queryValue(key, &value, sizeof(value));
    }
    return r == 0 ? value : defaultValue;
}

// Writes along the same route optionInt() reads from, so a value set here is looked up in the same
// place. Returns -1 when that route has no object behind it.
int AVBasePlayer::setOptionInt(int key, int value) {
    if (mEnableOptimizeInteraction) return mPanel ? mPanel->setIntValue(key, value) : -1;
    return mInteractionPad ? mInteractionPad->sendIntValue(key, value) : -1;
}

// Falls back to the default until the formater pad is linked, so it may be called at any stage of
// the assembly.
int AVBasePlayer::formaterInt(int key, int defaultValue) const {
    return mFormaterPad && mFormaterPad->isLinked() ? mFormaterPad->queryIntValue(key, defaultValue) : defaultValue;
}

int64_t AVBasePlayer::formaterInt64(int key, int64_t defaultValue) const {
    const auto def = static_cast<unsigned long long>(defaultValue);
    return mFormaterPad && mFormaterPad->isLinked() ? static_cast<int64_t>(mFormaterPad->queryInt64Value(key, def))
                                                    : defaultValue;
}

// ---------------------------------------------------------------------------
// Module list

int AVBasePlayer::addSource(AVSource* source) {
    if (source == nullptr) return -1;
    mModules.push_back(source);
    if (mFastStop && source->features() == 3) {
        const int slot = source->getType() == kSourceAudio ? 1 : 0;
        yqbkit::ScopedLock lock(mFastStopLock[slot]);
        mFastStopDecoders[slot].reset(source);
    }
    return 0;
}

// Looks a module up by its source id, while the two-argument overload matches features and type.
// The two number ranges are separate: findSource(3) asks for id 3, not for features 3.
AVSource* AVBasePlayer::findSource(int id) {
    for (AVSource* m : mModules) {
        if (m->sourceId() == id) return m;
    }
    return nullptr;
}

AVSource* AVBasePlayer::findSource(int features, AVSourceType type) {
    for (AVSource* m : mModules) {
        if (m->features() == features && m->getType() == type) return m;
    }
    return nullptr;
}

// Swaps the pointer in place, so the new module keeps the old one's position and thus its turn in
// group opens, starts and stops. Returns -1 when no module has the id; nothing is appended then.
int AVBasePlayer::replaceSource(AVSource* source, int id) {
    for (AVSource*& m : mModules) {
        if (m->sourceId() == id) {
            m = source;
            return 0;
        }
    }
    return -1;
}

// Opens the enabled modules of one group in list order. A group without a match returns 0, unlike
// start(), where an empty group is a failure.
int AVBasePlayer::open(int features) {
    int result = 0;
    for (AVSource* m : mModules) {
        if (m->features() == features && moduleEnabled(m)) result = m->open();
    }
    return result;
}

void AVBasePlayer::close(int features) {
    for (AVSource* m : mModules) {
        if (m->features() == features && moduleEnabled(m)) m->close();
    }
}

// Succeeds as soon as one module of the group has started. With two decoders of which one fails
// the result is still 0; it is -1 when none started, which includes a group with no enabled
// module. Callers must therefore skip groups that may legitimately be empty.
int AVBasePlayer::start(int features) {
    int started = 0;
    for (AVSource* m : mModules) {
        if (m->features() == features && moduleEnabled(m) && m->start() == 0) ++started;
    }
    return started > 0 ? 0 : -1;
}

void AVBasePlayer::stop(int features) {
    for (AVSource* m : mModules) {
        if (m->features() == features && moduleEnabled(m)) m->stop();
    }
}

// A module takes part in group calls only if it reports itself enabled and the player has not put
// it on its own list of disabled modules, which settingOuterState() fills.
bool AVBasePlayer::moduleEnabled(AVSource* module) const {
    return module->isEnable() &&
           std::find(mDisabledModules.begin(), mDisabledModules.end(), module) == mDisabledModules.end();
}

// Any index outside 0 to 3 counts as disabled, so callers need no range check of their own.
bool AVBasePlayer::isEnable(int stream) {
    return stream >= 0 && stream < 4 && mStreamEnabled[stream].load(std::memory_order_acquire) != 0;
}

// ---------------------------------------------------------------------------
// Pads

int AVBasePlayer::loadStaticPads() {
    auto input = [this](int type, int index) {
        yqbkit::RefPtr<AVStreamPad> pad = yqbkit::RefPtr<AVStreamPad>::makeNew<AVStreamInputPad>(this, type, index);
        addInputPad(pad);
        return pad;
    };
    auto output = [this](int type, int index) {
        yqbkit::RefPtr<AVStreamPad> pad = yqbkit::RefPtr<AVStreamPad>::makeNew<AVStreamOutputPad>(this, type, index);
        addOutputPad(pad);
        return pad;
    };
    mVideoInPad = input(0, -1);
    mAudioInPad = input(1, -1);
    mAudioOutPad = output(1, -1);
    mVideoOutPad = output(0, -1);
    mInteractionPad = input(0, 1);
    mRelayPad = output(0, 1);
    mFormaterPad = input(0, 2);
    mAudioEndPad = output(1, 4);
    mSubtitlePad = output(0, 3);
    // These are second references to the pads just created, not new pads; both names must go on
    // pointing to the same object.
    mVideoInputPad = mVideoInPad;
    mAudioInputPad = mAudioInPad;
    mVideoOutputPad = mVideoOutPad;
    mAudioOutputPad = mAudioOutPad;
    // Keys the player does not answer itself go to the wrapper: what arrives
    // on the relay pad (an output pad) is passed on through the interaction
    // pad, the target of the wrapper's middle pad.
    mUpstreamRelayPad = mInteractionPad;
    return 0;
}

// Makes the interaction pad the target of the responder's middle pad, which is what lets option
// queries reach the responder. A middle pad that already has a target is left alone and counts as
// success. Returns -1 without a responder or without such a pad.
int AVBasePlayer::linkTargetResponder(AVStreamResponder* responder) {
    if (responder == nullptr) return -1;
    yqbkit::RefPtr<AVStreamMiddlePad> middle = responder->findMiddlePad(0, 1, false);
    if (!middle) return -1;
    if (middle->hasTarget()) return 0;
    return middle->setTarget(mInteractionPad) == 0 ? 0 : -1;
}

bool AVBasePlayer::isInSourceExisted(int stream) const { return linked(inPad(stream)); }

// With graph set, being linked is not enough: the stream must not be 0 and the audio output pad
// must answer 202 for key 1181. That question goes to the audio pad whatever non-zero stream was
// passed.
bool AVBasePlayer::isOutSourceExisted(int stream, bool graph) const {
    if (!linked(outPad(stream))) return false;
    if (graph) return stream != 0 && mAudioOutPad->queryIntValue(1181, -1) == 202;
    return true;
}

bool AVBasePlayer::isEndSourceExisted(int stream) const { return linked(endPad(stream)); }

bool AVBasePlayer::isSubFormaterExisted() const { return linked(mSubtitlePad); }

bool AVBasePlayer::isFormaterExisted() const { return linked(mFormaterPad); }

bool AVBasePlayer::hasValidSubtitle() const { return linked(mSubtitlePad); }

bool AVBasePlayer::hasCodec(int stream) { return isInSourceExisted(stream); }

bool AVBasePlayer::hasOutlet(int stream) { return isEndSourceExisted(stream); }

bool AVBasePlayer::hasGrapher(int stream) { return isOutSourceExisted(stream, true); }

// A stream has a way out if either an end pad or a graph is attached to it.
bool AVBasePlayer::hasOut(int stream) { return hasOutlet(stream) || hasGrapher(stream); }

// This and the send and get helpers below check the link first, so they can be called for a stream
// that was never assembled: sends then return -1 and queries return the default.
int AVBasePlayer::inSourceSendEvent(int stream, AVBuffer* buffer) {
    return linked(inPad(stream)) ? inPad(stream)->sendEvent(buffer) : -1;
}

int AVBasePlayer::outSourceSendEvent(int stream, AVBuffer* buffer) {
    return linked(outPad(stream)) ? outPad(stream)->sendEvent(buffer) : -1;
}

int AVBasePlayer::endSourceSendEvent(int stream, AVBuffer* buffer) {
    return linked(endPad(stream)) ? endPad(stream)->sendEvent(buffer) : -1;
}

int AVBasePlayer::inSourceGetIntValue(int stream, int key, int defaultValue) const {
    return linked(inPad(stream)) ? inPad(stream)->queryIntValue(key, defaultValue) : defaultValue;
}

int AVBasePlayer::outSourceGetIntValue(int stream, int key, int defaultValue) const {
    return linked(outPad(stream)) ? outPad(stream)->queryIntValue(key, defaultValue) : defaultValue;
}

int AVBasePlayer::endSourceGetIntValue(int stream, int key, int defaultValue) const {
    return linked(endPad(stream)) ? endPad(stream)->queryIntValue(key, defaultValue) : defaultValue;
}

// Tells both decoders that the stream is over, whichever pad reported it. The pack lives on this
// stack frame, so its address is valid only until the sends have returned.
void AVBasePlayer::streamProcessEnd() {
    AVCtlPack0 end(kCtlModuleEnded);
    inSourceSendEvent(0, &end);
    inSourceSendEvent(1, &end);
}

// The flag is set under the mutex before the signal. A waiter that tests the flag under the same
// mutex therefore cannot miss the wake-up between its test and its wait.
void AVBasePlayer::signalReadingOnce() {
    yqbkit::ScopedLock lock(mReadingMutex);
    mReadingOnce.store(true, std::memory_order_release);
    mReadingCond.signalAll();
}

// ---------------------------------------------------------------------------
// Messages

int AVBasePlayer::postMessage(int what, int target, int code, int parameter) {
    const yqbkit::RefPtr<AVHandler>& h = handler();
    if (!h) return -1;
    AVMessage msg(what, sourceId(), target, code, parameter);
    msg.lifeId = mLifeId.load(std::memory_order_relaxed);
    msg.sendType = kAVMsgPost;
    const int r = h->postMessage(msg, 0);
    msg.release();
    return r;
}

// Drives the assembly. Each "prepared" message with code 0 triggers the next stage; a missing code
// reads as -1 and so does not advance anything. The stages report their own failures, hence their
// results are not passed on, and unknown messages return 0.
int AVBasePlayer::handleMessage(AVBuffer* buffer) {
    if (buffer == nullptr) return -1;
    const int what = buffer->getIntValue(kMsgKeyWhat, -1);
    const int code = buffer->getIntValue(kMsgKeyCode, -1);
    const int parameter = buffer->getIntValue(kMsgKeyParameter, 0);
    switch (what) {
    case kMsgIsInputerPrepared:
        if (code == 0) settingFormater();
        break;
    case kMsgIsFormaterPrepared:
        if (code == 0) settingCodecs();
        break;
    case kMsgIsCodecPrepared:
        if (code == 0) settingOuter();
        break;
    case kMsgIsBufferSeekComplete:
        // Setting 150 is the mark audioDeviceFailed() leaves when it installs a real clock. In
        // that mode the main clock is moved to the seek position here.
        if (code == 0 && settingInt(150, 0) == 1) {
            yqbkit::RefPtr<AVClock> clock = mainClock();
            if (clock) clock->seek(parameter);
        }
        break;
    case kMsgIsOpenDeviceFail:
        if (parameter == 1) audioDeviceFailed();
        break;
    case kMsgIsSubInfo:
        if (code == 0) settingSubtitle();
        break;
    default:
        break;
    }
    return 0;
}

// Keeps playback going without sound. If the audio clock, reference key 94, is the main clock, a
// real clock takes over; if another clock already leads, the clocks are left alone. In both cases
// the audio stream is switched off and announced as such.
void AVBasePlayer::audioDeviceFailed() {
    BP_LOG(AV_LOG_LEVEL_INFO, "start messge:%d", kMsgIsOpenDeviceFail);
    yqbkit::RefDyn<AVClock> audioClock;
    if (mPanel) mPanel->getRefDyn(94, audioClock);
    if (audioClock.get() != nullptr && audioClock.get() == mainClock().get()) {
        BP_LOG(AV_LOG_LEVEL_INFO, "create new real clock");
        BP_LOG(AV_LOG_LEVEL_INFO, "setting new real clock");
        // The audio clock gives up its main role before the new clock takes it, so the two are not
        // both marked main. Between the two setter calls mainClock() returns null, which its
        // callers have to allow for.
        audioClock->setMain(false);
        setMainClock(yqbkit::RefPtr<AVClock>());
        if (mSetting != nullptr) mSetting->setIntValue(150, 1);
        yqbkit::RefPtr<AVClock> real = createRealClock();
        setMainClock(real);
        if (real) {
            if (mPanel) {
                // Publishes the new clock in the panel under key 93 before it is made main and
                // started.
                yqbkit::RefDyn<AVClock> stored(real);
                mPanel->setRefDyn(93, std::move(stored));
            }
            real->setMain(true);
            real->start();
        }
    }
    mStreamEnabled[1].store(0, std::memory_order_release);
    settingEnable();
}

// Returns a counted reference taken under the lock, so the caller can go on using the clock even
// if another thread replaces it meanwhile.
yqbkit::RefPtr<AVClock> AVBasePlayer::mainClock() const {
    yqbkit::ScopedLock lock(mClockLock);
    return mMainClock;
}

void AVBasePlayer::setMainClock(const yqbkit::RefPtr<AVClock>& clock) {
    yqbkit::RefPtr<AVClock> old;
    {
        yqbkit::ScopedLock lock(mClockLock);
        old = mMainClock;
        mMainClock = clock;
    }
    // The old clock's last reference goes outside the lock.
}

// ---------------------------------------------------------------------------
// write and events

bool AVBasePlayer::isMedia(const AVBuffer* buffer) {
    const int type = buffer->bufType();
    return type == kBufferVideo || type == kBufferAudio;
}

// Entry point for messages and control buffers. Messages go to handleMessage(); anything that is
// neither message nor control is given back unread. The result is 0 except for pause, whose own
// result is passed through.
int AVBasePlayer::write(AVBuffer* buffer) {
    if (buffer == nullptr) return 0;
    const int type = buffer->bufType();
    if (type == kBufferMessage) {
        handleMessage(buffer);
        return 0;
    }
    if (type != kBufferControl) {
        buffer->giveBack();
        return 0;
    }
    const int code = buffer->getIntValue(kCtlKeyCode, -1);
    switch (code) {
    case kCtlSeek: {
        const int serialNow = buffer->getIntValue(kCtlKeySerial, -1);
        // The serial changes first, then the rebuffering marks of the old position are cleared, so
        // nothing measured before the seek is carried over into the new one.
        mSerial.store(serialNow, std::memory_order_release);
        mRebuffering.store(0, std::memory_order_release);
        mNearFull.store(false, std::memory_order_release);
        bool notify = false;
        if (mEnableSeekBuffering > 0) {
            // The lock guards mPlayInfo between the test and its use. The start time is stored
            // before the reason, so a reader that sees reason 1 with acquire order also finds the
            // matching time.
            yqbkit::ScopedLock lock(mPlayerLock);
            if (mPlayInfo) {
                mBufferingStartTime.store(nowMs(), std::memory_order_release);
                mPlayInfo->bufferingReason.store(1, std::memory_order_release);
                notify = true;
            }
        }
        // The notification goes out after the player lock is left.
        if (notify) notifyBufferingStart(1);
        BP_LOG(AV_LOG_LEVEL_INFO, "seek serial change: %d", serialNow);
        return 0;
    }
    case kCtlPause:
        return pause();
    case kCtlResume:
        resume(buffer);
        return 0;
    case kCtlSpeed:
        changePlaySpeed();
        return 0;
    case kCtlWindowChange: {
        const int stream = buffer->getIntValue(kCtlKeyStreamIndex, -1);
        if (stream < 0 || stream > 2) {
            // A stream outside the three queues: nobody will read it.
            buffer->giveBack();
            return 0;
        }
        // The change is queued with the stream's data, so it takes effect in order with it.
        // Without a player thread the reading side has to be woken explicitly, or the entry could
        // stay unnoticed until the next wake-up.
        AVBuffer* item = buffer;
        mStreamQueues[stream].enqueue_l(item);
        if (mThreadOmitted.load(std::memory_order_acquire)) signalReadingOnce();
        return 0;
    }
    case kCtlRadioMode:
        handleRadioMode(buffer);
        return 0;
    case kCtlAudioOutletControl: {
        const int stream = buffer->getIntValue(kCtlKeyStreamIndex, -1);
        if (stream >= 0 && stream <= 2) mStreamQueues[stream].notify(true);
        return 0;
    }
    case kCtlThreadPriority:
        // Without a player thread (not playing yet, or omitted) nothing to set.
        AVThread2Factory::setThreadPriority(mPlayerThread, this, buffer->getIntValue(931, 0));
        return 0;
    default:
        return 0;
    }
}

// Accepts only control buffers. Module started and ended are consumed here and return 0 even when
// they cause nothing, because the player thread is in use or the pad is not the driving one; every
// other control goes on to write().
int AVBasePlayer::eventReceived(yqbkit::RefPtr<AVStreamPad>& pad, AVBuffer* buffer) {
    if (buffer == nullptr || buffer->bufType() != kBufferControl) return 0;
    const int code = buffer->getIntValue(kCtlKeyCode, -1);
    if (code == kCtlModuleStarted || code == kCtlModuleEnded) {
        // Only the driving (audio) stream's pad drives the loop without a
        // player thread.
        if (mThreadOmitted.load(std::memory_order_acquire) && pad && pad->type() == kDrivingStream) {
            if (code == kCtlModuleStarted) {
                const int r = prepareModule();
                // The driving pull then starts with a buffering pass.
                if (r == 13) mStartBufferingPending.store(true, std::memory_order_release);
                if (r == -1) setState(kStopped);
            } else {
                streamProcessEnd();
            }
        }
        return 0;
    }
    return write(buffer);
}

// ---------------------------------------------------------------------------
// open / start

int AVBasePlayer::open() {
    BP_LOG(AV_LOG_LEVEL_INFO, "start");
    mSetted.store(0, std::memory_order_release);
    const int inputer = mSetting ? mSetting->settingInputer() : -1;
    if (inputer != 0) {
        BP_LOG(AV_LOG_LEVEL_ERROR, "open inputer error");
        return inputer;
    }
    int result = 0;
    for (AVSource* m : mModules) result = m->open();

    if (handler()) {
        char name[16] = {0};
        handler()->getIdentityThreadName(name, "Player");
        setName(name);
    }

    mPassEstimater.reset(new utils::AVEstimater<double>(15000, 200));
    mBufferEstimater.reset(new utils::AVEstimater<double>(15000, 600));

    mFrameSkipMode = optionInt(25153, -1);
    mQueueAwareSkip = optionInt(25154, -1);

    // Key 152 is scaled by 1000, and a positive key 25233 replaces it unscaled: 3 gives 3000, but
    // with 25233 at 2500 the result is 2500. The 64-bit product is clamped before narrowing, so
    // 3000000 ends at INT32_MAX instead of overflowing.
    int64_t threshold1 = static_cast<int64_t>(optionInt(152, 0)) * 1000;
    const int t1ms = optionInt(25233, 0);
    if (t1ms > 0) threshold1 = t1ms;
    threshold1 = std::max<int64_t>(0, std::min<int64_t>(threshold1, INT32_MAX));
    mSpeedCheckThreshold1 = static_cast<int32_t>(threshold1);
    mSpeedCheckFactorUp = optionFloat(37008, 1.2f);

    int64_t threshold2 = static_cast<int64_t>(optionInt(25163, 0)) * 1000;
    const int t2ms = optionInt(25234, 0);
    if (t2ms > 0) threshold2 = t2ms;
    // Unlike the first threshold this one may stay negative: a value of -1 for key 25163 becomes
    // -1000.
    threshold2 = std::max<int64_t>(INT32_MIN, std::min<int64_t>(threshold2, INT32_MAX));
    mSpeedCheckThreshold2 = static_cast<int32_t>(threshold2);

    mSpeedCheckParam[0] = optionInt(25005, -1);
    if (mSpeedCheckParam[0] <= 0) mSpeedCheckParam[0] = 1000;
    mSpeedCheckParam[1] = optionInt(25006, -1);
    if (mSpeedCheckParam[1] <= 0) mSpeedCheckParam[1] = 5000;
    mSpeedCheckParam[2] = optionInt(25007, -1);
    // Never lower than the first threshold. With a threshold of 3000, an option of 2000 is raised
    // to 3000 and 4000 is kept; an unset option also yields 3000.
    if (mSpeedCheckParam[2] <= 0 || mSpeedCheckParam[2] < mSpeedCheckThreshold1) {
        mSpeedCheckParam[2] = mSpeedCheckThreshold1;
    }
    mSpeedCheckParam[3] = optionInt(25008, -1);
    mSpeedCheckFactorDown = optionFloat(37024, 0.8f);

    mStartPlayBufferThreshold = optionInt64(34007, -1);
    mStartPlayBufferWaitTime = optionInt64(34006, -1);
    mInAdvanceDisabled = optionInt(942, 0);
    // Four consecutive keys, 25205 to 25208, fill the entries 0 to 3.
    for (int i = 0; i < 4; ++i) mPcdn[i] = optionInt(25205 + i, 0);
    mIgnoreVideoStream = optionInt(25166, 0);
    mEnableSkipOnBufferingEnd = optionInt(25010, 0);
    mEnableCheckDropTimeCost = optionInt(25011, 0);
    mBufferingStartIDLTime = optionInt(25009, 300);
    mMinBufferMsStopDropFrame = optionInt(25012, -1);
    mMaxDropFrameCostMs = optionInt(25013, -1);
    mHurryDelayIncThreshold = optionInt(25016, 0);
    mCheckDropAudio = optionInt(25038, 0) != 0;
    mSubtitleSenseBuffering = optionInt(25147, 0) != 0;
    mOutletSenseBuffering = optionInt(398, 0) != 0;
    BP_LOG(AV_LOG_LEVEL_INFO, "enable outleter sense buffering: %d", mOutletSenseBuffering ? 1 : 0);
    mLiveCheckOn = optionInt(25059, 0) != 0;
    if (mLiveCheckOn) {
        mLiveCheckInterval = optionInt(25060, 1000);
        // Only negative intervals fall back to 1000; a configured 0 is kept.
        if (mLiveCheckInterval < 0) mLiveCheckInterval = 1000;
        mLiveCheckClock = nowMs();
    }
    mEnableBufferingLowerCapacity = optionInt(971, 0);
    mEnableSeekBuffering = optionInt(981, 0);

    mBufferingAudioWhenPrerender = configInt(49038, 0) == 2;
    mNonBlockSleepDuration = configInt(42085, 0);
    mEnableManualBufferingFirst = configInt(49036, 0) == 3;
    // This is a first choice only. turnOffThreadOmittingIfNeeded() withdraws it later if the
    // stream turns out to have no audio.
    mThreadOmitted.store(configInt(49041, 0) == 2, std::memory_order_release);

    BP_LOG(AV_LOG_LEVEL_INFO,
           "mBufferingAudioWhenPrerender: %d, mNonBlockSleepDuration: %d, mThreadOmitted: %d, "
           "mEnableManualBufferingFirst: %d, mEnableOptimizeInteraction: %d, mSubmoduleInterctOptimization: %d",
           mBufferingAudioWhenPrerender ? 1 : 0, mNonBlockSleepDuration, threadOmitted() ? 1 : 0,
           mEnableManualBufferingFirst ? 1 : 0, mEnableOptimizeInteraction ? 1 : 0,
           mSubmoduleInterctOptimization ? 1 : 0);
    BP_LOG(AV_LOG_LEVEL_INFO,
           "[hurry_time_debug] start play buffer thres:%lld, ignore video stream:%d, start play buffer wait time:%lld",
           static_cast<long long>(mStartPlayBufferThreshold), mIgnoreVideoStream,
           static_cast<long long>(mStartPlayBufferWaitTime));
    BP_LOG(AV_LOG_LEVEL_INFO,
           "[slow_time_debug] pcdn enable:%d, pcdn and flv enable:%d, pcdn watch threshold:%d, pcdn h2p cache:%d",
           mPcdn[0], mPcdn[3], mPcdn[1], mPcdn[2]);
    BP_LOG(AV_LOG_LEVEL_INFO,
           "mEnableSkipOnBufferingEnd:%d mEnableCheckDropTimeCost:%d mBufferingStartIDLTime:%d "
           "mMinBufferMsStopDropFrame:%d mMaxDropFrameCostMs:%d",
           mEnableSkipOnBufferingEnd, mEnableCheckDropTimeCost, mBufferingStartIDLTime, mMinBufferMsStopDropFrame,
           mMaxDropFrameCostMs);
    BP_LOG(AV_LOG_LEVEL_INFO, "mHurryDelayIncThreshold: %d, Need Check Drop Audio:%d", mHurryDelayIncThreshold,
           mCheckDropAudio ? 1 : 0);
    BP_LOG(AV_LOG_LEVEL_INFO,
           "mEnableBufferingLowerCapacity: %d, mEnableSeekBuffering: %d, mSubtitleSenseBuffering: %d",
           mEnableBufferingLowerCapacity, mEnableSeekBuffering, mSubtitleSenseBuffering ? 1 : 0);

    setState(kOpened);
    // Emptied before it is sized, so entries left from an earlier run do not survive a reopen. The
    // cache accepts its new role only after start() has opened it.
    mDropEndCache.clear();
    mDropEndCache.setMaximum(kDropEndCacheCapacity);
    mDropEndCache.allocCaches(kDropEndCacheCapacity);
    BP_LOG(AV_LOG_LEVEL_INFO, "end");
    return result;
}

// Resets the per-run state, opens the queues and starts the input side. When config 49001 is 2, a
// call on a player that is already started returns 0 and resets nothing.
int AVBasePlayer::start() {
    if (configInt(49001, 0) == 2 && getState() == kStarted) {
        BP_LOG(AV_LOG_LEVEL_INFO, "already start");
        return 0;
    }
    mLifeId.store(settingInt(450, -1), std::memory_order_relaxed);
    mSerial.store(linked(mInteractionPad) ? mInteractionPad->queryIntValue(96, -1) : -1, std::memory_order_release);
    mPlayState.store(0, std::memory_order_release);
    mFlag.store(0, std::memory_order_release);

    AVSource::start();
    setState(kStartedNotPlaying);
    // The stage counter returns to zero before any module is started, so prepared messages from
    // the new run count from a clean value.
    mSetted.store(0, std::memory_order_release);

    for (int s = 0; s < 3; ++s) {
        mLoopMark[s] = 0;
        mStreamQueues[s].setMaximum(kQueueCapacity);
        mStreamQueues[s].allocCaches(kQueueCapacity);
        mStreamQueues[s].open();
        mQueueEnqueued[s].store(0, std::memory_order_relaxed);
    }
    mDropEndCache.open();

    // Recorded on the first start only; a restart of the same player keeps the original time.
    if (mFormaterCreateTime == 0) {
        mFormaterCreateTime = timeOfDayMs();
        BP_LOG(AV_LOG_LEVEL_INFO, "formater_create_t:%lld", static_cast<long long>(mFormaterCreateTime));
    }
    if (mFastStop && parent() != nullptr) parentBox().reset(parent());

    // Group 0 is preferred, and group 1 is started only if nothing in group 0 started. The result
    // is that of the last group tried.
    int result = start(0);
    if (result != 0) result = start(1);

    const int64_t now = timeOfDayMs();
    mStartTime.store(now, std::memory_order_release);
    if (linked(mInteractionPad)) mInteractionPad->sendInt64Value(600, static_cast<unsigned long long>(now));
    mInAdvanceActive = false;
    mInAdvanceStart = 0;
    mInAdvanceEnd = 0;

    if (mThreadOmitted.load(std::memory_order_acquire)) {
        mWaitingForPlay.store(true, std::memory_order_release);
        // mReadingControl belongs to the mutex that signalReadingOnce() also takes, so it is
        // changed only while that mutex is held.
        yqbkit::ScopedLock lock(mReadingMutex);
        mReadingControl = true;
    }
    BP_LOG(AV_LOG_LEVEL_INFO, "end");
    return result;
}

// ---------------------------------------------------------------------------
// Staged assembly

bool AVBasePlayer::stageStateBad() {
    const int st = getState();
    if (st == kClosed || st == kStopped) {
        const long context = settingInt(177, 0);
        av_logger_cprintf(AV_LOG_LEVEL_ERROR, kTag, reinterpret_cast<const void*>(context), kFile, __func__, __LINE__,
                          "player state is error .state:%d", st);
        return true;
    }
    return false;
}

// Reports the error to the notifier and, with setFailed, stops the player. The masker, barrage and
// subtitle stages pass false, since playback can continue without them.
void AVBasePlayer::stageFail(int error, bool setFailed) {
    if (mNotifier != nullptr) mNotifier->onNotifyInfo(0, error, 0, nullptr);
    if (setFailed) setState(kStopped);
    BP_LOG(AV_LOG_LEVEL_ERROR, "end. fail");
}

// On success the decoder stage follows directly, without waiting for another message. A failure is
// reported through the settings object, not through stageFail(), so the state is not changed here.
int AVBasePlayer::settingFormater() {
    if (stageStateBad() || mSetting == nullptr) return -1;
    const int r = mSetting->settingInputer();
    if (r == 0) return settingCodecs();
    mSetting->settingPlayerFail(kErrInputer, 0);
    return r;
}

int AVBasePlayer::settingCodecs() {
    if (stageStateBad()) return -1;
    BP_LOG(AV_LOG_LEVEL_INFO, "stat.");
    if (mSetting == nullptr) {
        stageFail(kErrNoSetting, true);
        return -1;
    }
    // Decoders are created only if neither stream has one linked. A repeated call therefore reuses
    // what exists and just starts it again.
    if (!isInSourceExisted(0) && !isInSourceExisted(1)) {
        turnOffThreadOmittingIfNeeded();
        if (mSetting->settingDefaultCodecs() == -1) {
            stageFail(kErrDefaultCodecs, true);
            return -1;
        }
        if (open(3) != 0) {
            stageFail(kErrCodecOpen, true);
            return -1;
        }
    }
    // Set before the decoders start, because a prepared message may follow quickly and
    // settingOuter() counts on from 1. Storing it after the start could overwrite an increment
    // already made.
    mSetted.store(1, std::memory_order_release);
    if (start(3) != 0) {
        BP_LOG(AV_LOG_LEVEL_ERROR, "-------------- error ! codec start error.-----------");
        stageFail(kErrCodecStart, true);
        return -1;
    }
    BP_LOG(AV_LOG_LEVEL_INFO, "end.");
    return 0;
}

// Leaves the mode on if at least one described stream has media type 1, which is audio. Without a
// description, or with none of that type, the mode is switched off, as no audio pull would ever
// turn the loop.
void AVBasePlayer::turnOffThreadOmittingIfNeeded() {
    if (!mThreadOmitted.load(std::memory_order_acquire)) return;
    // The outlets' pulls drive the loop only through an audio stream.
    const auto* description =
        linked(mFormaterPad) ? reinterpret_cast<const AVFmtParameter*>(mFormaterPad->queryPtrValue(1044)) : nullptr;
    if (description != nullptr) {
        for (int i = 0; i < 3; ++i) {
            if (description->mStreams[i] && description->mMediaType[i] == 1) return;
        }
    }
    mThreadOmitted.store(false, std::memory_order_release);
}

int AVBasePlayer::settingOuter() {
    if (stageStateBad()) return -1;
    // Counts prepared decoders on top of the 1 set by settingCodecs(). With audio and video the
    // first message gives 2 and returns to wait, and the second gives 3 and continues. With a
    // single stream the check for both decoders fails, so 2 is already enough.
    const int counter = mSetted.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (counter == 2 && isInSourceExisted(0) && isInSourceExisted(1)) return 0;
    if (mDecoderCreateTime == 0) mDecoderCreateTime = timeOfDayMs();
    if (mSetting == nullptr) {
        stageFail(kErrNoSetting, true);
        return -1;
    }
    // The graph and outlets are built once. When an output pad is already linked this block is
    // skipped and the existing modules are only started again.
    if (!isOutSourceExisted(0, false) && !isOutSourceExisted(1, false)) {
        if (mSetting->settingGraph() != 0) {
            stageFail(kErrGraphCreate, true);
            return -1;
        }
        if (mSetting->settingOutlet() == -1) {
            stageFail(kErrOutletCreate, true);
            return -1;
        }
        // Must come before the group opens below: it puts outlets without a decoder on the
        // disabled list, and open() and start() skip modules found there.
        settingOuterState();
        if (open(5) != 0) {
            stageFail(kErrGraphOpen, true);
            return -1;
        }
        if (open(6) != 0) {
            stageFail(kErrOutletOpen, true);
            return -1;
        }
        mSetting->updateOutlet();
        settingClocks();
    }
    mSetted.store(3, std::memory_order_release);
    // Group 5 may be empty, and start() answers -1 for an empty group, so it is called only if one
    // of these ids is present. Otherwise playback without a graph would end as a failure.
    if (findSource(kModuleAudioGraph) != nullptr || findSource(3) != nullptr) {
        if (start(5) != 0) {
            stageFail(kErrGraphStart, true);
            return -1;
        }
    }
    if (start(6) != 0) {
        stageFail(kErrOutletStart, true);
        return -1;
    }
    if (mOutletCreateTime == 0) mOutletCreateTime = timeOfDayMs();
    BP_LOG(AV_LOG_LEVEL_INFO, "dec_create_t:%lld", static_cast<long long>(mDecoderCreateTime));
    BP_LOG(AV_LOG_LEVEL_INFO, "outlet_create_t:%lld", static_cast<long long>(mOutletCreateTime));
    settingDevices();
    mSetting->settingPlayReadied();
    // The results of these two optional stages are ignored on purpose of the flow: the outlets are
    // running by now, and a failing masker or barrage does not undo that.
    settingMasker();
    settingAIBarrager();
    BP_LOG(AV_LOG_LEVEL_INFO, "end.");
    return 0;
}

int AVBasePlayer::settingOuterState() {
    BP_LOG(AV_LOG_LEVEL_INFO, "start.");
    for (int s = 0; s < 2; ++s) {
        const AVSourceType type = s == 0 ? kSourceVideo : kSourceAudio;
        AVSource* decoder = findSource(3, type);
        // A stream counts as enabled only with both ends in place, a decoder (features 3) and an
        // outlet (features 6) of the same type.
        const bool enabled = decoder != nullptr && findSource(6, type) != nullptr;
        mStreamEnabled[s].store(enabled ? 1 : 0, std::memory_order_release);
        if (decoder == nullptr) {
            // An outlet without a decoder of its stream is switched off.
            for (AVSource* m : mModules) {
                // moduleEnabled() is false for a module already on the list, so repeated calls add
                // no duplicates.
                if (m->features() == 6 && m->getType() == type && moduleEnabled(m)) mDisabledModules.push_back(m);
            }
        }
    }
    settingEnable();
    BP_LOG(AV_LOG_LEVEL_INFO, "end.");
    return 0;
}

// Announces the streams that are off, with the stream index as the message parameter; enabled
// streams cause no message. It can run more than once, and a stream that is still off is then
// announced again.
int AVBasePlayer::settingEnable() {
    BP_LOG(AV_LOG_LEVEL_INFO, "start.");
    for (int s = 0; s < 2; ++s) {
        if (!isEnable(s)) postMessage(kMsgIsEnableStream, sourceId(), kAVMsgTargetAll, s);
    }
    BP_LOG(AV_LOG_LEVEL_INFO, "end.");
    return 0;
}

int AVBasePlayer::settingMasker() {
    if (stageStateBad() || mSetting == nullptr) return -1;
    // An existing masker is only started again; creating and opening it is skipped.
    if (hasMasker(kModuleMasker)) {
        if (start(11) != 0) {
            stageFail(kErrMaskerStart, false);
            return -1;
        }
        BP_LOG(AV_LOG_LEVEL_INFO, "end.");
        return 0;
    }
    const int r = mSetting->settingMasker();
    // The value 6 ends the stage early as a success: nothing is opened or started and no error is
    // reported. The barrage and subtitle stages treat it the same way.
    if (r == 6) return 0;
    if (r != 0) {
        stageFail(kErrMaskerHook, false);
        return -1;
    }
    if (open(11) != 0) {
        stageFail(kErrMaskerOpen, false);
        return -1;
    }
    if (start(11) != 0) {
        stageFail(kErrMaskerStart, false);
        return -1;
    }
    BP_LOG(AV_LOG_LEVEL_INFO, "end.");
    return 0;
}

// Follows the same steps as settingMasker() with group 13 and its own error codes: restart if
// present, otherwise create, open and start, leaving the player's state untouched on failure.
int AVBasePlayer::settingAIBarrager() {
    if (stageStateBad() || mSetting == nullptr) return -1;
    if (hasMasker(kModuleAIBarrage)) {
        if (start(13) != 0) {
            stageFail(kErrBarrageStart, false);
            return -1;
        }
        BP_LOG(AV_LOG_LEVEL_INFO, "end.");
        return 0;
    }
    const int r = mSetting->settingAIBarrager();
    if (r == 6) return 0;
    if (r != 0) {
        stageFail(kErrBarrageHook, false);
        return -1;
    }
    if (open(13) != 0) {
        stageFail(kErrBarrageOpen, false);
        return -1;
    }
    if (start(13) != 0) {
        stageFail(kErrBarrageStart, false);
        return -1;
    }
    BP_LOG(AV_LOG_LEVEL_INFO, "end.");
    return 0;
}

// Triggered by the subtitle info message rather than by settingOuter(), so it can run at any time
// during playback. A linked subtitle pad means the module exists, and then only group 12 is
// started.
int AVBasePlayer::settingSubtitle() {
    if (stageStateBad() || mSetting == nullptr) return -1;
    if (!hasValidSubtitle()) {
        const int r = mSetting->settingSubtitle();
        if (r == 6) return 0;
        if (r != 0) {
            stageFail(kErrSubtitleHook, false);
            return -1;
        }
        if (open(12) != 0) {
            stageFail(kErrSubtitleOpen, false);
            return -1;
        }
    }
    if (start(12) != 0) {
        stageFail(kErrSubtitleStart, false);
        return -1;
    }
    BP_LOG(AV_LOG_LEVEL_INFO, "end.");
    return 0;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
