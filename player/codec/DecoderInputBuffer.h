#pragma once

#include <cstdint>

namespace com {
namespace xq {
namespace zvm {
namespace player {

// One input of a decoder as the host's MediaTransportInterface receives it.
// The data is borrowed: valid only during the call that hands the record over.
//
// flags: 1 codec configuration (extradata), 2 key frame, 3 a packet decoded
// but not presented (negative serial), 0 any other packet.
struct DecoderInputBuffer {
    DecoderInputBuffer() = default;
    // Note the order: the third argument is the flags, the fourth the codec id.
    DecoderInputBuffer(const uint8_t* data, int size, int flags, int codecId, bool isVideo, bool spare)
        : data(data), size(size), codecId(codecId), flags(flags), isVideo(isVideo), spare(spare) {}

    const uint8_t* data = nullptr;
    int size = 0;
    int64_t pts = -1;   // milliseconds; -1 for configuration records
    int codecId = 0;    // the player's codec id
    int flags = 0;
    bool isVideo = true;
    bool spare = false; // carries no meaning yet; the codecers pass false
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
