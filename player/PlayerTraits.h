#pragma once

#include <cstdint>
#include <unordered_map>

#include "core/yqbkit/BaseRef.h"
#include "core/yqbkit/Lock.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/TraitObject.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The player's trait objects (option-store object key 181). Every operation
// may run on any thread; references that clear() takes out are released after
// the mutex is left, so a trait's destructor never runs under it.
class PlayerTraits : public ondrix::zvplayer::TraitContainer {
public:
    using TraitType = ondrix::zvplayer::TraitType;
    using TraitObject = ondrix::zvplayer::TraitObject;

    PlayerTraits();
    ~PlayerTraits() override;

    // Inserts or replaces the type's object; a null object leaves the type
    // present without one. Returns 0.
    int setTrait(TraitType type, const yqbkit::RefPtr<TraitObject>& object) override;
    // A reference to the type's object, or null.
    yqbkit::RefPtr<TraitObject> getTrait(TraitType type) const override;
    // Empties the store; the container itself stays usable.
    void clear();

private:
    using Map = std::unordered_map<TraitType, yqbkit::RefPtr<TraitObject>>;

    mutable yqbkit::Mutex mMutex;
    Map mTraits;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
