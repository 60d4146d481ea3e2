#pragma once

#include "core/yqbkit/BaseRef.h"
#include "core/zvm/PipelineLoaderInterface.h"
#include "core/zvm/ZVGlobalConfig.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// What a progressive prepare may start early.
struct PipelineLoadParams {
    bool enableStartDecoder;
    bool enableStartOutlet;
};

// Three two-input latches (formater, video decoder, audio decoder) that turn
// the prepared signals of the reader and the decoders into the player's stage
// messages. The player makes one and keeps it in its option store as object
// 229, and installs the three actions.
//
// Threads: input A from the looper (load), input B from the reader and the
// decoder threads; each latch guards its own inputs and runs its action on
// the thread that completes the pair, outside its lock.
//
// Ownership: counted through the base kit's BaseRef (starts at 1, owned by
// its creator).
class PipelineLoader : public PipelineLoaderInterface {
public:
    enum Latch { kFormater = 0, kVideoDecoder = 1, kAudioDecoder = 2, kLatchCount = 3 };

    PipelineLoader();
    ~PipelineLoader() override;

    PipelineLoader(const PipelineLoader&) = delete;
    PipelineLoader& operator=(const PipelineLoader&) = delete;

    void reset();
    int load(const PipelineLoadParams& params);
    void onFormaterPrepared() override;
    // 0 video, 1 audio; other indexes are ignored.
    void onDecoderPrepared(int index) override;

    // The latch whose action the player installs (index as Latch).
    DoubleControlSwitch& latch(Latch index) { return mLatches[index]; }

private:
    DoubleControlSwitch mLatches[kLatchCount];
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
