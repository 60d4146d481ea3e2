#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// What the hardware video decoder needs of the media framework: video format
// descriptions (codec, size, extensions) and their creators from parameter
// sets, and block and sample buffers carrying one compressed frame.
//
// Ownership: every object is counted. A creator hands out one reference;
// Retain adds one, Release drops one and frees the object at the last.
// Retain and Release may run on any thread; the objects do not change after
// creation.
namespace zvplatform {
namespace videotoolbox {

using OSStatus = int32_t;
using FourCharCode = uint32_t;

constexpr FourCharCode fourCharCode(char a, char b, char c, char d) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(a)) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b)) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(c)) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(d));
}

constexpr OSStatus noErr = 0;
constexpr OSStatus kCMFormatDescriptionError_InvalidParameter = -12710;
constexpr OSStatus kCMBlockBufferBadLengthParameterErr = -12704;
constexpr OSStatus kCMSampleBufferError_RequiredParameterMissing = -12731;

// Codec types of video format descriptions.
constexpr FourCharCode kCMVideoCodecType_H264 = fourCharCode('a', 'v', 'c', '1');
constexpr FourCharCode kCMVideoCodecType_HEVC = fourCharCode('h', 'v', 'c', '1');

// Chroma location value of the extensions.
constexpr const char* kCMFormatDescriptionChromaLocation_Left = "Left";

struct CMVideoDimensions {
    int32_t width;
    int32_t height;
};

// The extensions of a video format description. Colour values are the text
// values of platform/corevideo's attachments; an empty text is "not given".
struct VideoFormatExtensions {
    // Sample description atoms by name: "avcC", "hvcC", "dvcC", "dvvC".
    std::map<std::string, std::vector<uint8_t>> sampleDescriptionAtoms;
    std::string chromaLocationTopField;
    std::string chromaLocationBottomField;
    std::string yCbCrMatrix;
    std::string colorPrimaries;
    std::string transferFunction;
    int fullRangeVideo = -1; // -1 not given, else 0 or 1
    std::vector<uint8_t> ambientViewingEnvironment;
};

struct OpaqueCMFormatDescription;
struct OpaqueCMBlockBuffer;
struct OpaqueCMSampleBuffer;
using CMVideoFormatDescriptionRef = OpaqueCMFormatDescription*;
using CMFormatDescriptionRef = OpaqueCMFormatDescription*;
using CMBlockBufferRef = OpaqueCMBlockBuffer*;
using CMSampleBufferRef = OpaqueCMSampleBuffer*;

// ---------------------------------------------------------- descriptions

// A description of the codec type (H.264 or HEVC), size (not negative) and
// extensions (copied; null: none).
OSStatus CMVideoFormatDescriptionCreate(FourCharCode codecType, int32_t width, int32_t height,
                                        const VideoFormatExtensions* extensions, CMVideoFormatDescriptionRef* out);
// From H.264 parameter sets (NAL units with their header, SPS first, then
// PPS; at least one of each): an H.264 description whose size comes from
// the first SPS and whose "avcC" atom is made of the sets.
// nalUnitHeaderLength: 1, 2 or 4.
OSStatus CMVideoFormatDescriptionCreateFromH264ParameterSets(size_t count, const uint8_t* const* sets,
                                                             const size_t* sizes, int nalUnitHeaderLength,
                                                             CMVideoFormatDescriptionRef* out);
// From HEVC parameter sets (VPS, SPS, PPS, optionally a prefix SEI): size
// from the SPS, an "hvcC" atom made of the sets, over the given extensions.
OSStatus CMVideoFormatDescriptionCreateFromHEVCParameterSets(size_t count, const uint8_t* const* sets,
                                                             const size_t* sizes, int nalUnitHeaderLength,
                                                             const VideoFormatExtensions* extensions,
                                                             CMVideoFormatDescriptionRef* out);
// Null-tolerant getters: zero size, type 0, empty extensions.
CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef description);
FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef description);
const VideoFormatExtensions& CMFormatDescriptionGetExtensions(CMFormatDescriptionRef description);
CMFormatDescriptionRef CMFormatDescriptionRetain(CMFormatDescriptionRef description);
void CMFormatDescriptionRelease(CMFormatDescriptionRef description);

// ------------------------------------------------------ block and sample

// A block holding a copy of size bytes (size above 0).
OSStatus CMBlockBufferCreateWithMemoryBlock(const void* data, size_t size, CMBlockBufferRef* out);
size_t CMBlockBufferGetDataLength(CMBlockBufferRef block);
const uint8_t* CMBlockBufferGetDataPointer(CMBlockBufferRef block);
CMBlockBufferRef CMBlockBufferRetain(CMBlockBufferRef block);
void CMBlockBufferRelease(CMBlockBufferRef block);

// A sample of one compressed frame: the block and the description, each
// retained. No timing.
OSStatus CMSampleBufferCreate(CMBlockBufferRef dataBuffer, bool dataReady, CMFormatDescriptionRef formatDescription,
                              size_t numSamples, CMSampleBufferRef* out);
CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sample);
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sample);
CMSampleBufferRef CMSampleBufferRetain(CMSampleBufferRef sample);
void CMSampleBufferRelease(CMSampleBufferRef sample);

namespace detail {
// Descriptions, blocks and samples that exist now (tests).
int liveCoreMediaObjectCount();
} // namespace detail

} // namespace videotoolbox
} // namespace zvplatform
