/*
 * Judges when streams have run dry and, in a separate pass, keeps buffering until they are filled
 * again. Both policies read numbered statuses through a proxy and act on the pipeline by sending
 * it numbered events. They score streams alike: video adds 2, audio 1 and the third slot 0, so a
 * sum of 3 covers both main streams, while 2 or 1 tells which one is meant. The detector makes one
 * scan and keeps its score for later queries; the buffering pass loops, reading the statuses
 * afresh each round and asking isBufferingEnd whether to stop.
 */
#include "player/AVStreamMotions.h"

#include <utility>

#include "core/utils/AVLogger.h"
#include "core/utils/AVTime.h"
#include "core/zvm/AVBuffer.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AVStreamMotions.cpp";

// Expands to a use of this, so it works only inside member functions; the free configuration
// helpers below cannot log with it.
#define MO_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

// Weight of a ready stream per slot: 3 means video and audio.
constexpr int kWeights[3] = {2, 1, 0};

// Packs the slot above the low 16 bits: number 28 for slot 1 becomes 28 + 65536 = 65564. Slot 0
// leaves the number unchanged, so calls without a slot read the video or stream-independent
// status.
constexpr int key(int number, int slot) { return number | (slot << 16); }

} // namespace

// On a miss the inserted 0 is read straight back, so the field is overwritten with 0 and loses any
// earlier default. A value of another type leaves the field alone.
void motionConfigInt(AVMotionConfig& config, int key, int32_t& field) {
    auto it = config.find(key);
    if (it == config.end()) it = config.emplace(key, AVMotionValue(int32_t{0})).first;
    if (const int32_t* v = std::get_if<int32_t>(&it->second)) field = *v;
}

void motionConfigInt64(AVMotionConfig& config, int key, int64_t& field) {
    auto it = config.find(key);
    if (it == config.end()) it = config.emplace(key, AVMotionValue(int32_t{0})).first;
    if (const int64_t* v = std::get_if<int64_t>(&it->second)) field = *v;
}

// ---------------------------------------------------------------------------
// Detect motion

AVStreamBufferingDetectMotion::AVStreamBufferingDetectMotion(const Strong<AVStreamMotionProxy>& proxy)
    : mProxy(proxy) {}
AVStreamBufferingDetectMotion::AVStreamBufferingDetectMotion(Strong<AVStreamMotionProxy>&& proxy)
    : mProxy(std::move(proxy)) {}
AVStreamBufferingDetectMotion::AVStreamBufferingDetectMotion(const Strong<AVStreamMotionProxy>& proxy,
                                                             const AVMotionConfig& config)
    : mProxy(proxy) {
    // settingConfig takes a mutable map and may insert missing keys, so it works on a copy and the
    // caller's const map stays as it was.
    AVMotionConfig copy(config);
    settingConfig(copy);
}
AVStreamBufferingDetectMotion::AVStreamBufferingDetectMotion(Strong<AVStreamMotionProxy>&& proxy,
                                                             AVMotionConfig&& config)
    : mProxy(std::move(proxy)) {
    settingConfig(config);
}
AVStreamBufferingDetectMotion::~AVStreamBufferingDetectMotion() { mProxy.drop(); }

// The result is subtracted from the time under key 34, so an override has to count on the same
// clock and in the same unit.
int64_t AVStreamBufferingDetectMotion::nowMs() const { return utils::AVTime::getSystemTime(); }

int AVStreamBufferingDetectMotion::status(int number, int slot) {
    return mProxy ? mProxy->getMotionStatusInt(key(number, slot)) : 0;
}

// A run that stops at startMotion's first checks leaves the previous run's values here, and one
// that answers 0 further down can still leave a non-zero sum. Neither report therefore stands in
// for startMotion's own answer.
int AVStreamBufferingDetectMotion::getMotionInfoInt(int k) {
    switch (k & 0xFFFF) {
    case 0:
        return mStall;
    case 1:
        return mSum;
    default:
        return -1;
    }
}

