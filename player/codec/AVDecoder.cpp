/*
 * Turns the packets of one audio or video stream into decoded frames in a queue that a reader
 * empties. A packet goes from the input pad through beforeProcessing() and dataProcessing() into
 * the codecer; drainCodec() fetches the frames and receive() checks, stamps and queues them.
 * Either a thread of its own drives this in process(), or, when the thread is omitted, a caller
 * does so step by step through streamProcessInternal(). Controls arrive in the packet stream,
 * handled by checkBuffer(), or from outside through write(). The serial ties both paths together:
 * a seek changes it, and frames that carry another one are dropped. A run goes open(), start(),
 * stop(), close().
 */
#include "player/codec/AVDecoder.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "core/utils/AVLogger.h"
#include "core/utils/AVTime.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/AVThread2Factory.h"
#include "core/zvm/PipelineLoaderInterface.h"
#include "player/codec/AVDecoderKeys.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

using namespace decoder_keys;

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AVDecoder.cpp";

} // namespace

#define DEC_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

SeiReceiverTrait::~SeiReceiverTrait() = default;

// Source ids below 200 make a video decoder (media type 0, queue of 8), the others an audio
// decoder (type 1, queue of 16).
AVDecoder::AVDecoder(int sourceId, int ownerId, AVSource* parent, const yqbkit::RefPtr<AVOptionStore>& store)
    : AVSource(sourceId, 3, ownerId, parent),
      mPanel(store),
      mQueueCapacity(sourceId < 200 ? 8 : 16),
      mMediaType(sourceId < 200 ? 0 : 1),
      mStreamKind(sourceId < 200 ? 0 : 1),
      mEstimator(1000, 120),
      mStallCounter(500) {
    // The configuration is fetched first because configInt() answers with its default as long as
    // mConfig is null, which would leave the switches below off.
    if (mPanel) {
        yqbkit::RefDyn<AVConfig> config;
        mPanel->getRefDyn(kObjConfig, config);
        mConfig = config.toRefPtr();
        yqbkit::RefDyn<AVMetrics> metrics;
        mPanel->getRefDyn(kObjMetrics, metrics);
        mMetrics = metrics.toRefPtr();
    }
    mEnableOptimizeInteraction = configInt(kCfgOptimizeInteraction, 0) == 2;
    mSubmoduleInterctOptimization = configInt(kCfgSubmoduleOptimization, 0) == 2;
    mFastStop = (configInt(kCfgModuleFlags, 0) & kFlagFastStop) != 0;
    DEC_LOG(AV_LOG_LEVEL_INFO, "fastStop: %d, AVDecoder mEnableOptimizeInteraction: %d, mSubmoduleInterctOptimization: %d",
            mFastStop ? 1 : 0, mEnableOptimizeInteraction ? 1 : 0, mSubmoduleInterctOptimization ? 1 : 0);
}

// After a close() the pads are already unlinked and the first call does nothing; it matters for a
// decoder destroyed without one.
AVDecoder::~AVDecoder() {
    unlinkPadsOnce();
    if (mPending) {
        mPending->giveBack();
        mPending = nullptr;
    }
    // Queued buffers go with the queue; the retired codecers with the list.
}

// ------------------------------------------------------------------ helpers

int64_t AVDecoder::nowMs() const { return utils::AVTime::getSystemTime(); }

// Used for recorded moments such as the codecer's opening or the first frame. The start time and
// the rate estimator use nowMs() instead, so values from the two must not be subtracted from each
// other.
int64_t AVDecoder::wallMs() { return utils::AVTime::getCurrentTimeOfDay(); }

int AVDecoder::configInt(int key, int defaultValue) const {
    return mConfig ? mConfig->getIntValue(key, defaultValue) : defaultValue;
}

int AVDecoder::storeInt(int key, int defaultValue) const {
    return mPanel ? mPanel->getIntValue(key, defaultValue) : defaultValue;
}

yqbkit::RefPtr<AVStreamPad> AVDecoder::relayPad() const { return mUpstreamRelayPad; }

yqbkit::RefPtr<AVStreamPad> AVDecoder::inputPad() const {
    return mMediaType.load(std::memory_order_relaxed) == 0 ? mVideoInputPad : mAudioInputPad;
}

int AVDecoder::relayInt(int key, int defaultValue) const {
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->queryIntValue(key, defaultValue) : defaultValue;
}

// The pad's query is unsigned; a default of -1 survives the cast there and back unchanged.
int64_t AVDecoder::relayInt64(int key, int64_t defaultValue) const {
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    const auto def = static_cast<unsigned long long>(defaultValue);
    return static_cast<int64_t>(pad ? pad->queryInt64Value(key, def) : def);
}

// With the interaction optimisation on, the option store is read directly; otherwise the question
// goes through the relay pad. Callers that need the pad's answer in either case use relayInt().
int AVDecoder::optionInt(int key, int defaultValue) const {
    if (mEnableOptimizeInteraction && mPanel) return mPanel->getIntValue(key, defaultValue);
    return relayInt(key, defaultValue);
}

int64_t AVDecoder::optionInt64(int key, int64_t defaultValue) const {
    if (mEnableOptimizeInteraction && mPanel) {
        return static_cast<int64_t>(mPanel->getInt64Value(key, static_cast<unsigned long long>(defaultValue)));
    }
    return relayInt64(key, defaultValue);
}

long AVDecoder::optionPtr(int key) const {
    if (mEnableOptimizeInteraction && mPanel) return mPanel->getPtrValue(key);
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->queryPtrValue(key) : 0;
}

// Takes mStateLock, which is not recursive, so a caller must not hold it already.
void AVDecoder::setStateLocked(int state) {
    std::lock_guard<std::mutex> lock(mStateLock);
    setState(state);
}

// Test and change happen under one lock. Otherwise a stop() in between could have its state
// overwritten with kEnded.
bool AVDecoder::finishIfStarted() {
    std::lock_guard<std::mutex> lock(mStateLock);
    if (getState() != kStarted) return false;
    setState(kEnded);
    return true;
}

// Takes the payload over: the caller's pointer is null afterwards, whether or not the post worked.
// Only with keepOnFailure does a failed post hand the buffer back through the same pointer. A
// missing handler counts as a failed post.
int AVDecoder::postMessage(int what, int target, int code, int parameter, AVBuffer** payload,
                           bool keepOnFailure) const {
    AVBuffer* object = payload ? *payload : nullptr;
    if (payload) *payload = nullptr;
    AVMessage msg(what, sourceId(), target, code, parameter, object);
    msg.lifeId = mMessageTag.load(std::memory_order_relaxed);
    msg.sendType = kAVMsgPost;
    const yqbkit::RefPtr<AVHandler>& h = handler();
    const int result = h ? h->postMessage(msg, 0) : -1;
    if (result != 0 && keepOnFailure && payload && msg.object) {
        // Not queued: the message still holds the payload; the caller takes it back.
        *payload = msg.object;
        // The buffer belongs to the caller again, so the message must no longer refer to it when
        // it goes out of scope.
        msg.object = nullptr;
    }
    return result == 0 ? 0 : -1;
}

void AVDecoder::postError(int code) const {
    DEC_LOG(AV_LOG_LEVEL_ERROR, "send notifyer.ret:%d", code);
    postMessage(kMsgIsError, kAVMsgTargetWrapper, code, 6);
}

void AVDecoder::enqueue(AVBuffer* buffer) {
    if (buffer) mQueue.enqueue_l(buffer);
}

