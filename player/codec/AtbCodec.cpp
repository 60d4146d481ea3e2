#include "player/codec/AtbCodec.h"

#include "core/utils/AVLogger.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

AtbCodec::AtbCodec(int ownerId) : AVCodecer(203, 3, ownerId) {}

AtbCodec::~AtbCodec() = default;

int AtbCodec::getIntValue(int key, int defaultValue) const {
    return valueKey(key) == 234 ? 1 : AVCodecer::getIntValue(key, defaultValue);
}

int AtbCodec::open() {
    av_logger_cprintf(AV_LOG_LEVEL_WARN, "didi", this, "AtbCodec.cpp", __func__, __LINE__, "not available now");
    return kNotAvailableNow;
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
