/*
 * Keeps audio voices that an outlet has finished with, so that a later stream of the same voice
 * type, sample format, rate and channel count can take one over. pushVoiceBack wraps the voice in
 * a new AVVoiceBuffer, detaches it from playback and drains it; getReuseVoice takes the best match
 * off the list, attaches it again and gives it the new stream's settings. A mutex guards the list,
 * and an atomic count mirrors its size for a check without the lock. Voices leaving the pool for
 * good are stopped and closed after the lock is released.
 */
#include "player/audio/AVVoicePool.h"

#include <algorithm>
#include <utility>

#include "core/utils/AVLogger.h"
#include "core/zvm/ZVGlobalConfig.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AVVoicePool.cpp";

#define POOL_LOG(...) av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

constexpr int kKeySampleFormat = 52;
constexpr int kKeyFrameSamples = 53;
constexpr int kKeyChannels = 54;
constexpr int kKeySampleRate = 65;
constexpr int kKeyMute = 145;
constexpr int kKeyDuration = 51;
constexpr int kKeySerial = 96;
constexpr int kKeyAttached = 1058;
constexpr int kKeyRunning = 1059;
constexpr int kGlobalPoolSize = 9;
constexpr int kDefaultPoolSize = 2;

// A value the voice cannot answer reads as -1, so it matches only when the wanted value is -1 too.
bool sameStream(AVVoice* a, int format, int rate, int channels) {
    return a->getIntValue(kKeySampleFormat, -1) == format && a->getIntValue(kKeySampleRate, -1) == rate &&
           a->getIntValue(kKeyChannels, -1) == channels;
}

} // namespace

// -------------------------------------------------------------- AVVoiceBuffer

AVVoiceBuffer::AVVoiceBuffer() : AVBuffer(kBufferVoice) {}

// Takes over just the voice reference, nothing else of the other buffer. A null buffer or one of
// another type leaves this one without a voice.
AVVoiceBuffer::AVVoiceBuffer(AVBuffer* other) : AVBuffer(kBufferVoice) {
    if (other != nullptr && other->bufType() == kBufferVoice) other->getStrong(kKeyVoice, mVoice);
}

AVVoiceBuffer::~AVVoiceBuffer() = default;

int AVVoiceBuffer::setStrong(int key, const Strong<BaseRef>& object) {
    if (valueKey(key) != kKeyVoice) return AVBuffer::setStrong(key, object);
    mVoice.reset(object);
    return 0;
}

int AVVoiceBuffer::getStrong(int key, Strong<BaseRef>& out) const {
    if (valueKey(key) != kKeyVoice) return AVBuffer::getStrong(key, out);
    if (!mVoice) {
        // Clears out on failure, so the caller is not left with whatever reference it held before.
        out.drop();
        return -1;
    }
    out.reset(mVoice);
    return 0;
}

// Stream keys are answered by the wrapped voice itself, so they follow later changes such as a
// resize. Without a voice they give defaultValue, but the voice type gives -1 whatever the default
// is.
int AVVoiceBuffer::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
    case kKeySampleFormat:
    case kKeyFrameSamples:
    case kKeyChannels:
    case kKeySampleRate:
    case kKeyMute:
        return mVoice ? mVoice->getIntValue(key, defaultValue) : defaultValue;
    case kKeyVoiceType:
        return mVoice ? mVoice->voiceType() : -1;
    default:
        return AVBuffer::getIntValue(key, defaultValue);
    }
}

// ---------------------------------------------------------------- AVVoicePool

yqbkit::RefPtr<AVVoicePool> AVVoicePool::getVoicePool() {
    // The local static is initialised once even when several threads make the first call. As a raw
    // pointer it gets no destructor call at program exit.
    static AVVoicePool* pool = new AVVoicePool();
    return yqbkit::RefPtr<AVVoicePool>(pool);
}

AVVoicePool::AVVoicePool() {
    const int size = ZVGlobalConfig::singleton()->getIntValue(kGlobalPoolSize, kDefaultPoolSize);
    // A configured size of 0 or below falls back to 2, so there is room for at least one voice.
    mMaximumSize = size > 0 ? size : kDefaultPoolSize;
    POOL_LOG("voice pool log. maximumSize: %d", mMaximumSize);
}

