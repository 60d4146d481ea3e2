/*
 * Holds the stream parameters of a hardware decoding session as a buffer: codec, size, pixel
 * format and colour values, plus the format description built from the extradata. Filling the
 * buffer replaces the description and then stores the bytes in the base class, so the two stay in
 * step. Integer keys are answered from the fields first and otherwise by the base class. The
 * object owns its description and releases it on refill and on destruction.
 */
#include "player/codec/VtbCodecParameter.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "core/utils/AVLogger.h"
#include "player/codec/NALConvert.h"
#include "player/codec/NALParser.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace vt = zvplatform::videotoolbox;

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "VtbCodecParameter.cpp";

} // namespace

VtbCodecParameter::VtbCodecParameter(int codecId, int width, int height, int pixelFormat, int matrix, int primaries,
                                     int transfer)
    : AVBuffer(kBufferControl),
      mCodecId(codecId),
      mWidth(width),
      mHeight(height),
      mPixelFormat(pixelFormat),
      mMatrix(matrix),
      mPrimaries(primaries),
      mTransfer(transfer) {}

VtbCodecParameter::~VtbCodecParameter() { destoryCurrentFormatDescription(); }

void VtbCodecParameter::destoryCurrentFormatDescription() {
    vt::CMFormatDescriptionRelease(mDescription);
    // Cleared so that a later refill or the destructor does not release the same description
    // twice.
    mDescription = nullptr;
}

int VtbCodecParameter::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
    case 5:
        return mCodecId;
    case 15:
        // A size of -1 means not given, and the answer then comes from the description. Other
        // values, 0 included, are returned as they are.
        return mWidth != -1 ? mWidth : vt::CMVideoFormatDescriptionGetDimensions(mDescription).width;
    case 16:
        return mHeight != -1 ? mHeight : vt::CMVideoFormatDescriptionGetDimensions(mDescription).height;
    case 34:
        return mPixelFormat;
    case 205:
        return mMatrix;
    case 206:
        return mPrimaries;
    case 207:
        return mTransfer;
    default:
        return AVBuffer::getIntValue(key, defaultValue);
    }
}

void VtbCodecParameter::fill(const unsigned char* src, int len, int pad) {
    // The old description goes even if the new bytes are empty or unusable, so that it cannot
    // outlive the extradata it was made from.
    destoryCurrentFormatDescription();
    if (src && len > 0) mDescription = createFormatDescriptionWithExtradata(src, len, mCodecId);
    AVBuffer::fill(src, len, pad);
}

vt::CMVideoFormatDescriptionRef VtbCodecParameter::createFormatDescriptionWithExtradata(const uint8_t* data,
                                                                                        int size, int codecId) const {
    vt::CMVideoFormatDescriptionRef description = nullptr;
    // Starts as a failure, so a branch that finds no usable parameter sets, and so makes no create
    // call, ends in the error path below.
    vt::OSStatus status = -1;
    if (codecId != AV_CODEC_ID_H264 && codecId != AV_CODEC_ID_HEVC) {
        av_logger_cprintf(AV_LOG_LEVEL_ERROR, kTag, this, kFile, __func__, __LINE__, "unsupported codec type: %d",
                          codecId);
    } else if (mWidth > 0 && mHeight > 0) {
        status = vt::CMVideoFormatDescriptionCreate(
            codecId == AV_CODEC_ID_H264 ? vt::kCMVideoCodecType_H264 : vt::kCMVideoCodecType_HEVC, mWidth, mHeight,
            nullptr, &description);
    } else if (codecId == AV_CODEC_ID_HEVC) {
        uint8_t* sps = nullptr;
        int spsLen = 0;
        utils::getHevcSpsPps(data, size, &sps, &spsLen, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false);
        utils::pexa_vc1_sps_info info{};
        int width = 0;
        int height = 0;
        // With no size given, HEVC takes it from the SPS; the description is created only if both
        // parsing and the size calculation succeed.
        if (sps && utils::parser_pexa_vc1_sps_info(sps, spsLen, &info) &&
            utils::get_encoded_video_pic_size(&info, &width, &height)) {
            status = vt::CMVideoFormatDescriptionCreate(vt::kCMVideoCodecType_HEVC, width, height, nullptr,
                                                        &description);
        }
        // The helper hands over arrays that belong to this method, so they are freed whether or
        // not a description came out.
        delete[] sps;
    } else {
        uint8_t* sps = nullptr;
        uint8_t* pps = nullptr;
        int spsLen = 0;
        int ppsLen = 0;
        utils::getH264SpsPps(data, size, &sps, &spsLen, &pps, &ppsLen);
        if (sps && pps) {
            const uint8_t* sets[2] = {sps, pps};
            const size_t sizes[2] = {static_cast<size_t>(spsLen), static_cast<size_t>(ppsLen)};
            // The 4 is the size in bytes of the length field before each unit, the same width that
            // the length-prefixed walk over packets uses. H.264 needs both sets here, the SPS
            // first.
            status = vt::CMVideoFormatDescriptionCreateFromH264ParameterSets(2, sets, sizes, 4, &description);
        }
        delete[] sps;
        delete[] pps;
    }
    if (status != vt::noErr || !description) {
        av_logger_cprintf(AV_LOG_LEVEL_ERROR, kTag, this, kFile, __func__, __LINE__,
                          "create video format description failed");
        vt::CMFormatDescriptionRelease(description);
        return nullptr;
    }
    // The caller takes over the reference; fill stores it in mDescription.
    return description;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
