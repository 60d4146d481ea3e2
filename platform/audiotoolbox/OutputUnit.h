#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/audiotoolbox/OutputSettings.h"

// The system output unit, as the audio voices use it: find the default output
// component, make an instance, give it a stream format and a render callback,
// initialise, start, stop, set its volume, uninitialise, dispose.
//
// A started unit pulls its render callback one period at a time on a thread of
// its own ("AUOutput") and hands each period to the process-wide sink: nothing,
// a WAV file, OpenAL's default device or a test capture. A callback that
// answers a non-zero status plays a period of silence. The volume parameter is
// applied to the samples before they reach the sink.
//
// Threads: every call may come from any thread, but calls on one unit are
// serialised by the caller; AudioOutputUnitStop and the dispose of a running
// unit wait for the unit's thread, so they must not run on it.
namespace zvplatform {
namespace audiotoolbox {

using OSStatus = int32_t;
using AudioUnitPropertyID = uint32_t;
using AudioUnitParameterID = uint32_t;
using AudioUnitScope = uint32_t;
using AudioUnitElement = uint32_t;
using AudioUnitRenderActionFlags = uint32_t;

constexpr OSStatus noErr = 0;
constexpr OSStatus kAudio_ParamError = -50;
constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
constexpr OSStatus kAudioUnitErr_InvalidScope = -10866;
constexpr OSStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;
// The sink's device could not be opened.
constexpr OSStatus kAudioUnitErr_NoDevice = -10851;

// Component description of the default output unit.
constexpr UInt32 kAudioUnitType_Output = fourCharCode('a', 'u', 'o', 'u');
constexpr UInt32 kAudioUnitSubType_DefaultOutput = fourCharCode('d', 'e', 'f', ' ');
constexpr UInt32 kAudioUnitManufacturer_System = fourCharCode('a', 'p', 'p', 'l');
// Component description of the format converter: it pulls its input through
// its render callback and converts to its output format (same rate and
// channels; any of the sample formats below). It has no device: a graph
// connects it to an output unit (platform/audiotoolbox/AUGraph.h).
constexpr UInt32 kAudioUnitType_FormatConverter = fourCharCode('a', 'u', 'f', 'c');
constexpr UInt32 kAudioUnitSubType_AUConverter = fourCharCode('c', 'o', 'n', 'v');

enum : AudioUnitPropertyID {
    kAudioUnitProperty_StreamFormat = 8,
    kAudioUnitProperty_MaximumFramesPerSlice = 14,
    kAudioUnitProperty_SetRenderCallback = 23,
};
enum : AudioUnitScope {
    kAudioUnitScope_Global = 0,
    kAudioUnitScope_Input = 1,
    kAudioUnitScope_Output = 2,
};
// The output volume, 0 to 1.
constexpr AudioUnitParameterID kHALOutputParam_Volume = 14;

// The most channels a unit takes.
constexpr UInt32 kMaxOutputChannels = 8;

struct AudioComponentDescription {
    UInt32 componentType;
    UInt32 componentSubType;
    UInt32 componentManufacturer;
    UInt32 componentFlags;
    UInt32 componentFlagsMask;
};

struct AudioTimeStamp {
    Float64 mSampleTime;
    uint64_t mHostTime; // monotonic nanoseconds
    UInt32 mFlags;
};

using AURenderCallback = OSStatus (*)(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                      const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber, UInt32 inNumberFrames,
                                      AudioBufferList* ioData);

struct AURenderCallbackStruct {
    AURenderCallback inputProc;
    void* inputProcRefCon;
};

struct OpaqueAudioComponent;
struct OpaqueAudioUnit;
using AudioComponent = OpaqueAudioComponent*;
using AudioUnit = OpaqueAudioUnit*;

// The default output component for {output, default output, system}, the
// converter for {format converter, converter, system}, with flags and mask 0
// when inComponent is null; null for anything else.
AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* inDesc);
OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioUnit* outInstance);
// Stops a running unit, then frees it.
OSStatus AudioComponentInstanceDispose(AudioUnit inInstance);

// StreamFormat (input scope, element 0; a converter also takes the output
// scope): linear PCM, 8/16/32-bit integers or 32-bit floats, native endian,
// packed, 1 to 8 channels; interleaved integer formats whose frame size is
// exact count as packed without the flag. The description is kept as given.
// Refused while the unit is initialised. SetRenderCallback (input scope,
// element 0): a null procedure removes the callback (the unit then plays
// silence). MaximumFramesPerSlice (global scope, a UInt32 of 1 or more): the
// most frames one pull of a converter's callback asks for (4096 at first).
OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize);
// StreamFormat (input or output scope; an output unit answers its one format
// for both) and MaximumFramesPerSlice; *ioDataSize must hold the value.
OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize);
// kHALOutputParam_Volume, global or input scope, element 0; clamped to 0..1.
OSStatus AudioUnitSetParameter(AudioUnit inUnit, AudioUnitParameterID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, float inValue, UInt32 inBufferOffsetInFrames);
// Needs a stream format; opens the sink. A converter needs both formats, of
// the same rate and channel count.
OSStatus AudioUnitInitialize(AudioUnit inUnit);
// Stops the unit when running and closes the sink.
OSStatus AudioUnitUninitialize(AudioUnit inUnit);
// Starts the pull thread; an initialised unit only. Starting a running unit does nothing.
OSStatus AudioOutputUnitStart(AudioUnit inUnit);
// Ends the pull thread and waits for it. Stopping a stopped unit does nothing.
OSStatus AudioOutputUnitStop(AudioUnit inUnit);

// ---------------------------------------------------------------- settings
// (the sink, its period and the pull observer: OutputSettings.h)

// Told, on the initialising thread, the first time in the process that a unit
// set for OpenAL's default device found none and plays into nothing instead.
// Fallbacks while no handler is set are not told.
using NoDeviceHandler = void (*)();
void setNoDeviceHandler(NoDeviceHandler handler);

// ------------------------------------------------------------- test controls

enum class OutputUnitCall {
    kFindNext,
    kInstanceNew,
    kSetStreamFormat,
    kSetRenderCallback,
    kSetParameter,
    kInitialize,
    kStart,
    kStop,
    kUninitialize,
    kDispose,
    kCount
};

// Every later call of that kind fails with status (FindNext answers null);
// status 0 makes it work again. A failing dispose still frees the unit.
void setCallFailure(OutputUnitCall call, OSStatus status);
void clearCallFailures();
// How many calls of that kind were made (failed ones included).
int callCount(OutputUnitCall call);
// The most frames one pull of a converter's callback asked for since the last reset.
UInt32 largestConverterPull();
void resetLargestConverterPull();
// Units made and not yet disposed.
int liveUnitCount();
// While held, started capture units wait before their next pull.
void holdCapture(bool held);

} // namespace audiotoolbox
} // namespace zvplatform
