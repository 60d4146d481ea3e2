/*
 * Runs the video side of the decoder module, from opening a codecer to filtering the frames it
 * delivers. openCodec creates and starts a codecer, falling back to software when hardware fails,
 * after initCached has derived the frame duration and queue size from the stream's frame rate.
 * checkSerial later measures lateness against that duration to tag packets. While a second codecer
 * is taking over, write uses mSecondDecoderState, mSwitchPoint and mCodecCond to drop or hold its
 * frames, so the codecers' threads meet in that state.
 */
#include "player/codec/VideoDecoder.h"

#include <algorithm>

#include "core/utils/AVLogger.h"
#include "core/zvm/AVFactory.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/AVPlayerLink.h"
#include "player/codec/AVDecoderKeys.h"
#include "player/codec/VideoBitDepth.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

using namespace decoder_keys;

namespace {
constexpr const char* kTag = "didi";
constexpr const char* kFile = "VideoDecoder.cpp";
constexpr int kHolderEventCodecer = 14;
} // namespace

#define VD_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

VideoDecoder::VideoDecoder(int ownerId, AVSource* parent, const yqbkit::RefPtr<AVOptionStore>& store,
                           AVStreamResponder* target)
    : AVDecoder(2, ownerId, parent, store) {
    // The pads have to exist before the target is linked to one of them. Called from a
    // constructor, this virtual call runs VideoDecoder's own version, even for a derived class.
    loadStaticPads();
    linkTargetResponder(target);
    mThreadOmitting = configInt(kCfgVideoThreadOmit, 0) == 2;
    mThread2NoJoin = (configInt(kCfgVideoNoJoin, 0) & kNoJoinBit) != 0;
    VD_LOG(AV_LOG_LEVEL_INFO, "mThread2NoJoin: %d", mThread2NoJoin ? 1 : 0);
}

VideoDecoder::~VideoDecoder() = default;

// Creates one input and one output pad. The relay members refer to these same two pads, and open
// fails without a relay pad.
int VideoDecoder::loadStaticPads() {
    yqbkit::RefPtr<AVStreamPad> input = yqbkit::RefPtr<AVStreamPad>::makeNew<AVStreamInputPad>(this, 0, -1);
    yqbkit::RefPtr<AVStreamPad> output = yqbkit::RefPtr<AVStreamPad>::makeNew<AVStreamOutputPad>(this, 0, -1);
    addInputPad(input);
    addOutputPad(output);
    mVideoInputPad = input;
    mVideoOutputPad = output;
    mUpstreamRelayPad = input;
    mDownstreamRelayPad = output;
    return 0;
}

int VideoDecoder::open() {
    if (!relayPad()) return -1;
    char name[16] = "VDecode";
    if (handler()) handler()->getIdentityThreadName(name, "VDecode");
    setName(name);
    // A bitwise AND of two options: a missing hardware option gives -1, all bits set, and leaves
    // the first value as it is. So 1 & -1 starts in state 1, the waiting state that write tests,
    // while 1 & 0 starts in state 0.
    mSecondDecoderState.store(optionInt(kOptSecondDecoder, 0) & optionInt(kOptHardwareDecode, -1));
    mMinFpsSamples = configInt(kCfgMinFpsSamples, 3);
    VD_LOG(AV_LOG_LEVEL_INFO, "use software decoder first:%d, fps lower limit:%d, mThreadOmitting: %d",
           mSecondDecoderState.load(), mMinFpsSamples, mThreadOmitting ? 1 : 0);
    const int flags = configInt(kCfgModuleFlags, 0);
    VD_LOG(AV_LOG_LEVEL_INFO, "video decoder cancel wait: %d",
           (flags & kFlagVideoCancelWait) && (flags & kFlagCancelWait) ? 1 : 0);
    return AVDecoder::open();
}

void VideoDecoder::stop() {
    AVDecoder::stop();
    // The next start counts its opens from zero again.
    mOpenAttempts = 0;
}