// Keeps a reference to a replaced or closed codecer until the decoder is destroyed, so dropping it
// from mCodec or mSecondCodec does not end its life. A codecer already in the list is not added
// twice.
void AVDecoder::retire(const Light<AVCodecer>& codec) {
    if (!codec) return;
    CodecLock lock(mCodecLock);
    for (const Light<AVCodecer>& kept : mRetired) {
        if (kept == codec) return;
    }
    mRetired.push_back(codec);
}

size_t AVDecoder::retiredCount() const {
    CodecLock lock(mCodecLock);
    return mRetired.size();
}

// Returns a counted handle, so the caller can go on using the codecer after the lock is released,
// even if another one is installed meanwhile.
Light<AVCodecer> AVDecoder::mainCodecer() const {
    CodecLock lock(mCodecLock);
    return mCodec;
}

Light<AVCodecer> AVDecoder::secondCodecer() const {
    CodecLock lock(mCodecLock);
    return mSecondCodec;
}

void AVDecoder::releaseReader() {
    // stopModule() lets go of the reader's callback when the loop ends, but
    // a reader (the player, which holds this decoder) may read the ended
    // decoder once more and register again. Closed, the decoder takes no
    // more registrations; the last one goes here, or the reader and this
    // decoder would keep each other alive.
    mQueue.dropCallback();
}

// close() and the destructor both come here; the exchange lets just the first of them unlink.
void AVDecoder::unlinkPadsOnce() {
    if (mPadsUnlinked.exchange(true)) return;
    unlinkAllPads();
}

// ---------------------------------------------------------------- lifecycle

int AVDecoder::open() {
    mStallCounting = optionInt(kOptStallCounting, 0) != 0;
    if (mMetrics) mMetrics->playbackStage.store(7, std::memory_order_relaxed);
    AVSource::open();
    mQueue.allocCaches(mQueueCapacity.load(std::memory_order_relaxed));
    // A placeholder until start() asks the relay pad for the current serial.
    mSerial.store(0, std::memory_order_release);
    mEnableCodecDrainNonBlockCheck = configInt(kCfgDrainNonBlockCheck, 0) == 2;
    mEnableQueueEnoughSizeAdjusting = configInt(kCfgQueueEnoughAdjusting, 0) == 2;
    mEnableProgressivePipeline = configInt(kCfgProgressivePipeline, 0) == 3;
    DEC_LOG(AV_LOG_LEVEL_INFO,
            "stream: %d, mThreadOmitting: %d, mEnableCodecDrainNonBlockCheck: %d, mEnableQueueEnoughSizeAdjusting: %d, "
            "mEnableProgressivePipeline :%d",
            mStreamKind.load(), mThreadOmitting ? 1 : 0, mEnableCodecDrainNonBlockCheck ? 1 : 0,
            mEnableQueueEnoughSizeAdjusting ? 1 : 0, mEnableProgressivePipeline ? 1 : 0);
    // Looked up afresh at each open and null without a trait container; write() then falls back to
    // the callback pointer read in start().
    mSeiTrait = nullptr;
    if (mPanel) {
        yqbkit::RefDyn<ondrix::zvplayer::TraitContainer> traits;
        mPanel->getRefDyn(kObjTraits, traits);
        if (traits.get()) mSeiTrait = traits.get()->getTrait(SeiReceiverTrait::kTraitType);
    }
    return 0;
}

int AVDecoder::start() {
    // A second start is ignored only when the configuration says so. Without that setting it runs
    // through and resets the state of the run.
    if (configInt(kCfgSecondStart, 0) == 2 && getState() == kStarted) {
        DEC_LOG(AV_LOG_LEVEL_INFO, "already start");
        return 0;
    }
    mMessageTag.store(relayInt(kOptLifeId, -1), std::memory_order_relaxed);
    mSerial.store(relayInt(kKeySerial, 0), std::memory_order_release);
    // Has to come before the thread is started, because process() returns at once in any other
    // state.
    setStateLocked(kStarted);
    // stop() and the stop signal close the queue, so each run has to open it again.
    mQueue.open();
    mSeekPending.store(false);
    mStreamChangePts.store(-1);
    mStartTime.store(nowMs());
    mPacketDuration.store(0);
    mPacketsInFlight.store(0);
    {
        std::lock_guard<std::mutex> lock(mFpsListLock);
        mFpsListRecording = false;
        mFpsListEntries = 0;
        std::memset(mFpsList, 0, sizeof(mFpsList));
    }
    if (mFastStop) parentBox().reset(parent());
    mSeiCallback.store(reinterpret_cast<SeiPayloadFunction>(optionPtr(kOptSeiCallback)), std::memory_order_relaxed);
    // Without a thread the caller drives the decoder, and prepareModule() skips the announcement
    // in this mode, so it is made here.
    if (mThreadOmitting) {
        announcePrepared();
        return 0;
    }
    Light<AVBaseProcessor> processor(static_cast<AVBaseProcessor*>(this));
    const int result = AVThread2Factory::startThread(mThread, this, processor, mMediaType.load() == 0 ? "VDecod2" : "ADecod2");
    if (result != 0) DEC_LOG(AV_LOG_LEVEL_ERROR, "start decode thread failed: %d", result);
    return result;
}

// Ends the run in an order that lets the decode thread leave before its data goes: state first,
// then wakeups and codecers, then the queue, then the join. Joining earlier could wait for a loop
// that has not been told to end.
void AVDecoder::stop() {
    {
        // Test and change share the lock, so of two concurrent calls one does the work and the
        // other returns.
        std::lock_guard<std::mutex> lock(mStateLock);
        if (getState() == kStopped) return;
        AVSource::stop();
    }
    // The decode thread may still be in the auto-pause wait of prepareModule(); the wakeup makes
    // it look at the state at once.
    if (optionInt(kOptPreDemux, 0) > 0) {
        DEC_LOG(AV_LOG_LEVEL_INFO, "predemux wakeup");
        mSleep.wakeup2();
    }
    // The codecers stop outside the codec lock: a codecer's output thread
    // may hold its own locks while it writes a frame into this module, which
    // takes the codec lock.
    Light<AVCodecer> codec;
    Light<AVCodecer> second;
    {
        CodecLock lock(mCodecLock);
        codec = mCodec;
        second = mSecondCodec;
    }
    if (codec) codec->stop();
    if (second) second->stop();
    {
        CodecLock lock(mCodecLock);
        mCodecCond.notify_all();
    }
    mQueue.close();
    mStartTime.store(-1);
    mDecoderStartTime.store(0);
    mDecoderOpenedTime.store(0);
    // The extremes mean none: no frame has been output yet, and no switch point has been set.
    mLastOutputPts.store(INT64_MIN);
    mSwitchPoint.store(INT64_MAX);
    mSwitchNow.store(false);
    mCatchUpFailures.store(0);
    // With mThread2NoJoin set the wait is left to close(), so the thread may still be running when
    // this method returns.
    if (!mThread2NoJoin && mThread) {
        DEC_LOG(AV_LOG_LEVEL_INFO, "thread2 join");
        mThread->join();
    }
    if (optionInt(kOptResetCodecOnStop, 0) == 1) {
        CodecLock lock(mCodecLock);
        if (mCodec) mCodec->setIntValue(kKeyCodecReset, 0);
    }
    // Comes last, so that frames the thread queued while it was ending are removed too.
    mQueue.clear();
}

