/*
 * Supplies do-nothing defaults for playback motions and their proxies, so a derived class
 * overrides just the calls it supports.
 */
#include "core/zvm/AVStreamMotion.h"

namespace com {
namespace xq {
namespace zvm {

AVStreamMotion::~AVStreamMotion() = default;

int AVStreamMotion::updateConfig(AVMotionConfig& config) {
    // A virtual call, so a derived motion that overrides only settingConfig also gets later
    // updates.
    settingConfig(config);
    return 0;
}

void AVStreamMotion::settingConfig(AVMotionConfig&) {}

AVStreamMotionProxy::~AVStreamMotionProxy() = default;
int AVStreamMotionProxy::getMotionStatusInt(int) { return -1; }
int AVStreamMotionProxy::sendMotionEventInt(int, int) { return -1; }
// A caller cannot tell this refusal from a real status of -1.
int64_t AVStreamMotionProxy::getMotionStatusInt64(int) { return -1; }
int AVStreamMotionProxy::sendMotionEventInt64(int, long long) { return -1; }

AVStreamMotionDataProxy::~AVStreamMotionDataProxy() = default;
int AVStreamMotionDataProxy::pullMotionData(AVBuffer*&, int, int) { return -1; }
int AVStreamMotionDataProxy::writeMotionDataBack(AVBuffer*&, int) { return -1; }

} // namespace zvm
} // namespace xq
} // namespace com
