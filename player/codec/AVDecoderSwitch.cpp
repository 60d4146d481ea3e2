// Codecer replacement while decoding goes on: the fallback from a failing
// hardware codecer to a software one, and the second (hardware) codecer that
// takes over from the software one at a key frame.
#include "core/utils/AVLogger.h"
#include "player/codec/AVDecoder.h"
#include "player/codec/AVDecoderKeys.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

using namespace decoder_keys;

namespace {
constexpr const char* kTag = "didi";
constexpr const char* kFile = "AVDecoderSwitch.cpp";
// Read mode that both replay loops pass to the main codecer; a zero result with a non-null buffer
// means there is one more packet to replay.
constexpr int kReadKeptPacket = 3;
} // namespace

// Expands to a use of this, so it only works inside non-static member functions.
#define SW_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

// Opens a software codecer, replays into it the packets the main codecer still holds, and only
// then makes it mCodec. If a precondition fails it returns -1 without posting an error; once
// opening has been tried, failure posts kErrCodecOpen and leaves the old codecer installed.
int AVDecoder::openOtherCodec() {
    SW_LOG(AV_LOG_LEVEL_INFO, "openOtherCodec");
    Light<AVCodecer> failing = mainCodecer();
    Strong<RefParameter> parameter = mParameter.strong();
    if (!failing || failing->getIntValue(kKeyHardware, 0) != 1 || optionInt(kOptSoftwareRetry, 1) == 0 ||
        !parameter) {
        return -1;
    }
    // The shared parameter is changed and not restored here, so later readers of it also see
    // software decoding.
    parameter->setIntValue(kKeyHardware, 0);
    Light<AVCodecer> fresh;
    // The flag must cover just this one openCodec call, so it is cleared before the result is
    // looked at.
    mOpenSoftwareOnly = true;
    bool ok = openCodec(parameter, fresh) == 0 && fresh;
    mOpenSoftwareOnly = false;
    if (ok) {
        // Frames the old codecer has already decoded go out first, ahead of those made from the
        // replayed packets.
        drainCodec(failing);
        for (;;) {
            Light<AVCodecer> current = mainCodecer();
            if (!current) {
                SW_LOG(AV_LOG_LEVEL_ERROR, "mCodec nullptr");
                ok = false;
                break;
            }
            // Leaving the started state ends the replay but not the replacement: ok stays true and
            // the new codecer is still installed.
            if (getState() != kStarted) break;
            AVBuffer* kept = nullptr;
            if (current->read(kept, kReadKeptPacket) != 0 || !kept) break;
            fresh->write(kept);
            kept->giveBack();
            // Draining after each packet keeps output moving during the replay; -1 is tolerated
            // here and only lower results abandon the new codecer.
            if (drainCodec(fresh) < -1) {
                ok = false;
                break;
            }
        }
    }
    if (ok) {
        {
            CodecLock lock(mCodecLock);
            // Close and replacement share one lock scope, so code that takes mCodecLock never
            // finds the closed codecer in mCodec. A codecer with another owner id is not closed.
            if (failing->ownerId() == ownerId()) failing->close();
            mCodec = fresh;
        }
        retire(failing);
        return 0;
    }
    if (fresh) {
        if (fresh->ownerId() == ownerId()) fresh->close();
        retire(fresh);
        fresh.reset();
    }
    postError(kErrCodecOpen);
    return -1;
}