void AVDecoder::close() {
    if (getState() == kClosed) return;
    // A running loop would never end: a close always comes after a stop.
    if (getState() == kStarted) stop();
    // A thread that stop() did not wait for ends before its codecer closes.
    if (mThread) mThread->join();
    // Takes out what is still queued without waiting. These buffers belong to the queue's owner,
    // so they are deleted here.
    for (AVBuffer* left = mQueue.dequeue_l(utils::kAVListNoWait); left; left = mQueue.dequeue_l(utils::kAVListNoWait)) {
        delete left;
    }
    // After a fast stop signal the codecers are left alone here; stopCodec() has closed the main
    // one at the end of the run if it belongs to this owner.
    if (!mFastStopSignalled.load()) {
        closeCodec();
        Light<AVCodecer> second;
        {
            CodecLock lock(mCodecLock);
            second = mSecondCodec;
            mSecondCodec.reset();
        }
        if (second) {
            // A codecer with a different owner id is in use elsewhere, so it is let go but not
            // closed.
            if (second->ownerId() == ownerId()) second->close();
            retire(second);
        }
    }
    mValue602.store(-1);
    AVSource::close();
    releaseReader();
    unlinkPadsOnce();
}

// ------------------------------------------------------------------- codecer

void AVDecoder::closeCodec() {
    Light<AVCodecer> codec;
    {
        CodecLock lock(mCodecLock);
        codec = mCodec;
        mCodec.reset();
        // The same owner rule as for the second codecer in close(): one that belongs to another
        // owner is dropped without being closed.
        if (codec && codec->ownerId() == ownerId()) codec->close();
    }
    retire(codec);
    mValue602.store(-1);
}

// With no codecer this is -1, which resetCodec() reports like a failed start.
int AVDecoder::startCodec() {
    CodecLock lock(mCodecLock);
    return mCodec ? mCodec->start() : -1;
}

void AVDecoder::stopCodec() {
    Light<AVCodecer> codec = mainCodecer();
    if (!codec) return;
    codec->stop();
    // The counterpart of the test in close(), which skips the codecers once a fast stop was
    // signalled.
    if (mFastStopSignalled.load() && codec->ownerId() == ownerId()) codec->close();
}

int AVDecoder::flushCodec(AVBuffer* buffer, int mode) {
    // A finished switch keeps its point until the new codecer's frames reach
    // it; after a flush the frames that follow start anew.
    if (mSecondDecoderState.load() != 1) mSwitchPoint.store(INT64_MAX);
    Light<AVCodecer> codec = mainCodecer();
    if (!codec) return -1;
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    // The flush also goes upstream for video when the pad is linked and the codecer asks for it.
    const bool upstream = mMediaType.load() == 0 && pad && pad->isLinked() && codec->getIntValue(kKeyFlushUpstream, 0) > 0;
    // A buffer passed in stays the caller's: it is marked with the mode and lent to the pad and
    // the codecer, and checkBuffer() gives it back afterwards.
    if (buffer) {
        buffer->setIntValue(kKeyFlushMode, mode);
        if (upstream) pad->sendEvent(buffer);
        codec->write(buffer);
        return 0;
    }
    DEC_LOG(AV_LOG_LEVEL_INFO, "flush %d", mode);
    // These controls live on the stack, so a receiver can use them only during the call.
    AVCtlPack1 flush(kCtlFlushCodec, kKeyFlushMode, mode);
    if (upstream) {
        AVCtlPack1 copy(kCtlFlushCodec, kKeyFlushMode, mode);
        pad->sendEvent(&copy);
    }
    codec->write(&flush);
    return 0;
}

// Takes ownership of the buffer. Equal parameters leave the running codecer in place; different
// ones, or a forced reopen, close it and open a new one. A nonzero result travels up through
// checkBuffer() and ends the decode loop.
int AVDecoder::resetCodec(AVBuffer* buffer) {
    auto* incoming = dynamic_cast<RefParameter*>(buffer);
    if (!incoming) {
        DEC_LOG(AV_LOG_LEVEL_ERROR, "stream:%d parameter ctl without parameters", mStreamKind.load());
        if (buffer) buffer->giveBack();
        return 0;
    }
    Strong<RefParameter> parameter(incoming); // the count owns it from here on
    Strong<RefParameter> old = mParameter.strong();
    // The codecer stays, but stop() has zeroed both times, so a replay fills them in here as if it
    // had been opened anew.
    if (incoming->getIntValue(kKeyForceReopen, 0) == 0 && old && incoming->isEqual(old.get())) {
        if (mDecoderStartTime.load() == 0) {
            mDecoderStartTime.store(wallMs());
            DEC_LOG(AV_LOG_LEVEL_INFO, "replay dec_start_t:%lld", static_cast<long long>(mDecoderStartTime.load()));
        }
        if (mDecoderOpenedTime.load() == 0) {
            mDecoderOpenedTime.store(wallMs());
            DEC_LOG(AV_LOG_LEVEL_INFO, "replay dec_opened_t:%lld", static_cast<long long>(mDecoderOpenedTime.load()));
        }
        return 0;
    }
    mParameter.reset(parameter);

    if (configInt(kCfgFpsChange, 0) == 1 && old) {
        AVIntPair before{0, 0};
        AVIntPair after{0, 0};
        old->getValue(kKeyFrameRate, &before, sizeof(before));
        parameter->getValue(kKeyFrameRate, &after, sizeof(after));
        DEC_LOG(AV_LOG_LEVEL_INFO, "update codec new parameter, old fps[%d,%d], new fps[%d, %d]", before.den, before.num,
                after.den, after.num);
        // Compares the rates as fractions by cross-multiplying, in 64 bits to avoid overflow. 25/1
        // and 50/2 give 50 on both sides and count as equal; 30/1 and 25/1 differ. A denominator
        // of 0 means the rate is unknown, and nothing is sent.
        if (before.den > 0 && after.den > 0 &&
            static_cast<int64_t>(before.num) * after.den != static_cast<int64_t>(after.num) * before.den) {
            AVCtlPack1 changed(kCtlFrameInfoChanged, kKeyStreamKind, 0);
            if (yqbkit::RefPtr<AVStreamPad> pad = relayPad()) pad->sendEvent(&changed);
        }
    }

    // The old codecer goes first; the new one is opened without the codec
    // lock (opening may reach the host through the player holder) and
    // installed under it.
    Light<AVCodecer> previous;
    {
        CodecLock lock(mCodecLock);
        previous = mCodec;
        mCodec.reset();
    }
    if (previous) {
        previous->stop();
        previous->close();
    }
    retire(previous);
    if (mDecoderStartTime.load() == 0) {
        mDecoderStartTime.store(wallMs());
        DEC_LOG(AV_LOG_LEVEL_INFO, "dec_start_t:%lld", static_cast<long long>(mDecoderStartTime.load()));
    }
    // While a second decoder is active, the new main codecer is requested with the hardware value
    // 0.
    if (mSecondDecoderState.load() == 1) parameter->setIntValue(kKeyHardware, 0);

    Light<AVCodecer> fresh;
    int result = openCodec(parameter, fresh);
    if (result == 0) {
        {
            CodecLock lock(mCodecLock);
            mCodec = fresh;
        }
        if (mDecoderOpenedTime.load() == 0) {
            mDecoderOpenedTime.store(wallMs());
            DEC_LOG(AV_LOG_LEVEL_INFO, "dec_opened_t:%lld", static_cast<long long>(mDecoderOpenedTime.load()));
        }
        result = startCodec();
        if (result == 0) return 0;
        // The new codecer did not start, so the former parameters are put back. Otherwise the same
        // set sent again would pass as equal above and open nothing.
        mParameter.reset(old);
    }
    postError(kErrCodecOpen);
    return result;
}

void AVDecoder::processByGraph(AVBuffer* frame) {
    AV_DECODER_INFO info{mMediaType.load(), mSerial.load()};
    writeBuffer(info, frame);
}

