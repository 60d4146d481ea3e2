// The reader stage: stream switching (another representation at a point
// chosen in the queues), audio track changes under multi-audio, and split
// detection.

#include <algorithm>
#include <vector>

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/AVPlayerLink.h"
#include "player/demux/AVFormater.h"
#include "player/demux/AVFormaterPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

using namespace formater;

namespace {

constexpr const char* kLogFile = "AVFormaterSwitch.cpp";
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr int kAudioSlot = 1;
// Upper bounds on the delay that testSwitchStream adds to a switch point taken from the audio
// queue, in the unit of packetPts. The smaller one applies in track mode.
constexpr int kTrackModeDelayCap = 500;
constexpr int kDelayCap = 5000;
constexpr int kSplitEndCode = 0x0F000000;

// The packet test comes first, so controlCode is read only from a control buffer.
bool isEof(AVBuffer* b) { return !isPacket(b) && b->bufType() == kBufferControl && controlCode(b) == kCtlEndOfStream; }

} // namespace

// ---------------------------------------------------------------------------
// The request record

AVFormater::SwitchRequest AVFormater::switchRequest() {
    // The four values are atomics, but only the mutex makes them belong to one request and match
    // the generation copied with them. Without it a reader could pair a new bitrate with an old
    // slot.
    yqbkit::ScopedLock lock(mSwitchRequestMutex);
    SwitchRequest r;
    r.bitrate = mSwitchRequest[0].load(kRelaxed);
    r.slot = mSwitchRequest[1].load(kRelaxed);
    r.cacheTime = mSwitchRequest[2].load(kRelaxed);
    r.id = mSwitchRequest[3].load(kRelaxed);
    r.generation = mSwitchRequestGeneration;
    return r;
}

void AVFormater::setSwitchRequest(int bitrate, int slot, int cacheTime, int id) {
    yqbkit::ScopedLock lock(mSwitchRequestMutex);
    mSwitchRequest[0].store(bitrate, kRelaxed);
    mSwitchRequest[1].store(slot, kRelaxed);
    mSwitchRequest[2].store(cacheTime, kRelaxed);
    mSwitchRequest[3].store(id, kRelaxed);
    // Counts every write, even one with the same values, so that a clear holding an older snapshot
    // can tell that the request has been replaced.
    ++mSwitchRequestGeneration;
}

// With a snapshot, clears only the request that snapshot was taken from: if it holds generation 4
// and setSwitchRequest has since moved to 5, nothing is erased. A null pointer clears whatever is
// pending.
void AVFormater::clearSwitchRequest(const SwitchRequest* seen) {
    yqbkit::ScopedLock lock(mSwitchRequestMutex);
    // A request written after the reader's snapshot stays pending.
    if (seen && seen->generation != mSwitchRequestGeneration) return;
    // -1 means "not set"; testSwitchStream tests for exactly that value.
    for (auto& value : mSwitchRequest) value.store(-1, kRelaxed);
    ++mSwitchRequestGeneration;
}

// ---------------------------------------------------------------------------
// Writer's thread

int AVFormater::switchMultiAudioStream() {
    // Checks the request already stored by setSwitchRequest and wakes an idling reader. The track
    // change itself is made on the reader thread by switchMultiAudioStreamInternal.
    if (mEnableMultiAudio.load(kRelaxed) == 0) return -1;
    Light<AVSource> current = demuxer();
    if (!current) return -1;
    const int id = mSwitchRequest[3].load(kRelaxed);
    if (current->getIntValue(kKeyMediaType, id) != 1) {
        FMT_LOGW("only support Audio stream");
        return -1;
    }
    if (mKeepAlive.load(kRelaxed)) wakeIdle(false);
    return 0;
}

