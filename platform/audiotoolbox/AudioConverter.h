#pragma once

#include <cstdint>

#include "platform/audiotoolbox/OutputUnit.h"

// The audio converter as the AAC decoder uses it: made for an AAC input
// description and a linear-PCM output description, it pulls compressed
// packets through an input callback and fills interleaved PCM.
//
// Here a converter decodes with libavcodec's "aac" decoder, whose
// AudioSpecificConfig is built from the input description (format 'aac ':
// AAC LC at the description's rate; 'aacp': HE-AAC, that is LC with SBR
// signalled, the core at half the rate when the description gives 2048
// frames a packet, else at the rate itself), converts with swresample to
// the output description (rate, channels, 16-bit integer or 32-bit float,
// packed) straight into the fill's buffer, keeping what does not fit for
// the next fill.
//
// Threads: a converter is used by one thread at a time; the input callback
// runs synchronously inside AudioConverterFillComplexBuffer.
namespace zvplatform {
namespace audiotoolbox {

using SInt64 = int64_t;

constexpr UInt32 kAudioFormatMPEG4AAC = fourCharCode('a', 'a', 'c', ' ');
constexpr UInt32 kAudioFormatMPEG4AAC_HE = fourCharCode('a', 'a', 'c', 'p');

// 'fmt?': a description the converter cannot take.
constexpr OSStatus kAudioConverterErr_FormatNotSupported = fourCharCode('f', 'm', 't', '?');
// '!dat': the input could not be decoded.
constexpr OSStatus kAudioConverterErr_InvalidInputData = fourCharCode('!', 'd', 'a', 't');
constexpr OSStatus kAudioConverterErr_BadArgument = -50;

struct AudioStreamPacketDescription {
    SInt64 mStartOffset;
    UInt32 mVariableFramesInPacket;
    UInt32 mDataByteSize;
};

struct OpaqueAudioConverter;
using AudioConverterRef = OpaqueAudioConverter*;

// Asked for packets: sets *ioNumberDataPackets (0 or 1 here) and points
// ioData's one buffer at the packet's bytes, which must stay valid until the
// fill returns. A non-zero status with no packet ends the fill.
using AudioConverterComplexInputDataProc = OSStatus (*)(AudioConverterRef inAudioConverter,
                                                        UInt32* ioNumberDataPackets, AudioBufferList* ioData,
                                                        AudioStreamPacketDescription** outDataPacketDescription,
                                                        void* inUserData);

// A converter from an AAC description (rate above 0, 1 to 8 channels) to a
// packed linear-PCM one (16-bit signed integer or 32-bit float, the same
// channel count, rate above 0). kAudioConverterErr_FormatNotSupported for
// anything else.
OSStatus AudioConverterNew(const AudioStreamBasicDescription* inSourceFormat,
                           const AudioStreamBasicDescription* inDestinationFormat, AudioConverterRef* outAudioConverter);
OSStatus AudioConverterDispose(AudioConverterRef inAudioConverter);
// Forgets the decoder's state and everything not handed out yet.
OSStatus AudioConverterReset(AudioConverterRef inAudioConverter);
// Fills outOutputData's one buffer with *ioOutputDataPacketSize frames,
// pulling packets while fewer are decoded. When the callback answers a
// status with no packet before that many frames are ready, the frames
// decoded so far stay in the converter for the next fill and the status is
// returned with *ioOutputDataPacketSize 0. On success the buffer's byte
// size becomes what was written. A packet libavcodec refuses gives
// kAudioConverterErr_InvalidInputData.
OSStatus AudioConverterFillComplexBuffer(AudioConverterRef inAudioConverter,
                                         AudioConverterComplexInputDataProc inInputDataProc, void* inInputDataProcUserData,
                                         UInt32* ioOutputDataPacketSize, AudioBufferList* outOutputData,
                                         AudioStreamPacketDescription* outPacketDescription);

namespace detail {
// Converters that exist now (tests).
int liveConverterCount();
} // namespace detail

} // namespace audiotoolbox
} // namespace zvplatform