int AVStreamBufferingDetectMotion::startMotion() {
    if (!mProxy) return 0;
    if (status(18) == 0 || status(19) != 0) return 0;
    if (status(12) != 0 && status(11) != 0) {
        MO_LOG(AV_LOG_LEVEL_INFO, "local file play, no buffering");
        return 0;
    }
    mStall = 0;
    mSum = 0;
    mProxy->sendMotionEventInt(10, 0);
    bool bothPresent = true;
    int readerQueue[2] = {0, 0};
    // A stream counts as present only while key 20 is set and key 4, its end flag, is 0. Slot 2
    // has weight 0: it can raise the stall flag but cannot cause buffering by itself.
    for (int slot = 0; slot < 3; ++slot) {
        const int w = kWeights[slot];
        if (status(20, slot) == 0 || status(4, slot) != 0) {
            if (slot < 2) bothPresent = false;
            continue;
        }
        if (status(22, slot) > 0 || status(23, slot) == 0) continue;
        if (slot == 1 && status(24, slot) == 0) continue;
        if (slot == 0 && (status(40) != 0 || status(25) != 0 || status(26) != 0)) continue;
        const char* name = slot == 0 ? "video" : "audio";
        if (status(27, slot) != 0) continue;
        const int queued = status(28, slot);
        // Stored before the dryness test, so a stream that turns out not to be dry still counts in
        // the short-media check at the end; one skipped earlier in the loop counts as 0.
        if (slot < 2) readerQueue[slot] = queued;
        int measure;
        // This audio path yields only -1 or 0, so it never sets the stall flag: that takes 105, or
        // a positive measure once the time test below has passed.
        if (slot == 1 && status(41) != 0 && status(29, slot) != 0) {
            measure = status(31, slot) < status(30, slot) ? -1 : 0;
        } else {
            measure = status(32, slot);
        }
        if (measure == 0 && queued == 0) {
            mSum += w;
        } else if (measure == 105) {
            mSum += w;
            mStall = 1;
        } else {
            // Inconclusive measures count as dry only once at least 301 have passed since the time
            // under key 34: with 1000 stored, 1300 is still skipped and 1301 counts. A stored time
            // of 0 or less never qualifies.
            const int64_t seekTime = mProxy->getMotionStatusInt64(34);
            if (seekTime > 0 && nowMs() - seekTime >= 301) {
                mSum += w;
                if (measure > 0) mStall = 1;
            } else {
                continue;
            }
        }
        MO_LOG(AV_LOG_LEVEL_INFO, "%s will buffering.bufferring:%d,i:%d,dqn:%d,fqn:%d", name, mSum, slot,
               status(33, slot), queued);
    }
    if (mSum == 0) return 0;
    // A sum of 1 means only audio ran dry; playback then goes on without buffering while key 36 is
    // still 0.
    if (status(39) != 0 && mSum == 1 && status(21) != 0 && status(36) == 0) {
        MO_LOG(AV_LOG_LEVEL_INFO, "buffering detector: skip buffering before first frame");
        return 0;
    }
    // With one stream dry and both present, key 37 of the other stream decides: a sum of 2 (video
    // dry) looks at audio, a sum of 1 looks at video. A 0 there cancels buffering.
    if (mSum != 3 && bothPresent && status(42) == 2) {
        if (mSum == 2) {
            if (status(37, 1) == 0) {
                MO_LOG(AV_LOG_LEVEL_INFO, "buffering detector: audio formater stack == 0");
                return 0;
            }
        } else if (status(37) == 0) {
            MO_LOG(AV_LOG_LEVEL_INFO, "buffering detector: video formater stack == 0");
            return 0;
        }
    }
    if (status(17) == 0 && readerQueue[0] + readerQueue[1] == 0) {
        MO_LOG(AV_LOG_LEVEL_INFO, "buffering detector: media to short");
        return 0;
    }
    MO_LOG(AV_LOG_LEVEL_INFO, "-----------will buffering start----------");
    return 1;
}

// ---------------------------------------------------------------------------
// Buffering motion

AVStreamBufferingMotion::AVStreamBufferingMotion(const Strong<AVStreamMotionDataProxy>& proxy) : mProxy(proxy) {}
AVStreamBufferingMotion::AVStreamBufferingMotion(Strong<AVStreamMotionDataProxy>&& proxy)
    : mProxy(std::move(proxy)) {}
AVStreamBufferingMotion::AVStreamBufferingMotion(const Strong<AVStreamMotionDataProxy>& proxy,
                                                 const AVMotionConfig& config)
    : mProxy(proxy) {
    // The copy takes the insertions settingConfig makes. Called from a constructor, settingConfig
    // resolves to this class's version, so a derived override does not run here.
    AVMotionConfig copy(config);
    settingConfig(copy);
}
AVStreamBufferingMotion::AVStreamBufferingMotion(Strong<AVStreamMotionDataProxy>&& proxy, AVMotionConfig&& config)
    : mProxy(std::move(proxy)) {
    settingConfig(config);
}
AVStreamBufferingMotion::~AVStreamBufferingMotion() { mProxy.drop(); }

