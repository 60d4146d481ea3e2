/*
 * Keeps reference-counted format descriptions, block buffers and sample buffers behind opaque
 * pointers. The two parameter-set creators check the NAL units, take the picture size from the
 * first SPS, pack the sets into an "avcC" or "hvcC" atom and end in makeDescription, as does the
 * plain creator. A sample buffer ties one block to one description and holds a reference to each,
 * so a caller may release its own right after creating the sample. One atomic count, shared by the
 * three kinds, follows how many objects exist.
 */
#include "platform/videotoolbox/CoreMedia.h"

#include <atomic>
#include <cstring>
#include <new>

#include "platform/videotoolbox/ParameterSets.h"

namespace zvplatform {
namespace videotoolbox {

namespace {

std::atomic<int> gLiveObjects{0};

// The count and life of every object here.
struct Counted {
    // Starts at one: that is the reference a creator hands out through its out parameter, so no
    // creator retains the object it has just made.
    std::atomic<int> refs{1};
    Counted() { gLiveObjects.fetch_add(1); }
    ~Counted() { gLiveObjects.fetch_sub(1); }
};

template <class T>
T* retainOf(T* object) {
    if (object) object->refs.fetch_add(1);
    return object;
}

// fetch_sub returns the value before the decrement, so exactly one thread sees 1 and deletes. The
// delete goes through T*, the full type, because Counted has no virtual destructor; deleting
// through a Counted pointer would skip the members of the derived type.
template <class T>
void releaseOf(T* object) {
    if (object && object->refs.fetch_sub(1) == 1) delete object;
}

bool knownCodec(FourCharCode type) { return type == kCMVideoCodecType_H264 || type == kCMVideoCodecType_HEVC; }

} // namespace

struct OpaqueCMFormatDescription : Counted {
    FourCharCode codecType = 0;
    CMVideoDimensions dimensions{0, 0};
    VideoFormatExtensions extensions;
};

struct OpaqueCMBlockBuffer : Counted {
    std::vector<uint8_t> bytes;
};

// Owns one reference to its block and one to its description. Both pointers start null, which the
// release functions accept, so even a sample that was never filled can be destroyed.
struct OpaqueCMSampleBuffer : Counted {
    CMBlockBufferRef block = nullptr;
    CMFormatDescriptionRef format = nullptr;
    ~OpaqueCMSampleBuffer() {
        CMBlockBufferRelease(block);
        CMFormatDescriptionRelease(format);
    }
};

namespace {

// The common end of the description creators. The out pointer is cleared before the other checks,
// so a caller finds null after each failure that follows. A size of 0 x 0 is accepted; only
// negative sizes are refused.
OSStatus makeDescription(FourCharCode codecType, int32_t width, int32_t height, const VideoFormatExtensions* extensions,
                         CMVideoFormatDescriptionRef* out) {
    if (!out) return kCMFormatDescriptionError_InvalidParameter;
    *out = nullptr;
    if (!knownCodec(codecType) || width < 0 || height < 0) return kCMFormatDescriptionError_InvalidParameter;
    auto* description = new (std::nothrow) OpaqueCMFormatDescription();
    if (!description) return kCMFormatDescriptionError_InvalidParameter;
    description->codecType = codecType;
    description->dimensions = {width, height};
    if (extensions) description->extensions = *extensions;
    *out = description;
    return noErr;
}

// Accepts the header lengths 1, 2 and 4 only. By refusing null and empty sets it also lets the
// callers read the first byte of each set without a further check.
bool validSets(size_t count, const uint8_t* const* sets, const size_t* sizes, int nalUnitHeaderLength) {
    if (!sets || !sizes || count == 0) return false;
    if (nalUnitHeaderLength != 1 && nalUnitHeaderLength != 2 && nalUnitHeaderLength != 4) return false;
    for (size_t i = 0; i < count; ++i) {
        if (!sets[i] || sizes[i] == 0) return false;
    }
    return true;
}

} // namespace

OSStatus CMVideoFormatDescriptionCreate(FourCharCode codecType, int32_t width, int32_t height,
                                        const VideoFormatExtensions* extensions, CMVideoFormatDescriptionRef* out) {
    return makeDescription(codecType, width, height, extensions, out);
}

OSStatus CMVideoFormatDescriptionCreateFromH264ParameterSets(size_t count, const uint8_t* const* sets,
                                                             const size_t* sizes, int nalUnitHeaderLength,
                                                             CMVideoFormatDescriptionRef* out) {
    // Cleared ahead of the combined check below, so that a refused call leaves null rather than an
    // old pointer.
    if (out) *out = nullptr;
    if (!out || !validSets(count, sets, sizes, nalUnitHeaderLength)) return kCMFormatDescriptionError_InvalidParameter;
    std::vector<std::vector<uint8_t>> sps;
    std::vector<std::vector<uint8_t>> pps;
    for (size_t i = 0; i < count; ++i) {
        // The low five bits of an H.264 NAL header are its type: 0x67 gives 7 (SPS) and 0x68 gives
        // 8 (PPS). Sets are sorted by this type and not by position, and other types are left out
        // of the record.
        const int type = sets[i][0] & 0x1f;
        if (type == 7) sps.emplace_back(sets[i], sets[i] + sizes[i]);
        if (type == 8) pps.emplace_back(sets[i], sets[i] + sizes[i]);
    }
    detail::SpsSummary summary;
    // The emptiness tests come first because sps[0] is read in the same condition.
    if (sps.empty() || pps.empty() || !detail::parseH264Sps(sps[0].data(), sps[0].size(), &summary)) {
        return kCMFormatDescriptionError_InvalidParameter;
    }
    VideoFormatExtensions extensions;
    std::vector<uint8_t> record = detail::makeAvcC(sps, pps, nalUnitHeaderLength);
    if (record.empty()) return kCMFormatDescriptionError_InvalidParameter;
    extensions.sampleDescriptionAtoms["avcC"] = std::move(record);
    return makeDescription(kCMVideoCodecType_H264, summary.width, summary.height, &extensions, out);
}

OSStatus CMVideoFormatDescriptionCreateFromHEVCParameterSets(size_t count, const uint8_t* const* sets,
                                                             const size_t* sizes, int nalUnitHeaderLength,
                                                             const VideoFormatExtensions* extensions,
                                                             CMVideoFormatDescriptionRef* out) {
    if (out) *out = nullptr;
    // An HEVC description needs at least a VPS, an SPS and a PPS, hence three sets. Only the
    // number is checked here; the loop below looks for the SPS itself.
    if (!out || !validSets(count, sets, sizes, nalUnitHeaderLength) || count < 3) {
        return kCMFormatDescriptionError_InvalidParameter;
    }
    std::vector<std::vector<uint8_t>> units;
    const std::vector<uint8_t>* sps = nullptr;
    // All units are copied before the search starts, since sps points into this vector and a later
    // emplace_back could move its elements.
    for (size_t i = 0; i < count; ++i) units.emplace_back(sets[i], sets[i] + sizes[i]);
    for (const auto& unit : units) {
        // The HEVC type sits in bits 1 to 6 of the first byte: 0x42 >> 1 is 33, an SPS. The first
        // match wins.
        if (((unit[0] >> 1) & 0x3f) == 33) {
            sps = &unit;
            break;
        }
    }
    detail::SpsSummary summary;
    // An HEVC NAL header takes two bytes, so a shorter unit cannot hold an SPS.
    if (!sps || sps->size() < 2 || !detail::parseHevcSps(sps->data(), sps->size(), &summary)) {
        return kCMFormatDescriptionError_InvalidParameter;
    }
    VideoFormatExtensions merged;
    // The caller's extensions are copied first and the new atom is stored after them, so an "hvcC"
    // the caller passed in is replaced while its other atoms and colour values stay.
    if (extensions) merged = *extensions;
    std::vector<uint8_t> record = detail::makeHvcC(units, summary, nalUnitHeaderLength);
    if (record.empty()) return kCMFormatDescriptionError_InvalidParameter;
    merged.sampleDescriptionAtoms["hvcC"] = std::move(record);
    return makeDescription(kCMVideoCodecType_HEVC, summary.width, summary.height, &merged, out);
}

CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef description) {
    return description ? description->dimensions : CMVideoDimensions{0, 0};
}

FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef description) {
    return description ? description->codecType : 0;
}

