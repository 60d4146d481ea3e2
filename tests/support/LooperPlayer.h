#pragma once

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVThread2Factory.h"

namespace zvtest {

// A player stand-in that answers the thread factory (key 226), which a
// thread looper needs to start its loop. Clearing `factory` makes opens fail.
class LooperPlayer : public com::xq::zvm::AVSource {
public:
    LooperPlayer()
        : AVSource(0, 0, 0, nullptr),
          factory(com::xq::yqbkit::RefPtr<com::xq::zvm::AVThread2FactoryImpl>::makeNew(
              this, false, com::xq::yqbkit::RefPtr<com::xq::zvm::AVThread2Pool>())) {}

    int getRefDyn(int key, com::xq::yqbkit::RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        if (com::xq::zvm::valueKey(key) != 226 || !factory) return -1;
        out.reset(com::xq::yqbkit::RefDyn<com::xq::zvm::AVThread2Factory>(factory.get()));
        return 0;
    }

    com::xq::yqbkit::RefPtr<com::xq::zvm::AVThread2FactoryImpl> factory;
};

} // namespace zvtest
