#pragma once

#include <cstdint>

#include "platform/corevideo/PixelBuffer.h"
#include "platform/videotoolbox/CoreMedia.h"

// The hardware video decoder as the player drives it: a session made for a
// format description decodes one sample per call and hands every picture,
// converted into the asked pixel format, to an output callback.
//
// Here a session decodes with libavcodec (slice threads only, so that no
// frame threads delay the pictures) on a thread of its own ("VTDecompress"),
// in the order of the calls. Each DecodeFrame call that returns noErr gets
// exactly one callback, on that thread, with the call's frame reference:
// its picture (status noErr, a pixel buffer the callback may retain), or no
// picture with info flag kVTDecodeInfo_FrameDropped (the sample held no
// picture, the call asked not to output it, or the session gave up waiting
// for it), or an error status (kVTVideoDecoderBadDataErr when libavcodec
// refused the sample). A call that returns an error gets no callback.
//
// libavcodec hands pictures out in presentation order, so callbacks come in
// that order. A session holds at most two calls waiting for their pictures
// (a reorder delay of up to two pictures, enough for streams with B-frame
// pyramids); beyond that the oldest waiting call is answered as dropped.
//
// Pictures go through swscale into buffers of a pixel-buffer pool of the
// asked format ("420v", "420f", "x420", "xf20", "y420", "f420", "BGRA"),
// attached with the picture's matrix, primaries and transfer function
// (those of the format description where the picture gives none).
//
// Threads: the calls may come from any thread except the callback thread,
// one at a time per session. WaitForAsynchronousFrames and Invalidate wait
// for the callbacks they cause: a callback that blocks holds them up.
namespace zvplatform {
namespace videotoolbox {

constexpr OSStatus kVTPropertyNotSupportedErr = -12900;
constexpr OSStatus kVTParameterErr = -12902;
constexpr OSStatus kVTInvalidSessionErr = -12903;
constexpr OSStatus kVTAllocationFailedErr = -12904;
constexpr OSStatus kVTPixelTransferNotSupportedErr = -12905;
constexpr OSStatus kVTCouldNotFindVideoDecoderErr = -12906;
constexpr OSStatus kVTCouldNotCreateInstanceErr = -12907;
constexpr OSStatus kVTVideoDecoderBadDataErr = -12909;
constexpr OSStatus kVTVideoDecoderUnsupportedDataFormatErr = -12910;
constexpr OSStatus kVTVideoDecoderMalfunctionErr = -12911;
constexpr OSStatus kVTVideoDecoderNotAvailableNowErr = -12913;

// Decode flags.
enum : uint32_t {
    kVTDecodeFrame_EnableAsynchronousDecompression = 1u << 0,
    kVTDecodeFrame_DoNotOutputFrame = 1u << 1,
};
// Information flags of a decode call and of a callback.
enum : uint32_t {
    kVTDecodeInfo_Asynchronous = 1u << 0,
    kVTDecodeInfo_FrameDropped = 1u << 1,
};

struct CMTime {
    int64_t value;
    int32_t timescale;
    uint32_t flags; // 1: valid
};
constexpr CMTime kCMTimeInvalid{0, 0, 0};

using VTDecompressionOutputCallback = void (*)(void* decompressionOutputRefCon, void* sourceFrameRefCon,
                                               OSStatus status, uint32_t infoFlags,
                                               corevideo::PixelBuffer* imageBuffer, CMTime presentationTimeStamp,
                                               CMTime presentationDuration);

struct VTDecompressionOutputCallbackRecord {
    VTDecompressionOutputCallback decompressionOutputCallback;
    void* decompressionOutputRefCon;
};

// What the output pictures are made as.
struct DestinationImageBufferAttributes {
    corevideo::PixelFormat pixelFormatType = corevideo::kPixelFormat420v;
    bool metalCompatible = false;
};

struct OpaqueVTDecompressionSession;
using VTDecompressionSessionRef = OpaqueVTDecompressionSession*;

// A session for an H.264 or HEVC description whose "avcC" / "hvcC" atom
// holds the decoder configuration. The decoder-selection argument is ignored.
// Fails with kVTParameterErr (missing argument), kVTPixelTransferNotSupportedErr
// (unknown pixel format), kVTCouldNotFindVideoDecoderErr (codec or record
// missing) or kVTVideoDecoderUnsupportedDataFormatErr (libavcodec refused
// the record).
OSStatus VTDecompressionSessionCreate(CMVideoFormatDescriptionRef videoFormatDescription,
                                      const void* videoDecoderSpecification,
                                      const DestinationImageBufferAttributes* destinationImageBufferAttributes,
                                      const VTDecompressionOutputCallbackRecord* outputCallback,
                                      VTDecompressionSessionRef* out);
// Copies the sample's bytes (length-prefixed units, 4-byte lengths) and
// queues them; without the asynchronous flag it also waits until they were
// decoded. infoFlagsOut (may be null) gets kVTDecodeInfo_Asynchronous for
// an asynchronous call.
OSStatus VTDecompressionSessionDecodeFrame(VTDecompressionSessionRef session, CMSampleBufferRef sampleBuffer,
                                           uint32_t decodeFlags, void* sourceFrameRefCon, uint32_t* infoFlagsOut);
// Returns once every call made before has had its callback: the decoder is
// drained (pictures it held come out) and starts again empty, as after a
// key frame is needed.
OSStatus VTDecompressionSessionWaitForAsynchronousFrames(VTDecompressionSessionRef session);
// Drains as above, then ends the session's thread; later calls answer
// kVTInvalidSessionErr.
void VTDecompressionSessionInvalidate(VTDecompressionSessionRef session);
VTDecompressionSessionRef VTDecompressionSessionRetain(VTDecompressionSessionRef session);
// The last release invalidates the session first.
void VTDecompressionSessionRelease(VTDecompressionSessionRef session);

// The attachment values of platform/corevideo/PixelBuffer.h for FFmpeg's
// colour numbers (AVColorSpace, AVColorPrimaries, AVColorTransferCharacteristic);
// null for a number without one.
const char* matrixText(int colorspace);
const char* primariesText(int primaries);
const char* transferText(int transfer);

namespace detail {
// Test seams, process-wide; each applies to the next `count` calls of its
// kind, status noErr or count 0 ends it.
// Session creation fails with status.
void failNextSessionCreations(int count, OSStatus status);
// DecodeFrame returns status at once (no callback).
void failNextDecodeCalls(int count, OSStatus status);
// The DecodeFrame call succeeds and its callback comes with status and no
// picture (the sample is still decoded).
void answerNextFramesWith(int count, OSStatus status);
// Asked on every DecodeFrame call (after the seams above) with the call's
// decode flags: a status other than noErr is returned at once. Null: none.
void setDecodeCallHook(OSStatus (*hook)(uint32_t decodeFlags));
// Ends every seam and the hook.
void clearFailures();
// Sessions that exist now, and session creations tried so far.
int liveSessionCount();
int sessionCreateCalls();
} // namespace detail

} // namespace videotoolbox
} // namespace zvplatform
