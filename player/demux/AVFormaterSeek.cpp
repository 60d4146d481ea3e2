// The reader stage: the demuxer seek that opening and looping use, the
// control buffers put ahead of new packets (flush markers, seeked, blank,
// start-time and parameter buffers), and the hooks of seeking, switching,
// splitting and run-time controls.

#include <algorithm>
#include <cstdlib>
#include <vector>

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

constexpr const char* kLogFile = "AVFormaterSeek.cpp";
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr size_t kSeekedBufferSize = 72;

} // namespace

int AVFormater::seekInInternal(AVFormaterInfo& info, AVFmtParameter& param, long long time, bool recordTargets,
                               bool userSeek) {
    Light<AVSource> current = demuxer();
    if (!current) return -1;
    AVCtl64Pack3 seek(kCtlSeek, kKeySeekTime, static_cast<unsigned long long>(time), kKeyInternalSeek,
                      userSeek ? 0 : 1, kKeyStartTime, static_cast<unsigned long long>(info.startPlayTime));
    const int result = current->write(&seek);
    if (result == 0) flushAllCached(info, param, time, recordTargets, userSeek);
    return result;
}

int AVFormater::flushAllCached(AVFormaterInfo& info, AVFmtParameter& param, long long time, bool recordTargets,
                               bool userSeek) {
    // The caller holds the queues (lockStream).
    FMT_LOGI("-----------write flush codec start");
    for (int slot = 0; slot < kSlots; ++slot) {
        if (!hasStream(slot)) continue;
        AVFormaterQueue& queue = mStreamQueues[slot];
        if (mFlushSeek != 0 && userSeek) {
            std::vector<AVBuffer*> controls;
            while (AVFormaterQueue::Node* node = queue.tailNode()) {
                AVBuffer* buffer = queue.remove_r(node);
                if (buffer->bufType() == kBufferPacket) {
                    buffer->giveBack();
                } else {
                    controls.push_back(buffer);
                }
            }
            for (auto it = controls.rbegin(); it != controls.rend(); ++it) {
                AVBuffer* buffer = *it;
                queue.pushBack_r(buffer);
            }
        }
        writeFlushCodecBuffer(info, param, nullptr, slot, 0);
        if (recordTargets || mInaccurateSeekRate > 0) info.seekTargets[slot] = time;
    }
    FMT_LOGI("-----------write flush codec end");
    return 0;
}

void AVFormater::writeFlushCodecBuffer(AVFormaterInfo&, AVFmtParameter&, AVFormaterQueue::Node* before, int slot,
                                       int flag) {
    if (slot < 0 || slot >= kSlots) return;
    AVBuffer* marker = new AVCtlPack1(kCtlFlush, kKeyFlushFlag, flag);
    mStreamQueues[slot].insertBefore_r(before, marker);
}

void AVFormater::writeSeekedBuffer(AVFmtParameter& param, int serial, int seekTime, bool queuesLocked,
                                   int seekInCache) {
    if (!queuesLocked) lockStream(kAllSlots);
    writeBlankBuffer(param, serial, seekTime, true);
    const bool videoHidden = parentInt(360, 0) != 0 || parentInt(362, 0) != 0;
    if (hasStream(0)) {
        AVBuffer* seeked = nullptr;
        if (!videoHidden) {
            seeked = new AVCtlPack4(kCtlSeeked, kKeySeekTime, seekTime, kKeyMediaType, 0, kKeySerial, serial,
                                    kKeySeekInCache, seekInCache);
            FMT_LOGI("writeSeekedBuffer video seekincache:%d", seekInCache);
        } else {
            seeked = new AVCtlPack3(kCtlSeeked, kKeySeekTime, seekTime, kKeyMediaType, 0, kKeySerial, serial);
            FMT_LOGI("writeSeekedBuffer stream:%d", 0);
        }
        FMT_LOGI("buffer:%p,size:%zu", static_cast<void*>(seeked), kSeekedBufferSize);
        mStreamQueues[0].pushFront_r(seeked);
    }
    if (hasStream(1)) {
        AVBuffer* seeked = nullptr;
        if (!hasStream(0) || videoHidden) {
            seeked = new AVCtlPack4(kCtlSeeked, kKeySeekTime, seekTime, kKeyMediaType, 1, kKeySerial, serial,
                                    kKeySeekInCache, seekInCache);
            FMT_LOGI("writeSeekedBuffer audio seekincache:%d", seekInCache);
        } else {
            seeked = new AVCtlPack3(kCtlSeeked, kKeySeekTime, seekTime, kKeyMediaType, 1, kKeySerial, serial);
            FMT_LOGI("writeSeekedBuffer stream:%d", 1);
        }
        FMT_LOGI("buffer:%p,size:%zu", static_cast<void*>(seeked), kSeekedBufferSize);
        mStreamQueues[1].pushFront_r(seeked);
    }
    if (hasStream(2)) {
        AVBuffer* seeked = new AVCtlPack3(kCtlSeeked, kKeySeekTime, seekTime, kKeyMediaType, 2, kKeySerial, serial);
        FMT_LOGI("writeSeekedBuffer stream:%d", 2);
        FMT_LOGI("buffer:%p,size:%zu", static_cast<void*>(seeked), kSeekedBufferSize);
        mStreamQueues[2].pushFront_r(seeked);
    }
    if (!queuesLocked) unlockStream(kAllSlots);
}

