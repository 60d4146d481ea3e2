#pragma once

#include <cstdint>

#include "core/zvm/AVParameter.h"
#include "core/zvm/Strong.h"

namespace com {
namespace xq {
namespace zvm {

// The formater's media description, handed out as its pointer value 1044.
// Per stream slot (0 video, 1 audio, 2 third): the stream's parameter record
// when the slot has a stream, and the slot's media type (0 video, 1 audio).
// Owned by the formater; readers only look at it.
struct AVFmtParameter {
    int32_t mDuration = 0;    // ms
    int32_t mStreamCount = 0; // streams opened
    Strong<StreamParameter> mStreams[3];
    int32_t mMediaType[3] = {0, 1, 2};
    uint8_t mHasStream[3] = {0, 0, 0};
};

} // namespace zvm
} // namespace xq
} // namespace com
