#pragma once

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The host's cache-length advisor (option store pointer key 368), read by the
// reader stage below player control. The host implements it; the option
// store owns it from the moment it is set and gives it back through release()
// when it is replaced or when the store is destroyed, never deleting it
// itself.
class LoadControlInterface {
public:
    // The cache length in seconds the host asks for a track (stream slot + 1;
    // the other two arguments are 0), or a value <= 0 for none.
    virtual int getCacheSeconds(int track, int arg1, int arg2) = 0;
    virtual void release() = 0;

protected:
    ~LoadControlInterface() = default;
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
