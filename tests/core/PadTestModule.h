/*
 * Gives pad tests a responder whose helpers create a pad, add it to the list for its direction and
 * return it for further use. A failed add is recorded as a test failure, but the helper still
 * returns the pad.
 */
#pragma once

#include <gtest/gtest.h>

#include "core/zvm/AVStreamPad.h"
#include "core/zvm/AVStreamResponder.h"

namespace zvtest {

// A responder base for pad tests: adds pads of each direction to its lists
// and sets the relay pads directly.
class PadTestModule : public com::xq::zvm::AVStreamResponder {
public:
    // The pad class can be replaced, provided it can be built from the responder, a type and an
    // index.
    template <class P = com::xq::zvm::AVStreamInputPad>
    com::xq::yqbkit::RefPtr<com::xq::zvm::AVStreamPad> addIn(int type, int index = -1) {
        com::xq::yqbkit::RefPtr<com::xq::zvm::AVStreamPad> pad =
            com::xq::yqbkit::RefPtr<com::xq::zvm::AVStreamPad>::makeNew<P>(this, type, index);
        EXPECT_EQ(addInputPad(pad), 0);
        return pad;
    }
    com::xq::yqbkit::RefPtr<com::xq::zvm::AVStreamPad> addOut(int type, int index = -1) {
        com::xq::yqbkit::RefPtr<com::xq::zvm::AVStreamPad> pad =
            com::xq::yqbkit::RefPtr<com::xq::zvm::AVStreamPad>::makeNew<com::xq::zvm::AVStreamOutputPad>(this, type,
                                                                                                      index);
        EXPECT_EQ(addOutputPad(pad), 0);
        return pad;
    }
    // Returns the concrete middle pad type, so tests can call its own methods without a cast.
    com::xq::yqbkit::RefPtr<com::xq::zvm::AVStreamMiddlePad> addMid(int type, int index = -1) {
        com::xq::yqbkit::RefPtr<com::xq::zvm::AVStreamMiddlePad> pad =
            com::xq::yqbkit::RefPtr<com::xq::zvm::AVStreamMiddlePad>::makeNew(this, type, index);
        EXPECT_EQ(addMiddlePad(pad), 0);
        return pad;
    }
    // Replaces both relay pads and adds neither to a pad list.
    void setRelays(const com::xq::yqbkit::RefPtr<com::xq::zvm::AVStreamPad>& up,
                   const com::xq::yqbkit::RefPtr<com::xq::zvm::AVStreamPad>& down) {
        mUpstreamRelayPad = up;
        mDownstreamRelayPad = down;
    }
};

} // namespace zvtest
