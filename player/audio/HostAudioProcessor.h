#pragma once

#include <cstdint>

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The host's audio processor, handed to the option store as pointer key 505.
// The audio graph opens it with the stream's format, feeds it every float
// planar frame and closes it; the option store owns it and, when it is
// destroyed, calls control(2) and then release(). The host implements it.
class HostAudioProcessor {
public:
    virtual int open(int sampleRate, int channels, int streamValue, int format) = 0;
    virtual int process(float* planes[8], int samples, int64_t pts) = 0;
    virtual int close() = 0;
    virtual int control(int value) = 0;
    // Gives the object back to the host; the caller does not touch it again.
    virtual void release() = 0;

protected:
    ~HostAudioProcessor() = default;
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