// Takes the frame over by queueing it; the info record is not used at this level.
void AVDecoder::writeBuffer(AV_DECODER_INFO&, AVBuffer* frame) { enqueue(frame); }

int AVDecoder::checkSkipFrameStart(const Light<AVCodecer>&, const Light<AVCodecer>&) { return 0; }

// Answers 0, which keeps the frame; receive() drops it when the answer is kStepDropped.
int AVDecoder::checkSkipFrameEnd(const Light<AVCodecer>&, uint64_t) { return 0; }

int AVDecoder::getStackBufferSize(int def) const { return askCodecInt(kKeyFreeBuffers, def); }

int AVDecoder::getStackBufferMaxSize(int def) const { return askCodecInt(kKeyPoolCapacity, def); }

int AVDecoder::getStackBufferIsFull(int def) const { return askCodecInt(kKeyPoolFull, def); }

// --------------------------------------------------------------- announce

void AVDecoder::announcePrepared() {
    const int kind = mStreamKind.load();
    // The loader replaces the message: in this mode nothing is posted, even when no loader is
    // found.
    if (mEnableProgressivePipeline) {
        yqbkit::RefDyn<PipelineLoaderInterface> loader;
        if (mPanel) mPanel->getRefDyn(kObjPipelineLoader, loader);
        if (loader.get()) loader.get()->onDecoderPrepared(kind);
        return;
    }
    DEC_LOG(AV_LOG_LEVEL_INFO, "send stream %d decoder prepared message", kind);
    postMessage(kMsgIsCodecPrepared, kModuleBasePlayer, 0, 0);
}

// ------------------------------------------------------------ the processor

int AVDecoder::prepareModule() {
    // Runs once per run: the flag stays set until stopModule() clears it, and a repeated call
    // returns here.
    if (mPrepared.exchange(true)) return 0;
    mSecondDecoderState.store(0);
    mFallbackImpossible.store(false);
    mStreamProcessEnded.store(false);
    mFirstFrameRenderedTime.store(0);
    mEosWriteDone = false;
    mEosDrainPending = false;
    mFrameSincePrepare.store(false);
    mPullMode1043.store(getIntValue(kOptPullMode, 0) == 5);
    mFirstFrameTime.store(0);

    mForcedDrainGap.store(optionInt(kOptForcedDrainGap, 0));
    mForcedDrainOn.store(optionInt(kOptForcedDrain, 0) == 1);
    mFeedPacketUntilEmpty.store(optionInt(kOptFeedUntilEmpty, 0) != 0);
    DEC_LOG(AV_LOG_LEVEL_INFO,
            "--------------------->start %s decodec module<---------------------:open feed packet until empty: %d, "
            "threadOmitted: %d",
            mediaName(), mFeedPacketUntilEmpty.load() ? 1 : 0, mThreadOmitting ? 1 : 0);
    // The default is -1, so an unset option counts as hardware. Forced draining and feeding until
    // empty stay on only when the option is explicitly 0, and the latter only for video.
    const int hardware = optionInt(kOptHardwareDecode, -1);
    if (hardware != 0) {
        mForcedDrainOn.store(false);
        if (mFeedPacketUntilEmpty.exchange(false)) {
            DEC_LOG(AV_LOG_LEVEL_INFO, "audio decoder or hw video decoder, close feed packet until empty ");
        }
    } else if (mMediaType.load() != 0 && mFeedPacketUntilEmpty.exchange(false)) {
        DEC_LOG(AV_LOG_LEVEL_INFO, "audio decoder or hw video decoder, close feed packet until empty ");
    }

    // A packet left from an earlier run would otherwise be the first one decoded.
    if (mPending) {
        mPending->giveBack();
        mPending = nullptr;
    }
    mSeekTime.store(-1);

    // start() has already announced the decoder when there is no thread.
    if (!mThreadOmitting) announcePrepared();

    {
        CodecLock lock(mCodecLock);
        if (mCodec) mCodec->start();
        if (mSecondCodec) mSecondCodec->start();
    }

    mRetryHardwareAfterFallback.store(optionInt(kOptRetryHardware, 0) == 1);
    mHwRetryPending.store(false);

    const int preDemux = optionInt(kOptPreDemux, 0);
    DEC_LOG(AV_LOG_LEVEL_INFO, "predemux enable: %d, decoder auto pause: %d", preDemux, relayInt(kOptAutoPause, 0));
    if (preDemux >= 1) {
        // Waits in steps of 50 for as long as auto pause is on. stop(), a stop signal, a completed
        // seek and a play control wake the sleep early; the loop then tests both conditions again,
        // so a wakeup alone does not end the wait.
        while (getState() == kStarted && relayInt(kOptAutoPause, 0) != 0) {
            mSleep.sleep(50, static_cast<utils::AVState*>(this));
        }
        DEC_LOG(AV_LOG_LEVEL_INFO, "predemux sleep end");
    }
    startGraph();
    return 0;
}

// The body of the decode thread. It leaves the loop when the state changes, the input ends, a
// control ends the stream or a failure cannot be repaired; just the last of these posts an error.
int AVDecoder::process() {
    if (getState() != kStarted) return 0;
    prepareModule();
    const int mediaType = mMediaType.load();
    // The media type goes into the upper 16 bits: 0 for video, 0x10000 for audio. In the special
    // pull mode kPullMode1043 is added below it.
    const int word = mPullMode1043.load() ? ((mediaType << 16) | kPullMode1043) : (mediaType << 16);
    bool failed = false;
    while (getState() == kStarted) {
        // A packet the codecer refused, or a control that was kept, is still in mPending and is
        // tried again before anything new is pulled.
        if (!mPending) {
            yqbkit::RefPtr<AVStreamPad> pad = inputPad();
            if (!pad) {
                DEC_LOG(AV_LOG_LEVEL_ERROR, "stream error: found no stream pad here!");
                break;
            }
            AVBuffer* pulled = nullptr;
            // A pull that fails or brings nothing counts as the end of the input, not as an error,
            // so failed stays false.
            if (pad->pull(pulled, word) != 0 || !pulled) {
                if (pulled) pulled->giveBack();
                DEC_LOG(AV_LOG_LEVEL_INFO, "read %s packet eof", mediaName());
                break;
            }
            mPending = pulled;
        }
        int r = beforeProcessing(mPending, -1);
        if (r == kStepConsumed || r == kStepKept) continue;
        if (r != 0) {
            DEC_LOG(AV_LOG_LEVEL_INFO, "read %s packet err", mediaName());
            break;
        }
        r = dataProcessing(mPending);
        if (r == 0 || r == kStepDropped || r == kStepConsumed) continue;
        // On a codecer failure dataProcessing() leaves the packet in mPending, so after a
        // successful recovery the loop goes on with that same packet.
        if (r == kStepCodecFailure && recoverFromCodecFailure()) continue;
        failed = true;
        break;
    }
    // A failure during a stop is not reported, as the state has changed by then.
    if (failed && getState() == kStarted) {
        postError(mFallbackImpossible.load() ? kErrIncurable : (mediaType == 0 ? kErrVideoDecode : kErrAudioDecode));
        DEC_LOG(AV_LOG_LEVEL_INFO, "read %s packet eof", mediaName());
    }
    finishIfStarted();
    {
        CodecLock lock(mCodecLock);
        mCodecCond.notify_all();
    }
    stopModule();
    DEC_LOG(AV_LOG_LEVEL_INFO, "--------------------->end %s mState:%d,decodec process<---------------------",
            mediaName(), getState());
    return 0;
}

