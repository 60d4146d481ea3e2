#include "player/codec/VtbCodec.h"

#include "core/utils/AVLogger.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

VtbCodec::VtbCodec(int ownerId) : AVCodecer(2, 3, ownerId) {}

VtbCodec::~VtbCodec() = default;

int VtbCodec::getIntValue(int key, int defaultValue) const {
    return valueKey(key) == 234 ? 1 : AVCodecer::getIntValue(key, defaultValue);
}

int VtbCodec::open() {
    av_logger_cprintf(AV_LOG_LEVEL_WARN, "didi", this, "VtbCodec.cpp", __func__, __LINE__, "not available now");
    return kNotAvailableNow;
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