AVVoicePool::~AVVoicePool() {
    std::vector<AVVoiceBuffer*> entries;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Takes the whole list under the lock, so the stops and closes below run without holding
        // it.
        entries.swap(mEntries);
        mCount.store(0, std::memory_order_release);
    }
    for (AVVoiceBuffer* entry : entries) {
        stopVoiceBuffer(entry, true);
        entry->giveBack();
    }
}

int AVVoicePool::stopVoiceBuffer(AVVoiceBuffer* buffer, bool close) {
    if (buffer == nullptr || buffer->voice() == nullptr) return -1;
    AVVoice* voice = buffer->voice();
    voice->stop();
    if (close) voice->close();
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, nullptr, kFile, __func__, __LINE__,
                      "voice pool log. av_voice_pool: voice stop: %p", static_cast<void*>(voice));
    return 0;
}

int AVVoicePool::getReuseVoice(Strong<AVVoice>& out, int voiceId, int format, int sampleRate, int channels,
                               int frameSampleNB, int mute, int64_t duration, AVSource* owner, int serial) {
    POOL_LOG("voice pool log. voiceId: %d, format: %d, sampleRate: %d, channels: %d, frameSampleNB: %d, mute: %d",
             voiceId, format, sampleRate, channels, frameSampleNB, mute);
    // Skips the lock when the pool is empty. A push that lands just after this check is simply
    // missed, and the caller gets -1.
    if (mCount.load(std::memory_order_acquire) == 0) {
        POOL_LOG("empty queue");
        return -1;
    }
    AVVoiceBuffer* removed = nullptr;
    Strong<AVVoice> dropped; // a voice that could not be resized
    {
        std::lock_guard<std::mutex> lock(mMutex);
        int best = -1;
        int paramMatch = -1;
        int sizeMismatch = -1;
        // Ranks the candidates in one pass. For a request of 1024 samples per frame and entries of
        // 2048, 1024 idle and 1024 running, sizeMismatch becomes 0, paramMatch 1 and best 2, so
        // entry 2 is chosen. Without the running one it would be entry 1, and with the first alone
        // entry 0, which must then be resized.
        for (size_t i = 0; i < mEntries.size(); ++i) {
            AVVoice* v = mEntries[i]->voice();
            if (v == nullptr || v->voiceType() != voiceId || !sameStream(v, format, sampleRate, channels)) continue;
            if (v->getIntValue(kKeyFrameSamples, -1) == frameSampleNB) {
                if (v->getIntValue(kKeyRunning, 0) == 1) {
                    best = static_cast<int>(i);
                    break;
                }
                if (paramMatch < 0) paramMatch = static_cast<int>(i);
            } else if (sizeMismatch < 0) {
                sizeMismatch = static_cast<int>(i);
            }
        }
        const int chosen = best >= 0 ? best : (paramMatch >= 0 ? paramMatch : sizeMismatch);
        if (chosen < 0) return -1;
        removed = mEntries[static_cast<size_t>(chosen)];
        mEntries.erase(mEntries.begin() + chosen);
        mCount.store(static_cast<int32_t>(mEntries.size()), std::memory_order_release);
        AVVoice* v = removed->voice();
        // The caller's reference is taken before the entry is given back, so the voice outlives
        // its wrapper.
        out.reset(v);
        v->addSource(owner);
        if (chosen == best || chosen == paramMatch) {
            v->setIntValue(kKeyAttached, 1);
            POOL_LOG(chosen == best ? "voice pool log. find best-matched AVVoice: %p"
                                    : "voice pool log. find paramters-matched AVVoice: %p",
                     static_cast<void*>(v));
        } else if (v->setIntValue(kKeyFrameSamples, frameSampleNB) != 0) {
            // The resize was refused. The reference moves to dropped so that the voice is stopped
            // and closed after the lock is left, and the call reports no match.
            dropped = std::move(out);
        } else {
            v->setIntValue(kKeyAttached, 1);
            POOL_LOG("voice pool log. find sampleNumber-unmatched AVVoice: %p", static_cast<void*>(v));
        }
    }
    if (dropped) {
        stopVoiceBuffer(removed, true);
        removed->giveBack();
        return -1;
    }
    removed->giveBack();
    AVVoice* v = out.get();
    // Replaces what the previous stream left behind. The serial matters because a block voice
    // skips queued blocks whose serial is not current; statusReset clears a hold that would
    // otherwise carry over.
    v->setIsMute(mute);
    v->setInt64Value(kKeyDuration, static_cast<unsigned long long>(duration));
    v->setIntValue(kKeySerial, serial);
    v->statusReset();
    return 0;
}

