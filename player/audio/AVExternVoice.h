#pragma once

#include <cstdint>
#include <mutex>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/TraitObject.h"
#include "player/audio/AVVoice.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// What the host's audio sink is told when it opens.
struct ExternVoiceParams {
    int32_t sampleRate;
    int32_t samplesPerFrame;
    int32_t bytesPerSample;
    int32_t channels;
    int32_t sampleFormat; // FFmpeg's sample format
    int32_t interleaved;  // 1 interleaved, 0 planar
    int64_t duration;     // ms
};

// One frame for the host's sink; it and its arrays are valid only during the call.
struct ExternVoiceFrame {
    uint8_t** planes; // 8 pointers: only the first for an interleaved sink, one per channel for a planar one
    int32_t size;     // bytes per plane
    int32_t samples;  // per channel
    int64_t pts;      // ms
};

// The host's audio sink: player trait 1. The host implements it; the voice
// calls it on the outlet's thread (pause and resume may come from any thread).
class ExternVoiceTrait : public ondrix::zvplayer::TraitObject {
public:
    static constexpr ondrix::zvplayer::TraitType kTraitType = 1;

    // 0 on success.
    virtual int open(const ExternVoiceParams* params) = 0;
    virtual void write(const ExternVoiceFrame* frame) = 0;
    virtual int pause() = 0;
    virtual int resume() = 0;
    virtual int flush() = 0;
    virtual void close() = 0;
    // ms of audio the sink holds.
    virtual int getLatency(int value) = 0;
};

// Voice 312: hands PCM frames to the host's sink (the player's trait 1,
// found through the parent's object 181 when the voice is made). It opens,
// pauses, resumes, flushes and closes the sink along with itself, but never
// starts or stops it: a stopped voice drops the PCM written to it.
class AVExternVoice : public AVVoice {
public:
    explicit AVExternVoice(AVSource* parent);
    // Releases the sink.
    ~AVExternVoice() override;

    // -1 without a sink; the sink's non-zero open result as is.
    int open() override;
    void close() override;
    void stop() override;
    // Control 1 flushes, 4 starts, 3 stops a started voice (then the base
    // handles each); PCM goes to the sink while started. 0, or -1 for a null buffer.
    int write(AVBuffer* buffer) override;
    int pause() override;
    int resume() override;
    int flush() override;
    int getLatency(int value) const override;

    ExternVoiceTrait* sink() const { return mExtVoice.get(); }

protected:
    int writeBlock(AVBuffer* buffer);

private:
    yqbkit::RefPtr<ExternVoiceTrait> mExtVoice;
    std::mutex mMutex; // pause and resume
    int32_t mSkipBufferWritingIn = 0;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
