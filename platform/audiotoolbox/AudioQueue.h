#pragma once

#include <cstdint>

#include "platform/audiotoolbox/OutputUnit.h"

// The output audio queue, as the AudioQueue voice uses it: buffers allocated
// by the queue are filled by the caller and enqueued; a started queue plays
// them in order through a default output unit of its own (so it goes to the
// sink chosen with setOutputSettings, at the unit's pace) and hands each
// played buffer back through the output callback. A queue that runs dry plays
// silence.
//
// Stop and dispose (immediate or not: both end at once) stop the unit, then
// hand every buffer still enqueued back through the callback, on the calling
// thread, before they return. The callback otherwise runs on the unit's thread.
//
// Threads: calls on one queue are serialised by the caller, and none may run
// on the unit's thread (the callback) but AudioQueueEnqueueBuffer.
namespace zvplatform {
namespace audiotoolbox {

struct OpaqueAudioQueue;
using AudioQueueRef = OpaqueAudioQueue*;
using AudioQueueParameterID = uint32_t;
using AudioQueueParameterValue = float;

struct AudioQueueBuffer {
    const UInt32 mAudioDataBytesCapacity;
    void* const mAudioData;
    UInt32 mAudioDataByteSize;
    void* mUserData;
};
using AudioQueueBufferRef = AudioQueueBuffer*;

using AudioQueueOutputCallback = void (*)(void* inUserData, AudioQueueRef inAQ, AudioQueueBufferRef inBuffer);

constexpr AudioQueueParameterID kAudioQueueParam_Volume = 1;
constexpr OSStatus kAudioQueueErr_InvalidBuffer = -66687;
constexpr OSStatus kAudioQueueErr_InvalidParameter = -66684;
constexpr OSStatus kAudioQueueErr_BufferEmpty = -66686;

// The run loop and its mode must be null (the callback runs on the queue's
// own thread); flags must be 0. The format is one an output unit takes.
OSStatus AudioQueueNewOutput(const AudioStreamBasicDescription* inFormat, AudioQueueOutputCallback inCallbackProc,
                             void* inUserData, void* inCallbackRunLoop, void* inCallbackRunLoopMode, UInt32 inFlags,
                             AudioQueueRef* outAQ);
OSStatus AudioQueueAllocateBuffer(AudioQueueRef inAQ, UInt32 inBufferByteSize, AudioQueueBufferRef* outBuffer);
// A buffer of this queue with 1 or more bytes (whole frames) and not enqueued already.
OSStatus AudioQueueEnqueueBuffer(AudioQueueRef inAQ, AudioQueueBufferRef inBuffer, UInt32 inNumPacketDescs,
                                 const void* inPacketDescs);
OSStatus AudioQueueStart(AudioQueueRef inAQ, const AudioTimeStamp* inStartTime);
OSStatus AudioQueueStop(AudioQueueRef inAQ, bool inImmediate);
// Stops, hands the enqueued buffers back, frees every buffer and the queue.
OSStatus AudioQueueDispose(AudioQueueRef inAQ, bool inImmediate);
// kAudioQueueParam_Volume, 0 to 1 (1 at first).
OSStatus AudioQueueSetParameter(AudioQueueRef inAQ, AudioQueueParameterID inParamID,
                                AudioQueueParameterValue inValue);
OSStatus AudioQueueGetParameter(AudioQueueRef inAQ, AudioQueueParameterID inParamID,
                                AudioQueueParameterValue* outValue);

// ------------------------------------------------------------- test controls

enum class AudioQueueCall { kNewOutput, kAllocateBuffer, kEnqueue, kStart, kStop, kSetParameter, kCount };

// Every later call of that kind fails with status; 0 makes it work again.
void setQueueCallFailure(AudioQueueCall call, OSStatus status);
void clearQueueCallFailures();
int queueCallCount(AudioQueueCall call);
// Queues made and not yet disposed.
int liveQueueCount();

} // namespace audiotoolbox
} // namespace zvplatform
