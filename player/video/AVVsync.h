#pragma once

#include "core/zvm/AVSource.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The vertical-sync source of the video outlet's vertical-sync mode. This
// platform has no display link: the lifecycle does only the module base's
// work and no vertical-sync message (45) is ever posted.
//
// Source type 951; the outlet attaches itself afterwards with addSource.
class AVVsync : public AVSource {
public:
    // The parent is not taken here: the outlet attaches itself with addSource.
    explicit AVVsync(AVSource* parent);
    ~AVVsync() override;

    int getIntValue(int key, int defaultValue) const override;
    int open() override;
    void close() override;
    int start() override;
    void stop() override;

    // Whether the source writes message 45 (a message buffer) into the
    // outlet it is attached to; this one never does, so the outlet keeps its
    // vertical-sync mode off.
    virtual bool postsVsyncMessages() const;

    // No display link to serve: nothing to do.
    void handleDisplayLink();
    void update();
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
