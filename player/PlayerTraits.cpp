/*
 * Keeps one counted reference per trait type in a hash map guarded by a mutex. getTrait() hands
 * out a reference of its own, so an object stays valid for its user after a later setTrait() or
 * clear().
 */
#include "player/PlayerTraits.h"

#include <utility>

namespace com {
namespace xq {
namespace zvm {
namespace player {

PlayerTraits::PlayerTraits() { mTraits.max_load_factor(1.0f); }

PlayerTraits::~PlayerTraits() = default;

int PlayerTraits::setTrait(TraitType type, const yqbkit::RefPtr<TraitObject>& object) {
    // Declared outside the locked block so that the replaced object is released with the mutex
    // free.
    yqbkit::RefPtr<TraitObject> old;
    {
        yqbkit::ScopedLock lock(mMutex);
        yqbkit::RefPtr<TraitObject>& slot = mTraits[type];
        old = std::move(slot);
        slot = object;
    }
    return 0;
}

yqbkit::RefPtr<PlayerTraits::TraitObject> PlayerTraits::getTrait(TraitType type) const {
    yqbkit::ScopedLock lock(mMutex);
    const auto it = mTraits.find(type);
    return it == mTraits.end() ? yqbkit::RefPtr<TraitObject>() : it->second;
}

void PlayerTraits::clear() {
    Map old;
    // swap() exchanges the load factors too, so the fresh map needs the same setting for the store
    // to keep it.
    old.max_load_factor(1.0f);
    {
        yqbkit::ScopedLock lock(mMutex);
        mTraits.swap(old);
    }
    // The old objects are released here, outside the mutex.
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
