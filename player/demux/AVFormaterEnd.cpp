// The reader stage: end of input, end-of-stream buffers, looping and the
// keep-alive wait.

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMessageIds.h"
#include "player/demux/AVFormater.h"
#include "player/demux/AVFormaterPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

using namespace formater;

namespace {

constexpr const char* kLogFile = "AVFormaterEnd.cpp";
constexpr auto kRelaxed = std::memory_order_relaxed;

} // namespace

// Queues an end-of-stream control on one slot, or on every enabled slot when slot is -1. The
// result is that of the last enqueue, and -1 if no slot matched.
int AVFormater::writeEofBuffer(AVFmtParameter&, int serial, int code, int slot) {
    FMT_LOGI("end of input, code:%d, stream:%d", code, slot);
    // Replaces any serial that the exit from radio mode stored there.
    mRadioDropSerial.store(-2, kRelaxed);
    int result = -1;
    for (int i = 0; i < kSlots; ++i) {
        if ((slot != -1 && slot != i) || !hasStream(i)) continue;
        AVBuffer* eof = new AVCtlPack4(kCtlEndOfStream, kKeySlot, i, kKeyStale, 0, kKeyEndCode, code, kKeySerial,
                                       serial);
        result = enqueue(i, eof);
    }
    // In radio mode a normal end of the audio is remembered in mAudioEndEof, which stops testEnd
    // from looping. The result is then 0, whatever enqueue returned.
    const bool audio = slot == 1 || (slot == -1 && hasStream(1));
    if (code == 0 && audio && mRadioMode.load(kRelaxed) != 0) {
        mAudioEndEof.store(1, kRelaxed);
        FMT_LOGI("mAudioEndEof:%d", 1);
        return 0;
    }
    return result;
}

// Decides at the end of input whether to play again. kEndRestart asks for another round and 0 lets
// the end stand.
int AVFormater::testEnd(AVFormaterInfo& info) {
    if (mNetSpeedInterval.load(kRelaxed) != -1 && mNetSpeed.load(kRelaxed) == 0 &&
        mNetSpeedStartTime.load(kRelaxed) != 0) {
        testNetSpeed(true);
    }
    const int loop = parentInt(250, 0);
    FMT_LOGI("check loop:%d, mAudioEndEof:%d", loop, mAudioEndEof.load(kRelaxed));
    if (loop != 0 && getState() == kStarted && !mAudioEndEof.load(kRelaxed)) {
        const int count = optInt(343, 0);
        const int looped = parentInt(344, 0);
        FMT_LOGI("loopCount:%d loopedCount:%d", count, looped);
        // A count of 0 or less loops without limit. With a count of 3, looped values of 0 and 1
        // restart, while 2 gives 3 < 3 and ends, so the input plays three times in all.
        if (count <= 0 || looped + 1 < count) {
            info.singleFrameEof[0] = 0;
            info.singleFrameEof[1] = 0;
            info.open_type = 2;
            // The end buffers carry kEndRestart instead of 0, which sets this end apart from a
            // final one.
            writeEofBuffer(mParameter, info.serial, kEndRestart, -1);
            FMT_LOGI("---------->formater loop player------");
            // The parent keeps the number of rounds; with option 325 set it is not advanced here.
            if (optInt(325, 0) == 0) parentSetInt(344, looped + 1);
            return kEndRestart;
        }
    }
    FMT_LOGI("test end ok");
    return 0;
}

