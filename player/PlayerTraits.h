#pragma once

#include <cstdint>
#include <unordered_map>

#include "core/yqbkit/BaseRef.h"
#include "core/yqbkit/Lock.h"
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

// A store of trait objects by type.
class TraitContainer : public com::xq::yqbkit::BaseRef {
public:
    TraitContainer() = default;
    ~TraitContainer() override;

    virtual int setTrait(TraitType type, const com::xq::yqbkit::RefPtr<TraitObject>& object) = 0;
    virtual com::xq::yqbkit::RefPtr<TraitObject> getTrait(TraitType type) const = 0;
};

} // namespace zvplayer
} // namespace ondrix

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