// Returns 0 when the stored request is left for the reader to carry out in testSwitchStream, and
// -1 when it has been dropped. A started reader accepts at once; an ended one must first be
// restarted, which is done only if playback has not drained.
int AVFormater::trySwitchStream(AVBuffer*) {
    // mSwitchMutex is a leaf lock: it is not held while the queues are taken.
    {
        yqbkit::ScopedLock lock(mSwitchMutex);
        mSwitching.store(1, kRelaxed);
    }
    const int state = getState();
    bool accepted = false;
    if (state == kStarted) {
        if (demuxer()) {
            if (optInt(376, 0) > 0) wakeupContinueRead(false);
            if (mKeepAlive.load(kRelaxed)) wakeIdle(false);
        }
        // Accepted even without a demuxer: the request stays stored, and openSwitchStream looks at
        // it once a source has been started.
        accepted = true;
    } else if (state == kEnded) {
        FMT_LOGI("thread is stop.must start");
        // The drained check and armRestart run under one hold of the stream locks, so both see the
        // same queues. The locks are released before restartReader is called.
        lockStream(kAllSlots);
        AVBuffer* eofs[kSlots] = {nullptr, nullptr, nullptr};
        const bool drained = isPlayEnd(eofs, true);
        if (drained) {
            FMT_LOGI("quene is empty so stop seek");
        } else {
            armRestart(eofs);
        }
        unlockStream(kAllSlots);
        if (!drained && restartReader(state, eofs) == 0) {
            FMT_LOGI("thread is start ok.");
            accepted = true;
        }
    } else {
        FMT_LOGI("play is abort");
    }
    if (accepted) return 0;
    clearSwitchRequest(nullptr);
    // No stream parameters will ever arrive for a refused switch.
    yqbkit::ScopedLock lock(mSwitchMutex);
    // Only a refusal resets the flag here; after an accepted switch it is still 1 on return.
    mSwitching.store(0, kRelaxed);
    return -1;
}

// Keep-alive follows multi-audio, but option 25188 holds it on even when multi-audio is turned
// off.
void AVFormater::updateEnableMultiAudio(int, int value) {
    mEnableMultiAudio.store(value, kRelaxed);
    mKeepAlive.store(value != 0 || optInt(25188, 0) != 0, kRelaxed);
}

// ---------------------------------------------------------------------------
// Reader thread

int AVFormater::switchMultiAudioStreamInternal() {
    // The result steers testSwitchStream: 0 ends its work for this pass, while -1 sends it on to
    // the general switch with a switch point.
    if (mEnableMultiAudio.load(kRelaxed) == 0) return -1;
    const SwitchRequest request = switchRequest();
    if (request.id < 0) return 0;
    Light<AVSource> current = demuxer();
    if (!current) return -1;
    if (current->getIntValue(kKeyMediaType, request.id) != 1) {
        FMT_LOGW("only support Audio stream");
        return -1;
    }
    if (current->setIntValue(kKeySwitchId, request.id) == 0) {
        std::vector<AVBuffer*> dropped;
        {
            AVFormaterQueue& queue = mStreamQueues[kAudioSlot];
            queue.lock();
            // Handed over under the queue's lock and before the queue is emptied, so the position
            // and the emptying belong to one step.
            current->setInt64Value(111, static_cast<unsigned long long>(mLastReadPts[kAudioSlot].load(kRelaxed)));
            while (AVFormaterQueue::Node* node = queue.headNode()) {
                AVBuffer* b = queue.remove_r(node);
                // The cache counters cover packets only, so control buffers are removed without
                // touching them. Each packet must take off its own duration and size, or the cache
                // would seem fuller than it is.
                if (isPacket(b)) {
                    mParameter.mCachedDuration[kAudioSlot].fetch_sub(packetDuration(b, kAudioSlot));
                    mParameter.mCachedBytes[kAudioSlot].fetch_sub(static_cast<int64_t>(b->getSize()));
                }
                dropped.push_back(b);
            }
            queue.unlock();
        }
        // Given back outside the queue's mutex: a pool may block.
        for (AVBuffer* b : dropped) b->giveBack();
    }
    clearSwitchRequest(&request);
    return 0;
}

