#pragma once

#include "core/zvm/AVSource.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The assembly hooks through which the base player asks its owner to build
// each stage of the pipeline. Every hook answers -1 (not handled) until a
// derived player overrides it.
class AVSetting : public AVSource {
public:
    // A module with no parent.
    AVSetting(int sourceId, int features, int ownerId);
    ~AVSetting() override;

    virtual int settingInputer();
    virtual int settingDefaultCodecs();
    virtual int settingGraph();
    virtual int settingOutlet();
    virtual int updateOutlet();
    virtual int settingPlayReadied();
    virtual int settingPlayerFail(int what, int extra) = 0;
    virtual int settingMasker();
    virtual int settingAIBarrager();
    virtual int settingSubtitle();
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
