#pragma once

#include "core/zvm/AVCodecer.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The hardware video codecer (source 2, features 3). This platform has no
// hardware decoding session yet: open fails with kNotAvailableNow, so the
// video decoder falls back to the FFmpeg codecer.
class VtbCodec : public AVCodecer {
public:
    // The decoding session's "not available now" status.
    static constexpr int kNotAvailableNow = -12913;

    explicit VtbCodec(int ownerId);
    ~VtbCodec() override;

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
