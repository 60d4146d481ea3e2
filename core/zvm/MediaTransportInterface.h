#pragma once

namespace com {
namespace xq {
namespace zvm {
namespace player {

// Defined with the codecers (player/codec/DecoderInputBuffer.h).
struct DecoderInputBuffer;

// The host's observer of the decoders' input (option store pointer key 375).
// The host implements it; the option store owns it from the moment it is set
// and gives it back through release() when it is replaced or when the store
// is destroyed, never deleting it itself. The codecers call it on their
// decode thread, holding no lock.
class MediaTransportInterface {
public:
    // Which streams the host takes: bit 0 video, bit 1 audio.
    virtual int transportMask() = 0;
    // One packet as the decoder feeds it to its codec.
    virtual void onDecoderInput(const DecoderInputBuffer& buffer) = 0;
    virtual void release() = 0;

protected:
    ~MediaTransportInterface() = default;
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
