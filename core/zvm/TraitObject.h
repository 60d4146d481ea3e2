#pragma once

#include <cstdint>

#include "core/yqbkit/BaseRef.h"
#include "core/yqbkit/RefPtr.h"

namespace ondrix {
namespace zvplayer {

// Trait types: what a host-supplied behaviour object does for the player.
using TraitType = int32_t;

// Base of the host's behaviour objects; each trait type declares its own
// operations in a class derived from this one.
class TraitObject : public com::xq::yqbkit::BaseRef {
public:
    TraitObject() = default;
    ~TraitObject() override;
};

// A store of trait objects by type (the player's option-store object 181).
class TraitContainer : public com::xq::yqbkit::BaseRef {
public:
    TraitContainer() = default;
    ~TraitContainer() override;

    virtual int setTrait(TraitType type, const com::xq::yqbkit::RefPtr<TraitObject>& object) = 0;
    virtual com::xq::yqbkit::RefPtr<TraitObject> getTrait(TraitType type) const = 0;
};

} // namespace zvplayer
} // namespace ondrix