// Replaces a failing codecer with another kind. It refuses when the incurable check is on and the
// codecer reports both its HDR value and a failed decode; the flag set then makes the caller post
// kErrIncurable instead of the usual decode error.
bool AVDecoder::recoverFromCodecFailure() {
    Light<AVCodecer> codec = mainCodecer();
    if (relayInt(kOptIncurableCheck, 0) > 0 && codec && codec->getIntValue(kKeyCodecHdr, 0) > 0 &&
        codec->getIntValue(kKeyDecodeFailed, 0) > 0) {
        mFallbackImpossible.store(true);
        return false;
    }
    if (openOtherCodec() != 0) return false;
    codec = mainCodecer();
    // Applies when the replacement is not a hardware codecer although the option asks for one.
    // dataProcessing() then clears the mark and drops one packet unwritten.
    if (mRetryHardwareAfterFallback.load() && codec && codec->getIntValue(kKeyHardware, 0) != 1 &&
        optionInt(kOptHardwareDecode, -1) > 0) {
        mHwRetryPending.store(true);
    }
    return true;
}

// Sorts what was pulled: 0 means a packet ready for dataProcessing(), while a control is dealt
// with here. Unless the control is kept, the pointer is null on return, since checkBuffer() has
// queued it or given it back.
int AVDecoder::beforeProcessing(AVBuffer*& buffer, int) {
    if (!buffer) return -1;
    if (buffer->bufType() == kBufferPacket) {
        settingSecondDecoderIfNeeded(buffer);
        // Frames of the old stream may still be inside the codecer, so only the time of the first
        // new packet is noted. receive() acts on the change when a frame reaches it.
        if (checkStreamChanged(buffer) == 3) {
            mStreamChangePts.store(static_cast<int64_t>(buffer->getInt64Value(kKeyPts, 0)));
        }
        // A packet that dataProcessing() is about to drop for the hardware retry is not counted as
        // in flight.
        if (!(mHwRetryPending.load() && mRetryHardwareAfterFallback.load())) mPacketsInFlight.fetch_add(1);
        return 0;
    }
    const int r = checkBuffer(buffer);
    if (r == kStepKept) return r;
    buffer = nullptr;
    // 0 has to become kStepConsumed, because to the callers 0 means a packet is waiting, and the
    // pointer is now null.
    return r == 0 ? kStepConsumed : r;
}

// Writes the packet to the main codecer, and to the second one if there is one, then collects
// output. The packet is given back and the pointer cleared, except after kStepRetry and
// kStepCodecFailure, when it stays for another attempt.
int AVDecoder::dataProcessing(AVBuffer*& packet) {
    Light<AVCodecer> codec = mainCodecer();
    if (!codec) {
        packet->giveBack();
        packet = nullptr;
        return -1;
    }
    if (mHwRetryPending.load() && mRetryHardwareAfterFallback.load()) {
        mHwRetryPending.store(false);
        packet->giveBack();
        packet = nullptr;
        return 0;
    }
    int r = checkSerial(packet);
    if (r == 0) {
        // Comes before the write, so that a forced drain empties the codecer of earlier packets
        // without touching this one.
        forceDecode(packet);
        r = codec->write(packet);
        Light<AVCodecer> second = secondCodecer();
        if (second) {
            // The second codecer gets the same packet, but its result does not reach the caller: a
            // failure closes the second codecer, and the main one carries on.
            const int r2 = second->write(packet);
            if (r2 == kStepCodecFailure || r2 == -1) {
                DEC_LOG(AV_LOG_LEVEL_WARN, "something wrong with second video decoder, close it.");
                mSecondDecoderState.store(0);
                mSwitchPoint.store(INT64_MAX);
                mSwitchNow.store(false);
                Light<AVCodecer> taken;
                {
                    // The lock covers just the removal. Stopping happens outside it, because a
                    // codecer's output thread may need this lock to deliver a frame before it can
                    // end.
                    CodecLock lock(mCodecLock);
                    taken = mSecondCodec;
                    mSecondCodec.reset();
                }
                if (taken) {
                    taken->stop();
                    taken->close();
                    codecClosed(taken);
                    retire(taken);
                }
            }
        }
    }
    if (r == kStepRetry) {
        mValue945[2].store(2000);
    } else if (r == kStepCodecFailure) {
        mValue945[2].store(0);
    } else {
        packet->giveBack();
        packet = nullptr;
        mValue945[2].store(0);
    }

    // Once the first frame has been rendered, a packet that was accepted returns without draining,
    // so the next one follows at once. Output is fetched when the codecer answers kStepRetry
    // because it takes no more.
    if (mFeedPacketUntilEmpty.load()) {
        if (mFirstFrameRenderedTime.load() <= 0) {
            mFirstFrameRenderedTime.store(relayInt64(kOptFirstFrameRendered, 0));
            DEC_LOG(AV_LOG_LEVEL_INFO, "mFeedPacketUntilEmpty && firstFrameRenderedTime: %lld",
                    static_cast<long long>(mFirstFrameRenderedTime.load()));
        }
        if (mFirstFrameRenderedTime.load() > 0 && r == 0) return kStepConsumed;
    }
    if (r == 0 || r == kStepRetry) {
        const int drained = drainCodec(codec);
        // If the read answers -1, the result of the write stands; any other outcome of the drain
        // counts as progress and becomes 0.
        return drained == -1 ? r : 0;
    }
    return r;
}

// Passes ownership of the frame to the queue, so the audio monitor has to look at it first and the
// caller's pointer is cleared.
int AVDecoder::emplaceBuffer(AVBuffer*& frame) {
    monitorAudio(frame);
    processByGraph(frame);
    frame = nullptr;
    return 0;
}

// Undoes prepareModule() and does nothing if that has not run, so a second call is harmless.
int AVDecoder::stopModule() {
    if (!mPrepared.load()) return 0;
    // Without this message nobody would learn that the run ended without a single frame.
    if (!mFrameSincePrepare.load()) {
        DEC_LOG(AV_LOG_LEVEL_INFO, "docoder end but no pkt");
        postMessage(kMsgDecoderStop, kAVMsgTargetAll, 0, 0);
    }
    if (mPending) {
        mPending->giveBack();
        mPending = nullptr;
    }
    // 4 is the value at which receive() stops treating frames as the first ones after a seek.
    mFramesSinceSeek.store(4);
    mSecondDecoderState.store(0);
    mFirstFrameRenderedTime.store(0);
    mFallbackImpossible.store(false);
    mStreamProcessEnded.store(false);
    mPullMode1043.store(false);
    mEosWriteDone = false;
    mEosDrainPending = false;
    stopCodec();
    // Drops the reference the queue holds on a reader's callback. A callback
    // is registered only while nothing is queued; a queue with buffers is
    // left alone (taking its head out and back would let a concurrent
    // reader pass it). A buffer that arrives meanwhile goes back to the front.
    if (mQueue.count() == 0) {
        AVBuffer* raced = mQueue.dequeue_l(nullptr, 0, 0);
        if (raced) mQueue.addFront_l(raced);
    }
    mEstimator.reset();
    // Cleared last, so that the next run prepares itself again.
    mPrepared.store(false);
    return 0;
}

// -------------------------------------------------------- in-band controls

