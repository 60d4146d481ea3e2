// The reader stage: the control input (seek, switch, buffering, radio mode,
// stop directly, continue reading), stream messages and events towards the
// player.

#include <mutex>
#include <vector>

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVStreamPad.h"
#include "core/zvm/AVThread2Factory.h"
#include "player/demux/AVFormater.h"
#include "player/demux/AVFormaterPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

using namespace formater;

namespace {

constexpr const char* kLogFile = "AVFormaterControl.cpp";
constexpr auto kRelaxed = std::memory_order_relaxed;
// A seek control with this time moves nothing: handleCtl still gives the demuxer the oldest audio
// timestamp, then returns 0 without calling trySeek.
constexpr int kNoSeek = 2147483647;

// Message ids of the stream messages (kind 4) written to the formater.
constexpr int kMsgStreamEnable = 5;
constexpr int kMsgStreamDisable = 13;
constexpr int kMsgStreamDisable2 = 23;

bool validSlot(int slot) { return slot >= 0 && slot < AVFormater::kSlots; }

} // namespace

// Entry for controls, sorted by their code. A null control gives -1, while an unknown code is
// ignored with 0.
int AVFormater::handleCtl(AVBuffer* ctl) {
    if (!ctl) return -1;
    switch (ctl->getIntValue(kKeyCode, -1)) {
    case kCtlSeek: {
        if (ctl->getIntValue(kKeyRefuseSeek, 0) != 0) return -1;
        if (mEnableMultiAudio.load(kRelaxed) == 1) {
            int64_t oldest = kNoTime;
            {
                AVFormaterQueue& audio = mStreamQueues[1];
                // The lock covers the whole walk, since another thread could otherwise remove the
                // node being read.
                audio.lock();
                for (AVFormaterQueue::Node* node = audio.headNode(); node; node = node->next) {
                    // Control buffers ahead of the first packet are passed over; the timestamp of
                    // that packet is the oldest audio still queued.
                    if (node->item->bufType() == kBufferPacket) {
                        oldest = static_cast<int64_t>(node->item->getInt64Value(kKeyPts, 0));
                        break;
                    }
                }
                audio.unlock();
            }
            if (oldest != kNoTime) {
                if (Light<AVSource> current = demuxer()) current->setInt64Value(112, static_cast<unsigned long long>(oldest));
            }
        }
        if (ctl->getIntValue(kKeySeekTime, -1) == kNoSeek) return 0;
        return trySeek(ctl);
    }
    case kCtlSwitch:
        // The request is recorded before either attempt below, and an idle reader in
        // afterProcessing looks at it to decide whether to leave its wait.
        setSwitchRequest(ctl->getIntValue(kKeySwitchBitrate, -1), ctl->getIntValue(kKeySwitchSlot, -1),
                         ctl->getIntValue(kKeySwitchCacheTime, -1), ctl->getIntValue(kKeySwitchId, -1));
        // A result of 0 means the audio switch has dealt with the control; any other result falls
        // through to the general stream switch.
        if (switchMultiAudioStream() == 0) return 0;
        return trySwitchStream(ctl);
    case kCtlFrameInfo: {
        const int kind = ctl->getIntValue(kKeyMediaType, -1);
        FMT_LOGI("update frame info type:%d", kind);
        if (kind == 1) return changeAudioStreamCache(ctl);
        if (kind == 0) return changeVideoStreamCache(ctl);
        return -1;
    }
    case kCtlBufferEndSeconds: {
        // With this option on, updateBufferingEndWatermark manages the target in milliseconds, so
        // a value in seconds is accepted but ignored.
        if (optInt(829, 0) > 0) return 0;
        const int end = ctl->getIntValue(285, 0);
        if (end <= 0) return -1;
        return changeBufferEndSeconds(end);
    }
    case kCtlFlush:
        // The flush goes upstream only if something is connected there. The caller gets 0 either
        // way.
        if (mEnableInteractionRefactor) {
            if (mInputPad && mInputPad->isLinked()) sourceSendEvent(ctl);
        } else if (parent()) {
            sourceSendEvent(ctl);
        }
        return 0;
    case kCtlParameters: {
        yqbkit::ScopedLock lock(mSwitchMutex);
        mSwitching.store(0, kRelaxed);
        return 0;
    }
    case kCtlBufferingEnd:
        // Leaving the buffering phase may also raise the next buffering-end target.
        updateBuffering(false);
        return 0;
    case kCtlBufferingStart:
        updateBuffering(true);
        return 0;
    case kCtlRadioMode:
        handleRadioModeCtl(ctl);
        return 0;
    case kCtlStopDirectly:
        handleSignalCtl(ctl);
        return 0;
    case kCtlContinueRead:
        // The waiting reader is woken before the control is passed on to the demuxer.
        if (optInt(376, 0) > 0) wakeupContinueRead(true);
        if (!mNotifyDemuxerOnWake) {
            if (Light<AVSource> current = demuxer()) current->write(ctl);
        }
        return 0;
    case kCtlThreadPriority: {
        // mThreadMutex keeps mThread from being exchanged while its priority is set.
        yqbkit::ScopedLock lock(mThreadMutex);
        AVThread2Factory::setThreadPriority(mThread, this, ctl->getIntValue(931, 0));
        return 0;
    }
    default:
        return 0;
    }
}