// The order matters: the thread is joined before the queue is emptied and the codecer closed, so
// it can't use either while they go away. A second call returns at once because the state is
// already closed.
void VideoDecoder::close() {
    if (getState() == kClosed) return;
    if (getState() == kStarted) stop();
    if (mThread) mThread->join();
    // The queue is drained without waiting, and what is still in it belongs to the decoder, which
    // deletes it.
    for (AVBuffer* left = mQueue.dequeue_l(utils::kAVListNoWait); left; left = mQueue.dequeue_l(utils::kAVListNoWait)) {
        delete left;
    }
    if (!mFastStopSignalled.load()) closeCodec();
    AVSource::close();
    releaseReader();
    unlinkPadsOnce();
}

int VideoDecoder::resetCodec(AVBuffer* parameter) {
    // Opens before a parameter change don't count towards the forced software open in openCodec.
    mOpenAttempts = 0;
    return AVDecoder::resetCodec(parameter);
}

// State 1 means the switch to the second codecer is still pending. Its frames before the switch
// point are given back, and the first one at or past the point blocks this thread until the switch
// is done. Other buffers go straight to the base, apart from the check in the second branch.
int VideoDecoder::write(AVBuffer* buffer) {
    if (buffer && buffer->bufType() == kBufferVideo && mSecondDecoderState.load() == 1) {
        const auto pts = static_cast<int64_t>(buffer->getInt64Value(kKeyPts, 0));
        const int64_t point = mSwitchPoint.load();
        VD_LOG(AV_LOG_LEVEL_INFO, "hardware decode video frame, pts compare, hw:%lld, switch point:%lld",
               static_cast<long long>(pts), static_cast<long long>(point));
        if (pts < point) {
            buffer->giveBack();
            return 0;
        }
        VD_LOG(AV_LOG_LEVEL_INFO, "waiting for avdecoder finish switch.");
        {
            CodecLock lock(mCodecLock);
            // The wait also ends when the decoder is no longer started, so a stop during the
            // switch can release this thread. The condition is looked at again only on a wakeup,
            // so whoever changes either state has to notify mCodecCond.
            mCodecCond.wait(lock, [this] { return mSecondDecoderState.load() != 1 || getState() != kStarted; });
        }
        VD_LOG(AV_LOG_LEVEL_INFO, "get signal from avdecoder.");
        buffer->setIntValue(kKeyFormatChange, 3);
    } else if (buffer && buffer->bufType() == kBufferVideo && mSwitchPoint.load() != INT64_MAX) {
        // After a switch, frames of the new codecer from before the switch
        // point may still arrive from its output thread: the software
        // codecer showed those pictures already. The first frame at or past
        // the point ends this.
        const auto pts = static_cast<int64_t>(buffer->getInt64Value(kKeyPts, 0));
        // The frame that waited above leaves mSwitchPoint set, so later frames come through here
        // until one reaches the point. INT64_MAX means no point is set and skips this branch.
        if (pts < mSwitchPoint.load()) {
            buffer->giveBack();
            return 0;
        }
        mSwitchPoint.store(INT64_MAX);
    }
    return AVDecoder::write(buffer);
}

void VideoDecoder::sendHolderEvent(int codecId) const {
    const AVPlayerLink* link = AVPlayerLink::get();
    const long holder = mPanel ? static_cast<long>(mPanel->getInt64Value(kOptPlayerHolder, 0)) : 0;
    if (link && holder != 0) link->holderSendEvent(holder, kHolderEventCodecer, codecId, 0, nullptr, nullptr);
}