bool AVDecoder::eofValidityCheck(AVBuffer* control) {
    // Rejects an end marker that was marked invalid or belongs to another serial: with mSerial at
    // 3, a marker of serial 2 dates from before a seek and must not end the stream. kSerialHidden
    // passes in any case.
    const int serial = control->getIntValue(kKeySerial, 0);
    if (control->getIntValue(kKeyEofInvalid, 0) != 0 || (serial != mSerial.load() && serial != kSerialHidden)) {
        DEC_LOG(AV_LOG_LEVEL_INFO, "stream:%d eof buffer expored.", mStreamKind.load());
        return false;
    }
    return true;
}

// Handles a control that arrived in order with the packets. 0 means it is finished and no longer
// the caller's, kStepKept that the caller still holds it and must offer it again, and any other
// value ends the loop.
int AVDecoder::checkBuffer(AVBuffer*& buffer) {
    AVBuffer* control = buffer;
    const int kind = mStreamKind.load();
    switch (control->getIntValue(kCtlKeyCode, -1)) {
    case kCtlEndOfInput: {
        DEC_LOG(AV_LOG_LEVEL_INFO, "stream:%d end of codec.", kind);
        mEosSeen.store(true);
        if (!eofValidityCheck(control)) {
            control->giveBack();
            return 0;
        }
        // A null write tells the codecer that the input has ended, then its frames are drained.
        // drainCodec() answers 0 when it left early, for instance after a dropped frame, so write
        // and drain repeat until it returns something else.
        for (;;) {
            if (getState() != kStarted) break;
            Light<AVCodecer> codec = mainCodecer();
            if (!codec) break;
            // Without a thread this control may come back after kStepKept; the flag keeps the end
            // from being written a second time.
            if (!(mThreadOmitting && mEosWriteDone)) codec->write(nullptr);
            mEosWriteDone = true;
            const int r = drainCodec(codec);
            // Leaves mEosWriteDone set, so the next step resumes the drain where it stopped.
            if (mThreadOmitting && r == kStepKept) return kStepKept;
            mEosWriteDone = false;
            mEosDrainPending = false;
            if (r != 0) break;
        }
        // A soft end is invisible to the reader and decoding goes on. A loop restart is queued
        // behind the last frames and decoding goes on too. Any other kind is queued and returns
        // -1, which ends the loop without an error message.
        const int endKind = control->getIntValue(kCtlKeyReason, 0);
        if (endKind == kEndSoft) {
            control->giveBack();
        } else {
            enqueue(control);
            if (endKind != kEndLoopRestart) return -1;
        }
        mFramesOutput.store(0);
        mPacketsInFlight.store(0);
        // The codecer has been told that its input ended, so it is flushed before packets follow.
        flushCodec(nullptr, 1);
        return 0;
    }
    case kCtlSeekCompleted: {
        if (optionInt(kOptPreDemux, 0) > 0) {
            DEC_LOG(AV_LOG_LEVEL_INFO, "predemux seek wakeup");
            mSleep.wakeup2();
        }
        const int serial = control->getIntValue(kKeySerial, 0);
        // A newer seek has already raised the serial, so this completion is out of date: with
        // mSerial at 5, one of serial 4 is discarded.
        if (serial < mSerial.load()) {
            control->giveBack();
            return 0;
        }
        mFramesOutput.store(0);
        mPacketsInFlight.store(0);
        mSerial.store(serial, std::memory_order_release);
        const int64_t target = controlValue(*control, kCtlKeySeekTarget, -1);
        mSeekTime.store(target);
        mFramesSinceSeek.store(0);
        mSeekPending.store(true);
        DEC_LOG(AV_LOG_LEVEL_INFO, "stream:%d recv seek info.seek time:%lld,mSerial:%d", kind,
                static_cast<long long>(target), serial);
        handleSeekCtl(control);
        // Queued in order, so the reader meets the control before the frames of the new position.
        enqueue(control);
        return 0;
    }
    case kCtlBlank:
        DEC_LOG(AV_LOG_LEVEL_INFO, "stream:%d recv blank ctl", kind);
        if (control->getIntValue(kKeySerial, 0) == mSerial.load()) {
            enqueue(control);
        } else {
            control->giveBack();
        }
        return 0;
    case kCtlFlushCodec:
        DEC_LOG(AV_LOG_LEVEL_INFO, "stream:%d recv buffer:%p info. flush codec", kind, static_cast<void*>(control));
        flushCodec(control, 1);
        // flushCodec() only borrows the control, so it is given back here.
        control->giveBack();
        return 0;
    case kCtlNewStreamParameters:
        DEC_LOG(AV_LOG_LEVEL_INFO, "stream:%d recv parameter ctl", kind);
        return resetCodec(control);
    default:
        enqueue(control);
        return 0;
    }
}

// Puts the decoder into kLeaving without waiting for the thread. The loops test for kStarted and
// end by themselves; stop() and close() still have to follow.
void AVDecoder::handleSignalCtl(AVBuffer* control) {
    // Only ever set here: a later signal without the fast mark does not take it back.
    if (control->getIntValue(kCtlKeyFast, 0) != 0) mFastStopSignalled.exchange(true);
    DEC_LOG(AV_LOG_LEVEL_INFO, "signal ctl, fast:%d, f:%d", mFastStop ? 1 : 0, mFastStopSignalled.load() ? 1 : 0);
    setStateLocked(kLeaving);
    mQueue.close();
    if (optionInt(kOptPreDemux, 0) > 0) {
        DEC_LOG(AV_LOG_LEVEL_INFO, "predemux sig ctrl wankeup");
        mSleep.wakeup2();
    }
    CodecLock lock(mCodecLock);
    if (mCodec) mCodec->write(control);
    mCodecCond.notify_all();
}

