#include "core/zvm/TraitObject.h"

namespace ondrix {
namespace zvplayer {

TraitObject::~TraitObject() = default;

TraitContainer::~TraitContainer() = default;

} // namespace zvplayer
} // namespace ondrix
