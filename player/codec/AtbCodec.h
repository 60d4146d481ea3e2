#pragma once

#include "core/zvm/AVCodecer.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The platform AAC codecer (source 203, features 3). This platform has no
// audio converter for it yet: open fails with kNotAvailableNow, so the audio
// decoder falls back to the FFmpeg codecer.
class AtbCodec : public AVCodecer {
public:
    static constexpr int kNotAvailableNow = -12913;

    explicit AtbCodec(int ownerId);
    ~AtbCodec() override;

    // Key 234 (a hardware codecer) answers 1; the rest as AVCodecer.
    int getIntValue(int key, int defaultValue) const override;
    // kNotAvailableNow, logged.
    int open() override;
    void flush() override {}
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
