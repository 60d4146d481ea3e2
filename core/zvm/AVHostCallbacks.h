#pragma once

#include <string>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/TraitObject.h"

namespace com {
namespace xq {
namespace zvm {

class AVBuffer;
class AVOsWrapper;

// Per-frame information for the host: the video outlet calls the entry the
// player hands out as pointer key 512 with the player's notification wrapper,
// the frame's buffer (lent for the call) and its own JSON text. The host's
// receiver, stored under the same option key, has the same shape and gets
// the player's text instead.
using FrameWillRenderFunction = void (*)(yqbkit::RefPtr<AVOsWrapper>& wrapper, AVBuffer* buffer,
                                         std::string& text);

// Audio metric results: the audio graph calls the entry the player hands out
// as pointer key 1174 with a control buffer of code 71 whose data is the
// metric text. The buffer passes to the callee.
using AudioMetricBufferFunction = void (*)(yqbkit::RefPtr<AVOsWrapper>& wrapper, AVBuffer* buffer, bool flag);

namespace player {

// Trait of type 4: receives "ALGO" (and "MATN") SEI buffers and, in place of
// the host's frame-will-render function, each frame's buffer with the
// player's frame text. Buffers are lent for the call only (given back to
// their pool afterwards); copy what is kept.
class AlgoSeiTrait : public ondrix::zvplayer::TraitObject {
public:
    static constexpr int kTraitType = 4;
    ~AlgoSeiTrait() override;
    virtual void onAlgoSei(AVBuffer* buffer) = 0;
    // The default takes nothing.
    virtual void onFrameWillRender(AVBuffer* buffer, std::string& text);
};

// Host function under pointer key 957 taking binary SEI buffers (lent, as above).
using AlgoSeiFunction = void (*)(yqbkit::RefPtr<AVOsWrapper>& wrapper, AVBuffer* buffer);

} // namespace player

} // namespace zvm
} // namespace xq
} // namespace com
