#pragma once

#include <cstdint>

#include "core/zvm/AVBuffer.h"
#include "platform/videotoolbox/CoreMedia.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The hardware codecer's parameter buffer: the codec's extra data (as its
// data) and the video format description made from it. Keys: 5 FFmpeg codec
// id; 15/16 width and height (those of the description when -1); 34 pixel
// format (the player's id); 205 matrix, 206 primaries, 207 transfer (-1
// unknown). The description only tells whether the extra data can
// describe a stream (isValid()); the session's own description is made by
// the codecer.
//
// Owned like any buffer (one owner, giveBack); it owns its description.
class VtbCodecParameter : public AVBuffer {
public:
    VtbCodecParameter(int codecId, int width, int height, int pixelFormat, int matrix, int primaries, int transfer);
    ~VtbCodecParameter() override;

    int getIntValue(int key, int defaultValue) const override;
    // Replaces the description by one made of the bytes, then stores them.
    void fill(const unsigned char* src, int len, int pad) override;

    bool isValid() const { return mDescription != nullptr; }
    zvplatform::videotoolbox::CMVideoFormatDescriptionRef description() const { return mDescription; }
    void destoryCurrentFormatDescription();

    // A description of the codec (AV_CODEC_ID_H264 or AV_CODEC_ID_HEVC) for
    // the extra data: of the known size, or of the size its parameter sets
    // give. Null (logged) when none can be made.
    zvplatform::videotoolbox::CMVideoFormatDescriptionRef createFormatDescriptionWithExtradata(
        const uint8_t* data, int size, int codecId) const;

private:
    int32_t mCodecId;
    zvplatform::videotoolbox::CMVideoFormatDescriptionRef mDescription = nullptr; // owned
    int32_t mWidth;
    int32_t mHeight;
    int32_t mPixelFormat;
    int32_t mMatrix;
    int32_t mPrimaries;
    int32_t mTransfer;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