void AVFormater::writeBlankBuffer(AVFmtParameter& param, int serial, int seekTime, bool queuesLocked) {
    if (!hasStream(0) || !hasStream(1)) return;
    int64_t starts[kSlots] = {0, 0, 0};
    for (int slot = 0; slot < kSlots; ++slot) {
        if (hasStream(slot) && param.mStreams[slot]) {
            starts[slot] = static_cast<int64_t>(param.mStreams[slot]->getInt64Value(48, 0));
        }
    }
    if (starts[0] < 0) {
        if (starts[0] != kNoTime) FMT_LOGE("stream start time is error.startTimes[%d]:%lld", 0,
                                            static_cast<long long>(starts[0]));
        starts[0] = 0;
    }
    for (int slot = 0; slot < kSlots; ++slot) {
        FMT_LOGI("stream[%d] start time:%lld.", slot, static_cast<long long>(starts[slot]));
    }
    const int64_t v = starts[0];
    const int64_t a = starts[1];
    if (v < a && seekTime < a - v) {
        if (!queuesLocked) lockStream(kAllSlots);
        AVBuffer* blank = new AVBlankBuffer(kCtlBlank, kKeyPts, static_cast<unsigned long long>(seekTime),
                                            kKeyDuration, static_cast<unsigned long long>(a - v - seekTime),
                                            kKeySerial, serial);
        mStreamQueues[1].pushFront_r(blank);
        if (!queuesLocked) unlockStream(kAllSlots);
    }
}

void AVFormater::writeStartTimeBuffer(AVFmtParameter& param, long long startTime) {
    for (int slot = 0; slot < kSlots; ++slot) {
        if (!hasStream(slot) || !param.mStreams[slot]) continue;
        enqueue(slot, new AVCtl64Pack1(kCtlStartTime, kKeyStartTime, static_cast<unsigned long long>(startTime)));
        return;
    }
}

void AVFormater::writeParameterBuffer(AVFmtParameter& param) {
    for (int slot = 0; slot < kSlots; ++slot) {
        if (!hasStream(slot) || !param.mStreams[slot]) continue;
        AVBuffer* copy = param.mStreams[slot]->clone();
        copy->setIntValue(kKeyCode, kCtlParameters);
        enqueue(slot, copy);
    }
}

// ---------------------------------------------------------------------------
// Hooks: seeking, switching, splitting and controls

bool AVFormater::isSeekEnd(int seekTime) {
    // Any answer but 0 (the default included) turns the end test off.
    if (parentInt(555, -1) != 0) return false;
    const int64_t duration = mParameter.mDuration.load(kRelaxed);
    const int64_t threshold = std::min<int64_t>(std::max<int64_t>(duration / 60, 2000), 4000);
    if (std::llabs(duration - seekTime) < threshold) {
        FMT_LOGI("seek is end of file");
        return true;
    }
    return false;
}

void AVFormater::notifySeekComplete(int result, int seekTime) {
    FMT_LOGI("seek complete ret:%d, mSerial:%d seekTime:%d", result, mSerial.load(kRelaxed), seekTime);
    mSeekCompleteTime.store(timeOfDay(), kRelaxed);
    postMessage(kMsgIsBufferSeekComplete, kModuleAll, result, seekTime);
}

int AVFormater::testSeek(AVFormaterInfo& info) {
    FMT_LOGI("play again mSerial:%d, info.serial:%d seekTime:%lld", mSerial.load(kRelaxed), info.serial,
             static_cast<long long>(mSeekTime.load(kRelaxed)));
    info.prevSerial = info.serial;
    info.serial = mSerial.load(kRelaxed);
    info.seekMode = mSeekMode.load(kRelaxed);
    info.inaccurateSeekPending = 0;
    info.resolvedSeekTime = kNoTime;
    if (mSeekTime.load(kRelaxed) == -1) {
        // A new serial without a target completes at once.
        notifySeekComplete(-1, -1);
        FMT_LOGI("AV_NOSEEK_VALUE == seektime mSerial:%d, info.serial:%d seekTime:%lld", mSerial.load(kRelaxed),
                 info.serial, -1LL);
        return 0;
    }
    return 0;
}

int AVFormater::openSeek(AVFormaterInfo& info) {
    Light<AVSource> current = demuxer();
    const int started = current ? current->start() : -1;
    if (started < 0) {
        if (current) {
            yqbkit::ScopedLock lock(mDemuxerMutex);
            current->close();
        }
        postMessage(kMsgIsError, kModulePlayerWrapper, started, 6);
        return started;
    }
    FMT_LOGI("info.open_type:%d", info.open_type);
    const int result = testSeek(info);
    info.startPlayTime = 0;
    info.opened = 1;
    info.open_type = 0;
    if (!mFormaterPrepared.load(kRelaxed)) {
        mFormaterPrepared.store(1, kRelaxed);
        sendFormaterPreparedMsg(result);
    }
    return result;
}

int AVFormater::handleInaccurateSeek(AVFormaterInfo&, AVBuffer* packet) { return packet ? 0 : -1; }

void AVFormater::testSwitchStream(AVFormaterInfo&) {}

int AVFormater::openSwitchStream(AVFormaterInfo& info) {
    info.opened = 1;
    info.open_type = 0;
    return 0;
}

void AVFormater::testSplit(AVFormaterInfo&, int, int, int64_t) {}

void AVFormater::handleRadioModeCtl(AVBuffer*) {}

int AVFormater::handleCtl(AVBuffer*) { return 0; }

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