int64_t AVStreamBufferingMotion::nowMs() const { return utils::AVTime::getSystemTime(); }

// A map without key 13 resets mIgnoreVideo to 0, and isBufferingEnd reacts to the exact value 1
// only.
void AVStreamBufferingMotion::settingConfig(AVMotionConfig& config) { motionConfigInt(config, 13, mIgnoreVideo); }

int AVStreamBufferingMotion::status(int number, int slot) {
    return mProxy ? mProxy->getMotionStatusInt(key(number, slot)) : 0;
}

// Keys 59 and 61 are read once, so changing them mid-pass has no effect until the next run. Key 62
// is tested before the first round and after each one, key 1 at the head of each. Event 16 closes
// every run that has a proxy, even when no round took place.
int AVStreamBufferingMotion::startMotion() {
    if (!mProxy) return 0;
    const int earlyEnd = status(59);
    const int passByPass = status(61);
    if (status(62) != 0) {
        if (passByPass == 1) {
            while (status(1) != 0) {
                mProxy->sendMotionEventInt(13, 0);
                if (isBufferingEnd()) break;
                mProxy->sendMotionEventInt(17, 0);
                if (status(62) == 0) break;
            }
        } else {
            for (int i = 0; status(1) != 0; ++i) {
                mProxy->sendMotionEventInt(14, i);
                if (status(63) != 0) {
                    // With key 59 at 1 the end test can run twice in one round, the first time
                    // before event 15, which is skipped if buffering is already over.
                    if (earlyEnd == 1 && isBufferingEnd()) break;
                    mProxy->sendMotionEventInt(15, 0);
                }
                if (isBufferingEnd()) break;
                mProxy->sendMotionEventInt(17, 0);
                if (status(62) == 0) break;
            }
        }
    }
    mProxy->sendMotionEventInt(16, 0);
    return 0;
}