// Runs the takeover in stages, with mSecondDecoderState at 1 while it is still possible: open the
// second codecer, choose a switch point at a key frame, then swap once mSwitchNow is set. It does
// nothing until a first frame time exists. A render kind other than 0 or 1 opens nothing but
// leaves the state at 1, so a later packet can try again.
void AVDecoder::settingSecondDecoderIfNeeded(AVBuffer*& packet) {
    if (mSecondDecoderState.load() != 1 || mFirstFrameTime.load() == 0 || !packet) return;
    const int renderKind = relayInt(kOptRenderKind, -1);
    if (renderKind == 1) {
        mSecondDecoderState.store(0);
        SW_LOG(AV_LOG_LEVEL_INFO, "Player use NativeWindow render, can't switch to hardware decoder.");
        return;
    }
    // INT64_MAX in mSwitchPoint means that no point is chosen yet.
    if (renderKind == 0 && !secondCodecer() && mSwitchPoint.load() == INT64_MAX) {
        if (openHwDecoder() != 0) mSecondDecoderState.store(0);
    }
    Light<AVCodecer> second = secondCodecer();
    if (second && (packet->getIntValue(kKeyPacketFlags, 0) & 1) != 0 && mSwitchPoint.load() == INT64_MAX) {
        const int64_t hw = static_cast<int64_t>(second->getInt64Value(kKeyLastDecodedPts, 0));
        const int64_t sw = mLastOutputPts.load();
        // The second codecer must have reached the last output pts. With hw 4000 and sw 5000 this
        // key frame counts as a failure, and a second such failure drops the codecer; equal values
        // count as caught up.
        if (hw < sw) {
            SW_LOG(AV_LOG_LEVEL_INFO, "Video hardware decoder could not catch up software decoder, hw:%lld, sw:%lld",
                   static_cast<long long>(hw), static_cast<long long>(sw));
            if (mCatchUpFailures.fetch_add(1) + 1 >= 2) {
                mSecondDecoderState.store(0);
                Light<AVCodecer> holder;
                {
                    // Only the reference is taken out under the lock; stopping and closing happen
                    // afterwards, without it.
                    CodecLock lock(mCodecLock);
                    holder = mSecondCodec;
                    mSecondCodec.reset();
                }
                closeVideoDecoder(holder);
                SW_LOG(AV_LOG_LEVEL_INFO, "Hardware decoder fail to catch up software decoder.");
            }
        } else {
            const int64_t point = static_cast<int64_t>(packet->getInt64Value(kKeyPts, 0));
            mSwitchPoint.store(point);
            SW_LOG(AV_LOG_LEVEL_INFO, "video decoder switch point pts:%lld", static_cast<long long>(point));
        }
    }
    if (mSwitchNow.load()) {
        switchVideoDecoder();
        SW_LOG(AV_LOG_LEVEL_INFO, "Finish video decoder switch.");
    }
}

// Opens, starts and installs the second codecer, then feeds it the packets the main one still
// holds. Any nonzero result makes settingSecondDecoderIfNeeded give up the takeover.
int AVDecoder::openHwDecoder() {
    if (mSecondDecoderState.load() != 1) return 0;
    Strong<RefParameter> parameter = mParameter.strong();
    if (!parameter) return -1;
    parameter->setIntValue(kKeyHardware, 1);
    // Opened without the codec lock (opening may reach the host), installed under it.
    Light<AVCodecer> second;
    const int opened = openCodec(parameter, second);
    if (opened != 0 || !second) {
        if (second) retire(second);
        // A zero result without a codecer is turned into -1, or the caller would take it for
        // success.
        return opened != 0 ? opened : -1;
    }
    // openCodec may succeed with a codecer that is not a hardware one, which would be no gain over
    // the main codecer, so it is discarded.
    if (second->getIntValue(kKeyHardware, 0) != 1) {
        SW_LOG(AV_LOG_LEVEL_WARN, "fail to create hardware decoder.");
        second->stop();
        second->close();
        retire(second);
        return -1;
    }
    const int started = second->start();
    if (started != 0) {
        SW_LOG(AV_LOG_LEVEL_WARN, "fail to start second video decoder");
        second->stop();
        second->close();
        retire(second);
        return started;
    }
    {
        CodecLock lock(mCodecLock);
        mSecondCodec = second;
    }
    Light<AVCodecer> main = mainCodecer();
    // The replay gives the second codecer the data it needs to catch up; finding no kept packet is
    // not an error.
    while (main && getState() == kStarted) {
        AVBuffer* kept = nullptr;
        if (main->read(kept, kReadKeptPacket) != 0 || !kept) break;
        SW_LOG(AV_LOG_LEVEL_INFO, "write pkt to second decoder, pts:%llu", kept->getInt64Value(kKeyPts, 0));
        second->write(kept);
        kept->giveBack();
    }
    return 0;
}

void AVDecoder::switchVideoDecoder() {
    // State and request are cleared before the swap, so the next packet does not start another
    // takeover.
    mSecondDecoderState.store(0);
    mSwitchNow.store(false);
    Light<AVCodecer> old;
    {
        CodecLock lock(mCodecLock);
        old = mCodec;
        mCodec = mSecondCodec;
        // Wakes threads waiting on mCodecCond, since the codecer they would use has changed.
        mCodecCond.notify_all();
        mSecondCodec.reset();
    }
    closeVideoDecoder(old);
}

void AVDecoder::closeVideoDecoder(Light<AVCodecer>& holder) {
    // The local reference keeps the codecer alive through all the steps, and holder is emptied
    // only at the end.
    Light<AVCodecer> codec = holder;
    if (!codec) return;
    // Taken out of the module already: no lock is held while it stops.
    codec->stop();
    codec->close();
    codecClosed(codec);
    retire(codec);
    holder.reset();
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