// Runs once reading has stopped: it writes the end buffers, reports errors and, with keep-alive,
// waits for new work. A result of 0 means there is nothing more to do.
int AVFormater::afterProcessing() {
    if (mNetSpeedInterval.load(kRelaxed) != -1 && mNetSpeed.load(kRelaxed) == 0 &&
        mNetSpeedStartTime.load(kRelaxed) != 0) {
        testNetSpeed(false);
    }
    mDemuxerMutex.lock();
    // Records who owns the mutex, because a result of 0 can come with it held, as after a failed
    // seek, or released, as after the keep-alive wait. The caller can tell these apart only by
    // this flag.
    mHoldsDemuxerMutex = true;
    const auto releaseDemuxer = [this] {
        mHoldsDemuxerMutex = false;
        mDemuxerMutex.unlock();
    };
    // A seek may have arrived after the last read. It is caught here, before end buffers are
    // queued for a stream that will go on.
    if (mSeekTime.load() != -1 && getState() == kStarted) {
        FMT_LOGI("check seek again");
        releaseDemuxer();
        return kStepWaited;
    }
    if (getState() != kStarted) return 0;
    const int result = mProcessResult.load(kRelaxed);
    if (result == kStepSeekFailed) {
        postMessage(kMsgIsError, kModulePlayerWrapper, kErrorSeekFailed, 6);
        return 0;
    }
    const bool keepAlive = mKeepAlive.load(kRelaxed);
    const bool rtm = optInt(846, 0) == 3;
    for (int slot = 0; slot < kSlots; ++slot) {
        if (!hasStream(slot)) continue;
        FMT_LOGI("write eof buffer here, stream:%d", slot);
        int code = result;
        // A normal end, or a state that has just changed, becomes kEndRestart with keep-alive and
        // 0 without. Any other result is passed on as it is.
        if (code == kEndOfInput || getState() != kStarted) code = keepAlive ? kEndRestart : 0;
        writeEofBuffer(mParameter, mInfo->serial, code, slot);
        if (rtm && slot == 1) {
            FMT_LOGI("notify rtm play eof of audio stream");
            postMessage(kMsgIsError, kModulePlayerWrapper, kErrorRtmAudioEnd, 6);
        } else if (rtm && slot == 0) {
            FMT_LOGI("notify rtm play eof of video stream");
            postMessage(kMsgIsError, kModulePlayerWrapper, kErrorRtmVideoEnd, 6);
        }
    }
    if (result < 0 && optInt(189, 0) != 0) {
        FMT_LOGI("send eof of stream");
        postMessage(kMsgIsError, kModulePlayerWrapper, kEndOfInput, 6);
        return 0;
    }
    // Only a regular end of input is worth waiting on; an error finishes even with keep-alive.
    if (!keepAlive || result != kEndOfInput) return 0;

    // Keep-alive: the thread waits (without a time limit) for a seek, a
    // switch or a stop. The reasons are tested again under mIdleMutex before
    // each wait, so a wake-up sent between the tests and the wait is not lost.
    releaseDemuxer();
    {
        // The demuxer mutex was released first, since this wait has no limit and
        // handleRadioModeCtl would block on it.
        yqbkit::ScopedLock lock(mIdleMutex);
        while (getState() == kStarted && mSeekTime.load() == -1 && mSwitchRequest[3].load(kRelaxed) < 0 &&
               mSwitchRequest[0].load(kRelaxed) == -1) {
            // isBufferEnd reads this under the same mutex, which the wait gives up while it
            // sleeps, and then no longer asks for more packets.
            mIdleWaiting = true;
            FMT_LOGI("start wait");
            mIdleCond.wait(mIdleMutex);
            FMT_LOGI("end wait");
            mIdleWaiting = false;
        }
    }
    // The order sets the priority: a stop wins over a seek, and a seek over a switch.
    if (getState() != kStarted) return 0;
    if (mSeekTime.load() != -1) {
        mInfo->open_type = 1;
        return kStepReopen;
    }
    if (mSwitchRequest[3].load(kRelaxed) >= 0 || mSwitchRequest[0].load(kRelaxed) != -1) {
        mInfo->open_type = 3;
        return kStepWaited;
    }
    return 0;
}

// Returns false only when every slot tested ends in an end-of-stream control, and true as soon as
// one is empty or ends in something else. Video is left out in radio mode.
bool AVFormater::isPlayEnd(AVBuffer** out, bool queuesLocked) {
    const bool radio = mRadioMode.load(kRelaxed) != 0;
    for (int slot = 0; slot < kSlots; ++slot) {
        if (!hasStream(slot) || (slot == 0 && radio)) continue;
        AVFormaterQueue& queue = mStreamQueues[slot];
        // With queuesLocked the caller already holds the queue locks and keeps them.
        if (!queuesLocked) queue.lock();
        const int size = queue.count();
        FMT_LOGI("stream:%d,size:%d", slot, size);
        AVFormaterQueue::Node* tail = size == 0 ? nullptr : queue.tailNode();
        AVBuffer* last = tail ? tail->item : nullptr;
        const bool eof = last && last->bufType() == kBufferControl && last->getIntValue(kKeyCode, -1) == kCtlEndOfStream;
        // The buffer stays in the queue, so out only borrows it. Slots after an early return are
        // not filled in.
        if (eof && out) out[slot] = last;
        if (!queuesLocked) queue.unlock();
        if (size == 0) return true;
        if (!last) {
            FMT_LOGI("stream:%d,stream not have eof buffer", slot);
            return true;
        }
        if (!eof) {
            FMT_LOGI("stream:%d,buffer is not eof buffer", slot);
            return true;
        }
        FMT_LOGI("stream:%d,buffer is eof buffer", slot);
    }
    return false;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