// Enables or disables a slot. The keys differ by message: enabling carries the slot as the code
// and the flag as the parameter, while both disabling messages carry the slot as the parameter.
// The message is read without a null test, so callers must supply one.
long AVFormater::handleMessage(AVBuffer* message) {
    const int what = message->getIntValue(kMsgKeyWhat, -1);
    if (what == kMsgStreamEnable) {
        const int slot = message->getIntValue(kMsgKeyCode, -1);
        if (validSlot(slot)) mParameter.mHasStream[slot].store(message->getIntValue(kMsgKeyParameter, 0) != 0);
    } else if (what == kMsgStreamDisable || what == kMsgStreamDisable2) {
        const int slot = message->getIntValue(kMsgKeyParameter, -1);
        if (validSlot(slot)) {
            // Cleared before the end buffers are written, because writeEofBuffer, called here for
            // all streams, picks its targets by asking which slots still have one.
            mParameter.mHasStream[slot].store(0);
            // The slot travels in the serial pair of the end-of-stream buffers.
            writeEofBuffer(mParameter, slot, -1, -1);
        }
    }
    return 0;
}

// Events from the pad take the same path as buffers written directly; the pad itself plays no
// part.
int AVFormater::eventReceived(yqbkit::RefPtr<AVStreamPad>&, AVBuffer* buffer) { return write(buffer); }

// Sends towards the source through the input pad or the parent, depending on the mode. In pad mode
// a missing pad means the buffer is not sent; there is no fallback to the parent.
void AVFormater::sourceSendEvent(AVBuffer* buffer) {
    if (mEnableInteractionRefactor) {
        if (mInputPad) mInputPad->sendEvent(buffer);
        return;
    }
    if (AVSource* p = parent()) p->write(buffer);
}

void AVFormater::handleSignalCtl(AVBuffer* ctl) {
    if (ctl && ctl->getIntValue(410, 0) != 0) mStopDirectlyFast.exchange(1);
    FMT_LOGI("stop directly, fast:%d", mStopDirectlyFast.load() ? 1 : 0);
    // The state must change before the wake-up: the wait loop in afterProcessing goes back to
    // sleep while the state is still kStarted and no seek or switch is pending.
    setState(kLeaving);
    if (mKeepAlive.load(kRelaxed)) wakeIdle(false);
    stopDemuxer();
    FMT_LOGI("stop directly end");
}

// ---------------------------------------------------------------------------
// Radio mode

