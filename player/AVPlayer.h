#pragma once

#include <atomic>
#include <cstdint>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVStreamResponder.h"
#include "player/AVInteractionPanel.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The base player as the player wrapper sees it: module 700 (features 4),
// the centre of one playback pipeline. The base player code implements the
// operations.
class AVPlayer : public AVSource, public AVStreamResponder {
public:
    AVPlayer(int ownerId, AVSource* parent) : AVSource(700, 4, ownerId, parent) {}
    ~AVPlayer() override = default;

    // The position reported by the main clock, in ms.
    virtual int getCurrentPosition() = 0;
    virtual bool isPause() = 0;

    // Assembly stage counter: 0 after open, 1 once the decoders started,
    // 2 while the first of two decoders has reported, 3 when the pipeline is
    // fully assembled. Written by the base player's looper-side stages, read
    // from any thread.
    std::atomic<int32_t> mSetted{0};

protected:
    // The player's configuration and option store (set by the derived
    // player's constructor, kept for its life).
    yqbkit::RefPtr<const AVConfig> mConfig;
    yqbkit::RefPtr<AVInteractionPanel> mPanel;
    // Keys not answered locally travel through the relay pad.
    bool mRelay = false;
    // Options are read from the option store instead of through the
    // interaction pad.
    bool mEnableOptimizeInteraction = false;
    // Every value accessor tries the option store first.
    bool mSubmoduleInterctOptimization = false;
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