// Run by the reader. Finds a switch point in the queues, offers the switch to the demuxer, and
// trims the queues if it is taken. A result of 0 also covers "nothing requested", "still waiting
// for a seek target" and "demuxer refused"; -1 means that the requested video or audio stream does
// not exist.
int AVFormater::testSwitchStream(AVFormaterInfo& info) {
    if (switchMultiAudioStreamInternal() == 0) return 0;
    const SwitchRequest request = switchRequest();
    const bool radio = mRadioMode.load(kRelaxed) != 0;
    if ((request.bitrate == -1 && request.id == -1) || request.slot == -1) return 0;
    // A switch waits until the reader has passed every pending seek target.
    if ((info.seekTargets[0] != -1 && !radio) || info.seekTargets[1] != -1) return 0;

    // Held through the search, the write and the trimming, so the switch point still fits the
    // queues when they are cut.
    lockStream(kAllSlots);
    const int s = request.slot;
    const int cacheTime = request.cacheTime;
    Light<AVSource> current = demuxer();
    // In track mode only audio is changed: the audio queue is the reference, and the other queues
    // are neither trimmed nor, in switchStreamInternal, given a seek target.
    const bool trackMode = current && current->getPtrValue(521) != 0 && s == kAudioSlot;
    int64_t switchTime = -1;
    bool trim = false;
    int looped = -1;
    bool eofSeen = false;

    // Only a video or audio switch has a switch point in the queues; a switch
    // of the third stream goes to the demuxer without one.
    if (s == 0 || s == kAudioSlot) {
        if (!hasStream(s)) {
            unlockStream(kAllSlots);
            return -1;
        }
        int64_t limit = -1;
        if (cacheTime > 0) {
            AVIntPair timeBase{0, 0};
            if (const Strong<StreamParameter> p = stream(s)) p->getValue(kKeyTimeBase, &timeBase, sizeof(timeBase));
            if (timeBase.num > 0) {
                // Turns milliseconds into time base ticks to compare with summed durations: with a
                // 1/90000 time base, 2000 ms gives 90000 * 2.0 = 180000. Without a usable time
                // base the limit stays -1, which the first eligible packet already meets.
                limit = static_cast<int64_t>(static_cast<double>(timeBase.den / timeBase.num) * (cacheTime / 1000.0));
            }
        }
        // Video is the reference even for an audio switch, so that both streams are cut at a point
        // where video has a suitable packet. Audio is its own reference without video, in radio
        // mode and in track mode.
        const int r = hasStream(0) && !radio && !trackMode ? 0 : s;
        const int serial = mSerial.load(kRelaxed);
        int64_t summed = 0;
        for (AVFormaterQueue::Node* node = mStreamQueues[r].headNode(); node; node = node->next) {
            AVBuffer* b = node->item;
            if (isEof(b)) {
                // The search stops at the switch point, so this is set only for an end of stream
                // lying ahead of it. trimForSwitch then knows not to treat that end as one to cut
                // back to.
                if (b->getIntValue(kKeySerial, 0) == serial) {
                    FMT_LOGI("switch type:%d reference type:%d found eof", s, r);
                    eofSeen = true;
                }
                continue;
            }
            if (!isPacket(b) || b->getIntValue(kKeySerial, 0) != serial) continue;
            // Added before the flag test, so packets that cannot be a switch point still count as
            // cached time. With a limit of 180000 and packets of 3600, the sum is reached at the
            // 50th packet, and the first flagged one from there on is chosen.
            summed += packetDuration(b, r);
            if ((b->getIntValue(kKeyFlags, 0) & 1) == 0) continue;
            const int64_t pts = packetPts(b);
            const int loopedCount = b->getIntValue(kKeyLoopedCount, 0);
            if (cacheTime <= 0) {
                int64_t delay = 0;
                if (r == kAudioSlot) {
                    int64_t newest = pts;
                    for (AVFormaterQueue::Node* n = mStreamQueues[r].tailNode(); n; n = n->prev) {
                        if (isPacket(n->item) && n->item->getIntValue(kKeySerial, 0) == serial) {
                            newest = packetPts(n->item);
                            break;
                        }
                    }
                    // The delay moves the switch later but not past the newest queued packet. With
                    // pts 1000 and newest 9000 it is 5000, giving 6000, or 500 in track mode,
                    // giving 1500; with newest 1300 it is 300.
                    delay = std::min<int64_t>(newest - pts, trackMode ? kTrackModeDelayCap : kDelayCap);
                }
                switchTime = pts + delay;
                FMT_LOGI("switch type:%d reference type:%d switch pts:%lld switch delay:%d loopedCount:%d", s, r,
                         static_cast<long long>(switchTime), static_cast<int>(delay), loopedCount);
            } else if (summed >= limit) {
                switchTime = pts;
                FMT_LOGI("switch type:%d reference type:%d switch cache time:%d cache time:%d loopedCount:%d", s, r,
                         static_cast<int>(summed), cacheTime, loopedCount);
            } else {
                continue;
            }
            looped = loopedCount;
            break;
        }
        FMT_LOGI("switch pts:%lld", static_cast<long long>(switchTime));
        // With no point found, the switch still goes to the demuxer with time -1, and the queues
        // are left whole.
        trim = switchTime != -1;
    } else {
        FMT_LOGI("switch pts:%lld", static_cast<long long>(switchTime));
    }

    AVCtl64Pack4 buffer(kCtlSwitch, kKeySwitchBitrate, static_cast<unsigned long long>(request.bitrate), kKeySwitchId,
                        static_cast<unsigned long long>(request.id), kKeySwitchSlot,
                        static_cast<unsigned long long>(s), kKeySeekTime,
                        static_cast<unsigned long long>(switchTime));
    if (switchStreamInternal(info, &buffer) == 0) {
        // Trimmed only once the demuxer took the switch: a refused switch is
        // tried again and must not lose what is queued.
        for (int slot = 0; trim && slot < kSlots; ++slot) {
            if (!hasStream(slot) || (trackMode && slot != kAudioSlot)) continue;
            trimForSwitch(slot, switchTime, looped, eofSeen);
        }
        clearSwitchRequest(&request);
    }
    unlockStream(kAllSlots);
    // Outside our locks: the player holder may call the host.
    const long holder = playerHolder();
    const AVPlayerLink* link = AVPlayerLink::get();
    if (holder && link) link->holderSendEvent(holder, 5, 0, 0, nullptr, nullptr);
    return 0;
}

