#pragma once

#include "core/yqbkit/BaseRef.h"
#include "core/zvm/AVValue.h"

namespace com {
namespace xq {
namespace zvm {

// A player's option and object store as the pipeline modules see it: values
// and held objects by integer key (the player's AVInteractionPanel implements
// it). Modules below player control hold the store through this interface.
//
// Ownership: counted through the base kit's BaseRef (starts at 1, owned by
// its creator).
class AVOptionStore : public yqbkit::BaseRef, public AVValue {
public:
    AVOptionStore() = default;
    ~AVOptionStore() override;

    AVOptionStore(const AVOptionStore&) = delete;
    AVOptionStore& operator=(const AVOptionStore&) = delete;

    // Empties a pointer slot of a host object only while it still holds
    // `expected` (one atomic compare-exchange): true when this call emptied
    // it, and the caller then owns the object. The base holds no such slot.
    virtual bool takePtrValue(int key, long expected);
};

} // namespace zvm
} // namespace xq
} // namespace com
