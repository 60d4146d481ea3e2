#pragma once

#include <cstdint>

#include "core/zvm/TraitObject.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// How the audio graph opens the host's audio processor trait.
struct AudioProcessorOpenRecord {
    int32_t sampleRate;
    int32_t reserved1;   // 0
    int32_t reserved2;   // 0
    int32_t channels;    // at most 8
    int32_t format;      // 8: FFmpeg's 32-bit float planar
    int32_t reserved3;   // 0
    int64_t streamValue; // the stream's 64-bit value 51, narrowed to 32 bits
};

// One float planar frame, processed in place; valid during the call only.
struct AudioProcessorFrame {
    float** planes; // one per channel, at most 8
    int32_t reserved; // 0
    int32_t samples;  // per channel
    int64_t pts;      // ms
};

// The host's audio processor: player trait 3. The host implements it; the
// audio graph calls it on its thread with every float planar frame once
// opened. Results are not used.
class AudioProcessorTrait : public ondrix::zvplayer::TraitObject {
public:
    static constexpr ondrix::zvplayer::TraitType kTraitType = 3;

    virtual int open(const AudioProcessorOpenRecord* record) = 0;
    virtual int process(const AudioProcessorFrame* frame) = 0;
    virtual int close() = 0;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
