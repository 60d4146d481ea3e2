#pragma once

#include <cstdint>

namespace com {
namespace xq {
namespace zvm {

// Network events of the FFmpeg layer, delivered to the module that opened the
// connection. The I/O opaque that a demuxer registers with the FFmpeg layer
// is a pair of pointers: the player's notification wrapper, then this
// interface. An implementation answers 6 to pass the event on to the player.
class FFioCallback {
public:
    virtual ~FFioCallback() = default;

    // A connected peer's address and the connection index (0-2, or 100).
    virtual int saveIpCallBack(const char* ip, int index) = 0;
    virtual int socketLogCallback(int type, int flag) = 0;
    virtual int networkIOReadCallback(int type, int bytes) = 0;
    virtual int networkInfoCallBack(int type, int64_t value, const char* text) = 0;
};

} // namespace zvm
} // namespace xq
} // namespace com
