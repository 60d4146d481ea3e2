/*
 * Supplies the fallback for each stage a derived player leaves alone, so the stage reads as
 * unhandled instead of quietly succeeding; settingPlayerFail gets no body here because it is pure
 * virtual and must come from the derived class.
 */
#include "player/AVSetting.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

AVSetting::AVSetting(int sourceId, int features, int ownerId) : AVSource(sourceId, features, ownerId, nullptr) {}

AVSetting::~AVSetting() = default;

int AVSetting::settingInputer() { return -1; }
int AVSetting::settingDefaultCodecs() { return -1; }
int AVSetting::settingGraph() { return -1; }
int AVSetting::settingOutlet() { return -1; }
int AVSetting::updateOutlet() { return -1; }
int AVSetting::settingPlayReadied() { return -1; }
int AVSetting::settingMasker() { return -1; }
int AVSetting::settingAIBarrager() { return -1; }
int AVSetting::settingSubtitle() { return -1; }

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