// Cuts one queue back to the switch point, working from the tail. The caller must hold the stream
// locks.
void AVFormater::trimForSwitch(int slot, int64_t switchTime, int looped, bool eofSeen) {
    AVFormaterQueue& queue = mStreamQueues[slot];
    const int serial = mSerial.load(kRelaxed);
    const auto sameLoopEof = [&](AVBuffer* b) {
        return isEof(b) && b->getIntValue(kKeySerial, 0) == serial && b->getIntValue(kKeyLoopedCount, 0) == looped;
    };
    const auto giveBack = [&](AVBuffer* b) {
        // Packets of another serial are given back without changing the counters.
        if (isPacket(b) && b->getIntValue(kKeySerial, 0) == serial) {
            mParameter.mCachedDuration[slot].fetch_sub(packetDuration(b, slot));
            mParameter.mCachedBytes[slot].fetch_sub(static_cast<int64_t>(b->getSize()));
        }
        b->giveBack();
    };
    // Timestamps start over after a loop's end, so comparing pts alone would stop too early. Take
    // 80, 90, end, 0, 10 with a switch at 90: 10 is below 90 and would halt the cut. This step
    // first removes 10, 0 and the end; the pts loop then removes 90.
    if (!eofSeen) {
        bool found = false;
        for (AVFormaterQueue::Node* node = queue.headNode(); node && !found; node = node->next) {
            found = sameLoopEof(node->item);
        }
        if (found) {
            FMT_LOGI("switch stream:%d drop eof loopedCount:%d", slot, looped);
            // What follows that end was read in the next loop of the medium.
            while (AVFormaterQueue::Node* node = queue.tailNode()) {
                AVBuffer* b = queue.remove_r(node);
                const bool end = isEof(b) && b->getIntValue(kKeySerial, 0) == serial;
                giveBack(b);
                if (end) break;
            }
        }
    }
    // Left at the tail, this end would be set aside and put back by the loops below, and the queue
    // would end before the new stream's packets.
    if (AVFormaterQueue::Node* tail = queue.tailNode()) {
        if (sameLoopEof(tail->item)) {
            FMT_LOGI("switch stream:%d drop eof loopedCount:%d", slot, looped);
            giveBack(queue.remove_r(tail));
        }
    }
    std::vector<AVBuffer*> aside; // newest first
    while (AVFormaterQueue::Node* node = queue.tailNode()) {
        AVBuffer* b = node->item;
        // Only a packet before the switch time stops the walk; control buffers are stepped over
        // whatever their position.
        if (isPacket(b) && packetPts(b) < switchTime) break;
        queue.remove_r(node);
        if (isPacket(b)) {
            giveBack(b);
        } else {
            aside.push_back(b);
        }
    }
    // Walking the newest-first list backwards restores the original order of the control buffers:
    // C1, C2 were set aside as C2, C1 and go back as C1, C2.
    for (auto it = aside.rbegin(); it != aside.rend(); ++it) {
        AVBuffer* b = *it;
        queue.pushBack_r(b);
    }
}