void AVFormater::handleRadioModeCtl(AVBuffer* ctl) {
    // With no control, as when the reader opens, the code is taken from the parent.
    const int code = ctl ? ctl->getIntValue(kKeyRadioCode, 0) : parentInt(kKeyRadioCode, 0);
    // The reader (at each open) and the control input both come here: the
    // mode changes and reaches the demuxer under one lock, so the demuxer
    // hears the changes in the order the mode took them.
    std::unique_lock<yqbkit::Mutex> demuxerLock(mDemuxerMutex);
    // Radio mode needs an audio stream, and a repeated code ends here, so the demuxer is not told
    // twice.
    if (!hasStream(1) || code == mRadioMode.load(kRelaxed)) return;
    mRadioMode.store(code, kRelaxed);
    // The mode is already stored at this point and stays so even if there is no demuxer to tell.
    Light<AVSource> current = demuxer();
    if (!current) return;
    if (current->getIntValue(107, 0) == 0) {
        FMT_LOGI("not av sep");
        return;
    }
    if (code != 0) {
        // Forgets the position of an earlier radio phase, since the exit path below reads anything
        // but -1 as a recorded one.
        mRadioModePts.store(-1, kRelaxed);
        AVCtl64Pack2 radio(kCtlRadioMode, kKeyRadioCode, static_cast<unsigned long long>(code), 0, 0);
        current->write(&radio);
        FMT_LOGI("enter radiomode code:%d", code);
        return;
    }

    int64_t resume = -1;
    // Both queues are held, so that the video count, the recorded position and the clock are read
    // together.
    lockStream(kAllSlots);
    // A resume position is needed if no video is left or a radio position was recorded. Otherwise
    // resume stays -1 and the restart below is not considered, unless the audio test sets a start.
    if (mStreamQueues[0].count() == 0 || mRadioModePts.load(kRelaxed) != -1) {
        resume = getPlayTimestamp();
        if (resume < 0) {
            FMT_LOGI("invalid clock: %lld", static_cast<long long>(resume));
            resume = -1;
        }
    }
    unlockStream(kAllSlots);
    const int64_t audio = parentInt64(478, -1);
    FMT_LOGI("exit radimode: seek pts:%lld, %lld:%lld , audio:%lld", static_cast<long long>(resume),
             static_cast<long long>(resume / 60000), static_cast<long long>(resume / 1000 % 60),
             static_cast<long long>(audio));
    // Audio has not got past its start, so the clock is no guide and resume becomes a start
    // position: the start option first, then option 324 if the parent's loop value is 1, else 0.
    if (audio <= 0) {
        const int start = optInt(25001, 0);
        if (start != 0) {
            resume = start;
        } else if (parentInt(250, 0) == 1) {
            resume = optInt(324, 0);
        } else {
            resume = 0;
        }
        // The video decoder starts again from the stream parameters.
        std::vector<AVBuffer*> dropped;
        AVBuffer* parameters = nullptr;
        AVFormaterQueue& video = mStreamQueues[0];
        video.lock();
        FMT_LOGI("video queue size: %d", video.count());
        // Empties the video queue but keeps the first parameters control: from parameters, packet,
        // packet, parameters only the first buffer remains. The _r calls run under the lock
        // already held.
        while (AVFormaterQueue::Node* node = video.headNode()) {
            AVBuffer* b = video.remove_r(node);
            const int bufferCode = b->getIntValue(kKeyCode, -1);
            FMT_LOGI("buffer type: %d, %d", b->bufType(), bufferCode);
            if (!parameters && bufferCode == kCtlParameters && b->bufType() != kBufferPacket) {
                parameters = b;
                continue;
            }
            dropped.push_back(b);
        }
        if (parameters) video.pushBack_r(parameters);
        video.unlock();
        // Released after the unlock, so that no buffer is given back while readers of the queue
        // wait.
        for (AVBuffer* b : dropped) b->giveBack();
    }
    // Mode and position travel in one control; a resume of -1 passes through the unsigned cast and
    // tells the demuxer there is no position.
    AVCtl64Pack2 radio(kCtlRadioMode, kKeyRadioCode, 0, kKeySeekTime, static_cast<unsigned long long>(resume));
    current->write(&radio);

    const int state = getState();
    // The reader has stopped while the player still runs, so nobody would read the video again.
    // Only the state kEnded is restarted; any other counts as aborted.
    if (state != kStarted && resume != -1 && playerState() == kStarted) {
        FMT_LOGI("thread is stop.must start");
        if (state == kEnded) {
            emptyQueue(0, false);
            // The seek time is in place before the restart, so the new run can find it.
            mSeekTime.exchange(resume);
            mRadioDropSerial.store(mSerial.load(kRelaxed), kRelaxed);
            armRestart(nullptr);
            // The reader takes mDemuxerMutex itself, at each open and in afterProcessing, so it
            // must be free before the restart.
            demuxerLock.unlock();
            if (restartReader(state, nullptr) == 0) {
                FMT_LOGI("thread is start ok.");
            } else {
                // Withdraws the seek, or a later run would take it for a pending one.
                mSeekTime.exchange(-1);
            }
        } else {
            FMT_LOGI("play is abort");
        }
    }
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
