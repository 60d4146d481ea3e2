/*
 * Keeps one tagged value per key; setting a key again replaces its value and its kind, so text set
 * over an integer leaves int32() null on that entry.
 */
#include "zvvideoengine/ZVVideoConfigCenter.h"

namespace ondrix {
namespace zvvideoengine {

void ZVVideoConfigCenter::setIntOption(int key, int value) { mOptions[key] = static_cast<int32_t>(value); }

void ZVVideoConfigCenter::setInt64Option(int key, int64_t value) { mOptions[key] = value; }

void ZVVideoConfigCenter::setStringOption(int key, const char* value) { mOptions[key] = value; }

ZVVideoConfigCenter::Options ZVVideoConfigCenter::getSpecialOptions() const { return mOptions; }

void ZVVideoConfigCenter::clear() { mOptions.clear(); }

} // namespace zvvideoengine
} // namespace ondrix
