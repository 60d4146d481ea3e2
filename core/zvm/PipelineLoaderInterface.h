#pragma once

#include "core/yqbkit/BaseRef.h"

namespace com {
namespace xq {
namespace zvm {

// The player's pipeline loader (option-store object 229) as the pipeline
// modules see it: in progressive-pipeline mode the reader and the decoders
// report here that they are prepared, and the loader turns the reports into
// the player's stage messages. Player control implements it.
//
// Threads: called from the module threads. Ownership: counted through the
// base kit's BaseRef (starts at 1, owned by its creator).
class PipelineLoaderInterface : public yqbkit::BaseRef {
public:
    PipelineLoaderInterface() = default;
    ~PipelineLoaderInterface() override;

    PipelineLoaderInterface(const PipelineLoaderInterface&) = delete;
    PipelineLoaderInterface& operator=(const PipelineLoaderInterface&) = delete;

    virtual void onFormaterPrepared() = 0;
    // 0 video, 1 audio; other indexes are ignored.
    virtual void onDecoderPrepared(int index) = 0;
};

} // namespace zvm
} // namespace xq
} // namespace com