// Entry for what does not come through the input pad: frames that a codecer delivers itself and
// controls from outside, which overtake the packets still waiting upstream.
int AVDecoder::write(AVBuffer* buffer) {
    if (!buffer) return 0;
    const int type = buffer->bufType();
    if (type == kBufferVideo || type == kBufferAudio) {
        receive(mainCodecer(), buffer);
        return 0;
    }
    if (type != kBufferControl) return 0;
    const int code = buffer->getIntValue(kCtlKeyCode, -1);
    switch (code) {
    case kCtlSeek:
        // The new serial applies at once, so receive() drops frames of the old position before the
        // seek's completion arrives in the packet stream.
        mSerial.store(buffer->getIntValue(kKeySerial, mSerial.load()), std::memory_order_release);
        break;
    case kCtlPause:
        mFpsPaused.store(true);
        // The estimator starts over, or the pause would count as a long gap between frames and
        // lower the rate.
        mEstimator.reset();
        break;
    case kCtlResume:
        mFpsPaused.store(false);
        break;
    case kCtlBufferingEnded:
        mFpsSuspended.store(false);
        break;
    case kCtlBufferingStarted:
        mFpsSuspended.store(true);
        mEstimator.reset();
        break;
    case kCtlSei: {
        const int64_t rendered = relayInt64(kOptFirstFrameRendered, 0);
        // Before the first frame is rendered nobody may be reading the queue in time, so with this
        // option on the payload is delivered directly. Otherwise it is queued and keeps its place
        // among the frames.
        if (rendered < 1 && optionInt(kOptSeiBeforeFirstFrame, 0) != 0) {
            const int payloadType = static_cast<int>(buffer->getInt64Value(kKeySeiPayloadType, 0));
            if (payloadType == 100 || payloadType == 5) {
                const int size = static_cast<int>(buffer->getSize());
                const auto* data = reinterpret_cast<const char*>(buffer->getData());
                // The receiver trait has precedence; the callback pointer is used only without
                // one.
                auto* receiver = dynamic_cast<SeiReceiverTrait*>(mSeiTrait.get());
                if (receiver) {
                    receiver->onSeiPayload(size, data);
                } else if (SeiPayloadFunction function = mSeiCallback.load(std::memory_order_relaxed)) {
                    yqbkit::RefPtr<AVOsWrapper> wrapper;
                    if (mPanel) {
                        yqbkit::RefDyn<AVOsWrapper> object;
                        mPanel->getRefDyn(kObjOsWrapper, object);
                        wrapper = object.toRefPtr();
                    }
                    function(wrapper, size, data);
                }
            }
            AVBuffer* payload = buffer;
            // On success the message owns the buffer. If the post fails, the buffer comes back
            // through payload and is queued instead, so the data is not lost.
            if (postMessage(kMsgIsSeiNeedToNotify, kAVMsgTargetWrapper, 19, payloadType, &payload, true) != 0 &&
                payload) {
                enqueue(payload);
            }
        } else {
            enqueue(buffer);
        }
        break;
    }
    case kCtlSpeed:
    case 38:
    case 39:
    case 40:
    case 41:
    case 42:
    case kCtlFirstSyncDone: {
        Light<AVCodecer> codec = mainCodecer();
        if (codec) codec->write(buffer);
        break;
    }
    case kCtlNewVideoWindow:
        handleSurfaceCtl(buffer);
        break;
    case kCtlSignalStop:
        handleSignalCtl(buffer);
        break;
    case kCtlParameterSets:
        // Data travels with the message, which takes the buffer; an empty control has nothing to
        // report and is given back.
        if (buffer->getSize() > 0 && buffer->getData()) {
            AVBuffer* payload = buffer;
            postMessage(kMsgIsNotify, kAVMsgTargetWrapper, 33, 0, &payload);
        } else {
            buffer->giveBack();
        }
        break;
    case kCtlWrapperMessage:
    case kCtlWrapperMessage2: {
        {
            std::lock_guard<std::mutex> lock(mFpsListLock);
            // The first code clears the list and starts recording. The second just stops it, so
            // the text gathered so far stays readable.
            mFpsListRecording = code == kCtlWrapperMessage;
            if (mFpsListRecording) {
                mFpsListEntries = 0;
                std::memset(mFpsList, 0, sizeof(mFpsList));
            }
        }
        Light<AVCodecer> codec = mainCodecer();
        if (codec) codec->write(buffer);
        break;
    }
    case kCtlThreadPriority:
        AVThread2Factory::setThreadPriority(mThread, this, buffer->getIntValue(kKeyPriorityWord, 0));
        break;
    case kCtlPlay: {
        if (optionInt(kOptPreDemux, 0) >= 1) {
            DEC_LOG(AV_LOG_LEVEL_INFO, "predemux ContinueDecodeCtl continue decode wakeup");
            mSleep.wakeup2();
        }
        Light<AVCodecer> codec = mainCodecer();
        if (codec) codec->write(buffer);
        break;
    }
    default:
        break;
    }
    return 0;
}

// Returns 3 when the packet's stream index differs from the last one, otherwise 0.
int AVDecoder::checkStreamChanged(AVBuffer* packet) {
    const int index = packet->getIntValue(kKeyPacketStreamIndex, 0);
    if (index == mStreamIndex.load()) return 0;
    mStreamIndex.store(index);
    // The index goes into the upper 16 bits of the key, so a query for stream 2 uses (2 << 16) |
    // kKeyStreamTag.
    const int64_t tag = relayInt64((index << 16) | kKeyStreamTag, -1);
    if (tag >= 0) postMessage(kMsgIsNotify, kAVMsgTargetWrapper, 62, static_cast<int>(tag));
    if (mMediaType.load() == 0) {
        const int value = relayInt((index << 16) | kKeyStreamValue45, -1);
        if (value > 0) {
            enqueue(new AVCtlPack1(kCtlStreamChange, kKeyStreamValue44, value));
            postMessage(kMsgIsNotify, kAVMsgTargetWrapper, 26, value);
        }
    }
    return 3;
}

// ------------------------------------------------------------------ draining

int AVDecoder::drainCodecNonBlockCheck(const Light<AVCodecer>& codec) {
    if (!codec) return -1;
    // Once the end has been written, a codecer that is not hardware is checked in any case; before
    // that the configuration decides.
    const bool check = mEosWriteDone ? codec->getIntValue(kKeyHardware, 0) != 1 : mEnableCodecDrainNonBlockCheck;
    // With no free buffer a read could block the caller's thread, so the step ends here: kStepKept
    // during the final drain, kStepRetry otherwise. A codecer that does not know the key gets the
    // default 1 and is read.
    if (check && codec->getIntValue(kKeyFreeBuffers, 1) == 0) return mEosWriteDone ? kStepKept : kStepRetry;
    return 0;
}

// Reads frames and hands them to receive() until the codecer has none left, and then returns the
// codecer's own answer. It returns 0 when the run is over, a frame was dropped or the switch point
// was reached.
int AVDecoder::drainCodec(const Light<AVCodecer>& codec) {
    if (getState() != kStarted || !codec) return 0;
    for (;;) {
        if (mThreadOmitting) {
            const int ready = drainCodecNonBlockCheck(codec);
            if (ready == kStepKept) mEosDrainPending = true;
            if (ready != 0) return ready;
        }
        AVBuffer* frame = nullptr;
        const int r = codec->read(frame, 1);
        if (r < 0 || r == kStepRetry || !frame) {
            if (frame) frame->giveBack();
            return r;
        }
        const int64_t pts = static_cast<int64_t>(frame->getInt64Value(kKeyPts, 0));
        const int64_t point = mSwitchPoint.load();
        // During a switch, frames from the switch point on are not taken from this codecer. With
        // the point at 4000, a frame at 3960 still passes and one at 4000 is given back. The exact
        // match also sets mSwitchNow.
        if (mSecondDecoderState.load() == 1 && static_cast<uint64_t>(pts) >= static_cast<uint64_t>(point)) {
            DEC_LOG(AV_LOG_LEVEL_INFO, "buffer give back, pts:%lld", static_cast<long long>(pts));
            frame->giveBack();
            if (pts == point) mSwitchNow.store(true);
            return 0;
        }
        if (receive(codec, frame) != 0 || getState() != kStarted) return 0;
    }
}

// Empties the video codecer ahead of a large jump in time, by running a soft end of input through
// checkBuffer() before the packet is written.
void AVDecoder::forceDecode(AVBuffer* packet) {
    if (mMediaType.load() != 0 || !mForcedDrainOn.load()) return;
    const int64_t pts = static_cast<int64_t>(packet->getInt64Value(kKeyPts, 0));
    if (packet->getOffset() > 0) {
        mLastForcedDrainPts = 0;
        return;
    }
    if (pts <= 0) return;
    const int64_t gap = mForcedDrainGap.load();
    // Needs a jump of at least the configured gap and the lowest packet flag. With a gap of 2000,
    // packets at 1000 and 3000 trigger the drain; 1000 and 2900 do not.
    if (mLastForcedDrainPts > 0 && gap > 0 && pts - mLastForcedDrainPts >= gap &&
        (packet->getIntValue(kKeyPacketFlags, 0) & 1) != 0) {
        AVBuffer* end = new AVCtlPack4(kCtlEndOfInput, kCtlKeyStreamIndex, 0, kCtlKeyReason, kEndSoft, kKeySerial,
                                       mSerial.load(), kKeySoftEnd, 1);
        // Lets receive() mark the frames that come out during this drain.
        mForcedDrainRunning.store(true);
        checkBuffer(end);
        mForcedDrainRunning.store(false);
    }
    // Updated with each packet that gets this far, so the gap is measured between neighbouring
    // packets, not since the last drain.
    mLastForcedDrainPts = pts;
}