// Offers the switch to the demuxer and, if it is taken, sets the seek targets, which hold back the
// next switch in testSwitchStream until they are -1 again. A segment time replaces the switch time
// for these targets only; the caller trims by the pts it found itself.
int AVFormater::switchStreamInternal(AVFormaterInfo& info, AVBuffer* b) {
    mAudioEndEof.store(0, kRelaxed);
    auto switchTime = static_cast<int64_t>(b->getInt64Value(kKeySeekTime, static_cast<unsigned long long>(-1)));
    if (configInt(42173, 0) != 0) {
        const long long segmentTime = getSwitchTimeBySegmentIndex(b);
        if (segmentTime >= 0) {
            FMT_LOGI("switch stream by segment index, seekTime:%lld, segmentTime:%lld",
                     static_cast<long long>(switchTime), segmentTime);
            switchTime = segmentTime;
        }
    }
    Light<AVSource> current = demuxer();
    const int result = current ? current->write(b) : -1;
    if (result == 0) {
        FMT_LOGI("-----------write flush codec start");
        if (switchTime >= 0) {
            const auto slot = static_cast<int>(b->getInt64Value(kKeySwitchSlot, static_cast<unsigned long long>(-1)));
            if (slot == kAudioSlot && current->getPtrValue(521) != 0) {
                info.seekTargets[kAudioSlot] = switchTime;
            } else {
                for (int i = 0; i < kSlots; ++i) {
                    if (hasStream(i)) info.seekTargets[i] = switchTime;
                }
            }
        }
    }
    return result;
}

// Applies only to a switch of slot 0 with a known time. Any negative result makes the caller keep
// the time it already had.
long long AVFormater::getSwitchTimeBySegmentIndex(AVBuffer* b) {
    const auto slot = static_cast<int64_t>(b->getInt64Value(kKeySwitchSlot, static_cast<unsigned long long>(-1)));
    const auto time = static_cast<int64_t>(b->getInt64Value(kKeySeekTime, static_cast<unsigned long long>(-1)));
    if (slot != 0 || time < 0 || !hasStream(0)) return -1;
    Light<AVSource> current = demuxer();
    if (!current) return -1;
    return current->getValue(582, b, 8);
}

// The demuxer must be started before testSwitchStream can write a pending switch to it. A failed
// start closes it, posts the error and leaves info as it was.
int AVFormater::openSwitchStream(AVFormaterInfo& info) {
    if (Light<AVSource> current = demuxer()) {
        const int started = current->start();
        if (started < 0) {
            {
                // The scope ends before postMessage, so the message is not sent with this mutex
                // held.
                yqbkit::ScopedLock lock(mDemuxerMutex);
                current->close();
            }
            postMessage(kMsgIsError, kModulePlayerWrapper, started, 6);
            return started;
        }
    }
    const int result = testSwitchStream(info);
    FMT_LOGI("info.open_type:%d", info.open_type);
    info.opened = 1;
    info.open_type = 0;
    return result;
}

// Detects that a stream's dts has run backwards and queues a marker in that slot. Audio is checked
// on each packet with a dts, other slots only when flags is exactly 1.
void AVFormater::testSplit(AVFormaterInfo& info, int flags, int slot, int64_t dts) {
    if (slot < 0 || slot >= kSlots) return;
    if (flags != 1 && slot != kAudioSlot) return;
    // A packet without a dts (MPEG-PS leaves some without times) says
    // nothing of the stream running backwards.
    if (dts == kNoTime) return;
    const int64_t last = mParameter.mLastDts[slot];
    // The first dts has nothing to compare with and is only recorded; an equal dts is not a split.
    if (last != kNoTime && dts < last) {
        // The split is marked either as an end of stream carrying kSplitEndCode or as a flush
        // control buffer. Option 25202 forces the first form even when mSplitWithFlush is set.
        if (mSplitWithFlush == 0 || optInt(25202, 0) != 0) {
            writeEofBuffer(mParameter, info.serial, kSplitEndCode, slot);
        } else {
            AVBuffer* marker = new AVCtlPack1(kCtlFlush, kKeyFlushFlag, 0);
            enqueue(slot, marker);
        }
        FMT_LOGI("write %s eof pts:%lld,prev:%lld", slot == 0 ? "video" : "audio", static_cast<long long>(dts),
                 static_cast<long long>(last));
    }
    // Stored after a split too, so one jump gives one marker: for 9000, 100, 200 only the step to
    // 100 is marked.
    mParameter.mLastDts[slot] = dts;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
