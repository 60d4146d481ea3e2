#pragma once

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The host's receiver of mask or AI-barrage entries (option store pointer
// keys 805 and 811). The host implements it; the option store owns it from
// the moment it is set and gives it back through release() when it is
// replaced or when the store is destroyed, never deleting it itself.
class MaskInfoInterface {
public:
    // One entry: its start in ms and its SVG text (the first argument is 0).
    virtual void onMaskInfo(int kind, int pts, const char* svg) = 0;
    virtual void release() = 0;

protected:
    ~MaskInfoInterface() = default;
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