// The way of a decoded frame into the queue, shared by drainCodec() and write(). It owns the frame
// from the start: the frame is either queued or given back with kStepDropped, and the caller must
// not touch it afterwards.
int AVDecoder::receive(const Light<AVCodecer>& codec, AVBuffer* frame) {
    const int type = frame->bufType();
    const bool video = type == kBufferVideo;
    if (mStallCounting && video) mStallCounter.onFrame();
    const int64_t pts = static_cast<int64_t>(frame->getInt64Value(kKeyPts, 0));
    const int64_t changePts = mStreamChangePts.load();
    // A new format takes effect at a frame that says so itself, at the first video frame at or
    // after the noted packet time, or, with a seek pending, at the first one of the current
    // serial, whose time may lie before that point.
    const bool change = frame->getIntValue(kKeyFormatChange, 0) == 3 ||
                        (changePts != -1 && video && static_cast<uint64_t>(pts) >= static_cast<uint64_t>(changePts)) ||
                        (changePts != -1 && video && mSeekPending.load() &&
                         frame->getIntValue(kKeySerial, 0) == mSerial.load());
    if (change) {
        updateParameter(codec);
        mStreamChangePts.store(-1);
        const int index = mStreamIndex.load();
        const int64_t tag = relayInt64(((index < 0 ? 0 : index) << 16) | kKeyStreamTag, -1);
        if (tag >= 0 && tag != mStreamTag.load()) {
            mStreamTagChangeTime.store(wallMs());
            mStreamTag.store(tag);
        }
        mSeekPending.store(false);
    }
    frame->setIntValue(kKeyStreamTag, static_cast<int>(mStreamTag.load()));
    if (video || type == kBufferAudio) {
        // Recorded before the checks below, so a frame that is then dropped still counts as output
        // here.
        mLastOutputPts.store(pts);
        mFrameSincePrepare.store(true);
    }
    if (mMediaType.load() == 0 && video) {
        // Frames that arrive while playback is paused, buffering or seeking say nothing about the
        // stream's rate and are left out.
        if (!mFpsPaused.load() && !mFpsSuspended.load() && !mSeekPending.load()) {
            mEstimator.update(nowMs(), 1);
            // The estimate is published only once the estimator holds at least 4 entries.
            if (mEstimator.size() > 3) mEstimateFps.store(static_cast<float>(mEstimator.rate()));
            updateFpsList(mEstimateFps.load());
        }
        if (mForcedDrainRunning.load()) frame->setIntValue(kKeyForcedDrainFrame, 1);
        if (checkSkipFrameEnd(codec, static_cast<uint64_t>(mLastOutputPts.load())) == kStepDropped) {
            frame->giveBack();
            return kStepDropped;
        }
    }
    // The frame was decoded from packets before a seek or belongs to another run.
    if (frame->getIntValue(kKeySerial, 0) != mSerial.load()) {
        frame->giveBack();
        return kStepDropped;
    }
    if (mFramesSinceSeek.load() < 4) {
        DEC_LOG(AV_LOG_LEVEL_INFO, "decoder flush queued end");
        mFramesSinceSeek.fetch_add(1);
        mSeekPending.store(false);
    }
    // Happens once per run, since prepareModule() sets the time back to 0.
    if (mFirstFrameTime.load() == 0) {
        notifyStartPlaySync();
        mFirstFrameTime.store(wallMs());
        if (optionInt(kOptDecoderStartNotify, 0) != 0) {
            postMessage(kMsgIsNotify, kAVMsgTargetWrapper, 54, mStreamKind.load());
        }
    }
    // Has to be set before the frame is queued, as it belongs to the queue afterwards. The index
    // starts at 0 and begins again after a seek.
    frame->setIntValue(kKeyFrameIndex, mFramesOutput.load());
    emplaceBuffer(frame);
    // fetch_add() returns the old count, so 1 + 1 == 2 picks out the second frame.
    if (mFramesOutput.fetch_add(1) + 1 == 2) mSecondFrameTime.store(wallMs());
    return 0;
}

void AVDecoder::updateFpsList(float fps) {
    std::lock_guard<std::mutex> lock(mFpsListLock);
    if (!mFpsListRecording || mFpsListEntries >= kFpsListEntries) return;
    char entry[48];
    // One decimal and a comma: 25 becomes "25.0,", which takes five characters.
    const int n = std::snprintf(entry, sizeof(entry), "%.1f,", static_cast<double>(fps));
    const size_t used = std::strlen(mFpsList);
    // One byte has to stay free for the terminating zero. The array is cleared when recording
    // starts, so copying without a terminator still leaves a valid string.
    if (n <= 0 || used + static_cast<size_t>(n) >= sizeof(mFpsList)) return;
    std::memcpy(mFpsList + used, entry, static_cast<size_t>(n));
    ++mFpsListEntries;
}

// ------------------------------------------------------ thread-omitted mode

int AVDecoder::dataTransformInternal(int word) {
    // One step of what process() does in its loop, with a pull that does not wait. Output room is
    // tested before pulling, so no packet is taken that could not be processed now.
    Light<AVCodecer> codec = mainCodecer();
    if (codec && codec->getIntValue(kKeyNoOutputRoom, 0) == 1) return kStepNoOutputBuffer;
    if (!mPending) {
        yqbkit::RefPtr<AVStreamPad> pad = inputPad();
        if (!pad) {
            DEC_LOG(AV_LOG_LEVEL_ERROR, "stream error: found no stream pad here!");
            return kStepNoInput;
        }
        AVBuffer* pulled = nullptr;
        // In the special pull mode the caller's word is passed on as it is; otherwise it becomes
        // the upper half and the lower half asks not to wait.
        const int arg = mPullMode1043.load() ? word : ((word << 16) | utils::kAVListNoWait);
        if (pad->pull(pulled, arg) != 0 || !pulled) {
            if (pulled) pulled->giveBack();
            return kStepNoInput;
        }
        mPending = pulled;
    }
    const int r = beforeProcessing(mPending, -1);
    if (r == 0) return dataProcessing(mPending);
    if (r == kStepConsumed || r == kStepKept) return r;
    DEC_LOG(AV_LOG_LEVEL_INFO, "read %s packet err", mediaName());
    // Set before returning, so streamProcessInternal() finds the state changed and posts no decode
    // error for an ordinary end of stream.
    setStateLocked(kEnded);
    return r;
}

// Reduces a step's result to what the driver needs: kStepConsumed asks for another step, the
// waiting results pass through unchanged, and -1 means the run is over.
int AVDecoder::streamProcessInternal(int word) {
    const int r = dataTransformInternal(word);
    switch (r) {
    case 0:
    case kStepNoOutputBuffer:
    case kStepNoInput:
    case kStepKept:
        return r;
    case kStepDropped:
    case kStepConsumed:
        return kStepConsumed;
    case kStepCodecFailure:
        // The failed packet is still in mPending, so the next step offers it to the replacement
        // codecer.
        if (recoverFromCodecFailure()) return kStepConsumed;
        break;
    default:
        break;
    }
    // True only for a real failure: after a stop or a regular end the state is no longer kStarted
    // and nothing is reported.
    if (getState() == kStarted) {
        postError(mFallbackImpossible.load() ? kErrIncurable
                                             : (mMediaType.load() == 0 ? kErrVideoDecode : kErrAudioDecode));
        DEC_LOG(AV_LOG_LEVEL_INFO, "read %s packet eof", mediaName());
        finishIfStarted();
    }
    return -1;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