// The fallback is static because a reference is returned. For a real description the reference is
// into the object itself and lasts only as long as the description does.
const VideoFormatExtensions& CMFormatDescriptionGetExtensions(CMFormatDescriptionRef description) {
    static const VideoFormatExtensions kNone;
    return description ? description->extensions : kNone;
}

CMFormatDescriptionRef CMFormatDescriptionRetain(CMFormatDescriptionRef description) { return retainOf(description); }
void CMFormatDescriptionRelease(CMFormatDescriptionRef description) { releaseOf(description); }

OSStatus CMBlockBufferCreateWithMemoryBlock(const void* data, size_t size, CMBlockBufferRef* out) {
    if (!out) return kCMBlockBufferBadLengthParameterErr;
    *out = nullptr;
    if (!data || size == 0) return kCMBlockBufferBadLengthParameterErr;
    auto* block = new (std::nothrow) OpaqueCMBlockBuffer();
    if (!block) return kCMBlockBufferBadLengthParameterErr;
    const auto* bytes = static_cast<const uint8_t*>(data);
    block->bytes.assign(bytes, bytes + size);
    *out = block;
    return noErr;
}

size_t CMBlockBufferGetDataLength(CMBlockBufferRef block) { return block ? block->bytes.size() : 0; }
// Points into the block's own storage, so it is valid only while the caller, or a sample holding
// the block, keeps a reference.
const uint8_t* CMBlockBufferGetDataPointer(CMBlockBufferRef block) { return block ? block->bytes.data() : nullptr; }
CMBlockBufferRef CMBlockBufferRetain(CMBlockBufferRef block) { return retainOf(block); }
void CMBlockBufferRelease(CMBlockBufferRef block) { releaseOf(block); }