int AVVoicePool::pushVoiceBack(AVBuffer* voiceBuffer, AVBlockQueue* keep) {
    POOL_LOG("voice pool log.");
    Strong<AVVoice> voice;
    if (voiceBuffer == nullptr || voiceBuffer->bufType() != kBufferVoice ||
        voiceBuffer->getStrong(AVVoiceBuffer::kKeyVoice, voice) != 0 || !voice) {
        return -1;
    }
    AVVoiceBuffer* evicted = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Checked under the same lock that inActiveVoicePool holds while setting the flag. A push
        // therefore either finishes first, and its voice is among those stopped, or is refused
        // here.
        if (mInactive.load(std::memory_order_acquire) != 0) return -1;
        const int type = voiceBuffer->getIntValue(AVVoiceBuffer::kKeyVoiceType, -1);
        const int frames = voice->getIntValue(kKeyFrameSamples, -1);
        for (AVVoiceBuffer* entry : mEntries) {
            AVVoice* pooled = entry->voice();
            if (pooled == nullptr) continue;
            // The same voice twice would later go to two outlets.
            if (pooled == voice.get()) return -1;
            // One running voice per set of parameters is enough, so a second is refused; a pooled
            // twin that is not running does not block the push. Every refusal comes before the
            // voice is detached or drained, so the caller still has it as it was.
            if (entry->getIntValue(AVVoiceBuffer::kKeyVoiceType, -1) == type &&
                sameStream(pooled, voice->getIntValue(kKeySampleFormat, -1), voice->getIntValue(kKeySampleRate, -1),
                           voice->getIntValue(kKeyChannels, -1)) &&
                pooled->getIntValue(kKeyFrameSamples, -1) == frames && pooled->getIntValue(kKeyRunning, 0) == 1) {
                POOL_LOG("voice pool log. repeated AVVoice: %p, current queueSize:%d", static_cast<void*>(pooled),
                         static_cast<int>(mEntries.size()));
                return -1;
            }
        }
        if (static_cast<int>(mEntries.size()) >= mMaximumSize) {
            // The front entry is the oldest, as pushes go to the back. With a maximum of 2 and A,
            // B pooled, pushing C evicts A and leaves B, C.
            evicted = mEntries.front();
            mEntries.erase(mEntries.begin());
        }
        // The pool stores its own wrapper with its own voice reference; the caller's buffer
        // remains the caller's.
        mEntries.push_back(new AVVoiceBuffer(voiceBuffer));
        mCount.store(static_cast<int32_t>(mEntries.size()), std::memory_order_release);
        POOL_LOG("voice pool log. push AVVoice: %p, queueSize: %d", static_cast<void*>(voice.get()),
                 static_cast<int>(mEntries.size()));
        // No outlet any more: its device plays silence until the voice is taken.
        voice->setIntValue(kKeyAttached, 0);
        // Copies the queued blocks into keep when it is not null, and empties the queue so the
        // next stream does not begin with this one's sound. Done under the lock, so getReuseVoice
        // cannot hand the voice out half prepared.
        voice->drainBlocks(keep);
    }
    if (evicted != nullptr) {
        stopVoiceBuffer(evicted, true);
        evicted->giveBack();
    }
    return 0;
}

void AVVoicePool::inActiveVoicePool() {
    std::vector<Strong<AVVoice>> voices;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mInactive.store(1, std::memory_order_release);
        POOL_LOG("voice pool log. av_voice_pool: stop all");
        for (AVVoiceBuffer* entry : mEntries) {
            // Strong references keep these voices alive through the loop below, even if another
            // thread takes or evicts their entries once the lock is released.
            if (entry->voice() != nullptr) voices.emplace_back(entry->voice());
        }
    }
    for (Strong<AVVoice>& v : voices) {
        // Stopped but not closed, and the entries stay in the pool.
        v->stop();
        POOL_LOG("voice pool log. av_voice_pool: voice stop: %p", static_cast<void*>(v.get()));
    }
}

// Lets pushes in again; it does not restart the voices that were stopped.
void AVVoicePool::activeVoicePool() {
    POOL_LOG("voice pool log. av_voice_pool: activate");
    mInactive.store(0, std::memory_order_release);
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