int VideoDecoder::openCodec(Strong<RefParameter>& parameter, Light<AVCodecer>& holder) {
    initCached(true);
    yqbkit::RefDyn<AVFactory> factory;
    if (mPanel) mPanel->getRefDyn(kObjFactory, factory);

    // Tested before the counter moves on: with 0, 1 and 2 hardware is allowed, with 3 software is
    // forced, and the next line then wraps the counter to 0.
    bool forceSoftware = mOpenAttempts >= 3 || mOpenSoftwareOnly;
    mOpenAttempts = mOpenAttempts + 1 < 4 ? mOpenAttempts + 1 : 0;

    if (parameter) {
        // The current member is the default, so a key missing from the parameter keeps the earlier
        // value.
        mWidth = parameter->getIntValue(kKeyWidth, mWidth);
        mHeight = parameter->getIntValue(kKeyHeight, mHeight);
        mValue35 = parameter->getIntValue(kKeyParameter35, mValue35);
        mCodecId = parameter->getIntValue(kKeyCodecId, mCodecId);
    }
    sendHolderEvent(mCodecId);

    for (;;) {
        Light<AVCodecer> codecer;
        if (!factory.get() || factory.get()->createCodecer(0, this, codecer, mCodecId, forceSoftware ? 1 : 0) != 0 ||
            !codecer) {
            VD_LOG(AV_LOG_LEVEL_ERROR, "creater codec error.codec id:%d", mCodecId);
            return -1;
        }
        const int opened = codecer->open();
        // This check applies to software codecers only and comes before the result of open is
        // looked at, so a refused kind ends the call even if it opened well.
        if (optionInt(kOptCheckCodecKind, 0) != 0 && codecer->getIntValue(kKeyHardware, 0) == 0) {
            const int kind = codecer->getIntValue(kKeyCodecKind, 0);
            if (kind == 4 || kind == 6 || kind == 8) {
                VD_LOG(AV_LOG_LEVEL_ERROR, "parameter wrong :%d", kind);
                codecer->close();
                return -1;
            }
        }
        if (opened != 0) {
            if (!forceSoftware && codecer->getIntValue(kKeyHardware, 0) != 0 &&
                optionInt(kOptSoftwareRetry, 1) != 0) {
                // The failure code has to be read before the codecer is closed and released.
                // Setting forceSoftware makes the second pass the last one, since this branch
                // requires it to be false.
                mValue383.store(codecer->getIntValue(kKeyHwOpenFailure, -1));
                codecer->close();
                codecer.reset();
                sendHolderEvent(mCodecId);
                forceSoftware = true;
                continue;
            }
            VD_LOG(AV_LOG_LEVEL_ERROR, "open failed :%d", opened);
            codecer->close();
            return -1;
        }
        // A failed start is not retried in software; only a failed open is.
        if (codecer->start() != 0) {
            codecer->close();
            return -1;
        }
        // The caller's holder is written only once the codecer is both open and started.
        holder = codecer;
        VD_LOG(AV_LOG_LEVEL_INFO, "AVCodecer:%p", static_cast<void*>(codecer.get()));
        return 0;
    }
}

void VideoDecoder::initCached(bool allocate) {
    (void)allocate;
    Strong<RefParameter> parameter = mParameter.strong();
    if (!parameter) return;
    AVIntPair rate{0, 0};
    if (parameter->getValue(kKeyFrameRate, &rate, sizeof(rate)) != 0) return;
    if (rate.num <= 0 || rate.den <= 0) return;
    // Milliseconds per frame, rounded down: 25/1 gives 40, and 30000/1001 gives 33. The widening
    // to 64 bits comes before the multiplication so that a large denominator can't overflow.
    const int64_t duration = static_cast<int64_t>(rate.den) * 1000 / rate.num;
    mFrameDuration.store(static_cast<int32_t>(duration));
    mPacketDuration.store(duration);
    // A quarter of a second of frames, rounded, then held between 8 and 80: 60 fps gives 15, 25
    // fps would give 6 and is raised to 8.
    double capacity = static_cast<double>(rate.num) / (static_cast<double>(rate.den) * 4.0) + 0.5;
    capacity = std::min(80.0, std::max(8.0, capacity));
    const int n = static_cast<int>(capacity);
    mQueueCapacity.store(n);
    mQueue.allocCaches(n);
}