OSStatus CMSampleBufferCreate(CMBlockBufferRef dataBuffer, bool dataReady, CMFormatDescriptionRef formatDescription,
                              size_t numSamples, CMSampleBufferRef* out) {
    if (!out) return kCMSampleBufferError_RequiredParameterMissing;
    *out = nullptr;
    // Just one ready sample per buffer is supported; any other count is refused.
    if (!dataBuffer || !dataReady || !formatDescription || numSamples != 1) {
        return kCMSampleBufferError_RequiredParameterMissing;
    }
    auto* sample = new (std::nothrow) OpaqueCMSampleBuffer();
    if (!sample) return kCMSampleBufferError_RequiredParameterMissing;
    sample->block = CMBlockBufferRetain(dataBuffer);
    sample->format = CMFormatDescriptionRetain(formatDescription);
    *out = sample;
    return noErr;
}

// Hands out the sample's own pointer without a retain. A caller that keeps it beyond the life of
// the sample must retain it.
CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sample) { return sample ? sample->block : nullptr; }
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sample) {
    return sample ? sample->format : nullptr;
}
CMSampleBufferRef CMSampleBufferRetain(CMSampleBufferRef sample) { return retainOf(sample); }
void CMSampleBufferRelease(CMSampleBufferRef sample) { releaseOf(sample); }

namespace detail {
int liveCoreMediaObjectCount() { return gLiveObjects.load(); }
} // namespace detail

} // namespace videotoolbox
} // namespace zvplatform