// More than a query: each call may move a video buffer and send events 11 and 12, so an extra call
// has effects. Without a proxy it answers true, so a caller's loop would not spin.
bool AVStreamBufferingMotion::isBufferingEnd() {
    if (!mProxy) return true;
    const bool guard = status(17) != 0 ? status(19) != 0 : true;
    bool renderReady = true;
    bool allReady = true;
    int sum = 0;
    for (int slot = 0; slot < 3; ++slot) {
        const int w = kWeights[slot];
        const int valid = status(20, slot);
        const int eof = status(4, slot);
        // An absent or ended stream gets its weight at once, so it cannot hold buffering open:
        // with no video, 2 is granted and audio needs to add only 1.
        if (valid == 0 || eof != 0) {
            MO_LOG(AV_LOG_LEVEL_INFO, "buffering end: stream %d, stream valid: %d, stream eof: %d", slot, valid, eof);
            sum += w;
            continue;
        }
        if (slot == 0 && (status(25) != 0 || status(26) != 0)) {
            MO_LOG(AV_LOG_LEVEL_INFO, "buffering end: video stream, radio mode: %d, radio mode hurry: %d", status(25),
                   status(26));
            sum += 2;
            continue;
        }
        MO_LOG(AV_LOG_LEVEL_INFO, "check %s buffering end----------", slot == 1 ? "audio" : "video");
        bool q = false;
        bool durationTest = true;
        if (slot == 0 && status(5) != 0) {
            if (status(43) != 0) {
                AVBuffer* buffer = nullptr;
                if (mProxy->pullMotionData(buffer, 0, 10) == 0 && buffer != nullptr) {
                    const int kind = buffer->bufType();
                    if (kind == kBufferVideo) {
                        MO_LOG(AV_LOG_LEVEL_INFO, "send video buffer in buffering end when directly buffering");
                    }
                    if (kind == kBufferControl || kind == kBufferVideo) {
                        // A non-zero result means the buffer was not taken, so it is given back
                        // here; after 0 this code must not touch it again.
                        if (mProxy->writeMotionDataBack(buffer, 0) != 0 && buffer != nullptr) buffer->giveBack();
                    } else {
                        // Neither a control nor a frame: it goes back to its pool.
                        buffer->giveBack();
                    }
                }
            }
        } else if (slot == 1 && status(29, slot) != 0) {
            q = status(44, slot) != 0;
            durationTest = false;
        }
        if (durationTest) {
            // With mIgnoreVideo at 1 the slot is credited right here, skipping event 11 and the
            // queue checks.
            if (status(40) != 0) {
                if (mIgnoreVideo == 1) {
                    MO_LOG(AV_LOG_LEVEL_INFO, "ignore check video stream buffer");
                    sum += w;
                    continue;
                }
                q = true;
            } else {
                q = false;
            }
        }
        // Sent before the needed size, decoder state and queue size are read, so whatever the
        // proxy updates on this event already shows in the values below.
        mProxy->sendMotionEventInt(11, slot);
        const int need = status(45, slot);
        const bool decoderEnough = status(46, slot) != 0;
        const int size = status(22, slot);
        // Reaching the needed size keeps allReady true but earns no weight by itself; the branches
        // below look at q, the decoder, the reader queue and the guard instead.
        const bool renderEnough = decoderEnough || size >= need || q;
        if (!renderEnough) allReady = false;
        renderReady = renderEnough;
        MO_LOG(AV_LOG_LEVEL_INFO,
               "check %d outerQueueEnough: %d, renderEnough: %d, decoder enough: %d, need size: %d, queue size: %d",
               slot, q ? 1 : 0, renderEnough ? 1 : 0, decoderEnough ? 1 : 0, need, size);
        const char* name = slot == 1 ? "audio" : "video";
        if ((q || decoderEnough) && status(47, slot) != 0) {
            MO_LOG(AV_LOG_LEVEL_INFO, "%s stream queue size inputer:%d,decoder:%d,player:%d,outEmpty:%d", name,
                   status(28, slot), status(33, slot), size, status(29, slot) != 0 ? status(23, slot) : -255);
            MO_LOG(AV_LOG_LEVEL_INFO, "%s stream stack size.inputer:%d,decoder:%d,maxfull:%d", name, status(48, slot),
                   status(37, slot), status(49, slot));
            MO_LOG(AV_LOG_LEVEL_INFO, "info inputer enough:%s, stack block: %d", status(50) != 0 ? "yes" : "no",
                   status(51, slot));
            sum += w;
        } else if (guard && (status(28, slot) == 0 || decoderEnough)) {
            sum += w;
        } else if (status(39) != 0 && slot == 1 && status(35) == 0) {
            sum += 1;
        }
    }
    // Reads the block state of the stream that is ready: video for a sum of 2, otherwise audio. If
    // it is blocked and the other stream's reader queue is empty, the missing weight is granted
    // and the sum becomes 3.
    const int blocked = status(51, sum == 2 ? 0 : 1);
    if (sum != 3 && blocked != 0) {
        if (sum == 2 && status(28, 1) == 0) {
            MO_LOG(AV_LOG_LEVEL_INFO, "buffering end: audio formater queue size == 0");
            sum = 3;
        } else if (sum == 1 && status(28) == 0) {
            MO_LOG(AV_LOG_LEVEL_INFO, "buffering end: video formater queue size == 0");
            sum = 3;
        }
    }
    const int loadControl = status(52);
    const int readerEnough = status(50);
    MO_LOG(AV_LOG_LEVEL_INFO, "render ready = %d, stack full S_OK: %d, load control valid: %d", renderReady ? 1 : 0,
           readerEnough, loadControl);
    // Here the answer under key 53 decides alone: a 0 keeps buffering going even with a sum of 3,
    // and the timeout below is not reached.
    if (allReady && loadControl != 0 && !guard && readerEnough == 0) {
        const int answer = status(53);
        MO_LOG(AV_LOG_LEVEL_INFO, "buffering end: custom buffering control result: %d", answer);
        if (answer != 0) {
            MO_LOG(AV_LOG_LEVEL_INFO, "-------> buffering end<----------");
            return true;
        }
        return false;
    }
    if (sum == 3) {
        MO_LOG(AV_LOG_LEVEL_INFO, "-------> buffering end<----------");
        return true;
    }
    // With load control on, the timeout applies only if key 55 is positive; otherwise it is 0,
    // which disables it.
    const int timeout = (loadControl == 0 || status(55) > 0) ? status(54) : 0;
    const int64_t elapsed = nowMs() - mProxy->getMotionStatusInt64(56);
    // Strictly greater: with a timeout of 5000, 5000 elapsed sends nothing and 5001 sends event
    // 12. The answer is still false, so the pass ends only through a later check or a status
    // change, and the event can repeat each round until then.
    if (timeout > 0 && elapsed > timeout) {
        MO_LOG(AV_LOG_LEVEL_INFO, "buffering time out: %d, now duration: %lld", timeout,
               static_cast<long long>(elapsed));
        mProxy->sendMotionEventInt(12, 0);
    }
    return false;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
