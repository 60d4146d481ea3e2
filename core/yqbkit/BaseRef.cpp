/*
 * Defines the destructors of the counted types out of line and lets a FunBlock run its stored
 * Function, which shares the closure with the Function it was built from.
 */
#include "core/yqbkit/BaseRef.h"

#include "core/yqbkit/Function.h"
#include "core/yqbkit/RefPtr.h"

namespace com {
namespace xq {
namespace yqbkit {

BaseRef::~BaseRef() = default;
RefDyn<BaseRef>::~RefDyn() { drop(); }
Callable::~Callable() = default;
Block::~Block() = default;
AnyCall::~AnyCall() = default;

int AnyCall::anyCall(int, void*, void*) { return 0; }

FunBlock::FunBlock(const Function<void()>& function) : mFunction(function) {}
FunBlock::~FunBlock() = default;

int FunBlock::run() {
    mFunction();
    return 0;
}

} // namespace yqbkit
} // namespace xq
} // namespace com