int VideoDecoder::checkSerial(AVBuffer* packet) {
    const int serial = packet->getIntValue(kKeySerial, 0);
    // A packet of another serial is dropped, except for the hidden serial, which passes without a
    // drop level.
    if (serial != mSerial.load()) return serial == kSerialHidden ? 0 : kStepDropped;
    const int64_t lateness = storeInt(kOptLateness, 0);
    const int64_t d = mFrameDuration.load();
    int level = 0;
    // With 40 ms frames, a lateness above 320 ms gives 3, above 160 gives 2 and above 80 gives 1;
    // exactly 80 gives 0. The level is written even when it is 0, which replaces an earlier tag.
    if (lateness > 8 * d) {
        level = 3;
    } else if (lateness > 4 * d) {
        level = 2;
    } else if (lateness > 2 * d) {
        level = 1;
    }
    packet->setIntValue(260, level);
    return 0;
}

void VideoDecoder::updateParameter(const Light<AVCodecer>& codec) {
    Strong<RefParameter> parameter = mParameter.strong();
    if (!parameter || !codec) return;
    parameter->setIntValue(kKeySamplesPerFrame, codec->getIntValue(kKeySamplesPerFrame, -1));
    mWidth = codec->getIntValue(kKeyWidth, mWidth);
    mHeight = codec->getIntValue(kKeyHeight, mHeight);
    parameter->setIntValue(kKeyWidth, mWidth);
    parameter->setIntValue(kKeyHeight, mHeight);
    for (int key : {static_cast<int>(kKeyPixelFormat), static_cast<int>(kKeyHardware), 70, 71, 72, 73, 74, 75, 76, 77}) {
        parameter->setIntValue(key, codec->getIntValue(key, -1));
    }
    VD_LOG(AV_LOG_LEVEL_INFO, "width %d, height: %d, frame duration:%llu, KeyIsFrameSampleNBSI:%d", mWidth, mHeight,
           parameter->getInt64Value(kKeyDuration, 0), parameter->getIntValue(kKeySamplesPerFrame, -1));
    if (configInt(kCfgFpsChange, 0) == 1) {
        const auto duration = static_cast<int64_t>(parameter->getInt64Value(kKeyDuration, 0));
        if (duration > 0 && duration != mPacketDuration.load()) {
            // initCached reads the frame rate key again, so the new values come from there and not
            // from the duration compared above.
            initCached(false);
            VD_LOG(AV_LOG_LEVEL_INFO, "fps change, frame duration: %lld", static_cast<long long>(mFrameDuration.load()));
        }
    }
    // The queue gets its own clone, in line with the frames around it, while the shared parameter
    // can go on changing.
    enqueue(parameter->clone());
    if (mFirstFrameTime.load() == 0) {
        mFirstFrameTime.store(wallMs());
        if (optionInt(kOptDecoderStartNotify, 0) != 0) {
            postMessage(kMsgIsNotify, kAVMsgTargetWrapper, 54, mStreamKind.load());
        }
    }
}

int VideoDecoder::handleSeekCtl(AVBuffer* control) {
    // Outside the started state the control counts as handled and returns 0. The -1 below tells
    // the caller that no hardware codecer took it.
    if (getState() != kStarted) return 0;
    Light<AVCodecer> codec = mainCodecer();
    if (optionInt(kOptHwSeekCtl, 0) == 0 || !codec || codec->getIntValue(kKeyHardware, 0) != 1) return -1;
    return codec->write(control);
}

bool VideoDecoder::eofValidityCheck(AVBuffer* control) {
    if (!AVDecoder::eofValidityCheck(control)) return false;
    if (getIntValue(kKeyRadioMode, 0) != 0) {
        VD_LOG(AV_LOG_LEVEL_INFO, "radio mode, decoder video eof buffer deleted");
        return false;
    }
    return true;
}

int VideoDecoder::getBitDepth(AVBuffer* parameter) {
    // The namespace is needed because the member of the same name hides the free function; without
    // it the call would not find the two-argument version.
    return player::getBitDepth(this, parameter);
}

bool VideoDecoder::isHDR(AVBuffer* parameter) {
    return player::isHDR(this, parameter);
}

bool VideoDecoder::isBT601(AVBuffer* parameter) {
    if (!parameter) return false;
    const int space = parameter->getIntValue(kKeyColorSpace, -1);
    return space == 5 || space == 6 || space == 7;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
