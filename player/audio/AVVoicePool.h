#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/yqbkit/BaseRef.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/Strong.h"
#include "player/audio/AVVoice.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// A buffer (type 16) that carries one counted reference to a voice (object
// key 1057), to hand voices to and from the voice pool. Its int keys 52, 53,
// 54, 65 and 145 are the voice's; 215 is the voice's type id (-1 without one).
class AVVoiceBuffer : public AVBuffer {
public:
    static constexpr int kKeyVoice = 1057;
    static constexpr int kKeyVoiceType = 215;

    AVVoiceBuffer();
    // Holds another voice buffer's voice as well (nothing for another type).
    explicit AVVoiceBuffer(AVBuffer* other);
    // Releases the voice.
    ~AVVoiceBuffer() override;

    int setStrong(int key, const Strong<BaseRef>& object) override;
    // -1 (out emptied) without a voice.
    int getStrong(int key, Strong<BaseRef>& out) const override;
    int getIntValue(int key, int defaultValue) const override;

    AVVoice* voice() const { return mVoice.get(); }

private:
    Strong<AVVoice> mVoice;
};

// Keeps opened voices between players, so that the next player with the same
// audio format takes a voice whose device already runs. One process-wide
// instance (getVoicePool); pooled voices stay started and play silence.
//
// Threads: the outlets of several players call it; the entries change under
// one mutex. Voice operations that may wait for a device (stopping and
// closing a voice the pool lets go) run after the mutex is released.
//
// Ownership: counted (the base kit's BaseRef, starting at 1); each entry owns
// a voice buffer, which owns a reference to its voice.
class AVVoicePool : public yqbkit::BaseRef {
public:
    // The process-wide pool, made on first use and never destroyed; the
    // caller gets a reference of its own.
    static yqbkit::RefPtr<AVVoicePool> getVoicePool();

    // Keeps at most the process-wide integer 9 voices (2 when it is 0).
    AVVoicePool();
    // Stops and closes every pooled voice.
    ~AVVoicePool() override;
    AVVoicePool(const AVVoicePool&) = delete;
    AVVoicePool& operator=(const AVVoicePool&) = delete;

    // A pooled voice of that type, format, rate and channels: a running one
    // with the same samples per frame first, then a stopped one, then one
    // resized to frameSampleNB. The voice is attached to owner (its parent)
    // and prepared (mute, duration, serial, status reset). 0 with out set, -1
    // when none fits.
    int getReuseVoice(Strong<AVVoice>& out, int voiceId, int format, int sampleRate, int channels, int frameSampleNB,
                      int mute, int64_t duration, AVSource* owner, int serial);
    // Pools the buffer's voice, detached from its outlet, with its queue
    // emptied (its blocks copied into keep when keep is not null); the oldest
    // entry is evicted (stopped and closed) when the pool is full. -1 (the
    // caller keeps and closes its voice) for a null buffer or one without a
    // voice, while deactivated, for a voice already pooled, or when a running
    // voice of the same type and parameters is pooled.
    int pushVoiceBack(AVBuffer* voiceBuffer, AVBlockQueue* keep);
    // Refuses voices and stops (without closing) every pooled one; pooled
    // voices are still handed out.
    void inActiveVoicePool();
    void activeVoicePool();
    // Stops the buffer's voice and closes it when asked. -1 for a null buffer
    // or one without a voice.
    static int stopVoiceBuffer(AVVoiceBuffer* buffer, bool close);

    int maximumSize() const { return mMaximumSize; }
    int size() const { return mCount.load(std::memory_order_acquire); }

private:
    std::vector<AVVoiceBuffer*> mEntries; // oldest first, owned
    std::mutex mMutex;
    int32_t mMaximumSize;
    std::atomic<int32_t> mInactive{0};
    // mEntries.size(), written under the mutex, read without it.
    std::atomic<int32_t> mCount{0};
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
